// The channel-server link: finding the server from the configuration, the
// link types tried in order against a served moxcom_peer, starting the
// server named by MOX_SERVER and finding it again, and peers of another
// user.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mox/MoxOutput.h"
#include "mox/direct/MoxComShmem.h"
#include "mox/direct/MoxDirect.h"
#include "mox/session/MoxSocket.h"
#include "moxcom_kit.h"

using namespace moxcomtest;

namespace {

// A TCP port free at the time of asking.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t size = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  close(fd);
  return ntohs(a.sin_port);
}

class Client : public MoxDirect {
 public:
  explicit Client(MoxSession* s) : MoxDirect(s) {}
  std::vector<std::string> got;
  std::vector<std::pair<int, std::string>> errors;
  int connects = 0;
  void OnConnect() override { ++connects; }
  void OnReceive(char* data, unsigned len, void*) override { got.emplace_back(data, len); }
  void OnError(MoxDirectError err, const char* text) override { errors.emplace_back(err, text); }
  int Count(int code, const std::string& text = "") const {
    int n = 0;
    for (const auto& e : errors) n += e.first == code && (text.empty() || e.second == text);
    return n;
  }
};

bool HaveSetpriv() { return std::system("command -v setpriv >/dev/null 2>&1") == 0; }

// Removes the socket files a stopped server leaves behind.
void ForgetPaths(int port) {
  unlink(("/tmp/mox" + std::to_string(port)).c_str());
  unlink(("/tmp/ci" + std::to_string(port)).c_str());
}

std::vector<int> Types(const MoxDirect& d) {
  return std::vector<int>(d.priv->types, d.priv->types + d.priv->typeCount);
}

class DirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLinkSettings();
    MoxComSocket::handshakeWaitMs = 1000;
    MoxComShmem::handshakeWaitMs = 1000;
    env_.Unset({"MOX_CONNECT", "CICHANPORT", "MOX_SERVER", "cfile_path", "CIPROTOCOL"});
    char tmpl[] = "/tmp/moxdirect_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    session = std::make_unique<MoxSession>();
  }
  void TearDown() override {
    session.reset();
    env_.Restore();
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
    ResetLinkSettings();
  }
  void WriteConfig(const std::string& text) {
    std::ofstream(dir_ + "/mox_api.cf") << text;
    setenv("cfile_path", dir_.c_str(), 1);
  }
  std::unique_ptr<MoxSession> session;
  std::string dir_;

 private:
  UnsetEnv env_;
};

