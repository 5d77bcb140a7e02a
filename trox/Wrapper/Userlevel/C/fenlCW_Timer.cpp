/*
 * Runs one thread that sleeps until the nearer of a periodic and a one-shot deadline, then calls
 * what is due. Callers and the thread share state and deadlines under the timer's mutex, which is
 * released during the callbacks so that they can use the timer themselves. Stopping is a request
 * that the thread answers on its next pass. The op functions fit the timer into an engine's
 * operation table, and a thread-local pointer records what the current thread runs for.
 */
#include "Wrapper/Userlevel/C/fenlCW_Timer.h"

#include <string.h>
#include <time.h>

#include "transport_utils/kytAlloc.h"

namespace {

uint64_t nowUs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

void *run(void *p) {
  auto *t = static_cast<fenlCW_Timer *>(p);
  fenlCW_setThreadOwner(t->arg);
  pthread_mutex_lock(&t->mutex);
  for (;;) {
    if (t->state == FENLCW_TIMER_STOP_REQUESTED) break;
    uint64_t due = t->nextPeriodic;
    if (t->oneShotDue && t->oneShotDue < due) due = t->oneShotDue;
    const uint64_t now = nowUs();
    if (now < due) {
      // Rounded up: 1500 us left give (1500 + 999) / 1000 = 2 ms. The sleep itself uses the exact
      // deadline.
      t->waitMs = uint32_t((due - now + 999) / 1000);
      struct timespec until;
      until.tv_sec = time_t(due / 1000000u);
      until.tv_nsec = long(due % 1000000u) * 1000;
      pthread_cond_timedwait(&t->cond, &t->mutex, &until);
      t->wakeups++;
      continue;  // a stop, a new one-shot or the deadline: look again
    }
    t->waitMs = 0;
    t->state = FENLCW_TIMER_RUNNING;
    // With a 100 ms period, a tick due at 1000000 us and now at 1350000, four quick calls follow
    // back to back until nextPeriodic reaches 1400000.
    const bool periodic = t->nextPeriodic <= now;
    if (periodic)
      t->nextPeriodic += uint64_t(t->period) * 1000u;  // one period: late ticks catch up
    fenlCW_TimerFunc oneFunc = nullptr;
    void *oneArg = nullptr;
    if (t->oneShotDue && t->oneShotDue <= now) {
      // Cleared before the call, so the function may arm the next one.
      oneFunc = t->oneShotFunc;
      oneArg = t->oneShotArg;
      t->oneShotDue = 0;
      t->oneShotFunc = nullptr;
      t->oneShotArg = nullptr;
    }
    fenlCW_TimerFunc func = t->func;
    void *arg = t->arg;
    pthread_mutex_unlock(&t->mutex);
    if (periodic && func) func(arg);
    // A one-shot armed with a null argument is dropped here without a call.
    if (oneFunc && oneArg) oneFunc(oneArg);
    pthread_mutex_lock(&t->mutex);
  }
  t->state = FENLCW_TIMER_STOPPED;
  pthread_mutex_unlock(&t->mutex);
  return nullptr;
}

void opDestroy(void *t) { fenlCW_Timer_destroy(static_cast<fenlCW_Timer *>(t)); }
void *opCreate(fenlCW_TimerFunc f, void *arg) { return fenlCW_Timer_create(f, arg); }
void opOneShot(void *t, uint32_t ms, fenlCW_TimerFunc f, void *arg) {
  fenlCW_Timer_oneShot(static_cast<fenlCW_Timer *>(t), ms, f, arg);
}
void opStart(void *t, uint32_t period) {
  fenlCW_Timer_startPeriodic(static_cast<fenlCW_Timer *>(t), period);
}
void opStop(void *t) { fenlCW_Timer_stop(static_cast<fenlCW_Timer *>(t)); }

}  // namespace

