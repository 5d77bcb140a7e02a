// A deterministic simulation of Fenl engines: a fake clock whose periodic
// ticks and one-shot timers the test fires, and an in-memory network that
// carries every datagram in wire form from one engine to the others, with
// seeded loss, duplication and reordering per leg. Datagrams can also be
// injected as raw bytes and every sent datagram is captured.
#ifndef TROX_ENGINE_TESTS_FENL_SIM_H
#define TROX_ENGINE_TESTS_FENL_SIM_H

#include <arpa/inet.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "Common/Log/fenl_Log.h"
#include "Common/Log/fenl_Status.h"
#include "Engine/fenlE_Engine.h"
#include "Engine/fenlE_Net.h"
#include "Engine/fenlE_Node.h"
#include "Engine/fenlE_User.h"
#include "Wrapper/Userlevel/C/fenlCW_NativePkt.h"

namespace fenl_sim {

struct Sim;

// One timer of the host table: the periodic function and a pending one-shot.
struct FakeTimer {
  Sim *sim = nullptr;
  fenlCW_TimerFunc func = nullptr;
  void *arg = nullptr;
  uint32_t period = 0;
  uint64_t nextPeriodic = 0;
  bool running = false;
  bool oneShotPending = false;
  uint64_t oneShotDue = 0;
  fenlCW_TimerFunc oneShotFunc = nullptr;
  void *oneShotArg = nullptr;
  // Held (a blocked loop, a stopped process) until this time: nothing fires
  // before it; the periodic function then fires once and keeps its period
  // from there, without catching up.
  uint64_t heldUntil = 0;
};

// What reached an engine's delivery: a DATA message (its id and packet
// count) or a status (code, node id, value).
struct Delivered {
  bool status = false;
  uint32_t id = 0;  // DATA: message id
  uint32_t pkts = 0;
  uint32_t code = 0;
  uint32_t node = 0;
  uint32_t value = 0;
  std::vector<uint32_t> order;  // DATA: the packet indexes in delivery order
};

struct Sent {
  std::vector<uint8_t> wire;
  fenlE_Addr dest;
};

struct LegLoss {
  double loss = 0, dup = 0, reorder = 0;
  // A reordered datagram is delayed 1..3 ms more, or 1..reorderMax when set.
  uint32_t reorderMax = 0;
};

// An engine user of a simulated engine and what it took from its queue.
struct SimUser {
  fenlE_User *user = nullptr;
  std::vector<Delivered> delivered;
  Delivered cur;  // the message being taken
  bool inMsg = false;
  bool drainOnNotify = true;
};

struct SimEngine {
  Sim *sim = nullptr;
  int index = 0;
  fenlE_Engine *engine = nullptr;
  uint32_t address = 0;  // network order
  uint16_t ppPort = 0;
  uint32_t senderStart = 0;
  FakeTimer *timer = nullptr;
  std::vector<Delivered> delivered;
  std::vector<Sent> sent;
  bool capture = true;
  std::vector<std::unique_ptr<SimUser>> users;
  // The configuration it was made with, and how often it was restarted.
  FenlConfig cfg{};
  FenlConfig2 cfg2{};
  int restarts = 0;
};

Sim *&current();

struct Sim {
  struct InFlight {
    uint64_t due;
    uint64_t seq;
    int to;
    fenlE_Addr src;
    std::vector<uint8_t> bytes;
    bool operator>(const InFlight &o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };

  ErrorInfo ei;
  fenlCW_NativePacketPool *pool = nullptr;
  fenlCW_EngineOps ops;
  std::vector<std::unique_ptr<SimEngine>> engines;
  std::vector<std::unique_ptr<FakeTimer>> timers;
  std::priority_queue<InFlight, std::vector<InFlight>, std::greater<InFlight>> net;
  uint64_t now = 0;  // ms
  uint64_t netSeq = 0;
  uint64_t latency = 1;  // ms per leg
  std::mt19937_64 rng;
  std::map<std::pair<int, int>, LegLoss> legs;  // (from, to) -> loss; (-1,-1) default
  LegLoss defaultLeg;
  bool ownLog = false;
  // Engines added with users receive through them (each drains its queue when
  // notified) instead of through the delivery function.
  int usersPerEngine = 0;
  // Chosen datagrams to drop: asked for every datagram on every leg before
  // the leg's random loss; true drops it.
  std::function<bool(int from, int to, const std::vector<uint8_t> &bytes)> dropIf;
  // Told of every datagram that reaches a running engine, before it does.
  std::function<void(int to, const std::vector<uint8_t> &bytes)> onArrive;

