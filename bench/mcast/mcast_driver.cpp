// One writer or reader of a multicast exchange, for side-by-side runs of our
// multicast channel (connection type 4), ZeroMQ PUB/SUB over epgm:// and
// norm://, and plain UDP multicast, each process in a network namespace of
// its own (scripts/bench.sh multicast builds them).
//
//   q3_mcast_driver write|read -t trox|epgm|norm|udp -if ADDR [options]
//
// Every message starts with a 16-byte stamp: big-endian u32 sequence number,
// big-endian u32 CRC-32C of everything but itself, and the writer's
// CLOCK_MONOTONIC time in ns (the namespaces share the clock), then a
// pattern. The writer writes for -seconds, then sends the end marker
// (sequence 0xFFFFFFFF followed by the count written) every 100 ms for
// -linger ms. The reader stops at the end marker, after -idle ms without a
// message once one came, or at -deadline ms.
//
// Each process prints one line "result key=value ..." (see printResult and
// the writer's line). A reader of our channel also checks what the channel
// promises: nothing twice, nothing out of order or damaged, and every
// missing message preceded by a loss read (-61, -62 or -63); a breach makes
// the exit code 3.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#ifdef Q3_BENCH_LIBZMQ
#include <zmq.h>
#endif

#include "Trox/Impl/trox.h"
#include "Trox/Impl/troxFENLTransportImpl.h"
#include "Engine/fenlE_Node.h"
#include "Wrapper/Userlevel/C/fenlCW_Context.h"
#include "transport_utils/kytAlloc.h"
#include "transport_utils/kytLock.h"

