// GFormDecoder: the walk over one GForm record, the value steps and the
// printout. Nothing at or past the record's length is read.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mox/MoxBytes.h"
#include "mox/MoxOutput.h"
#include "msg/MoxGForm.h"
#include "msg/MoxGForm_int.h"

namespace {

// Reads a GForm record in place. GFormUnpack checks the header and binds the caller's bytes, First
// moves past the header, and Next hands the bytes at the current offset to DecodeField, which
// splits id and mask, looks up the type in the shared dictionary and picks one value step. Each
// step reports the bytes it used, and that alone moves the walk on, so the count must be right
// even when decode is 0 and no value is stored. GetMessageSize and PrintData run the same walk.
// Records carry no types, so the dictionary singleton must be present and match the record.
const char* const kMonths[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
// Indexed by GForm_Kind, so the order must follow that enum. The longest text needs 17 bytes with
// its NUL, which is the least room GetGFormType's caller must give.
const char* const kKindTexts[13] = {"",          "GFORM_BOOL",       "GFORM_I8",  "GFORM_I16",
                                    "GFORM_I32", "GFORM_I64",        "GFORM_DOUBLE_INT",
                                    "GFORM_F32", "GFORM_F64",        "GFORM_STR", "GFORM_TIME",
                                    "GFORM_DATE", "GFORM_BLOB"};

// A zeroed array of n bytes owned by the field: its own small store when n
// fits, else the heap.
unsigned char* Owned(GFormField& f, uint32_t n) {
  // The whole small store is cleared, not just n bytes, so a short text placed in it ends in a
  // NUL. A length of 0 also lands here and gives a non-null pointer, so null means only that the
  // heap refused.
  if (n <= sizeof f.small) {
    std::memset(f.small, 0, sizeof f.small);
    f.value.bytes = f.small;
  } else {
    f.value.bytes = static_cast<unsigned char*>(std::calloc(n, 1));
  }
  return f.value.bytes;
}

// Integer, real, string ... by the dictionary type.
enum Form { kInteger, kString, kBoolean, kOpaque, kReal, kDate, kTime, kNothing };

// Types 4, 5 and 6 travel as raw bytes like 11; only 16 and 17 are unpacked into date and time
// text. An unlisted type gives kNothing, a field that is just its id.
Form FormOf(uint16_t type) {
  switch (type) {
    case 1: case 7: case 9: case 14: case 18: case 19: case 20: case 21: return kInteger;
    case 2: return kString;
    case 3: return kBoolean;
    case 4: case 5: case 6: case 11: return kOpaque;
    case 8: case 10: case 15: return kReal;
    case 16: return kDate;
    case 17: return kTime;
    default: return kNothing;
  }
}

}  // namespace

// The text steps print and read numbers exactly as printf's "%.*f" and
// strtod do (to_chars and from_chars are specified so), without the locale.
double gform_internal::RoundSeven(double v) {
  // Large enough for any double in fixed form: a sign, 309 whole digits, the point and six
  // decimals.
  char text[512];
  std::to_chars_result r = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 6);
  int digits = 0;
  // Digits are counted in the printed text, after rounding, so 9.9999999 prints as 10.000000 and
  // counts two. A lone leading 0 counts as one digit.
  for (const char* p = text; p < r.ptr && *p != '.'; ++p)
    if (*p >= '0' && *p <= '9') ++digits;
  // Keeps seven digits in total: 123.456789 has three before the point, so it is printed with four
  // decimals and read back as 123.4568. From seven whole digits on, no decimals remain.
  const int precision = digits < 7 ? 7 - digits : 0;
  r = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, precision);
  double out = 0;
  std::from_chars(text, r.ptr, out);
  return out;
}

void GFormField::Free() {
  if (valueKind >= GFORM_STR && valueKind <= GFORM_BLOB && value.bytes != small)
    std::free(value.bytes);
  value.i = 0;
  valueKind = GFORM_NONE;
}

// Tests the same top bit that GFormUnpack refuses; a null header gives 0.
char IsWireGformMessage(const unsigned char* header) { return header && header[0] < 0x80; }

// Uses a decoder of its own, so no other walk is disturbed. size is written only on success.
GForm_Err GetWireGFormSize(unsigned char* record, uint32_t length, uint32_t& size) {
  GFormDecoder d;
  const GForm_Err e = d.GFormUnpack(record, length);
  return e != GFORM_SUCCESS ? e : d.GetMessageSize(size);
}

