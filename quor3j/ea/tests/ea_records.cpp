/*
 * Turns plain test values into the bytes or control words of permission and configuration records.
 * The record builders each fill a local MoxMsg and return its packed form as a string. PermRecord
 * and PermWords describe one record in two forms and choose the list bytes and the declared length
 * by the same rules, so a change to one has to be made in the other.
 */
#include "ea_records.h"

#include <vector>

#include "ea/ea_perm.h"
#include "msg/MoxMsg.h"

namespace earec {

namespace {

std::string Packed(MoxMsg& m) { return std::string(m.Packed(), m.PackSize()); }

}  // namespace

std::string List(const std::vector<Entry>& entries) {
  std::vector<uint8_t> out(EA_PERM_LIST_CAPACITY * 4);
  uint32_t length = 0;
  for (const Entry& e : entries) {
    // length carries the running size from one call to the next. A non-zero return ends the loop,
    // so the caller gets the bytes counted so far and no sign that entries were left out.
    if (_Ea_PermList_Pack(out.data(), static_cast<uint32_t>(out.size()), &length, e.operation,
                          e.method.c_str(), e.service.c_str(), e.scope.c_str(), e.cbe.c_str()) != 0)
      break;
  }
  return std::string(reinterpret_cast<const char*>(out.data()), length);
}

std::string PermRecord(const Perm& p) {
  const std::string list = p.raw_list.empty() ? List(p.entries) : p.raw_list;
  MoxMsg m;
  m.Append("MSG_TYPE", static_cast<int32_t>(1));
  m.Append("REC_TYPE", static_cast<int32_t>(4084));
  m.Append("REC_STATUS", static_cast<int32_t>(0));
  m.Append("SEQNO", static_cast<int32_t>(1));
  // Any perm_len from 0 up replaces the real size, so a record can declare a length its list does
  // not have: 5 with a 12-byte list still says 5.
  m.Append("USER_PERM_LEN", p.perm_len >= 0 ? p.perm_len : static_cast<int32_t>(list.size()));
  if (!p.group.empty()) m.Append("USER_PERM_GROUP", p.group.c_str());
  if (!p.mnemonic.empty()) m.Append("USER_PERM_MNEMONIC", p.mnemonic.c_str());
  // An empty list is still appended here as a field of size 0; only has_list leaves the field out.
  if (p.has_list)
    m.Append("USER_PERM_LIST", MOXMSG_OPAQUE, static_cast<uint32_t>(list.size()), list.data());
  return Packed(m);
}

std::string Drop(int32_t status) {
  MoxMsg m;
  m.Append("MSG_TYPE", static_cast<int32_t>(4));
  m.Append("REC_STATUS", status);
  return Packed(m);
}

std::string NotFound() {
  MoxMsg m;
  m.Append("MSG_TYPE", static_cast<int32_t>(1));
  m.Append("REC_STATUS", static_cast<int32_t>(17));
  return Packed(m);
}

std::string Status(int32_t type, int32_t status, bool long_record) {
  MoxMsg m;
  m.Append("MSG_TYPE", type);
  m.Append("REC_STATUS", status);
  if (long_record) {
    m.Append("REC_TYPE", static_cast<int32_t>(4084));
    m.Append("SEQNO", static_cast<int32_t>(1));
    m.Append("USER_PERM_LEN", static_cast<int32_t>(0));
  }
  return Packed(m);
}

std::string ConfigRecord(const Config& c) {
  MoxMsg m;
  m.Append("MSG_TYPE", static_cast<int32_t>(1));
  m.Append("REC_STATUS", static_cast<int32_t>(0));
  m.Append("ENTL_RECORD_VER", static_cast<short>(c.record_version));
  m.Append("ENTL_SEMANTICS", c.semantics.c_str());
  m.Append("ENTL_SYSTEM_VER", static_cast<short>(c.system_version));
  // The cast keeps the low 16 bits, so a uid_count of 65,536 goes out as 0.
  m.Append("ENTL_UID_CNT", static_cast<unsigned short>(c.uid_count));
  m.Append("ENTL_ADMIN_UIDS", c.admins.c_str());
  return Packed(m);
}

std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // Reading bytes as unsigned keeps the index within the digits: 0x9C gives d[9] and d[12], "9C".
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string PermWords(const Perm& p) {
  const std::string list = p.raw_list.empty() ? List(p.entries) : p.raw_list;
  std::string w =
      "MSG_TYPE:int=1 REC_TYPE:int=4084 REC_STATUS:int=0 SEQNO:int=1 USER_PERM_LEN:int=" +
      std::to_string(p.perm_len >= 0 ? p.perm_len : static_cast<int32_t>(list.size()));
  if (!p.group.empty()) w += " USER_PERM_GROUP:string=" + p.group;
  if (!p.mnemonic.empty()) w += " USER_PERM_MNEMONIC:string=" + p.mnemonic;
  // Unlike PermRecord, an empty list gives no field at all here.
  if (p.has_list && !list.empty()) w += " USER_PERM_LIST:opaque=" + Hex(list);
  return w;
}

}  // namespace earec
