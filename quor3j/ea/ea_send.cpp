// Messages the library sends: the configuration change, a record drop, a
// record's group or mnemonic, and the grant request.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "busclient/ryx_client.h"
#include "ea/ea_lib_int.h"

namespace {

// Builds field-by-field messages in buffers of fixed capacity and sends them on a bus session.
// Each sender checks its arguments, initialises a buffer, then appends and sends in one
// short-circuit chain, so the first step that fails stops the rest and nothing half-built goes
// out. The configuration and grant senders use buffers kept in the caller's structures, the other
// two use the stack. A grant is two messages, the inner one finished first and then embedded in
// the outer.
constexpr uint32_t kDropCapacity = 256;
constexpr uint32_t kPropertyCapacity = 1024;
constexpr uint32_t kGrantCapacity = 2048;
constexpr uint32_t kGrantSpecCapacity = 1024;
// Areas of the subjects of a grant request and a property update (NUL
// included).
constexpr size_t kGrantSubjectArea = 74;
constexpr size_t kPropertySubjectArea = 76;

// The value is first narrowed into a variable of the exact width, because the append call reads
// that many bytes from the address it gets. A size other than 1 or 2 is sent as 4 bytes.
bool AppendInt(char* b, uint32_t cap, const char* name, int32_t value, uint32_t size) {
  if (size == 1) {
    const int8_t v = static_cast<int8_t>(value);
    return ryxmsg_Append(nullptr, b, cap, name, RYXMSG_TYPE_INT, 1, &v) == 0;
  }
  if (size == 2) {
    const int16_t v = static_cast<int16_t>(value);
    return ryxmsg_Append(nullptr, b, cap, name, RYXMSG_TYPE_INT, 2, &v) == 0;
  }
  return ryxmsg_Append(nullptr, b, cap, name, RYXMSG_TYPE_INT, 4, &value) == 0;
}

// A null text is sent as an empty string, so the field is still present in the message.
bool AppendText(char* b, uint32_t cap, const char* name, const char* text) {
  return ryxmsg_Append(nullptr, b, cap, name, RYXMSG_TYPE_STRING, 0, text != nullptr ? text : "") ==
         0;
}

uint32_t Length(const char* b) {
  uint32_t n = 0;
  return ryxmsg_Length(nullptr, b, &n) == 0 ? n : 0;
}

}  // namespace

// Takes over admin_text, which must come from malloc: it is freed on every path, even when c is
// null. The send buffer must hold EA_PERM_LIST_CAPACITY bytes. A missing buffer or session and a
// failed send all return EA_ERR_NOMEM, the starting value of rc.
Ea_Errorcode_enum _Ea_SetEntlConfig_ryx(_Ea_ConfigInfo_struct* c, int admin_count,
                                        int system_version, char* admin_text) {
  Ea_Errorcode_enum rc = EA_ERR_NOMEM;
  char* b = c != nullptr ? c->send_buffer : nullptr;
  const uint32_t cap = EA_PERM_LIST_CAPACITY;
  if (b != nullptr && ryxmsg_Init(nullptr, b, cap) == 0 &&
      AppendText(b, cap, "ENTL_ADMIN_UIDS", admin_text) &&
      AppendInt(b, cap, "ENTL_UID_CNT", admin_count, 2) &&
      AppendInt(b, cap, "ENTL_RECORD_VER", c->record_version, 2) &&
      AppendInt(b, cap, "ENTL_SYSTEM_VER", system_version, 2) &&
      AppendText(b, cap, "ENTL_SEMANTICS", c->semantics_work) && c->session != nullptr &&
      ryx_Send(c->session, "USER.CONFIG.ENTL.SYS", RYXMSG_TYPE_MSG, Length(b), b) == 0)
    rc = EA_OK;
  std::free(admin_text);
  return rc;
}

// Permission is tested before the arguments, so a caller without it gets EA_ERR_PERMISSION_DENIED
// even for a null subject.
Ea_Errorcode_enum _Ea_Record_Drop_ryx(const char* subject, int allowed, int drop_type,
                                      int drop_status, _Ea_ConfigInfo_struct* c) {
  if (!allowed) return EA_ERR_PERMISSION_DENIED;
  if (subject == nullptr || c == nullptr) return EA_ERR_BAD_PARAM;
  char b[kDropCapacity];
  const std::string drop =
      _Ea_CurrentUser() + " " + _Ea_CurrentHost() + " " + std::to_string(drop_type);
  // MSG_TYPE 4 makes a receiver's Kind return EA_RECORD_DROP, unless drop_status is 17, 67 or 68,
  // which Kind tests first.
  if (ryxmsg_Init(nullptr, b, sizeof b) != 0 || !AppendInt(b, sizeof b, "MSG_TYPE", 4, 4) ||
      !AppendInt(b, sizeof b, "REC_TYPE", 0, 4) ||
      !AppendInt(b, sizeof b, "REC_STATUS", drop_status, 4) ||
      !AppendInt(b, sizeof b, "SEQNO", 0, 4) || !AppendText(b, sizeof b, "DROP", drop.c_str()) ||
      c->session == nullptr || ryx_Send(c->session, subject, RYXMSG_TYPE_MSG, Length(b), b) != 0)
    return EA_ERR_NOMEM;
  return EA_OK;
}

