// Intrusive doubly linked list of objects derived from MoxListItem. The list
// owns its items: it deletes them when they are deleted from it, when it is
// cleared and when it is destroyed. An item is in at most one list at a time.
#ifndef QUOR3J_MOX_MOXLIST_H
#define QUOR3J_MOX_MOXLIST_H

class MoxListItem {
 public:
  MoxListItem* next = nullptr;  // both null while the item is in no list
  MoxListItem* prev = nullptr;

  MoxListItem() = default;
  virtual ~MoxListItem() = default;
  MoxListItem(const MoxListItem&) = delete;
  MoxListItem& operator=(const MoxListItem&) = delete;
};

class MoxList {
 public:
  int count = 0;
  MoxListItem* first = nullptr;
  MoxListItem* last = nullptr;

  MoxList() = default;
  virtual ~MoxList();
  MoxList(const MoxList&) = delete;
  MoxList& operator=(const MoxList&) = delete;

  void InsertFront(MoxListItem* item);
  // Inserts item just before `before`; at the front when `before` is null.
  void InsertItem(MoxListItem* before, MoxListItem* item);
  void AppendEnd(MoxListItem* item);
  // Inserts item just after `after`; at the end when `after` is null.
  void AppendItem(MoxListItem* after, MoxListItem* item);
  // Unlinks without deleting and clears the item's links.
  void RemoveItem(MoxListItem* item);
  // Unlinks and deletes.
  void DeleteItem(MoxListItem* item);
  void DeleteAll();
};

#endif
