// The arbitration engine: construction, stamping and sending, the
// arbitrators with their early-packet queues, the users with their bounded
// queues, the tick and the control commands.
#include <pthread.h>
#include <stddef.h>
#include <string.h>

#include "Common/Log/fenl_Log.h"
#include "DLA/fenlDLA.h"
#include "Engine/fenlE_Pkt.h"
#include "Wrapper/Userlevel/C/fenlCW_NativePkt.h"
#include "Wrapper/Userlevel/C/fenlCW_Shims.h"
#include "transport_utils/kytHash.h"

namespace {

enum { FA_BUCKETS = 2000, EARLY_BUCKETS = 10000, GAP_WAIT = 1 };

enum { ST_OVERFLOW = 8, ST_RESYNC = 256, ST_MISSED = 1024 };

// A queued early packet: in the early-packet table and in its arbitrator's
// queue (ordered by distance from the expected number).
struct QNode {
  QNode *prev;
  QNode *next;
  kyt_dlink hashLink;
  void *pkt;
  uint16_t ticksLeft;
  uint32_t seq;
  uint32_t key;
};

struct EarlyKey {
  uint32_t seq;
  uint32_t key;
};

}  // namespace

struct fenlDLA_FA {
  kyt_dlink hashLink;
  uint32_t key;
  uint32_t expected;
  uint32_t ticks;   // since the last packet
  uint32_t silent;  // heartbeat periods without a packet
  fenlDLA_Engine *engine;
  uint32_t first;
  uint32_t heard;  // 1 once a packet set the expected number; start is then known
  uint32_t start;  // sender start of the run heard (compared for equality only)
  uint32_t left;          // 1 once a restart or a heartbeat far off left a run:
  uint32_t leftStart;     // its sender start
  uint32_t leftExpected;  // and the number it would have gone on with
  // DATA of a later run while the run heard is live, held until another
  // datagram of its run confirms the restart (anyone can send one in the
  // source's name); a packet of the run heard in its place drops it.
  void *held;
  // A heartbeat named a number past the expected one (hbAhead 1; 2 once a
  // second heartbeat, its copy from the other network or the next, named
  // it or one past it): DATA before it was lost on every network (the
  // source's last, when it closed). Given up with a missed-messages status
  // once confirmed and hbAheadTicks run out, as a queued packet past a gap
  // is. One heartbeat alone, which any host can send in the source's name,
  // gives up nothing; one naming the expected number (an idle source's,
  // every tick, or one sent before the last DATA and overtaken) or a DATA
  // in order starts the wait again, so that a live source holds it off.
  uint32_t hbAhead;
  uint32_t hbAheadTo;
  uint32_t hbAheadTicks;
  QNode *qHead;
  QNode *qTail;
  uint32_t qCount;
  pthread_mutex_t lock;
  uint32_t stats[FENLDLA_STATS];
};

namespace {

struct UNode {
  UNode *next;
  void *pkt;
};

}  // namespace

struct fenlDLA_User {
  fenlDLA_User *prev;
  fenlDLA_User *next;
  UNode *qHead;
  UNode *qTail;
  uint32_t qCount;
  UNode *freeNodes;
  UNode *nodeBlock;  // the capacity's nodes, made at construction
  uint16_t capacity;
  uint32_t notify;
  pthread_mutex_t lock;
  fenlDLA_Engine *engine;
  uint32_t marks;
  int (*callback)(void *);
  void *arg;
  uint32_t dataReceived;
  uint32_t statusReceived;
  uint32_t lost;
  // Added or removed from inside a callback of its engine's notify walk
  // (under the user-list lock): the change waits on the engine's pending
  // list until the walk has ended. An added user is not on the user list
  // yet (it hears nothing until then); a removed one gets no more packets
  // or callbacks.
  uint32_t adding;
  uint32_t removed;
  fenlDLA_User *nextPending;
};

struct fenlDLA_Engine {
  KytHashTable faTable;
  fenlDLA_User *firstUser;
  fenlDLA_User *lastUser;
  uint32_t userCount;
  pthread_mutex_t userLock;
  pthread_mutex_t faLock;
  pthread_mutex_t sendLock;
  // Held for reading while callbacks are called (without the user-list
  // lock, so that they may read); adding and removing users hold it for
  // writing, so the list does not change under a walk.
  pthread_rwlock_t notifyLock;
  fenlDLA_User *pendingUsers;  // adds and removals waiting for a walk to end (user-list lock)
  void *context;
  uint32_t nextSeq;
  uint16_t gapWait;
  uint16_t maxUsers;
  uint16_t userCapacity;
  uint16_t silenceLimit;
  uint32_t hbPeriod;
  uint32_t window;
  uint32_t dataSent;
  uint32_t pktsSent;
  fenlDLA_SendOp sendOp;
  void *sendArg;
  KytHashTable early;
  QNode *freeNodes;  // linked through next
  uint32_t freeCount;
  uint32_t inUse;
  uint32_t stats[FENLDLA_STATS];
  fenlCW_EngineOps ops;
  uint16_t ppPort;
  uint32_t locksMade;  // bits: 1 fa, 2 user list, 4 send
};

namespace {

#define DLA_LOG(level, text, function, ...) \
  fenl_Log_printErr(nullptr, (level), (text), __FILE__, (function), __LINE__, __VA_ARGS__)

uint32_t nextSeq(uint32_t s) { return s == 0xFFFFFFFFu ? uint32_t(FENLDLA_FIRST_SEQ) : s + 1; }

FENLhdr *header(const fenlDLA_Engine *e, void *pkt, uint8_t **body = nullptr,
                uint32_t **bodyLength = nullptr) {
  uint8_t *buffer = nullptr, *b = nullptr;
  uint32_t *len = nullptr;
  e->ops.viewPacket(pkt, &buffer, &b, &len);
  if (body) *body = b;
  if (bodyLength) *bodyLength = len;
  return reinterpret_cast<FENLhdr *>(buffer);
}

void stamp(fenlDLA_Engine *e, void *pkt, uint8_t type, uint32_t seq) {
  FENLhdr *h = header(e, pkt);
  h->seqNum = seq;
  h->msgNum = 0;
  h->version = FENL_VERSION;
  h->flags = 0;
  h->pktType = type;
  h->hdrLen = FENL_HDR_LEN;
  h->port = e->ppPort;
  h->nthPktInMsg = 0;
  h->totPktInMsg = 0;
}

int earlyEqual(const void *key, const void *record) {
  const auto *k = static_cast<const EarlyKey *>(key);
  const auto *n = static_cast<const QNode *>(record);
  return k->seq == n->seq && k->key == n->key;
}

uint32_t earlyHash(const void *key) {
  const auto *k = static_cast<const EarlyKey *>(key);
  return k->seq * 2654435761u ^ k->key;
}

int faEqual(const void *key, const void *record) {
  return *static_cast<const uint32_t *>(key) == static_cast<const fenlDLA_FA *>(record)->key;
}

// ---- free queue nodes (engine's arbitrator lock held) ----

bool growNodes(fenlDLA_Engine *e, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    auto *q = static_cast<QNode *>(fenlCW_alloc(nullptr, sizeof(QNode)));
    if (!q) return i > 0;
    memset(q, 0, sizeof *q);
    q->next = e->freeNodes;
    e->freeNodes = q;
    e->freeCount++;
  }
  return true;
}

