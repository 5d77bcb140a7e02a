#include "peer/TcpPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <ifaddrs.h>
#endif
#include <unistd.h>
#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <sys/time.h>
#endif

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <initializer_list>
#include <mutex>

#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif

namespace q3peer {

const char* const kTcpTables[2] = {"/proc/net/tcp", "/proc/net/tcp6"};

namespace {

std::atomic<uint64_t> recordsRead{0};

// One side of a TCP connection as the kernel's tables print it: four
// 32-bit words of the address in their raw (network) byte order, as read
// back by %X on this host, and the port.
struct TableEnd {
  uint32_t words[4];
  unsigned port;
};

bool SameEnd(const TableEnd& a, const TableEnd& b) {
  return a.port == b.port && std::memcmp(a.words, b.words, sizeof a.words) == 0;
}

// An IPv4 end as /proc/net/tcp prints it (word 3 only) or as /proc/net/tcp6
// prints it (mapped: ::ffff:a.b.c.d).
TableEnd EndOf(const sockaddr_in& in, bool six) {
  TableEnd e;
  std::memset(&e, 0, sizeof e);
  e.port = ntohs(in.sin_port);
  if (six) e.words[2] = htonl(0xFFFFu);
  e.words[3] = in.sin_addr.s_addr;
  return e;
}

bool ParseTableEnd(const char* text, bool six, TableEnd* e) {
  std::memset(e, 0, sizeof *e);
  size_t digits = six ? 32 : 8;
  for (size_t i = 0; i < digits; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  if (text[digits] != ':') return false;
  for (size_t w = 0; w < digits / 8; ++w) {
    char word[9];
    std::memcpy(word, text + 8 * w, 8);
    word[8] = '\0';
    e->words[six ? w : 3] = static_cast<uint32_t>(std::strtoul(word, nullptr, 16));
  }
  char* end = nullptr;
  unsigned long port = std::strtoul(text + digits + 1, &end, 16);
  if (end == text + digits + 1 || port > 0xFFFF) return false;
  e->port = static_cast<unsigned>(port);
  return true;
}

bool Ends(int fd, sockaddr_in* self, sockaddr_in* peer) {
  socklen_t selfSize = sizeof *self, peerSize = sizeof *peer;
  return fd >= 0 && getsockname(fd, reinterpret_cast<sockaddr*>(self), &selfSize) == 0 &&
         getpeername(fd, reinterpret_cast<sockaddr*>(peer), &peerSize) == 0 && self->sin_family == AF_INET &&
         peer->sin_family == AF_INET;
}

}  // namespace

namespace {

// What one line of the tables says of the connection self-peer.
enum class Row { kOther, kOwn, kListener };

// Whether a socket without an inode in this state waits to be accepted (it
// is listed with its listener's user), rather than being what is left of a
// closed one (FIN_WAIT1, FIN_WAIT2, TIME_WAIT and the rest), which names no
// user: whoever held it, a listener at its port says nothing of them.
bool WaitsToBeAccepted(unsigned state) {
  const unsigned kEstablished = 1, kSynRecv = 3;
  return state == kEstablished || state == kSynRecv;
}

// The kind of the line, its owner, and whether it carries an inode (a
// closed connection's remains, TIME_WAIT or an orphan's FIN_WAIT2, carry
// none and are listed with uid 0), and its state. The heading and bad lines
// are kOther.
Row ReadRow(const char* line, bool six, const sockaddr_in& self, const sockaddr_in& peer, long* uid,
            unsigned long* inode, unsigned* stateOut = nullptr) {
  // "  sl: local rem st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode"
  char local[40], remote[40];
  unsigned state = 0;
  unsigned long owner = 0, node = 0;
  int fields = std::sscanf(line, " %*u: %39s %39s %x %*s %*s %*s %lu %*s %lu", local, remote, &state, &owner,
                           &node);
  if (fields < 4) return Row::kOther;
  // A user id is 32 bits ("-1" would read as the largest number).
  if (owner > 0xFFFFFFFFul || owner > static_cast<unsigned long>(LONG_MAX)) return Row::kOther;
  TableEnd l, r;
  if (!ParseTableEnd(local, six, &l) || !ParseTableEnd(remote, six, &r)) return Row::kOther;
  *uid = static_cast<long>(owner);
  *inode = fields >= 5 ? node : 0;
  if (stateOut != nullptr) *stateOut = state;
  // The peer's end of this very connection.
  const unsigned kListen = 0x0A;
  if (state != kListen && SameEnd(l, EndOf(peer, six)) && SameEnd(r, EndOf(self, six))) return Row::kOwn;
  // Its listener: on the peer's address or on all IPv4 addresses. An IPv6
  // listener on :: may take IPv6 only (the table does not say), and another
  // user's IPv4 listener may then hold the same port: it answers for
  // nothing here.
  sockaddr_in anyAddress = peer;
  anyAddress.sin_addr.s_addr = INADDR_ANY;
  if (state == kListen && (SameEnd(l, EndOf(peer, six)) || SameEnd(l, EndOf(anyAddress, six)))) return Row::kListener;
  return Row::kOther;
}

}  // namespace

bool TcpTableUid(const char* line, bool six, const sockaddr_in& self, const sockaddr_in& peer, long* uid,
                 bool* exact) {
  long owner = -1;
  unsigned long inode = 0;
  Row row = ReadRow(line, six, self, peer, &owner, &inode);
  if (row == Row::kOther) return false;
  // What is left of a closed connection names no user, least of all root.
  if (owner == 0 && inode == 0) return false;
  *uid = owner;
  *exact = row == Row::kOwn;
  return true;
}

#ifdef __linux__
namespace {

// Whether this host routes the IPv4 address to itself (a local route, as
// address pools and any-address set-ups add on the loopback device): 1 when
// it does, 0 when not, -1 when the kernel cannot be asked.
int RouteIsLocal(uint32_t address) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  timeval wait = {1, 0};  // the kernel answers at once; never wait long
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  struct {
    nlmsghdr head;
    rtmsg route;
    rtattr dstHead;
    uint32_t dst;
  } ask;
  std::memset(&ask, 0, sizeof ask);
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = RTM_GETROUTE;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.head.nlmsg_seq = 1;
  ask.route.rtm_family = AF_INET;
  ask.route.rtm_dst_len = 32;
  ask.dstHead.rta_type = RTA_DST;
  ask.dstHead.rta_len = RTA_LENGTH(sizeof ask.dst);
  ask.dst = address;
  sockaddr_nl kernel;
  std::memset(&kernel, 0, sizeof kernel);
  kernel.nl_family = AF_NETLINK;
  int result = -1;
  if (sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof ask)) {
    alignas(nlmsghdr) char buffer[8192];
    ssize_t n;
    do n = recv(fd, buffer, sizeof buffer, 0);
    while (n < 0 && errno == EINTR);
    size_t left = n > 0 ? static_cast<size_t>(n) : 0;
    for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != ask.head.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
        int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        // No route to it at all: not this host's.
        if (error == ENETUNREACH || error == EHOSTUNREACH) result = 0;
        break;
      }
      if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) break;
      result = static_cast<const rtmsg*>(NLMSG_DATA(h))->rtm_type == RTN_LOCAL ? 1 : 0;
      break;
    }
  }
  close(fd);
  return result;
}

}  // namespace
#endif

