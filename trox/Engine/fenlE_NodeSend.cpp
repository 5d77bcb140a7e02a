// Sending, the hold wheel, requests and retransmission, and the node tick.
#include <string.h>

#include "Engine/fenlE_NodeInt.h"

using namespace fenlE_node;

namespace {

// Holds the lock for one scope, so each return path lets go of it. Copying is disabled because a
// copy would leave the same lock a second time.
struct Held {
  explicit Held(kyt_lock *l) : lock(l) { kyt_lock_enter(lock); }
  ~Held() { kyt_lock_leave(lock); }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
  kyt_lock *lock;
};

uint8_t noRxmtFlag(fenlE_Node *node) { return mod(node)->reliable ? 0 : FENL_FLAG_NORXMT; }

// One reference left on the native buffer means only the holding list's own remains. Callers wait
// for this before they age, resend or file a packet. An entry without a buffer gives false.
bool nativeBack(fenlE_Node *node, fenlE_Pkt *pkt) {
  return pkt->native && node->engine->ops.refCount(pkt->native) == 1;
}

void queueOut(fenlE_Node *node, fenlE_Pkt *pkt) { fenlCW_List_insertTail(&node->outboundQ, pkt); }

void moveAll(fenlCW_List *from, fenlCW_List *to) {
  while (void *e = fenlCW_List_popHead(from)) fenlCW_List_insertTail(to, e);
}

// Each point-to-point node counts its own sequence numbers, so two peers can both have a packet 7;
// the address tells them apart in sentPP.
struct PPKey {
  fenlE_Addr addr;
  uint32_t seq;
};

}  // namespace

namespace fenlE_node {

// Returns a packet with one reference, which passes to the queue the caller puts it on, or null
// when memory runs out. bodyRoom only reserves space: the body length stays 0 until a caller that
// writes a body sets it.
fenlE_Pkt *makeControl(fenlE_Node *node, const fenlE_Addr *addr, uint8_t type, uint32_t seq,
                       uint32_t msgNum, uint8_t flags, uint32_t bodyRoom) {
  fenlE_Engine *e = node->engine;
  void *native = e->ops.getPacket(e->context, FENL_MEM_HDR_LEN + bodyRoom);
  if (!native) return nullptr;
  fenlE_Pkt *pkt = fenlE_Pkt_construct(e->pkt, native, nullptr, nullptr);
  if (!pkt) {
    e->ops.releasePacket(native);
    return nullptr;
  }
  FENLhdr *h = pkt->hdr;
  // No template was passed to fenlE_Pkt_construct, so the header may still hold old bytes.
  memset(h, 0, sizeof *h);
  h->version = FENL_VERSION;
  h->flags = flags;
  h->pktType = type;
  h->hdrLen = FENL_HDR_LEN;
  h->seqNum = seq;
  h->msgNum = msgNum;
  pkt->addr = *addr;
  h->port = addr->replyPort;
  e->ops.setBodyLength(native, 0);
  return pkt;
}

}  // namespace fenlE_node

