// Creating and destroying libraries, the default library and its own
// cache, the process's user, host and station names, the init states,
// levels and the library's properties.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "busclient/ryx_client.h"
#include "ea/ea_lib_int.h"
#include "ea/ea_ryx_int.h"
#include "mox/MoxOutput.h"
#include "mox/transport/MoxRyxEvm.h"

// A non-private Ea_LibCreate drives the process-wide state here: it obtains a session, looks up
// the names, advances _Ea_Init_State, makes the first such library the default and requests the
// current user's entitlements. Most other entry points only read that state, and
// _Ea_ResolveLibrary lets a null handle stand for the default library. Destroying the default
// library forgets the names and returns the state to EA_INITSTATE_NONE, so the next creation
// starts again. The state lives in plain globals without a lock, so callers must keep creation,
// destruction and name changes from overlapping.
int32_t MOX_station_based_entitlements = 1;
// Moves from NONE through CBE and CONFIG to COMPLETE. FAILURE makes further non-private creations
// fail until Ea_LibDestroy resets it.
int32_t _Ea_Init_State = EA_INITSTATE_NONE;
// Holds -1 until the first user lookup or call of Ea_Userid.
int32_t _Ea_Userid = -1;

namespace {

// The three names are allocated with malloc and stay null until needed. The exported getters hand
// out copies, so these pointers can be freed or replaced at any time.
char* g_username = nullptr;
char* g_hostname = nullptr;
char* g_stationname = nullptr;

// Uses malloc so that C callers can release the result with free. The text must not be null.
char* Dup(const char* text) {
  const size_t n = std::strlen(text);
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (out != nullptr) std::memcpy(out, text, n + 1);
  return out;
}

// Looks up the effective user, not the real one, and refreshes _Ea_Userid on the way.
std::string LookUpUser() {
  const uid_t uid = geteuid();
  _Ea_Userid = static_cast<int32_t>(uid);
  std::vector<char> buffer(1024);
  struct passwd entry;
  struct passwd* found = nullptr;
  const int rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
  if (rc == ERANGE)
    MoxOutput.Err("getpwuid_r error: The length of the buffer supplied is not large enough.\n");
  // getpwuid_r returns 0 with a null result when the user has no entry, so both must be checked. A
  // buffer that is too small is only logged above and ends up here too.
  if (rc != 0 || found == nullptr || found->pw_name == nullptr) return "<unknown>";
  // The name lies in the local buffer; the conversion to std::string copies it before the buffer
  // goes away.
  return found->pw_name;
}

// Fills in only the names that are still null, so one set earlier with Ea_SetUsername survives. It
// returns false only when memory runs out, and names already found are kept.
bool LookUpNames() {
  if (g_username == nullptr && (g_username = Dup(LookUpUser().c_str())) == nullptr) return false;
  if (g_hostname == nullptr && (g_hostname = Dup(_Ea_ShortHostName().c_str())) == nullptr)
    return false;
  if (g_stationname == nullptr) {
    char host[256] = {0};
    // One byte is held back for the terminator, since a truncated name may come without one. If
    // the call fails, the host is empty and the station becomes ":0".
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    host[sizeof host - 1] = '\0';
    moxea_subject_adjhostname(host);
    // The host is cut at its first dot before the suffix is added: "alpha.lan" becomes "alpha:0".
    if ((g_stationname = Dup((std::string(host) + ":0").c_str())) == nullptr) return false;
  }
  return true;
}

// Nulling the pointers makes the next use look the names up again. This also drops a name set with
// Ea_SetUsername.
void ForgetNames() {
  std::free(g_username);
  std::free(g_hostname);
  std::free(g_stationname);
  g_username = g_hostname = g_stationname = nullptr;
}

// The init-state steps of a creation: EA_OK, or the creation's error.
Ea_Errorcode_enum InitStateWalk() {
  switch (_Ea_Init_State) {
    case EA_INITSTATE_NONE:
      // The state has not moved yet, so after a shortage of memory the next creation tries the
      // names again.
      if (!LookUpNames()) return EA_ERR_NOMEM;
      _Ea_Init_State = EA_INITSTATE_CBE;
      _EaCBE_Initialize();
      _Ea_Init_State = EA_INITSTATE_CONFIG;
      return EA_OK;
    // Skips the name lookup and runs only the remaining CBE step.
    case EA_INITSTATE_CBE:
      _EaCBE_Initialize();
      _Ea_Init_State = EA_INITSTATE_CONFIG;
      return EA_OK;
    case EA_INITSTATE_CONFIG:
    case EA_INITSTATE_COMPLETE:
      return EA_OK;
    case EA_INITSTATE_FAILURE:
      return EA_ERR_LIB_CREATE_FAILED;
    default:
      // An unknown state is turned into FAILURE, so later creations are refused as well.
      _Ea_Init_State = EA_INITSTATE_FAILURE;
      return EA_ERR_LIB_CREATE_FAILED;
  }
}

}  // namespace

