// Permission records: their permission sets and entitlements, the chains
// of records through group links, resets, drops and change reports.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "busclient/ryx_evm.h"
#include "ea/ea_group_index.h"
#include "ea/ea_lib_int.h"
#include "mox/MoxOutput.h"

namespace {

char* Dup(const char* text) {
  const size_t n = std::strlen(text);
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (out != nullptr) std::memcpy(out, text, n + 1);
  return out;
}

int32_t g_next_reference = 0;

// The change report proper: the library's counter and callback, then each
// cache whose chain holds the record.
void Notify(_Ea_Record_struct* record, int code);

// Says once (until its values are read whole again) that an entitlement's
// condition holds group values that could not be read.
void TellConditionDamage(_Ea_Entitlement_struct* e) {
  if (e->damage_told) return;
  e->damage_told = 1;
  const _Ea_Record_struct* r = e->set != nullptr ? e->set->record : nullptr;
  MoxOutput.Err(
      "Entitlements: group values in a condition of record %s (%.64s) could not be read; "
      "decisions that evaluate it are refused until they are read whole\n",
      r != nullptr && r->name != nullptr ? r->name : "", e->cbe != nullptr ? e->cbe : "");
}

void FreeEntitlement(_Ea_Entitlement_struct* e) {
  // Marked dead first: the monitor's last call during its cancel only ends it.
  e->magic = 0;
  if (e->spec._type == ENTL_GROUP && e->spec._low_value.monitor != nullptr) {
    _Group_MonitorHandle_struct* m =
        static_cast<_Group_MonitorHandle_struct*>(e->spec._low_value.monitor);
    e->spec._low_value.monitor = nullptr;
    Group_Cancel(&m, GROUP_PROP_EOP);
  }
  if (e->cbe_list != nullptr) _EaCBE_Free(&e->cbe_list);
  std::free(e->cbe);
  std::free(e->scope);
  _Ea_SpecValues_Free_Contents(&e->spec);
  if (e->cbe_cache != nullptr) {
    e->cbe_cache->entitlement = nullptr;
    _Ea_CBECache_Unref(e->cbe_cache);
  }
  std::free(e);
}

void FreeSets(_Ea_RecordPerm_struct* sets) {
  for (_Ea_RecordPerm_struct* s = sets; s != nullptr;) {
    _Ea_RecordPerm_struct* next = s->next;
    for (_Ea_Entitlement_struct* e = s->entitlements; e != nullptr;) {
      _Ea_Entitlement_struct* en = e->next;
      FreeEntitlement(e);
      e = en;
    }
    std::free(s->service);
    std::free(s->method);
    s->magic = 0;
    std::free(s);
    s = next;
  }
}

void FreeRecord(_Ea_Record_struct* r) {
  FreeSets(r->sets);
  FreeSets(r->retired);
  _Ea_Record_Unsubscribe_ryx(r);
  if (r->timer != nullptr && r->session != nullptr) ryxevm_RemoveTimer(r->session, r->timer);
  _Ea_Lib_struct* lib = r->library;
  if (lib != nullptr) {
    if (r->lib_prev != nullptr)
      r->lib_prev->lib_next = r->lib_next;
    else if (lib->records == r)
      lib->records = r->lib_next;
    if (r->lib_next != nullptr) r->lib_next->lib_prev = r->lib_prev;
  }
  std::free(r->name);
  std::free(r->group);
  std::free(r->mnemonic);
  std::free(r->subject);
  std::memset(r, 0, sizeof *r);
  std::free(r);
}

// Whether `target` is on the chain that starts at `start` (a chain longer
// than the bound counts as containing it).
bool ChainHas(const _Ea_Record_struct* start, const _Ea_Record_struct* target) {
  int n = 0;
  for (const _Ea_Record_struct* r = start; r != nullptr; r = r->next) {
    if (r == target || ++n > kEaMaxChain) return true;
  }
  return false;
}

int ChainLength(const _Ea_Record_struct* start) {
  int n = 0;
  for (const _Ea_Record_struct* r = start; r != nullptr && n <= kEaMaxChain; r = r->next) ++n;
  return n;
}

uint32_t Sum(const char* service) {
  uint32_t sum = 0;
  for (int i = 0; i < 4 && service[i] != '\0'; ++i) sum += static_cast<unsigned char>(service[i]);
  return sum;
}

}  // namespace

