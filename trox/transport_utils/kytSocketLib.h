// Process-wide, reference-counted start and stop of the socket library, and
// the calendar clock of the transport utilities. Sockets need no start on this
// platform: the count is kept so that starts and stops pair up as callers
// expect, and the start itself always succeeds.
#ifndef TROX_TRANSPORT_UTILS_KYTSOCKETLIB_H
#define TROX_TRANSPORT_UTILS_KYTSOCKETLIB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Starts the socket library: 1, or -1 with a text in errText (which must
// hold at least 256 bytes, or be null).
int32_t kytStartSocketLib(char *errText);
// Takes one reference; the first one starts the library. 1, or -1 (count
// unchanged, the start's text in errText).
int32_t kytInitSocketLib(char *errText);
// Drops one reference; the last one stops the library. 1.
int32_t kytCleanupSocketLib(void);
// Current number of references.
int32_t kytSocketLibRefCount(void);

// Calendar time in seconds, also stored through out when given.
int64_t kytGetTime(int64_t *out);

#ifdef __cplusplus
}
#endif

#endif
