#include "base/KYTThreadId.h"

#include <sys/syscall.h>
#include <unistd.h>

unsigned kytCurrentThreadId() {
  // Asked of the kernel each time: a per-thread cache would keep the parent's
  // value in the child of a fork.
  return static_cast<unsigned>(syscall(SYS_gettid));
}