TEST_F(DirectTest, WhereTheServerIsComesFromFileCommandLineAndEnvironment) {
  int p = FreePort();
  std::string ps = std::to_string(p);
  std::string cf = "LINK_PORT " + ps + ";\nLINK_TYPE {\n  TCP;\n  SHMEM;\n  BOGUS;\n  LOCAL;\n}\n";
  std::string twelve =
      "LINK_PORT " + ps +
      ";\nLINK_TYPE { TCP; TCP; TCP; TCP; TCP; TCP; TCP; TCP; TCP; TCP; LOCAL; SHMEM; }\n";
  std::string longAddress(2000, '1');
  struct Case {
    const char* name;
    std::string file;  // empty: no mox_api.cf
    std::vector<std::pair<const char*, std::string>> env;
    std::vector<std::string> args;
    bool parsed;  // false: ConnectToCiServer refuses before connecting
    const char* host;
    int port;
    std::vector<int> types;
    std::string text;  // expected in what was printed ("" for nothing checked)
  } cases[] = {
      {"file", cf, {}, {}, true, nullptr, p, {3, 4, 2}, "]:  Invalid LINK_TYPE value, BOGUS"},
      {"host and port: TCP only",
       cf,
       {{"MOX_CONNECT", "127.0.0.1:" + ps}},
       {},
       true,
       "127.0.0.1",
       p,
       {3},
       ""},
      {"port keeps the types", cf, {{"CICHANPORT", ps}}, {}, true, nullptr, p, {3, 4, 2}, ""},
      {"colon and port keep the types",
       "",
       {{"CICHANPORT", ":" + ps}},
       {},
       true,
       nullptr,
       p,
       {2, 4, 3},
       ""},
      {"MOX_CONNECT before CICHANPORT",
       "",
       {{"MOX_CONNECT", ps}, {"CICHANPORT", "letters"}},
       {},
       true,
       nullptr,
       p,
       {2, 4, 3},
       ""},
      {"-p before the environment",
       "",
       {{"MOX_CONNECT", "x"}},
       {"prog", "-p", "9", "-p", "127.0.0.1:" + ps},
       true,
       "127.0.0.1",
       p,
       {3},
       ""},
      {"letters",
       cf,
       {{"CICHANPORT", "abc"}},
       {},
       false,
       nullptr,
       0,
       {},
       "MOX API:  Invalid environment variable CICHANPORT, abc"},
      {"port with letters",
       "",
       {{"MOX_CONNECT", "h:12x"}},
       {},
       false,
       nullptr,
       0,
       {},
       "MOX API:  Invalid environment variable MOX_CONNECT, h:12x"},
      {"-p without address",
       "",
       {},
       {"prog", "-p"},
       false,
       nullptr,
       0,
       {},
       "MOX API:  Invalid command line -p <host:port>"},
      {"address too long",
       "",
       {},
       {"prog", "-p", longAddress},
       false,
       nullptr,
       0,
       {},
       "MOX API:  Invalid command line -p <host:port>, " + longAddress},
      {"more than ten types",
       twelve,
       {},
       {},
       true,
       nullptr,
       p,
       {3, 3, 3, 3, 3, 3, 3, 3, 3, 3},
       "]:  Invalid LINK_TYPE value, LOCAL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsetenv("MOX_CONNECT");
    unsetenv("CICHANPORT");
    unsetenv("cfile_path");
    std::remove((dir_ + "/mox_api.cf").c_str());
    if (!c.file.empty()) WriteConfig(c.file);
    for (const auto& e : c.env) setenv(e.first, e.second.c_str(), 1);
    std::vector<char*> argv;
    for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    Client d(session.get());
    ErrCapture err;
    // Nothing listens at the port: every type fails and, without MOX_SERVER,
    // the result is false.
    EXPECT_FALSE(d.ConnectToCiServer(static_cast<int>(argv.size()), argv.data()));
    std::string printed = err.Text();
    if (!c.text.empty()) EXPECT_NE(std::string::npos, printed.find(c.text)) << printed;
    if (!c.parsed) {
      EXPECT_EQ(0, d.priv->typeCount);
      continue;
    }
    EXPECT_EQ(c.port, d.priv->port);
    EXPECT_EQ(c.types, Types(d));
    if (c.host)
      EXPECT_STREQ(c.host, d.priv->host);
    else
      EXPECT_EQ(nullptr, d.priv->host);
    EXPECT_EQ(0.0, d.priv->retryInterval);
    EXPECT_FALSE(d.IsConnected());
  }
  // The unknown word is named with its file and line.
  WriteConfig(cf);
  Client d(session.get());
  ErrCapture err;
  d.ConnectToCiServer(0, nullptr);
  EXPECT_NE(std::string::npos,
            err.Text().find("MOX API:  mox_api.cf[5]:  Invalid LINK_TYPE value, BOGUS"))
      << err.Text();
}

TEST_F(DirectTest, DefaultsWithoutAnyConfiguration) {
  Client d(session.get());
  // Whatever answers at 4500 here, the defaults are what is tried.
  d.ConnectToCiServer(0, nullptr);
  EXPECT_EQ(4500, d.priv->port);
  EXPECT_EQ((std::vector<int>{2, 4, 3}), Types(d));
  EXPECT_EQ(nullptr, d.priv->serverCommand);
}

TEST_F(DirectTest, SendBeforeConnectIsFalse) {
  Client d(session.get());
  EXPECT_FALSE(d.Send("x", 1));
  char reply[4];
  unsigned replyLen = sizeof reply;
  EXPECT_FALSE(d.SyncSend("x", 1, reply, &replyLen));
  EXPECT_STREQ("not connected", d.GetDescription());
  EXPECT_EQ(0u, d.GetMajorVersion());
  EXPECT_EQ(nullptr, d.GetPeerApp());
  MoxDirectType none = MOXDIRECT_TCP;
  EXPECT_FALSE(d.ConnectToServer(nullptr, 1, 0, &none, nullptr, 0));
}

TEST_F(DirectTest, EachLinkTypeReachesAServedPeer) {
  PeerProcess server;
  ASSERT_TRUE(server.child.Start({"moxcom_peer", "serve", "0"}));
  ASSERT_EQ(2, std::sscanf(server.child.line().c_str(), "ready %d %d", &server.port, &server.pid));
  struct Case {
    MoxDirectType type;
    const char* description;
  } cases[] = {{MOXDIRECT_LOCAL, "Local socket (/tmp/mox"},
               {MOXDIRECT_DEFAULT, "Local socket (/tmp/mox"},
               {MOXDIRECT_SHMEM, "shared memory:  in "},
               {MOXDIRECT_TCP, "TCP socket ("}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Client d(session.get());
    // An unknown type is skipped.
    MoxDirectType types[2] = {static_cast<MoxDirectType>(9), c.type};
    ASSERT_TRUE(d.ConnectToServer(nullptr, server.port, 2, types, nullptr, 0));
    EXPECT_TRUE(d.IsConnected());
    EXPECT_EQ(1, d.connects);
    EXPECT_EQ(0u, std::string(d.GetDescription()).find(c.description)) << d.GetDescription();
    ASSERT_TRUE(d.Send("hello", 5));
    ASSERT_TRUE(RunUntil(session.get(), [&] { return !d.got.empty(); }));
    EXPECT_EQ("hello", d.got[0]);
    char reply[32];
    unsigned replyLen = sizeof reply;
    ASSERT_TRUE(d.SyncSend("ask", 3, reply, &replyLen));
    EXPECT_EQ("ask", std::string(reply, replyLen));
  }
  // A server of this user lists its first listening link.
  MoxDirect listening(session.get());
  MoxDirectType local = MOXDIRECT_LOCAL;
  int port = UniqueLocalPort();
  ASSERT_TRUE(listening.RegisterServer(port, 1, &local));
  EXPECT_EQ("Local socket (/tmp/mox" + std::to_string(port) + ")",
            std::string(listening.GetDescription()));
  server.child.Stop();
  ForgetPaths(server.port);
}

// Lines of the started servers' log, and the pid of the last one.
std::vector<std::string> LogLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string l;
  while (std::getline(in, l))
    if (l.rfind("ready ", 0) == 0) lines.push_back(l);
  return lines;
}

