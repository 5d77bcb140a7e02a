// Per-item Pelkline templates: a small hash table from cache field to the
// offset of its value in a Pelkline text slot image, so that an update finds
// each slot with one look-up, and new fields are added to both the image and
// the template.
#include <cstdlib>
#include <cstring>
#include <new>

#include "mox/MoxLog.h"
#include "msg/MoxMsg.h"
#include "msg/MoxPelkDict.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCachePelkTemplate.h"
#include "msg/cache/MoxCacheView.h"
#include "msg/cache/MoxCache_int.h"
#include "msg/cache/MoxPelkParser_int.h"

using namespace moxcache;
using moxcache_int::GetWord;
using moxcache_int::SetWord;
using moxcache_template::kEntryWords;
using moxcache_template::kHeaderBytes;

// Table() steps over the header with sizeof while TableWords and templateHash_ use kHeaderBytes,
// so both must agree or the table would start at two different places.
static_assert(sizeof(MoxCacheItemTemplate) == kHeaderBytes, "template header is 4 words");

namespace {

// The result is used as a modulus, so a zero or negative setting becomes 1. The template does not
// record the hash size it was built with: the setting has to stay the same as long as a template
// lives, or look-ups would search the wrong buckets.
uint32_t HashSize(const MoxCache::Settings& set) {
  return set.templateHashSize > 0 ? uint32_t(set.templateHashSize) : 1;
}

// Words of the table that the allocation holds.
uint32_t TableWords(const MoxCacheItemTemplate* t) {
  // With a hash size of 5, one field and no padding, the block is 16 + 20 + 12 = 48 bytes, which
  // gives 8 words: 5 buckets and one entry of 3.
  return t->allocated > kHeaderBytes ? (t->allocated - kHeaderBytes) / 4 : 0;
}

// Unlinks the fields of a list linked through the update link.
void UnlinkFields(MoxCacheFid* first) {
  while (first) {
    MoxCacheFid* next = first->updateLink;
    // A link left set would make BuildTemplateFromCache take the field for one already listed and
    // skip it.
    first->updateLink = nullptr;
    first = next;
  }
}

}  // namespace

// Builds a new template from a list chained through updateLink, in list order. The list is used up
// on every path, failures included, so callers never unlink it after this call.
MoxErr MoxCacheMsg::GenerateTemplate(MoxCacheFid* first, uint32_t count) {
  MoxCache* c = cache_;
  if (c == nullptr || item_ == nullptr || first == nullptr || count == 0) {
    UnlinkFields(first);
    return Done(kBadArg);
  }
  // The old template goes before the room check and the allocation, so a failure further down does
  // not bring it back. Only the argument check above leaves it in place.
  c->FreeTemplate(item_);
  templateHash_ = nullptr;
  const uint32_t hash = HashSize(c->set_);
  const uint64_t padding = uint64_t(c->set_.templatePaddingSize > 0 ? c->set_.templatePaddingSize : 0);
  // Computed in 64 bits so that large counts cannot wrap before the room check. Two fields, a hash
  // size of 5 and padding for 10 entries give 24 + 20 + 120 + 16 = 180 bytes.
  const uint64_t size = uint64_t(count) * 12 + uint64_t(hash) * 4 + padding * 12 + kHeaderBytes;
  if (CacheRoom(size, "build per-item template").code != kOk) {
    UnlinkFields(first);
    return result_;
  }
  // The zero fill matters: a bucket word of 0 means an empty bucket.
  void* block = std::calloc(1, size);
  if (block == nullptr) {
    c->log_->PrintErr(2, 0, "\nUnable to allocate %u bytes to create per-item template.\nSubject=%s\n",
                      unsigned(size), subject_);
    c->errorSeen_ = 1;
    UnlinkFields(first);
    return Done(kNoMemory);
  }
  MoxCacheItemTemplate* t = new (block) MoxCacheItemTemplate{};
  t->allocated = static_cast<uint32_t>(size);
  // Entries start behind the bucket words. As the hash size is at least 1, no entry can have index
  // 0, which leaves 0 free to mean "none" in buckets, links and look-up results.
  t->nextFree = hash;
  t->covered = 0;
  c->AddBytes(int64_t(size));
  c->templateBytes_ += static_cast<uint32_t>(size);
  item_->itemTemplate = t;
  // This pointer goes into the template block, so it has to be set again whenever the block is
  // replaced or moved, as AddExpandToTemplate does after its realloc.
  templateHash_ = reinterpret_cast<char*>(t) + kHeaderBytes;
  MoxCacheFid* f = first;
  for (uint32_t n = 0; f && n < count; ++n) {
    // The next field is read first because the link is cleared before the entry is added.
    MoxCacheFid* next = f->updateLink;
    f->updateLink = nullptr;
    AddFidToTemplate(c->FidIndex(f), f->size);
    f = next;
  }
  // If the list is longer than count, the remaining fields get no entry but still have their links
  // cleared.
  UnlinkFields(f);
  // AddFidToTemplate moves nextFree but not used, so used is settled here. With a hash size of 5
  // and two entries, nextFree is 11 and used is 16 + 44 = 60.
  t->used = kHeaderBytes + 4 * t->nextFree;
  return Done(kOk);
}

