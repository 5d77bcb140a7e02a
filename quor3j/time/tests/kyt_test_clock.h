// A clock for tests of timer commands: it stands still until the test (or
// a test wait, select/tests/kyt_test_loop.h) moves it.
#ifndef QUOR3J_TIME_TESTS_KYT_TEST_CLOCK_H
#define QUOR3J_TIME_TESTS_KYT_TEST_CLOCK_H

#include <atomic>
#include <cstdint>

#include "time/KYTClock.h"

namespace kyt_test {

class TestClock {
 public:
  // Starts at startUs microseconds (1000 s by default).
  explicit TestClock(int64_t startUs = 1000000000) {
    now().store(startUs);
    kytSetClock(&read);
  }
  ~TestClock() { kytSetClock(nullptr); }
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  static void advanceMs(int64_t ms) { now() += ms * 1000; }
  static void advanceUs(int64_t us) { now() += us; }
  static int64_t us() { return now().load(); }
  // Milliseconds since the clock was installed at startUs.
  static int64_t msSince(int64_t startUs) { return (us() - startUs) / 1000; }

 private:
  static std::atomic<int64_t>& now() {
    static std::atomic<int64_t> value{0};
    return value;
  }
  static int64_t read() { return now().load(); }
};

}  // namespace kyt_test

#endif
