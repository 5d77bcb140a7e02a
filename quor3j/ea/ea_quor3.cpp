// Decisions for Quor3 subscribers: each subscriber is decided on a cache of
// its own records, kept in the library's cache list.
#include "ea/ea_quor3.h"

#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include "ea/ea_lib_int.h"
#include "mox/quor3/MoxQuor3.h"
#include "msg/MoxMsg.h"

// Turns a subscriber handle into a yes or no by finding or making a cache for its user and host,
// then putting the update's or handle's subject to Ea_IsEntitled on that cache. The caches are
// indexed by name in a map hung on the library, beside a count held to this limit. The map only
// points at caches and does not free them, so a cache that ends has to be taken out through
// _Ea_SubscriberCacheGone while its name is still readable.
int32_t _Ea_Subscriber_cache_limit = 1024;

namespace {

using Index = std::unordered_map<std::string, _Ea_Cache_struct*>;

Index* IndexOf(_Ea_Lib_struct* lib) { return static_cast<Index*>(lib->subscriber_caches); }

}  // namespace

void _Ea_SubscriberCacheGone(_Ea_Cache_struct* cache) {
  _Ea_Lib_struct* lib = cache->library;
  Index* index = lib != nullptr ? IndexOf(lib) : nullptr;
  if (index == nullptr || cache->name == nullptr) return;
  auto it = index->find(cache->name);
  // Another cache may carry the same name, so the entry goes only if it points at this very cache;
  // otherwise the count would drop for a cache still indexed.
  if (it != index->end() && it->second == cache) {
    index->erase(it);
    --lib->subscriber_count;
  }
}

// Deletes the map but none of the caches in it; a later _Ea_SubscriberCacheGone finds a null index
// and returns.
void _Ea_SubscriberIndexFree(_Ea_Lib_struct* lib) {
  delete IndexOf(lib);
  lib->subscriber_caches = nullptr;
  lib->subscriber_count = 0;
}

namespace {

// Subscriber caches complete by themselves; decisions look at them again.
void SubscriberCacheChanged(Ea_Cache*, void*, int, ...) {}

_Ea_Cache_struct* SubscriberCache(_Ea_Lib_struct* lib, const std::string& user,
                                  const std::string& host) {
  // User "ann" on host "h1" gives "ann@h1:0", and without a host just "ann". Removal looks up
  // cache->name, so this key has to match the name the cache carries.
  const std::string name = host.empty() ? user : user + "@" + host + ":0";
  Index* index = IndexOf(lib);
  if (index == nullptr) {
    index = new (std::nothrow) Index();
    if (index == nullptr) return nullptr;
    lib->subscriber_caches = index;
  }
  auto found = index->find(name);
  if (found != index->end()) return found->second;
  // Checked after the lookup, so subscribers already indexed are still served once the limit is
  // reached.
  if (lib->subscriber_count >= _Ea_Subscriber_cache_limit) return nullptr;
  const std::string station = host.empty() ? std::string() : host + ":0";
  _Ea_Cache_struct* made = nullptr;
  if (_Ea_CacheMake(lib, &made, user.c_str(), nullptr, station.empty() ? nullptr : station.c_str(),
                    SubscriberCacheChanged, nullptr, 1) != EA_OK)
    return nullptr;
  (*index)[name] = made;
  ++lib->subscriber_count;
  return made;
}

}  // namespace

int Quor3_Ea_IsEntitled(MoxQuor3SubHandle* handle, MoxQuor3SubUpdate* update) {
  _Ea_Lib_struct* lib = _Ea_CheckLib(_Ea_my_library);
  if (lib == nullptr || lib->own_cache == nullptr) return 1;  // nothing to enforce
  if (handle == nullptr) return 0;
  const char* user = handle->UserName();
  const char* host = handle->HostName();
  // A subscriber without a name cannot be decided for.
  if (user == nullptr || *user == '\0') return 0;
  _Ea_Cache_struct* cache = SubscriberCache(lib, user, host != nullptr ? host : "");
  if (cache == nullptr) return 0;
  // An incomplete cache gets one more try at completing on each call, since its change callback
  // does nothing.
  if (!cache->complete && Ea_Cache_Complete(cache, 0) != EA_OK) return 0;
  Ea_Errorcode_enum rc = EA_ERR_PERMISSION_DENIED;
  if (update == nullptr) {
    const char* subject = handle->Subject();
    if (subject == nullptr) return 0;
    rc = Ea_IsEntitled(cache, "subscribe", "MOX", subject, EA_PROPERTY_EOA);
  } else {
    const char* subject = update->Subject();
    if (subject == nullptr) return 0;
    MoxMsg image;
    // A cached image is preferred for the decision; the update's own bytes are used only when
    // CacheData gives a nonzero code.
    if (handle->CacheData(&image).code == 0) {
      rc = Ea_IsEntitled(cache, "subscribe", "MOX", subject, EA_PROPERTY_MSG_TYPE, intptr_t(7),
                         EA_PROPERTY_MSG_PTR, &image, EA_PROPERTY_EOA);
    } else {
      void* data = update->UpdateData();
      const uint32_t size = update->DataSize();
      // The packed message must lie within the update's bytes.
      if (data != nullptr && size > 0 &&
          (size < uint32_t(MOXMSG_HEADER_SIZE) ||
           MoxMsg::MessageSize(static_cast<const char*>(data)) < 0 ||
           uint64_t(MoxMsg::MessageSize(static_cast<const char*>(data))) + MOXMSG_HEADER_SIZE >
               size))
        return 0;
      // An update without bytes is decided on its subject alone.
      rc = data != nullptr && size > 0
               ? Ea_IsEntitled(cache, "subscribe", "MOX", subject, EA_PROPERTY_MSG_TYPE,
                               intptr_t(0), EA_PROPERTY_MSG_PTR, data, EA_PROPERTY_EOA)
               : Ea_IsEntitled(cache, "subscribe", "MOX", subject, EA_PROPERTY_EOA);
    }
  }
  return rc == EA_OK ? 1 : 0;
}
