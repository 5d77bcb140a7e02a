// Primitive values on the wire: the entry, set and raw encoders, the skip
// operations, the decoders, and the data type table that dispatches them.
#include <array>
#include <type_traits>
#include <cstring>

#include "codec/troxDataTypes_int.h"
#include "codec/troxEntryValue_int.h"
#include "codec/troxPrimitive.h"

namespace trox_codec {
namespace {

// ---- contents ---------------------------------------------------------------
// A content writer puts a value's bytes (at most kMaxContent) into out and
// returns their number, or a failure code.

constexpr unsigned kMaxContent = 9;
using ContentFn = int (*)(uint8_t* out, const void* value);

bool fitsSigned(int64_t v, unsigned bytes) { return signedLength(v) <= bytes; }
unsigned minimalLength(int64_t v) { return signedLength(v); }
unsigned minimalLength(uint64_t v) { return unsignedLength(v); }
unsigned minimalLength(uint16_t v) { return v < 256 ? 1 : 2; }

// Integers in the fewest bytes (entry forms of INT, UINT and ENUM).
template <typename T>
int minimalInteger(uint8_t* out, const void* value) {
  const T v = *static_cast<const T*>(value);
  const unsigned n = minimalLength(v);
  putN(out, uint64_t(v), n);
  return int(n);
}
// Integers in exactly N bytes; with Check, a value that does not fit is refused.
template <typename T, unsigned N, bool Check>
int fixedInteger(uint8_t* out, const void* value) {
  const T v = *static_cast<const T*>(value);
  if (Check && minimalLength(v) > N) return TROX_RET_OUT_OF_RANGE;
  putN(out, uint64_t(v), N);
  return int(N);
}

// Floats and doubles as their IEEE bits.
template <typename Bits>
int floating(uint8_t* out, const void* value) {
  Bits bits;
  std::memcpy(&bits, value, sizeof bits);
  putN(out, bits, sizeof bits);
  return int(sizeof bits);
}

// REAL: nothing for a blank, else the hint and the value in the fewest bytes.
int realMinimal(uint8_t* out, const void* value) {
  const TroxReal& r = *static_cast<const TroxReal*>(value);
  if (r.isBlank) return 0;
  if (r.hint > 30) return TROX_RET_BAD_DATA;
  out[0] = r.hint;
  return 1 + minimalInteger<int64_t>(out + 1, &r.value);
}

// REAL_4RB and REAL_8RB: the top two bits of the first byte select the
// number of value bytes; a blank is 0x20 alone.
template <bool Wide>
int realRB(uint8_t* out, const void* value) {
  const TroxReal& r = *static_cast<const TroxReal*>(value);
  if (!Wide && !fitsSigned(r.value, 4)) return TROX_RET_OUT_OF_RANGE;
  if (r.isBlank) {
    out[0] = 0x20;
    return 1;
  }
  if (r.hint > 30) return TROX_RET_BAD_DATA;
  static const unsigned kNarrow[] = {1, 2, 3, 4};
  static const unsigned kWide[] = {2, 4, 6, 8};
  const unsigned* sizes = Wide ? kWide : kNarrow;
  unsigned cls = 0;
  while (cls < 3 && !fitsSigned(r.value, sizes[cls])) ++cls;
  out[0] = uint8_t(r.hint | (cls << 6));
  putN(out + 1, uint64_t(r.value), sizes[cls]);
  return int(1 + sizes[cls]);
}
// The raw form of every real: REAL_8RB without its size bits.
int realRaw(uint8_t* out, const void* value) {
  const int n = realRB<true>(out, value);
  if (n > 0) out[0] &= 0x3F;
  return n;
}

unsigned timeLength(const TroxTime& t) {
  if (t.second == 0 && t.millisecond == 0) return 2;
  if (t.millisecond == 0) return 3;
  return 5;
}
void putTime(uint8_t* out, const TroxTime& t, unsigned n) {
  out[0] = t.hour;
  out[1] = t.minute;
  if (n >= 3) out[2] = t.second;
  if (n == 5) put16(out + 3, t.millisecond);
}
void putDate(uint8_t* out, const TroxDate& d) {
  out[0] = d.day;
  out[1] = d.month;
  put16(out + 2, d.year);
}

int dateContent(uint8_t* out, const void* value) {
  putDate(out, *static_cast<const TroxDate*>(value));
  return 4;
}
// A time in N bytes, or (N 0) in the fewest its fields allow.
template <unsigned N>
int timeContent(uint8_t* out, const void* value) {
  const TroxTime& t = *static_cast<const TroxTime*>(value);
  const unsigned n = N ? N : timeLength(t);
  putTime(out, t, n);
  return int(n);
}
template <unsigned N>
int dateTimeContent(uint8_t* out, const void* value) {
  const TroxDateTime& dt = *static_cast<const TroxDateTime*>(value);
  putDate(out, dt.date);
  return 4 + timeContent<N ? N - 4 : 0>(out + 4, &dt.time);
}

constexpr uint8_t kQosTimelinessMax = 7;
constexpr uint8_t kQosRateMax = 15;
constexpr uint8_t kStreamStateMax = 31;
constexpr uint8_t kDataStateMax = 7;

int qosContent(uint8_t* out, const void* value) {
  const TroxQos& q = *static_cast<const TroxQos*>(value);
  if (q.timeliness == 0 || q.rate == 0) return TROX_RET_BAD_DATA;
  // Timeliness has the top 3 bits of the byte and rate the 4 below them: a
  // larger value would spill into its neighbour.
  if (q.timeliness > kQosTimelinessMax || q.rate > kQosRateMax) return TROX_RET_BAD_DATA;
  uint8_t* p = out;
  *p++ = uint8_t((q.timeliness << 5) | (q.rate << 1) | (q.dynamic & 1));
  if (q.timeliness > 2) {
    put16(p, q.timeInfo);
    p += 2;
  }
  if (q.rate > 2) {
    put16(p, q.rateInfo);
    p += 2;
  }
  return int(p - out);
}

bool haveRoom(const TroxEncodeIterator* iter, std::ptrdiff_t n) { return room(iter->curPos, iter->endPos) >= n; }

// Writes a value's content, after a one-byte length with Prefix, when Room
// bytes are left (Room 0: as many as are written). Nothing is written on
// failure.
//
// With room for the longest content the value is written in place: no
// content writer writes a byte before it has accepted the value, so a
// refused value leaves the buffer as it was. Writing into a scratch array and
// copying it would read back narrow stores with a wide load, which stalls
// the store buffer on every entry.
template <ContentFn Content, unsigned Room, bool Prefix>
int emit(TroxEncodeIterator* iter, const void* value) {
  static_assert(Room <= kMaxContent + 1, "the in-place path must cover every room check");
  if (haveRoom(iter, kMaxContent + 1)) {
    u8p p = U(iter->curPos);
    const int n = Content(p + (Prefix ? 1 : 0), value);
    if (n < 0) return n;
    if (Prefix) *p = uint8_t(n);
    iter->curPos = reinterpret_cast<char*>(p + (Prefix ? 1 : 0) + n);
    return TROX_RET_SUCCESS;
  }
  uint8_t content[kMaxContent];
  const int n = Content(content, value);
  if (n < 0) return n;
  const std::ptrdiff_t need = Room ? Room : n + (Prefix ? 1 : 0);
  if (!haveRoom(iter, need)) return TROX_RET_NO_ROOM;
  u8p p = U(iter->curPos);
  if (Prefix) *p++ = uint8_t(n);
  std::memcpy(p, content, size_t(n));
  iter->curPos = reinterpret_cast<char*>(p + n);
  return TROX_RET_SUCCESS;
}

// ---- states, buffers and strings -----------------------------------------------

bool encodingMapKey(const TroxEncodeIterator* iter) {
  return iter->level >= 0 && iter->level < TROX_ITER_MAX_LEVELS && iter->levels[iter->level].state == kStMapKey;
}

// Content of a state: flags, code, the text with its len15 length.
int stateCheck(const TroxState& s) {
  if (s.streamState == 0) return TROX_RET_BAD_DATA;
  // Stream state has the top 5 bits of the byte and data state the low 3.
  if (s.streamState > kStreamStateMax || s.dataState > kDataStateMax) return TROX_RET_BAD_DATA;
  if (s.text.length > kLen15Max) return TROX_RET_DATA_TOO_LONG;
  return TROX_RET_SUCCESS;
}
uint32_t stateLength(const TroxState& s) { return 2 + len15Size(s.text.length) + s.text.length; }

// The length prefix of a state is len16, the length form every entry and
// item decoder reads, so states with long texts read back whole; a map key
// takes len15, the form the map entry decoder reads keys with.
template <bool Prefix>
int stateForm(TroxEncodeIterator* iter, const void* value) {
  const TroxState& s = *static_cast<const TroxState*>(value);
  if (const int ret = stateCheck(s)) return ret;
  const uint32_t n = stateLength(s);
  const bool key = Prefix && encodingMapKey(iter);
  if (key && n > kLen15Max) return TROX_RET_DATA_TOO_LONG;
  const unsigned prefix = !Prefix ? 0 : key ? len15Size(n) : len16Size(n);
  if (!haveRoom(iter, std::ptrdiff_t(prefix) + n)) return TROX_RET_NO_ROOM;
  u8p p = U(iter->curPos);
  if (Prefix) p = key ? putLen15(p, n) : putLen16(p, n);
  p[0] = uint8_t((s.streamState << 3) | s.dataState);
  p[1] = s.code;
  p = putLen15(p + 2, s.text.length);
  copyBytesTo(p, s.text.data, s.text.length);
  iter->curPos = reinterpret_cast<char*>(p + s.text.length);
  return TROX_RET_SUCCESS;
}

// Buffers, strings and pre-encoded arrays: len16 and the bytes (len15 while
// a map key is being encoded).
int bufferForm(TroxEncodeIterator* iter, const void* value) {
  const TroxBufferPair& b = *static_cast<const TroxBufferPair*>(value);
  const bool key = encodingMapKey(iter);
  if (b.length > (key ? kLen15Max : kLen16Max)) return TROX_RET_DATA_TOO_LONG;
  const unsigned prefix = key ? len15Size(b.length) : len16Size(b.length);
  if (!haveRoom(iter, std::ptrdiff_t(prefix) + b.length)) return TROX_RET_NO_ROOM;
  u8p p = key ? putLen15(U(iter->curPos), b.length) : putLen16(U(iter->curPos), b.length);
  copyBytesTo(p, b.data, b.length);
  iter->curPos = reinterpret_cast<char*>(p + b.length);
  return TROX_RET_SUCCESS;
}

// ---- the encoders of the table -------------------------------------------------
// Entry forms check the room their type asks for; set and raw forms the
// bytes they write.

constexpr EncodeFn encInt = emit<minimalInteger<int64_t>, 9, true>;
constexpr EncodeFn encUInt = emit<minimalInteger<uint64_t>, 9, true>;
constexpr EncodeFn encFloat = emit<floating<uint32_t>, 5, true>;
constexpr EncodeFn encDouble = emit<floating<uint64_t>, 9, true>;
constexpr EncodeFn encReal = emit<realMinimal, 10, true>;
constexpr EncodeFn encDate = emit<dateContent, 5, true>;
constexpr EncodeFn encTime = emit<timeContent<0>, 6, true>;
constexpr EncodeFn encDateTime = emit<dateTimeContent<0>, 10, true>;
constexpr EncodeFn encQos = emit<qosContent, 0, true>;
constexpr EncodeFn encEnum = emit<minimalInteger<uint16_t>, 3, true>;

template <typename T, unsigned N>
constexpr EncodeFn encFixed = emit<fixedInteger<T, N, true>, 0, false>;
template <typename T, unsigned N>
constexpr EncodeFn rawFixed = emit<fixedInteger<T, N, false>, 0, false>;
constexpr EncodeFn encFloat4 = emit<floating<uint32_t>, 0, false>;
constexpr EncodeFn encDouble8 = emit<floating<uint64_t>, 0, false>;
template <bool Wide>
constexpr EncodeFn encRealRB = emit<realRB<Wide>, 0, false>;
constexpr EncodeFn rawReal = emit<realRaw, 0, false>;
constexpr EncodeFn encDate4 = emit<dateContent, 0, false>;
template <unsigned N>
constexpr EncodeFn encTimeN = emit<timeContent<N>, 0, false>;
template <unsigned N>
constexpr EncodeFn encDateTimeN = emit<dateTimeContent<N>, 0, false>;
constexpr EncodeFn rawQos = emit<qosContent, 0, false>;
constexpr EncodeFn rawTime = emit<timeContent<0>, 0, false>;
constexpr EncodeFn rawDateTime = emit<dateTimeContent<0>, 0, false>;
constexpr EncodeFn encState = stateForm<true>;
constexpr EncodeFn rawState = stateForm<false>;
constexpr EncodeFn encBuffer = bufferForm;

// ---- skip operations ---------------------------------------------------------

template <bool (*GetLen)(cu8p&, cu8p, uint32_t&)>
int skipPrefixed(TroxDecodeIterator* iter, TroxBufferPair* span) {
  cu8p p, end, bytes;
  skipBounds(iter, p, end);
  uint32_t n;
  if (!p || !getSized<GetLen>(p, end, bytes, n)) return TROX_RET_TRUNCATED;
  span->length = n;
  span->data = const_cast<char*>(reinterpret_cast<const char*>(bytes));
  iter->levels[iter->level].nextEntryPos = reinterpret_cast<const char*>(p);
  return TROX_RET_SUCCESS;
}

int skipExactly(TroxDecodeIterator* iter, TroxBufferPair* span, uint32_t n) {
  cu8p p, end;
  skipBounds(iter, p, end);
  if (!p || end - p < std::ptrdiff_t(n)) return TROX_RET_TRUNCATED;
  span->length = n;
  span->data = const_cast<char*>(reinterpret_cast<const char*>(p));
  iter->levels[iter->level].nextEntryPos = reinterpret_cast<const char*>(p + n);
  return TROX_RET_SUCCESS;
}

template <unsigned N>
int skipFixed(TroxDecodeIterator* iter, TroxBufferPair* span) {
  return skipExactly(iter, span, N);
}

template <bool Wide>
int skipRealRB(TroxDecodeIterator* iter, TroxBufferPair* span) {
  cu8p p, end;
  skipBounds(iter, p, end);
  if (!p || end - p < 1) return TROX_RET_TRUNCATED;
  static const uint32_t kNarrow[] = {2, 3, 4, 5};
  static const uint32_t kWide[] = {3, 5, 7, 9};
  const uint32_t n = p[0] == 0x20 ? 1 : (Wide ? kWide : kNarrow)[p[0] >> 6];
  return skipExactly(iter, span, n);
}

// ---- decoders ----------------------------------------------------------------
// Each reads the bytes from the current position to the end recorded for the
// next deeper level. Table is the data type table's variant: there only a
// zero-length value is blank, and buffers never are.

// The bytes of a value that are blank when there are none: -26 when the
// position is off, 15 for no bytes, else 0.
int valueBytes(const TroxDecodeIterator* iter, cu8p& p, uint32_t& n) {
  if (!primitiveBytes(iter, p, n)) return TROX_RET_TRUNCATED;
  return n == 0 ? TROX_RET_BLANK : TROX_RET_SUCCESS;
}

// INT, UINT and ENUM: 1 to MaxBytes bytes, sign-extended for INT.
template <typename T, unsigned MaxBytes, bool Table>
int decInteger(TroxDecodeIterator* iter, void* out) {
  cu8p p;
  uint32_t n;
  if (const int ret = valueBytes(iter, p, n)) return ret;
  if (n > MaxBytes) return TROX_RET_TRUNCATED;
  *static_cast<T*>(out) = T(std::is_signed<T>::value ? uint64_t(getSignedN(p, n)) : getN(p, n));
  return TROX_RET_SUCCESS;
}
template <bool Table>
constexpr DecodeFn decInt = decInteger<int64_t, 8, Table>;
template <bool Table>
constexpr DecodeFn decUInt = decInteger<uint64_t, 8, Table>;
template <bool Table>
constexpr DecodeFn decEnum = decInteger<uint16_t, 2, Table>;

// FLOAT and DOUBLE: exactly their IEEE bits.
template <typename Bits, bool Table>
int decFloating(TroxDecodeIterator* iter, void* out) {
  cu8p p;
  uint32_t n;
  if (const int ret = valueBytes(iter, p, n)) return ret;
  if (n != sizeof(Bits)) return TROX_RET_TRUNCATED;
  const Bits bits = Bits(getN(p, n));
  std::memcpy(out, &bits, sizeof bits);
  return TROX_RET_SUCCESS;
}
template <bool Table>
constexpr DecodeFn decFloat = decFloating<uint32_t, Table>;
template <bool Table>
constexpr DecodeFn decDouble = decFloating<uint64_t, Table>;

template <bool Table>
int decReal(TroxDecodeIterator* iter, void* out) {
  cu8p p;
  uint32_t n;
  if (!primitiveBytes(iter, p, n)) return TROX_RET_TRUNCATED;
  if (n > 9) return TROX_RET_BAD_DATA;
  TroxReal& r = *static_cast<TroxReal*>(out);
  if (n <= 1) {
    r.isBlank = 1;
    r.hint = 0;
    r.value = 0;
    return n == 0 ? TROX_RET_BLANK : TROX_RET_SUCCESS;
  }
  r.hint = p[0] & 0x1F;
  r.isBlank = (p[0] >> 5) & 1;
  r.value = getSignedN(p + 1, n - 1);
  return TROX_RET_SUCCESS;
}

TroxDate readDate(cu8p p) { return TroxDate{p[0], p[1], get16(p + 2)}; }
bool dateIsZero(const TroxDate& d) { return d.day == 0 && d.month == 0 && d.year == 0; }
bool timeIsBlank(const TroxTime& t) {
  return t.hour == 255 && t.minute == 255 && t.second == 255 && t.millisecond == 0xFFFF;
}
constexpr TroxTime kBlankTime = {255, 255, 255, 0xFFFF};

// Time content of 2, 3 or 5 bytes; the parts a short form leaves out are
// blank when every part present is blank, else 0.
bool readTime(cu8p p, uint32_t n, TroxTime& t) {
  if (n != 2 && n != 3 && n != 5) return false;
  t.hour = p[0];
  t.minute = p[1];
  bool blank = t.hour == 255 && t.minute == 255;
  if (n >= 3) {
    t.second = p[2];
    blank = blank && t.second == 255;
  } else {
    t.second = blank ? 255 : 0;
  }
  if (n == 5)
    t.millisecond = get16(p + 3);
  else
    t.millisecond = blank ? 0xFFFF : 0;
  return true;
}

template <bool Table>
int decDate(TroxDecodeIterator* iter, void* out) {
  cu8p p;
  uint32_t n;
  if (!primitiveBytes(iter, p, n)) return TROX_RET_TRUNCATED;
  TroxDate& d = *static_cast<TroxDate*>(out);
  if (n == 0) {
    d = TroxDate{};
    return TROX_RET_BLANK;
  }
  if (n != 4) return TROX_RET_TRUNCATED;
  d = readDate(p);
  return (!Table && dateIsZero(d)) ? TROX_RET_BLANK : TROX_RET_SUCCESS;
}

template <bool Table>
int decTime(TroxDecodeIterator* iter, void* out) {
  cu8p p;
  uint32_t n;
  if (!primitiveBytes(iter, p, n)) return TROX_RET_TRUNCATED;
  TroxTime& t = *static_cast<TroxTime*>(out);
  if (n == 0) {
    t = kBlankTime;
    return TROX_RET_BLANK;
  }
  TroxTime v;
  if (!readTime(p, n, v)) return TROX_RET_TRUNCATED;
  t = v;
  return (!Table && timeIsBlank(t)) ? TROX_RET_BLANK : TROX_RET_SUCCESS;
}

template <bool Table>
int decDateTime(TroxDecodeIterator* iter, void* out) {
  cu8p p;
  uint32_t n;
  if (!primitiveBytes(iter, p, n)) return TROX_RET_TRUNCATED;
  TroxDateTime& dt = *static_cast<TroxDateTime*>(out);
  if (n == 0) {
    dt.date = TroxDate{};
    dt.time = kBlankTime;
    return TROX_RET_BLANK;
  }
  TroxTime t;
  if (n < 6 || !readTime(p + 4, n - 4, t)) return TROX_RET_TRUNCATED;
  dt.date = readDate(p);
  dt.time = t;
  return (!Table && dateIsZero(dt.date) && timeIsBlank(t)) ? TROX_RET_BLANK : TROX_RET_SUCCESS;
}

// The first byte announces time and rate info; data that does not hold them
// is refused.
template <bool Table>
int decQos(TroxDecodeIterator* iter, void* out) {
  cu8p p;
  uint32_t n;
  if (const int ret = valueBytes(iter, p, n)) return ret;
  TroxQos q{};
  q.timeliness = p[0] >> 5;
  q.rate = (p[0] >> 1) & 0x0F;
  q.dynamic = p[0] & 1;
  uint32_t at = 1;
  if (q.timeliness > 2) {
    if (n < at + 2) return TROX_RET_TRUNCATED;
    q.timeInfo = get16(p + at);
    at += 2;
  }
  if (q.rate > 2) {
    if (n < at + 2) return TROX_RET_TRUNCATED;
    q.rateInfo = get16(p + at);
  }
  *static_cast<TroxQos*>(out) = q;
  return TROX_RET_SUCCESS;
}

template <bool Table>
int decState(TroxDecodeIterator* iter, void* out) {
  cu8p p;
  uint32_t n;
  if (const int ret = valueBytes(iter, p, n)) return ret;
  if (n < 3) return TROX_RET_TRUNCATED;
  cu8p q = p + 2, text;
  uint32_t textLength;
  if (!getSized<getLen15>(q, p + n, text, textLength)) return TROX_RET_TRUNCATED;
  TroxState& s = *static_cast<TroxState*>(out);
  s.streamState = p[0] >> 3;
  s.dataState = p[0] & 0x07;
  s.code = p[1];
  s.text.length = textLength;
  s.text.data = textLength ? const_cast<char*>(reinterpret_cast<const char*>(text)) : nullptr;
  return TROX_RET_SUCCESS;
}

template <bool Table>
int decBuffer(TroxDecodeIterator* iter, void* out) {
  cu8p p;
  uint32_t n;
  if (!primitiveBytes(iter, p, n)) return TROX_RET_TRUNCATED;
  TroxBufferPair& b = *static_cast<TroxBufferPair*>(out);
  b.length = n;
  b.data = n ? const_cast<char*>(reinterpret_cast<const char*>(p)) : nullptr;
  return (!Table && n == 0) ? TROX_RET_BLANK : TROX_RET_SUCCESS;
}

// ---- the data type table -----------------------------------------------------

constexpr unsigned kBitsSkipOnly = 0;

struct Row {
  uint8_t code;
  uint8_t base;
  uint8_t maxSize;
  uint32_t bits;
  EncodeFn encode;
  SkipFn skip;
  EncodeFn raw;
  DecodeFn decode;
  const char* name;
};

constexpr SkipFn kLen8 = skipPrefixed<getLen8>;
constexpr SkipFn kLen16 = skipPrefixed<getLen16>;

constexpr Row kRows[] = {
    {TROX_DT_UNKNOWN, TROX_DT_UNKNOWN, 0, 0, nullptr, nullptr, nullptr, nullptr, "TROX_DT_UNKNOWN"},
    {1, TROX_DT_INT, 0, kBitsSkipOnly, nullptr, kLen8, nullptr, nullptr, nullptr},
    {2, TROX_DT_UINT, 0, kBitsSkipOnly, nullptr, kLen8, nullptr, nullptr, nullptr},
    {TROX_DT_INT, TROX_DT_INT, 9, 9, encInt, kLen8, rawFixed<int64_t, 8>, decInt<true>, "TROX_DT_INT"},
    {TROX_DT_UINT, TROX_DT_UINT, 9, 9, encUInt, kLen8, rawFixed<uint64_t, 8>, decUInt<true>, "TROX_DT_UINT"},
    {TROX_DT_FLOAT, TROX_DT_FLOAT, 5, 5, encFloat, kLen8, encFloat4, decFloat<true>, "TROX_DT_FLOAT"},
    {TROX_DT_DOUBLE, TROX_DT_DOUBLE, 9, 5, encDouble, kLen8, encDouble8, decDouble<true>, "TROX_DT_DOUBLE"},
    {7, TROX_DT_REAL, 0, kBitsSkipOnly, nullptr, kLen8, nullptr, nullptr, nullptr},
    {TROX_DT_REAL, TROX_DT_REAL, 10, 9, encReal, kLen8, rawReal, decReal<true>, "TROX_DT_REAL"},
    {TROX_DT_DATE, TROX_DT_DATE, 5, 5, encDate, kLen8, encDate4, decDate<true>, "TROX_DT_DATE"},
    {TROX_DT_TIME, TROX_DT_TIME, 6, 5, encTime, kLen8, rawTime, decTime<true>, "TROX_DT_TIME"},
    {TROX_DT_DATETIME, TROX_DT_DATETIME, 10, 5, encDateTime, kLen8, rawDateTime, decDateTime<true>,
     "TROX_DT_DATETIME"},
    {TROX_DT_QOS, TROX_DT_QOS, 6, 9, encQos, kLen8, rawQos, decQos<true>, "TROX_DT_QOS"},
    {TROX_DT_STATE, TROX_DT_STATE, 255, 3, encState, kLen16, rawState, decState<true>, "TROX_DT_STATE"},
    {TROX_DT_ENUM, TROX_DT_ENUM, 3, 5, encEnum, kLen16, (rawFixed<uint16_t, 2>), decEnum<true>, "TROX_DT_ENUM"},
    {TROX_DT_ARRAY, TROX_DT_ARRAY, 255, 3, encBuffer, kLen16, nullptr, nullptr, "TROX_DT_ARRAY"},
    {TROX_DT_BUFFER, TROX_DT_BUFFER, 255, 3, encBuffer, kLen16, nullptr, decBuffer<true>, "TROX_DT_BUFFER"},
    {TROX_DT_ASCII_STRING, TROX_DT_ASCII_STRING, 255, 3, encBuffer, kLen16, nullptr, decBuffer<true>,
     "TROX_DT_ASCII_STRING"},
    {TROX_DT_UTF8_STRING, TROX_DT_UTF8_STRING, 255, 3, encBuffer, kLen16, nullptr, decBuffer<true>,
     "TROX_DT_UTF8_STRING"},
    {TROX_DT_VARNEX_STRING, TROX_DT_VARNEX_STRING, 255, 3, encBuffer, kLen16, nullptr, decBuffer<true>,
     "TROX_DT_VARNEX_STRING"},
    {TROX_DT_INT_1, TROX_DT_INT, 1, 5, encFixed<int64_t, 1>, skipFixed<1>, rawFixed<int64_t, 1>, decInt<true>, "TROX_DT_INT_1"},
    {TROX_DT_UINT_1, TROX_DT_UINT, 1, 5, encFixed<uint64_t, 1>, skipFixed<1>, rawFixed<uint64_t, 1>, decUInt<true>, "TROX_DT_UINT_1"},
    {TROX_DT_INT_2, TROX_DT_INT, 2, 5, encFixed<int64_t, 2>, skipFixed<2>, rawFixed<int64_t, 2>, decInt<true>, "TROX_DT_INT_2"},
    {TROX_DT_UINT_2, TROX_DT_UINT, 2, 5, encFixed<uint64_t, 2>, skipFixed<2>, rawFixed<uint64_t, 2>, decUInt<true>, "TROX_DT_UINT_2"},
    {TROX_DT_INT_4, TROX_DT_INT, 4, 5, encFixed<int64_t, 4>, skipFixed<4>, rawFixed<int64_t, 4>, decInt<true>, "TROX_DT_INT_4"},
    {TROX_DT_UINT_4, TROX_DT_UINT, 4, 5, encFixed<uint64_t, 4>, skipFixed<4>, rawFixed<uint64_t, 4>, decUInt<true>, "TROX_DT_UINT_4"},
    {TROX_DT_INT_8, TROX_DT_INT, 8, 5, encFixed<int64_t, 8>, skipFixed<8>, rawFixed<int64_t, 8>, decInt<true>, "TROX_DT_INT_8"},
    {TROX_DT_UINT_8, TROX_DT_UINT, 8, 5, encFixed<uint64_t, 8>, skipFixed<8>, rawFixed<uint64_t, 8>, decUInt<true>, "TROX_DT_UINT_8"},
    {TROX_DT_FLOAT_4, TROX_DT_FLOAT, 4, 5, encFloat4, skipFixed<4>, encFloat4, decFloat<true>, "TROX_DT_FLOAT_4"},
    {TROX_DT_DOUBLE_8, TROX_DT_DOUBLE, 8, 5, encDouble8, skipFixed<8>, encDouble8, decDouble<true>,
     "TROX_DT_DOUBLE_8"},
    {TROX_DT_REAL_4RB, TROX_DT_REAL, 5, 9, encRealRB<false>, skipRealRB<false>, rawReal, decReal<true>,
     "TROX_DT_REAL_4RB"},
    {TROX_DT_REAL_8RB, TROX_DT_REAL, 9, 9, encRealRB<true>, skipRealRB<true>, rawReal, decReal<true>,
     "TROX_DT_REAL_8RB"},
    {TROX_DT_DATE_4, TROX_DT_DATE, 4, 5, encDate4, skipFixed<4>, encDate4, decDate<true>, "TROX_DT_DATE_4"},
    {TROX_DT_TIME_3, TROX_DT_TIME, 3, 5, encTimeN<3>, skipFixed<3>, encTimeN<3>, decTime<true>, "TROX_DT_TIME_3"},
    {TROX_DT_TIME_5, TROX_DT_TIME, 5, 5, encTimeN<5>, skipFixed<5>, encTimeN<5>, decTime<true>, "TROX_DT_TIME_5"},
    {TROX_DT_DATETIME_7, TROX_DT_DATETIME, 7, 5, encDateTimeN<7>, skipFixed<7>, encDateTimeN<7>,
     decDateTime<true>, "TROX_DT_DATETIME_7"},
    {TROX_DT_DATETIME_9, TROX_DT_DATETIME, 9, 5, encDateTimeN<9>, skipFixed<9>, encDateTimeN<9>,
     decDateTime<true>, "TROX_DT_DATETIME_9"},
    {TROX_DT_NO_DATA, TROX_DT_NO_DATA, 255, 1, nullptr, nullptr, nullptr, nullptr, "TROX_DT_NO_DATA"},
    {TROX_DT_OPAQUE, TROX_DT_OPAQUE, 255, 1, nullptr, kLen16, nullptr, nullptr, "TROX_DT_OPAQUE"},
    {TROX_DT_XML, TROX_DT_XML, 255, 1, nullptr, kLen16, nullptr, nullptr, "TROX_DT_XML"},
    {TROX_DT_FIELD_LIST, TROX_DT_FIELD_LIST, 255, 1, nullptr, kLen16, nullptr, nullptr, "TROX_DT_FIELD_LIST"},
    {TROX_DT_ELEMENT_LIST, TROX_DT_ELEMENT_LIST, 255, 1, nullptr, kLen16, nullptr, nullptr,
     "TROX_DT_ELEMENT_LIST"},
    {TROX_DT_ANSI_PAGE, TROX_DT_ANSI_PAGE, 255, 1, nullptr, kLen16, nullptr, nullptr, "TROX_DT_ANSI_PAGE"},
    {TROX_DT_FILTER_LIST, TROX_DT_FILTER_LIST, 255, 1, nullptr, kLen16, nullptr, nullptr, "TROX_DT_FILTER_LIST"},
    {TROX_DT_VECTOR, TROX_DT_VECTOR, 255, 1, nullptr, kLen16, nullptr, nullptr, "TROX_DT_VECTOR"},
    {TROX_DT_MAP, TROX_DT_MAP, 255, 1, nullptr, kLen16, nullptr, nullptr, "TROX_DT_MAP"},
    {TROX_DT_SERIES, TROX_DT_SERIES, 255, 1, nullptr, kLen16, nullptr, nullptr, "TROX_DT_SERIES"},
    {139, 139, 255, 1, nullptr, kLen16, nullptr, nullptr, nullptr},
    {140, 140, 255, 1, nullptr, kLen16, nullptr, nullptr, nullptr},
    {TROX_DT_MSG, TROX_DT_MSG, 255, 1, nullptr, kLen16, nullptr, nullptr, "TROX_DT_MSG"},
};

constexpr std::array<TroxDataTypeInfo, 256> buildTable() {
  std::array<TroxDataTypeInfo, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    t[i] = TroxDataTypeInfo{};
    t[i].dataType = uint8_t(i);
    t[i].baseType = uint8_t(i);
  }
  for (const Row& r : kRows) {
    TroxDataTypeInfo& row = t[r.code];
    row.baseType = r.base;
    row.maxSize = r.maxSize;
    row.bits = r.bits;
    row.encode = r.encode;
    row.skip = r.skip;
    row.encodeRaw = r.raw;
    row.decode = r.decode;
    row.name = r.name;
  }
  return t;
}


// Fixed-length array items, indexed by primitive type x 10 + item length.
struct FixedCell {
  uint8_t type;
  EncodeFn encode;
};
constexpr unsigned kFixedTypes = 20;
constexpr unsigned kFixedLengths = 10;

constexpr std::array<FixedCell, kFixedTypes * kFixedLengths> buildFixedTable() {
  std::array<FixedCell, kFixedTypes * kFixedLengths> t{};
  auto set = [&t](unsigned type, unsigned length, uint8_t fixedType, EncodeFn fn) {
    t[type * kFixedLengths + length] = FixedCell{fixedType, fn};
  };
  for (const Row& r : kRows) {
    if (r.code >= kFixedTypes || r.bits == 0 || r.code == TROX_DT_ARRAY) continue;
    // Length 0: every item carries its own length.
    set(r.code, 0, r.code, r.encode);
  }
  set(TROX_DT_INT, 1, TROX_DT_INT_1, encFixed<int64_t, 1>);
  set(TROX_DT_INT, 2, TROX_DT_INT_2, encFixed<int64_t, 2>);
  set(TROX_DT_INT, 4, TROX_DT_INT_4, encFixed<int64_t, 4>);
  set(TROX_DT_INT, 8, TROX_DT_INT_8, encFixed<int64_t, 8>);
  set(TROX_DT_UINT, 1, TROX_DT_UINT_1, encFixed<uint64_t, 1>);
  set(TROX_DT_UINT, 2, TROX_DT_UINT_2, encFixed<uint64_t, 2>);
  set(TROX_DT_UINT, 4, TROX_DT_UINT_4, encFixed<uint64_t, 4>);
  set(TROX_DT_UINT, 8, TROX_DT_UINT_8, encFixed<uint64_t, 8>);
  set(TROX_DT_FLOAT, 4, TROX_DT_FLOAT_4, encFloat4);
  set(TROX_DT_DOUBLE, 8, TROX_DT_DOUBLE_8, encDouble8);
  set(TROX_DT_DATE, 4, TROX_DT_DATE_4, encDate4);
  set(TROX_DT_TIME, 3, TROX_DT_TIME_3, encTimeN<3>);
  set(TROX_DT_TIME, 5, TROX_DT_TIME_5, encTimeN<5>);
  set(TROX_DT_DATETIME, 7, TROX_DT_DATETIME_7, encDateTimeN<7>);
  set(TROX_DT_DATETIME, 9, TROX_DT_DATETIME_9, encDateTimeN<9>);
  set(TROX_DT_ENUM, 1, 0, encFixed<uint16_t, 1>);
  set(TROX_DT_ENUM, 2, 0, encFixed<uint16_t, 2>);
  return t;
}

constexpr auto kFixed = buildFixedTable();

}  // namespace