bool AddressOfThisHost(uint32_t address) {
  uint32_t host = ntohl(address);
  if ((host >> 24) == 127 || host == INADDR_ANY) return true;
#ifdef _WIN32
  return false;
#else
  ifaddrs* list = nullptr;
  // Not knowing this host's addresses, the address counts as one of them:
  // its peer is then checked rather than trusted.
  if (getifaddrs(&list) != 0) return true;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    found = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == address;
  }
  freeifaddrs(list);
#ifdef __linux__
  // An address on no interface may still be this host's: a local route
  // delivers it here.
  if (!found) found = RouteIsLocal(address) == 1;
#endif
  return found;
#endif
}

namespace {
bool PeerEndOnThisHost(const sockaddr_in& self, const sockaddr_in& peer);
}  // namespace

bool TcpPeerOnThisHost(int fd) {
  sockaddr_in self, peer;
  socklen_t selfSize = sizeof self, peerSize = sizeof peer;
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfSize) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 || peer.sin_family != AF_INET)
    return true;
  if (self.sin_family == AF_INET && self.sin_addr.s_addr == peer.sin_addr.s_addr) return true;
  if (AddressOfThisHost(peer.sin_addr.s_addr)) return true;
  // Whatever its address, a peer whose own end of this connection the
  // kernel lists among this host's sockets is on this host.
  return self.sin_family == AF_INET && PeerEndOnThisHost(self, peer);
}

