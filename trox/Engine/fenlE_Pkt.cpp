#include "Engine/fenlE_Pkt.h"

#include <stddef.h>
#include <string.h>

static_assert(sizeof(FENLhdr) == 24, "in-memory header is 24 bytes");
static_assert(offsetof(FENLhdr, version) == 8, "wire header starts at byte 8");
static_assert(offsetof(FENLhdr, port) == 20, "port at wire offset 12");
static_assert(sizeof(fenlE_Addr) == 8, "address record is 8 bytes");

extern "C" {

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
