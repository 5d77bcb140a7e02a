// Updates merged into cached images: the public entry, the router by image
// and update kind, the merge into native images with change marks and the
// changes message, and the two value copies with delta processing.
//
// The per-update state lives in the shared MoxCacheFid entries (value
// pointer and list link); every way out of an update empties it again.
#include <cstring>

#include "mox/MoxLog.h"
#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCacheView.h"
#include "msg/cache/MoxCache_int.h"
#include "msg/cache/MoxRCG.h"

using namespace moxcache;
using moxcache_int::ArrayEqualsWire;
using moxcache_int::GetWord;
using moxcache_int::IsScalar;
using moxcache_int::kMaxDepth;
using moxcache_int::ScalarToWire;
using moxcache_int::SetWord;
using moxcache_int::ValueToWire;

namespace {

// Empties the handle's per-update lists when it goes out of scope.
struct ListsCleared {
  // A guard object is used because the update paths leave through many returns, and a field entry
  // left filled would be taken for part of the next image.
  explicit ListsCleared(MoxCacheMsg* h) : handle(h) {}
  ~ListsCleared();
  MoxCacheMsg* handle;
};

// Passing a null pointer for %s is undefined, so messages go through this for names that may be
// missing.
const char* NameOr(const char* name, const char* none) { return name ? name : none; }

}  // namespace

// Empties the three lists and the field entries on them. Each loop reads the next link before
// clearing it, as the link is stored in the entry itself.
void MoxCacheMsg::ClearUpdateLists() {
  for (MoxCacheFid* f = updateList_; f;) {
    MoxCacheFid* next = f->updateLink;
    f->updateLink = nullptr;
    // A non-null updateValue is how LevelField knows that a field lies in the image being merged;
    // a leftover would point into some other item's block.
    f->updateValue = nullptr;
    f = next;
  }
  for (MoxCacheFid* f = expandList_; f;) {
    MoxCacheFid* next = f->expandLink;
    f->expandLink = nullptr;
    f->updateValue = nullptr;
    f = next;
  }
  // This list has a link and a value of its own, so clearing it leaves the pair used by the other
  // two lists alone.
  for (MoxCacheFid* f = thirdList_; f;) {
    MoxCacheFid* next = f->thirdLink;
    f->thirdLink = nullptr;
    f->thirdValue = nullptr;
    f = next;
  }
  updateList_ = expandList_ = thirdList_ = nullptr;
}

ListsCleared::~ListsCleared() { handle->ClearUpdateLists(); }

void MoxCache::DumpBadMessage(MoxMsg* msg) {
  if (!errorSeen_) return;
  // Cleared even when the dump isn't enabled, so that an error is tied to the update that raised
  // it and not to a later one.
  errorSeen_ = 0;
  if (msg && log_->TraceIsEnabled("DUMP_HEX")) {
    const uint32_t size = msg->PackSize();
    if (char* packed = msg->Packed()) log_->PrintBuffer(packed, static_cast<int>(size));
  }
}

// --- the public entry and the router

