// The shims where threads meet: the condition variable wakes one waiter per
// signal, try-lock sees a lock held elsewhere, and error records written by
// several threads stay whole.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Wrapper/Userlevel/C/fenlCW_Shims.h"

namespace {

// Runs the shims under real contention and checks results that hold for any interleaving. The
// first test passes items through a counter guarded by the condition variable's own lock, the
// second compares try-lock for the holder and for another thread, and the third has four writers
// share one error record.
TEST(CondVarThreads, EachSignalHandsOneItemToTheWaiter) {
  fenlCW_CondVar cv;
  ASSERT_EQ(fenlCW_CondVar_init(&cv), 1);
  int queued = 0;  // guarded by cv.cs
  int taken = 0;
  constexpr int kItems = 2000;
  std::thread consumer([&] {
    fenlCW_CondVar_enter(&cv);
    while (taken < kItems) {
      // Takes everything queued, because signals sent while nobody waits merge into one: three
      // items may come with a single wake-up.
      while (queued > 0) {
        --queued;
        ++taken;
      }
      // After the last item no further signal is due, so waiting again could only run into the
      // 10-second timeout.
      if (taken < kItems) fenlCW_CondVar_timedWait(&cv, 10, 0);
    }
    fenlCW_CondVar_leave(&cv);
  });
  for (int i = 0; i < kItems; ++i) {
    fenlCW_CondVar_enter(&cv);
    ++queued;
    fenlCW_CondVar_leave(&cv);
    fenlCW_CondVar_signal(&cv);
  }
  consumer.join();
  EXPECT_EQ(taken, kItems);
  fenlCW_CondVar_destroy(&cv);
}

TEST(LockThreads, TryLockFailsWhileAnotherThreadHoldsIt) {
  kyt_lock *lock = fenlCW_Lock_create();
  ASSERT_NE(lock, nullptr);
  fenlCW_Lock_lock(lock);
  EXPECT_EQ(fenlCW_Lock_tryLock(lock, nullptr), 1);  // recursive for its holder
  // Undoes only the nested lock; this thread still holds the first one when the other thread
  // tries.
  fenlCW_Lock_unlock(lock);
  // Neither start value is a result the test expects, so the checks show that both were written.
  int result = 7;
  int got = -1;
  std::thread other([&] { got = fenlCW_Lock_tryLock(lock, &result); });
  other.join();
  EXPECT_EQ(got, 0);
  EXPECT_EQ(result, 0);
  fenlCW_Lock_unlock(lock);
  std::thread again([&] {
    got = fenlCW_Lock_tryLock(lock, &result);
    if (got) fenlCW_Lock_unlock(lock);
  });
  again.join();
  EXPECT_EQ(got, 1);
  volatile uint32_t busy = 0;
  fenlCW_Lock_enterBusy(lock, &busy);
  EXPECT_EQ(busy, 1u);
  fenlCW_Lock_leaveBusy(lock, &busy);
  EXPECT_EQ(busy, 0u);
  fenlCW_Lock_destroy(lock);
}

TEST(ErrorInfoThreads, RecordsOfSeveralThreadsStayWhole) {
  ErrorInfo ei;
  ASSERT_EQ(ErrorInfo_init(&ei), 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&ei, t] {
      const std::string text(40, char('a' + t));
      for (int i = 0; i < 500; ++i) {
        errno = 0;
        ErrorInfo_set(&ei, "t", t, text.c_str(), uint32_t(t));
        ErrorInfo_append(&ei, "+");
        fenl_Error out;
        ErrorInfo_copyOut(&ei, &out);
        // Whatever thread wrote last, its record is one thread's.
        const std::string s = out.text;
        ASSERT_GE(s.size(), 45u);
        // The first letter after the five-character prefix names the writer: thread 2 writes "t:2,
        // ccc...", and 'c' - 'a' is 2. The trailing "+" is not compared, since another thread may
        // have added it.
        const char c = s[5];
        EXPECT_EQ(s.substr(0, 5), "t:" + std::to_string(c - 'a') + ", ");
        EXPECT_EQ(out.code, uint32_t(c - 'a'));
      }
    });
  }
  for (auto &t : threads) t.join();
  ErrorInfo_destroy(&ei);
}

}  // namespace