std::string _Ea_CurrentUser() {
  if (g_username == nullptr) g_username = Dup(LookUpUser().c_str());
  return g_username != nullptr ? g_username : "<unknown>";
}

std::string _Ea_CurrentHost() {
  if (g_hostname == nullptr) g_hostname = Dup(_Ea_ShortHostName().c_str());
  return g_hostname != nullptr ? g_hostname : "<unknown>";
}

// Takes property keys and values ended by EA_PROPERTY_EOA. *out must be null on entry and is set
// only on success. A session opened here is closed again if a later step fails before the library
// takes it over; a session passed in remains the caller's.
extern "C" Ea_Errorcode_enum Ea_LibCreate(Ea_Lib** out, ...) {
  if (out == nullptr || *out != nullptr) return EA_ERR_BAD_PARAM;
  Ea_LibCallback callback = nullptr;
  void* closure = nullptr;
  int private_flag = 0;
  ryx_Session given = nullptr;
  const char* strings[3] = {nullptr, nullptr, nullptr};
  va_list ap;
  va_start(ap, out);
  Ea_Errorcode_enum rc = EA_OK;
  rc = _Ea_PropertyWalk(ap, [&](int key, void* arg) {
    Ea_Errorcode_enum answer = EA_OK;
    void* value = arg;
    switch (key) {
      case EA_PROPERTY_NON_BLOCKING_FLAG:
        break;
      case EA_PROPERTY_ASYNC_CALLBACK:
        callback = reinterpret_cast<Ea_LibCallback>(value);
        break;
      case EA_PROPERTY_ASYNC_CLOSURE:
        closure = value;
        break;
      case EA_PROPERTY_PRIVATE_FLAG:
        // Only null or non-null counts, so any non-null value makes the library private.
        private_flag = value != nullptr ? 1 : 0;
        break;
      case EA_PROPERTY_USE_RYX:
        given = static_cast<ryx_Session>(value);
        break;
      case EA_PROPERTY_RYX_SERVICE:
      case EA_PROPERTY_RYX_NETWORK:
      case EA_PROPERTY_RYX_DAEMON:
        // The key serves as an index, which needs the service, network and daemon constants to be
        // consecutive and in that order.
        strings[key - EA_PROPERTY_RYX_SERVICE] = static_cast<const char*>(value);
        break;
      case EA_PROPERTY_USE_QUOR3:
        // This switch is global to the process, not a property of the library being created.
        useQuor3 = 1;
        break;
      default:
        answer = _Ea_PropertyError(key);
        break;
    }
    return answer;
  });
  va_end(ap);
  if (rc != EA_OK) return rc;

  ryx_Session session = given;
  bool own_session = false;
  if (session == nullptr) {
    // Without a session, at least one of the three strings must be given. If only the daemon is,
    // the service and network are passed as empty strings.
    if (strings[0] == nullptr && strings[1] == nullptr && strings[2] == nullptr)
      return EA_ERR_NORYXHDL;
    if (ryx_InitCst(&session, nullptr, strings[0] != nullptr ? strings[0] : "",
                    strings[1] != nullptr ? strings[1] : "",
                    strings[2] != nullptr ? strings[2] : "") != 0 ||
        session == nullptr)
      return EA_ERR_NORYXHDL;
    own_session = true;
  }
  // A private library skips the init states, never becomes the default and gets no cache of its
  // own here.
  if (!private_flag) {
    rc = InitStateWalk();
    if (rc != EA_OK) {
      if (own_session) ryx_Term(session);
      return rc;
    }
  }
  _Ea_Lib_struct* lib = nullptr;
  rc = _Ea_LibNew(&lib, session, private_flag);
  if (rc != EA_OK) {
    if (own_session) ryx_Term(session);
    return rc;
  }
  // From here on the library carries the ownership of the session, so the failure path below
  // destroys the library and does not call ryx_Term itself.
  lib->own_session = own_session ? 1 : 0;
  if (!private_flag) {
    _Ea_Init_State = EA_INITSTATE_COMPLETE;
    // Later non-private libraries leave the existing default in place.
    if (_Ea_my_library == nullptr) _Ea_my_library = lib;
    const std::string user = _Ea_CurrentUser();
    const char* station =
        MOX_station_based_entitlements && g_stationname != nullptr ? g_stationname : nullptr;
    Ea_Cache* own = nullptr;
    rc = Ea_CacheEntitlements(lib, &own, user.c_str(), EA_PROPERTY_STATION, station,
                              EA_PROPERTY_EOA);
    // EA_ERR_PENDING is accepted, so creation can succeed before the entitlements have arrived.
    if (rc != EA_OK && rc != EA_ERR_PENDING) {
      Ea_LibDestroy(&lib, 0);
      return EA_ERR_LIB_CREATE_FAILED;
    }
    lib->own_cache = own;
  }
  // Attached last, so the entitlement request above ran without the caller's callback in place.
  lib->callback = callback;
  lib->closure = closure;
  *out = lib;
  return EA_OK;
}

