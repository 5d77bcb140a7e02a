/*
 * The group database: named groups of items kept current from the group
 * records on the bus ("GROUP." + name), with monitors, flattening of
 * subgroups into terminal names, queries, proposed changes and property
 * access (C linkage).
 *
 * Property lists: every call that takes options ends with pairs of a
 * Group_Prop_enum key (an int) and one pointer-sized value (pass integers
 * as intptr_t, strings and slots as pointers), closed by GROUP_PROP_EOP.
 *
 * Everything runs on the thread of the bus event loop; nothing here locks.
 */
#ifndef QUOR3J_EA_GROUP_H
#define QUOR3J_EA_GROUP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum Group_Err_enum {
  GROUP_OK = 0,
  GROUP_ERR_FORMINIT_FAILED = 1,
  GROUP_ERR_UNINITIALIZED = 2,
  GROUP_ERR_HANDLE_INVALID = 3,
  GROUP_ERR_INSTANCE_INVALID = 4,
  GROUP_ERR_ARGUMENT_INVALID = 5,
  GROUP_ERR_TYPE_INVALID = 6,
  GROUP_ERR_NAME_INVALID = 7,
  GROUP_ERR_PROP_INVALID = 8,
  GROUP_ERR_PROP_UNIMPLEMENTED = 9,
  GROUP_ERR_PROP_UNSUPPORTED = 10,
  GROUP_ERR_NOT_FOUND = 11,
  GROUP_ERR_GROUP_NONEXISTENT = 12,
  GROUP_ERR_UNIMPLEMENTED = 13,
  GROUP_ERR_UNSUPPORTED = 14,
  GROUP_ERR_ALREADY_EXISTS = 15,
  GROUP_ERR_TOO_BIG = 16,
  GROUP_ERR_CYCLE_DETECTED = 17,
  GROUP_ERR_RESOURCE_DEPLETION = 18,
  GROUP_ERR_INCOMPLETE = 19,
  GROUP_ERR_TRAVERSE_END = 20,
  GROUP_ERR_MONITOR_END = 21,
  GROUP_ERR_PENDING = 22,
  GROUP_ERR_PRIVATE_GROUP = 23,
  GROUP_ERR_DESTROYED = 24,
  GROUP_ERR_CANCELLED = 25,
  GROUP_ERR_INTERNAL_ERROR = 26,
  GROUP_ERR_MOX_ERROR = 27,
  GROUP_ERR_FORM_ERROR = 28,
  GROUP_ERR_EVM_ERROR = 29,
  GROUP_ERR_PERMISSION_DENIED = 30,
  _GROUP_ERR_DLC_REMOVED = 31,
  _GROUP_ERR_NO_MEMORY = 32,
  _GROUP_ERR_NO_RYX_SESSION = 33,
  _GROUP_ERR_ZZZ = 34
} Group_Err_enum;

typedef enum Group_Prop_enum {
  GROUP_PROP_EOP = 0,
  GROUP_PROP_CREATE = 1,
  GROUP_PROP_EXCLUSIVE = 2,
  GROUP_PROP_RESOLUTION = 3,
  GROUP_PROP_SYNC_CALLBACK = 4,
  GROUP_PROP_SUBGROUPS_REQUIRED = 5,
  GROUP_PROP_CHANGED_SUBGROUP = 6,
  GROUP_PROP_MEMORY_CHECK = 7,
  GROUP_PROP_MEMORY_PRINT = 8,
  GROUP_PROP_MEMORY_USER = 9,
  GROUP_PROP_MEMORY_INDEX = 10,
  GROUP_PROP_PARTIAL = 11,
  GROUP_PROP_PRIVATE = 12,
  GROUP_PROP_MAX_DEPTH = 13,
  GROUP_PROP_ITEM_DEPTH = 14,
  GROUP_PROP_INITIALIZED = 15,
  GROUP_PROP_DESTROY = 16,
  GROUP_PROP_TRANSIENT = 17,
  GROUP_PROP_NAME = 18,
  GROUP_PROP_CLOSURE = 19,
  GROUP_PROP_ITEM_TYPE = 20,
  GROUP_PROP_ITEM_STATUS = 21,
  GROUP_PROP_ITEM_STATUS_PTR = 22,
  GROUP_PROP_PFX_GROUP_NAME = 23,
  GROUP_PROP_PFX_ZUB = 24,
  GROUP_PROP_SEPARATOR = 25,
  GROUP_PROP_PFX_SUBGROUP = 26,
  GROUP_PROP_SFX_SUBGROUP = 27,
  GROUP_PROP_MSG_COPY = 28,
  GROUP_PROP_PREFIX = 29,
  GROUP_PROP_PFX_CHAR = 30,
  GROUP_PROP_FILE_SIZE = 31,
  GROUP_PROP_ASYNC_ERROR = 32,
  GROUP_PROP_INSTANCE = 33,
  GROUP_PROP_ROBUST = 34,
  GROUP_PROP_ECHO_FILTER = 35,
  GROUP_PROP_MY_UPDATE = 36,
  GROUP_PROP_PENDING_GROUPS = 37,
  _GROUP_PROP_RESTORE = 38,
  _GROUP_PROP_SKIP_UPDATE = 39,
  _GROUP_PROP_MEMORY_INFO = 40,
  _GROUP_PROP_MEMORY_CLEAN = 41,
  _GROUP_PROP_DEPTH_INFO = 42,
  _GROUP_PROP_STRING_INFO = 43,
  _GROUP_PROP_CYCLE_DEBUG = 44,
  _GROUP_PROP_MOX_DEBUG = 45,
  _GROUP_PROP_USE_RYX = 46,
  _GROUP_PROP_ZZZ = 47
} Group_Prop_enum;

