/* Link to the daemon: the queue that carries whole ryxmsg messages over the
 * daemon socket, and the reference-counted message buffers. Internal to the
 * bus client; the handshake creates links and sessions own them. */
#ifndef QUOR3J_BUSCLIENT_RYX_LINK_INT_H
#define QUOR3J_BUSCLIENT_RYX_LINK_INT_H

#include <stdint.h>

#include "busclient/ryx_evm_int.h"
#include "busclient/ryx_limits_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Message buffers                                                           */
/* ------------------------------------------------------------------------ */

struct ryxmb {
  struct ryxmb *parent; /* null, or the root whose memory this child shares */
  unsigned char *data;
  uint32_t length;      /* size of data */
  int32_t references;   /* starts at 1 */
  ryx_Session session;  /* recycles this record, or null */
  uint32_t capacity;    /* bytes allocated at data (a root's; 0 for a child) */
};

#define RYXMB_MAX_IDLE 500 /* idle records a session keeps for reuse */
/* A session also keeps the memory of released buffers for reuse: at most
   RYXMB_MAX_IDLE_BLOCKS blocks of at most RYXMB_MAX_KEPT_BLOCK bytes each.
   Blocks up to that size are allocated in powers of two from
   RYXMB_MIN_BLOCK bytes, so that messages of similar sizes share them. */
#define RYXMB_MAX_IDLE_BLOCKS 64
/* Segment records a link keeps for reuse. */
#define RYX_IPQ_IDLE_SEGMENTS 16
#define RYXMB_MAX_KEPT_BLOCK 16384u
#define RYXMB_MIN_BLOCK 64u

ryxmb *_ryxmb_Alloc(ryx_Session session, uint32_t size);
ryxmb *_ryxmb_CreateChild(ryxmb *buffer, uint32_t offset, uint32_t length);
int _ryxmb_Expand(ryxmb *buffer, uint32_t size);
void _ryxmb_Release(ryxmb *buffer);
/* Frees the idle records a session keeps (when the session is freed). */
void _ryxmb_FreeIdle(ryx_Session session);

/* ------------------------------------------------------------------------ */
/* Link                                                                      */
/* ------------------------------------------------------------------------ */

/* Status of the last operation. */
enum {
  RYX_IPQ_OK = 0,
  RYX_IPQ_NO_MEMORY = 1,
  RYX_IPQ_BAD_SEGMENT_SIZE = 2,
  RYX_IPQ_LIMIT = 3,
  RYX_IPQ_EMPTY = 4,
  RYX_IPQ_TOO_LARGE = 5,
  RYX_IPQ_EVM_FAILED = 6,
  RYX_IPQ_NO_PEER = 7,
  RYX_IPQ_BAD_TYPE = 8
};

#define RYX_IPQ_MAX_MESSAGE 0x4000000u /* 64 MiB */
#define RYX_IPQ_SEGMENT_SIZE 8192
#define RYX_IPQ_READ_BUDGET 4096
#define RYX_IPQ_PING_MS 60000
#define RYX_IPQ_WAIT_START_MS 4
#define RYX_IPQ_WAIT_MAX_MS 1000

typedef void (*_ryx_ipqDataAvailCB)(_ryx_Link *link, ryxmb *buffer, void *closure);
typedef void (*_ryx_ipqNoPeerCB)(_ryx_Link *link, void *closure);
typedef void (*_ryx_ipqErrorCB)(_ryx_Link *link, int status, void *closure);

/* A run of whole messages waiting to be written. */
typedef struct _ryx_ipqSegment {
  struct _ryx_ipqSegment *next;
  struct _ryx_ipqSegment *prev;
  ryxmb *buffer;
  uint32_t sent;
  uint32_t length;
  int32_t count;
  int shared; /* the buffer is a sender's own: copy before appending to it */
} _ryx_ipqSegment;

typedef struct _ryx_ipqCounters {
  uint32_t readCallbacks, emptyReads, messagesReceived;
  uint64_t bytesReceived;
  uint32_t writeCalls, writeResourceErrors, partialWrites, messagesQueued;
  uint64_t bytesQueued;
} _ryx_ipqCounters;

struct _ryx_Link {
  int socket;
  ryx_Session session;
  int status;
  int *destroyedCell;        /* flag of the running read callback */

