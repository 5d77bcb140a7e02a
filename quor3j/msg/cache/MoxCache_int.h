// Internals shared by the cache's files: values in their wire form, slot
// words and widths, and the depth limit of nested images.
#ifndef QUOR3J_MSG_CACHE_MOXCACHE_INT_H
#define QUOR3J_MSG_CACHE_MOXCACHE_INT_H

#include <cstdint>
#include <cstring>

#include "msg/MoxMsg.h"
#include "msg/MoxMsgNest_int.h"
#include "msg/cache/MoxCache.h"

namespace moxcache_int {

// Bits 30-31 of a record's kind-and-name word (kind 1 is moxcache::kKindPelk).
constexpr uint32_t kRidKForm = 0;
constexpr uint32_t kNameMask = 0x3FFFFFFFu;
// Largest record image: sizes and offsets are 16 bits.
constexpr uint32_t kMaxRecordSize = 65535;

// Deepest nesting of a native image, of an update merged into one and of an
// extraction; the layout refuses deeper messages, and the merge and the
// extraction answer code 1 beyond it.
constexpr uint32_t kMaxDepth = moxmsg_nest::kMaxDepth;

inline void StoreBE(char* out, uint32_t n, unsigned long long v) {
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t shift = 8 * (n - 1 - i);
    out[i] = static_cast<char>(shift < 64 ? (v >> shift) & 0xFF : 0);
  }
}

// One scalar from its host form to its wire form (big-endian).
inline void ScalarToWire(char* out, MoxMsg_type type, uint32_t size, const char* host) {
  switch (type) {
    case MOXMSG_BOOLEAN:
    case MOXMSG_INT:
    case MOXMSG_UINT: {
      unsigned long long v = 0;
      if (Ordered_GetUInt(host, size, v) == 0) {
        StoreBE(out, size, v);
        return;
      }
      break;
    }
    case MOXMSG_REAL:
      if (size == 4) {
        uint32_t bits;
        std::memcpy(&bits, host, 4);
        StoreBE(out, 4, bits);
        return;
      }
      if (size == 8) {
        unsigned long long bits;
        std::memcpy(&bits, host, 8);
        StoreBE(out, 8, bits);
        return;
      }
      break;
    default:
      break;
  }
  std::memcpy(out, host, size);  // IPDATA is held in network order already
}

// A value (or hint) as it travels: scalars big-endian, ARRAY elements each
// big-endian, bytes as they are.
inline void ValueToWire(char* out, MoxMsg_type type, uint32_t size, const void* value,
                        MoxMsg_type elementType, uint32_t elementSize) {
  if (size == 0) return;
  const char* in = static_cast<const char*>(value);
  if (in == nullptr) {
    std::memset(out, 0, size);
    return;
  }
  switch (type) {
    case MOXMSG_BOOLEAN:
    case MOXMSG_INT:
    case MOXMSG_UINT:
    case MOXMSG_REAL:
    case MOXMSG_IPDATA:
      ScalarToWire(out, type, size, in);
      return;
    case MOXMSG_ARRAY: {
      const uint32_t count = elementSize ? size / elementSize : 0;
      for (uint32_t i = 0; i < count; ++i)
        ScalarToWire(out + size_t(i) * elementSize, elementType, elementSize,
                     in + size_t(i) * elementSize);
      std::memset(out + size_t(count) * elementSize, 0, size - size_t(count) * elementSize);
      return;
    }
    default:
      std::memcpy(out, in, size);
      return;
  }
}

inline bool IsScalar(MoxMsg_type t) {
  return t == MOXMSG_BOOLEAN || t == MOXMSG_INT || t == MOXMSG_UINT || t == MOXMSG_REAL ||
         t == MOXMSG_IPDATA;
}

// True when an ARRAY's elements in their wire form (as ValueToWire writes
// them) equal the bytes at slot.
inline bool ArrayEqualsWire(const char* slot, uint32_t size, const void* value,
                            MoxMsg_type elementType, uint32_t elementSize) {
  const char* in = static_cast<const char*>(value);
  const uint32_t count = in && elementSize ? size / elementSize : 0;
  char one[8];
  for (uint32_t i = 0; i < count; ++i) {
    const char* element = in + size_t(i) * elementSize;
    const char* wire = element;
    if (elementSize <= sizeof one) {
      ScalarToWire(one, elementType, elementSize, element);
      wire = one;
    }
    if (std::memcmp(wire, slot + size_t(i) * elementSize, elementSize) != 0) return false;
  }
  for (uint64_t i = uint64_t(count) * elementSize; i < size; ++i)
    if (slot[i] != 0) return false;
  return true;
}

inline void PutWord(char*& at, uint32_t v) {
  std::memcpy(at, &v, sizeof v);  // host byte order
  at += sizeof v;
}

inline uint32_t GetWord(const char* at) {
  uint32_t v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

inline void SetWord(char* at, uint32_t v) { std::memcpy(at, &v, sizeof v); }

// Bytes a field's slot takes after its word: the value, then the hint, but
// for an ARRAY or PARTIAL field, whose slot holds the value alone.
inline uint64_t SlotValueBytes(const MoxCacheFid& f) {
  const bool bare = f.type == MOXMSG_ARRAY || f.type == MOXMSG_PARTIAL;
  return uint64_t(f.size) + (bare ? 0 : f.hintSize);
}

}  // namespace moxcache_int

#endif  // QUOR3J_MSG_CACHE_MOXCACHE_INT_H
