// Pelkline text applied in place: the text walker, the escape interpreter
// that edits part of a text field, values compared through the work buffer,
// and updates of images laid out by a shared field-list record, which grows
// when an initial image brings fields it lacks.
//
// Every read of the update stops at the end of its buffer, and every write
// stays within the slot of the field being written.
#include <cstdlib>
#include <cstring>
#include <new>

#include "mox/MoxLog.h"
#include "msg/MoxMsg.h"
#include "msg/MoxPelkDict.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCache_int.h"
#include "msg/cache/MoxPelkParser_int.h"

using namespace moxcache;
using moxcache_int::kMaxRecordSize;
using namespace moxpelk;

namespace {

const char* const peInvCur = "WEXO sequence moved cursor beyond end of field";
const char* const peNoRpt = "ZELP sequence has no character to repeat";
const char* const peZelpTrunc = "ZELP sequence went beyond end of field, causing truncation.";
const char* const peUnkSeq = "Unknown CSI sequence";
const char* const peNormTrunc = "Data went beyond end of field, causing truncation.";
const char* const peFieldNotPresent =
    "Skipping update for field since not in initial cached message";
const char* const peDataTooLong = "Data in field is longer than data dictionary definition";

// Counts of a control sequence stop growing here: far beyond any slot.
constexpr uint32_t kCountLimit = 100000000u;

// Tested by hand, so the result does not depend on the locale and a byte of 0x80 or more is simply
// not a digit.
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Texts equal up to their first NUL, within width bytes.
bool SameText(const char* a, const char* b, uint32_t width) {
  // The NUL test comes after the equality test, so both texts end at the same place when it
  // answers true. Bytes behind the NUL are ignored: "AB", NUL, "x" equals "AB", NUL, "y".
  for (uint32_t i = 0; i < width; ++i) {
    if (a[i] != b[i]) return false;
    if (a[i] == 0) return true;
  }
  return true;
}

// A text that fills its slot has no NUL. Its length is then the full width, and the search never
// reads past the slot.
uint32_t BoundedLength(const char* text, uint32_t width) {
  const void* nul = std::memchr(text, 0, width);
  return nul ? static_cast<uint32_t>(static_cast<const char*>(nul) - text) : width;
}

// The escape interpreter over one slot. Errors are handed back (text and
// trace name) for the caller to report; the value is always consumed whole.
struct Interpreter {
  // cursor stays between 0 and size: Put advances only when the bytes fit, and MoveTo accepts only
  // columns below size. The subtraction size - cursor in Put therefore cannot wrap.
  char* slot;
  uint32_t size;
  uint32_t cursor = 0;
  // 0 until a sequence changes it. In mode 0 a single kCSI byte opens a control sequence, in modes
  // 1 and 2 it is plain data, and in mode 2 kDLE also starts a two-byte character.
  int mode = 0;
  int last = -1;  // the last plain character written, -1 none
  // Set once an addressed move succeeds. Run then writes no terminator, so old text behind the
  // edited part survives.
  bool moved = false;
  bool unknown = false;
  const char* error = nullptr;
  const char* trace = nullptr;

  // Returns false so that callers can fail and stop in one statement.
  bool Fail(const char* text, const char* name) {
    error = text;
    trace = name;
    return false;
  }
  // n bytes at the cursor, all or none.
  bool Put(const unsigned char* bytes, uint32_t n, const char* text, const char* name) {
    if (size - cursor < n) return Fail(text, name);
    std::memcpy(slot + cursor, bytes, n);
    cursor += n;
    return true;
  }
  // Each unit is all or none, but the run is not: with size 10 and cursor 8, a count of 5 for one
  // byte writes two copies, fails on the third and leaves those two in place. The failure on a
  // full slot also ends a huge count early.
  bool Repeat(const unsigned char* bytes, uint32_t n, uint32_t count) {
    for (uint32_t k = 0; k < count; ++k)
      if (!Put(bytes, n, peZelpTrunc, "BAD_MSG_DATA")) return false;
    return true;
  }
  // Columns count from 0, so a slot of 5 bytes accepts 0 to 4. A rejected move leaves cursor and
  // moved as they were.
  bool MoveTo(uint32_t column) {
    if (column >= size) return Fail(peInvCur, "BAD_MSG_DATA");
    cursor = column;
    moved = true;
    return true;
  }

