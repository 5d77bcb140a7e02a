// The bus client's event functions on a MoxSession, and bus sessions made on
// one.
#include "mox/transport/MoxRyxEvm.h"

#include <cstdlib>
#include <new>

#include "busclient/ryx_client.h"
#include "mox/MoxOutput.h"
#include "mox/session/MoxCstSession.h"

namespace {

// The bus session of the evm_ layer.
ryx_Session evmRYXSession = nullptr;

const ryxevm_Table kMoxEvmTable = {
    _ryxevm_MainLoop, _ryxevm_ExitLoop, _ryxevm_AddTimer,    _ryxevm_ResetTimer,
    _ryxevm_RemoveTimer, _ryxevm_AddIo, _ryxevm_RemoveIo, _ryxevm_AddSignal,
    _ryxevm_RemoveSignal};

// The session of a handle, bound to the process session (made when there is
// none) at first use and kept from then on.
MoxSession* Bound(void* handle) {
  MoxRyxEvmCell* cell = static_cast<MoxRyxEvmCell*>(handle);
  if (cell->session == nullptr) {
    if (moxSession == nullptr) moxSession = new MoxSession;
    cell->session = moxSession;
  }
  return cell->session;
}

// One released record per thread serves the next registration: the bus
// session's one host timer and a link's wait for writability come and go
// once per firing or per wait.
struct SpareRecord {
  MoxRYXEvent* record = nullptr;
  ~SpareRecord() { delete record; }
};
thread_local SpareRecord spareRecord;

void DeleteRecord(MoxRYXEvent* r) {
  if (spareRecord.record == nullptr)
    spareRecord.record = r;
  else
    delete r;
}

MoxRYXEvent* NewRecord(void* handle, ryxevm_TableProc callback, void* closure) {
  MoxRYXEvent* r = spareRecord.record;
  if (r != nullptr)
    spareRecord.record = nullptr;
  else
    r = new (std::nothrow) MoxRYXEvent;
  if (r != nullptr) *r = MoxRYXEvent{static_cast<MoxRyxEvmCell*>(handle), callback, closure, nullptr};
  return r;
}

MoxRYXEvent* Record(void* record) { return static_cast<MoxRYXEvent*>(record); }

void ReleaseHandle(void* handle) { ryxevm_Destroy(handle); }

// Takes a registration off the bound session and frees its record.
int Drop(void* handle, void* record, void (MoxSession::*remove)(_MoxEventId*)) {
  (Bound(handle)->*remove)(Record(record)->sessionId);
  DeleteRecord(Record(record));
  return 0;
}

}  // namespace

void MoxRYXEvent::IoCallback(void* record, int /*fd*/, _MoxEventId* /*id*/) {
  MoxRYXEvent* r = Record(record);
  r->callback(r->cell, r->closure, RYXEVM_KIND_IO, r);
}

void MoxRYXEvent::SignalCallback(void* record, int /*signal*/, _MoxEventId* /*id*/) {
  MoxRYXEvent* r = Record(record);
  r->callback(r->cell, r->closure, RYXEVM_KIND_SIGNAL, r);
}

void MoxRYXEvent::TimerCallback(void* record, _MoxEventId* /*id*/) {
  MoxRYXEvent* r = Record(record);
  r->callback(r->cell, r->closure, RYXEVM_KIND_TIMER, r);
  DeleteRecord(r);
}

