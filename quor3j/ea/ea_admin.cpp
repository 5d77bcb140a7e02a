// Administration: grant and revoke requests, record drops, a record's group
// and mnemonic, and the configuration record, each after the caller's
// rights and arguments have been checked.
#include <pwd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ea/ea_lib_int.h"
#include "mox/MoxOutput.h"

namespace {

// Compared with >=, so the longest subject let through has 499 characters. "USER.PERM." and ".SYS"
// take 14 of them, leaving 485 for the name and an optional "@station".
constexpr size_t kDropSubjectBound = 500;
// A replacement list may hold exactly this many names. A single add is refused once the current
// list has reached it, even if the same call also drops a name.
constexpr int kMaxAdmins = 16;

bool Empty(const char* text) { return text == nullptr || *text == '\0'; }

// The copy comes from malloc, so its holder releases it with free. The text must not be null; a
// null result means memory ran out.
char* Dup(const char* text) {
  const size_t n = std::strlen(text);
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (out != nullptr) std::memcpy(out, text, n + 1);
  return out;
}

using GrantFn = Ea_Errorcode_enum (*)(_Ea_Lib_struct*, const char*, const char*, const char*,
                                      const char*, int, const char*);

}  // namespace

extern "C" int is_valid_user_name(const char* name) {
  if (Empty(name)) return 0;
  // The strings in entry point into this buffer. Both end with the function, so only the yes or no
  // answer may leave it.
  std::vector<char> buffer(1024);
  struct passwd entry;
  struct passwd* found = nullptr;
  const int rc = getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found);
  // The buffer is not enlarged for a retry: an entry that needs more than 1024 bytes is reported
  // and answered as 0.
  if (rc == ERANGE) {
    MoxOutput.Err("getpwnam_r error: The length of the buffer supplied is not large enough.\n");
    return 0;
  }
  // getpwnam_r returns 0 for an unknown name too and signals it by a null result, so both
  // conditions are needed.
  return rc == 0 && found != nullptr ? 1 : 0;
}

// Checks the request, then passes it to the function held in the library's grant_fn. Grant and
// revoke take the same path and differ only in the flag derived from operation.
extern "C" Ea_Errorcode_enum Ea_AddEntitlement(Ea_Lib* library, const char* operation,
                                               const char* user, const char* method,
                                               const char* service, const char* subject, ...) {
  Ea_Errorcode_enum rc = EA_OK;
  _Ea_Lib_struct* lib = _Ea_ResolveLibrary(library, &rc);
  if (rc != EA_OK) return rc;
  if (lib->level == 0) return EA_ERR_PERMISSION_DENIED;
  if (Empty(operation) || Empty(user) || Empty(method) || Empty(service) || Empty(subject))
    return EA_ERR_BAD_PARAM;
  const bool revoke = std::strcmp(operation, "revoke") == 0;
  if (!revoke && std::strcmp(operation, "grant") != 0) return EA_ERR_BAD_PARAM;
  // Here "grant" and "revoke" are also values of method, independent of operation, and reach the
  // grant function unchanged.
  if (std::strcmp(method, "publish") != 0 && std::strcmp(method, "subscribe") != 0 &&
      std::strcmp(method, "grant") != 0 && std::strcmp(method, "revoke") != 0)
    return EA_ERR_BAD_PARAM;
  if (std::strcmp(service, "MOX") == 0) {
    if (Ea_PageSubject(subject, nullptr, nullptr, nullptr, nullptr) != 0)
      return EA_ERR_SERVICE_SUBJECT_MISMATCH;
    // The dot is part of the five characters compared, so "USER.PERM.x" is refused while "USERS.x"
    // goes on.
    if (std::strncmp(subject, "USER.", 5) == 0) return EA_ERR_ENTITLE_OP_DENIED;
  }
  const char* station = nullptr;
  const char* cbe = nullptr;
  va_list ap;
  va_start(ap, subject);
  // The lambda only notes pointers into the caller's arguments; nothing is sent until the walk has
  // ended with EA_OK. An empty value counts as not given.
  rc = _Ea_PropertyWalk(ap, [&](int key, void* arg) {
    const char* value = static_cast<const char*>(arg);
    if (key == EA_PROPERTY_STATION)
      station = Empty(value) ? nullptr : value;
    else if (key == EA_PROPERTY_CBE)
      cbe = Empty(value) ? nullptr : value;
    else {
      return _Ea_PropertyError(key);
    }
    return EA_OK;
  });
  va_end(ap);
  if (rc != EA_OK) return rc;
  // A station narrows the target to one record name: user1 at host1 becomes "user1@host1".
  std::string target = user;
  if (station != nullptr) target += std::string("@") + station;
  // The pointer is stored without its type, so GrantFn must match the signature of whatever
  // function is put there; calling through a different type is undefined.
  GrantFn grant = reinterpret_cast<GrantFn>(lib->grant_fn);
  if (grant == nullptr) return EA_ERR_NOMEM;
  return grant(lib, target.c_str(), service, subject, method, revoke ? 1 : 0, cbe);
}

