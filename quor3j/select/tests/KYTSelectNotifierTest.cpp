// The notifier's dispatch rules and timer queue on real pipes, with the test
// clock: every wait is instant and moves the clock by the time asked for.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <random>
#include <tuple>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include "mainloop/KYTTimerCmd.h"
#include "select/KYTEventNotifier.h"
#include "select/KYTSelectNotifier.h"
#include "select/tests/kyt_test_loop.h"
#include "time/tests/kyt_test_clock.h"

namespace {

using kyt_test::FnTimer;
using kyt_test::InstantWaits;
using kyt_test::Pipe;
using kyt_test::Recorder;
using kyt_test::TestClock;
using Log = std::vector<std::string>;

class Notifier : public ::testing::Test {
 protected:
  // Runs the loop; it ends after the given pass (or earlier by itself).
  void runPasses(int passes) {
    InstantWaits::onWait() = [this, passes](int pass) {
      if (pass >= passes) n.disable();
    };
    n.enable();
  }
  // Logs "<name>@<ms since the start>".
  std::function<void()> stamp(const std::string& name) {
    return [this, name] { log.push_back(name + "@" + std::to_string(clock.msSince(start))); };
  }
  // The deadline as milliseconds after the start.
  int64_t deadlineMs() const {
    return ((n.deadline.tv_sec * 1000000 + n.deadline.tv_usec) - start) / 1000;
  }
  int queued() const { return n.timerQueue.count(); }

