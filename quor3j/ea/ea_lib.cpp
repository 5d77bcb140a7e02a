// The library handle: its creation on a bus session, the configuration and
// its work areas, the configuration record, levels and the link rule.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "busclient/ryx_client.h"
#include "busclient/ryx_evm.h"
#include "ea/ea_lib_int.h"
#include "ea/ea_ryx_int.h"
#include "mox/MoxOutput.h"
#include "mox/quor3/MoxQuor3.h"
#include "mox/transport/MoxRyxEvm.h"

// Creates, configures and tears down library handles. _Ea_LibNew makes a zeroed handle, joins it
// to the process-wide transport and then sets up its configuration; records arriving later are
// folded in by _Ea_Config_Apply, which also recomputes the user's level. The second session and
// the two service tables are shared by the handles and outlive them until _Ea_Transport_Shutdown.
// Free the handles before that call, because _Ea_LibFree still closes listens on the shared
// session.
int32_t _Ea_Entitlements_timeout = 5;
int32_t _Ea_Entitlements_timeout_unit_ms = 1000;
int32_t _Ea_Entitlements_standalone = 1;
// Shared by the whole process: a configuration record received by one non-private handle can move
// it, within 1 to 4, for the others too.
int32_t _Ea_Entitlements_version = 4;

namespace {

// Counts the terminator: _Ea_Config_Apply passes 63 as the limit when it copies a record's
// semantics.
constexpr size_t kSemanticsCapacity = 64;

// The copy comes from malloc and is released with free; null means no memory. The text itself must
// not be null.
char* Dup(const char* text) {
  const size_t n = std::strlen(text);
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (out != nullptr) std::memcpy(out, text, n + 1);
  return out;
}

// A user name known to the password database.
bool IsValidUserName(const char* name) {
  std::vector<char> buffer(1024);
  struct passwd entry;
  struct passwd* found = nullptr;
  const int rc = getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found);
  if (rc == ERANGE) {
    MoxOutput.Err("getpwnam_r error: The length of the buffer supplied is not large enough.\n");
    return false;
  }
  // getpwnam_r also returns 0 when the name does not exist and reports that by a null result, so
  // both tests are needed.
  return rc == 0 && found != nullptr;
}

// The entries of admins are not freed one by one, since _Ea_SplitAdmins fills them from
// admin_work. The sessions are only cleared here, not ended.
void FreeConfig(_Ea_ConfigInfo_struct* c) {
  std::free(c->admins);
  std::free(c->admin_work);
  std::free(c->admin_text);
  std::free(c->semantics);
  std::free(c->semantics_work);
  std::free(c->send_buffer);
  std::memset(c, 0, sizeof *c);
}

}  // namespace

std::string _Ea_EffectiveUser() {
  std::vector<char> buffer(1024);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_name == nullptr)
    return "<unknown>";
  // pw_name points into the local buffer, so it has to be copied into the returned string before
  // the buffer goes.
  return found->pw_name;
}

std::string _Ea_ShortHostName() {
  char name[256] = {0};
  if (gethostname(name, sizeof name - 1) != 0) return "<unknown>";
  // A host name that was cut to fit may come back without a terminator. The first dot then ends
  // the short name: "alpha.lan" gives "alpha".
  name[sizeof name - 1] = '\0';
  char* dot = std::strchr(name, '.');
  if (dot != nullptr) *dot = '\0';
  return name;
}

// TransportInit reads this flag when it makes the second session, so a call has to come before the
// first non-private handle; the session already made does not change.
extern "C" void set_use_ryx_async(void) { use_ryx_async = 1; }

// A handle must hold its own address as well as the magic number, so a bytewise copy at another
// address is refused. The pointer is read to find out, so it must point to live memory or be null.
_Ea_Lib_struct* _Ea_CheckLib(_Ea_Lib_struct* lib) {
  if (lib == nullptr || lib->self != lib || lib->magic != EA_LIB_MAGIC) return nullptr;
  return lib;
}

// Gives 1 for root, 2 for a listed administrator and 0 for anyone else, by exact, case-sensitive
// comparison. Root is tested before the list, so it keeps its level when no list has been set up.
int32_t _Ea_LevelOf(_Ea_Lib_struct* lib, const char* name) {
  if (lib == nullptr || name == nullptr || *name == '\0') return 0;
  if (std::strcmp(name, "root") == 0) return 1;
  const _Ea_ConfigInfo_struct& c = lib->config;
  if (c.admins == nullptr) return 0;
  // The count comes from a record and may reach 65535, so the capacity and the first empty slot
  // also end the walk.
  for (int32_t i = 0; i < c.admin_count && i < c.admin_capacity && c.admins[i] != nullptr; ++i)
    if (std::strcmp(c.admins[i], name) == 0) return 2;
  return 0;
}