extern "C" {

// Numbers a DATA packet, sets its timers and, in reliable mode, files it for resending before it
// is queued. FENL_FLAG_BC chooses between the broadcast hold and the point-to-point
// acknowledgement timers.
void Node_queueOutboundDATA(fenlE_Node *node, fenlE_Pkt *pkt) {
  fenlE_NodeModule *m = mod(node);
  FENLhdr *h = pkt->hdr;
  h->flags |= noRxmtFlag(node);
  h->version = FENL_VERSION;
  h->pktType = FENL_PKT_DATA;
  h->msgNum = 0;
  h->seqNum = node->nextSeq++;
  // The port must be read before the next line replaces pkt->addr with the node's address.
  h->port = pkt->addr.replyPort;
  pkt->addr = node->addr;
  const bool bc = (h->flags & FENL_FLAG_BC) != 0;
  if (bc) {
    // timerB at 0 lets the first request for this number be served at once; Node_resendPkt then
    // sets it to the resend hold.
    pkt->timerA = int32_t(m->tbchold);
    pkt->timerB = 0;
    m->nullCountdown = 4;
    m->nullCount = 0;
    m->hbSendCount = 0;
    m->hbSendCountdown = cfg2(node).heartbeatPeriod;
    count(node, FENLE_ST_BC_DATA_QUEUED, FENLE_NS_BC_DATA_SENT);
  } else {
    pkt->timerA = int32_t(m->ppAckTicks);
    pkt->timerB = int32_t(cfg(node).ppRetransTicks);
    // retries is 16 bits wide, so a configured 40000 is stored as 32767.
    pkt->retries = int16_t(cfg(node).ppRetransCount > 0x7FFF ? 0x7FFF : cfg(node).ppRetransCount);
    count(node, FENLE_ST_PP_DATA_QUEUED, FENLE_NS_PP_DATA_SENT);
    node->ppNumbered = true;
  }
  if (m->reliable) {
    fenlCW_List_insertTail(&node->dataSentQ, pkt);
    if (bc) {
      // A packet still filed under this number, as after the 32-bit counter wraps, must leave its
      // lists before it is released. A valid holdSlot means it is on the wheel, -1 that it is
      // still on dataSentQ.
      auto *old = static_cast<fenlE_Pkt *>(kytHashTableFind(&m->sentBC, &h->seqNum));
      if (old) {
        Node_tableRemove(&m->sentBC, old);
        if (old->holdSlot >= 0 && uint32_t(old->holdSlot) < m->wheelSize)
          fenlCW_List_remove(&m->wheel[old->holdSlot], old);
        else
          fenlCW_List_remove(&node->dataSentQ, old);
        old->holdSlot = -1;
        fenlCW_List_remove(&m->rxmtList, old);
        fenlE_Pkt_release(old);
      }
      Node_tableInsert(&m->sentBC, &h->seqNum, pkt);
    } else {
      PPKey key = {pkt->addr, h->seqNum};
      auto *old = static_cast<fenlE_Pkt *>(kytHashTableFind(&m->sentPP, &key));
      if (old) Node_tableRemove(&m->sentPP, old);
      Node_tableInsert(&m->sentPP, &key, pkt);
    }
    // The packet is about to sit on both dataSentQ and outboundQ. fenlE_Pkt_release drops one
    // object and one buffer reference, so the second list needs one of each.
    fenlE_Pkt_addRef(pkt);
    node->engine->ops.addRef(pkt->native);
  }
  queueOut(node, pkt);
}

// Collects numbers into one open ACK per node: header seqNum to msgNum is a range, and numbers
// outside it are listed in the body from offset 8. Arrivals 10, 11, 13, 12 give the range 10 to 11
// and the list 13, 12.
void Node_sendACK(fenlE_Node *node, fenlE_Pkt *data) {
  const uint32_t s = data->hdr->seqNum;
  const uint32_t batch = cfg2(node).ackBatch;
  if (!node->ack) {
    // A batch of 3 gives 24 bytes: 8 fixed and four listed numbers. The first number opens the
    // range and the fifth triggers the flush, so up to four can need listing.
    const uint64_t room = 8 + (uint64_t(batch) + 1) * 4;
    fenlE_Pkt *ack = room > 0xFFFF ? nullptr
                                   : makeControl(node, &node->addr, FENL_PKT_ACK, s, s,
                                                 noRxmtFlag(node), uint32_t(room));
    if (!ack) {
      NODE_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "Node_sendACK()", "No memory!\n");
      return;
    }
    ack->hdr->nthPktInMsg = data->hdr->nthPktInMsg;
    ack->hdr->totPktInMsg = data->hdr->totPktInMsg;
    node->engine->ops.setBodyLength(ack->native, uint32_t(room));
    node->ack = ack;
    node->ackPos = 8;
    node->ackCount = 0;
    node->ackLast = s;
  } else {
    FENLhdr *h = node->ack->hdr;
    // Only a number that follows the range's end as the latest one extends it.
    if (s == h->msgNum + 1 && node->ackLast == h->msgNum) {
      h->msgNum = s;
    } else if (s > h->msgNum || s < h->seqNum) {
      if (node->ackPos + 4 <= *node->ack->bodyLength) {
        fenl_put32(node->ack->body + node->ackPos, s);
        node->ackPos += 4;
      }
    }
    node->ackLast = s;
    const uint32_t before = node->ackCount++;
    if (before >= batch) Node_flushACK(node);
  }
  count(node, FENLE_ST_ACK_NUMS);
}

// The delivered number is written here, not when the ACK was opened, so it is current when queued.
// The body shrinks from its reserved size to what was written, and clearing node->ack leaves the
// queue as owner.
void Node_flushACK(fenlE_Node *node) {
  fenlE_Pkt *ack = node->ack;
  if (!ack) return;
  fenl_put32(ack->body + 4, node->lastDeliveredPP);
  node->engine->ops.setBodyLength(ack->native, node->ackPos);
  queueOut(node, ack);
  count(node, FENLE_ST_ACK_SENT);
  node->ack = nullptr;
}

// Makes a bufferless record of one missing number. timerA limits how long it is kept, timerB
// spaces the repeats and retries counts them.
static fenlE_Pkt *newEntry(fenlE_Node *node, uint32_t n) {
  fenlE_Pkt *e = fenlE_Pkt_constructEntry(node->engine->pkt, n, &node->addr);
  if (!e) return nullptr;
  e->timerA = int32_t(mod(node)->tbchold);
  e->timerB = int32_t(cfg(node).reqRetryTicks);
  e->retries = int16_t(cfg(node).reqRetryCount > 0x7FFF ? 0x7FFF : cfg(node).reqRetryCount);
  return e;
}