constexpr std::array<TroxDataTypeInfo, 256> kTypeTable = buildTable();

namespace {
constexpr std::array<uint8_t, 256> buildBaseTypes() {
  std::array<uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) t[i] = kTypeTable[i].baseType;
  return t;
}
}  // namespace

constexpr std::array<uint8_t, 256> kBaseTypes = buildBaseTypes();

int encodeEntryValue(TroxEncodeIterator* iter, uint8_t dataType, const void* value) {
  // The types market data carries in nearly every entry are dispatched by a
  // switch, so their encoders are inlined here; the rest go through the table.
  switch (dataType) {
    case TROX_DT_INT:
      return encInt(iter, value);
    case TROX_DT_UINT:
      return encUInt(iter, value);
    case TROX_DT_REAL:
      return encReal(iter, value);
    case TROX_DT_DATETIME:
      return encDateTime(iter, value);
    case TROX_DT_ASCII_STRING:
    case TROX_DT_UTF8_STRING:
    case TROX_DT_BUFFER:
      return encBuffer(iter, value);
    default:
      return typeInfo(dataType).encode(iter, value);
  }
}

uint8_t fixedItemType(uint8_t primitiveType, unsigned itemLength) {
  if (primitiveType >= kFixedTypes || itemLength >= kFixedLengths) return 0;
  return kFixed[primitiveType * kFixedLengths + itemLength].type;
}

