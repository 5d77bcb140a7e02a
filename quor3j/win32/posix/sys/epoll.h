// The Windows tree: no epoll. Making a set always fails, so the event
// notifier polls every descriptor itself (with WSAPoll, no limit on their
// number). The other calls fail as on a set that does not exist.
#ifndef QUOR3J_WIN32_POSIX_SYS_EPOLL_H
#define QUOR3J_WIN32_POSIX_SYS_EPOLL_H

#include "win32/WinPosixAhead.h"

#define EPOLLIN 0x001u
#define EPOLLPRI 0x002u
#define EPOLLOUT 0x004u
#define EPOLLERR 0x008u
#define EPOLLHUP 0x010u
#define EPOLL_CLOEXEC 0x80000
#define EPOLL_CTL_ADD 1
#define EPOLL_CTL_DEL 2
#define EPOLL_CTL_MOD 3

typedef union epoll_data {
  void *ptr;
  int fd;
  uint32_t u32;
  uint64_t u64;
} epoll_data_t;

struct epoll_event {
  uint32_t events;
  epoll_data_t data;
};

inline int epoll_create1(int) {
  errno = ENOSYS;
  return -1;
}
inline int epoll_ctl(int, int, int, struct epoll_event *) {
  errno = EBADF;
  return -1;
}
inline int epoll_wait(int, struct epoll_event *, int, int) {
  errno = EBADF;
  return -1;
}
inline int epoll_pwait2(int, struct epoll_event *, int, const struct timespec *, const void *) {
  errno = EBADF;
  return -1;
}

#endif
