// Client event layer on top of the host's event-manager table: shared
// descriptor and signal registrations, re-entrant dispatch, and the one host
// timer that drives a session's timer list.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "busclient/ryx_evm.h"
#include "busclient/ryx_evm_int.h"

namespace {

// An event record holds this value only from a successful addEvent until its dropEvent.
// removeEvent and the dispatch loop refuse a record with another value.
const uint32_t kLiveMagic = 0x45766E74u;
const uint32_t kRemovedMagic = 0xBA89918Bu;
// Compared with a strict greater-than: a fire offset of 5000 stays silent, 5001 raises the
// advisory.
const int32_t kStarvationMs = 5000;

const ryxevm_Table* g_table = nullptr;

struct Source;

// One client callback. The record's address is the id handed to the client, and source leads back
// to the shared registration that lists it.
struct Event {
  uint32_t magic;
  int kind;
  ryxevm_Proc callback;
  void* closure;
  Source* source;
};

// One host registration shared by every client event on the same descriptor
// and condition (kind 1) or on the same signal (kind 3).
struct Source {
  int kind;
  int key;  // descriptor or signal
  int condition;
  ryx_Session session;
  // Id the host gave for this registration; null while the record waits in the session's spare
  // slot.
  void* tableId;
  _ryx_DS events;
};

// Orders by key, then condition, so (5,1) comes before (5,2), which comes before (7,1). kind is
// not compared because each kind has its own set, see sourcesOf.
int cmpSources(const void* a, const void* b) {
  const Source* x = static_cast<const Source*>(a);
  const Source* y = static_cast<const Source*>(b);
  if (x->key != y->key) return x->key < y->key ? -1 : 1;
  if (x->condition != y->condition) return x->condition < y->condition ? -1 : 1;
  return 0;
}

}  // namespace

// The events of one running dispatch; removal blanks entries here.
struct _ryx_DispatchFrame {
  // Points at the dispatcher's stack array or at a malloc'd copy. An entry set to null is skipped.
  Event** items;
  int count;
  _ryx_DispatchFrame* prev;
};

