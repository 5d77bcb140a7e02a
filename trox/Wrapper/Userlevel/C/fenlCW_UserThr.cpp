// The two threads between a context's users and its engine: the
// user-to-engine thread that takes handed-over packets to the engine's
// outbound path, and the control port that serves 672-byte control records
// to local tools.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

#include "DLA/fenlDLA.h"
#include "Wrapper/Userlevel/C/fenlCW_Context.h"
#include "peer/TcpPeer.h"

namespace {

// Carries packets from senders to the engine through a queue of reusable records, and answers
// control records over loopback TCP. A sender takes a record from the free list, fills it and
// appends it to the pending list; the hand-over thread sends it and puts the record back, with one
// lock guarding both lists and their counters. Senders wait when no record can be had, until the
// queue falls below a resume mark. The engine user must exist before packets are handed over. Each
// thread ends through an exit flag that its stop or destroy call sets before joining it.
uint32_t loadFlag(const uint32_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
// Keeps the low 16 bits of the thread handle as a short tag for the log; two threads can share
// one.
unsigned shortId(pthread_t t) { return unsigned(uintptr_t(t) & 0xFFFF); }

const uint32_t kRecordBatch = 1000;

// Makes up to one batch of free records (never past the most records).
// Called under the queue lock.
void makeRecords(fenlCW_UserToEngineThr *t) {
  // Here made counts every record ever allocated, free or pending, and never goes down. With a
  // limit of 5 the first call makes five records and later calls make none; the default of 200000
  // is reached after 200 full batches.
  for (uint32_t i = 0; i < kRecordBatch && t->made < t->maxRecords; ++i) {
    auto *r = static_cast<fenlCW_UserToEngineRec *>(
        fenlCW_alloc(t->context, sizeof(fenlCW_UserToEngineRec)));
    // Running out of memory keeps the records made so far and reports nothing. The sender that
    // finds the free list empty tries again and otherwise waits.
    if (!r) return;
    memset(r, 0, sizeof *r);
    fenlCW_List_insertTail(&t->freeList, r);
    t->freeCount++;
    t->made++;
  }
}

// Packets still on the pending list never reached the engine, so they are released here with their
// records. Free records hold no packets. Since made is not reset, this fits only just before the
// structure itself is freed.
void freeRecords(fenlCW_UserToEngineThr *t) {
  while (auto *r = static_cast<fenlCW_UserToEngineRec *>(fenlCW_List_popHead(&t->freeList)))
    fenlCW_free(r);
  while (auto *r = static_cast<fenlCW_UserToEngineRec *>(fenlCW_List_popHead(&t->pending))) {
    for (uint32_t i = 0; i < r->count; ++i)
      fenlCW_NativePkt_release(static_cast<fenlCW_NativePkt *>(r->pkts[i]));
    fenlCW_free(r);
  }
  t->freeCount = 0;
  t->queued = 0;
}

// Hands the pending records to the engine until none is left, or, with a
// deadline (not 0), until it has passed: false then.
bool handPending(fenlCW_UserToEngineThr *t, uint64_t deadline) {
  for (;;) {
    // The deadline is looked at between records, so a send under way is finished first. What is
    // left stays on the pending list for freeRecords.
    if (deadline && fenlCW_monotonicMs() >= deadline) return false;
    kyt_lock_enter(&t->lock);
    auto *r = static_cast<fenlCW_UserToEngineRec *>(fenlCW_List_popHead(&t->pending));
    if (r) t->queued--;
    // Releasing at the mark rather than at the first free record keeps senders from stopping and
    // starting with each packet. With five queued and a mark of 2, the count goes 4, 3, 2, 1 and
    // the fourth record taken clears the flag. The test comes before the empty check, so an empty
    // queue releases waiting senders too.
    if (t->blocked && t->queued < t->resumeMark) {
      t->timesReleased++;
      t->blocked = 0;
    }
    if (!r) {
      kyt_lock_leave(&t->lock);
      return true;
    }
    // The fourth argument is 1 while more packets of the same record follow and 0 for the last.
    // The lock is held during the sends and dropped between records, which is when senders get
    // their turn.
    for (uint32_t i = 0; i < r->count; ++i)
      fenl_Engine_send(t->engine, t->user, r->pkts[i], i + 1 < r->count ? 1 : 0, &r->dest);
    // Clearing the count and the pointers before the record goes back makes sure that packets
    // already given to the engine are not released again by freeRecords.
    memset(r, 0, sizeof *r);
    fenlCW_List_insertTail(&t->freeList, r);
    t->freeCount++;
    kyt_lock_leave(&t->lock);
  }
}

void *userToEngineThread(void *arg) {
  auto *t = static_cast<fenlCW_UserToEngineThr *>(arg);
  // The hook runs before the first wait, so packets handed over while it runs stay queued.
  if (t->hook) t->hook(t->hookArg);
  fenlCW_CondVar_enter(&t->cv);
  for (;;) {
    // The flag is read before waiting as well as after: a stop flagged while the thread was in the
    // hook or busy sending is then seen without relying on a further signal.
    bool exiting = loadFlag(&t->exitFlag) != 0;
    if (!exiting) {
      fenlCW_CondVar_wait(&t->cv);
      exiting = loadFlag(&t->exitFlag) != 0;
    }
    if (!exiting) {
      // One wake-up empties the whole queue, so several hand-overs may share a signal.
      handPending(t, 0);
      continue;
    }
    // What a sender was told went out goes to the engine (and so to the
    // network) before the thread ends, within the drain time so that a
    // close returns whatever the network takes.
    if (!handPending(t, fenlCW_monotonicMs() + t->drainMs)) {
      kyt_lock_enter(&t->lock);
      // Only the count is taken here; the packets themselves are released when the queue is
      // destroyed.
      t->dropped = t->queued;
      kyt_lock_leave(&t->lock);
      FENL_LOG_ERR(FENL_LOG_WARNING, FENL_LT_WARNING, "fenlCW_UserToEngineThr",
                   "UserToEngineThr (0x%04x) dropped %u packets not sent within %u ms\n",
                   shortId(pthread_self()), t->dropped, t->drainMs);
    }
    break;
  }
  fenlCW_CondVar_leave(&t->cv);
  FENL_LOG_ERR(FENL_LOG_WARNING, FENL_LT_WARNING, "fenlCW_UserToEngineThr",
               "UserToEngineThr (0x%04x) was flagged to exit\n", shortId(pthread_self()));
  return nullptr;
}

}  // namespace

fenlCW_UserToEngineThr *fenlCW_UserToEngineThr_create(FenlContext *ctx, fenlCW_Hook hook,
                                                      void *hookArg) {
  // On failure the result is null, the reason is in the context's error info and everything built
  // so far is undone. The engine user is not made here but by fenlCW_UserToEngineThr_createUser.
  auto *t =
      static_cast<fenlCW_UserToEngineThr *>(fenlCW_alloc(ctx, sizeof(fenlCW_UserToEngineThr)));
  if (!t) {
    errno = 0;  // an out-of-memory failure: no system error of its own
    ErrorInfo_set(&ctx->ei, __FILE__, __LINE__, "Error in UserToEngineThr init ErrorInfo",
                  FENL_ERR_FAILURE);
    return nullptr;
  }
  memset(t, 0, sizeof *t);
  t->context = ctx;
  t->engine = ctx->engine;
  t->maxPktSize = ctx->cfg.maxPktSize;
  t->useThread = ctx->cfg.useUserToEngineThr;
  // Zero selects the default for each of these limits separately. A maximum of 5 with no resume
  // value gets the mark 160000, so a waiting sender is released as soon as the thread next looks
  // at the queue.
  t->maxRecords = ctx->handOverMax ? ctx->handOverMax : 200000;
  t->resumeMark = ctx->handOverResume ? ctx->handOverResume : 160000;
  t->drainMs = ctx->handOverDrainMs ? ctx->handOverDrainMs : 2000;
  t->hook = hook;
  t->hookArg = hookArg;
  // The lists are linked through a field inside the record, so they need its offset to get from
  // link to record.
  fenlCW_List_init(&t->freeList, int32_t(offsetof(fenlCW_UserToEngineRec, link)));
  fenlCW_List_init(&t->pending, int32_t(offsetof(fenlCW_UserToEngineRec, link)));
  bool cvMade = false, lockMade = false;
  // The two init calls report success differently: nonzero for the condition variable, 0 for the
  // lock. The chain stops at the first failure, and the two flags tell the cleanup which parts
  // exist and may be destroyed.
  if ((cvMade = fenlCW_CondVar_init(&t->cv) != 0) && (lockMade = kyt_lock_init(&t->lock) == 0) &&
      ErrorInfo_init(&t->ei)) {
    // No lock is needed yet because nobody else has the structure. A short or empty batch does not
    // fail the creation.
    makeRecords(t);
  } else {
    if (lockMade) kyt_lock_destroy(&t->lock);
    if (cvMade) fenlCW_CondVar_destroy(&t->cv);
    fenlCW_free(t);
    errno = 0;  // an out-of-memory failure: no system error of its own
    ErrorInfo_set(&ctx->ei, __FILE__, __LINE__, "Error in UserToEngineThr init ErrorInfo",
                  FENL_ERR_FAILURE);
    FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_ERROR, "fenlCW_UserToEngineThr",
                 "Error in UserToEngineThr init ErrorInfor\n");
    return nullptr;
  }
  // Without the thread, packets go to the engine on the caller's own thread and the records stay
  // unused.
  if (!t->useThread) return t;
  int rc = fenlCW_takeTestFailure(FENLCW_FAIL_HANDOVER_THREAD)
               ? EAGAIN
               : pthread_create(&t->thread, nullptr, userToEngineThread, t);
  if (rc != 0) {
    char buf[128];
    snprintf(buf, sizeof buf, "Error in UserToEngineThr creating the thread: %d", rc);
    // pthread_create returns its error and does not set errno, so the code is copied there before
    // the error info is filled in.
    errno = rc;
    ErrorInfo_set(&ctx->ei, __FILE__, __LINE__, buf, FENL_ERR_FAILURE);
    FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_ERROR, "fenlCW_UserToEngineThr",
                 "Error Creating UserToEngineThr: %d\n", rc);
    freeRecords(t);
    ErrorInfo_destroy(&t->ei);
    kyt_lock_destroy(&t->lock);
    fenlCW_CondVar_destroy(&t->cv);
    fenlCW_free(t);
    return nullptr;
  }
  // Tells stop that there is a thread to join; it stays 0 when hand-over runs without one.
  t->threadStarted = 1;
  FENL_LOG_ERR(FENL_LOG_ALL, FENL_LT_DEBUG, "fenlCW_UserToEngineThr",
               "Creating UserToEngineThr (0x%04x)\n", shortId(t->thread));
  return t;
}

