/*
 * Puts the process session on the custom event manager: the session class passes loop, descriptor,
 * timer and signal calls to the MoxCst functions together with its context. The C functions manage
 * one process-wide context, started and stopped either by use count or directly, with cstMutex
 * held. The context is made before the session and deleted after it, because the session points to
 * it without owning it.
 */
#include "mox/session/MoxCstSession.h"

#include <cstdlib>
#include <mutex>

#include "mox/MoxLock.h"
#include "mox/MoxOutput.h"
#include "mox/MoxPtrList.h"
#include "moxcustom/MoxCustom.h"
#include "select/KYTSelectNotifier.h"

// Private part of a custom session: its entry in the list of custom sessions.
class _MoxCstSession {
 public:
  static MoxPtrList* sessionList;
};

MoxPtrList* _MoxCstSession::sessionList = nullptr;

namespace {

// The context of the counted start and its use count, guarded by one
// process-wide mutex: adapters are created and ended on different threads.
std::mutex cstMutex;
kytMoxContext* gblcontext = nullptr;
int kytEvmInit = 0;

kytMoxContext* Ctx(void* context) { return static_cast<kytMoxContext*>(context); }

// Ends the process session first, so that the objects hung on it remove
// their registrations from a live context, then the context with whatever
// is left on it. Under cstMutex.
void DestroyLocked() {
  if (!gblcontext) return;
  if (moxSession) moxSession->Terminate();
  // Terminate deletes the session at once only when none of its loops or cycles runs; the pointer
  // is cleared here for the delayed case too.
  moxSession = nullptr;
  delete gblcontext;
  gblcontext = nullptr;
}

// Under cstMutex.
int InitLocked() {
  // A living context is reused and only the session is made, so moxSession must be null here:
  // evm_InitCstSession ends the process otherwise.
  if (gblcontext || moxevm_MakeCst(reinterpret_cast<void**>(&gblcontext)) == EVM_CST_OK) {
    evm_InitCstSession(gblcontext);
    return EVM_CST_OK;
  }
  gblcontext = nullptr;
  return EVM_CST_NO_CONTEXT;
}

}  // namespace

MoxCstSession::MoxCstSession(void* ctx) : context(Ctx(ctx)), cstImpl(new _MoxCstSession) {
  // Custom sessions run on the notifier's loop.
  MoxSession::SetOtherLoopProbe([] {
    // The instance is looked up at each probe because there may be none at that moment, which
    // counts as no loop elsewhere.
    KYTSelectNotifier* n = KYTSelectNotifier::instance;
    return n != nullptr && n->loopRunsElsewhere();
  });
  MoxSessionListLock();
  if (!_MoxCstSession::sessionList) _MoxCstSession::sessionList = new MoxPtrList;
  _MoxCstSession::sessionList->AppendItem(cstImpl);
  MoxSessionListUnlock();
  // Replaces whatever process session was set; the check for an earlier one is made in
  // evm_InitCstSession.
  moxSession = this;
}

MoxCstSession::~MoxCstSession() {
  MoxSessionListLock();
  MoxPtrList* list = _MoxCstSession::sessionList;
  for (int i = 0; list && i < list->NumItems(); ++i)
    if (list->GetItem(i) == cstImpl) {
      list->DeleteItem(i);
      break;
    }
  // The last session to go deletes the list, and the null pointer makes the next constructor build
  // a new one.
  if (list && list->NumItems() == 0) {
    delete list;
    _MoxCstSession::sessionList = nullptr;
  }
  MoxSessionListUnlock();
  delete cstImpl;
  cstImpl = nullptr;
  if (moxSession == this) moxSession = nullptr;
}

void MoxCstSession::MainLoop() { MoxCstMainLoop(context); }

void MoxCstSession::ExitLoop() { MoxCstExitLoop(context); }

int MoxCstSession::GetLoopDepth() { return MoxCstGetLoopDepth(context); }

