// GFormEncoder: writes GForm records field by field or from a message; the
// date texts. Every value goes straight into the buffer; an own buffer grows
// by doubling, a caller's buffer never grows and nothing is written past it.
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mox/MoxBytes.h"
#include "mox/MoxOutput.h"
#include "msg/MoxGForm.h"
#include "msg/MoxGForm_int.h"
#include "msg/MoxMsg.h"

namespace {

// The index in this table is the month number a date stores: JAN is 0, DEC is 11. The names are
// upper case because encodeDate compares them with upper-cased input.
const char* const kMonths[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// Room failures after PrepareBuffer (the value's real width does not fit a
// caller's buffer, or an own buffer cannot grow).
constexpr int32_t kNoRoom = -2;

// Copies at most max characters of text (up to a NUL) into out (size max + 1).
void CopyText(char* out, const unsigned char* text, uint32_t length, uint32_t max) {
  uint32_t n = 0;
  // A length of 0 means none was given, so max alone bounds the copy; a NUL ends it in either
  // case.
  const uint32_t limit = length && length < max ? length : max;
  while (n < limit && text[n]) {
    out[n] = static_cast<char>(text[n]);
    ++n;
  }
  out[n] = 0;
}

}  // namespace

// Reads day, month name and year in that order, so "15 MAR 2021" gives day 15, month 2 and
// yearOffset 51. A part that is absent leaves its output untouched, so the caller must set all
// three beforehand.
void encodeDate(const char* text, uint16_t& month, uint16_t& day, uint16_t& yearOffset) {
  if (!text) return;
  const char* p = text;
  auto sep = [](char c) { return c == ' ' || c == '/' || c == ',' || c == '\t' || c == '\\'; };
  for (int part = 0; part < 3; ++part) {
    while (*p && sep(*p)) ++p;
    if (!*p) return;
    const char* s = p;
    while (*p && !sep(*p)) ++p;
    const size_t n = static_cast<size_t>(p - s);
    if (part == 0) {
      day = static_cast<uint16_t>(std::atoi(s));
    } else if (part == 1) {
      // Only the first three letters count, so "March" matches MAR. A shorter or unknown name
      // leaves month as the caller set it.
      for (int m = 0; m < 12 && n >= 3; ++m)
        if (std::toupper(static_cast<unsigned char>(s[0])) == kMonths[m][0] &&
            std::toupper(static_cast<unsigned char>(s[1])) == kMonths[m][1] &&
            std::toupper(static_cast<unsigned char>(s[2])) == kMonths[m][2]) {
          month = static_cast<uint16_t>(m);
          break;
        }
    } else {
      // A year before 1970 wraps to a large number: 1969 becomes 65535. The text Append refuses
      // anything above 127, which also catches two-digit years.
      yearOffset = static_cast<uint16_t>(std::atoi(s) - 1970);
    }
  }
}

GFormEncoder::GFormEncoder() = default;

// A null buffer or a capacity below 1 is stored as capacity 0, so Reserve refuses each field
// instead of writing.
GFormEncoder::GFormEncoder(void* buffer, int32_t capacity)
    : buffer_(static_cast<unsigned char*>(buffer)),
      capacity_(buffer && capacity > 0 ? capacity : 0),
      ownsBuffer_(0) {}

GFormEncoder::~GFormEncoder() {
  if (ownsBuffer_) std::free(buffer_);
}

void GFormEncoder::Init() {
  buffer_ = nullptr;
  capacity_ = length_ = 0;
  count_ = 0;
  headerPending_ = 1;
}

// Keeps the buffer and its capacity; the next record overwrites the last one. With headerPending_
// set, the next field leaves room for the three header bytes again.
void GFormEncoder::ReUse() {
  length_ = 0;
  count_ = 0;
  headerPending_ = 1;
}

// After this the encoder no longer grows or frees its buffer; the caller keeps ownership of the
// new one. An own buffer is freed first, so pointers from GetRawForm or GetWireForm into it end
// here.
void GFormEncoder::SetBuffer(void* buffer, int32_t capacity) {
  if (ownsBuffer_) std::free(buffer_);
  buffer_ = static_cast<unsigned char*>(buffer);
  capacity_ = buffer && capacity > 0 ? capacity : 0;
  ownsBuffer_ = 0;
  ReUse();
}

// Makes sure need bytes fit after length_. An own buffer doubles until they do: capacity 100,
// length 90 and need 30 want 120 and get 200. Growing may move the buffer, so addresses into it
// must be taken afterwards.
bool GFormEncoder::Room(uint32_t need) {
  const uint64_t want = uint64_t(length_) + need;
  if (buffer_ && want <= uint64_t(capacity_)) return true;
  // The limit on want keeps the doubled capacity below 2^31, so it still fits the int32_t
  // capacity_.
  if (!ownsBuffer_ || want > 0x3FFFFFFF) return false;
  uint64_t cap = capacity_ > 0 && buffer_ ? uint64_t(capacity_) : (need ? need : 1);
  while (cap < want) cap *= 2;
  void* b = std::realloc(buffer_, cap);
  // A failed realloc leaves the old block in place, so the record written so far stays usable.
  if (!b) return false;
  buffer_ = static_cast<unsigned char*>(b);
  const uint64_t old = capacity_ > 0 ? uint64_t(capacity_) : 0;
  std::memset(buffer_ + old, 0, cap - old);
  capacity_ = static_cast<int32_t>(cap);
  return true;
}

// Checks a field against the dictionary, makes room for its nominal size and counts it, but writes
// nothing. The limit of 255 comes from the single count byte in the long header. count_ has
// already gone up on return, so a caller that then fails must take it back, as Begin does.
GForm_Err GFormEncoder::Reserve(int32_t fid, const GFormDictionary*& dict, uint16_t& compact) {
  if (count_ >= 255) return GFORM_TOO_MANY_FIELDS;
  dict = GFormDictionary::GetServerDictionary();
  if (!dict) return GFORM_NO_DICTIONARY;
  uint16_t type = 0;
  // The range is tested before the cast, since a narrowing cast would fold 65537 onto fid 1. Both
  // lookups return nonzero on failure.
  if (fid < -32768 || fid > 32767 || dict->GetCompactFid(static_cast<int16_t>(fid), compact) ||
      dict->GetType(compact, type))
    return GFORM_INVALID_FID;
  // Type 2 has a length byte ahead of its text. A first field of type 2 with size 10 and a
  // two-byte fid needs 10 + 3 + 2 + 1 = 16 bytes.
  uint32_t room = dict->GetSize(compact) + (headerPending_ ? 3 : 0) + dict->CompactBytes() +
                  (type == 2 ? 1 : 0);
  if (!ownsBuffer_ && uint64_t(length_) + room > uint64_t(capacity_))
    return GFORM_BUFFER_TOO_SMALL;
  if (ownsBuffer_ && !Room(room)) return GFORM_BUFFER_TOO_SMALL;
  // Remembers the header bytes so that the first field's Append can include them in its result.
  // headerPending_ itself is cleared in Begin, once the real value is known to fit.
  pendingHeader_ = headerPending_ ? 3 : 0;
  if (headerPending_) length_ = 3;
  ++count_;
  return GFORM_SUCCESS;
}

GForm_Err GFormEncoder::PrepareBuffer(int32_t fid) {
  const GFormDictionary* dict = nullptr;
  uint16_t compact = 0;
  return Reserve(fid, dict, compact);
}

// The top two bits hold the form of the value, the rest the compact fid. Mask 0x80 with compact
// fid 5 gives 0x8005 in two bytes or 0x85 in one. There is no room check here; the caller must
// have made room.
int32_t GFormEncoder::WriteFid(const GFormDictionary& dict, uint16_t compact, int32_t mask) {
  unsigned char* at = buffer_ + length_;
  if (dict.CompactBytes() == 2) {
    mox_be::StoreU16(at, static_cast<uint16_t>((mask & 0xC0) << 8 | (compact & 0x3FFF)));
    length_ += 2;
    return 2;
  }
  at[0] = static_cast<unsigned char>((mask & 0xC0) | (compact & 0x3F));
  length_ += 1;
  return 1;
}

// Writes the identifier alone, without counting a field. It returns 0 when there is no dictionary
// or the fid is unknown; room must have been made before.
int32_t GFormEncoder::EncodeFid(uint16_t fid, int32_t mask) {
  const GFormDictionary* dict = GFormDictionary::getSingleton();
  uint16_t compact = 0;
  if (!dict || dict->GetCompactFid(static_cast<int16_t>(fid), compact)) return 0;
  return WriteFid(*dict, compact, mask);
}

// The common start of the Append methods. It returns -1 when Reserve refuses the field, kNoRoom
// when the value does not fit, and otherwise the header bytes added, 3 or 0. On success length_
// stands just behind the fid and valueBytes more bytes are available.
int32_t GFormEncoder::Begin(int32_t fid, int32_t mask, uint32_t valueBytes, uint16_t& compact) {
  const int32_t keptLength = length_;
  const uint8_t keptPending = headerPending_;
  const GFormDictionary* dict = nullptr;
  if (Reserve(fid, dict, compact) != GFORM_SUCCESS) return -1;
  // The room the value really takes (it may be wider than the field's size).
  if (!Room(dict->CompactBytes() + valueBytes)) {
    // Reserve has already moved length_ and raised count_; undoing both leaves the record as it
    // was before this field.
    length_ = keptLength;
    headerPending_ = keptPending;
    --count_;
    return kNoRoom;
  }
  headerPending_ = 0;
  fieldStart_ = length_;
  WriteFid(*dict, compact, mask);
  return pendingHeader_;
}

// Takes the value in the low bytes of bits and returns all bytes added. A first field with a
// two-byte fid and a one-byte value gives 3 + 2 + 1 = 6. Both failure codes of Begin become -1,
// the value EncodeMessage tests for.
int32_t GFormEncoder::AppendPacked(int32_t fid, int32_t mask, uint32_t bytes, uint64_t bits) {
  uint16_t compact;
  const int32_t h = Begin(fid, mask, bytes, compact);
  if (h < 0) return -1;
  mox_be::Store(buffer_ + length_, bytes, bits);
  length_ += static_cast<int32_t>(bytes);
  return h + (length_ - fieldStart_);
}

int32_t GFormEncoder::Append(int32_t fid, int32_t v) {
  // The narrowest form that holds v is chosen: 100 takes one byte, 300 two and 70000 four. The
  // unsigned casts keep the sign of a negative value from spreading into the higher bits.
  if (v >= -128 && v <= 127) return AppendPacked(fid, 0x00, 1, static_cast<uint8_t>(v));
  if (v >= -32768 && v <= 32767) return AppendPacked(fid, 0x40, 2, static_cast<uint16_t>(v));
  uint16_t compact;
  const int32_t h = Begin(fid, 0x80, 4, compact);
  if (h == kNoRoom)
    MoxOutput.Out("\n\n\n Error fid = %ld, value = %ld , size [%d], offset [%d]  \n\n\n",
                  static_cast<long>(fid), static_cast<long>(v), capacity_, length_);
  if (h < 0) return -1;
  mox_be::StoreI32(buffer_ + length_, v);
  length_ += 4;
  return h + (length_ - fieldStart_);
}

int32_t GFormEncoder::Append(int32_t fid, long long v) {
  if (v >= INT32_MIN && v <= INT32_MAX) return Append(fid, static_cast<int32_t>(v));
  const GFormDictionary* dict = GFormDictionary::GetServerDictionary();
  // A KForm-built dictionary reads the 8-byte integer form as a double.
  uint64_t bits = static_cast<uint64_t>(v);
  // Doubles hold whole numbers exactly only up to 2^53; larger magnitudes are rounded by this
  // conversion.
  if (dict && !dict->FromPelk()) {
    const double d = static_cast<double>(v);
    std::memcpy(&bits, &d, 8);
  }
  uint16_t compact;
  const int32_t h = Begin(fid, 0xC0, 8, compact);
  if (h == kNoRoom)
    MoxOutput.Out("\n\n\n Error fid = %ld, value = %lld, size [%d], offset [%d]  \n\n\n",
                  static_cast<long>(fid), v, capacity_, length_);
  if (h < 0) return -1;
  mox_be::StoreU64(buffer_ + length_, bits);
  length_ += 8;
  return h + (length_ - fieldStart_);
}

// Used for fields of type 14. The fraction is cut off, not rounded, so 12.9 is stored as 12 in one
// byte.
int32_t GFormEncoder::AppendDoubleInteger(int32_t fid, double v) {
  // Converting NaN or an out-of-range double to int32_t is undefined, so these values, and the two
  // limits themselves, are stored as eight raw bytes.
  if (std::isnan(v) || v <= -2147483648.0 || v >= 2147483647.0) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return AppendPacked(fid, 0xC0, 8, bits);
  }
  const int32_t t = static_cast<int32_t>(v);
  if (t >= -128 && t <= 127) return AppendPacked(fid, 0x00, 1, static_cast<uint8_t>(t));
  if (t >= -32768 && t <= 32767) return AppendPacked(fid, 0x40, 2, static_cast<uint16_t>(t));
  uint16_t compact;
  const int32_t h = Begin(fid, 0x80, 4, compact);
  if (h == kNoRoom)
    MoxOutput.Out("\n\n\n Error fid = %ld, value = %g , size [%d], offset [%d]  \n\n\n",
                  static_cast<long>(fid), v, capacity_, length_);
  if (h < 0) return -1;
  mox_be::StoreI32(buffer_ + length_, t);
  length_ += 4;
  return h + (length_ - fieldStart_);
}

