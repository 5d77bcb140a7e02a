// Network managers: the UDP sockets of one network of a context and the
// thread that receives on them; the engine's send operation; the choice of
// the multicast interface from the interface list.
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "DLA/fenlDLA.h"
#include "DLA/fenlDLA_Wire.h"
#include "Wrapper/Userlevel/C/fenlCW_Context.h"
#include "Wrapper/Userlevel/C/fenlCW_Timer.h"

namespace {

// The acquire load pairs with the release store in fenlCW_NetMgr_destroy, so a thread that sees
// the exit flag also sees what was written before it.
uint32_t loadFlag(const uint32_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
// Relaxed is enough: the callers use these counters as plain tallies, and no other data is
// published through them.
void bump(uint64_t *p) { __atomic_fetch_add(p, 1, __ATOMIC_RELAXED); }

// Storing -1 makes a second call do nothing. 0 counts as open, because it is a valid descriptor.
void closeFd(int &fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// sendFd is usually the same descriptor as recvFd, so it is closed by itself only when it differs.
// Closing one number twice could hit a descriptor another thread has just been given.
void closeSockets(fenlCW_NetMgr *m) {
  if (m->sendFd >= 0 && m->sendFd != m->recvFd) close(m->sendFd);
  m->sendFd = -1;
  closeFd(m->recvFd);
  closeFd(m->wakeFd);
}

// A UDP socket bound to the port on any address, close-on-exec.
int openUdp(ErrorInfo *ei, const char *file, int line) {
  // The socket is left unbound here, so the caller can set SO_REUSEADDR before bindPort. file and
  // line come from the caller, so the error record points at the socket that failed.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) ErrorInfo_set(ei, file, line, "CLTS InetSocketOpen() failed", FENL_ERR_FAILURE);
  return fd;
}

int setInt(int fd, int level, int opt, int value) {
  return setsockopt(fd, level, opt, &value, sizeof value);
}

int lingerOff(int fd) {
  struct linger l;
  l.l_onoff = 0;
  l.l_linger = 0;
  return setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Takes the port in host order. Returns 1 on success, unlike setInt and lingerOff, which pass on
// setsockopt's 0.
int bindPort(int fd, uint16_t port, ErrorInfo *ei) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ErrorInfo_set(ei, __FILE__, __LINE__, "failed to bind() inet address", FENL_ERR_FAILURE);
    return 0;
  }
  return 1;
}

// Asks for a socket buffer of bytes; 1 when at least that was obtained. The
// system reports double the size it was given.
int setBuffer(int fd, int opt, uint32_t bytes) {
  if (bytes > 0 && setInt(fd, SOL_SOCKET, opt, int(bytes)) != 0) return 0;
  int got = 0;
  socklen_t len = sizeof got;
  // The size is read back because the system may silently cap a request: setsockopt succeeding
  // does not prove that the bytes were granted.
  if (getsockopt(fd, SOL_SOCKET, opt, &got, &len) != 0) return 0;
  return uint64_t(uint32_t(got)) >= bytes ? 1 : 0;
}

// Carries the manager's error into the context's record, which is still there after a failed
// creation has destroyed the manager's own. The text goes through a local copy, so the context's
// lock is held just for the copy into it.
void copyToContext(fenlCW_NetMgr *m, const char *append) {
  FenlContext *ctx = m->context;
  fenl_Error tmp;
  ErrorInfo_copyOut(&m->ei, &tmp);
  kyt_lock_enter(&ctx->ei.lock);
  memcpy(ctx->ei.text, tmp.text, sizeof tmp.text);
  ctx->ei.code = tmp.code;
  ctx->ei.sysError = tmp.sysError;
  kyt_lock_leave(&ctx->ei.lock);
  if (append) ErrorInfo_append(&ctx->ei, append);
}

void *runThread(void *arg);

}  // namespace

// Asks the socket rather than the configuration, so it also gives the real port when the system
// chose one for a bind to port 0. The result is in host order; 0 stands for a null manager, a
// closed socket or a failed query.
uint16_t fenlCW_NetMgr_localPort(const fenlCW_NetMgr *mgr) {
  struct sockaddr_in a;
  socklen_t len = sizeof a;
  if (!mgr || mgr->recvFd < 0 || getsockname(mgr->recvFd, reinterpret_cast<sockaddr *>(&a), &len))
    return 0;
  return ntohs(a.sin_port);
}

fenlCW_NetMgr *fenlCW_NetMgr_create(FenlContext *ctx, fenlCW_Hook hook, void *hookArg,
                                    const FenlConfig *first, const FenlConfig2 *second) {
  const bool blocks = first != nullptr;
  // Without a configuration of its own the manager works on the context's. c is writable because
  // the multicast interface chosen below is stored back into that record.
  FenlConfig *c = first ? const_cast<FenlConfig *>(first) : &ctx->cfg;
  const FenlConfig2 *d = second ? second : &ctx->cfg2;
  auto *m = static_cast<fenlCW_NetMgr *>(fenlCW_alloc(ctx, sizeof(fenlCW_NetMgr)));
  if (!m) {
    errno = 0;  // an out-of-memory failure: no system error of its own
    ErrorInfo_set(&ctx->ei, __FILE__, __LINE__, "Error in ErrorInfo init.", FENL_ERR_FAILURE);
    return nullptr;
  }
  memset(m, 0, sizeof *m);
  m->context = ctx;
  m->engine = ctx->engine;
  m->dlaEngine = ctx->dlaEngine;
  m->hook = hook;
  m->hookArg = hookArg;
  // After the memset the descriptors would be 0, which is a valid one; closeSockets on an early
  // failure would then close a descriptor that is not the manager's.
  m->recvFd = m->sendFd = m->wakeFd = -1;
  m->maxPktSize = c->maxPktSize;
  m->recvPort = c->recvPort;
  // Until this succeeds, errors go straight to the context's record, and the fail helper below
  // cannot be used because it destroys m->ei.
  if (!ErrorInfo_init(&m->ei)) {
    fenlCW_free(m);
    errno = 0;  // an out-of-memory failure: no system error of its own
    ErrorInfo_set(&ctx->ei, __FILE__, __LINE__, "Error in ErrorInfo init.", FENL_ERR_FAILURE);
    return nullptr;
  }
  // Common exit once m->ei exists. The error is copied to the context before m->ei is destroyed; a
  // null append means that the caller has already copied it, usually because its log line prints
  // the context's text.
  auto fail = [&](const char *append) -> fenlCW_NetMgr * {
    if (append) copyToContext(m, append);
    closeSockets(m);
    ErrorInfo_destroy(&m->ei);
    fenlCW_free(m);
    return nullptr;
  };
  m->recvFd = openUdp(&m->ei, __FILE__, __LINE__);
  if (m->recvFd < 0) return fail(" Error: creating NetMgr Thread Read Socket");
  // One socket both receives and sends unless a separate send port is configured below. The send
  // options further down therefore act on whichever descriptor sendFd holds by then.
  m->sendFd = m->recvFd;
  // Must come before bindPort: the option has no effect on a bind that has already been made.
  if (setInt(m->recvFd, SOL_SOCKET, SO_REUSEADDR, c->reuseAddr != 0) != 0) {
    ErrorInfo_set(&m->ei, __FILE__, __LINE__, "Error setting SO_REUSEADDR option",
                  FENL_ERR_FAILURE);
    return fail(" Error: creating NetMgr Thread Read Socket");
  }
  if (lingerOff(m->recvFd) != 0)
    FENL_LOG_ERR(FENL_LOG_WARNING, FENL_LT_WARNING, "fenlCW_NetMgr_create()",
                 "failed to set SO_LINGER option off for _r_tep\n");
  if (!bindPort(m->recvFd, c->recvPort, &m->ei)) {
    copyToContext(m, " NetMgr: Error binding read side network address. ");
    FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_ERROR, "fenlCW_NetMgr_create()",
                 "NetMgr: Error binding read side network address\n  %s\n", ctx->ei.text);
    return fail(nullptr);
  }
  bool sendJoined = false;
  // As used in this function, bit 1 of netFlags turns multicast on, bit 2 loops sent multicast
  // back to the host, and bit 4 asks for the manager's own packets to be dropped.
  if (c->netFlags & 1) {
    if (c->mcastInterface == 0) {
      // Nothing found leaves 0: the joins then take the default interface.
      c->mcastInterface = NetMgr_setMulticastInterface(d->ipMultInterface, &m->ei);
      if (c->mcastInterface == 0)
        FENL_LOG_ERR(FENL_LOG_WARNING, FENL_LT_WARNING, "fenlCW_NetMgr_create()", "%s\n",
                     m->ei.text);
    }
    // The list ends at its first 0 or after 64 entries. Addresses go into s_addr unchanged, so
    // they are in network order. One failed join fails the whole creation, and closing the socket
    // then leaves the groups already joined.
    for (int i = 0; i < 64 && c->recvAddresses[i] != 0; ++i) {
      struct ip_mreq mr;
      mr.imr_multiaddr.s_addr = c->recvAddresses[i];
      mr.imr_interface.s_addr = c->mcastInterface;
      if (setsockopt(m->recvFd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) != 0) {
        ErrorInfo_set(&m->ei, __FILE__, __LINE__, "Error registering for multicast address",
                      FENL_ERR_FAILURE);
        copyToContext(m, "\n Could not set receive multicast address\n");
        FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_ERROR, "fenlCW_NetMgr_create()",
                     "NetMgr: Could not set receive multicast address\n  %s\n", ctx->ei.text);
        return fail(nullptr);
      }
      // Remembers that the group sent to is also received, the case in which the manager's own
      // packets can come back to it.
      if (c->recvAddresses[i] == c->sendAddress) sendJoined = true;
    }
  }
  m->mcastInterface = c->mcastInterface;
  // The two arbitration sockets share recvPort: each takes only the groups
  // it joined, not every group of the port that the host joined.
  if (m->dlaEngine && (c->netFlags & 1)) setInt(m->recvFd, IPPROTO_IP, IP_MULTICAST_ALL, 0);
  // A size outside the range, or one the system does not grant, is logged and creation goes on
  // with the buffer the socket has.
  if (c->rcvBufKB == 0 || c->rcvBufKB > 2147482) {
    FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_INTERNAL, "fenlCW_NetMgr_create()",
                 "invalid SO_RCVBUF size %d\n", int(c->rcvBufKB));
  } else if (!setBuffer(m->recvFd, SO_RCVBUF, c->rcvBufKB * 1024u)) {
    FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_INTERNAL, "fenlCW_NetMgr_create()",
                 "unable to set SO_RCVBUF size\n");
  }
  // This records the size asked for, not the size that setBuffer read back.
  ctx->rcvBufBytes = c->rcvBufKB * 1024u;
  // With recvPort 7500, a sendBindPort of 0 or 7500 keeps the shared socket, while 7501 opens a
  // second one bound to 7501.
  if (c->sendBindPort != 0 && c->sendBindPort != c->recvPort) {
    m->sendFd = openUdp(&m->ei, __FILE__, __LINE__);
    if (m->sendFd < 0) {
      m->sendFd = m->recvFd;
      return fail("\n Error: creating NetMgr Thread write socket");
    }
    if (c->reuseAddr) setInt(m->sendFd, SOL_SOCKET, SO_REUSEADDR, 1);
    if (!bindPort(m->sendFd, c->sendBindPort, &m->ei)) {
      copyToContext(m, nullptr);
      FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_ERROR, "fenlCW_NetMgr_create()",
                   "NetMgr: Error binding write side network address\n");
      return fail(nullptr);
    }
  }
  if (c->netFlags & 1) {
    struct in_addr ifa;
    // Already in network order. 0 is INADDR_ANY and leaves the choice of outgoing interface to the
    // system.
    ifa.s_addr = d->mcastSendInterface;
    if (setsockopt(m->sendFd, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa) != 0) {
      ErrorInfo_set(&m->ei, __FILE__, __LINE__,
                    "Error setting default interface for multicast packets ", FENL_ERR_FAILURE);
      copyToContext(m, nullptr);
      FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_ERROR, "fenlCW_NetMgr_create()",
                   "NetMgr: Error setting default multicast interface 0x%x.\n  %s\n",
                   d->mcastSendInterface, ctx->ei.text);
      return fail(nullptr);
    }
    if (setInt(m->sendFd, IPPROTO_IP, IP_MULTICAST_TTL, c->mcastTtl) != 0) {
      ErrorInfo_set(&m->ei, __FILE__, __LINE__, "Error setting ttl for multicast packets ",
                    FENL_ERR_FAILURE);
      copyToContext(m, nullptr);
      FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_ERROR, "fenlCW_NetMgr_create()",
                   "NetMgr: Error setting ttl for multicast packets %d.\n  %s\n", int(c->mcastTtl),
                   ctx->ei.text);
      return fail(nullptr);
    }
    // All three conditions must hold. With the send group joined, both ports 7500 and netFlags 7
    // this gives 1; with sendBindPort 0 or netFlags 3 it gives 0 and the receive thread compares
    // no sources.
    m->dropOwn = sendJoined && c->sendBindPort == c->recvPort && (c->netFlags & 4) ? 1 : 0;
  } else {
    // Without this option the system refuses to send to a broadcast address.
    setInt(m->sendFd, SOL_SOCKET, SO_BROADCAST, 1);
  }
  if (lingerOff(m->sendFd) != 0)
    FENL_LOG_ERR(FENL_LOG_WARNING, FENL_LT_WARNING, "fenlCW_NetMgr_create()",
                 "failed to set SO_LINGER option off for _w_tep\n");
  if (setInt(m->sendFd, IPPROTO_IP, IP_MULTICAST_LOOP, (c->netFlags & 2) ? 1 : 0) != 0)
    FENL_LOG_ERR(FENL_LOG_WARNING, FENL_LT_WARNING, "fenlCW_NetMgr_create()",
                 "failed to set USELOOPBACK option off for _w_tep\n");
  if (c->sndBufKB == 0 || c->sndBufKB > 2147482) {
    FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_INTERNAL, "fenlCW_NetMgr_create()",
                 "invalid SO_SNDBUF size %d\n", int(c->sndBufKB));
  } else if (!setBuffer(m->sendFd, SO_SNDBUF, c->sndBufKB * 1024u)) {
    FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_INTERNAL, "fenlCW_NetMgr_create()",
                 "unable to set SO_SNDBUF size to %d\n", int(c->sndBufKB));
  }
  ctx->sndBufBytes = c->sndBufKB * 1024u;
  // The receive thread polls this descriptor together with the socket and without a timeout, so it
  // has to exist before the thread starts. It is how fenlCW_NetMgr_destroy ends that wait.
  m->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m->wakeFd < 0) {
    ErrorInfo_set(&m->ei, __FILE__, __LINE__, "Error creating the wake-up event", FENL_ERR_FAILURE);
    return fail(" Error: creating NetMgr Thread Read Socket");
  }
  // Clears the code that a tolerated failure, such as no multicast interface found, may have left
  // behind in a creation that succeeded.
  ErrorInfo_setCode(&m->ei, 0);
  // The port that counts as this manager's own in the receive thread: the one really bound when a
  // configuration was passed in, otherwise the context's ppPort.
  m->ownPort = blocks ? fenlCW_NetMgr_localPort(m) : c->ppPort;
  return m;
}

