// Find and Insert: the item store of the image cache.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mox/MoxLog.h"
#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCache_int.h"
#include "msg/cache/MoxRCG.h"
#include "msg/cache/MoxTCG.h"

using namespace moxcache;

namespace {
constexpr uint64_t kHeader = sizeof(MoxCacheData);

// A handle whose operation failed is released.
MoxErr Release(MoxCacheMsg* handle, MoxErr e) {
  handle->ReUse(1);
  return e;
}
}  // namespace

MoxErr MoxCache::Find(const char* subject, MoxCacheMsg* handle) {
  if (!active_) return Done(kNotActive);
  if (subject == nullptr || handle == nullptr) return Done(kBadArg);
  if (handle->Held()) return Done(kLimit);
  handle->ReUse(1);
  const uint32_t bucket = Bucket(Hash(subject), msgHashSize_);
  handle->bucket_ = bucket;
  for (MoxCacheData* item = msgHash_[bucket]; item; item = item->next) {
    if (std::strcmp(item->UserData() + userDataSize_, subject) == 0)
      return Done(handle->CacheCopy(this, item, const_cast<char*>(subject)));
  }
  handle->Done(kNotFound);
  return Done(kNotFound);
}

int MoxCache::Find(const char* subject, IntMoxCacheMsg* ref) {
  if (!active_ || subject == nullptr || ref == nullptr) return 0;
  const uint32_t bucket = Bucket(Hash(subject), msgHashSize_);
  ref->bucket = bucket;
  ref->subject = const_cast<char*>(subject);
  ref->item = nullptr;
  ref->cache = nullptr;
  for (MoxCacheData* item = msgHash_[bucket]; item; item = item->next) {
    char* s = item->UserData() + userDataSize_;
    if (std::strcmp(s, subject) == 0) {
      if (InCallback(item)) return 0;
      ref->subject = s;
      ref->item = item;
      ref->cache = this;
      return 1;
    }
  }
  return 0;
}

// A per-item template starts with its own size in bytes.
void MoxCache::FreeTemplate(MoxCacheData* item) {
  if (item->itemTemplate == nullptr) return;
  uint32_t size;
  std::memcpy(&size, item->itemTemplate, sizeof size);
  AddBytes(-int64_t(size));
  templateBytes_ = templateBytes_ > size ? templateBytes_ - size : 0;
  std::free(item->itemTemplate);
  item->itemTemplate = nullptr;
}

void MoxCache::FreeItem(MoxCacheData* item) {
  ForgetMoves(item);
  FreeTemplate(item);
  AddBytes(-int64_t(item->allocated));
  std::free(item);
}

void MoxCache::UnchainItem(MoxCacheData* item, uint32_t bucket) {
  if (bucket >= msgHashSize_) return;
  for (MoxCacheData** link = &msgHash_[bucket]; *link; link = &(*link)->next) {
    if (*link == item) {
      PassWalks(item, item->next);
      *link = item->next;
      // Out of the chain it follows nothing, so no handle bound to it later
      // takes a next item that may since have gone.
      item->next = nullptr;
      return;
    }
  }
}

// Fields that the Insert made but no image names are given back once no
// Insert is in progress (an unlink callback may insert within one).
MoxErr MoxCache::Insert(const char* subject, MoxMsg* msg, MoxCacheMsg* handle) {
  // Not over an item whose unlink callback is running, nor through a handle
  // bound to one: refused before anything is sized, made or unbound.
  if (active_ && handle && (handle->Held() || SubjectInCallback(subject))) return Done(kLimit);
  ++insertDepth_;
  const MoxErr inserted = InsertImage(subject, msg, handle);
  if (--insertDepth_ == 0) {
    if (!fidMade_.empty()) SweepMadeFids();
    // The scratch buffer keeps the room of ordinary images only.
    if (heldScratch_.capacity() > kHeldScratchRoom) std::vector<char>().swap(heldScratch_);
  }
  return inserted;
}

