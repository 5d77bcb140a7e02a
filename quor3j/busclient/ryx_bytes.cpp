// Big-endian access at any alignment. Integers and floats are swapped to the
// host's order; IP ports and addresses stay in network order.
#include "busclient/ryx_int.h"

#include <cstring>

namespace {

inline void beRead(const void *src, void *dst, size_t n) {
  const unsigned char *s = static_cast<const unsigned char *>(src);
  unsigned char *d = static_cast<unsigned char *>(dst);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  std::memcpy(d, s, n);
#else
  for (size_t i = 0; i < n; ++i) d[i] = s[n - 1 - i];
#endif
}

}  // namespace

extern "C" {

int16_t ryx_get_i16(const void *p) {
  int16_t v;
  beRead(p, &v, 2);
  return v;
}
uint16_t ryx_get_u16(const void *p) {
  uint16_t v;
  beRead(p, &v, 2);
  return v;
}
int32_t ryx_get_i32(const void *p) {
  int32_t v;
  beRead(p, &v, 4);
  return v;
}
uint32_t ryx_get_u32(const void *p) {
  uint32_t v;
  beRead(p, &v, 4);
  return v;
}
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
void ryx_set_i16(void *p, int16_t v) { beRead(&v, p, 2); }
void ryx_set_u16(void *p, uint16_t v) { beRead(&v, p, 2); }
void ryx_set_i32(void *p, int32_t v) { beRead(&v, p, 4); }
void ryx_set_u32(void *p, uint32_t v) { beRead(&v, p, 4); }
void ryx_set_ipport(void *p, uint16_t v) { std::memcpy(p, &v, 2); }
void ryx_set_ipaddr(void *p, uint32_t v) { std::memcpy(p, &v, 4); }

void ryx_decode_i16(const void *src, void *dst) { beRead(src, dst, 2); }
void ryx_decode_i32(const void *src, void *dst) { beRead(src, dst, 4); }
void ryx_decode_i64(const void *src, void *dst) { beRead(src, dst, 8); }
void ryx_encode_i16(void *dst, const void *src) { beRead(src, dst, 2); }
void ryx_encode_i32(void *dst, const void *src) { beRead(src, dst, 4); }
void ryx_encode_i64(void *dst, const void *src) { beRead(src, dst, 8); }
void ryx_decode_f32(const void *src, void *dst) { beRead(src, dst, 4); }
void ryx_decode_f64(const void *src, void *dst) { beRead(src, dst, 8); }
void ryx_encode_f32(void *dst, const void *src) { beRead(src, dst, 4); }
void ryx_encode_f64(void *dst, const void *src) { beRead(src, dst, 8); }
void ryx_decode_ipport(const void *src, void *dst) { std::memcpy(dst, src, 2); }
void ryx_decode_ipaddr(const void *src, void *dst) { std::memcpy(dst, src, 4); }
void ryx_encode_ipport(void *dst, const void *src) { std::memcpy(dst, src, 2); }
void ryx_encode_ipaddr(void *dst, const void *src) { std::memcpy(dst, src, 4); }

}  // extern "C"