  explicit Sim(uint64_t seed = 1, const char *logPath = nullptr, int32_t level = -1)
      : rng(seed) {
    current() = this;
    if (!fenl_Log_global()) {
      fenl_Log_construct(nullptr, "sim", logPath, 1, level, 100000000u, 0);
      ownLog = true;
    }
    ErrorInfo_init(&ei);
    pool = fenlCW_NativePacketPool_create(nullptr, &ei, 1000000, 900000, 3100);
    ops = *fenlCW_NativePkt_engineOps();
    ops.createTimer = &Sim::createTimer;
    ops.destroyTimer = &Sim::destroyTimer;
    ops.oneShot = &Sim::oneShot;
    ops.startPeriodic = &Sim::startPeriodic;
    ops.stopTimer = &Sim::stopTimer;
  }
  ~Sim() {
    for (auto &e : engines)
      if (e->engine) fenl_Engine_destroy(e->engine);
    while (!net.empty()) net.pop();
    fenlCW_NativePacketPool_destroy(pool);
    ErrorInfo_destroy(&ei);
    if (ownLog) fenl_Log_destroy(fenl_Log_global());
    current() = nullptr;
  }

  static void defaults(FenlConfig &c, FenlConfig2 &d) {
    fenl_Config_setDefaults(&c, &d);
    d.logLevel = -1;
  }

  static uint32_t addrOf(int i) { return htonl(0x0A000001u + uint32_t(i)); }

  // Adds an engine at 10.0.0.(i+1) whose point-to-point port is 32769 + i
  // (unless the configuration names another). Returns its index.
  int add(FenlConfig c, FenlConfig2 d, uint16_t ppPort = 0) {
    auto se = std::make_unique<SimEngine>();
    se->sim = this;
    se->index = int(engines.size());
    se->address = addrOf(se->index);
    se->ppPort = ppPort ? ppPort : uint16_t(32769 + se->index);
    c.ppPort = se->ppPort;
    se->senderStart = 0x11110000u + uint32_t(se->index);
    c.nodeId = uint32_t(se->index + 1);
    se->cfg = c;
    se->cfg2 = d;
    SimEngine *raw = se.get();
    engines.push_back(std::move(se));
    return start(*raw) ? raw->index : -1;
  }

  // Restarts engine i on the same address and ports, as a host whose
  // process was killed and started again: a new engine of the same
  // configuration with a new sender start; what it had is gone.
  bool restart(int i) {
    SimEngine &s = se(i);
    if (s.engine) fenl_Engine_destroy(s.engine);
    s.engine = nullptr;
    s.users.clear();
    s.restarts++;
    s.senderStart += 0x01000000u;
    return start(s);
  }

  // Closes engine i as a context's shutdown does: its close announced to
  // the group, then the engine gone (what comes to it is dropped); restart
  // brings it back.
  void close(int i) {
    SimEngine &s = se(i);
    if (!s.engine) return;
    for (uint32_t copy = 0; copy < FENL_CLOSE_COPIES; ++copy) {
      if (copy) run(uint64_t(FENL_CLOSE_GAP_TICKS) * s.cfg2.clockPeriod);
      if (!s.engine) return;  // closed meanwhile
      fenl_Engine_announceClose(s.engine, copy);
    }
    fenl_Engine_destroy(s.engine);
    s.engine = nullptr;
    s.users.clear();
  }

