// Type names and printed widths, big-endian and machine-order access at any
// alignment, and the value conversion matrix.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "msg/MoxMsg.h"
#include "mox/MoxString.h"

using namespace moxmsg;

// ---------------------------------------------------------------------------
// Type names and widths

namespace {
// The order has to follow the numeric values of MoxMsg_type: TypeStr indexes with the type and
// StrType turns the index back into one.
const char* const kTypeNames[] = {"NODATA", "MESSAGE", "STRING", "OPAQUE",  "BOOLEAN", "INT",
                                  "UINT",   "REAL",    "ARRAY",  "PARTIAL", "IPDATA"};
}

const char* MoxMsg::TypeStr(MoxMsg_type type) {
  // As an unsigned number a negative value becomes a large one, so a single comparison covers both
  // ends.
  const uint32_t t = static_cast<uint32_t>(type);
  return t <= MOXMSG_IPDATA ? kTypeNames[t] : "<unknown>";
}

// The match is exact, including case. Null and unknown text give MOXMSG_NODATA, the same answer as
// for "NODATA" itself.
MoxMsg_type MoxMsg::StrType(const char* text) {
  if (!text) return MOXMSG_NODATA;
  for (uint32_t t = 0; t <= MOXMSG_IPDATA; ++t)
    if (std::strcmp(text, kTypeNames[t]) == 0) return static_cast<MoxMsg_type>(t);
  return MOXMSG_NODATA;
}

// Gives the bytes a value may need as text, NUL included, or -1 if it has no text form. Convert
// demands this much room before it writes text, whatever the actual value is.
int MoxMsg::StrBytes(MoxMsg_type type, uint32_t size) {
  switch (type) {
    case MOXMSG_STRING:
    case MOXMSG_OPAQUE:
    case MOXMSG_PARTIAL:
      // The size is returned as an int, so one above 0x7FFFFFFF cannot be expressed and counts as
      // having no width.
      return size > 0x7FFFFFFFu ? -1 : static_cast<int>(size);
    case MOXMSG_BOOLEAN:
      // "False" and its NUL.
      return 6;
    case MOXMSG_INT:
    case MOXMSG_UINT:
      switch (size) {
        // The longest text is "-128" with its NUL; in the same way 2 bytes need 7 for "-32768" and
        // 4 bytes need 12 for "-2147483648".
        case 1: return 5;
        case 2: return 7;
        case 4: return 12;
        case 8: return 22;
        default: return -1;
      }
    case MOXMSG_REAL:
      return size == 4 ? 16 : size == 8 ? 25 : -1;
    case MOXMSG_IPDATA:
      // Four or eight hex digits and the NUL.
      return size == 2 ? 5 : size == 4 ? 9 : -1;
    default:
      return -1;
  }
}

// ---------------------------------------------------------------------------
// Big-endian access, byte by byte

namespace {
// Shifting byte by byte gives the same result on any machine and at any alignment. The bytes 01 2C
// give 1, then 0x12C, which is 300. n may be at most 8.
inline unsigned long long BE(const char* p, int n) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
  unsigned long long v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[i];
  return v;
}
// Fills from the last byte backwards and drops whatever does not fit in n bytes: 300 in two bytes
// is stored as 01 2C, in one byte as 2C.
inline void SetBE(char* p, int n, unsigned long long v) {
  for (int i = n; i-- > 0;) {
    p[i] = static_cast<char>(static_cast<unsigned char>(v));
    v >>= 8;
  }
}
}  // namespace

