/*
 * Lets tests drive a ryxd daemon at the level of single bytes. DaemonProcess starts the program,
 * takes the ports from the first line it prints and stops it again on destruction. Raw connects to
 * a port on loopback and sends and receives bytes under time limits, while the free functions
 * build the length-prefixed messages it carries. A client connects, runs handshake_v4, then
 * exchanges messages. Control speaks a line-based text protocol instead and can map a Raw
 * connection to the daemon's id for it.
 */
#include "ryxd/tests/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <limits.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace ryxd_test {

namespace {

// Clamped at 0 because poll takes a negative timeout as "wait forever".
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Folder of this test binary.
std::string own_folder() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string p(self, n > 0 ? static_cast<size_t>(n) : 0);
  return p.substr(0, p.rfind('/') == std::string::npos ? 0 : p.rfind('/'));
}

}  // namespace

Bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Both length bytes count the terminating zero: ("mtype", "L") gives 06, the five letters, 00, 08,
// 02, 4C, 00, which is 11 bytes.
Bytes str_field(const std::string& name, const std::string& value) {
  Bytes f;
  f.push_back(static_cast<uint8_t>(name.size() + 1));
  f.insert(f.end(), name.begin(), name.end());
  f.push_back(0);
  f.push_back(8);
  f.push_back(static_cast<uint8_t>(value.size() + 1));  // tests keep values below 119
  f.insert(f.end(), value.begin(), value.end());
  f.push_back(0);
  return f;
}

// Each token's length byte counts itself and the trailing zero, and the leading 16-bit total
// counts its own two bytes and the token count. "a.b" becomes 00 09 02, 03 61 00, 03 62 00. An
// empty string still yields one empty token, 02 00.
Bytes subject_wire(const std::string& dotted) {
  Bytes toks;
  uint8_t count = 0;
  size_t start = 0;
  while (true) {
    size_t dot = dotted.find('.', start);
    std::string tok = dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    toks.push_back(static_cast<uint8_t>(tok.size() + 2));
    toks.insert(toks.end(), tok.begin(), tok.end());
    toks.push_back(0);
    ++count;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  size_t total = toks.size() + 3;
  Bytes w = {static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), count};
  w.insert(w.end(), toks.begin(), toks.end());
  return w;
}

Bytes subj_field(const std::string& name, const std::string& dotted) {
  Bytes f;
  f.push_back(static_cast<uint8_t>(name.size() + 1));
  f.insert(f.end(), name.begin(), name.end());
  f.push_back(0);
  // No separate size byte follows these two, as the subject starts with its own 16-bit length.
  f.push_back(2);
  f.push_back(121);
  Bytes w = subject_wire(dotted);
  f.insert(f.end(), w.begin(), w.end());
  return f;
}

// The length word includes the 8 header bytes, which read_msg relies on too. For listen_msg("a")
// the fields take 11 + 13 bytes, so the length is 32.
Bytes message(std::initializer_list<Bytes> fields) {
  Bytes body = cat(fields);
  return cat({be32(static_cast<uint32_t>(body.size() + 8)), be32(0x9955EEAA), body});
}

Bytes listen_msg(const std::string& subject) { return message({str_field("mtype", "L"), subj_field("sub", subject)}); }
Bytes cancel_msg(const std::string& subject) { return message({str_field("mtype", "C"), subj_field("sub", subject)}); }
Bytes data_msg(const std::string& subject, const std::string& text) {
  return message({str_field("mtype", "D"), subj_field("sub", subject), str_field("data", text)});
}
Bytes identify_msg() {
  return message({str_field("mtype", "I"), str_field("userid", "tester"), str_field("service", ""),
                  str_field("network", "")});
}

