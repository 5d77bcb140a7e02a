// The client tunnel through real HTTP programs in front of the raw tunnel
// peer: nginx relaying plain HTTP and HTTPS, certificate refusals, and
// tinyproxy as forward proxy named by http_proxy / https_proxy.
#include <gtest/gtest.h>

#include <string>

#include "Lanx/Impl/lanxhttpclient_int.h"
#include "Lanx/Impl/lanxwininet.h"
#include "Lanx/Impl/tests/http_servers_test_util.h"
#include "Lanx/Impl/tests/wininet_test_util.h"

namespace {

using namespace tunnel_test;
using http_test::ScopedEnv;

// Drives the client tunnel end to end against a FakeTunnelServer, with nginx, and in one test also
// tinyproxy, relaying between them. Each test starts the peer first, because nginx is given its
// port, then sets the environment variables the client depends on, and only then opens a tunnel.
// exchange() holds the shared traffic check, while the refusal tests open a tunnel themselves and
// look at the error it leaves. The fixture skips when programs are missing and checks that no
// tunnel owner outlives a test.
bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

class TunnelRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!http_test::installed("nginx") || !http_test::installed("openssl")) GTEST_SKIP() << "nginx or openssl missing";
    // The shorter delay applies to the whole process; TearDown sets 200 again and runs even when
    // SetUp skipped the test.
    lanxHcSetEndDelayMs(100);
  }
  void TearDown() override {
    lanxHcSetEndDelayMs(200);
    // Tunnels are locals of the test body and already destroyed here, so a count above zero means
    // one was not released.
    EXPECT_EQ(lanxHcOwnerCount(), 0);
  }
  http_test::NoProxy noProxy_;
};

// Opens a tunnel, moves data both ways, replaces both channels while data
// flows, and closes.
void exchange(uint16_t port, const char *host, int32_t flags, FakeTunnelServer &server, bool replace) {
  Tunnel t;
  ConnPtr stream, control;
  ASSERT_TRUE(t.up(port, server, &stream, &control, "/relay", flags, host)) << t.err.text;
  EXPECT_TRUE(has(control->header, "2147483647")) << control->header;

  std::string up = pattern(300000, 1);
  ASSERT_TRUE(t.write(up)) << t.err.text;
  std::string down = pattern(300000, 2);
  // Goes out as thirty chunks of 10000 bytes, and the read below has to join them into one
  // unbroken run.
  for (size_t at = 0; at < down.size(); at += 10000) server.sendChunk(stream, down.substr(at, 10000));
  std::string got = t.read(down.size(), 10000);
  EXPECT_TRUE(got == down) << got.size();
  EXPECT_TRUE(server.body(control, up.size(), 10000) == up);
  if (!replace) return;

  // Replacement with data both ways while it runs.
  LanxError err{};
  // A result of 1 only means the replacement has begun; it is finished when reconnectState()
  // reaches 10.
  ASSERT_EQ(lanx11WinInetReconnect(t.obj, &err), 1) << err.text;
  std::string up2 = pattern(50000, 3);
  // Collects whatever arrives during the writes as well as the reads, so that "old;" is not lost
  // from the final comparison whenever it turns up.
  std::string readMeanwhile;
  ASSERT_TRUE(t.write(up2.substr(0, 20000), &readMeanwhile)) << t.err.text;
  server.sendChunk(stream, "old;");
  auto until = Clock::now() + std::chrono::milliseconds(trox_test::kDueMs);
  // Reading goes on while the state is polled, up to a deadline; the assertion after the loop
  // tells success from running out of time.
  while (t.reconnectState() != 10 && Clock::now() < until) {
    std::string more;
    ASSERT_GE(t.readOnce(&more, 50), 0) << t.err.text;
    readMeanwhile += more;
  }
  ASSERT_EQ(t.reconnectState(), 10);
  ASSERT_TRUE(t.write(up2.substr(20000), &readMeanwhile)) << t.err.text;
  ConnPtr nextStream = server.waitConn(0x42);
  ConnPtr nextControl = server.waitConn(0x43);
  ASSERT_TRUE(nextStream && nextControl);
  // The new stream gets its data before the old one has ended. The client must still deliver
  // everything from the old stream first, which the expected "old;new;" proves.
  server.sendChunk(nextStream, "new;");
  server.endStream(stream);
  // Asks only for what is missing from the 8 bytes: 4 if "old;" has already been read.
  readMeanwhile += t.read(8 - readMeanwhile.size(), 5000);
  EXPECT_EQ(readMeanwhile, "old;new;");
  // The old control request ends once it went out: nothing is lost.
  EXPECT_TRUE(server.waitEnded(control, 5000));
  // The old control request may carry part of the second upload after its first 300000 bytes. If
  // that part is 20000 bytes, the new request must hold exactly the other 30000, with nothing
  // repeated or dropped.
  std::string first = server.body(control, up.size(), 100).substr(up.size());
  std::string second = server.body(nextControl, up2.size() - first.size(), 5000);
  EXPECT_TRUE(first + second == up2) << first.size() << " + " << second.size();
}

TEST_F(TunnelRelay, PlainHttpThroughNginx) {
  FakeTunnelServer server;
  http_test::Nginx nginx(server.port);
  ASSERT_TRUE(nginx.ready());
  exchange(nginx.port, "127.0.0.1", LANX_WININET_PLAIN_HTTP, server, true);
}

