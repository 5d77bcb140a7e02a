// Updates merged into record images: a KForm buffer walked by the KForm
// dictionary, fields that carry KForm ids (self-describing or JForm), and
// fields matched by name with conversion to the record's types.
//
// A record slot: the mark byte when the cache keeps marks, the value (the
// cache field's size) and its hint. Numbers are stored big-endian.
#include <cstring>

#include "mox/MoxLog.h"
#include "msg/MoxDataDict.h"
#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCache_int.h"
#include "msg/cache/MoxTCG.h"

using namespace moxcache;
using moxcache_int::IsScalar;
using moxcache_int::ScalarToWire;
using moxcache_int::ValueToWire;

namespace {

// Work room of the name-matched conversions.
constexpr uint32_t kWork = 2000;

// Entries are padded to an even length, so an odd size is rounded up: 5 gives 6, while 6 stays 6.
inline uint32_t Even(uint32_t n) { return n + (n & 1); }

// The bytes of a field's value (or hint) as they lie in a slot: scalars of
// up to 8 bytes in their wire form in `wire`, everything else as it is.
const char* WireBytes(MoxMsg_type type, uint32_t size, const void* value, char (&wire)[8]) {
  // A null value stays null. MergeById relies on that to leave out a hint and to refuse a value
  // that has a size but no bytes.
  if (value == nullptr) return nullptr;
  // The result may point into the caller's `wire`, so that buffer has to live as long as the
  // returned pointer is used. Scalars wider than 8 bytes do not fit there and are passed through
  // unconverted.
  if (IsScalar(type) && size <= sizeof wire) {
    ScalarToWire(wire, type, size, static_cast<const char*>(value));
    return wire;
  }
  return static_cast<const char*>(value);
}

// Text compare of a slot with a value of len bytes: equal up to the first
// NUL or the end of the value.
bool TextEqual(const char* slot, const char* value, uint32_t len) {
  // Bytes after a common NUL do not count: with len 4, "AB", NUL, "x" equals "AB", NUL, "y". An
  // update that differs only there is taken as no change.
  return std::strncmp(slot, value, len) == 0;
}

}  // namespace

// Gives the address of the value, one byte past the entry's offset when marks are kept: offset 20
// means the mark at 20 and the value from 21. The setting must be the one under which
// BuildQuorRidFlist laid out the record, because that is where the extra byte is reserved.
char* MoxCacheMsg::RecordSlot(MoxCacheFlist* entry) {
  return imageStart_ + entry->offset + (cache_->set_.keepDeltaFids ? 1 : 0);
}

// Sets the mark byte in front of the value, hence the raw entry offset and not RecordSlot. Both
// settings are needed: without keepDeltaFids there is no mark byte, and the store would hit the
// first byte of the value.
void MoxCacheMsg::MarkWritten(MoxCacheFlist* entry) {
  if (cache_->set_.keepDeltaFids && cache_->set_.setDeltaFids)
    imageStart_[entry->offset] = static_cast<char>(0x80);
}

// --- the KForm buffer walk