QNode *getFreeFAHashNode(fenlDLA_Engine *e) {
  if (!e->freeNodes && !growNodes(e, FENLDLA_NODE_GROWTH)) {
    DLA_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "getFreeFAHashNode",
            "No memory for more DLA Engine FA hash nodes!\n");
    return nullptr;
  }
  QNode *q = e->freeNodes;
  e->freeNodes = q->next;
  e->freeCount--;
  e->inUse++;
  memset(q, 0, sizeof *q);
  return q;
}

void putFreeNode(fenlDLA_Engine *e, QNode *q) {
  q->pkt = nullptr;
  q->prev = nullptr;
  q->next = e->freeNodes;
  e->freeNodes = q;
  e->freeCount++;
  e->inUse--;
}

// Unlinks a node from its arbitrator's queue and the early-packet table.
void unqueue(fenlDLA_FA *fa, QNode *q) {
  fenlDLA_Engine *e = fa->engine;
  if (q->prev)
    q->prev->next = q->next;
  else
    fa->qHead = q->next;
  if (q->next)
    q->next->prev = q->prev;
  else
    fa->qTail = q->prev;
  fa->qCount--;
  EarlyKey k = {q->seq, q->key};
  kytHashTableRemove(&e->early, &k);
}

void emptyQueue(fenlDLA_FA *fa) {
  fenlDLA_Engine *e = fa->engine;
  while (QNode *q = fa->qHead) {
    unqueue(fa, q);
    e->ops.releasePacket(q->pkt);
    putFreeNode(e, q);
  }
}

// ---- users ----

void *makeStatus(fenlDLA_Engine *e, uint32_t code, uint32_t key) {
  void *pkt = e->ops.getPacket(e->context, FENL_MEM_HDR_LEN + FENLDLA_STATUS_BODY);
  if (!pkt) return nullptr;
  stamp(e, pkt, FENLDLA_PKT_STATUS, FENLDLA_STATUS_SEQ);
  uint8_t *body = nullptr;
  header(e, pkt, &body);
  fenlE_Pkt_writeStatus(body, code, key, 0);
  e->ops.setBodyLength(pkt, FENLDLA_STATUS_BODY);
  return pkt;
}

uint32_t statusCode(fenlDLA_Engine *e, void *pkt) {
  uint8_t *body = nullptr;
  header(e, pkt, &body);
  uint32_t code = 0, key = 0, value = 0;
  fenlE_Pkt_readStatus(body, &code, &key, &value);
  return code;
}

// Under the user's lock: the packet at the tail; the node comes from the
// user's free list.
void enqueue(fenlDLA_User *u, UNode *n, void *pkt) {
  n->pkt = pkt;
  n->next = nullptr;
  if (u->qTail)
    u->qTail->next = n;
  else
    u->qHead = n;
  u->qTail = n;
  u->qCount++;
}

// 1 when the packet was queued (as given).
int putPacket(fenlDLA_User *u, void *pkt) {
  fenlDLA_Engine *e = u->engine;
  pthread_mutex_lock(&u->lock);
  const bool isStatus = header(e, pkt)->pktType == FENLDLA_PKT_STATUS;
  if (u->qCount >= u->capacity) {
    u->lost++;
    if (u->marks & ST_OVERFLOW) {
      pthread_mutex_unlock(&u->lock);
      return 0;
    }
    void *st = makeStatus(e, ST_OVERFLOW, 0);
    if (!st) {
      DLA_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "fenlFA_User_putPacket",
              "DLA user unable to create status packet for full queue!\n");
      pthread_mutex_unlock(&u->lock);
      return 0;
    }
    UNode *old = u->qHead;
    if (!old) {  // capacity 0: nothing can be queued, not even the status
      e->ops.releasePacket(st);
      pthread_mutex_unlock(&u->lock);
      return 0;
    }
    u->qHead = old->next;
    if (!u->qHead) u->qTail = nullptr;
    u->qCount--;
    // A status dropped unread no longer holds back the next of its code.
    if (header(e, old->pkt)->pktType == FENLDLA_PKT_STATUS) u->marks &= ~statusCode(e, old->pkt);
    e->ops.releasePacket(old->pkt);
    u->marks |= ST_OVERFLOW;
    u->statusReceived++;
    enqueue(u, old, st);  // keeps its creation reference
    pthread_mutex_unlock(&u->lock);
    return 0;
  }
  UNode *n = u->freeNodes;
  if (!n) {
    DLA_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "fenlFA_User_putPacket",
            "No available DLA User list nodes!\n");
    pthread_mutex_unlock(&u->lock);
    return 0;
  }
  if (isStatus) {
    const uint32_t code = statusCode(e, pkt);
    if (u->marks & code) {
      pthread_mutex_unlock(&u->lock);
      return 0;
    }
    u->marks |= code;
    u->statusReceived++;
  } else {
    u->dataReceived++;
    uint8_t *body = nullptr;
    uint32_t *len = nullptr;
    header(e, pkt, &body, &len);
    if (len && *len != 0 && e->ops.startIteration) {
      // The first whole entry of the body, walked with bounds.
      int bad = 0;
      const int64_t at = fenlCW_findPacked(body, *len, 0, nullptr, nullptr, &bad);
      if (at >= 0)
        e->ops.startIteration(nullptr, nullptr, pkt, body + at + FENL_PACKED_PREFIX,
                              fenl_get16(body + at), fenl_get32(body + at + 2));
    }
  }
  u->freeNodes = n->next;
  enqueue(u, n, pkt);
  e->ops.addRef(pkt);
  pthread_mutex_unlock(&u->lock);
  return 1;
}

// Calls the user's callback when its notify flag is set; the callback runs
// without the user's lock so that it may read. A return of 0 leaves the
// flag clear until the reader empties the queue.
void notifyUser(fenlDLA_User *u) {
  pthread_mutex_lock(&u->lock);
  int (*cb)(void *) = u->callback;
  void *arg = u->arg;
  const bool call = cb && u->notify;
  if (call) u->notify = 0;
  pthread_mutex_unlock(&u->lock);
  if (!call) return;
  if (cb(arg) != 0) {
    pthread_mutex_lock(&u->lock);
    u->notify = 1;
    pthread_mutex_unlock(&u->lock);
  }
}

// Under the user-list lock: the packet to every user; returns the puts.
uint32_t putToAll(fenlDLA_Engine *e, void *pkt) {
  uint32_t n = 0;
  for (fenlDLA_User *u = e->firstUser; u; u = u->next) {
    if (u->removed) continue;
    putPacket(u, pkt);
    n++;
  }
  return n;
}

// The notify walks this thread is inside, innermost first: a callback may
// add a user or remove its own (or another), which cannot wait for the walk
// that called it.
struct NotifyWalk {
  const fenlDLA_Engine *engine;
  const NotifyWalk *outer;
};
thread_local const NotifyWalk *tNotifyWalks = nullptr;

bool insideNotifyWalk(const fenlDLA_Engine *e) {
  for (const NotifyWalk *w = tNotifyWalks; w; w = w->outer)
    if (w->engine == e) return true;
  return false;
}

void removeUserNow(fenlDLA_Engine *e, fenlDLA_User *u);
bool linkUserNow(fenlDLA_Engine *e, fenlDLA_User *u);
void destroyUser(fenlDLA_Engine *e, fenlDLA_User *u);

