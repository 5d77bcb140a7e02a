// The Fenl packet header: its in-memory form FENLhdr (two host-order words
// followed by the 16 wire bytes), the packet types and flags, the 8-byte
// address record, serial order of sequence numbers, packet type names, the
// STATUS body and the Brumehdr at the start of a message's first packet.
#ifndef TROX_ENGINE_FENLE_PKT_H
#define TROX_ENGINE_FENLE_PKT_H

#include <stdint.h>
#include <string.h>

#include "Engine/fenlE_HostOps.h"
#include "Engine/fenlE_Pool.h"
#include "Wrapper/Userlevel/C/fenlCW_Shims.h"
#include "transport_utils/kytList.h"
#include "transport_utils/kytLock.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  FENL_VERSION = 83,
  FENL_HDR_LEN = 16,     // fixed wire header
  FENL_MEM_HDR_LEN = 24  // in-memory header: seqNum, msgNum, wire header
};

// Header flags.
enum {
  FENL_FLAG_BC = 1,        // broadcast (sent to the group)
  FENL_FLAG_RXMT = 2,      // retransmitted DATA; RXMTREQ sent immediately or repeated
  FENL_FLAG_USERDEST = 4,  // destination chosen by the sending user
  FENL_FLAG_NORXMT = 8     // the sender serves no retransmissions
};

// Packet types.
enum {
  FENL_PKT_DATA = 1,
  FENL_PKT_ACK = 2,
  FENL_PKT_RXMTREQ = 3,
  FENL_PKT_NULL = 4,
  FENL_PKT_RXMTREQPP = 5,
  FENL_PKT_DISCARD = 6,
  FENL_PKT_HEARTBEAT = 7,
  FENL_PKT_STATUS = 8  // local only, never sent
};

// The header as the engine sees it. From version on it is the datagram's
// first 16 bytes while the buffer is in wire form; seqNum and msgNum are
// host-order working copies.
typedef struct FENLhdr {
  uint32_t seqNum;  // host order
  uint32_t msgNum;  // host order
  uint8_t version;  // 83
  uint8_t flags;
  uint8_t pktType;
  uint8_t hdrLen;        // 16
  uint32_t senderStart;  // opaque: sender's host order, compared for equality only
  uint8_t wireSeqNum[4]; // big-endian, valid while in wire form
  uint16_t port;         // host order in memory, big-endian on the wire
  uint8_t nthPktInMsg;   // 1-based
  uint8_t totPktInMsg;
} FENLhdr;

// Address record of a packet: IPv4 address in network order, port, reply port.
typedef struct fenlE_Addr {
  uint32_t address;  // 0xFFFFFFFF names the group
  uint16_t port;
  uint16_t replyPort;
} fenlE_Addr;

#define FENL_ADDR_GROUP 0xFFFFFFFFu

// Serial order of 32-bit sequence numbers: 1 when a precedes b.
int fenlE_seqBefore(uint32_t a, uint32_t b);

// "DATA(BC)", "DATA(rPP)", "ACK", ..., "UNKNOWN".
const char *fenlE_Pkt_typeName(const FENLhdr *hdr);

// STATUS body: three host-order words (12 bytes).
void fenlE_Pkt_writeStatus(uint8_t *body, uint32_t code, uint32_t nodeId, uint32_t value);
void fenlE_Pkt_readStatus(const uint8_t *body, uint32_t *code, uint32_t *nodeId, uint32_t *value);

// Header of a user message's first DATA packet, in host order.
typedef struct Brumehdr {
  uint8_t protocolId;
  uint8_t version;
  uint8_t destBitmap[16];  // bit n: the node whose id has n as its low 7 bits
  uint32_t fromNodeId;
  uint16_t fromLogicalId;
  uint32_t toNodeId;  // 0xFFFFFFFF: the whole group
  uint16_t toLogicalId;
  uint8_t kept;       // byte 30
  uint16_t msgFlags;  // bytes 32..33 as a host-order u16: 2 opens, 8 closes a locked sequence
} Brumehdr;

enum { FENL_BRUMEHDR_LEN = 34 };

// 1 with the fields copied out, 0 when the body is shorter than 34 bytes.
int fenlE_Pkt_readBrumehdr(const uint8_t *body, uint32_t bodyLen, Brumehdr *out);

// ---- packet objects ----

struct fenlE_Engine;

enum { FENLE_STATS = 64, FENLE_PKT_DESC_SIZE = 256, FENLE_STAT_PKT_IN_USE = 62 };

// The packet module of one engine: the "Pkt" pool of packet objects, the
// description lock with its scratch buffer, the reference lock, the
// statistics block and the host operations that reach native buffers.
typedef struct fenlE_PktModule {
  struct fenlE_Engine *engine;
  void *context;  // passed back to the host operations
  const fenlCW_EngineOps *ops;
  fenlE_Pool *pool;
  kyt_lock descLock;
  kyt_lock refLock;
  uint32_t stats[FENLE_STATS];
  char scratch[1024];
} fenlE_PktModule;

