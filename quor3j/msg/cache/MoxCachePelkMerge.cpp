// Pelkline updates merged into Pelkline images without a template: slot
// images in text or binary mode and the binary record layout of a field
// list. The old value of a field moves into its ripple field before the new
// one is written, and a slot image grows by the fields an update brings
// that it does not have yet.
#include <cstdlib>
#include <cstring>

#include "mox/MoxLog.h"
#include "msg/MoxMsg.h"
#include "msg/MoxPelkDict.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCacheView.h"
#include "msg/cache/MoxCache_int.h"

using namespace moxcache;
using moxcache_int::GetWord;
using moxcache_int::PutWord;
using moxcache_int::SetWord;

namespace {

const char* NameOr(const char* name) { return name ? name : "<null name>"; }

// Ripple chains end here, whatever a dictionary's ripple ids say (a field
// rippling to itself, or a ring of fields, would never end).
constexpr int kMaxRipple = 16;

}  // namespace

// --- whole updates

MoxErr MoxCacheMsg::UpdateWithPelkStr(MoxMsg* msg, MoxMsg* changes, unsigned char rerun) {
  return UpdateWithPelk(msg, changes, rerun, true);
}

MoxErr MoxCacheMsg::UpdateWithPelkBin(MoxMsg* msg, MoxMsg* changes, unsigned char rerun) {
  return UpdateWithPelk(msg, changes, rerun, false);
}

// Merges in one or two passes. The first pass writes the fields that have a slot and queues the
// others on expandList_. If any were queued, the image is grown and the method calls itself with
// rerun set to fill just the new slots. Fields skipped on the way are traced and do not change the
// returned code. kFidsAdded tells the caller that the image has grown, so its block may have
// moved.
MoxErr MoxCacheMsg::UpdateWithPelk(MoxMsg* msg, MoxMsg* changes, unsigned char rerun, bool text) {
  if (msg == nullptr || cache_ == nullptr || item_ == nullptr) return Done(kBadArg);
  MoxCache* c = cache_;
  // Maps each field of the image to its value position for PelkSlot. A rerun must not rebuild this
  // map: fields merged in the first pass would get a slot again, and their new value would ripple
  // over the old one just saved.
  if (!rerun) {
    MoxCacheField slot(this);
    for (uint32_t e = slot.First(); e == 0; e = slot.Next()) {
      MoxCacheFid* fid = slot.Fid();
      if (fid->updateValue) continue;  // a field twice in the image keeps its first slot
      fid->updateValue = slot.Value();
      // The fields given a position are chained, so that the positions can be cleared later
      // without walking the image again.
      fid->updateLink = updateList_;
      updateList_ = fid;
    }
  }
  MoxPelkDict* dict = c->PelkDictionaryInUse();
  const unsigned short kind = msg->PelkMsgType();
  MoxField& f = *c->Cursor(2, 0);
  // The cursor comes from the cache and is not local to this call, so the raw text mode set here
  // is switched off again after the loop.
  f.SetRawText(text);
  for (MoxErr e = f.First(msg); e.code == 0; e = f.Next()) {
    const int32_t id = f.SignedFieldId();
    const MoxMsg_pelk* entry = dict ? dict->Fid2Pelk(id) : nullptr;
    if (entry == nullptr || entry->acronym == nullptr) continue;
    const uint32_t index = c->PelkFid(id);
    // PelkFid gives 0 for an id without a cache field. The null pointer is passed on, and
    // PelkMergeValue traces and skips the update.
    MoxCacheFid* cacheField = index ? &c->fids_[index] : nullptr;
    if (text)
      UpdateOnePelkStr(&f, entry, cacheField, nullptr, 0, changes, kind, rerun);
    else
      UpdateOnePelkBin(&f, entry, cacheField, nullptr, 0, changes, kind, rerun);
  }
  f.SetRawText(false);
  // Handled after the loop, so one growth serves all queued fields. The rerun test keeps the
  // recursion to a single level.
  if (expandList_ && !rerun) {
    // The image moves as it grows: no value pointer into it may stay.
    for (MoxCacheFid* t = updateList_; t;) {
      MoxCacheFid* next = t->updateLink;
      t->updateLink = nullptr;
      t->updateValue = nullptr;
      t = next;
    }
    updateList_ = nullptr;
    // On failure the image keeps its old size, but the updates merged in the first pass stay in
    // it. The queued fields are not written.
    if (AddFidsToExistingMsg().code != kOk) return result_;
    // Goes through the whole message again. The older fields lost their updateValue above, so
    // PelkMergeValue drops them silently, and only fields that AddFidsToExistingMsg gave a slot
    // are written.
    UpdateWithPelk(msg, changes, 1, text);
    return Done(kFidsAdded);
  }
  return Done(kOk);
}

