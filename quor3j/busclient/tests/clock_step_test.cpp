// The bus client's timers when the time of day is stepped: this program
// supplies gettimeofday and clock_gettime itself and adds a step to every
// reading of the time of day (the other clocks pass through unchanged), as a
// time service correcting the clock or a resumed virtual machine would.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "busclient/ryx_client_int.h"
#include "busclient/tests/bus_fixture.h"
#include "busclient/tests/poll_loop.h"
#include "busclient/tests/ryxd_process.h"

namespace {

std::atomic<int64_t> g_stepUs{0};

bool timeOfDayClock(clockid_t id) { return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE; }

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) noexcept {
  if (syscall(SYS_clock_gettime, id, ts) != 0) return -1;
  if (timeOfDayClock(id)) {
    const int64_t ns = static_cast<int64_t>(ts->tv_sec) * 1000000000 + ts->tv_nsec +
                       g_stepUs.load(std::memory_order_relaxed) * 1000;
    ts->tv_sec = static_cast<time_t>(ns / 1000000000);
    ts->tv_nsec = static_cast<long>(ns % 1000000000);
  }
  return 0;
}

extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict /*tz*/) noexcept {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
  return 0;
}

namespace {

using q3test::PollLoop;
using q3test::SessionFixture;
using Clock = std::chrono::steady_clock;

// Steps the time of day for the object's life.
struct WallClockStep {
  explicit WallClockStep(int64_t ms) {
    // The interposed functions are the ones the process reads.
    const Clock::time_point start = Clock::now();
    struct timeval before;
    gettimeofday(&before, nullptr);
    g_stepUs.store(ms * 1000);
    struct timeval after;
    gettimeofday(&after, nullptr);
    const int64_t heldUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    const int64_t movedUs = (after.tv_sec - before.tv_sec) * 1000000 + (after.tv_usec - before.tv_usec);
    // The step, plus however long the machine held us between the readings.
    EXPECT_GE(movedUs, ms * 1000 - 1000);
    EXPECT_LE(movedUs, ms * 1000 + heldUs + 1000);
  }
  ~WallClockStep() { g_stepUs.store(0); }
  WallClockStep(const WallClockStep&) = delete;
  WallClockStep& operator=(const WallClockStep&) = delete;
};

int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

void Count(ryx_Session, void* closure, int, void*) { ++*static_cast<int*>(closure); }

struct Step {
  const char* name;
  int64_t ms;
};
void PrintTo(const Step& s, std::ostream* os) { *os << s.name; }

class TimeOfDayStep : public ::testing::TestWithParam<Step> {};

// A timer set before the step fires after its delay, a longer one not with
// it, and the step raises no starvation advisory. A 20 ms repeating timer
// keeps the list checked often, as a busy session does.
TEST_P(TimeOfDayStep, BusTimersKeepTheirDelays) {
  SessionFixture f(true);
  int fired = 0, longer = 0, ticks = 0;
  void* id = nullptr;
  // Read before the timer is set: the machine may hold this thread between
  // the two.
  const Clock::time_point set = Clock::now();
  ASSERT_EQ(0, ryxevm_AddTimer(f.session, &id, 300, Count, &fired));
  ASSERT_EQ(0, ryxevm_AddTimer(f.session, &id, 5000, Count, &longer));
  ASSERT_EQ(0, ryxevm_AddRepeatingTimer(f.session, &id, 20, Count, &ticks));
  WallClockStep step(GetParam().ms);
  ASSERT_TRUE(f.loop.RunUntil([&] { return fired == 1; }, 2000)) << "stalled";
  EXPECT_GE(MsSince(set), 300);
  EXPECT_EQ(0, longer);
  EXPECT_GT(ticks, 3);
  for (const q3test::Delivered& d : f.delivered)
    EXPECT_NE("_RYX.WARN.SYSTEM.EVENTLOOP.STARVATION", d.subject);
}

// After the daemon is lost and a round of tries has failed, the session
// tries again after its reconnect pause: not at once after a step forward,
// not the step later after a step back.
TEST_P(TimeOfDayStep, AReconnectionTakesItsPause) {
  q3test::ScopedLimits limits(q3test::QuickReconnectLimits(1000));
  _ryx_SetEvmTable(&PollLoop::kTable);
  q3test::RyxdProcess daemon;
  ASSERT_TRUE(daemon.Start());
  const int port = daemon.port();
  PollLoop loop;
  ryx_Session s = nullptr;
  ASSERT_EQ(0, ryx_InitSession(&s, &loop, "svc", "net", daemon.daemonText().c_str()));
  const std::unique_ptr<ryx_SessionRec, int (*)(ryx_Session)> ending(s, ryx_Term);
  int back = 0, lost = 0, ticks = 0;
  ryx_Hook h1, h2;
  const auto countHook = [](ryx_Session, ryxmb*, void* c, ryx_Hook) {
    ++*static_cast<int*>(c);
    return 0;
  };
  ASSERT_EQ(0, ryx_AddDaemonReconnectHook(s, &h1, countHook, &back));
  ASSERT_EQ(0, ryx_AddDaemonDisconnectHook(s, &h2, countHook, &lost));
  void* tick = nullptr;
  ASSERT_EQ(0, ryxevm_AddRepeatingTimer(s, &tick, 20, Count, &ticks));

  daemon.Stop(true);
  ASSERT_TRUE(loop.RunUntil([&] { return lost == 1 && s->reconnectTimer != nullptr; }, 5000));
  const Clock::time_point paused = Clock::now();
  {
    WallClockStep step(GetParam().ms);
    ASSERT_TRUE(daemon.Start({}, port));
    ASSERT_TRUE(loop.RunUntil([&] { return back == 1; }, 3000)) << "no reconnection";
  }
  EXPECT_GE(MsSince(paused), 1000 - 50);
}

INSTANTIATE_TEST_SUITE_P(Steps, TimeOfDayStep,
                         ::testing::Values(Step{"Back3s", -3000}, Step{"Back20s", -20000},
                                           Step{"Forward30s", 30000}),
                         [](const ::testing::TestParamInfo<Step>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