int LastPid(const std::string& path) {
  std::vector<std::string> lines = LogLines(path);
  int port = 0, pid = 0;
  if (lines.empty() || std::sscanf(lines.back().c_str(), "ready %d %d", &port, &pid) != 2)
    return -1;
  return pid;
}

TEST_F(DirectTest, MoxServerIsStartedOnceAndFoundAgainAfterItDies) {
  MoxDirect::serverRetryInterval = 0.01;  // a reconnect every 510 ms
  int port = UniqueLocalPort();
  std::string log = dir_ + "/server.log";
  // Through the shell as written, redirection included.
  std::string command = "moxcom_peer serve " + std::to_string(port) + " -types local >> " + log;
  setenv("MOX_SERVER", command.c_str(), 1);
  setenv("CICHANPORT", std::to_string(port).c_str(), 1);
  Client d(session.get());
  ASSERT_TRUE(d.ConnectToCiServer(0, nullptr));
  // The first round reports each type's failure; the rounds of the
  // reconnect timer are silent.
  int firstRound = d.Count(MOXDIRECT_CONNECT_FAILED);
  EXPECT_EQ(3, firstRound);
  EXPECT_FALSE(d.IsConnected());
  EXPECT_NE(nullptr, d.priv->reconnectTimer);
  ASSERT_TRUE(RunUntil(
      session.get(), [&] { return d.IsConnected(); }, 20000));
  EXPECT_EQ(nullptr, d.priv->reconnectTimer);
  EXPECT_EQ(1u, LogLines(log).size());
  // Failed attempts while reconnecting were not reported.
  EXPECT_EQ(firstRound, d.Count(MOXDIRECT_CONNECT_FAILED));
  ASSERT_TRUE(d.Send("one", 3));
  ASSERT_TRUE(RunUntil(session.get(), [&] { return d.got.size() == 1; }));

  // The server dies: the loss is reported, the server is started again and
  // the link comes back.
  int first = LastPid(log);
  ASSERT_GT(first, 0);
  kill(first, SIGKILL);
  ASSERT_TRUE(RunUntil(session.get(), [&] { return d.Count(MOXDIRECT_CONNECTION_LOST) == 1; }));
  ASSERT_TRUE(RunUntil(
      session.get(), [&] { return d.IsConnected() && LogLines(log).size() == 2; }, 20000));
  ASSERT_TRUE(d.Send("two", 3));
  ASSERT_TRUE(RunUntil(session.get(), [&] { return d.got.size() == 2; }));
  EXPECT_EQ("two", d.got[1]);
  int second = LastPid(log);
  EXPECT_NE(first, second);
  EXPECT_EQ(2u, LogLines(log).size());
  if (second > 0) kill(second, SIGKILL);
  ForgetPaths(port);
}

