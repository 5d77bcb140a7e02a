#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "mox/session/MoxSession.h"
#include "mox/session/MoxSession_int.h"
#include "mox/session/tests/session_helpers.h"

namespace {

using sessiontest::FakeClock;
using sessiontest::Pipe;

// What the callbacks saw, in order.
struct Log {
  std::vector<std::string> calls;
  MoxSession* session = nullptr;
};

void IoNote(void* closure, int fd, _MoxEventId*) {
  static_cast<Log*>(closure)->calls.push_back("io" + std::to_string(fd));
}

// --- descriptors --------------------------------------------------------------

TEST(SessionIo, ReadAndWriteReadinessOnAPipe) {
  Pipe p;
  MoxSession s;
  Log log;
  _MoxEventId *rid = nullptr, *wid = nullptr;
  ASSERT_TRUE(s.AddIo(&rid, p.r, MOX_IO_READ, IoNote, &log));
  ASSERT_TRUE(s.AddIo(&wid, p.w, MOX_IO_WRITE, IoNote, &log));
  s.MainLoopCycle();
  EXPECT_EQ(std::vector<std::string>{"io" + std::to_string(p.w)}, log.calls);
  p.Put();
  log.calls.clear();
  s.MainLoopCycle();
  // Registration order, once each.
  EXPECT_EQ((std::vector<std::string>{"io" + std::to_string(p.r), "io" + std::to_string(p.w)}),
            log.calls);
  s.RemoveIo(wid);
  log.calls.clear();
  s.MainLoopCycle();
  EXPECT_EQ(std::vector<std::string>{"io" + std::to_string(p.r)}, log.calls);
}

TEST(SessionIo, RefusesNegativeAndTooLargeDescriptors) {
  MoxSession s;
  auto* sentinel = reinterpret_cast<_MoxEventId*>(0x1);
  for (int fd : {-1, -100, int(MOX_SESSION_MAX_FD), MOX_SESSION_MAX_FD + 1}) {
    _MoxEventId* id = sentinel;
    EXPECT_FALSE(s.AddIo(&id, fd, MOX_IO_READ, IoNote, nullptr)) << fd;
    EXPECT_EQ(sentinel, id) << fd;
  }
}

// Descriptors far above 1023 are served (the process limit is raised for it
// when the hard limit allows; otherwise the case is skipped).
class SessionHighFd : public testing::TestWithParam<int> {};

TEST_P(SessionHighFd, IsServed) {
  const int fd = GetParam();
  rlimit rl;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rl));
  const rlimit old = rl;
  if (rl.rlim_cur <= static_cast<rlim_t>(fd)) {
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max <= static_cast<rlim_t>(fd))
      GTEST_SKIP() << "descriptor limit " << rl.rlim_max << " cannot reach " << fd;
    rl.rlim_cur = static_cast<rlim_t>(fd) + 1;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &rl));
  }
  Pipe p;
  ASSERT_EQ(fd, dup2(p.r, fd));
  MoxSession s;
  Log log;
  _MoxEventId* id = nullptr;
  ASSERT_TRUE(s.AddIo(&id, fd, MOX_IO_READ, IoNote, &log));
  p.Put();
  s.MainLoopCycle();
  EXPECT_EQ(std::vector<std::string>{"io" + std::to_string(fd)}, log.calls);
  s.RemoveIo(id);
  close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
}

INSTANTIATE_TEST_SUITE_P(Numbers, SessionHighFd, testing::Values(2000, MOX_SESSION_MAX_FD - 1));

// A callback that removes another ready registration prevents its call.
struct RemoveOther {
  explicit RemoveOther(MoxSession* s) : session(s) {}
  MoxSession* session;
  _MoxEventId* other = nullptr;
  int calls = 0;
};
void RemoveOtherCb(void* closure, int, _MoxEventId*) {
  auto* c = static_cast<RemoveOther*>(closure);
  ++c->calls;
  if (c->other) c->session->RemoveIo(c->other);
  c->other = nullptr;
}

TEST(SessionIo, RemovedInTheSameCycleIsNotCalled) {
  Pipe a, b;
  MoxSession s;
  RemoveOther first{&s}, second{&s};
  _MoxEventId *ida, *idb;
  ASSERT_TRUE(s.AddIo(&ida, a.r, MOX_IO_READ, RemoveOtherCb, &first));
  ASSERT_TRUE(s.AddIo(&idb, b.r, MOX_IO_READ, RemoveOtherCb, &second));
  first.other = idb;
  a.Put();
  b.Put();
  s.MainLoopCycle();
  EXPECT_EQ(1, first.calls);
  EXPECT_EQ(0, second.calls);
  s.RemoveIo(ida);
}

