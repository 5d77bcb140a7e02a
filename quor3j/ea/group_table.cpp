// String-keyed chained hash tables of the group database.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ea/group_table_int.h"

// Implements one hash table template for three value types, reached through function pointers
// stored in each table. Every bucket keeps its entries in insertion order in one block that grows
// on demand. Each change raises the table's state number, and callers may pass a token holding the
// last state they saw, so that a call made on outdated knowledge is refused once. Tables hold the
// key and value pointers they are given and free neither. These counters track the blocks
// outstanding for each value type.
int32_t TableGroup_Item_Group_ItemEntryPtr_outstanding = 0;
int32_t TableGroup_Flat_Group_FlatEntryPtr_outstanding = 0;
int32_t TableGroup_Name_Group_EntryPtr_outstanding = 0;

// Locate recognises this function by address and then compares with Same instead, so the two must
// keep agreeing on what is equal.
int _Cmp(const char* a, const char* b) { return std::strcmp(a, b); }

namespace group_table {
namespace {

template <typename V>
struct Ops {
  typedef Table<V> T;
  typedef Bucket<V> B;
  typedef Entry<V> E;
  static int32_t* counter;

  // Blocks come zeroed, which new tables and buckets rely on. A request for 0 bytes asks for 1, so
  // null can only mean failure.
  static void* Alloc(size_t n) {
    void* p = std::calloc(1, n == 0 ? 1 : n);
    if (p != nullptr) ++*counter;
    return p;
  }
  static void Free(void* p) {
    if (p == nullptr) return;
    std::free(p);
    --*counter;
  }

  // A table points to itself from Construct until Destructor, so a zeroed or half-built one is
  // refused.
  static bool Valid(T* t) { return t != nullptr && t->self == t; }

  // A bucket's two arrays and its entries live in one zeroed block: the
  // entry pointers, the hash values, then the entries themselves, entry
  // pointer i holding the address of entry i for the life of the block. A
  // lookup in a short bucket reads one cache line for all three.
  static bool Arrays(int32_t capacity, E*** entries, uint32_t** hashes) {
    const size_t n = static_cast<size_t>(capacity);
    const size_t at = (sizeof(E*) + sizeof(uint32_t)) * n;
    // Rounds up to the entry's alignment. With 8-byte pointers and 8-byte alignment, capacity 2
    // puts the entries at 24, while capacity 3 would give 36 and be moved to 40.
    const size_t slots = (at + alignof(E) - 1) / alignof(E) * alignof(E);
    char* block = static_cast<char*>(Alloc(slots + sizeof(E) * n));
    if (block == nullptr) return false;
    *entries = reinterpret_cast<E**>(block);
    *hashes = reinterpret_cast<uint32_t*>(block + sizeof(E*) * n);
    E* entry = reinterpret_cast<E*>(block + slots);
    for (size_t i = 0; i < n; ++i) (*entries)[i] = entry + i;
    return true;
  }
  static void FreeArrays(B* b) {
    // The block starts at the entry pointers, and the hashes lie inside it, so this one call frees
    // everything.
    Free(b->entries);
    b->hashes = nullptr;
    b->entries = nullptr;
  }

  // A stale token is brought up to date and the call refused.
  static bool Stale(T* t, uint32_t* token) {
    // A null token opts out of the check. With a token of 4 and a state of 6, the call is refused
    // and the token becomes 6, so repeating the call goes through.
    if (token == nullptr || *token == t->state) return false;
    *token = t->state;
    return true;
  }
  // Run after a caller's own change, so that it does not make that caller's token stale.
  static void Changed(T* t, uint32_t* token) {
    if (token != nullptr) *token = t->state;
  }

  // Names are short: compared in line rather than through the library.
  static bool Same(const char* a, const char* b) {
    for (; *a == *b; ++a, ++b)
      if (*a == '\0') return true;
    return false;
  }

  // h modulo the bucket count (a mask for a power of two).
  static uint32_t BucketOf(const T* t, uint32_t h) {
    // For 64 buckets, h = 200 gives 200 & 63 = 8, the same as 200 % 64. For 10 buckets, 10 & 9 is
    // not zero and the remainder is used.
    const uint32_t n = static_cast<uint32_t>(t->size);
    return (n & (n - 1)) == 0 ? (h & (n - 1)) : (h % n);
  }

  // Sets bucket and hash even when the key is not found, which Add needs to place a new entry.
  // Only an invalid table leaves them unset. Among duplicates the earliest added is found.
  static Table_enum Locate(T* t, const char* key, B** bucket, uint32_t* hash, int32_t* index) {
    if (!Valid(t)) return TABLE_INVALID;
    // The group database's own hash and comparison are called directly.
    const bool ours = t->hash == _Group_Hash && t->compare == _Cmp;
    const uint32_t h = ours ? (key != nullptr ? GroupHashOf(key) : 0) : t->hash(key);
    const uint32_t at = BucketOf(t, h);
    B* b = &t->buckets[at];
    *bucket = b;
    *hash = h;
    *index = -1;
    for (int32_t i = 0; i < b->count; ++i) {
      // Stored hashes are compared first, so key strings are read only for a likely match.
      if (b->hashes[i] != h) continue;
      const char* other = b->entries[i]->key;
      if (ours ? Same(key, other) : t->compare(key, other) == 0) {
        *index = i;
        return TABLE_OK;
      }
    }
    return TABLE_NOT_FOUND;
  }