char* GetGFormType(const GFormField& field, char* text) {
  if (!text) return text;
  const uint32_t k = field.valueKind;
  std::strcpy(text, k <= GFORM_BLOB ? kKindTexts[k] : "");
  return text;
}

void PrintHex(const char* bytes, uint32_t n) {
  // Without the cast, a byte of 0x80 or more could be sign-extended and print as eight digits.
  for (uint32_t i = 0; i < n; ++i) MoxOutput.Out("%02x", static_cast<unsigned char>(bytes[i]));
}

void decodeDate(char* text, uint16_t month, uint16_t day, uint16_t yearOffset) {
  std::snprintf(text, 20, "%02d %s %d", day, month < 12 ? kMonths[month] : "???",
                yearOffset + 1970);
}

// ---------------------------------------------------------------------------
// Record and walk

GForm_Err GFormDecoder::GFormUnpack(unsigned char* record, uint32_t length) {
  if (!record || length < 2) return not_enough_data;
  if (record[0] & 0x80) return GFORM_BAD_DATA;
  if (!GFormDictionary::getSingleton()) return GFORM_NO_DICTIONARY;
  uint16_t count;
  // Bit 0x40 selects the long header: three bytes with a 14-bit listen id and a count byte.
  // Otherwise two bytes hold a 10-bit id and a 4-bit count, at most 15 fields.
  if (record[0] & 0x40) {
    if (length < 3) return not_enough_data;
    count = record[2];
  } else {
    count = record[1] & 0x0F;
  }
  // State changes only after every check has passed, so a refused record leaves the earlier one
  // bound. The bytes are not copied and must outlive the walk.
  start_ = record;
  length_ = length;
  count_ = count;
  // The offset starts at 0, not after the header, so First has to run before Next.
  extent_ = offset_ = index_ = 0;
  unpacked_ = 1;
  return GFORM_SUCCESS;
}

GForm_Err GFormDecoder::GetListenId(uint16_t& lid) const {
  if (!unpacked_) return GFORM_NOT_UNPACKED;
  const uint16_t v = mox_be::LoadU16(start_);
  // In the short form the low four bits belong to the field count: bytes 12 34 give listen id
  // 0x123 and four fields. In the long form 41 02 gives id 0x102.
  lid = (start_[0] & 0x40) ? (v & 0x3FFF) : static_cast<uint16_t>((v & 0x3FF0) >> 4);
  return GFORM_SUCCESS;
}

GForm_Err GFormDecoder::GetNumFields(uint16_t& count) const {
  if (!unpacked_) return GFORM_NOT_UNPACKED;
  count = count_;
  return GFORM_SUCCESS;
}

GForm_Err GFormDecoder::First(GFormField& field, char decode) {
  if (!unpacked_) return GFORM_NOT_UNPACKED;
  offset_ = HeaderSize();
  index_ = 0;
  // Makes the extent at least the header, so that a record with no fields still has a size.
  if (extent_ < offset_) extent_ = offset_;
  return Next(field, decode);
}

GForm_Err GFormDecoder::Next(GFormField& field, char decode) {
  if (!unpacked_) return GFORM_NOT_UNPACKED;
  if (index_ >= count_) return GFORM_NO_MORE_FIELDS;
  uint32_t consumed = 0;
  // The test keeps the unsigned subtraction from wrapping when the offset has reached the end.
  const uint32_t available = offset_ < length_ ? length_ - offset_ : 0;
  const GForm_Err e = DecodeField(start_ + offset_, available, field, consumed, decode);
  // A truncated record ends the use of this decoder: later calls return GFORM_NOT_UNPACKED until
  // GFormUnpack succeeds again. Other errors leave offset and index alone, so another Next meets
  // the same field.
  if (e == not_enough_data) unpacked_ = 0;
  if (e != GFORM_SUCCESS) return e;
  ++index_;
  offset_ += consumed;
  if (offset_ > extent_) extent_ = offset_;
  return GFORM_SUCCESS;
}

