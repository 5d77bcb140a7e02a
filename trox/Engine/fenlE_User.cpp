/*
 * Connects the engine to its local users: assembles the packets a user sends into messages, and
 * queues arriving messages and statuses for the users whose filters accept them. Inbound,
 * fenlE_User_deliver offers a message to each user, runs the notifiers, and the reader then
 * collects packets through fenlE_User_nextPacket or fenlE_User_takePackets. Outbound,
 * fenlE_User_send gathers packets until a message is complete and passes it to the node layer.
 * Losses are counted per user and reported by the clock tick. The module's lock guards users,
 * queues and filters; a separate transaction lock keeps locked message sequences of different
 * users apart.
 */
#include "Engine/fenlE_User.h"

#include <arpa/inet.h>
#include <stddef.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <new>

#include "Common/Log/fenl_Log.h"
#include "Common/Log/fenl_Status.h"
#include "Engine/fenlE_Node.h"
#include "Engine/fenlE_NodeInt.h"
#include "transport_utils/kytAlloc.h"

namespace {

// Scoped hold on the module's lock. Filter tests and notifiers enter that lock again from inside a
// walk that holds it, so it has to be one its owner can re-enter.
struct Held {
  explicit Held(kyt_lock *l) : lock(l) { kyt_lock_enter(lock); }
  ~Held() { kyt_lock_leave(lock); }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
  kyt_lock *lock;
};

// The transaction lock: a flag any thread may clear (a sequence's owner may be
// removed from another thread).
struct TxLock {
  std::mutex m;
  std::condition_variable cv;
  bool held = false;
  void take() {
    std::unique_lock<std::mutex> l(m);
    // The predicate is checked again on each wake-up, so a spurious one does not hand out the
    // lock. Taking it twice in a row blocks, which is why senders look at txLockHeld first.
    cv.wait(l, [this] { return !held; });
    held = true;
  }
  void give() {
    {
      std::lock_guard<std::mutex> l(m);
      held = false;
    }
    // Signalled after the mutex is released, so the woken thread need not wait for it at once.
    cv.notify_one();
  }
};

// What one user has waiting about one node; the record goes as soon as its last code is cleared.
struct StatusEntry {
  kyt_dlink link;
  uint32_t nodeId;
  uint32_t codes;  // the codes (single bits) waiting on the inboundQ
};

// A hash number a user registered, with the number of registrations not yet undone.
struct HashEntry {
  kyt_dlink link;
  uint32_t hash;
  uint32_t count;
};

// The table passes a pointer to the searched number first and the stored record second; the two
// are not interchangeable.
int statusEqual(const void *key, const void *rec) {
  return static_cast<const StatusEntry *>(rec)->nodeId == *static_cast<const uint32_t *>(key);
}
int hashEqual(const void *key, const void *rec) {
  return static_cast<const HashEntry *>(rec)->hash == *static_cast<const uint32_t *>(key);
}
void freeRecord(void *rec, uint32_t) { kytFree(rec); }

// One bit for each 16-bit id makes a bitmap of 8192 bytes.
enum { BITMAP_BYTES = 65536 / 8, STATUS_BUCKETS = 61, HASH_BUCKETS = 61 };

const char *stateText(uint32_t s) {
  switch (s) {
    case FENL_FILTER_ENABLED:
      return "enabled";
    case FENL_FILTER_DISABLED:
      return "disabled";
    case FENL_FILTER_UNCONFIGURED:
      return "unconfigured";
    case FENL_FILTER_ALLOW_ALL:
      return "enabled allow all";
    default:
      return "*UNINITIALIZED*";
  }
}

bool enabled(const fenlE_Filter &f) { return f.state == FENL_FILTER_ENABLED; }
// Id 65534 is found in byte 8191, bit 6. The id must be below 65536.
bool bitSet(const uint8_t *bitmap, uint32_t id) { return (bitmap[id >> 3] >> (id & 7)) & 1; }

#define USER_LOG(level, text, fn, ...)                                                    \
  do {                                                                                    \
    if (logOn(level))                                                                     \
      fenl_Log_printErr(nullptr, (level), (text), __FILE__, (fn), __LINE__, __VA_ARGS__); \
  } while (0)

fenlE_UserModule *mod(fenlE_User *u) { return u->engine->user; }
TxLock *tx(fenlE_UserModule *m) { return static_cast<TxLock *>(m->txLock); }

// A bitmap for the toid or fromid filter; the toid filter's auto-registration
// sets ids 65534 and 65535.
bool giveBitmap(fenlE_Filter &f) {
  // An existing bitmap is kept, so registered ids survive switching the filter off and on.
  if (f.bitmap) return true;
  f.bitmap = static_cast<uint8_t *>(kytMalloc(BITMAP_BYTES));
  if (!f.bitmap) return false;
  memset(f.bitmap, 0, BITMAP_BYTES);
  if (f.type == FENL_FILTER_TOID && f.autoRegistration) {
    f.bitmap[65534 >> 3] |= uint8_t(1 << (65534 & 7));
    f.bitmap[65535 >> 3] |= uint8_t(1 << (65535 & 7));
  }
  return true;
}

// Null for an unknown type; callers that have not checked the type themselves must test for it.
fenlE_Filter *filterOf(fenlE_User *u, uint32_t type) {
  switch (type) {
    case FENL_FILTER_BITMAP:
      return &u->bitmapFilter;
    case FENL_FILTER_TOID:
      return &u->toidFilter;
    case FENL_FILTER_FROMID:
      return &u->fromidFilter;
    case FENL_FILTER_NODATA:
      return &u->noDataFilter;
    case FENL_FILTER_NOSTATUS:
      return &u->noStatusFilter;
    case FENL_FILTER_HASHID:
      return &u->hashidFilter;
    default:
      return nullptr;
  }
}

// Also takes a half-built user: User_construct zeroes the record, so messages and bitmaps not yet
// made are null and tables without buckets are skipped. The user must be off the module's list, or
// not yet on it.
void freeUser(fenlE_User *u) {
  if (u->outMsg) fenlE_Msg_release(u->outMsg);
  // The message being read has already left inboundQ, so it needs its own release.
  if (u->curMsg) fenlE_Msg_release(u->curMsg);
  while (auto *m = static_cast<fenlE_Msg *>(fenlCW_List_popHead(&u->inboundQ)))
    fenlE_Msg_release(m);
  if (u->statusTable.buckets) kytHashTableRemoveAll(&u->statusTable, freeRecord, 0);
  kytHashTableCleanup(&u->statusTable);
  if (u->hashTable.buckets) kytHashTableRemoveAll(&u->hashTable, freeRecord, 0);
  kytHashTableCleanup(&u->hashTable);
  kytFree(u->toidFilter.bitmap);
  kytFree(u->fromidFilter.bitmap);
  kytFree(u);
}

fenlE_User *User_construct(fenlE_Engine *e) {
  auto *u = static_cast<fenlE_User *>(kytMalloc(sizeof(fenlE_User)));
  if (!u) return nullptr;
  memset(u, 0, sizeof *u);
  u->engine = e;
  // Starts armed: the first delivery may call the notifier without a read before it.
  u->newMsgQueued = 1;
  // -1 until fenlE_User_construct finds a free slot.
  u->slot = -1;
  // Set up for the first link for now, because freeUser pops this list even when construction
  // fails; the real slot is chosen later.
  fenlCW_List_init(&u->inboundQ, int32_t(offsetof(fenlE_Msg, userLinks)));
  const FenlConfig &c = e->cfg;
  auto init = [](fenlE_Filter &f, uint32_t type, uint32_t on) {
    f.type = type;
    f.state = on ? FENL_FILTER_ENABLED : FENL_FILTER_DISABLED;
  };
  init(u->bitmapFilter, FENL_FILTER_BITMAP, c.bitmapFilterOn);
  init(u->fromidFilter, FENL_FILTER_FROMID, c.fromidFilterOn);
  init(u->toidFilter, FENL_FILTER_TOID, c.toidFilterOn);
  init(u->noDataFilter, FENL_FILTER_NODATA, 0);
  init(u->noStatusFilter, FENL_FILTER_NOSTATUS, 0);
  init(u->hashidFilter, FENL_FILTER_HASHID, c.hashidFilterOn);
  u->fromidFilter.autoRegistration = 1;
  u->toidFilter.autoRegistration = 1;
  // Finds this node's bit in a message's destBitmap. For node id 77, byte 77 / 8 = 9 and mask 1 <<
  // 5 = 32; node id 133 keeps 5 as its low 7 bits and gets byte 0, mask 32.
  u->byteIndex = (c.nodeId & 0x7F) / 8;
  u->bitMask = 1u << (c.nodeId & 7);
  u->dest.address = 0;
  u->dest.port = c.sendPort;
  u->dest.replyPort = c.ppPort;
  fenl_Log_snprintf(u->name, sizeof u->name, "User-%$a", static_cast<void *>(u));
  bool ok = kytHashTableInit(&u->statusTable, int32_t(offsetof(StatusEntry, link)), STATUS_BUCKETS,
                             statusEqual, kytHashU32) &&
            kytHashTableInit(&u->hashTable, int32_t(offsetof(HashEntry, link)), HASH_BUCKETS,
                             hashEqual, kytHashU32);
  // A filter that starts enabled needs its bitmap now; for the others User_setFilterState makes it
  // later.
  if (ok && enabled(u->toidFilter)) ok = giveBitmap(u->toidFilter);
  if (ok && enabled(u->fromidFilter)) ok = giveBitmap(u->fromidFilter);
  if (!ok) {
    freeUser(u);
    return nullptr;
  }
  return u;
}

// Notes that a status is on the queue, so that shouldEnqueueStatus can refuse a second one of the
// same code about the same node.
void User_setStatusMsgOnQ(fenlE_User *u, uint32_t nodeId, uint32_t code) {
  auto *s = static_cast<StatusEntry *>(kytHashTableFind(&u->statusTable, &nodeId));
  if (!s) {
    s = static_cast<StatusEntry *>(kytMalloc(sizeof(StatusEntry)));
    if (!s) return;  // the next status of this code then passes: better than none
    memset(s, 0, sizeof *s);
    s->nodeId = nodeId;
    kytHashTableInsert(&u->statusTable, &s->nodeId, s);
    // Growing moves the records to other buckets, so the table needs a way to hash a stored record
    // again.
    kytHashTableGrowIfFull(&u->statusTable, [](const void *rec) {
      return kytHashU32(&static_cast<const StatusEntry *>(rec)->nodeId);
    });
  }
  s->codes |= code;
}

// Counterpart of User_setStatusMsgOnQ, run as the status is handed to the reader; from then on the
// same code about that node may queue again.
void User_clearStatusMsgOnQ(fenlE_User *u, uint32_t nodeId, uint32_t code) {
  auto *s = static_cast<StatusEntry *>(kytHashTableFind(&u->statusTable, &nodeId));
  if (!s) {
    USER_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "User_clearStatusMsgOnQ()",
             "no per-user node info for node %05d in hash table\n", int(nodeId));
    return;
  }
  s->codes &= ~code;
  if (!s->codes) {
    kytHashTableRemove(&u->statusTable, &nodeId);
    kytFree(s);
  }
}

