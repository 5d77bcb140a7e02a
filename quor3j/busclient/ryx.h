/*
 * Bus client of the bus daemon ryxd: public types, result codes and
 * functions (C linkage).
 *
 * Conventions: functions return integer result codes (0 = success); handles
 * are owned by the caller; sizes and lengths that the formats store in four
 * bytes are 32-bit values.
 */
#ifndef Q3_BUSCLIENT_RYX_H
#define Q3_BUSCLIENT_RYX_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Handles                                                                   */
/* ------------------------------------------------------------------------ */

typedef struct ryx_SessionRec *ryx_Session;   /* record: ryx_session.h */
typedef struct ryx_ListenRec *ryx_ListenId;   /* record: ryx_session.h */

/* ------------------------------------------------------------------------ */
/* Result codes                                                              */
/* ------------------------------------------------------------------------ */

/* Session and bus results (texts: ryx_ErrorText). */
typedef int ryx_Error;
enum {
  RYX_OK = 0,
  RYX_INIT_FAILURE = 1,
  RYX_INVALID_SESSION = 2,
  RYX_INVALID_ARG = 3,
  RYX_VERSION_MISMATCH = 4,
  RYX_SERVICE_NOT_FOUND = 16,
  RYX_NETWORK_NOT_FOUND = 17,
  RYX_DAEMON_NOT_FOUND = 18,
  RYX_NO_MEMORY = 20,
  RYX_INVALID_SUBJECT = 21,
  RYX_DAEMON_NOT_CONNECTED = 22,
  RYX_INVALID_LISTEN_ID = 23,
  RYX_HOSTNAME_FAILED = 24,
  RYX_HOSTBYNAME_FAILED = 25,
  RYX_HOSTADDR_FAILED = 26,
  RYX_NOT_PERMITTED = 27
};

/* Message results (texts: ryxmsg_ErrorText; advisories: ryxadv_ErrorText). */
enum {
  RYXMSG_OK = 0,
  RYXMSG_NOT_INITIALIZED = 1, /* wrong magic */
  RYXMSG_INVALID_SESSION = 2,
  RYXMSG_INVALID_ARG = 3,
  RYXMSG_VERSION_MISMATCH = 4,
  RYXMSG_NO_ROOM = 8,
  RYXMSG_INVALID_NAME = 9,
  RYXMSG_INVALID_DATA = 10,   /* also: a field runs past the message's end */
  RYXMSG_NOT_FOUND = 11
};

/* Event-layer results (texts: ryxevm_ErrorText). */
enum {
  RYXEVM_OK = 0,
  RYXEVM_INIT_FAILURE = 1,
  RYXEVM_INVALID_ID = 2,
  RYXEVM_INVALID_SOURCE = 3,
  RYXEVM_INVALID_CONDITION = 4,
  RYXEVM_INVALID_CALLBACK = 5,
  RYXEVM_INVALID_SIGNAL = 6,
  RYXEVM_INVALID_INTERVAL = 7,
  RYXEVM_RESOURCES_EXCEEDED = 8,
  RYXEVM_NOT_SUPPORTED = 9,
  RYXEVM_NOT_INITIALIZED = 10,
  RYXEVM_SYNC_SESSION = 11
};

const char *ryx_ErrorText(ryx_Session session, int code);
const char *ryxmsg_ErrorText(ryx_Session session, int code);
const char *ryxadv_ErrorText(ryx_Session session, int code);
const char *ryxevm_ErrorText(ryx_Session session, int code);

/* ------------------------------------------------------------------------ */
/* Association tables: string key -> pointer, duplicate keys allowed         */
/* ------------------------------------------------------------------------ */

typedef struct _ryx_assocSlot {
  char *key;   /* private copy; null for an empty or deleted slot */
  void *value; /* for a deleted slot: &table->numSlots */
} _ryx_assocSlot;

typedef struct _ryx_assoc {
  int numItems;
  int numSlots;
  _ryx_assocSlot *slots;
} _ryx_assoc;

typedef void (*_ryx_assocCallback)(void *closure, const char *key, void *value);
typedef void *(*_ryx_assocFindCallback)(void *closure, const char *key, void *value);
typedef int (*_ryx_assocForAllCallback)(void *closure, const char *key, void *value);

