// bench_bus: one publisher and one subscriber over loopback, through
//   - a raw TCP relay process that only copies bytes (the physical limit of
//     a relay on this machine),
//   - ryxd (started as users start it: no control socket) with the bus
//     client: a synchronous publisher (one blocking send per message) and a
//     publisher on an event-loop session whose link starts writes deferred,
//     so that messages sent in one pass of the loop go out together; the
//     subscriber is a synchronous session reading with ryx_NextMessage,
//   - ryxd with a publishing and a subscribing MoxRyx5Transport on the
//     custom session, run by a notifier thread as the JNI bus thread runs
//     it (packed MoxMsg messages of the same total size),
//   - nats-server with its C client (when both are installed), publishing
//     in the client's default buffered mode and in its send-at-once mode,
// for 100-byte and 8 KiB payloads.
//
// Each run sends for at least a second with at most a window of messages in
// flight, then sends paced single messages for one-way latency; runs are
// repeated and medians printed. Rates swing on a shared machine, so beside
// them each side's CPU time and system calls per message are printed (from
// per-thread perf counters; the server side is the daemon process):
//   pub  the publishing thread (and a client library's own I/O threads)
//   sub  the subscribing thread (and the library's threads)
//   srv  the relay, ryxd or nats-server process
// and the allocations per message of the publishing and the subscribing
// thread (malloc, calloc and realloc calls, operator new included).
//
// Usage: bench_bus [-quick] [-runs N] [-secs S]
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "busclient/ryx_client.h"
#include "busclient/ryx_link_int.h"
#include "busclient/ryx_session_int.h"
#include "mox/session/MoxCstSession.h"
#include "mox/session/MoxEvm.h"
#include "mox/transport/MoxTransport.h"
#include "msg/MoxMsg.h"
#include "select/KYTEventNotifier.h"

#ifdef Q3_BENCH_NATS
#include <nats/nats.h>
#endif

extern char** environ;

// Allocation counts of the threads that claimed a slot: every malloc,
// calloc and realloc of the process passes here (operator new included).
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

namespace {
constexpr int kAllocSlots = 16;
std::atomic<uint64_t> g_allocs[kAllocSlots];
thread_local int t_allocSlot = -1;
inline void countAlloc() {
  if (t_allocSlot >= 0) g_allocs[t_allocSlot].fetch_add(1, std::memory_order_relaxed);
}
// Gives the calling thread a counter of its own; returns its slot.
int claimAllocSlot() {
  static std::atomic<int> next{0};
  int slot = next.fetch_add(1) % kAllocSlots;
  t_allocSlot = slot;
  return slot;
}
}  // namespace

extern "C" void* malloc(size_t n) {
  countAlloc();
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
  countAlloc();
  return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, size_t n) {
  countAlloc();
  return __libc_realloc(p, n);
}

