/* Bus client: event-manager table, client events and timers, synchronous
 * sessions. */
#ifndef QUOR3J_BUSCLIENT_RYX_EVM_H
#define QUOR3J_BUSCLIENT_RYX_EVM_H

#include <stdint.h>

#include "busclient/ryx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Event kinds passed to callbacks. */
enum { RYXEVM_KIND_IO = 1, RYXEVM_KIND_TIMER = 2, RYXEVM_KIND_SIGNAL = 3 };

/* Descriptor conditions. */
enum { RYXEVM_READ = 1, RYXEVM_WRITE = 2, RYXEVM_EXCEPT = 4 };

/* Callback of a host-loop registration: (context, closure, kind, table id). */
typedef void (*ryxevm_TableProc)(void* context, void* closure, int kind, void* id);

/* Callback of a client event: (session, closure, kind, event or timer id). */
typedef void (*ryxevm_Proc)(ryx_Session session, void* closure, int kind, void* id);

/* The nine operations through which a session uses the host's loop. The
 * first argument of each is the session's event-manager context. */
typedef struct ryxevm_Table {
  int (*MainLoop)(void* context);
  int (*ExitLoop)(void* context);
  int (*AddTimer)(void* context, void** id, int32_t milliseconds, ryxevm_TableProc callback,
                  void* closure);
  int (*ResetTimer)(void* context, void* id, int32_t milliseconds);
  int (*RemoveTimer)(void* context, void* id);
  int (*AddIo)(void* context, void** id, int descriptor, int condition, ryxevm_TableProc callback,
               void* closure);
  int (*RemoveIo)(void* context, void* id);
  int (*AddSignal)(void* context, void** id, int signal, ryxevm_TableProc callback, void* closure);
  int (*RemoveSignal)(void* context, void* id);
} ryxevm_Table;

/* The table that sessions made with a context use. The event-loop
 * integration installs it once at start-up (tests install their own). */
void _ryx_SetEvmTable(const ryxevm_Table* table);
const ryxevm_Table* _ryx_EvmTable(void);

int ryxevm_AddTimer(ryx_Session session, void** id, uint32_t milliseconds, ryxevm_Proc callback,
                    void* closure);
int ryxevm_AddRepeatingTimer(ryx_Session session, void** id, uint32_t milliseconds,
                             ryxevm_Proc callback, void* closure);
int ryxevm_ResetTimer(ryx_Session session, void* id, uint32_t milliseconds);
int ryxevm_RemoveTimer(ryx_Session session, void* id);
int ryxevm_AddIo(ryx_Session session, void** id, int descriptor, int condition,
                 ryxevm_Proc callback, void* closure);
int ryxevm_RemoveIo(ryx_Session session, void* id);
int ryxevm_AddSignal(ryx_Session session, void** id, int signal, ryxevm_Proc callback,
                     void* closure);
int ryxevm_RemoveSignal(ryx_Session session, void* id);

/* Gives the session's event-manager context a reference count of 1: the
 * session's final destruction drops its reference and calls release with the
 * context when none is left. 2 for a null or synchronous session, 3 for a
 * null release or a count already attached, 20 when the count cannot be
 * allocated. */
int _ryx_AttachContextRef(ryx_Session session, void (*release)(void* context));

int _ryx_SetupRyxEvm(ryx_Session session);
int _ryx_CleanupRyxEvm(ryx_Session session);
int _ryx_IsSyncSession(ryx_Session session);

/* Reads one message of a synchronous session, waiting at most the time-out
 * in milliseconds (0 only polls). */
int ryx_NextMessage(ryx_Session session, int32_t timeoutMilliseconds);

#ifdef __cplusplus
}
#endif

#endif
