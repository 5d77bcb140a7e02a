// Channel data of 100 B and 8 KiB between this process and chan_peer through
// ciserver (local socket and shared memory): this process publishes on one
// channel, chan_peer publishes each payload back on the next, which this
// process subscribes to. Next to it the same fan-out through a ZeroMQ
// XSUB/XPUB proxy on ipc:// (a forked proxy and a forked echo subscriber).
//   BM_RoundTrip: one payload out, its echo back; items/s round trips per s.
//   BM_Stream: a window of 64 KiB worth of payloads published in one go and
//   their echoes read back; items/s payloads per second each way.
// ciserver and chan_peer are taken from PATH (the build's bin folder).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../common/echo_bench.h"
#include "mox/direct/MoxChannels.h"
#include "mox/session/MoxSession.h"

#ifdef Q3_BENCH_LIBZMQ
#include <zmq.h>
#endif

// Times payloads that leave this process and come back from another one, over interchangeable
// transports behind the Echo interface. Make picks a transport by number, its constructor starts
// the helper processes and sends warm-up messages until one echo returns, and ok() tells Run
// whether that worked. Run then times only Exchange, which publishes n payloads and collects their
// echoes. The destructors close this side's connections before stopping the helpers.
extern char** environ;

namespace {

using echobench::Echo;
using echobench::Spawn;

void Stop(pid_t pid) { echobench::StopChild(pid, SIGTERM); }

class ChanEcho : public Echo {
 public:
  // Each early return leaves up_ false, which makes Run skip the case; the destructor still cleans
  // up whatever was started.
  explicit ChanEcho(bool shm) {
    std::string line;
    server_ = Spawn({"ciserver", "-port", "0", "-types", "local,tcp,shmem"}, &line);
    // The server is started with port 0, so the real port is known only from its first output
    // line; the peer's address and the socket paths removed later are built from it.
    if (std::sscanf(line.c_str(), "ciserver listening on port %d", &port_) != 1) return;
    std::string address = (shm ? "shm:" : ":") + std::to_string(port_);
    peer_ = Spawn({"chan_peer", address, "15870040"}, &line);
    if (line != "ready") return;
    session_ = std::make_unique<MoxSession>();
    channels_ = std::make_unique<MoxChannels>(session_.get());
    // Shared memory is requested through a one-entry type list, while the local case connects by
    // the address string. The two calls report success differently: nonzero for the first, zero
    // for the second.
    if (shm) {
      MoxDirectType t = MOXDIRECT_SHMEM;
      up_ = channels_->ConnectToServer(nullptr, port_, 1, &t, nullptr, 0);
    } else {
      up_ = channels_->ConnectClient(const_cast<char*>(address.c_str())) == 0;
    }
    if (!up_) return;
    uint32_t host = 0x0100007F;
    // The first value must match the hexadecimal channel given to chan_peer above; echoes come
    // back on that number plus one.
    ChanSel out = 0x15870040, back = 0x15870041;
    cv_CreateInet(2, &out, 3037, reinterpret_cast<char*>(&host),
                  reinterpret_cast<ChannelValue*>(out_));
    cv_CreateInet(2, &back, 3037, reinterpret_cast<char*>(&host),
                  reinterpret_cast<ChannelValue*>(back_));
    ChannelValue* h = nullptr;
    up_ = channels_->Subscribe(reinterpret_cast<ChannelValue*>(back_), OnData, this, &h) == 0;
    channels_->Flush(true);
    // Until the first echo arrives: the subscription is in place.
    for (int i = 0; up_ && i < 200 && got_ == 0; ++i) {
      channels_->Publish(reinterpret_cast<ChannelValue*>(out_), const_cast<char*>("w"), 1, nullptr);
      target_ = 1;
      // Without this timer a round whose payload got no echo would stay in MainLoop. At 50 ms a
      // round, 200 rounds give up after about 10 s.
      session_->AddTimer(nullptr, 50, Expire, this);
      session_->MainLoop();
    }
    up_ = up_ && got_ > 0;
    got_ = 0;
  }
  ~ChanEcho() override {
    // The channels were built on a raw pointer to the session, so they go first.
    channels_.reset();
    session_.reset();
    Stop(peer_);
    Stop(server_);
    unlink(("/tmp/mox" + std::to_string(port_)).c_str());
    unlink(("/tmp/ci" + std::to_string(port_)).c_str());
  }
  bool ok() const override { return up_; }
  void Exchange(int n, const std::string& msg) override {
    got_ = 0;
    target_ = n;
    for (int i = 0; i < n; ++i)
      channels_->Publish(reinterpret_cast<ChannelValue*>(out_), const_cast<char*>(msg.data()),
                         unsigned(msg.size()), nullptr);
    // Skipped if the echoes were already counted during Publish, as no further one would come to
    // end the loop.
    if (got_ < target_) session_->MainLoop();
  }

