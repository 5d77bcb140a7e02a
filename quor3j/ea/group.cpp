// The group database: instances, opening groups, monitors, cancelling and
// destruction, name validation, the hash, the texts and the memory calls.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ea/ea_ryx_int.h"
#include "ea/group_int.h"
#include "port/MoxPort.h"

namespace {

// Indexed straight by Group_Err_enum value, so position is meaning: 35 texts for 0 to 34, for
// example index 11 is GROUP_ERR_NOT_FOUND. A new code needs its text at the same position and a
// new upper bound in Group_ErrString, or the lookup reads the wrong text or past the end.
const char* const kErrTexts[] = {"GROUP_OK",
                                 "GROUP_ERR_FORMINIT_FAILED",
                                 "GROUP_ERR_UNINITIALIZED",
                                 "GROUP_ERR_HANDLE_INVALID",
                                 "GROUP_ERR_INSTANCE_INVALID",
                                 "GROUP_ERR_ARGUMENT_INVALID",
                                 "GROUP_ERR_TYPE_INVALID",
                                 "GROUP_ERR_NAME_INVALID",
                                 "GROUP_ERR_PROP_INVALID",
                                 "GROUP_ERR_PROP_UNIMPLEMENTED",
                                 "GROUP_ERR_PROP_UNSUPPORTED",
                                 "GROUP_ERR_NOT_FOUND",
                                 "GROUP_ERR_GROUP_NONEXISTENT",
                                 "GROUP_ERR_UNIMPLEMENTED",
                                 "GROUP_ERR_UNSUPPORTED",
                                 "GROUP_ERR_ALREADY_EXISTS",
                                 "GROUP_ERR_TOO_BIG",
                                 "GROUP_ERR_CYCLE_DETECTED",
                                 "GROUP_ERR_RESOURCE_DEPLETION",
                                 "GROUP_ERR_INCOMPLETE",
                                 "GROUP_ERR_TRAVERSE_END",
                                 "GROUP_ERR_MONITOR_END",
                                 "GROUP_ERR_PENDING",
                                 "GROUP_ERR_PRIVATE_GROUP",
                                 "GROUP_ERR_DESTROYED",
                                 "GROUP_ERR_CANCELLED",
                                 "GROUP_ERR_INTERNAL_ERROR",
                                 "GROUP_ERR_MOX_ERROR",
                                 "GROUP_ERR_FORM_ERROR",
                                 "GROUP_ERR_EVM_ERROR",
                                 "GROUP_ERR_PERMISSION_DENIED",
                                 "_GROUP_ERR_DLC_REMOVED",
                                 "_GROUP_ERR_NO_MEMORY",
                                 "_GROUP_ERR_NO_RYX_SESSION",
                                 "_GROUP_ERR_ZZZ"};

// Indexed by property key, 48 texts for 0 to 47. The order must match the key values, and the
// bound in Group_Prop_String must follow the length of this table.
const char* const kPropTexts[] = {"GROUP_PROP_EOP",
                                  "GROUP_PROP_CREATE",
                                  "GROUP_PROP_EXCLUSIVE",
                                  "GROUP_PROP_RESOLUTION",
                                  "GROUP_PROP_SYNC_CALLBACK",
                                  "GROUP_PROP_SUBGROUPS_REQUIRED",
                                  "GROUP_PROP_CHANGED_SUBGROUP",
                                  "GROUP_PROP_MEMORY_CHECK",
                                  "GROUP_PROP_MEMORY_PRINT",
                                  "GROUP_PROP_MEMORY_USER",
                                  "GROUP_PROP_MEMORY_INDEX",
                                  "GROUP_PROP_PARTIAL",
                                  "GROUP_PROP_PRIVATE",
                                  "GROUP_PROP_MAX_DEPTH",
                                  "GROUP_PROP_ITEM_DEPTH",
                                  "GROUP_PROP_INITIALIZED",
                                  "GROUP_PROP_DESTROY",
                                  "GROUP_PROP_TRANSIENT",
                                  "GROUP_PROP_NAME",
                                  "GROUP_PROP_CLOSURE",
                                  "GROUP_PROP_ITEM_TYPE",
                                  "GROUP_PROP_ITEM_STATUS",
                                  "GROUP_PROP_ITEM_STATUS_PTR",
                                  "GROUP_PROP_PFX_GROUP_NAME",
                                  "GROUP_PROP_PFX_ZUB",
                                  "GROUP_PROP_SEPARATOR",
                                  "GROUP_PROP_PFX_SUBGROUP",
                                  "GROUP_PROP_SFX_SUBGROUP",
                                  "GROUP_PROP_MSG_COPY",
                                  "GROUP_PROP_PREFIX",
                                  "GROUP_PROP_PFX_CHAR",
                                  "GROUP_PROP_FILE_SIZE",
                                  "GROUP_PROP_ASYNC_ERROR",
                                  "GROUP_PROP_INSTANCE",
                                  "GROUP_PROP_ROBUST",
                                  "GROUP_PROP_ECHO_FILTER",
                                  "GROUP_PROP_MY_UPDATE",
                                  "GROUP_PROP_PENDING_GROUPS",
                                  "_GROUP_PROP_RESTORE",
                                  "_GROUP_PROP_SKIP_UPDATE",
                                  "_GROUP_PROP_MEMORY_INFO",
                                  "_GROUP_PROP_MEMORY_CLEAN",
                                  "_GROUP_PROP_DEPTH_INFO",
                                  "_GROUP_PROP_STRING_INFO",
                                  "_GROUP_PROP_CYCLE_DEBUG",
                                  "_GROUP_PROP_MOX_DEBUG",
                                  "_GROUP_PROP_USE_RYX",
                                  "_GROUP_PROP_ZZZ"};

// Copied as raw bytes over an instance's depth settings by Group_Initialize, so the words land in
// the fields in their declaration order. Reordering or widening that struct changes what these
// defaults mean.
const int32_t kDefaultDepth[4] = {1, 2147483647, 0, 0};

// A process-wide counter for the identities of group entries.
uint32_t gNextIdentity = 0;

// Property values travel as intptr_t, while the settings fields are 32 bits wide; only the low 32
// bits are kept.
int32_t Word(intptr_t v) { return static_cast<int32_t>(v); }

// An all-null set means that no string is given: _Group_PropString_Copy skips null sources, so
// copying such a set changes nothing.
void DefaultStrings(_Group_PropString_struct* s) { std::memset(s, 0, sizeof *s); }

// The literals are only borrowed by the local set. _Group_PropString_Copy duplicates them into s,
// which is what lets _Group_PropString_Free release them later. The strings already in s must be
// null or heap-allocated, because the copy frees what it replaces.
Group_Err_enum SetDefaultStrings(_Group_PropString_struct* s) {
  _Group_PropString_struct d;
  std::memset(&d, 0, sizeof d);
  d.separator = const_cast<char*>(",");
  d.pfx_subgroup = const_cast<char*>("{");
  d.sfx_subgroup = const_cast<char*>("}");
  d.pfx_group_name = const_cast<char*>("@");
  d.pfx_zub = const_cast<char*>("@");
  d.prefix = const_cast<char*>("GROUP.");
  return _Group_PropString_Copy(s, &d);
}

// The word keys of a list applied to a settings record: keys[i] writes its
// value into fields[i], `info` copies a whole record from the address given.
template <typename S, size_t N>
void ApplyWords(const GroupProps& props, const int (&keys)[N], int32_t S::*const (&fields)[N],
                int info, S* s) {
  // Pairs are applied in list order and later ones win. A whole-record key followed by a word key
  // gives the record with that one word changed; in the opposite order the record overwrites the
  // word.
  for (const auto& p : props) {
    if (p.first == info) {
      // A zero address is skipped, which leaves the settings as they were.
      if (p.second != 0) std::memcpy(s, reinterpret_cast<const void*>(p.second), sizeof *s);
      continue;
    }
    for (size_t i = 0; i < N; ++i)
      if (p.first == keys[i]) s->*fields[i] = Word(p.second);
  }
}

// Changes only the words named in the list, so callers load the settings to inherit into m first.
void ApplyMemory(const GroupProps& props, _Group_MemorySettings* m) {
  static const int kKeys[] = {GROUP_PROP_MEMORY_CHECK, GROUP_PROP_MEMORY_PRINT,
                              GROUP_PROP_MEMORY_USER};
  static int32_t _Group_MemorySettings::*const kFields[] = {
      &_Group_MemorySettings::check, &_Group_MemorySettings::print, &_Group_MemorySettings::user};
  ApplyWords(props, kKeys, kFields, _GROUP_PROP_MEMORY_INFO, m);
}

// SEPARATOR, PFX_SUBGROUP, SFX_SUBGROUP and the string-info set of a list
// as a set whose non-null strings override.
_Group_PropString_struct ListStrings(const GroupProps& props) {
  // The set returned borrows the caller's pointers and owns nothing. It may be a source for
  // _Group_PropString_Copy but must not go to _Group_PropString_Free.
  _Group_PropString_struct s;
  DefaultStrings(&s);
  for (const auto& p : props) {
    switch (p.first) {
      case GROUP_PROP_SEPARATOR:
        s.separator = reinterpret_cast<char*>(p.second);
        break;
      case GROUP_PROP_PFX_SUBGROUP:
        s.pfx_subgroup = reinterpret_cast<char*>(p.second);
        break;
      case GROUP_PROP_SFX_SUBGROUP:
        s.sfx_subgroup = reinterpret_cast<char*>(p.second);
        break;
      case _GROUP_PROP_STRING_INFO:
        if (p.second != 0) {
          const _Group_PropString_struct* o =
              reinterpret_cast<const _Group_PropString_struct*>(p.second);
          // The two arrays pair source and target by position, so both must list the six strings
          // in the same order. Null strings in the given set leave what earlier pairs of the list
          // set.
          char* const* from[6] = {&o->separator,      &o->pfx_subgroup, &o->sfx_subgroup,
                                  &o->pfx_group_name, &o->pfx_zub,      &o->prefix};
          char** to[6] = {&s.separator,      &s.pfx_subgroup, &s.sfx_subgroup,
                          &s.pfx_group_name, &s.pfx_zub,      &s.prefix};
          for (int i = 0; i < 6; ++i)
            if (*from[i] != nullptr) *to[i] = *from[i];
        }
        break;
      default:
        break;
    }
  }
  return s;
}

// With a repeated key the last value wins. When the key is absent *value is left alone, so the
// caller's initial value acts as the default, as with the sync flag of 1 in Group_Monitor.
bool Has(const GroupProps& props, int key, intptr_t* value = nullptr) {
  bool found = false;
  for (const auto& p : props)
    if (p.first == key) {
      found = true;
      if (value != nullptr) *value = p.second;
    }
  return found;
}

bool InstanceLive(_Group_Instance_struct* i) {
  return i != nullptr && i->mark == kGroupInstanceMark && i->initialized == 1;
}

// Does `text` begin with `prefix`?
bool StartsWith(const char* text, const char* prefix) {
  // A text shorter than the prefix fails at its terminating zero, so nothing past its end is read.
  // An empty prefix matches every text.
  for (; *prefix != '\0'; ++text, ++prefix)
    if (*text != *prefix) return false;
  return true;
}

// The bus's wildcard test: a token that is exactly "*" or ">".
bool HasWildcardToken(const char* name) {
  const char* t = name;
  for (const char* p = name;; ++p) {
    if (*p == '.' || *p == '\0') {
      // Only a token of length 1 can be a wildcard: "GROUP.*.X" is caught at its second token,
      // while "GROUP.A*" passes because the token "A*" has length 2. An empty token passes this
      // test too.
      const size_t n = static_cast<size_t>(p - t);
      if (n == 1 && (*t == '*' || *t == '>')) return true;
      if (*p == '\0') return false;
      t = p + 1;
    }
  }
}

void InstanceDestroy(_Group_Instance_struct* inst);

// Marks out of date every group above `e` up to the nesting limit (levels
// from `level`), each once however many paths lead to it: a breadth-first
// walk, so each is reached at its nearest level.
void InvalidateAncestors(_Group_Entry_struct* e, int level) {
  // The starting entry is not marked by the walk itself; a caller that needs it out of date clears
  // flat_valid on its own.
  std::deque<std::pair<_Group_Entry_struct*, int>> todo{{e, level}};
  std::unordered_set<_Group_Entry_struct*> seen;
  while (!todo.empty()) {
    _Group_Entry_struct* const g = todo.front().first;
    const int at = todo.front().second;
    todo.pop_front();
    // An entry reached at the nesting limit has been marked already but is not climbed from. This
    // bounds the walk even where links form a loop.
    if (g->ups == nullptr || at >= kGroupMaxNesting) continue;
    // The parents are gathered before any of them is touched, so the loop that marks them does not
    // run over the uplink set itself. Parents without the live mark are left out.
    std::vector<_Group_Entry_struct*> parents;
    for (_Group_ItemEntry_struct* item : *g->ups)
      if (item->parent != nullptr && item->parent->mark == kGroupEntryMark) parents.push_back(item->parent);
    g->uplinks = static_cast<int32_t>(g->ups->size());
    for (_Group_Entry_struct* p : parents) {
      // In a diamond, where a group sits under B and C and both sit under D, D is reached twice
      // but marked and queued once.
      if (!seen.insert(p).second) continue;
      _Group_CountWork(&_Group_Work::ancestors);
      p->flat_valid = 0;
      p->flat_failed = 0;
      _Group_Renew(p);
      todo.emplace_back(p, at + 1);
    }
  }
}

// Opening a group.
Group_Err_enum Open(_Group_Instance_struct* inst, _Group_Handle_struct** out, const char* name,
                    const GroupProps& props) {
  // Finds or makes the group's entry, then puts a new handle on it. A new entry starts transient
  // with no references, so that _Group_Entry_Destructor can take it apart on failure; only the
  // successful end counts the handle and clears the transient flag. On failure *out is left alone.
  if (!Group_ValidName(inst, name, GROUP_ITEMTYPE_SUBGROUP)) return GROUP_ERR_NAME_INVALID;
  intptr_t create = 0, exclusive = 0, restore = 0;
  const bool hasCreate = Has(props, GROUP_PROP_CREATE, &create);
  Has(props, GROUP_PROP_EXCLUSIVE, &exclusive);
  Has(props, _GROUP_PROP_RESTORE, &restore);
  _Group_Handle_struct* h =
      static_cast<_Group_Handle_struct*>(std::calloc(1, sizeof(_Group_Handle_struct)));
  if (h == nullptr) return GROUP_ERR_RESOURCE_DEPLETION;
  // Settings are layered: the handle starts from the instance's values and the property list
  // changes single words. A new entry then takes over the handle's result.
  h->depth = inst->depth;
  _Group_ApplyDepth(props, &h->depth);
  h->memory = inst->memory;
  ApplyMemory(props, &h->memory);
  _Group_Entry_struct* e = nullptr;
  inst->groups->Lookup(inst->groups, name, &e, nullptr);
  if (e == nullptr) {
    e = static_cast<_Group_Entry_struct*>(std::calloc(1, sizeof(_Group_Entry_struct)));
    if (e == nullptr) {
      std::free(h);
      return GROUP_ERR_RESOURCE_DEPLETION;
    }
    e->mark = kGroupEntryMark;
    e->instance = inst;
    e->memory = h->memory;
    e->depth = h->depth;
    e->create = Word(create);
    e->exclusive = Word(exclusive);
    e->transient = 1;
    e->identity = ++gNextIdentity;
    // Must equal the bucket count given to the table constructor below, since _Group_Entry_Drop
    // builds its replacement table from this field.
    e->item_buckets = 3;
    e->name = _Group_StrDup(name);
    e->name_length = e->name != nullptr ? static_cast<int32_t>(std::strlen(name)) + 1 : 0;
    e->items = e->name != nullptr ? TableConstructorGroup_Item_Group_ItemEntryPtr(
                                        e->name, _Cmp, _Group_Hash, 3, nullptr)
                                  : nullptr;
    // Strings are layered as well: the instance's first, then those of the list. Adding the entry
    // to the instance's table is the last condition, so a failure in an earlier one leaves no name
    // behind that points at freed memory.
    _Group_PropString_struct ls = ListStrings(props);
    if (e->items == nullptr || _Group_PropString_Copy(&e->strings, &inst->strings) != GROUP_OK ||
        _Group_PropString_Copy(&e->strings, &ls) != GROUP_OK ||
        inst->groups->Add(inst->groups, e->name, e, 0, nullptr) != TABLE_OK) {
      if (e->items != nullptr) e->items->Destructor(&e->items, nullptr);
      _Group_PropString_Free(&e->strings);
      std::free(e->name);
      std::free(e);
      std::free(h);
      return GROUP_ERR_RESOURCE_DEPLETION;
    }
    Group_Err_enum rc = GROUP_OK;
    // A private instance does not subscribe, but its new groups still go through the waiting state
    // and the timer below unless they are restored.
    if (!inst->is_private) rc = _Group_Entry_Subscribe_ryx(e);
    if (rc == GROUP_OK) {
      // A restored group counts as valid at once. Any other group waits under the not-found timer,
      // and a timer that cannot be started is reported as GROUP_ERR_NOT_FOUND.
      if (restore != 0) {
        e->state = kGroupValid;
      } else if (Group_not_found_timer_ryx(e, 1) != GROUP_OK) {
        rc = GROUP_ERR_NOT_FOUND;
      } else {
        e->state = kGroupWaiting;
        // Counts the entries in the waiting state. _Group_Entry_Destructor takes one off if the
        // entry is destroyed while still waiting, so state and counter must change together.
        ++inst->pending;
      }
    }
    if (rc != GROUP_OK) {
      std::free(h);
      _Group_Entry_Destructor(&e);
      return rc;
    }
  } else if (hasCreate && create == 1 && e->state == kGroupWaiting) {
    // accepted
  } else if (hasCreate && create != 0 && exclusive != 0 && restore != 1) {
    // An existing group refuses an exclusive create unless it is a restore. CREATE 1 with
    // EXCLUSIVE 1 on a group that is still waiting is let through by the branch above; the same
    // pair on a valid group ends here.
    std::free(h);
    return GROUP_ERR_ALREADY_EXISTS;
  }
  _Group_PropString_struct ls = ListStrings(props);
  if (_Group_PropString_Copy(&h->strings, &e->strings) != GROUP_OK ||
      _Group_PropString_Copy(&h->strings, &ls) != GROUP_OK) {
    _Group_PropString_Free(&h->strings);
    std::free(h);
    // Only an entry that no handle uses and that is transient, such as one made by this call, goes
    // with the failed handle. An entry in use by others stays.
    if (e->refs == 0 && e->transient) _Group_Entry_Destructor(&e);
    return GROUP_ERR_RESOURCE_DEPLETION;
  }
  h->entry = e;
  h->mark = kGroupHandleMark;
  h->next = inst->handles;
  if (h->next != nullptr) h->next->prev = h;
  inst->handles = h;
  ++inst->handle_count;
  ++inst->handle_changes;
  // The reference belongs to the handle and is given back by Close through
  // _Group_Entry_Destructor.
  ++e->refs;
  e->transient = 0;
  *out = h;
  return GROUP_OK;
}

// Ends a handle and gives back its reference on the entry. The flags destroy and transient count
// only when given is true, and -1 leaves the entry's own value, so InstanceDestroy can pass -1 and
// 1 to set transient alone. The slot is cleared only on success.
Group_Err_enum Close(_Group_Handle_struct** slot, int destroy, int transient, bool given) {
  _Group_Handle_struct* h = *slot;
  if (h == nullptr || h->mark != kGroupHandleMark || h->closing) return GROUP_ERR_HANDLE_INVALID;
  _Group_Entry_struct* e = h->entry;
  if (e == nullptr || e->mark != kGroupEntryMark) return GROUP_ERR_HANDLE_INVALID;
  // Set before anything is taken apart, so a second Close of the same handle is turned away.
  h->closing = 1;
  if (given) {
    if (destroy >= 0) e->destroy = destroy;
    if (transient >= 0) e->transient = transient;
  }
  // The instance is read from the entry now because the entry may be freed at the end of this
  // function.
  _Group_Instance_struct* inst = e->instance;
  if (h->prev != nullptr)
    h->prev->next = h->next;
  else
    inst->handles = h->next;
  if (h->next != nullptr) h->next->prev = h->prev;
  --inst->handle_count;
  ++inst->handle_changes;
  _Group_PropString_Free(&h->strings);
  h->mark = 0;
  std::free(h);
  *slot = nullptr;
  // Frees the entry only if this was its last reference, it is transient and no delivery is
  // running on it; otherwise it stays in the instance's table.
  _Group_Entry_Destructor(&e);
  return GROUP_OK;
}

// The monitor must have been linked and counted, as Group_Monitor does, since the counter is
// lowered without a check.
void UnlinkMonitor(_Group_MonitorHandle_struct* m) {
  _Group_Instance_struct* inst = m->instance;
  if (m->prev != nullptr)
    m->prev->next = m->next;
  else if (inst->monitors == m)
    inst->monitors = m->next;
  if (m->next != nullptr) m->next->prev = m->prev;
  m->next = m->prev = nullptr;
  --inst->monitor_count;
  ++inst->monitor_changes;
}

// Frees a monitor whose callbacks are over.
void MonitorFree(_Group_MonitorHandle_struct* m) {
  // The entry is looked up before the handle is closed further down. Closing can free the entry,
  // so the callback record must be off the entry's list by then.
  _Group_Entry_struct* e = _Group_MonitorEntry(m);
  if (m->info != nullptr) {
    _Group_CallbackInfo_struct* c = m->info;
    if (e != nullptr) {
      if (c->prev != nullptr)
        c->prev->next = c->next;
      else if (e->callbacks == c)
        e->callbacks = c->next;
      if (c->next != nullptr) c->next->prev = c->prev;
      --e->callback_count;
      ++e->callback_changes;
    }
    // An uplink monitor clears the item that holds it and takes the uplink
    // out of the subgroup: the parent no longer follows it.
    if (c->callback == _Group_MonitorUplink && c->closure != nullptr) {
      _Group_ItemEntry_struct* item = static_cast<_Group_ItemEntry_struct*>(c->closure);
      // The item is touched only if it still names this monitor. When the item's own destructor
      // started the cancel, it has already cleared the closure and this whole block is skipped.
      if (item->mark == kGroupItemMark && item->monitor == m) {
        item->monitor = nullptr;
        _Group_Entry_struct* parent = item->group;
        if (e != nullptr && e->mark == kGroupEntryMark && e->items != nullptr &&
            parent != nullptr) {
          _Group_ItemEntry_struct* up = nullptr;
          // An uplink is stored in the subgroup's item table under the parent's name; type and
          // parent are compared because another item could carry that name.
          e->items->Lookup(e->items, parent->name, &up, nullptr);
          if (up != nullptr && up->type == _GROUP_ITEMTYPE_UPLINK && up->parent == parent) {
            // Out of the table first, then freed, so the table never holds a pointer to a dead
            // item.
            e->items->Remove(e->items, parent->name, nullptr, nullptr);
            _Group_ItemEntry_Destructor(up);
          }
          // The walk marks only the groups above its start, so the parent itself has to be marked
          // here.
          parent->flat_valid = 0;
          InvalidateAncestors(parent, 0);
        }
      }
    }
    std::free(c);
    m->info = nullptr;
  }
  UnlinkMonitor(m);
  // Passing false leaves the entry's destroy and transient flags alone; Group_Cancel has already
  // set them if it was asked to.
  if (m->handle != nullptr) Close(&m->handle, -1, -1, false);
  _Group_PropString_Free(&m->strings);
  m->mark = kGroupMonitorDead;
  std::free(m);
}

// Destroying a monitor: one last call, then freed now or when delivery ends.
void MonitorDestructor(_Group_MonitorHandle_struct* m) {
  // The ended flag makes the last call happen at most once. Group_Cancel sets it without a call
  // when a delivery is running, so a monitor cancelled in that way gets none.
  if (m->info != nullptr && !m->ended) {
    m->ended = 1;
    // Held through its last call: a cancel from inside it only marks it.
    const int32_t was = m->in_sync_callback;
    // The earlier value is kept because this can run inside the monitor's first synchronous
    // callback. Restoring it to 1 there makes the test below leave the freeing to Group_Monitor.
    m->in_sync_callback = 1;
    _Group_Call(m->info->callback, m, m->info->closure, nullptr, 1, 0, GROUP_ERR_CANCELLED);
    m->in_sync_callback = was;
  }
  m->ended = 1;
  _Group_Entry_struct* e = _Group_MonitorEntry(m);
  // Something further up the stack still uses the monitor, so it is only marked. Monitor and entry
  // counter change together and once: the freeing is then done by _Group_DestroyPending,
  // _Group_MonitorRelease or Group_Monitor.
  if ((e != nullptr && e->delivery_depth > 0) || m->in_sync_callback) {
    if (!m->destroy_pending) {
      m->destroy_pending = 1;
      if (e != nullptr) ++e->destroy_pending;
    }
    return;
  }
  if (m->destroy_pending && e != nullptr && e->destroy_pending > 0) --e->destroy_pending;
  MonitorFree(m);
}

// Takes the instance down from the outside in: monitors, whose last callbacks still need a whole
// instance, then plain handles, then entries that no handle keeps, and last the strings, the
// transport and the block itself. Callers must make sure that no callback of the instance is
// running.
void InstanceDestroy(_Group_Instance_struct* inst) {
  // Set first because cancelling runs user callbacks: Group_Monitor refuses new monitors from now
  // on, and _Group_Shutdown refuses a nested shutdown.
  inst->shutting_down = 1;
  while (inst->monitors != nullptr) {
    _Group_MonitorHandle_struct* m = inst->monitors;
    // A monitor already marked is freed directly. Group_Cancel would return early for it without
    // unlinking it, and this loop would not end.
    if (m->destroy_pending) {
      MonitorFree(m);
      continue;
    }
    // The cast matters: _Group_ReadProps reads every value as intptr_t, and a plain int would be
    // too narrow for a variable argument on 64-bit platforms.
    Group_Cancel(&m, GROUP_PROP_TRANSIENT, static_cast<intptr_t>(1), GROUP_PROP_EOP);
  }
  while (inst->handles != nullptr) {
    _Group_Handle_struct* h = inst->handles;
    // Setting transient makes the entry go with its last handle instead of staying in the table.
    Close(&h, -1, 1, true);
  }
  if (inst->groups != nullptr) {
    // The entries are collected first because destroying one removes it from the table that is
    // being walked.
    std::vector<_Group_Entry_struct*> rest;
    inst->groups->Traverse(
        inst->groups,
        [](const char**, _Group_Entry_struct** v, void* c) -> int {
          if (v != nullptr) static_cast<std::vector<_Group_Entry_struct*>*>(c)->push_back(*v);
          return TABLE_OK;
        },
        &rest, nullptr, nullptr, nullptr);
    for (_Group_Entry_struct* e : rest) {
      // Destroying one entry may have destroyed another already.
      _Group_Entry_struct* live = nullptr;
      if (inst->groups->Lookup(inst->groups, e->name, &live, nullptr) != TABLE_OK || live != e)
        continue;
      // These two values meet the conditions of _Group_Entry_Destructor, which would otherwise
      // keep an entry that was opened as non-transient.
      e->transient = 1;
      e->refs = 0;
      _Group_Entry_Destructor(&e);
    }
    inst->groups->Destructor(&inst->groups, nullptr);
  }
  _Group_PropString_Free(&inst->strings);
  // The transport goes after the entries, since destroying an entry unsubscribes it and removes
  // its timer.
  Group_Shutdown_ryx(inst);
  inst->initialized = 0;
  inst->mark = 0;
  std::free(inst);
}

}  // namespace