extern "C" Ea_Errorcode_enum Ea_Record_Drop(Ea_Lib* library, const char* name, int drop_type, ...) {
  Ea_Errorcode_enum rc = EA_OK;
  _Ea_Lib_struct* lib = _Ea_ResolveLibrary(library, &rc);
  if (rc != EA_OK) return rc;
  if (Empty(name) || drop_type < 1 || drop_type > 3) return EA_ERR_BAD_PARAM;
  int right = lib->level != 0 ? 1 : 0;
  const char* station = nullptr;
  va_list ap;
  va_start(ap, drop_type);
  rc = _Ea_PropertyWalk(ap, [&](int key, void* arg) {
    void* value = arg;
    if (key == EA_PROPERTY_STATION)
      station = Empty(static_cast<const char*>(value)) ? nullptr : static_cast<const char*>(value);
    else if (key == EA_PROPERTY_BYPASS_FLAG)
      right = reinterpret_cast<intptr_t>(value) != 0 ? 1 : 0;
    else {
      return _Ea_PropertyError(key);
    }
    return EA_OK;
  });
  va_end(ap);
  if (rc != EA_OK) return rc;
  if (station != nullptr) {
    // Anyone may drop the own record at a station.
    if (_Ea_CurrentUser() == name) right = 1;
    if (!right) return EA_ERR_PERMISSION_DENIED;
  } else {
    if (!right) return EA_ERR_PERMISSION_DENIED;
    // Drop type 2 is accepted only together with a station; types 1 and 3 work with or without
    // one.
    if (drop_type == 2) return EA_ERR_BAD_PARAM;
  }
  std::string subject = std::string("USER.PERM.") + name;
  if (station != nullptr) subject += std::string("@") + station;
  subject += ".SYS";
  if (subject.size() >= kDropSubjectBound) return EA_ERR_BAD_PARAM;
  // Indexed by drop_type: 1 gives 7, 2 gives 23 and 3 gives 1. Entry 0 only fills the slot, and
  // the range check at the top keeps the index within the table.
  static const int kStatus[4] = {0, 7, 23, 1};
  return _Ea_Record_Drop_ryx(subject.c_str(), right, drop_type, kStatus[drop_type], &lib->config);
}

extern "C" Ea_Errorcode_enum Ea_Record_Property_Set(Ea_Lib* library, const char* user,
                                                    const char* station, ...) {
  Ea_Errorcode_enum rc = EA_OK;
  _Ea_Lib_struct* lib = _Ea_ResolveLibrary(library, &rc);
  if (rc != EA_OK) return rc;
  if (Empty(user)) return EA_ERR_BAD_PARAM;
  // Setting a record's group or mnemonic is administration: the caller
  // needs the rights of an administrator or root.
  if (lib->level == 0) return EA_ERR_PERMISSION_DENIED;
  if (Empty(station)) station = nullptr;
  va_list ap;
  va_start(ap, station);
  // Each non-empty property is sent from inside the walk, so one already sent is not undone when a
  // later one fails. A group needs station to be null and a mnemonic needs it set, so one call
  // cannot set both.
  rc = _Ea_PropertyWalk(ap, [&](int key, void* arg) {
    Ea_Errorcode_enum answer = EA_OK;
    const char* value = static_cast<const char*>(arg);
    if (key == EA_PROPERTY_GROUP) {
      if (Empty(value)) {
        lib->group_buffer[0] = '\0';
        return answer;
      }
      if (station != nullptr) {
        return EA_ERR_BAD_PARAM;
      }
      // Asked before the buffer is touched, so a refused link leaves the previous group text in
      // place.
      answer = Ea_Record_LinkAllowed(user, value, 0);
      if (answer != EA_OK) return answer;
      // sizeof gives the buffer's size only while group_buffer is an array member; as a pointer it
      // would give the pointer's size. The >= keeps one byte for the NUL that strcpy writes.
      if (std::strlen(value) >= sizeof lib->group_buffer) {
        return EA_ERR_BAD_PARAM;
      }
      std::strcpy(lib->group_buffer, value);
      answer = _Ea_Record_Property_Set_ryx(lib->group_buffer, nullptr, nullptr, user, &lib->config,
                                           "USER_PERM_GROUP");
    } else if (key == EA_PROPERTY_MNEMONIC) {
      if (Empty(value)) {
        std::strcpy(lib->mnemonic_buffer, "?");
        return answer;
      }
      // The reverse of the group rule: a mnemonic belongs to a user at one station, so the station
      // must be given.
      if (station == nullptr || std::strlen(value) >= sizeof lib->mnemonic_buffer) {
        return EA_ERR_BAD_PARAM;
      }
      std::strcpy(lib->mnemonic_buffer, value);
      answer = _Ea_Record_Property_Set_ryx(nullptr, lib->mnemonic_buffer, station, user,
                                           &lib->config, "USER_PERM_MNEMONIC");
    } else {
      answer = _Ea_PropertyError(key);
    }
    return answer;
  });
  va_end(ap);
  return rc;
}

