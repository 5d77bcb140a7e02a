// The wake-up machinery without a JVM: the text reader, what texts do to the
// watch sets, and the running notifier over loopback, with this test in the
// Java side's place (it connects to the listener, names native sockets, and
// watches for wake-up bytes and server connections).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "jni/troxJniWakeup_int.h"

using namespace troxjni;

namespace {

struct TextCase {
  const char *text;
  bool ok;
  int32_t fd;
  int32_t connType;
};
void PrintTo(const TextCase &c, std::ostream *os) { *os << '"' << c.text << '"'; }

class WakeTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(WakeTextTest, Parses) {
  const TextCase &c = GetParam();
  WakeText t;
  t.fd = -7;
  ASSERT_EQ(parseWakeText(c.text, strlen(c.text), &t), c.ok);
  if (c.ok) {
    EXPECT_EQ(t.fd, c.fd);
    EXPECT_EQ(t.connType, c.connType);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, WakeTextTest,
    ::testing::Values(
        TextCase{"5:0", true, 5, 0}, TextCase{"1234:4", true, 1234, 4}, TextCase{"0:0", true, 0, 0},
        TextCase{"65535:2", true, 65535, 2}, TextCase{"007:02", true, 7, 2},
        TextCase{"2147483647:1", true, 2147483647, 1}, TextCase{"", false, 0, 0},
        TextCase{":", false, 0, 0}, TextCase{"5", false, 0, 0}, TextCase{"5:", false, 0, 0},
        TextCase{":5", false, 0, 0}, TextCase{"-1:0", false, 0, 0}, TextCase{"5:-1", true, 5, -1},
        TextCase{"5:-2", true, 5, -2}, TextCase{"12345:-1", true, 12345, -1},
        TextCase{"2147483647:-1", true, 2147483647, -1}, TextCase{"1:-2147483648", true, 1, INT32_MIN},
        TextCase{"1:-2147483649", false, 0, 0}, TextCase{"5:-", false, 0, 0}, TextCase{"5:--1", false, 0, 0},
        TextCase{"5:1-", false, 0, 0}, TextCase{"-:1", false, 0, 0}, TextCase{"5-:1", false, 0, 0},
        TextCase{"a:1", false, 0, 0}, TextCase{"5:1x", false, 0, 0}, TextCase{"5:1:2", false, 0, 0},
        TextCase{" 5:0", false, 0, 0}, TextCase{"5:0\n", false, 0, 0},
        TextCase{"2147483648:0", false, 0, 0}, TextCase{"1:99999999999", false, 0, 0}));

TEST(WakeApply, FirstTextNamesTheSocketEvenZeroAndALaterZeroCloses) {
  WatchSets sets;
  int32_t native = -1;
  EXPECT_FALSE(applyWakeText(sets, &native, WakeText{0, 0}));
  EXPECT_EQ(native, 0);
  EXPECT_TRUE(sets.has(sets.read, 0));
  EXPECT_TRUE(applyWakeText(sets, &native, WakeText{0, 0}));
}

TEST(WakeApply, TypeBelowFourAlsoArmsOneWriteWakeup) {
  WatchSets sets;
  int32_t native = -1;
  EXPECT_FALSE(applyWakeText(sets, &native, WakeText{1234, 4}));
  EXPECT_EQ(sets.read, std::vector<int32_t>{1234});
  EXPECT_TRUE(sets.write.empty());
  EXPECT_FALSE(applyWakeText(sets, &native, WakeText{1234, 2}));
  EXPECT_EQ(sets.read, std::vector<int32_t>{1234});  // not twice
  EXPECT_EQ(sets.write, std::vector<int32_t>{1234});
  EXPECT_FALSE(applyWakeText(sets, &native, WakeText{77, 0}));  // the socket changed
  EXPECT_EQ(native, 77);
  EXPECT_EQ(sets.read, (std::vector<int32_t>{1234, 77}));
  sets.remove(sets.read, 1234);
  EXPECT_EQ(sets.read, std::vector<int32_t>{77});
}

// ---- the running notifier ----

constexpr int32_t kListenerPort = 46210;
constexpr int32_t kServerPort = 46310;

// The limit of a wait for what is due: no busy host reaches it.
constexpr int kDueMs = 20000;

bool waitReadable(int fd, int millis) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, millis) == 1;
}