void notifyAll(fenlDLA_Engine *e) {
  NotifyWalk walk{e, tNotifyWalks};
  tNotifyWalks = &walk;
  pthread_rwlock_rdlock(&e->notifyLock);
  for (fenlDLA_User *u = e->firstUser; u; u = u->next) notifyUser(u);
  pthread_rwlock_unlock(&e->notifyLock);
  tNotifyWalks = walk.outer;
  if (insideNotifyWalk(e)) return;
  // The users added or removed from inside the walk's callbacks, now, in
  // the order of the calls.
  pthread_mutex_lock(&e->userLock);
  fenlDLA_User *pending = nullptr;
  while (fenlDLA_User *u = e->pendingUsers) {  // reversed: oldest first
    e->pendingUsers = u->nextPending;
    u->nextPending = pending;
    pending = u;
  }
  pthread_mutex_unlock(&e->userLock);
  while (pending) {
    fenlDLA_User *u = pending;
    pending = u->nextPending;
    pthread_mutex_lock(&e->userLock);
    const bool adding = u->adding, removed = u->removed;
    if (adding && removed) e->userCount--;
    pthread_mutex_unlock(&e->userLock);
    if (adding && removed)
      destroyUser(e, u);  // never on the list
    else if (removed || !linkUserNow(e, u))
      removeUserNow(e, u);  // (or removed by another thread while it was linked)
  }
}

// ---- arbitrators ----

void faSequenceResync(fenlDLA_FA *fa) {
  fenlDLA_Engine *e = fa->engine;
  fa->stats[FENLDLA_ST_RESYNCS]++;
  void *st = makeStatus(e, ST_RESYNC, fa->key);
  if (!st) {
    DLA_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "faCreateStatusPkt",
            "No memory for status packet creation !\n");
    DLA_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "faSequenceResync",
            "FA: Unable to provide status for user!\n");
  } else {
    pthread_mutex_lock(&e->userLock);
    fa->stats[FENLDLA_ST_STATUS_HANDED] += putToAll(e, st);
    pthread_mutex_unlock(&e->userLock);
    notifyAll(e);
    e->ops.releasePacket(st);
  }
  emptyQueue(fa);
  fa->hbAhead = 0;
}

fenlDLA_FA *faConstruct(fenlDLA_Engine *e, uint32_t key) {
  auto *fa = static_cast<fenlDLA_FA *>(fenlCW_alloc(nullptr, sizeof(fenlDLA_FA)));
  if (!fa) {
    DLA_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "fenlDLA_FA_construct", "No memory for DLA FA!\n");
    return nullptr;
  }
  memset(fa, 0, sizeof *fa);
  if (pthread_mutex_init(&fa->lock, nullptr) != 0) {
    DLA_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "fenlDLA_FA_construct",
            "No memory for DLA FA queue Mutex!\n");
    fenlCW_free(fa);
    return nullptr;
  }
  fa->key = key;
  fa->engine = e;
  fa->first = 1;
  return fa;
}

void faDestroy(fenlDLA_FA *fa) {
  emptyQueue(fa);
  if (fa->held) fa->engine->ops.releasePacket(fa->held);
  pthread_mutex_destroy(&fa->lock);
  fenlCW_free(fa);
}

// Queues an early packet in order of its distance from the expected number.
void faQueue(fenlDLA_FA *fa, void *pkt, uint32_t seq) {
  fenlDLA_Engine *e = fa->engine;
  if (fa->qCount >= e->window) {  // at most one window of early packets
    fa->stats[FENLDLA_ST_DUPLICATES]++;
    e->ops.releasePacket(pkt);
    return;
  }
  QNode *q = getFreeFAHashNode(e);
  if (!q) {
    DLA_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "fenlDLA_FA_processPacket",
            "No memory available to queue DLA FA packet!\n");
    e->ops.releasePacket(pkt);
    return;
  }
  q->pkt = pkt;
  q->ticksLeft = e->gapWait;
  q->seq = seq;
  q->key = fa->key;
  EarlyKey k = {seq, fa->key};
  kytHashTableInsert(&e->early, &k, q);
  const uint32_t d = seq - fa->expected;
  QNode *at = fa->qTail;
  while (at && at->seq - fa->expected > d) at = at->prev;
  // Insert behind at (at the head when none).
  q->prev = at;
  q->next = at ? at->next : fa->qHead;
  if (q->next)
    q->next->prev = q;
  else
    fa->qTail = q;
  if (at)
    at->next = q;
  else
    fa->qHead = q;
  fa->qCount++;
}

