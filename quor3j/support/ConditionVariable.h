// Condition variable of the JNI module. Its first part is the mutex that the
// users lock around every wait and signal.
#ifndef QUOR3J_SUPPORT_CONDITIONVARIABLE_H
#define QUOR3J_SUPPORT_CONDITIONVARIABLE_H

#include <ctime>
#include <pthread.h>

#include "support/Mutex.h"

namespace ulv {
namespace support {

class ConditionVariable : public NonReentrantMutex {
 public:
  ConditionVariable() = default;
  ~ConditionVariable();

  // Each wait is called with the mutex held and returns with it held; true
  // means woken, false timed out or failed.
  bool wait();
  // Relative wait on the monotonic clock; 0 and 0 mean 20 milliseconds.
  bool wait(long seconds, long milliseconds);
  // Wait until an absolute time of day: seconds since the epoch plus
  // milliseconds (1000 or more carry into the seconds).
  bool waitAbs(long seconds, long milliseconds);
  void signal();

 private:
  friend class Thread;
  // The monotonic deadline that wait(seconds, milliseconds) waits for.
  static timespec deadline(long seconds, long milliseconds);
  bool waitUntil(const timespec& monotonicDeadline);

  pthread_cond_t _condition = PTHREAD_COND_INITIALIZER;
};

}  // namespace support
}  // namespace ulv

#endif
