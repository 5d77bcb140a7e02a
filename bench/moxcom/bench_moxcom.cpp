// Framed messages of 100 B and 8 KiB between this process and an echoing
// peer process, over the socket link (moxcom_peer, local socket and TCP),
// ZeroMQ PAIR sockets (ipc:// and tcp://, a forked echo child) and a raw
// stream socket echo (Unix-domain and TCP, a forked child that writes back
// what it reads).
//   BM_RoundTrip: one message out, its echo back; counters p50_us and p99_us
//   of the round trips, items/s the round trips per second.
//   BM_Stream: a window of messages (64 KiB worth: 655 of 100 B, 8 of 8 KiB)
//   sent in one go and their echoes read back (the raw client writes each
//   message with its own send and reads echoes as they come, so that
//   neither side blocks on a full socket); items/s is messages per
//   second each way. The link sends its window from inside one loop pass,
//   so it is coalesced into block writes as a program sending from its
//   callbacks would see.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../common/echo_bench.h"
#include "mox/direct/MoxComSocket.h"
#include "mox/session/MoxSession.h"

#ifdef Q3_BENCH_LIBZMQ
#include <zmq.h>
#endif

extern char** environ;

namespace {

using echobench::Echo;
using echobench::StopChild;

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// --- the socket link ------------------------------------------------------------

class LinkEcho : public Echo, public MoxComOwner {
 public:
  explicit LinkEcho(bool tcp) {
    std::string portText = tcp ? "0" : std::to_string(1500000 + getpid());
    std::string line;
    pid_ = echobench::Spawn({"moxcom_peer", "accept", tcp ? "tcp" : "local", portText}, &line);
    if (pid_ < 0) return;
    int port = 0, peerPid = 0;
    if (std::sscanf(line.c_str(), "ready %d %d", &port, &peerPid) != 2) return;
    session_ = std::make_unique<MoxSession>();
    link_ = std::make_unique<MoxComSocket>(session_.get(), tcp);
    up_ = link_->ConnectToServer(this, tcp ? "127.0.0.1" : nullptr, port);
  }
  ~LinkEcho() override {
    link_.reset();
    session_.reset();
    StopChild(pid_);
  }
  bool ok() const override { return up_; }

  void Exchange(int n, const std::string& msg) override {
    target_ = got_ + n;
    if (n == 1) {
      link_->InternalSend(msg.data(), static_cast<unsigned>(msg.size()), MOXCOM_MSG, nullptr, nullptr);
    } else {
      batch_ = n;
      msg_ = &msg;
      session_->AddTimer(nullptr, 0, SendBatch, this);
    }
    if (got_ < target_) session_->MainLoop();
  }

  MoxComOwner* NewClientFromCom(MoxCom*) override { return nullptr; }
  void ConnectFromCom() override {}
  void CloseFromCom() override {}
  void ErrorFromCom(MoxDirectError, const char*) override { up_ = false; }
  void OnReceive(char*, unsigned, void*) override {
    if (++got_ == target_) session_->ExitLoop();
  }

 private:
  static void SendBatch(void* closure, _MoxEventId*) {
    LinkEcho* e = static_cast<LinkEcho*>(closure);
    for (int i = 0; i < e->batch_; ++i)
      e->link_->InternalSend(e->msg_->data(), static_cast<unsigned>(e->msg_->size()), MOXCOM_MSG, nullptr, nullptr);
  }

  pid_t pid_ = -1;
  std::unique_ptr<MoxSession> session_;
  std::unique_ptr<MoxComSocket> link_;
  bool up_ = false;
  uint64_t got_ = 0, target_ = 0;
  int batch_ = 0;
  const std::string* msg_ = nullptr;
};

// --- raw stream socket echo -----------------------------------------------------------

class RawEcho : public Echo {
 public:
  explicit RawEcho(bool tcp) {
    int child = -1;
    if (tcp) {
      int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a;
      std::memset(&a, 0, sizeof a);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t size = sizeof a;
      if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
          getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size) != 0)
        return;
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
      child = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      close(listener);
      int on = 1;
      setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      setsockopt(child, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    } else {
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
      fd_ = pair[0];
      child = pair[1];
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(fd_);
      std::vector<char> buf(65536);
      for (;;) {
        ssize_t r = read(child, buf.data(), buf.size());
        if (r <= 0 || !WriteAll(child, buf.data(), static_cast<size_t>(r))) _exit(0);
      }
    }
    close(child);
    buf_.resize(1 << 20);
  }
  ~RawEcho() override {
    if (fd_ >= 0) close(fd_);
    StopChild(pid_);
  }
  bool ok() const override { return pid_ > 0; }
  // Writes the messages one by one and reads the echoes as they come, so
  // that neither side blocks on a full socket while the other writes too.
  void Exchange(int n, const std::string& msg) override {
    const size_t total = msg.size() * static_cast<size_t>(n);
    size_t sent = 0, received = 0;
    while (received < total) {
      pollfd p = {fd_, POLLIN, 0};
      if (sent < total) p.events = static_cast<short>(p.events | POLLOUT);
      if (poll(&p, 1, -1) < 0) continue;
      if (p.revents & POLLIN) {
        ssize_t r = recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT);
        if (r == 0) return;
        if (r > 0) received += static_cast<size_t>(r);
      }
      if (sent < total && (p.revents & POLLOUT)) {
        size_t at = sent % msg.size();
        ssize_t r = send(fd_, msg.data() + at, msg.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) sent += static_cast<size_t>(r);
      }
    }
  }

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
  std::vector<char> buf_;
};