namespace {

// Reserved as the end marker's sequence number.
constexpr uint32_t kEnd = 0xFFFFFFFFu;
constexpr uint32_t kStamp = 16;

uint64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The seconds are widened before the multiplication; in 32 bits they would overflow after four
  // seconds.
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

void put32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
uint32_t get32(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
void put64(uint8_t *p, uint64_t v) {
  put32(p, uint32_t(v >> 32));
  put32(p + 4, uint32_t(v));
}
uint64_t get64(const uint8_t *p) { return (uint64_t(get32(p)) << 32) | get32(p + 4); }

// CRC-32C with the SSE4.2 instruction: a 200 kB message costs tens of
// microseconds, not the milliseconds a bytewise table would.
__attribute__((target("sse4.2"))) uint32_t crc32c(uint32_t c, const uint8_t *p, size_t n) {
  // Takes 8 bytes at a time, then the tail bytewise: 20 bytes are two words and four single bytes.
  // The state goes in and out without the final inversion, so that calls can be chained over
  // separate ranges. memcpy lets p have any alignment.
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t v;
    memcpy(&v, p, 8);
    c = uint32_t(__builtin_ia32_crc32di(c, v));
  }
  for (; n; --n, ++p) c = __builtin_ia32_crc32qi(c, *p);
  return c;
}
// Skips bytes 4 to 7, where the CRC itself is stored: a 100-byte message is summed over its first
// 4 and its last 92 bytes. len must be at least 8, or len - 8 wraps; the reader checks the length
// before it calls this.
uint32_t stampCrc(const uint8_t *m, uint32_t len) {
  return ~crc32c(crc32c(0xFFFFFFFFu, m, 4), m + 8, len - 8);
}

// ---- allocation counts ----
// The library's allocation pair and operator new are counted from the end
// of the warm-up on; calls into the channel (get buffer, write, read) mark
// their thread, so that what they allocate is told apart from the engine
// threads' work.
std::atomic<bool> gCounting{false};
std::atomic<uint64_t> gAllocs{0}, gApiAllocs{0};
thread_local bool tInApi = false;

void countOne() {
  // Relaxed order is enough: the counters are plain totals and no other data is published through
  // them.
  if (!gCounting.load(std::memory_order_relaxed)) return;
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (tInApi) gApiAllocs.fetch_add(1, std::memory_order_relaxed);
}
void *countingMalloc(uint32_t size) {
  countOne();
  return kytDefaultMalloc(size);
}
void countingFree(void *p) { kytDefaultFree(p); }

// The destructor sets the mark to false and not to its former value, so scopes must not be nested.
// They enclose just the library call, which keeps polling and sampling out of the API count.
struct ApiScope {
  ApiScope() { tInApi = true; }
  ~ApiScope() { tInApi = false; }
};

// ---- latency histogram: 1 us buckets up to ~2 s ----
constexpr uint32_t kBuckets = 1u << 21;
// The extra slot at the end collects everything of 2^21 us (about 2.1 s) or more.
uint32_t gHist[kBuckets + 1];
uint32_t gHistTop = 0;  // highest bucket used: the scans stop there

// Rounds down to whole microseconds: 2500999 ns goes to bucket 2500.
void record(uint64_t ns) {
  const uint64_t us = ns / 1000u;
  const uint32_t b = us < kBuckets ? uint32_t(us) : kBuckets;
  gHist[b]++;
  if (b > gHistTop) gHistTop = b;
}
double percentile(uint64_t total, double q) {
  if (!total) return 0;
  // Looks for the first bucket at which more than total * q samples have been seen. With 100
  // samples and q = 0.5 that is the bucket of the 51st smallest one, so the result has a
  // resolution of 1 us.
  const uint64_t want = uint64_t(double(total) * q);
  uint64_t seen = 0;
  for (uint32_t i = 0; i <= gHistTop; ++i) {
    seen += gHist[i];
    if (seen > want) return double(i);
  }
  return double(kBuckets);
}

// User and system time of the whole process, so the work of a library's own threads is part of the
// cost per message.
double cpuUs() {
  rusage r;
  getrusage(RUSAGE_SELF, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 +
         double(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
}

// Zero has a meaning of its own in some members: rate 0 writes as fast as possible, deadlineMs 0
// is worked out in parse, and tpdu or inbound 0 leaves the library's setting alone.
struct Opt {
  std::string role, transport = "trox", group, port, unicast = "14003", iface;
  uint32_t size = 100, seconds = 10, rate = 0, lingerMs = 1500, idleMs = 3000;
  uint32_t deadlineMs = 0, warmupMs = 2000, settleMs = 500, activateMs = 20000;
  uint32_t zmqRateKbit = 1000000, recoveryMs = 1000, hwm = 200000, tpdu = 0, inbound = 0;
  uint32_t maxSeq = 1u << 26;
};

bool parse(int argc, char **argv, Opt *o) {
  if (argc < 2) return false;
  o->role = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    // Converted for text options too, where the number is simply not used.
    const uint32_t n = uint32_t(strtoul(v.c_str(), nullptr, 10));
    if (k == "-t") o->transport = v;
    else if (k == "-group") o->group = v;
    else if (k == "-port") o->port = v;
    else if (k == "-unicast") o->unicast = v;
    else if (k == "-if") o->iface = v;
    else if (k == "-size") o->size = n;
    else if (k == "-seconds") o->seconds = n;
    else if (k == "-rate") o->rate = n;
    else if (k == "-linger") o->lingerMs = n;
    else if (k == "-idle") o->idleMs = n;
    else if (k == "-deadline") o->deadlineMs = n;
    else if (k == "-warmup") o->warmupMs = n;
    else if (k == "-settle") o->settleMs = n;
    else if (k == "-activate") o->activateMs = n;
    else if (k == "-zrate") o->zmqRateKbit = n;
    else if (k == "-recovery") o->recoveryMs = n;
    else if (k == "-hwm") o->hwm = n;
    else if (k == "-tpdu") o->tpdu = n;
    else if (k == "-inbound") o->inbound = n;
    else if (k == "-maxseq") o->maxSeq = n;
    else return false;
  }
  // The loop stops before a last option that has no value; the odd count rejects it here.
  if ((argc - 2) % 2) return false;
  // 24 bytes is the least that holds the stamp and the 4-byte word behind it, which fill changes
  // per message and the end marker uses for the count; the reader takes anything shorter as
  // corrupt.
  if (o->size < kStamp + 8) o->size = kStamp + 8;
  // Done after the loop so that the order of the options does not matter. The defaults give (10 +
  // 20) * 1000 + 1500 = 31500 ms.
  if (!o->deadlineMs) o->deadlineMs = (o->seconds + 20) * 1000u + o->lingerMs;
  return (o->role == "write" || o->role == "read") && !o->group.empty() && !o->port.empty() &&
         !o->iface.empty();
}

// What a transport hands the reader.
enum class Got { kMessage, kLoss, kNone, kDown };

// The order of calls is open, then acquire and commit in pairs with the same length, or receive,
// then extra while the transport is still open, and close at the end. main calls close just for a
// transport whose open succeeded.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual bool open(const Opt &o, bool writer) = 0;
  // Room for a message of len bytes, then its send; false when it failed for
  // good.
  virtual uint8_t *acquire(uint32_t len) = 0;
  virtual bool commit(uint32_t len) = 0;
  // The writer's upkeep between writes (our channel reads what its peers
  // sent).
  virtual void service() {}
  // The caller must be done with *data before its next call: the UDP and ZeroMQ transports reuse
  // the same storage. lossCode is set with kLoss alone.
  virtual Got receive(const uint8_t **data, uint32_t *len, int32_t *lossCode, int waitMs) = 0;
  virtual void extra(std::string *) {}
  virtual void close() {}
};

// ---- our channel ----

class TroxTransport : public Transport {
 public:
  bool open(const Opt &o, bool writer) override {
    TroxError err{};
    // Set before the library is initialized, so that what it takes from the pair goes through the
    // counters from the start.
    kytSetAllocFuncs(countingMalloc, countingFree);
    if (troxInitialize(0, &err) != 0) return fail("initialize", err);
    if (o.inbound) troxFENLSetInboundLimit(o.inbound);
    TroxConnectOptions c{};
    c.connectionType = TROX_CONN_RELIABLE_MCAST;
    // The options struct wants writable strings; they point into o, which main keeps alive for the
    // whole run.
    c.connectionInfo.unified.address = const_cast<char *>(o.group.c_str());
    c.connectionInfo.unified.serviceName = const_cast<char *>(o.port.c_str());
    c.connectionInfo.unified.unicastServiceName = const_cast<char *>(o.unicast.c_str());
    c.connectionInfo.unified.interfaceName = const_cast<char *>(o.iface.c_str());
    c.numInputBuffers = 64;
    c.majorVersion = 14;
    c.protocolType = 1;  // numbered messages are never taken for login messages
    ch_ = troxConnect(&c, &err);
    if (!ch_) return fail("connect", err);
    const uint64_t end = nowNs() + uint64_t(o.activateMs) * 1000000u;
    // Initialization advances by repeated calls. The 20 ms limit on the poll lets it go on without
    // input and keeps the check of the activation deadline regular.
    while (ch_->state != TROX_CH_STATE_ACTIVE && nowNs() < end) {
      TroxInProgInfo info{};
      if (troxInitChannel(ch_, &info, &err) < 0) return fail("init", err);
      pollfd p{ch_->socketId, POLLIN, 0};
      poll(&p, 1, 20);
    }
    if (ch_->state != TROX_CH_STATE_ACTIVE) {
      fprintf(stderr, "trox: no compatible node within %u ms\n", o.activateMs);
      return false;
    }
    if (writer) {
      // The other readers' joins arrive while the writer reads.
      const uint64_t settle = nowNs() + uint64_t(o.settleMs) * 1000000u;
      while (nowNs() < settle) {
        service();
        usleep(5000);
      }
    }
    return true;
  }

