// The records behind the entitlement library's handles: the library, its
// configuration, permission records with their permission sets and
// entitlements, caches, descriptions and shared CBE entries, and the steps
// shared between the record, cache and transport files.
#ifndef QUOR3J_EA_EA_LIB_INT_H
#define QUOR3J_EA_EA_LIB_INT_H

#include <cstdarg>
#include <cstdint>
#include <string>

#include "busclient/ryx.h"
#include "ea/ea_cbe.h"
#include "ea/ea_lib.h"
#include "ea/ea_perm.h"
#include "ea/ea_record_int.h"
#include "ea/ea_scope.h"
#include "ea/group.h"

class MoxQuor3SubHandle;
class MoxQuor3SubUpdate;

// The answer to a key that a property call does not take:
// EA_ERR_UNSUPPORTED_PROPERTY for a key of the property list,
// EA_ERR_UNKNOWN_PROPERTY for any other.
Ea_Errorcode_enum _Ea_PropertyError(int key);

// Walks the (key, value) pairs of a property call up to EA_PROPERTY_EOA,
// each value read pointer-sized, handing them to take(key, value); stops at
// the first answer other than EA_OK and gives it.
template <typename Take>
Ea_Errorcode_enum _Ea_PropertyWalk(va_list ap, Take take) {
  for (;;) {
    const int key = va_arg(ap, int);
    if (key == EA_PROPERTY_EOA) return EA_OK;
    const Ea_Errorcode_enum rc = take(key, va_arg(ap, void*));
    if (rc != EA_OK) return rc;
  }
}

enum : int32_t {
  kEaRecordMagic = 547,
  kEaRecordPermMagic = 305,
  kEaEntitlementMagic = 251,
};

// Longest chain of records: a group link that would make a chain longer,
// or make it loop, is refused.
constexpr int kEaMaxChain = 64;

struct _Ea_ConfigInfo_struct {
  int16_t record_version;
  int16_t system_version;
  uint16_t admin_count;
  char** admins;     // admin_capacity + 1 pointers into admin_work
  char* admin_work;  // admin_capacity + 1 bytes
  char* admin_text;  // admin_capacity + 1 bytes
  int32_t admin_capacity;
  char* semantics;       // 64 bytes, "110" by default
  char* semantics_work;  // 64 bytes
  // Where configuration changes are built and sent.
  ryx_Session session;
  ryx_Session session_sync;
  char* send_buffer;  // 16000 bytes
};

struct _Ea_Record_struct;
struct _Ea_Cache_struct;
struct _Ea_CBECache_struct;

struct _Ea_Lib_struct {
  _Ea_Lib_struct* self;
  uint32_t magic;
  _Ea_Cache_struct* caches;  // cache list, in order of creation
  _Ea_Cache_struct* own_cache;
  _Ea_Record_struct* records;  // every record of this library
  uint32_t change_counter;
  Ea_LibCallback callback;
  void* closure;
  int32_t private_flag;
  int32_t config_received;
  void* grant_fn;
  int32_t level;
  _Ea_ConfigInfo_struct config;
  // Work areas of the record receivers: the fields of the record being
  // applied (its list copy included) and the entry texts.
  _Ea_PermRecord_Fields* perm_fields;
  _Ea_ConfigRecord_Fields* config_fields;
  _Ea_PermWork_struct* perm_work;
  ryx_Session session;       // event-driven
  ryx_Session session_sync;  // second
  ryx_ListenId config_listen[2];
  ryx_Session config_listen_session[2];
  MoxQuor3SubHandle* config_sub[2];
  _Group_Instance_struct* groups;
  char* group_prefix;
  void* timer;
  ryx_Session timer_session;
  uint8_t own_session;
  // Grant requests (made on first use): the request and its nested
  // description.
  char* grant_buffer;  // 2048 bytes
  char* grant_spec;    // 1024 bytes
  // Every shared CBE entry made for this library (told when the library
  // goes, so that no client reads a freed library).
  _Ea_CBECache_struct* cbe_entries;
  // Calls of the application's callbacks running on the library (change
  // reports, walks, a cache's last call): it is not destroyed under them.
  int32_t reporting;
  // Caches freed so far: a walk of the caches that calls them learns that
  // one it has yet to reach may be gone.
  uint32_t caches_freed;
  // The library is being freed: no cache is made on it any more, so the
  // walk that destroys its caches ends whatever their DESTROY calls do.
  int32_t closing;
  // The query of the last traversal with a subject, kept parsed for the
  // next one on the same service and subject (decisions repeat subjects):
  // its key (service, NUL, subject, NUL, range rule), whether a traversal
  // is using it, and the parsed query.
  char query_key[328];
  int32_t query_in_use;
  _Ea_SpecValues_struct* query;
  // The caches made for Quor3 subscribers, by name (a map owned by the
  // library; null until the first one).
  void* subscriber_caches;
  int32_t subscriber_count;
  // The last group and mnemonic prepared for a property update.
  char group_buffer[64];
  char mnemonic_buffer[64];
};

