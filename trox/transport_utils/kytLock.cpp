/*
 * Wraps a recursive pthread mutex, so each enter needs its own leave before another thread gets
 * in.
 */
#include "transport_utils/kytLock.h"

extern "C" {

int kyt_lock_init(kyt_lock *lock) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return -1;
  int rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0) rc = pthread_mutex_init(&lock->mutex, &attr);
  // The mutex does not depend on the attributes once made, so they go on success and failure
  // alike.
  pthread_mutexattr_destroy(&attr);
  return rc == 0 ? 0 : -1;
}

void kyt_lock_destroy(kyt_lock *lock) { pthread_mutex_destroy(&lock->mutex); }

void kyt_lock_enter(kyt_lock *lock) { pthread_mutex_lock(&lock->mutex); }

void kyt_lock_leave(kyt_lock *lock) { pthread_mutex_unlock(&lock->mutex); }

}  // extern "C"
