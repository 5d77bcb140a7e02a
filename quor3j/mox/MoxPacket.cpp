/*
 * Reads and writes numbers in packet buffers byte by byte, so neither the alignment of the pointer
 * nor the byte order of the host matters. Integers and floating-point values all pass through
 * get_be and set_be, the latter by way of their bit patterns, while ports and addresses are copied
 * as they lie. Buffer sizes are not checked: the caller must provide as many bytes as the type is
 * wide. The setters return the pointer they were given, not the position after the field.
 */
#include "mox/MoxPacket.h"

#include <cstdio>
#include <cstring>

#include "mox/MoxOutput.h"

namespace {

// Bytes 12 34 (hex) give 0x12, then 0x12 << 8 | 0x34 = 0x1234. n may be at most 8, or the first
// bytes are shifted out.
uint64_t get_be(const void* p, int n) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[i];
  return v;
}

void* set_be(void* p, uint64_t v, int n) {
  unsigned char* b = static_cast<unsigned char*>(p);
  // Fills from the last byte backwards, because the low byte of v belongs at the end.
  for (int i = n - 1; i >= 0; --i) {
    b[i] = static_cast<unsigned char>(v & 0xff);
    v >>= 8;
  }
  return p;
}

// The bit pattern is moved with memcpy, since reading it through a cast pointer would break the
// aliasing rules.
float f32_of(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

double f64_of(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

uint32_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

uint64_t bits_of(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

}  // namespace

int8_t zok_get_i8(const void* p) { return static_cast<int8_t>(get_be(p, 1)); }
uint8_t zok_get_u8(const void* p) { return static_cast<uint8_t>(get_be(p, 1)); }
// The narrowing cast restores the sign: bytes FF FE give 0xFFFE, which becomes -2.
int16_t zok_get_i16(const void* p) { return static_cast<int16_t>(get_be(p, 2)); }
uint16_t zok_get_u16(const void* p) { return static_cast<uint16_t>(get_be(p, 2)); }
int32_t zok_get_i32(const void* p) { return static_cast<int32_t>(get_be(p, 4)); }
uint32_t zok_get_u32(const void* p) { return static_cast<uint32_t>(get_be(p, 4)); }
float zok_get_f32(const void* p) { return f32_of(static_cast<uint32_t>(get_be(p, 4))); }
double zok_get_f64(const void* p) { return f64_of(get_be(p, 8)); }

// No byte swap, as a socket address already holds the port in network order. For bytes 1F 90 a
// little-endian host gets 0x901F here, but 8080 from zok_get_u16.
uint16_t zok_get_ipport(const void* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint32_t zok_get_ipaddr(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void* zok_set_i8(void* p, int8_t v) { return set_be(p, static_cast<uint8_t>(v), 1); }
void* zok_set_u8(void* p, uint8_t v) { return set_be(p, v, 1); }
void* zok_set_i16(void* p, int16_t v) { return set_be(p, static_cast<uint16_t>(v), 2); }
void* zok_set_u16(void* p, uint16_t v) { return set_be(p, v, 2); }
void* zok_set_i32(void* p, int32_t v) { return set_be(p, static_cast<uint32_t>(v), 4); }
void* zok_set_u32(void* p, uint32_t v) { return set_be(p, v, 4); }
void* zok_set_f32(void* p, float v) { return set_be(p, bits_of(v), 4); }
void* zok_set_f64(void* p, double v) { return set_be(p, bits_of(v), 8); }

void* zok_set_ipport(void* p, uint16_t v) {
  std::memcpy(p, &v, sizeof v);
  return p;
}

void* zok_set_ipaddr(void* p, uint32_t v) {
  std::memcpy(p, &v, sizeof v);
  return p;
}

// These are second names for the zok_ functions, so they too use network order, and "long" is 4
// bytes on every platform.
int16_t get_unaligned_short(const void* p) { return zok_get_i16(p); }
int32_t get_unaligned_long(const void* p) { return zok_get_i32(p); }
float get_unaligned_float(const void* p) { return zok_get_f32(p); }
double get_unaligned_double(const void* p) { return zok_get_f64(p); }
void* set_unaligned_short(void* p, int16_t v) { return zok_set_i16(p, v); }
void* set_unaligned_long(void* p, int32_t v) { return zok_set_i32(p, v); }
void* set_unaligned_float(void* p, float v) { return zok_set_f32(p, v); }
void* set_unaligned_double(void* p, double v) { return zok_set_f64(p, v); }

void _moxPacketPrintRaw(const char* title, const unsigned char* data, int size) {
  MoxOutput.Err("-------------------- %s, %d bytes --------------------\n", title ? title : "",
                size);
  if (!data) return;
  // One line per call, so that lines of other threads fall between whole lines.
  for (int off = 0; off < size; off += 20) {
    // A full row needs 9 characters for the offset and 63 for the bytes, well within the buffer.
    char line[128];
    int n = std::snprintf(line, sizeof line, "%6d:  ", off);
    int count = (size - off < 20) ? size - off : 20;
    for (int i = 0; i < count; ++i) {
      bool group_end = (i % 4 == 3);
      // The last byte of a full row gets no trailing blanks. Elsewhere a blank follows each byte
      // and a second one closes each group of four.
      if (count == 20 && i == 19)
        n += std::snprintf(line + n, sizeof line - n, "%2x", data[off + i]);
      else
        n += std::snprintf(line + n, sizeof line - n, group_end ? "%2x  " : "%2x ", data[off + i]);
    }
    MoxOutput.Err("%s\n", line);
  }
}
