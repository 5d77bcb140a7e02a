// ciserver: a small single-threaded channel server for tests (non-blocking
// sockets, poll). It accepts links on TCP and on a local socket, speaks the
// link protocol's version exchange, handshakes and frame headers, and the
// channel messages in their binary and packed-message forms: subscriptions,
// unsubscriptions and publications, which it fans out by selector to every
// subscriber, the sender included. Its reader and writer are its own.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

const size_t kMaxBody = 4u << 20;          // largest channel message taken
const size_t kMaxAppMsg = 32768;           // largest handshake message taken
const size_t kWriteLimit = 64u << 20;      // bytes waiting per client
const size_t kLogLimit = 1u << 20;         // logged bytes per client
const size_t kMaxClients = 1024;
const size_t kMaxControlLine = 16u << 20;
const size_t kKeptLogs = 64;

volatile sig_atomic_t stopping = 0;
void OnSignal(int) { stopping = 1; }

void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::fputs("ciserver: ", stderr);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
  va_end(ap);
}

uint32_t Get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
void Put32(std::string* s, uint32_t v) {
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  s->append(b, 4);
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

bool Unhex(const std::string& t, std::string* out) {
  if (t.size() % 2) return false;
  auto v = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < t.size(); i += 2) {
    int a = v(t[i]), b = v(t[i + 1]);
    if (a < 0 || b < 0) return false;
    out->push_back(char(a * 16 + b));
  }
  return true;
}

void NonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// --- channel values -----------------------------------------------------------------------

// A whole channel value within n bytes: stack not 0, size = 16 + parts.
bool ValueOk(const uint8_t* p, size_t n) {
  if (n < 16 || p[4] == 0) return false;
  unsigned parts = 16u + p[8] + p[10] + p[12] + 4u * p[14];
  return parts <= 127 && p[0] == parts && parts <= n;
}

uint32_t Adjusted(uint32_t sel) {
  if (((sel >> 16) & 0xFF) == 0) sel |= 127u << 16;
  return sel;
}

// An Internet channel value: type, selector, port 0, UDP, host.
std::string InetValue(uint8_t type, uint32_t sel, uint32_t hostNet) {
  std::string v;
  v += char(23);
  v += char(type);
  v += std::string(2, '\0');
  Put32(&v, sel);
  const char head[8] = {2, 16, 1, 18, 4, 19, 0, 23};
  v.append(head, 8);
  v += std::string(2, '\0');
  v += char(17);
  v.append(reinterpret_cast<const char*>(&hostNet), 4);
  return v;
}

// --- binary channel messages ----------------------------------------------------------------

struct Frag {
  const uint8_t* p = nullptr;
  size_t n = 0;
};

struct BinMsg {
  int count = 0;
  Frag f[4];
  uint32_t Word(int i) const { return Get32(f[2].p + 4 * i); }
  int words() const { return int(f[2].n / 4); }
};

bool ParseBin(const uint8_t* p, size_t n, BinMsg* m) {
  if (n < 36) return false;
  uint32_t extra = Get32(p);
  if (extra > 1) return false;
  m->count = 3 + int(extra);
  for (int i = 0; i < m->count; ++i) {
    uint64_t len = Get32(p + 4 + 8 * i), off = Get32(p + 8 + 8 * i);
    if (off > n || len > n - off) return false;
    m->f[i].p = p + off;
    m->f[i].n = size_t(len);
  }
  return m->f[2].n >= 4;
}

std::string BuildBin(const std::vector<std::string>& frags) {
  std::string m;
  Put32(&m, frags.size() > 3 ? uint32_t(frags.size() - 3) : 0);
  uint32_t at = 36;
  for (size_t i = 0; i < 4; ++i) {
    if (i < frags.size()) {
      Put32(&m, uint32_t(frags[i].size()));
      Put32(&m, at);
      at += uint32_t((frags[i].size() + 3) & ~size_t(3));
    } else {
      Put32(&m, 0);
      Put32(&m, 0);
    }
  }
  for (const std::string& f : frags) {
    m += f;
    m += std::string(((f.size() + 3) & ~size_t(3)) - f.size(), '\0');
  }
  return m;
}

