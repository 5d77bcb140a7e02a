// Node table, reassembly and the receive path of the Fenl engine.
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <deque>
#include <new>
#include <unordered_map>

#include "Engine/fenlE_NodeInt.h"
#include "Engine/fenlE_User.h"
#include "transport_utils/kytAlloc.h"

using namespace fenlE_node;

namespace {

struct Held {
  explicit Held(kyt_lock *l) : lock(l) { kyt_lock_enter(lock); }
  ~Held() { kyt_lock_leave(lock); }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
  kyt_lock *lock;
};

// ---- tables ----

// Nodes are told apart by address and ports (nodeKeyByAddress 1) or by the
// address alone (0); the hash takes in what tells them apart, so that the
// many nodes one address may have do not share a bucket.
uint32_t hashAddr(const void *key) {
  return kytHashU32(&static_cast<const fenlE_Addr *>(key)->address);
}
uint32_t hashAddrPorts(const void *key) {
  const auto *a = static_cast<const fenlE_Addr *>(key);
  uint32_t v = a->address * 2654435761u;
  v ^= (uint32_t(a->port) << 16 | a->replyPort) * 2246822519u;
  v ^= v >> 15;
  return v * 2654435761u;
}
uint32_t nodeHashFull(const void *record) {
  return hashAddrPorts(&static_cast<const fenlE_Node *>(record)->addr);
}
uint32_t nodeHashAddress(const void *record) {
  return hashAddr(&static_cast<const fenlE_Node *>(record)->addr);
}
int nodeEqualFull(const void *key, const void *record) {
  const auto *node = static_cast<const fenlE_Node *>(record);
  node->engine->node->lookupVisits++;
  const auto *a = static_cast<const fenlE_Addr *>(key);
  const auto *b = &node->addr;
  return a->address == b->address && a->port == b->port && a->replyPort == b->replyPort;
}
int nodeEqualAddress(const void *key, const void *record) {
  const auto *node = static_cast<const fenlE_Node *>(record);
  node->engine->node->lookupVisits++;
  return static_cast<const fenlE_Addr *>(key)->address == node->addr.address;
}

using AddressCounts = std::unordered_map<uint32_t, uint32_t>;
AddressCounts &perAddress(fenlE_NodeModule *m) { return *static_cast<AddressCounts *>(m->perAddress); }

// The point-to-point numbering of a removed node, both ways, where its
// broadcast stream stood, and the sender start it was heard with: a peer
// that lived on while this side removed its node (timed out during a held
// clock or a stopped process, made room for, removed by command) still
// expects the next numbers, and still sends them. The table keeps at most
// maxNodes entries; when full, an entry with no point-to-point numbers used
// goes first, and such an entry never pushes out one that has them: nodes
// made by strangers' packets cannot make this side forget the numbering of
// a peer it exchanged DATA with.
struct RemovedPP {
  uint64_t serial;
  bool numbered;
  uint32_t senderStart;
  bool haveSenderStart;
  uint32_t nextSeq, peerLastDelivered;
  uint32_t expectedPP, userExpectedSN, unsync, lastDeliveredPP;
  uint32_t expectedBC, bcUserExpectedSN, bcUnsync;
  // Where the run its node last left stood (a turn back soon after finds
  // it), and the latest run whose DATA it took.
  decltype(fenlE_Node::leftRun) left;
  bool haveTakenStart;
  uint32_t takenStart;
  // The tail of the run left, pending (not reported yet).
  bool tailPendingBC, tailPendingPP;
  uint32_t tailPendingStart;
};
using RemovedOrder = std::deque<std::pair<uint64_t, uint64_t>>;  // (key, serial), oldest first
struct RemovedTable {
  std::unordered_map<uint64_t, RemovedPP> byKey;
  RemovedOrder plain, numbered;  // entries without and with point-to-point numbers
  uint64_t serial = 0;
};

// Forgets the oldest entry still held in the order; false when none is.
bool forgetOldest(RemovedTable &t, RemovedOrder &order) {
  while (!order.empty()) {
    const auto oldest = order.front();
    order.pop_front();
    auto it = t.byKey.find(oldest.first);
    if (it != t.byKey.end() && it->second.serial == oldest.second) {
      t.byKey.erase(it);
      return true;
    }
  }
  return false;
}

// Entries taken back or written over leave their places in an order behind.
void compactOrder(const RemovedTable &t, RemovedOrder &order, size_t most) {
  if (order.size() <= most) return;
  RemovedOrder kept;
  for (const auto &o : order) {
    auto it = t.byKey.find(o.first);
    if (it != t.byKey.end() && it->second.serial == o.second) kept.push_back(o);
  }
  order.swap(kept);
}
RemovedTable &removedPP(fenlE_NodeModule *m) { return *static_cast<RemovedTable *>(m->removedPP); }

// What tells nodes apart, as the node table does.
uint64_t removedKey(fenlE_NodeModule *m, const fenlE_Addr *a) {
  if (!m->engine->cfg.nodeKeyByAddress) return a->address;
  return uint64_t(a->address) << 32 | uint64_t(a->port) << 16 | a->replyPort;
}

void rememberPP(fenlE_NodeModule *m, const fenlE_Node *node) {
  RemovedTable &t = removedPP(m);
  RemovedPP r;
  r.serial = ++t.serial;
  r.numbered = node->ppNumbered;
  r.senderStart = node->senderStart;
  r.haveSenderStart = node->haveSenderStart != 0;
  r.nextSeq = node->nextSeq;
  r.peerLastDelivered = node->peerLastDelivered;
  r.expectedPP = node->expectedPP;
  r.userExpectedSN = node->ppQ.userExpectedSN;
  r.unsync = node->ppQ.unsync;
  r.lastDeliveredPP = node->lastDeliveredPP;
  r.expectedBC = node->expectedBC;
  r.bcUserExpectedSN = node->bcQ.userExpectedSN;
  r.bcUnsync = node->bcQ.unsync;
  r.left = node->leftRun;
  r.haveTakenStart = node->haveTakenStart;
  r.takenStart = node->takenStart;
  r.tailPendingBC = node->tailPendingBC;
  r.tailPendingPP = node->tailPendingPP;
  r.tailPendingStart = node->tailPendingStart;
  if (node->restartDeferred) {
    // Turned to an earlier run of the peer (a delayed datagram): the run it
    // lives on is the one left for it, and where its streams stood is kept.
    r.left = {};
    const auto &l = node->leftRun;
    r.senderStart = l.senderStart;
    r.haveSenderStart = l.have;
    r.expectedPP = l.expectedPP;
    r.userExpectedSN = l.ppUserExpectedSN;
    r.unsync = l.ppUnsync;
    r.lastDeliveredPP = l.lastDeliveredPP;
    r.expectedBC = l.expectedBC;
    r.bcUserExpectedSN = l.bcUserExpectedSN;
    r.bcUnsync = l.bcUnsync;
  }
  const uint64_t key = removedKey(m, &node->addr);
  t.byKey.erase(key);
  // At least 1024 entries: a peer heard once before a stranger's datagram
  // took its node's place (a full table) still finds where it stood.
  const size_t room = m->maxNodes < 1024 ? 1024 : m->maxNodes;
  while (t.byKey.size() >= room) {
    if (forgetOldest(t, t.plain)) continue;
    if (!r.numbered || !forgetOldest(t, t.numbered)) return;
  }
  RemovedOrder &order = r.numbered ? t.numbered : t.plain;
  try {
    t.byKey[key] = r;
    order.emplace_back(key, r.serial);
  } catch (const std::bad_alloc &) {
    t.byKey.erase(key);
  }
  const size_t most = 2 * room + 64;
  compactOrder(t, t.plain, most);
  compactOrder(t, t.numbered, most);
}

bool recallPP(fenlE_NodeModule *m, fenlE_Node *node) {
  RemovedTable &t = removedPP(m);
  auto it = t.byKey.find(removedKey(m, &node->addr));
  if (it == t.byKey.end()) return false;
  const RemovedPP &r = it->second;
  node->haveSenderStart = r.haveSenderStart;
  node->senderStart = r.senderStart;
  node->nextSeq = r.nextSeq;
  node->peerLastDelivered = r.peerLastDelivered;
  node->expectedPP = r.expectedPP;
  node->ppHeardKnown = false;
  node->ppQ.userExpectedSN = r.userExpectedSN;
  node->ppQ.unsync = r.unsync;
  node->lastDeliveredPP = r.lastDeliveredPP;
  node->ppNumbered = r.numbered;
  // The broadcast stream goes on where it stood: what the peer sent while
  // it was away is asked for or reported, not passed over.
  node->expectedBC = r.expectedBC;
  node->bcQ.userExpectedSN = r.bcUserExpectedSN;
  node->bcQ.unsync = r.bcUnsync;
  if (!r.bcUnsync) node->newNode = 0;
  node->leftRun = r.left;
  node->haveTakenStart = r.haveTakenStart;
  node->takenStart = r.takenStart;
  node->tailPendingBC = r.tailPendingBC;
  node->tailPendingPP = r.tailPendingPP;
  node->tailPendingStart = r.tailPendingStart;
  t.byKey.erase(it);
  return true;
}

uint32_t hashSeq(const void *key) { return kytHashU32(key); }
uint32_t bcRecordHash(const void *record) {
  return kytHashU32(&static_cast<const fenlE_Pkt *>(record)->hdr->seqNum);
}
int bcEqual(const void *key, const void *record) {
  return *static_cast<const uint32_t *>(key) == static_cast<const fenlE_Pkt *>(record)->hdr->seqNum;
}

struct PPKey {
  fenlE_Addr addr;
  uint32_t seq;
};
uint32_t hashPP(const void *key) {
  const auto *k = static_cast<const PPKey *>(key);
  const uint32_t v = k->seq * 2654435761u ^ k->addr.address ^ (uint32_t(k->addr.port) << 16);
  return kytHashU32(&v);
}
uint32_t ppRecordHash(const void *record) {
  const auto *p = static_cast<const fenlE_Pkt *>(record);
  const PPKey k = {p->addr, p->hdr->seqNum};
  return hashPP(&k);
}
int ppEqual(const void *key, const void *record) {
  const auto *k = static_cast<const PPKey *>(key);
  const auto *p = static_cast<const fenlE_Pkt *>(record);
  return k->seq == p->hdr->seqNum && k->addr.address == p->addr.address &&
         k->addr.port == p->addr.port && k->addr.replyPort == p->addr.replyPort;
}

void initQueue(fenlE_ReassemblyQ *q, const char *name, int misorder, int gaps, int stale,
               int staleRxmt) {
  fenlCW_List_init(&q->msgs, int32_t(offsetof(fenlE_Msg, link)));
  q->userExpectedSN = 0;
  q->unsync = 1;
  q->name = name;
  q->misorderIdx = misorder;
  q->gapIdx = gaps;
  q->staleIdx = stale;
  q->staleRxmtIdx = staleRxmt;
}

void releasePkts(fenlCW_List *list) {
  while (auto *p = static_cast<fenlE_Pkt *>(fenlCW_List_popHead(list))) fenlE_Pkt_release(p);
}
void releaseMsgs(fenlCW_List *list) {
  while (auto *m = static_cast<fenlE_Msg *>(fenlCW_List_popHead(list))) fenlE_Msg_release(m);
}

// ---- the reassembly budget ----

fenlE_Msg *msgOfLink(fenlCW_Link *link) {
  return reinterpret_cast<fenlE_Msg *>(reinterpret_cast<char *>(link) - offsetof(fenlE_Msg, link));
}
fenlE_Msg *lastMsg(fenlE_ReassemblyQ *q) {
  return fenlCW_List_isEmpty(&q->msgs) ? nullptr : msgOfLink(q->msgs.last);
}
fenlE_Msg *prevMsg(fenlE_ReassemblyQ *q, fenlE_Msg *m) {
  return m->link.prev == reinterpret_cast<fenlCW_Link *>(&q->msgs) ? nullptr
                                                                   : msgOfLink(m->link.prev);
}

void heldAdd(fenlE_Node *node, uint32_t n) {
  fenlE_NodeModule *m = mod(node);
  if (n == 0) return;
  if (node->reassemblyHeld == 0) fenlCW_List_insertTail(&m->reassemblyHolders, node);
  node->reassemblyHeld += n;
  m->reassemblyHeld += n;
  if (node->reassemblyHeld > m->reassemblyHeldMost) m->reassemblyHeldMost = node->reassemblyHeld;
}

void heldSub(fenlE_Node *node, uint32_t n) {
  fenlE_NodeModule *m = mod(node);
  if (n > node->reassemblyHeld) n = node->reassemblyHeld;
  if (n == 0) return;
  node->reassemblyHeld -= n;
  m->reassemblyHeld -= n;
  if (node->reassemblyHeld == 0) fenlCW_List_remove(&m->reassemblyHolders, node);
}

// The message of a node to drop for room: its newest unfinished one, else
// the newest of its fuller queue.
fenlE_Msg *evictable(fenlE_Node *node, fenlE_ReassemblyQ **from) {
  fenlE_ReassemblyQ *qs[2] = {&node->bcQ, &node->ppQ};
  for (fenlE_ReassemblyQ *q : qs) {
    for (fenlE_Msg *msg = lastMsg(q); msg; msg = prevMsg(q, msg)) {
      if (!msg->complete) {
        *from = q;
        return msg;
      }
    }
  }
  *from = node->bcQ.msgs.count >= node->ppQ.msgs.count ? &node->bcQ : &node->ppQ;
  return lastMsg(*from);
}

// Whether the reassembly queues may take one more packet of this node,
// making room when the node is within its share. A packet of the message
// its queue delivers next always may: it finishes what the others wait for.
bool reassemblyRoom(fenlE_Node *node, const fenlE_Pkt *pkt) {
  fenlE_NodeModule *m = mod(node);
  const fenlE_ReassemblyQ *q = (pkt->hdr->flags & FENL_FLAG_BC) ? &node->bcQ : &node->ppQ;
  if (!q->unsync && pkt->hdr->seqNum - (pkt->hdr->nthPktInMsg - 1u) == q->userExpectedSN)
    return true;
  while (m->reassemblyHeld >= m->reassemblyLimit) {
    const uint32_t holders = m->reassemblyHolders.count + (node->reassemblyHeld == 0 ? 1 : 0);
    uint32_t share = m->reassemblyLimit / holders;
    if (share == 0) share = 1;
    if (node->reassemblyHeld >= share || m->reassemblyHeldMost <= share) return false;
    fenlE_Node *victim = nullptr;
    uint32_t most = 0;
    for (auto *n = first<fenlE_Node>(&m->reassemblyHolders); n;
         n = next(&m->reassemblyHolders, n)) {
      if (n->reassemblyHeld > most) most = n->reassemblyHeld;
      if (n != node && n->reassemblyHeld > share &&
          (!victim || n->reassemblyHeld > victim->reassemblyHeld))
        victim = n;
    }
    m->reassemblyHeldMost = most;
    if (!victim) return false;
    fenlE_ReassemblyQ *from = nullptr;
    fenlE_Msg *msg = evictable(victim, &from);
    if (!msg) return false;
    fenlCW_List_remove(&from->msgs, msg);
    heldSub(victim, msg->pkts.count);
    const uint32_t evicted = ++m->reassemblyEvicted;
    if ((evicted & (evicted - 1)) == 0)
      NODE_LOG(FENL_LOG_WARNING, FENL_LT_WARNING, "Node_recvDATA()",
               "%s: msg dropped from the reassembly queues, which hold the most packets allowed "
               "(%u), to make room for %s (%u so far):\n  %s\n",
               victim->name, m->reassemblyLimit, node->name, evicted, fenlE_Msg_describe(msg));
    fenlE_Msg_release(msg);
  }
  return true;
}

void flushOldRun(fenlE_Node *node);

struct TailPending {
  bool bc = false, pp = false;
  uint32_t start = 0;
};

// Messages of the peer's group stream (bc) and point-to-point stream (pp)
// lost, at no number the node can name: reported as missed, each when the
// status mask asks for it.
void reportMissed(fenlE_Node *node, bool bc, bool pp) {
  const auto mask = cfg2(node).statusMask;
  if (bc && (mask & FENL_SM_BC_MISSED))
    Node_sendSTATUS(node, FENL_BC_MISSEDMSGS, node->addr.address, 0, nullptr);
  if (pp && (mask & FENL_SM_PP_MISSED))
    Node_sendSTATUS(node, FENL_PP_MISSEDMSGS, node->addr.address, 0, nullptr);
}

void reportTail(fenlE_Node *node, const TailPending &t) { reportMissed(node, t.bc, t.pp); }
void tailHeard(fenlE_Node *node);

// A new run of the node's peer: the streams of the one it had are flushed.
// What an earlier run left still awaited is handed back in *older, and
// what this one leaves is kept pending: the caller (a turn between runs)
// reports them unless it takes the run up again. Without older (a stream
// that went back past the resync time, a node made anew) no run is taken
// up again: both are reported now.
void nodeReset(fenlE_Node *node, TailPending *older = nullptr) {
  TailPending t;
  t.bc = node->tailPendingBC;
  t.pp = node->tailPendingPP;
  t.start = node->tailPendingStart;
  node->tailPendingBC = node->tailPendingPP = false;
  if (older)
    *older = t;
  else
    reportTail(node, t);
  if (!isBcNode(node)) flushOldRun(node);
  if (!older) tailHeard(node);
  auto &l = node->leftRun;
  l.have = node->haveSenderStart != 0;
  l.senderStart = node->senderStart;
  l.leftAt = mod(node)->fullTicks;
  l.newNode = node->newNode;
  l.bcUnsync = node->bcQ.unsync;
  l.bcAnnounced = node->bcQ.announced;
  l.ppUnsync = node->ppQ.unsync;
  l.ppRestartSeen = node->ppRestartSeen;
  l.tookData = node->tookData;
  node->tookData = false;
  l.expectedBC = node->expectedBC;
  l.bcUserExpectedSN = node->bcQ.userExpectedSN;
  l.expectedPP = node->expectedPP;
  l.ppUserExpectedSN = node->ppQ.userExpectedSN;
  l.lastDeliveredPP = node->lastDeliveredPP;
  l.ppRestartSeq = node->ppRestartSeq;
  l.discardUpTo = node->discardUpTo;
  l.ppHeardKnown = node->ppHeardKnown;
  l.ppHeardUpTo = node->ppHeardUpTo;
  node->expectedBC = 0;
  node->expectedPP = 0;
  node->ppHeardKnown = false;
  node->discardUpTo = 0;
  node->newNode = 1;
  node->reqsThisTick = 0;
  node->resendsThisTick = 0;
  node->resyncCountdown = resyncTicks(node);
  node->hbMissed = 0;
  node->hbCountdown = cfg2(node).heartbeatPeriod;
  node->toBeRemoved = 0;
  node->bcQ.unsync = 1;
  node->bcQ.userExpectedSN = 0;
  node->bcQ.announced = 0;
  node->ppQ.unsync = 1;
  node->ppQ.userExpectedSN = 0;
  node->ppRestartSeen = false;
  node->ppJumpPending = false;
  node->ppFromKnown = false;
  memset(node->stats, 0, sizeof node->stats);
  if (mod(node)->ready && !isBcNode(node))
    Node_sendSTATUS(node, FENL_REBOOT, node->addr.address, 0, nullptr);
}

// This side's point-to-point stream to a node starts again (the node is
// made new, or its peer restarted): it starts at the broadcast number that
// the NULL with msgNum 0 names, which the peer takes as its start. Numbers
// already sent to the peer's previous run may still reach its new run: the
// stream goes on from them instead when they reach past that number, so
// that no number is used twice and an old DATA is never taken for a new one.
// Near the wrap the stream begins at 0 instead (ppStreamStart), as the peer
// reads the NULL.
void ppStartAtAnnounced(fenlE_Node *node, bool fresh) {
  const uint32_t announced = mod(node)->bcNode->nextSeq;
  if (fresh || !fenlE_seqBefore(announced, node->nextSeq)) node->nextSeq = announced;
  node->nextSeq = ppStreamStart(node->nextSeq);
  node->peerLastDelivered = node->nextSeq;
}

fenlE_Node *nodeAlloc(fenlE_Engine *engine, const fenlE_Addr *addr, bool pseudo) {
  auto *node = static_cast<fenlE_Node *>(kytMalloc(sizeof(fenlE_Node)));
  if (!node) return nullptr;
  memset(node, 0, sizeof *node);
  node->engine = engine;
  node->addr = *addr;
  fenlCW_List_init(&node->outboundQ, int32_t(offsetof(fenlE_Pkt, queueLink)));
  fenlCW_List_init(&node->inboundQ, int32_t(offsetof(fenlE_Msg, link)));
  fenlCW_List_init(&node->rxmtReqSentQ, int32_t(offsetof(fenlE_Pkt, holdLink)));
  fenlCW_List_init(&node->pendingQ, int32_t(offsetof(fenlE_Pkt, holdLink)));
  fenlCW_List_init(&node->dataSentQ, int32_t(offsetof(fenlE_Pkt, holdLink)));
  initQueue(&node->bcQ, "BC", FENLE_ST_BC_MISORDER, FENLE_ST_BC_GAPS, FENLE_ST_STALE_BC, -1);
  initQueue(&node->ppQ, "PP", FENLE_ST_PP_MISORDER, FENLE_ST_PP_GAPS, FENLE_ST_STALE_PP,
            FENLE_ST_STALE_PP_RXMT);
  node->curMsg = fenlE_Msg_construct(engine->msg, nullptr);
  if (!node->curMsg) {
    kytFree(node);
    return nullptr;
  }
  int32_t n = 0;
  fenl_Log_snprintf(node->name, sizeof node->name, "%s-%$a, %05u%n",
                    pseudo ? "BC pseudo-Node" : "Node", static_cast<void *>(node), addr->address, &n);
  return node;
}

}  // namespace