 private:
  // Counts echoes without looking at their content; the one that reaches target_ ends MainLoop.
  static void OnData(void*, unsigned, void* closure) {
    ChanEcho* self = static_cast<ChanEcho*>(closure);
    if (++self->got_ >= self->target_) self->session_->ExitLoop();
  }
  static void Expire(void* closure, _MoxEventId*) {
    static_cast<ChanEcho*>(closure)->session_->ExitLoop();
  }
  pid_t server_ = -1, peer_ = -1;
  int port_ = 0;
  std::unique_ptr<MoxSession> session_;
  std::unique_ptr<MoxChannels> channels_;
  // Raw storage that cv_CreateInet fills and that is then used as ChannelValue.
  char out_[64] = {}, back_[64] = {};
  bool up_ = false;
  int got_ = 0, target_ = 0;
};

#ifdef Q3_BENCH_LIBZMQ
// XSUB/XPUB proxy and an echo subscriber, each a forked child.
class ZmqEcho : public Echo {
 public:
  // Payloads go out with the prefix A and come back with B. Both pass through the same proxy, so
  // the prefixes keep the echo child from receiving its own output and this process from receiving
  // its own payloads. Both forks come before this process creates its ZeroMQ context, as a context
  // must not be used across a fork.
  ZmqEcho() {
    std::string base = "ipc:///tmp/q3bench_chan_" + std::to_string(getpid());
    in_ = base + "_in";
    out_ = base + "_out";
    proxy_ = fork();
    if (proxy_ == 0) {
      void* ctx = zmq_ctx_new();
      void* xsub = zmq_socket(ctx, ZMQ_XSUB);
      void* xpub = zmq_socket(ctx, ZMQ_XPUB);
      // A high-water mark of 0 means no limit, so a burst is not dropped for a full queue.
      int none = 0;
      for (void* z : {xsub, xpub}) {
        zmq_setsockopt(z, ZMQ_SNDHWM, &none, sizeof none);
        zmq_setsockopt(z, ZMQ_RCVHWM, &none, sizeof none);
      }
      zmq_bind(xsub, in_.c_str());
      zmq_bind(xpub, out_.c_str());
      zmq_proxy(xsub, xpub, nullptr);
      _exit(0);
    }
    usleep(100000);
    echo_ = fork();
    if (echo_ == 0) {
      void* ctx = zmq_ctx_new();
      void* sub = zmq_socket(ctx, ZMQ_SUB);
      void* pub = zmq_socket(ctx, ZMQ_PUB);
      int none = 0;
      for (void* z : {sub, pub}) {
        zmq_setsockopt(z, ZMQ_SNDHWM, &none, sizeof none);
        zmq_setsockopt(z, ZMQ_RCVHWM, &none, sizeof none);
      }
      zmq_connect(sub, out_.c_str());
      zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "A", 1);
      zmq_connect(pub, in_.c_str());
      std::vector<char> buf(65536);
      for (;;) {
        int n = zmq_recv(sub, buf.data(), buf.size(), 0);
        if (n < 0) continue;
        // Only the prefix changes, so the echo has the length of the payload.
        buf[0] = 'B';
        zmq_send(pub, buf.data(), size_t(n), 0);
      }
    }
    ctx_ = zmq_ctx_new();
    pub_ = zmq_socket(ctx_, ZMQ_PUB);
    sub_ = zmq_socket(ctx_, ZMQ_SUB);
    int hwm = 0;
    zmq_setsockopt(pub_, ZMQ_SNDHWM, &hwm, sizeof hwm);
    zmq_setsockopt(sub_, ZMQ_RCVHWM, &hwm, sizeof hwm);
    zmq_connect(pub_, in_.c_str());
    zmq_connect(sub_, out_.c_str());
    zmq_setsockopt(sub_, ZMQ_SUBSCRIBE, "B", 1);
    int timeout = 50;
    zmq_setsockopt(sub_, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    char b[8];
    // PUB drops messages while no matching subscription has reached it, so the probe repeats until
    // the whole path answers; each try waits up to 50 ms.
    for (int i = 0; i < 200 && !up_; ++i) {
      zmq_send(pub_, "Aw", 2, 0);
      up_ = zmq_recv(sub_, b, sizeof b, 0) > 0;
    }
    // Drains late probe echoes until 50 ms pass in silence; otherwise Exchange would count them as
    // its own.
    while (zmq_recv(sub_, b, sizeof b, 0) > 0) {
    }
    timeout = 10000;
    zmq_setsockopt(sub_, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~ZmqEcho() override {
    // zmq_ctx_term blocks until the context's sockets are closed, hence this order.
    zmq_close(pub_);
    zmq_close(sub_);
    zmq_ctx_term(ctx_);
    kill(echo_, SIGKILL);
    kill(proxy_, SIGKILL);
    int st;
    waitpid(echo_, &st, 0);
    waitpid(proxy_, &st, 0);
    unlink(in_.substr(6).c_str());
    unlink(out_.substr(6).c_str());
  }
  bool ok() const override { return up_; }
  void Exchange(int n, const std::string& msg) override {
    std::string m = "A" + msg;
    for (int i = 0; i < n; ++i) zmq_send(pub_, m.data(), m.size(), 0);
    std::vector<char> buf(m.size() + 16);
    for (int i = 0; i < n; ++i)
      if (zmq_recv(sub_, buf.data(), buf.size(), 0) < 0) break;
  }

 private:
  std::string in_, out_;
  pid_t proxy_ = -1, echo_ = -1;
  void *ctx_ = nullptr, *pub_ = nullptr, *sub_ = nullptr;
  bool up_ = false;
};
#endif

// Without libzmq, kind 2 gives null, which Run reports as skipped.
std::unique_ptr<Echo> Make(int kind) {
  if (kind == 0) return std::make_unique<ChanEcho>(false);
  if (kind == 1) return std::make_unique<ChanEcho>(true);
#ifdef Q3_BENCH_LIBZMQ
  return std::make_unique<ZmqEcho>();
#else
  return nullptr;
#endif
}

// Indexed by the same kind as Make.
const char* kNames[] = {"ciserver local", "ciserver shmem", "zmq ipc proxy"};

void Run(benchmark::State& state, bool stream) {
  int kind = int(state.range(0));
  size_t size = size_t(state.range(1));
  std::unique_ptr<Echo> e = Make(kind);
  if (!e || !e->ok()) {
    state.SkipWithError("peer not available");
    return;
  }
  state.SetLabel(kNames[kind]);
  std::string msg(size, 'm');
  // Whole payloads that fit in 64 KiB: 65536 / 100 gives 655, 65536 / 8192 gives 8.
  int n = stream ? int((64 * 1024) / size) : 1;
  for (auto _ : state) e->Exchange(n, msg);
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
}

void BM_RoundTrip(benchmark::State& state) { Run(state, false); }
void BM_Stream(benchmark::State& state) { Run(state, true); }

void Args(benchmark::internal::Benchmark* b) {
  for (int kind = 0; kind < 3; ++kind)
    for (int size : {100, 8192}) b->Args({kind, size});
  // Much of the work happens in other processes while this one waits, so its own CPU time would
  // understate the cost.
  b->UseRealTime();
}

BENCHMARK(BM_RoundTrip)->Apply(Args);
BENCHMARK(BM_Stream)->Apply(Args);

}  // namespace

BENCHMARK_MAIN();
