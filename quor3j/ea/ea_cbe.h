/*
 * Content-based entitlement (CBE) conditions: clauses such as PRICE<100,
 * NAME="IBM","DELL", CODE=10-20 or @GROUP values, parsed once into a clause
 * list and evaluated per decision against the fields of a text, an unpacked
 * MoxMsg or a packed message buffer (C linkage).
 *
 * A CBE long is 32 bits: a number that does not fit saturates.
 */
#ifndef QUOR3J_EA_EA_CBE_H
#define QUOR3J_EA_EA_CBE_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "ea/group.h"

#ifdef __cplusplus
extern "C" {
#endif

struct _Ea_Entitlement_struct;
struct _Group_MonitorHandle_struct;

typedef enum EACBE_BINOP_enum {
  EACBE_BINOP_NONE = 0,
  EACBE_BINOP_LT = 1,
  EACBE_BINOP_LE = 2,
  EACBE_BINOP_GT = 3,
  EACBE_BINOP_GE = 4,
  EACBE_BINOP_EQ = 5,
  EACBE_BINOP_NE = 6
} EACBE_BINOP_enum;

typedef enum EACBE_UNOP_enum {
  EACBE_UNOP_NONE = 0,
  EACBE_UNOP_NOT = 1,
  EACBE_UNOP_GROUP = 2,
  EACBE_UNOP_WILDCARD = 3
} EACBE_UNOP_enum;

typedef enum EACBE_TYPE_enum {
  EACBE_TYPE_UNKNOWN = 0,
  EACBE_TYPE_LONG = 1,
  EACBE_TYPE_DOUBLE = 2,
  EACBE_TYPE_STRING = 3
} EACBE_TYPE_enum;

typedef enum EACBE_ERR_enum {
  EACBE_OK = 0,
  EACBE_ERR_FAIL = 1,
  EACBE_ERR_PARSE = 2,
  EACBE_ERR_PERMISSION = 3,
  EACBE_ERR_RESOURCE_DEPLETION = 4,
  EACBE_ERR_NOT_FOUND = 5
} EACBE_ERR_enum;

typedef enum EACBE_MATCH_enum {
  EACBE_MATCH_ALL = 1,
  EACBE_MATCH_ANY = 2,
  EACBE_MATCH_NONE = 3
} EACBE_MATCH_enum;

#define EACBE_LIST_MAGIC 179
#define EACBE_OPND_MAGIC 0x54628748u

typedef union EaCBE_Value_union {
  int32_t l; /* a CBE long */
  double d;
  char *s;
} EaCBE_Value_union;

struct EaCBE_List_struct;

typedef struct EaCBE_Opnd_struct {
  struct EaCBE_List_struct *_list;
  struct EaCBE_Opnd_struct *_next;
  EACBE_UNOP_enum _unop;
  char *_str;
  char *_str2;
  EACBE_TYPE_enum _type;
  EaCBE_Value_union _value;
  EaCBE_Value_union _value2;
  struct _Group_MonitorHandle_struct *_monitor;
  struct EaCBE_Opnd_struct *_owner;
  uint32_t _magic;
  /* '@' operand: 1 while its group's last contents could not be read as
   * values (its monitor ended for another reason than a drop, not found or
   * a cancel, or the text could not be had or parsed). */
  int32_t _damaged;
  /* For a '@' value of a revoke's clause: nonzero once the values after it
   * came from the group whole (the group and the subgroups it flattens held
   * their records' contents); they are then kept through drops until the
   * group's next record. While it is 0 the clause holds. */
  int32_t _known;
} EaCBE_Opnd_struct;

typedef struct EaCBE_List_struct {
  char *_str;
  EaCBE_Opnd_struct *_field;
  EACBE_BINOP_enum _op;
  EaCBE_Opnd_struct *_values;
  struct EaCBE_List_struct *_next;
  int32_t _cbe_fields;
  char *_cbe_field;
  struct _Ea_Entitlement_struct *_entitlement;
  int32_t _magic;
  /* Number of this clause's '@' operands that are damaged. */
  int32_t _damaged;
} EaCBE_List_struct;

struct Ea_EvalCBE_struct;

/* Reads a field of the packed buffer of an evaluation: 0 with its ryxmsg
 * type code, length and data, 1 when the field or an argument is missing. */
typedef int (*Ea_CBEValueGetter)(struct Ea_EvalCBE_struct *state, const char *name, int *type,
                                 int *length, void **value);

/* A value finder: sets *type and *value for the field name; answers an
 * EACBE_ERR_enum value (1: the field is absent). */
typedef int (*Ea_CBEValueFinder)(struct Ea_EvalCBE_struct *state, const char *name,
                                 EACBE_TYPE_enum *type, EaCBE_Value_union *value);

typedef struct Ea_EvalCBE_struct {
  Ea_CBEValueGetter _getter;
  void *_cache_client;
  void *_cache_entry;
  int32_t _msg_type;
  void *_msg;
  void *_caller_value;
  int32_t _page_type;
  char *_page_service;
  int32_t _page_number;
  char *_page_subject;
  /* Length of the packed buffer at _msg (packed-buffer finder). */
  uint32_t _msg_length;
  /* Owned by the evaluation, freed by Ea_EvalCBE_Release: the message
   * unpacked from _msg and its field cursor, and the string values typed
   * from a text.  Values handed out stay valid until the release. */
  void *_unpacked;
  void *_cursor;
  void *_strings;
  /* Nonzero when _unpacked and _cursor are the thread's reusable pair
   * (given back, not freed, by the release). */
  int32_t _reused;
} Ea_EvalCBE_struct;

void Ea_EvalCBE_Release(Ea_EvalCBE_struct *state);

/* Where the '@' values of clauses that belong to an entitlement are
 * monitored, and who is told of their changes (an EA_STATECHANGE code for
 * the owning entitlement); set by the entitlement library. */
typedef void (*EaCBE_ChangeReport)(struct _Ea_Entitlement_struct *owner, int statechange_code);
void _EaCBE_SetGroupContext(_Group_Instance_struct *instance, EaCBE_ChangeReport report);
/* Whether the entitlement that owns a clause is a revoke (set by the
 * entitlement library; without it no clause is a revoke's). */
typedef int (*EaCBE_RevokeTest)(struct _Ea_Entitlement_struct *owner);
void _EaCBE_SetRevokeTest(EaCBE_RevokeTest test);

/* The GROUP_PROP_ASYNC_ERROR of a monitor callback's property list (at most
 * 64 pairs, up to GROUP_PROP_EOP), or GROUP_OK without one. */
int _EaCBE_GroupCallbackError(va_list ap);

/* Monitor callback of a '@' value: keeps the values the group contributes
 * right after the operand. */
Group_Err_enum _EaCBE_GroupCallback(_Group_MonitorHandle_struct *monitor, void *closure,
                                    _Group_MsgHandle_struct *message, ...);

void _EaCBE_Initialize(void);
int _EaCBE_Parse(const char *text, EaCBE_List_struct **list, char **field_name,
                 struct _Ea_Entitlement_struct *entitlement);
int _EaCBE_Evaluate(EaCBE_List_struct *list, int mode, long *count, char ***names,
                    Ea_CBEValueFinder finder, Ea_EvalCBE_struct *state);
int _EaCBE_EvaluateOne(EaCBE_List_struct *clause, Ea_CBEValueFinder finder,
                       Ea_EvalCBE_struct *state, char **name, EaCBE_Value_union *value,
                       EACBE_TYPE_enum *type);
int _EaCBE_EvaluateString(const char *token, EaCBE_Value_union *value, EACBE_TYPE_enum *type);
int _EaCBE_ExtractToken(char **token, char **cursor, EACBE_UNOP_enum *mark);
void _EaCBE_Free(EaCBE_List_struct **list);
void _EaCBE_FreeOperands(EaCBE_Opnd_struct **operands, int all);
void EaCBE_FieldNames_Destroy(char ***names);

void _EaCBE_Dump(const EaCBE_List_struct *list);
/* Rebuilds the text into buffer (size bytes, always terminated);
 * EACBE_ERR_RESOURCE_DEPLETION when it does not fit. */
int _EaCBE_Print(const EaCBE_List_struct *list, char *buffer, size_t size);
const char *EaCBE_Errorcode_String(int code);
const char *EaCBE_Binop_String(int op);

/* Value finders. */
int _Ea_GetValueFrom_Ascii(Ea_EvalCBE_struct *state, const char *name, EACBE_TYPE_enum *type,
                           EaCBE_Value_union *value);
int _Ea_FindCBEValue_Quor3MoxMsg(Ea_EvalCBE_struct *state, const char *name, EACBE_TYPE_enum *type,
                                 EaCBE_Value_union *value);
int _Ea_FindCBEValue_Ryxmsg(Ea_EvalCBE_struct *state, const char *name, EACBE_TYPE_enum *type,
                            EaCBE_Value_union *value);
int _Ea_GetValueFrom_ryxmsg(Ea_EvalCBE_struct *state, const char *name, int *type, int *length,
                            void **value);

/* Field readers on a caller's packed buffer (its own length word is
 * trusted). */
int Ea_MoxMsgGet(const char *data, const char *name, int *type, int *length, void **value);
int Ea_MoxMsgGetConv(const char *data, const char *name, int type, int size, void *out);
#ifdef __cplusplus
}
class MoxMsg;
MoxMsg *Ea_MoxMsgCreate(const char *data);
/* Rebuilds the text into a character array, bounded by its size. */
template <size_t N>
inline int _EaCBE_Print(const EaCBE_List_struct *list, char (&buffer)[N]) {
  return _EaCBE_Print(list, buffer, N);
}
class MoxField;
/* Readers of received bytes: unpack size bytes into msg (0, or 11 when they
 * cannot be read), then read fields of msg with the answers of Ea_MoxMsgGet
 * (data stays valid while msg does, scalars while field does). */
int Ea_MoxMsgUnpackBounded(MoxMsg *msg, const char *data, uint32_t size);
int Ea_MoxMsgFieldGet(MoxMsg *msg, MoxField *field, const char *name, int *type, int *length,
                      void **value);
#endif

#endif
