/*
 * Implements both mutexes over one set of small system calls, chosen per platform, so that the
 * methods need no platform branches. NonReentrantMutex passes straight through to them. Mutex adds
 * an owner id and a count, and takes or frees the system mutex only at the outermost level.
 */
#include "support/Mutex.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include "support/ProblemReport.h"
#include "support/Thread.h"

namespace ulv {
namespace support {

namespace {

#ifdef _WIN32
// Both mutexes are critical sections on Windows.
static_assert(sizeof(SystemSection) >= sizeof(CRITICAL_SECTION) &&
                  alignof(SystemSection) >= alignof(CRITICAL_SECTION),
              "a critical section fits the room kept for it");

CRITICAL_SECTION* section(SystemSection& room) { return reinterpret_cast<CRITICAL_SECTION*>(&room); }
void systemDestroy(SystemSection& room) { DeleteCriticalSection(section(room)); }
void systemLock(SystemSection& room) { EnterCriticalSection(section(room)); }
bool systemTryLock(SystemSection& room) { return TryEnterCriticalSection(section(room)) != FALSE; }
void systemUnlock(SystemSection& room) { LeaveCriticalSection(section(room)); }
#else
void systemDestroy(pthread_mutex_t& mutex) { pthread_mutex_destroy(&mutex); }
void systemLock(pthread_mutex_t& mutex) { pthread_mutex_lock(&mutex); }
bool systemTryLock(pthread_mutex_t& mutex) { return pthread_mutex_trylock(&mutex) == 0; }
void systemUnlock(pthread_mutex_t& mutex) { pthread_mutex_unlock(&mutex); }
#endif

}  // namespace

#ifdef _WIN32
NonReentrantMutex::NonReentrantMutex() { InitializeCriticalSection(section(_mutex)); }

Mutex::Mutex() { InitializeCriticalSection(section(_mutex)); }
#endif

// No thread may still hold or wait for the mutex here.
NonReentrantMutex::~NonReentrantMutex() { systemDestroy(_mutex); }

void NonReentrantMutex::lock() { systemLock(_mutex); }

void NonReentrantMutex::unlock() { systemUnlock(_mutex); }

Mutex::~Mutex() { systemDestroy(_mutex); }

// Only the calling thread ever stores its own id, so a relaxed load sees it
// exactly when this thread holds the mutex.
bool Mutex::ownedByCaller() const {
  return _owner.load(std::memory_order_relaxed) == Thread::currentThreadId();
}

void Mutex::lock() {
  if (!ownedByCaller()) {
    systemLock(_mutex);
    // Stored only once the system mutex is held; earlier, it would overwrite the id of the thread
    // still holding it.
    _owner.store(Thread::currentThreadId(), std::memory_order_relaxed);
  }
  // Checked before the increment, since the 16-bit count would wrap from 65535 to 0.
  QUOR3JNI_VERIFY( _count < 65535 );
  ++_count;
}

bool Mutex::tryLock() {
  if (!ownedByCaller()) {
    // Another thread holds the mutex, so owner and count stay untouched.
    if (!systemTryLock(_mutex)) return false;
    _owner.store(Thread::currentThreadId(), std::memory_order_relaxed);
  }
  QUOR3JNI_VERIFY( _count < 65535 );
  ++_count;
  return true;
}

void Mutex::unlock() {
  QUOR3JNI_VERIFY( ownedByCaller() );
  if (--_count == 0) {
    // The owner is cleared while the system mutex is still held; afterwards, the store could erase
    // the id of the next holder.
    _owner.store(0, std::memory_order_relaxed);
    systemUnlock(_mutex);
  }
}

}  // namespace support
}  // namespace ulv