// Starts the receive thread of a manager that create has made. The test failure is chosen by
// comparing with ctx->netMgr, so the main manager must be stored there first. On failure started
// stays 0 and the manager remains the caller's to destroy.
int fenlCW_NetMgr_construct(fenlCW_NetMgr *m) {
  const uint32_t which = m->context->netMgr == m ? FENLCW_FAIL_MAIN_THREAD : FENLCW_FAIL_PP_THREAD;
  int rc =
      fenlCW_takeTestFailure(which) ? EAGAIN : pthread_create(&m->thread, nullptr, runThread, m);
  if (rc != 0) {
    // pthread_create returns its error instead of setting errno, so it is stored there before the
    // error record is filled.
    errno = rc;
    ErrorInfo_set(&m->ei, __FILE__, __LINE__, "Error creating NetMgr Thread", FENL_ERR_FAILURE);
    copyToContext(m, nullptr);
    FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_ERROR, "fenlCW_NetMgr_construct",
                 "Error Creating NetMgr Thread: %d\n", rc);
    return 0;
  }
  m->started = 1;
  return 1;
}

// Stops the thread and frees the manager; a null manager counts as success. The order is flag,
// wake-up, join, close: the thread uses the descriptors until it ends. It must be called from
// another thread, since a thread cannot join itself.
int fenlCW_NetMgr_destroy(fenlCW_NetMgr *m, fenl_Error *err) {
  if (!m) return 1;
  int ok = 1;
  __atomic_store_n(&m->exitFlag, 1u, __ATOMIC_RELEASE);
  if (m->wakeFd >= 0) {
    uint64_t one = 1;
    // The flag is already set, so the woken thread sees it. The event is not read anywhere, which
    // keeps it ready: a write made before the thread reaches poll is not lost.
    ssize_t w = write(m->wakeFd, &one, sizeof one);
    (void)w;
  }
  if (m->started) {
    int rc = pthread_join(m->thread, nullptr);
    if (rc != 0) {
      ok = 0;
      if (err) {
        snprintf(err->text, sizeof err->text, "Error Joining NetMgr Thread (0x%04x): %d",
                 unsigned(uintptr_t(m->thread) & 0xFFFF), rc);
        err->code = FENL_ERR_FAILURE;
        err->sysError = uint32_t(rc);
      }
      FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_ERROR, "~fenlCW_NetMgr()",
                   "Error Joining NetMgr Thread (0x%04x): %d\n",
                   unsigned(uintptr_t(m->thread) & 0xFFFF), rc);
    }
  }
  closeSockets(m);
  ErrorInfo_destroy(&m->ei);
  fenlCW_free(m);
  return ok;
}