Ea_Errorcode_enum _Ea_Record_Property_Set_ryx(const char* group, const char* mnemonic,
                                              const char* station, const char* user,
                                              _Ea_ConfigInfo_struct* c, const char* field_name) {
  if (user == nullptr || field_name == nullptr || c == nullptr) return EA_ERR_BAD_PARAM;
  std::string subject = std::string("USER.PERM.") + user;
  if (station != nullptr && *station != '\0') subject += std::string("@") + station;
  subject += ".SYS";
  // The prefix and suffix take 14 characters and the NUL one, which leaves 61 for the user and
  // "@station" together.
  if (subject.size() + 1 > kPropertySubjectArea) return EA_ERR_BAD_PARAM;
  // Any field name other than USER_PERM_GROUP carries the mnemonic.
  const char* value = std::strcmp(field_name, "USER_PERM_GROUP") == 0 ? group : mnemonic;
  char b[kPropertyCapacity];
  // The four header fields bring the record to five. Kind ignores a record of four fields or fewer
  // unless it is a drop or a not-found.
  if (ryxmsg_Init(nullptr, b, sizeof b) == 0 && AppendInt(b, sizeof b, "MSG_TYPE", 0, 4) &&
      AppendInt(b, sizeof b, "REC_TYPE", 4084, 4) && AppendInt(b, sizeof b, "REC_STATUS", 0, 4) &&
      AppendInt(b, sizeof b, "SEQNO", 0, 4) && AppendText(b, sizeof b, field_name, value) &&
      c->session != nullptr)
    ryx_Send(c->session, subject.c_str(), RYXMSG_TYPE_MSG, Length(b), b);
  // EA_OK says only that the arguments were accepted; a missing session or a failed send is not
  // reported.
  return EA_OK;
}

Ea_Errorcode_enum _Ea_Entl_Grant_ryx(_Ea_Lib_struct* lib, const char* target, const char* service,
                                     const char* subject, const char* method, int revoke,
                                     const char* cbe) {
  if (_Ea_CheckLib(lib) == nullptr || target == nullptr) return EA_ERR_BAD_PARAM;
  const std::string user_subject = std::string("USER.PERM.") + target + ".SYS";
  // With 14 fixed characters and the NUL, the target may have at most 59 characters.
  if (user_subject.size() + 1 > kGrantSubjectArea) return EA_ERR_BAD_PARAM;
  // Both buffers are made on first use and stay in lib, so each later grant overwrites the one
  // before. If only one allocation succeeds, it is kept for the next call.
  if (lib->grant_buffer == nullptr)
    lib->grant_buffer = static_cast<char*>(std::calloc(1, kGrantCapacity));
  if (lib->grant_spec == nullptr)
    lib->grant_spec = static_cast<char*>(std::calloc(1, kGrantSpecCapacity));
  char* b = lib->grant_buffer;
  char* p = lib->grant_spec;
  if (b == nullptr || p == nullptr) return EA_ERR_NOMEM;
  const std::string user = _Ea_CurrentUser();
  const std::string host = _Ea_CurrentHost();
  const uint32_t pc = kGrantSpecCapacity;
  // The inner message must be complete before its length is taken for embedding. SPEC_TYPE is 1 to
  // revoke and 0 to grant. An empty or null cbe leaves its field out, whereas a null method,
  // service or subject is sent as "".
  if (ryxmsg_Init(nullptr, p, pc) != 0 || !AppendText(p, pc, "PERM_USER", user.c_str()) ||
      !AppendInt(p, pc, "PERM_VER", 1, 1) || !AppendText(p, pc, "APPNAME", "Unknown") ||
      !AppendText(p, pc, "HOSTNAME", host.c_str()) ||
      !AppendInt(p, pc, "PID", static_cast<int32_t>(getpid()), 4) ||
      !AppendText(p, pc, "USER_SUB", user_subject.c_str()) ||
      !AppendInt(p, pc, "SPEC_TYPE", revoke ? 1 : 0, 1) ||
      !AppendText(p, pc, "SPEC_METH", method) || !AppendText(p, pc, "SPEC_SERV", service) ||
      !AppendText(p, pc, "SPEC_SUBJ", subject) ||
      (cbe != nullptr && *cbe != '\0' && !AppendText(p, pc, "SPEC_CBE", cbe)))
    return EA_ERR_NOMEM;
  const uint32_t gc = kGrantCapacity;
  // The specification goes in whole as the PSPEC field. Its buffer is half the size of this one,
  // which leaves at least 1024 bytes for the other fields.
  if (ryxmsg_Init(nullptr, b, gc) != 0 || !AppendInt(b, gc, "ENTL_VER", 1, 1) ||
      !AppendInt(b, gc, "ENTL_REQ_TYPE_PERM", 1, 1) || !AppendInt(b, gc, "ENTL_MAGIC", 0, 2) ||
      !AppendText(b, gc, "ENTL_SUBJ", user_subject.c_str()) ||
      ryxmsg_Append(nullptr, b, gc, "PSPEC", RYXMSG_TYPE_MSG, Length(p), p) != 0)
    return EA_ERR_NOMEM;
  // The request names no subject of its own: sent on a permission subject
  // every library would apply it as a record. The bus client refuses it.
  if (lib->session == nullptr ||
      ryx_Send(lib->session, nullptr, RYXMSG_TYPE_MSG, Length(b), b) != 0)
    return EA_ERR_NOMEM;
  return EA_OK;
}
