// The bus client's event functions on a MoxSession, and bus sessions made
// and ended on one.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <vector>

#include "busclient/ryx_client.h"
#include "busclient/ryx_limits_int.h"
#include "busclient/tests/ryxd_process.h"
#include "mox/transport/MoxRyxEvm.h"

namespace {

// Starts every case without a process session and ends the one a case made.
class GlueTest : public ::testing::Test {
 protected:
  // A process session left by an earlier case would change which session a new handle takes, so a
  // case does not begin with one in place.
  void SetUp() override { ASSERT_EQ(nullptr, moxSession); }
  // This deletes whatever moxSession points to. A case whose process session lives on its stack
  // must therefore set the pointer to null, or back to a heap session, before it returns.
  void TearDown() override { delete moxSession; }
};

// A session that records the conditions asked for and can refuse everything.
class RecordingSession : public MoxSession {
 public:
  bool refuse = false;
  std::vector<unsigned> conditions;
  bool AddIo(_MoxEventId** id, int fd, unsigned condition, MoxIoCallback callback,
             void* closure) override {
    // The condition is noted before the refusal is looked at, so a refused call leaves its entry
    // too.
    conditions.push_back(condition);
    return !refuse && MoxSession::AddIo(id, fd, condition, callback, closure);
  }
  bool AddTimer(_MoxEventId** id, int ms, MoxTimerCallback callback, void* closure) override {
    return !refuse && MoxSession::AddTimer(id, ms, callback, closure);
  }
  bool ResetTimer(_MoxEventId* id, int ms) override {
    return !refuse && MoxSession::ResetTimer(id, ms);
  }
};

// The bus client sees the handle as a plain pointer. The cast to the cell behind it lets a case
// check the binding, which is null until a session is chosen.
MoxSession* BoundSession(void* handle) { return static_cast<MoxRyxEvmCell*>(handle)->session; }

struct Call {
  void* context;
  void* closure;
  int kind;
  void* id;
};

// The closure must be the address of a vector of Call that outlives the registration. The id is
// stored as a bare pointer to compare with, since its record may already be let go when a case
// looks at it.
void Record(void* context, void* closure, int kind, void* id) {
  static_cast<std::vector<Call>*>(closure)->push_back({context, closure, kind, id});
}

void Ignore(void*, void*, int, void*) {}

// Making a handle from a null session creates nothing. The first event call on it, here a timer,
// looks up or makes the process session and stores it in the handle.
TEST_F(GlueTest, AnEmptyHandleBindsToTheProcessSessionAtFirstUseAndKeepsIt) {
  void* h = nullptr;
  ASSERT_EQ(0, ryxevm_MakeCst(&h, nullptr));
  EXPECT_EQ(nullptr, moxSession);
  EXPECT_EQ(nullptr, BoundSession(h));
  void* timer = nullptr;
  ASSERT_EQ(0, _ryxevm_AddTimer(h, &timer, 1000, Ignore, nullptr));
  MoxSession* first = moxSession;
  ASSERT_NE(nullptr, first);  // a plain session made for it
  EXPECT_EQ(first, BoundSession(h));
  MoxSession other;
  moxSession = &other;
  // The timer lives in the first session while moxSession now points to another one. The removal
  // succeeds because the handle goes by its stored session.
  EXPECT_EQ(0, _ryxevm_RemoveTimer(h, timer));
  EXPECT_EQ(first, BoundSession(h));
  // A handle bound later takes the process session of that moment.
  void* h2 = nullptr;
  ASSERT_EQ(0, ryxevm_MakeCst(&h2, nullptr));
  // Asking to leave the loop is also a first use, so it binds the handle although no loop runs.
  EXPECT_EQ(0, _ryxevm_ExitLoop(h2));
  EXPECT_EQ(&other, BoundSession(h2));
  // TearDown deletes the process session, so the pointer must return to the heap session before
  // other leaves the stack.
  moxSession = first;
  ryxevm_Destroy(h);
  ryxevm_Destroy(h2);
}

TEST_F(GlueTest, AGivenSessionBecomesTheProcessSessionOnlyWhenThereIsNone) {
  MoxSession* s = new MoxSession;
  void* h = nullptr;
  ASSERT_EQ(0, ryxevm_MakeCst(&h, s));
  EXPECT_EQ(s, moxSession);
  EXPECT_EQ(s, BoundSession(h));
  // This one is on the stack and does not become the process session, so TearDown deletes s alone.
  MoxSession other;
  void* h2 = nullptr;
  ASSERT_EQ(0, ryxevm_MakeCst(&h2, &other));
  EXPECT_EQ(s, moxSession);
  EXPECT_EQ(&other, BoundSession(h2));
  ryxevm_Destroy(h);
  ryxevm_Destroy(h2);
}

struct ConditionCase {
  int asked;
  unsigned passed;
};

// GoogleTest finds this by argument type and uses it to describe a failing parameter, which reads
// better in hex than as raw bytes.
void PrintTo(const ConditionCase& c, std::ostream* os) {
  *os << "condition 0x" << std::hex << c.asked << " passes 0x" << c.passed;
}

class ConditionTest : public GlueTest, public ::testing::WithParamInterface<ConditionCase> {};

// The glue masks the request with 7 before it reaches the session, and the recorded value shows
// what was passed on.
TEST_P(ConditionTest, AddIoPassesOnlyTheReadWriteAndExceptionBits) {
  RecordingSession s;
  void* h = nullptr;
  ASSERT_EQ(0, ryxevm_MakeCst(&h, &s));
  void* io = nullptr;
  ASSERT_EQ(0, _ryxevm_AddIo(h, &io, 0, GetParam().asked, Ignore, nullptr));
  ASSERT_EQ(1u, s.conditions.size());
  EXPECT_EQ(GetParam().passed, s.conditions[0]);
  EXPECT_EQ(0, _ryxevm_RemoveIo(h, io));
  ryxevm_Destroy(h);
  // With no process session at the start, the handle's creation made s the process session. It is
  // on the stack, so TearDown must not find it.
  moxSession = nullptr;
}

// The last three cases carry bits outside the mask: 0x19 is binary 11001 and keeps 1, 0x7FFFFFFA
// ends in 1010 and keeps 2, and -1 has every bit set and keeps 7.
INSTANTIATE_TEST_SUITE_P(Bits, ConditionTest,
                         ::testing::Values(ConditionCase{1, 1}, ConditionCase{2, 2},
                                           ConditionCase{4, 4}, ConditionCase{7, 7},
                                           ConditionCase{0x19, 1}, ConditionCase{0x7FFFFFFA, 2},
                                           ConditionCase{-1, 7}));

TEST_F(GlueTest, CallbacksCarryTheHandleTheirKindAndTheirRecord) {
  MoxSession* s = new MoxSession;
  void* h = nullptr;
  ASSERT_EQ(0, ryxevm_MakeCst(&h, s));
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC | O_NONBLOCK));
  // One byte in the pipe makes the read end ready before the loop runs. Record does not read it,
  // so the end stays ready.
  ASSERT_EQ(1, write(fds[1], "x", 1));
  std::vector<Call> calls;
  void *io = nullptr, *timer = nullptr, *sig = nullptr;
  ASSERT_EQ(0, _ryxevm_AddIo(h, &io, fds[0], RYXEVM_READ, Record, &calls));
  ASSERT_EQ(0, _ryxevm_AddTimer(h, &timer, 0, Record, &calls));
  ASSERT_EQ(0, _ryxevm_AddSignal(h, &sig, SIGUSR2, Record, &calls));
  // raise returns after the signal's handler has run in this thread, so the signal has already
  // arrived when the first cycle starts.
  raise(SIGUSR2);
  // The three sources need not be served in one cycle. Stopping at three calls matters because the
  // unread pipe could be reported again in a further cycle.
  for (int i = 0; i < 3 && calls.size() < 3; ++i) s->MainLoopCycle();
  ASSERT_EQ(3u, calls.size());
  // The order among the sources is not under test, so the calls are put in order of kind: 1 for
  // I/O, 2 for the timer, 3 for the signal.
  std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.kind < b.kind; });
  EXPECT_EQ(1, calls[0].kind);
  EXPECT_EQ(io, calls[0].id);
  EXPECT_EQ(2, calls[1].kind);  // the timer record is gone after this call
  EXPECT_EQ(timer, calls[1].id);
  EXPECT_EQ(3, calls[2].kind);
  EXPECT_EQ(sig, calls[2].id);
  for (const Call& c : calls) {
    EXPECT_EQ(h, c.context);
    EXPECT_EQ(&calls, c.closure);
  }
  // A timer still pending is reset and removed through its record.
  ASSERT_EQ(0, _ryxevm_AddTimer(h, &timer, 60000, Record, &calls));
  EXPECT_EQ(0, _ryxevm_ResetTimer(h, timer, 30000));
  EXPECT_EQ(0, _ryxevm_RemoveTimer(h, timer));
  EXPECT_EQ(0, _ryxevm_RemoveIo(h, io));
  EXPECT_EQ(0, _ryxevm_RemoveSignal(h, sig));
  // The loop runs until a callback leaves it.
  ASSERT_EQ(0, _ryxevm_AddTimer(
                   h, &timer, 0, [](void* context, void*, int, void*) { _ryxevm_ExitLoop(context); },
                   nullptr));
  EXPECT_EQ(0, _ryxevm_MainLoop(h));
  close(fds[0]);
  close(fds[1]);
  ryxevm_Destroy(h);
}

