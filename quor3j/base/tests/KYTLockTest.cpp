/*
 * Exercises the plain and recursive mutexes, their scope guard, lockable objects and
 * reference-counted objects, mostly by setting a second thread against the test's own. Worker
 * threads store what they saw in locals of the test, which are read after join() or are atomic.
 * Tests of the try-locks run once per mutex class and use a helper that keeps the mutex locked on
 * its own thread. Short pauses give a wrongly admitted thread time to show itself, and elapsed
 * times are checked against wide bounds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/KYTLockableObj.h"
#include "base/KYTMTGCObj.h"
#include "base/KYTMutex.h"
#include "base/KYTThreadId.h"
#include "base/tests/kyt_timing.h"

namespace {

using kyt_test::Clock;
using kyt_test::kFarMs;
using kyt_test::msSince;
using kyt_test::pause;

// The worker's id is compared with that of a thread still alive, so the kernel cannot have given
// both the same number.
TEST(KYTThreadId, NonZeroAndDistinctPerThread) {
  const unsigned mine = kytCurrentThreadId();
  unsigned other = 0;
  std::thread([&] { other = kytCurrentThreadId(); }).join();
  EXPECT_NE(0u, mine);
  EXPECT_NE(0u, other);
  EXPECT_NE(mine, other);
  EXPECT_EQ(mine, kytCurrentThreadId());
}

TEST(KYTReentMutex, ThreeLocksNeedThreeUnlocksBeforeAnotherThreadGetsIn) {
  KYTReentMutex m;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(1u, m.lock());
  EXPECT_EQ(3, m.count);
  EXPECT_EQ(kytCurrentThreadId(), m.owner);

  // Set by the other thread only once it is past lock(), so a true value before the last unlock
  // means the mutex let two threads in.
  std::atomic<bool> in{false};
  std::thread other([&] {
    m.lock();
    in = true;
    m.unlock();
  });
  // The check runs before each unlock: with left = 2 three levels are held and one is released,
  // with left = 1 two are held. The last level is checked and released after the loop.
  for (int left = 2; left >= 1; --left) {
    pause(30);
    EXPECT_FALSE(in) << "inside while " << left + 1 << " levels were held";
    ASSERT_EQ(1u, m.unlock());
  }
  pause(30);
  EXPECT_FALSE(in) << "inside while one level was held";
  ASSERT_EQ(1u, m.unlock());
  // The other thread sets the flag before it unlocks, so owner and count are certain to be 0 again
  // only after the join.
  other.join();
  EXPECT_TRUE(in);
  EXPECT_EQ(0u, m.owner);
  EXPECT_EQ(0, m.count);
}

TEST(KYTReentMutex, ThirdUnlockFreesIt) {
  KYTReentMutex m;
  for (int i = 0; i < 3; ++i) m.lock();
  m.unlock();
  m.unlock();
  EXPECT_EQ(kytCurrentThreadId(), m.owner);
  EXPECT_EQ(1u, m.unlock());
  EXPECT_EQ(0u, m.owner);
  EXPECT_EQ(0, m.count);
  // The owner is now 0, which no thread id equals, so unlock returns before it touches count;
  // otherwise the depth would go to -1.
  EXPECT_EQ(0u, m.unlock()) << "nobody holds it any more";
}

TEST(KYTReentMutex, UnlockByNonOwnerChangesNothing) {
  KYTReentMutex m;
  m.lock();
  // unlock returns only 0 or 1, so 9 shows up if the worker never stored a result. KYTLockError
  // does the same for the try-lock.
  unsigned result = 9;
  KYTLockState st = KYTLockError;
  std::thread([&] {
    result = m.unlock();
    st = m.trylock(0);
  }).join();
  EXPECT_EQ(0u, result);
  EXPECT_EQ(KYTLockBusy, st) << "the lock stays held";
  EXPECT_EQ(kytCurrentThreadId(), m.owner);
  EXPECT_EQ(1, m.count);
  EXPECT_EQ(1u, m.unlock());
}

// Only the first call reaches the system mutex and sets the depth to 1. The next two find the
// caller's id in owner and add a level, so their timeouts play no part.
TEST(KYTReentMutex, OwnerTrylockDeepens) {
  KYTReentMutex m;
  EXPECT_EQ(KYTLockAcquired, m.trylock(0));
  EXPECT_EQ(1, m.count);
  EXPECT_EQ(KYTLockAcquired, m.trylock(0));
  EXPECT_EQ(KYTLockAcquired, m.trylock(50));
  EXPECT_EQ(3, m.count);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(1u, m.unlock());
  EXPECT_EQ(0u, m.owner);
}

// The try-locks of both mutex classes against a holder on another thread.
template <class M>
class TrylockTest : public ::testing::Test {};
using MutexTypes = ::testing::Types<KYTMutex, KYTReentMutex>;
TYPED_TEST_SUITE(TrylockTest, MutexTypes);

TYPED_TEST(TrylockTest, FreeMutexIsAcquiredWithCountOne) {
  TypeParam m;
  EXPECT_EQ(KYTLockAcquired, m.trylock(0));
  EXPECT_EQ(1, m.count);
  m.unlock();
  EXPECT_EQ(0, m.count);
}

// Holds m on its own thread from construction until release() (or until
// holdMs have passed when holdMs > 0).
template <class M>
class Holder {
 public:
  // The constructor returns only after the thread has the mutex, so a test that tries the lock
  // next is sure to find it held. The holdMs period is counted from that moment, not from the
  // start of the thread.
  Holder(M& m, int holdMs) : t_([this, &m, holdMs] {
      m.lock();
      locked_ = true;
      const auto t0 = Clock::now();
      while (!release_ && (holdMs <= 0 || msSince(t0) < holdMs)) pause(1);
      m.unlock();
    }) {
    while (!locked_) pause(1);
  }
  // Joining here means the thread has unlocked before the mutex goes away, provided the mutex is
  // declared before its Holder, as the tests do.
  ~Holder() {
    release_ = true;
    t_.join();
  }

 private:
  std::atomic<bool> locked_{false};
  std::atomic<bool> release_{false};
  // Declared last because members are initialised in order: the thread reads both flags as soon as
  // it starts.
  std::thread t_;
};

TYPED_TEST(TrylockTest, HeldElsewhereZeroTimeoutIsBusyAtOnce) {
  TypeParam m;
  Holder<TypeParam> h(m, 0);
  const auto t0 = Clock::now();
  EXPECT_EQ(KYTLockBusy, m.trylock(0));
  // A negative timeout takes the same path as 0, the single attempt without a wait.
  EXPECT_EQ(KYTLockBusy, m.trylock(-5));
  EXPECT_LT(msSince(t0), kFarMs);
}

TYPED_TEST(TrylockTest, HeldElsewhereIsBusyAfterTheTimeout) {
  TypeParam m;
  Holder<TypeParam> h(m, 0);
  const auto t0 = Clock::now();
  EXPECT_EQ(KYTLockBusy, m.trylock(50));
  const long waited = msSince(t0);
  // The deadline is set on the realtime clock but measured here on the steady one, in whole
  // milliseconds, so 5 ms of slack are allowed.
  EXPECT_GE(waited, 45);
  EXPECT_LT(waited, kFarMs);
  EXPECT_EQ(1, m.count) << "the holder's level only";
}

TYPED_TEST(TrylockTest, AcquiredAsSoonAsTheHolderReleases) {
  TypeParam m;
  Holder<TypeParam> h(m, 30);
  const auto t0 = Clock::now();
  // The limit is 20000 ms and the bound below 10000 ms, so the test passes only if the release
  // after about 30 ms ends the wait.
  EXPECT_EQ(KYTLockAcquired, m.trylock(2 * kFarMs));
  EXPECT_LT(msSince(t0), kFarMs) << "waited out the limit";
  EXPECT_EQ(1, m.count);
  m.unlock();
}

TEST(KYTGuard, HoldsForItsScope) {
  KYTMutex m;
  {
    KYTGuard g(m);
    EXPECT_EQ(1, m.count);
    KYTLockState st = KYTLockError;
    std::thread([&] { st = m.trylock(0); }).join();
    EXPECT_EQ(KYTLockBusy, st);
  }
  EXPECT_EQ(0, m.count);
  EXPECT_EQ(KYTLockAcquired, m.trylock(0));
  m.unlock();
}

TEST(KYTLockableObj, LockedFollowsAlwaysLocked) {
  ASSERT_EQ(1u, KYTLockableObj::alwaysLocked) << "its value after load";
  KYTLockableObj withLock(1), without(0);
  ASSERT_NE(nullptr, withLock.mutex);
  EXPECT_EQ(nullptr, without.mutex);
  EXPECT_EQ(1u, withLock.locked()) << "free, yet reported locked";
  EXPECT_EQ(1u, without.locked());

  // Both ASSERTs stand before this change of shared state, so an early return cannot leave it at 0
  // for later tests; the last line puts the 1 back.
  KYTLockableObj::alwaysLocked = 0;
  EXPECT_EQ(0u, withLock.locked());
  {
    KYTLock g(withLock);
    EXPECT_EQ(1u, withLock.locked());
    KYTLock again(withLock);  // recursive
    EXPECT_EQ(2, withLock.mutex->count);
  }
  EXPECT_EQ(0u, withLock.locked());
  EXPECT_EQ(0u, without.locked());
  KYTLockableObj::alwaysLocked = 1;
}

// There is nothing to compare: the test passes when the guard and the direct calls simply return
// on an object that has no mutex.
TEST(KYTLockableObj, WithoutALockLockingDoesNothing) {
  KYTLockableObj without(0);
  KYTLock g(without);
  without.unlock();
  without.lock();
}

// The counter lives outside the object, so it can still be read once the object is gone. It is
// atomic because the last release may happen on any thread.
struct Counted : KYTMTGCObj {
  explicit Counted(std::atomic<int>* d) : disposed(d) {}
  ~Counted() override { ++*disposed; }
  std::atomic<int>* disposed;
};

TEST(KYTMTGCObj, LastReleaseOnAnyThreadDisposes) {
  std::atomic<int> disposed{0};
  Counted* obj = new Counted(&disposed);
  {
    KYTMTGCRef<Counted> mine(obj);
    std::atomic<bool> go{false};
    std::thread others[4];
    // Each reference is taken on this thread while the closure is built, so the count is 5 (mine
    // plus four) however late the workers start. They keep their references until go is set.
    for (auto& t : others)
      t = std::thread([&go, r = KYTMTGCRef<Counted>(obj)]() mutable {
        while (!go) pause(1);
        r = nullptr;  // releases on this thread
      });
    EXPECT_EQ(5, obj->refCount);
    go = true;
    for (auto& t : others) t.join();
    EXPECT_EQ(1, obj->refCount);
    EXPECT_EQ(0, disposed);
  }
  EXPECT_EQ(1, disposed);
}

TEST(KYTMTGCObj, ReferenceAssignment) {
  std::atomic<int> disposed{0};
  Counted* a = new Counted(&disposed);
  Counted* b = new Counted(&disposed);
  KYTMTGCRef<Counted> r(a);
  r = a;  // the same object again: never reaches 0 in between
  EXPECT_EQ(1, a->refCount);
  EXPECT_EQ(0, disposed);
  KYTMTGCRef<Counted> s(b);
  r = s;  // a released, b taken
  EXPECT_EQ(1, disposed);
  EXPECT_EQ(2, b->refCount);
  // Here r and s both hold b: clearing r takes its count from 2 to 1, and emptying s takes it to
  // 0. From this point neither a nor, after the next line, b may be dereferenced.
  r = nullptr;
  s = KYTMTGCRef<Counted>();
  EXPECT_EQ(2, disposed);
}

}  // namespace