MoxErr MoxCacheMsg::Update(MoxMsg* msg, MoxMsg* changes) {
  if (msg == nullptr || cache_ == nullptr || item_ == nullptr) return Done(kBadArg);
  if (Held()) return Result(kLimit);
  MoxCache* c = cache_;
  // The fields' update marks and links are shared by every handle: while a
  // callback runs in the middle of a merge they belong to that merge.
  if (c->tablesHeld_) return Done(kLimit);
  // Placed after the tablesHeld_ test on purpose: a refused call must not touch lists that a
  // running merge is using.
  ListsCleared cleared(this);
  const uint32_t imageKind = item_->kindRecord >> 30;
  const uint32_t updateKind = msg->Kind();
  if (imageKind == kKindPage) {
    if (updateKind != MOXMSG_KIND_ANSIPAGE) return Done(kBadArg);
    UpdateANSIPage(msg);
  } else if (updateKind == MOXMSG_KIND_PELK) {
    // A Pelkline update is merged under the image's own record; the other kinds that get past this
    // point have their record looked up from the message.
    Update(msg, rid_, 0, changes);
  } else if (updateKind == MOXMSG_KIND_ANSIPAGE) {
    c->log_->Trace("BAD_MSG_DATA",
                   "\nAttempting to apply ANSI page update to data that is not cached in ANSI "
                   "page format\nSubject=%s : Cache Format id : %d\n",
                   subject_, int(imageKind));
    // Makes DumpBadMessage below print the message that was refused.
    c->errorSeen_ = 1;
    Done(kBadArg);
  } else {
    MoxCacheRid* rid = c->GetRid(subject_, msg, this);
    result_ = c->result_;
    // After a failed record lookup nothing is merged, but the dump below still runs.
    if (result_.code == kOk) Update(msg, rid, 0, changes);
  }
  c->DumpBadMessage(msg);
  return result_;
}

