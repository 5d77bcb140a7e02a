#include "support/Mutex.h"

#include "support/ProblemReport.h"
#include "support/Thread.h"

namespace ulv {
namespace support {

NonReentrantMutex::~NonReentrantMutex() { pthread_mutex_destroy(&_mutex); }

void NonReentrantMutex::lock() { pthread_mutex_lock(&_mutex); }

void NonReentrantMutex::unlock() { pthread_mutex_unlock(&_mutex); }

Mutex::~Mutex() { pthread_mutex_destroy(&_mutex); }

// Only the calling thread ever stores its own id, so a relaxed load sees it
// exactly when this thread holds the mutex.
bool Mutex::ownedByCaller() const {
  return _owner.load(std::memory_order_relaxed) == Thread::currentThreadId();
}

void Mutex::lock() {
  if (!ownedByCaller()) {
    pthread_mutex_lock(&_mutex);
    _owner.store(Thread::currentThreadId(), std::memory_order_relaxed);
  }
  QUOR3JNI_VERIFY( _count < 65535 );
  ++_count;
}

bool Mutex::tryLock() {
  if (!ownedByCaller()) {
    if (pthread_mutex_trylock(&_mutex) != 0) return false;
    _owner.store(Thread::currentThreadId(), std::memory_order_relaxed);
  }
  QUOR3JNI_VERIFY( _count < 65535 );
  ++_count;
  return true;
}

void Mutex::unlock() {
  QUOR3JNI_VERIFY( ownedByCaller() );
  if (--_count == 0) {
    _owner.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&_mutex);
  }
}

}  // namespace support
}  // namespace ulv
