// Growable list of untyped pointers kept in a chain of fixed blocks of 28.
// The list never owns the pointed-to objects.
#ifndef QUOR3J_MOX_MOXPTRLIST_H
#define QUOR3J_MOX_MOXPTRLIST_H

enum { MOXPTRLIST_BLOCK_ITEMS = 28 };

struct MoxPtrListBlock {
  int count;  // items in positions 0 .. count-1
  MoxPtrListBlock* next;
  void* items[MOXPTRLIST_BLOCK_ITEMS];
};

class MoxPtrList {
 public:
  MoxPtrListBlock* first;  // null only after RemoveAll

  MoxPtrList();
  ~MoxPtrList();
  MoxPtrList(const MoxPtrList&) = delete;
  MoxPtrList& operator=(const MoxPtrList&) = delete;

  int NumItems() const;
  // Null when the index is negative or not below NumItems().
  void* GetItem(int index) const;
  void AppendItem(void* item);
  // Inserts before the item at index; an index at or past the end appends,
  // a negative index is taken as 0.
  void InsertItem(int index, void* item);
  // Stores item at an existing index and returns it; null when out of range.
  void* UpdateItem(int index, void* item);
  // Removes and returns the item at index; null when out of range.
  void* DeleteItem(int index);
  // Frees every block (not the items); the list then has no block.
  void RemoveAll();
  // Moves the last count items of block to the front of the next block,
  // creating it when missing and first making room there the same way.
  void WrapItems(MoxPtrListBlock* block, int count);
};

#endif
