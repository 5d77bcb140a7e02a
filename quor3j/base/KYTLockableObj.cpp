/*
 * Gives an object an optional recursive mutex that it owns from constructor to destructor. While
 * alwaysLocked is non-zero, locked() answers 1 without looking at it.
 */
#include "base/KYTLockableObj.h"

unsigned KYTLockableObj::alwaysLocked = 1;

KYTLockableObj::KYTLockableObj(unsigned withLock)
    : mutex(withLock ? new KYTReentMutex : nullptr) {}

KYTLockableObj::~KYTLockableObj() { delete mutex; }

void KYTLockableObj::lock() {
  if (mutex) (void)mutex->lock();
}

void KYTLockableObj::unlock() {
  if (mutex) (void)mutex->unlock();
}

unsigned KYTLockableObj::locked() const {
  if (alwaysLocked) return 1;
  // The count is read without taking the mutex, so it may have changed by the time the caller acts
  // on it.
  return mutex && __atomic_load_n(&mutex->count, __ATOMIC_RELAXED) != 0 ? 1 : 0;
}