// A nested loop started from an I/O callback shares the queue of ready
// registrations with the cycle that started it.
struct Nest {
  MoxSession* session;
  std::vector<std::string>* calls;
  std::string name;
  bool nest = false;  // drain the own pipe and run a nested loop
  bool exit = false;
};
void NestCb(void* closure, int fd, _MoxEventId*) {
  auto* n = static_cast<Nest*>(closure);
  n->calls->push_back(n->name);
  if (n->exit) n->session->ExitLoop();
  if (n->nest) {
    n->nest = false;
    char buf[16];
    (void)!read(fd, buf, sizeof buf);
    n->session->MainLoop();
    n->calls->push_back("back");
  }
}

TEST(SessionIo, NestedLoopSharesTheReadyQueue) {
  Pipe a, b, c;
  MoxSession s;
  std::vector<std::string> calls;
  Nest na{&s, &calls, "a", true, false}, nb{&s, &calls, "b", false, false},
      nc{&s, &calls, "c", false, true};
  _MoxEventId *ia, *ib, *ic;
  s.AddIo(&ia, a.r, MOX_IO_READ, NestCb, &na);
  s.AddIo(&ib, b.r, MOX_IO_READ, NestCb, &nb);
  s.AddIo(&ic, c.r, MOX_IO_READ, NestCb, &nc);
  a.Put();
  b.Put();
  c.Put();
  s.MainLoopCycle();
  // The outer cycle queued a, b, c; the nested cycle runs the b and c left
  // over, then its own b and c (c ends the nested loop); the outer cycle then
  // finds its queue empty.
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "b", "c", "back"}), calls);
  EXPECT_EQ(0, s.GetLoopDepth());
}

// --- loops, exit and terminate ----------------------------------------------

struct LoopCtl {
  explicit LoopCtl(MoxSession* s) : session(s) {}
  MoxSession* session;
  int calls = 0;
  std::vector<int> exitAt;  // ExitLoop on these calls
  int terminateAt = -1;     // Terminate on this call
  int nestAt = -1;          // run a nested loop on this call
  std::vector<int> depthsAfterNest;
};
void LoopIo(void* closure, int, _MoxEventId*) {
  auto* c = static_cast<LoopCtl*>(closure);
  int n = ++c->calls;
  for (int e : c->exitAt)
    if (n == e) c->session->ExitLoop();
  if (n == c->terminateAt) c->session->Terminate();
  if (n == c->nestAt) {
    c->session->MainLoop();
    c->depthsAfterNest.push_back(c->session->GetLoopDepth());
  }
}

TEST(SessionLoop, ExitInANestedLoopEndsOnlyThatLoop) {
  Pipe p;
  p.Put();  // stays readable
  MoxSession s;
  LoopCtl c{&s};
  c.nestAt = 1;
  c.exitAt = {2, 3};  // 2 ends the nested loop, 3 the outer one
  _MoxEventId* id;
  s.AddIo(&id, p.r, MOX_IO_READ, LoopIo, &c);
  s.MainLoop();
  EXPECT_EQ(3, c.calls);
  EXPECT_EQ(std::vector<int>{1}, c.depthsAfterNest);
  EXPECT_EQ(0, s.GetLoopDepth());
}

TEST(SessionLoop, TerminateStopsTheCycleAndTheOutermostLoopDeletes) {
  Pipe p;
  p.Put();
  auto* s = new MoxSession;
  moxSession = s;
  LoopCtl c{s};
  c.nestAt = 1;
  c.terminateAt = 2;  // inside the nested loop
  std::vector<std::string> calls;
  _MoxEventId *io, *timer;
  s->AddIo(&io, p.r, MOX_IO_READ, LoopIo, &c);
  s->AddTimer(&timer, 0, [](void* closure, _MoxEventId*) {
    static_cast<std::vector<std::string>*>(closure)->push_back("timer");
  }, &calls);
  s->MainLoop();
  // Nothing ran after the terminating call; the outermost loop deleted the
  // session (with its pending timer) and cleared the process session.
  EXPECT_EQ(2, c.calls);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(nullptr, moxSession);
}