  uint8_t *acquire(uint32_t len) override {
    // A missing buffer is taken as temporary: wait reads what the peers sent and then pauses for
    // up to 1 ms, so 10000 tries are roughly ten seconds at most. After that, or once the channel
    // is down, null ends the writer's run.
    for (int tries = 0; tries < 10000 && !down_; ++tries) {
      // One error record for every call: zeroing its text each time
      // would show in the profile.
      TroxError &err = err_;
      err.errorId = 0;
      {
        ApiScope s;
        buf_ = troxGetBuffer(ch_, len, 0, &err);
      }
      if (buf_) return reinterpret_cast<uint8_t *>(buf_->data);
      wait(1);
    }
    return nullptr;
  }

  bool commit(uint32_t len) override {
    // The buffer stays this object's until troxWrite accepts it. A lack of fragment buffers is
    // answered by trying again with the same buffer; any other failure gives it back and ends the
    // run.
    buf_->length = len;
    for (;;) {
      TroxError &err = err_;
      err.errorId = 0;
      int32_t w = 0, u = 0, rc;
      {
        ApiScope s;
        rc = troxWrite(ch_, buf_, 0, 0, &w, &u, &err);
      }
      if (rc >= 0) {
        // Every 64th successful call takes a sample, which keeps the locks in sample out of most
        // calls. Reads and writes share the count.
        if ((++calls_ & 63) == 0) sample();
        return true;
      }
      if (rc != TROX_RET_NO_FRAGMENT_BUFFER) {
        fprintf(stderr, "trox write: %d %s\n", int(rc), err.text);
        troxReleaseBuffer(buf_, &err);
        return false;
      }
      ++retries_;
      // The wait also reads the channel, and that read can find it down. The buffer has not been
      // written then and must be released here.
      wait(1);
      if (down_) {
        troxReleaseBuffer(buf_, &err);
        return false;
      }
    }
  }

  void service() override {
    const uint8_t *d;
    uint32_t n;
    int32_t code;
    if (down_) return;
    // Messages that arrive at a writer are read and dropped. The loop ends at the first result
    // that is no message, a loss included; what is left behind it is read at the next call.
    while (receive(&d, &n, &code, 0) == Got::kMessage) {
    }
  }

  Got receive(const uint8_t **data, uint32_t *len, int32_t *lossCode, int waitMs) override {
    for (;;) {
      int32_t ret = 0;
      TroxError &err = err_;
      err.errorId = 0;
      TroxBuffer *b;
      {
        ApiScope s;
        b = troxRead(ch_, &ret, &err);
      }
      if (b) {
        if ((++calls_ & 63) == 0) sample();
        *data = reinterpret_cast<const uint8_t *>(b->data);
        *len = b->length;
        return Got::kMessage;
      }
      // A ping carries nothing for the caller, so the read is repeated.
      if (ret == TROX_RET_READ_PING) continue;
      if (ret == TROX_RET_READ_WOULD_BLOCK) {
        if (waitMs <= 0) return Got::kNone;
        pollfd p{ch_->socketId, POLLIN, 0};
        poll(&p, 1, waitMs);
        // Allows one poll per call: if the channel still has nothing after it, the next round
        // returns kNone and does not wait again.
        waitMs = 0;
        continue;
      }
      // A gap inside a fragmented message fails the read with error -61.
      if (ret == -61 || ret == -62 || ret == -63 || err.errorId == -61) {
        *lossCode = ret == TROX_RET_FAILURE ? err.errorId : ret;
        // A loss can also end the channel. It is still returned as kLoss so that the reader counts
        // it; the reader then asks down() and stops.
        if (ch_->state != TROX_CH_STATE_ACTIVE) {
          fprintf(stderr, "trox: channel ended at a loss: %s\n", err.text);
          down_ = true;
        }
        return Got::kLoss;
      }
      // Reported once; later calls on a dead channel return kDown silently.
      if (!down_) fprintf(stderr, "trox read: %d %s\n", int(ret), err.text);
      down_ = true;
      return Got::kDown;
    }
  }

