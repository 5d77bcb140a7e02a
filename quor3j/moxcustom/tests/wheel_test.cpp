/*
 * Checks which wheel and slot a delay chooses, when timers fire, and what cancelling, resetting or
 * rearming does, also from a timer's own callback. The Wheels fixture puts a context on a clock
 * set by hand, and RunWheels moves that clock and calls the wheels that fall due, so no real time
 * passes. Callbacks receive a pointer to a small struct and record their runs in it, which the
 * test then compares with the expected order and times. The parameterized fixtures derive from
 * Wheels and run one test body over a table of delays, holds or callback actions.
 */
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "moxcustom/MoxCustom.h"
#include "moxcustom/tests/custom_helpers.h"

namespace {

using customtest::kEarlyMs;
using customtest::Ms;
using customtest::RunWheels;
using customtest::TestClock;

// A context on the test clock for each test.
class Wheels : public testing::Test {
 protected:
  // Constructed with the fixture, before SetUp makes the context, and destroyed after TearDown has
  // deleted it, so the context lives wholly on test time. Each test starts at 1000000 ms.
  TestClock clock;
  kytMoxContext* ctx = nullptr;
  void SetUp() override {
    // A context left over from another test would keep the new one from getting the notifier and
    // the wheels.
    ASSERT_EQ(0, kytMoxContext::numContexts);
    ctx = new kytMoxContext;
  }
  void TearDown() override { delete ctx; }
};

// Both vectors grow together in Record, so order[i] and at[i] describe the same firing.
struct Fired {
  std::vector<int> order;
  std::vector<int64_t> at;
};

struct Probe {
  Fired* fired;
  int tag;
};

void Record(void* closure, _MoxEventId*) {
  auto* p = static_cast<Probe*>(closure);
  p->fired->order.push_back(p->tag);
  p->fired->at.push_back(TestClock::nowMs);
}

TEST_F(Wheels, LayoutOfTheFourWheels) {
  // The slot count is the span in ticks plus two: 10000 / 25 + 2 = 402, 200000 / 1000 + 2 = 202,
  // 10000000 / 10000 + 2 = 1002. The immediate wheel has one slot and no tick.
  struct Row {
    unsigned slots;
    int32_t tickMs;
    int32_t spanMs;
  } rows[] = {{1, 0, 0}, {402, 25, 10000}, {202, 1000, 200000}, {1002, 10000, 10000000}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].slots, ctx->wheels[i]->numSlots);
    EXPECT_EQ(rows[i].tickMs, ctx->wheels[i]->tickMs);
    EXPECT_EQ(rows[i].spanMs, ctx->wheels[i]->spanMs);
    EXPECT_TRUE(ctx->wheels[i]->queued());
  }
  // A second context gets neither the notifier nor wheels.
  void* other = nullptr;
  EXPECT_EQ(EVM_CST_CONTEXT_EXISTS, moxevm_MakeCst(&other));
  EXPECT_EQ(nullptr, other);
  EXPECT_EQ(1, kytMoxContext::numContexts);
}

struct Placement {
  int ms;
  int wheel;
  int ahead;  // slots after the current one
};
void PrintTo(const Placement& p, std::ostream* os) { *os << p.ms << " ms"; }

class WheelPlacement : public Wheels, public testing::WithParamInterface<Placement> {};

TEST_P(WheelPlacement, DelayChoosesWheelAndSlot) {
  const Placement& p = GetParam();
  MOXTimerGroupMgr* w = ctx->wheels[p.wheel];
  // Move the wheel off slot 0 first.
  RunWheels(ctx, TestClock::nowMs + 10 * 1000 + 37, 25);
  // Read just before adding, because the expected slot is counted from here and the run above has
  // moved it.
  int current = w->currentSlot;
  moxTimer* t = MoxCstAddTimer(ctx, p.ms, [](void*, _MoxEventId*) {}, nullptr);
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(w, t->manager);
  // Delays round up to whole ticks: 26 ms takes two ticks of 25, 9999 ms takes 400. The modulo
  // covers the wrap: 400 slots after slot 5 of wheel 1 is 405 % 402 = 3.
  EXPECT_EQ(&w->slots[(static_cast<unsigned>(current + p.ahead)) % w->numSlots], t->group);
  EXPECT_TRUE(t->active());
  MoxCstRemoveTimer(ctx, t);
}

// The values sit on the borders: 9999 and 10000 part wheels 1 and 2, 199999 and 200000 part wheels
// 2 and 3. 50000000 exceeds the longest span and is held to its 1000 ticks.
INSTANTIATE_TEST_SUITE_P(Delays, WheelPlacement,
                         testing::Values(Placement{0, 0, 0}, Placement{-5, 0, 0},
                                         Placement{1, 1, 1}, Placement{25, 1, 1},
                                         Placement{26, 1, 2}, Placement{9999, 1, 400},
                                         Placement{10000, 2, 10}, Placement{199999, 2, 200},
                                         Placement{200000, 3, 20},
                                         Placement{50000000, 3, 1000}));

