// One Pelkline field into one KForm field of a record: into the slot of the
// cached record image, into the generator's KForm buffer, or both; ripple;
// and the text helpers for prices, times and dates.
//
// Pelkline values are read as the text the message holds (the field cursor
// in names-only mode); every text is read within its own length.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mox/MoxLog.h"
#include "msg/MoxMsg.h"
#include "msg/MoxDataDict.h"
#include "msg/MoxPelkDict.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCache_int.h"
#include "msg/cache/MoxFList.h"
#include "msg/cache/MoxTCG.h"
#include "msg/cache/MoxTCG_int.h"

using namespace moxcache;
using namespace moxtcg_int;
using moxcache_int::StoreBE;

namespace {

// KForm data types the text rules name.
constexpr uint8_t kTypeString = 2;
constexpr uint8_t kTypeText = 11;
// A value of this type can carry a one-byte hint directly behind it, so its width in the buffer is
// the field size plus one.
constexpr uint8_t kTypeGrocery = 15;
constexpr uint8_t kTypeDate = 16;
constexpr uint8_t kTypeTime = 17;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A text of at most 63 characters, NUL-terminated, for the number parsers.
struct Bounded {
  // Longer text is cut at 63 characters without notice. A zero length skips the copy, so text is
  // not read at all in that case.
  Bounded(const char* text, uint32_t length) {
    const uint32_t n = length < sizeof s - 1 ? length : sizeof s - 1;
    if (n) std::memcpy(s, text, n);
    s[n] = '\0';
  }
  char s[64];
};

// strtoul and strtol of 32-bit unsigned and signed longs, base 10.
uint32_t ToULong(const char* text, uint32_t length) {
  Bounded b(text, length);
  const char* p = b.s;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool neg = false;
  // The sign is taken here and the next line insists on a digit, because strtoull would accept a
  // sign of its own: "+-5" gives 0 rather than a negated 5.
  if (*p == '+' || *p == '-') neg = *p++ == '-';
  if (!IsDigit(*p)) return 0;
  errno = 0;
  const unsigned long long m = std::strtoull(p, nullptr, 10);
  // Saturation comes before the sign is applied, so "4294967296" and "-4294967296" both give
  // 0xFFFFFFFF, while "-1" reaches the last line and wraps to 0xFFFFFFFF.
  if (errno == ERANGE || m > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  const uint32_t v = static_cast<uint32_t>(m);
  return neg ? 0u - v : v;
}

// strtoll already saturates at the 64-bit limits, so the two clamps are enough for input of any
// size: "3000000000" gives 2147483647, and text without a number gives 0.
int32_t ToLong(const char* text, uint32_t length) {
  Bounded b(text, length);
  errno = 0;
  const long long v = std::strtoll(b.s, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// A Pelkline integer: 64 bits when the dictionary gives it 8 bytes, else
// its low 32 bits as the reader keeps them.
long long ToInteger(const char* text, uint32_t length, bool wide) {
  Bounded b(text, length);
  errno = 0;
  long long v = std::strtoll(b.s, nullptr, 10);
  // The value wraps here instead of clamping as ToLong does: "4294967297" becomes 1 and
  // "3000000000" becomes -1294967296.
  if (!wide) v = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(v)));
  return v;
}

// A price truncated to an integer of n bytes (1, 2 or 4): not-a-number as
// 0x7FFFFFFF, 4-byte values from 2^31 up as unsigned.
unsigned long long Truncated(double d) {
  // Not-a-number has to be caught first: the range tests below are all false for it, and casting
  // it to an integer is undefined.
  if (std::isnan(d)) return 0x7FFFFFFFu;
  if (d >= 2147483648.0)
    return d >= 4294967295.0 ? 0xFFFFFFFFull : static_cast<unsigned long long>(d);
  if (d <= -2147483648.0) return static_cast<unsigned long long>(static_cast<long long>(INT32_MIN));
  // The fraction is dropped toward zero and the result sign-extended to 64 bits: -2.7 becomes -2,
  // that is 0xFFFFFFFFFFFFFFFE.
  return static_cast<unsigned long long>(static_cast<long long>(static_cast<int32_t>(d)));
}

const char* const kMonths[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// The Pelkline text of a field read in names-only mode: the value runs up
// to the RS or FS that ends it.
bool RawText(MoxField* field, const char*& text, uint32_t& length) {
  MoxMsg* msg = field->Owner();
  if (msg == nullptr || msg->End() == nullptr || field->Position() == nullptr) return false;
  unsigned char* end = msg->End();
  unsigned char* next = field->NextPosition();
  // When no next field lies inside the message, the value is taken to end one byte before the
  // message end, where the closing separator stands.
  unsigned char* stop = (next == nullptr || next >= end) ? end - 1 : next;
  length = field->Size();
  // The text is located backwards from its end, so whatever precedes the value after Position() is
  // skipped. This test keeps the computed start from falling before the field itself.
  if (stop < field->Position() || uint64_t(stop - field->Position()) < length) return false;
  text = reinterpret_cast<const char*>(stop - length);
  return true;
}

}  // namespace

// --- text helpers

void ParsePelkPrice(char* text, unsigned char length, double& value, unsigned char& hint) {
  // Both outputs are cleared before the null test, so a caller that passes no text still gets 0
  // and hint 0.
  value = 0;
  hint = 0;
  if (text == nullptr) return;
  // Digits accumulate in whichever of w, a and d current points at. "12 3/8" gives w=12, a=3, d=8,
  // hence 12.375 with hint 3; "1.25" gives w=1, a=25, d=100, hence 1.25 with hint 18.
  enum State { kStart, kWhole, kNumerator, kDecimal, kDenominator } state = kStart;
  double w = 0, a = 0, d = 0;
  double* current = &w;
  bool negative = false, decimal = false;
  uint32_t decimals = 0;
  for (uint32_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == ' ') {
      // A leading space also switches to a, and the result still holds: " 12.5" collects a=12,
      // goes on to a=125 after the point with d=10, and yields 0 + 125/10.
      if (state == kStart || state == kWhole) state = kNumerator, current = &a;
    } else if (c == '+') {
    } else if (c == '-') {
      // The sign is only remembered and applied to the finished sum, so the fraction is negated
      // along with the whole part: "-1 1/2" gives -1.5. Its position does not matter; "5-" gives
      // -5.
      negative = true;
    } else if (c == '.') {
      // d starts at 1 and grows tenfold with each decimal digit, so it ends as the power of ten
      // that scales a.
      d = 1;
      state = kDecimal;
      current = &a;
      decimal = true;
    } else if (c == '/') {
      state = kDenominator;
      current = &d;
    } else if (IsDigit(c)) {
      *current = *current * 10 + (c - '0');
      if (state == kStart) {
        state = kWhole;
      } else if (state == kDecimal) {
        d *= 10;
        ++decimals;
      }
    } else if (state == kStart) {
      // Another notation: the whole text, read within its length.
      char copy[256];
      // The copy is needed because strtod reads up to a NUL and the text may have none. length is
      // an unsigned char, so 255 characters and the NUL fit in 256 bytes. The hint stays 0 on this
      // path.
      std::memcpy(copy, text, length);
      copy[length] = '\0';
      value = std::strtod(copy, nullptr);
      return;
    } else {
      // Once a digit, space or point has been seen, an unknown character ends the number and what
      // was collected so far counts: "12X" gives 12.
      break;
    }
  }
  // Without a denominator d is still 0; making it 1 avoids 0/0 for a plain "12", which then comes
  // out as 12 + 0/1.
  if (d == 0) d = 1;
  value = w + a / d;
  if (negative) value = -value;
  // Ten or more decimals, or a point with no digits after it, fall through to the denominator
  // table, where a power of ten finds no match, so the hint stays 0.
  if (decimal && decimals >= 1 && decimals <= 9) {
    hint = static_cast<unsigned char>(16 + decimals);
    return;
  }
  static const double kDenominators[8] = {2, 4, 8, 16, 32, 64, 128, 256};
  for (unsigned char i = 0; i < 8; ++i)
    if (d == kDenominators[i]) hint = static_cast<unsigned char>(i + 1);
}

int check_pelk_time(int& length, uint32_t slotSize, const char*& text, char* buffer) {
  if (text == nullptr || (length != 5 && length != 8)) return 1;
  // The first character decides the form: after a space all positions except the colons must be
  // spaces, otherwise they must all be digits. "  :  " passes, " 9:30" is refused.
  const bool blank = text[0] == ' ';
  for (int i = 0; i < length; ++i) {
    if (i == 2 || i == 5) {
      if (text[i] != ':') return 1;
    } else if (blank ? text[i] != ' ' : !IsDigit(text[i])) {
      return 1;
    }
  }
  // For a slot of 8 bytes "09:30" becomes "09:30:00" and a blank time gets blank seconds; a slot
  // of 5 or 6 bytes keeps the short form. text then refers to the caller's buffer, which must
  // outlive its use.
  if (length == 5 && slotSize > 6 && buffer != nullptr) {
    std::memcpy(buffer, text, 5);
    std::memcpy(buffer + 5, blank ? ":  " : ":00", 3);
    buffer[8] = '\0';
    text = buffer;
    length = 8;
  }
  return 0;
}

int MoxTCG::ConvertPelkDate(char* out, const char* in, uint32_t length) {
  // Index 10, the last digit of the year, is read below, so at least 11 characters are required.
  if (out == nullptr || in == nullptr || length <= 10) return 1;
  if (!IsDigit(in[0]) || !IsDigit(in[1]) || in[0] > '3') return 1;
  if ((in[0] - '0') * 10 + (in[1] - '0') > 31) return 1;
  int month = -1;
  // The month must be in capitals, as in kMonths. The index is stored plus one, so -1 remains free
  // to mean that nothing matched.
  for (int m = 0; m < 12; ++m)
    if (std::memcmp(in + 3, kMonths[m], 3) == 0) month = m + 1;
  if (month < 0) return 1;
  for (int i = 7; i <= 10; ++i)
    if (!IsDigit(in[i])) return 1;
  // "05 MAR 2024" becomes "03/05/24". The result is built in a local array before out is touched,
  // so out may overlap in.
  const char result[9] = {char('0' + month / 10), char('0' + month % 10), '/', in[0], in[1], '/',
                          in[9], in[10], '\0'};
  std::memcpy(out, result, sizeof result);
  return 0;
}

// --- one field

namespace {

// Where one conversion writes: the image slot (with its mark) and the
// value's place in the buffer, and what happened.
struct Target {
  // Stays null when the conversion has no cached image; Put then writes to the buffer alone.
  char* slot = nullptr;
  char* mark = nullptr;
  uint32_t n = 0;          // slot size
  char* place = nullptr;   // value in the buffer
  uint32_t room = 0;       // value bytes the place holds
  bool partialPlace = false;
  bool seqPlace = false;   // the sequence number of the header
  // With delta set, the slot is compared before it is written, and changed tells whether the image
  // really differs. Without it, every written value counts as changed.
  bool delta = false;
  bool wrote = false;
  bool changed = false;

