// Under wine: the clock on the performance counter. Its rate is the
// system's, conversions follow it, and the clock never goes back.
#include <windows.h>

#include <gtest/gtest.h>

#include "Quillet/Impl/gettime.h"

namespace {

TEST(WinClock, TheRateIsThePerformanceCounters) {
  LARGE_INTEGER frequency;
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  double rate = static_cast<double>(frequency.QuadPart);
  EXPECT_DOUBLE_EQ(troxTicksPerNano(), rate / 1000000000.0);
  EXPECT_DOUBLE_EQ(troxTicksPerMicro(), rate / 1000000.0);
  EXPECT_DOUBLE_EQ(troxTicksPerMilli(), rate / 1000.0);
  // The raw counter is the system's: read between two reads of its own.
  LARGE_INTEGER before, after;
  QueryPerformanceCounter(&before);
  int64_t ticks = troxGetTicks();
  QueryPerformanceCounter(&after);
  EXPECT_GE(ticks, before.QuadPart);
  EXPECT_LE(ticks, after.QuadPart);
}

TEST(WinClock, NeverGoesBack) {
  int64_t nano = troxGetTimeNano(), micro = troxGetTimeMicro(), milli = troxGetTimeMilli();
  for (int i = 0; i < 100000; ++i) {
    int64_t n = troxGetTimeNano(), u = troxGetTimeMicro(), m = troxGetTimeMilli();
    ASSERT_GE(n, nano);
    ASSERT_GE(u, micro);
    ASSERT_GE(m, milli);
    nano = n, micro = u, milli = m;
  }
}

TEST(WinClock, ElapsedStartsAtZeroAndFollowsTheSleep) {
  EXPECT_EQ(troxElapsedMilli(), 0);
  Sleep(30);
  int64_t later = troxElapsedMilli();
  EXPECT_GE(later, 25);
  EXPECT_EQ(troxElapsedNano(), 0);
  EXPECT_GE(troxElapsedNano(), 0);
}

}  // namespace