  // A control sequence from t[i]; false ends the value.
  bool Sequence(const unsigned char* t, uint32_t len, uint32_t& i) {
    // A sequence without digits keeps count 0: a move goes to column 0 and a repeat writes
    // nothing.
    uint32_t count = 0;
    for (;;) {
      if (i >= len) return false;  // cut short: nothing more to do
      const unsigned char b = t[i++];
      if (IsDigit(b)) {
        // The cap is tested before multiplying, so the sum cannot wrap: 9999999 followed by 9
        // gives 99999999, and one more digit gives kCountLimit, where it stays.
        count = count >= kCountLimit / 10 ? kCountLimit : count * 10 + (b - '0');
        continue;
      }
      switch (b) {
        case 0x60:
          return MoveTo(count);
        case 'x':
          if (!MoveTo(count)) return false;
          mode = 2;
          return true;
        // Repeats the last plain character already written. It fails at the start of a value and
        // directly after an escape pair was copied, since last is -1 there.
        case 'b': {
          if (last < 0) return Fail(peNoRpt, "BAD_MSG_DATA");
          const unsigned char c = static_cast<unsigned char>(last);
          return Repeat(&c, 1, count);
        }
        // The byte to repeat follows the final letter. It is stepped over before repeating, so the
        // caller's index is already behind the whole sequence.
        case 'v':
          if (i >= len) return Fail(peNoRpt, "BAD_MSG_DATA");
          ++i;
          return Repeat(t + i - 1, 1, count);
        // As for 'v', but the unit is the two bytes after the letter, and Repeat never leaves half
        // a pair in the slot.
        case 'w':
          if (len - i < 2) return Fail(peNoRpt, "BAD_MSG_DATA");
          i += 2;
          return Repeat(t + i - 2, 2, count);
        default:
          unknown = true;
          return Fail(peUnkSeq, "BAD_MSG_DATA");
      }
    }
  }

  // Every break leaves the loop for the termination step at the end, so a value that is cut short
  // or fails still gets its slot tidied.
  void Run(const unsigned char* t, uint32_t len) {
    uint32_t i = 0;
    while (i < len) {
      const unsigned char c = t[i++];
      if (c == kESC) {
        // An escape byte that ends the value is dropped without an error.
        if (i >= len) break;
        const unsigned char d = t[i++];
        if (d == '[') {
          if (!Sequence(t, len, i)) break;
        } else if (d == '%') {
          if (i >= len) break;
          const unsigned char m = t[i++];
          if (m == '0') {
            mode = 1;
          } else if (m == '1') {
            mode = 2;
          } else {
            // An escape that is not a mode switch is data and is copied unchanged, in one piece or
            // not at all.
            const unsigned char three[3] = {kESC, '%', m};
            if (!Put(three, 3, peNormTrunc, "REPORT_TRUNCATE")) break;
          }
        } else {
          const unsigned char two[2] = {kESC, d};
          if (!Put(two, 2, peNormTrunc, "REPORT_TRUNCATE")) break;
          // An escape pair is not a plain character, so a following 'b' sequence must not repeat
          // what stood before it.
          last = -1;
        }
      } else if (c == kCSI && mode == 0) {
        if (!Sequence(t, len, i)) break;
      } else if (c == kDLE && mode == 2 && i < len) {
        // A two-byte character: DLE and the byte after it, kept together.
        const unsigned char two[2] = {c, t[i++]};
        if (!Put(two, 2, peNormTrunc, "REPORT_TRUNCATE")) break;
      } else {
        if (!Put(&c, 1, peNormTrunc, "REPORT_TRUNCATE")) break;
        last = c;
      }
    }
    if (size == 0) return;
    // An unknown sequence empties the field, because the text written before it cannot be relied
    // on.
    if (unknown) {
      slot[0] = 0;
      slot[size - 1] = 0;
    } else if (!moved) {
      // Mode 2 ends the text with two zero bytes where they fit; the bound in the loop covers a
      // cursor at or next to the end of the slot.
      const uint32_t zeros = mode == 2 ? 2 : 1;
      for (uint32_t k = 0; k < zeros && cursor + k < size; ++k) slot[cursor + k] = 0;
      slot[size - 1] = 0;
    }
  }
};

}  // namespace

// --- the text walker

MoxPelkParser* MoxPelkParser::In(char* workArea) {
  // The parser lives directly behind the work buffer, in the same allocation. Any method that has
  // the work area can thus reach the walk in progress without being passed it, but only one walk
  // per cache can be active.
  return reinterpret_cast<MoxPelkParser*>(workArea + kWorkSize);
}

void MoxPelkParser::Start(char* work, const char* first, const char* end) {
  work_ = work;
  cursor_ = first;
  end_ = end;
  error_ = 0;
}

