// Helpers of the transport API tests: the library for the life of a test,
// servers on free loopback ports, channels stepped to the end of their
// handshake with poll, raw peers that speak the handshake and frames byte by
// byte, and reads that wait a bounded time.
#ifndef TROX_TROX_IMPL_TESTS_TROX_TEST_UTIL_H
#define TROX_TROX_IMPL_TESTS_TROX_TEST_UTIL_H

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Lanx/Impl/tests/lanx_test_util.h"
#include "Trox/Impl/trox.h"
#include "Trox/Impl/troxImpl_int.h"

namespace trox_api_test {

using Bytes = std::vector<uint8_t>;

// The text of an error behind its "<file:line> " prefix.
inline std::string textOf(const TroxError &e) {
  const char *close = std::strstr(e.text, "> ");
  return close && e.text[0] == '<' ? std::string(close + 2) : std::string(e.text);
}

struct Library {
  TroxError err{};
  int32_t rc;
  // guarded: the record lists under the global lock in mode 0 too, for
  // tests whose threads open channels at once.
  explicit Library(uint8_t mode = 0, bool guarded = false) {
    rc = guarded ? troxInitializeGuarded(mode, &err) : troxInitialize(mode, &err);
  }
  ~Library() {
    troxSetReassemblyLimits(TROX_REASSEMBLY_MESSAGE_LIMIT, TROX_REASSEMBLY_CHANNEL_LIMIT);
    troxSetReassemblyBudget(TROX_REASSEMBLY_PROCESS_LIMIT);
    while (troxUninitialize() == 0) {
    }
  }
};

using BindTweak = std::function<void(TroxBindOptions &)>;
using ConnectTweak = std::function<void(TroxConnectOptions &)>;

// A non-blocking server on 127.0.0.1 with a free port.
inline TroxServer *bindServer(std::string *service, const BindTweak &tweak = nullptr, TroxError *err = nullptr) {
  TroxError local{};
  if (!err) err = &local;
  for (int attempt = 0; attempt < 5; ++attempt) {
    *service = lanx_test::portText(lanx_test::freePort());
    TroxBindOptions o{};
    o.serviceName = const_cast<char *>(service->c_str());
    o.interfaceName = const_cast<char *>("127.0.0.1");
    o.maxFragmentSize = 6144;
    o.guaranteedOutputBuffers = 8;
    o.maxOutputBuffers = 16;
    o.numInputBuffers = 4;
    o.pingTimeout = 60;
    o.minPingTimeout = 20;
    o.majorVersion = 14;
    o.minorVersion = 1;
    if (tweak) tweak(o);
    if (TroxServer *s = troxBind(&o, err)) return s;
  }
  return nullptr;
}

inline TroxChannel *connectTo(const std::string &service, const ConnectTweak &tweak = nullptr,
                              TroxError *err = nullptr) {
  TroxError local{};
  if (!err) err = &local;
  TroxConnectOptions o{};
  o.hostName = const_cast<char *>("127.0.0.1");
  o.serviceName = const_cast<char *>(service.c_str());
  o.guaranteedOutputBuffers = 8;
  o.numInputBuffers = 4;
  o.pingTimeout = 60;
  o.majorVersion = 14;
  o.minorVersion = 1;
  if (tweak) tweak(o);
  return troxConnect(&o, err);
}

inline TroxChannel *acceptOne(TroxServer *srv, uint8_t nak = 0, TroxError *err = nullptr) {
  TroxError local{};
  if (!err) err = &local;
  trox_test::waitFor(srv->socketId, POLLIN, 2000);
  TroxAcceptOptions a{};
  a.nakMount = nak;
  return troxAccept(srv, &a, err);
}

// Steps both handshakes with poll until neither is in progress (within the
// limit of a due event).
inline void stepBoth(TroxChannel *a, TroxChannel *b, int *rcA, int *rcB, TroxError *errA, TroxError *errB) {
  *rcA = a ? 2 : 0;
  *rcB = b ? 2 : 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(trox_test::kDueMs);
  while ((*rcA == 2 || *rcB == 2) && std::chrono::steady_clock::now() < until) {
    pollfd p[2];
    nfds_t n = 0;
    if (*rcA == 2) p[n++] = {a->socketId, POLLIN | POLLOUT, 0};
    if (*rcB == 2) p[n++] = {b->socketId, POLLIN, 0};
    poll(p, n, 20);
    TroxInProgInfo ia{}, ib{};
    if (*rcA == 2) *rcA = troxInitChannel(a, &ia, errA);
    if (*rcB == 2) *rcB = troxInitChannel(b, &ib, errB);
  }
}

// A server with one client channel and its accepted channel, both active.
struct Pair {
  std::string service;
  TroxServer *server = nullptr;
  TroxChannel *client = nullptr;
  TroxChannel *accepted = nullptr;
  TroxError cerr{}, serr{};
  int clientRc = -1, serverRc = -1;
  explicit Pair(const BindTweak &bt = nullptr, const ConnectTweak &ct = nullptr) {
    server = bindServer(&service, bt, &serr);
    if (!server) return;
    client = connectTo(service, ct, &cerr);
    if (!client) return;
    accepted = acceptOne(server, 0, &serr);
    stepBoth(client, accepted, &clientRc, &serverRc, &cerr, &serr);
  }
  // Nothing opened: for pairs that open their ends in their own way.
  struct Unopened {};
  explicit Pair(Unopened) {}
  ~Pair() {
    TroxError e;
    if (client) troxCloseChannel(client, &e);
    if (accepted) troxCloseChannel(accepted, &e);
    if (server) troxCloseServer(server, &e);
  }
  bool active() const { return clientRc == 0 && serverRc == 0; }
};

// Reads one message, waiting up to ms. Returns the last readRet; *msg holds
// the message when a buffer came back.
inline int32_t readOne(TroxChannel *c, Bytes *msg, TroxError *err, int ms = trox_test::kDueMs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int32_t rr = 0;
    TroxBuffer *b = troxRead(c, &rr, err);
    if (b) {
      if (msg) msg->assign(b->data, b->data + b->length);
      return rr;
    }
    if (rr == TROX_RET_FAILURE || rr == TROX_RET_READ_PING || rr < -11) return rr;
    if (std::chrono::steady_clock::now() >= until) return rr;
    if (rr <= 0) trox_test::waitFor(c->socketId, POLLIN, 20);
  }
}

