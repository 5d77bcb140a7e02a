/*
 * Stores a sequence of pointers in linked blocks that may each be partly filled, so a position is
 * found by subtracting block counts along the chain. Insertion into a full block pushes a few
 * items into the next one, and deletion closes the gap within its own block without refilling it
 * from the others. Every access by index therefore costs a walk from the first block.
 */
#include "mox/MoxPtrList.h"

#include <cstring>
#include <new>

namespace {

MoxPtrListBlock* new_block() {
  MoxPtrListBlock* b = new MoxPtrListBlock;
  b->count = 0;
  b->next = nullptr;
  return b;
}

}  // namespace

MoxPtrList::MoxPtrList() : first(new_block()) {}

MoxPtrList::~MoxPtrList() { RemoveAll(); }

int MoxPtrList::NumItems() const {
  int n = 0;
  for (MoxPtrListBlock* b = first; b; b = b->next) n += b->count;
  return n;
}

void* MoxPtrList::GetItem(int index) const {
  if (index < 0) return nullptr;
  for (MoxPtrListBlock* b = first; b; b = b->next) {
    if (index < b->count) return b->items[index];
    // With counts 28 and 5, index 30 becomes 2 in the second block.
    index -= b->count;
  }
  return nullptr;
}

void MoxPtrList::AppendItem(void* item) {
  if (!first) first = new_block();
  MoxPtrListBlock* last = first;
  while (last->next) last = last->next;
  if (last->count == MOXPTRLIST_BLOCK_ITEMS) {
    MoxPtrListBlock* b = new_block();
    last->next = b;
    last = b;
  }
  last->items[last->count++] = item;
}

// The count is cut to what the block holds, which also keeps the overflow within the next block's
// items.
void MoxPtrList::WrapItems(MoxPtrListBlock* block, int count) {
  if (!block || count <= 0) return;
  if (count > block->count) count = block->count;
  MoxPtrListBlock* next = block->next;
  if (!next) {
    next = new_block();
    block->next = next;
  }
  int overflow = next->count + count - MOXPTRLIST_BLOCK_ITEMS;
  // Room must be made before the shift below, or it would write past the array. With 26 items in
  // the next block and 4 coming, 26 + 4 - 28 = 2 move on first.
  if (overflow > 0) WrapItems(next, overflow);
  std::memmove(&next->items[count], &next->items[0], sizeof(void*) * next->count);
  std::memcpy(&next->items[0], &block->items[block->count - count], sizeof(void*) * count);
  next->count += count;
  block->count -= count;
}

void MoxPtrList::InsertItem(int index, void* item) {
  if (index < 0) index = 0;
  MoxPtrListBlock* b = first;
  while (b && index >= b->count) {
    index -= b->count;
    b = b->next;
  }
  if (!b) {
    AppendItem(item);
    return;
  }
  if (b->count == MOXPTRLIST_BLOCK_ITEMS) {
    // At most the items from index onwards may move, so that index still lies within the block.
    // For index 26, two items leave, count drops to 26 and the new item goes last; for index 10,
    // four leave.
    int move = MOXPTRLIST_BLOCK_ITEMS - index;
    if (move > 4) move = 4;
    WrapItems(b, move);
  }
  std::memmove(&b->items[index + 1], &b->items[index], sizeof(void*) * (b->count - index));
  b->items[index] = item;
  ++b->count;
}

// The result is the stored item, so storing null looks the same as an index out of range.
void* MoxPtrList::UpdateItem(int index, void* item) {
  if (index < 0) return nullptr;
  for (MoxPtrListBlock* b = first; b; b = b->next) {
    if (index < b->count) {
      b->items[index] = item;
      return item;
    }
    index -= b->count;
  }
  return nullptr;
}

void* MoxPtrList::DeleteItem(int index) {
  if (index < 0) return nullptr;
  MoxPtrListBlock* prev = nullptr;
  for (MoxPtrListBlock* b = first; b; prev = b, b = b->next) {
    if (index >= b->count) {
      index -= b->count;
      continue;
    }
    void* item = b->items[index];
    // An emptied block is unlinked unless it is the only one, which stays with count 0 so that
    // first remains usable.
    if (b->count == 1 && (prev || b->next)) {
      if (prev)
        prev->next = b->next;
      else
        first = b->next;
      delete b;
    } else {
      std::memmove(&b->items[index], &b->items[index + 1], sizeof(void*) * (b->count - index - 1));
      --b->count;
    }
    return item;
  }
  return nullptr;
}

void MoxPtrList::RemoveAll() {
  MoxPtrListBlock* b = first;
  while (b) {
    MoxPtrListBlock* next = b->next;
    delete b;
    b = next;
  }
  first = nullptr;
}