GForm_Err GFormDecoder::GetMessageSize(uint32_t& size) {
  if (!unpacked_) return GFORM_NOT_UNPACKED;
  // The measuring walk moves the same offset and index as the caller's walk; they are put back on
  // success so that the size can be asked for between two calls of Next.
  const uint32_t keptOffset = offset_, keptIndex = index_;
  GFormField f;
  GForm_Err e = First(f, 0);
  while (e == GFORM_SUCCESS) e = Next(f, 0);
  if (e != GFORM_NO_MORE_FIELDS) return e;
  // The extent is the furthest offset reached, here the end of the last counted field. Bytes after
  // it are not included, so the size can be less than the length given to GFormUnpack.
  size = extent_;
  offset_ = keptOffset;
  index_ = keptIndex;
  return GFORM_SUCCESS;
}

GForm_Err GFormDecoder::PrintData() {
  if (!unpacked_) return GFORM_NOT_UNPACKED;
  const GFormDictionary* dict = GFormDictionary::getSingleton();
  if (!dict) return GFORM_NO_DICTIONARY;
  uint16_t lid = 0;
  GetListenId(lid);
  const uint32_t header = HeaderSize();
  MoxOutput.Out("Reserved bytes ");
  PrintHex(reinterpret_cast<const char*>(start_), header);
  MoxOutput.Out("\r\nlid = %d, num_fields = %d\r\n", lid, count_);
  const uint32_t idBytes = dict->CompactBytes();
  GFormField f;
  char kind[32];
  // Decoding must be on, because the raw pointer and raw length printed below are set only then.
  // The walk restarts at the first field and any position the caller had is lost.
  GForm_Err e = First(f, 1);
  for (; e == GFORM_SUCCESS; e = Next(f, 1)) {
    const char* name = dict->GetName(f.compactId);
    MoxOutput.Out("%s\t:%s\t: %d:%d \t", name ? name : "", GetGFormType(f, kind),
                  static_cast<int>(f.rawLength), static_cast<int>(f.rawLength - idBytes));
    switch (f.valueKind) {
      case GFORM_BOOL: case GFORM_I8: case GFORM_I16: case GFORM_I32:
        MoxOutput.Out("%d\t:", static_cast<int>(f.value.i));
        break;
      case GFORM_I64: MoxOutput.Out("%lld\t:", static_cast<long long>(f.value.i)); break;
      case GFORM_DOUBLE_INT: MoxOutput.Out("%le\t:", f.value.d); break;
      case GFORM_F32: MoxOutput.Out("%g\t:", static_cast<double>(f.value.f)); break;
      case GFORM_F64: MoxOutput.Out("%lf\t:", f.value.d); break;
      case GFORM_STR: {
        // At most 255 bytes, so that the text keeps its NUL.
        char text[256] = {};
        std::memcpy(text, f.value.bytes, f.size < 255 ? f.size : 255);
        MoxOutput.Out("\"%s\"\t:", text);
        break;
      }
      case GFORM_TIME: case GFORM_DATE:
        MoxOutput.Out("\"%s\"\t:", reinterpret_cast<const char*>(f.value.bytes));
        break;
      case GFORM_BLOB: MoxOutput.Out("%d opaque bytes\t:", static_cast<int>(f.size)); break;
      default: break;
    }
    const char* raw = reinterpret_cast<const char*>(f.rawStart);
    PrintHex(raw, idBytes);
    MoxOutput.Out("-");
    uint32_t used = idBytes;
    uint16_t type = 0;
    dict->GetType(f.compactId, type);
    // A plain string begins with a length byte, printed apart from its text. A tick field has type
    // 2 as well but carries no value bytes.
    if (type == 2 && !dict->IsTickField(f.compactId) && f.rawLength > used) {
      PrintHex(raw + used, 1);
      MoxOutput.Out("-");
      ++used;
    }
    PrintHex(raw + used, f.rawLength - used);
    MoxOutput.Out("\r\n");
  }
  // A complete printout returns GFORM_NO_MORE_FIELDS, the code that ended the walk.
  return e;
}

// ---------------------------------------------------------------------------
// One field

