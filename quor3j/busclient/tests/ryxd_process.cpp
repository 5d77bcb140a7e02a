/*
 * Starts ryxd as a child process, learns its two ports from the first line it prints, and then
 * talks to it over control connections. Start builds the command line, spawns the daemon with
 * stdout on a pipe and stores pid_, port_ and controlPort_. Control and Connections rely on
 * controlPort_, so they need a successful Start first; Stop works on pid_. The scan of /proc finds
 * ryxd children by name and parent, so it also covers daemons that no RyxdProcess object started.
 */
#include "busclient/tests/ryxd_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace q3test {

namespace {

using Clock = std::chrono::steady_clock;

// A passed deadline gives 0 and not a negative number, because poll takes a negative timeout as
// "wait for ever".
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads one line from fd within the deadline.
bool readLine(int fd, std::string* line, Clock::time_point deadline) {
  line->clear();
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    int rc = poll(&p, 1, msLeft(deadline));
    if (rc <= 0) return false;
    char c;
    // Reading byte by byte leaves what follows the newline in fd. Control calls this repeatedly on
    // one socket, so a larger read would swallow the start of its next line. End of file before a
    // newline is a failure; the partial line stays in *line, and Start quotes it.
    ssize_t n = read(fd, &c, 1);
    if (n <= 0) return false;
    if (c == '\n') return true;
    line->push_back(c);
  }
}

bool waitExit(pid_t pid, int ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // ECHILD counts as ended: the pid is no longer a child to wait for, for instance because it
    // was reaped before. This check precedes the deadline test, so even ms = 0 looks once.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= deadline) return false;
    struct timespec ts = {0, 5 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

// Folder of this test binary.
std::string ownFolder() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string p(path, n > 0 ? static_cast<size_t>(n) : 0);
  return p.substr(0, p.rfind('/') == std::string::npos ? 0 : p.rfind('/'));
}

// The ryxd next to this test binary, or empty when there is none there.
std::string ryxdNextToUs() {
  std::string ryxd = ownFolder() + "/ryxd";
  return access(ryxd.c_str(), X_OK) == 0 ? ryxd : std::string();
}

}  // namespace

void RyxdFirstOnPath() {
  std::string ryxd = ryxdNextToUs();
  if (ryxd.empty()) return;
  std::string folder = ryxd.substr(0, ryxd.rfind('/'));
  const char* path = getenv("PATH");
  std::string now = path != nullptr ? path : "";
  // Comparing with "folder:" keeps repeated calls from growing PATH.
  if (now.compare(0, folder.size() + 1, folder + ":") != 0)
    setenv("PATH", (folder + ":" + now).c_str(), 1);
}

bool RyxdProcess::Start(const std::vector<std::string>& extra, int port) {
  Stop();
  std::string program = ryxdNextToUs();
  int out[2];
  // Both pipe ends close on exec; the dup2 copy on descriptor 1 does not, so the daemon keeps just
  // its stdout.
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args = {"ryxd", "-listen",
                                   "tcp:" + (host_.empty() ? "" : host_ + ":") + std::to_string(port),
                                   "-control", "tcp:0"};
  args.insert(args.end(), extra.begin(), extra.end());
  if (!prefix_.empty()) {
    // The prefix command gets ryxd as an argument: prefix {"setpriv", "X"} gives "setpriv X
    // /folder/ryxd -listen ...".
    args[0] = program.empty() ? "ryxd" : program;
    args.insert(args.begin(), prefix_.begin(), prefix_.end());
    program.clear();  // the prefix's program, from PATH
  }
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the spawn.
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = program.empty() ? posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ)
                           : posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, a daemon that dies early gives end of file at once instead
  // of a 20 second wait.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    if (program.empty())
      ADD_FAILURE() << "ryxd was found neither next to the test binary (" << ownFolder()
                    << ") nor on PATH: " << std::strerror(rc) << "; build the ryxd target first";
    else
      ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
    return false;
  }
  // Stored before the start-up line is read, so that Stop(true) below can end a daemon that
  // reports nothing usable.
  pid_ = pid;
  std::string line;
  bool ok = readLine(out[0], &line, Clock::now() + std::chrono::seconds(20));
  close(out[0]);
  unsigned p = 0, c = 0;
  if (!ok || std::sscanf(line.c_str(), "ryxd listening on tcp:%u control tcp:%u", &p, &c) != 2) {
    ADD_FAILURE() << (program.empty() ? "ryxd" : program) << " did not report its ports (start-up line \"" << line << "\")";
    Stop(true);
    return false;
  }
  port_ = static_cast<int>(p);
  controlPort_ = static_cast<int>(c);
  return true;
}

void RyxdProcess::Stop(bool hard) {
  // Without this guard, kill(-1, ...) would signal every process the user may signal.
  if (pid_ <= 0) return;
  kill(pid_, hard ? SIGKILL : SIGTERM);
  if (!waitExit(pid_, 10000)) {
    kill(pid_, SIGKILL);
    waitExit(pid_, 10000);
  }
  pid_ = -1;
}

std::vector<std::string> RyxdProcess::Control(const std::string& line) {
  std::vector<std::string> lines;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return lines;
  struct sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(controlPort_));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string cmd = line + "\n";
    if (send(fd, cmd.data(), cmd.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(cmd.size())) {
      // One deadline covers the whole reply, not each line.
      auto deadline = Clock::now() + std::chrono::seconds(20);
      std::string l;
      while (readLine(fd, &l, deadline)) {
        if (l == "ok") break;
        lines.push_back(l);
        if (l.rfind("error", 0) == 0) break;
      }
    }
  }
  close(fd);
  return lines;
}

std::vector<unsigned> RyxdProcess::Connections() {
  std::vector<unsigned> ids;
  for (const auto& l : Control("list")) {
    unsigned id = 0;
    char addr[64], state[32];
    if (std::sscanf(l.c_str(), "%u %63s %31s", &id, addr, state) == 3 &&
        std::strcmp(state, "stream") == 0)
      ids.push_back(id);
  }
  return ids;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 0;
  // Port 0 lets the kernel choose, and getsockname tells which port it took. A failure returns 0.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

std::vector<pid_t> ChildDaemons() {
  std::vector<pid_t> pids;
  DIR* d = opendir("/proc");
  if (d == nullptr) return pids;
  pid_t self = getpid();
  while (struct dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    if (!std::getline(f, stat)) continue;
    // pid (comm) state ppid ...
    size_t open = stat.find('('), close = stat.rfind(')');
    // The command name may itself hold spaces or parentheses, hence the first '(' and the last
    // ')'. "812 (ryxd) S 800 ..." gives state S and parent 800.
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (comm == "ryxd" && ppid == self) pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return pids;
}

void KillChildDaemons() {
  for (pid_t pid : ChildDaemons()) {
    kill(pid, SIGTERM);
    if (!waitExit(pid, 10000)) {
      kill(pid, SIGKILL);
      waitExit(pid, 10000);
    }
  }
}

}  // namespace q3test