// ---- module ----

extern "C" {

fenlE_NodeModule *fenlE_Node_init(fenlE_Engine *engine) {
  auto *m = static_cast<fenlE_NodeModule *>(kytMalloc(sizeof(fenlE_NodeModule)));
  if (!m) return nullptr;
  memset(m, 0, sizeof *m);
  m->engine = engine;
  engine->node = m;
  FenlConfig &c = engine->cfg;
  FenlConfig2 &d = engine->cfg2;
  if (d.clockPeriod < 1 || d.clockPeriod > 100) {
    const uint32_t fixed = d.clockPeriod < 1 ? 1 : 100;
    NODE_LOG(FENL_LOG_WARNING, FENL_LT_WARNING, "fenlE_Node_init()",
             "configured clockPeriod (%u) outside 1..100, using %u\n", d.clockPeriod, fixed);
    d.clockPeriod = fixed;
  }
  m->reliable = (d.reliableFlags & FENL_RELIABLE_HOLD) != 0;
  if (!m->reliable) {
    c.tbchold = 0;
    c.ppAckTicks = 0;
  } else if (c.tbchold <= 4) {
    NODE_LOG(FENL_LOG_WARNING, FENL_LT_WARNING, "fenlE_Node_init()",
             "configured tbchold time (%d) too low compared to FENL_TNULL (%d)", int(c.tbchold), 4);
  }
  m->tbchold = c.tbchold;
  m->ppAckTicks = c.ppAckTicks;
  m->rangeLimit = c.maxBcGap > uint32_t(FENLE_MAX_RANGE) ? uint32_t(c.maxBcGap) : uint32_t(FENLE_MAX_RANGE);
  m->subTickReload = int32_t(100 / d.clockPeriod);
  m->subTickCountdown = m->subTickReload;
  m->nullCountdown = 4;
  m->hbSendCountdown = d.heartbeatPeriod;
  m->congWindowCountdown = int32_t(d.congWindow);
  fenlCW_List_init(&m->nodeList, int32_t(offsetof(fenlE_Node, listLink)));
  fenlCW_List_init(&m->outbound, int32_t(offsetof(fenlE_Pkt, queueLink)));
  fenlCW_List_init(&m->inbound, int32_t(offsetof(fenlE_Msg, link)));
  fenlCW_List_init(&m->rxmtList, int32_t(offsetof(fenlE_Pkt, rxmtLink)));
  fenlCW_List_init(&m->reassemblyHolders, int32_t(offsetof(fenlE_Node, holdersLink)));
  fenlCW_List_init(&m->onceHeard, int32_t(offsetof(fenlE_Node, ageLink)));
  fenlCW_List_init(&m->oftenHeard, int32_t(offsetof(fenlE_Node, ageLink)));
  m->maxNodes = d.maxNodes ? d.maxNodes : 65536u;
  if (d.reassemblyLimit) {
    m->reassemblyLimit = d.reassemblyLimit;
  } else {
    const uint32_t quarter = c.pktLimitHigh / 4;
    m->reassemblyLimit = quarter == 0 || quarter > 4096 ? 4096 : quarter;
  }
  bool ok = kyt_lock_init(&m->lock) == 0;
  if (!ok) {
    kytFree(m);
    engine->node = nullptr;
    return nullptr;
  }
  const int32_t hashOff = int32_t(offsetof(fenlE_Pkt, hashLink));
  // The tables start small and grow with the nodes and held packets.
  m->perAddress = new (std::nothrow) AddressCounts();
  m->removedPP = new (std::nothrow) RemovedTable();
  ok = m->perAddress && m->removedPP &&
       kytHashTableInit(&m->nodeTable, int32_t(offsetof(fenlE_Node, hashLink)), 61,
                        c.nodeKeyByAddress ? nodeEqualFull : nodeEqualAddress,
                        c.nodeKeyByAddress ? hashAddrPorts : hashAddr) &&
       kytHashTableInit(&m->sentBC, hashOff, 61, bcEqual, hashSeq) &&
       kytHashTableInit(&m->sentPP, hashOff, 61, ppEqual, hashPP);
  if (ok && m->tbchold) {
    m->wheelSize = m->tbchold;
    m->wheel = static_cast<fenlCW_List *>(
        uint64_t(m->wheelSize) * sizeof(fenlCW_List) > UINT32_MAX
            ? nullptr
            : kytMalloc(uint32_t(m->wheelSize * sizeof(fenlCW_List))));
    ok = m->wheel != nullptr;
    for (uint32_t i = 0; ok && i < m->wheelSize; ++i)
      fenlCW_List_init(&m->wheel[i], int32_t(offsetof(fenlE_Pkt, holdLink)));
  }
  if (ok) {
    fenlE_Addr a;
    a.address = (c.netFlags & 1) ? c.sendAddress : c.nodeAddress;
    a.port = c.sendPort;
    a.replyPort = c.ppPort;
    m->bcNode = nodeAlloc(engine, &a, true);
    ok = m->bcNode != nullptr;
    if (ok) nodeReset(m->bcNode);
  }
  if (!ok) {
    fenlE_Node_cleanup(m);
    engine->node = nullptr;
    return nullptr;
  }
  m->ready = 1;
  // At start-up the group hears a NULL at once; the schedule then starts from 4.
  Node_sendNULL(m->bcNode, &m->bcNode->addr);
  m->nullCountdown = 4;
  m->nullCount = 0;
  return m;
}

static void freeNode(fenlE_Node *node) {
  fenlE_NodeModule *m = mod(node);
  fenlE_Msg_release(node->curMsg);
  node->curMsg = nullptr;
  releasePkts(&node->outboundQ);
  releaseMsgs(&node->inboundQ);
  releasePkts(&node->rxmtReqSentQ);
  releasePkts(&node->pendingQ);
  while (auto *p = static_cast<fenlE_Pkt *>(fenlCW_List_popHead(&node->dataSentQ))) {
    Node_tableRemove(isBcNode(node) ? &m->sentBC : &m->sentPP, p);
    fenlCW_List_remove(&m->rxmtList, p);
    fenlE_Pkt_release(p);
  }
  if (node->ack) fenlE_Pkt_release(node->ack);
  if (node->req) fenlE_Pkt_release(node->req);
  if (node->held) fenlE_Pkt_release(node->held);
  node->ack = node->req = node->held = nullptr;
  heldSub(node, node->reassemblyHeld);
  releaseMsgs(&node->bcQ.msgs);
  releaseMsgs(&node->ppQ.msgs);
  kytFree(node);
}

void fenlE_Node_cleanup(fenlE_NodeModule *m) {
  if (!m) return;
  while (auto *node = static_cast<fenlE_Node *>(fenlCW_List_popHead(&m->nodeList))) {
    kyt_dlist_remove(m->nodeTable.linkOffset, node);
    freeNode(node);
  }
  for (uint32_t i = 0; m->wheel && i < m->wheelSize; ++i) {
    while (auto *p = static_cast<fenlE_Pkt *>(fenlCW_List_popHead(&m->wheel[i]))) {
      Node_tableRemove(&m->sentBC, p);
      fenlCW_List_remove(&m->rxmtList, p);
      fenlE_Pkt_release(p);
    }
  }
  if (m->bcNode) freeNode(m->bcNode);
  m->bcNode = nullptr;
  releasePkts(&m->outbound);
  releaseMsgs(&m->inbound);
  kytFree(m->wheel);
  kytHashTableCleanup(&m->nodeTable);
  delete static_cast<AddressCounts *>(m->perAddress);
  delete static_cast<RemovedTable *>(m->removedPP);
  kytHashTableCleanup(&m->sentBC);
  kytHashTableCleanup(&m->sentPP);
  kyt_lock_destroy(&m->lock);
  kytFree(m);
}

void Node_tableInsert(KytHashTable *table, const void *key, fenlE_Pkt *pkt) {
  kytHashTableInsert(table, key, pkt);
  // Tables start small and grow with what is held.
  kytHashTableGrowIfFull(table, table->compare == bcEqual ? bcRecordHash : ppRecordHash);
}

void Node_tableRemove(KytHashTable *table, fenlE_Pkt *pkt) {
  if (!pkt->hashLink.next) return;
  kyt_dlist_remove(table->linkOffset, pkt);
  if (table->count > 0) table->count--;
}

const char *Node_name(fenlE_Node *node) { return node->name; }

fenlE_Node *Node_find(fenlE_Engine *engine, const fenlE_Addr *addr) {
  fenlE_NodeModule *m = engine->node;
  if (addr->address == FENL_ADDR_GROUP) return m->bcNode;
  return static_cast<fenlE_Node *>(kytHashTableFind(&m->nodeTable, addr));
}

// Whether a node holds point-to-point packets: sent and not yet
// acknowledged, or received and not yet delivered.
static bool holdsPP(const fenlE_Node *n) {
  return n->dataSentQ.count != 0 || n->ppQ.msgs.count != 0;
}

// The node to remove for room: a node heard at most once and not with DATA
// (a lone datagram, as a forged source sends, or a node made by a send and
// not yet heard), oldest first; else the node heard more than once or with
// DATA that has been silent longest, once its silence is as long as the heartbeat time-out,
// (heartbeatCount + 1) x (heartbeatPeriod + 1) full ticks, whether
// heartbeats are watched or not: a peer that heartbeats is never pushed out,
// whether it sends this engine DATA or not. A node holding point-to-point
// packets is never removed. At most 16 nodes of each list are looked at.
static fenlE_Node *evictable(fenlE_NodeModule *m) {
  int looked = 0;
  for (auto *n = first<fenlE_Node>(&m->onceHeard); n && looked < 16;
       n = next(&m->onceHeard, n), ++looked)
    if (!holdsPP(n)) return n;
  const FenlConfig2 &d = m->engine->cfg2;
  const uint64_t timeout = (uint64_t(d.heartbeatCount) + 1) * (uint64_t(d.heartbeatPeriod) + 1);
  looked = 0;
  for (auto *n = first<fenlE_Node>(&m->oftenHeard); n && looked < 16;
       n = next(&m->oftenHeard, n), ++looked) {
    if (m->fullTicks - n->lastHeard < timeout) return nullptr;  // the rest were heard later
    if (!holdsPP(n)) return n;
  }
  return nullptr;
}

// Room for one more node when the engine has the most it may keep: a node
// that may go (evictable) is removed; when none may, the new node is
// refused, counted and traced at the 1st, 2nd, 4th ... refusal.
static bool roomForNode(fenlE_NodeModule *m, const fenlE_Addr *addr) {
  if (m->nodeList.count < m->maxNodes) return true;
  fenlE_Node *victim = evictable(m);
  if (!victim) {
    const uint32_t refused = ++m->nodesRefusedAtMax;
    if ((refused & (refused - 1)) == 0)
      NODE_LOG(FENL_LOG_WARNING, FENL_LT_WARNING, "Node_lookup()",
               "The engine has %u nodes, the most allowed, all heard from lately: no node for "
               "%$i:%u (%u refused so far)\n",
               m->nodeList.count, ntohl(addr->address), unsigned(addr->port), refused);
    return false;
  }
  const uint32_t evicted = ++m->nodesEvicted;
  if ((evicted & (evicted - 1)) == 0)
    NODE_LOG(FENL_LOG_WARNING, FENL_LT_WARNING, "Node_lookup()",
             "The engine has %u nodes, the most allowed: %s (%s) removed to make room for "
             "%$i:%u (%u removed so far)\n",
             m->nodeList.count, victim->name,
             victim->oftenHeard ? "silent longest" : "heard once", ntohl(addr->address),
             unsigned(addr->port), evicted);
  Node_remove(victim);
  return true;
}

fenlE_Node *Node_lookup(fenlE_Engine *engine, const fenlE_Addr *addr) {
  fenlE_NodeModule *m = engine->node;
  fenlE_Node *node = Node_find(engine, addr);
  if (node) return node;
  if (!roomForNode(m, addr)) return nullptr;
  node = Node_construct(engine, addr);
  if (!node) {
    NODE_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "Node_lookup()", "No memory!\n");
    return nullptr;
  }
  kytHashTableInsert(&m->nodeTable, addr, node);
  kytHashTableGrowIfFull(&m->nodeTable,
                         engine->cfg.nodeKeyByAddress ? nodeHashFull : nodeHashAddress);
  fenlCW_List_insertTail(&m->nodeList, node);
  node->lastHeard = m->fullTicks;
  fenlCW_List_insertTail(&m->onceHeard, node);
  // Counted only when the count can be kept: a node not counted is one
  // more its address may have.
  try {
    perAddress(m)[addr->address]++;
  } catch (const std::bad_alloc &) {
  }
  return node;
}

