/*
 * Drives both ends of a link from a test: it starts a peer process, runs a session's main loop for
 * a bounded time, and talks to a link over plain blocking sockets. Loop helpers arm a timer and
 * enter the main loop, and the timer's callback ends it, so control returns to the test without a
 * second thread. The raw helpers build and take apart the same byte layouts, with RawRead under
 * each frame and message reader. NowMs supplies the clock for every deadline worked out here. A
 * descriptor returned by a raw helper belongs to the caller, who closes it.
 */
#include "moxcom_kit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mox/direct/MoxComShmem.h"
#include "mox/direct/MoxCom_int.h"
#include "mox/direct/MoxDirect.h"
#include "mox/session/MoxSocket.h"
#include "msg/MoxMsg.h"

namespace moxcomtest {

// The process id picks a block of 50 numbers and the counter walks through it. Process 1234 gets
// 1061700 to 1061749, and its 51st call returns 1061700 again. The results lie above 65535, so
// they serve for socket paths and not as TCP ports.
int UniqueLocalPort() {
  static int next = 0;
  return 1000000 + static_cast<int>(getpid()) * 50 + (next++ % 50);
}

// These settings are static and outlive a test. One that shortens a limit must call this again, or
// later tests in the same process inherit the short limit.
void ResetLinkSettings() {
  MoxComSocket::minorVersions = 13;
  MoxComSocket::handshakeWaitMs = 5000;
  MoxComShmem::handshakeWaitMs = 5000;
  MoxSocket::connectWaitMs = 5000;
  MoxDirect::serverRetryInterval = 1.0;
  MoxComSocket::acceptPauseMs = 100;
  MoxCom::maxFrameLen = 16u * 1024u * 1024u;
  MoxCom::maxPartialBytes = 64u * 1024u * 1024u;
  MoxCom::maxWaitHeldBytes = 16u * 1024u * 1024u;
  MoxSocket::tcpTables[0] = "/proc/net/tcp";
  MoxSocket::tcpTables[1] = "/proc/net/tcp6";
  MoxCom::syncWaitMs = 30000;
  MoxCom::defaultOutByteLimit = 16u * 1024u * 1024u;
  moxcom_SetWaitFullForTest(nullptr);
}

bool PeerProcess::Start(const std::string& mode, bool tcp, int p, const char* ciprotocol,
                        const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"moxcom_peer", mode, tcp ? "tcp" : "local", std::to_string(p)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  const char* old = std::getenv("CIPROTOCOL");
  // Copied before the environment changes, because setenv or unsetenv may invalidate the pointer
  // getenv returned.
  std::string saved = old ? old : "";
  if (ciprotocol)
    setenv("CIPROTOCOL", ciprotocol, 1);
  else
    unsetenv("CIPROTOCOL");
  bool ok = child.Start(argv);
  // Restored before the result is checked, so a failed start also leaves this process's
  // environment as it was.
  if (old)
    setenv("CIPROTOCOL", saved.c_str(), 1);
  else
    unsetenv("CIPROTOCOL");
  if (!ok) return false;
  // The port comes from the child's ready line rather than from p, since a TCP acceptor started
  // with port 0 learns its number only after binding. Both numbers must parse.
  return std::sscanf(child.line().c_str(), "ready %d %d", &port, &pid) == 2;
}

int RecordingOwner::Count(int code) const {
  int n = 0;
  for (const auto& e : errors) n += e.first == code;
  return n;
}

int ListeningPort(const MoxComSocket& listener) {
  sockaddr_in in{};
  socklen_t size = sizeof in;
  if (getsockname(listener.socket->fd, reinterpret_cast<sockaddr*>(&in), &size) != 0) return -1;
  return ntohs(in.sin_port);
}

int64_t NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

namespace {

// Lives on RunUntil's stack and is handed to the timer as a raw pointer, so no timer may stay
// armed once RunUntil returns.
struct Runner {
  MoxSession* session;
  std::function<bool()> pred;
  int64_t until;
  bool result = false;
  _MoxEventId* timer = nullptr;
  static void Tick(void* closure, _MoxEventId* id) {
    Runner* r = static_cast<Runner*>(closure);
    // The predicate is tried before the deadline, so a condition that turns true on the last tick
    // still counts. Without a predicate, time alone ends the loop.
    if ((r->pred && (r->result = r->pred())) || NowMs() >= r->until) {
      // The timer has fired and is not armed again; clearing the id keeps RunUntil from removing
      // it.
      r->timer = nullptr;
      r->session->ExitLoop();
      return;
    }
    r->session->ResetTimer(id, 2);
  }
};

}  // namespace

bool RunUntil(MoxSession* session, const std::function<bool()>& pred, int limitMs) {
  Runner r{session, pred, NowMs() + limitMs};
  // A condition that already holds returns at once, without running the loop at all.
  if (pred && (r.result = pred())) return true;
  session->AddTimer(&r.timer, 1, Runner::Tick, &r);
  session->MainLoop();
  // Still set if something other than Tick ended the loop; left armed, it would later fire on a
  // dead Runner.
  if (r.timer) session->RemoveTimer(r.timer);
  return r.result;
}

void RunFor(MoxSession* session, int ms) { RunUntil(session, nullptr, ms); }

LoopTicker::LoopTicker(MoxSession* session, int periodMs) : session_(session), periodMs_(periodMs) {
  if (!session_->AddTimer(&timer_, periodMs_, Tick, this)) timer_ = nullptr;
}

void LoopTicker::Stop() {
  if (timer_) session_->RemoveTimer(timer_);
  timer_ = nullptr;
}

void LoopTicker::Tick(void* self, _MoxEventId* id) {
  LoopTicker* t = static_cast<LoopTicker*>(self);
  t->at_.push_back(NowMs());
  if (!t->session_->ResetTimer(id, t->periodMs_)) t->timer_ = nullptr;
}

// Ticks at 0, 10, 45 and 55 ms give 35. Time before the first tick and after the last is not
// counted, and fewer than two ticks give 0.
int64_t LoopTicker::LongestGapMs() const {
  int64_t longest = 0;
  for (size_t i = 1; i < at_.size(); ++i) longest = std::max(longest, at_[i] - at_[i - 1]);
  return longest;
}

// The gaps add up to last minus first, so ticks at 0, 10, 45 and 55 ms give 55 / 3, about 18.3.
double LoopTicker::MeanGapMs() const {
  return at_.size() < 2 ? 0.0 : double(at_.back() - at_.front()) / double(at_.size() - 1);
}

void RunInLoop(MoxSession* session, const std::function<void()>& fn) {
  struct Once {
    MoxSession* session;
    const std::function<void()>* fn;
    static void Fire(void* closure, _MoxEventId*) {
      Once* o = static_cast<Once*>(closure);
      (*o->fn)();
      o->session->ExitLoop();
    }
  } once{session, &fn};
  session->AddTimer(nullptr, 0, Once::Fire, &once);
  session->MainLoop();
}

int RawConnect(bool tcp, int port) {
  if (tcp) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a;
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "/tmp/mox%d", port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int RawListen(bool tcp, int* port) {
  if (tcp) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Once listen succeeds the kernel queues connections, so a peer may connect before the test
    // reaches RawAccept.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
      close(fd);
      return -1;
    }
    socklen_t size = sizeof a;
    // Binding to port 0 let the kernel choose, so the number has to be read back.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    *port = ntohs(a.sin_port);
    return fd;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a;
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  *port = UniqueLocalPort();
  std::snprintf(a.sun_path, sizeof a.sun_path, "/tmp/mox%d", *port);
  // A socket file left by an earlier run would make bind fail with the address in use.
  unlink(a.sun_path);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int RawAccept(int listener, int limitMs) {
  pollfd p = {listener, POLLIN, 0};
  if (poll(&p, 1, limitMs) <= 0) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

bool RawRead(int fd, std::string* out, size_t n, int limitMs) {
  out->clear();
  // One deadline covers the whole read, however many pieces arrive. On failure, out keeps what had
  // come so far.
  int64_t until = NowMs() + limitMs;
  while (out->size() < n) {
    int64_t left = until - NowMs();
    if (left <= 0) return false;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[65536];
    // Never asks for more than is missing, so the bytes of a following frame stay in the socket.
    size_t want = std::min(sizeof buf, n - out->size());
    ssize_t r = read(fd, buf, want);
    if (r <= 0) return false;
    out->append(buf, static_cast<size_t>(r));
  }
  return true;
}

bool RawWrite(int fd, const std::string& bytes) {
  size_t put = 0;
  while (put < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would kill the test.
    ssize_t r = send(fd, bytes.data() + put, bytes.size() - put, MSG_NOSIGNAL);
    if (r <= 0) return false;
    put += static_cast<size_t>(r);
  }
  return true;
}

bool RawSeesClose(int fd, int limitMs) {
  int64_t until = NowMs() + limitMs;
  for (;;) {
    int64_t left = until - NowMs();
    if (left <= 0) return false;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    ssize_t r = read(fd, buf, sizeof buf);
    // End of stream and a read error both count as closed, as a peer that closes with unread input
    // can cause a reset.
    if (r <= 0) return true;
  }
}

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Most significant byte first: 300 becomes 0, 0, 1, 44.
std::string U32(uint32_t v) {
  return Bytes({static_cast<int>(v >> 24) & 0xFF, static_cast<int>(v >> 16) & 0xFF, static_cast<int>(v >> 8) & 0xFF,
                static_cast<int>(v) & 0xFF});
}

// The length leaves out the 5 header bytes: "abc" gives 0, 0, 0, 3, the type byte, then the text.
std::string FrameB(const std::string& body, int type) {
  return U32(static_cast<uint32_t>(body.size())) + Bytes({type}) + body;
}

// The header is 44 bytes. The two leading lengths count what follows its first 16 bytes, 28 more
// of header plus the body, so "abc" gives 31, 31 and then 3 at offset 16.
std::string FrameA(const std::string& body, uint32_t type) {
  uint32_t n = static_cast<uint32_t>(body.size());
  return U32(n + 28) + U32(n + 28) + Bytes({0, 0, 0, 0, 0, 1, 0, 1}) + U32(n) + U32(type) + std::string(20, '\0') +
         body;
}

namespace {

uint32_t GetU32(const std::string& s, size_t at) {
  // Read as unsigned, since a plain char of 0x80 or more could sign-extend and spoil the higher
  // bytes.
  const unsigned char* b = reinterpret_cast<const unsigned char*>(s.data() + at);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

}  // namespace

bool RawReadFrameB(int fd, int* type, std::string* body, int limitMs) {
  std::string h;
  if (!RawRead(fd, &h, 5, limitMs)) return false;
  *type = static_cast<unsigned char>(h[4]);
  // The limit starts afresh for the body, so a frame may take up to twice limitMs. An empty body
  // succeeds without touching the socket.
  return RawRead(fd, body, GetU32(h, 0), limitMs);
}

bool RawReadFrameA(int fd, uint32_t* type, std::string* body, int limitMs) {
  std::string h;
  if (!RawRead(fd, &h, 44, limitMs)) return false;
  *type = GetU32(h, 20);
  return RawRead(fd, body, GetU32(h, 16), limitMs);
}

std::string AppMessage(uint32_t pid, const std::string& user, const std::string& host) {
  MoxMsg msg(nullptr, 0, MOXMSG_GROWABLE);
  msg.Append("pid", std::to_string(pid).c_str());
  msg.Append("user", user.c_str());
  msg.Append("host", host.c_str());
  char* packed = msg.Packed();
  // Copied with an explicit size, as packed bytes may include zeros, and before msg goes out of
  // scope.
  return std::string(packed, msg.PackSize());
}

bool RawReadAppPid(int fd, uint32_t* pid, int limitMs) {
  std::string h, rest;
  if (!RawRead(fd, &h, 9, limitMs)) return false;
  int32_t size = MoxMsg::MessageSize(h.data());
  // A negative size is refused before the cast, which would turn it into a huge count.
  if (size < 0 || !RawRead(fd, &rest, static_cast<size_t>(size), limitMs)) return false;
  std::string all = h + rest;
  MoxMsg msg(nullptr, 0, MOXMSG_GROWABLE);
  if (msg.UnPack(&all[0], static_cast<uint32_t>(all.size())).code != 0) return false;
  char text[32] = {0};
  msg.Get("pid", text, sizeof text);
  *pid = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
  return true;
}

}  // namespace moxcomtest
