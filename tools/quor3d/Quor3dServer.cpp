/*
 * Runs a message bus session and a line-based control socket on one thread, with a Core between
 * them that handles bus messages and commands. Open must succeed before Run, and Run then repeats
 * one cycle: a loop pass, due Core work, a flood burst, and the answers that are ready. Each
 * answer to a control line is queued with a sync token. Tokens are numbers sent through the daemon
 * to the program's own inbox, and an answer leaves its queue once its token has come back.
 */
#include "Quor3dServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "busclient/ryx_limits_int.h"

namespace quor3d {

namespace {

constexpr size_t kMaxLine = 16u << 20;      // control line
constexpr size_t kMaxDictFile = 64u << 20;  // dictionary file read at start-up
constexpr int64_t kSyncWaitUs = 20000000;   // start-up round trip with the daemon
constexpr size_t kFloodBurst = 64;          // fast updates per writable pass

// Takes at most five characters, the length of 65535, with a digit first. Port 0 passes: -control
// takes it as a free port, and daemonTextOk refuses it itself.
bool portText(const std::string& text, int* port) {
  uint64_t v = 0;
  if (!ParseUnsigned(text, 65535, &v) || text.size() > 5 || text[0] < '0' || text[0] > '9')
    return false;
  *port = static_cast<int>(v);
  return true;
}

// tcp:PORT or tcp:HOST:PORT with a port from 1 to 65535 and a plain host
// name or address.
bool daemonTextOk(const std::string& text) {
  if (text.compare(0, 4, "tcp:") != 0) return false;
  std::string rest = text.substr(4);
  // With tcp:localhost:7500 the host is localhost and 7500 goes to the port check. A further
  // colon, as in tcp:a:7:8, leaves 7:8, which is no number, so the text is refused.
  size_t colon = rest.find(':');
  int port = 0;
  if (colon != std::string::npos) {
    std::string host = rest.substr(0, colon);
    if (host.empty() || host.size() > 120) return false;
    for (char c : host)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) return false;
    rest = rest.substr(colon + 1);
  }
  return portText(rest, &port) && port > 0;
}

bool readFile(const std::string& path, Bytes* out, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  out->clear();
  unsigned char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
    out->insert(out->end(), chunk, chunk + n);
    if (out->size() > kMaxDictFile) {
      std::fclose(f);
      *error = path + " is larger than 64 MiB";
      return false;
    }
  }
  bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) *error = "cannot read " + path;
  return !bad;
}

}  // namespace

const char* UsageText() {
  return "usage: quor3d -daemon tcp:PORT|tcp:HOST:PORT [-control tcp:PORT] [-service NAME]...\n"
         "              [-demo N] [-rate TICKS_PER_SECOND] [-seed N] [-zub ID] [-batch N]\n"
         "              [-dict TYPE FILE]... [-heartbeat ID[:MS]]... [-reconnect MS]\n";
}

