// A channel accepted over the chunked HTTP tunnel: its caller follows the
// socket changes (the wake-up pipe while the control channel is awaited, the
// replacement control channel later, readRet -14) through the API.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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
  TroxInProgInfo sinfo{};
  EXPECT_EQ(troxInitChannel(stream.channel, &sinfo, &stream.err), -1);
  stream.closeChannel();

  RawChannel stream2(srv, port), control2(srv, port);
  TroxInProgInfo i2{}, i3{};
  EXPECT_EQ(stream2.step(tunnelMsg(LANX_TUNNEL_REPLACE_STREAM, id), &i2), -1);
  stream2.closeChannel();
  EXPECT_EQ(control2.step(tunnelMsg(LANX_TUNNEL_REPLACE_CONTROL, id), &i3), -1);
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
// never comes), in both channel modes: waking the server ends the accept at
// once with the server-shutdown error.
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
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = trox_test::loopbackAddr(static_cast<uint16_t>(std::stoi(service)));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    if (c.tunnel) lanx_test::sendAll(fd, tunnelMsg(LANX_TUNNEL_OPEN_STREAM, 0));
    std::atomic<bool> returned{false};
    TroxChannel *accepted = nullptr;
    TroxError err{};
    std::thread acceptor([&] {
      TroxAcceptOptions a{};
      accepted = troxAccept(srv, &a, &err);
      returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(returned.load()) << "the accept waits for its client";
    const auto woken = std::chrono::steady_clock::now();
    troxWakeServer(srv);
    while (!returned.load() && std::chrono::steady_clock::now() - woken < std::chrono::seconds(20))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(returned.load()) << "the wake did not end the accept";
    acceptor.join();
    EXPECT_EQ(accepted, nullptr);
    EXPECT_EQ(err.errorId, -1);
    EXPECT_EQ(textOf(err), "lanxSrvrRcv() failed due to server shutdown.");
    close(fd);
    TroxError e{};
    troxCloseServer(srv, &e);
  }
}

}  // namespace
