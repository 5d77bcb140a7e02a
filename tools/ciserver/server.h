// The server of ciserver: its clients, the link protocol and the channel
// messages, apart from the sockets it listens on (main.cpp) so that the
// fuzz target can drive it. Included by one file of each program.
#ifndef CISERVER_SERVER_H
#define CISERVER_SERVER_H

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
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

namespace ciserver {

constexpr size_t kMaxBody = 4u << 20;      // largest channel message taken
constexpr size_t kMaxAppMsg = 32768;       // largest handshake message taken
constexpr size_t kWriteLimit = 64u << 20;  // bytes waiting per client
constexpr size_t kLogLimit = 1u << 20;     // logged bytes per client
constexpr size_t kMaxClients = 1024;
constexpr size_t kMaxControlLine = 16u << 20;
constexpr size_t kKeptLogs = 64;

inline void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline void Log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::fputs("ciserver: ", stderr);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
  va_end(ap);
}

inline uint32_t Get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void Put32(std::string* s, uint32_t v) {
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  s->append(b, 4);
}

inline std::string Hex(const uint8_t* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

inline bool Unhex(const std::string& t, std::string* out) {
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

inline void NonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// --- channel values -----------------------------------------------------------------------

// A whole channel value within n bytes: stack not 0, size = 16 + parts.
inline bool ValueOk(const uint8_t* p, size_t n) {
  if (n < 16 || p[4] == 0) return false;
  unsigned parts = 16u + p[8] + p[10] + p[12] + 4u * p[14];
  return parts <= 127 && p[0] == parts && parts <= n;
}

inline uint32_t Adjusted(uint32_t sel) {
  if (((sel >> 16) & 0xFF) == 0) sel |= 127u << 16;
  return sel;
}

// Subject channels of the point-to-point layer on its default stack: first
// byte 0x13 and bit 23 set, the low 23 bits the subject's hash with four
// fields (first part bits 21-22, second bits 0-13, third bits 18-20, fourth
// bits 14-17). A field of all ones stands for an absent part, and in a
// subscription it matches any value of that field.
constexpr uint32_t kSubjectStack = 0x13800000;
constexpr uint32_t kSubjectFields[4] = {0x3u << 21, 0x3FFFu, 0x7u << 18, 0xFu << 14};

inline bool SubjectChannel(uint32_t sel) { return (sel & 0xFF800000u) == kSubjectStack; }

// Whether a subscription to the (adjusted) selector sub takes what is
// published on the (adjusted) selector sel.
inline bool Covers(uint32_t sub, uint32_t sel) {
  if (sub == sel) return true;
  if (!SubjectChannel(sub) || !SubjectChannel(sel)) return false;
  for (uint32_t m : kSubjectFields)
    if ((sub & m) != m && (sub & m) != (sel & m)) return false;
  return true;
}

// An Internet channel value: type, selector, port 0, UDP, host.
inline std::string InetValue(uint8_t type, uint32_t sel, uint32_t hostNet) {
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

inline bool ParseBin(const uint8_t* p, size_t n, BinMsg* m) {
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

inline std::string BuildBin(const std::vector<std::string>& frags) {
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

inline std::string Words(std::initializer_list<uint32_t> w) {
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
inline bool ParseMsg(const uint8_t* p, size_t n, std::vector<Field>* out) {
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

inline const Field* Find(const std::vector<Field>& fs, const char* name) {
  for (const Field& f : fs)
    if (f.name == name) return &f;
  return nullptr;
}

// A number field (BOOLEAN, INT, UINT of 1, 2, 4 or 8 bytes).
inline bool Number(const Field* f, uint64_t* v) {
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

// One shared-memory ring queue (the segment is 20518 bytes), host order.
struct ShmQueue {
  uint32_t magic, capacity, count, put, take, reader, writer, id, broken;
  unsigned char data[20480];
};
constexpr uint32_t kQueueMagic = 0x0295317A;
constexpr uint32_t kQueueCap = 20480;
constexpr size_t kQueueSegment = 20518;
constexpr size_t kShmHeader = 40;
constexpr int kMaxRounds = 1000;

struct Client {
  ShmQueue* qin = nullptr;  // shared memory: the client writes, we read
  ShmQueue* qout = nullptr;
  int qinId = -1, qoutId = -1;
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
  bool shmMore = false;  // ShmRead stopped at its round limit: frames still queued
  int dropAt = -1;        // closed on taking its dropAt-th channel message (-drop-first)
  bool mute = false;      // its synchronous subscribes get no answer (-mute-first)
  bool deaf = false;      // read no more since its handshake (-deaf)
  bool hangUp = false;    // closed once what it is owed is written (-hangup-first)
};

struct Server {
  unsigned minorMask = 13;  // minor versions 1, 3 and 4
  std::map<int, std::unique_ptr<Client>> clients;
  std::deque<std::pair<int, std::vector<std::string>>> closedLogs;
  int nextId = 1;
  bool haveStatus = false;
  int32_t nextStatus = 0;
  uint32_t assignedHost = htonl(INADDR_LOOPBACK);
  int dropFirst = -1;  // -drop-first N: the step at which the first client is dropped
  bool muteFirst = false;  // -mute-first: the first client's synchronous subscribes go unanswered
  bool deaf = false;  // -deaf: every client is read no more once its handshake is complete
  bool hangUpFirst = false;  // -hangup-first: the first client is closed once its handshake is done

  // Whether a line of at least n characters can still be noted.
  static bool Fits(const Client* c, size_t n) { return c->logBytes + n <= kLogLimit; }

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
    if (c->qout) {
      uint32_t words[10] = {0, 0, 0, uint32_t(body.size()), uint32_t(type), 0, 0, 0, 0, 0};
      h.assign(reinterpret_cast<const char*>(words), sizeof words);
    } else if (c->minor < 2) {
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

  // --- shared memory ---------------------------------------------------------------
  static ShmQueue* MakeQueue(int* id) {
    *id = shmget(IPC_PRIVATE, kQueueSegment, IPC_CREAT | 0600);
    if (*id < 0) return nullptr;
    void* at = shmat(*id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
      shmctl(*id, IPC_RMID, nullptr);
      return nullptr;
    }
    ShmQueue* q = static_cast<ShmQueue*>(at);
    std::memset(q, 0, kQueueSegment);
    q->magic = kQueueMagic;
    q->capacity = kQueueCap;
    q->id = uint32_t(*id);
    q->reader = 0;
    q->writer = 1;
    return q;
  }
  static void DropQueue(ShmQueue*& q, int id) {
    if (!q) return;
    q->magic = 0;
    q->broken = 1;
    shmdt(q);
    shmctl(id, IPC_RMID, nullptr);
    q = nullptr;
  }
  void Wake(Client* c) {
    static unsigned char n = 0;
    ++n;
    if (send(c->fd, &n, 1, MSG_NOSIGNAL) < 0 && errno != EAGAIN) c->closing = true;
  }
  // Accepts a shared-memory client on its wake socket: two queues, their ids.
  void AcceptShm(int fd) {
    Accept(fd, "shmem");
    Client* c = clients[nextId - 1].get();
    c->out.clear();
    c->qin = MakeQueue(&c->qinId);
    c->qout = MakeQueue(&c->qoutId);
    int32_t ids[2] = {c->qinId, c->qoutId};
    if (!c->qin || !c->qout || send(fd, ids, 8, MSG_NOSIGNAL) != 8) {
      Log("client %d: shared memory set-up failed", c->id);
      c->closing = true;
      return;
    }
    c->state = kStream;
  }
  // The queue's positions and state words are shared with the client's
  // process: read and written with full ordering, as the client does, so
  // that a side that marks itself idle and then looks at the other's
  // position cannot miss the other's last write (no lost wake-up).
  static uint32_t Ld(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
  static void St(uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_SEQ_CST); }

  static bool QueueOk(const ShmQueue* q) {
    return q && Ld(&q->magic) == kQueueMagic && !Ld(&q->broken) && Ld(&q->put) < kQueueCap &&
           Ld(&q->take) < kQueueCap;
  }
  static uint32_t Used(uint32_t put, uint32_t take) {
    return put >= take ? put - take : put + kQueueCap - take;
  }
  // n bytes into / out of the ring from position *at (below kQueueCap, n at
  // most kQueueCap), in at most two pieces; *at moves past them.
  static void RingPut(ShmQueue* q, uint32_t* at, const void* from, size_t n) {
    const size_t first = n < kQueueCap - *at ? n : kQueueCap - *at;
    std::memcpy(q->data + *at, from, first);
    std::memcpy(q->data, static_cast<const unsigned char*>(from) + first, n - first);
    *at = uint32_t((*at + n) % kQueueCap);
  }
  static void RingGet(const ShmQueue* q, uint32_t* at, void* to, size_t n) {
    const size_t first = n < kQueueCap - *at ? n : kQueueCap - *at;
    std::memcpy(to, q->data + *at, first);
    std::memcpy(static_cast<unsigned char*>(to) + first, q->data, n - first);
    *at = uint32_t((*at + n) % kQueueCap);
  }
  // The whole frames of the out buffer into the client's queue; what went
  // is taken off the buffer's front once, at the end.
  void ShmWrite(Client* c) {
    ShmQueue* q = c->qout;
    int rounds = 0;
    size_t done = 0;
    auto finish = [c, &done] { c->out.erase(0, done); };
    while (!c->closing && c->out.size() - done >= kShmHeader) {
      if (!QueueOk(q)) {
        c->closing = true;
        return finish();
      }
      const char* f = c->out.data() + done;
      uint32_t body;
      std::memcpy(&body, f + 12, 4);
      size_t frame = kShmHeader + body;
      if (frame + 8 > kQueueCap) {  // never fits: dropped
        Log("client %d: frame of %zu bytes too long for the queue, dropped", c->id, frame);
        done += frame < c->out.size() - done ? frame : c->out.size() - done;
        continue;
      }
      uint32_t at = Ld(&q->put);
      uint32_t used = Used(at, Ld(&q->take));
      if (at >= kQueueCap || used >= kQueueCap) {
        c->closing = true;
        return finish();
      }
      if (frame + 4 >= kQueueCap - used - 4) {
        St(&q->writer, 0);
        if (Ld(&q->reader) == 0) {
          St(&q->reader, 1);
          Wake(c);
        }
        if (Ld(&q->reader) == 1 || ++rounds > kMaxRounds) return finish();
        St(&q->writer, 1);
        continue;
      }
      unsigned char head[4] = {0, 0, 0, 0};
      uint16_t marker = 0xBAAD, len = uint16_t(frame);
      std::memcpy(head, &marker, 2);
      std::memcpy(head + 2, &len, 2);
      if (frame > c->out.size() - done) return finish();  // frames are queued whole
      RingPut(q, &at, head, 4);
      RingPut(q, &at, f, frame);
      St(&q->put, at);
      __atomic_add_fetch(&q->count, 1, __ATOMIC_SEQ_CST);
      done += frame;
    }
    finish();
    if (QueueOk(q) && Ld(&q->reader) == 0) {
      St(&q->reader, 1);
      Wake(c);
    }
  }
  // The queued frames of the client, each handled as a channel message.
  void ShmRead(Client* c) {
    ShmQueue* q = c->qin;
    if (!QueueOk(q)) {
      c->closing = true;
      return;
    }
    St(&q->reader, 1);
    int rounds = 0;
    std::string frame;
    // The reader stays marked running at the round limit, so the writer
    // sends no wake-up: the main loop comes back without one.
    c->shmMore = true;
    while (!c->closing && ++rounds < 100000) {
      if (!QueueOk(q)) {
        c->closing = true;
        return;
      }
      if (Ld(&q->put) == Ld(&q->take)) {
        St(&q->reader, 0);
        if (Ld(&q->writer) == 0) {
          St(&q->writer, 1);
          Wake(c);
        }
        if (Ld(&q->writer) == 0 || Ld(&q->put) != Ld(&q->take)) {
          St(&q->reader, 1);
          continue;
        }
        c->shmMore = false;
        return;
      }
      unsigned char head[4];
      uint32_t at = Ld(&q->take);
      uint32_t used = Used(Ld(&q->put), at);
      if (at >= kQueueCap || used >= kQueueCap || used < 4) return Broken(c, q);
      RingGet(q, &at, head, 4);
      uint16_t marker, len;
      std::memcpy(&marker, head, 2);
      std::memcpy(&len, head + 2, 2);
      if (marker != 0xBAAD || len < kShmHeader || len > used - 4) return Broken(c, q);
      frame.resize(len);
      RingGet(q, &at, &frame[0], len);
      St(&q->take, at);
      if (Ld(&q->count)) __atomic_sub_fetch(&q->count, 1, __ATOMIC_SEQ_CST);
      uint32_t body, type;
      std::memcpy(&body, frame.data() + 12, 4);
      std::memcpy(&type, frame.data() + 16, 4);
      if (body != len - kShmHeader) return Broken(c, q);
      OnMessage(c, reinterpret_cast<const uint8_t*>(frame.data()) + kShmHeader, body, int(type));
    }
  }
  void Broken(Client* c, ShmQueue* q) {
    q->broken = 1;
    c->closing = true;
  }

  void Close(Client* c) {
    DropQueue(c->qin, c->qinId);
    DropQueue(c->qout, c->qoutId);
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
        if (dropFirst > 0) {
          c->dropAt = dropFirst;
          dropFirst = -1;
        }
        if (muteFirst) {
          c->mute = true;
          muteFirst = false;
        }
        if (hangUpFirst) {
          // Closed once this side's handshake is out; nothing more is read.
          hangUpFirst = false;
          c->hangUp = true;
          c->deaf = true;
          return true;
        }
        if (deaf) {
          // What it sends from now on stays unread.
          c->deaf = true;
          return true;
        }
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
      if (type != 5 && c->dropAt > 0 && --c->dropAt == 0) return false;
      if (type != 5) OnMessage(c, reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), type);
      if (c->closing) return false;
    }
  }

  void Reply(Client* c, int type, const std::string& body) {
    if (type == 1) Frame(c, body, 2);
  }

  void Subscribe(Client* c, uint32_t sel, int type) {
    c->subs.push_back(Adjusted(sel));
    if (type != 1 || c->mute) return;
    bool bin = Binary(c);
    if (haveStatus) {
      haveStatus = false;
      if (bin) {
        Reply(c, type,
              BuildBin({std::string(16, '\0'), std::string(16, '\0'),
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

  // Every client holding a selector that covers sel gets the data once per
  // such selector it holds, addressed to that selector (the publisher's
  // destination value when it is sel itself), so that its channel layer
  // finds the subscription the data is for.
  void Publish(const std::string& src, const std::string& dst, uint32_t sel, const uint8_t* data,
               size_t n) {
    uint32_t key = Adjusted(sel);
    std::string payload(reinterpret_cast<const char*>(data), n);
    // Built messages by the selector they are addressed to (at most 16:
    // each of the four fields exact or all ones).
    std::vector<std::pair<uint32_t, std::string>> bin, packed;
    auto built = [](std::vector<std::pair<uint32_t, std::string>>& v,
                    uint32_t to) -> std::string* {
      for (auto& e : v)
        if (e.first == to) return &e.second;
      return nullptr;
    };
    std::vector<uint32_t> targets;
    for (auto& kv : clients) {
      Client* to = kv.second.get();
      if (to->state != kStream || to->closing) continue;
      targets.clear();
      for (uint32_t s : to->subs) {
        if (!Covers(s, key)) continue;
        bool seen = false;
        for (uint32_t t : targets) seen = seen || t == s;
        if (!seen) targets.push_back(s);
      }
      for (uint32_t t : targets) {
        if (Binary(to)) {
          std::string* m = built(bin, t);
          if (!m) {
            std::string d = dst;
            if (t != key && d.size() >= 8) {
              std::string w;
              Put32(&w, t);
              d.replace(4, 4, w);
            }
            bin.emplace_back(t, BuildBin({src, d, Words({0x1104, 0, 0}), payload}));
            m = &bin.back().second;
          }
          Frame(to, *m, 0);
        } else {
          std::string* m = built(packed, t);
          if (!m) {
            MsgWriter w;
            w.U8("msgClass", 4);
            w.U32("chanSel", t == key ? sel : t);
            w.Add("data", 3, payload.data(), payload.size());
            packed.emplace_back(t, w.Packed());
            m = &packed.back().second;
          }
          Frame(to, *m, 0);
        }
      }
    }
  }

  void OnMessage(Client* c, const uint8_t* p, size_t n, int type) {
    std::vector<Field> fs;
    BinMsg b;
    if (n >= 4 && Get32(p) == 0xCE13AA1Fu && ParseMsg(p, n, &fs)) {
      // The line is made only when it can still fit the log (each field
      // takes at least its name, four more characters and twice its bytes).
      size_t least = 3;
      for (const Field& f : fs) least += f.name.size() + 4 + 2 * f.n;
      if (Fits(c, least)) {
        std::string line = "msg";
        for (const Field& f : fs)
          line += " " + f.name + ":" + std::to_string(f.type) + "=" + Hex(f.p, f.n);
        Note(c, line);
      }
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
      size_t least = 3;
      for (int i = 0; i < b.count; ++i) least += 4 + 2 * b.f[i].n;
      if (Fits(c, least)) {
        std::string line = "bin";
        for (int i = 0; i < b.count; ++i)
          line += " f" + std::to_string(i) + "=" + Hex(b.f[i].p, b.f[i].n);
        Note(c, line);
      }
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
    if (Fits(c, 4 + 2 * n)) Note(c, "raw " + Hex(p, n));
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
    if (w[0] == "hear" && w.size() == 1) {
      // Deaf clients are read again, and new ones are not made deaf.
      deaf = false;
      for (auto& kv : clients) kv.second->deaf = kv.second->hangUp;
      return "ok\n";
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

}  // namespace ciserver

#endif
