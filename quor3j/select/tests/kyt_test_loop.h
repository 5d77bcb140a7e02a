// Helpers for tests of the event notifier: pipes at chosen descriptor
// numbers, a client that records its calls, timer commands that run a
// function, and instant waits on the test clock.
#ifndef QUOR3J_SELECT_TESTS_KYT_TEST_LOOP_H
#define QUOR3J_SELECT_TESTS_KYT_TEST_LOOP_H

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "mainloop/KYTTimerCmd.h"
#include "select/KYTIOClient.h"
#include "select/KYTSelectNotifier_int.h"
#include "time/tests/kyt_test_clock.h"

namespace kyt_test {

// A pipe whose ends are closed with the object. With a target, the read end
// is moved to that descriptor number.
class Pipe {
 public:
  explicit Pipe(int readTarget = -1) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    rd = fds[0];
    wr = fds[1];
    if (readTarget >= 0 && readTarget != rd) {
      if (::dup3(rd, readTarget, O_CLOEXEC) == readTarget) {
        ::close(rd);
        rd = readTarget;
      }
    }
  }
  ~Pipe() { closeBoth(); }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  void fill() { (void)!::write(wr, "x", 1); }
  void drain() {
    char buf[256];
    while (::read(rd, buf, sizeof buf) > 0) {
    }
  }
  void closeBoth() {
    if (rd >= 0) ::close(rd);
    if (wr >= 0) ::close(wr);
    rd = wr = -1;
  }

  int rd = -1;
  int wr = -1;
};

// Records "r<fd>", "w<fd>", "x<fd>" per call; reading drains the pipe
// descriptor. An optional action runs after recording.
class Recorder : public KYTIOClient {
 public:
  explicit Recorder(std::vector<std::string>* log) : log_(log) {}
  void processIORead(int fd) override {
    record("r", fd);
    char buf[256];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    if (onRead) onRead(fd);
  }
  void processIOWrite(int fd) override {
    record("w", fd);
    if (onWrite) onWrite(fd);
  }
  void processIOException(int fd) override { record("x", fd); }

  std::function<void(int)> onRead;
  std::function<void(int)> onWrite;

 private:
  void record(const char* what, int fd) {
    std::lock_guard<std::mutex> guard(mutex_);
    log_->push_back(what + std::to_string(fd));
  }
  std::vector<std::string>* log_;
  std::mutex mutex_;
};

// A timer command that runs a function.
class FnTimer : public KYTTimerCmd {
 public:
  FnTimer(KYTEventNotifier* n, std::function<void()> fn, int32_t seconds = 0, int16_t ms = 0)
      : KYTTimerCmd(n), fn_(std::move(fn)) {
    intervalSeconds = seconds;
    intervalMilliSeconds = ms;
  }
  void processTimerEvent() override { fn_(); }

 private:
  std::function<void()> fn_;
};

// While alive, every wait of a notifier loop looks at the descriptors
// without waiting; when none is ready it moves the test clock by the wait
// asked for. The waits asked for are recorded; onWait runs before each.
class InstantWaits {
 public:
  InstantWaits() {
    waits().clear();
    readies().clear();
    onWait() = nullptr;
    kytSetPollProc(&wait);
  }
  ~InstantWaits() {
    kytSetPollProc(nullptr);
    onWait() = nullptr;
  }
  InstantWaits(const InstantWaits&) = delete;
  InstantWaits& operator=(const InstantWaits&) = delete;

  static std::vector<int>& waits() {
    static std::vector<int> w;
    return w;
  }
  // What each wait returned.
  static std::vector<int>& readies() {
    static std::vector<int> r;
    return r;
  }
  static std::function<void(int pass)>& onWait() {
    static std::function<void(int)> f;
    return f;
  }

 private:
  static int wait(pollfd* fds, nfds_t count, int timeoutMs) {
    waits().push_back(timeoutMs);
    if (onWait()) onWait()(static_cast<int>(waits().size()));
    const int ready = ::poll(fds, count, 0);
    if (ready == 0) TestClock::advanceMs(timeoutMs);
    readies().push_back(ready);
    return ready;
  }
};

}  // namespace kyt_test

#endif