struct _Ea_Entitlement_struct;

struct _Ea_RecordPerm_struct {
  _Ea_Entitlement_struct* entitlements;  // newest first
  char* service;
  char* method;
  uint32_t service_sum;
  _Ea_Record_struct* record;
  _Ea_RecordPerm_struct* next;
  int32_t magic;
  // 1 once a reset took the set from its record while a walk held the
  // record: kept whole (monitor included) for the walk, silent, freed when
  // the last walk lets the record go.
  int32_t retired;
};

struct _Ea_CBECache_struct {
  int32_t refs;
  _Ea_Lib_struct* library;              // null once the library is gone
  _Ea_Entitlement_struct* entitlement;  // null once the entitlement let it go
  int32_t kind;                         // 1: no field named, 2: fields named
  uint32_t counter;
  int32_t has_names;
  char* field_name;
  int32_t magic;
  _Ea_CBECache_struct* lib_prev;
  _Ea_CBECache_struct* lib_next;
};

struct _Ea_Entitlement_struct {
  _Ea_CBECache_struct* cbe_cache;
  _Ea_RecordPerm_struct* set;
  uint8_t operation;  // 0 grant, 1 revoke
  char* scope;        // the scope as received (copies of the record are made from it)
  char* cbe;
  int32_t cbe_len;
  EaCBE_List_struct* cbe_list;
  _Ea_SpecValues_struct spec;
  _Ea_Entitlement_struct* next;
  int32_t reference;
  int32_t magic;
  // 1 once the damage of its condition's group values has been told (one
  // line until the values are read whole again).
  int32_t damage_told;
};

struct _Ea_Record_struct {
  _Ea_RecordPerm_struct* sets;  // in order of arrival
  char* name;
  int32_t name_len;
  char* group;  // parent record name, or null
  int32_t group_size;
  char* mnemonic;
  int32_t mnemonic_len;
  char* subject;
  int32_t subject_size;
  int32_t replied;
  int32_t damaged;
  ryx_Session session;
  ryx_Session session_sync;  // cleared when a synchronous wait ends
  // The listens (or Quor3 subscriptions) with the session each was made on,
  // all ended with the record.
  ryx_ListenId listen[2];
  ryx_Session listen_session[2];
  MoxQuor3SubHandle* sub[2];
  void* timer;
  _Ea_Record_struct* next;  // parent in the chain
  int32_t refs;
  _Ea_Lib_struct* library;
  int32_t magic;
  _Ea_Record_struct* lib_prev;
  _Ea_Record_struct* lib_next;
  // 1 once this record's damage has been told (one line until a record
  // that decodes whole replaces it).
  int32_t damage_told;
  // Walks that hold the record (see _Ea_Record_Hold), and the sets resets
  // took from it meanwhile.
  int32_t walks;
  _Ea_RecordPerm_struct* retired;
};

