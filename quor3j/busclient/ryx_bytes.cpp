// Big-endian access at any alignment. Integers and floats are swapped to the
// host's order; IP ports and addresses stay in network order.
#include "busclient/ryx_int.h"
#include "mox/MoxBytes.h"

#include <cstring>

namespace {

// Going through memcpy lets the caller's address have any alignment; a cast pointer would need
// that of T. Exactly sizeof(T) bytes are written, so T must be as wide as the value.
template <typename T>
void copyOut(void *dst, T v) {
  std::memcpy(dst, &v, sizeof v);
}
template <typename T>
T copyIn(const void *src) {
  T v;
  std::memcpy(&v, src, sizeof v);
  return v;
}

}  // namespace

extern "C" {

int16_t ryx_get_i16(const void *p) { return mox_be::LoadI16(p); }
uint16_t ryx_get_u16(const void *p) { return mox_be::LoadU16(p); }
int32_t ryx_get_i32(const void *p) { return mox_be::LoadI32(p); }
uint32_t ryx_get_u32(const void *p) { return mox_be::LoadU32(p); }
// The bytes are copied as they lie, ready for a socket address. On a little-endian host the bytes
// 1F 90 (port 8080) give 0x901F here, while ryx_get_u16 gives 0x1F90.
uint16_t ryx_get_ipport(const void *p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t ryx_get_ipaddr(const void *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void ryx_set_i16(void *p, int16_t v) { mox_be::StoreI16(p, v); }
void ryx_set_u16(void *p, uint16_t v) { mox_be::StoreU16(p, v); }
void ryx_set_i32(void *p, int32_t v) { mox_be::StoreI32(p, v); }
void ryx_set_u32(void *p, uint32_t v) { mox_be::StoreU32(p, v); }
void ryx_set_ipport(void *p, uint16_t v) { std::memcpy(p, &v, 2); }
void ryx_set_ipaddr(void *p, uint32_t v) { std::memcpy(p, &v, 4); }

// Values of 2, 4 and 8 bytes in their host representation at dst or src.
void ryx_decode_i16(const void *src, void *dst) { copyOut(dst, mox_be::LoadU16(src)); }
void ryx_decode_i32(const void *src, void *dst) { copyOut(dst, mox_be::LoadU32(src)); }
void ryx_decode_i64(const void *src, void *dst) { copyOut(dst, mox_be::LoadU64(src)); }
// The destination comes first in the encoders but second in the decoders; both are untyped
// pointers, so the compiler does not notice a swap.
void ryx_encode_i16(void *dst, const void *src) { mox_be::StoreU16(dst, copyIn<uint16_t>(src)); }
void ryx_encode_i32(void *dst, const void *src) { mox_be::StoreU32(dst, copyIn<uint32_t>(src)); }
void ryx_encode_i64(void *dst, const void *src) { mox_be::StoreU64(dst, copyIn<uint64_t>(src)); }
// Floats travel as bit patterns in integers of the same width, so no conversion or rounding takes
// place and NaN bits survive. 1.0f is 3F 80 00 00 on the wire.
void ryx_decode_f32(const void *src, void *dst) { copyOut(dst, mox_be::LoadU32(src)); }
void ryx_decode_f64(const void *src, void *dst) { copyOut(dst, mox_be::LoadU64(src)); }
void ryx_encode_f32(void *dst, const void *src) { mox_be::StoreU32(dst, copyIn<uint32_t>(src)); }
void ryx_encode_f64(void *dst, const void *src) { mox_be::StoreU64(dst, copyIn<uint64_t>(src)); }
// With no swap to do, decoding and encoding of ports and addresses are the same copy and differ
// only in the order of their arguments.
void ryx_decode_ipport(const void *src, void *dst) { std::memcpy(dst, src, 2); }
void ryx_decode_ipaddr(const void *src, void *dst) { std::memcpy(dst, src, 4); }
void ryx_encode_ipport(void *dst, const void *src) { std::memcpy(dst, src, 2); }
void ryx_encode_ipaddr(void *dst, const void *src) { std::memcpy(dst, src, 4); }

}  // extern "C"
