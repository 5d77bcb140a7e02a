// Engine object pools: growth up to the limit, rounding, reuse order, the
// information text and memory exhaustion.
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Log/fenl_Log.h"
#include "Common/Log/tests/log_fixture.h"
#include "Engine/fenlE_Pool.h"
#include "transport_utils/tests/counting_alloc.h"

namespace {

using PoolLog = fenl_log_test::ScratchDir;

// Drives pools through construct, allocate, free and destroy, and checks the counters, the
// addresses handed out and the text they report. A pool gets its memory in chunks, the first at
// the first allocate, and refuses once its chunk limit is reached or memory runs out. The counting
// allocator sees how many chunks were taken and that destroy gives them back, so it is made before
// the pool. Failure records are read from a log file, or from captured standard output when the
// pool has no log.
TEST_F(PoolLog, ServesItsCapacityThenRefusesWithTheGrowthLimitRecord) {
  fenl_Log *log = fenl_Log_construct(nullptr, "P", path("p.log").c_str(), 1, 3, 1u << 20, 0);
  ASSERT_NE(log, nullptr);
  kyt_test::CountingAlloc counting;
  fenlE_Pool *pool = fenlE_Pool_construct(nullptr, "Pkt", 160, 1000, 2, 1);
  ASSERT_NE(pool, nullptr);
  const int64_t before = counting.allocs();
  EXPECT_EQ(fenlE_Pool_numAllocated(pool), 0u);  // no chunk yet
  std::set<void *> seen;
  for (int i = 0; i < 2000; ++i) {
    void *obj = fenlE_Pool_allocate(pool);
    ASSERT_NE(obj, nullptr) << i;
    // Overwrites the whole object, including the bytes that hold the free-list link while it is
    // free, so the pool cannot rely on them until it is returned.
    memset(obj, 0xAB, 160);
    EXPECT_TRUE(seen.insert(obj).second);
  }
  // Counted from after construction, so the pool's own memory is left out: 2000 objects at 1000 a
  // chunk make 2.
  EXPECT_EQ(counting.allocs() - before, 2);  // one allocation per chunk
  EXPECT_EQ(fenlE_Pool_allocate(pool), nullptr);
  EXPECT_EQ(fenlE_Pool_numInUse(pool), 2000u);
  EXPECT_EQ(fenlE_Pool_numFree(pool), 0u);
  EXPECT_EQ(fenlE_Pool_capacity(pool), 2000u);
  fenlE_Pool_destroy(pool);
  EXPECT_EQ(counting.live(), 0);
  fenl_Log_destroy(log);
  const std::string text = fenl_log_test::readFile(path("p.log"));
  EXPECT_NE(text.find("P: ERROR: ["), std::string::npos) << text;
  EXPECT_NE(text.find(",fenlE_Pool_allocate(),"), std::string::npos) << text;
  std::smatch m;
  EXPECT_TRUE(std::regex_search(
      text, m,
      std::regex(R"(  Pkt Pool-@0x[0-9a-f]{8}: allocation failure: growth limit reached!\n  )"
                 R"(Pkt Pool-@0x[0-9a-f]{8}: 2000 of 2000 allocated; 2000 in use, 0 free\n\n)")))
      << text;
}

TEST(Pool, RoundsObjectSizesToEightAndServesLastFreedFirst) {
  struct Case {
    uint32_t asked, rounded;
  } cases[] = {{13, 16}, {16, 16}, {1, 8}, {0, 8}, {160, 160}, {161, 168}};
  // Sizes go up to the next multiple of 8, so 161 becomes 168; 0 still takes 8, so two objects
  // never share an address.
  for (const Case &c : cases) {
    fenlE_Pool *pool = fenlE_Pool_construct(nullptr, "Msg", c.asked, 10, 1, 0);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(fenlE_Pool_objSize(pool), c.rounded) << c.asked;
    void *a = fenlE_Pool_allocate(pool);
    void *b = fenlE_Pool_allocate(pool);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(static_cast<char *>(b) - static_cast<char *>(a), ptrdiff_t(c.rounded));  // address order
    fenlE_Pool_free(pool, a);
    fenlE_Pool_free(pool, b);
    // The free list is last in, first out: b was freed after a, so it comes back first.
    EXPECT_EQ(fenlE_Pool_allocate(pool), b);
    EXPECT_EQ(fenlE_Pool_allocate(pool), a);
    EXPECT_EQ(fenlE_Pool_numInUse(pool), 2u);
    EXPECT_EQ(fenlE_Pool_numFree(pool), 8u);
    fenlE_Pool_destroy(pool);
  }
}

TEST(Pool, InformationTextAndCounters) {
  fenlE_Pool *pool = fenlE_Pool_construct(nullptr, "Msg", 96, 1000, 3, 1);
  ASSERT_NE(pool, nullptr);
  void *obj = fenlE_Pool_allocate(pool);
  ASSERT_NE(obj, nullptr);
  // Copied at once, so the comparison with the second call does not depend on the returned buffer
  // staying unchanged.
  const std::string info = fenlE_Pool_info(pool);
  EXPECT_TRUE(std::regex_match(
      info, std::regex(R"(Msg Pool-@0x[0-9a-f]{8}: 1000 of 3000 allocated; 1 in use, 999 free\n)")))
      << info;
  EXPECT_EQ(std::string(fenlE_Pool_infoNoLock(pool)), info);
  EXPECT_EQ(fenlE_Pool_numAllocated(pool), 1000u);
  fenlE_Pool_free(pool, obj);
  EXPECT_EQ(fenlE_Pool_numInUse(pool), 0u);
  fenlE_Pool_destroy(pool);  // objects in use or not go with their chunks
}

TEST(Pool, MemoryExhaustionReturnsNullAndRecovers) {
  kyt_test::CountingAlloc counting;
  fenlE_Pool *pool = fenlE_Pool_construct(nullptr, "Pkt", 64, 4, 5, 1);
  ASSERT_NE(pool, nullptr);
  // Set after construction, so the allocation that fails is the first chunk's and not the pool's
  // own.
  counting.failAfter(0);
  testing::internal::CaptureStdout();  // the default log's "No memory!" record
  EXPECT_EQ(fenlE_Pool_allocate(pool), nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("FENL: INTERNAL ERROR: ["), std::string::npos) << out;
  EXPECT_NE(out.find(",Pool_grow(),"), std::string::npos) << out;
  EXPECT_NE(out.find("No memory!\n"), std::string::npos) << out;
  // None of the five chunks was used yet, so the record must blame memory and not the limit.
  EXPECT_EQ(out.find("growth limit"), std::string::npos) << out;
  counting.neverFail();
  // The failed growth must leave the pool usable: the same pool grows on the next call.
  EXPECT_NE(fenlE_Pool_allocate(pool), nullptr);
  fenlE_Pool_destroy(pool);
  EXPECT_EQ(counting.live(), 0);
  // A chunk whose size does not fit 32 bits is never asked for.
  fenlE_Pool *huge = fenlE_Pool_construct(nullptr, "Big", 0x10000000u, 1000, 1, 0);
  // Construction succeeds because the size matters only when the pool grows: 0x10000000 times 1000
  // is 268,435,456,000 bytes, far above 4,294,967,295.
  ASSERT_NE(huge, nullptr);
  testing::internal::CaptureStdout();
  EXPECT_EQ(fenlE_Pool_allocate(huge), nullptr);
  testing::internal::GetCapturedStdout();
  fenlE_Pool_destroy(huge);
}

}  // namespace
