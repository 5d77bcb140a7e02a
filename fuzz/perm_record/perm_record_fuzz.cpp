// Permission lists and configuration texts.  Input: USER_PERM_LEN (2 bytes,
// big-endian), ENTL_UID_CNT (2 bytes), the length of an administrator text
// (1 byte), that text, then the bytes of USER_PERM_LIST.  The same values
// also go through a permission record and a configuration record packed as
// messages, which are applied to a library with a cache (the text naming
// the record's group), and the whole input is read as a received payload
// and applied too.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include "ea/ea_lib.h"
#include "ea/ea_lib_int.h"
#include "ea/ea_perm.h"
#include "ea/ea_record_int.h"
#include "msg/MoxMsg.h"

namespace {

// Each input is cut into a header, a text and a list, whose values are used directly on the text
// helpers and the list decoder, then packed into record messages that are read back and applied.
// The bytes of the list are finally applied as a payload of their own. One Library serves the
// whole input, so the configuration and that last payload meet the state left by the permission
// records. A trap fires when setup fails or a count or length exceeds its bound.
Ea_Errorcode_enum Visit(Ea_Cache*, void* closure, Ea_Entl* entl, ...) {
  if (entl != nullptr) *static_cast<size_t*>(closure) += static_cast<size_t>(entl->text.len);
  return EA_ERR_END_TRAVERSE;
}

void OnChange(Ea_Cache*, void* closure, int code, ...) { *static_cast<int*>(closure) += code; }

// A library without a bus with a cache for a user at a station.
struct Library {
  _Ea_Lib_struct* lib = nullptr;
  Ea_Cache* cache = nullptr;
  int changes = 0;
  // The address of changes is handed over as the callback's closure, so a Library has to stay
  // where it was built while its cache exists.
  Library() {
    if (_Ea_LibNew(&lib, nullptr, 1) != EA_OK) __builtin_trap();
    if (Ea_CacheEntitlements(lib, &cache, "u", EA_PROPERTY_STATION, "s", EA_PROPERTY_ASYNC_CALLBACK,
                             OnChange, EA_PROPERTY_ASYNC_CLOSURE, &changes,
                             EA_PROPERTY_EOA) != EA_OK)
      __builtin_trap();
  }
  // The cache was made from lib, so it goes first.
  ~Library() {
    Ea_CacheEntitlementsDestroy(&cache, 0);
    _Ea_LibFree(&lib);
  }
  // A name for which the library finds no record is skipped, so an Apply may do nothing.
  void Apply(const char* name, const std::string& payload) {
    _Ea_Record_struct* r = _Ea_Record_Find(lib, name);
    if (r != nullptr) _Ea_Record_Apply(r, payload.data(), static_cast<uint32_t>(payload.size()));
  }
  void Walk() {
    size_t seen = 0;
    Ea_CacheTraverse(cache, Visit, &seen, EA_PROPERTY_EOA);
    Ea_CacheTraverse(cache, Visit, &seen, EA_PROPERTY_SERVICE_NAME, "MOX", EA_PROPERTY_SUBJECT_NAME,
                     "EQ.IBM", EA_PROPERTY_EOA);
    Ea_Cache_Complete(cache, 0);
  }
};

Ea_Errorcode_enum Check(void* closure, int operation, const char* method, const char* service,
                        const char* scope, const char* cbe) {
  auto* seen = static_cast<size_t*>(closure);
  // Every text is terminated inside its area.
  *seen += std::strlen(method) + std::strlen(service) + std::strlen(scope) + std::strlen(cbe) +
           static_cast<size_t>(operation);
  // The answer depends on the running total, which the caller keeps across decodes, so equal
  // entries can get different answers. A total of 63 has its low six bits set and gives
  // EA_ERR_NOMEM, 11 leaves 3 in the low three bits and gives EA_ERR_BAD_PARAM, and 8 gives EA_OK.
  return (*seen & 0x3F) == 0x3F ? EA_ERR_NOMEM : ((*seen & 7) == 3 ? EA_ERR_BAD_PARAM : EA_OK);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint32_t perm_len = (static_cast<uint32_t>(data[0]) << 8) | data[1];
  const uint32_t uid_cnt = (static_cast<uint32_t>(data[2]) << 8) | data[3];
  size_t text_len = data[4];
  data += 5;
  size -= 5;
  // With a length byte of 200 and only 10 bytes left, the text takes those 10. Without this cut,
  // the later subtraction from size would wrap around.
  if (text_len > size) text_len = size;

  char admins[EA_ADMIN_UIDS_MAX + 1];
  _Ea_CopyCut(admins, EA_ADMIN_UIDS_MAX, reinterpret_cast<const char*>(data), text_len);
  char* ids[EA_ADMIN_CAPACITY];
  const int32_t count = _Ea_AdminCount(uid_cnt);
  if (_Ea_SplitAdmins(admins, ids, count) > count) __builtin_trap();
  char group[EA_PERM_GROUP_MAX + 1];
  if (_Ea_CopyCut(group, EA_PERM_GROUP_MAX, reinterpret_cast<const char*>(data), text_len) >
      EA_PERM_GROUP_MAX) {
    __builtin_trap();
  }
  data += text_len;
  size -= text_len;

  // The field's bytes in a block of exactly their size.
  std::unique_ptr<uint8_t[]> field(new uint8_t[size + 1]);
  if (size > 0) std::memcpy(field.get(), data, size);
  auto work = std::make_unique<_Ea_PermWork_struct>();
  size_t seen = 0;
  _Ea_PermDecode_struct counts{};
  // The first decode gets the length claimed by the input, which may differ from the real size;
  // the second gets the real size for both and no check callback. They share one work area.
  _Ea_PermList_Decode(field.get(), static_cast<uint32_t>(size), perm_len, work.get(), Check, &seen,
                      &counts);
  _Ea_PermList_Decode(field.get(), static_cast<uint32_t>(size), static_cast<uint32_t>(size),
                      work.get(), nullptr, nullptr, nullptr);
  char subject[EA_SUBJECT_AREA];
  make_user_subj(subject, 0, group);

  // Taken after the split, so it ends at the first NUL that admins holds by then.
  const std::string text(admins);
  Library library;
  {
    MoxMsg m;
    m.Append("MSG_TYPE", static_cast<int32_t>(1));
    m.Append("REC_TYPE", static_cast<int32_t>(4084));
    m.Append("REC_STATUS", static_cast<int32_t>(uid_cnt & 0x7F));
    m.Append("SEQNO", static_cast<int32_t>(0));
    // Passing through int16_t makes claimed lengths above 0x7FFF negative: 0xFFFF is appended as
    // -1.
    m.Append("USER_PERM_LEN", static_cast<int32_t>(static_cast<int16_t>(perm_len)));
    m.Append("USER_PERM_GROUP", text.c_str());
    m.Append("USER_PERM_LIST", MOXMSG_OPAQUE, static_cast<uint32_t>(size), field.get());
    // The explicit length keeps NUL bytes inside the packed message from ending the payload early.
    const std::string payload(m.Packed(), m.PackSize());
    auto f = std::make_unique<_Ea_PermRecord_Fields>();
    if (_Ea_PermRecord_Read(payload.data(), static_cast<uint32_t>(payload.size()), f.get())) {
      _Ea_PermList_Decode(f->list, f->list_len, f->perm_len, work.get(), Check, &seen, nullptr);
    }
    library.Apply("u@s", payload);
    library.Apply("u", payload);
    library.Walk();
  }
  {
    MoxMsg m;
    m.Append("MSG_TYPE", static_cast<int32_t>(1));
    m.Append("REC_TYPE", static_cast<int32_t>(0));
    m.Append("REC_STATUS", static_cast<int32_t>(0));
    m.Append("ENTL_RECORD_VER", static_cast<int16_t>(perm_len));
    m.Append("ENTL_SEMANTICS", text.c_str());
    m.Append("ENTL_UID_CNT", static_cast<int32_t>(static_cast<int16_t>(uid_cnt)));
    m.Append("ENTL_ADMIN_UIDS", text.c_str());
    const std::string payload(m.Packed(), m.PackSize());
    _Ea_ConfigRecord_Fields c{};
    if (_Ea_ConfigRecord_Read(payload.data(), static_cast<uint32_t>(payload.size()), &c)) {
      char copy[EA_ADMIN_UIDS_MAX + 1];
      // The split works on a copy, which leaves c.admins as the reader filled it.
      std::memcpy(copy, c.admins, sizeof copy);
      if (_Ea_SplitAdmins(copy, ids, c.uid_count) > EA_ADMIN_CAPACITY) __builtin_trap();
    }
    _Ea_Config_Apply(library.lib, payload.data(), static_cast<uint32_t>(payload.size()));
    if (library.lib->config.admin_count > EA_ADMIN_CAPACITY) __builtin_trap();
  }
  auto raw = std::make_unique<_Ea_PermRecord_Fields>();
  _Ea_PermRecord_Read(field.get(), static_cast<uint32_t>(size), raw.get());
  _Ea_ConfigRecord_Fields rawc{};
  _Ea_ConfigRecord_Read(field.get(), static_cast<uint32_t>(size), &rawc);
  // The bytes remaining after the header and text now act as the payload, with no message built
  // around them.
  library.Apply("+", std::string(reinterpret_cast<const char*>(field.get()), size));
  _Ea_Config_Apply(library.lib, field.get(), static_cast<uint32_t>(size));
  library.Walk();
  return 0;
}
