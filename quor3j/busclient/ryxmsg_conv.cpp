// ryxmsg value conversion between local forms, date-time helpers and the
// encrypted-field envelope.
#include "busclient/ryx_int.h"
#include "busclient/ryxmsg_int.h"

#include <cerrno>
#include <cfloat>
#include <cinttypes>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Store by size: 1, 2 or 4 bytes receive the value truncated to that width.
int storeBySize(void *to, uint32_t toSize, int64_t v) {
  // 300 stored in one byte becomes 44. Eight-byte targets are refused here; the 8-byte branch of
  // fromInteger handles them itself.
  switch (toSize) {
    case 1: {
      uint8_t x = static_cast<uint8_t>(v);
      std::memcpy(to, &x, 1);
      return RYXMSG_OK;
    }
    case 2: {
      uint16_t x = static_cast<uint16_t>(v);
      std::memcpy(to, &x, 2);
      return RYXMSG_OK;
    }
    case 4: {
      uint32_t x = static_cast<uint32_t>(v);
      std::memcpy(to, &x, 4);
      return RYXMSG_OK;
    }
    default:
      return RYXMSG_INVALID_ARG;
  }
}

// IP data are numbers in network byte order.
int storeIp(void *to, uint32_t toSize, uint64_t v) {
  // A value wider than the target loses its upper bits; the rest is written most significant byte
  // first on every host.
  if (toSize == 2) {
    ryx_set_u16(to, static_cast<uint16_t>(v));
    return RYXMSG_OK;
  }
  if (toSize == 4) {
    ryx_set_u32(to, static_cast<uint32_t>(v));
    return RYXMSG_OK;
  }
  return RYXMSG_INVALID_ARG;
}

float toFloat(double d) {
  // Casting a finite double beyond the range of float is undefined in C++, so 1e300 is turned into
  // infinity by hand. NaN and infinities pass through the cast.
  if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return d > 0 ? HUGE_VALF : -HUGE_VALF;
  return static_cast<float>(d);
}

int storeReal(void *to, uint32_t toSize, double d) {
  if (toSize == 4) {
    float f = toFloat(d);
    std::memcpy(to, &f, 4);
    return RYXMSG_OK;
  }
  if (toSize == 8) {
    std::memcpy(to, &d, 8);
    return RYXMSG_OK;
  }
  return RYXMSG_INVALID_ARG;
}

// Truncation toward zero to 32 bits; values out of range saturate, NaN is 0.
int32_t truncate32(double d) {
  // NaN has to be caught first: it fails both comparisons below and would reach the cast, which is
  // undefined for it.
  if (std::isnan(d)) return 0;
  if (d >= 2147483648.0) return INT32_MAX;
  // The bound is one below INT32_MIN because the fraction is dropped: -2147483648.5 still
  // truncates to -2147483648.
  if (d <= -2147483649.0) return INT32_MIN;
  return static_cast<int32_t>(d);
}

int putText(void *to, uint32_t toSize, const char *text) {
  size_t n = std::strlen(text) + 1;
  // The terminating NUL is counted, and nothing is written when the text does not fit.
  if (toSize < n) return RYXMSG_NO_ROOM;
  std::memcpy(to, text, n);
  return RYXMSG_OK;
}

int putTextMin(void *to, uint32_t toSize, uint32_t minimum, const char *text) {
  // The minimum depends on the source type and not on the text at hand, so a buffer size either
  // works for all values of that type or is refused for all of them.
  if (toSize < minimum) return RYXMSG_NO_ROOM;
  return putText(to, toSize, text);
}

int64_t readInt(const void *data, uint32_t size, bool isSigned) {
  switch (size) {
    case 1: {
      uint8_t v;
      std::memcpy(&v, data, 1);
      // The byte 0xFF gives -1 when signed and 255 when not.
      return isSigned ? static_cast<int8_t>(v) : v;
    }
    case 2: {
      uint16_t v;
      std::memcpy(&v, data, 2);
      return isSigned ? static_cast<int16_t>(v) : v;
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, data, 4);
      return isSigned ? static_cast<int64_t>(static_cast<int32_t>(v)) : static_cast<int64_t>(v);
    }
    default: {
      int64_t v;
      std::memcpy(&v, data, 8);
      return v;
    }
  }
}

