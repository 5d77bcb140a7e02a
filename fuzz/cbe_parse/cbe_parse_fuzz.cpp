// Arbitrary CBE texts against a fixed message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include "ea/ea_cbe.h"
#include "msg/MoxMsg.h"

namespace {

// The same seven fields in two forms: msg as an object and packed as a separate byte copy. The
// entry function builds one instance on its first call and keeps it, so every input is evaluated
// against equal data.
struct Fixed {
  MoxMsg msg;
  std::vector<char> packed;
  Fixed() {
    msg.Append("PRICE", int32_t(99));
    msg.Append("CODE", uint32_t(15));
    msg.Append("NAME", "IBM");
    msg.Append("RATE", 1.5);
    msg.Append("SMALL", short(-3));
    msg.Append("BIG", static_cast<long long>(1) << 40);
    msg.Append("BLOB", MOXMSG_OPAQUE, 3u, "abc");
    char* p = msg.Packed();
    // MessageSize is added to the header size here, so packed spans the header as well as what
    // follows it.
    packed.assign(p, p + MoxMsg::MessageSize(p) + int32_t(MOXMSG_HEADER_SIZE));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixed* fixed = new Fixed();
  // The copy supplies the terminator that c_str() needs. An input with a zero byte inside is
  // parsed only up to that byte.
  std::string text(reinterpret_cast<const char*>(data), size);
  EaCBE_List_struct* list = nullptr;
  char* field = nullptr;
  if (_EaCBE_Parse(text.c_str(), &list, &field, nullptr) != EACBE_OK) {
    free(field);
    return 0;
  }
  free(field);
  const char* ascii[] = {"PRICE=99", "NAME=\"IBM\"", "RATE=1.5", "CODE=0x0F"};
  // One parsed list serves 30 evaluations: five modes, each with four texts and two message forms.
  for (int mode = 0; mode <= 4; ++mode) {
    for (const char* a : ascii) {
      Ea_EvalCBE_struct st{};
      st._msg = const_cast<char*>(a);
      _EaCBE_Evaluate(list, mode, nullptr, nullptr, _Ea_GetValueFrom_Ascii, &st);
      Ea_EvalCBE_Release(&st);
    }
    Ea_EvalCBE_struct st{};
    st._msg = &fixed->msg;
    long count = 0;
    char** names = nullptr;
    _EaCBE_Evaluate(list, mode, &count, &names, _Ea_FindCBEValue_Quor3MoxMsg, &st);
    // names is handed to the next evaluation too, so the first array is released before that.
    EaCBE_FieldNames_Destroy(&names);
    Ea_EvalCBE_Release(&st);
    Ea_EvalCBE_struct ps{};
    ps._msg = fixed->packed.data();
    ps._msg_length = uint32_t(fixed->packed.size());
    ps._getter = _Ea_GetValueFrom_ryxmsg;
    _EaCBE_Evaluate(list, mode, &count, &names, _Ea_FindCBEValue_Ryxmsg, &ps);
    EaCBE_FieldNames_Destroy(&names);
    Ea_EvalCBE_Release(&ps);
  }
  std::vector<char> out(text.size() * 2 + 64);
  _EaCBE_Print(list, out.data(), out.size());
  char tiny[8];
  _EaCBE_Print(list, tiny, sizeof tiny);
  _EaCBE_Free(&list);
  return 0;
}