_Ea_Record_struct* _Ea_Record_Find(_Ea_Lib_struct* lib, const char* name) {
  if (lib == nullptr || name == nullptr) return nullptr;
  for (_Ea_Record_struct* r = lib->records; r != nullptr; r = r->lib_next)
    if (std::strcmp(r->name, name) == 0) return r;
  return nullptr;
}

Ea_Errorcode_enum _Ea_Record_Create(_Ea_Lib_struct* lib, _Ea_Record_struct** out,
                                    const char* name) {
  if (lib == nullptr || out == nullptr) return EA_ERR_BAD_PARAM;
  if (name == nullptr || *name == '\0') name = "*";
  _Ea_Record_struct* r = _Ea_Record_Find(lib, name);
  if (r != nullptr) {
    ++r->refs;
    *out = r;
    return EA_OK;
  }
  return _Ea_Record_Init_ryx(lib, out, name);
}

void _Ea_Record_Destroy(_Ea_Record_struct** link, int chain) {
  if (link == nullptr || *link == nullptr) return;
  _Ea_Record_struct* r = *link;
  if (chain) {
    *link = nullptr;
    while (r != nullptr) {
      if (--r->refs > 0) break;
      _Ea_Record_struct* next = r->next;
      r->next = nullptr;
      FreeRecord(r);
      r = next;
    }
    return;
  }
  _Ea_Record_struct* next = r->next;
  *link = next;
  if (--r->refs > 0) {
    // The record stays named elsewhere with its own link to next.
    if (next != nullptr) ++next->refs;
    return;
  }
  r->next = nullptr;  // its reference on next moved to the link
  FreeRecord(r);
}

void _Ea_Record_Hold(_Ea_Record_struct* record) {
  ++record->refs;
  ++record->walks;
}

void _Ea_Record_Let(_Ea_Record_struct* record) {
  if (--record->walks == 0 && record->retired != nullptr) {
    _Ea_RecordPerm_struct* retired = record->retired;
    record->retired = nullptr;
    FreeSets(retired);
  }
  _Ea_Record_Destroy(&record, 1);
}

_Ea_Record_struct* _Ea_Record_HoldNext(_Ea_Record_struct* record, int chain) {
  _Ea_Record_struct* next = chain ? record->next : record->lib_next;
  if (next != nullptr) _Ea_Record_Hold(next);
  _Ea_Record_Let(record);
  return next;
}

void _Ea_Record_FreeAll(_Ea_Lib_struct* lib) {
  while (lib->records != nullptr) {
    _Ea_Record_struct* r = lib->records;
    r->next = nullptr;
    FreeRecord(r);
  }
}

namespace {

// Whether the chain from `from` runs through its own group records only
// (each the group its predecessor names) and then reaches `target`.
bool GroupsLeadTo(const _Ea_Record_struct* from, const _Ea_Record_struct* target) {
  const _Ea_Record_struct* p = from;
  for (int n = 0; p->next != target; ++n) {
    if (n > kEaMaxChain || p->next == nullptr || p->group == nullptr ||
        std::strcmp(p->next->name, p->group) != 0)
      return false;
    p = p->next;
  }
  return true;
}

// Whether naming `name` as the group of the record `from` would make the
// group links loop: the groups named from `name` on lead back to `from`
// (a line of groups longer than a chain may be counts as a loop too).
bool GroupsLoop(_Ea_Lib_struct* lib, const char* from, const char* name) {
  const char* at = name;
  for (int n = 0; at != nullptr; ++n) {
    if (n > kEaMaxChain || std::strcmp(at, from) == 0) return true;
    const _Ea_Record_struct* r = _Ea_Record_Find(lib, at);
    at = r != nullptr ? r->group : nullptr;
  }
  return false;
}

// Copies what `from` holds (entitlements, mnemonic, reply state, group
// link) into `to`, a new record of the same name. Each copy listens for
// itself and is kept up to date by the records that arrive for the name.
Ea_Errorcode_enum CopyRecord(_Ea_Record_struct* to, const _Ea_Record_struct* from) {
  std::vector<const _Ea_Entitlement_struct*> order;
  for (const _Ea_RecordPerm_struct* s = from->sets; s != nullptr; s = s->next) {
    // Entitlements are held newest first: add them oldest first.
    order.clear();
    for (const _Ea_Entitlement_struct* e = s->entitlements; e != nullptr; e = e->next)
      order.push_back(e);
    for (size_t i = order.size(); i > 0; --i) {
      const _Ea_Entitlement_struct* e = order[i - 1];
      const Ea_Errorcode_enum rc =
          _Ea_Entitlement_Add(to, e->operation, s->method, s->service, e->scope, e->cbe);
      if (rc == EA_ERR_NOMEM) return rc;
    }
  }
  if (from->mnemonic != nullptr) {
    to->mnemonic = Dup(from->mnemonic);
    if (to->mnemonic == nullptr) return EA_ERR_NOMEM;
    to->mnemonic_len = from->mnemonic_len;
  }
  to->replied = from->replied;
  to->damaged = from->damaged;
  to->damage_told = from->damage_told;
  if (from->group != nullptr) {
    to->group = Dup(from->group);
    if (to->group == nullptr) return EA_ERR_NOMEM;
    to->group_size = from->group_size;
    const Ea_Errorcode_enum rc = _Ea_Record_Append(to, to->group);
    if (rc != EA_OK) {
      std::free(to->group);
      to->group = nullptr;
      to->group_size = 0;
      if (rc == EA_ERR_NOMEM) return rc;
    }
  }
  return EA_OK;
}

}  // namespace