// Asks for firstNum up to but not including end, so 20 and 23 request 20 to 22; the != test lets
// the range cross the wrap to 0. Entries either wait on pendingQ for Node_sendPending or go out
// now as one range packet.
void Node_sendRXMTREQ(fenlE_Node *node, uint32_t firstNum, uint32_t end) {
  if (cfg2(node).reqDelayRange != 0 || node->reqsThisTick > cfg2(node).reqPerTick) {
    for (uint32_t n = firstNum; n != end; ++n) {
      fenlE_Pkt *e = newEntry(node, n);
      if (!e) {
        NODE_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "Node_sendRXMTREQ()", "No memory!\n");
        return;
      }
      fenlCW_List_insertTail(&node->pendingQ, e);
      count(node, FENLE_ST_REQ_DELAYED, FENLE_NS_REQ_DELAYED);
    }
    return;
  }
  for (uint32_t n = firstNum; n != end; ++n) {
    fenlE_Pkt *e = newEntry(node, n);
    if (!e) {
      NODE_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "Node_sendRXMTREQ()", "No memory!\n");
      return;
    }
    fenlCW_List_insertTail(&node->rxmtReqSentQ, e);
    count(node, FENLE_ST_REQ_NUMS, FENLE_NS_REQ_NUMS);
    if (congestionCounts(node)) mod(node)->congReqSent++;
    NODE_LOG(FENL_LOG_DEBUG, FENL_LT_DEBUG, "Node_sendRXMTREQ()",
             "%s: sending immediate RXMTREQ: %s\n", node->name, fenlE_Pkt_describe(e));
  }
  // The entries are already on rxmtReqSentQ, so if this packet cannot be made, reqSent still asks
  // for them while they have retries left.
  fenlE_Pkt *req = makeControl(node, &node->addr, FENL_PKT_RXMTREQ, firstNum, end - 1,
                               uint8_t(FENL_FLAG_RXMT | noRxmtFlag(node)), 0);
  if (!req) {
    NODE_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "Node_sendRXMTREQ()", "No memory!\n");
    return;
  }
  queueOut(node, req);
  count(node, FENLE_ST_REQ_SENT, FENLE_NS_REQ_SENT);
  node->reqsThisTick += end - firstNum;
}

// Sends one range packet and files no entries, so reqSent does not repeat it.
void Node_sendRXMTREQPP(fenlE_Node *node, uint32_t firstNum, uint32_t end) {
  fenlE_Pkt *req = makeControl(node, &node->addr, FENL_PKT_RXMTREQPP, firstNum, end - 1,
                               noRxmtFlag(node), 0);
  if (!req) {
    NODE_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "Node_sendRXMTREQPP()", "No memory!\n");
    return;
  }
  queueOut(node, req);
  count(node, FENLE_ST_REQPP_SENT, FENLE_NS_REQPP_SENT);
}

// Adds a number to the node's open RXMTREQ. 20, 21, 23, 22 end as the range 20 to 22 with 23 in
// the body: unlike in Node_sendACK, the range can still grow after a number was listed. Callers
// file the number's entry on rxmtReqSentQ first and flush at the end, because a part-filled
// request stays open.
void Node_packRXMTREQ(fenlE_Node *node, uint32_t n, int repeat) {
  const uint32_t batch = cfg2(node).reqBatch;
  if (node->req) {
    FENLhdr *h = node->req->hdr;
    if (n == h->msgNum + 1) {
      h->msgNum = n;
    } else if (node->reqPos + 4 <= *node->req->bodyLength) {
      fenl_put32(node->req->body + node->reqPos, n);
      node->reqPos += 4;
    }
    const uint32_t before = node->reqCount++;
    if (congestionCounts(node)) mod(node)->congReqSent++;
    if (before >= batch) Node_flushRXMTREQ(node, repeat);
    return;
  }
  // A batch of 3 gives 16 bytes: 4 fixed and three listed numbers. The first number opens the
  // range and the fourth triggers the flush.
  const uint64_t room = uint64_t(batch) * 4 + 4;
  // repeat reaches the flags only when the packet is opened, so first requests and repeats must
  // not share one. Node_sendPending and reqSent each flush before they return.
  fenlE_Pkt *req = room > 0xFFFF ? nullptr
                                 : makeControl(node, &node->addr, FENL_PKT_RXMTREQ, n, n,
                                               repeat ? FENL_FLAG_RXMT : 0, uint32_t(room));
  if (!req) {
    NODE_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "Node_packRXMTREQ()", "No memory!\n");
    return;
  }
  node->engine->ops.setBodyLength(req->native, uint32_t(room));
  node->req = req;
  node->reqPos = 4;
  node->reqCount = 1;
}