  bool start(SimEngine &s) {
    FenlConfig c = s.cfg;
    FenlConfig2 d = s.cfg2;
    SimEngine *raw = &s;
    raw->engine = fenl_Engine_construct(pool, &c, &d, &ops);
    if (!raw->engine) return false;
    raw->timer = static_cast<FakeTimer *>(raw->engine->clockTimer);
    fenl_Engine_setSendCallback(raw->engine, &Sim::send, raw);
    if (usersPerEngine == 0) fenlE_Engine_setDelivery(raw->engine, &Sim::deliver, raw);
    for (int k = 0; k < usersPerEngine; ++k) {
      auto su = std::make_unique<SimUser>();
      su->user = fenl_Engine_createUser(raw->engine);
      if (!su->user) return false;
      fenl_Engine_setNotifier(raw->engine, su->user, &Sim::notified, su.get());
      raw->users.push_back(std::move(su));
    }
    return true;
  }

  // Starts engine i's numbers at n: its broadcast number and the start-up
  // NULL still queued to the group (the streams it starts to new nodes
  // begin there too). Called right after the engine was added or restarted.
  bool startNumbersAt(int i, uint32_t n) {
    fenlE_Node *bc = e(i)->node->bcNode;
    bool queued = false;
    for (auto *p = static_cast<fenlE_Pkt *>(fenlCW_List_first(&bc->outboundQ)); p;
         p = static_cast<fenlE_Pkt *>(fenlCW_List_next(&bc->outboundQ, p))) {
      if (p->hdr->pktType != FENL_PKT_NULL || p->hdr->seqNum != bc->nextSeq) continue;
      p->hdr->seqNum = n;
      queued = true;
    }
    bc->nextSeq = n;
    return queued;
  }

  fenlE_Engine *e(int i) { return engines[size_t(i)]->engine; }
  SimEngine &se(int i) { return *engines[size_t(i)]; }

  // ---- host timer operations ----
  static void *createTimer(fenlCW_TimerFunc f, void *arg) {
    auto t = std::make_unique<FakeTimer>();
    t->sim = current();
    t->func = f;
    t->arg = arg;
    FakeTimer *raw = t.get();
    current()->timers.push_back(std::move(t));
    return raw;
  }
  static void destroyTimer(void *tp) {
    auto *t = static_cast<FakeTimer *>(tp);
    t->running = false;
    t->oneShotPending = false;
  }
  static void oneShot(void *tp, uint32_t ms, fenlCW_TimerFunc f, void *arg) {
    auto *t = static_cast<FakeTimer *>(tp);
    if (t->oneShotPending) return;
    t->oneShotPending = true;
    t->oneShotDue = t->sim->now + ms;
    t->oneShotFunc = f;
    t->oneShotArg = arg;
  }
  static void startPeriodic(void *tp, uint32_t period) {
    auto *t = static_cast<FakeTimer *>(tp);
    t->period = period;
    t->running = true;
    t->nextPeriodic = t->sim->now + period;
  }
  static void stopTimer(void *t) { static_cast<FakeTimer *>(t)->running = false; }

  // ---- network ----
  static void send(void *arg, void *native, const fenlE_Addr *dest) {
    auto *se = static_cast<SimEngine *>(arg);
    Sim *sim = se->sim;
    auto *pkt = static_cast<fenlCW_NativePkt *>(native);
    fenlCW_NativePkt_toWire(pkt);
    const uint32_t n = fenlCW_NativePkt_wireLength(pkt);
    std::vector<uint8_t> bytes(pkt->buffer + 8, pkt->buffer + 8 + n);
    memcpy(&bytes[4], &se->senderStart, 4);
    fenlCW_NativePkt_release(pkt);
    if (se->capture) se->sent.push_back({bytes, *dest});
    fenlE_Addr src = {se->address, se->ppPort, 0};
    for (auto &other : sim->engines) {
      if (other.get() == se || !other->engine) continue;
      const bool group = dest->address == FENL_ADDR_GROUP;
      if (!group && !(dest->address == other->address && dest->port == other->ppPort)) continue;
      sim->transmit(se->index, other->index, src, bytes);
    }
  }