// Merges into the field list layout described by rid. This layout does not grow: a field without a
// slot is traced and skipped, and the result is still kOk.
MoxErr MoxCacheMsg::UpdateWithPelkFidsStr(MoxMsg* msg, MoxCacheRid* rid, MoxMsg* changes) {
  if (msg == nullptr || cache_ == nullptr || item_ == nullptr || rid == nullptr)
    return Done(kBadArg);
  MoxCache* c = cache_;
  MoxPelkDict* dict = c->PelkDictionaryInUse();
  const unsigned short kind = msg->PelkMsgType();
  MoxField& f = *c->Cursor(2, 0);
  f.SetRawText(true);
  for (MoxErr e = f.First(msg); e.code == 0; e = f.Next()) {
    const MoxMsg_pelk* entry = dict ? dict->Fid2Pelk(f.SignedFieldId()) : nullptr;
    if (entry == nullptr || entry->acronym == nullptr) continue;
    const uint32_t index = c->PelkFid(f.SignedFieldId());
    UpdateOnePelkStr(&f, entry, index ? &c->fids_[index] : nullptr, rid, 0, changes, kind, 0);
  }
  f.SetRawText(false);
  return Done(kOk);
}

// As UpdateWithPelkFidsStr, but values are merged by type, so numbers are stored in binary with
// their hint.
MoxErr MoxCacheMsg::UpdateWithPelkFidsBin(MoxMsg* msg, MoxCacheRid* rid, MoxMsg* changes) {
  if (msg == nullptr || cache_ == nullptr || item_ == nullptr || rid == nullptr)
    return Done(kBadArg);
  MoxCache* c = cache_;
  MoxPelkDict* dict = c->PelkDictionaryInUse();
  const unsigned short kind = msg->PelkMsgType();
  MoxField& f = *c->Cursor(2, 0);
  for (MoxErr e = f.First(msg); e.code == 0; e = f.Next()) {
    const MoxMsg_pelk* entry = dict ? dict->Fid2Pelk(f.SignedFieldId()) : nullptr;
    if (entry == nullptr || entry->acronym == nullptr) continue;
    const uint32_t index = c->PelkFid(f.SignedFieldId());
    UpdateOnePelkBin(&f, entry, index ? &c->fids_[index] : nullptr, rid, 0, changes, kind, 0);
  }
  return Done(kOk);
}

// --- one field

char* MoxCacheMsg::PelkSlot(MoxCacheFid* cacheField, MoxCacheRid* rid) {
  // A slot image has its position from the walk in UpdateWithPelk, or from AddFidsToExistingMsg
  // for a new field. It is null when the image lacks the field.
  if (rid == nullptr) return cacheField->updateValue;
  MoxCache* c = cache_;
  const uint32_t index = c->FidIndex(cacheField);
  // The map is indexed by cache field index, from 0 to largestFid plus padding. With largestFid
  // 500 and padding 20 there are 521 entries, so index 520 is the last one that may be read.
  const uint64_t entries =
      uint64_t(rid->largestFid) + uint64_t(rid->flistPadding > 0 ? rid->flistPadding : 0) + 1;
  if (rid->updateMap == nullptr || index >= entries) return nullptr;
  // Entry 0 stands for a field that is not in this record. The position is also checked against
  // the used part of the field list table before it is read.
  const uint32_t at = rid->updateMap[index];
  if (at == 0 || at >= c->flistUsed_) return nullptr;
  const MoxCacheFlist& entry = c->flists_[at];
  // The slot, its mark byte included, must lie inside the image.
  const uint64_t end = uint64_t(entry.offset) + (c->set_.keepDeltaFids ? 1 : 0) +
                       moxcache_int::SlotValueBytes(*cacheField);
  if (entry.fid != index || end > imageLength_) return nullptr;
  // With keepDeltaFids this is the address of the mark byte, not of the value. PelkMergeValue
  // steps over it.
  return imageStart_ + entry.offset;
}