  void extra(std::string *out) override {
    TroxChannelInfo info{};
    TroxError err{};
    if (troxGetChannelInfo(ch_, &info, &err) == 0) {
      char b[512];
      snprintf(b, sizeof b,
               " repaired=%llu req_sent=%llu resent=%llu req_rcvd=%llu gaps=%llu "
               "mcast_sent=%llu mcast_rcvd=%llu",
               (unsigned long long)info.retransPktsRcvd, (unsigned long long)info.retransReqSent,
               (unsigned long long)info.retransPktsSent, (unsigned long long)info.retransReqRcvd,
               (unsigned long long)info.gapsDetected, (unsigned long long)info.mcastSent,
               (unsigned long long)info.mcastRcvd);
      *out += b;
    }
    char b[320];
    // These stay 0 in the result line when the channel has ended and its context is gone.
    uint32_t made = 0, records = 0, blocked = 0;
    if (FenlContext *x = context()) {
      // The engine's repair counters: retransmissions received, packets
      // resent, and requests answered or told with DISCARD.
      uint8_t raw[256] = {};
      fenl_ctlEngineStats(x, raw);
      // The counters are 32-bit values in a row, so counter 3 is at byte 12; the array has room
      // for 64 of them. memcpy avoids reading a byte array through a wider type.
      auto stat = [&](int i) {
        uint32_t v;
        memcpy(&v, raw + 4 * i, 4);
        return v;
      };
      char r[200];
      snprintf(r, sizeof r, " rxmt_rcvd=%u bc_resent=%u discard_sent=%u discard_rcvd=%u",
               stat(FENLE_ST_BC_RXMT_RCVD), stat(FENLE_ST_BC_RESENT), stat(FENLE_ST_DISCARD_SENT),
               stat(FENLE_ST_DISCARD_RCVD));
      *out += r;
      kyt_lock_enter(&x->pool->lock);
      made = x->pool->allocated;
      kyt_lock_leave(&x->pool->lock);
      // The pool's lock has been left before the queue's is taken, so this thread never holds
      // both.
      if (fenlCW_UserToEngineThr *t = x->userToEngine) {
        kyt_lock_enter(&t->lock);
        records = t->made;
        blocked = t->timesBlocked;
        kyt_lock_leave(&t->lock);
      }
    }
    snprintf(b, sizeof b,
             " pool_peak=%u pool_made=%u queue_peak=%u queue_records=%u queue_blocked=%u "
             "write_retries=%llu",
             poolPeak_, made, queuePeak_, records, blocked,
             (unsigned long long)retries_);
    *out += b;
  }

  void close() override {
    TroxError err{};
    if (ch_) troxCloseChannel(ch_, &err);
    // Comes after the channel is closed, since the channel belongs to the library being shut down.
    troxUninitialize();
  }

  bool down() const { return down_; }

 private:
  bool fail(const char *what, const TroxError &err) {
    fprintf(stderr, "trox %s: %s\n", what, err.text);
    return false;
  }
  void wait(int ms) {
    service();
    pollfd p{ch_->socketId, POLLIN, 0};
    poll(&p, 1, ms);
  }
  // The channel's Fenl context (the first member of its transport record)
  // while the channel is active; a channel that ended has freed it.
  FenlContext *context() const {
    if (!ch_ || ch_->state != TROX_CH_STATE_ACTIVE || !ch_->transportConnection) return nullptr;
    FenlContext *x = *static_cast<FenlContext **>(ch_->transportConnection);
    // Checks the pool here because both callers use it without a test of their own.
    return x && x->mode == 1 && x->pool ? x : nullptr;
  }
  // Samples the packets in use and the records waiting for the engine: the
  // peaks printed with the result. On the calling thread, between calls, so
  // that the context cannot go away meanwhile.
  void sample() {
    FenlContext *x = context();
    if (!x) return;
    const uint32_t used = fenlCW_NativePacketPool_inUse(x->pool);
    if (used > poolPeak_) poolPeak_ = used;
    if (fenlCW_UserToEngineThr *u = x->userToEngine) {
      kyt_lock_enter(&u->lock);
      const uint32_t q = u->queued;
      kyt_lock_leave(&u->lock);
      if (q > queuePeak_) queuePeak_ = q;
    }
  }

