// Queries of a monitored group (membership, walks, listings, rendering),
// proposed changes and the property calls.
#include <cstdlib>
#include <cstring>
#include <string>

#include "ea/group_int.h"

namespace {

// The only keys Group_Lookup accepts. The closing 0 ends the list for _Group_ReadProps, so a new
// key has to go before it.
const int kDepthKeys[] = {GROUP_PROP_RESOLUTION, GROUP_PROP_SUBGROUPS_REQUIRED,
                          GROUP_PROP_MAX_DEPTH, _GROUP_PROP_DEPTH_INFO, 0};

// Property values travel as intptr_t; only their low 32 bits are kept here.
int32_t Word(intptr_t v) { return static_cast<int32_t>(v); }

using group_table::ForEach;

// The common checks: a usable monitor on a valid group.
Group_Err_enum Usable(_Group_MonitorHandle_struct* m, _Group_Entry_struct** out) {
  // This check comes first because the state can be read only once monitor, handle and entry are
  // known to be live. *out is written on success alone.
  if (!_Group_MonitorLive(m)) return GROUP_ERR_HANDLE_INVALID;
  _Group_Entry_struct* e = _Group_MonitorEntry(m);
  // Waiting is answered apart from missing, so that a caller can tell a group whose contents are
  // still to come from one that does not exist.
  if (e->state == kGroupWaiting) return GROUP_ERR_PENDING;
  if (e->state != kGroupValid) return GROUP_ERR_GROUP_NONEXISTENT;
  *out = e;
  return GROUP_OK;
}

// What one call asks for, with the caller's properties laid over the monitor's own settings. The
// depth has no default and has to be copied from the monitor before it is read; the strings
// likewise, for the one call that renders.
struct Query {
  _Group_DepthSettings depth;
  int32_t type_mask = 3;
  int32_t status_mask = 3;
  // The slots are addresses of the caller's own pointers, through which Group_Enumerate hands back
  // the extra arrays; null means the array was not asked for.
  int32_t** depth_slot = nullptr;
  int** status_slot = nullptr;
  _Group_PropString_struct strings;
};

// Later pairs override earlier ones, since the list is applied in order. The strings stored are
// the caller's pointers, not copies, so a Query must neither free them nor outlive the call.
// Nothing accumulates, so applying the same list a second time to fresh depth settings is
// harmless.
void ApplyQuery(const GroupProps& props, Query* q) {
  _Group_ApplyDepth(props, &q->depth);
  for (const auto& p : props) {
    switch (p.first) {
      case GROUP_PROP_ITEM_TYPE:
        q->type_mask = Word(p.second);
        break;
      case GROUP_PROP_ITEM_STATUS:
        q->status_mask = Word(p.second);
        break;
      case GROUP_PROP_ITEM_DEPTH:
        q->depth_slot = reinterpret_cast<int32_t**>(p.second);
        break;
      case GROUP_PROP_ITEM_STATUS_PTR:
        q->status_slot = reinterpret_cast<int**>(p.second);
        break;
      case GROUP_PROP_SEPARATOR:
        q->strings.separator = reinterpret_cast<char*>(p.second);
        break;
      case GROUP_PROP_PFX_SUBGROUP:
        q->strings.pfx_subgroup = reinterpret_cast<char*>(p.second);
        break;
      case GROUP_PROP_SFX_SUBGROUP:
        q->strings.sfx_subgroup = reinterpret_cast<char*>(p.second);
        break;
      case _GROUP_PROP_STRING_INFO:
        if (p.second != 0) {
          // A set of strings overrides just the members it has: a null member leaves what the
          // monitor or an earlier pair gave.
          const _Group_PropString_struct* o =
              reinterpret_cast<const _Group_PropString_struct*>(p.second);
          if (o->separator) q->strings.separator = o->separator;
          if (o->pfx_subgroup) q->strings.pfx_subgroup = o->pfx_subgroup;
          if (o->sfx_subgroup) q->strings.sfx_subgroup = o->sfx_subgroup;
          if (o->pfx_group_name) q->strings.pfx_group_name = o->pfx_group_name;
        }
        break;
      default:
        break;
    }
  }
}

// Both masks must share a bit with the item. With type_mask 2 an item of type 3 passes (2 & 3 = 2)
// and one of type 1 does not (2 & 1 = 0); a mask of 0 selects nothing.
bool Selected(const Query& q, const _Group_ItemEntry_struct* item) {
  return (q.type_mask & item->type) != 0 && (q.status_mask & item->status) != 0;
}

// A table counts only while its self pointer refers to itself; a null, unmarked or empty table all
// read as a group without items.
bool HasItems(_Group_Entry_struct* e) {
  return e->items != nullptr && e->items->self == e->items && e->items->entries > 0;
}

Group_Err_enum ReadList(va_list ap, const int* accepted, GroupProps* props) {
  return _Group_ReadProps(ap, accepted, props);
}

// Rendering of one group's direct items into the text.
struct Render {
  const Query* q;
  std::string text;
  // Equals text.size() until tooBig is set; from then on it also counts the piece that was left
  // out.
  int64_t length = 0;
  // Kept apart from the text because something can be rendered and still add no characters, such
  // as an empty subgroup with no prefix, suffix or separator.
  bool any = false;
  bool tooBig = false;

  // A null string adds nothing. The limit is tested before appending, so the text never passes
  // kGroupMaxString (16777216): at length 16777210 a piece of 10 bytes makes 16777220 and is left
  // out whole.
  void Put(const char* s) {
    if (s == nullptr) return;
    const size_t n = std::strlen(s);
    length += static_cast<int64_t>(n);
    if (length > kGroupMaxString) {
      tooBig = true;
      return;
    }
    text.append(s, n);
  }

