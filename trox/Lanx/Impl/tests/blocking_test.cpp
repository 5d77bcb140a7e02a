// Blocking sessions: a blocking client against a blocking server on another
// thread, and the time limits of a blocking handshake.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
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
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // not for ever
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

// A blocking listener out of descriptors: the waiting client stays in the
// backlog while the listener rests instead of retrying accept() at once,
// and is served as soon as a descriptor is free.
TEST(LanxServer, BlockingListenerRestsWhileDescriptorsAreShort) {
  Layer layer(1);
  Server srv([](LanxSbindOpts &o) { o.flags |= LANX_SBIND_BLOCKING_LISTEN; });
  ASSERT_NE(srv.server, nullptr);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = trox_test::loopbackAddr(srv.port);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
  // Every descriptor below the new limit is taken; closing the spare one
  // makes room for exactly one.
  int spare = open("/dev/null", O_RDONLY);
  ASSERT_GE(spare, 0);
  LanxSession *accepted = nullptr;
  double cpu = 0;
  std::atomic<bool> go{false};
  // The thread starts before the limit is lowered: the sanitizers' own
  // start-up needs descriptors.
  std::thread t([&] {
    while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    timespec a{}, b{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    LanxAcceptOpts opts;
    initLanxAcceptOpts(&opts);
    LanxError e{};
    accepted = lanxSrvrRcv(srv.server, &opts, &e);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    cpu = static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(spare) + 1;
  const bool limited = setrlimit(RLIMIT_NOFILE, &tight) == 0;
  go.store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  close(spare);
  t.join();
  setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(limited);
  ASSERT_NE(accepted, nullptr);
  EXPECT_LT(cpu, 0.1) << "seconds of CPU while waiting 0.4 s";
  closeSession(accepted);
  close(client);
}

}  // namespace