// The old value (value bytes of the cache field, with the hint byte of a
// binary number) is merged into the ripple field before the new one lands.
void MoxCacheMsg::PelkRipple(const MoxMsg_pelk* entry, char* value, MoxCacheFid* cacheField,
                             MoxCacheRid* rid, int ripple, unsigned short pelkKind, bool text) {
  // Runs before the slot is overwritten and works from the far end of the chain. If A=10 ripples
  // to B=9 and B to C=8, an update A=11 first writes C=9, then B=10, and the caller then writes
  // A=11.
  if (entry->ripple == 0 || pelkKind == 0 || pelkKind == 2 || pelkKind == 8) return;
  if (ripple >= kMaxRipple) return;
  MoxCache* c = cache_;
  MoxPelkDict* dict = c->PelkDictionaryInUse();
  const MoxMsg_pelk* target = dict ? dict->Fid2Pelk(entry->ripple) : nullptr;
  if (target == nullptr || target->acronym == nullptr) return;
  const uint32_t index = c->PelkFid(entry->ripple);
  if (index == 0) return;
  MoxCacheFid* targetField = &c->fids_[index];
  // A field that ripples to itself would only be merged into its own slot, so it stops here
  // without using up the chain limit.
  if (targetField == cacheField) return;
  const bool hint = !text && cacheField->hintSize != 0;
  // The hint lies directly behind the value. Its first byte is handed over with the old value, and
  // UpdateOnePelkBin stores it only if the target's hint is also one byte long.
  const unsigned char hintByte = hint ? static_cast<unsigned char>(value[cacheField->size]) : 0;
  auto merge = [&](MoxField* old) {
    // The target is found through the same rid, so both fields lie in the same image. With ripple
    // above 0 and no changes message, PelkWritten neither marks nor reports the target.
    if (text)
      UpdateOnePelkStr(old, target, targetField, rid, ripple + 1, nullptr, pelkKind, 0);
    else
      UpdateOnePelkBin(old, target, targetField, rid, ripple + 1, nullptr, pelkKind, 0);
  };
  if (hint) {
    MoxField old(target->acronym, MOXMSG_OPAQUE, cacheField->size, value, MOXMSG_UINT, 1,
                 &hintByte);
    merge(&old);
  } else {
    MoxField old(target->acronym, MOXMSG_OPAQUE, cacheField->size, value);
    merge(&old);
  }
}

// Marks a written field as changed and reports it under its name. A value that was not written is
// still reported, with 0. Fields reached by a ripple leave at once.
void MoxCacheMsg::PelkWritten(char* value, MoxCacheRid* rid, int ripple, MoxMsg* changes,
                              const char* name, uint32_t written) {
  MoxCache* c = cache_;
  if (ripple) return;
  // Without keepDeltaFids the record layout has no mark byte, and value[-1] would belong to
  // whatever precedes the slot. A slot image carries the mark as a bit in the four-byte index word
  // before the value.
  if (written && c->set_.keepDeltaFids && c->set_.setDeltaFids) {
    if (rid)
      value[-1] = static_cast<char>(value[-1] | 0x80);
    else
      SetWord(value - 4, GetWord(value - 4) | kDeltaBit);
  }
  Report(changes, name, static_cast<unsigned char>(written ? 1 : 0));
}

