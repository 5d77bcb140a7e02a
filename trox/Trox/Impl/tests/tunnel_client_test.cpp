// Trox client channels of connection types 2 (plain HTTP) and 1 (HTTPS)
// through nginx, and through tinyproxy in front of it, to a Trox server:
// messages both ways (up to 1 MiB) and pings, replacement of both channels
// by troxReconnectClient while messages flow, and closing while the HTTP
// client library still delivers completions. The test's one thread runs the
// server side and the client side in turn. Straight to a blocking server that
// accepts on one thread, the tunnel fails at once on both sides.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Lanx/Impl/lanxhttpclient_int.h"
#include "Lanx/Impl/lanxsrvr_int.h"
#include "Lanx/Impl/lanxwininet.h"
#include "Lanx/Impl/tests/http_servers_test_util.h"
#include "Trox/Impl/tests/tunnel_client_test_util.h"
#include "Trox/Impl/troxImpl_int.h"

namespace {

using namespace trox_api_test;
using http_test::ScopedEnv;
using Clock = std::chrono::steady_clock;

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

class TroxTunnelClient : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!http_test::installed("nginx") || !http_test::installed("openssl")) GTEST_SKIP() << "nginx or openssl missing";
    lanxHcSetEndDelayMs(100);
  }
  void TearDown() override {
    lanxHcSetEndDelayMs(200);
    EXPECT_EQ(lanxHcOwnerCount(), 0);
  }
  http_test::NoProxy noProxy_;
  Library lib;
};

// Messages of 10 bytes to 1 MiB both ways, pings both ways, a clean close.
// The client steps its handshake when its socket is readable or a few
// milliseconds have passed, or (stepWaitMs 0) on every turn, readable or not.
void exchange(uint16_t port, int32_t connectionType, const char *host, TunnelServer &server,
              int stepWaitMs = 5) {
  Client c(port, connectionType, host);
  ASSERT_NE(c.channel, nullptr) << textOf(c.err);
  ASSERT_EQ(open(c, server, trox_test::kDueMs, stepWaitMs), 0) << textOf(c.err);
  EXPECT_EQ(c.channel->connectionType, connectionType);
  EXPECT_EQ(c.channel->maxFragmentSize, 6144u - 8);
  auto until = Clock::now() + std::chrono::milliseconds(trox_test::kDueMs);
  while (!server.active && Clock::now() < until) server.pump();
  ASSERT_NE(server.active, nullptr);
  EXPECT_EQ(server.active->connectionType, 2);

  auto both = [&] {
    trox_test::waitFor(c.channel->socketId, POLLIN, 1);
    server.pump();
    c.pump();
  };
  const std::vector<size_t> sizes = {10, 6000, 70000, 1 << 20};
  for (size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_TRUE(send(c.channel, numbered(static_cast<uint32_t>(i), sizes[i]), &c.err, both)) << textOf(c.err);
    ASSERT_TRUE(send(server.active, numbered(static_cast<uint32_t>(100 + i), sizes[i]), &c.err, both)) << textOf(c.err);
  }
  TroxError e{};
  EXPECT_GE(troxPing(c.channel, &e), 0);
  EXPECT_GE(troxPing(server.active, &e), 0);
  until = Clock::now() + std::chrono::seconds(10);
  while ((server.in.received.size() < sizes.size() || c.in.received.size() < sizes.size() || server.in.pings == 0 ||
          c.in.pings == 0) &&
         Clock::now() < until)
    both();
  ASSERT_EQ(server.in.received.size(), sizes.size()) << server.in.failure;
  ASSERT_EQ(c.in.received.size(), sizes.size()) << c.in.failure;
  for (size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_TRUE(server.in.received[i] == numbered(static_cast<uint32_t>(i), sizes[i])) << i;
    EXPECT_TRUE(c.in.received[i] == numbered(static_cast<uint32_t>(100 + i), sizes[i])) << i;
  }
  EXPECT_GE(server.in.pings, 1);
  EXPECT_GE(c.in.pings, 1);
  c.close();
  // The server sees its channel fail once the client's requests are gone.
  until = Clock::now() + std::chrono::milliseconds(trox_test::kDueMs);
  while (server.pump() && Clock::now() < until) usleep(2000);
  EXPECT_FALSE(server.in.failure.empty());
}

struct Tls {
  http_test::Certificates authority;
  bool ok = authority.ok() && authority.issue("server", "localhost");
};

