// Live updates from the bus into Java. quor3d serves 100 items (7 fields,
// about 130 bytes of update data) through ryxd and, on its control command
// "flood N", sends N updates round the items as fast as the daemon's socket
// takes them. Each iteration is one burst of 200000 updates, timed from the
// command to the last arrival (manual time); updates/s is items_per_second.
//
// With backlog:1 the receiver is held while the burst is sent, until all of
// it has passed the daemon (quor3d's "sync" after the flood), and the time
// runs from its release: the receiver's own pace, with the burst waiting in
// the daemon and the socket. The adapter's bus thread is held inside a log
// upcall (LiveBenchAdapter.log), the C receivers' threads in a timer.
//
// Receivers, each on its own feed:
// - BareListener: a bus-client session listening to the 100 subjects on a
//   thread running the event notifier (the adapter's bus thread's loop).
// - Quor3Client: the Quor3 client (MoxDummyEx, caching off) on the same kind
//   of thread, one subscription per item, counting in its callback.
// - Adapter/jniBatchSize: a JVM started in this process (invocation API)
//   runs an adapter in "normal" mode; its connection subscribes to the
//   items and processRawMessages walks and counts the item responses.
// - NioSocketChannel: the same bus messages as they arrived from the daemon
//   (kept by the bare listener), written over loopback by a C feeder thread
//   and read by a plain blocking SocketChannel that only frames them.
//
// native_allocs/update counts malloc, calloc and realloc of the receiving
// threads (the adapter: its bus and serializer threads) over the timed
// bursts, after a warm-up burst, and recv_cpu_ns/update their CPU time
// (/proc/self/task/*/schedstat): the cost of receiving even where the
// sender sets the pace; java_bytes/update is what the Java thread
// that receives allocated (com.sun.management.ThreadMXBean). With the
// environment variable Q3_LIVE_ALLOC_STACKS set, sampled call stacks of the
// adapter threads' allocations go to standard error.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <jni.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "live_peers.h"

