// The clock: the raw counter needs no rate, conversions divide by the rate's
// factors, the elapsed variants start at 0, a clock that cannot be read ends
// the process with the fatal text, and the real clock never goes backwards.
#include <gtest/gtest.h>

#include "Quillet/Impl/gettime.h"
#include "Quillet/Impl/gettime_int.h"

namespace {

// Drives the clock with a fake counter and a fake rate held in globals, so a test sets the time by
// assignment and gets exact results. The fixture installs the fakes before each test and restores
// the system clock afterwards. Installing them also marks the rate as unread and the elapsed
// clocks as not started, so tests do not affect each other.
int64_t g_ticks = 0;
int64_t g_rate = 0;
int g_rateReads = 0;

bool fakeCounter(int64_t *ticks) {
  *ticks = g_ticks;
  return true;
}
bool fakeRate(int64_t *rate) {
  ++g_rateReads;
  *rate = g_rate;
  return true;
}
bool failing(int64_t *) { return false; }

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ticks = 0;
    g_rate = 1000000000;
    g_rateReads = 0;
    troxClockSetSources(fakeCounter, fakeRate);
  }
  void TearDown() override { troxClockSetSources(nullptr, nullptr); }
};

TEST_F(ClockTest, TicksNeedNoRateAndTheRateIsReadOnce) {
  g_ticks = 123456789;
  EXPECT_EQ(troxGetTicks(), 123456789);
  EXPECT_EQ(g_rateReads, 0);
  EXPECT_EQ(troxGetTimeNano(), 123456789);
  EXPECT_EQ(troxGetTimeMilli(), 123);
  EXPECT_EQ(g_rateReads, 1);
}

TEST_F(ClockTest, ConversionsDivideByTheRateFactorsAndTruncate) {
  // Must be set before the first conversion, which fixes the factors. 15000002999 ticks then give
  // 5000000999.67 ns, 5000000.99 us and 5000.0009 ms, all cut down.
  g_rate = 3000000000;  // 3 ticks per nanosecond
  g_ticks = 3000000000LL * 5 + 2999;
  EXPECT_DOUBLE_EQ(troxTicksPerNano(), 3.0);
  EXPECT_DOUBLE_EQ(troxTicksPerMicro(), 3000.0);
  EXPECT_DOUBLE_EQ(troxTicksPerMilli(), 3000000.0);
  EXPECT_EQ(troxGetTimeNano(), 5000000999);
  EXPECT_EQ(troxGetTimeMicro(), 5000000);
  EXPECT_EQ(troxGetTimeMilli(), 5000);
}

TEST_F(ClockTest, ElapsedVariantsStartAtZero) {
  g_ticks = 7000000000;
  EXPECT_EQ(troxElapsedMilli(), 0);
  EXPECT_EQ(troxElapsedMicro(), 0);
  EXPECT_EQ(troxElapsedNano(), 0);
  g_ticks += 25000000;  // 25 ms later
  EXPECT_EQ(troxElapsedMilli(), 25);
  EXPECT_EQ(troxElapsedMicro(), 25000);
  EXPECT_EQ(troxElapsedNano(), 25000000);
}

using ClockDeathTest = ClockTest;

// EXPECT_DEATH runs its statement in a child process, so the abort does not end the test program.
TEST_F(ClockDeathTest, AnUnreadableClockIsFatal) {
  troxClockSetSources(failing, fakeRate);
  EXPECT_DEATH(
      troxGetTicks(),
      "Fatal Error: clock_gettime\\(CLOCK_MONOTONIC\\) \\(file .*gettime.cpp, line [0-9]+\\)");
  // The counter works again, so only the rate can fail; a conversion is needed because
  // troxGetTicks does not read the rate.
  troxClockSetSources(fakeCounter, failing);
  EXPECT_DEATH(
      troxGetTimeNano(),
      "Fatal Error: clock_getres\\(CLOCK_MONOTONIC\\) \\(file .*gettime.cpp, line [0-9]+\\)");
}

TEST(Clock, RealClockNeverGoesBackwards) {
  troxClockSetSources(nullptr, nullptr);
  EXPECT_DOUBLE_EQ(troxTicksPerNano(), 1.0);
  int64_t last = troxGetTimeNano();
  for (int i = 0; i < 100000; ++i) {
    int64_t now = troxGetTimeNano();
    ASSERT_GE(now, last);
    last = now;
  }
  // At one tick per nanosecond raw ticks and nanoseconds share a unit and can be compared.
  int64_t ticks = troxGetTicks();
  EXPECT_GE(ticks, last);
}

}  // namespace
