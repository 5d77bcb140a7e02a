/*
 * Supplies the session layer's basic helpers for service look-up, socket setup, readiness tests
 * and memory. A port stays in network byte order from the look-up to the bind, with no conversion
 * between them. The readiness tests share one zero-wait poll, and the connect check combines two
 * of them with a peer look-up. Memory comes from kytMalloc and has to go back through kytFree,
 * which lanxFree wraps.
 */
#include "Lanx/Impl/lanxUtil.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "transport_utils/kytAlloc.h"

namespace {

struct FixedService {
  const char *name;
  int32_t port;
};

// Tried after the numeric and the services-database look-ups, in this order.
constexpr FixedService kFixedServices[] = {
    {"kmvs_trox_sink", 14002}, {"kmvs_trox_source", 14003}, {"palisar_sink", 8101},
    {"palisar_dbms", 8103},    {"palisar_src", 8102},       {"palisar_rrbp", 8500},
};

// The result is an unsigned 16-bit value, so no port can be mistaken for -1. On a little-endian
// machine 8101 (0x1FA5) becomes 42271 (0xA51F).
int32_t netPort(int32_t hostPort) { return htons(static_cast<uint16_t>(hostPort)); }

// The services database, re-entrant; the port in network order or -1.
int32_t servicesDatabasePort(const char *name) {
  servent ent;
  servent *found = nullptr;
  char buf[1024];
  // A name that is not listed can also return 0, with found left null, hence both tests.
  if (getservbyname_r(name, "tcp", &ent, buf, sizeof buf, &found) != 0 || !found) return -1;
  return static_cast<uint16_t>(found->s_port);
}

int setBlocking(int sock, bool blocking) {
  // The current flags are read first so that only O_NONBLOCK changes and the others survive.
  int fl = fcntl(sock, F_GETFL, 0);
  if (fl < 0) return -1;
  fl = blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
  return fcntl(sock, F_SETFL, fl);
}

int setIntOption(int sock, int level, int name, int value) {
  return setsockopt(sock, level, name, &value, sizeof value);
}

// One zero-wait poll of sock: the events seen, 0 when none or interrupted,
// -1 on failure (a descriptor that is not open counts as a failure).
int pollNow(int sock, short events) {
  pollfd p{sock, events, 0};
  int rc = poll(&p, 1, 0);
  if (rc < 0) return errno == EINTR || errno == EAGAIN ? 0 : -1;
  if (rc == 0) return 0;
  if (p.revents & POLLNVAL) {
    errno = EBADF;
    return -1;
  }
  // May hold POLLHUP or POLLERR even though the caller did not ask for them, as poll reports these
  // regardless.
  return p.revents;
}

}  // namespace