// The node of an inbound packet's source: Node_lookup, unless the source
// address has the most nodes allowed already (any host can write the
// header's port, and each value would make one more node). *refused tells
// a refusal by a limit from a failure.
static fenlE_Node *lookupInbound(fenlE_Engine *engine, fenlE_Pkt *pkt, bool *refused) {
  fenlE_NodeModule *m = engine->node;
  *refused = false;
  fenlE_Node *node = Node_find(engine, &pkt->addr);
  if (node) return node;
  const uint32_t most = engine->cfg2.maxNodesPerAddress ? engine->cfg2.maxNodesPerAddress : 8192u;
  auto it = perAddress(m).find(pkt->addr.address);
  if (it != perAddress(m).end() && it->second >= most) {
    const uint32_t count = ++m->nodesRefused;
    if ((count & (count - 1)) == 0)  // the 1st, 2nd, 4th, 8th ... refusal
      NODE_LOG(FENL_LOG_WARNING, FENL_LT_WARNING, "fenlE_Node_doInbound()",
               "Address %$i has %u nodes, the most allowed: inbound packet dropped (%u so far)\n",
               ntohl(pkt->addr.address), most, count);
    *refused = true;
    return nullptr;
  }
  const uint32_t before = m->nodesRefusedAtMax;
  node = Node_lookup(engine, &pkt->addr);
  *refused = !node && m->nodesRefusedAtMax != before;
  return node;
}

fenlE_Node *Node_construct(fenlE_Engine *engine, const fenlE_Addr *addr) {
  fenlE_Node *node = nodeAlloc(engine, addr, false);
  if (!node) {
    NODE_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "Node_construct()", "No memory!\n");
    return nullptr;
  }
  nodeReset(node);
  node->nextSeq = 0;
  const bool recalled = recallPP(mod(node), node);
  // A stream made new starts at the broadcast number its NULL names.
  if (!recalled) ppStartAtAnnounced(node, true);
  Node_sendNULLTo(node, !recalled);
  return node;
}

void Node_remove(fenlE_Node *node) {
  fenlE_NodeModule *m = mod(node);
  if (isBcNode(node)) return;
  fenlCW_List_remove(&m->nodeList, node);
  fenlCW_List_remove(node->oftenHeard ? &m->oftenHeard : &m->onceHeard, node);
  __atomic_add_fetch(&m->nodesRemoved, 1, __ATOMIC_RELAXED);
  rememberPP(m, node);
  if (node->hashLink.next) {
    kyt_dlist_remove(m->nodeTable.linkOffset, node);
    if (m->nodeTable.count > 0) m->nodeTable.count--;
  }
  auto it = perAddress(m).find(node->addr.address);
  if (it != perAddress(m).end() && --it->second == 0) perAddress(m).erase(it);
  freeNode(node);
}

fenlE_Msg *fenlE_StatusMsg_construct(fenlE_Engine *e, uint32_t code, uint32_t nodeId,
                                     uint32_t value, void *targetUser) {
  switch (code) {
    case FENL_REBOOT: case FENL_BADPKT: case FENL_INBND_OVERFLOW: case FENL_INCMPLT_MSG:
    case FENL_DISCARD_RCVD: case FENL_DISCARD_SENT: case FENL_PP_TIMEOUT: case FENL_RESYNC:
    case FENL_HOSTUNREACH: case FENL_BC_MISSEDMSGS: case FENL_PP_MISSEDMSGS: case FENL_CONG_BEGIN:
    case FENL_CONG_END: case FENL_HB_RCVD: case FENL_HB_TIMEOUT:
      break;
    default:
      NODE_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "fenlE_StatusMsg_construct()",
               "invalid status message code: %d\n", int(code));
      return nullptr;
  }
  fenlE_Msg *msg = nullptr;
  void *native = e->ops.getPacket(e->context, FENL_MEM_HDR_LEN + 12);
  fenlE_Pkt *pkt = native ? fenlE_Pkt_construct(e->pkt, native, nullptr, nullptr) : nullptr;
  if (native && !pkt) e->ops.releasePacket(native);
  if (pkt) {
    FENLhdr *h = pkt->hdr;
    memset(h, 0, sizeof *h);
    h->version = FENL_VERSION;
    h->pktType = FENL_PKT_STATUS;
    h->hdrLen = FENL_HDR_LEN;
    h->msgNum = value;
    e->ops.setBodyLength(native, 12);
    fenlE_Pkt_setStatus(pkt, code, nodeId, value);
    msg = fenlE_Msg_construct(e->msg, pkt);
    if (!msg) fenlE_Pkt_release(pkt);
  }
  if (!msg) {
    NODE_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "fenlE_StatusMsg_construct()", "No memory!\n");
    return nullptr;
  }
  msg->targetUser = targetUser;
  return msg;
}

void Node_sendSTATUS(fenlE_Node *node, uint32_t code, uint32_t nodeId, uint32_t value,
                     void *targetUser) {
  fenlE_Engine *e = node->engine;
  fenlE_Msg *msg = fenlE_StatusMsg_construct(e, code, nodeId, value, targetUser);
  if (!msg) {
    NODE_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "Node_sendSTATUS()",
             "couldn't construct protocol status msg!\n");
    return;
  }
  for (auto *p = first<fenlE_Pkt>(&msg->pkts); p; p = next(&msg->pkts, p))
    e->ops.setDestination(p->native, node->addr.address, node->addr.port, node->addr.replyPort);
  if (!isBcNode(node) && !node->dataSeen) msg->aboutStranger = node;
  fenlCW_List_insertTail(&node->inboundQ, msg);
}

