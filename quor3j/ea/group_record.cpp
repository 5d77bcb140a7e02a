// Group records: reading and writing the record, applying a record (or the
// answer that a group has none) to a group entry, checking and carrying out
// single changes, the status and mark actions, flattening, and the delivery
// of the monitors' callbacks.
#include <algorithm>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "ea/ea_ryx_int.h"
#include "ea/group_int.h"
#include "mox/MoxBytes.h"

namespace {

using mox_be::LoadU16;
using mox_be::LoadU32;
using mox_be::StoreU16;
using mox_be::StoreU32;

using group_table::ForEach;

_Group_ItemEntry_struct* NewItem(_Group_Entry_struct* group, const char* name, int type, int status,
                                 int mark, int32_t user) {
  // The name lives in the item's own block, right after the record: a
  // lookup that compares the name finds the item in the same cache lines.
  const size_t n = std::strlen(name) + 1;
  _Group_ItemEntry_struct* item =
      static_cast<_Group_ItemEntry_struct*>(std::calloc(1, sizeof(_Group_ItemEntry_struct) + n));
  if (item == nullptr) return nullptr;
  item->name = reinterpret_cast<char*>(item + 1);
  std::memcpy(item->name, name, n);
  item->group = group;
  item->refs = 1;
  item->type = type;
  item->status = status;
  item->item_mark = mark;
  item->user = user;
  item->mark = kGroupItemMark;
  return item;
}

// Takes the listed items out of the entry's table and destroys them. The
// groups that flattened them flatten again before they are read (unless the
// caller brought their flat tables up to date: `above_current`).
void DestroyItems(_Group_Entry_struct* e, const std::vector<_Group_ItemEntry_struct*>& gone,
                  bool above_current = false) {
  if (!gone.empty() && !above_current) _Group_InvalidateAncestors(e);
  for (_Group_ItemEntry_struct* item : gone) {
    if (e->items != nullptr) {
      _Group_ItemEntry_struct* found = nullptr;
      e->items->Lookup(e->items, item->name, &found, nullptr);
      if (found == item) e->items->Remove(e->items, item->name, nullptr, nullptr);
    }
    _Group_ItemEntry_Destructor(item);
  }
}

// Notes a subgroup descriptor the group does not follow (once per name).
void SkipSub(_Group_Entry_struct* e, const char* name, bool cycle) {
  if (e->skipped == nullptr) {
    e->skipped = new (std::nothrow) std::vector<_Group_SkippedSub>();
    if (e->skipped == nullptr) {
      e->skip_lost = 1;
      return;
    }
  }
  for (_Group_SkippedSub& s : *e->skipped)
    if (s.name == name) {
      if (s.cycle != cycle) e->instance->cycle_skips += cycle ? 1 : -1;
      s.cycle = cycle;
      return;
    }
  try {
    e->skipped->push_back({name, cycle});
  } catch (const std::bad_alloc&) {
    e->skip_lost = 1;
    return;
  }
  if (cycle) ++e->instance->cycle_skips;
}

// Forgets a skipped subgroup descriptor of that name, if any.
void UnskipSub(_Group_Entry_struct* e, const char* name) {
  if (e->skipped == nullptr) return;
  std::vector<_Group_SkippedSub>& v = *e->skipped;
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i].name == name) {
      if (v[i].cycle) --e->instance->cycle_skips;
      v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
}

// Whether the group holds `name` as a subgroup it follows (a descriptor that
// adds it again is refused as a cycle by the search below).
bool FollowsSub(_Group_Entry_struct* e, const char* name) {
  _Group_ItemEntry_struct* item = nullptr;
  return e->items != nullptr && e->items->Lookup(e->items, name, &item, nullptr) == TABLE_OK &&
         item->type == GROUP_ITEMTYPE_SUBGROUP && item->item_mark != kMarkRemove;
}

// The cycle search: is `name` a subgroup (or an uplink) of this group or of
// one of its ancestors? Item names are unique in a table, so the item of that
// name is looked up; the parents come from the group's uplinks.
bool CycleSearch(_Group_Entry_struct* e, const char* name, int level,
                 std::unordered_set<_Group_Entry_struct*>* seen) {
  if (level > kGroupMaxNesting) return true;
  if (!seen->insert(e).second) return false;
  if (e->items == nullptr) return false;
  _Group_ItemEntry_struct* same = nullptr;
  if (e->items->Lookup(e->items, name, &same, nullptr) == TABLE_OK &&
      same->item_mark != kMarkRemove &&
      (same->type == GROUP_ITEMTYPE_SUBGROUP || same->type == _GROUP_ITEMTYPE_UPLINK))
    return true;
  if (e->ups == nullptr) return false;
  std::vector<_Group_Entry_struct*> parents;
  for (_Group_ItemEntry_struct* item : *e->ups)
    if (item->item_mark != kMarkRemove && item->parent != nullptr &&
        item->parent->mark == kGroupEntryMark)
      parents.push_back(item->parent);
  e->uplinks = static_cast<int32_t>(e->ups->size());
  for (_Group_Entry_struct* p : parents)
    if (CycleSearch(p, name, level + 1, seen)) return true;
  return false;
}

// The bucket count of a table sized for `want` names: the first prime at or
// above it. The hash keeps much of a name's structure modulo 2 and 5 (a digit
// multiplies by 10), so a count such as 10 005 (an item count plus 5) would
// use one bucket in five; a prime spreads the names over all of them.
int32_t TableSize(int64_t want) {
  if (want < 3) return 3;
  if (want > 0x7FFFFFF) return 0x7FFFFFF;
  for (int64_t n = want | 1;; n += 2) {
    bool prime = true;
    for (int64_t d = 3; d * d <= n; d += 2)
      if (n % d == 0) {
        prime = false;
        break;
      }
    if (prime) return static_cast<int32_t>(n);
  }
}

// An item table that a record would load beyond four entries per bucket is
// rebuilt with room for the record (its walk order changes with it, and
// `regrown` says so).
bool GrowItems(_Group_Entry_struct* e, uint32_t incoming, bool* regrown) {
  Table_structGroup_Item_Group_ItemEntryPtr* old = e->items;
  const int64_t want = int64_t(old->entries) + incoming;
  if (want <= int64_t(old->size) * 4) return true;
  *regrown = true;
  Table_structGroup_Item_Group_ItemEntryPtr* t = TableConstructorGroup_Item_Group_ItemEntryPtr(
      e->name, _Cmp, _Group_Hash, TableSize(want + 5), nullptr);
  if (t == nullptr) return false;
  bool ok = true;
  ForEach(old, [&](_Group_ItemEntry_struct* item) {
    ok = t->Add(t, item->name, item, 0, nullptr) == TABLE_OK;
    return ok;
  });
  if (!ok) {
    t->Destructor(&t, nullptr);
    return false;
  }
  old->Destructor(&old, nullptr);
  e->items = t;
  return true;
}

thread_local int tFlattenNesting = 0;
thread_local int tDeliveryNesting = 0;

bool FlatSubgroup(const _Group_ItemEntry_struct* item) { return _Group_FlatSubgroup(item); }
bool FlatTerminal(const _Group_ItemEntry_struct* item) { return _Group_FlatTerminal(item); }