void faTake(fenlDLA_FA *fa, void *pkt) {
  fenlDLA_Engine *e = fa->engine;
  FENLhdr *h = header(e, pkt);
  const uint32_t a = h->seqNum;
  const uint32_t W = e->window;
  // A datagram of the run a restart ended is dropped, also in the first
  // heartbeat period of silence after the run heard (where an earlier start
  // is otherwise taken for a clock stepped back): it was sent before the
  // restart and delayed past it, and would deliver its number again or old
  // data after new. Later it is heard again from where it was left (the
  // "restart" may have been a stray datagram of another sender on the port).
  // Of the run heard before a heartbeat far off (which may be another
  // sender's) only those behind where it was left are: DATA at or past it
  // shows the run went on.
  const bool ofLeft = a > 7 && fa->left && h->senderStart == fa->leftStart;
  const bool lateOfLeft =
      ofLeft && ((fa->leftStart != fa->start && fa->silent < 2) ||
                 (fa->leftExpected - a != 0 && fa->leftExpected - a < e->window));
  if (ofLeft && !lateOfLeft && h->pktType == FENLDLA_PKT_DATA && a - fa->leftExpected < e->window)
    fa->leftExpected = nextSeq(a);
  if (lateOfLeft ||
      (a > 7 && fa->heard && !fa->first && fenl_runOrder(fa->start, h->senderStart) < 0)) {
    // A delayed datagram of an earlier run of the source while the run heard
    // is live: none of its numbers belongs to the stream.
    fa->stats[FENLDLA_ST_RECEIVED]++;
    fa->stats[FENLDLA_ST_DUPLICATES]++;
    e->ops.releasePacket(pkt);
    return;
  }
  // DATA of a later run of the source while the run heard is live: a
  // restart before a period of silence, wherever its number falls (its
  // first numbers may be lost, so the first heard may be at or past the
  // expected number of the run heard).
  const bool later = a > 7 && h->pktType == FENLDLA_PKT_DATA && fa->heard && !fa->first &&
                     fenl_runOrder(fa->start, h->senderStart) > 0;
  const uint32_t startBefore = fa->start;
  if (a > 7) {
    bool taken = false;
    if (fa->first) {
      // The next packet after a silence gives the expected number again,
      // unless it is a late one of the run heard before (the same start)
      // and behind: the other network's copy of a number delivered already,
      // or a heartbeat stamped before it. Taken, it would bring that number
      // back and deliver it twice.
      // One of the run heard at or past the expected number, within the
      // window, goes on from it: what was sent during the silence and lost
      // on every network is given up with a missed-messages status, as any
      // gap is.
      const bool late = fa->heard && h->senderStart == fa->start && fa->expected - a != 0 &&
                        fa->expected - a < W;
      const bool goesOn = fa->heard && h->senderStart == fa->start && a - fa->expected < W;
      if (!late) {
        if (!goesOn) fa->expected = a;
        if (fa->left && h->senderStart == fa->leftStart) fa->left = 0;  // it went on
      }
      taken = !late;
      fa->first = 0;
    }
    // The run heard is that of the packet taken after a silence or of DATA
    // at or past the expected number: a packet behind it (a duplicate, a
    // stale heartbeat, a datagram of an earlier run) does not tell, nor a
    // heartbeat far off (it resynchronises the numbers only; it may be
    // another sender's on the port).
    const uint32_t back = fa->expected - a;
    if (taken || (h->pktType == FENLDLA_PKT_DATA && (back == 0 || back >= W)))
      fa->start = h->senderStart;
    fa->heard = 1;
  }
  fa->stats[FENLDLA_ST_RECEIVED]++;
  uint32_t E = fa->expected;
  const bool ahead = a - E != 0 && a - E < W;
  const bool behind = E - a != 0 && E - a < W;
  if (h->pktType == FENLDLA_PKT_HEARTBEAT) {
    if (a == E && fa->hbAhead && fa->heard && h->senderStart == fa->start)
      fa->hbAheadTicks = e->gapWait + 1u;
    if (a != E) {
      if (behind) {
        fa->stats[FENLDLA_ST_STALE_HB]++;
      } else if (ahead) {
        if (!fa->heard || h->senderStart != fa->start) {
          // another run's: no word on the run heard
        } else if (!fa->hbAhead) {
          // A tick more than a queued packet waits: a source that is idle,
          // not closed, heartbeats every tick, and its heartbeat naming the
          // expected number ends the wait.
          fa->hbAhead = 1;
          fa->hbAheadTo = a;
          fa->hbAheadTicks = e->gapWait + 1u;
        } else if (a - fa->hbAheadTo < W) {
          fa->hbAhead = 2;
          fa->hbAheadTo = a;
        }
      } else {
        DLA_LOG(FENL_LOG_WARNING, FENL_LT_WARNING, "fenlDLA_FA_processPacket",
                "Resynching from Heartbeat.  Expected: %u, Received: %u\n", E, a);
        faSequenceResync(fa);
        fa->stats[FENLDLA_ST_GIVEN_UP]++;
        if (fa->heard && (!fa->left || fa->leftStart != fa->start)) {
          fa->left = 1;
          fa->leftStart = fa->start;
          fa->leftExpected = E;
        }
        fa->expected = a;
      }
    }
    e->ops.releasePacket(pkt);
  } else if (h->pktType != FENLDLA_PKT_DATA) {
    DLA_LOG(FENL_LOG_ERROR, FENL_LT_ERROR, "fenlDLA_FA_processPacket",
            "FA received bad packet type %d with sequence number %u\n", int(h->pktType), a);
    e->ops.releasePacket(pkt);
  } else {
    fa->stats[FENLDLA_ST_DATA_RECEIVED]++;
    EarlyKey k = {a, fa->key};
    // A number already queued is a duplicate, also when it is the expected
    // one: after a restart the first copy waits in the queue for the tick,
    // and the copy from the other network must not be delivered beside it.
    const bool queued = kytHashTableFind(&e->early, &k) != nullptr;
    if (later) {
      // A later run of the source, restarted before a period of silence:
      // the numbers of the run heard end here, and what is queued of it
      // goes with them.
      DLA_LOG(FENL_LOG_WARNING, FENL_LT_WARNING, "fenlDLA_FA_processPacket",
              "FA resynchronizing due to detected source reboot with lower sequence number.\n");
      if (!fa->left || fa->leftStart != startBefore) fa->leftExpected = E;
      fa->left = 1;
      fa->leftStart = startBefore;
      fa->expected = a;
      fa->start = h->senderStart;
      faSequenceResync(fa);
      faQueue(fa, pkt, a);
    } else if (a == E && !queued) {
      // The packet and the queued ones that continue it, in order. A source
      // going on in order holds off a heartbeat's wait, as its heartbeats do.
      if (fa->hbAhead) fa->hbAheadTicks = e->gapWait + 1u;
      E = nextSeq(E);
      QNode *run = nullptr, *runTail = nullptr;
      while (fa->qHead && fa->qHead->seq == E) {
        QNode *q = fa->qHead;
        unqueue(fa, q);
        q->next = nullptr;
        if (runTail)
          runTail->next = q;
        else
          run = q;
        runTail = q;
        E = nextSeq(E);
      }
      fa->expected = E;
      pthread_mutex_lock(&e->userLock);
      fa->stats[FENLDLA_ST_HANDED] += putToAll(e, pkt);
      for (QNode *q = run; q; q = q->next) fa->stats[FENLDLA_ST_HANDED] += putToAll(e, q->pkt);
      pthread_mutex_unlock(&e->userLock);
      notifyAll(e);
      e->ops.releasePacket(pkt);
      while (run) {
        QNode *q = run;
        run = q->next;
        e->ops.releasePacket(q->pkt);
        putFreeNode(e, q);
      }
    } else if (queued || behind) {
      fa->stats[FENLDLA_ST_DUPLICATES]++;
      e->ops.releasePacket(pkt);
    } else {
      if (!ahead && a < E) {
        DLA_LOG(FENL_LOG_WARNING, FENL_LT_WARNING, "fenlDLA_FA_processPacket",
                "FA resynchronizing due to detected source reboot with lower sequence number.\n");
        fa->expected = a;
        faSequenceResync(fa);
      }
      faQueue(fa, pkt, a);
    }
  }
  fa->ticks = 0;
  fa->silent = 0;
}

void faDropHeld(fenlDLA_FA *fa) {
  fa->stats[FENLDLA_ST_RECEIVED]++;
  fa->stats[FENLDLA_ST_DUPLICATES]++;
  fa->engine->ops.releasePacket(fa->held);
  fa->held = nullptr;
}

// Weighs a packet against the DATA held: handed back (*first) to be taken
// before the packet when the packet is another of its run whose number
// follows on from it (the restart confirmed; another of its run drops it);
// dropped when the packet is of the run heard, at or past its expected
// number within a window (that run goes on). DATA of a later run while the
// run heard is live is held itself (true: nothing to take now), and so is
// dropped a copy of the one held.
bool faHeldBack(fenlDLA_FA *fa, void *pkt, void **first) {
  fenlDLA_Engine *e = fa->engine;
  const FENLhdr *h = header(e, pkt);
  const uint32_t a = h->seqNum;
  *first = nullptr;
  if (fa->held) {
    const FENLhdr *k = header(e, fa->held);
    if (h->senderStart == k->senderStart) {
      if (h->pktType == k->pktType && a == k->seqNum) {  // its copy
        fa->stats[FENLDLA_ST_RECEIVED]++;
        fa->stats[FENLDLA_ST_DUPLICATES]++;
        e->ops.releasePacket(pkt);
        return true;
      }
      // Only a packet whose number follows on from the held one's confirms
      // it (its run's start is easily guessed, its number is not): the next
      // DATA, or a heartbeat naming its number or the next as the one to
      // come. Any other drops it; this packet is then weighed on its own.
      const uint32_t next = nextSeq(k->seqNum);
      const bool followsOn = h->pktType == FENLDLA_PKT_DATA
                                 ? a == next
                                 : h->pktType == FENLDLA_PKT_HEARTBEAT && (a == next || a == k->seqNum);
      if (followsOn) {
        *first = fa->held;
        fa->held = nullptr;
        return false;
      }
      faDropHeld(fa);
    } else if (h->senderStart == fa->start && a > 7 && a - fa->expected < e->window &&
        (h->pktType == FENLDLA_PKT_DATA || h->pktType == FENLDLA_PKT_HEARTBEAT))
      faDropHeld(fa);
  }
  // After a silence too: the next packet would otherwise give the expected
  // number on its word alone, and the source's run, going on, would then
  // read as an earlier one.
  if (!(a > 7 && h->pktType == FENLDLA_PKT_DATA && fa->heard &&
        fenl_runOrder(fa->start, h->senderStart) > 0))
    return false;
  if (fa->held) faDropHeld(fa);
  fa->held = pkt;
  return true;
}

