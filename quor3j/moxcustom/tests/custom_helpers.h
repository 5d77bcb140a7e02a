// Helpers of the custom event manager's tests: the notifier's clock set by
// hand, and a driver that calls the wheels as the notifier does when their
// commands fall due.
#ifndef QUOR3J_MOXCUSTOM_TESTS_CUSTOM_HELPERS_H
#define QUOR3J_MOXCUSTOM_TESTS_CUSTOM_HELPERS_H

#include <cstdint>

#include "moxcustom/MoxCustom.h"
#include "time/KYTClock.h"

namespace customtest {

inline int64_t Ms(const KYTTimeInterval& t) { return static_cast<int64_t>(t.sec) * 1000 + t.msec; }

// The notifier's clock, moved by the test; installed for the object's life.
struct TestClock {
  static inline int64_t nowMs = 0;
  static int64_t Read() { return nowMs * 1000; }
  TestClock() {
    nowMs = 1000000;
    kytSetClock(&Read);
  }
  ~TestClock() { kytSetClock(nullptr); }
};

// The notifier calls a command once it is less than one resolution step
// (10 ms) away.
constexpr int64_t kEarlyMs = 9;

// Moves the clock to `untilMs` in steps of at most `stepMs`, calling every
// queued wheel whose command is due, as the notifier would.
inline void RunWheels(kytMoxContext* ctx, int64_t untilMs, int64_t stepMs) {
  for (;;) {
    bool called = true;
    while (called) {
      called = false;
      for (MOXTimerGroupMgr* w : ctx->wheels)
        if (w->queued() && Ms(w->expiry) - TestClock::nowMs <= kEarlyMs) {
          w->deactivate();
          w->processTimerEvent();
          called = true;
        }
    }
    if (TestClock::nowMs >= untilMs) return;
    TestClock::nowMs = TestClock::nowMs + stepMs < untilMs ? TestClock::nowMs + stepMs : untilMs;
  }
}

}  // namespace customtest

#endif