// ---- reassembly and delivery ----

// Whether an unsynchronized queue holds its messages for their gap times:
// the point-to-point queue of a peer that acknowledges. A peer's stream to
// a node it has just made, or made again after this side restarted, starts
// at 0, so a first message numbered later may have lost ones before it,
// which the peer resends until acknowledged.
static bool holdsUnsynced(fenlE_Node *node, const fenlE_ReassemblyQ *q) {
  return q == &node->ppQ && (node->mode == 1 || node->mode == 4);
}

static void reportGap(fenlE_Node *node, fenlE_ReassemblyQ *q, fenlE_Msg *msg,
                      uint32_t firstNum) {
  count(node, q->gapIdx);
  NODE_LOG(FENL_LOG_DEBUG, FENL_LT_DEBUG, "Node_reassemblyQdequeue()",
           "%s: %s-stream msg gap, expecting 0x%04x, got 0x%04x:\n  %s\n", node->name, q->name,
           q->userExpectedSN, firstNum, fenlE_Msg_describe(msg));
  const uint8_t mask = cfg2(node).statusMask;
  if (q == &node->bcQ && (mask & FENL_SM_BC_MISSED))
    Node_sendSTATUS(node, FENL_BC_MISSEDMSGS, node->addr.address, msg->msgNum, nullptr);
  else if (q == &node->ppQ && (mask & FENL_SM_PP_MISSED))
    Node_sendSTATUS(node, FENL_PP_MISSEDMSGS, node->addr.address, msg->msgNum, nullptr);
}

fenlE_Msg *Node_reassemblyQdequeue(fenlE_Node *node, fenlE_ReassemblyQ *q) {
  auto *msg = static_cast<fenlE_Msg *>(fenlCW_List_popHead(&q->msgs));
  if (!msg) return nullptr;
  heldSub(node, msg->pkts.count);
  const uint32_t firstNum = fenlE_Msg_firstNum(msg);
  if (!q->unsync) {
    if (fenlE_seqBefore(firstNum, q->userExpectedSN)) {
      count(node, q->misorderIdx);
      NODE_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "Node_reassemblyQdequeue()",
               "%s: %s-stream misordering, expecting 0x%04x, got 0x%04x:\n  %s\n", node->name,
               q->name, q->userExpectedSN, firstNum, fenlE_Msg_describe(msg));
    }
    if (firstNum != q->userExpectedSN) reportGap(node, q, msg, firstNum);
  } else if (holdsUnsynced(node, q) && firstNum != q->userExpectedSN) {
    // The stream to this node began at userExpectedSN (0 after a restart of
    // either side): a first message after it was waited for in vain, or is
    // delivered ahead of a new run, and passes over what was lost.
    reportGap(node, q, msg, firstNum);
  }
  q->userExpectedSN = fenlE_Msg_nextNum(msg);
  q->unsync = 0;
  q->announced = 0;
  return msg;
}

void Node_discardIncompleteMsgs(fenlE_Node *node, fenlE_ReassemblyQ *q) {
  for (;;) {
    auto *head = first<fenlE_Msg>(&q->msgs);
    if (!head || head->complete || head->incompleteTime != 0) return;
    // One beyond the stream's reach of where it stands (its next number) is
    // no part of it: a fragment forged in the peer's name before the stream
    // was heard, which the stream then set itself behind. It goes (reported
    // as any unfinished message) without moving the stream past it, which
    // would drop what the peer sends next as stale.
    const uint32_t streamAt = q == &node->bcQ ? node->expectedBC : node->expectedPP;
    const uint32_t firstNum = fenlE_Msg_firstNum(head);
    if (!q->unsync && !fenlE_seqBefore(firstNum, streamAt) &&
        firstNum - streamAt >= cfg(node).maxBcGap) {
      fenlCW_List_remove(&q->msgs, head);
      heldSub(node, head->pkts.count);
      if (cfg2(node).statusMask & FENL_SM_INCMPLT)
        Node_sendSTATUS(node, FENL_INCMPLT_MSG, node->addr.address, head->msgNum, nullptr);
      fenlE_Msg_release(head);
      count(node, FENLE_ST_INCOMPLETE);
      continue;
    }
    // A fragment met before the start of a point-to-point stream tells
    // nothing of where it starts: the queue goes on waiting for it.
    const bool keepUnsync = q->unsync && holdsUnsynced(node, q);
    const uint32_t expected = q->userExpectedSN;
    fenlE_Msg *msg = Node_reassemblyQdequeue(node, q);
    if (keepUnsync) {
      q->unsync = 1;
      q->userExpectedSN = expected;
    }
    NODE_LOG(FENL_LOG_DEBUG, FENL_LT_DEBUG, "Node_discardIncompleteMsgs()",
             "discarding incomplete msg on reassemblyQ-@0x%08x:\n  %s\n",
             uint32_t(reinterpret_cast<uintptr_t>(q)), fenlE_Msg_describe(msg));
    if (cfg2(node).statusMask & FENL_SM_INCMPLT)
      Node_sendSTATUS(node, FENL_INCMPLT_MSG, node->addr.address, msg->msgNum, nullptr);
    fenlE_Msg_release(msg);
    count(node, FENLE_ST_INCOMPLETE);
  }
}

static bool candidate(fenlE_Node *node, const fenlE_ReassemblyQ *q, fenlE_Msg **out) {
  auto *head = first<fenlE_Msg>(&q->msgs);
  *out = head;
  return head && head->complete &&
         (head->gapTime == 0 || (q->unsync && !holdsUnsynced(node, q)));
}

// The next deliverable message, taken off its queue; null when none.
static fenlE_Msg *nextDeliverable(fenlE_Node *node, bool *pp) {
  Node_discardIncompleteMsgs(node, &node->bcQ);
  Node_discardIncompleteMsgs(node, &node->ppQ);
  fenlE_Msg *bc = nullptr;
  fenlE_Msg *ppm = nullptr;
  const bool bcOk = candidate(node, &node->bcQ, &bc);
  const bool ppOk = candidate(node, &node->ppQ, &ppm);
  if (bcOk && ppOk) {
    *pp = false;
    return Node_reassemblyQdequeue(node, &node->bcQ);
  }
  if (!bcOk && !ppOk) return nullptr;
  fenlE_Msg *one = bcOk ? bc : ppm;
  if (fastClock(node) && one->settleTime != 0) return nullptr;
  *pp = !bcOk;
  return Node_reassemblyQdequeue(node, bcOk ? &node->bcQ : &node->ppQ);
}

static void deliverUpTo(fenlE_Node *node, int max) {
  for (int i = 0; i < max; ++i) {
    bool pp = false;
    fenlE_Msg *msg = nextDeliverable(node, &pp);
    if (!msg) return;
    fenlCW_List_insertTail(&node->inboundQ, msg);
    if (pp) node->lastDeliveredPP = fenlE_Msg_lastNum(msg);
  }
}

void Node_deliver(fenlE_Node *node, int fullTick, int countDown, int max) {
  if (countDown) {
    fenlE_ReassemblyQ *qs[2] = {&node->bcQ, &node->ppQ};
    for (fenlE_ReassemblyQ *q : qs) {
      for (auto *m = first<fenlE_Msg>(&q->msgs); m; m = next(&q->msgs, m)) {
        if (fullTick) {
          if (m->gapTime > 0) m->gapTime--;
          if (m->incompleteTime > 0) m->incompleteTime--;
        }
        if (m->settleTime > 0) m->settleTime--;
      }
    }
  }
  deliverUpTo(node, max);
}

void Node_cancelRequest(fenlE_Node *node, uint32_t n) {
  for (auto *p = first<fenlE_Pkt>(&node->rxmtReqSentQ); p; p = next(&node->rxmtReqSentQ, p)) {
    if (p->hdr->seqNum == n) {
      fenlCW_List_remove(&node->rxmtReqSentQ, p);
      fenlE_Pkt_release(p);
      return;
    }
  }
  for (auto *p = first<fenlE_Pkt>(&node->pendingQ); p; p = next(&node->pendingQ, p)) {
    if (p->hdr->seqNum == n) {
      fenlCW_List_remove(&node->pendingQ, p);
      fenlE_Pkt_release(p);
      count(node, FENLE_ST_REQ_CANCELLED, FENLE_NS_REQ_CANCELLED);
      return;
    }
  }
}

}  // extern "C"

// ---- receive path ----

namespace {

// A NULL or HEARTBEAT names the next broadcast number its sender assigns:
// a queue that has not met the sender's stream yet starts there, so that a
// lost first DATA is requested and, when not repaired, reported, instead of
// the next one that arrives being taken for the start of the stream. A
// queue holding messages keeps to them. DATA sent before the announcement
// can still arrive after it (by the other socket, or reordered): until the
// queue delivers, such a packet moves the start back to its message.
void syncOnAnnounced(fenlE_Node *node, uint32_t seq) {
  fenlE_ReassemblyQ *q = &node->bcQ;
  if (q->announced && fenlE_seqBefore(seq, q->userExpectedSN) &&
      q->userExpectedSN - seq < cfg(node).maxBcGap) {
    // An announcement sent before the one the queue started at, overtaken
    // by it: until the queue delivers, the stream starts at the earlier
    // number, and what lies between is asked for.
    const uint32_t was = q->userExpectedSN;
    q->userExpectedSN = seq;
    if (node->mode == 1) Node_sendRXMTREQ(node, seq, was);
    if (auto *head = first<fenlE_Msg>(&q->msgs))
      if (fenlE_Msg_firstNum(head) != seq)
        head->gapTime = int32_t(cfg(node).reqRetryTicks * cfg(node).reqRetryCount);
    return;
  }
  if (!q->unsync || !fenlCW_List_isEmpty(&q->msgs)) return;
  q->unsync = 0;
  q->announced = 1;
  q->userExpectedSN = seq;
  node->expectedBC = seq;
  node->newNode = 0;
  node->resyncCountdown = resyncTicks(node);
}

// A peer that restarted (or whose numbers went back past the resync time)
// starts a new stream. What the queues still hold of the old one is
// delivered now, ahead of the new stream, its gaps and unfinished messages
// reported as at any delivery; old numbers still awaited after it are
// reported as a gap, and their requests and acknowledgements are dropped:
// the new stream uses the same numbers again.
// Messages held in a queue wait no more.
void endWaits(fenlE_ReassemblyQ *q) {
  for (auto *m = first<fenlE_Msg>(&q->msgs); m; m = next(&q->msgs, m))
    m->gapTime = m->incompleteTime = m->settleTime = 0;
}

// Numbers a synchronized queue still awaits up to `expected` are reported
// as a gap.
void reportAwaited(fenlE_Node *node, fenlE_ReassemblyQ *q, uint32_t expected) {
  if (q->unsync || !fenlE_seqBefore(q->userExpectedSN, expected)) return;
  count(node, q->gapIdx);
  const bool bc = q == &node->bcQ;
  if (cfg2(node).statusMask & (bc ? FENL_SM_BC_MISSED : FENL_SM_PP_MISSED))
    Node_sendSTATUS(node, bc ? FENL_BC_MISSEDMSGS : FENL_PP_MISSEDMSGS, node->addr.address,
                    expected, nullptr);
}

// Where the broadcast stream of the peer's live run ends as far as heard:
// its next number, or past a later DATA refused for want of room.
uint32_t bcHeardEnd(fenlE_Node *node) {
  if (node->bcRefusedKnown && node->haveSenderStart && node->bcRefusedStart == node->senderStart &&
      !node->bcQ.unsync && fenlE_seqBefore(node->expectedBC, node->bcRefusedUpTo))
    return node->bcRefusedUpTo;
  return node->expectedBC;
}

void flushOldRun(fenlE_Node *node) {
  endWaits(&node->bcQ);
  endWaits(&node->ppQ);
  deliverUpTo(node, INT32_MAX);
  // What the streams still awaited past the last message handed (asked
  // for, announced, or only heard: DATA refused for want of room, fragments
  // of a stream not yet started) is the run's lost tail only once the run
  // is over for good: the next run's first DATA is taken, or the node goes.
  // Until then the node may still turn back to this run (a delayed datagram
  // of it, or one forged in the peer's name), which then hands them.
  const auto stood = [](uint32_t a, uint32_t b) { return fenlE_seqBefore(a, b) ? b : a; };
  node->tailPendingBC =
      !node->bcQ.unsync && fenlE_seqBefore(node->bcQ.userExpectedSN, bcHeardEnd(node));
  node->tailPendingPP =
      !node->ppQ.unsync &&
      fenlE_seqBefore(node->ppQ.userExpectedSN,
                      node->ppHeardKnown ? stood(node->expectedPP, node->ppHeardUpTo)
                                         : node->expectedPP);
  node->tailPendingStart = node->senderStart;
  releasePkts(&node->rxmtReqSentQ);
  releasePkts(&node->pendingQ);
  if (node->req) fenlE_Pkt_release(node->req);
  if (node->ack) fenlE_Pkt_release(node->ack);
  node->req = node->ack = nullptr;
  node->lastDeliveredPP = 0;
}

// The run the node left is over for good: its tail is reported.
void tailHeard(fenlE_Node *node) {
  const bool bc = node->tailPendingBC, pp = node->tailPendingPP;
  node->tailPendingBC = node->tailPendingPP = false;
  reportMissed(node, bc, pp);
}

}  // namespace

