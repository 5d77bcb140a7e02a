// Legacy records as forms: record-level subscriptions (nrti) whose KForm
// records are decoded into a flat form of the subscription, the per-class
// views, and the KForm records built from forms, buffers and page updates.
//
// A record: u32 format (4 plain, 5 ordered), u32 KForm length K, K bytes of
// KForm, all big-endian. A KForm: four (u16 field id, u16 value) pairs for
// MSG_TYPE, REC_TYPE, SEQ_NO and REC_STATUS, then fields (u16 class id; for
// partial classes u16 offset and u16 length; the data; padding to even),
// ended by a field id 0 or by the end of the K bytes.
#ifndef QUOR3J_MOX_LEGACY_LEGACY_KFORM_H
#define QUOR3J_MOX_LEGACY_LEGACY_KFORM_H

#include <stdint.h>

#include "mox/forms/mox_forms.h"
#include "mox/legacy/legacy_engine.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NRTI_FORMAT_BUFFER 1001
#define NRTI_FORMAT_FORMS 1002
#define NRTI_MAX_FIELDS 2000    // fields of one record handed to a callback
#define NRTI_VIEW_WARN 1000     // bytes of a view beyond which a warning is printed
#define KFORM_PAGE_MAX 20480    // bytes of a page update
#define KFORM_RECORD_MAX 16000  // bytes of any other built record (the packet's room)

#define NRTI_FLAG_IMAGE 0x80
#define NRTI_FLAG_OPTION 0x40
#define NRTI_FLAG_WILDCARD 0x20
#define NRTI_FLAG_IMAGES_ONLY 0x10

// (closure, form, changed field forms, partial indexes, offsets, lengths,
// count, message type, indicator)
typedef void (*NrtiFormCallback)(void* closure, Form* form, Form** fields,
                                 const uint8_t* partialIndexes, const int16_t* offsets,
                                 const int16_t* lengths, int count, int msgType, int indicator);

typedef struct Rti_node Rti_node;

struct Rti_node {
  Rti_node* prev;
  Rti_node* next;
  Rti_node* self;
  char subject[QUOR_MAX_SUBJECT_TEXT + 1];
  NrtiFormCallback callback;
  void* closure;
  int format;
  Form* form;
  Subsc_node* subscriber;
  FC_STRUCT* formClass;
  uint8_t type;
  uint8_t flags;
};

// The last record dispatched (valid during a callback).
extern char nrti_last_subject[QUOR_MAX_SUBJECT_TEXT + 1];
extern int nrti_last_datalen;
extern int nrti_last_type;
extern int nrti_rec_type;
extern int nrti_seqno;
extern int nrti_last_format;
extern int nrti_status;
extern int nrti_msg_type;
extern char* nrti_kform_buffer;

int nrti_subscribe(Rti_node** out, const char* subject, int format, FC_STRUCT* cls,
                   NrtiFormCallback callback, void* closure, uint8_t type, int unused,
                   int optionBit, int imagesOnly);
int nrti_unsubscribe(Rti_node* node);
Form* nrti_getform(Rti_node* node);
// The engine's data callback of nrti subscriptions (closure: the Rti_node).
void nrti_MoxCallback(const char* subject, const char* record, uint16_t length, signed char form,
                      void* closure, uint8_t indicator);

// Builders: *buffer points at a process-wide buffer valid until the next
// build of the same kind; *length is the record's length.
int form_to_kform(unsigned char** buffer, int* length, FC_STRUCT* cls, Form* form, int noHeader,
                  int msgType, int recType, int seqNo, int recStatus);

#define QUOR_PUBLISH_PACKET_MAX 16000  // bytes of one publish packet

// Publishes a record through the engine: record kind 2 a page update, else
// format 1002 a form (the record kind is the no-header flag) or 1001 a
// buffer; 0, 1 (no record built), 7 (another format), or quor_publish's.
int nrti_publish(const char* subject, int format, FC_STRUCT* cls, const void* formOrData,
                 int dataLength, int unused, int recordKind, int msgType, int recType, int seqNo,
                 int recStatus, int count, const uint16_t* fieldIds, const int16_t* offsets,
                 const int16_t* lengths, const void* const* data);
// Wraps a KForm record in a publish packet (the next sequence number) and
// sends it on the publish channel: 0, 102 (subject or packet too long), 103
// (no channel server) or 104 (no publish channel, or the send failed).
int quor_publish(const char* subject, const void* kform, int length, const char* channelName);

// What carries a publish packet to the publish channel: by default pub_side's
// Publish; 0 or the channel layer's error.
typedef int (*QuorPublishTransmit)(ChannelValue* channel, const unsigned char* bytes,
                                   unsigned length);
QuorPublishTransmit quor_SetPublishTransmit(QuorPublishTransmit transmit);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