namespace {

// The uid of the peer's end of the connection self-peer in the open tables
// (each read again from its start, through the descriptor: a buffered
// stream could be moved back within stale bytes), else, for a server
// connected to, of its listener; -1 when neither is listed. An accepted
// peer's lookup ends at its own row, which answers only with an inode.
// Lines are cut at 511 bytes.
// *own (when given) gets the peer's own row, when it is found at all.
long ScanTables(const int files[2], const sockaddr_in& self, const sockaddr_in& peer, PeerSide side,
                TcpSocket* own = nullptr) {
  long listener = -1;
  for (bool six : {false, true}) {
    int f = files[six ? 1 : 0];
    if (f < 0 || lseek(f, 0, SEEK_SET) != 0) continue;
    char chunk[16384];
    char line[512];
    size_t used = 0;
    bool more = true;
    while (more) {
      ssize_t n = read(f, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      more = n > 0;
      size_t count = n > 0 ? static_cast<size_t>(n) : 0;
      for (size_t i = 0; i <= count; ++i) {
        bool end = i == count ? !more && used > 0 : chunk[i] == '\n';
        if (!end) {
          if (i < count && used < sizeof line - 1) line[used++] = chunk[i];
          continue;
        }
        line[used] = '\0';
        used = 0;
        recordsRead.fetch_add(1, std::memory_order_relaxed);
        if (side == PeerSide::kAccepted) {
          long uid = -1;
          unsigned long inode = 0;
          if (ReadRow(line, six, self, peer, &uid, &inode) == Row::kOwn) {
            if (own != nullptr) *own = TcpSocket{uid, inode};
            return inode != 0 ? uid : -1;
          }
          continue;
        }
        long uid = -1;
        unsigned long inode = 0;
        unsigned state = 0;
        const Row row = ReadRow(line, six, self, peer, &uid, &inode, &state);
        if (row == Row::kOwn) {
          if (inode != 0) return uid;
          // A closed end settles it: its owner is unknown.
          if (!WaitsToBeAccepted(state)) return -1;
          if (uid != 0) return uid;
          continue;
        }
        if (row == Row::kListener && listener < 0 && (uid != 0 || inode != 0)) listener = uid;
      }
    }
  }
  return listener;
}

int OpenTable(const char* path) { return open(path, O_RDONLY | O_CLOEXEC); }

// The file a descriptor kept open was opened as (device and inode), so
// that a number the host closed and handed to another file (a connection
// accepted next, say) is never taken for ours: read from, written to, or
// closed.
struct Kept {
  unsigned long long dev = 0, ino = 0;
};

Kept KeptAs(int fd) {
  struct stat st;
  Kept kept;
  if (fd >= 0 && fstat(fd, &st) == 0) {
    kept.dev = st.st_dev;
    kept.ino = st.st_ino;
  }
  return kept;
}

bool StillKept(int fd, const Kept& kept) {
  struct stat st;
  return fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == kept.dev && st.st_ino == kept.ino;
}

// The peer's own row of the connection self-peer in the open tables.
bool TablesPeerEnd(const int files[2], const sockaddr_in& self, const sockaddr_in& peer, TcpSocket* found) {
  TcpSocket own = {-1, 0};
  ScanTables(files, self, peer, PeerSide::kAccepted, &own);
  if (own.uid < 0) return false;
  *found = own;
  return true;
}

}  // namespace

#ifdef __linux__
namespace {

// A netlink socket of the kernel's socket diagnostics, -1 when there is none.
int OpenDiag() {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return -1;
  timeval wait = {1, 0};  // the kernel answers at once; never wait long
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return fd;
}

// Whether the kept number is still the socket of the diagnostics opened as
// `kept`.
bool StillDiag(int fd, const Kept& kept) {
  int domain = 0, protocol = 0;
  socklen_t n = sizeof domain, m = sizeof protocol;
  return StillKept(fd, kept) && getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &n) == 0 && domain == AF_NETLINK &&
         getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &m) == 0 && protocol == NETLINK_SOCK_DIAG;
}

