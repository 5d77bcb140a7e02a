// Reading the fields of received permission and configuration records.
#include <cstring>
#include <memory>

#include "ea/ea_record_int.h"
#include "ea/ea_ryx_int.h"
#include "msg/MoxMsg.h"

namespace {

// An integer field; false when missing or not a number.
bool Int(MoxMsg* msg, const char* name, int32_t* out) {
  MoxField f;
  if (msg->Get(name, f).code != 0) return false;
  int32_t v = 0;
  if (f.Convert(v).code != 0) return false;
  *out = v;
  return true;
}

// A string field cut at `max` characters into `out`; false when missing or
// not a string (`out` is then "").
bool Text(MoxMsg* msg, const char* name, char* out, size_t max) {
  out[0] = '\0';
  MoxField f;
  if (msg->Get(name, f).code != 0 || f.Type() != MOXMSG_STRING) return false;
  if (f.Size() > 0 && f.Value() == nullptr) return false;
  _Ea_CopyCut(out, max, static_cast<const char*>(f.Value()), f.Size());
  return true;
}

_Ea_RecordKind Kind(int32_t fields, int32_t type, int32_t status) {
  if (status == 67 || status == 68) return EA_RECORD_IGNORE;
  if (fields <= 4 && type != 4 && status != 17) return EA_RECORD_IGNORE;
  if (status == 17) return EA_RECORD_NOT_FOUND;
  if (type == 4) return EA_RECORD_DROP;
  return EA_RECORD_DATA;
}

// Unpacks a received payload and reads what every record has: the field
// count, MSG_TYPE, REC_STATUS and the kind they make. Null when the payload
// does not unpack.
template <typename Fields>
std::unique_ptr<MoxMsg> ReadHead(const void* data, uint32_t size, Fields* out) {
  std::unique_ptr<MoxMsg> msg(RyxMoxMsgCreate(data, size));
  if (msg == nullptr) return msg;
  out->fields = RyxMoxMsgNumFields(msg.get());
  out->msg_type = -1;
  out->rec_status = -1;
  Int(msg.get(), "MSG_TYPE", &out->msg_type);
  Int(msg.get(), "REC_STATUS", &out->rec_status);
  out->kind = Kind(out->fields, out->msg_type, out->rec_status);
  return msg;
}

}  // namespace

bool _Ea_PermRecord_Read(const void* data, uint32_t size, _Ea_PermRecord_Fields* out) {
  if (out == nullptr) return false;
  std::unique_ptr<MoxMsg> msg = ReadHead(data, size, out);
  if (msg == nullptr) return false;
  int32_t len = 0;
  out->perm_len = 0;
  MoxField given;
  if (msg->Get("USER_PERM_LEN", given).code == 0) {
    // A length that is not a number is longer than any list.
    out->perm_len = !Int(msg.get(), "USER_PERM_LEN", &len) || len < 0 || len > 0xFFFF
                        ? 0xFFFFFFFFU
                        : static_cast<uint32_t>(len);
  }
  Text(msg.get(), "USER_PERM_GROUP", out->group, EA_PERM_GROUP_MAX);
  Text(msg.get(), "USER_PERM_MNEMONIC", out->mnemonic, EA_PERM_MNEMONIC_MAX);
  out->list_len = 0;
  MoxField f;
  if (msg->Get("USER_PERM_LIST", f).code == 0 && f.Type() == MOXMSG_OPAQUE &&
      f.Value() != nullptr) {
    // The field's size is kept whole, so that bytes past the capacity are
    // bytes past the stated length.
    uint32_t n = f.Size();
    out->list_len = n;
    if (n > EA_PERM_LIST_CAPACITY) n = EA_PERM_LIST_CAPACITY;
    std::memcpy(out->list, f.Value(), n);
  }
  return true;
}

bool _Ea_ConfigRecord_Read(const void* data, uint32_t size, _Ea_ConfigRecord_Fields* out) {
  if (out == nullptr) return false;
  std::unique_ptr<MoxMsg> msg = ReadHead(data, size, out);
  if (msg == nullptr) return false;
  out->record_version = 0;
  out->has_record_version = Int(msg.get(), "ENTL_RECORD_VER", &out->record_version) ? 1 : 0;
  out->has_semantics = Text(msg.get(), "ENTL_SEMANTICS", out->semantics, EA_SEMANTICS_MAX) ? 1 : 0;
  out->system_version = 0;
  out->has_system_version = Int(msg.get(), "ENTL_SYSTEM_VER", &out->system_version) ? 1 : 0;
  int32_t count = 0;
  out->has_uid_count = Int(msg.get(), "ENTL_UID_CNT", &count) ? 1 : 0;
  out->uid_count = count < 0 ? 0 : _Ea_AdminCount(static_cast<uint32_t>(count));
  out->has_admins = Text(msg.get(), "ENTL_ADMIN_UIDS", out->admins, EA_ADMIN_UIDS_MAX) ? 1 : 0;
  return true;
}
