// The custom event manager: the messaging API's descriptor registrations and
// timers carried out on the process-wide event notifier. A descriptor is one
// notifier client per direction for up to three registrations; timers live
// on four timer wheels (moxcustom/MoxTimerWheel.h). Its state is a context;
// the MoxCst* hooks perform the event-manager operations on a context and
// MoxCstSession presents them as a MoxSession. Everything but the creation
// and destruction of the context runs on the thread of the notifier loop.
#ifndef QUOR3J_MOXCUSTOM_MOXCUSTOM_H
#define QUOR3J_MOXCUSTOM_MOXCUSTOM_H

#include "mox/session/MoxEvm.h"

// C programs see the hooks only, with the context, timers and descriptor
// handles as opaque structs.
#ifdef __cplusplus
#include "moxcustom/MoxTimerWheel.h"
#include "select/KYTEventNotifier.h"
#include "select/KYTIOClient.h"
#include "struct/KYTLinSrchTbl.h"

class moxIoEvent;
#endif

// Results of the context functions.
typedef int EvmReturns;
enum {
  EVM_CST_OK = 0,
  EVM_CST_CONTEXT_EXISTS = -248,  // moxevm_MakeCst: another context lives
  EVM_CST_BAD_ID = -254,          // clearIoEvent: not an entry of this descriptor
  EVM_CST_NO_CONTEXT = -255,      // moxevm_InitCst: no context could be made
};

#ifdef __cplusplus

// The handle of one descriptor registration: the address of the entry's
// index, which is followed by its owner.
struct moxIoEventId {
  int index;  // 0 to 2; -1 before first use
  moxIoEvent* owner;
};

// One registration of a descriptor.
struct moxIoEventInfo {
  // kAdded: made while its descriptor's dispatch runs, which does not call it
  // (the readiness it hands out was waited for before the entry existed).
  enum : unsigned char { kInUse = 0x80, kAdded = 0x40 };
  MoxIoCallback callback = nullptr;
  unsigned condition = 0;  // MOX_IO_READ, MOX_IO_WRITE, MOX_IO_EXCEPT bits
  void* closure = nullptr;
  moxIoEventId id{-1, nullptr};
  unsigned char flags = 0;
};

struct kytMoxContext {
  KYTEventNotifier* notifier;  // the process-wide notifier; null but for the first context
  KYTLinSrchTbl fdTable;       // descriptor -> moxIoEvent*
  MOXTimerGroupMgr* wheels[4];
  int loopDepth;  // pending main-loop requests of moxevm_MainLoop

  static int numContexts;

  kytMoxContext();
  // Drops every descriptor still registered from the notifier and frees it,
  // and frees every timer still on a wheel: nothing of the context is
  // called afterwards.
  ~kytMoxContext();
  kytMoxContext(const kytMoxContext&) = delete;
  kytMoxContext& operator=(const kytMoxContext&) = delete;
};

// The notifier client of one descriptor.
class moxIoEvent final : public KYTIOClient {
 public:
  enum : unsigned char {
    kDispatching = 0x80,
    kRecheck = 0x40,
    kReadClient = 0x20,  // registered with the notifier, per direction
    kWriteClient = 0x10,
    kExceptClient = 0x08,
  };

  kytMoxContext* context = nullptr;
  moxIoEventInfo entries[3];
  int count = 0;  // entries in use as of the last recheck
  int fd = -1;
  unsigned char flags = 0;
  // Conditions of the entries added and cleared while a dispatch runs: a
  // direction in both had its registrations replaced (perhaps by a new file
  // at the same number), and its notifier client is registered anew.
  unsigned char addedInDispatch = 0;
  unsigned char clearedInDispatch = 0;

  moxIoEvent() = default;
  // Drops the notifier clients still registered.
  ~moxIoEvent();
  moxIoEvent(const moxIoEvent&) = delete;
  moxIoEvent& operator=(const moxIoEvent&) = delete;

  void initIoEvent(kytMoxContext* ctx, int fd);
  // The handle of a new registration; null when all three are taken.
  moxIoEventId* setmoxIoEvent(unsigned condition, MoxIoCallback callback, void* closure);
  // 0, or EVM_CST_BAD_ID for a handle that is not one of the entries. The
  // last registration cleared deletes this object (after the dispatch when
  // called from a callback).
  int clearIoEvent(moxIoEventId* id);
  // Brings the notifier clients in line with the entries; the directions in
  // renew that stay wanted are dropped and registered again.
  void recheckClients(unsigned renew = 0);
  void setUpClients(unsigned condition);

  void processIORead(int fd) override;
  void processIOWrite(int fd) override;
  void processIOException(int fd) override;

 private:
  void dispatch(unsigned bit, int fd);
};

// Event-manager hooks on a context.
extern "C" {
#else
typedef struct kytMoxContext kytMoxContext;
typedef struct moxTimer moxTimer;
typedef struct moxIoEventId moxIoEventId;
#endif
EvmReturns moxevm_MakeCst(void** context);
void MoxCstMainLoop(kytMoxContext* ctx);
void MoxCstExitLoop(kytMoxContext* ctx);
int MoxCstGetLoopDepth(kytMoxContext* ctx);
// A negative delay counts as 0 ms.
moxTimer* MoxCstAddTimer(kytMoxContext* ctx, int ms, MoxTimerCallback callback, void* closure);
void MoxCstResetTimer(kytMoxContext* ctx, moxTimer* timer, int ms);
void MoxCstRemoveTimer(kytMoxContext* ctx, moxTimer* timer);
// Null when the condition has no bit, the descriptor is negative or already
// has three registrations.
moxIoEventId* MoxCstAddIo(kytMoxContext* ctx, int fd, unsigned condition, MoxIoCallback callback,
                          void* closure);
int MoxCstRemoveIo(kytMoxContext* ctx, moxIoEventId* id);
// A placeholder handle: no handler is installed, nothing is ever called.
void* MoxCstAddSignal(kytMoxContext* ctx, int signal, MoxSignalCallback callback, void* closure);
void MoxCstRemoveSignal(kytMoxContext* ctx, void* id);
#ifdef __cplusplus
}
#endif

#endif
