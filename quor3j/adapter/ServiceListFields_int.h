// Reading a packed service list: a message with one nested message per
// service, named by the service. Shared by the live connection (service
// status) and the recording connection (its source-table file).
#ifndef QUOR3J_ADAPTER_SERVICELISTFIELDS_INT_H
#define QUOR3J_ADAPTER_SERVICELISTFIELDS_INT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "msg/MoxMsg.h"

namespace quor3jni {

// Unpacks `size` bytes into `list`. The message reads its bytes in place, so
// they are first copied into `bytes`, which must outlive `list`; nothing is
// read past `size`. False for no bytes or bytes that are not a message.
inline bool unpackServiceList(const unsigned char* data, size_t size, std::vector<unsigned char>& bytes,
                              MoxMsg& list) {
  if (data == nullptr || size == 0 || size > UINT32_MAX) return false;
  bytes.assign(data, data + size);
  return list.UnPack(bytes.data(), static_cast<uint32_t>(size)).code == 0;
}

// A field's text, up to its terminating zero and within its stated size.
inline std::string serviceFieldText(const MoxField& field) {
  const char* text = static_cast<const char*>(field.Value());
  if (text == nullptr) return std::string();
  return std::string(text, strnlen(text, field.Size()));
}

// A field's name (the service's name), within its stated length.
inline std::string serviceFieldName(const MoxField& field) {
  const char* name = field.Name();
  if (name == nullptr) return std::string();
  return std::string(name, strnlen(name, field.NameLength()));
}

}  // namespace quor3jni

#endif