// Uses up one reference of pkt whether or not the send succeeds, so a caller that wants to send
// the packet again must hold another one. dest holds the address in network order and the port in
// host order.
void NetMgr_sendPkt(fenlCW_NetMgr *m, fenlCW_NativePkt *pkt, const fenlE_Addr *dest) {
  fenlCW_NativePkt_toWire(pkt);
  uint8_t *wire = fenlCW_NativePkt_wire(pkt);
  const uint32_t start = m->context->openTime;
  // Written after toWire and on each send, so a retransmitted packet, which toWire leaves
  // untouched, gets it too. The bytes go out as they lie in memory, without a swap.
  memcpy(wire + 4, &start, 4);
  const uint32_t n = fenlCW_NativePkt_wireLength(pkt);
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = dest->address;
  to.sin_port = htons(dest->port);
  for (int tries = 0; tries < 100; ++tries) {
    ssize_t r =
        sendto(m->sendFd, wire, n, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to), sizeof to);
    if (r == ssize_t(n)) break;
    // A short send cannot happen on a datagram socket; only transient
    // failures are tried again (a bounded number of times).
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOBUFS)) continue;
    FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_ERROR, "NetMgr_sendPkt()",
                 "error writing to the network:\n  %s\n", strerror(errno));
    break;
  }
  fenlCW_NativePkt_release(pkt);
}