int32_t GFormEncoder::Append(int32_t fid, float v) {
  // Rounding drops the noise of widening: 1234.56f is 1234.56005859375 as a double and would need
  // eight bytes, while 1234.56 fits the three-byte form.
  return Append(fid, gform_internal::RoundSeven(v));
}

int32_t GFormEncoder::Append(int32_t fid, double v) {
  const GFormDictionary* dict = GFormDictionary::GetServerDictionary();
  uint16_t compact = 0, type = 0;
  if (dict && fid >= -32768 && fid <= 32767 &&
      dict->GetCompactFid(static_cast<int16_t>(fid), compact) == GFORM_SUCCESS &&
      dict->GetType(compact, type) == GFORM_SUCCESS && type == 14)
    return AppendDoubleInteger(fid, v);
  uint64_t dbits;
  std::memcpy(&dbits, &v, 8);
  // This bound also keeps the printed text, at most 17 characters, well inside the 64-byte array.
  if (std::isnan(v) || v > 1000000.0 || v < -1000000.0) return AppendPacked(fid, 0x80, 8, dbits);
  // v printed as "%.8f" prints it; trailing zeros of the fraction dropped,
  // and the point with them when no fraction digit is left.
  char text[64];
  char* end = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 8).ptr;
  char* s = text;
  uint32_t sign = 0;
  if (*s == '-') {
    sign = 1;
    ++s;
  }
  // From here a null point means a whole number: "12.50000000" shrinks to "12.5", and
  // "12.00000000" to "12" with no point.
  char* point = static_cast<char*>(std::memchr(s, '.', size_t(end - s)));
  if (point) {
    while (end > point + 1 && end[-1] == '0') --end;
    if (end == point + 1) end = point, point = nullptr;
  }
  // The sign is not counted, the point is. Up to seven characters means six digits with a point,
  // or a whole number up to 1000000, which a float can carry; longer values need the full double.
  if (end - s >= 8) return AppendPacked(fid, 0x80, 8, dbits);
  // Fewer than 8 characters: every part fits.
  auto number = [](const char* from, const char* to) {
    uint32_t n = 0;
    for (; from < to; ++from) n = n * 10 + uint32_t(*from - '0');
    return n;
  };
  const uint32_t whole = number(s, point ? point : end);
  // Leading zeros of the fraction vanish when it is read as a number, so they are counted
  // separately: 1.05 gives z 1 and fraction 5.
  uint32_t z = 0, fraction = 0;
  if (point) {
    while (point + 1 + z < end && point[1 + z] == '0') ++z;
    fraction = number(point + 1, end);
  }
  float f = static_cast<float>(v);
  uint32_t fbits;
  std::memcpy(&fbits, &f, 4);
  // Four zeros after the point do not fit the packed forms' two bits.
  if (z > 3) return AppendPacked(fid, 0x00, 4, fbits);
  // One sign bit, two for z, six for the whole part and seven for the fraction: 1.05 becomes
  // 0x2085.
  if (whole <= 63 && fraction <= 127)
    return AppendPacked(fid, 0x40, 2, sign << 15 | z << 13 | whole << 7 | fraction);
  // The same layout with 11 bits for the whole part and 10 for the fraction: 100.25 becomes
  // 0x019019.
  if (whole <= 2047 && fraction <= 1023)
    return AppendPacked(fid, 0xC0, 3, sign << 23 | z << 21 | whole << 10 | fraction);
  return AppendPacked(fid, 0x00, 4, fbits);
}

