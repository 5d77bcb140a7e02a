/*
 * Finds records by hashing a key, reducing the hash modulo the bucket count and asking the table's
 * compare function along that bucket's circular chain. Inserts append without looking for an equal
 * key, so duplicates stay and the oldest one is found and removed first. The cursor walks the
 * bucket array in order and reads the following record ahead, which lets the current one be
 * unlinked in mid-walk. Nothing here takes a lock, so callers that share a table must serialise
 * their calls.
 */
#include "transport_utils/kytHash.h"

#include <cstring>

#include "transport_utils/kytAlloc.h"
#include "transport_utils/kytList_int.h"

using namespace kyt_int;

namespace {

inline uint32_t hash_step(uint32_t h, uint8_t byte) {
  // The byte counts as a signed 8-bit number: 0x80..0xFF add -128..-1.
  h = (h << 4) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(byte)));
  // From 0, the text "abc" gives 97, then 97 * 16 + 98 = 1650, then 26499 ^ 6 = 26501.
  return h ^ (h >> 12);
}

inline uint32_t hash_bytes(uint32_t h, const uint8_t *data, int32_t length) {
  for (int32_t i = 0; i < length; ++i) h = hash_step(h, data[i]);
  return h;
}

inline kyt_dlink *bucket_for(KytHashTable *table, uint32_t hash) {
  return &table->buckets[hash % table->bucketCount];
}

void *find_in(KytHashTable *table, kyt_dlink *bucket, const void *key) {
  for (kyt_dlink *link = bucket->next; link != bucket; link = link->next) {
    void *record = record_of(link, table->linkOffset);
    if (table->compare(key, record)) return record;
  }
  return nullptr;
}

void remove_in(KytHashTable *table, kyt_dlink *bucket, const void *key) {
  void *record = find_in(table, bucket, key);
  if (!record) return;
  unlink(link_of(record, table->linkOffset));
  table->count--;
}

// The record after `record` in its bucket, or none.
inline void *after(KytHashIter *iter, void *record) {
  kyt_dlink *next = link_of(record, iter->table->linkOffset)->next;
  return next == iter->bucket ? nullptr : record_of(next, iter->table->linkOffset);
}

// Moves the cursor to the first record of the next non-empty bucket from
// `bucket` onwards.
void settle_from(KytHashIter *iter, kyt_dlink *bucket) {
  iter->current = nullptr;
  iter->lookahead = nullptr;
  for (; bucket <= iter->lastBucket; ++bucket) {
    if (!is_empty(bucket)) {
      iter->bucket = bucket;
      iter->current = record_of(bucket->next, iter->table->linkOffset);
      iter->lookahead = after(iter, iter->current);
      return;
    }
  }
  // No records left: current stays null, which ends the walk, and a further step does not move the
  // cursor.
  iter->bucket = bucket;
}

constexpr uint32_t kSmallPrimes[] = {3,  5,  7,  11, 13, 17, 19, 23, 29, 31, 37, 41,
                                     43, 47, 53, 59, 61, 67, 71, 73, 79, 83, 89, 97};

bool passes(uint64_t n) {
  // Letting n equal p keeps the small primes themselves. Composites of larger factors pass, such
  // as 10201 = 101 * 101; the modulo works with them too.
  for (uint32_t p : kSmallPrimes)
    if (n != p && n % p == 0) return false;
  return true;
}

}  // namespace