// Appends one entry and hands the field the next free stretch of the image. Offsets are running
// sums, so the order of calls must be the order of the slots. With a hash size of 5, fields of 10
// and 6 bytes get entries at words 5 and 8 with offsets 4 and 18, and covered ends at 24.
void MoxCacheMsg::AddFidToTemplate(uint32_t cacheFieldIndex, uint32_t size) {
  if (item_ == nullptr || item_->itemTemplate == nullptr) return;
  MoxCacheItemTemplate* t = item_->itemTemplate;
  uint32_t* table = t->Table();
  const uint32_t hash = HashSize(cache_->set_);
  // An index below the hash size would put the entry on top of the bucket words, so it is refused
  // together with one that runs past the table.
  const uint32_t at = t->nextFree;
  // The entry must fit the allocation; a full table takes no more entries.
  if (uint64_t(at) + kEntryWords > TableWords(t) || at < hash) return;
  table[at] = cacheFieldIndex;
  table[at + 1] = t->covered + 4;
  table[at + 2] = 0;
  // The walk holds the address of the link word, so an empty bucket and the end of a chain are
  // handled by the same store. With a hash size of 5, field indexes 7 and 12 share bucket 2: the
  // first entry, at word 5, is stored in the bucket, and the second, at word 8, in word 7, the
  // link of the first.
  uint32_t* link = &table[cacheFieldIndex % hash];
  for (uint32_t steps = 0; *link != 0 && steps <= at; ++steps) {
    const uint32_t e = *link;
    // A link that leads outside the table is not followed; the new entry's index replaces it.
    if (uint64_t(e) + kEntryWords > TableWords(t)) break;
    link = &table[e + 2];
  }
  *link = at;
  t->nextFree = at + kEntryWords;
  t->covered += size + 4;
}

// Finds the entry and value offset of a field; entry 0 means not found. The offset is not compared
// with the image here, so callers check that offset plus field size stays within imageLength_
// before they use it.
void MoxCacheMsg::GetFidFromTemplate(MoxCacheFid* cacheField, uint32_t& entry, uint32_t& offset) {
  entry = 0;
  offset = 0;
  if (cache_ == nullptr || item_ == nullptr || item_->itemTemplate == nullptr ||
      cacheField == nullptr)
    return;
  const MoxCacheItemTemplate* t = item_->itemTemplate;
  const uint32_t* table = t->Table();
  const uint32_t words = TableWords(t);
  const uint32_t hash = HashSize(cache_->set_);
  // With fewer words than buckets, reading the bucket word could run past the block.
  if (hash > words) return;
  const uint32_t index = cache_->FidIndex(cacheField);
  uint32_t e = table[index % hash];
  // Each entry is visited at most once, even in a damaged chain.
  for (uint32_t steps = 0; e != 0 && steps < words; ++steps) {
    // An index below the hash size points at a bucket word, not at an entry, so the chain is
    // treated as broken and the field as not found.
    if (e < hash || uint64_t(e) + kEntryWords > words) return;
    if (table[e] == index) {
      entry = e;
      offset = table[e + 1];
      return;
    }
    e = table[e + 2];
  }
}