// The value position of the field in the image, after its old value has
// rippled; null when the field is not merged now (traced, queued for
// addition, or a ripple or re-run that finds no slot).
char* MoxCacheMsg::PelkMergeValue(MoxField* field, const MoxMsg_pelk* entry,
                                  MoxCacheFid* cacheField, MoxCacheRid* rid, int ripple,
                                  unsigned short pelkKind, unsigned char rerun, bool text) {
  if (field == nullptr || entry == nullptr || cache_ == nullptr || item_ == nullptr)
    return nullptr;
  MoxCache* c = cache_;
  const char* name = NameOr(field->Name());
  const char* mode = text ? "string" : "binary";
  if (cacheField == nullptr) {
    c->log_->Trace(text ? "BAD_FIELD_DATA" : "BAD_MSG_DATA",
                   "\nSkipping update %s (%s/%d)\nsince FID not in Pelkline dictionary "
                   "(%s).\nSubject=%s\n",
                   name, MoxMsg::TypeStr(field->Type()), int(field->Size()), mode, subject_);
    c->errorSeen_ = 1;
    return nullptr;
  }
  char* slot = PelkSlot(cacheField, rid);
  if (slot == nullptr) {
    // A ripple never adds its target to the image, and a rerun passes over fields merged earlier.
    // Both are normal, so nothing is traced.
    if (ripple || rerun) return nullptr;
    // Only a slot image can grow. The value is not kept here: the rerun reads it from the message
    // again once the slot exists.
    if (rid == nullptr && c->set_.allowUpdateFidAddition) {
      AddFidToExpandList(cacheField);
      return nullptr;
    }
    c->log_->Trace(text ? "FIELD_NOT_IN_RECORD" : "BAD_MSG_DATA",
                   "\nSkipping update %s (%s/%d)\nsince not in initial cached message "
                   "(%s).\nSubject=%s\n",
                   name, MoxMsg::TypeStr(field->Type()), int(field->Size()), mode, subject_);
    c->errorSeen_ = 1;
    return nullptr;
  }
  // The record layout puts the mark byte first, so the value starts one byte later. In a slot
  // image the position already is that of the value.
  char* const value = rid && c->set_.keepDeltaFids ? slot + 1 : slot;
  PelkRipple(entry, value, cacheField, rid, ripple, pelkKind, text);
  return value;
}

// A partial update at its offset: 1 written, 0 unchanged, -1 refused.
int MoxCacheMsg::PelkPartial(MoxField* field, char* value, uint32_t size, const char* traceName) {
  MoxCache* c = cache_;
  const uint32_t offset = field->Offset();
  const uint32_t length = field->Size();
  // Added in 64 bits, so a huge offset cannot wrap round and pass. Offset 6 with length 4 in an
  // 8-byte slot gives 10 and is refused.
  if (uint64_t(offset) + length > size) {
    c->log_->Trace(traceName,
                   "\nSkipping bad partial %s since\noffset(%d) + length(%d) > "
                   "fsize(%d).\nSubject=%s\n",
                   NameOr(field->Name()), int(offset), int(length), int(size), subject_);
    c->errorSeen_ = 1;
    return -1;
  }
  const char* bytes = static_cast<const char*>(field->Value());
  // Without deltaProcessing, equal bytes are copied again and count as written. Bytes of the slot
  // outside the given range keep their value in either case.
  if (length == 0 || bytes == nullptr ||
      (c->set_.deltaProcessing && std::memcmp(value + offset, bytes, length) == 0))
    return 0;
  std::memcpy(value + offset, bytes, length);
  return 1;
}

