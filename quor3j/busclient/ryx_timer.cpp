// Sorted timer list of a session.
#include "busclient/ryx_timer_int.h"

#include <stdlib.h>
#include <string.h>

#include <chrono>

namespace {

// kAtOnce: set with a deadline of 0 ms from its setting (due at the next
// check, not one millisecond later).
enum : int { kInArray = 1, kInFired = 2, kFiring = 4, kRemoved = 8, kAtOnce = 16 };

const int32_t kFiredInitial = 32;

// Deadlines never leave the process and the fire offset is a difference, so
// the list runs on the monotonic clock: a step of the time of day (a time
// service correcting it, a resumed virtual machine) neither stalls the
// timers nor fires them early.
void monotonicNow(_ryx_TimeVal* now) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
  now->sec = ms / 1000;
  now->msec = static_cast<int32_t>(ms % 1000);
}

_ryx_ClockProc g_clock = monotonicNow;

int cmpTime(const _ryx_TimeVal& a, const _ryx_TimeVal& b) {
  if (a.sec != b.sec) return a.sec < b.sec ? -1 : 1;
  if (a.msec != b.msec) return a.msec < b.msec ? -1 : 1;
  return 0;
}

_ryx_TimeVal addMs(const _ryx_TimeVal& t, uint32_t ms) {
  _ryx_TimeVal r;
  r.sec = t.sec + ms / 1000;
  r.msec = t.msec + static_cast<int32_t>(ms % 1000);
  if (r.msec >= 1000) {
    r.msec -= 1000;
    r.sec += 1;
  }
  return r;
}

int64_t diffMs(const _ryx_TimeVal& later, const _ryx_TimeVal& earlier) {
  return (later.sec - earlier.sec) * 1000 + (later.msec - earlier.msec);
}

// A timer is due once its deadline lies before now; one set for 0 ms is due
// from its deadline on.
bool isDue(const _ryx_Timer* t, const _ryx_TimeVal& now) {
  const int c = cmpTime(t->deadline, now);
  return c < 0 || (c == 0 && (t->state & kAtOnce));
}

// Sets the deadline of a timer to now + ms.
void setDeadline(_ryx_Timer* t, const _ryx_TimeVal& now, uint32_t ms) {
  t->deadline = addMs(now, ms);
  if (ms == 0)
    t->state |= kAtOnce;
  else
    t->state &= ~kAtOnce;
}

// Milliseconds until the timer is due: never 0 for one that is not due yet
// (asking the host for a 0 ms call would only repeat the same check until
// the clock moves on).
int64_t msUntilDue(const _ryx_Timer* t, const _ryx_TimeVal& now) {
  int64_t ms = diffMs(t->deadline, now);
  if (ms < 0) ms = 0;
  if (ms == 0 && !isDue(t, now)) ms = 1;
  return ms;
}

bool validList(const _ryx_TimerList* list) { return list != nullptr && list->self == list; }

bool validTimer(const _ryx_TimerList* list, const _ryx_Timer* t) {
  return t != nullptr && t->self == t && t->list == list;
}

}  // namespace

// One running check: the timers it took out of the array, in deadline order.
struct _ryx_FiredFrame {
  _ryx_Timer** items;
  int32_t count;
  _ryx_FiredFrame* prev;
};

