// The engine's receive entry fed arbitrary datagrams from four source
// addresses, with clock ticks, request timers and sends of its own in
// between. Input: one configuration byte, then operations:
//   0 src len(2, big-endian) bytes  a datagram through the checks and the engine
//   1 n                             n % 32 + 1 clock ticks
//   2                               the pending request timer fires
//   3 n                             a broadcast message of n % 5 + 1 packets
// Nothing may crash, leak or hang, and one received datagram makes the
// engine send a bounded number of packets. One engine serves the whole run,
// set back to a new engine's state for each input; the clock is the
// target's own (ticks are operations).
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Engine/fenlE_Engine.h"
#include "Engine/fenlE_Node.h"
#include "fenl_fuzz_util.h"

using namespace fenl_fuzz;

namespace {

struct Timer {
  fenlCW_TimerFunc func = nullptr;
  void *arg = nullptr;
  fenlCW_TimerFunc oneShot = nullptr;
  void *oneShotArg = nullptr;
};

Timer g_timer;
uint32_t g_sent = 0;

void *createTimer(fenlCW_TimerFunc f, void *arg) {
  g_timer = Timer();
  g_timer.func = f;
  g_timer.arg = arg;
  return &g_timer;
}
void destroyTimer(void *) {}
void oneShot(void *, uint32_t, fenlCW_TimerFunc f, void *arg) {
  if (g_timer.oneShot) return;
  g_timer.oneShot = f;
  g_timer.oneShotArg = arg;
}
void startPeriodic(void *, uint32_t) {}
void stopTimer(void *) {}

void send(void *, void *native, const fenlE_Addr *) {
  ++g_sent;
  fenlCW_NativePkt_toWire(static_cast<fenlCW_NativePkt *>(native));
  fenlCW_NativePkt_release(static_cast<fenlCW_NativePkt *>(native));
}

void deliver(void *, fenlE_Engine *, fenlCW_List *msgs) {
  while (auto *m = static_cast<fenlE_Msg *>(fenlCW_List_popHead(msgs))) fenlE_Msg_release(m);
}

void sendMessage(fenlE_Engine *e, int n) {
  fenlE_Msg *msg = fenlE_Msg_construct(e->msg, nullptr);
  if (!msg) return;
  FENLhdr tmpl = *fenlE_Pkt_template();
  tmpl.flags = FENL_FLAG_BC;
  const fenlE_Addr dest = {FENL_ADDR_GROUP, e->cfg.sendPort, e->cfg.ppPort};
  for (int i = 0; i < n; ++i) {
    fenlCW_NativePkt *native =
        fenlCW_NativePacketPool_get(pool(), errors(), 40, FENLCW_PKT_OUTBOUND);
    check(native != nullptr);
    memset(native->body, 0, 40);
    fenl_put32(native->body + 18, e->cfg.nodeId);
    fenlE_Pkt *pkt = fenlE_Pkt_construct(e->pkt, native, &tmpl, &dest);
    check(pkt != nullptr);
    fenlE_Msg_appendPkt(msg, pkt, i + 1 < n);
  }
  fenlE_Node_doOutbound(e, nullptr, msg);
}

// One engine for the whole run (made with the defaults), set back to a new
// engine's state for each input; the pool's packets in use then.
fenlE_Engine *engine(uint32_t *baseline) {
  return runEngine({createTimer, destroyTimer, oneShot, startPeriodic, stopTimer},
                   [](FenlConfig *c, FenlConfig2 *d) {
                     fenl_Config_setDefaults(c, d);
                     c->nodeId = 1;
                   },
                   baseline);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  fenlCW_NativePacketPool *p = pool();
  uint32_t baseline = 0;
  fenlE_Engine *e = engine(&baseline);
  FenlConfig c;
  FenlConfig2 d;
  fenl_Config_setDefaults(&c, &d);
  const uint8_t conf = data[0];
  d.useClockPeriod = conf & 1;
  if (conf & 2) d.reqDelayRange = 0;
  if (conf & 4) c.tbchold = 0;
  if (conf & 8) d.reliableFlags = 2;
  if (conf & 16) d.statusMask = 0x3F;
  if (conf & 32) d.supportOutOfOrderPacket = 1;
  if (conf & 64) d.heartbeatFlags = 3;
  c.nodeId = 1;
  g_timer.oneShot = nullptr;
  check(fenlE_Engine_resetForTest(e, &c, &d) == 1);
  fenl_Engine_setSendCallback(e, send, nullptr);
  fenlE_Engine_setDelivery(e, deliver, nullptr);
  static const uint32_t sources[4] = {htonl(0x0A000002), htonl(0x0A000003), htonl(0x0A000004),
                                      0xFFFFFFFFu};
  size_t pos = 1;
  int ops_done = 0;
  while (pos < size && ops_done++ < 512) {
    const uint8_t op = data[pos++] % 4;
    if (op == 0) {
      if (pos + 3 > size) break;
      const uint32_t src = sources[data[pos] % 4];
      uint32_t len = uint32_t(data[pos + 1]) << 8 | data[pos + 2];
      pos += 3;
      if (len > size - pos) len = uint32_t(size - pos);
      if (len > kMaxPktSize + 24) len = kMaxPktSize + 24;
      fenlCW_NativePkt *pkt = fenlCW_NativePacketPool_get(p, errors(), kMaxPktSize, FENLCW_PKT_INBOUND);
      check(pkt != nullptr);
      memcpy(pkt->buffer + 8, data + pos, len);
      pos += len;
      if (!fenlCW_NativePkt_toMemory(pkt, len, fenl_Engine_inboundDropCounter(e))) {
        fenlCW_NativePkt_release(pkt);
        continue;
      }
      const fenlE_Addr from = {src, fenlCW_NativePkt_hdr(pkt)->port, 32769};
      const uint32_t before = g_sent;
      fenl_Engine_receive(e, pkt, &from);
      // Resends and DISCARDs within the tick's budget of the node, plus the
      // few packets a node's first datagram or a flush makes: a request
      // never makes the engine send much more than it carried.
      check(g_sent - before <= 2 * (e->cfg2.resendPerTick + 1) + 16);
    } else if (op == 1) {
      if (pos >= size) break;
      const int n = data[pos++] % 32 + 1;
      for (int i = 0; i < n; ++i) Engine_doClockTick(e);
    } else if (op == 2) {
      if (g_timer.oneShot) {
        fenlCW_TimerFunc f = g_timer.oneShot;
        g_timer.oneShot = nullptr;
        f(g_timer.oneShotArg);
      }
    } else {
      if (pos >= size) break;
      sendMessage(e, data[pos++] % 5 + 1);
    }
  }
  fenl_Config_setDefaults(&c, &d);
  c.nodeId = 1;
  g_timer.oneShot = nullptr;
  check(fenlE_Engine_resetForTest(e, &c, &d) == 1);
  fenl_Engine_setSendCallback(e, send, nullptr);
  check(fenlCW_NativePacketPool_inUse(p) == baseline);
  return 0;
}
