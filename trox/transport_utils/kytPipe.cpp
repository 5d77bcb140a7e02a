#include "transport_utils/kytPipe.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "transport_utils/kytPipe_int.h"
#include "transport_utils/kytSocketLib.h"

namespace {

std::atomic<kyt_pipe_listen_hook> g_listenHook{nullptr};

// Attempts of kyt_pipe_read before it gives up on an empty pipe.
constexpr int kReadAttempts = 5001;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

int setNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL, 0);
  if (fl < 0) return -1;
  return fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

int setNoDelay(int fd) {
  int on = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void closeIfOpen(int &fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline, at least 0.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for events on fd until the deadline: 1 ready, 0 out of time, -1 error.
int waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, msLeft(deadline));
    if (rc > 0) return 1;
    if (rc == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

bool sameAddress(const sockaddr_in &a, const sockaddr_in &b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
         a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Accepts on the listener until the connection from own arrives; any other
// connection is closed. The accepted socket, or -1.
int acceptOwn(int listener, const sockaddr_in &own, Clock::time_point deadline) {
  for (;;) {
    if (waitFor(listener, POLLIN, deadline) <= 0) return -1;
    sockaddr_in peer;
    socklen_t len = sizeof peer;
    int fd = accept4(listener, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
        continue;
      return -1;
    }
    if (len == sizeof peer && sameAddress(peer, own)) return fd;
    close(fd);  // someone else reached the port first
  }
}

}  // namespace

extern "C" {

uint16_t kyt_pipe_candidate_port(int32_t index) {
  // 55000 to 55050, then 54950 upwards.
  if (index <= 50) return static_cast<uint16_t>(55000 + index);
  return static_cast<uint16_t>(54950 + (index - 51));
}

void kyt_pipe_set_listen_hook(kyt_pipe_listen_hook hook) { g_listenHook.store(hook); }

void kyt_pipe_init(kyt_pipe *pipe) {
  pipe->readSock = -1;
  pipe->writeSock = -1;
  pipe->active = 0;
}

int32_t kyt_create_pipe(kyt_pipe *pipe) {
  pipe->readSock = -1;
  pipe->writeSock = -1;
  pipe->active = 0;
  if (kytInitSocketLib(nullptr) < 0) return 0;

  int listener = -1;
  int readSock = -1;
  int writeSock = -1;
  bool ok = false;
  do {
    uint16_t port = 0;
    bool failed = false;
    for (int32_t i = 0; i < KYT_PIPE_PORT_CANDIDATES && port == 0; ++i) {
      if (listener < 0) {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A destroyed pipe leaves its port in TIME_WAIT; a live listener on
        // a port still refuses the bind.
        int on = 1;
        if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
          failed = true;
          break;
        }
      }
      sockaddr_in a = loopback(kyt_pipe_candidate_port(i));
      if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) continue;
      if (listen(listener, 1) == 0) {
        port = kyt_pipe_candidate_port(i);
        break;
      }
      // Another process bound the same port at the same moment and listens
      // on it first: the next port, on a fresh socket.
      closeIfOpen(listener);
    }
    if (failed || port == 0) break;
    if (setNonBlocking(listener) < 0) break;
    if (kyt_pipe_listen_hook hook = g_listenHook.load()) hook(port);

    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(KYT_PIPE_CONNECT_LIMIT_MS);
    writeSock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (writeSock < 0 || setNonBlocking(writeSock) < 0) break;
    sockaddr_in to = loopback(port);
    if (connect(writeSock, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0 &&
        errno != EINPROGRESS)
      break;
    sockaddr_in own;
    socklen_t ownLen = sizeof own;
    if (getsockname(writeSock, reinterpret_cast<sockaddr *>(&own), &ownLen) < 0) break;

    // Only the write end's own connection becomes the read end.
    readSock = acceptOwn(listener, own, deadline);
    closeIfOpen(listener);
    if (readSock < 0) break;
    if (waitFor(writeSock, POLLOUT, deadline) <= 0) break;
    int soError = 0;
    socklen_t errLen = sizeof soError;
    if (getsockopt(writeSock, SOL_SOCKET, SO_ERROR, &soError, &errLen) < 0 || soError != 0)
      break;

    if (setNonBlocking(readSock) < 0 || setNonBlocking(writeSock) < 0 || setNoDelay(readSock) < 0 ||
        setNoDelay(writeSock) < 0)
      break;
    ok = true;
  } while (false);

  closeIfOpen(listener);
  if (!ok) {
    closeIfOpen(readSock);
    closeIfOpen(writeSock);
    kytCleanupSocketLib();
    return 0;
  }
  pipe->readSock = readSock;
  pipe->writeSock = writeSock;
  pipe->active = 1;
  return 1;
}

int32_t kyt_pipe_read_fd(const kyt_pipe *pipe) { return pipe->active ? pipe->readSock : -1; }

int32_t kyt_pipe_write(kyt_pipe *pipe, const void *data, int32_t len) {
  if (len < 0) return -1;
  return static_cast<int32_t>(send(pipe->writeSock, data, static_cast<size_t>(len), MSG_NOSIGNAL));
}

int32_t kyt_pipe_read(kyt_pipe *pipe, void *buf, int32_t size) {
  char *pos = static_cast<char *>(buf);
  int32_t remaining = size;
  int32_t last = -1;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    if (attempt > 0) sched_yield();
    if (last > 0) {
      pos += last;
      remaining -= last;
    }
    ssize_t n = recv(pipe->readSock, pos, remaining > 0 ? static_cast<size_t>(remaining) : 0, 0);
    last = static_cast<int32_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return last;
    // A closed write end reads 0 for ever: no use trying again.
    if (remaining <= 0 || last == remaining || n == 0) break;
  }
  return last > 0 ? size : last;
}

void kyt_destroy_pipe(kyt_pipe *pipe) {
  if (!pipe->active) return;
  if (pipe->readSock >= 0) {
    // Closed at once, without TIME_WAIT: every pipe connects to the same few
    // ports, and lingering connections would use up the local ports for
    // them within a minute of busy pipe churn. The pipe's bytes mean nothing
    // once it goes.
    linger off = {1, 0};
    setsockopt(pipe->readSock, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    close(pipe->readSock);
    pipe->readSock = -1;
  }
  if (pipe->writeSock >= 0) {
    close(pipe->writeSock);
    pipe->writeSock = -1;
  }
  kytCleanupSocketLib();
  pipe->active = 0;
}

}  // extern "C"
