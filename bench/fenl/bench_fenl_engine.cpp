// One sender and one receiver Fenl engine joined by an in-memory network:
// every datagram is converted to its wire form, copied into a received
// buffer of the shared native packet pool, converted back and handed to the
// other engine's receive entry, as a network manager would. A seeded
// generator drops datagrams at the given loss rate (both ways). One
// iteration sends one broadcast message of the given size; every 64 messages
// both engines tick (one full tick each) and their request timers fire.
// Counters: "delivered" (share of the messages sent that reached the
// receiver's delivery, in order) and "pair_calls" (calls to the counting
// allocation pair inside the timed loop: engine objects, messages and native
// packets come from their pools, so the steady state makes none).
// BM_EngineUsers receives through one or two engine users instead of the
// delivery function: each user's notifier takes its packets at once, as a
// context's reader would, and hands the buffers back.
// BM_DatagramAmongForgedNodes: one datagram of a real peer whose address
// also has 0 or 50,000 forged nodes.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Common/Log/fenl_Log.h"
#include "Engine/fenlE_Engine.h"
#include "Engine/fenlE_Node.h"
#include "Engine/fenlE_User.h"
#include "Wrapper/Userlevel/C/fenlCW_NativePkt.h"
#include "transport_utils/kytAlloc.h"

