// Entitlement caches: making them over a chain of records, waiting for
// the chain, completeness, the traversal of their entitlements, and the
// shared CBE decision cache of classic subscriptions.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "ea/ea_group_index.h"
#include "ea/ea_lib_int.h"
#include "ea/group_int.h"
#include "mox/MoxOutput.h"

_Ea_Lib_struct* _Ea_my_library = nullptr;

namespace {

// The copy comes from malloc so that std::free can release it, as FreeCache and _Ea_CBECache_Unref
// do; null means out of memory. Copying n + 1 bytes brings the terminator along, and text itself
// must not be null.
char* Dup(const char* text) {
  const size_t n = std::strlen(text);
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (out != nullptr) std::memcpy(out, text, n + 1);
  return out;
}

// Does nothing for a cache that was never listed, which lets FreeCache call it on a creation that
// failed before List ran.
void Unlist(_Ea_Cache_struct* c) {
  if (!c->listed) return;
  _Ea_Lib_struct* lib = c->library;
  // With no predecessor the cache should be the head, but the head moves only if it really is this
  // cache.
  if (c->list_prev != nullptr)
    c->list_prev->list_next = c->list_next;
  else if (lib->caches == c)
    lib->caches = c->list_next;
  if (c->list_next != nullptr) c->list_next->list_prev = c->list_prev;
  c->list_prev = c->list_next = nullptr;
  c->listed = 0;
}

// Appends at the tail, so the library's list keeps the order of creation. The loop leaves `at` on
// the address of the first null link, either lib->caches for an empty list or the last cache's
// list_next, and one store serves both. The cache's own list_next must already be null, as calloc
// or Unlist leaves it.
void List(_Ea_Cache_struct* c) {
  _Ea_Lib_struct* lib = c->library;
  _Ea_Cache_struct** at = &lib->caches;
  _Ea_Cache_struct* prev = nullptr;
  while (*at != nullptr) {
    prev = *at;
    at = &(*at)->list_next;
  }
  *at = c;
  c->list_prev = prev;
  c->listed = 1;
  c->list_flag = 1;
}

// Also serves creations that failed half way: the struct starts zeroed, so parts not yet made are
// null and skipped. The name is freed and the struct cleared last, because the steps before still
// need the library pointer, the links and the record chain. Clearing also wipes self and magic,
// the two fields _Ea_CacheValid tests.
void FreeCache(_Ea_Cache_struct* c) {
  if (c->library != nullptr) ++c->library->caches_freed;
  if (c->subscriber) _Ea_SubscriberCacheGone(c);
  Unlist(c);
  if (c->first != nullptr) _Ea_Record_Destroy(&c->first, 1);
  if (c->library != nullptr && c->library->own_cache == c) c->library->own_cache = nullptr;
  std::free(c->name);
  std::memset(c, 0, sizeof *c);
  std::free(c);
}

// What an index of a group scope was made from: the flattened names of a
// group known current, or the names a revoke reads through a drop.
enum { kIndexCurrent = 1, kIndexKept = 2 };

// Called once per flattened name by Group_Traverse. A null `name` marks the end of the walk,
// whereas a pointer to a null string is an item to skip. A name that cannot be added ends in an
// error, so that GroupIndex does not keep an index with a gap in it.
Group_Err_enum IndexItem(_Group_MonitorHandle_struct*, void* closure, char** name, int*, int*,
                         int32_t*, ...) {
  if (name == nullptr) return GROUP_ERR_TRAVERSE_END;
  _Ea_GroupIndex* index = static_cast<_Ea_GroupIndex*>(closure);
  if (*name != nullptr && !index->Add(*name)) return GROUP_ERR_RESOURCE_DEPLETION;
  return GROUP_OK;
}

bool IndexKept(const char* name, void* closure) {
  // Stops the walk only when a name could not be taken.
  return !static_cast<_Ea_GroupIndex*>(closure)->Add(name);
}

// The index of a group scope's names for the service, shared by every
// entitlement that names the group: kept on the group's entry for its
// current generation (a change of the group or of a subgroup it reads drops
// it) and made at the first decision that needs it; null when the monitor is
// not live or the index cannot be made (the names are then read one by one).
const _Ea_GroupIndex* GroupIndex(_Group_MonitorHandle_struct* m, const char* service, int mode) {
  // Read before the names are walked and compared again afterwards, so an index built while the
  // group was changing is thrown away instead of being stored under either generation.
  const uint64_t generation = _Group_Generation(m);
  if (generation == 0) return nullptr;
  _Group_Entry_struct* entry = _Group_MonitorEntry(m);
  if (entry->indexes != nullptr) {
    for (const std::unique_ptr<_Group_NameIndex>& have : *entry->indexes) {
      const _Ea_GroupIndex* index = static_cast<const _Ea_GroupIndex*>(have.get());
      // All three must agree, so one entry can hold several indexes side by side: one for each
      // service and mode asked for in this generation.
      if (index->generation == generation && index->mode == mode && index->service() == service)
        return index;
    }
  }
  // The unique_ptr owns the index until it is stored, so each early return below frees it.
  std::unique_ptr<_Ea_GroupIndex> index(new (std::nothrow) _Ea_GroupIndex(service));
  if (index == nullptr) return nullptr;
  index->mode = mode;
  // Only a kept index needs the plain names: RevokeGroupMatches looks the subject up in them,
  // while GroupMatches asks Group_Lookup for that before it comes here.
  index->keep_names = mode == kIndexKept;
  bool whole = true;
  if (mode == kIndexCurrent) {
    const Group_Err_enum rc = Group_Traverse(m, IndexItem, index.get(), GROUP_PROP_RESOLUTION,
                                             intptr_t(2), GROUP_PROP_EOP);
    // GROUP_ERR_NOT_FOUND counts as a whole walk too, and the index is then stored with whatever
    // was added, possibly nothing.
    whole = rc == GROUP_OK || rc == GROUP_ERR_NOT_FOUND;
  } else {
    const int rc = _Group_RevokeTerminals(m, IndexKept, index.get());
    if (rc == 1) whole = false;      // a name not taken
    // A negative result does not reject the index; it is stored with the unknown mark set, unlike
    // a name that was not taken, which makes the function return null.
    if (rc < 0) index->unknown = true;
  }
  // Making the index changed nothing of the group: it answers for this
  // generation.
  if (!whole || _Group_Generation(m) != generation) return nullptr;
  index->generation = generation;
  // Both the vector and its growth may throw. The caller treats the null as a missing index and
  // walks the names itself, so running out of memory here costs time, not the decision.
  try {
    if (entry->indexes == nullptr) entry->indexes = new _Group_NameIndexes();
    entry->indexes->push_back(std::move(index));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // Points at the index object and not at the vector's slot, so later push_backs on the same entry
  // do not move it. The entry keeps ownership.
  return static_cast<const _Ea_GroupIndex*>(entry->indexes->back().get());
}

// Closure of WalkItem: service and query go in, matched comes out.
struct GroupWalk {
  const char* service;
  const _Ea_SpecValues_struct* query;
  bool matched;
};

// Ends the walk at the first match. That stop matters for the result as well as for speed, since
// matched is assigned for each name and a later name that does not match would set it back to
// false.
Group_Err_enum WalkItem(_Group_MonitorHandle_struct*, void* closure, char** name, int*, int*,
                        int32_t*, ...) {
  if (name == nullptr) return GROUP_ERR_TRAVERSE_END;
  GroupWalk* w = static_cast<GroupWalk*>(closure);
  if (*name != nullptr) w->matched = _Ea_GroupItemMatches(w->service, *name, w->query);
  return w->matched ? GROUP_ERR_TRAVERSE_END : GROUP_OK;
}

// A group scope matches when its group holds the query subject, or an item
// of the group read as a scope of the service matches the query.
bool GroupMatches(_Ea_Entitlement_struct* e, const char* service, const char* subject,
                  const _Ea_SpecValues_struct* query) {
  _Group_MonitorHandle_struct* m =
      static_cast<_Group_MonitorHandle_struct*>(e->spec._low_value.monitor);
  // Without a monitor or a subject a grant's scope matches nothing.
  if (m == nullptr || subject == nullptr) return false;
  const char* names[1] = {subject};
  int types[1] = {GROUP_ITEMTYPE_TERMINAL};
  int32_t count = 1;
  // The subject itself is looked up first as a terminal item. Only when that fails are the group's
  // items read as scopes, through the index or, without one, through the walk.
  if (Group_Lookup(m, names, types, nullptr, &count, GROUP_PROP_RESOLUTION, intptr_t(2),
                   GROUP_PROP_EOP) == GROUP_OK)
    return true;
  if (const _Ea_GroupIndex* index = GroupIndex(m, service, kIndexCurrent))
    return index->Match(query);
  GroupWalk w{service, query, false};
  Group_Traverse(m, WalkItem, &w, GROUP_PROP_RESOLUTION, intptr_t(2), GROUP_PROP_EOP);
  return w.matched;
}

// Has no result field, unlike GroupWalk: KeptItem's answer comes back as the return value of
// _Group_RevokeTerminals.
struct KeptWalk {
  const char* service;
  const char* subject;
  const _Ea_SpecValues_struct* query;
};

// True stops the walk. One test covers both ways a group can match, the literal subject and an
// item read as a scope of the service.
bool KeptItem(const char* name, void* closure) {
  const KeptWalk* w = static_cast<const KeptWalk*>(closure);
  return std::strcmp(name, w->subject) == 0 || _Ea_GroupItemMatches(w->service, name, w->query);
}

// A revoke's group scope matches as a grant's while the group and every
// subgroup it flattens hold their records' contents; through a drop it reads
// the contents the drop kept; and it matches every subject while a part of
// the group has had no record, cannot be flattened or is not followed.
bool RevokeGroupMatches(_Ea_Entitlement_struct* e, const char* service, const char* subject,
                        const _Ea_SpecValues_struct* query) {
  if (subject == nullptr) return false;
  _Group_MonitorHandle_struct* m =
      static_cast<_Group_MonitorHandle_struct*>(e->spec._low_value.monitor);
  switch (_Group_RevokeState(m)) {
    case kGroupKnownCurrent:
      return GroupMatches(e, service, subject, query);
    case kGroupKnownKept: {
      // The same two tests as KeptItem, made against the index: the subject among the kept names,
      // or a scope that matches the query.
      if (const _Ea_GroupIndex* index = GroupIndex(m, service, kIndexKept))
        return index->names.count(subject) != 0 || index->Match(query);
      KeptWalk w{service, subject, query};
      // Any value but zero is a match. A negative result, which GroupIndex records as unknown,
      // therefore makes the revoke apply.
      return _Group_RevokeTerminals(m, KeptItem, &w) != 0;
    }
    default:
      return true;
  }
}

}  // namespace

// The self pointer tells a cache from a byte copy of one: the copy has the right magic but still
// points at the original. The test reads the struct, so the pointer must lead to readable memory.
bool _Ea_CacheValid(const _Ea_Cache_struct* c) {
  return c != nullptr && c->self == c && c->magic == EA_CACHE_MAGIC;
}

extern "C" Ea_Errorcode_enum Ea_CacheEntitlements(Ea_Lib* library, Ea_Cache** out, const char* name,
                                                  ...) {
  Ea_Errorcode_enum rc = EA_OK;
  _Ea_Lib_struct* lib = _Ea_ResolveLibrary(library, &rc);
  if (rc != EA_OK) return rc;
  // The caller's variable must be null on entry, so a handle it still holds is not overwritten.
  if (out == nullptr || *out != nullptr) return EA_ERR_BAD_PARAM;
  const char* group = nullptr;
  const char* station = nullptr;
  Ea_CacheCallback callback = nullptr;
  void* closure = nullptr;
  va_list ap;
  va_start(ap, name);
  // The lambda only collects values, and a repeated key keeps the later one. Whether the
  // combination makes sense, such as a group given with a station, is judged in _Ea_CacheMake. An
  // unknown key ends up in rc, before anything has been made.
  rc = _Ea_PropertyWalk(ap, [&](int key, void* arg) {
    Ea_Errorcode_enum answer = EA_OK;
    void* value = arg;
    switch (key) {
      case EA_PROPERTY_GROUP:
        group = static_cast<const char*>(value);
        break;
      case EA_PROPERTY_STATION:
        station = static_cast<const char*>(value);
        break;
      case EA_PROPERTY_ASYNC_CALLBACK:
        callback = reinterpret_cast<Ea_CacheCallback>(value);
        break;
      case EA_PROPERTY_ASYNC_CLOSURE:
        closure = value;
        break;
      default:
        answer = _Ea_PropertyError(key);
        break;
    }
    return answer;
  });
  va_end(ap);
  if (rc != EA_OK) return rc;
  return _Ea_CacheMake(lib, out, name, group, station, callback, closure, 0);
}

// Works out the record name and kind, builds the record chain, lists the cache and then finishes
// in one of three ways: complete at once, waited for here when there is no callback, or left to
// the timer when there is one. Kind 1 is the system record "+", 2 a group, 3 a user, 4 a user at a
// station. For example, name "ann" with station "7" gives record "ann@7", kind 4, and a new chain
// "ann@7", "ann", "+".
Ea_Errorcode_enum _Ea_CacheMake(_Ea_Lib_struct* lib, _Ea_Cache_struct** out, const char* name,
                                const char* group, const char* station, Ea_CacheCallback callback,
                                void* closure, int subscriber) {
  Ea_Errorcode_enum rc = EA_OK;
  if (lib->closing) return EA_ERR_BAD_PARAM;
  // An empty station counts as none. This comes before the checks below, so "ann" with "" is a
  // plain user of kind 3, and a group given with "" is accepted.
  if (station != nullptr && *station == '\0') station = nullptr;
  const bool has_user = name != nullptr && *name != '\0';
  std::string record_name;
  int32_t kind = 0;
  if (group != nullptr) {
    if (has_user || station != nullptr || *group == '\0') return EA_ERR_BAD_PARAM;
    record_name = std::string(lib->group_prefix) + group;
    kind = 2;
  } else if (!has_user) {
    return EA_ERR_BAD_PARAM;
  } else if (station != nullptr) {
    record_name = std::string(name) + "@" + station;
    kind = 4;
  } else {
    record_name = name;
    kind = std::strcmp(name, "+") == 0 ? 1 : 3;
  }
  // Keeps the name at least 15 bytes shorter than a subject area. _Ea_CacheTraverse relies on this
  // when it copies record names into buffers of that size.
  if (record_name.size() + 15 > EA_SUBJECT_AREA) return EA_ERR_BAD_PARAM;
  // Zeroed memory is what allows FreeCache to be called from any of the failure paths below.
  _Ea_Cache_struct* c = static_cast<_Ea_Cache_struct*>(std::calloc(1, sizeof(_Ea_Cache_struct)));
  if (c == nullptr) return EA_ERR_NOMEM;
  c->self = c;
  c->magic = EA_CACHE_MAGIC;
  c->library = lib;
  c->kind = kind;
  c->callback = callback;
  c->closure = closure;
  c->name = Dup(record_name.c_str());
  c->subscriber = subscriber ? 1 : 0;
  if (c->name == nullptr) {
    FreeCache(c);
    return EA_ERR_NOMEM;
  }
  // A subscriber's name is a claim relayed by a publisher: its cache reads
  // records like any other, with no level of its own.
  if (!subscriber && has_user && std::strcmp(name, "root") == 0) {
    // Root reads no record: complete at once, allowed everything.
    c->level = 1;
    c->complete = 1;
    // The chain stays empty, so a traversal of this cache visits no entitlement and makes only its
    // closing call. The station plays no part in the test, so root at a station comes here as
    // well.
    List(c);
    *out = c;
    if (callback != nullptr) {
      const _Ea_Reporting reporting(lib);
      // While making is set, Ea_CacheEntitlementsDestroy answers busy, so the callback cannot free
      // the cache that this function still uses and returns.
      c->making = 1;
      callback(c, closure, EA_STATECHANGE_ALREADY_COMPLETE, 0);
      c->making = 0;
    }
    return EA_OK;
  }
  // A user at a station takes the level of the plain name, "ann" and not "ann@7". A group is
  // looked up by its record name, prefix included.
  c->level = subscriber ? 0 : _Ea_LevelOf(lib, has_user ? name : record_name.c_str());
  rc = _Ea_Record_Create(lib, &c->first, record_name.c_str());
  if (rc != EA_OK) {
    // Keeps FreeCache from destroying a record that was not made.
    c->first = nullptr;
    FreeCache(c);
    return rc;
  }
  // Chain completion: the plain user record after a station record, and
  // the system record after a user's or a group's record.
  _Ea_Record_struct* current = c->first;
  if (kind == 4) {
    // A record that already has a successor brings its chain with it. Nothing is appended then,
    // and setting current to null also skips the "+" step below.
    if (current->next == nullptr) {
      rc = _Ea_Record_Append(current, name);
      current = rc == EA_OK ? current->next : nullptr;
    } else {
      current = nullptr;
    }
  }
  // Kind 1 is left out because its own record is "+" already.
  if (rc == EA_OK && kind != 1 && current != nullptr && current->next == nullptr)
    rc = _Ea_Record_Append(current, "+");
  if (rc != EA_OK) {
    FreeCache(c);
    return rc;
  }
  List(c);
  *out = c;
  // Everything may already be there, for instance when the records have been answered before. The
  // callback then runs inside the creation, after *out has been set.
  if (Ea_Cache_Complete(c, 0) == EA_OK) {
    if (callback != nullptr) {
      const _Ea_Reporting reporting(lib);
      c->making = 1;
      callback(c, closure, EA_STATECHANGE_ALREADY_COMPLETE, 0);
      c->making = 0;
    }
    return EA_OK;
  }
  if (callback == nullptr) {
    // The wait runs other caches' callbacks, which may be handed this one
    // through *out: it is not destroyed before the creation returns it.
    c->making = 1;
    Ryx_Sync_MainLoop(lib);
    c->making = 0;
    // The return value is not used: the call is made to carry a record's damaged mark over to the
    // cache. Only damage fails the creation, so EA_OK does not by itself say that the cache is
    // complete; Ea_Cache_Complete does.
    Ea_Cache_Complete(c, 0);
    if (c->damaged) {
      *out = nullptr;
      FreeCache(c);
      return EA_ERR_NOMEM;
    }
    return EA_OK;
  }
  // With a callback the creation does not wait. If the timer cannot be started, *out is set back
  // to null and the cache is freed, so the caller can use the same variable again.
  if (!_Ea_Cache_StartTimer(lib)) {
    *out = nullptr;
    FreeCache(c);
    return EA_ERR_BAD_PARAM;
  }
  return EA_OK;
}

extern "C" Ea_Errorcode_enum Ea_CacheEntitlementsDestroy(Ea_Cache** cache, ...) {
  if (cache == nullptr || !_Ea_CacheValid(*cache)) return EA_ERR_BAD_PARAM;
  _Ea_Cache_struct* c = *cache;
  // Asked again from its own DESTROY call (the outer call frees it), or
  // from a traversal of it, which still walks its records.
  // Asked while its creation still runs (from its first call or from a
  // report during its wait): the creation hands it back afterwards.
  if (c->destroying || c->traversing || c->making) return EA_ERR_BUSY_TRY_LATER;
  *cache = nullptr;
  // The caller's handle is cleared by now, but the cache stays whole until the callback returns,
  // so the callback can still read it. The destroying mark makes a nested destroy answer busy
  // instead of freeing it twice.
  if (c->callback != nullptr) {
    c->destroying = 1;
    const _Ea_Reporting reporting(c->library);
    c->callback(c, c->closure, EA_STATECHANGE_DESTROY, 0);
  }
  FreeCache(c);
  return EA_OK;
}

namespace {

// Shared by the get and set calls, which differ in what a value is: for set it is the callback or
// closure itself, for get the address of a variable that receives it. Properties are handled one
// at a time, so an error does not undo those already set.
Ea_Errorcode_enum CacheProperties(_Ea_Cache_struct* c, bool set, va_list ap) {
  return _Ea_PropertyWalk(ap, [&](int key, void* value) {
    if (key != EA_PROPERTY_ASYNC_CALLBACK && key != EA_PROPERTY_ASYNC_CLOSURE)
      return _Ea_PropertyError(key);
    if (set) {
      if (key == EA_PROPERTY_ASYNC_CALLBACK)
        c->callback = reinterpret_cast<Ea_CacheCallback>(value);
      else
        c->closure = value;
      return EA_OK;
    }
    void** slot = static_cast<void**>(value);
    // The receiving variable must hold null beforehand; a second get into the same variable fails
    // until it is cleared.
    if (slot == nullptr || *slot != nullptr) return EA_ERR_BAD_PARAM;
    *slot = key == EA_PROPERTY_ASYNC_CALLBACK ? reinterpret_cast<void*>(c->callback) : c->closure;
    return EA_OK;
  });
}

}  // namespace

extern "C" Ea_Errorcode_enum Ea_Cache_Property_Get(Ea_Cache* cache, ...) {
  if (!_Ea_CacheValid(cache)) return EA_ERR_BAD_PARAM;
  va_list ap;
  va_start(ap, cache);
  const Ea_Errorcode_enum rc = CacheProperties(cache, false, ap);
  va_end(ap);
  return rc;
}

extern "C" Ea_Errorcode_enum Ea_Cache_Property_Set(Ea_Cache* cache, ...) {
  if (!_Ea_CacheValid(cache)) return EA_ERR_BAD_PARAM;
  va_list ap;
  va_start(ap, cache);
  const Ea_Errorcode_enum rc = CacheProperties(cache, true, ap);
  va_end(ap);
  return rc;
}

// Gives three kinds of answer: an error for a bad handle, EA_OK when complete, and the plain value
// 1 while something is outstanding. It also updates the cache's damaged and complete marks, so it
// is more than a query.
extern "C" Ea_Errorcode_enum Ea_Cache_Complete(Ea_Cache* cache, ...) {
  if (!_Ea_CacheValid(cache)) return EA_ERR_BAD_PARAM;
  bool incomplete = false;
  int n = 0;
  // Does not stop at the first unanswered record, so that damage further along the chain is still
  // noted. The count bounds the walk at kEaMaxChain records.
  for (_Ea_Record_struct* r = cache->first; r != nullptr && n < kEaMaxChain; r = r->next, ++n) {
    if (r->damaged) cache->damaged = 1;
    if (!r->replied) incomplete = true;
  }
  if (incomplete) return static_cast<Ea_Errorcode_enum>(1);
  _Group_Instance_struct* groups = cache->library->groups;
  // The count of pending groups belongs to the library, so groups another cache waits for hold
  // this one back too. A damaged cache does not wait for them.
  if (!cache->damaged && groups != nullptr && groups->pending > 0)
    return static_cast<Ea_Errorcode_enum>(1);
  cache->complete = 1;
  return EA_OK;
}

// Walks chain, sets and entitlements in that order and calls back for each one that passes the
// filters; a null filter lets everything through. Scopes are matched only when both service and
// subject are given. After a full walk one more call with a null descriptor marks the end.
Ea_Errorcode_enum _Ea_CacheTraverse(_Ea_Cache_struct* cache, Ea_TraverseCallback callback,
                                    void* closure, const char* action, const char* user,
                                    const char* method, const char* service, const char* subject,
                                    const char* cbe, const char* station, int32_t internal_flag) {
  (void)cbe;
  if (!_Ea_CacheValid(cache) || callback == nullptr) return EA_ERR_BAD_PARAM;
  // The parsed query: the library's kept one when it is for the same
  // service and subject and no other traversal is using it.
  _Ea_Lib_struct* lib = cache->library;
  // The walk's function may not destroy the library or the cache it walks.
  const _Ea_Reporting reporting(lib);
  // A count and not a flag, because the callback may traverse the same cache again. The destructor
  // lowers it on each way out, including the early return when the query does not parse.
  struct Traversing {
    _Ea_Cache_struct* c;
    explicit Traversing(_Ea_Cache_struct* cache) : c(cache) { ++c->traversing; }
    ~Traversing() { --c->traversing; }
    Traversing(const Traversing&) = delete;
    Traversing& operator=(const Traversing&) = delete;
  } traversing(cache);
  _Ea_SpecValues_struct* query = nullptr;
  bool kept = false;
  if (service != nullptr && subject != nullptr) {
    char key[sizeof lib->query_key];
    const size_t sl = std::strlen(service);
    const size_t tl = std::strlen(subject);
    // The three extra bytes are two terminators and the mode character. Service "svc" and subject
    // "a.b" need 3 + 3 + 3 = 9 bytes, with the mode at index 8. The terminator between them keeps
    // "ab" with "c" apart from "a" with "bc".
    const bool keyable = !lib->query_in_use && sl + tl + 3 <= sizeof key;
    if (keyable) {
      std::memcpy(key, service, sl + 1);
      std::memcpy(key + sl + 1, subject, tl + 1);
      // Part of the key so that a query parsed under one setting of this flag is not reused under
      // the other.
      key[sl + tl + 2] = MOX_within_publish_subscribe ? '1' : '0';
      if (lib->query != nullptr && std::memcmp(key, lib->query_key, sl + tl + 3) == 0) {
        query = lib->query;
        kept = true;
      }
    }
    if (query == nullptr) {
      const int rc = _Ea_SpecValues_Parse(service, subject, &query, nullptr);
      if (rc != EA_OK) return static_cast<Ea_Errorcode_enum>(rc);
      // Replacing the kept query is allowed only when no walk is using it, which keyable implies.
      // A nested traversal, or one whose key is too long, owns its query and frees it at the end.
      if (keyable) {
        if (lib->query != nullptr) {
          _Ea_SpecValues_Free_Contents(lib->query);
          std::free(lib->query);
        }
        lib->query = query;
        std::memcpy(lib->query_key, key, sl + tl + 3);
        kept = true;
      }
    }
    // Set only after the last early return, so a failed parse cannot leave the kept query marked
    // as in use.
    if (kept) lib->query_in_use = 1;
  }
  // Turns the action into the value of e->operation, 0 for grant and 1 for revoke. Null or any
  // other text gives -1, which filters nothing.
  const int want = action == nullptr                    ? -1
                   : std::strcmp(action, "grant") == 0  ? 0
                   : std::strcmp(action, "revoke") == 0 ? 1
                                                        : -1;
  // One descriptor is refilled for each call, and several of its strings point into the buffers
  // below. A callback that needs them after it returns must copy them.
  _Ea_Entl_struct d;
  std::memset(&d, 0, sizeof d);
  d.owned_by_traversal = 1;
  d.internal_flag = internal_flag;
  d.magic = EA_ENTL_MAGIC;
  const char* prefix = cache->library->group_prefix;
  const size_t prefix_len = prefix != nullptr ? std::strlen(prefix) : 0;
  char rname[EA_SUBJECT_AREA];
  char rstation[EA_SUBJECT_AREA];
  char rmnemonic[EA_PERM_MNEMONIC_MAX + 1];
  Ea_Errorcode_enum result = EA_OK;
  bool stopped = false;
  int n = 0;
  // The walk's function may pump the bus, and new record contents then
  // replace what the walk is on: the walk holds the record it is on, which
  // keeps its sets and entitlements (and their group monitors) whole until
  // the walk moves on; it goes on along the chain as it is then.
  _Ea_Record_struct* r = cache->first;
  if (r != nullptr) _Ea_Record_Hold(r);
  for (; r != nullptr; r = _Ea_Record_HoldNext(r, 1), ++n) {
    // The step to this record has already taken a hold on it, so leaving the loop here must let it
    // go. Running off the end of the chain leaves nothing to let go.
    if (n >= kEaMaxChain) {
      _Ea_Record_Let(r);
      break;
    }
    // The continue still passes through _Ea_Record_HoldNext, which moves the hold along.
    if (user != nullptr && std::strcmp(r->name, user) != 0) continue;
    // A user at a station; a group record's name keeps its prefix whole.
    const char* at = std::strchr(r->name, '@');
    // A group's name may contain '@' itself, so it must not be split into user and station.
    const bool is_group = prefix_len > 0 && std::strncmp(r->name, prefix, prefix_len) == 0;
    // Record names fit a record subject's area (checked when made).
    size_t name_len = std::strlen(r->name);
    if (name_len >= sizeof rname) name_len = sizeof rname - 1;
    if (at != nullptr && !is_group) {
      const size_t user_len = static_cast<size_t>(at - r->name);
      // For "ann@7" this is 5 - 3 - 1 = 1. The split is at the first '@', so "a@b@c" is user "a"
      // at station "b@c".
      const size_t station_len = name_len - user_len - 1;
      std::memcpy(rstation, at + 1, station_len);
      rstation[station_len] = '\0';
      // Only records that name a station are filtered by it. The plain user, group and system
      // records of the chain pass whatever station was asked for.
      if (station != nullptr && std::strcmp(rstation, station) != 0) continue;
      std::memcpy(rname, r->name, user_len);
      rname[user_len] = '\0';
      d.station.str = rstation;
      d.station.len = static_cast<int32_t>(station_len);
      d.name.len = static_cast<int32_t>(user_len);
    } else {
      std::memcpy(rname, r->name, name_len);
      rname[name_len] = '\0';
      // The descriptor still holds the previous record's station, so it has to be cleared here.
      d.station.str = nullptr;
      d.station.len = 0;
      d.name.len = static_cast<int32_t>(name_len);
    }
    d.name.str = rname;
    // A copy: a reset frees the record's own.
    d.mnemonic.str = nullptr;
    d.mnemonic.len = 0;
    if (r->mnemonic != nullptr) {
      // A negative length counts as zero and a long one is cut to the maximum, which leaves room
      // for the terminator in rmnemonic.
      size_t len = r->mnemonic_len > 0 ? static_cast<size_t>(r->mnemonic_len) : 0;
      if (len > EA_PERM_MNEMONIC_MAX) len = EA_PERM_MNEMONIC_MAX;
      std::memcpy(rmnemonic, r->mnemonic, len);
      rmnemonic[len] = '\0';
      d.mnemonic.str = rmnemonic;
      d.mnemonic.len = static_cast<int32_t>(len);
    }
    for (_Ea_RecordPerm_struct* s = r->sets; s != nullptr && !stopped; s = s->next) {
      if (service != nullptr && std::strcmp(s->service, service) != 0) continue;
      if (method != nullptr && std::strcmp(s->method, method) != 0) continue;
      d.service.str = s->service;
      d.service.len = static_cast<int32_t>(std::strlen(s->service));
      d.method.str = s->method;
      d.method.len = static_cast<int32_t>(std::strlen(s->method));
      for (_Ea_Entitlement_struct* e = s->entitlements; e != nullptr; e = e->next) {
        if (want >= 0 && e->operation != want) continue;
        if (query != nullptr) {
          // An entitlement without scope text cannot match a query. Without a query it is still
          // reported, with a text length of 0.
          if (e->spec._text.str == nullptr) continue;
          if (e->spec._type == ENTL_GROUP) {
            // Group scopes match through their monitor: a grant's only
            // while its group is known, a revoke's also while it is not.
            const bool in = e->operation != 0 ? RevokeGroupMatches(e, s->service, subject, query)
                                               : GroupMatches(e, s->service, subject, query);
            if (!in) continue;
          } else if (!_Ea_SpecValues_Match(&e->spec, query)) {
            continue;
          }
        }
        static char kGrant[] = "grant";
        static char kRevoke[] = "revoke";
        d.action.str = e->operation ? kRevoke : kGrant;
        d.action.len = e->operation ? 6 : 5;
        d.text.str = e->spec._text.str;
        d.text.len = e->spec._text.str != nullptr ? e->spec._text.len : 0;
        d.cbe.str = e->cbe;
        d.cbe.len = e->cbe != nullptr ? e->cbe_len : 0;
        d.reference = e->reference;
        d.cbe_list = e->cbe_list;
        d.cbe_cache = e->cbe_cache;
        d.monitor = e->spec._type == ENTL_GROUP ? e->spec._low_value.monitor : nullptr;
        const Ea_Errorcode_enum rc = callback(cache, closure, &d, 0);
        // Any code other than EA_OK ends the walk and is returned as it is, without the closing
        // call.
        if (rc != EA_OK) {
          result = rc;
          stopped = true;
          break;
        }
      }
    }
    if (stopped) {
      _Ea_Record_Let(r);
      break;
    }
  }
  if (kept) {
    lib->query_in_use = 0;
  } else if (query != nullptr) {
    _Ea_SpecValues_Free_Contents(query);
    std::free(query);
  }
  if (stopped) return result;
  // The callback is expected to answer the closing call with EA_ERR_END_TRAVERSE, which becomes
  // EA_OK for the caller. Any other answer, EA_OK included, is returned as EA_ERR_END_TRAVERSE.
  return callback(cache, closure, nullptr, 0) == EA_ERR_END_TRAVERSE ? EA_OK : EA_ERR_END_TRAVERSE;
}

extern "C" Ea_Errorcode_enum Ea_CacheTraverse(Ea_Cache* cache, Ea_TraverseCallback callback,
                                              void* closure, ...) {
  if (!_Ea_CacheValid(cache)) return EA_ERR_BAD_PARAM;
  const char* f[10] = {nullptr};
  const char* station = nullptr;
  va_list ap;
  va_start(ap, closure);
  Ea_Errorcode_enum rc = EA_OK;
  rc = _Ea_PropertyWalk(ap, [&](int key, void* arg) {
    const char* value = static_cast<const char*>(arg);
    // Property keys in this range serve directly as indexes into f, so they must stay below its
    // size of 10.
    if (key >= EA_PROPERTY_ACTION_NAME && key <= EA_PROPERTY_CBE)
      f[key] = value;
    else if (key == EA_PROPERTY_STATION)
      station = value;
    else {
      return _Ea_PropertyError(key);
    }
    return EA_OK;
  });
  va_end(ap);
  if (rc != EA_OK) return rc;
  return _Ea_CacheTraverse(cache, callback, closure, f[EA_PROPERTY_ACTION_NAME],
                           f[EA_PROPERTY_USER_NAME], f[EA_PROPERTY_METHOD_NAME],
                           f[EA_PROPERTY_SERVICE_NAME], f[EA_PROPERTY_SUBJECT_NAME],
                           f[EA_PROPERTY_CBE], station, 0);
}

// ---------------------------------------------------------------------------
// Shared CBE decision cache.

void _Ea_CBECache_Unref(_Ea_CBECache_struct* entry) {
  // Only the last reference goes further. The entry is then taken off the library's list, unless
  // _Ea_CBECache_OrphanAll has already cut it loose and left library null.
  if (entry == nullptr || --entry->refs > 0) return;
  _Ea_Lib_struct* lib = entry->library;
  if (lib != nullptr) {
    if (entry->lib_prev != nullptr)
      entry->lib_prev->lib_next = entry->lib_next;
    else if (lib->cbe_entries == entry)
      lib->cbe_entries = entry->lib_next;
    if (entry->lib_next != nullptr) entry->lib_next->lib_prev = entry->lib_prev;
  }
  std::free(entry->field_name);
  std::memset(entry, 0, sizeof *entry);
  std::free(entry);
}

// Entries may outlive the library because clients hold references to them. Each is only detached
// here and freed later by its last _Ea_CBECache_Unref; until then the null library makes the
// client checks answer stale.
void _Ea_CBECache_OrphanAll(_Ea_Lib_struct* lib) {
  for (_Ea_CBECache_struct* e = lib->cbe_entries; e != nullptr;) {
    _Ea_CBECache_struct* next = e->lib_next;
    e->library = nullptr;
    e->lib_prev = e->lib_next = nullptr;
    e = next;
  }
  lib->cbe_entries = nullptr;
}

// Brings an entitlement's entry up to the library's change counter without making old decisions
// look current. An entry held by the entitlement alone is simply restamped. One that clients share
// is left as it is, and the entitlement gets a fresh copy: with 3 references, the copy starts at 1
// and the old entry keeps 2, still with its old counter, so those clients read as stale.
void _Ea_CBECache_Refresh(_Ea_Entitlement_struct* ent) {
  _Ea_CBECache_struct* entry = ent->cbe_cache;
  if (entry == nullptr || entry->library == nullptr) return;
  _Ea_Lib_struct* lib = entry->library;
  if (entry->counter == lib->change_counter) return;
  if (entry->refs == 1) {
    entry->counter = lib->change_counter;
    return;
  }
  _Ea_CBECache_struct* copy =
      static_cast<_Ea_CBECache_struct*>(std::calloc(1, sizeof(_Ea_CBECache_struct)));
  // When memory runs out the entitlement keeps its old entry, whose counter still differs from the
  // library's.
  if (copy == nullptr) return;
  if (entry->field_name != nullptr && (copy->field_name = Dup(entry->field_name)) == nullptr) {
    std::free(copy);
    return;
  }
  copy->refs = 1;
  copy->library = lib;
  copy->entitlement = ent;
  copy->kind = entry->kind;
  copy->counter = lib->change_counter;
  copy->has_names = entry->has_names;
  copy->magic = EA_CBECACHE_MAGIC;
  copy->lib_next = lib->cbe_entries;
  if (lib->cbe_entries != nullptr) lib->cbe_entries->lib_prev = copy;
  lib->cbe_entries = copy;
  ent->cbe_cache = copy;
  entry->entitlement = nullptr;
  // Drops the entitlement's own reference. More than one was counted above, so the old entry
  // survives for its clients.
  _Ea_CBECache_Unref(entry);
}

namespace {

bool ClientOk(const Ea_CBECache_Client* client) {
  return client != nullptr && client->_magic == EA_CBECLIENT_MAGIC;
}

}  // namespace

Ea_Errorcode_enum _Ea_CBECache_Share(Ea_CBECache_Client* client, _Ea_Entitlement_struct* ent,
                                     int cbe_evaluated) {
  if (!ClientOk(client) || ent == nullptr || ent->magic != kEaEntitlementMagic)
    return EA_ERR_BAD_PARAM;
  // Must come before the entry is read, since it may replace ent->cbe_cache with a copy.
  _Ea_CBECache_Refresh(ent);
  _Ea_CBECache_struct* entry = ent->cbe_cache;
  if (entry == nullptr) return EA_ERR_BAD_PARAM;
  // A client counts once per entry, so sharing the same entry again adds no reference. Releasing
  // the former entry first cannot free the new one, which the entitlement holds.
  if (client->_entry != entry) {
    if (client->_entry != nullptr) Ea_CBECache_Release(client, 0);
    ++entry->refs;
    client->_entry = entry;
  }
  // Kind 3 is set on the client alone, for a grant whose cbe was evaluated; the shared entry keeps
  // its own kind. Ea_CBECache_ClientSticky tests for it.
  client->_kind = cbe_evaluated && ent->operation == 0 ? 3 : entry->kind;
  client->_counter = entry->counter;
  return EA_OK;
}

// Clears the struct without looking at it, so that uninitialized memory can be passed. A client
// that still holds an entry must be released first, or its reference is lost.
extern "C" Ea_Errorcode_enum Ea_CBECache_ClientInitialize(Ea_CBECache_Client* client) {
  if (client == nullptr) return EA_ERR_BAD_PARAM;
  std::memset(client, 0, sizeof *client);
  client->_magic = EA_CBECLIENT_MAGIC;
  return EA_OK;
}

extern "C" Ea_CBECache* Ea_CBECache_ClientHandle(Ea_CBECache_Client* client, ...) {
  return ClientOk(client) ? client->_entry : nullptr;
}

extern "C" Ea_Errorcode_enum Ea_CBECache_ClientDestroy(Ea_CBECache_Client* client, ...) {
  if (!ClientOk(client)) return EA_ERR_BAD_PARAM;
  if (client->_entry != nullptr) Ea_CBECache_Release(client, 0);
  // From here on ClientOk refuses the client until it is initialized again.
  client->_magic = EA_CBECLIENT_DEAD;
  return EA_OK;
}

extern "C" Ea_Errorcode_enum Ea_CBECache_Valid(Ea_CBECache* entry, ...) {
  return entry != nullptr && entry->magic == EA_CBECACHE_MAGIC && entry->library != nullptr
             ? EA_OK
             : EA_ERR_BAD_PARAM;
}

// Compares the entry with the library's counter and leaves the client's own copy of the counter
// aside, which Ea_CBECache_ClientReusable checks as well.
extern "C" Ea_Errorcode_enum Ea_CBECache_ClientState(Ea_CBECache_Client* client, ...) {
  if (!ClientOk(client)) return EA_ERR_BAD_PARAM;
  const _Ea_CBECache_struct* e = client->_entry;
  if (e == nullptr || e->library == nullptr || e->counter != e->library->change_counter)
    return EA_ERR_STALE;
  return EA_OK;
}

// Stricter than Ea_CBECache_ClientState: the client must also have taken the entry at its present
// counter, since an entry can be restamped in place, and the entry must be of kind 1.
extern "C" Ea_Errorcode_enum Ea_CBECache_ClientReusable(Ea_CBECache_Client* client, ...) {
  if (!ClientOk(client)) return EA_ERR_BAD_PARAM;
  const _Ea_CBECache_struct* e = client->_entry;
  if (e == nullptr || e->library == nullptr || e->counter != e->library->change_counter ||
      client->_counter != e->counter)
    return EA_ERR_STALE;
  return e->kind == 1 ? EA_OK : EA_ERR_STALE;
}

extern "C" Ea_Errorcode_enum Ea_CBECache_ClientSticky(Ea_CBECache_Client* client, ...) {
  if (!ClientOk(client) || client->_entry == nullptr) return EA_ERR_BAD_PARAM;
  const _Ea_CBECache_struct* e = client->_entry;
  // The second character of the semantics setting decides, so "01" qualifies while "1" is too
  // short. The change counter is not consulted, so a later change does not end stickiness.
  if (client->_kind == 3 && e->library != nullptr && e->library->config.semantics != nullptr &&
      std::strlen(e->library->config.semantics) > 1 && e->library->config.semantics[1] == '1')
    return EA_OK;
  return EA_ERR_STALE;
}

extern "C" Ea_Errorcode_enum Ea_CBECache_Release(Ea_CBECache_Client* client, ...) {
  if (!ClientOk(client)) return EA_ERR_BAD_PARAM;
  _Ea_CBECache_struct* e = client->_entry;
  // Cleared before the reference is dropped, so a second release finds nothing to do and still
  // returns EA_OK.
  client->_entry = nullptr;
  if (e != nullptr) _Ea_CBECache_Unref(e);
  return EA_OK;
}

// The name belongs to the entry, so it must not be freed and lasts only as long as the entry is
// referenced. An entry whose library is gone still gives its name.
extern "C" const char* Ea_CBECache_FormclassName(Ea_CBECache* entry) {
  return entry != nullptr && entry->magic == EA_CBECACHE_MAGIC ? entry->field_name : nullptr;
}

extern "C" int Ea_CBECache_FormclassId(void) { return 0; }