EncodeFn fixedItemEncoder(uint8_t primitiveType, unsigned itemLength) {
  if (primitiveType >= kFixedTypes || itemLength >= kFixedLengths) return nullptr;
  return kFixed[primitiveType * kFixedLengths + itemLength].encode;
}

// The blank of a value written without its own length: a zero length for
// the primitives, the blank set forms of reals, dates and times.
int encodeBlankSetForm(TroxEncodeIterator* iter, uint8_t dataType) {
  static const uint8_t kFF[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  static const uint8_t kZero[4] = {0, 0, 0, 0};
  uint8_t bytes[9];
  unsigned n;
  if (dataType < 64) {
    bytes[0] = 0;
    n = 1;
  } else {
    switch (dataType) {
      case TROX_DT_REAL_4RB:
      case TROX_DT_REAL_8RB:
        bytes[0] = 0x20;
        n = 1;
        break;
      case TROX_DT_DATE_4:
        std::memcpy(bytes, kZero, 4);
        n = 4;
        break;
      case TROX_DT_TIME_3:
      case TROX_DT_TIME_5:
        n = dataType == TROX_DT_TIME_3 ? 3 : 5;
        std::memcpy(bytes, kFF, n);
        break;
      case TROX_DT_DATETIME_7:
      case TROX_DT_DATETIME_9:
        n = dataType == TROX_DT_DATETIME_7 ? 7 : 9;
        std::memcpy(bytes, kZero, 4);
        std::memcpy(bytes + 4, kFF, n - 4);
        break;
      default:
        return TROX_RET_BAD_ARGUMENT;
    }
  }
  if (!haveRoom(iter, n)) return TROX_RET_NO_ROOM;
  std::memcpy(iter->curPos, bytes, n);
  iter->curPos += n;
  return TROX_RET_SUCCESS;
}

}  // namespace trox_codec