  TestClock clock;
  InstantWaits waits;
  int64_t start = TestClock::us();
  KYTSelectNotifier n;
  Log log;
  Recorder rec{&log};
};

TEST_F(Notifier, NothingRegisteredReturnsAtOnceStillRunning) {
  n.enable();
  EXPECT_EQ(1, n.running.load());
  EXPECT_TRUE(InstantWaits::waits().empty());
}

TEST_F(Notifier, ReadClientsRunInSlotOrderAndANewDescriptorTakesAFreedSlot) {
  Pipe p7(107), p5(105), p9(109);
  n.addReadClient(rec, p7.rd);
  n.addReadClient(rec, p5.rd);
  n.addReadClient(rec, p9.rd);
  p9.fill(), p5.fill(), p7.fill();
  runPasses(1);
  EXPECT_EQ((Log{"r107", "r105", "r109"}), log);

  n.dropReadClient(p5.rd);
  Pipe p3(103);
  n.addReadClient(rec, p3.rd);
  EXPECT_EQ(&rec, n.registeredReadClient(103));
  EXPECT_EQ(nullptr, n.registeredReadClient(105));
  p3.fill(), p5.fill(), p7.fill(), p9.fill();
  log.clear();
  runPasses(1);
  EXPECT_EQ((Log{"r107", "r103", "r109"}), log);
}

TEST_F(Notifier, EleventhReadClientGrowsTheTableTo20Slots) {
  std::vector<std::unique_ptr<Pipe>> pipes;
  for (int i = 0; i < 11; ++i) {
    pipes.emplace_back(new Pipe);
    n.addReadClient(rec, pipes.back()->rd);
    EXPECT_EQ(i < 10 ? 10 : 20, n.readClients->upper() + 1) << "after client " << i + 1;
  }
  EXPECT_EQ(11, n.readClients->count());
  pipes[10]->fill();
  runPasses(1);
  EXPECT_EQ((Log{"r" + std::to_string(pipes[10]->rd)}), log);
}

TEST_F(Notifier, ReadWriteAndExceptionInThatOrderAndHangUpIsReadable) {
  Pipe a, b;
  n.addExceptionClient(rec, a.rd);
  n.addWriteClient(rec, b.wr);
  n.addReadClient(rec, a.rd);
  a.fill();
  ::close(b.rd);  // the write end now reports an error: writable
  b.rd = -1;
  Pipe hup;
  n.addReadClient(rec, hup.rd);
  ::close(hup.wr);  // hang-up: readable
  hup.wr = -1;
  runPasses(1);
  EXPECT_EQ((Log{"r" + std::to_string(a.rd), "r" + std::to_string(hup.rd), "w" + std::to_string(b.wr)}), log);
}

TEST_F(Notifier, ShortAndZeroCommandsRunOneResolutionStepLater) {
  FnTimer five(&n, stamp("five"), 0, 5), zero(&n, stamp("zero"), 0, 0);
  five.activate();
  zero.activate();
  EXPECT_EQ(KYTTimeInterval(1000, 9), five.expiry) << "now + 9 ms";
  EXPECT_EQ(KYTTimeInterval(1000, 9), zero.expiry);
  EXPECT_EQ(10, deadlineMs());
  n.enable();  // ends by itself once nothing is queued
  EXPECT_EQ((Log{"five@10", "zero@10"}), log);
  EXPECT_EQ((std::vector<int>{10}), InstantWaits::waits());
}

TEST_F(Notifier, A15msCommandIsNotDueAndSetsA15msDeadline) {
  FnTimer c(&n, stamp("c"), 0, 15);
  c.activate();
  EXPECT_EQ(KYTTimeInterval(1000, 15), c.expiry);
  EXPECT_EQ(15, deadlineMs());
  n.enable();
  EXPECT_EQ((Log{"c@15"}), log);
}

TEST_F(Notifier, AnEarlierCommandBringsTheDeadlineForwardALaterOneLeavesIt) {
  FnTimer slow(&n, stamp("slow"), 0, 500), fast(&n, stamp("fast"), 0, 100), later(&n, stamp("later"), 2, 0);
  slow.activate();
  EXPECT_EQ(500, deadlineMs());
  fast.activate();
  EXPECT_EQ(100, deadlineMs());
  later.activate();
  EXPECT_EQ(100, deadlineMs());
  EXPECT_EQ(KYTTimeInterval(1000, 100), n.requestedCallBack);
  n.enable();
  EXPECT_EQ((Log{"fast@100", "slow@500", "later@2000"}), log);
  EXPECT_EQ((std::vector<int>{100, 400, 1000, 500}), InstantWaits::waits());
}

TEST_F(Notifier, ADeadlineKeepsExactly1000000Microseconds) {
  clock.advanceUs(250000);  // 1000.25 s
  n.enableTimer(0, 750);
  EXPECT_EQ(1000, n.deadline.tv_sec);
  EXPECT_EQ(1000000, n.deadline.tv_usec);
  n.enableTimer(1, 760);
  EXPECT_EQ(1002, n.deadline.tv_sec);
  EXPECT_EQ(10000, n.deadline.tv_usec);
}

TEST_F(Notifier, AtAnExpiryCommandsUpTo9msAwayFireAnd10msAwayDoNot) {
  FnTimer a(&n, stamp("a"), 0, 100), b(&n, stamp("b"), 0, 109), c(&n, stamp("c"), 0, 110);
  c.activate();
  b.activate();
  a.activate();
  n.enable();
  EXPECT_EQ((Log{"a@100", "b@100", "c@110"}), log);
  EXPECT_EQ((std::vector<int>{100, 10}), InstantWaits::waits());
}

TEST_F(Notifier, ALongGapIsWaitedOneSecondPerPass) {
  FnTimer t(&n, stamp("t"), 5, 700);
  t.activate();
  n.enable();
  EXPECT_EQ((std::vector<int>{1000, 1000, 1000, 1000, 1000, 700}), InstantWaits::waits());
  EXPECT_EQ((Log{"t@5700"}), log);
}

TEST_F(Notifier, EqualExpiriesFireInOrderOfAdding) {
  FnTimer x(&n, stamp("x"), 0, 50), y(&n, stamp("y"), 0, 50), z(&n, stamp("z"), 0, 30), w(&n, stamp("w"), 0, 50);
  x.activate();
  y.activate();
  z.activate();
  w.activate();
  n.enable();
  EXPECT_EQ((Log{"z@30", "x@50", "y@50", "w@50"}), log);
}

TEST_F(Notifier, ZeroCommandAddedInACallbackRunsBeforeTheNextDescriptor) {
  Pipe a(111), b(112);
  FnTimer now(&n, [this] { log.push_back("timer"); }, 0, 0);
  rec.onRead = [&](int fd) {
    if (fd == a.rd) now.activate();
  };
  n.addReadClient(rec, a.rd);
  n.addReadClient(rec, b.rd);
  a.fill(), b.fill();
  runPasses(1);
  EXPECT_EQ((Log{"r111", "timer", "r112"}), log);
  EXPECT_EQ(0, n.nullTimers.count());
}

TEST_F(Notifier, DisableInATimerCallbackEndsTheLoopBeforeAnyIO) {
  Pipe p;
  n.addReadClient(rec, p.rd);
  p.fill();
  FnTimer stop(&n, [this] {
    log.push_back("stop");
    n.disable();
  }, 0, 5);
  stop.activate();
  clock.advanceMs(20);  // due when the first pass begins
  n.enable();
  EXPECT_EQ((Log{"stop"}), log);
  EXPECT_TRUE(InstantWaits::waits().empty()) << "no wait, no dispatch";
}

TEST_F(Notifier, AReadCallbackDroppingAnotherWriteRegistrationPreventsThatCall) {
  Pipe r, w;
  n.addReadClient(rec, r.rd);
  n.addWriteClient(rec, w.wr);
  rec.onRead = [&](int) { n.dropWriteClient(w.wr); };
  r.fill();
  runPasses(1);
  EXPECT_EQ((Log{"r" + std::to_string(r.rd)}), log);
  EXPECT_EQ(nullptr, n.registeredWriteClient(w.wr));
}

TEST_F(Notifier, ActivatingAQueuedCommandMovesItAndCancellingAnIdleOneDoesNothing) {
  FnTimer t(&n, stamp("t"), 0, 100), other(&n, stamp("other"), 0, 120);
  other.activate();
  t.activate();
  clock.advanceMs(50);
  t.activate();  // moves: now expires at 150, behind other
  EXPECT_EQ(2, queued());
  EXPECT_EQ(KYTTimeInterval(1000, 150), t.expiry);
  other.deactivate();
  other.deactivate();  // idle: nothing
  n.cancelEvent(other);
  EXPECT_FALSE(other.queued());
  EXPECT_EQ(1, queued());
  n.enable();
  EXPECT_EQ((Log{"t@150"}), log);
  EXPECT_EQ(0, queued());
}

TEST_F(Notifier, ReactivatingAZeroCommandWaitingForTheEndOfADispatchMovesIt) {
  Pipe p;
  FnTimer zero(&n, stamp("zero"), 0, 0);
  rec.onRead = [&](int) {
    zero.activate();
    zero.activate();  // still one entry among the null timers
    EXPECT_EQ(1, n.nullTimers.count());
  };
  n.addReadClient(rec, p.rd);
  p.fill();
  runPasses(1);
  EXPECT_EQ((Log{"r" + std::to_string(p.rd), "zero@0"}), log);
  EXPECT_EQ(0, n.nullTimers.count());
}

TEST_F(Notifier, ACommandTakesItselfOutOfTheQueueWhenDeleted) {
  auto t = std::make_unique<FnTimer>(&n, stamp("t"), 0, 100);
  t->activate();
  EXPECT_EQ(1, queued());
  t.reset();
  EXPECT_EQ(0, queued());
  FnTimer idle(&n, stamp("idle"));
}

TEST_F(Notifier, ACallbackMayActivateItsOwnCommandAgain) {
  int fired = 0;
  std::unique_ptr<FnTimer> t;
  t = std::make_unique<FnTimer>(&n, [&] {
    log.push_back("t@" + std::to_string(clock.msSince(start)));
    if (++fired < 3) t->activate();
  }, 0, 40);
  t->activate();
  n.enable();
  EXPECT_EQ((Log{"t@40", "t@80", "t@120"}), log);
}

TEST_F(Notifier, ServesADescriptorAbove1023AndIgnoresANegativeOne) {
  rlimit lim;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
  if (lim.rlim_cur <= 2000) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(4096, lim.rlim_max);
    if (raised.rlim_cur <= 2000 || setrlimit(RLIMIT_NOFILE, &raised) != 0)
      GTEST_SKIP() << "cannot raise the descriptor limit above 2000";
  }
  {
    Pipe big(2000);
    ASSERT_EQ(2000, big.rd);
    n.addReadClient(rec, -1);
    n.addReadClient(rec, big.rd);
    big.fill();
    runPasses(1);
    EXPECT_EQ((Log{"r2000"}), log);
    n.dropReadClient(-1);
    n.dropReadClient(big.rd);
  }
  setrlimit(RLIMIT_NOFILE, &lim);
}