void fenlCW_UserToEngineThr_createUser(fenlCW_UserToEngineThr *t) {
  // A second call keeps the existing user. There is no return value: after a failure the user
  // field is still null, which is what a caller has to look at.
  if (t->user) return;
  t->user = fenl_Engine_createUser(t->engine);
  if (t->user)
    FENL_LOG_ERR(FENL_LOG_DEBUG, FENL_LT_DEBUG, "fenlCW_UserToEngineThr",
                 "Created new user in engine. User(0x%04x)\n",
                 unsigned(uintptr_t(t->user) & 0xFFFF));
}

void fenlCW_UserToEngineThr_removeUser(fenlCW_UserToEngineThr *t) {
  if (!t->user) return;
  FENL_LOG_ERR(FENL_LOG_DEBUG, FENL_LT_DEBUG, "fenlCW_UserToEngineThr",
               "Deleting user from engine: User(0x%04x)\n", unsigned(uintptr_t(t->user) & 0xFFFF));
  fenl_Engine_removeUser(t->engine, t->user);
  // Clearing the pointer makes a repeated call harmless and lets createUser make a new user later.
  t->user = nullptr;
}

int fenlCW_UserToEngineThr_stop(fenlCW_UserToEngineThr *t, fenl_Error *err) {
  // With no thread running there is nothing to stop, which counts as success, so destroy can
  // follow an earlier stop.
  if (!t || !t->threadStarted) return 1;
  int ok = 1;
  // The flag is stored before the signal so that the woken thread finds it set. This does not turn
  // senders away; fenlCW_UserToEngineThr_refuse does that.
  __atomic_store_n(&t->exitFlag, 1u, __ATOMIC_RELEASE);
  fenlCW_CondVar_signal(&t->cv);
  FENL_LOG_ERR(FENL_LOG_DEBUG, FENL_LT_DEBUG, "fenlCW_UserToEngineThr",
               "Flagging UserToEngineThr:(0x%04x)\n", shortId(t->thread));
  int rc = pthread_join(t->thread, nullptr);
  if (rc != 0) {
    ok = 0;
    if (err) {
      snprintf(err->text, sizeof err->text, "Error Joining UserToEngineThr (0x%04x): %d",
               shortId(t->thread), rc);
      err->code = FENL_ERR_FAILURE;
    }
    FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_ERROR, "fenlCW_UserToEngineThr",
                 "Error Joining UserToEngineThr (0x%04x): %d\n", shortId(t->thread), rc);
  }
  // Cleared even when the join failed, so that a later destroy does not join the same thread
  // twice.
  t->threadStarted = 0;
  return ok;
}

