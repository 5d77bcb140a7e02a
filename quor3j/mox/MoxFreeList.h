// Stack of recycled pointers kept in blocks of 500, for reusing fixed-size
// records without returning them to the heap. Never owns the items.
#ifndef QUOR3J_MOX_MOXFREELIST_H
#define QUOR3J_MOX_MOXFREELIST_H

enum { MOXFREELIST_BLOCK_ITEMS = 500 };

struct MoxFreeListBlock {
  int count;
  MoxFreeListBlock* next;
  void* items[MOXFREELIST_BLOCK_ITEMS];
};

class MoxFreeList {
 public:
  MoxFreeListBlock* first = nullptr;  // null when empty

  MoxFreeList() = default;
  ~MoxFreeList() { RemoveAll(); }
  MoxFreeList(const MoxFreeList&) = delete;
  MoxFreeList& operator=(const MoxFreeList&) = delete;

  void InsertItem(void* item);
  // Pops the most recently pushed item of the first block; null when empty.
  void* RemoveItem();
  int NumItems() const;
  // Frees every block (not the items).
  void RemoveAll();
};

#endif