// Returns once the daemon has printed its first line, closed its output or used up kTimeoutMs. The
// ports are assigned only if that line parses.
DaemonProcess::DaemonProcess(std::vector<std::string> args, bool capture_log) {
  bool has_listen = false;
  for (const auto& a : args) has_listen = has_listen || a == "-listen";
  // Port 0 lets the system pick a free port, so the real numbers must be read back from the
  // daemon's output.
  if (!has_listen) args.insert(args.begin(), {"-listen", "tcp:0"});
  args.insert(args.end(), {"-control", "tcp:0"});
  std::string program = own_folder() + "/ryxd";
  bool next_to_us = access(program.c_str(), X_OK) == 0;
  int pipefd[2];
  if (pipe(pipefd) != 0) return;
  int logfd[2] = {-1, -1};
  if (capture_log && pipe(logfd) != 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  if (capture_log) {
    posix_spawn_file_actions_adddup2(&fa, logfd[1], 2);
    posix_spawn_file_actions_addclose(&fa, logfd[0]);
  }
  std::vector<char*> argv;
  std::string prog = "ryxd";
  argv.push_back(prog.data());
  // These pointers refer to the strings in args, which must not change until the spawn call has
  // returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = next_to_us ? posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ)
                      : posix_spawnp(&pid, "ryxd", &fa, nullptr, argv.data(), environ);
  // The parent must drop its write ends, or a daemon that dies early would never show up as end of
  // file on the pipes.
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (capture_log) {
    ::close(logfd[1]);
    log_fd_ = logfd[0];
  }
  // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) {
    ::close(pipefd[0]);
    if (next_to_us)
      ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
    else
      ADD_FAILURE() << "ryxd was found neither next to the test binary (" << own_folder()
                    << ") nor on PATH: " << std::strerror(rc) << "; build the ryxd target first";
    return;
  }
  // Stored before the wait, so the destructor ends and reaps the child even if no line ever
  // arrives.
  pid_ = pid;
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  // A pipe may deliver the line in pieces, so reads are joined until a newline, all under one
  // deadline.
  while (line.find('\n') == std::string::npos) {
    pollfd p{pipefd[0], POLLIN, 0};
    if (poll(&p, 1, remaining_ms(deadline)) <= 0) break;
    char buf[256];
    ssize_t r = ::read(pipefd[0], buf, sizeof buf);
    if (r <= 0) break;
    line.append(buf, static_cast<size_t>(r));
  }
  ::close(pipefd[0]);
  unsigned p1 = 0, p2 = 0;
  if (std::sscanf(line.c_str(), "ryxd listening on tcp:%u control tcp:%u", &p1, &p2) == 2) {
    port_ = static_cast<uint16_t>(p1);
    control_port_ = static_cast<uint16_t>(p2);
  }
}

DaemonProcess::~DaemonProcess() {
  // The log pipe stays open until the daemon has exited, so its last log writes still have a
  // reader.
  stop();
  if (log_fd_ >= 0) ::close(log_fd_);
}

// Returns everything captured so far, not just the new part. It waits the full wait_ms unless the
// daemon closes its end; 0 just drains what is already there.
std::string DaemonProcess::log(int wait_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (log_fd_ >= 0) {
    pollfd p{log_fd_, POLLIN, 0};
    if (poll(&p, 1, remaining_ms(deadline)) <= 0) break;
    char buf[4096];
    ssize_t r = ::read(log_fd_, buf, sizeof buf);
    if (r <= 0) break;
    log_.append(buf, static_cast<size_t>(r));
  }
  return log_;
}

void DaemonProcess::stop() {
  // Makes repeated calls harmless, and keeps kill away from 0 and -1, which address whole groups
  // of processes.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

Raw::~Raw() { close(); }

void Raw::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Raw::connect(uint16_t port) {
  close();
  // SOCK_CLOEXEC keeps a daemon spawned later from inheriting the socket, which would hold the
  // connection open after close().
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close();
    return false;
  }
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Bounds a send to a peer that has stopped reading; write then returns false. Whole seconds
  // only, and a zero timeval would mean no limit.
  timeval tv{kTimeoutMs / 1000, 0};
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return true;
}