MoxErr MoxCacheMsg::UpdatePureKForm(unsigned char* start, unsigned char* end, MoxCacheRid* rid,
                                    MoxMsg* changes) {
  // Applies a raw KForm buffer entry by entry. Since an entry's length comes from the dictionary
  // or from its own partial header, the walk can only continue while each entry is understood.
  // Fields written before a failure stay written.
  if (cache_ == nullptr || item_ == nullptr || rid == nullptr) return Done(kBadArg);
  MoxCache* c = cache_;
  MoxLog* log = c->log_;
  // DataEntry reads the table pointer and count held in the cache, so they are fetched again
  // before the first lookup.
  c->RefreshDataTable();
  // Only mode 1 compares on this path; with other values each accepted field is written, even if
  // it is equal.
  const bool delta = c->set_.deltaProcessing == 1;
  const char* record = c->RidName(rid);
  const char* subject = subject_ ? subject_ : "<null>";
  unsigned char* p = start;
  // An id needs two bytes, so a single byte left at the end stops the walk without an error.
  while (p && end - p >= 2) {
    // Only the low 14 bits are the id: 0xC005 is field 5.
    const uint32_t id = MoxMsg::GetU16(reinterpret_cast<char*>(p)) & 0x3FFFu;
    if (id == 0) break;
    const MoxMsg_dict* e = c->DataEntry(id);
    // An id without a dictionary entry has no known length, so the next entry cannot be located
    // and the whole walk has to end here.
    const uint32_t index = e ? c->KFormFid(id) : 0;
    if (index == 0) {
      log->Trace("BAD_MSG_DATA",
                 "\nQUOR field id %d not found\nin QUOR data dictionary.\nSubject=%s, Record=%s\n",
                 int(id), subject, record);
      c->errorSeen_ = 1;
      return Done(kBadField);
    }
    MoxCacheFid* fid = &c->fids_[index];
    const char* name = c->names_ + fid->name;
    const int64_t left = end - p;
    // The entry's own length, for skipping it.
    int64_t entryLength;
    // A partial entry is id, offset and length of 2 bytes each, then the padded data: length 5
    // takes 6 + 6 = 12 bytes. With fewer than 6 bytes left the length cannot be read, and left + 1
    // makes the entry count as running past the end. Other entries are the id and the padded
    // dictionary size.
    if (e->partial)
      entryLength = left >= 6 ? 6 + int64_t(Even(MoxMsg::GetU16(reinterpret_cast<char*>(p) + 4)))
                              : left + 1;
    else
      entryLength = 2 + int64_t(Even(e->size));

    // Zero means that the record lacks the field. This works because entry 0 of the field lists is
    // reserved and no record uses it.
    uint32_t mapped = 0;
    // The map is sized from largestFid, so the index has to be checked against it before the map
    // is read.
    if (index > rid->largestFid) {
      log->Trace("BAD_MSG_DATA",
                 "\nQUOR field %s (fid %d)\ndoes not exist in record (first check).\nSubject=%s, "
                 "Record=%s\n",
                 name, int(id), subject, record);
    } else if (rid->updateMap == nullptr || (mapped = rid->updateMap[index]) == 0) {
      log->Trace("BAD_MSG_DATA",
                 "\nQUOR field %s (fid %d)\ndoes not exist in record (second check).\nSubject=%s, "
                 "Record=%s\n",
                 name, int(id), subject, record);
    }
    // A price and its format code take 9 bytes: a smaller entry is bad.
    const bool badGrocery = !e->partial && e->type == 15 && e->size < 9;
    // The length is known here, so a field the record lacks costs only itself: it is logged,
    // flagged in errorSeen_ and stepped over.
    if (mapped == 0 || badGrocery) {
      if (badGrocery)
        log->Trace("BAD_MSG_DATA",
                   "\nQUOR field %s (fid %d)\nhas a size (%d) below the 9 bytes of its "
                   "type.\nSubject=%s, Record=%s\n",
                   name, int(id), int(e->size), subject, record);
      c->errorSeen_ = 1;
      if (entryLength > left) break;
      p += entryLength;
      continue;
    }

    const unsigned char* value;
    uint32_t length;
    uint32_t offset = 0;
    unsigned char hint[2] = {0, 0};
    uint32_t hintLength = 0;
    if (e->partial) {
      if (left < 6) {
        log->Trace("BAD_MSG_DATA",
                   "\nQUOR partial field %s (fid %d)\nis missing offset/length "
                   "information.\nSubject=%s, Record=%s\n",
                   name, int(id), subject, record);
        c->errorSeen_ = 1;
        return Done(kBadField);
      }
      offset = MoxMsg::GetU16(reinterpret_cast<char*>(p) + 2);
      length = MoxMsg::GetU16(reinterpret_cast<char*>(p) + 4);
      // The 6 header bytes are already taken off: with 10 bytes left, a length of 4 passes and 5
      // is refused.
      if (int64_t(length) > left - 6) {
        log->Trace("BAD_MSG_DATA",
                   "\nQUOR partial %s (fid %d)\nextends past end of KForm %d "
                   "byte(s).\nSubject=%s, Record=%s\n",
                   name, int(id), int(int64_t(length) - (left - 6)), subject, record);
        c->errorSeen_ = 1;
        return Done(kBadField);
      }
      value = p + 6;
    } else {
      // The pad byte is not demanded, so a last entry of odd size may end right at the buffer's
      // end. Size 5 with 7 bytes left passes.
      if (int64_t(e->size) > left - 2) {
        log->Trace("BAD_MSG_DATA",
                   "\nQUOR field %s (fid %d)\nextends past end of KForm %d "
                   "byte(s).\nSubject=%s, Record=%s\n",
                   name, int(id), int(int64_t(e->size) - (left - 2)), subject, record);
        c->errorSeen_ = 1;
        return Done(kBadField);
      }
      value = p + 2;
      length = e->size;
      // Builds the hint for the types whose slot has one, with the hint sizes that ShapeOf gives
      // them. Only type 15 reads its hint from the buffer; for 14, 16 and 17 the bytes are fixed
      // here.
      switch (e->type) {
        case 14:
          hintLength = 1;
          break;
        case 15:
          // The entry holds the id in bytes 0 and 1, the 8 value bytes in 2 to 9 and the format
          // code in byte 10. The code goes into the hint, so just 8 bytes count as the value.
          length = 8;
          hint[0] = p[10];
          hintLength = 1;
          break;
        case 16:
          hint[0] = 1;
          hintLength = 2;
          break;
        case 17:
          hint[0] = 1;
          hint[1] = 1;
          hintLength = 2;
          break;
        default:
          break;
      }
    }
    // The sum is taken in 64 bits, so a 16-bit offset and length cannot wrap. A field that is too
    // large ends the walk with kOk, so errorSeen_ is the only sign of it to the caller.
    if (uint64_t(fid->size) + fid->hintSize < uint64_t(length) + offset + hintLength) {
      log->Trace("BAD_MSG_DATA",
                 "\nQUOR update field %s (fid %d)\nhas data/hint/offset that is larger than\n"
                 "space allocated in QUOR data dictionary.\n  Cache size  = %d (hint_size=%d)\n"
                 "  Update size = %d (hint_size=%d, offset=%d)\n  Subject     = %s\n"
                 "  Record      = %s\n",
                 name, int(id), int(fid->size), int(fid->hintSize), int(length), int(hintLength),
                 int(offset), subject, record);
      c->errorSeen_ = 1;
      return Done(kOk);
    }
    MoxCacheFlist* entry = &c->flists_[mapped];
    char* const slot = RecordSlot(entry);
    // Also true when both sizes are 0, which is why the copy further down tests hintLength as
    // well.
    const bool hintFits = hintLength == fid->hintSize;
    if (delta) {
      // The hint takes part in the comparison: the same price with a new format code is a change
      // and gets written.
      const bool same =
          (e->type == 2 ? TextEqual(slot + offset, reinterpret_cast<const char*>(value), length)
                        : std::memcmp(slot + offset, value, length) == 0) &&
          (!hintFits || std::memcmp(slot + fid->size, hint, hintLength) == 0);
      if (same) {
        Report(changes, name, 0);
        p += entryLength;
        continue;
      }
    }
    MarkWritten(entry);
    std::memcpy(slot + offset, value, length);
    if (hintFits && hintLength) std::memcpy(slot + fid->size, hint, hintLength);
    Report(changes, name, 1);
    // Reached by a last entry of odd size without its pad byte: size 5 in 7 bytes gives an entry
    // length of 8. The value is already stored, and stepping on would move p past the end.
    if (entryLength > end - p) break;
    p += entryLength;
  }
  return Done(kOk);
}