void ExitThenTerminate(void* closure, _MoxEventId*) {
  auto* s = static_cast<MoxSession*>(closure);
  s->ExitLoop();
  s->Terminate();  // depth is 0 now: still deleted only after the cycle
}

TEST(SessionLoop, TerminateAfterExitInACallbackWaitsForTheLoop) {
  auto* s = new MoxSession;
  _MoxEventId* id;
  s->AddTimer(&id, 0, ExitThenTerminate, s);
  s->MainLoop();  // returns after deleting the session (ASan checks)
}

TEST(SessionLoop, TerminateWithoutLoopDeletesAtOnce) {
  auto* s = new MoxSession;
  moxSession = s;
  s->Terminate();
  EXPECT_EQ(nullptr, moxSession);
}

// --- timers -------------------------------------------------------------------

struct TimerLog {
  TimerLog(MoxSession* s, std::vector<std::string>* c, std::string n)
      : session(s), calls(c), name(std::move(n)) {}
  MoxSession* session;
  std::vector<std::string>* calls;
  std::string name;
  int fired = 0;
};
void TimerNote(void* closure, _MoxEventId*) {
  auto* t = static_cast<TimerLog*>(closure);
  ++t->fired;
  t->calls->push_back(t->name);
}

TEST(SessionTimer, EqualExpiryRunsInOrderOfAddition) {
  FakeClock clock;
  MoxSession s;
  std::vector<std::string> calls;
  TimerLog a{&s, &calls, "a"}, b{&s, &calls, "b"}, c{&s, &calls, "c"}, d{&s, &calls, "d"};
  _MoxEventId* id;
  s.AddTimer(&id, 5, TimerNote, &a);
  s.AddTimer(&id, 2, TimerNote, &b);
  s.AddTimer(&id, 5, TimerNote, &c);
  s.AddTimer(&id, 2, TimerNote, &d);
  FakeClock::AdvanceMs(5);
  s.MainLoopCycle();
  EXPECT_EQ((std::vector<std::string>{"b", "d", "a", "c"}), calls);
}

TEST(SessionTimer, NotDueStaysAndMoveAddsToTheOldExpiry) {
  FakeClock clock;
  MoxSession s;
  std::vector<std::string> calls;
  TimerLog a{&s, &calls, "a"}, b{&s, &calls, "b"};
  _MoxEventId *ia, *ib;
  s.AddTimer(&ia, 1, TimerNote, &a);
  s.AddTimer(&ib, 1, TimerNote, &b);
  EXPECT_TRUE(s.MoveTimer(ia, 1));  // due at +2
  FakeClock::AdvanceMs(1);
  s.MainLoopCycle();
  EXPECT_EQ((std::vector<std::string>{"b"}), calls);
  EXPECT_TRUE(s.ResetTimer(ia, 0));  // due now
  s.MainLoopCycle();
  EXPECT_EQ((std::vector<std::string>{"b", "a"}), calls);
}

// Timers added in a callback of the timer pass run in that pass only while
// the count taken at its start lasts.
void AddAnother(void* closure, _MoxEventId*) {
  auto* t = static_cast<TimerLog*>(closure);
  TimerNote(closure, nullptr);
  _MoxEventId* id;
  t->session->AddTimer(&id, 0, TimerNote, t + 1);
}

TEST(SessionTimer, OnePassRunsAtMostTheTimersListedAtItsStart) {
  FakeClock clock;
  MoxSession s;
  std::vector<std::string> calls;
  TimerLog t[2] = {TimerLog(&s, &calls, "first"), TimerLog(&s, &calls, "added")};
  _MoxEventId* id;
  s.AddTimer(&id, 0, AddAnother, &t[0]);
  s.MainLoopCycle();
  EXPECT_EQ((std::vector<std::string>{"first"}), calls);
  s.MainLoopCycle();
  EXPECT_EQ((std::vector<std::string>{"first", "added"}), calls);
}

// What a timer does to itself in its own callback.
struct SelfCase {
  const char* name;
  int action;  // 0 nothing, 1 RemoveTimer, 2 ResetTimer once, 3 RemoveTimer after ResetTimer
  int fires;   // callbacks over the test
};
void PrintTo(const SelfCase& c, std::ostream* os) { *os << c.name; }

