// The engine's control commands: identity, option blocks, statistics, pool
// figures, node pages and node information, node removal and the user
// commands. Records are in host byte order, which on this host is
// little-endian (tools on the control port read them as such).
#include <arpa/inet.h>
#include <stddef.h>
#include <string.h>

#include "Common/Log/fenl_Log.h"
#include "Engine/fenlE_Engine.h"
#include "Engine/fenlE_Node.h"
#include "Engine/fenlE_NodeInt.h"
#include "Engine/fenlE_User.h"

// The replies are written into the record's data area at fixed offsets. The longest is the first
// option block at 660 bytes; a full statistics page ends at 28 + 5 x 120 = 628 and a full node
// page at 24 + 64 x 8 = 536. Anything that lengthens a reply has to stay within the record.
static_assert(sizeof(fenlCW_CtlMsg) == 672, "control record is 672 bytes");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "control records are written in host order, which tools read as little-endian");

namespace {

// Holds a lock for the length of a scope, so the early returns in the handlers below release it
// too. Copying is deleted because a copy would leave the same lock a second time.
struct Held {
  explicit Held(kyt_lock *l) : lock(l) { kyt_lock_enter(lock); }
  ~Held() { kyt_lock_leave(lock); }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
  kyt_lock *lock;
};

// The arguments are evaluated only when the level is on, so costly ones such as
// fenlE_Msg_describe() cost nothing otherwise; they must therefore have no side effects the caller
// relies on. The do/while makes the macro one statement, usable in an if/else without braces.
#define CTL_LOG(level, text, fn, ...)                                                     \
  do {                                                                                    \
    if (logOn(level))                                                                     \
      fenl_Log_printErr(nullptr, (level), (text), __FILE__, (fn), __LINE__, __VA_ARGS__); \
  } while (0)

// Going through memcpy means an offset need not be aligned for a 32-bit access.
void put32(uint8_t *data, uint32_t off, uint32_t v) { memcpy(data + off, &v, 4); }
uint32_t get32(const uint8_t *data, uint32_t off) {
  uint32_t v;
  memcpy(&v, data + off, 4);
  return v;
}
void putAddr(uint8_t *data, uint32_t off, const fenlE_Addr &a) { memcpy(data + off, &a, 8); }
fenlE_Addr getAddr(const uint8_t *data, uint32_t off) {
  fenlE_Addr a;
  memcpy(&a, data + off, 8);
  return a;
}

// The option blocks field by field at their natural offsets; the bytes
// between and after the fields are zero.
#define FENL_CFG1_FIELDS(F)                                                                      \
  F(nodeId)                                                                                      \
  F(name) F(nodeAddress) F(sendPort) F(sendBindPort) F(recvPort) F(ppPort) F(maxPktSize)         \
      F(userInboundLimit) F(ppRetransTicks) F(ppRetransCount) F(reqRetryCount) F(reqRetryTicks)  \
          F(bcResendHoldTicks) F(maxBcGap) F(tbchold) F(ppAckTicks) F(bitmapFilterOn)            \
              F(toidFilterOn) F(fromidFilterOn) F(hashidFilterOn) F(pktLimitHigh) F(pktLimitLow) \
                  F(engPktLimit) F(rcvBufKB) F(sndBufKB) F(logMaxSize) F(logMaxBackups)          \
                      F(netAddress) F(netMask) F(arbWindow) F(maxUsers) F(useUserToEngineThr)    \
                          F(reuseAddr) F(acceptAllNetworks) F(nodeKeyByAddress) F(netFlags)      \
                              F(mcastTtl) F(mcastInterface) F(sendAddress) F(recvAddresses)
#define FENL_CFG2_FIELDS(F)                                                                        \
  F(logLevel)                                                                                      \
  F(ipMultInterface) F(logFile) F(congestionDetect) F(useClockPeriod) F(reliableFlags)             \
      F(congWeightPpResend) F(congWeightPpRetransRcvd) F(congWeightReqSent) F(congWeightReqRcvd)   \
          F(congBeginThreshold) F(congEndThreshold) F(congWindow) F(clockPeriod) F(reqDelayRange)  \
              F(statusMask) F(supportOutOfOrderPacket) F(ctlPort) F(reqPerTick) F(resendPerTick)   \
                  F(ackBatch) F(reqBatch) F(mcastSendInterface) F(secondAddress) F(heartbeatFlags) \
                      F(heartbeatPeriod) F(heartbeatCount) F(statusHoldoff)

// Copies named fields rather than the whole struct, so padding goes out as zero and not as
// whatever was in memory. For instance, the two bytes between the 16-bit maxBcGap and the 32-bit
// tbchold stay zero. A field added to the struct is reported only once it is in the field list as
// well.
void block1(const FenlConfig &c, uint8_t *out) {
  memset(out, 0, sizeof(FenlConfig));
#define F(f) memcpy(out + offsetof(FenlConfig, f), &c.f, sizeof c.f);
  FENL_CFG1_FIELDS(F)
#undef F
}
// The field list ends at statusHoldoff, so reqDelaySeed and the limits after it read as zero here
// whatever the engine's copy holds.
void block2(const FenlConfig2 &c, uint8_t *out) {
  memset(out, 0, sizeof(FenlConfig2));
#define F(f) memcpy(out + offsetof(FenlConfig2, f), &c.f, sizeof c.f);
  FENL_CFG2_FIELDS(F)
#undef F
}

// The 64 receive addresses take 256 bytes and end at 656, and the reserved word makes 660. In the
// second block five 32-bit fields and 24 reserved bytes follow offset 604: 604 + 20 + 24 = 648. A
// field inserted earlier that moves these offsets stops the build.
static_assert(offsetof(FenlConfig, recvAddresses) + 256 == 656, "first block's fields fill 656");
static_assert(offsetof(FenlConfig2, statusHoldoff) + 2 == 604, "second block's fields fill 604");

template <typename T>
T *firstOf(const fenlCW_List *l) {
  return static_cast<T *>(fenlCW_List_first(l));
}
template <typename T>
T *nextOf(const fenlCW_List *l, const T *e) {
  return static_cast<T *>(fenlCW_List_next(l, e));
}

// A node with address zero is left out of pages, as a zero address in the cursor means that no
// cursor was given. The counter is unsigned, so threshold 0 lets every other node through.
bool listed(fenlE_Node *n, uint32_t threshold) {
  return n->addr.address != 0 && n->stats[FENLE_NS_SERVED] >= threshold;
}

// Counts the whole list, including nodes that listed() leaves out, so the figure can differ from
// the number of entries a tool collects over its pages. The caller holds the node lock.
uint32_t countNodes(fenlE_NodeModule *m) {
  uint32_t n = 0;
  for (auto *x = firstOf<fenlE_Node>(&m->nodeList); x; x = nextOf(&m->nodeList, x)) ++n;
  return n;
}

// Where a continuing page starts: the node after the one named in the
// cursor, with the entries listed before it (the pseudo-node's entry
// included). Null with status 1 logged when the cursor names no node.
bool resume(fenlE_Engine *e, const fenlE_Addr &last, int pageSize, uint32_t threshold,
            fenlE_Node **from, uint32_t *before) {
  // The caller holds the node lock and sets the status itself. On false, neither output has been
  // written.
  fenlE_NodeModule *m = e->node;
  if (last.address == 0) {
    CTL_LOG(FENL_LOG_WARNING, FENL_LT_WARNING, "fenl_Engine_control()",
            "No lastNodeId when accessing more than %d nodes.\n", pageSize);
    return false;
  }
  // The group address is refused as a cursor without a look-up.
  fenlE_Node *node = last.address == FENL_ADDR_GROUP
                         ? nullptr
                         : static_cast<fenlE_Node *>(kytHashTableFind(&m->nodeTable, &last));
  if (!node) {
    CTL_LOG(FENL_LOG_WARNING, FENL_LT_WARNING, "fenl_Engine_control()",
            "lastNodeAddr %d %d not found in HashTbl.\n", int(last.address), int(last.port));
    return false;
  }
  // Starts at 1 for the pseudo-node's entry on the first page, then counts listed nodes up to and
  // including the cursor. If a first page of 64 ended at the 63rd listed node, this gives 64. It
  // is recounted from the present list, so nodes that came or went between pages shift it.
  uint32_t k = 1;
  for (auto *x = firstOf<fenlE_Node>(&m->nodeList); x; x = nextOf(&m->nodeList, x)) {
    if (listed(x, threshold)) ++k;
    if (x == node) break;
  }
  *before = k;
  *from = nextOf(&m->nodeList, node);
  // The start may still be null, when the cursor names the last node; the page then comes out
  // empty, which is not an error.
  return true;
}

// Looks for a node that would really be listed, so the "more" flag is not raised when only skipped
// nodes remain. A null start gives false.
bool anyAfter(fenlE_NodeModule *m, fenlE_Node *n, uint32_t threshold) {
  for (auto *x = n ? nextOf(&m->nodeList, n) : nullptr; x; x = nextOf(&m->nodeList, x))
    if (listed(x, threshold)) return true;
  return false;
}

// Command 12: a page of up to 64 address records.
void nodePage(fenlE_Engine *e, fenlCW_CtlMsg *ctl) {
  // Offsets in the data: 0 entries on this page, 4 entries so far, 8 nodes in the list, 12 cursor
  // address, 20 "more" flag, 24 the address records. The cursor and the flag are both input and
  // output: a tool sends the record back unchanged to get the next page.
  enum { PAGE = 64 };
  uint8_t *d = ctl->data;
  fenlE_NodeModule *m = e->node;
  // Held for the whole page, so that the count, the entries and the flag agree. It is released
  // between pages, which is why the cursor is an address to look up again and not a pointer.
  Held h(&m->lock);
  const bool more = get32(d, 20) != 0;
  uint32_t entries = 0, before = 0;
  fenlE_Node *from;
  // The pseudo-node takes the first slot of the first page, which leaves 63 for nodes from the
  // list.
  if (!more) {
    putAddr(d, 24, m->bcNode->addr);
    entries = 1;
    from = firstOf<fenlE_Node>(&m->nodeList);
  } else if (!resume(e, getAddr(d, 12), PAGE, 0, &from, &before)) {
    // Clearing the flag ends a tool's paging loop; the rest of the data stays as it was sent.
    put32(d, 20, 0);
    ctl->status = 1;
    return;
  }
  put32(d, 8, countNodes(m));
  fenlE_Node *lastListed = nullptr;
  for (fenlE_Node *x = from; x && entries < PAGE; x = nextOf(&m->nodeList, x)) {
    if (!listed(x, 0)) continue;
    putAddr(d, 24 + 8 * entries++, x->addr);
    lastListed = x;
  }
  const bool full = entries == PAGE;
  // The cursor moves only on a full page, as a shorter one has reached the end of the list.
  if (full && lastListed) putAddr(d, 12, lastListed->addr);
  // Unused slots are cleared, or addresses from the previous page would still show in a record
  // that is sent back.
  for (uint32_t i = entries; i < PAGE; ++i) putAddr(d, 24 + 8 * i, fenlE_Addr{0, 0, 0});
  put32(d, 0, entries);
  put32(d, 4, before + entries);
  put32(d, 20, full && lastListed && anyAfter(m, lastListed, 0) ? 1 : 0);
}

// An entry is 120 bytes: 8 of address and 112 of counters, room for 28 of them. Entry 2 thus
// starts at 28 + 240 = 268.
void nodeStatsEntry(uint8_t *d, uint32_t index, const fenlE_Addr &a, const uint32_t *stats) {
  uint8_t *p = d + 28 + 120 * index;
  memcpy(p, &a, 8);
  memcpy(p + 8, stats, 4 * FENLE_NODE_STATS);
}

// Command 21: the engine-wide summary and node statistics, five a page.
void statsPage(fenlE_Engine *e, fenlCW_CtlMsg *ctl) {
  // Offsets in the data: 0 threshold, 4 entries on this page, 8 entries so far, 12 nodes in the
  // list, 16 cursor address, 24 "more" flag, 28 the entries. The threshold is never overwritten
  // and must stay the same from page to page, since resume() counts the earlier entries with it.
  enum { PAGE = 5 };
  // Maps each node counter to its place in the engine-wide totals, so the summary can share the
  // layout of a node entry. Slot 0 takes total[24]; slots 13 to 16 hold -1, have no total and are
  // reported as zero.
  static const int summary[FENLE_NODE_STATS] = {24, 22, 8,  9,  21, 33, 18, 28, 6,  7,
                                                27, 34, 35, -1, -1, -1, -1, 26, 23, 25,
                                                36, 20, 17, 19, 16, 15, 37, 14};
  uint8_t *d = ctl->data;
  const uint32_t threshold = get32(d, 0);
  const bool more = get32(d, 24) != 0;
  uint32_t total[64];
  // Only the first page carries the summary, so later pages leave the array unfilled and must not
  // read it. The totals are gathered before the node lock is taken and so are slightly older than
  // the node entries.
  if (!more) fenlE_Engine_collectStats(e, total);
  fenlE_NodeModule *m = e->node;
  Held h(&m->lock);
  uint32_t entries = 0, before = 0;
  fenlE_Node *from;
  if (!more) {
    uint32_t s[FENLE_NODE_STATS];
    for (int i = 0; i < FENLE_NODE_STATS; ++i) s[i] = summary[i] < 0 ? 0 : total[summary[i]];
    // The summary goes out under the pseudo-node's address and is not subject to the threshold.
    nodeStatsEntry(d, entries++, m->bcNode->addr, s);
    from = firstOf<fenlE_Node>(&m->nodeList);
  } else if (!resume(e, getAddr(d, 16), PAGE, threshold, &from, &before)) {
    put32(d, 24, 0);
    ctl->status = 1;
    return;
  }
  put32(d, 12, countNodes(m));
  fenlE_Node *lastListed = nullptr;
  for (fenlE_Node *x = from; x && entries < PAGE; x = nextOf(&m->nodeList, x)) {
    if (!listed(x, threshold)) continue;
    nodeStatsEntry(d, entries++, x->addr, x->stats);
    lastListed = x;
  }
  const bool full = entries == PAGE;
  if (full && lastListed) putAddr(d, 16, lastListed->addr);
  // With two entries this clears 360 bytes from offset 268, up to 628; with five the length is
  // zero.
  memset(d + 28 + 120 * entries, 0, 120 * (PAGE - entries));
  put32(d, 4, entries);
  put32(d, 8, before + entries);
  put32(d, 24, full && lastListed && anyAfter(m, lastListed, threshold) ? 1 : 0);
}

// Logs up to limit messages of one queue, describing each by its first packet. The reassembly
// queue argument picks the heading: the node's bcQ, another one taken as PP, or null for a plain
// queue named by the text argument. The flag is set but never cleared here, so one variable can
// gather the answer over several calls. The caller holds the node lock.
void dumpQueue(fenlE_Node *node, const fenlCW_List *q, const char *what, uint32_t requested,
               uint32_t limit, const fenlE_ReassemblyQ *rq, uint32_t *listedAny) {
  uint32_t i = 0;
  for (auto *msg = firstOf<fenlE_Msg>(q); msg && i < limit; msg = nextOf(q, msg)) {
    ++i;
    *listedAny = 1;
    // A message may have no packet yet; zeroed headers and a zero address then stand in, so the
    // log calls below need no null checks.
    fenlE_Pkt *p = fenlE_Msg_firstPkt(msg);
    Brumehdr b;
    memset(&b, 0, sizeof b);
    if (p) fenlE_Pkt_brumehdr(p, &b);
    FENLhdr hz;
    memset(&hz, 0, sizeof hz);
    const FENLhdr *hd = p ? p->hdr : &hz;
    const fenlE_Addr a = p ? p->addr : fenlE_Addr{0, 0, 0};
    const uint32_t ip = ntohl(a.address);
    if (rq && rq == &node->bcQ) {
      CTL_LOG(
          FENL_LOG_DEBUG, FENL_LT_DEBUG, "fenl_Engine_control()",
          "\n %d:  %d of %d msgs on BC reassemblyQ for Node %d:\n\t "
          "BCreassemblyQ.userExpectedSN : %d\n  Pkt info (1st only):\n\t FENLhdr.pktType\t\t  : "
          "%s\n\t FENLHdr.seqNum\t\t   : %d\n\t FENLhdr.msgNum\t\t   : %d\n\t "
          "FENLhdr.nthPktInMsg\t  : %d (n)\n\t FENLhdr.totPktInMsg\t  : %d (m)\n\t "
          "FENLhdr.version\t\t  : 0x%x\n\t FENLhdr.flags\t\t\t: 0x%x\n  Msg info:\n   %s\n\t IP "
          "addr : %$i - Port No.: 0x%x\n\t Is msg complete?\t\t : %s\n\t Msg gap time\t\t\t : "
          "%d\n\t Msg Incomplete time\t  : %d\n  Brume info:\n\t Brumehdr.protocolId\t   : "
          "%d\n\t Brumehdr.version\t\t  : %d\n\t Brumehdr.fromId.nodeId\t: %d\n\t "
          "Brumehdr.fromId.logicalId : %d\n\t Brumehdr.toId.nodeId\t  : %d\n\t "
          "Brumehdr.toId.logicalId   : %d\n",
          int(i), int(i), int(q->count), int(requested), int(rq->userExpectedSN),
          fenlE_Pkt_typeName(hd), int(hd->seqNum), int(hd->msgNum), int(hd->nthPktInMsg),
          int(hd->totPktInMsg), unsigned(hd->version), unsigned(hd->flags), fenlE_Msg_describe(msg),
          ip, unsigned(a.port), msg->complete ? "yes" : "no", int(msg->gapTime),
          int(msg->incompleteTime), int(b.protocolId), int(b.version), int(b.fromNodeId),
          int(b.fromLogicalId), int(b.toNodeId), int(b.toLogicalId));
    } else {
      // The heading is formatted apart because it alone differs between the PP and plain queues;
      // the rest of the text is shared.
      char head[160];
      if (rq)
        fenl_Log_snprintf(head, sizeof head,
                          "\n %d:  %d of %d msgs on PP reassemblyQ for Node %d:\n\t "
                          "PPreassemblyQ.userExpectedSN : %d\n",
                          int(i), int(i), int(q->count), int(requested), int(rq->userExpectedSN));
      else
        fenl_Log_snprintf(head, sizeof head, "\n %d:  %d of %d msgs %s for Node %d:\n", int(i),
                          int(i), int(q->count), what, int(requested));
      CTL_LOG(FENL_LOG_DEBUG, FENL_LT_DEBUG, "fenl_Engine_control()",
              "%s  Pkt info (1st only):\n\t FENLhdr.pktType\t\t  : %s\n\t FENLHdr.seqNum\t\t   : "
              "%d\n\t FENLhdr.msgNum\t\t   : %d\n\t FENLhdr.nthPktInMsg\t  : %d (n)\n\t "
              "FENLhdr.totPktInMsg\t  : %d (m)\n\t FENLhdr.version\t\t  : 0x%x\n\t "
              "FENLhdr.flags\t\t\t: 0x%x\n  Msg info:\n   %s\n\t IP addr : %$i\n\t Port No.: "
              "0x%x\n  Brume info:\n\t Brumehdr.protocolId\t   : %d\n\t Brumehdr.version\t\t  : "
              "%d\n\t Brumehdr.fromId.nodeId\t: %d\n\t Brumehdr.fromId.logicalId : %d\n\t "
              "Brumehdr.toId.nodeId\t  : %d\n\t Brumehdr.toId.logicalId   : %d\n",
              head, fenlE_Pkt_typeName(hd), int(hd->seqNum), int(hd->msgNum), int(hd->nthPktInMsg),
              int(hd->totPktInMsg), unsigned(hd->version), unsigned(hd->flags),
              fenlE_Msg_describe(msg), ip, unsigned(a.port), int(b.protocolId), int(b.version),
              int(b.fromNodeId), int(b.fromLogicalId), int(b.toNodeId), int(b.toLogicalId));
    }
  }
}

// Command 16: one node's figures, and its queues in the log when asked.
void nodeInfo(fenlE_Engine *e, fenlCW_CtlMsg *ctl) {
  // Offsets in the data: 0 node address, 8 dump flag, 12 messages to log per queue, 16 whether any
  // were logged, 24 the eight figures.
  uint8_t *d = ctl->data;
  fenlE_Addr a = getAddr(d, 0);
  if (a.address == 0) {
    CTL_LOG(FENL_LOG_ERROR, FENL_LT_ERROR, "fenl_Engine_control()", "%s",
            "No NodeId provided when accessing node info\n");
    ctl->status = 1;
    return;
  }
  fenlE_NodeModule *m = e->node;
  Held h(&m->lock);
  fenlE_Node *n = Node_find(e, &a);
  if (!n) {
    CTL_LOG(FENL_LOG_WARNING, FENL_LT_WARNING, "fenl_Engine_control()",
            "NodeId %u not found in HashTbl. No info available!\n", unsigned(ntohl(a.address)));
    // Wipes the address but keeps the reply port the caller sent.
    putAddr(d, 0, fenlE_Addr{0, 0, a.replyPort});
    ctl->status = 1;
    return;
  }
  const uint32_t dump = get32(d, 8);
  uint32_t limit = get32(d, 12);
  // A limit of zero counts as one, and the limit used is written back for the caller to see.
  if (limit == 0) limit = 1;
  put32(d, 12, limit);
  putAddr(d, 0, n->addr);
  // The order is part of the reply's layout, and the log text below picks the figures by index, so
  // both must change together.
  const uint32_t figures[8] = {n->expectedBC,      n->nextSeq,           n->bcQ.msgs.count,
                               n->ppQ.msgs.count,  n->inboundQ.count,    n->outboundQ.count,
                               n->dataSentQ.count, n->rxmtReqSentQ.count};
  memcpy(d + 24, figures, sizeof figures);
  // Cleared before the early return, so a reply without a dump does not carry an old value.
  put32(d, 16, 0);
  if (!dump) return;
  const uint32_t req = a.address;
  CTL_LOG(FENL_LOG_DEBUG, FENL_LT_DEBUG, "fenl_Engine_control()",
          "Msg Queue Info for NodeId %d follows:\n  Node info:\n\t Node dest address\t\t: port: "
          "0x%x, id: %d\n\t Next expected BC SeqNum  : %d (inbound)\n\t Next SeqNum to "
          "assign\t: %d (outbound)\n\t BCreassemblyQ count\t  : %d\n\t PPreassemblyQ count\t  : "
          "%d\n\t inboundQ count\t\t   : %d\n\t outboundQ count\t\t  : %d\n\t DATAsent Q "
          "count\t\t : %d\n\t RXMTREQsent Q count\t  : %d\n",
          int(req), unsigned(n->addr.port), int(n->addr.address), int(figures[0]), int(figures[1]),
          int(figures[2]), int(figures[3]), int(figures[4]), int(figures[5]), int(figures[6]),
          int(figures[7]));
  uint32_t any = 0;
  // The limit applies to each queue separately: with limit 2, up to six messages are logged.
  dumpQueue(n, &n->bcQ.msgs, "", req, limit, &n->bcQ, &any);
  dumpQueue(n, &n->ppQ.msgs, "", req, limit, &n->ppQ, &any);
  dumpQueue(n, &n->inboundQ, "on the inbound", req, limit, nullptr, &any);
  // The outboundQ holds packets, not messages: its figure above is all there is.
  put32(d, 16, any);
  if (any)
    CTL_LOG(FENL_LOG_DEBUG, FENL_LT_DEBUG, "fenl_Engine_control()",
            "List of msgs on nboundQs for NodeId %d ends <<<<\n\n", int(req));
  else
    CTL_LOG(FENL_LOG_DEBUG, FENL_LT_DEBUG, "fenl_Engine_control()",
            "\n  There were NO msgs queued for NodeId %d\n\n", int(req));
}

// Writes five 32-bit words, 20 bytes, which is why command 15 puts the second pool at offset 20.
void poolFigures(fenlE_Pool *p, uint8_t *out) {
  const uint32_t v[5] = {fenlE_Pool_numAllocated(p), fenlE_Pool_numInUse(p), fenlE_Pool_numFree(p),
                         fenlE_Pool_capacity(p), fenlE_Pool_objSize(p)};
  memcpy(out, v, sizeof v);
}

}  // namespace