// --- shared steps

void _Group_ApplyDepth(const GroupProps& props, _Group_DepthSettings* d) {
  // Used on top of inherited settings by Group_Initialize, Group_Monitor and Open; words that the
  // list does not name keep their values.
  static const int kKeys[] = {GROUP_PROP_RESOLUTION, GROUP_PROP_SUBGROUPS_REQUIRED,
                              GROUP_PROP_MAX_DEPTH};
  static int32_t _Group_DepthSettings::*const kFields[] = {
      &_Group_DepthSettings::resolution, &_Group_DepthSettings::subgroups_required,
      &_Group_DepthSettings::max_depth};
  ApplyWords(props, kKeys, kFields, _GROUP_PROP_DEPTH_INFO, d);
}

// Reads key and value pairs up to GROUP_PROP_EOP. Each value must be passed at intptr_t width. The
// accepted list ends with 0. On an error the pairs read so far stay in *out, so callers return
// without using them.
Group_Err_enum _Group_ReadProps(va_list ap, const int* accepted, GroupProps* out) {
  for (;;) {
    const int key = va_arg(ap, int);
    if (key == GROUP_PROP_EOP) return GROUP_OK;
    const intptr_t value = va_arg(ap, intptr_t);
    bool ok = false;
    for (const int* a = accepted; *a != 0; ++a)
      if (*a == key) ok = true;
    // Keys 1 to 46 are known, so one outside the accepted list is unsupported for this call;
    // GROUP_PROP_NAME, 18, given to Group_Cancel ends here. Anything else, such as the end marker
    // 47, is invalid.
    if (!ok) return key >= 1 && key <= 46 ? GROUP_ERR_PROP_UNSUPPORTED : GROUP_ERR_PROP_INVALID;
    out->emplace_back(key, value);
  }
}