TEST_F(DirectTest, AServerStillRunningIsNotStartedAgain) {
  MoxDirect::serverRetryInterval = 0.01;
  int port = UniqueLocalPort();
  std::string log = dir_ + "/runs.log";
  // A server that never listens: every loss finds it still running.
  std::string command = "echo ready 0 $$ >> " + log + "; exec sleep 30";
  Client d(session.get());
  MoxDirectType local = MOXDIRECT_LOCAL;
  ASSERT_TRUE(d.ConnectToServer(nullptr, port, 1, &local, command.c_str(), 0.01));
  RunFor(session.get(), 300);
  d.ErrorFromCom(MOXDIRECT_CONNECTION_LOST, "Connection lost");
  RunFor(session.get(), 100);
  EXPECT_EQ(1u, LogLines(log).size());
  int pid = LastPid(log);
  if (pid > 0) kill(pid, SIGKILL);
  // Once it has ended, the loss seen while it ran starts it again (at the
  // next reconnect), and only once.
  RunFor(session.get(), 700);
  d.ErrorFromCom(MOXDIRECT_CONNECTION_LOST, "Connection lost");
  RunFor(session.get(), 600);
  EXPECT_EQ(2u, LogLines(log).size());
  pid = LastPid(log);
  if (pid > 0) kill(pid, SIGKILL);
}

// A channel server run by another user on purpose is reached over TCP; the
// same server holding the local paths too is refused on all three types:
// once a local path of another user has been refused, a TCP peer of that
// user on this host is not taken in its place.
TEST_F(DirectTest, APeerOfAnotherUserIsReachedOverTcpOnlyWithoutLocalPaths) {
  if (geteuid() != 0 || !HaveSetpriv())
    GTEST_SKIP() << "needs root and setpriv to run a peer as nobody";
  struct Case {
    const char* types;  // what the peer of nobody serves
    bool reached;
    int notTrusted;  // "Peer not trusted" refusals
  } cases[] = {{"tcp", true, 0}, {"tcp,local,shmem", false, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.types);
    PeerProcess server;
    ASSERT_TRUE(server.child.Start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    "moxcom_peer", "serve", "0", "-types", c.types}))
        << server.child.line();
    ASSERT_EQ(2, std::sscanf(server.child.line().c_str(), "ready %d %d", &server.port, &server.pid))
        << server.child.line();
    Client d(session.get());
    MoxDirectType types[3] = {MOXDIRECT_LOCAL, MOXDIRECT_SHMEM, MOXDIRECT_TCP};
    EXPECT_EQ(c.reached, d.ConnectToServer(nullptr, server.port, 3, types, nullptr, 0));
    EXPECT_EQ(c.notTrusted, d.Count(MOXDIRECT_CONNECT_FAILED, "Peer not trusted"));
    EXPECT_EQ(c.reached, d.IsConnected());
    if (c.reached) {
      EXPECT_EQ(0u, std::string(d.GetDescription()).find("TCP socket (")) << d.GetDescription();
      ASSERT_TRUE(d.Send("over tcp", 8));
      ASSERT_TRUE(RunUntil(session.get(), [&] { return !d.got.empty(); }));
      EXPECT_EQ("over tcp", d.got[0]);
    }
    server.child.Stop();
    ForgetPaths(server.port);
  }
}