// Picks the merge by two things: whether the image has a record (rid_), and whether the update
// brings one (rid). Images without a record are settled first, then Pelkline records, and what
// remains must match the image's record exactly.
MoxErr MoxCacheMsg::Update(MoxMsg* msg, MoxCacheRid* rid, unsigned char allowExpansion,
                           MoxMsg* changes) {
  if (msg == nullptr || cache_ == nullptr || item_ == nullptr) return Done(kBadArg);
  // As above: an Insert made from such a callback does not merge either.
  if (cache_->tablesHeld_) return Done(kLimit);
  (void)allowExpansion;  // only Pelkline record templates grow
  const uint32_t imageKind = item_->kindRecord >> 30;
  const uint32_t updateKind = msg->Kind();
  const bool pageUpdate = updateKind == MOXMSG_KIND_ANSIPAGE;
  if (imageKind == kKindPage && !pageUpdate) return Done(kBadArg);
  // The merges called below may fill the shared field entries, and from here on each return passes
  // through this guard.
  ListsCleared cleared(this);
  // Without a record the image describes itself, so the choice rests on the update kind and the
  // settings.
  if (rid_ == nullptr) {
    if (imageKind == kKindPage) return UpdateANSIPage(msg);
    if (updateKind == MOXMSG_KIND_PELK) {
      const MoxCache::Settings& set = cache_->set_;
      if (!set.pelkAsString) return UpdateWithPelkBin(msg, changes, 0);
      // Pelkline text images with a template of their own.
      if (set.perItemTemplates && item_->itemTemplate) return UpdatePelkStrPerItem(msg, changes, 0);
      return UpdateWithPelkStr(msg, changes, 0);
    }
    if (pageUpdate) {
      cache_->log_->Trace("BAD_MSG_DATA",
                          "\nAttempting to apply ANSI page update to data that is not cached in "
                          "ANSI page format\nSubject=%s : Cache Format id : %d\n",
                          subject_, int(imageKind));
      cache_->errorSeen_ = 1;
      return Done(kBadArg);
    }
    MoxRCG* const rcg = cache_->rcg_;
    if (imageKind == kKindPelk && rcg && rcg->Enabled()) {
      // The narrower case goes first: no record in the update and none noted in the item. An image
      // that fails this test can still take the path without a template, and failing that it falls
      // through to the native merge.
      if (rcg->SelfDescEnabled() && rid == nullptr && item_->kformRecord == 0) {
        result_ = rcg->UpdatePelkWithSelfDesc(this, msg, changes);
        return result_;
      }
      if (rcg->NoTemplateAllowed()) {
        if (updateKind == MOXMSG_KIND_KFORM || updateKind == MOXMSG_KIND_RYX_KFORM)
          result_ = rcg->UpdatePelkWithKForm(this, msg, rid, changes);
        else
          result_ = rcg->UpdatePelkWithMoxMsg(this, msg, rid, changes);
        return result_;
      }
    }
    // The change flag serves an enclosing level; at the top there is none, so its value is
    // dropped.
    int changed = 0;
    return UpdateSelfDesc(msg, cache_->fids_, changed, changes);
  }
  // As in an item's kindRecord, the top two bits carry the kind.
  const bool pelkRecord = (rid_->kindName >> 30) == kKindPelk;
  MoxRCG* const rcg = cache_->rcg_;
  if (pelkRecord && rcg && rcg->Enabled() && rid && rid->headerWord != 0 &&
      (rid->kindName >> 30) == moxcache_int::kRidKForm && updateKind != MOXMSG_KIND_JFORM) {
    // A KForm update of an image generated with a template.
    if (!rcg->MapsToFieldList(rid, item_->flistNumber)) {
      cache_->log_->Trace("BAD_RECORD",
                          "\nUpdate has different REC_TYPE (%s)\nthan currently cached initial "
                          "value record.\nSubject=%s, Record id=%d\n",
                          cache_->RidName(rid), subject_, int(item_->flistNumber));
      cache_->errorSeen_ = 1;
      return Done(kBadArg);
    }
    result_ = rcg->UpdatePelkFidsWithKForm(this, msg, rid, changes);
    return result_;
  }
  // A record whose headerWord is zero is handled like no record at all.
  if (rid == nullptr || rid->headerWord == 0) {
    if (pelkRecord && rcg && rcg->Enabled()) {
      // A native update of an image generated with a template.
      result_ = rcg->UpdatePelkFidsWithMoxMsg(this, msg, rid, changes);
      return result_;
    }
    if (pelkRecord) return UpdateNoPelkFids(msg, rid, changes);
    return UpdateNoQuorFids(msg, changes);
  }
  if (pelkRecord) {
    if ((rid->kindName >> 30) != kKindPelk) return UpdateNoPelkFids(msg, rid, changes);
    // The map from fields to the field list is built at the first update that needs it and found
    // ready by later ones. If building fails, the update ends before the image is changed.
    if (rid->updateMap == nullptr && cache_->BuildFidToFlistMap(rid).code != kOk)
      return Done(cache_->result_.code);
    if (cache_->set_.pelkAsString) return UpdatePelkRecordText(msg, rid, allowExpansion, changes);
    return UpdateWithPelkFidsBin(msg, rid, changes);
  }
  // Records are compared by address, so the update must resolve to the very entry the image is
  // bound to.
  if (rid != rid_) {
    cache_->log_->Trace("BAD_MSG_DATA",
                        "\nUpdate has different REC_TYPE (%s)\nthan currently cached initial value "
                        "record.\nSubject=%s, Record=%s\n",
                        cache_->RidName(rid), subject_, cache_->RidName(rid_));
    cache_->errorSeen_ = 1;
    return Done(kBadArg);
  }
  unsigned char* start = nullptr;
  unsigned char* end = nullptr;
  // Asked first because raw KForm bytes can be merged directly; the remaining kinds are told apart
  // only when the message has none.
  if (msg->KFormData(start, end).code == 0) return UpdatePureKForm(start, end, rid_, changes);
  if (updateKind == MOXMSG_KIND_JFORM) return UpdateFromJForm(msg, rid_, changes);
  if (updateKind == MOXMSG_KIND_PELK) return UpdateNoQuorFids(msg, changes);
  return UpdateWithQuorFids(msg, rid_, changes);
}

// --- the native merge

MoxErr MoxCacheMsg::UpdateSelfDesc(MoxMsg* msg, MoxCacheFid* parent, int& changed,
                                   MoxMsg* changes) {
  if (msg == nullptr || cache_ == nullptr || item_ == nullptr || parent == nullptr)
    return Done(kBadArg);
  const uint32_t index = cache_->FidIndex(parent);
  // The parent must be an entry in use of this cache's field array, since its index is what the
  // lookups hash with.
  if (index >= cache_->fidUsed_) return Done(kBadArg);
  // A root handle owns the lists: they are empty again when it returns.
  if (parent_ == nullptr) {
    ListsCleared cleared(this);
    return MergeLevel(msg, index, changed, changes, 0);
  }
  // A nested handle skips the guard: clearing here would empty the lists its root is still working
  // with.
  return MergeLevel(msg, index, changed, changes, 0);
}

