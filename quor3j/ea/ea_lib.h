/*
 * The entitlement library's handles and their public operations: entitlement
 * caches over a user's chain of permission records, their completeness and
 * change reports, the traversal of their entitlements, entitlement
 * descriptions and the shared CBE decision cache of classic subscriptions
 * (C linkage).
 *
 * Property lists: every call that takes options ends with pairs of an
 * EA_PROPERTY key (an int) and one pointer-sized value (pass integers as
 * intptr_t, strings and addresses as pointers), closed by EA_PROPERTY_EOA.
 *
 * Everything runs on the thread of the bus event loop; nothing here locks.
 */
#ifndef QUOR3J_EA_EA_LIB_H
#define QUOR3J_EA_EA_LIB_H

#include <stdint.h>

#include "ea/ea_enums.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _Ea_Lib_struct Ea_Lib;
typedef struct _Ea_Cache_struct Ea_Cache;
typedef struct _Ea_Entl_struct Ea_Entl;
typedef struct _Ea_CBECache_struct Ea_CBECache;

/* Change callback of a library: (library, closure, state-change code, 0). */
typedef void (*Ea_LibCallback)(Ea_Lib *library, void *closure, int code, ...);
/* Change callback of a cache: (cache, closure, state-change code, 0). */
typedef void (*Ea_CacheCallback)(Ea_Cache *cache, void *closure, int code, ...);
/* Traversal callback: (cache, closure, description or null for the final
 * call, 0); a nonzero answer stops the traversal. */
typedef Ea_Errorcode_enum (*Ea_TraverseCallback)(Ea_Cache *cache, void *closure, Ea_Entl *entl,
                                                 ...);

#define EA_LIB_MAGIC 0x1976FEABu
#define EA_CACHE_MAGIC 0x052109D2u
#define EA_ENTL_MAGIC 0x12ADFFEBu
#define EA_CBECACHE_MAGIC 499
#define EA_CBECLIENT_MAGIC 0x67897561u
#define EA_CBECLIENT_DEAD 0x67897562u

/* Shared CBE decision cache client, owned by the caller (one per
 * subscription). */
typedef struct Ea_CBECache_Client {
  Ea_CBECache *_entry;
  uint32_t _counter;
  int32_t _kind;
  uint32_t _magic;
  uint32_t _reserved[3];
} Ea_CBECache_Client;

/* Record wait time-out: waits last 2 x _Ea_Entitlements_timeout units of
 * _Ea_Entitlements_timeout_unit_ms milliseconds (1000: seconds; tests shorten
 * the unit). */
extern int32_t _Ea_Entitlements_timeout;
extern int32_t _Ea_Entitlements_timeout_unit_ms;
/* Decision without a configuration record: 1 allow. */
extern int32_t _Ea_Entitlements_standalone;
extern int32_t _Ea_Entitlements_version;

/* Entitlement caches. */
Ea_Errorcode_enum Ea_CacheEntitlements(Ea_Lib *library, Ea_Cache **out, const char *name, ...);
Ea_Errorcode_enum Ea_CacheEntitlementsDestroy(Ea_Cache **cache, ...);
Ea_Errorcode_enum Ea_Cache_Property_Get(Ea_Cache *cache, ...);
Ea_Errorcode_enum Ea_Cache_Property_Set(Ea_Cache *cache, ...);
Ea_Errorcode_enum Ea_Cache_Complete(Ea_Cache *cache, ...);
Ea_Errorcode_enum Ea_CacheTraverse(Ea_Cache *cache, Ea_TraverseCallback callback, void *closure,
                                   ...);

/* Shared CBE decision cache. */
Ea_Errorcode_enum Ea_CBECache_ClientInitialize(Ea_CBECache_Client *client);
Ea_CBECache *Ea_CBECache_ClientHandle(Ea_CBECache_Client *client, ...);
Ea_Errorcode_enum Ea_CBECache_ClientDestroy(Ea_CBECache_Client *client, ...);
Ea_Errorcode_enum Ea_CBECache_Valid(Ea_CBECache *entry, ...);
Ea_Errorcode_enum Ea_CBECache_ClientState(Ea_CBECache_Client *client, ...);
Ea_Errorcode_enum Ea_CBECache_ClientReusable(Ea_CBECache_Client *client, ...);
Ea_Errorcode_enum Ea_CBECache_ClientSticky(Ea_CBECache_Client *client, ...);
Ea_Errorcode_enum Ea_CBECache_Release(Ea_CBECache_Client *client, ...);
const char *Ea_CBECache_FormclassName(Ea_CBECache *entry);
int Ea_CBECache_FormclassId(void);

/* Link rule: EA_OK when record `from` may name record `to` as its group. */
Ea_Errorcode_enum Ea_Record_LinkAllowed(const char *from, const char *to, ...);

/* Change reports of a record (properties 45 and 46). */
struct _Ea_Record_struct;
Ea_Errorcode_enum Ea_Record_Changed(struct _Ea_Record_struct *record, ...);

/* Second bus session event-driven (before libraries are made). */
void set_use_ryx_async(void);

/* Grant that names a CBE field the message lacks: 1 applies. */
extern int32_t _Ea_Entitlements_cbe_not_found;
extern int32_t _Ea_Entitlements_sticky;
extern int32_t _Ea_Entitlements_station;
/* The own cache is made for the user at this station (nonzero). */
extern int32_t MOX_station_based_entitlements;
/* Init state of the process (an _Ea_InitState value). */
extern int32_t _Ea_Init_State;
extern int32_t _Ea_Userid;

