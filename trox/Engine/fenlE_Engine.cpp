/*
 * Builds an engine out of its packet, message, net, user and node modules, drives them from a host
 * timer, and forwards the wrapper's calls to them. Inbound buffers pass through the net module
 * and, if that yields a packet, on to the node module; finished messages go through
 * fenlE_Engine_deliver to an installed callback or to the users. The clock, the user tick and the
 * delay generator share tickLock, while changes of the delivery callback take the node module's
 * lock. Teardown has to stop the clock before the modules it enters are freed.
 */
#include "Engine/fenlE_Engine.h"

#include <string.h>

#include "Engine/fenlE_Net.h"
#include "Engine/fenlE_Node.h"
#include "Engine/fenlE_User.h"
#include "Wrapper/Userlevel/C/fenlCW_Shims.h"
#include "transport_utils/kytAlloc.h"

namespace {

// Holds the lock until the enclosing block ends, whichever way it is left. Copying is deleted
// because a copy would leave the same lock twice.
struct Held {
  explicit Held(kyt_lock *l) : lock(l) { kyt_lock_enter(lock); }
  ~Held() { kyt_lock_leave(lock); }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
  kyt_lock *lock;
};

void internal(const char *fn, int line, const char *text) {
  fenl_Log_printErr(nullptr, FENL_LOG_ERROR, FENL_LT_INTERNAL, __FILE__, fn, line, text);
}

}  // namespace

