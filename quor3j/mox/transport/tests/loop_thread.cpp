/*
 * Runs an event loop on a thread of its own and lets another thread hand closures to it. A closure
 * goes into a queue under the mutex, and a byte written to a pipe makes the loop call the handler
 * that empties the queue. Counts of posted and finished closures, with one condition variable,
 * tell the poster when its own has run. Starting must succeed before anything is posted, and
 * stopping posts the loop's exit as a closure before it joins the thread.
 */
#include "mox/transport/tests/loop_thread.h"

#include <gtest/gtest.h>

#include "mox/session/MoxCstSession.h"
#include "select/KYTEventNotifier.h"

namespace transporttest {

bool LoopThread::Start() {
  if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  thread_ = std::thread([this] { Body(); });
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return up_ || failed_; });
  return up_;
}

void LoopThread::Body() {
  const bool custom = kind_ == LoopKind::kCustom;
  // The custom session comes from the counted start, as on the JNI bus
  // thread; the plain one is made here.
  if (custom)
    kytEvmInitCst();
  else if (moxSession == nullptr)
    moxSession = new MoxSession;
  // The pipe is watched before up_ is set, so a byte written right after Start returns waits in
  // the pipe until the loop is entered.
  const bool ok = evm_AddIo(&wakeId_, pipe_[0], EVM_IO_READ, OnWake, this) == EVM_OK;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    (ok ? up_ : failed_) = true;
  }
  cv_.notify_all();
  if (ok) {
    if (custom)
      KYTEventNotifierInit::notifier->enable();
    else
      evm_MainLoop();
    evm_RemoveIo(wakeId_);
  }
  if (custom)
    kytEvmDeleteCst();
  else
    delete moxSession;
}

void LoopThread::OnWake(void* closure, int fd, _MoxEventId*) {
  LoopThread* t = static_cast<LoopThread*>(closure);
  char bytes[64];
  // The wake bytes are drained before the queue is looked at. A closure queued later brings its
  // own byte, so none is left behind. The pipe must be non-blocking for this loop to end.
  while (read(fd, bytes, sizeof bytes) > 0) {
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(t->mutex_);
      if (t->queue_.empty()) return;
      fn = std::move(t->queue_.front());
      t->queue_.pop_front();
    }
    // The mutex is free while fn runs, so fn can take its time without blocking a thread that
    // wants to post.
    fn();
    {
      std::lock_guard<std::mutex> lock(t->mutex_);
      ++t->done_;
    }
    t->cv_.notify_all();
  }
}

void LoopThread::Run(const std::function<void()>& fn) {
  uint64_t mine;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!up_) {
      ADD_FAILURE() << "the loop thread does not run";
      return;
    }
    queue_.push_back(fn);
    mine = ++posted_;
  }
  (void)!write(pipe_[1], "x", 1);
  std::unique_lock<std::mutex> lock(mutex_);
  // Closures run in the order they were queued, so a count of 3 means that the third one posted
  // has finished.
  cv_.wait(lock, [&] { return done_ >= mine; });
}

bool LoopThread::WaitFor(const std::function<bool()>& pred, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    bool met = false;
    Run([&] { met = pred(); });
    if (met) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void LoopThread::Stop() {
  if (thread_.joinable()) {
    bool up;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      up = up_;
    }
    // The exit is asked for on the loop thread itself. OnWake still counts this closure before
    // control returns to the loop, so Run does not hang.
    if (up) Run([] { evm_ExitLoop(); });
    thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    up_ = false;
  }
  // Setting the ends to -1 lets the destructor call Stop again after an explicit Stop without
  // closing a descriptor twice.
  for (int& fd : pipe_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

}  // namespace transporttest