// Lists the field in the changes message with 1 for written or 0 for unchanged. A failed append is
// traced and otherwise ignored, because the image already holds the new value and the merge has to
// go on.
void MoxCacheMsg::Report(MoxMsg* changes, const char* name, unsigned char written) {
  if (changes == nullptr || name == nullptr) return;
  if (changes->Append(name, written).code != 0)
    cache_->log_->Trace("MOXMSG_APPEND",
                        "\nCan't append to changed fields\nchange ignored.\nField Name=%s\n",
                        name);
}

// A hint is copied only into a hint of its own size: a longer one would run
// into the next entry.
void MoxCacheMsg::CopyHint(MoxCacheFid* fid, char* at, MoxField& f) {
  if (f.HintSize() != fid->hintSize) {
    cache_->log_->Trace("BAD_MSG_DATA",
                        "\nSkipping hint of update %s (%s/%d)\nsince its size (%d) is not the "
                        "cached hint size (%d).\nSubject=%s\n",
                        NameOr(f.Name(), "<null name>"), MoxMsg::TypeStr(f.Type()),
                        int(f.Size()), int(f.HintSize()), int(fid->hintSize), subject_);
    // The value written before the hint stays; only the hint is left out.
    cache_->errorSeen_ = 1;
    return;
  }
  ValueToWire(at, f.HintType(), f.HintSize(), f.HintValue(), MOXMSG_NODATA, 0);
}

namespace {

// The hint of an update field in its wire form, compared with the stored one.
bool HintDiffers(const char* stored, uint32_t storedSize, MoxField& f) {
  // A different size counts as a difference, though CopyHint will then refuse to store it. The
  // caller therefore checks the size again before it calls the field written.
  if (f.HintSize() != storedSize) return true;
  if (storedSize == 0) return false;
  const char* hint = static_cast<const char*>(f.HintValue());
  // A missing hint is equal to one stored as zeros.
  if (hint == nullptr) {
    for (uint32_t i = 0; i < storedSize; ++i)
      if (stored[i] != 0) return true;
    return false;
  }
  char wire[8];
  // The stored hint is in wire form, so a scalar is converted before comparing; a raw comparison
  // could report a change where there is none.
  if (IsScalar(f.HintType()) && storedSize <= sizeof wire) {
    const uint32_t n = storedSize < sizeof wire ? storedSize : uint32_t(sizeof wire);
    ScalarToWire(wire, f.HintType(), n, hint);
    return std::memcmp(wire, stored, n) != 0;
  }
  return std::memcmp(hint, stored, storedSize) != 0;
}

}  // namespace