bool shouldEnqueueStatus(fenlE_User *u, fenlE_Msg *msg) {
  // A status meant for one user is refused by the others.
  if (msg->targetUser && msg->targetUser != u) return false;
  if (enabled(u->noStatusFilter)) return false;
  uint32_t code = 0, nodeId = 0, value = 0;
  if (!fenlE_Pkt_getStatus(fenlE_Msg_firstPkt(msg), &code, &nodeId, &value)) return false;
  // With hold-off on, the first status to get this far blocks the listed codes for this user until
  // clockTick clears the mask. After it a status 64 is refused, while a status 2 still goes on to
  // the checks below.
  if (u->engine->cfg2.statusHoldoff) {
    if (code & u->suppressed) return false;
    u->suppressed |= 8u | 16u | 32u | 64u | 256u | 1024u | 2048u;
  }
  // The first group of codes may wait once per node; the second group passes however many are
  // waiting.
  switch (code) {
    case 2:
    case 4:
    case 8:
    case 32:
    case 64:
    case 128:
    case 256:
    case 512:
    case 4096:
    case 8192:
    // A heartbeat status waits once per node: a stranger's heartbeats cannot
    // fill the queue, and a reader that keeps up still sees each of them.
    case 0x4000: {
      auto *s = static_cast<StatusEntry *>(kytHashTableFind(&u->statusTable, &nodeId));
      return !(s && (s->codes & code));
    }
    case 16:
    case 1024:
    case 2048:
    case 0x8000:
      return true;
    default:
      USER_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "User_shouldEnqueueInbound()",
               "%s: invalid status message code: %d\n", u->name, int(code));
      return false;
  }
}