// --- fields that carry KForm ids

MoxErr MoxCacheMsg::UpdateWithQuorFids(MoxMsg* msg, MoxCacheRid* rid, MoxMsg* changes) {
  return MergeById(msg, rid, changes, false);
}

MoxErr MoxCacheMsg::UpdateFromJForm(MoxMsg* msg, MoxCacheRid* rid, MoxMsg* changes) {
  return MergeById(msg, rid, changes, true);
}

// Shared by both merges of messages with ids. With jform set, the first field that the record
// lacks ends the merge, numbers are limited to certain sizes, and the rules for comparing and
// reporting differ.
MoxErr MoxCacheMsg::MergeById(MoxMsg* msg, MoxCacheRid* rid, MoxMsg* changes, bool jform) {
  if (msg == nullptr || cache_ == nullptr || item_ == nullptr || rid == nullptr)
    return Done(kBadArg);
  MoxCache* c = cache_;
  MoxLog* log = c->log_;
  const uint8_t delta = c->set_.deltaProcessing;
  const char* record = c->RidName(rid);
  const char* subject = subject_ ? subject_ : "<null>";
  const char* form = jform ? "JForm " : "";
  MoxField& f = *c->Cursor(2, 0);
  // Any nonzero code from First or Next ends the loop, and the merge then returns kOk.
  for (MoxErr e = f.First(msg); e.code == 0; e = f.Next()) {
    const uint32_t id = f.FieldId();
    const uint32_t index = c->KFormFid(id);
    if (index == 0) {
      log->Trace("BAD_MSG_DATA",
                 "\nQUOR %sfield id %d not found\nin QUOR data dictionary.\nSubject=%s, "
                 "Record=%s\n",
                 form, int(id), subject, record);
      c->errorSeen_ = 1;
      // An id unknown to the cache stops the merge in both forms. Fields before it keep their new
      // values.
      return Done(kBadField);
    }
    MoxCacheFid* fid = &c->fids_[index];
    const char* cacheName = c->names_ + fid->name;
    uint32_t mapped = 0;
    if (index > rid->largestFid) {
      log->Trace("BAD_MSG_DATA",
                 "\nQUOR %sfield %s (fid %d)\ndoes not exist in record (first "
                 "check).\nSubject=%s, Record=%s\n",
                 form, cacheName, int(id), subject, record);
    } else if (rid->updateMap == nullptr || (mapped = rid->updateMap[index]) == 0) {
      log->Trace("BAD_MSG_DATA",
                 "\nQUOR %sfield %s (fid %d)\ndoes not exist in record (second "
                 "check).\nSubject=%s, Record=%s\n",
                 form, cacheName, int(id), subject, record);
    }
    if (mapped == 0) {
      c->errorSeen_ = 1;
      // A JForm merge ends here with kOk, while the other form goes on with the next field. In
      // both cases errorSeen_ records the problem.
      if (jform) return Done(kOk);
      continue;
    }
    const MoxMsg_type type = f.Type();
    // Array and partial slots can be updated from an offset and take no hint; for other slots the
    // offset is forced to 0.
    const bool bare = fid->type == MOXMSG_ARRAY || fid->type == MOXMSG_PARTIAL;
    const uint32_t offset = bare ? f.Offset() : 0;
    const uint32_t size = f.Size();
    const uint32_t hintSize = bare ? 0 : f.HintSize();
    // For a slot of 20 bytes, offset 16 with size 4 fits and size 5 does not. Where there is a
    // hint, value and hint are measured together against the room for both.
    const bool fits = bare ? uint64_t(offset) + size <= fid->size
                           : uint64_t(size) + hintSize <= uint64_t(fid->size) + fid->hintSize;
    if (!fits) {
      log->Trace("BAD_MSG_DATA",
                 "\nQUOR %supdate field %s (fid %d)\nhas data/hint/offset that is larger than\n"
                 "space allocated in QUOR data dictionary.\n  Cache size  = %d (hint_size=%d)\n"
                 "  Update size = %d (hint_size=%d, offset=%d)\n  Subject     = %s\n"
                 "  Record      = %s\n",
                 form, cacheName, int(id), int(fid->size), int(fid->hintSize), int(size),
                 int(hintSize), int(offset), subject, record);
      c->errorSeen_ = 1;
      return Done(kOk);
    }
    MoxCacheFlist* entry = &c->flists_[mapped];
    // This address includes the offset, so the hint has to be reached through RecordSlot(entry) +
    // fid->size and not from here.
    char* const slot = RecordSlot(entry) + offset;
    const bool hintFits = hintSize && hintSize == fid->hintSize;
    char wire[8];
    char hintWire[8];
    // A hint whose size differs from the slot's is dropped: it is neither compared nor written,
    // and the old hint stays.
    const char* hint = hintFits ? WireBytes(f.HintType(), hintSize, f.HintValue(), hintWire)
                                : nullptr;
    const char* name = f.Name();
    // JForm numbers are stored big-endian in 1, 2 or 4 bytes (reals 4 or 8);
    // numbers of other sizes are not written.
    const bool number = jform && (type == MOXMSG_INT || type == MOXMSG_UINT ||
                                  type == MOXMSG_BOOLEAN || type == MOXMSG_REAL);
    bool writable = true;
    if (number)
      writable = type == MOXMSG_REAL ? (size == 4 || size == 8)
                                     : (size == 1 || size == 2 || size == 4);
    const char* bytes = writable ? WireBytes(type, size, f.Value(), wire) : nullptr;
    // A size without a value cannot be copied, so such a field is left alone like a number of an
    // unsupported size.
    if (bytes == nullptr && size) writable = false;
    // JForm numbers are compared in any nonzero mode; all other fields only in mode 1.
    bool compare = jform ? (number ? delta != 0 : delta == 1) : delta == 1;
    bool same = false;
    if (writable && compare) {
      // Text rules apply only if both sides are strings. Otherwise the bytes must match exactly,
      // in wire form for scalars because that is how the slot holds them.
      same = (fid->type == MOXMSG_STRING && type == MOXMSG_STRING
                  ? TextEqual(slot, bytes, size)
                  : (size == 0 || std::memcmp(slot, bytes, size) == 0)) &&
             (hint == nullptr || std::memcmp(RecordSlot(entry) + fid->size, hint, hintSize) == 0);
    }
    if (!writable || same) {
      // A JForm field that was not written is reported with 0 in mode 1 but with 1 in the other
      // modes, so the flag alone does not prove a store.
      Report(changes, name, jform ? (delta == 1 ? 0 : 1) : 0);
      continue;
    }
    MarkWritten(entry);
    if (size) {
      // Arrays go through ValueToWire, which also gets the type and size of the field's hint;
      // `bytes` was made without them.
      if (type == MOXMSG_ARRAY)
        ValueToWire(slot, type, size, f.Value(), f.HintType(), f.HintSize());
      else
        std::memcpy(slot, bytes, size);
    }
    if (hint) std::memcpy(RecordSlot(entry) + fid->size, hint, hintSize);
    Report(changes, name, 1);
  }
  return Done(kOk);
}

