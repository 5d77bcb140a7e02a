// MoxCacheMsg: handles on cached items, the native image layout, walks over
// the items, deletion and upkeep of the subject chains.
#include <cstring>

#include "mox/MoxLog.h"
#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCache_int.h"

using namespace moxcache;

using moxcache_int::PutWord;
using moxcache_int::ValueToWire;

// --- CacheUnlinkCaller

CacheUnlinkCaller::CacheUnlinkCaller()
    : callback_(nullptr),
      subject_(nullptr),
      oldData_(nullptr),
      newData_(nullptr),
      closure_(nullptr),
      handle_(nullptr),
      armed_(0) {}

// Fires the armed callback when the caller goes out of scope, so the operation that moved the item
// finishes its own work first. Unlist runs before the callback: moves made from inside the
// callback then can't find this caller and rewrite the pointers it is just passing on.
CacheUnlinkCaller::~CacheUnlinkCaller() {
  if (!armed_) return;
  Unlist();
  if (!callback_) return;
  // Without a cache there is no calling list to enter, and without new data there is no item block
  // to hold, so the callback runs with no scope around it.
  if (cache_ == nullptr || newData_ == nullptr) {
    callback_(subject_, oldData_, newData_, handle_, closure_);
    return;
  }
  // The item is the one whose user data the callback gets as new.
  MoxCache::CallbackScope scope(
      cache_,
      reinterpret_cast<const MoxCacheData*>(static_cast<char*>(newData_) - sizeof(MoxCacheData)),
      true);
  callback_(subject_, oldData_, newData_, handle_, closure_);
}

// Walks the links rather than the entries, so the head and a middle entry are unhooked in the same
// way. If this caller isn't on the list, the loop just runs to its end and nothing but outer_
// changes.
void CacheUnlinkCaller::Unlist() {
  if (cache_ == nullptr) return;
  for (CacheUnlinkCaller** at = &cache_->armedMoves_; *at; at = &(*at)->outer_) {
    if (*at == this) {
      *at = outer_;
      break;
    }
  }
  outer_ = nullptr;
}

// Arms this caller for one move, or folds the move into a caller that is already armed. If one
// operation moves a block from A to B and then from B to C, the first caller ends up reporting A
// to C and this one stays as it was, so the client hears of one move and is never handed the
// short-lived B.
void CacheUnlinkCaller::SetCallbackParam(MoxCacheUnlinkHandleFn callback, char* subject,
                                         void* oldData, void* newData, void* closure,
                                         MoxCacheMsg* handle) {
  MoxCache* const cache = handle ? handle->Cache() : nullptr;
  // A move of an item already moved in this operation: the caller armed
  // then names the item's block from now on.
  if (cache) {
    for (CacheUnlinkCaller* a = cache->armedMoves_; a; a = a->outer_) {
      // Callers armed with no new data hold null in newData_; the null test keeps a move without
      // old data from being matched to one of them.
      if (a->newData_ == oldData && oldData != nullptr) {
        a->newData_ = newData;
        a->subject_ = subject;
        return;
      }
    }
  }
  // Must come before cache_ is overwritten, because Unlist searches the list of the cache stored
  // here. Arming twice without it would put the same caller on a list twice.
  if (armed_) Unlist();
  callback_ = callback;
  subject_ = subject;
  oldData_ = oldData;
  newData_ = newData;
  closure_ = closure;
  handle_ = handle;
  cache_ = cache;
  armed_ = 1;
  if (cache_) {
    outer_ = cache_->armedMoves_;
    cache_->armedMoves_ = this;
  }
}