std::string Words(std::initializer_list<uint32_t> w) {
  std::string s;
  for (uint32_t v : w) Put32(&s, v);
  return s;
}

// --- packed messages --------------------------------------------------------------------------

struct Field {
  std::string name;
  int type = 0;
  const uint8_t* p = nullptr;
  size_t n = 0;
};

// The fields of a packed message, each inside the message; false when any
// part runs past its end or the header is not the packed-message header.
bool ParseMsg(const uint8_t* p, size_t n, std::vector<Field>* out) {
  if (n < 9 || Get32(p) != 0xCE13AA1Fu || p[4] > 2 || Get32(p + 5) != n - 9) return false;
  size_t at = 9;
  auto need = [&](size_t k) { return k <= n - at; };
  while (at < n) {
    Field f;
    size_t nameLen = p[at++];
    if (!need(nameLen)) return false;
    if (nameLen) {
      if (p[at + nameLen - 1] != 0) return false;
      f.name.assign(reinterpret_cast<const char*>(p + at), nameLen - 1);
    }
    at += nameLen;
    if (!need(1)) return false;
    uint8_t d = p[at++];
    f.type = d & 0x1F;
    size_t size;
    if (d & 0x80) {
      if (!need(4)) return false;
      size = Get32(p + at);
      at += 4;
    } else {
      if (!need(1)) return false;
      size = p[at++];
    }
    if (!need(size)) return false;
    f.p = p + at;
    f.n = size;
    at += size;
    if (d & 0x40) {
      if (!need(1)) return false;
      uint8_t h = p[at++];
      size_t hs;
      if (h & 0x80) {
        if (!need(4)) return false;
        hs = Get32(p + at);
        at += 4;
      } else {
        if (!need(1)) return false;
        hs = p[at++];
      }
      if (f.type != 8 && f.type != 9) {
        if (!need(hs)) return false;
        at += hs;
      }
    }
    if (d & 0x20) {
      if (!need(4)) return false;
      at += 4;
    }
    out->push_back(f);
  }
  return true;
}

const Field* Find(const std::vector<Field>& fs, const char* name) {
  for (const Field& f : fs)
    if (f.name == name) return &f;
  return nullptr;
}

// A number field (BOOLEAN, INT, UINT of 1, 2, 4 or 8 bytes).
bool Number(const Field* f, uint64_t* v) {
  if (!f || f->type < 4 || f->type > 6 || (f->n != 1 && f->n != 2 && f->n != 4 && f->n != 8))
    return false;
  uint64_t x = 0;
  for (size_t i = 0; i < f->n; ++i) x = (x << 8) | f->p[i];
  if (f->type == 5 && f->n < 8 && (f->p[0] & 0x80)) x |= ~uint64_t(0) << (8 * f->n);
  *v = x;
  return true;
}

class MsgWriter {
 public:
  void Add(const char* name, int type, const void* v, size_t n) {
    size_t nl = std::strlen(name) + 1;
    body_ += char(nl);
    body_.append(name, nl);
    if (n > 255) {
      body_ += char(0x80 | type);
      Put32(&body_, uint32_t(n));
    } else {
      body_ += char(type);
      body_ += char(n);
    }
    body_.append(static_cast<const char*>(v), n);
  }
  void U8(const char* name, uint8_t v) { Add(name, 6, &v, 1); }
  void U32(const char* name, uint32_t v) {
    std::string b;
    Put32(&b, v);
    Add(name, 6, b.data(), 4);
  }
  void I32(const char* name, int32_t v) {
    std::string b;
    Put32(&b, uint32_t(v));
    Add(name, 5, b.data(), 4);
  }
  std::string Packed() const {
    std::string m;
    Put32(&m, 0xCE13AA1Fu);
    m += char(1);
    Put32(&m, uint32_t(body_.size()));
    return m + body_;
  }

