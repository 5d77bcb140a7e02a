// The module's DLL entry: the thread-exit notification of every thread that
// ends, the Windows counterpart of the notifier's thread key. Built into the
// module itself (never a static library, whose DllMain the linker may pass
// over for the run time's default one).
#include <windows.h>

#include "jni_layer/ThreadTerminationNotifier.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID /*reserved*/) {
  // Runs under the loader lock. Threads of the support library have already
  // notified themselves at the end of their start routine and find nothing
  // here; a thread attached by other means (a Java thread that called in) is
  // notified now, so that none stays attached and holds up the JVM's exit.
  if (reason == DLL_THREAD_DETACH) quor3jni::notifyThreadTermination(GetCurrentThreadId());
  return TRUE;
}
