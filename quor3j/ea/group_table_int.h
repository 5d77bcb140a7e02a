// String-keyed chained hash tables of the group database: one design,
// instantiated for the items of a group, the flattened terminals of a group
// and the groups of an instance. Operations are reached through the function
// pointers stored in the table; keys are not copied (the caller keeps them
// alive).
#ifndef QUOR3J_EA_GROUP_TABLE_INT_H
#define QUOR3J_EA_GROUP_TABLE_INT_H

#include <atomic>
#include <cstdint>

struct _Group_ItemEntry_struct;
struct _Group_FlatEntry_struct;
struct _Group_Entry_struct;

enum Table_enum {
  TABLE_OK = 0,
  TABLE_NOT_FOUND = 1,
  TABLE_UNSUPPORTED = 2,
  TABLE_EXISTS = 3,
  TABLE_STOP = 5,
  TABLE_REMOVE = 6,
  TABLE_NO_MEMORY = 7,
  TABLE_INVALID = 8,
  TABLE_CHANGED = 9
};

typedef int (*Table_CmpFunction)(const char* a, const char* b);
typedef uint32_t (*Table_HashFunction)(const char* key);

// Plain string comparison: 0 when equal.
int _Cmp(const char* a, const char* b);

extern "C" uint32_t _Group_Hash(const char* name);

// The hash of the group tables (_Group_Hash), for the tables to inline: start
// with the name's length; cut the name into chunks, each accumulating
// characters (a digit: v * 10 + its value, 3 bits; any other character:
// v * 32 + its code, signed, 5 bits) until 32 bits are counted or the name
// ends; add every chunk (32-bit wrap-around).
inline uint32_t GroupHashOf(const char* name) {
  const char* p = name;
  uint32_t h = 0;
  while (*p != '\0') {
    uint32_t v = 0;
    int bits = 0;
    while (*p != '\0' && bits < 32) {
      const char c = *p++;
      if (c >= '0' && c <= '9') {
        v = v * 10u + static_cast<uint32_t>(c - '0');
        bits += 3;
      } else {
        v = v * 32u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
        bits += 5;
      }
    }
    h += v;
  }
  return h + static_cast<uint32_t>(p - name);
}

namespace group_table {

template <typename V>
struct Entry {
  const char* key;
  V value;
};

template <typename V>
struct Bucket {
  uint32_t* hashes;
  Entry<V>** entries;
  int32_t capacity;
  int32_t count;
};

template <typename V>
struct Table {
  typedef int (*WalkFunction)(const char** key, V* value, void* closure);
  Table_enum (*Destructor)(Table** slot, uint32_t* token);
  Table_enum (*Lookup)(Table* table, const char* key, V* value, uint32_t* token);
  Table_enum (*Add)(Table* table, const char* key, V value, int allowDuplicates, uint32_t* token);
  Table_enum (*Remove)(Table* table, const char* key, V* value, uint32_t* token);
  Table_enum (*Traverse)(Table* table, WalkFunction function, void* closure, void* from, void* to,
                         uint32_t* token);
  Table_enum (*Print)(Table* table, uint32_t* token);
  Table_enum (*CheckState)(Table* table, uint32_t* token);
  Table_enum (*Items)(Table* table, int32_t* count, uint32_t* token);
  Table_enum (*_Locate)(Table* table, const char* key, Bucket<V>** bucket, uint32_t* hash,
                        int32_t* index);
  Table_CmpFunction compare;
  Table_HashFunction hash;
  int32_t size;
  Bucket<V>* buckets;
  const char* name;
  uint32_t state;
  int32_t entries;
  Table* self;
};

// Entries handed out by the walks of every table, for tests that judge
// what an operation costs by the entries it visits.
extern std::atomic<uint64_t> gEntriesVisited;

// Calls f(value) for every entry of a table in table order; f returns false
// to stop. The table must not change meanwhile.
template <typename V, typename F>
void ForEach(Table<V>* t, F f) {
  if (t == nullptr || t->self != t) return;
  uint64_t visited = 0;
  for (int32_t n = 0; n < t->size; ++n) {
    Bucket<V>* b = &t->buckets[n];
    for (int32_t i = 0; i < b->count; ++i) {
      ++visited;
      if (!f(b->entries[i]->value)) {
        gEntriesVisited.fetch_add(visited, std::memory_order_relaxed);
        return;
      }
    }
  }
  gEntriesVisited.fetch_add(visited, std::memory_order_relaxed);
}

}  // namespace group_table

typedef group_table::Table<_Group_ItemEntry_struct*> Table_structGroup_Item_Group_ItemEntryPtr;
typedef group_table::Table<_Group_FlatEntry_struct*> Table_structGroup_Flat_Group_FlatEntryPtr;
typedef group_table::Table<_Group_Entry_struct*> Table_structGroup_Name_Group_EntryPtr;
typedef group_table::Bucket<_Group_ItemEntry_struct*> Bucket_structGroup_Item_Group_ItemEntryPtr;
typedef group_table::Bucket<_Group_FlatEntry_struct*> Bucket_structGroup_Flat_Group_FlatEntryPtr;
typedef group_table::Bucket<_Group_Entry_struct*> Bucket_structGroup_Name_Group_EntryPtr;
typedef group_table::Entry<_Group_ItemEntry_struct*> Entry_structGroup_Item_Group_ItemEntryPtr;
typedef group_table::Entry<_Group_FlatEntry_struct*> Entry_structGroup_Flat_Group_FlatEntryPtr;
typedef group_table::Entry<_Group_Entry_struct*> Entry_structGroup_Name_Group_EntryPtr;

// Blocks each instance holds at the moment.
extern int32_t TableGroup_Item_Group_ItemEntryPtr_outstanding;
extern int32_t TableGroup_Flat_Group_FlatEntryPtr_outstanding;
extern int32_t TableGroup_Name_Group_EntryPtr_outstanding;

// Constructors: null for a null comparison or hash function, a bucket count
// of 0, or a failed allocation. The token, when given, receives 1.
Table_structGroup_Item_Group_ItemEntryPtr* TableConstructorGroup_Item_Group_ItemEntryPtr(
    const char* name, Table_CmpFunction compare, Table_HashFunction hash, int32_t size,
    uint32_t* token);
Table_structGroup_Flat_Group_FlatEntryPtr* TableConstructorGroup_Flat_Group_FlatEntryPtr(
    const char* name, Table_CmpFunction compare, Table_HashFunction hash, int32_t size,
    uint32_t* token);
Table_structGroup_Name_Group_EntryPtr* TableConstructorGroup_Name_Group_EntryPtr(
    const char* name, Table_CmpFunction compare, Table_HashFunction hash, int32_t size,
    uint32_t* token);

#endif  // QUOR3J_EA_GROUP_TABLE_INT_H
