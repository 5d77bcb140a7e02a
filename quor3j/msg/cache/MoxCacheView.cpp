// The cursor over a cached image's fields, views of cache fields, and the
// change marks set or cleared by view.
#include <cstring>

#include "mox/MoxLog.h"
#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCacheView.h"
#include "msg/cache/MoxCache_int.h"

using namespace moxcache;
using moxcache_int::GetWord;
using moxcache_int::SetWord;

// --- the field cursor

MoxCacheField::MoxCacheField(MoxCacheMsg* handle)
    : handle_(handle), cache_(handle ? handle->cache_ : nullptr) {
  // No field is current until First runs, and Next answers 1 until then because field_ is null.
  Empty();
}

// Only the position is reset. handle_ and cache_ stay, so First can start a new walk on the same
// cursor.
void MoxCacheField::Empty() {
  fid_ = 0;
  field_ = nullptr;
  name_ = nullptr;
  changed_ = 0;
  flist_ = nullptr;
  value_ = nullptr;
  next_ = nullptr;
}

// Emptying the cursor makes a following Next return 1 as well, so a loop that runs until non-zero
// ends here. errorSeen_ on the cache keeps the failure after the cursor has moved on.
uint32_t MoxCacheField::Corrupt() {
  Empty();
  const char* subject = handle_->subject_;
  cache_->log_->Trace("BAD_RECORD",
                      "\nDecoding cache data fail\nbecause of the corrupt data in the "
                      "cache\nSubject=%s\n",
                      subject ? subject : "<null>");
  cache_->errorSeen_ = 1;
  return 1;
}

// Positions the cursor on the field at slot (a record entry when the image
// has a layout, else a slot word).
uint32_t MoxCacheField::Position(char* slot) {
  MoxCache* c = cache_;
  const bool marks = c->set_.keepDeltaFids != 0;
  char* const end = handle_->imageStart_ + handle_->imageLength_;
  changed_ = 0;
  uint32_t index;
  char* value;
  if (flist_) {
    index = flist_->fid;
    // The layout's offsets are trusted only inside the image.
    if (uint64_t(flist_->offset) + (marks ? 1 : 0) > handle_->imageLength_) return Corrupt();
    // In record form the mark has a byte of its own ahead of the value: with marks kept and an
    // offset of 12, the mark is image byte 12 and the value starts at byte 13.
    value = handle_->imageStart_ + flist_->offset;
    if (marks) {
      changed_ = static_cast<uint8_t>(*value) & 0x80u;
      ++value;
    }
    // Index 0 stands for no field, and an index from fidUsed_ up would reach past the fields in
    // use.
    if (index == 0 || index >= c->fidUsed_) return Corrupt();
  } else {
    if (slot >= end || end - slot < 4) return Corrupt();
    index = GetWord(slot);
    // In slot form the mark is a bit of the fid word itself, so it must be taken out before the
    // rest can serve as an index.
    if (marks) {
      changed_ = index & kDeltaBit;
      index &= ~kDeltaBit;
    }
    if (index == 0 || index >= c->fidUsed_) return Corrupt();
    value = slot + 4;
  }
  MoxCacheFid* f = &c->fids_[index];
  const uint64_t length = moxcache_int::SlotValueBytes(*f);
  // The length is compared with the bytes left rather than added to the pointer first, so an
  // oversized field is refused before next_ is computed from it.
  if (length > uint64_t(end - value)) return Corrupt();
  fid_ = index;
  field_ = f;
  name_ = c->names_ + f->name;
  value_ = value;
  next_ = value + length;
  return 0;
}

uint32_t MoxCacheField::First() {
  MoxCacheFlist* const records = handle_ ? handle_->flistFirst_ : nullptr;
  Empty();
  if (handle_ == nullptr || cache_ == nullptr || handle_->imageLength_ == 0) return 1;
  // A layout is walked entry by entry up to flistEnd_, which is itself not an entry. Without one,
  // the walk goes from slot to slot by way of next_.
  if (records) {
    if (records >= handle_->flistEnd_) return 1;
    flist_ = records;
    return Position(nullptr);
  }
  return Position(handle_->imageStart_);
}

uint32_t MoxCacheField::Next() {
  if (handle_ == nullptr || field_ == nullptr) return 1;
  if (flist_) {
    MoxCacheFlist* const entry = flist_ + 1;
    if (entry >= handle_->flistEnd_) {
      Empty();
      return 1;
    }
    flist_ = entry;
    return Position(nullptr);
  }
  char* const slot = next_;
  // A slot that begins exactly at the image's end is the normal end of the walk. Position would
  // report it as corrupt, so it is caught here.
  if (slot >= handle_->imageStart_ + handle_->imageLength_) {
    Empty();
    return 1;
  }
  return Position(slot);
}

