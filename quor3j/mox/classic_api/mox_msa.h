/*
 * Point-to-point channels: a process's own addressable channels on the local
 * channel server, publishing and subscribing by subject (a subject maps by a
 * fixed hash to the channel its subscribers listen on), and the real-time
 * items of the classic interface on top of them. Runs on the thread that
 * drives the channel layer. C linkage.
 *
 * Wire form of a message (big-endian): source channel value (24 bytes,
 * zero-padded), destination channel value (24), subject (32), the sender's
 * loopback id (8), data length (u16), data format (u16), data.
 */
#ifndef QUOR3J_MOX_CLASSIC_API_MOX_MSA_H
#define QUOR3J_MOX_CLASSIC_API_MOX_MSA_H

#include <stdint.h>

#include "mox/direct/ChannelValue.h"
#include "mox/forms/mox_forms.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  MSA_SUBJECT_SIZE = 32,
  MSA_SUBJECT_MAX_PARTS = 28,
  MSA_CV_SIZE = 24,
  MSA_HEADER_SIZE = 92,
  MSA_MAX_DATA = 20480,
  MSA_FORMAT_BUFFER = 1001,
  MSA_FORMAT_FORM = 1002,
  MSA_FORMAT_STATUS = 1003,
  MSA_DEFAULT_STACK = 0x13800000,
  MSA_ERR_NO_SLOT = 1,
  MSA_ERR_CHANNEL = 2,
  MSA_ERR_INIT = 11,
  MSA_ERR_NO_LOCAL_STACK = 12
};

/* Four length bytes (part length + 1 for its NUL, 0 when absent), then the
 * present parts with their NULs back to back. */
typedef struct msa_subject {
  unsigned char len[4];
  char parts[28];
} msa_subject;

typedef struct msa_message {
  ChannelValue *src;
  ChannelValue *dst;
  msa_subject subject;
  void *closure; /* subject deliveries: the matching subscription's */
  uint16_t length;
  uint16_t format;
  char *data;
} msa_message;

/* A channel handle: a copy of the channel's value. */
typedef ChannelValue *msa_channel;
typedef void (*msa_msg_proc)(msa_channel channel, void *closure, msa_message *message);
typedef void (*msa_err_proc)(void *closure, int code);

extern unsigned char msa_any_dest[MSA_CV_SIZE];
extern char msa_loopback_id[8];
extern char msa_currloop_id[8];

int msalib_init(void);
int msa_iserror(void);
int msa_last_error(void);
msa_channel msa_create(void);
void msa_destroy(msa_channel channel);
void msa_set(msa_channel channel, int setting, int value);
int msa_set_err_proc(msa_channel channel, msa_err_proc proc, void *closure);
/* Installs the procedure that gets the channel's direct messages. */
int msa_set_msg_proc(msa_channel channel, msa_msg_proc proc, void *closure);
int msa_send(msa_message *message);
/* A static (closure, subscription) pair the next call overwrites, or null. */
void **msa_subscribe(msa_channel channel, const msa_subject *subject, void *closure);

/* Subjects: a static buffer the next call overwrites, or null. */
msa_subject *msa_make_four_string_subject(const char *a, const char *b, const char *c,
                                          const char *d);
msa_subject *msa_make_string_subject(const char *text, char delimiter);
const char *msa_printable_subject(const msa_subject *subject);
int subscription_match(const msa_subject *subscription, const msa_subject *message);
uint32_t hash_one(const char *part, int present, int width);
uint32_t hash_subject(const msa_subject *subject);

/* The channel layer's receiver of every MSA pipe. */
void msa_packet_sink(void *data, unsigned len, void *closure);
void msa_error_sink(void *clientRef, int32_t status);

/* Real-time items. */
typedef int (*msa_rti_callback)(void *closure, Form *image, Form *update, const char *subject,
                                int length, Form **changed, int count);
typedef struct mox_rtitem {
  msa_channel channel;
  Form *image;
  msa_rti_callback callback;
  void *closure;
  int format;
  int distribDomain;
} mox_rtitem;

mox_rtitem *mox_rtitem_p(const char *subject, FC_STRUCT *formClass, int format,
                         msa_rti_callback callback, void *closure, int distribDomain,
                         msa_err_proc errorProc, void *errorClosure);
void mox_rtdestroy(void *item);
Form *mox_rtstat(void *item);
void rti_receiver_p(msa_channel channel, void *item, msa_message *message);
int form_update_set_deltas(Form *image, Form *update, Form **changed);
int rti_publish_msa(msa_channel channel, const char *subject, int format, const void *data,
                    int length, int distribDomain);

void Mox_SetLoopbackId(const char *id);
const char *Mox_GetLoopbackId(void);

#ifdef __cplusplus
}
#endif

#endif