// --- fields matched by name

MoxErr MoxCacheMsg::UpdateNoQuorFids(MoxMsg* msg, MoxMsg* changes) {
  if (msg == nullptr || cache_ == nullptr || item_ == nullptr || rid_ == nullptr)
    return Done(kBadArg);
  MoxCache* c = cache_;
  if (c->tcg_ != nullptr && c->tcg_->Enabled() && msg->Kind() == MOXMSG_KIND_PELK) {
    // A Pelkline update of an item kept as a KForm record: only a full
    // KForm buffer is a failure worth passing on.
    const MoxErr e = c->tcg_->UpdatePelkAsKForm(this, msg, changes);
    return Done(e.code == kOutputLimit ? kOutputLimit : kOk);
  }
  MoxLog* log = c->log_;
  const char* record = c->RidName(rid_);
  const char* subject = subject_ ? subject_ : "<null>";
  MoxField& f = *c->Cursor(2, 0);
  for (MoxErr e = f.First(msg); e.code == 0; e = f.Next()) {
    MoxCacheFlist* entry = nullptr;
    MoxCacheFid* fid = nullptr;
    // A field without a match costs only itself: it is logged and the loop goes on.
    if (FindQuor(rid_, &f, entry, fid) != 0) {
      log->Trace("BAD_MSG_DATA",
                 "\nField %s (%s/%d)\ndoes not map to a QUOR KForm field.\nSubject=%s, "
                 "Record=%s\n",
                 f.Name() ? f.Name() : "<null>", MoxMsg::TypeStr(f.Type()), int(f.Size()),
                 subject, record);
      c->errorSeen_ = 1;
      continue;
    }
    uint32_t r;
    // Partial slots have one converter for all modes, which reads deltaProcessing itself. For full
    // slots any nonzero mode selects the comparing variant, not just mode 1.
    if (fid->type == MOXMSG_PARTIAL)
      r = ConvertQuorPartial(rid_, &f, entry, fid, changes);
    else if (c->set_.deltaProcessing)
      r = ConvertQuorFull(rid_, &f, entry, fid, changes);
    else
      r = ConvertQuorFull_NotDelta(rid_, &f, entry, fid, changes);
    if (r != 0) {
      log->Trace("BAD_MSG_DATA",
                 "\nField %s (%s/%d)\ncan't be converted to QUOR KForm field.\nSubject=%s, "
                 "Record=%s\n",
                 f.Name() ? f.Name() : "<null>", MoxMsg::TypeStr(f.Type()), int(f.Size()),
                 subject, record);
      c->errorSeen_ = 1;
    }
  }
  return Done(kOk);
}