void faProcessPacket(fenlDLA_FA *fa, void *pkt) {
  pthread_mutex_lock(&fa->lock);
  void *first = nullptr;
  if (!faHeldBack(fa, pkt, &first)) {
    if (first) faTake(fa, first);
    faTake(fa, pkt);
  }
  pthread_mutex_unlock(&fa->lock);
}

// 1 when the arbitrator is to be destroyed (silence limit reached).
int faTick(fenlDLA_FA *fa) {
  fenlDLA_Engine *e = fa->engine;
  pthread_mutex_lock(&fa->lock);
  fa->ticks++;
  if (fa->ticks % e->hbPeriod == 0) {
    if (fa->ticks == e->hbPeriod) {
      DLA_LOG(FENL_LOG_WARNING, FENL_LT_WARNING, "fenlDLA_FA_tick",
              "FA Resynchronizing due to lost heartbeats.\n");
      faSequenceResync(fa);
    }
    fa->silent++;
    fa->first = 1;
    if (fa->silent >= e->silenceLimit) {
      DLA_LOG(FENL_LOG_WARNING, FENL_LT_WARNING, "fenlDLA_FA_tick",
              "Destroying FA due to loss of receiving packets after %u ticks.", fa->ticks);
      pthread_mutex_unlock(&fa->lock);
      return 1;
    }
  }
  void *status = nullptr;
  bool made = false, put = false;
  // This tick's one missed-messages status, handed to every user; false
  // when none could be made.
  auto handMissed = [&] {
    made = true;
    status = makeStatus(e, ST_MISSED, fa->key);
    if (!status) {
      DLA_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "fenlDLA_FA_tick",
              "FA: Unable to provide missing packet status message for user!\n");
      return false;
    }
    pthread_mutex_lock(&e->userLock);
    fa->stats[FENLDLA_ST_STATUS_HANDED] += putToAll(e, status);
    pthread_mutex_unlock(&e->userLock);
    return true;
  };
  // A heartbeat's number past the expected one, its wait out: what is
  // queued before it goes now, and the numbers still missing up to it are
  // given up.
  // When packets are queued before it, they go first (their gaps given up
  // behind this tick's status) and the rest waits a tick, for a status of
  // its own after them.
  bool flush = false, flushQueued = false;
  const uint32_t flushTo = fa->hbAheadTo;
  if (fa->hbAhead) {
    const uint32_t aheadBy = flushTo - fa->expected;
    if (aheadBy == 0 || aheadBy >= e->window) {
      fa->hbAhead = 0;  // reached (or left behind by a resync)
    } else if (fa->hbAheadTicks > 0) {
      --fa->hbAheadTicks;
    }
    if (fa->hbAhead == 2 && fa->hbAheadTicks == 0) {
      flush = true;
      for (QNode *q = fa->qHead; q && !flushQueued; q = q->next)
        flushQueued = q->seq - fa->expected < aheadBy;
      if (flushQueued)
        fa->hbAheadTicks = 1;
      else
        fa->hbAhead = 0;
    }
  }
  QNode *q = fa->qHead;
  while (q) {
    QNode *next = q->next;
    if (q->ticksLeft > 0) q->ticksLeft--;
    if (flushQueued && q->seq - fa->expected < flushTo - fa->expected) q->ticksLeft = 0;
    bool deliver = false;
    const uint32_t behindBy = fa->expected - q->seq;
    if (behindBy != 0 && behindBy < e->window) {
      // Behind the expected number: its number was delivered already.
      fa->stats[FENLDLA_ST_DUPLICATES]++;
      unqueue(fa, q);
      e->ops.releasePacket(q->pkt);
      putFreeNode(e, q);
    } else if (q->ticksLeft == 0) {
      if (q->seq == fa->expected)
        fa->stats[FENLDLA_ST_TIMED_OUT]++;
      else
        fa->stats[FENLDLA_ST_GIVEN_UP] += q->seq - fa->expected;
      fa->expected = nextSeq(q->seq);
      if (!made && !handMissed()) break;
      deliver = true;
    } else if (q->seq == fa->expected) {
      fa->expected = nextSeq(q->seq);
      deliver = true;
    }
    if (deliver) {
      pthread_mutex_lock(&e->userLock);
      fa->stats[FENLDLA_ST_HANDED] += putToAll(e, q->pkt);
      pthread_mutex_unlock(&e->userLock);
      unqueue(fa, q);
      e->ops.releasePacket(q->pkt);
      putFreeNode(e, q);
      put = true;
    }
    q = next;
  }
  if (flush && !flushQueued && flushTo - fa->expected != 0 && flushTo - fa->expected < e->window) {
    fa->stats[FENLDLA_ST_GIVEN_UP] += flushTo - fa->expected;
    fa->expected = flushTo;
    if (!made) handMissed();
  }
  if (status) e->ops.releasePacket(status);
  pthread_mutex_unlock(&fa->lock);
  if (put || status) notifyAll(e);
  return 0;
}

void destroyUser(fenlDLA_Engine *e, fenlDLA_User *u) {
  while (UNode *n = u->qHead) {
    u->qHead = n->next;
    e->ops.releasePacket(n->pkt);
  }
  pthread_mutex_destroy(&u->lock);
  fenlCW_free(u->nodeBlock);
  fenlCW_free(u);
}

// Every arbitrator with its queue (its nodes back to the free list) and
// every user with what it holds.
void dropArbitratorsAndUsers(fenlDLA_Engine *e) {
  if (e->faTable.buckets) {
    KytHashIter it;
    kytHashIterInit(&it, &e->faTable);
    for (kytHashIterFirst(&it); it.current; kytHashIterNext(&it)) {
      auto *fa = static_cast<fenlDLA_FA *>(it.current);
      kytHashIterRemove(&it);
      faDestroy(fa);
    }
  }
  // Users added from a walk that has not ended are not on the list yet.
  while (fenlDLA_User *u = e->pendingUsers) {
    e->pendingUsers = u->nextPending;
    if (u->adding) destroyUser(e, u);
  }
  while (fenlDLA_User *u = e->firstUser) {
    e->firstUser = u->next;
    destroyUser(e, u);
  }
  e->lastUser = nullptr;
  e->userCount = 0;
}

// The options the engine keeps from the first block.
void applyConfig(fenlDLA_Engine *e, const FenlConfig *first) {
  e->nextSeq = FENLDLA_FIRST_SEQ;
  e->gapWait = GAP_WAIT;
  e->maxUsers = first->maxUsers;
  e->userCapacity = first->userInboundLimit;
  e->silenceLimit = first->maxBcGap;
  e->hbPeriod = first->ppRetransTicks;
  // The window in sequence numbers; kept below half the number space so
  // that ahead and behind never overlap.
  const uint64_t w = uint64_t(first->arbWindow) * 10u;
  e->window = w > 0x7FFFFFFFu ? 0x7FFFFFFFu : uint32_t(w);
  e->ppPort = first->ppPort;
}

