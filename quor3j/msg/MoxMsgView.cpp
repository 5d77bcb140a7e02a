/*
 * Holds a set of names as a growable array of separately allocated C strings and answers
 * membership by binary search. Additions first secure a free slot through Grow, then Place stores
 * a private copy of the name. The sorted_ flag carries the order between calls: appending may
 * clear it, while SortItems and emptying the list set it. The object owns both the array and the
 * strings, so names are freed before the array is dropped.
 */
#include "msg/MoxMsgView.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "msg/MoxMsg.h"

MoxMsgView::MoxMsgView() = default;

MoxMsgView::MoxMsgView(unsigned short n) { InitValue(n); }

MoxMsgView::MoxMsgView(const MoxMsgView& other)
    : count(0), capacity(0), step(other.step), last(other.last), sorted_(other.sorted_) {
  if (other.items == nullptr) return;
  items = static_cast<char**>(calloc(other.capacity ? other.capacity : 1, sizeof(char*)));
  if (items == nullptr) {
    last = MoxErr(3, 6);
    return;
  }
  capacity = other.capacity;
  // count advances only after a slot is filled, so if strdup fails halfway the destructor frees
  // exactly the copies made so far.
  for (uint16_t i = 0; i < other.count; ++i) {
    items[i] = other.items[i] ? strdup(other.items[i]) : nullptr;
    if (other.items[i] && items[i] == nullptr) {
      last = MoxErr(3, 6);
      break;
    }
    count = uint16_t(i + 1);
  }
}

MoxMsgView::~MoxMsgView() {
  FreeNames();
  free(items);
}

// Keeps the array and its capacity for refilling. An empty list counts as sorted.
void MoxMsgView::FreeNames() {
  if (items == nullptr) return;
  for (uint16_t i = 0; i < count; ++i) {
    free(items[i]);
    items[i] = nullptr;
  }
  count = 0;
  sorted_ = true;
}

MoxErr MoxMsgView::InitValue(unsigned short n) {
  // Zero or a size above MaxItems falls back to DefaultSize, which then also becomes the growth
  // step.
  if (n == 0 || n > MaxItems) n = DefaultSize;
  FreeNames();
  free(items);
  items = nullptr;
  capacity = 0;
  step = n;
  return AllocViewData(n);
}

MoxErr MoxMsgView::AllocViewData(unsigned short n) {
  // The new array is obtained before the old one is released, so a failure here leaves the current
  // contents intact. At least one slot is requested because calloc may return null for zero bytes.
  char** fresh = static_cast<char**>(calloc(n ? n : 1, sizeof(char*)));
  if (fresh == nullptr) return Result(6);
  FreeNames();
  free(items);
  items = fresh;
  capacity = n;
  return Result(0);
}

MoxErr MoxMsgView::ReAllocViewData() {
  if (capacity >= MaxItems) return Result(14);
  // Computed in unsigned so the sum cannot wrap at 16 bits before it is capped. With capacity 10
  // and step 5 the array grows to 15.
  unsigned grown = unsigned(capacity) + step;
  if (grown > MaxItems) grown = MaxItems;
  if (grown <= capacity) grown = capacity + 1u;  // a zero step still grows
  // The result goes to a separate pointer because a failed realloc leaves the old block allocated,
  // and items must still own it.
  char** fresh = static_cast<char**>(realloc(items, grown * sizeof(char*)));
  if (fresh == nullptr) return Result(6);
  // realloc leaves the added tail uninitialised, so the new slots are set to null.
  memset(fresh + capacity, 0, (grown - capacity) * sizeof(char*));
  items = fresh;
  capacity = uint16_t(grown);
  return Result(0);
}

// On return of 0 there is room for at least one more name, which Place relies on.
int32_t MoxMsgView::Grow() {
  if (items == nullptr) {
    step = DefaultSize;
    return AllocViewData(DefaultSize).code;
  }
  if (count < capacity) return 0;
  return ReAllocViewData().code;
}

int MoxMsgView::ItemCompare(const void* a, const void* b) {
  const char* x = *static_cast<const char* const*>(a);
  const char* y = *static_cast<const char* const*>(b);
  // Null entries sort before names, and two nulls compare equal.
  if (x == nullptr || y == nullptr) return (x != nullptr) - (y != nullptr);
  return strcmp(x, y);
}

int32_t MoxMsgView::Search(const char* name) const {
  if (items == nullptr || count == 0 || name == nullptr) return -1;
  // The elements are pointers, so the key is passed as the address of name. bsearch needs the
  // array in ItemCompare order.
  const void* hit = bsearch(&name, items, count, sizeof(char*), ItemCompare);
  return hit ? int32_t(static_cast<char* const*>(hit) - items) : -1;
}

