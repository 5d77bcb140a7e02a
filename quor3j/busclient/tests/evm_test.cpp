// Client timers and events on a host loop.
#include <signal.h>

#include <string>
#include <vector>

#include "busclient/tests/bus_fixture.h"

using q3test::FakeClock;
using q3test::PollLoop;
using q3test::SessionFixture;

namespace {

struct Log {
  std::vector<std::string> calls;
  ryx_Session session = nullptr;
  void* removeInCallback = nullptr;  // an id removed by the first callback
  bool removeIsTimer = true;
  void* self = nullptr;
};

struct Tagged {
  Log* log;
  std::string name;
};

void Record(ryx_Session, void* closure, int, void*) {
  Tagged* t = static_cast<Tagged*>(closure);
  t->log->calls.push_back(t->name);
}

TEST(TimerList, EqualDeadlinesFireInOrderAndLaterOnesWait) {
  FakeClock clock;
  _ryx_TimerList* list = nullptr;
  ASSERT_EQ(0, _ryx_timLst_Create(&list, 2));  // grows while adding
  Log log;
  std::vector<Tagged> tags;
  for (const char* n : {"a", "b", "c", "d", "e", "f", "g"}) tags.push_back({&log, n});
  _ryx_Timer* id;
  // Deadlines: b, d, f at +50; a, c, e, g at +10, interleaved in adding order.
  for (size_t i = 0; i < tags.size(); ++i)
    ASSERT_EQ(0, _ryx_timLst_AddTimer(&id, list, nullptr, i % 2 ? 50 : 10, Record, &tags[i]));
  clock.Advance(11);
  _ryx_TimeVal delay;
  EXPECT_EQ(0, _ryx_timLst_CheckTimers(list, &delay));
  EXPECT_EQ((std::vector<std::string>{"a", "c", "e", "g"}), log.calls);
  EXPECT_EQ(39, delay.sec * 1000 + delay.msec);
  clock.Advance(40);
  EXPECT_EQ(RYX_TIMLST_NO_TIMERS, _ryx_timLst_CheckTimers(list, &delay));
  EXPECT_EQ((std::vector<std::string>{"a", "c", "e", "g", "b", "d", "f"}), log.calls);
  EXPECT_EQ(0, _ryx_timLst_Destroy(list));
}

// A timer set for 0 ms is due at the next check, ahead of timers whose
// deadline is this same millisecond (those wait for the clock to pass it, and
// the owner is asked for 1 ms then, never for a 0 ms call that finds nothing
// due).
TEST(TimerList, ZeroMillisecondTimersAreDueAtTheNextCheck) {
  FakeClock clock;
  _ryx_TimerList* list = nullptr;
  ASSERT_EQ(0, _ryx_timLst_Create(&list, 4));
  std::vector<int64_t> asked;  // delays given to the owner, -1: none
  auto update = [](void* c, const _ryx_TimeVal* d) {
    static_cast<std::vector<int64_t>*>(c)->push_back(d ? d->sec * 1000 + d->msec : -1);
  };
  ASSERT_EQ(0, _ryx_timLst_SetUpdateProc(list, update, &asked));
  Log log;
  std::vector<Tagged> tags;
  for (const char* n : {"one", "zero", "zero2", "later", "reset"}) tags.push_back({&log, n});
  _ryx_Timer* id;
  _ryx_Timer* reset;
  ASSERT_EQ(0, _ryx_timLst_AddTimer(&id, list, nullptr, 1, Record, &tags[0]));
  ASSERT_EQ(0, _ryx_timLst_AddTimer(&reset, list, nullptr, 500, Record, &tags[4]));
  clock.Advance(1);  // "one" is due after this millisecond
  ASSERT_EQ(0, _ryx_timLst_AddTimer(&id, list, nullptr, 0, Record, &tags[1]));
  ASSERT_EQ(0, _ryx_timLst_AddTimer(&id, list, nullptr, 0, Record, &tags[2]));
  ASSERT_EQ(0, _ryx_timLst_AddTimer(&id, list, nullptr, 1, Record, &tags[3]));
  EXPECT_EQ((std::vector<int64_t>{1, 0}), asked);
  _ryx_TimeVal delay;
  EXPECT_EQ(0, _ryx_timLst_CheckTimers(list, &delay));
  EXPECT_EQ((std::vector<std::string>{"zero", "zero2"}), log.calls);
  EXPECT_EQ(1, delay.sec * 1000 + delay.msec);
  EXPECT_EQ(1, asked.back());
  // Nothing more is due within this millisecond, however often checked.
  EXPECT_EQ(0, _ryx_timLst_CheckTimers(list, &delay));
  EXPECT_EQ(2u, log.calls.size());
  EXPECT_EQ(1, delay.sec * 1000 + delay.msec);
  // Reset to 0 ms: due at once, ahead of "one".
  ASSERT_EQ(0, _ryx_timLst_ResetTimer(list, reset, 0));
  EXPECT_EQ(0, asked.back());
  EXPECT_EQ(0, _ryx_timLst_CheckTimers(list, &delay));
  EXPECT_EQ((std::vector<std::string>{"zero", "zero2", "reset"}), log.calls);
  clock.Advance(1);
  EXPECT_EQ(0, _ryx_timLst_CheckTimers(list, &delay));
  EXPECT_EQ((std::vector<std::string>{"zero", "zero2", "reset", "one"}), log.calls);
  clock.Advance(1);
  EXPECT_EQ(RYX_TIMLST_NO_TIMERS, _ryx_timLst_CheckTimers(list, &delay));
  EXPECT_EQ("later", log.calls.back());
  EXPECT_EQ(0, _ryx_timLst_Destroy(list));
}

TEST(TimerList, ManyTimersComeOutSorted) {
  FakeClock clock;
  _ryx_TimerList* list = nullptr;
  ASSERT_EQ(0, _ryx_timLst_Create(&list, 256));
  struct Seen {
    std::vector<int> order;
  } seen;
  static Seen* current;
  current = &seen;
  std::vector<int> ms(600);
  _ryx_Timer* id;
  for (int i = 0; i < 600; ++i) {
    ms[i] = (i * 7919) % 1000;  // a permutation-like spread with repeats
    ASSERT_EQ(0, _ryx_timLst_AddTimer(
                     &id, list, nullptr, uint32_t(ms[i]),
                     [](ryx_Session, void* c, int, void*) {
                       current->order.push_back(int(reinterpret_cast<intptr_t>(c)));
                     },
                     reinterpret_cast<void*>(intptr_t(i))));
  }
  clock.Advance(1001);
  _ryx_timLst_CheckTimers(list, nullptr);
  ASSERT_EQ(600u, seen.order.size());
  for (size_t k = 1; k < seen.order.size(); ++k) {
    int a = seen.order[k - 1], b = seen.order[k];
    ASSERT_TRUE(ms[a] < ms[b] || (ms[a] == ms[b] && a < b)) << k;
  }
  _ryx_timLst_Destroy(list);
}

TEST(TimerList, CallbackRemovesItselfAndOthersAndResetMoves) {
  FakeClock clock;
  _ryx_TimerList* list = nullptr;
  ASSERT_EQ(0, _ryx_timLst_Create(&list, 256));
  struct Ctx {
    _ryx_TimerList* list;
    _ryx_Timer* me = nullptr;
    _ryx_Timer* victim = nullptr;
    _ryx_Timer* moved = nullptr;
    std::vector<std::string> calls;
  } ctx;
  ctx.list = list;
  auto first = [](ryx_Session, void* c, int, void* id) {
    Ctx* x = static_cast<Ctx*>(c);
    x->calls.push_back("first");
    EXPECT_EQ(0, _ryx_timLst_RemoveTimer(x->list, static_cast<_ryx_Timer*>(id)));  // itself
    EXPECT_EQ(0, _ryx_timLst_RemoveTimer(x->list, x->victim));  // due in the same check
    EXPECT_EQ(0, _ryx_timLst_ResetTimer(x->list, x->moved, 100));  // also due: moved away
  };
  auto other = [](ryx_Session, void* c, int, void*) {
    static_cast<Ctx*>(c)->calls.push_back("other");
  };
  ASSERT_EQ(0, _ryx_timLst_AddRepeatingTimer(&ctx.me, list, nullptr, 5, first, &ctx));
  ASSERT_EQ(0, _ryx_timLst_AddTimer(&ctx.victim, list, nullptr, 5, other, &ctx));
  ASSERT_EQ(0, _ryx_timLst_AddTimer(&ctx.moved, list, nullptr, 5, other, &ctx));
  clock.Advance(6);
  _ryx_timLst_CheckTimers(list, nullptr);
  EXPECT_EQ((std::vector<std::string>{"first"}), ctx.calls);
  EXPECT_EQ(1, list->count);  // only the moved timer is left
  EXPECT_EQ(RYX_TIMLST_INVALID_ID, _ryx_timLst_ResetTimer(list, nullptr, 1));
  clock.Advance(99);
  _ryx_timLst_CheckTimers(list, nullptr);
  EXPECT_EQ(1u, ctx.calls.size());
  clock.Advance(2);
  _ryx_timLst_CheckTimers(list, nullptr);
  EXPECT_EQ((std::vector<std::string>{"first", "other"}), ctx.calls);
  EXPECT_EQ(0, list->count);
  _ryx_timLst_Destroy(list);
}

TEST(TimerList, RepeatingTimerRearmsFromTheFiringTime) {
  FakeClock clock;
  _ryx_TimerList* list = nullptr;
  ASSERT_EQ(0, _ryx_timLst_Create(&list, 256));
  _ryx_Timer* id;
  auto slow = [](ryx_Session, void*, int, void*) { FakeClock::nowMs += 7000; };
  ASSERT_EQ(0, _ryx_timLst_AddRepeatingTimer(&id, list, nullptr, 60000, slow, nullptr));
  int64_t start = FakeClock::nowMs;
  clock.Advance(65000);  // fires 5 s late
  _ryx_timLst_CheckTimers(list, nullptr);
  ASSERT_EQ(1, list->count);
  int64_t deadline = id->deadline.sec * 1000 + id->deadline.msec;
  EXPECT_EQ(start + 65000 + 60000, deadline);
  _ryx_timLst_Destroy(list);
}

TEST(TimerList, DestroyFromInsideACallbackFreesAfterTheCheck) {
  FakeClock clock;
  _ryx_TimerList* list = nullptr;
  ASSERT_EQ(0, _ryx_timLst_Create(&list, 256));
  static int later;
  later = 0;
  _ryx_Timer* id;
  auto destroy = [](ryx_Session, void* c, int, void*) {
    _ryx_timLst_Destroy(static_cast<_ryx_TimerList*>(c));
  };
  auto mark = [](ryx_Session, void*, int, void*) { ++later; };
  ASSERT_EQ(0, _ryx_timLst_AddTimer(&id, list, nullptr, 1, destroy, list));
  ASSERT_EQ(0, _ryx_timLst_AddTimer(&id, list, nullptr, 1, mark, nullptr));
  clock.Advance(2);
  _ryx_timLst_CheckTimers(list, nullptr);  // ASan: no use after free
  EXPECT_EQ(0, later);
}

TEST(EventLayer, OneHostTimerDrivesTheSessionTimers) {
  SessionFixture f(true);
  Log log;
  std::vector<Tagged> tags{{&log, "slow"}, {&log, "fast"}, {&log, "mid"}};
  void* id;
  ASSERT_EQ(0, ryxevm_AddTimer(f.session, &id, 120, Record, &tags[0]));
  ASSERT_EQ(0, ryxevm_AddTimer(f.session, &id, 20, Record, &tags[1]));
  ASSERT_EQ(0, ryxevm_AddTimer(f.session, &id, 60, Record, &tags[2]));
  EXPECT_EQ(1, f.loop.LiveTimers());
  EXPECT_EQ(1, f.loop.addTimerCalls);
  EXPECT_GE(f.loop.resetTimerCalls, 1);  // moved earlier for "fast"
  ASSERT_TRUE(f.loop.RunUntil([&] { return log.calls.size() == 3; }));
  EXPECT_EQ((std::vector<std::string>{"fast", "mid", "slow"}), log.calls);
  EXPECT_EQ(0, f.loop.LiveTimers());
}

TEST(EventLayer, ResultCodes) {
  SessionFixture sync(false);
  void* id = nullptr;
  auto cb = [](ryx_Session, void*, int, void*) {};
  EXPECT_EQ(RYXEVM_SYNC_SESSION, ryxevm_AddTimer(sync.session, &id, 10, cb, nullptr));
  EXPECT_EQ(RYXEVM_SYNC_SESSION, ryxevm_AddIo(sync.session, &id, 0, 1, cb, nullptr));
  EXPECT_EQ(RYXEVM_SYNC_SESSION, ryxevm_AddSignal(sync.session, &id, SIGUSR1, cb, nullptr));
  EXPECT_EQ(RYXEVM_INIT_FAILURE, ryxevm_AddTimer(nullptr, &id, 10, cb, nullptr));
  EXPECT_EQ(RYXEVM_INVALID_ID, ryxevm_ResetTimer(nullptr, id, 10));
  EXPECT_EQ(RYXEVM_INVALID_ID, ryxevm_RemoveTimer(nullptr, id));
  EXPECT_EQ(RYXEVM_INIT_FAILURE, ryxevm_AddIo(nullptr, &id, 0, 1, cb, nullptr));

  SessionFixture f(true);
  EXPECT_EQ(RYXEVM_INVALID_INTERVAL, ryxevm_AddRepeatingTimer(f.session, &id, 0, cb, nullptr));
  EXPECT_EQ(RYXEVM_INVALID_ID, ryxevm_RemoveTimer(f.session, nullptr));
  EXPECT_EQ(RYXEVM_INVALID_ID, ryxevm_RemoveIo(f.session, nullptr));
  // An id of the other kind, and a record marked removed, are refused.
  void* timer;
  ASSERT_EQ(0, ryxevm_AddTimer(f.session, &timer, 1000, cb, nullptr));
  void* io;
  ASSERT_EQ(0, ryxevm_AddIo(f.session, &io, 0, 1, cb, nullptr));
  EXPECT_EQ(RYXEVM_INVALID_ID, ryxevm_RemoveSignal(f.session, io));
  struct {
    uint32_t magic;
    int kind;
    void* rest[3];
  } removed{0xBA89918Bu, 1, {nullptr, nullptr, nullptr}};
  EXPECT_EQ(RYXEVM_INVALID_ID, ryxevm_RemoveIo(f.session, &removed));
  EXPECT_EQ(0x45766E74u, *static_cast<uint32_t*>(io));
  EXPECT_EQ(0, ryxevm_RemoveIo(f.session, io));
  // A refused host timer is reported, not hidden.
  f.loop.failAddTimer = 1;
  EXPECT_EQ(0, ryxevm_RemoveTimer(f.session, timer));
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, ryxevm_AddTimer(f.session, &timer, 10, cb, nullptr));
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStderr().find("Critical error: low level timer failure"));
  f.loop.failAddTimer = 0;
}