TEST_F(TroxTunnelClient, PlainHttpThroughNginx) {
  TunnelServer server;
  ASSERT_NE(server.server, nullptr);
  http_test::Nginx nginx(server.port());
  ASSERT_TRUE(nginx.ready());
  exchange(nginx.port, 2, "127.0.0.1", server);
}

// A client may step its handshake whenever it likes: a step while the
// tunnel still waits on the server's answer changes nothing.
TEST_F(TroxTunnelClient, SteppedOnEveryTurnReadableOrNot) {
  TunnelServer server;
  ASSERT_NE(server.server, nullptr);
  http_test::Nginx nginx(server.port());
  ASSERT_TRUE(nginx.ready());
  exchange(nginx.port, 2, "127.0.0.1", server, 0);
}

TEST_F(TroxTunnelClient, HttpsThroughNginx) {
  Tls tls;
  ASSERT_TRUE(tls.ok);
  TunnelServer server;
  ASSERT_NE(server.server, nullptr);
  http_test::Nginx nginx(server.port(), tls.authority.certificate("server"), tls.authority.key("server"));
  ASSERT_TRUE(nginx.ready());
  ScopedEnv ca("SSL_CERT_FILE", tls.authority.caFile().c_str());
  exchange(nginx.port, 1, "localhost", server);
}

