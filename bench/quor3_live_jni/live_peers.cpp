/*
 * Starts the processes and receiver threads of a live-update benchmark and measures what they use.
 * Replacements for malloc, realloc and calloc charge each call to a slot of the calling thread,
 * and the per-thread totals are read back from those slots. Feed launches ryxd, then quor3d, takes
 * their ports from their first output line and loads items over a control socket. The C receivers
 * set up, dispatch and tear down on one NotifierThread each. Burst and Backlog order a flood and
 * poll a caller's counter until it has grown by the whole burst.
 */
#include "live_peers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "busclient/ryx_link_int.h"
#include "mox/quor3/MoxQuor3.h"
#include "mox/session/MoxCstSession.h"
#include "mox/session/MoxEvm.h"
#include "mox/transport/MoxRyxEvm.h"
#include "select/KYTEventNotifier.h"

extern char** environ;

// ------------------------------------------------------------ allocations
//
// Every malloc, calloc and realloc of the process (the JVM and the module
// included) is counted against the calling thread in a fixed table: the
// thread takes a slot at its first allocation and keeps it.

extern "C" void* __libc_malloc(size_t);
// These are glibc's own entry points. The replacements below must call them, since calling the
// public names would recurse without end.
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_calloc(size_t, size_t);

namespace {
constexpr int kSlots = 4096;
// The owning thread counts while other threads read, so both fields are atomic. A tid of 0 marks a
// slot not filled in yet.
struct Slot {
  std::atomic<pid_t> tid{0};
  std::atomic<uint64_t> count{0};
};
// Fixed and statically initialized, because counting must work before main and must not allocate
// memory itself.
Slot g_slots[kSlots];
std::atomic<int> g_used{0};
thread_local int t_slot = -1;

// Sampled call stacks of the allocations of chosen threads (SampleStacks).
constexpr int kStackDepth = 12;
constexpr int kMaxSamples = 256;
// Threads to sample, 0 for an unused entry. The first entry doubles as the on switch, so it has to
// be filled first.
std::atomic<pid_t> g_sampled[4];
std::atomic<int> g_samples{0};
void* g_stacks[kMaxSamples][kStackDepth];
int g_depths[kMaxSamples];
// Set while a stack is taken: an allocation made by backtrace would otherwise come back into
// Sample.
thread_local bool t_inSample = false;

void Sample(pid_t tid, uint64_t count) {
  // The count is the thread's number of allocations before this one, so 0, 101, 202 and so on
  // qualify.
  if (count % 101 != 0 || t_inSample) return;
  bool chosen = false;
  for (auto& t : g_sampled) chosen = chosen || t.load(std::memory_order_relaxed) == tid;
  if (!chosen) return;
  // Each sample gets an index of its own, so threads write to separate rows without a lock. The
  // counter may run past the table; such samples are dropped.
  const int i = g_samples.fetch_add(1, std::memory_order_relaxed);
  if (i >= kMaxSamples) return;
  t_inSample = true;
  g_depths[i] = backtrace(g_stacks[i], kStackDepth);
  t_inSample = false;
}

inline void CountAllocation() {
  int s = t_slot;
  if (s < 0) {
    // Relaxed order is enough, as the only need is that two threads do not draw the same number.
    s = g_used.fetch_add(1, std::memory_order_relaxed);
    if (s >= kSlots) s = kSlots - 1;  // an overflow slot for very many threads
    g_slots[s].tid.store(static_cast<pid_t>(syscall(SYS_gettid)), std::memory_order_relaxed);
    t_slot = s;
  }
  const uint64_t count = g_slots[s].count.fetch_add(1, std::memory_order_relaxed);
  // This single load is all that sampling costs an allocation while no threads are chosen.
  if (g_sampled[0].load(std::memory_order_relaxed) != 0) Sample(g_slots[s].tid.load(std::memory_order_relaxed), count);
}
}  // namespace

// free needs no replacement, since the blocks still come from glibc's allocator.
extern "C" void* malloc(size_t n) {
  CountAllocation();
  return __libc_malloc(n);
}
extern "C" void* realloc(void* p, size_t n) {
  CountAllocation();
  return __libc_realloc(p, n);
}
extern "C" void* calloc(size_t n, size_t m) {
  CountAllocation();
  return __libc_calloc(n, m);
}

