// Small helpers of the session tests: pipes that close themselves, a clock
// the tests move by hand, and a session that is destroyed at scope end.
#ifndef QUOR3J_MOX_SESSION_TESTS_SESSION_HELPERS_H
#define QUOR3J_MOX_SESSION_TESTS_SESSION_HELPERS_H

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include "mox/session/MoxSession.h"
#include "mox/session/MoxSession_int.h"

namespace sessiontest {

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void Put() const { (void)!write(w, "x", 1); }
};

// A descriptor that is always ready, so that cycles never wait.
struct Ticker {
  Pipe pipe;
  _MoxEventId* id = nullptr;
  MoxSession* session;
  explicit Ticker(MoxSession* s) : session(s) {
    pipe.Put();
    session->AddIo(&id, pipe.r, MOX_IO_READ, [](void*, int, _MoxEventId*) {}, nullptr);
  }
  ~Ticker() { session->RemoveIo(id); }
};

// A monotonic clock the test sets; installed for the fixture's lifetime.
struct FakeClock {
  static inline timespec now{};
  static void Read(timespec* out) { *out = now; }
  FakeClock() {
    now = {1000, 0};
    moxsession::SetMonoClock(&Read);
  }
  ~FakeClock() { moxsession::SetMonoClock(nullptr); }
  static void AdvanceMs(int ms) {
    now.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    now.tv_sec += ms / 1000;
    if (now.tv_nsec >= 1000000000L) {
      now.tv_nsec -= 1000000000L;
      ++now.tv_sec;
    }
  }
};

}  // namespace sessiontest

#endif
