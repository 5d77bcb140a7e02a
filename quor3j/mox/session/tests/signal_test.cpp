// Signals and threads: arrivals counted in the handler become callbacks on
// the loop's thread. Every test restores the dispositions and the signal
// mask it changed.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "mox/MoxLock.h"
#include "mox/session/MoxEvm.h"
#include "mox/session/MoxSession.h"
#include "mox/session/MoxSession_int.h"
#include "mox/session/tests/session_helpers.h"

namespace {

using sessiontest::Pipe;

struct Hits {
  MoxSession* session = nullptr;
  std::vector<int> signals;
  bool exitLoop = false;
};

void OnSignal(void* closure, int signal, _MoxEventId*) {
  auto* h = static_cast<Hits*>(closure);
  h->signals.push_back(signal);
  if (h->exitLoop && h->session) h->session->ExitLoop();
}

class Signals : public testing::Test {
 protected:
  void SetUp() override {
    for (int s : kUsed) ASSERT_EQ(0, sigaction(s, nullptr, &saved_[s]));
    ASSERT_EQ(0, pthread_sigmask(SIG_SETMASK, nullptr, &mask_));
  }
  void TearDown() override {
    pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    for (int s : kUsed) sigaction(s, &saved_[s], nullptr);
  }
  static constexpr int kUsed[] = {SIGUSR1, SIGUSR2};
  struct sigaction saved_[NSIG];
  sigset_t mask_;
};

TEST_F(Signals, TwoArrivalsTwoCallbacksWithoutWaiting) {
  Pipe p;
  p.Put();
  MoxSession s;
  Hits hits;
  int reads = 0, timers = 0;
  _MoxEventId *sid, *io, *timer;
  ASSERT_TRUE(s.AddSignal(&sid, SIGUSR1, OnSignal, &hits));
  s.AddIo(&io, p.r, MOX_IO_READ, [](void* c, int, _MoxEventId*) { ++*static_cast<int*>(c); },
          &reads);
  s.AddTimer(&timer, 0, [](void* c, _MoxEventId*) { ++*static_cast<int*>(c); }, &timers);
  raise(SIGUSR1);
  raise(SIGUSR1);
  s.MainLoopCycle();
  // Signals and due timers ran; no wait was made, so the ready pipe waits.
  EXPECT_EQ((std::vector<int>{SIGUSR1, SIGUSR1}), hits.signals);
  EXPECT_EQ(1, timers);
  EXPECT_EQ(0, reads);
  s.MainLoopCycle();
  EXPECT_EQ(1, reads);
  EXPECT_EQ(2u, hits.signals.size());
  s.RemoveSignal(sid);
  s.RemoveIo(io);
}

TEST_F(Signals, EveryRegistrationOfEverySessionIsCalled) {
  MoxSession a, b;
  Hits ha1, ha2, hb;
  _MoxEventId *a1, *a2, *b1, *nullCb, *other;
  ASSERT_TRUE(a.AddSignal(&a1, SIGUSR1, OnSignal, &ha1));
  ASSERT_TRUE(a.AddSignal(&a2, SIGUSR1, OnSignal, &ha2));
  ASSERT_TRUE(a.AddSignal(&nullCb, SIGUSR1, nullptr, nullptr));  // caught, nothing called
  ASSERT_TRUE(a.AddSignal(&other, SIGUSR2, OnSignal, &ha1));
  ASSERT_TRUE(b.AddSignal(&b1, SIGUSR1, OnSignal, &hb));
  raise(SIGUSR1);
  a.MainLoopCycle();
  b.MainLoopCycle();
  EXPECT_EQ(std::vector<int>{SIGUSR1}, ha1.signals);
  EXPECT_EQ(std::vector<int>{SIGUSR1}, ha2.signals);
  EXPECT_EQ(std::vector<int>{SIGUSR1}, hb.signals);
  // A registration removed before its turn is not called.
  raise(SIGUSR1);
  a.RemoveSignal(a2);
  a.MainLoopCycle();
  EXPECT_EQ(1u, ha2.signals.size());
  EXPECT_EQ(2u, ha1.signals.size());
}

TEST_F(Signals, LoopWithoutTimeOutWakesWhenAnotherThreadGetsTheSignal) {
  // The loop's thread blocks the signal, so the kernel hands it to the
  // sending thread: only the wake-up descriptor can end the wait.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &block, nullptr));
  MoxSession s;
  Hits hits;
  hits.session = &s;
  hits.exitLoop = true;
  _MoxEventId* id;
  ASSERT_TRUE(s.AddSignal(&id, SIGUSR1, OnSignal, &hits));
  std::thread sender([&block] {
    pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
    usleep(20000);
    kill(getpid(), SIGUSR1);
  });
  s.MainLoop();
  sender.join();
  EXPECT_EQ(std::vector<int>{SIGUSR1}, hits.signals);
  s.RemoveSignal(id);
}

TEST_F(Signals, ArrivalWhileTheSessionListLockIsHeldDoesNotDeadlock) {
  MoxSession s;
  Hits hits;
  _MoxEventId* id;
  ASSERT_TRUE(s.AddSignal(&id, SIGUSR1, OnSignal, &hits));
  // The handler interrupts the very thread that holds the lock.
  MoxSessionListLock();
  raise(SIGUSR1);
  MoxSessionListUnlock();
  // And a thread that holds it while another receives the signal.
  std::atomic<int> phase{0};
  std::thread holder([&phase] {
    MoxSessionListLock();
    phase = 1;
    while (phase.load() != 2) usleep(100);
    MoxSessionListUnlock();
  });
  while (phase.load() != 1) usleep(100);
  raise(SIGUSR1);
  phase = 2;
  holder.join();
  s.MainLoopCycle();
  EXPECT_EQ((std::vector<int>{SIGUSR1, SIGUSR1}), hits.signals);
  s.RemoveSignal(id);
}

void FormerHandler(int) {}

struct Former {
  const char* name;
  void (*handler)(int);
};
void PrintTo(const Former& f, std::ostream* os) { *os << f.name; }

class SignalDisposition : public Signals, public testing::WithParamInterface<Former> {};

TEST_P(SignalDisposition, ComesBackAfterTheLastRemove) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = GetParam().handler;
  ASSERT_EQ(0, sigaction(SIGUSR2, &sa, nullptr));
  auto current = [] {
    struct sigaction now;
    sigaction(SIGUSR2, nullptr, &now);
    return now.sa_handler;
  };
  // Through the C interface and a second session.
  void* a = nullptr;
  ASSERT_EQ(EVM_OK, evm_AddSignal(&a, SIGUSR2, OnSignal, nullptr));
  auto* other = new MoxSession;
  _MoxEventId* b;
  ASSERT_TRUE(other->AddSignal(&b, SIGUSR2, nullptr, nullptr));
  EXPECT_NE(GetParam().handler, current());
  EXPECT_EQ(EVM_OK, evm_RemoveSignal(a));
  EXPECT_NE(GetParam().handler, current());  // the other session still listens
  delete other;                              // its registration goes with it
  EXPECT_EQ(GetParam().handler, current());
  // Registered again and removed again.
  ASSERT_EQ(EVM_OK, evm_AddSignal(&a, SIGUSR2, nullptr, nullptr));
  EXPECT_EQ(EVM_OK, evm_RemoveSignal(a));
  EXPECT_EQ(GetParam().handler, current());
  delete moxSession;
}