// Sources of 1, 2 and 4 bytes are widened to 64 bits and share one set of rules. Eight-byte
// sources follow their own, which differ for text and for integer targets.
int fromInteger(ryxmsg_Type toType, uint32_t toSize, void *to, ryxmsg_Type fromType,
                uint32_t fromSize, const void *from) {
  bool isSigned = fromType == RYXMSG_TYPE_INT;
  char text[32];
  if (fromSize == 1 || fromSize == 2 || fromSize == 4) {
    int64_t v = readInt(from, fromSize, isSigned);
    switch (toType) {
      case RYXMSG_TYPE_STRING: {
        // Room for the longest value of each width with its NUL: "-128" needs 5, "-32768" needs 7
        // and "-2147483648" needs 12.
        uint32_t minimum = fromSize == 1 ? 5 : fromSize == 2 ? 7 : 12;
        std::snprintf(text, sizeof text, "%" PRId64, v);
        return putTextMin(to, toSize, minimum, text);
      }
      case RYXMSG_TYPE_BOOLEAN:
        return storeBySize(to, toSize, v != 0);
      case RYXMSG_TYPE_IPDATA:
        return storeIp(to, toSize, static_cast<uint64_t>(v));
      case RYXMSG_TYPE_INT:
      case RYXMSG_TYPE_UINT:
        // Narrower sources cannot be converted to an 8-byte integer, because storeBySize refuses
        // that width.
        return storeBySize(to, toSize, v);
      case RYXMSG_TYPE_REAL:
        return storeReal(to, toSize, static_cast<double>(v));
      default:
        return RYXMSG_INVALID_ARG;
    }
  }
  if (fromSize != 8) return RYXMSG_INVALID_ARG;
  // The signed flag makes no difference at eight bytes; u holds the same bits for the cases that
  // need them unsigned.
  int64_t v = readInt(from, 8, true);
  uint64_t u = static_cast<uint64_t>(v);
  switch (toType) {
    case RYXMSG_TYPE_STRING:
      // Eight-byte integers become 16 hexadecimal digits, unlike the decimal text of narrower
      // ones: 255 gives "00000000000000ff". With the NUL that makes the 17 bytes asked for.
      std::snprintf(text, sizeof text, "%08" PRIx32 "%08" PRIx32, static_cast<uint32_t>(u >> 32),
                    static_cast<uint32_t>(u));
      return putTextMin(to, toSize, 17, text);
    case RYXMSG_TYPE_UINT:
      // Any width from 1 to 8 is allowed here, even 3, and receives the low-order bytes. These lie
      // at the end of u on a big-endian host and at its start otherwise.
      if (toSize < 1 || toSize > 8) return RYXMSG_INVALID_ARG;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
      std::memcpy(to, reinterpret_cast<const unsigned char *>(&u) + 8 - toSize, toSize);
#else
      std::memcpy(to, &u, toSize);
#endif
      return RYXMSG_OK;
    case RYXMSG_TYPE_INT:
      if (toSize == 8) {
        std::memcpy(to, &v, 8);
        return RYXMSG_OK;
      }
      // Only the low 32 bits count for narrower targets: 0x100000005 is stored as 5.
      return storeBySize(to, toSize, static_cast<int32_t>(u & 0xFFFFFFFFu));
    // The same rules as for the narrower widths.
    case RYXMSG_TYPE_BOOLEAN:
      return storeBySize(to, toSize, v != 0);
    case RYXMSG_TYPE_IPDATA:
      return storeIp(to, toSize, u);
    case RYXMSG_TYPE_REAL:
      // Here the sign matters: with all bits set the result is -1.0 for INT and about 1.8e19 for
      // UINT.
      return storeReal(to, toSize, isSigned ? static_cast<double>(v) : static_cast<double>(u));
    default:
      return RYXMSG_INVALID_ARG;
  }
}

int fromReal(ryxmsg_Type toType, uint32_t toSize, void *to, uint32_t fromSize, const void *from) {
  double d;
  if (fromSize == 4) {
    float f;
    std::memcpy(&f, from, 4);
    d = f;
  } else if (fromSize == 8) {
    std::memcpy(&d, from, 8);
  } else {
    return RYXMSG_INVALID_ARG;
  }
  switch (toType) {
    case RYXMSG_TYPE_STRING: {
      char text[64];
      // %g keeps six significant digits, so 3.14159265 becomes "3.14159" and the text does not
      // always convert back to the same number.
      std::snprintf(text, sizeof text, "%g", d);
      return putTextMin(to, toSize, fromSize == 4 ? 16 : 25, text);
    }
    case RYXMSG_TYPE_BOOLEAN:
      // NaN is not equal to zero and so counts as true.
      return storeBySize(to, toSize, d == 0.0 ? 0 : 1);
    case RYXMSG_TYPE_INT:
      // Saturation applies to 32 bits only; narrower targets are then cut down: 70000.0 in two
      // bytes gives 4464.
      return storeBySize(to, toSize, truncate32(d));
    case RYXMSG_TYPE_UINT: {
      uint32_t u;
      // truncate32 covers only the signed range, so the upper half is shifted down by 2^31 and its
      // top bit put back. 3000000000.0 becomes 852516352 and, with the bit, 3000000000 again.
      // Values from 2^32 up end as 0xFFFFFFFF, while -1.0 takes the other branch and wraps to the
      // same bits.
      if (d >= 2147483648.0)
        u = static_cast<uint32_t>(truncate32(d - 2147483648.0)) | 0x80000000u;
      else
        u = static_cast<uint32_t>(truncate32(d));
      return storeBySize(to, toSize, u);
    }
    case RYXMSG_TYPE_REAL:
      return storeReal(to, toSize, d);
    default:
      return RYXMSG_INVALID_ARG;
  }
}