  TroxChannel *ch_ = nullptr;
  // Set by acquire and consumed by the following commit; reads made in between do not touch it.
  TroxBuffer *buf_ = nullptr;
  TroxError err_{};
  uint32_t poolPeak_ = 0, queuePeak_ = 0, calls_ = 0;
  uint64_t retries_ = 0;
  bool down_ = false;
};

// ---- plain UDP multicast ----

class UdpTransport : public Transport {
 public:
  bool open(const Opt &o, bool) override {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) return false;
    int one = 1;
    // Lets several sockets bind the same group and port; it has to be set before bind.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int bytes = 4 << 20;
    // The forced form may exceed the system's limit on buffer sizes but needs the privilege for
    // it. The result is not checked: a refusal leaves the former buffer size.
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes);
    in_addr ifa{}, grp{};
    if (inet_pton(AF_INET, o.iface.c_str(), &ifa) != 1 ||
        inet_pton(AF_INET, o.group.c_str(), &grp) != 1)
      return false;
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
    unsigned char loop = 0;
    // Keeps the sender's datagrams from being looped back on its own host; the reader gets them
    // through the network interface.
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    to_.sin_family = AF_INET;
    to_.sin_addr = grp;
    to_.sin_port = htons(uint16_t(strtoul(o.port.c_str(), nullptr, 10)));
    sockaddr_in me = to_;
    // Bound to the group address and not to the wildcard, so that datagrams for other addresses on
    // this port do not arrive here.
    if (bind(fd_, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0) return false;
    ip_mreq m{};
    m.imr_multiaddr = grp;
    m.imr_interface = ifa;
    if (setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) return false;
    return true;
  }
  // One buffer serves sending and receiving. A length above 65536 is refused here; one between
  // 65508 and 65536 gets the buffer, but exceeds what a UDP datagram over IPv4 can carry and fails
  // in commit.
  uint8_t *acquire(uint32_t len) override { return len <= sizeof buf_ ? buf_ : nullptr; }
  bool commit(uint32_t len) override {
    for (;;) {
      if (sendto(fd_, buf_, len, 0, reinterpret_cast<sockaddr *>(&to_), sizeof to_) >= 0)
        return true;
      // These errors are passing ones, such as a full device queue: the same datagram is sent
      // again after 50 us. Others end the run.
      if (errno != ENOBUFS && errno != EAGAIN && errno != EINTR) return false;
      usleep(50);
    }
  }
  Got receive(const uint8_t **data, uint32_t *len, int32_t *, int waitMs) override {
    const ssize_t n = recv(fd_, buf_, sizeof buf_, MSG_DONTWAIT);
    if (n < 0) {
      if (waitMs > 0) {
        pollfd p{fd_, POLLIN, 0};
        // The inner call has a wait of 0, so the recursion goes one level deep.
        if (poll(&p, 1, waitMs) > 0) return receive(data, len, nullptr, 0);
      }
      return Got::kNone;
    }
    *data = buf_;
    *len = uint32_t(n);
    return Got::kMessage;
  }
  // The member function hides the system call, hence the leading colons.
  void close() override { ::close(fd_); }

 private:
  int fd_ = -1;
  sockaddr_in to_{};
  uint8_t buf_[65536];
};

#ifdef Q3_BENCH_LIBZMQ
// ---- ZeroMQ PUB/SUB over epgm:// or norm:// ----

class ZmqTransport : public Transport {
 public:
  explicit ZmqTransport(bool norm) : norm_(norm) {}
  bool open(const Opt &o, bool writer) override {
    // The capability is called "pgm" although the endpoint's scheme is epgm.
    if (!zmq_has(norm_ ? "norm" : "pgm")) {
      fprintf(stderr, "this ZeroMQ has no %s transport\n", norm_ ? "norm" : "pgm");
      return false;
    }
    zctx_ = zmq_ctx_new();
    sock_ = zmq_socket(zctx_, writer ? ZMQ_PUB : ZMQ_SUB);
    int rate = int(o.zmqRateKbit), ivl = int(o.recoveryMs), hwm = int(o.hwm), zero = 0;
    // The socket options are set before zmq_connect because most of them take effect for later
    // connections alone.
    zmq_setsockopt(sock_, ZMQ_RATE, &rate, sizeof rate);
    zmq_setsockopt(sock_, ZMQ_RECOVERY_IVL, &ivl, sizeof ivl);
    zmq_setsockopt(sock_, writer ? ZMQ_SNDHWM : ZMQ_RCVHWM, &hwm, sizeof hwm);
    // With no linger, zmq_ctx_term does not wait for unsent messages; the writer's own linger
    // phase has given them their time.
    zmq_setsockopt(sock_, ZMQ_LINGER, &zero, sizeof zero);
    int buf = 4 << 20;
    zmq_setsockopt(sock_, writer ? ZMQ_SNDBUF : ZMQ_RCVBUF, &buf, sizeof buf);
    if (o.tpdu) {
      int t = int(o.tpdu);
      zmq_setsockopt(sock_, ZMQ_MULTICAST_MAXTPDU, &t, sizeof t);
    }
    // A prefix of length 0 matches every message; a SUB socket without a subscription receives
    // none.
    if (!writer) zmq_setsockopt(sock_, ZMQ_SUBSCRIBE, "", 0);
    const std::string ep =
        std::string(norm_ ? "norm://" : "epgm://") + o.iface + ";" + o.group + ":" + o.port;
    // Writer and reader both connect, as a multicast group has no side that must bind.
    if (zmq_connect(sock_, ep.c_str()) != 0) {
      fprintf(stderr, "zmq_connect %s: %s\n", ep.c_str(), zmq_strerror(zmq_errno()));
      return false;
    }
    zmq_msg_init(&msg_);
    return true;
  }
  uint8_t *acquire(uint32_t len) override {
    // Grows and never shrinks; zmq_send copies the bytes, so the same storage serves the next
    // message.
    if (buf_.size() < len) buf_.resize(len);
    return buf_.data();
  }
  bool commit(uint32_t len) override {
    // Success means the message was queued or dropped: a PUB socket discards at its high-water
    // mark instead of blocking, and such losses show up at the reader as missing.
    while (zmq_send(sock_, buf_.data(), len, 0) < 0) {
      if (zmq_errno() != EINTR && zmq_errno() != EAGAIN) return false;
    }
    return true;
  }
  Got receive(const uint8_t **data, uint32_t *len, int32_t *, int waitMs) override {
    // Tries without blocking first, so that poll costs nothing while messages are waiting.
    // Receiving into msg_ releases the message it held before.
    if (zmq_msg_recv(&msg_, sock_, ZMQ_DONTWAIT) < 0) {
      if (waitMs <= 0) return Got::kNone;
      zmq_pollitem_t p{sock_, 0, ZMQ_POLLIN, 0};
      if (zmq_poll(&p, 1, waitMs) <= 0) return Got::kNone;
      if (zmq_msg_recv(&msg_, sock_, ZMQ_DONTWAIT) < 0) return Got::kNone;
    }
    *data = static_cast<const uint8_t *>(zmq_msg_data(&msg_));
    *len = uint32_t(zmq_msg_size(&msg_));
    return Got::kMessage;
  }
  void close() override {
    zmq_msg_close(&msg_);
    zmq_close(sock_);
    // Comes last: terminating the context waits until its sockets are closed.
    zmq_ctx_term(zctx_);
  }

