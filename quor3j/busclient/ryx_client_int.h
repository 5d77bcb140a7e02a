/*
 * Session and daemon-link steps shared inside the bus client.
 */
#ifndef QUOR3J_BUSCLIENT_RYX_CLIENT_INT_H
#define QUOR3J_BUSCLIENT_RYX_CLIENT_INT_H

#include <stdint.h>

#include "busclient/ryx_client.h"
#include "busclient/ryx_link_int.h"
#include "busclient/ryx_session_int.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RYX_DEFAULT_DAEMON "tcp:7500"
#define RYX_DAEMON_PROGRAM "ryxd"

/* The waits of the handshake are limited by _ryx_GetLimits(). */
#define RYX_CONNECT_TRIES 4
#define RYX_FAST_PRODUCER_PENDING 1000

/* Hook record. */
struct ryx_HookRec {
  int kind;
  ryx_HookCallback callback;
  void *closure;
};

/* Link-open results. */
enum {
  RYXL_OK = 0,
  RYXL_NO_DAEMON = 1,
  RYXL_NO_SOCKET = 2,
  RYXL_BAD_VERSION = 7,
  RYXL_NEGOTIATION = 8,
  RYXL_TYPE_MISMATCH = 9,
  RYXL_QUEUE_SETUP = 10,
  RYXL_FOREIGN_DAEMON = 11 /* a daemon on this host run by another user */
};

/* Daemon text: 1 and host (network order, 0 for the local host) and port
   on success, 0 otherwise. */
int _ryxl_map_port(const char *text, uint32_t *host, int *port);
/* 1 when the text is exactly "tcp:" and a port number from 1 to 65535. */
int _ryxl_local_daemon_text(const char *text);

int _ryx_link_open(_ryx_Link **link, ryx_Session session);
void _ryx_link_close(_ryx_Link *link);
void _ryx_link_terminate(_ryx_Link *link);

/* Waits at most timeoutMs for size bytes; 1 when they all arrived. */
int _ryxl_readFull(int socket, unsigned char *buffer, int size, int timeoutMs);
int _ryxl_writeFull(int socket, const unsigned char *buffer, int size);

/* The event-loop session's links (the current one and those of later
   reconnections) start their writes deferred, sent in segments when the
   loop's pass ends, and read ahead: one recv serves many small messages. A
   synchronous session is left as it is. */
void _ryx_UseEventLoopFastPaths(ryx_Session session);

int _ryx_TryToConnect(ryx_Session session);
/* Ends a round of reconnection tries under way (termination). */
void _ryx_CancelReconnect(ryx_Session session);
int _ryx_SendToDaemon(ryx_Session session, const unsigned char *subject, ryxmb *buffer);
int _ryx_SendListenMessage(ryx_Session session, ryx_ListenId listen, const unsigned char *subject,
                           const char *mtype);
void _ryx_DaemonErrorCallback(_ryx_Link *link, int status, void *session);
/* Answer to the identification message: 0 or a ryx_Error (session name,
   address and port stored on success). */
int _ryx_HandleInitResponse(ryx_Session session, const void *message, uint32_t length);
char *_ryx_IpAddrToStr(uint32_t address, char *buffer);

/* Builds a data message (mtype "D" or "A") in a fresh buffer; 0 or 20. */
int _ryx_BuildDataMessage(ryx_Session session, ryxmb **out, const char *mtype,
                          const unsigned char *subject, const char *reply, ryxmsg_Type type,
                          uint32_t size, const void *data);
int _ryx_ProcessMessageFromDaemon(ryx_Session session, const unsigned char *subject,
                                  ryxmb *buffer);
int _ryx_RunHooks(ryx_Session session, int kind, ryxmb *buffer);
/* Adds every listen record of the session's tree to 'all' (made here, sized
   by the listen counter); 0 when it cannot be made. */
int _ryx_CollectListens(ryx_Session session, _ryx_DS *all);
void _ryx_RemoveAllHooks(ryx_Session session);

/* Checks that a received buffer holds one whole message: length word within
   the buffer, magic right. 1 when it does. */
int _ryx_MessageValid(const unsigned char *data, uint32_t available);

#ifdef __cplusplus
}
#endif

#endif /* QUOR3J_BUSCLIENT_RYX_CLIENT_INT_H */