// An IPv4 address as a socket of the family lists it (mapped for IPv6).
void DiagAddress(uint32_t address, int family, __be32 out[4]) {
  std::memset(out, 0, 4 * sizeof(__be32));
  if (family == AF_INET6) {
    out[2] = htonl(0xFFFFu);
    out[3] = address;
  } else {
    out[0] = address;
  }
}

// One request and its answers: each socket found goes to `found` until it
// returns true. 1 when one was taken, 0 when none, -1 on a failure (the
// kernel refuses the request, or an answer does not come or is damaged).
template <typename Found>
int DiagAsk(int diag, const inet_diag_req_v2& req, bool dump, Found found) {
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask;
  std::memset(&ask, 0, sizeof ask);
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
  // Answers to an earlier request given up on are passed over.
  static uint32_t sequence = 0;
  ask.head.nlmsg_seq = __atomic_add_fetch(&sequence, 1, __ATOMIC_RELAXED);
  ask.req = req;
  sockaddr_nl kernel;
  std::memset(&kernel, 0, sizeof kernel);
  kernel.nl_family = AF_NETLINK;
  if (sendto(diag, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask))
    return -1;
  alignas(nlmsghdr) char buffer[32768];
  int taken = 0;
  for (;;) {
    ssize_t n = recv(diag, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    size_t left = static_cast<size_t>(n);
    for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != ask.head.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return taken;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return -1;
        int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        return error == ENOENT ? 0 : -1;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return -1;
      recordsRead.fetch_add(1, std::memory_order_relaxed);
      if (taken == 0 && found(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)), *h)) taken = 1;
      if (!dump) return taken;
    }
  }
}

// Whether an answer is the peer's end of the connection self-peer itself:
// not a listener, and its four ends those asked for, in the form of the
// answer's family (an IPv6 socket lists an IPv4 end as ::ffff:a.b.c.d).
// Asked for one socket, the kernel looks it up as it would an arriving
// packet: with no connection of those ends it answers with a listener on
// all addresses at the peer's port, which says nothing of the peer.
bool IsPeerEnd(const inet_diag_msg& m, const sockaddr_in& self, const sockaddr_in& peer) {
  const unsigned kListen = 10;
  if (m.idiag_state == kListen || m.id.idiag_sport != peer.sin_port || m.id.idiag_dport != self.sin_port)
    return false;
  if (m.idiag_family != AF_INET && m.idiag_family != AF_INET6) return false;
  __be32 src[4], dst[4];
  DiagAddress(peer.sin_addr.s_addr, m.idiag_family, src);
  DiagAddress(self.sin_addr.s_addr, m.idiag_family, dst);
  return std::memcmp(m.id.idiag_src, src, sizeof src) == 0 && std::memcmp(m.id.idiag_dst, dst, sizeof dst) == 0;
}