// The truth value travels in the top bits of the fid, so no value bytes follow.
int32_t GFormEncoder::AppendBoolean(int32_t fid, char v) {
  uint16_t compact;
  const int32_t h = Begin(fid, v ? 0x80 : 0x00, 0, compact);
  return h < 0 ? -1 : h + (length_ - fieldStart_);
}

// The dictionary type of the field decides how the text is converted. Null text writes nothing and
// returns 0, which is distinct from the -1 of a failure.
int32_t GFormEncoder::Append(int32_t fid, const unsigned char* text, uint32_t length) {
  const GFormDictionary* dict = GFormDictionary::GetServerDictionary();
  uint16_t compact = 0, type = 0;
  if (!dict || fid < -32768 || fid > 32767 ||
      dict->GetCompactFid(static_cast<int16_t>(fid), compact) || dict->GetType(compact, type))
    return -1;
  if (!text) return 0;
  const uint32_t size = dict->GetSize(compact);
  uint16_t c;
  if (dict->IsTickField(compact)) {
    const int32_t h = Begin(fid, text[0] == dict->GetTickValue(compact, 1) ? 0x80 : 0x00, 0, c);
    return h < 0 ? -1 : h + (length_ - fieldStart_);
  }
  if (type == 17) {
    char copy[64];
    CopyText(copy, text, length, sizeof copy - 1);
    short hour = 0, minute = 0, second = 0;
    std::sscanf(copy, "%hd:%hd:%hd", &hour, &minute, &second);
    // The limits are those of the bit fields, not of a clock. Parts missing from the text stay 0,
    // so "09:30" is accepted.
    if (hour < 0 || hour > 31 || minute < 0 || minute > 63 || second < 0 || second > 63) return -1;
    // The hour needs five bits but only four are left, so its top bit goes into the mask. 17:30:05
    // gives mask 0x80 and value 0x1785.
    const uint32_t v = uint32_t(second) | uint32_t(minute) << 6 | uint32_t(hour & 15) << 12;
    return AppendPacked(fid, (hour & 16) ? 0x80 : 0x00, 2, v);
  }
  if (type == 16) {
    char copy[256];
    // Without a length the field size bounds the read, as the text may lack a NUL; 255 is what
    // copy can hold beside its own NUL.
    uint32_t n = length ? length : size;
    if (n == 0 || n > 255) n = 255;
    CopyText(copy, text, n, n);
    uint16_t month = 0, day = 0, year = 0;
    encodeDate(copy, month, day, year);
    if (day > 31 || year > 127 || month > 15) return -1;
    // Seven bits of year, five of day, four of month: 15 MAR 2021 becomes 0x27B3.
    return AppendPacked(fid, 0x00, 2, uint32_t(year) | uint32_t(day) << 7 | uint32_t(month) << 12);
  }
  if (type == 2) {
    uint32_t n;
    if (length)
      n = length < size ? length : size;
    else
      for (n = 0; n < size && text[n]; ++n) {}
    const unsigned char* value = text;
    uint32_t have = n;  // bytes of value that exist
    const FidMap* map = dict->fidMap();
    // With expansion on, the text of an enumerated field is taken as an index and replaced by its
    // display text. If it is not a plain number, or has no display text, the original text is
    // written.
    if (dict->FromPelk() && GFormDictionary::GetUseEnumExpand() == 1 &&
        map->hint(compact) == gform_internal::kPelkEnumerated) {
      char digits[32];
      uint32_t k = 0;
      if (length) {
        if (length < sizeof digits) {
          std::memcpy(digits, text, length);
          k = length;
        }
      } else {
        while (k < sizeof digits - 1 && text[k]) digits[k] = static_cast<char>(text[k]), ++k;
      }
      digits[k] = 0;
      char* end = nullptr;
      const long index = k ? std::strtol(digits, &end, 10) : 0;
      gform_internal::Source src;
      if (k && end && *end == 0 && gform_internal::PelkSource(src) && src.enumText) {
        int16_t realFid = 0;
        dict->GetActualFid(compact, realFid);
        const char* display = src.enumText(src.context, realFid, static_cast<int32_t>(index));
        if (display) {
          value = reinterpret_cast<const unsigned char*>(display);
          // An expanded value fills the whole field; have records how much of it is real text, so
          // the copy stops there and zeros follow.
          n = size;
          have = static_cast<uint32_t>(strnlen(display, size));
        }
      }
    }
    // Length byte 255 stands for the field's size: such strings carry it all.
    const uint32_t body = n >= 255 ? size : n;
    const int32_t h = Begin(fid, 0x00, 1 + body, c);
    if (h < 0) return -1;
    buffer_[length_++] = static_cast<unsigned char>(n >= 255 ? 255 : n);
    // For a field of size 300 and a text of 260 bytes, the length byte is 255, then come the 260
    // bytes and 40 zeros.
    const uint32_t copy = have < body ? have : body;
    std::memcpy(buffer_ + length_, value, copy);
    std::memset(buffer_ + length_ + copy, 0, body - copy);
    length_ += static_cast<int32_t>(body);
    return h + (length_ - fieldStart_);
  }
  // The remaining types have a fixed width: longer input is cut at size, shorter input is filled
  // up with zeros.
  const int32_t h = Begin(fid, 0x00, size, c);
  if (h < 0) return -1;
  const uint32_t copy = length < size ? length : size;
  std::memcpy(buffer_ + length_, text, copy);
  std::memset(buffer_ + length_ + copy, 0, size - copy);
  length_ += static_cast<int32_t>(size);
  return h + (length_ - fieldStart_);
}