// Returns 1 with an id when a field was read, 1 with id 0 when no field starts at the cursor, and
// 0 with error_ set when the field is malformed. A caller's loop must test both the result and the
// id.
int MoxPelkParser::parseNextField(int* fid, const char** value) {
  *fid = 0;
  if (cursor_ >= end_ || static_cast<unsigned char>(*cursor_) != kRS) return 1;
  const char* p = cursor_ + 1;
  bool negative = false;
  if (p < end_ && *p == '-') {
    negative = true;
    ++p;
  }
  // Digits accumulate up to a value just out of range, so a long run of
  // digits cannot wrap into a valid id.
  int32_t id = 0;
  // Counted separately, since an id of 0 could otherwise not be told from a missing number.
  uint32_t digits = 0;
  while (p < end_ && IsDigit(static_cast<unsigned char>(*p))) {
    ++digits;
    id = id > 32768 ? 32769 : id * 10 + (*p - '0');
    ++p;
  }
  if (negative) id = -id;
  // The range is that of a signed 16-bit number. Zero is refused below because it is the answer
  // for the end of the fields.
  const bool inRange = digits >= 1 && id >= -32768 && id <= 32767;
  if (!inRange || id == 0 || p >= end_ || static_cast<unsigned char>(*p) != kUS) {
    // On failure the cursor stays at the byte that stopped the scan, so it never passes the end.
    cursor_ = p < end_ ? p : end_;
    error_ = kMalformed;
    return 0;
  }
  const char* text = p + 1;
  // A value must end at a separator inside the buffer.
  if (text + moxpelk::ValueLength(text, end_) >= end_) {
    cursor_ = end_;
    error_ = kMalformed;
    return 0;
  }
  // The cursor is left at the start of the value, not behind it. The caller must move on with
  // Advance or moveToNextRS before asking for the next field, or parsing stops there.
  cursor_ = text;
  *fid = id;
  *value = text;
  return 1;
}

MoxPelkWalk::MoxPelkWalk(char* workArea, const char* first, const char* end)
    : work_(workArea), parser_(new (MoxPelkParser::In(workArea)) MoxPelkParser) {
  parser_->Start(workArea, first, end);
}

// Clearing the cursor marks the walk as finished. PelkValueLength tests for this, so it does not
// measure later texts against the end of a buffer that may be gone.
MoxPelkWalk::~MoxPelkWalk() { parser_->Start(work_, nullptr, nullptr); }

// Skips the rest of a value that is not applied. kFS stops it too, and parseNextField then answers
// that there are no more fields.
void MoxPelkParser::moveToNextRS() {
  while (cursor_ < end_) {
    const unsigned char c = static_cast<unsigned char>(*cursor_);
    if (c == kRS || c == kFS) return;
    ++cursor_;
  }
}

// Clamped to the end, so a length larger than the remaining bytes leaves an empty walk.
void MoxPelkParser::Advance(uint32_t n) {
  const uint64_t room = static_cast<uint64_t>(end_ - cursor_);
  cursor_ += n < room ? n : room;
}

// --- values

MoxCacheFid* MoxCacheMsg::PelkCacheField(int32_t id) const {
  MoxCache* c = cache_;
  if (id == 0 || id > c->pelkLargestId_) return nullptr;
  const uint32_t index = c->PelkFid(id);
  // Index 0 means that the id has no cache field, so entry 0 of the table is never handed out.
  return index && index < c->fidUsed_ ? &c->fids_[index] : nullptr;
}

// The value at text ends at the first separator, and never beyond the
// update being walked when text lies in it.
uint32_t MoxCacheMsg::PelkValueLength(const char* text) const {
  const MoxPelkParser* parser = cache_ && cache_->workArea_ ? MoxPelkParser::In(cache_->workArea_)
                                                            : nullptr;
  if (parser && parser->Cursor() && text >= parser->Cursor() && text < parser->End())
    return ValueLength(text, parser->End());
  uint32_t n = 0;
  while (text[n] && !IsSeparator(static_cast<unsigned char>(text[n]))) ++n;
  return n;
}

namespace {

uint32_t ApplyData(MoxCacheMsg* handle, char* slot, const char* text, uint32_t length,
                   uint32_t size, const MoxMsg_pelk* entry) {
  // At most size bytes are copied, while the full length is returned, so the walk still steps over
  // the part that was cut off.
  const uint32_t n = length < size ? length : size;
  std::memcpy(slot, text, n);
  if (length > size) {
    handle->reportCacheError(peDataTooLong, entry, "REPORT_TRUNCATE");
  } else if (length < size) {
    // A shorter value gets a NUL behind it and a zero last byte; the bytes between keep old
    // content. With "ABC" in a slot of 8, bytes 3 and 7 are cleared and 4 to 6 are untouched. A
    // value of exactly size bytes has no terminator.
    slot[length] = 0;
    slot[size - 1] = 0;
  }
  return length;
}

uint32_t ApplyAlnum(MoxCacheMsg* handle, char* slot, const char* text, uint32_t length,
                    uint32_t size, const MoxMsg_pelk* entry) {
  Interpreter run{slot, size};
  run.Run(reinterpret_cast<const unsigned char*>(text), length);
  if (run.error) handle->reportCacheError(run.error, entry, run.trace);
  return length;
}

bool Alphanumeric(const MoxMsg_pelk* entry) {
  // Other types and formats, and a missing entry, are copied raw by ApplyData, without
  // interpreting escapes.
  return entry && entry->type == MOXMSG_STRING && entry->format == 0;
}

}  // namespace