// Sends the buffer as it stands. Unlike NetMgr_sendPkt it does not convert the header, write the
// context's open time or release the packet, so the caller prepares the wire form and keeps its
// reference. Returns the bytes sent, or 0 for a null manager or a failed send.
uint32_t fenlCW_NetMgr_sendDLAPacket(fenlCW_NetMgr *m, fenlCW_NativePkt *pkt, uint32_t address,
                                     uint16_t port) {
  if (!m) return 0;
  const uint8_t *wire = fenlCW_NativePkt_wire(pkt);
  const uint32_t n = fenlCW_NativePkt_wireLength(pkt);
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address;
  to.sin_port = htons(port);
  for (int tries = 0; tries < 100; ++tries) {
    ssize_t r =
        sendto(m->sendFd, wire, n, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to), sizeof to);
    if (r == ssize_t(n)) return n;
    // Only a full buffer or an interruption is tried again, a bounded
    // number of times.
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOBUFS)) continue;
    break;
  }
  // Reached by a permanent error and also when all 100 tries failed.
  FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_ERROR, "fenlCW_NetMgr_sendDLAPacket()",
               "error writing to the network:\n  %s\n", strerror(errno));
  return 0;
}

namespace {

// A failed receive the thread carries on after.
bool transient(int e) {
  return e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS || e == ECONNREFUSED ||
         e == EHOSTUNREACH || e == ENOMEM;
}

// The loop holds at most one packet. A refused or failed receive keeps it for the next datagram;
// handing it on or releasing it sets pkt to null, and the next pass takes a new one from the pool.
void *runThread(void *arg) {
  auto *m = static_cast<fenlCW_NetMgr *>(arg);
  FenlContext *ctx = m->context;
  // The owner and the hook are set up on the thread itself, before it receives its first datagram.
  fenlCW_setThreadOwner(ctx);
  if (m->hook) m->hook(m->hookArg);
  const uint32_t cap = m->maxPktSize + FENL_HDR_LEN + 8;  // header in wire form and body
  fenlCW_NativePkt *pkt = nullptr;
  while (!loadFlag(&m->exitFlag)) {
    if (!pkt) {
      // The packet is taken before waiting, so while the pool is at its limit datagrams stay in
      // the socket's buffer. The thread then tries again, and looks at the exit flag, about every
      // 10 ms.
      pkt = fenlCW_NativePacketPool_get(ctx->pool, nullptr, m->maxPktSize, FENLCW_PKT_INBOUND);
      if (!pkt) {  // the pool is at its limit
        fenlCW_sleepMs(10);
        continue;
      }
    }
    struct pollfd pf[2];
    pf[0].fd = m->recvFd;
    pf[0].events = POLLIN;
    pf[1].fd = m->wakeFd;
    pf[1].events = POLLIN;
    int pr = poll(pf, 2, -1);
    if (loadFlag(&m->exitFlag)) break;
    if (pr < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOMEM) {
        fenlCW_sleepMs(10);
        continue;
      }
      FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_ERROR, "fenlCW_NetMgr_runThread()",
                   "error while reading from the network: %s\n", strerror(errno));
      break;
    }
    // poll would report a closed descriptor again at once on each pass, so the thread ends instead
    // of spinning.
    if (pf[0].revents & POLLNVAL) {
      FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_ERROR, "fenlCW_NetMgr_runThread()",
                   "error while reading from the network: %s\n", "socket closed");
      break;
    }
    // POLLERR is let through because the receive call fetches and clears the socket's pending
    // error; skipping it would make poll return immediately again.
    if (!(pf[0].revents & (POLLIN | POLLERR))) continue;
    struct sockaddr_in from;
    socklen_t fromLen = sizeof from;
    uint8_t *wire = fenlCW_NativePkt_wire(pkt);
    // The datagram is written from buffer + 8 on, so those 8 bytes are taken off: a 1448-byte
    // buffer has room for 1440, or for cap if that is smaller.
    const uint32_t room = pkt->bufferSize - 8 < cap ? pkt->bufferSize - 8 : cap;
    // MSG_TRUNC makes the call return the datagram's full length even when it was cut, which the
    // length check below relies on. MSG_DONTWAIT matters because poll can report data that is then
    // discarded; a blocked receive would not notice the wake-up event.
    ssize_t n = recvfrom(m->recvFd, wire, room, MSG_TRUNC | MSG_DONTWAIT,
                         reinterpret_cast<sockaddr *>(&from), &fromLen);
    if (loadFlag(&m->exitFlag)) break;
    if (n < 0) {
      const int e = errno;
      if (e == EBADF || e == ENOTSOCK) {  // the socket itself is gone
        FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_ERROR, "fenlCW_NetMgr_runThread()",
                     "error while reading from the network: %s\n", strerror(e));
        break;
      }
      // Anything else is carried on after (the packet is kept for the next
      // datagram); an unexpected error is logged once and paced so that a
      // repeating one cannot spin the thread.
      if (!transient(e)) {
        if (__atomic_fetch_add(&m->otherErrors, 1, __ATOMIC_RELAXED) == 0)
          FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_ERROR, "fenlCW_NetMgr_runThread()",
                       "error while reading from the network: %s\n", strerror(e));
        fenlCW_sleepMs(10);
      }
      // Counts each failure the thread carries on after, including the unexpected ones handled
      // just above.
      bump(&m->transientErrors);
      continue;
    }
    // With a room of 1440, a 2000-byte datagram has 1440 bytes stored but n is 2000, so it is
    // dropped; one of exactly 1440 passes.
    if (uint64_t(n) > room) {  // longer than any packet: dropped and counted
      bump(&m->oversized);
      char who[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &from.sin_addr, who, sizeof who);
      FENL_LOG_ERR(FENL_LOG_WARNING, FENL_LT_WARNING, "fenlCW_NetMgr_runThread()",
                   "datagram of %d bytes from %s dropped (longer than %d)\n", int(n), who,
                   int(room));
      continue;
    }
    if (m->dlaEngine) {
      // Arbitration: its own header checks and conversion; the receiving
      // port is the key, so one group carries one source.
      if (!fenlDLA_toMemory(pkt, uint32_t(n))) {
        bump(&m->refused);
        continue;
      }
      FENLhdr *hdr = fenlCW_NativePkt_hdr(pkt);
      m->lastSrcAddress = from.sin_addr.s_addr;
      // The sender's port is taken from the converted header, not from the UDP source port.
      m->lastSrcPort = hdr->port;
      // The address alone would also match other programs on this host, so the port in the header
      // has to be the manager's own as well.
      if (m->dropOwn && from.sin_addr.s_addr == m->mcastInterface && hdr->port == m->ownPort) {
        fenlCW_NativePkt_release(pkt);
        pkt = nullptr;
        continue;
      }
      const fenlE_Addr src = {from.sin_addr.s_addr, hdr->port, m->ownPort};
      // Set before the hand-over: after the next call the packet is no longer this thread's to
      // touch.
      pkt->source = src;
      bump(&m->received);
      fenl_DLA_arbitratePacket(m->dlaEngine, pkt, m->recvPort);
      pkt = nullptr;
      continue;
    }
    // Both receive threads of a context count refused datagrams in the
    // engine's one counter: each adds its count atomically.
    uint32_t refused = 0;
    if (!fenlCW_NativePkt_toMemory(pkt, uint32_t(n), &refused)) {
      if (refused && m->engine)
        __atomic_fetch_add(fenl_Engine_inboundDropCounter(m->engine), refused, __ATOMIC_RELAXED);
      continue;
    }
    FENLhdr *hdr = fenlCW_NativePkt_hdr(pkt);
    m->lastSrcAddress = from.sin_addr.s_addr;
    m->lastSrcPort = hdr->port;
    if (m->dropOwn && from.sin_addr.s_addr == m->mcastInterface && hdr->port == m->ownPort) {
      // The engine is told of the dropped packet, which does not reach fenl_Engine_receive.
      if (m->engine) fenl_Engine_ownPacket(m->engine);
      fenlCW_NativePkt_release(pkt);
      pkt = nullptr;
      continue;
    }
    const fenlE_Addr src = {from.sin_addr.s_addr, hdr->port, m->ownPort};
    pkt->source = src;
    bump(&m->received);
    if (m->engine)
      fenl_Engine_receive(m->engine, pkt, &src);
    else
      fenlCW_NativePkt_release(pkt);
    pkt = nullptr;
  }
  // Leaving by a break can still hold the unused packet. Giving it back needs the pool, which must
  // therefore outlive this thread.
  if (pkt) fenlCW_NativePkt_release(pkt);
  FENL_LOG_ERR(FENL_LOG_WARNING, FENL_LT_WARNING, "fenlCW_NetMgr_runThread()",
               "NetMgr (0x%04x) was flagged to exit\n",
               unsigned(uintptr_t(pthread_self()) & 0xFFFF));
  return nullptr;
}

