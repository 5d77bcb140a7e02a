// The entry forms (a one-byte length and the content) of the values market
// data carries in nearly every entry, as inline writers for the entry
// encoders' short path. Each writes exactly the bytes the data type table's
// encoder writes for the same value.
#ifndef TROX_CODEC_TROXENTRYVALUE_INT_H
#define TROX_CODEC_TROXENTRYVALUE_INT_H

#include "codec/troxPrimitive.h"
#include "codec/troxWire_int.h"

namespace trox_codec {

// Fewest bytes of two's complement that keep the sign of v: the significant
// bits of v (of ~v when negative) and a sign bit, rounded up to bytes.
inline unsigned signedLength(int64_t v) {
  const uint64_t u = uint64_t(v ^ (v >> 63));
  const unsigned bits = u ? 65 - unsigned(__builtin_clzll(u)) : 1;
  return (bits + 7) / 8;
}
inline unsigned unsignedLength(uint64_t v) { return v ? (71 - unsigned(__builtin_clzll(v))) / 8 : 1; }

// The longest entry form a fixed-size writer below produces: a length and
// nine bytes of content (a real's hint and eight value bytes; a date and a
// five-byte time).
constexpr unsigned kMaxFixedEntryValue = 10;

// Writers take the position of the length byte, need kMaxFixedEntryValue
// bytes of room there and return the position after the value.
inline u8p putUIntEntry(u8p p, uint64_t v) {
  const unsigned n = unsignedLength(v);
  *p = uint8_t(n);
  putN(p + 1, v, n);
  return p + 1 + n;
}
inline u8p putIntEntry(u8p p, int64_t v) {
  const unsigned n = signedLength(v);
  *p = uint8_t(n);
  putN(p + 1, uint64_t(v), n);
  return p + 1 + n;
}
// A blank real has no content; none is written for a hint above 30 (the
// caller refuses it).
inline u8p putRealEntry(u8p p, const TroxReal& r) {
  if (r.isBlank) {
    *p = 0;
    return p + 1;
  }
  const unsigned n = signedLength(r.value);
  p[0] = uint8_t(n + 1);
  p[1] = r.hint;
  putN(p + 2, uint64_t(r.value), n);
  return p + 2 + n;
}
// The date, then the time in 2, 3 or 5 bytes: seconds when there are
// seconds or milliseconds, milliseconds when there are some.
inline u8p putDateTimeEntry(u8p p, const TroxDateTime& dt) {
  const TroxTime& t = dt.time;
  const unsigned n = (t.second == 0 && t.millisecond == 0) ? 2 : t.millisecond == 0 ? 3 : 5;
  p[0] = uint8_t(4 + n);
  p[1] = dt.date.day;
  p[2] = dt.date.month;
  put16(p + 3, dt.date.year);
  p[5] = t.hour;
  p[6] = t.minute;
  if (n >= 3) p[7] = t.second;
  if (n == 5) put16(p + 8, t.millisecond);
  return p + 5 + n;
}

}  // namespace trox_codec

#endif