// Another user holds both local paths (each listener's backlog full, so a
// blocking connect would wait for ever) and the TCP port before the channel
// server starts. The client neither hangs nor says a byte to it; once it is
// gone, the real server started on that port is reached at the next
// reconnect.
TEST_F(DirectTest, ASquatterOfAnotherUserIsNeitherWaitedForNorTalkedTo) {
  if (geteuid() != 0 || !HaveSetpriv())
    GTEST_SKIP() << "needs root and setpriv to run a squatter as nobody";
  MoxDirect::serverRetryInterval = 0.01;  // a reconnect every 510 ms
  // Limits no busy host reaches: a wait on the squatter would run to one,
  // and each step below is judged against half of it.
  const int kLimitMs = 30000;
  MoxSocket::connectWaitMs = kLimitMs;
  MoxComSocket::handshakeWaitMs = kLimitMs;
  MoxComShmem::handshakeWaitMs = kLimitMs;
  PeerProcess squatter;
  ASSERT_TRUE(squatter.child.Start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    "moxcom_peer", "squat"}))
      << squatter.child.line();
  ASSERT_EQ(2, std::sscanf(squatter.child.line().c_str(), "ready %d %d", &squatter.port,
                           &squatter.pid))
      << squatter.child.line();
  int port = squatter.port;
  setenv("CICHANPORT", std::to_string(port).c_str(), 1);
  setenv("MOX_SERVER", "true", 1);  // nothing is started, but the link is tried again
  Client d(session.get());
  int64_t start = NowMs();
  ASSERT_TRUE(d.ConnectToCiServer(0, nullptr));
  EXPECT_LT(NowMs() - start, kLimitMs / 2);
  EXPECT_EQ(3, d.Count(MOXDIRECT_CONNECT_FAILED, "Peer not trusted"));
  EXPECT_FALSE(d.IsConnected());
  // Two rounds of the reconnect timer: still refused, the loop keeps turning.
  start = NowMs();
  RunFor(session.get(), 1200);
  EXPECT_LT(NowMs() - start, 1200 + kLimitMs / 2);
  EXPECT_FALSE(d.IsConnected());
  EXPECT_EQ(0, d.connects);

  // It ends (its paths go with it); it heard nothing from any TCP peer.
  kill(squatter.pid, SIGTERM);
  EXPECT_EQ(0, squatter.child.Wait());
  ForgetPaths(port);
  quor3d_test::Child server;
  ASSERT_TRUE(server.Start({"ciserver", "-port", std::to_string(port), "-types", "local,tcp"}))
      << server.line();
  size_t failedBefore = d.errors.size();
  ASSERT_TRUE(RunUntil(session.get(), [&] { return d.IsConnected(); }, kLimitMs));
  // The first reconnect after the server came up reached it.
  EXPECT_EQ(failedBefore, d.errors.size());
  EXPECT_EQ("Local socket (/tmp/mox" + std::to_string(port) + ")", std::string(d.GetDescription()));
  EXPECT_EQ(1, d.connects);
  server.Stop();
  ForgetPaths(port);
}

// Runs a program as another user (uid and gid).
std::vector<std::string> AsUser(int uid, std::vector<std::string> argv) {
  std::vector<std::string> all = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                  "--clear-groups"};
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