 private:
  bool norm_;
  void *zctx_ = nullptr, *sock_ = nullptr;
  zmq_msg_t msg_{};
  std::vector<uint8_t> buf_;
};
#endif

void fill(uint8_t *m, uint32_t len, uint32_t seq, const std::vector<uint8_t> &pattern) {
  // The order matters: the pattern goes first because the word behind the stamp is written over
  // it, and the CRC last because it covers all the rest. The time is taken after the copy, so the
  // latency holds the CRC's cost but not the copy's. For seq 1 the changed word is 0x5A5A5A5B.
  memcpy(m + kStamp, pattern.data(), len - kStamp);
  put32(m, seq);
  put32(m + kStamp, seq ^ 0x5A5A5A5Au);  // the pattern differs per message
  put64(m + 8, nowNs());
  put32(m + 4, stampCrc(m, len));
}

int runWriter(const Opt &o, Transport *t) {
  std::vector<uint8_t> pattern(o.size);
  for (uint32_t i = 0; i < o.size; ++i) pattern[i] = uint8_t(i * 131u + 7u);
  const uint64_t start = nowNs(), end = start + uint64_t(o.seconds) * 1000000000u;
  const uint64_t warm = start + uint64_t(o.warmupMs) * 1000000u;
  const double cpu0 = cpuUs();
  uint32_t seq = 0;
  uint64_t now = start, lastService = start;
  bool ok = true;
  while (now < end) {
    if (o.rate) {
      // Sleeps to the message's time (a short spin at the end); the
      // writer's upkeep at most once a millisecond.
      const uint64_t due = start + uint64_t(seq) * 1000000000u / o.rate;
      now = nowNs();
      if (now - lastService >= 1000000u) {
        t->service();
        lastService = now = nowNs();
      }
      // Sleeps just when more than 50 us are left and wakes 20 us early; the loop below spins
      // through the rest. The sleep is to an absolute time on the clock that nowNs reads.
      if (due > now + 50000u) {
        const uint64_t wake = due - 20000u;
        timespec ts{time_t(wake / 1000000000u), long(wake % 1000000000u)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
      }
      while ((now = nowNs()) < due) {
      }
    }
    if (!gCounting.load(std::memory_order_relaxed) && now >= warm) gCounting.store(true);
    uint8_t *m = t->acquire(o.size);
    // fill runs between the null check and the commit. A failure of either call ends the run, and
    // no end markers are sent then.
    if (!m || (fill(m, o.size, seq, pattern), !t->commit(o.size))) {
      ok = false;
      break;
    }
    ++seq;
    // An unpaced writer has no idle time, so its upkeep goes by messages: once in 64.
    if (!o.rate && (seq & 63) == 0) t->service();
    now = nowNs();
  }
  // Time and CPU are taken before the linger phase, which would otherwise lower the rate and raise
  // the cost per message.
  const double secs = double(now - start) / 1e9;
  const double cpu = cpuUs() - cpu0;
  gCounting.store(false);
  // End markers while the peers' repairs are served.
  const uint64_t lingerEnd = nowNs() + uint64_t(o.lingerMs) * 1000000u;
  // Zero makes the first marker go out at once; with 1500 ms of linger about 15 follow one
  // another. The repetition covers the loss of single markers.
  uint64_t nextMark = 0;
  while (ok && (now = nowNs()) < lingerEnd) {
    if (now >= nextMark) {
      uint8_t *m = t->acquire(kStamp + 8);
      if (m) {
        memset(m, 0, kStamp + 8);
        put32(m, kEnd);
        // The count of messages written stands where a data message has its changed pattern word.
        // Message numbers start at 0, so the count is also the next number.
        put32(m + kStamp, seq);
        put64(m + 8, now);
        put32(m + 4, stampCrc(m, kStamp + 8));
        // The result is not needed, as another marker follows while the phase lasts.
        t->commit(kStamp + 8);
      }
      nextMark = now + 100000000u;
    }
    t->service();
    usleep(2000);
  }
  std::string extra;
  t->extra(&extra);
  // mbps is in millions of bytes per second, not bits: 1000000 messages of 100 bytes in 10 s print
  // 10.000.
  printf(
      "result role=write t=%s size=%u sent=%u secs=%.3f rate=%.0f mbps=%.3f cpu_us_per_msg=%.3f "
      "api_allocs=%llu allocs=%llu%s\n",
      o.transport.c_str(), o.size, seq, secs, seq / secs, double(seq) * o.size / secs / 1e6,
      seq ? cpu / seq : 0.0, (unsigned long long)gApiAllocs.load(),
      (unsigned long long)gAllocs.load(), extra.c_str());
  return ok ? 0 : 1;
}

int runReader(const Opt &o, Transport *t, bool ours) {
  // Fresh zero pages from calloc: no start-up pass over the map (it would
  // head the reader's profile).
  uint64_t *seen = static_cast<uint64_t *>(calloc((o.maxSeq + 63) / 64, sizeof(uint64_t)));
  if (!seen) return 1;
  uint64_t delivered = 0, dup = 0, ooo = 0, corrupt = 0, unreported = 0, bytes = 0, untracked = 0;
  uint64_t losses[3] = {0, 0, 0};
  // expected is one past the highest number taken in order. It moves forward alone, so a lower
  // number is a duplicate or late.
  uint32_t expected = 0, endCount = 0;
  bool lossSince = false, ended = false, down = false;
  std::string firstBreach;
  const uint64_t start = nowNs(), deadline = start + uint64_t(o.deadlineMs) * 1000000u;
  uint64_t first = 0, last = 0, lastSeen = start;
  double cpu0 = 0;
  // Sent when open has returned, so whoever started the reader can tell that it is listening
  // before a writer begins.
  printf("ready\n");
  fflush(stdout);
  while (!ended) {
    const uint64_t now = nowNs();
    // The idle limit needs a first data message; before that the deadline alone ends the loop.
    if (now > deadline || (first && now - lastSeen > uint64_t(o.idleMs) * 1000000u)) break;
    const uint8_t *d = nullptr;
    uint32_t len = 0;
    int32_t code = 0;
    const Got g = t->receive(&d, &len, &code, 50);
    if (g == Got::kNone) continue;
    if (g == Got::kDown) {
      down = true;
      break;
    }
    if (g == Got::kLoss) {
      // Maps -61, -62 and -63 to the slots 0, 1 and 2.
      if (code <= -61 && code >= -63) losses[-61 - code]++;
      lossSince = true;
      // The cast is valid because main sets ours for the trox transport alone.
      if (ours && static_cast<TroxTransport *>(t)->down()) {
        down = true;
        break;
      }
      continue;
    }
    // Taken before the CRC check, which would otherwise count as latency.
    const uint64_t at = nowNs();
    lastSeen = at;
    if (len < kStamp + 8 || stampCrc(d, len) != get32(d + 4)) {
      ++corrupt;
      if (firstBreach.empty()) firstBreach = "corrupt message of " + std::to_string(len) + " bytes";
      continue;
    }
    const uint32_t seq = get32(d);
    if (seq == kEnd) {
      endCount = get32(d + kStamp);
      ended = true;
      break;
    }
    if (!first) {
      first = at;
      cpu0 = cpuUs();
    }
    // The first messages set up the nodes and batches: counted after the
    // warm-up.
    if (!gCounting.load(std::memory_order_relaxed) && at - first >= uint64_t(o.warmupMs) * 1000000u)
      gCounting.store(true);
    last = at;
    record(at - get64(d + 8));
    bytes += len;
    // Numbers beyond the map enter the latency and the bytes, but not the delivered count or the
    // checks for duplicates and order.
    if (seq >= o.maxSeq) {
      ++untracked;
      continue;
    }
    // Message 130 is bit 2 of word 2.
    uint64_t &word = seen[seq / 64];
    const uint64_t bit = uint64_t(1) << (seq % 64);
    if (word & bit) {
      ++dup;
      if (firstBreach.empty()) firstBreach = "message " + std::to_string(seq) + " twice";
      continue;
    }
    word |= bit;
    ++delivered;
    // Duplicates have been sorted out above, so this is the first copy of a message that was
    // passed over. It counts as delivered as well as out of order.
    if (seq < expected) {
      ++ooo;
      if (firstBreach.empty()) firstBreach = "message " + std::to_string(seq) + " out of order";
      continue;
    }
    // With 10 expected and 13 received, messages 10 to 12 are unreported unless a loss was read
    // since the last message in order.
    if (seq > expected && !lossSince) {
      unreported += seq - expected;
      if (firstBreach.empty())
        firstBreach = "messages " + std::to_string(expected) + ".." + std::to_string(seq - 1) +
                      " missing without a loss read";
    }
    expected = seq + 1;
    // A loss read accounts for a single gap; the next gap needs one of its own.
    lossSince = false;
  }
  gCounting.store(false);
  const double cpu = first ? cpuUs() - cpu0 : 0;
  // Without an end marker the highest number seen has to do, and messages lost after it remain
  // unknown.
  const uint32_t count = ended ? endCount : expected;
  // A lost tail has no later message to reveal it, so the marker's count does: 1000 written with
  // 998 expected leaves two unreported.
  if (ours && ended && expected < count && !lossSince) {
    unreported += count - expected;
    if (firstBreach.empty()) firstBreach = "lost tail without a loss read";
  }
  // The test keeps the unsigned difference from wrapping.
  const uint64_t missing = count > delivered ? count - delivered : 0;
  const double span = last > first ? double(last - first) / 1e9 : 0;
  // The other transports make no such promise, so their losses and duplicates are printed but do
  // not change the exit code.
  const bool breach = ours && (dup || ooo || corrupt || unreported);
  uint64_t total = 0;
  // Percentiles cover all timed messages, duplicates included, so the total comes from the
  // histogram and not from delivered.
  for (uint32_t i = 0; i <= gHistTop; ++i) total += gHist[i];
  std::string extra;
  t->extra(&extra);
  printf(
      "result role=read t=%s size=%u delivered=%llu expected=%u missing=%llu dup=%llu ooo=%llu "
      "corrupt=%llu unreported=%llu loss61=%llu loss62=%llu loss63=%llu end=%d down=%d "
      "rate=%.0f mbps=%.3f p50_us=%.0f p99_us=%.0f cpu_us_per_msg=%.3f api_allocs=%llu "
      "allocs=%llu breach=%d%s\n",
      o.transport.c_str(), o.size, (unsigned long long)delivered, count,
      (unsigned long long)missing, (unsigned long long)dup, (unsigned long long)ooo,
      (unsigned long long)corrupt, (unsigned long long)unreported, (unsigned long long)losses[0],
      (unsigned long long)losses[1], (unsigned long long)losses[2], ended ? 1 : 0, down ? 1 : 0,
      span > 0 ? double(delivered) / span : 0.0, span > 0 ? double(bytes) / span / 1e6 : 0.0,
      percentile(total, 0.5), percentile(total, 0.99), delivered ? cpu / double(delivered) : 0.0,
      (unsigned long long)gApiAllocs.load(), (unsigned long long)gAllocs.load(), breach ? 1 : 0,
      extra.c_str());
  if (breach) fprintf(stderr, "breach: %s\n", firstBreach.c_str());
  free(seen);
  (void)untracked;
  // Missing messages that were announced by a loss read do not count as a failure.
  return breach ? 3 : 0;
}

}  // namespace