bool ParseArgs(int argc, char** argv, Options* out, std::string* error) {
  // Options are gathered in a local copy, so *out stays as it was when an argument is refused,
  // even where a parser has already written into o.
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    std::string v, v2;
    uint64_t n = 0;
    if (a == "-daemon" && value(&v) && daemonTextOk(v)) {
      o.daemon = v;
    } else if (a == "-control" && value(&v) && v.compare(0, 4, "tcp:") == 0 &&
               portText(v.substr(4), &o.controlPort)) {
      o.control = true;
    } else if (a == "-service" && value(&v) && !v.empty() && v.find('.') == std::string::npos) {
      o.services.push_back(v);
    } else if (a == "-demo" && value(&v) && ParseUnsigned(v, 100000, &n)) {
      o.demo = static_cast<int>(n);
    } else if (a == "-rate" && value(&v) && ParseReal(v, &o.rate) && o.rate >= 0 &&
               o.rate <= 100000) {
    } else if (a == "-seed" && value(&v) && ParseUnsigned(v, UINT64_MAX, &n)) {
      o.config.seed = n;
    } else if (a == "-zub" && value(&v) && ParseUnsigned(v, UINT32_MAX, &n)) {
      o.config.zub = static_cast<uint32_t>(n);
    } else if (a == "-batch" && value(&v) && ParseUnsigned(v, 100000, &n) && n > 0) {
      o.config.maxPerReply = static_cast<uint32_t>(n);
    } else if (a == "-dict" && value(&v) && value(&v2) && ParseUnsigned(v, 32, &n) &&
               (n == 1 || n == 2 || n == 4 || n == 8 || n == 16 || n == 32)) {
      o.dictFiles.push_back({static_cast<int>(n), v2});
    } else if (a == "-reconnect" && value(&v) && ParseUnsigned(v, 3600000, &n) && n > 0) {
      o.reconnectMs = static_cast<int>(n);
    } else if (a == "-heartbeat" && value(&v)) {
      size_t colon = v.find(':');
      // The interval is optional: 7 gives id 7 every 10000 ms, 7:500 every 500 ms. An interval of
      // 0 or above one hour is refused.
      uint64_t id = 0, ms = 10000;
      if (!ParseUnsigned(v.substr(0, colon), UINT32_MAX, &id) ||
          (colon != std::string::npos &&
           (!ParseUnsigned(v.substr(colon + 1), 3600000, &ms) || ms == 0))) {
        *error = "bad -heartbeat " + v;
        return false;
      }
      o.heartbeats.push_back({static_cast<uint32_t>(id), static_cast<int64_t>(ms)});
    } else {
      *error = "bad argument " + a + (v.empty() ? "" : " " + v);
      return false;
    }
  }
  if (o.daemon.empty()) {
    *error = "-daemon is required";
    return false;
  }
  *out = o;
  return true;
}

Server::Server(const Options& options) : options_(options) {}

// The sockets and the session are ended in the body, while loop_ and core_ still exist: members
// are destroyed only after it, and the session's event table works on loop_.
Server::~Server() {
  for (auto& kv : conns_)
    if (kv.second->fd >= 0) close(kv.second->fd);
  if (listenFd_ >= 0) close(listenFd_);
  if (session_ != nullptr) ryx_Term(session_);
}

// The order matters: dictionaries go into the configuration before Core is built from it, the
// event table and limits are set before the session that is to use them, and the control socket
// comes last, so no command is read before the daemon has answered. On false, what was already
// opened is left to the destructor.
bool Server::Open(std::string* error) {
  for (const auto& d : options_.dictFiles) {
    Bytes b;
    if (!readFile(d.second, &b, error)) return false;
    options_.config.dicts[d.first] = b;
  }
  core_ = std::make_unique<Core>(this, options_.config);
  for (const std::string& s : options_.services) core_->Serve(s);
  if (options_.demo > 0) {
    std::string svc = options_.services.empty() ? "DEMO" : options_.services[0];
    core_->Serve(svc);
    core_->AddDemo(svc, options_.demo);
  }
  _ryx_SetEvmTable(&Loop::kTable);
  if (options_.reconnectMs > 0) {
    _ryx_Limits limits = *_ryx_GetLimits();
    limits.retryPauseMs = limits.reconnectMs = options_.reconnectMs;
    _ryx_SetLimits(&limits);
  }
  int rc = ryx_InitSession(&session_, &loop_, "", "", options_.daemon.c_str());
  if (rc != 0) {
    *error = std::string("cannot open the bus session: ") + ryx_ErrorText(nullptr, rc);
    session_ = nullptr;
    return false;
  }
  ryx_ListenId inbox = nullptr;
  rc = ryx_ListenInbox(session_, &inbox, syncInbox_, sizeof syncInbox_, &Server::OnSync, this);
  if (rc != 0) {
    *error = std::string("cannot listen to an inbox: ") + ryx_ErrorText(session_, rc);
    return false;
  }
  core_->Start();
  if (!WaitSync(RequestSync(), kSyncWaitUs)) {
    *error = "the daemon did not answer";
    return false;
  }
  int64_t now = Loop::NowUs();
  for (const auto& hb : options_.heartbeats) core_->StartHeartbeat(hb.first, hb.second, now);
  // A negative rate means none was given: -demo 20 then yields 60 ticks per second, and without a
  // demo the rate is 0.
  double rate = options_.rate >= 0 ? options_.rate : 3.0 * options_.demo;
  core_->SetRate(rate, now);

  if (options_.control) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(options_.controlPort));
    socklen_t len = sizeof a;
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listenFd_, 16) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      *error = std::string("control socket: ") + std::strerror(errno);
      return false;
    }
    controlPort_ = ntohs(a.sin_port);
    loop_.Watch(listenFd_, POLLIN, [this](short) { Accept(); });
  }
  return true;
}

