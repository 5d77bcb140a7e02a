// Cache fields of native images: counted by the image slots that name them,
// given back when no item names them any longer, and reused. Fields of the
// dictionaries, records, field maps and views are kept for good.
//
// A native image is counted once it is in place (Insert, Read) and released
// when it is replaced or deleted; the item's counted word holds how many
// leading image bytes were counted, so a release walks exactly the slots the
// count walked. Fields whose count reaches 0 wait in the made list and are
// given back when no Insert is in progress: a field that a build has met but
// not counted yet is never given back under it.
#include <cstring>

#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCachePelkTemplate.h"
#include "msg/cache/MoxCache_int.h"

using namespace moxcache;
using moxcache_int::GetWord;
using moxcache_int::SetWord;
using moxcache_int::kMaxDepth;
using moxcache_int::SlotValueBytes;
using moxcache_template::kEntryWords;
using moxcache_template::kHeaderBytes;

namespace {
constexpr int kCheck = 0;
constexpr int kAdd = 1;
constexpr int kRelease = 2;
constexpr int kKeep = 3;
}  // namespace

void MoxCache::KeepFid(uint32_t index) {
  // A kept field keeps its enclosing fields: their indexes stay its parents.
  // An entry given back is taken back from the spares (its empty entry is
  // named again, by a restored item), so that no field made later takes it.
  for (uint32_t steps = 0; index != 0 && index < fidUses_.size() && steps < kMaxFids; ++steps) {
    if (fidUses_[index] == kFidGiven) fidSpare_.erase(index);
    fidUses_[index] = kFidKept;
    index = fids_[index].parent;
  }
}

uint32_t MoxCache::FreeFidIndex(uint32_t parent) {
  // A field is always placed after its parent (the database file relies on it).
  if (!fidSpare_.empty()) {
    const auto spare = fidSpare_.upper_bound(parent);
    if (spare != fidSpare_.end()) return *spare;
  }
  return fidUsed_;
}

uint32_t MoxCache::NameFor(const char* name) {
  if (!spareNames_.empty()) {
    const auto spare = spareNames_.find(name);
    if (spare != spareNames_.end()) return spare->second;
  }
  return AddName(name);
}

void MoxCache::GiveBackFid(uint32_t index) {
  if (index == 0 || index >= fidUsed_ || index >= fidUses_.size()) return;
  MoxCacheFid& f = fids_[index];
  const uint32_t bucket = Bucket(Hash(names_ + f.name) + f.parent, fidHashSize_);
  for (uint32_t* link = &fidHash_[bucket]; *link != 0; link = &fids_[*link].next) {
    if (*link == index) {
      *link = f.next;
      break;
    }
  }
  // The name stays where it is: a field of the same name made later takes
  // it again, so a name offset always names the same text.
  if (f.name != 0) spareNames_.emplace(names_ + f.name, f.name);
  std::memset(&f, 0, sizeof f);
  fidUses_[index] = kFidGiven;
  fidSpare_.insert(index);
  while (fidUsed_ > 1 && FidUses(fidUsed_ - 1) == kFidGiven) {
    --fidUsed_;
    fidSpare_.erase(fidUsed_);
  }
  if (fidUses_.size() > fidUsed_) fidUses_.resize(fidUsed_);
}

void MoxCache::SweepMadeFids() {
  std::vector<uint32_t> made;
  made.swap(fidMade_);
  for (const uint32_t index : made)
    if (FidUses(index) == 0) GiveBackFid(index);
  made.clear();
  if (fidMade_.empty()) fidMade_.swap(made);  // keeps the list's room
}

const char* MoxCache::WalkSlots(const char* at, const char* end, int mode, uint32_t depth) {
  // Counting and releasing walk only slots a check passed; checking and
  // keeping trust nothing. A view reads a slot naming an entry given back
  // as a field without value and reads on, so keeping does too (and takes
  // the entry back).
  const bool unsure = mode == kCheck || mode == kKeep;
  if (unsure && depth >= kMaxDepth) return at;
  while (end - at >= 4) {
    const uint32_t index = GetWord(at) & ~kDeltaBit;
    if (unsure && (index == 0 || index >= fidUsed_ ||
                   (mode == kCheck && FidUses(index) == kFidGiven))) {
      // A restored slot past the table's end would come to name the next
      // field made: it is made to name none for good.
      if (mode == kKeep && index >= fidUsed_) SetWord(const_cast<char*>(at), 0);
      return at;
    }
    if (mode == kKeep) KeepFid(index);
    const MoxCacheFid& f = fids_[index];
    const uint64_t length = SlotValueBytes(f);
    if (unsure && length > uint64_t(end - at - 4)) return at;
    const char* const value = at + 4;
    if (f.type == MOXMSG_MESSAGE && f.size >= 4) {
      // A check stops at a nested level it cannot walk to its end, so that
      // counting never enters it; a view steps over the nested bytes and
      // reads on, so keeping goes on too.
      const char* const nestedEnd = value + f.size;
      if (WalkSlots(value + 4, nestedEnd, mode, depth + 1) != nestedEnd && mode == kCheck)
        return at;
    }
    if ((mode == kAdd || mode == kRelease) && index < fidUses_.size()) {
      uint32_t& uses = fidUses_[index];
      const bool counted = uses != kFidKept && uses != kFidGiven;
      if (counted && mode == kAdd) {
        ++uses;
      } else if (counted && uses != 0 && --uses == 0) {
        fidMade_.push_back(index);
      }
    }
    at = value + length;
  }
  return at;
}

