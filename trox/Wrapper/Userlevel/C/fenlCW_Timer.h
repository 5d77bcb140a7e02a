// The timer the wrapper lends to an engine: one thread that calls a function
// every period and, when asked, a second function once after a delay. The
// thread sleeps on a condition variable until the earlier of its two
// deadlines (CLOCK_MONOTONIC); a new one-shot or a stop wakes it at once.
#ifndef TROX_WRAPPER_FENLCW_TIMER_H
#define TROX_WRAPPER_FENLCW_TIMER_H

#include <pthread.h>
#include <stdint.h>

#include "Engine/fenlE_HostOps.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  FENLCW_TIMER_STOPPED = 0,
  FENLCW_TIMER_STARTING = 1,
  FENLCW_TIMER_RUNNING = 2,
  FENLCW_TIMER_STOP_REQUESTED = 3
};

typedef struct fenlCW_Timer {
  uint32_t waitMs;        // the next sleep, as last computed
  uint64_t nextPeriodic;  // monotonic microseconds
  uint64_t oneShotDue;    // monotonic microseconds, 0 when none is pending
  uint32_t period;        // ms
  fenlCW_TimerFunc func;
  void *arg;
  void *oneShotArg;
  fenlCW_TimerFunc oneShotFunc;
  uint32_t state;
  pthread_mutex_t mutex;
  pthread_cond_t cond;  // on CLOCK_MONOTONIC
  pthread_t thread;
  int threadStarted;
  uint64_t wakeups;  // returns from the thread's waits (for tests)
} fenlCW_Timer;

// A timer whose period is not yet set; null when memory runs out.
fenlCW_Timer *fenlCW_Timer_create(fenlCW_TimerFunc func, void *arg);
// Stops the thread (waiting for it) and frees the timer.
void fenlCW_Timer_destroy(fenlCW_Timer *timer);
// Arms the one-shot unless one is pending (then the call changes nothing).
int fenlCW_Timer_oneShot(fenlCW_Timer *timer, uint32_t ms, fenlCW_TimerFunc func, void *arg);
// Starts the thread: 1, or the state of a timer that runs already (0 when
// the thread cannot be started).
int fenlCW_Timer_startPeriodic(fenlCW_Timer *timer, uint32_t periodMs);
// Asks the thread to leave; it wakes at once.
void fenlCW_Timer_stop(fenlCW_Timer *timer);
uint64_t fenlCW_Timer_wakeups(fenlCW_Timer *timer);

// Fills slots 9 to 13 of a host operation table with this timer.
void fenlCW_Timer_setOps(fenlCW_EngineOps *ops);

// What the calling thread runs for: a timer's argument on the timer's
// thread, a network manager's context on its receive thread; null on other
// threads. A call made from a callback there may not wait for that thread.
void fenlCW_setThreadOwner(const void *owner);
const void *fenlCW_threadOwner(void);

#ifdef __cplusplus
}
#endif

#endif