namespace {

GForm_Err FidMask(const GFormDictionary& dict, const unsigned char* at, uint32_t available,
                  unsigned char& mask, uint16_t& compact, uint32_t& consumed) {
  if (dict.CompactBytes() == 1) {
    if (available < 1) return not_enough_data;
    mask = at[0] & 0xC0;
    compact = at[0] & 0x3F;
    consumed = 1;
  } else {
    if (available < 2) return not_enough_data;
    const uint16_t v = mox_be::LoadU16(at);
    // The mask is moved to bits 0xC0, where the one-byte form has it, so the value steps need not
    // know the id width. 0x8105 gives mask 0x80 and compact id 261; in the one-byte form 0xC5
    // gives mask 0xC0 and id 5.
    mask = static_cast<unsigned char>((v & 0xC000) >> 8);
    compact = v & 0x3FFF;
    consumed = 2;
  }
  return GFORM_SUCCESS;
}

}  // namespace

GForm_Err GFormDecoder::Get_Fid_Mask(unsigned char* at, uint32_t available, unsigned char& mask,
                                     uint16_t& compact, uint32_t& consumed) {
  const GFormDictionary* dict = GFormDictionary::getSingleton();
  if (!dict) return GFORM_NO_DICTIONARY;
  return FidMask(*dict, at, available, mask, compact, consumed);
}

GForm_Err GFormDecoder::DecodeField(unsigned char* at, uint32_t available, GFormField& field,
                                    uint32_t& consumed, char decode) {
  // Releases the previous value first, so one field object can serve a whole walk; its old bytes
  // are gone even if this call fails.
  field.Free();
  const GFormDictionary* dict = GFormDictionary::getSingleton();
  if (!dict) return GFORM_NO_DICTIONARY;
  unsigned char mask = 0;
  uint16_t compact = 0;
  uint32_t idBytes = 0;
  GForm_Err e = FidMask(*dict, at, available, mask, compact, idBytes);
  if (e != GFORM_SUCCESS) return e;
  int16_t fid = 0;
  uint16_t type = 0;
  if (dict->GetActualFid(compact, fid) != GFORM_SUCCESS ||
      dict->GetType(compact, type) != GFORM_SUCCESS)
    return GFORM_INVALID_FID;
  field.fieldId = fid;
  field.compactId = compact;
  field.mask = mask;
  unsigned char* v = at + idBytes;
  // Cannot wrap, since FidMask has already checked that the id bytes are there.
  const uint32_t left = available - idBytes;
  uint32_t used = 0;
  switch (FormOf(type)) {
    case kInteger: e = DecodeInteger(v, left, mask, decode, field, used); break;
    case kString:
      e = dict->IsTickField(compact) ? DecodeTick(v, left, mask, compact, decode, field, used)
                                     : DecodeString(v, left, mask, compact, decode, field, used);
      break;
    case kBoolean: e = DecodeBoolean(v, left, mask, decode, field, used); break;
    case kOpaque: e = DecodeOpaque(v, left, mask, compact, decode, field, used); break;
    case kReal: e = DecodeReal(v, left, mask, decode, field, used); break;
    case kDate: e = DecodeDate(v, left, mask, decode, field, used); break;
    case kTime: e = DecodeTime(v, left, mask, compact, decode, field, used); break;
    case kNothing: field.size = 0; break;
  }
  if (e != GFORM_SUCCESS) {
    field.Free();
    return e;
  }
  // Set only on success, and includes the id bytes; Next adds it to its offset.
  consumed = idBytes + used;
  if (decode) {
    field.rawStart = at;
    field.rawLength = consumed;
  }
  return GFORM_SUCCESS;
}

GForm_Err GFormDecoder::DecodeBoolean(unsigned char*, uint32_t, unsigned char mask, char decode,
                                      GFormField& field, uint32_t& consumed) {
  consumed = 0;
  if (decode) {
    field.valueKind = GFORM_BOOL;
    // The value lives in the mask alone, so a boolean takes no bytes beyond its id.
    field.value.i = mask != 0;
    field.size = 1;
  }
  return GFORM_SUCCESS;
}

