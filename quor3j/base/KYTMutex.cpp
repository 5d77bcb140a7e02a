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

KYTReentMutex::KYTReentMutex() : owner(0) { pthread_mutex_init(&guard, nullptr); }

KYTReentMutex::~KYTReentMutex() { pthread_mutex_destroy(&guard); }

unsigned KYTReentMutex::lock() {
  const unsigned me = kytCurrentThreadId();
  pthread_mutex_lock(&guard);
  if (owner == me) {
    addCount(1);
    pthread_mutex_unlock(&guard);
    return 1;
  }
  pthread_mutex_unlock(&guard);
  if (pthread_mutex_lock(&mutex) != 0) return 0;
  addCount(1);
  pthread_mutex_lock(&guard);
  owner = me;
  pthread_mutex_unlock(&guard);
  return 1;
}

unsigned KYTReentMutex::unlock() {
  const unsigned me = kytCurrentThreadId();
  unsigned result = 0;
  pthread_mutex_lock(&guard);
  if (owner == me) {
    if (countValue() > 1) {
      addCount(-1);
      result = 1;
    } else {
      addCount(-1);
      if (pthread_mutex_unlock(&mutex) == 0) {
        owner = 0;
        result = 1;
      } else {
        addCount(1);
      }
    }
  }
  pthread_mutex_unlock(&guard);
  return result;
}

KYTLockState KYTReentMutex::trylock(int timeoutMs) {
  const unsigned me = kytCurrentThreadId();
  pthread_mutex_lock(&guard);
  if (owner == me) {
    addCount(1);
    pthread_mutex_unlock(&guard);
    return KYTLockAcquired;
  }
  pthread_mutex_unlock(&guard);
  KYTLockState st = acquireSystemMutex(timeoutMs);
  if (st == KYTLockAcquired) {
    setCount(1);
    pthread_mutex_lock(&guard);
    owner = me;
    pthread_mutex_unlock(&guard);
  }
  return st;
}
