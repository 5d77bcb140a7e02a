// Loopback TCP helpers for socket tests: connected pairs, listeners that take
// a port, and a count of the process's open descriptors.
#ifndef TROX_TRANSPORT_UTILS_TESTS_TCP_TEST_UTIL_H
#define TROX_TRANSPORT_UTILS_TESTS_TCP_TEST_UTIL_H

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace trox_test {

inline sockaddr_in loopbackAddr(uint16_t port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A listening socket on 127.0.0.1:port (0: any free port), or -1. It may
// take a port that a closed connection still holds in TIME_WAIT.
inline int listenOn(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = loopbackAddr(port);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 || listen(fd, 4) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline uint16_t localPort(int fd) {
  sockaddr_in a;
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) < 0) return 0;
  return ntohs(a.sin_port);
}

// Whether a port can be bound now on every address, for TCP and for UDP.
inline bool portFreeNow(uint16_t port) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    const bool free = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    if (!free) return false;
  }
  return true;
}

// A port free a moment ago, for TCP and UDP, for whoever must be told a port
// before binding it (a configured port, another maker's program). Drawn from
// below the range the kernel hands out for port 0, so that no test's socket
// bound to port 0, in this process or another, takes it before its user binds
// it; 0 when none was found.
inline uint16_t freeLoopbackPort() {
  unsigned low = 32768;
  if (FILE *range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(range, "%u", &low) != 1) low = 32768;
    std::fclose(range);
  }
  if (low >= 12000 && low <= 65535) {
    static std::atomic<uint32_t> state{static_cast<uint32_t>(getpid()) * 2654435761u ^
                                       static_cast<uint32_t>(time(nullptr))};
    for (int attempt = 0; attempt < 200; ++attempt) {
      // One step of a xorshift generator, shared by the process's threads.
      uint32_t x = state.load(), next;
      do {
        next = x ^ (x << 13);
        next ^= next >> 17;
        next ^= next << 5;
        if (next == 0) next = 0x9E3779B9u;
      } while (!state.compare_exchange_weak(x, next));
      const uint16_t port = static_cast<uint16_t>(10000 + next % (low - 10000));
      if (portFreeNow(port)) return port;
    }
  }
  // No such range here: the kernel's choice, free for both.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = listenOn(0);
    const uint16_t port = localPort(fd);
    close(fd);
    if (port != 0 && portFreeNow(port)) return port;
  }
  return 0;
}

inline void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

// A connected TCP pair on loopback; both ends non-blocking. Closes what is
// still open when it goes.
struct TcpPair {
  int a = -1;  // the connecting end
  int b = -1;  // the accepted end

  TcpPair() {
    int lsn = listenOn(0);
    if (lsn < 0) return;
    a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = loopbackAddr(localPort(lsn));
    if (connect(a, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) b = accept(lsn, nullptr, nullptr);
    close(lsn);
    if (a >= 0) setNonBlocking(a);
    if (b >= 0) setNonBlocking(b);
  }
  ~TcpPair() {
    closeA();
    closeB();
  }
  TcpPair(const TcpPair &) = delete;
  TcpPair &operator=(const TcpPair &) = delete;

  void closeA() {
    if (a >= 0) close(a);
    a = -1;
  }
  void closeB() {
    if (b >= 0) close(b);
    b = -1;
  }
};

// Waits up to ms for events on fd; true when they came.
// The limit of a wait for what is due: no busy host reaches it.
constexpr int kDueMs = 20000;

inline bool waitFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, ms) == 1;
}

// Number of open descriptors of this process.
inline int openDescriptorCount() {
  DIR *d = opendir("/proc/self/fd");
  if (!d) return -1;
  int n = 0;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

}  // namespace trox_test

#endif