Ea_Errorcode_enum _Ea_Record_Append(_Ea_Record_struct* record, const char* name) {
  if (record == nullptr || record->magic != kEaRecordMagic) return EA_ERR_BAD_PARAM;
  _Ea_Lib_struct* lib = record->library;
  if (name == nullptr || *name == '\0') name = "*";
  // Refuse a link that would make a chain loop or grow past the bound.
  if (std::strcmp(record->name, name) == 0 || GroupsLoop(lib, record->name, name))
    return EA_ERR_BAD_PARAM;
  if (record->next != nullptr && std::strcmp(record->next->name, name) == 0) return EA_OK;
  // A record of that name is shared only when its chain runs through its
  // own groups to what follows `record` now: a group named from a user's
  // station record leads on to that user's record, so another user's chain
  // naming the same group gets a record of its own rather than running
  // through the first user's record.
  _Ea_Record_struct* first = nullptr;
  _Ea_Record_struct* existing = nullptr;
  for (_Ea_Record_struct* r = lib->records; r != nullptr; r = r->lib_next) {
    if (std::strcmp(r->name, name) != 0) continue;
    if (first == nullptr) first = r;
    if (r == record) return EA_ERR_BAD_PARAM;
    if (r->next == nullptr || GroupsLeadTo(r, record->next)) {
      existing = r;
      break;
    }
  }
  int tail = 0;  // records after `record` once linked
  if (existing != nullptr && existing->next != nullptr)
    tail = ChainLength(existing);
  else
    tail = 1 + ChainLength(record->next);
  int before = 0;  // records up to `record` in the longest cache chain
  for (const _Ea_Cache_struct* c = lib->caches; c != nullptr; c = c->list_next) {
    int at = 0;
    for (const _Ea_Record_struct* r = c->first; r != nullptr && at <= kEaMaxChain; r = r->next) {
      ++at;
      if (r == record) {
        if (at > before) before = at;
        break;
      }
    }
  }
  if (before == 0) before = 1;
  if (before + tail > kEaMaxChain) return EA_ERR_BAD_PARAM;
  _Ea_Record_struct* appended = nullptr;
  if (existing != nullptr) {
    ++existing->refs;
    appended = existing;
  } else {
    const Ea_Errorcode_enum rc = _Ea_Record_Init_ryx(lib, &appended, name);
    if (rc != EA_OK) return rc;
  }
  if (record->next != nullptr) {
    if (appended->next == nullptr)
      appended->next = record->next;  // the reference moves with the link
    else
      _Ea_Record_Destroy(&record->next, 1);
  }
  record->next = appended;
  // A copy that cannot be completed is kept linked and marked damaged.
  if (existing == nullptr && first != nullptr && CopyRecord(appended, first) != EA_OK)
    _Ea_Record_Damage(appended);
  return EA_OK;
}

void _Ea_Record_PopGroup(_Ea_Record_struct* record) {
  if (record->group == nullptr) return;
  if (record->next != nullptr && std::strcmp(record->next->name, record->group) == 0)
    _Ea_Record_Destroy(&record->next, 0);
  std::free(record->group);
  record->group = nullptr;
  record->group_size = 0;
}

