// The notifier with real threads, real time and real waits (shortened to
// 200 ms a pass): changes from other threads while the loop waits, disable()
// from another thread, and one loop thread at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/KYTThreadId.h"
#include "select/KYTSelectNotifier.h"
#include "select/tests/kyt_test_loop.h"

namespace {

using kyt_test::FnTimer;
using kyt_test::Pipe;
using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point t0) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// Counts its calls and remembers the threads they ran on.
class Counter : public KYTIOClient {
 public:
  void processIORead(int fd) override {
    const int inside = ++inCallback;
    if (inside > 1) overlapped = true;
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    lastThread = kytCurrentThreadId();
    {
      std::lock_guard<std::mutex> g(m);
      ++reads;
    }
    cv.notify_all();
    --inCallback;
  }
  void processIOWrite(int) override {}
  void processIOException(int) override {}

  bool waitReads(int want, int ms) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return reads >= want; });
  }

  std::mutex m;
  std::condition_variable cv;
  int reads = 0;
  std::atomic<int> inCallback{0};
  std::atomic<bool> overlapped{false};
  std::atomic<unsigned> lastThread{0};
};

class NotifierThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    KYTSelectNotifier::maxWaitIntervalSec = 0;
    KYTSelectNotifier::maxWaitIntervalMicroSec = kPassUs;
  }
  void TearDown() override {
    KYTSelectNotifier::maxWaitIntervalSec = 1;
    KYTSelectNotifier::maxWaitIntervalMicroSec = 0;
  }
  // Waits until a loop thread has entered enable(): a disable() made before
  // that would be undone by the loop's start, and the loop would never end.
  void waitRunning() {
    while (n.running.load() == 0) std::this_thread::yield();
  }
  static constexpr int kPassUs = 200000;
  static constexpr int kPassMs = kPassUs / 1000;
  // The limit of a wait for a read that is due (a filled pipe).
  static constexpr int kDueMs = 20000;
  // A pass of the loop no busy host reaches, and half of it: what is taken
  // up at the next pass (the test ends the current one) comes long before
  // such a pass would end.
  static constexpr int kLongPassSec = 20;
  static constexpr int kHalfPassMs = kLongPassSec * 500;

  KYTSelectNotifier n;
  Counter client;
};

