// Chained hash table of untyped items with a fixed number of buckets and
// caller-supplied callbacks. The table owns its nodes; it owns its items only
// through the free callback, which the destructor calls.
#ifndef QUOR3J_MOX_MOXHASHTABLE_H
#define QUOR3J_MOX_MOXHASHTABLE_H

#include <cstdio>

typedef int (*MoxHashFunc)(int size, void* key);           // bucket of a key
typedef char (*MoxHashCompareFunc)(void* item, void* key);  // nonzero on match
typedef void (*MoxHashPrintFunc)(int bucket, void* item, FILE* stream);
typedef void (*MoxHashVisitFunc)(void* item);
typedef void (*MoxHashFreeFunc)(void* item);

struct MoxHashNode {
  void* item;
  MoxHashNode* next;
};

class MoxHashTable {
 public:
  MoxHashFunc hash;
  MoxHashCompareFunc compare;
  MoxHashPrintFunc print;
  MoxHashVisitFunc visit;
  MoxHashFreeFunc free;
  MoxHashNode** buckets;
  int size;

  MoxHashTable(int size, MoxHashFunc hash, MoxHashCompareFunc compare);
  MoxHashTable(int size, MoxHashFunc hash, MoxHashCompareFunc compare, MoxHashPrintFunc print,
               MoxHashVisitFunc visit, MoxHashFreeFunc free);
  ~MoxHashTable();
  MoxHashTable(const MoxHashTable&) = delete;
  MoxHashTable& operator=(const MoxHashTable&) = delete;

  // Prepends the item to the bucket of the key; duplicates are kept.
  void AddItem(void* item, void* key);
  // The first item of the key's bucket that matches; unlinks its node (not
  // the item) when remove is nonzero. Null when none matches.
  void* RetrieveDelItem(void* key, char remove);
  // Calls the visit callback for every item, bucket by bucket.
  void ListItems();
  void Print(FILE* stream);

 private:
  int BucketOf(void* key) const;
};

#endif