_ryx_assoc *_ryx_assocCreate(int size);
void _ryx_assocDestroy(_ryx_assoc *table);
int _ryx_assocNumItems(const _ryx_assoc *table);
const char *_ryx_assocInsert(_ryx_assoc *table, const char *key, void *value);
const char *_ryx_assocSet(_ryx_assoc *table, const char *key, void *value);
void *_ryx_assocGet(const _ryx_assoc *table, const char *key);
void _ryx_assocDelete(_ryx_assoc *table, const char *key, void *value);
void _ryx_assocMatch(const _ryx_assoc *table, const char *key, _ryx_assocCallback callback,
                     void *closure);
void *_ryx_assocFindKey(const _ryx_assoc *table, const char *key, _ryx_assocFindCallback callback,
                        void *closure);
void _ryx_assocApply(const _ryx_assoc *table, _ryx_assocCallback callback, void *closure);
void *_ryx_assocFind(const _ryx_assoc *table, _ryx_assocFindCallback callback, void *closure);
int _ryx_assocForAll(const _ryx_assoc *table, _ryx_assocForAllCallback callback, void *closure);

/* ------------------------------------------------------------------------ */
/* Dynamic sets: growable pointer arrays, plain or sorted                    */
/* ------------------------------------------------------------------------ */

typedef struct _ryx_DS {
  int count;
  int capacity;
  void **items;
} _ryx_DS;

/* Order of a sorted set: <0, 0, >0 like strcmp; null means pointer order. */
typedef int (*_ryx_DSCompare)(const void *a, const void *b);

int _ryx_DSInit(_ryx_DS *set, int capacity);
void _ryx_DSDestroy(_ryx_DS *set);
int _ryx_DSAdd(_ryx_DS *set, void *item);
int _ryx_DSFindByContent(const _ryx_DS *set, const void *item);
int _ryx_DSZeroByContent(_ryx_DS *set, const void *item);
int _ryx_DSRemoveByContent(_ryx_DS *set, const void *item);
int _ryx_DSFindByContentOrdered(const _ryx_DS *set, const void *item, _ryx_DSCompare compare);
int _ryx_DSAddOrdered(_ryx_DS *set, void *item, _ryx_DSCompare compare);
void _ryx_DSRemoveOrdered(_ryx_DS *set, int index);
int _ryx_DSRemoveByContentOrdered(_ryx_DS *set, const void *item, _ryx_DSCompare compare);

/* ------------------------------------------------------------------------ */
/* Doubly linked list                                                        */
/* ------------------------------------------------------------------------ */

typedef struct _ryx_listOp_node {
  struct _ryx_listOp_node *next;
  struct _ryx_listOp_node *prev;
  void *data;
} _ryx_listOp_node;

typedef struct _ryx_listOp_head {
  _ryx_listOp_node *first;
  _ryx_listOp_node *last;
} _ryx_listOp_head;

/* 0 after success, -2 after a refused operation; per thread, so sessions on
   different threads do not see each other's results. */
extern __thread int _ryx_listOp_err;

_ryx_listOp_head *_ryx_listOp_Init(_ryx_listOp_head *head);
_ryx_listOp_head *_ryx_listOp_Insert(_ryx_listOp_head *head, _ryx_listOp_node *before,
                                     _ryx_listOp_node *node);
_ryx_listOp_head *_ryx_listOp_Append(_ryx_listOp_head *head, _ryx_listOp_node *after,
                                     _ryx_listOp_node *node);
_ryx_listOp_head *_ryx_listOp_Remove(_ryx_listOp_head *head, _ryx_listOp_node *node);

/* ------------------------------------------------------------------------ */
/* System layer                                                              */
/* ------------------------------------------------------------------------ */

typedef struct _ryx_time {
  int64_t seconds;      /* since the epoch */
  int32_t milliseconds; /* 0 .. 999 */
} _ryx_time;

typedef void (*_ryx_sigHandler)(int);