TEST(EventLayer, DescriptorEventsShareOneRegistrationAndSurviveRemoval) {
  SessionFixture f(true);
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  struct Ctx {
    ryx_Session s;
    std::vector<std::string> calls;
    void* second = nullptr;
    void* first = nullptr;
  } ctx{f.session, {}};
  auto first = [](ryx_Session s, void* c, int kind, void*) {
    Ctx* x = static_cast<Ctx*>(c);
    EXPECT_EQ(1, kind);
    x->calls.push_back("first");
    EXPECT_EQ(0, ryxevm_RemoveIo(s, x->second));  // not called in this dispatch
  };
  auto second = [](ryx_Session, void* c, int, void*) {
    static_cast<Ctx*>(c)->calls.push_back("second");
  };
  ASSERT_EQ(0, ryxevm_AddIo(f.session, &ctx.first, fds[0], 1, first, &ctx));
  ASSERT_EQ(0, ryxevm_AddIo(f.session, &ctx.second, fds[0], 1, second, &ctx));
  void* other;
  ASSERT_EQ(0, ryxevm_AddIo(f.session, &other, fds[0], 4, second, &ctx));
  EXPECT_EQ(2, f.loop.LiveIo());  // (fd, read) and (fd, exceptional)
  ASSERT_EQ(1, write(fds[1], "x", 1));
  f.loop.RunOnce(1000);
  EXPECT_EQ((std::vector<std::string>{"first"}), ctx.calls);
  EXPECT_EQ(0, ryxevm_RemoveIo(f.session, ctx.first));
  EXPECT_EQ(1, f.loop.LiveIo());
  EXPECT_EQ(0, ryxevm_RemoveIo(f.session, other));
  EXPECT_EQ(0, f.loop.LiveIo());
  close(fds[0]);
  close(fds[1]);
}