TEST_F(GlueTest, RefusalsGiveOneAndKeepNoRecord) {
  RecordingSession s;
  void* h = nullptr;
  ASSERT_EQ(0, ryxevm_MakeCst(&h, &s));
  void* pending = nullptr;
  ASSERT_EQ(0, _ryxevm_AddTimer(h, &pending, 60000, Ignore, nullptr));
  s.refuse = true;
  // A non-null starting value shows that a refused registration leaves the caller's id as it was.
  void* out = &s;
  EXPECT_EQ(1, _ryxevm_AddTimer(h, &out, 10, Ignore, nullptr));
  EXPECT_EQ(1, _ryxevm_AddIo(h, &out, 0, RYXEVM_READ, Ignore, nullptr));
  EXPECT_EQ(&s, out);
  EXPECT_EQ(1, _ryxevm_ResetTimer(h, pending, 10));
  // The plain session keeps a registration for a signal it refuses; the
  // glue takes it back with its record.
  EXPECT_EQ(1, _ryxevm_AddSignal(h, &out, 0, Ignore, nullptr));
  // Removal is not overridden by RecordingSession, so it still works while everything else is
  // refused.
  EXPECT_EQ(0, _ryxevm_RemoveTimer(h, pending));
  ryxevm_Destroy(h);
  moxSession = nullptr;
}