// ok is initialized from authority, so authority must stay declared before it.
struct Tls {
  http_test::Certificates authority;
  bool ok = authority.ok() && authority.issue("server", "localhost");
};

TEST_F(TunnelRelay, HttpsThroughNginx) {
  Tls tls;
  ASSERT_TRUE(tls.ok);
  FakeTunnelServer server;
  http_test::Nginx nginx(server.port, tls.authority.certificate("server"), tls.authority.key("server"));
  ASSERT_TRUE(nginx.ready());
  // OpenSSL takes its default trusted authorities from this variable, so it must be set before the
  // tunnel opens.
  ScopedEnv ca("SSL_CERT_FILE", tls.authority.caFile().c_str());
  // HTTPS never replaces its control request, however much goes into it.
  lanxWinInetSetControlLimits(1000, 2147483647u);
  // The host must be "localhost", the name the certificate was issued for. The 300000 bytes sent
  // up go far past the limit of 1000 set above.
  exchange(nginx.port, "localhost", 0, server, false);
  lanxWinInetSetControlLimits(2147483047u, 2147483647u);
  // 0x42 is the message that opens a replacement stream; none may have reached the peer.
  EXPECT_EQ(server.count(0x42), 0);
}

TEST_F(TunnelRelay, UntrustedOrMisnamedCertificatesAreRefused) {
  Tls tls;
  http_test::Certificates other;
  ASSERT_TRUE(tls.ok && other.ok() && other.issue("server", "localhost"));
  FakeTunnelServer server;
  http_test::Nginx trusted(server.port, tls.authority.certificate("server"), tls.authority.key("server"));
  http_test::Nginx untrusted(server.port, other.certificate("server"), other.key("server"));
  ASSERT_TRUE(trusted.ready() && untrusted.ready());
  ScopedEnv ca("SSL_CERT_FILE", tls.authority.caFile().c_str());
  // Each row breaks one thing only: the first has the right name but an authority the client does
  // not trust, the second a trusted authority but an address in place of the certified name.
  struct Case {
    const char *what;
    uint16_t port;
    const char *host;
  } cases[] = {{"another authority", untrusted.port, "localhost"},
               {"another host name", trusted.port, "127.0.0.1"}};
  for (const Case &c : cases) {
    Tunnel t;
    // Opening succeeds even for a bad certificate; the refusal comes from init().
    ASSERT_TRUE(t.open(c.port, "/relay", 0, c.host)) << t.err.text;
    EXPECT_EQ(t.init(), -1) << c.what;
    EXPECT_TRUE(has(t.err.text, "winInetCallback error - server is using invalid or untrusted certificate. "))
        << c.what << ": " << t.err.text;
    EXPECT_EQ(t.err.sysError, 60) << c.what;  // the library's peer verification failure
  }
  // No opening message may reach the peer through either relay, so the refusal comes before any
  // tunnel data is sent.
  EXPECT_EQ(server.count(0x40), 0);
}

TEST_F(TunnelRelay, ThroughTinyproxyNamedByTheProxyVariables) {
  if (!http_test::installed("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
  Tls tls;
  ASSERT_TRUE(tls.ok);
  // One peer for each relay, so that the connections of the plain and the HTTPS run are not mixed.
  FakeTunnelServer plainServer, secureServer;
  http_test::Nginx plain(plainServer.port);
  http_test::Nginx secure(secureServer.port, tls.authority.certificate("server"), tls.authority.key("server"));
  ASSERT_TRUE(plain.ready() && secure.ready());
  http_test::Tinyproxy proxy(secure.port);  // CONNECT only to nginx's TLS port
  ASSERT_TRUE(proxy.ready());
  std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port);
  ScopedEnv httpProxy("http_proxy", proxyUrl.c_str());
  ScopedEnv httpsProxy("https_proxy", proxyUrl.c_str());
  ScopedEnv ca("SSL_CERT_FILE", tls.authority.caFile().c_str());
  {
    SCOPED_TRACE("plain HTTP");
    exchange(plain.port, "127.0.0.1", LANX_WININET_PLAIN_HTTP, plainServer, false);
    // exchange() keeps its connections to itself, so the opening one is fetched from the peer
    // again to look at its header.
    ConnPtr stream = plainServer.waitConn(0x40);
    ASSERT_TRUE(stream);
    EXPECT_TRUE(has(stream->header, "tinyproxy")) << stream->header;  // its Via line
  }
  {
    SCOPED_TRACE("HTTPS with CONNECT");
    exchange(secure.port, "localhost", 0, secureServer, false);
  }
  // A proxy that refuses CONNECT to that port: the tunnel does go through it.
  http_test::Tinyproxy refusing(plain.port);
  ASSERT_TRUE(refusing.ready());
  std::string refusingUrl = "http://127.0.0.1:" + std::to_string(refusing.port);
  ScopedEnv httpsRefusing("https_proxy", refusingUrl.c_str());
  Tunnel t;
  ASSERT_TRUE(t.open(secure.port, "/relay", 0, "localhost")) << t.err.text;
  EXPECT_EQ(t.init(), -1);
  EXPECT_TRUE(has(t.err.text, "HTTPSendRequest unable to complete successfully")) << t.err.text;
}

}  // namespace