INSTANTIATE_TEST_SUITE_P(Kinds, SignalDisposition,
                         testing::Values(Former{"default", SIG_DFL}, Former{"ignore", SIG_IGN},
                                         Former{"handler", FormerHandler}),
                         [](const testing::TestParamInfo<Former>& i) { return i.param.name; });

TEST_F(Signals, UnusableSignalsAreRefusedButRegistered) {
  MoxSession s;
  for (int sig : {0, -1, NSIG, SIGKILL}) {
    _MoxEventId* id = nullptr;
    EXPECT_FALSE(s.AddSignal(&id, sig, OnSignal, nullptr)) << sig;
    ASSERT_NE(nullptr, id) << sig;
    s.RemoveSignal(id);
  }
  struct sigaction now;
  sigaction(SIGKILL, nullptr, &now);
  EXPECT_EQ(SIG_DFL, now.sa_handler);
}

// Sessions on several threads at once: registrations come from one shared
// free list and signal registrations from one shared table.
TEST_F(Signals, SessionsOnSeveralThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> fired{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&fired] {
      for (int round = 0; round < 50; ++round) {
        MoxSession s;
        _MoxEventId *timer, *sig;
        s.AddSignal(&sig, SIGUSR2, nullptr, nullptr);
        s.AddTimer(&timer, 0, [](void* c, _MoxEventId*) { ++*static_cast<std::atomic<int>*>(c); },
                   &fired);
        s.MainLoopCycle();
        s.RemoveSignal(sig);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(200, fired.load());
}


// A clock reading that sends SIGUSR1 once: the signal arrives after the
// cycle's first look at the arrivals and before its wait.
std::atomic<bool> raiseOnRead{false};
void RaisingClock(timespec* now) {
  clock_gettime(CLOCK_MONOTONIC, now);
  if (raiseOnRead.exchange(false)) raise(SIGUSR1);
}

struct RemoveOnSignal {
  MoxSession* session;
  _MoxEventId* io = nullptr;
  int signals = 0;
};

TEST_F(Signals, ASignalCallbackRemovingAReadyRegistrationPreventsItsCall) {
  Pipe p, q;
  p.Put();
  q.Put();
  MoxSession s;
  RemoveOnSignal r{&s};
  int reads = 0;
  _MoxEventId *sid, *other, *timer;
  ASSERT_TRUE(s.AddSignal(&sid, SIGUSR1, [](void* c, int, _MoxEventId*) {
    auto* r = static_cast<RemoveOnSignal*>(c);
    ++r->signals;
    r->session->RemoveIo(r->io);
  }, &r));
  const MoxIoCallback count = [](void* c, int, _MoxEventId*) { ++*static_cast<int*>(c); };
  s.AddIo(&r.io, p.r, MOX_IO_READ, count, &reads);
  s.AddIo(&other, q.r, MOX_IO_READ, count, &reads);
  s.AddTimer(&timer, 60000, [](void*, _MoxEventId*) {}, nullptr);  // the cycle reads the clock
  moxsession::SetMonoClock(&RaisingClock);
  raiseOnRead = true;
  s.MainLoopCycle();
  moxsession::SetMonoClock(nullptr);
  EXPECT_EQ(1, r.signals);
  EXPECT_EQ(1, reads) << "only the registration still there";
  s.RemoveIo(other);
  s.RemoveTimer(timer);
  s.RemoveSignal(sid);
}

}  // namespace