// The channel server the client has reached dies (its stale local path
// left behind refuses connects) and another user takes its TCP port,
// planting no path. The client neither reconnects to it nor says a byte to
// it; the real server started again on the port is reached. As ours (local
// link first), and as a server deliberately run under another account and
// reached over TCP, whose port a third user then takes.
TEST_F(DirectTest, AfterTheServerIsGoneAnotherUserOnItsPortIsNotTaken) {
  if (geteuid() != 0 || !HaveSetpriv())
    GTEST_SKIP() << "needs root and setpriv to run peers as other users";
  MoxDirect::serverRetryInterval = 0.01;  // a reconnect every 510 ms
  struct Case {
    const char* name;
    int serverUid;  // -1: ours
    std::vector<MoxDirectType> types;
    const char* serves;
    int squatterUid;
    const char* firstLink;  // what the first connection goes over
  } cases[] = {
      {"our server", -1, {MOXDIRECT_LOCAL, MOXDIRECT_SHMEM, MOXDIRECT_TCP}, "local,tcp", 65534, "Local socket ("},
      {"a server of another account over TCP", 65534, {MOXDIRECT_TCP}, "tcp", 65533, "TCP socket ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto serve = [&](int port) {
      std::vector<std::string> argv = {"moxcom_peer", "serve", std::to_string(port), "-types", c.serves};
      return c.serverUid < 0 ? argv : AsUser(c.serverUid, argv);
    };
    PeerProcess server;
    ASSERT_TRUE(server.child.Start(serve(0))) << server.child.line();
    ASSERT_EQ(2, std::sscanf(server.child.line().c_str(), "ready %d %d", &server.port, &server.pid))
        << server.child.line();
    int port = server.port;
    Client d(session.get());
    ASSERT_TRUE(d.ConnectToServer(nullptr, port, static_cast<int>(c.types.size()), c.types.data(), nullptr, 0.01));
    ASSERT_TRUE(d.IsConnected());
    EXPECT_EQ(0u, std::string(d.GetDescription()).find(c.firstLink)) << d.GetDescription();
    EXPECT_EQ(1, d.connects);

    // The server dies; another user listens on its TCP port.
    kill(server.pid, SIGKILL);
    server.child.Wait();
    ASSERT_TRUE(RunUntil(session.get(), [&] { return d.Count(MOXDIRECT_CONNECTION_LOST) == 1; }));
    PeerProcess squatter;
    ASSERT_TRUE(squatter.child.Start(
        AsUser(c.squatterUid, {"moxcom_peer", "squat", "-port", std::to_string(port), "-tcp-only"})))
        << squatter.child.line();
    ASSERT_EQ(2, std::sscanf(squatter.child.line().c_str(), "ready %d %d", &squatter.port, &squatter.pid))
        << squatter.child.line();
    ASSERT_EQ(port, squatter.port);
    // Three reconnect rounds find it and leave it.
    RunFor(session.get(), 1700);
    EXPECT_FALSE(d.IsConnected());
    EXPECT_EQ(1, d.connects);
    kill(squatter.pid, SIGTERM);
    // 0: peers came and said nothing (1: one spoke, 2: none came).
    EXPECT_EQ(0, squatter.child.Wait());

    // The real server again, on the same port: reached at the next round.
    PeerProcess again;
    ASSERT_TRUE(again.child.Start(serve(port))) << again.child.line();
    ASSERT_TRUE(RunUntil(session.get(), [&] { return d.IsConnected(); }, 10000));
    EXPECT_EQ(2, d.connects);
    ASSERT_TRUE(d.Send("back", 4));
    ASSERT_TRUE(RunUntil(session.get(), [&] { return !d.got.empty(); }));
    EXPECT_EQ("back", d.got[0]);
    again.child.Stop();
    ForgetPaths(port);
  }
}