// Drops the pending callbacks that would hand out this item's block as their new data. The item
// pointer is used for address arithmetic alone; the block itself isn't read.
void MoxCache::ForgetMoves(const MoxCacheData* item) {
  const void* const data = reinterpret_cast<const char*>(item) + sizeof(MoxCacheData);
  for (CacheUnlinkCaller* a = armedMoves_; a;) {
    // Saved up front because Unlist sets outer_ to null, which would end the loop after the first
    // match.
    CacheUnlinkCaller* const outer = a->outer_;
    if (a->newData_ == data) {
      a->Unlist();
      // With armed_ at zero the destructor returns at once, so the callback for this move isn't
      // made at all.
      a->armed_ = 0;
    }
    a = outer;
  }
}

// --- items whose unlink callback is running

bool MoxCache::InCallback(const MoxCacheData* item) const {
  for (const MoxCacheData* c : calling_)
    if (c == item) return true;
  return false;
}

// Answers by name what InCallback answers by item. Names in building_ are checked first and count
// as busy whether or not the chain has such an item; after that, the first chained item with this
// subject decides.
bool MoxCache::SubjectInCallback(const char* subject) const {
  if (calling_.empty() || subject == nullptr || msgHash_ == nullptr) return false;
  for (const char* b : building_)
    if (std::strcmp(b, subject) == 0) return true;
  for (MoxCacheData* item = msgHash_[MsgsBucket(subject)]; item; item = item->next)
    if (std::strcmp(item->UserData() + userDataSize_, subject) == 0) return InCallback(item);
  return false;
}

// A handle kept past its cache was released with it (cache_ null).
bool MoxCacheMsg::Held() const { return cache_ && item_ && cache_->InCallback(item_); }

// --- handles

MoxCacheMsg::MoxCacheMsg() : cache_(nullptr), item_(nullptr) { ReUse(1); }

// Makes a handle on a nested message inside the parent's image. The field's size counts the 4-byte
// size word, while data points behind it, so a field of size 20 gives an image of 16 bytes. A size
// below 4 is refused, since the subtraction would wrap to a huge length.
MoxCacheMsg::MoxCacheMsg(MoxCacheMsg* parent, MoxCacheFid* field, char* data)
    : cache_(nullptr), item_(nullptr) {
  ReUse(1);
  if (parent == nullptr || field == nullptr || data == nullptr || field->size < 4) {
    Done(kBadArg);
    return;
  }
  SetCache(parent->cache_);
  item_ = parent->item_;
  bucket_ = parent->bucket_;
  subject_ = parent->subject_;
  subjectLength_ = parent->subjectLength_;
  parent_ = parent;
  imageStart_ = data;
  imageLength_ = field->size - 4;
  // The nested image is already filled, so the write position stands at its end.
  writePos_ = imageStart_ + imageLength_;
}

// Takes the handle off both cache lists; otherwise the cache would later follow pointers into a
// destroyed handle.
MoxCacheMsg::~MoxCacheMsg() {
  SetWalkNext(nullptr, nullptr);
  SetCache(nullptr);
}

// --- the cache's lists of walks and of bound handles

void MoxCacheMsg::MoveOnList(MoxCacheMsg* MoxCache::*head, MoxCacheMsg* MoxCacheMsg::*prev,
                             MoxCacheMsg* MoxCacheMsg::*link, MoxCache* from, MoxCache* to) {
  // A handle that stays with the same cache keeps its place in the list, which lets loops over the
  // list rebind handles as they go.
  if (from == to) return;
  if (from) {
    (this->*prev ? this->*prev->*link : from->*head) = this->*link;
    if (this->*link) this->*link->*prev = this->*prev;
    this->*prev = this->*link = nullptr;
  }
  if (to) {
    this->*link = to->*head;
    if (this->*link) this->*link->*prev = this;
    to->*head = this;
  }
}

// Sets the item the walk goes to next and keeps the handle on the cache's walks list while there
// is one. A null item also drops the cache, so a walk with nothing left isn't listed.
void MoxCacheMsg::SetWalkNext(MoxCache* cache, MoxCacheData* next) {
  if (next == nullptr) cache = nullptr;
  MoveOnList(&MoxCache::walks_, &MoxCacheMsg::walkPrev_, &MoxCacheMsg::walkLink_, walkCache_,
             cache);
  // Assigned after MoveOnList, which was given the old value as the list to leave.
  walkCache_ = cache;
  iterNext_ = next;
}

