/*
 * Data-quality heartbeats and alerts (C linkage): publishers announce that
 * they are alive on "DQA.HB.<application>.<HOST>", watchers follow them,
 * alerts on "DQA.ALERT.UNKNOWN.<HOST>" become status updates of the legacy
 * subscriptions they name, and one process-wide watcher of the monitor
 * ("TARN") marks every legacy subscription suspect when it falls silent.
 *
 * Everything runs on the thread of the event manager; nothing locks.
 * Results: 0, -2 bad argument, -4 the classic interface failed, -5 out of
 * memory, -6 invalid handle, -7 the event manager failed.
 */
#ifndef QUOR3J_MOX_CLASSIC_API_MOX_DQA_H
#define QUOR3J_MOX_CLASSIC_API_MOX_DQA_H

#include <stdint.h>

#include "mox/classic_api/mox_subscribe.h"

#ifdef __cplusplus
class MoxChannels;
extern "C" {
#else
typedef struct MoxChannels MoxChannels;
#endif

#define DQA_MAGIC 993
#define DQA_PROTOCOL_VERSION 2
#define DQA_NAME_FIELD 40   /* application and host fields */
#define DQA_HB_HEADER 86    /* bytes before the message text */
#define DQA_HB_TEXT_MAX 256 /* message text and its NUL */
#define DQA_ALERT_HEADER 6  /* bytes before the subject */
#define DQA_ALERT_SUBJECT_MAX 64
#define DQA_SUBJECT_FIELD 28

/* Record statuses of the monitor watch. */
#define DQA_SUSPECT 67
#define DQA_ACTIVE 68

typedef struct DQAMsg {
  int kind; /* 0 alert, 1 heartbeat */
  void *closure;
  char *application; /* heartbeats: a terminated copy of the payload's field */
  char *host;
  unsigned char *payload; /* the received bytes, terminated after their fixed part */
} DQAMsg;

typedef void (*DQA_Callback)(DQAMsg *message);
typedef void (*DQA_StatusCallback)(int status);

typedef struct DQA_Session {
  void *timerId; /* null when heartbeats are not running */
  int interval;
  void *publication;
  unsigned char payload[DQA_HB_HEADER + DQA_HB_TEXT_MAX];
  int length;
  char subject[DQA_SUBJECT_FIELD];
  MoxChannels *second;
} DQA_Session;

typedef struct DQA_Subscription {
  DQA_Callback callback;
  Sub_mox_node *handle;
  void *closure;
  char host[DQA_NAME_FIELD];
  char application[DQA_NAME_FIELD];
  MoxChannels *second;
  Sub_mox_node *secondHandle;
} DQA_Subscription;

int DQA_SessionCreate(DQA_Session **out, const char *application, const char *message,
                      int interval);
int DQA_SessionCreate2(MoxChannels *second, DQA_Session **out, const char *application,
                       const char *message, int interval);
int DQA_SessionDestroy(DQA_Session **handle);
int DQA_StartHeartbeats(DQA_Session *handle);
int DQA_StopHeartbeats(DQA_Session *handle);
int DQA_SendHeartbeat(DQA_Session *handle);
int DQA_SetHeartbeatMsg(DQA_Session *handle, const char *message);
int DQA_SetHeartbeatInterval(DQA_Session *handle, int interval);

int DQA_SubscribeToHeartbeats(DQA_Subscription **out, const char *application, const char *host,
                              DQA_Callback callback, void *closure);
int DQA_SubscribeToHeartbeats2(MoxChannels *second, DQA_Subscription **out, const char *application,
                               const char *host, DQA_Callback callback, void *closure);
int DQA_UnsubscribeToHeartbeats(DQA_Subscription **handle);
int DQA_SubscribeToAlerts(DQA_Subscription **out, DQA_Callback callback, void *closure);
int DQA_UnsubscribeToAlerts(DQA_Subscription **handle);
int DQA_SendAlert(const char *subject, int status);
int DQA_RegisterMonitorStatusCb(DQA_StatusCallback callback);

void *DQAMsg_GetClosure(const DQAMsg *message);
int DQAMsg_GetHeartbeatInterval(const DQAMsg *message);
const char *DQAMsg_GetHeartbeatMessage(const DQAMsg *message);
const char *DQAMsg_GetService(const DQAMsg *message);
const char *DQAMsg_GetHost(const DQAMsg *message);
const char *DQAMsg_GetAlertSubject(const DQAMsg *message);
int DQAMsg_GetAlertStatus(const DQAMsg *message);

/* Start-up of the classic interface: the alert subscription, the monitor's
 * heartbeat subscription and the monitor timer. */
void Mox_dqa_enable(void);
void mox_dqa_check_tarn(void);
void expect_tarn_hb(void);

/* Data callbacks of the DQA subscriptions (the closure is the record). */
void receive_hb_callback(Sub_mox_node *handle, Mox_msg *message);
void receive_alert_callback(Sub_mox_node *handle, Mox_msg *message);

extern int tarn_alive;
extern int Tarn_refresh;
extern int Tarn_timeout;
extern int Tarn_hbcount;

#ifdef __cplusplus
}
#endif

#endif
