// Two engines entered the way a context enters them: a receive thread per
// engine hands over datagrams, a clock thread ticks both, the test's thread
// sends, and statistics are collected meanwhile. Every message arrives once
// and in order.
#include <arpa/inet.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Log/fenl_Log.h"
#include "Engine/fenlE_Engine.h"
#include "Engine/fenlE_Node.h"
#include "Wrapper/Userlevel/C/fenlCW_NativePkt.h"

namespace {

// Stands in for a host timer. Only the one-shot pair is used after creation; m guards it because
// engine calls on several threads may set it while the clock thread takes it.
struct Timer {
  fenlCW_TimerFunc func = nullptr;
  void *arg = nullptr;
  std::mutex m;
  fenlCW_TimerFunc oneShot = nullptr;
  void *oneShotArg = nullptr;
};

Timer g_timers[2];
std::atomic<int> g_nextTimer{0};

void *createTimer(fenlCW_TimerFunc f, void *arg) {
  // One slot per engine, handed out in turn. The slots are static, so destroyTimer has nothing to
  // free.
  Timer *t = &g_timers[g_nextTimer++ % 2];
  t->func = f;
  t->arg = arg;
  return t;
}
void destroyTimer(void *) {}
// Ignores the delay: the request runs on the clock thread's next pass. While one is pending a
// further request is dropped and the first kept.
void oneShot(void *tp, uint32_t, fenlCW_TimerFunc f, void *arg) {
  auto *t = static_cast<Timer *>(tp);
  std::lock_guard<std::mutex> l(t->m);
  if (t->oneShot) return;
  t->oneShot = f;
  t->oneShotArg = arg;
}
// Does nothing because the clock thread ticks both engines itself.
void startPeriodic(void *, uint32_t) {}
void stopTimer(void *) {}

// One engine and its end of the network. m guards inbox, which owns its packets until the receive
// thread takes them; the atomics are written during delivery and read by the test's thread.
struct Side {
  fenlE_Engine *engine = nullptr;
  uint32_t address = 0;
  uint16_t ppPort = 0;
  Side *other = nullptr;
  fenlCW_NativePacketPool *pool = nullptr;
  ErrorInfo *ei = nullptr;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::pair<fenlCW_NativePkt *, uint32_t>> inbox;  // to this side
  std::atomic<uint32_t> delivered{0};
  std::atomic<uint32_t> lastId{0};
  std::atomic<bool> inOrder{true};
};

// Takes over the outgoing packet and releases it on every path. The wire bytes, which start at
// buffer + 8, are copied into a fresh inbound packet for the other side. If the pool has none, the
// datagram is lost.
void send(void *arg, void *native, const fenlE_Addr *) {
  auto *s = static_cast<Side *>(arg);
  auto *out = static_cast<fenlCW_NativePkt *>(native);
  fenlCW_NativePkt_toWire(out);
  const uint32_t n = fenlCW_NativePkt_wireLength(out);
  fenlCW_NativePkt *in = fenlCW_NativePacketPool_get(s->pool, s->ei, 3100, FENLCW_PKT_INBOUND);
  if (in) memcpy(in->buffer + 8, out->buffer + 8, n);
  fenlCW_NativePkt_release(out);
  if (!in) return;
  std::lock_guard<std::mutex> l(s->other->m);
  s->other->inbox.emplace_back(in, n);
  s->other->cv.notify_one();
}

void deliver(void *arg, fenlE_Engine *, fenlCW_List *msgs) {
  auto *s = static_cast<Side *>(arg);
  while (auto *m = static_cast<fenlE_Msg *>(fenlCW_List_popHead(msgs))) {
    fenlE_Pkt *p = fenlE_Msg_firstPkt(m);
    if (p && p->hdr->pktType == FENL_PKT_DATA) {
      const uint32_t id = fenl_get32(p->body + FENL_BRUMEHDR_LEN);
      // The first id is taken as it comes; after that each must be the last plus one. After 41
      // only 42 passes: a repeated 41 or a skip to 43 clears the flag for good.
      if (s->delivered && id != s->lastId + 1) s->inOrder = false;
      s->lastId = id;
      s->delivered++;
    }
    fenlE_Msg_release(m);
  }
}

TEST(EngineThreads, ReceiveClockAndSendThreadsMeetInTheEngine) {
  fenl_Log_construct(nullptr, "threads", nullptr, 1, -1, 0, 0);
  ErrorInfo ei;
  ErrorInfo_init(&ei);
  fenlCW_NativePacketPool *pool = fenlCW_NativePacketPool_create(nullptr, &ei, 100000, 90000, 3100);
  ASSERT_NE(pool, nullptr);
  // A copy of the native packet operations, with only the timer functions replaced.
  fenlCW_EngineOps ops = *fenlCW_NativePkt_engineOps();
  ops.createTimer = createTimer;
  ops.destroyTimer = destroyTimer;
  ops.oneShot = oneShot;
  ops.startPeriodic = startPeriodic;
  ops.stopTimer = stopTimer;
  Side sides[2];
  for (int i = 0; i < 2; ++i) {
    FenlConfig c;
    FenlConfig2 d;
    fenl_Config_setDefaults(&c, &d);
    d.useClockPeriod = 0;
    c.nodeId = uint32_t(i + 1);
    c.ppPort = uint16_t(32769 + i);
    Side &s = sides[i];
    s.address = htonl(0x0A000001u + uint32_t(i));
    s.ppPort = c.ppPort;
    s.other = &sides[1 - i];
    s.pool = pool;
    s.ei = &ei;
    s.engine = fenl_Engine_construct(pool, &c, &d, &ops);
    ASSERT_NE(s.engine, nullptr);
    fenl_Engine_setSendCallback(s.engine, send, &s);
    fenlE_Engine_setDelivery(s.engine, deliver, &s);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Started only after both engines are set up, since each thread reads the other side's address.
  for (Side &s : sides) {
    threads.emplace_back([&s, &stop] {
      for (;;) {
        std::pair<fenlCW_NativePkt *, uint32_t> item;
        {
          // The lock covers only the taking of an item. The engine is entered without it, so the
          // other side can go on queueing datagrams.
          std::unique_lock<std::mutex> l(s.m);
          // Setting stop notifies nobody, so the 5 ms timeout is what lets an idle thread see it.
          // stop is checked only with the inbox empty, so queued datagrams are handled first.
          s.cv.wait_for(l, std::chrono::milliseconds(5), [&] { return !s.inbox.empty(); });
          if (s.inbox.empty()) {
            if (stop) return;
            continue;
          }
          item = s.inbox.front();
          s.inbox.pop_front();
        }
        fenlCW_NativePkt *pkt = item.first;
        // A rejected datagram still belongs to this thread, which must release it; an accepted one
        // is handed to the engine below.
        if (!fenlCW_NativePkt_toMemory(pkt, item.second, fenl_Engine_inboundDropCounter(s.engine))) {
          fenlCW_NativePkt_release(pkt);
          continue;
        }
        const fenlE_Addr from = {s.other->address, fenlCW_NativePkt_hdr(pkt)->port, s.ppPort};
        fenl_Engine_receive(s.engine, pkt, &from);
      }
    });
  }
  threads.emplace_back([&] {
    uint32_t stats[64];
    while (!stop) {
      for (Side &s : sides) Engine_doClockTick(s.engine);
      for (Timer &t : g_timers) {
        fenlCW_TimerFunc f;
        void *arg;
        {
          // The request is copied and cleared under the lock but called without it. The function
          // may ask for the next one-shot, which locks the same mutex and would deadlock if it
          // were still held.
          std::lock_guard<std::mutex> l(t.m);
          f = t.oneShot;
          arg = t.oneShotArg;
          t.oneShot = nullptr;
        }
        if (f) f(arg);
      }
      fenlE_Engine_collectStats(sides[0].engine, stats);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const uint32_t n = 2000;
  Side &a = sides[0];
  for (uint32_t id = 1; id <= n; ++id) {
    fenlCW_NativePkt *native = fenlCW_NativePacketPool_get(pool, &ei, 64, FENLCW_PKT_OUTBOUND);
    ASSERT_NE(native, nullptr);
    memset(native->body, 0, 64);
    // Node id 1, the one given to sides[0], which sends all messages.
    fenl_put32(native->body + 18, 1);
    fenl_put32(native->body + FENL_BRUMEHDR_LEN, id);
    FENLhdr tmpl = *fenlE_Pkt_template();
    tmpl.flags = FENL_FLAG_BC;
    const fenlE_Addr dest = {FENL_ADDR_GROUP, 32768, 32769};
    fenlE_Pkt *pkt = fenlE_Pkt_construct(a.engine->pkt, native, &tmpl, &dest);
    ASSERT_NE(pkt, nullptr);
    fenlE_Msg *msg = fenlE_Msg_construct(a.engine->msg, nullptr);
    ASSERT_NE(msg, nullptr);
    // The 0 says that no further packet follows: each message is a single packet.
    fenlE_Msg_appendPkt(msg, pkt, 0);
    fenlE_Node_doOutbound(a.engine, nullptr, msg);
  }
  // Waits up to 2000 * 5 ms, about 10 seconds, and stops early once everything has arrived.
  for (int i = 0; i < 2000 && sides[1].delivered < n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  // The threads use the engines, sides and stop by reference, so they must end before any of these
  // goes away.
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(sides[1].delivered.load(), n);
  EXPECT_TRUE(sides[1].inOrder.load());
  for (Side &s : sides) {
    // A datagram may be queued after the receiving thread has ended. It is released here so that
    // the pool's count can reach zero once both engines are gone.
    for (auto &item : s.inbox) fenlCW_NativePkt_release(item.first);
    fenl_Engine_destroy(s.engine);
  }
  EXPECT_EQ(fenlCW_NativePacketPool_inUse(pool), 0u);
  fenlCW_NativePacketPool_destroy(pool);
  ErrorInfo_destroy(&ei);
  fenl_Log_destroy(fenl_Log_global());
}

}  // namespace
