// The cache's field dictionary: the name space, the cache fields and their
// hash, the choice of a record layout and the size of an image.
#include <cstdlib>
#include <cstring>

#include "mox/MoxLog.h"
#include "msg/AnsiPage.h"
#include "msg/MoxMsg.h"
#include "msg/MoxMsgNest_int.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxRCG.h"

using namespace moxcache;

// Resolves a field, given by name, parent, types and sizes, to one record in a growing table, and
// works out how many bytes a message needs as a cache image. Hash and Bucket pick a chain;
// FindOrMakeFid searches it and, if allowed, adds a record whose name lies in a shared character
// buffer. Chains and records hold indexes and offsets, not pointers, because growth moves both
// arrays. While tablesHeld_ is set neither array may grow here, and kLimit is reported instead.
uint32_t moxcache::Hash(const char* text) {
  uint32_t h = 0;
  uint32_t s = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    // The shift moves on by 5 and wraps at 23, so the order of the characters counts and a byte
    // stays within 32 bits even at the largest shift. "AB" gives 0x41 ^ (0x42 << 5) = 0x801.
    h ^= uint32_t(*p) << s;
    s += 5;
    if (s > 23) s -= 23;
  }
  return h;
}

// For a power of two the mask equals the remainder: hash 37 goes to slot 5 of 16, and by remainder
// to slot 7 of 10. Zero buckets give 0 instead of a division by zero.
uint32_t moxcache::Bucket(uint32_t hash, uint32_t buckets) {
  if (buckets == 0) return 0;
  if ((buckets & (buckets - 1)) == 0) return hash & (buckets - 1);
  return hash % buckets;
}

uint32_t MoxCache::MsgsBucket(const char* subject) const {
  return Bucket(Hash(subject), msgHashSize_ ? msgHashSize_ : uint32_t(set_.msgsHashSize));
}

uint32_t MoxCache::AddName(const char* name) {
  if (name == nullptr) return 0;
  const uint64_t need = uint64_t(std::strlen(name)) + 1;
  // A name that would fill the buffer exactly also makes it grow: with 100 bytes, 95 of them used,
  // and a need of 5, an increment of 50 gives 150. Growing by the larger of need and increment
  // makes one step enough.
  if (need >= uint64_t(nameSize_) - nameUsed_) {
    if (tablesHeld_) {
      Done(kLimit);
      return 0;
    }
    const uint64_t incr = set_.nameSpaceIncr > 0 ? uint64_t(set_.nameSpaceIncr) : 0;
    const uint64_t newSize = uint64_t(nameSize_) + (need > incr ? need : incr);
    // A failed realloc leaves the old block valid, so names_ is replaced only after success. A
    // size beyond 32 bits takes the same failure path, since offsets are 32-bit.
    char* grown =
        newSize <= UINT32_MAX ? static_cast<char*>(std::realloc(names_, newSize)) : nullptr;
    if (grown == nullptr) {
      log_->PrintErr(2, 0,
                     "\nUnable to reallocate %d bytes for name space buffer.\nNew name=\"%s\", "
                     "Size=%d\n",
                     static_cast<int>(newSize), name, static_cast<int>(need));
      Done(kNoMemory);
      return 0;
    }
    std::memset(grown + nameSize_, 0, newSize - nameSize_);
    AddBytes(int64_t(newSize - nameSize_));
    names_ = grown;
    nameSize_ = static_cast<uint32_t>(newSize);
  }
  const uint32_t offset = nameUsed_;
  std::memcpy(names_ + offset, name, need);
  nameUsed_ += static_cast<uint32_t>(need);
  return offset;
}

MoxCacheFid* MoxCache::GetFid(uint32_t parent, const char* name, uint8_t type, uint8_t hintType,
                              uint32_t size, uint32_t hintSize, uint32_t create,
                              uint32_t firstMatch) {
  MoxCacheFid* f =
      FindOrMakeFid(parent, name, type, hintType, size, hintSize, create, firstMatch, false);
  // A field that was found rather than made may still carry a use count, so it goes to KeepFid as
  // well.
  if (f && create) KeepFid(FidIndex(f));
  return f;
}

MoxCacheFid* MoxCache::NativeFid(uint32_t parent, const char* name, uint8_t type,
                                 uint8_t hintType, uint32_t size, uint32_t hintSize) {
  // A field made this way starts with zero uses and is listed in fidMade_; one that already
  // existed comes back with its count as it was.
  return FindOrMakeFid(parent, name, type, hintType, size, hintSize, 1, 0, true);
}

