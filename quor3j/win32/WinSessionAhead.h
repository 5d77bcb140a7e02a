// Read ahead of every source of the messaging API's session layer and the
// channel-server link in the Windows tree (with -include): the POSIX forms of
// WinPosixAhead.h and the few more calls these sources make.
#ifndef QUOR3J_WIN32_WINSESSIONAHEAD_H
#define QUOR3J_WIN32_WINSESSIONAHEAD_H

#include "win32/WinPosixAhead.h"

#include <io.h>
#include <stdarg.h>

// The COM headers' keyword; the session layer has arguments of this name.
#undef interface
// The system's wait result; the messaging API's status codes spell it too.
#undef STATUS_TIMEOUT

#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif

// The descriptor of the C run time a new log file takes over (an inherited
// handle is never made: the files are opened with O_CLOEXEC above).
inline int q3ws_dup3(int from, int to, int) { return _dup2(from, to) == 0 ? to : -1; }
#define dup3 q3ws_dup3

// A wait on the session's sockets with a time-out in nanoseconds, rounded up
// to whole milliseconds (a wait that ends early would spin). No signals on
// Windows: the mask is never given.
inline int q3ws_ppoll(q3ws_pollfd* fds, unsigned long count, const struct timespec* timeout,
                      const void*) {
  int ms = -1;
  if (timeout) {
    long long total = static_cast<long long>(timeout->tv_sec) * 1000 +
                      (timeout->tv_nsec + 999999) / 1000000;
    ms = total > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(total);
  }
  return q3ws_poll(fds, count, ms);
}
#define ppoll q3ws_ppoll

#ifndef ESHUTDOWN
#define ESHUTDOWN 2003 /* never set by the socket forms: a reset is ECONNRESET */
#endif

// The GNU forms the session layer calls.
inline char* q3ws_strerror_r(int error, char* buffer, size_t size) {
  if (size == 0) return buffer;
  if (strerror_s(buffer, size, error) != 0) buffer[0] = '\0';
  return buffer;
}
#define strerror_r q3ws_strerror_r

inline char* q3ws_strndup(const char* text, size_t most) {
  size_t n = strnlen(text, most);
  char* copy = static_cast<char*>(std::malloc(n + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}
#define strndup q3ws_strndup

inline int q3ws_vasprintf(char** out, const char* format, va_list args) {
  *out = nullptr;
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, again);
  va_end(again);
  if (n < 0) return -1;
  char* text = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
  if (text == nullptr) return -1;
  std::vsnprintf(text, static_cast<size_t>(n) + 1, format, args);
  *out = text;
  return n;
}
#define vasprintf q3ws_vasprintf

#endif