void Server::Run() {
  for (;;) {
    int64_t now = Loop::NowUs();
    int64_t next = core_->NextDeadline();
    // Waits at most 50 ms, or less when Core's next deadline is nearer: a deadline 12 ms away
    // gives 12000. While a flood runs the wait is 0, so bursts follow one another without a pause.
    int64_t wait = next == INT64_MAX ? 50000 : std::min<int64_t>(50000, next - now);
    if (core_->Flooding()) wait = 0;
    loop_.RunOnce(wait);
    core_->RunDue(Loop::NowUs());
    // Fast updates go in bursts while the daemon's socket takes more, after
    // the bus client has written what it still held: what waits in the bus
    // client stays within about one burst.
    if (core_->Flooding() && BusWritable()) core_->FloodSend(kFloodBurst);
    if (afterFlood_ && !core_->Flooding()) StartSyncsAfterFlood();
    FlushAll();
  }
}

// ------------------------------------------------------------ bus

bool Server::BusWritable() {
  pollfd p;
  p.fd = _ryx_Socket(session_);
  p.events = POLLOUT;
  p.revents = 0;
  return p.fd >= 0 && poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

// No bytes (an empty dictionary) go as a message without data, which the
// listener receives with size 0: the bus takes no opaque data of size 0.
void Server::Send(const std::string& subject, const Bytes& bytes) {
  int rc = bytes.empty() ? ryx_Send(session_, subject.c_str(), RYXMSG_TYPE_NONE, 0, nullptr)
                         : ryx_Send(session_, subject.c_str(), RYXMSG_TYPE_OPAQUE,
                                    static_cast<uint32_t>(bytes.size()), bytes.data());
  if (rc != 0)
    std::fprintf(stderr, "quor3d: send on %s failed: %s\n", subject.c_str(),
                 ryx_ErrorText(session_, rc));
}

void Server::Listen(const std::string& subject) {
  ryx_ListenId id = nullptr;
  int rc = ryx_ListenSubject(session_, &id, subject.c_str(), &Server::OnBus, this);
  if (rc != 0)
    std::fprintf(stderr, "quor3d: listen to %s failed: %s\n", subject.c_str(),
                 ryx_ErrorText(session_, rc));
}

void Server::OnBus(ryx_Session, const void* subject, const void* reply, ryxmsg_Type type,
                   uint32_t size, const void* data, void* closure) {
  Server* self = static_cast<Server*>(closure);
  self->core_->OnMessage(static_cast<const char*>(subject), static_cast<const char*>(reply), type,
                         data, size, Loop::NowUs());
}

void Server::OnSync(ryx_Session, const void*, const void*, ryxmsg_Type type, uint32_t size,
                    const void* data, void* closure) {
  Server* self = static_cast<Server*>(closure);
  if (type != RYXMSG_TYPE_STRING || data == nullptr) return;
  uint64_t token = 0;
  // strnlen keeps the read within size bytes, even when the string has no closing zero. syncSeen_
  // only grows, so a late or repeated smaller token changes nothing.
  if (ParseUnsigned(std::string(static_cast<const char*>(data),
                                strnlen(static_cast<const char*>(data), size)),
                    UINT64_MAX, &token) &&
      token > self->syncSeen_)
    self->syncSeen_ = token;
}

void Server::StartSyncsAfterFlood() {
  afterFlood_ = false;
  // One round trip serves every waiting answer on all connections. Until now their placeholder,
  // the largest uint64_t, held them back in Flush; with a real token they go once it returns.
  const uint64_t token = RequestSync();
  for (auto& kv : conns_)
    for (auto& p : kv.second->pending)
      if (p.first == kAfterFlood) p.first = token;
}

uint64_t Server::RequestSync() {
  uint64_t token = ++syncSent_;
  std::string text = std::to_string(token);
  ryx_Send(session_, syncInbox_, RYXMSG_TYPE_STRING, 0, text.c_str());
  return token;
}

bool Server::WaitSync(uint64_t token, int64_t limitUs) {
  int64_t end = Loop::NowUs() + limitUs;
  // A later token also confirms the earlier ones, hence the < and not a test for equality. The
  // time limit is looked at between passes of up to 20 ms.
  while (syncSeen_ < token) {
    if (Loop::NowUs() >= end) return false;
    loop_.RunOnce(20000);
  }
  return true;
}

// ------------------------------------------------------------ control socket

void Server::Accept() {
  for (;;) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    // The callback keeps the descriptor and not the Conn, and OnConn looks it up again, so a call
    // for an entry already erased does nothing.
    c->watch = loop_.Watch(fd, POLLIN, [this, fd](short revents) { OnConn(fd, revents); });
    conns_[fd] = std::move(c);
  }
}

