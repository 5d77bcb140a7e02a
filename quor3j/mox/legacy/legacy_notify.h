// Notifications of the legacy protocol: requests to be told which subjects of
// a service are wanted, the sink that delivers notification packets to them,
// and the builder a notifier sends such packets with.
#ifndef QUOR3J_MOX_LEGACY_LEGACY_NOTIFY_H
#define QUOR3J_MOX_LEGACY_LEGACY_NOTIFY_H

#include <stdint.h>
#include <stdio.h>

#include "mox/legacy/legacy_subject.h"

#ifdef __cplusplus
class MoxChannels;
#else
typedef struct MoxChannels MoxChannels;
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define MAX_NOTIFY_PKT_SIZE 16000
#define QUOR_NOTIFY_MAX_RESULTS 1000  // subjects handed to one callback call
#define QUOR_NOTIFY_MAX_CHANNELS 64

typedef struct Notify_node Notify_node;

// What a notification callback receives; the arrays and texts are valid only
// during the call.
typedef struct QuorNotifyResult {
  uint8_t kind;  // 0 notification, 1 Qrm reset, 2 status 1, 3 cache synchronisation request
  void* closure;
  int mode;
  int count;
  char** subjects;
  uint8_t* eventBits;
  int16_t* subscriberCounts;
  char** firstTexts;
  char** secondTexts;
  char** thirdTexts;
  uint32_t* values;
  uint32_t attribute2;
  uint32_t* combinedBits;
  uint8_t attribute4;
} QuorNotifyResult;

typedef void (*QuorNotifyCallback)(Notify_node* request, QuorNotifyResult* result);

struct Notify_node {
  Notify_node* prev;
  Notify_node* next;
  Notify_node* self;  // its own address while live
  int reserved;
  char* subject;
  char* channelSubject;
  quor_subject channelParsed;
  quor_subject pattern;
  uint8_t classMask;
  uint8_t qrmMode;
  int attributeMask;
  QuorNotifyCallback callback;
  void* closure;
};

// Starts the feed handler link of a Qrm-mode request: 0 on success, else a
// legacy error code. The defaults are qrm_comm_init and qrm_comm_term; null
// restores them.
typedef int (*QuorQrmLinkStart)(const char* sourceType,
                                int (*notifySink)(const void*, unsigned, void*),
                                void (*statusSink)(int, void*), void* closure,
                                MoxChannels* channels);
typedef void (*QuorQrmLinkStop)(void);
void quor_SetQrmLink(QuorQrmLinkStart start, QuorQrmLinkStop stop);

// 0, 1 (a Qrm-mode request exists), 2 (no memory or a 65th notification
// channel), 5 (channel layer failure), 22 (channel mismatch or Qrm link
// failure; the request is still returned).
int quor_notify(Notify_node** out, const char* subject, uint8_t classMask,
                QuorNotifyCallback callback, void* closure, uint8_t qrmMode, int attributeMask,
                MoxChannels* channels);
int quor_notify_cancel(Notify_node* request);
// 1 for a live request, else 0.
int quor_notify_valid(const Notify_node* request);
// Channel callback of notification channels; closure is the request that
// opened the channel. Always 0.
int notify_pkt_sink(const void* packet, unsigned length, void* closure);
void status_sink(int status, void* closure);

// What subscribes a notification channel: the default subscribes it on the
// channels with quor_notify_channel_sink and returns the channel layer's code
// and handle. Returns the previous one.
struct ChannelValue;
typedef int (*QuorNotifySubscribe)(MoxChannels* channels, ChannelValue* cv, void* closure,
                                   ChannelValue** handle);
QuorNotifySubscribe quor_SetNotifySubscribe(QuorNotifySubscribe subscribe);
// The callback of a notification channel; closure is what the subscribe
// procedure was handed.
void quor_notify_channel_sink(void* data, unsigned length, void* closure);

// Building notification packets. Every function writes its trace lines to
// file when flag is set, each led by label.
typedef void (*NotifySendProc)(const unsigned char* channel, const unsigned char* packet,
                               int length);

// The three texts and the value a packet carries.
typedef struct NotifyAttrs {
  int16_t firstLen;
  const char* first;
  int16_t secondLen;
  const char* second;
  int16_t thirdLen;
  const char* third;
  uint32_t value;
} NotifyAttrs;

typedef struct NotifyPacket {
  int initialised;
  unsigned char* packet;  // MAX_NOTIFY_PKT_SIZE bytes
  unsigned char* body;
  unsigned char* subjectsStart;
  unsigned char* countField;
  int subjectsOffset;
  int count;
  unsigned char channel[64];
  char subject[64];
  NotifySendProc send;
  unsigned char* countsBuf;  // type 1, length, one u16 per subject
  unsigned char* countsCursor;
  int countsLen;
  unsigned char* staticBuf;  // kept for every packet
  unsigned char* staticCursor;
  int staticLen;
  unsigned char* optBuf;  // the current packet only
  unsigned char* optCursor;
  int optLen;
} NotifyPacket;

NotifyPacket* create_notify_packet(FILE* file, int flag, const char* label);
// Writes the header (class messageClass, subject) into header; 0 and the
// body's offset in *length, or -1 when the buffer is under 82 bytes or the
// subject cannot be packed.
int init_tkr_admin_header(unsigned char* header, int size, const char* subject, int messageClass,
                          FILE* file, int flag, const char* label, int* length);
void init_notify_packet(NotifyPacket* np, const char* subject, const uint8_t* mode,
                        const uint8_t* events, const NotifyAttrs* attrs,
                        const unsigned char* channel, NotifySendProc send, FILE* file, int flag,
                        const char* label);
void add_subj_to_notify_packet(NotifyPacket* np, const char* subject, int16_t count, FILE* file,
                               int flag, const char* label);
// Types 2 and 3 take a uint32_t (sent in network order), type 4 a byte.
void add_opt_static_attr_to_notify_packet(NotifyPacket* np, int type, int length, const void* value,
                                          FILE* file, int flag, const char* label);
void flush_notify_packet(NotifyPacket* np, FILE* file, int flag, const char* label);
void send_notify_packet(NotifyPacket* np, FILE* file, int flag, const char* label);
void destroy_notify_packet(NotifyPacket** np);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
