// The clock of timer expiries and of the event notifier's deadline: the
// monotonic clock, so that a step of the time of day neither fires every
// timer early nor stalls them. Tests replace it to run long delays without
// waiting for them.
//
// On Linux x86-64 with an invariant time-stamp counter the monotonic clock
// is read from the counter, scaled and re-anchored to CLOCK_MONOTONIC every
// 2 ms of use (KYTClock.cpp): a reading costs a counter read instead of a
// system clock read. Every reading handed out is at least every earlier one
// on any thread, and never earlier than CLOCK_MONOTONIC at the same moment
// while that clock's rate stays within 500 ppm of the counter (the kernel's
// largest frequency correction); it may be up to a few microseconds ahead.
// Elsewhere, and when the counter is not invariant or drifts, it is
// CLOCK_MONOTONIC itself.
#ifndef QUOR3J_TIME_KYTCLOCK_H
#define QUOR3J_TIME_KYTCLOCK_H

#include <cstdint>

// A clock: microseconds since an arbitrary fixed origin, never decreasing.
typedef int64_t (*KYTClockProc)();

// Installs a clock for the whole process; null restores the monotonic clock.
void kytSetClock(KYTClockProc clock);
// The current reading of the installed clock.
int64_t kytClockMicroSeconds();

#endif