uint16_t Raw::local_port() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// Loops because send may accept only part of the data. MSG_NOSIGNAL turns a closed peer into a
// false result instead of a SIGPIPE that kills the test. After false, some bytes may already have
// been sent.
bool Raw::write(const Bytes& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t w = send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

// Returns fewer than n bytes on timeout, end of stream or error. It never takes more than n, so
// the following message stays in the socket.
Bytes Raw::read(size_t n, int timeout_ms) {
  Bytes out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.size() < n) {
    pollfd p{fd_, POLLIN, 0};
    int pr = poll(&p, 1, remaining_ms(deadline));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) break;
    uint8_t buf[65536];
    ssize_t r = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

// Returns whatever one recv delivers, possibly ending mid-message. Empty can mean timeout, close
// or error.
Bytes Raw::read_some(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  int pr;
  do {
    pr = poll(&p, 1, timeout_ms);
  } while (pr < 0 && errno == EINTR);
  if (pr <= 0) return {};
  uint8_t buf[65536];
  ssize_t r = recv(fd_, buf, sizeof buf, 0);
  if (r <= 0) return {};
  return Bytes(buf, buf + r);
}

Bytes Raw::read_msg(int timeout_ms) {
  Bytes h = read(8, timeout_ms);
  if (h.size() < 8) return {};
  uint32_t len = (uint32_t(h[0]) << 24) | (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | h[3];
  // Without this, len - 8 would wrap: 4 - 8 is 4294967292 unsigned. The caller gets the bare
  // header to inspect.
  if (len < 8) return h;
  // The body gets a fresh timeout, so the whole call can take twice timeout_ms.
  Bytes body = read(len - 8, timeout_ms);
  if (body.size() != len - 8) return {};
  return cat({h, body});
}

// Discards pending data until the peer's close shows, so read anything still needed beforehand.
// False means the time ran out first.
bool Raw::closed(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    pollfd p{fd_, POLLIN, 0};
    int pr = poll(&p, 1, remaining_ms(deadline));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) return false;
    uint8_t buf[4096];
    ssize_t r = recv(fd_, buf, sizeof buf, 0);
    if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
    if (r < 0 && errno != EINTR) return true;
  }
}

// MSG_PEEK leaves a waiting byte in place. A closed connection makes recv return 0, so the result
// is false there too.
bool Raw::nothing_waiting() {
  uint8_t b;
  ssize_t r = recv(fd_, &b, 1, MSG_DONTWAIT | MSG_PEEK);
  return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The daemon speaks first: its 12 bytes must match exactly before the answer is sent, and the
// 64-byte reply decides the outcome.
bool handshake_v4(Raw& c) {
  Bytes v = c.read(12);
  if (v != cat({be32(0), be32(4), be32(0)})) return false;
  if (!c.write(cat({be32(0), be32(4), be32(1)}))) return false;
  Bytes ext = c.read(64);
  return ext.size() == 64 && ext[3] == 1;  // kind 1: accept
}

Bytes identify(Raw& c) {
  if (!c.write(identify_msg())) return {};
  return c.read_msg();
}

// Collects lines up to "ok" or one starting with "error", which goes to status and not into the
// result. If the connection goes quiet first, status stays empty and the lines so far are
// returned. Bytes after the final line remain in buf_ for the next call.
std::vector<std::string> Control::command(const std::string& line, std::string* status) {
  std::vector<std::string> lines;
  if (status) status->clear();
  if (!raw_.write(Bytes(line.begin(), line.end())) || !raw_.write({'\n'})) return lines;
  while (true) {
    size_t nl;
    while ((nl = buf_.find('\n')) != std::string::npos) {
      std::string l = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (l == "ok" || l.compare(0, 5, "error") == 0) {
        if (status) *status = l;
        return lines;
      }
      lines.push_back(l);
    }
    Bytes more = raw_.read_some();
    if (more.empty()) return lines;
    buf_.append(more.begin(), more.end());
  }
}

uint32_t Control::id_of(const Raw& c) {
  // The colon and space pin down the whole number, so port 4000 matches neither 40001 nor 14000.
  std::string suffix = ":" + std::to_string(c.local_port()) + " ";
  for (const auto& l : command("list")) {
    // stoul reads the number at the start of the line and stops at the first non-digit. No
    // matching line gives 0.
    if (l.find(suffix) != std::string::npos) return static_cast<uint32_t>(std::stoul(l));
  }
  return 0;
}

std::string hex(const Bytes& b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

}  // namespace ryxd_test
