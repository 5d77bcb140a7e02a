// The bus client on the messaging API's event manager: an event-manager
// handle (a cell holding the MoxSession the bus session runs on; empty: the
// process session, bound at first use) and the nine event functions of the
// bus client's table, carried out by that session. Also the process-wide bus
// session of the evm_ layer and the creation of bus sessions on a MoxSession.
// Everything runs on the thread of the bound session's loop.
#ifndef QUOR3J_MOX_TRANSPORT_MOXRYXEVM_H
#define QUOR3J_MOX_TRANSPORT_MOXRYXEVM_H

#include <stdint.h>

#include "busclient/ryx.h"
#include "busclient/ryx_evm.h"

// C programs see the C functions only, with MoxSession as an opaque struct.
#ifdef __cplusplus
#include "mox/session/MoxSession.h"

// The event-manager handle: never leaves the process.
struct MoxRyxEvmCell {
  MoxSession* session;  // null until bound
};

// One registration of the bus client on the session; allocated by the Add
// functions, freed by the Remove functions, a timer's right after its
// callback.
class MoxRYXEvent {
 public:
  MoxRyxEvmCell* cell;
  ryxevm_TableProc callback;
  void* closure;
  _MoxEventId* sessionId;

  // Session callbacks: forward to the bus client with the kind 1 (I/O),
  // 3 (signal) and 2 (timer; the record is freed afterwards).
  static void IoCallback(void* record, int fd, _MoxEventId* id);
  static void SignalCallback(void* record, int signal, _MoxEventId* id);
  static void TimerCallback(void* record, _MoxEventId* id);
};

extern "C" {
#else
typedef struct MoxSession MoxSession;
#endif

// A handle holding session (null: the process session, bound at first use);
// a session given while there is no process session becomes it. Installs
// the nine functions below as the bus client's table, so that bus sessions
// can be opened on the handle with ryx_InitSession. Returns 0
// (RYXEVM_OK), or RYXEVM_RESOURCES_EXCEEDED when no handle can be allocated.
int ryxevm_MakeCst(void** handle, MoxSession* session);
// Frees the handle; the session it names is not touched.
void ryxevm_Destroy(void* handle);

// The nine event functions, in the order of the bus client's table. The Add
// functions return 1 when the session refuses, ResetTimer when it returns
// false; everything else returns 0.
int _ryxevm_MainLoop(void* handle);
int _ryxevm_ExitLoop(void* handle);
int _ryxevm_AddTimer(void* handle, void** out, int32_t ms, ryxevm_TableProc callback,
                     void* closure);
int _ryxevm_ResetTimer(void* handle, void* record, int32_t ms);
int _ryxevm_RemoveTimer(void* handle, void* record);
int _ryxevm_AddIo(void* handle, void** out, int fd, int condition, ryxevm_TableProc callback,
                  void* closure);
int _ryxevm_RemoveIo(void* handle, void* record);
int _ryxevm_AddSignal(void* handle, void** out, int signal, ryxevm_TableProc callback,
                      void* closure);
int _ryxevm_RemoveSignal(void* handle, void* record);

// Creates a bus session whose events run on session (null: the process
// session): makes a handle, installs the nine functions above as the bus
// client's table and connects (default daemon "tcp:7500"). The handle is
// destroyed with the session, or at once when the creation fails; a bus
// error code then comes back.
ryx_Error ryx_InitCst(ryx_Session* out, MoxSession* session, const char* service,
                      const char* network, const char* daemon);

// The counted start of the custom process session on the event notifier
// (as kytEvmInitCst), then ryx_InitCst on the process session.
ryx_Error ryx_Init(ryx_Session* out, const char* service, const char* network,
                   const char* daemon);

// The process-wide bus session of the evm_ layer. The getter creates it on
// the process session with the default service, network and daemon when
// there is none, and prints a line when that fails (null then).
void evm_SetRYXSession(ryx_Session session);
ryx_Session evm_GetRYXSession(void);
// evm_SetRYXSession(session); returns 1.
int kytEvmSetRyxSess(void* session);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