  LegLoss legOf(int from, int to) {
    auto it = legs.find({from, to});
    return it == legs.end() ? defaultLeg : it->second;
  }

  void transmit(int from, int to, const fenlE_Addr &src, const std::vector<uint8_t> &bytes) {
    if (dropIf && dropIf(from, to, bytes)) return;
    const LegLoss l = legOf(from, to);
    std::uniform_real_distribution<double> u(0, 1);
    if (l.loss > 0 && u(rng) < l.loss) return;
    int copies = (l.dup > 0 && u(rng) < l.dup) ? 2 : 1;
    for (int c = 0; c < copies; ++c) {
      uint64_t delay = latency;
      if (l.reorder > 0 && u(rng) < l.reorder) delay += 1 + rng() % (l.reorderMax ? l.reorderMax : 3);
      net.push({now + delay, netSeq++, to, src, bytes});
    }
  }

  // A datagram arrives at engine `to` from src (address, its point-to-point
  // port); it goes through the datagram checks and the engine's receive entry.
  void arrive(int to, fenlE_Addr src, const std::vector<uint8_t> &bytes) {
    SimEngine &dst = se(to);
    if (!dst.engine) return;
    if (onArrive) onArrive(to, bytes);
    fenlCW_NativePkt *pkt = fenlCW_NativePacketPool_get(pool, &ei, 3100, FENLCW_PKT_INBOUND);
    if (!pkt) return;
    const uint32_t n = uint32_t(std::min<size_t>(bytes.size(), 3100 + 24));
    memcpy(pkt->buffer + 8, bytes.data(), n);
    if (!fenlCW_NativePkt_toMemory(pkt, n, fenl_Engine_inboundDropCounter(dst.engine))) {
      fenlCW_NativePkt_release(pkt);
      return;
    }
    fenlE_Addr from = {src.address, fenlCW_NativePkt_hdr(pkt)->port, dst.ppPort};
    fenl_Engine_receive(dst.engine, pkt, &from);
  }

  // Raw injection from a peer outside the simulation.
  void inject(int to, uint32_t srcAddress, const std::vector<uint8_t> &bytes) {
    fenlE_Addr src = {srcAddress, 0, 0};
    arrive(to, src, bytes);
  }

  // ---- delivery ----
  static void deliver(void *arg, fenlE_Engine *, fenlCW_List *msgs) {
    auto *se = static_cast<SimEngine *>(arg);
    while (auto *m = static_cast<fenlE_Msg *>(fenlCW_List_popHead(msgs))) {
      Delivered d;
      fenlE_Pkt *first = fenlE_Msg_firstPkt(m);
      if (first && first->hdr->pktType == FENL_PKT_STATUS) {
        d.status = true;
        fenlE_Pkt_getStatus(first, &d.code, &d.node, &d.value);
      } else {
        d.pkts = m->pkts.count;
        for (auto *p = first; p; p = static_cast<fenlE_Pkt *>(fenlCW_List_next(&m->pkts, p))) {
          const uint32_t off = p->hdr->nthPktInMsg == 1 ? FENL_BRUMEHDR_LEN : 0;
          if (*p->bodyLength >= off + 5) {
            if (p == first) d.id = fenl_get32(p->body + off);
            d.order.push_back(p->body[off + 4]);
          }
        }
      }
      se->delivered.push_back(d);
      fenlE_Msg_release(m);
    }
  }

  // ---- users ----
  static int notified(void *arg) {
    auto *su = static_cast<SimUser *>(arg);
    if (su->drainOnNotify) drain(*su);
    return 1;
  }
  // Takes every packet the user has, as a wrapper's reader would.
  static void drain(SimUser &su) {
    void *native;
    int isStatus, more;
    while (fenlE_User_nextPacket(su.user, &native, &isStatus, &more)) {
      auto *pkt = static_cast<fenlCW_NativePkt *>(native);
      if (isStatus) {
        Delivered d;
        d.status = true;
        if (pkt->bodyLength >= 12) fenlE_Pkt_readStatus(pkt->body, &d.code, &d.node, &d.value);
        su.delivered.push_back(d);
      } else {
        const uint32_t off = su.inMsg ? 0 : FENL_BRUMEHDR_LEN;
        if (!su.inMsg) su.cur = Delivered();
        su.cur.pkts++;
        if (pkt->bodyLength >= off + 5) {
          if (!su.inMsg) su.cur.id = fenl_get32(pkt->body + off);
          su.cur.order.push_back(pkt->body[off + 4]);
        }
        su.inMsg = more != 0;
        if (!more) su.delivered.push_back(su.cur);
      }
      fenlCW_NativePkt_release(pkt);
    }
  }