struct _Ea_Cache_struct {
  _Ea_Cache_struct* list_prev;
  _Ea_Cache_struct* list_next;
  _Ea_Cache_struct* self;
  int32_t listed;
  uint32_t magic;
  _Ea_Lib_struct* library;
  char* name;
  int32_t kind;   // 1 system, 2 group, 3 user, 4 user at a station
  int32_t level;  // 1 root, 2 administrator, 0 user
  Ea_CacheCallback callback;
  void* closure;
  _Ea_Record_struct* first;
  int32_t list_flag;
  int32_t complete;
  int32_t damaged;
  // Made for a Quor3 subscriber (level 0 whatever the name).
  int32_t subscriber;
  // Its DESTROY call is running: destroying it again is refused.
  int32_t destroying;
  // Traversals of it under way: it is not destroyed under them.
  int32_t traversing;
  // Its creation is still running (its first call, or its wait for the
  // records): the creation returns it, so it is not destroyed meanwhile.
  int32_t making;
};

struct _Ea_Entl_struct {
  struct {
    char* str;
    int32_t len;
  } action, name, station, mnemonic, method, service, text, cbe;
  uint8_t owned_by_traversal;
  int32_t internal_flag;
  int32_t reference;
  EaCBE_List_struct* cbe_list;
  _Ea_CBECache_struct* cbe_cache;
  void* monitor;
  uint32_t magic;
};

// Library handles.
_Ea_Lib_struct* _Ea_CheckLib(_Ea_Lib_struct* library);

// Counts a call of the application's callbacks on the library while it
// runs.
struct _Ea_Reporting {
  explicit _Ea_Reporting(_Ea_Lib_struct* library) : lib(library) { ++lib->reporting; }
  ~_Ea_Reporting() { --lib->reporting; }
  _Ea_Reporting(const _Ea_Reporting&) = delete;
  _Ea_Reporting& operator=(const _Ea_Reporting&) = delete;
  _Ea_Lib_struct* lib;
};
bool _Ea_CacheValid(const _Ea_Cache_struct* cache);
// A library on an existing event-driven session (none for a private
// library made for tests and fuzzing): handle, configuration defaults and
// work areas; a non-private one also gets the second session, the Quor3
// tables when useQuor3 is 1, the group database and the configuration
// listen. EA_OK or an error (nothing left allocated).
Ea_Errorcode_enum _Ea_LibNew(_Ea_Lib_struct** out, ryx_Session session, int private_flag);
void _Ea_LibFree(_Ea_Lib_struct** library);
Ea_Errorcode_enum _Ea_ConfigInitialize_ryx(_Ea_Lib_struct* library);
// Ends the process's second session and Quor3 tables (after the last
// library has gone; tests that bring their own daemon call it between runs).
void _Ea_Transport_Shutdown();
int32_t _Ea_LevelOf(_Ea_Lib_struct* library, const char* name);

// Records.
Ea_Errorcode_enum _Ea_Record_Create(_Ea_Lib_struct* library, _Ea_Record_struct** out,
                                    const char* name);
_Ea_Record_struct* _Ea_Record_Find(_Ea_Lib_struct* library, const char* name);
Ea_Errorcode_enum _Ea_Record_Append(_Ea_Record_struct* record, const char* name);
void _Ea_Record_Destroy(_Ea_Record_struct** link, int chain);
// A walk that calls out holds the record it is on: the record stays (a
// reference), and a reset meanwhile keeps its sets and entitlements whole
// until the last walk lets it go. _Ea_Record_HoldNext moves the hold to
// what follows the record (its chain's next when `chain`, else the next of
// the library's list) and returns that, held, or null.
void _Ea_Record_Hold(_Ea_Record_struct* record);
void _Ea_Record_Let(_Ea_Record_struct* record);
_Ea_Record_struct* _Ea_Record_HoldNext(_Ea_Record_struct* record, int chain);
void _Ea_Record_Reset(_Ea_Record_struct* record, int how);
void _Ea_Record_NotFound(_Ea_Record_struct* record);
void _Ea_Record_Drop_Incoming(_Ea_Record_struct* record, int drop_code);
void _Ea_Record_PopGroup(_Ea_Record_struct* record);
void _Ea_Record_FreeAll(_Ea_Lib_struct* library);
Ea_Errorcode_enum _Ea_Entitlement_Add(_Ea_Record_struct* record, int operation, const char* method,
                                      const char* service, const char* scope, const char* cbe);
