/*
 * Exercises the hash functions and the chained hash table, whose records carry their own link and
 * stay owned by the caller. The HashTable fixture starts with 11 buckets and uses the key as its
 * hash, so a record's bucket is its key modulo 11 and collisions can be planned by hand. Tests
 * then check chain order, walking with removal, bulk removal and growth. CountingAlloc replaces
 * the allocation pair where a test needs an allocation to fail or its size to be seen.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "transport_utils/kytHash.h"
#include "transport_utils/tests/counting_alloc.h"

namespace {

struct Item {
  uint32_t key;
  int serial;
  kyt_dlink link;
};

// The table knows records only as untyped pointers and reaches the link inside each through this
// byte offset.
constexpr int32_t kLink = offsetof(Item, link);

// Gets the searched key first and a whole record second; nonzero means a match. It tells apart
// records that share a bucket.
int sameKey(const void *key, const void *record) {
  return *static_cast<const uint32_t *>(key) == static_cast<const Item *>(record)->key;
}

// The key is its own hash: keys equal modulo the bucket count collide.
uint32_t identity(const void *key) { return *static_cast<const uint32_t *>(key); }

class HashTable : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(kytHashTableInit(&table, kLink, 10, sameKey, identity), 1); }
  // Runs before the destructor deletes the items, so the records are still alive while they are
  // unlinked. The null callback leaves freeing them to the fixture.
  void TearDown() override {
    kytHashTableRemoveAll(&table, nullptr, 0);
    kytHashTableCleanup(&table);
  }
  Item *add(uint32_t key, int serial) {
    items.push_back(new Item{key, serial, {}});
    kytHashTableInsert(&table, &items.back()->key, items.back());
    return items.back();
  }
  // Passes no key at all: the given hash alone picks the bucket, which lets a test put a record
  // where its key would not lead.
  Item *addHashed(uint32_t key, uint32_t hash, int serial) {
    items.push_back(new Item{key, serial, {}});
    kytHashTableInsertHashed(&table, nullptr, hash, items.back());
    return items.back();
  }
  ~HashTable() override {
    for (Item *i : items) delete i;
  }

  KytHashTable table{};
  std::vector<Item *> items;
};

TEST(HashValues, StringBufferAndU32) {
  EXPECT_EQ(kytHashString("abc"), 0x6785u);
  EXPECT_EQ(kytHashString(""), 0u);
  // A byte above 0x7F sets high bits of the result. The buffer hash below expects the same value
  // for it, so both must widen the byte in the same way.
  EXPECT_EQ(kytHashString("\xE9"), 0xFFF00016u);

  const uint8_t abc[] = {'a', 'b', 'c'};
  const uint8_t e9[] = {0xE9};
  struct {
    const char *name;
    KytHashKeyBuffer key;
    uint32_t want;
  } buffers[] = {{"abc", {abc, 3}, 0x6785u},
                 {"e9", {e9, 1}, 0xFFF00016u},
                 {"zero", {abc, 0}, 0u},
                 {"negative", {abc, -5}, 0u},
                 {"null_data", {nullptr, 3}, 0u}};
  for (const auto &b : buffers) EXPECT_EQ(kytHashBuffer(&b.key), b.want) << b.name;

  // One running value over the entries: "ab" then "c" is "abc".
  KytHashKeyBuffer split[] = {{abc, 2}, {abc + 2, 1}, {nullptr, 0}};
  EXPECT_EQ(kytHashBufferList(split), 0x6785u);
  // A null data pointer ends the list whatever its size says, so the "abc" behind it is not
  // hashed.
  KytHashKeyBuffer none[] = {{nullptr, 7}, {abc, 3}};
  EXPECT_EQ(kytHashBufferList(none), 0u);

  uint32_t v = 0xDEADBEEF;
  EXPECT_EQ(kytHashU32(&v), 0xDEADBEEFu);
}

TEST(HashValues, PrimeRounding) {
  // Values below 3 give 2, and a prime is returned as it is. 9409 is 97 squared, so 97 itself must
  // still be tried as a divisor to reach 9413.
  struct {
    int32_t n;
    uint32_t want;
  } cases[] = {
      {-7, 2},    {0, 2},       {1, 2},       {2, 2},   {3, 3},        {4, 5}, {9, 11},
      {100, 101}, {1000, 1009}, {9409, 9413}, {97, 97}, {10201, 10201}};  // 101 squared has no
                                                                          // prime factor up to 97
  for (const auto &c : cases) EXPECT_EQ(kytFindPrimeNum(c.n), c.want) << c.n;
}

TEST_F(HashTable, CollidingKeysAreFoundInInsertionOrder) {
  EXPECT_EQ(table.bucketCount, 11u);
  Item *first = add(5, 1);
  Item *second = add(5, 2);
  Item *other = add(16, 3);  // same bucket, other key
  EXPECT_EQ(table.count, 3);

  uint32_t k = 5;
  EXPECT_EQ(kytHashTableFind(&table, &k), first);
  // The full hash is reduced by the table: 5 + 11 * 7 = 82, and 82 modulo 11 is bucket 5 again.
  EXPECT_EQ(kytHashTableFindHashed(&table, &k, 5 + 11 * 7), first);
  uint32_t k16 = 16;
  EXPECT_EQ(kytHashTableFind(&table, &k16), other);

  // Takes out one record, the oldest with this key; the second record with key 5 becomes the one
  // found.
  kytHashTableRemove(&table, &k);
  EXPECT_EQ(first->link.next, nullptr);
  EXPECT_EQ(first->link.prev, nullptr);
  EXPECT_EQ(kytHashTableFind(&table, &k), second);
  EXPECT_EQ(table.count, 2);

  uint32_t missing = 27;  // same bucket, no record
  kytHashTableRemove(&table, &missing);
  // Hash 4 names an empty bucket, while the call before it searched bucket 5 (27 modulo 11) past
  // records with other keys. Neither may change the count.
  kytHashTableRemoveHashed(&table, &missing, 4);
  EXPECT_EQ(table.count, 2);

  kytHashTableRemoveHashed(&table, &k, 5);
  EXPECT_EQ(kytHashTableFind(&table, &k), nullptr);
  EXPECT_EQ(table.count, 1);
}

TEST_F(HashTable, WalkOrderAndRemovalWhileWalking) {
  // Bucket 0: 0; bucket 3: 3, 14, 25, 99 (placed by its given hash); bucket 10: 10.
  for (uint32_t key : {3u, 10u, 14u, 0u, 25u}) add(key, static_cast<int>(key));
  Item *placed = addHashed(99, 3, 99);
  uint32_t k99 = 99;
  EXPECT_EQ(kytHashTableFind(&table, &k99), nullptr);  // its own hash names bucket 0
  EXPECT_EQ(kytHashTableFindHashed(&table, &k99, 3), placed);
  EXPECT_EQ(table.count, 6);

  std::vector<int> seen;
  // A multiset keeps repeats, so comparing its size with that of a set shows whether a record was
  // visited twice.
  std::multiset<Item *> removedRecords;
  KytHashIter it;
  kytHashIterInit(&it, &table);
  kytHashIterFirst(&it);
  while (it.current) {
    Item *cur = static_cast<Item *>(it.current);
    seen.push_back(cur->serial);
    // Clears the link of the current record, so the iterator can't step on through it and must
    // know the following position by itself. The removed flag stays 1 until that step.
    kytHashIterRemove(&it);
    EXPECT_EQ(it.removed, 1);
    EXPECT_EQ(cur->link.next, nullptr);
    removedRecords.insert(cur);
    kytHashIterNext(&it);
    EXPECT_EQ(it.removed, 0);
  }
  // Buckets come in index order and each chain in insertion order, whatever the order of the
  // inserts across buckets.
  EXPECT_EQ(seen, (std::vector<int>{0, 3, 14, 25, 99, 10}));
  EXPECT_EQ(removedRecords.size(),
            std::set<Item *>(removedRecords.begin(), removedRecords.end()).size());
  EXPECT_EQ(table.count, 0);
}

// The callback is a plain function with a 32-bit user value, too small for a pointer here, so it
// records its calls in static storage.
struct Freed {
  static inline std::vector<std::pair<int, uint32_t>> calls;
};

void freeItem(void *record, uint32_t user) {
  Item *i = static_cast<Item *>(record);
  Freed::calls.push_back({i->serial, user});
  // The link goes away with the record, so kytHashTableRemoveAll must be done with it before it
  // makes the call.
  delete i;
}

TEST(HashTableRemoveAll, CallbackMayFreeEachRecord) {
  KytHashTable table;
  ASSERT_EQ(kytHashTableInit(&table, kLink, 4, sameKey, identity), 1);
  EXPECT_EQ(table.bucketCount, 5u);
  for (int i = 0; i < 12; ++i) {
    Item *it = new Item{static_cast<uint32_t>(i % 3), i, {}};  // chains of four in 3 buckets
    kytHashTableInsert(&table, &it->key, it);
  }
  Freed::calls.clear();
  kytHashTableRemoveAll(&table, freeItem, 0xC0FFEEu);
  EXPECT_EQ(table.count, 0);
  ASSERT_EQ(Freed::calls.size(), 12u);
  std::vector<int> order;
  for (auto &c : Freed::calls) {
    EXPECT_EQ(c.second, 0xC0FFEEu);
    order.push_back(c.first);
  }
  // Keys 0, 1 and 2 fall into buckets 0, 1 and 2 of 5, so serials 0, 3, 6, 9 come first, then
  // those of key 1, then those of key 2.
  EXPECT_EQ(order, (std::vector<int>{0, 3, 6, 9, 1, 4, 7, 10, 2, 5, 8, 11}));
  uint32_t k = 1;
  EXPECT_EQ(kytHashTableFind(&table, &k), nullptr);
  EXPECT_EQ(kytHashTableCleanup(&table), 0);
  EXPECT_EQ(table.buckets, nullptr);
  EXPECT_EQ(table.bucketCount, 0u);
}

uint32_t keyOf(const void *record) { return static_cast<const Item *>(record)->key; }

// Growth moves every record into the larger array (each found again by its
// key, a walk sees each once); a table at most twice as full as it has
// buckets is left alone; a failed allocation leaves the table as it was.
TEST_F(HashTable, GrowsWhenTwiceAsFullAsItHasBuckets) {
  ASSERT_EQ(table.bucketCount, 11u);
  // 22 records in 11 buckets are exactly twice as full, which is not yet enough to grow; the
  // record added next is the 23rd and tips it.
  for (uint32_t k = 0; k < 22; ++k) add(k * 7, int(k));
  kytHashTableGrowIfFull(&table, keyOf);
  EXPECT_EQ(table.bucketCount, 11u);
  add(1000, 22);
  {
    // The inner scope brings the default pair back before the growth that succeeds, so the old
    // bucket array is freed by the same pair that allocated it.
    kyt_test::CountingAlloc alloc;
    alloc.failAfter(0);
    kytHashTableGrowIfFull(&table, keyOf);
    EXPECT_EQ(table.bucketCount, 11u);
  }
  kytHashTableGrowIfFull(&table, keyOf);
  // Four times the old 11 buckets is 44, which rounds up to the prime 47.
  EXPECT_EQ(table.bucketCount, kytFindPrimeNum(44));
  EXPECT_EQ(table.count, 23);
  for (Item *i : items) EXPECT_EQ(kytHashTableFind(&table, &i->key), i) << i->key;
  std::set<int> seen;
  KytHashIter it;
  kytHashIterInit(&it, &table);
  for (kytHashIterFirst(&it); it.current; kytHashIterNext(&it))
    seen.insert(static_cast<Item *>(it.current)->serial);
  EXPECT_EQ(seen.size(), 23u);
  kytHashTableRemove(&table, &items[3]->key);
  EXPECT_EQ(kytHashTableFind(&table, &items[3]->key), nullptr);
}

TEST(HashTableInit, FailingOrOversizedAllocationLeavesNoBuckets) {
  kyt_test::CountingAlloc alloc;
  KytHashTable table;

  alloc.failAfter(0);
  EXPECT_EQ(kytHashTableInit(&table, kLink, 1000, sameKey, identity), 0);
  EXPECT_EQ(table.buckets, nullptr);
  EXPECT_EQ(kytHashTableCleanup(&table), 0);
  alloc.neverFail();

  // 2^28 buckets of 16 bytes do not fit a 32-bit size: refused before any
  // allocation is attempted, never cut short.
  int64_t before = alloc.allocs();
  EXPECT_EQ(kytHashTableInit(&table, kLink, 1 << 28, sameKey, identity), 0);
  EXPECT_EQ(table.buckets, nullptr);
  EXPECT_EQ(alloc.allocs(), before);
  kytHashTableCleanup(&table);

  // The largest count that fits is still served in one piece.
  ASSERT_EQ(kytHashTableInit(&table, kLink, 1000, sameKey, identity), 1);
  // 1000 rounds up to 1009 buckets of 16 bytes, asked for as one block of 16144 bytes.
  EXPECT_EQ(kyt_test::AllocCounts::lastSize.load(), 1009u * 16u);
  kytHashTableCleanup(&table);
  EXPECT_EQ(alloc.live(), 0);
}

}  // namespace