// A key from 0 up to, but not including, the marker names a real property that is merely not
// supported; -1 or the marker itself is unknown.
Ea_Errorcode_enum _Ea_PropertyError(int key) {
  return key >= _EA_PROPERTY_ZZZ || key < 0 ? EA_ERR_UNKNOWN_PROPERTY : EA_ERR_UNSUPPORTED_PROPERTY;
}

// On failure the pieces made so far stay on the handle, and _Ea_LibNew releases them through
// _Ea_LibFree.
Ea_Errorcode_enum _Ea_ConfigInitialize_ryx(_Ea_Lib_struct* lib) {
  _Ea_ConfigInfo_struct& c = lib->config;
  // Only root can be told apart at this point. Level 2 needs the administrator list, which arrives
  // with a configuration record.
  lib->level = geteuid() == 0 ? 1 : 0;
  if (c.semantics == nullptr) {
    c.semantics = static_cast<char*>(std::calloc(1, kSemanticsCapacity));
    if (c.semantics == nullptr) return EA_ERR_CONFIGINIT_FAILED;
    std::memcpy(c.semantics, "110", 4);
  }
  if (c.semantics_work == nullptr) {
    c.semantics_work = static_cast<char*>(std::calloc(1, kSemanticsCapacity));
    if (c.semantics_work == nullptr) return EA_ERR_CONFIGINIT_FAILED;
    std::memcpy(c.semantics_work, "110", 4);
  }
  if (c.admins == nullptr) {
    c.admin_capacity = EA_ADMIN_CAPACITY;
    // The extra slot stays null and ends the list even when it is full. The two text buffers below
    // must keep equal sizes, because _Ea_Config_Apply copies capacity + 1 bytes from one to the
    // other.
    c.admins = static_cast<char**>(std::calloc(EA_ADMIN_CAPACITY + 1, sizeof(char*)));
    c.admin_work = static_cast<char*>(std::calloc(1, EA_ADMIN_CAPACITY + 1));
    c.admin_text = static_cast<char*>(std::calloc(1, EA_ADMIN_CAPACITY + 1));
    if (c.admins == nullptr || c.admin_work == nullptr || c.admin_text == nullptr)
      return EA_ERR_CONFIGINIT_FAILED;
  }
  // _Ea_Config_Apply takes settings only from records carrying this same version.
  c.record_version = 1;
  c.session = lib->session;
  c.session_sync = lib->session_sync;
  if (c.send_buffer == nullptr) {
    c.send_buffer = static_cast<char*>(std::calloc(1, EA_PERM_LIST_CAPACITY));
    if (c.send_buffer == nullptr) return EA_ERR_CONFIGINIT_FAILED;
  }
  if (lib->perm_fields == nullptr) {
    lib->perm_fields =
        static_cast<_Ea_PermRecord_Fields*>(std::calloc(1, sizeof(_Ea_PermRecord_Fields)));
    if (lib->perm_fields == nullptr) return EA_ERR_CONFIGINIT_FAILED;
  }
  if (lib->config_fields == nullptr) {
    lib->config_fields =
        static_cast<_Ea_ConfigRecord_Fields*>(std::calloc(1, sizeof(_Ea_ConfigRecord_Fields)));
    if (lib->config_fields == nullptr) return EA_ERR_CONFIGINIT_FAILED;
  }
  if (lib->perm_work == nullptr) {
    lib->perm_work = static_cast<_Ea_PermWork_struct*>(std::calloc(1, sizeof(_Ea_PermWork_struct)));
    if (lib->perm_work == nullptr) return EA_ERR_CONFIGINIT_FAILED;
  }
  // A private handle gets its work areas but listens to nothing.
  if (lib->private_flag) return EA_OK;
  // The configuration record's listens.
  if (useQuor3 == 1) {
    if (lib->config_sub[0] == nullptr && asyncSvcTable != nullptr &&
        asyncSvcTable
                ->Subscribe(&lib->config_sub[0], "USER.CONFIG.ENTL.SYS", _QUOR3_Config_Callback,
                            lib, MOX_PROPERTY_REQUEST_TYPE, 2, 0)
                .code != 0)
      return EA_ERR_CONFIGINIT_FAILED;
    if (lib->config_sub[1] == nullptr && syncSvcTable != nullptr &&
        syncSvcTable
                ->Subscribe(&lib->config_sub[1], "USER.CONFIG.ENTL.SYS", _QUOR3_Config_Callback,
                            lib, 0)
                .code != 0)
      return EA_ERR_CONFIGINIT_FAILED;
    return EA_OK;
  }
  ryx_Session sessions[2] = {lib->session, lib->session_sync};
  for (int i = 0; i < 2; ++i) {
    if (sessions[i] == nullptr || lib->config_listen[i] != nullptr) continue;
    ryx_ListenId id = nullptr;
    if (ryx_ListenSubject(sessions[i], &id, "USER.CONFIG.ENTL.SYS",
                          reinterpret_cast<ryx_ListenCallback>(_Ea_Config_callback_ryx),
                          lib) != 0) {
      // A failed call may still have set the id, so it is closed here; it was not stored and
      // _Ea_LibFree would not find it.
      if (id != nullptr) ryx_Close(sessions[i], id);
      return EA_ERR_CONFIGINIT_FAILED;
    }
    lib->config_listen[i] = id;
    // Closing needs the session together with the id, so the pair is kept.
    lib->config_listen_session[i] = sessions[i];
  }
  return EA_OK;
}

