/*
 * Provides the reference-counted packet object that the node code queues and resends, with helpers
 * that compare, read and describe headers. fenlE_Pkt_init builds the module, which must outlive
 * its packets because releasing one goes through pkt->module. A packet either wraps a native
 * buffer, with hdr and body pointing into it, or is a bufferless entry whose hdr points at its own
 * entryHdr. The object count is guarded by refLock, while the buffer has its own count behind the
 * engine's ops; fenlE_Pkt_release drops one of each.
 */
#include "Engine/fenlE_Pkt.h"

#include <stddef.h>
#include <string.h>

#include "Common/Log/fenl_Log.h"
#include "transport_utils/kytAlloc.h"

// FENLhdr is laid straight over buffer bytes, so a change that moves a field must stop the build.
// The wire part is 24 - 8 = 16 bytes.
static_assert(sizeof(FENLhdr) == 24, "in-memory header is 24 bytes");
static_assert(offsetof(FENLhdr, version) == 8, "wire header starts at byte 8");
static_assert(offsetof(FENLhdr, port) == 20, "port at wire offset 12");
static_assert(sizeof(fenlE_Addr) == 8, "address record is 8 bytes");

extern "C" {

// Compares across the wrap: 0xFFFFFFFE comes before 1, because the plain difference 0xFFFFFFFD is
// over half the range. Equal numbers give 0. The order means something only for numbers less than
// half the range apart.
int fenlE_seqBefore(uint32_t a, uint32_t b) {
  if (b > a) return b - a < 0x7FFFFFFFu;
  if (a > b) return a - b > 0x7FFFFFFFu;
  return 0;
}

const char *fenlE_Pkt_typeName(const FENLhdr *hdr) {
  switch (hdr->pktType) {
    case FENL_PKT_DATA:
      if (hdr->flags & FENL_FLAG_RXMT) return (hdr->flags & FENL_FLAG_BC) ? "DATA(rBC)" : "DATA(rPP)";
      return (hdr->flags & FENL_FLAG_BC) ? "DATA(BC)" : "DATA(PP)";
    case FENL_PKT_ACK: return "ACK";
    case FENL_PKT_RXMTREQ: return "RXMTREQ";
    case FENL_PKT_NULL: return "NULL";
    case FENL_PKT_RXMTREQPP: return "RXMTREQPP";
    case FENL_PKT_DISCARD: return "DISCARD";
    case FENL_PKT_HEARTBEAT: return "HEARTBEAT";
    case FENL_PKT_STATUS: return "STATUS";
    default: return "UNKNOWN";
  }
}

// Needs 12 writable bytes. The values are copied in host byte order, and memcpy allows an
// unaligned body.
void fenlE_Pkt_writeStatus(uint8_t *body, uint32_t code, uint32_t nodeId, uint32_t value) {
  memcpy(body, &code, 4);
  memcpy(body + 4, &nodeId, 4);
  memcpy(body + 8, &value, 4);
}

void fenlE_Pkt_readStatus(const uint8_t *body, uint32_t *code, uint32_t *nodeId, uint32_t *value) {
  if (code) memcpy(code, body, 4);
  if (nodeId) memcpy(nodeId, body + 4, 4);
  if (value) memcpy(value, body + 8, 4);
}

// Returns 0 and leaves out untouched when the body is missing or too short. Fields are picked by
// byte offset, so the body needs no alignment.
int fenlE_Pkt_readBrumehdr(const uint8_t *body, uint32_t bodyLen, Brumehdr *out) {
  if (!body || bodyLen < FENL_BRUMEHDR_LEN) return 0;
  out->protocolId = body[0];
  out->version = body[1];
  memcpy(out->destBitmap, body + 2, 16);
  out->fromNodeId = fenl_get32(body + 18);
  out->fromLogicalId = fenl_get16(body + 22);
  out->toNodeId = fenl_get32(body + 24);
  out->toLogicalId = fenl_get16(body + 28);
  out->kept = body[30];
  memcpy(&out->msgFlags, body + 32, 2);
  return 1;
}

}  // extern "C"

// ---- packet objects ----

namespace {

struct Held {
  explicit Held(kyt_lock *l) : lock(l) { kyt_lock_enter(lock); }
  ~Held() { kyt_lock_leave(lock); }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
  kyt_lock *lock;
};

const FENLhdr g_template = {0, 0, FENL_VERSION, 0, FENL_PKT_DATA, 0, 0, {0, 0, 0, 0}, 0, 0, 0};

void initFailed() {
  fenl_Log_printErr(nullptr, FENL_LOG_ERROR, FENL_LT_INTERNAL, __FILE__, "fenlE_Pkt_init()", __LINE__,
                    "Pkt module: initialization failed\n");
}

}  // namespace

