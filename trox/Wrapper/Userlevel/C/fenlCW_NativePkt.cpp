/*
 * Native packets are kept in pools that grow by chunks, are counted by kind and throttled between
 * a high and a low limit. A packet leaves a pool holding one reference, and the last release puts
 * it back. In between, the header functions convert its header in place between wire and memory
 * form, and the body functions pack several user messages into one body or walk the ones that
 * match a hash test. Pool state is guarded by the pool's own lock and reference counts by a
 * separate packet lock. The table at the end offers the same operations to an engine through
 * untyped pointers.
 */
#include "Wrapper/Userlevel/C/fenlCW_NativePkt.h"

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "Common/Log/fenl_Log.h"
#include "transport_utils/kytAlloc.h"

static_assert(sizeof(fenlCW_CtlMsg) == 672, "control record is 672 bytes");

namespace {

std::atomic<uint32_t> g_badPackedEntries{0};  // for packets made outside a pool
// Zero means that releasing an unreferenced packet is logged and ignored; nonzero makes it abort
// the process.
std::atomic<int> g_releaseCheckFatal{0};

// Holds a lock for the length of a scope, so the early returns in the pool functions leave it too.
// Copying is deleted because a copy would leave the same lock twice.
struct Held {
  explicit Held(kyt_lock *l) : lock(l) { kyt_lock_enter(lock); }
  ~Held() { kyt_lock_leave(lock); }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
  kyt_lock *lock;
};

// A refusal that is not a system error: errno does not belong in its text.
void setError(ErrorInfo *ei, int line, const char *text, uint32_t code) {
  if (!ei) return;
  // errno is zeroed around the call so that a stale system error cannot be picked up, then
  // restored so the caller still sees its own value.
  const int saved = errno;
  errno = 0;
  ErrorInfo_set(ei, __FILE__, line, text, code);
  errno = saved;
}

// The total is derived from the three per-kind counters instead of being stored, so it cannot
// drift from them. The caller holds the pool lock.
uint32_t inUseOf(const fenlCW_NativePacketPool *pool) {
  return pool->inUseInbound + pool->inUseOutbound + pool->inUseEngine;
}

// Rounds the record size up to a multiple of 16, so the buffer that follows it in the same block
// keeps 16-byte alignment relative to the block. A record of 130 bytes would take 144.
constexpr uint32_t recordBytes() {
  return uint32_t((sizeof(fenlCW_NativePkt) + 15) & ~size_t(15));
}

// Makes n packets onto the free list; all or none. Under the pool lock.
bool allocChunk(fenlCW_NativePacketPool *pool, ErrorInfo *ei, uint32_t n, const char *kind,
                bool initial) {
  // maxPktSize limits the body alone, so the header bytes in front of the body have to come out of
  // FENLCW_PKT_EXTRA.
  const uint32_t bufferSize = pool->maxPktSize + FENLCW_PKT_EXTRA;
  fenlCW_NativePkt *made = nullptr;
  uint32_t count = 0;
  for (; count < n; ++count) {
    // Record and buffer share one block, which is why freeing the record pointer is enough to
    // release both.
    void *block = kytMalloc(recordBytes() + bufferSize);
    if (!block) break;
    fenlCW_NativePkt *pkt = static_cast<fenlCW_NativePkt *>(block);
    memset(pkt, 0, sizeof *pkt);
    pkt->buffer = static_cast<uint8_t *>(block) + recordBytes();
    pkt->bufferSize = bufferSize;
    pkt->pool = pool;
    pkt->next = made;
    made = pkt;
  }
  // The packets made so far are still on a private chain and no counter has been touched, so
  // dropping that chain leaves the pool exactly as it was.
  if (count < n) {
    fenlCW_NativePacketPool_freeChain(made);
    fenl_Log_printErr(nullptr, FENL_LOG_ERROR, FENL_LT_ERROR, __FILE__, "alloc()", __LINE__,
                      "Packet pool expansion failed: no memory to allocate %d packets\n", int(n));
    setError(ei, __LINE__, "Pool expansion failed: no memory", FENL_ERR_FAILURE);
    return false;
  }
  // Keep address order on the free list: the first made is served first.
  fenlCW_NativePkt *reversed = nullptr;
  while (made) {
    fenlCW_NativePkt *next = made->next;
    made->next = reversed;
    reversed = made;
    made = next;
  }
  // The walk finds the end of the new chain so that whatever is already free can be hung behind
  // it.
  fenlCW_NativePkt *tail = reversed;
  while (tail && tail->next) tail = tail->next;
  if (tail) tail->next = pool->freeList;
  pool->freeList = reversed;
  pool->allocated += n;
  pool->available += n;
  if (initial)
    fenl_Log_printErr(nullptr, FENL_LOG_NOTE, FENL_LT_NOTE, __FILE__, "alloc()", __LINE__,
                      "Initial %d Packets allocated; Total: %u, Available: %u, Inuse: %u\n", int(n),
                      pool->allocated, pool->available, inUseOf(pool));
  else
    fenl_Log_printErr(nullptr, FENL_LOG_NOTE, FENL_LT_NOTE, __FILE__, "alloc()", __LINE__,
                      "%d [%s] Packets allocated: Total: %u, Available: %u, Inuse: %u\n", int(n),
                      kind, pool->allocated, pool->available, inUseOf(pool));
  return true;
}

const char *kindLetter(uint32_t kind) {
  return kind == FENLCW_PKT_INBOUND ? "I" : kind == FENLCW_PKT_OUTBOUND ? "O" : "E";
}

// Takes the first free packet and makes it a fresh one. Under the pool lock.
fenlCW_NativePkt *takeFree(fenlCW_NativePacketPool *pool, uint32_t bodyLength, uint32_t kind) {
  // The free list must not be empty: both get functions grow the pool first when available is 0.
  fenlCW_NativePkt *pkt = pool->freeList;
  pool->freeList = pkt->next;
  pool->available--;
  uint8_t *buffer = pkt->buffer;
  const uint32_t bufferSize = pkt->bufferSize;
  // Clearing the whole record drops cursors, counts and iteration state of the previous use. The
  // buffer pointer and size are saved across it because they belong to the block; the buffer's
  // bytes themselves are not cleared.
  memset(pkt, 0, sizeof *pkt);
  pkt->buffer = buffer;
  pkt->bufferSize = bufferSize;
  pkt->pool = pool;
  pkt->bodyLength = bodyLength;
  // The body starts after the in-memory header, which leaves room for the header to be filled in
  // later without moving the data.
  pkt->body = buffer + FENL_MEM_HDR_LEN;
  pkt->kind = kind;
  pkt->refCount = 1;
  if (kind == FENLCW_PKT_INBOUND) pool->inUseInbound++;
  else if (kind == FENLCW_PKT_OUTBOUND) pool->inUseOutbound++;
  else pool->inUseEngine++;
  return pkt;
}

// Iteration runs without the pool lock, so the counter is raised atomically. Relaxed order is
// enough for a plain tally that guards no other data.
void countBadEntry(fenlCW_NativePkt *pkt) {
  if (pkt->pool) __atomic_fetch_add(&pkt->pool->badPackedEntries, 1u, __ATOMIC_RELAXED);
  else g_badPackedEntries++;
}

const char *reasonText(int reason) {
  switch (reason) {
    case FENLCW_DGRAM_SHORT: return "shorter than its header";
    case FENLCW_DGRAM_SHORT_MSGNUM: return "too short for its message number";
    case FENLCW_DGRAM_HDRLEN: return "header length is not 16";
    case FENLCW_DGRAM_PLACE: return "packet number outside its message";
    case FENLCW_DGRAM_TOO_LONG: return "longer than the packet buffer";
    default: return "invalid";
  }
}

}  // namespace