void MoxCache::CountItem(MoxCacheData* item, bool add) {
  const char* const subject = item->UserData() + userDataSize_;
  const char* const image = subject + std::strlen(subject) + 1;
  if (!add) {
    if (item->kindRecord == (kKindRecord << 30)) ReleaseImage(image, item->counted);
    item->counted = 0;
    return;
  }
  item->counted = 0;
  // Native images only: kind 0 without a record.
  if (item->kindRecord != (kKindRecord << 30)) return;
  const char* const used = reinterpret_cast<const char*>(item) + item->used;
  if (used <= image) return;
  const char* const sound = WalkSlots(image, used, kCheck, 0);
  WalkSlots(image, sound, kAdd, 0);
  item->counted = static_cast<uint32_t>(sound - image);
}

void MoxCache::ReleaseImage(const char* image, uint32_t counted) {
  if (counted) WalkSlots(image, image + counted, kRelease, 0);
  if (insertDepth_ == 0) SweepMadeFids();
}

void MoxCache::KeepItemFids(MoxCacheData* item) {
  const uint32_t kind = item->kindRecord >> 30;
  if (kind == kKindPage || (item->kindRecord & moxcache_int::kNameMask) != 0) return;
  const char* const subject = item->UserData() + userDataSize_;
  const char* const image = subject + std::strlen(subject) + 1;
  const char* const used = reinterpret_cast<const char*>(item) + item->used;
  if (used > image) WalkSlots(image, used, kKeep, 0);
  if (const MoxCacheItemTemplate* t = item->itemTemplate) {
    const uint32_t hash = set_.templateHashSize > 0 ? uint32_t(set_.templateHashSize) : 1;
    const uint32_t words = t->allocated > kHeaderBytes ? (t->allocated - kHeaderBytes) / 4 : 0;
    const uint32_t* table = t->Table();
    for (uint32_t e = hash; e + kEntryWords <= words && e < t->nextFree; e += kEntryWords)
      if (table[e] < fidUsed_) KeepFid(table[e]);
  }
}

void MoxCache::ResetFidUses() {
  fidUses_.clear();
  fidSpare_.clear();
  fidMade_.clear();
  spareNames_.clear();
}

void MoxCache::RecountFids(bool tableReplaced) {
  if (tableReplaced) {
    // Every field the file gave is kept, but for the empty entries that
    // stood for fields given back before the file was written. An empty
    // entry that the table itself names (a field-list entry, in a record's
    // range or a free one, a record's largest field, a field's parent or
    // field map) is a field like any other and is kept too: given back, it
    // would leave the table naming an entry beyond its end, or one a later
    // field takes.
    ResetFidUses();
    if (fids_ == nullptr || fidUsed_ == 0) return;
    fidUses_.assign(fidUsed_, kFidKept);
    for (uint32_t i = 1; i < fidUsed_; ++i) {
      const MoxCacheFid& f = fids_[i];
      if (f.name == 0 && f.parent == 0 && f.size == 0 && f.hintSize == 0 && f.type == 0 &&
          f.hintType == 0 && f.kformId == 0 && f.pelkId == 0 && f.mappedPelkId == 0 &&
          f.mappedPelkField == 0 && f.mappedKFormId == 0 && f.mappedKFormField == 0)
        fidUses_[i] = 0;
    }
    for (uint32_t i = 1; i < fidUsed_; ++i) {
      const MoxCacheFid& f = fids_[i];
      KeepFid(f.parent);
      KeepFid(f.mappedPelkField);
      KeepFid(f.mappedKFormField);
    }
    for (uint32_t i = 0; rids_ && i < ridUsed_; ++i) KeepFid(rids_[i].largestFid);
    for (uint32_t i = 0; flists_ && i < flistUsed_; ++i) KeepFid(flists_[i].fid);
  }
  // Kept too is every field an item read names outside the table: a slot
  // of its image, its per-item template. A file without fields leaves the
  // cache's own table, whose end the items' slots may run past as well.
  for (uint32_t b = 0; msgHash_ && b < msgHashSize_; ++b)
    for (MoxCacheData* item = msgHash_[b]; item; item = item->next) KeepItemFids(item);
  for (uint32_t b = 0; msgHash_ && b < msgHashSize_; ++b)
    for (MoxCacheData* item = msgHash_[b]; item; item = item->next) CountItem(item, true);
  if (tableReplaced)
    for (uint32_t i = fidUsed_; i-- > 1;)
      if (FidUses(i) == 0) GiveBackFid(i);
}