// ---- interface list ----

struct Iface {
  // The position in the list as text, so a configured "1" selects the second IPv4 entry. The four
  // address fields are in network order.
  std::string name;
  uint32_t address, broadcast, netmask, network, flags;
};

bool listInterfaces(std::vector<Iface> &out) {
  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  for (struct ifaddrs *i = list; i; i = i->ifa_next) {
    // Other address families are skipped and take no number. An interface with two IPv4 addresses
    // appears as two entries.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    Iface f;
    f.name = std::to_string(out.size());
    f.address = reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr;
    f.netmask =
        i->ifa_netmask ? reinterpret_cast<sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr : 0;
    // The broadcast address shares its storage with the peer address of a point-to-point link, so
    // it is read only when the flag says that it is one.
    f.broadcast = ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr)
                      ? reinterpret_cast<sockaddr_in *>(i->ifa_broadaddr)->sin_addr.s_addr
                      : 0;
    f.network = f.address & f.netmask;
    // The system's flags are mapped to fixed bits: an interface that is up with broadcast and
    // multicast gives 1 + 2 + 4 = 7, a loopback that is up without multicast 1 + 8 = 9. Bit 4 is
    // the one NetMgr_setMulticastInterface tests.
    f.flags = ((i->ifa_flags & IFF_UP) ? 1u : 0u) | ((i->ifa_flags & IFF_BROADCAST) ? 2u : 0u) |
              ((i->ifa_flags & IFF_MULTICAST) ? 4u : 0u) |
              ((i->ifa_flags & IFF_LOOPBACK) ? 8u : 0u) |
              ((i->ifa_flags & IFF_POINTOPOINT) ? 0x10u : 0u);
    out.push_back(f);
  }
  freeifaddrs(list);
  return true;
}