uint8_t MoxMsg::GetU8(const char* p) { return static_cast<uint8_t>(BE(p, 1)); }
// The cast to the signed type of the same width brings the sign back: byte FF becomes -1.
int8_t MoxMsg::GetI8(const char* p) { return static_cast<int8_t>(BE(p, 1)); }
uint16_t MoxMsg::GetU16(const char* p) { return static_cast<uint16_t>(BE(p, 2)); }
int16_t MoxMsg::GetI16(const char* p) { return static_cast<int16_t>(BE(p, 2)); }
uint32_t MoxMsg::GetU32(const char* p) { return static_cast<uint32_t>(BE(p, 4)); }
int32_t MoxMsg::GetI32(const char* p) { return static_cast<int32_t>(BE(p, 4)); }
unsigned long long MoxMsg::GetU64(const char* p) { return BE(p, 8); }
long long MoxMsg::GetI64(const char* p) { return static_cast<long long>(BE(p, 8)); }
float MoxMsg::GetF32(const char* p) {
  uint32_t bits = static_cast<uint32_t>(BE(p, 4));
  float f;
  // Copying the bits keeps the float exactly as sent and avoids reading an integer through a float
  // pointer.
  std::memcpy(&f, &bits, 4);
  return f;
}
double MoxMsg::GetF64(const char* p) {
  unsigned long long bits = BE(p, 8);
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}
uint16_t MoxMsg::GetIpPort(const char* p) { return static_cast<uint16_t>(BE(p, 2)); }
uint32_t MoxMsg::GetIpAddr(const char* p) { return static_cast<uint32_t>(BE(p, 4)); }

void MoxMsg::SetU8(char* p, uint8_t v) { SetBE(p, 1, v); }
void MoxMsg::SetI8(char* p, int8_t v) { SetBE(p, 1, static_cast<uint8_t>(v)); }
void MoxMsg::SetU16(char* p, uint16_t v) { SetBE(p, 2, v); }
void MoxMsg::SetI16(char* p, int16_t v) { SetBE(p, 2, static_cast<uint16_t>(v)); }
void MoxMsg::SetU32(char* p, uint32_t v) { SetBE(p, 4, v); }
void MoxMsg::SetI32(char* p, int32_t v) { SetBE(p, 4, static_cast<uint32_t>(v)); }
void MoxMsg::SetU64(char* p, unsigned long long v) { SetBE(p, 8, v); }
void MoxMsg::SetI64(char* p, long long v) { SetBE(p, 8, static_cast<unsigned long long>(v)); }
void MoxMsg::SetF32(char* p, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  SetBE(p, 4, bits);
}
void MoxMsg::SetF64(char* p, double v) {
  unsigned long long bits;
  std::memcpy(&bits, &v, 8);
  SetBE(p, 8, bits);
}
void MoxMsg::SetIpPort(char* p, uint16_t v) { SetBE(p, 2, v); }
void MoxMsg::SetIpAddr(char* p, uint32_t v) { SetBE(p, 4, v); }

// ---------------------------------------------------------------------------
// Machine-order access (memcpy: no alignment needed)

int Ordered_GetUInt(const char* p, uint32_t size, unsigned long long& v) {
  // Only the widths 1, 2, 4 and 8 exist. Any other size returns 1 and leaves v untouched, so
  // callers must test the result before using v.
  switch (size) {
    case 1: { uint8_t x; std::memcpy(&x, p, 1); v = x; return 0; }
    case 2: { uint16_t x; std::memcpy(&x, p, 2); v = x; return 0; }
    case 4: { uint32_t x; std::memcpy(&x, p, 4); v = x; return 0; }
    case 8: { unsigned long long x; std::memcpy(&x, p, 8); v = x; return 0; }
    default: return 1;
  }
}

// Reading through a signed type of the right width extends the sign: byte FF gives -1 here and 255
// in Ordered_GetUInt.
int Ordered_GetInt(const char* p, uint32_t size, long long& v) {
  switch (size) {
    case 1: { int8_t x; std::memcpy(&x, p, 1); v = x; return 0; }
    case 2: { int16_t x; std::memcpy(&x, p, 2); v = x; return 0; }
    case 4: { int32_t x; std::memcpy(&x, p, 4); v = x; return 0; }
    case 8: { long long x; std::memcpy(&x, p, 8); v = x; return 0; }
    default: return 1;
  }
}