void Server::OnConn(int fd, short revents) {
  auto it = conns_.find(fd);
  if (it == conns_.end() || it->second->broken) return;
  Conn& c = *it->second;
  if (!c.eof && (revents & (POLLIN | POLLHUP | POLLERR))) {
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        c.in.append(buf, static_cast<size_t>(n));
        continue;
      }
      // EAGAIN and EINTR only end this round. End of stream or another error sets eof, after which
      // complete lines are still run and their answers still written.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) c.eof = true;
      break;
    }
    size_t nl;
    // Only complete lines run; an unfinished one stays in c.in for the next read, and at the end
    // of the stream it is never run.
    while ((nl = c.in.find('\n')) != std::string::npos) {
      std::string line = c.in.substr(0, nl);
      c.in.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      Core::Answer a = core_->Command(line, Loop::NowUs());
      // While a flood runs, the round trip starts once it has been sent, so
      // that the answer also says the flood has passed the daemon.
      uint64_t token = 0;
      if (a.sync && core_->Flooding()) {
        token = kAfterFlood;
        afterFlood_ = true;
      } else if (a.sync) {
        token = RequestSync();
      }
      // Queued even when no round trip is needed, so that answers leave in the order of the
      // commands: one with token 0 behind one with token 5 waits for 5.
      c.pending.push_back({token, a.text});
    }
    // The complete lines are gone from c.in by now, so this measures only the unfinished one. With
    // eof set, FlushAll closes the connection once the error text is out.
    if (c.in.size() > kMaxLine) {
      c.pending.push_back({0, "error line longer than 16 MiB\n"});
      c.in.clear();
      c.eof = true;
    }
  }
  Flush(c);
}

void Server::Flush(Conn& c) {
  while (!c.pending.empty() && c.pending.front().first <= syncSeen_) {
    c.out += c.pending.front().second;
    c.pending.pop_front();
  }
  while (!c.out.empty()) {
    // MSG_NOSIGNAL makes a closed peer show as an error return; otherwise SIGPIPE would end the
    // process.
    ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    // Only marked here: Flush also runs inside the connection's loop callback, so FlushAll does
    // the closing and erasing after the pass.
    c.broken = true;
    c.out.clear();
    break;
  }
  // After eof POLLIN is dropped, since a finished stream stays readable and poll would return at
  // once each time. POLLOUT is asked for only while bytes are left, for the same reason.
  short events = c.eof ? 0 : POLLIN;
  if (!c.out.empty()) events |= POLLOUT;
  loop_.Rewatch(c.watch, events);
}

void Server::FlushAll() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    Conn& c = *it->second;
    if (!c.broken) Flush(c);
    // A connection goes when writing failed, or when its peer has finished
    // sending and every answer it was owed is written.
    if (c.broken || (c.eof && c.pending.empty() && c.out.empty())) {
      // Unwatched before close, so the loop never polls a descriptor number that is closed or
      // already given to a new connection.
      loop_.Unwatch(c.watch);
      close(c.fd);
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace quor3d