// Finds the mark backwards from value_: one byte before it in a record, in the word four bytes
// before it in a slot. changed_ is left alone and still tells the state Position read, which
// SkipField relies on.
void MoxCacheField::SetChangeMark(bool on) {
  if (value_ == nullptr || !cache_->set_.keepDeltaFids) return;
  if (flist_) {
    char& mark = value_[-1];
    mark = static_cast<char>(on ? (mark | 0x80) : (mark & 0x7F));
    return;
  }
  const uint32_t word = GetWord(value_ - 4);
  SetWord(value_ - 4, on ? (word | kDeltaBit) : (word & ~kDeltaBit));
}

uint32_t MoxCacheField::SkipField(MoxCacheView* view) {
  if (view == nullptr || field_ == nullptr) return 0;
  // A changes-only view is decided before the entries are looked at, so they play no part. The
  // mark is cleared first, and changed_ still holds its earlier state for the answer.
  if (view->deltas) {
    SetChangeMark(false);
    return changed_ ? 0 : 1;
  }
  if (view->count == 0) return 0;
  // Entries are compared by name offset, not fid index, so another field that shares the name
  // offset passes too.
  if (!view->HasName(field_->name)) return 1;
  return (cache_->set_.deltaProcessing && !view->allValues && !changed_) ? 1 : 0;
}

// --- marks by view

MoxErr MoxCacheMsg::MarkByView(MoxCacheView* view, bool set) {
  if (view == nullptr || cache_ == nullptr || item_ == nullptr) return Done(kBadArg);
  if (Held()) return Result(kLimit);
  MoxCacheField f(this);
  // A view without entries can reach every field. With a changes-only view SkipField has already
  // cleared each mark it passed, so set puts it back on the changed fields alone.
  for (uint32_t e = f.First(); e == 0; e = f.Next())
    if (!f.SkipField(view)) f.SetChangeMark(set);
  return Done(kOk);
}

MoxErr MoxCacheMsg::SetDeltas(MoxCacheView* view) { return MarkByView(view, true); }
MoxErr MoxCacheMsg::ClearDeltas(MoxCacheView* view) { return MarkByView(view, false); }

// --- field maps of the cache

uint32_t MoxCache::KFormFid(uint32_t id) const {
  const uint32_t fid = id < kformFieldMapSize_ ? kformFieldMap_[id] : 0;
  return fid < fidUsed_ ? fid : 0;
}

uint32_t MoxCache::PelkFid(int32_t id) const {
  // Past the largest positive id lie the negative ids' entries.
  if (id > pelkLargestId_) return 0;
  // With a largest id of 100, id 7 is at index 7 and id -3 at 100 + 3 = 103. The 64-bit sum keeps
  // the negation of the lowest id from overflowing.
  const int64_t index = id >= 0 ? int64_t(id) : int64_t(pelkLargestId_) - id;
  const uint32_t fid = index < int64_t(pelkFieldMapSize_) ? pelkFieldMap_[index] : 0;
  return fid < fidUsed_ ? fid : 0;
}

// --- views

MoxCacheView::MoxCacheView()
    : count(0), overflow(0), deltas(0), allValues(1), result(Result(kOk)) {
  // With no entries, deltas clear and allValues set, SkipField leaves no field out until the view
  // is built or its flags are changed.
  std::memset(entries, 0, sizeof entries);
}

bool MoxCacheView::HasFid(uint32_t fid) const {
  for (uint32_t i = 0; i < count; ++i)
    if (entries[i].fid == fid) return true;
  return false;
}

bool MoxCacheView::HasName(uint32_t name) const {
  for (uint32_t i = 0; i < count; ++i)
    if (entries[i].name == name) return true;
  return false;
}

// Appending past the last usable entry empties the view and sets overflow.
// A field a view names is kept for the life of the cache's field table: its
// index and name offset never come to name another field.
bool MoxCacheView::Add(MoxCache* cache, uint32_t fid) {
  // The 249th field fills entries[248]; one more empties the view. The builders then return
  // result, which holds kViewLimit.
  if (count >= kUsable) {
    count = 0;
    overflow = 1;
    Done(kViewLimit);
    return false;
  }
  cache->KeepFid(fid);
  entries[count].fid = fid;
  entries[count].name = cache->fids_[fid].name;
  ++count;
  return true;
}

// The view is emptied before the arguments are checked, so a refused build leaves no old entries
// behind. deltas and allValues keep their settings across builds.
MoxErr MoxCacheView::Start(MoxCache* cache, const void* list) {
  count = 0;
  overflow = 0;
  if (cache == nullptr || list == nullptr) return Done(kBadArg);
  if (!cache->IsActive()) return Done(kNotActive);
  return Done(kOk);
}

MoxErr MoxCacheView::FromQuor(MoxCache* cache, const unsigned short* ids, uint32_t count) {
  if (Start(cache, ids).code != kOk) return result;
  // The parameter count hides the member of that name: the loop runs over the ids while Add
  // advances the member.
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t fid = cache->KFormFid(ids[i]);
    if (fid && !Add(cache, fid)) return result;
  }
  return Done(kOk);
}