TEST_F(TroxTunnelClient, ThroughTinyproxyInFrontOfNginx) {
  if (!http_test::installed("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
  Tls tls;
  ASSERT_TRUE(tls.ok);
  TunnelServer plainServer, secureServer;
  http_test::Nginx plain(plainServer.port());
  http_test::Nginx secure(secureServer.port(), tls.authority.certificate("server"), tls.authority.key("server"));
  ASSERT_TRUE(plain.ready() && secure.ready());
  http_test::Tinyproxy proxy(secure.port);
  ASSERT_TRUE(proxy.ready());
  std::string url = "http://127.0.0.1:" + std::to_string(proxy.port);
  ScopedEnv httpProxy("http_proxy", url.c_str());
  ScopedEnv httpsProxy("https_proxy", url.c_str());
  ScopedEnv ca("SSL_CERT_FILE", tls.authority.caFile().c_str());
  {
    SCOPED_TRACE("plain HTTP");
    exchange(plain.port, 2, "127.0.0.1", plainServer);
  }
  {
    SCOPED_TRACE("HTTPS with CONNECT");
    exchange(secure.port, 1, "localhost", secureServer);
  }
}

TEST_F(TroxTunnelClient, UntrustedCertificateIsRefused) {
  Tls tls;
  http_test::Certificates other;
  ASSERT_TRUE(tls.ok && other.ok());
  TunnelServer server;
  http_test::Nginx nginx(server.port(), tls.authority.certificate("server"), tls.authority.key("server"));
  ASSERT_TRUE(nginx.ready());
  ScopedEnv ca("SSL_CERT_FILE", other.caFile().c_str());
  Client c(nginx.port, 1, "localhost");
  ASSERT_NE(c.channel, nullptr) << textOf(c.err);
  EXPECT_EQ(open(c, server), -1);
  EXPECT_TRUE(has(c.err.text, "server is using invalid or untrusted certificate.")) << c.err.text;
}

TEST_F(TroxTunnelClient, ReconnectWhileMessagesFlowLosesNothing) {
  TunnelServer server;
  ASSERT_NE(server.server, nullptr);
  http_test::Nginx nginx(server.port());
  ASSERT_TRUE(nginx.ready());
  Client c(nginx.port, 2, "127.0.0.1");
  ASSERT_NE(c.channel, nullptr) << textOf(c.err);
  ASSERT_EQ(open(c, server), 0) << textOf(c.err);
  auto until = Clock::now() + std::chrono::milliseconds(trox_test::kDueMs);
  while (!server.active && Clock::now() < until) server.pump();
  ASSERT_NE(server.active, nullptr);
  auto both = [&] {
    trox_test::waitFor(c.channel->socketId, POLLIN, 1);
    server.pump();
    c.pump();
  };
  const uint32_t kMessages = 400;
  TroxError e{};
  for (uint32_t i = 0; i < kMessages; ++i) {
    if (i == 50 || i == 250) {
      // The second replacement once the server has switched to the first's
      // control channel.
      auto settled = Clock::now() + std::chrono::milliseconds(trox_test::kDueMs);
      while (i == 250 && server.in.socketChanges < 1 && Clock::now() < settled) both();
      ASSERT_EQ(troxReconnectClient(c.channel, &e), 0) << textOf(e);
    }
    ASSERT_TRUE(send(c.channel, numbered(i, 100 + i * 37 % 9000), &c.err, both)) << textOf(c.err) << " at " << i;
    ASSERT_TRUE(send(server.active, numbered(i, 100 + i * 53 % 9000), &e, both)) << textOf(e) << " at " << i;
    both();
  }
  until = Clock::now() + std::chrono::seconds(10);
  while ((server.in.received.size() < kMessages || c.in.received.size() < kMessages) && Clock::now() < until) both();
  int32_t replacement = -1;
  uint32_t written = 0;
  int32_t state = lanxWinInetState(static_cast<LanxSession *>(c.channel->transportConnection)->connection->transport,
                                   &replacement, &written);
  ASSERT_EQ(server.in.received.size(), kMessages)
      << server.in.failure << " client tunnel state " << state << " replacement " << replacement << " written "
      << written << " server socket changes " << server.in.socketChanges << " client got " << c.in.received.size()
      << " last " << (server.in.received.empty() ? -1 : static_cast<int>(server.in.received.back()[0] | server.in.received.back()[1] << 8))
      << " server socket " << server.active->socketId;
  ASSERT_EQ(c.in.received.size(), kMessages) << c.in.failure;
  for (uint32_t i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(server.in.received[i] == numbered(i, 100 + i * 37 % 9000)) << i;
    ASSERT_TRUE(c.in.received[i] == numbered(i, 100 + i * 53 % 9000)) << i;
  }
  EXPECT_EQ(server.in.socketChanges, 2);  // each replaced control channel
  EXPECT_TRUE(c.in.failure.empty()) << c.in.failure;
  EXPECT_TRUE(server.in.failure.empty()) << server.in.failure;
}

TEST_F(TroxTunnelClient, ClosingWhileCompletionsAreInFlight) {
  TunnelServer server;
  ASSERT_NE(server.server, nullptr);
  http_test::Nginx nginx(server.port());
  ASSERT_TRUE(nginx.ready());
  for (int round = 0; round < 12; ++round) {
    Client c(nginx.port, 2, "127.0.0.1");
    ASSERT_NE(c.channel, nullptr) << textOf(c.err);
    if (round % 3 == 0) continue;  // closed during the set-up
    ASSERT_EQ(open(c, server), 0) << textOf(c.err);
    auto until = Clock::now() + std::chrono::milliseconds(trox_test::kDueMs);
    while (!server.active && Clock::now() < until) server.pump();
    ASSERT_NE(server.active, nullptr);
    TroxError e{};
    for (int i = 0; i < 20; ++i) writeOne(server.active, pattern(3000), &e);
    if (round % 3 == 2) troxReconnectClient(c.channel, &e);
    c.pump();
    c.close();  // data and replacement completions still on their way
    until = Clock::now() + std::chrono::milliseconds(trox_test::kDueMs);
    while (server.pump() && Clock::now() < until) usleep(1000);
    TroxError ignored{};
    troxCloseChannel(server.active, &ignored);
    server.active = nullptr;
  }
}

}  // namespace

namespace {

// A tunnel client straight to a blocking server whose one thread accepts:
// each accept refuses the tunnel at once and says why, and the client's
// handshake fails as soon as its streaming connection closes, well before
// any limit, whatever step it has reached (a refusal seen while it waits for
// the server's answer first makes it try once more, one version lower, and
// that attempt is refused too). On seeded random schedules the refusal comes
// at once or only once the client's control connection waits on the
// server's socket (unaccepted, it never completes), the accepted channels
// block or not, and the client steps its handshake at once or after a pause.
TEST(TroxTunnelClientDirect, ABlockingServerAcceptingAloneFailsTheClientAtOnce) {
  Library lib(1);  // the accept's thread and the client's take records at once
  http_test::NoProxy noProxy;
  const int32_t limit = lanxHandshakeLimitMs();
  lanxSetHandshakeLimitMs(60000);
  const std::string refusal =
      "An HTTP tunnel client cannot connect to a blocking server (serverBlocking 1) that accepts on one "
      "thread: its tunnel needs a second connection accepted while this accept waits. Bind with "
      "serverBlocking 0, or accept on another thread too.";
  std::mt19937 random(173);
  for (int round = 0; round < 24 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // At once, once the control connection waits, or a while after that.
    const int late = round % 3;
    const int after = late == 2 ? static_cast<int>(random() % 50) : 0;
    troxSetTunnelRefusalWaitMs(late > 0 ? trox_test::kDueMs : 0, after);
    const int pauseMs = static_cast<int>(random() % 30);
    // Accepted channels blocking or not: either way the refusal comes before
    // any wait for the control connection.
    const uint8_t channelsBlocking = (round / 3) % 2;
    std::string service;
    TroxServer *srv = bindServer(&service, [&](TroxBindOptions &o) {
      o.serverBlocking = 1;
      o.channelsBlocking = channelsBlocking;
    });
    ASSERT_NE(srv, nullptr);
    // The server's one thread accepts again after each refusal, as a
    // server's accept loop does, until the client is done.
    std::atomic<bool> done{false};
    std::vector<std::string> refused;
    int accepted = 0;
    std::thread acceptor([&] {
      for (int i = 0; i < 8 && !done.load(); ++i) {
        TroxAcceptOptions a{};
        TroxError e{};
        TroxChannel *ch = troxAccept(srv, &a, &e);
        if (ch) {
          ++accepted;
          troxCloseChannel(ch, &e);
        } else if (!has(textOf(e), "server shutdown")) {
          // Anything but the wake that ends the loop. The client may fail,
          // and the loop be told it is done, before this accept returns.
          refused.push_back(textOf(e));
        }
      }
    });
    Client c(static_cast<uint16_t>(std::stoi(service)), 2, "127.0.0.1");
    ASSERT_NE(c.channel, nullptr) << textOf(c.err);
    int32_t rc = 2;
    // Well within the handshake limit: a client that waits for a connection
    // nobody accepts does not fail within it.
    const auto until = Clock::now() + std::chrono::milliseconds(trox_test::kDueMs * 2);
    while (rc == 2 && Clock::now() < until) {
      trox_test::waitFor(c.channel->socketId, POLLIN, 20);
      if (pauseMs > 0 && random() % 2) usleep(static_cast<useconds_t>(pauseMs * 1000));
      TroxInProgInfo info{};
      rc = troxInitChannel(c.channel, &info, &c.err);
    }
    done.store(true);
    troxWakeServer(srv);
    acceptor.join();
    EXPECT_EQ(rc, -1) << "the client is still in its handshake";
    EXPECT_EQ(c.err.errorId, -1);
    // The client learns the server ended the connection: from its read, a
    // socket's write, or the tunnel's transfer the server cut short.
    EXPECT_TRUE(has(c.err.text, "closed") || has(c.err.text, "reset by peer") ||
                has(c.err.text, "Empty reply"))
        << c.err.text;
    EXPECT_EQ(accepted, 0);
    // The first refusal is the first attempt's; later accepts take the
    // attempt a version lower, and may take a control connection that was
    // left waiting.
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused[0], refusal);
    for (const std::string &text : refused) EXPECT_FALSE(text.empty());
    c.close();
    TroxError e{};
    troxCloseServer(srv, &e);
  }
  troxSetTunnelRefusalWaitMs(0, 0);
  lanxSetHandshakeLimitMs(limit);
}


// A non-blocking server whose one thread accepts when the server's socketId
// is readable and steps each accepted channel whenever its socketId is
// readable or writable, and closes a channel handed over to its tunnel (-1
// with errorId 0) at once or a few steps later, brings every tunnel up. The
// loop runs until each side is told its end, whatever the number of steps
// that takes (a socket in its handshake is writable, so a poll for either
// returns at once). On seeded random schedules the client connects blocking
// on a thread of its own or steps its handshake on the server's thread, and
// the server pauses between steps now and then.
TEST(TroxTunnelClientDirect, ANonBlockingServerClosingHandedOverChannelsBringsEveryTunnelUp) {
  Library lib(1);  // the connecting thread and the server's take records at once
  http_test::NoProxy noProxy;
  const int32_t limit = lanxHandshakeLimitMs();
  lanxSetHandshakeLimitMs(trox_test::kDueMs);
  std::mt19937 random(1731);
  for (int round = 0; round < 24 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool clientThread = random() % 2;
    const int pauseUs = static_cast<int>(random() % 3000);
    const int keepSteps = static_cast<int>(random() % 4);
    std::string service;
    TroxServer *srv = bindServer(&service);
    ASSERT_NE(srv, nullptr);
    auto tunnel = [](bool blocking) {
      return [blocking](TroxConnectOptions &o) {
        o.connectionType = TROX_CONN_HTTP;
        o.objectName = const_cast<char *>("/trox");
        o.blocking = blocking ? 1 : 0;
      };
    };
    TroxChannel *client = nullptr;
    TroxError clientErr{};
    int32_t clientRc = 2;
    std::atomic<bool> clientDone{false};
    std::thread connector;
    if (clientThread) {
      connector = std::thread([&] {
        client = connectTo(service, tunnel(true), &clientErr);
        clientRc = client ? 0 : -1;
        clientDone.store(true);
      });
    } else {
      client = connectTo(service, tunnel(false), &clientErr);
      if (!client) clientRc = -1;
    }
    struct Accepted {
      TroxChannel *channel;
      int32_t rc;
      TroxError err;
      int keptSteps;
    };
    std::vector<Accepted> accepted;
    std::vector<std::string> acceptFailures;
    TroxChannel *active = nullptr;
    auto serverSettled = [&] {
      if (!active) return false;
      for (const Accepted &a : accepted)
        if (a.channel && a.channel != active) return false;
      return true;
    };
    const auto until = Clock::now() + std::chrono::milliseconds(trox_test::kDueMs * 2);
    while (Clock::now() < until) {
      const bool clientSettled = clientThread ? clientDone.load() : clientRc != 2;
      if (clientSettled && serverSettled()) break;
      std::vector<pollfd> p{{srv->socketId, POLLIN, 0}};
      for (const Accepted &a : accepted)
        if (a.channel && a.rc == 2) p.push_back({a.channel->socketId, POLLIN | POLLOUT, 0});
      if (!clientThread && clientRc == 2) p.push_back({client->socketId, POLLIN | POLLOUT, 0});
      poll(p.data(), p.size(), 10);
      if (p[0].revents & POLLIN) {
        TroxAcceptOptions o{};
        TroxError e{};
        if (TroxChannel *ch = troxAccept(srv, &o, &e))
          accepted.push_back({ch, 2, {}, 0});
        else
          acceptFailures.push_back(textOf(e));
      }
      for (Accepted &a : accepted) {
        if (!a.channel || a.channel == active) continue;
        if (a.rc == 2) {
          TroxInProgInfo info{};
          a.rc = troxInitChannel(a.channel, &info, &a.err);
          if (a.rc == 0) active = a.channel;
        } else if (a.keptSteps++ >= keepSteps) {
          TroxError e{};
          troxCloseChannel(a.channel, &e);
          a.channel = nullptr;
        }
      }
      if (!clientThread && clientRc == 2) {
        TroxInProgInfo info{};
        clientRc = troxInitChannel(client, &info, &clientErr);
      }
      if (pauseUs > 0 && random() % 2) usleep(static_cast<useconds_t>(pauseUs));
    }
    if (connector.joinable()) connector.join();
    EXPECT_EQ(clientRc, 0) << textOf(clientErr);
    EXPECT_NE(active, nullptr);
    EXPECT_TRUE(acceptFailures.empty()) << acceptFailures[0];
    // The streaming connection and the control connection; the first is
    // handed over to the second, which the session goes on over.
    EXPECT_EQ(accepted.size(), 2u);
    for (const Accepted &a : accepted) {
      if (a.rc == 0) continue;
      EXPECT_EQ(a.rc, -1);
      EXPECT_EQ(a.err.errorId, 0) << textOf(a.err);
      EXPECT_TRUE(has(a.err.text, "handed over to its HTTP tunnel")) << a.err.text;
    }
    if (clientRc == 0 && active) {
      Bytes got;
      ASSERT_EQ(writeOne(client, numbered(static_cast<uint32_t>(round), 100), &clientErr), 0) << textOf(clientErr);
      EXPECT_GE(readOne(active, &got, &clientErr), 0) << textOf(clientErr);
      EXPECT_TRUE(got == numbered(static_cast<uint32_t>(round), 100));
      TroxError e{};
      ASSERT_EQ(writeOne(active, numbered(static_cast<uint32_t>(round + 100), 100), &e), 0) << textOf(e);
      got.clear();
      EXPECT_GE(readOne(client, &got, &e), 0) << textOf(e);
      EXPECT_TRUE(got == numbered(static_cast<uint32_t>(round + 100), 100));
    }
    TroxError e{};
    for (const Accepted &a : accepted)
      if (a.channel) troxCloseChannel(a.channel, &e);
    if (client) troxCloseChannel(client, &e);
    troxCloseServer(srv, &e);
  }
  lanxSetHandshakeLimitMs(limit);
}

}  // namespace
