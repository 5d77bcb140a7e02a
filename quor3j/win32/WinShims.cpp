// User name, time of day, the named locks made on first use and the fatal
// assertion of the select notifier's start-up.
#include <sys/timeb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "win32/WinPort.h"

namespace q3win {

bool (*lookUpUserName)(char* name, DWORD* size) = [](char* name, DWORD* size) {
  return GetUserNameA(name, size) != FALSE;
};

char* userName(char* name, int size) {
  char found[kUserNameArea];
  found[0] = '\0';
  DWORD length = sizeof found;
  if (!lookUpUserName(found, &length)) found[0] = '\0';
  found[sizeof found - 1] = '\0';
  return copyUserName(name, size, found);
}

}  // namespace q3win

const char* _moxGetUserNameWin32(char* name) { return q3win::userName(name, q3win::kUserNameArea); }

int _moxGettimeofday(struct timeval* now, void* /*zone*/) {
  struct __timeb64 clock;
  _ftime64_s(&clock);
  now->tv_sec = static_cast<long>(static_cast<uint32_t>(clock.time));
  now->tv_usec = static_cast<long>(clock.millitm) * 1000;
  return 0;
}

CRITICAL_SECTION _moxGlobalLocks[11];

namespace {

std::atomic<int32_t> globalLocksState{0};

void makeGlobalLocks() {
  for (CRITICAL_SECTION& section : _moxGlobalLocks) InitializeCriticalSection(&section);
}

void yieldProcessor() { Sleep(0); }

}  // namespace

// Made once and kept for the life of the process: deleting them at exit
// would pull them from under threads that still hold them.
void _moxInitGlobalLocks() { q3win::makeOnce(globalLocksState, makeGlobalLocks, yieldProcessor); }

void kytFatalAssert(const char* expression, const char* file, int line) {
  fprintf(stderr, "Fatal Error: %s (file %s, line %d)\n", expression, file, line);
  fflush(stderr);
  abort();
}

void q3win::startNotifierSocketLibrary() {
  WSADATA wsaData;
  int err = startSocketLibrary(MAKEWORD(1, 1), &wsaData);
  if (err != 0) kytFatalAssert("err == 0", "src/select/selectni", 55);
  if (!(LOBYTE(wsaData.wVersion) == 1 && HIBYTE(wsaData.wVersion) == 1))
    kytFatalAssert("LOBYTE(wsaData.wVersion) == 1 && HIBYTE(wsaData.wVersion) == 1",
                   "src/select/selectni", 57);
}
