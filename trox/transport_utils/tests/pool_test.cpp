/*
 * Runs buffer pools through a table of scenarios and a few separate lifecycle tests. A table row
 * gives the pool settings and a lambda; the test body builds the pools from them, hands them to
 * the lambda in a World, then releases the held buffers, checks the counts and drops the pools,
 * child before parent. The counting allocator spans that whole run, so its live count must end at
 * zero. Lambdas read pool internals directly, so many checks depend on the order of the requests
 * before them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "transport_utils/kytPool.h"
#include "transport_utils/tests/counting_alloc.h"

namespace {

// Works because the generic pool is the first member (`base`) of the block pool's struct. Use it
// only on pools made by the dfltc functions, not on the simple pool.
KytDfltcPool *dflt(KytBufferPool *pool) { return reinterpret_cast<KytDfltcPool *>(pool); }

// The list object doubles as the sentinel link of a circular list: a list is empty when the link
// after the head is the head itself.
kyt_dlink *head(kyt_dlist &l) { return reinterpret_cast<kyt_dlink *>(&l); }

int length(kyt_dlist &l) {
  int n = 0;
  for (kyt_dlink *x = head(l)->next; x != head(l); x = x->next) n++;
  return n;
}

// Compares the address of a link with that of a whole record, which works because blocks and
// buffers carry their link at the very start.
bool onList(kyt_dlist &l, const void *record) {
  for (kyt_dlink *x = head(l)->next; x != head(l); x = x->next)
    if (x == record) return true;
  return false;
}

// Gives one entry per buffer of a chain. A null buffer gives an empty vector, so a failed request
// shows up as a mismatch instead of a crash.
std::vector<uint64_t> capacities(const KytPoolBuffer *b) {
  std::vector<uint64_t> out;
  for (; b; b = b->next) out.push_back(b->capacity);
  return out;
}

// Goes through the pool recorded in the buffer, so the caller need not know which pool it came
// from. The buffer must not be null.
int release(KytPoolBuffer *b) { return b->pool->releaseBuffer(b); }

// The pools of one case, set up by the fixture and torn down after it.
struct World {
  kyt_test::CountingAlloc *alloc = nullptr;
  KytBufferPool *parent = nullptr;  // a server's shared pool, when the case has one
  KytBufferPool *pool = nullptr;    // the pool under test
  KytBufferPool *simple = nullptr;
  std::vector<KytPoolBuffer *> held;  // released in order after the case

  KytDfltcPool *p() { return dflt(pool); }
  KytDfltcPool *par() { return dflt(parent); }
  // Registers the buffer for release after the case. A case that releases a buffer itself calls
  // getBuffer directly, or takes it out of `held`, since it would otherwise be released twice.
  KytPoolBuffer *get(uint64_t n) {
    KytPoolBuffer *b = pool->getBuffer(pool, n);
    if (b) held.push_back(b);
    return b;
  }
};

struct PoolCase {
  std::string name;
  int32_t initialBlocks, maxBlocks;
  int64_t blockSize;        // 0: the case makes its own pool
  int64_t parentBlockSize;  // 0: no parent
  int32_t maxParentBlocks;
  // A plain function pointer, so the lambdas in the table cannot capture; whatever they need comes
  // in through World.
  void (*run)(World &w);
};

void PrintTo(const PoolCase &c, std::ostream *os) { *os << c.name; }

const PoolCase kPoolCases[] = {
    {"exact_block_size_is_one_buffer_one_more_is_a_chain", 2, 4, 1000, 0, 0,
     [](World &w) {
       EXPECT_EQ(capacities(w.get(1000)), (std::vector<uint64_t>{1000}));
       // The first buffer filled its block exactly, so 1001 bytes start in a fresh block: 1000
       // there and the last byte in another one.
       KytPoolBuffer *chain = w.get(1001);
       EXPECT_EQ(capacities(chain), (std::vector<uint64_t>{1000, 1}));
       EXPECT_EQ(chain->length, 0u);
       EXPECT_NE(chain->block, chain->next->block);
     }},
    {"too_little_room_sends_block_to_used", 2, 4, 1000, 0, 0,
     [](World &w) {
       KytPoolBuffer *a = w.get(900);
       EXPECT_EQ(w.p()->usedCount, 1);
       // After 900 of 1000 bytes only 100 are left, so 200 do not fit. The old block moves to the
       // used list and a new one becomes current; usedCount includes the current block, hence 2.
       KytPoolBuffer *b = w.get(200);
       EXPECT_NE(a->block, b->block);
       EXPECT_TRUE(onList(w.p()->usedBlocks, a->block));
       EXPECT_EQ(w.p()->currentBlock, b->block);
       EXPECT_EQ(w.p()->usedCount, 2);
       EXPECT_EQ(w.p()->peakUsed, 2);
     }},
    {"emptied_current_block_is_reused_from_its_start", 2, 4, 1000, 0, 0,
     [](World &w) {
       KytPoolBuffer *a = w.pool->getBuffer(w.pool, 100);
       KytPoolBuffer *b = w.pool->getBuffer(w.pool, 200);
       KytPoolBlock *block = a->block;
       // The first buffer carved from one of the pool's own blocks uses the header inside the
       // block; later ones need a separate header.
       EXPECT_EQ(a, &block->embedded);
       EXPECT_EQ(b->flags & KYT_BUFFER_SEPARATE, KYT_BUFFER_SEPARATE);
       EXPECT_EQ(b->data, a->data + 100);
       EXPECT_EQ(release(a), 1);
       // The position stays at 100 + 200 = 300 while b is alive. Moving it back on the release of
       // a would let a new buffer overwrite b.
       EXPECT_EQ(w.p()->position, block->dataStart + 300);  // b still lives there
       EXPECT_EQ(release(b), 1);
       KytPoolBuffer *c = w.get(50);
       EXPECT_EQ(c->block, block);
       EXPECT_EQ(c->data, block->dataStart);
       EXPECT_EQ(c, &block->embedded);
     }},
    {"child_at_its_limit_without_parent_blocks_gets_none", 1, 1, 1000, 1000, 0,
     [](World &w) {
       ASSERT_NE(w.get(600), nullptr);
       // 400 bytes are left in the only block the pool may own, and its parent limit is 0, so
       // neither source can supply 600. The refusal must leave the counts of both pools as they
       // were.
       EXPECT_EQ(w.pool->getBuffer(w.pool, 600), nullptr);
       EXPECT_EQ(w.pool->getBlock(w.pool), nullptr);
       EXPECT_EQ(w.p()->parentBlocks, 0);
       EXPECT_EQ(w.par()->usedCount, 0);
       EXPECT_EQ(w.pool->blockCount, 1);
     }},
    {"borrowed_block_goes_back_on_its_last_release", 0, 0, 1000, 2000, 2,
     [](World &w) {
       // With 0 initial and 0 maximum blocks the child owns none, so its memory has to come from
       // the parent.
       KytPoolBuffer *a = w.pool->getBuffer(w.pool, 100);
       KytPoolBuffer *b = w.pool->getBuffer(w.pool, 100);
       ASSERT_NE(a, nullptr);
       ASSERT_NE(b, nullptr);
       KytPoolBlock *block = a->block;
       EXPECT_EQ(block->owner, w.parent);
       EXPECT_EQ(b->block, block);
       EXPECT_EQ(block->bufferCount, 3u);  // the parent's whole-block buffer and ours
       // In a borrowed block even the first buffer takes a separate header, unlike in a block of
       // the pool's own.
       EXPECT_EQ(a->flags & KYT_BUFFER_SEPARATE, KYT_BUFFER_SEPARATE);
       EXPECT_EQ(w.p()->parentBlocks, 1);
       EXPECT_EQ(w.par()->usedCount, 1);
       EXPECT_TRUE(onList(w.p()->borrowed, block->borrowedBuffer));
       release(a);
       EXPECT_EQ(w.p()->parentBlocks, 1);
       release(b);  // plenty of room left, but nothing of ours lies in it now
       EXPECT_EQ(w.p()->parentBlocks, 0);
       EXPECT_EQ(w.par()->usedCount, 0);
       // The current block must be forgotten together with the loan; otherwise the next request
       // would carve from a block the parent may hand to someone else.
       EXPECT_EQ(w.p()->currentBlock, nullptr);
       EXPECT_EQ(block->borrowedBuffer, nullptr);
       EXPECT_TRUE(onList(w.par()->freeBlocks, block));
       // A chain across two borrowed blocks, then a third beyond the limit.
       EXPECT_EQ(capacities(w.get(3000)), (std::vector<uint64_t>{1000, 1000, 1000}));
       // Three pieces fit in two loans because the parent's blocks hold 2000 bytes: one of them
       // carries two pieces. A piece is bounded by the child's block size of 1000, not by the room
       // in the borrowed block.
       EXPECT_EQ(w.p()->parentBlocks, 2);
     }},
    {"configure_twice_and_again_unchecked", 2, 4, 1000, 0, 0,
     [](World &w) {
       // The pool was configured at creation, so the checked call refuses a second size and keeps
       // the first.
       EXPECT_EQ(w.pool->configure(w.pool, 500), -1);
       EXPECT_EQ(w.pool->blockSize, 1000);
       KytPoolBuffer *old = w.get(700);
       // The unchecked call replaces the size even while a buffer of the old size is out.
       EXPECT_EQ(kytDfltcConfigureUnchecked(w.pool, 2000), 0);
       EXPECT_EQ(w.pool->blockSize, 2000);
       EXPECT_EQ(w.pool->configured, 1);
       KytPoolBuffer *fresh = w.get(1500);
       ASSERT_NE(fresh, nullptr);
       EXPECT_EQ(fresh->block->capacity, 2000u);
       EXPECT_EQ(old->block->capacity, 1000u);  // still good until released
       // The old-size block is freed with its last buffer, not recycled.
       release(old);
       // `old` was the first buffer registered and is already released, so it must leave the list
       // before the teardown walks it.
       w.held.erase(w.held.begin());
       EXPECT_EQ(w.pool->blockCount, 2);
       for (kyt_dlink *x = head(w.p()->freeBlocks)->next; x != head(w.p()->freeBlocks); x = x->next)
         EXPECT_EQ(reinterpret_cast<KytPoolBlock *>(x)->capacity, 2000u);
     }},
    {"child_larger_than_parent_stays_unconfigured", 0, 0, 0, 1000, 2,
     [](World &w) {
       w.pool = kyt_dfltcAllocPool(2, 4, 10, w.parent, 2, nullptr);
       ASSERT_NE(w.pool, nullptr);
       // One reference belongs to the creator and one to the child, which keeps its parent alive.
       EXPECT_EQ(w.par()->base.refCount, 2);
       // One byte more than the parent's 1000 is refused, as a borrowed block could not hold a
       // full child block. The failure is not final: the equal size 1000 is accepted below.
       EXPECT_EQ(w.pool->configure(w.pool, 1001), -1);
       // A block size of -1 marks a pool that is not configured yet.
       EXPECT_EQ(w.pool->blockSize, -1);
       EXPECT_EQ(w.pool->configured, 0);
       EXPECT_EQ(w.pool->blockCount, 2);
       EXPECT_EQ(w.pool->getBuffer(w.pool, 10), nullptr);
       EXPECT_EQ(w.pool->configure(w.pool, 1000), 0);
       EXPECT_EQ(kytDfltcCountFreeBlocks(w.pool), 2);
     }},
    {"unconfigured_pool_hands_out_nothing_and_allocates_nothing", 0, 0, 0, 0, 0,
     [](World &w) {
       w.pool = kyt_dfltcAllocPool(2, 4, 10, nullptr, 0, nullptr);
       ASSERT_NE(w.pool, nullptr);
       // Taken before the allocation count is read, so that copyBuffer gets a real source without
       // disturbing the comparison.
       KytPoolBuffer *src = kytSmplcGetBuffer(w.simple, 16);
       int64_t before = w.alloc->allocs();
       EXPECT_EQ(w.pool->getBuffer(w.pool, 10), nullptr);
       EXPECT_EQ(w.pool->getBuffer(w.pool, UINT64_MAX), nullptr);
       EXPECT_EQ(w.pool->getBlock(w.pool), nullptr);
       EXPECT_EQ(w.pool->copyBuffer(w.pool, src), nullptr);
       // Without a block size this only raises the limit: blockCount stays at 2, whereas a
       // configured pool allocates the extra blocks at once.
       EXPECT_EQ(w.pool->setGuaranteed(w.pool, 8), 1);
       EXPECT_EQ(w.pool->maxBlocks, 8);
       // Zero, negative sizes (including the -1 that marks an unconfigured pool) and sizes from
       // UINT32_MAX up are refused, and none of them may change the pool.
       for (int64_t bad : {int64_t{0}, int64_t{-1}, int64_t{-5}, int64_t{UINT32_MAX}, INT64_MAX})
         EXPECT_EQ(w.pool->configure(w.pool, bad), -1) << bad;
       EXPECT_EQ(w.pool->blockSize, -1);
       EXPECT_EQ(w.pool->blockCount, 2);
       EXPECT_EQ(w.alloc->allocs(), before);
       kytSmplcReleaseBuffer(src);
       EXPECT_EQ(w.pool->configure(w.pool, 100), 0);
       EXPECT_EQ(kytDfltcCountFreeBlocks(w.pool), 2);
     }},
    {"peak_reset_after_usage_falls", 2, 4, 1000, 0, 0,
     [](World &w) {
       KytPoolBuffer *a = w.pool->getBuffer(w.pool, 600);
       KytPoolBuffer *b = w.pool->getBuffer(w.pool, 600);
       // A buffer of 600 leaves 400 in its block, too little for the next, so the three requests
       // occupy three blocks.
       w.get(600);
       EXPECT_EQ(w.p()->usedCount, 3);
       EXPECT_EQ(w.p()->peakUsed, 3);
       release(a);
       release(b);
       EXPECT_EQ(w.p()->usedCount, 1);
       EXPECT_EQ(w.p()->peakUsed, 3);
       // The peak drops to the present usage, 1 for the block still held, and not to 0.
       EXPECT_EQ(kytDfltcResetPeak(w.pool), 1);
       EXPECT_EQ(w.p()->peakUsed, 1);
     }},
    {"max_parent_blocks_ignores_a_negative_count", 2, 4, 1000, 1000, 2,
     [](World &w) {
       // The call reports 1 although nothing changes, so the result does not tell that a value was
       // ignored. Zero is a valid limit and switches borrowing off.
       EXPECT_EQ(kytDfltcSetMaxParentBlocks(w.pool, -1), 1);
       EXPECT_EQ(w.p()->maxParentBlocks, 2);
       EXPECT_EQ(kytDfltcSetMaxParentBlocks(w.pool, 0), 1);
       EXPECT_EQ(w.p()->maxParentBlocks, 0);
     }},
    {"whole_block_leaves_the_current_block_alone", 2, 4, 1000, 0, 0,
     [](World &w) {
       KytPoolBuffer *small = w.get(10);
       // A whole block goes straight to the used list. Small requests keep filling the current
       // block, which still has 990 bytes free.
       KytPoolBuffer *whole = w.pool->getBlock(w.pool);
       ASSERT_NE(whole, nullptr);
       w.held.push_back(whole);
       EXPECT_EQ(whole->capacity, 1000u);
       EXPECT_EQ(whole->data, whole->block->dataStart);
       EXPECT_EQ(whole->flags & KYT_BUFFER_SEPARATE, KYT_BUFFER_SEPARATE);
       EXPECT_NE(whole->block, small->block);
       EXPECT_EQ(w.p()->currentBlock, small->block);
       EXPECT_TRUE(onList(w.p()->usedBlocks, whole->block));
       EXPECT_EQ(w.p()->usedCount, 2);
       // One of the two initial blocks is current and the other is handed out whole.
       EXPECT_EQ(kytDfltcCountFreeBlocks(w.pool), 0);
     }},
    {"whole_block_without_a_header_changes_nothing", 2, 4, 1000, 0, 0,
     [](World &w) {
       while (head(w.p()->freeHeaders)->next != head(w.p()->freeHeaders)) w.get(1);
       // The loop above has emptied the free header list, so getBlock needs new headers, and
       // failAfter(0) denies that allocation. These counts must read the same afterwards: a block
       // picked for the request may not be lost or stay counted as used.
       int32_t blocks = w.pool->blockCount, used = w.p()->usedCount, peak = w.p()->peakUsed;
       int freeBlocks = kytDfltcCountFreeBlocks(w.pool);
       w.alloc->failAfter(0);
       EXPECT_EQ(w.pool->getBlock(w.pool), nullptr);
       w.alloc->neverFail();
       EXPECT_EQ(w.pool->blockCount, blocks);
       EXPECT_EQ(w.p()->usedCount, used);
       EXPECT_EQ(w.p()->peakUsed, peak);
       EXPECT_EQ(kytDfltcCountFreeBlocks(w.pool), freeBlocks);
     }},
    {"trim_gives_back_the_tail_of_the_newest_buffer", 2, 4, 1000, 0, 0,
     [](World &w) {
       // Trimming cuts the capacity from 300 to the filled 100 and moves the block's position
       // back, so the next buffer starts at offset 100.
       KytPoolBuffer *a = w.get(300);
       a->length = 100;
       EXPECT_EQ(w.pool->trimBuffer(w.pool, a), 1);
       EXPECT_EQ(a->capacity, 100u);
       KytPoolBuffer *b = w.get(10);
       EXPECT_EQ(b->data, a->data + 100);
       // b now lies directly behind a, so the tail of a can no longer be returned to the block.
       a->length = 50;  // no longer the newest: unchanged
       w.pool->trimBuffer(w.pool, a);
       EXPECT_EQ(a->capacity, 100u);
       b->length = 20;  // longer than its room: left alone
       w.pool->trimBuffer(w.pool, b);
       EXPECT_EQ(b->capacity, 10u);
       // Room claimed by a duplicate too is kept: trimming either header
       // would let the next carve overwrite the other's bytes.
       KytPoolBuffer *c = w.get(200);
       KytPoolBuffer *dup = w.pool->duplicateBuffer(w.pool, c);
       ASSERT_NE(dup, nullptr);
       w.held.push_back(dup);
       dup->length = 1;
       c->length = 1;
       w.pool->trimBuffer(w.pool, dup);
       w.pool->trimBuffer(w.pool, c);
       EXPECT_EQ(dup->capacity, 200u);
       EXPECT_EQ(c->capacity, 200u);
       // Starting 200 bytes behind c shows that neither refused trim moved the position.
       EXPECT_EQ(w.get(5)->data, c->data + 200);
     }},
    {"duplicate_shares_data_and_keeps_the_block", 2, 4, 1000, 0, 0,
     [](World &w) {
       KytPoolBuffer *a = w.pool->getBuffer(w.pool, 100);
       std::memcpy(a->data, "hello", 5);
       a->length = 5;
       a->callerA = 7;
       a->callerC = 0x01020304;
       KytPoolBuffer *d = w.pool->duplicateBuffer(w.pool, a);
       ASSERT_NE(d, nullptr);
       EXPECT_EQ(d->data, a->data);
       EXPECT_EQ(d->length, 5u);
       EXPECT_EQ(d->callerA, 7);
       EXPECT_EQ(d->callerC, 0x01020304u);
       EXPECT_EQ(a->block->bufferCount, 2u);
       // The original goes first, leaving the duplicate as the only holder of the bytes.
       release(a);
       KytPoolBuffer *later = w.get(10);
       EXPECT_NE(later->data, d->data);  // the duplicate still holds the start
       EXPECT_EQ(std::memcmp(d->data, "hello", 5), 0);
       release(d);

       // The 2500 bytes do not fit behind `later` and take three further blocks, reaching the
       // maximum of 4. The duplicate can therefore succeed only by sharing data: it needs headers
       // but no block.
       KytPoolBuffer *chain = w.get(2500);
       KytPoolBuffer *dup = w.pool->duplicateBuffer(w.pool, chain);
       ASSERT_NE(dup, nullptr);
       w.held.push_back(dup);
       EXPECT_EQ(capacities(dup), capacities(chain));
       EXPECT_EQ(dup->next->data, chain->next->data);

       // Data of an unrelated pool cannot be shared: its block could not find its way home.
       KytPoolBuffer *foreign = kytSmplcGetBuffer(w.simple, 10);
       EXPECT_EQ(w.pool->duplicateBuffer(w.pool, foreign), nullptr);
       kytSmplcReleaseBuffer(foreign);
     }},
    {"copy_of_a_long_source_is_a_chain", 2, 4, 1000, 0, 0,
     [](World &w) {
       KytPoolBuffer *src = kytSmplcGetBuffer(w.simple, 2500);
       // The pattern repeats after 256 bytes, and 1000 is no multiple of 256, so a piece copied
       // from the wrong offset does not match.
       for (int i = 0; i < 2500; ++i) src->data[i] = static_cast<char>(i * 7);
       src->length = 2500;
       src->callerA = 5;
       KytPoolBuffer *copy = w.pool->copyBuffer(w.pool, src);
       ASSERT_NE(copy, nullptr);
       w.held.push_back(copy);
       EXPECT_EQ(capacities(copy), (std::vector<uint64_t>{1000, 1000, 500}));
       std::string joined;
       for (KytPoolBuffer *b = copy; b; b = b->next) {
         EXPECT_EQ(b->length, b->capacity);
         // A copy in this pool starts with callerA at 0 although the source has 5; a duplicate
         // carries the value over.
         EXPECT_EQ(b->callerA, 0);
         joined.append(b->data, b->length);
       }
       EXPECT_EQ(joined, std::string(src->data, 2500));
       kytSmplcReleaseBuffer(src);

       KytPoolBuffer *small = w.get(40);
       std::memcpy(small->data, "abc", 3);
       small->length = 3;
       KytPoolBuffer *c2 = w.pool->copyBuffer(w.pool, small);
       ASSERT_NE(c2, nullptr);
       w.held.push_back(c2);
       // The copy is sized by the source's length of 3, not by its capacity of 40.
       EXPECT_EQ(c2->capacity, 3u);
       EXPECT_EQ(std::string(c2->data, 3), "abc");
       // The third block holds the 500-byte end of the long copy, then 40 and 3 bytes, 543 in all.
       EXPECT_EQ(w.p()->usedCount,
                 3);  // two blocks filled whole by the long copy, and the current one
     }},
    {"guaranteed_blocks_and_a_failed_raise", 2, 4, 1000, 0, 0,
     [](World &w) {
       // Raising the maximum from 4 to 6 also allocates the two added blocks, so blockCount goes
       // from 2 to 4.
       EXPECT_EQ(w.pool->setGuaranteed(w.pool, 6), 1);
       EXPECT_EQ(w.pool->maxBlocks, 6);
       EXPECT_EQ(w.pool->blockCount, 4);
       // Going from 6 to 10 needs four blocks; one allocation is granted and the next fails. The
       // block already obtained must be given back and the limit must stay at 6.
       w.alloc->failAfter(1);
       EXPECT_EQ(w.pool->setGuaranteed(w.pool, 10), -1);
       w.alloc->neverFail();
       EXPECT_EQ(w.pool->maxBlocks, 6);
       EXPECT_EQ(w.pool->blockCount, 4);
       EXPECT_EQ(kytDfltcCountFreeBlocks(w.pool), 4);
     }},
    {"failed_chain_leaves_nothing_behind", 2, 3, 1000, 0, 0,
     [](World &w) {
       w.get(10);
       // Needs pieces of 1000, 1000, 1000 and 500, but beside the current block only two more are
       // allowed. The third piece fails, and the two blocks already taken return to the free list,
       // where the 1500-byte request below finds them.
       EXPECT_EQ(w.pool->getBuffer(w.pool, 3500), nullptr);
       EXPECT_EQ(w.pool->blockCount, 3);
       EXPECT_EQ(kytDfltcCountFreeBlocks(w.pool), 2);
       EXPECT_EQ(capacities(w.get(1500)), (std::vector<uint64_t>{1000, 500}));
     }},
    {"many_empty_buffers_share_one_block", 1, 1, 1000, 0, 0,
     [](World &w) {
       KytPoolBuffer *first = w.get(0);
       // Empty buffers use up no room, so one block can collect any number of them. 70000 is more
       // than 16 bits can count, which rules out a narrower bufferCount.
       for (int i = 1; i < 70000; ++i) ASSERT_EQ(w.get(0)->block, first->block);
       EXPECT_EQ(first->block->bufferCount, 70000u);
     }},
    {"simple_pool_duplicate_keeps_the_block_alive", 2, 4, 1000, 0, 0,
     [](World &w) {
       KytBufferPool *s = w.simple;
       int64_t live = w.alloc->live();
       KytPoolBuffer *a = s->getBuffer(s, 64);
       ASSERT_NE(a, nullptr);
       EXPECT_EQ(a->capacity, 64u);
       EXPECT_EQ(a->flags, 0);
       KytPoolBuffer *d = s->duplicateBuffer(s, a);
       ASSERT_NE(d, nullptr);
       EXPECT_EQ(d->flags, KYT_BUFFER_SEPARATE);
       EXPECT_EQ(a->block->bufferCount, 2u);
       // One allocation holds the block with its first header, the other is the duplicate's
       // separate header.
       EXPECT_EQ(w.alloc->live(), live + 2);
       EXPECT_EQ(s->releaseBuffer(a), 1);
       EXPECT_EQ(w.alloc->live(), live + 2);  // the duplicate keeps the block
       EXPECT_EQ(s->releaseBuffer(d), 1);
       EXPECT_EQ(w.alloc->live(), live);

       KytPoolBuffer *b = s->getBuffer(s, 100);
       b->length = 3;
       b->callerB = 9;
       KytPoolBuffer *c = s->copyBuffer(s, b);
       // Here a copy keeps the source's full capacity and its caller value, unlike a copy in the
       // block pool, which is cut to the length.
       EXPECT_EQ(c->capacity, 100u);
       EXPECT_EQ(c->length, 3u);
       EXPECT_EQ(c->callerB, 9);
       // The simple pool has no fixed blocks: getBlock and configure are refused, while trimBuffer
       // and setGuaranteed report success.
       EXPECT_EQ(s->getBlock(s), nullptr);
       EXPECT_EQ(s->trimBuffer(s, b), 1);
       EXPECT_EQ(s->configure(s, 100), -1);
       EXPECT_EQ(s->setGuaranteed(s, 3), 1);
       s->releaseBuffer(b);
       s->releaseBuffer(c);
       // A zeroed buffer has neither pool nor block; releasing it must return -1 instead of
       // following those null pointers.
       KytPoolBuffer orphan{};
       EXPECT_EQ(kytSmplcReleaseBuffer(&orphan), -1);
       EXPECT_EQ(kytSmplcReleaseBuffer(nullptr), -1);
       EXPECT_EQ(w.alloc->live(), live);
     }},
};

class PoolTable : public ::testing::TestWithParam<PoolCase> {};

TEST_P(PoolTable, ScenarioThenEverythingBack) {
  const PoolCase &c = GetParam();
  // Constructed before the first pool and read after the last dropRef, so the live count covers
  // their whole lifetime.
  kyt_test::CountingAlloc alloc;
  World w;
  w.alloc = &alloc;
  w.simple = kyt_smplcAllocatePool(nullptr);
  ASSERT_NE(w.simple, nullptr);
  if (c.parentBlockSize)
    w.parent = kytDfltcAllocConfiguredPool(1, 8, 10, c.parentBlockSize, nullptr, 0, nullptr);
  if (c.blockSize)
    w.pool = kytDfltcAllocConfiguredPool(c.initialBlocks, c.maxBlocks, 10, c.blockSize, w.parent,
                                         c.maxParentBlocks, nullptr);
  int32_t parentUsed = w.parent ? w.par()->usedCount : 0;

  c.run(w);
  // Rows with block size 0 create the pool inside the case, so it can be checked only now.
  ASSERT_NE(w.pool, nullptr);

  // Releasing the head of a chain releases its further pieces too, which is why only heads are
  // held.
  for (KytPoolBuffer *b : w.held) EXPECT_EQ(release(b), 1);
  if (w.parent) {
    EXPECT_EQ(w.p()->parentBlocks, 0);
    EXPECT_EQ(w.par()->usedCount, parentUsed);
  }
  // An empty current block may stay counted as used; it must then be rewound to its start.
  EXPECT_LE(w.p()->usedCount, 1);
  EXPECT_LE(w.pool->blockCount, w.pool->maxBlocks);
  if (KytPoolBlock *cur = w.p()->currentBlock) {
    EXPECT_EQ(w.p()->position, cur->dataStart);
  }

  // The child goes first because it holds a reference on the parent; only afterwards does the
  // parent's own drop reach 0.
  EXPECT_EQ(w.pool->dropRef(w.pool), 0);
  if (w.parent) {
    EXPECT_EQ(w.parent->dropRef(w.parent), 0);
  }
  EXPECT_EQ(w.simple->dropRef(w.simple), 0);
  EXPECT_EQ(alloc.live(), 0) << "blocks or header chunks not given back";
}

// Row names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Pools, PoolTable, ::testing::ValuesIn(kPoolCases),
                         [](const auto &info) { return info.param.name; });

// The parent's creator lets go first while a child still borrows: the child
// gives its blocks back before it drops the last reference, which ends the parent.
TEST(PoolLifecycle, ChildReturnsBorrowedBlocksBeforeDroppingTheParent) {
  kyt_test::CountingAlloc alloc;
  KytBufferPool *parent = kytDfltcAllocConfiguredPool(1, 4, 10, 1000, nullptr, 0, nullptr);
  KytBufferPool *child = kytDfltcAllocConfiguredPool(0, 0, 10, 1000, parent, 2, nullptr);
  ASSERT_NE(child, nullptr);
  ASSERT_NE(child->getBuffer(child, 100), nullptr);  // left out on purpose
  EXPECT_EQ(parent->dropRef(parent), 1);
  // This also ends the parent, so `parent` must not be touched after it.
  EXPECT_EQ(child->dropRef(child), 0);
  EXPECT_EQ(alloc.live(), 0);
}

// A child destroyed while a buffer of it still lies in its borrowed current
// block gives that block back exactly once.
TEST(PoolLifecycle, BorrowedCurrentBlockIsGivenBackOnce) {
  kyt_test::CountingAlloc alloc;
  KytBufferPool *parent = kytDfltcAllocConfiguredPool(2, 4, 10, 1000, nullptr, 0, nullptr);
  KytBufferPool *child = kytDfltcAllocConfiguredPool(0, 0, 10, 1000, parent, 2, nullptr);
  KytPoolBuffer *out = child->getBuffer(child, 100);
  ASSERT_NE(out, nullptr);
  KytPoolBlock *block = out->block;
  int headersBefore = length(dflt(parent)->freeHeaders);
  EXPECT_EQ(kytDfltcDestroyPool(child), 0);
  EXPECT_EQ(dflt(parent)->usedCount, 1);  // still holds the child's stray buffer
  // Two buffers lay in the block: the parent's whole-block one and `out`. Destroying the child
  // releases only the first.
  EXPECT_EQ(block->bufferCount, 1u);
  EXPECT_FALSE(onList(dflt(parent)->freeBlocks, block));
  // Exactly one header comes back, the one of the whole-block buffer.
  EXPECT_EQ(length(dflt(parent)->freeHeaders), headersBefore + 1);
  // A second release of the same header would link it twice; the set exposes a repeated link.
  std::set<kyt_dlink *> unique;
  kyt_dlist &fh = dflt(parent)->freeHeaders;
  for (kyt_dlink *x = head(fh)->next; x != head(fh); x = x->next)
    EXPECT_TRUE(unique.insert(x).second);
  EXPECT_EQ(parent->refCount, 1);
  EXPECT_EQ(parent->dropRef(parent), 0);
  EXPECT_EQ(alloc.live(), 0);
}

TEST(PoolLifecycle, FailedCreationGivesEverythingBack) {
  kyt_test::CountingAlloc alloc;
  KytBufferPool *parent = kytDfltcAllocConfiguredPool(1, 4, 10, 1000, nullptr, 0, nullptr);
  // Larger than the parent's blocks, then short of memory half way.
  EXPECT_EQ(kytDfltcAllocConfiguredPool(2, 4, 10, 2000, parent, 2, nullptr), nullptr);
  // Refuses the first, second, third and fourth allocation in turn, so creation breaks off at a
  // different stage each time.
  for (int64_t grants = 0; grants < 4; ++grants) {
    alloc.failAfter(grants);
    EXPECT_EQ(kytDfltcAllocConfiguredPool(3, 4, 10, 1000, parent, 2, nullptr), nullptr) << grants;
    alloc.neverFail();
  }
  // The failed children must also have returned their references on the parent.
  EXPECT_EQ(parent->refCount, 1);
  EXPECT_EQ(parent->dropRef(parent), 0);
  EXPECT_EQ(alloc.live(), 0);

  alloc.failAfter(0);
  EXPECT_EQ(kyt_dfltcAllocPool(1, 1, 10, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(kyt_smplcAllocatePool(nullptr), nullptr);
}

TEST(PoolLifecycle, SimplePoolRefusesAPoolWithoutSelf) {
  KytBufferPool *s = kyt_smplcAllocatePool(nullptr);
  EXPECT_EQ(s->addRef(s), 2);
  EXPECT_EQ(s->dropRef(s), 1);
  // Kept so the pool can be repaired: while `self` is null even kytSmplcFreePool refuses, and the
  // pool could not be freed.
  KytBufferPool *self = s->self;
  s->self = nullptr;
  EXPECT_EQ(kytSmplcGetBuffer(s, 10), nullptr);
  EXPECT_EQ(kytSmplcTrimBuffer(s, nullptr), 0);
  EXPECT_EQ(kytSmplcFreePool(s), -1);
  s->self = self;
  EXPECT_EQ(kytSmplcFreePool(s), 1);
}

}  // namespace