void MoxCacheMsg::SetCache(MoxCache* cache) {
  MoveOnList(&MoxCache::bound_, &MoxCacheMsg::boundPrev_, &MoxCacheMsg::boundLink_, cache_,
             cache);
  cache_ = cache;
}

// Redirects the walks that would go to one item next to another item, or ends them when that other
// is null. Needed whenever a block leaves its chain or is replaced, as a walk would otherwise step
// onto a stale address.
void MoxCache::PassWalks(const MoxCacheData* from, MoxCacheData* to) {
  for (MoxCacheMsg* h = walks_; h;) {
    // Read before SetWalkNext, which unhooks the handle and clears this link when the new item is
    // null.
    MoxCacheMsg* const later = h->walkLink_;
    if (h->iterNext_ == from) h->SetWalkNext(this, to);
    h = later;
  }
}

// Does nothing while the handle's item is in its callback. There is no error to see, so callers
// that must tell the difference test Held themselves first.
void MoxCacheMsg::ReUse(uint32_t clearIteration) {
  if (Held()) return;
  Release(clearIteration);
}

// Returns the handle to its unbound state. With clearIteration zero, the bucket, the end of the
// range and the next item survive, which is what lets Next and ScanFrom unbind one item and bind
// the following one.
void MoxCacheMsg::Release(uint32_t clearIteration) {
  SetCache(nullptr);
  parent_ = nullptr;
  item_ = nullptr;
  updateList_ = nullptr;
  rid_ = nullptr;
  expandList_ = nullptr;
  thirdList_ = nullptr;
  ridId_ = 0;
  bucket_ = 0;
  subjectLength_ = 0;
  subject_ = nullptr;
  imageStart_ = nullptr;
  writePos_ = nullptr;
  imageLength_ = 0;
  lastKind_ = 0;
  flistFirst_ = nullptr;
  flistEnd_ = nullptr;
  if (clearIteration) {
    iterBucket_ = 0;
    iterEnd_ = 0;
    SetWalkNext(nullptr, nullptr);
  }
  format_ = 6;
  recordReset_ = 0;
  templateHash_ = nullptr;
  outBuf_ = nullptr;
  outSize_ = 0;
  result_ = Result(kOk);
}

MoxErr MoxCacheMsg::Copy(const MoxCacheMsg* other) {
  if (Held()) return Result(kLimit);
  if (other == nullptr) return Done(kBadArg);
  SetCache(other->cache_);
  item_ = other->item_;
  rid_ = other->rid_;
  ridId_ = other->ridId_;
  bucket_ = other->bucket_;
  subjectLength_ = other->subjectLength_;
  subject_ = other->subject_;
  imageStart_ = other->imageStart_;
  writePos_ = other->writePos_;
  imageLength_ = other->imageLength_;
  lastKind_ = other->lastKind_;
  flistFirst_ = other->flistFirst_;
  flistEnd_ = other->flistEnd_;
  // The copy is registered as a walk in its own right, so PassWalks corrects its next item as
  // well.
  SetWalkNext(other->walkCache_, other->iterNext_);
  format_ = other->format_;
  templateHash_ = other->templateHash_;
  // The copy starts as a root handle with empty lists: the entries on the other handle's lists are
  // cleared through that handle, and sharing them would clear them twice.
  parent_ = nullptr;
  updateList_ = expandList_ = thirdList_ = nullptr;
  // The bucket range isn't taken over. Next on the copy still follows the rest of the current
  // chain, then ends with kIterEnd because no bucket lies below an end of 0.
  iterBucket_ = iterEnd_ = 0;
  recordReset_ = 0;
  return Done(kOk);
}