extern "C" {

// Drops a run's DATA as an earlier run's left unreported: told now.
void Node_reportDroppedDeferred(fenlE_Node *node) {
  reportMissed(node, node->droppedDeferredBC, node->droppedDeferredPP);
  node->droppedDeferredBC = node->droppedDeferredPP = false;
}

// A peer silent past its time-out (most likely closed: its last numbers,
// announced by its close, will not be resent) finishes its streams: what
// the queues hold is delivered, what they still await is reported. The
// broadcast stream goes on past it, so nothing reported comes later should
// the peer be heard again. The point-to-point stream awaits what was heard
// of it past what it took (a writer that closed at once leaves its tail
// unacknowledged, its last packets refused here for want of room or lost,
// and resends none of it); it stays where it stood: a peer only held up
// resends what it was not acknowledged, which is handed then.
void Node_finishSilentPeer(fenlE_Node *node) {
  // The run left, should the node be made again and take it up, goes on
  // past its group tail reported here, as the live run's stream does.
  auto &l = node->leftRun;
  if (node->tailPendingBC && l.have && l.senderStart == node->tailPendingStart && !l.bcUnsync) {
    uint32_t end = l.expectedBC;
    if (node->bcRefusedKnown && node->bcRefusedStart == l.senderStart &&
        fenlE_seqBefore(end, node->bcRefusedUpTo))
      end = node->bcRefusedUpTo;
    if (fenlE_seqBefore(l.bcUserExpectedSN, end)) l.bcUserExpectedSN = end;
    l.expectedBC = end;
  }
  tailHeard(node);
  fenlE_ReassemblyQ *q = &node->bcQ;
  endWaits(q);
  endWaits(&node->ppQ);
  deliverUpTo(node, INT32_MAX);
  const uint32_t bcEnd = bcHeardEnd(node);
  reportAwaited(node, q, bcEnd);
  if (!q->unsync && fenlE_seqBefore(q->userExpectedSN, bcEnd)) {
    q->userExpectedSN = bcEnd;
    node->expectedBC = bcEnd;
  }
  node->bcRefusedKnown = false;
  fenlE_ReassemblyQ *pq = &node->ppQ;
  uint32_t ppUpTo = node->expectedPP;
  if (node->ppHeardKnown && fenlE_seqBefore(ppUpTo, node->ppHeardUpTo)) ppUpTo = node->ppHeardUpTo;
  reportAwaited(node, pq, ppUpTo);
}

}  // extern "C"