// Finds the record's entry and the cache field for a message field by name. Returns 0 with both
// outputs set, or 1 with both null.
uint32_t MoxCacheMsg::FindQuor(MoxCacheRid* rid, MoxField* field, MoxCacheFlist*& entry,
                               MoxCacheFid*& cacheField) {
  entry = nullptr;
  cacheField = nullptr;
  if (rid == nullptr || field == nullptr || cache_ == nullptr) return 1;
  MoxCache* c = cache_;
  const MoxMsg_type type = field->Type();
  const char* name = field->Name();
  // These types are turned away before any lookup, so the converters do not see them.
  if (name == nullptr || type == MOXMSG_NODATA || type == MOXMSG_MESSAGE ||
      type == MOXMSG_ARRAY || type == MOXMSG_IPDATA)
    return 1;
  // Without a map the record's own field list is searched in order, and the first field of that
  // name is taken.
  if (rid->updateMap == nullptr) {
    for (uint32_t i = 0; i < rid->count; ++i) {
      const uint32_t index = rid->first + i;
      if (index >= c->flistUsed_) break;
      MoxCacheFid* fid = &c->fids_[c->flists_[index].fid];
      if (std::strcmp(c->names_ + fid->name, name) == 0) {
        entry = &c->flists_[index];
        cacheField = fid;
        return 0;
      }
    }
    return 1;
  }
  if (c->fidHash_ == nullptr) return 1;
  const uint32_t bucket = Bucket(Hash(name), c->fidHashSize_);
  // The chain is linked by index and 0 ends it, so slot 0 of fids_ cannot hold a field that is to
  // be found.
  for (uint32_t i = c->fidHash_[bucket]; i != 0; i = c->fids_[i].next) {
    MoxCacheFid& fid = c->fids_[i];
    // Names are not unique in the hash: fields without a KForm id may share one and are passed
    // over.
    if (fid.kformId == 0 || std::strcmp(c->names_ + fid.name, name) != 0) continue;
    // The first KForm field of that name decides. The bound comes first, because an index above
    // largestFid may lie outside the map.
    if (i > rid->largestFid || rid->updateMap[i] == 0) return 1;
    entry = &c->flists_[rid->updateMap[i]];
    cacheField = &fid;
    return 0;
  }
  return 1;
}