int _ryx_set_socket_blocking_mode(int socket, int blocking);
int _ryx_spawnDaemon(const char *program, const char *daemonText);
void _ryx_reapDaemons(void);
int _ryx_setSigHandler(int signal, _ryx_sigHandler handler, struct sigaction *previous);
int _ryx_restoreSigHandler(int signal, const struct sigaction *previous);
int _ryx_compareSigHandler(_ryx_sigHandler handler, const struct sigaction *action);
const char *_ryx_getUserName(void);
long _ryx_getProcessId(void);
void _ryx_sleep(long milliseconds);
int _ryx_getHostName(char *buffer, size_t size);
int _ryx_getHostByName(const char *name, uint32_t *address); /* network order */
int _ryx_getNetByName(const char *name, uint32_t *network);
int _ryx_getServByName(const char *name, const char *protocol, uint16_t *port); /* host order */
void _ryx_getCurrentTime(_ryx_time *time);

/* ------------------------------------------------------------------------ */
/* Subjects (wire form: u16 total length, u8 token count, token records)    */
/* ------------------------------------------------------------------------ */

#define RYX_SUBJ_MAX_LENGTH 1000  /* bytes of a wire form built from text */
#define RYX_SUBJ_MAX_TOKENS 102
#define RYX_SUBJ_MAX_TOKEN 250    /* characters of one token */
#define RYX_SUBJ_BUFFER 500       /* the library's own subject buffers */
#define RYX_INBOX_BUFFER 100      /* inbox subjects */

int _ryx_subjCreate(unsigned char *subject, int capacity);
int _ryx_subjLength(const unsigned char *subject);
int _ryx_subjNumTokens(const unsigned char *subject);
int _ryx_subjFromString(unsigned char *subject, int capacity, const char *text);
int _ryxsess_subjFromString(unsigned char *subject, int capacity, const char *text);
int _ryx_subjAddToken(unsigned char *subject, int capacity, const char *token);
const char *_ryx_subjFindToken(const unsigned char *subject, int n);
char *_ryx_subjToString(char *text, int capacity, const unsigned char *subject);
char *_ryxsess_subjToString(char *text, int capacity, const unsigned char *subject);
int subjRemoveLastToken(unsigned char *subject);
int _ryx_subjHasWildCards(const unsigned char *subject);
int _ryx_subjCopyTokens(unsigned char *subject, int capacity, const unsigned char *source,
                        int first, int last);
/* 1 when the wire form's token records lie within its length word and it
   has as many as its count says (every reader of a subject from outside
   checks this first). */
int _ryx_subjValid(const unsigned char *subject, size_t available);

/* ------------------------------------------------------------------------ */
/* Subscription tree                                                         */
/* ------------------------------------------------------------------------ */

typedef struct _ryx_subNode {
  _ryx_assoc *children;        /* literal token -> child node */
  struct _ryx_subNode *wildChild; /* "*" node with paths below it */
  _ryx_assoc *terminals;       /* last token -> registered value */
  _ryx_assoc *restTerminals;   /* ">" registrations, made on first use */
  _ryx_assoc *starTerminals;   /* "*" registrations, made on first use */
  struct _ryx_subNode *parent; /* null for the root */
  const char *key;             /* token under which it hangs in its parent */
} _ryx_subNode;

typedef struct _ryx_itemRef {
  _ryx_subNode *node;
  const char *key; /* the table's copy of the last token */
} _ryx_itemRef;

_ryx_subNode *_ryx_subListCreate(void);
void _ryx_subListDestroy(_ryx_subNode *root);
int _ryx_subListInsert(_ryx_subNode *root, _ryx_itemRef *itemRef, const unsigned char *subject,
                       void *value);
void _ryx_subListDeleteItem(_ryx_itemRef *itemRef, void *value);
void _ryx_subListMatch(_ryx_subNode *root, const unsigned char *subject,
                       _ryx_assocCallback callback, void *closure);
void *_ryx_subListFind(_ryx_subNode *root, const unsigned char *subject,
                       _ryx_assocFindCallback callback, void *closure);
void *_ryx_subListFindWC(_ryx_subNode *root, const unsigned char *subject,
                         _ryx_assocFindCallback callback, void *closure);
int _ryx_subListSubject(const _ryx_itemRef *itemRef, unsigned char *subject, int capacity);
int _ryx_subListSubjectString(const _ryx_itemRef *itemRef, char *text, int capacity,
                              char separator);

/* Inbox subject (wire form) -> subject (wire form) of the listen that owns it
   as its private reply inbox. */
ryx_Error ryx_InboxToRealSubject(ryx_Session session, const unsigned char *inboxSubject,
                                 unsigned char *realSubject, int capacity);

