/*
 * Keeps a doubly linked list threaded through the items' own next and prev, with first, last and
 * count kept in step by each insertion and removal. Items still linked are deleted with the list.
 * Insertion at either end leaves the item's outer link as it is, so that link must arrive null.
 */
#include "mox/MoxList.h"

MoxList::~MoxList() { DeleteAll(); }

void MoxList::InsertFront(MoxListItem* item) {
  if (first) {
    first->prev = item;
    item->next = first;
  } else {
    last = item;
  }
  first = item;
  ++count;
}

void MoxList::InsertItem(MoxListItem* before, MoxListItem* item) {
  if (!before) {
    InsertFront(item);
    return;
  }
  item->next = before;
  item->prev = before->prev;
  if (before->prev)
    before->prev->next = item;
  else
    first = item;
  before->prev = item;
  ++count;
}

void MoxList::AppendEnd(MoxListItem* item) {
  if (last) {
    last->next = item;
    item->prev = last;
  } else {
    first = item;
  }
  last = item;
  ++count;
}

void MoxList::AppendItem(MoxListItem* after, MoxListItem* item) {
  if (!after) {
    AppendEnd(item);
    return;
  }
  item->prev = after;
  item->next = after->next;
  if (after->next)
    after->next->prev = item;
  else
    last = item;
  after->next = item;
  ++count;
}

// The item must be in this list: one with null links is taken for the sole item, which clears
// first and last. Its own links are cleared so that it can be inserted again.
void MoxList::RemoveItem(MoxListItem* item) {
  if (item->prev)
    item->prev->next = item->next;
  else
    first = item->next;
  if (item->next)
    item->next->prev = item->prev;
  else
    last = item->prev;
  item->next = nullptr;
  item->prev = nullptr;
  --count;
}

void MoxList::DeleteItem(MoxListItem* item) {
  RemoveItem(item);
  delete item;
}

void MoxList::DeleteAll() {
  MoxListItem* item = first;
  while (item) {
    MoxListItem* next = item->next;
    delete item;
    item = next;
  }
  first = last = nullptr;
  count = 0;
}