// Returns null both for null text and when memory runs out, so a caller that must tell them apart
// checks its source first, as _Group_PropString_Copy does. The copy belongs to the caller and is
// released with free.
char* _Group_StrDup(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t n = std::strlen(text) + 1;
  char* p = static_cast<char*>(std::malloc(n));
  if (p != nullptr) std::memcpy(p, text, n);
  return p;
}

// Every string must be null or heap-allocated. The set is left all null with zero lengths, so it
// can be filled or freed again.
void _Group_PropString_Free(_Group_PropString_struct* s) {
  char** all[6] = {&s->separator,      &s->pfx_subgroup, &s->sfx_subgroup,
                   &s->pfx_group_name, &s->pfx_zub,      &s->prefix};
  for (char** p : all) {
    std::free(*p);
    *p = nullptr;
  }
  s->separator_length = s->pfx_subgroup_length = s->sfx_subgroup_length = 0;
  s->pfx_group_name_length = s->pfx_zub_length = s->prefix_length = 0;
}

// Merges rather than replaces: null sources leave the target's string in place. With "," in the
// target and ";" as the only string of the source, the separator becomes ";" with length 1 and the
// other five stay.
Group_Err_enum _Group_PropString_Copy(_Group_PropString_struct* to,
                                      const _Group_PropString_struct* from) {
  char* const* src[6] = {&from->separator,      &from->pfx_subgroup, &from->sfx_subgroup,
                         &from->pfx_group_name, &from->pfx_zub,      &from->prefix};
  char** dst[6] = {&to->separator,      &to->pfx_subgroup, &to->sfx_subgroup,
                   &to->pfx_group_name, &to->pfx_zub,      &to->prefix};
  int32_t* len[6] = {&to->separator_length,      &to->pfx_subgroup_length, &to->sfx_subgroup_length,
                     &to->pfx_group_name_length, &to->pfx_zub_length,      &to->prefix_length};
  for (int i = 0; i < 6; ++i) {
    if (*src[i] == nullptr) continue;
    char* copy = _Group_StrDup(*src[i]);
    if (copy == nullptr) return GROUP_ERR_RESOURCE_DEPLETION;
    // The old string goes only once its copy exists, so running out of memory leaves a valid
    // string here. Strings handled earlier in the loop stay replaced.
    std::free(*dst[i]);
    *dst[i] = copy;
    *len[i] = static_cast<int32_t>(std::strlen(copy));
  }
  return GROUP_OK;
}