/* ------------------------------------------------------------------------ */
/* ryxmsg message format                                                     */
/* ------------------------------------------------------------------------ */

#define RYXMSG_MAGIC 0x9955EEAAu
#define RYXMSG_CRYPT_MAGIC 0x9955EEBBu
#define RYXMSG_HEADER 8
#define RYXMSG_MAX_NAME 100 /* name bytes with the NUL */

typedef int ryxmsg_Type;
enum {
  RYXMSG_TYPE_BADDATA = 0,
  RYXMSG_TYPE_MSG = 1,
  RYXMSG_TYPE_SUBJECT = 2,
  RYXMSG_TYPE_DATETIME = 3,
  RYXMSG_TYPE_OPAQUE = 7,
  RYXMSG_TYPE_STRING = 8,
  RYXMSG_TYPE_BOOLEAN = 9,
  RYXMSG_TYPE_IPDATA = 10,
  RYXMSG_TYPE_INT = 11,
  RYXMSG_TYPE_UINT = 12,
  RYXMSG_TYPE_REAL = 13,
  RYXMSG_TYPE_NONE = 22,
  RYXMSG_TYPE_ENCRYPTED = 32
};

/* Local form of a date-time (12 bytes). */
typedef struct ryxmsg_Datetime {
  int32_t high;      /* high 8 bits of the 40-bit count: 0, or 255 when negative */
  int32_t seconds;   /* low 32 bits of the count */
  int32_t subsecond; /* low 24 bits significant */
} ryxmsg_Datetime;

/* Conversion area for local-form values; size is the usable part of bytes
   (at least 12). */
typedef struct _ryxmsg_convArea {
  union {
    unsigned char bytes[24];
    int64_t align_i;
    double align_d;
  } u;
  uint32_t size;
} _ryxmsg_convArea;

typedef int (*ryxmsg_ApplyCallback)(ryx_Session session, const char *name, ryxmsg_Type type,
                                    uint32_t size, const void *data, void *closure);
/* Writes at most outputCapacity bytes to output; returns their number, 0 on failure. */
typedef uint32_t (*ryxmsg_Cipher)(ryx_Session session, const void *input, uint32_t inputLength,
                                  void *output, uint32_t outputCapacity, void *closure);

int ryxmsg_Init(ryx_Session session, void *buffer, uint32_t capacity);
int ryxmsg_Length(ryx_Session session, const void *buffer, uint32_t *length);
int ryxmsg_Append(ryx_Session session, void *buffer, uint32_t capacity, const char *name,
                  ryxmsg_Type type, uint32_t size, const void *data);
int _ryxmsgl_Append(void *buffer, uint32_t capacity, const char *name, ryxmsg_Type type,
                    uint32_t size, const void *data);
/* Encodes one field into dest (room bytes); on success *written is its length. */
int _ryx_assignField(unsigned char *dest, uint32_t room, const char *name, ryxmsg_Type type,
                     uint32_t size, const void *data, uint32_t *written);

int ryxmsg_GetField(void *area, const void *buffer, const char *name, ryxmsg_Type *type,
                    uint32_t *size, const void **data);
int ryxmsg_Get(ryx_Session session, const void *buffer, const char *name, ryxmsg_Type *type,
               uint32_t *size, const void **data);
int _ryxmsgl_Get(void *area, uint32_t areaSize, const void *buffer, const char *name,
                 ryxmsg_Type *type, uint32_t *size, const void **data);
int ryxmsg_GetConv(ryx_Session session, const void *buffer, const char *name, ryxmsg_Type toType,
                   uint32_t toSize, void *toBuffer);
int ryxmsg_Conv(ryx_Session session, ryxmsg_Type toType, uint32_t toSize, void *toBuffer,
                ryxmsg_Type fromType, uint32_t fromSize, const void *fromData);
/* Wire data -> local form in area (areaSize bytes, at least 12 for date-times). */
int _ryxmsgl_local_form(void *area, uint32_t areaSize, ryxmsg_Type type, uint32_t *size,
                        const void **data);

int ryxmsg_Apply(ryx_Session session, const void *buffer, const char *name,
                 ryxmsg_ApplyCallback callback, void *closure, int *result);
int _ryxmsgl_Apply(ryx_Session session, _ryxmsg_convArea *area, const void *buffer,
                   const char *name, ryxmsg_ApplyCallback callback, void *closure, int *result);

