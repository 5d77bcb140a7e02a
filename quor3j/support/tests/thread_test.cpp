// Mutexes, the condition variable and threads, on real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "support/ConditionVariable.h"
#include "support/Mutex.h"
#include "support/Thread.h"
#include "support/tests/scratch_dir.h"

using ulv::support::ConditionVariable;
using ulv::support::Mutex;
using ulv::support::Thread;

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// What no busy host makes a short wait take, and what a wait that runs to a
// long limit of its own, never ends or takes seconds for milliseconds does
// take: the upper bound of the waits below.
constexpr long long kFarMs = 10000;

// Whether another thread can take the mutex right now (it lets go at once).
bool otherThreadGets(Mutex& mutex) {
  bool got = false;
  std::thread other([&] {
    got = mutex.tryLock();
    if (got) mutex.unlock();
  });
  other.join();
  return got;
}

TEST(MutexTest, NestedLocksNeedAsManyUnlocks) {
  Mutex mutex;
  mutex.lock();
  mutex.lock();
  EXPECT_TRUE(mutex.tryLock());
  for (int held = 3; held > 0; --held) {
    EXPECT_FALSE(otherThreadGets(mutex)) << held << " locks held";
    mutex.unlock();
  }
  EXPECT_TRUE(otherThreadGets(mutex));
}

TEST(MutexTest, LockWaitsForTheOwner) {
  Mutex mutex;
  std::atomic<int> shared{0};
  mutex.lock();
  std::thread other([&] {
    mutex.lock();
    shared = 2;
    mutex.unlock();
  });
  Thread::Sleep(20);
  shared = 1;
  EXPECT_EQ(1, shared.load());
  mutex.unlock();
  other.join();
  EXPECT_EQ(2, shared.load());
}

TEST(MutexTest, UnlockByAThreadThatDoesNotOwnItIsFatal) {
  q3test::ScratchDir scratch;
  EXPECT_DEATH(
      {
        Mutex mutex;
        std::thread([&] { mutex.lock(); }).join();
        mutex.unlock();
      },
      "QUOR3JNI_VERIFY\\( ownedByCaller\\(\\) \\) failed");
}

TEST(ConditionVariableTest, ZeroWaitTimesOutAfterTwentyMilliseconds) {
  ConditionVariable condition;
  condition.lock();
  auto start = Clock::now();
  EXPECT_FALSE(condition.wait(0, 0));
  long long elapsed = msSince(start);
  condition.unlock();
  EXPECT_GE(elapsed, 19);
  EXPECT_LT(elapsed, kFarMs);
}

TEST(ConditionVariableTest, SignalEndsATimedWait) {
  ConditionVariable condition;
  bool ready = false;
  std::thread signaller([&] {
    Thread::Sleep(10);
    condition.lock();
    ready = true;
    condition.signal();
    condition.unlock();
  });
  condition.lock();
  bool woken = true;
  while (!ready && woken) woken = condition.wait(5, 0);
  condition.unlock();
  signaller.join();
  EXPECT_TRUE(woken) << "the signal, not the limit of 5 s, ended the wait";
}

TEST(ConditionVariableTest, AbsoluteWaitUsesTheTimeOfDay) {
  ConditionVariable condition;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  condition.lock();
  auto start = Clock::now();
  EXPECT_FALSE(condition.waitAbs(static_cast<long>(now.tv_sec) - 10, 0));  // already past
  EXPECT_LT(msSince(start), kFarMs);
  // 1030 milliseconds carry into the seconds: the deadline is 30 ms from a
  // time of day read just before the wait.
  clock_gettime(CLOCK_REALTIME, &now);
  start = Clock::now();
  long ms = now.tv_nsec / 1000000;
  EXPECT_FALSE(condition.waitAbs(static_cast<long>(now.tv_sec) - 1, ms + 1030));
  long long elapsed = msSince(start);
  condition.unlock();
  EXPECT_GE(elapsed, 20);
  EXPECT_LT(elapsed, kFarMs);
}

// A thread whose body is a function, with a bare signal of its condition
// variable for the hand-shake tests.
class TestThread : public Thread {
 public:
  template <typename Body>
  explicit TestThread(Body body) : Thread("test thread"), _body(body) {}
  void bareSignal() {
    _condition.lock();
    _condition.signal();
    _condition.unlock();
  }
  std::atomic<int> stops{0};

 protected:
  void runThread() override { _body(*this); }
  void privateThreadStop() override {
    ++stops;
    Thread::privateThreadStop();
  }

 private:
  std::function<void(TestThread&)> _body;
};