extern "C" Ea_Errorcode_enum Ea_LibDestroy(Ea_Lib** handle, ...) {
  // Asked from inside one of the library's own callbacks: its caller still
  // holds the library, a cache or a record. Refused, nothing changed.
  if (handle != nullptr && _Ea_CheckLib(*handle) != nullptr && (*handle)->reporting > 0)
    return EA_ERR_BUSY_TRY_LATER;
  // The cache-change callback belongs to the process, not to one library, so it has to be set
  // again after a destruction.
  gCacheChangeCb = nullptr;
  gCacheChangeCbClosure = nullptr;
  va_list ap;
  va_start(ap, handle);
  // One key is read in every case, so callers must pass at least EA_PROPERTY_EOA; no other
  // property is accepted.
  const int key = va_arg(ap, int);
  va_end(ap);
  if (key != EA_PROPERTY_EOA) return _Ea_PropertyError(key);
  if (handle == nullptr || _Ea_CheckLib(*handle) == nullptr) return EA_ERR_BAD_PARAM;
  _Ea_Lib_struct* lib = *handle;
  // Destroying a secondary library while a default exists leaves the names and the state alone.
  // With no default, as when only private libraries were created, they are reset too.
  if (lib == _Ea_my_library || _Ea_my_library == nullptr) {
    _Ea_my_library = nullptr;
    ForgetNames();
    _Ea_Init_State = EA_INITSTATE_NONE;
  }
  _Ea_LibFree(handle);
  *handle = nullptr;
  return EA_OK;
}