int fenlCW_UserToEngineThr_destroy(fenlCW_UserToEngineThr *t, fenl_Error *err) {
  if (!t) return 1;
  // The order matters: the thread has to end before its engine user goes, and the records before
  // the lock that guards them. The memory is freed even if the join failed; the result only
  // reports that failure.
  const int ok = fenlCW_UserToEngineThr_stop(t, err);
  fenlCW_UserToEngineThr_removeUser(t);
  kyt_lock_enter(&t->lock);
  freeRecords(t);
  kyt_lock_leave(&t->lock);
  kyt_lock_destroy(&t->lock);
  fenlCW_CondVar_destroy(&t->cv);
  ErrorInfo_destroy(&t->ei);
  fenlCW_free(t);
  return ok;
}

void fenlCW_UserToEngineThr_refuse(fenlCW_UserToEngineThr *t) {
  // Nothing here clears the flag again. Senders already waiting for room see it after their
  // current 20 ms sleep, while records already queued still go out.
  __atomic_store_n(&t->refusing, 1u, __ATOMIC_RELEASE);
}

int fenlCW_UserToEngineThr_handOver(fenlCW_UserToEngineThr *t, void *pkt, const fenlE_Addr *dest) {
  // A result of 0 means the packet was not taken and is still the caller's; 1 means it was queued
  // or sent.
  if (loadFlag(&t->refusing)) return 0;
  if (!t->useThread) {
    fenl_Engine_send(t->engine, t->user, pkt, 0, dest);
    return 1;
  }
  kyt_lock_enter(&t->lock);
  auto *r = static_cast<fenlCW_UserToEngineRec *>(fenlCW_List_popHead(&t->freeList));
  if (!r) {
    // The pool grows only when the free list is empty, one batch at a time.
    makeRecords(t);
    r = static_cast<fenlCW_UserToEngineRec *>(fenlCW_List_popHead(&t->freeList));
    if (!r) {
      // Counted once per wait, not once per 20 ms round.
      t->timesBlocked++;
      t->blocked = 1;
    }
  }
  while (!r) {
    // The lock must be free during the sleep, or the thread could not take records and no room
    // would ever appear. The signal makes sure it is awake to do so.
    kyt_lock_leave(&t->lock);
    fenlCW_CondVar_signal(&t->cv);
    fenlCW_sleepMs(20);
    kyt_lock_enter(&t->lock);
    if (loadFlag(&t->refusing)) {
      kyt_lock_leave(&t->lock);
      return 0;
    }
    // Free records alone are not enough: the sender goes on waiting until handPending has cleared
    // the flag at the resume mark.
    if (!t->blocked) r = static_cast<fenlCW_UserToEngineRec *>(fenlCW_List_popHead(&t->freeList));
  }
  // Covers both ways of getting a record, since makeRecords has counted the new ones as free.
  t->freeCount--;
  r->pkts[0] = pkt;
  r->count = 1;
  // The address is copied, so the caller's may go away after the return; for the packet only the
  // pointer is kept.
  r->dest = *dest;
  fenlCW_List_insertTail(&t->pending, r);
  t->queued++;
  kyt_lock_leave(&t->lock);
  // Signalled after the lock is left, so the woken thread does not run straight into it.
  fenlCW_CondVar_signal(&t->cv);
  return 1;
}

