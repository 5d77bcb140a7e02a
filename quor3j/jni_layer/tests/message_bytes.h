// Helpers of the message tests: byte strings built field by field in the
// format spoken with Java, written independently of the converter.
#ifndef QUOR3J_JNI_LAYER_TESTS_MESSAGE_BYTES_H
#define QUOR3J_JNI_LAYER_TESTS_MESSAGE_BYTES_H

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/Buffer.h"

namespace msgtest {

using Bytes = std::vector<unsigned char>;

// Appends big-endian ints, booleans, and length-prefixed texts and blocks.
struct ByteWriter {
  Bytes bytes;
  // Highest byte first: 258 is written as 00 00 01 02. The cast to unsigned keeps the shifts well
  // defined for negative values, and -1 becomes FF FF FF FF.
  ByteWriter& i(int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<unsigned char>(u >> shift));
    return *this;
  }
  ByteWriter& b(unsigned char v) {
    bytes.push_back(v);
    return *this;
  }
  // The prefix counts bytes, not characters, and no terminator follows: "ab" gives 00 00 00 02 61
  // 62.
  ByteWriter& s(const std::string& t) {
    i(static_cast<int32_t>(t.size()));
    bytes.insert(bytes.end(), t.begin(), t.end());
    return *this;
  }
  // Adds the bytes as they are, without a length; a caller that needs a prefix writes it with i()
  // first.
  ByteWriter& raw(const Bytes& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
  }
  // The four header ints.
  ByteWriter& head(int32_t type, int32_t connection, int32_t request, int32_t closure) {
    return i(type).i(connection).i(request).i(closure);
  }
};

// Characters that aren't hex digits are skipped, so spaces may group the bytes: "0A fF" gives 0A
// and FF. A byte is added only when its second digit arrives.
inline Bytes Hex(const char* text) {
  Bytes out;
  int nibbles = 0;
  unsigned value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    char c = *p;
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) continue;
    value = value * 16 + static_cast<unsigned>(digit);
    if (++nibbles == 2) {
      out.push_back(static_cast<unsigned char>(value));
      nibbles = 0;
      value = 0;
    }
  }
  return out;
}

inline ulv::common::Buffer ToBuffer(const Bytes& bytes) {
  return ulv::common::Buffer(bytes.data(), static_cast<int32_t>(bytes.size()), static_cast<int32_t>(bytes.size()));
}

inline Bytes FromBuffer(const ulv::common::Buffer& buffer) {
  const unsigned char* p = buffer.c_buf();
  // A null pointer gives an empty result, so no range is built from it.
  return p == nullptr ? Bytes() : Bytes(p, p + buffer.size());
}

}  // namespace msgtest

#endif