// Merges one level in two passes: the first notes where each image field lies, the second looks up
// the update's fields among them and overwrites in place. Slots never move or grow, so a field
// that isn't in the image can only be skipped. A field that can't be used is traced and passed
// over, but a failing nested level ends the merge, with earlier fields already written.
MoxErr MoxCacheMsg::MergeLevel(MoxMsg* msg, uint32_t parent, int& changed, MoxMsg* changes,
                               uint32_t depth) {
  MoxCache* c = cache_;
  if (c->DepthExceeded(depth, subject_)) return Done(kBadArg);
  const bool marks = c->set_.keepDeltaFids != 0;
  const bool delta = c->set_.deltaProcessing != 0;
  // Entries of nested levels go on the root's list too, so that one clearing at the end reaches
  // them all.
  MoxCacheMsg* root = Root();

  // 1. Where each field of this level lies in the image; a field repeated
  // in the image keeps its first place.
  MoxCacheField slot(this);
  for (uint32_t e = slot.First(); e == 0; e = slot.Next()) {
    MoxCacheFid* fid = slot.Fid();
    if (fid->updateValue) continue;
    fid->updateValue = slot.Value();
    fid->updateLink = root->updateList_;
    root->updateList_ = fid;
  }

  // 2. The update's fields.
  MoxField& f = *c->Cursor(2, depth);
  for (MoxErr e = f.First(msg); e.code == 0; e = f.Next()) {
    const MoxMsg_type type = f.Type();
    const char* name = f.Name();
    const bool hasHint = f.HintType() != MOXMSG_NODATA && type != MOXMSG_ARRAY;
    MoxCacheFid* fid = nullptr;
    int written = -1;  // -1 skipped, 0 unchanged, 1 written
    switch (type) {
      case MOXMSG_MESSAGE: {
        fid = SearchFid(parent, name, type, static_cast<unsigned char>(f.HintType()));
        if (fid == nullptr) break;
        char* const value = fid->updateValue;
        int nestedChanged = 0;
        if (MoxMsg* nested = f.Message()) {
          // Starts behind the 4-byte size word, as the nested handle expects. Its fields are then
          // looked up with this field's index as their parent, which keeps equal names on
          // different levels apart.
          MoxCacheMsg level(this, fid, value + 4);
          if (level.result_.code != kOk) return Done(level.result_.code);
          const MoxErr r =
              level.MergeLevel(nested, c->FidIndex(fid), nestedChanged, changes, depth + 1);
          if (r.code != kOk) return Done(r.code);
        }
        if (nestedChanged) {
          if (hasHint) CopyHint(fid, value + fid->size, f);
          written = 1;
        } else {
          written = 0;
        }
        break;
      }
      case MOXMSG_STRING:
      case MOXMSG_OPAQUE: {
        fid = SearchFid(parent, name, type, static_cast<unsigned char>(f.HintType()));
        if (fid == nullptr) break;
        char* const value = fid->updateValue;
        char* const hint = value + fid->size;
        // A string of another length is accepted: it is cut or zero-filled to the cached size,
        // which is why the lookup above doesn't compare sizes.
        if (DeltaProcessing(value, f.Value(), f.Size(), fid->size)) {
          if (hasHint) CopyHint(fid, hint, f);
          // The value is the same but the hint may not be. This counts as written only if the
          // sizes agree, since CopyHint stores nothing otherwise.
          written = 1;
        } else if (hasHint && HintDiffers(hint, fid->hintSize, f)) {
          const bool fits = f.HintSize() == fid->hintSize;
          CopyHint(fid, hint, f);
          written = fits ? 1 : 0;
        } else {
          written = 0;
        }
        break;
      }
      case MOXMSG_PARTIAL: {
        fid = SearchFid(parent, name, type, MOXMSG_UINT);
        if (fid == nullptr) break;
        const uint32_t offset = f.Offset();
        const uint32_t length = f.Size();
        // Summed in 64 bits: offset 0xFFFFFFFC with length 8 would wrap to 4 in 32 bits and pass
        // the test.
        if (uint64_t(offset) + length > fid->size) {
          c->log_->Trace("BAD_MSG_DATA",
                         "\nSkipping bad partial %s since\noffset(%d) + length(%d) > "
                         "fsize(%d).\nSubject=%s\n",
                         NameOr(name, "<null name>"), int(offset), int(length), int(fid->size),
                         subject_);
          c->errorSeen_ = 1;
          // Goes straight to the next field; a break would trace the same field a second time
          // below.
          continue;
        }
        char* const at = fid->updateValue + offset;
        const char* bytes = static_cast<const char*>(f.Value());
        if (length && bytes == nullptr) {
          written = 0;
          break;
        }
        // With delta processing on, a partial of no bytes is unchanged; with it off, it is
        // reported as written though nothing is copied.
        if (delta && (length == 0 || std::memcmp(at, bytes, length) == 0)) {
          written = 0;
        } else {
          if (length) std::memcpy(at, bytes, length);
          written = 1;
        }
        break;
      }
      default: {
        const MoxMsg_type hintType = f.HintType();
        const uint32_t hintSize = f.HintSize();
        // Here the sizes must match as well, because the value is stored over the old one without
        // being cut or filled.
        MoxCacheFid* exact = LevelField(parent, name, static_cast<uint8_t>(type),
                                        static_cast<uint8_t>(hintType), true, f.Size(), hintSize);
        // Separates two kinds of skip by their message: a field the dictionary doesn't know is
        // traced here, while one it knows but this image lacks falls to the general message below.
        if (exact == nullptr &&
            c->GetFid(parent, name, static_cast<uint8_t>(type), static_cast<uint8_t>(hintType),
                      f.Size(), hintSize, 0, 0) == nullptr) {
          c->log_->Trace("BAD_MSG_DATA",
                         "\nSkipping update %s (%s/%d)\nsince not in cached data "
                         "dictionary.\nSubject=%s\n",
                         NameOr(name, "<null name>"), MoxMsg::TypeStr(type), int(f.Size()),
                         subject_);
          c->errorSeen_ = 1;
          continue;
        }
        if (exact == nullptr) break;  // known, but not in this image
        // Scalars wider than their inline store cannot be read.
        if (IsScalar(type) && f.Size() > 8) break;
        fid = exact;
        char* const value = fid->updateValue;
        const uint32_t size = fid->size;
        // Without delta processing the comparison is left out and the value is rewritten even when
        // equal.
        bool differs = !delta;
        if (!differs) {
          if (type == MOXMSG_ARRAY) {
            differs = !ArrayEqualsWire(value, size, f.Value(), hintType, hintSize);
          } else if (IsScalar(type)) {
            // The image holds wire form, so the new scalar is converted into a small buffer first
            // and compared there.
            char wire[8];
            const uint32_t n = size < sizeof wire ? size : uint32_t(sizeof wire);
            ValueToWire(wire, type, n, f.Value(), MOXMSG_NODATA, 0);
            differs = std::memcmp(wire, value, n) != 0;
          } else if (size) {
            const void* bytes = f.Value();
            // A missing value for a field that has bytes counts as a difference and takes the
            // write path.
            differs = bytes == nullptr || std::memcmp(bytes, value, size) != 0;
          }
          if (!differs && hasHint) differs = HintDiffers(value + size, fid->hintSize, f);
        }
        if (differs) {
          ValueToWire(value, type, size, f.Value(), hintType, hintSize);
          if (hasHint) CopyHint(fid, value + size, f);
          written = 1;
        } else {
          written = 0;
        }
        break;
      }
    }
    // Fields still at -1 had no usable place in the image. They are traced and left out of the
    // changes message.
    if (written < 0) {
      c->log_->Trace("BAD_MSG_DATA",
                     "\nSkipping update %s (%s/%d)\nsince not in initial cached "
                     "message.\nSubject=%s\n",
                     NameOr(name, "<null name>"), MoxMsg::TypeStr(type), int(f.Size()),
                     subject_);
      c->errorSeen_ = 1;
      continue;
    }
    if (written && marks) {
      // Tells the enclosing level that something below it changed, so that it marks its own slot
      // too.
      changed = 1;
      // The slot word sits directly before the value. Setting its top bit leaves the field index
      // intact: 0x00000012 becomes 0x80000012.
      char* const word = fid->updateValue - 4;
      SetWord(word, GetWord(word) | kDeltaBit);
    }
    // Unchanged fields are reported too, with 0.
    Report(changes, name, static_cast<unsigned char>(written));
  }
  return Done(kOk);
}

