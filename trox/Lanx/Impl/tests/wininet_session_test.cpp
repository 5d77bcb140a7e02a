// Tunnelled client sessions (connection types 1 and 2) of the session layer
// against the raw HTTP peer standing in for a tunnel server: the handshake
// through the tunnel's set-up states, messages both ways, refusals, the
// bounded wait of a blocking client and the proxy host that would need the
// empty transport entry.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include "Lanx/Impl/lanxhttpclient_int.h"
#include "Lanx/Impl/lanxwininet.h"
#include "Lanx/Impl/tests/lanx_test_util.h"
#include "Lanx/Impl/tests/wininet_test_util.h"

namespace {

using namespace lanx_test;
using namespace tunnel_test;

// Drives client sessions from the test's own thread while the peer's threads accept, record and
// answer the HTTP requests. After tunnelClient opens a non-blocking session, the test repeats
// lanxSessionInit until it stops returning 1, either through handshake, which also plays the
// server's acknowledgement, or in its own loop. What the session writes appears in the body of the
// 0x41 request; what it reads was sent as chunks on the 0x40 response. An opened session has to be
// closed before the test ends, because the fixture then checks that no owner is left.
bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Sets the type and object name first and calls more last, so a test can add options or override
// these two.
LanxSession *tunnelClient(uint16_t port, int32_t connectionType, LanxError *err, const ClientTweak &more = nullptr) {
  return connectClient(
      port,
      [&](LanxCbindOpts &o) {
        o.connectionType = connectionType;
        o.objectName = "/lanx";
        if (more) more(o);
      },
      err);
}

// Steps a non-blocking client while the peer acknowledges its request.
int handshake(LanxSession *c, FakeTunnelServer &server, LanxError *err, std::string *request = nullptr) {
  // 1 means the set-up is still under way. The last value is returned, so a caller sees 1 when the
  // time ran out.
  int rc = 1;
  bool acked = false;
  auto until = Clock::now() + std::chrono::milliseconds(trox_test::kDueMs);
  while (rc == 1 && Clock::now() < until) {
    trox_test::waitFor(c->socketId, POLLIN, 20);
    rc = lanxSessionInit(c, nullptr, err);
    if (rc != 1 || acked) continue;
    // A wait of 0 ms only looks. Blocking here would stall the set-up, since the control request
    // depends on the steps this same thread makes.
    ConnPtr control = server.waitConn(0x41, 0, 0);
    if (!control) continue;
    std::string body = server.body(control, 2, 0);
    if (body.size() < 2) continue;
    // The request starts with its length, high byte first and counting these two bytes: 0x01 0x2C
    // gives 300. The casts keep bytes above 0x7F from turning negative.
    size_t length = (static_cast<uint8_t>(body[0]) << 8) | static_cast<uint8_t>(body[1]);
    body = server.body(control, length, 1000);
    if (request) *request = body.substr(0, length);
    char ack[LANX_ACK_LENGTH];
    int32_t n = lanxBuildAck(ack, 7, 6136, 0, 60, 14, 1, 0, -1);
    // The acknowledgement goes down the streaming response, although the request came up the
    // control request.
    server.sendChunk(server.waitConn(0x40), std::string(ack, static_cast<size_t>(n)));
    acked = true;
  }
  return rc;
}

class TunnelSession : public ::testing::Test {
 protected:
  void SetUp() override { lanxHcSetEndDelayMs(20); }
  void TearDown() override {
    lanxHcSetEndDelayMs(200);
    EXPECT_EQ(lanxHcOwnerCount(), 0);
  }
  // Built before SetUp and destroyed after TearDown, so it still exists when the owner count is
  // checked.
  Layer layer;
};

TEST_F(TunnelSession, HandshakeAndMessagesThroughThePlainTunnel) {
  FakeTunnelServer server;
  LanxError err{};
  LanxSession *c = tunnelClient(server.port, 2, &err);
  ASSERT_NE(c, nullptr) << err.text;
  EXPECT_EQ(c->connection->state, LANX_HS_CLIENT_TRANSPORT);
  EXPECT_EQ(c->connectionType, 2);
  std::string request;
  ASSERT_EQ(handshake(c, server, &err, &request), 3) << err.text;
  EXPECT_EQ(c->connectionType, 2);
  ConnPtr stream = server.waitConn(0x40);
  ConnPtr control = server.waitConn(0x41);
  ASSERT_TRUE(stream && control);
  EXPECT_TRUE(has(stream->header, "POST /lanx HTTP/1.1\r\n")) << stream->header;

  // The request carries the address the tunnel reports.
  char address[64];
  lanxWinInetAddressText(c->connection->transport, address, sizeof address);
  EXPECT_TRUE(has(request, address)) << address;
  EXPECT_EQ(request[6], 21);

  // A message up: one frame behind the request in the control request.
  ASSERT_GE(writeMessage(c, toBytes("hello"), 0, &err), 0) << err.text;
  EXPECT_EQ(lanxFlushSess(c, &err), 0) << err.text;
  // The length 8 counts the three bytes in front of the text. The size is passed because the
  // literal starts with a zero byte, and "down" below is a separate literal because its 'd' would
  // otherwise extend the escape \x02.
  std::string frame("\x00\x08\x02hello", 8);
  EXPECT_EQ(server.body(control, request.size() + 8).substr(request.size()), frame);

  // Two messages down in one chunk, then a ping.
  server.sendChunk(stream, frame + std::string("\x00\x07\x02" "down", 7));
  // A frame of length 3 has no text; the third read delivers it as an empty message with result 1,
  // not as 0 for nothing there.
  server.sendChunk(stream, std::string("\x00\x03\x02", 3));
  Bytes got;
  ASSERT_EQ(readMessage(c, &got, &err), 1) << err.text;
  EXPECT_EQ(got, toBytes("hello"));
  ASSERT_EQ(readMessage(c, &got, &err), 1) << err.text;
  EXPECT_EQ(got, toBytes("down"));
  ASSERT_EQ(readMessage(c, &got, &err), 1) << err.text;
  EXPECT_TRUE(got.empty());

  // The streaming response ends with no replacement under way.
  server.endStream(stream);
  EXPECT_EQ(readMessage(c, &got, &err), -1);
  EXPECT_TRUE(has(err.text, "Received final chunk, connection closed by upstream device.")) << err.text;
  closeSession(c);
  // The peer marks a connection ended once its recv fails or returns 0, so this shows that closing
  // the session also closed the control connection.
  EXPECT_TRUE(server.waitEnded(control));
}

TEST_F(TunnelSession, ReconnectClientRunsTheReplacement) {
  FakeTunnelServer server;
  LanxError err{};
  LanxSession *c = tunnelClient(server.port, 2, &err);
  ASSERT_NE(c, nullptr) << err.text;
  ASSERT_EQ(handshake(c, server, &err), 3) << err.text;
  EXPECT_EQ(lanxReconnectClient(c, &err), 1) << err.text;
  ASSERT_TRUE(server.waitConn(0x42));
  // The reads run the replacement: 'C' goes out once one of them finds the
  // first acknowledgement, however late it comes.
  Bytes got;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(trox_test::kDueMs);
  while (server.count(0x43) == 0 && std::chrono::steady_clock::now() < until)
    ASSERT_EQ(readMessage(c, &got, &err, 50), 0) << err.text;
  EXPECT_TRUE(server.waitConn(0x43));
  // Closes in the middle of the replacement, as the peer has not ended the old stream; the owner
  // check in TearDown covers this case too.
  closeSession(c);
}

TEST_F(TunnelSession, PortTextsOutsideTheRangeAreRefused) {
  // The values just outside 0 to 65535 on either side. The call itself fails and returns null, so
  // there is no peer and nothing to close.
  for (const char *port : {"65536", "-1"}) {
    LanxCbindOpts o;
    initLanxCbindOpts(&o);
    o.hostName = "127.0.0.1";
    o.serviceName = port;
    o.guaranteedOutputBuffers = 2;
    o.numInputBuffers = 2;
    o.connectionType = 2;
    LanxError err{};
    EXPECT_EQ(lanxCBind(&o, &err), nullptr);
    EXPECT_TRUE(has(err.text, "lanx11WinInetCreatePipe: Invalid serverName/portNumber value")) << err.text;
  }
}

TEST_F(TunnelSession, SecureTunnelToAPlainServerFailsInTheSetUp) {
  // A plain HTTP server answers the TLS greeting with an error page.
  int listener = trox_test::listenOn(0);
  uint16_t port = trox_test::localPort(listener);
  std::thread plain([&] {
    int fd = accept(listener, nullptr, nullptr);
    sendAllFd(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    char rest[256];
    // Reads until the client closes. Closing with unread bytes could reset the connection and lose
    // the answer on its way.
    while (recv(fd, rest, sizeof rest, 0) > 0) {
    }
    close(fd);
  });
  LanxError err{};
  LanxSession *c = tunnelClient(port, 1, &err);
  // Opening succeeds; the failure only shows in the later set-up steps.
  ASSERT_NE(c, nullptr) << err.text;
  int rc = 1;
  auto until = Clock::now() + std::chrono::milliseconds(trox_test::kDueMs);
  while (rc == 1 && Clock::now() < until) {
    trox_test::waitFor(c->socketId, POLLIN, 20);
    rc = lanxSessionInit(c, nullptr, &err);
  }
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(has(err.text, "winInetCallback error - HTTPSendRequest unable to complete successfully ")) << err.text;
  EXPECT_EQ(err.code, 2);
  // The server thread leaves its loop when the client closes, so this has to come before the join.
  closeSession(c);
  plain.join();
  close(listener);
}

TEST_F(TunnelSession, BlockingClientWaitsNoLongerThanTheHandshakeLimit) {
  FakeTunnelServer::Options o;
  o.status = 0;  // the streaming request is never answered
  FakeTunnelServer server(o);
  lanxSetHandshakeLimitMs(150);
  LanxError err{};
  auto start = Clock::now();
  // With the blocking flag the call runs the handshake itself, so the test makes no steps and the
  // limit must end the wait.
  LanxSession *c = tunnelClient(server.port, 2, &err, [](LanxCbindOpts &opts) { opts.flags |= LANX_CBIND_BLOCKING; });
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_EQ(c, nullptr);
  EXPECT_TRUE(has(err.text, "Could not read IPC Mount Ack")) << err.text;
  EXPECT_LT(took, 10000);  // not for ever
}

TEST_F(TunnelSession, ProxyHostNeedsTheEmptyEntryAndFails) {
  // A proxy that accepts any CONNECT.
  int listener = trox_test::listenOn(0);
  uint16_t proxyPort = trox_test::localPort(listener);
  std::string seen;
  std::thread proxy([&] {
    int fd = accept(listener, nullptr, nullptr);
    char b;
    // Reads single bytes up to the empty line. The test reads seen only after joining this thread,
    // so it needs no lock.
    while (seen.size() < 4 || seen.compare(seen.size() - 4, 4, "\r\n\r\n") != 0) {
      if (recv(fd, &b, 1, 0) != 1) break;
      seen.push_back(b);
    }
    sendAllFd(fd, "HTTP/1.0 200 Connection established\r\n\r\n");
    char rest[64];
    while (recv(fd, rest, sizeof rest, 0) > 0) {
    }
    close(fd);
  });
  std::string proxyService = std::to_string(proxyPort);
  LanxError err{};
  // Port 8080 is only named in the CONNECT request; the proxy here opens no onward connection.
  LanxSession *c = tunnelClient(8080, 2, &err, [&](LanxCbindOpts &o) {
    o.proxyHost = "127.0.0.1";
    o.proxyPort = proxyService.c_str();
  });
  ASSERT_NE(c, nullptr) << err.text;
  int rc = 1;
  auto until = Clock::now() + std::chrono::milliseconds(trox_test::kDueMs);
  while (rc == 1 && Clock::now() < until) {
    // Only the reply state waits for input. A connected idle socket is writable at once, so
    // POLLOUT there would spin instead of waiting.
    trox_test::waitFor(c->socketId, c->connection->state == LANX_HS_PROXY_REPLY ? POLLIN : POLLOUT, 20);
    rc = lanxSessionInit(c, nullptr, &err);
  }
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(has(err.text, "> Could not create transport functions (")) << err.text;
  closeSession(c);
  proxy.join();
  close(listener);
  EXPECT_TRUE(has(seen, "CONNECT 127.0.0.1:8080 HTTP/1.0\r\n")) << seen;
}

}  // namespace