namespace {

using Clock = std::chrono::steady_clock;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

pid_t ownTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// ---------------------------------------------------------------------------
// CPU time and system calls of a set of threads, from perf counters (task
// clock and the raw system-call entry tracepoint). Without perf access the
// CPU time comes from /proc in clock ticks and system calls are not counted.

struct Usage {
  double cpuNs = 0;
  double syscalls = -1;  // -1: not counted
  double allocs = -1;    // -1: not counted
};

int tracepointId() {
  static int id = [] {
    for (const char* p : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                          "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
      if (FILE* f = std::fopen(p, "r")) {
        int v = -1;
        if (std::fscanf(f, "%d", &v) != 1) v = -1;
        std::fclose(f);
        if (v >= 0) return v;
      }
    }
    return -1;
  }();
  return id;
}

int perfOpen(pid_t tid, uint32_t type, uint64_t config) {
  perf_event_attr a;
  std::memset(&a, 0, sizeof a);
  a.size = sizeof a;
  a.type = type;
  a.config = config;
  return static_cast<int>(syscall(SYS_perf_event_open, &a, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

// Why system calls cannot be counted on this machine, or empty when they
// can: the tracepoint's id comes from tracefs, and perf must accept a
// counter on it for this process.
std::string syscallCountingProblem() {
  if (tracepointId() < 0)
    return "tracefs is not mounted or not readable (no raw_syscalls/sys_enter/id under /sys/kernel/tracing "
           "or /sys/kernel/debug/tracing)";
  const int fd = perfOpen(0, PERF_TYPE_TRACEPOINT, static_cast<uint64_t>(tracepointId()));
  if (fd >= 0) {
    close(fd);
    return "";
  }
  const int e = errno;
  std::string why = std::string("perf_event_open refuses the raw_syscalls tracepoint: ") + std::strerror(e);
  if (FILE* f = std::fopen("/proc/sys/kernel/perf_event_paranoid", "r")) {
    int level = 0;
    if (std::fscanf(f, "%d", &level) == 1) why += " (kernel.perf_event_paranoid = " + std::to_string(level) + ")";
    std::fclose(f);
  }
  return why;
}

std::vector<pid_t> tasksOf(pid_t pid) {
  std::vector<pid_t> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    closedir(d);
  }
  return out;
}

class Side {
 public:
  Side() = default;
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;
  ~Side() {
    for (auto& t : threads_) {
      if (t.cpu >= 0) close(t.cpu);
      if (t.sys >= 0) close(t.sys);
    }
  }
  void add(pid_t pid, pid_t tid) {
    Thread t;
    t.pid = pid;
    t.tid = tid;
    t.cpu = perfOpen(tid, PERF_TYPE_SOFTWARE, PERF_COUNT_SW_TASK_CLOCK);
    int tp = tracepointId();
    t.sys = tp >= 0 ? perfOpen(tid, PERF_TYPE_TRACEPOINT, static_cast<uint64_t>(tp)) : -1;
    threads_.push_back(t);
  }
  void addProcess(pid_t pid) {
    for (pid_t tid : tasksOf(pid)) add(pid, tid);
  }
  // Counts the allocations of the thread that holds the slot.
  void addAllocSlot(int slot) { allocSlots_.push_back(slot); }
  Usage read() const {
    Usage u;
    bool counted = !threads_.empty();
    double sys = 0;
    for (const Thread& t : threads_) {
      uint64_t v = 0;
      if (t.cpu >= 0 && ::read(t.cpu, &v, sizeof v) == sizeof v)
        u.cpuNs += static_cast<double>(v);
      else
        u.cpuNs += procCpuNs(t);
      if (t.sys >= 0 && ::read(t.sys, &v, sizeof v) == sizeof v)
        sys += static_cast<double>(v);
      else
        counted = false;
    }
    u.syscalls = counted ? sys : -1;
    if (!allocSlots_.empty()) {
      u.allocs = 0;
      for (int slot : allocSlots_) u.allocs += static_cast<double>(g_allocs[slot].load());
    }
    return u;
  }

 private:
  struct Thread {
    pid_t pid, tid;
    int cpu, sys;
  };
  static double procCpuNs(const Thread& t) {
    std::string p = "/proc/" + std::to_string(t.pid) + "/task/" + std::to_string(t.tid) + "/stat";
    FILE* f = std::fopen(p.c_str(), "r");
    if (f == nullptr) return 0;
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    const char* s = std::strrchr(buf, ')');
    unsigned long long ut = 0, st = 0;
    if (s == nullptr ||
        std::sscanf(s + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2)
      return 0;
    return static_cast<double>(ut + st) * 1e9 / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::vector<Thread> threads_;
  std::vector<int> allocSlots_;
};

struct Sides {
  Side pub, sub, srv;
};

// ---------------------------------------------------------------------------
// Runs and their medians

constexpr int kWindow = 1000;

struct RunResult {
  double rate = 0;  // messages per second
  double p50 = 0, p99 = 0;  // one-way latency, microseconds
  Usage perMsg[3];  // pub, sub, srv: CPU ns and system calls per message
};

struct Settings {
  int runs = 5;
  double secs = 1.0;
  int latencyMessages = 5000;
};

// What every system shares: a subscriber that counts and timestamps, a
// publisher that sends with a window of messages in flight.
// The publisher sleeps while it waits, so that its CPU time and system
// calls are those of sending: the subscriber wakes it once the count it
// waits for is reached.
struct Shared {
  std::atomic<int64_t> received{0};
  std::vector<int64_t> latencyNs;  // filled by the subscriber in the paced phase
  std::atomic<bool> paced{false};
  std::atomic<int64_t> wakeAt{INT64_MAX};
  std::mutex mu;
  std::condition_variable cv;
  void onPayload(const void* data, size_t size) {
    if (paced.load(std::memory_order_relaxed) && size >= 8) {
      int64_t sent;
      std::memcpy(&sent, data, 8);
      latencyNs.push_back(nowNs() - sent);
    }
    if (received.fetch_add(1) + 1 >= wakeAt.load()) {
      std::lock_guard<std::mutex> lock(mu);
      cv.notify_one();
    }
  }
  // Waits until target messages have arrived; false after the time limit.
  bool waitFor(int64_t target, int ms) {
    if (received.load() >= target) return true;
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lock(mu);
    wakeAt = target;
    bool ok = cv.wait_until(lock, end, [&] { return received.load() >= target; });
    wakeAt = INT64_MAX;
    return ok;
  }
};

using SendFn = std::function<bool(const void*, size_t)>;
// Lets an event-loop publisher write: one pass of its loop waiting at most
// the given milliseconds; true when nothing it queued is left to write.
using PumpFn = std::function<bool(int)>;

// What each side spent per message between two readings.
void perMessage(const Usage* before, const Usage* after, int64_t sent, RunResult* r) {
  auto per = [&](double b, double a) {
    return a < 0 || b < 0 ? -1 : (a - b) / static_cast<double>(sent);
  };
  for (int i = 0; i < 3; ++i) {
    r->perMsg[i].cpuNs = (after[i].cpuNs - before[i].cpuNs) / static_cast<double>(sent);
    r->perMsg[i].syscalls = per(before[i].syscalls, after[i].syscalls);
    r->perMsg[i].allocs = per(before[i].allocs, after[i].allocs);
  }
}

// The p50 and p99 of one-way latencies in nanoseconds, as microseconds.
void percentiles(std::vector<int64_t> v, RunResult* r) {
  std::sort(v.begin(), v.end());
  auto pct = [&](double p) {
    return v.empty() ? 0.0
                     : static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))]) / 1e3;
  };
  r->p50 = pct(0.50);
  r->p99 = pct(0.99);
}

// One run: throughput for at least settings.secs, then paced latency.
bool runOnce(Shared& sh, size_t size, const Settings& st, const SendFn& send, const PumpFn& pump,
             Sides& sides, RunResult* r) {
  std::vector<unsigned char> payload(size, 0x5A);
  // An event-loop publisher writes all it queued before it sleeps.
  auto waitFor = [&](int64_t target, int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (int wait = 0; pump && !pump(wait); wait = 1) {
      if (sh.received.load() >= target) return true;
      if (Clock::now() > end) return false;
    }
    return sh.waitFor(target, ms);
  };
  int64_t base = sh.received.load();
  Usage before[3] = {sides.pub.read(), sides.sub.read(), sides.srv.read()};
  auto t0 = Clock::now();
  auto minEnd = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(st.secs));
  int64_t sent = 0;
  for (;;) {
    for (int k = 0; k < 256; ++k) {
      if (sent - (sh.received.load(std::memory_order_acquire) - base) >= kWindow) break;
      if (!send(payload.data(), size)) return false;
      ++sent;
    }
    if (pump) pump(0);
    // A full window waits until half of it has arrived, so that the
    // publisher is not woken for every single message.
    if (sent - (sh.received.load(std::memory_order_acquire) - base) >= kWindow &&
        !waitFor(base + sent - kWindow / 2, 30000))
      return false;
    if (Clock::now() >= minEnd) break;
  }
  if (!waitFor(base + sent, 60000)) return false;
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  Usage after[3] = {sides.pub.read(), sides.sub.read(), sides.srv.read()};
  r->rate = static_cast<double>(sent) / secs;
  perMessage(before, after, sent, r);