namespace {

// The library whose group database the CBE '@' values use.
_Ea_Lib_struct* g_cbe_context = nullptr;

// The second session and the Quor3 tables, made once for the process.
Ea_Errorcode_enum TransportInit(_Ea_Lib_struct* lib) {
  gRyxSession = lib->session;
  if (gRyxSessionSync == nullptr) {
    char service[128] = {0};
    std::vector<char> network(2048);
    char daemon[128] = {0};
    // Reads the parameters of the caller's session so that the second one connects to the same
    // service, network and daemon.
    _ryx_GetSessParms(lib->session, service, sizeof service, network.data(),
                      static_cast<int>(network.size()), daemon, sizeof daemon);
    ryx_Session second = nullptr;
    const int rc = use_ryx_async ? ryx_InitCst(&second, nullptr, service, network.data(), daemon)
                                 : ryx_InitSync(&second, service, network.data(), daemon);
    if (rc != 0 || second == nullptr) return EA_ERR_LIB_CREATE_FAILED;
    gRyxSessionSync = second;
  }
  lib->session_sync = gRyxSessionSync;
  if (useQuor3 == 1) {
    if (syncSvcTable == nullptr) {
      syncSvcTable = new MoxDummyEx(0);
      syncSvcTable->StartDummyExS(gRyxSessionSync, nullptr);
      syncSvcTable->StartDummyExP(gRyxSessionSync);
    }
    if (asyncSvcTable == nullptr) {
      // Started on the session of the handle that first gets here; later handles reuse the table
      // as it is.
      asyncSvcTable = new MoxDummyEx(0);
      asyncSvcTable->StartDummyExS(lib->session, nullptr);
      asyncSvcTable->StartDummyExP(lib->session);
    }
  }
  if (lib->groups == nullptr) {
    const Group_Err_enum g =
        Group_Initialize(&lib->groups, _GROUP_PROP_USE_RYX, lib->session, GROUP_PROP_EOP);
    if (g == GROUP_ERR_RESOURCE_DEPLETION) return EA_ERR_NOMEM;
    if (g != GROUP_OK) return EA_ERR_LIB_CREATE_FAILED;
    // The first handle to get here provides the groups for the whole process. Others leave that
    // alone, and _Ea_LibFree clears it only for its owner, after which the next new handle can
    // take over.
    if (g_cbe_context == nullptr) {
      _EaCBE_SetGroupContext(lib->groups, _Ea_CBE_GroupReport);
      _EaCBE_SetRevokeTest(_Ea_CBE_IsRevoke);
      g_cbe_context = lib;
    }
  }
  return EA_OK;
}

}  // namespace