// Whether an IPv6 socket's answer says it takes IPv6 only; true when the
// answer does not say.
bool TakesIPv6Only(const nlmsghdr& h) {
  if (h.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return true;
  auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(&h));
  int left = static_cast<int>(h.nlmsg_len - NLMSG_LENGTH(sizeof *m));
  for (auto* a = reinterpret_cast<rtattr*>(const_cast<inet_diag_msg*>(m) + 1); RTA_OK(a, left);
       a = RTA_NEXT(a, left))
    if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1) return *static_cast<const uint8_t*>(RTA_DATA(a)) != 0;
  return true;
}

// The request for the peer's end of the connection self-peer, listed in
// the family's form, in any state.
inet_diag_req_v2 PeerEndRequest(int family, const sockaddr_in& self, const sockaddr_in& peer) {
  inet_diag_req_v2 req;
  std::memset(&req, 0, sizeof req);
  req.sdiag_family = static_cast<uint8_t>(family);
  req.sdiag_protocol = IPPROTO_TCP;
  req.idiag_states = ~0u;
  req.id.idiag_sport = peer.sin_port;
  req.id.idiag_dport = self.sin_port;
  DiagAddress(peer.sin_addr.s_addr, family, req.id.idiag_src);
  DiagAddress(self.sin_addr.s_addr, family, req.id.idiag_dst);
  req.id.idiag_cookie[0] = req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return req;
}

// The peer's end of the connection self-peer through the socket
// diagnostics: 1 with *found, 0 when not listed, -1 when it cannot be had
// this way.
int DiagPeerEnd(int diag, const sockaddr_in& self, const sockaddr_in& peer, TcpSocket* found,
                unsigned* state = nullptr) {
  for (int family : {AF_INET, AF_INET6}) {
    int rc = DiagAsk(diag, PeerEndRequest(family, self, peer), false, [&](const inet_diag_msg& m, const nlmsghdr&) {
      if (!IsPeerEnd(m, self, peer)) return false;
      *found = TcpSocket{static_cast<long>(m.idiag_uid), static_cast<unsigned long>(m.idiag_inode)};
      if (state != nullptr) *state = m.idiag_state;
      return true;
    });
    if (rc != 0) return rc;
  }
  return 0;
}

// The peer's user through the socket diagnostics, as the tables give it:
// its end of the connection self-peer, asked for by its addresses; for a
// server connected to, that end is passed over when it names no user, and
// a listener at its port on its address or on all addresses answers when
// it is not listed. An accepted peer's end answers only with an inode. 1
// with *uid, 0 when not listed, -1 when it cannot be had this way.
int DiagUid(int diag, const sockaddr_in& self, const sockaddr_in& peer, PeerSide side, long* uid) {
  TcpSocket end;
  unsigned state = 0;
  int rc = DiagPeerEnd(diag, self, peer, &end, &state);
  if (rc < 0) return rc;
  if (rc > 0 && end.inode != 0) {
    *uid = end.uid;
    return 1;
  }
  if (side == PeerSide::kAccepted) return 0;
  if (rc > 0 && !WaitsToBeAccepted(state)) {
    // A closed end settles it: its owner is unknown.
    *uid = -1;
    return 1;
  }
  if (rc > 0 && end.uid != 0) {
    *uid = end.uid;
    return 1;
  }
  for (int family : {AF_INET, AF_INET6}) {
    inet_diag_req_v2 req;
    std::memset(&req, 0, sizeof req);
    req.sdiag_family = static_cast<uint8_t>(family);
    req.sdiag_protocol = IPPROTO_TCP;
    req.idiag_states = 1u << 10;  // listening only
    __be32 mine[4], any[4], unspecified[4] = {0, 0, 0, 0};
    DiagAddress(peer.sin_addr.s_addr, family, mine);
    DiagAddress(INADDR_ANY, family, any);
    int rc = DiagAsk(diag, req, true, [&](const inet_diag_msg& m, const nlmsghdr& h) {
      if (m.id.idiag_sport != peer.sin_port) return false;
      // An IPv6 listener on :: hears IPv4 only when it does not take IPv6
      // only: another user's IPv4 listener may hold the port beside one
      // that does.
      const bool allOfThem = std::memcmp(m.id.idiag_src, any, sizeof any) == 0 ||
                             (family == AF_INET6 && std::memcmp(m.id.idiag_src, unspecified, sizeof unspecified) == 0 &&
                              !TakesIPv6Only(h));
      if (std::memcmp(m.id.idiag_src, mine, sizeof mine) != 0 && !allOfThem) return false;
      *uid = static_cast<long>(m.idiag_uid);
      return true;
    });
    if (rc != 0) return rc;
  }
  return 0;
}

