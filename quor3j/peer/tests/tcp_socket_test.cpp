// The lookup of a TCP socket of this host by its four ends, which the bus
// daemon and client, the messaging API's sockets, the Trox wake-up and the
// multicast control port share: a connected socket (IPv4, or IPv6 through
// a mapped address) is found with its owner and inode, what is left of a
// closed one names no user, and a listener at either port is never taken
// for it. Each row is asked through the kernel's socket diagnostics and
// through the /proc tables.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "peer/TcpPeer.h"

namespace {

const uid_t kNobody = 65534;

// The same tables under other names: the lookup then reads them instead of
// asking the socket diagnostics.
const char* const kProcTables[2] = {"/proc/self/net/tcp", "/proc/self/net/tcp6"};

sockaddr_in Loopback(int port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// A listener on all addresses (IPv6: dual-stack) at a free port.
int ListenAny(int family, int* port) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage a;
  std::memset(&a, 0, sizeof a);
  a.ss_family = static_cast<sa_family_t>(family);
  socklen_t size = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  int no = 0;
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), size) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  return fd;
}

// A client socket of the family (made under user `owner` when it is not
// this one) connected to 127.0.0.1:port (::ffff:127.0.0.1 for IPv6).
int ConnectTo(int family, int port, uid_t owner) {
  bool other = owner != geteuid();
  if (other && seteuid(owner) != 0) return -1;
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (other && seteuid(0) != 0) std::abort();
  int rc;
  if (family == AF_INET6) {
    sockaddr_in6 a;
    std::memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a = Loopback(port);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(TcpSocketLookup, FindsOnlyTheSocketWithTheFourEnds) {
  int port = 0, port6 = 0;
  int listener = ListenAny(AF_INET, &port);
  int listener6 = ListenAny(AF_INET6, &port6);
  ASSERT_GE(listener, 0);
  ASSERT_GE(listener6, 0);
  const long me = static_cast<long>(geteuid());
  struct Case {
    const char* name;
    int family;        // the client's socket (IPv6: to ::ffff:127.0.0.1)
    bool otherUser;    // made as user 65534 (root only)
    bool clientCloses;  // the client closes before the lookup
    long uid;          // expected owner, -1: not found
    bool inode;        // expected to carry an inode
  } cases[] = {
      {"connected", AF_INET, false, false, me, true},
      {"connected through a mapped address", AF_INET6, false, false, me, true},
      {"another user's", AF_INET, true, false, static_cast<long>(kNobody), true},
      {"closed", AF_INET, false, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.otherUser && geteuid() != 0) {
      std::printf("row \"%s\" skipped: needs root\n", c.name);
      continue;
    }
    int client = ConnectTo(c.family, port, c.otherUser ? kNobody : geteuid());
    ASSERT_GE(client, 0);
    int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    // The client's ends as IPv4 ones: the server side sees them so.
    sockaddr_in self, peer;
    socklen_t a = sizeof self, b = sizeof peer;
    ASSERT_EQ(0, getsockname(accepted, reinterpret_cast<sockaddr*>(&self), &a));
    ASSERT_EQ(0, getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &b));
    if (c.clientCloses) close(client);
    q3peer::TcpTables diag;
    q3peer::TcpTables proc(kProcTables);
    for (int way = 0; way < 4; ++way) {
      SCOPED_TRACE(way);
      q3peer::TcpSocket found = {-1, 0};
      bool got = way == 0   ? q3peer::FindTcpSocket(peer, self, &found)
                 : way == 1 ? q3peer::TcpPeerSocket(accepted, &found)
                 : way == 2 ? diag.PeerSocket(accepted, &found)
                            : proc.PeerSocket(accepted, &found);
      EXPECT_TRUE(got);
      EXPECT_EQ(c.uid, found.uid);
      EXPECT_EQ(c.inode, found.inode != 0);
    }
    // The server's own end, looked up from the client's side.
    if (!c.clientCloses) {
      q3peer::TcpSocket server = {-1, 0};
      EXPECT_TRUE(q3peer::FindTcpSocket(self, peer, &server));
      EXPECT_EQ(me, server.uid);
      EXPECT_NE(0u, server.inode);
      close(client);
    }
    close(accepted);
  }
  // No connection runs between these ends; the kernel's lookup by them
  // answers with the listener at the port (IPv4 or dual-stack), which is
  // not taken.
  int spare = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at = Loopback(0);
  socklen_t size = sizeof at;
  ASSERT_EQ(0, bind(spare, reinterpret_cast<sockaddr*>(&at), sizeof at));
  ASSERT_EQ(0, getsockname(spare, reinterpret_cast<sockaddr*>(&at), &size));
  for (int listening : {port, port6}) {
    SCOPED_TRACE(listening);
    q3peer::TcpSocket found = {-1, 0};
    EXPECT_FALSE(q3peer::FindTcpSocket(Loopback(listening), at, &found));
    EXPECT_EQ(-1, found.uid);
  }
  close(spare);
  close(listener6);
  close(listener);
}

}  // namespace