  sh.latencyNs.clear();
  sh.latencyNs.reserve(static_cast<size_t>(st.latencyMessages));
  sh.paced = true;
  base = sh.received.load();
  for (int i = 0; i < st.latencyMessages; ++i) {
    int64_t t = nowNs();
    std::memcpy(payload.data(), &t, 8);
    if (!send(payload.data(), size)) return false;
    if (!waitFor(base + i + 1, 10000)) return false;
  }
  sh.paced = false;
  percentiles(sh.latencyNs, r);
  return true;
}

struct Result {
  std::string system;
  size_t size = 0;
  bool ok = false;
  RunResult median;  // each figure the median over the runs
};

double medianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

using OnceFn = std::function<bool(RunResult*)>;

bool runAll(const Settings& st, const OnceFn& once, Result* res) {
  std::vector<RunResult> runs;
  for (int i = 0; i < st.runs; ++i) {
    RunResult r;
    if (!once(&r)) return false;
    runs.push_back(r);
  }
  auto med = [&](const std::function<double(const RunResult&)>& f) {
    std::vector<double> v;
    for (const RunResult& r : runs) v.push_back(f(r));
    return medianOf(v);
  };
  RunResult& m = res->median;
  m.rate = med([](const RunResult& r) { return r.rate; });
  m.p50 = med([](const RunResult& r) { return r.p50; });
  m.p99 = med([](const RunResult& r) { return r.p99; });
  for (int i = 0; i < 3; ++i) {
    m.perMsg[i].cpuNs = med([i](const RunResult& r) { return r.perMsg[i].cpuNs; });
    m.perMsg[i].syscalls = med([i](const RunResult& r) { return r.perMsg[i].syscalls; });
    m.perMsg[i].allocs = med([i](const RunResult& r) { return r.perMsg[i].allocs; });
  }
  res->ok = true;
  return true;
}

bool runAll(Shared& sh, size_t size, const Settings& st, const SendFn& send, const PumpFn& pump,
            Sides& sides, Result* res) {
  return runAll(st, [&](RunResult* r) { return runOnce(sh, size, st, send, pump, sides, r); },
                res);
}

// ---------------------------------------------------------------------------
// Processes and sockets

int listenOn(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 4);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int freePort() {
  int port = 0;
  int fd = listenOn(&port);
  close(fd);
  return port;
}

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void stopChild(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// The ryxd next to this program, else the one on PATH.
std::string ryxdProgram() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string self(path, n > 0 ? static_cast<size_t>(n) : 0);
  std::string next = self.substr(0, self.rfind('/') + 1) + "ryxd";
  return access(next.c_str(), X_OK) == 0 ? next : "ryxd";
}

