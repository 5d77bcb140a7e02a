// A log whose lines go nowhere a benchmark or fuzz target would notice: a
// temporary regular file (a log is never a device), unlinked once open.
#ifndef Q3_BENCH_COMMON_QUIET_LOG_H
#define Q3_BENCH_COMMON_QUIET_LOG_H

#include <stdlib.h>
#include <unistd.h>

#include "mox/MoxLog.h"

inline void QuietLog(MoxLog& log) {
  char path[] = "/tmp/q3_quiet_log.XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return;
  close(fd);
  log.SetLogFname(path);
  unlink(path);
}

#endif