void fenlCW_UserToEngineThr_stats(fenlCW_UserToEngineThr *t, fenlCW_CtlMsg *msg) {
  // The answer is six 32-bit values, with the queue length at byte offset 20; the fifth stays 0.
  // Without a hand-over the status becomes 2 and all values are 0, otherwise the status is left as
  // the caller set it.
  uint32_t v[6] = {0, 0, 0, 0, 0, 0};
  if (!t) {
    msg->status = 2;
  } else {
    kyt_lock_enter(&t->lock);
    v[0] = t->timesBlocked;
    v[1] = t->timesReleased;
    v[2] = t->freeCount;
    v[3] = t->maxRecords;
    v[5] = t->queued;
    kyt_lock_leave(&t->lock);
  }
  memcpy(msg->data, v, sizeof v);
}

// ---- control port ----

void fenlCW_UserCtrlThr_serve(FenlContext *ctx, fenlCW_CtlMsg *msg) {
  // Request and answer share one buffer, so whatever a command does not write goes back as it
  // came; command 13 returns its data unchanged.
  switch (msg->command) {
    case 3: {
      msg->status = 0;
      const uint32_t pid = uint32_t(getpid());
      memcpy(msg->data, &pid, 4);
      return;
    }
    case 13:
      msg->status = 0;
      return;
    case 14:
      msg->status = 0;
      if (ctx->pool) fenlCW_NativePacketPool_getStats(ctx->pool, msg);
      return;
    case 22: {
      msg->status = 0;
      const uint32_t v[2] = {ctx->rcvBufBytes, ctx->sndBufBytes};
      memcpy(msg->data, v, sizeof v);
      return;
    }
    case 23:
      msg->status = 0;
      fenlCW_UserToEngineThr_stats(ctx->userToEngine, msg);
      return;
    case 24: {
      fenl_Log *log = fenl_Log_global();
      if (!log) {
        msg->status = 1;
        return;
      }
      const int32_t old = fenl_Log_getLevel(log);
      // A log whose level is -1 cannot be switched on from here: the request gets status 5 and the
      // level stays.
      if (old == -1) {
        msg->status = 5;
        return;
      }
      int32_t level;
      memcpy(&level, msg->data, 4);
      FENL_LOG_ERR(FENL_LOG_DEBUG, FENL_LT_DEBUG, "fenlCW_UserCtrlThr",
                   "Logger level is being changed from %i to %i\n", int(old), int(level));
      fenl_Log_setLevel(log, level);
      // The configuration is kept in step with the log's actual level.
      ctx->cfg2.logLevel = level;
      msg->status = 0;
      return;
    }
    default:
      // Status 0 is set first so that the handler called below can replace it. The context's own
      // engine comes first, then the DLA engine; with neither the answer is status 5.
      msg->status = 0;
      if (ctx->engine)
        fenl_Engine_control(ctx->engine, ctx->userToEngine ? ctx->userToEngine->user : nullptr,
                            msg);
      else if (ctx->dlaEngine)
        fenl_DLA_statControl(ctx->dlaEngine, ctx->dlaUser, msg);
      else
        msg->status = 5;
      return;
  }
}