namespace {

// Tells the owner about the earliest deadline after a change of the front.
void notifyFront(_ryx_TimerList* list) {
  if (list->update == nullptr) return;
  if (list->count == 0) {
    list->update(list->updateClosure, nullptr);
    return;
  }
  _ryx_TimeVal now;
  g_clock(&now);
  const int64_t ms = msUntilDue(list->timers[0], now);
  _ryx_TimeVal delay;
  delay.sec = ms / 1000;
  delay.msec = static_cast<int32_t>(ms % 1000);
  list->update(list->updateClosure, &delay);
}

struct Front {
  _ryx_Timer* timer;
  _ryx_TimeVal deadline;
  int atOnce;
};

Front front(const _ryx_TimerList* list) {
  Front f{nullptr, {0, 0}, 0};
  if (list->count > 0) {
    f.timer = list->timers[0];
    f.deadline = f.timer->deadline;
    f.atOnce = f.timer->state & kAtOnce;
  }
  return f;
}

void notifyIfFrontChanged(_ryx_TimerList* list, const Front& before) {
  Front after = front(list);
  if (after.timer != before.timer ||
      (after.timer != nullptr &&
       (cmpTime(after.deadline, before.deadline) != 0 || after.atOnce != before.atOnce))) {
    notifyFront(list);
  }
}

// Whether x comes no later than t: an earlier deadline, or the same one
// unless only t is due from its deadline on (such timers go first among
// equal deadlines, being due before the others).
bool notAfter(const _ryx_Timer* x, const _ryx_Timer* t) {
  const int c = cmpTime(x->deadline, t->deadline);
  return c < 0 || (c == 0 && ((x->state & kAtOnce) || !(t->state & kAtOnce)));
}

// Index after every timer that comes no later than t.
int32_t insertionPoint(const _ryx_TimerList* list, const _ryx_Timer* t) {
  int32_t lo = 0, hi = list->count;
  while (hi - lo > 5) {
    int32_t mid = lo + (hi - lo) / 2;
    if (notAfter(list->timers[mid], t))
      lo = mid + 1;
    else
      hi = mid;
  }
  while (lo < hi && notAfter(list->timers[lo], t)) ++lo;
  return lo;
}

// Inserts one record at its place (first in, first out among equal places).
int setTimer(_ryx_TimerList* list, _ryx_Timer* t) {
  if (list->count == list->capacity) {
    int32_t grown = list->capacity + list->capacity / 2;
    if (grown <= list->capacity) grown = list->capacity + 1;
    void* p = realloc(list->timers, sizeof(_ryx_Timer*) * static_cast<size_t>(grown));
    if (p == nullptr) return RYX_TIMLST_NO_MEMORY;
    list->timers = static_cast<_ryx_Timer**>(p);
    list->capacity = grown;
  }
  int32_t at = insertionPoint(list, t);
  memmove(list->timers + at + 1, list->timers + at,
          sizeof(_ryx_Timer*) * static_cast<size_t>(list->count - at));
  list->timers[at] = t;
  ++list->count;
  t->state |= kInArray;
  return RYX_TIMLST_OK;
}

void takeOutOfArray(_ryx_TimerList* list, _ryx_Timer* t) {
  if (!(t->state & kInArray)) return;
  for (int32_t i = 0; i < list->count; ++i) {
    if (list->timers[i] == t) {
      memmove(list->timers + i, list->timers + i + 1,
              sizeof(_ryx_Timer*) * static_cast<size_t>(list->count - i - 1));
      --list->count;
      break;
    }
  }
  t->state &= ~kInArray;
}

void blankFired(_ryx_TimerList* list, _ryx_Timer* t) {
  if (!(t->state & kInFired)) return;
  for (_ryx_FiredFrame* f = list->fired; f != nullptr; f = f->prev) {
    for (int32_t i = 0; i < f->count; ++i) {
      if (f->items[i] == t) f->items[i] = nullptr;
    }
  }
  t->state &= ~kInFired;
}

// Frees a record unless its callback is running; then the check frees it.
void dropTimer(_ryx_TimerList* list, _ryx_Timer* t) {
  blankFired(list, t);
  takeOutOfArray(list, t);
  t->self = nullptr;
  if (t->state & kFiring)
    t->state |= kRemoved;
  else
    free(t);
}

int addTimer(_ryx_Timer** id, _ryx_TimerList* list, ryx_Session session, uint32_t ms,
             ryxevm_Proc callback, void* closure, uint32_t repeat) {
  if (!validList(list)) return RYX_TIMLST_INVALID_LIST;
  if (id == nullptr) return RYX_TIMLST_INVALID_ID;
  if (callback == nullptr) return RYX_TIMLST_NO_CALLBACK;
  _ryx_Timer* t = static_cast<_ryx_Timer*>(calloc(1, sizeof(_ryx_Timer)));
  if (t == nullptr) return RYX_TIMLST_NO_MEMORY;
  _ryx_TimeVal now;
  g_clock(&now);
  setDeadline(t, now, ms);
  t->session = session;
  t->callback = callback;
  t->closure = closure;
  t->list = list;
  t->self = t;
  t->repeat = repeat;
  Front before = front(list);
  int rc = setTimer(list, t);
  if (rc != RYX_TIMLST_OK) {
    free(t);
    return rc;
  }
  *id = t;
  notifyIfFrontChanged(list, before);
  return RYX_TIMLST_OK;
}

}  // namespace