extern "C" {

// ---- pool ----

fenlCW_NativePacketPool *fenlCW_NativePacketPool_create(struct FenlContext *context, ErrorInfo *ei,
                                                        uint32_t pktLimitHigh, uint32_t pktLimitLow,
                                                        uint32_t maxPktSize) {
  // Body lengths are also kept in 16-bit fields, so larger packets could not be described by them.
  if (maxPktSize > 0xFFFFu) {
    setError(ei, __LINE__, "Invalid packet size requested", FENL_ERR_INVALID);
    return nullptr;
  }
  auto *pool = static_cast<fenlCW_NativePacketPool *>(kytMalloc(sizeof(fenlCW_NativePacketPool)));
  if (!pool) {
    setError(ei, __LINE__, "Pool expansion failed: no memory", FENL_ERR_FAILURE);
    return nullptr;
  }
  memset(pool, 0, sizeof *pool);
  if (kyt_lock_init(&pool->lock) != 0) {
    kytFree(pool);
    setError(ei, __LINE__, "Pool expansion failed: no memory", FENL_ERR_FAILURE);
    return nullptr;
  }
  pool->pktLimitHigh = pktLimitHigh;
  pool->pktLimitLow = pktLimitLow;
  pool->chunkSize = FENLCW_POOL_CHUNK;
  pool->maxPktSize = maxPktSize;
  pool->context = context;
  bool ok;
  {
    // The inner scope leaves the lock before the failure path below destroys it.
    Held h(&pool->lock);
    ok = allocChunk(pool, ei, pool->chunkSize, "I", true);
  }
  if (!ok) {
    kyt_lock_destroy(&pool->lock);
    kytFree(pool);
    return nullptr;
  }
  return pool;
}

// Frees the packets on the free list and then the pool. Packets still held elsewhere are not on
// that list and stay counted in allocated, which the log line reports. They must be back before
// this call, because a release reaches the pool through the packet's own pointer.
void fenlCW_NativePacketPool_destroy(fenlCW_NativePacketPool *pool) {
  if (!pool) return;
  uint32_t released;
  {
    Held h(&pool->lock);
    released = fenlCW_NativePacketPool_freeChain(pool->freeList);
    pool->freeList = nullptr;
    pool->allocated -= released;
    pool->available = 0;
  }
  fenl_Log_printErr(nullptr, FENL_LOG_WARNING, FENL_LT_WARNING, __FILE__,
                    "~rfenlCW_NativePacketPool()", __LINE__,
                    "Removed packet pool, released %d packets, allocated %d\n", int(released),
                    int(pool->allocated));
  kyt_lock_destroy(&pool->lock);
  kytFree(pool);
}

// Serves inbound and outbound requests, with size counting body bytes. The two limits work as a
// hysteresis: with high 100 and low 80, a request arriving at 100 in use is refused and sets
// limitFlag, and later requests are refused until put brings the total down to 79. Without the
// gap, the pool would flip between serving and refusing around a single value.
fenlCW_NativePkt *fenlCW_NativePacketPool_get(fenlCW_NativePacketPool *pool, ErrorInfo *ei,
                                              uint32_t size, uint32_t kind) {
  if (size > pool->maxPktSize) {
    fenl_Log_printErr(nullptr, FENL_LOG_ERROR, FENL_LT_ERROR, __FILE__,
                      "fenlCW_NativePacketPool::get()", __LINE__,
                      "Requested pkt size [%d] exceeds max allowed [%d]\n", int(size),
                      int(pool->maxPktSize));
    setError(ei, __LINE__, "Invalid packet size requested", FENL_ERR_INVALID);
    return nullptr;
  }
  if (kind != FENLCW_PKT_INBOUND && kind != FENLCW_PKT_OUTBOUND) {
    setError(ei, __LINE__, "Invalid packet kind requested", FENL_ERR_INVALID);
    return nullptr;
  }
  Held h(&pool->lock);
  const uint32_t inUse = inUseOf(pool);
  // Counts requests made while usage is above the low mark, including those refused below, not the
  // number of times the mark was crossed.
  if (inUse > pool->pktLimitLow) pool->timesAboveLow++;
  auto countFailed = [&] {
    if (kind == FENLCW_PKT_INBOUND) pool->failedInbound++;
    else pool->failedOutbound++;
  };
  // Tested before the high limit, so requests stay refused even when usage has already fallen
  // below it but not yet below the low mark.
  if (pool->limitFlag) {
    setError(ei, __LINE__, "Unable to allocate any additional pkts; Usage exceeds limit!",
             FENL_ERR_LIMIT);
    countFailed();
    return nullptr;
  }
  if (inUse < pool->pktLimitHigh) {
    // Growth happens on demand, one chunk at a time, when the free list is empty.
    if (pool->available == 0 && !allocChunk(pool, ei, pool->chunkSize, kindLetter(kind), false)) {
      setError(ei, __LINE__, "Unable to grow pool; Max chunks allocated!", FENL_ERR_INVALID);
      return nullptr;
    }
    return takeFree(pool, size, kind);
  }
  setError(ei, __LINE__, "Unable to allocate any additional pkts; Usage exceeds limit!",
           FENL_ERR_LIMIT);
  // Reached when usage first meets the high limit. Later refusals leave through the limitFlag
  // branch, so timesAtLimit counts episodes and the failed counters count requests.
  pool->timesAtLimit++;
  pool->limitFlag = 1;
  countFailed();
  fenl_Log_printErr(nullptr, FENL_LOG_WARNING, FENL_LT_WARNING, __FILE__,
                    "fenlCW_NativePacketPool::get()", __LINE__,
                    "Unable to allocate %d new pkts;  Inuse: %d, pktLimitHigh %d \n",
                    int(pool->chunkSize), int(inUse), int(pool->pktLimitHigh));
  return nullptr;
}

// Engine requests are served even while limitFlag is set, but they count towards usage and can
// raise the flag for the other kinds. Here size includes the in-memory header, unlike in get, and
// failure is reported by a null return without an ErrorInfo.
fenlCW_NativePkt *fenlCW_NativePacketPool_engineGet(fenlCW_NativePacketPool *pool, uint32_t size) {
  // The first test keeps the subtraction in the second from wrapping around for sizes smaller than
  // the header.
  if (size < FENL_MEM_HDR_LEN || size - FENL_MEM_HDR_LEN > pool->maxPktSize) {
    fenl_Log_printErr(nullptr, FENL_LOG_ERROR, FENL_LT_ERROR, __FILE__,
                      "fenlCW_NativePacketPool::engineGet()", __LINE__,
                      "Requested pkt size [%d] exceeds max allowed [%d]\n", int(size),
                      int(pool->maxPktSize));
    return nullptr;
  }
  Held h(&pool->lock);
  if (pool->available == 0 && !allocChunk(pool, nullptr, pool->chunkSize, "E", false)) {
    pool->failedEngine++;
    return nullptr;
  }
  fenlCW_NativePkt *pkt = takeFree(pool, size - FENL_MEM_HDR_LEN, FENLCW_PKT_ENGINE);
  // Checked after the packet is taken, so the flag goes up as soon as this packet makes usage
  // reach the high limit. The flag test keeps one episode from being counted twice.
  if (!pool->limitFlag && inUseOf(pool) >= pool->pktLimitHigh) {
    pool->timesAtLimit++;
    pool->limitFlag = 1;
  }
  return pkt;
}

// Puts the packet at the head of the free list, so the one returned last is served next. The
// caller must hold no further reference to it.
void fenlCW_NativePacketPool_put(fenlCW_NativePacketPool *pool, fenlCW_NativePkt *pkt) {
  if (!pkt) {
    fenl_Log_printErr(nullptr, FENL_LOG_ERROR, FENL_LT_ERROR, __FILE__,
                      "fenlCW_NativePacketPool::put()", __LINE__,
                      "Trying to insert a null packet in pool\n");
    return;
  }
  Held h(&pool->lock);
  pkt->next = pool->freeList;
  pool->freeList = pkt;
  pool->available++;
  // The kind stored by takeFree selects the counter to lower, so it must not change while the
  // packet is out.
  uint32_t *inUse = pkt->kind == FENLCW_PKT_INBOUND    ? &pool->inUseInbound
                    : pkt->kind == FENLCW_PKT_OUTBOUND ? &pool->inUseOutbound
                                                        : &pool->inUseEngine;
  // The zero test keeps an unsigned counter from wrapping to a huge value, which would make the
  // pool look full.
  if (*inUse) (*inUse)--;
  if (pool->limitFlag && inUseOf(pool) < pool->pktLimitLow) {
    pool->timesBelowLow++;
    pool->limitFlag = 0;
  }
}

void fenlCW_NativePacketPool_resetCounters(fenlCW_NativePacketPool *pool) {
  Held h(&pool->lock);
  pool->timesAboveLow = 0;
  pool->timesAtLimit = 0;
  pool->failedInbound = 0;
  pool->failedOutbound = 0;
  pool->failedEngine = 0;
}

// Returns how many packets were freed, and 0 for an empty chain. It takes no lock itself, so
// destroy can call it while holding the pool lock; the link is read before the record holding it
// is freed.
uint32_t fenlCW_NativePacketPool_freeChain(fenlCW_NativePkt *chain) {
  uint32_t n = 0;
  while (chain) {
    fenlCW_NativePkt *next = chain->next;
    kytFree(chain);
    chain = next;
    ++n;
  }
  return n;
}

void fenlCW_NativePacketPool_getStats(fenlCW_NativePacketPool *pool, fenlCW_CtlMsg *msg) {
  // The slot order is the layout of the 64-byte reply. All values are taken under one lock, so the
  // totals agree with each other, and the copy to the message waits until the lock is left.
  uint32_t v[16];
  {
    Held h(&pool->lock);
    v[0] = pool->maxPktSize;
    v[1] = pool->allocated;
    v[2] = inUseOf(pool);
    v[3] = pool->available;
    v[4] = pool->inUseInbound;
    v[5] = pool->inUseOutbound;
    v[6] = pool->inUseEngine;
    v[7] = pool->timesAboveLow;
    v[8] = pool->timesAtLimit;
    v[9] = pool->failedInbound;
    v[10] = pool->failedOutbound;
    v[11] = pool->failedEngine;
    v[12] = pool->pktLimitLow;
    v[13] = pool->pktLimitHigh;
    v[14] = 0;
    v[15] = 0;
  }
  memcpy(msg->data, v, sizeof v);
  msg->status = 0;
}

uint32_t fenlCW_NativePacketPool_inUse(fenlCW_NativePacketPool *pool) {
  Held h(&pool->lock);
  return inUseOf(pool);
}

// ---- references ----

void fenlCW_NativePkt_addRef(fenlCW_NativePkt *pkt) {
  fenlCW_PktRefLock_enter();
  pkt->refCount++;
  fenlCW_PktRefLock_leave();
}

// Drops one reference and recycles the packet when it was the last. A null packet is ignored.
void fenlCW_NativePkt_release(fenlCW_NativePkt *pkt) {
  if (!pkt) return;
  fenlCW_PktRefLock_enter();
  // Caught before the decrement, since a second put of the same packet would link it into the free
  // list twice.
  if (pkt->refCount <= 0) {
    fenlCW_PktRefLock_leave();
    fenl_Log_printErr(nullptr, FENL_LOG_ERROR, FENL_LT_INTERNAL, __FILE__,
                      "fenlCW_NativePkt::release()", __LINE__,
                      "Releasing a packet that holds no reference\n");
    if (g_releaseCheckFatal.load()) {
      fprintf(stderr, "Releasing a packet that holds no reference\n");
      abort();
    }
    return;
  }
  const bool last = --pkt->refCount == 0;
  // Ends any iteration while the packet is still private to this call.
  if (last) pkt->count = 0;
  // The reference lock is left before put takes the pool lock, so the two are not nested here.
  fenlCW_PktRefLock_leave();
  if (!last) return;
  if (pkt->pool) fenlCW_NativePacketPool_put(pkt->pool, pkt);
  else kytFree(pkt);
}

void fenlCW_NativePkt_setReleaseCheckFatal(int fatal) { g_releaseCheckFatal.store(fatal ? 1 : 0); }

int32_t fenlCW_NativePkt_refCount(fenlCW_NativePkt *pkt) {
  fenlCW_PktRefLock_enter();
  int32_t n = pkt->refCount;
  fenlCW_PktRefLock_leave();
  return n;
}

// ---- header ----

uint32_t fenlCW_NativePkt_wireLength(const fenlCW_NativePkt *pkt) {
  // The first 8 bytes of the buffer exist in memory and are not sent, so the length runs from
  // buffer + 8 to the end of the body.
  return pkt->bodyLength + uint32_t(pkt->body - (pkt->buffer + 8));
}

int fenlCW_NativePkt_isBroadcast(fenlCW_NativePkt *pkt) {
  return (fenlCW_NativePkt_hdr(pkt)->flags & FENL_FLAG_BC) ? 1 : 0;
}

// Converts the header in place to network byte order before sending. Apart from retransmitted data
// it must run once per send preparation, because a second pass would convert the port again.
void fenlCW_NativePkt_toWire(fenlCW_NativePkt *pkt) {
  FENLhdr *hdr = fenlCW_NativePkt_hdr(pkt);
  // Retransmitted data keeps its header as it is.
  if (hdr->pktType == FENL_PKT_DATA && (hdr->flags & FENL_FLAG_RXMT)) return;
  fenl_put32(hdr->wireSeqNum, hdr->seqNum);
  uint8_t port[2];
  fenl_put16(port, hdr->port);
  memcpy(&hdr->port, port, 2);
  // Other packet types carry their message number in the first four body bytes. An empty body is
  // lengthened to 4 so that the number is included in what is sent.
  if (hdr->pktType != FENL_PKT_DATA) {
    fenl_put32(pkt->buffer + FENL_MEM_HDR_LEN, hdr->msgNum);
    if (pkt->bodyLength == 0) pkt->bodyLength = 4;
  }
}

// Checks a datagram before its header is trusted and returns the reason for refusal. The length
// test comes first because the later ones read fixed header offsets up to byte 15.
int fenlCW_NativePkt_checkReceived(const uint8_t *wire, uint32_t n, uint32_t bufferSize) {
  if (n < FENL_HDR_LEN) return FENLCW_DGRAM_SHORT;
  // The datagram sits 8 bytes into the buffer, so that much less is available; testing bufferSize
  // first keeps the subtraction from wrapping.
  if (bufferSize < 8 || n > bufferSize - 8) return FENLCW_DGRAM_TOO_LONG;
  const uint8_t pktType = wire[2];
  const uint8_t hdrLen = wire[3];
  if (pktType != FENL_PKT_DATA && n < FENL_HDR_LEN + 4) return FENLCW_DGRAM_SHORT_MSGNUM;
  if (hdrLen != FENL_HDR_LEN) return FENLCW_DGRAM_HDRLEN;
  if (pktType == FENL_PKT_DATA) {
    const uint8_t nth = wire[14];
    const uint8_t tot = wire[15];
    // Packet numbers start at 1: 1 of 1 and 3 of 3 pass, while 0 of 2 and 4 of 3 are refused.
    if (tot == 0 || nth == 0 || nth > tot) return FENLCW_DGRAM_PLACE;
  }
  return FENLCW_DGRAM_OK;
}

// Turns a datagram of n bytes received at buffer + 8 into memory form. Returns the body's offset
// in the buffer, or 0 after counting and logging a refused one; 0 cannot be a real offset since
// the header lies in front.
uint32_t fenlCW_NativePkt_toMemory(fenlCW_NativePkt *pkt, uint32_t n, uint32_t *dropCount) {
  const int reason = fenlCW_NativePkt_checkReceived(pkt->buffer + 8, n, pkt->bufferSize);
  if (reason != FENLCW_DGRAM_OK) {
    if (dropCount) __atomic_fetch_add(dropCount, 1u, __ATOMIC_RELAXED);
    fenl_Log_printErr(nullptr, FENL_LOG_WARNING, FENL_LT_WARNING, __FILE__,
                      "fenlCW_NativePkt::toMemory()", __LINE__,
                      "Discarding invalid inbound datagram of %u bytes: %s\n", n,
                      reasonText(reason));
    return 0;
  }
  FENLhdr *hdr = fenlCW_NativePkt_hdr(pkt);
  hdr->seqNum = fenl_get32(hdr->wireSeqNum);
  uint8_t port[2];
  memcpy(port, &hdr->port, 2);
  hdr->port = fenl_get16(port);
  uint32_t offset;
  if (hdr->pktType == FENL_PKT_DATA) {
    // A message is numbered by the sequence number of its first packet: packet 3 with sequence
    // number 12 belongs to message 12 - 3 + 1 = 10.
    hdr->msgNum = hdr->seqNum - hdr->nthPktInMsg + 1;
    pkt->bodyLength = n - hdr->hdrLen;
    offset = 8u + hdr->hdrLen;
  } else {
    hdr->msgNum = fenl_get32(pkt->buffer + FENL_MEM_HDR_LEN);
    // The four bytes of the message number are not part of the body. The earlier length check
    // guarantees they are present, so this cannot wrap.
    pkt->bodyLength = n - hdr->hdrLen - 4;
    offset = 12u + hdr->hdrLen;
  }
  pkt->body = pkt->buffer + offset;
  // The 16-bit copy is capped, while bodyLength keeps the full value.
  pkt->length = uint16_t(pkt->bodyLength > 0xFFFFu ? 0xFFFFu : pkt->bodyLength);
  pkt->count = 0;
  pkt->nextMsg = nullptr;
  pkt->curMsg = nullptr;
  pkt->curMsgLen = 0;
  return offset;
}

// ---- packed user messages ----

int64_t fenlCW_findPacked(const uint8_t *body, uint32_t bodyLength, uint32_t pos, const void *user,
                          fenlCW_HashTest test, int *bad) {
  if (bad) *bad = 0;
  while (pos < bodyLength) {
    const uint32_t left = bodyLength - pos;
    if (left < FENL_PACKED_PREFIX) break;
    const uint32_t n = fenl_get16(body + pos);
    // Compared with what remains after the prefix, not by adding to pos, so a large length cannot
    // overflow the check.
    if (n > left - FENL_PACKED_PREFIX) break;
    const uint32_t hash = fenl_get32(body + pos + 2);
    if (!test || test(user, hash)) return pos;
    pos += FENL_PACKED_PREFIX + n;
  }
  // Stopping short of the end means a cut-off prefix or a length running past the body; a clean
  // walk ends exactly at bodyLength.
  if (pos < bodyLength && bad) *bad = 1;
  return -1;
}

static void findNext(const void *user, fenlCW_HashTest test, fenlCW_NativePkt *pkt) {
  pkt->nextMsg = nullptr;
  const uint8_t *end = pkt->curMsg + pkt->curMsgLen;
  // A current message outside the body has no packed neighbours, so nextMsg stays null.
  if (pkt->curMsg < pkt->body || end > pkt->body + pkt->bodyLength) return;
  int bad = 0;
  int64_t at = fenlCW_findPacked(pkt->body, pkt->bodyLength, uint32_t(end - pkt->body), user, test,
                                 &bad);
  if (at >= 0) pkt->nextMsg = pkt->body + at;
  if (bad) countBadEntry(pkt);
}

// Makes msg the current message and looks up its successor at once, so nextMessage can tell from
// nextMsg alone whether more follow. A count of 1 marks the iteration as running.
void fenlCW_NativePkt_startIteration(const void *user, fenlCW_HashTest test, fenlCW_NativePkt *pkt,
                                     uint8_t *msg, uint16_t length, uint32_t value) {
  pkt->curMsg = msg;
  pkt->curMsgLen = length;
  pkt->curValue = value;
  pkt->count = 1;
  findNext(user, test, pkt);
}

// Finds the first matching message and starts the iteration there. Returns 0 with the iteration
// state cleared when none matches.
int fenlCW_NativePkt_startFirst(const void *user, fenlCW_HashTest test, fenlCW_NativePkt *pkt) {
  int bad = 0;
  int64_t at = fenlCW_findPacked(pkt->body, pkt->bodyLength, 0, user, test, &bad);
  if (at < 0) {
    if (bad) countBadEntry(pkt);
    pkt->count = 0;
    pkt->nextMsg = nullptr;
    pkt->curMsg = nullptr;
    pkt->curMsgLen = 0;
    return 0;
  }
  uint8_t *prefix = pkt->body + at;
  fenlCW_NativePkt_startIteration(user, test, pkt, prefix + FENL_PACKED_PREFIX, fenl_get16(prefix),
                                  fenl_get32(prefix + 2));
  return 1;
}

int fenlCW_NativePkt_nextMessage(const void *user, fenlCW_HashTest test, fenlCW_NativePkt *pkt) {
  if (!pkt->count || !pkt->nextMsg) {
    pkt->count = 0;
    pkt->nextMsg = nullptr;
    return 0;
  }
  // nextMsg points at the prefix of an entry already checked by findPacked, whereas curMsg points
  // past the prefix at the data.
  uint8_t *prefix = pkt->nextMsg;
  pkt->curMsg = prefix + FENL_PACKED_PREFIX;
  pkt->curMsgLen = fenl_get16(prefix);
  findNext(user, test, pkt);
  return 1;
}

// Gets a packet whose body has room for one message of length bytes and its prefix, with the
// cursor placed where the message data goes.
fenlCW_NativePkt *fenlCW_NativePkt_getOutbound(fenlCW_NativePacketPool *pool, ErrorInfo *ei,
                                               uint32_t length) {
  // Without this test a length near the 32-bit maximum would wrap to a small size when the prefix
  // is added, and pass the pool's size check.
  if (length > UINT32_MAX - (FENL_PACKED_PREFIX + FENL_MEM_HDR_LEN)) {
    setError(ei, __LINE__, "Invalid packet size requested", FENL_ERR_INVALID);
    return nullptr;
  }
  fenlCW_NativePkt *pkt =
      fenlCW_NativePacketPool_get(pool, ei, length + FENL_PACKED_PREFIX, FENLCW_PKT_OUTBOUND);
  if (!pkt) return nullptr;
  pkt->cursor = pkt->body + FENL_PACKED_PREFIX;
  pkt->length = uint16_t(length);
  pkt->count = 0;
  return pkt;
}

// Writes the prefix of the message at the cursor when it fits the body.
static bool writePrefix(fenlCW_NativePkt *pkt, uint32_t hash, ErrorInfo *ei) {
  if (!pkt->cursor || pkt->cursor < pkt->body + FENL_PACKED_PREFIX ||
      uint64_t(pkt->cursor - pkt->body) + pkt->length > pkt->bodyLength) {
    setError(ei, __LINE__, "Packed message does not fit the packet", FENL_ERR_INVALID);
    return false;
  }
  fenl_put16(pkt->cursor - FENL_PACKED_PREFIX, pkt->length);
  fenl_put32(pkt->cursor - 4, hash);
  return true;
}

// Seals the message at the cursor and opens the next one. With bodyLength 106 and a first message
// of 40 bytes, the cursor moves from 6 to 52, leaving room for 54 in length. If writePrefix
// refuses, the packet is unchanged.
int fenlCW_NativePkt_pack(fenlCW_NativePkt *pkt, uint32_t hash, ErrorInfo *ei) {
  if (!writePrefix(pkt, hash, ei)) return -1;
  pkt->cursor += pkt->length + FENL_PACKED_PREFIX;
  const uint32_t used = uint32_t(pkt->cursor - pkt->body);
  // The cursor can pass the end because it already skips the next prefix; room is then 0 instead
  // of a wrapped difference.
  const uint32_t room = pkt->bodyLength > used ? pkt->bodyLength - used : 0;
  pkt->length = uint16_t(room > 0xFFFFu ? 0xFFFFu : room);
  pkt->count++;
  return 0;
}

// Packs the last message, trims bodyLength to what was used and returns the length to send, or -1.
// Continuing the example of pack, a last message of 20 bytes ends the body at 72.
int32_t fenlCW_NativePkt_closeBody(fenlCW_NativePkt *pkt, uint32_t hash, ErrorInfo *ei) {
  if (!pkt->cursor) {  // closed already
    setError(ei, __LINE__, "Packet already sent", FENL_ERR_INVALID);
    return -1;
  }
  if (pkt->length != 0) {
    if (!writePrefix(pkt, hash, ei)) return -1;
    pkt->cursor += pkt->length;
    pkt->count++;
  } else if (pkt->cursor >= pkt->body + FENL_PACKED_PREFIX) {
    // Nothing follows the last packed message, so the prefix space reserved for another is given
    // back: a cursor at 52 closes the body at 46.
    pkt->cursor -= FENL_PACKED_PREFIX;
  } else {
    pkt->cursor = pkt->body;
  }
  pkt->bodyLength = uint32_t(pkt->cursor - pkt->body);
  pkt->length = 0;
  // A null cursor marks the body as closed, which makes later calls of pack and closeBody fail.
  pkt->cursor = nullptr;
  return int32_t(fenlCW_NativePkt_wireLength(pkt));
}

// ---- host operations over native packets ----

static void *opGet(void *context, uint32_t size) {
  if (!context) return nullptr;
  return fenlCW_NativePacketPool_engineGet(static_cast<fenlCW_NativePacketPool *>(context), size);
}
static void opRelease(void *pkt) {
  if (pkt) fenlCW_NativePkt_release(static_cast<fenlCW_NativePkt *>(pkt));
}
static void opView(void *p, uint8_t **buffer, uint8_t **body, uint32_t **bodyLength) {
  if (!p) return;
  fenlCW_NativePkt *pkt = static_cast<fenlCW_NativePkt *>(p);
  if (buffer) *buffer = pkt->buffer;
  if (body) *body = pkt->body;
  // Hands out the address of the field, not its value, so a write through it changes the packet's
  // length.
  if (bodyLength) *bodyLength = &pkt->bodyLength;
}
static void opSetBodyLength(void *pkt, uint32_t length) {
  if (pkt) static_cast<fenlCW_NativePkt *>(pkt)->bodyLength = length;
}
static void opAddRef(void *pkt) {
  if (pkt) fenlCW_NativePkt_addRef(static_cast<fenlCW_NativePkt *>(pkt));
}
static void opSetMode(void *p, uint32_t value) {
  if (!p) return;
  fenlCW_NativePkt *pkt = static_cast<fenlCW_NativePkt *>(p);
  pkt->modeValue = value;
  // An odd value also records the present body start as packedArea.
  if (value & 1) pkt->packedArea = pkt->body;
}
static void opStartIteration(const void *user, fenlCW_HashTest test, void *pkt, uint8_t *msg,
                             uint16_t length, uint32_t value) {
  if (pkt)
    fenlCW_NativePkt_startIteration(user, test, static_cast<fenlCW_NativePkt *>(pkt), msg, length,
                                    value);
}
static void opSetDestination(void *p, uint32_t address, uint16_t port, uint16_t replyPort) {
  if (!p) return;
  fenlCW_NativePkt *pkt = static_cast<fenlCW_NativePkt *>(p);
  pkt->address = address;
  pkt->port = port;
  pkt->addrZero = 0;
  pkt->replyPort = replyPort;
}
static int32_t opRefCount(void *pkt) {
  return pkt ? fenlCW_NativePkt_refCount(static_cast<fenlCW_NativePkt *>(pkt)) : 0;
}

const fenlCW_EngineOps *fenlCW_NativePkt_engineOps(void) {
  // Entries are matched to the structure by position, so their order must follow its declaration.
  // The null ones are operations that native packets do not provide.
  static const fenlCW_EngineOps ops = {opGet,      opRelease,        opView,
                                       opSetBodyLength, opAddRef, opSetMode,
                                       opStartIteration, opSetDestination, opRefCount,
                                       nullptr,    nullptr,          nullptr,
                                       nullptr,    nullptr};
  return &ops;
}

}  // extern "C"