uint32_t MoxCacheMsg::applyPelkData(char* slot, const char* text, int size, MoxMsg_pelk* entry) {
  // Even when nothing can be written, the length of the value is returned, so the caller can step
  // over it.
  if (slot == nullptr || text == nullptr || size <= 0) return text ? PelkValueLength(text) : 0;
  return ApplyData(this, slot, text, PelkValueLength(text), uint32_t(size), entry);
}

uint32_t MoxCacheMsg::applyPelkAlphanumeric(char* slot, const char* text, int size,
                                            MoxMsg_pelk* entry) {
  if (slot == nullptr || text == nullptr || size <= 0) return text ? PelkValueLength(text) : 0;
  return ApplyAlnum(this, slot, text, PelkValueLength(text), uint32_t(size), entry);
}

uint32_t MoxCacheMsg::ApplyPelkValue(char* slot, uint32_t width, const char* text,
                                     uint32_t length, const MoxMsg_pelk* entry, bool& written) {
  MoxCache* c = cache_;
  const bool alnum = Alphanumeric(entry);
  // The buffer is needed only to find out whether the value changes. Without delta processing, or
  // when the slot is wider than the buffer, the slot is edited directly and counts as written even
  // if the value is the same.
  const bool direct = c->set_.deltaProcessing != 1 || width > MoxPelkParser::kWorkSize;
  if (direct) {
    written = true;
    return alnum ? ApplyAlnum(this, slot, text, length, width, entry)
                 : ApplyData(this, slot, text, length, width, entry);
  }
  // Through the work buffer, which starts as a copy of the slot so that
  // addressed edits land on the old text and nothing stale is copied back.
  char* work = c->workArea_;
  std::memcpy(work, slot, width);
  const uint32_t n = alnum ? ApplyAlnum(this, work, text, length, width, entry)
                           : ApplyData(this, work, text, length, width, entry);
  // A nonzero last byte means that the value fills the slot, so all bytes count. Otherwise only
  // the text up to the first NUL is compared, because stale bytes behind it are no change.
  const bool same = width == 0 ? true
                    : work[width - 1] != 0 ? std::memcmp(work, slot, width) == 0
                                           : SameText(work, slot, width);
  written = !same;
  if (written) std::memcpy(slot, work, width);
  return n;
}

void MoxCacheMsg::RippleCopy(char* target, uint32_t targetWidth, const char* source,
                             uint32_t sourceWidth, unsigned char& changed) {
  const uint32_t n = sourceWidth < targetWidth ? sourceWidth : targetWidth;
  if (cache_->set_.deltaProcessing == 1) {
    bool same;
    // A zero last byte marks the source as terminated text, compared up to its NUL. A full source
    // has to match byte for byte, and the rest of a wider target must be zero: "ABCD" equals a
    // target of 6 only if that holds "ABCD" and two zeros.
    if (sourceWidth && source[sourceWidth - 1] == 0) {
      const uint32_t s = BoundedLength(source, sourceWidth);
      const uint32_t t = BoundedLength(target, targetWidth);
      same = s == t && std::memcmp(source, target, s) == 0;
    } else {
      same = std::memcmp(source, target, n) == 0;
      for (uint32_t i = n; same && i < targetWidth; ++i) same = target[i] == 0;
    }
    if (same) return;
    std::memmove(target, source, n);
    std::memset(target + n, 0, targetWidth - n);
    changed = 1;
    return;
  }
  // Without delta processing nothing is compared. The text is copied up to its NUL or the shorter
  // width, and the target always counts as changed.
  const uint32_t text = BoundedLength(source, n);
  std::memmove(target, source, text);
  if (text < targetWidth) target[text] = 0;
  changed = 1;
}

// --- images laid out by a shared field-list record