// The monitor of a group scope, and the report of a CBE '@' value's change
// for its entitlement.
Group_Err_enum _Ea_Entitlement_MonitorCallback(_Group_MonitorHandle_struct* monitor, void* closure,
                                               _Group_MsgHandle_struct* message, ...);
void _Ea_CBE_GroupReport(_Ea_Entitlement_struct* entitlement, int code);
// Nonzero when a clause of the list has '@' values whose group could not be
// read: the condition cannot be evaluated for what it says.
extern "C" int _EaCBE_Damaged(const EaCBE_List_struct* list);
// Change report with one code (the common form of Ea_Record_Changed);
// code 12 (EA_STATECHANGE_DAMAGED) damages the record.
// Whether an entitlement is a revoke (for the clauses of its condition).
int _Ea_CBE_IsRevoke(_Ea_Entitlement_struct* entitlement);
// Change report with one code (the common form of Ea_Record_Changed).
void _Ea_Record_Report(_Ea_Record_struct* record, int code);
// Marks a record damaged: every decision whose chain holds it is refused
// until a record that decodes whole replaces it. The first time (until
// then) one line says so on the error output.
void _Ea_Record_Damage(_Ea_Record_struct* record);
// The first record of a cache's chain that is damaged, or null.
_Ea_Record_struct* _Ea_Cache_DamagedRecord(const _Ea_Cache_struct* cache);

// A cache for a user, a user at a station or a group (Ea_CacheEntitlements
// after its properties); `subscriber` makes one for a Quor3 subscriber.
Ea_Errorcode_enum _Ea_CacheMake(_Ea_Lib_struct* library, _Ea_Cache_struct** out, const char* name,
                                const char* group, const char* station, Ea_CacheCallback callback,
                                void* closure, int subscriber);

// Forgets a subscriber cache that goes (its library's index of them).
void _Ea_SubscriberCacheGone(_Ea_Cache_struct* cache);
// Frees a library's index of subscriber caches.
void _Ea_SubscriberIndexFree(_Ea_Lib_struct* library);

// Traversal with its filters (null: none) and internal flag.
Ea_Errorcode_enum _Ea_CacheTraverse(_Ea_Cache_struct* cache, Ea_TraverseCallback callback,
                                    void* closure, const char* action, const char* user,
                                    const char* method, const char* service, const char* subject,
                                    const char* cbe, const char* station, int32_t internal_flag);
void _Ea_CBECache_Refresh(_Ea_Entitlement_struct* entitlement);
void _Ea_CBECache_Unref(_Ea_CBECache_struct* entry);
void _Ea_CBECache_OrphanAll(_Ea_Lib_struct* library);
// The client part of a decision by `entitlement`: refresh its entry, share it
// with the client (releasing another one the client held), and take the
// decision kind (3 when a grant decided through an evaluated CBE).
Ea_Errorcode_enum _Ea_CBECache_Share(Ea_CBECache_Client* client,
                                     _Ea_Entitlement_struct* entitlement, int cbe_evaluated);

// The default library (none until one is made).
extern _Ea_Lib_struct* _Ea_my_library;

// Transport.
Ea_Errorcode_enum _Ea_Record_Init_ryx(_Ea_Lib_struct* library, _Ea_Record_struct** out,
                                      const char* name);