TEST_F(Notifier, AClosedDescriptorIsLeftOutAndTheOthersKeepBeingServed) {
  Pipe gone(121), live(122);
  n.addReadClient(rec, gone.rd);
  n.addReadClient(rec, live.rd);
  gone.closeBoth();  // still registered
  live.fill();
  testing::internal::CaptureStderr();
  runPasses(3);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ((Log{"r122"}), log);
  EXPECT_EQ(1u, err.size() ? std::count(err.begin(), err.end(), '\n') : 0u) << err;
  EXPECT_NE(std::string::npos, err.find("descriptor 121 is not open")) << err;
  // Later passes wait the whole second with nothing reported: no spinning.
  EXPECT_EQ((std::vector<int>{1000, 1000, 1000}), InstantWaits::waits());
  EXPECT_EQ((std::vector<int>{2, 0, 0}), InstantWaits::readies());

  // Registered again (a new pipe at the same number), it is served again.
  n.dropReadClient(121);
  Pipe again(121);
  n.addReadClient(rec, again.rd);
  again.fill();
  log.clear();
  runPasses(1);
  EXPECT_EQ((Log{"r121"}), log);
}

TEST_F(Notifier, ADescriptorWhoseClientADueCommandDroppedIsNoLongerWaitedFor) {
  n.expireBeforeNotify = 1;  // due commands run before each descriptor dispatch
  Pipe p, idle;
  n.addReadClient(rec, p.rd);
  n.addReadClient(rec, idle.rd);  // keeps the loop going
  FnTimer drop(&n, [&] { n.readClients->remove(p.rd); }, 0, 5);  // interest left set
  drop.activate();
  p.fill();
  runPasses(2);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ((std::vector<int>{1, 0}), InstantWaits::readies()) << "read interest dropped in the first pass";
}

