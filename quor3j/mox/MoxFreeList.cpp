/*
 * Keeps a chain of blocks in which only the first and the last may be partly filled: pushes go to
 * the first block with room, pops come from the first block.
 */
#include "mox/MoxFreeList.h"

namespace {

MoxFreeListBlock* new_block(void* item) {
  MoxFreeListBlock* b = new MoxFreeListBlock;
  b->count = 1;
  b->next = nullptr;
  b->items[0] = item;
  return b;
}

}  // namespace

void MoxFreeList::InsertItem(void* item) {
  if (!first) {
    first = new_block(item);
    return;
  }
  MoxFreeListBlock* b = first;
  while (b->count == MOXFREELIST_BLOCK_ITEMS && b->next) b = b->next;
  if (b->count < MOXFREELIST_BLOCK_ITEMS)
    b->items[b->count++] = item;
  else
    b->next = new_block(item);
}

// With 501 items pushed, the first pop returns the 500th, since the 501st sits in the second
// block. The last block stays when emptied, so a count of 0 is possible.
void* MoxFreeList::RemoveItem() {
  if (!first || first->count == 0) return nullptr;
  void* item = first->items[--first->count];
  if (first->count == 0 && first->next) {
    MoxFreeListBlock* old = first;
    first = first->next;
    delete old;
  }
  return item;
}

int MoxFreeList::NumItems() const {
  int n = 0;
  for (MoxFreeListBlock* b = first; b; b = b->next) n += b->count;
  return n;
}

void MoxFreeList::RemoveAll() {
  while (first) {
    MoxFreeListBlock* next = first->next;
    delete first;
    first = next;
  }
}
