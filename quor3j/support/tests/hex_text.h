// Lower-case hex text of a byte range, two digits a byte and no gaps, for
// comparing encodings in tests.
#ifndef QUOR3J_SUPPORT_TESTS_HEX_TEXT_H
#define QUOR3J_SUPPORT_TESTS_HEX_TEXT_H

#include <string>

namespace testbytes {

template <typename Bytes>
std::string Hex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : bytes) {
    h += digits[c >> 4];
    h += digits[c & 15];
  }
  return h;
}

}  // namespace testbytes

#endif
