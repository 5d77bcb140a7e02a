// The Fenl packet header: its in-memory form FENLhdr (two host-order words
// followed by the 16 wire bytes), the packet types and flags, the 8-byte
// address record, serial order of sequence numbers, packet type names, the
// STATUS body and the Brumehdr at the start of a message's first packet.
#ifndef TROX_ENGINE_FENLE_PKT_H
#define TROX_ENGINE_FENLE_PKT_H

#include <stdint.h>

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

#ifdef __cplusplus
}
#endif

#endif