  // Goes through the item tables themselves and calls itself for each subgroup it expands, so it
  // needs no flat table. The monitored group is level 0; levels up to 64 are rendered and level 65
  // gives GROUP_ERR_CYCLE_DETECTED, which bounds the recursion.
  Group_Err_enum Items(_Group_Entry_struct* e, int level) {
    if (level > kGroupMaxNesting) return GROUP_ERR_CYCLE_DETECTED;
    Group_Err_enum rc = GROUP_OK;
    ForEach(e->items, [&](_Group_ItemEntry_struct* item) {
      if (tooBig) return false;
      // An expanded subgroup is not tested against the type and status masks; the masks apply to
      // the items inside it, one by one.
      if (q->depth.resolution == 2 && item->type == GROUP_ITEMTYPE_SUBGROUP) {
        Put(q->strings.pfx_subgroup);
        _Group_Entry_struct* sub = _Group_MonitorEntry(item->monitor);
        // Without a live monitor there are no contents to reach, and the subgroup is rendered as
        // its prefix and suffix with nothing between.
        if (sub != nullptr && _Group_MonitorLive(item->monitor)) {
          const size_t inner = text.size();
          rc = Items(sub, level + 1);
          if (rc != GROUP_OK) return false;
          // The subgroup's own final separator goes.
          const size_t sep = q->strings.separator ? std::strlen(q->strings.separator) : 0;
          // With separator "," and brackets as prefix and suffix, a subgroup of b and c has added
          // "b,c," after inner; the last comma goes and the result is "(b,c),". The test against
          // inner keeps an empty subgroup from losing a character of its prefix. Text and length
          // shrink together so that they stay equal.
          if (text.size() >= inner + sep && text.size() > inner) {
            text.resize(text.size() - sep);
            length -= static_cast<int64_t>(sep);
          }
        }
        Put(q->strings.sfx_subgroup);
        Put(q->strings.separator);
        any = true;
        return true;
      }
      if (!Selected(*q, item)) return true;
      // Only a subgroup shown by name gets this prefix; an expanded one has returned above.
      if (item->type == GROUP_ITEMTYPE_SUBGROUP) Put(q->strings.pfx_group_name);
      Put(item->name);
      Put(q->strings.separator);
      any = true;
      return true;
    });
    if (rc == GROUP_OK && tooBig) rc = GROUP_ERR_TOO_BIG;
    return rc;
  }
};

// A null source is copied as an empty string, so a null result means that the allocation failed,
// and the callers report it as GROUP_ERR_RESOURCE_DEPLETION.
char* CopyOut(_Group_Instance_struct* inst, const char* s) {
  if (s == nullptr) s = "";
  const size_t n = std::strlen(s) + 1;
  char* p = static_cast<char*>(Group_Alloc(inst, n, __FILE__, __LINE__, GROUP_PROP_MEMORY_USER,
                                           static_cast<intptr_t>(1), GROUP_PROP_EOP));
  if (p != nullptr) std::memcpy(p, s, n);
  return p;
}

// One settable string of a set: read a copy, or write a replacement.
Group_Err_enum StringProp(_Group_Instance_struct* inst, char** field, int32_t* length,
                          int direction, void* value) {
  char** var = static_cast<char**>(value);
  if (direction == 0) {
    // A read insists on a null variable, so that a pointer the caller still holds is not
    // overwritten and lost.
    if (*var != nullptr) return GROUP_ERR_PROP_INVALID;
    *var = CopyOut(inst, *field);
    return *var != nullptr ? GROUP_OK : GROUP_ERR_RESOURCE_DEPLETION;
  }
  // The copy is made before the old text is freed: a failure leaves the setting as it was, and the
  // new value may even point into the old text. A null value is stored as an empty string.
  char* copy = _Group_StrDup(*var != nullptr ? *var : "");
  if (copy == nullptr) return GROUP_ERR_RESOURCE_DEPLETION;
  std::free(*field);
  *field = copy;
  // The length leaves out the zero byte: "ab" gives 2.
  if (length != nullptr) *length = static_cast<int32_t>(std::strlen(copy));
  return GROUP_OK;
}

Group_Err_enum WordProp(int32_t* field, int direction, void* value, bool writable) {
  int32_t* var = static_cast<int32_t*>(value);
  if (direction == 0) {
    // The same rule as for strings: the variable must come in as 0, or the read is refused and
    // nothing is written.
    if (*var != 0) return GROUP_ERR_PROP_INVALID;
    *var = *field;
    return GROUP_OK;
  }
  if (!writable) return GROUP_ERR_UNSUPPORTED;
  *field = *var;
  return GROUP_OK;
}

Group_Err_enum ReadOnlyString(_Group_Instance_struct* inst, const char* s, int direction,
                              void* value) {
  // A write is refused before the variable is looked at, so its contents do not matter in that
  // case.
  if (direction != 0) return GROUP_ERR_UNSUPPORTED;
  char** var = static_cast<char**>(value);
  if (*var != nullptr) return GROUP_ERR_PROP_INVALID;
  *var = CopyOut(inst, s);
  return *var != nullptr ? GROUP_OK : GROUP_ERR_RESOURCE_DEPLETION;
}

// Keys from 1 to 46 exist but do not apply to the call at hand; anything else is no key at all. So
// 46 gives GROUP_ERR_PROP_UNSUPPORTED and 47 GROUP_ERR_PROP_INVALID.
Group_Err_enum UnknownKey(int key) {
  return key >= 1 && key <= 46 ? GROUP_ERR_PROP_UNSUPPORTED : GROUP_ERR_PROP_INVALID;
}

// The settings keys shared by the three property calls.
Group_Err_enum SettingsProp(_Group_Instance_struct* inst, int key, int direction, void* value,
                            _Group_DepthSettings* d, _Group_MemorySettings* m,
                            _Group_PropString_struct* s, bool* handled) {
  *handled = true;
  // The caller chooses whose settings these are (instance, group or monitor) through the three
  // pointers. An unknown key is no error here: handled goes back false and PropertyWalk offers the
  // key to its own function.
  switch (key) {
    case GROUP_PROP_RESOLUTION:
      return WordProp(&d->resolution, direction, value, true);
    case GROUP_PROP_SUBGROUPS_REQUIRED:
      return WordProp(&d->subgroups_required, direction, value, true);
    case GROUP_PROP_MAX_DEPTH:
      return WordProp(&d->max_depth, direction, value, true);
    case GROUP_PROP_MEMORY_CHECK:
      return WordProp(&m->check, direction, value, true);
    case GROUP_PROP_MEMORY_PRINT:
      return WordProp(&m->print, direction, value, true);
    case GROUP_PROP_PFX_GROUP_NAME:
      return ReadOnlyString(inst, s->pfx_group_name, direction, value);
    case GROUP_PROP_PFX_ZUB:
      return ReadOnlyString(inst, s->pfx_zub, direction, value);
    case GROUP_PROP_PREFIX:
      return ReadOnlyString(inst, s->prefix, direction, value);
    case GROUP_PROP_SEPARATOR:
      return StringProp(inst, &s->separator, &s->separator_length, direction, value);
    case GROUP_PROP_PFX_SUBGROUP:
      return StringProp(inst, &s->pfx_subgroup, &s->pfx_subgroup_length, direction, value);
    case GROUP_PROP_SFX_SUBGROUP:
      return StringProp(inst, &s->sfx_subgroup, &s->sfx_subgroup_length, direction, value);
    default:
      *handled = false;
      return GROUP_OK;
  }
}

// Walks the (key, value address) pairs of a property call up to
// GROUP_PROP_EOP: the settings keys go to the given sets, every other key to
// `own(key, value)`. Stops at the first error.
template <typename Own>
Group_Err_enum PropertyWalk(va_list ap, _Group_Instance_struct* inst, int direction,
                            _Group_DepthSettings* d, _Group_MemorySettings* m,
                            _Group_PropString_struct* s, Own own) {
  for (;;) {
    // The key is read and tested alone, because GROUP_PROP_EOP has no value after it; reading a
    // pair at once would run past the end of the list.
    const int key = va_arg(ap, int);
    if (key == GROUP_PROP_EOP) return GROUP_OK;
    void* value = va_arg(ap, void*);
    if (value == nullptr) return GROUP_ERR_PROP_INVALID;
    bool handled = false;
    Group_Err_enum rc = SettingsProp(inst, key, direction, value, d, m, s, &handled);
    if (!handled) rc = own(key, value);
    // Pairs take effect as they are read. When the third of four fails, the first two stay applied
    // and the fourth is never read.
    if (rc != GROUP_OK) return rc;
  }
}

// The property calls on a monitor: `handle` selects the handle's own
// settings and keys (Group_MonitorHandleProperty), else those of its group
// (Group_Property).
Group_Err_enum MonitorProperties(_Group_MonitorHandle_struct* m, int direction, va_list ap,
                                 bool handle) {
  if (!_Group_MonitorLive(m)) return GROUP_ERR_HANDLE_INVALID;
  if (direction != 0 && direction != 1) return GROUP_ERR_ARGUMENT_INVALID;
  _Group_Entry_struct* e = _Group_MonitorEntry(m);
  // With handle set, a change touches this monitor alone. Otherwise it goes to the entry, whose
  // settings belong to the group and not to one monitor.
  _Group_DepthSettings* depth = handle ? &m->depth : &e->depth;
  _Group_MemorySettings* memory = handle ? &m->memory : &e->memory;
  _Group_PropString_struct* strings = handle ? &m->strings : &e->strings;
  return PropertyWalk(ap, e->instance, direction, depth, memory, strings,
                      [&](int key, void* value) {
                        void** var = static_cast<void**>(value);
                        // The name is answered for both calls and comes before the test of handle;
                        // the keys after that test exist for the monitor's own call only.
                        if (key == GROUP_PROP_NAME)
                          return ReadOnlyString(e->instance, e->name, direction, value);
                        if (!handle) return UnknownKey(key);
                        switch (key) {
                          case GROUP_PROP_CLOSURE:
                            // The closure lives in the callback record, so a monitor without one
                            // has nothing to read or set.
                            if (m->info == nullptr) return GROUP_ERR_PROP_INVALID;
                            if (direction != 0) {
                              m->info->closure = *var;
                              return GROUP_OK;
                            }
                            if (*var != nullptr) return GROUP_ERR_PROP_INVALID;
                            *var = m->info->closure;
                            return GROUP_OK;
                          case GROUP_PROP_INSTANCE:
                            if (direction != 0) return GROUP_ERR_UNSUPPORTED;
                            if (*var != nullptr) return GROUP_ERR_PROP_INVALID;
                            *var = e->instance;
                            return GROUP_OK;
                          default:
                            return UnknownKey(key);
                        }
                      });
}

}  // namespace