void _Ea_Record_Reset(_Ea_Record_struct* record, int how) {
  if (how != 0 && how != 1) return;
  if (record->walks > 0 && record->sets != nullptr) {
    // A walk holds the record: its sets go aside, whole, until it ends.
    _Ea_RecordPerm_struct* last = record->sets;
    for (;; last = last->next) {
      last->retired = 1;
      if (last->next == nullptr) break;
    }
    last->next = record->retired;
    record->retired = record->sets;
  } else {
    FreeSets(record->sets);
  }
  record->sets = nullptr;
  std::free(record->mnemonic);
  record->mnemonic = nullptr;
  record->mnemonic_len = 0;
}

void _Ea_Record_NotFound(_Ea_Record_struct* record) {
  if (record->replied) return;
  record->replied = 1;
  _Ea_Record_Report(record, 0);
}

void _Ea_Record_Drop_Incoming(_Ea_Record_struct* record, int drop_code) {
  _Ea_Record_Reset(record, 0);
  // The report's callbacks may destroy every cache that holds the record:
  // it is held until it listens again (and ends then if nothing else holds
  // it, its listens with it).
  _Ea_Record_Hold(record);
  if (drop_code != EA_DROP_RESTORE) _Ea_Record_Report(record, 0);
  _Ea_Record_Subscribe_ryx(record);
  _Ea_Record_Let(record);
}

Ea_Errorcode_enum _Ea_Entitlement_Add(_Ea_Record_struct* record, int operation, const char* method,
                                      const char* service, const char* scope, const char* cbe) {
  if (record == nullptr || method == nullptr || service == nullptr) return EA_ERR_BAD_PARAM;
  _Ea_RecordPerm_struct* set = nullptr;
  _Ea_RecordPerm_struct** tail = &record->sets;
  for (_Ea_RecordPerm_struct* s = record->sets; s != nullptr; s = s->next) {
    if (std::strcmp(s->service, service) == 0 && std::strcmp(s->method, method) == 0) {
      set = s;
      break;
    }
    tail = &s->next;
  }
  bool new_set = false;
  if (set == nullptr) {
    set = static_cast<_Ea_RecordPerm_struct*>(std::calloc(1, sizeof *set));
    if (set == nullptr) return EA_ERR_NOMEM;
    set->service = Dup(service);
    set->method = Dup(method);
    if (set->service == nullptr || set->method == nullptr) {
      std::free(set->service);
      std::free(set->method);
      std::free(set);
      return EA_ERR_NOMEM;
    }
    set->service_sum = Sum(service);
    set->record = record;
    set->magic = kEaRecordPermMagic;
    new_set = true;
  }
  auto drop_set = [&] {
    if (!new_set) return;
    std::free(set->service);
    std::free(set->method);
    std::free(set);
  };
  _Ea_Entitlement_struct* e =
      static_cast<_Ea_Entitlement_struct*>(std::calloc(1, sizeof(_Ea_Entitlement_struct)));
  if (e == nullptr) {
    drop_set();
    return EA_ERR_NOMEM;
  }
  e->operation = static_cast<uint8_t>(operation != 0 ? 1 : 0);
  e->set = set;
  e->magic = kEaEntitlementMagic;
  e->scope = Dup(scope != nullptr ? scope : "");
  if (e->scope == nullptr) {
    std::free(e);
    drop_set();
    return EA_ERR_NOMEM;
  }
  e->spec._magic = EA_SPECVALUES_MAGIC;
  _Ea_SpecValues_struct* spec = &e->spec;
  const int prc = _Ea_SpecValues_Parse(service, scope, &spec, e);
  if (prc != EA_OK) {
    _Ea_SpecValues_Free_Contents(&e->spec);
    std::free(e->scope);
    std::free(e);
    drop_set();
    return static_cast<Ea_Errorcode_enum>(prc);
  }
  _Ea_Lib_struct* lib = record->library;
  if (e->spec._type == ENTL_GROUP && lib->groups != nullptr && e->spec._text.str != nullptr &&
      e->spec._text.len > 1) {
    // A group scope follows its group record through a monitor.
    _Group_MonitorHandle_struct* m = nullptr;
    const Group_Err_enum ge =
        Group_Monitor(lib->groups, &m, _Ea_Entitlement_MonitorCallback, e, e->spec._text.str + 1,
                      GROUP_PROP_RESOLUTION, intptr_t(2), GROUP_PROP_EOP);
    // A revoke whose group cannot be followed (its listen failed, say) is
    // kept without a monitor: it then applies to every subject. A name the
    // group database refuses skips the entry, as any scope that cannot be
    // read.
    const bool keep = e->operation != 0 && ge != GROUP_ERR_NAME_INVALID &&
                      ge != GROUP_ERR_RESOURCE_DEPLETION;
    if (ge != GROUP_OK && ge != GROUP_ERR_PENDING && !keep) {
      FreeEntitlement(e);
      drop_set();
      return ge == GROUP_ERR_RESOURCE_DEPLETION ? EA_ERR_NOMEM : EA_ERR_BAD_PARAM;
    }
    e->spec._low_value.monitor = ge == GROUP_OK || ge == GROUP_ERR_PENDING ? m : nullptr;
  } else if (e->spec._type == ENTL_GROUP && e->operation != 0 && lib->groups != nullptr) {
    // "@" alone names no group: skipped, as a name the database refuses.
    FreeEntitlement(e);
    drop_set();
    return EA_ERR_BAD_PARAM;
  }
  char* field = nullptr;
  if (cbe != nullptr && *cbe != '\0') {
    e->cbe = Dup(cbe);
    // '@' values are monitored only where there is a group database.
    if (e->cbe == nullptr ||
        _EaCBE_Parse(cbe, &e->cbe_list, &field, lib->groups != nullptr ? e : nullptr) != EACBE_OK) {
      FreeEntitlement(e);
      drop_set();
      return EA_ERR_NOMEM;
    }
    e->cbe_len = static_cast<int32_t>(std::strlen(cbe));
  }
  _Ea_CBECache_struct* entry =
      static_cast<_Ea_CBECache_struct*>(std::calloc(1, sizeof(_Ea_CBECache_struct)));
  if (entry == nullptr) {
    std::free(field);
    FreeEntitlement(e);
    drop_set();
    return EA_ERR_NOMEM;
  }
  entry->refs = 1;
  entry->magic = EA_CBECACHE_MAGIC;
  entry->library = lib;
  entry->entitlement = e;
  entry->counter = lib->change_counter;
  entry->kind = field != nullptr ? 2 : 1;
  entry->has_names = field != nullptr ? 1 : 0;
  entry->field_name = field;
  entry->lib_next = lib->cbe_entries;
  if (lib->cbe_entries != nullptr) lib->cbe_entries->lib_prev = entry;
  lib->cbe_entries = entry;
  e->cbe_cache = entry;
  e->reference = ++g_next_reference;
  if (new_set) *tail = set;
  e->next = set->entitlements;
  set->entitlements = e;
  // Group values that came with the monitor's first call are not reported.
  if (e->cbe_list != nullptr && _EaCBE_Damaged(e->cbe_list)) TellConditionDamage(e);
  return EA_OK;
}

