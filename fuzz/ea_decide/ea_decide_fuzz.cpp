// Decisions.  Input: a flags byte (bit 0 publish, bit 1 revoke the scope,
// bit 2 page type 11 given, bit 3 a subject of 256 characters or more),
// a service byte (MOX, Telvo2, ABC, xyz by its value modulo 4), the
// lengths of the subject, the scope and the condition (1 byte each), those
// three texts, then the message bytes.  The subject is decided as given
// with the message read as a text, as a packed message (when its own length
// fits the bytes) and as the update of a Quor3 subscriber, whose cache is
// made and filled first.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ea/ea_lib.h"
#include "ea/ea_lib_int.h"
#include "ea/ea_quor3.h"
#include "ea_records.h"
#include "mox/quor3/MoxQuor3.h"
#include "msg/MoxMsg.h"

namespace {

class Subscriber : public MoxQuor3SubHandle {
 public:
  explicit Subscriber(const char* subject) : subject_(subject) {}
  const char* Subject() override { return subject_; }
  const char* UserName() override { return "s"; }
  const char* HostName() override { return ""; }

 private:
  const char* subject_;
};

class Update : public MoxQuor3SubUpdate {
 public:
  Update(const char* subject, const std::string& bytes) : subject_(subject), bytes_(bytes) {}
  const char* Subject() override { return subject_; }
  void* UpdateData() override { return bytes_.empty() ? nullptr : &bytes_[0]; }
  uint32_t DataSize() override { return uint32_t(bytes_.size()); }

 private:
  const char* subject_;
  std::string bytes_;
};

void Quiet(Ea_Cache*, void*, int, ...) {}

void ApplyAll(_Ea_Lib_struct* lib, const char* name, const std::string& payload) {
  for (_Ea_Record_struct* r = lib->records; r != nullptr; r = r->lib_next)
    if (std::strcmp(r->name, name) == 0)
      _Ea_Record_Apply(r, payload.data(), static_cast<uint32_t>(payload.size()));
}

std::string Text(const uint8_t*& data, size_t& size, size_t n) {
  if (n > size) n = size;
  std::string out(reinterpret_cast<const char*>(data), n);
  for (char& c : out)
    if (c == '\0') c = 'x';
  data += n;
  size -= n;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t flags = data[0];
  static const char* const kServices[4] = {"MOX", "Telvo2", "ABC", "xyz"};
  const char* service = kServices[data[1] & 3];
  const size_t subject_len = data[2] + ((flags & 8) ? 256u : 0u);
  const size_t scope_len = data[3];
  const size_t cbe_len = data[4];
  data += 5;
  size -= 5;
  const std::string subject = Text(data, size, subject_len);
  const std::string scope = Text(data, size, scope_len);
  const std::string cbe = Text(data, size, cbe_len);
  const std::string message(reinterpret_cast<const char*>(data), size);
  const char* action = (flags & 1) ? "publish" : "subscribe";

  _Ea_Lib_struct* lib = nullptr;
  if (_Ea_LibNew(&lib, nullptr, 1) != EA_OK) __builtin_trap();
  Ea_Cache* own = nullptr;
  if (Ea_CacheEntitlements(lib, &own, "u", EA_PROPERTY_ASYNC_CALLBACK, Quiet, EA_PROPERTY_EOA) !=
      EA_OK)
    __builtin_trap();
  lib->own_cache = own;
  _Ea_my_library = lib;

  earec::Perm perm;
  perm.entries.push_back({0, action, service, "*", ""});
  perm.entries.push_back({(flags & 2) ? 1 : 0, action, service, scope, cbe});
  const std::string record = earec::PermRecord(perm);
  const std::string empty = earec::PermRecord(earec::Perm());
  ApplyAll(lib, "u", record);
  ApplyAll(lib, "+", empty);

  const intptr_t page = (flags & 4) ? 11 : 0;
  Ea_Entl* deciding = nullptr;
  Ea_IsEntitled(own, action, service, subject.c_str(), EA_PROPERTY_PAGE_TYPE, page,
                EA_PROPERTY_DECIDING_RECORD, &deciding, EA_PROPERTY_EOA);
  Ea_Entl_Free(&deciding);
  const std::string text = message;  // NUL-terminated by the string
  Ea_IsEntitled(own, action, service, subject.c_str(), EA_PROPERTY_MSG_TYPE, intptr_t(1),
                EA_PROPERTY_MSG_PTR, text.c_str(), EA_PROPERTY_EOA);
  if (message.size() >= MOXMSG_HEADER_SIZE) {
    const int32_t n = MoxMsg::MessageSize(message.data());
    if (n >= 0 && uint64_t(n) + MOXMSG_HEADER_SIZE <= message.size()) {
      Ea_CBECache_Client client;
      Ea_CBECache_ClientInitialize(&client);
      Ea_IsEntitled(own, action, service, subject.c_str(), EA_PROPERTY_MSG_TYPE, intptr_t(5),
                    EA_PROPERTY_MSG_PTR, message.data(), EA_PROPERTY_CBE_CACHE_CLIENT_PTR, &client,
                    EA_PROPERTY_EOA);
      Ea_CBECache_ClientDestroy(&client, 0);
    }
  }
  Ea_IsServiceEntitled(own, action, service);

  // A Quor3 subscriber: its cache is made by the first call, then filled.
  Subscriber handle(subject.c_str());
  Update update(subject.c_str(), message);
  Quor3_Ea_IsEntitled(&handle, nullptr);
  ApplyAll(lib, "s", record);
  Quor3_Ea_IsEntitled(&handle, nullptr);
  Quor3_Ea_IsEntitled(&handle, &update);

  _Ea_my_library = nullptr;
  _Ea_LibFree(&lib);
  return 0;
}
