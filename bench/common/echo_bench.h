// Pieces the echo benchmarks (moxcom, moxshm, chan) share: a clock, a peer
// program started from PATH and stopped again, the echo peer interface, and
// the timed round trip and window runs.
#ifndef Q3_BENCH_COMMON_ECHO_BENCH_H
#define Q3_BENCH_COMMON_ECHO_BENCH_H

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

extern char** environ;

namespace echobench {

inline int64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Starts a program from PATH and reads its first line; the child's pid, -1
// when it could not be started. With in, the child's standard input is a
// pipe whose writing end goes to *in (the caller's to close).
inline pid_t Spawn(const std::vector<std::string>& args, std::string* line, int* in = nullptr) {
  int out[2], cmd[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  if (in && pipe2(cmd, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return -1;
  }
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (in) posix_spawn_file_actions_adddup2(&actions, cmd[0], 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (in) close(cmd[0]);
  if (rc != 0) {
    close(out[0]);
    if (in) close(cmd[1]);
    return -1;
  }
  char c;
  line->clear();
  for (;;) {
    pollfd p = {out[0], POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0 || read(out[0], &c, 1) != 1 || c == '\n') break;
    *line += c;
  }
  close(out[0]);
  if (in) *in = cmd[1];
  return pid;
}

// Sends sig to the child and waits for it; nothing for pid <= 0.
inline void StopChild(pid_t pid, int sig = SIGKILL) {
  if (pid <= 0) return;
  kill(pid, sig);
  int status;
  waitpid(pid, &status, 0);
}

// One echo peer and the way to talk to it.
class Echo {
 public:
  virtual ~Echo() = default;
  virtual bool ok() const = 0;
  // Sends n messages of msg and reads their n echoes.
  virtual void Exchange(int n, const std::string& msg) = 0;
};

// One message of state.range(0) bytes out, its echo back, after 200 for
// warming up; counters p50_us and p99_us of the round trips. Skipped when
// echo is null or not up.
inline void RunRoundTrip(benchmark::State& state, Echo* echo) {
  if (!echo || !echo->ok()) {
    state.SkipWithError("peer not available");
    return;
  }
  std::string msg(static_cast<size_t>(state.range(0)), 'm');
  for (int i = 0; i < 200; ++i) echo->Exchange(1, msg);
  std::vector<int64_t> times;
  times.reserve(1 << 20);
  for (auto _ : state) {
    int64_t start = NowNs();
    echo->Exchange(1, msg);
    times.push_back(NowNs() - start);
  }
  std::sort(times.begin(), times.end());
  if (!times.empty()) {
    state.counters["p50_us"] = static_cast<double>(times[times.size() / 2]) / 1000.0;
    state.counters["p99_us"] = static_cast<double>(times[times.size() * 99 / 100]) / 1000.0;
  }
  state.SetItemsProcessed(state.iterations());
}

// A window of windowBytes worth of messages of state.range(0) bytes (at
// least one) sent in one go and their echoes read back. Skipped when echo
// is null or not up.
inline void RunStream(benchmark::State& state, Echo* echo, int windowBytes) {
  if (!echo || !echo->ok()) {
    state.SkipWithError("peer not available");
    return;
  }
  std::string msg(static_cast<size_t>(state.range(0)), 's');
  int window = std::max(1, windowBytes / static_cast<int>(msg.size()));
  echo->Exchange(window, msg);
  for (auto _ : state) echo->Exchange(window, msg);
  state.SetItemsProcessed(state.iterations() * window);
  state.SetBytesProcessed(state.iterations() * window * static_cast<int64_t>(msg.size()));
}

}  // namespace echobench

#endif
