// Helpers of the session-layer tests: the layer for the life of a test,
// servers on free loopback ports, clients and servers stepped to the end of
// their handshake with poll, raw peers that speak the records byte by byte,
// and reads that wait a bounded time.
#ifndef TROX_LANX_IMPL_TESTS_LANX_TEST_UTIL_H
#define TROX_LANX_IMPL_TESTS_LANX_TEST_UTIL_H

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Lanx/Impl/lanxUtil.h"
#include "Lanx/Impl/lanxsrvr.h"
#include "Lanx/Impl/lanxsrvr_int.h"
#include "Lanx/Impl/lanxwire_int.h"
#include "transport_utils/tests/tcp_test_util.h"

namespace lanx_test {

using Bytes = std::vector<uint8_t>;

inline Bytes toBytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// The layer, initialised for one test.
struct Layer {
  LanxError err{};
  explicit Layer(int32_t lockMode = 0) { lanxInitialize(0, 0, lockMode, &err); }
  ~Layer() {
    lanxSetClientIdentity(nullptr, nullptr);
    lanxSetHandshakeLimitMs(30000);
    lanxHighWaterMark.store(6000);
    lanxUninitialize();
  }
};

inline uint16_t freePort() { return trox_test::freeLoopbackPort(); }

// Counts the calls of the socket transport's write and gather write while
// it lives (sessions look the transport up when they write); the plain
// socket transport is put back at the end.
struct CountedWrites {
  static inline std::atomic<int> writes{0};
  static inline std::atomic<int> gathers{0};
  static int32_t write(LanxTransportObj obj, const char *data, int32_t len, int32_t flags, LanxError *err) {
    ++writes;
    return lanxSockWrite(obj, data, len, flags, err);
  }
  static int32_t gather(LanxTransportObj obj, LanxIoBuf *bufs, int32_t count, int32_t total, int32_t flags,
                        LanxError *err) {
    ++gathers;
    return lanxSockGatherWrite(obj, bufs, count, total, flags, err);
  }
  CountedWrites() {
    LanxTransportFuncs f = lanxGlobals.transports[0];
    f.write = write;
    f.gatherWrite = gather;
    lanxSetTransportFunctions(0, &f);
    reset();
  }
  ~CountedWrites() { lanxRegisterSocketTransport(); }
  static void reset() {
    writes = 0;
    gathers = 0;
  }
  static int calls() { return writes + gathers; }
};

inline std::string portText(uint16_t port) { return std::to_string(port); }

using ServerTweak = std::function<void(LanxSbindOpts &)>;
using ClientTweak = std::function<void(LanxCbindOpts &)>;

// A non-blocking server on 127.0.0.1 with a free port.
struct Server {
  LanxServer *server = nullptr;
  uint16_t port = 0;
  std::string service;
  LanxError err{};
  explicit Server(const ServerTweak &tweak = nullptr) {
    for (int attempt = 0; attempt < 5 && !server; ++attempt) {
      port = freePort();
      service = portText(port);
      LanxSbindOpts o;
      initLanxSbindOpts(&o);
      o.serviceName = service.c_str();
      o.interfaceName = "127.0.0.1";
      o.maxMsgSize = 6144;
      o.guaranteedOutputBuffers = 8;
      o.maxOutputBuffers = 8;
      o.numInputBuffers = 4;
      o.pingTimeout = 60;
      o.minPingTimeout = 20;
      o.majorVersion = 14;
      o.minorVersion = 1;
      if (tweak) tweak(o);
      server = lanxSBind(&o, &err);
    }
  }
  ~Server() {
    if (server) {
      LanxError e;
      lanxShutdownServer(server, &e);
      lanxFreeServer(server);
    }
  }
  // The next connection, stepped by the caller; waits for it up to 2 s.
  LanxSession *accept(uint32_t flags = 0) {
    trox_test::waitFor(server->socketId, POLLIN, 2000);
    LanxAcceptOpts a;
    initLanxAcceptOpts(&a);
    a.flags = flags;
    return lanxSrvrRcv(server, &a, &err);
  }
};

inline LanxSession *connectClient(uint16_t port, const ClientTweak &tweak, LanxError *err) {
  std::string service = portText(port);
  LanxCbindOpts o;
  initLanxCbindOpts(&o);
  o.hostName = "127.0.0.1";
  o.serviceName = service.c_str();
  o.guaranteedOutputBuffers = 8;
  o.maxOutputBuffers = 8;
  o.numInputBuffers = 4;
  o.pingTimeout = 60;
  o.majorVersion = 14;
  o.minorVersion = 1;
  if (tweak) tweak(o);
  return lanxCBind(&o, err);
}

inline void closeSession(LanxSession *&s) {
  if (!s) return;
  LanxError e;
  lanxShutdownSession(s, &e);
  lanxFreeSession(s);
  s = nullptr;
}

// Steps both sides of a handshake with poll on one thread until neither is
// in progress (within the limit of a due event). Results in *clientRc and *serverRc.
inline void stepBoth(LanxSession *client, LanxSession *server, int *clientRc, int *serverRc,
                     LanxError *clientErr, LanxError *serverErr) {
  *clientRc = client ? 1 : 3;
  *serverRc = server ? 1 : 3;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(trox_test::kDueMs);
  while ((*clientRc == 1 || *serverRc == 1) && std::chrono::steady_clock::now() < until) {
    pollfd p[2];
    int n = 0;
    LanxInProgInfo ci{}, si{};
    if (*clientRc == 1) p[n++] = {client->socketId, POLLIN | POLLOUT, 0};
    if (*serverRc == 1) p[n++] = {server->socketId, POLLIN, 0};
    poll(p, static_cast<nfds_t>(n), 20);
    if (*clientRc == 1) *clientRc = lanxSessionInit(client, &ci, clientErr);
    if (*serverRc == 1) *serverRc = lanxSessionInit(server, &si, serverErr);
  }
}

// Two active sessions over loopback: client and the server's session.
struct Pair {
  Server srv;
  LanxSession *client = nullptr;
  LanxSession *session = nullptr;
  LanxError cerr{}, serr{};
  int clientRc = 0, serverRc = 0;
  Pair(const ServerTweak &st = nullptr, const ClientTweak &ct = nullptr) : srv(st) {
    if (!srv.server) return;
    client = connectClient(srv.port, ct, &cerr);
    if (!client) return;
    session = srv.accept();
    stepBoth(client, session, &clientRc, &serverRc, &cerr, &serr);
  }
  ~Pair() {
    closeSession(client);
    closeSession(session);
  }
  bool active() const { return clientRc == 3 && serverRc == 3; }
};

inline bool sendAll(int fd, const Bytes &b) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      trox_test::waitFor(fd, POLLOUT, 1000);
      continue;
    }
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Exactly n bytes within ms milliseconds (fewer when the time runs out or
// the peer closes).
inline Bytes recvBytes(int fd, size_t n, int ms = trox_test::kDueMs) {
  Bytes b;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (b.size() < n && std::chrono::steady_clock::now() < until) {
    if (!trox_test::waitFor(fd, POLLIN, 50)) continue;
    uint8_t tmp[4096];
    size_t want = n - b.size() < sizeof(tmp) ? n - b.size() : sizeof(tmp);
    ssize_t got = recv(fd, tmp, want, 0);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      break;
    }
    b.insert(b.end(), tmp, tmp + got);
  }
  return b;
}