namespace {

using livebench::AllocationsByThread;
using livebench::Feed;

constexpr int kItems = 100;
constexpr uint64_t kBurst = 200000;

// ------------------------------------------------------------ JVM

JavaVM* g_vm = nullptr;
JNIEnv* g_env = nullptr;
jclass g_bench = nullptr;
jmethodID g_start, g_connect, g_subscribe, g_received, g_batches, g_receiverBytes, g_stop;
jmethodID g_nioConnect, g_nioRead, g_nioClose, g_ownBytes, g_hold, g_release;

bool StartJvm() {
  std::string classPath = std::string("-Djava.class.path=") + Q3_LIVE_CLASSPATH;
  std::string libraryPath = std::string("-Djava.library.path=") + Q3_LIVE_LIBRARY_DIR;
  JavaVMOption options[2];
  options[0].optionString = const_cast<char*>(classPath.c_str());
  options[1].optionString = const_cast<char*>(libraryPath.c_str());
  JavaVMInitArgs args{};
  args.version = JNI_VERSION_10;
  args.nOptions = 2;
  args.options = options;
  args.ignoreUnrecognized = JNI_FALSE;
  if (JNI_CreateJavaVM(&g_vm, reinterpret_cast<void**>(&g_env), &args) != JNI_OK) return false;
  jclass local = g_env->FindClass("com/halvane/quor3j/bench/LiveBench");
  if (local == nullptr) return false;
  g_bench = static_cast<jclass>(g_env->NewGlobalRef(local));
  struct {
    jmethodID* id;
    const char* name;
    const char* signature;
  } methods[] = {{&g_start, "start", "(I)V"},
                 {&g_connect, "connect", "(Ljava/lang/String;)I"},
                 {&g_subscribe, "subscribe", "([Ljava/lang/String;)V"},
                 {&g_received, "received", "()J"},
                 {&g_batches, "batches", "()J"},
                 {&g_receiverBytes, "receiverAllocatedBytes", "()J"},
                 {&g_stop, "stop", "()V"},
                 {&g_nioConnect, "nioConnect", "(I)V"},
                 {&g_nioRead, "nioRead", "(J)V"},
                 {&g_nioClose, "nioClose", "()V"},
                 {&g_ownBytes, "currentThreadAllocatedBytes", "()J"},
                 {&g_hold, "holdBusThread", "()V"},
                 {&g_release, "releaseBusThread", "()V"}};
  for (auto& m : methods) {
    *m.id = g_env->GetStaticMethodID(g_bench, m.name, m.signature);
    if (*m.id == nullptr) return false;
  }
  return true;
}

// False (and the exception described) when the last call threw.
bool JavaOk() {
  if (!g_env->ExceptionCheck()) return true;
  g_env->ExceptionDescribe();
  g_env->ExceptionClear();
  return false;
}

jlong JavaLong(jmethodID m) { return g_env->CallStaticLongMethod(g_bench, m); }

// ------------------------------------------------------------ measuring

// Allocations and CPU time of the threads chosen by pick since the snapshot.
struct Snapshot {
  std::map<pid_t, uint64_t> allocs = AllocationsByThread();
  std::map<pid_t, uint64_t> cpu = livebench::CpuByThread();
  static uint64_t Grown(const std::map<pid_t, uint64_t>& before, const std::map<pid_t, uint64_t>& now,
                        const std::function<bool(pid_t)>& pick) {
    uint64_t total = 0;
    for (const auto& kv : now) {
      if (!pick(kv.first)) continue;
      auto it = before.find(kv.first);
      total += kv.second - (it == before.end() ? 0 : it->second);
    }
    return total;
  }
  // native_allocs/update and recv_cpu_ns/update: the receiving threads'
  // allocations and CPU nanoseconds per update.
  void Report(benchmark::State& state, const std::function<bool(pid_t)>& pick) const;
};

bool Named(pid_t tid, const std::string& name) { return livebench::ThreadName(tid) == name; }

// Runs the timed bursts; false after a burst that did not arrive whole.
// quor3d_cpu and ryxd_cpu are the share of one core that each used while
// the bursts ran (near 1: that program set the pace).
// In backlog mode (hold given) each burst waits in the daemon while the
// receiver is held, and is timed from its release.
bool Bursts(benchmark::State& state, Feed& feed, const std::function<uint64_t()>& got,
            const std::function<void()>& hold = nullptr, const std::function<void()>& release = nullptr) {
  const double quor3dBefore = feed.quor3d.CpuSeconds(), ryxdBefore = feed.ryxd.CpuSeconds();
  double total = 0;
  for (auto _ : state) {
    const double seconds =
        hold ? livebench::Backlog(feed, kBurst, got, hold, release) : livebench::Burst(feed, kBurst, got);
    if (seconds < 0) {
      state.SkipWithError("a burst did not arrive whole within 60 s");
      return false;
    }
    state.SetIterationTime(seconds);
    total += seconds;
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kBurst));
  if (total > 0 && !hold) {
    state.counters["quor3d_cpu"] = (feed.quor3d.CpuSeconds() - quor3dBefore) / total;
    state.counters["ryxd_cpu"] = (feed.ryxd.CpuSeconds() - ryxdBefore) / total;
  }
  return true;
}

double PerUpdate(benchmark::State& state, double total) {
  return state.iterations() ? total / (double(state.iterations()) * double(kBurst)) : 0.0;
}

void Snapshot::Report(benchmark::State& state, const std::function<bool(pid_t)>& pick) const {
  state.counters["native_allocs/update"] = PerUpdate(state, double(Grown(allocs, AllocationsByThread(), pick)));
  state.counters["recv_cpu_ns/update"] = PerUpdate(state, double(Grown(cpu, livebench::CpuByThread(), pick)));
}

// Images first, then one burst that grows every pool and queue on the way.
bool WarmUp(benchmark::State& state, Feed& feed, const std::function<uint64_t()>& got) {
  if (livebench::Burst(feed, kBurst, got) < 0) {
    state.SkipWithError("the warm-up burst did not arrive whole");
    return false;
  }
  return true;
}

