// The custom session: a MoxSession whose loop, descriptor and timer
// operations are carried out by the custom event manager on the
// process-wide event notifier (moxcustom/MoxCustom.h). The counted start
// makes one the process session, so every user of moxSession, of the evm_
// functions and of the bus client's event functions registers on the
// notifier and runs on the thread inside its loop.
#ifndef QUOR3J_MOX_SESSION_MOXCSTSESSION_H
#define QUOR3J_MOX_SESSION_MOXCSTSESSION_H

// C programs see the C functions only.
#ifdef __cplusplus
#include "mox/session/MoxSession.h"

struct kytMoxContext;
class _MoxCstSession;

class MoxCstSession : public MoxSession {
 public:
  kytMoxContext* context;  // not owned
  _MoxCstSession* cstImpl;

  // Becomes the process session.
  explicit MoxCstSession(void* context);
  ~MoxCstSession() override;

  // The notifier loop, entered only for a pending moxevm_MainLoop request.
  void MainLoop() override;
  // Ends the notifier loop after its current pass.
  void ExitLoop() override;
  int GetLoopDepth() override;
  // False when the descriptor has three registrations already, the
  // condition has no bit or the descriptor is negative.
  bool AddIo(_MoxEventId** id, int fd, unsigned condition, MoxIoCallback callback,
             void* closure) override;
  void RemoveIo(_MoxEventId* id) override;
  // A negative delay counts as 0 ms.
  bool AddTimer(_MoxEventId** id, int ms, MoxTimerCallback callback, void* closure) override;
  void RemoveTimer(_MoxEventId* id) override;
  bool ResetTimer(_MoxEventId* id, int ms) override;
  // The same as ResetTimer: the new delay counts from now.
  bool MoveTimer(_MoxEventId* id, int ms) override;
  // A placeholder handle; the signal is never delivered.
  bool AddSignal(_MoxEventId** id, int signal, MoxSignalCallback callback,
                 void* closure) override;
  void RemoveSignal(_MoxEventId* id) override;
};

extern "C" {
#endif
// Makes a custom session on the context the process session. With a process
// session already present it prints two lines and ends the process with
// status 1: registrations made on the other session would be lost.
void evm_InitCstSession(void* context);
// The context of the process session; null when it is not a custom session.
void* evm_GetCstAppContext(void);

// Counted start and stop, made by the threads that create and end a bus
// loop: the first start creates the context and the custom process session,
// the last stop destroys both. Both return the new use count.
int kytEvmInitCst(void);
int kytEvmDeleteCst(void);

// Uncounted variants. moxevm_InitCst returns 0, or -255 when no context
// could be made (another one lives).
int moxevm_InitCst(void);
void moxevm_DeleteCst(void);
// Runs the notifier loop for one main-loop request.
void moxevm_MainLoop(void);
void moxevm_ExitLoop(void);
#ifdef __cplusplus
}
#endif

#endif
