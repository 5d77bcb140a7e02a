// Condition variable of the JNI module. Its first part is the mutex that the
// users lock around every wait and signal.
#ifndef QUOR3J_SUPPORT_CONDITIONVARIABLE_H
#define QUOR3J_SUPPORT_CONDITIONVARIABLE_H

#include <ctime>
#ifndef _WIN32
#include <pthread.h>
#endif

#include "support/Mutex.h"

namespace ulv {
namespace support {

// On Windows the condition is an auto-reset event beside the critical
// section: a wait resets the event, leaves the section, waits for the event
// and enters the section again; a signal sets the event.
class ConditionVariable : public NonReentrantMutex {
 public:
#ifdef _WIN32
  ConditionVariable();
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;
#else
  ConditionVariable() = default;
#endif
  ~ConditionVariable();

  // Each wait is called with the mutex held and returns with it held; true
  // means woken, false timed out or failed.
  bool wait();
  // Relative wait on the monotonic clock; 0 and 0 mean 20 milliseconds
  // (on Windows no wait at all).
  bool wait(long seconds, long milliseconds);
  // Wait until an absolute time of day: seconds since the epoch plus
  // milliseconds (1000 or more carry into the seconds).
  bool waitAbs(long seconds, long milliseconds);
  void signal();

 private:
  friend class Thread;
#ifdef _WIN32
  // Milliseconds of the system's tick count.
  using Deadline = unsigned long long;
#else
  // A time on the monotonic clock.
  using Deadline = timespec;
#endif
  // The deadline that wait(seconds, milliseconds) waits for.
  static Deadline deadline(long seconds, long milliseconds);
  bool waitUntil(const Deadline& monotonicDeadline);

#ifdef _WIN32
  // Waits for the event at most `milliseconds` (INFINITE for no limit).
  bool waitFor(unsigned long milliseconds);

  void* _event = nullptr;
#else
  pthread_cond_t _condition = PTHREAD_COND_INITIALIZER;
#endif
};

}  // namespace support
}  // namespace ulv

#endif