int fromBoolean(ryxmsg_Type toType, uint32_t toSize, void *to, uint32_t fromSize,
                const void *from) {
  if (fromSize != 1 && fromSize != 2 && fromSize != 4) return RYXMSG_INVALID_ARG;
  bool b = readInt(from, fromSize, false) != 0;
  switch (toType) {
    case RYXMSG_TYPE_STRING:
      // Six bytes hold "False" with its NUL; five are refused even for "True".
      return putTextMin(to, toSize, 6, b ? "True" : "False");
    case RYXMSG_TYPE_BOOLEAN:
    case RYXMSG_TYPE_INT:
    case RYXMSG_TYPE_UINT:
      return storeBySize(to, toSize, b ? 1 : 0);
    case RYXMSG_TYPE_REAL:
      return storeReal(to, toSize, b ? 1.0 : 0.0);
    default:
      return RYXMSG_INVALID_ARG;
  }
}

int fromIp(ryxmsg_Type toType, uint32_t toSize, void *to, uint32_t fromSize, const void *from) {
  uint32_t v;
  if (fromSize == 2)
    v = ryx_get_u16(from);
  else if (fromSize == 4)
    v = ryx_get_u32(from);
  else
    return RYXMSG_INVALID_ARG;
  switch (toType) {
    case RYXMSG_TYPE_STRING: {
      char text[16];
      // The text is zero-padded hexadecimal, not dotted: a 2-byte 80 gives "0050". fromString
      // reads IP data in base 16 and so accepts it again.
      std::snprintf(text, sizeof text, fromSize == 2 ? "%04" PRIx32 : "%08" PRIx32, v);
      return putTextMin(to, toSize, fromSize == 2 ? 5 : 9, text);
    }
    case RYXMSG_TYPE_IPDATA:
      // The widths may differ: from 4 bytes to 2 the low 16 bits remain, from 2 to 4 the upper
      // half is zero.
      return storeIp(to, toSize, v);
    case RYXMSG_TYPE_INT:
    case RYXMSG_TYPE_UINT:
      return storeBySize(to, toSize, v);
    default:
      return RYXMSG_INVALID_ARG;
  }
}

int fromString(ryxmsg_Type toType, uint32_t toSize, void *to, uint32_t fromSize,
               const void *from) {
  const char *s = static_cast<const char *>(from);
  // A size of 0 means a C string to be measured. Either way size is at least 1, so s[size - 1]
  // below is a valid index.
  uint32_t size = fromSize ? fromSize : static_cast<uint32_t>(std::strlen(s) + 1);
  if (toType == RYXMSG_TYPE_STRING) {
    if (toSize < size) return RYXMSG_NO_ROOM;
    std::memcpy(to, s, size);
    return RYXMSG_OK;
  }
  // Only the first character decides: "true" and "T" are true, while "1" and "yes" are false.
  if (toType == RYXMSG_TYPE_BOOLEAN) return storeBySize(to, toSize, s[0] == 'T' || s[0] == 't');
  // This test leans on the numeric order of the type codes. Whatever passes and is not IPDATA, INT
  // or UINT is parsed as a real by the default case below.
  if (toType < RYXMSG_TYPE_IPDATA || toType > RYXMSG_TYPE_REAL) return RYXMSG_INVALID_ARG;
  // Parsing needs a terminated text; a short unterminated one is copied.
  char copy[5];
  if (s[size - 1] != '\0') {
    // Four characters and the added NUL just fill copy; longer unterminated text is refused.
    if (size > 4) return RYXMSG_INVALID_ARG;
    std::memcpy(copy, s, size);
    copy[size] = '\0';
    s = copy;
  }
  char *end = nullptr;
  switch (toType) {
    case RYXMSG_TYPE_IPDATA: {
      if (toSize != 2 && toSize != 4) return RYXMSG_INVALID_ARG;
      unsigned long long v = std::strtoull(s, &end, 16);
      // Parsing must have used up the whole text, so "12x" is refused. The cases below apply the
      // same test.
      if (*end) return RYXMSG_INVALID_ARG;
      return storeIp(to, toSize, v);
    }
    case RYXMSG_TYPE_INT: {
      long long v = std::strtoll(s, &end, 10);
      if (*end) return RYXMSG_INVALID_ARG;
      // The parsed value is cut to the target width without an error, so "300" in one byte gives
      // 44.
      return storeBySize(to, toSize, v);
    }
    case RYXMSG_TYPE_UINT: {
      unsigned long long v = std::strtoull(s, &end, 10);
      if (*end) return RYXMSG_INVALID_ARG;
      return storeBySize(to, toSize, static_cast<int64_t>(v));
    }
    default: {
      // strtod follows the C locale in force, including its decimal point.
      double v = std::strtod(s, &end);
      if (*end) return RYXMSG_INVALID_ARG;
      return storeReal(to, toSize, v);
    }
  }
}

}  // namespace