Group_Err_enum _Ea_Entitlement_MonitorCallback(_Group_MonitorHandle_struct* monitor, void* closure,
                                               _Group_MsgHandle_struct* message, ...) {
  (void)monitor;
  _Ea_Entitlement_struct* e = static_cast<_Ea_Entitlement_struct*>(closure);
  if (e == nullptr || e->magic != kEaEntitlementMagic) return GROUP_ERR_MONITOR_END;
  // A set put aside for a walk reports nothing (its monitor ends with it).
  if (e->set != nullptr && e->set->retired) return GROUP_OK;
  va_list ap;
  va_start(ap, message);
  const int error = _EaCBE_GroupCallbackError(ap);
  va_end(ap);
  _Ea_Record_struct* r = e->set != nullptr ? e->set->record : nullptr;
  if (r != nullptr && r->library != nullptr) ++r->library->change_counter;
  // A revoke keeps following its group through any failure (it applies to
  // every subject while the group cannot be read whole): only a cancel ends
  // its monitor.
  if (message == nullptr && error != GROUP_ERR_NOT_FOUND && error != GROUP_ERR_DESTROYED &&
      (e->operation == 0 || error == GROUP_ERR_CANCELLED)) {
    e->spec._low_value.monitor = nullptr;
    return GROUP_ERR_MONITOR_END;
  }
  // An entitlement being made (not yet in its set) reports nothing.
  if (r != nullptr && e->reference != 0) _Ea_Record_Report(r, 0);
  return GROUP_OK;
}

