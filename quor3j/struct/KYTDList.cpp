/*
 * Relinks nodes in a ring closed by head_, so inserting, unlinking and splicing need no test for
 * either end. Single insertions come down to insertBefore, append and prepend to spliceAfter.
 * Callers pass an unlinked node to insert and a linked one to unlink.
 */
#include "struct/KYTDList.h"

void KYTDList::insertBefore(KYTDLink* pos, KYTDLink* node) {
  node->next = pos;
  node->prev = pos->prev;
  // Comes before pos->prev changes, because it reaches the old predecessor through it.
  pos->prev->next = node;
  pos->prev = node;
}

void KYTDList::insertAfter(KYTDLink* pos, KYTDLink* node) { insertBefore(pos->next, node); }

void KYTDList::unlink(KYTDLink* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->next = node->prev = nullptr;
}

void KYTDList::removeAll() {
  KYTDLink* l = head_.next;
  while (l != &head_) {
    KYTDLink* n = l->next;
    l->next = l->prev = nullptr;
    l = n;
  }
  head_.next = head_.prev = &head_;
}

int KYTDList::count() const {
  int n = 0;
  for (const KYTDLink* l = head_.next; l != &head_; l = l->next) ++n;
  return n;
}

void KYTDList::spliceAfter(KYTDLink* pos, KYTDList* other) {
  // An empty other would get its own head linked in here as f and b.
  if (other == this || other->empty()) return;
  KYTDLink* f = other->head_.next;
  KYTDLink* b = other->head_.prev;
  KYTDLink* after = pos->next;
  f->prev = pos;
  pos->next = f;
  b->next = after;
  after->prev = b;
  other->head_.next = other->head_.prev = &other->head_;
}

void KYTDList::append(KYTDList* other) { spliceAfter(head_.prev, other); }

void KYTDList::prepend(KYTDList* other) { spliceAfter(&head_, other); }

void KYTDList::split(KYTDLink* at, KYTDList* rest) {
  if (rest == this) return;
  rest->removeAll();
  // When at is the first node, before is &head_, and the last two assignments leave this list
  // empty.
  KYTDLink* before = at->prev;
  KYTDLink* b = head_.prev;
  // rest: at .. last
  rest->head_.next = at;
  at->prev = &rest->head_;
  rest->head_.prev = b;
  b->next = &rest->head_;
  // this: first .. before
  before->next = &head_;
  head_.prev = before;
}

unsigned KYTDList::has(const KYTDLink* link) const {
  for (const KYTDLink* l = head_.next; l != &head_; l = l->next)
    if (l == link) return 1;
  return 0;
}
