#include "ryxd/ryxd_daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace ryxd {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kControlLineMax = 16 * 1024 * 1024;
constexpr size_t kSentLogMax = 1024 * 1024;  // per connection
constexpr size_t kClosedLogsKept = 64;
// Accepts paused after a failure for the first pause, doubling up to the last.
constexpr int kAcceptPauseFirstMs = 100;
constexpr int kAcceptPauseMaxMs = 1000;

// Transport type and queue size limit of the records the daemon sends.
constexpr uint32_t kTransportType = 2;
constexpr uint32_t kQueueLimit = 0x4000000;
// Limit of messages waiting to be written that an older-version daemon
// announces in its information record.
constexpr uint16_t kV3PendingLimit = 2000;

enum : uint32_t { kExtRefuse = 0, kExtAccept = 1, kExtProposal = 2, kExtCounter = 3 };

Bytes version_record(uint32_t first, uint32_t version) {
  Bytes b(12, 0);
  set_u32(&b[0], first);
  set_u32(&b[4], version);
  return b;
}

Bytes ext_record(uint32_t kind) {
  Bytes b(64, 0);
  set_u32(&b[0], kind);
  set_u32(&b[4], kTransportType);
  set_u16(&b[14], 1);
  set_u32(&b[20], kQueueLimit);
  set_u32(&b[24], kQueueLimit);
  return b;
}

Bytes info_record() {
  Bytes b(64, 0);
  set_u32(&b[0], kTransportType);
  set_u16(&b[8], kV3PendingLimit);
  set_u16(&b[10], 2);
  set_u32(&b[16], kQueueLimit);
  set_u32(&b[20], kQueueLimit);
  return b;
}

// Longest field name an advisory field may have (its length byte counts
// the terminating zero).
constexpr size_t kMaxFieldName = 127;

const Tokens& connected_advisory_subject() {
  static const Tokens t = {"_RYX", "INFO", "SYSTEM", "RYXD", "CONNECTED"};
  return t;
}

// A "D" message on an advisory subject "_RYX.CLASS.SOURCE.NAME..." whose
// "data" is the advisory: "ADV_CLASS", "ADV_SOURCE", "ADV_NAME" (the tokens
// after the source), then the extra string fields in order.
Bytes advisory_message(const Tokens& subject, const std::vector<std::pair<std::string, std::string>>& extra) {
  MsgWriter adv;
  adv.add_string("ADV_CLASS", subject[1]);
  adv.add_string("ADV_SOURCE", subject[2]);
  std::string name;
  for (size_t i = 3; i < subject.size(); ++i) name += (i > 3 ? "." : "") + subject[i];
  adv.add_string("ADV_NAME", name);
  for (const auto& field : extra) adv.add_string(field.first, field.second);
  MsgWriter m;
  m.add_string("mtype", "D");
  m.add_subject("sub", subject);
  m.add_msg("data", adv.finish());
  return m.finish();
}

Bytes connected_advisory() { return advisory_message(connected_advisory_subject(), {}); }

bool parse_uint(const std::string& s, unsigned long long max, unsigned long long* out) {
  if (s.empty() || s.size() > 19) return false;
  unsigned long long v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + static_cast<unsigned>(ch - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

// "tcp:PORT" or "tcp:HOST:PORT"; the host (at most 127 characters) is
// resolved to a dotted IPv4 address.
bool parse_tcp(const std::string& text, bool allow_host, std::string* host, uint16_t* port,
               std::string* error) {
  if (text.compare(0, 4, "tcp:") != 0) {
    *error = "address must start with tcp: (" + text + ")";
    return false;
  }
  std::string rest = text.substr(4);
  std::string port_text = rest;
  size_t colon = rest.rfind(':');
  if (colon != std::string::npos) {
    if (!allow_host) {
      *error = "this address takes a port only (" + text + ")";
      return false;
    }
    std::string name = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
    if (name.empty() || name.size() > 127) {
      *error = "bad host in " + text;
      return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) {
      *error = "cannot resolve host " + name;
      return false;
    }
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof buf);
    freeaddrinfo(res);
    *host = buf;
  }
  unsigned long long v;
  if (!parse_uint(port_text, 65535, &v)) {
    *error = "bad port in " + text;
    return false;
  }
  *port = static_cast<uint16_t>(v);
  return true;
}

int listen_on(const std::string& host, uint16_t port, uint16_t* bound, std::string* error) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    close(fd);
    *error = "bad address " + host;
    return -1;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 128) != 0) {
    *error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *bound = ntohs(sa.sin_port);
  return fd;
}

std::string to_hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = digits[p[i] >> 4];
    s[2 * i + 1] = digits[p[i] & 15];
  }
  return s;
}

bool from_hex(const std::string& s, Bytes* out) {
  if (s.size() % 2) return false;
  auto nib = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = nib(s[i]), lo = nib(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return true;
}

// "%XX" stands for the byte XX; false on a broken escape.
bool unescape(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    Bytes b;
    if (i + 2 >= text.size() || !from_hex(text.substr(i + 1, 2), &b)) return false;
    out->push_back(static_cast<char>(b[0]));
    i += 2;
  }
  return true;
}

const char* state_name(int s) {
  static const char* names[] = {"version", "extreply", "info", "stream", "closing"};
  return names[s];
}

}  // namespace