// Widening a float to double loses nothing; sizes other than 4 and 8 return 1.
int Ordered_GetReal(const char* p, uint32_t size, double& v) {
  if (size == 4) {
    float f;
    std::memcpy(&f, p, 4);
    v = f;
    return 0;
  }
  if (size == 8) {
    std::memcpy(&v, p, 8);
    return 0;
  }
  return 1;
}

// A narrower target keeps the low bits and the loss is not reported: 300 written with size 1
// stores 44. Range checks, if wanted, belong to the caller.
int Ordered_SetUInt(char* p, uint32_t size, unsigned long long v) {
  switch (size) {
    case 1: { uint8_t x = static_cast<uint8_t>(v); std::memcpy(p, &x, 1); return 0; }
    case 2: { uint16_t x = static_cast<uint16_t>(v); std::memcpy(p, &x, 2); return 0; }
    case 4: { uint32_t x = static_cast<uint32_t>(v); std::memcpy(p, &x, 4); return 0; }
    case 8: std::memcpy(p, &v, 8); return 0;
    default: return 1;
  }
}

// Signed and unsigned values share their low bytes, so one writer serves both: -1 with size 2
// stores FF FF.
int Ordered_SetInt(char* p, uint32_t size, long long v) {
  return Ordered_SetUInt(p, size, static_cast<unsigned long long>(v));
}

int Ordered_SetReal(char* p, uint32_t size, double v) {
  if (size == 4) {
    // A double that has no exact float is rounded here.
    float f = static_cast<float>(v);
    std::memcpy(p, &f, 4);
    return 0;
  }
  if (size == 8) {
    std::memcpy(p, &v, 8);
    return 0;
  }
  return 1;
}

// IPDATA values are kept in network order in memory and on the wire.
int Ordered_GetIpData(const char* p, uint32_t size, uint32_t& v) {
  if (size != 2 && size != 4) return 1;
  // v is an ordinary number after this: the stored bytes 1F 90 give 8080 on any machine.
  v = static_cast<uint32_t>(BE(p, static_cast<int>(size)));
  return 0;
}

int Ordered_SetIpData(char* p, uint32_t size, uint32_t v) {
  if (size != 2 && size != 4) return 1;
  SetBE(p, static_cast<int>(size), v);
  return 0;
}

// Answers yes or no, not where the character is. A null pointer or a length of 0 or less counts as
// not found.
int MoxMemChr(const char* p, char c, int n) {
  if (!p || n <= 0) return 0;
  return std::memchr(p, c, static_cast<size_t>(n)) ? 1 : 0;
}

void Mox_MemCopy(char* dst, const char* src, int n) {
  // This also keeps a negative n from turning into a huge size_t below.
  if (n <= 0) return;
  if (n < 16) {
    for (int i = 0; i < n; ++i) dst[i] = src[i];
  } else {
    std::memcpy(dst, src, static_cast<size_t>(n));
  }
}

// ---------------------------------------------------------------------------
// Text form of a double

int MoxMsg_FormatF64n(char* out, uint32_t size, double v) {
  // The largest double has 309 digits before the point; with sign, point, eight decimals and NUL
  // that is 320 bytes.
  char text[400];
  int n = std::snprintf(text, sizeof text, "%.8f", v);
  if (n <= 0 || n >= static_cast<int>(sizeof text)) return 1;
  while (n > 1 && text[n - 1] == '0') text[--n] = 0;
  // The zeros are trimmed first and stop at the point, so the zeros of 100 are kept.
  if (n > 1 && text[n - 1] == '.') text[--n] = 0;
  if (!out || static_cast<uint32_t>(n) + 1 > size) return 1;
  std::memcpy(out, text, static_cast<size_t>(n) + 1);
  return 0;
}

// Never writes more than the printed width of 25 bytes: a value whose fixed
// form does not fit (integer part above 15 characters) is written with %.15g.
void MoxMsg_FormatF64(char* out, double v) {
  if (!out) return;
  // 1e25 has 26 digits in fixed form and comes out as "1e+25". The longest %.15g text, with sign
  // and a three-digit exponent, has 22 characters. out must have room for 25 bytes.
  if (MoxMsg_FormatF64n(out, 25, v) != 0) std::snprintf(out, 25, "%.15g", v);
}

