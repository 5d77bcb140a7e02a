// Input of the cache fuzz targets: records of a kind byte, a big-endian u16
// length and that many bytes of one message.
#ifndef FUZZ_XAQ_XAQ_FUZZ_RECORDS_H
#define FUZZ_XAQ_XAQ_FUZZ_RECORDS_H

#include <cstddef>
#include <cstdint>

namespace xaq_fuzz {

struct Record {
  uint8_t kind;
  const uint8_t *data;
  uint32_t length;
};

// The next record, or false at the end (a short tail is read as far as it goes).
inline bool Next(const uint8_t **p, size_t *left, Record *r) {
  if (*left < 3) return false;
  r->kind = (*p)[0];
  uint32_t n = uint32_t((*p)[1]) << 8 | (*p)[2];
  *p += 3;
  *left -= 3;
  if (n > *left) n = uint32_t(*left);
  r->data = *p;
  r->length = n;
  *p += n;
  *left -= n;
  return true;
}

}  // namespace xaq_fuzz

#endif