void Node_flushRXMTREQ(fenlE_Node *node, int repeat) {
  fenlE_Pkt *req = node->req;
  if (!req) return;
  node->engine->ops.setBodyLength(req->native, node->reqPos);
  queueOut(node, req);
  fenlE_NodeModule *m = mod(node);
  if (repeat) {
    count(node, FENLE_ST_REQ_REPEAT_SENT, FENLE_NS_REQ_REPEAT_SENT);
    m->stats[FENLE_ST_REQ_REPEAT_NUMS] += node->reqCount;
    node->stats[FENLE_NS_REQ_REPEAT_NUMS] += node->reqCount;
  } else {
    count(node, FENLE_ST_REQ_SENT, FENLE_NS_REQ_SENT);
    m->stats[FENLE_ST_REQ_NUMS] += node->reqCount;
    node->stats[FENLE_NS_REQ_NUMS] += node->reqCount;
  }
  node->req = nullptr;
  node->reqCount = 0;
}

void Node_serviceRXMTREQ(fenlE_Node *node, uint32_t n, int flag) {
  if (flag) count(node, FENLE_ST_BC_REQUESTED_RXMT, FENLE_NS_SERVED_RXMT);
  else count(node, FENLE_ST_BC_REQUESTED, FENLE_NS_SERVED);
  fenlE_NodeModule *m = mod(node);
  // A number never sent is not ours to deny.
  if (!fenlE_seqBefore(n, m->bcNode->nextSeq)) return;
  auto *held = static_cast<fenlE_Pkt *>(kytHashTableFind(&m->sentBC, &n));
  if (held) {
    // While the last resend is within its hold, further requests are ignored, so several peers
    // missing the same number cause one retransmission.
    if (held->timerB != 0) return;
    if (nativeBack(node, held)) Node_resendPkt(node, held);
    return;
  }
  // A DISCARD goes to the address the request names: only a node that has
  // been heard from is answered, and each node within the tick's budget
  // that retransmissions share, so that forged requests cannot make this
  // side send far more than they carried. A real requester repeats.
  if (!node->heard || node->resendsThisTick++ > cfg2(node).resendPerTick) {
    // The count is tested before it grows, so a resendPerTick of 10 lets eleven through. A node
    // not yet heard from fails the first test and uses up none of it.
    m->discardsDropped++;
    return;
  }
  Node_sendDISCARD(node, n);
  if (cfg2(node).statusMask & FENL_SM_DISCARD)
    Node_sendSTATUS(node, FENL_DISCARD_SENT, node->addr.address, 0, nullptr);
  NODE_LOG(FENL_LOG_DEBUG, FENL_LT_DEBUG, "Node_serviceRXMTREQ()",
           "%s: no BC packet to rxmt:\n  seqNum %u\n", node->name, n);
}

// Queues a held packet again while it stays held: outboundQ gets its own object and buffer
// references. pkt->addr is left alone, so a broadcast resend keeps its original address and is not
// redirected to the node that asked.
void Node_resendPkt(fenlE_Node *node, fenlE_Pkt *pkt) {
  fenlE_Engine *e = node->engine;
  fenlE_NodeModule *m = mod(node);
  if (pkt->queueLink.next) return;  // still waiting to leave
  if (pkt->native && e->ops.refCount(pkt->native) > 1)
    NODE_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "Node_resendPkt()",
             "%s: attempted to retransmit a pkt with multiple references:\n  %s\n", node->name,
             fenlE_Pkt_describe(pkt));
  if (pkt->hdr->flags & FENL_FLAG_BC) {
    const uint32_t before = node->resendsThisTick++;
    if (before > cfg2(node).resendPerTick) return;
    pkt->timerB = int32_t(cfg(node).bcResendHoldTicks);
    // holdWheel counts timerB down through rxmtList. A zero hold needs no countdown, and a packet
    // already linked must not be linked twice.
    if (pkt->timerB != 0 && !pkt->rxmtLink.next) fenlCW_List_insertTail(&m->rxmtList, pkt);
    count(node, FENLE_ST_BC_RESENT, FENLE_NS_BC_RESENT);
  } else {
    pkt->timerB = int32_t(pkt->hdr->pktType == FENL_PKT_DATA ? cfg(node).ppRetransTicks
                                                             : cfg(node).reqRetryTicks);
    pkt->retries--;
    count(node, FENLE_ST_PP_RESENT, FENLE_NS_PP_RESENT);
    if (congestionCounts(node)) m->congPpResent++;
  }
  pkt->hdr->flags |= FENL_FLAG_RXMT;
  fenlE_Pkt_addRef(pkt);
  if (pkt->native) e->ops.addRef(pkt->native);
  queueOut(node, pkt);
}