// Text slots take any field type as bytes. A partial update changes its range only, and other
// updates go through DeltaProcessing with the slot's size as limit.
void MoxCacheMsg::UpdateOnePelkStr(MoxField* field, const MoxMsg_pelk* entry,
                                   MoxCacheFid* cacheField, MoxCacheRid* rid, int ripple,
                                   MoxMsg* changes, unsigned short pelkKind,
                                   unsigned char rerun) {
  char* const value =
      PelkMergeValue(field, entry, cacheField, rid, ripple, pelkKind, rerun, true);
  if (value == nullptr) return;
  const uint32_t size = cacheField->size;
  int written;
  if (field->Type() == MOXMSG_PARTIAL) {
    written = PelkPartial(field, value, size, "BAD_FIELD_DATA");
    if (written < 0) return;
  } else {
    written = static_cast<int>(DeltaProcessing(value, field->Value(), field->Size(), size));
  }
  PelkWritten(value, rid, ripple, changes, field->Name(), static_cast<uint32_t>(written));
}

// Chooses the merge by the type of the update. INT and REAL are converted to the stored form,
// PARTIAL patches text, and everything else, including the opaque old values sent by PelkRipple,
// is copied as bytes.
void MoxCacheMsg::UpdateOnePelkBin(MoxField* field, const MoxMsg_pelk* entry,
                                   MoxCacheFid* cacheField, MoxCacheRid* rid, int ripple,
                                   MoxMsg* changes, unsigned short pelkKind,
                                   unsigned char rerun) {
  char* const value =
      PelkMergeValue(field, entry, cacheField, rid, ripple, pelkKind, rerun, false);
  if (value == nullptr) return;
  MoxCache* c = cache_;
  const char* name = field->Name();
  const MoxMsg_type type = field->Type();
  const bool delta = c->set_.deltaProcessing != 0;
  const uint32_t size = cacheField->size;
  static const char kMismatch[] =
      "\nSkipping update %s (%s/%d)\nsince mismatch type with initial cached message "
      "(binary).\nSubject=%s\n";
  uint32_t written = 0;
  if (type == MOXMSG_INT || type == MOXMSG_REAL) {
    // The slot's type was fixed when the image was built, so a number of another type is traced
    // and skipped, not converted.
    if (cacheField->type != type) {
      c->log_->Trace("BAD_MSG_DATA", kMismatch, NameOr(name), MoxMsg::TypeStr(type),
                     int(field->Size()), subject_);
      c->errorSeen_ = 1;
      return;
    }
    char bytes[16];
    if (!PelkBinNumber(cacheField, *field, bytes, kMismatch)) return;
    // Value and hint are compared and copied as one block, so a new hint on an unchanged number
    // still counts as a change. An 8-byte value with a 1-byte hint compares 9 bytes.
    const uint32_t width = size + cacheField->hintSize;
    if (delta && std::memcmp(value, bytes, width) == 0) {
      written = 0;
    } else {
      std::memcpy(value, bytes, width);
      written = 1;
    }
  } else if (type == MOXMSG_PARTIAL) {
    // The offset counts characters of text, so only string slots whose dictionary format is 0 can
    // be patched.
    if (cacheField->type != MOXMSG_STRING || entry->format != 0) {
      c->log_->Trace("BAD_MSG_DATA", kMismatch, NameOr(name), MoxMsg::TypeStr(type),
                     int(field->Size()), subject_);
      c->errorSeen_ = 1;
      return;
    }
    const int r = PelkPartial(field, value, size, "BAD_MSG_DATA");
    if (r < 0) return;
    written = static_cast<uint32_t>(r);
  } else {
    // The slot is the cache field's: its size may not be the dictionary's.
    const bool number = cacheField->type == MOXMSG_INT || cacheField->type == MOXMSG_UINT ||
                        cacheField->type == MOXMSG_REAL;
    const uint32_t hintSize = cacheField->hintSize;
    // The hint is used only if both sides have one of the same length. Otherwise the stored hint
    // stays as it is and only the value is merged.
    const bool hintFits = number && hintSize != 0 && field->HintSize() == hintSize &&
                          field->HintValue() != nullptr;
    char hint[8] = {};
    if (hintFits && hintSize <= sizeof hint) {
      // The update's hint as it is stored: its first byte leads.
      const unsigned char first = static_cast<const unsigned char*>(field->HintValue())[0];
      hint[0] = static_cast<char>(first);
    }
    // A differing hint writes hint and value together and counts as a change, even when the value
    // is the same. An equal hint leaves the decision to DeltaProcessing.
    if (hintFits && hintSize <= sizeof hint &&
        (!delta || std::memcmp(value + size, hint, hintSize) != 0)) {
      std::memcpy(value + size, hint, hintSize);
      const char* in = static_cast<const char*>(field->Value());
      uint32_t length = in ? field->Size() : 0;
      // A longer value is cut to the slot and a shorter one is filled up with zeros, so no byte of
      // the old value remains. Four bytes into an 8-byte slot clear bytes 4 to 7.
      if (length > size) length = size;
      if (length) std::memcpy(value, in, length);
      std::memset(value + length, 0, size - length);
      written = 1;
    } else {
      written = DeltaProcessing(value, field->Value(), field->Size(), size);
    }
  }
  PelkWritten(value, rid, ripple, changes, name, written);
}