// ---------------------------------------------------------------------------
// Conversion

namespace {

// Accepted when the whole size was consumed or the parse stopped on a NUL.
inline bool WholeText(const char* p, uint32_t n, const char* end) {
  // p[used] is read just when the parse stopped before n, which keeps the read inside the value.
  // "12" followed by NUL padding passes, while "12x" is refused at the x.
  const uint32_t used = static_cast<uint32_t>(end - p);
  return used == n || p[used] == 0;
}

// v is assigned even when the answer is false, so it may be used just after true.
bool ParseSigned(const char* p, uint32_t n, long long& v) {
  char* end = nullptr;
  v = mox_strntoll(p, n, &end);
  return WholeText(p, n, end);
}

bool ParseUnsigned(const char* p, uint32_t n, unsigned long long& v) {
  char* end = nullptr;
  v = mox_strntoull(p, n, &end);
  return WholeText(p, n, end);
}

bool ParseHex(const char* p, uint32_t n, uint32_t& v) {
  char* end = nullptr;
  v = mox_strntoux(p, n, &end);
  return WholeText(p, n, end);
}

// strtod needs a terminated text. A value with a NUL inside its n bytes is parsed in place; one
// without is copied and terminated first.
bool ParseReal(const char* p, uint32_t n, double& v) {
  const void* nul = std::memchr(p, 0, n);
  const size_t len = nul ? static_cast<size_t>(static_cast<const char*>(nul) - p) : n;
  char local[512];
  const char* text = p;
  if (!nul) {
    // One byte is kept for the NUL, so an unterminated number of 512 characters or more is
    // refused.
    if (len >= sizeof local) return false;
    std::memcpy(local, p, len);
    local[len] = 0;
    text = local;
  }
  char* end = nullptr;
  errno = 0;
  v = std::strtod(text, &end);
  // Everything up to the NUL has to be consumed: "1.5" passes and "1.5 " does not. An empty text
  // passes and gives 0.
  return end == text + len;
}

// Truncation toward zero that stays defined for every double.
long long TruncSigned(double d) {
  if (std::isnan(d)) return 0;
  // As a double this constant is rounded up to 2 to the power 63, the first value that no longer
  // fits, hence >= and not >.
  if (d >= 9223372036854775807.0) return 0x7FFFFFFFFFFFFFFFll;
  if (d <= -9223372036854775808.0) return static_cast<long long>(0x8000000000000000ull);
  return static_cast<long long>(d);
}
unsigned long long TruncUnsigned(double d) {
  if (std::isnan(d)) return 0;
  // Negative values wrap like a signed integer: -1.5 becomes -1, which has all bits set and gives
  // 255 in a 1-byte target.
  if (d < 0) return static_cast<unsigned long long>(TruncSigned(d));
  if (d >= 18446744073709551615.0) return ~0ull;
  return static_cast<unsigned long long>(d);
}

inline bool Textual(MoxMsg_type t) { return t == MOXMSG_STRING || t == MOXMSG_OPAQUE; }

// Writes a text of n characters (plus NUL) when it fits.
int PutText(void* out, uint32_t size, const char* text) {
  const size_t n = std::strlen(text);
  // size has to cover the NUL as well; on a misfit nothing is written.
  if (n + 1 > size) return 1;
  std::memcpy(out, text, n + 1);
  return 0;
}

// Writes an integer value to a numeric target.
int PutInteger(MoxMsg_type to, uint32_t toSize, char* out, unsigned long long bits, bool isSigned) {
  switch (to) {
    case MOXMSG_BOOLEAN:
      return Ordered_SetUInt(out, toSize, bits != 0 ? 1 : 0);
    case MOXMSG_INT:
    case MOXMSG_UINT:
      return Ordered_SetUInt(out, toSize, bits);
    case MOXMSG_REAL:
      return Ordered_SetReal(out, toSize,
                             isSigned ? static_cast<double>(static_cast<long long>(bits))
                                      : static_cast<double>(bits));
    case MOXMSG_IPDATA:
      // Keeps the low 32 bits, and with toSize 2 the low 16 of those.
      return Ordered_SetIpData(out, toSize, static_cast<uint32_t>(bits));
    default:
      return 1;
  }
}

}  // namespace

