// Notifications of the legacy protocol: requests to be told which subjects of
// a service are wanted, the sink that delivers notification packets to them,
// and the builder a notifier sends such packets with.
#ifndef QUOR3J_MOX_LEGACY_LEGACY_NOTIFY_H
#define QUOR3J_MOX_LEGACY_LEGACY_NOTIFY_H

#include <stdint.h>
#include <stdio.h>

#include "mox/legacy/legacy_subject.h"

class MoxChannels;

extern "C" {

#define MAX_NOTIFY_PKT_SIZE 16000
#define QUOR_NOTIFY_MAX_RESULTS 1000  // subjects handed to one callback call
#define QUOR_NOTIFY_MAX_CHANNELS 64

struct Notify_node;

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

extern Notify_node* notify_hash_list;  // first request
extern int qrm_in_use;

// Starts the feed handler link of a Qrm-mode request: 0 on success, else a
// legacy error code. Stopping it takes the request. Both are set by the link;
// without one a Qrm-mode request fails with 22.
typedef int (*QuorQrmLinkStart)(const char* sourceType, int (*notifySink)(const void*, unsigned, void*),
                                void (*statusSink)(int, void*), void* closure, MoxChannels* channels);
typedef void (*QuorQrmLinkStop)(void);
void quor_SetQrmLink(QuorQrmLinkStart start, QuorQrmLinkStop stop);

// 0, 1 (a Qrm-mode request exists), 2 (no memory or a 65th notification
// channel), 5 (channel layer failure), 22 (channel mismatch or Qrm link
// failure; the request is still returned).
int quor_notify(Notify_node** out, const char* subject, uint8_t classMask,
                QuorNotifyCallback callback, void* closure, uint8_t qrmMode, int attributeMask,
                MoxChannels* channels);
int quor_notify_cancel(Notify_node* request);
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

// Forgets every request and notification channel (tests and fuzz targets).
void quor_ResetNotifyForTest(void);

}  // extern "C"

#endif
