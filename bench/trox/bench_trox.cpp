// Messages of 64 B, 1 KiB, 16 KiB and 64 KiB through Trox socket channels on
// loopback (sessions of 6144 bytes, so the two larger sizes are fragmented):
// one-way throughput in batches of 64 (at 16 and 64 KiB the reader takes in
// what has arrived after each message, on every side, so that the socket
// buffers do not fill) and ping-pong round trips. Next to
// them the same workloads over raw TCP (writev of a 4-byte length and the
// bytes, recv, TCP_NODELAY; one-way also with the messages gathered into
// writes of more than 6000 bytes, as a channel coalesces; ping-pong also
// with the sender's copy into a buffer of its own) and over ZeroMQ
// PAIR sockets on
// tcp://127.0.0.1. The counter allocs/msg counts calls of the transport
// library's allocation pair.
#include <benchmark/benchmark.h>

#include <netinet/tcp.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <vector>
#include <cstdlib>

#include "Trox/Impl/tests/trox_test_util.h"
#include "transport_utils/kytAlloc.h"

#ifdef Q3_BENCH_LIBZMQ
#include <zmq.h>
#endif

namespace {

using namespace trox_api_test;

constexpr int kBatch = 64;

std::atomic<int64_t> g_allocs{0};
void *countingMalloc(uint32_t size) {
  g_allocs++;
  return std::malloc(size);
}
void countingFree(void *p) { std::free(p); }

// Writes one message; a write that runs out of buffers is tried again after
// the reader has taken what arrived (counted in *received).
bool send(TroxChannel *w, TroxChannel *r, const Bytes &msg, int *received, TroxError *err) {
  TroxBuffer *b = troxGetBuffer(w, static_cast<uint32_t>(msg.size()), 0, err);
  for (int t = 0; !b && t < 1000; ++t) {
    troxFlush(w, err);
    int32_t rr = 0;
    if (troxRead(r, &rr, err)) ++*received;
    b = troxGetBuffer(w, static_cast<uint32_t>(msg.size()), 0, err);
  }
  if (!b) return false;
  std::memcpy(b->data, msg.data(), msg.size());
  b->length = static_cast<uint32_t>(msg.size());
  int32_t bw = 0, ub = 0;
  int32_t rc = troxWrite(w, b, 0, 0, &bw, &ub, err);
  for (int t = 0; (rc == -10 || rc == -9) && t < 100000; ++t) {
    int32_t rr = 0;
    if (troxRead(r, &rr, err)) ++*received;
    else if (rr <= 0) trox_test::waitFor(r->socketId, POLLIN, 1);
    rc = troxWrite(w, b, 0, 0, &bw, &ub, err);
  }
  return rc >= 0;
}

bool receive(TroxChannel *r, TroxChannel *w, int want, int *received, TroxError *err) {
  while (*received < want) {
    int32_t rr = 0;
    TroxBuffer *m = troxRead(r, &rr, err);
    if (m) {
      benchmark::DoNotOptimize(m->data[0]);
      ++*received;
    } else if (rr == TROX_RET_FAILURE) {
      return false;
    } else if (rr <= 0) {
      if (troxFlush(w, err) <= 0) trox_test::waitFor(r->socketId, POLLIN, 1000);
    }
  }
  return true;
}

// Reads what has arrived without waiting: messages are counted, the
// fragments of one that is not whole yet taken in.
bool drain(TroxChannel *r, int *received, TroxError *err) {
  for (;;) {
    int32_t rr = 0;
    TroxBuffer *m = troxRead(r, &rr, err);
    if (m) {
      benchmark::DoNotOptimize(m->data[0]);
      ++*received;
    } else if (rr == TROX_RET_FAILURE) {
      return false;
    } else if (rr <= 0) {
      return true;
    }
  }
}

struct TroxPair {
  Library lib;
  // Input buffers of 12 frames take a 64 KiB message in one read, as the
  // raw TCP reader's buffer does.
  Pair pair{[](TroxBindOptions &o) {
              o.tcp_nodelay = 1;
              o.guaranteedOutputBuffers = 64;
              o.maxOutputBuffers = 64;
              o.numInputBuffers = 12;
            },
            [](TroxConnectOptions &o) {
              o.tcp_nodelay = 1;
              o.guaranteedOutputBuffers = 64;
              o.numInputBuffers = 12;
            }};
};

void BM_TroxOneWay(benchmark::State &state) {
  size_t size = static_cast<size_t>(state.range(0));
  kytSetAllocFuncs(countingMalloc, countingFree);
  {
    TroxPair t;
    Bytes msg = pattern(size);
    TroxError err{};
    int64_t before = 0;
    bool ok = t.pair.active();
    for (auto _ : state) {
      if (before == 0) before = g_allocs.load();
      int received = 0;
      for (int i = 0; ok && i < kBatch; ++i) {
        ok = send(t.pair.client, t.pair.accepted, msg, &received, &err);
        // As the raw TCP peers do: keep the socket buffers from filling.
        if (ok && size >= 16384) ok = drain(t.pair.accepted, &received, &err);
      }
      ok = ok && troxFlush(t.pair.client, &err) >= 0 && receive(t.pair.accepted, t.pair.client, kBatch, &received, &err);
      if (!ok) {
        state.SkipWithError(err.text);
        break;
      }
    }
    state.counters["allocs/msg"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before) /
                                                      static_cast<double>(state.iterations() * kBatch));
    state.counters["msgs/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch * size));
  }
  kytResetAllocFuncs();
}
BENCHMARK(BM_TroxOneWay)->Arg(64)->Arg(1024)->Arg(16384)->Arg(65536)->ArgName("bytes")->UseRealTime();

void BM_TroxPingPong(benchmark::State &state) {
  size_t size = static_cast<size_t>(state.range(0));
  TroxPair t;
  Bytes msg = pattern(size);
  TroxError err{};
  bool ok = t.pair.active();
  for (auto _ : state) {
    int a = 0, b = 0;
    ok = ok && send(t.pair.client, t.pair.accepted, msg, &a, &err) && troxFlush(t.pair.client, &err) >= 0 &&
         receive(t.pair.accepted, t.pair.client, 1, &a, &err) &&
         send(t.pair.accepted, t.pair.client, msg, &b, &err) && troxFlush(t.pair.accepted, &err) >= 0 &&
         receive(t.pair.client, t.pair.accepted, 1, &b, &err);
    if (!ok) {
      state.SkipWithError(err.text);
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * size));
}
BENCHMARK(BM_TroxPingPong)->Arg(64)->Arg(1024)->Arg(16384)->Arg(65536)->ArgName("bytes")->UseRealTime();

// Raw TCP: a 4-byte length and the bytes with one writev, recv on the other end.
struct Tcp {
  trox_test::TcpPair p;
  Tcp() {
    int one = 1;
    setsockopt(p.a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(p.b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
};

void tcpSend(int fd, const Bytes &msg) {
  uint32_t len = htonl(static_cast<uint32_t>(msg.size()));
  iovec v[2] = {{&len, 4}, {const_cast<uint8_t *>(msg.data()), msg.size()}};
  size_t total = 4 + msg.size(), done = 0;
  while (done < total) {
    ssize_t n = writev(fd, v, 2);
    if (n < 0) {
      trox_test::waitFor(fd, POLLOUT, 1000);
      continue;
    }
    done += static_cast<size_t>(n);
    for (iovec &x : v) {
      size_t k = std::min(static_cast<size_t>(n), x.iov_len);
      x.iov_base = static_cast<char *>(x.iov_base) + k;
      x.iov_len -= k;
      n -= static_cast<ssize_t>(k);
    }
  }
}

// Receives whole messages into buf; returns how many completed.
struct TcpReader {
  Bytes buf = Bytes(1 << 20);
  size_t have = 0;
  int take(int fd) {
    ssize_t n = recv(fd, buf.data() + have, buf.size() - have, 0);
    if (n <= 0) {
      trox_test::waitFor(fd, POLLIN, 1000);
      return 0;
    }
    have += static_cast<size_t>(n);
    int done = 0;
    size_t at = 0;
    while (have - at >= 4) {
      uint32_t len;
      std::memcpy(&len, buf.data() + at, 4);
      len = ntohl(len);
      if (have - at < 4 + len) break;
      at += 4 + len;
      ++done;
    }
    std::memmove(buf.data(), buf.data() + at, have - at);
    have -= at;
    return done;
  }
};

void BM_TcpOneWay(benchmark::State &state) {
  size_t size = static_cast<size_t>(state.range(0));
  Tcp t;
  Bytes msg = pattern(size);
  TcpReader r;
  for (auto _ : state) {
    int got = 0;
    for (int i = 0; i < kBatch; ++i) {
      tcpSend(t.p.a, msg);
      if (size >= 16384) got += r.take(t.p.b);  // keep the socket buffers from filling
    }
    while (got < kBatch) got += r.take(t.p.b);
  }
  state.counters["msgs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch * size));
}
BENCHMARK(BM_TcpOneWay)->Arg(64)->Arg(1024)->Arg(16384)->Arg(65536)->ArgName("bytes")->UseRealTime();

// Raw TCP that coalesces as a Trox channel does: messages (a 4-byte length
// and the bytes) are gathered and written once more than 6000 bytes wait
// (the session's high-water mark) and at the end of the batch, so that the
// one-way rows compare two batching senders.
struct Coalescer {
  int fd;
  std::vector<iovec> pending;
  std::vector<uint32_t> lengths;
  size_t bytes = 0;
  explicit Coalescer(int f) : fd(f) {
    pending.reserve(2 * IOV_MAX);
    lengths.reserve(IOV_MAX);
  }
  void add(const Bytes &msg) {
    if (pending.size() + 2 > size_t(IOV_MAX)) flush();
    lengths.push_back(htonl(static_cast<uint32_t>(msg.size())));
    pending.push_back({&lengths.back(), 4});
    pending.push_back({const_cast<uint8_t *>(msg.data()), msg.size()});
    bytes += 4 + msg.size();
    if (bytes > 6000) flush();
  }
  void flush() {
    size_t at = 0;
    while (at < pending.size()) {
      ssize_t n = writev(fd, &pending[at], static_cast<int>(std::min<size_t>(pending.size() - at, IOV_MAX)));
      if (n < 0) {
        trox_test::waitFor(fd, POLLOUT, 1000);
        continue;
      }
      while (n > 0 && at < pending.size()) {
        size_t k = std::min(static_cast<size_t>(n), pending[at].iov_len);
        pending[at].iov_base = static_cast<char *>(pending[at].iov_base) + k;
        pending[at].iov_len -= k;
        n -= static_cast<ssize_t>(k);
        if (pending[at].iov_len == 0) ++at;
      }
    }
    pending.clear();
    lengths.clear();
    bytes = 0;
  }
};

void BM_TcpCoalescedOneWay(benchmark::State &state) {
  size_t size = static_cast<size_t>(state.range(0));
  Tcp t;
  Bytes msg = pattern(size);
  TcpReader r;
  Coalescer out(t.p.a);
  for (auto _ : state) {
    int got = 0;
    for (int i = 0; i < kBatch; ++i) {
      out.add(msg);
      if (size >= 16384) got += r.take(t.p.b);  // keep the socket buffers from filling
    }
    out.flush();
    while (got < kBatch) got += r.take(t.p.b);
  }
  state.counters["msgs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch * size));
}
BENCHMARK(BM_TcpCoalescedOneWay)->Arg(64)->Arg(1024)->Arg(16384)->Arg(65536)->ArgName("bytes")->UseRealTime();

void BM_TcpPingPong(benchmark::State &state) {
  size_t size = static_cast<size_t>(state.range(0));
  Tcp t;
  Bytes msg = pattern(size);
  TcpReader ra, rb;
  for (auto _ : state) {
    tcpSend(t.p.a, msg);
    while (rb.take(t.p.b) == 0) {
    }
    tcpSend(t.p.b, msg);
    while (ra.take(t.p.a) == 0) {
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * size));
}
BENCHMARK(BM_TcpPingPong)->Arg(64)->Arg(1024)->Arg(16384)->Arg(65536)->ArgName("bytes")->UseRealTime();

// The same ping-pong with the copy a Trox caller makes: each sender first
// copies the message into a send buffer of its own (as one fills the buffer
// troxGetBuffer hands out) and writes from there. The plain row above sends
// straight from the message it was given.
void BM_TcpCopiedPingPong(benchmark::State &state) {
  size_t size = static_cast<size_t>(state.range(0));
  Tcp t;
  Bytes msg = pattern(size), outA(size), outB(size);
  TcpReader ra, rb;
  for (auto _ : state) {
    std::memcpy(outA.data(), msg.data(), size);
    tcpSend(t.p.a, outA);
    while (rb.take(t.p.b) == 0) {
    }
    std::memcpy(outB.data(), msg.data(), size);
    tcpSend(t.p.b, outB);
    while (ra.take(t.p.a) == 0) {
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * size));
}
BENCHMARK(BM_TcpCopiedPingPong)->Arg(64)->Arg(1024)->Arg(16384)->Arg(65536)->ArgName("bytes")->UseRealTime();

#ifdef Q3_BENCH_LIBZMQ
struct Zmq {
  void *ctx = zmq_ctx_new();
  void *a = zmq_socket(ctx, ZMQ_PAIR);
  void *b = zmq_socket(ctx, ZMQ_PAIR);
  Zmq() {
    zmq_bind(b, "tcp://127.0.0.1:*");
    char endpoint[256];
    size_t len = sizeof endpoint;
    zmq_getsockopt(b, ZMQ_LAST_ENDPOINT, endpoint, &len);
    zmq_connect(a, endpoint);
  }
  ~Zmq() {
    int zero = 0;
    zmq_setsockopt(a, ZMQ_LINGER, &zero, sizeof zero);
    zmq_setsockopt(b, ZMQ_LINGER, &zero, sizeof zero);
    zmq_close(a);
    zmq_close(b);
    zmq_ctx_term(ctx);
  }
};

void BM_ZmqOneWay(benchmark::State &state) {
  size_t size = static_cast<size_t>(state.range(0));
  Zmq z;
  Bytes msg = pattern(size), in(size);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) zmq_send(z.a, msg.data(), size, 0);
    for (int i = 0; i < kBatch; ++i) zmq_recv(z.b, in.data(), size, 0);
  }
  state.counters["msgs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch * size));
}
BENCHMARK(BM_ZmqOneWay)->Arg(64)->Arg(1024)->Arg(16384)->Arg(65536)->ArgName("bytes")->UseRealTime();

void BM_ZmqPingPong(benchmark::State &state) {
  size_t size = static_cast<size_t>(state.range(0));
  Zmq z;
  Bytes msg = pattern(size), in(size);
  for (auto _ : state) {
    zmq_send(z.a, msg.data(), size, 0);
    zmq_recv(z.b, in.data(), size, 0);
    zmq_send(z.b, msg.data(), size, 0);
    zmq_recv(z.a, in.data(), size, 0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * size));
}
BENCHMARK(BM_ZmqPingPong)->Arg(64)->Arg(1024)->Arg(16384)->Arg(65536)->ArgName("bytes")->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