namespace {

void fireTimerEvents(void* context, void* closure, int kind, void* id);

// A session without a host table has no event layer, and the add and remove calls refuse it.
bool isSync(ryx_Session s) { return s->evm == nullptr; }

// Frees a session whose end was asked with ryx_Term or ryx_TermComplete
// once no busy call is left. One ended with ryx_TermSession stays the
// application's to complete, wherever its listener ran.
void completeIfDone(ryx_Session s) {
  if (s->busyDispatch == 0 && !s->busyNextMessage && s->termAsked && !s->ending)
    ryx_TermComplete(s);
}

// Runs the events of one source, tolerating any change made by callbacks.
void dispatchEvents(ryx_Session s, Source* src) {
  // Callbacks may add or remove events, so the loop walks a copy of the list. Events added
  // meanwhile wait for the next readiness. Up to 8 entries fit here without an allocation.
  Event* local[8];
  _ryx_DispatchFrame frame;
  frame.count = src->events.count;
  frame.items = local;
  if (frame.count > 8) {
    frame.items = static_cast<Event**>(malloc(sizeof(Event*) * static_cast<size_t>(frame.count)));
    if (frame.items == nullptr) {
      frame.items = local;
      frame.count = 8;  // the rest run at the next readiness
    }
  }
  // src is not read after this copy, because a callback that removes its last event also releases
  // or recycles src.
  memcpy(frame.items, src->events.items, sizeof(Event*) * static_cast<size_t>(frame.count));
  // Frames form a stack through prev, one for each nested dispatch, so that dropEvent can blank a
  // removed event in all of them.
  frame.prev = s->dispatching;
  s->dispatching = &frame;
  // While this count is above zero completeIfDone does nothing, so the session is not completed
  // from there under a running callback.
  ++s->busyDispatch;
  int destroyed = 0;
  // The session points at the innermost dispatch's flag. When it is set, the flag is passed
  // outward, so each enclosing dispatch also stops without reading the session after its own
  // callback returns.
  int* outerCell = s->destroyed;
  s->destroyed = &destroyed;

  for (int i = 0; i < frame.count; ++i) {
    // dropEvent blanks the entry, which the magic test alone could not replace: a removed record
    // can be reused by the next addEvent and be live again at the same address.
    Event* ev = frame.items[i];
    if (ev == nullptr || ev->magic != kLiveMagic) continue;
    ev->callback(s, ev->closure, ev->kind, ev);
    if (destroyed) {
      // The record is gone: touch nothing of it.
      if (outerCell != nullptr) *outerCell = 1;
      if (frame.items != local) free(frame.items);
      return;
    }
    // A callback ended the session, so the remaining events of this round are dropped.
    if (s->terminated) break;
  }

  // Both session fields refer to this stack frame or its predecessor and must be restored before
  // returning.
  s->destroyed = outerCell;
  s->dispatching = frame.prev;
  if (frame.items != local) free(frame.items);
  // A loop kept busy by descriptors still runs timers that are due.
  if (!s->terminated && s->tableTimer == nullptr && s->timers != nullptr && s->timers->count > 0)
    fireTimerEvents(s->evmContext, s, RYXEVM_KIND_TIMER, nullptr);
  // Lowered only after the timers ran, so completeIfDone inside fireTimerEvents still sees a busy
  // session and leaves completion to the call below. That call comes last because it may end the
  // session.
  --s->busyDispatch;
  completeIfDone(s);
}

// A source record can be recycled for a new registration, so the id must match the current tableId
// before any event runs.
void handleSourceEvents(void* /*context*/, void* closure, int /*kind*/, void* id) {
  Source* src = static_cast<Source*>(closure);
  if (src == nullptr || id != src->tableId) return;
  dispatchEvents(src->session, src);
}

// Builds the message in a stack buffer. The caller passes only offsets above kStarvationMs, so the
// cast to unsigned loses nothing. A build failure is printed and no advisory is sent.
void starvationAdvisory(ryx_Session s, int32_t offset) {
  unsigned char msg[256];
  int rc = ryxadv_InitPrivate(s, msg, sizeof msg, "WARN", "SYSTEM", "EVENTLOOP.STARVATION", nullptr);
  if (rc == 0) {
    uint32_t value = static_cast<uint32_t>(offset);
    rc = ryxmsg_Append(s, msg, sizeof msg, "fireoffset", RYXMSG_TYPE_UINT, 4, &value);
  }
  if (rc != 0) {
    fprintf(stderr, "Nimbrel unable to build event starvation message (err = %d).\n", rc);
    return;
  }
  _ryx_GenerateAdvisoryMessage(s, nullptr, "_RYX.WARN.SYSTEM.EVENTLOOP.STARVATION",
                               RYXMSG_TYPE_MSG, 0, msg);
}

// Callback of the one host timer of a session.
void fireTimerEvents(void* /*context*/, void* closure, int /*kind*/, void* /*id*/) {
  ryx_Session s = static_cast<ryx_Session>(closure);
  ++s->busyDispatch;
  // The host timer counts as spent once it fires. Clearing it before the check makes updateTimer
  // add a new one instead of resetting the old id.
  s->tableTimer = nullptr;
  _ryx_TimeVal delay;
  // The returned delay is not used here; arming the host timer is left to updateTimer, the list's
  // update callback.
  _ryx_timLst_CheckTimers(s->timers, &delay);
  --s->busyDispatch;
  if (s->terminated) {
    completeIfDone(s);
    return;
  }
  if (s->fireOffset > kStarvationMs) {
    int32_t offset = s->fireOffset;
    // Cleared first, so one late round is reported once.
    s->fireOffset = 0;
    starvationAdvisory(s, offset);
  }
}

// Keeps exactly one host timer armed for the earliest client deadline.
void updateTimer(void* closure, const _ryx_TimeVal* delay) {
  ryx_Session s = static_cast<ryx_Session>(closure);
  // Ignores calls made before setup is finished or after cleanup has begun.
  if (!s->evmReady) return;
  int rc = 0;
  if (delay != nullptr) {
    // 2 seconds and 500 milliseconds give 2500. The host takes a 32-bit value, so longer waits are
    // cut to INT32_MAX.
    int64_t ms = delay->sec * 1000 + delay->msec;
    if (ms > INT32_MAX) ms = INT32_MAX;
    if (s->tableTimer != nullptr)
      rc = s->evm->ResetTimer(s->evmContext, s->tableTimer, static_cast<int32_t>(ms));
    else
      rc = s->evm->AddTimer(s->evmContext, &s->tableTimer, static_cast<int32_t>(ms),
                            fireTimerEvents, s);
  } else if (s->tableTimer != nullptr) {
    rc = s->evm->RemoveTimer(s->evmContext, s->tableTimer);
    s->tableTimer = nullptr;
  }
  if (rc != 0)
    fprintf(stderr, "Critical error: low level timer failure (%s)\n", ryxevm_ErrorText(s, rc));
}

// Translates timer list codes into the client's codes. Both a bad list and a bad id become an
// invalid id, and an unlisted code becomes an init failure.
int timerResult(int rc) {
  switch (rc) {
    case RYX_TIMLST_OK: return RYXEVM_OK;
    case RYX_TIMLST_INVALID_LIST:
    case RYX_TIMLST_INVALID_ID: return RYXEVM_INVALID_ID;
    case RYX_TIMLST_NO_MEMORY: return RYXEVM_RESOURCES_EXCEEDED;
    default: return RYXEVM_INIT_FAILURE;
  }
}

int addTimer(ryx_Session s, void** id, uint32_t ms, ryxevm_Proc cb, void* closure, bool repeat) {
  if (s == nullptr) return RYXEVM_INIT_FAILURE;
  if (isSync(s)) return RYXEVM_SYNC_SESSION;
  if (s->timers == nullptr) return RYXEVM_INIT_FAILURE;
  // A zero interval is accepted for a one-shot timer but not for a repeating one, which would be
  // due again at once.
  if (repeat && ms == 0) return RYXEVM_INVALID_INTERVAL;
  _ryx_Timer* t = nullptr;
  int rc = repeat ? _ryx_timLst_AddRepeatingTimer(&t, s->timers, s, ms, cb, closure)
                  : _ryx_timLst_AddTimer(&t, s->timers, s, ms, cb, closure);
  // id may be null when the caller does not want the timer's id; it is written only on success.
  if (rc == RYX_TIMLST_OK && id != nullptr) *id = t;
  return timerResult(rc);
}

// A session keeps one released event record and one released registration
// record (with its event array) for the next ones: a link waiting for
// writability adds and removes one of each per wait. The kept event record
// stays marked removed, so its old id is still refused.
Event* takeSpareEvent(ryx_Session s) {
  Event* ev = static_cast<Event*>(s->spareEvent);
  if (ev == nullptr) return static_cast<Event*>(calloc(1, sizeof(Event)));
  s->spareEvent = nullptr;
  return ev;
}

// Accepts null, so addEvent can pass on a failed allocation. Once cleanup has cleared evmReady,
// records are freed rather than kept.
void keepEvent(ryx_Session s, Event* ev) {
  if (ev == nullptr) return;
  if (s->evmReady && s->spareEvent == nullptr)
    s->spareEvent = ev;
  else
    free(ev);
}

// A recycled record brings its empty event array along but also its old key, condition and kind,
// which the caller must overwrite.
Source* takeSpareSource(ryx_Session s) {
  Source* src = static_cast<Source*>(s->spareSource);
  if (src != nullptr) {
    s->spareSource = nullptr;
    return src;
  }
  src = static_cast<Source*>(calloc(1, sizeof(Source)));
  if (src != nullptr && !_ryx_DSInit(&src->events, 4)) {
    free(src);
    return nullptr;
  }
  return src;
}

// src has no events left.
void keepSource(ryx_Session s, Source* src) {
  src->events.count = 0;
  src->tableId = nullptr;  // a late call of its old host registration is refused
  if (s->evmReady && s->spareSource == nullptr) {
    s->spareSource = src;
    return;
  }
  _ryx_DSDestroy(&src->events);
  free(src);
}

void freeSpares(ryx_Session s) {
  free(s->spareEvent);
  s->spareEvent = nullptr;
  if (Source* src = static_cast<Source*>(s->spareSource)) {
    _ryx_DSDestroy(&src->events);
    free(src);
    s->spareSource = nullptr;
  }
}

_ryx_DS* sourcesOf(ryx_Session s, int kind) {
  return kind == RYXEVM_KIND_IO ? &s->ioSources : &s->sigSources;
}

// Finds or creates the source for this key and condition, then appends one event to it. Two adds
// for descriptor 5 with the same condition share one host registration; another condition gets its
// own. On failure, whatever this call created is undone and id is left unwritten.
int addEvent(ryx_Session s, void** id, int kind, int key, int condition, ryxevm_Proc cb,
             void* closure) {
  if (s == nullptr) return RYXEVM_INIT_FAILURE;
  if (isSync(s)) return RYXEVM_SYNC_SESSION;
  if (!s->evmReady) return RYXEVM_NOT_INITIALIZED;
  if (id == nullptr) return RYXEVM_INVALID_ID;
  if (cb == nullptr) return RYXEVM_INVALID_CALLBACK;
  _ryx_DS* set = sourcesOf(s, kind);
  // Only key and condition matter in the probe, since cmpSources reads nothing else.
  Source probe;
  memset(&probe, 0, sizeof probe);
  probe.key = key;
  probe.condition = condition;
  int at = _ryx_DSFindByContentOrdered(set, &probe, cmpSources);
  Source* src = at >= 0 ? static_cast<Source*>(set->items[at]) : nullptr;
  bool made = false;
  if (src == nullptr) {
    src = takeSpareSource(s);
    if (src == nullptr) return RYXEVM_RESOURCES_EXCEEDED;
    src->kind = kind;
    src->key = key;
    src->condition = condition;
    src->session = s;
    src->tableId = nullptr;
    int rc = kind == RYXEVM_KIND_IO
                 ? s->evm->AddIo(s->evmContext, &src->tableId, key, condition, handleSourceEvents, src)
                 : s->evm->AddSignal(s->evmContext, &src->tableId, key, handleSourceEvents, src);
    if (rc != 0) {
      // The host refused, so there is no registration to remove; its error code goes back to the
      // caller unchanged.
      keepSource(s, src);
      return rc;
    }
    if (!_ryx_DSAddOrdered(set, src, cmpSources)) {
      if (kind == RYXEVM_KIND_IO)
        s->evm->RemoveIo(s->evmContext, src->tableId);
      else
        s->evm->RemoveSignal(s->evmContext, src->tableId);
      keepSource(s, src);
      return RYXEVM_RESOURCES_EXCEEDED;
    }
    // Tells the failure path below that this call made the source. A source found in the set still
    // serves other events and must stay.
    made = true;
  }
  Event* ev = takeSpareEvent(s);
  if (ev == nullptr || !_ryx_DSAdd(&src->events, ev)) {
    keepEvent(s, ev);
    if (made) {
      _ryx_DSRemoveByContentOrdered(set, src, cmpSources);
      if (kind == RYXEVM_KIND_IO)
        s->evm->RemoveIo(s->evmContext, src->tableId);
      else
        s->evm->RemoveSignal(s->evmContext, src->tableId);
      keepSource(s, src);
    }
    return RYXEVM_RESOURCES_EXCEEDED;
  }
  ev->magic = kLiveMagic;
  ev->kind = kind;
  ev->callback = cb;
  ev->closure = closure;
  ev->source = src;
  *id = ev;
  return RYXEVM_OK;
}

// Takes one event out of its source; the last one also ends the host
// registration.
void dropEvent(ryx_Session s, Event* ev) {
  // Read first, because keepEvent may free ev while src is still needed.
  Source* src = ev->source;
  int at = _ryx_DSFindByContent(&src->events, ev);
  if (at >= 0) {
    // Closes the gap and keeps the callbacks in the order they were added. With 4 events and the
    // second removed (at = 1), 4 - 1 - 1 = 2 pointers move.
    memmove(src->events.items + at, src->events.items + at + 1,
            sizeof(void*) * static_cast<size_t>(src->events.count - at - 1));
    --src->events.count;
  }
  ev->magic = kRemovedMagic;
  // Must happen before the record can be reused, or a running dispatch could call the new event
  // through its old entry.
  for (_ryx_DispatchFrame* f = s->dispatching; f != nullptr; f = f->prev) {
    for (int i = 0; i < f->count; ++i)
      if (f->items[i] == ev) f->items[i] = nullptr;
  }
  keepEvent(s, ev);
  if (src->events.count == 0) {
    _ryx_DSRemoveByContentOrdered(sourcesOf(s, src->kind), src, cmpSources);
    if (src->kind == RYXEVM_KIND_IO)
      s->evm->RemoveIo(s->evmContext, src->tableId);
    else
      s->evm->RemoveSignal(s->evmContext, src->tableId);
    keepSource(s, src);
  }
}

// An id is accepted only if it is live, of the right kind, owned by this session, and listed both
// in the session's set and in its source. An id from ryxevm_AddIo is therefore refused by
// ryxevm_RemoveSignal.
int removeEvent(ryx_Session s, void* id, int kind) {
  if (s == nullptr) return RYXEVM_INIT_FAILURE;
  if (isSync(s)) return RYXEVM_SYNC_SESSION;
  Event* ev = static_cast<Event*>(id);
  if (ev == nullptr || ev->magic != kLiveMagic || ev->kind != kind) return RYXEVM_INVALID_ID;
  Source* src = ev->source;
  if (src == nullptr || src->session != s ||
      _ryx_DSFindByContent(sourcesOf(s, kind), src) < 0 ||
      _ryx_DSFindByContent(&src->events, ev) < 0)
    return RYXEVM_INVALID_ID;
  dropEvent(s, ev);
  return RYXEVM_OK;
}

}  // namespace

