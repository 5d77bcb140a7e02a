// C interface of the messaging API's event manager: descriptors, one-shot
// millisecond timers and signals registered on the process session
// `moxSession`, and its main loop. Handles are opaque registration pointers.
#ifndef QUOR3J_MOX_SESSION_MOXEVM_H
#define QUOR3J_MOX_SESSION_MOXEVM_H

#ifdef __cplusplus
extern "C" {
#endif

struct _MoxEventId;

// Callbacks run on the thread that runs the loop; id is the registration.
typedef void (*MoxIoCallback)(void* closure, int fd, struct _MoxEventId* id);
typedef void (*MoxTimerCallback)(void* closure, struct _MoxEventId* id);
typedef void (*MoxSignalCallback)(void* closure, int signal, struct _MoxEventId* id);

// Results of the evm_ functions.
enum {
  EVM_OK = 0,
  EVM_REFUSED = -256,      // the session refused the operation
  EVM_BAD_IO_TYPE = -252,  // an I/O type other than those below
};

// I/O types of evm_AddIo.
enum { EVM_IO_READ = 0, EVM_IO_WRITE = 1, EVM_IO_EXCEPT = 2 };

// Functions marked "creates" make a plain session when there is none.
int evm_MainLoop(void);                                                  // creates
int evm_ExitLoop(void);
int evm_AddIo(void** id, int fd, int type, MoxIoCallback callback, void* closure);  // creates
int evm_RemoveIo(void* id);
int evm_AddTimer(void** id, int ms, MoxTimerCallback callback, void* closure);     // creates
int evm_RemoveTimer(void* id);
int evm_ResetTimer(void* id, int ms);
int evm_AddSignal(void** id, int signal, MoxSignalCallback callback, void* closure);  // creates
int evm_RemoveSignal(void* id);

#ifdef __cplusplus
}
#endif

#endif
