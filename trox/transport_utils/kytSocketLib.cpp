#include "transport_utils/kytSocketLib.h"

#include <atomic>
#include <ctime>

namespace {
std::atomic<int32_t> g_socketLibRefs{0};
}  // namespace

extern "C" {

int32_t kytStartSocketLib(char *errText) {
  // Sockets are ready without a start here.
  if (errText) errText[0] = '\0';
  return 1;
}

int32_t kytInitSocketLib(char *errText) {
  if (g_socketLibRefs.fetch_add(1) + 1 == 1) {
    if (kytStartSocketLib(errText) < 0) {
      g_socketLibRefs.fetch_sub(1);
      return -1;
    }
  }
  return 1;
}

int32_t kytCleanupSocketLib(void) {
  // The last reference would stop the library; there is nothing to stop here.
  g_socketLibRefs.fetch_sub(1);
  return 1;
}

int32_t kytSocketLibRefCount(void) { return g_socketLibRefs.load(); }

int64_t kytGetTime(int64_t *out) {
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (out) *out = now;
  return now;
}

}  // extern "C"