// A writability wait comes and goes once per blocked write: its records are
// kept for the next one, and the id of a removed event stays refused.
TEST(EventLayer, RemovedEventRecordsServeTheNextWaitAndOldIdsStayRefused) {
  SessionFixture f(true);
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  auto cb = [](ryx_Session, void*, int, void*) {};
  void* first = nullptr;
  ASSERT_EQ(0, ryxevm_AddIo(f.session, &first, fds[1], RYXEVM_WRITE, cb, nullptr));
  EXPECT_EQ(1, f.loop.LiveIo());
  ASSERT_EQ(0, ryxevm_RemoveIo(f.session, first));
  EXPECT_EQ(0, f.loop.LiveIo());
  EXPECT_EQ(RYXEVM_INVALID_ID, ryxevm_RemoveIo(f.session, first));
  for (int round = 0; round < 3; ++round) {
    void* again = nullptr;
    ASSERT_EQ(0, ryxevm_AddIo(f.session, &again, fds[1], RYXEVM_WRITE, cb, nullptr));
    EXPECT_EQ(first, again);  // the same record, registered anew
    EXPECT_EQ(1, f.loop.LiveIo());
    ASSERT_EQ(0, ryxevm_RemoveIo(f.session, again));
    EXPECT_EQ(0, f.loop.LiveIo());
  }
  // Two at once: one kept record, one new; both work and both go.
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(0, ryxevm_AddIo(f.session, &a, fds[1], RYXEVM_WRITE, cb, nullptr));
  ASSERT_EQ(0, ryxevm_AddIo(f.session, &b, fds[0], RYXEVM_READ, cb, nullptr));
  EXPECT_NE(a, b);
  EXPECT_EQ(2, f.loop.LiveIo());
  EXPECT_EQ(0, ryxevm_RemoveIo(f.session, b));
  EXPECT_EQ(0, ryxevm_RemoveIo(f.session, a));
  EXPECT_EQ(RYXEVM_INVALID_ID, ryxevm_RemoveIo(f.session, b));
  EXPECT_EQ(0, f.loop.LiveIo());
  close(fds[0]);
  close(fds[1]);
}