// Beside the refused number, msgNum carries discardEdge: the number last dropped from the hold
// wheel or, when tbchold is 0, bcNode's nextSeq as of the last full tick.
void Node_sendDISCARD(fenlE_Node *node, uint32_t n) {
  fenlE_Pkt *d = makeControl(node, &node->addr, FENL_PKT_DISCARD, n, mod(node)->discardEdge,
                             noRxmtFlag(node), 0);
  if (!d) {
    NODE_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "Node_sendDISCARD()", "No memory!\n");
    return;
  }
  queueOut(node, d);
  count(node, FENLE_ST_DISCARD_SENT, FENLE_NS_DISCARD_SENT);
}

// seqNum is bcNode's next unused number: 120 tells a peer that 119 was the last one sent. The NULL
// itself uses up no number.
static void queueNULL(fenlE_Node *node, const fenlE_Addr *dest, uint32_t msgNum) {
  fenlE_NodeModule *m = mod(node);
  fenlE_Pkt *p = makeControl(node, dest, FENL_PKT_NULL, m->bcNode->nextSeq, msgNum,
                             uint8_t(FENL_FLAG_BC | noRxmtFlag(node)), 0);
  if (!p) {
    NODE_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "Node_sendNULL()", "No memory!\n");
    return;
  }
  queueOut(node, p);
  count(node, FENLE_ST_NULL_SENT);
}

// Each NULL waits longer. DATA sets the countdown to 4, the first NULL to 8 and the second to 12,
// so they leave 4, 12 and 24 full ticks after the last DATA; the tick sends no fourth.
void Node_sendNULL(fenlE_Node *node, const fenlE_Addr *dest) {
  fenlE_NodeModule *m = mod(node);
  m->nullCount++;
  m->nullCountdown = 4 * int32_t(m->nullCount) + 4;
  queueNULL(node, dest, m->nullCount);
}

// Goes to one node and leaves the shared countdown alone. msgNum 0 is kept for ppStart, so a
// nullCount of 0 is sent as 1.
void Node_sendNULLTo(fenlE_Node *node, bool ppStart) {
  const uint16_t n = mod(node)->nullCount;
  queueNULL(node, &node->addr, ppStart ? 0 : n ? n : 1);
}

void fenlE_Node_announceClose(fenlE_Engine *engine, uint32_t copy) {
  fenlE_NodeModule *m = engine->node;
  if (!m) return;
  Held h(&m->lock);
  // A NULL, a heartbeat, a NULL: each tells where the stream ends, and a
  // drop that takes one kind of packet still leaves the other.
  if (copy == 1)
    Node_sendHB(m->bcNode);
  else
    Node_sendNULL(m->bcNode, &m->bcNode->addr);
  fenlE_Net_handOver(engine, &m->bcNode->outboundQ);
  // Each point-to-point stream whose last packet is not acknowledged has
  // that packet sent again with every copy: a peer that lost it, or the
  // ones before it, learns where the stream ends and reports what it
  // misses, as after any gap, instead of waiting for acknowledged numbers
  // that no one will resend.
  for (auto *n = first<fenlE_Node>(&m->nodeList); n; n = next(&m->nodeList, n)) {
    if (isBcNode(n)) continue;
    fenlE_Pkt *last = nullptr;
    for (auto *p = first<fenlE_Pkt>(&n->dataSentQ); p; p = next(&n->dataSentQ, p))
      if (!last || fenlE_seqBefore(last->hdr->seqNum, p->hdr->seqNum)) last = p;
    // The test is strict: with peerLastDelivered at 8, packet 7 counts as acknowledged and 8 does
    // not.
    if (!last || fenlE_seqBefore(last->hdr->seqNum, n->peerLastDelivered) || !nativeBack(n, last))
      continue;
    Node_resendPkt(n, last);
    if (!fenlCW_List_isEmpty(&n->outboundQ)) fenlE_Net_handOver(engine, &n->outboundQ);
  }
}

void Node_sendHB(fenlE_Node *bcNode) {
  fenlE_NodeModule *m = mod(bcNode);
  m->hbSendCount = 0;
  m->hbSendCountdown = cfg2(bcNode).heartbeatPeriod;
  fenlE_Pkt *p = makeControl(bcNode, &bcNode->addr, FENL_PKT_HEARTBEAT, bcNode->nextSeq, 0,
                             uint8_t(FENL_FLAG_BC | noRxmtFlag(bcNode)), 0);
  if (!p) {
    NODE_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "Node_sendHB()", "No memory!\n");
    return;
  }
  queueOut(bcNode, p);
  count(bcNode, FENLE_ST_HB_SENT);
}