using namespace trox_codec;

extern "C" {

int troxDecodeInt(TroxDecodeIterator* iter, int64_t* value) { return decInt<false>(iter, value); }
int troxDecodeUInt(TroxDecodeIterator* iter, uint64_t* value) { return decUInt<false>(iter, value); }
int troxDecodeFloat(TroxDecodeIterator* iter, float* value) { return decFloat<false>(iter, value); }
int troxDecodeDouble(TroxDecodeIterator* iter, double* value) { return decDouble<false>(iter, value); }
int troxDecodeReal(TroxDecodeIterator* iter, TroxReal* value) { return decReal<false>(iter, value); }
int troxDecodeDate(TroxDecodeIterator* iter, TroxDate* value) { return decDate<false>(iter, value); }
int troxDecodeTime(TroxDecodeIterator* iter, TroxTime* value) { return decTime<false>(iter, value); }
int troxDecodeDateTime(TroxDecodeIterator* iter, TroxDateTime* value) { return decDateTime<false>(iter, value); }
int troxDecodeQos(TroxDecodeIterator* iter, TroxQos* value) { return decQos<false>(iter, value); }
int troxDecodeState(TroxDecodeIterator* iter, TroxState* value) { return decState<false>(iter, value); }
int troxDecodeEnum(TroxDecodeIterator* iter, uint16_t* value) { return decEnum<false>(iter, value); }
int troxDecodeBuffer(TroxDecodeIterator* iter, TroxBufferPair* value) { return decBuffer<false>(iter, value); }

}  // extern "C"