// A flat table loaded to four entries a bucket moves to one of twice as
// many buckets as entries (a group with few items of its own may flatten to
// many terminals of its subgroups). False when there is no memory for it.
bool GrowFlat(_Group_Entry_struct* root) {
  Table_structGroup_Flat_Group_FlatEntryPtr* old = root->flat;
  if (int64_t(old->entries) < int64_t(old->size) * 4) return true;
  Table_structGroup_Flat_Group_FlatEntryPtr* t = TableConstructorGroup_Flat_Group_FlatEntryPtr(
      root->name, _Cmp, _Group_Hash, TableSize(int64_t(old->entries) * 2), nullptr);
  if (t == nullptr) return false;
  bool ok = true;
  ForEach(old, [&](_Group_FlatEntry_struct* f) {
    ok = t->Add(t, f->item->name, f, 0, nullptr) == TABLE_OK;
    return ok;
  });
  if (!ok) {
    t->Destructor(&t, nullptr);
    return false;
  }
  old->Destructor(&old, nullptr);
  root->flat = t;
  return true;
}

// Which of two terminals of one name a flat table gives: the one nearer the
// group (its items at the lower depth), then the one of the group whose name
// sorts first. The walk order never decides it, so an update can keep the
// table as a full flattening makes it.
bool FlatWins(const _Group_ItemEntry_struct* a, int32_t da, const _Group_ItemEntry_struct* b,
              int32_t db) {
  if (da != db) return da < db;
  return std::strcmp(a->group->name, b->group->name) < 0;
}

// Makes `item` (at `depth`) the terminal a flat entry gives. The table's key
// is the name in the item's own block, so the entry is filed again under the
// new item's. False when memory runs out (the entry is then gone).
bool FlatGive(_Group_Entry_struct* root, _Group_FlatEntry_struct* f, _Group_ItemEntry_struct* item,
              int32_t depth) {
  root->flat->Remove(root->flat, f->item->name, nullptr, nullptr);
  f->item = item;
  f->depth = depth;
  if (root->flat->Add(root->flat, item->name, f, 0, nullptr) == TABLE_OK) return true;
  f->mark = 0;
  std::free(f);
  return false;
}

// Adds a terminal to the flat table of `root` unless its name is there (the
// entry there then counts one more of that name, and gives the terminal that
// wins).
Group_Err_enum FlatAdd(_Group_Entry_struct* root, _Group_ItemEntry_struct* item, int32_t depth) {
  _Group_FlatEntry_struct* have = nullptr;
  if (root->flat->Lookup(root->flat, item->name, &have, nullptr) == TABLE_OK) {
    ++have->count;
    if (FlatWins(item, depth, have->item, have->depth) && !FlatGive(root, have, item, depth))
      return GROUP_ERR_RESOURCE_DEPLETION;
    return GROUP_OK;
  }
  if (!GrowFlat(root)) return GROUP_ERR_RESOURCE_DEPLETION;
  _Group_FlatEntry_struct* f =
      static_cast<_Group_FlatEntry_struct*>(std::calloc(1, sizeof(_Group_FlatEntry_struct)));
  if (f == nullptr) return GROUP_ERR_RESOURCE_DEPLETION;
  f->item = item;
  f->depth = depth;
  f->mark = kGroupFlatMark;
  f->count = 1;
  if (root->flat->Add(root->flat, item->name, f, 0, nullptr) != TABLE_OK) {
    std::free(f);
    return GROUP_ERR_RESOURCE_DEPLETION;
  }
  return GROUP_OK;
}

// Walks the items of `root` and of every subgroup it reaches into its flat
// table, breadth first, so each subgroup's items are met once, at the depth of
// its nearest path; on the root's own items it counts the subgroups it
// descends into and the uplinks. `subs` hears each subgroup walked, with the
// depth of its items, `height` the levels of subgroups the deepest path
// reaches.
Group_Err_enum FlattenWalk(_Group_Entry_struct* root, int32_t depth0,
                           const _Group_DepthSettings* settings,
                           std::unordered_set<_Group_Entry_struct*>* seen,
                           std::unordered_map<_Group_Entry_struct*, int32_t>* subs,
                           int32_t* known, int32_t* height) {
  Group_Err_enum rc = GROUP_OK;
  std::vector<std::pair<_Group_Entry_struct*, int32_t>> todo{{root, depth0}};
  for (size_t next = 0; next < todo.size() && rc == GROUP_OK; ++next) {
    _Group_Entry_struct* const from = todo[next].first;
    const int32_t depth = todo[next].second;
    const bool top = from == root;
    int32_t subgroups = 0, uplinks = 0;
    ForEach(from->items, [&](_Group_ItemEntry_struct* item) {
      if (item->type == _GROUP_ITEMTYPE_UPLINK) ++uplinks;
      if (FlatSubgroup(item)) {
        ++subgroups;
        _Group_Entry_struct* sub = _Group_MonitorEntry(item->monitor);
        rc = _Group_Flatten(sub, 0, settings);
        if (rc != GROUP_OK) return false;
        *known = _Group_KnownJoin(*known, sub->flat_known);
        // Every path counts, also one to a subgroup met before: a group whose
        // subgroups nest deeper than the limit has no flat table (as a walk
        // of its items, a revoke and the walks up refuse or stop there),
        // whatever the order of the walk.
        const int32_t reach = depth + 1 - settings->item_depth + sub->flat_height;
        if (reach > kGroupMaxNesting) {
          rc = GROUP_ERR_CYCLE_DETECTED;
          return false;
        }
        if (reach > *height) *height = reach;
        // A subgroup met before in this walk adds nothing new.
        if (seen->insert(sub).second) {
          subs->emplace(sub, depth + 1);
          todo.emplace_back(sub, depth + 1);
        }
        return true;
      }
      if ((item->type & 1) != 0 && item->type != _GROUP_ITEMTYPE_UPLINK) {
        rc = FlatAdd(root, item, depth);
        if (rc != GROUP_OK) return false;
      }
      return true;
    });
    if (top && rc == GROUP_OK) {
      root->flat_subgroups = subgroups;
      root->uplinks = uplinks;
    }
  }
  return rc;
}

}  // namespace

void _Group_Entry_ClearSkipped(_Group_Entry_struct* e) {
  e->skip_lost = 0;
  if (e->skipped == nullptr) return;
  for (const _Group_SkippedSub& s : *e->skipped)
    if (s.cycle) --e->instance->cycle_skips;
  delete e->skipped;
  e->skipped = nullptr;
}

