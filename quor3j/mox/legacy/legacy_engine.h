// The legacy subscription engine: subject nodes and their subscribers, the
// dispatch of data and basket update packets to the subscribers' callbacks,
// and the single subscription request.
#ifndef QUOR3J_MOX_LEGACY_LEGACY_ENGINE_H
#define QUOR3J_MOX_LEGACY_LEGACY_ENGINE_H

#include <stdint.h>

#include "mox/legacy/legacy_subject.h"

struct _MoxEventId;

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*QuorDataCallback)(const char* subject, const char* data, uint16_t length,
                                 signed char form, void* closure, uint8_t indicator);

typedef struct Subj_node Subj_node;
typedef struct Subsc_node Subsc_node;
typedef struct Svc_item Svc_item;
typedef struct Svc_subj_node Svc_subj_node;

struct Subsc_node {
  Subsc_node* prev;
  Subsc_node* next;
  Subsc_node* self;
  Subj_node* subject;
  QuorDataCallback callback;
  void* closure;
  void* batchClosure;
  uint32_t handle;            // the 32-bit handle a server echoes in basket items
  uint64_t serial;            // tells a new subscriber from a released one at the same place
  struct _MoxEventId* timer;  // deferred release while it waits for its basket item
  int16_t viewIndex;
  uint8_t type;
  uint8_t deliver;
  uint8_t imageReceived;
  uint8_t pending;
  uint8_t deleted;
};

struct Subj_node {
  Subj_node* prev;
  Subj_node* next;
  Subj_node* self;
  quor_subject subject;
  Subsc_node* first;  // subscribers in order
  Subsc_node* last;
  ChannelValue* channel;
  uint32_t hash;
  int ttl;
  int countdown;
  int16_t subscribers;
  int16_t refreshable;
  uint8_t registered;
  uint8_t listenQueued;
  uint8_t resubscribePending;
  uint8_t listening;
  int busy;  // dispatches running on the node; its release waits for them
  char name[QUOR_MAX_SUBJECT_TEXT + 1];
};

struct Svc_item {
  Svc_item* next;
  Svc_item* self;
  Subj_node* node;
};

struct Svc_subj_node {
  Svc_subj_node* next;
  Svc_subj_node* self;
  quor_subject subject;
  Svc_item* items;  // in order of addition
  char name[QUOR_MAX_SUBJECT_TEXT + 2];
};

#define QUOR_RECORD_BUFFER 16000  // the record copy buffer; LINK_MAX_BUF
#define QUOR_USER_MAX 99
#define QUOR_HOST_MAX 256
#define QUOR_APPNAME_MAX 20

// Hands a 26-byte control record (its record status set to status) to every
// subscriber of every subject that matches pattern (null: every subject);
// nothing before subsc_init.
void generate_dqa_transients(const char* pattern, int16_t status);

void quor_SetUserIdentity(const char* user, const char* host);
void quor_set_appname(const char* name);
const char* quor_get_appname(void);

int quor_subscribe(Subsc_node** out, const char* subject, QuorDataCallback callback, void* closure,
                   uint8_t type, const void* view, int viewLength);
// The service subject node of a text, null when none.
Svc_subj_node* quor_find_service(const char* service);

// The subject node of a subject text (Delimiter), null when none.
Subj_node* quor_find_subject(const char* text);

// Builds the single request (layout 1) of a node's subject into out (room for
// 1024 bytes); the length, or 0 when the service subject cannot be hashed.
unsigned quor_build_single_request(Subj_node* node, uint8_t type, const ChannelValue* reply,
                                   unsigned char* out, ChannelValue* subscChannel);

// Opens the engine's reply channel on sub_side unless it is open; a failure
// prints "Err: Unable to open initial val channel in quor\n". 1 when it is
// open, else 0.
int quor_open_reply_channel(void);

// What carries a built request to its subscription channel: the default opens
// the reply channel on sub_side once and publishes there; it returns 0 or 149.
typedef int (*QuorRequestTransmit)(ChannelValue* subscChannel, const unsigned char* bytes,
                                   unsigned length);
QuorRequestTransmit quor_SetRequestTransmit(QuorRequestTransmit transmit);

// Batching: between quor_batch and quor_unbatch subscriptions are queued and
// sent as batched requests per service subject, their channels opened
// together; a batch leaves when a type's queued count reaches a multiple of
// half the batch size (the first two batches) or of the batch size.
typedef void (*QuorBatchProc)(void* closure);
void quor_batch(int size, QuorBatchProc start, QuorBatchProc end, void* closure);
void quor_unbatch(void);
void quor_process_batch(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