// The sum counts from the image start and includes the 32-bit word before each value, so it is
// also the position at which the next added field's word would go.
uint32_t MoxCacheMsg::GetRecordSize() {
  return item_ && item_->itemTemplate ? item_->itemTemplate->covered : 0;
}

// Lists the fields in the order the cursor meets them. The offsets come out right only if the
// slots follow one another in the image in that same order.
MoxErr MoxCacheMsg::BuildTemplateFromCache() {
  if (cache_ == nullptr || item_ == nullptr) return Done(kBadArg);
  MoxCacheFid* head = nullptr;
  MoxCacheFid* tail = nullptr;
  uint32_t count = 0;
  MoxCacheField f(this);
  for (uint32_t e = f.First(); e == 0; e = f.Next()) {
    MoxCacheFid* fid = f.Fid();
    // A listed field has a non-null link, except the last one, whose link is still null; that is
    // why the tail needs its own test.
    if (fid == tail || fid->updateLink) continue;  // a field met twice keeps its first slot
    (tail ? tail->updateLink : head) = fid;
    tail = fid;
    ++count;
  }
  // With no fields found, head is null and the call returns kBadArg before it touches an existing
  // template.
  return GenerateTemplate(head, count);
}

MoxErr MoxCacheMsg::BuildTemplateFromMsg(MoxMsg* msg) {
  MoxCache* c = cache_;
  if (c == nullptr || item_ == nullptr) return Done(kBadArg);
  if (msg == nullptr) {
    c->log_->PrintErr(2, 0,
                      "\nCould not generate per-item template\nsince initial message is "
                      "invalid\nSubject=%s\n",
                      subject_);
    c->errorSeen_ = 1;
    return Done(kBadArg);
  }
  const uint32_t mapSize = c->pelkFieldMapSize_;
  // At least one byte is requested, since calloc may return null for a size of 0 and that would
  // look like a failed allocation.
  uint8_t* seen = static_cast<uint8_t*>(std::calloc(mapSize ? mapSize : 1, 1));
  if (seen == nullptr) {
    c->log_->PrintErr(2, 0,
                      "\nUnable to allocate %u bytes for duplicated fields map checking.\n"
                      "Subject=%s\n",
                      unsigned(mapSize), subject_);
    c->errorSeen_ = 1;
    return Done(kNoMemory);
  }
  MoxCacheFid* head = nullptr;
  MoxCacheFid* tail = nullptr;
  uint32_t count = 0;
  MoxField& f = *c->Cursor(0, 0);
  for (MoxErr e = f.First(msg); e.code == 0; e = f.Next()) {
    const int32_t id = f.SignedFieldId();
    MoxCacheFid* fid = PelkCacheField(id);
    if (fid == nullptr) {
      c->log_->Trace("BAD_FIELD_DATA",
                     "\nPelk field id %d not found\nin Pelkline data dictionary (strings).\n"
                     "Subject=%s\n",
                     int(id), subject_);
      c->errorSeen_ = 1;
      std::free(seen);
      // GenerateTemplate is not reached on this path, so the fields collected so far must be
      // unlinked here.
      UnlinkFields(head);
      return Done(kBadField);
    }
    // Negative ids are placed behind the largest positive one: with a largest id of 1000, id 7
    // uses slot 7 and id -3 uses slot 1003. A repeated id keeps the place of its first occurrence.
    const uint32_t slot = id > 0 ? uint32_t(id) : uint32_t(c->pelkLargestId_ - id);
    if (slot >= mapSize || seen[slot]) continue;
    seen[slot] = 1;
    (tail ? tail->updateLink : head) = fid;
    tail = fid;
    ++count;
  }
  std::free(seen);
  return GenerateTemplate(head, count);
}

// --- growth

MoxErr MoxCacheMsg::CheckTemplateGrowth(uint32_t growth, uint32_t templateBytes) {
  MoxCache* c = cache_;
  // The limit is inclusive: an image of 1000 bytes may grow by 24 under a maximum of 1024, but not
  // by 25. The 64-bit sum keeps a very large growth from wrapping below the limit.
  if (uint64_t(imageLength_) + growth > c->set_.maxMessageSize) {
    c->log_->PrintErr(2, 0,
                      "\nUnable to expand message since new message\nsize %u would exceed "
                      "maximum message size %u.\nSubject=%s\n",
                      unsigned(uint64_t(imageLength_) + growth), unsigned(c->set_.maxMessageSize),
                      subject_);
    c->errorSeen_ = 1;
    return Done(kLimit);
  }
  return CacheRoom(uint64_t(growth) + templateBytes, "expand message");
}

