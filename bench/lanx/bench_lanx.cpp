// One message written, flushed and read between two sessions on loopback,
// for 64 B, 1 KiB and 6 KiB messages (one frame each) and 16 KiB and 64 KiB
// ones (chains of fragment frames), with and without compression; next to
// it the same bytes sent and received over a plain TCP pair. The counter
// allocs/msg counts calls of the transport library's allocation pair.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include <netinet/tcp.h>

#include "Lanx/Impl/tests/lanx_test_util.h"
#include "transport_utils/kytAlloc.h"

namespace {

using namespace lanx_test;

std::atomic<int64_t> g_allocs{0};
void *countingMalloc(uint32_t size) {
  g_allocs++;
  return std::malloc(size);
}
void countingFree(void *p) { std::free(p); }

Bytes payload(size_t n) {
  Bytes b(n);
  const char *words = "bid ask last volume open close high low ";
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(words[(i * 7 + i / 40) % 40]);
  return b;
}

// Writes one message from a to b and reads it back on b. A message longer
// than a frame takes a chain of fragment buffers, read back piece by piece.
bool roundTrip(LanxSession *a, LanxSession *b, const Bytes &msg, LanxError *err) {
  KytPoolBuffer *buf = lanxDataBuffer(a, static_cast<int32_t>(msg.size()), 0, err);
  if (!buf) return false;
  const bool chain = buf->next != nullptr;
  size_t off = 0;
  for (KytPoolBuffer *p = buf; p; p = p->next) {
    size_t n = std::min<size_t>(msg.size() - off, p->capacity);
    std::memcpy(p->data, msg.data() + off, n);
    p->length = n;
    off += n;
  }
  int32_t written, plain;
  if (lanxWrtSess(a, &buf, chain ? static_cast<int32_t>(msg.size()) : 0, 0, chain ? 1 : 0, &written, &plain, 2,
                  err) < 0)
    return false;
  size_t got = 0;
  for (;;) {
    int readRet = 0, more = 0;
    KytPoolBuffer *m = lanxReadSess(b, &readRet, &more, nullptr, nullptr, nullptr, err);
    if (readRet == 1) {
      got += m->length;
      if (got >= msg.size()) return got == msg.size();
      continue;
    }
    if (readRet < 0) return false;
    if (more <= 0) trox_test::waitFor(b->socketId, POLLIN, 1000);
  }
}

void BM_LanxMessage(benchmark::State &state) {
  size_t size = static_cast<size_t>(state.range(0));
  bool compress = state.range(1) != 0;
  kytSetAllocFuncs(countingMalloc, countingFree);
  {
    Layer layer;
    Pair pair(
        [compress](LanxSbindOpts &o) {
          o.flags |= LANX_SBIND_TCP_NODELAY;
          // An input buffer that takes a 64 KiB message in one read, as the
          // plain TCP reader's buffer does.
          o.numInputBuffers = 12;
          if (compress) o.compressionType = 1;
        },
        [compress](LanxCbindOpts &o) {
          o.flags |= LANX_CBIND_TCP_NODELAY;
          // Room for the 11 fragment frames of a 64 KiB message.
          o.numInputBuffers = 12;
          o.guaranteedOutputBuffers = 16;
          o.maxOutputBuffers = 16;
          if (compress) o.flags |= LANX_CBIND_COMPRESSION;
        });
    if (!pair.active()) {
      state.SkipWithError("no session");
    } else {
      Bytes msg = payload(size);
      LanxError err{};
      for (int i = 0; i < 100; ++i) roundTrip(pair.client, pair.session, msg, &err);  // warm up
      int64_t before = g_allocs.load();
      for (auto _ : state) {
        if (!roundTrip(pair.client, pair.session, msg, &err)) {
          state.SkipWithError(err.text);
          break;
        }
      }
      state.counters["allocs/msg"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before) /
                                                        static_cast<double>(state.iterations()));
      state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    }
  }
  kytResetAllocFuncs();
}
BENCHMARK(BM_LanxMessage)
    ->ArgsProduct({{64, 1024, 6144, 16384, 65536}, {0, 1}})
    ->ArgNames({"bytes", "zlib"})
    ->UseRealTime();

// The same bytes over a plain TCP pair: one send, then recv until all came.
void BM_TcpMessage(benchmark::State &state) {
  size_t size = static_cast<size_t>(state.range(0));
  trox_test::TcpPair tcp;
  int one = 1;
  setsockopt(tcp.a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Bytes msg = payload(size), in(size);
  for (auto _ : state) {
    sendAll(tcp.a, msg);
    size_t got = 0;
    while (got < size) {
      ssize_t n = recv(tcp.b, in.data() + got, size - got, 0);
      if (n > 0)
        got += static_cast<size_t>(n);
      else
        trox_test::waitFor(tcp.b, POLLIN, 1000);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_TcpMessage)
    ->Arg(64)
    ->Arg(1024)
    ->Arg(6144)
    ->Arg(16384)
    ->Arg(65536)
    ->ArgName("bytes")
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