Group_Err_enum _Group_Incoming_ryx(const void* record, uint32_t size, _Group_RecordView* v) {
  const uint8_t* r = static_cast<const uint8_t*>(record);
  if (r == nullptr || size < kGroupRecordHeader) return GROUP_ERR_FORM_ERROR;
  v->reserved = LoadU32(r);
  v->sequence = LoadU32(r + 4);
  v->host_id = LoadU32(r + 8);
  v->user_id = LoadU32(r + 12);
  v->process_id = LoadU32(r + 16);
  v->identity = LoadU32(r + 20);
  v->count = LoadU32(r + 64);
  v->names_offset = LoadU32(r + 68);
  v->names_length = LoadU32(r + 72);
  v->record = r;
  v->size = size;
  if (v->count > (size - kGroupRecordHeader) / kGroupDescriptorSize) return GROUP_ERR_FORM_ERROR;
  if (uint64_t(v->names_offset) + v->names_length > size) return GROUP_ERR_FORM_ERROR;
  const uint8_t* names = r + v->names_offset;
  for (uint32_t i = 0; i < v->count; ++i) {
    const uint8_t* d = r + kGroupRecordHeader + i * kGroupDescriptorSize;
    const uint32_t length = LoadU16(d);
    const uint32_t offset = LoadU16(d + 2);
    if (length == 0 || offset + length > v->names_length) return GROUP_ERR_FORM_ERROR;
    if (names[offset + length - 1] != 0) return GROUP_ERR_FORM_ERROR;
  }
  return GROUP_OK;
}

std::vector<uint8_t> _Group_WriteRecord(_Group_Entry_struct* e) {
  std::vector<const _Group_ItemEntry_struct*> items;
  uint64_t nameBytes = 0;
  ForEach(e->items, [&](_Group_ItemEntry_struct* item) {
    items.push_back(item);
    nameBytes += std::strlen(item->name) + 1;
    return true;
  });
  const uint64_t n = items.size();
  const uint64_t namesAt = kGroupRecordHeader + kGroupDescriptorSize * n;
  // Name offsets and lengths are 16-bit words: a larger group has no record.
  if (nameBytes > 0xFFFF + 1 || namesAt + nameBytes > 0x7FFFFFFF) return {};
  std::vector<uint8_t> out(namesAt + nameBytes, 0);
  uint8_t* r = out.data();
  _Group_Instance_struct* inst = e->instance;
  StoreU32(r + 4, e->sequence);
  StoreU32(r + 8, inst->host_id);
  StoreU32(r + 12, inst->user_id);
  StoreU32(r + 16, inst->process_id);
  StoreU32(r + 20, e->identity);
  StoreU32(r + 64, static_cast<uint32_t>(n));
  StoreU32(r + 68, static_cast<uint32_t>(namesAt));
  StoreU32(r + 72, static_cast<uint32_t>(nameBytes));
  StoreU32(r + 76, kGroupRecordMark);
  uint32_t offset = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const _Group_ItemEntry_struct* item = items[i];
    const uint32_t length = static_cast<uint32_t>(std::strlen(item->name) + 1);
    if (offset > 0xFFFF || length > 0xFFFF) return {};
    uint8_t* d = r + kGroupRecordHeader + kGroupDescriptorSize * i;
    StoreU16(d, static_cast<uint16_t>(length));
    StoreU16(d + 2, static_cast<uint16_t>(offset));
    d[4] = static_cast<uint8_t>(item->item_mark == kMarkRemove ? GROUP_ITEMSTATUS_REMOVED
                                                               : item->status);
    d[5] = static_cast<uint8_t>(item->type);
    std::memcpy(r + namesAt + offset, item->name, length);
    offset += length;
  }
  return out;
}

void _Group_Update(_Group_Entry_struct* e, int action) {
  e->unsettled = 1;
  _Group_Renew(e);
  std::vector<_Group_ItemEntry_struct*> gone;
  ForEach(e->items, [&](_Group_ItemEntry_struct* item) {
    switch (action) {
      case 0:
        if (item->status == GROUP_ITEMSTATUS_ADDED)
          item->status = GROUP_ITEMSTATUS_OLD;
        else if (item->status == GROUP_ITEMSTATUS_REMOVED)
          gone.push_back(item);
        break;
      case 1:
        if (item->item_mark == kMarkRemove)
          item->status = GROUP_ITEMSTATUS_REMOVED;
        else if (item->item_mark == kMarkConfirmed)
          item->status = GROUP_ITEMSTATUS_OLD;
        item->item_mark = kMarkNone;
        break;
      case 2:
        if (item->status == GROUP_ITEMSTATUS_REMOVED)
          item->status = GROUP_ITEMSTATUS_OLD;
        else if (item->status == GROUP_ITEMSTATUS_ADDED)
          gone.push_back(item);
        break;
      default:
        break;
    }
    return true;
  });
  DestroyItems(e, gone);
  _Group_DropFlat(e);
}

void _Group_PendingCallback(_Group_Entry_struct* e, int action) {
  e->unsettled = 1;
  _Group_Renew(e);
  std::vector<_Group_ItemEntry_struct*> gone;
  ForEach(e->items, [&](_Group_ItemEntry_struct* item) {
    const bool live =
        item->status == GROUP_ITEMSTATUS_ADDED || item->status == GROUP_ITEMSTATUS_OLD;
    switch (action) {
      case 0:
        if (live && item->type != _GROUP_ITEMTYPE_UPLINK)
          item->item_mark = kMarkRemove;
        else if (item->status == GROUP_ITEMSTATUS_REMOVED)
          item->item_mark = kMarkNone;
        break;
      case 1:
      case 2:
        if (live)
          item->item_mark = kMarkConfirmed;
        else if (item->status == GROUP_ITEMSTATUS_REMOVED)
          item->item_mark = kMarkNone;
        break;
      case 4:
        if (item->item_mark == kMarkNew) gone.push_back(item);
        break;
      default:
        break;
    }
    return true;
  });
  DestroyItems(e, gone);
  if (!gone.empty()) _Group_DropFlat(e);
}

Group_Err_enum _Group_ModifyCheck(_Group_Entry_struct* e, const char* name, int type, int code,
                                  _Group_ItemEntry_struct** out) {
  if (out != nullptr) *out = nullptr;
  if (name == nullptr) return GROUP_ERR_ARGUMENT_INVALID;
  if (!Group_ValidName(e->instance, name, type)) return GROUP_ERR_NAME_INVALID;
  _Group_ItemEntry_struct* item = nullptr;
  if (e->items != nullptr) e->items->Lookup(e->items, name, &item, nullptr);
  if (code == GROUP_MODIFY_ADD) {
    if (type == GROUP_ITEMTYPE_SUBGROUP) {
      std::unordered_set<_Group_Entry_struct*> seen;
      if (CycleSearch(e, name, 0, &seen)) return GROUP_ERR_CYCLE_DETECTED;
    }
    if (item != nullptr) {
      if (item->type == _GROUP_ITEMTYPE_UPLINK) return GROUP_ERR_CYCLE_DETECTED;
      if (item->item_mark != kMarkRemove) return GROUP_ERR_ALREADY_EXISTS;
      item->item_mark = kMarkConfirmed;
      e->unsettled = 1;
      if (out != nullptr) *out = item;
    }
    return GROUP_OK;
  }
  if (code == GROUP_MODIFY_REMOVE) {
    if (item == nullptr) return GROUP_ERR_NOT_FOUND;
    if (out != nullptr) *out = item;
    return GROUP_OK;
  }
  return GROUP_ERR_ARGUMENT_INVALID;
}