uint32_t MoxCacheMsg::UpdatePelkField(MoxMsg_pelk* entry, MoxCacheFid* cacheField,
                                      MoxCacheRid* rid, const char* text, MoxMsg* changes,
                                      unsigned char& changed, int ripple,
                                      unsigned char allowExpansion, unsigned short pelkKind,
                                      unsigned char pass) {
  MoxCache* c = cache_;
  if (c == nullptr || item_ == nullptr || rid == nullptr || cacheField == nullptr ||
      text == nullptr || c->workArea_ == nullptr)
    return 0;
  // This is the same parser that UpdatePelkOptimized is walking with. The branches that return 0
  // for an unapplied value move it themselves, since advancing by 0 would leave it inside the
  // value.
  MoxPelkParser* parser = MoxPelkParser::In(c->workArea_);
  const uint32_t index = c->FidIndex(cacheField);
  const uint32_t flist =
      rid->updateMap && index <= rid->largestFid ? rid->updateMap[index] : 0;
  // Entry 0 means that the record's layout has no place for the field. On pass 0 it may be queued
  // for expansion; otherwise the value is reported and skipped.
  if (flist == 0 || flist >= c->flistUsed_) {
    if (!ripple) {
      if (allowExpansion && pass == 0)
        AddFidToExpandList(cacheField);
      else
        reportCacheError(peFieldNotPresent, entry, "FIELD_NOT_IN_RECORD");
      parser->moveToNextRS();
    }
    return 0;
  }
  const MoxCacheFlist& place = c->flists_[flist];
  const uint32_t mark = c->set_.keepDeltaFids ? 1 : 0;
  const uint32_t width = cacheField->size;
  // The layout is shared, so it can be longer than this item's image. The sum is taken in 64 bits
  // so that it cannot wrap.
  if (uint64_t(place.offset) + mark + width > imageLength_) {  // not lengthened
    if (!ripple) parser->moveToNextRS();
    return 0;
  }
  char* value = pass == 1 && cacheField->updateValue ? cacheField->updateValue
                                                     : imageStart_ + place.offset;
  // With keepDeltaFids each slot starts with a mark byte, and the value begins behind it;
  // value[-1] below is that byte.
  value += mark;
  if (ripple) {
    // text is the old value of the field rippling into this one.
    RippleCopy(value, width, text, RippleSourceWidth(text, width), changed);
    cacheField->updateValue = nullptr;
    return 0;
  }
  // Must run before the new value is applied: the other field receives the old value, which is
  // still in the slot. It is limited to pass 0 so that one update does not ripple twice.
  if (pass == 0 && entry && entry->ripple != 0 && pelkKind != 0 && pelkKind != 2 &&
      pelkKind != 8) {
    MoxMsg_pelk* rippleEntry = c->PelkDictionaryInUse()->Fid2Pelk(entry->ripple);
    MoxCacheFid* rippleField = PelkCacheField(entry->ripple);
    if (rippleEntry && rippleEntry->acronym && rippleField && rippleField != cacheField)
      RippleInto(rippleField, rid, value, width, changed);
  }
  bool written = false;
  const uint32_t consumed = ApplyPelkValue(value, width, text, PelkValueLength(text), entry, written);
  const bool marks = c->set_.keepDeltaFids && c->set_.setDeltaFids;
  const char* name = entry ? entry->acronym : nullptr;
  // changed may have been set by the ripple alone, so the field is also reported as changed when
  // its own text stayed the same.
  if (written || changed) {
    if (marks) value[-1] = static_cast<char>(0x80);
    Report(changes, name, 1);
  } else {
    Report(changes, name, 0);
  }
  if (pass == 0) cacheField->updateValue = nullptr;
  return consumed;
}

// Copies the old value into the target field's slot. A target that the layout lacks, or that lies
// beyond this image, is passed over silently, as the ripple is only a side effect of the update.
void MoxCacheMsg::RippleInto(MoxCacheFid* target, MoxCacheRid* rid, const char* source,
                             uint32_t sourceWidth, unsigned char& changed) {
  MoxCache* c = cache_;
  const uint32_t index = c->FidIndex(target);
  const uint32_t flist = rid->updateMap && index <= rid->largestFid ? rid->updateMap[index] : 0;
  if (flist == 0 || flist >= c->flistUsed_) return;
  const uint32_t mark = c->set_.keepDeltaFids ? 1 : 0;
  const uint64_t at = uint64_t(c->flists_[flist].offset) + mark;
  if (at + target->size > imageLength_) return;
  RippleCopy(imageStart_ + at, target->size, source, sourceWidth, changed);
  target->updateValue = nullptr;
}