// The outer switch picks the source type, the inner code the target. It works on its arguments
// alone and leaves result_ to the overloads below. Numbers are in machine order on both sides,
// IPDATA in network order.
MoxErr MoxField::Convert(MoxMsg_type to, uint32_t toSize, void* outv, MoxMsg_type from,
                         uint32_t fromSize, const void* fromv) {
  auto fail = [] { return Result(kBadArg); };
  if (!fromv || !outv) return fail();
  char* out = static_cast<char*>(outv);
  const char* src = static_cast<const char*>(fromv);
  if (Textual(to)) {
    // The room is judged by the source type before anything is written: a 4-byte integer needs 12
    // bytes even if its text is "7". For text and raw sources the width is fromSize, which is what
    // bounds the plain copies below.
    const int w = MoxMsg::StrBytes(from, fromSize);
    if (w < 0 || toSize < static_cast<uint32_t>(w)) return fail();
  }
  // Starts as a failure, so a pair of types without a case of its own ends as kBadArg.
  int bad = 1;
  switch (from) {
    case MOXMSG_STRING:
      switch (to) {
        case MOXMSG_STRING:
        case MOXMSG_OPAQUE:
          // Copies the bytes as they are; a terminating NUL arrives just if the source size
          // counted one.
          if (fromSize) std::memcpy(out, src, fromSize);
          bad = 0;
          break;
        case MOXMSG_BOOLEAN:
          // The first letter decides: "True" and "t" give 1, while "1", "yes" and an empty text
          // give 0.
          bad = Ordered_SetUInt(out, toSize, (fromSize && (src[0] == 'T' || src[0] == 't')) ? 1 : 0);
          break;
        case MOXMSG_INT: {
          long long v;
          // The text is parsed at 64 bits and then cut to the target's width, so "300" into one
          // byte stores 44.
          bad = ParseSigned(src, fromSize, v) ? Ordered_SetInt(out, toSize, v) : 1;
          break;
        }
        case MOXMSG_UINT: {
          unsigned long long v;
          bad = ParseUnsigned(src, fromSize, v) ? Ordered_SetUInt(out, toSize, v) : 1;
          break;
        }
        case MOXMSG_REAL: {
          double v;
          bad = (toSize == 4 || toSize == 8) && ParseReal(src, fromSize, v) ? Ordered_SetReal(out, toSize, v) : 1;
          break;
        }
        case MOXMSG_IPDATA: {
          uint32_t v;
          bad = ParseHex(src, fromSize, v) ? Ordered_SetIpData(out, toSize, v) : 1;
          break;
        }
        default:
          break;
      }
      break;
    case MOXMSG_OPAQUE:
    case MOXMSG_PARTIAL:
      // Raw bytes can be copied to text or opaque targets but are not read as numbers.
      if (Textual(to)) {
        if (fromSize) std::memcpy(out, src, fromSize);
        bad = 0;
      }
      break;
    case MOXMSG_BOOLEAN: {
      unsigned long long v;
      if (Ordered_GetUInt(src, fromSize, v)) break;
      // Whatever nonzero value is stored becomes 1 before it is written or printed.
      const unsigned long long b = v != 0 ? 1 : 0;
      if (to == MOXMSG_STRING)
        bad = PutText(out, toSize, b ? "True" : "False");
      else if (to == MOXMSG_BOOLEAN || to == MOXMSG_INT || to == MOXMSG_UINT)
        bad = Ordered_SetUInt(out, toSize, b);
      else if (to == MOXMSG_REAL)
        bad = Ordered_SetReal(out, toSize, b ? 1.0 : 0.0);
      break;
    }
    case MOXMSG_INT:
    case MOXMSG_UINT: {
      const bool isSigned = from == MOXMSG_INT;
      unsigned long long bits;
      if (isSigned) {
        long long s;
        if (Ordered_GetInt(src, fromSize, s)) break;
        // A 1-byte -5 is carried as 64 bits with the sign extended, so any target width gets the
        // right low bytes.
        bits = static_cast<unsigned long long>(s);
      } else if (Ordered_GetUInt(src, fromSize, bits)) {
        break;
      }
      if (to == MOXMSG_STRING) {
        char text[32];
        if (isSigned)
          std::snprintf(text, sizeof text, "%lld", static_cast<long long>(bits));
        else
          std::snprintf(text, sizeof text, "%llu", bits);
        bad = PutText(out, toSize, text);
      } else if (to != MOXMSG_OPAQUE) {
        // An opaque target is left out, so bad stays 1 and the conversion is refused.
        bad = PutInteger(to, toSize, out, bits, isSigned);
      }
      break;
    }
    case MOXMSG_REAL: {
      double v;
      if (Ordered_GetReal(src, fromSize, v)) break;
      switch (to) {
        case MOXMSG_STRING: {
          char text[400];
          if (fromSize == 4) {
            // A float is printed with six significant digits: 16777216 becomes "1.67772e+07".
            std::snprintf(text, sizeof text, "%g", v);
            bad = PutText(out, toSize, text);
          } else {
            // A double uses the trimmed fixed form and fails when that does not fit; there is no
            // switch to %.15g here. 1e25 needs 27 bytes.
            bad = MoxMsg_FormatF64n(out, toSize, v);
          }
          break;
        }
        case MOXMSG_BOOLEAN:
          // Matches truncation to an integer: 0.9 gives 0 and -1.0 gives 1. NaN fails both
          // comparisons and so counts as 1.
          bad = Ordered_SetUInt(out, toSize, (v > -1.0 && v < 1.0) ? 0 : 1);
          break;
        case MOXMSG_INT:
          // Clamped to 64 bits first, then cut to toSize bytes.
          bad = Ordered_SetInt(out, toSize, TruncSigned(v));
          break;
        case MOXMSG_UINT:
          bad = Ordered_SetUInt(out, toSize, TruncUnsigned(v));
          break;
        case MOXMSG_REAL:
          bad = Ordered_SetReal(out, toSize, v);
          break;
        default:
          break;
      }
      break;
    }
    case MOXMSG_IPDATA: {
      uint32_t v;
      if (Ordered_GetIpData(src, fromSize, v)) break;
      switch (to) {
        case MOXMSG_STRING: {
          char text[16];
          // Leading zeros are kept so that the width shows the size: port 80 prints as "0050".
          std::snprintf(text, sizeof text, fromSize == 2 ? "%04x" : "%08x", v);
          bad = PutText(out, toSize, text);
          break;
        }
        case MOXMSG_INT:
        case MOXMSG_UINT:
          bad = Ordered_SetUInt(out, toSize, v);
          break;
        case MOXMSG_IPDATA:
          bad = Ordered_SetIpData(out, toSize, v);
          break;
        default:
          break;
      }
      break;
    }
    default:
      break;
  }
  return Result(bad ? kBadArg : kOk);
}

