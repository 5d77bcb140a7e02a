// Counts heap allocations of a benchmark program (operator new goes through
// malloc) so that each benchmark can report how many it makes per iteration.
// Include it in exactly one file of the program: it replaces malloc, realloc
// and calloc.
#ifndef Q3_BENCH_COMMON_ALLOC_COUNTER_H
#define Q3_BENCH_COMMON_ALLOC_COUNTER_H

#include <benchmark/benchmark.h>

#include <cstddef>

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_calloc(size_t, size_t);
static unsigned long long g_allocs = 0;
extern "C" void* malloc(size_t n) {
  ++g_allocs;
  return __libc_malloc(n);
}
extern "C" void* realloc(void* p, size_t n) {
  ++g_allocs;
  return __libc_realloc(p, n);
}
extern "C" void* calloc(size_t n, size_t m) {
  ++g_allocs;
  return __libc_calloc(n, m);
}

// Reports allocations per iteration of the timed loop as "allocs/iter".
struct AllocCounter {
  benchmark::State& state;
  unsigned long long start = g_allocs;
  explicit AllocCounter(benchmark::State& s) : state(s) {}
  ~AllocCounter() {
    state.counters["allocs/iter"] =
        state.iterations() ? double(g_allocs - start) / double(state.iterations()) : 0.0;
  }
};

#endif