extern "C" {

int32_t lanxGetServByName(const char *name) {
  if (!name) return -1;
  char *end = nullptr;
  errno = 0;
  long number = std::strtol(name, &end, 10);
  // A number outside the range, such as 0 or 70000, is not refused here but goes on to the
  // look-ups as a name.
  if (end != name && errno == 0 && number >= 1 && number <= 65535)
    return netPort(static_cast<int32_t>(number));
  int32_t port = servicesDatabasePort(name);
  if (port != -1) return port;
  for (const FixedService &s : kFixedServices)
    if (std::strcmp(name, s.name) == 0) return netPort(s.port);
  return -1;
}

int32_t lanxIsPrintableString(const char *str, int32_t max) {
  if (!str || max < 0) return -1;
  // Looking one byte past max tells a full string from a longer one: with max 4, "abcd" gives 4
  // and passes, "abcde" gives 5 and is refused. No more than max + 1 bytes are read.
  size_t len = strnlen(str, static_cast<size_t>(max) + 1);
  if (len < 1 || len > static_cast<size_t>(max)) return -1;
  for (size_t i = 0; i < len; ++i)
    if (!isprint(static_cast<unsigned char>(str[i]))) return -1;
  return 1;
}

int32_t lanxSockOpts(int sock, const LanxSockOptReq *req) {
  if (!req) return -1;
  int rc;
  switch (req->code) {
    case LANX_SOCKOPT_BLOCKING:
      rc = setBlocking(sock, req->value != 0);
      break;
    case LANX_SOCKOPT_LINGER: {
      linger l;
      // One value carries both switch and time: 0 turns lingering off, 30 turns it on for 30
      // seconds.
      l.l_onoff = req->value != 0;
      l.l_linger = static_cast<uint16_t>(req->value & 0xFFFF);
      rc = setsockopt(sock, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      break;
    }
    case LANX_SOCKOPT_REUSEADDR:
      rc = setIntOption(sock, SOL_SOCKET, SO_REUSEADDR, req->value != 0);
      break;
    case LANX_SOCKOPT_RCVBUF:
      rc = setIntOption(sock, SOL_SOCKET, SO_RCVBUF, req->value);
      break;
    case LANX_SOCKOPT_SNDBUF:
      rc = setIntOption(sock, SOL_SOCKET, SO_SNDBUF, req->value);
      break;
    case LANX_SOCKOPT_KEEPALIVE:
      return 1;
    case LANX_SOCKOPT_EXCLUSIVE:
#ifdef _WIN32
      // Windows lets a socket with SO_REUSEADDR bind over a live listener
      // unless the listener holds its address exclusively.
      rc = setIntOption(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, req->value != 0);
      break;
#else
      return 1;  // a port a live socket holds already fails to bind
#endif
    case LANX_SOCKOPT_NODELAY:
      rc = setIntOption(sock, IPPROTO_TCP, TCP_NODELAY, req->value != 0);
      break;
    default:
      return -1;
  }
  return rc < 0 ? -1 : 1;
}

// Both addr and port must already be in network byte order; lanxGetServByName returns its port
// that way.
int32_t lanxBindSocket(uint32_t addr, int32_t port, int sock) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = addr;
  a.sin_port = static_cast<uint16_t>(port);
  return bind(sock, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 ? -1 : 1;
}

int32_t lanxGetProtocolNumber(const char *) { return IPPROTO_TCP; }

int32_t lanxSelectReadable(int sock) {
  int ev = pollNow(sock, POLLIN);
  // A hang-up or error counts as readable, because a read would then return at once instead of
  // waiting.
  return ev < 0 ? -1 : (ev & (POLLIN | POLLHUP | POLLERR)) != 0;
}

int32_t lanxSelectWritable(int sock) {
  int ev = pollNow(sock, POLLOUT);
  return ev < 0 ? -1 : (ev & (POLLOUT | POLLHUP | POLLERR)) != 0;
}

int32_t lanxSelectException(int sock) {
  int ev = pollNow(sock, POLLPRI);
  return ev < 0 ? -1 : (ev & (POLLPRI | POLLERR)) != 0;
}

// A refused connect also polls as writable, through POLLERR, so only getpeername proves the
// connection. Without a peer, the exception test separates failure (-1) from a connect still under
// way (0).
int32_t lanxCheckConnected(int sock) {
  int32_t writable = lanxSelectWritable(sock);
  if (writable == 1) {
    sockaddr_storage peer;
    socklen_t len = sizeof peer;
    if (getpeername(sock, reinterpret_cast<sockaddr *>(&peer), &len) == 0) return 1;
  }
  if (writable < 0 || lanxSelectException(sock) != 0) return -1;
  return 0;
}

void *lanxAlloc(uint32_t size) { return kytMalloc(size); }

void lanxFree(void *ptr) { kytFree(ptr); }

void *lanxRealloc(void *old, uint32_t oldSize, uint32_t newSize) {
  void *block = kytMalloc(newSize);
  // The old block is untouched at this point, so after a null return the caller still owns it.
  if (!block) return nullptr;
  if (old) {
    std::memcpy(block, old, oldSize < newSize ? oldSize : newSize);
    kytFree(old);
  }
  return block;
}

void *lanxMemcpy(void *dst, const void *src, size_t count) {
  // memcpy needs valid pointers even for zero bytes, so an empty copy skips it.
  return count ? std::memcpy(dst, src, count) : dst;
}

int32_t lanxConst1024(void) { return 1024; }

}  // extern "C"
