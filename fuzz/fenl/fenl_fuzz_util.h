// Shared set-up of the Fenl fuzz targets: one pool for the whole run and a
// silent process-wide log (refusals log a warning each).
#ifndef FUZZ_FENL_FENL_FUZZ_UTIL_H
#define FUZZ_FENL_FENL_FUZZ_UTIL_H

#include "Common/Log/fenl_Log.h"
#include "Engine/fenlE_Config.h"
#include "Engine/fenlE_Engine.h"
#include "Wrapper/Userlevel/C/fenlCW_NativePkt.h"

namespace fenl_fuzz {

constexpr uint32_t kMaxPktSize = 3100;

inline void check(bool ok) {
  if (!ok) __builtin_trap();
}

inline fenlCW_NativePacketPool *pool() {
  static fenlCW_NativePacketPool *p = [] {
    fenl_Log_construct(nullptr, "fuzz", nullptr, 0, -1, 0, 0);
    static ErrorInfo ei;
    ErrorInfo_init(&ei);
    return fenlCW_NativePacketPool_create(nullptr, &ei, 100000, 90000, kMaxPktSize);
  }();
  return p;
}

inline ErrorInfo *errors() {
  static ErrorInfo ei = [] {
    ErrorInfo e;
    ErrorInfo_init(&e);
    return e;
  }();
  return &ei;
}

// Walks every message the iteration presents; each lies inside the body.
inline uint32_t walk(fenlCW_NativePkt *pkt, const void *user, fenlCW_HashTest test) {
  uint32_t n = 0;
  if (!fenlCW_NativePkt_startFirst(user, test, pkt)) return 0;
  do {
    check(pkt->curMsg >= pkt->body + 6);
    check(pkt->curMsg + pkt->curMsgLen <= pkt->body + pkt->bodyLength);
    volatile uint8_t sum = 0;
    for (uint16_t i = 0; i < pkt->curMsgLen; ++i) sum = uint8_t(sum + pkt->curMsg[i]);
    ++n;
    check(n <= pkt->bodyLength / 6 + 1);
  } while (fenlCW_NativePkt_nextMessage(user, test, pkt));
  check(pkt->count == 0);
  return n;
}

// The timer operations a target gives its engine instead of real timers.
struct FakeTimers {
  void *(*createTimer)(fenlCW_TimerFunc, void *);
  void (*destroyTimer)(void *);
  void (*oneShot)(void *, uint32_t, fenlCW_TimerFunc, void *);
  void (*startPeriodic)(void *, uint32_t);
  void (*stopTimer)(void *);
};

// One engine for the whole run, built at the first call on the pool with
// the pool's operations but these timers and the options config writes;
// *baseline is the pool's packets in use once it was built. A target sets
// it back to a new engine's state for each input.
inline fenlE_Engine *runEngine(const FakeTimers &timers,
                               void (*config)(FenlConfig *, FenlConfig2 *), uint32_t *baseline) {
  static uint32_t inUse = 0;
  static fenlE_Engine *e = [&] {
    fenlCW_EngineOps ops = *fenlCW_NativePkt_engineOps();
    ops.createTimer = timers.createTimer;
    ops.destroyTimer = timers.destroyTimer;
    ops.oneShot = timers.oneShot;
    ops.startPeriodic = timers.startPeriodic;
    ops.stopTimer = timers.stopTimer;
    FenlConfig c;
    FenlConfig2 d;
    config(&c, &d);
    fenlE_Engine *made = fenl_Engine_construct(pool(), &c, &d, &ops);
    check(made != nullptr);
    inUse = fenlCW_NativePacketPool_inUse(pool());
    return made;
  }();
  *baseline = inUse;
  return e;
}

inline int oddHashes(const void *, uint32_t hash) { return hash & 1; }

}  // namespace fenl_fuzz

#endif