// Makes the first packed entry of a delivered packet current, when its
// body holds one whole entry.
void startFirstEntry(fenlE_User *u, fenlE_Pkt *first, fenlCW_HashTest test) {
  fenlE_Engine *e = u->engine;
  const uint32_t len = first->bodyLength ? *first->bodyLength : 0;
  // An entry has 6 bytes of its own, a 16-bit length and a 32-bit hash number. In a 10-byte body a
  // length of 4 just fits and 5 is turned away; the message is still delivered, without a current
  // entry.
  if (!e->ops.startIteration || !first->body || len < 6) return;
  const uint16_t l = fenl_get16(first->body);
  if (6u + l > len) return;
  e->ops.startIteration(u, test, first->native, first->body + 6, l, fenl_get32(first->body + 2));
}

// The hash-number filter, when enabled or set to allow all, decides alone: the other data filters
// are then not consulted. Acceptance has a side effect, since it makes an entry current for the
// user, so call this just before queueing the message.
bool shouldEnqueueData(fenlE_User *u, fenlE_Msg *msg) {
  fenlE_Engine *e = u->engine;
  fenlE_Pkt *first = fenlE_Msg_firstPkt(msg);
  if (!first) return false;
  const uint32_t hs = u->hashidFilter.state;
  if (hs == FENL_FILTER_ENABLED || hs == FENL_FILTER_ALLOW_ALL) {
    const uint32_t len = first->bodyLength ? *first->bodyLength : 0;
    // Allow all is a null test, which accepts the first whole entry.
    fenlCW_HashTest test = hs == FENL_FILTER_ALLOW_ALL ? nullptr : fenlE_User_isHashAccepted;
    // Packed entries: u16 length, u32 hash number, data. An entry that does
    // not end inside the body ends the walk.
    const uint8_t *p = nullptr;
    uint16_t n = 0;
    uint32_t hash = 0;
    // In a 20-byte body with two entries of 4 data bytes, the walk looks at positions 0 and 10 and
    // stops at 20. The first accepted entry ends it.
    for (uint32_t pos = 0; first->body && pos + 6 <= len;) {
      const uint16_t l = fenl_get16(first->body + pos);
      // The sum is made in 64 bits so that it cannot wrap past the body's length.
      if (uint64_t(pos) + 6 + l > len) break;
      const uint32_t hn = fenl_get32(first->body + pos + 2);
      if (!test || test(u, hn)) {
        p = first->body + pos;
        n = l;
        hash = hn;
        break;
      }
      pos += 6u + l;
    }
    if (!p) return false;
    if (e->ops.startIteration)
      e->ops.startIteration(u, test, first->native, const_cast<uint8_t *>(p) + 6, n, hash);
    return true;
  }
  if (enabled(u->noDataFilter)) return false;
  const bool needHdr =
      enabled(u->bitmapFilter) || enabled(u->toidFilter) || enabled(u->fromidFilter);
  if (needHdr) {
    Brumehdr b;
    // A message too short for its header cannot be checked: it is not guessed through.
    if (!fenlE_Pkt_brumehdr(first, &b)) return false;
    // Nodes with the same low 7 bits share a bit, so this is a coarse test: a message for node 5
    // also passes at node 133.
    if (enabled(u->bitmapFilter) && !(b.destBitmap[u->byteIndex] & u->bitMask)) return false;
    // Without a bitmap an enabled filter accepts nothing.
    if (enabled(u->toidFilter) &&
        !(u->toidFilter.bitmap && bitSet(u->toidFilter.bitmap, b.toLogicalId)))
      return false;
    if (enabled(u->fromidFilter) &&
        !(u->fromidFilter.bitmap && bitSet(u->fromidFilter.bitmap, b.fromLogicalId)))
      return false;
  }
  // With the hash-number filter off, a reader of packed messages still
  // needs the first of them made current (the wrapper reads a delivered
  // packet only through it): every entry passes.
  startFirstEntry(u, first, nullptr);
  return true;
}

bool User_shouldEnqueueInbound(fenlE_User *u, fenlE_Msg *msg) {
  return fenlE_Msg_isStatus(msg) ? shouldEnqueueStatus(u, msg) : shouldEnqueueData(u, msg);
}

// The queue takes its own reference, so the caller still has to release its own. One message can
// sit on several users' queues at once because each user links it through its own slot. Called
// under the module's lock.
void enqueue(fenlE_User *u, fenlE_Msg *msg) {
  fenlE_Msg_addRef(msg);
  fenlCW_List_insertTail(&u->inboundQ, msg);
  if (fenlE_Msg_isStatus(msg)) {
    uint32_t code = 0, nodeId = 0, value = 0;
    fenlE_Pkt_getStatus(fenlE_Msg_firstPkt(msg), &code, &nodeId, &value);
    User_setStatusMsgOnQ(u, nodeId, code);
    u->statusQueued++;
  } else {
    // Counted in packets, as nextPacket takes them off one by one.
    u->dataPktsQueued += msg->pkts.count;
  }
}

// True while an earlier overflow status is unread or held off. Overflow statuses are recorded
// under node 0, which is why 0 is looked up here.
bool overflowWaiting(fenlE_User *u) {
  const uint32_t none = 0;
  auto *s = static_cast<StatusEntry *>(kytHashTableFind(&u->statusTable, &none));
  return (s && (s->codes & FENL_INBND_OVERFLOW)) ||
         (u->engine->cfg2.statusHoldoff && (u->suppressed & FENL_INBND_OVERFLOW));
}

uint32_t statusCode(fenlE_Msg *msg) {
  uint32_t code = 0, nodeId = 0, value = 0;
  fenlE_Pkt_getStatus(fenlE_Msg_firstPkt(msg), &code, &nodeId, &value);
  return code;
}

// A configured limit of 0 means 1024.
uint32_t statusLimit(const fenlE_User *u) {
  const uint32_t l = u->engine->cfg2.statusLimit;
  return l ? l : 1024u;
}