// Starts "ryxd -listen tcp:0" as a user would (no control socket, log lines
// to /dev/null) and reads the port from its start-up line.
pid_t startRyxd(int* port) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string prog = ryxdProgram();
  const char* argv[] = {"ryxd", "-listen", "tcp:0", nullptr};
  pid_t pid = -1;
  int rc = prog.find('/') != std::string::npos
               ? posix_spawn(&pid, prog.c_str(), &fa, nullptr, const_cast<char**>(argv), environ)
               : posix_spawnp(&pid, prog.c_str(), &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    std::fprintf(stderr, "bench_bus: ryxd did not start\n");
    return -1;
  }
  std::string line;
  char c;
  pollfd p{out[0], POLLIN, 0};
  while (poll(&p, 1, 5000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  if (std::sscanf(line.c_str(), "ryxd listening on tcp:%d", port) != 1) {
    stopChild(pid);
    pid = -1;
  }
  if (pid < 0) std::fprintf(stderr, "bench_bus: ryxd did not start\n");
  return pid;
}

// ---------------------------------------------------------------------------
// A small host loop for the event-loop publisher: the nine-operation table
// over poll, with records reused.

class BenchLoop {
 public:
  static const ryxevm_Table kTable;

  void RunOnce(int timeoutMs) {
    auto now = Clock::now();
    fds_.clear();
    ready_.clear();
    for (auto& r : recs_) {
      if (!r->live) continue;
      if (r->kind == RYXEVM_KIND_IO) {
        short ev = static_cast<short>(((r->cond & RYXEVM_READ) ? POLLIN : 0) |
                                      ((r->cond & RYXEVM_WRITE) ? POLLOUT : 0));
        fds_.push_back(pollfd{r->fd, ev, 0});
        ready_.push_back({r.get(), r->gen});
      } else if (r->kind == RYXEVM_KIND_TIMER) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(r->due - now).count();
        if (left < timeoutMs) timeoutMs = left < 0 ? 0 : static_cast<int>(left);
      }
    }
    if (poll(fds_.data(), fds_.size(), timeoutMs) > 0) {
      for (size_t i = 0; i < fds_.size(); ++i) {
        Rec* r = ready_[i].first;
        if (fds_[i].revents != 0 && r->live && r->gen == ready_[i].second)
          r->cb(this, r->closure, RYXEVM_KIND_IO, r);
      }
    }
    now = Clock::now();
    ready_.clear();
    for (auto& r : recs_)
      if (r->live && r->kind == RYXEVM_KIND_TIMER && r->due <= now) ready_.push_back({r.get(), r->gen});
    for (auto& [r, gen] : ready_) {
      if (!r->live || r->gen != gen) continue;
      r->live = false;
      r->cb(this, r->closure, RYXEVM_KIND_TIMER, r);
    }
  }

 private:
  struct Rec {
    int kind = 0;
    bool live = false;
    uint64_t gen = 0;
    int fd = -1, cond = 0;
    Clock::time_point due;
    ryxevm_TableProc cb = nullptr;
    void* closure = nullptr;
  };
  Rec* Make(int kind, ryxevm_TableProc cb, void* closure) {
    Rec* r = nullptr;
    for (auto& x : recs_)
      if (!x->live) {
        r = x.get();
        break;
      }
    if (r == nullptr) {
      recs_.push_back(std::make_unique<Rec>());
      r = recs_.back().get();
    }
    r->kind = kind;
    r->live = true;
    ++r->gen;
    r->cb = cb;
    r->closure = closure;
    return r;
  }
  static BenchLoop* self(void* ctx) { return static_cast<BenchLoop*>(ctx); }
  static int MainLoop(void*) { return 0; }
  static int ExitLoop(void*) { return 0; }
  static int AddTimer(void* ctx, void** id, int32_t ms, ryxevm_TableProc cb, void* closure) {
    Rec* r = self(ctx)->Make(RYXEVM_KIND_TIMER, cb, closure);
    r->due = Clock::now() + std::chrono::milliseconds(ms);
    *id = r;
    return 0;
  }
  static int ResetTimer(void*, void* id, int32_t ms) {
    static_cast<Rec*>(id)->due = Clock::now() + std::chrono::milliseconds(ms);
    return 0;
  }
  static int Remove(void* id) {
    static_cast<Rec*>(id)->live = false;
    return 0;
  }
  static int RemoveTimer(void*, void* id) { return Remove(id); }
  static int AddIo(void* ctx, void** id, int fd, int cond, ryxevm_TableProc cb, void* closure) {
    Rec* r = self(ctx)->Make(RYXEVM_KIND_IO, cb, closure);
    r->fd = fd;
    r->cond = cond;
    *id = r;
    return 0;
  }
  static int RemoveIo(void*, void* id) { return Remove(id); }
  static int AddSignal(void*, void**, int, ryxevm_TableProc, void*) { return 9; }
  static int RemoveSignal(void*, void*) { return 2; }

  std::vector<std::unique_ptr<Rec>> recs_;
  std::vector<pollfd> fds_;
  std::vector<std::pair<Rec*, uint64_t>> ready_;
};