// Fills in the three bytes left free at the front. The result points into the encoder's buffer and
// lasts only until that is reused, replaced or moved by growth. An empty record gives null and
// leaves fieldCount unset.
void* GFormEncoder::GetRawForm(int32_t& length, unsigned char& fieldCount) {
  if (length_ == 0 || !buffer_) {
    length = 0;
    return nullptr;
  }
  buffer_[0] = 0x40;
  buffer_[1] = 0x00;
  buffer_[2] = static_cast<unsigned char>(count_);
  length = length_;
  fieldCount = static_cast<unsigned char>(count_);
  return buffer_;
}

GForm_Err GFormEncoder::GetWireForm(uint16_t listenId, void*& record, int32_t& length) {
  if (!buffer_ || length_ == 0) return GFORM_BUFFER_TOO_SMALL;
  // The short header packs a 10-bit id and a 4-bit count into two bytes, so the record starts one
  // byte later. Id 5 with 3 fields gives 0x0053. Its largest value is 0x3FFF, so bit 0x4000 marks
  // the long header.
  if (listenId < 1024 && count_ < 16) {
    mox_be::StoreU16(buffer_ + 1, static_cast<uint16_t>(listenId << 4 | count_));
    record = buffer_ + 1;
    length = length_ - 1;
    return GFORM_SUCCESS;
  }
  if (listenId > 16383) return GFORM_BAD_DATA;
  mox_be::StoreU16(buffer_, static_cast<uint16_t>(0x4000 | listenId));
  buffer_[2] = static_cast<unsigned char>(count_);
  record = buffer_;
  length = length_;
  return GFORM_SUCCESS;
}

