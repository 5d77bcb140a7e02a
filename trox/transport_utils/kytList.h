// Intrusive doubly linked lists. A member record carries a kyt_dlink for
// every list it can join; the list head records the byte offset of that link
// inside the record, so linking and unlinking never allocate.
#ifndef TROX_TRANSPORT_UTILS_KYTLIST_H
#define TROX_TRANSPORT_UTILS_KYTLIST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// List heads and bucket heads are used through kyt_dlink pointers, so the
// link type may alias the records that embed the same two pointers.
typedef struct __attribute__((may_alias)) kyt_dlink {
  struct kyt_dlink *next;  // following link, or the head after the last member
  struct kyt_dlink *prev;  // preceding link, or the head before the first member
} kyt_dlink;

// Circular through the head: empty exactly when next points at the head.
typedef struct kyt_dlist {
  kyt_dlink *next;     // first link; the head itself when empty
  kyt_dlink *prev;     // last link; the head itself when empty
  int32_t linkOffset;  // byte offset of the link inside member records
} kyt_dlist;

void kyt_dlist_init(kyt_dlist *list, int32_t linkOffset);
// Points both links of a list or bucket head at the head itself.
void kyt_dlist_init_head(void *head);
void kyt_dlist_append(kyt_dlist *list, int32_t linkOffset, void *record);
// Unlinks the record from whatever list it is on and clears its link. A
// record on no list (null link) is left alone. Returns 0.
int kyt_dlist_remove(int32_t linkOffset, void *record);
// The record unlinked from the front or the back, its link cleared; none
// when the list is empty.
void *kyt_dlist_remove_first(kyt_dlist *list, int32_t linkOffset);
void *kyt_dlist_remove_last(kyt_dlist *list, int32_t linkOffset);
// The smallest multiple of unit not below value (value itself when unit is
// 0); computed wide, so it never wraps.
uint64_t kyt_round_up(uint32_t value, uint32_t unit);

#ifdef __cplusplus
}
#endif

#endif