const char* usage_text() {
  return "usage: ryxd -listen tcp:PORT | -listen tcp:HOST:PORT [options]\n"
         "  -listen tcp:[HOST:]PORT  where clients connect (default host 127.0.0.1;\n"
         "                           port 0 picks a free port, printed at start-up)\n"
         "options for tests:\n"
         "  -handshake MODE   v4 (default): version 4, extended record accepted at once\n"
         "                    proposal: version 4, proposal, client's answer, accept\n"
         "                    v3: version 3; refuses extended records, so the client\n"
         "                        falls back to version 3 and information records\n"
         "                    refuse: version 4, extended record of kind refuse\n"
         "                    refuse-record: version record with first word 1\n"
         "                    version5: version record with version 5\n"
         "                    silent: accept the connection and send nothing\n"
         "  -answer MODE      how \"I\" is answered: address (default), none, or a\n"
         "                    number sent as the \"error\" field\n"
         "  -ping SECONDS     send a ping on a connection idle that long (default never)\n"
         "  -write-limit N    bytes that may wait to be written to one connection before\n"
         "                    it is dropped as a slow consumer (default 67108864)\n"
         "  -write-total N    bytes that all connections together may hold waiting to\n"
         "                    be written; past it the largest holder is dropped as a\n"
         "                    slow consumer (default 268435456)\n"
         "  -listen-limit N   bytes the listens of one connection may hold; a listen\n"
         "                    past it closes the connection (default 67108864)\n"
         "  -listen-total N   ... and of all connections together (default 268435456)\n"
         "  -handshake-limit MS  a connection that has not finished its records within\n"
         "                    MS milliseconds is closed (default 10000; 0: no limit)\n"
         "  -read-limit N     bytes that all connections together may hold in partly\n"
         "                    read messages; past it the largest holder is closed\n"
         "                    (default 268435456)\n"
         "  -batch-wait US    under sustained load, wait US microseconds after a round\n"
         "                    so that the next one reads and writes more at once\n"
         "                    (default 50; 0: never)\n"
         "  -batch-rate N     ... only while the recent rate is at least N messages\n"
         "                    per second (default 50000; 0: at any rate)\n"
         "  -users own|all    local peers served: own (default): those run by this\n"
         "                    daemon's user or root; all: those of every local user\n"
         "                    (peers from other hosts are served either way)\n"
         "  -control tcp:PORT line-based control socket on 127.0.0.1 (port 0: free port)\n"
         "control commands (one per line; each reply ends with \"ok\" or \"error ...\"):\n"
         "  list | peers | pause ID | resume ID | drop ID | inject ID HEX | sent ID\n"
         "  advise ID SUBJECT [NAME=VALUE ...]\n";
}

namespace {

// The limit in bytes an option sets, or null for another option.
size_t* byte_option(Options* opts, const std::string& opt) {
  const std::pair<const char*, size_t*> options[] = {
      {"-write-limit", &opts->write_limit},   {"-write-total", &opts->write_total},
      {"-read-limit", &opts->read_limit},     {"-listen-limit", &opts->listen_limit},
      {"-listen-total", &opts->listen_total},
  };
  for (const auto& o : options)
    if (opt == o.first) return o.second;
  return nullptr;
}

}  // namespace

bool parse_args(int argc, const char* const* argv, Options* opts, std::string* error) {
  bool have_listen = false;
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    if (i + 1 >= argc) {
      *error = "missing value after " + opt;
      return false;
    }
    std::string val = argv[++i];
    unsigned long long v = 0;
    // The value as a number up to max (0 refused unless zero_ok).
    auto number = [&](unsigned long long max, bool zero_ok) {
      if (parse_uint(val, max, &v) && (zero_ok || v != 0)) return true;
      *error = "bad " + opt + " " + val;
      return false;
    };
    if (opt == "-listen") {
      if (!parse_tcp(val, true, &opts->listen_host, &opts->listen_port, error)) return false;
      have_listen = true;
    } else if (opt == "-handshake") {
      static const std::pair<const char*, Handshake> modes[] = {
          {"v4", Handshake::kV4},
          {"proposal", Handshake::kProposal},
          {"v3", Handshake::kV3},
          {"refuse", Handshake::kRefuse},
          {"refuse-record", Handshake::kRefuseRecord},
          {"version5", Handshake::kWrongVersion},
          {"silent", Handshake::kSilent},
      };
      bool found = false;
      for (const auto& m : modes) {
        if (val == m.first) {
          opts->handshake = m.second;
          found = true;
        }
      }
      if (!found) {
        *error = "unknown handshake mode " + val;
        return false;
      }
    } else if (opt == "-answer") {
      if (val == "address") {
        opts->answer = Answer::kAddress;
      } else if (val == "none") {
        opts->answer = Answer::kNone;
      } else if (parse_uint(val, 0x7FFFFFFF, &v)) {
        opts->answer = Answer::kError;
        opts->answer_error = static_cast<int32_t>(v);
      } else {
        *error = "bad -answer " + val;
        return false;
      }
    } else if (opt == "-ping") {
      if (!number(86400, false)) return false;
      opts->ping_seconds = static_cast<int>(v);
    } else if (size_t* bytes = byte_option(opts, opt)) {
      if (!number(opt == "-write-limit" ? 1ull << 32 : 1ull << 40, false)) return false;
      *bytes = static_cast<size_t>(v);
    } else if (opt == "-handshake-limit") {
      if (!number(86400000, true)) return false;
      opts->handshake_limit_ms = static_cast<int>(v);
    } else if (opt == "-batch-wait") {
      if (!number(10000, true)) return false;
      opts->batch_wait_us = static_cast<int>(v);
    } else if (opt == "-batch-rate") {
      if (!number(1ull << 40, true)) return false;
      opts->batch_rate = v;
    } else if (opt == "-users") {
      if (val == "own") {
        opts->all_users = false;
      } else if (val == "all") {
        opts->all_users = true;
      } else {
        *error = "bad -users " + val;
        return false;
      }
    } else if (opt == "-control") {
      std::string host;
      if (!parse_tcp(val, false, &host, &opts->control_port, error)) return false;
      opts->control = true;
    } else {
      *error = "unknown option " + opt;
      return false;
    }
  }
  if (!have_listen) {
    *error = "-listen is required";
    return false;
  }
  return true;
}

int BatchGate::after_round(int64_t now_ns, uint64_t messages) {
  constexpr int64_t kWindowNs = 1000000;
  if (window_start_ns_ < 0) window_start_ns_ = now_ns;
  window_messages_ += messages;
  int64_t span = now_ns - window_start_ns_;
  if (span >= kWindowNs) {
    rate_ = static_cast<double>(window_messages_) * 1e9 / static_cast<double>(span);
    window_start_ns_ = now_ns;
    window_messages_ = 0;
  }
  if (wait_us_ <= 0 || messages < 2 || rate_ < static_cast<double>(min_rate_)) return 0;
  return wait_us_;
}

void InBuf::reserve(size_t n) {
  if (n <= cap_) return;
  std::unique_ptr<uint8_t[]> q(new uint8_t[n]);  // not filled: read into
  if (size_ > 0) std::memcpy(q.get(), p_.get(), size_);
  p_ = std::move(q);
  cap_ = n;
}

void InBuf::erase_front(size_t n) {
  if (n >= size_) {
    size_ = 0;
    return;
  }
  std::memmove(p_.get(), p_.get() + n, size_ - n);
  size_ -= n;
}