Group_Err_enum _Group_ModifyDo(_Group_Entry_struct* e, const char* name, int type, int code,
                               _Group_ItemEntry_struct* item, int32_t* user, int restore,
                               _Group_ItemEntry_struct** made) {
  if (made != nullptr) *made = nullptr;
  _Group_Renew(e);
  if (code == GROUP_MODIFY_REMOVE) {
    if (item == nullptr || (item->type & 3) == 0) return GROUP_ERR_NOT_FOUND;
    if (user != nullptr) *user = item->user;
    item->item_mark = kMarkRemove;
    e->unsettled = 1;
    return GROUP_OK;
  }
  if (code != GROUP_MODIFY_ADD) return GROUP_ERR_ARGUMENT_INVALID;
  // An existing item that the check confirmed stays as it is.
  if (item != nullptr) return GROUP_OK;
  if (e->items == nullptr) {
    e->items = TableConstructorGroup_Item_Group_ItemEntryPtr(
        e->name, _Cmp, _Group_Hash, e->item_buckets > 0 ? e->item_buckets : 3, nullptr);
    if (e->items == nullptr) return GROUP_ERR_RESOURCE_DEPLETION;
  }
  item = NewItem(e, name, type, GROUP_ITEMSTATUS_ADDED, kMarkNew, user != nullptr ? *user : 0);
  if (item == nullptr) return GROUP_ERR_RESOURCE_DEPLETION;
  if (type == GROUP_ITEMTYPE_SUBGROUP) {
    if (std::strcmp(name, e->name) == 0) {
      _Group_ItemEntry_Destructor(item);
      return GROUP_ERR_CYCLE_DETECTED;
    }
    Group_Err_enum rc = Group_Monitor(
        e->instance, &item->monitor, _Group_MonitorUplink, item, name, GROUP_PROP_CREATE,
        static_cast<intptr_t>(1), GROUP_PROP_EXCLUSIVE, static_cast<intptr_t>(0),
        _GROUP_PROP_RESTORE, static_cast<intptr_t>(restore), GROUP_PROP_EOP);
    if (rc != GROUP_OK) {
      item->monitor = nullptr;
      _Group_ItemEntry_Destructor(item);
      return rc;
    }
    _Group_Entry_struct* sub = _Group_MonitorEntry(item->monitor);
    if (sub == nullptr) {
      _Group_ItemEntry_Destructor(item);
      return GROUP_ERR_INTERNAL_ERROR;
    }
    if (sub->items == nullptr) {
      sub->items = TableConstructorGroup_Item_Group_ItemEntryPtr(
          sub->name, _Cmp, _Group_Hash, sub->item_buckets > 0 ? sub->item_buckets : 3, nullptr);
    }
    _Group_ItemEntry_struct* up =
        sub->items != nullptr
            ? NewItem(sub, e->name, _GROUP_ITEMTYPE_UPLINK, GROUP_ITEMSTATUS_NONE, kMarkNone, 0)
            : nullptr;
    if (up == nullptr) {
      _Group_ItemEntry_Destructor(item);
      return GROUP_ERR_RESOURCE_DEPLETION;
    }
    up->parent = e;
    const Table_enum t = sub->items->Add(sub->items, up->name, up, 0, nullptr);
    if (t != TABLE_OK) {
      _Group_ItemEntry_Destructor(up);
      _Group_ItemEntry_Destructor(item);
      return t == TABLE_EXISTS ? GROUP_ERR_CYCLE_DETECTED : GROUP_ERR_RESOURCE_DEPLETION;
    }
    if (!_Group_NoteUplink(sub, up)) {
      sub->items->Remove(sub->items, up->name, nullptr, nullptr);
      _Group_ItemEntry_Destructor(up);
      _Group_ItemEntry_Destructor(item);
      return GROUP_ERR_RESOURCE_DEPLETION;
    }
    ++sub->uplinks;
  }
  const Table_enum t = e->items->Add(e->items, item->name, item, 0, nullptr);
  if (t != TABLE_OK) {
    _Group_ItemEntry_Destructor(item);
    return t == TABLE_EXISTS ? GROUP_ERR_CYCLE_DETECTED : GROUP_ERR_RESOURCE_DEPLETION;
  }
  e->unsettled = 1;
  if (made != nullptr) *made = item;
  return GROUP_OK;
}

Group_Err_enum _Group_Flatten(_Group_Entry_struct* e, int rebuild,
                              const _Group_DepthSettings* settings) {
  if (e->flattening) return GROUP_ERR_CYCLE_DETECTED;
  if (rebuild && e->flat != nullptr) {
    int32_t n = 0;
    if (e->flat->Items(e->flat, &n, nullptr) == TABLE_OK && n > 0) e->flat_buckets = n;
    _Group_DropFlat(e);
  }
  if (e->flat != nullptr && e->flat_valid) return GROUP_OK;
  if (e->flat != nullptr) _Group_DropFlat(e);
  // A subgroup nested deeper than the limit below the group that started
  // (which is then refused anyway) is not flattened.
  if (tFlattenNesting > kGroupMaxNesting) return GROUP_ERR_CYCLE_DETECTED;
  // At least as many buckets as the group has direct items.
  int32_t buckets = e->flat_buckets > 0 ? e->flat_buckets : 17;
  if (e->items != nullptr && e->items->entries > buckets) buckets = e->items->entries;
  buckets = TableSize(buckets);
  _Group_CountWork(&_Group_Work::rebuilds);
  e->flat =
      TableConstructorGroup_Flat_Group_FlatEntryPtr(e->name, _Cmp, _Group_Hash, buckets, nullptr);
  if (e->flat == nullptr) return GROUP_ERR_RESOURCE_DEPLETION;
  const _Group_DepthSettings d = settings != nullptr ? *settings : e->instance->depth;
  e->flattening = 1;
  ++tFlattenNesting;
  std::unordered_set<_Group_Entry_struct*> seen;
  seen.insert(e);
  std::unordered_map<_Group_Entry_struct*, int32_t> subs;
  int32_t known = _Group_OwnKnown(e);
  int32_t height = 0;
  Group_Err_enum rc = FlattenWalk(e, d.item_depth, &d, &seen, &subs, &known, &height);
  --tFlattenNesting;
  e->flattening = 0;
  e->flat_valid = 1;
  e->flat_current = 0;
  e->flat_depth = d.item_depth;
  e->flat_known = known;
  e->flat_height = height;
  // Without the list of subgroups walked no change of one is followed.
  delete e->flat_subs;
  e->flat_subs = subs.empty() ? nullptr : new (std::nothrow) std::unordered_map<_Group_Entry_struct*, int32_t>(std::move(subs));
  if (rc != GROUP_OK) {
    _Group_DropFlat(e);
    // Only a flattening of the group itself says the group cannot be
    // flattened (inside a parent's, the parent's depth counts too).
    if (tFlattenNesting == 0) e->flat_failed = 1;
  }
  return rc;
}