void _Group_InvalidateAncestors(_Group_Entry_struct* e) { InvalidateAncestors(e, 0); }

namespace {
std::atomic<uint64_t> gItemsFreed{0};
}  // namespace

// Relaxed order is enough for a plain running count; it says nothing about when other memory
// becomes visible.
uint64_t _Group_ItemsFreed() { return gItemsFreed.load(std::memory_order_relaxed); }

std::atomic<uint64_t> group_table::gEntriesVisited{0};

namespace {
_Group_Work gWork;
}  // namespace

// The three counters are read one after another, so with other threads counting they need not
// belong to the same moment.
_Group_Work _Group_WorkDone() {
  return {__atomic_load_n(&gWork.deliveries, __ATOMIC_RELAXED), __atomic_load_n(&gWork.rebuilds, __ATOMIC_RELAXED),
          __atomic_load_n(&gWork.ancestors, __ATOMIC_RELAXED)};
}

void _Group_CountWork(uint64_t _Group_Work::*counter) {
  __atomic_fetch_add(&(gWork.*counter), 1, __ATOMIC_RELAXED);
}

void _Group_DropFlat(_Group_Entry_struct* e) {
  if (e->flat == nullptr) {
    e->flat_valid = 0;
    e->flat_failed = 0;
    return;
  }
  // The flat entries are separate heap blocks and have to be freed while the table can still be
  // walked; the table itself goes afterwards.
  e->flat->Traverse(
      e->flat,
      [](const char**, _Group_FlatEntry_struct** v, void*) -> int {
        if (v != nullptr) {
          (*v)->mark = 0;
          std::free(*v);
        }
        return TABLE_OK;
      },
      nullptr, nullptr, nullptr, nullptr);
  e->flat->Destructor(&e->flat, nullptr);
  e->flat_valid = 0;
  e->flat_failed = 0;
  delete e->flat_subs;
  e->flat_subs = nullptr;
}

