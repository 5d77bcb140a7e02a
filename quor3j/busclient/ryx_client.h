/*
 * Bus client sessions: opening a session to the bus daemon, listening to
 * subjects and inboxes, sending, request and reply, session data and hooks
 * (C linkage).
 */
#ifndef QUOR3J_BUSCLIENT_RYX_CLIENT_H
#define QUOR3J_BUSCLIENT_RYX_CLIENT_H

#include <stdint.h>

#include "busclient/ryx.h"
#include "busclient/ryx_evm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Client version announced to the daemon. */
extern const int32_t libryx_version_major;
/* Sent with the major number as the 4-byte integer fields "vmaj", "vmin" and "vupd" of the
   identification message, which goes out twice in a complete handshake: before and after the
   daemon's answer. */
extern const int32_t libryx_version_minor;
extern const int32_t libryx_version_update;

/* Listener callback: subject and reply are text for text-subject listens,
   wire forms otherwise; reply is null when the message has none. Type, size
   and data are the message's "data" field in local form (type 22, size 0 and
   null data when it has none). */
typedef void (*ryx_ListenCallback)(ryx_Session session, const void *subject, const void *reply,
                                   ryxmsg_Type type, uint32_t size, const void *data,
                                   void *closure);

/* Creation and end. */
ryx_Error ryx_InitSession(ryx_Session *session, void *context, const char *service,
                          const char *network, const char *daemon);
/* Daemon texts are read by _ryxl_map_port: "tcp:7500" gives host 0 and port 7500. Host 0 stands
   for the loopback address, and there the connection code starts a daemon itself when the first
   try fails. */
ryx_Error ryx_InitEvm(ryx_Session *session, void *context, const char *service,
                      const char *network, const char *daemon);
/* A session marked synchronous has its link put in blocking mode, and no reconnection is scheduled
   when the daemon is lost. */
ryx_Error ryx_InitSync(ryx_Session *session, const char *service, const char *network,
                       const char *daemon);
ryx_Error ryx_TermSession(ryx_Session session);
ryx_Error ryx_TermComplete(ryx_Session session);
ryx_Error ryx_Term(ryx_Session session);

/* Listening and sending with text subjects. */
ryx_Error ryx_ListenSubject(ryx_Session session, ryx_ListenId *listenId, const char *subject,
                            ryx_ListenCallback callback, void *closure);
/* The buffer may be null with length 0, as in the handshake, which needs just the listen id of its
   control inbox. After a reconnection, listens whose first token is "_INBOX" are not announced one
   by one; a single wildcard under the session name covers them. */
ryx_Error ryx_ListenInbox(ryx_Session session, ryx_ListenId *listenId, char *buffer,
                          int bufferLength, ryx_ListenCallback callback, void *closure);
/* RYX_OK from the send path is no proof of queueing: when the link's queue is at its limit,
   _ryx_SendToDaemon raises a fast-producer advisory on the 1st, 101st, 201st such event and still
   returns RYX_OK. */
ryx_Error ryx_Send(ryx_Session session, const char *subject, ryxmsg_Type type, uint32_t size,
                   const void *data);
ryx_Error ryx_SendWithReply(ryx_Session session, const char *subject, const char *reply,
                            ryxmsg_Type type, uint32_t size, const void *data);
ryx_Error ryx_Rpc(ryx_Session session, ryx_ListenId *listenId, const char *subject,
                  ryxmsg_Type type, uint32_t size, const void *data, ryx_ListenCallback callback,
                  void *closure);
ryx_Error ryx_Close(ryx_Session session, ryx_ListenId listenId);
ryx_Error ryx_SendWithinSession(ryx_Session session, const char *subject, const char *reply,
                                ryxmsg_Type type, uint32_t size, const void *data);

/* The same with subject wire forms; textSubject is 1 for text-subject listens. */
ryx_Error ryxs_ListenSubject(ryx_Session session, ryx_ListenId *listenId,
                             const unsigned char *subject, ryx_ListenCallback callback,
                             void *closure, int textSubject);
ryx_Error ryxs_ListenInbox(ryx_Session session, ryx_ListenId *listenId, void *buffer,
                           int bufferLength, ryx_ListenCallback callback, void *closure,
                           int textSubject);
