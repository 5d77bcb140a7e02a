// Blocking sessions: a blocking client against a blocking server on another
// thread, and the time limits of a blocking handshake.
#include <gtest/gtest.h>

#include <thread>

#include "Lanx/Impl/tests/lanx_test_util.h"

namespace {

using namespace lanx_test;

std::string text(const LanxError &e) { return e.text; }

TEST(LanxHandshake, BlockingFormsAndTimeLimits) {
  Layer layer(1);
  Server srv([](LanxSbindOpts &o) { o.flags |= LANX_SBIND_BLOCKING_LISTEN | LANX_SBIND_BLOCKING_SESSIONS; });
  ASSERT_NE(srv.server, nullptr);
  int serverRc = 0;
  LanxSession *accepted = nullptr;
  std::thread t([&] {
    LanxAcceptOpts a;
    initLanxAcceptOpts(&a);
    LanxError e{};
    accepted = lanxSrvrRcv(srv.server, &a, &e);
    serverRc = accepted ? lanxSessionInit(accepted, nullptr, &e) : -1;
  });
  LanxError err{};
  LanxSession *c = connectClient(srv.port, [](LanxCbindOpts &o) { o.flags |= LANX_CBIND_BLOCKING; }, &err);
  t.join();
  EXPECT_NE(c, nullptr) << err.text;
  EXPECT_EQ(serverRc, 3);
  if (c) {
    EXPECT_EQ(c->state, 2);
  }
  closeSession(c);
  closeSession(accepted);

  // A server that never answers; a client that never asks.
  lanxSetHandshakeLimitMs(200);
  int silent = trox_test::listenOn(0);
  auto start = std::chrono::steady_clock::now();
  c = connectClient(trox_test::localPort(silent), [](LanxCbindOpts &o) { o.flags |= LANX_CBIND_BLOCKING; }, &err);
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(text(err).find("Could not read IPC Mount Ack"), std::string::npos) << err.text;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  close(silent);

  int quiet = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = trox_test::loopbackAddr(srv.port);
  ASSERT_EQ(connect(quiet, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
  LanxSession *s = srv.accept();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(lanxSessionInit(s, nullptr, &err), -1);
  EXPECT_NE(text(err).find("Could not read IPC Mount Request"), std::string::npos) << err.text;
  closeSession(s);
  close(quiet);
}

}  // namespace