void MoxCacheMsg::SetCacheDataType() {
  if (item_ == nullptr) return;
  // The top two bits of kindRecord are the image kind, the low 30 the record index: 0x80000005 is
  // kind 2 with record 5.
  switch (item_->kindRecord >> 30) {
    case kKindRecord:
      format_ = rid_ ? 0 : 4;
      break;
    case kKindPelk:
      format_ = rid_ == nullptr ? 1 : ((rid_->flags & 0x8000u) ? 2 : 3);
      break;
    case kKindPage:
      format_ = 5;
      break;
    default:
      format_ = 6;
      break;
  }
}

MoxErr MoxCacheMsg::Bind(MoxCache* cache, MoxCacheData* item, uint32_t bucket) {
  // Checked before anything is changed, so a refused Bind leaves the handle as the caller had it
  // apart from its result.
  if (cache->InCallback(item)) return Done(kLimit);
  SetCache(cache);
  item_ = item;
  bucket_ = bucket;
  subject_ = item->UserData() + cache->userDataSize_;
  // Counts the closing zero, because the image begins right behind it: for the subject "AB" the
  // length is 3 and the offset starts at 3.
  subjectLength_ = static_cast<uint32_t>(std::strlen(subject_)) + 1;
  uint32_t offset = subjectLength_;
  if ((item->kindRecord >> 30) == kKindPage) offset += cache->PagePadding(subject_);
  imageStart_ = subject_ + offset;
  writePos_ = reinterpret_cast<char*>(item) + item->used;
  // Padding can put the image start beyond the used bytes. Without the clamp the subtraction below
  // would go negative and turn into a huge length.
  if (writePos_ < imageStart_) writePos_ = imageStart_;
  imageLength_ = static_cast<uint32_t>(writePos_ - imageStart_);
  // The following item is noted now, while this one is still chained, so the walk doesn't depend
  // on reading this block again.
  SetWalkNext(cache, item->next);
  // Order matters here: SetCacheDataType and LengthenToRecord both look at rid_, which BindRecord
  // sets.
  BindRecord();
  SetCacheDataType();
  templateHash_ = item->itemTemplate ? reinterpret_cast<char*>(item->itemTemplate) + 16 : nullptr;
  return LengthenToRecord();
}

// A Pelkline image shorter than its record, which grew since the image was
// laid out, is lengthened by the new (zeroed) slots before any use.
MoxErr MoxCacheMsg::LengthenToRecord() {
  if (!asHeld_ && rid_ && (item_->kindRecord >> 30) == kKindPelk && imageLength_ < rid_->size) {
    // Grows by the difference alone: an image of 40 bytes under a record of 48 gets 8 more.
    const MoxErr grown = ReconstructCacheMsg(rid_, uint16_t(rid_->size - imageLength_));
    if (grown.code != kOk) return grown;
  }
  // An empty image leaves the handle bound but reports kNoData.
  return Done(imageLength_ ? kOk : kNoData);
}

void MoxCacheMsg::BindRecord() {
  // Index 0 stands for no record. An index at or beyond ridUsed_ is treated the same way, so rid_
  // is either null or an entry in use.
  const uint32_t ridIndex = item_->kindRecord & 0x3FFFFFFFu;
  if (ridIndex != 0 && ridIndex < cache_->ridUsed_) {
    rid_ = &cache_->rids_[ridIndex];
    ridId_ = rid_->recordId;
    flistFirst_ = cache_->flists_ + rid_->first;
    flistEnd_ = flistFirst_ + rid_->count;
  } else {
    rid_ = nullptr;
    ridId_ = 0;
    flistFirst_ = flistEnd_ = nullptr;
  }
}