namespace {

// A peer restarted: it knows nothing of the streams this side sent it.
// The point-to-point stream to its new run starts again where the NULL it
// is sent names (its broadcast number, or after the numbers its old run
// was sent); what is still held for its old run goes (that run cannot
// acknowledge it). The broadcast number tells it too, as it tells a new
// node, where the group's stream stands, so a lost first DATA is asked for.
void peerRestarted(fenlE_Node *node) {
  fenlE_NodeModule *m = mod(node);
  while (auto *p = static_cast<fenlE_Pkt *>(fenlCW_List_popHead(&node->dataSentQ))) {
    Node_tableRemove(&m->sentPP, p);
    fenlCW_List_remove(&m->rxmtList, p);
    fenlE_Pkt_release(p);
  }
  ppStartAtAnnounced(node, false);
  Node_sendNULLTo(node, true);
}

// A peer's NULL with msgNum 0: its point-to-point stream to this node
// starts again (it made its node for us anew, or heard that we restarted)
// at the broadcast number the NULL names, and its numbers only go on from
// there. Messages held from before that number were sent to our previous
// run (or before the peer heard this one): they go, counted as stale, and
// so does every later DATA numbered before the start. Messages held from
// the start on are the new stream's, the NULL having come behind them. A
// synchronized stream delivers what it holds before the start, reports
// what it still awaited, and goes on at the start; one already past that
// number met the new stream before its NULL, which changes nothing then,
// nor does a repeat of the same NULL. A number named just before the wrap
// starts the stream at 0, as the peer began it (ppStreamStart).
// The point-to-point stream set to start at `start`: numbers heard past
// it (DATA that overtook the NULL, or was refused for room) are its own.
void keepHeardFrom(fenlE_Node *node, uint32_t start) {
  if (node->ppHeardKnown && !fenlE_seqBefore(start, node->ppHeardUpTo)) node->ppHeardKnown = false;
}

void ppStartsAgain(fenlE_Node *node, uint32_t named) {
  const uint32_t start = ppStreamStart(named);
  if (node->ppRestartSeen && node->ppRestartSeq == start) return;
  fenlE_ReassemblyQ *q = &node->ppQ;
  if (!q->unsync && fenlE_seqBefore(start, q->userExpectedSN)) {
    // An earlier start named while nothing has come of the stream the last
    // such NULL named (that one overtook it, or was another host's): the
    // stream starts at the earlier number, never before where it stood.
    if (node->ppRestartSeen && q->userExpectedSN == node->ppRestartSeq &&
        node->expectedPP == q->userExpectedSN && fenlCW_List_isEmpty(&q->msgs)) {
      uint32_t back = start;
      if (node->ppFromKnown && fenlE_seqBefore(back, node->ppJumpFrom)) back = node->ppJumpFrom;
      q->userExpectedSN = node->expectedPP = node->lastDeliveredPP = back;
      keepHeardFrom(node, back);
      node->ppRestartSeq = back;
    }
    return;
  }
  node->ppRestartSeen = true;
  node->ppRestartSeq = start;
  node->ppJumpPending = false;
  node->ppFromKnown = !q->unsync;
  if (q->unsync) {
    while (auto *msg = first<fenlE_Msg>(&q->msgs)) {
      if (!fenlE_seqBefore(fenlE_Msg_firstNum(msg), start)) break;
      fenlCW_List_remove(&q->msgs, msg);
      heldSub(node, msg->pkts.count);
      count(node, q->staleIdx);
      fenlE_Msg_release(msg);
    }
  } else {
    bool before = false;
    for (auto *m = first<fenlE_Msg>(&q->msgs); m; m = next(&q->msgs, m)) {
      if (!fenlE_seqBefore(fenlE_Msg_firstNum(m), start)) break;
      m->gapTime = m->incompleteTime = m->settleTime = 0;
      before = true;
    }
    if (before) deliverUpTo(node, INT32_MAX);
    node->ppJumpFrom = q->userExpectedSN;
    // The messages before the start were followed by new ones from it on
    // (they overtook the NULL): the stream is past its start already, and
    // going back to it would take them again.
    if (fenlE_seqBefore(start, q->userExpectedSN)) return;
    if (q->userExpectedSN != start) {
      node->ppJumpPending = true;
      node->ppJumpLastDelivered = node->lastDeliveredPP;
      reportAwaited(node, q, start);
    }
  }
  q->unsync = 0;
  q->announced = 0;
  q->userExpectedSN = start;
  if (fenlE_seqBefore(node->expectedPP, start)) node->expectedPP = start;
  keepHeardFrom(node, start);
  node->lastDeliveredPP = start;
  // The held messages that now follow on without a gap wait no more.
  uint32_t want = start;
  for (auto *m = first<fenlE_Msg>(&q->msgs); m; m = next(&q->msgs, m)) {
    if (fenlE_Msg_firstNum(m) != want) break;
    m->gapTime = 0;
    want = fenlE_Msg_nextNum(m);
  }
  deliverUpTo(node, INT32_MAX);
  // The new stream met already (its DATA overtook the NULL): nothing to undo.
  if (q->userExpectedSN != start || !fenlCW_List_isEmpty(&q->msgs)) node->ppJumpPending = false;
}

// The node turned back to a run of the peer it left a moment ago (a
// delayed packet of an earlier run turned it away, or this packet is one):
// the receiving side goes on where that run was left, so that its numbers
// are neither taken again nor passed over unreported.
template <class Left>
void takeUpRun(fenlE_Node *node, const Left &l) {
  node->newNode = l.newNode;
  node->bcQ.unsync = l.bcUnsync;
  node->bcQ.announced = l.bcAnnounced;
  node->ppQ.unsync = l.ppUnsync;
  node->ppRestartSeen = l.ppRestartSeen;
  node->tookData = l.tookData;
  node->expectedBC = l.expectedBC;
  node->bcQ.userExpectedSN = l.bcUserExpectedSN;
  node->expectedPP = l.expectedPP;
  node->ppHeardKnown = l.ppHeardKnown;
  node->ppHeardUpTo = l.ppHeardUpTo;
  node->ppQ.userExpectedSN = l.ppUserExpectedSN;
  node->lastDeliveredPP = l.lastDeliveredPP;
  node->ppRestartSeq = l.ppRestartSeq;
  node->discardUpTo = l.discardUpTo;
}

// A DATA of the run numbered behind what its stream handed, met past the
// resync time and not followed by the next one behind it (a restart of the
// peer with the same start would be): the stream went on. Either it was a
// copy in the peer's name, or the peer's own message whose number a DATA
// forged in its name took first: reported as possibly lost, never handed.
void behindDropped(fenlE_Node *node) {
  auto &c = node->behindCand;
  if (c.known && c.wasData && c.start == node->senderStart &&
      (cfg2(node).statusMask & FENL_SM_BC_MISSED))
    Node_sendSTATUS(node, FENL_BC_MISSEDMSGS, node->addr.address, c.next - 1, nullptr);
  c.known = false;
}

void checkBC(fenlE_Node *node, const fenlE_Pkt *pkt) {
  const uint32_t seq = pkt->hdr->seqNum;
  const bool original = pkt->hdr->pktType == FENL_PKT_DATA && !(pkt->hdr->flags & FENL_FLAG_RXMT);
  // A stream whose place one DATA alone set (a new node's first, which
  // anyone can send in the peer's name), nothing in place after it: a DATA
  // far behind it is the peer's own stream, which sets it again.
  if (node->bcLone && original && !node->newNode && !node->bcQ.unsync &&
      fenlE_seqBefore(seq, node->expectedBC) && node->expectedBC - seq >= cfg(node).maxBcGap &&
      fenlCW_List_isEmpty(&node->bcQ.msgs))
    node->bcQ.unsync = 1;
  if (node->newNode || node->bcQ.unsync) {
    node->expectedBC = seq;
    node->resyncCountdown = resyncTicks(node);
    node->bcLone = original;
  } else if (!fenlE_seqBefore(seq, node->expectedBC) && seq - node->expectedBC < cfg(node).maxBcGap) {
    node->bcLone = false;
  }
  if (fenlE_seqBefore(seq, node->expectedBC)) {
    // Numbers gone back past the resync time: the peer's stream started
    // again (its start the same), once a second datagram that follows on
    // from the first confirms it. One alone, which any host can send in the
    // peer's name, starts nothing: the stream it would start would take the
    // peer's numbers again and hand them twice.
    if (node->resyncCountdown == 0) {
      auto &c = node->behindCand;
      const bool data = pkt->hdr->pktType == FENL_PKT_DATA;
      const bool inStream = !node->bcQ.unsync && !fenlE_seqBefore(seq, node->bcQ.userExpectedSN);
      if (inStream) {
        // Not behind what was handed: the stream goes on where it stands,
        // only its next number had been set past it (by one datagram named
        // far ahead), and comes back to this one.
        behindDropped(node);
        node->expectedBC = data ? seq + 1 : seq;
        node->resyncCountdown = resyncTicks(node);
        return;
      }
      const bool confirms =
          c.known && c.start == node->senderStart && seq == c.next && (data || c.wasData);
      if (!confirms) {
        behindDropped(node);
        c.known = true;
        c.wasData = data;
        c.start = node->senderStart;
        c.next = data ? seq + 1 : seq;
        return;
      }
      // Confirmed: the new stream starts at the first datagram's number, so
      // that its DATA, dropped as stale then, is asked for again.
      const uint32_t from = c.wasData ? c.next - 1 : c.next;
      c.known = false;
      nodeReset(node);
      node->newNode = 0;
      node->bcQ.unsync = 0;
      node->bcQ.announced = 1;
      node->bcQ.userExpectedSN = from;
      node->expectedBC = from;
      // Started at a DATA, its start-up NULL not heard: where the new stream
      // began no one can tell, and messages before this one may be lost.
      if (c.wasData && (cfg2(node).statusMask & FENL_SM_BC_MISSED))
        Node_sendSTATUS(node, FENL_BC_MISSEDMSGS, node->addr.address, from, nullptr);
    } else {
      return;
    }
  }
  behindDropped(node);
  node->resyncCountdown = resyncTicks(node);
  if (fenlE_seqBefore(node->expectedBC, seq)) {
    if (seq - node->expectedBC < cfg(node).maxBcGap) {
      if (node->mode == 1) Node_sendRXMTREQ(node, node->expectedBC, seq);
      else if (node->curMsg) node->curMsg->gapTime = 0;
    } else {
      if (cfg2(node).statusMask & FENL_SM_RESYNC)
        Node_sendSTATUS(node, FENL_RESYNC, node->addr.address, 0, nullptr);
      count(node, FENLE_ST_BC_RESYNC);
      node->discardUpTo = seq - 1;
    }
  }
  node->expectedBC = pkt->hdr->pktType == FENL_PKT_NULL ? seq : seq + 1;
}

// A heartbeat names the stream's next number, as a NULL does: numbers
// before it that never came are asked for (a writer's last messages, lost
// with the NULLs after them). Only a gap the stream could have: one past
// the largest is no heartbeat's word to resync on, and one from a node not
// yet in step is left to its DATA and NULLs.
void gapBeforeHeartbeat(fenlE_Node *node, uint32_t seq) {
  if (node->newNode || node->bcQ.unsync) return;
  if (!fenlE_seqBefore(node->expectedBC, seq) || seq - node->expectedBC >= cfg(node).maxBcGap)
    return;
  node->resyncCountdown = resyncTicks(node);
  if (node->mode == 1)
    Node_sendRXMTREQ(node, node->expectedBC, seq);
  else if (node->curMsg)
    node->curMsg->gapTime = 0;
  node->expectedBC = seq;
}

// A point-to-point DATA while the stream waits for the first DATA of the
// new stream a NULL named: one from that start on ends the wait; one from
// where the stream stood before the NULL up to that start goes on with the
// stream the peer is still sending, so the NULL was another host's and the
// stream goes back to where it stood (what it reported missed meanwhile
// stays reported).
void backFromJump(fenlE_Node *node, uint32_t seq) {
  fenlE_ReassemblyQ *q = &node->ppQ;
  const uint32_t start = q->userExpectedSN;
  if (q->unsync || !fenlE_seqBefore(seq, start) || !fenlCW_List_isEmpty(&q->msgs)) {
    node->ppJumpPending = false;
    return;
  }
  if (fenlE_seqBefore(seq, node->ppJumpFrom)) return;  // older still: no sign either way
  node->ppJumpPending = false;
  q->userExpectedSN = node->ppJumpFrom;
  node->expectedPP = node->ppJumpFrom;
  node->ppHeardKnown = false;
  node->lastDeliveredPP = node->ppJumpLastDelivered;
  node->ppRestartSeen = false;
}

// Whether a refused DATA's number may mark how far its run was heard:
// within the stream's reach of where it stands (heard, its next number,
// when based), one that follows on from there, or one a second datagram
// confirms (a copy of it, or the number after it). A lone datagram past a
// gap, which any host can send in the peer's name, is only remembered.
bool refusedTaken(fenlE_Node *node, decltype(fenlE_Node::refusedCandBC) &c, uint32_t seq,
                  bool based, uint32_t heard) {
  if (based) {
    if (fenlE_seqBefore(seq, heard) || seq - heard >= cfg(node).maxBcGap) return false;
    if (seq == heard) {
      c.known = false;
      return true;
    }
  }
  if (c.known && c.start == node->senderStart && (seq == c.seq || seq == c.seq + 1)) {
    c.known = false;
    return true;
  }
  c.known = true;
  c.start = node->senderStart;
  c.seq = seq;
  return false;
}

// A point-to-point number of the peer's live run met, its packet refused
// for want of room: the run's tail reaches that far, as for one taken
// (see refusedTaken).
void ppHeard(fenlE_Node *node, const fenlE_Pkt *pkt) {
  const uint32_t seq = pkt->hdr->seqNum;
  if (node->ppJumpPending || !node->haveSenderStart || pkt->hdr->senderStart != node->senderStart)
    return;
  // Where the stream stands: the furthest number heard, or where it was
  // set to start (synchronized before its first DATA).
  const bool based = node->ppHeardKnown || (!node->newNode && !node->ppQ.unsync);
  const uint32_t heard = node->ppHeardKnown && fenlE_seqBefore(node->expectedPP, node->ppHeardUpTo)
                             ? node->ppHeardUpTo
                             : node->expectedPP;
  if (!refusedTaken(node, node->refusedCandPP, seq, based, heard)) return;
  if (!node->ppHeardKnown || fenlE_seqBefore(node->ppHeardUpTo, seq + 1)) node->ppHeardUpTo = seq + 1;
  node->ppHeardKnown = true;
}

// A broadcast DATA of the stream refused for want of room: should the
// peer's closing announcements be lost too, its number still shows how far
// the run went (see refusedTaken).
void bcRefused(fenlE_Node *node, const fenlE_Pkt *pkt) {
  const uint32_t seq = pkt->hdr->seqNum;
  if (node->newNode || !node->haveSenderStart || pkt->hdr->senderStart != node->senderStart)
    return;
  const bool marked = node->bcRefusedKnown && node->bcRefusedStart == node->senderStart &&
                      fenlE_seqBefore(node->expectedBC, node->bcRefusedUpTo);
  const uint32_t heard = marked ? node->bcRefusedUpTo : node->expectedBC;
  if (!refusedTaken(node, node->refusedCandBC, seq, true, heard)) return;
  node->bcRefusedKnown = true;
  node->bcRefusedStart = node->senderStart;
  node->bcRefusedUpTo = seq + 1;
}

void checkPP(fenlE_Node *node, const fenlE_Pkt *pkt) {
  const uint32_t seq = pkt->hdr->seqNum;
  node->ppNumbered = true;
  if (!(node->newNode || node->ppQ.unsync)) {
    if (fenlE_seqBefore(seq, node->expectedPP)) return;
    if (fenlE_seqBefore(node->expectedPP, seq)) {
      if (node->mode == 1 || node->mode == 4) Node_sendRXMTREQPP(node, node->expectedPP, seq);
      else if (node->curMsg) node->curMsg->gapTime = 0;
    }
  }
  node->expectedPP = seq + 1;
  if (!node->ppHeardKnown || fenlE_seqBefore(node->ppHeardUpTo, seq + 1)) node->ppHeardUpTo = seq + 1;
  node->ppHeardKnown = true;
}

void placeGapTimes(fenlE_Node *node, fenlE_ReassemblyQ *q, fenlE_Msg *msg, uint32_t seq) {
  const bool bc = q == &node->bcQ;
  const uint32_t firstNum = fenlE_Msg_firstNum(msg);
  if (firstNum == q->userExpectedSN) msg->gapTime = 0;
  else
    msg->gapTime = bc ? int32_t(cfg(node).reqRetryTicks * cfg(node).reqRetryCount)
                      : int32_t(cfg(node).ppRetransTicks * cfg(node).ppRetransCount);
  fenlE_Msg *after = next(&q->msgs, msg);
  if (after && fenlE_Msg_nextNum(msg) == fenlE_Msg_firstNum(after)) {
    msg->gapTime = after->gapTime;
    after->gapTime = 0;
    if (cfg2(node).supportOutOfOrderPacket && !fenlCW_List_isEmpty(&node->pendingQ)) {
      NODE_LOG(FENL_LOG_DEBUG, FENL_LT_DEBUG, "Node_recvDATA()", "hitting supportOutOfOrderPacket\n");
      for (auto *p = first<fenlE_Pkt>(&node->pendingQ); p; p = next(&node->pendingQ, p)) {
        if (p->hdr->seqNum == seq) {
          fenlCW_List_remove(&node->pendingQ, p);
          fenlE_Pkt_release(p);
          count(node, FENLE_ST_REQ_CANCELLED, FENLE_NS_REQ_CANCELLED);
          break;
        }
      }
    }
  }
  fenlE_Msg *before = prevMsg(q, msg);
  if ((before && firstNum == fenlE_Msg_nextNum(before)) ||
      (!before && firstNum == q->userExpectedSN))
    msg->gapTime = 0;
}

void recvDATAImpl(fenlE_Node *node, fenlE_Pkt *pkt) {
  fenlE_Engine *e = node->engine;
  if (!node->curMsg) {
    node->curMsg = fenlE_Msg_construct(e->msg, nullptr);
    if (!node->curMsg) {
      NODE_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "Node_recvDATA()",
               "%s: No Memory!\n  Engine failed to construct any new messages.\n", node->name);
      fenlE_Pkt_release(pkt);
      return;
    }
  }
  if (!reassemblyRoom(node, pkt)) {
    fenlE_NodeModule *m = mod(node);
    const uint32_t refused = ++m->reassemblyRefused;
    if ((refused & (refused - 1)) == 0)  // the 1st, 2nd, 4th, 8th ... refusal
      NODE_LOG(FENL_LOG_WARNING, FENL_LT_WARNING, "Node_recvDATA()",
               "%s: the reassembly queues hold the most packets allowed (%u), %u of them this "
               "node's: inbound DATA packet refused (%u so far)\n",
               node->name, m->reassemblyLimit, node->reassemblyHeld, refused);
    // A point-to-point DATA refused was still heard: should its sender go
    // before it is sent again (a writer that closed at once), its number is
    // reported with the rest of the stream's tail.
    if (!(pkt->hdr->flags & FENL_FLAG_BC)) ppHeard(node, pkt);
    else bcRefused(node, pkt);
    fenlE_Pkt_release(pkt);
    return;
  }
  if (fastClock(node) && node->curMsg->pkts.count == 0) node->curMsg->settleTime = 2;
  const uint8_t flags = pkt->hdr->flags;
  const bool rx = (flags & FENL_FLAG_RXMT) != 0;
  const uint32_t seq = pkt->hdr->seqNum;
  fenlE_ReassemblyQ *q;
  if (flags & FENL_FLAG_BC) {
    count(node, FENLE_ST_BC_DATA_RCVD, FENLE_NS_BC_DATA_RCVD);
    if (rx) {
      Node_cancelRequest(node, seq);
      checkBC(node, pkt);
      count(node, FENLE_ST_BC_RXMT_RCVD, FENLE_NS_BC_RXMT_RCVD);
    } else {
      checkBC(node, pkt);
    }
    q = &node->bcQ;
  } else {
    count(node, FENLE_ST_PP_DATA_RCVD, FENLE_NS_PP_DATA_RCVD);
    if (rx) {
      count(node, FENLE_ST_PP_RXMT_RCVD, FENLE_NS_PP_RXMT_RCVD);
      if (congestionCounts(node)) mod(node)->congPpRetransRcvd++;
    }
    if (node->ppJumpPending) backFromJump(node, seq);
    checkPP(node, pkt);
    q = &node->ppQ;
    if (node->mode == 1 || node->mode == 4) Node_sendACK(node, pkt);
  }
  if (rx && q->unsync && !holdsUnsynced(node, q)) {
    fenlE_Pkt_release(pkt);
    return;
  }
  const uint32_t firstOfMsg = seq - (pkt->hdr->nthPktInMsg - 1u);
  if (q->announced && !rx && fenlE_seqBefore(firstOfMsg, q->userExpectedSN))
    q->userExpectedSN = firstOfMsg;  // sent before the announcement
  if (!q->unsync && fenlE_seqBefore(seq, q->userExpectedSN)) {
    // The broadcast queue keeps no count of stale retransmissions.
    if (!rx) count(node, q->staleIdx);
    else if (q->staleRxmtIdx >= 0) count(node, q->staleRxmtIdx);
    fenlE_Pkt_release(pkt);
    return;
  }
  node->newNode = 0;
  fenlE_Msg *msg = node->curMsg;
  if (!fenlE_Msg_insertPkt(msg, pkt)) {  // cannot happen for a checked datagram
    fenlE_Pkt_release(pkt);
    return;
  }
  msg->incompleteTime = (q->unsync && pkt->hdr->nthPktInMsg != 1)
                            ? 0
                            : int32_t(cfg(node).ppRetransCount * cfg(node).ppRetransTicks);
  // Place it by msgNum: a retransmission walks from the head, others from the tail.
  fenlE_Msg *same = nullptr;
  fenlE_Msg *at = nullptr;  // head walk: insert before; tail walk: insert after
  if (rx) {
    for (auto *m = first<fenlE_Msg>(&q->msgs); m; m = next(&q->msgs, m)) {
      if (m->msgNum == msg->msgNum) {
        same = m;
        break;
      }
      if (fenlE_seqBefore(msg->msgNum, m->msgNum)) {
        at = m;
        break;
      }
    }
  } else {
    for (fenlE_Msg *m = lastMsg(q); m;) {
      if (m->msgNum == msg->msgNum) {
        same = m;
        break;
      }
      if (fenlE_seqBefore(m->msgNum, msg->msgNum)) {
        at = m;
        break;
      }
      m = prevMsg(q, m);
    }
  }
  if (same) {
    fenlE_Pkt *p = fenlE_Msg_removeFirst(msg);
    if (fenlE_Msg_insertPkt(same, p)) heldAdd(node, 1);
    else fenlE_Pkt_release(p);
  } else {
    heldAdd(node, 1);
    if (rx) {
      if (at) fenlCW_List_insertBefore(&q->msgs, at, msg);
      else fenlCW_List_insertTail(&q->msgs, msg);
    } else {
      if (at) fenlCW_List_insertAfter(&q->msgs, at, msg);
      else fenlCW_List_insertHead(&q->msgs, msg);
    }
    placeGapTimes(node, q, msg, seq);
    node->curMsg = fenlE_Msg_construct(e->msg, nullptr);
    if (!node->curMsg)
      NODE_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "Node_recvDATA()",
               "%s: No Memory!\n  Failed to construct a new message for next inbound pkt;\n   %s\n",
               node->name, fenlE_Pkt_describe(pkt));
  }
  deliverUpTo(node, 5);
}

// Walks seqNum..msgNum of a header range; false (the packet refused) when
// the range is longer than the module allows.
bool rangeOk(fenlE_Node *node, fenlE_Pkt *pkt) {
  const uint32_t span = pkt->hdr->msgNum - pkt->hdr->seqNum;  // numbers - 1
  if (span < mod(node)->rangeLimit) return true;
  NODE_LOG(FENL_LOG_WARNING, FENL_LT_WARNING, "fenlE_Node_doInbound()",
           "Discarding inbound packet with a range of more than %u numbers:\n  %s\n",
           mod(node)->rangeLimit, fenlE_Pkt_describe(pkt));
  count(node, FENLE_ST_IN_UNKNOWN);
  return false;
}

