// Short waits and elapsed times for the tests of locks and threads.
#ifndef QUOR3J_BASE_TESTS_KYT_TIMING_H
#define QUOR3J_BASE_TESTS_KYT_TIMING_H

#include <chrono>
#include <thread>

namespace kyt_test {

using Clock = std::chrono::steady_clock;

inline long msSince(Clock::time_point t0) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// What no busy host makes a short wait take, and what a wait that runs to a
// long limit of its own, never ends or takes seconds for milliseconds does
// take: the upper bound of short waits in these tests.
constexpr long kFarMs = 10000;

inline void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace kyt_test

#endif
