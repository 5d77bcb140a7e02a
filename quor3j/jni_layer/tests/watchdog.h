// Runs a piece of a test on its own thread and waits for it for a bounded
// time, so that a deadlock fails the test instead of hanging it.
#ifndef QUOR3J_JNI_LAYER_TESTS_WATCHDOG_H
#define QUOR3J_JNI_LAYER_TESTS_WATCHDOG_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace q3test {

// False when fn has not ended after the given seconds; its thread is then
// left behind.
inline bool finishesWithin(int seconds, std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([fn, done] {
    fn();
    done->set_value();
  }).detach();
  return finished.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
}

// Counts threads that have arrived and holds them until it opens.
class Gate {
 public:
  void arrive() {
    std::lock_guard<std::mutex> guard(_mutex);
    ++_arrived;
    _changed.notify_all();
  }
  void waitForArrivals(int count) {
    std::unique_lock<std::mutex> lock(_mutex);
    _changed.wait(lock, [this, count] { return _arrived >= count; });
  }
  void open() {
    std::lock_guard<std::mutex> guard(_mutex);
    _open = true;
    _changed.notify_all();
  }
  void waitUntilOpen() {
    std::unique_lock<std::mutex> lock(_mutex);
    _changed.wait(lock, [this] { return _open; });
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  int _arrived = 0;
  bool _open = false;
};

// How long a watchdog waits before it calls a piece of a test deadlocked:
// far past what the slowest run takes (128 threads attaching under
// ThreadSanitizer on a busy host took more than 10 s), as only a deadlock
// should reach it.
constexpr int kDeadlockSeconds = 60;

// Lets `each` threads attach (first) and holds them; then starts `each`
// threads that attach (second) as soon as the first ones are let go and
// end. True when all have ended within the given seconds.
inline bool attachWhileOthersEnd(int each, int seconds, std::function<void()> first,
                                 std::function<void()> second) {
  auto gate = std::make_shared<Gate>();
  return finishesWithin(seconds, [each, gate, first, second] {
    std::vector<std::thread> threads;
    for (int i = 0; i < each; ++i) {
      threads.emplace_back([gate, first] {
        first();
        gate->arrive();
        gate->waitUntilOpen();
      });  // ends attached
    }
    gate->waitForArrivals(each);
    for (int i = 0; i < each; ++i) {
      threads.emplace_back([gate, second] {
        gate->waitUntilOpen();
        second();
      });
    }
    gate->open();
    for (std::thread& thread : threads) thread.join();
  });
}

}  // namespace q3test

#endif
