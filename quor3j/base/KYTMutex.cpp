#include "base/KYTMutex.h"

#include <cerrno>
#include <ctime>

#include "base/KYTThreadId.h"

KYTMutex::KYTMutex() : count(0) { pthread_mutex_init(&mutex, nullptr); }

KYTMutex::~KYTMutex() { pthread_mutex_destroy(&mutex); }

void KYTMutex::lock() {
  pthread_mutex_lock(&mutex);
  addCount(1);
}

void KYTMutex::unlock() {
  addCount(-1);
  pthread_mutex_unlock(&mutex);
}

KYTLockState KYTMutex::acquireSystemMutex(int timeoutMs) {
  int rc = pthread_mutex_trylock(&mutex);
  if (rc == 0) return KYTLockAcquired;
  if (rc != EBUSY) return KYTLockError;
  if (timeoutMs <= 0) return KYTLockBusy;
  // A blocking wait with a deadline gives the same answers as retrying until
  // the time is up, without holding a processor meanwhile.
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += timeoutMs / 1000;
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  rc = pthread_mutex_timedlock(&mutex, &deadline);
  if (rc == 0) return KYTLockAcquired;
  return rc == ETIMEDOUT ? KYTLockBusy : KYTLockError;
}

KYTLockState KYTMutex::trylock(int timeoutMs) {
  KYTLockState st = acquireSystemMutex(timeoutMs);
  if (st == KYTLockAcquired) setCount(1);
  return st;
}

KYTReentMutex::KYTReentMutex() : owner(0) {}

KYTReentMutex::~KYTReentMutex() = default;

// Only the owner stores its own id in owner and only the owner clears it, so
// a thread that reads its own id there holds the mutex, and one that reads
// anything else does not and cannot become the owner meanwhile: the depth is
// counted without a second mutex.
unsigned KYTReentMutex::lock() {
  const unsigned me = kytCurrentThreadId();
  if (ownerValue() == me) {
    addCount(1);
    return 1;
  }
  if (pthread_mutex_lock(&mutex) != 0) return 0;
  addCount(1);
  setOwner(me);
  return 1;
}

unsigned KYTReentMutex::unlock() {
  const unsigned me = kytCurrentThreadId();
  if (ownerValue() != me) return 0;
  if (countValue() > 1) {
    addCount(-1);
    return 1;
  }
  addCount(-1);
  setOwner(0);
  if (pthread_mutex_unlock(&mutex) == 0) return 1;
  setOwner(me);
  addCount(1);
  return 0;
}

KYTLockState KYTReentMutex::trylock(int timeoutMs) {
  const unsigned me = kytCurrentThreadId();
  if (ownerValue() == me) {
    addCount(1);
    return KYTLockAcquired;
  }
  KYTLockState st = acquireSystemMutex(timeoutMs);
  if (st == KYTLockAcquired) {
    setCount(1);
    setOwner(me);
  }
  return st;
}