namespace {

// Moves len bytes in (reading) or out (writing) of a non-blocking socket
// until the deadline or the exit flag; true when all were moved.
bool moveAll(fenlCW_UserCtrlThr *t, int fd, uint8_t *p, size_t len, bool reading,
             uint64_t deadline) {
  size_t done = 0;
  while (done < len) {
    // The flag is checked before each transfer, so a stop also ends a connection whose data keeps
    // flowing.
    if (loadFlag(&t->exitFlag)) return false;
    ssize_t n =
        reading ? recv(fd, p + done, len - done, 0) : send(fd, p + done, len - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n == 0 && reading) return false;  // closed before the whole record
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    const uint64_t now = fenlCW_monotonicMs();
    if (now >= deadline) return false;
    uint64_t left = deadline - now;
    if (left > 100) left = 100;  // the exit flag is looked at in between
    struct pollfd pf;
    pf.fd = fd;
    pf.events = reading ? POLLIN : POLLOUT;
    // The result of poll is not needed: the next recv or send shows whether the socket is ready,
    // failed or has to wait again.
    poll(&pf, 1, int(left));
  }
  return true;
}

}  // namespace

int fenlCW_UserCtrlThr_serveConnection(fenlCW_UserCtrlThr *t, int fd) {
  fenlCW_CtlMsg msg;
  // Serves one connection to its end on the calling thread; the descriptor is left open for the
  // caller. The result is 1 once the command has run, even if the answer could not be delivered.
  // Reading and answering each get the full limit, 5000 ms by default.
  const uint32_t limit = t->context->ctlRecordLimitMs ? t->context->ctlRecordLimitMs : 5000;
  const uint64_t deadline = fenlCW_monotonicMs() + limit;
  if (!moveAll(t, fd, reinterpret_cast<uint8_t *>(&msg), sizeof msg, true, deadline)) {
    __atomic_fetch_add(&t->unserved, 1, __ATOMIC_RELAXED);
    return 0;
  }
  fenlCW_UserCtrlThr_serve(t->context, &msg);
  __atomic_fetch_add(&t->served, 1, __ATOMIC_RELAXED);
  moveAll(t, fd, reinterpret_cast<uint8_t *>(&msg), sizeof msg, false, fenlCW_monotonicMs() + limit);
  return 1;
}

