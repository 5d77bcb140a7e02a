// Association tables, dynamic sets and the doubly linked list of the bus
// client. None of them locks; the walk order is the order in which listeners,
// hooks and events are called, so it is kept exactly.
#include "busclient/ryx_int.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Lower bound for the slot count, which also keeps the modulus in homeSlot from being zero.
const int kMinSlots = 11;

// Each byte is shifted by 0, 5, 10, 15, 20, then 2, 7 and so on; the shift stays at 23 or less, so
// no bits of a byte are lost. "ab" gives 97 ^ (98 << 5) = 3169, which is slot 1 of 11. Changing
// the hash changes the order in which items are walked.
unsigned int assocHash(const char *key) {
  unsigned int hash = 0;
  int shift = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(key); *p; ++p) {
    hash ^= static_cast<unsigned int>(*p) << shift;
    shift += 5;
    if (shift > 23) shift -= 23;
  }
  return hash;
}

int homeSlot(const _ryx_assoc *table, const char *key) {
  return static_cast<int>(assocHash(key) % static_cast<unsigned int>(table->numSlots));
}

// The address of the table's own slot count marks a removed item: it differs from null and from
// any value a caller would store. A removed slot must stay distinct from an empty one, because an
// empty slot ends a probe.
void *tombstone(const _ryx_assoc *table) {
  return const_cast<int *>(&table->numSlots);
}

bool isTombstone(const _ryx_assoc *table, const _ryx_assocSlot &slot) {
  return slot.key == nullptr && slot.value == tombstone(table);
}

bool isEmpty(const _ryx_assoc *table, const _ryx_assocSlot &slot) {
  return slot.key == nullptr && slot.value != tombstone(table);
}

// The table owns these copies; assocRemoveAt and _ryx_assocDestroy free them.
char *copyKey(const char *key) {
  size_t n = std::strlen(key) + 1;
  char *copy = static_cast<char *>(std::malloc(n));
  if (copy) std::memcpy(copy, key, n);
  return copy;
}

// Probe step. For a lookup: the slot of the first used item with that key;
// otherwise the first tombstone met, else the empty slot that ended the probe
// (-1 when a full turn found neither). For an insertion: the first slot from
// the home slot on whose key is null.
int assocSearchForKey(const _ryx_assoc *table, const char *key, bool forInsert, bool *found) {
  *found = false;
  int n = table->numSlots;
  int i = homeSlot(table, key);
  int firstTomb = -1;
  for (int step = 0; step < n; ++step, i = (i + 1) % n) {
    const _ryx_assocSlot &slot = table->slots[i];
    if (forInsert) {
      // Equal keys are not looked at here, which is what lets one key have several items.
      // Tombstones are reused.
      if (slot.key == nullptr) return i;
      continue;
    }
    if (slot.key != nullptr) {
      if (std::strcmp(slot.key, key) == 0) {
        *found = true;
        return i;
      }
    } else if (isTombstone(table, slot)) {
      // The probe has to go on, since the key may have been stored beyond a slot that was freed
      // later.
      if (firstTomb < 0) firstTomb = i;
    } else {
      return firstTomb >= 0 ? firstTomb : i;
    }
  }
  return firstTomb;
}

// If the allocation fails, the table is left untouched, and assocStore relies on that to undo its
// insertion. Key pointers are moved, not copied, so those handed out earlier stay valid;
// tombstones are left behind.
bool assocRebuild(_ryx_assoc *table, int newSlots) {
  _ryx_assocSlot *slots =
      static_cast<_ryx_assocSlot *>(std::calloc(static_cast<size_t>(newSlots), sizeof(_ryx_assocSlot)));
  if (!slots) return false;
  _ryx_assocSlot *old = table->slots;
  int oldSlots = table->numSlots;
  table->slots = slots;
  // Both fields must be switched before the loop, because the search below takes the home slot and
  // the wrap from the table.
  table->numSlots = newSlots;
  for (int i = 0; i < oldSlots; ++i) {
    if (old[i].key == nullptr) continue;
    bool found;
    int j = assocSearchForKey(table, old[i].key, true, &found);
    table->slots[j] = old[i];
  }
  std::free(old);
  return true;
}