// Operator new is counted with the library's pair.
void *operator new(size_t n) {
  countOne();
  // A request for 0 bytes must still yield a valid pointer, so it asks for 1. The deletes below
  // use free because this uses malloc.
  if (void *p = malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }

int main(int argc, char **argv) {
  // Line buffering gets each result line out as it is printed, also when the output is a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Opt o;
  if (!parse(argc, argv, &o)) {
    fprintf(stderr,
            "usage: q3_mcast_driver write|read -t trox|epgm|norm|udp -if ADDR -group G -port P\n"
            "  [-unicast U] [-size N] [-seconds S] [-rate R] [-linger MS] [-idle MS]\n"
            "  [-deadline MS] [-warmup MS] [-settle MS] [-activate MS] [-zrate KBIT]\n"
            "  [-recovery MS] [-hwm N] [-tpdu N] [-inbound N] [-maxseq N]\n");
    return 64;
  }
  Transport *t = nullptr;
  if (o.transport == "trox") t = new TroxTransport;
  else if (o.transport == "udp") t = new UdpTransport;
#ifdef Q3_BENCH_LIBZMQ
  else if (o.transport == "epgm") t = new ZmqTransport(false);
  else if (o.transport == "norm") t = new ZmqTransport(true);
#endif
  if (!t) {
    fprintf(stderr, "transport %s is not built in\n", o.transport.c_str());
    return 64;
  }
  const bool writer = o.role == "write";
  // The exit codes tell the stages apart: 64 for unusable arguments, 2 for a transport that did
  // not open, 1 for a run that failed and 3 for a breach.
  if (!t->open(o, writer)) return 2;
  const int rc = writer ? runWriter(o, t) : runReader(o, t, o.transport == "trox");
  t->close();
  delete t;
  return rc;
}