uint32_t bodyWords(const fenlE_Pkt *pkt) {
  return pkt->bodyLength && pkt->body ? *pkt->bodyLength / 4 : 0;
}

void recvACK(fenlE_Node *node, fenlE_Pkt *pkt) {
  count(node, FENLE_ST_ACK_RCVD);
  if (!rangeOk(node, pkt)) return;
  fenlE_NodeModule *m = mod(node);
  auto ack = [&](uint32_t n) {
    count(node, FENLE_ST_ACKED_BY_PEERS);
    PPKey key = {node->addr, n};
    auto *held = static_cast<fenlE_Pkt *>(kytHashTableFind(&m->sentPP, &key));
    if (!held) return;
    fenlCW_List_remove(&node->dataSentQ, held);
    Node_tableRemove(&m->sentPP, held);
    fenlE_Pkt_release(held);
  };
  const uint32_t last = pkt->hdr->msgNum;
  for (uint32_t n = pkt->hdr->seqNum;; ++n) {
    ack(n);
    if (n == last) break;
  }
  const uint32_t words = bodyWords(pkt);
  for (uint32_t i = 1; i < words; ++i) ack(fenl_get32(pkt->body + 4 * i));
  // A last-delivered number past the next this side sends is none of its
  // own (a peer not yet synchronized says 0, which reads as after every
  // number from 2^31 on): it acknowledges nothing.
  if (words >= 1) {
    const uint32_t lastDelivered = fenl_get32(pkt->body);
    if (!fenlE_seqBefore(node->nextSeq, lastDelivered)) node->peerLastDelivered = lastDelivered;
  }
}

void recvRXMTREQ(fenlE_Node *node, fenlE_Pkt *pkt) {
  const int flag = (pkt->hdr->flags & FENL_FLAG_RXMT) ? 1 : 0;
  if (flag) count(node, FENLE_ST_REQ_RCVD_RXMT, FENLE_NS_REQ_RCVD_RXMT);
  else count(node, FENLE_ST_REQ_RCVD, FENLE_NS_REQ_RCVD);
  if (!rangeOk(node, pkt)) return;
  // Counted once its range is known to be sound, and only from a node that
  // sent DATA: anyone can send requests, and 50 of them in a tick would
  // otherwise tell the users of a congestion that is not there.
  if (congestionCounts(node)) mod(node)->congReqRcvd++;
  const uint32_t last = pkt->hdr->msgNum;
  for (uint32_t n = pkt->hdr->seqNum;; ++n) {
    Node_serviceRXMTREQ(node, n, flag);
    if (n == last) break;
  }
  const uint32_t words = bodyWords(pkt);
  for (uint32_t i = 0; i < words; ++i) Node_serviceRXMTREQ(node, fenl_get32(pkt->body + 4 * i), flag);
}

void recvRXMTREQPP(fenlE_Node *node, fenlE_Pkt *pkt) {
  count(node, FENLE_ST_REQPP_RCVD, FENLE_NS_REQPP_RCVD);
  if (!rangeOk(node, pkt)) return;
  fenlE_NodeModule *m = mod(node);
  const uint32_t last = pkt->hdr->msgNum;
  for (uint32_t n = pkt->hdr->seqNum;; ++n) {
    PPKey key = {node->addr, n};
    auto *held = static_cast<fenlE_Pkt *>(kytHashTableFind(&m->sentPP, &key));
    if (held && held->native && node->engine->ops.refCount(held->native) == 1)
      Node_resendPkt(node, held);
    if (n == last) break;
  }
}

void recvDISCARD(fenlE_Node *node, fenlE_Pkt *pkt) {
  const uint32_t edge = pkt->hdr->msgNum;
  if (node->discardUpTo == 0 || fenlE_seqBefore(node->discardUpTo, edge)) node->discardUpTo = edge;
  count(node, FENLE_ST_DISCARD_RCVD, FENLE_NS_DISCARD_RCVD);
  count(node, FENLE_ST_DISCARD_RCVD2);
  Node_cancelRequest(node, pkt->hdr->seqNum);
  if (cfg2(node).statusMask & FENL_SM_DISCARD)
    Node_sendSTATUS(node, FENL_DISCARD_RCVD, node->addr.address, 0, nullptr);
}

// The node's first DATA packet: it is a peer from now on, whether or not
// the reassembly keeps the packet. Its statuses still waiting to be offered
// (the REBOOT of a node whose first packet this is) are a peer's, and those
// that users dropped at their status limit while it was a stranger are
// reported to them as an overflow after all.
void firstData(fenlE_Node *node) {
  node->dataSeen = true;
  for (auto *m = first<fenlE_Msg>(&node->inboundQ); m; m = next(&node->inboundQ, m))
    m->aboutStranger = nullptr;
  if (node->strangerDrops) {
    fenlE_User_addOverflow(node->engine, node->strangerDropSlots, node->strangerDrops);
    node->strangerDrops = 0;
    node->strangerDropSlots = 0;
  }
}

// Any datagram of the peer's keeps its node alive, one dropped as an
// earlier run's too: a restarted writer whose DATA is dropped so is still
// sending, and its node keeps the record of what it dropped.
void heardFrom(fenlE_Node *node) {
  node->hbMissed = 0;
  node->hbCountdown = cfg2(node).heartbeatPeriod;
  node->lastHeard = mod(node)->fullTicks;
}

void dispatch(fenlE_Node *node, fenlE_Pkt *pkt) {
  const uint8_t type = pkt->hdr->pktType;
  if (type < FENL_PKT_DATA || type > FENL_PKT_HEARTBEAT) {
    NODE_LOG(FENL_LOG_WARNING, FENL_LT_WARNING, "fenlE_Node_doInbound()",
             "Discarding invalid inbound packet:\n  %s\n", fenlE_Pkt_describe(pkt));
    count(node, FENLE_ST_IN_UNKNOWN);
    fenlE_Pkt_release(pkt);
    return;
  }
  if (node->mode == 0) {
    if (pkt->hdr->flags & FENL_FLAG_NORXMT) node->mode = 2;
    else if (cfg2(node).reliableFlags & FENL_RELIABLE_IMMEDIATE_REQ) node->mode = 1;
    else node->mode = 4;
  }
  heardFrom(node);
  if (!isBcNode(node)) {
    // Heard again, or DATA: a peer, ordered by when it was last heard.
    fenlE_NodeModule *m = mod(node);
    if (node->timesHeard < 2) node->timesHeard++;
    if (node->oftenHeard || node->timesHeard >= 2 || type == FENL_PKT_DATA) {
      fenlCW_List_remove(node->oftenHeard ? &m->oftenHeard : &m->onceHeard, node);
      fenlCW_List_insertTail(&m->oftenHeard, node);
      node->oftenHeard = true;
    }
  }
  if (type == FENL_PKT_DATA || type == FENL_PKT_NULL || type == FENL_PKT_HEARTBEAT) {
    // A node made by a send had its NULL before the peer was there to hear it.
    if (!node->heard && node->madeBySend) Node_sendNULLTo(node, false);
    node->heard = 1;
  }
  if (type == FENL_PKT_DATA && !node->dataSeen) firstData(node);
  switch (type) {
    case FENL_PKT_DATA:
      Node_recvDATA(node, pkt);
      return;  // kept or released there
    case FENL_PKT_ACK:
      recvACK(node, pkt);
      break;
    case FENL_PKT_RXMTREQ:
      recvRXMTREQ(node, pkt);
      break;
    case FENL_PKT_NULL:
      count(node, FENLE_ST_NULL_RCVD);
      checkBC(node, pkt);
      syncOnAnnounced(node, pkt->hdr->seqNum);
      if (pkt->hdr->msgNum == 0) ppStartsAgain(node, pkt->hdr->seqNum);
      break;
    case FENL_PKT_RXMTREQPP:
      recvRXMTREQPP(node, pkt);
      break;
    case FENL_PKT_DISCARD:
      recvDISCARD(node, pkt);
      break;
    case FENL_PKT_HEARTBEAT:
      gapBeforeHeartbeat(node, pkt->hdr->seqNum);
      syncOnAnnounced(node, pkt->hdr->seqNum);
      if (cfg2(node).heartbeatFlags & FENL_HB_ON) {
        count(node, FENLE_ST_HB_RCVD);
        if (cfg2(node).heartbeatFlags & FENL_HB_STATUS)
          Node_sendSTATUS(node, FENL_HB_RCVD, node->addr.address, 0, nullptr);
      }
      break;
  }
  fenlE_Pkt_release(pkt);
}

// A datagram of the node's peer, its run weighed first: a later run is a
// restart, an earlier one most likely a datagram delayed past it.
void takeRun(fenlE_NodeModule *m, fenlE_Node *node, fenlE_Pkt *pkt) {
  const uint32_t resync = uint32_t(resyncTicks(node));
  const bool wasDeferred = node->restartDeferred;
  const uint32_t liveBefore = wasDeferred ? node->leftRun.senderStart : node->senderStart;
  if (!node->haveSenderStart) {
    node->haveSenderStart = 1;
    node->senderStart = pkt->hdr->senderStart;
  } else if (node->senderStart != pkt->hdr->senderStart) {
    const auto before = node->leftRun;
    // While the node is turned to an earlier run, the run heard lately is
    // the one it left for it.
    const bool deferred = node->restartDeferred;
    const uint32_t live = deferred ? before.senderStart : node->senderStart;
    const uint32_t liveHeard = deferred ? before.leftAt : node->lastHeard;
    TailPending older;
    nodeReset(node, &older);
    node->senderStart = pkt->hdr->senderStart;
    node->restartDeferred = false;
    const int order = fenl_runOrder(live, node->senderStart);
    // The run just left, while the one it was left for took no DATA: that
    // one handed nothing yet, so going back hands nothing out of order,
    // and a lone datagram in the peer's name with a later start costs the
    // live run nothing. Not when a run that opened after it handed some
    // (it is then an earlier run's delayed datagram).
    const bool backUntaken = !deferred && before.have && before.senderStart == node->senderStart &&
                             m->fullTicks - before.leftAt <= resync && !node->leftRun.tookData &&
                             !(node->haveTakenStart &&
                               fenl_runOrder(node->takenStart, node->senderStart) < 0);
    // A run that opened before the one heard lately: most likely a
    // datagram of it delayed past the restart.
    const bool earlier = order < 0 && m->fullTicks - liveHeard <= resync && !backUntaken;
    // A turn back to a run just left goes on with it (unless that run is
    // an earlier one, whose DATA is not taken while the node is turned to
    // it); the stream this side sends goes on too, its numbers never used
    // twice, as the peer's latest run took it up when it was first heard.
    // So it does at a turn to a run that opened before the one heard
    // lately: a datagram of an earlier run, delayed, is no restart of the
    // peer. A turn from one earlier run to another keeps where the live
    // run was left.
    // What the run left before still awaited: nothing more of it once it
    // is taken up again; still pending while the node is only turned from
    // it to earlier runs; else it is over for good.
    bool olderGoesOn = false;
    if (!earlier && before.have && before.senderStart == node->senderStart &&
        m->fullTicks - before.leftAt <= resync) {
      takeUpRun(node, before);
      olderGoesOn = older.start == node->senderStart;
    } else if (earlier) {
      if (deferred) node->leftRun = before;
      else node->deferredFrom = node->nextSeq;
      node->restartDeferred = true;
      if (deferred && older.start == before.senderStart && (older.bc || older.pp)) {
        node->tailPendingBC = older.bc;
        node->tailPendingPP = older.pp;
        node->tailPendingStart = older.start;
        olderGoesOn = true;
      }
      // Should it be a restart after all, its new run still learns where
      // the group's stream stands.
      Node_sendNULLTo(node, false);
    } else if (!deferred || order >= 0 || node->nextSeq == node->deferredFrom) {
      peerRestarted(node);
    }
    if (!olderGoesOn) reportTail(node, older);
  } else if (node->restartDeferred && m->fullTicks - node->leftRun.leftAt > resync) {
    // The earlier run is all that has been heard since: it is the live one.
    // Once the stream went on to it, it may hold what it was sent: a
    // start named past that would drop it as stale, so the stream goes on,
    // read as one whose NULL was lost (so at a turn between earlier runs
    // then).
    node->restartDeferred = false;
    if (node->nextSeq == node->deferredFrom) peerRestarted(node);
  }
  if (wasDeferred && !node->restartDeferred) {
    // Out of the turn: back to the run heard lately, or on with another
    // (the earlier run taken up as a restart, its clock set back). Then
    // what was dropped meanwhile may be that run's first messages, which
    // its stream, started anew, would pass over: they are reported.
    if (node->senderStart != liveBefore) Node_reportDroppedDeferred(node);
    node->droppedDeferredBC = node->droppedDeferredPP = false;
  }
  if (node->senderStart != liveBefore && (node->heldDroppedBC || node->heldDroppedPP)) {
    // A run taken up soon after one of its DATA was held and proved false
    // (by a delayed datagram of the run it ended): that DATA may have been
    // its first, which its stream, started anew, would pass over.
    if (node->senderStart == node->heldDroppedStart && m->fullTicks - node->heldDroppedAt <= resync)
      reportMissed(node, node->heldDroppedBC, node->heldDroppedPP);
    node->heldDroppedBC = node->heldDroppedPP = false;
  }
  if (node->restartDeferred && pkt->hdr->pktType == FENL_PKT_DATA) {
    // The node is turned to a run that opened before the one heard lately:
    // its DATA is a delayed datagram of that earlier run, which comes
    // after the later run's messages were handed out and is dropped as
    // stale. Should the earlier run be a restart after all (a clock set
    // back), what it sent meanwhile is asked for once it is taken up, or
    // reported.
    const bool bc = (pkt->hdr->flags & FENL_FLAG_BC) != 0;
    count(node, bc ? FENLE_ST_STALE_BC : FENLE_ST_STALE_PP);
    (bc ? node->droppedDeferredBC : node->droppedDeferredPP) = true;
    heardFrom(node);
    fenlE_Pkt_release(pkt);
  } else {
    if (pkt->hdr->pktType == FENL_PKT_DATA) {
      // A DATA of another run than the one left taken: that one is over.
      if (!node->tookData && node->tailPendingStart != node->senderStart) tailHeard(node);
      node->tookData = true;
      if (!node->haveTakenStart || fenl_runOrder(node->takenStart, node->senderStart) > 0) {
        node->haveTakenStart = true;
        node->takenStart = node->senderStart;
      }
    }
    dispatch(node, pkt);
  }
}