extern "C" {

// A request of 8 becomes 9, which 3 divides, then 11, which passes.
uint32_t kytFindPrimeNum(int32_t request) {
  if (request < 3) return 2;
  uint64_t n = static_cast<uint64_t>(request);
  if (n % 2 == 0) n++;
  while (!passes(n)) n += 2;
  return static_cast<uint32_t>(n);  // at most a few hundred above INT32_MAX
}

int kytHashTableInit(KytHashTable *table, int32_t linkOffset, int requestedBuckets,
                     KytHashCompareFunc compare, KytHashFunc hash) {
  table->linkOffset = linkOffset;
  table->bucketCount = kytFindPrimeNum(requestedBuckets);
  table->count = 0;
  table->compare = compare;
  table->hash = hash;
  table->buckets = nullptr;
  uint64_t bytes = uint64_t{table->bucketCount} * sizeof(kyt_dlink);
  if (bytes > UINT32_MAX) return 0;
  table->buckets = static_cast<kyt_dlink *>(kytMalloc(static_cast<uint32_t>(bytes)));
  if (!table->buckets) return 0;
  for (uint32_t i = 0; i < table->bucketCount; ++i) init_head(&table->buckets[i]);
  return 1;
}

int kytHashTableRehash(KytHashTable *table, int requestedBuckets, KytHashRecordFunc hashOf) {
  if (!table->buckets) return 0;
  const uint32_t count = kytFindPrimeNum(requestedBuckets);
  const uint64_t bytes = uint64_t{count} * sizeof(kyt_dlink);
  if (bytes > UINT32_MAX) return 0;
  // The new array is had before any record moves, so a failure here leaves the table usable as it
  // was.
  auto *fresh = static_cast<kyt_dlink *>(kytMalloc(static_cast<uint32_t>(bytes)));
  if (!fresh) return 0;
  for (uint32_t i = 0; i < count; ++i) init_head(&fresh[i]);
  for (uint32_t i = 0; i < table->bucketCount; ++i) {
    kyt_dlink *old = &table->buckets[i];
    // Taking from the front and appending keeps records of equal hash in their order, so the
    // oldest duplicate is still found first. hashOf must agree with the hash used at insertion, or
    // later look-ups search the wrong bucket.
    while (void *record = take_first(old, table->linkOffset)) {
      const uint32_t h = hashOf(record);
      append(&fresh[h % count], link_of(record, table->linkOffset));
    }
  }
  kytFree(table->buckets);
  table->buckets = fresh;
  table->bucketCount = count;
  return 1;
}

void kytHashTableGrowIfFull(KytHashTable *table, KytHashRecordFunc hashOf) {
  constexpr uint32_t kMost = 1u << 24;
  if (!table->buckets || table->bucketCount >= kMost) return;
  // With 7 buckets, 14 records are still accepted; at 15 the table asks for 28 buckets and gets
  // 29.
  if (uint64_t(table->count > 0 ? table->count : 0) <= uint64_t{table->bucketCount} * 2) return;
  const uint64_t want = uint64_t{table->bucketCount} * 4;
  kytHashTableRehash(table, int(want > kMost ? kMost : want), hashOf);
}

int kytHashTableCleanup(KytHashTable *table) {
  if (table->buckets) kytFree(table->buckets);
  // Records still linked are neither released nor unlinked, and those at the ends of a chain keep
  // pointers into the freed array, so empty the table first if they are to be unlinked later.
  table->buckets = nullptr;
  table->linkOffset = 0;
  table->bucketCount = 0;
  table->count = 0;
  table->compare = nullptr;
  table->hash = nullptr;
  return 0;
}

void kytHashTableInsert(KytHashTable *table, const void *key, void *record) {
  kytHashTableInsertHashed(table, key, table->hash(key), record);
}

// The key is not used: the hash alone picks the bucket, so it must equal table->hash(key) for
// kytHashTableFind to meet the record.
void kytHashTableInsertHashed(KytHashTable *table, const void *, uint32_t hash, void *record) {
  append(bucket_for(table, hash), link_of(record, table->linkOffset));
  table->count++;
}

void *kytHashTableFind(KytHashTable *table, const void *key) {
  return find_in(table, bucket_for(table, table->hash(key)), key);
}

void *kytHashTableFindHashed(KytHashTable *table, const void *key, uint32_t hash) {
  return find_in(table, bucket_for(table, hash), key);
}

void kytHashTableRemove(KytHashTable *table, const void *key) {
  remove_in(table, bucket_for(table, table->hash(key)), key);
}

void kytHashTableRemoveHashed(KytHashTable *table, const void *key, uint32_t hash) {
  remove_in(table, bucket_for(table, hash), key);
}

void kytHashTableRemoveAll(KytHashTable *table, KytHashRemoveFunc callback, uint32_t user) {
  KytHashIter iter;
  kytHashIterInit(&iter, table);
  kytHashIterFirst(&iter);
  while (iter.current) {
    void *record = iter.current;
    // The cursor already holds the record that follows, so the callback may
    // release this one.
    kytHashIterRemove(&iter);
    if (callback) callback(record, user);
    kytHashIterNext(&iter);
  }
}

void kytHashIterInit(KytHashIter *iter, KytHashTable *table) {
  iter->table = table;
  iter->bucket = nullptr;
  iter->lastBucket = nullptr;
  iter->current = nullptr;
  iter->lookahead = nullptr;
  iter->removed = 0;
}

void kytHashIterFirst(KytHashIter *iter) {
  KytHashTable *table = iter->table;
  // Needs a bucket array: with a bucketCount of 0 this index would wrap.
  iter->lastBucket = &table->buckets[table->bucketCount - 1];
  settle_from(iter, &table->buckets[0]);
  iter->removed = 0;
}

void kytHashIterNext(KytHashIter *iter) {
  // The lookahead was read on arrival, so the record after the current one must stay linked until
  // this step; a record appended meanwhile behind the last one of the bucket is not visited.
  if (iter->lookahead) {
    iter->current = iter->lookahead;
    iter->lookahead = after(iter, iter->current);
  } else if (iter->current) {
    settle_from(iter, iter->bucket + 1);
  }
  iter->removed = 0;
}

void kytHashIterRemove(KytHashIter *iter) {
  // A second call on the same record does nothing: its link is already null and the count already
  // lowered.
  if (!iter->current || iter->removed) return;
  unlink(link_of(iter->current, iter->table->linkOffset));
  iter->table->count--;
  iter->removed = 1;
}

uint32_t kytHashString(const void *key) {
  uint32_t h = 0;
  for (const uint8_t *p = static_cast<const uint8_t *>(key); *p; ++p) h = hash_step(h, *p);
  return h;
}

uint32_t kytHashU32(const void *key) {
  uint32_t v;
  std::memcpy(&v, key, sizeof v);
  return v;
}

uint32_t kytHashBuffer(const void *key) {
  const KytHashKeyBuffer *k = static_cast<const KytHashKeyBuffer *>(key);
  if (!k->data || k->length <= 0) return 0;
  return hash_bytes(0, k->data, k->length);
}

// The hash runs on across the pieces, so "ab" and "c" hash like "abc"; a piece of length 0 or less
// adds nothing.
uint32_t kytHashBufferList(const void *key) {
  uint32_t h = 0;
  for (const KytHashKeyBuffer *k = static_cast<const KytHashKeyBuffer *>(key); k->data; ++k)
    h = hash_bytes(h, k->data, k->length);
  return h;
}

}  // extern "C"