typedef enum Group_ItemType_enum {
  GROUP_ITEMTYPE_NONE = 0,
  GROUP_ITEMTYPE_TERMINAL = 1,
  GROUP_ITEMTYPE_SUBGROUP = 2,
  GROUP_ITEMTYPE_ITEM = 3,
  _GROUP_ITEMTYPE_UPLINK = 4,
  _GROUP_ITEMTYPE_ANY = 255,
  _GROUP_ITEMTYPE_ZZZ = 256
} Group_ItemType_enum;

typedef enum Group_ItemStatus_enum {
  GROUP_ITEMSTATUS_NONE = 0,
  GROUP_ITEMSTATUS_ADDED = 1,
  GROUP_ITEMSTATUS_OLD = 2,
  GROUP_ITEMSTATUS_CURRENT = 3,
  GROUP_ITEMSTATUS_REMOVED = 4,
  GROUP_ITEMSTATUS_ANY = 255,
  _GROUP_ITEMSTATUS_ZZZ = 256
} Group_ItemStatus_enum;

typedef enum Group_ModifyCode_enum {
  GROUP_MODIFY_ADD = 1,
  GROUP_MODIFY_REMOVE = 2
} Group_ModifyCode_enum;

typedef struct _Group_Instance_struct _Group_Instance_struct;
typedef struct _Group_MonitorHandle_struct _Group_MonitorHandle_struct;
typedef struct _Group_MsgHandle_struct _Group_MsgHandle_struct;

/* The six strings of a string-settings set, then their lengths. */
typedef struct _Group_PropString_struct {
  char *separator;
  char *pfx_subgroup;
  char *sfx_subgroup;
  char *pfx_group_name;
  char *pfx_zub;
  char *prefix;
  int32_t separator_length;
  int32_t pfx_subgroup_length;
  int32_t sfx_subgroup_length;
  int32_t pfx_group_name_length;
  int32_t pfx_zub_length;
  int32_t prefix_length;
} _Group_PropString_struct;

/* A monitor callback: the monitor, its closure, the message handle (null for
   a failure or a final event) and a property list that may hold
   GROUP_PROP_SYNC_CALLBACK, GROUP_PROP_MY_UPDATE and GROUP_PROP_ASYNC_ERROR. */
typedef Group_Err_enum (*Group_Callback)(_Group_MonitorHandle_struct *monitor, void *closure,
                                         _Group_MsgHandle_struct *message, ...);

/* A walk function of Group_Traverse: pointers to the item's name, type,
   status and user value (all null for the final call), then an empty
   property list. */
typedef Group_Err_enum (*Group_TraverseFunction)(_Group_MonitorHandle_struct *monitor,
                                                 void *closure, char **name, int *type, int *status,
                                                 int32_t *user_value, ...);

/* Instances. */
Group_Err_enum Group_Initialize(_Group_Instance_struct **instance, ...);
Group_Err_enum _Group_Shutdown(_Group_Instance_struct **instance, ...);

/* Monitors. */
Group_Err_enum Group_Monitor(_Group_Instance_struct *instance,
                             _Group_MonitorHandle_struct **monitor, Group_Callback callback,
                             void *closure, const char *group_name, ...);
Group_Err_enum Group_Cancel(_Group_MonitorHandle_struct **monitor, ...);
int Group_ValidName(_Group_Instance_struct *instance, const char *name, int item_type);

/* Queries. */
Group_Err_enum Group_Lookup(_Group_MonitorHandle_struct *monitor, const char **names, int *types,
                            int32_t *user_values, int32_t *count, ...);
Group_Err_enum Group_Traverse(_Group_MonitorHandle_struct *monitor, Group_TraverseFunction function,
                              void *closure, ...);
Group_Err_enum Group_Enumerate(_Group_MonitorHandle_struct *monitor, char ***names, int **types,
                               int32_t **user_values, int32_t *count, ...);
Group_Err_enum Group_String(_Group_MonitorHandle_struct *monitor, char **string, int32_t *size,
                            ...);

/* Proposed changes. */
Group_Err_enum Group_Modify(_Group_MonitorHandle_struct *monitor, const char **names, int *types,
                            int32_t *user_values, int *codes, int32_t *count, ...);
Group_Err_enum Group_Replace(_Group_MonitorHandle_struct *monitor, const char **names, int *types,
                             int32_t *user_values, int32_t *count, ...);

/* Properties: direction 0 reads, 1 writes; each value points to a variable. */
Group_Err_enum Group_InstanceProperty(_Group_Instance_struct *instance, int direction, ...);
Group_Err_enum Group_MonitorHandleProperty(_Group_MonitorHandle_struct *monitor, int direction,
                                           ...);
Group_Err_enum Group_Property(_Group_MonitorHandle_struct *monitor, int direction, ...);

/* Memory handed to callers. */
void *Group_Alloc(_Group_Instance_struct *instance, size_t size, const char *file, int line, ...);
Group_Err_enum Group_Free(void **slot, const char *file, int line, ...);
Group_Err_enum Group_MemoryCheck(_Group_Instance_struct *instance, ...);

/* Texts ("<unknown>" for an unknown value). */
const char *Group_ErrString(int value);
const char *Group_Prop_String(int value);
const char *Group_ItemType_String(int value);
const char *Group_ItemStatus_String(int value);

/* The hash of every group table. */
uint32_t _Group_Hash(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* QUOR3J_EA_GROUP_H */