bool MoxCstSession::AddIo(_MoxEventId** id, int fd, unsigned condition, MoxIoCallback callback,
                          void* closure) {
  // A refusal also stores null in *id. The handle is really a moxIoEventId, so it may go back only
  // to a custom session: a plain one would read it as its own record.
  moxIoEventId* h = MoxCstAddIo(context, fd, condition, callback, closure);
  if (id) *id = reinterpret_cast<_MoxEventId*>(h);
  return h != nullptr;
}

void MoxCstSession::RemoveIo(_MoxEventId* id) {
  MoxCstRemoveIo(context, reinterpret_cast<moxIoEventId*>(id));
}

bool MoxCstSession::AddTimer(_MoxEventId** id, int ms, MoxTimerCallback callback, void* closure) {
  moxTimer* t = MoxCstAddTimer(context, ms, callback, closure);
  if (id) *id = reinterpret_cast<_MoxEventId*>(t);
  return t != nullptr;
}

void MoxCstSession::RemoveTimer(_MoxEventId* id) {
  MoxCstRemoveTimer(context, reinterpret_cast<moxTimer*>(id));
}

bool MoxCstSession::ResetTimer(_MoxEventId* id, int ms) {
  MoxCstResetTimer(context, reinterpret_cast<moxTimer*>(id), ms);
  return true;
}

// A plain session adds the delay to the old expiry instead. For a timer due at 10.0 s and moved by
// 500 ms at 9.8 s, that gives 10.5 s, and here 10.3 s.
bool MoxCstSession::MoveTimer(_MoxEventId* id, int ms) { return ResetTimer(id, ms); }

bool MoxCstSession::AddSignal(_MoxEventId** id, int signal, MoxSignalCallback callback,
                              void* closure) {
  void* h = MoxCstAddSignal(context, signal, callback, closure);
  if (id) *id = static_cast<_MoxEventId*>(h);
  return true;
}

void MoxCstSession::RemoveSignal(_MoxEventId* id) { MoxCstRemoveSignal(context, id); }

extern "C" void evm_InitCstSession(void* context) {
  if (moxSession) {
    MoxOutput.Err("evm_InitCstSession called after another session was created.\n");
    MoxOutput.Err("Exiting since some evm calls could have been lost.\n");
    exit(1);
  }
  moxSession = new MoxCstSession(context);
}

extern "C" void* evm_GetCstAppContext(void) {
  // The cast of a null moxSession yields null, so one test covers both no session and a plain one.
  auto* s = dynamic_cast<MoxCstSession*>(moxSession);
  return s ? s->context : nullptr;
}

extern "C" int kytEvmInitCst(void) {
  std::lock_guard<std::mutex> hold(cstMutex);
  // Later starts only count, since a second InitLocked with the session in place would end the
  // process.
  if (kytEvmInit == 0) InitLocked();
  return ++kytEvmInit;
}

extern "C" int kytEvmDeleteCst(void) {
  std::lock_guard<std::mutex> hold(cstMutex);
  // More stops than starts leave the count at 0.
  if (kytEvmInit == 0) return 0;
  // After two starts the first stop returns 1 and leaves everything running; the second returns 0
  // and destroys session and context.
  if (--kytEvmInit == 0) DestroyLocked();
  return kytEvmInit;
}

extern "C" int moxevm_InitCst(void) {
  std::lock_guard<std::mutex> hold(cstMutex);
  return InitLocked();
}

extern "C" void moxevm_DeleteCst(void) {
  std::lock_guard<std::mutex> hold(cstMutex);
  DestroyLocked();
}

extern "C" void moxevm_MainLoop(void) {
  {
    std::lock_guard<std::mutex> hold(cstMutex);
    if (!gblcontext) return;
    // The raised depth is the request that lets the notifier loop be entered. The mutex is
    // released before the loop, which would otherwise block every start and stop until it
    // returned.
    ++gblcontext->loopDepth;
  }
  evm_MainLoop();
}

extern "C" void moxevm_ExitLoop(void) { evm_ExitLoop(); }
