// The structured-exception guard around a thread body. mingw g++ has no
// __try/__except. The guard is frame-based, never a vectored handler, which
// would first see the Java virtual machine's own deliberate faults:
// - x86-64: mingw-w64's __try1/__except1 (an unwind-table entry naming
//   ULV_threadExceptionFilter);
// - x86: a registration of the guard's own handler on the thread's chain at
//   fs:0, which asks the same filter and, when it chooses the guard's
//   handler, unwinds the frames inside and resumes after the body.
#include <excpt.h>

#include "win32/WinPort.h"

#if defined(__x86_64__)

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

#elif defined(__i386__)

#include <intrin.h>

namespace {

// The chain entry (it must come first: the system passes its address as the
// establisher frame) and where to resume when the filter says so.
struct GuardFrame {
  EXCEPTION_REGISTRATION_RECORD registration;
  void* resume[5];  // __builtin_setjmp's buffer
};

EXCEPTION_DISPOSITION __cdecl guardHandler(EXCEPTION_RECORD* record, void* establisher,
                                           CONTEXT* context, void* /*dispatcher*/) {
  if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0)
    return ExceptionContinueSearch;
  EXCEPTION_POINTERS pointers{record, context};
  const long decision = ULV_threadExceptionFilter(&pointers);
  if (decision == EXCEPTION_CONTINUE_EXECUTION) return ExceptionContinueExecution;
  if (decision == EXCEPTION_CONTINUE_SEARCH) return ExceptionContinueSearch;
  // The guard's handler: let the handlers inside unwind, take the guard off
  // the chain and resume after the body.
  auto* frame = static_cast<GuardFrame*>(establisher);
  RtlUnwind(establisher, nullptr, record, nullptr);
  __writefsdword(0, reinterpret_cast<DWORD>(frame->registration.Next));
  __builtin_longjmp(frame->resume, 1);
}

}  // namespace

namespace q3win {

__attribute__((noinline)) int runGuarded(void (*body)(void*), void* argument) {
  GuardFrame frame;
  if (__builtin_setjmp(frame.resume) != 0) return -1;
  frame.registration.Next = reinterpret_cast<EXCEPTION_REGISTRATION_RECORD*>(__readfsdword(0));
  frame.registration.Handler = reinterpret_cast<PEXCEPTION_ROUTINE>(&guardHandler);
  __writefsdword(0, reinterpret_cast<DWORD>(&frame.registration));
  body(argument);
  __writefsdword(0, reinterpret_cast<DWORD>(frame.registration.Next));
  return 0;
}

}  // namespace q3win

#else
#error "the thread guard is written for x86-64 and x86"
#endif