namespace {

// Flattens a group before its monitors are called (again unless the update
// brought its flat table up to date); a failed flattening replaces the error
// the monitors and the groups above are told.
void FlattenToDeliver(_Group_Entry_struct* e, Group_Err_enum* error) {
  _Group_Renew(e);
  const int rebuild = e->flat_current && e->flat != nullptr && e->flat_valid ? 0 : 1;
  e->flat_current = 0;
  if (*error != GROUP_ERR_RESOURCE_DEPLETION) {
    const Group_Err_enum f = _Group_Flatten(e, rebuild, nullptr);
    if (f != GROUP_OK) *error = f;
  }
}

// Calls every monitor of a group that has not ended (with `all` 0, only
// those of RESOLUTION 2) with the error; the result is the first answer that
// stopped the calls.
Group_Err_enum DeliverOne(_Group_Entry_struct* e, int all, Group_Err_enum error) {
  _Group_CountWork(&_Group_Work::deliveries);
  Group_Err_enum result = GROUP_OK;
  ++e->delivery_depth;
  for (_Group_CallbackInfo_struct* c = e->callbacks; c != nullptr; c = c->next) {
    _Group_MonitorHandle_struct* m = c->monitor;
    if (m->ended) continue;
    if (!all && m->depth.resolution != 2) continue;
    _Group_MsgHandle_struct msg = {m, e->name, {0, 0}};
    const Group_Err_enum r = _Group_Call(c->callback, m, c->closure,
                                         error == GROUP_OK ? &msg : nullptr, 0, e->own_update, error);
    if (r == GROUP_ERR_MONITOR_END) {
      m->ended = 1;
      if (!m->destroy_pending) {
        m->destroy_pending = 1;
        ++e->destroy_pending;
      }
      continue;
    }
    if (r == _GROUP_ERR_DLC_REMOVED || r == GROUP_OK) continue;
    result = r;
    break;
  }
  --e->delivery_depth;
  if (e->delivery_depth == 0 && e->destroy_pending > 0) _Group_DestroyPending(e);
  return result;
}

// The names of the groups whose uplinks a group holds; recounts its uplinks.
std::vector<std::string> ParentNames(_Group_Entry_struct* e) {
  std::vector<std::string> parents;
  if (e->ups == nullptr) return parents;
  for (const _Group_ItemEntry_struct* item : *e->ups) parents.emplace_back(item->name);
  e->uplinks = static_cast<int32_t>(parents.size());
  return parents;
}

// One group above the one delivered: its parents, the nearest level it is
// reached at, and the errors its subgroups told it (each distinct one once).
struct Ancestor {
  std::vector<std::string> parents;
  int level = 0;
  int waiting = 0;  // subgroups among the ancestors not yet delivered
  std::vector<Group_Err_enum> errors;
};

// Tells every group above `e` (up to the nesting limit) that it changed:
// each group once for each distinct error its subgroups pass up (a group
// reached by many paths is flattened and told once, not once per path),
// parents after their subgroups. Each is looked up again by name when its
// turn comes: a monitor's callback may have changed or ended it.
void DeliverToAncestors(_Group_Entry_struct* e, Group_Err_enum error) {
  _Group_Instance_struct* const inst = e->instance;
  const int base = tDeliveryNesting;
  std::unordered_map<std::string, Ancestor> found;
  std::vector<std::string> order;  // breadth first: nearest level first
  const std::vector<std::string> top = ParentNames(e);
  for (const std::string& name : top) {
    if (found.count(name) != 0) continue;
    found[name].level = base + 1;
    order.push_back(name);
  }
  for (size_t i = 0; i < order.size(); ++i) {
    Ancestor& a = found[order[i]];
    if (a.level >= kGroupMaxNesting) continue;
    _Group_Entry_struct* p = nullptr;
    if (inst->groups->Lookup(inst->groups, order[i].c_str(), &p, nullptr) != TABLE_OK || p == e) continue;
    const int level = a.level;
    std::vector<std::string> parents = ParentNames(p);
    for (const std::string& name : parents) {
      auto it = found.find(name);
      if (it == found.end()) {
        found[name].level = level + 1;
        order.push_back(name);
      }
    }
    found[order[i]].parents = std::move(parents);
  }
  // How many subgroups among the ancestors each one waits for.
  for (const std::string& name : order)
    for (const std::string& parent : found[name].parents) ++found[parent].waiting;
  for (const std::string& name : top) {
    std::vector<Group_Err_enum>& errors = found[name].errors;
    if (std::find(errors.begin(), errors.end(), error) == errors.end()) errors.push_back(error);
  }
  // Parents after their subgroups: a group is ready once every subgroup
  // among the ancestors was delivered (a cycle, which records never make,
  // is taken in the order of levels).
  std::vector<std::string> ready;
  std::unordered_set<std::string> done;
  for (const std::string& name : order)
    if (found[name].waiting == 0) ready.push_back(name);
  size_t next = 0;
  while (done.size() < order.size()) {
    std::string name;
    if (next < ready.size()) {
      name = ready[next++];
    } else {
      for (const std::string& n : order)
        if (done.count(n) == 0) {
          name = n;
          break;
        }
    }
    if (!done.insert(name).second) continue;
    Ancestor& a = found[name];
    std::vector<Group_Err_enum> told;
    _Group_Entry_struct* p = nullptr;
    if (a.level <= kGroupMaxNesting && !a.errors.empty() &&
        inst->groups->Lookup(inst->groups, name.c_str(), &p, nullptr) == TABLE_OK && p != e &&
        p->delivery_depth == 0) {
      tDeliveryNesting = a.level;
      bool flattened = false;
      Group_Err_enum flatError = GROUP_OK;
      for (const Group_Err_enum in : std::vector<Group_Err_enum>(a.errors)) {
        Group_Err_enum out = in;
        if (in != GROUP_ERR_RESOURCE_DEPLETION) {
          if (!flattened) {
            flattened = true;
            FlattenToDeliver(p, &out);
            if (out != in) flatError = out;
          } else if (flatError != GROUP_OK) {
            out = flatError;
          }
        }
        if (std::find(told.begin(), told.end(), out) != told.end()) continue;
        told.push_back(out);
        DeliverOne(p, 0, out);
        if (inst->groups->Lookup(inst->groups, name.c_str(), &p, nullptr) != TABLE_OK) {
          p = nullptr;
          break;
        }
      }
      tDeliveryNesting = base;
      if (p != nullptr && p->refs == 0 && p->transient && p->delivery_depth == 0) _Group_Entry_Destructor(&p);
    }
    for (const std::string& parent : a.parents) {
      Ancestor& up = found[parent];
      for (const Group_Err_enum out : told)
        if (std::find(up.errors.begin(), up.errors.end(), out) == up.errors.end()) up.errors.push_back(out);
      if (--up.waiting == 0) ready.push_back(parent);
    }
  }
}

// Delivers a group's callbacks, then its parents' (see
// _Group_InvokeCallbacks); `above_current` when the update being delivered
// brought the flat tables of the groups above up to date itself.
Group_Err_enum InvokeCallbacks(_Group_Entry_struct** slot, int all, Group_Err_enum error,
                               bool above_current) {
  _Group_Entry_struct* e = *slot;
  if (e == nullptr || e->mark != kGroupEntryMark) return GROUP_ERR_HANDLE_INVALID;
  FlattenToDeliver(e, &error);
  const Group_Err_enum result = DeliverOne(e, all, error);
  // Parents whose monitors flatten this group learn that it changed. Every
  // group that flattens it reads it anew first, also a parent whose own
  // delivery is running (its monitors are not called again from here) and
  // those beyond the nesting that calls parents.
  if (e->uplinks > 0 && !above_current) _Group_InvalidateAncestors(e);
  if (tDeliveryNesting < kGroupMaxNesting && e->uplinks > 0) {
    // A monitor above may let go of this group's last handle meanwhile: the
    // group is held until they were told, then goes as it would have then.
    ++e->refs;
    DeliverToAncestors(e, error);
    _Group_Entry_Destructor(slot);
    return result;
  }
  if (e->refs == 0 && e->transient && e->delivery_depth == 0) _Group_Entry_Destructor(slot);
  return result;
}

}  // namespace

