// Test helpers: fenlpeer processes with their standard output read line by
// line, and the check of a receiver's lines.
#ifndef TOOLS_FENLPEER_TESTS_PEER_PROCESS_H
#define TOOLS_FENLPEER_TESTS_PEER_PROCESS_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace fenlpeer_test {

inline uint64_t nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

// A program in the directory of this test binary (its bare name when that
// cannot be told).
inline std::string besideSelf(const char *name) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return name;
  self[n] = '\0';
  std::string s(self);
  return s.substr(0, s.rfind('/') + 1) + name;
}

// The fenlpeer beside this test binary, else the one FENLPEER names.
inline std::string peerPath() {
  if (const char *p = getenv("FENLPEER")) return p;
  return besideSelf("fenlpeer");
}

// Runs a program and returns its exit status (-1 when it could not start).
inline int run(const std::vector<std::string> &argv, bool quiet = true) {
  std::vector<char *> a;
  for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid;
  const int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class Process {
 public:
  explicit Process(const std::vector<std::string> &argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<char *> a;
    for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    if (posix_spawnp(&pid_, a[0], &fa, nullptr, a.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    fd_ = fds[0];
    fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~Process() {
    if (pid_ > 0 && status_ == kRunning) {
      kill(pid_, SIGKILL);
      wait(5000);
    }
    if (fd_ >= 0) close(fd_);
  }
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next line of output, waiting up to ms; false at the time limit or
  // at the end of the output.
  bool line(std::string *out, uint64_t ms) {
    const uint64_t end = nowMs() + ms;
    for (;;) {
      const size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        out->assign(buf_, pos_, nl - pos_);
        pos_ = nl + 1;
        if (pos_ > (1u << 20)) {
          buf_.erase(0, pos_);
          pos_ = 0;
        }
        return true;
      }
      if (fd_ < 0) return false;
      const uint64_t now = nowMs();
      if (now >= end) return false;
      struct pollfd pf = {fd_, POLLIN, 0};
      poll(&pf, 1, int(end - now > 200 ? 200 : end - now));
      char b[65536];
      const ssize_t n = read(fd_, b, sizeof b);
      if (n > 0) {
        buf_.append(b, size_t(n));
      } else if (n == 0) {
        close(fd_);
        fd_ = -1;
      }
    }
  }

  // Every remaining line until the output ends, within ms.
  std::vector<std::string> rest(uint64_t ms) {
    std::vector<std::string> v;
    const uint64_t end = nowMs() + ms;
    std::string l;
    for (;;) {
      const uint64_t now = nowMs();
      if (!line(&l, now < end ? end - now : 0)) break;
      v.push_back(l);
    }
    return v;
  }

  // Takes what output is there without waiting; false once it has ended.
  bool pump() {
    if (fd_ < 0) return false;
    char b[65536];
    for (;;) {
      const ssize_t n = read(fd_, b, sizeof b);
      if (n > 0) {
        buf_.append(b, size_t(n));
        continue;
      }
      if (n == 0) {
        close(fd_);
        fd_ = -1;
        return false;
      }
      return true;
    }
  }

  void signal(int sig) {
    if (pid_ > 0 && status_ == kRunning) kill(pid_, sig);
  }

  // The exit status within ms, or -1 (the process is then killed).
  int wait(uint64_t ms) {
    if (pid_ <= 0) return -1;
    if (status_ != kRunning) return status_;
    const uint64_t end = nowMs() + ms;
    for (;;) {
      int st = 0;
      const pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (nowMs() >= end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        status_ = -1;
        return -1;
      }
      usleep(5000);
    }
  }

 private:
  static constexpr int kRunning = -1000;
  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = kRunning;
  std::string buf_;
  size_t pos_ = 0;
};

// Reads the output of several processes at once (so that none waits on a
// full pipe) until all have ended or ms passed; then their lines.
inline std::vector<std::vector<std::string>> collect(const std::vector<Process *> &ps,
                                                     uint64_t ms) {
  const uint64_t end = nowMs() + ms;
  for (;;) {
    bool open = false;
    for (Process *p : ps) open = p->pump() || open;
    if (!open || nowMs() >= end) break;
    usleep(2000);
  }
  std::vector<std::vector<std::string>> out;
  for (Process *p : ps) out.push_back(p->rest(0));
  return out;
}

// What a receiver's lines say: the messages in the order delivered, whether
// every sequence number from 0 to count - 1 came once and in order with a
// status wherever numbers are missing, and its closing line.
//
// A reader that falls behind loses messages off its full inbound queue; the
// engine reports how many by an overflow status (code 8) at its next tick,
// after the place of the loss. A gap without a status in its place is
// therefore accounted for when overflow statuses, in place or later, count
// at least as many numbers as those gaps hold.
struct Report {
  uint32_t messages = 0, bad = 0, statuses = 0, missing = 0;
  uint64_t unreported = 0, overflowed = 0;
  bool inOrder = true, gapsHaveStatus = true, closed = false, sawEnd = false;
  std::string problem;
};

inline Report readReport(const std::vector<std::string> &lines, uint32_t count) {
  Report r;
  int64_t prev = -1;
  bool statusSince = false;
  std::string firstUnreported;
  for (const std::string &l : lines) {
    unsigned a = 0, b = 0;
    char word[16] = {0};
    if (sscanf(l.c_str(), "msg %u %u %15s", &a, &b, word) == 3) {
      ++r.messages;
      if (strcmp(word, "ok") != 0) ++r.bad;
      if (int64_t(a) <= prev || a >= count) {
        if (r.inOrder)
          r.problem =
              "out of order or repeated: " + std::to_string(a) + " after " + std::to_string(prev);
        r.inOrder = false;
      } else if (int64_t(a) != prev + 1) {
        r.missing += uint32_t(int64_t(a) - prev - 1);
        if (!statusSince) {
          r.unreported += uint64_t(int64_t(a) - prev - 1);
          if (firstUnreported.empty()) firstUnreported = std::to_string(a);
        }
      }
      prev = a;
      statusSince = false;
    } else if (sscanf(l.c_str(), "status %u %u", &a, &b) == 2) {
      ++r.statuses;
      statusSince = true;
      if (a == 8) r.overflowed += b;
    } else if (l.rfind("done ", 0) == 0) {
      r.closed = true;
      r.sawEnd = l.size() >= 4 && l.compare(l.size() - 4, 4, " end") == 0;
    }
  }
  // Missing numbers at the tail need a status too.
  if (prev + 1 < int64_t(count)) {
    r.missing += uint32_t(int64_t(count) - prev - 1);
    if (!statusSince) {
      r.unreported += uint64_t(int64_t(count) - prev - 1);
      if (firstUnreported.empty()) firstUnreported = "the tail";
    }
  }
  if (r.unreported > r.overflowed) {
    r.gapsHaveStatus = false;
    if (r.problem.empty())
      r.problem = std::to_string(r.unreported) +
                  " numbers missing without a status (first before " + firstUnreported +
                  "), overflow statuses for " + std::to_string(r.overflowed);
  }
  return r;
}

}  // namespace fenlpeer_test

#endif