MoxErr MoxCacheMsg::UpdatePelkOptimized(MoxMsg* msg, MoxCacheRid* rid,
                                        unsigned char allowExpansion, MoxMsg* changes,
                                        unsigned char pass) {
  MoxCache* c = cache_;
  if (msg == nullptr || c == nullptr || item_ == nullptr || rid == nullptr ||
      c->workArea_ == nullptr)
    return Done(kBadArg);
  // Another item may have expanded the shared record since this image was last sized. Lengthening
  // it first means that the fields added then have storage when the walk reaches them.
  if (imageLength_ < rid->size) {
    const MoxErr grown = ReconstructCacheMsg(rid, uint16_t(rid->size - imageLength_));
    if (grown.code != kOk) return grown;
  }
  const char* first = reinterpret_cast<const char*>(msg->First());
  if (first == nullptr) {
    c->log_->Trace("BAD_MSG_DATA",
                   "\nData in message has no fields. Update will be ignored.\nSubject=%s\n",
                   subject_);
    c->errorSeen_ = 1;
    return Done(kOk);
  }
  MoxPelkWalk parser(c->workArea_, first, reinterpret_cast<const char*>(msg->End()));
  MoxPelkDict* dict = c->PelkDictionaryInUse();
  const unsigned short kind = msg->PelkMsgType();
  int id = 0;
  const char* value = nullptr;
  // Ends on a malformed field as well as at the end of the fields; values applied before that stay
  // in the image.
  while (parser->parseNextField(&id, &value) && id != 0) {
    MoxMsg_pelk* entry = dict ? dict->Fid2Pelk(id) : nullptr;
    MoxCacheFid* field = entry && entry->acronym ? PelkCacheField(id) : nullptr;
    if (field == nullptr) {
      c->log_->Trace("BAD_FIELD_DATA",
                     "\nPelkline caching error for\n Subject: %s\n Error: Unable to cache fid %d "
                     "as it is not in the pelkline\n data dictionary.\n",
                     subject_, id);
      c->errorSeen_ = 1;
      parser->moveToNextRS();
      continue;
    }
    // Pass 1 handles only fields that the expansion gave a place. The others were applied on pass
    // 0, and a second run would repeat their edits.
    if (pass == 1 && field->updateValue == nullptr) {
      parser->moveToNextRS();
      continue;
    }
    // Reset for each field, so a change to one is not reported for the next.
    unsigned char changed = 0;
    parser->Advance(UpdatePelkField(entry, field, rid, value, changes, changed, 0, allowExpansion,
                                    kind, pass));
  }
  return Done(kOk);
}

MoxErr MoxCacheMsg::CacheRoom(uint64_t more, const char* action) {
  MoxCache* c = cache_;
  const uint64_t bytes = c->bytes_;
  const unsigned long long limit = c->set_.maxCacheSize;
  // Here the sum itself cannot be relied on, so the message prints both parts instead of the
  // total. Reaching the limit exactly is allowed: with a limit of 1000 and 990 in use, 10 more
  // pass and 11 do not.
  if (more > UINT32_MAX || bytes + more < bytes) {
    c->log_->PrintErr(2, 0,
                      "\nUnable to %s since new cache\nsize %llu+%u would exceed maximum size "
                      "%llu.\nSubject=%s\n",
                      action, static_cast<unsigned long long>(bytes), unsigned(more), limit,
                      subject_);
  } else if (bytes + more > limit) {
    c->log_->PrintErr(2, 0,
                      "\nUnable to %s since new cache\nsize %llu would exceed maximum size "
                      "%llu.\nSubject=%s\n",
                      action, static_cast<unsigned long long>(bytes + more), limit, subject_);
  } else {
    return Done(kOk);
  }
  c->errorSeen_ = 1;
  return Done(kLimit);
}

MoxErr MoxCacheMsg::UpdatePelkRecordText(MoxMsg* msg, MoxCacheRid* rid,
                                         unsigned char allowExpansion, MoxMsg* changes) {
  MoxCache* c = cache_;
  // The map from field to layout entry is built on first use and must exist before pass 0, which
  // would otherwise find no field in the layout.
  if (rid->updateMap == nullptr && c->BuildFidToFlistMap(rid).code != kOk) {
    result_ = c->result_;
    return result_;
  }
  // Pass 0 applies what fits the present layout and collects the missing fields. The second pass
  // is needed only if it collected some.
  if (UpdatePelkOptimized(msg, rid, allowExpansion, changes, 0).code != kOk || !expandList_)
    return result_;
  c->ExpandPelkTemplate(this, rid);
  result_ = c->result_;
  // If the expansion fails, pass 1 is not run, but the values from pass 0 remain applied.
  if (result_.code != kOk) return result_;
  return UpdatePelkOptimized(msg, rid, allowExpansion, changes, 1);
}