#ifdef Q3_BENCH_LIBZMQ
// --- ZeroMQ PAIR --------------------------------------------------------------------

class ZmqEcho : public Echo {
 public:
  explicit ZmqEcho(bool tcp) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return;
    std::string wanted = tcp ? "tcp://127.0.0.1:*" : "ipc:///tmp/q3bench-zmq-" + std::to_string(getpid());
    // The child makes its own context: none exists in this process yet at
    // the fork.
    pid_ = fork();
    if (pid_ == 0) {
      close(report[0]);
      void* ctx = zmq_ctx_new();
      void* s = zmq_socket(ctx, ZMQ_PAIR);
      if (zmq_bind(s, wanted.c_str()) != 0) _exit(1);
      char endpoint[256] = {0};
      size_t len = sizeof endpoint;
      zmq_getsockopt(s, ZMQ_LAST_ENDPOINT, endpoint, &len);
      std::string line = std::string(endpoint) + "\n";
      (void)!write(report[1], line.data(), line.size());
      std::vector<char> buf(1 << 20);
      for (;;) {
        int r = zmq_recv(s, buf.data(), buf.size(), 0);
        if (r < 0 || zmq_send(s, buf.data(), static_cast<size_t>(r), 0) < 0) _exit(0);
      }
    }
    close(report[1]);
    char line[256] = {0};
    size_t got = 0;
    while (got + 1 < sizeof line && read(report[0], line + got, 1) == 1 && line[got] != '\n') ++got;
    line[got] = '\0';
    close(report[0]);
    ctx_ = zmq_ctx_new();
    sock_ = zmq_socket(ctx_, ZMQ_PAIR);
    int linger = 0;
    zmq_setsockopt(sock_, ZMQ_LINGER, &linger, sizeof linger);
    up_ = got > 0 && zmq_connect(sock_, line) == 0;
    buf_.resize(1 << 20);
  }
  ~ZmqEcho() override {
    if (sock_) zmq_close(sock_);
    if (ctx_) zmq_ctx_term(ctx_);
    StopChild(pid_);
  }
  bool ok() const override { return up_; }
  void Exchange(int n, const std::string& msg) override {
    for (int i = 0; i < n; ++i) zmq_send(sock_, msg.data(), msg.size(), 0);
    for (int i = 0; i < n; ++i) zmq_recv(sock_, buf_.data(), buf_.size(), 0);
  }

 private:
  pid_t pid_ = -1;
  void* ctx_ = nullptr;
  void* sock_ = nullptr;
  bool up_ = false;
  std::vector<char> buf_;
};
#endif

enum Kind { kLinkLocal, kLinkTcp, kZmqIpc, kZmqTcp, kRawUnix, kRawTcp };

std::unique_ptr<Echo> Make(Kind kind) {
  switch (kind) {
    case kLinkLocal:
      return std::make_unique<LinkEcho>(false);
    case kLinkTcp:
      return std::make_unique<LinkEcho>(true);
#ifdef Q3_BENCH_LIBZMQ
    case kZmqIpc:
      return std::make_unique<ZmqEcho>(false);
    case kZmqTcp:
      return std::make_unique<ZmqEcho>(true);
#endif
    case kRawUnix:
      return std::make_unique<RawEcho>(false);
    case kRawTcp:
      return std::make_unique<RawEcho>(true);
    default:
      return nullptr;
  }
}

void BM_RoundTrip(benchmark::State& state, Kind kind) {
  echobench::RunRoundTrip(state, Make(kind).get());
}

void BM_Stream(benchmark::State& state, Kind kind) {
  echobench::RunStream(state, Make(kind).get(), 65536);
}

#define Q3_BENCH_KIND(name, kind)                                                        \
  BENCHMARK_CAPTURE(BM_RoundTrip, name, kind)->Arg(100)->Arg(8192)->MinTime(1.0)->UseRealTime(); \
  BENCHMARK_CAPTURE(BM_Stream, name, kind)->Arg(100)->Arg(8192)->MinTime(1.0)->UseRealTime();

Q3_BENCH_KIND(link_local, kLinkLocal)
Q3_BENCH_KIND(link_tcp, kLinkTcp)
#ifdef Q3_BENCH_LIBZMQ
Q3_BENCH_KIND(zmq_ipc, kZmqIpc)
Q3_BENCH_KIND(zmq_tcp, kZmqTcp)
#endif
Q3_BENCH_KIND(raw_unix, kRawUnix)
Q3_BENCH_KIND(raw_tcp, kRawTcp)

}  // namespace

BENCHMARK_MAIN();
