/*
 * Gathers packets into messages and lets several holders share one message by counting references.
 * A message comes from the module's pool and takes packets either by the number they carry or in
 * call order, in which case they are numbered when the last one arrives. The message and each
 * packet in it carry a reference per holder, so taking or giving up a share walks the packet list
 * too. The module's lock guards the message counts and the shared scratch text, but not the packet
 * lists.
 */
#include "Engine/fenlE_Msg.h"

#include <stddef.h>
#include <string.h>

#include "Common/Log/fenl_Log.h"
#include "Engine/fenlE_Engine.h"
#include "transport_utils/kytAlloc.h"

namespace {

struct Held {
  explicit Held(kyt_lock *l) : lock(l) { kyt_lock_enter(lock); }
  ~Held() { kyt_lock_leave(lock); }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
  kyt_lock *lock;
};

// Serves new messages and ones just emptied, so it leaves refCount and desc alone. settleTime
// starts at 2, which zeroing would not give.
void resetFields(fenlE_Msg *msg) {
  msg->totPktInMsg = 0;
  msg->msgNum = 0;
  msg->gapTime = 0;
  msg->incompleteTime = 0;
  msg->settleTime = 2;
  msg->complete = 0;
  msg->targetUser = nullptr;
  msg->msgFlags = 0;
  msg->aboutStranger = nullptr;
}

}  // namespace