TEST(ThreadTest, WaitWithoutLimitReturnsOnceTheBodyIsInitialized) {
  TestThread thread([](TestThread& self) {
    Thread::Sleep(20);
    self.setInitialized();
  });
  ASSERT_TRUE(thread.start());
  EXPECT_TRUE(thread.waitOnInitialized(-1));
  EXPECT_TRUE(thread.isInitialized());
  EXPECT_TRUE(thread.join());
  EXPECT_EQ(1, thread.stops.load());
}

TEST(ThreadTest, TimedWaitIsNotEndedEarlyByABareSignal) {
  std::atomic<bool> done{false};
  TestThread thread([&](TestThread&) {
    while (!done) Thread::Sleep(5);
  });
  ASSERT_TRUE(thread.start());
  std::thread signaller([&] {
    while (!done) {
      thread.bareSignal();
      Thread::Sleep(5);
    }
  });
  auto start = Clock::now();
  EXPECT_FALSE(thread.waitOnInitialized(100));
  long long elapsed = msSince(start);
  done = true;
  signaller.join();
  EXPECT_TRUE(thread.join());
  EXPECT_GE(elapsed, 99);
  EXPECT_LT(elapsed, kFarMs);
  EXPECT_FALSE(thread.isInitialized());
}

TEST(ThreadTest, InitializedBeforeTheWaitReturnsAtOnce) {
  TestThread thread([](TestThread& self) { self.setInitialized(); });
  ASSERT_TRUE(thread.start());
  EXPECT_TRUE(thread.join());
  auto start = Clock::now();
  EXPECT_TRUE(thread.waitOnInitialized(2 * kFarMs));
  EXPECT_LT(msSince(start), kFarMs) << "waited out the limit";
}

TEST(ThreadTest, StartGivesTheKernelIdOfTheNewThread) {
  std::atomic<unsigned> seen{0};
  TestThread thread([&](TestThread&) { seen = Thread::currentThreadId(); });
  EXPECT_EQ(0u, thread.threadId());
  EXPECT_EQ("test thread", thread.name());
  ASSERT_TRUE(thread.start());
  unsigned id = thread.threadId();
  EXPECT_TRUE(thread.join());
  EXPECT_NE(0u, id);
  EXPECT_NE(Thread::currentThreadId(), id);
  EXPECT_EQ(id, seen.load());
  EXPECT_FALSE(thread.join()) << "a second join has nothing to wait for";
}

TEST(ThreadTest, BodyEndsOnAShutdownRequest) {
  TestThread thread([](TestThread& self) {
    self.setInitialized();
    while (!self.isShutdownRequested() || !self.internalShutdownRequested()) Thread::yield();
  });
  ASSERT_TRUE(thread.start());
  ASSERT_TRUE(thread.waitOnInitialized(-1));
  EXPECT_FALSE(thread.isShutdownRequested());
  thread.notifyShutdownRequest();
  thread.internalShutdownRequest();
  EXPECT_TRUE(thread.isShutdownRequested());
  EXPECT_TRUE(thread.internalShutdownRequested());
  EXPECT_TRUE(thread.join());
}

TEST(ThreadTest, ExitEndsTheThreadAfterItsStopHook) {
  std::atomic<bool> after{false};
  TestThread thread([&](TestThread& self) {
    self.Exit();
    after = true;
  });
  ASSERT_TRUE(thread.start());
  EXPECT_TRUE(thread.join());
  EXPECT_FALSE(after.load());
  EXPECT_EQ(1, thread.stops.load());
}

TEST(ThreadTest, SleepSleepsSecondsAndMilliseconds) {
  auto start = Clock::now();
  Thread::Sleep(1500);
  long long elapsed = msSince(start);
  EXPECT_GE(elapsed, 1500);
  EXPECT_LT(elapsed, kFarMs);
}

TEST(ThreadTest, AnExceptionEscapingTheBodyEndsTheProcess) {
  q3test::ScratchDir scratch;
  EXPECT_DEATH(
      {
        TestThread thread([](TestThread&) { throw std::runtime_error("lost"); });
        thread.start();
        thread.join();
      },
      "Problem:\n\tUnhandled exception caught\n\t");
}

// A body that joins its own thread (an owner deleted from one of its own
// callbacks) must not go on running on freed memory: the report names the
// fault and its source file relative to the source root.
TEST(ThreadTest, JoiningItselfEndsTheProcessWithAReport) {
  q3test::ScratchDir scratch;
  EXPECT_DEATH(
      {
        TestThread thread([](TestThread& self) { self.join(); });
        thread.start();
        Thread::Sleep(5000);
      },
      "File: quor3j/support/Thread.cpp\nLine: [0-9]+\n\nProblem:\n\tThread::join\\(\\): a thread cannot join "
      "itself\n\t");
}

}  // namespace
