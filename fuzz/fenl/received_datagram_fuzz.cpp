// A received datagram of arbitrary bytes: the checks refuse it before any
// conversion, or it converts in place with a body that ends where the
// datagram ends, DATA numbers consistent, and packed messages readable only
// inside the body. Converting back gives the same wire header.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fenl_fuzz_util.h"

using namespace fenl_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fenlCW_NativePacketPool *p = pool();
  fenlCW_NativePkt *pkt = fenlCW_NativePacketPool_get(p, errors(), kMaxPktSize, FENLCW_PKT_INBOUND);
  check(pkt != nullptr);
  // A receive takes at most maxPktSize + 24 bytes.
  const uint32_t n = uint32_t(size > kMaxPktSize + 24 ? kMaxPktSize + 24 : size);
  memcpy(pkt->buffer + 8, data, n);
  std::vector<uint8_t> before(pkt->buffer, pkt->buffer + pkt->bufferSize);
  uint32_t drops = 0;
  const int reason = fenlCW_NativePkt_checkReceived(pkt->buffer + 8, n, pkt->bufferSize);
  const uint32_t offset = fenlCW_NativePkt_toMemory(pkt, n, &drops);
  if (reason != FENLCW_DGRAM_OK) {
    check(offset == 0 && drops == 1);
    check(memcmp(before.data(), pkt->buffer, before.size()) == 0);
  } else {
    FENLhdr *h = fenlCW_NativePkt_hdr(pkt);
    check(drops == 0);
    check(h->hdrLen == 16);
    check(pkt->body + pkt->bodyLength == pkt->buffer + 8 + n);
    check(fenlCW_NativePkt_wireLength(pkt) == n);
    check(h->seqNum == fenl_get32(data + 8));
    check(h->port == fenl_get16(data + 12));
    if (h->pktType == FENL_PKT_DATA) {
      check(offset == 24);
      check(h->nthPktInMsg >= 1 && h->nthPktInMsg <= h->totPktInMsg);
      check(h->msgNum == h->seqNum - h->nthPktInMsg + 1);
    } else {
      check(offset == 28);
      check(h->msgNum == fenl_get32(data + 16));
    }
    walk(pkt, nullptr, nullptr);
    walk(pkt, nullptr, oddHashes);
    const bool retransmitted = h->pktType == FENL_PKT_DATA && (h->flags & FENL_FLAG_RXMT);
    fenlCW_NativePkt_toWire(pkt);
    if (!retransmitted) {
      check(memcmp(pkt->buffer + 8, data, 16) == 0);
      if (h->pktType != FENL_PKT_DATA) check(memcmp(pkt->buffer + 24, data + 16, 4) == 0);
    }
  }
  fenlCW_NativePkt_release(pkt);
  check(fenlCW_NativePacketPool_inUse(p) == 0);
  return 0;
}