// Callers must test rc before using the result: a handle that fails the check is still returned,
// with rc set to EA_ERR_BAD_PARAM.
_Ea_Lib_struct* _Ea_ResolveLibrary(Ea_Lib* library, Ea_Errorcode_enum* rc) {
  *rc = EA_OK;
  if (library == nullptr) {
    if (_Ea_my_library == nullptr) {
      MoxOutput.Err("we actually call Mox_Initialize from _Ea_MyLibrary!\n");
      *rc = EA_ERR_LIB_CREATE_FAILED;
    }
    return _Ea_my_library;
  }
  if (_Ea_CheckLib(library) == nullptr) *rc = EA_ERR_BAD_PARAM;
  return library;
}

extern "C" Ea_Errorcode_enum Ea_Lib_Property_Get(Ea_Lib* library, ...) {
  Ea_Errorcode_enum rc = EA_OK;
  _Ea_Lib_struct* lib = _Ea_ResolveLibrary(library, &rc);
  if (rc != EA_OK) return rc;
  va_list ap;
  va_start(ap, library);
  // Each value is the address of the caller's result. Pointer results must be null on entry, so an
  // existing pointer is not overwritten; the int results have no such rule.
  rc = _Ea_PropertyWalk(ap, [&](int key, void* arg) {
    void* value = arg;
    if (value == nullptr) {
      return EA_ERR_BAD_PARAM;
    }
    if (key == EA_PROPERTY_ASYNC_CALLBACK || key == EA_PROPERTY_ASYNC_CLOSURE) {
      void** slot = static_cast<void**>(value);
      if (*slot != nullptr) {
        return EA_ERR_BAD_PARAM;
      }
      *slot =
          key == EA_PROPERTY_ASYNC_CALLBACK ? reinterpret_cast<void*>(lib->callback) : lib->closure;
    } else if (key == EA_PROPERTY_GROUP_PREFIX) {
      char** slot = static_cast<char**>(value);
      if (*slot != nullptr) {
        return EA_ERR_BAD_PARAM;
      }
      // The caller gets its own copy to free, and an unset prefix comes back as an empty string,
      // not as null.
      if ((*slot = Dup(lib->group_prefix != nullptr ? lib->group_prefix : "")) == nullptr) {
        return EA_ERR_NOMEM;
      }
    } else if (key == EA_PROPERTY_ENTL_ZUB_DOWN) {
      *static_cast<int*>(value) = lib->config_received ? 0 : 1;
    } else if (key == EA_PROPERTY_ENTL_INITSTATE) {
      *static_cast<int*>(value) = _Ea_Init_State;
    } else {
      return _Ea_PropertyError(key);
    }
    return EA_OK;
  });
  va_end(ap);
  return rc;
}

extern "C" Ea_Errorcode_enum Ea_Lib_Property_Set(Ea_Lib* library, ...) {
  // The handle is checked directly, without the fallback to the default library that
  // Ea_Lib_Property_Get has.
  if (_Ea_CheckLib(library) == nullptr) return EA_ERR_BAD_PARAM;
  va_list ap;
  va_start(ap, library);
  Ea_Errorcode_enum rc = EA_OK;
  // Pairs are applied as they are met; an error on one key does not undo those already set.
  rc = _Ea_PropertyWalk(ap, [&](int key, void* arg) {
    void* value = arg;
    if (key == EA_PROPERTY_ASYNC_CALLBACK)
      library->callback = reinterpret_cast<Ea_LibCallback>(value);
    else if (key == EA_PROPERTY_ASYNC_CLOSURE)
      library->closure = value;
    else {
      return _Ea_PropertyError(key);
    }
    return EA_OK;
  });
  va_end(ap);
  return rc;
}

extern "C" Ea_Errorcode_enum Ea_LibraryVersion(int* major, int* minor, int* patch, ...) {
  if (major != nullptr) *major = 0;
  if (minor != nullptr) *minor = 0;
  if (patch != nullptr) *patch = 0;
  return EA_OK;
}

