/* Sorted timer list of a session: every client timer of a session lives here
 * and one host timer is kept armed for the earliest deadline. */
#ifndef QUOR3J_BUSCLIENT_RYX_TIMER_INT_H
#define QUOR3J_BUSCLIENT_RYX_TIMER_INT_H

#include <stdint.h>

#include "busclient/ryx_evm.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  RYX_TIMLST_OK = 0,
  RYX_TIMLST_INVALID_LIST = -255,
  RYX_TIMLST_INVALID_ID = -254,
  RYX_TIMLST_NO_CALLBACK = -252,
  RYX_TIMLST_NO_MEMORY = -250,
  RYX_TIMLST_NO_TIMERS = -249
};

/* A point in time or a delay: seconds and milliseconds (0..999). */
typedef struct _ryx_TimeVal {
  int64_t sec;
  int32_t msec;
} _ryx_TimeVal;

typedef struct _ryx_TimerList _ryx_TimerList;

/* Called whenever the earliest deadline changes: with the delay until it, or
 * with null when no timer remains. */
typedef void (*_ryx_TimerUpdateProc)(void* closure, const _ryx_TimeVal* delay);

typedef struct _ryx_Timer {
  _ryx_TimeVal deadline;
  ryx_Session session;
  ryxevm_Proc callback;
  void* closure;
  _ryx_TimerList* list;
  struct _ryx_Timer* self; /* own address while valid */
  uint32_t repeat;         /* interval of a repeating timer, 0 for one-shot */
  int state;               /* internal placement bits */
} _ryx_Timer;

struct _ryx_FiredFrame;

struct _ryx_TimerList {
  _ryx_TimerUpdateProc update;
  void* updateClosure;
  _ryx_TimerList* self;
  _ryx_Timer** timers; /* sorted by deadline, equal deadlines in insertion order */
  int32_t count;
  int32_t capacity;
  struct _ryx_FiredFrame* fired; /* innermost running check */
  int32_t* fireOffset;
  int cancelled;
  int checking;
  int destroyRequested;
};

int _ryx_timLst_Create(_ryx_TimerList** list, int32_t capacity);
int _ryx_timLst_Destroy(_ryx_TimerList* list);
int _ryx_timLst_AddTimer(_ryx_Timer** id, _ryx_TimerList* list, ryx_Session session,
                         uint32_t milliseconds, ryxevm_Proc callback, void* closure);
int _ryx_timLst_AddRepeatingTimer(_ryx_Timer** id, _ryx_TimerList* list, ryx_Session session,
                                  uint32_t milliseconds, ryxevm_Proc callback, void* closure);
int _ryx_timLst_RemoveTimer(_ryx_TimerList* list, _ryx_Timer* id);
int _ryx_timLst_ResetTimer(_ryx_TimerList* list, _ryx_Timer* id, uint32_t milliseconds);
int _ryx_timLst_CheckTimers(_ryx_TimerList* list, _ryx_TimeVal* delay);
int _ryx_timLst_CancelTimers(_ryx_TimerList* list);
int _ryx_timLst_SetUpdateProc(_ryx_TimerList* list, _ryx_TimerUpdateProc procedure, void* closure);
int _ryx_timLst_SetFireOffsetAddr(_ryx_TimerList* list, int32_t* offset);

/* Clock of the timers: the monotonic clock (milliseconds from an arbitrary
 * origin), never the time of day. Tests may replace it. */
typedef void (*_ryx_ClockProc)(_ryx_TimeVal* now);
void _ryx_timLst_SetClock(_ryx_ClockProc clock); /* null restores the monotonic clock */
void _ryx_timLst_Now(_ryx_TimeVal* now);

#ifdef __cplusplus
}
#endif

#endif
