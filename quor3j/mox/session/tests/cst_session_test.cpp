/*
 * Drives the process-wide moxSession when it runs on a kytMoxContext: how the two are made and
 * deleted, and how timers, descriptors and signals registered through the evm calls are handled
 * there. Some tests advance the wheels by hand with TestClock and RunWheels, others run the
 * notifier's real loop on a second thread. Session, context count and notifier are shared by the
 * whole process, so the fixture checks that no session or context is left over between tests.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mox/session/MoxCstSession.h"
#include "mox/session/MoxEvm.h"
#include "moxcustom/MoxCustom.h"
#include "moxcustom/tests/custom_helpers.h"

namespace {

using customtest::kEarlyMs;
using customtest::RunWheels;
using customtest::TestClock;

// Every test starts and ends without a process session or a context.
class CstSession : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(nullptr, moxSession);
    ASSERT_EQ(0, kytMoxContext::numContexts);
  }
  void TearDown() override {
    // Works off starts that a test left open, then an uncounted one and then a bare session, so a
    // test that stops at a failed ASSERT does not spoil the next one.
    while (kytEvmDeleteCst() > 0) {
    }
    moxevm_DeleteCst();
    delete moxSession;
    EXPECT_EQ(nullptr, moxSession);
    EXPECT_EQ(0, kytMoxContext::numContexts);
  }
  static kytMoxContext* Context() { return static_cast<kytMoxContext*>(evm_GetCstAppContext()); }
};

// The count runs 1, 2, 1, 0: the second start keeps the same session, and the first stop leaves
// session and context alone. The final start is left open for TearDown.
TEST_F(CstSession, CountedStartAndStop) {
  EXPECT_EQ(1, kytEvmInitCst());
  MoxSession* first = moxSession;
  ASSERT_NE(nullptr, dynamic_cast<MoxCstSession*>(first));
  kytMoxContext* ctx = Context();
  ASSERT_NE(nullptr, ctx);
  EXPECT_EQ(2, kytEvmInitCst());
  EXPECT_EQ(first, moxSession);
  EXPECT_EQ(1, kytEvmDeleteCst());
  EXPECT_EQ(first, moxSession);
  EXPECT_EQ(1, kytMoxContext::numContexts);
  EXPECT_EQ(0, kytEvmDeleteCst());
  EXPECT_EQ(nullptr, moxSession);
  EXPECT_EQ(0, kytMoxContext::numContexts);
  // More stops than starts change nothing; the next start starts afresh.
  EXPECT_EQ(0, kytEvmDeleteCst());
  EXPECT_EQ(1, kytEvmInitCst());
  EXPECT_NE(nullptr, Context());
}

TEST_F(CstSession, CountedStartAndStopFromSeveralThreads) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([] {
      for (int k = 0; k < 50; ++k) {
        // Other threads may hold starts of their own, so only lower bounds are certain: at least
        // this thread's start, and at least 0 after its stop. Starts and stops are paired, so
        // nothing may remain after the joins.
        EXPECT_GE(kytEvmInitCst(), 1);
        EXPECT_GE(kytEvmDeleteCst(), 0);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(nullptr, moxSession);
  EXPECT_EQ(0, kytMoxContext::numContexts);
}

TEST_F(CstSession, UncountedVariants) {
  EXPECT_EQ(0, moxevm_InitCst());
  kytMoxContext* ctx = Context();
  ASSERT_NE(nullptr, ctx);
  void* other = nullptr;
  EXPECT_EQ(EVM_CST_CONTEXT_EXISTS, moxevm_MakeCst(&other));
  // With no main-loop request pending the loop is not entered.
  EXPECT_EQ(0, moxSession->GetLoopDepth());
  // Would hang the test if it entered the loop, as nothing here would end it.
  moxSession->MainLoop();
  moxevm_DeleteCst();
  EXPECT_EQ(nullptr, moxSession);
  EXPECT_EQ(nullptr, evm_GetCstAppContext());

  // A context made elsewhere: no second one, no session.
  void* mine = nullptr;
  ASSERT_EQ(0, moxevm_MakeCst(&mine));
  EXPECT_EQ(EVM_CST_NO_CONTEXT, moxevm_InitCst());
  EXPECT_EQ(nullptr, moxSession);
  // The refused call has not taken over the context, so the test still owns it, and TearDown
  // expects it to be gone.
  delete static_cast<kytMoxContext*>(mine);
}

TEST_F(CstSession, DeletingTheProcessSessionNullsIt) {
  void* ctx = nullptr;
  ASSERT_EQ(0, moxevm_MakeCst(&ctx));
  evm_InitCstSession(ctx);
  EXPECT_EQ(ctx, evm_GetCstAppContext());
  // Deleting the session leaves the context alive, which is why the context is deleted separately
  // and second.
  delete moxSession;
  EXPECT_EQ(nullptr, moxSession);
  delete static_cast<kytMoxContext*>(ctx);
}

TEST_F(CstSession, EvmCallsReachTheCustomManager) {
  TestClock clock;
  ASSERT_EQ(1, kytEvmInitCst());
  kytMoxContext* ctx = Context();
  int runs = 0;
  void* timer = nullptr;
  ASSERT_EQ(EVM_OK, evm_AddTimer(&timer, 100, [](void* c, _MoxEventId*) { ++*static_cast<int*>(c); },
                                 &runs));
  // The id is the moxTimer itself, so its manager shows which wheel took the 100 ms.
  EXPECT_EQ(ctx->wheels[1], static_cast<moxTimer*>(timer)->manager);
  void* io = nullptr;
  ASSERT_EQ(EVM_OK, evm_AddIo(&io, 50, EVM_IO_WRITE, [](void*, int, _MoxEventId*) {}, nullptr));
  EXPECT_NE(nullptr, ctx->notifier->registeredWriteClient(50));
  EXPECT_EQ(EVM_OK, evm_RemoveIo(io));
  EXPECT_EQ(nullptr, ctx->notifier->registeredWriteClient(50));
  EXPECT_EQ(EVM_OK, evm_ResetTimer(timer, -20));  // counts as 0 ms
  RunWheels(ctx, TestClock::nowMs, 1);
  EXPECT_EQ(1, runs);
}

TEST_F(CstSession, MoveTimerCountsFromTheCall) {
  TestClock clock;
  ASSERT_EQ(1, kytEvmInitCst());
  kytMoxContext* ctx = Context();
  struct State {
    int64_t firedAt = 0;
  } st;
  _MoxEventId* id = nullptr;
  const int64_t start = TestClock::nowMs;
  ASSERT_TRUE(moxSession->AddTimer(
      &id, 300,
      [](void* c, _MoxEventId*) { static_cast<State*>(c)->firedAt = TestClock::nowMs; }, &st));
  RunWheels(ctx, start + 200, 1);
  // 200 ms have passed, so the timer is due at 200 + 500 = 700, not at 500 from its creation nor
  // at 300 + 500 = 800. The bounds allow kEarlyMs before that and 50 ms after.
  ASSERT_TRUE(moxSession->MoveTimer(id, 500));
  RunWheels(ctx, start + 1000, 1);
  EXPECT_GE(st.firedAt - start, 700 - kEarlyMs);
  EXPECT_LE(st.firedAt - start, 750);
}

volatile sig_atomic_t testHandlerRuns = 0;

TEST_F(CstSession, SignalsAreAcceptedAndNeverDelivered) {
  struct sigaction mine {}, old{};
  mine.sa_handler = [](int) { testHandlerRuns = testHandlerRuns + 1; };
  sigemptyset(&mine.sa_mask);
  // Installed before the session starts, so a session that replaced the handler would leave
  // testHandlerRuns at 0.
  ASSERT_EQ(0, sigaction(SIGUSR2, &mine, &old));
  ASSERT_EQ(1, kytEvmInitCst());
  bool called = false;
  void* id = nullptr;
  ASSERT_EQ(EVM_OK, evm_AddSignal(&id, SIGUSR2,
                                  [](void* c, int, _MoxEventId*) { *static_cast<bool*>(c) = true; },
                                  &called));
  EXPECT_NE(nullptr, id);
  raise(SIGUSR2);
  // The process's own disposition was left as it was.
  EXPECT_EQ(1, testHandlerRuns);
  EXPECT_FALSE(called);
  EXPECT_EQ(EVM_OK, evm_RemoveSignal(id));
  sigaction(SIGUSR2, &old, nullptr);
}

// As the bus thread runs it: counted start, registrations, the notifier's
// loop, the counted stop; another thread feeds a pipe.
struct BusThread {
  int a = -1, b = -1, idle = -1;
  void* ioA = nullptr;
  void* ioB = nullptr;
  // Filled on the bus thread and read by the test after join, so it needs no lock.
  std::vector<std::string> trace;
  bool sessionGoneAfterStop = false;
  std::promise<void> ready;

  // Queues a 0 ms timer from inside a descriptor callback, then removes its own registration. The
  // expected trace wants that timer to run before the other pipe's callback.
  static void OnA(void* closure, int fd, _MoxEventId*) {
    auto* t = static_cast<BusThread*>(closure);
    char buf[16];
    ssize_t n = read(fd, buf, sizeof buf);
    t->trace.push_back("a:" + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
    void* zero = nullptr;
    EXPECT_EQ(EVM_OK, evm_AddTimer(&zero, 0, OnZero, t));
    evm_RemoveIo(t->ioA);
  }
  static void OnZero(void* closure, _MoxEventId*) {
    static_cast<BusThread*>(closure)->trace.push_back("timer");
  }
  static void OnB(void* closure, int fd, _MoxEventId*) {
    auto* t = static_cast<BusThread*>(closure);
    char buf[16];
    ssize_t n = read(fd, buf, sizeof buf);
    t->trace.push_back("b:" + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
    evm_RemoveIo(t->ioB);
    evm_ExitLoop();
  }

  void Run() {
    kytEvmInitCst();
    void* idleIo = nullptr;
    void* later = nullptr;
    EXPECT_EQ(EVM_OK, evm_AddIo(&ioA, a, EVM_IO_READ, OnA, this));
    EXPECT_EQ(EVM_OK, evm_AddIo(&ioB, b, EVM_IO_READ, OnB, this));
    // Left registered for the counted stop to clear.
    EXPECT_EQ(EVM_OK, evm_AddIo(&idleIo, idle, EVM_IO_READ, OnB, this));
    EXPECT_EQ(EVM_OK, evm_AddTimer(&later, 10000, OnZero, this));
    // Set after the registrations, so the test writes to the pipes only once their callbacks are
    // in place.
    ready.set_value();
    // Runs the loop on this thread until OnB calls evm_ExitLoop; the 10 s timer and the idle pipe
    // are still registered then.
    KYTEventNotifierInit::notifier->enable();
    kytEvmDeleteCst();
    sessionGoneAfterStop = moxSession == nullptr;
  }
};

TEST_F(CstSession, BusThreadRunsTheNotifierAndStopsCleanly) {
  int pa[2], pb[2], pi[2];
  ASSERT_EQ(0, pipe2(pa, O_NONBLOCK | O_CLOEXEC));
  ASSERT_EQ(0, pipe2(pb, O_NONBLOCK | O_CLOEXEC));
  ASSERT_EQ(0, pipe2(pi, O_NONBLOCK | O_CLOEXEC));
  BusThread bus;
  bus.a = pa[0];
  bus.b = pb[0];
  bus.idle = pi[0];
  std::future<void> ready = bus.ready.get_future();
  std::thread thread([&bus] { bus.Run(); });
  ready.wait();
  (void)!write(pa[1], "hello", 5);
  (void)!write(pb[1], "x", 1);
  thread.join();
  EXPECT_EQ((std::vector<std::string>{"a:hello", "timer", "b:x"}), bus.trace);
  EXPECT_TRUE(bus.sessionGoneAfterStop);
  EXPECT_EQ(0, kytMoxContext::numContexts);
  KYTEventNotifier* n = KYTEventNotifierInit::notifier;
  // The idle pipe got neither data nor a remove call, so its cleared entry shows that the counted
  // stop did the work.
  for (int fd : {pa[0], pb[0], pi[0]}) EXPECT_EQ(nullptr, n->registeredReadClient(fd));
  for (int fd : {pa[0], pa[1], pb[0], pb[1], pi[0], pi[1]}) close(fd);
}

// The notifier's loop on a bus thread is a loop running elsewhere for every
// other thread (what the classic interface's exit action asks), and not
// once it has ended.
TEST_F(CstSession, ItsLoopOnABusThreadRunsElsewhere) {
  int p[2];
  ASSERT_EQ(0, pipe2(p, O_NONBLOCK | O_CLOEXEC));
  std::promise<void> ready;
  std::thread thread([&] {
    kytEvmInitCst();
    void* io = nullptr;
    EXPECT_EQ(EVM_OK, evm_AddIo(
                          &io, p[0], EVM_IO_READ,
                          [](void*, int fd, _MoxEventId*) {
                            char c;
                            (void)!read(fd, &c, 1);
                            evm_ExitLoop();
                          },
                          nullptr));
    ready.set_value();
    KYTEventNotifierInit::notifier->enable();
    evm_RemoveIo(io);
    kytEvmDeleteCst();
  });
  ready.get_future().wait();
  bool seen = false;
  // ready is set before enable() enters the loop, so the loop may not be up yet; this polls in
  // steps of 1 ms for some 10 s before giving up.
  for (int i = 0; i < 10000 && !seen; ++i) {
    seen = MoxSession::LoopRunsElsewhere();
    if (!seen) usleep(1000);
  }
  EXPECT_TRUE(seen);
  (void)!write(p[1], "x", 1);
  thread.join();
  EXPECT_FALSE(MoxSession::LoopRunsElsewhere());
  close(p[0]);
  close(p[1]);
}

// The statement runs in a child process, so this one gets no session. The threadsafe style starts
// the test program afresh for that child, which matters once threads have been in use.
// evm_AddTimer creates the plain session that makes evm_InitCstSession exit with code 1.
TEST(CstSessionDeathTest, InitAfterAPlainSessionEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        void* id = nullptr;
        evm_AddTimer(&id, 1000, [](void*, _MoxEventId*) {}, nullptr);
        void* ctx = nullptr;
        moxevm_MakeCst(&ctx);
        evm_InitCstSession(ctx);
      },
      testing::ExitedWithCode(1),
      "evm_InitCstSession called after another session was created.\n"
      "Exiting since some evm calls could have been lost.\n");
}

}  // namespace