// Entries move to rxmtReqSentQ before they are packed, so that reqSent can repeat them. The budget
// is tested before the increment: a reqPerTick of 10 lets eleven through, less what immediate
// requests already used.
void Node_sendPending(fenlE_Node *node) {
  const uint32_t budget = cfg2(node).reqPerTick;
  while (!fenlCW_List_isEmpty(&node->pendingQ)) {
    const uint32_t before = node->reqsThisTick++;
    if (before > budget) break;
    auto *e = static_cast<fenlE_Pkt *>(fenlCW_List_popHead(&node->pendingQ));
    fenlCW_List_insertTail(&node->rxmtReqSentQ, e);
    Node_packRXMTREQ(node, e->hdr->seqNum, 0);
  }
  Node_flushRXMTREQ(node, 0);
}

}  // extern "C"

// ---- the tick ----

namespace {

// 0 means no discard is waiting. With 50, a is 51: requests numbered 51 or lower are dropped and
// 52 stays. The tick runs this before Node_sendPending, so dropped numbers are not asked for.
void discardUpTo(fenlE_Node *node) {
  if (node->discardUpTo == 0) return;
  const uint32_t a = node->discardUpTo + 1;
  for (auto *msg = first<fenlE_Msg>(&node->bcQ.msgs); msg; msg = next(&node->bcQ.msgs, msg)) {
    // Relies on the messages being in number order: the first one ending beyond a stops the walk.
    if (fenlE_seqBefore(a, fenlE_Msg_lastNum(msg))) break;
    msg->gapTime = 0;
    msg->incompleteTime = 0;
    msg->settleTime = 0;
  }
  for (auto *p = first<fenlE_Pkt>(&node->rxmtReqSentQ); p;) {
    auto *n = next(&node->rxmtReqSentQ, p);
    if (!fenlE_seqBefore(a, p->hdr->seqNum)) {
      fenlCW_List_remove(&node->rxmtReqSentQ, p);
      fenlE_Pkt_release(p);
    }
    p = n;
  }
  for (auto *p = first<fenlE_Pkt>(&node->pendingQ); p;) {
    auto *n = next(&node->pendingQ, p);
    if (!fenlE_seqBefore(a, p->hdr->seqNum)) {
      fenlCW_List_remove(&node->pendingQ, p);
      fenlE_Pkt_release(p);
      count(node, FENLE_ST_REQ_CANCELLED, FENLE_NS_REQ_CANCELLED);
    }
    p = n;
  }
  node->discardUpTo = 0;
}

// Drops numbers whose timerA runs out while they still wait for their first request.
void agePending(fenlE_Node *node) {
  for (auto *p = first<fenlE_Pkt>(&node->pendingQ); p;) {
    auto *n = next(&node->pendingQ, p);
    fenlE_Pkt_countDown(p);
    if (p->timerA == 0) {
      fenlCW_List_remove(&node->pendingQ, p);
      fenlE_Pkt_release(p);
    }
    p = n;
  }
}

// Timers stand still while the buffer has other references. With a ppRetransCount of 2, a packet
// is resent at the first two expiries of timerB and dropped at the third, unless it is
// acknowledged or timerA ends first.
void ppDataSent(fenlE_Node *node) {
  fenlE_NodeModule *m = mod(node);
  for (auto *p = first<fenlE_Pkt>(&node->dataSentQ); p;) {
    auto *n = next(&node->dataSentQ, p);
    if (!nativeBack(node, p)) {
      p = n;
      continue;
    }
    fenlE_Pkt_countDown(p);
    if (p->timerA != 0) {
      const bool acked = fenlE_seqBefore(p->hdr->seqNum, node->peerLastDelivered);
      if (!acked) {
        if (p->timerB != 0) {
          p = n;
          continue;
        }
        if (p->retries > 0) {
          Node_resendPkt(node, p);
          p = n;
          continue;
        }
      }
    }
    fenlCW_List_remove(&node->dataSentQ, p);
    Node_tableRemove(&m->sentPP, p);
    // Reached by packets timed out, acknowledged or out of retries; only timerA at 0 counts as a
    // timeout and raises a STATUS.
    if (p->timerA == 0) {
      Node_sendSTATUS(node, FENL_PP_TIMEOUT, node->addr.address, p->hdr->msgNum, nullptr);
      count(node, FENLE_ST_PP_TIMEOUT, FENLE_NS_PP_TIMEOUT);
    } else {
      count(node, FENLE_ST_PP_RELEASED, FENLE_NS_PP_RELEASED);
    }
    fenlE_Pkt_release(p);
    p = n;
  }
}

// Repeats requests whose retry time is up. An entry ends when timerA runs out, or when timerB does
// with no retries left.
void reqSent(fenlE_Node *node) {
  const uint32_t budget = cfg2(node).reqPerTick;
  for (auto *p = first<fenlE_Pkt>(&node->rxmtReqSentQ); p;) {
    auto *n = next(&node->rxmtReqSentQ, p);
    fenlE_Pkt_countDown(p);
    if (p->timerA == 0 || (p->timerB == 0 && p->retries <= 0)) {
      fenlCW_List_remove(&node->rxmtReqSentQ, p);
      fenlE_Pkt_release(p);
      p = n;
      continue;
    }
    if (p->timerB != 0) {
      p = n;
      continue;
    }
    p->retries--;
    p->timerB = int32_t(cfg(node).reqRetryTicks);
    const uint32_t before = node->reqsThisTick++;
    if (before > budget) break;
    Node_packRXMTREQ(node, p->hdr->seqNum, 1);
    p = n;
  }
  Node_flushRXMTREQ(node, 1);
}

void moveQueues(fenlE_Node *node) {
  fenlE_NodeModule *m = mod(node);
  moveAll(&node->outboundQ, &m->outbound);
  moveAll(&node->inboundQ, &m->inbound);
}

// Keeps sent broadcasts for later requests, one wheel slot per full tick. A packet enters once its
// buffer is back, so its hold starts then. With a wheelSize of 4, a packet put in slot 1 is
// dropped four ticks later, after wheelPos has passed 2, 3 and 0.
void holdWheel(fenlE_NodeModule *m) {
  fenlE_Node *bc = m->bcNode;
  fenlE_Engine *e = m->engine;
  if (m->tbchold == 0) {
    for (auto *p = first<fenlE_Pkt>(&bc->dataSentQ); p;) {
      auto *n = next(&bc->dataSentQ, p);
      if (nativeBack(bc, p)) {
        fenlCW_List_remove(&bc->dataSentQ, p);
        Node_tableRemove(&m->sentBC, p);
        fenlE_Pkt_release(p);
      }
      p = n;
    }
    m->discardEdge = bc->nextSeq;
    return;
  }
  m->wheelPos = (m->wheelPos + 1) % m->wheelSize;
  fenlCW_List *slot = &m->wheel[m->wheelPos];
  // The slot must be emptied before the last loop refills it, or new packets would be dropped in
  // the tick they were filed. The table and rxmtList let go first, so that neither points at a
  // freed packet.
  while (auto *p = static_cast<fenlE_Pkt *>(fenlCW_List_popHead(slot))) {
    p->holdSlot = -1;
    Node_tableRemove(&m->sentBC, p);
    fenlCW_List_remove(&m->rxmtList, p);
    m->discardEdge = p->hdr->seqNum;
    fenlE_Pkt_release(p);
  }
  for (auto *p = first<fenlE_Pkt>(&m->rxmtList); p;) {
    auto *n = next(&m->rxmtList, p);
    // At 0 the packet leaves rxmtList and Node_serviceRXMTREQ may resend it again.
    if (p->timerB > 0) p->timerB--;
    if (p->timerB == 0) fenlCW_List_remove(&m->rxmtList, p);
    p = n;
  }
  (void)e;
  for (auto *p = first<fenlE_Pkt>(&bc->dataSentQ); p;) {
    auto *n = next(&bc->dataSentQ, p);
    if (nativeBack(bc, p)) {
      fenlCW_List_remove(&bc->dataSentQ, p);
      fenlCW_List_insertTail(slot, p);
      p->holdSlot = int16_t(m->wheelPos);
    }
    p = n;
  }
}

// Outside congestion the score is taken and cleared each full tick. During it the counters add up
// over a window, so the end is judged on a longer span: a congWindow of 10 means every eleventh
// tick.
void congestion(fenlE_NodeModule *m) {
  const FenlConfig2 &d = m->engine->cfg2;
  auto score = [&] {
    return d.congWeightReqSent * m->congReqSent + d.congWeightReqRcvd * m->congReqRcvd +
           d.congWeightPpRetransRcvd * m->congPpRetransRcvd + d.congWeightPpResend * m->congPpResent;
  };
  auto clear = [&] { m->congReqSent = m->congReqRcvd = m->congPpRetransRcvd = m->congPpResent = 0; };
  if (!m->congested) {
    m->congScore = score();
    if (m->congScore >= d.congBeginThreshold) {
      Node_sendSTATUS(m->bcNode, FENL_CONG_BEGIN, m->bcNode->addr.address, 0, nullptr);
      m->congested = 1;
    }
    clear();
    return;
  }
  const int32_t before = m->congWindowCountdown;
  if (before > 0) {
    m->congWindowCountdown--;
    return;
  }
  m->congWindowCountdown = int32_t(d.congWindow);
  m->congScore = score();
  if (m->congScore <= d.congEndThreshold) {
    Node_sendSTATUS(m->bcNode, FENL_CONG_END, m->bcNode->addr.address, 0, nullptr);
    m->congested = 0;
  }
  clear();
}

// A miss is counted every heartbeatPeriod + 1 ticks. With a period of 5 and a count of 3, the
// fourth miss, after 24 silent ticks, ends the node.
void heartbeatWatch(fenlE_Node *node) {
  fenlE_NodeModule *m = mod(node);
  if (node->hbCountdown == 0) {
    node->hbCountdown = cfg2(node).heartbeatPeriod;
    node->hbMissed++;
  } else {
    node->hbCountdown--;
  }
  if (node->hbMissed > cfg2(node).heartbeatCount && node->addr.address != FENL_ADDR_GROUP) {
    Node_finishSilentPeer(node);
    // The node goes, and with it the record of what it dropped as an
    // earlier run's: that run may have been a restart, so it is reported.
    if (node->restartDeferred) Node_reportDroppedDeferred(node);
    Node_sendSTATUS(node, FENL_HB_TIMEOUT, node->addr.address, 0, nullptr);
    // Behind what this tick already moved on of the node's messages: they
    // are handed first, at the tick's end, before the node goes.
    moveQueues(node);
    // Only marked here, because the tick is still walking nodeList; it removes marked nodes after
    // its deliveries.
    node->toBeRemoved = 1;
    m->removalPending = 1;
    node->hbMissed = 0;
  }
}

}  // namespace

