// The socket calls of the bus client's link layer in their Windows form.
// The link layer is written against the POSIX names (poll, send, recv,
// connect, fcntl, close on a socket, errno); on Windows this header gives
// those names thin bodies on the socket library: waits use WSAPoll (no limit
// on the number of sockets), failures set errno from WSAGetLastError, and
// MSG_DONTWAIT on a blocking socket is a zero wait before the call.
// Included in place of the POSIX headers by the bus client's link layer, and
// ahead of every source of the transport module's Windows tree.
#ifndef QUOR3J_WIN32_WINPOSIXSOCKETS_H
#define QUOR3J_WIN32_WINPOSIXSOCKETS_H

#ifndef _WIN32
#error "Windows only"
#endif

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <errno.h>
#include <io.h>
#include <new>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#ifndef SOCK_CLOEXEC
#define SOCK_CLOEXEC 0x80000 /* the socket is made not inheritable */
#endif
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0 /* no SIGPIPE on Windows */
#endif
#ifndef MSG_DONTWAIT
#define MSG_DONTWAIT 0x40000000
#endif
#ifndef F_GETFL
#define F_GETFL 3
#endif
#ifndef F_SETFL
#define F_SETFL 4
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 04000
#endif

// errno for the socket library's last error.
inline int q3ws_errnoOf(int wsa) {
  switch (wsa) {
    case WSAEWOULDBLOCK:
      return EAGAIN;
    case WSAEINTR:
      return EINTR;
    case WSAEINPROGRESS:
    case WSAEALREADY:
      return EINPROGRESS;
    case WSAENOBUFS:
      return ENOBUFS;
    case WSA_NOT_ENOUGH_MEMORY:
      return ENOMEM;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAESHUTDOWN:
      return ECONNRESET;
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAENOTSOCK:
      return ENOTSOCK;
    case WSAEBADF:
      return EBADF;
    case WSAEINVAL:
      return EINVAL;
    case WSAEMFILE:
      return EMFILE;
    case WSAENOTCONN:
      return ENOTCONN;
    default:
      return EIO;
  }
}

inline int q3ws_fail() {
  errno = q3ws_errnoOf(WSAGetLastError());
  return -1;
}

inline SOCKET q3ws_handle(int fd) { return fd < 0 ? INVALID_SOCKET : static_cast<SOCKET>(fd); }

// Whether the socket is ready for `events` at once (POLLRDNORM/POLLWRNORM).
inline bool q3ws_readyNow(int fd, short events) {
  WSAPOLLFD p;
  p.fd = q3ws_handle(fd);
  p.events = events;
  p.revents = 0;
  return WSAPoll(&p, 1, 0) > 0;
}

struct q3ws_pollfd {
  int fd;
  short events;
  short revents;
};