// The owner of this host's TCP socket connected from address:port to
// remoteAddress:remotePort, as the shared peer lookup finds it: never a
// listener, and what is left of a closed socket names no user, least of all
// root.
long fenlCW_tcpSocketOwner(uint32_t address, uint16_t port, uint32_t remoteAddress,
                           uint16_t remotePort) {
  // Addresses and ports are passed in network byte order, as sockaddr_in holds them. The result is
  // -1 when no live socket is found.
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  local.sin_addr.s_addr = address;
  local.sin_port = port;
  remote.sin_addr.s_addr = remoteAddress;
  remote.sin_port = remotePort;
  q3peer::TcpSocket found;
  if (!q3peer::FindTcpSocket(local, remote, &found) || found.inode == 0) return -1;
  return found.uid;
}

namespace {

// A connection of the control port: its record coming in, then the answer
// going out, within the record time limit.
struct CtlConn {
  // A negative descriptor marks a free slot.
  int fd = -1;
  size_t got = 0;
  size_t sent = 0;
  // Set once the command has run; from then on the connection counts as served, whether or not the
  // answer gets through.
  bool answering = false;
  // Set once when the connection is accepted and covers both the record and the answer; progress
  // does not extend it.
  uint64_t deadline = 0;
  fenlCW_CtlMsg msg;
};

constexpr int kCtlConns = 16;

// Served are the user of this process and root: the port is on 127.0.0.1,
// which every local user can reach.
bool sameUser(const sockaddr_in &peer, int fd) {
  sockaddr_in self;
  socklen_t len = sizeof self;
  if (peer.sin_family != AF_INET || getsockname(fd, reinterpret_cast<sockaddr *>(&self), &len) != 0)
    return false;
  // The client's socket is looked up from its own side: its local end is our peer address, and its
  // remote end is our own address.
  const long owner =
      fenlCW_tcpSocketOwner(peer.sin_addr.s_addr, peer.sin_port, self.sin_addr.s_addr, self.sin_port);
  // The test for a positive owner keeps the -1 of a failed lookup from being converted to a user
  // id.
  return owner == 0 || (owner > 0 && uid_t(owner) == geteuid());
}

void closeConn(fenlCW_UserCtrlThr *t, CtlConn &k) {
  if (!k.answering) __atomic_fetch_add(&t->unserved, 1, __ATOMIC_RELAXED);
  close(k.fd);
  // Resetting the slot frees it and sets the byte counts back to 0, so the next client does not
  // continue in the middle of a record.
  k = CtlConn();
}

// Moves what the socket takes or gives now; false when the connection is
// done (answered, closed by the peer or failed).
bool stepConn(fenlCW_UserCtrlThr *t, CtlConn &k) {
  auto *bytes = reinterpret_cast<uint8_t *>(&k.msg);
  for (;;) {
    if (!k.answering) {
      const ssize_t n = recv(k.fd, bytes + k.got, sizeof k.msg - k.got, 0);
      if (n > 0) {
        k.got += size_t(n);
        // A record may come in pieces, say 224, 448 and then 672 bytes in all; only the last
        // completes it. The command therefore runs once, and the answer is started in the same
        // call.
        if (k.got < sizeof k.msg) continue;
        fenlCW_UserCtrlThr_serve(t->context, &k.msg);
        __atomic_fetch_add(&t->served, 1, __ATOMIC_RELAXED);
        k.answering = true;
        continue;
      }
      // Nothing to read for now: the connection stays, and the next poll reports when there is
      // more.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
      return false;  // closed before the whole record, or failed
    }
    const ssize_t n = send(k.fd, bytes + k.sent, sizeof k.msg - k.sent, MSG_NOSIGNAL);
    if (n > 0) {
      k.sent += size_t(n);
      // False here means success: the whole answer is out and the caller closes the connection.
      if (k.sent == sizeof k.msg) return false;
      continue;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }
}

// Serves the connections side by side: a client that sends slowly or not at
// all holds only its own slot until its time is up, and when every slot is
// taken the oldest connection makes room for a new one.
void serveListener(fenlCW_UserCtrlThr *t, int listenFd) {
  CtlConn conns[kCtlConns];
  const uint32_t limit = t->context->ctlRecordLimitMs ? t->context->ctlRecordLimitMs : 5000;
  while (!loadFlag(&t->exitFlag)) {
    struct pollfd pf[kCtlConns + 1];
    // Free slots are left out of the poll array, so this maps each poll entry back to its
    // connection; entry 0 is the listener.
    int slot[kCtlConns + 1];
    nfds_t n = 0;
    pf[n].fd = listenFd;
    pf[n].events = POLLIN;
    slot[n++] = -1;
    // Waking at least every 100 ms bounds how long a stop goes unnoticed; an earlier connection
    // deadline shortens the wait.
    uint64_t now = fenlCW_monotonicMs(), next = now + 100;
    for (int i = 0; i < kCtlConns; ++i) {
      if (conns[i].fd < 0) continue;
      pf[n].fd = conns[i].fd;
      pf[n].events = conns[i].answering ? POLLOUT : POLLIN;
      slot[n++] = i;
      if (conns[i].deadline < next) next = conns[i].deadline;
    }
    poll(pf, n, next > now ? int(next - now) : 0);
    now = fenlCW_monotonicMs();
    for (nfds_t p = 1; p < n; ++p) {
      CtlConn &k = conns[slot[p]];
      if (pf[p].revents && !stepConn(t, k))
        closeConn(t, k);
      else if (now >= k.deadline)
        closeConn(t, k);
    }
    // New clients are taken after the existing connections have been served, so slots that were
    // just freed can be used.
    if (!(pf[0].revents & POLLIN)) continue;
    // The bound keeps a steady stream of new clients from holding up the connections already open.
    for (int accepted = 0; accepted < kCtlConns; ++accepted) {
      struct sockaddr_in peer;
      socklen_t peerLen = sizeof peer;
      int c = accept4(listenFd, reinterpret_cast<sockaddr *>(&peer), &peerLen,
                      SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) {
        // The listener stays readable while the client waits, so without this rest the loop would
        // spin at full speed.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          fenlCW_sleepMs(100);  // rest while descriptors or memory are short
        break;
      }
      // Only local tools of this user (or root) are served; others are
      // closed unread.
      if (!(peer.sin_family == AF_INET && (ntohl(peer.sin_addr.s_addr) >> 24) == 127) ||
          !sameUser(peer, c)) {
        __atomic_fetch_add(&t->refused, 1, __ATOMIC_RELAXED);
        close(c);
        continue;
      }
      int open = -1, oldest = 0;
      for (int i = 0; i < kCtlConns; ++i) {
        if (conns[i].fd < 0 && open < 0) open = i;
        // All connections get the same limit, so the smallest deadline belongs to the oldest. Free
        // slots have deadline 0 and may win here, but the result is used only when no slot is
        // free.
        if (conns[i].deadline < conns[oldest].deadline) oldest = i;
      }
      if (open < 0) {
        closeConn(t, conns[oldest]);
        open = oldest;
      }
      conns[open].fd = c;
      conns[open].deadline = fenlCW_monotonicMs() + limit;
      // The record may have arrived already, so it is tried at once rather than after another
      // poll.
      if (!stepConn(t, conns[open])) closeConn(t, conns[open]);
    }
  }
  for (CtlConn &k : conns)
    if (k.fd >= 0) closeConn(t, k);
}

void *userCtrlThread(void *arg) {
  auto *t = static_cast<fenlCW_UserCtrlThr *>(arg);
  FenlContext *ctx = t->context;
  const uint32_t pause = ctx->ctlStartPauseMs;
  // Sleeping in steps of 10 ms lets a destroy during the start pause go through without waiting it
  // out.
  for (uint32_t slept = 0; slept < pause && !loadFlag(&t->exitFlag); slept += 10)
    fenlCW_sleepMs(10);
  auto done = [&]() -> void * {
    // Ready is also set when the start fails, so that nobody waits for it in vain. It means the
    // start is over, not that the port is open: after a failure port is 0 and listenFd is -1.
    __atomic_store_n(&t->ready, 1u, __ATOMIC_RELEASE);
    FENL_LOG_ERR(FENL_LOG_WARNING, FENL_LT_WARNING, "fenlCW_UserCtrlThr",
                 "UserCtlThr (0x%04x) was flagged to exit\n", shortId(pthread_self()));
    return nullptr;
  };
  if (loadFlag(&t->exitFlag)) return done();
  FENL_LOG_ERR(FENL_LOG_WARNING, FENL_LT_WARNING, "fenlCW_UserCtrlThr",
               "User control thread started for FENL, listening on TCP port %d\n",
               int(ctx->cfg2.ctlPort));
  // The listener is non-blocking because the accept loop runs until nothing is left, and a client
  // may vanish between poll and accept.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_ERROR, "fenlCW_UserCtrlThr",
                 "cots_open failed for user ctrl socket: \n\t(%s)\n", strerror(errno));
    return done();
  }
  // Lets the port be bound again while connections of an earlier run are still in TIME_WAIT. A
  // failure is only logged, and bind then decides.
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_ERROR, "fenlCW_UserCtrlThr",
                 "Failed to set SO_REUSEADDR option off for user ctrl socket:\n\t(%s)\n",
                 strerror(errno));
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(ctx->cfg2.ctlPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_ERROR, "fenlCW_UserCtrlThr",
                 "bind failed for UserCtlThr:\n\t(%s)\n", strerror(errno));
    close(fd);
    return done();
  }
  if (listen(fd, 5) != 0) {
    FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_ERROR, "fenlCW_UserCtrlThr", "listen failed\n");
    close(fd);
    return done();
  }
  socklen_t len = sizeof a;
  // Reads back the port actually bound.
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  t->port = ntohs(a.sin_port);
  t->listenFd = fd;
  // The release store comes after port and listenFd, so a thread that sees ready through an
  // acquire load sees both values.
  __atomic_store_n(&t->ready, 1u, __ATOMIC_RELEASE);
  serveListener(t, fd);
  FENL_LOG_ERR(FENL_LOG_WARNING, FENL_LT_WARNING, "fenlCW_UserCtrlThr",
               "UserCtlThr (0x%04x) was flagged to exit\n", shortId(pthread_self()));
  return nullptr;
}

}  // namespace

