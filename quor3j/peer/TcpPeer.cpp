#include "peer/TcpPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#ifndef _WIN32
#include <ifaddrs.h>
#endif
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif

namespace q3peer {

const char* const kTcpTables[2] = {"/proc/net/tcp", "/proc/net/tcp6"};

namespace {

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

bool TcpTableUid(const char* line, bool six, const sockaddr_in& self, const sockaddr_in& peer, long* uid,
                 bool* exact) {
  // "  sl: local rem st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode"
  char local[40], remote[40];
  unsigned state = 0;
  unsigned long owner = 0, inode = 0;
  int fields = std::sscanf(line, " %*u: %39s %39s %x %*s %*s %*s %lu %*s %lu", local, remote, &state, &owner,
                           &inode);
  if (fields < 4) return false;
  // A user id is 32 bits ("-1" would read as the largest number).
  if (owner > 0xFFFFFFFFul || owner > static_cast<unsigned long>(LONG_MAX)) return false;
  // What is left of a closed connection (TIME_WAIT, an orphan's FIN_WAIT2)
  // is listed with uid 0 and no inode: it names no user, least of all root.
  if (owner == 0 && (fields < 5 || inode == 0)) return false;
  TableEnd l, r;
  if (!ParseTableEnd(local, six, &l) || !ParseTableEnd(remote, six, &r)) return false;
  // The peer's end of this very connection.
  if (SameEnd(l, EndOf(peer, six)) && SameEnd(r, EndOf(self, six))) {
    *uid = static_cast<long>(owner);
    *exact = true;
    return true;
  }
  // Its listener: on the peer's address or on all addresses.
  const unsigned kListen = 0x0A;
  TableEnd any;
  std::memset(&any, 0, sizeof any);
  any.port = ntohs(peer.sin_port);
  if (state == kListen && (SameEnd(l, EndOf(peer, six)) || SameEnd(l, any))) {
    *uid = static_cast<long>(owner);
    *exact = false;
    return true;
  }
  return false;
}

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
  return found;
#endif
}

bool TcpPeerOnThisHost(int fd) {
  sockaddr_in self, peer;
  socklen_t selfSize = sizeof self, peerSize = sizeof peer;
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfSize) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 || peer.sin_family != AF_INET)
    return true;
  if (self.sin_family == AF_INET && self.sin_addr.s_addr == peer.sin_addr.s_addr) return true;
  return AddressOfThisHost(peer.sin_addr.s_addr);
}

namespace {

// The uid of the peer's end of the connection self-peer in the open tables
// (each read again from its start, through the descriptor: a buffered
// stream could be moved back within stale bytes), else of its listener;
// -1 when neither is listed. Lines are cut at 511 bytes.
long ScanTables(const int files[2], const sockaddr_in& self, const sockaddr_in& peer) {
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
        long uid = -1;
        bool exact = false;
        if (!TcpTableUid(line, six, self, peer, &uid, &exact)) continue;
        if (exact) return uid;
        if (listener < 0) listener = uid;
      }
    }
  }
  return listener;
}

int OpenTable(const char* path) { return open(path, O_RDONLY | O_CLOEXEC); }

}  // namespace

long TcpPeerUid(int fd, const char* const tables[2]) {
  sockaddr_in self, peer;
  if (!Ends(fd, &self, &peer)) return -1;
  // The peer's end of this connection settles it; a listener at its port
  // answers for a peer whose end is not listed (yet).
  int files[2] = {OpenTable(tables[0]), OpenTable(tables[1])};
  long uid = ScanTables(files, self, peer);
  for (int f : files)
    if (f >= 0) close(f);
  return uid;
}

TcpTables::TcpTables(const char* const tables[2]) {
  for (int i = 0; i < 2; ++i) files_[i] = OpenTable(tables[i]);
}

TcpTables::~TcpTables() {
  for (int f : files_)
    if (f >= 0) close(f);
}

long TcpTables::PeerUid(int fd) {
  sockaddr_in self, peer;
  if (!Ends(fd, &self, &peer)) return -1;
  if (files_[0] < 0 && files_[1] < 0) return TcpPeerUid(fd);
  return ScanTables(files_, self, peer);
}

#ifndef _WIN32
bool TcpPeerOfThisUser(int fd, bool other_hosts, long* uid, TcpTables* tables) {
  *uid = -1;
  if (!TcpPeerOnThisHost(fd)) return other_hosts;
  *uid = tables ? tables->PeerUid(fd) : TcpPeerUid(fd);
  return *uid == 0 || (*uid > 0 && static_cast<uid_t>(*uid) == geteuid());
}
#endif

}  // namespace q3peer
