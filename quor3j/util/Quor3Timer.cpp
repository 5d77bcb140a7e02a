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
    evm_AddTimer(&_timerId, toMs(ms), &QUOR3_TIMER_CALLBACK, this);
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
