// fenl_DLA_arbitratePacket fed arbitrary datagrams under four keys, with
// ticks, reads and sends in between. Input: one configuration byte (window,
// user queue capacity, heartbeat period, silence limit), then operations:
//   0 key len(2, big-endian) bytes  a datagram through the checks and the arbitrator
//   1 n                             n % 8 + 1 ticks
//   2 n                             read up to n % 16 + 1 packets and walk their messages
//   3                               the engine sends a DATA packet of its own
// Nothing may crash, leak or hang; early packets stay within one window per
// key and a user's queue within its capacity. One engine serves the whole
// run, set back to a new engine's state for each input.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "DLA/fenlDLA.h"
#include "DLA/fenlDLA_Wire.h"
#include "fenl/fenl_fuzz_util.h"

using namespace fenl_fuzz;

namespace {

void sendOp(void *, void *native) {
  auto *pkt = static_cast<fenlCW_NativePkt *>(native);
  fenlDLA_toWire(pkt);
  fenlCW_NativePkt_release(pkt);
}

// One engine for the whole run, set back to a new engine's state with each
// input's options.
fenlDLA_Engine *engine() {
  static fenlDLA_Engine *e = [] {
    FenlConfig c;
    FenlConfig2 d;
    fenl_Config_setDefaults(&c, &d);
    fenlDLA_Engine *made = fenl_DLA_construct(pool(), &c, &d, fenlCW_NativePkt_engineOps());
    check(made != nullptr);
    return made;
  }();
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  fenlCW_NativePacketPool *p = pool();
  fenlDLA_Engine *e = engine();
  const uint32_t inUseBefore = fenlCW_NativePacketPool_inUse(p);
  FenlConfig c;
  FenlConfig2 d;
  fenl_Config_setDefaults(&c, &d);
  const uint8_t conf = data[0];
  c.arbWindow = 1u + (conf & 3u) * 3u;  // 10 to 100 numbers
  c.userInboundLimit = uint16_t(1u + ((conf >> 2) & 7u));
  c.ppRetransTicks = 1u + ((conf >> 5) & 3u);
  c.maxBcGap = uint16_t((conf >> 7) * 3u);
  c.maxUsers = 2;
  check(fenl_DLA_resetForTest(e, &c) == 1);
  fenl_DLA_setSendOp(e, sendOp, nullptr);
  fenlDLA_User *users[2] = {fenl_DLA_constructUser(e, nullptr), fenl_DLA_constructUser(e, nullptr)};
  check(users[0] && users[1]);
  const uint32_t window = c.arbWindow * 10u;
  size_t pos = 1;
  int done = 0;
  while (pos < size && done++ < 1024) {
    const uint8_t op = data[pos++] % 4;
    if (op == 0) {
      if (pos + 3 > size) break;
      const uint32_t key = 7000u + data[pos] % 4u;
      uint32_t len = uint32_t(data[pos + 1]) << 8 | data[pos + 2];
      pos += 3;
      if (len > size - pos) len = uint32_t(size - pos);
      if (len > kMaxPktSize + 16) len = kMaxPktSize + 16;
      fenlCW_NativePkt *pkt =
          fenlCW_NativePacketPool_get(p, errors(), kMaxPktSize, FENLCW_PKT_INBOUND);
      check(pkt != nullptr);
      memcpy(pkt->buffer + 8, data + pos, len);
      pos += len;
      if (!fenlDLA_toMemory(pkt, len)) {
        fenlCW_NativePkt_release(pkt);
        continue;
      }
      check(pkt->bodyLength <= pkt->bufferSize - 24);
      fenl_DLA_arbitratePacket(e, pkt, key);
      check(fenl_DLA_queuedNodes(e) <= 4 * window);
    } else if (op == 1) {
      if (pos >= size) break;
      const int n = data[pos++] % 8 + 1;
      for (int i = 0; i < n; ++i) fenl_DLA_tick(e);
    } else if (op == 2) {
      if (pos >= size) break;
      const uint32_t n = data[pos] % 16u + 1u;
      fenlDLA_User *u = users[data[pos++] >> 7];
      uint32_t counters[4];
      fenl_DLA_userCounters(u, counters);
      check(counters[3] <= c.userInboundLimit);
      void *got[16];
      const uint32_t k = fenl_DLA_read(e, u, got, n);
      check(k <= n);
      for (uint32_t i = 0; i < k; ++i) {
        auto *pkt = static_cast<fenlCW_NativePkt *>(got[i]);
        if (pkt->count) {
          uint32_t seen = 0;
          do {
            check(pkt->curMsg >= pkt->body + 6);
            check(pkt->curMsg + pkt->curMsgLen <= pkt->body + pkt->bodyLength);
            check(++seen <= pkt->bodyLength / 6 + 1);
          } while (fenlCW_NativePkt_nextMessage(nullptr, nullptr, pkt));
        }
        fenlCW_NativePkt_release(pkt);
      }
    } else {
      fenlCW_NativePkt *pkt = fenlCW_NativePkt_getOutbound(p, errors(), 4);
      check(pkt != nullptr);
      memcpy(pkt->cursor, "fuzz", 4);
      pkt->length = 4;
      fenlCW_NativePkt_closeBody(pkt, 1, errors());
      fenl_DLA_send(e, pkt);
    }
  }
  check(fenl_DLA_resetForTest(e, &c) == 1);
  check(fenl_DLA_queuedNodes(e) == 0);
  check(fenlCW_NativePacketPool_inUse(p) == inUseBefore);
  return 0;
}