void _Ea_Record_Subscribe_ryx(_Ea_Record_struct* record);
void _Ea_Record_Unsubscribe_ryx(_Ea_Record_struct* record);
// Apply a received payload to a permission record or to a library's
// configuration.
void _Ea_Record_Apply(_Ea_Record_struct* record, const void* data, uint32_t size);
void _Ea_Config_Apply(_Ea_Lib_struct* library, const void* data, uint32_t size);
void _Ea_Record_RyxCallback(ryx_Session session, const void* subject, const void* reply,
                            ryxmsg_Type type, uint32_t size, const void* data, void* closure);
void _Ea_Config_callback_ryx(ryx_Session session, const void* subject, const void* reply,
                             ryxmsg_Type type, uint32_t size, const void* data, void* closure);
void _QUOR3_Record_Callback(MoxQuor3SubHandle* handle, MoxQuor3SubUpdate* update);
void _QUOR3_Config_Callback(MoxQuor3SubHandle* handle, MoxQuor3SubUpdate* update);
// Senders: EA_OK, or EA_ERR_NOMEM when the message cannot be built or sent;
// EA_ERR_BAD_PARAM for a subject that does not fit its area (nothing sent).
// The configuration change takes and frees the administrator text.
Ea_Errorcode_enum _Ea_SetEntlConfig_ryx(_Ea_ConfigInfo_struct* config, int admin_count,
                                        int system_version, char* admin_text);
// A drop of the record of `subject`; `allowed` 0 sends nothing
// (EA_ERR_PERMISSION_DENIED).
Ea_Errorcode_enum _Ea_Record_Drop_ryx(const char* subject, int allowed, int drop_type,
                                      int drop_status, _Ea_ConfigInfo_struct* config);
// A group (field "USER_PERM_GROUP") or mnemonic ("USER_PERM_MNEMONIC")
// update for the record user [+ "@" + station]; the send result is not
// looked at.
Ea_Errorcode_enum _Ea_Record_Property_Set_ryx(const char* group, const char* mnemonic,
                                              const char* station, const char* user,
                                              _Ea_ConfigInfo_struct* config,
                                              const char* field_name);
// The grant request: built in the library's grant buffers and handed to the
// bus client without a subject, which refuses it (EA_ERR_NOMEM).
Ea_Errorcode_enum _Ea_Entl_Grant_ryx(_Ea_Lib_struct* library, const char* target,
                                     const char* service, const char* subject, const char* method,
                                     int revoke, const char* cbe);
// The effective user's name and the host name cut at its first '.'
// ("<unknown>" when they cannot be read).
std::string _Ea_EffectiveUser();
std::string _Ea_ShortHostName();
// The process's user name (as set, else the effective user's) and short
// host name, looked up once.
std::string _Ea_CurrentUser();
std::string _Ea_CurrentHost();
// A library argument: null is the default library (a message and
// EA_ERR_LIB_CREATE_FAILED when there is none); a bad handle gives
// EA_ERR_BAD_PARAM.
_Ea_Lib_struct* _Ea_ResolveLibrary(Ea_Lib* library, Ea_Errorcode_enum* rc);

// Decisions.
Ea_Errorcode_enum _Ea_IsEntitled_v(_Ea_Cache_struct* cache, const char* action,
                                   const char* service, const char* subject, va_list ap);

// Synchronous wait for the library's records (bounded by the time-out).
void Ryx_Sync_MainLoop(_Ea_Lib_struct* library);
void _Ea_Mark_All_Record_Replied(_Ea_Lib_struct* library);
void _Ea_Cache_TimerCallback_ryx(ryx_Session session, void* closure, int kind, void* id);
// Starts (or restarts) the library's wait timer; false when it cannot.
bool _Ea_Cache_StartTimer(_Ea_Lib_struct* library);

#endif  // QUOR3J_EA_EA_LIB_INT_H
