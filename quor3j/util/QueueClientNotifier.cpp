/*
 * Wakes a queue's consumer through a pipe byte or a condition variable; notify sets _notified and
 * acknowledge clears it.
 */
#include "util/QueueClientNotifier.h"

#include "support/ProblemReport.h"

namespace quor3jni {
namespace util {

SocketQueueClientNotifier::SocketQueueClientNotifier(bool optimizeSocketNotification)
    : _optimizeSocketNotification(optimizeSocketNotification) {
  _pipe.create();
}

void SocketQueueClientNotifier::notify() {
  if (!_optimizeSocketNotification || !_notified) {
    static const unsigned char wakeUp = 'x';
    // A full pipe (-1) wakes the reader all the same.
    _pipe.write(&wakeUp, 1);
    _notified = true;
  }
}

void SocketQueueClientNotifier::acknowledge() {
  // Five waiting bytes leave in one read; the next read gets none and ends the loop.
  while (_pipe.read(_drain, sizeof _drain) > 0) {
  }
  // Were the flag left set, an optimizing notifier would write no further wake-up byte.
  _notified = false;
}

void SocketQueueClientNotifier::wait(BoolFunctorBase&, long) { QUOR3JNI_VERIFY( false ); }

void SocketQueueClientNotifier::wait(BoolFunctorBase&) { QUOR3JNI_VERIFY( false ); }

void CondVarQueueClientNotifier::notify() {
  _condition.lock();
  _condition.signal();
  _notified = true;
  _condition.unlock();
}

void CondVarQueueClientNotifier::acknowledge() { _notified = false; }

void CondVarQueueClientNotifier::wait(BoolFunctorBase& pred, long ms) {
  _condition.lock();
  // Tested under the lock that notify takes, so a signal cannot slip in between test and wait and
  // be lost.
  if (!pred()) _condition.wait(0, ms);
  _condition.unlock();
}

void CondVarQueueClientNotifier::wait(BoolFunctorBase& pred) {
  _condition.lock();
  if (!pred()) _condition.wait();
  _condition.unlock();
}

}  // namespace util
}  // namespace quor3jni