fenlCW_UserCtrlThr *fenlCW_UserCtrlThr_construct(FenlContext *ctx) {
  auto *t = static_cast<fenlCW_UserCtrlThr *>(fenlCW_alloc(ctx, sizeof(fenlCW_UserCtrlThr)));
  // The comma expression clears the memory only after a successful allocation and before the error
  // info is set up in it.
  if (!t || (memset(t, 0, sizeof *t), !ErrorInfo_init(&t->ei))) {
    fenlCW_free(t);
    errno = 0;  // an out-of-memory failure: no system error of its own
    ErrorInfo_set(&ctx->ei, __FILE__, __LINE__, "Error in UserCtrlThr Error init",
                  FENL_ERR_FAILURE);
    return nullptr;
  }
  t->context = ctx;
  // The cleared memory would leave 0 here, a valid descriptor that destroy would close.
  t->listenFd = -1;
  // The context must be set before this point, as the new thread reads it at once. A later failure
  // to bind or listen is only logged by that thread, so construct still returns an object.
  int rc = fenlCW_takeTestFailure(FENLCW_FAIL_CONTROL_THREAD)
               ? EAGAIN
               : pthread_create(&t->thread, nullptr, userCtrlThread, t);
  if (rc != 0) {
    FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_ERROR, "fenlCW_UserCtrlThr",
                 "Error Creating User Control Thread: %d\n", rc);
    ErrorInfo_destroy(&t->ei);
    fenlCW_free(t);
    // Set after the cleanup calls, which could change errno, and right before the error info is
    // filled in.
    errno = rc;
    ErrorInfo_set(&ctx->ei, __FILE__, __LINE__, "Error creating UserCtrlThr", FENL_ERR_FAILURE);
    return nullptr;
  }
  t->threadStarted = 1;
  return t;
}

int fenlCW_UserCtrlThr_destroy(fenlCW_UserCtrlThr *t, fenl_Error *err) {
  if (!t) return 1;
  int ok = 1;
  // No signal is needed: the thread looks at the flag between its short sleeps and polls.
  __atomic_store_n(&t->exitFlag, 1u, __ATOMIC_RELEASE);
  if (t->threadStarted) {
    int rc = pthread_join(t->thread, nullptr);
    if (rc != 0) {
      ok = 0;
      if (err) {
        snprintf(err->text, sizeof err->text, "Error Joining User Ctrl Thread (0x%04x): %d",
                 shortId(t->thread), rc);
        err->code = FENL_ERR_FAILURE;
      }
      FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_ERROR, "fenlCW_UserCtrlThr",
                   "Error Joining UserCtlThr (0x%04x): %d\n", shortId(t->thread), rc);
    }
  }
  // Closed only after the join, so the thread is not still polling a descriptor number that the
  // process may already have reused.
  if (t->listenFd >= 0) close(t->listenFd);
  ErrorInfo_destroy(&t->ei);
  fenlCW_free(t);
  return ok;
}
