// Inline list steps shared by the list functions, the hash table and the
// buffer pools.
#ifndef TROX_TRANSPORT_UTILS_KYTLIST_INT_H
#define TROX_TRANSPORT_UTILS_KYTLIST_INT_H

#include <cstddef>

#include "transport_utils/kytList.h"

namespace kyt_int {

inline kyt_dlink *head_of(kyt_dlist *list) { return reinterpret_cast<kyt_dlink *>(list); }

inline kyt_dlink *link_of(void *record, int32_t linkOffset) {
  return reinterpret_cast<kyt_dlink *>(static_cast<char *>(record) + linkOffset);
}

inline void *record_of(kyt_dlink *link, int32_t linkOffset) {
  return reinterpret_cast<char *>(link) - linkOffset;
}

inline void init_head(kyt_dlink *head) { head->next = head->prev = head; }

inline bool is_empty(const kyt_dlink *head) { return head->next == head; }

inline void append(kyt_dlink *head, kyt_dlink *link) {
  link->next = head;
  link->prev = head->prev;
  head->prev->next = link;
  head->prev = link;
}

inline void unlink(kyt_dlink *link) {
  link->prev->next = link->next;
  link->next->prev = link->prev;
  link->next = link->prev = nullptr;
}

// First or last record of a list, unlinked; none when empty.
inline void *take_first(kyt_dlink *head, int32_t linkOffset) {
  if (is_empty(head)) return nullptr;
  kyt_dlink *link = head->next;
  unlink(link);
  return record_of(link, linkOffset);
}

inline void *take_last(kyt_dlink *head, int32_t linkOffset) {
  if (is_empty(head)) return nullptr;
  kyt_dlink *link = head->prev;
  unlink(link);
  return record_of(link, linkOffset);
}

}  // namespace kyt_int

#endif
