// The clock of timer expiries and of the event notifier's deadline: the
// monotonic clock, so that a step of the time of day neither fires every
// timer early nor stalls them. Tests replace it to run long delays without
// waiting for them.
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