// One packet inside the engine, wrapping one native buffer.
typedef struct fenlE_Pkt {
  fenlCW_Link msgLink;    // a message's packet list
  fenlCW_Link queueLink;  // a node's outboundQ or the engine's outbound list
  fenlCW_Link holdLink;   // DATAsent Q, RXMTREQsent Q, pending requests or a hold-wheel slot
  fenlCW_Link rxmtLink;   // recently retransmitted list
  kyt_dlink hashLink;     // tables of sent packets
  fenlE_PktModule *module;
  FENLhdr *hdr;
  uint8_t *body;
  uint32_t *bodyLength;  // the native buffer's data length
  void *native;          // 0 for request entries that never leave the engine
  fenlE_Addr addr;
  int32_t timerA;
  int32_t timerB;
  int16_t retries;
  int16_t timerC;
  char *desc;  // allocated on first description
  uint32_t refCount;
  int16_t holdSlot;  // -1 when in no hold-wheel slot
  FENLhdr entryHdr;  // the header of a request entry, which has no native buffer
} fenlE_Pkt;

// The header template of outbound user messages: version 83, DATA, all else 0.
const FENLhdr *fenlE_Pkt_template(void);

// Creates the packet module ("Pkt" pool: 1000 objects a chunk, at most
// engPktLimit / 1000 chunks). Null, with "Pkt module: initialization
// failed\n" logged, when something cannot be made.
fenlE_PktModule *fenlE_Pkt_init(struct fenlE_Engine *engine, void *context,
                                const fenlCW_EngineOps *ops, uint32_t engPktLimit);
void fenlE_Pkt_cleanup(fenlE_PktModule *module);

// A packet object around the native buffer (or a new 24-byte one when none
// is given), with the 24-byte header template and the address when given.
fenlE_Pkt *fenlE_Pkt_construct(fenlE_PktModule *module, void *native, const FENLhdr *tmpl,
                               const fenlE_Addr *addr);
// A request entry: an RXMTREQ object without a native buffer (it never
// leaves the engine) whose seqNum and msgNum are the requested number.
fenlE_Pkt *fenlE_Pkt_constructEntry(fenlE_PktModule *module, uint32_t number,
                                    const fenlE_Addr *addr);
void fenlE_Pkt_addRef(fenlE_Pkt *pkt);
// Releases one native reference and one object reference.
void fenlE_Pkt_release(fenlE_Pkt *pkt);
// The packet leaves the engine: the caller owns one native reference of the
// returned buffer.
void *fenlE_Pkt_releaseKeepBuffer(fenlE_Pkt *pkt);
// "%s Pkt-%$a: flgs 0x%02x pkt %d of %d\n\tSN-0x%04x MN-0x%04x\n", kept in
// the packet (at most 254 characters, then '>' when cut).
const char *fenlE_Pkt_describe(fenlE_Pkt *pkt);
// Copies at most 254 characters of text into a 256-byte buffer, ending it
// with '>' when the text was cut.
void fenlE_Pkt_copyDescription(char *dest, const char *text);
// Timers A, B and C each count down when not zero.
void fenlE_Pkt_countDown(fenlE_Pkt *pkt);
void fenlE_Pkt_setStatus(fenlE_Pkt *pkt, uint32_t code, uint32_t nodeId, uint32_t value);
// 1 with the three words, 0 when the body is shorter than 12 bytes.
int fenlE_Pkt_getStatus(fenlE_Pkt *pkt, uint32_t *code, uint32_t *nodeId, uint32_t *value);
int fenlE_Pkt_brumehdr(fenlE_Pkt *pkt, Brumehdr *out);
// Adds the module's block into a caller's 64 counters (index 62: packet
// objects in use, set when collected).
void fenlE_Pkt_addStats(fenlE_PktModule *module, uint32_t *block);

// Big-endian access at any alignment.
static inline uint32_t fenl_get32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static inline uint16_t fenl_get16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
static inline void fenl_put32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}
static inline void fenl_put16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}

// Whether sender start b opened before a (-1), after it (1), or cannot be
// told (0). A sender start is an opening time in whole seconds, written in
// the sender's byte order, which the receiver does not know; two runs of
// one peer open close together, so their bytes agree at the most
// significant end, and the end at which more bytes agree is taken for it.
static inline int fenl_runOrder(uint32_t a, uint32_t b) {
  uint8_t x[4], y[4];
  int lead = 0, trail = 0, i;
  uint32_t va = 0, vb = 0;
  memcpy(x, &a, 4);
  memcpy(y, &b, 4);
  while (lead < 4 && x[lead] == y[lead]) ++lead;
  if (lead == 4) return 0;
  while (x[3 - trail] == y[3 - trail]) ++trail;
  if (lead == trail) return 0;
  for (i = 0; i < 4; ++i) {
    const int k = lead > trail ? i : 3 - i;
    va = va << 8 | x[k];
    vb = vb << 8 | y[k];
  }
  return vb < va ? -1 : 1;
}

#ifdef __cplusplus
}
#endif

#endif
