// What tests and benchmarks see of the monotonic clock's counter form
// (KYTClock.cpp).
#ifndef QUOR3J_TIME_KYTCLOCK_INT_H
#define QUOR3J_TIME_KYTCLOCK_INT_H

#include <cstddef>
#include <cstdint>

// Where readings of the monotonic clock come from.
enum class KYTClockSource {
  System,       // CLOCK_MONOTONIC on every reading
  Calibrating,  // CLOCK_MONOTONIC while the counter's rate is measured
  Counter       // the time-stamp counter, anchored to CLOCK_MONOTONIC
};

KYTClockSource kytClockSource();

// true: every reading comes from CLOCK_MONOTONIC, as on a machine without
// an invariant counter. false: the counter is checked and calibrated again
// (readings come from CLOCK_MONOTONIC meanwhile).
void kytClockForceSystem(bool force);

// Whether the kernel's clock source, as its sysfs file reads (length bytes,
// its first line the name), counts with the time-stamp counter: "tsc" and
// "kvm-clock".
bool kytClockSourceCounts(const char* text, size_t length);

// Adds ticks to every counter reading from now on: a counter that jumps.
void kytClockSkewCounter(int64_t ticks);

// How far ahead of CLOCK_MONOTONIC a counter reading is set at each anchor,
// in nanoseconds (2 us). While CLOCK_MONOTONIC's rate is within 500 ppm of
// the counter's, a counter reading lies between CLOCK_MONOTONIC and
// CLOCK_MONOTONIC + kytClockAheadNs at the same moment.
extern const int64_t kytClockLeadNs;
extern const int64_t kytClockAheadNs;
// Counter readings this far (plus 0.1 % of the time since the last anchor)
// from CLOCK_MONOTONIC at a re-anchor: the counter is not used again.
extern const int64_t kytClockFaultNs;

#endif