// 1 when the user took the message.
bool offer(fenlE_User *u, fenlE_Msg *msg) {
  const bool status = fenlE_Msg_isStatus(msg);
  // The limit counts messages and, for messages of many packets (up to
  // 255 each, as any sender may make them), their packets too: a user
  // that does not read holds at most about the limit's number of packets
  // of the pool, so the pool stays open to the receive threads and senders.
  // Once DATA was refused, later DATA is refused too until the overflow
  // status is queued: the reader learns of the loss before any message
  // that came after it.
  const uint32_t limit = u->engine->cfg.userInboundLimit;
  // With a limit of 100 and 90 packets waiting, a message of 11 packets makes 101 and is taken,
  // one of 12 is refused. The queue's own count includes statuses. This stands before the filters
  // because they make an entry current, which must not happen for a message that is then refused.
  if (!status && (u->dataRefused || u->inboundQ.count > limit ||
                  uint64_t(u->dataPktsQueued) + msg->pkts.count > uint64_t(limit) + 1)) {
    u->overflow++;
    u->dataRefused = 1;
    return false;
  }
  if (!User_shouldEnqueueInbound(u, msg)) return false;
  // Statuses hold packets of the pool as messages do: every new node (a
  // forged source too) brings some, so a user that does not read takes
  // only so many; the rest are reported as an overflow at the user tick.
  if (status && u->statusQueued >= statusLimit(u)) {
    if (fenlE_Node *stranger = msg->aboutStranger) {
      // About a node that has sent no DATA: not a loss of this user's unless
      // that node turns out to be a peer (see fenlE_User_addOverflow). Its
      // heartbeat-received status is none even then (as a peer's, below).
      if (statusCode(msg) != FENL_HB_RCVD) {
        stranger->strangerDrops++;
        // Slots from 31 up share the last bit; fenlE_User_addOverflow reads the mask by the same
        // rule, so change both together.
        stranger->strangerDropSlots |= 1u << (u->slot < 31 ? u->slot : 31);
      }
      const uint32_t dropped = ++mod(u)->strangerStatusesDropped;
      // A power of two has no bit in common with the number below it: 8 & 7 is 0 and logs, 6 & 5
      // is 4 and does not. A flood thus costs few log lines.
      if ((dropped & (dropped - 1)) == 0)  // the 1st, 2nd, 4th, 8th ... drop
        USER_LOG(FENL_LOG_WARNING, FENL_LT_WARNING, "User_shouldEnqueueInbound()",
                 "%s: a status about %s, which has sent no DATA, dropped at the status limit "
                 "(%u): not reported as an overflow (%u so far)\n",
                 u->name, stranger->name, statusLimit(u), dropped);
    } else if (statusCode(msg) == FENL_HB_RCVD) {
      // A peer's heartbeat, dropped, loses nothing of its stream (the next
      // one comes); reported as an overflow it would end a channel that
      // disconnects on loss whenever a flood of strangers filled the queue.
      const uint32_t dropped = ++mod(u)->heartbeatStatusesDropped;
      if ((dropped & (dropped - 1)) == 0)
        USER_LOG(FENL_LOG_WARNING, FENL_LT_WARNING, "User_shouldEnqueueInbound()",
                 "%s: a heartbeat status dropped at the status limit (%u): not reported as "
                 "an overflow (%u so far)\n",
                 u->name, statusLimit(u), dropped);
    } else {
      u->overflow++;
    }
    return false;
  }
  enqueue(u, msg);
  return true;
}

}  // namespace

extern "C" {

// Registers the module in the engine itself, so e->user is set on return; on failure it is left as
// it was.
fenlE_UserModule *fenlE_User_init(fenlE_Engine *e) {
  auto *m = static_cast<fenlE_UserModule *>(kytMalloc(sizeof(fenlE_UserModule)));
  void *txMem = m ? kytMalloc(sizeof(TxLock)) : nullptr;
  if (!m || !txMem) {
    kytFree(m);
    kytFree(txMem);
    USER_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "fenlE_User_init()", "%s",
             "User module: initialization failed\n");
    return nullptr;
  }
  memset(m, 0, sizeof *m);
  m->engine = e;
  // The lock holds C++ objects, so it is constructed in place in the raw memory.
  m->txLock = new (txMem) TxLock();
  fenlCW_List_init(&m->users, int32_t(offsetof(fenlE_User, link)));
  kyt_lock_init(&m->lock);
  e->user = m;
  return m;
}

// Frees the remaining users with their queued messages. No other thread may still be in the module
// or waiting for the transaction lock.
void fenlE_User_cleanup(fenlE_UserModule *m) {
  if (!m) return;
  while (auto *u = static_cast<fenlE_User *>(fenlCW_List_popHead(&m->users))) freeUser(u);
  kyt_lock_destroy(&m->lock);
  // Memory that came from kytMalloc gets no destructor call by itself, so it is made by hand
  // before the free.
  tx(m)->~TxLock();
  kytFree(m->txLock);
  if (m->engine) m->engine->user = nullptr;
  kytFree(m);
}

fenlE_User *fenlE_User_construct(fenlE_Engine *e) {
  fenlE_User *u = User_construct(e);
  if (!u) {
    USER_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "fenlE_User_construct()", "%s", "No memory!\n");
    return nullptr;
  }
  fenlE_UserModule *m = e->user;
  {
    Held h(&m->lock);
    const uint32_t maxUsers = e->cfg.maxUsers;
    // Takes the lowest slot no listed user has. With slots 0 and 2 taken the newcomer gets 1, so
    // slots of removed users are used again.
    for (uint32_t s = 0; s < maxUsers && u->slot < 0; ++s) {
      bool taken = false;
      for (auto *o = static_cast<fenlE_User *>(fenlCW_List_first(&m->users)); o && !taken;
           o = static_cast<fenlE_User *>(fenlCW_List_next(&m->users, o)))
        taken = o->slot == int16_t(s);
      if (!taken) u->slot = int16_t(s);
    }
    if (u->slot >= 0) {
      // Slot 2 links messages through the third entry of userLinks. The offset may change here
      // because the queue is still empty and the user is not listed yet.
      fenlCW_List_init(&u->inboundQ, int32_t(offsetof(fenlE_Msg, userLinks) +
                                             sizeof(fenlCW_Link) * uint32_t(u->slot)));
      fenlCW_List_insertTail(&m->users, u);
      return u;
    }
  }
  USER_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "fenlE_User_construct()",
           "%s: maximum number of users reached.", u->name);
  // The user never got onto the list, so it can be freed without the lock.
  freeUser(u);
  return nullptr;
}

// Drops the user with its unread messages. Inside a notifier the removal is just marked, and
// sweepRemoved carries it out.
void fenlE_User_remove(fenlE_User *u) {
  if (!u) return;
  fenlE_UserModule *m = mod(u);
  bool held;
  {
    Held h(&m->lock);
    if (m->notifying) {
      // From inside a notifier (the walk holds the lock, so this is its
      // thread): the walk still holds the user. It hears nothing more and
      // goes once the walk ends.
      u->removePending = 1;
      u->notifierFunc = nullptr;
      return;
    }
    fenlCW_List_remove(&m->users, u);
    // Read before freeUser, after which the flag is gone.
    held = u->txLockHeld != 0;
    freeUser(u);
  }
  // Passes the transaction lock on; otherwise senders waiting to open a sequence would stay
  // blocked for good.
  if (held) tx(m)->give();
}