  static Table_enum Lookup(T* t, const char* key, V* value, uint32_t* token) {
    if (!Valid(t)) return TABLE_INVALID;
    if (Stale(t, token)) return TABLE_CHANGED;
    B* b;
    uint32_t h;
    int32_t i;
    if (key == nullptr || Locate(t, key, &b, &h, &i) != TABLE_OK) {
      // A miss clears the caller's value, but a refused call (invalid or changed) leaves it as it
      // was.
      if (value != nullptr) *value = nullptr;
      return TABLE_NOT_FOUND;
    }
    if (value != nullptr) *value = b->entries[i]->value;
    return TABLE_OK;
  }

  // The key pointer is stored, not copied, so the string must outlive the entry. With duplicates
  // allowed, a second entry under the same key goes behind the first and stays hidden from Lookup
  // until that one is removed.
  static Table_enum Add(T* t, const char* key, V value, int allowDuplicates, uint32_t* token) {
    if (!Valid(t)) return TABLE_INVALID;
    if (Stale(t, token)) return TABLE_CHANGED;
    if (key == nullptr) return TABLE_NOT_FOUND;
    B* b;
    uint32_t h;
    int32_t i;
    if (Locate(t, key, &b, &h, &i) == TABLE_OK && !allowDuplicates) return TABLE_EXISTS;
    if (b->count == b->capacity) {
      // An empty bucket starts at 0 and grows to 2, then 4, so the third entry causes a move. The
      // old block is freed only after the copy, and a failed allocation leaves the bucket
      // untouched.
      const int32_t capacity = b->capacity + 2;
      E** entries = nullptr;
      uint32_t* hashes = nullptr;
      if (!Arrays(capacity, &entries, &hashes)) return TABLE_NO_MEMORY;
      for (int32_t k = 0; k < b->count; ++k) {
        hashes[k] = b->hashes[k];
        *entries[k] = *b->entries[k];
      }
      FreeArrays(b);
      b->hashes = hashes;
      b->entries = entries;
      b->capacity = capacity;
    }
    E* e = b->entries[b->count];
    e->key = key;
    e->value = value;
    b->hashes[b->count] = h;
    ++b->count;
    ++t->state;
    ++t->entries;
    Changed(t, token);
    return TABLE_OK;
  }

  // Copies the later entries' contents down one place, keeping their order, while the entry
  // pointers stay fixed to their slots. The capacity is kept.
  static void RemoveAt(T* t, B* b, int32_t i) {
    for (int32_t j = i; j + 1 < b->count; ++j) {
      b->hashes[j] = b->hashes[j + 1];
      *b->entries[j] = *b->entries[j + 1];
    }
    --b->count;
    b->hashes[b->count] = 0;
    *b->entries[b->count] = E();
    --t->entries;
    ++t->state;
  }

  static Table_enum Remove(T* t, const char* key, V* value, uint32_t* token) {
    if (!Valid(t)) return TABLE_INVALID;
    if (Stale(t, token)) return TABLE_CHANGED;
    B* b;
    uint32_t h;
    int32_t i;
    if (key == nullptr || Locate(t, key, &b, &h, &i) != TABLE_OK) {
      if (value != nullptr) *value = nullptr;
      return TABLE_NOT_FOUND;
    }
    // Read before RemoveAt, which overwrites the slot. The value is handed back because the table
    // does not free it.
    if (value != nullptr) *value = b->entries[i]->value;
    RemoveAt(t, b, i);
    Changed(t, token);
    return TABLE_OK;
  }

  // The callback gets the addresses of the key and value inside the bucket. If it adds to the same
  // table, the bucket may move to a new block and those addresses go bad, so removal is best asked
  // for through the return value.
  static Table_enum Traverse(T* t, typename T::WalkFunction fn, void* closure, void* from, void* to,
                             uint32_t* token) {
    if (!Valid(t)) return TABLE_INVALID;
    if (Stale(t, token)) return TABLE_CHANGED;
    if (from != nullptr || to != nullptr) return TABLE_UNSUPPORTED;
    for (int32_t n = 0; n < t->size; ++n) {
      B* b = &t->buckets[n];
      for (int32_t i = 0; i < b->count;) {
        const int r = fn(&b->entries[i]->key, &b->entries[i]->value, closure);
        if (r == TABLE_STOP) return TABLE_STOP;
        if (r == TABLE_REMOVE) {
          // The next entry has moved into position i, so i is not advanced: removing B from A, B,
          // C leaves C at 1, to be visited next.
          RemoveAt(t, b, i);
          Changed(t, token);
          continue;
        }
        ++i;
      }
    }
    // Blocks of emptied buckets are given back only after a full walk. Stopping early skips this
    // and the closing call.
    for (int32_t n = 0; n < t->size; ++n) {
      B* b = &t->buckets[n];
      if (b->count == 0 && b->capacity != 0) {
        FreeArrays(b);
        b->capacity = 0;
      }
    }
    // A last call with null key and value marks the end of a full walk. Callbacks must accept it,
    // and its result is ignored.
    fn(nullptr, nullptr, closure);
    return TABLE_OK;
  }