struct Timing {
  int ms;
  int64_t dueMs;  // when it should fire (the span for longer delays)
  int64_t tickMs;
  int64_t stepMs;  // how finely the test moves the clock
};
void PrintTo(const Timing& t, std::ostream* os) { *os << t.ms << " ms"; }

class WheelTiming : public Wheels, public testing::WithParamInterface<Timing> {};

TEST_P(WheelTiming, FiresWithinTwoTicksOfItsDelay) {
  const Timing& t = GetParam();
  RunWheels(ctx, TestClock::nowMs + 13, 1);  // an arbitrary phase
  Fired fired;
  Probe probe{&fired, 1};
  const int64_t start = TestClock::nowMs;
  ASSERT_NE(nullptr, MoxCstAddTimer(ctx, t.ms, Record, &probe));
  // The run ends at the latest allowed moment, so a timer that is later than that shows up as a
  // count of zero.
  RunWheels(ctx, start + t.dueMs + 2 * t.tickMs + t.stepMs, t.stepMs);
  ASSERT_EQ(1u, fired.at.size());
  // RunWheels may call a wheel up to 9 ms early, hence the lower bound: a 100 ms timer may fire
  // from 91 to 151 ms after start.
  EXPECT_GE(fired.at[0] - start, t.dueMs - kEarlyMs);
  EXPECT_LE(fired.at[0] - start, t.dueMs + 2 * t.tickMs + t.stepMs);
}

INSTANTIATE_TEST_SUITE_P(Delays, WheelTiming,
                         testing::Values(Timing{1, 1, 25, 1}, Timing{100, 100, 25, 1},
                                         Timing{9999, 9999, 25, 1},
                                         Timing{10000, 10000, 1000, 5},
                                         Timing{200000, 200000, 10000, 100},
                                         Timing{50000000, 10000000, 10000, 1000}));

TEST_F(Wheels, LateTickProcessesEverySlotPassedInOrder) {
  MOXTimerGroupMgr* w = ctx->wheels[1];
  Fired fired;
  Probe probes[5];
  // Added longest delay first, so the expected order 0 to 4 can come only from the slots, not from
  // the order of adding.
  for (int i = 4; i >= 0; --i) {
    probes[i] = Probe{&fired, i};
    ASSERT_NE(nullptr, MoxCstAddTimer(ctx, 25 * (i + 1), Record, &probes[i]));
  }
  const int before = w->currentSlot;
  TestClock::nowMs += 8 * 25 + 10;  // eight ticks at once: slots 0 to 7
  // RunWheels takes a wheel off the queue before calling it; this direct call does the same.
  w->deactivate();
  w->processTimerEvent();
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), fired.order);
  EXPECT_EQ(static_cast<int>((static_cast<unsigned>(before) + 8) % w->numSlots), w->currentSlot);
  // After catching up, the next tick lies ahead of the clock and the wheel is queued for it.
  EXPECT_GT(Ms(w->nextTick), TestClock::nowMs);
  EXPECT_TRUE(w->queued());
}

// The loop was held (a slow callback) while the wheels' ticks passed; a timer
// added or reset at the end of the hold counts its delay from then, also
// when the hold is longer than its wheel's span.
struct Held {
  int ms;
  int64_t holdMs;
  bool reset;  // reset at the end of the hold instead of added then
  int64_t tickMs;
  int64_t stepMs;
};
void PrintTo(const Held& h, std::ostream* os) {
  *os << h.ms << " ms " << (h.reset ? "reset" : "added") << " after a hold of " << h.holdMs << " ms";
}

class HeldLoop : public Wheels, public testing::WithParamInterface<Held> {};

TEST_P(HeldLoop, ATimerArmedAfterTheHoldFiresAfterItsDelay) {
  const Held& h = GetParam();
  RunWheels(ctx, TestClock::nowMs + 13, 1);
  Fired fired;
  Probe probe{&fired, 1};
  // The timer to be reset is armed before the hold. With 400 ms against a hold of 600, its old due
  // time passes while no wheel runs, and the reset must replace it.
  moxTimer* t = h.reset ? MoxCstAddTimer(ctx, h.ms, Record, &probe) : nullptr;
  TestClock::nowMs += h.holdMs;  // no wheel runs meanwhile
  const int64_t start = TestClock::nowMs;
  if (h.reset)
    MoxCstResetTimer(ctx, t, h.ms);
  else
    t = MoxCstAddTimer(ctx, h.ms, Record, &probe);
  ASSERT_NE(nullptr, t);
  RunWheels(ctx, start + h.ms + 2 * h.tickMs + h.stepMs, h.stepMs);
  ASSERT_EQ(1u, fired.at.size());
  // A hold of 600 ms covers 24 ticks of wheel 1. Counted from the wheel's old position, a 400 ms
  // timer would be overdue at once, and this bound would catch it.
  EXPECT_GE(fired.at[0] - start, h.ms - kEarlyMs);
  EXPECT_LE(fired.at[0] - start, h.ms + 2 * h.tickMs + h.stepMs);
}

