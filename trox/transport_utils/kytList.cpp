/*
 * Gives the inline list steps C linkage. Members are passed as records and turned into links by
 * the caller's linkOffset, which must match the list's own since these calls do not compare the
 * two.
 */
#include "transport_utils/kytList.h"

#include "transport_utils/kytList_int.h"

using namespace kyt_int;

extern "C" {

void kyt_dlist_init(kyt_dlist *list, int32_t linkOffset) {
  init_head(head_of(list));
  list->linkOffset = linkOffset;
}

void kyt_dlist_init_head(void *head) { init_head(static_cast<kyt_dlink *>(head)); }

void kyt_dlist_append(kyt_dlist *list, int32_t linkOffset, void *record) {
  append(head_of(list), link_of(record, linkOffset));
}

int kyt_dlist_remove(int32_t linkOffset, void *record) {
  kyt_dlink *link = link_of(record, linkOffset);
  // unlink follows both pointers, so a link already cleared must be skipped.
  if (link->next && link->prev) unlink(link);
  return 0;
}

void *kyt_dlist_remove_first(kyt_dlist *list, int32_t linkOffset) {
  return take_first(head_of(list), linkOffset);
}

void *kyt_dlist_remove_last(kyt_dlist *list, int32_t linkOffset) {
  return take_last(head_of(list), linkOffset);
}

uint64_t kyt_round_up(uint32_t value, uint32_t unit) {
  if (unit == 0) return value;
  // For value 10 and unit 8, top is 17, and taking off 17 % 8 = 1 gives 16.
  uint64_t top = uint64_t{value} + unit - 1;
  return top - top % unit;
}

}  // extern "C"