int _Ea_CBE_IsRevoke(_Ea_Entitlement_struct* e) {
  return e != nullptr && e->magic == kEaEntitlementMagic && e->operation != 0 ? 1 : 0;
}

void _Ea_CBE_GroupReport(_Ea_Entitlement_struct* e, int code) {
  if (e == nullptr || e->magic != kEaEntitlementMagic || e->reference == 0 || e->set == nullptr ||
      e->set->retired)
    return;
  // The damage stays with the condition (decisions that evaluate it are
  // refused), not with the record: the record's other entitlements and
  // the chains through it decide as before.
  if (code == EA_STATECHANGE_DAMAGED)
    TellConditionDamage(e);
  else if (!_EaCBE_Damaged(e->cbe_list))
    e->damage_told = 0;
  Notify(e->set->record, code);
}

void _Ea_Record_Report(_Ea_Record_struct* record, int code) {
  if (code == EA_STATECHANGE_DAMAGED) _Ea_Record_Damage(record);
  Notify(record, code);
}

void _Ea_Record_Damage(_Ea_Record_struct* record) {
  record->damaged = 1;
  if (record->damage_told) return;
  record->damage_told = 1;
  MoxOutput.Err(
      "Entitlements: record %s is damaged; decisions through it are refused until a whole record "
      "replaces it\n",
      record->name != nullptr ? record->name : "");
}

_Ea_Record_struct* _Ea_Cache_DamagedRecord(const _Ea_Cache_struct* cache) {
  int n = 0;
  for (_Ea_Record_struct* r = cache->first; r != nullptr && n < kEaMaxChain; r = r->next, ++n)
    if (r->damaged) return r;
  return nullptr;
}

namespace {

void Notify(_Ea_Record_struct* record, int code) {
  _Ea_Lib_struct* lib = record->library;
  const _Ea_Reporting reporting(lib);
  ++lib->change_counter;
  if (lib->callback != nullptr) lib->callback(lib, lib->closure, code, 0);
  // A cache's callback may destroy other caches: once any cache was freed,
  // those not reached yet are looked up again among the caches left.
  std::vector<_Ea_Cache_struct*> caches;
  for (_Ea_Cache_struct* c = lib->caches; c != nullptr; c = c->list_next) caches.push_back(c);
  const uint32_t freed = lib->caches_freed;
  std::unordered_set<_Ea_Cache_struct*> left;
  uint32_t leftAt = freed;
  for (_Ea_Cache_struct* c : caches) {
    if (lib->caches_freed != freed) {
      if (left.empty() || leftAt != lib->caches_freed) {
        left.clear();
        for (_Ea_Cache_struct* l = lib->caches; l != nullptr; l = l->list_next) left.insert(l);
        leftAt = lib->caches_freed;
      }
      if (left.count(c) == 0) continue;
    }
    // A cache told of its destruction hears nothing more.
    if (c->destroying) continue;
    int this_code = code;
    if (!c->complete && Ea_Cache_Complete(c, 0) == EA_OK) this_code = EA_STATECHANGE_NOW_COMPLETE;
    if (c->callback != nullptr && ChainHas(c->first, record))
      c->callback(c, c->closure, this_code, 0);
  }
}

}  // namespace

extern "C" Ea_Errorcode_enum Ea_Record_Changed(_Ea_Record_struct* record, ...) {
  if (record == nullptr || record->magic != kEaRecordMagic) return EA_ERR_BAD_PARAM;
  int code = 0;
  va_list ap;
  va_start(ap, record);
  Ea_Errorcode_enum rc = EA_OK;
  for (;;) {
    const int key = va_arg(ap, int);
    if (key == EA_PROPERTY_EOA) break;
    const intptr_t value = va_arg(ap, intptr_t);
    if (key == EA_PROPERTY_STATECHANGE_CODE)
      code = static_cast<int>(value);
    else if (key == EA_PROPERTY_DROP_CODE)
      continue;
    else {
      rc = key >= _EA_PROPERTY_ZZZ || key < 0 ? EA_ERR_UNKNOWN_PROPERTY
                                              : EA_ERR_UNSUPPORTED_PROPERTY;
      break;
    }
  }
  va_end(ap);
  if (rc != EA_OK) return rc;
  _Ea_Record_Report(record, code);
  return EA_OK;
}
