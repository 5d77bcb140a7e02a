// Runs a piece of a test on its own thread and waits for it for a bounded
// time, so that a deadlock fails the test instead of hanging it.
#ifndef QUOR3J_JNI_LAYER_TESTS_WATCHDOG_H
#define QUOR3J_JNI_LAYER_TESTS_WATCHDOG_H

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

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

}  // namespace q3test

#endif