// Lays a piece of text or raw bytes over part of a slot without converting it. The bytes outside
// offset and length keep their old contents.
uint32_t MoxCacheMsg::ConvertQuorPartial(MoxCacheRid*, MoxField* field, MoxCacheFlist* entry,
                                         MoxCacheFid* fid, MoxMsg* changes) {
  MoxCache* c = cache_;
  const MoxMsg_type type = field->Type();
  if (type != MOXMSG_STRING && type != MOXMSG_OPAQUE && type != MOXMSG_PARTIAL) return 1;
  const uint32_t offset = field->Offset();
  if (offset > fid->size) {
    c->log_->Trace("BAD_MSG_DATA", "\nField's offset(%d) not within\nQUOR data dictionary field "
                   "size(%d)\n", int(offset), int(fid->size));
    return 1;
  }
  uint32_t length = field->Size();
  // A length over the slot size is cut first and then checked with the offset. In a slot of 100
  // bytes, 150 bytes at offset 0 are stored as 100, but at offset 60 they are refused, since 60 +
  // 100 is 160.
  if (length > fid->size) length = fid->size;
  // Summed in 32 bits: a 16-bit sum would wrap past the slot's end.
  if (offset + length > fid->size) {
    c->log_->Trace("BAD_MSG_DATA",
                   "\nField's offset(%d) + length(%d) not within\nQUOR data dictionary field "
                   "size(%d)\n",
                   int(offset), int(length), int(fid->size));
    return 1;
  }
  const char* bytes = static_cast<const char*>(field->Value());
  if (length && bytes == nullptr) return 1;
  char* const slot = RecordSlot(entry) + offset;
  const uint8_t delta = c->set_.deltaProcessing;
  // An equal or empty piece is dropped in every nonzero mode, but only mode 1 reports it. With
  // mode 0 even an empty piece marks the field and is reported as written.
  if (delta && (length == 0 || std::memcmp(slot, bytes, length) == 0)) {
    if (delta == 1) Report(changes, field->Name(), 0);
    return 0;
  }
  if (length) std::memcpy(slot, bytes, length);
  MarkWritten(entry);
  Report(changes, field->Name(), 1);
  return 0;
}