// Needs count < capacity and at <= count. The copy is made first, so running out of memory changes
// nothing. With count 4 and at 1, three pointers move up to slots 2 to 4.
int32_t MoxMsgView::Place(const char* name, uint16_t at) {
  char* copy = strdup(name);
  if (copy == nullptr) return 6;
  memmove(items + at + 1, items + at, (count - at) * sizeof(char*));
  items[at] = copy;
  ++count;
  return 0;
}

MoxErr MoxMsgView::AddItem(const char* name) {
  if (name == nullptr) return Result(1);
  int32_t code = Grow();
  if (code != 0) return Result(code);
  if (sorted_) {
    if (Search(name) >= 0) return Result(0);
  } else {
    for (uint16_t i = 0; i < count; ++i)
      if (items[i] && strcmp(items[i], name) == 0) return Result(0);
  }
  // Decided before Place changes count. After "B" and "D", appending "F" keeps the order, while
  // "C" lands behind "D" and clears the flag.
  bool stillSorted = sorted_ && (count == 0 || ItemCompare(&items[count - 1], &name) < 0);
  code = Place(name, count);
  if (code == 0) sorted_ = stillSorted;
  return Result(code);
}

MoxErr MoxMsgView::AddView(const char* name) {
  if (!sorted_) {
    MoxErr r = AddItem(name);
    if (r.code == 0) SortItems();
    return r;
  }
  // The names are in order: find the place by binary search and insert
  // there, which leaves the same array as appending and sorting.
  if (name == nullptr) return Result(1);
  // Room is made before the duplicate check, so a full list at MaxItems answers 14 even for a name
  // it already holds.
  int32_t code = Grow();
  if (code != 0) return Result(code);
  uint16_t lo = 0, hi = count;
  // Narrows [lo, hi) to the first name greater than the new one. For "D" in A, C, E: mid 1 gives
  // lo 2, mid 2 gives hi 2, so "D" goes in at index 2.
  while (lo < hi) {
    uint16_t mid = uint16_t(lo + (hi - lo) / 2);
    int c = ItemCompare(&items[mid], &name);
    if (c == 0) return Result(0);
    if (c < 0)
      lo = uint16_t(mid + 1);
    else
      hi = mid;
  }
  return Result(Place(name, lo));
}

MoxErr MoxMsgView::RemoveItem(const char* name) {
  if (name == nullptr || items == nullptr || count == 0) return Result(1);
  int32_t at = Search(name);
  if (at < 0) return Result(9);
  free(items[at]);
  // Closes the gap, which preserves the order; the vacated last slot is then nulled.
  memmove(items + at, items + at + 1, (count - at - 1) * sizeof(char*));
  items[--count] = nullptr;
  return Result(0);
}

MoxErr MoxMsgView::RemoveView(const char* name) { return RemoveItem(name); }

void MoxMsgView::SortItems() {
  if (items != nullptr && count > 1) qsort(items, count, sizeof(char*), ItemCompare);
  sorted_ = true;
}

bool MoxMsgView::isMatch(const char* name) const { return Search(name) >= 0; }

void MoxMsgView::Print(FILE* stream) {
  if (items == nullptr || stream == nullptr) return;
  fprintf(stream, "MoxMsgView: views=%d, current_max_view=%d, increment_view=%d\n", count,
          capacity, step);
  for (uint16_t i = 0; i < count; ++i)
    if (items[i]) fprintf(stream, "  [%3d]: name=%s\n", i, items[i]);
}

void MoxMsgView::ReUse() {
  FreeNames();
  last = MoxErr(3, 0);
}

// Gathers the names of the message's fields as repeated AddItem calls would
// (same growth, same refusals), but finds repeated names through a hash set
// instead of comparing each new name with all names held so far.
MoxErr MoxMsgView::ConstructView(MoxMsg* msg) {
  FreeNames();
  last = MoxErr(3, 0);
  if (msg == nullptr) return Result(1);
  std::unordered_set<std::string_view> seen;
  MoxField f;
  f.SetNamesOnly(true);
  int32_t code = 0;
  for (MoxErr r = f.First(msg); r.code == 0; r = f.Next()) {
    const char* name = f.Name();
    if (name == nullptr) {
      code = 1;
      break;
    }
    // Growing comes before the duplicate test, as in AddItem, so a repeated name can also trigger
    // growth or a refusal.
    code = Grow();
    if (code != 0) break;
    if (seen.count(std::string_view(name)) != 0) continue;
    code = Place(name, count);
    if (code != 0) break;
    // The set refers to the stored copy, not to the field's own text, which need not outlive the
    // next step. Growing the array moves only pointers, so these views stay valid.
    seen.insert(std::string_view(items[count - 1]));
  }
  sorted_ = false;
  // Place does not maintain sorted_, so the names are sorted once at the end. This also runs after
  // an early stop, leaving the names gathered so far searchable.
  SortItems();
  return Result(code);
}