// One firing of the host timer runs a 0 ms client timer; the host timer is
// not armed again for it.
TEST(EventLayer, ZeroMillisecondTimerRunsInOneHostFiring) {
  FakeClock clock;
  SessionFixture f(true);
  Log log;
  Tagged zero{&log, "zero"};
  void* id;
  ASSERT_EQ(0, ryxevm_AddTimer(f.session, &id, 0, Record, &zero));
  EXPECT_EQ(1, f.loop.addTimerCalls);
  EXPECT_EQ(0, f.loop.lastTimerMs);
  f.loop.FireAllTimers();  // the clock has not moved
  EXPECT_EQ((std::vector<std::string>{"zero"}), log.calls);
  EXPECT_EQ(0, f.loop.LiveTimers());
  EXPECT_EQ(1, f.loop.addTimerCalls);
}

TEST(EventLayer, SignalsAndCleanUpOfAllRegistrations) {
  SessionFixture f(true);
  Log log;
  Tagged a{&log, "a"}, b{&log, "b"};
  void* id;
  ASSERT_EQ(0, ryxevm_AddSignal(f.session, &id, SIGUSR2, Record, &a));
  ASSERT_EQ(0, ryxevm_AddSignal(f.session, &id, SIGUSR2, Record, &b));
  EXPECT_EQ(1, f.loop.LiveSignals());
  raise(SIGUSR2);
  f.loop.RunOnce(100);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), log.calls);
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  ASSERT_EQ(0, ryxevm_AddIo(f.session, &id, fds[0], 1, Record, &a));
  ASSERT_EQ(0, ryxevm_AddTimer(f.session, &id, 5000, Record, &a));
  ASSERT_EQ(0, ryx_TermSession(f.session));
  EXPECT_EQ(0, f.loop.LiveSignals());
  EXPECT_EQ(0, f.loop.LiveIo());
  EXPECT_EQ(0, f.loop.LiveTimers());
  close(fds[0]);
  close(fds[1]);
}