  // ---- sending a user message ----
  // n packets of size body bytes each; to the group or to engine `to`.
  bool sendMsg(int from, uint32_t id, int n, uint32_t size = 64, int to = -1) {
    fenlE_Engine *eng = e(from);
    fenlE_Addr dest;
    if (to < 0) dest = {FENL_ADDR_GROUP, eng->cfg.sendPort, eng->cfg.ppPort};
    else dest = {se(to).address, se(to).ppPort, eng->cfg.ppPort};
    return sendMsgTo(from, id, n, size, dest);
  }
  // To any address record (0xFFFFFFFF: the group).
  bool sendMsgTo(int from, uint32_t id, int n, uint32_t size, fenlE_Addr dest) {
    fenlE_Engine *eng = e(from);
    FENLhdr tmpl = *fenlE_Pkt_template();
    tmpl.flags = dest.address == FENL_ADDR_GROUP ? FENL_FLAG_BC : FENL_FLAG_USERDEST;
    fenlE_Msg *msg = fenlE_Msg_construct(eng->msg, nullptr);
    if (!msg) return false;
    for (int i = 0; i < n; ++i) {
      const uint32_t off = i == 0 ? FENL_BRUMEHDR_LEN : 0;
      const uint32_t len = std::max<uint32_t>(size, off + 5);
      fenlCW_NativePkt *native = fenlCW_NativePacketPool_get(pool, &ei, len, FENLCW_PKT_OUTBOUND);
      if (!native) return false;
      memset(native->body, 0, len);
      if (i == 0) {
        fenl_put32(native->body + 18, eng->cfg.nodeId);
        fenl_put32(native->body + 24, 0xFFFFFFFFu);
      }
      fenl_put32(native->body + off, id);
      native->body[off + 4] = uint8_t(i + 1);
      fenlE_Pkt *pkt = fenlE_Pkt_construct(eng->pkt, native, &tmpl, &dest);
      if (!pkt) return false;
      fenlE_Msg_appendPkt(msg, pkt, i + 1 < n);
    }
    fenlE_Node_doOutbound(eng, nullptr, msg);
    return true;
  }

  // ---- time ----
  // Runs everything due up to now + ms in time order.
  void run(uint64_t ms) {
    const uint64_t end = now + ms;
    for (;;) {
      uint64_t best = UINT64_MAX;
      int kind = -1;
      FakeTimer *bt = nullptr;
      if (!net.empty()) {
        best = net.top().due;
        kind = 0;
      }
      for (auto &t : timers) {
        const uint64_t oneShotDue = std::max(t->oneShotDue, t->heldUntil);
        const uint64_t periodicDue = std::max(t->nextPeriodic, t->heldUntil);
        if (t->oneShotPending && oneShotDue < best) {
          best = oneShotDue;
          kind = 1;
          bt = t.get();
        }
        if (t->running && t->period && periodicDue < best) {
          best = periodicDue;
          kind = 2;
          bt = t.get();
        }
      }
      if (kind < 0 || best > end) break;
      now = best;
      if (kind == 0) {
        InFlight f = net.top();
        net.pop();
        arrive(f.to, f.src, f.bytes);
      } else if (kind == 1) {
        bt->oneShotPending = false;
        bt->oneShotFunc(bt->oneShotArg);
      } else {
        bt->nextPeriodic = std::max(bt->nextPeriodic, bt->heldUntil) + bt->period;
        bt->func(bt->arg);
      }
    }
    now = end;
  }