TEST_F(NotifierThreads, ADescriptorAndACommandAddedWhileTheLoopWaitsAreServed) {
  Pipe idle, fresh;
  n.addReadClient(client, idle.rd);
  KYTSelectNotifier::maxWaitIntervalSec = kLongPassSec;
  KYTSelectNotifier::maxWaitIntervalMicroSec = 0;
  std::thread loop([&] { n.enable(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the loop is waiting

  std::mutex m;
  std::condition_variable cv;
  bool fired = false;
  unsigned timerThread = 0;
  FnTimer t(&n, [&] {
    std::lock_guard<std::mutex> g(m);
    fired = true;
    timerThread = kytCurrentThreadId();
    cv.notify_all();
  }, 0, 50);

  const auto t0 = Clock::now();
  fresh.fill();
  n.addReadClient(client, fresh.rd);
  t.activate();
  idle.fill();  // ends the pass that began before the changes
  EXPECT_TRUE(client.waitReads(2, kHalfPassMs)) << "idle, then fresh at the next pass";
  {
    std::unique_lock<std::mutex> g(m);
    EXPECT_TRUE(cv.wait_for(g, std::chrono::milliseconds(kHalfPassMs), [&] { return fired; }));
  }
  const long took = msSince(t0);
  EXPECT_GE(took, 40) << "the command is not run before its interval";
  EXPECT_LE(took, kHalfPassMs) << "not taken up at the next pass";

  n.disable();
  idle.fill();  // ends the long pass
  loop.join();
  EXPECT_NE(kytCurrentThreadId(), client.lastThread.load()) << "callbacks run on the loop thread";
  EXPECT_EQ(client.lastThread.load(), timerThread);
}

TEST_F(NotifierThreads, DisableFromAnotherThreadEndsTheLoopAfterItsPass) {
  Pipe idle;
  n.addReadClient(client, idle.rd);
  std::atomic<bool> done{false};
  std::thread loop([&] {
    n.enable();
    done = true;
  });
  waitRunning();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(done.load());
  const auto t0 = Clock::now();
  n.disable();
  loop.join();
  EXPECT_LE(msSince(t0), kHalfPassMs) << "the loop went on past its pass";
  EXPECT_EQ(0, n.running.load());
}

TEST_F(NotifierThreads, ASecondEnableWaitsForTheFirstThenRunsTheLoopItself) {
  Pipe p;
  n.addReadClient(client, p.rd);
  std::atomic<unsigned> firstId{0}, secondId{0};
  std::atomic<bool> firstDone{false}, secondDone{false}, secondDoneBeforeFirst{false};
  std::thread first([&] {
    firstId = kytCurrentThreadId();
    n.enable();
    firstDone = true;
  });
  waitRunning();  // the first loop runs before the second enable comes
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::thread second([&] {
    secondId = kytCurrentThreadId();
    n.enable();
    if (!firstDone) secondDoneBeforeFirst = true;
    secondDone = true;
  });
  p.fill();
  ASSERT_TRUE(client.waitReads(1, kDueMs));
  EXPECT_EQ(firstId.load(), client.lastThread.load());

  n.disable();  // ends the first loop; the second one starts
  first.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(secondDone.load());
  p.fill();
  ASSERT_TRUE(client.waitReads(2, kDueMs));
  EXPECT_EQ(secondId.load(), client.lastThread.load());

  n.disable();
  second.join();
  EXPECT_FALSE(secondDoneBeforeFirst.load());
  EXPECT_FALSE(client.overlapped.load());
}

std::atomic<int> passes{0};
int countedPoll(pollfd* fds, nfds_t count, int timeoutMs) {
  ++passes;
  return ::poll(fds, count, timeoutMs);
}

TEST_F(NotifierThreads, AClosedDescriptorLeavesTheLoopIdleBetweenPasses) {
  testing::internal::CaptureStderr();  // opens its file before the pipes
  Pipe gone, live;
  n.addReadClient(client, gone.rd);
  n.addReadClient(client, live.rd);
  gone.closeBoth();
  passes = 0;
  kytSetPollProc(&countedPoll);
  std::thread loop([&] { n.enable(); });
  live.fill();
  EXPECT_TRUE(client.waitReads(1, kDueMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kPassMs + 50));
  live.fill();
  EXPECT_TRUE(client.waitReads(2, kDueMs));
  n.disable();
  loop.join();
  kytSetPollProc(nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
  EXPECT_EQ(2, client.reads);
  EXPECT_LE(passes.load(), 12) << "the loop waits between passes instead of spinning";
}

TEST_F(NotifierThreads, ClientsAndCommandsChangeFromManyThreadsAtOnce) {
  Pipe idle;
  n.addReadClient(client, idle.rd);
  std::thread loop([&] { n.enable(); });
  waitRunning();
  std::atomic<int> fired{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&] {
      Pipe mine;
      Counter own;
      // Never due during the test: a command must not be deleted while its
      // callback may run on the loop thread.
      FnTimer t(&n, [&] { ++fired; }, 10, 0);
      for (int i = 0; i < 50; ++i) {
        n.addReadClient(own, mine.rd);
        t.activate();
        if (i % 2) t.deactivate();
        n.dropReadClient(mine.rd);
      }
      t.deactivate();
    });
  for (auto& w : workers) w.join();
  n.disable();
  loop.join();
  EXPECT_EQ(1, n.readClients->count());
  EXPECT_EQ(0, n.timerQueue.count());
  EXPECT_EQ(0, fired.load());
}

}  // namespace