// Looks up one record, "user" or "user@station", and copies the requested texts out of it. Each
// property argument is the address of a char pointer that the caller has set to null.
extern "C" Ea_Errorcode_enum Ea_Record_Property_Get(Ea_Lib* library, const char* user,
                                                    const char* station, ...) {
  Ea_Errorcode_enum rc = EA_OK;
  _Ea_Lib_struct* lib = _Ea_ResolveLibrary(library, &rc);
  if (rc != EA_OK) return rc;
  if (Empty(user)) return EA_ERR_BAD_PARAM;
  if (Empty(station)) station = nullptr;
  std::string name = user;
  if (station != nullptr) name += std::string("@") + station;
  const _Ea_Record_struct* r = _Ea_Record_Find(lib, name.c_str());
  if (r == nullptr) return EA_ERR_NOT_FOUND;
  va_list ap;
  va_start(ap, station);
  rc = _Ea_PropertyWalk(ap, [&](int key, void* arg) {
    char** out = static_cast<char**>(arg);
    if (key != EA_PROPERTY_GROUP && key != EA_PROPERTY_MNEMONIC) {
      return _Ea_PropertyError(key);
    }
    // A non-null *out is refused, so a pointer the caller still holds is not overwritten. The last
    // test pairs key and station: group without a station and mnemonic with one pass, the other
    // two combinations fail.
    if (out == nullptr || *out != nullptr || (key == EA_PROPERTY_GROUP) != (station == nullptr)) {
      return EA_ERR_BAD_PARAM;
    }
    const char* value = key == EA_PROPERTY_GROUP ? r->group : r->mnemonic;
    // A record without the value leaves *out null and still answers EA_OK. Otherwise the caller
    // owns the copy and frees it.
    if (value != nullptr && (*out = Dup(value)) == nullptr) {
      return EA_ERR_NOMEM;
    }
    return EA_OK;
  });
  va_end(ap);
  return rc;
}

extern "C" Ea_Errorcode_enum Ea_GetEntlConfig(Ea_Lib* library, ...) {
  Ea_Errorcode_enum rc = EA_OK;
  _Ea_Lib_struct* lib = _Ea_ResolveLibrary(library, &rc);
  if (rc != EA_OK) return rc;
  const _Ea_ConfigInfo_struct& c = lib->config;
  va_list ap;
  va_start(ap, library);
  rc = _Ea_PropertyWalk(ap, [&](int key, void* arg) {
    Ea_Errorcode_enum answer = EA_OK;
    void* value = arg;
    if (value == nullptr) {
      return EA_ERR_BAD_PARAM;
    }
    switch (key) {
      // The key decides the type written through the pointer: int16_t for the version, uint16_t
      // for the count, char** for the list and int for the flags. The caller's variable must have
      // that type, or too few or too many bytes are written.
      case EA_PROPERTY_CONFIG_VERSION:
        *static_cast<int16_t*>(value) = c.system_version;
        break;
      case EA_PROPERTY_CONFIG_ADMIN_COUNT:
        *static_cast<uint16_t*>(value) = c.admin_count;
        break;
      // This hands out the library's own array, not a copy, so the caller must not free it.
      case EA_PROPERTY_CONFIG_ADMIN_LIST:
        *static_cast<char***>(value) = c.admins;
        break;
      case EA_PROPERTY_CONFIG_BYPASS_FLAG:
      case EA_PROPERTY_CONFIG_STICKY_CBE_FLAG:
      case EA_PROPERTY_CONFIG_RESTORING_FLAG: {
        // The key's distance from the bypass key is the position in the semantics string, so the
        // order of these key values matters. With "010" distance 1 reads as 1 and distances 0 and
        // 2 as 0; a position past the end reads as 0.
        const size_t at = static_cast<size_t>(key - EA_PROPERTY_CONFIG_BYPASS_FLAG);
        const char* s = c.semantics != nullptr ? c.semantics : "";
        *static_cast<int*>(value) = std::strlen(s) > at && s[at] == '1' ? 1 : 0;
        break;
      }
      default:
        answer = _Ea_PropertyError(key);
        break;
    }
    return answer;
  });
  va_end(ap);
  return rc;
}