GForm_Err GFormDecoder::DecodeInteger(unsigned char* at, uint32_t available, unsigned char mask,
                                      char decode, GFormField& field, uint32_t& consumed) {
  static const uint32_t kBytes[4] = {1, 2, 4, 8};
  // The mask's two bits choose the width: 0x40 means two bytes, and FF FE is then -2,
  // sign-extended into the 64-bit value.
  const uint32_t n = kBytes[mask >> 6];
  if (available < n) return not_enough_data;
  consumed = n;
  if (!decode) return GFORM_SUCCESS;
  field.size = n;
  switch (n) {
    case 1: field.valueKind = GFORM_I8; field.value.i = static_cast<int8_t>(at[0]); break;
    case 2: field.valueKind = GFORM_I16; field.value.i = mox_be::LoadI16(at); break;
    case 4: field.valueKind = GFORM_I32; field.value.i = mox_be::LoadI32(at); break;
    default: {
      const uint64_t bits = mox_be::LoadU64(at);
      const GFormDictionary* dict = GFormDictionary::getSingleton();
      // Eight bytes are ambiguous on the wire: the dictionary's origin decides whether they are a
      // 64-bit integer or the bits of a double.
      if (dict && dict->FromPelk()) {
        field.valueKind = GFORM_I64;
        field.value.i = static_cast<int64_t>(bits);
      } else {
        field.valueKind = GFORM_DOUBLE_INT;
        std::memcpy(&field.value.d, &bits, 8);
      }
    }
  }
  return GFORM_SUCCESS;
}

GForm_Err GFormDecoder::DecodeReal(unsigned char* at, uint32_t available, unsigned char mask,
                                   char decode, GFormField& field, uint32_t& consumed) {
  // The order differs from the integer table: mask 0 is a float, 0x80 a double, and 0x40 and 0xC0
  // are the packed decimal forms of two and three bytes.
  static const uint32_t kBytes[4] = {4, 2, 8, 3};
  const uint32_t n = kBytes[mask >> 6];
  if (available < n) return not_enough_data;
  consumed = n;
  if (!decode) return GFORM_SUCCESS;
  if (n == 4) {
    const uint32_t bits = mox_be::LoadU32(at);
    field.valueKind = GFORM_F32;
    std::memcpy(&field.value.f, &bits, 4);
    field.size = 4;
    return GFORM_SUCCESS;
  }
  if (n == 8) {
    const uint64_t bits = mox_be::LoadU64(at);
    field.valueKind = GFORM_F64;
    std::memcpy(&field.value.d, &bits, 8);
    field.size = 8;
    return GFORM_SUCCESS;
  }
  unsigned sign, z, whole, fraction;
  if (n == 2) {
    const uint32_t v = mox_be::LoadU16(at);
    // Sign, two bits of leading zeros, six bits of whole part and seven of fraction. 0x2605 gives
    // z 1, whole 12, fraction 5, so k is 2 and the value is 1205 / 100 = 12.05.
    sign = v >> 15, z = (v >> 13) & 3, whole = (v >> 7) & 0x3F, fraction = v & 0x7F;
  } else {
    const uint32_t v = uint32_t(at[0]) << 16 | uint32_t(at[1]) << 8 | at[2];
    sign = v >> 23, z = (v >> 21) & 3, whole = (v >> 10) & 0x7FF, fraction = v & 0x3FF;
  }
  // The text [-]whole.[z zeros]fraction read as a number: with k digits
  // after the point it is (whole * 10^k + fraction) / 10^k, both exact
  // doubles, so the one division rounds as reading the text does.
  static const double kTens[8] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7};
  // z counts the zeros between the point and the fraction's first digit. The largest k is 3 + 4 =
  // 7, the last entry of kTens.
  const unsigned k = z + (fraction < 10 ? 1 : fraction < 100 ? 2 : fraction < 1000 ? 3 : 4);
  double value = (double(whole) * kTens[k] + double(fraction)) / kTens[k];
  if (sign) value = -value;
  field.valueKind = GFORM_F32;
  field.value.f = static_cast<float>(value);
  field.size = 4;
  return GFORM_SUCCESS;
}

GForm_Err GFormDecoder::DecodeString(unsigned char* at, uint32_t available, unsigned char,
                                     uint16_t compact, char decode, GFormField& field,
                                     uint32_t& consumed) {
  if (available < 1) return not_enough_data;
  uint32_t n = at[0];
  // A length byte of 255 is not a length: the text then has the dictionary's size for this field,
  // which may exceed 255.
  if (n == 255) {
    const GFormDictionary* dict = GFormDictionary::getSingleton();
    n = dict ? dict->GetSize(compact) : 0;
  }
  if (available - 1 < n) return not_enough_data;
  consumed = 1 + n;
  if (!decode) return GFORM_SUCCESS;
  unsigned char* b = Owned(field, n);
  if (!b) return GFORM_BAD_DATA;
  field.valueKind = GFORM_STR;
  std::memcpy(b, at + 1, n);
  // The length leaves out any NUL, and a text of 32 bytes or more has none after it, so readers
  // must go by size.
  field.size = n;
  return GFORM_SUCCESS;
}