Group_Err_enum _Group_InvokeCallbacks(_Group_Entry_struct** slot, int all, Group_Err_enum error) {
  return InvokeCallbacks(slot, all, error, false);
}

void _Group_Expire(_Group_Entry_struct** slot, int already_gone) {
  _Group_Entry_struct* e = *slot;
  _Group_RemoveTimer_ryx(e, already_gone);
  if (e->state == kGroupWaiting && e->instance->pending > 0) --e->instance->pending;
  if (e->create != 0) {
    e->state = kGroupValid;
    _Group_InvokeCallbacks(slot, 1, GROUP_OK);
  } else {
    e->state = kGroupMissing;
    _Group_InvokeCallbacks(slot, 1, GROUP_ERR_NOT_FOUND);
  }
}

namespace {

// The descriptors of a record as changes, in record order: an update takes
// ADDED and REMOVED, a first load ADDED and OLD; types with neither bit 1
// nor bit 2 are skipped. Each change is checked and, if the check passes,
// carried out; `done` hears every item a change carried out touched or made
// (and whether it made it).
// A resource failure stops the loop and is returned; any other failure of a
// single change is ignored, but a subgroup the group cannot follow (a name
// refused or held as another item, a monitor that cannot be opened, a cycle
// it would close) is noted as skipped, and a removal of that subgroup
// descriptor forgets it.
template <typename F>
Group_Err_enum ApplyChanges(_Group_Entry_struct* e, const _Group_RecordView& v, bool update,
                            F done) {
  const uint8_t* names = v.record + v.names_offset;
  for (uint32_t i = 0; i < v.count; ++i) {
    const uint8_t* d = v.record + kGroupRecordHeader + i * kGroupDescriptorSize;
    const int status = d[4];
    const int type = d[5];
    const bool take = update
                          ? (status == GROUP_ITEMSTATUS_ADDED || status == GROUP_ITEMSTATUS_REMOVED)
                          : (status == GROUP_ITEMSTATUS_ADDED || status == GROUP_ITEMSTATUS_OLD);
    if (!take || (type & 3) == 0) continue;
    const int code = status == GROUP_ITEMSTATUS_REMOVED ? GROUP_MODIFY_REMOVE : GROUP_MODIFY_ADD;
    const char* name = reinterpret_cast<const char*>(names + LoadU16(d + 2));
    _Group_ItemEntry_struct* item = nullptr;
    _Group_ItemEntry_struct* made = nullptr;
    int32_t user = 0;
    if (code == GROUP_MODIFY_REMOVE && type == GROUP_ITEMTYPE_SUBGROUP) UnskipSub(e, name);
    Group_Err_enum r = _Group_ModifyCheck(e, name, type, code, &item);
    if (r == GROUP_OK) r = _Group_ModifyDo(e, name, type, code, item, &user, 0, &made);
    // A name the group already holds (or confirms) as an item of another
    // type is a subgroup it cannot follow too.
    if (code == GROUP_MODIFY_ADD && type == GROUP_ITEMTYPE_SUBGROUP) {
      if (FollowsSub(e, name))
        UnskipSub(e, name);
      else
        SkipSub(e, name, r == GROUP_ERR_CYCLE_DETECTED);
    }
    if (r == GROUP_ERR_RESOURCE_DEPLETION) return r;
    if (r == GROUP_OK) done(item != nullptr ? item : made, made != nullptr);
  }
  return GROUP_OK;
}

// Brings the flat table of `root` up to date with the changes of one group
// it flattens (the root itself, or a subgroup its last flattening walked
// once, whose items it met at `depth`): the terminals that went and those
// that came. Each flat entry counts the terminals of its name and gives the
// one that wins (FlatWins): a name comes with its first terminal and goes
// with its last; a terminal that wins takes the entry, and where the one
// that won goes while others stay, the groups the last flattening walked are
// asked for the name (as many lookups as groups, whatever their sizes).
// False when memory runs out or the table does not hold what it should (it
// may then be half changed and must be flattened again).
bool FollowChanges(_Group_Entry_struct* root, int32_t depth,
                   const std::vector<_Group_ItemEntry_struct*>& gone,
                   const std::vector<_Group_ItemEntry_struct*>& added) {
  for (_Group_ItemEntry_struct* item : gone) {
    _Group_FlatEntry_struct* f = nullptr;
    if (root->flat->Lookup(root->flat, item->name, &f, nullptr) != TABLE_OK) return false;
    if (f->count <= 1) {
      if (f->item != item) return false;
      root->flat->Remove(root->flat, item->name, nullptr, nullptr);
      f->mark = 0;
      std::free(f);
      continue;
    }
    --f->count;
    if (f->item != item) continue;
    // The terminal that gave the name goes: the next one wins.
    if (root->flat_subs == nullptr) return false;
    _Group_ItemEntry_struct* best = nullptr;
    int32_t best_depth = 0;
    auto consider = [&](_Group_Entry_struct* g, int32_t at) {
      _Group_ItemEntry_struct* c = nullptr;
      if (g->items == nullptr || g->items->Lookup(g->items, item->name, &c, nullptr) != TABLE_OK)
        return;
      if (c == item || !FlatTerminal(c)) return;
      if (best == nullptr || FlatWins(c, at, best, best_depth)) {
        best = c;
        best_depth = at;
      }
    };
    consider(root, root->flat_depth);
    for (const auto& walked : *root->flat_subs) consider(walked.first, walked.second);
    if (best == nullptr || !FlatGive(root, f, best, best_depth)) return false;
  }
  for (_Group_ItemEntry_struct* item : added)
    if (FlatAdd(root, item, depth) != GROUP_OK) return false;
  return true;
}

// Brings the flat tables of the groups above `e` (each once, up to the
// nesting limit) up to date with the terminals that went and came in `e`,
// where their last flattening walked `e` at the depth a delivery flattens
// from; the others are marked to flatten again, as _Group_InvalidateAncestors
// does. The parents come from the uplinks, not from a walk of the items.
void FollowAbove(_Group_Entry_struct* e, const std::vector<_Group_ItemEntry_struct*>& gone,
                 const std::vector<_Group_ItemEntry_struct*>& added) {
  const int32_t item_depth = e->instance->depth.item_depth;
  std::vector<std::pair<_Group_Entry_struct*, int>> todo{{e, 0}};
  std::unordered_set<_Group_Entry_struct*> seen;
  for (size_t next = 0; next < todo.size(); ++next) {
    _Group_Entry_struct* const g = todo[next].first;
    const int at = todo[next].second;
    if (g->ups == nullptr || at >= kGroupMaxNesting) continue;
    g->uplinks = static_cast<int32_t>(g->ups->size());
    for (size_t i = 0; i < g->ups->size(); ++i) {
      _Group_Entry_struct* const p = (*g->ups)[i]->parent;
      if (p == nullptr || p->mark != kGroupEntryMark || !seen.insert(p).second) continue;
      _Group_CountWork(&_Group_Work::ancestors);
      bool follow = p->flat != nullptr && p->flat_valid && !p->flattening &&
                    p->flat_depth == item_depth && p->flat_subs != nullptr;
      if (follow) {
        const auto walked = p->flat_subs->find(e);
        follow = walked != p->flat_subs->end() && FollowChanges(p, walked->second, gone, added);
      }
      _Group_Renew(p);
      p->flat_failed = 0;
      if (follow)
        p->flat_current = 1;
      else
        p->flat_valid = 0;
      todo.emplace_back(p, at + 1);
    }
  }
}

// An update of a settled entry. Every item the record does not name is
// settled (OLD, or an uplink, and not marked for removal): marking all items
// confirmed, resolving the marks and settling the statuses would leave it as
// it is. So only the items the changes touched are resolved and settled, and
// the flat tables of the group and of the groups above follow them where no
// subgroup comes or goes, the group's worth to a revoke stays and its item
// table kept its order (`regrown` says it did not); the delivered groups are
// the ones the walks over every item would give. `own_known` is the group's
// worth before the record.
void ApplyUpdate(_Group_Entry_struct* e, const _Group_RecordView& v, int32_t own_known,
                 bool regrown) {
  std::vector<_Group_ItemEntry_struct*> touched;
  std::unordered_set<_Group_ItemEntry_struct*> made;  // by this record
  const Group_Err_enum deliver =
      ApplyChanges(e, v, true, [&](_Group_ItemEntry_struct* item, bool fresh) {
        touched.push_back(item);
        if (fresh) made.insert(item);
      });
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  bool same_shape = !regrown && _Group_OwnKnown(e) == own_known;
  for (const _Group_ItemEntry_struct* item : touched)
    if (FlatSubgroup(item)) same_shape = false;
  std::vector<_Group_ItemEntry_struct*> gone, added, gone_terminals;
  for (_Group_ItemEntry_struct* item : touched) {
    // Status action 1, then 0.
    if (item->item_mark == kMarkRemove)
      item->status = GROUP_ITEMSTATUS_REMOVED;
    else if (item->item_mark == kMarkConfirmed)
      item->status = GROUP_ITEMSTATUS_OLD;
    item->item_mark = kMarkNone;
    if (item->status == GROUP_ITEMSTATUS_ADDED) item->status = GROUP_ITEMSTATUS_OLD;
    // The flat tables hold the items that were there before the record: an
    // item it made comes if it stays (a later descriptor of the record may
    // have confirmed it, OLD), and one that was there goes if it goes.
    const bool fresh = made.count(item) != 0;
    if (item->status == GROUP_ITEMSTATUS_REMOVED) {
      gone.push_back(item);
      if (!fresh && FlatTerminal(item)) gone_terminals.push_back(item);
    } else if (fresh && FlatTerminal(item)) {
      added.push_back(item);
    }
  }
  // The group's own flat table follows where it was made at the depth a
  // delivery flattens from.
  bool follow = same_shape && e->flat != nullptr && e->flat_valid && !e->flattening &&
                e->flat_depth == e->instance->depth.item_depth;
  if (follow) follow = FollowChanges(e, e->flat_depth, gone_terminals, added);
  if (!follow) _Group_DropFlat(e);
  if (same_shape) FollowAbove(e, gone_terminals, added);
  DestroyItems(e, gone, same_shape);
  e->unsettled = 0;
  e->flat_current = follow ? 1 : 0;
  InvokeCallbacks(&e, 1, deliver, same_shape);
}

thread_local bool tRetrying = false;

// Takes the subgroup descriptors skipped because they would close a cycle
// that no longer would, after a change of any group: each group that takes
// one is delivered as changed (and so are its parents). The decisions once a
// cycle is broken are then those of the records, whatever their order.
void RetryCycles(_Group_Instance_struct* inst) {
  if (tRetrying || inst->cycle_skips <= 0 || inst->shutting_down || inst->groups == nullptr)
    return;
  tRetrying = true;
  // A group taken may let another take its own: a pass for each, at most as
  // many as there were names to take.
  for (int32_t pass = 0, passes = inst->cycle_skips; pass < passes && inst->cycle_skips > 0;
       ++pass) {
    std::vector<std::string> groups;
    ForEach(inst->groups, [&](_Group_Entry_struct* g) {
      if (g->skipped != nullptr)
        for (const _Group_SkippedSub& sub : *g->skipped)
          if (sub.cycle) {
            groups.emplace_back(g->name);
            break;
          }
      return true;
    });
    bool took = false;
    for (const std::string& name : groups) {
      // Callbacks of a group taken before may have ended this one.
      _Group_Entry_struct* g = nullptr;
      if (inst->groups->Lookup(inst->groups, name.c_str(), &g, nullptr) != TABLE_OK ||
          g->mark != kGroupEntryMark || g->skipped == nullptr || g->state != kGroupValid ||
          g->delivery_depth > 0)
        continue;
      const int32_t unsettled = g->unsettled;
      std::vector<std::string> names;
      for (const _Group_SkippedSub& sub : *g->skipped)
        if (sub.cycle) names.push_back(sub.name);
      bool changed = false;
      for (const std::string& n : names) {
        _Group_ItemEntry_struct* item = nullptr;
        _Group_ItemEntry_struct* made = nullptr;
        int32_t user = 0;
        Group_Err_enum r =
            _Group_ModifyCheck(g, n.c_str(), GROUP_ITEMTYPE_SUBGROUP, GROUP_MODIFY_ADD, &item);
        if (r == GROUP_ERR_CYCLE_DETECTED && FollowsSub(g, n.c_str())) r = GROUP_ERR_ALREADY_EXISTS;
        if (r == GROUP_ERR_CYCLE_DETECTED) continue;
        if (r == GROUP_OK)
          r = _Group_ModifyDo(g, n.c_str(), GROUP_ITEMTYPE_SUBGROUP, GROUP_MODIFY_ADD, item, &user,
                              0, &made);
        if (r == GROUP_ERR_CYCLE_DETECTED) continue;
        if (FollowsSub(g, n.c_str())) {
          UnskipSub(g, n.c_str());
        } else {
          SkipSub(g, n.c_str(), false);  // not followed, but no longer for a cycle
        }
        if (made != nullptr) {
          made->status = GROUP_ITEMSTATUS_OLD;
          made->item_mark = kMarkNone;
        }
        changed = true;
      }
      // The item a name made is settled: the group is as settled as before.
      g->unsettled = unsettled;
      if (!changed) continue;
      took = true;
      _Group_DropFlat(g);
      _Group_InvokeCallbacks(&g, 1, GROUP_OK);
    }
    if (!took) break;
  }
  tRetrying = false;
}

Group_Err_enum Incoming(_Group_Entry_struct* e, const void* record, uint32_t size);

}  // namespace