struct Self {
  Self(MoxSession* s, int a) : session(s), action(a) {}
  MoxSession* session;
  int action;
  int fired = 0;
};
void SelfCb(void* closure, _MoxEventId* id) {
  auto* c = static_cast<Self*>(closure);
  ++c->fired;
  if (c->fired > 1) return;
  if (c->action == 1) c->session->RemoveTimer(id);
  if (c->action == 2) c->session->ResetTimer(id, 0);
  if (c->action == 3) {
    c->session->ResetTimer(id, 0);
    c->session->RemoveTimer(id);
  }
}

class SessionTimerSelf : public testing::TestWithParam<SelfCase> {};

TEST_P(SessionTimerSelf, IsFreedOnceAfterItsCallback) {
  MoxSession s;
  Self c{&s, GetParam().action};
  sessiontest::Ticker ticker(&s);
  _MoxEventId* id;
  s.AddTimer(&id, 0, SelfCb, &c);
  const int freeBefore = _MoxEventId::FreeCount();
  for (int i = 0; i < 3; ++i) s.MainLoopCycle();
  EXPECT_EQ(GetParam().fires, c.fired);
  // Back on the free list exactly once (a second free would also be an
  // AddressSanitizer report).
  EXPECT_EQ(freeBefore + 1, _MoxEventId::FreeCount());
}

INSTANTIATE_TEST_SUITE_P(Actions, SessionTimerSelf,
                         testing::Values(SelfCase{"nothing", 0, 1}, SelfCase{"remove", 1, 1},
                                         SelfCase{"reset", 2, 2},
                                         SelfCase{"reset_then_remove", 3, 1}),
                         [](const testing::TestParamInfo<SelfCase>& i) { return i.param.name; });

// Timers in a loop nested in another timer's callback.
struct NestedCase {
  const char* name;
  int outerAfter;   // what the outer timer does to itself after the nested loop: 0, 1 remove, 2 reset
  bool innerResetsOuter;  // the inner timer's callback resets the outer timer
  int outerFires;
};
void PrintTo(const NestedCase& c, std::ostream* os) { *os << c.name; }

struct NestedCtl {
  NestedCtl(MoxSession* s, NestedCase p) : session(s), param(p) {}
  MoxSession* session;
  NestedCase param;
  _MoxEventId* outer = nullptr;
  int outerFired = 0;
  int innerFired = 0;
};
void InnerCb(void* closure, _MoxEventId*) {
  auto* c = static_cast<NestedCtl*>(closure);
  ++c->innerFired;
  if (c->param.innerResetsOuter) c->session->ResetTimer(c->outer, 0);
  c->session->ExitLoop();
}
void OuterCb(void* closure, _MoxEventId* id) {
  auto* c = static_cast<NestedCtl*>(closure);
  if (++c->outerFired > 1) return;
  _MoxEventId* inner;
  c->session->AddTimer(&inner, 0, InnerCb, c);
  c->session->MainLoop();
  if (c->param.outerAfter == 1) c->session->RemoveTimer(id);
  if (c->param.outerAfter == 2) c->session->ResetTimer(id, 0);
}

class SessionTimerNested : public testing::TestWithParam<NestedCase> {};

TEST_P(SessionTimerNested, EveryTimerIsFreedOnce) {
  MoxSession s;
  NestedCtl c{&s, GetParam()};
  sessiontest::Ticker ticker(&s);
  s.AddTimer(&c.outer, 0, OuterCb, &c);
  const int freeBefore = _MoxEventId::FreeCount();
  for (int i = 0; i < 3; ++i) s.MainLoopCycle();
  EXPECT_EQ(1, c.innerFired);
  EXPECT_EQ(GetParam().outerFires, c.outerFired);
  EXPECT_EQ(freeBefore + 1, _MoxEventId::FreeCount());  // inner came and went
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionTimerNested,
    testing::Values(NestedCase{"plain", 0, false, 1}, NestedCase{"outer_removes_itself", 1, false, 1},
                    NestedCase{"outer_resets_itself", 2, false, 2},
                    NestedCase{"inner_resets_outer", 0, true, 2},
                    NestedCase{"inner_resets_outer_then_outer_removes", 1, true, 1}),
    [](const testing::TestParamInfo<NestedCase>& i) { return i.param.name; });

