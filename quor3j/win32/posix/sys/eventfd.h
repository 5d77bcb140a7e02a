// The Windows tree: no eventfd. The session layer's only wake-up descriptor
// is the one its signal registrations need, and Windows delivers no signals
// to it: making one always fails.
#ifndef QUOR3J_WIN32_POSIX_SYS_EVENTFD_H
#define QUOR3J_WIN32_POSIX_SYS_EVENTFD_H

#include "win32/WinPosixAhead.h"

#define EFD_NONBLOCK 04000
#define EFD_CLOEXEC 0x80000

inline int eventfd(unsigned, int) {
  errno = ENOSYS;
  return -1;
}

#endif