Daemon::Daemon(const Options& opts)
    : opts_(opts), batch_(opts.batch_wait_us, opts.batch_rate) {}

Daemon::~Daemon() {
  for (auto& kv : conns_) close(kv.second->fd);
  for (auto& ctl : ctls_) close(ctl->fd);
  if (listen_fd_ >= 0) close(listen_fd_);
  if (control_fd_ >= 0) close(control_fd_);
}

void Daemon::log(const char* fmt, ...) {
  if (!opts_.log) return;
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "ryxd: %s\n", line);
}

bool Daemon::open(std::string* error) {
  if (!opts_.all_users) tables_ = std::make_unique<q3peer::TcpTables>();
  if (opts_.listen) {
    listen_fd_ = listen_on(opts_.listen_host, opts_.listen_port, &port_, error);
    if (listen_fd_ < 0) return false;
  }
  if (opts_.control) {
    control_fd_ = listen_on("127.0.0.1", opts_.control_port, &control_port_, error);
    if (control_fd_ < 0) return false;
  }
  return true;
}

uint32_t Daemon::adopt(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return add_conn(fd);
}

uint32_t Daemon::add_conn(int fd) {
  auto c = std::make_unique<Conn>();
  // Ids wrap after 2^32 connections: one still in use is passed over (its
  // connection stays where the index of listens and the control socket
  // find it by it).
  while (conns_.count(next_id_) != 0)
    if (++next_id_ == 0) next_id_ = 1;
  c->id = next_id_++;
  if (next_id_ == 0) next_id_ = 1;
  c->fd = fd;
  c->last_activity = Clock::now();
  c->handshake_deadline = opts_.handshake_limit_ms > 0
                              ? c->last_activity + std::chrono::milliseconds(opts_.handshake_limit_ms)
                              : Clock::time_point::max();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    std::memcpy(c->peer_addr, &sin->sin_addr, 4);
    std::memcpy(c->peer_port, &sin->sin_port, 2);
  }
  Conn& conn = *c;
  conns_[conn.id] = std::move(c);
  if (opts_.control) {
    sent_[conn.id];
  }
  switch (opts_.handshake) {
    case Handshake::kV4:
    case Handshake::kProposal:
    case Handshake::kRefuse:
      send_bytes(conn, version_record(0, 4));
      break;
    case Handshake::kV3:
      send_bytes(conn, version_record(0, 3));
      break;
    case Handshake::kRefuseRecord:
      send_bytes(conn, version_record(1, 4));
      conn.state = State::kDiscard;
      conn.close_after_flush = true;
      break;
    case Handshake::kWrongVersion:
      send_bytes(conn, version_record(0, 5));
      break;
    case Handshake::kSilent:
      conn.state = State::kDiscard;
      break;
  }
  return conn.id;
}

void Daemon::accept_clients() {
  for (int i = 0; i < 64; ++i) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      accept_failed(errno);
      return;
    }
    accept_succeeded();
    char addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sa.sin_addr, addr, sizeof addr);
    if (!peer_allowed(fd, addr, ntohs(sa.sin_port), "connection")) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint32_t id = add_conn(fd);
    log("connection %u from %s:%u", id, addr, ntohs(sa.sin_port));
  }
}

void Daemon::record(Conn& c, const uint8_t* p, size_t n) {
  if (!opts_.control) return;
  SentLog& l = sent_[c.id];
  l.units.emplace_back(p, p + std::min(n, kSentLogMax));
  l.bytes += l.units.back().size();
  while (l.bytes > kSentLogMax && l.units.size() > 1) {
    l.bytes -= l.units.front().size();
    l.units.pop_front();
  }
}

void Daemon::kill(Conn& c, const char* why) {
  if (c.dead) return;
  c.dead = true;
  // Its memory goes when it is reaped at the end of the round; it no longer
  // counts against the read limit from now on.
  held_total_ -= c.held;
  c.held = 0;
  // Nor does what waited to be written to it: that goes at once.
  Bytes().swap(c.out);
  c.out_off = 0;
  track_out(c);
  log("connection %u: %s; closed", c.id, why);
}

void Daemon::enter_stream(Conn& c) {
  c.state = State::kStream;
  c.handshake_deadline = Clock::time_point::max();
}

void Daemon::end_late_handshakes(Clock::time_point now) {
  for (auto& kv : conns_) {
    Conn& c = *kv.second;
    if (c.dead || now < c.handshake_deadline) continue;
    char why[96];
    std::snprintf(why, sizeof why, "handshake not finished within %d ms", opts_.handshake_limit_ms);
    kill(c, why);
  }
}

// The live connection holding most by the given count: c (counted at *most)
// unless another holds more; *most gets what the one found holds.
Daemon::Conn* Daemon::largest_holder(Conn& c, size_t Conn::*count, size_t* most) {
  Conn* largest = &c;
  for (auto& kv : conns_) {
    Conn& d = *kv.second;
    if (&d != &c && !d.dead && d.*count > *most) {
      largest = &d;
      *most = d.*count;
    }
  }
  return largest;
}

// Before a connection's input buffer grows to the given capacity: while all
// connections together would then hold more than the read limit, the largest
// holder (this connection counted at the new capacity) is closed. False when
// that is this connection.
bool Daemon::hold(Conn& c, size_t capacity) {
  while (held_total_ - c.held + capacity > opts_.read_limit) {
    size_t most = capacity;
    Conn* largest = largest_holder(c, &Conn::held, &most);
    char why[160];
    std::snprintf(why, sizeof why,
                  "largest holder of partly read messages (%zu bytes) at the read limit of %zu bytes",
                  most, opts_.read_limit);
    kill(*largest, why);
    if (largest == &c) return false;
  }
  return true;
}

void Daemon::track(Conn& c) {
  if (c.dead) return;
  size_t now = std::max(c.in.capacity(), c.in_want);
  held_total_ = held_total_ - c.held + now;
  c.held = now;
}

