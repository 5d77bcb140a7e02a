// Timers of the batching queues: a Timer makes TimerEvents, each of which
// calls its TimerClient once when it falls due. DummyTimer makes events that
// never run, for queues that hand every message over at once.
#ifndef QUOR3J_UTIL_TIMER_H
#define QUOR3J_UTIL_TIMER_H

namespace quor3jni {
namespace util {

class TimerEvent;

class TimerClient {
 public:
  virtual ~TimerClient() = default;
  virtual void processTimerEvent(TimerEvent* event) = 0;
};

class TimerEvent {
 public:
  virtual ~TimerEvent() = default;
  virtual void schedule(long ms) = 0;
  virtual void reschedule(long ms) = 0;
  virtual bool isPending() = 0;
  virtual void cancel() = 0;
};

class Timer {
 public:
  virtual ~Timer() = default;
  // The caller owns the event.
  virtual TimerEvent* createTimerEvent(TimerClient& client) = 0;
};

class DummyTimerEvent : public TimerEvent {
 public:
  void schedule(long) override {}
  void reschedule(long) override {}
  bool isPending() override { return false; }
  void cancel() override {}
};

class DummyTimer : public Timer {
 public:
  TimerEvent* createTimerEvent(TimerClient&) override { return new DummyTimerEvent; }
};

}  // namespace util
}  // namespace quor3jni

#endif