// poll on WSAPoll. Entries with a negative descriptor are skipped as POSIX
// does; WSAPoll cannot wait on nothing, so an empty set sleeps.
inline int q3ws_poll(q3ws_pollfd* fds, unsigned long count, int timeout) {
  if (count == 0) {
    Sleep(timeout < 0 ? INFINITE : static_cast<DWORD>(timeout));
    return 0;
  }
  WSAPOLLFD local[8];
  WSAPOLLFD* set = count <= 8 ? local : new (std::nothrow) WSAPOLLFD[count];
  if (set == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  unsigned long used = 0;
  for (unsigned long i = 0; i < count; ++i) {
    fds[i].revents = 0;
    if (fds[i].fd < 0) continue;
    set[used].fd = q3ws_handle(fds[i].fd);
    set[used].events = static_cast<short>(fds[i].events & (POLLRDNORM | POLLWRNORM));
    set[used].revents = 0;
    ++used;
  }
  int rc = used == 0 ? (Sleep(timeout < 0 ? INFINITE : static_cast<DWORD>(timeout)), 0)
                     : WSAPoll(set, used, timeout);
  if (rc < 0) errno = q3ws_errnoOf(WSAGetLastError());
  if (rc > 0) {
    rc = 0;
    for (unsigned long i = 0, j = 0; i < count; ++i) {
      if (fds[i].fd < 0) continue;
      short got = set[j++].revents;
      fds[i].revents = got;
      if (got) ++rc;
    }
  }
  if (set != local) delete[] set;
  return rc;
}

inline int q3ws_socket(int family, int type, int protocol) {
  SOCKET s = WSASocketW(family, type & ~SOCK_CLOEXEC, protocol, nullptr, 0,
                        (type & SOCK_CLOEXEC) ? WSA_FLAG_NO_HANDLE_INHERIT : 0);
  if (s == INVALID_SOCKET) return q3ws_fail();
  if (s > static_cast<SOCKET>(INT32_MAX)) {  // never seen; kept out of an int
    closesocket(s);
    errno = EMFILE;
    return -1;
  }
  return static_cast<int>(s);
}

inline int q3ws_connect(int fd, const sockaddr* address, int length) {
  if (::connect(q3ws_handle(fd), address, length) == 0) return 0;
  int e = WSAGetLastError();
  errno = e == WSAEWOULDBLOCK ? EINPROGRESS : q3ws_errnoOf(e);
  return -1;
}

// A socket, or else a descriptor of the C run time.
inline int q3ws_close(int fd) {
  if (closesocket(q3ws_handle(fd)) == 0) return 0;
  if (WSAGetLastError() == WSAENOTSOCK) return _close(fd);
  return q3ws_fail();
}

inline int q3ws_accept4(int fd, sockaddr* address, int* length, int flags) {
  SOCKET s = ::accept(q3ws_handle(fd), address, length);
  if (s == INVALID_SOCKET) {
    int e = WSAGetLastError();
    errno = e == WSAECONNRESET ? ECONNABORTED : q3ws_errnoOf(e);
    return -1;
  }
  if (flags & SOCK_CLOEXEC)
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  if (s > static_cast<SOCKET>(INT32_MAX)) {
    closesocket(s);
    errno = EMFILE;
    return -1;
  }
  return static_cast<int>(s);
}

inline int q3ws_accept(int fd, sockaddr* address, int* length) {
  return q3ws_accept4(fd, address, length, SOCK_CLOEXEC);
}

inline int q3ws_bind(int fd, const sockaddr* address, int length) {
  return ::bind(q3ws_handle(fd), address, length) == 0 ? 0 : q3ws_fail();
}

inline int q3ws_listen(int fd, int backlog) {
  return ::listen(q3ws_handle(fd), backlog) == 0 ? 0 : q3ws_fail();
}

#ifndef SHUT_RD
#define SHUT_RD SD_RECEIVE
#define SHUT_WR SD_SEND
#define SHUT_RDWR SD_BOTH
#endif

inline int q3ws_shutdown(int fd, int how) {
  return ::shutdown(q3ws_handle(fd), how) == 0 ? 0 : q3ws_fail();
}

struct iovec {
  void* iov_base;
  size_t iov_len;
};

struct msghdr {
  void* msg_name;
  int msg_namelen;
  struct iovec* msg_iov;
  size_t msg_iovlen;
  void* msg_control;
  size_t msg_controllen;
  int msg_flags;
};

// A gathered send (no control data): at most 64 parts at a time.
inline ssize_t q3ws_sendmsg(int fd, const struct msghdr* message, int flags) {
  WSABUF parts[64];
  DWORD count = message->msg_iovlen > 64 ? 64 : static_cast<DWORD>(message->msg_iovlen);
  for (DWORD i = 0; i < count; ++i) {
    size_t n = message->msg_iov[i].iov_len;
    parts[i].len = n > 0x40000000u ? 0x40000000u : static_cast<ULONG>(n);
    parts[i].buf = static_cast<char*>(message->msg_iov[i].iov_base);
  }
  if ((flags & MSG_DONTWAIT) && !q3ws_readyNow(fd, POLLWRNORM)) {
    errno = EAGAIN;
    return -1;
  }
  DWORD sent = 0;
  if (WSASend(q3ws_handle(fd), parts, count, &sent, 0, nullptr, nullptr) != 0) {
    int e = WSAGetLastError();
    errno = e == WSAETIMEDOUT ? EAGAIN : q3ws_errnoOf(e);
    return -1;
  }
  return static_cast<ssize_t>(sent);
}

inline ssize_t q3ws_send(int fd, const void* data, size_t size, int flags) {
  if ((flags & MSG_DONTWAIT) && !q3ws_readyNow(fd, POLLWRNORM)) {
    errno = EAGAIN;
    return -1;
  }
  int n = size > 0x40000000u ? 0x40000000 : static_cast<int>(size);
  int rc = ::send(q3ws_handle(fd), static_cast<const char*>(data), n, flags & ~MSG_DONTWAIT);
  if (rc != SOCKET_ERROR) return rc;
  int e = WSAGetLastError();
  // The send limit of a blocking socket passed: the caller sees would-block.
  errno = e == WSAETIMEDOUT ? EAGAIN : q3ws_errnoOf(e);
  return -1;
}

inline ssize_t q3ws_recv(int fd, void* data, size_t size, int flags) {
  if ((flags & MSG_DONTWAIT) && !q3ws_readyNow(fd, POLLRDNORM)) {
    errno = EAGAIN;
    return -1;
  }
  int n = size > 0x40000000u ? 0x40000000 : static_cast<int>(size);
  int rc = ::recv(q3ws_handle(fd), static_cast<char*>(data), n, flags & ~MSG_DONTWAIT);
  return rc == SOCKET_ERROR ? q3ws_fail() : rc;
}

inline int q3ws_setsockopt(int fd, int level, int name, const void* value, int length) {
  // SO_SNDTIMEO and SO_RCVTIMEO take milliseconds in a DWORD on Windows.
  if (level == SOL_SOCKET && (name == SO_SNDTIMEO || name == SO_RCVTIMEO) &&
      length == static_cast<int>(sizeof(struct timeval))) {
    const struct timeval* tv = static_cast<const struct timeval*>(value);
    DWORD ms = static_cast<DWORD>(tv->tv_sec * 1000 + tv->tv_usec / 1000);
    if (ms == 0 && (tv->tv_sec || tv->tv_usec)) ms = 1;
    return ::setsockopt(q3ws_handle(fd), level, name, reinterpret_cast<const char*>(&ms),
                        sizeof ms) == 0
               ? 0
               : q3ws_fail();
  }
  return ::setsockopt(q3ws_handle(fd), level, name, static_cast<const char*>(value), length) == 0
             ? 0
             : q3ws_fail();
}

inline int q3ws_getsockopt(int fd, int level, int name, void* value, int* length) {
  if (::getsockopt(q3ws_handle(fd), level, name, static_cast<char*>(value), length) != 0)
    return q3ws_fail();
  // SO_ERROR gives a socket-library code: the caller compares with 0 only.
  return 0;
}

// Only the non-blocking flag exists: F_GETFL gives 0, F_SETFL sets or clears
// it with FIONBIO.
inline int q3ws_fcntl(int fd, int command, int flags = 0) {
  if (command == F_GETFL) return 0;
  if (command != F_SETFL) {
    errno = EINVAL;
    return -1;
  }
  u_long on = (flags & O_NONBLOCK) ? 1 : 0;
  return ioctlsocket(q3ws_handle(fd), FIONBIO, &on) == 0 ? 0 : q3ws_fail();
}

// The sources call the POSIX names: each is one of the forms above. Names
// of members spelled the same are renamed alike, so no source changes.
#define pollfd q3ws_pollfd
#define poll q3ws_poll
#define socket(f, t, p) q3ws_socket(f, t, p)
#define connect q3ws_connect
#define close q3ws_close
#define send q3ws_send
#define recv q3ws_recv
#define setsockopt q3ws_setsockopt
#define getsockopt q3ws_getsockopt
#define fcntl q3ws_fcntl
#define accept q3ws_accept
#define accept4 q3ws_accept4
#define bind q3ws_bind
#define listen q3ws_listen
#define shutdown q3ws_shutdown
#define sendmsg q3ws_sendmsg

#endif
