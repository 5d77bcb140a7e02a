// Received bytes through the length-bounded packed reader.
#include <cstddef>
#include <cstdint>
#include <vector>
#include "ea/ea_cbe.h"
#include "msg/MoxMsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The copy holds just the input's bytes, so a sanitizer can catch a read past their end.
  std::vector<char> bytes(data, data + size);
  const char* names[] = {"PRICE", "NAME", "RATE", "BLOB", "A", "SUB"};
  {
    MoxMsg msg;
    MoxField field;
    if (Ea_MoxMsgUnpackBounded(&msg, bytes.data(), uint32_t(bytes.size())) == 0) {
      for (const char* n : names) {
        int type = 0, length = 0;
        void* value = nullptr;
        Ea_MoxMsgFieldGet(&msg, &field, n, &type, &length, &value);
      }
    }
  }
  // Runs even when the unpack above refused the bytes, so the getter meets those inputs too; st
  // points into the vector's buffer.
  Ea_EvalCBE_struct st{};
  st._msg = bytes.data();
  st._msg_length = uint32_t(bytes.size());
  st._getter = _Ea_GetValueFrom_ryxmsg;
  for (const char* n : names) {
    EACBE_TYPE_enum type = EACBE_TYPE_UNKNOWN;
    EaCBE_Value_union v{};
    _Ea_FindCBEValue_Ryxmsg(&st, n, &type, &v);
  }
  // One state serves all six lookups, so it is released after the last, while the buffer still
  // exists.
  Ea_EvalCBE_Release(&st);
  return 0;
}