// Queues bytes for a connection; they are written at the end of the round,
// so that a burst of small messages costs few system calls. A connection
// whose queue would pass the write limit is written to first and, if bytes
// still wait and the new ones would pass it, dropped as a slow consumer.
// False when the connection is (or now goes) dead.
bool Daemon::make_room(Conn& c, size_t n) {
  if (c.dead) return false;
  if (c.out.size() - c.out_off + c.lent_bytes + n > opts_.write_limit) {
    flush(c);
    if (c.dead) return false;
    // An empty queue always takes one more message (at most 64 MiB), so a
    // small limit never refuses a consumer that keeps up.
    size_t waiting = c.out.size() - c.out_off + c.lent_bytes;
    if (waiting > 0 && waiting + n > opts_.write_limit) {
      char why[128];
      std::snprintf(why, sizeof why, "slow consumer, %zu bytes waiting", waiting);
      kill(c, why);
      return false;
    }
  }
  return true;
}

void Daemon::send_bytes(Conn& c, const uint8_t* p, size_t n) {
  if (n == 0 || !make_room(c, n)) return;
  copy_lent(c);
  if (c.out_off > 0 && c.out_off >= c.out.size() / 2) {
    c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(c.out_off));
    c.out_off = 0;
  }
  if (c.dead || !grow_out(c, n)) return;
  c.out.insert(c.out.end(), p, p + n);
}

void Daemon::track_out(Conn& c) {
  out_total_ = out_total_ - c.out_held + c.out.capacity();
  c.out_held = c.out.capacity();
}

// Before n more bytes go into a connection's write queue: room for them
// within the write total of all connections, the old room counted too while
// the bytes move over. While the queues together would pass it, the
// connection holding most (this one counted with the new room) is closed as
// a slow consumer. False when that is this connection.
bool Daemon::grow_out(Conn& c, size_t n) {
  if (c.dead) return false;
  size_t need = c.out.size() + n;
  if (need <= c.out.capacity()) return true;
  // Doubling where the total allows, else just the room needed.
  size_t cap = std::max(need, 2 * c.out.capacity());
  if (out_total_ + cap > opts_.write_total) cap = need;
  while (out_total_ + cap > opts_.write_total) {
    size_t most = cap;
    Conn* largest = largest_holder(c, &Conn::out_held, &most);
    char why[160];
    std::snprintf(why, sizeof why, "slow consumer, largest of the write queues (%zu bytes) at the total of %zu bytes",
                  most, opts_.write_total);
    kill(*largest, why);
    if (largest == &c) return false;
  }
  c.out.reserve(cap);
  track_out(c);
  return true;
}

void Daemon::send_lent(Conn& c, const uint8_t* p, size_t n) {
  if (n == 0 || !make_room(c, n)) return;
  if (c.out_off < c.out.size()) {
    send_bytes(c, p, n);  // behind bytes already waiting
    return;
  }
  if (!c.lent.empty()) {
    iovec& last = c.lent.back();
    if (static_cast<const uint8_t*>(last.iov_base) + last.iov_len == p) {
      last.iov_len += n;  // the next message of the same read
      c.lent_bytes += n;
      return;
    }
  }
  c.lent.push_back({const_cast<uint8_t*>(p), n});
  c.lent_bytes += n;
}

// Moves what is still lent into out, in order.
void Daemon::copy_lent(Conn& c) {
  if (c.lent.empty()) return;
  if (!c.dead && grow_out(c, c.lent_bytes)) {
    for (const iovec& v : c.lent) {
      const uint8_t* b = static_cast<const uint8_t*>(v.iov_base);
      c.out.insert(c.out.end(), b, b + v.iov_len);
    }
  }
  c.lent.clear();
  c.lent_bytes = 0;
}

void Daemon::flush(Conn& c) {
  // Lent bytes first (out is empty then): as much as the socket takes, the
  // rest copied into out.
  size_t first = 0;
  while (!c.dead && first < c.lent.size()) {
    int count = static_cast<int>(std::min<size_t>(c.lent.size() - first, IOV_MAX));
    msghdr mh{};
    mh.msg_iov = &c.lent[first];
    mh.msg_iovlen = static_cast<size_t>(count);
    ssize_t w = sendmsg(c.fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) kill(c, std::strerror(errno));
      break;
    }
    c.last_activity = Clock::now();
    size_t left = static_cast<size_t>(w);
    c.lent_bytes -= left;
    while (left > 0 && left >= c.lent[first].iov_len) left -= c.lent[first++].iov_len;
    if (left > 0) {
      c.lent[first].iov_base = static_cast<uint8_t*>(c.lent[first].iov_base) + left;
      c.lent[first].iov_len -= left;
      break;  // the socket is full
    }
  }
  c.lent.erase(c.lent.begin(), c.lent.begin() + static_cast<std::ptrdiff_t>(first));
  if (c.lent.empty()) c.lent_bytes = 0;
  copy_lent(c);
  while (!c.dead && c.out_off < c.out.size()) {
    ssize_t w = send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) kill(c, std::strerror(errno));
      break;
    }
    c.out_off += static_cast<size_t>(w);
    c.last_activity = Clock::now();
  }
  if (c.out_off == c.out.size()) {
    c.out.clear();
    c.out_off = 0;
    // A queue that grew for a burst gives its room back once written.
    if (c.out.capacity() > kReadChunk) {
      Bytes().swap(c.out);
      track_out(c);
    }
  }
}

// Messages routed from earlier reads have been written or copied by now
// (end of the last round), so the buffer may move.
void Daemon::read_conn(Conn& c) {
  if (c.in_off > 0) {
    c.in.erase_front(c.in_off);
    c.in_off = 0;
  }
  size_t old = c.in.size();
  size_t want = std::max(old + kReadChunk, c.in_want);
  if (c.in.capacity() < want) {
    if (!hold(c, want)) return;
    c.in.reserve(want);
    track(c);
  }
  ssize_t r = recv(c.fd, c.in.data() + old, c.in.capacity() - old, MSG_DONTWAIT);
  if (r <= 0) {
    if (r == 0) {
      kill(c, "closed by peer");
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      kill(c, std::strerror(errno));
    }
    return;
  }
  c.in.grow(static_cast<size_t>(r));
  c.last_activity = Clock::now();
  process_input(c);
}

void Daemon::process_input(Conn& c) {
  while (!c.dead && !c.paused) {
    bool more = c.state == State::kStream ? stream_step(c) : handshake_step(c);
    if (!more) break;
  }
  // The bytes stay where they are until the end of the round (messages
  // routed from them are written from there); room taken for a large
  // message goes back then.
  track(c);
}

