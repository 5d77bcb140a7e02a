// Timer events on the messaging API's event manager: one-shot timers of the
// process session that call their client on the thread running its loop (the
// bus thread). Every operation of an event must be made on that thread.
#ifndef QUOR3J_UTIL_QUOR3TIMER_H
#define QUOR3J_UTIL_QUOR3TIMER_H

#include "util/Timer.h"

namespace quor3jni {
namespace util {

class Quor3TimerEvent : public TimerEvent {
 public:
  explicit Quor3TimerEvent(TimerClient& client) : _client(&client) {}
  // Cancels a pending timer.
  ~Quor3TimerEvent() override;

  // Same as reschedule.
  void schedule(long ms) override;
  // Restarts a pending timer with the new interval from now; otherwise adds
  // a one-shot timer and marks the event pending once the event manager has
  // taken it (a refused timer leaves the event idle).
  void reschedule(long ms) override;
  bool isPending() override { return _pending; }
  // Removes a pending timer.
  void cancel() override;

  // The event manager's callback: clears pending, then calls the client.
  static void callback(void* closure, void* timerId);

 private:
  void* _timerId = nullptr;  // the event manager's handle while pending
  bool _pending = false;
  TimerClient* _client;
};

class Quor3Timer : public Timer {
 public:
  TimerEvent* createTimerEvent(TimerClient& client) override { return new Quor3TimerEvent(client); }
};

}  // namespace util
}  // namespace quor3jni

#endif