TEST(EventLayer, SessionTerminatedInATimerIsFreedAfterTheCheck) {
  SessionFixture f(true);
  struct Ctx {
    int destroyed = 0;
    int seenInCallback = -1;
    int laterCalls = 0;
  } ctx;
  f.session->destroyed = &ctx.destroyed;
  auto term = [](ryx_Session s, void* c, int, void*) {
    Ctx* x = static_cast<Ctx*>(c);
    EXPECT_EQ(0, ryx_Term(s));
    x->seenInCallback = x->destroyed;
  };
  auto later = [](ryx_Session, void* c, int, void*) { ++static_cast<Ctx*>(c)->laterCalls; };
  void* id;
  ASSERT_EQ(0, ryxevm_AddTimer(f.session, &id, 1, term, &ctx));
  ASSERT_EQ(0, ryxevm_AddTimer(f.session, &id, 1, later, &ctx));
  ASSERT_TRUE(f.loop.RunUntil([&] { return ctx.destroyed == 1; }));
  f.session = nullptr;
  EXPECT_EQ(0, ctx.seenInCallback);
  EXPECT_EQ(0, ctx.laterCalls);
}

TEST(EventLayer, LateTimerRaisesOneStarvationAdvisory) {
  FakeClock clock;
  SessionFixture f(true);
  void* id;
  auto cb = [](ryx_Session, void*, int, void*) {};
  ASSERT_EQ(0, ryxevm_AddTimer(f.session, &id, 10, cb, nullptr));
  ASSERT_EQ(0, ryxevm_AddTimer(f.session, &id, 20, cb, nullptr));
  clock.Advance(10 + 6000);
  f.loop.FireAllTimers();
  ASSERT_EQ(1u, f.delivered.size());
  EXPECT_EQ("_RYX.WARN.SYSTEM.EVENTLOOP.STARVATION", f.delivered[0].subject);
  EXPECT_EQ(RYXMSG_TYPE_MSG, f.delivered[0].type);
  uint32_t offset = 0;
  ASSERT_EQ(0, ryxmsg_GetConv(f.session, f.delivered[0].bytes.data(), "fireoffset",
                              RYXMSG_TYPE_UINT, 4, &offset));
  EXPECT_EQ(6000u, offset);
  // A timely firing raises nothing.
  ASSERT_EQ(0, ryxevm_AddTimer(f.session, &id, 10, cb, nullptr));
  clock.Advance(11);
  f.loop.FireAllTimers();
  EXPECT_EQ(1u, f.delivered.size());
}

}  // namespace

