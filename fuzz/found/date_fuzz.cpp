// The date parser on arbitrary text and format: the first byte gives the
// length of the format, the rest is the text.
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "port/MoxPort.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t flen = data[0] % 32;
  if (flen > size - 1) flen = size - 1;
  std::string format(reinterpret_cast<const char*>(data + 1), flen);
  format = format.c_str();
  std::vector<char> text(data + 1 + flen, data + size);
  text.push_back('\0');
  std::vector<char> before = text;
  std::tm tm;
  std::memset(&tm, 0, sizeof tm);
  char* end = mox_port::strptime(text.data(), format.c_str(), &tm);
  if (end && (end < text.data() || end > text.data() + std::strlen(text.data())))
    __builtin_trap();
  if (text != before) __builtin_trap();
  return 0;
}