TEST(SessionTimer, RegistrationsComeFromTheFreeList) {
  MoxSession s;
  _MoxEventId* warm;
  s.AddTimer(&warm, 1000, TimerNote, nullptr);  // makes sure a block exists
  const int before = _MoxEventId::FreeCount();
  _MoxEventId *a, *b;
  s.AddTimer(&a, 1000, TimerNote, nullptr);
  s.AddIo(&b, 0, MOX_IO_READ, IoNote, nullptr);
  EXPECT_EQ(before - 2, _MoxEventId::FreeCount());
  s.RemoveTimer(a);
  s.RemoveIo(b);
  EXPECT_EQ(before, _MoxEventId::FreeCount());
  // Removing with a null id or an id of another kind changes nothing.
  s.RemoveTimer(nullptr);
  s.RemoveIo(nullptr);
  s.RemoveSignal(nullptr);
  s.RemoveIo(warm);
  EXPECT_FALSE(s.ResetTimer(nullptr, 1));
  EXPECT_EQ(before, _MoxEventId::FreeCount());
}

TEST(SessionTimer, WaitsForTheFirstTimerAndReadsTheTimeOfDay) {
  MoxSession s;
  std::vector<std::string> calls;
  TimerLog a{&s, &calls, "a"};
  _MoxEventId* id;
  timespec t0, t1, day0, day1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  s.AddTimer(&id, 20, TimerNote, &a);
  s.clockSeconds = 0;
  clock_gettime(CLOCK_REALTIME, &day0);
  while (calls.empty()) s.MainLoopCycle();
  clock_gettime(CLOCK_REALTIME, &day1);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  long ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
  EXPECT_GE(ms, 20);
  // Read during the wait: between the readings taken around it.
  EXPECT_GE(s.clockSeconds, day0.tv_sec);
  EXPECT_LE(s.clockSeconds, day1.tv_sec);
}

// --- objects and application ------------------------------------------------

struct Obj : MoxSessionObject {
  std::vector<std::string>* deleted;
  std::string name;
  void* key;
  void* dependsOn;
  Obj(std::vector<std::string>* d, std::string n, void* k, void* dep)
      : deleted(d), name(std::move(n)), key(k), dependsOn(dep) {}
  ~Obj() override { deleted->push_back(name); }
  bool Match(void* k) override { return k == key; }
  bool DependsOn(void* k) override { return k && k == dependsOn; }
  void* Key() override { return key; }
};

TEST(SessionObjects, DependentsGoFirstAndLookupMatches) {
  std::vector<std::string> deleted;
  int ka, kb, kc;
  {
    MoxSession s;
    // b depends on a, c on b: deleted c, b, a whatever the order of adding.
    s.AddObject(new Obj(&deleted, "b", &kb, &ka));
    s.AddObject(new Obj(&deleted, "a", &ka, nullptr));
    s.AddObject(new Obj(&deleted, "c", &kc, &kb));
    ASSERT_NE(nullptr, s.GetObject(&ka));
    EXPECT_EQ("a", static_cast<Obj*>(s.GetObject(&ka))->name);
    EXPECT_EQ(nullptr, s.GetObject(&deleted));
  }
  EXPECT_EQ((std::vector<std::string>{"c", "b", "a"}), deleted);
}

TEST(SessionApp, PropertiesFromTheCurrentVersionRecord) {
  _BRENWICK_VID comp{};
  comp.name = "comp";
  comp.version = "9.9";
  _BRENWICK_VID* comps[] = {&comp, nullptr};
  _BRENWICK_VID rec{};
  rec.name = "APP";
  rec.version = "1.2";
  rec.versionDate = "2026/01/01";
  rec.release = "rel";
  rec.components = comps;
  MoxBannerSetVID(&rec);
  MoxSession s;
  MoxBannerSetVID(nullptr);
  EXPECT_EQ(&rec, s.vid);
  EXPECT_STREQ("APP", s.GetAppProperty("name"));
  EXPECT_STREQ("1.2", s.GetAppProperty("version"));
  EXPECT_STREQ("2026/01/01", s.GetAppProperty("versionDate"));
  EXPECT_STREQ("rel", s.GetAppProperty("release"));
  EXPECT_STREQ("9.9", s.GetAppProperty("comp"));
  EXPECT_EQ(s.GetApp()->hostName, s.GetHostName());
  s.SetAppProperty("x", "y");
  EXPECT_STREQ("y", s.GetApp()->GetProperty("x"));
  std::vector<char> out(MOX_BANNER_SIZE);
  rec.version = "1.3";
  s.BannerToString(&rec, out.data());
  EXPECT_STREQ("1.3", s.GetAppProperty("version"));
  EXPECT_NE(std::string::npos, std::string(out.data()).find("Version  1.3  2026/01/01\n"));
  MoxBannerSetVID(nullptr);
}

}  // namespace
