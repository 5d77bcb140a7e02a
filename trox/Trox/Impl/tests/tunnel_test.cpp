// A channel accepted over the chunked HTTP tunnel: its caller follows the
// socket changes (the wake-up pipe while the control channel is awaited, the
// replacement control channel later, readRet -14) through the API.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Lanx/Impl/tests/tunnel_test_util.h"
#include "Trox/Impl/tests/trox_test_util.h"
#include "Trox/Impl/troxImpl_int.h"

namespace {

using namespace trox_api_test;
using lanx_test::tunnelMsg;
using lanx_test::operator+;

struct RawChannel {
  int fd = -1;
  TroxChannel *channel = nullptr;
  TroxError err{};
  RawChannel(TroxServer *srv, uint16_t port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = trox_test::loopbackAddr(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) channel = acceptOne(srv, 0, &err);
  }
  ~RawChannel() {
    closeChannel();
    if (fd >= 0) close(fd);
  }
  void closeChannel() {
    TroxError e;
    if (channel) troxCloseChannel(channel, &e);
    channel = nullptr;
  }
  int32_t step(const lanx_test::Bytes &b, TroxInProgInfo *info) {
    lanx_test::sendAll(fd, b);
    int32_t rc = 2;
    for (int i = 0; i < 50 && rc == 2; ++i) {
      trox_test::waitFor(channel->socketId, POLLIN, 20);
      rc = troxInitChannel(channel, info, &err);
      if (info->flags) break;
    }
    return rc;
  }
};

TEST(TroxTunnel, SocketChangesReachTheCaller) {
  Library lib;
  std::string service;
  TroxServer *srv = bindServer(&service);
  ASSERT_NE(srv, nullptr);
  const uint16_t port = static_cast<uint16_t>(std::stoi(service));

  RawChannel stream(srv, port);
  ASSERT_NE(stream.channel, nullptr);
  const int streamSocket = stream.channel->socketId;
  TroxInProgInfo info{};
  EXPECT_EQ(stream.step(tunnelMsg(LANX_TUNNEL_OPEN_STREAM, 0), &info), 2);
  // The caller is told to wait on the wake-up pipe instead.
  EXPECT_EQ(info.flags, 1);
  EXPECT_EQ(info.oldSocket, streamSocket);
  EXPECT_NE(stream.channel->socketId, streamSocket);
  lanx_test::Channel reader;  // only for the byte check below
  reader.fd = stream.fd;
  uint32_t id = lanx_test::readConnMsg(reader);
  reader.fd = -1;
  ASSERT_NE(id, 0u);

  RawChannel control(srv, port);
  ASSERT_NE(control.channel, nullptr);
  TroxInProgInfo cinfo{};
  int32_t rc = control.step(tunnelMsg(LANX_TUNNEL_OPEN_CONTROL, id) + lanx_test::request(21, false, 30, 0, 0, 14, 1),
                            &cinfo);
  ASSERT_EQ(rc, 0) << textOf(control.err);
  EXPECT_EQ(control.channel->connectionType, 2);
  EXPECT_EQ(control.channel->maxFragmentSize, 6144u - 8);
  // A connection handed over to the tunnel ends its record with -1, told
  // apart from a failure by errorId 0 and its text.
  auto handedOver = [](const TroxError &e) {
    EXPECT_EQ(e.errorId, TROX_RET_SUCCESS) << e.text;
    EXPECT_EQ(textOf(e),
              "troxInitChannel() The connection was handed over to its HTTP tunnel (keep-alive connection): not an "
              "error; close this channel, the tunnel goes on.\n");
  };
  TroxInProgInfo sinfo{};
  EXPECT_EQ(troxInitChannel(stream.channel, &sinfo, &stream.err), -1);
  handedOver(stream.err);
  stream.closeChannel();

  RawChannel stream2(srv, port), control2(srv, port);
  TroxInProgInfo i2{}, i3{};
  EXPECT_EQ(stream2.step(tunnelMsg(LANX_TUNNEL_REPLACE_STREAM, id), &i2), -1);
  handedOver(stream2.err);
  stream2.closeChannel();
  EXPECT_EQ(control2.step(tunnelMsg(LANX_TUNNEL_REPLACE_CONTROL, id), &i3), -1);
  handedOver(control2.err);
  control2.closeChannel();

  lanx_test::sendAll(control.fd, lanx_test::frame("old"));
  shutdown(control.fd, SHUT_WR);
  lanx_test::sendAll(control2.fd, lanx_test::frame("new"));
  const int before = control.channel->socketId;
  Bytes msg;
  TroxError e{};
  EXPECT_EQ(readOne(control.channel, &msg, &e), 0) << textOf(e);
  EXPECT_EQ(msg, lanx_test::toBytes("old"));
  EXPECT_EQ(readOne(control.channel, &msg, &e), TROX_RET_SOCKET_CHANGED);
  EXPECT_EQ(control.channel->oldSocketId, before);
  EXPECT_NE(control.channel->socketId, before);
  EXPECT_EQ(readOne(control.channel, &msg, &e), 0) << textOf(e);
  EXPECT_EQ(msg, lanx_test::toBytes("new"));
  control.closeChannel();
  troxCloseServer(srv, &e);
}

// A blocking server's accept inside a handshake that its client leaves
// silent (nothing sent, or a tunnel's first channel whose control channel
// never comes while another accept waits beside it), in both channel modes:
// waking the server ends the accepts at once with the server-shutdown error.
TEST(TroxTunnel, AWakeEndsAnAcceptInsideASilentHandshake) {
  struct Case {
    const char *what;
    bool tunnel;
    uint8_t channelsBlocking;
  } cases[] = {{"silent, blocking channels", false, 1},
               {"silent, non-blocking channels", false, 0},
               {"tunnel awaiting its control channel, blocking channels", true, 1},
               {"tunnel awaiting its control channel, non-blocking channels", true, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Library lib;
    std::string service;
    TroxServer *srv = bindServer(&service, [&](TroxBindOptions &o) {
      o.serverBlocking = 1;
      o.channelsBlocking = c.channelsBlocking;
    });
    ASSERT_NE(srv, nullptr);
    // A tunnel's control channel needs a second accept: it waits inside the
    // server before the first connection comes.
    const int accepts = c.tunnel ? 2 : 1;
    std::atomic<int> returned{0};
    TroxChannel *accepted[2] = {nullptr, nullptr};
    TroxError err[2] = {};
    std::vector<std::thread> acceptors;
    for (int i = 0; i < accepts; ++i) {
      acceptors.emplace_back([&, i] {
        TroxAcceptOptions a{};
        accepted[i] = troxAccept(srv, &a, &err[i]);
        ++returned;
      });
      while (__atomic_load_n(&srv->callsInside, __ATOMIC_SEQ_CST) <= i) std::this_thread::yield();
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = trox_test::loopbackAddr(static_cast<uint16_t>(std::stoi(service)));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    if (c.tunnel) lanx_test::sendAll(fd, tunnelMsg(LANX_TUNNEL_OPEN_STREAM, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(returned.load(), 0) << "the accept waits for its client";
    const auto woken = std::chrono::steady_clock::now();
    troxWakeServer(srv);
    while (returned.load() < accepts && std::chrono::steady_clock::now() - woken < std::chrono::seconds(20))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(returned.load(), accepts) << "the wake did not end the accepts";
    for (std::thread &t : acceptors) t.join();
    for (int i = 0; i < accepts; ++i) {
      EXPECT_EQ(accepted[i], nullptr);
      EXPECT_EQ(err[i].errorId, -1);
      EXPECT_EQ(textOf(err[i]), "lanxSrvrRcv() failed due to server shutdown.");
    }
    close(fd);
    TroxError e{};
    troxCloseServer(srv, &e);
  }
}

// A blocking server whose only accept takes a tunnel's first channel: the
// control channel that the tunnel waits for could only come through another
// accept, so the accept fails at once with a text that says so (rather than
// waiting out the handshake limit), and the client's connection is closed.
// So too with blocking accepted channels, whose handshake steps would
// otherwise block in that wait.
TEST(TroxTunnel, ABlockingServerAcceptingAloneRefusesATunnelAtOnce) {
  Library lib;
  const int32_t limit = lanxHandshakeLimitMs();
  lanxSetHandshakeLimitMs(3000);  // before the mend, the accept waited this out
  for (uint8_t channelsBlocking : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "channelsBlocking " << int(channelsBlocking));
    std::string service;
    TroxServer *srv = bindServer(&service, [&](TroxBindOptions &o) {
      o.serverBlocking = 1;
      o.channelsBlocking = channelsBlocking;
    });
    ASSERT_NE(srv, nullptr);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = trox_test::loopbackAddr(static_cast<uint16_t>(std::stoi(service)));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    lanx_test::sendAll(fd, tunnelMsg(LANX_TUNNEL_OPEN_STREAM, 0));
    TroxAcceptOptions a{};
    TroxError err{};
    EXPECT_EQ(troxAccept(srv, &a, &err), nullptr);
    EXPECT_EQ(err.errorId, -1);
    EXPECT_EQ(textOf(err),
              "An HTTP tunnel client cannot connect to a blocking server (serverBlocking 1) that accepts on one "
              "thread: its tunnel needs a second connection accepted while this accept waits. Bind with "
              "serverBlocking 0, or accept on another thread too.");
    // The client finds its connection closed (after the bytes already sent).
    char scratch[256];
    ssize_t n = 1;
    while (n > 0 && trox_test::waitFor(fd, POLLIN, trox_test::kDueMs)) n = recv(fd, scratch, sizeof scratch, 0);
    EXPECT_LE(n, 0);
    close(fd);
    TroxError e{};
    troxCloseServer(srv, &e);
  }
  lanxSetHandshakeLimitMs(limit);
}

}  // namespace
