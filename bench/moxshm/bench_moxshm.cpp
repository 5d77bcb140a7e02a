// Framed messages of 100 B and 8 KiB between this process and an echoing
// peer process over the shared-memory link and the local-socket link
// (moxcom_peer accepting, this process connecting), next to Boost.Interprocess
// message_queue (two queues, a forked echo child).
//   BM_RoundTrip: one message out, its echo back; p50_us and p99_us of the
//   round trips, items/s the round trips per second.
//   BM_Stream: a window of messages (16 KiB worth: 163 of 100 B, 2 of 8 KiB,
//   so that a window fits one shared-memory queue) sent in one go and their
//   echoes read back; items/s is messages per second each way.
//   Counter syscalls_per_msg (shared memory only): wake-up bytes sent by
//   this side per message, the only system calls a running link makes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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
#include "mox/direct/MoxComShmem.h"
#include "mox/direct/MoxComSocket.h"
#include "mox/session/MoxSession.h"

#ifdef Q3_BENCH_BOOST_IPC
#include <boost/interprocess/ipc/message_queue.hpp>
#endif

extern char** environ;

namespace {

using echobench::StopChild;

class Echo : public echobench::Echo {
 public:
  virtual double Wakeups() const { return -1; }
};

class LinkEcho : public Echo, public MoxComOwner {
 public:
  explicit LinkEcho(bool shmem) : shmem_(shmem) {
    portText_ = std::to_string(1600000 + getpid());
    std::string line;
    pid_ = echobench::Spawn({"moxcom_peer", "accept", shmem ? "shmem" : "local", portText_}, &line);
    if (pid_ < 0) return;
    int port = 0, peerPid = 0;
    if (std::sscanf(line.c_str(), "ready %d %d", &port, &peerPid) != 2) return;
    session_ = std::make_unique<MoxSession>();
    if (shmem)
      link_ = std::make_unique<MoxComShmem>(session_.get());
    else
      link_ = std::make_unique<MoxComSocket>(session_.get(), false);
    up_ = link_->ConnectToServer(this, nullptr, port);
  }
  ~LinkEcho() override {
    link_.reset();
    session_.reset();
    StopChild(pid_);
    // The stopped peer leaves its socket file behind.
    unlink(((shmem_ ? "/tmp/ci" : "/tmp/mox") + portText_).c_str());
  }
  bool ok() const override { return up_; }

  void Exchange(int n, const std::string& msg) override {
    target_ = got_ + n;
    sent_ += n;
    if (n == 1) {
      link_->InternalSend(msg.data(), static_cast<unsigned>(msg.size()), MOXCOM_MSG, nullptr,
                          nullptr);
    } else {
      batch_ = n;
      msg_ = &msg;
      session_->AddTimer(nullptr, 0, SendBatch, this);
    }
    if (got_ < target_) session_->MainLoop();
  }
  double Wakeups() const override {
    if (!shmem_) return -1;
    return static_cast<double>(static_cast<MoxComShmem*>(link_.get())->wakeOut);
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
      e->link_->InternalSend(e->msg_->data(), static_cast<unsigned>(e->msg_->size()), MOXCOM_MSG,
                             nullptr, nullptr);
  }

  bool shmem_;
  std::string portText_;
  pid_t pid_ = -1;
  std::unique_ptr<MoxSession> session_;
  std::unique_ptr<MoxCom> link_;
  bool up_ = false;
  uint64_t got_ = 0, target_ = 0, sent_ = 0;
  int batch_ = 0;
  const std::string* msg_ = nullptr;
};

#ifdef Q3_BENCH_BOOST_IPC
namespace bip = boost::interprocess;

class BoostEcho : public Echo {
 public:
  BoostEcho() {
    out_ = "q3bench-mq-out-" + std::to_string(getpid());
    in_ = "q3bench-mq-in-" + std::to_string(getpid());
    bip::message_queue::remove(out_.c_str());
    bip::message_queue::remove(in_.c_str());
    // As deep as the shared-memory queue holds of 100-byte messages.
    try {
      to_ = std::make_unique<bip::message_queue>(bip::create_only, out_.c_str(), 200, 8192);
      from_ = std::make_unique<bip::message_queue>(bip::create_only, in_.c_str(), 200, 8192);
    } catch (...) {
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      try {
        bip::message_queue in(bip::open_only, out_.c_str());
        bip::message_queue out(bip::open_only, in_.c_str());
        std::vector<char> buf(8192);
        for (;;) {
          bip::message_queue::size_type got;
          unsigned prio;
          in.receive(buf.data(), buf.size(), got, prio);
          out.send(buf.data(), got, 0);
        }
      } catch (...) {
      }
      _exit(0);
    }
    buf_.resize(8192);
  }
  ~BoostEcho() override {
    StopChild(pid_);
    to_.reset();
    from_.reset();
    bip::message_queue::remove(out_.c_str());
    bip::message_queue::remove(in_.c_str());
  }
  bool ok() const override { return pid_ > 0; }
  void Exchange(int n, const std::string& msg) override {
    bip::message_queue::size_type got;
    unsigned prio;
    for (int i = 0; i < n; ++i) to_->send(msg.data(), msg.size(), 0);
    for (int i = 0; i < n; ++i) from_->receive(buf_.data(), buf_.size(), got, prio);
  }

 private:
  std::string out_, in_;
  std::unique_ptr<bip::message_queue> to_, from_;
  pid_t pid_ = -1;
  std::vector<char> buf_;
};
#endif

enum Kind { kShmem, kLocal, kBoost };

std::unique_ptr<Echo> Make(Kind kind) {
  switch (kind) {
    case kShmem:
      return std::make_unique<LinkEcho>(true);
    case kLocal:
      return std::make_unique<LinkEcho>(false);
#ifdef Q3_BENCH_BOOST_IPC
    case kBoost:
      return std::make_unique<BoostEcho>();
#endif
    default:
      return nullptr;
  }
}

void BM_RoundTrip(benchmark::State& state, Kind kind) {
  // The wake-up counter is one byte wide: it is meaningful over short runs
  // only as a rate, so it is left out of round trips.
  echobench::RunRoundTrip(state, Make(kind).get());
}

void BM_Stream(benchmark::State& state, Kind kind) {
  echobench::RunStream(state, Make(kind).get(), 16384);
}

#define Q3_BENCH_KIND(name, kind)                                                                \
  BENCHMARK_CAPTURE(BM_RoundTrip, name, kind)->Arg(100)->Arg(8192)->MinTime(1.0)->UseRealTime(); \
  BENCHMARK_CAPTURE(BM_Stream, name, kind)->Arg(100)->Arg(8192)->MinTime(1.0)->UseRealTime();

Q3_BENCH_KIND(link_shmem, kShmem)
Q3_BENCH_KIND(link_local, kLocal)
#ifdef Q3_BENCH_BOOST_IPC
Q3_BENCH_KIND(boost_mq, kBoost)
#endif

}  // namespace

BENCHMARK_MAIN();