 private:
  std::string body_;
};

// --- clients ----------------------------------------------------------------------------------

enum State { kVersion, kHandshake, kStream };

struct Client {
  int id = 0;
  int fd = -1;
  const char* kind = "";
  State state = kVersion;
  unsigned minor = 0;
  std::string in, out;
  std::vector<uint32_t> subs;  // adjusted selectors, one per subscription
  std::vector<std::string> log;
  size_t logBytes = 0;
  bool closing = false;
};

struct Server {
  unsigned minorMask = 13;  // minor versions 1, 3 and 4
  std::map<int, std::unique_ptr<Client>> clients;
  std::deque<std::pair<int, std::vector<std::string>>> closedLogs;
  int nextId = 1;
  bool haveStatus = false;
  int32_t nextStatus = 0;
  uint32_t assignedHost = htonl(INADDR_LOOPBACK);

  void Note(Client* c, const std::string& line) {
    if (c->logBytes + line.size() > kLogLimit) return;
    c->logBytes += line.size();
    c->log.push_back(line);
  }

  void Queue(Client* c, const std::string& bytes) {
    if (c->closing) return;
    if (!c->out.empty() && c->out.size() + bytes.size() > kWriteLimit) {
      Log("client %d: slow consumer, closed", c->id);
      c->closing = true;
      return;
    }
    c->out += bytes;
  }

  void Frame(Client* c, const std::string& body, int type) {
    std::string h;
    if (c->minor < 2) {
      Put32(&h, uint32_t(body.size() + 28));
      Put32(&h, uint32_t(body.size() + 28));
      const char mid[8] = {0, 0, 0, 0, 0, 1, 0, 1};
      h.append(mid, 8);
      Put32(&h, uint32_t(body.size()));
      Put32(&h, uint32_t(type));
      h += std::string(20, '\0');
    } else {
      Put32(&h, uint32_t(body.size()));
      h += char(type);
    }
    Queue(c, h + body);
  }

  bool Binary(const Client* c) const { return c->minor < 4; }

  void Accept(int fd, const char* kind) {
    if (clients.size() >= kMaxClients) {
      close(fd);
      return;
    }
    NonBlocking(fd);
    auto c = std::make_unique<Client>();
    c->id = nextId++;
    c->fd = fd;
    c->kind = kind;
    std::string v;
    Put32(&v, 0);
    Put32(&v, 1);
    Put32(&v, minorMask);
    c->out = v;
    clients[c->id] = std::move(c);
  }

  void Close(Client* c) {
    close(c->fd);
    closedLogs.emplace_back(c->id, std::move(c->log));
    if (closedLogs.size() > kKeptLogs) closedLogs.pop_front();
    clients.erase(c->id);
  }