// Growth of the image and template bytes needed for the expand list.
void MoxCacheMsg::ExpandNeeds(uint32_t& growth, uint32_t& templateBytes) const {
  uint64_t g = 0;
  uint64_t n = 0;
  for (MoxCacheFid* f = expandList_; f; f = f->expandLink) {
    g += uint64_t(f->size) + 4;
    ++n;
  }
  // Totals beyond 32 bits are held at the maximum, so they cannot wrap to a small number and pass
  // the checks. Two fields of 10 and 7 bytes need 14 + 11 = 25 image bytes and 24 template bytes.
  growth = g > UINT32_MAX ? UINT32_MAX : uint32_t(g);
  templateBytes = n * 12 > UINT32_MAX ? UINT32_MAX : uint32_t(n * 12);
}

// Room for templateBytes more bytes of entries, then the entries.
MoxErr MoxCacheMsg::AddExpandToTemplate(uint32_t templateBytes) {
  MoxCache* c = cache_;
  MoxCacheItemTemplate* t = item_->itemTemplate;
  if (t == nullptr) return Done(kBadArg);
  // Padding from an earlier allocation is used up first. A template of 180 bytes with 60 used has
  // 120 free, enough for 10 entries, before it has to be reallocated.
  if (t->allocated - t->used < templateBytes) {
    const uint64_t padding =
        uint64_t(c->set_.templatePaddingSize > 0 ? c->set_.templatePaddingSize : 0) * 12;
    const uint64_t allocated = uint64_t(templateBytes) + t->used + padding;
    // When realloc fails, the old block stays valid and still belongs to the item, so the template
    // remains usable after the error return.
    void* grown = allocated <= UINT32_MAX ? std::realloc(t, allocated) : nullptr;
    if (grown == nullptr) {
      c->log_->PrintErr(2, 0,
                        "\nUnable to reallocate %u bytes\nto expand per-item template.\n"
                        "Subject=%s\n",
                        unsigned(allocated - t->allocated), subject_);
      c->errorSeen_ = 1;
      return Done(kNoMemory);
    }
    t = static_cast<MoxCacheItemTemplate*>(grown);
    // The moved header still holds the old size. It is needed for this difference and for the
    // start of the zero fill, so it may be overwritten only after both.
    const uint32_t added = static_cast<uint32_t>(allocated - t->allocated);
    // realloc leaves the added bytes undefined; clearing them puts them in the same state as those
    // from calloc.
    std::memset(reinterpret_cast<char*>(t) + t->allocated, 0, added);
    t->allocated = static_cast<uint32_t>(allocated);
    c->AddBytes(int64_t(added));
    c->templateBytes_ += added;
    item_->itemTemplate = t;
    templateHash_ = reinterpret_cast<char*>(t) + kHeaderBytes;
  }
  // Each entry added below moves nextFree by 3 words, or 12 bytes, so this keeps used equal to 16
  // + 4 x nextFree.
  t->used += templateBytes;
  for (MoxCacheFid* f = expandList_; f; f = f->expandLink)
    AddFidToTemplate(cache_->FidIndex(f), f->size);
  return Done(kOk);
}

// Grows only the template and tells the caller through growth how many bytes the image needs. The
// image itself is not touched, and growth is already filled in when a limit check fails.
MoxErr MoxCacheMsg::ExpandTemplate(uint32_t& growth) {
  growth = 0;
  if (cache_ == nullptr || item_ == nullptr || item_->itemTemplate == nullptr)
    return Done(kBadArg);
  uint32_t templateBytes = 0;
  ExpandNeeds(growth, templateBytes);
  const MoxErr fits = CheckTemplateGrowth(growth, templateBytes);
  if (fits.code != kOk) return fits;
  return AddExpandToTemplate(templateBytes);
}