extern "C" {

// Expects fromData in local form, as _ryxmsgl_Get delivers it, and not the bytes stored in a
// message. The source type picks the helper, which then decides on the target type. Messages,
// opaque data, subjects and envelopes are not converted, not even to their own type.
int ryxmsg_Conv(ryx_Session session, ryxmsg_Type toType, uint32_t toSize, void *toBuffer,
                ryxmsg_Type fromType, uint32_t fromSize, const void *fromData) {
  if (!toBuffer || !fromData) return RYXMSG_INVALID_ARG;
  switch (fromType) {
    case RYXMSG_TYPE_DATETIME:
      if (toType == RYXMSG_TYPE_DATETIME) {
        if (toSize < fromSize) return RYXMSG_NO_ROOM;
        std::memcpy(toBuffer, fromData, fromSize);
        return RYXMSG_OK;
      }
      if (toType == RYXMSG_TYPE_STRING) {
        time_t t;
        // Also refuses date-times whose sign byte and seconds disagree, so those never become
        // text.
        int rc = ryxmsg_DatetimeToTime_t(session, fromType, fromSize, fromData, &t);
        if (rc != RYXMSG_OK) return rc;
        char text[64];
#ifdef _WIN32
        if (ctime_s(text, sizeof text, &t) != 0) return RYXMSG_INVALID_ARG;
#else
        // ctime_r writes local time as 26 bytes, with a newline before the NUL. The newline stays
        // in the result, so the caller needs room for all 26.
        if (!ctime_r(&t, text)) return RYXMSG_INVALID_ARG;
#endif
        return putText(toBuffer, toSize, text);
      }
      return RYXMSG_INVALID_ARG;
    case RYXMSG_TYPE_INT:
    case RYXMSG_TYPE_UINT:
      return fromInteger(toType, toSize, toBuffer, fromType, fromSize, fromData);
    case RYXMSG_TYPE_REAL:
      return fromReal(toType, toSize, toBuffer, fromSize, fromData);
    case RYXMSG_TYPE_BOOLEAN:
      return fromBoolean(toType, toSize, toBuffer, fromSize, fromData);
    case RYXMSG_TYPE_IPDATA:
      return fromIp(toType, toSize, toBuffer, fromSize, fromData);
    case RYXMSG_TYPE_STRING:
      return fromString(toType, toSize, toBuffer, fromSize, fromData);
    default:
      return RYXMSG_INVALID_ARG;
  }
}

int ryxmsg_DatetimeFromTime_t(ryx_Session, ryxmsg_Type type, uint32_t size, void *out,
                              const time_t *seconds) {
  if (type != RYXMSG_TYPE_DATETIME || size < 12 || !out || !seconds) return RYXMSG_INVALID_ARG;
  // The local form keeps 32-bit seconds with a sign byte: later times would
  // come back as other dates.
  if (*seconds < INT32_MIN || *seconds > INT32_MAX) return RYXMSG_INVALID_ARG;
  ryxmsg_Datetime dt;
  // The sign byte repeats the sign of the seconds, as ryxmsg_DatetimeToTime_t requires: -1 is kept
  // as high 255 and seconds -1.
  dt.high = *seconds < 0 ? 255 : 0;
  dt.seconds = static_cast<int32_t>(*seconds);
  dt.subsecond = 0;
  std::memcpy(out, &dt, sizeof dt);
  return RYXMSG_OK;
}

// The inverse of ryxmsg_DatetimeFromTime_t. Subseconds are dropped, since time_t counts whole
// seconds.
int ryxmsg_DatetimeToTime_t(ryx_Session, ryxmsg_Type type, uint32_t size, const void *in,
                            time_t *seconds) {
  if (type != RYXMSG_TYPE_DATETIME || size < 12 || !in || !seconds) return RYXMSG_INVALID_ARG;
  ryxmsg_Datetime dt;
  std::memcpy(&dt, in, sizeof dt);
  int high = dt.high & 0xFF;
  // Both parts must agree on the sign. High 0 with negative seconds would stand for a time from
  // 2147483648 on, which the plain cast below would turn into an early date.
  if (!((high == 0 && dt.seconds >= 0) || (high == 0xFF && dt.seconds < 0)))
    return RYXMSG_INVALID_ARG;
  *seconds = static_cast<time_t>(dt.seconds);
  return RYXMSG_OK;
}

// Builds an envelope of u32 length, u32 magic, the type byte and the cipher's output.
// _ryx_assignField accepts the result as a field of type ENCRYPTED.
int ryxmsg_Encrypt(ryx_Session session, void *out, uint32_t outCapacity, ryxmsg_Type type,
                   uint32_t size, const void *data, ryxmsg_Cipher cipher, void *closure) {
  if (!out || !data || !cipher) return RYXMSG_INVALID_ARG;
  if (outCapacity <= 8) return RYXMSG_NO_ROOM;
  if (type != RYXMSG_TYPE_MSG && type != RYXMSG_TYPE_OPAQUE) return RYXMSG_INVALID_ARG;
  if (type == RYXMSG_TYPE_MSG) {
    if (ryx_get_u32(static_cast<const unsigned char *>(data) + 4) != RYXMSG_MAGIC)
      return RYXMSG_NOT_INITIALIZED;
    // A message is taken at its own length; the size argument counts only for opaque data.
    size = ryx_get_u32(data);
  }
  uint32_t room = outCapacity > 9 ? outCapacity - 9 : 0;
  unsigned char *o = static_cast<unsigned char *>(out);
  // The cipher must return the number of bytes it wrote, or 0 for failure. The nine bytes before
  // its output are filled in only after it succeeds.
  uint32_t n = cipher(session, data, size, o + 9, room, closure);
  if (n == 0 || n > room) return RYXMSG_NO_ROOM;
  // n is at most outCapacity - 9 here, so the sum cannot overflow. An output of 24 bytes gives a
  // length of 33.
  ryx_set_u32(o, n + 9);
  ryx_set_u32(o + 4, RYXMSG_CRYPT_MAGIC);
  o[8] = static_cast<unsigned char>(type);
  return RYXMSG_OK;
}

int ryxmsg_Decrypt(ryx_Session session, const void *envelope, ryxmsg_Type *type, uint32_t *size,
                   void *out, uint32_t outCapacity, ryxmsg_Cipher cipher, void *closure) {
  if (!envelope || !out || !cipher) return RYXMSG_INVALID_ARG;
  const unsigned char *e = static_cast<const unsigned char *>(envelope);
  if (ryx_get_u32(e + 4) != RYXMSG_CRYPT_MAGIC) return RYXMSG_INVALID_DATA;
  // No envelope size is passed in, so the caller must make sure that as many bytes as this word
  // states are readable.
  uint32_t length = ryx_get_u32(e);
  if (length <= 8) return RYXMSG_INVALID_DATA;
  // A length of 9 is allowed and hands the cipher no input bytes; its return value then decides
  // the outcome.
  uint32_t n = cipher(session, e + 9, length - 9, out, outCapacity, closure);
  if (n == 0) return RYXMSG_INVALID_DATA;
  // The type comes from the envelope's ninth byte, and both outputs are set only after the cipher
  // has succeeded.
  if (type) *type = e[8];
  if (size) *size = n;
  return RYXMSG_OK;
}

// Reads just the first eight bytes, so a caller can learn the full length from the start of an
// envelope. *length is left alone on failure.
int ryxmsg_CryptLength(ryx_Session, const void *envelope, uint32_t *length) {
  if (!envelope || !length) return RYXMSG_INVALID_ARG;
  const unsigned char *e = static_cast<const unsigned char *>(envelope);
  uint32_t l = ryx_get_u32(e);
  if (ryx_get_u32(e + 4) != RYXMSG_CRYPT_MAGIC || l < 9) return RYXMSG_INVALID_DATA;
  *length = l;
  return RYXMSG_OK;
}

}  // extern "C"
