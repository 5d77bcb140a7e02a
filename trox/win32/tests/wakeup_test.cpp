// Under wine: the Java selector wake-up notifier in its Windows form (WSAPoll
// and a loopback pair as its own wake-up). Wake-up connections as the Java
// side opens them, "native sockets" that are loopback TCP pairs: one wake-up
// per readable episode until the reading thread re-arms, one write wake-up
// for types below 4, close texts, sockets that are not open, 70 channels,
// a server's wake-up port, start counting, and connections of another
// process (this program started again as the stranger).
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "win32/jni/troxJniWakeupWin_int.h"
#include "win32/tests/loopback_strangers.h"

namespace {

using namespace troxjni;

constexpr int32_t kListenerPort = 46210;
constexpr int32_t kServerPort = 46310;

struct Library {
  Library() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~Library() { WSACleanup(); }
};

// The limit of a wait for what is due: no busy host reaches it.
constexpr int kDueMs = 20000;

bool waitReadable(int fd, int millis) {
  WSAPOLLFD p{static_cast<SOCKET>(fd), POLLRDNORM, 0};
  return WSAPoll(&p, 1, millis) == 1;
}

// Bytes waiting on a socket, read without blocking.
std::string drain(int fd) {
  std::string out;
  char buf[256];
  while (waitReadable(fd, 0)) {
    int n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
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

sockaddr_in loopback(int32_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(port));
  return a;
}

int connectTo(int32_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

int listenOn(int32_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 16) != 0) {
    close(s);
    return -1;
  }
  return s;
}

int32_t portOf(int s) {
  sockaddr_in a{};
  int len = sizeof a;
  getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr *>(&a), &len);
  return ntohs(a.sin_port);
}