void fenlE_User_setNotifier(fenlE_User *u, fenlE_NotifierFunc func, void *arg) {
  // Function and argument change together under the lock, so notify cannot pair a new function
  // with an old argument. On return, no other thread is still running the previous notifier.
  Held h(&mod(u)->lock);
  u->notifierFunc = func;
  u->notifierArg = arg;
}

// Takes one native packet of a message; more tells whether others follow. The caller hands over
// its reference: refusal and failure to build the packet object release it here. The message is
// sent on by the call that completes it.
void fenlE_User_send(fenlE_User *u, void *native, int more, const fenlE_Addr *dest) {
  if (!u || !native) return;
  fenlE_Engine *e = u->engine;
  fenlE_UserModule *m = e->user;
  fenlE_Msg *complete = nullptr;
  bool refused = false;
  uint32_t lockMode;
  {
    Held h(&m->lock);
    uint8_t *buffer = nullptr, *body = nullptr;
    uint32_t *bodyLen = nullptr;
    // Copied under the lock, as it is used after the lock is let go.
    lockMode = u->lockMode;
    e->ops.viewPacket(native, &buffer, &body, &bodyLen);
    const uint32_t len = bodyLen ? *bodyLen : 0;
    // Destination and header template are settled by the message's first packet; later packets use
    // them unchanged and their dest is ignored.
    if (!u->outMsg) {
      u->outTmpl = *fenlE_Pkt_template();
      if (dest && dest->address != 0) {
        u->dest = *dest;
        u->outTmpl.flags |= FENL_FLAG_USERDEST;
      } else if (body && len >= FENL_BRUMEHDR_LEN) {
        // Bytes 24 to 27 are toNodeId. Without a port in dest, the port stays what the user's
        // earlier sends or the configuration left in it.
        memcpy(&u->dest.address, body + 24, 4);  // as it stands in the header
        if (dest && dest->port) u->dest.port = dest->port;
      } else {
        refused = true;  // no destination and no header to take one from
      }
      if (!refused && u->dest.address == FENL_ADDR_GROUP) u->outTmpl.flags |= FENL_FLAG_BC;
    }
    if (refused) {
      m->stats[46]++;
      e->ops.releasePacket(native);
    } else {
      fenlE_Pkt *pkt = fenlE_Pkt_construct(e->pkt, native, &u->outTmpl, &u->dest);
      if (!pkt) {
        USER_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "User_doOutbound()", "%s", "No memory!\n");
        // No packet object has taken the buffer, so its reference is released directly.
        e->ops.releasePacket(native);
      } else {
        if (!u->outMsg) u->outMsg = fenlE_Msg_construct(e->msg, nullptr);
        if (!u->outMsg) {
          USER_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "User_doOutbound()", "%s", "No memory!\n");
          fenlE_Pkt_release(pkt);
        } else if (fenlE_Msg_appendPkt(u->outMsg, pkt, more)) {
          // A nonzero result means the message is complete. It is detached under the lock, so the
          // next packet starts a new one.
          complete = u->outMsg;
          u->outMsg = nullptr;
        }
      }
    }
    if (complete) {
      fenlE_Pkt *first = fenlE_Msg_firstPkt(complete);
      m->stats[38]++;
      m->stats[(first->hdr->flags & FENL_FLAG_BC) ? 39 : 40]++;
      Brumehdr b;
      // A message too short for the header gets no flags and so neither opens nor closes a locked
      // sequence.
      complete->msgFlags = fenlE_Pkt_brumehdr(first, &b) ? b.msgFlags : 0;
    }
  }
  if (refused) {
    // Entered after the module's lock was let go, so this thread does not hold the module's lock
    // while waiting for the node lock.
    Held nh(&e->node->lock);
    Node_sendSTATUS(e->node->bcNode, FENL_BADPKT, htonl(e->cfg.nodeId), 0, u);
    fenlE_Engine_deliver(e, &e->node->bcNode->inboundQ);
    return;
  }
  // Further packets of this message are still expected.
  if (!complete) return;
  const uint16_t flags = complete->msgFlags;
  // Waits without the module's lock: the user holding the transaction may have to be removed to
  // free it, and removal needs the module's lock. Just an opening message waits here; messages
  // outside a sequence go straight through.
  if (lockMode && (flags & 2) && !u->txLockHeld) {
    tx(m)->take();
    u->txLockHeld = 1;
  }
  fenlE_Node_doOutbound(e, u, complete);
  // The close comes after the message was passed on. Flags 2, 0, 8 keep the lock over three
  // messages; flags 10 take and return it around a single one.
  if ((flags & 8) && u->txLockHeld) {  // also when the mode was turned off meanwhile
    u->txLockHeld = 0;
    tx(m)->give();
  }
}

}  // extern "C"

namespace {

// Hands out one packet and moves the user's reading position, curMsg and curPkt, forward. Returns
// 0 when nothing waits. Called under the module's lock.
int nextPacket(fenlE_User *u, void **native, int *isStatus, int *more) {
  fenlE_Engine *e = u->engine;
  if (!u->curMsg) {
    u->curMsg = static_cast<fenlE_Msg *>(fenlCW_List_popHead(&u->inboundQ));
    if (!u->curMsg) {
      // Finding the queue empty is what arms the notifier again. A reader that stops before it
      // gets 0 may not be called for later messages.
      u->newMsgQueued = 1;
      return 0;
    }
    u->curPkt = fenlE_Msg_firstPkt(u->curMsg);
    if (!u->curPkt) {
      fenlE_Msg_release(u->curMsg);
      u->curMsg = nullptr;
      // A message without packets is dropped and the next one tried.
      return nextPacket(u, native, isStatus, more);
    }
  }
  fenlE_Msg *msg = u->curMsg;
  fenlE_Pkt *pkt = u->curPkt;
  const int status = fenlE_Msg_isStatus(msg);
  // The reader's own reference, taken before the message is released below, so the buffer outlives
  // the message.
  e->ops.addRef(pkt->native);
  // Marks the buffer as status (1) or data (0), so a reader of several packets can tell them
  // apart.
  e->ops.setMode(pkt->native, uint32_t(status));
  if (status) {
    uint32_t code = 0, nodeId = 0, value = 0;
    fenlE_Pkt_getStatus(pkt, &code, &nodeId, &value);
    User_clearStatusMsgOnQ(u, nodeId, code);
    // Stops at 0 rather than wrapping to a huge count that would block the user's queue.
    if (u->statusQueued) u->statusQueued--;
  } else if (u->dataPktsQueued) {
    u->dataPktsQueued--;
  }
  *native = pkt->native;
  *isStatus = status;
  // The next packet is looked up while the message still holds this one; releasing the message may
  // free both.
  u->curPkt = static_cast<fenlE_Pkt *>(fenlCW_List_next(&msg->pkts, pkt));
  if (!u->curPkt) {
    u->curMsg = nullptr;
    fenlE_Msg_release(msg);
    *more = 0;
  } else {
    *more = 1;
  }
  return 1;
}

}  // namespace