TEST_F(Notifier, SeveralReadyAtOnceRunInSlotOrderOncePerSlot) {
  // Slot order, not descriptor order nor the order they became ready; a
  // descriptor registered in two slots is dispatched for each (to its first
  // client, as a lookup by descriptor gives).
  Pipe p7(137), p5(135), p9(139);
  Log other;
  Recorder second(&other);
  n.addReadClient(rec, p9.rd);
  n.addReadClient(rec, p7.rd);
  n.addReadClient(rec, p5.rd);
  n.addReadClient(second, p9.rd);
  n.addWriteClient(rec, p5.wr);
  n.addWriteClient(rec, p9.wr);
  p5.fill(), p7.fill(), p9.fill();
  runPasses(1);
  EXPECT_EQ((Log{"r139", "r137", "r135", "r139", "w" + std::to_string(p5.wr), "w" + std::to_string(p9.wr)}), log);
  EXPECT_TRUE(other.empty());
}

TEST_F(Notifier, ARegistrationAddedDuringThePassIsFollowedOnlyWhenItsSlotLiesAhead) {
  std::vector<std::unique_ptr<Pipe>> idle;
  Pipe a(141), c(143), first(140);
  n.addReadClient(rec, first.rd);  // slot 0, dropped below: the first free slot
  n.addReadClient(rec, a.rd);      // slot 1
  n.addReadClient(rec, c.rd);      // slot 2
  for (int i = 3; i < 10; ++i) {
    idle.emplace_back(new Pipe);
    n.addReadClient(rec, idle.back()->rd);
  }
  int adds = 0;
  rec.onRead = [&](int fd) {
    if (fd == a.rd && adds++ < 2) n.addReadClient(rec, c.rd);
  };
  // The first addition takes slot 0, behind the pass: not followed. The
  // table is then full, so the second one (in the second pass) grows it to
  // slot 10, ahead: followed in that pass.
  n.dropReadClient(first.rd);
  a.fill(), c.fill();
  runPasses(1);
  EXPECT_EQ((Log{"r141", "r143"}), log);
  EXPECT_EQ(10, n.readClients->upper() + 1);
  log.clear();
  a.fill(), c.fill();
  runPasses(1);
  EXPECT_EQ((Log{"r143", "r141", "r143", "r143"}), log);
  EXPECT_EQ(20, n.readClients->upper() + 1);
}

