// Helpers of the batching queue tests: a notifier that counts its calls and
// a timer whose events fire only when the test says so.
#ifndef QUOR3J_UTIL_TESTS_QUEUE_HELPERS_H
#define QUOR3J_UTIL_TESTS_QUEUE_HELPERS_H

#include <vector>

#include "jni_layer/Message.h"
#include "util/BatchingQueue.h"
#include "util/QueueClientNotifier.h"
#include "util/Timer.h"

namespace queuetest {

using quor3jni::Message;
using MessageQueue = quor3jni::util::BatchingQueue<Message>;

struct CountingNotifier : quor3jni::util::QueueClientNotifier {
  int notifies = 0;
  int acknowledges = 0;
  void notify() override {
    ++notifies;
    _notified = true;
  }
  void acknowledge() override {
    ++acknowledges;
    _notified = false;
  }
  void wait(quor3jni::util::BoolFunctorBase&, long) override {}
  void wait(quor3jni::util::BoolFunctorBase&) override {}
};

struct ManualTimerEvent : quor3jni::util::TimerEvent {
  explicit ManualTimerEvent(quor3jni::util::TimerClient& c) : client(c) {}
  quor3jni::util::TimerClient& client;
  bool pending = false;
  int schedules = 0;
  long lastMs = -1;
  void schedule(long ms) override { reschedule(ms); }
  void reschedule(long ms) override {
    pending = true;
    ++schedules;
    lastMs = ms;
  }
  bool isPending() override { return pending; }
  void cancel() override { pending = false; }
  // What the event manager does when the time has passed.
  void fire() {
    pending = false;
    client.processTimerEvent(this);
  }
};

// Keeps the events it makes reachable for the test (the queue owns them).
struct ManualTimer : quor3jni::util::Timer {
  ManualTimerEvent* last = nullptr;
  quor3jni::util::TimerEvent* createTimerEvent(quor3jni::util::TimerClient& client) override {
    last = new ManualTimerEvent(client);
    return last;
  }
};

}  // namespace queuetest

#endif
