// The socket entry of the transport table: a plain TCP connection whose
// transport object is the descriptor itself.
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "Lanx/Impl/lanxUtil.h"
#include "transport_utils/kytAlloc.h"

namespace {

std::atomic<int32_t> g_waitLimitMs{60000};

using Clock = std::chrono::steady_clock;

void clearText(LanxError *err) {
  if (err) err->text[0] = '\0';
}

bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// The wait of the wait flag: sleeps in poll until the socket is ready for
// events, within the process-wide limit counted from the first wait of the
// call. 0 when ready (or interrupted), -1 when the limit ran out (errno
// ETIMEDOUT) or poll failed.
class SocketWait {
 public:
  explicit SocketWait(int sock) : sock_(sock) {}

  int wait(short events) {
    const int32_t limit = g_waitLimitMs.load();
    if (!started_) {
      started_ = true;
      deadline_ = Clock::now() + std::chrono::milliseconds(limit < 0 ? 0 : limit);
    }
    int timeout = -1;
    if (limit >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) {
        errno = ETIMEDOUT;
        return -1;
      }
      // Round up so that a wait never ends early on a sub-millisecond rest.
      timeout = left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count()) + 1;
    }
    pollfd p{sock_, events, 0};
    int rc = poll(&p, 1, timeout);
    if (rc > 0) {
      if (p.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
      }
      return 0;
    }
    if (rc == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    return errno == EINTR ? 0 : -1;
  }

 private:
  int sock_;
  bool started_ = false;
  Clock::time_point deadline_;
};

int asSocket(LanxTransportObj obj) { return static_cast<int>(obj); }

// The loop shared by read and write: io(done) moves bytes from offset done on
// and returns what recv or send returned; keepOnZero(total, waitFlag) tells
// whether a result of 0 returns the total so far (true) or means a closed
// peer (-2). See lanxUtil.h for the flags. With shortEnds, a call that may
// not wait returns after a recv that brought less than was asked for: the
// socket had no more at that moment, and asking again would only cost a
// system call that finds nothing.
template <class Io, class KeepOnZero>
int32_t transfer(int sock, int32_t len, int32_t flags, LanxError *err, short events, Io io,
                 KeepOnZero keepOnZero, bool shortEnds = false) {
  const bool waitFlag = flags & LANX_IO_WAIT;
  SocketWait waiter(sock);
  int32_t total = 0;
  while (total < len) {
    errno = 0;
    ssize_t n = io(total);
    if (n > 0) {
      const bool shortRead = n < len - total;
      total += static_cast<int32_t>(n);
      if (shortEnds && shortRead && !waitFlag) return total;
    } else if (n == 0) {
      if (keepOnZero(total, waitFlag)) return total;
      clearText(err);
      return -2;
    } else {
      const int e = errno;
      clearText(err);
      if (!wouldBlock(e) && e != EINTR) return -1;
      if (!waitFlag) return total;
      if (wouldBlock(e) && waiter.wait(events) < 0) return -1;
    }
    if (waitFlag && total > 0 && !(flags & LANX_IO_ALL)) return total;
  }
  return total;
}

}  // namespace

extern "C" {

void lanxSetSocketWaitLimit(int32_t ms) { g_waitLimitMs.store(ms); }

int32_t lanxGetSocketWaitLimit(void) { return g_waitLimitMs.load(); }

LanxTransportObj lanxSockAcceptInit(void *, int sock, int32_t *ready, LanxError *) {
  if (ready) *ready = 1;
  return sock;
}

LanxTransportObj lanxSockConnected(int sock, int32_t *ready, void *, LanxError *) {
  if (ready) *ready = 1;
  return sock;
}

int32_t lanxSockInitStep(LanxTransportObj, LanxError *) { return 1; }

int32_t lanxSockClose(LanxTransportObj obj) {
  close(asSocket(obj));
  return 1;
}

int32_t lanxSockReconnect(LanxTransportObj, LanxError *) { return 1; }

int32_t lanxSockRead(LanxTransportObj obj, char *buf, int32_t len, int32_t flags,
                     LanxError *err) {
  const int sock = asSocket(obj);
  return transfer(
      sock, len, flags, err, POLLIN,
      [&](int32_t done) { return recv(sock, buf + done, static_cast<size_t>(len - done), 0); },
      [](int32_t total, bool) { return total > 0; }, true);
}

int32_t lanxSockWrite(LanxTransportObj obj, const char *data, int32_t len, int32_t flags,
                      LanxError *err) {
  const int sock = asSocket(obj);
  return transfer(
      sock, len, flags, err, POLLOUT,
      [&](int32_t done) {
        return send(sock, data + done, static_cast<size_t>(len - done), MSG_NOSIGNAL);
      },
      [](int32_t, bool waitFlag) { return wouldBlock(errno) && !waitFlag; });
}

int32_t lanxSockGatherWrite(LanxTransportObj obj, LanxIoBuf *bufs, int32_t count, int32_t,
                            int32_t flags, LanxError *err) {
  const int sock = asSocket(obj);
  if (count < 0 || (count > 0 && !bufs)) {
    errno = EINVAL;
    clearText(err);
    return -1;
  }
  // The entries as an iovec array: on the stack when few, else from the pair.
  constexpr int32_t kStackEntries = 32;
  iovec stackVec[kStackEntries];
  iovec *vec = stackVec;
  if (count > kStackEntries) {
    if (static_cast<uint64_t>(count) * sizeof(iovec) > UINT32_MAX) {
      errno = EMSGSIZE;
      clearText(err);
      return -1;
    }
    vec = static_cast<iovec *>(kytMalloc(static_cast<uint32_t>(count * sizeof(iovec))));
    if (!vec) {
      errno = ENOMEM;
      clearText(err);
      return -1;
    }
  }
  uint64_t bytes = 0;
  for (int32_t i = 0; i < count; ++i) {
    vec[i].iov_base = bufs[i].buf;
    vec[i].iov_len = bufs[i].len;
    bytes += bufs[i].len;
  }
  msghdr msg{};
  msg.msg_iov = vec;
  msg.msg_iovlen = static_cast<size_t>(count);

  const bool waitFlag = flags & LANX_IO_WAIT;
  SocketWait waiter(sock);
  int32_t result;
  for (;;) {
    if (bytes == 0) {  // nothing to send is not a closed peer
      result = 0;
      break;
    }
    errno = 0;
    ssize_t n = sendmsg(sock, &msg, MSG_NOSIGNAL);
    const int e = errno;
    if (n > 0) {
      result = n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
      break;
    }
    if (n < 0) {
      if (wouldBlock(e) || e == EINTR) {
        if (!waitFlag) {
          result = 0;
          break;
        }
        if (wouldBlock(e) && waiter.wait(POLLOUT) < 0) {
          clearText(err);
          result = -1;
          break;
        }
        continue;
      }
      clearText(err);
      result = -1;
      break;
    }
    if (wouldBlock(e) && waitFlag) {
      if (waiter.wait(POLLOUT) < 0) {
        clearText(err);
        result = -1;
        break;
      }
      continue;
    }
    clearText(err);
    result = -2;
    break;
  }
  const int savedErrno = errno;
  if (vec != stackVec) kytFree(vec);
  errno = savedErrno;
  return result;
}

}  // extern "C"
