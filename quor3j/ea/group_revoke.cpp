// What revokes read of a group: whether the group and the subgroups it
// flattens hold their last record's contents, and its terminals with what a
// drop kept aside. Every other reader sees the item tables only.
#include <unordered_set>

#include "ea/group_int.h"

namespace {

using group_table::ForEach;

int Walk(_Group_Entry_struct* e, int level, std::unordered_set<_Group_Entry_struct*>* seen,
         bool (*visit)(const char*, void*), void* closure) {
  if (e == nullptr || e->mark != kGroupEntryMark || _Group_OwnKnown(e) == kGroupKnownNever)
    return -1;
  // Levels below the group as flattening counts them: 64 are rendered.
  if (level > kGroupMaxNesting) return -1;
  if (!seen->insert(e).second) return 0;
  int rc = 0;
  ForEach(e->known == kGroupKnownKept ? e->kept : e->items, [&](_Group_ItemEntry_struct* item) {
    if (_Group_FlatSubgroup(item)) {
      rc = Walk(_Group_MonitorEntry(item->monitor), level + 1, seen, visit, closure);
      return rc == 0;
    }
    if (_Group_FlatTerminal(item) && visit(item->name, closure)) rc = 1;
    return rc == 0;
  });
  return rc;
}

}  // namespace

int32_t _Group_RevokeState(_Group_MonitorHandle_struct* m) {
  if (!_Group_MonitorLive(m) || m->ended) return kGroupKnownNever;
  _Group_Entry_struct* e = _Group_MonitorEntry(m);
  if (e->known != kGroupKnownCurrent) return e->known;
  if (e->flat == nullptr || !e->flat_valid) {
    // A group that failed to flatten is not tried again until it changes.
    if (e->flat_failed || _Group_Flatten(e, 0, nullptr) != GROUP_OK) return kGroupKnownNever;
  }
  return e->flat_known;
}

uint64_t _Group_Generation(_Group_MonitorHandle_struct* m) {
  if (!_Group_MonitorLive(m) || m->ended) return 0;
  return _Group_MonitorEntry(m)->generation;
}

int _Group_RevokeTerminals(_Group_MonitorHandle_struct* m, bool (*visit)(const char*, void*),
                           void* closure) {
  if (!_Group_MonitorLive(m) || m->ended || visit == nullptr) return -1;
  std::unordered_set<_Group_Entry_struct*> seen;
  return Walk(_Group_MonitorEntry(m), 0, &seen, visit, closure);
}