// The caller's pointer must be null on entry, so that a live handle is not overwritten, and it
// stays null on failure. A session is required unless the handle is private, and it remains the
// caller's, as own_session starts at 0.
Ea_Errorcode_enum _Ea_LibNew(_Ea_Lib_struct** out, ryx_Session session, int private_flag) {
  if (out == nullptr || *out != nullptr) return EA_ERR_BAD_PARAM;
  if (session == nullptr && !private_flag) return EA_ERR_NORYXHDL;
  _Ea_Lib_struct* lib = static_cast<_Ea_Lib_struct*>(std::calloc(1, sizeof(_Ea_Lib_struct)));
  if (lib == nullptr) return EA_ERR_NOMEM;
  // Both marks have to be set before the first failure path, since _Ea_LibFree ignores a handle
  // that does not pass _Ea_CheckLib and would leak it.
  lib->self = lib;
  lib->magic = EA_LIB_MAGIC;
  // Seeded from the low 32 bits of the address with the lowest bit set, so it starts above zero:
  // 0x5000 gives 0x5001.
  lib->change_counter = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lib)) | 1u;
  lib->private_flag = private_flag ? 1 : 0;
  lib->session = session;
  lib->grant_fn = reinterpret_cast<void*>(&_Ea_Entl_Grant_ryx);
  lib->group_prefix = Dup("@");
  if (lib->group_prefix == nullptr) {
    _Ea_LibFree(&lib);
    return EA_ERR_NOMEM;
  }
  Ea_Errorcode_enum rc = EA_OK;
  // Must come first: the configuration listens use the second session and the tables made here.
  if (!lib->private_flag) rc = TransportInit(lib);
  if (rc == EA_OK) rc = _Ea_ConfigInitialize_ryx(lib);
  if (rc != EA_OK) {
    _Ea_LibFree(&lib);
    return rc;
  }
  *out = lib;
  return EA_OK;
}

void _Ea_LibFree(_Ea_Lib_struct** libp) {
  if (libp == nullptr || _Ea_CheckLib(*libp) == nullptr) return;
  _Ea_Lib_struct* lib = *libp;
  *libp = nullptr;
  // Removed before anything is freed, so that the timer cannot fire during the teardown.
  if (lib->timer != nullptr && lib->timer_session != nullptr)
    ryxevm_RemoveTimer(lib->timer_session, lib->timer);
  lib->timer = nullptr;
  // Caches other than the own cache, then the own cache. A cache's DESTROY
  // call may destroy others, so the next one is looked up among the caches
  // left each time; none is made meanwhile, so each round frees one.
  lib->closing = 1;
  for (;;) {
    _Ea_Cache_struct* victim = lib->caches;
    // Caches already being destroyed or traversed are passed over; picking one again would keep
    // the loop from ending.
    while (victim != nullptr &&
           (victim == lib->own_cache || victim->destroying || victim->traversing))
      victim = victim->list_next;
    if (victim == nullptr) break;
    Ea_CacheEntitlementsDestroy(&victim, 0);
  }
  if (lib->own_cache != nullptr) {
    _Ea_Cache_struct* own = lib->own_cache;
    // Cleared first, so that code run by the destroy call no longer finds this cache through the
    // handle.
    lib->own_cache = nullptr;
    Ea_CacheEntitlementsDestroy(&own, 0);
  }
  _Ea_SubscriberIndexFree(lib);
  _Ea_Record_FreeAll(lib);
  _Ea_CBECache_OrphanAll(lib);
  // The group context is withdrawn before the groups it points to are shut down below.
  if (g_cbe_context == lib) {
    _EaCBE_SetGroupContext(nullptr, nullptr);
    _EaCBE_SetRevokeTest(nullptr);
    g_cbe_context = nullptr;
  }
  if (lib->groups != nullptr) _Group_Shutdown(&lib->groups, GROUP_PROP_EOP);
  // The handle is the closure of these callbacks, so they must be gone before it is freed, and
  // before a session of its own is ended.
  if (lib->config_sub[0] != nullptr && asyncSvcTable != nullptr)
    asyncSvcTable->Unsubscribe(&lib->config_sub[0]);
  if (lib->config_sub[1] != nullptr && syncSvcTable != nullptr)
    syncSvcTable->Unsubscribe(&lib->config_sub[1]);
  for (int i = 0; i < 2; ++i)
    if (lib->config_listen[i] != nullptr && lib->config_listen_session[i] != nullptr)
      ryx_Close(lib->config_listen_session[i], lib->config_listen[i]);
  if (lib->own_session && lib->session != nullptr) ryx_Term(lib->session);
  if (gRyxSession == lib->session) gRyxSession = nullptr;
  FreeConfig(&lib->config);
  std::free(lib->perm_fields);
  std::free(lib->config_fields);
  std::free(lib->perm_work);
  std::free(lib->group_prefix);
  std::free(lib->grant_buffer);
  std::free(lib->grant_spec);
  if (lib->query != nullptr) {
    _Ea_SpecValues_Free_Contents(lib->query);
    std::free(lib->query);
  }
  std::memset(lib, 0, sizeof *lib);
  std::free(lib);
}

