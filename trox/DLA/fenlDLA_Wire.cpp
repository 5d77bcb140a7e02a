// Wire form of arbitration packets.
#include "DLA/fenlDLA_Wire.h"

#include <string.h>

#include "DLA/fenlDLA.h"
#include "Engine/fenlE_Pkt.h"

extern "C" {

void fenlDLA_toWire(fenlCW_NativePkt *pkt) {
  FENLhdr *hdr = fenlCW_NativePkt_hdr(pkt);
  fenl_put32(hdr->wireSeqNum, hdr->seqNum);
  uint8_t port[2];
  // The converted port overwrites the host value in the same field, so it is built in a local
  // array first.
  fenl_put16(port, hdr->port);
  memcpy(&hdr->port, port, 2);
  pkt->body = pkt->buffer + FENL_MEM_HDR_LEN;
  if (hdr->pktType != FENLDLA_PKT_DATA) {
    fenl_put32(pkt->body, 0);
    pkt->bodyLength = 4;
  }
}

int fenlDLA_toMemory(fenlCW_NativePkt *pkt, uint32_t n) {
  // The bufferSize test must precede the subtraction: a size of 4 would wrap to a huge limit and
  // admit any longer n.
  if (n < FENL_HDR_LEN || pkt->bufferSize < 8 || n > pkt->bufferSize - 8) return 0;
  const uint8_t *wire = pkt->buffer + 8;
  if (wire[3] != FENL_HDR_LEN) return 0;
  FENLhdr *hdr = fenlCW_NativePkt_hdr(pkt);
  hdr->seqNum = fenl_get32(hdr->wireSeqNum);
  hdr->msgNum = 0;
  uint8_t port[2];
  memcpy(port, &hdr->port, 2);
  hdr->port = fenl_get16(port);
  pkt->body = pkt->buffer + FENL_MEM_HDR_LEN;
  // A 26-byte DATA datagram leaves 10 bytes of messages; a 20-byte heartbeat leaves 0, its zero
  // word not counted.
  pkt->bodyLength = hdr->pktType == FENLDLA_PKT_DATA ? n - FENL_HDR_LEN : 0;
  // Clamped because a bare cast would turn 70000 into 4464.
  pkt->length = uint16_t(pkt->bodyLength > 0xFFFFu ? 0xFFFFu : pkt->bodyLength);
  pkt->count = 0;
  pkt->nextMsg = nullptr;
  pkt->curMsg = nullptr;
  pkt->curMsgLen = 0;
  return 1;
}

}  // extern "C"
