// The structured-exception guard around a thread body. mingw g++ has no
// __try/__except: the guard is the frame-based one of mingw-w64's
// __try1/__except1 (an unwind-table entry naming ULV_threadExceptionFilter),
// not a vectored handler, which would first see the Java virtual machine's
// own deliberate faults.
#include <excpt.h>

#include "win32/WinPort.h"

#if !defined(__x86_64__)
#error "the thread guard is written for x86-64 only"
#endif

namespace q3win {

// The labels of __try1/__except1 are fixed names: one guard per file.
// clang-format off
__attribute__((noinline)) int runGuarded(void (*body)(void*), void* argument) {
  volatile int result = -1;
  __try1(ULV_threadExceptionFilter)
  body(argument);
  result = 0;
  __except1
  return result;
}
// clang-format on

}  // namespace q3win