bool WaitFor(const std::function<bool()>& pred, int ms) {
  for (int i = 0; i < ms; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// ------------------------------------------------------------ C receivers

// Warm-up and timed bursts of a C receiver on its notifier thread (named
// name); backlog mode when the benchmark's argument says so.
void MeasureOnLoop(benchmark::State& state, Feed& feed, const std::function<uint64_t()>& got,
                   livebench::NotifierThread& loop, const std::string& name) {
  if (!WarmUp(state, feed, got)) return;
  Snapshot before;
  const bool backlog = state.range(0) != 0;
  if (!Bursts(state, feed, got, backlog ? [&] { loop.Hold(); } : std::function<void()>(), [&] { loop.Release(); }))
    return;
  before.Report(state, [&](pid_t t) { return Named(t, name); });
}

// The bus messages of one round over the items as the bare listener got
// them, in subject order (for the NIO peer).
std::string g_round;

void BM_BareListener(benchmark::State& state) {
  Feed feed;
  livebench::BareListener bare;
  if (!feed.Start(kItems) || !bare.Start(feed)) {
    state.SkipWithError("ryxd, quor3d or the bus session did not start");
    return;
  }
  auto got = [&] { return bare.received.Get(); };
  // The first round (once the daemon has the listens) is kept for the NIO peer.
  bare.capture.store(g_round.empty());
  if (!WaitFor([&] { return livebench::Burst(feed, kItems, got, 2000) >= 0; }, 20000)) {
    state.SkipWithError("no updates arrived");
    return;
  }
  if (bare.capture.load()) {
    bare.Stop();
    for (const std::string& s : feed.subjects) g_round += bare.frames[s];
    bare.frames.clear();
    bare.capture.store(false);
    if (!bare.Start(feed) || !WaitFor([&] { return livebench::Burst(feed, kItems, got, 2000) >= 0; }, 20000)) {
      state.SkipWithError("the listener did not come back");
      return;
    }
  }
  MeasureOnLoop(state, feed, got, *bare.loop, "bare-listener");
}

void BM_Quor3Client(benchmark::State& state) {
  Feed feed;
  livebench::Quor3Client client;
  if (!feed.Start(kItems) || !client.Start(feed)) {
    state.SkipWithError("ryxd, quor3d or the Quor3 client did not start");
    return;
  }
  auto got = [&] { return client.received.Get(); };
  if (!WaitFor([&] { return got() >= uint64_t(kItems); }, 20000)) {
    state.SkipWithError("the images did not arrive");
    return;
  }
  MeasureOnLoop(state, feed, got, *client.loop, "quor3-client");
}

// ------------------------------------------------------------ adapter

void BM_Adapter(benchmark::State& state) {
  Feed feed;
  if (!feed.Start(kItems)) {
    state.SkipWithError("ryxd or quor3d did not start");
    return;
  }
  g_env->CallStaticVoidMethod(g_bench, g_start, jint(state.range(0)));
  if (!JavaOk()) {
    state.SkipWithError("the adapter did not start");
    return;
  }
  jstring daemon = g_env->NewStringUTF(feed.daemon().c_str());
  g_env->CallStaticIntMethod(g_bench, g_connect, daemon);
  g_env->DeleteLocalRef(daemon);
  bool ok = JavaOk();
  if (ok) {
    jobjectArray subjects =
        g_env->NewObjectArray(jsize(feed.subjects.size()), g_env->FindClass("java/lang/String"), nullptr);
    for (size_t i = 0; i < feed.subjects.size(); ++i) {
      jstring s = g_env->NewStringUTF(feed.subjects[i].c_str());
      g_env->SetObjectArrayElement(subjects, jsize(i), s);
      g_env->DeleteLocalRef(s);
    }
    g_env->CallStaticVoidMethod(g_bench, g_subscribe, subjects);
    g_env->DeleteLocalRef(subjects);
    ok = JavaOk();
  }
  auto got = [&] { return uint64_t(JavaLong(g_received)); };
  if (!ok) {
    state.SkipWithError("connect or subscribe failed (see above)");
  } else if (WarmUp(state, feed, got)) {
    // The adapter's own threads are the unnamed ones other than this one.
    const std::string plain = livebench::ProgramThreadName();
    const pid_t self = livebench::CurrentTid();
    Snapshot before;
    // With Q3_LIVE_ALLOC_STACKS set, where the adapter's threads allocate.
    const bool stacks = std::getenv("Q3_LIVE_ALLOC_STACKS") != nullptr;
    if (stacks) {
      std::vector<pid_t> tids;
      for (const auto& kv : before.allocs)
        if (kv.first != self && Named(kv.first, plain)) tids.push_back(kv.first);
      livebench::SampleStacks(tids);
    }
    const jlong javaBefore = JavaLong(g_receiverBytes);
    const jlong batchesBefore = JavaLong(g_batches);
    auto hold = [&] {
      g_env->CallStaticVoidMethod(g_bench, g_hold);
      JavaOk();
    };
    auto release = [&] { g_env->CallStaticVoidMethod(g_bench, g_release); };
    if (Bursts(state, feed, got, state.range(1) ? hold : std::function<void()>(), release)) {
      before.Report(state, [&](pid_t t) { return t != self && Named(t, plain); });
      state.counters["java_bytes/update"] = PerUpdate(state, double(JavaLong(g_receiverBytes) - javaBefore));
      state.counters["updates/call"] =
          double(state.iterations()) * double(kBurst) / double(JavaLong(g_batches) - batchesBefore);
    }
    if (stacks) livebench::PrintSampledStacks();
  }
  g_env->CallStaticVoidMethod(g_bench, g_stop);
  JavaOk();
}

// ------------------------------------------------------------ NIO peer

// Writes rounds of g_round to the one connection it accepts, as many as
// asked, blocking while the socket is full.
class Feeder {
 public:
  bool Start() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 1) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return false;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Body(); });
    return true;
  }
  int port() const { return port_; }
  void Send(uint64_t rounds) {
    std::lock_guard<std::mutex> lock(m_);
    rounds_ += rounds;
    cv_.notify_all();
  }
  ~Feeder() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
      cv_.notify_all();
    }
    if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
    if (listen_ >= 0) shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (conn_ >= 0) close(conn_);
    if (listen_ >= 0) close(listen_);
  }

 private:
  void Body() {
    pthread_setname_np(pthread_self(), "nio-feeder");
    conn_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return stop_ || rounds_ > 0; });
        if (stop_ || conn_ < 0) return;
        --rounds_;
      }
      for (size_t at = 0; at < g_round.size();) {
        const ssize_t n = send(conn_, g_round.data() + at, g_round.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += size_t(n);
      }
    }
  }
  int listen_ = -1, conn_ = -1, port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  uint64_t rounds_ = 0;
  bool stop_ = false;
};