extern "C" {

int fenlE_User_nextPacket(fenlE_User *u, void **native, int *isStatus, int *more) {
  Held h(&mod(u)->lock);
  return nextPacket(u, native, isStatus, more);
}

// Fills the array with up to n packets and returns how many. With 3 waiting and n = 3 it returns 3
// without arming the notifier; the next call returns 0 and does so.
uint32_t fenlE_User_takePackets(fenlE_User *u, void **array, uint32_t n) {
  Held h(&mod(u)->lock);
  uint32_t got = 0;
  int isStatus, more;
  while (got < n && nextPacket(u, &array[got], &isStatus, &more)) ++got;
  return got;
}

// Registrations are counted: a number registered twice stays accepted until it is deregistered
// twice. Returns 0 when there is no memory for a new record.
int fenlE_User_registerHashNumber(fenlE_User *u, uint32_t hash) {
  Held h(&mod(u)->lock);
  auto *r = static_cast<HashEntry *>(kytHashTableFind(&u->hashTable, &hash));
  if (!r) {
    r = static_cast<HashEntry *>(kytMalloc(sizeof(HashEntry)));
    if (!r) {
      USER_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "fenlE_User_registerHashNumber()", "%s",
               "No memory!\n");
      return 0;
    }
    memset(r, 0, sizeof *r);
    r->hash = hash;
    kytHashTableInsert(&u->hashTable, &r->hash, r);
    // The table starts small and grows with the numbers registered.
    kytHashTableGrowIfFull(&u->hashTable, [](const void *rec) {
      return kytHashU32(&static_cast<const HashEntry *>(rec)->hash);
    });
  }
  r->count++;
  return 1;
}

// Returns 0 for a number that is not registered; the record goes with its last registration.
int fenlE_User_deregisterHashNumber(fenlE_User *u, uint32_t hash) {
  Held h(&mod(u)->lock);
  auto *r = static_cast<HashEntry *>(kytHashTableFind(&u->hashTable, &hash));
  if (!r) return 0;
  if (--r->count == 0) {
    kytHashTableRemove(&u->hashTable, &hash);
    kytFree(r);
  }
  return 1;
}

// The test shouldEnqueueData passes to the wrapper, hence the untyped user. It is also called
// inside the delivery walk and then enters the module's lock a second time.
int fenlE_User_isHashAccepted(const void *user, uint32_t hash) {
  auto *u = static_cast<fenlE_User *>(const_cast<void *>(user));
  Held h(&mod(u)->lock);
  // Only an enabled filter holds numbers back (see shouldEnqueueData).
  if (u->hashidFilter.state != FENL_FILTER_ENABLED) return 1;
  return kytHashTableFind(&u->hashTable, &hash) != nullptr;
}

// Returns 1 when the state was set. The state's value is not checked here but by
// fenlE_User_control.
int User_setFilterState(fenlE_User *u, uint32_t type, uint32_t state) {
  Held h(&mod(u)->lock);
  fenlE_Filter *f = filterOf(u, type);
  if (!f) {
    USER_LOG(FENL_LOG_DEBUG, FENL_LT_DEBUG, "User_setFilterState()", "%s",
             "Invalid filter type!\n");
    return 0;
  }
  // The bitmap is made whatever the new state is, so ids can be registered while the filter is
  // still disabled. If that fails, the state stays as it was.
  if ((type == FENL_FILTER_TOID || type == FENL_FILTER_FROMID) && !giveBitmap(*f)) {
    USER_LOG(
        FENL_LOG_ERROR, FENL_LT_INTERNAL, "User_setFilterState()", "%s",
        type == FENL_FILTER_TOID ? "No memory for toidFilter!\n" : "No memory for fromidFilter!\n");
    return 0;
  }
  f->state = state;
  // Indexed by filter type, so the order must follow the type constants; filterOf has already
  // turned away unknown types.
  static const char *const names[] = {"",
                                      "bitmapFilter",
                                      "toidFilter",
                                      "fromidFilter",
                                      "noDataFilter",
                                      "noStatusFilter",
                                      "hashidFilter"};
  // Allow all has a meaning for the hash-number filter alone. The other filters act on nothing but
  // the enabled state, so for them it is logged as disabled.
  const char *text = state == FENL_FILTER_ENABLED ? "enabled"
                     : (type == FENL_FILTER_HASHID && state == FENL_FILTER_ALLOW_ALL)
                         ? "enabled allow all"
                         : "disabled";
  USER_LOG(FENL_LOG_NOTE, FENL_LT_NOTE, "User_setFilterState()", "%s: %s for this user is now %s\n",
           u->name, names[type], text);
  return 1;
}

// Action 1 accepts an id and 2 stops accepting it. Returns 0 when done, 1 when the filter has no
// bitmap to change, and 5 for an unknown action on a type without ids.
uint32_t fenlE_User_setFilterId(fenlE_User *u, uint32_t type, uint32_t *action, uint32_t id) {
  Held h(&mod(u)->lock);
  if (type != FENL_FILTER_TOID && type != FENL_FILTER_FROMID)
    return (*action == 1 || *action == 2) ? 1 : 5;
  fenlE_Filter *f = filterOf(u, type);
  // The first explicit id ends auto-registration, so a bitmap made later starts empty. Ids 65534
  // and 65535 stay set in a bitmap that already has them.
  if (f->autoRegistration) {
    f->autoRegistration = 0;
    USER_LOG(FENL_LOG_NOTE, FENL_LT_NOTE, "fenlE_User_setFilterId()",
             type == FENL_FILTER_TOID ? "%s: turned off auto-registration for ToID filter\n"
                                      : "%s: turned off auto-registration for FromID filter\n",
             u->name);
  }
  // Setting the filter's state first is what creates the bitmap; until then the id is reported
  // back as not accepted.
  if (!f->bitmap) {
    *action = 2;
    return 1;
  }
  // Keeps the index within the 8192 bytes: 65541 is treated as id 5.
  id &= 0xFFFF;
  if (*action == 1)
    f->bitmap[id >> 3] |= uint8_t(1 << (id & 7));
  else if (*action == 2)
    f->bitmap[id >> 3] &= uint8_t(~(1 << (id & 7)));
  return 0;
}

