// Small helpers of the codec tests: byte vectors, hex text and iterators set
// up over a buffer.
#ifndef TROX_CODEC_TESTS_CODEC_TEST_UTIL_H
#define TROX_CODEC_TESTS_CODEC_TEST_UTIL_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "codec/troxCodec.h"

namespace codec_test {

using Bytes = std::vector<uint8_t>;

inline std::string Hex(const Bytes& b) {
  std::string s;
  char part[4];
  for (size_t i = 0; i < b.size(); ++i) {
    std::snprintf(part, sizeof part, i ? " %02X" : "%02X", b[i]);
    s += part;
  }
  return s;
}

inline TroxBufferPair Pair(const std::string& s) {
  return TroxBufferPair{uint32_t(s.size()), const_cast<char*>(s.data())};
}
inline TroxBufferPair Pair(Bytes& b) {
  return TroxBufferPair{uint32_t(b.size()), reinterpret_cast<char*>(b.data())};
}
inline std::string Str(const TroxBufferPair& p) { return std::string(p.data, p.length); }

// An encode iterator over a buffer of its own.
struct Encoder {
  explicit Encoder(size_t size = 256) : storage(size), pair{uint32_t(size), reinterpret_cast<char*>(storage.data())} {
    troxClearEncodeIterator(&it);
    troxSetEncodeIteratorBuffer(&it, &pair);
  }
  Bytes written() const { return Bytes(storage.begin(), storage.begin() + troxEncodedLength(&it)); }
  std::string hex() const { return Hex(written()); }

  Bytes storage;
  TroxBufferPair pair;
  TroxEncodeIterator it;
};

// A decode iterator over a copy of the given bytes, exactly sized so that
// AddressSanitizer sees any read past their end.
struct Decoder {
  explicit Decoder(const Bytes& b) : storage(new uint8_t[b.size() ? b.size() : 1]) {
    std::copy(b.begin(), b.end(), storage);
    pair = TroxBufferPair{uint32_t(b.size()), reinterpret_cast<char*>(storage)};
    troxClearDecodeIterator(&it);
    troxSetDecodeIteratorBuffer(&it, &pair);
  }
  ~Decoder() { delete[] storage; }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  uint8_t* storage;
  TroxBufferPair pair;
  TroxDecodeIterator it;
};

}  // namespace codec_test

#endif
