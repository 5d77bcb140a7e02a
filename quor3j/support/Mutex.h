// Mutexes of the JNI module: a recursive Mutex and a plain NonReentrantMutex.
#ifndef QUOR3J_SUPPORT_MUTEX_H
#define QUOR3J_SUPPORT_MUTEX_H

#include <atomic>
#include <cstdint>
#include <pthread.h>

namespace ulv {
namespace support {

// A process-private mutex; lock and unlock go straight to the system mutex.
class NonReentrantMutex {
 public:
  constexpr NonReentrantMutex() = default;
  ~NonReentrantMutex();
  NonReentrantMutex(const NonReentrantMutex&) = delete;
  NonReentrantMutex& operator=(const NonReentrantMutex&) = delete;

  void lock();
  void unlock();

 protected:
  pthread_mutex_t _mutex = PTHREAD_MUTEX_INITIALIZER;
};

// A recursive mutex: its owner may lock it again up to 65535 times, and
// every lock needs its unlock. Other threads read the owner without holding
// the mutex, so the owner is atomic.
class Mutex {
 public:
  constexpr Mutex() = default;
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock();
  bool tryLock();
  // Only the owner may unlock; anything else is a fatal internal failure.
  void unlock();

 private:
  bool ownedByCaller() const;

  std::atomic<unsigned> _owner{0};  // kernel thread id of the holder; 0 when free
  uint16_t _count = 0;              // nested locks of the owner
  pthread_mutex_t _mutex = PTHREAD_MUTEX_INITIALIZER;
};

}  // namespace support
}  // namespace ulv

#endif
