// Arbitrary bytes turned into the text of a Java string: the result is
// always well-formed modified UTF-8 (what NewStringUTF needs), converting it
// again changes nothing, and plain ASCII passes unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "jni_layer/JniHelper.h"

namespace {

bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// One-, two- and three-byte forms only, no NUL byte, no overlong form but
// the two-byte NUL.
bool wellFormedModifiedUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead == 0) return false;
    if (lead < 0x80) {
      ++i;
    } else if ((lead & 0xE0) == 0xC0) {
      if (i + 1 >= text.size() || !continuation(static_cast<unsigned char>(text[i + 1])))
        return false;
      const unsigned value =
          ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      if (value != 0 && value < 0x80) return false;
      i += 2;
    } else if ((lead & 0xF0) == 0xE0) {
      if (i + 2 >= text.size() || !continuation(static_cast<unsigned char>(text[i + 1])) ||
          !continuation(static_cast<unsigned char>(text[i + 2]))) {
        return false;
      }
      const unsigned value = ((lead & 0x0Fu) << 12) |
                             ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                             (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
      if (value < 0x800) return false;
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string converted = quor3jni::JniHelper::toModifiedUtf8(bytes);
  if (!wellFormedModifiedUtf8(converted)) abort();
  if (quor3jni::JniHelper::toModifiedUtf8(converted) != converted) abort();
  bool ascii = true;
  for (char c : bytes) ascii = ascii && c > 0 && static_cast<unsigned char>(c) < 0x80;
  if (ascii && converted != bytes) abort();
  return 0;
}