namespace livebench {

std::map<pid_t, uint64_t> AllocationsByThread() {
  std::map<pid_t, uint64_t> out;
  // g_used goes on counting when the table is full: after 4100 threads it reads 4100, but only
  // 4096 slots exist.
  const int used = std::min(g_used.load(), kSlots);
  for (int i = 0; i < used; ++i) {
    const pid_t tid = g_slots[i].tid.load();
    // Slots are not given back, and the kernel may reuse the tid of a finished thread, so counts
    // under one tid are added up. A 0 means the thread has drawn its slot but not yet stored its
    // tid.
    if (tid != 0) out[tid] += g_slots[i].count.load();
  }
  return out;
}

std::map<pid_t, uint64_t> CpuByThread() {
  std::map<pid_t, uint64_t> out;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream stat(std::string("/proc/self/task/") + e->d_name + "/schedstat");
    uint64_t ns = 0;
    // The first number in schedstat is the time spent on the CPU in nanoseconds. A thread that
    // ended since the directory was read fails here and is left out.
    if (stat >> ns) out[static_cast<pid_t>(std::atoi(e->d_name))] = ns;
  }
  closedir(dir);
  return out;
}

std::string ThreadName(pid_t tid) {
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Names are looked up at the time of the call, so a thread that has ended no longer counts under
// its name.
uint64_t AllocationsNamed(const std::string& name, pid_t except) {
  uint64_t total = 0;
  for (const auto& kv : AllocationsByThread())
    if (kv.first != except && ThreadName(kv.first) == name) total += kv.second;
  return total;
}

void SampleStacks(const std::vector<pid_t>& tids) {
  void* warm[2];
  backtrace(warm, 2);  // loads the unwinder before any sample is taken
  g_samples.store(0);
  // Only the first four tids are used. The remaining entries are cleared, so an empty list turns
  // sampling off.
  for (size_t i = 0; i < 4; ++i) g_sampled[i].store(i < tids.size() ? tids[i] : 0);
}

void PrintSampledStacks() {
  // Stops new samples before the stacks are read.
  for (auto& t : g_sampled) t.store(0);
  const int n = std::min(g_samples.load(), kMaxSamples);
  std::fprintf(stderr, "%d sampled allocation stacks (every 101st allocation of the chosen threads):\n", n);
  for (int i = 0; i < n; ++i) {
    std::fprintf(stderr, "-- sample %d\n", i);
    // Writes straight to descriptor 2 without calling malloc; stderr is unbuffered, so the
    // headings stay in order with the stacks.
    backtrace_symbols_fd(g_stacks[i], g_depths[i], 2);
  }
}

pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The main thread's tid equals the process id, and threads that are not given a name inherit their
// creator's, which is how unnamed threads can be recognized.
std::string ProgramThreadName() { return ThreadName(static_cast<pid_t>(getpid())); }

// ------------------------------------------------------------ processes

namespace {

std::string OwnFolder() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ".";
  // readlink does not terminate the text, so its length has to be passed on.
  std::string dir(self, size_t(n));
  return dir.substr(0, dir.rfind('/'));
}

// The number after the last "tcp:" of a text that follows key.
int PortAfter(const std::string& text, const std::string& key) {
  // Takes the first run of digits after the key: "listening on tcp:4567" gives 4567. The result is
  // 0 when the key or a digit is missing.
  const size_t at = text.find(key);
  if (at == std::string::npos) return 0;
  const size_t colon = text.find_first_of("0123456789", at + key.size());
  return colon == std::string::npos ? 0 : std::atoi(text.c_str() + colon);
}

}  // namespace

bool Child::Start(const std::vector<std::string>& argv) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes as its standard
  // output does not inherit the flag.
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  const std::string path = OwnFolder() + "/" + argv[0];
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // With the parent's write end left open, a child that died early would not show up as end of
  // file.
  close(out[1]);
  if (rc != 0) {
    // Tells Stop that there is no process to signal or wait for.
    pid_ = -1;
    close(out[0]);
    return false;
  }
  line_.clear();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pollfd p{out[0], POLLIN, 0};
  while (line_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
    // The short poll lets the loop look at its 20 second deadline while the child is silent.
    if (poll(&p, 1, 100) <= 0) continue;
    char c[256];
    const ssize_t n = read(out[0], c, sizeof c);
    if (n <= 0) break;
    line_.append(c, size_t(n));
  }
  close(out[0]);  // later output goes nowhere; the programs write one line only
  // On a missing line pid_ stays set, so Stop can still end and reap the child.
  return line_.find('\n') != std::string::npos;
}