GForm_Err GFormDecoder::DecodeTick(unsigned char*, uint32_t, unsigned char mask, uint16_t compact,
                                   char decode, GFormField& field, uint32_t& consumed) {
  consumed = 0;
  if (!decode) return GFORM_SUCCESS;
  const GFormDictionary* dict = GFormDictionary::getSingleton();
  unsigned char* b = Owned(field, 2);
  if (!b) return GFORM_BAD_DATA;
  field.valueKind = GFORM_STR;
  // The mask picks one of the field's two tick characters from the dictionary. The second byte
  // stays 0, and unlike DecodeString the size of 2 counts it.
  b[0] = static_cast<unsigned char>(dict ? dict->GetTickValue(compact, mask != 0) : 0);
  field.size = 2;
  return GFORM_SUCCESS;
}

GForm_Err GFormDecoder::DecodeTime(unsigned char* at, uint32_t available, unsigned char mask,
                                   uint16_t compact, char decode, GFormField& field,
                                   uint32_t& consumed) {
  if (available < 2) return not_enough_data;
  consumed = 2;
  if (!decode) return GFORM_SUCCESS;
  const uint32_t v = mox_be::LoadU16(at);
  // Four bits hold the hour, and mask bit 0x80 adds 16: 0x5B5E with that bit is 21:45:30, without
  // it 05:45:30.
  const int hour = static_cast<int>(v >> 12) + ((mask & 0x80) ? 16 : 0);
  const int minute = (v >> 6) & 0x3F, second = v & 0x3F;
  const FidMap* map = FidMap::current();
  // Seconds are dropped only when a map is present with a nonzero flag and does not hint them for
  // this field; the count test guards the hint lookup.
  const bool seconds = !map || map->flag() == 0 ||
                       (compact < map->count() && map->hint(compact) == gform_internal::kPelkTimeSeconds);
  unsigned char* b = Owned(field, 15);
  if (!b) return GFORM_BAD_DATA;
  char* t = reinterpret_cast<char*>(b);
  if (seconds)
    std::snprintf(t, 15, "%02d:%02d:%02d", hour, minute, second);
  else
    std::snprintf(t, 15, "%02d:%02d", hour, minute);
  field.valueKind = GFORM_TIME;
  field.size = 15;
  return GFORM_SUCCESS;
}

GForm_Err GFormDecoder::DecodeOpaque(unsigned char* at, uint32_t available, unsigned char,
                                     uint16_t compact, char decode, GFormField& field,
                                     uint32_t& consumed) {
  const GFormDictionary* dict = GFormDictionary::getSingleton();
  // The length comes from the dictionary alone, as the record has no length byte here; a wrong
  // size would shift every later field.
  const uint32_t n = dict ? dict->GetSize(compact) : 0;
  if (available < n) return not_enough_data;
  consumed = n;
  if (!decode) return GFORM_SUCCESS;
  unsigned char* b = Owned(field, n);
  if (!b) return GFORM_BAD_DATA;
  std::memcpy(b, at, n);
  field.valueKind = GFORM_BLOB;
  field.size = n;
  return GFORM_SUCCESS;
}

GForm_Err GFormDecoder::DecodeDate(unsigned char* at, uint32_t available, unsigned char,
                                   char decode, GFormField& field, uint32_t& consumed) {
  if (available < 2) return not_enough_data;
  consumed = 2;
  if (!decode) return GFORM_SUCCESS;
  const uint32_t v = mox_be::LoadU16(at);
  unsigned char* b = Owned(field, 20);
  if (!b) return GFORM_BAD_DATA;
  // Four bits of month, five of day and seven of year offset: 0x2299 splits into 2, 5 and 25.
  decodeDate(reinterpret_cast<char*>(b), static_cast<uint16_t>(v >> 12),
             static_cast<uint16_t>((v >> 7) & 0x1F), static_cast<uint16_t>(v & 0x7F));
  field.valueKind = GFORM_DATE;
  field.size = 20;
  return GFORM_SUCCESS;
}
