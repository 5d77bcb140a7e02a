/* Bus client internals shared by the event layer, the link and the session. */
#ifndef QUOR3J_BUSCLIENT_RYX_EVM_INT_H
#define QUOR3J_BUSCLIENT_RYX_EVM_INT_H

#include "busclient/ryx_client.h"
#include "busclient/ryx_session_int.h"
#include "busclient/ryx_timer_int.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ryxmb ryxmb;
typedef struct _ryx_Link _ryx_Link;

/* Session steps that the event layer and the link call (besides the public
   ones of ryx_client.h). */
int _ryx_HandleMessageFromDaemon(ryx_Session session, ryxmb *buffer);
int _ryx_GenerateAdvisoryMessage(ryx_Session session, const char *reply, const char *subject,
                                 int type, uint32_t size, const void *data);
void _ryx_GenerateOutOfMemoryAdvisory(ryx_Session session);
void _ryx_DaemonEofCallback(_ryx_Link *link, void *session);

#ifdef __cplusplus
}
#endif

#endif