// Frees the key copy but not the value, which stays the caller's. Pointers to the key returned by
// an earlier store are dead after this.
void assocRemoveAt(_ryx_assoc *table, int index) {
  int n = table->numSlots;
  std::free(table->slots[index].key);
  table->slots[index].key = nullptr;
  table->slots[index].value = tombstone(table);
  table->numItems--;
  // A tombstone followed by an empty slot ends no probe: clear it and the
  // tombstones directly before it.
  if (isEmpty(table, table->slots[(index + 1) % n])) {
    // With slot 3 a tombstone, 4 just removed and 5 empty, slots 4 and 3 both become empty, and
    // the walk back stops at the first slot that is no tombstone. This keeps later probes short.
    int i = index;
    for (int step = 0; step < n && isTombstone(table, table->slots[i]); ++step) {
      table->slots[i].value = nullptr;
      i = (i + n - 1) % n;
    }
  }
}

// Store step: key copied into the chosen slot (or an existing equal key
// reused when replace is set), then growth when the table is half full.
const char *assocStore(_ryx_assoc *table, const char *key, void *value, bool replace) {
  // Null values are refused so that a null from _ryx_assocGet can mean "not there".
  if (!table || !key || !value) return nullptr;
  bool found = false;
  if (replace) {
    int i = assocSearchForKey(table, key, false, &found);
    if (found) {
      // The old key copy stays, so pointers to it remain good; further items with the same key
      // keep their values.
      table->slots[i].value = value;
      return table->slots[i].key;
    }
  }
  int i = assocSearchForKey(table, key, true, &found);
  if (i < 0) return nullptr;  // cannot happen: the table is never full
  char *copy = copyKey(key);
  if (!copy) return nullptr;
  table->slots[i].key = copy;
  table->slots[i].value = value;
  table->numItems++;
  // With 11 slots, the sixth item makes 11 < 12 and the table is rebuilt with 18. Keeping at least
  // half the slots without items keeps probes short and leaves room for the next insertion.
  if (table->numSlots < 2 * table->numItems) {
    // Above INT_MAX / 3 the product would overflow; -1 sends this case down the same path as a
    // failed allocation.
    int grown = table->numItems > (INT_MAX / 3) ? -1 : 3 * table->numItems;
    if (grown > 0 && grown < kMinSlots) grown = kMinSlots;
    if (grown < 0 || !assocRebuild(table, grown)) {
      // Take the new item out again; its slot may have moved only if the
      // rebuild succeeded, which it did not.
      assocRemoveAt(table, i);
      // Null tells the caller that nothing was stored.
      return nullptr;
    }
  }
  return copy;
}

// Visits the items with an equal key in probe order until f returns true or an empty slot shows
// that no more can follow. The slot count is read once at the start, so a callback that makes the
// table grow can cause items to be missed or repeated.
template <typename F>
void forEachWithKey(const _ryx_assoc *table, const char *key, F f) {
  int n = table->numSlots;
  int i = homeSlot(table, key);
  for (int step = 0; step < n; ++step, i = (i + 1) % n) {
    const _ryx_assocSlot &slot = table->slots[i];
    if (slot.key == nullptr) {
      if (isEmpty(table, slot)) return;
      continue;
    }
    if (std::strcmp(slot.key, key) == 0 && f(slot)) return;
  }
}

}  // namespace