// The subject's text isn't read here. A non-null subject tells that bucket_ has been filled in
// already, as setCacheMsg does; otherwise the bucket is worked out from the item's own subject.
MoxErr MoxCacheMsg::CacheCopy(MoxCache* cache, MoxCacheData* item, char* subject) {
  if (Held()) return Result(kLimit);
  if (cache == nullptr || item == nullptr) return Done(kBadArg);
  const uint32_t bucket =
      subject ? bucket_ : cache->MsgsBucket(item->UserData() + cache->userDataSize_);
  return Bind(cache, item, bucket);
}

// Stores plain pointers and keeps nothing alive: the reference is good only as long as the item
// stays where it is.
MoxErr MoxCacheMsg::SetIntMoxCacheMsg(IntMoxCacheMsg* ref) {
  if (ref == nullptr) return Done(kBadArg);
  ref->bucket = bucket_;
  ref->subject = subject_;
  ref->item = item_;
  ref->cache = cache_;
  return result_;
}

MoxErr IntMoxCacheMsg::setCacheMsg(MoxCacheMsg* handle) {
  if (handle == nullptr) return Result(kBadArg);
  if (handle->Held()) return Result(kLimit);
  // Has to precede the two assignments below, since it zeroes the bucket and the subject that
  // CacheCopy relies on.
  handle->ReUse(1);
  if (cache == nullptr || item == nullptr) return handle->Done(kBadArg);
  handle->bucket_ = bucket;
  handle->subject_ = subject;
  return handle->CacheCopy(cache, item, subject);
}

// --- native images

MoxErr MoxCacheMsg::AppendMoxMsg(MoxMsg* msg, uint32_t parent) {
  if (cache_ == nullptr || item_ == nullptr) return Done(kBadArg);
  if (msg == nullptr) return Done(kOk);
  // AppendLevel stops on whatever error stands in the cache's result, so one left from an earlier
  // call must be wiped first.
  cache_->Done(kOk);
  return AppendLevel(msg, parent, 0);
}

// Per field: the slot word (fid index, bit 31 the change mark), then for a
// MESSAGE its size word, its nested slots and its hint; for ARRAY and
// PARTIAL the value alone; else the value and the hint. A nested level that
// fails takes its whole slot back, so the image keeps only whole slots.
MoxErr MoxCacheMsg::AppendLevel(MoxMsg* msg, uint32_t parent, uint32_t depth) {
  MoxCache* c = cache_;
  if (c->DepthExceeded(depth, subject_)) return result_ = c->result_;
  const uint32_t mark = c->set_.keepDeltaFids ? kDeltaBit : 0;
  // The image length is the room reserved for the image, not what is filled so far; writePos_
  // moves toward this end.
  char* const end = imageStart_ + imageLength_;
  MoxField& f = *c->Cursor(1, depth);
  for (MoxErr e = f.First(msg); e.code == 0; e = f.Next()) {
    const MoxMsg_type type = f.Type();
    MoxMsg_type hintType = f.HintType();
    uint32_t hintSize = f.HintSize();
    MoxMsg* nested = type == MOXMSG_MESSAGE ? f.Message() : nullptr;
    uint64_t size = f.Size();
    if (type == MOXMSG_MESSAGE) {
      size = 4 + (nested ? c->PackSizeLevel(nested, subject_, depth + 1) : 0);
      if (c->result_.code != kOk) return result_ = c->result_;
    }
    // A partial is stored with an unsigned hint type of size 0, the same hint type MergeLevel
    // searches for when it applies one.
    if (type == MOXMSG_PARTIAL) {
      hintType = MOXMSG_UINT;
      hintSize = 0;
    }
    const bool bare = type == MOXMSG_ARRAY || type == MOXMSG_PARTIAL;
    // Slot word, value and hint: a 4-byte value with a 2-byte hint takes 4 + 4 + 2 = 10 bytes. The
    // sum is 64-bit so that it can't wrap and slip past the room check, which comes before a field
    // entry is asked for.
    const uint64_t slot = 4 + size + (bare ? 0 : hintSize);
    if (size > UINT32_MAX || slot > uint64_t(end - writePos_)) {
      c->errorSeen_ = 1;
      c->Done(kBadArg);
      return result_ = c->result_;
    }
    MoxCacheFid* fid =
        c->NativeFid(parent, f.Name(), static_cast<uint8_t>(type), static_cast<uint8_t>(hintType),
                     static_cast<uint32_t>(size), hintSize);
    if (fid == nullptr || c->result_.code == kNoMemory) {
      // A refusal because a callback holds the tables is not a full table.
      if (fid == nullptr && c->result_.family == kFamily && c->result_.code == kLimit &&
          c->fidsFull_)
        c->log_->PrintErr(2, 0,
                          "\nUnable to insert new fid into MoxCacheFid array\nexceed system "
                          "maximum of 65536 FIDs.\nSubject=%s\n",
                          subject_ ? subject_ : "<null>");
      return result_ = c->result_;
    }
    // The fid array may move while nested fields are added: keep the index.
    const uint32_t index = c->FidIndex(fid);
    char* const slotStart = writePos_;
    PutWord(writePos_, index | mark);
    if (type == MOXMSG_MESSAGE) {
      PutWord(writePos_, f.Size());
      if (nested && AppendLevel(nested, index, depth + 1).code != kOk) {
        // Gives back the slot word, the size word and the nested fields written so far.
        writePos_ = slotStart;
        return result_;
      }
      ValueToWire(writePos_, hintType, hintSize, f.HintValue(), MOXMSG_NODATA, 0);
      writePos_ += hintSize;
      continue;
    }
    ValueToWire(writePos_, type, static_cast<uint32_t>(size), f.Value(), hintType, hintSize);
    writePos_ += size;
    if (!bare) {
      ValueToWire(writePos_, hintType, hintSize, f.HintValue(), MOXMSG_NODATA, 0);
      writePos_ += hintSize;
    }
  }
  return result_ = c->result_;
}

