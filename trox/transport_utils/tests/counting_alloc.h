// A counting allocation pair for the transport utility tests: installed for
// the life of a CountingAlloc, it counts every call of the pair and can be
// told to fail from a given allocation on.
#ifndef TROX_TRANSPORT_UTILS_TESTS_COUNTING_ALLOC_H
#define TROX_TRANSPORT_UTILS_TESTS_COUNTING_ALLOC_H

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "transport_utils/kytAlloc.h"

namespace kyt_test {

struct AllocCounts {
  static inline std::atomic<int64_t> allocs{0};
  static inline std::atomic<int64_t> frees{0};
  static inline std::atomic<int64_t> live{0};
  static inline std::atomic<uint32_t> lastSize{0};
  // Allocations still granted before the pair starts failing; -1 never fails.
  static inline std::atomic<int64_t> grantsLeft{-1};
};

inline void *counting_malloc(uint32_t size) {
  int64_t left = AllocCounts::grantsLeft.load();
  if (left == 0) return nullptr;
  if (left > 0) AllocCounts::grantsLeft--;
  AllocCounts::allocs++;
  AllocCounts::lastSize = size;
  void *p = std::malloc(size);
  if (p) AllocCounts::live++;
  return p;
}

inline void counting_free(void *p) {
  if (!p) return;
  AllocCounts::frees++;
  AllocCounts::live--;
  std::free(p);
}

class CountingAlloc {
 public:
  CountingAlloc() {
    AllocCounts::allocs = 0;
    AllocCounts::frees = 0;
    AllocCounts::live = 0;
    AllocCounts::grantsLeft = -1;
    kytSetAllocFuncs(counting_malloc, counting_free);
  }
  ~CountingAlloc() { kytResetAllocFuncs(); }
  CountingAlloc(const CountingAlloc &) = delete;
  CountingAlloc &operator=(const CountingAlloc &) = delete;

  int64_t allocs() const { return AllocCounts::allocs; }
  int64_t live() const { return AllocCounts::live; }
  int64_t calls() const { return AllocCounts::allocs + AllocCounts::frees; }
  void failAfter(int64_t grants) { AllocCounts::grantsLeft = grants; }
  void neverFail() { AllocCounts::grantsLeft = -1; }
};

}  // namespace kyt_test

#endif