// Turns a record from GetRawForm into wire form in place. The short header overwrites raw[2],
// where the count is read from, so the same raw bytes cannot go through here a second time. On
// failure newLength is left unset.
void* GFormEncoder::SetLid(void* rawRecord, int32_t length, int32_t listenId, int32_t& newLength) {
  unsigned char* raw = static_cast<unsigned char*>(rawRecord);
  if (!raw || length < 3) return nullptr;
  const uint32_t count = raw[2];
  if (listenId >= 0 && listenId < 1024 && count < 16) {
    mox_be::StoreU16(raw + 1, static_cast<uint16_t>(listenId << 4 | count));
    newLength = length - 1;
    return raw + 1;
  }
  if (listenId < 0 || listenId > 16383) {
    MoxOutput.Out("SetLid Error [%d] [%d] \n", static_cast<int>(count), listenId);
    return nullptr;
  }
  mox_be::StoreU16(raw, static_cast<uint16_t>(0x4000 | listenId));
  newLength = length;
  return raw;
}

// Starts the encoder afresh and appends the fields in message order. The first failure stops the
// walk, with the earlier fields still in the encoder; a message without fields is reported as
// GFORM_INVALID_FID.
GForm_Err GFormEncoder::EncodeMessage(MoxMsg& message, GFormEncoder& encoder) {
  encoder.ReUse();
  MoxField f;
  MoxErr r = f.First(&message);
  const GFormDictionary* dict = GFormDictionary::GetServerDictionary();
  if (!dict) return GFORM_NO_DICTIONARY;
  if (r.code != 0) return GFORM_INVALID_FID;
  const uint32_t kind = message.Kind();
  const bool zeroLength = kind == MOXMSG_KIND_KFORM || kind == MOXMSG_KIND_RYX_KFORM ||
                          kind == MOXMSG_KIND_JFORM;
  uint32_t encoded = 0;
  for (; r.code == 0; r = f.Next()) {
    const int32_t fid = dict->FromPelk() ? f.SignedFieldId() : static_cast<int32_t>(f.FieldId());
    const char* v = static_cast<const char*>(f.Value());
    int32_t n = -1;
    switch (f.Type()) {
      case MOXMSG_STRING:
        n = encoder.Append(fid, reinterpret_cast<const unsigned char*>(v),
                           zeroLength ? 0 : f.Size());
        break;
      case MOXMSG_OPAQUE:
        n = encoder.Append(fid, reinterpret_cast<const unsigned char*>(v), f.Size());
        break;
      case MOXMSG_BOOLEAN: {
        unsigned long long b = 0;
        Ordered_GetUInt(v, f.Size(), b);
        n = encoder.AppendBoolean(fid, b != 0);
        break;
      }
      case MOXMSG_INT:
      case MOXMSG_UINT: {
        long long x = 0;
        unsigned long long u = 0;
        const uint32_t size = f.Size();
        // Unsigned values of 4 and 8 bytes are read as signed, so 4294967295 in four bytes is
        // encoded as -1. Narrower ones are read unsigned, which keeps a one-byte 200 positive.
        if (f.Type() == MOXMSG_INT || size == 4 || size == 8) {
          Ordered_GetInt(v, size == 1 || size == 2 || size == 8 ? size : 4, x);
        } else {
          Ordered_GetUInt(v, size, u);
          x = static_cast<long long>(u);
        }
        n = size == 8 ? encoder.Append(fid, x) : encoder.Append(fid, static_cast<int32_t>(x));
        break;
      }
      case MOXMSG_REAL: {
        double d = 0;
        Ordered_GetReal(v, f.Size(), d);
        // A 4-byte real goes through the float overload to get its rounding to seven digits.
        n = f.Size() == 4 ? encoder.Append(fid, static_cast<float>(d)) : encoder.Append(fid, d);
        break;
      }
      default: return GFORM_INVALID_FID;
    }
    if (n == -1) return GFORM_BAD_DATA;
    ++encoded;
  }
  return encoded ? GFORM_SUCCESS : GFORM_INVALID_FID;
}