namespace {

// Runs a user's notifier inside a walk of the users (under the module's
// lock): a user removed by it stays until the walk ends.
void notify(fenlE_UserModule *m, fenlE_User *u) {
  // Skips a user that was told already and has not emptied its queue since.
  if (!u->newMsgQueued || !u->notifierFunc || u->removePending) return;
  // A count rather than a flag, because a notifier may call into the engine and start another walk
  // inside this one.
  ++m->notifying;
  const int rc = u->notifierFunc(u->notifierArg);
  --m->notifying;
  // A notifier that returns nonzero stays armed and is called again at the next delivery.
  if (rc == 0) u->newMsgQueued = 0;
}

// Frees the users removed during the walks that have just ended (under the
// module's lock, with no walk left); true when one of them held the
// transaction lock, which the caller gives back once it let go of the lock.
bool sweepRemoved(fenlE_UserModule *m) {
  // An outer walk may still point at a removed user, so the sweep is left to the outermost one.
  if (m->notifying) return false;
  bool held = false;
  for (auto *u = static_cast<fenlE_User *>(fenlCW_List_first(&m->users)); u;) {
    // Fetched first, since freeUser takes the link away with the user.
    auto *next = static_cast<fenlE_User *>(fenlCW_List_next(&m->users, u));
    if (u->removePending) {
      fenlCW_List_remove(&m->users, u);
      held = held || u->txLockHeld != 0;
      freeUser(u);
    }
    u = next;
  }
  return held;
}

}  // namespace

// Empties msgs, offering each message to the users in turn, and runs the notifiers once after the
// whole batch. The list's references are released here; users that took a message hold their own.
void fenlE_User_deliver(fenlE_Engine *e, fenlCW_List *msgs) {
  fenlE_UserModule *m = e->user;
  // Without a user module the messages still have to be released.
  if (!m) {
    while (auto *msg = static_cast<fenlE_Msg *>(fenlCW_List_popHead(msgs))) fenlE_Msg_release(msg);
    return;
  }
  bool txHeld;
  {
  Held h(&m->lock);
  while (auto *msg = static_cast<fenlE_Msg *>(fenlCW_List_popHead(msgs))) {
    bool any = false;
    // The offer stands before the || so that users are still asked after an earlier one took the
    // message.
    for (auto *u = static_cast<fenlE_User *>(fenlCW_List_first(&m->users)); u;
         u = static_cast<fenlE_User *>(fenlCW_List_next(&m->users, u)))
      any = (!u->removePending && offer(u, msg)) || any;
    m->stats[41]++;
    if (fenlE_Msg_isStatus(msg)) {
      m->stats[45]++;
    } else {
      m->stats[42]++;
      fenlE_Pkt *first = fenlE_Msg_firstPkt(msg);
      m->stats[(first && (first->hdr->flags & FENL_FLAG_BC)) ? 43 : 44]++;
    }
    // Counts messages that no user took although there were users.
    if (m->users.count && !any) m->stats[52]++;
    msg->aboutStranger = nullptr;  // the node may go once the offers are done
    fenlE_Msg_release(msg);
  }
  for (auto *u = static_cast<fenlE_User *>(fenlCW_List_first(&m->users)); u;
       u = static_cast<fenlE_User *>(fenlCW_List_next(&m->users, u)))
    notify(m, u);
  // No user is freed before this point, so both walks above can follow the list undisturbed.
  txHeld = sweepRemoved(m);
  }
  if (txHeld) tx(m)->give();
}

// Charges losses to the users marked in slots by offer. Bit 31 stands for slot 31 and those above
// it, so such users are charged together.
void fenlE_User_addOverflow(fenlE_Engine *e, uint32_t slots, uint32_t count) {
  fenlE_UserModule *m = e->user;
  if (!m) return;
  Held h(&m->lock);
  for (auto *u = static_cast<fenlE_User *>(fenlCW_List_first(&m->users)); u;
       u = static_cast<fenlE_User *>(fenlCW_List_next(&m->users, u)))
    if (u->slot >= 0 && (slots & (1u << (u->slot < 31 ? u->slot : 31)))) u->overflow += count;
}

namespace {
void clockTick(fenlE_Engine *e, fenlE_UserModule *m);
}

// One tick for the users, with the same ending as a delivery: removed users are swept under the
// lock and the transaction lock is given back after it.
void fenlE_Node_doClockTick(fenlE_Engine *e) {
  fenlE_UserModule *m = e->user;
  if (!m) return;
  bool txHeld;
  {
    Held h(&m->lock);
    clockTick(e, m);
    txHeld = sweepRemoved(m);
  }
  if (txHeld) tx(m)->give();
}

namespace {
void clockTick(fenlE_Engine *e, fenlE_UserModule *m) {
  const uint32_t holdoff = e->cfg2.statusHoldoff;
  for (auto *u = static_cast<fenlE_User *>(fenlCW_List_first(&m->users)); u;
       u = static_cast<fenlE_User *>(fenlCW_List_next(&m->users, u))) {
    if (holdoff) {
      // With a hold-off of 2, ten ticks are counted and the eleventh lifts the suppression. The
      // count runs on its own and is not restarted by a status, so a code may be held back for a
      // shorter time.
      if (u->suppressCount < 5 * holdoff) {
        u->suppressCount++;
      } else {
        u->suppressCount = 0;
        u->suppressed = 0;
      }
    }
    if (u->overflow && (e->cfg2.statusMask & FENL_SM_OVERFLOW)) {
      fenlE_Msg *msg = fenlE_StatusMsg_construct(e, FENL_INBND_OVERFLOW, 0, u->overflow, u);
      // The tick ends here with this user's count untouched, so the loss can be reported at a
      // later tick.
      if (!msg) {
        USER_LOG(FENL_LOG_ERROR, FENL_LT_INTERNAL, "fenlE_Node_doClockTick()", "%s",
                 "couldn't construct protocol status msg!\n");
        return;
      }
      // Goes around offer and with it the status limit, so the report of a loss gets in even when
      // the queue is full of statuses.
      const bool queued = User_shouldEnqueueInbound(u, msg);
      if (queued) enqueue(u, msg);
      // Gives up the reference from construction; a queued message lives on through the one
      // enqueue took.
      fenlE_Msg_release(msg);
      // The reader has often emptied its queue by now and waits to be told
      // of more: the status wakes it as delivered messages do.
      if (queued) notify(m, u);
      // While an overflow status still waits (or is held off), the losses
      // since are kept for the next one rather than forgotten.
      if (!queued && overflowWaiting(u)) continue;
    }
    // Reached when there was no loss, the loss was reported, or reporting is masked or filtered
    // out. The losses move to the statistics, and data is admitted again.
    m->stats[61] += u->overflow;
    u->overflow = 0;
    u->dataRefused = 0;
  }
}
}  // namespace

