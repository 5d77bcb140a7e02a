/*
 * Runs real threads against a manager and checks what each side sees of the other: the ids,
 * registry entries and return codes at start, suspension, notification, joining and destruction.
 * Several thread bodies spin on an atomic release flag, so a test can inspect a thread that is
 * certain to be alive and then let it end. Such a flag has to be set, by the test or a helper
 * thread, before a join of that thread can return. Results travel back from the bodies in atomics,
 * and short pauses give other threads time to reach a state that cannot be observed directly.
 */
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include "thread/KYTThread.h"
#include "thread/KYTThreadMgr.h"
#include "thread/KYTThread_int.h"
#include "base/tests/kyt_timing.h"

namespace {

using kyt_test::Clock;
using kyt_test::kFarMs;
using kyt_test::msSince;
using kyt_test::pause;

// Runs until released; records that it ran and the id it saw.
class Worker : public KYTThread {
 public:
  Worker(KYTThreadMgr& m, const char* n) : KYTThread(m, n) {}
  void runInstance() override {
    seen = currentThreadId();
    ran = true;
    while (!release) pause(1);
  }
  std::atomic<bool> ran{false};
  std::atomic<bool> release{false};
  // Kept apart from id, which goes back to 0 when the thread leaves its manager and so cannot be
  // compared after the join.
  std::atomic<unsigned> seen{0};
};

// Answers notify() with 1 and keeps the value.
class Listener : public Worker {
 public:
  using Worker::Worker;
  // Runs on the thread that calls notifyAll, with the manager's lock held, not on the listener's
  // own thread; hence got is atomic and the body stays away from the manager.
  unsigned notify(int value) override {
    got = value;
    return 1;
  }
  std::atomic<int> got{0};
};

// Each test gets a fresh manager, so registry counts start at 0. Threads local to a test body are
// destroyed before the fixture's manager.
class KYTThreadTest : public ::testing::Test {
 protected:
  KYTThreadMgr mgr{"test"};
};

TEST_F(KYTThreadTest, StartAndJoinLeaveTheManager) {
  Worker t(mgr, "w");
  EXPECT_EQ(0u, t.id);
  EXPECT_FALSE(t.isAlive());
  ASSERT_EQ(0, t.start());
  EXPECT_NE(0u, t.id) << "start() returns once the new thread has stored its id";
  EXPECT_EQ(&t, mgr.threadById(t.id));
  EXPECT_EQ(&t, mgr.threadByName("w"));
  EXPECT_TRUE(t.isAlive());
  EXPECT_EQ(1, mgr.activeThreadCount());
  // Copied while the thread is alive, because leaving the manager clears t.id and the lookup after
  // the join needs the old value.
  const unsigned id = t.id;
  t.release = true;
  EXPECT_EQ(0, t.join());
  EXPECT_EQ(id, t.seen) << "id is the thread's own currentThreadId()";
  EXPECT_EQ(0u, t.id);
  EXPECT_FALSE(t.isAlive());
  EXPECT_EQ(nullptr, mgr.threadById(id));
  EXPECT_EQ(0, mgr.threads.count());
  EXPECT_EQ(0, t.status);
  EXPECT_EQ(ESRCH, t.join()) << "nothing left to join";
}

TEST_F(KYTThreadTest, DefaultManager) {
  Worker t(KYTThread::dfltThreadMgr, "on-default");
  EXPECT_EQ(&KYTThread::dfltThreadMgr, t.manager);
  EXPECT_EQ(0, t.start());
  EXPECT_EQ(&t, KYTThread::dfltThreadMgr.threadByName("on-default"));
  t.release = true;
  EXPECT_EQ(0, t.join());
  EXPECT_EQ(nullptr, KYTThread::dfltThreadMgr.threadByName("on-default"));
}

TEST_F(KYTThreadTest, CreatedSuspendedRunsOnlyAfterResume) {
  Worker t(mgr, "s");
  t.suspended = 1;
  // Released in advance, so the suspension alone holds the body back and the join after resumeAll
  // needs no further step.
  t.release = true;
  ASSERT_EQ(0, t.start());
  EXPECT_EQ(&t, mgr.threadById(t.id));
  pause(30);
  EXPECT_FALSE(t.ran);
  // A result of 1 does not prove that a thread was resumed, since resumeAll also gives 1 when it
  // finds none marked suspended; the check of ran after the join does.
  EXPECT_EQ(1u, mgr.resumeAll());
  EXPECT_EQ(0, t.join());
  EXPECT_TRUE(t.ran);
  EXPECT_EQ(0, t.suspended);
}

class SelfSuspending : public KYTThread {
 public:
  using KYTThread::KYTThread;
  void runInstance() override {
    result = suspend();
    done = true;
  }
  // Starts at 9, which is neither the 0 nor the 1 of suspend(), so a result that was never stored
  // cannot pass for an answer.
  std::atomic<unsigned> result{9};
  std::atomic<bool> done{false};
};

TEST_F(KYTThreadTest, ThreadSuspendsItselfUntilResumed) {
  SelfSuspending t(mgr, "self");
  ASSERT_EQ(0, t.start());
  // resumeAll only continues threads marked suspended, so a resume cannot
  // come before the suspension and be lost.
  while (!t.done) {
    mgr.resumeAll();
    pause(2);
  }
  EXPECT_EQ(1u, t.result);
  EXPECT_EQ(0, t.join());
}

TEST_F(KYTThreadTest, SuspendingAnotherRunningThreadIsRefused) {
  Worker t(mgr, "r");
  ASSERT_EQ(0, t.start());
  EXPECT_EQ(0u, t.suspend());
  EXPECT_EQ(ENOTSUP, t.lastError);
  EXPECT_EQ(0, t.suspended);
  // The calling thread is not registered, so suspendAll has no self to suspend last; the refusal
  // of the one alive worker turns the result to 0.
  EXPECT_EQ(0u, mgr.suspendAll());
  t.release = true;
  EXPECT_EQ(0, t.join());
  EXPECT_EQ(0u, t.suspend());
  EXPECT_EQ(ESRCH, t.lastError) << "no thread runs";
}

TEST_F(KYTThreadTest, ThreadByNameGivesTheEarlierRegistration) {
  Worker first(mgr, "dup"), second(mgr, "dup");
  ASSERT_EQ(0, first.start());
  ASSERT_EQ(0, second.start());
  EXPECT_EQ(&first, mgr.threadByName("dup"));
  EXPECT_EQ(&second, mgr.threadById(second.id));
  // A prefix of a registered name is no match: the whole string is compared.
  EXPECT_EQ(nullptr, mgr.threadByName("du"));
  EXPECT_EQ(nullptr, mgr.threadByName(nullptr));
  EXPECT_EQ(nullptr, mgr.threadById(0));
  first.release = second.release = true;
  EXPECT_EQ(0, first.join());
  EXPECT_EQ(0, second.join());
}

TEST_F(KYTThreadTest, RefusedStartLeavesTheThreadUnregistered) {
  Worker t(mgr, "refused");
  t.stackSize = 1;  // below any stack the library accepts
  const int rc = t.start();
  EXPECT_NE(0, rc);
  EXPECT_EQ(rc, t.lastError);
  EXPECT_EQ(-1, t.status);
  EXPECT_EQ(nullptr, mgr.threadByName("refused"));
  EXPECT_EQ(0, mgr.threads.count());
  EXPECT_FALSE(t.isAlive());
  EXPECT_FALSE(t.ran);
}

TEST_F(KYTThreadTest, StartWhileRunningIsRefused) {
  Worker t(mgr, "twice");
  ASSERT_EQ(0, t.start());
  EXPECT_EQ(EBUSY, t.start());
  // A second entry would outlive the thread, because unRegisterThread removes only the first one
  // it finds.
  EXPECT_EQ(1, mgr.threads.count());
  t.release = true;
  EXPECT_EQ(0, t.join());
  t.release = true;
  EXPECT_EQ(0, t.start()) << "a thread object may run again after it ended";
  EXPECT_EQ(0, t.join());
}

TEST_F(KYTThreadTest, NotifyAll) {
  EXPECT_EQ(1u, mgr.notifyAll(5)) << "no thread alive";
  Listener l1(mgr, "l1"), l2(mgr, "l2");
  ASSERT_EQ(0, l1.start());
  ASSERT_EQ(0, l2.start());
  EXPECT_EQ(1u, mgr.notifyAll(7));
  EXPECT_EQ(7, l1.got);
  EXPECT_EQ(7, l2.got);
  Worker plain(mgr, "plain");
  ASSERT_EQ(0, plain.start());
  // One 0 is enough to make the total 0, although both listeners still answer 1; the walk does not
  // stop at a refusal.
  EXPECT_EQ(0u, mgr.notifyAll(8)) << "the base class answers 0";
  l1.release = l2.release = plain.release = true;
  EXPECT_EQ(0, l1.join());
  EXPECT_EQ(0, l2.join());
  EXPECT_EQ(0, plain.join());
}

TEST_F(KYTThreadTest, JoinAllWaitsForEveryRegisteredThread) {
  EXPECT_EQ(1u, mgr.joinAll()) << "nothing alive: at once";
  Worker a(mgr, "a"), b(mgr, "b"), d(mgr, "detached");
  // These flags make d detached, as the EINVAL from its join below shows. joinAll therefore cannot
  // claim it and has to wait for its departure from the registry.
  d.setFlags(1, 1, 1, 1);
  ASSERT_EQ(0, a.start());
  ASSERT_EQ(0, b.start());
  ASSERT_EQ(0, d.start());
  // A helper has to release the workers because joinAll blocks this thread. The staggered times
  // make joinAll go round its loop: it joins a with the registry unlocked, then scans again from
  // the front and finds b and d.
  std::thread releaser([&] {
    pause(20);
    a.release = true;
    pause(20);
    b.release = true;
    d.release = true;
  });
  EXPECT_EQ(1u, mgr.joinAll());
  EXPECT_EQ(0, mgr.activeThreadCount());
  EXPECT_EQ(0, mgr.threads.count());
  EXPECT_TRUE(a.ran && b.ran && d.ran);
  EXPECT_EQ(ESRCH, a.join()) << "joinAll joined it";
  EXPECT_EQ(EINVAL, d.join()) << "a detached thread cannot be joined";
  releaser.join();
}

class ManagerJoiner : public KYTThread {
 public:
  using KYTThread::KYTThread;
  void runInstance() override { result = manager->joinAll(); }
  std::atomic<unsigned> result{9};
};

// The joiner is the only registered thread. joinAll skips its caller's id, finds nobody else alive
// and returns 1; otherwise the thread would wait for its own end.
TEST_F(KYTThreadTest, JoinAllNeverWaitsForItsCaller) {
  ManagerJoiner t(mgr, "joiner");
  ASSERT_EQ(0, t.start());
  EXPECT_EQ(0, t.join());
  EXPECT_EQ(1u, t.result);
}

TEST_F(KYTThreadTest, JoinMultiple) {
  EXPECT_EQ(0u, mgr.joinMultiple(0, nullptr, 0)) << "an empty list never waits";
  unsigned none[1] = {0};
  // The count is tested before waitAll is looked at; with a count of 0 the waiting form would
  // otherwise return the element before the array.
  EXPECT_EQ(0u, mgr.joinMultiple(0, none, 1));

  Worker a(mgr, "a"), b(mgr, "b");
  ASSERT_EQ(0, a.start());
  ASSERT_EQ(0, b.start());
  unsigned ids[3] = {a.id, 4000000000u, b.id};
  // The scan passes a, which is alive, and stops at the second id, which no registered thread has,
  // so the call returns while both workers still run.
  EXPECT_EQ(4000000000u, mgr.joinMultiple(3, ids, 0)) << "an id that is not a registered thread";

  unsigned both[2] = {a.id, b.id};
  std::thread releaser([&] {
    pause(30);
    b.release = true;
  });
  const auto t0 = Clock::now();
  // Both ids are alive at first, so the call sleeps until a departure wakes it, then scans again:
  // a is still there, b is gone, and b's id is returned.
  EXPECT_EQ(both[1], mgr.joinMultiple(2, both, 0));
  // The bound is below the 30 ms pause because the releaser may have begun its pause before t0 was
  // read.
  EXPECT_GE(msSince(t0), 20) << "waited for b to leave";
  EXPECT_TRUE(a.isAlive());
  releaser.join();
  EXPECT_EQ(0, b.join()) << "a wait for any thread leaves the join to its owner";

  Worker c(mgr, "c");
  ASSERT_EQ(0, c.start());
  unsigned all[2] = {a.id, c.id};
  std::thread releaser2([&] {
    pause(20);
    c.release = true;
    pause(20);
    a.release = true;
  });
  // Waiting follows the list, not the order of ending: c is released after about 20 ms, but the
  // call stays with a until about 40 ms. It then returns the last listed id, c's.
  EXPECT_EQ(all[1], mgr.joinMultiple(2, all, 1));
  EXPECT_FALSE(a.isAlive());
  EXPECT_FALSE(c.isAlive());
  EXPECT_EQ(ESRCH, a.join()) << "joined by joinMultiple";
  releaser2.join();
}

TEST_F(KYTThreadTest, ManagerIterator) {
  Worker a(mgr, "a"), b(mgr, "b");
  ASSERT_EQ(0, a.start());
  ASSERT_EQ(0, b.start());
  std::string names;
  mgr.lockThreadPool();
  KYTThreadMgrIterator it = mgr.threadIterator();
  EXPECT_EQ(2, it.count());
  EXPECT_FALSE(it.empty());
  for (it.start(); !it.off(); it.forth()) names += static_cast<const char*>(it.item().name);
  // off() ends the walk in both directions: forwards gives "ab", backwards "ba", together "abba".
  for (it.finish(); !it.off(); it.back()) names += static_cast<const char*>(it.item().name);
  mgr.unlockThreadPool();
  EXPECT_EQ("abba", names);
  // Released and joined only after the unlock: a leaving thread needs the registry lock, so a join
  // made while holding it would never return.
  a.release = b.release = true;
  EXPECT_EQ(0, a.join());
  EXPECT_EQ(0, b.join());
}

class Exiting : public KYTThread {
 public:
  using KYTThread::KYTThread;
  void runInstance() override {
    exit();
    after = true;
  }
  std::atomic<bool> after{false};
};

TEST_F(KYTThreadTest, ExitEndsTheThreadWithStatusOne) {
  Exiting t(mgr, "exit");
  t.exit();  // not its thread: nothing happens
  ASSERT_EQ(0, t.start());
  EXPECT_EQ(0, t.join());
  EXPECT_EQ(1, t.status);
  EXPECT_FALSE(t.after);
  EXPECT_EQ(0, mgr.threads.count());
}

TEST_F(KYTThreadTest, DestroyedManagerLetsItsThreadsRun) {
  KYTThreadMgr* m = new KYTThreadMgr("short-lived");
  Worker t(*m, "w");
  ASSERT_EQ(0, t.start());
  delete m;  // must not stop the thread (that would end the process)
  // The destructor cut this tie, so when the worker ends later it finds no manager and skips
  // unregistering instead of touching freed memory.
  EXPECT_EQ(nullptr, t.manager);
  EXPECT_TRUE(t.isAlive());
  t.release = true;
  EXPECT_EQ(0, t.join());
  EXPECT_FALSE(t.isAlive());
}

TEST_F(KYTThreadTest, StartingOnAnotherManagerWhileAThreadWaitsToLeaveALockedOne) {
  KYTThreadMgr other("other");
  Worker leaving(mgr, "leaving"), fresh(other, "fresh");
  ASSERT_EQ(0, leaving.start());
  mgr.lockThreadPool();  // as an outside iteration does
  leaving.release = true;
  pause(20);  // it now waits for the registry to leave it
  fresh.release = true;
  // Would hang if the leaving thread kept the process-wide tie lock while waiting for mgr's lock,
  // which this thread holds: joining the other manager needs that tie lock too.
  EXPECT_EQ(0, fresh.start());
  EXPECT_EQ(0, fresh.join());
  mgr.unlockThreadPool();
  EXPECT_EQ(0, leaving.join());
  EXPECT_EQ(0, mgr.threads.count());
}

TEST_F(KYTThreadTest, Priority) {
  Worker t(mgr, "nice");
  EXPECT_EQ(-1, t.getPriority());
  // -1 is also a valid nice value, so lastError is what tells a failure from a priority here.
  EXPECT_EQ(ESRCH, t.lastError);
  EXPECT_EQ(0u, t.setPriority(1));
  ASSERT_EQ(0, t.start());
  const int p = t.getPriority();
  ASSERT_GE(p, -20);
  // Moves one step towards nicer, for example from 0 to 1, and stays at 19, the upper limit.
  // Lowering the value could need privileges.
  const int want = p < 19 ? p + 1 : 19;  // nicer is always allowed
  EXPECT_EQ(1u, t.setPriority(want));
  EXPECT_EQ(want, t.getPriority());
  t.release = true;
  EXPECT_EQ(0, t.join());
  EXPECT_GE(KYTThread::getCurrentPriority(), -20);
}

TEST(KYTThreadStatic, CurrentThreadIdIsTheKernelId) {
  EXPECT_EQ(static_cast<unsigned>(syscall(SYS_gettid)), KYTThread::currentThreadId());
  KYTThread::yield();
  KYTThreadMgr::setConcurrency(3);
  EXPECT_GE(KYTThreadMgr::getConcurrency(), 0);
}

TEST(KYTThreadStatic, SleepCarriesMillisecondsIntoSeconds) {
  // In the first case 1500 ms gives one carried second and 500 ms, so 1 s becomes 2 s and 500000
  // us. The 999 and 1000 ms cases lie on either side of the carry.
  struct {
    long sec, ms, wantSec, wantUsec;
  } cases[] = {{1, 1500, 2, 500000}, {0, 250, 0, 250000}, {0, 999, 0, 999000},
               {0, 1000, 1, 0},      {3, 0, 3, 0},        {0, 4321, 4, 321000}};
  for (const auto& c : cases) {
    const KYTSleepWait w = kytSleepWait(c.sec, c.ms);
    EXPECT_EQ(c.wantSec, w.sec) << c.sec << " s " << c.ms << " ms";
    EXPECT_EQ(c.wantUsec, w.usec) << c.sec << " s " << c.ms << " ms";
  }
}

TEST(KYTThreadStatic, SleepWaits) {
  auto t0 = Clock::now();
  KYTThread::sleep(0, 250);
  const long waited = msSince(t0);
  EXPECT_GE(waited, 245);
  EXPECT_LT(waited, kFarMs);
  t0 = Clock::now();
  KYTThread::sleep(-1, 0);
  KYTThread::sleep(0, -5);
  EXPECT_LT(msSince(t0), kFarMs) << "negative waits return at once";
}

// Counts destructions of self-disposing threads.
std::atomic<int> gDisposed{0};

class Collected : public KYTGCThread {
 public:
  using KYTGCThread::KYTGCThread;
  ~Collected() override { ++gDisposed; }
  void runInstance() override {
    while (!release) pause(1);
  }
  std::atomic<bool> release{false};
};

TEST_F(KYTThreadTest, GCThreadDisposesOfItselfWhenItEnds) {
  gDisposed = 0;
  Collected* t = new Collected(mgr, "gc");
  t->setFlags(1, 0, 0, 0);
  ASSERT_EQ(0, t->start());
  // The object may be inspected only until release is set; up to then the spinning body keeps it
  // from disposing of itself.
  EXPECT_EQ(1, t->refCount) << "its own reference";
  EXPECT_NE(nullptr, t->selfRef);
  t->release = true;  // after this the object may be gone
  // The object cannot be joined once it may have deleted itself, so the counter is polled, for 5 s
  // at most, and a missing disposal fails the test instead of hanging it.
  const auto t0 = Clock::now();
  while (gDisposed == 0 && msSince(t0) < 5000) pause(1);
  EXPECT_EQ(1, gDisposed);
  EXPECT_EQ(1u, mgr.joinAll());
}

TEST_F(KYTThreadTest, GCThreadHeldByAReferenceOutlivesItsRun) {
  gDisposed = 0;
  {
    KYTMTGCRef<Collected> ref(new Collected(mgr, "held"));
    ASSERT_EQ(0, ref->start());
    // One reference is ref's and one is the running thread's own. The thread drops its own when it
    // ends, leaving 1, and the end of the block drops the last and destroys the object.
    EXPECT_EQ(2, ref->refCount);
    ref->release = true;
    EXPECT_EQ(0, ref->join());
    EXPECT_EQ(1, ref->refCount);
    EXPECT_EQ(nullptr, ref->selfRef);
    EXPECT_EQ(0, gDisposed);
  }
  EXPECT_EQ(1, gDisposed);
}

TEST_F(KYTThreadTest, GCThreadWhoseStartIsRefusedDisposesOfItself) {
  gDisposed = 0;
  Collected* t = new Collected(mgr, "refused-gc");
  t->stackSize = 1;
  EXPECT_NE(0, t->start());
  // No polling is needed: no thread was created, so the disposal happened inside start(). From
  // here t dangles, and only the counter and the manager are looked at.
  EXPECT_EQ(1, gDisposed);
  EXPECT_EQ(0, mgr.threads.count());
}

#if !defined(__SANITIZE_THREAD__)
TEST(KYTThreadDeathTest, StopEndsTheProcessWithAWarning) {
  // This style runs the test binary afresh for the child process instead of continuing from a bare
  // fork, which suits a process that uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        KYTThreadMgr m("doomed");
        Worker t(m, "victim");
        t.start();
        t.stop();
        pause(5000);
      },
      ::testing::KilledBySignal(SIGKILL),
      "WARNING, no appropriate system call to stop a thread in Solaris\n"
      "\t,kill the process! Try POSIX library instead \n"
      "\t Recommend using notify\\(\\) to terminate thread gracefully \n");
}
#endif

}  // namespace