// --- updates that are not Pelkline

MoxErr MoxCacheMsg::UpdateNoPelkFids(MoxMsg* msg, MoxCacheRid* rid, MoxMsg* changes) {
  (void)msg;
  (void)rid;
  (void)changes;
  if (cache_ == nullptr || item_ == nullptr) return Done(kBadArg);
  // No record cache generator converts them into this image.
  cache_->log_->Trace("BAD_RECORD",
                      "\nCan't apply non-Pelkline data to previously\ncached Pelkline initial "
                      "image. Update ignored.\nSubject=%s\n",
                      subject_);
  cache_->errorSeen_ = 1;
  return Done(kBadArg);
}

// --- fields added to a slot image

uint32_t MoxCacheMsg::AddFidToExpandList(MoxCacheFid* cacheField) {
  // Returns 1 when the field was queued and 0 when it was null or queued already. An update that
  // brings a field twice therefore adds one slot. Appending at the end makes the slots follow the
  // order of the update.
  if (cacheField == nullptr) return 0;
  MoxCacheFid** at = &expandList_;
  for (; *at; at = &(*at)->expandLink)
    if (*at == cacheField) return 0;
  cacheField->expandLink = nullptr;
  *at = cacheField;
  return 1;
}

// Appends an empty, marked slot for each queued field. All limits are checked before the block is
// touched, so a refusal leaves the image as it was. The values come afterwards, in the rerun of
// UpdateWithPelk.
MoxErr MoxCacheMsg::AddFidsToExistingMsg() {
  if (cache_ == nullptr || item_ == nullptr) return Done(kBadArg);
  MoxCache* c = cache_;
  uint64_t growth = 0;
  // Each slot takes a four-byte index word and its value bytes. Two fields with 12 and 8 value
  // bytes add 16 + 12 = 28.
  for (MoxCacheFid* f = expandList_; f; f = f->expandLink)
    growth += 4 + moxcache_int::SlotValueBytes(*f);
  if (growth == 0) return Done(kOk);
  if (uint64_t(imageLength_) + growth > c->set_.maxMessageSize) {
    c->log_->PrintErr(2, 0,
                      "\nUnable to extend message since new message\nsize %u would exceed "
                      "maximum message size %u.\nSubject=%s\n",
                      static_cast<unsigned>(uint64_t(imageLength_) + growth),
                      static_cast<unsigned>(c->set_.maxMessageSize), subject_);
    return Done(kLimit);
  }
  if (c->bytes_ + growth < c->bytes_) {
    c->log_->PrintErr(2, 0,
                      "\nUnable to extend message since new cache\nsize %llu+%u would exceed "
                      "maximum size %llu.\nSubject=%s\n",
                      static_cast<unsigned long long>(c->bytes_), static_cast<unsigned>(growth),
                      static_cast<unsigned long long>(c->set_.maxCacheSize), subject_);
    return Done(kLimit);
  }
  const uint64_t padding = uint64_t(c->set_.msgPaddingSize > 0 ? c->set_.msgPaddingSize : 0);
  const uint64_t used = item_->used;
  const uint64_t allocated = item_->allocated;
  // Padding is added only when the block must grow. With 900 of 1000 bytes used, a growth of 28
  // fits and added is 0; a growth of 150 with padding 200 asks for 1250, so added is 250.
  const uint64_t wanted = allocated - used < growth ? used + growth + padding : allocated;
  const uint64_t added = wanted - allocated;
  if (c->bytes_ + added > c->set_.maxCacheSize) {
    c->log_->PrintErr(2, 0,
                      "\nUnable to extend message since new cache\nsize %llu would exceed "
                      "maximum size %llu.\nSubject=%s\n",
                      static_cast<unsigned long long>(c->bytes_ + added),
                      static_cast<unsigned long long>(c->set_.maxCacheSize), subject_);
    return Done(kLimit);
  }
  // The item keeps its allocated size in 32 bits, so a larger block could not be recorded.
  if (wanted > UINT32_MAX) {
    c->log_->PrintErr(2, 0,
                      "\nUnable to extend message since new message\nsize %u would exceed "
                      "maximum message size %u.\nSubject=%s\n",
                      static_cast<unsigned>(uint64_t(imageLength_) + growth),
                      static_cast<unsigned>(c->set_.maxMessageSize), subject_);
    return Done(kLimit);
  }
  CacheUnlinkCaller unlinkCaller;
  // The image lies inside the item's block. Its offset is taken before the realloc, because
  // imageStart_ may point into freed memory afterwards.
  const uint32_t imageOffset = static_cast<uint32_t>(imageStart_ - reinterpret_cast<char*>(item_));
  if (added) {
    // Kept as a number: after a move it names the freed block.
    const uintptr_t oldAddress = reinterpret_cast<uintptr_t>(item_);
    MoxCacheData* grown = static_cast<MoxCacheData*>(std::realloc(item_, wanted));
    // A failed realloc leaves the old block valid, and item_ still points to it, so the message
    // stays usable at its old size.
    if (grown == nullptr) {
      c->log_->PrintErr(2, 0, "\nUnable to reallocate %u bytes to cache message.\nSubject=%s\n",
                        static_cast<unsigned>(wanted), subject_);
      return Done(kNoMemory);
    }
    if (reinterpret_cast<uintptr_t>(grown) != oldAddress) Moved(oldAddress, grown, unlinkCaller);
    item_ = grown;
    item_->allocated = static_cast<uint32_t>(wanted);
    // The cache total counts allocated bytes, so it changes only here. Growth into spare room
    // leaves it alone.
    c->AddBytes(int64_t(added));
    imageStart_ = reinterpret_cast<char*>(item_) + imageOffset;
  }
  char* const oldEnd = imageStart_ + imageLength_;
  const uint64_t tail = uint64_t(imageOffset) + imageLength_;
  // Clears the new slots and the spare room behind them. A slot that gets no value then reads as
  // empty text, since its first byte is NUL.
  if (tail < item_->allocated) std::memset(oldEnd, 0, item_->allocated - tail);
  item_->used = static_cast<uint32_t>(used + growth);
  imageLength_ = static_cast<uint32_t>(imageLength_ + growth);
  // New slots are marked at once. With deltaProcessing, a binary value of all zeros can equal the
  // cleared slot, and PelkWritten would then set no mark.
  const uint32_t mark = c->set_.keepDeltaFids && c->set_.setDeltaFids ? kDeltaBit : 0;
  char* w = oldEnd;
  for (MoxCacheFid* f = expandList_; f; f = f->expandLink) {
    PutWord(w, c->FidIndex(f) | mark);
    // PutWord has moved w past the index word, so this is the value position. The rerun finds the
    // new slot through it.
    f->updateValue = w;
    w += moxcache_int::SlotValueBytes(*f);
  }
  writePos_ = w;
  return Done(kOk);
}