// One socket of the socket diagnostics kept for the lookups that hold none
// of their own, opened as the library is loaded: a process with no
// descriptor left (one that has just accepted or connected with its last)
// still finds its peers. One lookup uses it at a time; another meanwhile,
// a forked child (whose copy would share the parent's answers) or a thread
// in another network namespace (whose sockets the kept one does not see)
// opens one of its own for the call, as it did before.
class SharedDiag {
 public:
  SharedDiag() : fd_(OpenDiag()), kept_(KeptAs(fd_)), pid_(getpid()), namespace_(Namespace()) {}
  // ask(diag) through the kept socket, else through one opened for the call;
  // -1 when there is none.
  template <typename Ask>
  int Use(Ask ask) {
    if (mutex_.try_lock()) {
      std::lock_guard<std::mutex> hold(mutex_, std::adopt_lock);
      if (pid_ == getpid() && namespace_ != 0 && Namespace() == namespace_) {
        // A number the host closed is forgotten, never closed: it may be
        // another file's now.
        if (fd_ >= 0 && !StillDiag(fd_, kept_)) fd_ = -1;
        if (fd_ < 0) {
          fd_ = OpenDiag();
          kept_ = KeptAs(fd_);
        }
        if (fd_ >= 0) return ask(fd_);
      }
    }
    int diag = OpenDiag();
    if (diag < 0) return -1;
    int rc = ask(diag);
    close(diag);
    return rc;
  }

 private:
  // The calling thread's network namespace (its inode), 0 when unknown.
  static ino_t Namespace() {
    struct stat st;
    return stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
  }

  std::mutex mutex_;
  int fd_;
  Kept kept_;
  pid_t pid_;
  ino_t namespace_;
};

SharedDiag* const sharedDiag = new SharedDiag;  // kept for the process's life

// The real tables (tests point them at files of their own).
bool KernelTables(const char* const tables[2]) {
  return std::strcmp(tables[0], kTcpTables[0]) == 0 && std::strcmp(tables[1], kTcpTables[1]) == 0;
}

}  // namespace
#endif

namespace {

// The peer's end of the connection self-peer as the kernel lists it among
// this host's sockets (through the socket diagnostics, else the tables).
bool FindPeerEnd(const sockaddr_in& self, const sockaddr_in& peer, TcpSocket* found) {
#ifdef __linux__
  int rc = sharedDiag->Use([&](int diag) { return DiagPeerEnd(diag, self, peer, found); });
  if (rc >= 0) return rc > 0;
#endif
  int files[2] = {OpenTable(kTcpTables[0]), OpenTable(kTcpTables[1])};
  bool listed = TablesPeerEnd(files, self, peer, found);
  for (int f : files)
    if (f >= 0) close(f);
  return listed;
}

// Whether the kernel lists the peer's end of the connection self-peer
// among this host's sockets. An end without an inode (what is left of a
// closed socket) counts too: its user is then looked up, and not found.
bool PeerEndOnThisHost(const sockaddr_in& self, const sockaddr_in& peer) {
  TcpSocket found;
  return FindPeerEnd(self, peer, &found);
}

}  // namespace

bool FindTcpSocket(const sockaddr_in& local, const sockaddr_in& remote, TcpSocket* found) {
  // The socket sought is the peer's end of a connection from remote.
  return local.sin_family == AF_INET && remote.sin_family == AF_INET && FindPeerEnd(remote, local, found);
}

bool TcpPeerSocket(int fd, TcpSocket* found) {
  sockaddr_in self, peer;
  return Ends(fd, &self, &peer) && FindPeerEnd(self, peer, found);
}