const ryxevm_Table BenchLoop::kTable = {
    &BenchLoop::MainLoop, &BenchLoop::ExitLoop, &BenchLoop::AddTimer,
    &BenchLoop::ResetTimer, &BenchLoop::RemoveTimer, &BenchLoop::AddIo,
    &BenchLoop::RemoveIo, &BenchLoop::AddSignal, &BenchLoop::RemoveSignal};

// ---------------------------------------------------------------------------
// ryxd and the bus client

Shared* g_ryxShared = nullptr;
int g_mainAllocSlot = -1;

void onRyx(ryx_Session, const void*, const void*, ryxmsg_Type, uint32_t size, const void* data,
           void*) {
  g_ryxShared->onPayload(data, size);
}

Result benchRyx(size_t size, const Settings& st, bool eventLoop) {
  Result r;
  r.system = eventLoop ? "ryxd, event-loop pub" : "ryxd, sync pub";
  r.size = size;
  int port = 0;
  pid_t daemon = startRyxd(&port);
  if (daemon < 0) return r;
  std::string where = "tcp:127.0.0.1:" + std::to_string(port);
  BenchLoop loop;
  _ryx_SetEvmTable(&BenchLoop::kTable);
  ryx_Session pub = nullptr, sub = nullptr;
  bool ok = ryx_InitSync(&sub, "", "", where.c_str()) == 0 &&
            (eventLoop ? ryx_InitSession(&pub, &loop, "", "", where.c_str())
                       : ryx_InitSync(&pub, "", "", where.c_str())) == 0;
  if (ok && eventLoop) {
    // As if the session had opened its link with the properties
    // {deferred start, default read budget, default segment size}.
    pub->link->deferredStart = 1;
  }
  Shared sh;
  g_ryxShared = &sh;
  std::atomic<bool> stop{false};
  std::atomic<pid_t> readerTid{0};
  std::atomic<int> readerSlot{-1};
  std::thread reader;
  if (ok) {
    ryx_ListenId l;
    ryx_ListenSubject(sub, &l, "bench.data", onRyx, nullptr);
    reader = std::thread([&] {
      readerSlot = claimAllocSlot();
      readerTid = ownTid();
      while (!stop.load()) ryx_NextMessage(sub, 50);
    });
  }
  PumpFn pump;
  if (eventLoop)
    pump = [&](int waitMs) {
      loop.RunOnce(waitMs);
      return pub->link == nullptr || pub->link->active == nullptr;
    };
  // Until the subscriber's listen is known to the daemon.
  for (int i = 0; ok && i < 500 && sh.received.load() == 0; ++i) {
    ryx_Send(pub, "bench.data", RYXMSG_TYPE_OPAQUE, 8, "warmup!!");
    if (pump) pump(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ok && sh.received.load() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Sides sides;
    sides.pub.add(getpid(), ownTid());
    sides.sub.add(getpid(), readerTid.load());
    sides.pub.addAllocSlot(g_mainAllocSlot);
    sides.sub.addAllocSlot(readerSlot.load());
    sides.srv.addProcess(daemon);
    runAll(sh, size, st,
           [&](const void* p, size_t n) {
             return ryx_Send(pub, "bench.data", RYXMSG_TYPE_OPAQUE, static_cast<uint32_t>(n), p) ==
                    0;
           },
           pump, sides, &r);
  }
  stop = true;
  if (reader.joinable()) reader.join();
  if (pub != nullptr) ryx_Term(pub);
  if (sub != nullptr) ryx_Term(sub);
  stopChild(daemon);
  return r;
}

// ---------------------------------------------------------------------------
// ryxd through MoxRyx5Transport on the custom session: one notifier thread
// runs both transports, as the JNI bus thread runs the Quor3 client. The
// publisher sends packed MoxMsg messages of the benchmark's size from that
// thread, a window of them in flight; the subscriber's callback counts them
// there and lets the publisher go on. The main thread only starts each phase
// and waits for its end.

class TransportBench {
 public:
  TransportBench(size_t size, std::string daemon) : size_(size), daemon_(std::move(daemon)) {}

  // Starts the notifier thread with both transports; false on failure.
  bool Start() {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    thread_ = std::thread([this] { Body(); });
    return Wait(20000) && up_;
  }
  void Stop() {
    if (!thread_.joinable()) return;
    if (up_) Call([this] {
      evm_ExitLoop();
      Finish();
    });
    thread_.join();
    close(wake_[0]);
    close(wake_[1]);
  }
  pid_t tid() const { return tid_; }
  int allocSlot() const { return allocSlot_; }

  // Sends until the subscriber has received a first message.
  bool WarmUp() {
    for (int i = 0; i < 500; ++i) {
      bool got = false;
      Call([&] {
        got = received_ > 0;
        if (!got) sendOne(false);
        Finish();
      });
      if (got) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  bool Once(const Settings& st, Sides& sides, RunResult* r) {
    Usage before[3] = {sides.pub.read(), sides.sub.read(), sides.srv.read()};
    auto t0 = Clock::now();
    Call([&] {
      sent_ = received_ = 0;
      draining_ = waiting_ = false;
      minEnd_ = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(st.secs));
      SendBatch();
    });
    if (!Wait(60000) || failed_) return false;
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    Usage after[3] = {sides.pub.read(), sides.sub.read(), sides.srv.read()};
    r->rate = static_cast<double>(sent_) / secs;
    perMessage(before, after, sent_, r);
    Call([&] {
      latencyNs_.clear();
      latencyNs_.reserve(static_cast<size_t>(st.latencyMessages));
      pacedLeft_ = st.latencyMessages;
      sendOne(true);
    });
    if (!Wait(60000) || failed_) return false;
    percentiles(latencyNs_, r);
    return true;
  }

 private:
  void Body() {
    allocSlot_ = claimAllocSlot();
    tid_ = ownTid();
    kytEvmInitCst();
    bool ok = evm_AddIo(&wakeId_, wake_[0], EVM_IO_READ, OnWake, this) == EVM_OK;
    pub_ = new MoxRyx5Transport(0);
    sub_ = new MoxRyx5Transport(0);
    void* handle = nullptr;
    ok = ok && pub_->Init("", "", daemon_.c_str(), nullptr) == 0 &&
         sub_->Init("", "", daemon_.c_str(), nullptr) == 0 &&
         sub_->StartListenSubject(&handle, "bench.data", OnData, this) == 0;
    // The payload: one opaque field, so that the packed message has the
    // benchmark's size; its last 8 bytes carry the send time when paced.
    std::vector<char> data(size_, 0x5A);
    msg_.Append("D", MOXMSG_OPAQUE, static_cast<uint32_t>(size_), data.data());
    uint32_t n = static_cast<uint32_t>(size_) - (msg_.PackSize() - static_cast<uint32_t>(size_));
    data_.assign(n, 0x5A);
    msg_.Update("D", MOXMSG_OPAQUE, n, data_.data());
    ok = ok && msg_.PackSize() == size_ && n >= 8;
    up_ = ok;
    Finish();
    if (ok) KYTEventNotifierInit::notifier->enable();
    delete pub_;
    delete sub_;
    evm_RemoveIo(wakeId_);
    kytEvmDeleteCst();
  }

  // Runs fn on the notifier thread; fn (or what it starts) calls Finish.
  void Call(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      pending_ = std::move(fn);
      done_ = false;
    }
    (void)!write(wake_[1], "x", 1);
    Wait(60000);
  }
  bool Wait(int ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return done_; });
  }
  void Finish() {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

  static void OnWake(void* closure, int fd, _MoxEventId*) {
    TransportBench* b = static_cast<TransportBench*>(closure);
    char bytes[16];
    while (read(fd, bytes, sizeof bytes) > 0) {
    }
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(b->mu_);
      fn = std::move(b->pending_);
      b->pending_ = nullptr;
    }
    if (fn) fn();
  }

  void sendOne(bool stamped) {
    if (stamped) {
      int64_t t = nowNs();
      std::memcpy(data_.data() + data_.size() - 8, &t, 8);
      msg_.Update("D", MOXMSG_OPAQUE, static_cast<uint32_t>(data_.size()), data_.data());
    }
    if (pub_->SendData("bench.data", &msg_) != 0) {
      failed_ = true;
      Finish();
    }
  }

  // Sends while the window allows, at most 256 at a time; the loop reads
  // between batches (a 0 ms timer brings it back).
  void SendBatch() {
    for (int k = 0; k < 256 && sent_ - received_ < kWindow && !failed_; ++k) {
      sendOne(false);
      ++sent_;
    }
    if (failed_) return;
    if (Clock::now() >= minEnd_) {
      draining_ = true;
      if (received_ == sent_) Finish();
    } else if (sent_ - received_ >= kWindow) {
      waiting_ = true;
    } else {
      void* id = nullptr;
      evm_AddTimer(&id, 0, [](void* c, _MoxEventId*) { static_cast<TransportBench*>(c)->SendBatch(); },
                   this);
    }
  }

  static void OnData(char*, void* data, unsigned long size, void* closure) {
    TransportBench* b = static_cast<TransportBench*>(closure);
    ++b->received_;
    if (b->pacedLeft_ > 0) {
      int64_t t;
      std::memcpy(&t, static_cast<char*>(data) + size - 8, 8);
      b->latencyNs_.push_back(nowNs() - t);
      if (--b->pacedLeft_ > 0)
        b->sendOne(true);
      else
        b->Finish();
    } else if (b->draining_) {
      if (b->received_ == b->sent_) b->Finish();
    } else if (b->waiting_ && b->sent_ - b->received_ <= kWindow / 2) {
      b->waiting_ = false;
      b->SendBatch();
    }
  }

  size_t size_;
  std::string daemon_;
  std::thread thread_;
  int wake_[2] = {-1, -1};
  void* wakeId_ = nullptr;
  pid_t tid_ = 0;
  int allocSlot_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> pending_;
  bool done_ = false;
  bool up_ = false;
  // Notifier thread only (read by the main thread after a phase ended).
  MoxRyx5Transport* pub_ = nullptr;
  MoxRyx5Transport* sub_ = nullptr;
  MoxMsg msg_;
  std::vector<char> data_;
  int64_t sent_ = 0, received_ = 0;
  bool waiting_ = false, draining_ = false, failed_ = false;
  int pacedLeft_ = 0;
  Clock::time_point minEnd_;
  std::vector<int64_t> latencyNs_;
};

