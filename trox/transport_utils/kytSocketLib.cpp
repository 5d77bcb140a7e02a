/*
 * Counts the users of the socket library in one process-wide atomic counter, so that the first
 * kytInitSocketLib starts it and the last kytCleanupSocketLib stops it. kytStartSocketLib leaves
 * that counter alone, and kytGetTime has no part in it.
 */
#include "transport_utils/kytSocketLib.h"

#ifdef _WIN32
#include <winsock2.h>
#include <cstdio>
#endif

#include <atomic>
#include <ctime>

namespace {
std::atomic<int32_t> g_socketLibRefs{0};
}  // namespace

extern "C" {

int32_t kytStartSocketLib(char *errText) {
  if (errText) errText[0] = '\0';
#ifdef _WIN32
  WSADATA data;
  int rc = WSAStartup(MAKEWORD(2, 2), &data);
  if (rc != 0) {
    if (errText) std::snprintf(errText, 256, "WSAStartup() Failed (%d).", rc);
    return -1;
  }
  // WSAStartup has succeeded by now, so a refused version needs its own WSACleanup before the
  // error return.
  if (LOBYTE(data.wVersion) != 2) {
    WSACleanup();
    if (errText) std::snprintf(errText, 256, "WSAStartup() does not support version (%d.%d).", 2, 2);
    return -1;
  }
#endif
  // Elsewhere sockets are ready without a start.
  return 1;
}

int32_t kytInitSocketLib(char *errText) {
  if (g_socketLibRefs.fetch_add(1) + 1 == 1) {
    if (kytStartSocketLib(errText) < 0) {
      // Gives the reference back, so that a later call counts from 0 to 1 again and retries the
      // start.
      g_socketLibRefs.fetch_sub(1);
      return -1;
    }
  }
  return 1;
}

int32_t kytCleanupSocketLib(void) {
  // The last reference stops the library (on Windows; elsewhere there is
  // nothing to stop).
  if (g_socketLibRefs.fetch_sub(1) - 1 == 0) {
#ifdef _WIN32
    WSACleanup();
#endif
  }
  return 1;
}

int32_t kytSocketLibRefCount(void) { return g_socketLibRefs.load(); }

int64_t kytGetTime(int64_t *out) {
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (out) *out = now;
  return now;
}

}  // extern "C"