  // Holds engine i's clock (its ticks and one-shot) for ms from now, as a
  // blocked loop or a stopped process would; it still receives.
  void holdClock(int i, uint64_t ms) {
    for (auto &t : timers)
      if (t->arg == e(i)) t->heldUntil = std::max(t->heldUntil, now + ms);
  }

  // Direct control without the clock: n ticks of one engine, its one-shot.
  void tick(int i, int n = 1) {
    for (int k = 0; k < n; ++k) Engine_doClockTick(e(i));
  }
  bool fireOneShot(int i) {
    FakeTimer *t = se(i).timer;
    if (!t || !t->oneShotPending) return false;
    t->oneShotPending = false;
    t->oneShotFunc(t->oneShotArg);
    return true;
  }
  // Delivers every datagram in flight now, whatever its due time.
  void flush() {
    while (!net.empty()) {
      InFlight f = net.top();
      net.pop();
      arrive(f.to, f.src, f.bytes);
    }
  }

  uint32_t stat(int i, int index) {
    uint32_t s[64];
    fenlE_Engine_collectStats(e(i), s);
    return s[index];
  }
};

inline Sim *&current() {
  static Sim *s = nullptr;
  return s;
}

// ---- datagram builders (wire bytes) ----

inline std::vector<uint8_t> datagram(uint8_t type, uint8_t flags, uint32_t seq, uint16_t port,
                                     uint8_t nth, uint8_t tot, uint32_t msgNum,
                                     const std::vector<uint8_t> &body = {},
                                     uint32_t senderStart = 0x5EED0001u) {
  std::vector<uint8_t> d(16);
  d[0] = 83;
  d[1] = flags;
  d[2] = type;
  d[3] = 16;
  memcpy(&d[4], &senderStart, 4);
  fenl_put32(&d[8], seq);
  fenl_put16(&d[12], port);
  d[14] = nth;
  d[15] = tot;
  if (type != FENL_PKT_DATA) {
    d.resize(20);
    fenl_put32(&d[16], msgNum);
  }
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

// A broadcast DATA packet nth of tot whose body carries the message id and
// the packet index (and a Brumehdr in front of the first packet).
inline std::vector<uint8_t> bcData(uint32_t seq, uint8_t nth = 1, uint8_t tot = 1, uint32_t id = 0,
                                   uint8_t flags = FENL_FLAG_BC, uint32_t senderStart = 0x5EED0001u,
                                   uint16_t port = 40000) {
  std::vector<uint8_t> body(nth == 1 ? FENL_BRUMEHDR_LEN : 0, 0);
  uint8_t tail[5];
  fenl_put32(tail, id ? id : seq);
  tail[4] = nth;
  body.insert(body.end(), tail, tail + 5);
  return datagram(FENL_PKT_DATA, flags, seq, port, nth, tot, 0, body, senderStart);
}

inline std::vector<uint8_t> words(std::initializer_list<uint32_t> w) {
  std::vector<uint8_t> b;
  for (uint32_t v : w) {
    uint8_t x[4];
    fenl_put32(x, v);
    b.insert(b.end(), x, x + 4);
  }
  return b;
}

// Fields of a captured datagram.
struct Wire {
  uint8_t flags, type, nth, tot;
  uint32_t seq, msgNum;
  uint16_t port;
  std::vector<uint32_t> body;  // words after msgNum (non-DATA)
};

inline Wire parse(const std::vector<uint8_t> &d) {
  Wire w{};
  w.flags = d[1];
  w.type = d[2];
  w.seq = fenl_get32(&d[8]);
  w.port = fenl_get16(&d[12]);
  w.nth = d[14];
  w.tot = d[15];
  if (w.type != FENL_PKT_DATA && d.size() >= 20) {
    w.msgNum = fenl_get32(&d[16]);
    for (size_t i = 20; i + 4 <= d.size(); i += 4) w.body.push_back(fenl_get32(&d[i]));
  } else {
    w.msgNum = w.seq - w.nth + 1;
  }
  return w;
}

}  // namespace fenl_sim

#endif