MoxCacheFid* MoxCache::FindOrMakeFid(uint32_t parent, const char* name, uint8_t type,
                                     uint8_t hintType, uint32_t size, uint32_t hintSize,
                                     uint32_t create, uint32_t firstMatch, bool counted) {
  fidsFull_ = false;
  if (name == nullptr) {
    result_ = moxmsg::Result(moxmsg::kNullName);
    return nullptr;
  }
  if (fidHash_ == nullptr || fids_ == nullptr) {
    Done(kNotActive);
    return nullptr;
  }
  const uint32_t bucket = Bucket(Hash(name) + parent, fidHashSize_);
  MoxCacheFid* namesake = nullptr;
  for (uint32_t i = fidHash_[bucket]; i != 0; i = fids_[i].next) {
    MoxCacheFid& f = fids_[i];
    if (f.type == type && f.hintType == hintType && std::strcmp(names_ + f.name, name) == 0) {
      if (firstMatch) return &f;
      namesake = &f;
      break;
    }
  }
  if (namesake) {
    for (uint32_t i = fidHash_[bucket]; i != 0; i = fids_[i].next) {
      MoxCacheFid& f = fids_[i];
      // Comparing offsets is enough for the name, because records of one chain with equal name,
      // type and hint type share one stored copy.
      if (f.name == namesake->name && f.parent == parent && f.size == size &&
          f.hintSize == hintSize && f.type == type && f.hintType == hintType)
        return &f;
    }
  }
  if (!create) return nullptr;
  // Growing the array below moves the records: keep the namesake's name.
  const bool shared = namesake != nullptr;
  const uint32_t sharedName = shared ? namesake->name : 0;
  // While the tables are held a new name must fit the name space as it is.
  if (tablesHeld_ && !shared && spareNames_.find(name) == spareNames_.end() &&
      uint64_t(std::strlen(name)) + 1 >= uint64_t(nameSize_) - nameUsed_) {
    Done(kLimit);
    return nullptr;
  }

  const uint32_t index = FreeFidIndex(parent);
  if (index >= kMaxFids) {
    // kLimit is also the code for held tables; this flag tells a full table apart.
    fidsFull_ = true;
    Done(kLimit);
    return nullptr;
  }
  if (index >= fidCap_) {
    if (tablesHeld_) {
      Done(kLimit);
      return nullptr;
    }
    uint64_t grow = uint64_t(set_.fidArrayIncr > 0 ? set_.fidArrayIncr : 1);
    if (fidCap_ + grow > kMaxFids) grow = kMaxFids - fidCap_;
    const uint64_t newCap = fidCap_ + grow;
    MoxCacheFid* grown =
        static_cast<MoxCacheFid*>(std::realloc(fids_, newCap * sizeof(MoxCacheFid)));
    if (grown == nullptr) {
      Done(kNoMemory);
      return nullptr;
    }
    std::memset(grown + fidCap_, 0, grow * sizeof(MoxCacheFid));
    AddBytes(int64_t(grow * sizeof(MoxCacheFid)));
    fids_ = grown;
    fidCap_ = static_cast<uint32_t>(newCap);
  }
  // A name is stored once for the namesakes of one type and hint type.
  const uint32_t nameOffset = shared ? sharedName : NameFor(name);
  MoxCacheFid& f = fids_[index];
  std::memset(&f, 0, sizeof f);
  f.parent = parent;
  f.name = nameOffset;
  f.size = size;
  f.hintSize = hintSize;
  f.type = type;
  f.hintType = hintType;
  f.next = fidHash_[bucket];
  fidHash_[bucket] = index;
  // A spare index leaves fidSpare_ only here, so the failures above lose none.
  if (index == fidUsed_) {
    ++fidUsed_;
  } else {
    fidSpare_.erase(index);
  }
  if (counted) {
    // Filling the gap with kFidKept covers uncounted fields added earlier, which get no entry of
    // their own.
    if (fidUses_.size() <= index) fidUses_.resize(index + 1, kFidKept);
    fidUses_[index] = 0;
    fidMade_.push_back(index);
  } else if (index < fidUses_.size()) {
    fidUses_[index] = kFidKept;
  }
  return &f;
}