void sendText(int conn, const std::string &text) {
  ASSERT_EQ(send(conn, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
}

// This program started again: connects to the port, sends the text and
// says what came back within the limit of a due event (1: closed, 0: a
// byte, 3: nothing).
int stranger(int32_t port, const char *text) {
  Library library;
  int c = connectTo(port);
  if (c < 0) return 2;
  send(c, text, strlen(text), 0);
  if (!waitReadable(c, kDueMs)) return 3;
  char byte;
  return recv(c, &byte, 1, 0) > 0 ? 0 : 1;
}

int strangerSends(int32_t port, const std::string &text) {
  char self[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  if (n == 0 || n >= sizeof self) return -1;
  std::string line = "\"" + std::string(self) + "\" --stranger " + std::to_string(port) + " " + text;
  std::vector<char> writable(line.begin(), line.end());
  writable.push_back('\0');
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(self, writable.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return -1;
  DWORD code = 255;
  if (WaitForSingleObject(process.hProcess, 3 * kDueMs) == WAIT_OBJECT_0) GetExitCodeProcess(process.hProcess, &code);
  else TerminateProcess(process.hProcess, 255);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

// The owner check on rows of the connection table: the row of exactly this
// connection (both ends on 127.0.0.1, ports in network order) decides.
TEST(WakeOwner, RowOfTheConnectionDecides) {
  const DWORD self = 4242;
  const u_short peer = htons(50001), ours = htons(43210);
  const DWORD lo = htonl(INADDR_LOOPBACK), other = htonl(INADDR_LOOPBACK + 1);
  auto row = [](DWORD localAddr, u_short localPort, DWORD remoteAddr, u_short remotePort, DWORD pid) {
    MIB_TCPROW_OWNER_PID r{};
    r.dwState = MIB_TCP_STATE_ESTAB;
    r.dwLocalAddr = localAddr;
    r.dwLocalPort = localPort;
    r.dwRemoteAddr = remoteAddr;
    r.dwRemotePort = remotePort;
    r.dwOwningPid = pid;
    return r;
  };
  struct Case {
    const char *what;
    std::vector<MIB_TCPROW_OWNER_PID> rows;
    bool owned;
  };
  const Case cases[] = {
      {"this process", {row(lo, ours, lo, peer, 7), row(lo, peer, lo, ours, self)}, true},
      {"another process", {row(lo, ours, lo, peer, self), row(lo, peer, lo, ours, 7)}, false},
      {"no owner named", {row(lo, peer, lo, ours, 0)}, false},
      {"our end's row only", {row(lo, ours, lo, peer, self)}, false},
      {"other ports", {row(lo, htons(50002), lo, ours, self), row(lo, peer, lo, htons(43211), self)}, false},
      {"another address", {row(other, peer, lo, ours, self)}, false},
      {"empty table", {}, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(connectionOwnedBy(c.rows.data(), c.rows.size(), peer, ours, self), c.owned) << c.what;
}

// Whether the system's connection table names owners (wine's gives 0).
bool tableNamesOwners() {
  std::vector<unsigned char> table(1 << 16);
  DWORD size = static_cast<DWORD>(table.size());
  if (GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0) != NO_ERROR)
    return false;
  const auto *rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID *>(table.data());
  for (DWORD i = 0; i < rows->dwNumEntries; ++i)
    if (rows->table[i].dwOwningPid == GetCurrentProcessId()) return true;
  return false;
}

class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wakeSetPorts(kListenerPort, kServerPort);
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
  void forget(int fd) {
    fds_.erase(std::find(fds_.begin(), fds_.end(), fd));
    close(fd);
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
  // A connected loopback pair: [0] is the "native socket" the notifier
  // watches, [1] its peer.
  void pair(int sv[2]) {
    int l = listenOn(0);
    ASSERT_GE(l, 0);
    sv[0] = keep(connectTo(portOf(l)));
    sv[1] = keep(accept(l, nullptr, nullptr));
    close(l);
    ASSERT_GE(sv[0], 0);
    ASSERT_GE(sv[1], 0);
  }
  Library library_;
  std::vector<int> fds_;
};

// A readable socket wakes its channel once per readable episode: parked
// after the wake-up, however long it stays readable, until the channel's
// next read re-arms it from the reading thread; a re-arm while still
// readable wakes again, one after everything was read does not.
TEST_F(NotifierTest, ReadableWakesOncePerEpisodeUntilRearmed) {
  int conn = javaConnection();
  int sv[2];
  pair(sv);
  sendText(conn, std::to_string(sv[0]) + ":4");
  ASSERT_TRUE(eventually([&] { return wakeSetsCopy().has(wakeSetsCopy().read, sv[0]); }));
  EXPECT_FALSE(waitReadable(conn, 60));  // not readable: no wake-up
  ASSERT_EQ(send(sv[1], "xy", 2, 0), 2);
  ASSERT_TRUE(waitReadable(conn, kDueMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // many passes while readable
  EXPECT_EQ(drain(conn), std::string("\x01"));
  EXPECT_TRUE(wakeSetsCopy().isParked(sv[0]));
  char c;
  ASSERT_EQ(recv(sv[0], &c, 1, 0), 1);  // a read that leaves a byte
  wakeRearmRead(sv[0]);
  ASSERT_TRUE(waitReadable(conn, kDueMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(drain(conn), std::string("\x01"));
  ASSERT_EQ(recv(sv[0], &c, 1, 0), 1);  // everything read
  wakeRearmRead(sv[0]);
  EXPECT_FALSE(waitReadable(conn, 100));
  EXPECT_FALSE(wakeSetsCopy().isParked(sv[0]));
  ASSERT_EQ(send(sv[1], "z", 1, 0), 1);  // the next episode
  ASSERT_TRUE(waitReadable(conn, kDueMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(drain(conn), std::string("\x01"));
  // A text naming the socket again arms it as a re-arm does.
  sendText(conn, std::to_string(sv[0]) + ":4");
  ASSERT_TRUE(waitReadable(conn, kDueMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(drain(conn), std::string("\x01"));
}

// A channel of a type below 4, or whose handshake has not set its type yet
// (-1), is armed for one write wake-up besides reading.
class NotifierTypeTest : public NotifierTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(NotifierTypeTest, TypeBelowFourGivesOneWriteWakeup) {
  int conn = javaConnection();
  int sv[2];
  pair(sv);
  const std::string text = std::to_string(sv[0]) + ":" + GetParam();
  sendText(conn, text);
  ASSERT_TRUE(waitReadable(conn, kDueMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(drain(conn), std::string("\x01"));
  EXPECT_FALSE(wakeSetsCopy().has(wakeSetsCopy().write, sv[0]));
  EXPECT_FALSE(waitReadable(conn, 60));
  sendText(conn, text);  // armed again by the next text
  ASSERT_TRUE(waitReadable(conn, kDueMs));
  EXPECT_EQ(drain(conn), std::string("\x01"));
  ASSERT_EQ(send(sv[1], "x", 1, 0), 1);  // and readable wakes
  EXPECT_TRUE(waitReadable(conn, kDueMs));
}

INSTANTIATE_TEST_SUITE_P(Types, NotifierTypeTest, ::testing::Values("2", "-1"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                           return std::string(i.param[0] == '-' ? "unset" : "type2");
                         });

// A socket waiting to become writable whose peer goes wakes its channel
// once; the hang-up is not reported on every pass.
TEST_F(NotifierTest, SocketWaitingToWriteWhosePeerHungUpWakesOnce) {
  int conn = javaConnection();
  int sv[2];
  pair(sv);
  u_long on = 1;
  ASSERT_EQ(ioctlsocket(static_cast<SOCKET>(sv[0]), FIONBIO, &on), 0);
  std::vector<char> block(65536);
  while (send(sv[0], block.data(), block.size(), 0) > 0) {
  }
  sendText(conn, std::to_string(sv[0]) + ":2");
  ASSERT_TRUE(eventually([&] { return wakeSetsCopy().has(wakeSetsCopy().write, sv[0]); }));
  EXPECT_FALSE(waitReadable(conn, 60));  // neither readable nor writable
  forget(sv[1]);
  ASSERT_TRUE(waitReadable(conn, kDueMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // many passes after the hang-up
  EXPECT_EQ(drain(conn), std::string("\x01"));
  EXPECT_FALSE(wakeSetsCopy().has(wakeSetsCopy().write, sv[0]));
  EXPECT_FALSE(waitReadable(conn, 60));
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

TEST_F(NotifierTest, BadTextsAndSocketsThatAreNotOpen) {
  int conn = javaConnection();
  for (const char *text : {"abc", "12", "-3:1", "4:-", "4:1-1"}) {
    sendText(conn, text);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(wakeChannelSockets(), std::vector<int32_t>{-1}) << text;
  }
  // A socket closed before it is named leaves the sets; the notifier does
  // not spin on it and the channel gets no wake-up.
  int gone = socket(AF_INET, SOCK_STREAM, 0);
  close(gone);
  sendText(conn, std::to_string(gone) + ":2");
  ASSERT_TRUE(eventually([&] { return wakeChannelSockets() == std::vector<int32_t>{gone}; }));
  ASSERT_TRUE(eventually([&] {
    WatchSets s = wakeSetsCopy();
    return !s.has(s.read, gone) && !s.has(s.write, gone);
  }));
  EXPECT_FALSE(waitReadable(conn, 60));
}

// Another process connects to the listener and names a readable socket of
// ours: its connection is closed unread and no wake-up reaches it. Only
// where the system names the owners of connections.
TEST_F(NotifierTest, ConnectionsFromOtherProcessesAreClosedUnread) {
  int conn = javaConnection();
  if (!tableNamesOwners()) GTEST_SKIP() << "the connection table names no owners here";
  int sv[2];
  pair(sv);
  sendText(conn, std::to_string(sv[0]) + ":4");
  ASSERT_TRUE(eventually([&] { return wakeChannelSockets() == std::vector<int32_t>{sv[0]}; }));
  ASSERT_EQ(send(sv[1], "x", 1, 0), 1);
  ASSERT_TRUE(waitReadable(conn, kDueMs));
  const WatchSets before = wakeSetsCopy();
  EXPECT_EQ(strangerSends(wakeListenerPort(), std::to_string(sv[0]) + ":2"), 1);
  EXPECT_EQ(wakeChannelSockets(), std::vector<int32_t>{sv[0]});
  const WatchSets after = wakeSetsCopy();
  EXPECT_EQ(after.read, before.read);
  EXPECT_EQ(after.write, before.write);
  drain(conn);
  wakeRearmRead(sv[0]);  // the channel of this process still wakes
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
  ASSERT_TRUE(eventually([&] { return wakeSetsCopy().read.size() == 2 * kChannels; }));
  for (auto &p : pairs) ASSERT_EQ(send(p[1], "x", 1, 0), 1);
  for (int i = 0; i < kChannels; ++i) EXPECT_TRUE(waitReadable(conns[i], kDueMs)) << "channel " << i;
}

TEST_F(NotifierTest, WaitingClientConnectsToTheServerPortOnce) {
  int native = keep(listenOn(0));
  int javaServer = keep(listenOn(0));
  ASSERT_GE(native, 0);
  ASSERT_GE(javaServer, 0);
  wakeAddServer(native, portOf(javaServer));
  EXPECT_EQ(wakeFindServer(native), portOf(javaServer));
  keep(connectTo(portOf(native)));
  ASSERT_TRUE(waitReadable(javaServer, kDueMs));
  keep(accept(javaServer, nullptr, nullptr));
  EXPECT_TRUE(eventually([&] { return !wakeSetsCopy().has(wakeSetsCopy().read, native); }));
  EXPECT_FALSE(waitReadable(javaServer, 60));  // no second connection until watched again
  wakeWatchRead(native);
  ASSERT_TRUE(waitReadable(javaServer, kDueMs));
  wakeRemoveServer(native);
  EXPECT_EQ(wakeFindServer(native), -1);
}

TEST_F(NotifierTest, SecondStartOnlyCountsAndTheLastStopCloses) {
  int32_t port = wakeListenerPort();
  EXPECT_GE(port, kListenerPort);
  ASSERT_EQ(wakeStart(), 0);
  EXPECT_EQ(wakeListenerPort(), port);
  wakeStop();
  EXPECT_TRUE(wakeRunning());
  wakeStop();
  EXPECT_FALSE(wakeRunning());
  EXPECT_LT(connectTo(port), 0);  // the listener is closed
}

// Strangers keep connecting to the port of the notifier's own wake-up pair
// while it is made: each start still makes it well within its wait, and the
// notifier serves as before.
TEST(WakePairTest, StrangersConnectingToItsPortNeitherStallNorBreakTheStart) {
  Library library;
  LoopbackStrangers strangers;
  wakePairListening = [](int32_t port) { LoopbackStrangers::current->arrive(port); };
  wakeSetPorts(kListenerPort, kServerPort);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(wakeStart(), 0) << "the pair was not made within its wait";
    strangers.leave();
    int conn = connectTo(wakeListenerPort());
    ASSERT_GE(conn, 0);
    EXPECT_TRUE(eventually([&] { return wakeChannelSockets().size() == 1; }));
    close(conn);
    while (wakeRunning()) wakeStop();
  }
  wakePairListening = nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::strcmp(argv[1], "--stranger") == 0) return stranger(std::atoi(argv[2]), argv[3]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
