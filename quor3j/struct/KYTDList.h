// Intrusive doubly linked lists of the event utility library. Every list is
// circular through its head (an empty head points at itself both ways); a
// node that is in no list has null links. The lists link nodes embedded in
// the caller's objects and never allocate or own them.
//
//   KYTDList                 untyped list of KYTDLink nodes
//   KYTTypedDList<T,L>       what the typed lists share
//   KYTDLinkList<T,L>        typed list with a count
//   KYTLiteDLinkList<T,L>    typed list without a count
//   KYTAscSortList<T,L>      typed list kept in ascending order of expiry
//
// The typed lists find an object of class T from its link of type L through
// KYTDLinkTraits<T,L>: by default the member named link.
#ifndef QUOR3J_STRUCT_KYTDLIST_H
#define QUOR3J_STRUCT_KYTDLIST_H

#include <cstddef>

struct KYTDLink {
  KYTDLink* next = nullptr;
  KYTDLink* prev = nullptr;
};

// The link inside KYTGenLink nodes.
struct KYTDLink0 : KYTDLink {};
// The link inside every timer command.
struct KYTDLinkTC : KYTDLink {};

// Maps an object to its link and back. Specialise it for a class whose link
// member has another name or that embeds several links.
template <class T, class L>
struct KYTDLinkTraits {
  static L* linkOf(T* object) { return &object->link; }
  static T* objectOf(KYTDLink* link) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    // Valid for classes without virtual bases, polymorphic ones included.
    const std::size_t off = offsetof(T, link);
#pragma GCC diagnostic pop
    return reinterpret_cast<T*>(reinterpret_cast<char*>(static_cast<L*>(link)) - off);
  }
};

class KYTDList {
 public:
  KYTDList() { head_.next = head_.prev = &head_; }
  ~KYTDList() { removeAll(); }
  KYTDList(const KYTDList&) = delete;
  KYTDList& operator=(const KYTDList&) = delete;

  unsigned empty() const { return head_.next == &head_; }
  KYTDLink* first() const { return empty() ? nullptr : head_.next; }
  KYTDLink* last() const { return empty() ? nullptr : head_.prev; }
  // Neighbours of a node of this list; null past either end.
  KYTDLink* next(const KYTDLink* node) const { return node->next == &head_ ? nullptr : node->next; }
  KYTDLink* prev(const KYTDLink* node) const { return node->prev == &head_ ? nullptr : node->prev; }

  void addFront(KYTDLink* node) { insertAfter(&head_, node); }
  void addBack(KYTDLink* node) { insertBefore(&head_, node); }
  void insertBefore(KYTDLink* pos, KYTDLink* node);
  void insertAfter(KYTDLink* pos, KYTDLink* node);
  // Unlinks a node of this list; its links become null.
  static void unlink(KYTDLink* node);

  // Unlinks every node (their links become null); frees nothing.
  void removeAll();
  // Number of nodes, counted by walking the list.
  int count() const;
  // Moves every node of other, in order, to the end (append) or the front
  // (prepend) of this list; other becomes empty.
  void append(KYTDList* other);
  void prepend(KYTDList* other);
  // Moves at and every node after it into rest, which is emptied first; this
  // list then ends at the node before at.
  void split(KYTDLink* at, KYTDList* rest);
  unsigned has(const KYTDLink* link) const;

 private:
  // Moves every node of other in after pos (a node of this list or its head).
  void spliceAfter(KYTDLink* pos, KYTDList* other);

  KYTDLink head_;
};

// What every typed list shares: objects of class T that embed a link of
// type L, reached through KYTDLinkTraits<T,L>.
template <class T, class L>
class KYTTypedDList : public KYTDList {
 public:
  using Traits = KYTDLinkTraits<T, L>;

  T* first() const { return object(KYTDList::first()); }
  T* last() const { return object(KYTDList::last()); }
  T* next(T* o) const { return object(KYTDList::next(Traits::linkOf(o))); }
  T* prev(T* o) const { return object(KYTDList::prev(Traits::linkOf(o))); }
  // The first object for which test returns non-zero, or null.
  T* find(unsigned (*test)(void* userData, T* object), void* userData) const {
    for (T* o = first(); o; o = next(o))
      if (test(userData, o)) return o;
    return nullptr;
  }

 protected:
  static T* object(KYTDLink* l) { return l ? Traits::objectOf(l) : nullptr; }
  static L* link(T* o) { return Traits::linkOf(o); }
};