namespace {

// A scalar value read as its own type at the same or a greater width: a copy
// or a widening, the same result the conversion matrix gives, without it.
template <typename T>
bool QuickScalar(const MoxMsg_oneval& s, MoxMsg_type to, T& v) {
  // False means that the shortcut does not apply, not that the conversion failed; v is then
  // unwritten and the caller goes through the matrix. A source wider than T takes that way too.
  if (s.type != to || s.size > sizeof(T)) return false;
  if (s.size == sizeof(T)) {
    std::memcpy(&v, s.store.bytes, sizeof(T));
    return true;
  }
  // Decided at compile time, so the integer widening is built for integer targets and the float
  // widening for the others.
  if constexpr (std::is_integral<T>::value) {
    if (to == MOXMSG_UINT) {
      switch (s.size) {
        // Reading through an unsigned type fills with zeros, so byte FF becomes 255; the signed
        // branch below makes it -1.
        case 1: { uint8_t x; std::memcpy(&x, s.store.bytes, 1); v = static_cast<T>(x); return true; }
        case 2: { uint16_t x; std::memcpy(&x, s.store.bytes, 2); v = static_cast<T>(x); return true; }
        case 4: { uint32_t x; std::memcpy(&x, s.store.bytes, 4); v = static_cast<T>(x); return true; }
        default: return false;
      }
    }
    if (to == MOXMSG_INT) {
      switch (s.size) {
        case 1: { int8_t x; std::memcpy(&x, s.store.bytes, 1); v = static_cast<T>(x); return true; }
        case 2: { int16_t x; std::memcpy(&x, s.store.bytes, 2); v = static_cast<T>(x); return true; }
        case 4: { int32_t x; std::memcpy(&x, s.store.bytes, 4); v = static_cast<T>(x); return true; }
        default: return false;
      }
    }
  } else if (s.size == 4) {
    // This is the float value read into a double.
    float x;
    std::memcpy(&x, s.store.bytes, 4);
    v = static_cast<T>(x);
    return true;
  }
  return false;
}

}  // namespace

