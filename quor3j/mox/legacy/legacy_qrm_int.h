// The feed handler link's state and procedures (announcement, heartbeats,
// pings, cache synchronisation), shared by the notification and publishing
// code; not part of the installed interface.
#ifndef QUOR3J_MOX_LEGACY_LEGACY_QRM_INT_H
#define QUOR3J_MOX_LEGACY_LEGACY_QRM_INT_H

#include <stdint.h>

#include "mox/legacy/legacy_qrm.h"

class MoxChannels;
struct _MoxEventId;

extern "C" {

typedef int (*QrmNotifySink)(const void* packet, unsigned length, void* closure);
typedef void (*QrmStatusSink)(int status, void* closure);

extern int16_t activated;
extern int16_t QRM_fh_index;
extern int16_t QRM_present;
extern int FH_up_new;
extern int QRM_incar_num;
extern uint32_t QRM_host_addr;
extern int prev_QRM_incar_num;
extern uint32_t prev_QRM_host_addr;
// Heartbeat period (15000 ms) and ping check period (3000 ms); tests shorten them.
extern int FH_Ping_Interval, FH_Ping_Threshold;
extern int QRM_Ping_Interval, QRM_Ping_Threshold, QRM_pings_left;
extern int sent_existing_fh_ping;
extern int16_t max_recs, max_pages, subsc_recs, subsc_pages, load_factor;

// Whether this process is an active feed handler, and its Qrm channel; read
// by quor_publish.
typedef struct FhState {
  uint8_t active;
  ChannelValue* cv;
} FhState;
extern FhState Fh_state;

int qrm_comm_init(const char* source, QrmNotifySink notify, QrmStatusSink status, void* closure,
                  MoxChannels* channels);
void qrm_comm_term(void);
// Channel callback of the point-to-point channel and of "QRM..FH.".
void message_from_QRM(void* packet, unsigned length, void* closure);
void heart_beat(void* closure, _MoxEventId* timer);
void QRM_ping_mon(void* closure, _MoxEventId* timer);
void send_qrm_ping(int withAttributes);
void send_shut_up(int incarnation, uint32_t address);

// What the link publishes with and subscribes with: the defaults use the
// link's channels. Each setter returns the previous procedure.
typedef int (*QrmPublishProc)(ChannelValue* cv, const unsigned char* bytes, unsigned length);
typedef int (*QrmSubscribeProc)(MoxChannels* channels, ChannelValue* cv, void* closure,
                                ChannelValue** handle);
QrmPublishProc qrm_SetPublish(QrmPublishProc publish);
QrmSubscribeProc qrm_SetSubscribe(QrmSubscribeProc subscribe);

#define QRM_MAX_CACHE_ATTRS 8
#define QRM_CACHE_BUF 16384
#define QRM_CACHE_PKT_MAX 16383

typedef struct QrmCacheAttr {
  int value;
  int used;
  int changed;
} QrmCacheAttr;

extern int num_cache_attrs;
extern QrmCacheAttr cache_capacity[QRM_MAX_CACHE_ATTRS];
extern QrmCacheAttr cache_quality[QRM_MAX_CACHE_ATTRS];
extern int subsc_confirm_flag;

// 0, 1 link down, 2 not started, 3 a partial packet could not be sent,
// 4 subject longer than 63 characters or attribute count not 1 to 8.
int qrm_cache_sync_subj(const char* subject);
int qrm_cache_sync_attr(const unsigned char* attribute);

// Forgets the link's state, its channels included (tests and fuzz targets).
void qrm_ResetForTest(void);
// The channel-layer instance is being deleted: the link stops using it (and
// the channels it opened there), so that a later start opens them anew.
void qrm_ChannelsGone(MoxChannels* gone);

}  // extern "C"

#endif
