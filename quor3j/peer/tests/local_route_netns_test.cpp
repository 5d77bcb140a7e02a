// Peers at addresses this host routes to itself without any interface
// showing them (a local route on the loopback device, as address pools and
// any-address set-ups have), in a private network namespace: they are this
// host's, so the daemon's and the client's user checks apply to them; a
// peer in another namespace over a veth pair is another host's and is
// served as before.
//
// Needs root and ip; otherwise skipped with the reason, unless
// Q3_REQUIRE_NETNS=1 makes that a failure.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "busclient/ryx_client_int.h"
#include "busclient/tests/ryxd_process.h"
#include "peer/TcpPeer.h"

namespace {

const uid_t kNobody = 65534;
const char* const kRoutedSelf = "10.77.0.1";   // ryxd's address on the route
const char* const kRoutedPeer = "10.77.0.5";   // a client's address on it
const char* const kRoutedOther = "10.77.0.9";  // another server's
const char* const kVethHere = "10.88.0.1";
const char* const kVethThere = "10.88.0.2";

std::string g_why = "not set up";

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

// This test process moves into a namespace of its own (its ryxd and its
// children with it): lo up and a local route over 10.77.0.0/24.
void EnterNamespace() {
  if (geteuid() != 0) {
    g_why = "needs root";
    return;
  }
  if (!Run("command -v ip >/dev/null 2>&1")) {
    g_why = "needs ip";
    return;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    g_why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return;
  }
  if (!Run("ip link set lo up && ip route add local 10.77.0.0/24 dev lo")) {
    g_why = "ip could not set up the namespace";
    return;
  }
  g_why.clear();
}

class LocalRoute : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnterNamespace(); }
  void SetUp() override {
    if (g_why.empty()) return;
    const char* req = std::getenv("Q3_REQUIRE_NETNS");
    if (req != nullptr && std::strcmp(req, "1") == 0) FAIL() << "Q3_REQUIRE_NETNS=1 but " << g_why;
    GTEST_SKIP() << g_why;
  }
};

sockaddr_in At(const char* address, int port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = inet_addr(address);
  return a;
}

// A listener on address (port 0); *port gets its port.
int ListenAt(const char* address, int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = At(address, 0);
  socklen_t size = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A connection from source (any port) to address:port, -1 on failure.
int ConnectFrom(const char* source, const char* address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from = At(source, 0), to = At(address, port);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// 1 when the server sends something first (served), 0 when it closes the
// connection (refused), -1 when it says nothing within the time.
int Served(int fd) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) return -1;
  char c;
  return recv(fd, &c, 1, 0) == 1 ? 1 : 0;
}

// Runs step in a child of user 65534; its result (0-255) or -1.
int AsNobody(const std::function<int()>& step) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0)
      _exit(250);
    _exit(step());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A listener of user 65534 (its socket made under that effective user) on
// all addresses of the family (IPv6: dual-stack, taking IPv4 too) at port
// (0: any free one); *port gets its port. -1 on failure.
int ListenerOfNobody(int family, int port, int* bound) {
  if (seteuid(kNobody) != 0) return -1;
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (seteuid(0) != 0) std::abort();
  sockaddr_storage a;
  std::memset(&a, 0, sizeof a);
  socklen_t size = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  a.ss_family = static_cast<sa_family_t>(family);
  if (family == AF_INET6) {
    int no = 0;
    if (fd >= 0) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    reinterpret_cast<sockaddr_in6*>(&a)->sin6_port = htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in*>(&a)->sin_port = htons(static_cast<uint16_t>(port));
  }
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), size) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *bound = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  return fd;
}

// A connection from source:sourcePort to address:port, retried while the
// link comes up; -1 on failure.
int ConnectFromPort(const char* source, int sourcePort, const char* address, int port) {
  for (int i = 0; i < 200; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in from = At(source, sourcePort), to = At(address, port);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
      return fd;
    if (fd >= 0) close(fd);
    usleep(10000);
  }
  return -1;
}

