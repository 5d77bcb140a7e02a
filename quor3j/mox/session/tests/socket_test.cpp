/*
 * Exercises MoxSocket and MoxCmdsSocket over real loopback TCP, UDP and local sockets under /tmp,
 * checking return values together with the error kind, errno and open state left on the object.
 * Client and server usually share one session and one thread, so an accept or read callback runs
 * while RunUntil turns the loop, and tests wait on what the callback stored. Kernel conditions
 * that are hard to provoke are produced by hand: errno set before a call, full backlogs, and
 * made-up lines of the TCP tables. Tests that change static members of MoxSocket put them back,
 * since later tests in the process share them.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "mox/MoxLog.h"
#include "mox/session/MoxSession.h"
#include "mox/session/MoxSocket.h"
#include "msg/MoxMsg.h"

namespace {

// Runs cycles of the session (none waits more than 10 ms) until done() or
// the cycles are used up.
template <class Done>
bool RunUntil(MoxSession& session, Done done, int cycles = 300) {
  // The count bounds a failing test: 300 cycles of up to 10 ms each is about 3 seconds of waiting.
  // Passing a done() that returns false, with a count of 3, simply runs three cycles.
  for (int i = 0; i < cycles && !done(); ++i) {
    // A fresh timer per cycle gives the loop a reason to wake even when no descriptor becomes
    // ready.
    _MoxEventId* timer = nullptr;
    bool fired = false;
    session.AddTimer(&timer, 10, [](void* c, _MoxEventId*) { *static_cast<bool*>(c) = true; }, &fired);
    session.MainLoopCycle();
    // A timer still pending must go before the next pass, because its callback writes to this
    // pass's local flag. One that fired is left alone.
    if (!fired) session.RemoveTimer(timer);
  }
  // Asked once more so that a condition met in the very last cycle still counts; done() must
  // therefore bear repeated calls.
  return done();
}

// Returns the port in host byte order, or -1 when the descriptor has no readable address. This is
// how tests learn which port the kernel picked after binding to port 0.
int LocalPort(int fd) {
  sockaddr_in in;
  socklen_t size = sizeof in;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&in), &size) != 0) return -1;
  return ntohs(in.sin_port);
}

// A loopback port held bound (not listening) for the test's lifetime, so
// nothing answers there.
struct DeadPort {
  int fd;
  int port;
  // A port of 0 in the zeroed address lets the kernel choose a free one, so parallel runs do not
  // collide. The style argument selects TCP or UDP.
  explicit DeadPort(int style = SOCK_STREAM) : fd(socket(AF_INET, style | SOCK_CLOEXEC, 0)) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)!bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
    port = LocalPort(fd);
  }
  // Closing gives the port up, so a test expecting a refused connect must keep the object alive
  // until the connect has returned.
  ~DeadPort() { close(fd); }
};

// A UDP port that was free a moment ago (the sockets bind with address reuse).
int FreeUdpPort() {
  // The probe is closed on return, after its port has been copied into the result; the number is
  // then free for the socket under test.
  DeadPort probe(SOCK_DGRAM);
  return probe.port;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Reason(int error) { return std::strerror(error); }

// A TCP listener on an ephemeral port that keeps what it accepts.
struct Listener {
  // Declared before the accepted end, so on destruction the accepted socket goes first and the
  // listening one after it.
  MoxSocket socket;
  std::unique_ptr<MoxSocket> accepted;
  int port = -1;
  int nullAccepts = 0;

  // The object's own address is the callback's closure, so it must stay where it was built while
  // the socket listens. EXPECT is used because ASSERT returns from the function and cannot stand
  // in a constructor.
  explicit Listener(MoxSession* session) : socket(session) {
    EXPECT_TRUE(socket.ListenTCP(nullptr, 0, &OnAccept, this)) << socket.GetErrorDescription();
    port = LocalPort(socket.fd);
  }
  static void OnAccept(void* closure, MoxSocket* accepted, MoxSocket* listener) {
    Listener* self = static_cast<Listener*>(closure);
    EXPECT_EQ(&self->socket, listener);
    // The callback copes with a null accepted socket: it is counted and the end already held is
    // kept.
    if (!accepted) {
      ++self->nullAccepts;
      return;
    }
    // Takes ownership. A second connection would delete the first accepted socket, so this suits
    // tests with one client at a time.
    self->accepted.reset(accepted);
  }
};

// A client connected to a listener of the same session, with the accepted end.
struct Pair {
  // First member, hence destroyed last: the client and the listener are gone before the session
  // they were given.
  MoxSession session;
  Listener listener{&session};
  MoxSocket client{&session};

  Pair() {
    // The connect can succeed before the listener's callback has run, because the kernel completes
    // the handshake in the listen queue. The loop must then turn until the accepted end is stored;
    // without that, tests would dereference a null pointer.
    EXPECT_TRUE(client.ConnectTCP("127.0.0.1", listener.port)) << client.GetErrorDescription();
    EXPECT_TRUE(RunUntil(session, [&] { return listener.accepted != nullptr; }));
  }
};

TEST(SocketTcpTest, ListenerAndClientExchangeData) {
  Pair p;
  ASSERT_TRUE(p.listener.accepted);
  MoxSocket& server = *p.listener.accepted;
  EXPECT_EQ(&p.session, server.session);
  EXPECT_EQ(MOX_SOCK_TCP, server.type);
  // An accepted socket carries its listener's description, not one naming the client.
  EXPECT_STREQ(p.listener.socket.description, server.description);
  // The port asked for (0: any).
  EXPECT_EQ("TCP socket (" + std::string(p.session.GetHostName()) + ":0)", p.listener.socket.description);
  EXPECT_EQ("TCP socket (127.0.0.1:" + std::to_string(p.listener.port) + ")", p.client.description);

  EXPECT_EQ(5, p.client.Send("hello", 5));
  char buffer[16] = {};
  // Peek leaves the bytes queued, so the Receive that follows gets the same five again.
  EXPECT_EQ(5, server.Peek(buffer, sizeof buffer));
  EXPECT_EQ(5, server.Receive(buffer, sizeof buffer));
  EXPECT_EQ("hello", std::string(buffer, 5));
  EXPECT_EQ(3, server.Send("abc", 3));
  EXPECT_EQ(3, p.client.Receive(buffer, sizeof buffer));
  EXPECT_EQ("abc", std::string(buffer, 3));
}

TEST(SocketTcpTest, ReceiveAfterPeerClosedIsDisconnected) {
  Pair p;
  // Destroying the accepted socket closes the server's end; the client then reads an end of
  // stream, which is reported as -1 and a disconnect with error number 0, since no system call
  // failed.
  p.listener.accepted.reset();
  char buffer[16];
  EXPECT_EQ(-1, p.client.Receive(buffer, sizeof buffer));
  EXPECT_EQ(MOX_SOCK_DISCONNECTED, p.client.errorKind);
  EXPECT_EQ(0, p.client.errorNo);
}

// Writing to a closed peer would raise SIGPIPE, whose default action ends the process. The test
// needs the sends to fail with an error instead, and the old disposition to be back once the
// sockets are gone.
TEST(SocketTcpTest, SendToClosedPeerRaisesNoSignal) {
  struct sigaction before, after;
  sigaction(SIGPIPE, nullptr, &before);
  {
    Pair p;
    // A socket without a session lives beside the pair, so the release of SIGPIPE is also checked
    // with such a socket among those destroyed.
    MoxSocket unattached(nullptr);
    p.listener.accepted.reset();
    std::vector<char> block(65536, 'x');
    int result = 0;
    // The first sends may still succeed, as the kernel buffers them before the peer's reset
    // arrives. The loop goes on until one fails; a result of 0 means nothing was taken, so it
    // pauses 1 ms before trying again.
    for (int i = 0; i < 200 && result >= 0; ++i) {
      result = p.client.Send(block.data(), static_cast<int>(block.size()));
      if (result == 0) usleep(1000);
    }
    EXPECT_EQ(-1, result);
    EXPECT_EQ(MOX_SOCK_DISCONNECTED, p.client.errorKind);
    // Which of the two errors comes depends on when the reset is noticed relative to the send.
    EXPECT_TRUE(p.client.errorNo == EPIPE || p.client.errorNo == ECONNRESET) << p.client.errorNo;
    EXPECT_FALSE(p.client.IsConnected());
  }
  sigaction(SIGPIPE, nullptr, &after);
  EXPECT_EQ(before.sa_handler, after.sa_handler);
  // Checked after the inner scope, where the session and its sockets have been destroyed: no
  // SIGPIPE registration may remain.
  EXPECT_EQ(nullptr, MoxSocket::sigPipeId);
}

// The parameter is the blocking mode set before the connect.
class SocketConnectRefusedTest : public testing::TestWithParam<bool> {};

TEST_P(SocketConnectRefusedTest, FailsClosedInItsBlockingMode) {
  MoxSession session;
  DeadPort dead;
  MoxSocket client(&session);
  client.SetBlocking(GetParam());
  EXPECT_FALSE(client.ConnectTCP("127.0.0.1", dead.port));
  EXPECT_EQ(MOX_SOCK_CONNECT_FAILED, client.errorKind);
  EXPECT_EQ(ECONNREFUSED, client.errorNo);
  EXPECT_FALSE(client.IsConnected());
  // A failed connect must leave the mode as the caller set it, whichever way the wait was carried
  // out.
  EXPECT_EQ(GetParam(), client.blocking);
  // The text is built from three parts: the socket's description, the words for the error kind,
  // and the system's text for the error number.
  EXPECT_EQ("TCP socket (127.0.0.1:" + std::to_string(dead.port) + "): Connect failed: " + Reason(ECONNREFUSED),
            client.GetErrorDescription());
}

INSTANTIATE_TEST_SUITE_P(Modes, SocketConnectRefusedTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "blocking" : "nonblocking"; });

TEST(SocketTcpTest, ConnectWaitIsBounded) {
  // A listener whose one-place queue is taken: further connections hang.
  int full = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(full, reinterpret_cast<sockaddr*>(&in), sizeof in));
  // On Linux a backlog of 0 still admits one connection, which is the place the next socket takes.
  ASSERT_EQ(0, listen(full, 0));
  in.sin_port = htons(static_cast<uint16_t>(LocalPort(full)));
  // Non-blocking, so that this connect returns at once; the short sleep afterwards gives the
  // handshake time to fill the queue.
  int first = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  (void)!connect(first, reinterpret_cast<sockaddr*>(&in), sizeof in);
  usleep(20000);

  int saved = MoxSocket::connectWaitMs;
  // The limit is a static member shared by all sockets in the process. It is put back right after
  // the connect, before anything is checked.
  MoxSocket::connectWaitMs = 100;
  MoxSocket client(nullptr);
  auto start = std::chrono::steady_clock::now();
  bool connected = client.ConnectTCP("127.0.0.1", ntohs(in.sin_port));
  auto elapsed = std::chrono::steady_clock::now() - start;
  MoxSocket::connectWaitMs = saved;
  close(first);
  close(full);
  EXPECT_FALSE(connected);
  EXPECT_EQ(MOX_SOCK_CONNECT_FAILED, client.errorKind);
  EXPECT_EQ(ETIMEDOUT, client.errorNo);
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(client.blocking);
  // Slightly below the 100 ms limit, to allow for rounding of the wait.
  EXPECT_GE(elapsed, std::chrono::milliseconds(90));
  // Not the kernel's own wait for the connect (minutes).
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST(SocketTcpTest, ClosedSocketRefusesIo) {
  MoxSocket socket(nullptr);
  char buffer[4];
  // A nonzero start value shows that a refused ReceiveUDP clears the sender's address instead of
  // leaving the caller's old value.
  uint32_t address = 7;
  EXPECT_EQ(-1, socket.Send("x", 1));
  EXPECT_EQ(-1, socket.Receive(buffer, 4));
  EXPECT_EQ(-1, socket.Peek(buffer, 4));
  EXPECT_EQ(-1, socket.SendUDP("x", 1, nullptr));
  EXPECT_EQ(-1, socket.ReceiveUDP(buffer, 4, &address));
  EXPECT_EQ(0u, address);
  EXPECT_EQ(MOX_SOCK_DISCONNECTED, socket.errorKind);
  EXPECT_EQ(0, socket.errorNo);
}

TEST(SocketTcpTest, SecondSocketOnOneObjectIsRefused) {
  MoxSession session;
  Listener listener(&session);
  // The second call is refused without disturbing the first: the object reports the error but
  // keeps listening on its open descriptor.
  EXPECT_FALSE(listener.socket.ListenTCP(nullptr, 0, &Listener::OnAccept, &listener));
  EXPECT_EQ(MOX_SOCK_ALREADY_CONNECTED, listener.socket.errorKind);
  EXPECT_TRUE(listener.socket.IsConnected());
}

TEST(SocketTcpTest, CloseDropsReadinessRegistrations) {
  Pair p;
  int calls = 0;
  _MoxEventId* id = nullptr;
  // The closure points at a local counter, so a registration outliving Close() would show up as a
  // call in the cycles run below.
  ASSERT_TRUE(p.client.AddIo(&id, MOX_IO_READ, [](void* c, int, _MoxEventId*) { ++*static_cast<int*>(c); }, &calls));
  EXPECT_EQ(1, p.client.ioIds.NumItems());
  p.client.Close();
  EXPECT_EQ(0, p.client.ioIds.NumItems());
  p.client.RemoveIo(id);  // already gone: nothing happens
  p.listener.accepted->Send("x", 1);
  RunUntil(p.session, [] { return false; }, 3);
  EXPECT_EQ(0, calls);
  // A closed socket has no descriptor to watch, so registering on it is refused.
  EXPECT_FALSE(p.client.AddIo(nullptr, MOX_IO_READ, nullptr, nullptr));
}

struct FailedIoCase {
  const char* name;
  int result;
  int error;
  // Nonzero for reads, where 0 bytes means the peer has closed; zero for sends, where 0 bytes is
  // an ordinary result.
  char zeroIsClosed;
  int expected;
  MoxSockError kind;
  // Whether the descriptor is still open after the call. Reporting a disconnect and closing are
  // separate: a read of 0 bytes does the first without the second.
  bool open;
};

// GoogleTest finds this overload by argument type and prints the case's name in place of the raw
// bytes of the structure.
void PrintTo(const FailedIoCase& c, std::ostream* os) { *os << c.name; }

class SocketFailedIoTest : public testing::TestWithParam<FailedIoCase> {};

TEST_P(SocketFailedIoTest, SortsErrors) {
  const FailedIoCase& c = GetParam();
  MoxSocket socket(nullptr);
  // An unconnected UDP socket on a kernel-chosen port is enough to have an open descriptor whose
  // closing can be observed.
  ASSERT_TRUE(socket.ConnectUDP(0, 0));
  socket.SetError(MOX_SOCK_NO_ERROR, 0);
  // CheckFailedIO reads errno itself, so it must be set directly before the call with nothing in
  // between that could change it.
  errno = c.error;
  EXPECT_EQ(c.expected, socket.CheckFailedIO(c.result, c.zeroIsClosed));
  EXPECT_EQ(c.kind, socket.errorKind);
  // Temporary errors leave no trace: EAGAIN turns a result of -1 into 0 and the stored error
  // number stays 0, whereas EIO is kept.
  EXPECT_EQ(c.kind == MOX_SOCK_NO_ERROR ? 0 : c.error, socket.errorNo);
  EXPECT_EQ(c.open, static_cast<bool>(socket.IsConnected()));
}

// The rows form three groups. EAGAIN, EINTR and ENOBUFS mean try again later; ECONNRESET and EPIPE
// mean the peer is gone and close the socket; another error such as EIO is reported but leaves the
// socket open, up to the limit tested next.
INSTANTIATE_TEST_SUITE_P(
    Cases, SocketFailedIoTest,
    testing::Values(FailedIoCase{"zero_send", 0, 0, 0, 0, MOX_SOCK_NO_ERROR, true},
                    FailedIoCase{"zero_read", 0, 0, 1, -1, MOX_SOCK_DISCONNECTED, true},
                    FailedIoCase{"again", -1, EAGAIN, 1, 0, MOX_SOCK_NO_ERROR, true},
                    FailedIoCase{"interrupted", -1, EINTR, 1, 0, MOX_SOCK_NO_ERROR, true},
                    FailedIoCase{"no_buffers", -1, ENOBUFS, 0, 0, MOX_SOCK_NO_ERROR, true},
                    FailedIoCase{"reset", -1, ECONNRESET, 1, -1, MOX_SOCK_DISCONNECTED, false},
                    FailedIoCase{"pipe", -1, EPIPE, 0, -1, MOX_SOCK_DISCONNECTED, false},
                    FailedIoCase{"unexpected", -1, EIO, 1, -1, MOX_SOCK_IO_ERROR, true}),
    [](const testing::TestParamInfo<FailedIoCase>& info) { return info.param.name; });

TEST(SocketFailedIoTest, TwentyFirstUnexpectedErrorInARowCloses) {
  MoxSocket socket(nullptr);
  // The socket sends to itself, so a good read can be made without a second socket.
  ASSERT_TRUE(socket.ConnectUDP(FreeUdpPort(), 0, "127.0.0.1", 1, nullptr));
  uint32_t loopback = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 20; ++i) {
    errno = EIO;
    ASSERT_EQ(-1, socket.CheckFailedIO(-1, 1));
  }
  // A good read in between starts the count again.
  char buffer[8];
  ASSERT_EQ(4, socket.SendUDP("ping", 4, &loopback));
  ASSERT_EQ(4, socket.ReceiveUDP(buffer, sizeof buffer, nullptr));
  EXPECT_EQ(0, socket.ioErrors);
  // Twenty errors after the reset still leave the socket open. Had the count not restarted, these
  // would be errors 21 to 40 and the socket would have closed at the first.
  for (int i = 0; i < 20; ++i) {
    errno = EIO;
    socket.CheckFailedIO(-1, 1);
  }
  EXPECT_TRUE(socket.IsConnected());
  EXPECT_EQ(MOX_SOCK_IO_ERROR, socket.errorKind);
  // Error 21 in the row closes the socket, and the kind changes from an I/O error to a disconnect.
  errno = EIO;
  EXPECT_EQ(-1, socket.CheckFailedIO(-1, 1));
  EXPECT_FALSE(socket.IsConnected());
  EXPECT_EQ(MOX_SOCK_DISCONNECTED, socket.errorKind);
}

TEST(SocketErrorTextTest, KindsAndCutting) {
  MoxSocket socket(nullptr);
  EXPECT_STREQ("No error: ", socket.GetErrorDescription());
  // A value outside the known kinds must still yield a text.
  socket.SetError(static_cast<MoxSockError>(42), 0);
  EXPECT_STREQ("Unknown error: ", socket.GetErrorDescription());
  socket.SetError(MOX_SOCK_NOT_SUPPORTED, 0);
  EXPECT_STREQ("Operation not supported: ", socket.GetErrorDescription());
  // A description longer than the text buffer is cut to fit.
  ASSERT_FALSE(socket.ListenLocal(std::string(300, 'n').c_str(), 1, nullptr, nullptr));
  errno = EACCES;
  socket.SetError(MOX_SOCK_BIND_FAILED, 1);
  // The description alone has 19 + 300 + 1 = 320 characters, so the full text cannot fit.
  socket.description = strdup(("Local socket (/tmp/" + std::string(300, 'n') + ")").c_str());
  // 199 characters plus the terminating null make 200 bytes.
  EXPECT_EQ(199u, std::strlen(socket.GetErrorDescription()));
}

// --- local sockets

struct LocalPath {
  // What is passed to ListenLocal and ConnectLocal, together with the number 7.
  std::string name;
  std::string path;
  explicit LocalPath(const char* what) : name("q3socktest" + std::to_string(getpid()) + what) {
    // The socket's file is /tmp/, the name, then the number: process 123 with "stale" gives
    // /tmp/q3socktest123stale7. Tests must pass 7 as the number, or this path and its cleanup miss
    // the file. The process id keeps concurrent runs apart.
    path = "/tmp/" + name + "7";
    unlink(path.c_str());
  }
  ~LocalPath() { unlink(path.c_str()); }
};

mode_t CurrentUmask() {
  // The mask can be read only by setting it, so it is changed and put back at once. It belongs to
  // the whole process; no other thread should create files meanwhile.
  mode_t mask = umask(022);
  umask(mask);
  return mask;
}

TEST(SocketLocalTest, StaleSocketFileIsReplaced) {
  LocalPath at("stale");
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, at.path.c_str());
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    close(fd);  // the file stays, nobody listens
  }
  mode_t mask = CurrentUmask();
  MoxSession session;
  std::unique_ptr<MoxSocket> accepted;
  // The callback receives ownership of the accepted socket and stores it through the closure,
  // which must point at a unique_ptr that is still alive.
  auto keep = [](void* closure, MoxSocket* socket, MoxSocket*) {
    static_cast<std::unique_ptr<MoxSocket>*>(closure)->reset(socket);
  };
  auto listener = std::make_unique<MoxSocket>(&session);
  ASSERT_TRUE(listener->ListenLocal(at.name.c_str(), 7, keep, &accepted)) << listener->GetErrorDescription();
  // Replacing the leftover file is part of a normal start, so no error from a first attempt may
  // remain on the object.
  EXPECT_EQ(MOX_SOCK_NO_ERROR, listener->errorKind);
  EXPECT_EQ("Local socket (" + at.path + ")", listener->description);
  // The mode of the socket file must not be obtained at the cost of a changed process mask.
  EXPECT_EQ(mask, CurrentUmask());
  struct stat st;
  ASSERT_EQ(0, lstat(at.path.c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Without a mode argument the file is open to all users, whatever the caller's mask would have
  // removed.
  EXPECT_EQ(0777u, st.st_mode & 0777u);

  MoxSocket client(&session);
  ASSERT_TRUE(client.ConnectLocal(at.name.c_str(), 7)) << client.GetErrorDescription();
  ASSERT_TRUE(RunUntil(session, [&] { return accepted != nullptr; }));
  EXPECT_EQ(MOX_SOCK_LOCAL, accepted->type);
  EXPECT_EQ(2, client.Send("hi", 2));
  char buffer[4];
  EXPECT_EQ(2, accepted->Receive(buffer, sizeof buffer));

  listener.reset();  // closing removes the file
  EXPECT_NE(0, lstat(at.path.c_str(), &st));
}

TEST(SocketLocalTest, LiveListenerIsKept) {
  LocalPath at("live");
  MoxSocket first(nullptr), second(nullptr);
  ASSERT_TRUE(first.ListenLocal(at.name.c_str(), 7, nullptr, nullptr));
  // The path is the same, but a listener is alive behind it, so the file must not be taken for a
  // leftover and removed.
  EXPECT_FALSE(second.ListenLocal(at.name.c_str(), 7, nullptr, nullptr));
  EXPECT_EQ(MOX_SOCK_BIND_FAILED, second.errorKind);
  EXPECT_EQ(EADDRINUSE, second.errorNo);
  EXPECT_FALSE(second.IsConnected());
  MoxSocket client(nullptr);
  // Succeeds with no accept and no loop, because the kernel queues the connection. It proves that
  // the path still leads to the first listener.
  EXPECT_TRUE(client.ConnectLocal(at.name.c_str(), 7));
}

TEST(SocketLocalTest, ModeIsTheOneAskedForAndPeerUserIsKnown) {
  LocalPath at("mode");
  MoxSession session;
  std::unique_ptr<MoxSocket> accepted;
  auto keep = [](void* closure, MoxSocket* socket, MoxSocket*) {
    static_cast<std::unique_ptr<MoxSocket>*>(closure)->reset(socket);
  };
  MoxSocket listener(&session);
  ASSERT_TRUE(listener.ListenLocal(at.name.c_str(), 7, keep, &accepted, 0600));
  struct stat st;
  ASSERT_EQ(0, lstat(at.path.c_str(), &st));
  // The wider mask also covers the set-id and sticky bits, so nothing beyond 0600 may be set.
  EXPECT_EQ(0600u, st.st_mode & 07777u);
  MoxSocket client(&session);
  ASSERT_TRUE(client.ConnectLocal(at.name.c_str(), 7));
  // The client can ask before the listener's callback has accepted it.
  EXPECT_EQ(static_cast<long>(geteuid()), client.PeerUid());
  ASSERT_TRUE(RunUntil(session, [&] { return accepted != nullptr; }));
  EXPECT_EQ(static_cast<long>(geteuid()), accepted->PeerUid());
  MoxSocket tcp(nullptr);
  // This socket was not opened at all, so it has no peer to name.
  EXPECT_EQ(-1, tcp.PeerUid());
}

TEST(SocketLocalTest, StaleSocketOfAnotherUserIsLeftInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own a file as another user";
  LocalPath at("theirs");
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, at.path.c_str());
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    close(fd);
  }
  // Only root may give a file away, hence the skip above. The leftover is stale as in the first
  // test; its owner is the one difference, and that decides against removal.
  ASSERT_EQ(0, chown(at.path.c_str(), 65534, 65534));
  MoxSocket socket(nullptr);
  EXPECT_FALSE(socket.ListenLocal(at.name.c_str(), 7, nullptr, nullptr));
  EXPECT_EQ(MOX_SOCK_BIND_FAILED, socket.errorKind);
  struct stat st;
  ASSERT_EQ(0, lstat(at.path.c_str(), &st));
  EXPECT_EQ(65534u, st.st_uid);
}

TEST(SocketLocalTest, OtherFileIsLeftInPlace) {
  LocalPath at("file");
  { std::ofstream(at.path) << "keep"; }
  MoxSocket socket(nullptr);
  EXPECT_FALSE(socket.ListenLocal(at.name.c_str(), 7, nullptr, nullptr));
  EXPECT_EQ(MOX_SOCK_BIND_FAILED, socket.errorKind);
  // The content is compared, not just the file's presence, so a file deleted and created anew
  // would be noticed.
  EXPECT_EQ("keep", ReadFile(at.path));
}

// A listener whose backlog is full (0, taken by one connection) holds a
// connect no longer than the connect limit.
TEST(SocketLocalTest, ConnectToAFullBacklogEndsAtTheLimit) {
  LocalPath at("full");
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, at.path.c_str());
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, listen(listener, 0));
  int filler = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // The backlog of 0 has room for this one connection, which succeeds at once and fills it.
  ASSERT_EQ(0, connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address));
  int saved = MoxSocket::connectWaitMs;
  // Until the limit is put back the test uses EXPECT alone: an ASSERT would return early and leave
  // 200 ms in force for later tests.
  MoxSocket::connectWaitMs = 200;
  // The two modes meet a full queue differently on Linux: a blocking connect sleeps, a
  // non-blocking one fails at once with EAGAIN. Both must end as a time-out after the same limit.
  for (bool blocking : {true, false}) {
    MoxSocket client(nullptr);
    client.SetBlocking(blocking);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.ConnectLocal(at.name.c_str(), 7));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(ms.count(), 190);
    EXPECT_LT(ms.count(), 10000);  // a connect to a full queue waits for ever
    EXPECT_EQ(MOX_SOCK_CONNECT_FAILED, client.errorKind);
    EXPECT_EQ(ETIMEDOUT, client.errorNo);
    // A full queue says nothing about who owns the path, so it must not be reported as untrusted.
    EXPECT_EQ(0, client.untrustedPath);
    EXPECT_FALSE(client.IsConnected());
  }
  // Once the place is free again the connect goes through, blocking mode kept.
  int taken = accept(listener, nullptr, nullptr);
  MoxSocket client(nullptr);
  EXPECT_TRUE(client.ConnectLocal(at.name.c_str(), 7)) << client.GetErrorDescription();
  // The descriptor itself is asked, not the object's own flag, so a connect that left O_NONBLOCK
  // set would be caught.
  EXPECT_EQ(0, fcntl(client.fd, F_GETFL) & O_NONBLOCK);
  MoxSocket::connectWaitMs = saved;
  close(taken);
  close(filler);
  close(listener);
}

// What is at the path is looked at before any connect: another user's file
// of any kind is refused as untrusted; a file of ours that is no socket,
// or nothing at all, is an ordinary failure.
TEST(SocketLocalTest, APathOfAnotherUserIsNotConnectedTo) {
  struct Case {
    const char* name;
    const char* what;  // "socket", "file", "link", "none"
    uid_t owner;
    int errorNo;
    // Set for a path owned by someone else; it lets a caller tell that refusal from a server that
    // is merely absent.
    char untrusted;
  } cases[] = {{"sockofnobody", "socket", 65534, EPERM, 1},
               {"linkofnobody", "link", 65534, EPERM, 1},
               {"fileofnobody", "file", 65534, EPERM, 1},
               {"fileofours", "file", geteuid(), ECONNREFUSED, 0},
               {"nothing", "none", geteuid(), ENOENT, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without root just the cases with our own owner run, and the test still passes.
    if (c.owner != geteuid() && geteuid() != 0) continue;  // chown needs root
    LocalPath at(c.name);
    int listener = -1;
    std::string what = c.what;
    if (what == "socket") {
      listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, at.path.c_str());
      ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
      // The foreign socket really listens, so a connect would succeed if it were tried; the
      // refusal can come only from the look at the path.
      ASSERT_EQ(0, listen(listener, 5));
    } else if (what == "file") {
      std::ofstream(at.path) << "x";
    } else if (what == "link") {
      // The target does not exist, so following the link would give ENOENT. The expected EPERM
      // shows that the link itself is judged.
      ASSERT_EQ(0, symlink("/nonexistent", at.path.c_str()));
    }
    // lchown changes the link's own owner; chown would follow it to the missing target and fail.
    if (what != "none") ASSERT_EQ(0, lchown(at.path.c_str(), c.owner, c.owner));
    MoxSocket client(nullptr);
    EXPECT_FALSE(client.ConnectLocal(at.name.c_str(), 7));
    EXPECT_EQ(MOX_SOCK_CONNECT_FAILED, client.errorKind);
    EXPECT_EQ(c.errorNo, client.errorNo);
    EXPECT_EQ(c.untrusted, client.untrustedPath);
    EXPECT_FALSE(client.IsConnected());
    if (listener >= 0) {
      // Nothing reached the listener.
      pollfd p = {listener, POLLIN, 0};
      // A connection attempt would make the listener readable. Nothing within 50 ms means that
      // none was queued.
      EXPECT_EQ(0, poll(&p, 1, 50));
      close(listener);
    }
  }
}

// Lines of /proc/net/tcp and tcp6 as the kernel prints them: the peer's end
// of a connection, a listener at its port, and lines that are neither.
TEST(SocketTcpTest, PeerUserFromTheKernelTables) {
  sockaddr_in self{}, peer{};
  self.sin_family = peer.sin_family = AF_INET;
  self.sin_addr.s_addr = inet_addr("127.0.0.1");
  self.sin_port = htons(0xA1B2);
  peer.sin_addr.s_addr = inet_addr("127.0.0.1");
  peer.sin_port = htons(0x1194);  // 4500
  struct Case {
    const char* name;
    // True for a tcp6 line, whose addresses have 32 digits; an IPv4 peer then appears in mapped
    // form, with FFFF0000 before the last eight digits.
    bool six;
    const char* line;
    bool found;
    long uid;
    // True when the row is the peer's own end of this connection, false when it is a listener at
    // the peer's port. The latter is weaker evidence, as it does not name our connection.
    bool exact;
  } cases[] = {
      {"heading", false,
       "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
       false, -1, false},
      {"peer end", false,
       "   3: 0100007F:1194 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000 65534        0 4711 1",
       true, 65534, true},
      {"listener on all addresses", false,
       "   0: 00000000:1194 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 12 1",
       true, 1000, false},
      {"listener on loopback", false,
       "   0: 0100007F:1194 00000000:0000 0A 00000000:00000000 00:00000000 00000000    7        0 12 1",
       true, 7, false},
      {"our own end", false,
       "   4: 0100007F:A1B2 0100007F:1194 01 00000000:00000000 00:00000000 00000000     0        0 13 1",
       false, -1, false},
      {"another port", false,
       "   0: 00000000:1195 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 12 1",
       false, -1, false},
      {"not listening", false,
       "   0: 00000000:1194 00000000:0000 06 00000000:00000000 00:00000000 00000000  1000        0 12 1",
       false, -1, false},
      // It may take IPv6 only, which the table does not say.
      {"v6 listener on ::", true,
       "   0: 00000000000000000000000000000000:1194 00000000000000000000000000000000:0000 0A "
       "00000000:00000000 00:00000000 00000000   33        0 99 1",
       false, -1, false},
      {"v6 listener on ::ffff:0.0.0.0", true,
       "   0: 0000000000000000FFFF000000000000:1194 00000000000000000000000000000000:0000 0A "
       "00000000:00000000 00:00000000 00000000   33        0 99 1",
       true, 33, false},
      {"v6 listener on ::ffff:127.0.0.1", true,
       "   0: 0000000000000000FFFF00000100007F:1194 00000000000000000000000000000000:0000 0A "
       "00000000:00000000 00:00000000 00000000   34        0 99 1",
       true, 34, false},
      {"v6 mapped peer end", true,
       "   1: 0000000000000000FFFF00000100007F:1194 0000000000000000FFFF00000100007F:A1B2 01 "
       "00000000:00000000 00:00000000 00000000   44        0 98 1",
       true, 44, true},
      {"short address", false, "   0: 0100:1194 00000000:0000 0A 0 0 0 5 0 12", false, -1, false},
      {"port too large", false,
       "   0: 00000000:11940 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 12 1",
       false, -1, false},
      {"cut short", false, "   0: 00000000:1194 00000000:0000 0A", false, -1, false},
      {"uid of minus one", false,
       "   0: 00000000:1194 00000000:0000 0A 00000000:00000000 00:00000000 00000000    -1        0 12 1",
       false, -1, false},
      {"empty", false, "", false, -1, false},
      {"the peer's end in TIME_WAIT (uid 0, no inode)", false,
       "   3: 0100007F:1194 0100007F:A1B2 06 00000000:00000000 03:00001752 00000000     0        0 0 3 1",
       false, -1, false},
      {"the peer's end of root", false,
       "   3: 0100007F:1194 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000     0        0 4711 1",
       true, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lines that do not match must leave these starting values in the results, which is why such
    // cases expect -1 and false.
    long uid = -1;
    bool exact = false;
    EXPECT_EQ(c.found, MoxSocket::TcpTableUid(c.line, c.six, self, peer, &uid, &exact));
    EXPECT_EQ(c.uid, uid);
    EXPECT_EQ(c.exact, exact);
  }
}

// A real connection on this host: its peer is on this host, its user is
// known, and is ours.
TEST(SocketTcpTest, PeerUserOfALoopbackConnection) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, listen(listener, 5));
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size));
  MoxSocket client(nullptr);
  // Nobody accepts here; the connection completes in the listen queue, so the user must be found
  // while the server's end is still waiting.
  ASSERT_TRUE(client.ConnectTCP("127.0.0.1", ntohs(a.sin_port))) << client.GetErrorDescription();
  EXPECT_EQ(static_cast<long>(geteuid()), client.TcpPeerUid());
  EXPECT_TRUE(client.TcpPeerOnThisHost());
  MoxSocket local(nullptr);
  // An unopened socket has no peer, so no table can name a user for it.
  EXPECT_EQ(-1, local.TcpPeerUid());
  close(listener);
}

// An accepted peer is known only by its own row, which must carry an
// inode: once its socket is closed (its row names no user, or is gone), a
// listener at its port says nothing of who it was, and the lookup ends at
// that row. A server connected to may still be found by its listener while
// its end is not listed or waits to be accepted, never once it is closed.
TEST(SocketTcpTest, AnAcceptedPeerIsKnownOnlyByItsOwnSocket) {
  Pair p;
  ASSERT_TRUE(p.listener.accepted);
  MoxSocket& server = *p.listener.accepted;
  char here[16], there[16];
  // The server's own end as the table prints it; port 4500 gives 0100007F:1194. That is 13
  // characters and a null, which fits the 16 bytes.
  std::snprintf(here, sizeof here, "0100007F:%04X", static_cast<unsigned>(p.listener.port));
  std::snprintf(there, sizeof there, "0100007F:%04X", static_cast<unsigned>(LocalPort(p.client.fd)));
  const std::string head = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n";
  // Builds one table line from the fields that matter: both ends, the state (01 open, 05
  // FIN_WAIT2, 0A listening), the user and the inode. The other columns are fillers that keep the
  // fields in their places.
  auto row = [](const std::string& local, const std::string& remote, const char* state, int uid, int inode) {
    return "   1: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000 " +
           std::to_string(uid) + " 0 " + std::to_string(inode) + " 1\n";
  };
  // Skipping eight digits of the client's address leaves the colon and port, so this is a root
  // listener on all addresses at the client's port. It tempts the lookup to answer 0 where an
  // accepted peer must stay unknown.
  const std::string rootListener = row(std::string("00000000") + (there + 8), "00000000:0000", "0A", 0, 12);
  struct Case {
    const char* name;
    std::string rows;
    // Expected users when the same socket is asked as an accepting end (true) and as a connecting
    // end (false).
    long accepted, connected;
  } cases[] = {
      {"closed (FIN_WAIT2, uid 0, no inode) beside root's listener at its port",
       row(there, here, "05", 0, 0) + rootListener, -1, -1},
      {"closed, naming its user but no inode", row(there, here, "05", 4321, 0) + rootListener, -1, -1},
      {"waiting to be accepted (uid 0, no inode) beside root's listener", row(there, here, "01", 0, 0) + rootListener,
       -1, 0},
      {"waiting to be accepted, listed with its listener's user", row(there, here, "01", 4321, 0) + rootListener, -1,
       4321},
      {"gone, root's listener at its port", rootListener, -1, 0},
      {"open", row(there, here, "01", 4321, 77) + rootListener, 4321, 4321},
      {"open, after root's listener", rootListener + row(there, here, "01", 4321, 77), 4321, 4321},
  };
  const std::string base = "/tmp/q3_peer_tables_" + std::to_string(getpid());
  std::string tables[2] = {base + "_tcp", base + "_tcp6"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream is closed at the end of the statement, so the rows are on disk before
    // the lookup reads them.
    std::ofstream(tables[0]) << head << c.rows;
    std::ofstream(tables[1]) << head;
    // The static table holds a bare pointer into a local string, so the strings must outlive the
    // lookups and the kernel's paths must be back before the test returns.
    MoxSocket::tcpTables[0] = tables[0].c_str();
    MoxSocket::tcpTables[1] = tables[1].c_str();
    EXPECT_EQ(c.accepted, server.TcpPeerUid(true));
    EXPECT_EQ(c.connected, server.TcpPeerUid(false));
  }
  MoxSocket::tcpTables[0] = "/proc/net/tcp";
  MoxSocket::tcpTables[1] = "/proc/net/tcp6";
  // The made-up files go after the paths are restored, so no lookup is pointed at a missing file.
  for (const std::string& t : tables) unlink(t.c_str());
  // The kernel's own tables: both ends are open and ours.
  EXPECT_EQ(static_cast<long>(geteuid()), server.TcpPeerUid(true));
  EXPECT_EQ(static_cast<long>(geteuid()), p.client.TcpPeerUid());
}

// Which peers count as this host's: loopback, the unspecified address and
// the interfaces' addresses; others not.
TEST(SocketTcpTest, AddressesOfThisHost) {
  struct Case {
    const char* address;
    // The whole 127 block counts as local, hence 127.1.2.3. The three that do not are from blocks
    // reserved for documentation, which no interface is expected to carry.
    bool ours;
  } cases[] = {{"127.0.0.1", true}, {"127.1.2.3", true}, {"0.0.0.0", true},
               {"192.0.2.1", false}, {"198.51.100.77", false}, {"203.0.113.9", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(c.ours, MoxSocket::AddressOfThisHost(inet_addr(c.address)));
  }
  ifaddrs* list = nullptr;
  ASSERT_EQ(0, getifaddrs(&list));
  int seen = 0;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface may be listed without an address, and that pointer must be checked before the
    // family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    ++seen;
    EXPECT_TRUE(MoxSocket::AddressOfThisHost(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr))
        << i->ifa_name;
  }
  freeifaddrs(list);
  // Guards against a list with no IPv4 entry, where the loop would check nothing and still pass.
  EXPECT_GT(seen, 0);
}

TEST(SocketLocalTest, NamesOutsideTmpAreRefused) {
  // With the number 7 appended, "../x" would become /tmp/../x7, that is /x7, outside the
  // directory. The 120 letters make a path of 126 characters, more than the 108 bytes Linux gives
  // sun_path.
  for (const std::string& name : {std::string("../x"), std::string("a/b"), std::string(120, 'n')}) {
    MoxSocket socket(nullptr);
    EXPECT_FALSE(socket.ListenLocal(name.c_str(), 7, nullptr, nullptr)) << name;
    EXPECT_EQ(MOX_SOCK_BIND_FAILED, socket.errorKind) << name;
    // The name is refused before a system call could fail, so there is no error number.
    EXPECT_EQ(0, socket.errorNo);
    EXPECT_FALSE(socket.IsConnected());
    EXPECT_FALSE(socket.ConnectLocal(name.c_str(), 7)) << name;
    EXPECT_EQ(MOX_SOCK_CONNECT_FAILED, socket.errorKind) << name;
  }
  struct stat st;
  EXPECT_NE(0, lstat("/x7", &st));
}

// --- UDP

TEST(SocketUdpTest, DatagramToOwnPortCarriesTheSender) {
  int port = FreeUdpPort();
  MoxSession session;
  MoxSocket socket(&session);
  ASSERT_TRUE(socket.ConnectUDP(port, 0, "127.0.0.1", 0, nullptr)) << socket.GetErrorDescription();
  EXPECT_EQ(htonl(INADDR_LOOPBACK), socket.interfaceAddr);
  EXPECT_EQ("UDP socket (" + std::to_string(port) + ")", socket.description);
  uint32_t loopback = htonl(INADDR_LOOPBACK);
  // No port is given: the datagram goes to the socket's own port, so sender and receiver are the
  // same object.
  EXPECT_EQ(4, socket.SendUDP("ping", 4, &loopback));
  bool readable = false;
  ASSERT_TRUE(socket.AddIo(nullptr, MOX_IO_READ, [](void* c, int, _MoxEventId*) { *static_cast<bool*>(c) = true; },
                           &readable));
  ASSERT_TRUE(RunUntil(session, [&] { return readable; }));
  char buffer[16];
  uint32_t sender = 0;
  // The sender's address comes back in network byte order, the same form SendUDP takes.
  EXPECT_EQ(4, socket.ReceiveUDP(buffer, sizeof buffer, &sender));
  EXPECT_EQ("ping", std::string(buffer, 4));
  EXPECT_EQ(htonl(INADDR_LOOPBACK), sender);
}

struct GroupCase {
  const char* group;
  int ttl;
};

void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.group << " ttl " << c.ttl; }

class SocketUdpGroupTest : public testing::TestWithParam<GroupCase> {};

TEST_P(SocketUdpGroupTest, RefusesBadGroupOrTtl) {
  MoxSocket socket(nullptr);
  // Port 0 and the loopback interface are acceptable, so the group or the ttl is what causes the
  // failure.
  EXPECT_FALSE(socket.ConnectUDP(0, 0, "127.0.0.1", GetParam().ttl, GetParam().group));
  EXPECT_EQ(MOX_SOCK_CONNECT_FAILED, socket.errorKind);
  EXPECT_FALSE(socket.IsConnected());
}

INSTANTIATE_TEST_SUITE_P(Cases, SocketUdpGroupTest,
                         testing::Values(GroupCase{"10.1.2.3", 1}, GroupCase{"223.255.255.255", 1},
                                         GroupCase{"240.0.0.1", 1}, GroupCase{"239.1.2.3", 256}));

TEST(SocketUdpTest, UnknownInterfaceFailsWithoutError) {
  MoxSocket socket(nullptr);
  EXPECT_FALSE(socket.ConnectUDP(0, 0, "no-such-interface.invalid", 1, nullptr));
  // Callers must go by the return value: this failure leaves no error kind behind to ask for.
  EXPECT_EQ(MOX_SOCK_NO_ERROR, socket.errorKind);
  EXPECT_FALSE(socket.IsConnected());
}

TEST(SocketUdpTest, SendUdpOnTcpIsNotSupported) {
  MoxSession session;
  Listener listener(&session);
  EXPECT_EQ(-1, listener.socket.SendUDP("x", 1, nullptr));
  EXPECT_EQ(MOX_SOCK_NOT_SUPPORTED, listener.socket.errorKind);
  EXPECT_EQ(0, listener.socket.errorNo);
}

// --- command and message reader

struct Reads {
  std::vector<std::string> texts;
  // Null deliveries, which is how the reader tells its callback that the peer has left.
  int nulls = 0;
  std::vector<int32_t> values;
};

void OnCommand(void* closure, char* text) {
  Reads* reads = static_cast<Reads*>(closure);
  if (text)
    reads->texts.push_back(text);
  else
    ++reads->nulls;
}

void OnMessage(void* closure, MoxMsg* msg) {
  Reads* reads = static_cast<Reads*>(closure);
  if (!msg) {
    ++reads->nulls;
    return;
  }
  int32_t value = 0;
  // A message that lacks the field fails the test here rather than silently storing 0.
  EXPECT_EQ(0, msg->Get("N", value).code);
  reads->values.push_back(value);
}

struct LogFile {
  std::string path = "/tmp/q3socktest" + std::to_string(getpid()) + ".log";
  MoxLog log;
  LogFile() { log.SetLogFname(path.c_str()); }
  ~LogFile() {
    // The log lets go of the file before it is removed.
    log.SetLogFname(nullptr);
    unlink(path.c_str());
  }
  std::string Text() { return ReadFile(path); }
};

// A reader connected to a listener of the same session, logging to a file.
class CmdsSocketTest : public testing::Test {
 protected:
  // The members are destroyed in reverse: the reader goes first, while the results, the log, the
  // listener and the session it may use still exist.
  MoxSession session;
  Listener listener{&session};
  LogFile log;
  Reads reads;
  MoxCmdsSocket cmds{&session, &log.log};

  // A template, because the two callbacks have different types, one taking text and one taking
  // MoxMsg; the type selects which overload of the reader's Connect is used.
  template <class Callback>
  bool Connect(Callback callback) {
    // The wait is skipped when the connect fails, so that failure returns at once instead of using
    // up the cycles.
    return cmds.Connect(listener.port, callback, &reads) &&
           RunUntil(session, [&] { return listener.accepted != nullptr; });
  }
};

TEST_F(CmdsSocketTest, HandsOverTextReadsUntilThePeerLeaves) {
  ASSERT_TRUE(Connect(&OnCommand));
  EXPECT_EQ(8, listener.accepted->Send("SUB A.B\n", 8));
  ASSERT_TRUE(RunUntil(session, [&] { return !reads.texts.empty(); }));
  EXPECT_EQ("SUB A.B\n", reads.texts[0]);

  listener.accepted.reset();
  ASSERT_TRUE(RunUntil(session, [&] { return reads.nulls > 0; }));
  // Three more cycles give a repeated notice the chance to appear; the callback must hear of the
  // departure once.
  RunUntil(session, [] { return false; }, 3);
  EXPECT_EQ(1, reads.nulls);
  EXPECT_FALSE(cmds.socket->IsConnected());
  EXPECT_EQ("", log.Text());  // a peer that leaves is no error
}

TEST_F(CmdsSocketTest, HandsOverPackedMessagesAndLogsGarbage) {
  ASSERT_TRUE(Connect(&OnMessage));

  MoxMsg msg;
  ASSERT_EQ(0, msg.Append("N", int32_t{42}).code);
  const char* packed = msg.Packed();
  // The bytes on the wire are a header followed by the body, and MessageSize gives the body's
  // length alone, so both are added.
  int size = static_cast<int>(MOXMSG_HEADER_SIZE) + MoxMsg::MessageSize(packed);
  EXPECT_EQ(size, listener.accepted->Send(packed, size));
  ASSERT_TRUE(RunUntil(session, [&] { return !reads.values.empty(); }));
  EXPECT_EQ(42, reads.values[0]);

  // Unreadable input goes to the log and not to the callback: no message is added, and no null is
  // delivered that could be mistaken for a departed peer.
  EXPECT_EQ(12, listener.accepted->Send("not a packet", 12));
  ASSERT_TRUE(RunUntil(session, [&] { return log.Text().find("Errors unpacking MoxMsg: ") != std::string::npos; }));
  EXPECT_EQ(1u, reads.values.size());
  EXPECT_EQ(0, reads.nulls);
}

TEST_F(CmdsSocketTest, ConnectFailureIsLogged) {
  DeadPort dead;
  // The port is bound but not listening, so the connect is refused at once and the log must name
  // the port.
  EXPECT_FALSE(cmds.Connect(dead.port, &OnCommand, &reads));
  EXPECT_NE(std::string::npos, log.Text().find("Not able to connect TCP socket port=" + std::to_string(dead.port)));
}

}  // namespace