extern "C" {

int ryxevm_MakeCst(void** handle, MoxSession* session) {
  MoxRyxEvmCell* cell = new (std::nothrow) MoxRyxEvmCell{session};
  if (cell == nullptr) return RYXEVM_RESOURCES_EXCEEDED;
  if (session != nullptr && moxSession == nullptr) moxSession = session;
  // Bus sessions opened on the handle run on these functions.
  _ryx_SetEvmTable(&kMoxEvmTable);
  *handle = cell;
  return RYXEVM_OK;
}

void ryxevm_Destroy(void* handle) { delete static_cast<MoxRyxEvmCell*>(handle); }

int _ryxevm_MainLoop(void* handle) {
  Bound(handle)->MainLoop();
  return 0;
}

int _ryxevm_ExitLoop(void* handle) {
  Bound(handle)->ExitLoop();
  return 0;
}

int _ryxevm_AddTimer(void* handle, void** out, int32_t ms, ryxevm_TableProc callback,
                     void* closure) {
  MoxSession* s = Bound(handle);
  MoxRYXEvent* r = NewRecord(handle, callback, closure);
  if (r == nullptr) return 1;
  if (!s->AddTimer(&r->sessionId, ms, MoxRYXEvent::TimerCallback, r)) {
    DeleteRecord(r);
    return 1;
  }
  *out = r;
  return 0;
}

int _ryxevm_ResetTimer(void* handle, void* record, int32_t ms) {
  return Bound(handle)->ResetTimer(Record(record)->sessionId, ms) ? 0 : 1;
}

int _ryxevm_RemoveTimer(void* handle, void* record) {
  return Drop(handle, record, &MoxSession::RemoveTimer);
}

int _ryxevm_AddIo(void* handle, void** out, int fd, int condition, ryxevm_TableProc callback,
                  void* closure) {
  MoxSession* s = Bound(handle);
  MoxRYXEvent* r = NewRecord(handle, callback, closure);
  if (r == nullptr) return 1;
  const unsigned bits =
      static_cast<unsigned>(condition) & (RYXEVM_READ | RYXEVM_WRITE | RYXEVM_EXCEPT);
  if (!s->AddIo(&r->sessionId, fd, bits, MoxRYXEvent::IoCallback, r)) {
    DeleteRecord(r);
    return 1;
  }
  *out = r;
  return 0;
}

int _ryxevm_RemoveIo(void* handle, void* record) {
  return Drop(handle, record, &MoxSession::RemoveIo);
}

int _ryxevm_AddSignal(void* handle, void** out, int signal, ryxevm_TableProc callback,
                      void* closure) {
  MoxSession* s = Bound(handle);
  MoxRYXEvent* r = NewRecord(handle, callback, closure);
  if (r == nullptr) return 1;
  if (!s->AddSignal(&r->sessionId, signal, MoxRYXEvent::SignalCallback, r)) {
    // A session may keep the registration it refuses: take it back before
    // the record it would call goes.
    if (r->sessionId != nullptr) s->RemoveSignal(r->sessionId);
    DeleteRecord(r);
    return 1;
  }
  *out = r;
  return 0;
}

int _ryxevm_RemoveSignal(void* handle, void* record) {
  return Drop(handle, record, &MoxSession::RemoveSignal);
}

ryx_Error ryx_InitCst(ryx_Session* out, MoxSession* session, const char* service,
                      const char* network, const char* daemon) {
  void* handle = nullptr;
  if (ryxevm_MakeCst(&handle, session) != RYXEVM_OK) return RYX_INIT_FAILURE;
  _ryx_SetEvmTable(&kMoxEvmTable);
  ryx_Error rc = ryx_InitSession(out, handle, service, network, daemon);
  if (rc != RYX_OK) {
    ryxevm_Destroy(handle);
    return rc;
  }
  rc = _ryx_AttachContextRef(*out, ReleaseHandle);
  if (rc != RYX_OK) {
    // The session is ended without the count; the handle goes with it here.
    ryx_Term(*out);
    *out = nullptr;
    ryxevm_Destroy(handle);
  }
  return rc;
}

ryx_Error ryx_Init(ryx_Session* out, const char* service, const char* network,
                   const char* daemon) {
  kytEvmInitCst();
  return ryx_InitCst(out, nullptr, service, network, daemon);
}

void evm_SetRYXSession(ryx_Session session) { evmRYXSession = session; }

ryx_Session evm_GetRYXSession(void) {
  if (evmRYXSession == nullptr) {
    ryx_Error rc = ryx_InitCst(&evmRYXSession, moxSession, nullptr, nullptr, nullptr);
    if (rc != RYX_OK) {
      MoxOutput.Err("Failed to initialize RYX:  %s\n", ryx_ErrorText(evmRYXSession, rc));
      evmRYXSession = nullptr;
    }
  }
  return evmRYXSession;
}

int kytEvmSetRyxSess(void* session) {
  evm_SetRYXSession(static_cast<ryx_Session>(session));
  return 1;
}

}  // extern "C"