void fenlE_User_dumpInfo(fenlE_Engine *e) {
  fenlE_UserModule *m = e->user;
  // Held for the whole dump, so deliveries and sends wait until the last line is logged.
  Held h(&m->lock);
  const int total = int(m->users.count);
  USER_LOG(FENL_LOG_DEBUG, FENL_LT_DEBUG, "fenlE_User_dumpInfo()",
           "USER INFO: Total active users = %d\n", total);
  uint32_t overflows = m->stats[61];
  int i = 0;
  for (auto *u = static_cast<fenlE_User *>(fenlCW_List_first(&m->users)); u;
       u = static_cast<fenlE_User *>(fenlCW_List_next(&m->users, u))) {
    ++i;
    USER_LOG(FENL_LOG_DEBUG, FENL_LT_DEBUG, "fenlE_User_dumpInfo()",
             "\n %d: User Info: (user %d of %d)\n  %s\n\t \t\t\tIs a newMsgQueued for this user? : "
             "%s\n\t \t\t\tNum of msgs on users inboundQ\t: %d  (inboundQ %$a)\n\t \t\t\tNum of "
             "times inboundQ overflowed : %d\n\t \t\t\tWrapper call back notifierFunc   : %$a\n\t "
             "\t\t\tWrapper call back notifierArg\t: %$a\n\t \t\t\tBitmap Filter\t\t\t\t\t: %s  "
             "(byteIndex: 0x%x, bitMask 0x%x)\n\t \t\t\tFromId Filter\t\t\t\t\t: %s\n\t "
             "\t\t\tToId Filter\t\t\t\t\t  : %s\n\t \t\t\thashId Filter\t\t\t\t\t: %s\n\t "
             "\t\t\tnoDataFilter\t\t\t\t\t : %s\n\t \t\t\tnoStatusFilter\t\t\t\t   : %s\n",
             i, i, total, u->name, u->newMsgQueued ? "yes" : "no", int(u->inboundQ.count),
             static_cast<void *>(&u->inboundQ), int(overflows),
             reinterpret_cast<void *>(u->notifierFunc), u->notifierArg,
             stateText(u->bitmapFilter.state), u->byteIndex, u->bitMask,
             stateText(u->fromidFilter.state), stateText(u->toidFilter.state),
             stateText(u->hashidFilter.state), stateText(u->noDataFilter.state),
             stateText(u->noStatusFilter.state));
    // Registered numbers are listed just for an enabled filter, the state in which they decide
    // anything.
    if (u->hashidFilter.state == FENL_FILTER_ENABLED) {
      KytHashIter it;
      kytHashIterInit(&it, &u->hashTable);
      for (kytHashIterFirst(&it); it.current; kytHashIterNext(&it)) {
        auto *r = static_cast<HashEntry *>(it.current);
        USER_LOG(FENL_LOG_DEBUG, FENL_LT_DEBUG, "fenlE_User_dumpInfo()",
                 "(user %d of %d) registered %i for %i times\n", i, total, int(r->hash),
                 int(r->count));
      }
    }
  }
}

// Runs one control request on three 32-bit words, read from data and written back as the reply.
// data must hold 12 bytes at any alignment. Success leaves status alone, except that command 10
// stores its result there; an unknown command or a bad argument sets 5 and leaves data unchanged.
void fenlE_User_control(fenlE_User *u, uint32_t command, uint32_t *status, uint8_t *data) {
  uint32_t w[3];
  memcpy(w, data, sizeof w);
  switch (command) {
    case 8:
      if (w[0] < 1 || w[0] > 6 || !(w[1] == 1 || w[1] == 2 || w[1] == 4)) {
        *status = 5;
        return;
      }
      // The reply carries the new state, or unconfigured when it could not be set.
      w[1] = User_setFilterState(u, w[0], w[1]) ? w[1] : uint32_t(FENL_FILTER_UNCONFIGURED);
      break;
    case 9: {
      fenlE_Filter *f = w[0] >= 1 && w[0] <= 5 ? filterOf(u, w[0]) : nullptr;
      if (!f) {
        *status = 5;
        return;
      }
      Held h(&mod(u)->lock);
      w[1] = f->state;
      break;
    }
    // The second word doubles as action and answer: it comes back as 2 when the filter has no
    // bitmap.
    case 10:
      *status = fenlE_User_setFilterId(u, w[0], &w[1], w[2]);
      break;
    case 11: {
      if (w[0] < 1 || w[0] > 3) {
        *status = 5;
        return;
      }
      Held h(&mod(u)->lock);
      const uint32_t id = w[2] & 0xFFFF;
      if (w[0] == FENL_FILTER_BITMAP) {
        // The bitmap filter has no id bitmap of its own.
        w[1] = FENL_FILTER_UNCONFIGURED;
      } else {
        const uint8_t *bm = filterOf(u, w[0])->bitmap;
        // Answers 1 for an accepted id, 2 for one not accepted, and 3 when there is no bitmap yet.
        w[1] = !bm ? 3u : bitSet(bm, id) ? 1u : 2u;
      }
      break;
    }
    case 25: {
      Held h(&mod(u)->lock);
      // Switching the mode off does not release a sequence already open; its closing message still
      // does that in fenlE_User_send.
      u->lockMode = w[0];
      return;
    }
    default:
      *status = 5;
      return;
  }
  memcpy(data, w, sizeof w);
}

// Adds to the block instead of overwriting it, so several modules can be summed into the same 64
// counters.
void fenlE_User_addStats(fenlE_UserModule *m, uint32_t *block) {
  Held h(&m->lock);
  for (int i = 0; i < 64; ++i) block[i] += m->stats[i];
}

void fenlE_User_clearStats(fenlE_UserModule *m) {
  Held h(&m->lock);
  memset(m->stats, 0, sizeof m->stats);
}

}  // extern "C"