// A child in a namespace of its own, joined to this one by a veth pair
// (kVethHere here, kVethThere there), that runs step there.
class OtherHost {
 public:
  explicit OtherHost(const std::function<int()>& step) {
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(go[1]);
      if (unshare(CLONE_NEWNET) != 0) _exit(251);
      char c = 'r';
      if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(252);
      if (!Run(std::string("ip link set lo up && ip addr add ") + kVethThere +
               "/24 dev q3vb && ip link set q3vb up"))
        _exit(253);
      _exit(step());
    }
    close(ready[1]);
    close(go[0]);
    char c;
    ok_ = pid_ > 0 && read(ready[0], &c, 1) == 1 &&
          Run("ip link add q3va type veth peer name q3vb netns " + std::to_string(pid_) +
              " && ip addr add " + kVethHere + "/24 dev q3va && ip link set q3va up");
    c = 'g';
    if (write(go[1], &c, 1) != 1) ok_ = false;
    close(ready[0]);
    close(go[1]);
  }
  // The step's result, or -1.
  int Wait() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_ || !WIFEXITED(status)) return -1;
    pid_ = -1;
    Run("ip link del q3va 2>/dev/null");
    return ok_ ? WEXITSTATUS(status) : -1;
  }
  ~OtherHost() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

// Addresses of the local route are this host's; a connection's ends on it
// are local on both sides.
TEST_F(LocalRoute, AddressesOfALocalRouteAreThisHosts) {
  EXPECT_TRUE(q3peer::AddressOfThisHost(inet_addr("10.77.0.200")));
  EXPECT_FALSE(q3peer::AddressOfThisHost(inet_addr("10.78.0.1")));
  int port = 0;
  int server = ListenAt(kRoutedOther, &port);
  ASSERT_GE(server, 0);
  int client = ConnectFrom(kRoutedPeer, kRoutedOther, port);
  ASSERT_GE(client, 0);
  int accepted = accept(server, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  EXPECT_TRUE(q3peer::TcpPeerOnThisHost(client));
  EXPECT_TRUE(q3peer::TcpPeerOnThisHost(accepted));
  close(accepted);
  close(client);
  close(server);
}

// ryxd run by root serves its own user and root from any local address and
// refuses another local user there; a peer of another host is served.
TEST_F(LocalRoute, TheDaemonJudgesPeersOnTheRouteAsLocal) {
  q3test::RyxdFirstOnPath();
  q3test::RyxdProcess daemon;
  daemon.ListenOn("0.0.0.0");
  ASSERT_TRUE(daemon.Start());
  const int port = daemon.port();
  struct Case {
    const char* name;
    bool nobody;
    const char* source;
    const char* target;
    int served;
  } cases[] = {
      {"user 65534 from an address of the route", true, kRoutedPeer, kRoutedSelf, 0},
      {"user 65534 from loopback", true, "127.0.0.1", "127.0.0.1", 0},
      {"root from an address of the route", false, kRoutedPeer, kRoutedSelf, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto step = [&] {
      int fd = ConnectFrom(c.source, c.target, port);
      if (fd < 0) return 9;
      int served = Served(fd);
      close(fd);
      return served < 0 ? 8 : served;
    };
    EXPECT_EQ(c.served, c.nobody ? AsNobody(step) : step());
  }
  // User 65534 on another host (namespace) carries no user: served.
  OtherHost other([&] {
    int fd = -1;
    for (int i = 0; i < 200 && fd < 0; ++i) {  // the link may take a moment to come up
      fd = ConnectFrom(kVethThere, kVethHere, port);
      if (fd < 0) usleep(10000);
    }
    if (fd < 0) return 9;
    if (setresuid(kNobody, kNobody, kNobody) != 0) return 7;
    int served = Served(fd);
    close(fd);
    return served < 0 ? 8 : served;
  });
  EXPECT_EQ(1, other.Wait()) << "a peer of another host";
}

// The bus client refuses a daemon of user 65534 on an address of the route,
// as on loopback; a point-to-point link's check of a server there (the same
// test of locality, then of the owner) refuses it too.
TEST_F(LocalRoute, ClientsRefuseAnotherUsersServerOnTheRoute) {
  q3test::RyxdFirstOnPath();
  q3test::RyxdProcess daemon;
  daemon.ListenOn(kRoutedOther);
  daemon.RunThrough({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  ASSERT_TRUE(daemon.Start());
  // The session's own end takes the daemon's address as its source here.
  ryx_Session s = nullptr;
  EXPECT_EQ(RYX_DAEMON_NOT_CONNECTED, ryx_InitSync(&s, "svc", "net", daemon.daemonText().c_str()));
  if (s != nullptr) ryx_Term(s);

  // From another local address, as a link whose source differs.
  int fd = ConnectFrom("127.0.0.1", kRoutedOther, daemon.port());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(q3peer::TcpPeerOnThisHost(fd));
  long uid = -1;
  EXPECT_FALSE(q3peer::TcpPeerOfThisUser(fd, q3peer::PeerSide::kConnected, true, &uid));
  EXPECT_EQ(static_cast<long>(kNobody), uid);
  close(fd);
}

// A peer on another host whose source port is that of a listener on all
// addresses here (another user's, root's, a dual-stack one's) is not on this
// host and carries no user: the kernel's lookup of its end answers with that
// listener, which is no answer. A connection here stays this host's.
TEST_F(LocalRoute, APeerOfAnotherHostIsNotTakenForAListenerAtItsPort) {
  int serverPort = 0;
  int server = ListenAt("0.0.0.0", &serverPort);
  ASSERT_GE(server, 0);
  int v4 = 0, v6 = 0, rootPort = 0;
  int nobody4 = ListenerOfNobody(AF_INET, 0, &v4);
  int nobody6 = ListenerOfNobody(AF_INET6, 0, &v6);
  int root = ListenAt("0.0.0.0", &rootPort);
  ASSERT_GE(nobody4, 0);
  ASSERT_GE(nobody6, 0);
  ASSERT_GE(root, 0);
  struct Case {
    const char* name;
    int sourcePort;
  } cases[] = {
      {"user 65534 listens on all IPv4 addresses at the port", v4},
      {"user 65534 listens dual-stack at the port", v6},
      {"root listens on all addresses at the port", rootPort},
      {"any port", 0},
  };
  const int n = static_cast<int>(sizeof cases / sizeof cases[0]);
  // The other host connects from each port in turn and holds each
  // connection until this side has looked at it and sent a byte.
  OtherHost other([&] {
    for (const Case& c : cases) {
      int fd = ConnectFromPort(kVethThere, c.sourcePort, kVethHere, serverPort);
      if (fd < 0 || Served(fd) != 1) return 9;
      close(fd);
    }
    return 0;
  });
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(cases[i].name);
    int fd = accept(server, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(q3peer::TcpPeerOnThisHost(fd));
    EXPECT_EQ(-1, q3peer::TcpPeerUid(fd, q3peer::PeerSide::kAccepted));
    q3peer::TcpSocket end = {-1, 0};
    EXPECT_FALSE(q3peer::TcpPeerSocket(fd, &end));
    q3peer::TcpTables tables;
    EXPECT_FALSE(tables.PeerSocket(fd, &end));
    EXPECT_EQ(-1, tables.PeerUid(fd));
    long uid = 0;
    EXPECT_TRUE(q3peer::TcpPeerOfThisUser(fd, q3peer::PeerSide::kAccepted, true, &uid, &tables));
    EXPECT_EQ(-1, uid);
    char c = 'x';
    EXPECT_EQ(1, send(fd, &c, 1, MSG_NOSIGNAL));
    close(fd);
  }
  // A connection of this host from another user, through the same address,
  // is still this host's and known by its user.
  ASSERT_EQ(0, seteuid(kNobody));
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(0, seteuid(0));
  sockaddr_in to = At(kVethHere, serverPort);
  ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to));
  int accepted = accept(server, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  EXPECT_TRUE(q3peer::TcpPeerOnThisHost(accepted));
  EXPECT_EQ(static_cast<long>(kNobody), q3peer::TcpPeerUid(accepted, q3peer::PeerSide::kAccepted));
  close(accepted);
  close(client);
  EXPECT_EQ(0, other.Wait());
  close(root);
  close(nobody6);
  close(nobody4);
  close(server);
}

// ryxd serves remote clients whose source ports are those of another local
// user's listeners on all addresses (IPv4 or dual-stack); that user's own
// clients on ryxd's host stay refused, from any local address.
TEST_F(LocalRoute, TheDaemonServesRemoteClientsAtPortsOfAnotherUsersListeners) {
  q3test::RyxdFirstOnPath();
  q3test::RyxdProcess daemon;
  daemon.ListenOn("0.0.0.0");
  ASSERT_TRUE(daemon.Start());
  const int port = daemon.port();
  int v4 = 0, v6 = 0;
  int nobody4 = ListenerOfNobody(AF_INET, 0, &v4);
  int nobody6 = ListenerOfNobody(AF_INET6, 0, &v6);
  ASSERT_GE(nobody4, 0);
  ASSERT_GE(nobody6, 0);
  const int sourcePorts[] = {v4, v6, 0};
  OtherHost other([&] {
    int served = 0;
    for (int i = 0; i < 3; ++i) {
      int fd = ConnectFromPort(kVethThere, sourcePorts[i], kVethHere, port);
      if (fd < 0) return 9;
      if (Served(fd) == 1) served |= 1 << i;
      close(fd);
    }
    return served;
  });
  struct Case {
    const char* source;
    const char* target;
  } local[] = {{"127.0.0.1", "127.0.0.1"}, {kVethHere, kVethHere}, {kRoutedPeer, kVethHere}};
  for (const Case& c : local) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(0, AsNobody([&] {
                int fd = ConnectFrom(c.source, c.target, port);
                if (fd < 0) return 9;
                int served = Served(fd);
                close(fd);
                return served < 0 ? 8 : served;
              }));
  }
  EXPECT_EQ(7, other.Wait()) << "bit i: served from the i-th source port";
  close(nobody6);
  close(nobody4);
}

// A bus client on another host connects to ryxd even while another user of
// the client's host listens on all addresses (IPv4 or dual-stack) at the
// daemon's port.
TEST_F(LocalRoute, AClientTrustsARemoteDaemonDespiteAListenerAtItsPortOnItsHost) {
  q3test::RyxdFirstOnPath();
  q3test::RyxdProcess daemon;
  daemon.ListenOn("0.0.0.0");
  ASSERT_TRUE(daemon.Start());
  const int port = daemon.port();
  const std::string text = std::string("tcp:") + kVethHere + ":" + std::to_string(port);
  OtherHost other([&] {
    int fd = ConnectFromPort(kVethThere, 0, kVethHere, port);  // the link is up
    if (fd < 0) return 9;
    close(fd);
    int failed = 0;
    int bit = 1;
    for (int family : {AF_INET, AF_INET6}) {
      int bound = 0;
      int listener = ListenerOfNobody(family, port, &bound);
      if (listener < 0) return 8;
      ryx_Session s = nullptr;
      if (ryx_InitSync(&s, "svc", "net", text.c_str()) != RYX_OK) failed |= bit;
      if (s != nullptr) ryx_Term(s);
      close(listener);
      bit <<= 1;
    }
    return failed;
  });
  EXPECT_EQ(0, other.Wait()) << "bit 0: IPv4 listener, bit 1: dual-stack listener";
}

}  // namespace
