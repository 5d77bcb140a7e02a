/*
 * Bus client internals shared by its own files: association tables, dynamic
 * sets, lists, the system layer, subjects, the subscription tree and the
 * ryxmsg field codec. Not part of the public interface (ryx.h).
 */
#ifndef QUOR3J_BUSCLIENT_RYX_INT_H
#define QUOR3J_BUSCLIENT_RYX_INT_H

#include "busclient/ryx.h"

#ifdef __cplusplus
extern "C" {
#endif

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

/* ------------------------------------------------------------------------ */
/* ryxmsg field codec                                                        */
/* ------------------------------------------------------------------------ */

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

int _ryxmsgl_Append(void *buffer, uint32_t capacity, const char *name, ryxmsg_Type type,
                    uint32_t size, const void *data);
/* Encodes one field into dest (room bytes); on success *written is its length. */
int _ryx_assignField(unsigned char *dest, uint32_t room, const char *name, ryxmsg_Type type,
                     uint32_t size, const void *data, uint32_t *written);
int _ryxmsgl_Get(void *area, uint32_t areaSize, const void *buffer, const char *name,
                 ryxmsg_Type *type, uint32_t *size, const void **data);
/* Wire data -> local form in area (areaSize bytes, at least 12 for date-times). */
int _ryxmsgl_local_form(void *area, uint32_t areaSize, ryxmsg_Type type, uint32_t *size,
                        const void **data);
int _ryxmsgl_Apply(ryx_Session session, _ryxmsg_convArea *area, const void *buffer,
                   const char *name, ryxmsg_ApplyCallback callback, void *closure, int *result);
/* Decodes the field at 'field' that must end at or before 'end'. Returns its
   type, or -1 when the field runs past 'end' or its name is not terminated. */
int _ryxmsg_fieldDecode(const unsigned char *field, const unsigned char *end,
                        const unsigned char **next, const char **name, int *nameLength,
                        ryxmsg_Type *type, uint32_t *size, const unsigned char **data);

#ifdef __cplusplus
}
#endif

#endif /* QUOR3J_BUSCLIENT_RYX_INT_H */