// Gives every field of the expand list a slot at the end of the image and an entry in the
// template. The field's updateValue then points at its new slot, which is how the second pass of
// UpdatePelkStrPerItem recognises it.
MoxErr MoxCacheMsg::AddFidsToExistMsgPerItem() {
  MoxCache* c = cache_;
  if (c == nullptr || item_ == nullptr || expandList_ == nullptr || item_->itemTemplate == nullptr)
    return Done(kBadArg);
  uint32_t growth = 0;
  uint32_t templateBytes = 0;
  ExpandNeeds(growth, templateBytes);
  // Every check and allocation comes first, so that a failure leaves the
  // image and the template entries as they were.
  const MoxErr fits = CheckTemplateGrowth(growth, templateBytes);
  if (fits.code != kOk) return fits;
  CacheUnlinkCaller unlinkCaller;
  const uint32_t free = item_->allocated - item_->used;
  if (free < growth) {
    const uint64_t padding = uint64_t(c->set_.msgPaddingSize > 0 ? c->set_.msgPaddingSize : 0);
    // Only the shortfall and the padding are added. With 1000 bytes allocated, 990 used, a growth
    // of 24 and padding of 100, the new size is 1000 + 14 + 100 = 1114.
    const MoxErr grown = GrowItem(uint64_t(item_->allocated) + (growth - free) + padding, unlinkCaller);
    if (grown.code != kOk) return grown;
  }
  // New offsets continue from the template's covered count while the image grows from
  // imageLength_. The two must be equal before this step for the entries to match the new slots;
  // both then rise by the same sum of field size + 4.
  const MoxErr added = AddExpandToTemplate(templateBytes);
  if (added.code != kOk) return added;
  // Computed after the growth step, so that no pointer into the item is held across it.
  char* const oldEnd = imageStart_ + imageLength_;
  std::memset(oldEnd, 0,
              static_cast<size_t>(reinterpret_cast<char*>(item_) + item_->allocated - oldEnd));
  // The length must be raised before the loop, because the range check there would otherwise
  // reject the new slots.
  imageLength_ += growth;
  writePos_ = imageStart_ + imageLength_;
  item_->used += growth;
  const uint32_t mark = c->set_.keepDeltaFids && c->set_.setDeltaFids ? kDeltaBit : 0;
  for (MoxCacheFid* f = expandList_; f; f = f->expandLink) {
    uint32_t entry = 0;
    uint32_t offset = 0;
    GetFidFromTemplate(f, entry, offset);
    // An offset below 4 would leave no room for the field word in front of the value. A field
    // without a usable entry is passed over and its updateValue is not set here.
    if (entry == 0 || offset < 4 || uint64_t(offset) + f->size > imageLength_) continue;
    f->updateValue = imageStart_ + offset;
    SetWord(f->updateValue - 4, c->FidIndex(f) | mark);
  }
  return Done(kOk);
}

// --- updates

void MoxCacheMsg::ReportPerItem(MoxMsg* changes, const char* name, unsigned char written) {
  // The list of changes is optional. A failed append is only traced, so the update of the image
  // goes on.
  if (changes == nullptr || name == nullptr) return;
  if (changes->Append(name, written).code != 0)
    cache_->log_->Trace("MOXMSG_APPEND",
                        "\nCan't apppend to changed fields\nchange ignored.\nField Name=%s\n",
                        name);
}