/* Libraries. */
Ea_Errorcode_enum Ea_LibCreate(Ea_Lib **out, ...);
Ea_Errorcode_enum Ea_LibDestroy(Ea_Lib **handle, ...);
Ea_Errorcode_enum Ea_Lib_Property_Get(Ea_Lib *library, ...);
Ea_Errorcode_enum Ea_Lib_Property_Set(Ea_Lib *library, ...);
Ea_Errorcode_enum Ea_LibraryVersion(int *major, int *minor, int *patch, ...);
int Ea_EntitlementsVersion(void);
Ea_Lib *_Ea_MyLibrary(void);
Ea_Lib *Ea_MyLibrary(void);
int Ea_MyLevel(Ea_Lib *library);
int Ea_UserLevel(Ea_Lib *library, const char *name);
int Ea_IsStub(void);
void Ea_SetCacheChangeCb(void (*callback)(void *closure), void *closure);

/* Names of the process (each answer a copy the caller frees). */
char *Ea_Username(void);
char *Ea_Hostname(void);
char *Ea_Stationname(void);
int Ea_SetUsername(const char *name);
int Ea_Userid(void);
void moxea_to_lower(const char *text, char *buffer);
void moxea_subject_adjhostname(char *name);
int moxea_subject_gethostname(char *buffer, int size);

/* Decisions. Ea_IsServiceEntitled answers one of these (or an error). */
enum {
  EA_SERVICE_ALL_GRANTED = 23,
  EA_SERVICE_PART_GRANTED = 24,
  EA_SERVICE_NONE_GRANTED = 25
};
Ea_Errorcode_enum Ea_IsEntitled(Ea_Cache *cache, const char *action, const char *service,
                                const char *subject, ...);
int Ea_IsServiceEntitled(Ea_Cache *cache, const char *method, const char *service);
Ea_Errorcode_enum Ea_CurrentState(Ea_Cache *cache, unsigned *copy, ...);

/* Subject helpers of the decisions. */
/* 11 when every character before the separator or the end is a decimal
 * digit (an empty text included), else 12. */
int Ea_GetPageType(const char *text, char separator);
/* 1 for a page subject ("<service>.PAGE.<page>...", any case), else 0. The
 * outputs are optional; the caller frees the page service and page text it
 * asked for. */
int Ea_PageSubject(const char *subject, char **page_service, int *page_type, char **page_text,
                   int *page_number);
/* 1 for a null or empty subject, a leading separator, two separators in a
 * row, fewer than three separators, or three or four separators and a
 * trailing one; else 0 (the walk stops at the fifth separator). */
int Ea_WildcardSubject(const char *subject, char separator);
/* 1 when the subject matches the pattern (token_wildcard one part,
 * tail_wildcard the rest), else 0. */
int Ea_PatternSubject_Match(const char *pattern, const char *subject, char separator,
                            char token_wildcard, char tail_wildcard);
/* 1 when the text holds only '.', '*' and '>' (an empty text included). */
int Ea_IsAll(char *text);

/* Entitlement descriptions. */
Ea_Errorcode_enum Ea_Entl_Action(Ea_Entl *entl, char **buffer, unsigned *size);
Ea_Errorcode_enum Ea_Entl_Name(Ea_Entl *entl, char **buffer, unsigned *size);
Ea_Errorcode_enum Ea_Entl_Station(Ea_Entl *entl, char **buffer, unsigned *size);
Ea_Errorcode_enum Ea_Entl_Mnemonic(Ea_Entl *entl, char **buffer, unsigned *size);
Ea_Errorcode_enum Ea_Entl_Method(Ea_Entl *entl, char **buffer, unsigned *size);
Ea_Errorcode_enum Ea_Entl_Service(Ea_Entl *entl, char **buffer, unsigned *size);
Ea_Errorcode_enum Ea_Entl_Text(Ea_Entl *entl, char **buffer, unsigned *size);
Ea_Errorcode_enum Ea_Entl_CBE(Ea_Entl *entl, char **buffer, unsigned *size);
Ea_Errorcode_enum Ea_Entl_Reference(Ea_Entl *entl, int *out);
Ea_Errorcode_enum Ea_Entl_Copy(Ea_Entl *entl, Ea_Entl **out);
Ea_Errorcode_enum Ea_Entl_Free(Ea_Entl **entl);

/* Administration. */
Ea_Errorcode_enum Ea_AddEntitlement(Ea_Lib *library, const char *operation, const char *user,
                                    const char *method, const char *service, const char *subject,
                                    ...);
Ea_Errorcode_enum Ea_Record_Drop(Ea_Lib *library, const char *name, int drop_type, ...);
Ea_Errorcode_enum Ea_Record_Property_Set(Ea_Lib *library, const char *user, const char *station,
                                         ...);
Ea_Errorcode_enum Ea_Record_Property_Get(Ea_Lib *library, const char *user, const char *station,
                                         ...);
Ea_Errorcode_enum Ea_GetEntlConfig(Ea_Lib *library, ...);
Ea_Errorcode_enum Ea_SetEntlConfig(Ea_Lib *library, ...);
int is_valid_user_name(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* QUOR3J_EA_EA_LIB_H */
