// Big-endian numbers and the four length forms of the Jeb wire format, as
// small inline helpers. Writers assume the caller checked the room; readers
// take the end of the readable bytes and refuse to step past it.
#ifndef TROX_CODEC_TROXWIRE_INT_H
#define TROX_CODEC_TROXWIRE_INT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace trox_codec {

using u8p = uint8_t*;
using cu8p = const uint8_t*;

inline u8p U(char* p) { return reinterpret_cast<u8p>(p); }
inline cu8p U(const char* p) { return reinterpret_cast<cu8p>(p); }

// ---- fixed-width big-endian -------------------------------------------------
// Whole-word loads and stores with a byte swap; every access stays within the
// bytes named.

inline void put16(u8p p, uint16_t v) {
  v = __builtin_bswap16(v);
  std::memcpy(p, &v, 2);
}
inline void put32(u8p p, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline void put64(u8p p, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}
// The low n bytes (0..8) of v, big-endian, in at most two overlapping stores
// that both write the bytes they share with the same values.
inline void putN(u8p p, uint64_t v, unsigned n) {
  if (n >= 4) {
    put32(p, uint32_t(v >> (8 * (n - 4))));
    put32(p + n - 4, uint32_t(v));
  } else if (n >= 2) {
    put16(p, uint16_t(v >> (8 * (n - 2))));
    put16(p + n - 2, uint16_t(v));
  } else if (n == 1) {
    *p = uint8_t(v);
  }
}
inline uint16_t get16(cu8p p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return __builtin_bswap16(v);
}
inline uint32_t get32(cu8p p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
// n bytes (0..8) big-endian, read in at most two overlapping loads of the
// n bytes themselves (never a byte past them).
inline uint64_t getN(cu8p p, unsigned n) {
  if (n >= 4) return (uint64_t(get32(p)) << (8 * (n - 4))) | get32(p + n - 4);
  if (n >= 2) return (uint32_t(get16(p)) << (8 * (n - 2))) | get16(p + n - 2);
  return n ? *p : 0;
}
// n bytes (0..8) of two's complement, sign-extended.
inline int64_t getSignedN(cu8p p, unsigned n) {
  if (n == 0) return 0;
  const unsigned shift = 64 - 8 * n;
  return int64_t(getN(p, n) << shift) >> shift;
}

// ---- length forms -----------------------------------------------------------

constexpr uint32_t kLen15Max = 0x7FFF;
constexpr uint32_t kLen16Max = 0xFFFF;
constexpr uint32_t kCount30Max = 0x3FFFFFFF;

inline unsigned len15Size(uint32_t v) { return v < 0x80 ? 1 : 2; }
inline unsigned len16Size(uint32_t v) { return v < 0xFE ? 1 : 3; }
inline unsigned count30Size(uint32_t v) { return v < 0x40 ? 1 : v < 0x4000 ? 2 : v < 0x400000 ? 3 : 4; }

// Writers return the position after the length; the value must be in range.
inline u8p putLen15(u8p p, uint32_t v) {
  if (v < 0x80) {
    *p = uint8_t(v);
    return p + 1;
  }
  p[0] = uint8_t(0x80 | (v >> 8));
  p[1] = uint8_t(v);
  return p + 2;
}
inline u8p putLen16(u8p p, uint32_t v) {
  if (v < 0xFE) {
    *p = uint8_t(v);
    return p + 1;
  }
  p[0] = 0xFE;
  put16(p + 1, uint16_t(v));
  return p + 3;
}
inline u8p putCount30(u8p p, uint32_t v) {
  static const uint8_t kMark[] = {0x00, 0x80, 0x40, 0xC0};
  unsigned n = count30Size(v);
  putN(p, v, n);
  p[0] |= kMark[n - 1];
  return p + n;
}

// Readers advance p past the length and return false (p unchanged) when the
// length itself runs past end.
inline bool getLen8(cu8p& p, cu8p end, uint32_t& v) {
  if (end - p < 1) return false;
  v = *p++;
  return true;
}
inline bool getLen15(cu8p& p, cu8p end, uint32_t& v) {
  if (end - p < 1) return false;
  if (!(p[0] & 0x80)) {
    v = *p++;
    return true;
  }
  if (end - p < 2) return false;
  v = (uint32_t(p[0] & 0x7F) << 8) | p[1];
  p += 2;
  return true;
}
inline bool getLen16(cu8p& p, cu8p end, uint32_t& v) {
  if (end - p < 1) return false;
  if (p[0] < 0xFE) {
    v = *p++;
    return true;
  }
  if (end - p < 3) return false;
  v = get16(p + 1);
  p += 3;
  return true;
}
inline bool getCount30(cu8p& p, cu8p end, uint32_t& v) {
  if (end - p < 1) return false;
  static const unsigned kSize[] = {1, 3, 2, 4};  // by the top two bits 00, 01, 10, 11
  unsigned n = kSize[p[0] >> 6];
  if (end - p < std::ptrdiff_t(n)) return false;
  v = uint32_t(getN(p, n)) & (kCount30Max >> (8 * (4 - n)));
  p += n;
  return true;
}
// A length followed by that many bytes, all before end.
template <bool (*GetLen)(cu8p&, cu8p, uint32_t&)>
inline bool getSized(cu8p& p, cu8p end, cu8p& bytes, uint32_t& length) {
  cu8p q = p;
  uint32_t n;
  if (!GetLen(q, end, n) || uint64_t(end - q) < n) return false;
  bytes = q;
  length = n;
  p = q + n;
  return true;
}

inline std::ptrdiff_t room(const char* cur, const char* end) { return end - cur; }

// Copies n bytes. Names and short strings, the bulk of what an entry holds,
// are moved with two overlapping fixed-size copies that compile to plain
// loads and stores instead of a library call; longer runs take memcpy.
inline void copyBytesTo(void* to, const void* from, size_t n) {
  auto* d = static_cast<unsigned char*>(to);
  auto* s = static_cast<const unsigned char*>(from);
  if (n > 16) {
    std::memcpy(d, s, n);
  } else if (n >= 8) {
    std::memcpy(d, s, 8);
    std::memcpy(d + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(d, s, 4);
    std::memcpy(d + n - 4, s + n - 4, 4);
  } else if (n >= 2) {
    std::memcpy(d, s, 2);
    std::memcpy(d + n - 2, s + n - 2, 2);
  } else if (n == 1) {
    *d = *s;
  }
}

// Copies n bytes, n at most 32, with no library call: the copy of the short
// names and strings of the entry encoders' one-pass form, which then need
// not save registers around a call.
inline void copyUpTo32(void* to, const void* from, size_t n) {
  auto* d = static_cast<unsigned char*>(to);
  auto* s = static_cast<const unsigned char*>(from);
  if (n > 16) {
    std::memcpy(d, s, 16);
    std::memcpy(d + n - 16, s + n - 16, 16);
  } else {
    copyBytesTo(d, s, n);
  }
}

}  // namespace trox_codec

#endif