  ryxmb *header;             /* receives each message's first 8 bytes */
  uint32_t headerReceived;
  ryxmb *receive;            /* message being filled, or null */
  uint32_t received;
  uint32_t maxMessage;       /* largest message accepted from the peer */
  int broken;                /* the incoming stream cannot be resumed */

  _ryx_ipqSegment *active;   /* being written */
  _ryx_ipqSegment *pendingFirst, *pendingLast;
  _ryx_ipqSegment *idleSegments; /* records kept for reuse, linked by next */
  int32_t idleSegmentCount;      /* at most RYX_IPQ_IDLE_SEGMENTS */
  int32_t pendingLimit;      /* 0 = none */
  int32_t pendingCount;      /* messages queued, not yet fully written */
  uint64_t pendingBytes;
  uint64_t pendingMemoryLimit; /* RYX_IPQ_DEFAULT_PENDING_BYTES unless set; 0 = none */
  int limitHit;

  void *waitId;              /* write wait: registration, or null */
  uint32_t waitInterval;     /* ms, timer mode */
  int waitMode;              /* 1 writability, 0 timer */
  ryxmb *waitLastBuffer;     /* progress check of timer mode */
  uint32_t waitLastSent;

  _ryx_ipqCounters counters;
  int activity;
  int blocking;
  int32_t blockingWaitMs;    /* limit of each blocking write (the limits' writeMs) */
  int64_t deadline;          /* while ending: monotonic ms by which every wait
                                ends; 0 = none */
  int deferredStart;
  uint32_t segmentSize;
  uint32_t readBudget;

  _ryx_ipqDataAvailCB dataAvail;
  void *dataAvailClosure;
  _ryx_ipqNoPeerCB noPeer;
  void *noPeerClosure;
  _ryx_ipqErrorCB error;
  void *errorClosure;

  void *readId;
  void *pingId;
  ryxmb *ping;
  ryxmb *zero;

  /* Read-ahead of synchronous sessions: one recv serves many small
     messages. Bytes [aheadPos, aheadLen) of ahead are read, not yet used. */
  int readAhead;
  uint32_t aheadPos, aheadLen;
  unsigned char ahead[16384];
};

/* Whether read-ahead bytes wait to be used. */
static inline int _ryx_ipqBuffered(const _ryx_Link *l) { return l->aheadPos < l->aheadLen; }

int _ryx_ipqInit(_ryx_Link **link, ryx_Session session, const unsigned char *transportRecord,
                 int socket);
int _ryx_ipqExtendedInit(_ryx_Link **link, ryx_Session session,
                         const unsigned char *extendedRecord, int socket);
void _ryx_ipqDescribeTransport(unsigned char *record);
int _ryx_ipqExtendedGetNumberOfTransports(void);
int _ryx_ipqExtendedDescribeTransport(int index, unsigned char *record);
int _ryx_ipqExtendedCheckTransport(unsigned char *record);
int _ryx_ipqEnqueue(_ryx_Link *link, ryxmb *buffer, int urgent);
ryxmb *_ryx_ipqDequeue(_ryx_Link *link);
void _ryx_ipqTerminate(_ryx_Link *link, int graceful);
int _ryx_ipqSetBlockingMode(_ryx_Link *link, int mode);
int32_t _ryx_ipqSetPendingLimit(_ryx_Link *link, int32_t count);
uint64_t _ryx_ipqSetPendingMemoryLimit(_ryx_Link *link, uint64_t bytes);
_ryx_ipqDataAvailCB _ryx_ipqSetDataAvailCB(_ryx_Link *link, _ryx_ipqDataAvailCB callback,
                                           void *closure);
_ryx_ipqNoPeerCB _ryx_ipqSetNoPeerCB(_ryx_Link *link, _ryx_ipqNoPeerCB callback, void *closure);
_ryx_ipqErrorCB _ryx_ipqSetErrorCB(_ryx_Link *link, _ryx_ipqErrorCB callback, void *closure);
int _ryx_ipqSetSession(_ryx_Link *link, ryx_Session session);
const char *_ryx_ipqErrorText(int status);

/* Internal steps, callable for tests. */
void _ryx_ipqPingTick(_ryx_Link *link);
void _ryx_ipqDrain(_ryx_Link *link);

#ifdef __cplusplus
}
#endif

#endif