extern "C" int Ea_EntitlementsVersion(void) { return _Ea_Entitlements_version; }

// Despite the message it logs, nothing is initialised: without a default library it returns null.
// Ea_MyLibrary does the same without logging.
extern "C" Ea_Lib* _Ea_MyLibrary(void) {
  if (_Ea_my_library == nullptr)
    MoxOutput.Err("we actually call Mox_Initialize from _Ea_MyLibrary!\n");
  return _Ea_my_library;
}

extern "C" Ea_Lib* Ea_MyLibrary(void) { return _Ea_my_library; }

// Returns 0 for an unusable library as well as for a real level of 0, so callers cannot tell the
// two apart.
extern "C" int Ea_MyLevel(Ea_Lib* library) {
  Ea_Errorcode_enum rc = EA_OK;
  _Ea_Lib_struct* lib = _Ea_ResolveLibrary(library, &rc);
  return rc == EA_OK && lib != nullptr ? lib->level : 0;
}

extern "C" int Ea_UserLevel(Ea_Lib* library, const char* name) {
  Ea_Errorcode_enum rc = EA_OK;
  _Ea_Lib_struct* lib = _Ea_ResolveLibrary(library, &rc);
  if (rc != EA_OK || lib == nullptr) return 0;
  return _Ea_LevelOf(lib, name);
}

extern "C" int Ea_IsStub(void) { return 0; }

// There is one slot for the process: a new callback replaces the previous one, and Ea_LibDestroy
// clears it.
extern "C" void Ea_SetCacheChangeCb(void (*callback)(void* closure), void* closure) {
  gCacheChangeCb = callback;
  gCacheChangeCbClosure = closure;
}

// The caller frees the copy. Null means that memory ran out.
extern "C" char* Ea_Username(void) {
  if (g_username == nullptr) g_username = Dup(LookUpUser().c_str());
  return g_username != nullptr ? Dup(g_username) : nullptr;
}

extern "C" char* Ea_Hostname(void) {
  if (g_hostname == nullptr) g_hostname = Dup(_Ea_ShortHostName().c_str());
  return g_hostname != nullptr ? Dup(g_hostname) : nullptr;
}

extern "C" char* Ea_Stationname(void) {
  // Also fills in the user and host names if they are still missing.
  if (g_stationname == nullptr) LookUpNames();
  return g_stationname != nullptr ? Dup(g_stationname) : nullptr;
}

// To affect the entitlements a library requests for itself, call this before Ea_LibCreate. A null
// name clears the stored one, and the next use asks the system again.
extern "C" int Ea_SetUsername(const char* name) {
  char* copy = name != nullptr ? Dup(name) : nullptr;
  std::free(g_username);
  g_username = copy;
  return 0;
}

extern "C" int Ea_Userid(void) {
  // Read afresh at each call, because the effective user can change while the process runs.
  _Ea_Userid = static_cast<int32_t>(geteuid());
  return _Ea_Userid;
}

// Converts ASCII letters only. The buffer needs room for the text and its terminator, and may be
// the text itself.
extern "C" void moxea_to_lower(const char* text, char* buffer) {
  if (text == nullptr || buffer == nullptr) return;
  size_t i = 0;
  for (; text[i] != '\0'; ++i)
    buffer[i] = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
  buffer[i] = '\0';
}

extern "C" void moxea_subject_adjhostname(char* name) {
  if (name == nullptr) return;
  char* dot = std::strchr(name, '.');
  if (dot != nullptr) *dot = '\0';
}

extern "C" int moxea_subject_gethostname(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return -1;
  const int rc = gethostname(buffer, static_cast<size_t>(size));
  // Terminated before the result is checked, so the buffer holds a valid string even when
  // gethostname fails or truncates.
  buffer[size - 1] = '\0';
  if (rc != 0) return rc;
  moxea_subject_adjhostname(buffer);
  return 0;
}