ryx_Error ryxs_Send(ryx_Session session, const unsigned char *subject, ryxmsg_Type type,
                    uint32_t size, const void *data, int textSubject);
ryx_Error ryxs_SendWithReply(ryx_Session session, const unsigned char *subject,
                             const unsigned char *reply, ryxmsg_Type type, uint32_t size,
                             const void *data, int textSubject);
ryx_Error ryxs_Rpc(ryx_Session session, ryx_ListenId *listenId, const unsigned char *subject,
                   ryxmsg_Type type, uint32_t size, const void *data,
                   ryx_ListenCallback callback, void *closure, int textSubject);

/* Session data: names to caller pointers. */
ryx_Error ryx_SetSessionData(ryx_Session session, const char *name, void *value);
ryx_Error ryx_GetSessionData(ryx_Session session, const char *name, void **value);

/* Accessors. */
ryx_Error _ryx_GetSessParms(ryx_Session session, char *service, int serviceLength, char *network,
                            int networkLength, char *daemon, int daemonLength);
const char *_ryx_SessionName(ryx_Session session);
struct ryxmb *_ryx_CurrentMsgBuf(ryx_Session session);
int _ryx_Socket(ryx_Session session);
void *_ryx_CertifiedSession(ryx_Session session);
int _ryx_SetCertifiedSession(ryx_Session session, void *value);
ryx_Error _ryx_ValidateSession(ryx_Session session);

/* Hooks. The buffer is the message concerned, or null. */
typedef struct ryx_HookRec *ryx_Hook;
/* The result matters for the listen-start kind, where nonzero holds back the listen message and is
   returned to the caller; the disconnect and reconnect steps ignore it. A callback may close
   listens or end the session. */
typedef int (*ryx_HookCallback)(ryx_Session session, struct ryxmb *buffer, void *closure,
                                ryx_Hook hook);
enum {
  RYX_HOOK_BEFORE_SEND = 0,
  RYX_HOOK_BEFORE_DELIVERY = 1,
  /* Runs on the finished listen message just before it is queued, also for the announcements
     repeated after a reconnection. */
  RYX_HOOK_BEFORE_LISTEN_START = 2,
  /* Runs after the lost link has been detached and closed, but before the disconnect advisory. If
     the hook ends the session, both the advisory and the reconnection are skipped. */
  RYX_HOOK_DAEMON_DISCONNECT = 3,
  /* Runs once the whole handshake is done, so the listens are already announced again. */
  RYX_HOOK_DAEMON_RECONNECT = 4,
  RYX_HOOK_BEFORE_SESSION_END = 5,
  RYX_HOOK_SESSION_END = 6,
  /* Must stay one above the last kind. */
  RYX_HOOK_KINDS = 7
};
ryx_Error ryx_AddBeforeSendHook(ryx_Session session, ryx_Hook *hook, ryx_HookCallback callback,
                                void *closure);
ryx_Error ryx_AddBeforeDeliveryHook(ryx_Session session, ryx_Hook *hook,
                                    ryx_HookCallback callback, void *closure);
ryx_Error ryx_AddBeforeListenStartHook(ryx_Session session, ryx_Hook *hook,
                                       ryx_HookCallback callback, void *closure);
ryx_Error ryx_AddDaemonDisconnectHook(ryx_Session session, ryx_Hook *hook,
                                      ryx_HookCallback callback, void *closure);
ryx_Error ryx_AddDaemonReconnectHook(ryx_Session session, ryx_Hook *hook,
                                     ryx_HookCallback callback, void *closure);
ryx_Error ryx_AddBeforeSessionEndHook(ryx_Session session, ryx_Hook *hook,
                                      ryx_HookCallback callback, void *closure);
ryx_Error ryx_AddSessionEndHook(ryx_Session session, ryx_Hook *hook, ryx_HookCallback callback,
                                void *closure);
ryx_Error ryx_RemoveHook(ryx_Session session, ryx_Hook hook);

#ifdef __cplusplus
}
#endif

#endif /* QUOR3J_BUSCLIENT_RYX_CLIENT_H */
