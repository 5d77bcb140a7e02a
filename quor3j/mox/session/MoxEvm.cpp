// The evm_ functions: direct forwards to the process session, made on first
// need by the functions that may create it.
#include "mox/session/MoxEvm.h"

#include "mox/session/MoxSession.h"

namespace {

// Once this has made a plain session, evm_InitCstSession ends the process, so a custom start must
// come before the first evm_ call that creates.
MoxSession* Session() {
  if (!moxSession) moxSession = new MoxSession;
  return moxSession;
}

_MoxEventId* Id(void* id) { return static_cast<_MoxEventId*>(id); }
_MoxEventId** IdOut(void** id) { return reinterpret_cast<_MoxEventId**>(id); }

}  // namespace

extern "C" int evm_MainLoop(void) {
  // A plain session terminated while running deletes itself as its loop returns, so the session
  // must not be used after this call.
  Session()->MainLoop();
  return EVM_OK;
}

extern "C" int evm_ExitLoop(void) {
  if (moxSession) moxSession->ExitLoop();
  return EVM_OK;
}

extern "C" int evm_AddIo(void** id, int fd, int type, MoxIoCallback callback, void* closure) {
  MoxSession* s = Session();
  unsigned condition;
  // The C types are the numbers 0 to 2, while the session takes condition bits.
  switch (type) {
    case EVM_IO_READ: condition = MOX_IO_READ; break;
    case EVM_IO_WRITE: condition = MOX_IO_WRITE; break;
    case EVM_IO_EXCEPT: condition = MOX_IO_EXCEPT; break;
    default: return EVM_BAD_IO_TYPE;
  }
  return s->AddIo(IdOut(id), fd, condition, callback, closure) ? EVM_OK : EVM_REFUSED;
}

extern "C" int evm_RemoveIo(void* id) {
  if (moxSession && id) moxSession->RemoveIo(Id(id));
  return EVM_OK;
}

extern "C" int evm_AddTimer(void** id, int ms, MoxTimerCallback callback, void* closure) {
  return Session()->AddTimer(IdOut(id), ms, callback, closure) ? EVM_OK : EVM_REFUSED;
}

extern "C" int evm_RemoveTimer(void* id) {
  if (moxSession && id) moxSession->RemoveTimer(Id(id));
  return EVM_OK;
}

extern "C" int evm_ResetTimer(void* id, int ms) {
  // Unlike the removals, which accept a null id as done, this refuses, since no timer would be
  // running afterwards.
  if (!moxSession || !id) return EVM_REFUSED;
  return moxSession->ResetTimer(Id(id), ms) ? EVM_OK : EVM_REFUSED;
}

extern "C" int evm_AddSignal(void** id, int signal, MoxSignalCallback callback, void* closure) {
  // A plain session fills *id before it checks the signal number, so a handle can come back even
  // with EVM_REFUSED.
  return Session()->AddSignal(IdOut(id), signal, callback, closure) ? EVM_OK : EVM_REFUSED;
}

extern "C" int evm_RemoveSignal(void* id) {
  if (moxSession && id) moxSession->RemoveSignal(Id(id));
  return EVM_OK;
}