// A TCP peer on this host whose user cannot be found in the kernel's tables
// is not talked to; with the tables back, the same server is reached.
TEST_F(DirectTest, ATcpPeerOnThisHostWhoseUserCannotBeFoundIsRefused) {
  PeerProcess server;
  ASSERT_TRUE(server.child.Start({"moxcom_peer", "serve", "0", "-types", "tcp"})) << server.child.line();
  ASSERT_EQ(2, std::sscanf(server.child.line().c_str(), "ready %d %d", &server.port, &server.pid))
      << server.child.line();
  std::string empty = dir_ + "/no_sockets";
  std::ofstream(empty) << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n";
  MoxSocket::tcpTables[0] = MoxSocket::tcpTables[1] = empty.c_str();
  Client d(session.get());
  MoxDirectType tcp = MOXDIRECT_TCP;
  EXPECT_FALSE(d.ConnectToServer("127.0.0.1", server.port, 1, &tcp, nullptr, 0));
  EXPECT_EQ(1, d.Count(MOXDIRECT_CONNECT_FAILED, "Peer not trusted"));
  ResetLinkSettings();
  EXPECT_TRUE(d.ConnectToServer("127.0.0.1", server.port, 1, &tcp, nullptr, 0));
  server.child.Stop();
}

// A local listener whose backlog (0) is full: a connect to it is never
// taken.
int FullLocalListener(const std::string& path, int* filler) {
  int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un un;
  std::memset(&un, 0, sizeof un);
  un.sun_family = AF_UNIX;
  std::snprintf(un.sun_path, sizeof un.sun_path, "%s", path.c_str());
  unlink(path.c_str());
  if (bind(l, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0 || listen(l, 0) != 0) return -1;
  *filler = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  (void)connect(*filler, reinterpret_cast<sockaddr*>(&un), sizeof un);
  return l;
}

// A server that never answers: its local paths never take a connect and its
// TCP listener takes connects but never says its version. While the link
// tries it again, the loop goes on serving a 10 ms timer of the
// application.
TEST_F(DirectTest, ReconnectingToAServerThatNeverAnswersHoldsNoTimer) {
  MoxSocket::connectWaitMs = 400;
  MoxComSocket::handshakeWaitMs = 400;
  MoxComShmem::handshakeWaitMs = 400;
  int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  socklen_t size = sizeof a;
  ASSERT_EQ(0, bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, listen(tcp, 64));
  ASSERT_EQ(0, getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &size));
  int port = ntohs(a.sin_port);
  int fill1 = -1, fill2 = -1;
  int local = FullLocalListener("/tmp/mox" + std::to_string(port), &fill1);
  int shm = FullLocalListener("/tmp/ci" + std::to_string(port), &fill2);
  ASSERT_GE(local, 0);
  ASSERT_GE(shm, 0);
  // A connection waiting at a listener, taken; or -1.
  auto taken = [](int listener) {
    pollfd p = {listener, POLLIN, 0};
    return poll(&p, 1, 0) > 0 ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  };

  Client d(session.get());
  MoxDirectType types[3] = {MOXDIRECT_LOCAL, MOXDIRECT_SHMEM, MOXDIRECT_TCP};
  // The first try waits (each type up to its limit); the rounds of the
  // reconnect timer do not.
  ASSERT_TRUE(d.ConnectToServer(nullptr, port, 3, types, nullptr, 0.01));
  EXPECT_EQ(3, d.Count(MOXDIRECT_CONNECT_FAILED));
  int first = taken(tcp);
  ASSERT_GE(first, 0) << "the first try's TCP connect";
  close(first);

  // From here each step of a try waits long: a step held inside the loop
  // would hold it for a whole limit. The test ends each step itself once
  // the loop has gone on for a while: it frees a full backlog (the connect
  // is taken), then closes the connection (the handshake fails and the
  // round goes on to the next type).
  const int kLimitMs = 10000;
  MoxSocket::connectWaitMs = kLimitMs;
  MoxComSocket::handshakeWaitMs = kLimitMs;
  MoxComShmem::handshakeWaitMs = kLimitMs;
  LoopTicker ticker(session.get());
  int round = -1;
  for (int listener : {local, shm}) {
    RunFor(session.get(), 300);
    int filler = taken(listener);
    ASSERT_GE(filler, 0);
    close(filler);
    ASSERT_TRUE(RunUntil(session.get(), [&] { return (round = taken(listener)) >= 0; }, 20000));
    RunFor(session.get(), 300);
    close(round);
  }
  ASSERT_TRUE(RunUntil(session.get(), [&] { return (round = taken(tcp)) >= 0; }, 20000));
  RunFor(session.get(), 300);
  ticker.Stop();
  close(round);
  ASSERT_GT(ticker.Ticks(), 10u);
  EXPECT_LT(ticker.LongestGapMs(), kLimitMs / 2);
  EXPECT_FALSE(d.IsConnected());
  // Failed rounds stay silent.
  EXPECT_EQ(3, d.Count(MOXDIRECT_CONNECT_FAILED));
  close(fill1);
  close(fill2);
  close(local);
  close(shm);
  close(tcp);
  ForgetPaths(port);
}

