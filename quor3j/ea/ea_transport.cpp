// Permission and configuration records from the bus (or through the Quor3
// client): a record's listens, applying what arrives, and the ends of the
// waits for a chain, synchronous or by timer.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "busclient/ryx_client.h"
#include "busclient/ryx_evm.h"
#include "ea/ea_lib_int.h"
#include "ea/ea_ryx_int.h"
#include "mox/quor3/MoxQuor3.h"
#include "mox/session/MoxSession.h"

namespace {

char* Dup(const char* text) {
  const size_t n = std::strlen(text);
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (out != nullptr) std::memcpy(out, text, n + 1);
  return out;
}

Ea_Errorcode_enum AddEntry(void* closure, int operation, const char* method, const char* service,
                           const char* scope, const char* cbe) {
  return _Ea_Entitlement_Add(static_cast<_Ea_Record_struct*>(closure), operation, method, service,
                             scope, cbe);
}

// A group name taken from a record names one record: no token of its
// subject may be a wildcard or empty (it would listen to other records).
bool PlainName(const char* name) {
  const char* token = name;
  for (const char* p = name;; ++p) {
    if (*p == '.' || *p == '\0') {
      const size_t n = static_cast<size_t>(p - token);
      if (n == 0 || (n == 1 && (*token == '*' || *token == '>'))) return false;
      if (*p == '\0') return true;
      token = p + 1;
    }
  }
}

bool RecordOk(const _Ea_Record_struct* r) {
  return r != nullptr && r->magic == kEaRecordMagic && r->library != nullptr;
}

// Milliseconds a wait for records lasts: twice the time-out.
int64_t WaitMs() {
  int64_t ms = int64_t(2) * _Ea_Entitlements_timeout * _Ea_Entitlements_timeout_unit_ms;
  if (ms < 1) ms = 1;
  if (ms > 0x7FFFFFFF) ms = 0x7FFFFFFF;
  return ms;
}

}  // namespace

Ea_Errorcode_enum _Ea_Record_Init_ryx(_Ea_Lib_struct* lib, _Ea_Record_struct** out,
                                      const char* name) {
  if (name == nullptr || *name == '\0') name = "*";
  char subject[EA_SUBJECT_AREA];
  if (make_user_subj(subject, 0, name) != EA_OK) return EA_ERR_BAD_PARAM;
  _Ea_Record_struct* r = static_cast<_Ea_Record_struct*>(std::calloc(1, sizeof(_Ea_Record_struct)));
  if (r == nullptr) return EA_ERR_NOMEM;
  r->refs = 1;
  r->magic = kEaRecordMagic;
  r->library = lib;
  r->session = lib->session;
  r->session_sync = lib->session_sync;
  r->name = Dup(name);
  r->subject = Dup(subject);
  if (r->name == nullptr || r->subject == nullptr) {
    std::free(r->name);
    std::free(r->subject);
    std::free(r);
    return EA_ERR_NOMEM;
  }
  r->name_len = static_cast<int32_t>(std::strlen(r->name));
  r->subject_size = static_cast<int32_t>(std::strlen(r->subject)) + 1;
  r->lib_next = lib->records;
  if (lib->records != nullptr) lib->records->lib_prev = r;
  lib->records = r;
  _Ea_Record_Subscribe_ryx(r);
  *out = r;
  return EA_OK;
}

void _Ea_Record_Unsubscribe_ryx(_Ea_Record_struct* r) {
  if (r->sub[0] != nullptr && asyncSvcTable != nullptr) asyncSvcTable->Unsubscribe(&r->sub[0]);
  if (r->sub[1] != nullptr && syncSvcTable != nullptr) syncSvcTable->Unsubscribe(&r->sub[1]);
  r->sub[0] = r->sub[1] = nullptr;
  for (int i = 0; i < 2; ++i) {
    if (r->listen[i] != nullptr && r->listen_session[i] != nullptr)
      ryx_Close(r->listen_session[i], r->listen[i]);
    r->listen[i] = nullptr;
    r->listen_session[i] = nullptr;
  }
}