extern "C" {

// Sizes below 11, zero and negative ones included, are raised to 11. The zeroed slots count as
// empty. Null when memory runs out.
_ryx_assoc *_ryx_assocCreate(int size) {
  if (size < kMinSlots) size = kMinSlots;
  _ryx_assoc *table = static_cast<_ryx_assoc *>(std::calloc(1, sizeof(_ryx_assoc)));
  if (!table) return nullptr;
  table->slots =
      static_cast<_ryx_assocSlot *>(std::calloc(static_cast<size_t>(size), sizeof(_ryx_assocSlot)));
  if (!table->slots) {
    std::free(table);
    return nullptr;
  }
  table->numSlots = size;
  return table;
}

void _ryx_assocDestroy(_ryx_assoc *table) {
  if (!table) return;
  // Empty slots and tombstones have a null key, which free ignores. The values are left to the
  // caller.
  for (int i = 0; i < table->numSlots; ++i) std::free(table->slots[i].key);
  std::free(table->slots);
  std::free(table);
}

int _ryx_assocNumItems(const _ryx_assoc *table) { return table ? table->numItems : 0; }

// Adds a further item even if the key exists. A newer item may land in a tombstone ahead of an
// older one, so _ryx_assocGet need not return the oldest.
const char *_ryx_assocInsert(_ryx_assoc *table, const char *key, void *value) {
  return assocStore(table, key, value, false);
}

const char *_ryx_assocSet(_ryx_assoc *table, const char *key, void *value) {
  return assocStore(table, key, value, true);
}

void *_ryx_assocGet(const _ryx_assoc *table, const char *key) {
  if (!table || !key) return nullptr;
  bool found;
  int i = assocSearchForKey(table, key, false, &found);
  return found ? table->slots[i].value : nullptr;
}

// Removes at most one item: the first in probe order whose key is equal and whose value matches, a
// null value matching anything.
void _ryx_assocDelete(_ryx_assoc *table, const char *key, void *value) {
  if (!table || !key) return;
  int n = table->numSlots;
  int i = homeSlot(table, key);
  for (int step = 0; step < n; ++step, i = (i + 1) % n) {
    _ryx_assocSlot &slot = table->slots[i];
    if (slot.key == nullptr) {
      if (isEmpty(table, slot)) return;
      continue;
    }
    // The pointer test spares the comparison when the caller passes the table's own key copy.
    if ((slot.key == key || std::strcmp(slot.key, key) == 0) &&
        (value == nullptr || slot.value == value)) {
      assocRemoveAt(table, i);
      // Leave at once: key may be that very copy, which has just been freed.
      return;
    }
  }
}

void _ryx_assocMatch(const _ryx_assoc *table, const char *key, _ryx_assocCallback callback,
                     void *closure) {
  if (!table || !key || !callback) return;
  forEachWithKey(table, key, [&](const _ryx_assocSlot &slot) {
    callback(closure, slot.key, slot.value);
    return false;
  });
}

// The first non-null callback result ends the search and is returned; null means no item was
// accepted.
void *_ryx_assocFindKey(const _ryx_assoc *table, const char *key, _ryx_assocFindCallback callback,
                        void *closure) {
  if (!table || !key || !callback) return nullptr;
  void *result = nullptr;
  forEachWithKey(table, key, [&](const _ryx_assocSlot &slot) {
    result = callback(closure, slot.key, slot.value);
    return result != nullptr;
  });
  return result;
}

// Walks by slot, so the order comes from the hashes and the table size, not from the order of
// insertion, and may change with growth.
void _ryx_assocApply(const _ryx_assoc *table, _ryx_assocCallback callback, void *closure) {
  if (!table || !callback) return;
  for (int i = 0; i < table->numSlots; ++i)
    if (table->slots[i].key) callback(closure, table->slots[i].key, table->slots[i].value);
}

void *_ryx_assocFind(const _ryx_assoc *table, _ryx_assocFindCallback callback, void *closure) {
  if (!table || !callback) return nullptr;
  for (int i = 0; i < table->numSlots; ++i) {
    if (!table->slots[i].key) continue;
    void *r = callback(closure, table->slots[i].key, table->slots[i].value);
    if (r) return r;
  }
  return nullptr;
}

// The first nonzero callback result stops the walk and is returned; 0 also comes back for a null
// table or callback.
int _ryx_assocForAll(const _ryx_assoc *table, _ryx_assocForAllCallback callback, void *closure) {
  if (!table || !callback) return 0;
  for (int i = 0; i < table->numSlots; ++i) {
    if (!table->slots[i].key) continue;
    int r = callback(closure, table->slots[i].key, table->slots[i].value);
    if (r) return r;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Dynamic sets

int _ryx_DSInit(_ryx_DS *set, int capacity) {
  if (!set) return 0;
  // The fields are cleared before the checks that can fail, so _ryx_DSDestroy may follow a failed
  // init.
  set->count = 0;
  set->capacity = 0;
  set->items = nullptr;
  // A capacity of zero could not grow, since dsGrow multiplies the present one.
  if (capacity <= 0) return 0;
  set->items = static_cast<void **>(std::calloc(static_cast<size_t>(capacity), sizeof(void *)));
  if (!set->items) return 0;
  set->capacity = capacity;
  return 1;
}

// Frees the array, not the items. Repeating the call is harmless, and later additions fail until
// the set is initialised again.
void _ryx_DSDestroy(_ryx_DS *set) {
  if (!set) return;
  std::free(set->items);
  set->items = nullptr;
  set->count = 0;
  set->capacity = 0;
}

// Makes room for one more entry. From 1 the capacity goes 2, 4, 5, 6, 7, 8, 10: doubling below 4,
// then a quarter more, which is at least 1 from 4 on.
static int dsGrow(_ryx_DS *set) {
  if (!set->items) return 0;
  if (set->count < set->capacity) return 1;
  int cap = set->capacity;
  int grown;
  if (cap < 4) {
    grown = cap * 2;
  } else {
    if (cap > INT_MAX - cap / 4) return 0;
    grown = cap + cap / 4;
  }
  // The result goes to a separate pointer because the old array is still valid, and still needed,
  // when realloc fails.
  void **items = static_cast<void **>(std::realloc(set->items, static_cast<size_t>(grown) * sizeof(void *)));
  if (!items) return 0;
  set->items = items;
  set->capacity = grown;
  return 1;
}

int _ryx_DSAdd(_ryx_DS *set, void *item) {
  if (!set || !dsGrow(set)) return 0;
  set->items[set->count++] = item;
  return 1;
}

// Compares the pointers themselves, not what they point to. A miss gives ~count, which is negative
// even for an empty set (-1).
int _ryx_DSFindByContent(const _ryx_DS *set, const void *item) {
  for (int i = 0; i < set->count; ++i)
    if (set->items[i] == item) return i;
  return ~set->count;
}

// Blanks the entry but keeps count and positions, so an index walk over the set stays valid; such
// a walk must skip nulls.
int _ryx_DSZeroByContent(_ryx_DS *set, const void *item) {
  int i = _ryx_DSFindByContent(set, item);
  if (i >= 0) set->items[i] = nullptr;
  return i;
}

// Fills the gap with the last entry: removing b from {a, b, c, d} leaves {a, d, c}. This breaks
// sorting, so ordered sets need the ordered removals.
int _ryx_DSRemoveByContent(_ryx_DS *set, const void *item) {
  int i = _ryx_DSFindByContent(set, item);
  if (i >= 0) {
    set->items[i] = set->items[set->count - 1];
    set->items[--set->count] = nullptr;
  }
  return i;
}

static int dsCompare(_ryx_DSCompare compare, const void *a, const void *b) {
  if (compare) return compare(a, b);
  // Without a compare function the order is by address; going through integers gives a defined
  // result for unrelated pointers.
  uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// First index whose entry is not below item (upper: not below-or-equal).
static int dsBound(const _ryx_DS *set, const void *item, _ryx_DSCompare compare, bool upper) {
  // The set must already be sorted by the same compare function. For {2, 4, 4, 7} and item 4, the
  // lower bound is 1 and the upper bound 3.
  int lo = 0, hi = set->count;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    int c = dsCompare(compare, set->items[mid], item);
    if (c < 0 || (upper && c == 0))
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

int _ryx_DSFindByContentOrdered(const _ryx_DS *set, const void *item, _ryx_DSCompare compare) {
  int i = dsBound(set, item, compare, false);
  if (i < set->count && dsCompare(compare, set->items[i], item) == 0) return i;
  // The complement carries the insertion position: looking for 5 in {2, 4, 4, 7} gives ~3 = -4,
  // and ~(-4) is 3 again.
  return ~i;
}

int _ryx_DSAddOrdered(_ryx_DS *set, void *item, _ryx_DSCompare compare) {
  if (!set || !dsGrow(set)) return 0;
  // The upper bound puts a new item behind those that compare equal, so they keep the order in
  // which they were added.
  int i = dsBound(set, item, compare, true);
  std::memmove(set->items + i + 1, set->items + i,
               static_cast<size_t>(set->count - i) * sizeof(void *));
  set->items[i] = item;
  set->count++;
  return 1;
}

// Closes the gap by shifting, so the order holds. An index outside the set, such as a negative
// miss result, is ignored.
void _ryx_DSRemoveOrdered(_ryx_DS *set, int index) {
  if (!set || index < 0 || index >= set->count) return;
  std::memmove(set->items + index, set->items + index + 1,
               static_cast<size_t>(set->count - index - 1) * sizeof(void *));
  set->items[--set->count] = nullptr;
}

int _ryx_DSRemoveByContentOrdered(_ryx_DS *set, const void *item, _ryx_DSCompare compare) {
  int i = dsBound(set, item, compare, false);
  // Among the entries that compare equal, remove the very item.
  for (int j = i; j < set->count && dsCompare(compare, set->items[j], item) == 0; ++j) {
    if (set->items[j] == item) {
      _ryx_DSRemoveOrdered(set, j);
      return j;
    }
  }
  // Also returned when equal entries exist but none is this very pointer; the complement then
  // gives the first of them.
  return ~i;
}

// ---------------------------------------------------------------------------
// Doubly linked list

__thread int _ryx_listOp_err = 0;

// The caller owns the head and the nodes; these functions just link them. The outcome of each call
// is left in _ryx_listOp_err, which is separate for each thread.
_ryx_listOp_head *_ryx_listOp_Init(_ryx_listOp_head *head) {
  head->first = head->last = nullptr;
  _ryx_listOp_err = 0;
  return head;
}

// Deals with a null neighbour, and true means the caller is finished. That includes the error
// case: on a list that has nodes, nothing is linked and the error is -2. Since insert and append
// return the head either way, the error variable is the sign of failure.
static bool listIntoEmpty(_ryx_listOp_head *head, _ryx_listOp_node *neighbour,
                          _ryx_listOp_node *node) {
  if (neighbour) return false;
  if (head->first) {
    _ryx_listOp_err = -2;
  } else {
    node->next = node->prev = nullptr;
    head->first = head->last = node;
    _ryx_listOp_err = 0;
  }
  return true;
}

_ryx_listOp_head *_ryx_listOp_Insert(_ryx_listOp_head *head, _ryx_listOp_node *before,
                                     _ryx_listOp_node *node) {
  if (listIntoEmpty(head, before, node)) return head;
  node->next = before;
  // before->prev is needed here and in the next step, so it must be overwritten last.
  node->prev = before->prev;
  if (before->prev)
    before->prev->next = node;
  else
    head->first = node;
  before->prev = node;
  _ryx_listOp_err = 0;
  return head;
}

// Passing head->last as after adds at the end in every case, as it is null exactly when the list
// is empty.
_ryx_listOp_head *_ryx_listOp_Append(_ryx_listOp_head *head, _ryx_listOp_node *after,
                                     _ryx_listOp_node *node) {
  if (listIntoEmpty(head, after, node)) return head;
  node->prev = after;
  node->next = after->next;
  if (after->next)
    after->next->prev = node;
  else
    head->last = node;
  after->next = node;
  _ryx_listOp_err = 0;
  return head;
}

// The node must be in this list, which is not checked: a null prev or next is taken to mean first
// or last, so an unlinked node would blank the head's pointers.
_ryx_listOp_head *_ryx_listOp_Remove(_ryx_listOp_head *head, _ryx_listOp_node *node) {
  if (node->prev)
    node->prev->next = node->next;
  else
    head->first = node->next;
  if (node->next)
    node->next->prev = node->prev;
  else
    head->last = node->prev;
  // Clearing the links lets the node be put in a list again; its memory is not freed.
  node->next = node->prev = nullptr;
  _ryx_listOp_err = 0;
  return head;
}

}  // extern "C"