  // Takes what the buffer holds; false ends the client.
  bool Consume(Client* c) {
    for (;;) {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(c->in.data());
      size_t n = c->in.size();
      if (c->state == kVersion) {
        if (n < 12) return true;
        if (Get32(p + 4) != 1) return false;
        unsigned common = Get32(p + 8) & minorMask;
        c->minor = 1;
        for (int k = 31; k >= 0; --k)
          if (common & (1u << k)) {
            c->minor = unsigned(k) + 1;
            break;
          }
        Note(c, "version " + Hex(p, 12));
        c->in.erase(0, 12);
        if (c->minor == 2) return false;
        if (c->minor == 1) {
          std::string hs = Words({2, 0, 0, 0, 32768, 32768});
          hs += std::string(40, '\0');
          Queue(c, hs);
        } else {
          MsgWriter app;
          const char name[] = "ciserver";
          app.Add("appName", 2, name, sizeof name);
          Queue(c, app.Packed());
        }
        c->state = kHandshake;
        continue;
      }
      if (c->state == kHandshake) {
        size_t want;
        if (c->minor == 1) {
          want = 64;
        } else {
          if (n < 9) return true;
          if (Get32(p) != 0xCE13AA1Fu) return false;
          uint32_t len = Get32(p + 5);
          if (len > kMaxAppMsg - 9) return false;
          want = 9 + len;
        }
        if (n < want) return true;
        Note(c, "handshake " + Hex(p, want));
        c->in.erase(0, want);
        c->state = kStream;
        continue;
      }
      size_t head, body;
      int type;
      if (c->minor < 2) {
        if (n < 16) return true;
        if ((uint32_t(p[10]) << 8 | p[11]) != 0) {
          head = 16;
          body = Get32(p);
          type = 5;
        } else {
          if (n < 44) return true;
          head = 44;
          body = Get32(p + 16);
          type = int(Get32(p + 20));
        }
      } else {
        if (n < 5) return true;
        head = 5;
        body = Get32(p);
        type = p[4];
      }
      if (body > kMaxBody) {
        Log("client %d: message of %zu bytes, closed", c->id, body);
        return false;
      }
      if (n - head < body) return true;
      std::string msg(c->in, head, body);
      c->in.erase(0, head + body);
      if (type != 5) OnMessage(c, reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), type);
      if (c->closing) return false;
    }
  }

  void Reply(Client* c, int type, const std::string& body) {
    if (type == 1) Frame(c, body, 2);
  }

  void Subscribe(Client* c, uint32_t sel, int type) {
    c->subs.push_back(Adjusted(sel));
    if (type != 1) return;
    bool bin = Binary(c);
    if (haveStatus) {
      haveStatus = false;
      if (bin) {
        Reply(c, type, BuildBin({std::string(16, '\0'), std::string(16, '\0'),
                                 Words({0x101, 0, uint32_t(nextStatus)})}));
      } else {
        MsgWriter w;
        w.I32("peStatus", nextStatus);
        Reply(c, type, w.Packed());
      }
      if (nextStatus != 0) c->subs.pop_back();
      return;
    }
    if (bin) {
      std::string empty(16, '\0');
      empty[0] = 16;
      Reply(c, type, BuildBin({empty, InetValue(2, sel, assignedHost), Words({0x301, 0, 0})}));
    } else {
      MsgWriter w;
      w.U32("chanSel", sel);
      w.Add("chanHost", 10, &assignedHost, 4);
      Reply(c, type, w.Packed());
    }
  }

  void Unsubscribe(Client* c, uint32_t sel) {
    sel = Adjusted(sel);
    for (size_t i = 0; i < c->subs.size(); ++i)
      if (c->subs[i] == sel) {
        c->subs.erase(c->subs.begin() + long(i));
        return;
      }
  }

  void Publish(const std::string& src, const std::string& dst, uint32_t sel, const uint8_t* data,
               size_t n) {
    uint32_t key = Adjusted(sel);
    std::string payload(reinterpret_cast<const char*>(data), n);
    std::string bin, packed;
    for (auto& kv : clients) {
      Client* to = kv.second.get();
      if (to->state != kStream || to->closing) continue;
      bool has = false;
      for (uint32_t s : to->subs) has = has || s == key;
      if (!has) continue;
      if (Binary(to)) {
        if (bin.empty()) bin = BuildBin({src, dst, Words({0x1104, 0, 0}), payload});
        Frame(to, bin, 0);
      } else {
        if (packed.empty()) {
          MsgWriter w;
          w.U8("msgClass", 4);
          w.U32("chanSel", sel);
          w.Add("data", 3, payload.data(), payload.size());
          packed = w.Packed();
        }
        Frame(to, packed, 0);
      }
    }
  }

  void OnMessage(Client* c, const uint8_t* p, size_t n, int type) {
    std::vector<Field> fs;
    BinMsg b;
    if (n >= 4 && Get32(p) == 0xCE13AA1Fu && ParseMsg(p, n, &fs)) {
      std::string line = "msg";
      for (const Field& f : fs)
        line += " " + f.name + ":" + std::to_string(f.type) + "=" + Hex(f.p, f.n);
      Note(c, line);
      uint64_t cls = 0, sel = 0;
      if (!Number(Find(fs, "msgClass"), &cls) || !Number(Find(fs, "chanSel"), &sel)) return;
      if (cls == 1) Subscribe(c, uint32_t(sel), type);
      if (cls == 2) Unsubscribe(c, uint32_t(sel));
      if (cls == 3) {
        const Field* d = Find(fs, "data");
        const Field* h = Find(fs, "chanHost");
        uint32_t host = h && h->n == 4 ? Get32(h->p) : 0;
        std::string dst = InetValue(2, uint32_t(sel), htonl(host));
        Publish(InetValue(0xFF, 0x01000000, 0), dst, uint32_t(sel), d ? d->p : nullptr,
                d ? d->n : 0);
      }
      return;
    }
    if (ParseBin(p, n, &b)) {
      std::string line = "bin";
      for (int i = 0; i < b.count; ++i) line += " f" + std::to_string(i) + "=" + Hex(b.f[i].p, b.f[i].n);
      Note(c, line);
      uint32_t cmd = b.Word(0);
      if (cmd == 0x202 && b.words() >= 5) Subscribe(c, b.Word(4), type);
      if (cmd == 0x402 && b.words() >= 3) Unsubscribe(c, b.Word(2));
      if (cmd == 0x1002 && b.words() >= 3 && ValueOk(b.f[1].p, b.f[1].n)) {
        std::string src(reinterpret_cast<const char*>(b.f[0].p), b.f[0].n);
        std::string dst(reinterpret_cast<const char*>(b.f[1].p), b.f[1].p[0]);
        const uint8_t* data = b.count > 3 ? b.f[3].p : nullptr;
        Publish(src, dst, Get32(b.f[1].p + 4), data, b.count > 3 ? b.f[3].n : 0);
      }
      return;
    }
    Note(c, "raw " + Hex(p, n));
  }

  // Control lines; the reply ends with "ok" or "error ...".
  std::string Control(const std::string& line) {
    std::vector<std::string> w;
    size_t at = 0;
    while (at < line.size()) {
      size_t e = line.find(' ', at);
      if (e == std::string::npos) e = line.size();
      if (e > at) w.push_back(line.substr(at, e - at));
      at = e + 1;
    }
    if (w.empty()) return "error empty command\n";
    auto client = [&](const std::string& t) -> Client* {
      char* end = nullptr;
      long id = std::strtol(t.c_str(), &end, 10);
      if (!end || *end) return nullptr;
      auto it = clients.find(int(id));
      return it == clients.end() ? nullptr : it->second.get();
    };
    if (w[0] == "list" && w.size() == 1) {
      std::string r;
      static const char* states[] = {"version", "handshake", "stream"};
      for (auto& kv : clients) {
        Client* c = kv.second.get();
        r += std::to_string(c->id) + " " + c->kind + " " + states[c->state] + " " +
             std::to_string(c->minor);
        for (uint32_t s : c->subs) {
          char b[16];
          std::snprintf(b, sizeof b, " %08x", s);
          r += b;
        }
        r += "\n";
      }
      return r + "ok\n";
    }
    if (w[0] == "inject" && w.size() == 3) {
      Client* c = client(w[1]);
      std::string bytes;
      if (!c) return "error no connection " + w[1] + "\n";
      if (c->state != kStream) return "error connection " + w[1] + " is not in the stream state\n";
      if (!Unhex(w[2], &bytes)) return "error bad hex\n";
      Frame(c, bytes, 0);
      return "ok\n";
    }
    if (w[0] == "drop" && w.size() == 2) {
      Client* c = client(w[1]);
      if (!c) return "error no connection " + w[1] + "\n";
      c->closing = true;
      c->out.clear();
      return "ok\n";
    }
    if (w[0] == "sent" && w.size() == 2) {
      const std::vector<std::string>* log = nullptr;
      if (Client* c = client(w[1])) log = &c->log;
      for (auto& k : closedLogs)
        if (std::to_string(k.first) == w[1]) log = &k.second;
      if (!log) return "error no connection " + w[1] + "\n";
      std::string r;
      for (const std::string& l : *log) r += l + "\n";
      return r + "ok\n";
    }
    if (w[0] == "status" && w.size() == 2) {
      char* end = nullptr;
      long v = std::strtol(w[1].c_str(), &end, 10);
      if (!end || *end) return "error bad status\n";
      haveStatus = true;
      nextStatus = int32_t(v);
      return "ok\n";
    }
    return "error unknown command\n";
  }
};