bool bcNumbered(const fenlE_Pkt *pkt) {
  const uint8_t type = pkt->hdr->pktType;
  return type == FENL_PKT_NULL || type == FENL_PKT_HEARTBEAT ||
         (type == FENL_PKT_DATA && (pkt->hdr->flags & FENL_FLAG_BC));
}

// A DATA that would make the node give up where it stands on its word
// alone: one of a later run (taken as a restart, the live run's next DATA
// would then be dropped as an earlier run's), or a broadcast DATA of the
// live run past any gap it could leave (a resync, the numbers up to it
// dropped). Anyone can send a datagram in the peer's name: it is held
// until another confirms it (heldBack).
bool suspect(fenlE_Node *node, const fenlE_Pkt *pkt) {
  if (pkt->hdr->pktType != FENL_PKT_DATA || !node->haveSenderStart || isBcNode(node)) return false;
  const uint32_t start = pkt->hdr->senderStart;
  if (node->restartDeferred) {
    // Turned to an earlier run: the live run is the one it left for it, and
    // a run later than that is as suspect.
    const uint32_t live = node->leftRun.senderStart;
    return start != live && start != node->senderStart && fenl_runOrder(live, start) > 0;
  }
  if (start != node->senderStart) return fenl_runOrder(node->senderStart, start) > 0;
  const uint32_t seq = pkt->hdr->seqNum;
  return (pkt->hdr->flags & FENL_FLAG_BC) && !node->newNode && !node->bcQ.unsync &&
         fenlE_seqBefore(node->expectedBC, seq) && seq - node->expectedBC >= cfg(node).maxBcGap;
}

// A datagram of the live run where the node expects it: the run goes on.
bool inPlace(fenlE_Node *node, const fenlE_Pkt *pkt) {
  if (pkt->hdr->senderStart != node->senderStart) return false;
  const uint32_t seq = pkt->hdr->seqNum;
  if (bcNumbered(pkt)) {
    if (node->newNode || node->bcQ.unsync) return true;
    return !fenlE_seqBefore(seq, node->expectedBC) && seq - node->expectedBC < cfg(node).maxBcGap;
  }
  if (pkt->hdr->pktType != FENL_PKT_DATA || node->ppQ.unsync) return false;
  return !fenlE_seqBefore(seq, node->expectedPP);
}

void dropHeld(fenlE_Node *node) {
  fenlE_Pkt *h = node->held;
  node->held = nullptr;
  const bool bc = (h->hdr->flags & FENL_FLAG_BC) != 0;
  count(node, bc ? FENLE_ST_STALE_BC : FENLE_ST_STALE_PP);
  if (!node->heldAhead) {
    if (node->heldDroppedStart != h->hdr->senderStart)
      node->heldDroppedBC = node->heldDroppedPP = false;
    node->heldDroppedStart = h->hdr->senderStart;
    node->heldDroppedAt = mod(node)->fullTicks;
    (bc ? node->heldDroppedBC : node->heldDroppedPP) = true;
  }
  fenlE_Pkt_release(h);
}

// Weighs a datagram against the DATA held for the node: the held one is
// handed back to be taken first when this one confirms it (another of its
// run; of the live run, a broadcast number past it), or dropped when this
// one shows the live run going on. A datagram that is itself suspect is
// held instead (the one held before, unconfirmed, goes): true then, and
// nothing is to be taken now. A repeat of the held datagram is dropped.
bool heldBack(fenlE_Node *node, fenlE_Pkt *pkt, fenlE_Pkt **first) {
  *first = nullptr;
  if (fenlE_Pkt *h = node->held) {
    const bool sameRun = pkt->hdr->senderStart == h->hdr->senderStart;
    const bool repeat = sameRun && pkt->hdr->pktType == h->hdr->pktType &&
                        ((pkt->hdr->flags ^ h->hdr->flags) & FENL_FLAG_BC) == 0 &&
                        pkt->hdr->seqNum == h->hdr->seqNum;
    if (repeat) {
      count(node, (pkt->hdr->flags & FENL_FLAG_BC) ? FENLE_ST_STALE_BC : FENLE_ST_STALE_PP);
      fenlE_Pkt_release(pkt);
      return true;
    }
    // Of a later run, only a datagram whose number follows on from the held
    // one's confirms it: a broadcast DATA just after it, or a NULL or
    // heartbeat announcing it or the number just after it (of a
    // point-to-point one, the point-to-point DATA just after it). Its start
    // is easily guessed; its number, for another sender, not. A real first
    // DATA dropped for want of such a confirmation is reported (heldDropped).
    const uint32_t hs = h->hdr->seqNum;
    const uint32_t ps = pkt->hdr->seqNum;
    const bool heldBC = (h->hdr->flags & FENL_FLAG_BC) != 0;
    const bool followsOn =
        heldBC ? (bcNumbered(pkt) && (ps == hs + 1 || (pkt->hdr->pktType != FENL_PKT_DATA && ps == hs)))
               : (pkt->hdr->pktType == FENL_PKT_DATA && !(pkt->hdr->flags & FENL_FLAG_BC) && ps == hs + 1);
    const bool confirms =
        sameRun && (node->heldAhead ? (bcNumbered(pkt) && fenlE_seqBefore(hs, ps)) : followsOn);
    if (confirms) {
      node->held = nullptr;
      *first = h;
      return false;
    }
    if ((sameRun && !node->heldAhead) || inPlace(node, pkt)) dropHeld(node);
  }
  if (!suspect(node, pkt)) return false;
  if (node->held) dropHeld(node);
  node->held = pkt;
  node->heldAhead = pkt->hdr->senderStart == node->senderStart;
  return true;
}

}  // namespace

extern "C" {

void Node_recvDATA(fenlE_Node *node, fenlE_Pkt *pkt) { recvDATAImpl(node, pkt); }

void fenlE_Node_doInbound(fenlE_Engine *engine, fenlE_Pkt *pkt) {
  fenlE_NodeModule *m = engine->node;
  bool arm = false;
  {
    Held h(&m->lock);
    if (pkt->hdr->version != FENL_VERSION) {
      NODE_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "fenlE_Node_doInbound()",
               "Invalid inbound pkt:\n   %s\n", fenlE_Pkt_describe(pkt));
      fenlE_Pkt_release(pkt);
      return;
    }
    bool refused = false;
    fenlE_Node *node = lookupInbound(engine, pkt, &refused);
    if (!node && refused) {
      fenlE_Pkt_release(pkt);
      return;
    }
    if (!node) {
      NODE_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "fenlE_Node_doInbound()",
               "Failed to lookup or construct a node for inbound pkt:\n   %s\n",
               fenlE_Pkt_describe(pkt));
      fenlE_Pkt_release(pkt);
      return;
    }
    const bool pendingWasEmpty = fenlCW_List_isEmpty(&node->pendingQ);
    fenlE_Pkt *first = nullptr;
    if (!heldBack(node, pkt, &first)) {
      if (first) takeRun(m, node, first);
      takeRun(m, node, pkt);
      // Its run taken up by this datagram (a NULL of the restarted peer):
      // the DATA held of it is the peer's.
      if (node->held && !node->heldAhead && !node->restartDeferred &&
          node->held->hdr->senderStart == node->senderStart) {
        first = node->held;
        node->held = nullptr;
        takeRun(m, node, first);
      }
    }
    if (!fenlCW_List_isEmpty(&node->outboundQ)) fenlE_Net_handOver(engine, &node->outboundQ);
    if (!fenlCW_List_isEmpty(&node->inboundQ)) fenlE_Engine_deliver(engine, &node->inboundQ);
    if (!m->reqTimerArmed && pendingWasEmpty && !fenlCW_List_isEmpty(&node->pendingQ)) {
      m->reqTimerArmed = 1;
      arm = true;
    }
  }
  if (arm) Engine_armRequestTimer(engine, fenlE_Engine_requestDelay(engine));
}

void fenlE_Node_doOutbound(fenlE_Engine *engine, void *targetUser, fenlE_Msg *msg) {
  fenlE_NodeModule *m = engine->node;
  Held h(&m->lock);
  fenlE_Pkt *firstPkt = fenlE_Msg_firstPkt(msg);
  if (!firstPkt) {
    fenlE_Msg_release(msg);
    return;
  }
  const fenlE_Addr dest = firstPkt->addr;
  const bool known = Node_find(engine, &dest) != nullptr;
  fenlE_Node *node = Node_lookup(engine, &dest);
  if (node && !known) node->madeBySend = true;
  if (!node) {
    Node_sendSTATUS(m->bcNode, FENL_HOSTUNREACH, dest.address, 0, targetUser);
  } else {
    while (fenlE_Pkt *pkt = fenlE_Msg_removeFirst(msg)) {
      bool bad = false;
      if (pkt->hdr->version != FENL_VERSION) {
        NODE_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "fenlE_Node_doOutbound()",
                 "Discarding invalid outbound pkt:  Pkt-%$a\n", static_cast<void *>(pkt));
        bad = true;
      } else if (pkt->hdr->nthPktInMsg == 1 && !(pkt->hdr->flags & FENL_FLAG_USERDEST)) {
        Brumehdr b;
        const bool read = fenlE_Pkt_brumehdr(pkt, &b) != 0;
        if (!read || b.fromNodeId != engine->cfg.nodeId) {
          NODE_LOG(FENL_LOG_ERROR, FENL_LT_ERROR, "fenlE_Node_doOutbound()",
                   "Discarding invalid outbound msg:\n  Brume fromId.nodeId does not match local "
                   "FENL nodeId:\n\tBrume fromId.nodeId: %d\n\tFENL nodeId: %d\n",
                   read ? int(b.fromNodeId) : 0, int(engine->cfg.nodeId));
          bad = true;
        }
      }
      if (bad) {
        Node_sendSTATUS(m->bcNode, FENL_BADPKT, htonl(engine->cfg.nodeId), 0, targetUser);
        m->stats[46]++;
        fenlE_Pkt_release(pkt);
        break;  // the rest of the message is dropped with it
      }
      if (pkt->hdr->pktType == FENL_PKT_DATA) {
        Node_queueOutboundDATA(node, pkt);
      } else {
        NODE_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "fenlE_Node_doOutbound()",
                 "Invalid outbound packet:\n  %s\n", fenlE_Pkt_describe(pkt));
        fenlE_Pkt_release(pkt);
      }
    }
  }
  fenlE_Msg_release(msg);
  if (node && !fenlCW_List_isEmpty(&node->outboundQ)) fenlE_Net_handOver(engine, &node->outboundQ);
  if (node && !fenlCW_List_isEmpty(&node->inboundQ)) fenlE_Engine_deliver(engine, &node->inboundQ);
  if (!fenlCW_List_isEmpty(&m->bcNode->inboundQ)) fenlE_Engine_deliver(engine, &m->bcNode->inboundQ);
}

int fenlE_Node_exists(fenlE_Engine *engine, const fenlE_Addr *addr) {
  fenlE_NodeModule *m = engine->node;
  Held h(&m->lock);
  return kytHashTableFind(&m->nodeTable, addr) != nullptr;
}

uint32_t fenlE_Node_count(fenlE_Engine *engine) {
  fenlE_NodeModule *m = engine->node;
  Held h(&m->lock);
  return m->nodeList.count;
}

uint64_t fenlE_Node_removedCount(fenlE_Engine *engine) {
  return __atomic_load_n(&engine->node->nodesRemoved, __ATOMIC_RELAXED);
}

void fenlE_Node_addStats(fenlE_NodeModule *m, uint32_t *block) {
  Held h(&m->lock);
  for (int i = 0; i < 64; ++i) block[i] += m->stats[i];
}

void fenlE_Node_clearStats(fenlE_NodeModule *m) {
  Held h(&m->lock);
  memset(m->stats, 0, sizeof m->stats);
  memset(m->bcNode->stats, 0, sizeof m->bcNode->stats);
  for (auto *n = first<fenlE_Node>(&m->nodeList); n; n = next(&m->nodeList, n))
    memset(n->stats, 0, sizeof n->stats);
}

}  // extern "C"
