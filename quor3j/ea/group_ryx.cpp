// The bus side of the group database: listening to group records on the bus
// or through the Quor3 client, reading the received messages, the
// not-found time-out, and the drop message.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "busclient/ryx_client.h"
#include "busclient/ryx_evm.h"
#include "ea/ea_ryx_int.h"
#include "mox/MoxBytes.h"
#include "mox/MoxOutput.h"
#include "mox/MoxPath.h"
#include "mox/quor3/MoxQuor3.h"
#include "msg/MoxMsg.h"

// Turns bus or Quor3 traffic for a group into calls on its entry, and sends the drop message the
// other way. Subscribing opens up to two listens per entry, one asynchronous and one synchronous,
// and their callbacks meet in _Group_Receive_ryx, which sorts each message into data, not found,
// drop, form error or nothing. The sessions, service tables and timer adjustment are globals
// shared by the entries. An instance needs its buffers from Group_Initialize_ryx before a message
// can be filled, and a field dictionary is looked for before any message is unpacked.
ryx_Session gRyxSession = nullptr;
ryx_Session gRyxSessionSync = nullptr;
// Goes up by one when an entry gets its synchronous listen and down when a message that counts
// arrives by that route. The decrements in _Group_Receive_ryx are guarded so that repeated records
// cannot take it below zero.
int32_t gGroups = 0;
MoxDummyEx* asyncSvcTable = nullptr;
MoxDummyEx* syncSvcTable = nullptr;
// Compared with exactly 1 when subscribing: any other value takes the bus sessions instead of the
// service tables.
int32_t useQuor3 = 0;
int32_t use_ryx_async = 0;
// Called after a data record has been handed to its entry, but not for a drop, a not-found or a
// malformed record.
void (*gCacheChangeCb)(void* closure) = nullptr;
void* gCacheChangeCbClosure = nullptr;

// A not-found wait is this base plus the current adjustment, held between 0 and the maximum, times
// the unit. With these values it lies between 30 and 150 seconds.
int32_t _Group_default_timer = 30;
int32_t _Group_current_timer_adjustment = 0;
int32_t _Group_max_timer_adjustment = 120;
int32_t _Group_timer_unit_ms = 1000;

namespace {

// The message buffer is no larger than the data limit, so a payload close to 16000 bytes passes
// the first size check in _Group_RyxMsgFill but cannot fit beside the other fields.
constexpr int32_t kMsgCapacity = 16000;
constexpr int32_t kNameCapacity = 64;
constexpr int32_t kTextCapacity = 64;
constexpr int32_t kDataCapacity = 16000;

// The shared session wins over the instance's own. The result may still be null, which each caller
// has to handle.
ryx_Session EntrySession(_Group_Entry_struct* e) {
  return gRyxSession != nullptr ? gRyxSession : e->instance->ryx;
}

// An integer field of a received message; `absent` when missing or not a
// number.
int32_t IntField(MoxMsg* msg, const char* name, int32_t absent) {
  MoxField f;
  if (msg->Get(name, f).code != 0) return absent;
  int32_t v = 0;
  if (f.Convert(v).code != 0) return absent;
  return v;
}

constexpr char kFieldsFile[] = "zok_fields.cf";

// Guards the miss count and the bad-file flag, and keeps two threads from loading the dictionary
// at once.
std::mutex gDictionaryMutex;
// Set (under the mutex) once a dictionary is seen loaded: later calls return
// at once, without reading the dictionary's table while a load may write it.
std::atomic<bool> gDictionaryReady{false};
// Tries that left no dictionary loaded, and whether the last one read a
// file that was there (and could not be loaded from).
uint64_t gDictionaryMisses = 0;
bool gDictionaryBadFile = false;

bool DictionaryLoaded() {
  MoxMsg_dict* table = nullptr;
  uint16_t count = 0;
  // A successful call that reports no entries still counts as not loaded.
  return static_cast<int32_t>(MoxMsg::GetDataDictionary(table, count)) == 0 && count > 0;
}

// Whether the file is there along cfile_path (a silent search).
bool FieldsFileThere() {
  return path_do(kFieldsFile, "cfile_path", MOX_PATH_ALL, path_do_access, 4, nullptr) != 0;
}

}  // namespace