void _Ea_Record_Subscribe_ryx(_Ea_Record_struct* r) {
  // Listening again replaces the listens a record has, so that a record
  // never holds more than one per session however often it is dropped.
  _Ea_Record_Unsubscribe_ryx(r);
  r->replied = 0;
  if (r->library->private_flag) return;
  if (useQuor3 == 1) {
    if (asyncSvcTable != nullptr)
      asyncSvcTable->Subscribe(&r->sub[0], r->subject, _QUOR3_Record_Callback, r,
                               MOX_PROPERTY_REQUEST_TYPE, 2, 0);
    if (syncSvcTable != nullptr && r->session_sync != nullptr)
      syncSvcTable->Subscribe(&r->sub[1], r->subject, _QUOR3_Record_Callback, r, 0);
    return;
  }
  ryx_Session sessions[2] = {r->session, r->session_sync};
  for (int i = 0; i < 2; ++i) {
    if (sessions[i] == nullptr) continue;
    ryx_ListenId id = nullptr;
    if (ryx_ListenSubject(sessions[i], &id, r->subject, _Ea_Record_RyxCallback, r) == 0) {
      r->listen[i] = id;
      r->listen_session[i] = sessions[i];
    } else if (id != nullptr) {
      ryx_Close(sessions[i], id);
    }
  }
}

void _Ea_Record_Apply(_Ea_Record_struct* r, const void* data, uint32_t size) {
  if (!RecordOk(r)) return;
  _Ea_Lib_struct* lib = r->library;
  if (lib->perm_fields == nullptr || lib->perm_work == nullptr) return;
  _Ea_PermRecord_Fields& f = *lib->perm_fields;
  if (!_Ea_PermRecord_Read(data, size, &f) || f.kind == EA_RECORD_IGNORE) return;
  lib->config_received = 1;
  ++lib->change_counter;
  if (f.kind == EA_RECORD_NOT_FOUND) {
    // Leaves what the record holds, so its damage too.
    _Ea_Record_NotFound(r);
    return;
  }
  // The record's content is replaced (by nothing on a drop): its damage
  // goes unless this record is damaged too.
  r->damaged = 0;
  r->replied = 1;
  if (f.kind == EA_RECORD_DROP) {
    r->damage_told = 0;
    _Ea_Record_PopGroup(r);
    _Ea_Record_Drop_Incoming(r, Ea_DropCode_FromRecStatus(f.rec_status));
  } else {
    _Ea_Record_Reset(r, 0);
    if (f.perm_len > EA_PERM_LIST_CAPACITY) {
      _Ea_Record_Damage(r);
      _Ea_Record_Report(r, EA_STATECHANGE_UPDATE);
      return;
    }
    const char* group = f.group[0] != '\0' ? f.group : nullptr;
    const bool differs = (group == nullptr) != (r->group == nullptr) ||
                         (group != nullptr && std::strcmp(group, r->group) != 0);
    if (differs) {
      _Ea_Record_PopGroup(r);
      if (group != nullptr && PlainName(group) &&
          Ea_Record_LinkAllowed(r->name, group, 0) == EA_OK) {
        r->group = Dup(group);
        if (r->group == nullptr) {
          _Ea_Record_Report(r, EA_STATECHANGE_DAMAGED);
          return;
        }
        r->group_size = static_cast<int32_t>(std::strlen(group)) + 1;
        const Ea_Errorcode_enum rc = _Ea_Record_Append(r, group);
        if (rc != EA_OK) {
          // A link that would loop or lengthen the chain past its bound is
          // not made; a failed allocation damages the record.
          std::free(r->group);
          r->group = nullptr;
          r->group_size = 0;
          if (rc == EA_ERR_NOMEM) {
            _Ea_Record_Report(r, EA_STATECHANGE_DAMAGED);
            return;
          }
        }
      }
    }
    if (f.mnemonic[0] != '\0') {
      r->mnemonic = Dup(f.mnemonic);
      if (r->mnemonic == nullptr) {
        _Ea_Record_Damage(r);
        _Ea_Record_Report(r, EA_STATECHANGE_UPDATE);
        return;
      }
      r->mnemonic_len = static_cast<int32_t>(std::strlen(f.mnemonic));
    }
    const Ea_StateChangeCode code =
        _Ea_PermList_Decode(f.list, f.list_len, f.perm_len, lib->perm_work, AddEntry, r, nullptr);
    if (code != EA_STATECHANGE_DAMAGED) r->damage_told = 0;  // decoded whole
    _Ea_Record_Report(r, code);
  }
  if (gCacheChangeCb != nullptr) gCacheChangeCb(gCacheChangeCbClosure);
}

void _Ea_Record_RyxCallback(ryx_Session session, const void* subject, const void* reply,
                            ryxmsg_Type type, uint32_t size, const void* data, void* closure) {
  (void)session;
  (void)subject;
  (void)reply;
  (void)type;
  _Ea_Record_Apply(static_cast<_Ea_Record_struct*>(closure), data, size);
}