void MoxCache::HoldTemplate(MoxCacheData* item, MoxCacheItemTemplate*& held) {
  held = item->itemTemplate;
  if (held == nullptr) return;
  uint32_t size;
  std::memcpy(&size, held, sizeof size);
  AddBytes(-int64_t(size));
  templateBytes_ = templateBytes_ > size ? templateBytes_ - size : 0;
  item->itemTemplate = nullptr;
}

void MoxCache::PutBackTemplate(MoxCacheData* item, MoxCacheItemTemplate* held) {
  if (held == nullptr) return;
  uint32_t size;
  std::memcpy(&size, held, sizeof size);
  AddBytes(int64_t(size));
  templateBytes_ += size;
  item->itemTemplate = held;
}

MoxErr MoxCache::InsertImage(const char* subject, MoxMsg* msg, MoxCacheMsg* handle) {
  if (!active_) return Done(kNotActive);
  if (subject == nullptr || handle == nullptr) return Done(kBadArg);
  flistOverflow_ = 0;

  // The message's own state as handed in: looking for REC_TYPE in a native
  // message without one leaves a failed look-up behind.
  const bool msgFailed = msg && msg->LastResult().code != 0;
  MoxCacheRid* record = nullptr;
  uint64_t n = PackSize(subject, msg, record);
  if (msgFailed && msg->Kind() != MOXMSG_KIND_PELK && !record)
    return Done(kBadArg);
  if (result_.code != kOk) return result_;

  // A KForm record becomes a Pelkline image when the generator converts it;
  // pelkTemplate is the Pelkline field list laying it out, if any.
  MoxRCG* const rcg = rcg_ && rcg_->Enabled() ? rcg_ : nullptr;
  MoxCacheRid* generatedFrom = nullptr;
  MoxCacheRid* pelkTemplate = nullptr;
  if (rcg && record && (record->kindName >> 30) == moxcache_int::kRidKForm) {
    if (!rcg->AllowToConvert(subject, record))
      return Refuse(kBadArg, "\nUnable to insert new message since\nQUOR record %s is not "
                             "allowed.\nSubject=%s\n",
                    RidName(record), subject);
    n = rcg->GetPKPackSize(subject, record, &pelkTemplate);
    generatedFrom = record;
  }

  if (uint64_t(set_.maxMessageSize) < n)
    return Refuse(kLimit,
                  "\nUnable to insert message since size (%d)\nexceeds configured maximum of %d "
                  "bytes.\nSubject=%s\n",
                  static_cast<int>(n), static_cast<int>(set_.maxMessageSize), subject);

  const bool page = msg && msg->Kind() == MOXMSG_KIND_ANSIPAGE && record == nullptr;
  const uint32_t pagePadding = page ? PagePadding(subject) : 0;
  // Every image builder but the native layout and the page keeps its place
  // in the fields' update marks and links, which belong to the refresh or
  // merge under way while a callback holds the tables: such an Insert is
  // refused then, before anything is made.
  if (tablesHeld_ && !page &&
      (record || (msg && msg->Kind() == MOXMSG_KIND_PELK) || (rcg && rcg->SelfDescEnabled())))
    return Done(kLimit);
  CacheUnlinkCaller unlinkCaller;
  // A new item is in no chain until it is built; while it is, an Insert of
  // its subject (from a callback told of its moves) is refused.
  struct Building {
    std::vector<const char*>* subjects = nullptr;
    ~Building() {
      if (subjects) subjects->pop_back();
    }
  } building;
  const MoxErr found = Find(subject, handle);
  const uint64_t fixed = kHeader + userDataSize_ + std::strlen(subject) + 1;
  const uint64_t padding = uint64_t(set_.msgPaddingSize > 0 ? set_.msgPaddingSize : 0);
  MoxErr pending = Result(kOk);
  bool created = false;
  MoxCacheData* item = nullptr;
  // An overwritten item as it was (header words, the bytes after its subject
  // and its per-item template): a refresh that fails puts it back whole.
  // The outermost Insert keeps the bytes in the cache's scratch buffer, an
  // Insert made from an unlink callback in its own.
  MoxCacheData heldHeader{};
  std::vector<char> nestedImage;
  std::vector<char>& heldImage = insertDepth_ == 1 ? heldScratch_ : nestedImage;
  heldImage.clear();
  MoxCacheItemTemplate* heldTemplate = nullptr;

  if (found.code == kNotFound) {
    if (reading_) return Done(kLimit);
    if (itemCount_ >= set_.maxSubjectCount)
      return Refuse(kLimit,
                    "\nUnable to insert new message since cache is\nat configured maximum count "
                    "of %d messages.\nSubject=%s\n",
                    static_cast<int>(set_.maxSubjectCount), subject);
    const uint64_t used = fixed + n;
    const uint64_t allocated = used + padding;
    if (bytes_ + allocated < bytes_)
      return Refuse(kLimit,
                    "\nUnable to insert new message since new cache\nsize %llu+%u would exceed "
                    "maximum size %llu.\nSubject=%s\n",
                    static_cast<unsigned long long>(bytes_), static_cast<unsigned>(allocated),
                    static_cast<unsigned long long>(set_.maxCacheSize), subject);
    if (bytes_ + allocated > set_.maxCacheSize)
      return Refuse(kLimit,
                    "\nUnable to insert new message since new cache\nsize %llu would exceed "
                    "maximum size %llu.\nSubject=%s\n",
                    static_cast<unsigned long long>(bytes_ + allocated),
                    static_cast<unsigned long long>(set_.maxCacheSize), subject);
    // The limit is at most 4294967295, so both sizes fit their 32-bit words.
    item = static_cast<MoxCacheData*>(std::calloc(1, allocated));
    if (item == nullptr)
      return Refuse(kNoMemory, "\nUnable to allocate %d bytes to cache message.\nSubject=%s\n",
                    static_cast<int>(allocated), subject);
    item->allocated = static_cast<uint32_t>(allocated);
    item->used = static_cast<uint32_t>(used);
    AddBytes(int64_t(allocated));
    created = true;
    building_.push_back(subject);
    building.subjects = &building_;
    char* s = item->UserData() + userDataSize_;
    std::memcpy(s, subject, fixed - kHeader - userDataSize_);
    handle->SetCache(this);
    handle->item_ = item;
    handle->subject_ = s;
    handle->subjectLength_ = static_cast<uint32_t>(fixed - kHeader - userDataSize_);
    handle->imageStart_ = s + handle->subjectLength_ + pagePadding;
  } else if (found.code == kOk || found.code == kNoData) {
    item = handle->item_;
    pending = Result(handle->imageLength_ ? kOverwritten : kNoData);
    const uint64_t needed = fixed + n;
    if (item->allocated < needed) {
      const uint64_t allocated = needed + padding;
      const uint64_t growth = allocated - item->allocated;
      if (bytes_ + growth < bytes_)
        return Release(
            handle,
            Refuse(kLimit,
                   "\nUnable to overwrite message since new cache\nsize %llu+%u would exceed "
                   "maximum size %llu.\nSubject=%s\n",
                   static_cast<unsigned long long>(bytes_), static_cast<unsigned>(growth),
                   static_cast<unsigned long long>(set_.maxCacheSize), handle->subject_));
      if (bytes_ + growth > set_.maxCacheSize)
        return Release(
            handle, Refuse(kLimit,
                           "\nUnable to overwrite message since new cache\nsize %llu would exceed "
                           "maximum size %llu.\nSubject=%s\n",
                           static_cast<unsigned long long>(bytes_ + growth),
                           static_cast<unsigned long long>(set_.maxCacheSize), handle->subject_));
      // Kept as a number: after a move it names the freed block, which the
      // callback may compare but must not read.
      const uintptr_t oldAddress = reinterpret_cast<uintptr_t>(item);
      MoxCacheData* grown = static_cast<MoxCacheData*>(std::realloc(item, allocated));
      if (grown == nullptr)
        return Release(
            handle,
            Refuse(kNoMemory, "\nUnable to reallocate %d bytes to cache message.\nSubject=%s\n",
                   static_cast<int>(allocated), handle->subject_));
      // The old block is gone: everything from here on uses the new one.
      if (reinterpret_cast<uintptr_t>(grown) != oldAddress)
        handle->Moved(oldAddress, grown, unlinkCaller);
      item = grown;
      handle->item_ = item;
      item->allocated = static_cast<uint32_t>(allocated);
      AddBytes(int64_t(growth));
    }
    heldHeader = *item;
    const char* const after = reinterpret_cast<const char*>(item) + fixed;
    if (item->used > fixed) heldImage.assign(after, after + (item->used - fixed));
    handle->imageStart_ = handle->subject_ + handle->subjectLength_ + pagePadding;
    item->used = static_cast<uint32_t>(needed);
    HoldTemplate(item, heldTemplate);
    handle->templateHash_ = nullptr;
    MoxCacheRid* const layout = generatedFrom ? pelkTemplate : record;
    const uint32_t newRid = layout ? static_cast<uint32_t>(layout - rids_) : 0;
    if ((item->kindRecord & 0x3FFFFFFFu) != newRid) {
      handle->recordReset_ = 1;
      handle->imageLength_ = static_cast<uint32_t>(n - pagePadding);
      if (generatedFrom && pelkTemplate && !set_.pelkAsString)
        rcg->ResetCacheMsg(handle, pelkTemplate);
      else
        std::memset(handle->imageStart_, 0, n - pagePadding);
    }
  } else {
    return found;
  }

  // Build the image.
  handle->Done(kOk);
  handle->imageLength_ = static_cast<uint32_t>(n - pagePadding);
  handle->writePos_ = handle->imageStart_;
  item->kformRecord = 0;
  item->flistNumber = 0;
  handle->rid_ = nullptr;
  handle->ridId_ = 0;
  handle->flistFirst_ = handle->flistEnd_ = nullptr;
  // An enabled template cache generator keeps Pelkline items as KForm
  // records (kind 0).
  const bool pelk = msg && msg->Kind() == MOXMSG_KIND_PELK && !(tcg_ && tcg_->Enabled());
  if (pelk) item->flistNumber = msg->PelkFieldList();
  if (generatedFrom) {
    item->kindRecord = kKindPelk << 30;
    item->kformRecord = static_cast<uint32_t>(generatedFrom - rids_);
    const uint8_t delta = set_.deltaProcessing;
    const bool quiet = delta || set_.jformExtraction;
    if (quiet) {
      set_.deltaProcessing = 0;
      set_.setDeltaFids = 0;
    }
    if (pelkTemplate) {
      item->kindRecord |= static_cast<uint32_t>(pelkTemplate - rids_);
      item->flistNumber = pelkTemplate->recordId;
      handle->rid_ = pelkTemplate;
      handle->ridId_ = pelkTemplate->recordId;
      handle->flistFirst_ = flists_ + pelkTemplate->first;
      handle->flistEnd_ = handle->flistFirst_ + pelkTemplate->count;
      handle->writePos_ = handle->imageStart_ + handle->imageLength_;
      handle->Update(msg, generatedFrom, flistOverflow_ ? 0 : 1, nullptr);
    } else {
      const MoxErr built = rcg->BuildCacheMsg(handle, generatedFrom);
      if (built.code != kOk)
        handle->Done(built.code);
      else
        handle->Update(msg, generatedFrom, 1, nullptr);
    }
    if (quiet) {
      set_.deltaProcessing = delta;
      set_.setDeltaFids = set_.keepDeltaFids;
    }
  } else if (record) {
    const uint32_t index = static_cast<uint32_t>(record - rids_);
    item->kindRecord = ((pelk ? kKindPelk : kKindRecord) << 30) | index;
    if (pelk) item->flistNumber = record->recordId;
    handle->rid_ = record;
    handle->ridId_ = record->recordId;
    handle->flistFirst_ = flists_ + record->first;
    handle->flistEnd_ = handle->flistFirst_ + record->count;
    handle->writePos_ = handle->imageStart_ + handle->imageLength_;
    // The initial values are written as they are and marked by no one.
    const uint8_t delta = set_.deltaProcessing;
    const bool quiet = delta || set_.jformExtraction;
    if (quiet) {
      set_.deltaProcessing = 0;
      set_.setDeltaFids = 0;
    }
    handle->Update(msg, record, flistOverflow_ ? 0 : 1, nullptr);
    if (quiet) {
      set_.deltaProcessing = delta;
      set_.setDeltaFids = set_.keepDeltaFids;
    }
  } else if (page) {
    item->kindRecord = kKindPage << 30;
    handle->writePos_ = handle->imageStart_ + handle->imageLength_;
    handle->InsertANSIPage(msg);
  } else if (pelk) {
    item->kindRecord = kKindPelk << 30;
    handle->writePos_ = handle->imageStart_;
    if (set_.pelkAsString)
      handle->AppendPelkStr(msg);
    else
      handle->AppendPelkBin(msg);
  } else if (rcg && rcg->SelfDescEnabled()) {
    // Kept as a Pelkline image by field name.
    item->kindRecord = kKindPelk << 30;
    handle->writePos_ = handle->imageStart_;
    const uint8_t delta = set_.deltaProcessing;
    if (delta) {
      set_.deltaProcessing = 0;
      set_.setDeltaFids = 0;
    }
    const MoxErr built = rcg->AppendPelkWithSelfDesc(handle, msg);
    if (delta) {
      set_.deltaProcessing = delta;
      set_.setDeltaFids = set_.keepDeltaFids;
    }
    if (built.code != kOk) handle->Done(built.code);
  } else {
    item->kindRecord = kKindRecord << 30;
    handle->AppendMoxMsg(msg, 0);
    // The image ends where the layout stopped: after the last whole slot.
    const uint64_t written = uint64_t(handle->writePos_ - reinterpret_cast<char*>(item));
    if (written < item->used) {
      item->used = static_cast<uint32_t>(written);
      handle->imageLength_ = static_cast<uint32_t>(handle->writePos_ - handle->imageStart_);
    }
  }

  // A Pelkline text image without record keeps a template of its own.
  const bool selfDesc = !record && !page && rcg && rcg->SelfDescEnabled() &&
                        (msg == nullptr || msg->Kind() != MOXMSG_KIND_PELK);
  if (!record && !page && ((msg && msg->Kind() == MOXMSG_KIND_PELK) || selfDesc) &&
      set_.pelkAsString && set_.perItemTemplates && handle->result_.code == kOk &&
      handle->imageLength_)
    handle->BuildTemplateFromCache();
  // Building may have moved the block (a growing Pelkline record).
  if (handle->item_) item = handle->item_;
  DumpBadMessage(msg);

  if (handle->result_.code != kOk) {
    if (created) {
      FreeItem(item);
    } else {
      // The grown block keeps its size; its image is the old one again.
      if (!heldImage.empty()) std::memcpy(reinterpret_cast<char*>(item) + fixed, heldImage.data(),
                                          heldImage.size());
      item->used = heldHeader.used;
      item->kindRecord = heldHeader.kindRecord;
      item->kformRecord = heldHeader.kformRecord;
      item->flistNumber = heldHeader.flistNumber;
      item->counted = heldHeader.counted;
      FreeTemplate(item);
      PutBackTemplate(item, heldTemplate);
    }
    const MoxErr failed = handle->result_;
    handle->ReUse(1);
    return Done(failed);
  }

  handle->SetCacheDataType();
  // The new image's fields are counted before the old image's are released,
  // so the fields both name stay.
  CountItem(item, true);
  if (!created) {
    std::free(heldTemplate);
    if (heldHeader.kindRecord == (kKindRecord << 30) && heldHeader.counted <= heldImage.size())
      ReleaseImage(heldImage.data(), heldHeader.counted);
  }
  if (created) {
    MoxCacheData*& head = msgHash_[handle->bucket_];
    item->next = head;
    head = item;
    handle->SetWalkNext(this, item->next);
    ++itemCount_;
    if (itemCount_ > peakCount_) peakCount_ = itemCount_;
    return Done(kOk);
  }
  return Done(pending);
}