void freeEngine(fenlDLA_Engine *e) {
  dropArbitratorsAndUsers(e);
  kytHashTableCleanup(&e->faTable);
  kytHashTableCleanup(&e->early);
  while (QNode *q = e->freeNodes) {
    e->freeNodes = q->next;
    fenlCW_free(q);
  }
  if (e->locksMade & 1) pthread_mutex_destroy(&e->faLock);
  if (e->locksMade & 2) pthread_mutex_destroy(&e->userLock);
  if (e->locksMade & 4) pthread_mutex_destroy(&e->sendLock);
  if (e->locksMade & 8) pthread_rwlock_destroy(&e->notifyLock);
  fenlCW_free(e);
}

}  // namespace

extern "C" {

fenlDLA_Engine *fenl_DLA_construct(void *context, const FenlConfig *first,
                                   const FenlConfig2 *second, const fenlCW_EngineOps *ops) {
  if (!context || !first || !second || !ops) return nullptr;
  auto fail = [](fenlDLA_Engine *e, const char *text) -> fenlDLA_Engine * {
    if (text) DLA_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "fenl_DLA_construct", "%s", text);
    DLA_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "fenl_DLA_construct",
            "DLA engine initialization failure!\n");
    if (e) freeEngine(e);
    return nullptr;
  };
  if (first->ppRetransTicks == 0) return fail(nullptr, "DLA heartbeat period of 0 ticks!\n");
  auto *e = static_cast<fenlDLA_Engine *>(fenlCW_alloc(nullptr, sizeof(fenlDLA_Engine)));
  if (!e) return fail(nullptr, "No memory for DLA Engine!\n");
  memset(e, 0, sizeof *e);
  e->ops = *ops;
  e->context = context;
  if (pthread_mutex_init(&e->faLock, nullptr) != 0) return fail(e, "No memory for DLA FA Mutex!\n");
  e->locksMade |= 1;
  if (pthread_mutex_init(&e->userLock, nullptr) != 0)
    return fail(e, "No memory for DLA User List Mutex!\n");
  e->locksMade |= 2;
  if (pthread_mutex_init(&e->sendLock, nullptr) != 0)
    return fail(e, "No memory for DLA Engine Mutex!\n");
  e->locksMade |= 4;
  if (pthread_rwlock_init(&e->notifyLock, nullptr) != 0)
    return fail(e, "No memory for DLA Engine Mutex!\n");
  e->locksMade |= 8;
  if (!kytHashTableInit(&e->faTable, int32_t(offsetof(fenlDLA_FA, hashLink)), FA_BUCKETS, faEqual,
                        kytHashU32))
    return fail(e, "No memory for DLA Hash!\n");
  if (!kytHashTableInit(&e->early, int32_t(offsetof(QNode, hashLink)), EARLY_BUCKETS, earlyEqual,
                        earlyHash))
    return fail(e, "No memory for DLA Engine FA Pkt Hash!\n");
  if (!growNodes(e, FENLDLA_FREE_NODES) || e->freeCount < FENLDLA_FREE_NODES)
    return fail(e, "No memory for DLA Engine FA hash node!\n");
  applyConfig(e, first);
  return e;
}

int fenl_DLA_resetForTest(fenlDLA_Engine *e, const FenlConfig *first) {
  if (!e || !first || first->ppRetransTicks == 0) return 0;
  dropArbitratorsAndUsers(e);
  e->dataSent = 0;
  e->pktsSent = 0;
  memset(e->stats, 0, sizeof e->stats);
  pthread_mutex_lock(&e->sendLock);
  e->sendOp = nullptr;
  e->sendArg = nullptr;
  pthread_mutex_unlock(&e->sendLock);
  applyConfig(e, first);
  return 1;
}

void fenl_DLA_setSendOp(fenlDLA_Engine *e, fenlDLA_SendOp op, void *arg) {
  pthread_mutex_lock(&e->sendLock);
  e->sendOp = op;
  e->sendArg = arg;
  pthread_mutex_unlock(&e->sendLock);
}

void fenl_DLA_destroy(fenlDLA_Engine *e) {
  if (e) freeEngine(e);
}

fenlDLA_User *fenl_DLA_constructUser(fenlDLA_Engine *e, const fenlDLA_Callback *cb) {
  pthread_mutex_lock(&e->userLock);
  const bool full = e->userCount >= e->maxUsers;
  pthread_mutex_unlock(&e->userLock);
  if (full) {
    DLA_LOG(FENL_LOG_ERROR, FENL_LT_ERROR, "fenl_DLA_constructUser",
            "Maximum number of users reached!\n");
    return nullptr;
  }
  auto *u = static_cast<fenlDLA_User *>(fenlCW_alloc(nullptr, sizeof(fenlDLA_User)));
  if (!u) {
    DLA_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "fenlDLA_User_construct",
            "No memory for DLA User!\n");
    return nullptr;
  }
  memset(u, 0, sizeof *u);
  if (pthread_mutex_init(&u->lock, nullptr) != 0) {
    DLA_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "fenlDLA_User_construct",
            "No memory for DLA User Mutex!\n");
    fenlCW_free(u);
    return nullptr;
  }
  u->capacity = e->userCapacity;
  if (u->capacity) {
    u->nodeBlock =
        static_cast<UNode *>(fenlCW_alloc(nullptr, uint64_t(u->capacity) * sizeof(UNode)));
    if (!u->nodeBlock) {
      DLA_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "fenlDLA_User_construct",
              "No memory for new DLA User list node!\n");
      pthread_mutex_destroy(&u->lock);
      fenlCW_free(u);
      return nullptr;
    }
    for (uint32_t i = 0; i < u->capacity; ++i) {
      u->nodeBlock[i].pkt = nullptr;
      u->nodeBlock[i].next = i + 1 < u->capacity ? &u->nodeBlock[i + 1] : nullptr;
    }
    u->freeNodes = u->nodeBlock;
  }
  u->engine = e;
  u->notify = 1;
  if (cb) {
    u->callback = cb->callback;
    u->arg = cb->arg;
  }
  // Counted at once, so the limit holds for users still waiting to be added.
  pthread_mutex_lock(&e->userLock);
  const bool taken = e->userCount >= e->maxUsers;  // another thread took the last place
  if (!taken) e->userCount++;
  pthread_mutex_unlock(&e->userLock);
  if (taken) {
    DLA_LOG(FENL_LOG_ERROR, FENL_LT_ERROR, "fenl_DLA_constructUser",
            "Maximum number of users reached!\n");
    destroyUser(e, u);
    return nullptr;
  }
  if (insideNotifyWalk(e)) {
    // From a callback: the walk holds the lock an add waits for. The user
    // joins the list when the walk ends.
    pthread_mutex_lock(&e->userLock);
    u->adding = 1;
    u->nextPending = e->pendingUsers;
    e->pendingUsers = u;
    pthread_mutex_unlock(&e->userLock);
    return u;
  }
  (void)linkUserNow(e, u);
  return u;
}