namespace {

// A timer callback that runs a nested host loop still gets the other timers
// served inside it.
TEST(EventLayer, NestedLoopInsideATimerCallback) {
  SessionFixture f(true);
  static std::vector<std::string> calls;
  calls.clear();
  auto nested = [](ryx_Session, void*, int, void*) { calls.push_back("nested"); };
  static const auto leave = [](ryx_Session s, void*, int, void*) {
    calls.push_back("leave");
    s->evm->ExitLoop(s->evmContext);
  };
  // The timer that leaves the nested loop is added by the outer callback:
  // one added beside the outer timer could fall due in the same check as it
  // on a busy machine, and a check runs the timers it found due one after
  // another, so the nested loop would wait for it for ever.
  auto outer = [](ryx_Session s, void* c, int, void*) {
    calls.push_back("outer-begin");
    void* id;
    EXPECT_EQ(0, ryxevm_AddTimer(s, &id, 5, reinterpret_cast<ryxevm_Proc>(c), nullptr));
    EXPECT_EQ(0, ryxevm_AddTimer(s, &id, 40, leave, nullptr));
    s->evm->MainLoop(s->evmContext);
    calls.push_back("outer-end");
  };
  void* id;
  ASSERT_EQ(0, ryxevm_AddTimer(f.session, &id, 1, outer,
                               reinterpret_cast<void*>(static_cast<ryxevm_Proc>(nested))));
  ASSERT_TRUE(f.loop.RunUntil([&] { return calls.size() >= 4; }));
  EXPECT_EQ((std::vector<std::string>{"outer-begin", "nested", "leave", "outer-end"}), calls);
}

}  // namespace