// Pass the last result as previous to walk on through the namesakes, whatever their type or size.
// It must point into the present table, as growth moves the records.
MoxCacheFid* MoxCache::GetFidByName(uint32_t parent, const char* name, MoxCacheFid* previous) {
  if (name == nullptr) {
    result_ = moxmsg::Result(moxmsg::kNullName);
    return nullptr;
  }
  if (fidHash_ == nullptr || fids_ == nullptr) return nullptr;
  uint32_t i = previous ? previous->next : fidHash_[Bucket(Hash(name) + parent, fidHashSize_)];
  for (; i != 0 && i < fidUsed_; i = fids_[i].next)
    if (std::strcmp(names_ + fids_[i].name, name) == 0) return &fids_[i];
  return nullptr;
}

// Depth counts from 0, so kMaxDepth levels pass and the next one is refused. A recursive caller
// must stop on true.
bool MoxCache::DepthExceeded(uint32_t depth, const char* subject) {
  if (depth < moxmsg_nest::kMaxDepth) return false;
  log_->Trace("BAD_MSG_DATA", "\nMessage nests deeper than %u levels.\nSubject=%s\n",
              moxmsg_nest::kMaxDepth, subject ? subject : "<null>");
  errorSeen_ = 1;
  Done(kBadArg);
  return true;
}

// 4 + size + hint per field (ARRAY and PARTIAL: no hint); a MESSAGE field
// 8 + its hint + its nested fields. Summed in 64 bits.
MoxField* MoxCache::Cursor(int pool, uint32_t depth) {
  std::vector<MoxField*>& cursors = cursors_[pool];
  // The vector holds pointers, so enlarging it for a deeper level does not move the cursors that
  // outer levels still refer to.
  if (cursors.size() <= depth) cursors.resize(depth + 1, nullptr);
  if (cursors[depth] == nullptr) cursors[depth] = new MoxField();
  return cursors[depth];
}

uint64_t MoxCache::PackSizeLevel(MoxMsg* msg, const char* subject, uint32_t depth) {
  if (DepthExceeded(depth, subject)) return 0;
  uint64_t total = 0;
  MoxField& f = *Cursor(0, depth);
  for (MoxErr e = f.First(msg); e.code == 0; e = f.Next()) {
    const MoxMsg_type t = f.Type();
    if (t == MOXMSG_MESSAGE) {
      total += 8 + uint64_t(f.HintSize());
      if (MoxMsg* nested = f.Message()) total += PackSizeLevel(nested, subject, depth + 1);
      // A nested failure returns 0 just as an empty message does; only result_ tells them apart,
      // and the partial total is then meaningless.
      if (result_.code != kOk) break;
    } else if (t == MOXMSG_ARRAY || t == MOXMSG_PARTIAL) {
      total += 4 + uint64_t(f.Size());
    } else {
      total += 4 + uint64_t(f.Size()) + f.HintSize();
    }
  }
  return total;
}

uint64_t MoxCache::PackSizeMoxMsg(MoxMsg* msg) {
  // Clears an earlier error, which would otherwise stop PackSizeLevel after its first nested
  // message.
  Done(kOk);
  if (msg == nullptr) return 0;
  return PackSizeLevel(msg, nullptr, 0);
}

uint64_t MoxCache::PackSize(const char* subject, MoxMsg* msg, MoxCacheRid*& record) {
  Done(kOk);
  record = nullptr;
  if (msg == nullptr) return 0;
  record = GetRid(const_cast<char*>(subject), msg, nullptr);
  if (record) return record->size;
  if (result_.code != kOk) return 0;
  // A page: its record as laid out on this host and the cells of the page
  // size in force, after the padding that aligns the record in the block.
  if (msg->Kind() == MOXMSG_KIND_PELK)
    return set_.pelkAsString ? PackSizePelkStr(msg) : PackSizePelkBin(msg);
  if (msg->Kind() == MOXMSG_KIND_ANSIPAGE)
    return PagePadding(subject) + sizeof(page_type) + uint64_t(getCharTypSize());
  if (rcg_ && rcg_->Enabled() && rcg_->SelfDescEnabled()) return PackSizeSelfDescPK(msg, subject);
  return PackSizeLevel(msg, subject, 0);
}

uint32_t MoxCache::PagePadding(const char* subject) const {
  const uint64_t before = sizeof(MoxCacheData) + userDataSize_ + (subject ? std::strlen(subject) : 0) + 1;
  const uint64_t align = alignof(page_type);
  // With 45 bytes in front and an alignment of 8 the padding is 3; with 48 in front the outer
  // remainder turns 8 into 0.
  return static_cast<uint32_t>((align - before % align) % align);
}
