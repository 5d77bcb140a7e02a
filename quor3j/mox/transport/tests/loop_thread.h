// A bus thread for the transport tests: a thread that runs the process
// session's loop (a plain MoxSession through evm_MainLoop, or the custom
// session on the event notifier as the JNI bus thread does) and runs the
// closures the test thread posts to it, one at a time, on that thread. So
// every bus-client and transport call of a test runs on the loop's thread.
#ifndef QUOR3J_MOX_TRANSPORT_TESTS_LOOP_THREAD_H
#define QUOR3J_MOX_TRANSPORT_TESTS_LOOP_THREAD_H

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "mox/session/MoxEvm.h"
#include "mox/session/MoxSession.h"

namespace transporttest {

enum class LoopKind { kPlain, kCustom };

class LoopThread {
 public:
  explicit LoopThread(LoopKind kind) : kind_(kind) {}
  ~LoopThread() { Stop(); }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Starts the thread and waits until its loop runs. False on failure.
  bool Start();
  // Runs fn on the loop thread and returns when it has run.
  void Run(const std::function<void()>& fn);
  // Runs pred on the loop thread every few milliseconds until it holds;
  // false when it still does not after ms.
  bool WaitFor(const std::function<bool()>& pred, int ms = 10000);
  // Lets the loop run for ms without a condition.
  void Pause(int ms) { WaitFor([] { return false; }, ms); }
  // Leaves the loop, joins the thread and ends the session.
  void Stop();

 private:
  static void OnWake(void* closure, int fd, _MoxEventId* id);
  void Body();

  LoopKind kind_;
  std::thread thread_;
  int pipe_[2] = {-1, -1};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  uint64_t posted_ = 0, done_ = 0;
  bool up_ = false, failed_ = false;
  void* wakeId_ = nullptr;
};

}  // namespace transporttest

#endif
