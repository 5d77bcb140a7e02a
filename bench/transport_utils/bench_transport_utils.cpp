// A configured default pool against glibc malloc/free: each iteration takes a
// batch of buffers of one size (20 KiB ones are chains of pool blocks), writes
// their first and last byte and gives them all back. The pool runs on a
// counting allocation pair; "pair_calls" is the number of calls to it inside
// the timed loop, which the steady state keeps at zero.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "transport_utils/kytAlloc.h"
#include "transport_utils/kytPool.h"

namespace {

constexpr int kBatch = 16;
constexpr int64_t kBlockSize = 6144;

int64_t g_pairCalls = 0;

void *countingMalloc(uint32_t size) {
  ++g_pairCalls;
  return std::malloc(size);
}

void countingFree(void *p) {
  ++g_pairCalls;
  std::free(p);
}

void touch(KytPoolBuffer *b) {
  for (; b; b = b->next) {
    b->data[0] = 1;
    b->data[b->capacity - 1] = 2;
    b->length = b->capacity;
  }
}

void BM_Pool(benchmark::State &state) {
  const uint64_t size = static_cast<uint64_t>(state.range(0));
  kytSetAllocFuncs(countingMalloc, countingFree);
  // Room for a whole batch of the largest chains, as a session's guaranteed
  // output buffers would be.
  KytBufferPool *pool = kytDfltcAllocConfiguredPool(64, 64, 10, kBlockSize, nullptr, 0, nullptr);
  KytPoolBuffer *held[kBatch];
  auto round = [&] {
    for (auto &b : held) {
      b = pool->getBuffer(pool, size);
      touch(b);
    }
    benchmark::DoNotOptimize(held);
    for (auto *b : held) pool->releaseBuffer(b);
  };
  round();  // warm: headers and blocks in place
  g_pairCalls = 0;
  for (auto _ : state) round();
  state.counters["pair_calls"] = static_cast<double>(g_pairCalls);
  state.SetItemsProcessed(state.iterations() * kBatch);
  pool->dropRef(pool);
  kytResetAllocFuncs();
}

void BM_Malloc(benchmark::State &state) {
  const size_t size = static_cast<size_t>(state.range(0));
  char *held[kBatch];
  for (auto _ : state) {
    for (auto &p : held) {
      p = static_cast<char *>(std::malloc(size));
      p[0] = 1;
      p[size - 1] = 2;
    }
    benchmark::DoNotOptimize(held);
    for (auto *p : held) std::free(p);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_Pool)->Arg(64)->Arg(1024)->Arg(6144)->Arg(20480);
BENCHMARK(BM_Malloc)->Arg(64)->Arg(1024)->Arg(6144)->Arg(20480);

}  // namespace

BENCHMARK_MAIN();