// --- walks

// An item whose unlink callback runs is passed over: a walk only reads,
// and binding that item would refuse every later call through the handle.
MoxErr MoxCacheMsg::ScanFrom(MoxCache* cache, uint32_t bucket, int32_t endCode) {
  // Binds the first free item at or after the given bucket. The caller picks the end code because
  // running out means different things to First and Next.
  for (; bucket < iterEnd_; ++bucket) {
    MoxCacheData* item = cache->msgHash_[bucket];
    while (item && cache->InCallback(item)) item = item->next;
    if (item) {
      // Recorded before binding, as Next resumes from this bucket when the chain is used up.
      iterBucket_ = bucket;
      return Bind(cache, item, bucket);
    }
  }
  ReUse(0);
  SetWalkNext(nullptr, nullptr);
  iterBucket_ = iterEnd_;
  return Done(endCode);
}

MoxErr MoxCacheMsg::First(MoxCache* cache) {
  return First(cache, 0, cache ? cache->msgHashSize_ : 0);
}

// Walks the buckets from "from" up to but not including "to", clipped to the table size. With 100
// buckets, an empty range ending at 50 gives kNotFound, while one ending at 200 is cut to 100 and
// gives kIterEnd. A start equal to the size is allowed and finds nothing.
MoxErr MoxCacheMsg::First(MoxCache* cache, uint32_t from, uint32_t to) {
  if (Held()) return Result(kLimit);
  ReUse(1);
  if (cache == nullptr) return Done(kBadArg);
  if (!cache->active_) return Done(kNotActive);
  const uint32_t size = cache->msgHashSize_;
  if (from > size) return Done(kBadArg);
  iterEnd_ = to < size ? to : size;
  return ScanFrom(cache, from, iterEnd_ < size ? kNotFound : kIterEnd);
}

