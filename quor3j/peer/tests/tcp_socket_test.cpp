// The lookup of a TCP socket of this host by its four ends, which the bus
// daemon and client, the messaging API's sockets, the Trox wake-up and the
// multicast control port share: a connected socket (IPv4, or IPv6 through
// a mapped address) is found with its owner and inode, what is left of a
// closed one names no user, and a listener at either port is never taken
// for it. Each row is asked through the kernel's socket diagnostics and
// through the /proc tables.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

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

// An IPv6 listener on :: at a free port (or at `port`), taking IPv6 only
// or IPv4 too.
int ListenSix(bool v6only, int port, int* bound) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a;
  std::memset(&a, 0, sizeof a);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  int only = v6only ? 1 : 0;
  socklen_t size = sizeof a;
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    close(fd);
    return -1;
  }
  *bound = ntohs(a.sin6_port);
  return fd;
}

// A client judging the server it connected to: the server's end settles
// it, and a listener at the server's port answers only while that end waits
// to be accepted, and only when it hears IPv4. Another user who listens on
// 127.0.0.1 at the port of root's IPv6-only listener on ::, accepts the
// client's connection, writes and closes before the check, is not taken for
// root. Asked through the socket diagnostics and the /proc tables.
TEST(TcpSocketLookup, AServerConnectedToIsNotJudgedByAListenerThatCannotHaveAcceptedIt) {
  struct Case {
    const char* name;
    bool v6only;       // root's listener on ::
    bool otherAccepts;  // uid 65534 listens on 127.0.0.1 at its port, accepts, writes and closes
    long uid;          // the server's user as the client finds it
  } cases[] = {
      {"another user's closed end beside root's IPv6-only listener", true, true, -1},
      {"waiting in the backlog of a listener on :: that hears IPv4", false, false, static_cast<long>(geteuid())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.otherAccepts && geteuid() != 0) {
      std::printf("row \"%s\" skipped: needs root\n", c.name);
      continue;
    }
    int port = 0;
    int listener = -1;
    pid_t other = -1;
    // The kernel's port for an IPv6-only listener may be held on 127.0.0.1
    // by another program: the other user's bind then fails, and the next
    // port is tried.
    for (int attempt = 0; attempt < 20; ++attempt) {
      listener = ListenSix(c.v6only, 0, &port);
      ASSERT_GE(listener, 0);
      if (!c.otherAccepts) break;
      int ready[2] = {-1, -1};
      ASSERT_EQ(0, pipe(ready));
      other = fork();
      ASSERT_LE(0, other);
      if (other == 0) {
        close(ready[0]);
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(port);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) _exit(3);
        if (write(ready[1], "r", 1) != 1) _exit(4);
        int accepted = accept(fd, nullptr, nullptr);
        if (accepted < 0 || write(accepted, "x", 1) != 1) _exit(5);
        close(accepted);
        _exit(0);
      }
      close(ready[1]);
      char r = 0;
      const ssize_t got = read(ready[0], &r, 1);
      close(ready[0]);
      if (got == 1) break;
      int status = 0;
      ASSERT_EQ(other, waitpid(other, &status, 0));
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "the other user could not listen: " << status;
      close(listener);
      listener = -1;
    }
    ASSERT_GE(listener, 0) << "no port free for the other user";
    const int client = ConnectTo(AF_INET, port, geteuid());
    ASSERT_GE(client, 0);
    if (c.otherAccepts) {
      char got[2];
      EXPECT_EQ(1, read(client, got, 1));
      EXPECT_EQ(0, read(client, got, 1));  // closed
      int status = 0;
      ASSERT_EQ(other, waitpid(other, &status, 0));
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(c.uid, q3peer::TcpPeerUid(client, q3peer::PeerSide::kConnected));
    // The tables cannot say whether a listener on :: hears IPv4: it answers
    // for nothing there. A connection waiting in the backlog is listed with
    // its listener's user, which the tables give as 0 for a closed end too.
    const long viaTables = c.otherAccepts || geteuid() == 0 ? -1 : static_cast<long>(geteuid());
    EXPECT_EQ(viaTables, q3peer::TcpPeerUid(client, q3peer::PeerSide::kConnected, kProcTables));
    long uid = 0;
    EXPECT_EQ(c.uid >= 0, q3peer::TcpPeerOfThisUser(client, q3peer::PeerSide::kConnected, false, &uid));
    close(client);
    close(listener);
  }
}

