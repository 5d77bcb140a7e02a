// A check both clock test files make: setToMonotonicTime's whole
// milliseconds lie between a reading of another clock taken just ahead of
// it and one taken just behind it.
#ifndef QUOR3J_TIME_TESTS_KYT_MONOTONIC_CHECK_H
#define QUOR3J_TIME_TESTS_KYT_MONOTONIC_CHECK_H

#include <gtest/gtest.h>

#include <cstdint>

#include "time/KYTTimeInterval.h"

namespace kyt_test {

// A thousand times: nowMs() (milliseconds), setToMonotonicTime, nowMs()
// again; the interval's msec within a second and its time between the two.
// Call under ASSERT_NO_FATAL_FAILURE.
template <class NowMs>
void expectMonotonicTimeBetween(NowMs nowMs) {
  for (int i = 0; i < 1000; ++i) {
    const int64_t before = nowMs();
    KYTTimeInterval t;
    t.setToMonotonicTime();
    const int64_t after = nowMs();
    const int64_t ms = static_cast<int64_t>(t.sec) * 1000 + t.msec;
    ASSERT_GE(t.msec, 0);
    ASSERT_LT(t.msec, 1000);
    ASSERT_LE(before, ms);
    ASSERT_LE(ms, after);
  }
}

}  // namespace kyt_test

#endif