void RyxMoxMsgInit() {
  // The acquire pairs with the release stores below: a thread that sees true here also sees the
  // dictionary that was loaded before the store.
  if (gDictionaryReady.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(gDictionaryMutex);
  // Asked again under the lock, since another thread may have finished loading while this one
  // waited, or the dictionary may have been loaded elsewhere.
  if (DictionaryLoaded()) {
    gDictionaryReady.store(true, std::memory_order_release);
    return;
  }
  // Tried again for each record while none is loaded, so that a file that
  // appears along cfile_path later is read. A miss is silent except at the
  // 1st, 2nd, 4th, 8th ... one, where the configuration reader searches
  // cfile_path (the working directory when it is not set) itself and
  // prints its line for a file it cannot find (or what it finds wrong in
  // one); a file that appears is read at once.
  const uint64_t next = gDictionaryMisses + 1;
  // A power of two has a single bit set, so clearing the lowest bit leaves zero: 4 & 3 is 0 and is
  // told, 6 & 5 is 4 and stays silent.
  const bool tell = (next & (next - 1)) == 0;
  if (!tell) {
    const bool there = FieldsFileThere();
    // A quiet try goes on to load only when a file is there and the last try saw none. A file that
    // already failed waits for the next power of two, so its errors are not printed for each
    // record. If it disappears the flag clears, and a file that comes back is read at once.
    if (!there || gDictionaryBadFile) {
      gDictionaryMisses = next;
      gDictionaryBadFile = there;
      return;
    }
  }
  MoxMsg::ReadDataDictionary(kFieldsFile);
  if (DictionaryLoaded()) {
    gDictionaryReady.store(true, std::memory_order_release);
    return;
  }
  gDictionaryMisses = next;
  gDictionaryBadFile = FieldsFileThere();
}

// Resets only what this code remembers and unloads nothing: if the dictionary is still loaded, the
// next RyxMoxMsgInit finds it and sets the flag again.
void RyxMoxMsgInitForget() {
  std::lock_guard<std::mutex> lock(gDictionaryMutex);
  gDictionaryReady.store(false, std::memory_order_release);
  gDictionaryMisses = 0;
  gDictionaryBadFile = false;
}

// The caller owns the returned message and must delete it. Null stands for empty input as well as
// for data that does not unpack.
MoxMsg* RyxMoxMsgCreate(const void* data, uint32_t size) {
  if (data == nullptr || size == 0) return nullptr;
  RyxMoxMsgInit();
  MoxMsg* msg = new MoxMsg();
  if (msg->UnPack(static_cast<char*>(const_cast<void*>(data)), size).code != 0) {
    delete msg;
    return nullptr;
  }
  return msg;
}

int32_t RyxMoxMsgNumFields(MoxMsg* msg) {
  if (msg == nullptr) return 0;
  int32_t n = 0;
  MoxField f;
  // There is no separate end marker: the walk stops at the first nonzero code, so an empty message
  // and a failing First both give 0.
  for (MoxErr e = f.First(msg); e.code == 0; e = f.Next()) ++n;
  return n;
}

Group_Err_enum Group_Initialize_ryx(_Group_Instance_struct* inst) {
  // msg_buffer stands for all four buffers, which makes a second call harmless.
  if (inst->msg_buffer != nullptr) return GROUP_OK;
  inst->msg_buffer = static_cast<char*>(std::calloc(1, kMsgCapacity));
  inst->name_buffer = static_cast<char*>(std::calloc(1, kNameCapacity));
  inst->text_buffer = static_cast<char*>(std::calloc(1, kTextCapacity));
  inst->data_buffer = static_cast<char*>(std::calloc(1, kDataCapacity));
  if (inst->msg_buffer == nullptr || inst->name_buffer == nullptr || inst->text_buffer == nullptr ||
      inst->data_buffer == nullptr) {
    MoxOutput.Err("MOX API:  Entitlements memory allocation failed.\n");
    // The instance itself is passed on for destruction, not just its buffers, so a caller must not
    // go on using it after this error.
    _Group_Instance_Destroy(inst);
    return GROUP_ERR_RESOURCE_DEPLETION;
  }
  inst->msg_capacity = kMsgCapacity;
  inst->name_capacity = kNameCapacity;
  inst->text_capacity = kTextCapacity;
  inst->data_capacity = kDataCapacity;
  return GROUP_OK;
}

// Works on a partly allocated set too, as freeing null does nothing. Clearing msg_buffer lets
// Group_Initialize_ryx allocate again later.
void Group_Shutdown_ryx(_Group_Instance_struct* inst) {
  std::free(inst->msg_buffer);
  std::free(inst->name_buffer);
  std::free(inst->text_buffer);
  std::free(inst->data_buffer);
  inst->msg_buffer = inst->name_buffer = inst->text_buffer = inst->data_buffer = nullptr;
  inst->msg_capacity = inst->name_capacity = inst->text_capacity = inst->data_capacity = 0;
}

// Slot 0 holds the asynchronous listen and slot 1 the synchronous one. If the second fails, the
// first stays open and subscribed is not set, so the caller has to run Group_Unsubscribe_ryx to
// clear the half-made state.
Group_Err_enum _Group_Entry_Subscribe_ryx(_Group_Entry_struct* e) {
  if (useQuor3 == 1) {
    if (asyncSvcTable != nullptr &&
        asyncSvcTable
                ->Subscribe(&e->quor3[0], e->name, _QUOR3Async_Group_DbaseIncoming, e,
                            MOX_PROPERTY_REQUEST_TYPE, 2, 0)
                .code != 0)
      return GROUP_ERR_NOT_FOUND;
    if (syncSvcTable == nullptr) {
      e->subscribed = 1;
      return GROUP_OK;
    }
    if (syncSvcTable->Subscribe(&e->quor3[1], e->name, _QUOR3Sync_Group_DbaseIncoming, e, 0).code !=
        0)
      return GROUP_ERR_NOT_FOUND;
    ++gGroups;
    e->subscribed = 1;
    return GROUP_OK;
  }
  ryx_Session sessions[2] = {EntrySession(e), gRyxSessionSync};
  for (int i = 0; i < 2; ++i) {
    // Either session may be absent, and one listen is enough. Only when both are absent does the
    // check after the loop report not found.
    if (sessions[i] == nullptr) continue;
    ryx_ListenId id = nullptr;
    const int rc =
        ryx_ListenSubject(sessions[i], &id, e->name,
                          reinterpret_cast<ryx_ListenCallback>(_Group_DatabaseIncoming_ryx), e);
    if (rc != 0) {
      if (id != nullptr) ryx_Close(sessions[i], id);
      return rc == -1 ? GROUP_ERR_PERMISSION_DENIED : GROUP_ERR_NOT_FOUND;
    }
    e->listen[i] = id;
    // The session is kept with the listen because closing needs the one it was opened on, and the
    // globals may have changed by then.
    e->listen_session[i] = sessions[i];
  }
  if (e->listen[0] == nullptr && e->listen[1] == nullptr) return GROUP_ERR_NOT_FOUND;
  if (e->listen[1] != nullptr) ++gGroups;
  e->subscribed = 1;
  return GROUP_OK;
}

// Closes whatever is open and clears the slots, so it suits a half-made subscription and does
// nothing harmful when repeated. The not-found timer is separate and is left alone.
void Group_Unsubscribe_ryx(_Group_Entry_struct* e) {
  if (e->quor3[0] != nullptr && asyncSvcTable != nullptr) asyncSvcTable->Unsubscribe(&e->quor3[0]);
  if (e->quor3[1] != nullptr && syncSvcTable != nullptr) syncSvcTable->Unsubscribe(&e->quor3[1]);
  e->quor3[0] = e->quor3[1] = nullptr;
  for (int i = 0; i < 2; ++i) {
    if (e->listen[i] != nullptr && e->listen_session[i] != nullptr)
      ryx_Close(e->listen_session[i], e->listen[i]);
    e->listen[i] = nullptr;
    e->listen_session[i] = nullptr;
  }
  e->subscribed = 0;
}

// Common end of the bus and Quor3 callbacks. `second` is nonzero for the synchronous route and
// affects only the gGroups count. The mark is checked first because the entry comes from a
// callback closure.
void _Group_Receive_ryx(_Group_Entry_struct* e, const void* data, uint32_t size, int second) {
  if (e == nullptr || e->mark != kGroupEntryMark) return;
  MoxMsg* msg = RyxMoxMsgCreate(data, size);
  if (msg == nullptr) return;
  const int32_t fields = RyxMoxMsgNumFields(msg);
  // -1 matches none of the values tested below, so a missing or non-numeric field simply selects
  // no case.
  const int32_t type = IntField(msg, "MSG_TYPE", -1);
  const int32_t status = IntField(msg, "REC_STATUS", -1);
  // These two statuses are left out before gGroups is touched, so the entry goes on waiting for
  // another message.
  if (status == 67 || status == 68) {
    delete msg;
    return;
  }
  enum { kIgnore, kNotFound, kDrop, kData, kFormError } what = kIgnore;
  // The field count separates full records from short notices. The drop built by _Group_RyxMsgFill
  // has four fields and takes the second branch. Status 17 outranks type 4 in both branches, and a
  // short message with neither is ignored.
  if (fields > 4) {
    if (second && gGroups > 0) --gGroups;
    if (status == 17)
      what = kNotFound;
    else if (type == 4)
      what = kDrop;
    else
      what = kData;
  } else if (type == 4) {
    if (second && gGroups > 0) --gGroups;
    what = status == 17 ? kNotFound : kDrop;
  } else if (status == 17) {
    if (second && gGroups > 0) --gGroups;
    what = kNotFound;
  }
  std::vector<uint8_t> record;
  uint32_t length = 0;
  if (what == kData) {
    MoxField f;
    if (msg->Get("GROUP_DATA", f).code != 0 || f.Type() != MOXMSG_OPAQUE ||
        (f.Size() > 0 && f.Value() == nullptr)) {
      what = kFormError;
    } else {
      length = f.Size();
      // Rounds up past the length to whole headers, so zeroed bytes always follow the contents. A
      // length of exactly two headers gets a third zeroed one, and a length of 0 still gets one.
      record.assign((length / kGroupRecordHeader + 1) * kGroupRecordHeader, 0);
      if (length > 0) std::memcpy(record.data(), f.Value(), length);
    }
  }
  // The contents have been copied into `record` by now, so the message can go before the entry's
  // handlers run.
  delete msg;
  switch (what) {
    case kIgnore:
      return;
    case kNotFound:
      _Group_Incoming(e, nullptr, 0, GROUP_ERR_NOT_FOUND);
      return;
    case kFormError:
      _Group_Incoming(e, nullptr, 0, GROUP_ERR_FORM_ERROR);
      return;
    case kData:
      _Group_Incoming(e, record.data(), length, GROUP_OK);
      if (gCacheChangeCb != nullptr) gCacheChangeCb(gCacheChangeCbClosure);
      return;
    case kDrop: {
      // The contents go with their listens and the not-found timer (what
      // revokes read is kept aside until the next record); the uplinks stay,
      // so that parents keep following the group. An entry that is still
      // monitored listens again and waits for its record as when it was
      // opened, whether or not it had its first record yet: otherwise a drop
      // before that record would leave it deaf for good.
      _Group_Entry_Drop(e);
      // Only a waiting entry is taken off the pending count, and this must come before the state
      // is overwritten.
      if (e->state == kGroupWaiting && e->instance->pending > 0) --e->instance->pending;
      e->state = kGroupMissing;
      // Passed by address because the callbacks may leave it null. From here on only `slot` may be
      // used, as `e` may no longer be valid.
      _Group_Entry_struct* slot = e;
      _Group_InvokeCallbacks(&slot, 1, GROUP_ERR_DESTROYED);
      if (slot != nullptr && !slot->transient && !slot->instance->is_private) {
        // A listen that failed half-way is not kept.
        if (!slot->subscribed && _Group_Entry_Subscribe_ryx(slot) != GROUP_OK)
          Group_Unsubscribe_ryx(slot);
        // One timer at most per entry: a running one is kept, since overwriting its id would leave
        // it impossible to remove.
        if (slot->subscribed && slot->timer == nullptr) Group_not_found_timer_ryx(slot, 1);
      }
      return;
    }
  }
}

void _Group_DatabaseIncoming_ryx(ryx_Session session, const void* subject, const void* reply,
                                 int type, uint32_t size, const void* data, void* closure) {
  (void)subject;
  (void)reply;
  (void)type;
  _Group_Entry_struct* e = static_cast<_Group_Entry_struct*>(closure);
  // Counts as the synchronous route only if the session is the shared synchronous one and this
  // entry's second listen was opened on it.
  const int second =
      session != nullptr && session == gRyxSessionSync && e->listen_session[1] == session;
  _Group_Receive_ryx(e, data, size, second);
}

void _QUOR3Sync_Group_DbaseIncoming(MoxQuor3SubHandle* handle, MoxQuor3SubUpdate* update) {
  if (handle == nullptr || update == nullptr) return;
  _Group_Receive_ryx(static_cast<_Group_Entry_struct*>(handle->ClosureData()), update->UpdateData(),
                     update->DataSize(), 1);
}

void _QUOR3Async_Group_DbaseIncoming(MoxQuor3SubHandle* handle, MoxQuor3SubUpdate* update) {
  if (handle == nullptr || update == nullptr) return;
  _Group_Receive_ryx(static_cast<_Group_Entry_struct*>(handle->ClosureData()), update->UpdateData(),
                     update->DataSize(), 0);
}

// Raises the shared adjustment before computing the wait, so more timers running at once means
// longer waits. From an adjustment of 0 and a step of 1 the wait is (30 + 1) * 1000 = 31000 ms.
Group_Err_enum Group_not_found_timer_ryx(_Group_Entry_struct* e, int32_t step) {
  ryx_Session session = EntrySession(e);
  if (session == nullptr) return GROUP_ERR_EVM_ERROR;
  _Group_current_timer_adjustment += step;
  int64_t adjustment = _Group_current_timer_adjustment;
  if (adjustment > _Group_max_timer_adjustment) adjustment = _Group_max_timer_adjustment;
  if (adjustment < 0) adjustment = 0;
  // Computed in 64 bits so that large settings do not overflow before the result is held between 1
  // and 0x7FFFFFFF.
  int64_t ms = (int64_t(_Group_default_timer) + adjustment) * _Group_timer_unit_ms;
  if (ms < 1) ms = 1;
  if (ms > 0x7FFFFFFF) ms = 0x7FFFFFFF;
  void* id = nullptr;
  if (ryxevm_AddTimer(session, &id, static_cast<uint32_t>(ms),
                      reinterpret_cast<ryxevm_Proc>(_Group_TimerCallback_ryx), e) != 0) {
    // No timer was added, so no later removal would take this step back.
    _Group_current_timer_adjustment -= step;
    return GROUP_ERR_EVM_ERROR;
  }
  e->timer = id;
  e->timer_session = session;
  return GROUP_OK;
}

// Takes back one step of the adjustment, matching timers started with a step of 1. `already_gone`
// skips the call that removes the timer, for one that no longer exists. Without a timer nothing
// changes, so a repeated call does not lower the adjustment twice.
void _Group_RemoveTimer_ryx(_Group_Entry_struct* e, int already_gone) {
  if (e->timer == nullptr) return;
  if (!already_gone && e->timer_session != nullptr) ryxevm_RemoveTimer(e->timer_session, e->timer);
  --_Group_current_timer_adjustment;
  if (_Group_current_timer_adjustment > _Group_max_timer_adjustment)
    _Group_current_timer_adjustment = _Group_max_timer_adjustment;
  if (_Group_current_timer_adjustment < 0) _Group_current_timer_adjustment = 0;
  e->timer = nullptr;
  e->timer_session = nullptr;
}

void _Group_TimerCallback_ryx(ryx_Session session, void* closure, int kind, void* id) {
  (void)session;
  (void)kind;
  _Group_Entry_struct* e = static_cast<_Group_Entry_struct*>(closure);
  // Comparing ids discards a late call from a timer the entry has since removed or replaced.
  if (e == nullptr || e->mark != kGroupEntryMark || e->timer != id) return;
  _Group_Expire(&e, 1);
}

// Builds the message in the instance's msg_buffer, so each call overwrites the previous one and it
// must be sent before the next is filled. The length returned is read from the first four bytes of
// the buffer, big-endian.
Group_Err_enum _Group_RyxMsgFill(_Group_Instance_struct* inst, int message_type, const char* name,
                                 const void* data, uint32_t size, _Group_DatabaseInfo_struct* info,
                                 uint32_t* length) {
  if (static_cast<int64_t>(size) > inst->data_capacity) return GROUP_ERR_TOO_BIG;
  char* b = inst->msg_buffer;
  const uint32_t cap = static_cast<uint32_t>(inst->msg_capacity);
  if (b == nullptr || ryxmsg_Init(nullptr, b, cap) != 0) return GROUP_ERR_RESOURCE_DEPLETION;
  // Keeps the low 14 bits, so the value fits a positive 16-bit integer.
  const int16_t type = static_cast<int16_t>(message_type & 0x3FFF);
  const int32_t id = static_cast<int32_t>(inst->process_id);
  // The count travels as text in angle brackets: a count of 3 gives "<3>", and no info gives
  // "<0>".
  std::snprintf(inst->text_buffer, static_cast<size_t>(inst->text_capacity), "<%d>",
                info != nullptr ? info->count : 0);
  if (ryxmsg_Append(nullptr, b, cap, "MSG_TYPE", RYXMSG_TYPE_INT, 2, &type) != 0 ||
      ryxmsg_Append(nullptr, b, cap, "GROUP_ID", RYXMSG_TYPE_INT, 4, &id) != 0 ||
      ryxmsg_Append(nullptr, b, cap, "GROUP_COUNT", RYXMSG_TYPE_STRING, 0, inst->text_buffer) !=
          0 ||
      ryxmsg_Append(nullptr, b, cap, "GROUP_NAME", RYXMSG_TYPE_STRING, 0, name) != 0)
    return GROUP_ERR_TOO_BIG;
  // Null data leaves the field out altogether, which keeps a drop at four fields.
  if (data != nullptr &&
      ryxmsg_Append(nullptr, b, cap, "GROUP_DATA", RYXMSG_TYPE_MSG, size, data) != 0)
    return GROUP_ERR_TOO_BIG;
  *length = mox_be::LoadU32(b);
  return GROUP_OK;
}

// Publishes a type 4 message without data on the group's own name, which _Group_Receive_ryx at a
// listener takes as a drop. A missing session and a failed send both come back as not found.
Group_Err_enum Group_Cancel_ryx(_Group_Instance_struct* inst, _Group_Entry_struct* e) {
  if (inst->data_capacity < 0) return GROUP_ERR_TOO_BIG;
  uint32_t length = 0;
  Group_Err_enum rc = _Group_RyxMsgFill(inst, 4, e->name, nullptr, 0, nullptr, &length);
  if (rc != GROUP_OK) return rc;
  ryx_Session session = EntrySession(e);
  if (session == nullptr) return GROUP_ERR_NOT_FOUND;
  return ryx_Send(session, e->name, RYXMSG_TYPE_MSG, length, inst->msg_buffer) == 0
             ? GROUP_OK
             : GROUP_ERR_NOT_FOUND;
}

int _Group_Publishable_ryx(_Group_Entry_struct* e) {
  (void)e;
  return 0;
}

int _Group_Outgoing_ryx(_Group_Entry_struct* e, _Group_DatabaseInfo_struct* info) {
  (void)e;
  (void)info;
  // Only reports that sending is unsupported: neither argument is read, and the return is 0.
  MoxOutput.Out("_Group_Outgoing_ryx unsupported\n");
  return 0;
}