bool Daemon::handshake_step(Conn& c) {
  size_t avail = c.in.size() - c.in_off;
  const uint8_t* p = c.in.data() + c.in_off;
  switch (c.state) {
    case State::kDiscard:
      c.in_off = c.in.size();
      return false;
    case State::kVersion: {
      if (avail < 12) return false;
      record(c, p, 12);
      uint32_t first = get_u32(p), version = get_u32(p + 4);
      c.in_off += 12;
      if (first != 0) {
        kill(c, "bad version record");
        return false;
      }
      switch (opts_.handshake) {
        case Handshake::kV4:
        case Handshake::kProposal:
          if (version == 4) {
            if (opts_.handshake == Handshake::kV4) {
              send_bytes(c, ext_record(kExtAccept));
              enter_stream(c);
            } else {
              send_bytes(c, ext_record(kExtProposal));
              c.state = State::kExtReply;
            }
          } else if (version == 3) {
            c.state = State::kInfo;
          } else {
            kill(c, "unknown protocol version");
            return false;
          }
          return true;
        case Handshake::kV3:
          if (version == 3) {
            c.state = State::kInfo;
            return true;
          }
          // Refuse the extended negotiation; the client comes back with a
          // second connection at version 3.
          send_bytes(c, ext_record(kExtRefuse));
          break;
        case Handshake::kRefuse:
          send_bytes(c, ext_record(kExtRefuse));
          break;
        default:
          kill(c, "handshake ended by test mode");
          return false;
      }
      c.state = State::kDiscard;
      c.close_after_flush = true;
      return true;
    }
    case State::kExtReply: {
      if (avail < 64) return false;
      record(c, p, 64);
      uint32_t kind = get_u32(p);
      c.in_off += 64;
      if (kind != kExtAccept && kind != kExtCounter) {
        kill(c, "proposal refused by client");
        return false;
      }
      send_bytes(c, ext_record(kExtAccept));
      enter_stream(c);
      return true;
    }
    case State::kInfo: {
      if (avail < 64) return false;
      record(c, p, 64);
      c.in_off += 64;
      send_bytes(c, info_record());
      enter_stream(c);
      return true;
    }
    case State::kStream:
      break;
  }
  return false;
}

bool Daemon::stream_step(Conn& c) {
  size_t avail = c.in.size() - c.in_off;
  if (avail < 8) return false;
  const uint8_t* p = c.in.data() + c.in_off;
  uint32_t len = get_u32(p), magic = get_u32(p + 4);
  if (len == 0 && magic == 0) {
    // Zero record: answer with our own and close once it is written.
    record(c, p, 8);
    c.in_off += 8;
    static const uint8_t zero[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    send_bytes(c, zero, 8);
    c.state = State::kDiscard;
    c.close_after_flush = true;
    log("connection %u: zero record", c.id);
    return false;
  }
  if (magic != kMsgMagic || len < 8 || len > kMaxMessage) {
    record(c, p, 8);
    char why[96];
    std::snprintf(why, sizeof why, "bad header (length %u, magic 0x%08X)", len, magic);
    kill(c, why);
    return false;
  }
  if (avail < len) {
    // Room for the whole message and one more read, so that it is read
    // without moving again; within the read limit of all connections. The
    // room is taken at the next read (this buffer may not move before the
    // end of the round).
    size_t want = len + kReadChunk;
    if (c.in_want < want && std::max(c.in.capacity(), c.in_want) < want) {
      if (!hold(c, want)) return false;
      c.in_want = want;
      track(c);
    }
    return false;
  }
  c.in_want = 0;
  if (len == 8) {
    record(c, p, 8);  // ping
  } else {
    handle_message(c, p, len);
  }
  c.in_off += len;
  return true;
}

void Daemon::handle_message(Conn& c, const uint8_t* msg, size_t n) {
  record(c, msg, n);
  MsgReader r(msg, n);
  Field f;
  bool have_mtype = false, have_sub = false;
  std::string_view mtype;
  Field sub;
  while (r.next(&f)) {
    if (!have_mtype && f.name == "mtype" && f.type == kTypeString) {
      mtype = string_value(f);
      have_mtype = true;
    } else if (!have_sub && f.name == "sub" && f.type == kTypeSubject) {
      sub = f;
      have_sub = true;
    }
  }
  if (r.malformed() || !have_mtype) {
    log("connection %u: malformed message of %zu bytes ignored", c.id, n);
    return;
  }
  if (mtype == "I") {
    answer_identify(c);
    return;
  }
  if (mtype != "L" && mtype != "C" && mtype != "D") {
    log("connection %u: message type \"%.*s\" ignored", c.id, static_cast<int>(std::min<size_t>(mtype.size(), 16)),
        mtype.data());
    return;
  }
  TokenViews& subject = subject_;
  if (!have_sub || !parse_subject(sub.data, sub.size, &subject) || subject.empty()) {
    log("connection %u: \"%.*s\" without a usable subject ignored", c.id, static_cast<int>(mtype.size()),
        mtype.data());
    return;
  }
  size_t wire_len = get_u16(sub.data);
  if (mtype == "L") {
    add_listen(c, Tokens(subject.begin(), subject.end()), sub.data, wire_len);
  } else if (mtype == "C") {
    cancel_listen(c, sub.data, wire_len);
  } else {
    ++round_messages_;
    route(sub.data, wire_len, msg, n);
  }
}

void Daemon::answer_identify(Conn& c) {
  if (opts_.answer == Answer::kNone) return;
  MsgWriter data;
  if (opts_.answer == Answer::kError) {
    data.add_i32("error", opts_.answer_error);
  } else {
    data.add_ip("ipaddr", c.peer_addr, 4);
    data.add_ip("ipport", c.peer_port, 2);
  }
  MsgWriter m;
  m.add_string("mtype", "R");
  m.add_msg("data", data.finish());
  send_bytes(c, m.finish());
}

// What a distinct pattern of a connection is counted at: twice its wire form
// (the connection's count and the index's tokens), a fixed cost for its
// entries in the connection's table and the index and for its first two
// nodes of the index, and a node for each token beyond those (a pattern of
// many tokens makes as many nodes), allocator overhead included.
namespace {

constexpr size_t kListenCost = 768;
constexpr size_t kListenTokenCost = 768;

size_t listen_cost(size_t wire_len, size_t tokens) {
  return 2 * wire_len + kListenCost + (tokens > 2 ? tokens - 2 : 0) * kListenTokenCost;
}

}  // namespace

void Daemon::add_listen(Conn& c, const Tokens& pattern, const uint8_t* wire, size_t wire_len) {
  std::string key(reinterpret_cast<const char*>(wire), wire_len);
  auto found = c.listens.find(key);
  if (found != c.listens.end()) {
    if (found->second != UINT32_MAX) ++found->second;
    return;
  }
  size_t cost = listen_cost(wire_len, pattern.size());
  if (c.listen_bytes + cost > opts_.listen_limit || listen_bytes_ + cost > opts_.listen_total) {
    char why[160];
    std::snprintf(why, sizeof why, "listens past the limit (%zu bytes for this connection, %zu for all)",
                  opts_.listen_limit, opts_.listen_total);
    kill(c, why);
    return;
  }
  c.listens.emplace(std::move(key), 1);
  c.listen_bytes += cost;
  listen_bytes_ += cost;
  index_add(c, subject_);
  // A new pattern: the connected advisory when it covers that subject.
  if (subject_matches(pattern, connected_advisory_subject())) {
    static const Bytes adv = connected_advisory();
    send_bytes(c, adv);
  }
}

void Daemon::cancel_listen(Conn& c, const uint8_t* wire, size_t wire_len) {
  std::string key(reinterpret_cast<const char*>(wire), wire_len);
  auto found = c.listens.find(key);
  if (found == c.listens.end() || --found->second != 0) return;
  c.listens.erase(found);
  size_t cost = listen_cost(wire_len, subject_.size());
  c.listen_bytes -= cost;
  listen_bytes_ -= cost;
  index_remove(c, subject_);
}

// Takes every listen of a connection out of the index (it is going).
void Daemon::drop_listens(Conn& c) {
  for (const auto& kv : c.listens) {
    const uint8_t* wire = reinterpret_cast<const uint8_t*>(kv.first.data());
    if (parse_subject(wire, kv.first.size(), &pattern_)) index_remove(c, pattern_);
  }
  c.listens.clear();
  listen_bytes_ -= c.listen_bytes;
  c.listen_bytes = 0;
}

void Daemon::index_add(Conn& c, const TokenViews& pattern) {
  Node* node = &listen_root_;
  size_t last = pattern.size() - 1;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const std::string_view t = pattern[i];
    if (i == last && t == ">") {
      node->rest.push_back(&c);
      return;
    }
    if (t == "*") {
      if (!node->star) node->star = std::make_unique<Node>();
      node = node->star.get();
      continue;
    }
    if (!node->children) node->children = std::make_unique<std::unordered_map<std::string, Node>>();
    node = &(*node->children)[std::string(t)];
  }
  node->here.push_back(&c);
}