MoxErr MoxCacheMsg::Next() {
  if (cache_ == nullptr || item_ == nullptr) return Done(kBadArg);
  if (Held()) return Result(kLimit);
  // Cache, bucket and next item are copied out first, since ReUse(0) unbinds the handle from its
  // cache.
  MoxCache* cache = cache_;
  const uint32_t bucket = iterBucket_;
  MoxCacheData* next = iterNext_;
  while (next && cache->InCallback(next)) next = next->next;
  ReUse(0);
  if (next) return Bind(cache, next, bucket);
  SetWalkNext(nullptr, nullptr);
  return ScanFrom(cache, bucket + 1, kIterEnd);
}

// --- removal and chain upkeep

void MoxCacheMsg::CallUnlink(void* oldData, void* newData) {
  MoxCache* c = cache_;
  // Deleting and unlinking hold nothing of the tables across the callback.
  MoxCache::CallbackScope scope(c, item_, false);
  // One callback at most is made, the first one set in this order.
  if (c->unlink3_)
    c->unlink3_(subject_, oldData, newData);
  else if (c->unlink4_)
    c->unlink4_(subject_, oldData, newData, c->unlinkClosure_);
  else if (c->unlink5_)
    c->unlink5_(subject_, oldData, newData, this, c->unlinkClosure_);
}

// The callback comes first, while the subject and the user data can still be read; then the block
// leaves its chain, is taken out of the counts and is freed. Freeing before unchaining would leave
// the chain pointing at released memory.
MoxErr MoxCacheMsg::Delete() {
  if (cache_ == nullptr || item_ == nullptr) return Done(kBadArg);
  if (Held()) return Result(kLimit);
  MoxCache* c = cache_;
  MoxCacheData* item = item_;
  // The test keeps the unsigned count from wrapping below zero.
  if (c->itemCount_) --c->itemCount_;
  CallUnlink(item->UserData(), nullptr);
  c->UnchainItem(item, c->MsgsBucket(item->UserData() + c->userDataSize_));
  c->CountItem(item, false);
  c->FreeItem(item);
  ReUse(0);
  return Done(kOk);
}

// Like Delete up to the unchaining, but the block isn't freed and the handle stays bound to it.
MoxErr MoxCacheMsg::Unlink() {
  if (cache_ == nullptr || item_ == nullptr) return Done(kBadArg);
  if (Held()) return Result(kLimit);
  MoxCache* c = cache_;
  MoxCacheData* item = item_;
  CallUnlink(item->UserData(), nullptr);
  c->UnchainItem(item, c->MsgsBucket(item->UserData() + c->userDataSize_));
  return Done(kOk);
}

// The old block may already be freed: its address is only compared.
MoxErr MoxCacheMsg::Relink(MoxCacheData* newItem) {
  if (cache_ == nullptr || item_ == nullptr || newItem == nullptr) return Done(kBadArg);
  MoxCache* c = cache_;
  MoxCacheData* const old = item_;
  char* const oldData = reinterpret_cast<char*>(old) + sizeof(MoxCacheData);
  const uint32_t bucket = c->MsgsBucket(newItem->UserData() + c->userDataSize_);
  // Swaps the block in the link that leads to it. The next pointer of the new item isn't set here,
  // so it must already hold the rest of the chain.
  for (MoxCacheData** link = &c->msgHash_[bucket]; *link; link = &(*link)->next) {
    if (*link == old) {
      *link = newItem;
      // Walks about to visit the old block go on to the new one.
      c->PassWalks(old, newItem);
      break;
    }
  }
  // The chain is right before the callback runs, so it may look items up,
  // and the handle is the item's, so it is refused while the callback runs.
  item_ = newItem;
  {
    MoxCache::CallbackScope scope(c, newItem, true);
    if (c->unlink3_)
      c->unlink3_(subject_, oldData, newItem->UserData());
    else if (c->unlink4_)
      c->unlink4_(subject_, oldData, newItem->UserData(), c->unlinkClosure_);
  }
  return Done(kOk);
}
