// Read ahead of every source of the Windows libraries that keep their POSIX
// calls (with -include; the transport module, the event notifier): the POSIX
// socket names on the socket library (win32/WinPosixSockets.h) and the few
// other POSIX calls they make; win32/posix/ holds the POSIX header names.
// The standard and system headers that spell the same names come first, so
// the renames reach only the libraries' own code.
#ifndef QUOR3J_WIN32_WINPOSIXAHEAD_H
#define QUOR3J_WIN32_WINPOSIXAHEAD_H

#ifdef __cplusplus
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>
#endif

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <zlib.h>

#include "win32/WinPosixSockets.h"

#include <bcrypt.h>

#ifndef POLLRDHUP
#define POLLRDHUP 0 /* a closed peer shows as POLLHUP or an empty read */
#endif
typedef unsigned long nfds_t;
typedef long suseconds_t; /* struct timeval's tv_usec */
#ifndef EHOSTDOWN
#define EHOSTDOWN 2001 /* never set by the socket forms */
#endif
#ifndef ENONET
#define ENONET 2002 /* never set by the socket forms */
#endif

inline struct tm* gmtime_r(const time_t* time, struct tm* out) {
  return gmtime_s(out, time) == 0 ? out : nullptr;
}
inline struct tm* localtime_r(const time_t* time, struct tm* out) {
  return localtime_s(out, time) == 0 ? out : nullptr;
}

// The socket library keeps its answer per thread: copied out at once.
inline int getservbyname_r(const char* name, const char* protocol, struct servent* entry,
                           char* work, size_t size, struct servent** found) {
  *found = nullptr;
  const struct servent* answer = getservbyname(name, protocol);
  if (answer == nullptr) return 0;
  size_t length = answer->s_name ? std::strlen(answer->s_name) : 0;
  if (length + 1 > size) return ERANGE;
  std::memcpy(work, answer->s_name ? answer->s_name : "", length + 1);
  std::memset(entry, 0, sizeof *entry);
  entry->s_name = work;
  entry->s_port = answer->s_port;
  *found = entry;
  return 0;
}

#ifndef GRND_NONBLOCK
#define GRND_NONBLOCK 1
#endif

// Random bytes from the system's generator.
inline ssize_t q3ws_getrandom(void* buffer, size_t size, unsigned) {
  if (size > 0x40000000u) size = 0x40000000u;
  if (BCryptGenRandom(nullptr, static_cast<PUCHAR>(buffer), static_cast<ULONG>(size),
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    errno = EIO;
    return -1;
  }
  return static_cast<ssize_t>(size);
}
#define getrandom q3ws_getrandom

#endif
