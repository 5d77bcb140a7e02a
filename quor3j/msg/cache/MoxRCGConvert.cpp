// One field of a KForm record converted into the Pelkline field mapped to
// it: into the cached Pelkline image with change detection, into the
// Pelkline text of the current message, into the changes message, and as a
// change mark in the image. Around the conversion by value and target type
// sit partial updates, ripple-chain suppression, date, time and enumeration
// rewriting, 6-bit text for opaque fields and blank values.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mox/MoxLog.h"
#include "mox/MoxString.h"
#include "msg/MoxMsg.h"
#include "msg/MoxMsgPelk_int.h"
#include "msg/MoxPelkDict.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCache_int.h"
#include "msg/cache/MoxRCG.h"

using namespace moxcache;
using namespace moxrcg;

namespace {

// UpdateOneKForm takes one value through fixed stages: size check, dictionary lookup, finding the
// slot, conversion by source and target type, ripple bookkeeping, then mark and report. A Step on
// its stack carries the state between the stages, while the ripple count, the last partial field
// and the output position live in the MoxRCG object from call to call, so the order of calls
// matters. Text conversions end in WriteText and numeric ones in WriteNumber, which update the
// image slot if there is one and write field text if the code is positive. ConvertPartial does
// both for itself.
constexpr uint8_t kBlank = 127;
const char* const kMonths[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

bool IsText(uint8_t t) { return t == MOXMSG_STRING || t == MOXMSG_OPAQUE; }

// A hint of UINT, INT or BOOLEAN of 1, 2 or 4 bytes, else 0.
uint32_t HintOf(const MoxField& v) {
  const MoxMsg_type t = v.HintType();
  if (t != MOXMSG_UINT && t != MOXMSG_INT && t != MOXMSG_BOOLEAN) return 0;
  const void* h = v.HintValue();
  if (h == nullptr) return 0;
  switch (v.HintSize()) {
    case 1:
      // Hints are widened without sign, so a one-byte INT hint of -1 reads as 255.
      return *static_cast<const uint8_t*>(h);
    case 2: {
      uint16_t x;
      // Copied rather than dereferenced, since the hint bytes need not be aligned for a wider
      // type.
      std::memcpy(&x, h, 2);
      return x;
    }
    case 4: {
      uint32_t x;
      std::memcpy(&x, h, 4);
      return x;
    }
    default:
      return 0;
  }
}

// Values in their host form: INT signed, UINT and BOOLEAN unsigned (1, 2, 4
// or 8 bytes), REAL float or double; other widths read as 0.
template <typename I8, typename I16, typename I32, typename I64, typename R>
R IntegerOf(const MoxField& v) {
  const void* p = v.Value();
  if (p == nullptr) return 0;
  I8 b;
  I16 h;
  I32 w;
  I64 d;
  switch (v.Size()) {
    case 1:
      std::memcpy(&b, p, 1);
      return b;
    case 2:
      std::memcpy(&h, p, 2);
      return h;
    case 4:
      std::memcpy(&w, p, 4);
      return w;
    case 8:
      std::memcpy(&d, p, 8);
      return static_cast<R>(d);
    default:
      return 0;
  }
}
// Widening goes through the signed type of the value's own width, so the single byte 0xFF gives -1
// here and 255 in UnsignedOf.
long long SignedOf(const MoxField& v) {
  return IntegerOf<int8_t, int16_t, int32_t, int64_t, long long>(v);
}
unsigned long long UnsignedOf(const MoxField& v) {
  return IntegerOf<uint8_t, uint16_t, uint32_t, uint64_t, unsigned long long>(v);
}
double RealOf(const MoxField& v) {
  const void* p = v.Value();
  if (p == nullptr) return 0.0;
  if (v.Size() == 4) {
    float f;
    std::memcpy(&f, p, 4);
    return f;
  }
  if (v.Size() == 8) {
    double d;
    std::memcpy(&d, p, 8);
    return d;
  }
  return 0.0;
}

// Any other character counts as 0, so " 7/04/24" still reads as month 7; RewriteDate rejects by
// slashes and ranges, not by digits.
uint32_t Digit(char c) { return c >= '0' && c <= '9' ? uint32_t(c - '0') : 0; }

// MM/DD/YY or MM/DD/YYYY as "DD MON YYYY"; false when the text is no date.
bool RewriteDate(const char* t, uint32_t n, std::string& out) {
  // The length test comes first and keeps the reads of t[2] to t[7] inside the text; it also
  // covers a null text, which arrives with length 0.
  if (n < 8 || t[2] != '/' || t[5] != '/') return false;
  const uint32_t month = Digit(t[0]) * 10 + Digit(t[1]);
  const uint32_t day = Digit(t[3]) * 10 + Digit(t[4]);
  uint32_t year = Digit(t[6]) * 10 + Digit(t[7]);
  // Four year digits need ten characters; a text of nine is read with its first two year digits.
  if (n >= 10) year = year * 100 + Digit(t[8]) * 10 + Digit(t[9]);
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  // Two-digit years turn at 80: 79 becomes 2079, 80 becomes 1980, and a year of 100 or more stays
  // as read. "07/04/24" thus ends as "04 JUL 2024".
  if (year < 80)
    year += 2000;
  else if (year < 100)
    year += 1900;
  char b[32];
  std::snprintf(b, sizeof b, "%02u %s %04u", day, kMonths[month - 1], year);
  out = b;
  return true;
}

// Fits a time text to the field's time format.
bool RewriteTime(const char* t, uint32_t n, uint16_t format, std::string& out) {
  // Cuts the seconds, "14:30:15" to "14:30". A text of five characters has none to cut, so it
  // returns false and the caller keeps it as it is.
  if (format == MOXMSG_PELK_TIME && n > 5 && t[2] == ':' && t[5] == ':') {
    out.assign(t, 5);
    return true;
  }
  if (format == MOXMSG_PELK_TIME_SECONDS && n > 2 && n <= 5 && t[2] == ':') {
    out.assign(t, n);
    out += ":00";
    return true;
  }
  return false;
}

// Trailing zeros and a trailing point off a fixed-point text.
void TrimFraction(char* text) {
  // Without a point the zeros belong to the number, so "100" must stay, while "2.500" becomes
  // "2.5" and "3.000" becomes "3".
  if (std::strchr(text, '.') == nullptr) return;
  size_t n = std::strlen(text);
  while (n > 0 && text[n - 1] == '0') text[--n] = '\0';
  if (n > 0 && text[n - 1] == '.') text[--n] = '\0';
}

// Goes through the bit pattern so that the bytes land high byte first on any host: 1.5 starts with
// 3F F8.
void PutDouble(char* out, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  moxcache_int::StoreBE(out, 8, bits);
}

}  // namespace

// The state of one field's conversion.
struct MoxRCG::Step {
  const char* subject;
  MoxCacheMsg* msg;  // null in convert mode
  MoxCacheRid* tmpl;
  MoxCacheFlist* entry;
  MoxCacheFid* target;
  MoxField* value;
  MoxCacheFid* source;
  MoxMsg* changes;
  int code;
  // Points to the caller's write position, so that RippleEnd can move it back over text already
  // written.
  char** out;
  MoxMsg_pelk* pelk;
  // Where the value lies in the cached image; null in convert mode, and then the writers produce
  // text alone.
  char* slot;
  // Starts as 1 and is cleared by a comparison that finds no difference, so a conversion without a
  // slot counts as a change.
  uint32_t changed;
  bool abort;  // ends the call without mark or report
  // Ripple of this call.
  bool ripple;
  // The next field of the ripple chain has no slot in this item, so the chain ends with the
  // present field.
  bool rippleAbsent;
  int flistNo;
  const char* Name() const;
};

// Yields an empty string when there is no dictionary entry or acronym, so the log formats never
// get a null.
const char* MoxRCG::Step::Name() const { return pelk && pelk->acronym ? pelk->acronym : ""; }

// Appends 1 for a changed field and 0 for an unchanged one. A failed append is logged and
// otherwise ignored, leaving the conversion as it stands.
void MoxRCG::Report(MoxMsg* changes, const char* name, unsigned char written) {
  if (changes == nullptr || name == nullptr) return;
  if (changes->Append(name, written).code != 0)
    cache->Log()->Trace("MOXMSG_APPEND",
                        "\nCan't append to changed fields\nchange ignored.\nField Name=%s\n", name);
}

void MoxRCG::Unsupported(Step& s) {
  if (reportPkError) {
    if (s.tmpl)
      cache->Log()->Trace("REPORT_PK_ERROR",
                          "\nSkipping update field %s (fid %d)\nsince %s/%d conversion not "
                          "support or bad for this field\nSubject=%s, FList=%d\n",
                          s.Name(), int(s.target->pelkId), MoxMsg::TypeStr(s.value->Type()),
                          int(s.value->Size()), s.subject, s.flistNo);
    else
      cache->Log()->Trace("REPORT_PK_ERROR",
                          "\nSkipping update field %s (fid %d)\nsince %s/%d conversion not "
                          "support or bad for this field\nSubject=%s\n",
                          s.Name(), int(s.target->pelkId), MoxMsg::TypeStr(s.value->Type()),
                          int(s.value->Size()), s.subject);
  }
  // Abort stays false, so the call still passes RippleEnd and is reported with 0; clearing the
  // flag keeps the change mark off.
  s.changed = 0;
  cache->errorSeen_ = 1;
}

// A text into a STRING or OPAQUE target: the 6-bit rule, the length
// reports, the slot and the field text.
bool MoxRCG::WriteText(Step& s, const char* text, uint32_t n) {
  if (text == nullptr) {
    text = "";
    n = 0;
  }
  MoxLog* log = cache->Log();
  const uint32_t size = s.target->size;
  const MoxMsg_type vt = s.value->Type();
  // Declared outside the block because text points into it until the slot and the field text are
  // written.
  std::string encoded;
  if (enableBase64Encoding && s.pelk->type == MOXMSG_OPAQUE) {
    // A STRING value is encoded up to its first NUL, whereas the other types keep zero bytes as
    // data.
    if (vt == MOXMSG_STRING) n = static_cast<uint32_t>(strnlen(text, n));
    // Four characters per three bytes, rounded up and without padding: 10 bytes need 42 / 3 = 14.
    // The 64-bit product cannot overflow for a 32-bit length.
    const uint64_t need = (uint64_t(n) * 4 + 2) / 3;
    // Encoded text is not cut to fit. The field is skipped whole, and abort keeps it from being
    // marked or reported as well.
    if (size < need) {
      if (reportPkError)
        log->Trace("REPORT_PK_ERROR",
                   "\nSkipping update Base64 encoded field since\nthe field size (%d) is less "
                   "than the encoded size (%d).\nSubject=%s, field=%s\n",
                   int(size), int(need), s.subject, s.Name());
      cache->errorSeen_ = 1;
      s.abort = true;
      return false;
    }
    encoded.assign(size_t(need) + 1, '\0');
    const unsigned char flag = IsText(uint8_t(vt)) ? enableBase64Gyv : 0;
    MoxCacheMsg::PelkBase64Encode(&encoded[0], static_cast<uint32_t>(need) + 1, text, n, flag);
    text = encoded.data();
    n = static_cast<uint32_t>(need);
  }
  if (reportPkError) {
    const char* word = s.target->type == MOXMSG_OPAQUE ? "opaque" : "string";
    // A STRING value one byte over the field size is trimmed without a report, which leaves room
    // for a closing NUL: with size 10, length 11 stays quiet and 12 is logged.
    if (vt == MOXMSG_STRING && uint64_t(n) > uint64_t(size) + 1)
      log->Trace("REPORT_PK_ERROR",
                 "\nTrim down %s %s since\nlength(%d) > fsize(%d).\nSubject=%s\n", word, s.Name(),
                 int(n), int(size), s.subject);
    else if (vt == MOXMSG_OPAQUE && n > size)
      log->Trace("REPORT_PK_ERROR",
                 "\nTrim down %s %s since\nlength(%d) > fsize(%d).\nSubject=%s\n", "opaque",
                 s.Name(), int(n), int(size), s.subject);
    else if (!IsText(uint8_t(vt)) && n > size) {
      const char* from = vt == MOXMSG_INT    ? "signed int"
                         : vt == MOXMSG_REAL ? "real"
                                             : "unsigned int";
      const std::string t(text, n);
      log->Trace("REPORT_PK_ERROR",
                 "\nLoss of data value from %s (%s)\nto %s size=%d\nSubject=%s, field=%s\n", from,
                 t.c_str(), word, int(size), s.subject, s.Name());
    }
  }
  // Both the slot and the field text get at most the field size, whatever the reports above said.
  const uint32_t m = n < size ? n : size;
  if (s.slot) {
    // The result decides whether the field is marked and reported as changed; the text below is
    // written regardless of it.
    s.changed = s.target->type == MOXMSG_STRING ? s.msg->FastDeltaProcessing(s.slot, text, m, size)
                                                : s.msg->DeltaProcessing(s.slot, text, m, size);
  }
  if (s.code > 0) {
    // An opaque field passes its missing bytes to PutField as padding, 3 for five bytes in a field
    // of eight; a string passes none.
    const uint32_t pad = s.target->type == MOXMSG_OPAQUE ? size - m : 0;
    MarkWritten(s.msg, s.target,
                PutField(*s.out, s.target->pelkId, text, m, pad, s.code, s.subject));
  }
  return true;
}

// A number into an INT or REAL slot: width value bytes and the byte after
// them; the text is written either way.
bool MoxRCG::WriteNumber(Step& s, const char* bytes, uint32_t width, uint8_t after,
                         const char* text) {
  if (s.slot) {
    // The extra byte exists only for fields with a hint size, and is neither compared nor written
    // for the others.
    const bool hasAfter = s.target->hintSize > 0;
    // The byte after the value must match too: a blank and a real 0 have the same value bytes and
    // differ only there. With delta processing off, an equal value still counts as changed.
    const bool same = cache->GetSettings().deltaProcessing &&
                      std::memcmp(s.slot, bytes, width) == 0 &&
                      (!hasAfter || uint8_t(s.slot[width]) == after);
    if (same) {
      s.changed = 0;
    } else {
      std::memcpy(s.slot, bytes, width);
      if (hasAfter) s.slot[width] = static_cast<char>(after);
    }
  }
  if (s.code > 0)
    MarkWritten(s.msg, s.target,
                PutField(*s.out, s.target->pelkId, text, uint32_t(std::strlen(text)), 0, s.code,
                         s.subject));
  return true;
}

void MoxRCG::IntoInt(Step& s, long long v, bool blank) {
  char wire[8];
  char text[32];
  const uint8_t after = blank ? kBlank : 0;
  // The byte after the number tells a blank, 127, from a plain value, 0. In the text a blank shows
  // as "+0".
  if (s.target->size == 8) {
    moxcache_int::StoreBE(wire, 8, static_cast<unsigned long long>(v));
    if (blank)
      std::snprintf(text, sizeof text, "+0");
    else
      std::snprintf(text, sizeof text, "%lld", v);
    WriteNumber(s, wire, 8, after, text);
    return;
  }
  // Keeps the low 32 bits, so 4294967295 becomes -1; text and slot are both made from this value
  // and therefore agree.
  const int32_t low = static_cast<int32_t>(static_cast<uint32_t>(v));
  moxcache_int::StoreBE(wire, 4, static_cast<uint32_t>(low));
  if (blank)
    std::snprintf(text, sizeof text, "+0");
  else
    std::snprintf(text, sizeof text, "%d", low);
  WriteNumber(s, wire, 4, after, text);
}

// The code both selects the price format of the text and is stored after the value, so a new
// format alone makes the field count as changed where that byte is kept. Eight bytes are written
// whatever the field size.
void MoxRCG::IntoReal(Step& s, double d, uint8_t code) {
  char wire[8];
  char text[64];
  PutDouble(wire, d);
  text[0] = '\0';
  MoxMsg::FormatPelkPrice(d, code, reinterpret_cast<unsigned char*>(text), sizeof text);
  WriteNumber(s, wire, 8, code, text);
}

void MoxRCG::ConvertPartial(Step& s) {
  MoxLog* log = cache->Log();
  // A piece at an offset makes sense only in plain text. Other fields abort here, before slot or
  // text is touched.
  if (s.pelk->type != MOXMSG_STRING || s.pelk->format != MOXMSG_PELK_PLAIN) {
    if (reportPkError)
      log->Trace("REPORT_PK_ERROR",
                 "\nSkipping partial update on %s since\n%s is not alphanumeric field "
                 "type.\nSubject=%s\n",
                 s.Name(), s.Name(), s.subject);
    cache->errorSeen_ = 1;
    s.abort = true;
    return;
  }
  const uint32_t size = s.target->size;
  const uint32_t offset = s.value->Offset();
  uint32_t n = s.value->Size();
  const char* bytes = static_cast<const char*>(s.value->Value());
  // A null value becomes an empty piece, and the copies below are skipped for length 0.
  if (bytes == nullptr) n = 0;
  // Must come before the trim below, where size - offset would wrap around for a larger offset.
  if (offset >= size) {
    if (reportPkError)
      log->Trace("REPORT_PK_ERROR",
                 "\nSkipping bad partial %s since\noffset(%d) >= fsize(%d).\nSubject=%s\n",
                 s.Name(), int(offset), int(size), s.subject);
    cache->errorSeen_ = 1;
    s.abort = true;
    return;
  }
  if (uint64_t(offset) + n > size) {
    if (reportPkError)
      log->Trace("REPORT_PK_ERROR",
                 "\nTrim down partial %s since\noffset(%d) + length(%d) > fsize(%d).\nSubject=%s\n",
                 s.Name(), int(offset), int(n), int(size), s.subject);
    // With size 20, offset 15 and 8 bytes given, 5 are kept.
    n = size - offset;
  }
  if (s.slot) {
    // An empty piece counts as equal, so with delta processing on it leaves the field unchanged.
    const bool equal = n == 0 || std::memcmp(s.slot + offset, bytes, n) == 0;
    if (cache->GetSettings().deltaProcessing && equal)
      s.changed = 0;
    else if (n)
      std::memcpy(s.slot + offset, bytes, n);
  }
  if (s.code <= 0) return;
  char*& out = *s.out;
  // Images and full rows carry the complete value, so the piece is merged into it instead of being
  // sent with its offset.
  const bool whole = IsImageCode(s.code) || (s.msg && (fullRowUpdate || fullRow));
  if (whole) {
    if (s.target->thirdValue) {
      // Into the value text written before, never past its end.
      char* const start = s.target->thirdValue;
      // The value's end is not stored, so it is found by scanning to the next separator or to the
      // write position.
      char* end = start;
      while (end < out && *end != kRS && *end != kFS) ++end;
      if (start + offset < end) {
        // Bytes beyond the old value are dropped, since writing on would overwrite the separator
        // and the next field: 12 characters with offset 10 leave room for 2.
        const uint64_t room = uint64_t(end - start) - offset;
        std::memcpy(start + offset, bytes, n < room ? n : size_t(room));
      }
      return;
    }
    // The slot already holds the merged piece because it was updated above. Without a slot the
    // bytes around the piece are NUL.
    std::string value;
    if (s.slot)
      value.assign(s.slot, size);
    else {
      value.assign(size, '\0');
      if (n) std::memcpy(&value[offset], bytes, n);
    }
    MarkWritten(s.msg, s.target,
                PutField(out, s.target->pelkId, value.data(), size, 0, s.code, s.subject));
    return;
  }
  char esc[24];
  // Offset 12 gives ESC, "[12" and a backquote. Ten digits at most plus three signs and the NUL
  // fit the buffer easily.
  const int e = std::snprintf(esc, sizeof esc, "%c[%u%c", 27, unsigned(offset), 96);
  // Successive pieces of one field share a single field header, each adding its own offset
  // sequence; a different field first needs a header with an empty value.
  if (s.target != lastPartial) {
    char* at = PutField(out, s.target->pelkId, nullptr, 0, 0, s.code, s.subject);
    if (at == nullptr) return;
    MarkWritten(s.msg, s.target, at);
  }
  // These bytes are copied by hand and not through PutField, so the room for them is checked here.
  if (!Fits(uint64_t(e) + n, s.code, s.subject, "")) return;
  std::memcpy(out, esc, size_t(e));
  out += e;
  if (n) std::memcpy(out, bytes, n);
  out += n;
  *out = '\0';
  outPtr = out;
}

// The slot of a Pelkline field in the item's image, or null when the item
// lacks it.
char* MoxRCG::SlotOfPelk(Step& s, int16_t pelkId, uint32_t& size, MoxCacheFid*& fid) {
  // Id 0 and index 0 both mean that there is no such field; the caller then gets null in fid and
  // an untouched size.
  const uint32_t index = pelkId ? cache->PelkFid(pelkId) : 0;
  fid = index ? &cache->fids_[index] : nullptr;
  if (fid == nullptr) return nullptr;
  size = fid->size;
  if (s.tmpl) {
    // The index is checked before the map is read: a largest fid of 100 with padding 5 allows 105,
    // and negative padding counts as 0.
    if (s.tmpl->updateMap == nullptr ||
        index > uint32_t(s.tmpl->largestFid) +
                    uint32_t(s.tmpl->flistPadding > 0 ? s.tmpl->flistPadding : 0))
      return nullptr;
    const uint32_t e = s.tmpl->updateMap[index];
    MoxCacheFlist* entry = e ? cache->FlistAt(e) : nullptr;
    if (entry == nullptr) return nullptr;
    // With delta marks kept, a mark byte precedes the value, as in UpdateOneKForm.
    return s.msg->imageStart_ + entry->offset + (cache->GetSettings().keepDeltaFids ? 1 : 0);
  }
  return fid->updateValue;
}

// Has to run before the conversion, because it saves the old slot contents that the conversion
// overwrites. The test for msg also ensures that there is a slot to copy.
bool MoxRCG::RippleStart(Step& s) {
  s.ripple = false;
  if (s.msg == nullptr || s.code <= 0 || s.code == kCodeCorrect || IsImageCode(s.code) ||
      noRippleFields)
    return false;
  // A chain lives only while the fields come in chain order; any other field ends it, and the text
  // written so far stays.
  if (rippleCount > 0 && s.target->pelkId != rippleFid) {
    rippleCount = 0;
    return false;
  }
  if (rippleCount == 0 && s.pelk->ripple == 0) return false;
  // The saved value goes into a buffer of fixed size, so a larger field cannot take part.
  if (s.target->size > sizeof oldValue) {
    rippleCount = 0;
    return false;
  }
  uint32_t size = 0;
  MoxCacheFid* fid = nullptr;
  s.rippleAbsent = SlotOfPelk(s, s.pelk->ripple, size, fid) == nullptr;
  std::memcpy(oldValue, s.slot, s.target->size);
  s.ripple = true;
  return true;
}

// Drops text the receiver can work out by shifting values down the chain. Say A goes from 10 to
// 11, B from 9 to 10 and C, the last, from 8 to 9. B and C each match their predecessor's old
// value, so the output is cut back to just after A. One mismatch ends the chain and all text
// stays.
void MoxRCG::RippleEnd(Step& s) {
  if (!s.ripple) return;
  const uint32_t size = s.target->size;
  if (rippleCount > 0) {
    // Strings are compared up to their NUL, so leftover bytes behind it do not break a chain.
    const bool differs = s.target->type == MOXMSG_STRING
                             ? strncmp(s.slot, rippleValue, size) != 0
                             : std::memcmp(s.slot, rippleValue, size) != 0;
    if (differs) {
      rippleCount = 0;
      return;
    }
  }
  if (s.rippleAbsent) {
    if (rippleCount > 0) {
      rippleCount = 0;
      // The cut is made only if the remembered position still lies between the start of the buffer
      // and the write position.
      if (rippleMark && outBuf && rippleMark >= outBuf && rippleMark <= *s.out) {
        *s.out = rippleMark;
        **s.out = '\0';
        outPtr = *s.out;
      }
    }
    return;
  }
  // Set once per chain, just after the first field's text, which must stay in the message.
  if (rippleCount == 0) rippleMark = *s.out;
  // The next field is expected to take over the value this one had before the update.
  std::memcpy(rippleValue, oldValue, size);
  ++rippleCount;
  rippleFid = s.pelk->ripple;
}

void MoxRCG::UpdateOneKForm(const char* subject, MoxCacheMsg* msg, MoxCacheRid* templateRecord,
                            MoxCacheFlist* entry, MoxCacheFid* target, MoxField& value,
                            MoxCacheFid* source, MoxMsg* changes, int code, char*& out,
                            int convert) {
  if (target == nullptr) return;
  MoxLog* log = cache->Log();
  // Without a message no slot is set, so convert mode writes text and leaves the image and its
  // marks alone.
  if (convert) msg = nullptr;
  if (subject == nullptr) subject = "";
  Step s{subject,
         msg,
         templateRecord,
         entry,
         target,
         &value,
         source,
         changes,
         code,
         &out,
         nullptr,
         nullptr,
         1,
         false,
         false,
         false,
         templateRecord ? templateRecord->recordId : 0};
  const MoxMsg_type vt = value.Type();

  // 1-2. Geometry and size check against the KForm dictionary.
  const bool byOffset = vt == MOXMSG_PARTIAL || vt == MOXMSG_ARRAY;
  const uint32_t offset = byOffset ? value.Offset() : 0;
  const uint32_t sourceHint = byOffset || source == nullptr ? 0 : source->hintSize;
  const uint32_t updateHint = byOffset ? 0 : value.HintSize();
  if (!disableQuorConversion && source) {
    // A piece counts with its offset: 8 bytes at offset 15 exceed a source field of 20. Hints are
    // not compared for text values.
    const bool tooBig = uint64_t(offset) + value.Size() > source->size ||
                        (!IsText(uint8_t(vt)) && sourceHint != 0 && updateHint > sourceHint);
    if (tooBig) {
      log->Trace("BAD_FIELD_DATA",
                 "\nQUOR update field %s (fid %d)\nhas data/hint/offset that is larger than\nspace "
                 "allocated in QUOR data dictionary.\n  Cache size  = %d (hint_size=%d)\n  Update "
                 "size = %d (hint_size=%d, offset=%d)\n  Subject     = %s\n",
                 cache->Name(source->name), int(source->kformId), int(source->size),
                 int(sourceHint), int(value.Size()), int(updateHint), int(offset), subject);
      cache->errorSeen_ = 1;
      return;
    }
  }

  // 3-4. Repeated field and dictionary entry.
  s.pelk = cache->PelkDictionaryInUse()->Fid2Pelk(target->pelkId);
  // A value position that is already set means the field is in this image text. Partials are
  // exempt, as ConvertPartial merges them into that value.
  if (code > 0 && target->thirdValue && vt != MOXMSG_PARTIAL && IsImageCode(code)) {
    log->Trace("BAD_MSG_DATA",
               "\nSkipping update field %s (fid %d)\ndetecting multiple occurrences for full "
               "image.\nSubject=%s, FList=%d\n",
               s.Name(), int(target->pelkId), subject, s.flistNo);
    cache->errorSeen_ = 1;
    return;
  }
  if (s.pelk == nullptr) return;

  // 5. The slot.
  const bool marks = cache->GetSettings().keepDeltaFids != 0;
  if (msg) {
    if (templateRecord) {
      if (entry == nullptr) {
        log->Trace("FIELD_NOT_IN_RECORD",
                   "\nSkipping update field %s (fid %d)\nsince not in cached message.\nSubject=%s, "
                   "FList=%d\n",
                   s.Name(), int(target->pelkId), subject, s.flistNo);
        cache->errorSeen_ = 1;
        return;
      }
      s.slot = msg->imageStart_ + entry->offset + (marks ? 1 : 0);
      // Lent to the target for this call only and cleared at the end, because with a template the
      // slot belongs to this one message's image.
      target->updateValue = s.slot;
    } else {
      if (target->updateValue == nullptr) {
        log->Trace(
            "FIELD_NOT_IN_RECORD",
            "\nSkipping update field %s (fid %d)\nsince not in cached message.\nSubject=%s\n",
            s.Name(), int(target->pelkId), subject);
        cache->errorSeen_ = 1;
        return;
      }
      s.slot = target->updateValue;
    }
  }

  // 6-8. Ripple start, the conversion, ripple end.
  RippleStart(s);
  const MoxMsg_type tt = static_cast<MoxMsg_type>(target->type);
  const bool textTarget = IsText(uint8_t(tt));
  const uint32_t hint = HintOf(value);
  char text[64];
  switch (vt) {
    case MOXMSG_STRING: {
      const char* t = static_cast<const char*>(value.Value());
      const uint32_t size = t ? value.Size() : 0;
      // Stops at a NUL or at the value's size, so text without a terminator is never read past its
      // end.
      const uint32_t cut = t ? static_cast<uint32_t>(strnlen(t, size)) : 0;
      const bool blank = cut == 0;
      if (textTarget) {
        std::string rewritten;
        bool done = false;
        // The low 16 bits of a text's hint choose the rewriting: 256 for a date, 257 for a time.
        // If it fails, the next rule is tried and finally the text goes in unchanged.
        if (doDateConversion && (hint & 0xFFFF) == 256) done = RewriteDate(t, cut, rewritten);
        if (!done && doTimeConversion && (hint & 0xFFFF) == 257)
          done = RewriteTime(t, cut, s.pelk->format, rewritten);
        // Replaces the text by its index in decimal. An unknown or empty value is kept as text,
        // with a log line if reports are on.
        if (!done && toEnumIndex && s.pelk->format == MOXMSG_PELK_ENUMERATED) {
          const int32_t index =
              cut ? cache->PelkDictionaryInUse()->EnumValue2Index(s.pelk, t, cut) : -1;
          if (index >= 0) {
            rewritten = std::to_string(index);
            done = true;
          } else if (reportPkError) {
            const std::string shown(t ? t : "", cut < 49 ? cut : 49);
            log->Trace(
                "REPORT_PK_ERROR",
                "\nInvalid enumerated value (%s)\nfor field %s.  Use it as is.\nSubject=%s\n",
                shown.c_str(), s.Name(), subject);
          }
        }
        if (done)
          WriteText(s, rewritten.data(), static_cast<uint32_t>(rewritten.size()));
        else
          WriteText(s, t, tt == MOXMSG_OPAQUE ? size : cut);
      } else if (tt == MOXMSG_INT) {
        IntoInt(s, blank ? 0 : mox_strntoll(t, cut, nullptr), blank);
      } else if (tt == MOXMSG_REAL) {
        // Read within the value: a text without NUL ends at the value's end.
        IntoReal(s, blank ? 0.0 : std::atof(std::string(t, cut).c_str()), blank ? kBlank : 0);
      } else {
        Unsupported(s);
      }
      break;
    }
    case MOXMSG_OPAQUE:
      // A target cached as STRING is accepted as well when the dictionary calls the field opaque,
      // which is the case the 6-bit encoding in WriteText serves.
      if (tt == MOXMSG_OPAQUE || (tt == MOXMSG_STRING && s.pelk->type == MOXMSG_OPAQUE))
        WriteText(s, static_cast<const char*>(value.Value()), value.Value() ? value.Size() : 0);
      else
        Unsupported(s);
      break;
    case MOXMSG_INT:
    case MOXMSG_UINT:
    case MOXMSG_BOOLEAN: {
      const bool isSigned = vt == MOXMSG_INT;
      // A low hint byte of 127 makes the value blank whatever the number is: empty text, or a
      // numeric field with the blank byte after it.
      const bool blank = (hint & 0xFF) == kBlank;
      const long long sv = SignedOf(value);
      const unsigned long long uv = UnsignedOf(value);
      if (textTarget) {
        text[0] = '\0';
        if (!blank) {
          if (isSigned)
            std::snprintf(text, sizeof text, "%lld", sv);
          else
            std::snprintf(text, sizeof text, "%llu", uv);
        }
        WriteText(s, text, static_cast<uint32_t>(std::strlen(text)));
      } else if (tt == MOXMSG_INT) {
        // Only reported, the value is still stored: 3000000000 becomes -1294967296.
        if (!isSigned && target->size != 8 && uv > 2147483647ull && reportPkError)
          log->Trace("REPORT_PK_ERROR",
                     "\nLoss of data value from unsigned int (%u)\nto signed int "
                     "(%d)\nSubject=%s, field=%s\n",
                     unsigned(uv), static_cast<int32_t>(static_cast<uint32_t>(uv)), subject,
                     s.Name());
        IntoInt(s, isSigned ? sv : static_cast<long long>(uv), blank);
      } else if (tt == MOXMSG_REAL) {
        IntoReal(s, isSigned ? double(sv) : double(uv), blank ? kBlank : 0);
      } else {
        Unsupported(s);
      }
      break;
    }
    case MOXMSG_REAL: {
      const double d = RealOf(value);
      const uint8_t h = static_cast<uint8_t>(hint & 0xFF);
      const bool blank = h == kBlank;
      if (textTarget) {
        text[0] = '\0';
        if (!blank) {
          // The hint acts as a price format only if the dictionary type is REAL too; otherwise the
          // number is written as a plain decimal without trailing zeros.
          if (h != 0 && s.pelk->type == MOXMSG_REAL) {
            MoxMsg::FormatPelkPrice(d, h, reinterpret_cast<unsigned char*>(text), sizeof text);
          } else {
            mox_fformat(text, sizeof text, d, 8);
            TrimFraction(text);
          }
        }
        WriteText(s, text, static_cast<uint32_t>(std::strlen(text)));
      } else if (tt == MOXMSG_INT) {
        const bool wide = target->size == 8;
        long long v;
        // NaN and values out of range are settled before the cast, which is undefined for them in
        // C++. NaN becomes the largest value of the target's width.
        if (std::isnan(d))
          v = wide ? INT64_MAX : INT32_MAX;
        else if (d >= 9223372036854775807.0)
          v = INT64_MAX;
        else if (d <= -9223372036854775808.0)
          v = INT64_MIN;
        else
          v = static_cast<long long>(d);
        // A four-byte target keeps the low 32 bits, so 4294967297.0 becomes 1, and the comparison
        // below reports the loss. A dropped fraction, 2.75 to 2, is reported the same way.
        if (!wide && !std::isnan(d)) v = static_cast<int32_t>(static_cast<uint32_t>(v));
        if (!std::isnan(d) && double(v) != d && reportPkError) {
          if (wide)
            log->Trace("REPORT_PK_ERROR",
                       "\nLoss of data precision from real (%f)\nto signed long long int "
                       "(%lld)\nSubject=%s, field=%s\n",
                       d, v, subject, s.Name());
          else
            log->Trace("REPORT_PK_ERROR",
                       "\nLoss of data precision from real (%f)\nto signed int (%d)\nSubject=%s, "
                       "field=%s\n",
                       d, int(v), subject, s.Name());
        }
        IntoInt(s, v, blank);
      } else if (tt == MOXMSG_REAL) {
        IntoReal(s, d, h);
      } else {
        Unsupported(s);
      }
      break;
    }
    case MOXMSG_PARTIAL:
      ConvertPartial(s);
      break;
    // Arrays end here too: their offset is part of the size check above, but no conversion takes
    // them.
    default:
      Unsupported(s);
      break;
  }
  // Brought up to date before RippleEnd, which may then move it back together with out.
  outPtr = out;
  if (!s.abort) {
    RippleEnd(s);
    // 9-10. Mark, last partial, changes message.
    if (s.changed) {
      const MoxCache::Settings& set = cache->GetSettings();
      // With a template the mark is the whole byte before the value; without one it is a bit in
      // the word four bytes before it, whose other bits must survive.
      if (msg && set.keepDeltaFids && set.setDeltaFids) {
        if (templateRecord)
          s.slot[-1] = static_cast<char>(0x80);
        else
          moxcache_int::SetWord(s.slot - 4, moxcache_int::GetWord(s.slot - 4) | kDeltaBit);
      }
      // Lets the next piece of the same field go without a header. A changed field of another type
      // ends the run; an unchanged one leaves it as it was.
      lastPartial = vt == MOXMSG_PARTIAL ? target : nullptr;
    }
    // Uses the name of the incoming value and also lists unchanged fields, with 0.
    Report(changes, value.Name(), s.changed ? 1 : 0);
  }
  // 11.
  if (msg && templateRecord) target->updateValue = nullptr;
}