void _Ea_Config_callback_ryx(ryx_Session session, const void* subject, const void* reply,
                             ryxmsg_Type type, uint32_t size, const void* data, void* closure) {
  (void)session;
  (void)subject;
  (void)reply;
  (void)type;
  _Ea_Config_Apply(static_cast<_Ea_Lib_struct*>(closure), data, size);
}

void _QUOR3_Record_Callback(MoxQuor3SubHandle* handle, MoxQuor3SubUpdate* update) {
  if (handle == nullptr || update == nullptr) return;
  _Ea_Record_Apply(static_cast<_Ea_Record_struct*>(handle->ClosureData()), update->UpdateData(),
                   update->DataSize());
}

void _QUOR3_Config_Callback(MoxQuor3SubHandle* handle, MoxQuor3SubUpdate* update) {
  if (handle == nullptr || update == nullptr) return;
  _Ea_Config_Apply(static_cast<_Ea_Lib_struct*>(handle->ClosureData()), update->UpdateData(),
                   update->DataSize());
}

void _Ea_Mark_All_Record_Replied(_Ea_Lib_struct* lib) {
  // A report runs the caches' callbacks, which may destroy caches and with
  // them records: the walk holds the record it is on.
  _Ea_Record_struct* r = lib->records;
  if (r != nullptr) _Ea_Record_Hold(r);
  while (r != nullptr) {
    if (!r->replied) {
      r->replied = 1;
      _Ea_Record_Report(r, 0);
    }
    r = _Ea_Record_HoldNext(r, 0);
  }
  for (_Ea_Record_struct* r = lib->records; r != nullptr; r = r->lib_next)
    r->session_sync = nullptr;
}

void Ryx_Sync_MainLoop(_Ea_Lib_struct* lib) {
  if (use_ryx_async) return;
  if (lib->session_sync != nullptr) {
    const auto start = std::chrono::steady_clock::now();
    const int64_t limit = WaitMs();
    for (;;) {
      const int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count();
      const int64_t left = limit - elapsed;
      if (left <= 0) break;
      int32_t slice = static_cast<int32_t>(left < 1000 ? left : 1000);
      if (useQuor3 == 1 && moxSession != nullptr) {
        // The Quor3 client sends its image requests from timers of the
        // process session: let due timers run between short slices.
        _MoxEventId* nudge = nullptr;
        if (moxSession->AddTimer(
                &nudge, 0, [](void*, _MoxEventId*) {}, nullptr))
          moxSession->MainLoopCycle();
        if (slice > 20) slice = 20;
      }
      // A signal ends the poll early: wait again with the time left. A lost
      // daemon link, or a wait that cannot be made, ends the wait at once
      // rather than spinning.
      errno = 0;
      const int rc = ryx_NextMessage(lib->session_sync, slice);
      if (rc == RYX_INVALID_ARG && errno == EINTR) continue;
      if (rc != 0) break;
      bool waiting = false;
      for (_Ea_Record_struct* r = lib->records; r != nullptr && !waiting; r = r->lib_next)
        waiting = !r->replied;
      if (waiting || gGroups > 0) continue;
      break;
    }
  }
  _Ea_Mark_All_Record_Replied(lib);
}

void _Ea_Cache_TimerCallback_ryx(ryx_Session session, void* closure, int kind, void* id) {
  (void)session;
  (void)kind;
  _Ea_Lib_struct* lib = _Ea_CheckLib(static_cast<_Ea_Lib_struct*>(closure));
  if (lib == nullptr || lib->timer != id) return;
  lib->timer = nullptr;
  lib->timer_session = nullptr;
  _Ea_Mark_All_Record_Replied(lib);
}

bool _Ea_Cache_StartTimer(_Ea_Lib_struct* lib) {
  // A library without a session (made for tests) has no timer: its wait
  // ends when the records reply.
  if (lib->session == nullptr) return true;
  const uint32_t ms = static_cast<uint32_t>(WaitMs());
  if (lib->timer != nullptr) return ryxevm_ResetTimer(lib->timer_session, lib->timer, ms) == 0;
  void* id = nullptr;
  if (ryxevm_AddTimer(lib->session, &id, ms, _Ea_Cache_TimerCallback_ryx, lib) != 0) return false;
  lib->timer = id;
  lib->timer_session = lib->session;
  return true;
}