// Each use defines a value and a hint conversion for one C++ type; the hint goes straight to the
// matrix. Both leave their outcome in result_, and MoxMsg::Append, Update and Insert refuse a
// cursor whose result_ holds an error, so a failed conversion also blocks writing that cursor
// until result_ is reset.
#define Q3_CONVERT_PAIR(T, TYPE)                                                          \
  MoxErr MoxField::Convert(T& v) {                                                        \
    if (QuickScalar(value_, TYPE, v)) return result_ = Result(kOk);                        \
    result_ = Convert(TYPE, sizeof(T), &v, value_.type, value_.size, value_.Value());     \
    return result_;                                                                       \
  }                                                                                       \
  MoxErr MoxField::HintConvert(T& v) {                                                    \
    result_ = Convert(TYPE, sizeof(T), &v, hint_.type, hint_.size, hint_.Value());        \
    return result_;                                                                       \
  }

Q3_CONVERT_PAIR(signed char, MOXMSG_INT)
Q3_CONVERT_PAIR(unsigned char, MOXMSG_UINT)
Q3_CONVERT_PAIR(short, MOXMSG_INT)
Q3_CONVERT_PAIR(unsigned short, MOXMSG_UINT)
Q3_CONVERT_PAIR(int32_t, MOXMSG_INT)
Q3_CONVERT_PAIR(uint32_t, MOXMSG_UINT)
Q3_CONVERT_PAIR(long long, MOXMSG_INT)
Q3_CONVERT_PAIR(unsigned long long, MOXMSG_UINT)
Q3_CONVERT_PAIR(float, MOXMSG_REAL)
Q3_CONVERT_PAIR(double, MOXMSG_REAL)
#undef Q3_CONVERT_PAIR

MoxErr MoxField::Convert(char* out, uint32_t size) {
  // size has to reach the width StrBytes gives for the stored type, for example 6 for a BOOLEAN,
  // even when the text is shorter.
  result_ = Convert(MOXMSG_STRING, size, out, value_.type, value_.size, value_.Value());
  return result_;
}
MoxErr MoxField::HintConvert(char* out, uint32_t size) {
  result_ = Convert(MOXMSG_STRING, size, out, hint_.type, hint_.size, hint_.Value());
  return result_;
}
// The caller picks the target type at run time, and out must hold size bytes of it. No shortcut is
// tried here.
MoxErr MoxField::Convert(MoxMsg_type type, uint32_t size, void* out) {
  result_ = Convert(type, size, out, value_.type, value_.size, value_.Value());
  return result_;
}
MoxErr MoxField::HintConvert(MoxMsg_type type, uint32_t size, void* out) {
  result_ = Convert(type, size, out, hint_.type, hint_.size, hint_.Value());
  return result_;
}