void Daemon::index_remove(Conn& c, const TokenViews& pattern) {
  // The path down, then the connection out of its list, then nodes left
  // empty out of their parents, deepest first.
  Node* path[256];
  size_t depth = 0;
  Node* node = &listen_root_;
  path[depth++] = node;
  std::vector<Conn*>* list = nullptr;
  size_t last = pattern.size() - 1;
  for (size_t i = 0; i < pattern.size() && !list; ++i) {
    const std::string_view t = pattern[i];
    if (i == last && t == ">") {
      list = &node->rest;
      break;
    }
    Node* next = nullptr;
    if (t == "*") {
      next = node->star.get();
    } else if (node->children) {
      token_.assign(t.data(), t.size());
      auto it = node->children->find(token_);
      if (it != node->children->end()) next = &it->second;
    }
    if (next == nullptr) return;
    node = next;
    path[depth++] = node;
  }
  if (!list) list = &node->here;
  auto it = std::find(list->begin(), list->end(), &c);
  if (it == list->end()) return;
  *it = list->back();
  list->pop_back();
  if (list->empty()) list->shrink_to_fit();
  for (size_t d = depth - 1; d > 0 && path[d]->empty(); --d) {
    Node* parent = path[d - 1];
    const std::string_view t = pattern[d - 1];
    if (t == "*" && parent->star.get() == path[d]) {
      parent->star.reset();
    } else if (parent->children) {
      token_.assign(t.data(), t.size());
      parent->children->erase(token_);
      if (parent->children->empty()) parent->children.reset();
    }
  }
}

void Daemon::route_to(const std::vector<Conn*>& conns, const uint8_t* msg, size_t n) {
  for (Conn* d : conns) {
    if (d->routed == route_seq_) continue;  // once per connection
    d->routed = route_seq_;
    if (!d->dead && d->state == State::kStream) send_lent(*d, msg, n);
  }
}

void Daemon::route_node(const Node& node, size_t level, const uint8_t* msg, size_t n) {
  if (level == subject_.size()) {
    route_to(node.here, msg, n);
    return;
  }
  route_to(node.rest, msg, n);  // one or more tokens follow
  if (node.children) {
    token_.assign(subject_[level].data(), subject_[level].size());
    auto it = node.children->find(token_);
    if (it != node.children->end()) route_node(it->second, level + 1, msg, n);
  }
  if (node.star) route_node(*node.star, level + 1, msg, n);
}

// subject_ holds the subject's tokens; the message stays in the sender's
// input buffer until the end of the round and is written from there.
void Daemon::route(const uint8_t* /*wire*/, size_t /*wire_len*/, const uint8_t* msg, size_t n) {
  ++route_seq_;
  route_node(listen_root_, 0, msg, n);
}

void Daemon::send_pings(Clock::time_point now) {
  if (opts_.ping_seconds <= 0) return;
  static const uint8_t ping[8] = {0, 0, 0, 8, 0x99, 0x55, 0xEE, 0xAA};
  auto interval = std::chrono::seconds(opts_.ping_seconds);
  for (auto& kv : conns_) {
    Conn& c = *kv.second;
    if (c.dead || c.state != State::kStream || now - c.last_activity < interval) continue;
    c.last_activity = now;
    send_bytes(c, ping, 8);
  }
}

void Daemon::adopt_control(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  auto ctl = std::make_unique<Ctl>();
  ctl->fd = fd;
  ctls_.push_back(std::move(ctl));
}

void Daemon::accept_control() {
  for (int i = 0; i < 16; ++i) {
    int fd = accept4(control_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      accept_failed(errno);
      return;
    }
    accept_succeeded();
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    char addr[INET_ADDRSTRLEN] = "?";
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
      inet_ntop(AF_INET, &sa.sin_addr, addr, sizeof addr);
    if (!peer_allowed(fd, addr, ntohs(sa.sin_port), "control connection")) continue;
    adopt_control(fd);
  }
}