std::string dotted(uint32_t a) {
  struct in_addr x;
  x.s_addr = a;
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &x, buf, sizeof buf);
  return buf;
}

uint32_t match(const std::vector<Iface> &list, const char *text, uint32_t a) {
  for (const Iface &f : list)
    if (f.name == text || f.address == a || f.network == a || (f.broadcast && f.broadcast == a))
      return f.address;
  return 0;
}

std::string listing(const std::vector<Iface> &list) {
  std::string s;
  char buf[256];
  for (const Iface &f : list) {
    snprintf(buf, sizeof buf, "\nInterface %s (0x%x), add=%s,", f.name.c_str(), f.flags,
             dotted(f.address).c_str());
    s += buf;
    s += " bcast=" + dotted(f.broadcast) + ",";
    s += " nwMask=" + dotted(f.netmask) + ",";
    s += " nwAddr=" + dotted(f.network);
  }
  return s;
}

// Allocated with malloc because the receiver releases the text with free. Null when memory runs
// out.
char *dupText(const std::string &s) {
  char *p = static_cast<char *>(malloc(s.size() + 1));
  if (p) memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Never destroyed: a channel's threads may still read it while the process
// exits.
std::mutex g_networksMutex;
std::string &g_networksFile = *new std::string("/etc/networks");

// Returns a copy made under the lock, so the file can be read without holding it while
// fenlCW_setNetworksFile changes the path.
std::string networksFile() {
  std::lock_guard<std::mutex> l(g_networksMutex);
  return g_networksFile;
}

// The network number of a name or alias in the networks file (first line
// wins), in host order.
bool lookupNetwork(const char *name, uint32_t *number) {
  FILE *f = fopen(networksFile().c_str(), "re");
  if (!f) return false;
  char line[1024];
  bool found = false;
  while (!found && fgets(line, sizeof line, f)) {
    if (char *hash = strchr(line, '#')) *hash = '\0';
    char *save = nullptr;
    char *netName = strtok_r(line, " \t\r\n", &save);
    char *num = netName ? strtok_r(nullptr, " \t\r\n", &save) : nullptr;
    if (!num) continue;
    bool named = strcmp(netName, name) == 0;
    for (int aliases = 0; !named && aliases < 34; ++aliases) {
      char *alias = strtok_r(nullptr, " \t\r\n", &save);
      if (!alias) break;
      named = strcmp(alias, name) == 0;
    }
    // A matching line whose number does not parse leaves found at 0, and the search goes on with
    // the next line.
    if (named) found = fenlCW_parseNetwork(num, number) != 0;
  }
  fclose(f);
  return found;
}

// A network number moved up until its first part is the address's first
// byte, in network order.
uint32_t leftAligned(uint32_t n) {
  while (n != 0 && n < 0x1000000u) n <<= 8;
  return htonl(n);
}

}  // namespace