extern "C" {

fenlCW_Timer *fenlCW_Timer_create(fenlCW_TimerFunc func, void *arg) {
  auto *t = static_cast<fenlCW_Timer *>(kytMalloc(sizeof(fenlCW_Timer)));
  if (!t) return nullptr;
  // Zero bytes mean stopped, no one-shot pending and no period chosen.
  memset(t, 0, sizeof *t);
  t->func = func;
  t->arg = arg;
  pthread_condattr_t ca;
  bool ok = pthread_condattr_init(&ca) == 0;
  if (ok) {
    ok = pthread_condattr_setclock(&ca, CLOCK_MONOTONIC) == 0 &&
         pthread_cond_init(&t->cond, &ca) == 0;
    pthread_condattr_destroy(&ca);
  }
  if (ok && pthread_mutex_init(&t->mutex, nullptr) != 0) {
    pthread_cond_destroy(&t->cond);
    ok = false;
  }
  if (!ok) {
    kytFree(t);
    return nullptr;
  }
  return t;
}

void fenlCW_Timer_destroy(fenlCW_Timer *t) {
  if (!t) return;
  pthread_mutex_lock(&t->mutex);
  if (t->state != FENLCW_TIMER_STOPPED) t->state = FENLCW_TIMER_STOP_REQUESTED;
  pthread_cond_signal(&t->cond);
  const int started = t->threadStarted;
  pthread_mutex_unlock(&t->mutex);
  // The thread needs the mutex to leave, so the join comes after the unlock. This must not run in
  // the timer's own callbacks, as a thread cannot join itself.
  if (started) pthread_join(t->thread, nullptr);
  pthread_cond_destroy(&t->cond);
  pthread_mutex_destroy(&t->mutex);
  kytFree(t);
}

int fenlCW_Timer_oneShot(fenlCW_Timer *t, uint32_t ms, fenlCW_TimerFunc func, void *arg) {
  pthread_mutex_lock(&t->mutex);
  if (!t->oneShotDue) {
    // The delay counts from this call, even when the thread is started later. 0 is reserved for no
    // pending one-shot, hence the step to 1.
    t->oneShotDue = nowUs() + uint64_t(ms) * 1000u;
    if (t->oneShotDue == 0) t->oneShotDue = 1;
    t->oneShotFunc = func;
    t->oneShotArg = arg;
    pthread_cond_signal(&t->cond);
  }
  pthread_mutex_unlock(&t->mutex);
  return 1;
}

int fenlCW_Timer_startPeriodic(fenlCW_Timer *t, uint32_t periodMs) {
  pthread_mutex_lock(&t->mutex);
  // threadStarted stays 1 after a stop, so a timer runs once in its life; a later start returns 0
  // when the thread has left.
  if (t->state != FENLCW_TIMER_STOPPED || t->threadStarted) {
    const int s = int(t->state);
    pthread_mutex_unlock(&t->mutex);
    return s;
  }
  t->state = FENLCW_TIMER_STARTING;
  if (periodMs) t->period = periodMs;
  if (!t->period) t->period = 100;
  t->nextPeriodic = nowUs() + uint64_t(t->period) * 1000u;
  t->waitMs = t->period;
  // The mutex is held across the creation, so the new thread cannot enter its loop before thread
  // and threadStarted are set. After a failure the start may be tried again.
  if (pthread_create(&t->thread, nullptr, run, t) != 0) {
    t->state = FENLCW_TIMER_STOPPED;
    pthread_mutex_unlock(&t->mutex);
    return 0;
  }
  t->threadStarted = 1;
  pthread_mutex_unlock(&t->mutex);
  return 1;
}

void fenlCW_Timer_stop(fenlCW_Timer *t) {
  pthread_mutex_lock(&t->mutex);
  // A callback may still be running when this returns. A timer that was never started stays
  // stopped and can still be started.
  if (t->state != FENLCW_TIMER_STOPPED) t->state = FENLCW_TIMER_STOP_REQUESTED;
  pthread_cond_signal(&t->cond);
  pthread_mutex_unlock(&t->mutex);
}

uint64_t fenlCW_Timer_wakeups(fenlCW_Timer *t) {
  pthread_mutex_lock(&t->mutex);
  const uint64_t n = t->wakeups;
  pthread_mutex_unlock(&t->mutex);
  return n;
}

void fenlCW_Timer_setOps(fenlCW_EngineOps *ops) {
  ops->createTimer = opCreate;
  ops->destroyTimer = opDestroy;
  ops->oneShot = opOneShot;
  ops->startPeriodic = opStart;
  ops->stopTimer = opStop;
}

}  // extern "C"

namespace {
// Starts as null in each thread; run sets it before its first callback.
thread_local const void *tThreadOwner = nullptr;
}

extern "C" void fenlCW_setThreadOwner(const void *owner) { tThreadOwner = owner; }
extern "C" const void *fenlCW_threadOwner(void) { return tThreadOwner; }