double Child::CpuSeconds() const {
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string text;
  std::getline(stat, text);
  // Fields after the name in parentheses: state is the 3rd, utime the 14th.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Skips the parenthesis and the space after it. Searching from the right matters because the
  // name may itself contain a parenthesis.
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // The kernel reports clock ticks: with 100 ticks a second, 250 ticks are 2.5 seconds of user and
  // system time.
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

void Child::Stop() {
  if (pid_ <= 0) return;
  // Waiting after the signal reaps the child, and clearing pid_ makes a second call harmless.
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool Feed::Start(int items) {
  // Port 0 lets the kernel pick a free port, which is then read from the line the program prints.
  if (!ryxd.Start({"ryxd", "-listen", "tcp:0", "-write-limit", "1073741824"})) {
    std::fprintf(stderr, "ryxd did not start\n");
    return false;
  }
  daemonPort = PortAfter(ryxd.line(), "listening on");
  if (!quor3d.Start({"quor3d", "-daemon", daemon(), "-control", "tcp:0", "-service", "BENCH", "-rate", "0"}))
  {
    std::fprintf(stderr, "quor3d did not start\n");
    return false;
  }
  controlPort = PortAfter(quor3d.line(), "control");
  control = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(controlPort));
  if (control < 0 || connect(control, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  subjects.clear();
  for (int i = 0; i < items; ++i) {
    char subject[64];
    std::snprintf(subject, sizeof subject, "BENCH.INSTRUMENT.%03d", i);
    subjects.push_back(subject);
    // For i = 95 the price is "105.15", and the ASK made from it is 105.155.
    const std::string p = std::to_string(10 + i) + "." + std::to_string(10 + i % 90);
    if (!Ok(std::string("item ") + subject + " BID:real=" + p + " ASK:real=" + p + "5 LAST:real=" + p +
            " BIDSIZE:uint=100 ASKSIZE:uint=200 VOLUME:uint=123456 TIME:string=12:34:56.789"))
      return false;
  }
  return true;
}

// Sends one command and reads lines until "ok" or one starting with "error"; other lines are
// skipped. The buffer is local, so whatever follows the answer in the same read is lost: send the
// next command only after this returns.
bool Feed::Ok(const std::string& line) {
  const std::string out = line + "\n";
  // MSG_NOSIGNAL turns a closed connection into a failed send instead of a SIGPIPE that would end
  // the benchmark.
  if (send(control, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) return false;
  std::string in;
  for (;;) {
    const size_t nl = in.find('\n');
    if (nl != std::string::npos) {
      const std::string reply = in.substr(0, nl);
      if (reply == "ok") return true;
      if (reply.compare(0, 5, "error") == 0) {
        std::fprintf(stderr, "quor3d: %s: %s\n", line.c_str(), reply.c_str());
        return false;
      }
      in.erase(0, nl + 1);
      continue;
    }
    char c[4096];
    const ssize_t n = recv(control, c, sizeof c, 0);
    if (n <= 0) return false;
    in.append(c, size_t(n));
  }
}

Feed::~Feed() {
  if (control >= 0) close(control);
}

// ------------------------------------------------------------ notifier thread

NotifierThread::NotifierThread(const char* name, std::function<bool()> setUp,
                               std::function<void()> tearDown)
    : name_(name), setUp_(std::move(setUp)), tearDown_(std::move(tearDown)) {}

// Waits until Body reports 1 for running or -1 for failed. The thread has to be joined in both
// cases.
bool NotifierThread::Start() {
  thread_ = std::thread([this] { Body(); });
  while (state_.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return state_.load() > 0;
}

void NotifierThread::Body() {
  // The measuring code finds the receiver by this name. Linux allows 15 characters, so a longer
  // one would not be set.
  pthread_setname_np(pthread_self(), name_.c_str());
  kytEvmInitCst();
  evm_SetRYXSession(nullptr);
  void* timer = nullptr;
  const bool ok = setUp_() && evm_AddTimer(&timer, 5, OnTimer, this) == EVM_OK;
  // Reported before the loop is entered, because enable returns only when the loop ends and Start
  // would wait until then.
  state_.store(ok ? 1 : -1);
  if (ok) KYTEventNotifierInit::notifier->enable();
  // Also runs after a failed setUp_, so tear-down functions must cope with a half-built state. It
  // stays on the thread that did the setup.
  tearDown_();
  kytEvmDeleteCst();
}

// Looks at the stop and hold flags every 5 ms.
void NotifierThread::OnTimer(void* closure, struct _MoxEventId*) {
  NotifierThread* self = static_cast<NotifierThread*>(closure);
  if (self->stop_.load()) {
    evm_ExitLoop();
    return;
  }
  if (self->hold_.load()) {
    // From here the thread dispatches nothing, so messages pile up ahead of it. This inner loop
    // watches hold_ only: release the thread before calling Stop.
    self->parked_.store(true);
    while (self->hold_.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    self->parked_.store(false);
  }
  void* timer = nullptr;
  // A timer fires once, so each call arms the next; the stop path above returns without doing so.
  evm_AddTimer(&timer, 5, OnTimer, self);
}

// Returns only once the thread is parked, so it must be called from another thread while the loop
// is running.
void NotifierThread::Hold() {
  hold_.store(true);
  while (!parked_.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

void NotifierThread::Stop() {
  if (!thread_.joinable()) return;
  stop_.store(true);
  thread_.join();
}

// ------------------------------------------------------------ C receivers

bool BareListener::Start(const Feed& feed) {
  // The setup keeps a reference to feed, which is fine because it has finished by the time Start
  // returns.
  loop = std::make_unique<NotifierThread>(
      "bare-listener",
      [this, &feed] {
        const int rc = ryx_InitCst(&session, nullptr, "", "", feed.daemon().c_str());
        if (rc != 0) {
          std::fprintf(stderr, "bare listener: %s\n", ryx_ErrorText(session, rc));
          return false;
        }
        for (const std::string& s : feed.subjects) {
          ryx_ListenId id = nullptr;
          if (ryx_ListenSubject(session, &id, s.c_str(), OnMessage, this) != 0) return false;
        }
        return true;
      },
      [this] {
        if (session != nullptr) ryx_Term(session);
        session = nullptr;
      });
  return loop->Start();
}

void BareListener::Stop() { loop.reset(); }

void BareListener::OnMessage(ryx_Session s, const void* subject, const void*, ryxmsg_Type, uint32_t,
                             const void*, void* closure) {
  BareListener* self = static_cast<BareListener*>(closure);
  self->received.Add();
  if (!self->capture.load(std::memory_order_relaxed)) return;
  const ryxmb* m = _ryx_CurrentMsgBuf(s);
  // The map has no lock and is filled on the notifier thread, so stop the loop before reading it.
  std::string& frame = self->frames[static_cast<const char*>(subject)];
  // Keeps only the first message of each subject, so the frames together make up one round over
  // the items.
  if (m != nullptr && frame.empty()) frame.assign(reinterpret_cast<const char*>(m->data), m->length);
}

namespace {
// Counts every callback whatever its type; waiting for the initial images relies on that.
void OnItem(MoxQuor3SubHandle* h, MoxQuor3SubUpdate*) { static_cast<Counter*>(h->ClosureData())->Add(); }
}  // namespace

bool Quor3Client::Start(const Feed& feed) {
  loop = std::make_unique<NotifierThread>(
      "quor3-client",
      [this, &feed] {
        if (ryx_InitCst(&session, nullptr, "", "", feed.daemon().c_str()) != 0) return false;
        table = new MoxDummyEx(0);
        if (table->StartDummyExS(session, nullptr).code != 0) return false;
        for (const std::string& s : feed.subjects) {
          MoxQuor3SubHandle* h = nullptr;
          // Three property and value pairs, each with the value 0, followed by the 0 that ends the
          // list.
          if (table->Subscribe(&h, s.c_str(), OnItem, &received, MOX_PROPERTY_REQUEST_TYPE, 0,
                               MOX_PROPERTY_FIRST_DATA_TIMEOUT, 0, MOX_PROPERTY_FOLLOW_RENAME, 0, 0)
                  .code != 0)
            return false;
          handles.push_back(h);
        }
        return true;
      },
      [this] {
        // Handles are released while their table exists, and the table goes before the session it
        // uses. The null checks cover a setup that stopped halfway.
        for (MoxQuor3SubHandle*& h : handles)
          if (table != nullptr) table->Unsubscribe(&h);
        handles.clear();
        delete table;
        table = nullptr;
        if (session != nullptr) ryx_Term(session);
        session = nullptr;
      });
  return loop->Start();
}

void Quor3Client::Stop() { loop.reset(); }

namespace {
// Seconds from start until got() reaches target, or -1 after limitMs.
double Until(std::chrono::steady_clock::time_point start, uint64_t target, const std::function<uint64_t()>& got,
             int limitMs) {
  // The limit runs from start, not from this call, so time already spent on the command counts
  // against it.
  const auto limit = start + std::chrono::milliseconds(limitMs);
  while (got() < target) {
    if (std::chrono::steady_clock::now() > limit) return -1;
    // The 500 microsecond sleep is also the grain of the result: the end can be noticed about that
    // much late.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

double Burst(Feed& feed, uint64_t n, const std::function<uint64_t()>& got, int limitMs) {
  // Read before the command is sent, since updates can arrive while Ok still waits for its answer.
  const uint64_t target = got() + n;
  const auto start = std::chrono::steady_clock::now();
  if (!feed.Ok("flood " + std::to_string(n))) return -1;
  return Until(start, target, got, limitMs);
}

double Backlog(Feed& feed, uint64_t n, const std::function<uint64_t()>& got, const std::function<void()>& hold,
               const std::function<void()>& release, int limitMs) {
  const uint64_t target = got() + n;
  // The receiver is parked before the flood starts, so none of the burst is taken before the clock
  // runs.
  hold();
  // "sync" after the flood is answered once all of it has passed the daemon.
  const bool sent = feed.Ok("flood " + std::to_string(n)) && feed.Ok("sync");
  const auto start = std::chrono::steady_clock::now();
  // Called even if sending failed, or the receiver would stay parked.
  release();
  return sent ? Until(start, target, got, limitMs) : -1;
}

}  // namespace livebench
