// Native packets: one pooled record around one buffer that holds the packet
// header in memory and wire forms followed by the body; the context's pool
// of them; the in-place header conversion with the checks of a received
// datagram; and the user messages packed into a DATA body, each behind a
// 6-byte prefix (u16 length, u32 hash number, both big-endian).
#ifndef TROX_WRAPPER_USERLEVEL_C_FENLCW_NATIVEPKT_H
#define TROX_WRAPPER_USERLEVEL_C_FENLCW_NATIVEPKT_H

#include <stdint.h>

#include "Engine/fenlE_HostOps.h"
#include "Engine/fenlE_Pkt.h"
#include "Wrapper/Userlevel/C/fenlCW_Shims.h"
#include "transport_utils/kytLock.h"

#ifdef __cplusplus
extern "C" {
#endif

struct FenlContext;
struct fenlCW_NativePacketPool;

enum {
  FENLCW_PKT_INBOUND = 1,
  FENLCW_PKT_OUTBOUND = 2,
  FENLCW_PKT_ENGINE = 3
};

enum {
  FENL_PACKED_PREFIX = 6,   // u16 length + u32 hash number
  FENLCW_PKT_EXTRA = 48,    // buffer bytes beyond the body size
  FENLCW_POOL_CHUNK = 1000  // packets per chunk
};

typedef struct fenlCW_NativePkt {
  uint8_t *cursor;  // outbound: where the next message goes (behind its prefix room)
  uint16_t length;  // outbound: room for / length of the current message; inbound: body length
  // Current packed message of a received packet.
  uint8_t *curMsg;
  uint16_t curMsgLen;
  uint32_t curValue;  // given when the iteration started (hash number of the first message)
  uint8_t *nextMsg;   // prefix of the next accepted message, or null
  uint16_t count;     // outbound: messages packed; inbound: 1 while an iteration is valid
  // Address record: destination of a packet the engine sends, source of a received one.
  uint32_t address;
  uint16_t port;
  uint32_t addrZero;
  uint16_t replyPort;
  uint32_t modeValue;    // bit 0 set makes packedArea the body start
  uint8_t *packedArea;
  uint32_t bodyLength;   // data length (capacity of a new packet)
  int32_t refCount;
  uint8_t *buffer;  // in-memory header starts here
  uint8_t *body;
  fenlE_Addr source;
  uint32_t recvTime;  // always 0
  uint32_t kind;      // 1 inbound, 2 outbound, 3 engine
  struct fenlCW_NativePkt *next;     // free list
  struct fenlCW_NativePacketPool *pool;  // null: freed on its last release
  uint32_t bufferSize;  // bytes of buffer
} fenlCW_NativePkt;

typedef struct fenlCW_NativePacketPool {
  kyt_lock lock;
  uint32_t pktLimitHigh;
  uint32_t pktLimitLow;
  uint32_t chunkSize;
  uint32_t limitFlag;  // set while inbound and outbound requests are refused
  fenlCW_NativePkt *freeList;
  uint32_t allocated;
  uint32_t available;
  uint32_t maxPktSize;  // body size
  uint32_t inUseInbound;
  uint32_t inUseOutbound;
  uint32_t inUseEngine;
  uint32_t timesAboveLow;
  uint32_t timesBelowLow;
  uint32_t timesAtLimit;
  uint32_t failedInbound;
  uint32_t failedOutbound;
  uint32_t failedEngine;
  struct FenlContext *context;
  uint32_t badPackedEntries;  // packed entries that did not fit their body
} fenlCW_NativePacketPool;

// The control record fenlCW_CtlMsg is declared with the host operations.

// ---- pool ----

// Chunk size 1000; allocates the first chunk at once. Null (reason in ei
// when given) when the first chunk cannot be made.
fenlCW_NativePacketPool *fenlCW_NativePacketPool_create(struct FenlContext *context, ErrorInfo *ei,
                                                        uint32_t pktLimitHigh, uint32_t pktLimitLow,
                                                        uint32_t maxPktSize);
void fenlCW_NativePacketPool_destroy(fenlCW_NativePacketPool *pool);
// Inbound and outbound requests: codes 1 invalid size or no room to grow,
// 6 over the limit (try again later).
fenlCW_NativePkt *fenlCW_NativePacketPool_get(fenlCW_NativePacketPool *pool, ErrorInfo *ei,
                                              uint32_t size, uint32_t kind);
// Engine requests; size counts the 24-byte in-memory header.
fenlCW_NativePkt *fenlCW_NativePacketPool_engineGet(fenlCW_NativePacketPool *pool, uint32_t size);
void fenlCW_NativePacketPool_put(fenlCW_NativePacketPool *pool, fenlCW_NativePkt *pkt);
void fenlCW_NativePacketPool_resetCounters(fenlCW_NativePacketPool *pool);
// Frees packets linked through their next fields; returns how many.
uint32_t fenlCW_NativePacketPool_freeChain(fenlCW_NativePkt *chain);
// Control 14: sixteen u32 counters into the record's first 64 data bytes.
void fenlCW_NativePacketPool_getStats(fenlCW_NativePacketPool *pool, fenlCW_CtlMsg *msg);
uint32_t fenlCW_NativePacketPool_inUse(fenlCW_NativePacketPool *pool);

// ---- references (process-wide packet reference lock) ----

void fenlCW_NativePkt_addRef(fenlCW_NativePkt *pkt);
// At 0 the iteration flag is cleared and the packet returns to its pool
// (or is freed when it has none). Releasing a packet that holds no
// reference is refused with a log record.
void fenlCW_NativePkt_release(fenlCW_NativePkt *pkt);
// Tests: with 1, releasing a packet that holds no reference aborts the
// process after its log record (0, the default, only logs).
void fenlCW_NativePkt_setReleaseCheckFatal(int fatal);
int32_t fenlCW_NativePkt_refCount(fenlCW_NativePkt *pkt);

// ---- header ----

static inline FENLhdr *fenlCW_NativePkt_hdr(fenlCW_NativePkt *pkt) {
  return (FENLhdr *)(void *)pkt->buffer;
}
// The datagram starts at buffer + 8.
static inline uint8_t *fenlCW_NativePkt_wire(fenlCW_NativePkt *pkt) { return pkt->buffer + 8; }
// Header and body from buffer + 8 on.
uint32_t fenlCW_NativePkt_wireLength(const fenlCW_NativePkt *pkt);
int fenlCW_NativePkt_isBroadcast(fenlCW_NativePkt *pkt);

// Before sending; a DATA packet with the retransmission flag is already in
// wire form and is left untouched.
void fenlCW_NativePkt_toWire(fenlCW_NativePkt *pkt);

// Reasons a received datagram is refused before any conversion.
enum {
  FENLCW_DGRAM_OK = 0,
  FENLCW_DGRAM_SHORT = 1,         // shorter than the 16-byte header
  FENLCW_DGRAM_SHORT_MSGNUM = 2,  // not DATA and shorter than 20 bytes
  FENLCW_DGRAM_HDRLEN = 3,        // hdrLen other than 16
  FENLCW_DGRAM_PLACE = 4,         // DATA with totPktInMsg 0 or nthPktInMsg outside 1..tot
  FENLCW_DGRAM_TOO_LONG = 5       // more bytes than the buffer holds
};

// Checks n bytes received at buffer + 8 of a buffer of bufferSize bytes.
int fenlCW_NativePkt_checkReceived(const uint8_t *wire, uint32_t n, uint32_t bufferSize);

// After receiving n bytes at buffer + 8: checks the datagram, then converts
// in place. Returns the header length + 8 (DATA) or + 12, or 0 for a refused
// datagram, which is left unconverted, logged once as a warning and counted
// in *dropCount when given (the engine's inbound-filter counter).
uint32_t fenlCW_NativePkt_toMemory(fenlCW_NativePkt *pkt, uint32_t n, uint32_t *dropCount);

// ---- packed user messages ----

// A null fenlCW_HashTest (Engine/fenlE_HostOps.h) accepts every hash number.

// Bounded walk from offset pos of a body: the offset of the first entry at or
// after pos whose hash number the test accepts, or -1 when the walk reaches
// the end. An entry whose prefix or bytes do not end inside the body ends the
// walk there: -1 with *bad set to 1.
int64_t fenlCW_findPacked(const uint8_t *body, uint32_t bodyLength, uint32_t pos, const void *user,
                          fenlCW_HashTest test, int *bad);

// Starts an iteration with the given message as the current one and finds
// the next accepted one behind it.
void fenlCW_NativePkt_startIteration(const void *user, fenlCW_HashTest test, fenlCW_NativePkt *pkt,
                                     uint8_t *msg, uint16_t length, uint32_t value);
// Starts an iteration with the first accepted message of a received DATA
// body; 0 (no iteration) when there is none.
int fenlCW_NativePkt_startFirst(const void *user, fenlCW_HashTest test, fenlCW_NativePkt *pkt);
// 1 with the next message made current, or 0 with the iteration ended.
int fenlCW_NativePkt_nextMessage(const void *user, fenlCW_HashTest test, fenlCW_NativePkt *pkt);

// Send side (the cores of fenl_getPacket, fenl_packBuffer and fenl_send).
// An outbound packet with room for one message of length bytes behind its
// prefix: code 1 when length + 6 (+ 24) would wrap or pass the body size.
fenlCW_NativePkt *fenlCW_NativePkt_getOutbound(fenlCW_NativePacketPool *pool, ErrorInfo *ei,
                                               uint32_t length);
// The caller wrote a message at the cursor and set length to it: writes its
// prefix, moves on to the next message's room. 0, or -1 (code 1 in ei when
// given) when the message does not fit the body.
int fenlCW_NativePkt_pack(fenlCW_NativePkt *pkt, uint32_t hash, ErrorInfo *ei);
// Closes the body (a non-zero length is the last message) and returns the
// wire length, or -1 when the last message does not fit.
int32_t fenlCW_NativePkt_closeBody(fenlCW_NativePkt *pkt, uint32_t hash, ErrorInfo *ei);

// Slots 0 to 8 of the host operation table over native packets (the timer
// slots stay empty here). Slot 0 takes the native packet pool as its context
// argument.
const fenlCW_EngineOps *fenlCW_NativePkt_engineOps(void);

#ifdef __cplusplus
}
#endif

#endif
