// How a batching queue wakes its consumer: through a self-pipe that an event
// loop watches (SocketQueueClientNotifier) or through a condition variable a
// consumer thread waits on (CondVarQueueClientNotifier). The queue calls
// notify and acknowledge with its own mutex held.
#ifndef QUOR3J_UTIL_QUEUECLIENTNOTIFIER_H
#define QUOR3J_UTIL_QUEUECLIENTNOTIFIER_H

#include "support/ConditionVariable.h"
#include "support/Pipe.h"

namespace quor3jni {
namespace util {

class BoolFunctorBase {
 public:
  virtual ~BoolFunctorBase() = default;
  virtual bool operator()() = 0;
};

// Binds an object and one of its member functions returning bool.
template <class T>
class BoolFunctor_t : public BoolFunctorBase {
 public:
  BoolFunctor_t(T& object, bool (T::*function)()) : _object(object), _function(function) {}
  bool operator()() override { return (_object.*_function)(); }

 private:
  T& _object;
  bool (T::*_function)();
};

class QueueClientNotifier {
 public:
  QueueClientNotifier() = default;
  virtual ~QueueClientNotifier() = default;
  QueueClientNotifier(const QueueClientNotifier&) = delete;
  QueueClientNotifier& operator=(const QueueClientNotifier&) = delete;

  virtual void notify() = 0;
  virtual void acknowledge() = 0;
  // Wait once (woken, timed out or spuriously) unless pred() holds already;
  // the caller loops.
  virtual void wait(BoolFunctorBase& pred, long ms) = 0;
  virtual void wait(BoolFunctorBase& pred) = 0;

  bool notified() const { return _notified; }

 protected:
  bool _notified = false;
};

class SocketQueueClientNotifier : public QueueClientNotifier {
 public:
  // Creates the pipe at once (a failure is fatal).
  explicit SocketQueueClientNotifier(bool optimizeSocketNotification);

  // Writes one wake-up byte; with the option on, only while none is
  // outstanding since the last acknowledge.
  void notify() override;
  // Drains the pipe and clears the notified flag.
  void acknowledge() override;
  // Never used: the consumer is an event loop watching the read end. Fatal.
  void wait(BoolFunctorBase& pred, long ms) override;
  void wait(BoolFunctorBase& pred) override;

  // The read end, for the event loop to watch.
  int readDescriptor() const { return _pipe.fd(0); }

 private:
  unsigned char _drain[1024];
  ulv::support::Pipe _pipe;
  bool _optimizeSocketNotification;
};

class CondVarQueueClientNotifier : public QueueClientNotifier {
 public:
  void notify() override;
  void acknowledge() override;
  void wait(BoolFunctorBase& pred, long ms) override;
  void wait(BoolFunctorBase& pred) override;

 private:
  ulv::support::ConditionVariable _condition;
};

}  // namespace util
}  // namespace quor3jni

#endif