extern "C" {

// Keeps the pointer, not a copy, so the table must outlive its use.
void _ryx_SetEvmTable(const ryxevm_Table* table) { g_table = table; }

const ryxevm_Table* _ryx_EvmTable(void) { return g_table; }

// A null session yields 0, as it is not a synchronous session.
int _ryx_IsSyncSession(ryx_Session session) { return session != nullptr && isSync(session); }

// Each failing step undoes the earlier ones. evmReady is set last, so addEvent refuses work until
// the sets and the timer list exist.
int _ryx_SetupRyxEvm(ryx_Session s) {
  if (s == nullptr || s->evm == nullptr) return RYX_INIT_FAILURE;
  if (!_ryx_DSInit(&s->ioSources, 4)) return RYX_NO_MEMORY;
  if (!_ryx_DSInit(&s->sigSources, 2)) {
    _ryx_DSDestroy(&s->ioSources);
    return RYX_NO_MEMORY;
  }
  if (_ryx_timLst_Create(&s->timers, 256) != RYX_TIMLST_OK) {
    _ryx_DSDestroy(&s->ioSources);
    _ryx_DSDestroy(&s->sigSources);
    return RYX_NO_MEMORY;
  }
  // The list reports lateness through this address, and fireTimerEvents reads it after each check.
  _ryx_timLst_SetFireOffsetAddr(s->timers, &s->fireOffset);
  if (_ryx_timLst_SetUpdateProc(s->timers, updateTimer, s) != RYX_TIMLST_OK) {
    _ryx_timLst_Destroy(s->timers);
    s->timers = nullptr;
    _ryx_DSDestroy(&s->ioSources);
    _ryx_DSDestroy(&s->sigSources);
    return RYX_INIT_FAILURE;
  }
  s->evmReady = 1;
  return RYX_OK;
}

// Clearing evmReady makes a second call return at once. The timer list is cancelled here but not
// destroyed.
int _ryx_CleanupRyxEvm(ryx_Session s) {
  if (s == nullptr || s->evm == nullptr || !s->evmReady) return RYX_OK;
  if (s->busyNextMessage) s->evm->ExitLoop(s->evmContext);
  if (s->tableTimer != nullptr) {
    s->evm->RemoveTimer(s->evmContext, s->tableTimer);
    s->tableTimer = nullptr;
  }
  s->evmReady = 0;  // no host timer is armed from now on
  // Cancelling may call updateTimer, which by now ignores the call, so no new host timer appears.
  if (s->timers != nullptr) _ryx_timLst_CancelTimers(s->timers);
  while (s->sigSources.count > 0) {
    // Sources are never left without events, so items[0] exists. The final drop stands outside the
    // inner loop because it frees src, and a loop test on src afterwards would read released
    // memory. It also shrinks the set, which ends the outer loop.
    Source* src = static_cast<Source*>(s->sigSources.items[s->sigSources.count - 1]);
    while (src->events.count > 1) dropEvent(s, static_cast<Event*>(src->events.items[0]));
    dropEvent(s, static_cast<Event*>(src->events.items[0]));
  }
  while (s->ioSources.count > 0) {
    Source* src = static_cast<Source*>(s->ioSources.items[s->ioSources.count - 1]);
    while (src->events.count > 1) dropEvent(s, static_cast<Event*>(src->events.items[0]));
    dropEvent(s, static_cast<Event*>(src->events.items[0]));
  }
  // Comes after the drops; with evmReady at 0 they refill neither spare slot.
  freeSpares(s);
  _ryx_DSDestroy(&s->sigSources);
  _ryx_DSDestroy(&s->ioSources);
  return RYX_OK;
}

int ryxevm_AddTimer(ryx_Session session, void** id, uint32_t milliseconds, ryxevm_Proc callback,
                    void* closure) {
  return addTimer(session, id, milliseconds, callback, closure, false);
}

int ryxevm_AddRepeatingTimer(ryx_Session session, void** id, uint32_t milliseconds,
                             ryxevm_Proc callback, void* closure) {
  return addTimer(session, id, milliseconds, callback, closure, true);
}

// Whether id still names a timer is decided by the list, and its answer is translated by
// timerResult.
int ryxevm_ResetTimer(ryx_Session session, void* id, uint32_t milliseconds) {
  if (session == nullptr) return RYXEVM_INVALID_ID;
  if (isSync(session)) return RYXEVM_SYNC_SESSION;
  if (id == nullptr) return RYXEVM_INVALID_ID;
  if (session->timers == nullptr) return RYXEVM_INIT_FAILURE;
  return timerResult(
      _ryx_timLst_ResetTimer(session->timers, static_cast<_ryx_Timer*>(id), milliseconds));
}

int ryxevm_RemoveTimer(ryx_Session session, void* id) {
  if (session == nullptr) return RYXEVM_INVALID_ID;
  if (isSync(session)) return RYXEVM_SYNC_SESSION;
  if (id == nullptr) return RYXEVM_INVALID_ID;
  if (session->timers == nullptr) return RYXEVM_INIT_FAILURE;
  return timerResult(_ryx_timLst_RemoveTimer(session->timers, static_cast<_ryx_Timer*>(id)));
}

int ryxevm_AddIo(ryx_Session session, void** id, int descriptor, int condition,
                 ryxevm_Proc callback, void* closure) {
  return addEvent(session, id, RYXEVM_KIND_IO, descriptor, condition, callback, closure);
}

int ryxevm_RemoveIo(ryx_Session session, void* id) {
  return removeEvent(session, id, RYXEVM_KIND_IO);
}

// Signals have no condition, so a constant 0 makes all events on one signal share a source.
int ryxevm_AddSignal(ryx_Session session, void** id, int signal, ryxevm_Proc callback,
                     void* closure) {
  return addEvent(session, id, RYXEVM_KIND_SIGNAL, signal, 0, callback, closure);
}

int ryxevm_RemoveSignal(ryx_Session session, void* id) {
  return removeEvent(session, id, RYXEVM_KIND_SIGNAL);
}

}  // extern "C"