extern "C" {

// Runs one command and writes the reply over the request in the same record. The status starts at
// 0; here, 1 means a node or cursor was missing or not found, and 5 a command that is unknown or
// refused. The user may be null, but the engine may not.
void fenl_Engine_control(fenlE_Engine *e, fenlE_User *user, fenlCW_CtlMsg *ctl) {
  const char *userName = user ? user->name : "(none)";
  if (!ctl) {
    CTL_LOG(FENL_LOG_WARNING, FENL_LT_WARNING, "fenl_Engine_control()",
            "null control msg received from user:\n  %s\n", userName);
    return;
  }
  ctl->status = 0;
  uint8_t *d = ctl->data;
  switch (ctl->command) {
    case 4:
      put32(d, 0, e->cfg.nodeId);
      break;
    case 5:
      block1(e->cfg, d);
      break;
    case 6: {
      uint32_t s[64];
      fenlE_Engine_collectStats(e, s);
      memcpy(d, s, sizeof s);
      break;
    }
    case 7:
      fenlE_Engine_clearStats(e);
      break;
    case 8:
    case 9:
    case 10:
    case 11:
    case 25:
      // These commands act on a user, so without one they are refused. The user module gets the
      // status by address and can set its own result.
      if (!user) {
        ctl->status = 5;
        break;
      }
      fenlE_User_control(user, ctl->command, &ctl->status, d);
      break;
    case 12:
      nodePage(e, ctl);
      break;
    case 15:
      poolFigures(e->msg->pool, d);
      poolFigures(e->pkt->pool, d + 20);
      break;
    case 16:
      nodeInfo(e, ctl);
      break;
    case 17:
      fenlE_User_dumpInfo(e);
      break;
    case 19:
      block2(e->cfg2, d);
      break;
    case 20: {
      const fenlE_Addr a = getAddr(d, 0);
      // Neither the group address nor the engine's own node may be removed; this is settled before
      // the lock is taken.
      if (a.address == FENL_ADDR_GROUP || a.address == e->cfg.nodeId) {
        ctl->status = 5;
        break;
      }
      // One hold covers both the look-up and the removal, so the node found cannot be removed by
      // another holder of the lock in between. An address without a node leaves status 0, so
      // repeating a removal does no harm.
      Held h(&e->node->lock);
      if (auto *n = static_cast<fenlE_Node *>(kytHashTableFind(&e->node->nodeTable, &a)))
        Node_remove(n);
      break;
    }
    case 21:
      statsPage(e, ctl);
      break;
    case 26:
      putAddr(d, 0, e->node->bcNode->addr);
      break;
    default:
      CTL_LOG(FENL_LOG_ERROR, FENL_LT_ERROR, "fenl_Engine_control()",
              "invalid control command (%d) received from user:\n  %s\n", int(ctl->command),
              userName);
      ctl->status = 5;
      break;
  }
}

}  // extern "C"