// A TCP port is open to every local user: a peer on this host is served
// only when its socket belongs to this daemon's user or root (or any user
// with -users all); one whose user cannot be found is refused. Peers from
// other hosts carry no user and are served. A refused peer is closed unread.
bool Daemon::peer_allowed(int fd, const char* addr, unsigned port, const char* what) {
  if (opts_.all_users) return true;
  long uid = -1;
  // Only the peer's own socket answers: a listener at its port says nothing
  // of who connected from it.
  if (q3peer::TcpPeerOfThisUser(fd, q3peer::PeerSide::kAccepted, true, &uid, tables_.get())) return true;
  ++refused_peers_;
  if (uid < 0) {
    log("%s from %s:%u refused: its user cannot be found", what, addr, port);
  } else {
    log("%s from %s:%u refused: user %ld is neither this daemon's nor root", what, addr, port, uid);
  }
  close(fd);
  return false;
}

// Out of descriptors or memory: the waiting connection stays in the backlog.
// Both listening sockets rest for longer and longer while this lasts (poll
// would report them ready at once), and only the first failure of a run is
// logged.
void Daemon::accept_failed(int err) {
  if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM) return;
  if (accepts_refused_++ == 0) log("accept: %s; pausing accepts", std::strerror(err));
  accept_pause_ms_ =
      accept_pause_ms_ == 0 ? kAcceptPauseFirstMs : std::min(2 * accept_pause_ms_, kAcceptPauseMaxMs);
  accept_pause_until_ = Clock::now() + std::chrono::milliseconds(accept_pause_ms_);
}

void Daemon::accept_succeeded() {
  if (accepts_refused_ == 0) return;
  log("accept: accepting again after %llu failed attempts",
      static_cast<unsigned long long>(accepts_refused_));
  accepts_refused_ = 0;
  accept_pause_ms_ = 0;
}

void Daemon::read_control(Ctl& ctl) {
  char buf[65536];
  ssize_t r = recv(ctl.fd, buf, sizeof buf, MSG_DONTWAIT);
  if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    ctl.dead = true;
    return;
  }
  if (r < 0) return;
  ctl.in.append(buf, static_cast<size_t>(r));
  size_t start = 0, nl;
  while ((nl = ctl.in.find('\n', start)) != std::string::npos) {
    std::string line = ctl.in.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    start = nl + 1;
    if (!line.empty()) control_command(ctl, line);
  }
  ctl.in.erase(0, start);
  if (ctl.in.size() > kControlLineMax) {
    log("control: line too long; closed");
    ctl.dead = true;
  }
  flush_control(ctl);
}

void Daemon::control_command(Ctl& ctl, const std::string& line) {
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t sp = line.find(' ', pos);
    if (sp == std::string::npos) sp = line.size();
    if (sp > pos) words.push_back(line.substr(pos, sp - pos));
    pos = sp + 1;
  }
  if (words.empty()) return;
  const std::string& cmd = words[0];
  if (cmd == "list" && words.size() == 1) {
    for (auto& kv : conns_) {
      Conn& c = *kv.second;
      if (c.dead) continue;
      char addr[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, c.peer_addr, addr, sizeof addr);
      char row[160];
      std::snprintf(row, sizeof row, "%u %s:%u %s %s %zu\n", c.id, addr,
                    static_cast<unsigned>(get_u16(c.peer_port)), state_name(static_cast<int>(c.state)),
                    c.paused ? "paused" : "reading", c.out.size() - c.out_off);
      ctl.out += row;
    }
    ctl.out += "ok\n";
    return;
  }
  if (cmd == "peers" && words.size() == 1) {
    ctl.out += std::to_string(refused_peers_) + " " + std::to_string(q3peer::TcpRecordsRead()) +
               "\nok\n";
    return;
  }
  unsigned long long id = 0;
  bool id_ok = words.size() >= 2 && parse_uint(words[1], UINT32_MAX, &id);
  if (cmd == "sent" && words.size() == 2 && id_ok) {
    auto it = sent_.find(static_cast<uint32_t>(id));
    if (it == sent_.end()) {
      ctl.out += "error no connection " + words[1] + "\n";
      return;
    }
    for (const auto& u : it->second.units) ctl.out += to_hex(u.data(), u.size()) + "\n";
    ctl.out += "ok\n";
    return;
  }
  if (cmd == "advise" && words.size() >= 3 && id_ok) {
    advise(ctl, static_cast<uint32_t>(id), words);
    return;
  }
  bool known = cmd == "pause" || cmd == "resume" || cmd == "drop" || cmd == "inject";
  size_t want = cmd == "inject" ? 3 : 2;
  if (!known || words.size() != want || !id_ok) {
    ctl.out += "error unknown command: " + line.substr(0, 80) + "\n";
    return;
  }
  auto it = conns_.find(static_cast<uint32_t>(id));
  if (it == conns_.end() || it->second->dead) {
    ctl.out += "error no connection " + words[1] + "\n";
    return;
  }
  Conn& c = *it->second;
  if (cmd == "pause") {
    c.paused = true;
  } else if (cmd == "resume") {
    c.paused = false;
    process_input(c);  // bytes read before the pause
    // Its buffer may move at its next read in this round: what was routed
    // from it is written or copied now.
    for (auto& kv : conns_)
      if (!kv.second->lent.empty()) flush(*kv.second);
  } else if (cmd == "drop") {
    kill(c, "dropped by control");
  } else {
    Bytes raw;
    if (!from_hex(words[2], &raw)) {
      ctl.out += "error bad hex\n";
      return;
    }
    send_bytes(c, raw);
  }
  ctl.out += "ok\n";
}

