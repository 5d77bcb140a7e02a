// A locked engine pool shared by several threads: every object is handed to
// one thread at a time and the counters add up.
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/fenlE_Pool.h"

namespace {

TEST(PoolThreads, ObjectsAreNeverSharedAndCountersAddUp) {
  fenlE_Pool *pool = fenlE_Pool_construct(nullptr, "Pkt", 40, 100, 8, 1);
  ASSERT_NE(pool, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([pool, t] {
      std::vector<int *> held;
      for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 50; ++i) {
          int *obj = static_cast<int *>(fenlE_Pool_allocate(pool));
          ASSERT_NE(obj, nullptr);
          obj[2] = t;  // beyond the free-list link
          held.push_back(obj);
        }
        for (int *obj : held) {
          EXPECT_EQ(obj[2], t);
          fenlE_Pool_free(pool, obj);
        }
        held.clear();
        (void)fenlE_Pool_info(pool);
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(fenlE_Pool_numInUse(pool), 0u);
  EXPECT_EQ(fenlE_Pool_numFree(pool), fenlE_Pool_numAllocated(pool));
  EXPECT_LE(fenlE_Pool_numAllocated(pool), 800u);
  fenlE_Pool_destroy(pool);
}

}  // namespace