// A callback drops a registration, closes its descriptor and registers a new
// pipe that takes the same number (and the freed slot, ahead of the pass):
// the new registration is not called with what the wait said of the old
// descriptor, in the walk over the slots of the ready descriptors and in the
// walk over the whole table alike, but once its own pipe is ready.
class ReplacedInThePass : public Notifier, public testing::WithParamInterface<bool> {};

TEST_P(ReplacedInThePass, TheNewRegistrationWaitsUntilItsDescriptorIsReady) {
  const bool wholeTable = GetParam();
  Pipe a(161), old(163), c(165);
  std::unique_ptr<Pipe> fresh;
  n.addReadClient(rec, a.rd);    // slot 0
  n.addReadClient(rec, old.rd);  // slot 1
  n.addReadClient(rec, c.rd);    // slot 2; ready too for the whole-table walk
  std::vector<std::unique_ptr<Pipe>> idle;
  for (int i = 3; i < 10; ++i) {
    idle.emplace_back(new Pipe);
    n.addReadClient(rec, idle.back()->rd);
  }
  rec.onRead = [&](int fd) {
    if (fd != a.rd || fresh) return;
    n.dropReadClient(old.rd);
    old.closeBoth();
    fresh.reset(new Pipe(163));
    ASSERT_EQ(163, fresh->rd);
    n.addReadClient(rec, fresh->rd);
  };
  a.fill(), old.fill();
  if (wholeTable) c.fill();
  runPasses(1);
  EXPECT_EQ(wholeTable ? (Log{"r161", "r165"}) : (Log{"r161"}), log);
  ASSERT_TRUE(fresh);
  log.clear();
  runPasses(1);
  EXPECT_TRUE(log.empty()) << log.front();
  fresh->fill();
  runPasses(1);
  EXPECT_EQ((Log{"r163"}), log);
}

INSTANTIATE_TEST_SUITE_P(Walks, ReplacedInThePass, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "WholeTable" : "ReadySlots");
                         });

TEST_F(Notifier, ManyDescriptorsWithAFewReadyServeOnlyThose) {
  std::vector<std::unique_ptr<Pipe>> pipes;
  for (int i = 0; i < 300; ++i) {
    pipes.emplace_back(new Pipe);
    n.addReadClient(rec, pipes.back()->rd);
  }
  for (int i : {250, 3, 177, 299, 0}) pipes[static_cast<size_t>(i)]->fill();
  runPasses(1);
  Log want;
  for (int i : {0, 3, 177, 250, 299}) want.push_back("r" + std::to_string(pipes[static_cast<size_t>(i)]->rd));
  EXPECT_EQ(want, log);
  EXPECT_EQ((std::vector<int>{1}), InstantWaits::readies()) << "one wait";
}