  static Table_enum Print(T* t, uint32_t* token) {
    if (!Valid(t)) return TABLE_INVALID;
    if (Stale(t, token)) return TABLE_CHANGED;
    std::printf("Printing table '%s'\n", t->name);
    std::printf("size %d state %ld entries %d\n", t->size, static_cast<long>(t->state), t->entries);
    std::printf("End printing table '%s'\n", t->name);
    return TABLE_OK;
  }

  static Table_enum CheckState(T* t, uint32_t* token) {
    if (!Valid(t)) return TABLE_INVALID;
    if (token == nullptr || *token == t->state) return TABLE_OK;
    *token = t->state;
    return TABLE_CHANGED;
  }

  static Table_enum Items(T* t, int32_t* count, uint32_t* token) {
    if (!Valid(t)) return TABLE_INVALID;
    if (Stale(t, token)) return TABLE_CHANGED;
    // An empty table answers not found and leaves *count unchanged, so callers must not read it
    // then.
    if (t->entries == 0) return TABLE_NOT_FOUND;
    if (count != nullptr) *count = t->entries;
    return TABLE_OK;
  }

  // Frees the table's own blocks but not the keys or values, which the caller must deal with
  // first. The token is ignored, so a stale one does not prevent destruction.
  static Table_enum Destructor(T** slot, uint32_t* token) {
    if (slot == nullptr) return TABLE_INVALID;
    T* t = *slot;
    if (!Valid(t)) return TABLE_INVALID;
    (void)token;
    for (int32_t n = 0; n < t->size; ++n) {
      B* b = &t->buckets[n];
      FreeArrays(b);
    }
    Free(t->buckets);
    t->self = nullptr;
    Free(t);
    *slot = nullptr;
    return TABLE_OK;
  }

  // Buckets start zeroed, with no arrays until their first Add. The name is kept by pointer and
  // must outlive the table.
  static T* Construct(const char* name, Table_CmpFunction compare, Table_HashFunction hash,
                      int32_t size, uint32_t* token) {
    if (compare == nullptr || hash == nullptr || size <= 0) return nullptr;
    T* t = static_cast<T*>(Alloc(sizeof(T)));
    if (t == nullptr) return nullptr;
    t->buckets = static_cast<B*>(Alloc(sizeof(B) * static_cast<size_t>(size)));
    if (t->buckets == nullptr) {
      Free(t);
      return nullptr;
    }
    t->Destructor = Destructor;
    t->Lookup = Lookup;
    t->Add = Add;
    t->Remove = Remove;
    t->Traverse = Traverse;
    t->Print = Print;
    t->CheckState = CheckState;
    t->Items = Items;
    t->_Locate = Locate;
    t->compare = compare;
    t->hash = hash;
    t->size = size;
    t->name = name != nullptr ? name : "<anon>";
    // Starting at 1 means a token still at 0 is seen as stale on its first use.
    t->state = 1;
    t->entries = 0;
    t->self = t;
    if (token != nullptr) *token = 1;
    return t;
  }
};

// Ties each value type to its own counter, so blocks left over can be traced to one kind of table.
template <>
int32_t* Ops<_Group_ItemEntry_struct*>::counter = &TableGroup_Item_Group_ItemEntryPtr_outstanding;
template <>
int32_t* Ops<_Group_FlatEntry_struct*>::counter = &TableGroup_Flat_Group_FlatEntryPtr_outstanding;
template <>
int32_t* Ops<_Group_Entry_struct*>::counter = &TableGroup_Name_Group_EntryPtr_outstanding;

}  // namespace
}  // namespace group_table

Table_structGroup_Item_Group_ItemEntryPtr* TableConstructorGroup_Item_Group_ItemEntryPtr(
    const char* name, Table_CmpFunction compare, Table_HashFunction hash, int32_t size,
    uint32_t* token) {
  return group_table::Ops<_Group_ItemEntry_struct*>::Construct(name, compare, hash, size, token);
}

Table_structGroup_Flat_Group_FlatEntryPtr* TableConstructorGroup_Flat_Group_FlatEntryPtr(
    const char* name, Table_CmpFunction compare, Table_HashFunction hash, int32_t size,
    uint32_t* token) {
  return group_table::Ops<_Group_FlatEntry_struct*>::Construct(name, compare, hash, size, token);
}

Table_structGroup_Name_Group_EntryPtr* TableConstructorGroup_Name_Group_EntryPtr(
    const char* name, Table_CmpFunction compare, Table_HashFunction hash, int32_t size,
    uint32_t* token) {
  return group_table::Ops<_Group_Entry_struct*>::Construct(name, compare, hash, size, token);
}