Group_Err_enum _Group_Incoming(_Group_Entry_struct* e, const void* record, uint32_t size,
                               Group_Err_enum error) {
  (void)error;
  if (e == nullptr || e->mark != kGroupEntryMark) return GROUP_ERR_HANDLE_INVALID;
  _Group_Instance_struct* inst = e->instance;
  const Group_Err_enum rc = Incoming(e, record, size);
  if (record != nullptr) RetryCycles(inst);
  return rc;
}

namespace {

Group_Err_enum Incoming(_Group_Entry_struct* e, const void* record, uint32_t size) {
  if (e == nullptr || e->mark != kGroupEntryMark) return GROUP_ERR_HANDLE_INVALID;
  _Group_RecordView v;
  Group_Err_enum refused = GROUP_OK;
  if (record != nullptr && _Group_Incoming_ryx(record, size, &v) != GROUP_OK) {
    record = nullptr;
    refused = GROUP_ERR_FORM_ERROR;
  }
  if (record == nullptr) {
    if (e->timer != nullptr) _Group_Expire(&e, 0);
    return refused != GROUP_OK ? refused : GROUP_OK;
  }
  const int32_t own_known = _Group_OwnKnown(e);
  bool regrown = false;
  if (e->items == nullptr) {
    e->items = TableConstructorGroup_Item_Group_ItemEntryPtr(
        e->name, _Cmp, _Group_Hash, TableSize(int64_t(v.count) + 5), nullptr);
    if (e->items == nullptr) {
      _Group_InvokeCallbacks(&e, 1, GROUP_ERR_RESOURCE_DEPLETION);
      return GROUP_ERR_RESOURCE_DEPLETION;
    }
  } else if (!GrowItems(e, v.count, &regrown)) {
    _Group_InvokeCallbacks(&e, 1, GROUP_ERR_RESOURCE_DEPLETION);
    return GROUP_ERR_RESOURCE_DEPLETION;
  }
  _Group_RemoveTimer_ryx(e, 0);
  // The first record after a drop replaces what the drop kept aside, and
  // loads the group whole, as a first record does, also when the not-found
  // time-out made the group valid and empty meanwhile. So does the first
  // record of a group that the time-out made valid and empty before it had
  // any: it is the record the group waited for.
  bool own_items = false;
  if (e->known == kGroupKnownNever)
    ForEach(e->items, [&](_Group_ItemEntry_struct* item) {
      own_items = item->type != _GROUP_ITEMTYPE_UPLINK;
      return !own_items;
    });
  const bool back =
      e->known == kGroupKnownKept || (e->known == kGroupKnownNever && !own_items);
  _Group_Entry_DropKept(e);
  e->known = kGroupKnownCurrent;
  _Group_Instance_struct* inst = e->instance;
  // A record that loads the group whole is never taken as this library's own
  // update, whatever its header says: the identity is a small counter, and
  // an own update applies no descriptors.
  const bool own = !back && v.host_id == inst->host_id && v.process_id == inst->process_id &&
                   v.user_id == inst->user_id && v.identity == e->identity &&
                   v.sequence == e->sequence;
  if (own) {
    e->own_update = 1;
    if (e->state != kGroupWaiting) {
      e->state = kGroupValid;
      _Group_Update(e, 1);
      _Group_Update(e, 0);
      e->unsettled = 0;
      _Group_DropFlat(e);
      _Group_InvokeCallbacks(&e, 1, GROUP_OK);
      return GROUP_OK;
    }
  } else {
    e->own_update = 0;
  }
  Group_Err_enum deliver = GROUP_OK;
  const bool update = e->state == kGroupValid && !back;
  if (update && !e->unsettled) {
    ApplyUpdate(e, v, own_known, regrown);
    return GROUP_OK;
  }
  if (!update) {
    // A record loaded whole says anew which subgroups the group skips.
    _Group_Entry_ClearSkipped(e);
    if (e->state == kGroupWaiting && inst->pending > 0) --inst->pending;
    deliver = e->create == 1 && e->exclusive != 0 ? GROUP_ERR_ALREADY_EXISTS : GROUP_OK;
    e->state = kGroupValid;
  }
  _Group_PendingCallback(e, 2);
  const Group_Err_enum r = ApplyChanges(e, v, update, [](_Group_ItemEntry_struct*, bool) {});
  if (r != GROUP_OK) deliver = r;
  if (update) _Group_Update(e, 1);
  _Group_Update(e, 0);
  // Every item is settled now: marks resolved (or only confirmed and new on
  // a first load), ADDED items OLD, REMOVED ones gone.
  e->unsettled = 0;
  _Group_InvokeCallbacks(&e, 1, deliver);
  return GROUP_OK;
}

}  // namespace

