/*
 * Checks that the allocation pair is replaced for the life of a CountingAlloc and restored after
 * it, and that kyt::Allocator sends container memory through the installed pair.
 */
#include <gtest/gtest.h>

#include <list>
#include <new>
#include <vector>

#include "transport_utils/kytAlloc.h"
#include "transport_utils/tests/counting_alloc.h"

namespace {

TEST(AllocPair, DefaultsAndReplacement) {
  EXPECT_EQ(kytMalloc, kytDefaultMalloc);
  EXPECT_EQ(kytFree, kytDefaultFree);
  {
    kyt_test::CountingAlloc alloc;
    EXPECT_EQ(kytMalloc, kyt_test::counting_malloc);
    void *p = kytMalloc(10);
    ASSERT_NE(p, nullptr);
    kytFree(p);
    EXPECT_EQ(alloc.calls(), 2);
  }
  EXPECT_EQ(kytMalloc, kytDefaultMalloc);
  EXPECT_EQ(kytFree, kytDefaultFree);
}

TEST(AllocPair, ContainersAllocateThroughThePair) {
  kyt_test::CountingAlloc alloc;
  {
    std::vector<int, kyt::Allocator<int>> v;
    for (int i = 0; i < 1000; ++i) v.push_back(i);
    std::list<double, kyt::Allocator<double>> l(5, 1.5);  // rebinds to its node type
    EXPECT_GT(alloc.live(), 0);
    EXPECT_EQ(v[999], 999);
  }
  // Five list nodes and at least one vector block make more than five allocations.
  EXPECT_GT(alloc.allocs(), 5);
  EXPECT_EQ(alloc.live(), 0);

  // A size past the pair's 32 bits is refused, never wrapped to a small block.
  kyt::Allocator<uint64_t> a;
  int64_t before = alloc.allocs();
  // 2^29 + 1 elements of 8 bytes are 2^32 + 8 bytes, which cut to 32 bits would ask for just 8.
  EXPECT_THROW(a.allocate((size_t{1} << 29) + 1), std::bad_alloc);
  EXPECT_EQ(alloc.allocs(), before);
  alloc.failAfter(0);
  EXPECT_THROW(a.allocate(4), std::bad_alloc);
}

}  // namespace