// A server whose peer sends its handshake a byte at a time: each piece is
// taken at its readiness, the loop goes on serving the application's 10 ms
// timer meanwhile, and the handshake completes once the last byte is in.
// The pieces are written on the loop's own thread, between its runs: a
// server waiting in one readiness for the whole step would hold the loop
// until the handshake's limit, made long here.
TEST_F(DirectTest, APeerDribblingItsHandshakeHoldsNoTimerOfTheServer) {
  const int kLimitMs = 20000;
  MoxComSocket::handshakeWaitMs = kLimitMs;
  class Server : public Client {
   public:
    explicit Server(MoxSession* s) : Client(s) {}
    std::vector<std::unique_ptr<Client>> peers;
    MoxDirect* OnNewClient() override {
      peers.push_back(std::make_unique<Client>(session));
      return peers.back().get();
    }
  } server(session.get());
  int port = UniqueLocalPort();
  MoxDirectType local = MOXDIRECT_LOCAL;
  ASSERT_TRUE(server.RegisterServer(port, 1, &local));
  int fd = RawConnect(false, port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(RunUntil(session.get(), [&] { return !server.peers.empty(); }));
  std::string got;
  ASSERT_TRUE(RawRead(fd, &got, 12));
  // Minor version 1: the 64-byte handshake both ways.
  std::string mine = Bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1}) + U32(2) + std::string(12, '\0') +
                     U32(32768) + U32(32768) + std::string(40, '\0');
  LoopTicker ticker(session.get());
  // A byte every 30 ms for the first pieces of each step, the rest at once.
  for (size_t i = 0; i < mine.size(); ++i) {
    ASSERT_TRUE(RawWrite(fd, mine.substr(i, 1)));
    if (i < 6 || (i >= 12 && i < 18)) RunFor(session.get(), 30);
  }
  ASSERT_TRUE(RunUntil(session.get(), [&] { return server.peers[0]->connects == 1; }));
  ticker.Stop();
  EXPECT_LT(ticker.LongestGapMs(), kLimitMs / 2);
  ASSERT_TRUE(RawRead(fd, &got, 64));
  EXPECT_EQ(1u, server.peers[0]->GetMinorVersion());
  close(fd);
}

TEST_F(DirectTest, LocalListenersRefuseAnotherUser) {
  if (geteuid() != 0 || !HaveSetpriv())
    GTEST_SKIP() << "needs root and setpriv to run a peer as nobody";
  struct Case {
    MoxDirectType type;
    const char* transport;
  } cases[] = {{MOXDIRECT_LOCAL, "local"}, {MOXDIRECT_SHMEM, "shmem"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transport);
    Client server(session.get());
    int port = UniqueLocalPort();
    ASSERT_TRUE(server.RegisterServer(port, 1, &c.type));
    // The socket file is this user's, mode 0600: nobody cannot connect.
    PeerProcess peer;
    ASSERT_TRUE(peer.child.Start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  "moxcom_peer", "connect", c.transport, std::to_string(port)}));
    RunFor(session.get(), 100);
    EXPECT_EQ(1, peer.child.Wait());
    EXPECT_EQ(0, server.connects);
  }
}

}  // namespace
