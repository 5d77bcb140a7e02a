/*
 * Spreads items over singly linked chains, one per bucket, with the caller's callbacks choosing
 * the bucket and matching the keys. AddItem and RetrieveDelItem both reach their chain through
 * BucketOf, so an item is found only under a key that hashes to the bucket it was added to.
 */
#include "mox/MoxHashTable.h"

MoxHashTable::MoxHashTable(int n, MoxHashFunc h, MoxHashCompareFunc c)
    : MoxHashTable(n, h, c, nullptr, nullptr, nullptr) {}

MoxHashTable::MoxHashTable(int n, MoxHashFunc h, MoxHashCompareFunc c, MoxHashPrintFunc p,
                           MoxHashVisitFunc v, MoxHashFreeFunc f)
    : hash(h), compare(c), print(p), visit(v), free(f), buckets(nullptr), size(n < 1 ? 1 : n) {
  // A table always has at least one bucket, so that bucket 0 exists for the
  // keys whose hash falls outside the table.
  buckets = new MoxHashNode*[size]();
}

MoxHashTable::~MoxHashTable() {
  for (int i = 0; i < size; ++i) {
    MoxHashNode* n = buckets[i];
    while (n) {
      MoxHashNode* next = n->next;
      if (free) free(n->item);
      delete n;
      n = next;
    }
  }
  delete[] buckets;
}

// A null hash puts every key in bucket 0, as does a result outside 0 to size - 1: with size 10, a
// hash of 10 or -1 gives 0.
int MoxHashTable::BucketOf(void* key) const {
  int b = hash ? hash(size, key) : 0;
  return (b < 0 || b >= size) ? 0 : b;
}

void MoxHashTable::AddItem(void* item, void* key) {
  int b = BucketOf(key);
  buckets[b] = new MoxHashNode{item, buckets[b]};
}

void* MoxHashTable::RetrieveDelItem(void* key, char remove) {
  // Points at the pointer that leads to n, so unlinking the head of a chain needs no special case.
  // Of several matches the newest is found, as AddItem prepends.
  MoxHashNode** link = &buckets[BucketOf(key)];
  for (MoxHashNode* n = *link; n; link = &n->next, n = n->next) {
    if (!compare(n->item, key)) continue;
    void* item = n->item;
    if (remove) {
      *link = n->next;
      delete n;
    }
    return item;
  }
  return nullptr;
}

void MoxHashTable::ListItems() {
  if (!visit) return;
  for (int i = 0; i < size; ++i)
    for (MoxHashNode* n = buckets[i]; n; n = n->next) visit(n->item);
}

void MoxHashTable::Print(FILE* stream) {
  std::fprintf(stream, "**************** Hash Table ************************\n");
  for (int i = 0; i < size; ++i) {
    int entries = 0;
    for (MoxHashNode* n = buckets[i]; n; n = n->next) ++entries;
    std::fprintf(stream, "Hash Index (%3d) has %3d entries\n", i, entries);
    if (print)
      for (MoxHashNode* n = buckets[i]; n; n = n->next) print(i, n->item, stream);
  }
  std::fprintf(stream, "****************************************************\n");
}