TEST_F(Notifier, ARegularFileIsAlwaysReadable) {
  char path[] = "/tmp/q3_notifier_XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  unlink(path);
  n.addReadClient(rec, file);
  testing::internal::CaptureStderr();
  runPasses(2);
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ((Log{"r" + std::to_string(file), "r" + std::to_string(file)}), log);
  n.dropReadClient(file);
  close(file);
}

TEST_F(Notifier, CommandsFireByExpiryThenByTheirLastActivation) {
  // Many commands on a few distinct intervals, activated in a shuffled
  // order, some cancelled and some activated again (which moves them behind
  // the commands of the same expiry).
  std::mt19937 rng(73);
  const int count = 300;
  std::vector<int> order;
  std::vector<std::unique_ptr<FnTimer>> cmds;
  std::vector<std::tuple<int, int, int>> model;  // expiry ms, activation, name
  int activation = 0;
  auto setModel = [&](int name, int expiry) {
    model.erase(std::remove_if(model.begin(), model.end(), [&](auto& t) { return std::get<2>(t) == name; }),
                model.end());
    if (expiry >= 0) model.emplace_back(expiry, activation++, name);
  };
  for (int i = 0; i < count; ++i) {
    const int16_t ms = static_cast<int16_t>(50 + 20 * (rng() % 4));
    cmds.emplace_back(new FnTimer(&n, [&order, i] { order.push_back(i); }, 0, ms));
    cmds.back()->activate();
    setModel(i, ms);
  }
  for (int k = 0; k < 200; ++k) {
    const int i = static_cast<int>(rng() % count);
    if (rng() % 2) {
      if (cmds[i]->queued()) cmds[i]->deactivate();
      setModel(i, -1);
    } else {
      cmds[i]->activate();
      setModel(i, cmds[i]->intervalMilliSeconds);
    }
  }
  EXPECT_EQ(static_cast<int>(model.size()), queued());
  std::sort(model.begin(), model.end());
  n.enable();  // ends once the queue is empty
  std::vector<int> want;
  for (auto& t : model) want.push_back(std::get<2>(t));
  EXPECT_EQ(want, order);
  EXPECT_EQ(0, queued());
}

TEST_F(Notifier, AnEntryLeftBehindByADescriptorClosedWhileRegisteredIsDropped) {
  // Closed while registered, its pipe kept open by a duplicate: the kernel
  // keeps the entry after the client is dropped, and the loop builds a new
  // set instead of waking for it on every pass.
  Pipe p, idle;
  const int keep = ::dup(p.rd);
  ASSERT_GE(keep, 0);
  n.addReadClient(rec, p.rd);
  n.addReadClient(rec, idle.rd);  // keeps the loop going
  p.fill();
  runPasses(1);
  EXPECT_EQ((Log{"r" + std::to_string(p.rd)}), log);
  const int fd = p.rd;
  ::close(p.rd);
  p.rd = -1;
  n.dropReadClient(fd);
  p.fill();
  InstantWaits::readies().clear();
  InstantWaits::waits().clear();
  runPasses(3);
  EXPECT_EQ((std::vector<int>{1, 0, 0}), InstantWaits::readies());
  EXPECT_EQ((Log{"r" + std::to_string(fd)}), log);
  ::close(keep);
}

TEST(ProcessNotifier, CountedInitialisersShareOneNotifierThatTimerCommandsUseByDefault) {
  ASSERT_NE(nullptr, KYTEventNotifierInit::notifier);
  EXPECT_EQ(KYTEventNotifierInit::notifier, static_cast<KYTEventNotifier*>(KYTSelectNotifier::instance));
  const unsigned before = KYTEventNotifierInit::count;
  EXPECT_GE(before, 1u);
  auto extra = std::make_unique<KYTEventNotifierInit>();
  EXPECT_EQ(before + 1, KYTEventNotifierInit::count);
  KYTEventNotifier* same = KYTEventNotifierInit::notifier;
  extra.reset();
  EXPECT_EQ(before, KYTEventNotifierInit::count);
  EXPECT_EQ(same, KYTEventNotifierInit::notifier);
  EXPECT_EQ(10, same->resolution());

  int fired = 0;
  FnTimer t(nullptr, [&] { ++fired; }, 0, 1);
  EXPECT_EQ(KYTEventNotifierInit::notifier, t.notifier);
  t.activate();
  EXPECT_TRUE(t.queued());
  EXPECT_GE(t.expiry, KYTTimerCmd::lastSystemTime());
  KYTSelectNotifier::run();  // the 1 ms command fires about 10 ms later
  EXPECT_EQ(1, fired);
}

