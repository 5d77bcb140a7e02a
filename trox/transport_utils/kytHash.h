// Chained hash table over intrusive links, its cursor, the key-hash functions
// and the rounding of bucket counts to a prime. The table owns only its bucket
// array (taken from kytMalloc); member records belong to the caller, who keeps
// each alive while it is linked.
#ifndef TROX_TRANSPORT_UTILS_KYTHASH_H
#define TROX_TRANSPORT_UTILS_KYTHASH_H

#include <stdint.h>

#include "transport_utils/kytList.h"

#ifdef __cplusplus
extern "C" {
#endif

// Non-zero when the record matches the key.
typedef int (*KytHashCompareFunc)(const void *key, const void *record);
typedef uint32_t (*KytHashFunc)(const void *key);
// Called by kytHashTableRemoveAll after unlinking each record; may free it.
typedef void (*KytHashRemoveFunc)(void *record, uint32_t user);

typedef struct KytHashTable {
  kyt_dlink *buckets;  // bucketCount heads, each empty when pointing at itself
  int32_t linkOffset;  // byte offset of the kyt_dlink inside member records
  uint32_t bucketCount;
  int32_t count;  // records linked now
  KytHashCompareFunc compare;
  KytHashFunc hash;
} KytHashTable;

typedef struct KytHashIter {
  KytHashTable *table;
  kyt_dlink *bucket;      // bucket head of the current record
  kyt_dlink *lastBucket;  // last bucket head of the table
  void *current;          // record the cursor stands on; none after the walk
  void *lookahead;        // record after current in the same bucket, or none
  int32_t removed;        // 1 after kytHashIterRemove, 0 after each step
} KytHashIter;

typedef struct KytHashKeyBuffer {
  const uint8_t *data;  // a null data pointer ends an array of keys
  int32_t length;
} KytHashKeyBuffer;

// 1, or 0 when the bucket array cannot be had (too large for the 32-bit
// allocation size, or kytMalloc fails); the table then has no buckets and
// only kytHashTableCleanup may be called on it.
int kytHashTableInit(KytHashTable *table, int32_t linkOffset, int requestedBuckets,
                     KytHashCompareFunc compare, KytHashFunc hash);
int kytHashTableCleanup(KytHashTable *table);
void kytHashTableInsert(KytHashTable *table, const void *key, void *record);
void kytHashTableInsertHashed(KytHashTable *table, const void *key, uint32_t hash, void *record);
void *kytHashTableFind(KytHashTable *table, const void *key);
void *kytHashTableFindHashed(KytHashTable *table, const void *key, uint32_t hash);
void kytHashTableRemove(KytHashTable *table, const void *key);
void kytHashTableRemoveHashed(KytHashTable *table, const void *key, uint32_t hash);
void kytHashTableRemoveAll(KytHashTable *table, KytHashRemoveFunc callback, uint32_t user);

// The hash of a member record's key (what the table's hash function gives
// for the key its insertion was given).
typedef uint32_t (*KytHashRecordFunc)(const void *record);
// Moves every record into a new bucket array of kytFindPrimeNum(requested)
// heads by the hash hashOf gives for it. 1, or 0 with the table as it was
// when the new array cannot be had.
int kytHashTableRehash(KytHashTable *table, int requestedBuckets, KytHashRecordFunc hashOf);
// Grows a table whose records outnumber its buckets twice over to about
// four times as many buckets (up to 2^24), so that look-ups stay short as
// it fills; a failed growth leaves it as it is.
void kytHashTableGrowIfFull(KytHashTable *table, KytHashRecordFunc hashOf);

void kytHashIterInit(KytHashIter *iter, KytHashTable *table);
void kytHashIterFirst(KytHashIter *iter);
void kytHashIterNext(KytHashIter *iter);
void kytHashIterRemove(KytHashIter *iter);

// Key-hash functions; each can serve as a table's hash callback.
uint32_t kytHashString(const void *key);      // NUL-terminated text
uint32_t kytHashU32(const void *key);         // pointer to a uint32_t
uint32_t kytHashBuffer(const void *key);      // pointer to a KytHashKeyBuffer
uint32_t kytHashBufferList(const void *key);  // array of KytHashKeyBuffer

// 2 below 3; otherwise the first odd number from n (n + 1 when even) that no
// odd prime up to 97 divides, except itself.
uint32_t kytFindPrimeNum(int32_t n);

#ifdef __cplusplus
}
#endif

#endif