extern "C" {

const FENLhdr *fenlE_Pkt_template(void) { return &g_template; }

fenlE_PktModule *fenlE_Pkt_init(struct fenlE_Engine *engine, void *context,
                                const fenlCW_EngineOps *ops, uint32_t engPktLimit) {
  auto *m = static_cast<fenlE_PktModule *>(kytMalloc(sizeof(fenlE_PktModule)));
  if (!m) {
    initFailed();
    return nullptr;
  }
  memset(m, 0, sizeof *m);
  m->engine = engine;
  m->context = context;
  m->ops = ops;
  if (kyt_lock_init(&m->descLock) != 0) {
    kytFree(m);
    initFailed();
    return nullptr;
  }
  if (kyt_lock_init(&m->refLock) != 0) {
    kyt_lock_destroy(&m->descLock);
    kytFree(m);
    initFailed();
    return nullptr;
  }
  m->pool = fenlE_Pool_construct(engine, "Pkt", sizeof(fenlE_Pkt), 1000, engPktLimit / 1000, 1);
  // ops is checked only now, when both locks exist, so fenlE_Pkt_cleanup can undo everything.
  if (!m->pool || !ops) {
    fenlE_Pkt_cleanup(m);
    initFailed();
    return nullptr;
  }
  return m;
}

void fenlE_Pkt_cleanup(fenlE_PktModule *m) {
  if (!m) return;
  fenlE_Pool_destroy(m->pool);
  kyt_lock_destroy(&m->descLock);
  kyt_lock_destroy(&m->refLock);
  kytFree(m);
}

// Takes over native only on success; on failure the caller still owns it, as makeControl relies
// on. A null native fetches a buffer with room for the header alone. A null tmpl leaves the header
// bytes as they are, apart from hdrLen and port.
fenlE_Pkt *fenlE_Pkt_construct(fenlE_PktModule *m, void *native, const FENLhdr *tmpl,
                               const fenlE_Addr *addr) {
  auto *pkt = static_cast<fenlE_Pkt *>(fenlE_Pool_allocate(m->pool));
  if (!pkt) return nullptr;
  memset(pkt, 0, sizeof *pkt);
  pkt->module = m;
  pkt->refCount = 1;
  pkt->holdSlot = -1;
  if (!native) native = m->ops->getPacket(m->context, FENL_MEM_HDR_LEN);
  if (!native) {
    fenlE_Pool_free(m->pool, pkt);
    fenl_Log_printErr(nullptr, FENL_LOG_ERROR, FENL_LT_INTERNAL, __FILE__, "fenlE_Pkt_construct()",
                      __LINE__, "No memory!\n");
    return nullptr;
  }
  pkt->native = native;
  uint8_t *buffer = nullptr;
  m->ops->viewPacket(native, &buffer, &pkt->body, &pkt->bodyLength);
  pkt->hdr = reinterpret_cast<FENLhdr *>(buffer);
  if (tmpl) memcpy(pkt->hdr, tmpl, sizeof(FENLhdr));
  pkt->hdr->hdrLen = FENL_HDR_LEN;
  if (addr) {
    pkt->addr = *addr;
    pkt->hdr->port = addr->replyPort;
  }
  return pkt;
}

// Has no buffer, so native, body and bodyLength stay null; release and the status calls test for
// that.
fenlE_Pkt *fenlE_Pkt_constructEntry(fenlE_PktModule *m, uint32_t number, const fenlE_Addr *addr) {
  auto *pkt = static_cast<fenlE_Pkt *>(fenlE_Pool_allocate(m->pool));
  if (!pkt) return nullptr;
  memset(pkt, 0, sizeof *pkt);
  pkt->module = m;
  pkt->refCount = 1;
  pkt->holdSlot = -1;
  pkt->hdr = &pkt->entryHdr;
  pkt->hdr->version = FENL_VERSION;
  pkt->hdr->pktType = FENL_PKT_RXMTREQ;
  pkt->hdr->hdrLen = FENL_HDR_LEN;
  pkt->hdr->seqNum = number;
  pkt->hdr->msgNum = number;
  if (addr) {
    pkt->addr = *addr;
    pkt->hdr->port = addr->replyPort;
  }
  return pkt;
}

// Counts the object only. A holder that will call fenlE_Pkt_release also needs a buffer reference
// from ops.
void fenlE_Pkt_addRef(fenlE_Pkt *pkt) {
  Held h(&pkt->module->refLock);
  pkt->refCount++;
}

static void dropObject(fenlE_Pkt *pkt) {
  fenlE_PktModule *m = pkt->module;
  bool last;
  {
    Held h(&m->refLock);
    if (pkt->refCount == 0) return;  // released too often: never freed twice
    last = --pkt->refCount == 0;
  }
  if (!last) return;
  if (pkt->desc) kytFree(pkt->desc);
  pkt->desc = nullptr;
  fenlE_Pool_free(m->pool, pkt);
}

void fenlE_Pkt_release(fenlE_Pkt *pkt) {
  if (!pkt) return;
  // The buffer goes first, because dropObject may free pkt.
  if (pkt->native) pkt->module->ops->releasePacket(pkt->native);
  dropObject(pkt);
}

// Gives up the object but passes its buffer reference to the caller. The last holder detaches
// native before the object is freed; otherwise the count just falls, say from 2 to 1, and the
// others go on using the same buffer.
void *fenlE_Pkt_releaseKeepBuffer(fenlE_Pkt *pkt) {
  void *native = pkt->native;
  bool only;
  {
    Held h(&pkt->module->refLock);
    only = pkt->refCount == 1;
    if (!only && pkt->refCount > 0) pkt->refCount--;
  }
  if (only) {
    pkt->native = nullptr;
    dropObject(pkt);
  }
  return native;
}

// dest must hold 256 bytes. Up to 254 characters are copied whole; a text of 300 keeps its first
// 254, then '>' and the terminator.
void fenlE_Pkt_copyDescription(char *dest, const char *text) {
  const size_t len = strlen(text);
  if (len <= 254) {
    memcpy(dest, text, len + 1);
    return;
  }
  memcpy(dest, text, 254);
  dest[254] = '>';
  dest[255] = '\0';
}

// The text belongs to the packet: the next call overwrites it and freeing the packet frees it.
// descLock guards the scratch buffer that all packets of the module share.
const char *fenlE_Pkt_describe(fenlE_Pkt *pkt) {
  if (!pkt->desc) {
    pkt->desc = static_cast<char *>(kytMalloc(FENLE_PKT_DESC_SIZE));
    if (!pkt->desc) return "No memory for Pkt info buffer!";
  }
  fenlE_PktModule *m = pkt->module;
  Held h(&m->descLock);
  int32_t n = 0;
  fenl_Log_snprintf(m->scratch, sizeof m->scratch,
                    "%s Pkt-%$a: flgs 0x%02x pkt %d of %d\n\tSN-0x%04x MN-0x%04x%n\n",
                    fenlE_Pkt_typeName(pkt->hdr), static_cast<void *>(pkt), unsigned(pkt->hdr->flags),
                    int(pkt->hdr->nthPktInMsg), int(pkt->hdr->totPktInMsg), pkt->hdr->seqNum,
                    pkt->hdr->msgNum, &n);
  fenlE_Pkt_copyDescription(pkt->desc, m->scratch);
  return pkt->desc;
}

// A timer at 0 stays there, so 0 means both expired and not set.
void fenlE_Pkt_countDown(fenlE_Pkt *pkt) {
  if (pkt->timerA) pkt->timerA--;
  if (pkt->timerB) pkt->timerB--;
  if (pkt->timerC) pkt->timerC--;
}

void fenlE_Pkt_setStatus(fenlE_Pkt *pkt, uint32_t code, uint32_t nodeId, uint32_t value) {
  if (!pkt->bodyLength || *pkt->bodyLength < 12) return;  // not sized for a STATUS body
  fenlE_Pkt_writeStatus(pkt->body, code, nodeId, value);
}

int fenlE_Pkt_getStatus(fenlE_Pkt *pkt, uint32_t *code, uint32_t *nodeId, uint32_t *value) {
  if (!pkt->bodyLength || *pkt->bodyLength < 12) return 0;
  fenlE_Pkt_readStatus(pkt->body, code, nodeId, value);
  return 1;
}

int fenlE_Pkt_brumehdr(fenlE_Pkt *pkt, Brumehdr *out) {
  return fenlE_Pkt_readBrumehdr(pkt->body, pkt->bodyLength ? *pkt->bodyLength : 0, out);
}

// The in-use figure is refreshed first, then all figures are added to block, so what block already
// holds is kept.
void fenlE_Pkt_addStats(fenlE_PktModule *m, uint32_t *block) {
  m->stats[FENLE_STAT_PKT_IN_USE] = fenlE_Pool_numInUse(m->pool);
  for (int i = 0; i < FENLE_STATS; ++i) block[i] += m->stats[i];
}

}  // extern "C"