uint32_t MoxCacheMsg::ConvertQuorFull(MoxCacheRid* rid, MoxField* field, MoxCacheFlist* entry,
                                      MoxCacheFid* fid, MoxMsg* changes) {
  return ConvertFull(rid, field, entry, fid, changes, true);
}

uint32_t MoxCacheMsg::ConvertQuorFull_NotDelta(MoxCacheRid* rid, MoxField* field,
                                               MoxCacheFlist* entry, MoxCacheFid* fid,
                                               MoxMsg* changes) {
  return ConvertFull(rid, field, entry, fid, changes, false);
}

// Converts the whole value to the slot's type in a work buffer, brings it into wire form, and only
// then compares and copies. Returns 0 if the field was written or found unchanged, 1 if it cannot
// be converted.
uint32_t MoxCacheMsg::ConvertFull(MoxCacheRid* rid, MoxField* field, MoxCacheFlist* entry,
                                  MoxCacheFid* fid, MoxMsg* changes, bool compare) {
  // REC_TYPE always keeps the cached record's own id.
  MoxMsg_type fromType = field->Type();
  uint32_t fromSize = field->Size();
  const void* from = field->Value();
  uint16_t recordId = 0;
  // `from` points at the local recordId, and that address later tells this case apart when the
  // hint is handled.
  if (field->Name() && std::strcmp(field->Name(), "REC_TYPE") == 0) {
    recordId = static_cast<uint16_t>(rid ? rid->recordId : 0);
    fromType = MOXMSG_UINT;
    fromSize = 2;
    from = &recordId;
  }
  const MoxMsg_type to = static_cast<MoxMsg_type>(fid->type);
  const bool text = to == MOXMSG_STRING || to == MOXMSG_OPAQUE;
  const bool number = to == MOXMSG_BOOLEAN || to == MOXMSG_INT || to == MOXMSG_UINT ||
                      to == MOXMSG_REAL;
  if (!text && !number) return 1;
  if (number) {
    // Accepts just the widths that are stored as numbers, which also keeps `wire` and the work
    // buffer large enough.
    const bool sized = to == MOXMSG_REAL ? (fid->size == 4 || fid->size == 8)
                                         : (fid->size == 1 || fid->size == 2 || fid->size == 4);
    if (!sized) return 1;
  }
  char* const slot = RecordSlot(entry);
  char* const hintSlot = slot + fid->size;
  // Large text slots are neither compared nor converted through the work
  // room: they count as unchanged.
  if (text && fid->size >= kWork) {
    if (compare) {
      Report(changes, field->Name(), 0);
      return 0;
    }
  }
  char value[kWork];
  char hint[kWork];
  // Only large text without comparison gets the slot itself as its target; everything else fits
  // into `value`.
  char* valueOut = (text && fid->size >= kWork) ? slot : value;
  if (valueOut == value) std::memset(value, 0, fid->size);
  if (MoxField::Convert(to, fid->size, valueOut, fromType, fromSize, from).code != 0) return 1;
  uint32_t length = fid->size;
  // The slot holds numbers big-endian, so the converted value is brought into that form before the
  // compare: 258 in 2 bytes is 01 02.
  if (number) {
    char wire[8];
    ScalarToWire(wire, to, fid->size, value);
    std::memcpy(value, wire, fid->size);
  } else if (fromType == MOXMSG_STRING && fromSize < fid->size && valueOut == value) {
    // A text of 3 bytes for a slot of 10 compares and copies 4 bytes. What lies behind the NUL in
    // the slot stays as it was.
    length = fromSize + 1;  // the text and one NUL
  }
  const uint32_t hintSize = fid->hintSize;
  const bool bigHint = hintSize >= kWork;
  char* hintOut = bigHint ? hintSlot : hint;
  bool hasHint = false;
  if (hintSize) {
    if (!bigHint) std::memset(hint, 0, hintSize);
    // REC_TYPE had its value replaced, so the hint that came with the message no longer belongs to
    // it. Without a hint the slot keeps its old one.
    if (field->HintType() != MOXMSG_NODATA && !(fromType == MOXMSG_UINT && from == &recordId)) {
      const MoxMsg_type hintType = static_cast<MoxMsg_type>(fid->hintType);
      if (field->HintConvert(hintType, hintSize, hintOut).code != 0) return 1;
      if (!bigHint && IsScalar(hintType) && hintSize <= 8) {
        char wire[8];
        ScalarToWire(wire, hintType, hintSize, hint);
        std::memcpy(hint, wire, hintSize);
      }
      hasHint = !bigHint;
    }
  }
  // Either a changed value or a changed hint is enough to go on to the write.
  if (compare && valueOut == value && std::memcmp(slot, value, length) == 0 &&
      (!hasHint || std::memcmp(hintSlot, hint, hintSize) == 0)) {
    Report(changes, field->Name(), 0);
    return 0;
  }
  MarkWritten(entry);
  if (valueOut == value) std::memcpy(slot, value, length);
  if (hasHint) std::memcpy(hintSlot, hint, hintSize);
  Report(changes, field->Name(), 1);
  return 0;
}