// The field of an image level being merged by name, parent, type and hint
// type, and with exact set also by sizes: of the fields that lie in the
// level, the first one in the image. They all sit in one bucket of the
// field hash; names are compared last, on the few fields that pass the
// other tests.
MoxCacheFid* MoxCacheMsg::LevelField(uint32_t parent, const char* name, uint8_t type,
                                     uint8_t hintType, bool exact, uint32_t size,
                                     uint32_t hintSize) {
  MoxCache* c = cache_;
  if (c == nullptr || name == nullptr || c->fidHash_ == nullptr) return nullptr;
  MoxCacheFid* first = nullptr;
  // The parent's index is part of the hash, so the lookup has to use the same sum or it would
  // search the wrong chain. Index 0 ends a chain and therefore can't be found as a field.
  const uint32_t bucket = Bucket(Hash(name) + parent, c->fidHashSize_);
  for (uint32_t i = c->fidHash_[bucket]; i != 0; i = c->fids_[i].next) {
    MoxCacheFid& f = c->fids_[i];
    // The pointer tests also order the matches: among several entries, the one with the lowest
    // address in the image wins.
    if (f.updateValue && f.parent == parent && f.type == type && f.hintType == hintType &&
        (!exact || (f.size == size && f.hintSize == hintSize)) &&
        (first == nullptr || f.updateValue < first->updateValue) &&
        std::strcmp(c->names_ + f.name, name) == 0)
      first = &f;
  }
  return first;
}

