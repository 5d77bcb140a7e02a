// Point-to-point FORM items from one process to another through ciserver over
// shared memory, next to the same records as msgpack-c payloads over a ZeroMQ
// PUB/SUB pair on ipc://. Each side has a publishing process (msa_quote_pub,
// started from PATH) and this process as the subscriber; ciserver (from PATH,
// shared memory only) sits between the two of ours.
//
// The record is the 20-field quote of bench/forms with a 21st field, the
// publisher's CLOCK_MONOTONIC stamp taken just before the record is packed;
// the subscriber's callback (the item's callback with the image and the
// changed fields; the unpacked msgpack map) takes its own reading, so every
// record gives its one-way publish-to-callback time.
//   BM_Latency: one record at a time, the next asked for once the last one
//     has arrived; counters p50_us and p99_us.
//   BM_Rate: a window of range(1) records published back to back, all of them
//     received before the next window is asked for; items/s is records per
//     second, p50_us and p99_us include the time a record waits behind the
//     others of its window.
// The publisher is asked for records by a line on its standard input (a
// count), the same for both sides.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mox/classic_api/mox_msa.h"
#include "mox/direct/MoxChannels.h"
#include "mox/session/MoxSession.h"
#include "../common/echo_bench.h"
#include "quote_record.h"

#ifdef Q3_BENCH_LIBZMQ
#include <zmq.h>
#endif

