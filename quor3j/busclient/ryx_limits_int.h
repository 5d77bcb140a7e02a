/* Time limits of the bus client's blocking waits on the daemon, the bytes a
 * link may hold unsent, and the monotonic clock the waits are measured
 * with. Process-wide; tests set short limits the way they set the timers'
 * clock (ryx_timer_int.h). Internal to the bus client. */
#ifndef QUOR3J_BUSCLIENT_RYX_LIMITS_INT_H
#define QUOR3J_BUSCLIENT_RYX_LIMITS_INT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _ryx_Limits {
  int32_t connectMs;    /* a TCP connect in progress (5000) */
  int32_t recordMs;     /* each binary record of the link negotiation (5000) */
  int32_t retryPauseMs; /* pause between connection tries (2000) */
  int32_t replyMs;      /* the answer "R" to the identification (10000) */
  int32_t writeMs;      /* each blocking write (5000) */
  int32_t closeMs;      /* the whole graceful close of a link (10000) */
  int32_t reconnectMs;  /* between rounds of tries after the daemon was lost (15000) */
  uint64_t pendingBytes; /* pending memory limit a new link starts with
                            (RYX_IPQ_DEFAULT_PENDING_BYTES); 0 = none */
} _ryx_Limits;

/* The bytes a link holds unsent before it refuses data messages, unless the
   application sets its own limit (0: none): 256 MiB. */
#define RYX_IPQ_DEFAULT_PENDING_BYTES (256ull * 1024 * 1024)

/* The limits in force. */
const _ryx_Limits *_ryx_GetLimits(void);
/* Replaces the limits (copied); null restores the defaults above. */
void _ryx_SetLimits(const _ryx_Limits *limits);

/* Milliseconds of the monotonic clock. */
int64_t _ryx_monotonicMs(void);

#ifdef __cplusplus
}
#endif

#endif /* QUOR3J_BUSCLIENT_RYX_LIMITS_INT_H */
