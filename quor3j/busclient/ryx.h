/*
 * Bus client of the bus daemon ryxd: public types, result codes and
 * functions (C linkage).
 *
 * Conventions: functions return integer result codes (0 = success); handles
 * are owned by the caller; sizes and lengths that the formats store in four
 * bytes are 32-bit values.
 */
#ifndef QUOR3J_BUSCLIENT_RYX_H
#define QUOR3J_BUSCLIENT_RYX_H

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

typedef struct ryx_SessionRec *ryx_Session;   /* record: ryx_session_int.h */
typedef struct ryx_ListenRec *ryx_ListenId;   /* record: ryx_session_int.h */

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

typedef int (*ryxmsg_ApplyCallback)(ryx_Session session, const char *name, ryxmsg_Type type,
                                    uint32_t size, const void *data, void *closure);
/* Writes at most outputCapacity bytes to output; returns their number, 0 on failure. */
typedef uint32_t (*ryxmsg_Cipher)(ryx_Session session, const void *input, uint32_t inputLength,
                                  void *output, uint32_t outputCapacity, void *closure);

int ryxmsg_Init(ryx_Session session, void *buffer, uint32_t capacity);
int ryxmsg_Length(ryx_Session session, const void *buffer, uint32_t *length);
int ryxmsg_Append(ryx_Session session, void *buffer, uint32_t capacity, const char *name,
                  ryxmsg_Type type, uint32_t size, const void *data);

int ryxmsg_GetField(void *area, const void *buffer, const char *name, ryxmsg_Type *type,
                    uint32_t *size, const void **data);
int ryxmsg_Get(ryx_Session session, const void *buffer, const char *name, ryxmsg_Type *type,
               uint32_t *size, const void **data);
int ryxmsg_GetConv(ryx_Session session, const void *buffer, const char *name, ryxmsg_Type toType,
                   uint32_t toSize, void *toBuffer);
int ryxmsg_Conv(ryx_Session session, ryxmsg_Type toType, uint32_t toSize, void *toBuffer,
                ryxmsg_Type fromType, uint32_t fromSize, const void *fromData);

int ryxmsg_Apply(ryx_Session session, const void *buffer, const char *name,
                 ryxmsg_ApplyCallback callback, void *closure, int *result);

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

#endif /* QUOR3J_BUSCLIENT_RYX_H */