namespace {

int64_t g_pairCalls = 0;
void *countingMalloc(uint32_t size) {
  ++g_pairCalls;
  return std::malloc(size);
}
void countingFree(void *p) {
  ++g_pairCalls;
  std::free(p);
}

struct Timer {
  fenlCW_TimerFunc func = nullptr;
  void *arg = nullptr;
  fenlCW_TimerFunc oneShot = nullptr;
  void *oneShotArg = nullptr;
};

Timer g_timers[2];
int g_nextTimer = 0;

void *createTimer(fenlCW_TimerFunc f, void *arg) {
  Timer *t = &g_timers[g_nextTimer++ % 2];
  *t = Timer();
  t->func = f;
  t->arg = arg;
  return t;
}
void destroyTimer(void *) {}
void oneShot(void *tp, uint32_t, fenlCW_TimerFunc f, void *arg) {
  auto *t = static_cast<Timer *>(tp);
  if (t->oneShot) return;
  t->oneShot = f;
  t->oneShotArg = arg;
}
void startPeriodic(void *, uint32_t) {}
void stopTimer(void *) {}

// The native packet operations with the benchmark's own timers.
fenlCW_EngineOps benchOps() {
  fenlCW_EngineOps ops = *fenlCW_NativePkt_engineOps();
  ops.createTimer = createTimer;
  ops.destroyTimer = destroyTimer;
  ops.oneShot = oneShot;
  ops.startPeriodic = startPeriodic;
  ops.stopTimer = stopTimer;
  return ops;
}

struct Peer;
struct Queued {
  fenlCW_NativePkt *pkt;
  uint32_t n;
  Peer *to;
  uint32_t from;
};

struct Net {
  fenlCW_NativePacketPool *pool = nullptr;
  ErrorInfo ei;
  uint32_t lossPerMillion = 0;
  uint64_t rng = 0x9E3779B97F4A7C15ull;
  Queued ring[1 << 16];
  uint32_t head = 0, tail = 0;
  bool chance() {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return lossPerMillion && rng % 1000000 < lossPerMillion;
  }
};

struct Peer {
  Net *net = nullptr;
  fenlE_Engine *engine = nullptr;
  Peer *other = nullptr;
  uint32_t address = 0;
  uint16_t ppPort = 0;
  uint32_t senderStart = 0;
  uint64_t delivered = 0;
  uint32_t lastId = 0;
  bool inOrder = true;
};

void send(void *arg, void *native, const fenlE_Addr *) {
  auto *p = static_cast<Peer *>(arg);
  Net *net = p->net;
  auto *out = static_cast<fenlCW_NativePkt *>(native);
  fenlCW_NativePkt_toWire(out);
  const uint32_t n = fenlCW_NativePkt_wireLength(out);
  memcpy(out->buffer + 12, &p->senderStart, 4);
  fenlCW_NativePkt *in = nullptr;
  if (!net->chance() && net->tail - net->head < (1u << 16))
    in = fenlCW_NativePacketPool_get(net->pool, &net->ei, 3100, FENLCW_PKT_INBOUND);
  if (in) {
    memcpy(in->buffer + 8, out->buffer + 8, n);
    net->ring[net->tail++ & 0xFFFF] = {in, n, p->other, p->address};
  }
  fenlCW_NativePkt_release(out);
}

void pump(Net *net) {
  while (net->head != net->tail) {
    Queued q = net->ring[net->head++ & 0xFFFF];
    if (!fenlCW_NativePkt_toMemory(q.pkt, q.n, fenl_Engine_inboundDropCounter(q.to->engine))) {
      fenlCW_NativePkt_release(q.pkt);
      continue;
    }
    const fenlE_Addr from = {q.from, fenlCW_NativePkt_hdr(q.pkt)->port, q.to->ppPort};
    fenl_Engine_receive(q.to->engine, q.pkt, &from);
  }
}

void deliver(void *arg, fenlE_Engine *, fenlCW_List *msgs) {
  auto *p = static_cast<Peer *>(arg);
  while (auto *m = static_cast<fenlE_Msg *>(fenlCW_List_popHead(msgs))) {
    fenlE_Pkt *first = fenlE_Msg_firstPkt(m);
    if (first && first->hdr->pktType == FENL_PKT_DATA && *first->bodyLength >= 38) {
      const uint32_t id = fenl_get32(first->body + FENL_BRUMEHDR_LEN);
      if (p->delivered && id <= p->lastId) p->inOrder = false;
      p->lastId = id;
      ++p->delivered;
    }
    fenlE_Msg_release(m);
  }
}

// A receiving engine user: drains its queue when notified.
struct Reader {
  fenlE_User *user = nullptr;
  uint64_t delivered = 0;
  uint32_t lastId = 0;
  bool inOrder = true;
};

int drainUser(void *arg) {
  auto *r = static_cast<Reader *>(arg);
  void *native;
  int isStatus, more;
  while (fenlE_User_nextPacket(r->user, &native, &isStatus, &more)) {
    auto *pkt = static_cast<fenlCW_NativePkt *>(native);
    if (!isStatus && pkt->bodyLength >= 38) {
      const uint32_t id = fenl_get32(pkt->body + FENL_BRUMEHDR_LEN);
      if (r->delivered && id <= r->lastId) r->inOrder = false;
      r->lastId = id;
      ++r->delivered;
    }
    fenlCW_NativePkt_release(pkt);
  }
  return 1;
}

void sendMessage(Peer *s, uint32_t id, uint32_t size) {
  fenlE_Engine *e = s->engine;
  fenlCW_NativePkt *native =
      fenlCW_NativePacketPool_get(s->net->pool, &s->net->ei, size, FENLCW_PKT_OUTBOUND);
  if (!native) return;
  memset(native->body, 0, 38);
  fenl_put32(native->body + 18, e->cfg.nodeId);
  fenl_put32(native->body + 24, 0xFFFFFFFFu);
  fenl_put32(native->body + FENL_BRUMEHDR_LEN, id);
  FENLhdr tmpl = *fenlE_Pkt_template();
  tmpl.flags = FENL_FLAG_BC;
  const fenlE_Addr dest = {FENL_ADDR_GROUP, e->cfg.sendPort, e->cfg.ppPort};
  fenlE_Pkt *pkt = fenlE_Pkt_construct(e->pkt, native, &tmpl, &dest);
  fenlE_Msg *msg = pkt ? fenlE_Msg_construct(e->msg, nullptr) : nullptr;
  if (!msg) {
    if (pkt) fenlE_Pkt_release(pkt);
    else fenlCW_NativePkt_release(native);
    return;
  }
  fenlE_Msg_appendPkt(msg, pkt, 0);
  fenlE_Node_doOutbound(e, nullptr, msg);
}

void clockTick(Peer *a, Peer *b) {
  for (Peer *p : {a, b}) Engine_doClockTick(p->engine);
  for (Timer &t : g_timers) {
    if (t.oneShot) {
      fenlCW_TimerFunc f = t.oneShot;
      t.oneShot = nullptr;
      f(t.oneShotArg);
    }
  }
  pump(a->net);
}

// users 0: the receiver delivers through the delivery function; 1 or 2:
// through that many engine users.
void runEngines(benchmark::State &state, uint32_t size, uint32_t lossPct, int users) {
  static Net net;  // large ring: not on the stack
  ErrorInfo_init(&net.ei);
  net.lossPerMillion = lossPct * 10000;
  net.head = net.tail = 0;
  if (!fenl_Log_global()) fenl_Log_construct(nullptr, "bench", nullptr, 1, -1, 0, 0);
  kytSetAllocFuncs(countingMalloc, countingFree);
  net.pool = fenlCW_NativePacketPool_create(nullptr, &net.ei, 100000, 90000, 3100);
  fenlCW_EngineOps ops = benchOps();
  Peer s, r;
  Peer *peers[2] = {&s, &r};
  g_nextTimer = 0;
  for (int i = 0; i < 2; ++i) {
    FenlConfig c;
    FenlConfig2 d;
    fenl_Config_setDefaults(&c, &d);
    d.useClockPeriod = 0;
    c.nodeId = uint32_t(i + 1);
    c.ppPort = uint16_t(32769 + i);
    c.engPktLimit = 100000;
    Peer *p = peers[i];
    p->net = &net;
    p->other = peers[1 - i];
    p->address = htonl(0x0A000001u + uint32_t(i));
    p->ppPort = c.ppPort;
    p->senderStart = 0x1000u + uint32_t(i);
    p->engine = fenl_Engine_construct(net.pool, &c, &d, &ops);
    fenl_Engine_setSendCallback(p->engine, send, p);
    if (users == 0 || p == &s) fenlE_Engine_setDelivery(p->engine, deliver, p);
  }
  Reader readers[2];
  for (int k = 0; k < users; ++k) {
    readers[k].user = fenl_Engine_createUser(r.engine);
    fenl_Engine_setNotifier(r.engine, readers[k].user, drainUser, &readers[k]);
  }
  auto received = [&] { return users ? readers[0].delivered : r.delivered; };
  uint32_t id = 1;
  auto one = [&] {
    sendMessage(&s, id, size);
    pump(&net);
    if (id % 64 == 0) clockTick(&s, &r);
    ++id;
  };
  for (int i = 0; i < 200000; ++i) one();  // the pools reach their high-water mark
  const uint32_t allocatedBefore = net.pool->allocated;
  const uint64_t before = received();
  const uint32_t firstTimed = id;
  g_pairCalls = 0;
  for (auto _ : state) one();
  const int64_t pairCalls = g_pairCalls;
  for (int i = 0; i < 40; ++i) clockTick(&s, &r);  // let repairs finish
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["pair_calls"] = double(pairCalls);
  state.counters["delivered"] =
      double(received() - before) / double(id - firstTimed ? id - firstTimed : 1);
  bool inOrder = r.inOrder;
  for (int k = 0; k < users; ++k) {
    inOrder = inOrder && readers[k].inOrder;
    if (readers[k].delivered != readers[0].delivered) inOrder = false;
  }
  state.counters["in_order"] = inOrder ? 1 : 0;
  if (getenv("FENL_BENCH_DEBUG"))
    fprintf(stderr, "native packets: %u made before, %u after, %u in use at the end\n",
            allocatedBefore, net.pool->allocated, fenlCW_NativePacketPool_inUse(net.pool));
  for (Peer *p : peers) fenl_Engine_destroy(p->engine);
  fenlCW_NativePacketPool_destroy(net.pool);
  kytResetAllocFuncs();
  ErrorInfo_destroy(&net.ei);
}

void BM_EngineThroughput(benchmark::State &state) {
  runEngines(state, uint32_t(state.range(0)), uint32_t(state.range(1)), 0);
}

void BM_EngineUsers(benchmark::State &state) {
  runEngines(state, uint32_t(state.range(0)), 0, int(state.range(1)));
}

void dropSent(void *, void *native, const fenlE_Addr *) {
  fenlCW_NativePkt_release(static_cast<fenlCW_NativePkt *>(native));
}
void dropDelivered(void *, fenlE_Engine *, fenlCW_List *msgs) {
  while (auto *m = static_cast<fenlE_Msg *>(fenlCW_List_popHead(msgs))) fenlE_Msg_release(m);
}

// One broadcast DATA datagram of a real peer through the checks and the
// receive entry of an engine that knows `forged` other nodes of the same
// address (the header's port varied, as a forging host sends them): the
// node look-up's share of a datagram's cost as the table fills.
void BM_DatagramAmongForgedNodes(benchmark::State &state) {
  const uint32_t forged = uint32_t(state.range(0));
  ErrorInfo ei;
  ErrorInfo_init(&ei);
  if (!fenl_Log_global()) fenl_Log_construct(nullptr, "bench", nullptr, 1, -1, 0, 0);
  fenlCW_NativePacketPool *pool = fenlCW_NativePacketPool_create(nullptr, &ei, 100000, 90000, 3100);
  fenlCW_EngineOps ops = benchOps();
  FenlConfig c;
  FenlConfig2 d;
  fenl_Config_setDefaults(&c, &d);
  d.useClockPeriod = 0;
  d.maxNodesPerAddress = 1000000;  // the look-up, not the limit, is measured
  c.acceptAllNetworks = 1;
  c.nodeId = 1;
  c.engPktLimit = 100000;
  g_nextTimer = 0;
  fenlE_Engine *e = fenl_Engine_construct(pool, &c, &d, &ops);
  fenl_Engine_setSendCallback(e, dropSent, nullptr);
  fenlE_Engine_setDelivery(e, dropDelivered, nullptr);
  const uint32_t address = htonl(0x0A000063u);
  auto arrive = [&](uint8_t type, uint32_t seq, uint16_t port) {
    fenlCW_NativePkt *in = fenlCW_NativePacketPool_get(pool, &ei, 3100, FENLCW_PKT_INBOUND);
    if (!in) return;
    uint8_t w[16 + 38 + 4] = {83, FENL_FLAG_BC, type, 16, 1, 2, 3, 4};
    fenl_put32(w + 8, seq);
    fenl_put16(w + 12, port);
    uint32_t n = 20;
    if (type == FENL_PKT_DATA) {
      w[14] = w[15] = 1;
      fenl_put32(w + 16 + FENL_BRUMEHDR_LEN, seq);
      n = sizeof w;
    }
    memcpy(in->buffer + 8, w, n);
    if (!fenlCW_NativePkt_toMemory(in, n, fenl_Engine_inboundDropCounter(e))) {
      fenlCW_NativePkt_release(in);
      return;
    }
    const fenlE_Addr from = {address, fenlCW_NativePkt_hdr(in)->port, c.ppPort};
    fenl_Engine_receive(e, in, &from);
  };
  for (uint32_t i = 0; i < forged; ++i) arrive(FENL_PKT_NULL, 1, uint16_t(1 + i));
  uint32_t seq = 1;
  arrive(FENL_PKT_DATA, seq++, 65000);  // the real peer, last in its bucket
  for (auto _ : state) arrive(FENL_PKT_DATA, seq++, 65000);
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["nodes"] = double(e->node->nodeList.count);
  fenl_Engine_destroy(e);
  fenlCW_NativePacketPool_destroy(pool);
  ErrorInfo_destroy(&ei);
}

BENCHMARK(BM_DatagramAmongForgedNodes)->ArgNames({"forged"})->Arg(0)->Arg(50000);

BENCHMARK(BM_EngineUsers)
    ->ArgNames({"bytes", "users"})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Args({100, 2})
    ->Args({2985, 0})
    ->Args({2985, 1})
    ->Args({2985, 2});

BENCHMARK(BM_EngineThroughput)
    ->ArgNames({"bytes", "loss_pct"})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Args({2985, 0})
    ->Args({2985, 1});

}  // namespace

BENCHMARK_MAIN();