// Every descriptor taken: a connection made with the last one is still
// found, with its owner, by the lookups that hold no descriptor of their
// own.
TEST(TcpSocketLookup, ALookupAnswersWithNoDescriptorLeft) {
  int port = 0;
  const int listener = ListenAny(AF_INET, &port);
  ASSERT_GE(listener, 0);
  const int client = ConnectTo(AF_INET, port, geteuid());
  ASSERT_GE(client, 0);
  const int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  sockaddr_in self, peer;
  socklen_t a = sizeof self, b = sizeof peer;
  ASSERT_EQ(0, getsockname(accepted, reinterpret_cast<sockaddr*>(&self), &a));
  ASSERT_EQ(0, getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &b));
  struct rlimit was;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &was));
  struct rlimit few = was;
  few.rlim_cur = 256;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &few));
  std::vector<int> taken;
  for (int fd; (fd = dup(listener)) >= 0;) taken.push_back(fd);
  const int error = errno;
  q3peer::TcpSocket found = {-1, 0};
  const bool got = q3peer::FindTcpSocket(peer, self, &found);
  const long accepted_uid = q3peer::TcpPeerUid(accepted, q3peer::PeerSide::kAccepted);
  const long connected_uid = q3peer::TcpPeerUid(client, q3peer::PeerSide::kConnected);
  for (int fd : taken) close(fd);
  setrlimit(RLIMIT_NOFILE, &was);
  EXPECT_EQ(EMFILE, error);
  EXPECT_TRUE(got);
  EXPECT_EQ(static_cast<long>(geteuid()), found.uid);
  EXPECT_NE(0u, found.inode);
  EXPECT_EQ(static_cast<long>(geteuid()), accepted_uid);
  EXPECT_EQ(static_cast<long>(geteuid()), connected_uid);
  close(accepted);
  close(client);
  close(listener);
}

// The netlink sockets of the socket diagnostics this process has open.
std::vector<int> DiagSockets() {
  std::vector<int> found;
  for (int fd = 3; fd < 1024; ++fd) {
    int domain = 0, protocol = 0;
    socklen_t n = sizeof domain, m = sizeof protocol;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &n) == 0 && domain == AF_NETLINK &&
        getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &m) == 0 && protocol == NETLINK_SOCK_DIAG)
      found.push_back(fd);
  }
  return found;
}

// A host that closes descriptors it did not open (a daemon's close of
// every descriptor after start, a bad close of a stale number) frees a
// lookup's kept socket, and the number goes to the next connection made.
// A lookup then must neither write its question to that connection's peer
// nor take the bytes the peer sent there, nor wait on them; it still
// answers. Both keepers: the lookups' shared socket and a TcpTables' own.
TEST(TcpSocketLookupAttack, AKeptSocketClosedByTheHostNeverTalksToAConnectionAtItsNumber) {
  for (const bool ownTables : {false, true}) {
    SCOPED_TRACE(ownTables ? "a TcpTables' own socket" : "the lookups' shared socket");
    const std::vector<int> before = DiagSockets();
    q3peer::TcpTables tables;
    int kept = -1;
    for (int fd : DiagSockets())
      if (ownTables != (std::find(before.begin(), before.end(), fd) != before.end())) kept = fd;
    if (kept < 0) GTEST_SKIP() << "no kept lookup socket";
    int port = 0;
    const int listener = ListenAny(AF_INET, &port);
    ASSERT_GE(listener, 0);
    const int client = ConnectTo(AF_INET, port, geteuid());
    ASSERT_GE(client, 0);
    const int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    // The connection looked up: another pair on the same listener.
    const int asker = ConnectTo(AF_INET, port, geteuid());
    ASSERT_GE(asker, 0);
    const int served = accept(listener, nullptr, nullptr);
    ASSERT_GE(served, 0);
    ASSERT_EQ(0, close(kept));              // the host's close
    ASSERT_EQ(kept, dup2(accepted, kept));  // the next connection at the number
    close(accepted);
    ASSERT_EQ(5, send(client, "HELLO", 5, 0));  // the peer's bytes, waiting to be read
    std::atomic<long> uid{-2};
    std::atomic<bool> ended{false};
    std::thread lookup([&] {
      uid = ownTables ? tables.PeerUid(served) : q3peer::TcpPeerUid(asker, q3peer::PeerSide::kConnected);
      ended = true;
    });
    // The lookup waits at most a second for the kernel's answer: three are
    // its limit and more.
    for (int i = 0; i < 300 && !ended.load(); ++i) usleep(10000);
    const bool endedInTime = ended.load();
    char got[256];
    const ssize_t toPeer = recv(client, got, sizeof got, MSG_DONTWAIT);
    if (!endedInTime) shutdown(kept, SHUT_RDWR);  // frees the lookup
    lookup.join();
    EXPECT_TRUE(endedInTime) << "the lookup waits without end on the connection at its kept number";
    EXPECT_LT(toPeer, 0) << "the lookup wrote " << toPeer << " bytes to the connection's peer";
    if (endedInTime) {
      EXPECT_EQ(static_cast<long>(geteuid()), uid.load());
      EXPECT_EQ(5, recv(kept, got, sizeof got, MSG_DONTWAIT)) << "the peer's bytes were taken by the lookup";
    }
    close(kept);
    for (int fd : {client, asker, served, listener}) close(fd);
  }
}

}  // namespace