// Reads one message from a session, waiting up to ms for the socket.
// Returns readRet; *msg holds the payload for 1.
inline int readMessage(LanxSession *s, Bytes *msg, LanxError *err, int ms = trox_test::kDueMs,
                       int *packed = nullptr, uint32_t *total = nullptr, int *id = nullptr) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int readRet = 0, more = 0, fragId = 0, pk = 0;
    uint32_t fragTotal = 0;
    KytPoolBuffer *b = lanxReadSess(s, &readRet, &more, &fragTotal, &fragId, &pk, err);
    if (readRet == 1 && b) {
      if (msg) msg->assign(b->data, b->data + b->length);
      if (packed) *packed = pk;
      if (total) *total = fragTotal;
      if (id) *id = fragId;
      return 1;
    }
    if (readRet < 0) return readRet;
    if (std::chrono::steady_clock::now() >= until) return 0;
    if (more <= 0) trox_test::waitFor(s->socketId, POLLIN, 20);
  }
}

// Writes one message of the given bytes and priority and flushes it.
inline int32_t writeMessage(LanxSession *s, const Bytes &payload, int priority, LanxError *err,
                            int32_t total = 0, int32_t fragmentId = 0, int32_t flushHint = 2,
                            int32_t writeFlags = 0) {
  KytPoolBuffer *b = lanxDataBuffer(s, static_cast<int32_t>(payload.size()), 0, err);
  if (!b) return -100;
  size_t off = 0;
  for (KytPoolBuffer *p = b; p; p = p->next) {
    size_t n = payload.size() - off < p->capacity ? payload.size() - off : p->capacity;
    if (n) std::memcpy(p->data, payload.data() + off, n);
    p->length = n;
    p->callerC = static_cast<uint32_t>(priority);
    off += n;
  }
  int32_t written = 0, plain = 0;
  return lanxWrtSess(s, &b, total, writeFlags, fragmentId, &written, &plain, flushHint, err);
}

// A raw client that speaks the handshake to a lanx server by hand.
struct RawClient {
  int fd = -1;
  LanxSession *session = nullptr;  // the server's session
  Bytes ack;
  int serverRc = 0;
  LanxError err{};
  RawClient(Server &srv, const Bytes &request, size_t ackLength = LANX_ACK_LENGTH) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = trox_test::loopbackAddr(srv.port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) return;
    session = srv.accept();
    if (!session) return;
    sendAll(fd, request);
    for (int i = 0; i < 100 && (serverRc = lanxSessionInit(session, nullptr, &err)) == 1; ++i)
      trox_test::waitFor(session->socketId, POLLIN, 20);
    if (ackLength) ack = recvBytes(fd, ackLength, 1000);
  }
  ~RawClient() {
    closeSession(session);
    if (fd >= 0) close(fd);
  }
};

inline Bytes request(uint32_t version, bool offer, uint8_t ping, uint8_t flags, uint8_t type, uint8_t major,
                     uint8_t minor) {
  char out[LANX_REQUEST_MAX + 1];
  int32_t n = lanxBuildRequest(out, version, offer, 0x01, ping, flags, type, major, minor, "box", "127.0.0.1");
  return Bytes(out, out + n);
}

inline std::string hex(const Bytes &b) {
  std::string s;
  char t[4];
  for (uint8_t c : b) {
    snprintf(t, sizeof t, "%02X ", c);
    s += t;
  }
  return s;
}

}  // namespace lanx_test

#endif