extern "C" {

fenlE_MsgModule *fenlE_Msg_init(struct fenlE_Engine *engine, uint32_t maxUsers,
                                uint32_t engPktLimit) {
  auto *m = static_cast<fenlE_MsgModule *>(kytMalloc(sizeof(fenlE_MsgModule)));
  if (!m) return nullptr;
  memset(m, 0, sizeof *m);
  m->engine = engine;
  // Keeps room for at least one user link in each message.
  m->maxUsers = maxUsers ? maxUsers : 1;
  if (kyt_lock_init(&m->lock) != 0) {
    // Freed directly, because fenlE_Msg_cleanup would destroy a lock that was never set up.
    kytFree(m);
    return nullptr;
  }
  // Fixed fields plus one link per user, measured from the start of userLinks so that the declared
  // array length plays no part.
  const uint32_t size =
      uint32_t(offsetof(fenlE_Msg, userLinks) + sizeof(fenlCW_Link) * m->maxUsers);
  // The division rounds down: a limit of 5000 gives 105, and one below 1000 still gives 100.
  m->pool = fenlE_Pool_construct(engine, "Msg", size, 1000, engPktLimit / 1000 + 100, 1);
  if (!m->pool) {
    fenlE_Msg_cleanup(m);
    return nullptr;
  }
  return m;
}

void fenlE_Msg_cleanup(fenlE_MsgModule *m) {
  if (!m) return;
  fenlE_Pool_destroy(m->pool);
  kyt_lock_destroy(&m->lock);
  kytFree(m);
}

fenlE_Msg *fenlE_Msg_construct(fenlE_MsgModule *m, fenlE_Pkt *first) {
  auto *msg = static_cast<fenlE_Msg *>(fenlE_Pool_allocate(m->pool));
  if (!msg) return nullptr;
  memset(msg, 0, offsetof(fenlE_Msg, userLinks) + sizeof(fenlCW_Link) * m->maxUsers);
  msg->engine = m->engine;
  fenlCW_List_init(&msg->pkts, int32_t(offsetof(fenlE_Pkt, msgLink)));
  resetFields(msg);
  // This one reference belongs to the caller.
  msg->refCount = 1;
  if (first) {
    // A packet that already knows its total is placed by number; otherwise it is appended and the
    // message stays open for more.
    if (first->hdr->totPktInMsg) fenlE_Msg_insertPkt(msg, first);
    else fenlE_Msg_appendPkt(msg, first, 1);
  }
  return msg;
}

// Returns 1 when the packet was linked. On 0 it was not, and it stays with the caller. With a
// total of 3 and arrivals 3, 1, 2, packet 3 goes to the tail, 1 and then 2 go before it, and the
// message is complete.
int fenlE_Msg_insertPkt(fenlE_Msg *msg, fenlE_Pkt *pkt) {
  if (msg->complete) return 0;
  const uint8_t nth = pkt->hdr->nthPktInMsg;
  // The first packet sets total and number for the whole message; later packets are not compared
  // with them.
  if (msg->pkts.count == 0) {
    msg->totPktInMsg = pkt->hdr->totPktInMsg;
    msg->msgNum = pkt->hdr->msgNum;
  }
  if (nth == 0 || nth > msg->totPktInMsg) return 0;
  // Find the first packet placed after this one, walking from the tail.
  fenlE_Pkt *after = nullptr;
  // Runs from the head through rising numbers: an equal one means a duplicate, and the first
  // larger one marks the place.
  for (auto *p = static_cast<fenlE_Pkt *>(fenlCW_List_first(&msg->pkts)); p;
       p = static_cast<fenlE_Pkt *>(fenlCW_List_next(&msg->pkts, p))) {
    if (p->hdr->nthPktInMsg == nth) return 0;
    if (p->hdr->nthPktInMsg > nth) {
      after = p;
      break;
    }
  }
  if (after) fenlCW_List_insertBefore(&msg->pkts, after, pkt);
  else fenlCW_List_insertTail(&msg->pkts, pkt);
  if (msg->pkts.count == msg->totPktInMsg) msg->complete = 1;
  return 1;
}

// Returns 1 once the message is complete. Only then is the total known, so only then are all
// headers numbered, three packets as 1, 2 and 3 of 3. Both fields are 8 bits wide, which limits a
// message to 255 packets.
int fenlE_Msg_appendPkt(fenlE_Msg *msg, fenlE_Pkt *pkt, int more) {
  fenlCW_List_insertTail(&msg->pkts, pkt);
  if (more) return 0;
  msg->complete = 1;
  msg->totPktInMsg = uint8_t(msg->pkts.count);
  uint8_t n = 0;
  for (auto *p = static_cast<fenlE_Pkt *>(fenlCW_List_first(&msg->pkts)); p;
       p = static_cast<fenlE_Pkt *>(fenlCW_List_next(&msg->pkts, p))) {
    p->hdr->nthPktInMsg = ++n;
    p->hdr->totPktInMsg = msg->totPktInMsg;
  }
  return 1;
}

fenlE_Pkt *fenlE_Msg_removeFirst(fenlE_Msg *msg) {
  auto *pkt = static_cast<fenlE_Pkt *>(fenlCW_List_popHead(&msg->pkts));
  // An emptied message goes back to its starting values and can be filled again.
  if (msg->pkts.count == 0) resetFields(msg);
  return pkt;
}

fenlE_Pkt *fenlE_Msg_firstPkt(const fenlE_Msg *msg) {
  return static_cast<fenlE_Pkt *>(fenlCW_List_first(&msg->pkts));
}

// Works from whichever packet is at the head: seqNum 102 as the 3rd packet gives 100. With a total
// of 5, fenlE_Msg_lastNum gives 104. An empty message gives 0 for both.
uint32_t fenlE_Msg_firstNum(const fenlE_Msg *msg) {
  const fenlE_Pkt *p = fenlE_Msg_firstPkt(msg);
  return p ? p->hdr->seqNum - p->hdr->nthPktInMsg + 1 : 0;
}

uint32_t fenlE_Msg_lastNum(const fenlE_Msg *msg) {
  const fenlE_Pkt *p = fenlE_Msg_firstPkt(msg);
  return p ? p->hdr->seqNum + msg->totPktInMsg - p->hdr->nthPktInMsg : 0;
}

uint32_t fenlE_Msg_nextNum(const fenlE_Msg *msg) { return fenlE_Msg_lastNum(msg) + 1; }

int fenlE_Msg_isStatus(const fenlE_Msg *msg) {
  const fenlE_Pkt *p = fenlE_Msg_firstPkt(msg);
  return p && p->hdr->pktType == FENL_PKT_STATUS;
}

// The caller must already hold a reference, and the list must not change during the walk, which
// runs outside the lock. The native buffer is counted separately from its packet.
void fenlE_Msg_addRef(fenlE_Msg *msg) {
  fenlE_MsgModule *m = msg->engine->msg;
  {
    Held h(&m->lock);
    msg->refCount++;
  }
  for (auto *p = static_cast<fenlE_Pkt *>(fenlCW_List_first(&msg->pkts)); p;
       p = static_cast<fenlE_Pkt *>(fenlCW_List_next(&msg->pkts, p))) {
    fenlE_Pkt_addRef(p);
    if (p->native) p->module->ops->addRef(p->native);
  }
}

void fenlE_Msg_release(fenlE_Msg *msg) {
  if (!msg) return;
  fenlE_MsgModule *m = msg->engine->msg;
  bool last;
  {
    Held h(&m->lock);
    if (msg->refCount <= 0) return;  // released too often: never freed twice
    last = --msg->refCount == 0;
  }
  if (!last) {
    // Every packet loses the reference this holder had; the list stays.
    for (auto *p = static_cast<fenlE_Pkt *>(fenlCW_List_first(&msg->pkts)); p;) {
      // Fetched before the release, which may free the packet along with its link.
      auto *next = static_cast<fenlE_Pkt *>(fenlCW_List_next(&msg->pkts, p));
      fenlE_Pkt_release(p);
      p = next;
    }
    return;
  }
  while (fenlE_Pkt *p = static_cast<fenlE_Pkt *>(fenlCW_List_popHead(&msg->pkts)))
    fenlE_Pkt_release(p);
  // The text comes from kytMalloc, not from the pool, and the next use of this slot would zero the
  // pointer.
  if (msg->desc) kytFree(msg->desc);
  msg->desc = nullptr;
  fenlE_Pool_free(m->pool, msg);
}

// The text belongs to the message: it lasts until the final release and is overwritten by the next
// call. The caller must not free it, least of all the constant returned when memory runs out.
const char *fenlE_Msg_describe(fenlE_Msg *msg) {
  if (!msg->desc) {
    msg->desc = static_cast<char *>(kytMalloc(FENLE_PKT_DESC_SIZE));
    if (!msg->desc) return "No memory for Msg info buffer!";
  }
  fenlE_MsgModule *m = msg->engine->msg;
  // Held to the end of the function, because every message of the module formats into the same
  // scratch buffer and the copy must be finished first.
  Held h(&m->lock);
  int32_t n = 0;
  fenlE_Pkt *first = fenlE_Msg_firstPkt(msg);
  if (!first) {
    fenl_Log_snprintf(m->scratch, sizeof m->scratch, "Msg-%$a, 0x%04x: with no Pkts%n",
                      static_cast<void *>(msg), msg->msgNum, &n);
  } else if (first->hdr->pktType == FENL_PKT_STATUS) {
    fenl_LogStatus st = {0, 0, 0};
    fenlE_Pkt_getStatus(first, &st.code, &st.node, &st.msgNum);
    fenl_Log_snprintf(m->scratch, sizeof m->scratch, "STATUS Msg-%$a: %$r%n",
                      static_cast<void *>(msg), &st, &n);
  } else if (msg->totPktInMsg == 0) {
    fenl_Log_snprintf(m->scratch, sizeof m->scratch, "%s Msg-%$a, 0x%04x: with %d of ? Pkts%n",
                      fenlE_Pkt_typeName(first->hdr), static_cast<void *>(msg), msg->msgNum,
                      int(msg->pkts.count), &n);
  } else {
    fenl_Log_snprintf(m->scratch, sizeof m->scratch, "%s Msg-%$a, 0x%04x: with %d of %d Pkts%n",
                      fenlE_Pkt_typeName(first->hdr), static_cast<void *>(msg), msg->msgNum,
                      int(msg->pkts.count), int(msg->totPktInMsg), &n);
  }
  fenlE_Pkt_copyDescription(msg->desc, m->scratch);
  return msg->desc;
}

void fenlE_Msg_addStats(fenlE_MsgModule *m, uint32_t *block) {
  // Set from the pool at each collection, while the block itself is added to, so that the other
  // modules' values stay in the sum.
  m->stats[FENLE_STAT_MSG_IN_USE] = fenlE_Pool_numInUse(m->pool);
  for (int i = 0; i < 64; ++i) block[i] += m->stats[i];
}

}  // extern "C"