// Bytes waiting on a socket, read without blocking.
std::string drain(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

template <typename F>
bool eventually(F f) {
  for (int i = 0; i < kDueMs / 5; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

int connectTo(int32_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

int listenOn(int32_t port, uint32_t address = INADDR_LOOPBACK) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 16) != 0) {
    close(s);
    return -1;
  }
  return s;
}

int32_t portOf(int s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
  return ntohs(a.sin_port);
}

void sendText(int conn, const std::string &text) {
  ASSERT_EQ(send(conn, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wakeSetPorts(kListenerPort, kServerPort);
    wakeSetConnectMillis(100);
    ASSERT_EQ(wakeStart(), 0);
  }
  void TearDown() override {
    // The notifier stops before the sockets it may still watch are closed.
    while (wakeRunning()) wakeStop();
    for (int fd : fds_) close(fd);
  }
  int keep(int fd) {
    fds_.push_back(fd);
    return fd;
  }
  // A wake-up connection as the Java side opens it, once the notifier has
  // taken it.
  int javaConnection() {
    size_t before = wakeChannelSockets().size();
    int c = keep(connectTo(wakeListenerPort()));
    EXPECT_GE(c, 0);
    EXPECT_TRUE(eventually([&] { return wakeChannelSockets().size() == before + 1; }));
    return c;
  }
  // A connected pair: [0] is the "native socket" the notifier watches, [1]
  // its peer.
  void pair(int sv[2]) {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    keep(sv[0]);
    keep(sv[1]);
  }
  std::vector<int> fds_;
};

TEST_F(NotifierTest, ListenerIsBoundTo127001Only) {
  int32_t port = wakeListenerPort();
  EXPECT_GE(port, kListenerPort);
  // Another address of this host (127.0.0.2 reaches this host too) is not
  // served: the port is still free there.
  int other = listenOn(port, INADDR_LOOPBACK + 1);
  EXPECT_GE(other, 0);
  if (other >= 0) close(other);
}

// A readable socket wakes its channel once per readable episode: it is
// parked after the wake-up, however long it stays readable, until the
// channel's next read re-arms it; a re-arm while still readable wakes again,
// one after everything was read does not.
TEST_F(NotifierTest, ReadableWakesOncePerEpisodeUntilRearmed) {
  int conn = javaConnection();
  int sv[2];
  pair(sv);
  sendText(conn, std::to_string(sv[0]) + ":4");
  ASSERT_TRUE(eventually([&] { return wakeSetsCopy().has(wakeSetsCopy().read, sv[0]); }));
  EXPECT_FALSE(waitReadable(conn, 60));  // not readable: no wake-up
  ASSERT_EQ(write(sv[1], "xy", 2), 2);
  ASSERT_TRUE(waitReadable(conn, kDueMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // many passes while readable
  EXPECT_EQ(drain(conn), std::string("\x01"));
  EXPECT_TRUE(wakeSetsCopy().isParked(sv[0]));
  EXPECT_TRUE(wakeSetsCopy().has(wakeSetsCopy().read, sv[0]));
  char c;
  ASSERT_EQ(read(sv[0], &c, 1), 1);  // a read that leaves a byte
  wakeRearmRead(sv[0]);
  ASSERT_TRUE(waitReadable(conn, kDueMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(drain(conn), std::string("\x01"));
  ASSERT_EQ(read(sv[0], &c, 1), 1);  // everything read
  wakeRearmRead(sv[0]);
  EXPECT_FALSE(waitReadable(conn, 100));
  EXPECT_FALSE(wakeSetsCopy().isParked(sv[0]));
  // A re-arm of an armed socket changes nothing.
  wakeRearmRead(sv[0]);
  ASSERT_EQ(write(sv[1], "z", 1), 1);  // the next episode
  ASSERT_TRUE(waitReadable(conn, kDueMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(drain(conn), std::string("\x01"));
  // A text naming the socket again arms it as a re-arm does.
  sendText(conn, std::to_string(sv[0]) + ":4");
  ASSERT_TRUE(waitReadable(conn, kDueMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(drain(conn), std::string("\x01"));
}

// A parked socket whose peer has gone stays quiet (the hang-up is not
// reported every pass), leaves the sets with its channel and wakes once more
// when re-armed.
TEST_F(NotifierTest, ParkedSocketThatHungUpWakesOnlyWhenRearmed) {
  int conn = javaConnection();
  int sv[2];
  pair(sv);
  sendText(conn, std::to_string(sv[0]) + ":4");
  ASSERT_TRUE(eventually([&] { return wakeSetsCopy().has(wakeSetsCopy().read, sv[0]); }));
  close(sv[1]);
  fds_.erase(std::find(fds_.begin(), fds_.end(), sv[1]));
  ASSERT_TRUE(waitReadable(conn, kDueMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(drain(conn), std::string("\x01"));
  wakeRearmRead(sv[0]);
  ASSERT_TRUE(waitReadable(conn, kDueMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(drain(conn), std::string("\x01"));
  wakeUnwatch(sv[0]);
  WatchSets s = wakeSetsCopy();
  EXPECT_FALSE(s.has(s.read, sv[0]));
  EXPECT_FALSE(s.isParked(sv[0]));
}

// A channel whose handshake has not set its type yet is named with type -1:
// watched for reading and armed for one write wake-up like types below 4.
class NotifierTypeTest : public NotifierTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(NotifierTypeTest, TypeBelowFourGivesOneWriteWakeup) {
  int conn = javaConnection();
  int sv[2];
  pair(sv);
  const std::string type = GetParam();
  sendText(conn, std::to_string(sv[0]) + ":" + type);
  ASSERT_TRUE(waitReadable(conn, kDueMs));
  EXPECT_TRUE(wakeSetsCopy().has(wakeSetsCopy().read, sv[0]));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(drain(conn), std::string("\x01"));
  EXPECT_FALSE(wakeSetsCopy().has(wakeSetsCopy().write, sv[0]));
  EXPECT_FALSE(waitReadable(conn, 60));
  sendText(conn, std::to_string(sv[0]) + ":" + type);  // armed again by the next text
  ASSERT_TRUE(waitReadable(conn, kDueMs));
  EXPECT_EQ(drain(conn), std::string("\x01"));
  ASSERT_EQ(write(sv[1], "x", 1), 1);  // and readable wakes
  EXPECT_TRUE(waitReadable(conn, kDueMs));
}

INSTANTIATE_TEST_SUITE_P(Types, NotifierTypeTest, ::testing::Values("2", "-1"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                           return std::string(i.param[0] == '-' ? "unset" : "type") + (i.param[0] == '-' ? "" : i.param);
                         });

TEST_F(NotifierTest, TypeTwoGivesOneWriteWakeup) {
  int conn = javaConnection();
  int sv[2];
  pair(sv);
  sendText(conn, std::to_string(sv[0]) + ":2");
  ASSERT_TRUE(waitReadable(conn, kDueMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(drain(conn), std::string("\x01"));
  EXPECT_FALSE(wakeSetsCopy().has(wakeSetsCopy().write, sv[0]));
  EXPECT_FALSE(waitReadable(conn, 60));
  sendText(conn, std::to_string(sv[0]) + ":2");  // armed again by the next text
  ASSERT_TRUE(waitReadable(conn, kDueMs));
  EXPECT_EQ(drain(conn), std::string("\x01"));
}

// A socket waiting to become writable whose peer hangs up wakes its channel
// once (the write then reports the error) and its write interest ends: the
// hang-up is not reported on every pass. A later re-arm still wakes for
// reading (the end of the stream is readable).
TEST_F(NotifierTest, SocketWaitingToWriteWhosePeerHungUpWakesOnce) {
  int conn = javaConnection();
  int sv[2];
  pair(sv);
  const int flags = fcntl(sv[0], F_GETFL, 0);
  ASSERT_EQ(fcntl(sv[0], F_SETFL, flags | O_NONBLOCK), 0);
  char block[4096] = {};
  while (send(sv[0], block, sizeof block, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
  sendText(conn, std::to_string(sv[0]) + ":2");
  ASSERT_TRUE(eventually([&] { return wakeSetsCopy().has(wakeSetsCopy().write, sv[0]); }));
  EXPECT_FALSE(waitReadable(conn, 60));  // neither readable nor writable
  close(sv[1]);
  fds_.erase(std::find(fds_.begin(), fds_.end(), sv[1]));
  ASSERT_TRUE(waitReadable(conn, kDueMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // many passes after the hang-up
  EXPECT_EQ(drain(conn), std::string("\x01"));
  EXPECT_FALSE(wakeSetsCopy().has(wakeSetsCopy().write, sv[0]));
  EXPECT_FALSE(waitReadable(conn, 60));
  wakeRearmRead(sv[0]);
  ASSERT_TRUE(waitReadable(conn, kDueMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(drain(conn), std::string("\x01"));
}

TEST_F(NotifierTest, CloseTextClosesTheConnectionAndFreesTheEntry) {
  int conn = javaConnection();
  int sv[2];
  pair(sv);
  sendText(conn, std::to_string(sv[0]) + ":4");
  ASSERT_TRUE(eventually([&] { return wakeChannelSockets() == std::vector<int32_t>{sv[0]}; }));
  sendText(conn, "0:0");
  ASSERT_TRUE(eventually([] { return wakeChannelSockets().empty(); }));
  ASSERT_TRUE(waitReadable(conn, kDueMs));
  char c;
  EXPECT_EQ(recv(conn, &c, 1, 0), 0);  // closed by the notifier
  EXPECT_FALSE(wakeSetsCopy().has(wakeSetsCopy().read, sv[0]));
}

TEST_F(NotifierTest, JavaSideClosingDropsTheEntry) {
  int conn = javaConnection();
  int sv[2];
  pair(sv);
  sendText(conn, std::to_string(sv[0]) + ":4");
  ASSERT_TRUE(eventually([&] { return wakeChannelSockets() == std::vector<int32_t>{sv[0]}; }));
  shutdown(conn, SHUT_WR);
  ASSERT_TRUE(eventually([] { return wakeChannelSockets().empty(); }));
  WatchSets s = wakeSetsCopy();
  EXPECT_FALSE(s.has(s.read, sv[0]));
}

TEST_F(NotifierTest, DroppingAnEntryLeavesAReusedDescriptorNumberWatched) {
  int oldConn = javaConnection();
  int first[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, first), 0);
  keep(first[1]);
  int32_t number = first[0];
  sendText(oldConn, std::to_string(number) + ":4");
  ASSERT_TRUE(eventually([&] { return wakeChannelSockets() == std::vector<int32_t>{number}; }));
  // The channel closes its socket; the notifier's next wake-up connection
  // takes the number before the old connection's close text arrives.
  int client = keep(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  wakeUnwatch(number);
  close(first[0]);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(wakeListenerPort()));
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_TRUE(eventually([&] { return wakeChannelSockets().size() == 2; }));
  sendText(oldConn, "0:0");
  ASSERT_TRUE(eventually([&] { return wakeChannelSockets() == std::vector<int32_t>{-1}; }));
  int second[2];
  pair(second);
  sendText(client, std::to_string(second[0]) + ":4");
  ASSERT_TRUE(eventually([&] { return wakeChannelSockets() == std::vector<int32_t>{second[0]}; }));
  ASSERT_EQ(write(second[1], "x", 1), 1);
  EXPECT_TRUE(waitReadable(client, kDueMs));
}

TEST_F(NotifierTest, BadTextsAreIgnored) {
  int conn = javaConnection();
  for (const char *text : {"abc", "12", "-3:1", "4:-", "4:1-1"}) {
    sendText(conn, text);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(wakeChannelSockets(), std::vector<int32_t>{-1}) << text;
  }
  WatchSets s = wakeSetsCopy();
  EXPECT_EQ(s.read.size(), 1u);  // only the connection itself
  EXPECT_TRUE(s.write.empty());
}

TEST_F(NotifierTest, SocketThatIsNotOpenLeavesTheSets) {
  int conn = javaConnection();
  int closedFd = dup(conn);
  close(closedFd);
  sendText(conn, std::to_string(closedFd) + ":2");
  ASSERT_TRUE(eventually([&] { return wakeChannelSockets() == std::vector<int32_t>{closedFd}; }));
  ASSERT_TRUE(eventually([&] {
    WatchSets s = wakeSetsCopy();
    return !s.has(s.read, closedFd) && !s.has(s.write, closedFd);
  }));
  drain(conn);
  EXPECT_FALSE(waitReadable(conn, 60));
}

// Another process connects to the listener and names a readable socket of
// ours: its connection is closed unread, no wake-up reaches it, and a real
// channel's socket named by it stays watched. The stranger is a shell with
// a TCP connection; its exit status is 1 when its connection was closed, 0
// when it received a byte, above 128 when nothing happened within 2 s.
int strangerSends(int32_t port, const std::string &text) {
  std::string script = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + " || exit 2; printf '%s' '" +
                       text + "' >&3; sleep 0.1; read -r -t 2 -n 1 c <&3 2>/dev/null";
  char *argv[] = {const_cast<char *>("bash"), const_cast<char *>("-c"), const_cast<char *>(script.c_str()),
                  nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/bash", nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(NotifierTest, ConnectionsFromOtherProcessesAreClosedUnread) {
  if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no /bin/bash";
  int conn = javaConnection();
  int sv[2];
  pair(sv);
  sendText(conn, std::to_string(sv[0]) + ":4");
  ASSERT_TRUE(eventually([&] { return wakeChannelSockets() == std::vector<int32_t>{sv[0]}; }));
  ASSERT_EQ(write(sv[1], "x", 1), 1);  // readable from now on
  ASSERT_TRUE(waitReadable(conn, kDueMs));
  const WatchSets before = wakeSetsCopy();
  // Naming the readable socket: no wake-up, the connection is closed.
  EXPECT_EQ(strangerSends(wakeListenerPort(), std::to_string(sv[0]) + ":4"), 1);
  // Naming a real channel's socket and leaving: it stays watched.
  EXPECT_EQ(strangerSends(wakeListenerPort(), std::to_string(sv[0]) + ":2"), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(wakeChannelSockets(), std::vector<int32_t>{sv[0]});
  const WatchSets after = wakeSetsCopy();
  EXPECT_EQ(after.read, before.read);
  EXPECT_EQ(after.write, before.write);
  EXPECT_TRUE(after.has(after.read, sv[0]));
  // The channel of this process still wakes (once its read re-arms it).
  drain(conn);
  wakeRearmRead(sv[0]);
  EXPECT_TRUE(waitReadable(conn, kDueMs));
}

// The Java side's end may be a dual-stack IPv6 socket connected through
// ::ffff:127.0.0.1: the kernel lists it in that form, and it is still found
// as a socket of this process, served and woken.
TEST_F(NotifierTest, AJavaSideOnADualStackIPv6SocketIsServed) {
  int conn = keep(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(conn, 0);
  int no = 0;
  setsockopt(conn, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(wakeListenerPort()));
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr), 1);
  const size_t before = wakeChannelSockets().size();
  ASSERT_EQ(connect(conn, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << strerror(errno);
  int sv[2];
  pair(sv);
  sendText(conn, std::to_string(sv[0]) + ":4");
  ASSERT_TRUE(eventually([&] { return wakeChannelSockets().size() == before + 1; }));
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  EXPECT_TRUE(waitReadable(conn, kDueMs));
}

TEST_F(NotifierTest, SeventyChannelsAllWake) {
  constexpr int kChannels = 70;
  std::vector<int> conns;
  std::vector<std::array<int, 2>> pairs(kChannels);
  for (int i = 0; i < kChannels; ++i) {
    conns.push_back(javaConnection());
    pair(pairs[i].data());
    sendText(conns[i], std::to_string(pairs[i][0]) + ":4");
  }
  ASSERT_TRUE(eventually([&] {
    WatchSets s = wakeSetsCopy();
    return s.read.size() == 2 * kChannels;
  }));
  for (auto &p : pairs) ASSERT_EQ(write(p[1], "x", 1), 1);
  for (int i = 0; i < kChannels; ++i) EXPECT_TRUE(waitReadable(conns[i], kDueMs)) << "channel " << i;
}

// Channels opened in a burst: every wake-up connection is established at
// once (none waits for a resent connect after its first was dropped from a
// full queue), and the notifier takes each of them.
TEST_F(NotifierTest, ABurstOfConnectionsIsTakenWithoutADroppedConnect) {
  constexpr int kConnections = 200;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(wakeListenerPort()));
  const size_t before = wakeChannelSockets().size();
  const auto start = std::chrono::steady_clock::now();
  std::vector<pollfd> pending;
  for (int i = 0; i < kConnections; ++i) {
    int s = keep(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_GE(s, 0);
    int rc = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << strerror(errno);
    pending.push_back(pollfd{s, POLLOUT, 0});
  }
  // A dropped connect is sent again, and the kernel counts it.
  const auto limit = start + std::chrono::milliseconds(kDueMs);
  int established = 0, resent = 0;
  for (pollfd &p : pending) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
    if (poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0) != 1) continue;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ++established;
    tcp_info info{};
    len = sizeof info;
    if (getsockopt(p.fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_total_retrans > 0) ++resent;
  }
  EXPECT_EQ(established, kConnections);
  EXPECT_EQ(resent, 0) << "connects sent again after a drop";
  EXPECT_TRUE(eventually([&] { return wakeChannelSockets().size() == before + kConnections; }))
      << wakeChannelSockets().size() - before << " taken";
}

// Two connected TCP sockets of this process, each named by a channel as
// Java names it: a write on one wakes the other's channel from the writing
// thread.
class PeerWakeTest : public NotifierTest {
 protected:
  // [0] and [1] are the two ends; conns_[i] names end i. `nonBlocking`
  // sets end 0's mode before it is named, `otherNonBlocking` end 1's.
  void connectedPair(bool nonBlocking = true, bool otherNonBlocking = false) {
    int listener = listenOn(0);
    ASSERT_GE(listener, 0);
    ends_[0] = keep(connectTo(portOf(listener)));
    ends_[1] = keep(accept(listener, nullptr, nullptr));
    close(listener);
    ASSERT_GE(ends_[0], 0);
    ASSERT_GE(ends_[1], 0);
    if (nonBlocking) fcntl(ends_[0], F_SETFL, fcntl(ends_[0], F_GETFL) | O_NONBLOCK);
    if (otherNonBlocking) fcntl(ends_[1], F_SETFL, fcntl(ends_[1], F_GETFL) | O_NONBLOCK);
    probeFrom_ = !nonBlocking && otherNonBlocking ? 1 : 0;
    for (int i = 0; i < 2; ++i) {
      conns_[i] = javaConnection();
      sendText(conns_[i], std::to_string(ends_[i]) + ":4");
    }
    ASSERT_TRUE(eventually([&] {
      WatchSets s = wakeSetsCopy();
      return s.has(s.read, ends_[0]) && s.has(s.read, ends_[1]) && wakeClaimPeerProbe();
    }));
  }
  // The link and the registration are in place once a claim succeeds (a
  // non-blocking writer's).
  bool wakeClaimPeerProbe() {
    const int from = probeFrom_;
    PeerWake w = wakeClaimPeer(ends_[from]);
    wakeFinishPeer(w);  // nothing written: given back
    return w.socket == ends_[1 - from];
  }
  int probeFrom_ = 0;
  bool readableNow(int fd) { return waitReadable(fd, 0); }
  int ends_[2] = {-1, -1};
  int conns_[2] = {-1, -1};
};

// A claimed write wakes the peer's channel before the call returns, once
// per episode, and the notifier adds no second byte; a claim with nothing
// written gives the wake-up back to the notifier, which then wakes for the
// next bytes.
TEST_F(PeerWakeTest, ClaimedWriteWakesThePeerAtOnceAndOnlyOnce) {
  connectedPair();
  for (int round = 0; round < 3; ++round) {
    PeerWake w = wakeClaimPeer(ends_[0]);
    ASSERT_EQ(w.socket, ends_[1]);
    EXPECT_TRUE(wakeSetsCopy().isParked(ends_[1]));
    ASSERT_EQ(write(ends_[0], "abc", 3), 3);
    wakeFinishPeer(w);
    EXPECT_TRUE(readableNow(conns_[1])) << "round " << round;
    // Parked: a second write in the same episode claims nothing.
    EXPECT_EQ(wakeClaimPeer(ends_[0]).socket, -1);
    ASSERT_EQ(write(ends_[0], "d", 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(drain(conns_[1]), std::string("\x01"));
    EXPECT_EQ(drain(ends_[1]), "abcd");
    wakeRearmRead(ends_[1]);
    EXPECT_FALSE(waitReadable(conns_[1], 60));
    wakeRearmRead(ends_[0]);  // the writer's channel reads (its answer)
  }
  // Nothing written: no byte, the socket is armed for the notifier again.
  PeerWake idle = wakeClaimPeer(ends_[0]);
  ASSERT_EQ(idle.socket, ends_[1]);
  wakeFinishPeer(idle);
  EXPECT_FALSE(wakeSetsCopy().isParked(ends_[1]));
  EXPECT_FALSE(waitReadable(conns_[1], 60));
  ASSERT_EQ(write(ends_[0], "e", 1), 1);
  ASSERT_TRUE(waitReadable(conns_[1], kDueMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(drain(conns_[1]), std::string("\x01"));
}

// A writer whose channel does not read between its sends (a stream) wakes
// its peer itself once, then leaves the wake-ups to the notifier until its
// channel reads again.
TEST_F(PeerWakeTest, WriterThatOnlyStreamsLeavesWakeupsToTheNotifier) {
  connectedPair();
  PeerWake w = wakeClaimPeer(ends_[0]);
  ASSERT_EQ(w.socket, ends_[1]);
  ASSERT_EQ(write(ends_[0], "a", 1), 1);
  wakeFinishPeer(w);
  EXPECT_TRUE(readableNow(conns_[1]));
  EXPECT_EQ(drain(conns_[1]), std::string("\x01"));
  EXPECT_EQ(drain(ends_[1]), "a");
  wakeRearmRead(ends_[1]);
  // No read on the writer's channel since: the notifier wakes the peer.
  EXPECT_EQ(wakeClaimPeer(ends_[0]).socket, -1);
  ASSERT_EQ(write(ends_[0], "b", 1), 1);
  wakePeerAfterWrite(ends_[0]);
  ASSERT_TRUE(waitReadable(conns_[1], kDueMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(drain(conns_[1]), std::string("\x01"));
  EXPECT_EQ(drain(ends_[1]), "b");
  wakeRearmRead(ends_[1]);
  // Once it has read, it claims again.
  wakeRearmRead(ends_[0]);
  w = wakeClaimPeer(ends_[0]);
  EXPECT_EQ(w.socket, ends_[1]);
  wakeFinishPeer(w);
}

// A flush that empties what a write left queued wakes the peer; one with
// nothing queued that sent nothing gives the wake-up back. What each leaves
// queued is carried to the next claim.
TEST_F(PeerWakeTest, FlushThatEmptiesAQueueWakesThePeer) {
  connectedPair();
  wakeNoteQueued(ends_[0]);  // a write left its message queued
  PeerWake w = wakeClaimPeer(ends_[0]);
  ASSERT_EQ(w.socket, ends_[1]);
  EXPECT_TRUE(w.queued);
  ASSERT_EQ(write(ends_[0], "ab", 2), 2);  // the flush sends it
  wakeFinishFlush(w, 0);
  EXPECT_TRUE(readableNow(conns_[1]));
  EXPECT_EQ(drain(conns_[1]), std::string("\x01"));
  EXPECT_EQ(drain(ends_[1]), "ab");
  wakeRearmRead(ends_[1]);
  wakeRearmRead(ends_[0]);
  // Nothing queued, nothing sent: no byte, the notifier has it again.
  w = wakeClaimPeer(ends_[0]);
  ASSERT_EQ(w.socket, ends_[1]);
  EXPECT_FALSE(w.queued);
  wakeFinishFlush(w, 0);
  EXPECT_FALSE(wakeSetsCopy().isParked(ends_[1]));
  EXPECT_FALSE(waitReadable(conns_[1], 60));
  // A flush that leaves bytes queued says so to the next claim.
  w = wakeClaimPeer(ends_[0]);
  wakeFinishFlush(w, 7);
  EXPECT_TRUE(wakeClaimPeer(ends_[0]).queued);
}

// A read that re-arms the peer between the claim and its finish leaves the
// wake-up to the notifier: the byte comes once, from one of them.
TEST_F(PeerWakeTest, ReadBetweenClaimAndFinishLeavesOneWakeup) {
  connectedPair();
  PeerWake w = wakeClaimPeer(ends_[0]);
  ASSERT_EQ(w.socket, ends_[1]);
  ASSERT_EQ(write(ends_[0], "ab", 2), 2);
  wakeRearmRead(ends_[1]);  // the peer's reader came by, read nothing yet
  wakeFinishPeer(w);
  ASSERT_TRUE(waitReadable(conns_[1], kDueMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(drain(conns_[1]), std::string("\x01"));
  EXPECT_TRUE(wakeSetsCopy().isParked(ends_[1]));
}

// A blocking writer claims nothing (its write may wait for the peer's
// reader), but a write that has already gone out wakes the peer at once;
// nothing readable, nothing sent.
TEST_F(PeerWakeTest, BlockingWriterWakesAfterTheWriteOnly) {
  int listener = listenOn(0);
  ASSERT_GE(listener, 0);
  ends_[0] = keep(connectTo(portOf(listener)));
  ends_[1] = keep(accept(listener, nullptr, nullptr));
  close(listener);
  for (int i = 0; i < 2; ++i) {
    conns_[i] = javaConnection();
    sendText(conns_[i], std::to_string(ends_[i]) + ":4");
  }
  ASSERT_TRUE(eventually([&] {
    WatchSets s = wakeSetsCopy();
    return s.has(s.read, ends_[0]) && s.has(s.read, ends_[1]);
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));  // registered with the notifier
  EXPECT_EQ(wakeClaimPeer(ends_[0]).socket, -1);
  wakePeerAfterWrite(ends_[0]);
  EXPECT_FALSE(wakeSetsCopy().isParked(ends_[1]));
  EXPECT_FALSE(waitReadable(conns_[1], 60));
  ASSERT_EQ(write(ends_[0], "x", 1), 1);
  wakePeerAfterWrite(ends_[0]);
  EXPECT_TRUE(readableNow(conns_[1]) || wakeSetsCopy().isParked(ends_[1]));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(drain(conns_[1]), std::string("\x01"));
}

// Sockets whose other end is not a named socket of this process, or is no
// longer watched, are never claimed.
TEST_F(PeerWakeTest, OnlyAWatchedNamedPeerIsClaimed) {
  int sv[2];
  pair(sv);  // a local pair: no internet addresses to match
  int conn = javaConnection();
  sendText(conn, std::to_string(sv[0]) + ":4");
  int conn2 = javaConnection();
  sendText(conn2, std::to_string(sv[1]) + ":4");
  ASSERT_TRUE(eventually([&] { return wakeSetsCopy().has(wakeSetsCopy().read, sv[1]); }));
  EXPECT_EQ(wakeClaimPeer(sv[0]).socket, -1);
  EXPECT_EQ(wakeClaimPeer(12345).socket, -1);
  wakeFinishPeer(PeerWake{});
  connectedPair();
  wakeUnwatch(ends_[1]);
  EXPECT_EQ(wakeClaimPeer(ends_[0]).socket, -1);
  ASSERT_EQ(write(ends_[0], "x", 1), 1);
  wakePeerAfterWrite(ends_[0]);
  EXPECT_FALSE(waitReadable(conns_[1], 60));
}

// ---- sockets covered by their peer's writes ----

// The calls a Trox channel pair makes around one message: the writer's
// write queues it, its flush sends it; the reader's read takes it whole.
class CoveredTest : public PeerWakeTest {
 protected:
  // End `from` sends one message the way troxWrite and troxFlush do.
  void sendOne(int from, const char *bytes = "m") {
    wakeNoteQueued(ends_[from]);
    PeerWake w = wakeClaimPeer(ends_[from]);
    ASSERT_EQ(write(ends_[from], bytes, strlen(bytes)), static_cast<ssize_t>(strlen(bytes)));
    wakeFinishFlush(w, 0);
  }
  // End `at` is woken with one byte and reads everything waiting as one
  // whole message.
  void readOne(int at, const std::string &want = "m") {
    ASSERT_TRUE(waitReadable(conns_[at], kDueMs)) << "end " << at << " not woken";
    EXPECT_EQ(drain(conns_[at]), std::string("\x01"));
    EXPECT_EQ(drain(ends_[at]), want);
    wakeRearmReadWhole(ends_[at]);
  }
  // A few requests and answers: afterwards each end is covered by the other.
  void pingPong(int rounds = 3) {
    for (int i = 0; i < rounds; ++i) {
      sendOne(0);
      readOne(1);
      sendOne(1);
      readOne(0);
    }
  }
};

// Requests answered one message at a time leave both sockets to their
// peer's writes: each message wakes its reader once, at once, and the
// notifier adds nothing.
TEST_F(CoveredTest, AnsweredMessagesLeaveTheSocketToThePeerAndEachWakesOnce) {
  connectedPair(true, true);
  pingPong(1);
  EXPECT_TRUE(wakeIsCovered(ends_[0]));
  EXPECT_TRUE(wakeIsCovered(ends_[1]));
  for (int i = 0; i < 20; ++i) {
    sendOne(0);
    EXPECT_TRUE(readableNow(conns_[1]))
        << "message " << i << " woke nobody before the call returned";
    readOne(1);
    sendOne(1);
    EXPECT_TRUE(readableNow(conns_[0])) << "answer " << i;
    readOne(0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(drain(conns_[0]), "");
  EXPECT_EQ(drain(conns_[1]), "");
  EXPECT_TRUE(wakeIsCovered(ends_[1]));
}

// A message that arrives while the reader is between its read and its
// wait still wakes it, whichever call brings it.
TEST_F(CoveredTest, MessageBetweenAReadAndTheWaitWakesTheReader) {
  connectedPair(true, true);
  pingPong();
  ASSERT_TRUE(wakeIsCovered(ends_[1]));
  // A write that leaves nothing queued.
  ASSERT_EQ(write(ends_[0], "w", 1), 1);
  wakePeerAfterWrite(ends_[0]);
  readOne(1, "w");
  sendOne(1);
  readOne(0);
  // A ping (a claimed call that sends an unknown amount): woken, and the
  // socket goes back to the notifier at the read.
  PeerWake w = wakeClaimPeer(ends_[0]);
  ASSERT_EQ(write(ends_[0], "p", 1), 1);
  wakeFinishPeer(w);
  readOne(1, "p");
  EXPECT_FALSE(wakeIsCovered(ends_[1]));
  ASSERT_EQ(write(ends_[0], "q", 1), 1);  // no call of the writer's: the notifier's
  readOne(1, "q");
}

// A writer that sends again before its channel has read (a stream) hands
// the socket back to the notifier, which wakes it for those bytes.
TEST_F(CoveredTest, StreamingWriterHandsTheSocketBackToTheNotifier) {
  connectedPair(true, true);
  pingPong();
  ASSERT_TRUE(wakeIsCovered(ends_[1]));
  sendOne(0);
  readOne(1);
  EXPECT_TRUE(wakeIsCovered(ends_[1]));
  sendOne(0);  // no answer read in between
  EXPECT_FALSE(wakeIsCovered(ends_[1]));
  readOne(1);
  sendOne(0);
  readOne(1);
  EXPECT_FALSE(wakeIsCovered(ends_[1]));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(drain(conns_[1]), "");
}

// Two messages before the reader has read: one wake-up, and the socket goes
// back to the notifier, which wakes for what the read left.
TEST_F(CoveredTest, TwoMessagesInOneEpisodeHandTheSocketBackToTheNotifier) {
  connectedPair(true, true);
  pingPong();
  sendOne(0, "ab");
  sendOne(0, "cd");
  ASSERT_TRUE(waitReadable(conns_[1], kDueMs));
  EXPECT_EQ(drain(conns_[1]), std::string("\x01"));
  char first[2];
  ASSERT_EQ(recv(ends_[1], first, 2, 0), 2);  // the first message only
  wakeRearmReadWhole(ends_[1]);
  EXPECT_FALSE(wakeIsCovered(ends_[1]));
  readOne(1, "cd");
  EXPECT_FALSE(wakeIsCovered(ends_[1]));
}

// Bytes waiting when the reader would leave its socket to the peer keep it
// with the notifier.
TEST_F(CoveredTest, BytesLeftByTheReadKeepTheSocketWithTheNotifier) {
  connectedPair(true, true);
  sendOne(0, "xy");
  ASSERT_TRUE(waitReadable(conns_[1], kDueMs));
  drain(conns_[1]);
  char one;
  ASSERT_EQ(recv(ends_[1], &one, 1, 0), 1);
  wakeRearmReadWhole(ends_[1]);
  EXPECT_FALSE(wakeIsCovered(ends_[1]));
  readOne(1, "y");
}

// The writer leaving (another call, a close) hands the socket back: what
// reaches it afterwards, an end of stream included, wakes it through the
// notifier.
TEST_F(CoveredTest, WriterThatLeavesHandsTheSocketBack) {
  connectedPair(true, true);
  pingPong();
  ASSERT_TRUE(wakeIsCovered(ends_[1]));
  wakeLeavePeer(ends_[0]);
  EXPECT_FALSE(wakeIsCovered(ends_[1]));
  ASSERT_EQ(write(ends_[0], "r", 1), 1);
  readOne(1, "r");
  sendOne(1);
  readOne(0);
  pingPong();
  ASSERT_TRUE(wakeIsCovered(ends_[1]));
  wakeUnwatch(ends_[0]);  // the writer's channel closes
  EXPECT_FALSE(wakeIsCovered(ends_[1]));
  shutdown(ends_[0], SHUT_WR);
  ASSERT_TRUE(waitReadable(conns_[1], kDueMs)) << "end of stream woke nobody";
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(drain(conns_[1]), std::string("\x01"));
}

// Bytes that reach a covered socket without a call that accounts for them
// are found by the notifier's check within a few of its passes.
TEST_F(CoveredTest, BytesFromElsewhereAreFoundByTheNotifier) {
  connectedPair(true, true);
  pingPong();
  ASSERT_TRUE(wakeIsCovered(ends_[1]));
  ASSERT_EQ(write(ends_[0], "s", 1), 1);
  readOne(1, "s");
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(drain(conns_[1]), "");
}

// A blocking writer may wait in its write before it could wake anyone: its
// peer is never left to it.
TEST_F(CoveredTest, BlockingWriterNeverCovers) {
  connectedPair(false, true);
  pingPong();
  EXPECT_FALSE(wakeIsCovered(ends_[1]));
  EXPECT_TRUE(wakeIsCovered(ends_[0]));
}

// Two threads answering each other: no wake-up is lost or doubled while
// the reads, the writes and the notifier interleave.
TEST_F(CoveredTest, ThreadsAnsweringEachOtherLoseNoWakeup) {
  connectedPair(true, true);
  constexpr int kRounds = 1500;
  std::atomic<int> lost{0};
  auto side = [&](int me, bool starts) {
    auto send = [&] {
      wakeNoteQueued(ends_[me]);
      PeerWake w = wakeClaimPeer(ends_[me]);
      if (write(ends_[me], "m", 1) != 1) ++lost;
      wakeFinishFlush(w, 0);
    };
    for (int i = 0; i < kRounds && lost.load() == 0; ++i) {
      if (starts) send();
      // Wait for the message; a byte may come early for a message that the
      // read before took already (then nothing is there yet).
      std::string in;
      while (in.empty()) {
        if (!waitReadable(conns_[me], kDueMs)) {
          ++lost;
          return;
        }
        drain(conns_[me]);
        in = drain(ends_[me]);
        if (in.size() == 1) {
          wakeRearmReadWhole(ends_[me]);
        } else {
          wakeRearmRead(ends_[me]);
        }
      }
      if (!starts) send();
    }
  };
  std::thread other(side, 1, false);
  side(0, true);
  other.join();
  EXPECT_EQ(lost.load(), 0);
}

TEST_F(NotifierTest, WaitingClientConnectsToTheServerPortOnce) {
  int native = keep(listenOn(0));
  int javaServer = keep(listenOn(0));
  ASSERT_GE(native, 0);
  ASSERT_GE(javaServer, 0);
  wakeAddServer(native, portOf(javaServer));
  EXPECT_EQ(wakeServerPort(), portOf(javaServer));
  EXPECT_EQ(wakeFindServer(native), portOf(javaServer));
  keep(connectTo(portOf(native)));
  ASSERT_TRUE(waitReadable(javaServer, kDueMs));
  int wake = keep(accept(javaServer, nullptr, nullptr));
  EXPECT_GE(wake, 0);
  EXPECT_TRUE(eventually([&] { return !wakeSetsCopy().has(wakeSetsCopy().read, native); }));
  EXPECT_FALSE(waitReadable(javaServer, 60));  // no second connection until watched again
  wakeWatchRead(native);
  ASSERT_TRUE(waitReadable(javaServer, kDueMs));
  wakeRemoveServer(native);
  EXPECT_EQ(wakeFindServer(native), -1);
  EXPECT_FALSE(wakeSetsCopy().has(wakeSetsCopy().read, native));
}

// Servers whose Java wake-up ports hold full queues: the notifier's connects
// to them do not stall it, a channel's wake-up comes at once.
TEST_F(NotifierTest, ServerPortsWithFullQueuesDoNotStallTheNotifier) {
  int conn = javaConnection();
  int sv[2];
  pair(sv);
  sendText(conn, std::to_string(sv[0]) + ":4");
  ASSERT_TRUE(eventually([&] { return wakeSetsCopy().has(wakeSetsCopy().read, sv[0]); }));
  // Each connect's limit long: waited out in turn they would stall the
  // notifier for a minute, judged against half of it.
  constexpr int kServers = 60;
  constexpr int kConnectMs = 1000;
  wakeSetConnectMillis(kConnectMs);
  std::vector<int> natives;
  for (int i = 0; i < kServers; ++i) {
    int native = keep(listenOn(0));
    int javaServer = keep(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(javaServer, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(javaServer, 0), 0);
    a.sin_port = htons(static_cast<uint16_t>(portOf(javaServer)));
    for (int j = 0; j < 3; ++j) {  // its queue is full, and a connect waits for room
      int s = keep(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    wakeAddServer(native, portOf(javaServer));
    natives.push_back(native);
  }
  for (int native : natives) keep(connectTo(portOf(native)));  // each server has a client waiting
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  ASSERT_TRUE(waitReadable(conn, kDueMs));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(kServers * kConnectMs / 2))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  for (int native : natives) wakeRemoveServer(native);
}

TEST_F(NotifierTest, SecondStartOnlyCounts) {
  int32_t port = wakeListenerPort();
  ASSERT_EQ(wakeStart(), 0);
  EXPECT_EQ(wakeListenerPort(), port);
  wakeStop();
  EXPECT_TRUE(wakeRunning());
  int c = keep(connectTo(port));
  EXPECT_GE(c, 0);
  wakeStop();
  EXPECT_FALSE(wakeRunning());
  EXPECT_LT(connectTo(port), 0);  // the listener is closed
}

// True when a port of 127.0.0.1 can be bound now, as the listener binds it
// (without address reuse).
bool portFree(int32_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

TEST(NotifierPorts, ListenerMovesOnWhenItsPortIsTaken) {
  // The search starts at a port this test holds (one the system picked);
  // the listener takes the first free port after it. Another program may
  // hold ports after it too, or take the first free one meanwhile: every
  // port skipped is held.
  int taken = listenOn(0);
  ASSERT_GE(taken, 0);
  const int32_t port = portOf(taken);
  ASSERT_LT(port, 65000);
  int32_t want = port + 1;
  while (want < 65535 && !portFree(want)) ++want;
  wakeSetPorts(port, kServerPort);
  ASSERT_EQ(wakeStart(), 0);
  const int32_t got = wakeListenerPort();
  EXPECT_GE(got, want);
  for (int32_t p = want; p < got; ++p) EXPECT_FALSE(portFree(p)) << "skipped free port " << p;
  wakeStop();
  close(taken);
}

TEST(NotifierPorts, SearchEndsAtTheLastPort) {
  int taken = listenOn(65535);  // when this fails another program holds it
  wakeSetPorts(65535, kServerPort);
  EXPECT_EQ(wakeStart(), -1);
  EXPECT_FALSE(wakeRunning());
  if (taken >= 0) close(taken);
}

}  // namespace