// Turns an interface number, address, network or host name into the address of a local interface,
// in network order, or 0. On failure *errorText gets a message listing the interfaces, which the
// caller frees; it can be null when memory ran out.
uint32_t fenlGetInterfaces(const char *text, char **errorText) {
  if (errorText) *errorText = nullptr;
  std::vector<Iface> list;
  if (!listInterfaces(list)) {
    if (errorText) *errorText = dupText("fenlGetInterfaces() did not return interfaces\n");
    return 0;
  }
  char host[256];
  if (!text || !*text) {
    if (gethostname(host, sizeof host) != 0) host[0] = '\0';
    // gethostname may leave a name that was cut off without its terminator.
    host[sizeof host - 1] = '\0';
    text = host;
  }
  struct in_addr parsed;
  if (inet_pton(AF_INET, text, &parsed) != 1) {
    uint32_t a = 0;
    uint32_t net = 0;
    // The networks file is asked before the host lookup, so a name known to both means the
    // network.
    if (lookupNetwork(text, &net)) {
      a = leftAligned(net);
    } else {
      struct addrinfo hints, *res = nullptr;
      memset(&hints, 0, sizeof hints);
      hints.ai_family = AF_INET;
      if (getaddrinfo(text, nullptr, &hints, &res) == 0 && res) {
        a = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr.s_addr;
        freeaddrinfo(res);
      }
    }
    // a is still 0 when neither lookup knew the text; the call is made all the same because the
    // text may be an interface number.
    uint32_t r = match(list, text, a);
    if (!r && errorText) {
      char buf[512];
      snprintf(buf, sizeof buf,
               "Network alias , hostname or IP address (%s, %u) could not be resolved\n"
               " Available interfaces are: \n",
               text, a);
      *errorText = dupText(buf + listing(list));
    }
    return r;
  }
  uint32_t r = match(list, text, parsed.s_addr);
  uint32_t net = 0, aligned = 0;
  if (!r && fenlCW_parseNetwork(text, &net)) {
    aligned = leftAligned(net);
    r = match(list, text, aligned);
  }
  if (!r && errorText) {
    char buf[256];
    snprintf(buf, sizeof buf,
             "Network or IP (%u) address could not be resolved\nAvailable interfaces are: \n",
             aligned);
    *errorText = dupText(buf + listing(list));
  }
  return r;
}

