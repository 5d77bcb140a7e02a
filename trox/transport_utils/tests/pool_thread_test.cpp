// Session pools on their own threads borrowing whole blocks from one shared
// pool guarded by its lock.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "transport_utils/kytLock.h"
#include "transport_utils/kytPool.h"
#include "transport_utils/tests/counting_alloc.h"

namespace {

KytDfltcPool *dflt(KytBufferPool *pool) { return reinterpret_cast<KytDfltcPool *>(pool); }

// Fills its buffers with its own seed byte and checks them before release, so memory handed to
// both sessions at once shows up as a foreign byte.
void session(KytBufferPool *shared, unsigned seed, bool &ok) {
  // Few own blocks, so that most traffic runs through borrowed ones.
  KytBufferPool *pool = kytDfltcAllocConfiguredPool(1, 1, 10, 1024, shared, 3, nullptr);
  if (!pool) return;
  std::vector<KytPoolBuffer *> out;
  unsigned x = seed;
  for (int round = 0; round < 3000; ++round) {
    // A fixed linear congruential sequence makes the requests of a session repeatable for a given
    // seed.
    x = x * 1103515245u + 12345u;
    // Sizes run from 0 to 2599; the largest needs a chain of 1024 + 1024 + 551 bytes. A null
    // result is tolerated, since the pool can run out of blocks.
    uint64_t size = (x >> 8) % 2600;
    if (KytPoolBuffer *b = pool->getBuffer(pool, size)) {
      for (KytPoolBuffer *p = b; p; p = p->next) {
        std::memset(p->data, static_cast<int>(seed), p->capacity);
        p->length = p->capacity;
      }
      out.push_back(b);
    }
    if (x % 5 == 0 && !out.empty()) {
      // The duplicate shares bytes already filled with the same seed, so the check below holds for
      // both, in either release order.
      if (KytPoolBuffer *d = pool->duplicateBuffer(pool, out.back())) out.push_back(d);
    }
    if (out.size() > 4 || x % 3 == 0) {
      while (!out.empty()) {
        KytPoolBuffer *b = out.back();
        out.pop_back();
        for (KytPoolBuffer *p = b; p; p = p->next)
          for (uint64_t i = 0; i < p->length; ++i)
            if (p->data[i] != static_cast<char>(seed)) ok = false;
        pool->releaseBuffer(b);
      }
    }
  }
  for (KytPoolBuffer *b : out) pool->releaseBuffer(b);
  // With its buffers all released the pool may hold no loan; checked before dropRef, which ends
  // the pool.
  if (dflt(pool)->parentBlocks != 0) ok = false;
  pool->dropRef(pool);
}

TEST(SharedPool, TwoSessionPoolsBorrowOnTwoThreads) {
  kyt_test::CountingAlloc alloc;
  kyt_lock lock;
  ASSERT_EQ(kyt_lock_init(&lock), 0);
  // Six blocks cover both sessions at their limit of three loans each.
  KytBufferPool *shared = kytDfltcAllocConfiguredPool(1, 6, 10, 2048, nullptr, 0, &lock);
  ASSERT_NE(shared, nullptr);

  // One flag per thread, read only after the joins, so the flags need no lock.
  bool ok1 = true, ok2 = true;
  std::thread t1(session, shared, 0x11u, std::ref(ok1));
  std::thread t2(session, shared, 0x22u, std::ref(ok2));
  t1.join();
  t2.join();
  EXPECT_TRUE(ok1) << "first session saw bytes of another buffer";
  EXPECT_TRUE(ok2) << "second session saw bytes of another buffer";

  EXPECT_EQ(dflt(shared)->usedCount, 0);  // every borrowed block came back
  EXPECT_LE(shared->blockCount, shared->maxBlocks);
  EXPECT_GE(dflt(shared)->peakUsed, 1);
  EXPECT_EQ(shared->refCount, 1);
  EXPECT_EQ(shared->dropRef(shared), 0);
  kyt_lock_destroy(&lock);
  EXPECT_EQ(alloc.live(), 0);
}

}  // namespace
