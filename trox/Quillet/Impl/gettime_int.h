// Seams of the clock for tests: where the counter and its rate come from.
#ifndef TROX_QUILLET_GETTIME_INT_H
#define TROX_QUILLET_GETTIME_INT_H

#include <stdint.h>

// Reads the counter into *ticks; false when the clock cannot be read.
typedef bool (*TroxClockCounterFunc)(int64_t *ticks);
// Reads the counter's rate (ticks per second) into *rate; false on failure.
typedef bool (*TroxClockRateFunc)(int64_t *rate);

// nullptr restores the monotonic system clock. Setting a rate source also
// makes the next conversion read the rate again.
void troxClockSetSources(TroxClockCounterFunc counter, TroxClockRateFunc rate);

#endif