void fenl_DLA_removeUser(fenlDLA_Engine *e, fenlDLA_User *u) {
  if (!e || !u) return;
  if (insideNotifyWalk(e)) {
    // From a callback: the walk holds the lock a removal waits for. The
    // user hears nothing more and goes when the walk ends.
    pthread_mutex_lock(&u->lock);
    u->callback = nullptr;
    pthread_mutex_unlock(&u->lock);
    pthread_mutex_lock(&e->userLock);
    if (!u->removed) {
      u->removed = 1;
      if (!u->adding) {  // an add waiting is already on the pending list
        u->nextPending = e->pendingUsers;
        e->pendingUsers = u;
      }
    }
    pthread_mutex_unlock(&e->userLock);
    return;
  }
  pthread_mutex_lock(&e->userLock);
  // A change waiting for a walk: the walk that took it frees the user.
  const bool waiting = u->removed || u->adding;
  u->removed = 1;
  pthread_mutex_unlock(&e->userLock);
  if (!waiting) removeUserNow(e, u);
}

}  // extern "C"

namespace {
// Counted already (fenl_DLA_constructUser). False when another thread
// removed the waiting user meanwhile: it is on the list, for the caller
// to take off.
bool linkUserNow(fenlDLA_Engine *e, fenlDLA_User *u) {
  pthread_rwlock_wrlock(&e->notifyLock);
  pthread_mutex_lock(&e->userLock);
  u->prev = e->lastUser;
  if (e->lastUser)
    e->lastUser->next = u;
  else
    e->firstUser = u;
  e->lastUser = u;
  u->adding = 0;
  const bool kept = !u->removed;
  pthread_mutex_unlock(&e->userLock);
  pthread_rwlock_unlock(&e->notifyLock);
  return kept;
}

void removeUserNow(fenlDLA_Engine *e, fenlDLA_User *u) {
  pthread_rwlock_wrlock(&e->notifyLock);
  pthread_mutex_lock(&e->userLock);
  if (u->prev)
    u->prev->next = u->next;
  else
    e->firstUser = u->next;
  if (u->next)
    u->next->prev = u->prev;
  else
    e->lastUser = u->prev;
  e->userCount--;
  pthread_mutex_unlock(&e->userLock);
  pthread_rwlock_unlock(&e->notifyLock);
  destroyUser(e, u);
}
}  // namespace

extern "C" {

void fenl_DLA_setUserCallback(fenlDLA_User *u, int (*callback)(void *), void *arg) {
  pthread_mutex_lock(&u->lock);
  u->callback = callback;
  u->arg = arg;
  pthread_mutex_unlock(&u->lock);
}

void *fenl_DLA_takeOne(fenlDLA_User *u, int *more) {
  fenlDLA_Engine *e = u->engine;
  if (more) *more = 0;
  pthread_mutex_lock(&u->lock);
  UNode *n = u->qHead;
  if (!n) {
    u->notify = 1;
    pthread_mutex_unlock(&u->lock);
    return nullptr;
  }
  u->qHead = n->next;
  if (!u->qHead) u->qTail = nullptr;
  u->qCount--;
  void *pkt = n->pkt;
  n->pkt = nullptr;
  n->next = u->freeNodes;
  u->freeNodes = n;
  if (u->qCount == 0) {
    u->marks = 0;
    u->notify = 1;
  } else if (more) {
    *more = 1;
  }
  if (header(e, pkt)->pktType == FENLDLA_PKT_STATUS) {
    u->marks &= ~statusCode(e, pkt);
    e->ops.setMode(pkt, 1);
  } else {
    e->ops.setMode(pkt, 0);
  }
  pthread_mutex_unlock(&u->lock);
  return pkt;
}

uint32_t fenl_DLA_read(fenlDLA_Engine *e, fenlDLA_User *u, void **array, uint32_t count) {
  uint32_t n = 0;
  pthread_mutex_lock(&e->userLock);
  while (n < count) {
    int more = 0;
    void *p = fenl_DLA_takeOne(u, &more);
    if (!p) break;
    array[n++] = p;
    if (!more) break;
  }
  pthread_mutex_unlock(&e->userLock);
  return n;
}

void fenl_DLA_popPacketHdr(fenlDLA_Engine *e, void *pkt) {
  if (!pkt) {
    DLA_LOG(FENL_LOG_ERROR, FENL_LT_ERROR, "fenl_DLA_popPacketHdr",
            "Invalid packet received in popPacketHdr.\n");
    return;
  }
  stamp(e, pkt, FENLDLA_PKT_DATA, e->nextSeq);
  e->nextSeq = nextSeq(e->nextSeq);
}

void fenl_DLA_popHBPacketHdr(fenlDLA_Engine *e, void *pkt) {
  if (!pkt) {
    DLA_LOG(FENL_LOG_ERROR, FENL_LT_ERROR, "fenl_DLA_popHBPacketHdr",
            "Invalid packet received in popHBPacketHdr.\n");
    return;
  }
  stamp(e, pkt, FENLDLA_PKT_HEARTBEAT, e->nextSeq);
}

void fenl_DLA_send(fenlDLA_Engine *e, void *pkt) {
  if (!pkt) return;
  pthread_mutex_lock(&e->sendLock);
  e->dataSent++;
  e->pktsSent++;
  fenl_DLA_popPacketHdr(e, pkt);
  if (e->sendOp)
    e->sendOp(e->sendArg, pkt);
  else
    e->ops.releasePacket(pkt);
  pthread_mutex_unlock(&e->sendLock);
}

void fenl_DLA_arbitratePacket(fenlDLA_Engine *e, void *pkt, uint32_t key) {
  if (!e || !pkt) return;
  pthread_mutex_lock(&e->faLock);
  auto *fa = static_cast<fenlDLA_FA *>(kytHashTableFind(&e->faTable, &key));
  if (!fa) {
    fa = faConstruct(e, key);
    if (!fa) {
      DLA_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "fenl_DLA_arbitratePacket",
              "Unable to create an FA for source %08x!\n", key);
      e->ops.releasePacket(pkt);
      pthread_mutex_unlock(&e->faLock);
      return;
    }
    kytHashTableInsert(&e->faTable, &fa->key, fa);
  }
  faProcessPacket(fa, pkt);
  pthread_mutex_unlock(&e->faLock);
}

namespace {

// A heartbeat naming the next number. Only a source heartbeats: a context
// that has sent no DATA would make every other receiver of the group
// resynchronise to its number.
void sendHeartbeat(fenlDLA_Engine *e) {
  pthread_mutex_lock(&e->sendLock);
  if (e->sendOp && e->dataSent > 0) {
    void *hb = e->ops.getPacket(e->context, FENL_MEM_HDR_LEN);
    if (!hb) {
      DLA_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "fenl_DLA_tick",
              "No memory for heartbeat packet creation !\n");
    } else {
      e->pktsSent++;
      fenl_DLA_popHBPacketHdr(e, hb);
      e->ops.setBodyLength(hb, 0);
      e->sendOp(e->sendArg, hb);
    }
  }
  pthread_mutex_unlock(&e->sendLock);
}

}  // namespace

void fenl_DLA_tick(fenlDLA_Engine *e) {
  pthread_mutex_lock(&e->faLock);
  KytHashIter it;
  kytHashIterInit(&it, &e->faTable);
  for (kytHashIterFirst(&it); it.current; kytHashIterNext(&it)) {
    auto *fa = static_cast<fenlDLA_FA *>(it.current);
    if (faTick(fa)) {
      kytHashIterRemove(&it);
      faDestroy(fa);
    }
  }
  pthread_mutex_unlock(&e->faLock);
  sendHeartbeat(e);
}