MoxErr MoxCacheView::FromPelk(MoxCache* cache, const unsigned short* ids, uint32_t count) {
  if (Start(cache, ids).code != kOk) return result;
  for (uint32_t i = 0; i < count; ++i) {
    // The cast restores the sign of an id passed as unsigned: 65533 becomes -3, which PelkFid
    // looks up among the negative ids.
    const uint32_t fid = cache->PelkFid(static_cast<int16_t>(ids[i]));
    if (fid && !Add(cache, fid)) return result;
  }
  return Done(kOk);
}

MoxErr MoxCacheView::FromMoxMsg(MoxCache* cache, MoxMsg* msg) {
  if (Start(cache, msg).code != kOk) return result;
  MoxField f;
  for (MoxErr e = f.First(msg); e.code == 0; e = f.Next()) {
    const char* name = f.Name();
    if (name == nullptr) continue;
    // Several cache fields can share a name, so the search resumes from the last match until none
    // is left.
    for (MoxCacheFid* fid = cache->GetFidByName(0, name, nullptr); fid;
         fid = cache->GetFidByName(0, name, fid))
      if (!Add(cache, cache->FidIndex(fid))) return result;
  }
  return Done(kOk);
}

// Collects the message's fids first, then either keeps those found in other or adds them to this
// view. other must be a different view, since this one's count is zeroed before other is searched.
MoxErr MoxCacheView::FromIntersection(MoxCache* cache, MoxMsg* msg, MoxCacheView* other) {
  if (cache == nullptr || msg == nullptr) return Done(kBadArg);
  if (!cache->IsActive()) return Done(kNotActive);
  uint32_t collected[kIntersectionLimit];
  uint32_t n = 0;
  bool full = false;
  auto collect = [&](uint32_t fid) {
    if (n == kIntersectionLimit) {
      full = true;
      return false;
    }
    collected[n++] = fid;
    return true;
  };
  MoxField f;
  for (MoxErr e = f.First(msg); e.code == 0 && !full; e = f.Next()) {
    // The KForm id decides first, then the signed Pelkline id, then the name. A field with an id
    // that has no cache field is dropped, not tried by name.
    if (f.FieldId() != 0) {
      if (const uint32_t fid = cache->KFormFid(f.FieldId())) collect(fid);
    } else if (f.SignedFieldId() != 0) {
      if (const uint32_t fid = cache->PelkFid(f.SignedFieldId())) collect(fid);
    } else if (const char* name = f.Name()) {
      for (MoxCacheFid* fid = cache->GetFidByName(0, name, nullptr); fid && !full;
           fid = cache->GetFidByName(0, name, fid))
        collect(cache->FidIndex(fid));
    }
  }
  // Exactly 5000 fids still fit; one more sets full. The answer is then kOk with an empty view, so
  // a caller has to look at overflow.
  if (full) {
    count = 0;
    overflow = 1;
    return Done(kOk);
  }
  if (other) {
    count = 0;
    overflow = 0;
    // Walking backwards reverses the order: collected fids 3, 5, 7 are added as 7, 5, 3.
    for (uint32_t i = n; i-- > 0;)
      if (other->HasFid(collected[i]) && !Add(cache, collected[i]))
        return result;
    return Done(kOk);
  }
  // A view that overflowed earlier no longer knows its fields, so nothing is added and overflow
  // stays set.
  if (overflow) {
    count = 0;
    return Done(kOk);
  }
  for (uint32_t i = n; i-- > 0;)
    if (!HasFid(collected[i]) && !Add(cache, collected[i]))
      return result;
  return Done(kOk);
}

// Entry order does not matter: {3, 5} matches {5, 3}, and two empty views match. The flags are not
// compared.
uint32_t MoxCacheView::Matches(MoxCacheView* other) {
  if (other == nullptr || other->count != count) return 0;
  for (uint32_t i = 0; i < other->count; ++i)
    if (!HasFid(other->entries[i].fid)) return 0;
  return 1;
}

MoxErr MoxCacheView::Print(MoxCache* cache, FILE* file) {
  if (cache == nullptr || file == nullptr) return Done(kBadArg);
  std::fprintf(file, "View: fids=%d, overflow=%s, deltas=%s\n", int(count),
               overflow ? "True" : "False", deltas ? "True" : "False");
  for (uint32_t i = 0; i < count; ++i) {
    // An entry holds just an offset into the name space, so cache must be the one the view was
    // built with.
    const char* name = cache->Name(entries[i].name);
    std::fprintf(file, "  [%3d]: MoxCache_fid=%3d, name=%s\n", int(i), int(entries[i].fid),
                 name ? name : "");
  }
  return Done(kOk);
}
