// An object that may carry a recursive lock behind a virtual interface, and
// the scope guard KYTLock that holds such an object's lock.
#ifndef QUOR3J_BASE_KYTLOCKABLEOBJ_H
#define QUOR3J_BASE_KYTLOCKABLEOBJ_H

#include "base/KYTMutex.h"

class KYTLockableObj {
 public:
  // With withLock non-zero the object owns a KYTReentMutex; otherwise it has
  // none and lock() / unlock() do nothing.
  explicit KYTLockableObj(unsigned withLock);
  virtual ~KYTLockableObj();
  KYTLockableObj(const KYTLockableObj&) = delete;
  KYTLockableObj& operator=(const KYTLockableObj&) = delete;

  virtual void lock();
  virtual void unlock();
  // True while alwaysLocked is non-zero (its value after load); otherwise
  // true when the mutex is held at any depth.
  virtual unsigned locked() const;

  KYTReentMutex* mutex;

  static unsigned alwaysLocked;
};

// Locks the object for the guard's scope.
class KYTLock {
 public:
  explicit KYTLock(KYTLockableObj& object) : object_(object) { object_.lock(); }
  ~KYTLock() { object_.unlock(); }
  KYTLock(const KYTLock&) = delete;
  KYTLock& operator=(const KYTLock&) = delete;

 private:
  KYTLockableObj& object_;
};

#endif
