// The Windows port layer of the JNI module: the loopback socket pair that
// stands in for the self-pipe, the socket-library start-up of bus sessions,
// the crash report's Windows pieces and the small shims. Built only for
// Windows; the decisions and texts come from wincore/WinCore.h.
#ifndef QUOR3J_WIN32_WINPORT_H
#define QUOR3J_WIN32_WINPORT_H

#include <winsock2.h>
#include <windows.h>

#include "wincore/WinCore.h"

// ---- Replaceable system calls (tests choose the answers) --------------------
namespace q3win {
extern Answer (*showMessageBox)(const char* text, const char* caption, Buttons buttons);
extern bool (*isDebuggerAttached)();
extern int (*startSocketLibrary)(WORD version, WSADATA* data);
// The user-name look-up: fills `name` (of *size bytes) and returns true.
extern bool (*lookUpUserName)(char* name, DWORD* size);

// The user's name, at most size - 1 characters; "" when the look-up fails.
char* userName(char* name, int size);

// Runs body(argument) under the thread guard whose filter is
// ULV_threadExceptionFilter: 0 when it ends normally, -1 when the filter
// chose the guard's handler (the rest of the body is skipped).
int runGuarded(void (*body)(void*), void* argument);

// The wait for the pair's own connection to arrive at the listener.
constexpr int kPairAcceptWaitMs = 5000;
// Connections waiting on the pair's listener: strangers that connect to it
// are accepted and closed while the pair waits for its own.
constexpr int kPairBacklog = 64;
// Called with the port once the pair's listener listens, before its own
// connect (tests connect strangers there); none by default.
extern void (*pairListening)(int port);
}  // namespace q3win

// ---- Socket pair and socket-library start-up ---------------------------------
bool ULV_createSocketPair(int* readEnd, int* writeEnd, int* port, int lowPort, int highPort);
int ryx_WinsockStartup();
int ryx_WinsockCleanup();

// ---- Crash report ----------------------------------------------------------
bool ULV_initSymbolEngine();
bool ULV_stackTrace(char* text, const CONTEXT* context, int textSize);
bool ULV_saveReportFile(char* path, const char* text);
namespace q3win {
// Runs body(argument) holding the process-wide lock under which every call
// into the (single-threaded) debug-help library is made; false, without
// running it, when this thread holds the lock already. A report made inside
// leaves its stack trace out.
bool runWithSymbolLock(void (*body)(void*), void* argument);
}  // namespace q3win
int ULV_exceptionHandler(const EXCEPTION_POINTERS* info, const char* problem, const char* file,
                         int line, bool ask);
extern "C" long ULV_threadExceptionFilter(EXCEPTION_POINTERS* info);

// ---- Shims -------------------------------------------------------------------
const char* _moxGetUserNameWin32(char* name);
int _moxGettimeofday(struct timeval* now, void* zone);
void _moxInitGlobalLocks();
// The eleven named locks, made by _moxInitGlobalLocks.
extern CRITICAL_SECTION _moxGlobalLocks[11];
[[noreturn]] void kytFatalAssert(const char* expression, const char* file, int line);

namespace q3win {
// The select notifier's start of the socket library (version 1.1); a failed
// start or another version is fatal.
void startNotifierSocketLibrary();
}  // namespace q3win

#endif