// advise ID SUBJECT [NAME=VALUE ...]: the advisory as the daemon's own
// message to that connection, whether it listens to the subject or not.
void Daemon::advise(Ctl& ctl, uint32_t id, const std::vector<std::string>& words) {
  Tokens subject;
  if (!subject_from_text(words[2], &subject) || subject.size() < 4 || subject[0] != "_RYX") {
    ctl.out += "error not an advisory subject (_RYX.CLASS.SOURCE.NAME)\n";
    return;
  }
  std::vector<std::pair<std::string, std::string>> fields;
  for (size_t i = 3; i < words.size(); ++i) {
    size_t eq = words[i].find('=');
    std::string name, value;
    if (eq == std::string::npos || !unescape(words[i].substr(0, eq), &name) || name.empty() ||
        name.size() > kMaxFieldName || name.find('\0') != std::string::npos ||
        !unescape(words[i].substr(eq + 1), &value)) {
      ctl.out += "error bad field " + words[i].substr(0, 80) + "\n";
      return;
    }
    fields.emplace_back(name, value);
  }
  auto it = conns_.find(id);
  if (it == conns_.end() || it->second->dead) {
    ctl.out += "error no connection " + words[1] + "\n";
    return;
  }
  if (it->second->state != State::kStream) {
    ctl.out += "error connection " + words[1] + " is not in the stream state\n";
    return;
  }
  Bytes m = advisory_message(subject, fields);
  if (m.size() > kMaxMessage) {
    ctl.out += "error advisory too large\n";
    return;
  }
  send_bytes(*it->second, m);
  ctl.out += "ok\n";
}

void Daemon::flush_control(Ctl& ctl) {
  while (!ctl.dead && !ctl.out.empty()) {
    ssize_t w = send(ctl.fd, ctl.out.data(), ctl.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) ctl.dead = true;
      return;
    }
    ctl.out.erase(0, static_cast<size_t>(w));
  }
}

void Daemon::reap() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    Conn& c = *it->second;
    bool flushed = c.out_off == c.out.size();
    if (!c.dead && c.close_after_flush && flushed) {
      log("connection %u: closed after its last record", c.id);
      c.dead = true;
    }
    if (!c.dead) {
      ++it;
      continue;
    }
    close(c.fd);
    held_total_ -= c.held;
    out_total_ -= c.out_held;
    drop_listens(c);
    if (opts_.control) {
      closed_logs_.push_back(c.id);
      while (closed_logs_.size() > kClosedLogsKept) {
        sent_.erase(closed_logs_.front());
        closed_logs_.pop_front();
      }
    }
    it = conns_.erase(it);
  }
  ctls_.erase(std::remove_if(ctls_.begin(), ctls_.end(),
                             [](const std::unique_ptr<Ctl>& ctl) {
                               if (ctl->dead) close(ctl->fd);
                               return ctl->dead;
                             }),
              ctls_.end());
}

void Daemon::run_once(int timeout_ms) {
  auto now = Clock::now();
  std::vector<pollfd>& fds = poll_fds_;
  std::vector<uint32_t>& ids = poll_ids_;
  fds.clear();
  ids.clear();
  round_messages_ = 0;
  // Shortens the wait of this round so that it ends by the given time.
  auto wake_by = [&](Clock::time_point due) {
    auto wait = due <= now ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
    if (timeout_ms < 0 || wait < timeout_ms) timeout_ms = static_cast<int>(wait);
  };
  bool accepting = now >= accept_pause_until_;
  if (!accepting) wake_by(accept_pause_until_);
  bool poll_listener = listen_fd_ >= 0 && accepting;
  bool poll_control = control_fd_ >= 0 && accepting;
  if (poll_listener) {
    fds.push_back({listen_fd_, POLLIN, 0});
    ids.push_back(0);
  }
  if (poll_control) {
    fds.push_back({control_fd_, POLLIN, 0});
    ids.push_back(0);
  }
  size_t ctl_first = fds.size();
  for (auto& ctl : ctls_) {
    fds.push_back({ctl->fd, static_cast<short>(POLLIN | (ctl->out.empty() ? 0 : POLLOUT)), 0});
    ids.push_back(0);
  }
  size_t conn_first = fds.size();
  for (auto& kv : conns_) {
    Conn& c = *kv.second;
    short ev = 0;
    if (!c.paused) ev |= POLLIN;
    if (c.out_off < c.out.size() || !c.lent.empty()) ev |= POLLOUT;
    fds.push_back({c.fd, ev, 0});
    ids.push_back(c.id);
    if (opts_.ping_seconds > 0 && c.state == State::kStream) {
      wake_by(c.last_activity + std::chrono::seconds(opts_.ping_seconds));
    }
    if (c.handshake_deadline != Clock::time_point::max()) wake_by(c.handshake_deadline);
  }
  int n = poll(fds.data(), fds.size(), timeout_ms);
  if (n > 0) {
    size_t i = 0;
    if (poll_listener) {
      if (fds[i].revents & POLLIN) accept_clients();
      ++i;
    }
    if (poll_control) {
      if (fds[i].revents & POLLIN) accept_control();
      ++i;
    }
    for (size_t k = ctl_first; k < conn_first; ++k) {
      Ctl& ctl = *ctls_[k - ctl_first];
      if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) read_control(ctl);
      if (fds[k].revents & POLLOUT) flush_control(ctl);
    }
    for (size_t k = conn_first; k < fds.size(); ++k) {
      short re = fds[k].revents;
      if (!re) continue;
      auto it = conns_.find(ids[k]);
      if (it == conns_.end()) continue;
      Conn& c = *it->second;
      if (re & POLLOUT) flush(c);
      if (c.dead) continue;
      if (re & POLLIN) {
        read_conn(c);
      } else if (re & (POLLERR | POLLHUP | POLLNVAL)) {
        kill(c, "connection lost");
      }
    }
  }
  for (auto& kv : conns_) {
    Conn& c = *kv.second;
    if (c.out_off < c.out.size() || !c.lent.empty()) flush(c);
  }
  // Nothing refers to the input bytes any more: room taken for a large
  // message goes back once it has been handled.
  for (auto& kv : conns_) {
    Conn& c = *kv.second;
    if (c.in_off == c.in.size() && c.in_want == 0 && c.in.capacity() > 2 * kReadChunk) {
      c.in.release();
      c.in_off = 0;
      track(c);
    }
  }
  for (auto& ctl : ctls_) flush_control(*ctl);
  now = Clock::now();
  send_pings(now);
  end_late_handshakes(now);
  reap();
  int wait_us = batch_.after_round(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(),
      round_messages_);
  if (wait_us > 0) {
    timespec ts{0, static_cast<long>(wait_us) * 1000};
    nanosleep(&ts, nullptr);
  }
}

void Daemon::run() {
  for (;;) run_once(-1);
}

}  // namespace ryxd