extern "C" {

// With useClockPeriod only some calls are full ticks: at a subTickReload of 4, three calls just
// deliver and move queues, and the fourth also runs the timers.
void fenlE_Node_tick(fenlE_Engine *engine) {
  fenlE_NodeModule *m = engine->node;
  const FenlConfig2 &d = engine->cfg2;
  Held h(&m->lock);
  bool full = true;
  if (d.useClockPeriod) {
    if (m->subTickCountdown > 0) m->subTickCountdown--;
    if (m->subTickCountdown != 0) {
      full = false;
    } else {
      m->subTickCountdown = m->subTickReload;
    }
  }
  if (!full) {
    for (auto *n = first<fenlE_Node>(&m->nodeList); n; n = next(&m->nodeList, n)) {
      Node_deliver(n, 0, 1, 100);
      moveQueues(n);
    }
    moveQueues(m->bcNode);
  } else {
    m->fullTicks++;
    for (auto *n = first<fenlE_Node>(&m->nodeList); n; n = next(&m->nodeList, n)) {
      if (n->resyncCountdown > 0) n->resyncCountdown--;
      discardUpTo(n);
      agePending(n);
      Node_sendPending(n);
      ppDataSent(n);
      reqSent(n);
      Node_flushACK(n);
      Node_deliver(n, 1, 1, 100);
      // Cleared after this tick's own requests, so those made before the next full tick open a new
      // budget, and that tick's pending and repeated requests get what is left.
      n->reqsThisTick = 0;
      n->resendsThisTick = 0;
      moveQueues(n);
      if (d.heartbeatFlags & FENL_HB_ON) heartbeatWatch(n);
    }
    holdWheel(m);
    if (m->nullCountdown > 0) m->nullCountdown--;
    if (m->nullCountdown == 0 && m->nullCount < 3) Node_sendNULL(m->bcNode, &m->bcNode->addr);
    if (d.congestionDetect) congestion(m);
    if (d.heartbeatFlags & FENL_HB_ON) {
      if (m->hbSendCountdown > 0) m->hbSendCountdown--;
      if (m->hbSendCountdown == 0) {
        m->hbSendCountdown = d.heartbeatPeriod;
        // The first heartbeat of an idle spell after heartbeatCount periods,
        // then one every period: a peer times this side out after
        // (heartbeatCount + 1) x (heartbeatPeriod + 1) silent full ticks,
        // which one lost heartbeat (two with the defaults) must not reach.
        if (++m->hbSendCount >= d.heartbeatCount) {
          Node_sendHB(m->bcNode);
          // Node_sendHB has just set the count to 0. One below heartbeatCount makes the next
          // period send again: with 3 it runs 1, 2, 3, then 2, 3.
          if (d.heartbeatCount > 0) m->hbSendCount = d.heartbeatCount - 1u;
        }
      }
    }
    moveQueues(m->bcNode);
  }
  if (!fenlCW_List_isEmpty(&m->outbound)) fenlE_Net_handOver(engine, &m->outbound);
  if (!fenlCW_List_isEmpty(&m->inbound)) fenlE_Engine_deliver(engine, &m->inbound);
  if (full && m->removalPending) {
    m->removalPending = 0;
    for (auto *n = first<fenlE_Node>(&m->nodeList); n;) {
      auto *nx = next(&m->nodeList, n);
      if (n->toBeRemoved) Node_remove(n);
      n = nx;
    }
  }
}

// Sends delayed requests between ticks. The packets wait on each node's outboundQ until a tick,
// full or not, moves them on.
void fenlE_Node_requestTimer(fenlE_Engine *engine) {
  fenlE_NodeModule *m = engine->node;
  Held h(&m->lock);
  m->reqTimerArmed = 0;
  for (auto *n = first<fenlE_Node>(&m->nodeList); n; n = next(&m->nodeList, n)) Node_sendPending(n);
}

}  // extern "C"