extern "C" {

fenlE_Engine *fenl_Engine_construct(void *context, const FenlConfig *first,
                                    const FenlConfig2 *second, const fenlCW_EngineOps *ops) {
  if (!first || !second || !ops) return nullptr;
  auto *e = static_cast<fenlE_Engine *>(kytMalloc(sizeof(fenlE_Engine)));
  if (!e) return nullptr;
  // Zeroing first lets fenl_Engine_destroy run on a half-built engine: a timer or lock not yet
  // made reads as null and is skipped there.
  memset(e, 0, sizeof *e);
  e->context = context;
  e->cfg = *first;
  e->cfg2 = *second;
  e->ops = *ops;
  e->clockTicks = 0;
  e->log = fenl_Log_global();
  // A xorshift state of 0 would stay 0 for good, so a seed of 0 becomes 1.
  e->rngState = second->reqDelaySeed ? second->reqDelaySeed : 1;
  e->lock = fenlCW_Lock_create();
  e->tickLock = fenlCW_Lock_create();
  if (!e->lock || !e->tickLock) {
    internal("fenl_Engine_construct()", __LINE__, "No memory!\n");
    fenl_Engine_destroy(e);
    return nullptr;
  }
  // The chain stops at the first failure. The packet module gets the engine's own copy of ops, not
  // the caller's table, and the clock starts last because its tick enters the node module.
  bool ok = (e->pkt = fenlE_Pkt_init(e, context, &e->ops, e->cfg.engPktLimit)) != nullptr &&
            (e->msg = fenlE_Msg_init(e, e->cfg.maxUsers, e->cfg.engPktLimit)) != nullptr &&
            (e->net = fenlE_Net_init(e)) != nullptr && fenlE_User_init(e) != nullptr &&
            fenlE_Node_init(e) != nullptr &&
            Engine_startClock(e);
  if (!ok) {
    internal("fenl_Engine_construct()", __LINE__, "initialization failure!\n");
    fenl_Engine_destroy(e);
    return nullptr;
  }
  return e;
}

int fenlE_Engine_resetForTest(fenlE_Engine *e, const FenlConfig *first, const FenlConfig2 *second) {
  if (!e || !first || !second) return 0;
  // Each pass reads the head of the list again, so the loop relies on fenlE_User_remove taking the
  // user off it.
  while (auto *u = static_cast<fenlE_User *>(fenlCW_List_first(&e->user->users)))
    fenlE_User_remove(u);
  fenlE_User_clearStats(e->user);
  fenlE_Node_cleanup(e->node);
  e->node = nullptr;
  fenlE_Net_cleanup(e->net);
  e->net = nullptr;
  e->cfg = *first;
  e->cfg2 = *second;
  // Counting from 0 again makes the very next tick run the tenth-tick work, as on a new engine.
  e->clockTicks = 0;
  e->rngState = second->reqDelaySeed ? second->reqDelaySeed : 1;
  memset(e->stats, 0, sizeof e->stats);
  e->deliver = nullptr;
  e->deliverArg = nullptr;
  e->userTick = nullptr;
  e->userTickArg = nullptr;
  // If the net module fails, the node module is not attempted and engine->node stays null.
  return (e->net = fenlE_Net_init(e)) != nullptr && fenlE_Node_init(e) != nullptr;
}

// Takes null and engines that construction gave up halfway.
void fenl_Engine_destroy(fenlE_Engine *e) {
  if (!e) return;
  // Tested here because a failed construction may have no timer, which Engine_stopClock would log
  // as an error.
  if (e->clockTimer) Engine_stopClock(e);
  fenlE_Node_cleanup(e->node);
  e->node = nullptr;
  fenlE_User_cleanup(e->user);
  fenlE_Net_cleanup(e->net);
  fenlE_Msg_cleanup(e->msg);
  // Last of the modules, since messages hold packets that point back to theirs.
  fenlE_Pkt_cleanup(e->pkt);
  if (e->lock) fenlCW_Lock_destroy(e->lock);
  if (e->tickLock) fenlCW_Lock_destroy(e->tickLock);
  kytFree(e);
}

void fenl_Engine_announceClose(fenlE_Engine *engine, uint32_t copy) {
  if (engine) fenlE_Node_announceClose(engine, copy);
}

void fenl_Engine_receive(fenlE_Engine *engine, void *native, const fenlE_Addr *source) {
  if (!native || !source) return;
  fenlE_Pkt *pkt = fenlE_Net_doInbound(engine, native, source);
  // Null means the net module left nothing for the nodes to handle.
  if (pkt) fenlE_Node_doInbound(engine, pkt);
}

void fenl_Engine_setSendCallback(fenlE_Engine *engine, fenlE_SendFunc func, void *arg) {
  fenlE_Net_setSendCallback(engine, func, arg);
}

void fenl_Engine_ownPacket(fenlE_Engine *engine) {
  Held h(&engine->node->lock);
  engine->node->stats[FENLE_ST_OWN_PKT]++;
}

// Gives out the address of the live counter. It holds only as long as the net module does, so it
// must be fetched again after fenlE_Engine_resetForTest.
uint32_t *fenl_Engine_inboundDropCounter(fenlE_Engine *engine) {
  return &engine->net->stats[FENLE_ST_IN_FILTERED];
}

// Function and argument change under one lock, so a reader holding it cannot pair the new function
// with the old argument.
void fenlE_Engine_setDelivery(fenlE_Engine *engine, fenlE_DeliverFunc func, void *arg) {
  Held h(&engine->node->lock);
  engine->deliver = func;
  engine->deliverArg = arg;
}

// The tick holds tickLock while it runs the callback, so once this returns to another thread the
// old callback is no longer running.
void fenlE_Engine_setUserTick(fenlE_Engine *engine, fenlE_UserTickFunc func, void *arg) {
  Held h(engine->tickLock);
  engine->userTick = func;
  engine->userTickArg = arg;
}

// A message the delivery takes off the list is the receiver's to release; one left on it loses its
// reference here.
void fenlE_Engine_deliver(fenlE_Engine *engine, fenlCW_List *msgs) {
  if (engine->deliver) {
    engine->deliver(engine->deliverArg, engine, msgs);
  } else {
    fenlE_User_deliver(engine, msgs);
  }
  while (auto *m = static_cast<fenlE_Msg *>(fenlCW_List_popHead(msgs))) fenlE_Msg_release(m);
}

void fenlE_Engine_collectStats(fenlE_Engine *engine, uint32_t out[64]) {
  fenlCW_Lock_enterBusy(engine->lock, &engine->busy);
  // The modules add to this area, so totals of an earlier collection must go first.
  memset(engine->stats, 0, sizeof engine->stats);
  fenlE_Pkt_addStats(engine->pkt, engine->stats);
  fenlE_Msg_addStats(engine->msg, engine->stats);
  fenlE_Net_addStats(engine->net, engine->stats);
  if (engine->user) fenlE_User_addStats(engine->user, engine->stats);
  fenlE_Node_addStats(engine->node, engine->stats);
  memcpy(out, engine->stats, sizeof engine->stats);
  fenlCW_Lock_leaveBusy(engine->lock, &engine->busy);
}

void fenlE_Engine_clearStats(fenlE_Engine *engine) {
  fenlCW_Lock_enterBusy(engine->lock, &engine->busy);
  memset(engine->pkt->stats, 0, sizeof engine->pkt->stats);
  // The count of messages in use survives this, because fenlE_Msg_addStats reads it from the pool
  // each time.
  memset(engine->msg->stats, 0, sizeof engine->msg->stats);
  fenlE_Net_clearStats(engine->net);
  if (engine->user) fenlE_User_clearStats(engine->user);
  fenlE_Node_clearStats(engine->node);
  fenlCW_Lock_leaveBusy(engine->lock, &engine->busy);
}

int Engine_startClock(fenlE_Engine *engine) {
  // A second start would overwrite the handle of the running timer.
  if (engine->clockTimer) {
    internal("Engine_startClock()", __LINE__, "FENL clock already started!\n");
    return 0;
  }
  if (!engine->ops.createTimer || !engine->ops.startPeriodic) {
    internal("Engine_startClock()", __LINE__, "Fatal error: couldn't start FENL clock!\n");
    return 0;
  }
  engine->clockTimer = engine->ops.createTimer(Engine_doClockTick, engine);
  if (!engine->clockTimer) {
    internal("Engine_startClock()", __LINE__, "No memory!\n");
    return 0;
  }
  // clockPeriod counts only when useClockPeriod is set. At the default of 100 ms the tenth-tick
  // work runs once a second.
  const uint32_t period = engine->cfg2.useClockPeriod ? engine->cfg2.clockPeriod : 100;
  engine->ops.startPeriodic(engine->clockTimer, period);
  return 1;
}

void Engine_stopClock(fenlE_Engine *engine) {
  if (!engine->clockTimer) {
    internal("Engine_stopClock()", __LINE__, "FENL clock is not ticking!\n");
    return;
  }
  if (engine->ops.stopTimer) engine->ops.stopTimer(engine->clockTimer);
  if (engine->ops.destroyTimer) engine->ops.destroyTimer(engine->clockTimer);
  // With the handle cleared, Engine_armRequestTimer does nothing and the clock can be started
  // again.
  engine->clockTimer = nullptr;
}

void Engine_doClockTick(void *arg) {
  auto *engine = static_cast<fenlE_Engine *>(arg);
  // Any holder of tickLock makes the try fail. The tick is then logged and waits its turn, so it
  // comes late but is not dropped.
  if (!fenlCW_Lock_tryLock(engine->tickLock, nullptr)) {
    internal("Engine_doClockTick()", __LINE__,
             "FENL clock is losing time\n  engine clock event fired while still handling last "
             "clock event!!\n");
    fenlCW_Lock_lock(engine->tickLock);
  }
  fenlE_Node_tick(engine);
  // The old value decides, so ticks 0, 10, 20 and so on do the slower work. Across the 32-bit wrap
  // one gap is shorter: 4294967290, then 0 after 6 ticks.
  const uint32_t old = engine->clockTicks++;
  if (old % 10 == 0) {
    fenlE_Node_doClockTick(engine);
    if (engine->userTick) engine->userTick(engine->userTickArg, engine);
  }
  fenlCW_Lock_unlock(engine->tickLock);
}

// Shares the clock's timer handle, so a request can be armed only while the clock exists and the
// host offers oneShot.
void Engine_armRequestTimer(fenlE_Engine *engine, uint32_t delayMs) {
  Held h(engine->tickLock);
  if (engine->clockTimer && engine->ops.oneShot)
    engine->ops.oneShot(engine->clockTimer, delayMs, Engine_requestTimerFunc, engine);
}

void Engine_requestTimerFunc(void *arg) {
  auto *engine = static_cast<fenlE_Engine *>(arg);
  // Keeps the request work from overlapping a clock tick in the node module.
  Held h(engine->tickLock);
  fenlE_Node_requestTimer(engine);
}

fenlE_User *fenl_Engine_createUser(fenlE_Engine *engine) {
  return engine && engine->user ? fenlE_User_construct(engine) : nullptr;
}

void fenl_Engine_removeUser(fenlE_Engine *, fenlE_User *user) { fenlE_User_remove(user); }

void fenl_Engine_setNotifier(fenlE_Engine *, fenlE_User *user, int (*func)(void *), void *arg) {
  if (user) fenlE_User_setNotifier(user, func, arg);
}

uint32_t fenl_Engine_getPackets(fenlE_Engine *, fenlE_User *user, void **array, uint32_t *count) {
  const uint32_t n = user && array && count ? fenlE_User_takePackets(user, array, *count) : 0;
  // Also stored when user or array is null, so the caller does not take its old capacity for a
  // number of buffers.
  if (count) *count = n;
  return n;
}

// Has the signature of fenlCW_HashTest; a null user accepts no hash.
int fenl_Engine_hashAccepted(const void *user, uint32_t hash) {
  return user ? fenlE_User_isHashAccepted(user, hash) : 0;
}

int fenl_Engine_registerHash(fenlE_User *user, uint32_t hash) {
  return user ? fenlE_User_registerHashNumber(user, hash) : 0;
}

int fenl_Engine_deregisterHash(fenlE_User *user, uint32_t hash) {
  return user ? fenlE_User_deregisterHashNumber(user, hash) : 0;
}

void fenl_Engine_send(fenlE_Engine *, fenlE_User *user, void *native, int more,
                      const fenlE_Addr *dest) {
  fenlE_User_send(user, native, more, dest);
}

// One xorshift step, reduced to 1 .. range. From state 1 the step gives 270369; with a range of 20
// that is 9 + 1, a delay of 10 ms.
uint32_t fenlE_Engine_requestDelay(fenlE_Engine *engine) {
  uint32_t range = engine->cfg2.reqDelayRange;
  if (range == 0) range = 20;
  uint32_t x;
  {
    // Two callers at once must not start from the same state; the remainder needs only the local
    // copy.
    Held h(engine->tickLock);
    x = engine->rngState;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    engine->rngState = x;
  }
  return x % range + 1;
}

}  // extern "C"