// A record let go (a fired timer, a removed wait for writability) serves the
// next registration of the thread.
TEST_F(GlueTest, ALetGoRecordServesTheNextRegistration) {
  MoxSession s;
  void* h = nullptr;
  ASSERT_EQ(0, ryxevm_MakeCst(&h, &s));
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  void* wait = nullptr;
  ASSERT_EQ(0, _ryxevm_AddIo(h, &wait, fds[1], RYXEVM_WRITE, Ignore, nullptr));
  EXPECT_EQ(0, _ryxevm_RemoveIo(h, wait));
  void* again = nullptr;
  ASSERT_EQ(0, _ryxevm_AddIo(h, &again, fds[1], RYXEVM_WRITE, Ignore, nullptr));
  // Equal addresses are the proof of reuse. No loop cycle runs between the registrations, so the
  // writable pipe calls nothing.
  EXPECT_EQ(wait, again);
  EXPECT_EQ(0, _ryxevm_RemoveIo(h, again));

  std::vector<Call> calls;
  void* timer = nullptr;
  ASSERT_EQ(0, _ryxevm_AddTimer(h, &timer, 0, Record, &calls));
  // The record that served an I/O wait now serves a timer, so the kinds share one store of free
  // records.
  EXPECT_EQ(wait, timer);
  s.MainLoopCycle();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(timer, calls[0].id);
  EXPECT_EQ(RYXEVM_KIND_TIMER, calls[0].kind);
  void* next = nullptr;
  ASSERT_EQ(0, _ryxevm_AddTimer(h, &next, 60000, Record, &calls));
  EXPECT_EQ(timer, next);  // the fired timer's record
  EXPECT_EQ(0, _ryxevm_RemoveTimer(h, next));
  close(fds[0]);
  close(fds[1]);
  ryxevm_Destroy(h);
  // s became the process session when the handle was made and is about to leave the stack.
  moxSession = nullptr;
}

// Sessions made with ryx_InitCst hand their handle back when they end, and
// a failed creation destroys it at once (the leak checker sees both).
TEST_F(GlueTest, InitCstSessionsReleaseTheirHandle) {
  MoxSession* s = new MoxSession;
  ryx_Session bus = nullptr;
  ASSERT_EQ(0, ryx_InitCst(&bus, s, "svc", "", "-"));
  ASSERT_NE(nullptr, bus);
  EXPECT_EQ(0, ryx_Term(bus));

  _ryx_Limits quick = *_ryx_GetLimits();
  // The other limits are copied unchanged. The shorter pause keeps the failing connection below
  // from waiting long between its tries.
  quick.retryPauseMs = 1;
  _ryx_SetLimits(&quick);
  const std::string nobody = "tcp:127.0.0.1:" + std::to_string(q3test::FreePort());
  bus = nullptr;
  EXPECT_EQ(RYX_DAEMON_NOT_CONNECTED, ryx_InitCst(&bus, s, "svc", "", nobody.c_str()));
  EXPECT_EQ(nullptr, bus);
  // The two failures differ: an address where nobody listens gives not connected, while a daemon
  // text of this form gives not found.
  EXPECT_EQ(RYX_DAEMON_NOT_FOUND, ryx_InitCst(&bus, nullptr, "svc", "", "udp:1"));
  _ryx_SetLimits(nullptr);
}

TEST_F(GlueTest, TheEvmBusSessionIsTheOneSetLast) {
  int a = 0, b = 0;
  // The addresses of two locals serve as distinct session values. They are compared and not used
  // as sessions.
  evm_SetRYXSession(reinterpret_cast<ryx_Session>(&a));
  EXPECT_EQ(reinterpret_cast<ryx_Session>(&a), evm_GetRYXSession());
  // Success is 1 here, unlike the bus calls, which give 0. Both setters write the same place.
  EXPECT_EQ(1, kytEvmSetRyxSess(&b));
  EXPECT_EQ(reinterpret_cast<ryx_Session>(&b), evm_GetRYXSession());
  evm_SetRYXSession(nullptr);
  EXPECT_EQ(nullptr, moxSession);
}

}  // namespace