  // The value's place header of a partial KForm field.
  void PlaceHeader(uint32_t offset, uint32_t length) {
    // Offset and length occupy the four bytes directly before the value, so this may only be
    // called for a place that was laid out with the 6-byte head of a partial field.
    MoxMsg::SetU16(place - 4, static_cast<uint16_t>(offset));
    MoxMsg::SetU16(place - 2, static_cast<uint16_t>(length));
  }

  // bytes (len <= n) into the slot, a NUL after a shorter text, the hint
  // after the value; in the buffer the bytes then zeros up to the value's
  // width, the hint at n.
  void Put(const char* bytes, uint32_t len, bool text, const char* hint, uint32_t hintLen) {
    // The caller must have cut len to n already, because the slot copy is bounded by len alone.
    wrote = true;
    changed = true;
    // A text that fills the slot completely gets no NUL, so readers of the slot must go by the
    // field size.
    const bool nul = text && len < n;
    if (slot != nullptr) {
      // The NUL and the hint take part in the comparison. When "AB" replaces "ABC", the first two
      // bytes are equal, but the old 'C' where the NUL belongs makes it a change.
      if (delta)
        changed = std::memcmp(slot, bytes, len) != 0 || (nul && slot[len] != '\0') ||
                  (hintLen && std::memcmp(slot + n, hint, hintLen) != 0);
      if (changed) {
        std::memcpy(slot, bytes, len);
        if (nul) slot[len] = '\0';
        // The hint lies at slot + n, outside the field size, so hintLen may be non-zero only for a
        // target whose hintSize provides that byte.
        if (hintLen) std::memcpy(slot + n, hint, hintLen);
      }
    }
    // Delta processing affects the image only: an unchanged value is still written to the buffer.
    if (place == nullptr) return;
    if (seqPlace) {
      // Two bytes: the low end of a number.
      char two[2] = {0, 0};
      if (len >= 2)
        std::memcpy(two, bytes + len - 2, 2);
      else if (len == 1)
        two[1] = bytes[0];
      std::memcpy(place, two, 2);
      return;
    }
    const uint32_t shown = n < room ? n : room;
    if (partialPlace) PlaceHeader(0, shown);
    // A place can be reused within one update, so the rest of an earlier, longer value has to be
    // cleared.
    std::memset(place, 0, room);
    std::memcpy(place, bytes, len < room ? len : room);
    // The hint is dropped when the place has no byte for it: with n = 8 the room must be at least
    // 9.
    if (hintLen && n + hintLen <= room) std::memcpy(place + n, hint, hintLen);
  }
};

}  // namespace

void MoxTCG::Ripple(const char* subject, MoxCacheMsg* handle, MoxCacheRid* record, uint16_t kind,
                    int32_t rippleFid, const char* oldValue, uint32_t oldSize,
                    unsigned char toBuffer, MoxMsg* changes) {
  const char* s = subject ? subject : "<null>";
  // A field may ripple into one that ripples on, even back to the start, so the depth limit is
  // what ends such a chain. Beyond it the value is simply not passed on.
  if (rippleDepth_ >= kMaxRipple) return;
  // Index 0 stands for no field, so an id above the largest one known is turned into 0 before it
  // can reach the lookup.
  const uint32_t pIndex = rippleFid > cache_->pelkLargestId_ ? 0 : cache_->PelkFid(rippleFid);
  MoxCacheFid* pf = pIndex ? cache_->FidAt(pIndex) : nullptr;
  MoxCacheFid* target = pf && pf->mappedKFormField ? cache_->FidAt(pf->mappedKFormField) : nullptr;
  // The lookup runs from the Pelkline id to its mapped KForm field and then to that field's entry
  // in this record. A failure at any stage leaves entry null, so the single test below covers them
  // all.
  MoxCacheFlist* entry = target ? RecordEntry(record, pf->mappedKFormField) : nullptr;
  if (pf != nullptr && target == nullptr)
    TraceBadPublish("\nCould not map Pelkline fid %d to QUOR\nField Name=%s, Subject=%s\n",
                    int(rippleFid), cache_->Name(pf->name), s);
  if (entry == nullptr) {
    TraceTcg(
        "\nCould not ripple data from field %s.\nRipple field can't be found in Pelkline dict,\n"
        "QUOR dict or KForm template.\nSubject=%s\n",
        pf ? cache_->Name(pf->name) : "<null>", s);
    return;
  }
  // The old value is copied: the ripple target may share the slot.
  std::vector<char> old(oldValue, oldValue + oldSize);
  MoxMsg_dict* dictEntry = const_cast<MoxMsg_dict*>(cache_->DataEntry(target->kformId));
  ++rippleDepth_;
  // The callee has no parameter for the number of bytes at data, so the size travels in this
  // member and must be set directly before the call.
  rippleSize_ = oldSize;
  // The call runs the target's own ripple before overwriting it. With A rippling to B and B to C,
  // an update of A first moves old B to C, then old A to B, and only then writes A.
  UpdateOnePelkAsKForm(subject, handle, record, nullptr, old.data(), entry, target, dictEntry, kind,
                       rippleFid, 1, toBuffer, 0, changes);
  --rippleDepth_;
}

void MoxTCG::UpdateOnePelkAsKForm(const char* subject, MoxCacheMsg* handle, MoxCacheRid* record,
                                  MoxField* field, char* data, MoxCacheFlist* entry,
                                  MoxCacheFid* target, MoxMsg_dict* dictEntry, uint16_t kind,
                                  int32_t pelkFid, unsigned char rippleCopy,
                                  unsigned char toBuffer, unsigned char noImage,
                                  MoxMsg* changes) {
  // Taken before anything else, because a nested Ripple further down sets rippleSize_ to another
  // size.
  const uint32_t rippleSize = rippleSize_;
  if (cache_ == nullptr || entry == nullptr || target == nullptr ||
      (rippleCopy ? data == nullptr : field == nullptr)) {
    Done(kBadArg);
    return;
  }
  Done(kOk);
  MoxFList* fl = cache_->FieldLists();
  const char* s = subject ? subject : "<null>";
  const int16_t seqNoFid = fl->ControlPelkId(2);
  if (!rippleCopy) {
    // Control fields are not converted as ordinary data; an id of 0 means that control is not set.
    // Index 2, the sequence number, passes when it is to come from the data. Skipping a field
    // leaves the result at kOk.
    for (int i = 0; i < 4; ++i) {
      const int16_t control = fl->ControlPelkId(i);
      if (control != 0 && control == pelkFid && !(i == 2 && seqNoFromData_)) return;
    }
  }
  MoxPelkDict* pelkDict = cache_->PelkDictionaryInUse();
  MoxMsg_pelk* pentry = pelkDict ? pelkDict->Fid2Pelk(pelkFid) : nullptr;
  const uint8_t dtype = dictEntry ? dictEntry->type : 0;
  const bool partialTarget = dictEntry && dictEntry->partial;
  const char* tname = cache_->Name(target->name);
  const char* kname = dictEntry && dictEntry->name ? dictEntry->name : tname ? tname : "";
  const char* pname = field && field->Name() ? field->Name() : (pentry ? pentry->acronym : "");

  Target t;
  t.n = target->size;
  t.delta = cache_->set_.deltaProcessing != 0;
  if (!noImage) {
    // The slot is resolved before any place in the buffer is taken, so failure here leaves the
    // buffer and the update list untouched.
    t.slot = ImageSlot(handle, entry, t.mark);
    if (t.slot == nullptr) {
      Done(kBadArg);
      return;
    }
  }

  // The source: the Pelkline text, or a partial update, or ripple bytes.
  const MoxMsg_type stype = rippleCopy ? MOXMSG_OPAQUE : field->Type();
  const char* text = nullptr;
  uint32_t length = 0;
  uint32_t offset = 0;
  if (rippleCopy) {
    text = data;
    // The old value is cut to the target's size here, so the padded copy made later cannot
    // overrun.
    length = rippleSize < t.n ? rippleSize : t.n;
  } else if (stype == MOXMSG_PARTIAL) {
    text = static_cast<const char*>(field->Value());
    length = text ? field->Size() : 0;
    if (text == nullptr) text = "";  // an empty partial update
    offset = field->Offset();
  } else if (!RawText(field, text, length)) {
    // A field whose text cannot be located is converted as an empty one instead of failing: a
    // string target becomes empty and a numeric one 0.
    text = "";
    length = 0;
  }

  // Ripple: the old value of this field's slot moves on first.
  if (!noImage && (kind == kKindUpdate316 || kind == kKindClosing312) && pentry != nullptr &&
      pentry->ripple != 0) {
    // This has to precede any write to t.slot, which still holds the old value. It also precedes
    // taking this field's place, so that places used by the ripple lie before it in the buffer.
    Ripple(subject, handle, record, kind, pentry->ripple, t.slot, t.n, toBuffer, changes);
    // A full buffer stops this field before its slot is overwritten. Any other ripple failure is
    // cleared by the next line, since it must not fail the field being updated.
    if (result_.code == kOutputLimit && toBuffer) return;
    Done(kOk);
  }

  // The place in the buffer.
  uint32_t newPlaceBytes = 0;
  // A reference to the list head, so that linking and unlinking below act on the real list.
  // Without noImage the handle must not be null.
  MoxCacheFid*& list = noImage ? noImageList_ : handle->updateList_;
  if (toBuffer && bufStart != nullptr) {
    const uint32_t width = t.n + (dtype == kTypeGrocery ? 1 : 0);
    // A field that occurs again in the same update reuses its place, so the buffer holds it once
    // with the latest value.
    if (target->updateValue != nullptr) {
      t.place = target->updateValue;
      // The kind of place is not stored anywhere; a place at the header's sequence number is
      // recognised by its address, and the room of a partial one is read back from its length
      // word.
      t.seqPlace = t.place == bufStart + kSeqNoValue;
      t.partialPlace = partialTarget && !t.seqPlace;
      t.room = t.seqPlace ? 2 : t.partialPlace ? Even(MoxMsg::GetU16(t.place - 2)) : Even(width);
    } else {
      // The sequence number goes into the header already written, so it takes no room at bufPos
      // and newPlaceBytes stays 0.
      if (!rippleCopy && seqNoFromData_ && seqNoFid != 0 && pelkFid == seqNoFid) {
        t.place = bufStart + kSeqNoValue;
        t.seqPlace = true;
        t.room = 2;
      } else {
        uint32_t valueLength = width;
        // A partial update reserves just the bytes that fit behind its offset: with size 20,
        // offset 15 and length 10 that is 5. An offset outside the field is refused later and the
        // place is then taken back.
        if (partialTarget) {
          valueLength = t.n;
          if (stype == MOXMSG_PARTIAL)
            valueLength = offset < t.n ? (length < t.n - offset ? length : t.n - offset)
                                       : (length < t.n ? length : t.n);
        }
        // Two bytes hold the field id; a partial field adds two for the offset and two for the
        // length. An 8-byte value therefore needs 10 bytes, or 14 as a partial field.
        const uint32_t need = (partialTarget ? 6 : 2) + Even(valueLength);
        // Tested before anything is written, so on overflow the buffer, the list and this field's
        // slot stay as they were. The sum is made in 64 bits so that it cannot wrap.
        if (uint64_t(bufPos - bufStart) + need > BufferLimit()) {
          TraceTcg(
              "\nCould not add the converted field into TCG buffer\nsince the data would exceed "
              "buffer limit (%u).\nField %s, fsize=%d\nSubject=%s, Record=%s\n",
              BufferLimit(), kname, int(t.n), s, cache_->RidName(record));
          SetErrorSeen();
          Done(kOutputLimit);
          return;
        }
        MoxMsg::SetU16(bufPos, static_cast<uint16_t>(0xC000u | target->kformId));
        t.place = bufPos + (partialTarget ? 6 : 2);
        t.partialPlace = partialTarget;
        t.room = Even(valueLength);
        if (partialTarget) t.PlaceHeader(0, valueLength);
        std::memset(t.place, 0, t.room);
        bufPos += need;
        newPlaceBytes = need;
      }
      // The field becomes the head of the list, and a non-null updateValue marks it as placed. The
      // undo at the end relies on it still being the head.
      target->updateLink = list;
      target->updateValue = t.place;
      list = target;
    }
  }

  // Lost precision is only traced at the end; the value is written and the field does not fail.
  bool precisionLost = false;
  int32_t code = kOk;
  char value[16] = {0};
  char hint[1] = {0};
  // Holds a converted date or a lengthened time, 8 characters and a NUL. It is declared out here
  // because the text pointer may refer to it until putText has copied it.
  char work[9];

  // Binary values of n bytes (1, 2, 4 or 8).
  auto putNumber = [&](unsigned long long v) {
    // Callers must check t.n first: sizes above 8 are not meant for this path.
    StoreBE(value, t.n, v);
    t.Put(value, t.n, false, nullptr, 0);
  };
  auto putReal = [&](double d, unsigned char priceHint, bool withHint) {
    // Any size other than 4 is treated as 8 bytes, so callers must have refused other sizes.
    if (t.n == 4) {
      MoxMsg::SetF32(value, static_cast<float>(d));
    } else {
      MoxMsg::SetF64(value, d);
    }
    hint[0] = static_cast<char>(priceHint);
    const bool h = withHint && t.n == 8 && dtype == kTypeGrocery && target->hintSize >= 1;
    t.Put(value, t.n, false, hint, h ? 1 : 0);
  };
  auto isText = [&](MoxMsg_type k) {
    return k == MOXMSG_STRING || k == MOXMSG_OPAQUE || k == MOXMSG_PARTIAL;
  };
  auto isInteger = [&](MoxMsg_type k) {
    return k == MOXMSG_BOOLEAN || k == MOXMSG_INT || k == MOXMSG_UINT;
  };
  const MoxMsg_type ktype = static_cast<MoxMsg_type>(target->type);
  const uint16_t encoding = pentry ? pentry->format : 0;

  // Text into a text target.
  auto putText = [&](const char* p, uint32_t len) {
    if (len > t.n) {
      TraceTcg("\nTrim down string %s since\nlength(%d) > fsize(%d).\nfield=%s, Subject=%s\n",
               pname, int(len), int(t.n), kname, s);
      // Needed for Put, which copies len bytes without a bound of its own.
      len = t.n;
    }
    t.Put(p, len, true, nullptr, 0);
  };
  // A failed conversion is no error: p and len keep the original text, which is written as it
  // came, and the failure is traced.
  auto dateConvert = [&](const char*& p, uint32_t& len, const char* failure) {
    if (ConvertPelkDate(work, p, len) == 0) {
      p = work;
      len = 8;
    } else {
      TraceTcg(failure, kname, s);
    }
  };
  // A refused time fails the field but is still written.
  bool writeAnyway = false;
  auto timeCheck = [&](const char*& p, uint32_t& len) {
    // Anything above 8 is passed as 9, a length the check refuses, so a very large length cannot
    // turn into an acceptable int.
    int l = static_cast<int>(len > 8 ? 9 : len);
    if (check_pelk_time(l, t.n, p, work) != 0)
      code = kBadArg;
    else
      len = static_cast<uint32_t>(l);
    writeAnyway = true;
  };

  if (rippleCopy) {
    // Ripple copies the raw bytes without conversion and fills up with zeros: a 4-byte value in an
    // 8-byte target is followed by four zero bytes.
    std::vector<char> bytes(t.n, 0);
    std::memcpy(bytes.data(), text, length);
    t.Put(bytes.data(), t.n, false, nullptr, 0);
  } else if (stype == MOXMSG_STRING) {
    if (ktype == MOXMSG_BOOLEAN || ktype == MOXMSG_UINT) {
      if (encoding != 0 || (t.n != 1 && t.n != 2 && t.n != 4)) {
        code = kBadArg;
      } else {
        const uint32_t v = ToULong(text, length);
        precisionLost = (t.n == 1 && v > 255) || (t.n == 2 && v > 65535);
        putNumber(v);
      }
    } else if (ktype == MOXMSG_INT) {
      if (encoding != 0 || (t.n != 1 && t.n != 2 && t.n != 4)) {
        code = kBadArg;
      } else {
        const int32_t v = ToLong(text, length);
        precisionLost = (t.n == 1 && (v < -128 || v > 127)) ||
                        (t.n == 2 && (v < -32768 || v > 32767));
        putNumber(static_cast<unsigned long long>(static_cast<long long>(v)));
      }
    } else if (ktype == MOXMSG_REAL) {
      if (encoding != 0 || (t.n != 4 && t.n != 8)) {
        code = kBadArg;
      } else {
        double d = 0;
        unsigned char h = 0;
        // The parameter is an unsigned char; without the cap a length of 256 would arrive as 0.
        ParsePelkPrice(const_cast<char*>(text), static_cast<unsigned char>(length > 255 ? 255 : length),
                       d, h);
        putReal(d, h, true);
      }
    } else if (isText(ktype)) {
      const char* p = text;
      uint32_t len = length;
      if (encoding == MOXMSG_PELK_DATE) {
        if (dtype != kTypeString && dtype != kTypeText && dtype != kTypeDate) {
          code = kBadArg;
        } else if (dateConversion_) {
          dateConvert(p, len, "\nCould not convert Pelkline date\ninto KForm for field %s.\nSubject=%s\n");
        }
      } else if (encoding == MOXMSG_PELK_ENUMERATED && expandEnum_) {
        if (dtype != kTypeString && dtype != kTypeText) {
          code = kBadArg;
        } else {
          // Empty text is not an index, so it takes the same path as non-digits: a trace, and the
          // text is written unexpanded.
          bool digits = len > 0;
          uint64_t index = 0;
          for (uint32_t i = 0; i < len && digits; ++i) {
            if (!IsDigit(p[i]))
              digits = false;
            else if (index <= INT32_MAX)
              index = index * 10 + uint64_t(p[i] - '0');
          }
          if (!digits) {
            TraceTcg(
                "\nCould not expand enumerated index\nfor field (%s)\nInvalid index or enumerate "
                "data already expanded.\nSubject=%s\n",
                kname, s);
          } else {
            // The loop stops accumulating once index exceeds INT32_MAX, so a long run of digits
            // cannot overflow 64 bits; such an index is looked up as INT32_MAX.
            const int32_t i32 = index > INT32_MAX ? INT32_MAX : static_cast<int32_t>(index);
            // When there is no dictionary or no value for the index, the digits themselves are
            // written.
            const char* shown = pelkDict ? pelkDict->EnumIndex2Value(pentry, i32) : nullptr;
            if (shown == nullptr) {
              TraceTcg("\nCould not expand enumerated index(%d)\nfor field %s\nSubject=%s\n", i32,
                       kname, s);
            } else {
              p = shown;
              len = static_cast<uint32_t>(std::strlen(shown));
            }
          }
        }
      } else if (encoding == MOXMSG_PELK_TIME || encoding == MOXMSG_PELK_TIME_SECONDS) {
        if (dtype != kTypeString && dtype != kTypeText && dtype != kTypeTime) {
          code = kBadArg;
        } else {
          timeCheck(p, len);
        }
      } else if (encoding == MOXMSG_PELK_PLAIN) {
        // For plain text the KForm type alone selects date or time handling; other types get the
        // text unchanged.
        if (dtype == kTypeDate && dateConversion_)
          dateConvert(p, len,
                      "\nCould not convert Pelkline alphanumeric\ninto KForm date for field "
                      "%s.\nSubject=%s\n");
        else if (dtype == kTypeTime)
          timeCheck(p, len);
      }
      // A refused time sets kBadArg but still reaches the image. If it had just been given a place
      // in the buffer, the end of the method takes that place back.
      if (code == kOk || writeAnyway) putText(p, len);
    } else {
      code = kBadArg;
    }
  } else if (stype == MOXMSG_OPAQUE) {
    if (ktype == MOXMSG_STRING || ktype == MOXMSG_OPAQUE || isInteger(ktype) ||
        ktype == MOXMSG_REAL) {
      uint32_t len = length;
      if (len > t.n) {
        TraceTcg("\nTrim down opaque %s since\nlength(%d) > fsize(%d).\nfield=%s, Subject=%s\n",
                 pname, int(len), int(t.n), kname, s);
        len = t.n;
      }
      if (ktype == MOXMSG_STRING) {
        t.Put(text, len, true, nullptr, 0);
      } else {
        // Targets other than strings are padded with zeros to their full size, so no bytes of an
        // older, longer value remain; a string relies on its NUL instead.
        std::vector<char> bytes(t.n, 0);
        std::memcpy(bytes.data(), text, len);
        const bool h = dtype == kTypeGrocery && field->HintSize() >= 1 && target->hintSize >= 1;
        if (h) {
          const void* hv = field->HintValue();
          hint[0] = hv ? *static_cast<const char*>(hv) : 0;
        }
        t.Put(bytes.data(), t.n, false, hint, h ? 1 : 0);
      }
    } else {
      code = kBadArg;
    }
  } else if (stype == MOXMSG_INT) {
    // The width comes from the Pelkline dictionary; without an entry the value is reduced to 32
    // bits.
    const long long v = ToInteger(text, length, pentry && pentry->size == 8);
    if (ktype == MOXMSG_STRING) {
      if (dtype != kTypeString)
        code = kBadArg;
      else
        t.Put(text, length < t.n ? length : t.n, true, nullptr, 0);
    } else if (ktype == MOXMSG_REAL) {
      if (t.n != 4 && t.n != 8) {
        code = kBadArg;
      } else {
        // The hint the reader gives an integer: 127 for a blank (zero) value.
        const unsigned char h = v == 0 && (length == 0 || text[0] != '-') ? 127 : 0;
        putReal(static_cast<double>(v), h, true);
      }
    } else if (ktype == MOXMSG_OPAQUE || isInteger(ktype)) {
      if (t.n != 1 && t.n != 2 && t.n != 4 && t.n != 8) {
        code = kBadArg;
      } else {
        // Sizes below 8 are handled apart because shifting by 64 bits is undefined. For n = 2 the
        // signed range is -32768 to 32767 and the unsigned one 0 to 65535.
        if (t.n < 8) {
          const uint32_t bits = 8 * t.n;
          if (ktype == MOXMSG_INT) {
            const long long lo = -(1LL << (bits - 1)), hi = (1LL << (bits - 1)) - 1;
            precisionLost = v < lo || v > hi;
          } else {
            precisionLost = v < 0 || static_cast<unsigned long long>(v) > (1ULL << bits) - 1;
          }
        } else {
          precisionLost = ktype != MOXMSG_INT && v < 0;
        }
        putNumber(static_cast<unsigned long long>(v));
      }
    } else {
      code = kBadArg;
    }
  } else if (stype == MOXMSG_REAL) {
    double d = 0;
    unsigned char h = 0;
    ParsePelkPrice(const_cast<char*>(text), static_cast<unsigned char>(length > 255 ? 255 : length),
                   d, h);
    if (ktype == MOXMSG_STRING) {
      if (dtype != kTypeString)
        code = kBadArg;
      else
        t.Put(text, length < t.n ? length : t.n, true, nullptr, 0);
    } else if (ktype == MOXMSG_OPAQUE || ktype == MOXMSG_REAL) {
      if (t.n != 4 && t.n != 8)
        code = kBadArg;
      else
        putReal(d, h, true);
    } else if (isInteger(ktype)) {
      if (t.n != 1 && t.n != 2 && t.n != 4)
        code = kBadArg;
      else
        putNumber(Truncated(d));
    } else {
      code = kBadArg;
    }
  } else if (stype == MOXMSG_PARTIAL) {
    if (!isText(ktype) || (dtype != kTypeString && dtype != kTypeText)) {
      code = kBadArg;
    } else if (t.n == 0 || offset > t.n - 1) {
      TraceTcg(
          "\nField's offset(%d) not within\nQUOR data dictionary field size - 1(%d)\nfield=%s, "
          "Subject=%s\n",
          int(offset), int(t.n) - 1, kname, s);
      code = kBadArg;
    } else {
      uint32_t m = length;
      if (uint64_t(offset) + m > t.n) {
        TraceTcg(
            "\nTrim down partial update since\nfield's offset(%d) + length(%d) not within\nQUOR "
            "data dictionary field size(%d)\nfield=%s, Subject=%s\n",
            int(offset), int(m), int(t.n), kname, s);
        m = t.n - offset;
      }
      // A partial update cannot fill a whole-value place when there is no image to supply the
      // other bytes. If an earlier field of this update already filled the place, the new bytes
      // are patched into it further down.
      if (t.place != nullptr && !t.partialPlace && noImage && newPlaceBytes != 0) {
        TraceTcg("\nCould not expand partail update to full roll\nfield=%s, Subject=%s\n", kname,
                 s);
        code = kBadArg;
      } else {
        t.wrote = true;
        t.changed = true;
        if (t.slot != nullptr) {
          // Only the bytes covered by the update are compared and written; the rest of the slot
          // stays, and no NUL is added.
          if (t.delta) t.changed = std::memcmp(t.slot + offset, text, m) != 0;
          if (t.changed) std::memcpy(t.slot + offset, text, m);
        }
        if (t.place != nullptr) {
          if (t.partialPlace) {
            const uint32_t shown = m < t.room ? m : t.room;
            t.PlaceHeader(offset, shown);
            std::memset(t.place, 0, t.room);
            std::memcpy(t.place, text, shown);
          } else if (t.seqPlace) {
            // A text field cannot be the sequence number: nothing to show.
          } else if (t.slot != nullptr) {
            // The slot was patched above, so copying it gives the buffer the complete value with
            // the new part in it.
            const uint32_t shown = t.n < t.room ? t.n : t.room;
            std::memcpy(t.place, t.slot, shown);
          } else if (uint64_t(offset) + m <= t.room) {
            std::memcpy(t.place + offset, text, m);
          }
        }
      }
    }
  } else {
    code = kBadArg;
  }

  // After the field.
  if (precisionLost)
    TraceTcg("\nLoss of data precision during conversion\nfield=%s, Subject=%s\n", kname, s);
  // Marking waits until the slot has been compared and written, so an unchanged value under delta
  // processing leaves the mark alone.
  if (t.wrote && t.changed) MarkChanged(t.mark);
  // A written field is listed with 1 if it changed and 0 if not; a field that was not written is
  // not listed. A failed append is logged and does not alter the result.
  if (changes != nullptr && t.wrote) {
    const char* name = dictEntry && dictEntry->name ? dictEntry->name : "NULL_STRING";
    if (changes->Append(name, static_cast<unsigned char>(t.changed ? 1 : 0)).code != 0)
      cache_->Log()->Trace("MOXMSG_APPEND",
                           "\nCan't append to changed fields\nchange ignored.\nField Name=%s\n",
                           name);
  }
  if (code != kOk) {
    // A new place is the last in the buffer and the head of the list, so moving bufPos back and
    // unlinking the head undo it completely. A reused place is kept, and a slot already written is
    // not restored.
    if (newPlaceBytes != 0) {
      bufPos -= newPlaceBytes;
      list = target->updateLink;
      target->updateLink = nullptr;
      target->updateValue = nullptr;
    }
    Done(code);
  }
}
