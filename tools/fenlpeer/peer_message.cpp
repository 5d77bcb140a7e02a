/*
 * Builds test messages from a sequence number and verifies them by recomputing the body's CRC, not
 * by regenerating the pattern.
 */
#include "peer_message.h"

namespace fenlpeer {

namespace {

struct Table {
  uint32_t v[256];
  Table() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Entry 128 shifts down to 1 in seven steps, and the eighth turns it into 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      v[i] = c;
    }
  }
};

const Table &table() {
  static const Table t;
  return t;
}

void put32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

uint32_t get32(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

uint32_t crc32(const uint8_t *p, size_t n) {
  const Table &t = table();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = t.v[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

size_t messageSize(uint32_t seq, size_t min, size_t max) {
  const uint64_t span = uint64_t(max - min) + 1;
  // The 64-bit product cannot wrap. With sizes 10 to 2985, message 1 gets 10 + 7919 % 2976 = 1977
  // bytes.
  return min + size_t((uint64_t(seq) * 7919u) % span);
}

void buildMessage(uint32_t seq, uint8_t *out, size_t n) {
  put32(out, seq);
  uint32_t x = seq * 2654435761u + 1;
  for (size_t i = kHeader; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = uint8_t(x >> 16);
  }
  // Must come after the loop, since the CRC covers the pattern bytes.
  put32(out + 4, crc32(out + kHeader, n - kHeader));
}

Check checkMessage(const uint8_t *p, size_t n, uint32_t *seq) {
  if (n >= 4) *seq = get32(p);
  // Without this return, n - kHeader would wrap to a huge length below 8 bytes.
  if (n < kHeader) return kShort;
  return crc32(p + kHeader, n - kHeader) == get32(p + 4) ? kGood : kBadCrc;
}

}  // namespace fenlpeer
