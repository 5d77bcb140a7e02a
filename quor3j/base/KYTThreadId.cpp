#include "base/KYTThreadId.h"

#ifdef _WIN32
#include <windows.h>

// The system's id of this thread (no fork on Windows).
unsigned kytCurrentThreadId() { return static_cast<unsigned>(GetCurrentThreadId()); }
#else
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The kernel's id of this thread, asked once per thread (every lock and
// unlock of a recursive mutex reads it). The child of a fork, whose one
// thread is the one that forked, asks again.
thread_local unsigned cachedId = 0;

void forgetInChild() { cachedId = 0; }

struct ForkHook {
  ForkHook() { pthread_atfork(nullptr, nullptr, &forgetInChild); }
} forkHook;

}  // namespace

unsigned kytCurrentThreadId() {
  if (cachedId == 0) cachedId = static_cast<unsigned>(syscall(SYS_gettid));
  return cachedId;
}
#endif
