/*
 * Keeps keys with their pointers in a singly linked list in order of addition, searched from the
 * head. Only the nodes are deleted, not the values.
 */
#include "struct/KYTLinSrchTbl.h"

KYTLinSrchTbl::KYTLinSrchTbl() : head(nullptr), tail(nullptr), count(0), cursor(nullptr), flags(0) {}

KYTLinSrchTbl::~KYTLinSrchTbl() {
  while (head) {
    Node* n = head->next;
    delete head;
    head = n;
  }
}

// Duplicate keys are accepted: get(key) finds the oldest, and remove(key) drops that one,
// uncovering the next.
void KYTLinSrchTbl::add(int key, void* value) {
  Node* n = new Node{value, key, nullptr};
  if (tail)
    tail->next = n;
  else
    head = n;
  tail = n;
  ++count;
}

void* KYTLinSrchTbl::get(int key) const {
  for (Node* n = head; n; n = n->next)
    if (n->key == key) return n->value;
  return nullptr;
}

unsigned KYTLinSrchTbl::get(void* value, int* key) const {
  for (Node* n = head; n; n = n->next)
    if (n->value == value) {
      if (key) *key = n->key;
      return 1;
    }
  return 0;
}

void KYTLinSrchTbl::remove(int key) {
  Node* before = nullptr;
  Node* n = head;
  while (n && n->key != key) {
    before = n;
    n = n->next;
  }
  if (!n) return;
  if (before)
    before->next = n->next;
  else
    head = n->next;
  if (tail == n) tail = before;
  // Moves the cursor off the node before it is freed; it becomes null when that node was last.
  if (cursor == n) {
    cursor = n->next;
    flags |= kCursorAdvanced;
  }
  delete n;
  --count;
}