extern "C" {

// Looks up a list of names and fills in their types and, if asked, users. It stops at the first
// name that fails, with *count holding that name's index: for five names of which the third is not
// found, *count is 2 and the first two entries are already filled in. On full success *count is
// the number given.
Group_Err_enum Group_Lookup(_Group_MonitorHandle_struct* m, const char** names, int* types,
                            int32_t* users, int32_t* count, ...) {
  if (names == nullptr || types == nullptr || count == nullptr || *count <= 0)
    return GROUP_ERR_ARGUMENT_INVALID;
  GroupProps props;
  va_list ap;
  va_start(ap, count);
  Group_Err_enum rc = ReadList(ap, kDepthKeys, &props);
  va_end(ap);
  if (rc != GROUP_OK) return rc;
  const int32_t c = *count;
  *count = 0;
  _Group_Entry_struct* e = nullptr;
  rc = Usable(m, &e);
  if (rc != GROUP_OK) return rc;
  if (!HasItems(e)) return GROUP_ERR_NOT_FOUND;
  Query q;
  q.depth = m->depth;
  ApplyQuery(props, &q);
  const bool flat = q.depth.resolution == 2;
  // The flat table is made on demand. It is rebuilt when missing or marked out of date, because
  // its entries point at items that may have changed since.
  if (flat && (e->flat == nullptr || !e->flat_valid)) {
    rc = _Group_Flatten(e, 1, &q.depth);
    if (rc != GROUP_OK) return rc;
  }
  for (int32_t i = 0; i < c; ++i) {
    *count = i;
    if (names[i] == nullptr) return GROUP_ERR_ARGUMENT_INVALID;
    // Only the two low bits say what is wanted, so 3 accepts either kind; a further bit in
    // types[i] matters just for the uplink test below.
    const int want = types[i] & 3;
    if (!Group_ValidName(e->instance, names[i], want)) return GROUP_ERR_NAME_INVALID;
    _Group_ItemEntry_struct* item = nullptr;
    if (!flat) {
      e->items->Lookup(e->items, names[i], &item, nullptr);
    } else {
      // Flattening replaces a subgroup by its contents, so asking for one by name has no answer at
      // this resolution.
      if (want == GROUP_ITEMTYPE_SUBGROUP) return GROUP_ERR_UNIMPLEMENTED;
      if (e->flat != nullptr && e->flat_subgroups == 0) {
        // Flattened without subgroups, the flat table holds exactly the
        // group's own terminals: the item table answers one step sooner.
        e->items->Lookup(e->items, names[i], &item, nullptr);
        // The item table also holds items that a flat table would leave out; these must read as
        // not found, as they would in the flat table.
        if (item != nullptr && !_Group_FlatTerminal(item)) item = nullptr;
      } else {
        _Group_FlatEntry_struct* f = nullptr;
        if (e->flat != nullptr && e->flat->Lookup(e->flat, names[i], &f, nullptr) == TABLE_OK)
          item = f->item;
      }
    }
    if (item == nullptr) return GROUP_ERR_NOT_FOUND;
    // An uplink shares the item table with the ordinary items, so it is hidden from a caller that
    // did not ask for it.
    if (item->type == _GROUP_ITEMTYPE_UPLINK && (types[i] & _GROUP_ITEMTYPE_UPLINK) == 0)
      return GROUP_ERR_NOT_FOUND;
    const bool match = (want & item->type) != 0 || want == item->type;
    // The true type is stored before a mismatch is reported. Asking 2 for an item of type 1 gives
    // 2 & 1 = 0, so the caller gets GROUP_ERR_TYPE_INVALID and finds 1 in types[i].
    types[i] = item->type;
    if (!match) return GROUP_ERR_TYPE_INVALID;
    if (users != nullptr) users[i] = item->user;
  }
  *count = c;
  return GROUP_OK;
}

namespace {
// Hands the items to the walk's function, one by one (see Group_Traverse).
Group_Err_enum Walk(_Group_MonitorHandle_struct* m, void* closure, Group_TraverseFunction fn,
                    const Query& q, const std::vector<_Group_ItemEntry_struct*>& items,
                    const std::vector<std::string>& names, uint64_t freed,
                    int32_t endedBefore);
}  // namespace

// Collects the selected items first and calls fn afterwards, so that fn may change the group
// without disturbing a table walk in progress. A last call with null pointers tells fn that the
// items are done; it is made only when no call failed and the monitor was not ended meanwhile.
Group_Err_enum Group_Traverse(_Group_MonitorHandle_struct* m, Group_TraverseFunction fn,
                              void* closure, ...) {
  static const int kAccepted[] = {GROUP_PROP_RESOLUTION,      GROUP_PROP_SUBGROUPS_REQUIRED,
                                  GROUP_PROP_MAX_DEPTH,       _GROUP_PROP_DEPTH_INFO,
                                  GROUP_PROP_ITEM_TYPE,       GROUP_PROP_ITEM_STATUS,
                                  GROUP_PROP_ITEM_STATUS_PTR, 0};
  if (fn == nullptr) return GROUP_ERR_ARGUMENT_INVALID;
  GroupProps props;
  va_list ap;
  va_start(ap, closure);
  Group_Err_enum rc = ReadList(ap, kAccepted, &props);
  va_end(ap);
  if (rc != GROUP_OK) return rc;
  _Group_Entry_struct* e = nullptr;
  rc = Usable(m, &e);
  if (rc != GROUP_OK) return rc;
  if (!HasItems(e)) return GROUP_ERR_NOT_FOUND;
  Query q;
  q.depth = m->depth;
  ApplyQuery(props, &q);
  std::vector<_Group_ItemEntry_struct*> items;
  if (q.depth.resolution == 1) {
    ForEach(e->items, [&](_Group_ItemEntry_struct* item) {
      if (Selected(q, item)) items.push_back(item);
      return true;
    });
  } else {
    if (e->flat == nullptr || !e->flat_valid) {
      rc = _Group_Flatten(e, 1, &q.depth);
      // A failed flattening ends the call here only when it leaves no flat table to read.
      if (e->flat == nullptr) return rc;
    }
    ForEach(e->flat, [&](_Group_FlatEntry_struct* f) {
      if (Selected(q, f->item)) items.push_back(f->item);
      return true;
    });
  }
  // The walk hands out the items' statuses to write: the next record settles
  // every item again.
  if (!items.empty()) e->unsettled = 1;
  // The function may change this group or a subgroup (a record applied, a
  // group loaded): once any item has been freed, the items left are looked
  // up again by name, in the group as it is now.
  std::vector<std::string> names;
  names.reserve(items.size());
  for (const _Group_ItemEntry_struct* item : items) names.emplace_back(item->name);
  // The monitor stays while the walk hands it out: a function that cancels
  // it ends the walk, and the monitor is freed when the walk returns.
  const uint64_t freed = _Group_ItemsFreed();
  // The earlier value of ended is kept so that the walk reacts to a change during it and not to
  // the value itself.
  const int32_t held = _Group_MonitorHold(m), endedBefore = m->ended;
  rc = Walk(m, closure, fn, q, items, names, freed, endedBefore);
  // Read before the release, which may free the monitor.
  const bool ended = m->ended != endedBefore;
  _Group_MonitorRelease(m, held);
  if (rc != GROUP_OK || ended) return rc;
  const Group_Err_enum r = fn(m, closure, nullptr, nullptr, nullptr, nullptr, GROUP_PROP_EOP);
  // GROUP_ERR_TRAVERSE_END is turned into success for this closing call only; from a call with an
  // item it goes back to the caller as it is.
  return r == GROUP_ERR_TRAVERSE_END ? GROUP_OK : r;
}

namespace {

Group_Err_enum Walk(_Group_MonitorHandle_struct* m, void* closure, Group_TraverseFunction fn,
                    const Query& q, const std::vector<_Group_ItemEntry_struct*>& items,
                    const std::vector<std::string>& names, uint64_t freed,
                    int32_t endedBefore) {
  Group_Err_enum rc = GROUP_OK;
  _Group_Entry_struct* e = nullptr;
  for (size_t i = 0; i < items.size() && m->ended == endedBefore; ++i) {
    _Group_ItemEntry_struct* item = items[i];
    // Compared with the count from before the first call and never brought up to date: once one
    // item has been freed, each item left is looked up by name, since its pointer may be the freed
    // one.
    if (_Group_ItemsFreed() != freed) {
      // The group may have been dropped by the last call, so its state is checked again, and the
      // walk ends with that error.
      rc = Usable(m, &e);
      if (rc != GROUP_OK) return rc;
      item = nullptr;
      if (q.depth.resolution == 1) {
        if (e->items != nullptr) e->items->Lookup(e->items, names[i].c_str(), &item, nullptr);
      } else {
        if (e->flat == nullptr || !e->flat_valid) {
          rc = _Group_Flatten(e, 1, &q.depth);
          if (e->flat == nullptr) return rc;
        }
        _Group_FlatEntry_struct* f = nullptr;
        if (e->flat->Lookup(e->flat, names[i].c_str(), &f, nullptr) == TABLE_OK) item = f->item;
      }
      // Names that are gone, or whose item no longer matches the masks, are passed over without
      // ending the walk.
      if (item == nullptr || !Selected(q, item)) continue;
    }
    if (item->mark != kGroupItemMark) continue;
    // The function gets the addresses of the item's own fields, not copies, so what it writes
    // there is written into the group.
    const Group_Err_enum r =
        fn(m, closure, &item->name, &item->type, &item->status, &item->user, GROUP_PROP_EOP);
    if (r != GROUP_OK) return r;
  }
  return GROUP_OK;
}

}  // namespace

// Hands out parallel arrays, one row per selected item. The caller's pointers must come in null
// and *count 0, and they are set only once nothing can fail any more. The names are the items' own
// strings and not copies, so they last no longer than the items do; only the arrays are allocated.
Group_Err_enum Group_Enumerate(_Group_MonitorHandle_struct* m, char*** names, int** types,
                               int32_t** users, int32_t* count, ...) {
  static const int kAccepted[] = {
      GROUP_PROP_RESOLUTION,  GROUP_PROP_SUBGROUPS_REQUIRED, GROUP_PROP_MAX_DEPTH,
      _GROUP_PROP_DEPTH_INFO, GROUP_PROP_ITEM_TYPE,          GROUP_PROP_ITEM_STATUS,
      GROUP_PROP_ITEM_DEPTH,  GROUP_PROP_ITEM_STATUS_PTR,    0};
  if (count == nullptr || *count != 0) return GROUP_ERR_ARGUMENT_INVALID;
  if ((names != nullptr && *names != nullptr) || (types != nullptr && *types != nullptr) ||
      (users != nullptr && *users != nullptr))
    return GROUP_ERR_ARGUMENT_INVALID;
  GroupProps props;
  va_list ap;
  va_start(ap, count);
  Group_Err_enum rc = ReadList(ap, kAccepted, &props);
  va_end(ap);
  if (rc != GROUP_OK) return rc;
  Query q;
  // This first pass is there to find the depth and status slots, so that bad arguments are
  // reported before the monitor is looked at. The depth it leaves is replaced below, and the
  // second pass applies the list again on top of the monitor's depth.
  ApplyQuery(props, &q);
  if ((q.depth_slot != nullptr && *q.depth_slot != nullptr) ||
      (q.status_slot != nullptr && *q.status_slot != nullptr))
    return GROUP_ERR_ARGUMENT_INVALID;
  _Group_Entry_struct* e = nullptr;
  rc = Usable(m, &e);
  if (rc != GROUP_OK) return rc;
  q.depth = m->depth;
  ApplyQuery(props, &q);
  struct Row {
    _Group_ItemEntry_struct* item;
    int32_t depth;
  };
  std::vector<Row> all;
  if (q.depth.resolution == 2) {
    if (e->flat == nullptr || !e->flat_valid) {
      rc = _Group_Flatten(e, 1, &q.depth);
      if (rc != GROUP_OK) return rc;
    }
    ForEach(e->flat, [&](_Group_FlatEntry_struct* f) {
      all.push_back({f->item, f->depth});
      return true;
    });
  } else {
    ForEach(e->items, [&](_Group_ItemEntry_struct* item) {
      all.push_back({item, 0});
      return true;
    });
  }
  if (all.empty()) return GROUP_ERR_NOT_FOUND;
  // The arrays are sized for all items before the masks are applied. With ten items of which three
  // match, each has room for ten and *count is 3; with no match the call still succeeds, with
  // *count 0.
  const size_t n = all.size();
  _Group_Instance_struct* inst = e->instance;
  auto make = [&](size_t each) {
    return Group_Alloc(inst, n * each, __FILE__, __LINE__, GROUP_PROP_MEMORY_USER,
                       static_cast<intptr_t>(1), GROUP_PROP_EOP);
  };
  char** outNames = names != nullptr ? static_cast<char**>(make(sizeof(char*))) : nullptr;
  int* outTypes = types != nullptr ? static_cast<int*>(make(sizeof(int))) : nullptr;
  int32_t* outUsers = users != nullptr ? static_cast<int32_t*>(make(sizeof(int32_t))) : nullptr;
  int32_t* outDepths =
      q.depth_slot != nullptr ? static_cast<int32_t*>(make(sizeof(int32_t))) : nullptr;
  int* outStatus = q.status_slot != nullptr ? static_cast<int*>(make(sizeof(int))) : nullptr;
  if ((names != nullptr && outNames == nullptr) || (types != nullptr && outTypes == nullptr) ||
      (users != nullptr && outUsers == nullptr) ||
      (q.depth_slot != nullptr && outDepths == nullptr) ||
      (q.status_slot != nullptr && outStatus == nullptr)) {
    // One failed allocation gives up all of them; std::free takes the null pointers of arrays that
    // failed or were not asked for.
    std::free(outNames);
    std::free(outTypes);
    std::free(outUsers);
    std::free(outDepths);
    std::free(outStatus);
    return GROUP_ERR_RESOURCE_DEPLETION;
  }
  int32_t k = 0;
  for (const Row& r : all) {
    if (!Selected(q, r.item)) continue;
    if (outNames) outNames[k] = r.item->name;
    if (outTypes) outTypes[k] = r.item->type;
    if (outUsers) outUsers[k] = r.item->user;
    if (outDepths) outDepths[k] = r.depth;
    if (outStatus) outStatus[k] = r.item->status;
    ++k;
  }
  if (names) *names = outNames;
  if (types) *types = outTypes;
  if (users) *users = outUsers;
  if (q.depth_slot) *q.depth_slot = outDepths;
  if (q.status_slot) *q.status_slot = outStatus;
  *count = k;
  return GROUP_OK;
}

// Renders the group as text. With *size 0 a buffer is allocated and returned in *string; otherwise
// *string is the caller's buffer of *size bytes. Either way *size comes back as the full length of
// the text with its final separator, so a caller whose buffer was too small learns how much there
// was.
Group_Err_enum Group_String(_Group_MonitorHandle_struct* m, char** string, int32_t* size, ...) {
  static const int kAccepted[] = {GROUP_PROP_RESOLUTION,
                                  GROUP_PROP_SUBGROUPS_REQUIRED,
                                  GROUP_PROP_MAX_DEPTH,
                                  _GROUP_PROP_DEPTH_INFO,
                                  GROUP_PROP_ITEM_TYPE,
                                  GROUP_PROP_ITEM_STATUS,
                                  GROUP_PROP_SEPARATOR,
                                  GROUP_PROP_PFX_SUBGROUP,
                                  GROUP_PROP_SFX_SUBGROUP,
                                  _GROUP_PROP_STRING_INFO,
                                  0};
  if (size == nullptr) return GROUP_ERR_ARGUMENT_INVALID;
  if (*size != 0 && (string == nullptr || *string == nullptr)) return GROUP_ERR_ARGUMENT_INVALID;
  if (*size == 0 && string == nullptr) return GROUP_ERR_ARGUMENT_INVALID;
  GroupProps props;
  va_list ap;
  va_start(ap, size);
  Group_Err_enum rc = ReadList(ap, kAccepted, &props);
  va_end(ap);
  if (rc != GROUP_OK) return rc;
  _Group_Entry_struct* e = nullptr;
  rc = Usable(m, &e);
  if (rc != GROUP_OK) return rc;
  Query q;
  q.depth = m->depth;
  q.strings = m->strings;
  ApplyQuery(props, &q);
  if (e->items == nullptr) return GROUP_ERR_NOT_FOUND;
  Render r;
  r.q = &q;
  rc = r.Items(e, 0);
  if (rc != GROUP_OK) return rc;
  if (!r.any) return GROUP_ERR_NOT_FOUND;
  const int64_t full = r.length;
  const size_t sep = q.strings.separator != nullptr ? std::strlen(q.strings.separator) : 0;
  // Each item ends in a separator, so at least one is there to cut once anything was rendered. For
  // a and b with "," the text is "a,b,", and the zero byte goes at 3 in place of the last comma.
  const size_t cut = r.text.size() - sep;  // where the zero byte goes
  if (*size == 0) {
    // A final separator of one byte or more leaves room for the zero byte: "a,b," needs 4. With an
    // empty separator "ab" has full 2 and cut 2, and needs cut + 1 = 3.
    const size_t need = static_cast<size_t>(full) > cut ? static_cast<size_t>(full) : cut + 1;
    char* buffer = static_cast<char*>(Group_Alloc(e->instance, need, __FILE__, __LINE__,
                                                  GROUP_PROP_MEMORY_USER, static_cast<intptr_t>(1),
                                                  GROUP_PROP_EOP));
    if (buffer == nullptr) return GROUP_ERR_RESOURCE_DEPLETION;
    std::memcpy(buffer, r.text.data(), cut);
    buffer[cut] = '\0';
    *string = buffer;
  } else {
    const size_t room = static_cast<size_t>(*size);
    const size_t n = r.text.size() < room ? r.text.size() : room;
    std::memcpy(*string, r.text.data(), n);
    // Text that fills the caller's buffer up to the cut gets no zero byte: "a,b," in 3 bytes
    // leaves "a,b" without one and *size 4.
    if (cut < room) (*string)[cut] = '\0';
  }
  *size = static_cast<int32_t>(full);
  return GROUP_OK;
}

// Applies proposed additions and removals to the item table, then publishes the result unless told
// to skip that. On an error within the list *count is the index of the item that failed.
Group_Err_enum Group_Modify(_Group_MonitorHandle_struct* m, const char** names, int* types,
                            int32_t* users, int* codes, int32_t* count, ...) {
  static const int kAccepted[] = {GROUP_PROP_PARTIAL, _GROUP_PROP_SKIP_UPDATE, _GROUP_PROP_RESTORE,
                                  0};
  if (names == nullptr || types == nullptr || codes == nullptr || count == nullptr || *count == 0)
    return GROUP_ERR_ARGUMENT_INVALID;
  GroupProps props;
  va_list ap;
  va_start(ap, count);
  Group_Err_enum rc = ReadList(ap, kAccepted, &props);
  va_end(ap);
  if (rc != GROUP_OK) return rc;
  intptr_t partial = 1, skip = 0, restore = 0;
  for (const auto& p : props) {
    if (p.first == GROUP_PROP_PARTIAL) partial = p.second;
    if (p.first == _GROUP_PROP_SKIP_UPDATE) skip = p.second;
    if (p.first == _GROUP_PROP_RESTORE) restore = p.second;
  }
  if (!_Group_MonitorLive(m)) return GROUP_ERR_HANDLE_INVALID;
  _Group_Entry_struct* e = _Group_MonitorEntry(m);
  // A restore may fill a group that still waits for its first record; any other change has to wait
  // for it.
  if (e->state == kGroupWaiting && restore == 0) return GROUP_ERR_PENDING;
  if (e->state == kGroupMissing) return GROUP_ERR_GROUP_NONEXISTENT;
  if (*count < 0) return GROUP_ERR_ARGUMENT_INVALID;
  if (e->items == nullptr) {
    e->items = TableConstructorGroup_Item_Group_ItemEntryPtr(e->name, _Cmp, _Group_Hash,
                                                             e->item_buckets, nullptr);
    if (e->items == nullptr) return GROUP_ERR_RESOURCE_DEPLETION;
  }
  // Comes before the first change. From here on every error leaves through fail, which follows
  // this action 1 with action 4.
  _Group_PendingCallback(e, 1);
  const int32_t c = *count;
  const int r = static_cast<int>(restore != 0);
  auto fail = [&](Group_Err_enum err) {
    _Group_PendingCallback(e, 4);
    return err;
  };
  // In partial mode, the default, each item is checked and applied before the next is checked, so
  // a later check runs on the group as the earlier items left it, and items before a failure have
  // already been applied.
  if (partial != 0) {
    for (int32_t i = 0; i < c; ++i) {
      *count = i;
      _Group_ItemEntry_struct* item = nullptr;
      // Stands in for the user value when the caller gave none; it is made anew for each item, so
      // each starts from 0.
      int32_t zero = 0;
      rc = _Group_ModifyCheck(e, names[i], types[i], codes[i], &item);
      if (rc == GROUP_OK)
        rc = _Group_ModifyDo(e, names[i], types[i], codes[i], item,
                             users != nullptr ? &users[i] : &zero, r);
      if (rc != GROUP_OK) return fail(rc);
    }
  } else {
    // Here every item is checked before one is applied, so a refusal by a check changes no item.
    // The checks all see the group as it was before the call, and the items they found are kept
    // for the second pass.
    std::vector<_Group_ItemEntry_struct*> items(static_cast<size_t>(c), nullptr);
    for (int32_t i = 0; i < c; ++i) {
      *count = i;
      rc = _Group_ModifyCheck(e, names[i], types[i], codes[i], &items[i]);
      if (rc != GROUP_OK) return fail(rc);
    }
    for (int32_t i = 0; i < c; ++i) {
      *count = i;
      int32_t zero = 0;
      rc = _Group_ModifyDo(e, names[i], types[i], codes[i], items[i],
                           users != nullptr ? &users[i] : &zero, r);
      if (rc != GROUP_OK) return fail(rc);
    }
  }
  *count = c;
  // The flat table was made from the items before the change, so it goes even when publishing is
  // skipped.
  _Group_DropFlat(e);
  if (skip == 0) {
    rc = _Group_Outgoing(e);
    if (rc != GROUP_OK) return fail(rc);
  }
  return GROUP_OK;
}

// Proposes a whole new list of items. A count of 0 is allowed, and names and types may then be
// null. As in Group_Modify, *count is the index of the failing item after an error in the list.
Group_Err_enum Group_Replace(_Group_MonitorHandle_struct* m, const char** names, int* types,
                             int32_t* users, int32_t* count, ...) {
  static const int kAccepted[] = {_GROUP_PROP_SKIP_UPDATE, GROUP_PROP_PARTIAL, 0};
  if (count == nullptr || *count < 0) return GROUP_ERR_ARGUMENT_INVALID;
  if (*count != 0 && (names == nullptr || types == nullptr)) return GROUP_ERR_ARGUMENT_INVALID;
  GroupProps props;
  va_list ap;
  va_start(ap, count);
  Group_Err_enum rc = ReadList(ap, kAccepted, &props);
  va_end(ap);
  if (rc != GROUP_OK) return rc;
  intptr_t skip = 0;
  for (const auto& p : props)
    if (p.first == _GROUP_PROP_SKIP_UPDATE) skip = p.second;
  if (!_Group_MonitorLive(m)) return GROUP_ERR_HANDLE_INVALID;
  _Group_Entry_struct* e = _Group_MonitorEntry(m);
  if (e->state == kGroupWaiting) return GROUP_ERR_PENDING;
  if (e->state == kGroupMissing) return GROUP_ERR_GROUP_NONEXISTENT;
  if (e->items == nullptr) {
    e->items = TableConstructorGroup_Item_Group_ItemEntryPtr(e->name, _Cmp, _Group_Hash,
                                                             e->item_buckets, nullptr);
    if (e->items == nullptr) return GROUP_ERR_RESOURCE_DEPLETION;
  }
  // Dropped before the items are touched, because the flat table's entries point at them.
  _Group_DropFlat(e);
  const int32_t c = *count;
  *count = 0;
  _Group_PendingCallback(e, 0);
  for (int32_t i = 0; i < c; ++i) {
    *count = i;
    _Group_ItemEntry_struct* item = nullptr;
    rc = _Group_ModifyCheck(e, names[i], types[i], GROUP_MODIFY_ADD, &item);
    // A name for which the check found an item already there is not added a second time.
    if (rc == GROUP_OK && item == nullptr) {
      int32_t zero = 0;
      rc = _Group_ModifyDo(e, names[i], types[i], GROUP_MODIFY_ADD, nullptr,
                           users != nullptr ? &users[i] : &zero, 0);
    }
    if (rc != GROUP_OK) {
      _Group_PendingCallback(e, 4);
      return rc;
    }
  }
  *count = c;
  if (skip == 0) {
    rc = _Group_Outgoing(e);
    if (rc != GROUP_OK) {
      _Group_PendingCallback(e, 4);
      return rc;
    }
  }
  return GROUP_OK;
}

Group_Err_enum Group_InstanceProperty(_Group_Instance_struct* inst, int direction, ...) {
  // The mark and the initialized flag are both tested, since nothing below checks the instance
  // again.
  if (inst == nullptr || inst->mark != kGroupInstanceMark || inst->initialized != 1)
    return GROUP_ERR_INSTANCE_INVALID;
  if (direction != 0 && direction != 1) return GROUP_ERR_ARGUMENT_INVALID;
  va_list ap;
  va_start(ap, direction);
  const Group_Err_enum rc = PropertyWalk(
      ap, inst, direction, &inst->depth, &inst->memory, &inst->strings, [&](int key, void* value) {
        switch (key) {
          case _GROUP_PROP_CYCLE_DEBUG:
            return WordProp(&inst->cycle_debug, direction, value, true);
          case _GROUP_PROP_MOX_DEBUG:
            return WordProp(&inst->mox_debug, direction, value, true);
          // These two are the instance's own counts and states, so they can be read but a write
          // gives GROUP_ERR_UNSUPPORTED.
          case GROUP_PROP_INITIALIZED:
            return WordProp(&inst->initialized, direction, value, false);
          case GROUP_PROP_PENDING_GROUPS:
            return WordProp(&inst->pending, direction, value, false);
          default:
            return UnknownKey(key);
        }
      });
  va_end(ap);
  return rc;
}

Group_Err_enum Group_MonitorHandleProperty(_Group_MonitorHandle_struct* m, int direction, ...) {
  va_list ap;
  va_start(ap, direction);
  const Group_Err_enum rc = MonitorProperties(m, direction, ap, true);
  va_end(ap);
  return rc;
}

// Differs from Group_MonitorHandleProperty only in the last argument: the settings changed are
// those of the group the monitor watches, and the closure and instance keys are refused.
Group_Err_enum Group_Property(_Group_MonitorHandle_struct* m, int direction, ...) {
  va_list ap;
  va_start(ap, direction);
  const Group_Err_enum rc = MonitorProperties(m, direction, ap, false);
  va_end(ap);
  return rc;
}

}  // extern "C"
