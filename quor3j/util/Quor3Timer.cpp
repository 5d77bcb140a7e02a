#include "util/Quor3Timer.h"

#include <climits>

#include "mox/session/MoxEvm.h"

namespace quor3jni {
namespace util {

namespace {

// The event manager counts in int milliseconds.
int toMs(long ms) { return ms > INT_MAX ? INT_MAX : (ms < 0 ? 0 : static_cast<int>(ms)); }

void QUOR3_TIMER_CALLBACK(void* closure, _MoxEventId* timerId) { Quor3TimerEvent::callback(closure, timerId); }

}  // namespace

Quor3TimerEvent::~Quor3TimerEvent() { cancel(); }

void Quor3TimerEvent::schedule(long ms) { reschedule(ms); }

void Quor3TimerEvent::reschedule(long ms) {
  if (_pending) {
    evm_ResetTimer(_timerId, toMs(ms));
  } else {
    // A timer the event manager refused was never added: it must not count
    // as pending (a later cancel would remove a handle that is not there,
    // and a later reschedule would reset it instead of adding one).
    void* id = nullptr;
    if (evm_AddTimer(&id, toMs(ms), &QUOR3_TIMER_CALLBACK, this) != EVM_OK) return;
    _timerId = id;
    _pending = true;
  }
}

void Quor3TimerEvent::cancel() {
  if (!_pending) return;
  evm_RemoveTimer(_timerId);
  _timerId = nullptr;
  _pending = false;
}

void Quor3TimerEvent::callback(void* closure, void*) {
  auto* event = static_cast<Quor3TimerEvent*>(closure);
  event->_pending = false;
  event->_timerId = nullptr;
  event->_client->processTimerEvent(event);
}

}  // namespace util
}  // namespace quor3jni
