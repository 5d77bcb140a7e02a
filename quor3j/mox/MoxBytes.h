// Big-endian loads and stores at any alignment, shared by every reader and
// writer of the wire formats of this module (message format, bus client).
// Header only: each access is one word-sized copy and, on little-endian hosts,
// one byte swap.
#ifndef QUOR3J_MOX_MOXBYTES_H
#define QUOR3J_MOX_MOXBYTES_H

#include <cstdint>
#include <cstring>

namespace mox_be {

inline uint16_t Swap(uint16_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return __builtin_bswap16(v);
#else
  return v;
#endif
}
inline uint32_t Swap(uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return __builtin_bswap32(v);
#else
  return v;
#endif
}
inline uint64_t Swap(uint64_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return __builtin_bswap64(v);
#else
  return v;
#endif
}

inline uint16_t LoadU16(const void* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return Swap(v);
}
inline uint32_t LoadU32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return Swap(v);
}
inline uint64_t LoadU64(const void* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return Swap(v);
}
inline int16_t LoadI16(const void* p) { return static_cast<int16_t>(LoadU16(p)); }
inline int32_t LoadI32(const void* p) { return static_cast<int32_t>(LoadU32(p)); }

inline void StoreU16(void* p, uint16_t v) {
  v = Swap(v);
  std::memcpy(p, &v, 2);
}
inline void StoreU32(void* p, uint32_t v) {
  v = Swap(v);
  std::memcpy(p, &v, 4);
}
inline void StoreU64(void* p, uint64_t v) {
  v = Swap(v);
  std::memcpy(p, &v, 8);
}
inline void StoreI16(void* p, int16_t v) { StoreU16(p, static_cast<uint16_t>(v)); }
inline void StoreI32(void* p, int32_t v) { StoreU32(p, static_cast<uint32_t>(v)); }

// An unsigned value of n bytes (0 to 8), most significant byte first.
inline uint64_t Load(const void* p, uint32_t n) {
  switch (n) {
    case 1: return *static_cast<const unsigned char*>(p);
    case 2: return LoadU16(p);
    case 4: return LoadU32(p);
    case 8: return LoadU64(p);
    default: {
      const unsigned char* b = static_cast<const unsigned char*>(p);
      uint64_t v = 0;
      for (uint32_t i = 0; i < n && i < 8; ++i) v = (v << 8) | b[i];
      return v;
    }
  }
}
// The low n bytes (0 to 8) of v, most significant byte first.
inline void Store(void* p, uint32_t n, uint64_t v) {
  switch (n) {
    case 1: *static_cast<unsigned char*>(p) = static_cast<unsigned char>(v); return;
    case 2: StoreU16(p, static_cast<uint16_t>(v)); return;
    case 4: StoreU32(p, static_cast<uint32_t>(v)); return;
    case 8: StoreU64(p, v); return;
    default: {
      unsigned char* b = static_cast<unsigned char*>(p);
      for (uint32_t i = n; i-- > 0;) {
        b[i] = static_cast<unsigned char>(v);
        v >>= 8;
      }
    }
  }
}

}  // namespace mox_be

#endif  // QUOR3J_MOX_MOXBYTES_H