Group_Err_enum _Group_MonitorUplink(_Group_MonitorHandle_struct* m, void* closure,
                                    _Group_MsgHandle_struct* msg, ...) {
  (void)closure;
  static const int kAccepted[] = {GROUP_PROP_ASYNC_ERROR, GROUP_PROP_SYNC_CALLBACK,
                                  GROUP_PROP_MY_UPDATE, 0};
  GroupProps props;
  va_list ap;
  va_start(ap, msg);
  Group_Err_enum rc = _Group_ReadProps(ap, kAccepted, &props);
  va_end(ap);
  if (rc != GROUP_OK) return rc;
  int32_t error = 0, sync = 0, mine = 0;
  for (const auto& p : props) {
    if (p.first == GROUP_PROP_ASYNC_ERROR) error = static_cast<int32_t>(p.second);
    if (p.first == GROUP_PROP_SYNC_CALLBACK) sync = static_cast<int32_t>(p.second);
    if (p.first == GROUP_PROP_MY_UPDATE) mine = static_cast<int32_t>(p.second);
  }
  if (mine == 1 && m != nullptr && m->info != nullptr && m->info->forward != nullptr) {
    _Group_Call(m->info->forward, m, m->info->forward_closure, msg, sync, mine,
                static_cast<Group_Err_enum>(error));
    return GROUP_OK;
  }
  // The parent follows its subgroup whatever the subgroup reports (a drop,
  // a missing record, a flattening that failed): only a cancel ends it, so
  // the subgroup's next record reaches the parent, and a subgroup that cannot
  // be flattened keeps the parent from flattening without it.
  if (msg != nullptr || error != GROUP_ERR_CANCELLED) return GROUP_OK;
  return GROUP_ERR_MONITOR_END;
}

Group_Err_enum _Group_Outgoing(_Group_Entry_struct* e) {
  std::vector<uint8_t> record = _Group_WriteRecord(e);
  if (record.empty()) return GROUP_ERR_TOO_BIG;
  _Group_DatabaseInfo_struct info;
  std::memcpy(info.header, record.data(), kGroupRecordHeader);
  info.descriptors = record.data() + kGroupRecordHeader;
  info.count = static_cast<int32_t>(LoadU32(record.data() + 64));
  info.record = record.data();
  info.mark = kGroupInfoMark;
  _Group_Outgoing_ryx(e, &info);
  return GROUP_OK;
}
