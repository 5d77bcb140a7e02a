/*
 * Subscriptions of the classic C interface: the subscription record, the
 * message record handed to a data callback, subscribe and unsubscribe, the
 * traversal of every record and the two accessors of a message record
 * (C linkage).
 *
 * Property pairs: the number is an int; the value is an int, except for the
 * numbers whose value is a text or a procedure (2 and 6), which are read
 * pointer-sized.
 */
#ifndef QUOR3J_MOX_CLASSIC_API_MOX_SUBSCRIBE_H
#define QUOR3J_MOX_CLASSIC_API_MOX_SUBSCRIBE_H

#include <stdint.h>

#include "ea/ea_lib.h"
#include "mox/classic_api/mox_api.h"
#include "mox/forms/mox_forms.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MOX_DATA_FORMAT_BUFFER 1001
#define MOX_DATA_FORMAT_FORM 1002
#define MOX_SUBJECT_AREA 64

typedef struct Mox_msg Mox_msg;
typedef struct Sub_mox_node Sub_mox_node;

typedef void (*Mox_DataCallback)(Sub_mox_node *handle, Mox_msg *message);
typedef void (*Mox_ErrorCallback)(Sub_mox_node *handle, int code);

/* Subscription record states. */
enum { MOX_SUB_NEW = 0, MOX_SUB_CANCELLED = 1, MOX_SUB_DATA = 2 };

struct Sub_mox_node {
  Sub_mox_node *next;
  Sub_mox_node *previous;
  Sub_mox_node *self;
  int kind;
  int discipline;
  Mox_DataCallback dataCallback;
  Mox_ErrorCallback errorCallback;
  void *closure;
  void *underlying;
  int state;
  int dataFormat;
  FC_STRUCT *formClass;
  char subject[MOX_SUBJECT_AREA];
  char accessDomain[MOX_SUBJECT_AREA];
  uint8_t requestKind;
  int distribDomain;
  Ea_CBECache_Client entlClient;
  uint8_t failureMode;
  uint8_t wildcard;
  uint8_t lastResult;
  uint8_t failureCancel;
  uint8_t entlBypass;
  uint8_t pendingRelease;
  uint8_t flags;
};

struct Mox_msg {
  const char *subject;
  int dataFormat;
  void *data;
  /* FORM: the name of the image's class; BUFFER: the number of bytes. */
  intptr_t classNameOrLength;
  Form **changedFields;
  int numChanged;
  void *closure;
  uint8_t *partialFlags;
  int16_t *offsets;
  int16_t *lengths;
  int msgType;
  uint16_t recType;
  int16_t seqNo;
  int recStatus;
  int action;
  const char *statusText;
  int discipline;
  char *kformBuffer;
  uint8_t indicator;
};

Mox_Errors Mox_Subscribe(Sub_mox_node **out, const char *subject, FC_STRUCT *formClass,
                         Mox_DataCallback callback, void *closure, ...);
Mox_Errors Mox_UnSubscribe(Sub_mox_node *handle);
int Mox_msg_action_unsubscribe(const Mox_msg *message);
int Mox_msg_action_ignore_data(const Mox_msg *message);

/* (user value, address of the handle or null for the closing call, kind:
 * 1 subscription, 2 publication, 0 closing call, 0) */
typedef int (*Mox_TraverseProc)(void *user, void **handle, int kind, int zero);
int _mox_Traverse(Mox_TraverseProc visit, void *user, unsigned flags);

/* Point-to-point items (mox_msa.cpp): 0 with the item in *out, or 1. */
typedef int (*Mox_RtiSink)(void *closure, Form *image, Form *update, const char *subject,
                           int length, Form **changed, int count);
typedef void (*Mox_ErrorSink)(void *closure, int code);
int mox_msa_subscribe(void **out, const char *subject, FC_STRUCT *formClass, int format,
                      Mox_RtiSink sink, void *closure, int distribDomain, Mox_ErrorSink errorSink,
                      void *errorClosure, int wildcardItems);
void mox_rtdestroy(void *item);

/* Notification requests of the legacy protocol: pairs ended by 0; 1 must
 * be nonzero (else 1 at once), 10 the Qrm mode, 32 the attribute mask, 59
 * the channel set (a pointer; default the process's), 12 to 16, 52 to 54
 * and 58 set process-wide at once (52 and 53 pointers); others skipped.
 * The result of the legacy protocol's request. */
struct Notify_node;
struct QuorNotifyResult;
int Mox_NotifyCreate(struct Notify_node **out, const char *subject, unsigned char classMask,
                     void (*callback)(struct Notify_node *, struct QuorNotifyResult *),
                     void *closure, ...);
int Mox_NotifyDestroy(struct Notify_node *request);

/* Internal: records, sinks and the entitlement checks. */
Mox_Errors sub_mox_node_delete(Sub_mox_node *record);
void mox_nrti_sink(void *closure, Form *form, Form **fields, const uint8_t *partial,
                   const int16_t *offsets, const int16_t *lengths, int count, int msgType,
                   int indicator);
int mox_rti_sink(void *closure, Form *image, Form *update, const char *subject, int length,
                 Form **changed, int count);
void mox_error_sink(void *closure, int code);
int mox_cbe_check_sink(Sub_mox_node *record, FC_STRUCT *formClass, Mox_msg *message,
                       const char *subject);
void _mox_common_cbe_sink_filter(Sub_mox_node *record, FC_STRUCT *formClass, Mox_msg *message,
                                 signed char noDelivery, int deniedStatus);
/* The subscribe-time check: 0 allowed, 10 refused, 16 pending. */
Mox_Errors mox_check_subscribe(Sub_mox_node *record);
/* 1 when handle is a live subscription record. */
int mox_sub_live(const Sub_mox_node *handle);

extern int _Mox_traversing_lists;

#ifdef __cplusplus
}
#endif

#endif
