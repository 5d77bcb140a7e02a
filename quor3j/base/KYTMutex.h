// Process-local mutexes of the event utility library: KYTMutex (plain, with a
// timed try-lock), KYTReentMutex (recursive, knows its owner thread) and the
// scope guard KYTGuard.
#ifndef QUOR3J_BASE_KYTMUTEX_H
#define QUOR3J_BASE_KYTMUTEX_H

#include <pthread.h>

// Result of the try-locks.
enum KYTLockState {
  KYTLockAcquired = 0,  // the lock is now held by the caller
  KYTLockBusy = 1,      // another thread holds it
  KYTLockError = 2      // the threads library refused the attempt
};

class KYTMutex {
 public:
  KYTMutex();
  ~KYTMutex();
  KYTMutex(const KYTMutex&) = delete;
  KYTMutex& operator=(const KYTMutex&) = delete;

  // Locks, then counts one level; unlock uncounts, then unlocks.
  void lock();
  void unlock();
  // Takes the mutex at once when it is free; otherwise waits at most
  // timeoutMs milliseconds for it (not at all when timeoutMs <= 0). On
  // success count is 1.
  KYTLockState trylock(int timeoutMs);

  // Levels held: 0 after construction, 1 after a successful trylock, one
  // more per lock and one less per unlock. Changed only by the holder; read
  // from anywhere (every access is atomic).
  int count;
  pthread_mutex_t mutex;

 protected:
  // The shared part of both try-locks: the system mutex only.
  KYTLockState acquireSystemMutex(int timeoutMs);
  int countValue() const { return __atomic_load_n(&count, __ATOMIC_RELAXED); }
  void setCount(int n) { __atomic_store_n(&count, n, __ATOMIC_RELAXED); }
  // Only the holder changes count, so a plain read and write do (no locked
  // read-modify-write).
  void addCount(int d) { setCount(countValue() + d); }
};

// Recursive mutex: its owner may lock it again; count is the depth.
class KYTReentMutex : public KYTMutex {
 public:
  KYTReentMutex();
  ~KYTReentMutex();

  // 1 when the caller holds the lock afterwards, 0 when the system refused.
  unsigned lock();
  // 1 when the caller held the lock (one level released), 0 when the caller
  // is not the owner (nothing changes) or the system refused.
  unsigned unlock();
  // The owner always gets it again (one level deeper); others as
  // KYTMutex::trylock.
  KYTLockState trylock(int timeoutMs);

  // Thread id (kytCurrentThreadId) of the holder, 0 when free. Written only
  // by the holder; read from anywhere (every access is atomic).
  unsigned owner;

 private:
  unsigned ownerValue() const { return __atomic_load_n(&owner, __ATOMIC_RELAXED); }
  void setOwner(unsigned id) { __atomic_store_n(&owner, id, __ATOMIC_RELAXED); }
};

// Holds a KYTMutex for the guard's scope.
class KYTGuard {
 public:
  explicit KYTGuard(KYTMutex& m) : m_(m) { m_.lock(); }
  ~KYTGuard() { m_.unlock(); }
  KYTGuard(const KYTGuard&) = delete;
  KYTGuard& operator=(const KYTGuard&) = delete;

 private:
  KYTMutex& m_;
};

#endif