Result benchTransport(size_t size, const Settings& st) {
  Result r;
  r.system = "ryxd, transports";
  r.size = size;
  int port = 0;
  pid_t daemon = startRyxd(&port);
  if (daemon < 0) return r;
  TransportBench b(size, "tcp:127.0.0.1:" + std::to_string(port));
  if (b.Start() && b.WarmUp()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Sides sides;  // publisher and subscriber share the notifier thread: "pub"
    sides.pub.add(getpid(), b.tid());
    sides.pub.addAllocSlot(b.allocSlot());
    sides.srv.addProcess(daemon);
    runAll(st, [&](RunResult* one) { return b.Once(st, sides, one); }, &r);
  }
  b.Stop();
  stopChild(daemon);
  return r;
}

// ---------------------------------------------------------------------------
// Raw TCP relay: a child process copies every byte from the publisher's
// connection to the subscriber's; frames are a 4-byte length and the bytes.

Result benchRelay(size_t size, const Settings& st) {
  Result r;
  r.system = "raw TCP relay";
  r.size = size;
  int port = 0;
  int lfd = listenOn(&port);
  pid_t child = fork();
  if (child == 0) {
    int a = accept(lfd, nullptr, nullptr);  // publisher first
    int b = accept(lfd, nullptr, nullptr);
    int one = 1;
    setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<char> buf(256 * 1024);
    for (;;) {
      ssize_t n = read(a, buf.data(), buf.size());
      if (n <= 0 || !writeAll(b, buf.data(), static_cast<size_t>(n))) _exit(0);
    }
  }
  close(lfd);
  int pub = connectTo(port);
  int sub = connectTo(port);
  Shared sh;
  std::atomic<bool> stop{false};
  std::atomic<pid_t> readerTid{0};
  std::thread reader([&] {
    readerTid = ownTid();
    std::vector<unsigned char> in(1 << 20);
    size_t have = 0;
    while (!stop.load()) {
      pollfd p{sub, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = read(sub, in.data() + have, in.size() - have);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
      size_t off = 0;
      while (have - off >= 4) {
        uint32_t len;
        std::memcpy(&len, in.data() + off, 4);
        if (have - off < 4 + len) break;
        sh.onPayload(in.data() + off + 4, len);
        off += 4 + len;
      }
      std::memmove(in.data(), in.data() + off, have - off);
      have -= off;
    }
  });
  while (readerTid.load() == 0) std::this_thread::yield();
  std::vector<unsigned char> frame(4 + size);
  Sides sides;
  sides.pub.add(getpid(), ownTid());
  sides.sub.add(getpid(), readerTid.load());
  sides.srv.addProcess(child);
  runAll(sh, size, st,
         [&](const void* p, size_t n) {
           uint32_t len = static_cast<uint32_t>(n);
           std::memcpy(frame.data(), &len, 4);
           std::memcpy(frame.data() + 4, p, n);
           return writeAll(pub, frame.data(), 4 + n);
         },
         nullptr, sides, &r);
  stop = true;
  reader.join();
  close(pub);
  close(sub);
  stopChild(child);
  return r;
}

// ---------------------------------------------------------------------------
// nats-server with its C client

#ifdef Q3_BENCH_NATS
void onNats(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  static_cast<Shared*>(closure)->onPayload(natsMsg_GetData(msg),
                                           static_cast<size_t>(natsMsg_GetDataLength(msg)));
  natsMsg_Destroy(msg);
}

std::set<pid_t> ownTasks() {
  std::vector<pid_t> v = tasksOf(getpid());
  return std::set<pid_t>(v.begin(), v.end());
}

// Adds the threads this process gained since `before` to a side.
void addNewThreads(Side& side, const std::set<pid_t>& before) {
  for (pid_t t : ownTasks())
    if (before.count(t) == 0) side.add(getpid(), t);
}

Result benchNats(size_t size, const Settings& st, bool sendAsap) {
  Result r;
  r.system = sendAsap ? "nats, send-at-once" : "nats, buffered";
  r.size = size;
  int port = freePort();
  std::string p = std::to_string(port);
  const char* prog = "/usr/sbin/nats-server";
  char* argv[] = {const_cast<char*>(prog), const_cast<char*>("-a"),
                  const_cast<char*>("127.0.0.1"), const_cast<char*>("-p"),
                  const_cast<char*>(p.c_str()), nullptr};
  pid_t pid = -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawn(&pid, prog, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  std::string url = "nats://127.0.0.1:" + p;
  natsOptions* opts = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, url.c_str());
  natsOptions_SetSendAsap(opts, sendAsap);
  natsConnection *pub = nullptr, *sub = nullptr;
  Sides sides;
  std::set<pid_t> before = ownTasks();
  for (int i = 0; i < 200 && natsConnection_Connect(&sub, opts) != NATS_OK; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Shared sh;
  natsSubscription* s = nullptr;
  if (sub != nullptr && natsConnection_Subscribe(&s, sub, "bench.data", onNats, &sh) == NATS_OK) {
    natsSubscription_SetPendingLimits(s, -1, -1);
    natsConnection_Flush(sub);
    addNewThreads(sides.sub, before);
    before = ownTasks();
    if (natsConnection_Connect(&pub, opts) == NATS_OK) {
      addNewThreads(sides.pub, before);
      sides.pub.add(getpid(), ownTid());
      sides.srv.addProcess(pid);
      runAll(sh, size, st,
             [&](const void* d, size_t n) {
               return natsConnection_Publish(pub, "bench.data", d, static_cast<int>(n)) == NATS_OK;
             },
             nullptr, sides, &r);
    }
  }
  if (s != nullptr) natsSubscription_Destroy(s);
  if (pub != nullptr) natsConnection_Destroy(pub);
  if (sub != nullptr) natsConnection_Destroy(sub);
  natsOptions_Destroy(opts);
  stopChild(pid);
  return r;
}
#endif

void printHeader() {
  std::printf("%-22s %5s %10s %7s %7s %7s | %13s | %13s | %13s | %s\n", "system", "bytes",
              "msgs/s", "MB/s", "p50 us", "p99 us", "pub cpu/sys", "sub cpu/sys", "srv cpu/sys",
              "pub/sub allocs");
}

void print(const Result& r) {
  if (!r.ok) {
    std::printf("%-22s %5zu  (failed)\n", r.system.c_str(), r.size);
    return;
  }
  const RunResult& m = r.median;
  std::printf("%-22s %5zu %10.0f %7.1f %7.1f %7.1f", r.system.c_str(), r.size, m.rate,
              m.rate * static_cast<double>(r.size) / 1e6, m.p50, m.p99);
  for (const Usage& u : m.perMsg) {
    if (u.syscalls < 0)
      std::printf(" | %6.2f      - ", u.cpuNs / 1e3);
    else
      std::printf(" | %6.2f %6.2f", u.cpuNs / 1e3, u.syscalls);
  }
  std::printf(" |");
  for (int i = 0; i < 2; ++i) {
    if (m.perMsg[i].allocs < 0)
      std::printf(" %5s", "-");
    else
      std::printf(" %5.2f", m.perMsg[i].allocs);
  }
  std::printf("\n");
}

void ratio(const char* what, const Result& a, const Result& b) {
  if (!a.ok || !b.ok) return;
  std::printf("  %-36s rate %.2f, p50 %+.1f us\n", what, a.median.rate / b.median.rate,
              a.median.p50 - b.median.p50);
}

}  // namespace

int main(int argc, char** argv) {
  Settings st;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-quick") == 0) {
      st.runs = 1;
      st.secs = 0.2;
      st.latencyMessages = 1000;
    } else if (std::strcmp(argv[i], "-runs") == 0 && i + 1 < argc) {
      st.runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "-secs") == 0 && i + 1 < argc) {
      st.secs = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: bench_bus [-quick] [-runs N] [-secs S]\n");
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);  // the bench's own process: relay sockets may close
  g_mainAllocSlot = claimAllocSlot();
  std::printf("one publisher, one subscriber, loopback; window %d in flight; medians of %d runs "
              "of at least %.1f s\n",
              kWindow, st.runs, st.secs);
  std::printf("cpu: CPU microseconds per message; sys: system calls per message (- when perf "
              "counters are not available)\n");
  if (const std::string why = syscallCountingProblem(); !why.empty())
    std::printf("System calls are not counted (shown as -): %s.\n", why.c_str());
  printHeader();
  for (size_t size : {size_t{100}, size_t{8192}}) {
    Result relay = benchRelay(size, st);
    print(relay);
    Result sync = benchRyx(size, st, false);
    print(sync);
    Result evl = benchRyx(size, st, true);
    print(evl);
    Result tpt = benchTransport(size, st);
    print(tpt);
#ifdef Q3_BENCH_NATS
    Result natsBuf = benchNats(size, st, false);
    print(natsBuf);
    Result natsAsap = benchNats(size, st, true);
    print(natsAsap);
    ratio("ryxd event-loop / nats buffered", evl, natsBuf);
    ratio("ryxd event-loop / nats send-at-once", evl, natsAsap);
    ratio("ryxd sync / nats send-at-once", sync, natsAsap);
#endif
    ratio("transports / ryxd sync", tpt, sync);
    ratio("ryxd event-loop / relay", evl, relay);
    ratio("ryxd sync / relay", sync, relay);
  }
  return 0;
}