void fenl_DLA_announceClose(fenlDLA_Engine *e) { sendHeartbeat(e); }

void fenl_DLA_statControl(fenlDLA_Engine *e, fenlDLA_User *, fenlCW_CtlMsg *msg) {
  if (!msg) {
    DLA_LOG(FENL_LOG_ERROR, FENL_LT_ERROR, "fenl_DLA_statControl",
            "DLA stat control function has invalid control message!\n");
    return;
  }
  msg->status = 0;
  switch (msg->command) {
    case 5:
    case 12:
    case 16:
    case 19:
    case 21:
      return;
    case 6: {
      pthread_mutex_lock(&e->faLock);
      memset(e->stats, 0, sizeof e->stats);
      KytHashIter it;
      kytHashIterInit(&it, &e->faTable);
      for (kytHashIterFirst(&it); it.current; kytHashIterNext(&it)) {
        auto *fa = static_cast<fenlDLA_FA *>(it.current);
        pthread_mutex_lock(&fa->lock);
        fa->stats[FENLDLA_ST_QUEUE] = fa->qCount;
        for (int i = 0; i < FENLDLA_STATS; ++i) e->stats[i] += fa->stats[i];
        pthread_mutex_unlock(&fa->lock);
      }
      pthread_mutex_unlock(&e->faLock);
      pthread_mutex_lock(&e->sendLock);
      e->stats[FENLDLA_ST_SENT] = e->pktsSent;
      e->stats[FENLDLA_ST_DATA_SENT] = e->dataSent;
      pthread_mutex_unlock(&e->sendLock);
      memcpy(msg->data, e->stats, sizeof e->stats);
      return;
    }
    case 7: {
      pthread_mutex_lock(&e->faLock);
      memset(e->stats, 0, sizeof e->stats);
      KytHashIter it;
      kytHashIterInit(&it, &e->faTable);
      for (kytHashIterFirst(&it); it.current; kytHashIterNext(&it)) {
        auto *fa = static_cast<fenlDLA_FA *>(it.current);
        pthread_mutex_lock(&fa->lock);
        memset(fa->stats, 0, sizeof fa->stats);
        pthread_mutex_unlock(&fa->lock);
      }
      pthread_mutex_unlock(&e->faLock);
      return;
    }
    case 17:
      fenlDLA_user_dumpInfo(e);
      msg->status = 0;
      return;
    default:
      msg->status = 1;
      return;
  }
}

int fenlDLA_user_dumpInfo(fenlDLA_Engine *e) {
  pthread_mutex_lock(&e->userLock);
  if (!e->firstUser) {
    DLA_LOG(FENL_LOG_DEBUG, FENL_LT_DEBUG, "fenlDLA_user_dumpInfo",
            "No active users for this engine.\n");
  } else {
    DLA_LOG(FENL_LOG_DEBUG, FENL_LT_DEBUG, "fenlDLA_user_dumpInfo",
            "Total users for this engine: %u.\n", e->userCount);
    uint32_t i = 0;
    for (fenlDLA_User *u = e->firstUser; u; u = u->next) {
      pthread_mutex_lock(&u->lock);
      DLA_LOG(FENL_LOG_DEBUG, FENL_LT_DEBUG, "fenlDLA_user_dumpInfo",
              "User Info: user %u of %u.\n\t\t\t\tIs newMsgQueued for this user?\t\t\t: %s\n"
              "\t\t\t\tNum messages on inboundQ\t\t\t\t: %u\n"
              "\t\t\t\tNum received DATA msgs\t\t\t\t\t: %u\n"
              "\t\t\t\tNum received STATUS msgs\t\t\t\t: %u\n"
              "\t\t\t\tNum lost msgs due to inboundQ overflow\t: %u\n"
              "\t\t\t\tWrapper callback function\t\t\t\t: %$a\n"
              "\t\t\t\tWrapper callback arguments\t\t\t\t: %$a\n\n",
              ++i, e->userCount, u->notify ? "yes" : "no", u->qCount, u->dataReceived,
              u->statusReceived, u->lost, reinterpret_cast<void *>(u->callback), u->arg);
      pthread_mutex_unlock(&u->lock);
    }
  }
  pthread_mutex_unlock(&e->userLock);
  return 0;
}

uint32_t fenl_DLA_arbitrators(fenlDLA_Engine *e) {
  pthread_mutex_lock(&e->faLock);
  const uint32_t n = uint32_t(e->faTable.count);
  pthread_mutex_unlock(&e->faLock);
  return n;
}

int fenl_DLA_arbitratorState(fenlDLA_Engine *e, uint32_t key, uint32_t *expected,
                             uint32_t *queued) {
  pthread_mutex_lock(&e->faLock);
  auto *fa = static_cast<fenlDLA_FA *>(kytHashTableFind(&e->faTable, &key));
  if (fa) {
    pthread_mutex_lock(&fa->lock);
    if (expected) *expected = fa->expected;
    if (queued) *queued = fa->qCount;
    pthread_mutex_unlock(&fa->lock);
  }
  pthread_mutex_unlock(&e->faLock);
  return fa ? 1 : 0;
}

uint32_t fenl_DLA_arbitratorStat(fenlDLA_Engine *e, uint32_t key, uint32_t word) {
  uint32_t v = 0;
  pthread_mutex_lock(&e->faLock);
  auto *fa = static_cast<fenlDLA_FA *>(kytHashTableFind(&e->faTable, &key));
  if (fa && word < FENLDLA_STATS) {
    pthread_mutex_lock(&fa->lock);
    v = fa->stats[word];
    pthread_mutex_unlock(&fa->lock);
  }
  pthread_mutex_unlock(&e->faLock);
  return v;
}

uint32_t fenl_DLA_nextSequence(fenlDLA_Engine *e) {
  pthread_mutex_lock(&e->sendLock);
  const uint32_t s = e->nextSeq;
  pthread_mutex_unlock(&e->sendLock);
  return s;
}

void fenl_DLA_setNextSequence(fenlDLA_Engine *e, uint32_t seq) {
  pthread_mutex_lock(&e->sendLock);
  e->nextSeq = seq < FENLDLA_FIRST_SEQ ? uint32_t(FENLDLA_FIRST_SEQ) : seq;
  pthread_mutex_unlock(&e->sendLock);
}

uint32_t fenl_DLA_freeNodes(fenlDLA_Engine *e) {
  pthread_mutex_lock(&e->faLock);
  const uint32_t n = e->freeCount;
  pthread_mutex_unlock(&e->faLock);
  return n;
}

uint32_t fenl_DLA_queuedNodes(fenlDLA_Engine *e) {
  pthread_mutex_lock(&e->faLock);
  const uint32_t n = e->inUse;
  pthread_mutex_unlock(&e->faLock);
  return n;
}

void fenl_DLA_userCounters(fenlDLA_User *u, uint32_t out[4]) {
  pthread_mutex_lock(&u->lock);
  out[0] = u->dataReceived;
  out[1] = u->statusReceived;
  out[2] = u->lost;
  out[3] = u->qCount;
  pthread_mutex_unlock(&u->lock);
}

}  // extern "C"