uint32_t NetMgr_setMulticastInterface(const char *text, ErrorInfo *ei) {
  char *why = nullptr;
  const uint32_t a = fenlGetInterfaces(text, &why);
  char buf[900];
  if (a == 0) {
    snprintf(buf, sizeof buf, "NetMgr_setMulticastInterface: %s", why ? why : "fenlGetNetwork()");
    free(why);
    // The lookups may have left a value in errno that has nothing to do with this message.
    errno = 0;
    ErrorInfo_set(ei, __FILE__, __LINE__, buf, FENL_ERR_FAILURE);
    return 0;
  }
  free(why);
  std::vector<Iface> list;
  // fenlGetInterfaces returns just the address, so the list is read again for the flags. An
  // interface that has gone in between ends in the "was not found" message below.
  listInterfaces(list);
  for (const Iface &f : list) {
    if (f.address != a) continue;
    if (f.flags & 4) return a;
    snprintf(buf, sizeof buf,
             "NetMgr_setMulticastInterface: The %s %s (%s), does not have IP multicast enabled.",
             "config option.ipMultInterface", text ? text : "", dotted(a).c_str());
    errno = 0;
    ErrorInfo_set(ei, __FILE__, __LINE__, buf, FENL_ERR_FAILURE);
    return 0;
  }
  snprintf(buf, sizeof buf,
           "NetMgr_setMulticastInterface: The %s %s (%s), was not found with IP multicast enabled.",
           "config option.ipMultInterface, a matching interface", text ? text : "",
           dotted(a).c_str());
  errno = 0;
  ErrorInfo_set(ei, __FILE__, __LINE__, buf, FENL_ERR_FAILURE);
  return 0;
}

// A null path restores the default. The path is copied, and the next lookup uses it.
void fenlCW_setNetworksFile(const char *path) {
  std::lock_guard<std::mutex> l(g_networksMutex);
  g_networksFile = path ? path : "/etc/networks";
}

// Reads one to four parts separated by dots, each decimal, octal after a leading 0 or hexadecimal
// after 0x, into a number in host order. *number is written only on success. The parts are not
// padded: "10.1" gives 0x0A01, and leftAligned does the moving up.
int fenlCW_parseNetwork(const char *text, uint32_t *number) {
  uint32_t value = 0;
  int parts = 0;
  const char *p = text;
  for (;;) {
    // Reached again after each dot, so both "1.2.3.4.5" and "1.2.3.4." are refused.
    if (parts == 4) return 0;
    uint32_t base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
      base = 16;
      p += 2;
    } else if (p[0] == '0' && p[1] >= '0' && p[1] <= '9') {
      base = 8;
      ++p;
    }
    uint32_t part = 0;
    int digits = 0;
    for (;; ++p, ++digits) {
      uint32_t d;
      if (*p >= '0' && *p <= '9')
        d = uint32_t(*p - '0');
      else if (base == 16 && *p >= 'a' && *p <= 'f')
        d = uint32_t(*p - 'a' + 10);
      else if (base == 16 && *p >= 'A' && *p <= 'F')
        d = uint32_t(*p - 'A' + 10);
      else
        break;
      // Refuses digits that the base does not have, such as the 8 in "08".
      if (d >= base) return 0;
      part = part * base + d;
      // Checked after each digit, so a long run of digits is refused before part can overflow.
      if (part > 0xFF) return 0;
    }
    if (digits == 0 && base != 8) return 0;  // "0" alone reads as octal with no more digits
    // "192.168.1" builds up as 192, then 49320, then 12625921, which is 0xC0A801.
    value = (value << 8) | part;
    ++parts;
    if (*p == '.') {
      ++p;
      continue;
    }
    while (*p == ' ' || *p == '\t') ++p;
    // Blanks may follow the number, but other trailing text makes the whole input invalid.
    if (*p != '\0') return 0;
    break;
  }
  *number = value;
  return 1;
}
