/*
 * Starts ryxd and quor3d as child processes for the tests and talks to both. A Child counts as
 * ready once its first output line has come, and Daemon and Service take the port they were given
 * from that line, so the Daemon has to start before anything that uses its address. Service opens
 * a new control connection for each call. Client keeps one bus session whose loop is turned here
 * by RunUntil, so a test has to wait there, or in Settle, for messages to be recorded.
 */
#include "processes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace quor3d_test {

namespace {

int64_t nowMs() { return quor3d::Loop::NowUs() / 1000; }

// The deadline is a point in time, so a program that trickles bytes cannot stretch the wait. False
// also at end of output, with the partial text left in *line.
bool readLine(int fd, std::string* line, int64_t deadlineMs) {
  line->clear();
  for (;;) {
    int64_t left = deadlineMs - nowMs();
    if (left <= 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char c;
    if (read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
    line->push_back(c);
  }
}

// Polls every 5 ms, as waitpid has no time limit of its own. ECHILD means there is no such child
// left to wait for; *status then keeps the caller's value.
bool waitExit(pid_t pid, int ms, int* status) {
  int64_t end = nowMs() + ms;
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == ECHILD) return true;
    if (nowMs() >= end) return false;
    struct timespec ts = {0, 5 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace

bool Child::Start(const std::vector<std::string>& argv) {
  Stop();
  int out[2];
  // Close-on-exec keeps both pipe ends out of the program; the copy made at descriptor 1 does not
  // carry the flag and stays open as its output.
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = posix_spawnp(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With our write end open, a program that exits without a line would never give end of file, and
  // the read would last the full 20 s.
  close(out[1]);
  if (rc != 0) {
    pid_ = -1;
    close(out[0]);
    return false;
  }
  // On failure pid_ stays set, so Wait can still fetch the exit code and Stop can still end the
  // program.
  bool ok = readLine(out[0], &line_, nowMs() + 20000);
  close(out[0]);
  return ok;
}

void Child::Stop() {
  if (pid_ <= 0) return;
  int status = 0;
  kill(pid_, SIGTERM);
  if (!waitExit(pid_, 10000, &status)) {
    kill(pid_, SIGKILL);
    waitExit(pid_, 10000, &status);
  }
  pid_ = -1;
}

int Child::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  // After a timeout pid_ is kept, so that Stop can still end the program.
  if (!waitExit(pid_, 20000, &status)) return -1;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Daemon::Start() {
  if (!child.Start({"ryxd", "-listen", "tcp:0"})) return false;
  unsigned p = 0;
  if (std::sscanf(child.line().c_str(), "ryxd listening on tcp:%u", &p) != 1) return false;
  port = static_cast<int>(p);
  return true;
}

bool Service::Start(const Daemon& d, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"quor3d", "-daemon", d.text(), "-control", "tcp:0"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (!child.Start(argv)) return false;
  size_t at = child.line().find("control tcp:");
  if (at == std::string::npos) return false;
  // 12 is the length of "control tcp:"; atoi gives 0 when no number follows, which counts as
  // failure.
  controlPort = std::atoi(child.line().c_str() + at + 12);
  return controlPort > 0;
}

std::vector<std::string> Service::Control(const std::string& line, bool* whole) {
  std::vector<std::string> lines;
  if (whole != nullptr) *whole = false;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(controlPort));
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string cmd = line + "\n";
    if (send(fd, cmd.data(), cmd.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(cmd.size())) {
      size_t answers = 0, want = 0;
      // One answer is due per newline: "flood 20000\nsync" with the newline added above makes 2.
      for (char c : cmd) want += c == '\n';
      std::string l;
      int64_t deadline = nowMs() + 20000;
      // Read in blocks, not a byte at a time: a log of long lines is
      // megabytes, which byte reads under the sanitizers took minutes over.
      std::string pending;
      // A block may end inside a line or hold several, so what follows the newline waits in
      // pending for the next call.
      auto nextLine = [&](std::string* out) {
        for (;;) {
          const size_t end = pending.find('\n');
          if (end != std::string::npos) {
            out->assign(pending, 0, end);
            pending.erase(0, end + 1);
            return true;
          }
          const int64_t left = deadline - nowMs();
          if (left <= 0) return false;
          struct pollfd p = {fd, POLLIN, 0};
          if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
          char block[65536];
          const ssize_t n = read(fd, block, sizeof block);
          if (n <= 0) return false;
          pending.append(block, static_cast<size_t>(n));
        }
      };
      while (answers < want && nextLine(&l)) {
        // A lone command drops its "ok"; with several, each "ok" is kept to show which command it
        // answers.
        if (l != "ok" || want > 1) lines.push_back(l);
        if (l == "ok" || l.rfind("error", 0) == 0) ++answers;
      }
      if (whole != nullptr) *whole = answers == want;
    }
  }
  if (fd >= 0) close(fd);
  return lines;
}

bool Service::Ok(const std::string& line) {
  bool whole = false;
  std::vector<std::string> r = Control(line, &whole);
  // A failed connection also leaves r empty, just like a plain "ok"; only whole tells them apart.
  return whole && (r.empty() || r.back().rfind("error", 0) != 0);
}

Client::Client(const std::string& daemon) {
  _ryx_SetEvmTable(&quor3d::Loop::kTable);
  if (ryx_InitSession(&session_, &loop_, "", "", daemon.c_str()) != 0) session_ = nullptr;
}

Client::~Client() {
  // The session ends here, while loop_, destroyed after this body, still exists.
  if (session_ != nullptr) ryx_Term(session_);
}

void Client::OnMessage(ryx_Session, const void* subject, const void* reply, ryxmsg_Type type,
                       uint32_t size, const void* data, void* closure) {
  Client* self = static_cast<Client*>(closure);
  Got g;
  g.subject = static_cast<const char*>(subject);
  g.reply = reply != nullptr ? static_cast<const char*>(reply) : "";
  g.type = type;
  if (data != nullptr)
    g.bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  g.atUs = quor3d::Loop::NowUs();
  // Settle's own messages are counted but not recorded, so they do not disturb tests that count
  // what is in got.
  if (g.subject == self->inbox_ && g.type == RYXMSG_TYPE_STRING && g.bytes.size() > 6 &&
      std::memcmp(g.bytes.data(), "settle", 6) == 0) {
    ++self->settles_;
    return;
  }
  self->got.push_back(g);
}

void Client::Listen(const std::string& subject) {
  ryx_ListenId id = nullptr;
  ryx_ListenSubject(session_, &id, subject.c_str(), &Client::OnMessage, this);
}

std::string Client::Inbox() {
  if (inbox_.empty()) {
    char buffer[100] = {0};  // room for a private inbox subject
    ryx_ListenId id = nullptr;
    if (ryx_ListenInbox(session_, &id, buffer, sizeof buffer, &Client::OnMessage, this) == 0)
      inbox_ = buffer;
  }
  return inbox_;
}

bool Client::Settle() {
  // The daemon handles one connection's messages in order, so once this one is back, the listens
  // sent before it are in place.
  int want = settles_ + 1;
  ryx_Send(session_, Inbox().c_str(), RYXMSG_TYPE_STRING, 0, "settle!");
  return RunUntil([&] { return settles_ >= want; });
}

bool Client::RunUntil(const std::function<bool()>& pred, int limitMs) {
  int64_t end = nowMs() + limitMs;
  while (!pred()) {
    // The limit is checked between turns of the loop, and pred gets a last look after it; a pred
    // that is never true simply lets the time pass.
    if (nowMs() >= end) return pred();
    loop_.RunOnce(5000);
  }
  return true;
}

}  // namespace quor3d_test