MoxErr MoxCacheMsg::ReconstructCacheMsg(MoxCacheRid* rid, unsigned short extra) {
  MoxCache* c = cache_;
  if (c == nullptr || item_ == nullptr || rid == nullptr) return Done(kBadArg);
  if (Held()) return Result(kLimit);
  if (extra == 0) return Done(kOk);
  const MoxErr room = CacheRoom(extra, "reconstruct cache message");
  if (room.code != kOk) return room;
  const uint64_t allocated = uint64_t(item_->allocated) + extra;
  // Declared here rather than in GrowItem, so that a callback armed by a move waits until the
  // handle and the item agree on the new layout.
  CacheUnlinkCaller unlinkCaller;
  MoxErr moved = GrowItem(allocated, unlinkCaller);
  if (moved.code != kOk) return moved;
  // Taken after GrowItem, because the block may have moved, and before imageLength_ changes,
  // because it marks the end of the old image. Everything from there on is zeroed, so added fields
  // start out empty.
  char* const oldEnd = imageStart_ + imageLength_;
  item_->used += extra;
  std::memset(oldEnd, 0, static_cast<size_t>(reinterpret_cast<char*>(item_) + item_->allocated - oldEnd));
  const uint32_t ridIndex = static_cast<uint32_t>(rid - c->rids_);
  // The top two bits hold the kind and the lower 30 the index of the record.
  item_->kindRecord = (kKindPelk << 30) | ridIndex;
  imageLength_ = rid->size;
  writePos_ = imageStart_ + imageLength_;
  rid_ = rid;
  ridId_ = rid->recordId;
  flistFirst_ = c->flists_ + rid->first;
  flistEnd_ = flistFirst_ + rid->count;
  SetCacheDataType();
  return Done(kOk);
}

// Reallocates the item to allocated bytes; a moved item is put back in its
// chain and the handle follows it; the handle form of the unlink callback is
// armed for the end of the caller's operation.
MoxErr MoxCacheMsg::GrowItem(uint64_t allocated, CacheUnlinkCaller& unlinkCaller) {
  MoxCache* c = cache_;
  // Kept as a number: after a move it names the freed block, which is only
  // compared and handed to the callback.
  uintptr_t oldAddress;
  std::memcpy(&oldAddress, &item_, sizeof oldAddress);
  // Sizes are kept in 32 bits, so a larger request is treated like a failed allocation. In both
  // cases the old block and the handle stay valid and unchanged.
  MoxCacheData* grown = allocated <= UINT32_MAX
                            ? static_cast<MoxCacheData*>(std::realloc(item_, allocated))
                            : nullptr;
  if (grown == nullptr) {
    c->log_->PrintErr(2, 0, "\nUnable to reallocate %u bytes to cache message.\nSubject=%s\n",
                      unsigned(allocated), subject_);
    c->errorSeen_ = 1;
    return Done(kNoMemory);
  }
  // Reallocation preserves the header, so grown->allocated is still the old size here. The next
  // line overwrites it, so the difference has to be booked first.
  c->AddBytes(int64_t(allocated) - int64_t(grown->allocated));
  grown->allocated = static_cast<uint32_t>(allocated);
  if (reinterpret_cast<uintptr_t>(grown) != oldAddress) {
    Moved(oldAddress, grown, unlinkCaller);
    writePos_ = imageStart_ + imageLength_;
  }
  item_ = grown;
  return Done(kOk);
}

// The handle is on the new block before any callback runs, so that it is
// held (and refused) as the item's while one does.
void MoxCacheMsg::Moved(uintptr_t oldAddress, MoxCacheData* grown,
                        CacheUnlinkCaller& unlinkCaller) {
  MoxCache* c = cache_;
  const uintptr_t newAddress = reinterpret_cast<uintptr_t>(grown);
  // Keeps each pointer's offset within the block. The arithmetic is done on numbers because the
  // old block is already freed.
  auto rebase = [&](char*& p) {
    if (p) p = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(p) - oldAddress + newAddress);
  };
  rebase(imageStart_);
  rebase(writePos_);
  subject_ = grown->UserData() + c->userDataSize_;
  Relink(grown);
  if (c->unlink5_)
    unlinkCaller.SetCallbackParam(c->unlink5_, subject_,
                                  reinterpret_cast<void*>(oldAddress + sizeof(MoxCacheData)),
                                  grown->UserData(), c->unlinkClosure_, this);
}