extern "C" {

void _ryx_timLst_SetClock(_ryx_ClockProc clock) { g_clock = clock != nullptr ? clock : monotonicNow; }

void _ryx_timLst_Now(_ryx_TimeVal* now) { g_clock(now); }

int _ryx_timLst_Create(_ryx_TimerList** list, int32_t capacity) {
  if (list == nullptr) return RYX_TIMLST_INVALID_LIST;
  *list = nullptr;
  if (capacity < 1) capacity = 256;
  _ryx_TimerList* l = static_cast<_ryx_TimerList*>(calloc(1, sizeof(_ryx_TimerList)));
  if (l == nullptr) return RYX_TIMLST_NO_MEMORY;
  l->timers = static_cast<_ryx_Timer**>(calloc(static_cast<size_t>(capacity), sizeof(_ryx_Timer*)));
  if (l->timers == nullptr) {
    free(l);
    return RYX_TIMLST_NO_MEMORY;
  }
  l->capacity = capacity;
  l->self = l;
  *list = l;
  return RYX_TIMLST_OK;
}

int _ryx_timLst_CancelTimers(_ryx_TimerList* list) {
  if (!validList(list)) return RYX_TIMLST_INVALID_LIST;
  for (_ryx_FiredFrame* f = list->fired; f != nullptr; f = f->prev) {
    for (int32_t i = 0; i < f->count; ++i) {
      _ryx_Timer* t = f->items[i];
      if (t == nullptr) continue;
      f->items[i] = nullptr;
      t->state &= ~kInFired;
      dropTimer(list, t);
    }
  }
  while (list->count > 0) dropTimer(list, list->timers[list->count - 1]);
  list->cancelled = 1;
  return RYX_TIMLST_OK;
}

int _ryx_timLst_Destroy(_ryx_TimerList* list) {
  if (!validList(list)) return RYX_TIMLST_INVALID_LIST;
  _ryx_timLst_CancelTimers(list);
  if (list->checking > 0) {
    list->destroyRequested = 1;
    return RYX_TIMLST_OK;
  }
  list->self = nullptr;
  free(list->timers);
  free(list);
  return RYX_TIMLST_OK;
}

int _ryx_timLst_AddTimer(_ryx_Timer** id, _ryx_TimerList* list, ryx_Session session,
                         uint32_t milliseconds, ryxevm_Proc callback, void* closure) {
  return addTimer(id, list, session, milliseconds, callback, closure, 0);
}

int _ryx_timLst_AddRepeatingTimer(_ryx_Timer** id, _ryx_TimerList* list, ryx_Session session,
                                  uint32_t milliseconds, ryxevm_Proc callback, void* closure) {
  return addTimer(id, list, session, milliseconds, callback, closure, milliseconds);
}

int _ryx_timLst_RemoveTimer(_ryx_TimerList* list, _ryx_Timer* id) {
  if (!validList(list)) return RYX_TIMLST_INVALID_LIST;
  if (!validTimer(list, id)) return RYX_TIMLST_INVALID_ID;
  Front before = front(list);
  dropTimer(list, id);
  notifyIfFrontChanged(list, before);
  return RYX_TIMLST_OK;
}

int _ryx_timLst_ResetTimer(_ryx_TimerList* list, _ryx_Timer* id, uint32_t milliseconds) {
  if (!validList(list)) return RYX_TIMLST_INVALID_LIST;
  if (!validTimer(list, id)) return RYX_TIMLST_INVALID_ID;
  Front before = front(list);
  blankFired(list, id);
  takeOutOfArray(list, id);
  _ryx_TimeVal now;
  g_clock(&now);
  setDeadline(id, now, milliseconds);
  if (id->repeat != 0) id->repeat = milliseconds;
  int rc = setTimer(list, id);
  if (rc != RYX_TIMLST_OK) {
    // Out of memory while the array had to grow back: the timer is lost.
    dropTimer(list, id);
  }
  notifyIfFrontChanged(list, before);
  return rc;
}

int _ryx_timLst_CheckTimers(_ryx_TimerList* list, _ryx_TimeVal* delay) {
  if (!validList(list)) return RYX_TIMLST_INVALID_LIST;
  _ryx_TimeVal now;
  g_clock(&now);
  if (list->checking == 0) list->cancelled = 0;

  int32_t due = 0;
  while (due < list->count && isDue(list->timers[due], now)) ++due;

  _ryx_Timer* local[kFiredInitial];
  _ryx_FiredFrame frame;
  frame.items = local;
  frame.count = due;
  frame.prev = list->fired;
  if (due > kFiredInitial) {
    frame.items = static_cast<_ryx_Timer**>(malloc(sizeof(_ryx_Timer*) * static_cast<size_t>(due)));
    if (frame.items == nullptr) {
      // Fire what fits now; the rest stays due for the next check.
      frame.items = local;
      frame.count = due = kFiredInitial;
    }
  }
  if (due > 0) {
    memcpy(frame.items, list->timers, sizeof(_ryx_Timer*) * static_cast<size_t>(due));
    memmove(list->timers, list->timers + due,
            sizeof(_ryx_Timer*) * static_cast<size_t>(list->count - due));
    list->count -= due;
    for (int32_t i = 0; i < due; ++i) {
      frame.items[i]->state &= ~kInArray;
      frame.items[i]->state |= kInFired;
    }
  }
  if (list->fireOffset != nullptr) {
    int64_t late = due > 0 ? diffMs(now, frame.items[0]->deadline) : 0;
    if (late > INT32_MAX) late = INT32_MAX;
    *list->fireOffset = static_cast<int32_t>(late);
  }

  list->fired = &frame;
  ++list->checking;
  for (int32_t i = 0; i < frame.count; ++i) {
    _ryx_Timer* t = frame.items[i];
    if (t == nullptr) continue;
    frame.items[i] = nullptr;
    t->state &= ~kInFired;
    if (t->repeat != 0) {
      _ryx_TimeVal at;
      g_clock(&at);
      setDeadline(t, at, t->repeat);
      Front before = front(list);
      if (setTimer(list, t) != RYX_TIMLST_OK) {
        t->self = nullptr;
        free(t);
        continue;
      }
      notifyIfFrontChanged(list, before);
    }
    t->state |= kFiring;
    t->callback(t->session, t->closure, RYXEVM_KIND_TIMER, t);
    t->state &= ~kFiring;
    if (t->state & kRemoved) {
      free(t);
    } else if (t->repeat == 0 && !(t->state & kInArray)) {
      t->self = nullptr;
      free(t);
    }
    if (list->cancelled) break;
  }
  --list->checking;
  list->fired = frame.prev;
  if (frame.items != local) free(frame.items);

  if (list->checking == 0 && list->destroyRequested) {
    list->self = nullptr;
    free(list->timers);
    free(list);
    return RYX_TIMLST_OK;
  }
  if (list->cancelled) {
    if (list->checking == 0) list->cancelled = 0;
    return RYX_TIMLST_NO_TIMERS;
  }
  notifyFront(list);
  if (list->count == 0) return RYX_TIMLST_NO_TIMERS;
  if (delay != nullptr) {
    _ryx_TimeVal later;
    g_clock(&later);
    const int64_t ms = msUntilDue(list->timers[0], later);
    delay->sec = ms / 1000;
    delay->msec = static_cast<int32_t>(ms % 1000);
  }
  return RYX_TIMLST_OK;
}

int _ryx_timLst_SetUpdateProc(_ryx_TimerList* list, _ryx_TimerUpdateProc procedure,
                              void* closure) {
  if (!validList(list)) return RYX_TIMLST_INVALID_LIST;
  list->update = procedure;
  list->updateClosure = closure;
  return RYX_TIMLST_OK;
}

int _ryx_timLst_SetFireOffsetAddr(_ryx_TimerList* list, int32_t* offset) {
  if (!validList(list)) return RYX_TIMLST_INVALID_LIST;
  list->fireOffset = offset;
  return RYX_TIMLST_OK;
}

}  // extern "C"