long TcpPeerUid(int fd, PeerSide side, const char* const tables[2]) {
  sockaddr_in self, peer;
  if (!Ends(fd, &self, &peer)) return -1;
  // The peer's end of this connection settles it; for a server connected
  // to, a listener at its port answers when its end is not listed (yet).
  // The kernel finds the peer's end at once by its addresses; reading the
  // tables walks the host's sockets.
#ifdef __linux__
  if (KernelTables(tables)) {
    long uid = -1;
    int rc = sharedDiag->Use([&](int diag) { return DiagUid(diag, self, peer, side, &uid); });
    if (rc >= 0) return rc > 0 ? uid : -1;
  }
#endif
  int files[2] = {OpenTable(tables[0]), OpenTable(tables[1])};
  long uid = ScanTables(files, self, peer, side);
  for (int f : files)
    if (f >= 0) close(f);
  return uid;
}

namespace {

void Remember(int fd, unsigned long long kept[2]) {
  const Kept k = KeptAs(fd);
  kept[0] = k.dev;
  kept[1] = k.ino;
}

Kept Recalled(const unsigned long long kept[2]) {
  Kept k;
  k.dev = kept[0];
  k.ino = kept[1];
  return k;
}

}  // namespace

TcpTables::TcpTables(const char* const tables[2]) {
  for (int i = 0; i < 2; ++i) {
    files_[i] = OpenTable(tables[i]);
    Remember(files_[i], kept_[i]);
  }
#ifdef __linux__
  if (KernelTables(tables)) {
    diag_ = OpenDiag();
    Remember(diag_, kept_[2]);
  }
#endif
}

TcpTables::~TcpTables() {
  Check();
  for (int f : files_)
    if (f >= 0) close(f);
  if (diag_ >= 0) close(diag_);
}

void TcpTables::Check() {
  for (int i = 0; i < 2; ++i)
    if (files_[i] >= 0 && !StillKept(files_[i], Recalled(kept_[i]))) files_[i] = -1;
#ifdef __linux__
  if (diag_ >= 0 && !StillDiag(diag_, Recalled(kept_[2]))) diag_ = -1;
#endif
}

long TcpTables::PeerUid(int fd) {
  sockaddr_in self, peer;
  if (!Ends(fd, &self, &peer)) return -1;
  Check();
#ifdef __linux__
  if (diag_ >= 0) {
    long uid = -1;
    int rc = DiagUid(diag_, self, peer, PeerSide::kAccepted, &uid);
    if (rc >= 0) return rc > 0 ? uid : -1;
  }
#endif
  if (files_[0] < 0 && files_[1] < 0) return TcpPeerUid(fd, PeerSide::kAccepted);
  return ScanTables(files_, self, peer, PeerSide::kAccepted);
}

bool TcpTables::PeerSocket(int fd, TcpSocket* found) {
  sockaddr_in self, peer;
  if (!Ends(fd, &self, &peer)) return false;
  Check();
#ifdef __linux__
  if (diag_ >= 0) {
    int rc = DiagPeerEnd(diag_, self, peer, found);
    if (rc >= 0) return rc > 0;
  }
#endif
  if (files_[0] < 0 && files_[1] < 0) return FindPeerEnd(self, peer, found);
  return TablesPeerEnd(files_, self, peer, found);
}

#ifndef _WIN32
bool TcpPeerOfThisUser(int fd, PeerSide side, bool other_hosts, long* uid, TcpTables* tables) {
  *uid = -1;
  if (!TcpPeerOnThisHost(fd)) return other_hosts;
  *uid = tables && side == PeerSide::kAccepted ? tables->PeerUid(fd) : TcpPeerUid(fd, side);
  return *uid == 0 || (*uid > 0 && static_cast<uid_t>(*uid) == geteuid());
}
#endif

uint64_t TcpRecordsRead() { return recordsRead.load(std::memory_order_relaxed); }

}  // namespace q3peer