void ryxmsg_Print(ryx_Session session, const void *buffer, FILE *stream);
void ryxmsg_PrintItem(ryx_Session session, ryxmsg_Type type, uint32_t size, const void *data,
                      FILE *stream);
int ryxmsg_PrintCallback(ryx_Session session, const char *name, ryxmsg_Type type, uint32_t size,
                         const void *data, void *stream);

int ryxmsg_DatetimeFromTime_t(ryx_Session session, ryxmsg_Type type, uint32_t size, void *out,
                              const time_t *seconds);
int ryxmsg_DatetimeToTime_t(ryx_Session session, ryxmsg_Type type, uint32_t size, const void *in,
                            time_t *seconds);

int ryxmsg_Encrypt(ryx_Session session, void *out, uint32_t outCapacity, ryxmsg_Type type,
                   uint32_t size, const void *data, ryxmsg_Cipher cipher, void *closure);
int ryxmsg_Decrypt(ryx_Session session, const void *envelope, ryxmsg_Type *type, uint32_t *size,
                   void *out, uint32_t outCapacity, ryxmsg_Cipher cipher, void *closure);
int ryxmsg_CryptLength(ryx_Session session, const void *envelope, uint32_t *length);

/* Decodes the field at 'field' that must end at or before 'end'. Returns its
   type, or -1 when the field runs past 'end' or its name is not terminated. */
int _ryxmsg_fieldDecode(const unsigned char *field, const unsigned char *end,
                        const unsigned char **next, const char **name, int *nameLength,
                        ryxmsg_Type *type, uint32_t *size, const unsigned char **data);

/* Big-endian access at any alignment. */
int16_t ryx_get_i16(const void *p);
uint16_t ryx_get_u16(const void *p);
int32_t ryx_get_i32(const void *p);
uint32_t ryx_get_u32(const void *p);
uint16_t ryx_get_ipport(const void *p); /* network order kept */
uint32_t ryx_get_ipaddr(const void *p); /* network order kept */
void ryx_set_i16(void *p, int16_t v);
void ryx_set_u16(void *p, uint16_t v);
void ryx_set_i32(void *p, int32_t v);
void ryx_set_u32(void *p, uint32_t v);
void ryx_set_ipport(void *p, uint16_t v);
void ryx_set_ipaddr(void *p, uint32_t v);
void ryx_decode_i16(const void *src, void *dst);
void ryx_decode_i32(const void *src, void *dst);
void ryx_decode_i64(const void *src, void *dst);
void ryx_encode_i16(void *dst, const void *src);
void ryx_encode_i32(void *dst, const void *src);
void ryx_encode_i64(void *dst, const void *src);
void ryx_decode_f32(const void *src, void *dst);
void ryx_decode_f64(const void *src, void *dst);
void ryx_encode_f32(void *dst, const void *src);
void ryx_encode_f64(void *dst, const void *src);
void ryx_decode_ipport(const void *src, void *dst);
void ryx_decode_ipaddr(const void *src, void *dst);
void ryx_encode_ipport(void *dst, const void *src);
void ryx_encode_ipaddr(void *dst, const void *src);

/* ------------------------------------------------------------------------ */
/* Advisories                                                                */
/* ------------------------------------------------------------------------ */

int ryxadv_InitPrivate(ryx_Session session, void *buffer, uint32_t capacity, const char *advClass,
                       const char *source, const char *name, const char *description);
int ryxadv_Init(ryx_Session session, void *buffer, uint32_t capacity, const char *advClass,
                const char *source, const char *name, const char *description);
int ryxadv_InitPrivateSubj(ryx_Session session, void *buffer, uint32_t capacity,
                           const char *advClass, const char *source, const char *name,
                           const char *description, unsigned char *subject,
                           int subjectCapacity);
int ryxadv_Get(ryx_Session session, const void *message, const char **advClass,
               const char **source, const char **name, const char **description);
/* Publishes an advisory message (text subject, or null for the advisory's
   own subject) as the nested "data" of a data message. */
int ryxadv_Send(ryx_Session session, const char *subject, const void *message);
int ryxadv_SendPrivate(ryx_Session session, const char *subject, const void *message);

#ifdef __cplusplus
}
#endif

#endif /* Q3_BUSCLIENT_RYX_H */
