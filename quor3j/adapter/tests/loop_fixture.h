// A connection on a real event-loop thread, as on the adapter's bus thread:
// the test posts its calls to the loop thread and drains the response queue
// on its own thread, as the serializer thread does, noting when each
// response became visible.
#ifndef QUOR3J_ADAPTER_TESTS_LOOP_FIXTURE_H
#define QUOR3J_ADAPTER_TESTS_LOOP_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "adapter/Quor3Adapter.h"
#include "adapter/tests/playback_helpers.h"
#include "jni_layer/Message.h"
#include "mox/transport/tests/loop_thread.h"
#include "util/Quor3Timer.h"
#include "util/QueueClientNotifier.h"

namespace playbacktest {

using Clock = std::chrono::steady_clock;

struct Got {
  quor3jni::Message* message;
  Clock::time_point at;
  int type() const { return message->type; }
  template <class T>
  T* as() const {
    return static_cast<T*>(message);
  }
};

class ConnectionLoop : public ::testing::Test {
 protected:
  explicit ConnectionLoop(int sendBatchSize = 1) : _sendBatchSize(sendBatchSize) {}

  void SetUp() override {
    config = &TestConfig::installed();
    config->clear();
    logs = &CaptureLog::installed();
    logs->clear();
    ASSERT_TRUE(loop.Start());
    adapter = new quor3jni::Quor3Adapter(
        "adapter", new quor3jni::Quor3Adapter::MessageQueue(_sendBatchSize, 10, 50,
                                                           new quor3jni::util::CondVarQueueClientNotifier,
                                                           new quor3jni::util::Quor3Timer));
  }

  void TearDown() override {
    OnLoop([this] { DestroyConnections(); });
    for (Got& g : got) quor3jni::Message::destroy(g.message);
    got.clear();
    // The queue's flush event belongs to the loop thread.
    OnLoop([this] { delete adapter; });
    adapter = nullptr;
    loop.Stop();
  }

  // Deletes the test's connections, on the loop thread.
  virtual void DestroyConnections() {}

  void OnLoop(const std::function<void()>& fn) { loop.Run(fn); }

  // Takes responses until `count` more have arrived or `ms` have passed;
  // returns the new ones (also kept in `got`, destroyed at the end).
  std::vector<Got> Take(size_t count, int ms = 5000) {
    std::vector<Got> fresh;
    const Clock::time_point limit = Clock::now() + std::chrono::milliseconds(ms);
    quor3jni::Quor3Adapter::MessageQueue& q = adapter->responseQueue();
    while (fresh.size() < count) {
      while (quor3jni::Message* m = q.dequeue()) {
        fresh.push_back({m, Clock::now()});
        got.push_back(fresh.back());
        if (fresh.size() == count) break;
      }
      if (fresh.size() >= count) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
      if (left <= 0) break;
      q.wait(left < 50 ? left : 50);
    }
    return fresh;
  }

  // Whatever arrives within `ms`.
  std::vector<Got> TakeFor(int ms) {
    std::vector<Got> fresh = Take(1000000, ms);
    return fresh;
  }

  static long Ms(Clock::time_point from, Clock::time_point to) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
  }

  TestConfig* config = nullptr;
  CaptureLog* logs = nullptr;
  transporttest::LoopThread loop{transporttest::LoopKind::kCustom};
  quor3jni::Quor3Adapter* adapter = nullptr;
  std::vector<Got> got;

 private:
  int _sendBatchSize;
};

}  // namespace playbacktest

#endif