// Typed list with its own count of nodes.
template <class T, class L>
class KYTDLinkList : public KYTTypedDList<T, L> {
  using Base = KYTTypedDList<T, L>;

 public:
  KYTDLinkList() : count_(0) {}
  ~KYTDLinkList() { removeAll(); }

  int count() const { return count_; }

  void addFront(T* o) {
    KYTDList::addFront(Base::link(o));
    ++count_;
  }
  void extend(T* o) {
    KYTDList::addBack(Base::link(o));
    ++count_;
  }
  void insertBefore(T* pos, T* o) {
    KYTDList::insertBefore(Base::link(pos), Base::link(o));
    ++count_;
  }
  void insertAfter(T* pos, T* o) {
    KYTDList::insertAfter(Base::link(pos), Base::link(o));
    ++count_;
  }
  // Unlinks an object of this list (its links become null).
  void remove(T* o) {
    KYTDList::unlink(Base::link(o));
    --count_;
  }
  // Unlinks and returns the first object, or null.
  T* removeFirst() {
    T* o = Base::first();
    if (o) remove(o);
    return o;
  }
  void removeAll() {
    KYTDList::removeAll();
    count_ = 0;
  }
  void append(KYTDLinkList* other) {
    KYTDList::append(other);
    count_ += other->count_;
    other->count_ = 0;
  }
  void prepend(KYTDLinkList* other) {
    KYTDList::prepend(other);
    count_ += other->count_;
    other->count_ = 0;
  }
  void split(T* at, KYTDLinkList* rest) {
    KYTDList::split(Base::link(at), rest);
    rest->count_ = rest->KYTDList::count();
    count_ -= rest->count_;
  }

  // Unlinks the object and deletes it.
  void removeAndDestroy(T* o) {
    remove(o);
    delete o;
  }
  void removeAllAndDestroy() {
    while (T* o = removeFirst()) delete o;
  }

 private:
  int count_;
};

// The light form of KYTDLinkList, without a count. Its destroying
// operations first let an object that is still active leave its own queue
// (T provides active() and deactivate()).
template <class T, class L>
class KYTLiteDLinkList : public KYTTypedDList<T, L> {
  using Base = KYTTypedDList<T, L>;

 public:
  void addFront(T* o) { KYTDList::addFront(Base::link(o)); }
  void extend(T* o) { KYTDList::addBack(Base::link(o)); }
  void remove(T* o) { KYTDList::unlink(Base::link(o)); }

  void removeAndDestroy(T* o) {
    if (o->active()) o->deactivate();
    if (Base::link(o)->next) remove(o);
    delete o;
  }
  void removeAllAndDestroy() {
    while (T* o = Base::first()) removeAndDestroy(o);
  }
};

// Typed list in ascending order of the objects' expiry (a value with sec and
// msec, compared seconds first); objects with equal expiries stay in the
// order in which they were inserted.
template <class T, class L>
class KYTAscSortList : public KYTTypedDList<T, L> {
  using Base = KYTTypedDList<T, L>;

 public:
  // Before the first object whose expiry is later than o's.
  void extend(T* o) {
    for (T* c = Base::first(); c; c = Base::next(c))
      if (later(c, o)) {
        KYTDList::insertBefore(Base::link(c), Base::link(o));
        return;
      }
    KYTDList::addBack(Base::link(o));
  }
  // The same order, found from the back: after the last object whose expiry
  // is earlier than or equal to o's.
  void extendFromBehind(T* o) {
    for (T* c = Base::last(); c; c = Base::prev(c))
      if (!later(c, o)) {
        KYTDList::insertAfter(Base::link(c), Base::link(o));
        return;
      }
    KYTDList::addFront(Base::link(o));
  }
  void remove(T* o) { KYTDList::unlink(Base::link(o)); }
  T* removeFirst() {
    T* o = Base::first();
    if (o) remove(o);
    return o;
  }
  // Unlinks and deletes every object.
  void deleteContents() {
    while (T* o = removeFirst()) delete o;
  }
  // Unlinks every object without deleting it.
  void wipeOut() { KYTDList::removeAll(); }

 private:
  // Whether a's expiry is later than b's.
  static bool later(const T* a, const T* b) {
    return a->expiry.sec > b->expiry.sec ||
           (a->expiry.sec == b->expiry.sec && a->expiry.msec > b->expiry.msec);
  }
};

#endif
