#include "transport_utils/kytFileLock.h"

#ifndef _WIN32
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>

namespace {

uint64_t monotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

int setLock(int fd, short type) {
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // the whole file, however long
  return fcntl(fd, F_SETLK, &fl);
}

}  // namespace

int kyt_fileLockTake(int fd, uint32_t waitMs) {
  const uint64_t until = monotonicMs() + waitMs;
  for (;;) {
    if (setLock(fd, F_WRLCK) == 0) return 1;
    // Held by another process: try again shortly. Any other error does not
    // pass by waiting.
    if (errno != EACCES && errno != EAGAIN && errno != EINTR) return 0;
    if (monotonicMs() >= until) return 0;
    struct timespec pause = {0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

void kyt_fileLockRelease(int fd) { setLock(fd, F_UNLCK); }

#endif
