// Mutexes of the JNI module: a recursive Mutex and a plain NonReentrantMutex.
#ifndef QUOR3J_SUPPORT_MUTEX_H
#define QUOR3J_SUPPORT_MUTEX_H

#include <atomic>
#include <cstdint>
#ifndef _WIN32
#include <pthread.h>
#endif

namespace ulv {
namespace support {

#ifdef _WIN32
// Room for the system's critical section without bringing windows.h into
// every user of the locks (its size is checked where it is made).
struct alignas(void*) SystemSection {
  unsigned char bytes[40];
};
#endif

// A process-private mutex; lock and unlock go straight to the system mutex.
class NonReentrantMutex {
 public:
#ifdef _WIN32
  NonReentrantMutex();
#else
  constexpr NonReentrantMutex() = default;
#endif
  ~NonReentrantMutex();
  NonReentrantMutex(const NonReentrantMutex&) = delete;
  NonReentrantMutex& operator=(const NonReentrantMutex&) = delete;

  void lock();
  void unlock();

 protected:
#ifdef _WIN32
  SystemSection _mutex;
#else
  pthread_mutex_t _mutex = PTHREAD_MUTEX_INITIALIZER;
#endif
};

// A recursive mutex: its owner may lock it again up to 65535 times, and
// every lock needs its unlock. Other threads read the owner without holding
// the mutex, so the owner is atomic.
class Mutex {
 public:
#ifdef _WIN32
  Mutex();
#else
  constexpr Mutex() = default;
#endif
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
#ifdef _WIN32
  SystemSection _mutex;
#else
  pthread_mutex_t _mutex = PTHREAD_MUTEX_INITIALIZER;
#endif
};

}  // namespace support
}  // namespace ulv

#endif