// The set of uplinks is made on first use. A failed allocation becomes false instead of an
// exception leaving this function.
bool _Group_NoteUplink(_Group_Entry_struct* e, _Group_ItemEntry_struct* up) {
  try {
    if (e->ups == nullptr) e->ups = new _Group_Uplinks();
    e->ups->Add(up);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Frees one item and undoes its links on both sides. A subgroup item also removes the matching
// uplink from the subgroup, and an uplink leaves its group's uplink set. The caller must already
// have taken the item out of its table, since nothing here does that.
void _Group_ItemEntry_Destructor(_Group_ItemEntry_struct* item) {
  if (item == nullptr || item->mark != kGroupItemMark) return;
  if (item->type == _GROUP_ITEMTYPE_UPLINK && item->group != nullptr && item->group->ups != nullptr)
    item->group->ups->Remove(item);
  if (item->type == GROUP_ITEMTYPE_SUBGROUP) {
    // Without a live monitor the subgroup cannot be reached, and the step for its uplink is
    // skipped.
    _Group_Entry_struct* sub = _Group_MonitorEntry(item->monitor);
    if (sub != nullptr && sub->items != nullptr && item->group != nullptr) {
      _Group_ItemEntry_struct* up = nullptr;
      sub->items->Lookup(sub->items, item->group->name, &up, nullptr);
      if (up != nullptr && up->type == _GROUP_ITEMTYPE_UPLINK && up->parent == item->group) {
        sub->items->Remove(sub->items, item->group->name, nullptr, nullptr);
        _Group_DropFlat(sub);
        // The recursion stops after one level: what is destroyed here is an uplink, and the branch
        // for subgroups does not run for it.
        _Group_ItemEntry_Destructor(up);
      }
    }
    if (item->monitor != nullptr) {
      _Group_MonitorHandle_struct* m = item->monitor;
      // Item and monitor are parted in both directions before the cancel. The cancel leads to
      // MonitorFree, which would otherwise work on this half-destroyed item through the closure.
      item->monitor = nullptr;
      if (m->mark == kGroupMonitorMark) {
        if (m->info != nullptr) m->info->closure = nullptr;
        Group_Cancel(&m, GROUP_PROP_EOP);
      }
    }
  }
  // The name is held in the item's block (see NewItem).
  if (item->name != reinterpret_cast<char*>(item + 1)) std::free(item->name);
  item->mark = 0;
  std::free(item);
  gItemsFreed.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// Destroys a table of items and the items in it.
void DestroyTable(Table_structGroup_Item_Group_ItemEntryPtr** slot) {
  // The slot is cleared before any item is destroyed. Destroying an item can lead to code that
  // looks things up through the entry's table pointer, and the null there makes it skip the
  // lookup.
  Table_structGroup_Item_Group_ItemEntryPtr* t = *slot;
  if (t == nullptr) return;
  *slot = nullptr;
  std::vector<_Group_ItemEntry_struct*> all;
  group_table::ForEach(t, [&](_Group_ItemEntry_struct* item) {
    all.push_back(item);
    return true;
  });
  t->Destructor(&t, nullptr);
  for (_Group_ItemEntry_struct* item : all) _Group_ItemEntry_Destructor(item);
}

}  // namespace

void _Group_Entry_DropKept(_Group_Entry_struct* e) { DestroyTable(&e->kept); }

void _Group_DropIndexes(_Group_Entry_struct* e) {
  delete e->indexes;
  e->indexes = nullptr;
}

// Empties an entry that is about to be freed, uplinks included. Compare _Group_Entry_Drop, which
// keeps the uplinks because the entry lives on.
void _Group_Entry_Contents_Destructor(_Group_Entry_struct* e) {
  _Group_Renew(e);
  if (e->items != nullptr) {
    // Ancestors that flattened this group's names flatten again when asked.
    InvalidateAncestors(e, 0);
    // Has to follow the walk above: destroying uplink items removes them from the set that the
    // walk climbs through.
    DestroyTable(&e->items);
  }
  delete e->ups;
  e->ups = nullptr;
  _Group_Entry_DropKept(e);
  _Group_Entry_ClearSkipped(e);
  e->known = kGroupKnownNever;
  _Group_DropFlat(e);
  Group_Unsubscribe_ryx(e);
  _Group_RemoveTimer_ryx(e, 0);
}

// Drops a group's contents but keeps the entry and its uplinks, so parents stay linked to it.
// Contents that were current are set aside in kept.
void _Group_Entry_Drop(_Group_Entry_struct* e) {
  _Group_Renew(e);
  // Ancestors that flattened this group's names flatten again when asked.
  InvalidateAncestors(e, 0);
  if (e->items != nullptr) {
    // The uplinks move to a table of their own; what the old table then
    // holds is kept aside while the contents were current, else destroyed.
    Table_structGroup_Item_Group_ItemEntryPtr* old = e->items;
    std::vector<_Group_ItemEntry_struct*> uplinks;
    group_table::ForEach(old, [&](_Group_ItemEntry_struct* item) {
      if (item->type == _GROUP_ITEMTYPE_UPLINK) uplinks.push_back(item);
      return true;
    });
    Table_structGroup_Item_Group_ItemEntryPtr* fresh = TableConstructorGroup_Item_Group_ItemEntryPtr(
        e->name, _Cmp, _Group_Hash, e->item_buckets > 0 ? e->item_buckets : 3, nullptr);
    bool moved = fresh != nullptr;
    // The uplinks are added to the new table before any leaves the old one. If an add fails, the
    // old table is still whole and the new one can be thrown away without touching the items.
    for (size_t i = 0; moved && i < uplinks.size(); ++i)
      moved = fresh->Add(fresh, uplinks[i]->name, uplinks[i], 0, nullptr) == TABLE_OK;
    if (moved) {
      for (_Group_ItemEntry_struct* up : uplinks) old->Remove(old, up->name, nullptr, nullptr);
      e->items = fresh;
      // Only current contents replace what is kept. After a first drop of a and b, kept holds
      // both; a second drop before new contents arrive finds the state already at kept, destroys
      // the remaining table and leaves a and b alone.
      if (e->known == kGroupKnownCurrent) {
        _Group_Entry_DropKept(e);
        e->kept = old;
        e->known = kGroupKnownKept;
      } else {
        DestroyTable(&old);
      }
    } else {
      // No room for a second table: every item but the uplinks goes, and
      // nothing is kept, so revokes read the group as unknown.
      if (fresh != nullptr) fresh->Destructor(&fresh, nullptr);
      // Collected first because removing items during the walk would change the table under it.
      std::vector<_Group_ItemEntry_struct*> gone;
      group_table::ForEach(old, [&](_Group_ItemEntry_struct* item) {
        if (item->type != _GROUP_ITEMTYPE_UPLINK) gone.push_back(item);
        return true;
      });
      for (_Group_ItemEntry_struct* item : gone) {
        old->Remove(old, item->name, nullptr, nullptr);
        _Group_ItemEntry_Destructor(item);
      }
      _Group_Entry_DropKept(e);
      e->known = kGroupKnownNever;
    }
  } else if (e->known == kGroupKnownCurrent) {
    // There is no table to set aside, so the contents cannot count as known any longer.
    e->known = kGroupKnownNever;
  }
  _Group_DropFlat(e);
  Group_Unsubscribe_ryx(e);
  _Group_RemoveTimer_ryx(e, 0);
}

// Gives back one reference and frees the entry only when none is left, it is transient and no
// delivery runs on it. With 2 references it goes to 1 and returns GROUP_OK, leaving *slot set.
// With no references it destroys without counting down, which Open and InstanceDestroy rely on.
Group_Err_enum _Group_Entry_Destructor(_Group_Entry_struct** slot) {
  _Group_Entry_struct* e = *slot;
  if (e == nullptr || e->mark != kGroupEntryMark) return GROUP_ERR_HANDLE_INVALID;
  if (e->refs > 0) --e->refs;
  // With its last handle gone nobody reads the group through an index.
  if (e->refs == 0) _Group_DropIndexes(e);
  // A non-transient entry without handles stays in the instance's table, so a later Open by the
  // same name finds it again.
  if (e->refs > 0 || !e->transient || e->delivery_depth > 0) return GROUP_OK;
  _Group_Instance_struct* inst = e->instance;
  if (e->state == kGroupWaiting && inst->pending > 0) --inst->pending;
  e->state = kGroupMissing;
  _Group_Entry_Contents_Destructor(e);
  _Group_Entry_struct* found = nullptr;
  // Removed only if the table really holds this entry under the name. The name is freed after
  // this, as the removal still needs it.
  if (inst->groups != nullptr &&
      inst->groups->Lookup(inst->groups, e->name, &found, nullptr) == TABLE_OK && found == e)
    inst->groups->Remove(inst->groups, e->name, nullptr, nullptr);
  _Group_PropString_Free(&e->strings);
  std::free(e->name);
  e->mark = kGroupEntryDead;
  std::free(e);
  *slot = nullptr;
  return GROUP_OK;
}

// Calls a user callback with a property list built from the non-zero arguments. These are packed
// from the front, because a reader stops at the first GROUP_PROP_EOP: with sync 0, myUpdate 1 and
// an error, the keys are MY_UPDATE, ASYNC_ERROR, EOP.
Group_Err_enum _Group_Call(Group_Callback cb, _Group_MonitorHandle_struct* m, void* closure,
                           _Group_MsgHandle_struct* msg, int sync, int myUpdate,
                           Group_Err_enum error) {
  if (cb == nullptr) return GROUP_OK;
  int k[3] = {GROUP_PROP_EOP, GROUP_PROP_EOP, GROUP_PROP_EOP};
  intptr_t v[3] = {0, 0, 0};
  int n = 0;
  if (sync) {
    k[n] = GROUP_PROP_SYNC_CALLBACK;
    v[n++] = 1;
  }
  if (myUpdate) {
    k[n] = GROUP_PROP_MY_UPDATE;
    v[n++] = 1;
  }
  if (error != GROUP_OK) {
    k[n] = GROUP_PROP_ASYNC_ERROR;
    v[n++] = error;
  }
  // Taken from the monitor beforehand, since m may be gone when the callback returns. The instance
  // stays, because _Group_Shutdown refuses while calls_running is above zero.
  _Group_Instance_struct* const inst = m != nullptr ? m->instance : nullptr;
  if (inst != nullptr) ++inst->calls_running;
  const Group_Err_enum r = cb(m, closure, msg, k[0], v[0], k[1], v[1], k[2], v[2], GROUP_PROP_EOP);
  if (inst != nullptr) --inst->calls_running;
  return r;
}

// --- exported calls

extern "C" {

uint32_t _Group_Hash(const char* name) { return name == nullptr ? 0 : GroupHashOf(name); }

const char* Group_ErrString(int value) {
  return value >= 0 && value <= 34 ? kErrTexts[value] : "<unknown>";
}

const char* Group_Prop_String(int value) {
  return value >= 0 && value <= 47 ? kPropTexts[value] : "<unknown>";
}

// A switch rather than a table, as the values jump from 4 to 255.
const char* Group_ItemType_String(int value) {
  switch (value) {
    case 0:
      return "GROUP_ITEMTYPE_NONE";
    case 1:
      return "GROUP_ITEMTYPE_TERMINAL";
    case 2:
      return "GROUP_ITEMTYPE_SUBGROUP";
    case 3:
      return "GROUP_ITEMTYPE_ITEM";
    case 4:
      return "_GROUP_ITEMTYPE_UPLINK";
    case 255:
      return "_GROUP_ITEMTYPE_ANY";
    case 256:
      return "_GROUP_ITEMTYPE_ZZZ";
    default:
      return "<unknown>";
  }
}

const char* Group_ItemStatus_String(int value) {
  switch (value) {
    case 0:
      return "GROUP_ITEMSTATUS_NONE";
    case 1:
      return "GROUP_ITEMSTATUS_ADDED";
    case 2:
      return "GROUP_ITEMSTATUS_OLD";
    case 3:
      return "GROUP_ITEMSTATUS_CURRENT";
    case 4:
      return "GROUP_ITEMSTATUS_REMOVED";
    case 255:
      return "GROUP_ITEMSTATUS_ANY";
    case 256:
      return "_GROUP_ITEMSTATUS_ZZZ";
    default:
      return "<unknown>";
  }
}

// Returns 1 for a usable name and 0 otherwise. Null names and types other than subgroup, terminal
// and item are refused. Without an instance, or without its strings, the built-in prefixes apply.
int Group_ValidName(_Group_Instance_struct* inst, const char* name, int type) {
  if (name == nullptr) return 0;
  if (type == GROUP_ITEMTYPE_SUBGROUP) {
    const char* prefix =
        inst != nullptr && inst->strings.prefix != nullptr ? inst->strings.prefix : "GROUP.";
    if (!StartsWith(name, prefix)) return 0;
    // The longest subgroup name accepted has 499 characters.
    if (std::strlen(name) >= 500) return 0;
    return HasWildcardToken(name) ? 0 : 1;
  }
  if (type == GROUP_ITEMTYPE_TERMINAL || type == GROUP_ITEMTYPE_ITEM) {
    const char* zub =
        inst != nullptr && inst->strings.pfx_zub != nullptr ? inst->strings.pfx_zub : "@";
    // Names that begin with this prefix are refused as plain items: with "@", the name "@x" fails
    // and "x" passes. An empty prefix would match every name, so it is tested first and turns the
    // rule off.
    return *zub != '\0' && StartsWith(name, zub) ? 0 : 1;
  }
  return 0;
}

// The caller's pointer must be null on entry and is set only on full success, so a live instance
// is not overwritten.
Group_Err_enum Group_Initialize(_Group_Instance_struct** out, ...) {
  if (out == nullptr || *out != nullptr) return GROUP_ERR_ARGUMENT_INVALID;
  static const int kAccepted[] = {GROUP_PROP_RESOLUTION,
                                  GROUP_PROP_SUBGROUPS_REQUIRED,
                                  GROUP_PROP_MAX_DEPTH,
                                  _GROUP_PROP_DEPTH_INFO,
                                  GROUP_PROP_MEMORY_CHECK,
                                  GROUP_PROP_MEMORY_PRINT,
                                  GROUP_PROP_MEMORY_USER,
                                  _GROUP_PROP_MEMORY_INFO,
                                  GROUP_PROP_PRIVATE,
                                  GROUP_PROP_SEPARATOR,
                                  GROUP_PROP_PFX_SUBGROUP,
                                  GROUP_PROP_SFX_SUBGROUP,
                                  _GROUP_PROP_STRING_INFO,
                                  _GROUP_PROP_CYCLE_DEBUG,
                                  _GROUP_PROP_MOX_DEBUG,
                                  _GROUP_PROP_USE_RYX,
                                  0};
  GroupProps props;
  va_list ap;
  va_start(ap, out);
  Group_Err_enum rc = _Group_ReadProps(ap, kAccepted, &props);
  va_end(ap);
  if (rc != GROUP_OK) return rc;
  intptr_t ryx = 0;
  // Refused only when a session is given explicitly as zero. Without the property the instance
  // goes on with a null session.
  if (Has(props, _GROUP_PROP_USE_RYX, &ryx) && ryx == 0) return _GROUP_ERR_NO_RYX_SESSION;
  _Group_Instance_struct* inst =
      static_cast<_Group_Instance_struct*>(std::calloc(1, sizeof(_Group_Instance_struct)));
  if (inst == nullptr) return GROUP_ERR_RESOURCE_DEPLETION;
  inst->mark = kGroupInstanceMark;
  std::memcpy(&inst->depth, kDefaultDepth, sizeof inst->depth);
  _Group_ApplyDepth(props, &inst->depth);
  ApplyMemory(props, &inst->memory);
  intptr_t v = 0;
  if (Has(props, GROUP_PROP_PRIVATE, &v)) inst->is_private = Word(v);
  if (Has(props, _GROUP_PROP_CYCLE_DEBUG, &v)) inst->cycle_debug = Word(v);
  if (Has(props, _GROUP_PROP_MOX_DEBUG, &v)) inst->mox_debug = Word(v);
  inst->ryx = reinterpret_cast<ryx_Session>(ryx);
  _Group_PropString_struct ls = ListStrings(props);
  inst->groups = TableConstructorGroup_Name_Group_EntryPtr("group", _Cmp, _Group_Hash, 31, nullptr);
  inst->initialized = 1;
  if (SetDefaultStrings(&inst->strings) != GROUP_OK ||
      _Group_PropString_Copy(&inst->strings, &ls) != GROUP_OK || inst->groups == nullptr) {
    if (inst->groups != nullptr) inst->groups->Destructor(&inst->groups, nullptr);
    _Group_PropString_Free(&inst->strings);
    std::free(inst);
    return GROUP_ERR_RESOURCE_DEPLETION;
  }
  rc = Group_Initialize_ryx(inst);
  if (rc != GROUP_OK) return rc;  // the transport destroyed the instance
  inst->user_id = static_cast<uint32_t>(getuid());
  inst->process_id = static_cast<uint32_t>(getpid());
  inst->host_id = static_cast<uint32_t>(mox_get_hostid());
  *out = inst;
  return GROUP_OK;
}

// Used by the transport when its buffers cannot be made.
extern "C++" void _Group_Instance_Destroy(_Group_Instance_struct* inst) { InstanceDestroy(inst); }

// The memory properties are checked for validity but do not change what the shutdown does. The
// caller's pointer is cleared only on success.
Group_Err_enum _Group_Shutdown(_Group_Instance_struct** slot, ...) {
  if (slot == nullptr || !InstanceLive(*slot)) return GROUP_ERR_INSTANCE_INVALID;
  static const int kAccepted[] = {GROUP_PROP_MEMORY_CHECK,  GROUP_PROP_MEMORY_PRINT,
                                  GROUP_PROP_MEMORY_USER,   _GROUP_PROP_MEMORY_INFO,
                                  _GROUP_PROP_MEMORY_CLEAN, 0};
  GroupProps props;
  va_list ap;
  va_start(ap, slot);
  Group_Err_enum rc = _Group_ReadProps(ap, kAccepted, &props);
  va_end(ap);
  if (rc != GROUP_OK) return rc;
  // Asked from inside one of its own callbacks or walks: the caller still
  // holds the monitor, the entry or the delivery it is in. Refused, nothing
  // changed; a shutdown once that call has returned succeeds.
  if ((*slot)->calls_running > 0 || (*slot)->shutting_down) return GROUP_ERR_PENDING;
  InstanceDestroy(*slot);
  *slot = nullptr;
  return GROUP_OK;
}

// Opens the group and links a monitor to it. If the group's state is already settled and
// synchronous calls are on, which is the default, the callback runs before this returns. Without a
// callback the monitor merely holds the group open.
Group_Err_enum Group_Monitor(_Group_Instance_struct* inst, _Group_MonitorHandle_struct** out,
                             Group_Callback callback, void* closure, const char* name, ...) {
  if (!InstanceLive(inst) || inst->shutting_down) return GROUP_ERR_INSTANCE_INVALID;
  if (out == nullptr || *out != nullptr) return GROUP_ERR_HANDLE_INVALID;
  if (!Group_ValidName(inst, name, GROUP_ITEMTYPE_SUBGROUP)) return GROUP_ERR_NAME_INVALID;
  static const int kAccepted[] = {GROUP_PROP_CREATE,
                                  GROUP_PROP_EXCLUSIVE,
                                  GROUP_PROP_RESOLUTION,
                                  GROUP_PROP_SYNC_CALLBACK,
                                  GROUP_PROP_SUBGROUPS_REQUIRED,
                                  GROUP_PROP_MAX_DEPTH,
                                  _GROUP_PROP_DEPTH_INFO,
                                  _GROUP_PROP_RESTORE,
                                  GROUP_PROP_DESTROY,
                                  GROUP_PROP_TRANSIENT,
                                  0};
  GroupProps props;
  va_list ap;
  va_start(ap, name);
  Group_Err_enum rc = _Group_ReadProps(ap, kAccepted, &props);
  va_end(ap);
  if (rc != GROUP_OK) return rc;
  intptr_t sync = 1;
  Has(props, GROUP_PROP_SYNC_CALLBACK, &sync);
  _Group_MonitorHandle_struct* m = static_cast<_Group_MonitorHandle_struct*>(
      std::calloc(1, sizeof(_Group_MonitorHandle_struct)));
  if (m == nullptr) return GROUP_ERR_RESOURCE_DEPLETION;
  m->instance = inst;
  m->depth = inst->depth;
  _Group_ApplyDepth(props, &m->depth);
  m->memory = inst->memory;
  if (callback != nullptr) {
    m->info = static_cast<_Group_CallbackInfo_struct*>(
        std::calloc(1, sizeof(_Group_CallbackInfo_struct)));
    if (m->info == nullptr) {
      std::free(m);
      return GROUP_ERR_RESOURCE_DEPLETION;
    }
    m->info->monitor = m;
    m->info->callback = callback;
    m->info->closure = closure;
    // Forwarding: the most recent monitor of the same group with a callback.
    for (_Group_MonitorHandle_struct* o = inst->monitors; o != nullptr; o = o->next) {
      // New monitors go to the head of the list, so the first one with this name is the newest.
      // The search ends there either way; if it has no callback, the forward fields stay null.
      _Group_Entry_struct* oe = _Group_MonitorEntry(o);
      if (oe != nullptr && std::strcmp(oe->name, name) == 0) {
        if (o->info != nullptr) {
          m->info->forward = o->info->callback;
          m->info->forward_closure = o->info->closure;
        }
        break;
      }
    }
  }
  rc = Open(inst, &m->handle, name, props);
  if (rc != GROUP_OK) {
    std::free(m->info);
    std::free(m);
    return rc;
  }
  _Group_PropString_Copy(&m->strings, &m->handle->strings);
  m->mark = kGroupMonitorMark;
  m->next = inst->monitors;
  if (m->next != nullptr) m->next->prev = m;
  inst->monitors = m;
  ++inst->monitor_count;
  ++inst->monitor_changes;
  _Group_Entry_struct* e = m->handle->entry;
  if (e->delivery_depth > 0) {
    // A monitor made while its group is being delivered is refused. Its callback record is not on
    // the entry's list yet, so it is freed here and cleared; MonitorFree would otherwise unlink it
    // and lower a count it was never part of.
    std::free(m->info);
    m->info = nullptr;
    MonitorFree(m);
    return GROUP_ERR_INTERNAL_ERROR;
  }
  if (m->info != nullptr) {
    m->info->next = e->callbacks;
    if (e->callbacks != nullptr) e->callbacks->prev = m->info;
    e->callbacks = m->info;
    ++e->callback_count;
    ++e->callback_changes;
  }
  *out = m;
  // A waiting group makes no call here. The output pointer is already set, so the callback can
  // cancel its own monitor through it.
  if (m->info != nullptr && sync != 0 && e->state != kGroupWaiting) {
    _Group_MsgHandle_struct msg = {m, e->name, {0, 0}};
    m->in_sync_callback = 1;
    Group_Err_enum r = e->state == kGroupValid ? _Group_Call(m->info->callback, m, m->info->closure,
                                                             &msg, 1, 0, GROUP_OK)
                                               : _Group_Call(m->info->callback, m, m->info->closure,
                                                             nullptr, 1, 0, GROUP_ERR_NOT_FOUND);
    m->in_sync_callback = 0;
    if (m->destroy_pending) {
      // Cancelled by its own callback.
      _Group_Entry_struct* me = _Group_MonitorEntry(m);
      if (me != nullptr && me->destroy_pending > 0) --me->destroy_pending;
      MonitorFree(m);
      // Already null if the callback cancelled through this same pointer; this covers a cancel
      // through a copy of it.
      if (*out == m) *out = nullptr;
      return r != GROUP_OK ? r : GROUP_ERR_CANCELLED;
    }
    // An error from the first call refuses the monitor. The destructor still makes the last call
    // with GROUP_ERR_CANCELLED, so the closure must be valid until then.
    if (r != GROUP_OK) {
      *out = nullptr;
      MonitorDestructor(m);
      return r;
    }
  }
  return GROUP_OK;
}

Group_Err_enum Group_Cancel(_Group_MonitorHandle_struct** slot, ...) {
  if (slot == nullptr || *slot == nullptr || (*slot)->mark != kGroupMonitorMark)
    return GROUP_ERR_HANDLE_INVALID;
  static const int kAccepted[] = {GROUP_PROP_DESTROY,
                                  GROUP_PROP_TRANSIENT,
                                  GROUP_PROP_MEMORY_CHECK,
                                  GROUP_PROP_MEMORY_PRINT,
                                  GROUP_PROP_MEMORY_USER,
                                  _GROUP_PROP_MEMORY_INFO,
                                  0};
  GroupProps props;
  va_list ap;
  va_start(ap, slot);
  Group_Err_enum rc = _Group_ReadProps(ap, kAccepted, &props);
  va_end(ap);
  if (rc != GROUP_OK) return rc;
  // The caller's pointer is cleared before any callback can run, so the handle cannot be cancelled
  // again through it.
  _Group_MonitorHandle_struct* m = *slot;
  *slot = nullptr;
  _Group_Entry_struct* e = _Group_MonitorEntry(m);
  intptr_t destroy = 0, transient = 0;
  const bool hasDestroy = Has(props, GROUP_PROP_DESTROY, &destroy);
  const bool hasTransient = Has(props, GROUP_PROP_TRANSIENT, &transient);
  Group_Err_enum result = GROUP_OK;
  if (e != nullptr) {
    if (hasDestroy) e->destroy = Word(destroy);
    if (hasTransient) e->transient = Word(transient);
    // DESTROY with the value 1 also makes the entry transient and, outside private instances, goes
    // to the transport. A failure there is returned, but the monitor is cancelled all the same.
    if (hasDestroy && destroy == 1) {
      e->transient = 1;
      if (!e->instance->is_private) result = Group_Cancel_ryx(e->instance, e);
    }
    // During a delivery the callback list is in use, so the monitor is only marked. Setting ended
    // here also means that it gets no last call.
    if (e->delivery_depth > 0) {
      m->ended = 1;
      if (!m->destroy_pending) {
        m->destroy_pending = 1;
        ++e->destroy_pending;
      }
      return result;
    }
  }
  if (m->destroy_pending) return result;
  MonitorDestructor(m);
  return result;
}

// Destroys every destroy-pending monitor of an entry's callback list.
extern "C++" void _Group_DestroyPending(_Group_Entry_struct* e) {
  // The extra reference keeps the entry alive while freed monitors close their handles. It is
  // taken off at the end without the destructor, so the entry still exists on return even if its
  // last handle went here.
  ++e->refs;
  int32_t held = 0;
  for (_Group_CallbackInfo_struct* c = e->callbacks; c != nullptr;) {
    // Read before the record can be freed together with its monitor.
    _Group_CallbackInfo_struct* next = c->next;
    _Group_MonitorHandle_struct* m = c->monitor;
    // A monitor that a call still holds (its sync callback, a walk) is
    // freed when that call lets it go.
    if (m->destroy_pending && m->in_sync_callback)
      ++held;
    else if (m->destroy_pending)
      MonitorFree(m);
    c = next;
  }
  // Counted afresh: only monitors that some call still holds remain pending.
  e->destroy_pending = held;
  --e->refs;
}

// Pins a monitor while a caller works with it: a cancel then only marks it, and the instance
// cannot be shut down. The value returned must go to the matching _Group_MonitorRelease.
extern "C++" int32_t _Group_MonitorHold(_Group_MonitorHandle_struct* m) {
  ++m->instance->calls_running;
  const int32_t was = m->in_sync_callback;
  m->in_sync_callback = 1;
  return was;
}

extern "C++" void _Group_MonitorRelease(_Group_MonitorHandle_struct* m, int32_t was) {
  --m->instance->calls_running;
  m->in_sync_callback = was;
  // With nested holds the inner one got 1 and leaves here; the outer one got 0 and does the
  // freeing. After that release the monitor may be gone, so the caller must not use it again.
  if (was || !m->destroy_pending) return;
  _Group_Entry_struct* e = _Group_MonitorEntry(m);
  // A delivery of its group that is running frees it when it ends.
  if (e != nullptr && e->delivery_depth > 0) return;
  if (e != nullptr && e->destroy_pending > 0) --e->destroy_pending;
  MonitorFree(m);
}

void* Group_Alloc(_Group_Instance_struct* inst, size_t size, const char* file, int line, ...) {
  (void)inst;
  (void)file;
  (void)line;
  static const int kAccepted[] = {GROUP_PROP_MEMORY_CHECK, GROUP_PROP_MEMORY_PRINT,
                                  GROUP_PROP_MEMORY_USER, _GROUP_PROP_MEMORY_INFO, 0};
  GroupProps props;
  va_list ap;
  va_start(ap, line);
  Group_Err_enum rc = _Group_ReadProps(ap, kAccepted, &props);
  va_end(ap);
  if (rc != GROUP_OK) return nullptr;
  // The block is zeroed, and a size of 0 becomes 1 byte, so null means a refused property or no
  // memory.
  return std::calloc(1, size == 0 ? 1 : size);
}

Group_Err_enum Group_Free(void** slot, const char* file, int line, ...) {
  (void)file;
  static const int kAccepted[] = {GROUP_PROP_MEMORY_CHECK, GROUP_PROP_MEMORY_PRINT,
                                  GROUP_PROP_MEMORY_USER, _GROUP_PROP_MEMORY_INFO, 0};
  GroupProps props;
  va_list ap;
  va_start(ap, line);
  Group_Err_enum rc = _Group_ReadProps(ap, kAccepted, &props);
  va_end(ap);
  if (rc != GROUP_OK) return rc;
  if (slot == nullptr) return GROUP_ERR_ARGUMENT_INVALID;
  _Group_MemorySettings m = {0, 0, 0};
  ApplyMemory(props, &m);
  // Only with MEMORY_USER set to 1 is a null block an error. Otherwise it passes, as free accepts
  // null.
  if (m.user == 1 && *slot == nullptr) return GROUP_ERR_ARGUMENT_INVALID;
  std::free(*slot);
  *slot = nullptr;
  return GROUP_OK;
}

Group_Err_enum Group_MemoryCheck(_Group_Instance_struct* inst, ...) {
  static const int kAccepted[] = {GROUP_PROP_MEMORY_CHECK, GROUP_PROP_MEMORY_PRINT,
                                  GROUP_PROP_MEMORY_USER, _GROUP_PROP_MEMORY_INFO, 0};
  GroupProps props;
  va_list ap;
  va_start(ap, inst);
  _Group_ReadProps(ap, kAccepted, &props);
  va_end(ap);
  return GROUP_OK;
}

}  // extern "C"
