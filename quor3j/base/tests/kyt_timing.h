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

inline void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace kyt_test

#endif