// Its size may differ from the update's.
MoxCacheFid* MoxCacheMsg::SearchFid(uint32_t parent, const char* name, MoxMsg_type type,
                                    unsigned char hintType) {
  // Sizes aren't compared, so the two zeros have no effect. Callers must fit the value to the size
  // of the entry they get back.
  return LevelField(parent, name, static_cast<uint8_t>(type), hintType, false, 0, 0);
}

// --- value copies

uint32_t MoxCacheMsg::DeltaProcessing(char* slot, const void* value, uint32_t len,
                                      uint32_t size) {
  // Returns 1 if the slot was written and 0 if it already held the value. With delta processing
  // off it always writes.
  const bool delta = cache_ && cache_->set_.deltaProcessing;
  const char* in = static_cast<const char*>(value);
  if (in == nullptr) len = 0;
  // A value that is too long is cut: 10 bytes for a slot of 8 store the first 8, and a change in
  // the last two goes unnoticed.
  if (len >= size) {
    if (delta && std::memcmp(slot, in, size) == 0) return 0;
    if (size) std::memcpy(slot, in, size);
    return 1;
  }
  // A shorter value is unchanged only if the rest of the slot is zero as well; "abc" over a stored
  // "abcd" has to be written, or the old "d" would remain.
  if (delta && (len == 0 || std::memcmp(slot, in, len) == 0)) {
    bool zeros = true;
    for (uint32_t i = len; i < size && zeros; ++i) zeros = slot[i] == 0;
    if (zeros) return 0;
  }
  if (len) std::memcpy(slot, in, len);
  std::memset(slot + len, 0, size - len);
  return 1;
}

// A cheaper copy for text that is read up to its first zero. It ends a short value with one zero
// and zeroes the last byte, leaving the bytes between as they were: "xy" over "abcdef" in a slot
// of 8 gives x, y, 0, d, e, f, 0, 0. Slots whose bytes all count need DeltaProcessing.
uint32_t MoxCacheMsg::FastDeltaProcessing(char* slot, const void* value, uint32_t len,
                                          uint32_t size) {
  const char* in = static_cast<const char*>(value);
  if (in == nullptr) len = 0;
  if (len >= size) return DeltaProcessing(slot, value, len, size);
  const bool delta = cache_ && cache_->set_.deltaProcessing;
  // One zero right behind the equal bytes is enough to call the text unchanged; the old bytes
  // after it are not looked at.
  if (delta && (len == 0 || std::memcmp(slot, in, len) == 0) && slot[len] == 0) return 0;
  if (len) std::memcpy(slot, in, len);
  // Here len is below size, so both this index and size - 1 lie inside the slot.
  slot[len] = 0;
  slot[size - 1] = 0;
  return 1;
}
