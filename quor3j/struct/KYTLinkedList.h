// KYTLinkedList<T>: a list of item pointers with a built-in cursor and
// 1-based positions. It owns its nodes (KYTGenLink), not the items.
#ifndef QUOR3J_STRUCT_KYTLINKEDLIST_H
#define QUOR3J_STRUCT_KYTLINKEDLIST_H

#include "struct/KYTDList.h"

template <class T>
struct KYTGenLink {
  KYTDLink0 link;
  T* item = nullptr;
};

template <class T>
class KYTLinkedList : private KYTDLinkList<KYTGenLink<T>, KYTDLink0> {
  using Node = KYTGenLink<T>;
  using Base = KYTDLinkList<Node, KYTDLink0>;

 public:
  KYTLinkedList() : pos_(0), cursor_(nullptr) {}
  // An empty list, then each item of other appended in order.
  KYTLinkedList(const KYTLinkedList& other) : KYTLinkedList() {
    for (Node* n = other.Base::first(); n; n = other.Base::next(n)) extend(n->item);
  }
  KYTLinkedList& operator=(const KYTLinkedList&) = delete;
  ~KYTLinkedList() { wipeOut(); }

  // First and last item; null when the list is empty.
  T* first() const { return itemOf(Base::first()); }
  T* last() const { return itemOf(Base::last()); }
  int count() const { return Base::count(); }
  int position() const { return pos_; }
  unsigned empty() const { return count() == 0; }
  unsigned off() const { return offLeft() || offRight(); }
  unsigned offLeft() const { return pos_ <= 0; }
  unsigned offRight() const { return pos_ > count(); }

  // The item under the cursor; null when the cursor is off.
  T* item() const { return itemOf(cursor_); }
  // The item at 1-based position i; null when there is none.
  T* iTh(int i) const {
    Node* n = Base::first();
    for (int p = 1; n && p < i; ++p) n = Base::next(n);
    return i >= 1 ? itemOf(n) : nullptr;
  }
  unsigned has(T* item) const {
    for (Node* n = Base::first(); n; n = Base::next(n))
      if (n->item == item) return 1;
    return 0;
  }

  void start() {
    pos_ = 1;
    cursor_ = Base::first();
  }
  void finish() {
    pos_ = count();
    cursor_ = Base::last();
  }
  void forth() {
    cursor_ = pos_ <= 0 ? Base::first() : (cursor_ ? Base::next(cursor_) : nullptr);
    ++pos_;
  }
  void back() {
    if (cursor_)
      cursor_ = Base::prev(cursor_);
    else if (pos_ == count() + 1)
      cursor_ = Base::last();  // from just past the end back onto the last node
    --pos_;
  }
  void goITh(int i) {
    start();
    while (cursor_ && pos_ != i) forth();
  }
  void search(const T* item) {
    start();
    while (cursor_ && cursor_->item != item) forth();
  }

  // New nodes; none of them moves the cursor or changes the position.
  void addFront(const T* item) { Base::addFront(node(item)); }
  void extend(const T* item) { Base::extend(node(item)); }
  // Before the cursor (at the front of an empty list or with the cursor
  // before the first entry; at the end with the cursor after the last).
  void addLeft(const T* item) {
    if (cursor_)
      Base::insertBefore(cursor_, node(item));
    else if (empty() || offLeft())
      addFront(item);
    else
      extend(item);
  }
  // After the cursor (same rules when the cursor is off).
  void addRight(const T* item) {
    if (cursor_)
      Base::insertAfter(cursor_, node(item));
    else if (empty() || offLeft())
      addFront(item);
    else
      extend(item);
  }

  // Removes the node under the cursor; the cursor moves to the next node
  // (null after the last) and the position stays.
  void remove() {
    if (!cursor_) return;
    Node* n = Base::next(cursor_);
    Base::remove(cursor_);
    delete cursor_;
    cursor_ = n;
  }
  // Removes every node and deletes every item.
  void deleteContents() {
    while (Node* n = Base::removeFirst()) {
      delete n->item;
      delete n;
    }
    pos_ = 0;
    cursor_ = nullptr;
  }
  // Removes every node; the items are left alone.
  void wipeOut() {
    while (Node* n = Base::removeFirst()) delete n;
    pos_ = 0;
    cursor_ = nullptr;
  }

 private:
  static T* itemOf(const Node* n) { return n ? n->item : nullptr; }
  static Node* node(const T* item) {
    Node* n = new Node;
    n->item = const_cast<T*>(item);
    return n;
  }

  int pos_;
  Node* cursor_;
};

#endif
