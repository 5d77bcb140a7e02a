// The transport module's high-resolution clock: a monotonic counter with a
// fixed rate, the counter converted to nano-, micro- and milliseconds, and
// variants that measure the time since their own first call.
#ifndef TROX_QUILLET_GETTIME_H
#define TROX_QUILLET_GETTIME_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Reads the counter's rate once; every conversion calls it first.
void troxClockInit(void);
// The raw counter; needs no rate.
int64_t troxGetTicks(void);
int64_t troxGetTimeNano(void);
int64_t troxGetTimeMicro(void);
int64_t troxGetTimeMilli(void);
double troxTicksPerNano(void);
double troxTicksPerMicro(void);
double troxTicksPerMilli(void);
// 0 on the first call, afterwards the time in the unit since that call.
int64_t troxElapsedNano(void);
int64_t troxElapsedMicro(void);
int64_t troxElapsedMilli(void);
// Prints "Fatal Error: <expression> (file <path>, line <line>)" to standard
// error and ends the process abnormally.
#ifdef __cplusplus
[[noreturn]]
#else
_Noreturn
#endif
void troxClockFatal(const char *expression, const char *path, int line);

#ifdef __cplusplus
}
#endif

#endif