// Writes one whole message (any size) at priority 0 and flushes.
inline int32_t writeOne(TroxChannel *c, const Bytes &payload, TroxError *err, int32_t priority = 0) {
  TroxBuffer *b = troxGetBuffer(c, static_cast<uint32_t>(payload.size()), 0, err);
  if (!b) return -100;
  std::memcpy(b->data, payload.data(), payload.size());
  b->length = static_cast<uint32_t>(payload.size());
  int32_t w = 0, u = 0;
  int32_t rc = troxWrite(c, b, priority, 2, &w, &u, err);
  for (int i = 0; rc > 0 && i < 200; ++i) {
    trox_test::waitFor(c->socketId, POLLOUT, 20);
    rc = troxFlush(c, err);
  }
  return rc;
}

inline Bytes pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

// A raw client of a Trox server: it speaks the connection request by hand,
// the server's channel is stepped to active, and the acknowledgement is read.
struct RawPeer {
  int fd = -1;
  TroxChannel *channel = nullptr;
  Bytes ack;
  int rc = -1;
  TroxError err{};
  explicit RawPeer(TroxServer *srv, const Bytes &request = lanx_test::request(21, false, 60, 0, 0, 14, 1)) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = trox_test::loopbackAddr(static_cast<uint16_t>(srv->portNumber));
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) return;
    channel = acceptOne(srv, 0, &err);
    if (!channel) return;
    lanx_test::sendAll(fd, request);
    rc = 2;
    for (int i = 0; i < 100 && rc == 2; ++i) {
      trox_test::waitFor(channel->socketId, POLLIN, 20);
      rc = troxInitChannel(channel, nullptr, &err);
    }
    ack = lanx_test::recvBytes(fd, LANX_ACK_LENGTH, 1000);
  }
  ~RawPeer() {
    TroxError e;
    if (channel) troxCloseChannel(channel, &e);
    if (fd >= 0) close(fd);
  }
  bool send(const Bytes &b) const { return lanx_test::sendAll(fd, b); }
};

// A data frame of the connection version 21 header: length, flags, then the
// extension (none, a first fragment or a further one) and the payload.
inline Bytes frame(const Bytes &payload, uint8_t flags = 0x02) {
  Bytes f;
  size_t n = 3 + payload.size();
  f.push_back(static_cast<uint8_t>(n >> 8));
  f.push_back(static_cast<uint8_t>(n));
  f.push_back(flags);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}
inline Bytes firstFragment(uint32_t total, uint8_t id, const Bytes &payload) {
  Bytes p = {0x08, static_cast<uint8_t>(total >> 24), static_cast<uint8_t>(total >> 16),
             static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), id};
  p.insert(p.end(), payload.begin(), payload.end());
  return frame(p, 0x03);
}
inline Bytes furtherFragment(uint8_t id, const Bytes &payload) {
  Bytes p = {0x04, id};
  p.insert(p.end(), payload.begin(), payload.end());
  return frame(p, 0x03);
}
inline Bytes packedFrame(const std::vector<Bytes> &entries) {
  Bytes p;
  for (const Bytes &e : entries) {
    p.push_back(static_cast<uint8_t>(e.size() >> 8));
    p.push_back(static_cast<uint8_t>(e.size()));
    p.insert(p.end(), e.begin(), e.end());
  }
  return frame(p, 0x12);
}

}  // namespace trox_api_test

#endif