// Works in two stages. The walk checks the properties and collects them in locals and
// semantics_work; after it, the new administrator text is built and a request is made only if
// something differs from the stored configuration.
extern "C" Ea_Errorcode_enum Ea_SetEntlConfig(Ea_Lib* library, ...) {
  Ea_Errorcode_enum rc = EA_OK;
  _Ea_Lib_struct* lib = _Ea_ResolveLibrary(library, &rc);
  if (rc != EA_OK) return rc;
  if (lib->level == 0) return EA_ERR_PERMISSION_DENIED;
  _Ea_ConfigInfo_struct& c = lib->config;
  if (c.semantics == nullptr || c.semantics_work == nullptr || c.admins == nullptr)
    return EA_ERR_NOMEM;
  // Starting from the stored flags on each call discards edits left by an earlier call that
  // failed, and keeps the flags this call does not mention.
  std::strcpy(c.semantics_work, c.semantics);
  std::vector<std::string> current;
  for (int i = 0; i < c.admin_count && i < c.admin_capacity && c.admins[i] != nullptr; ++i)
    current.emplace_back(c.admins[i]);
  const size_t capacity = static_cast<size_t>(c.admin_capacity);
  // Starts at the stored version, so a call that gives none passes the current one on.
  int version = c.system_version;
  bool version_given = false;
  bool count_given = false;
  int count = 0;
  char** list = nullptr;
  const char* add = nullptr;
  const char* drop = nullptr;
  va_list ap;
  va_start(ap, library);
  rc = _Ea_PropertyWalk(ap, [&](int key, void* arg) {
    Ea_Errorcode_enum answer = EA_OK;
    void* value = arg;
    const intptr_t number = reinterpret_cast<intptr_t>(value);
    // Relies on the count, list, add and drop keys having neighbouring values with nothing
    // unrelated between them. These need level exactly 1; other nonzero levels can still change
    // the version and the flags.
    const bool admin_list_key =
        key >= EA_PROPERTY_CONFIG_ADMIN_COUNT && key <= EA_PROPERTY_CONFIG_ADMIN_DROP;
    if (admin_list_key && lib->level != 1) {
      return EA_ERR_PERMISSION_DENIED;
    }
    switch (key) {
      case EA_PROPERTY_CONFIG_VERSION:
        if (number < 0 || number > 4) answer = EA_ERR_BAD_PARAM;
        version = static_cast<int>(number);
        version_given = true;
        break;
      case EA_PROPERTY_CONFIG_ADMIN_COUNT:
        if (number < 0 || number > kMaxAdmins) answer = EA_ERR_BAD_PARAM;
        count = static_cast<int>(number);
        count_given = true;
        break;
      case EA_PROPERTY_CONFIG_ADMIN_LIST:
        list = static_cast<char**>(value);
        if (list == nullptr) answer = EA_ERR_BAD_PARAM;
        break;
      case EA_PROPERTY_CONFIG_ADMIN_ADD: {
        const char* name = static_cast<const char*>(value);
        // One add per call. A space is refused because the administrator text separates names by
        // spaces, so such a name would read as two.
        if (add != nullptr || Empty(name) || _Ea_LevelOf(lib, name) == 2 ||
            std::strchr(name, ' ') != nullptr) {
          answer = EA_ERR_BAD_PARAM;
          break;
        }
        const size_t text = std::strlen(c.admin_text != nullptr ? c.admin_text : "");
        // The extra 1 is the separating space: a text of 10 characters and a name of 4 need a
        // capacity of 15.
        if (text + 1 + std::strlen(name) > capacity || current.size() >= kMaxAdmins) {
          answer = EA_ERR_NOMEM;
          break;
        }
        add = name;
        break;
      }
      case EA_PROPERTY_CONFIG_ADMIN_DROP: {
        const char* name = static_cast<const char*>(value);
        bool listed = false;
        // Only the list as it stood before the call is searched, so a name added by the same call
        // cannot be dropped by it.
        for (const std::string& n : current) listed = listed || (name != nullptr && n == name);
        if (drop != nullptr || !listed) answer = EA_ERR_BAD_PARAM;
        drop = name;
        break;
      }
      case EA_PROPERTY_CONFIG_BYPASS_FLAG:
      case EA_PROPERTY_CONFIG_STICKY_CBE_FLAG:
      case EA_PROPERTY_CONFIG_RESTORING_FLAG: {
        if (number != 0 && number != 1) {
          answer = EA_ERR_BAD_PARAM;
          break;
        }
        // A work string shorter than this position is filled up with '0' first: "1" with position
        // 2 becomes "100" before the digit is set.
        const size_t at = static_cast<size_t>(key - EA_PROPERTY_CONFIG_BYPASS_FLAG);
        // The semantics string has at least three characters.
        while (std::strlen(c.semantics_work) <= at) std::strcat(c.semantics_work, "0");
        c.semantics_work[at] = number != 0 ? '1' : '0';
        break;
      }
      default:
        answer = _Ea_PropertyError(key);
        break;
    }
    return answer;
  });
  va_end(ap);
  if (rc != EA_OK) return rc;
  // Count and list must come together or not at all. Testing this after the walk lets the caller
  // pass them in either order.
  if (count_given != (list != nullptr)) return EA_ERR_BAD_PARAM;

  std::string text;
  int new_count = static_cast<int>(current.size());
  bool admins_change = false;
  if (list != nullptr) {
    std::vector<std::string> names;
    // Reads count entries, so the caller's array must hold at least that many. Each name is
    // followed by a space, the last one included: "a" and "bc" give "a bc ", five characters
    // against the capacity.
    for (int i = 0; i < count; ++i) {
      if (list[i] == nullptr) return EA_ERR_BAD_PARAM;
      names.emplace_back(list[i]);
      text += list[i];
      text += ' ';
    }
    if (text.size() > capacity) return EA_ERR_NOMEM;
    new_count = count;
    // The comparison includes order, so the same names in another sequence count as a change.
    admins_change = names != current;
  } else if (add != nullptr || drop != nullptr) {
    std::vector<std::string> names = current;
    if (add != nullptr) names.emplace_back(add);
    if (drop != nullptr) {
      for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == drop) {
          names.erase(names.begin() + static_cast<long>(i));
          break;
        }
    }
    // An add alone extends the stored text. With a drop the text is rebuilt from the names: "a b"
    // with c added and a dropped becomes "b c".
    if (add != nullptr && drop == nullptr) {
      const std::string old = c.admin_text != nullptr ? c.admin_text : "";
      text = old.empty() ? std::string(add) : old + " " + add;
    } else {
      for (size_t i = 0; i < names.size(); ++i) text += (i != 0 ? " " : "") + names[i];
    }
    if (text.size() > capacity) return EA_ERR_NOMEM;
    new_count = static_cast<int>(names.size());
    admins_change = true;
  } else {
    // The list is unchanged, but its text is still needed because a new version or flag is sent
    // together with the whole list.
    for (const std::string& n : current) text += n + " ";
  }
  // Giving the version or a flag its present value is no change, and the call then ends with EA_OK
  // without a request.
  const bool changes = admins_change || (version_given && version != c.system_version) ||
                       std::strcmp(c.semantics_work, c.semantics) != 0;
  if (!changes) return EA_OK;
  char* owned = Dup(text.c_str());
  if (owned == nullptr) return EA_ERR_NOMEM;
  // The new flags are not an argument of their own; they travel in c.semantics_work. The text is a
  // heap copy because the local string ends with this function.
  return _Ea_SetEntlConfig_ryx(&c, new_count, version, owned);
}
