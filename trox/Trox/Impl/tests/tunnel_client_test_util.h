// Both ends of Trox channels over the HTTP tunnel for tests and benchmarks:
// a Trox server that accepts every connection a relaying HTTP server makes
// and keeps the channel whose handshake completes, a client channel of
// connection type 1 or 2, and a writer that keeps both sides running while
// it waits for buffers and flushes.
#ifndef TROX_TROX_IMPL_TESTS_TUNNEL_CLIENT_TEST_UTIL_H
#define TROX_TROX_IMPL_TESTS_TUNNEL_CLIENT_TEST_UTIL_H

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "Lanx/Impl/lanxUtil.h"
#include "Trox/Impl/tests/trox_test_util.h"

namespace trox_api_test {

using TunnelClock = std::chrono::steady_clock;

// What one side's channel has read.
struct Inbox {
  std::deque<Bytes> received;
  int pings = 0;
  int socketChanges = 0;
  std::string failure;
  // Reads what is there; false when the channel failed.
  bool read(TroxChannel *ch) {
    TroxError e{};
    for (int n = 0; n < 64; ++n) {
      int32_t rr = 0;
      TroxBuffer *b = troxRead(ch, &rr, &e);
      if (b) {
        received.emplace_back(b->data, b->data + b->length);
      } else if (rr == TROX_RET_READ_PING) {
        ++pings;
      } else if (rr == TROX_RET_SOCKET_CHANGED) {
        ++socketChanges;
      } else if (rr == TROX_RET_FAILURE) {
        failure = textOf(e);
        return false;
      } else if (rr <= 0) {
        break;
      }
    }
    return true;
  }
};

// The server side: accepts every connection nginx makes, steps each
// channel's handshake (the streaming channel's channel fails once the
// control channel takes the session over, replacement channels fail as
// handed over), and reads what the active channel receives.
class TunnelServer {
 public:
  explicit TunnelServer(const BindTweak &tweak = nullptr) { server = bindServer(&service, tweak); }
  ~TunnelServer() {
    TroxError e{};
    for (TroxChannel *c : pending_) troxCloseChannel(c, &e);
    if (active) troxCloseChannel(active, &e);
    if (server) troxCloseServer(server, &e);
  }
  uint16_t port() const { return static_cast<uint16_t>(std::stoi(service)); }

  // One round: accept, step, read. Returns false when the active channel failed.
  bool pump() {
    TroxError e{};
    while (lanxSelectReadable(server->socketId) == 1) {
      TroxAcceptOptions a{};
      TroxChannel *c = troxAccept(server, &a, &e);
      if (!c) break;
      pending_.push_back(c);
    }
    for (size_t i = 0; i < pending_.size();) {
      TroxChannel *c = pending_[i];
      TroxInProgInfo info{};
      int32_t rc = troxInitChannel(c, &info, &e);
      if (rc == 2) {
        ++i;
        continue;
      }
      pending_.erase(pending_.begin() + static_cast<long>(i));
      if (rc == 0 && !active) {
        active = c;
      } else {
        TroxError ignored{};
        troxCloseChannel(c, &ignored);
      }
    }
    return !active || in.read(active);
  }

  std::string service;
  TroxServer *server = nullptr;
  TroxChannel *active = nullptr;
  Inbox in;

 private:
  std::vector<TroxChannel *> pending_;
};

// A client channel through the tunnel, with its reads gathered.
struct Client {
  TroxChannel *channel = nullptr;
  TroxError err{};
  Inbox in;

  Client(uint16_t port, int32_t connectionType, const char *host, const ConnectTweak &tweak = nullptr) {
    std::string service = std::to_string(port);
    channel = connectTo(service, [&](TroxConnectOptions &o) {
      o.hostName = const_cast<char *>(host);
      o.connectionType = connectionType;
      o.objectName = const_cast<char *>("/trox");
      if (tweak) tweak(o);
    }, &err);
  }
  ~Client() { close(); }
  void close() {
    TroxError e{};
    if (channel) troxCloseChannel(channel, &e);
    channel = nullptr;
  }
  bool pump() { return in.read(channel); }
};

// Steps the client's handshake while the server runs: the channel's result.
inline int32_t open(Client &c, TunnelServer &s, int ms = trox_test::kDueMs, int stepWaitMs = 5) {
  auto until = TunnelClock::now() + std::chrono::milliseconds(ms);
  int32_t rc = 2;
  while (rc == 2 && TunnelClock::now() < until) {
    if (stepWaitMs > 0) trox_test::waitFor(c.channel->socketId, POLLIN, stepWaitMs);
    s.pump();
    TroxInProgInfo info{};
    rc = troxInitChannel(c.channel, &info, &c.err);
  }
  return rc;
}

// Writes one message through troxWrite and flushes while both sides run.
inline bool send(TroxChannel *ch, const Bytes &payload, TroxError *err, const std::function<void()> &meanwhile) {
  TroxBuffer *b = nullptr;
  auto until = TunnelClock::now() + std::chrono::seconds(10);
  while (!b && TunnelClock::now() < until) {
    b = troxGetBuffer(ch, static_cast<uint32_t>(payload.size()), 0, err);
    if (!b) {
      troxFlush(ch, err);
      meanwhile();
    }
  }
  if (!b) return false;
  std::memcpy(b->data, payload.data(), payload.size());
  b->length = static_cast<uint32_t>(payload.size());
  int32_t w = 0, u = 0;
  int32_t rc = troxWrite(ch, b, 0, 2, &w, &u, err);
  until = TunnelClock::now() + std::chrono::seconds(10);
  // A long message waits for fragment buffers: the same buffer is written
  // again once some went out.
  while ((rc > 0 || rc == TROX_RET_NO_FRAGMENT_BUFFER || rc == TROX_RET_WRITE_CALL_AGAIN) && TunnelClock::now() < until) {
    meanwhile();
    if (rc > 0) {
      rc = troxFlush(ch, err);
    } else {
      troxFlush(ch, err);
      rc = troxWrite(ch, b, 0, 2, &w, &u, err);
    }
  }
  return rc == 0;
}

inline Bytes numbered(uint32_t n, size_t size) {
  Bytes b = pattern(size, static_cast<uint8_t>(n));
  for (int i = 0; i < 4 && static_cast<size_t>(i) < size; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  return b;
}

}  // namespace trox_api_test

#endif