// Applies one value and returns how much text it consumed, which the caller passes to Advance.
// Where the value is skipped, the parser is moved to the next field here and 0 is returned. With
// ripple set, text is the source of a copy and the parser is left alone. With rerun set, the slot
// comes from updateValue instead of the template.
uint32_t MoxCacheMsg::UpdateOnePelkStrPerItem(const char* text, MoxMsg_pelk* entry,
                                              MoxCacheFid* cacheField, int ripple,
                                              unsigned char& changed, MoxMsg* changes,
                                              unsigned short pelkKind, unsigned char rerun) {
  MoxCache* c = cache_;
  if (c == nullptr || item_ == nullptr || cacheField == nullptr || text == nullptr ||
      c->workArea_ == nullptr)
    return 0;
  MoxPelkParser* parser = MoxPelkParser::In(c->workArea_);
  const uint32_t width = cacheField->size;
  char* value = nullptr;
  if (!rerun) {
    uint32_t at = 0;
    uint32_t offset = 0;
    GetFidFromTemplate(cacheField, at, offset);
    if (at && offset >= 4 && uint64_t(offset) + width <= imageLength_) value = imageStart_ + offset;
    if (value == nullptr) {
      // A ripple target without a slot is dropped quietly: it is neither added to the image nor
      // reported.
      if (ripple) return 0;
      if (c->set_.allowUpdateFidAddition) {
        // The value is not kept. The field is only queued, and the caller reads the message a
        // second time once the slot exists.
        AddFidToExpandList(cacheField);
      } else {
        c->log_->Trace("FIELD_NOT_IN_RECORD",
                       "\nSkipping update %s (%s/%d)\nsince not in initial cached message "
                       "(string).\nSubject=%s\n",
                       entry && entry->acronym ? entry->acronym : "<null name>",
                       MoxMsg::TypeStr(static_cast<MoxMsg_type>(entry ? entry->type : 0)),
                       int(entry ? entry->size : 0), subject_);
        c->errorSeen_ = 1;
      }
      parser->moveToNextRS();
      return 0;
    }
    if (ripple) {
      RippleCopy(value, width, text, moxpelk::RippleSourceWidth(text, width), changed);
      return 0;
    }
    // This must run before ApplyPelkValue, because it copies the old value into the ripple field
    // and the slot is about to be overwritten. Only one step is taken: the ripple field's own
    // ripple entry is not looked at.
    if (entry && entry->ripple != 0 && pelkKind != 0 && pelkKind != 2 && pelkKind != 8) {
      MoxMsg_pelk* rippleEntry = c->PelkDictionaryInUse()->Fid2Pelk(entry->ripple);
      MoxCacheFid* rippleField = PelkCacheField(entry->ripple);
      if (rippleEntry && rippleEntry->acronym && rippleField && rippleField != cacheField) {
        uint32_t rippleAt = 0;
        uint32_t rippleOffset = 0;
        GetFidFromTemplate(rippleField, rippleAt, rippleOffset);
        if (rippleAt && rippleOffset >= 4 &&
            uint64_t(rippleOffset) + rippleField->size <= imageLength_)
          RippleCopy(imageStart_ + rippleOffset, rippleField->size, value, width, changed);
      }
    }
  } else {
    // A null pointer means the field got no new slot, so its text is skipped.
    value = cacheField->updateValue;
    if (value == nullptr) {
      parser->moveToNextRS();
      return 0;
    }
  }
  bool written = false;
  const uint32_t consumed = ApplyPelkValue(value, width, text, PelkValueLength(text), entry, written);
  const bool marks = c->set_.keepDeltaFids && c->set_.setDeltaFids;
  const char* name = entry ? entry->acronym : nullptr;
  if (written || changed) {
    // On a rerun the field word was already written, with its mark, by AddFidsToExistMsgPerItem.
    if (!rerun && marks) SetWord(value - 4, c->FidIndex(cacheField) | kDeltaBit);
    ReportPerItem(changes, name, 1);
  } else {
    ReportPerItem(changes, name, 0);
  }
  return consumed;
}