MoxErr MoxCache::ExpandPelkTemplate(MoxCacheMsg* handle, MoxCacheRid* rid) {
  if (handle == nullptr || rid == nullptr || handle->item_ == nullptr) return Done(kBadArg);
  // A shared record keeps its layout while a callback runs in the middle of
  // an operation on one of its items.
  if (tablesHeld_) return Done(kLimit);
  const char* subject = handle->subject_;
  const uint32_t mark = set_.keepDeltaFids ? 1 : 0;
  uint32_t added = 0;
  bool full = false;
  bool paddingReported = false;
  for (MoxCacheFid* f = handle->expandList_; f; f = f->expandLink) {
    // Cleared for every queued field, also after full is set, so that pass 1 skips any field that
    // got no place.
    f->updateValue = nullptr;
    if (full) continue;
    // Each added field uses up one unit of padding. When it is gone the remaining fields are
    // skipped, with one trace for all of them.
    if (rid->flistPadding <= 0) {
      if (!paddingReported)
        log_->Trace("ERROR_EXPANSION",
                    "\nTemplate for record id %d and subject %s can't be expanded further as "
                    "PELK_FLIST_PADDING is exhausted.",
                    int(rid->recordId), subject);
      paddingReported = true;
      errorSeen_ = 1;
      continue;
    }
    // A slot is the field's whole width (value and hint), as when the record
    // was laid out.
    const uint64_t width = uint64_t(f->size) + f->hintSize + mark;
    // For example, a record of 200 bytes and a field of size 20 with a hint of 4 and a mark byte
    // give a width of 25: the slot starts at 200 and the record grows to 225. The end is checked
    // before it is narrowed to the 16-bit size.
    const uint64_t end = uint64_t(rid->size) + width;
    if (end > kMaxRecordSize) {
      log_->Trace("ERROR_EXPANSION",
                  "\nUnable to expand from new fields into Pelkline\nrid_array/flist_array exceed "
                  "size\nmaximum of 65535 bytes.\nSubject=%s\n",
                  subject);
      errorSeen_ = 1;
      full = true;
      continue;
    }
    const uint32_t index = FidIndex(f);
    if (index > rid->largestFid || rid->updateMap == nullptr) {
      const uint64_t entries = uint64_t(index) + 1;
      // Only the new tail is cleared. Growing from largest index 500 to 700 keeps 501 entries and
      // zeroes 200; without that, fields between would seem to have a place. A map that did not
      // exist is zeroed completely.
      const uint32_t kept = rid->updateMap ? uint32_t(rid->largestFid) + 1 : 0;
      uint32_t* map = static_cast<uint32_t*>(std::realloc(rid->updateMap, entries * 4));
      if (map == nullptr) {
        log_->PrintErr(2, 0, "\nUnable to reallocate %u bytes for update_map.\n",
                       unsigned(entries * 4));
        errorSeen_ = 1;
        return Done(kNoMemory);
      }
      if (entries > kept) std::memset(map + kept, 0, (entries - kept) * 4);
      rid->updateMap = map;
      rid->largestFid = static_cast<uint16_t>(index);
    }
    // A record's entries are consecutive from first, so a new one can only go directly behind the
    // last.
    const uint32_t slot = rid->first + rid->count;
    if (slot >= flistCap_) {  // the reserved entries are gone
      full = true;
      continue;
    }
    flists_[slot].fid = static_cast<uint16_t>(index);
    flists_[slot].offset = rid->size;
    if (slot >= flistUsed_) flistUsed_ = slot + 1;
    ++rid->count;
    rid->updateMap[index] = slot;
    // Points at the slot's mark byte, if there is one, since UpdatePelkField adds the mark itself.
    // The address lies beyond the present image and must not be written before ReconstructCacheMsg
    // has succeeded.
    f->updateValue = handle->imageStart_ + rid->size;
    rid->size = static_cast<uint16_t>(end);
    --rid->flistPadding;
    added += static_cast<uint32_t>(width);
  }
  if (added == 0) return Done(kOk);
  log_->Trace("REPORT_EXPANSION",
              "\nTemplate for record id %d may have expanded from new fields detected in subject "
              "%s\nNew record size is %d, New field count is %d.\n",
              int(rid->recordId), subject, int(rid->size), int(rid->count));
  // Kept because the reallocation may move the image; the new pointers are then shifted by their
  // offset from this old start.
  char* const before = handle->imageStart_;
  const MoxErr grown = handle->ReconstructCacheMsg(rid, static_cast<uint16_t>(added));
  if (grown.code != kOk) {
    // Without storage behind them the pointers must not reach pass 1. The record keeps its larger
    // layout, and the next update tries again to lengthen the image.
    for (MoxCacheFid* f = handle->expandList_; f; f = f->expandLink) f->updateValue = nullptr;
    return Done(grown);
  }
  if (handle->imageStart_ != before)
    for (MoxCacheFid* f = handle->expandList_; f; f = f->expandLink)
      if (f->updateValue) f->updateValue = handle->imageStart_ + (f->updateValue - before);
  return Done(kOk);
}
