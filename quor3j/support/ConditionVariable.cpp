/*
 * Implements waiting and signalling on a Windows event or on a pthread condition, chosen at
 * compile time. Callers hold the lock when they wait; it is given up during the wait and held
 * again on return. Relative waits, absolute waits and stored deadlines are all reduced to clamped
 * 64-bit milliseconds before they reach the system call. A wait returns true when it was woken and
 * false on a timeout or an error.
 */
#include "support/ConditionVariable.h"

#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#include <sys/timeb.h>
#endif

namespace ulv {
namespace support {

namespace {

// Far enough for any wait, near enough that the arithmetic cannot overflow.
constexpr int64_t kLongestWaitSeconds = int64_t{1} << 40;

// Limits both signs, so that multiplying by 1000 and adding a clock value stays far inside 64
// bits.
int64_t clampSeconds(long seconds) {
  if (seconds > kLongestWaitSeconds) return kLongestWaitSeconds;
  if (seconds < -kLongestWaitSeconds) return -kLongestWaitSeconds;
  return seconds;
}

#ifndef _WIN32
timespec fromMilliseconds(int64_t ms) {
  int64_t seconds = ms / 1000, rest = ms % 1000;
  // Division rounds toward zero, but the nanoseconds must not be negative: -1500 ms gives -1 and
  // -500, which becomes -2 s and 500 ms.
  if (rest < 0) {
    rest += 1000;
    --seconds;
  }
  timespec ts;
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>(rest * 1000000);
  return ts;
}
#endif

// Clamps the whole seconds and adds the remainder back, so 2500 becomes 2000 plus 500.
int64_t clampMilliseconds(long milliseconds) { return clampSeconds(milliseconds / 1000) * 1000 + milliseconds % 1000; }

}  // namespace

#ifdef _WIN32

namespace {
// The longest limited wait: one below INFINITE.
constexpr int64_t kLongestWaitMs = static_cast<int64_t>(INFINITE) - 1;

unsigned long waitMilliseconds(int64_t ms) {
  // A time already past becomes a poll that returns at once.
  if (ms < 0) return 0;
  return static_cast<unsigned long>(ms > kLongestWaitMs ? kLongestWaitMs : ms);
}
}  // namespace

// An auto-reset event, initially unset: a wait that succeeds clears it again.
ConditionVariable::ConditionVariable() : _event(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}

ConditionVariable::~ConditionVariable() {
  if (_event != nullptr) CloseHandle(_event);
}

bool ConditionVariable::waitFor(unsigned long milliseconds) {
  if (_event == nullptr) return false;
  // Clears an earlier signal while the lock is still held. One that comes between the unlock and
  // the wait leaves the event set, so the wait sees it.
  ResetEvent(_event);
  unlock();
  DWORD result = WaitForSingleObject(_event, milliseconds);
  lock();
  return result == WAIT_OBJECT_0;
}

bool ConditionVariable::wait() { return waitFor(INFINITE); }

ConditionVariable::Deadline ConditionVariable::deadline(long seconds, long milliseconds) {
  const int64_t ms = clampSeconds(seconds) * 1000 + clampMilliseconds(milliseconds);
  // Counts from system uptime, so changes to the wall clock do not move the deadline.
  return GetTickCount64() + static_cast<Deadline>(ms < 0 ? 0 : ms);
}

bool ConditionVariable::waitUntil(const Deadline& when) {
  const Deadline now = GetTickCount64();
  return waitFor(waitMilliseconds(when > now ? static_cast<int64_t>(when - now) : 0));
}

bool ConditionVariable::wait(long seconds, long milliseconds) {
  return waitFor(waitMilliseconds(clampSeconds(seconds) * 1000 + clampMilliseconds(milliseconds)));
}

bool ConditionVariable::waitAbs(long seconds, long milliseconds) {
  struct __timeb64 now;
  _ftime64_s(&now);
  const int64_t nowMs = static_cast<int64_t>(now.time) * 1000 + now.millitm;
  // The target is wall-clock time, so the current time is subtracted to get the remaining wait.
  return waitFor(waitMilliseconds(clampSeconds(seconds) * 1000 + clampMilliseconds(milliseconds) - nowMs));
}

void ConditionVariable::signal() {
  if (_event != nullptr) SetEvent(_event);
}

#else

ConditionVariable::~ConditionVariable() { pthread_cond_destroy(&_condition); }

// POSIX allows a wakeup without a signal, so true does not prove that the awaited condition holds;
// callers must test it again.
bool ConditionVariable::wait() { return pthread_cond_wait(&_condition, &_mutex) == 0; }

timespec ConditionVariable::deadline(long seconds, long milliseconds) {
  // A request of 0 and 0 waits 20 ms here.
  if (seconds == 0 && milliseconds == 0) milliseconds = 20;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t nowMs = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  return fromMilliseconds(nowMs + clampSeconds(seconds) * 1000 + clampMilliseconds(milliseconds));
}

bool ConditionVariable::waitUntil(const timespec& monotonicDeadline) {
  // The clock named here must be the one deadline reads, or the two times could not be compared.
  return pthread_cond_clockwait(&_condition, &_mutex, CLOCK_MONOTONIC, &monotonicDeadline) == 0;
}

bool ConditionVariable::wait(long seconds, long milliseconds) { return waitUntil(deadline(seconds, milliseconds)); }

bool ConditionVariable::waitAbs(long seconds, long milliseconds) {
  timespec when = fromMilliseconds(clampSeconds(seconds) * 1000 + clampMilliseconds(milliseconds));
  return pthread_cond_timedwait(&_condition, &_mutex, &when) == 0;
}

void ConditionVariable::signal() { pthread_cond_signal(&_condition); }

#endif

}  // namespace support
}  // namespace ulv