void _Ea_Transport_Shutdown() {
  // The tables go before the second session, on which one of them was started. gRyxSession is only
  // forgotten, not ended, since it belongs to a handle or its caller.
  delete syncSvcTable;
  delete asyncSvcTable;
  syncSvcTable = asyncSvcTable = nullptr;
  if (gRyxSessionSync != nullptr) ryx_Term(gRyxSessionSync);
  gRyxSessionSync = nullptr;
  gRyxSession = nullptr;
  gGroups = 0;
}

void _Ea_Config_Apply(_Ea_Lib_struct* lib, const void* data, uint32_t size) {
  if (_Ea_CheckLib(lib) == nullptr || lib->config_fields == nullptr) return;
  _Ea_ConfigRecord_Fields& f = *lib->config_fields;
  if (!_Ea_ConfigRecord_Read(data, size, &f) || f.kind == EA_RECORD_IGNORE) return;
  lib->config_received = 1;
  // Counted and reported for each record that is not ignored, even one that changes no setting
  // below. The callback runs before the new values are stored, so it still sees the old ones.
  ++lib->change_counter;
  if (lib->callback != nullptr) {
    const _Ea_Reporting reporting(lib);
    lib->callback(lib, lib->closure, 0, 0);
  }
  _Ea_ConfigInfo_struct& c = lib->config;
  // A record of version 2 against the stored 1 stops here, as does one with status 17 or without a
  // version.
  if (f.rec_status == 17 || !f.has_record_version || f.record_version != c.record_version) return;
  if (f.has_semantics && c.semantics != nullptr)
    _Ea_CopyCut(c.semantics, kSemanticsCapacity - 1, f.semantics, std::strlen(f.semantics));
  if (f.has_system_version) {
    c.system_version = static_cast<int16_t>(f.system_version);
    // Only the versions an administrator of this system can send move the
    // process; anything else is kept in the configuration but not applied.
    if (!lib->private_flag && f.system_version >= 1 && f.system_version <= 4 &&
        f.system_version != _Ea_Entitlements_version)
      _Ea_Entitlements_version = f.system_version;
  }
  // Without a count in the record the previous one stays. A count of 0 skips the split and leaves
  // old names in the array, but _Ea_LevelOf then reads none of them.
  if (f.has_uid_count) c.admin_count = static_cast<uint16_t>(f.uid_count);
  if (c.admin_count > 0 && c.admins != nullptr) {
    if (f.has_admins)
      _Ea_CopyCut(c.admin_text, static_cast<size_t>(c.admin_capacity), f.admins,
                  std::strlen(f.admins));
    // The split works on a copy and admin_text stays whole, so a later record with only a new
    // count can split the same names again. Clearing the slots first keeps names from a longer,
    // earlier list from surviving.
    std::memcpy(c.admin_work, c.admin_text, static_cast<size_t>(c.admin_capacity) + 1);
    std::memset(c.admins, 0, (static_cast<size_t>(c.admin_capacity) + 1) * sizeof(char*));
    _Ea_SplitAdmins(c.admin_work, c.admins, c.admin_count);
  }
  // The list may have gained or lost the current user, so the level is worked out again and passed
  // on to the own cache of the process's library.
  lib->level = _Ea_LevelOf(lib, _Ea_CurrentUser().c_str());
  if (lib->own_cache != nullptr && lib == _Ea_my_library) lib->own_cache->level = lib->level;
}

// Refuses empty names, a link from a name to itself, "+" on either side and a target that is a
// system user; the source may be a user. Each refusal gives the same EA_ERR_BAD_PARAM. The
// password lookup comes last, after the cheap comparisons, and the extra arguments are not read.
extern "C" Ea_Errorcode_enum Ea_Record_LinkAllowed(const char* from, const char* to, ...) {
  if (from == nullptr || to == nullptr || *from == '\0' || *to == '\0') return EA_ERR_BAD_PARAM;
  if (std::strcmp(from, to) == 0) return EA_ERR_BAD_PARAM;
  if (std::strcmp(from, "+") == 0 || std::strcmp(to, "+") == 0) return EA_ERR_BAD_PARAM;
  if (IsValidUserName(to)) return EA_ERR_BAD_PARAM;
  return EA_OK;
}