INSTANTIATE_TEST_SUITE_P(Holds, HeldLoop,
                         testing::Values(Held{400, 600, false, 25, 1},
                                         Held{400, 600, true, 25, 1},
                                         Held{10000, 2500, false, 1000, 5},
                                         Held{400, 12000, false, 25, 1},          // > wheel 1's span
                                         Held{10000, 250000, false, 1000, 5},     // > wheel 2's span
                                         Held{10000, 250000, true, 1000, 5},
                                         Held{200000, 10100000, false, 10000, 100}));  // > wheel 3's

// A timer armed again by each firing (repeating, or reset in its callback)
// fires once when a held loop lets the wheel catch up, then after its delay.
struct Rearmed {
  kytMoxContext* ctx;
  bool resetInCallback;
  std::vector<int64_t> at;
};

void RecordAndRearm(void* closure, _MoxEventId* id) {
  auto* r = static_cast<Rearmed*>(closure);
  r->at.push_back(TestClock::nowMs);
  // The same 100 ms as the repeating timer, so both ways meet the same bounds.
  if (r->resetInCallback) MoxCstResetTimer(r->ctx, reinterpret_cast<moxTimer*>(id), 100);
}

class RearmedAfterAHold : public Wheels, public testing::WithParamInterface<bool> {};

TEST_P(RearmedAfterAHold, FiresOnceForTheHoldNotOncePerMissedTick) {
  Rearmed r{ctx, GetParam(), {}};
  // Set up directly because setTimer takes the repeat flag as its last argument: 1 repeats, 0
  // leaves the rearming to the callback.
  auto* t = new moxTimer;
  t->setTimer(ctx, 100, RecordAndRearm, &r, r.resetInCallback ? 0 : 1);
  const int64_t start = TestClock::nowMs;
  RunWheels(ctx, start + 250, 1);
  ASSERT_EQ(2u, r.at.size());
  TestClock::nowMs += 1000;  // held: forty ticks of wheel 1 pass
  const int64_t resumed = TestClock::nowMs;
  // The target is the present time, so the clock stands still and only overdue wheels run.
  RunWheels(ctx, resumed, 1);
  // Rearmed from each missed tick, a 100 ms timer would fire on every fourth of the forty, about
  // ten times.
  ASSERT_EQ(3u, r.at.size()) << "one firing for the whole hold";
  EXPECT_EQ(resumed, r.at[2]);
  RunWheels(ctx, resumed + 100 + 2 * 25 + 1, 1);
  ASSERT_EQ(4u, r.at.size());
  EXPECT_GE(r.at[3] - resumed, 100 - kEarlyMs);
  // Each firing leaves the timer armed in both ways, so the test has to remove it.
  MoxCstRemoveTimer(ctx, t);
}

INSTANTIATE_TEST_SUITE_P(Ways, RearmedAfterAHold, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "ResetInItsCallback" : "Repeating");
                         });

struct Chain {
  kytMoxContext* ctx;
  int runs = 0;
};

void ZeroAgain(void* closure, _MoxEventId*) {
  auto* c = static_cast<Chain*>(closure);
  // Only the first run adds another timer; adding one on each run would keep a single processing
  // going without end.
  if (++c->runs == 1) MoxCstAddTimer(c->ctx, 0, ZeroAgain, c);
}

TEST_F(Wheels, ZeroDelayRunsOnTheNextPassAndChainsInTheSameProcessing) {
  MOXTimerGroupMgr* w0 = ctx->wheels[0];
  RunWheels(ctx, TestClock::nowMs, 1);  // the first empty run of the immediate wheel
  EXPECT_FALSE(w0->queued());
  Chain chain{ctx};
  ASSERT_NE(nullptr, MoxCstAddTimer(ctx, 0, ZeroAgain, &chain));
  // The immediate wheel is queued only while it has something to run; adding the timer put it
  // back.
  EXPECT_TRUE(w0->queued());
  w0->deactivate();
  w0->processTimerEvent();
  EXPECT_EQ(2, chain.runs);
  EXPECT_TRUE(w0->slots[0].empty());
}

// What a timer's own callback does to it.
enum class Act { kNothing, kCancel, kReset, kResetThenCancel, kCancelThenReset };
struct SelfCase {
  const char* name;
  Act act;
  int expectedRuns;
};
void PrintTo(const SelfCase& c, std::ostream* os) { *os << c.name; }