int ListenTcp(int port, int* bound) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 128) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *bound = ntohs(a.sin_port);
  return fd;
}

int ListenLocal(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) return -1;
    unlink(path.c_str());
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  fchmod(fd, 0600);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 128) != 0) {
    close(fd);
    return -1;
  }
  chmod(path.c_str(), 0600);
  return fd;
}

int Usage() {
  std::fprintf(stderr,
               "usage: ciserver -port N [-types local,tcp] [-control tcp:PORT] [-minors MASK]\n");
  return 2;
}

struct ControlConn {
  int fd;
  std::string in, out;
};

}  // namespace

int main(int argc, char** argv) {
  int port = -1, controlPort = -1;
  bool wantLocal = true, wantTcp = true;
  Server server;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "-port") {
      port = std::atoi(v.c_str());
    } else if (a == "-types") {
      wantLocal = wantTcp = false;
      size_t at = 0;
      while (at <= v.size()) {
        size_t e = v.find(',', at);
        if (e == std::string::npos) e = v.size();
        std::string t = v.substr(at, e - at);
        if (t == "local") wantLocal = true;
        else if (t == "tcp") wantTcp = true;
        else {
          std::fprintf(stderr, "ciserver: link type %s is not served\n", t.c_str());
          return 2;
        }
        at = e + 1;
      }
    } else if (a == "-control" && v.rfind("tcp:", 0) == 0) {
      controlPort = std::atoi(v.c_str() + 4);
    } else if (a == "-minors") {
      server.minorMask = unsigned(std::strtoul(v.c_str(), nullptr, 0));
    } else {
      return Usage();
    }
  }
  if (port < 0 || port > 65535) return Usage();
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  // The TCP port also names the local socket; port 0 takes a free TCP port
  // (bound even when only the local socket is served).
  int tcpPort = port;
  int tcpFd = ListenTcp(port, &tcpPort);
  if (tcpFd < 0) {
    std::fprintf(stderr, "ciserver: cannot listen on tcp port %d: %s\n", port, std::strerror(errno));
    return 1;
  }
  if (!wantTcp) {
    // Keep the port reserved but never accept on it.
  }
  std::string path = "/tmp/mox" + std::to_string(tcpPort);
  int localFd = -1;
  if (wantLocal && (localFd = ListenLocal(path)) < 0) {
    std::fprintf(stderr, "ciserver: cannot listen on %s\n", path.c_str());
    return 1;
  }
  int ctlFd = -1, ctlBound = 0;
  if (controlPort >= 0 && (ctlFd = ListenTcp(controlPort, &ctlBound)) < 0) {
    std::fprintf(stderr, "ciserver: cannot listen on control port %d\n", controlPort);
    return 1;
  }
  if (ctlFd >= 0)
    std::printf("ciserver listening on port %d control tcp:%d\n", tcpPort, ctlBound);
  else
    std::printf("ciserver listening on port %d\n", tcpPort);
  std::fflush(stdout);

  std::vector<ControlConn> controls;
  int restUntilMs = 0;  // accepts rest after running out of descriptors
  while (!stopping) {
    std::vector<pollfd> pf;
    std::vector<int> ids;
    bool resting = restUntilMs > 0;
    pf.push_back({wantTcp && !resting ? tcpFd : -1, POLLIN, 0});
    pf.push_back({localFd >= 0 && !resting ? localFd : -1, POLLIN, 0});
    pf.push_back({ctlFd, POLLIN, 0});
    size_t polledControls = controls.size();
    for (auto& cc : controls)
      pf.push_back({cc.fd, short(POLLIN | (cc.out.empty() ? 0 : POLLOUT)), 0});
    for (auto& kv : server.clients) {
      Client* c = kv.second.get();
      pf.push_back({c->fd, short(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
      ids.push_back(c->id);
    }
    int r = poll(pf.data(), pf.size(), resting ? 100 : 1000);
    if (resting) restUntilMs = 0;
    if (r < 0) continue;
    for (int l = 0; l < 2; ++l) {
      if (!(pf[l].revents & POLLIN)) continue;
      for (int k = 0; k < 64; ++k) {
        int fd = accept4(pf[l].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS)
            restUntilMs = 100;
          break;
        }
        if (l == 0) {
          int one = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        } else {
          ucred cred{};
          socklen_t cl = sizeof cred;
          if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 ||
              (cred.uid != geteuid() && cred.uid != 0)) {
            Log("local peer not trusted");
            close(fd);
            continue;
          }
        }
        server.Accept(fd, l == 0 ? "tcp" : "local");
      }
    }
    size_t at = 3;
    for (size_t i = 0; i < polledControls; ++i, ++at) {
      ControlConn& cc = controls[i];
      if (pf[at].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[65536];
        ssize_t n = read(cc.fd, buf, sizeof buf);
        if (n <= 0 && !(n < 0 && errno == EAGAIN)) {
          cc.in = std::string(1, '\0');
          cc.fd = -cc.fd - 1;  // closed below
          continue;
        }
        if (n > 0) cc.in.append(buf, size_t(n));
        size_t e;
        while ((e = cc.in.find('\n')) != std::string::npos) {
          std::string l = cc.in.substr(0, e);
          if (!l.empty() && l.back() == '\r') l.pop_back();
          cc.in.erase(0, e + 1);
          cc.out += server.Control(l);
        }
        if (cc.in.size() > kMaxControlLine) cc.fd = -cc.fd - 1;
      }
      if (cc.fd >= 0 && !cc.out.empty()) {
        ssize_t n = send(cc.fd, cc.out.data(), cc.out.size(), MSG_NOSIGNAL);
        if (n > 0) cc.out.erase(0, size_t(n));
      }
    }
    if (pf[2].revents & POLLIN) {
      int fd = accept4(ctlFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) controls.push_back({fd, "", ""});
    }
    for (size_t i = 0; i < controls.size();) {
      if (controls[i].fd < 0) {
        close(-controls[i].fd - 1);
        controls.erase(controls.begin() + long(i));
      } else {
        ++i;
      }
    }
    for (size_t i = 0; i < ids.size(); ++i, ++at) {
      auto it = server.clients.find(ids[i]);
      if (it == server.clients.end()) continue;
      Client* c = it->second.get();
      bool ok = !c->closing;
      if (ok && (pf[at].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[65536];
        ssize_t n = read(c->fd, buf, sizeof buf);
        if (n > 0) {
          c->in.append(buf, size_t(n));
          ok = server.Consume(c);
        } else if (n == 0 || errno != EAGAIN) {
          ok = false;
        }
      }
      if (!ok) c->closing = true;
    }
    // Writes, after every read of the round (a publication reaches others).
    for (auto it = server.clients.begin(); it != server.clients.end();) {
      Client* c = it->second.get();
      ++it;
      while (!c->closing && !c->out.empty()) {
        ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
        if (n > 0) {
          c->out.erase(0, size_t(n));
        } else {
          if (n < 0 && errno != EAGAIN) c->closing = true;
          break;
        }
      }
      if (c->closing) server.Close(c);
    }
  }
  if (localFd >= 0) unlink(path.c_str());
  return 0;
}