void BM_NioSocketChannel(benchmark::State& state) {
  if (g_round.empty()) {
    state.SkipWithError("no bus messages kept: run BareListener first");
    return;
  }
  Feeder feeder;
  if (!feeder.Start()) {
    state.SkipWithError("the feeder did not start");
    return;
  }
  g_env->CallStaticVoidMethod(g_bench, g_nioConnect, jint(feeder.port()));
  if (!JavaOk()) {
    state.SkipWithError("nioConnect failed");
    return;
  }
  auto burst = [&]() {
    feeder.Send(kBurst / kItems);
    g_env->CallStaticVoidMethod(g_bench, g_nioRead, jlong(kBurst));
    return JavaOk();
  };
  if (!burst()) {
    state.SkipWithError("the warm-up burst failed");
    return;
  }
  const pid_t self = livebench::CurrentTid();
  Snapshot before;
  const jlong javaBefore = JavaLong(g_ownBytes);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!burst()) {
      state.SkipWithError("nioRead failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kBurst));
  state.counters["java_bytes/update"] = PerUpdate(state, double(JavaLong(g_ownBytes) - javaBefore));
  before.Report(state, [&](pid_t t) { return t == self; });
  g_env->CallStaticVoidMethod(g_bench, g_nioClose);
  JavaOk();
  state.counters["bytes/update"] = double(g_round.size()) / kItems;
}

BENCHMARK(BM_BareListener)->ArgName("backlog")->Arg(0)->Arg(1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Quor3Client)->ArgName("backlog")->Arg(0)->Arg(1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Adapter)
    ->ArgNames({"jniBatchSize", "backlog"})
    ->ArgsProduct({{1, 10, 100}, {0, 1}})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NioSocketChannel)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!StartJvm()) {
    if (g_env != nullptr && g_env->ExceptionCheck()) g_env->ExceptionDescribe();
    std::fprintf(stderr, "bench_quor3_live_jni: cannot start the JVM with the benchmark classes\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