// A notifier of another implementation: only what activation reaches.
class RecordingNotifier : public KYTEventNotifier {
 public:
  KYTIOClient* registeredReadClient(int) const override { return nullptr; }
  KYTIOClient* registeredWriteClient(int) const override { return nullptr; }
  KYTIOClient* registeredExceptionClient(int) const override { return nullptr; }
  void addReadClient(KYTIOClient&, int) override {}
  void addWriteClient(KYTIOClient&, int) override {}
  void addExceptionClient(KYTIOClient&, int) override {}
  void dropReadClient(int) override {}
  void dropWriteClient(int) override {}
  void dropExceptionClient(int) override {}
  void disable() override {}
  void enable() override {}
  void addEvent(KYTTimerCmd& command) override { added.emplace_back(&command, command.expiry); }
  void cancelEvent(KYTTimerCmd& command) override { cancelled.push_back(&command); }
  int resolution() override { return 10; }

  std::vector<std::pair<KYTTimerCmd*, KYTTimeInterval>> added;
  std::vector<KYTTimerCmd*> cancelled;
};

TEST(TimerCmd, ActivationOnAnotherNotifierSetsTheExpiryFromItsReadingThenAddsIt) {
  struct Case {
    int64_t clockUs;
    int32_t seconds;
    int16_t ms;
    KYTTimeInterval reading, expiry;
  };
  const Case cases[] = {
      {1000000000, 0, 0, {1000, 0}, {1000, 0}},
      {1234567891, 2, 500, {1234, 567}, {1237, 67}},
      {5000999999, 0, 2, {5000, 999}, {5001, 1}},
  };
  for (const Case& c : cases) {
    kyt_test::TestClock clock(c.clockUs);
    RecordingNotifier n;
    FnTimer t(&n, [] {}, c.seconds, c.ms);
    t.activate();
    EXPECT_EQ(c.reading, KYTTimerCmd::lastSystemTime()) << c.clockUs;
    ASSERT_EQ(1u, n.added.size());
    EXPECT_EQ(&t, n.added[0].first);
    EXPECT_EQ(c.expiry, n.added[0].second) << c.clockUs;
    EXPECT_EQ(c.expiry, t.expiry);
    t.deactivate();
    EXPECT_EQ(std::vector<KYTTimerCmd*>{&t}, n.cancelled);
  }
}

TEST(TimerCmd, StreamsItsExpiry) {
  KYTSelectNotifier n;
  FnTimer t(&n, [] {});
  t.expiry = KYTTimeInterval(12, 34);
  std::ostringstream out;
  out << t;
  EXPECT_EQ("Seconds:12; Milliseconds34", out.str());
}

}  // namespace

namespace {

// With a resolution of 0 a due command would be asked for at once, for ever.
void queueWithZeroResolution() {
  dup2(2, 1);  // the report goes to standard output
  KYTEventNotifierImp::defaultResolution = 0;
  KYTSelectNotifier n;
  kyt_test::FnTimer t(&n, [] {}, 0, 0);
  t.activate();
}

TEST(NotifierDeathTest, AZeroResolutionIsAFatalInternalError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(queueWithZeroResolution(), "KYTEventNotifierImp: BAD TIMER VALUES!");
  EXPECT_EQ(10, KYTEventNotifierImp::defaultResolution);
}

}  // namespace