namespace {

using quote_record::NowNs;

const char kSubject[] = "Q.ZRK.QXE.RT";

// The children, stopped also when this process ends abnormally (a failed
// check of the benchmark library aborts): ciserver would otherwise stay.
volatile pid_t children[8];
volatile int childCount = 0;
void StopChildren(int sig) {
  for (int i = 0; i < childCount; ++i)
    if (children[i] > 0) kill(children[i], SIGTERM);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Starts a program from PATH with pipes on its standard input (*in, ours to
// write; closed at once without in) and output (its first line into *line);
// the pid, -1 on failure.
pid_t Spawn(const std::vector<std::string>& args, std::string* line, int* in) {
  int cmd = -1;
  const pid_t pid = echobench::Spawn(args, line, &cmd);
  if (pid < 0) return -1;
  if (childCount < 8) {
    children[childCount] = pid;
    childCount = childCount + 1;
  }
  if (in)
    *in = cmd;
  else
    close(cmd);
  return pid;
}

void Stop(pid_t pid, int sig) {
  if (pid <= 0) return;
  for (int i = 0; i < childCount; ++i)
    if (children[i] == pid) children[i] = 0;
  echobench::StopChild(pid, sig);
}

bool Ask(int fd, int n) {
  const std::string line = std::to_string(n) + "\n";
  return write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

class Side {
 public:
  virtual ~Side() = default;
  bool ok() const { return up_; }
  // Asks for n records and receives them; each one-way time goes to *times.
  virtual bool Exchange(int n, std::vector<int64_t>* times) = 0;

 protected:
  bool up_ = false;
};

// Ours: the item's callback in this process, msa_quote_pub publishing
// through ciserver over shared memory.
class MsaSide : public Side {
 public:
  MsaSide() {
    char dir[] = "/tmp/q3bench_msa_XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    tokens_ = dir_ + "/service.tokens";
    WriteFile(dir_ + "/mox_api.cf", "LINK_TYPE { SHMEM; }\n");
    WriteFile(tokens_, "9 msa\n");
    setenv("cfile_path", dir_.c_str(), 1);
    std::string line;
    server_ = Spawn({"ciserver", "-port", "0", "-types", "shmem"}, &line, nullptr);
    if (std::sscanf(line.c_str(), "ciserver listening on port %d", &port_) != 1) return;
    setenv("MOX_CONNECT", (":" + std::to_string(port_)).c_str(), 1);
    pub_ = Spawn({"msa_quote_pub", "msa", kSubject, tokens_}, &line, &cmd_);
    if (line != "ready") return;
    chan_InitSession(&session_);
    chan_SetTokenFile(const_cast<char*>(tokens_.c_str()));
    if (msalib_init() != 0) return;
    item_ = mox_rtitem_p(kSubject, quote_record::QuoteClass(), MSA_FORMAT_FORM, OnItem, this, 0,
                         nullptr, nullptr);
    if (item_ == nullptr) return;
    // Until the first record arrives: the subscription is in place.
    std::vector<int64_t> ignored;
    for (int i = 0; i < 200 && got_ == 0; ++i) Wait(1, 50, &ignored);
    up_ = got_ > 0;
    Loop(-1, 200, &ignored);  // late ones of the warm-up
  }
  ~MsaSide() override {
    if (item_ != nullptr) mox_rtdestroy(item_);
    if (cmd_ >= 0) close(cmd_);
    Stop(pub_, SIGTERM);
    Stop(server_, SIGTERM);
    if (!dir_.empty()) {
      unlink((dir_ + "/mox_api.cf").c_str());
      unlink(tokens_.c_str());
      rmdir(dir_.c_str());
    }
    unlink(("/tmp/ci" + std::to_string(port_)).c_str());
  }
  bool Exchange(int n, std::vector<int64_t>* times) override {
    if (Wait(n, 10000, times) && !late_) return true;
    std::fprintf(stderr, "bench_classic_msa: %lld of %lld records after 10 s\n", got_, target_);
    return false;
  }

 private:
  static void WriteFile(const std::string& path, const char* text) {
    if (FILE* f = std::fopen(path.c_str(), "w")) {
      std::fputs(text, f);
      std::fclose(f);
    }
  }
  // Asks for n records and runs the loop until they are in or ms pass.
  bool Wait(int n, int ms, std::vector<int64_t>* times) {
    return Ask(cmd_, n) && Loop(got_ + n, ms, times);
  }
  // Runs the loop until target records are in (never for -1) or ms pass.
  bool Loop(long long target, int ms, std::vector<int64_t>* times) {
    times_ = times;
    target_ = target;
    expired_ = false;
    _MoxEventId* guard = nullptr;
    session_.AddTimer(&guard, ms, Expire, this);
    session_.MainLoop();
    if (!expired_) session_.RemoveTimer(guard);
    return got_ >= target_;
  }
  static int OnItem(void* closure, Form*, Form* update, const char*, int, Form**, int) {
    const int64_t now = NowNs();
    MsaSide* self = static_cast<MsaSide*>(closure);
    const int64_t stamp = quote_record::StampOf(update);
    if (stamp < 0) self->late_ = true;
    self->times_->push_back(now - stamp);
    if (++self->got_ == self->target_) self->session_.ExitLoop();
    return 1;
  }
  static void Expire(void* closure, _MoxEventId*) {
    MsaSide* self = static_cast<MsaSide*>(closure);
    self->expired_ = true;
    self->session_.ExitLoop();
  }

  std::string dir_, tokens_;
  pid_t server_ = -1, pub_ = -1;
  int port_ = 0, cmd_ = -1;
  MoxSession session_;
  mox_rtitem* item_ = nullptr;
  std::vector<int64_t>* times_ = nullptr;
  long long got_ = 0, target_ = 0;
  bool expired_ = false, late_ = false;
};

#ifdef Q3_BENCH_LIBZMQ
// ZeroMQ: a SUB socket of this process connected to msa_quote_pub's PUB on
// ipc://, high-water marks off.
class ZmqSide : public Side {
 public:
  ZmqSide() {
    endpoint_ = "ipc:///tmp/q3bench_msa_zmq_" + std::to_string(getpid());
    std::string line;
    pub_ = Spawn({"msa_quote_pub", "zmq", endpoint_}, &line, &cmd_);
    if (line != "ready") return;
    msgpack_zone_init(&zone_, 4096);
    ctx_ = zmq_ctx_new();
    sub_ = zmq_socket(ctx_, ZMQ_SUB);
    int none = 0;
    zmq_setsockopt(sub_, ZMQ_RCVHWM, &none, sizeof none);
    zmq_setsockopt(sub_, ZMQ_LINGER, &none, sizeof none);
    if (zmq_connect(sub_, endpoint_.c_str()) != 0) return;
    zmq_setsockopt(sub_, ZMQ_SUBSCRIBE, "", 0);
    int timeout = 50;
    zmq_setsockopt(sub_, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    char b[1024];
    for (int i = 0; i < 200 && !up_; ++i) {
      if (!Ask(cmd_, 1)) return;
      up_ = zmq_recv(sub_, b, sizeof b, 0) > 0;
    }
    timeout = 200;
    zmq_setsockopt(sub_, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    while (zmq_recv(sub_, b, sizeof b, 0) > 0) {
    }
    timeout = 10000;
    zmq_setsockopt(sub_, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~ZmqSide() override {
    if (sub_ != nullptr) zmq_close(sub_);
    if (ctx_ != nullptr) zmq_ctx_term(ctx_);
    if (cmd_ >= 0) close(cmd_);
    Stop(pub_, SIGKILL);
    unlink(endpoint_.substr(6).c_str());
    msgpack_zone_destroy(&zone_);
  }
  bool Exchange(int n, std::vector<int64_t>* times) override {
    if (!Ask(cmd_, n)) return false;
    char buf[1024];
    for (int i = 0; i < n; ++i) {
      const int got = zmq_recv(sub_, buf, sizeof buf, 0);
      const int64_t now = NowNs();
      if (got <= 0 || got > static_cast<int>(sizeof buf)) return false;
      const int64_t stamp = quote_record::UnpackMsgpack(buf, static_cast<size_t>(got), &zone_, &sum_);
      if (stamp < 0) return false;
      times->push_back(now - stamp);
    }
    return true;
  }

 private:
  std::string endpoint_;
  pid_t pub_ = -1;
  int cmd_ = -1;
  void *ctx_ = nullptr, *sub_ = nullptr;
  msgpack_zone zone_;
  double sum_ = 0;
};
#endif

// One side of each kind for the whole run: the channel layer connects once
// a process.
std::unique_ptr<Side> sides[2];
const char* kNames[] = {"ciserver shmem FORM", "zmq ipc msgpack"};

Side* Get(int kind) {
  if (!sides[kind]) {
    if (kind == 0) sides[kind] = std::make_unique<MsaSide>();
#ifdef Q3_BENCH_LIBZMQ
    if (kind == 1) sides[kind] = std::make_unique<ZmqSide>();
#endif
  }
  return sides[kind].get();
}

void Run(benchmark::State& state, int window) {
  const int kind = static_cast<int>(state.range(0));
  Side* side = Get(kind);
  if (side == nullptr || !side->ok()) {
    state.SkipWithError("peer not available");
    return;
  }
  state.SetLabel(kNames[kind]);
  std::vector<int64_t> times;
  times.reserve(1 << 20);
  if (!side->Exchange(window, &times)) {
    state.SkipWithError("records lost");
    return;
  }
  times.clear();
  for (auto _ : state) {
    if (!side->Exchange(window, &times)) {
      state.SkipWithError("records lost");
      break;
    }
  }
  std::sort(times.begin(), times.end());
  if (!times.empty()) {
    state.counters["p50_us"] = static_cast<double>(times[times.size() / 2]) / 1000.0;
    state.counters["p99_us"] = static_cast<double>(times[times.size() * 99 / 100]) / 1000.0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * window);
}

void BM_Latency(benchmark::State& state) { Run(state, 1); }
void BM_Rate(benchmark::State& state) { Run(state, static_cast<int>(state.range(1))); }

BENCHMARK(BM_Latency)->Arg(0)->Arg(1)->UseRealTime();
// Windows of 32 and 128 records (about 19 and 76 KB as channel frames): a
// window must stay below the 81920 bytes the shared-memory link reads in one
// pass, see docs/performance.md.
BENCHMARK(BM_Rate)->Args({0, 32})->Args({1, 32})->Args({0, 128})->Args({1, 128})->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  for (int sig : {SIGABRT, SIGSEGV, SIGINT, SIGTERM}) signal(sig, StopChildren);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (auto& s : sides) s.reset();
  return 0;
}