struct SelfState {
  kytMoxContext* ctx;
  Act act;
  int runs = 0;
  std::vector<int64_t> at;
};

void SelfCallback(void* closure, _MoxEventId* id) {
  auto* s = static_cast<SelfState*>(closure);
  auto* t = reinterpret_cast<moxTimer*>(id);
  s->at.push_back(TestClock::nowMs);
  // Only the first run acts. A timer that it rearmed ends after its second run, so no case should
  // count more than two.
  if (++s->runs > 1) return;
  switch (s->act) {
    case Act::kNothing: break;
    case Act::kCancel: MoxCstRemoveTimer(s->ctx, t); break;
    case Act::kReset: MoxCstResetTimer(s->ctx, t, 500); break;
    case Act::kResetThenCancel:
      MoxCstResetTimer(s->ctx, t, 500);
      MoxCstRemoveTimer(s->ctx, t);
      break;
    case Act::kCancelThenReset:
      // The timer is used again after this cancel, so it must stay allocated until its callback
      // returns; the reset then takes the cancel back.
      MoxCstRemoveTimer(s->ctx, t);
      MoxCstResetTimer(s->ctx, t, 500);
      break;
  }
}

class TimerInCallback : public Wheels, public testing::WithParamInterface<SelfCase> {};

TEST_P(TimerInCallback, IsFreedOnceOrArmedAgain) {
  SelfState s{ctx, GetParam().act, 0, {}};
  const int64_t start = TestClock::nowMs;
  ASSERT_NE(nullptr, MoxCstAddTimer(ctx, 100, SelfCallback, &s));
  // Long enough for a second run near 600 ms and for an unwanted third to show.
  RunWheels(ctx, start + 2000, 1);
  ASSERT_EQ(GetParam().expectedRuns, s.runs);
  if (s.runs == 2) {
    // The new delay counts from the callback.
    EXPECT_GE(s.at[1] - s.at[0], 500 - kEarlyMs);
    // 500 ms plus two ticks of wheel 1.
    EXPECT_LE(s.at[1] - s.at[0], 550);
  }
  // Leaks or double frees are the sanitizer's to report.
}

INSTANTIATE_TEST_SUITE_P(
    Acts, TimerInCallback,
    testing::Values(SelfCase{"nothing", Act::kNothing, 1}, SelfCase{"cancel", Act::kCancel, 1},
                    SelfCase{"reset", Act::kReset, 2},
                    SelfCase{"reset_then_cancel", Act::kResetThenCancel, 1},
                    SelfCase{"cancel_then_reset", Act::kCancelThenReset, 2}),
    [](const testing::TestParamInfo<SelfCase>& i) { return std::string(i.param.name); });

TEST_F(Wheels, CancelledOrResetOutsideItsCallback) {
  Fired fired;
  Probe a{&fired, 1}, b{&fired, 2};
  const int64_t start = TestClock::nowMs;
  moxTimer* ta = MoxCstAddTimer(ctx, 100, Record, &a);
  moxTimer* tb = MoxCstAddTimer(ctx, 100, Record, &b);
  MoxCstRemoveTimer(ctx, ta);  // freed at once, never fires
  RunWheels(ctx, start + 50, 1);
  MoxCstResetTimer(ctx, tb, 300);  // counts from now
  RunWheels(ctx, start + 1000, 1);
  ASSERT_EQ((std::vector<int>{2}), fired.order);
  // Reset at 50 ms for another 300, so due at 350; its first delay would have fired it near 100.
  EXPECT_GE(fired.at[0] - start, 350 - kEarlyMs);
  EXPECT_LE(fired.at[0] - start, 350 + 50);
}

TEST_F(Wheels, NegativeDelayCountsAsZero) {
  Fired fired;
  Probe p{&fired, 1};
  moxTimer* t = MoxCstAddTimer(ctx, 100, Record, &p);
  MoxCstResetTimer(ctx, t, -1);
  // The reset moves the timer from wheel 1, where 100 ms had put it, to the immediate wheel.
  EXPECT_EQ(ctx->wheels[0], t->manager);
  RunWheels(ctx, TestClock::nowMs, 1);
  EXPECT_EQ(1u, fired.order.size());
}

TEST_F(Wheels, DestroyedContextFreesItsTimersWithoutCallingThem) {
  Fired fired;
  Probe p{&fired, 1};
  // At least one delay for each of the four wheels, the last beyond the longest span.
  for (int ms : {0, 5, 9999, 10000, 300000, 50000000})
    ASSERT_NE(nullptr, MoxCstAddTimer(ctx, ms, Record, &p));
  delete ctx;
  // Leaves nothing for TearDown to delete a second time.
  ctx = nullptr;
  EXPECT_EQ(0, kytMoxContext::numContexts);
  EXPECT_TRUE(fired.order.empty());
}

}  // namespace
