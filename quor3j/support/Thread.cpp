#include "support/Thread.h"

#include <cerrno>
#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <cxxabi.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>
#endif

#include "support/ProblemReport.h"

#ifdef _WIN32
namespace q3win {
// The Windows port layer's structured-exception guard (its filter writes the
// crash report): 0 when body(argument) ends normally, -1 when it was cut off.
int runGuarded(void (*body)(void*), void* argument);
}  // namespace q3win
#endif

namespace ulv {
namespace support {

#ifdef _WIN32
namespace {
std::atomic<void (*)(unsigned)> exitNotification{nullptr};

void notifyExit() {
  if (void (*notify)(unsigned) = exitNotification.load(std::memory_order_acquire))
    notify(Thread::currentThreadId());
}
}  // namespace

void Thread::setExitNotification(void (*notify)(unsigned)) {
  exitNotification.store(notify, std::memory_order_release);
}
#endif

Thread::Thread(const std::string& name) : _name(name) {}

Thread::~Thread() = default;

bool Thread::start() {
  // Set before the thread exists, so that a body that ends at once clears it
  // after us rather than before.
  _flags.fetch_or(kRunning);
  _condition.lock();
#ifdef _WIN32
  _handle = reinterpret_cast<void*>(_beginthreadex(nullptr, 0, &Thread::startWrapper, this, 0, nullptr));
  if (_handle == nullptr) {
#else
  if (pthread_create(&_handle, nullptr, &Thread::startWrapper, this) != 0) {
#endif
    _condition.unlock();
    _flags.fetch_and(~kRunning);
    return false;
  }
  _joinable = true;
  // The kernel id is known only on the new thread; it is the first thing the
  // thread publishes.
  while (_threadId.load(std::memory_order_acquire) == 0) _condition.wait();
  _condition.unlock();
  return true;
}

bool Thread::join() {
  if (!_joinable) return false;
  // A thread that joined itself would wait for ever, or (as the system
  // refuses) go on while its owner frees what it is still running on.
#ifdef _WIN32
  if (threadId() == currentThreadId()) QUOR3JNI_FAILURE("Thread::join(): a thread cannot join itself");
  _joinable = false;
  const DWORD result = WaitForSingleObject(_handle, INFINITE);
  CloseHandle(_handle);
  _handle = nullptr;
  if (result != WAIT_OBJECT_0) QUOR3JNI_FAILURE("Thread::join(): the system refused to join the thread");
#else
  if (pthread_equal(_handle, pthread_self()))
    QUOR3JNI_FAILURE("Thread::join(): a thread cannot join itself");
  _joinable = false;
  const int result = pthread_join(_handle, nullptr);
  if (result != 0) QUOR3JNI_FAILURE("Thread::join(): the system refused to join the thread");
#endif
  return true;
}

#ifdef _WIN32
void Thread::runBody() {
  try {
    privateThreadInit();
    runThread();
    privateThreadStop();
  } catch (...) {
    QUOR3JNI_FAILURE("Unhandled exception caught");
  }
}

void Thread::runGuardedBody(void* self) { static_cast<Thread*>(self)->runBody(); }

// A structured exception in the body (an access violation, say) is reported
// by the guard's filter; a thread that the user lets go on ends here at once
// with -1, its stop hook not run, and is notified by the module's
// thread-detach call.
unsigned __stdcall Thread::startWrapper(void* arg) {
  Thread* self = static_cast<Thread*>(arg);
  self->_condition.lock();
  self->_threadId.store(currentThreadId(), std::memory_order_release);
  self->_condition.signal();
  self->_condition.unlock();
  if (q3win::runGuarded(&Thread::runGuardedBody, self) != 0) return static_cast<unsigned>(-1);
  notifyExit();
  return 0;
}
#else
// The unwinding of Exit() (pthread_exit) has no exception object, and the
// undefined-behaviour checker flags binding the handler's reference to it;
// the handler never touches it.
__attribute__((no_sanitize("null"))) void Thread::runBody() {
  try {
    privateThreadInit();
    runThread();
    privateThreadStop();
  } catch (abi::__forced_unwind&) {
    throw;  // Exit() unwinds through here
  } catch (...) {
    QUOR3JNI_FAILURE("Unhandled exception caught");
  }
}

void* Thread::startWrapper(void* arg) {
  Thread* self = static_cast<Thread*>(arg);
  self->_condition.lock();
  self->_threadId.store(currentThreadId(), std::memory_order_release);
  self->_condition.signal();
  self->_condition.unlock();
  self->runBody();
  return nullptr;
}
#endif

void Thread::privateThreadInit() { _flags.fetch_or(kBodyBegun); }

void Thread::privateThreadStop() { _flags.fetch_and(~kRunning); }

bool Thread::isInitialized() {
  _condition.lock();
  bool initialized = (_flags.load() & kInitialized) != 0;
  _condition.unlock();
  return initialized;
}

// Waits until the bit is set or the deadline passes: a wake-up that finds
// the bit still clear (a spurious one, or a signal for something else) waits
// again for the rest of the time.
bool Thread::waitOnInitialized(long ms) {
  _condition.lock();
  if (ms == -1) {
    while ((_flags.load() & kInitialized) == 0 && _condition.wait()) {
    }
  } else {
    const ConditionVariable::Deadline deadline = ConditionVariable::deadline(0, ms);
    while ((_flags.load() & kInitialized) == 0 && _condition.waitUntil(deadline)) {
    }
  }
  bool initialized = (_flags.load() & kInitialized) != 0;
  _condition.unlock();
  return initialized;
}

void Thread::setInitialized() {
  _condition.lock();
  _flags.fetch_or(kInitialized);
  _condition.unlock();
  for (int i = 0; i < 64; ++i) {
    _condition.lock();
    _condition.signal();
    _condition.unlock();
  }
}

void Thread::notifyShutdownRequest() { _flags.fetch_or(kShutdownRequested); }

bool Thread::isShutdownRequested() const { return (_flags.load() & kShutdownRequested) != 0; }

void Thread::internalShutdownRequest() { _internalShutdownRequest.store(true); }

bool Thread::internalShutdownRequested() const { return _internalShutdownRequest.load(); }

#ifdef _WIN32
void Thread::Sleep(unsigned long ms) { ::Sleep(static_cast<DWORD>(ms)); }

void Thread::yield() { ::Sleep(0); }

unsigned Thread::currentThreadId() { return static_cast<unsigned>(GetCurrentThreadId()); }

void Thread::Exit() {
  privateThreadStop();
  notifyExit();
  _endthreadex(0);
}
#else
void Thread::Sleep(unsigned long ms) {
  timespec remaining;
  remaining.tv_sec = static_cast<time_t>(ms / 1000);
  remaining.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

void Thread::yield() { sched_yield(); }

unsigned Thread::currentThreadId() { return static_cast<unsigned>(gettid()); }

void Thread::Exit() {
  privateThreadStop();
  pthread_exit(nullptr);
}
#endif

}  // namespace support
}  // namespace ulv
