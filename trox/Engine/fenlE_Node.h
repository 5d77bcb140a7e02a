// The node layer of the Fenl engine: one node per peer (and the broadcast
// pseudo-node for the group), the reassembly queues, the receive path with
// its sequence checks, and the sending machinery: sequence numbers and the
// hold wheel, ACK and RXMTREQ batching, retransmission and DISCARD, NULL and
// HEARTBEAT packets, heartbeat watch and congestion detection, all driven by
// the node tick.
#ifndef TROX_ENGINE_FENLE_NODE_H
#define TROX_ENGINE_FENLE_NODE_H

#include <stdbool.h>
#include <stdint.h>

#include "Engine/fenlE_Engine.h"
#include "transport_utils/kytHash.h"

#ifdef __cplusplus
extern "C" {
#endif

// Statistics indexes shared by every module's block.
enum {
  FENLE_ST_NET_OUT = 0,
  FENLE_ST_NET_OUT_BC = 1,
  FENLE_ST_NET_OUT_PP = 2,
  FENLE_ST_NET_IN = 3,
  FENLE_ST_NET_IN_BC = 4,
  FENLE_ST_NET_IN_PP = 5,
  FENLE_ST_BC_DATA_QUEUED = 6,
  FENLE_ST_PP_DATA_QUEUED = 7,
  FENLE_ST_BC_DATA_RCVD = 8,
  FENLE_ST_PP_DATA_RCVD = 9,
  FENLE_ST_ACK_SENT = 10,
  FENLE_ST_ACK_NUMS = 11,
  FENLE_ST_ACK_RCVD = 12,
  FENLE_ST_ACKED_BY_PEERS = 13,
  FENLE_ST_PP_RELEASED = 14,
  FENLE_ST_REQ_DELAYED = 15,
  FENLE_ST_REQ_CANCELLED = 16,
  FENLE_ST_REQ_SENT = 17,
  FENLE_ST_REQ_NUMS = 18,
  FENLE_ST_REQ_REPEAT_SENT = 19,
  FENLE_ST_REQ_REPEAT_NUMS = 20,
  FENLE_ST_BC_RXMT_RCVD = 21,
  FENLE_ST_DISCARD_RCVD = 22,
  FENLE_ST_REQ_RCVD = 23,
  FENLE_ST_BC_REQUESTED = 24,
  FENLE_ST_REQ_RCVD_RXMT = 25,
  FENLE_ST_BC_REQUESTED_RXMT = 26,
  FENLE_ST_BC_RESENT = 27,
  FENLE_ST_DISCARD_SENT = 28,
  FENLE_ST_NULL_SENT = 29,
  FENLE_ST_NULL_RCVD = 30,
  FENLE_ST_HB_SENT = 31,
  FENLE_ST_HB_RCVD = 32,
  FENLE_ST_PP_RXMT_RCVD = 33,
  FENLE_ST_PP_RESENT = 34,
  FENLE_ST_PP_TIMEOUT = 35,
  FENLE_ST_REQPP_RCVD = 36,
  FENLE_ST_REQPP_SENT = 37,
  FENLE_ST_IN_FILTERED = 47,
  FENLE_ST_IN_UNKNOWN = 48,
  FENLE_ST_STALE_BC = 49,
  FENLE_ST_STALE_PP = 50,
  FENLE_ST_STALE_PP_RXMT = 51,
  FENLE_ST_OWN_PKT = 53,
  FENLE_ST_BC_MISORDER = 54,
  FENLE_ST_PP_MISORDER = 55,
  FENLE_ST_BC_GAPS = 56,
  FENLE_ST_PP_GAPS = 57,
  FENLE_ST_BC_RESYNC = 58,
  FENLE_ST_DISCARD_RCVD2 = 59,
  FENLE_ST_INCOMPLETE = 60
};

// Node statistics record positions.
enum {
  FENLE_NS_SERVED = 0,
  FENLE_NS_DISCARD_RCVD = 1,
  FENLE_NS_BC_DATA_RCVD = 2,
  FENLE_NS_PP_DATA_RCVD = 3,
  FENLE_NS_BC_RXMT_RCVD = 4,
  FENLE_NS_PP_RXMT_RCVD = 5,
  FENLE_NS_REQ_NUMS = 6,
  FENLE_NS_DISCARD_SENT = 7,
  FENLE_NS_BC_DATA_SENT = 8,
  FENLE_NS_PP_DATA_SENT = 9,
  FENLE_NS_BC_RESENT = 10,
  FENLE_NS_PP_RESENT = 11,
  FENLE_NS_PP_TIMEOUT = 12,
  FENLE_NS_SERVED_RXMT = 17,
  FENLE_NS_REQ_RCVD = 18,
  FENLE_NS_REQ_RCVD_RXMT = 19,
  FENLE_NS_REQPP_RCVD = 20,
  FENLE_NS_REQ_REPEAT_NUMS = 21,
  FENLE_NS_REQ_SENT = 22,
  FENLE_NS_REQ_REPEAT_SENT = 23,
  FENLE_NS_REQ_CANCELLED = 24,
  FENLE_NS_REQ_DELAYED = 25,
  FENLE_NS_REQPP_SENT = 26,
  FENLE_NS_PP_RELEASED = 27,
  FENLE_NODE_STATS = 28
};

// A header range longer than this (or than maxBcGap when larger) is refused.
enum { FENLE_MAX_RANGE = 4096 };

typedef struct fenlE_ReassemblyQ {
  fenlCW_List msgs;  // ordered by msgNum
  uint32_t userExpectedSN;
  uint32_t unsync;
  // Synchronized on a number a NULL or HEARTBEAT announced, nothing
  // delivered since: DATA sent before the announcement may still arrive.
  uint32_t announced;
  const char *name;  // "BC" or "PP"
  // Statistics indexes of misordering, message gaps, stale and stale
  // retransmitted packets (-1: not kept).
  int misorderIdx, gapIdx, staleIdx, staleRxmtIdx;
} fenlE_ReassemblyQ;

typedef struct fenlE_Node {
  kyt_dlink hashLink;
  fenlCW_Link listLink;
  fenlE_Engine *engine;
  fenlE_Addr addr;
  fenlCW_List outboundQ;     // packets by queueLink
  fenlCW_List inboundQ;      // messages by link
  fenlCW_List rxmtReqSentQ;  // request entries by holdLink
  fenlCW_List pendingQ;      // request entries by holdLink
  fenlCW_List dataSentQ;     // DATA packets by holdLink
  fenlE_Pkt *ack;
  uint32_t ackPos;
  uint32_t ackCount;
  uint32_t ackLast;  // the number added last
  uint32_t lastDeliveredPP;
  uint32_t peerLastDelivered;
  fenlE_Pkt *req;
  uint32_t reqPos;
  uint32_t reqCount;
  uint32_t nextSeq;
  uint32_t expectedBC;
  uint32_t expectedPP;
  // Past the furthest point-to-point number heard from the peer's live run
  // (ppHeardKnown: one was, since the stream last stood anywhere else): a
  // fragment heard before the stream started and dropped then still shows
  // how far the run went when a restart ends its stream.
  bool ppHeardKnown;
  uint32_t ppHeardUpTo;
  // Past the furthest broadcast DATA refused for want of room (bcRefusedKnown:
  // one was, of the run whose start is bcRefusedStart): its stream's tail
  // when the peer's closing announcements were lost.
  // The run the node left (its start tailPendingStart) still awaited
  // numbers past its last message handed, on the broadcast or the
  // point-to-point stream: reported as lost once that run is over for good
  // (the node takes another run's DATA, leaves it for a third, or goes),
  // not while the node may still turn back to it.
  bool tailPendingBC, tailPendingPP;
  uint32_t tailPendingStart;
  // A datagram of the run numbered behind where its broadcast stream stands,
  // met past the resync time, not yet confirmed by one that follows on from
  // it (see checkBC): its next number, and whether it was a DATA.
  struct {
    bool known, wasData;
    uint32_t start, next;
  } behindCand;
  // A refused DATA past a gap of its stream, not yet confirmed by a second
  // datagram (see refusedTaken), broadcast and point-to-point.
  struct {
    bool known;
    uint32_t start, seq;
  } refusedCandBC, refusedCandPP;
  bool bcRefusedKnown;
  uint32_t bcRefusedStart;
  uint32_t bcRefusedUpTo;
  uint32_t discardUpTo;
  uint32_t newNode;
  bool bcLone;  // the broadcast stream's place set by one DATA alone, nothing after it in place
  uint32_t mode;
  fenlE_Msg *curMsg;
  fenlE_ReassemblyQ bcQ;
  fenlE_ReassemblyQ ppQ;
  char name[64];
  int32_t resyncCountdown;
  uint32_t reqsThisTick;
  uint32_t resendsThisTick;
  int32_t hbCountdown;
  uint32_t hbMissed;
  uint32_t toBeRemoved;
  uint32_t haveSenderStart;
  uint32_t senderStart;
  // Set once a HEARTBEAT, NULL or DATA packet came from the node: only such
  // a node is answered with DISCARD (a request names its own source).
  uint32_t heard;
  // Set once a DATA packet came from the node (every channel peer sends one
  // with its join), kept by the reassembly or not: only such a node's
  // retransmission requests, gaps and unanswered packets count for
  // congestion, and only its dropped statuses are reported as an overflow.
  bool dataSeen;
  // Statuses about the node dropped at a user's status limit before it sent
  // DATA, and the user slots that dropped them (slot 31 and above share the
  // last bit): reported as an overflow to those users if it ever does.
  uint32_t strangerDrops;
  uint32_t strangerDropSlots;
  // The node's place on the module's onceHeard (heard at most once and not
  // with DATA, in creation order) or, once heard again or with DATA
  // (oftenHeard set), oftenHeard (least recently heard first) list, and the
  // full tick it was last heard at.
  fenlCW_Link ageLink;
  uint32_t lastHeard;
  uint8_t timesHeard;  // up to 2
  bool oftenHeard;
  // DATA packets held in the two reassembly queues; a node holding some is
  // on the module's reassemblyHolders list by this link.
  fenlCW_Link holdersLink;
  uint32_t reassemblyHeld;
  // Made by a send before anything came from its address: it is sent a
  // NULL once it is first heard.
  bool madeBySend;
  // Point-to-point numbers were used with the node: a DATA was sent to it
  // or came from it (kept when the node is removed and made again).
  bool ppNumbered;
  // The broadcast number of the last NULL heard from it that started its
  // point-to-point stream to this side again (ppRestartSeen: one was).
  bool ppRestartSeen;
  uint32_t ppRestartSeq;
  // A synchronized point-to-point stream moved forward by such a NULL, and
  // where it stood (ppJumpFrom, lastDeliveredPP then): until a DATA of the
  // new stream comes, a DATA that goes on from there shows that the NULL
  // was not the peer's (forged by another host), and the stream goes back.
  // ppJumpFrom is kept (ppFromKnown) for any such NULL met by a synchronized
  // stream: a later NULL naming an earlier start moves it no further back.
  bool ppJumpPending, ppFromKnown;
  uint32_t ppJumpFrom, ppJumpLastDelivered;
  // Where the receiving side stood in the run of the peer that the last
  // reset left (its sender start, at full tick leftAt): a packet of the
  // peer's earlier run delayed past its restart turns the node back to
  // that run and the next packet of the later run forward again, and each
  // turn soon after the one before takes up where that run was left.
  struct {
    bool have;
    uint32_t senderStart, leftAt;
    uint8_t newNode, bcUnsync, bcAnnounced, ppUnsync, ppRestartSeen, tookData, ppHeardKnown;
    uint32_t expectedBC, bcUserExpectedSN, expectedPP, ppUserExpectedSN, lastDeliveredPP;
    uint32_t ppRestartSeq, discardUpTo, ppHeardUpTo;
  } leftRun;
  // The node turned to a run of its peer that opened before the run it was
  // hearing, while that run was heard lately: most likely a datagram of an
  // earlier run delayed past the peer's restart. The point-to-point stream
  // sent to the peer goes on; it starts again only if the earlier run is
  // all that is heard for longer than the resync time (the peer's clock was
  // set back), unless it was sent numbers since the turn (deferredFrom,
  // the next number then): those went on the stream it holds.
  bool restartDeferred;
  // DATA of the current run taken (not dropped as an earlier run's).
  bool tookData;
  // The start of the latest run of the peer whose DATA was taken: no turn
  // goes back to a run that opened before it.
  bool haveTakenStart;
  uint32_t takenStart;
  uint32_t deferredFrom;
  // DATA dropped while the node was turned to an earlier run (broadcast,
  // point-to-point): reported should that run be taken up after all.
  bool droppedDeferredBC, droppedDeferredPP;
  // A DATA that would make the node give up where it stands (one of a
  // later run, or one of the current run beyond any gap the peer could
  // leave), held until another datagram of its run confirms it (heldAhead:
  // it is of the current run, confirmed by a broadcast number past it) or
  // one of the current run in its expected place proves it false. One per
  // node; the held DATA is not counted as heard.
  fenlE_Pkt *held;
  bool heldAhead;
  // The last held DATA proved false (broadcast, point-to-point), its run
  // and when: reported should that run be taken up soon after all.
  bool heldDroppedBC, heldDroppedPP;
  uint32_t heldDroppedStart, heldDroppedAt;
  uint32_t stats[FENLE_NODE_STATS];
} fenlE_Node;

typedef struct fenlE_NodeModule {
  fenlE_Engine *engine;
  KytHashTable nodeTable;  // by address record
  fenlCW_List nodeList;    // creation order, by listLink
  fenlE_Node *bcNode;      // the broadcast pseudo-node
  uint32_t stats[64];
  uint32_t ready;
  uint32_t reqTimerArmed;
  fenlCW_List outbound;  // packets of all nodes during a tick
  fenlCW_List inbound;   // messages of all nodes during a tick
  kyt_lock lock;
  KytHashTable sentBC;  // held broadcast DATA by seqNum
  KytHashTable sentPP;  // held point-to-point DATA by address and seqNum
  fenlCW_List *wheel;   // tbchold slots
  uint32_t wheelSize;
  uint32_t wheelPos;
  fenlCW_List rxmtList;  // recently retransmitted, by rxmtLink
  uint32_t discardEdge;
  int32_t nullCountdown;
  uint16_t nullCount;
  int32_t hbSendCountdown;
  uint32_t hbSendCount;
  uint32_t congested;
  int32_t congWindowCountdown;
  uint32_t congPpResent;
  uint32_t congPpRetransRcvd;
  uint32_t congReqSent;
  uint32_t congReqRcvd;
  uint32_t congScore;
  int32_t subTickCountdown;
  int32_t subTickReload;
  uint32_t removalPending;
  // Options as the node layer uses them (reliable mode off zeroes the holds).
  uint32_t tbchold;
  uint32_t ppAckTicks;
  uint32_t reliable;
  uint32_t rangeLimit;
  // DISCARDs not sent: past a node's budget of the tick, or asked for by a
  // node never heard from.
  uint32_t discardsDropped;
  // Nodes per source address (an unordered map owned by the module), the
  // datagrams dropped because their address had the most nodes allowed,
  // and the table entries that look-ups have compared (a test hook).
  void *perAddress;
  uint32_t nodesRefused;
  uint64_t lookupVisits;
  // The most nodes over all addresses (maxNodes), the nodes made to go to
  // make room for new ones, the new nodes refused because no node could go,
  // and every node removed so far for any reason (read without the lock by
  // fenlE_Node_removedCount). Nodes are ordered for eviction on two lists
  // by ageLink; fullTicks counts the full ticks (the time of lastHeard).
  uint32_t maxNodes;
  uint32_t nodesEvicted;
  uint32_t nodesRefusedAtMax;
  uint64_t nodesRemoved;
  fenlCW_List onceHeard;
  fenlCW_List oftenHeard;
  uint32_t fullTicks;
  // DATA packets held in the reassembly queues of all nodes, bounded by
  // reassemblyLimit: when full, a node within its equal share takes room
  // from the node furthest beyond its share (that node's newest unfinished
  // message first); a node beyond its share has its packet refused.
  fenlCW_List reassemblyHolders;  // nodes holding packets, by holdersLink
  uint32_t reassemblyHeld;
  uint32_t reassemblyLimit;
  // No node holds more (it may be less once packets went): when it is within
  // the share, no node is beyond it and the nodes need not be walked.
  uint32_t reassemblyHeldMost;
  uint32_t reassemblyRefused;  // packets refused
  uint32_t reassemblyEvicted;  // messages dropped to make room
  // The point-to-point numbering of removed nodes (an owned table by
  // address record, at most maxNodes entries, the oldest forgotten first):
  // a node made again for the same address continues it.
  void *removedPP;
} fenlE_NodeModule;

fenlE_NodeModule *fenlE_Node_init(fenlE_Engine *engine);
void fenlE_Node_cleanup(fenlE_NodeModule *module);

// The receive entry (takes the packet's reference).
void fenlE_Node_doInbound(fenlE_Engine *engine, fenlE_Pkt *pkt);
// Sends a complete outbound message (takes its reference): the node layer's
// part of the send path. targetUser receives the statuses of a refused send.
void fenlE_Node_doOutbound(fenlE_Engine *engine, void *targetUser, fenlE_Msg *msg);
// One clock tick (full or sub-tick, by the sub-tick countdown).
void fenlE_Node_tick(fenlE_Engine *engine);
// Sends the pending requests of every node (the request timer).
void fenlE_Node_requestTimer(fenlE_Engine *engine);

// The node of an address record, made when there is none; at the most
// nodes (maxNodes) another goes to make room, or none is made (null).
fenlE_Node *Node_lookup(fenlE_Engine *engine, const fenlE_Addr *addr);
// A new node (not yet in the table): reset, which raises FENL_REBOOT, and a
// NULL queued to it.
fenlE_Node *Node_construct(fenlE_Engine *engine, const fenlE_Addr *addr);
// A STATUS message (one of the fifteen FENL_ codes, else none).
fenlE_Msg *fenlE_StatusMsg_construct(fenlE_Engine *engine, uint32_t code, uint32_t nodeId,
                                     uint32_t value, void *targetUser);
void Node_recvDATA(fenlE_Node *node, fenlE_Pkt *pkt);
// Takes the head message off a reassembly queue, noting misordering and gaps.
fenlE_Msg *Node_reassemblyQdequeue(fenlE_Node *node, fenlE_ReassemblyQ *q);
// Drops the expired incomplete messages at the head of a queue.
void Node_discardIncompleteMsgs(fenlE_Node *node, fenlE_ReassemblyQ *q);
fenlE_Node *Node_find(fenlE_Engine *engine, const fenlE_Addr *addr);  // no creation
void Node_sendSTATUS(fenlE_Node *node, uint32_t code, uint32_t nodeId, uint32_t value,
                     void *targetUser);
void Node_remove(fenlE_Node *node);
// A peer timed out: its streams delivered, what they await reported, and
// the awaited numbers passed over.
// What a node turned to an earlier run dropped of it, reported as missed
// (the run may be a restart with its clock set back), and the record cleared.
void Node_reportDroppedDeferred(fenlE_Node *node);
void Node_finishSilentPeer(fenlE_Node *node);
// The close of this engine: NULLs to the group naming the next broadcast
// number, so that readers learn of the last messages and, unrepaired,
// report them.
void fenlE_Node_announceClose(fenlE_Engine *engine, uint32_t copy);
const char *Node_name(fenlE_Node *node);

// Sending machinery (under the node module lock).
void Node_queueOutboundDATA(fenlE_Node *node, fenlE_Pkt *pkt);
void Node_sendACK(fenlE_Node *node, fenlE_Pkt *data);
void Node_flushACK(fenlE_Node *node);
void Node_sendRXMTREQ(fenlE_Node *node, uint32_t first, uint32_t end);
void Node_sendRXMTREQPP(fenlE_Node *node, uint32_t first, uint32_t end);
void Node_packRXMTREQ(fenlE_Node *node, uint32_t n, int repeat);
void Node_flushRXMTREQ(fenlE_Node *node, int repeat);
void Node_serviceRXMTREQ(fenlE_Node *node, uint32_t n, int flag);
void Node_resendPkt(fenlE_Node *node, fenlE_Pkt *pkt);
void Node_sendDISCARD(fenlE_Node *node, uint32_t n);
void Node_sendNULL(fenlE_Node *node, const fenlE_Addr *dest);
// A NULL to one node (made, restarted or first heard): the broadcast number,
// and the group's NULL schedule left alone. Its msgNum is 0 when this
// side's point-to-point stream to the node starts again (ppStart), at the
// broadcast number it carries or after the numbers already sent, else the
// NULL count (at least 1, as every NULL to the group has).
void Node_sendNULLTo(fenlE_Node *node, bool ppStart);
void Node_sendHB(fenlE_Node *bcNode);
// Delivery: counts gap and incomplete times down on full ticks, settle
// times on every tick, then up to max messages to the node's inboundQ.
void Node_deliver(fenlE_Node *node, int fullTick, int countDown, int max);
void Node_cancelRequest(fenlE_Node *node, uint32_t n);
// Enters a held packet into its sent table (by seqNum, or by address and
// seqNum), which grows as it fills.
void Node_tableInsert(KytHashTable *table, const void *key, fenlE_Pkt *pkt);
// Takes a held packet out of its sent table (only this very packet).
void Node_tableRemove(KytHashTable *table, fenlE_Pkt *pkt);
void Node_sendPending(fenlE_Node *node);

// The engine's nodes as its users see them (each takes the node module
// lock): whether a node of this address record exists, how many there are
// (the broadcast pseudo-node not counted), and the nodes removed so far for
// any reason (time-out, eviction, control command; no lock taken): a user
// that keeps nodes of its own compares it with the value it last saw.
int fenlE_Node_exists(fenlE_Engine *engine, const fenlE_Addr *addr);
uint32_t fenlE_Node_count(fenlE_Engine *engine);
uint64_t fenlE_Node_removedCount(fenlE_Engine *engine);

// Statistics of the node layer.
void fenlE_Node_addStats(fenlE_NodeModule *module, uint32_t *block);
void fenlE_Node_clearStats(fenlE_NodeModule *module);

#ifdef __cplusplus
}
#endif

#endif