// Walks the message once to update existing slots. If that queued fields without a slot, it adds
// them to the image and walks the same message again for those fields only.
MoxErr MoxCacheMsg::UpdatePelkStrPerItem(MoxMsg* msg, MoxMsg* changes, unsigned char rerun) {
  MoxCache* c = cache_;
  if (msg == nullptr || c == nullptr || item_ == nullptr || c->workArea_ == nullptr)
    return Done(kBadArg);
  const char* first = reinterpret_cast<const char*>(msg->First());
  if (first == nullptr) {
    c->log_->Trace("BAD_MSG_DATA",
                   "\nData in message has no fields. Ignore insert/update.\nSubject=%s\n",
                   subject_);
    c->errorSeen_ = 1;
    return Done(kOk);
  }
  const char* const end = reinterpret_cast<const char*>(msg->End());
  MoxPelkWalk parser(c->workArea_, first, end);
  MoxPelkDict* dict = c->PelkDictionaryInUse();
  const unsigned short kind = msg->PelkMsgType();
  // The loop runs at most twice, since a pass with a non-zero value returns at its end. A caller
  // that sets rerun gets just the second kind of pass.
  for (unsigned char pass = rerun;; pass = 1) {
    parser->Start(c->workArea_, first, end);
    int id = 0;
    const char* value = nullptr;
    while (parser->parseNextField(&id, &value) && id != 0) {
      MoxMsg_pelk* entry = dict ? dict->Fid2Pelk(id) : nullptr;
      if (entry == nullptr || entry->acronym == nullptr) {
        parser->moveToNextRS();
        continue;
      }
      MoxCacheFid* field = PelkCacheField(id);
      if (field == nullptr) {
        c->log_->Trace("BAD_FIELD_DATA",
                       "\nSkipping update %s (%s/%d)\nsince FID not in Pelkline dictionary "
                       "(string).\nSubject=%s\n",
                       entry->acronym, MoxMsg::TypeStr(static_cast<MoxMsg_type>(entry->type)),
                       int(entry->size), subject_);
        c->errorSeen_ = 1;
        parser->moveToNextRS();
        continue;
      }
      // The first pass has already applied fields that had a slot; without this test they would be
      // applied, and reported, twice.
      if (pass && field->updateValue == nullptr) {
        parser->moveToNextRS();
        continue;
      }
      unsigned char changed = 0;
      parser->Advance(
          UpdateOnePelkStrPerItem(value, entry, field, 0, changed, changes, kind, pass));
    }
    // kFidsAdded is returned only when this call added the fields itself; a pass requested through
    // rerun ends with kOk.
    if (pass || expandList_ == nullptr) return Done(pass && !rerun ? kFidsAdded : kOk);
    const MoxErr added = AddFidsToExistMsgPerItem();
    // Values written to existing slots by the first pass stay in the image when the addition
    // fails.
    if (added.code != kOk) return added;
  }
}

// --- printing

void MoxCacheMsg::PrintTemplate() {
  if (cache_ == nullptr) return;
  MoxLog* log = cache_->log_;
  const MoxCacheItemTemplate* t = item_ ? item_->itemTemplate : nullptr;
  if (t == nullptr) {
    log->Print("\nNo per-item template for this subject.\n");
    return;
  }
  // The previous leader setting is kept so that it can be put back after the table is printed.
  const int leader = log->SetUseLeader(0);
  const uint32_t hash = HashSize(cache_->set_);
  const uint32_t* table = t->Table();
  const uint32_t words = TableWords(t);
  log->Print("\nTemplate Information:\n\n");
  log->Print("Subject=%s\n\n", subject_ ? subject_ : "");
  log->Print("Template size allocated  : %u\n", unsigned(t->allocated));
  log->Print("Template size used       : %u\n", unsigned(t->used));
  log->Print("Hash size                : %u\n", unsigned(hash));
  log->Print("\n");
  log->Print("Template array\n");
  log->Print("   [bucket]   [FID] [offset] [next index]\n");
  bool gap = false;
  for (uint32_t b = 0; b < hash && b < words; ++b) {
    uint32_t e = table[b];
    if (e == 0) {
      // A run of empty buckets prints a single line of dots, however long it is.
      if (!gap) log->Print("   ...\n");
      gap = true;
      continue;
    }
    gap = false;
    bool head = true;
    for (uint32_t steps = 0; e != 0 && steps < words; ++steps) {
      // The same bounds as in GetFidFromTemplate, so printing a damaged chain stops at the bad
      // link instead of reading outside the table.
      if (e < hash || uint64_t(e) + kEntryWords > words) break;
      if (head)
        log->Print("   [%5u]   %5u    %5u      %5u\n", unsigned(b), unsigned(table[e]),
                   unsigned(table[e + 1]), unsigned(table[e + 2]));
      else
        log->Print("             %5u    %5u      %5u\n", unsigned(table[e]),
                   unsigned(table[e + 1]), unsigned(table[e + 2]));
      head = false;
      e = table[e + 2];
    }
  }
  log->SetUseLeader(leader);
}

uint32_t MoxCacheMsg::ApplyPelkAlphanumeric(char* slot, const char* text, int size,
                                            MoxMsg_pelk* entry) {
  return applyPelkAlphanumeric(slot, text, size, entry);
}
