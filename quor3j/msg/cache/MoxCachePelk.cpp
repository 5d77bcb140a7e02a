// The Pelkline side of the cache's dictionary: cache fields of the Pelkline
// field dictionary, the Pelkline field and record maps, field lists built
// from received images and the slot sizes of images without a field list.
#include <cstdlib>
#include <cstring>

#include "mox/MoxLog.h"
#include "msg/MoxMsg.h"
#include "msg/MoxPelkDict.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCache_int.h"
#include "msg/cache/MoxTCG.h"

using namespace moxcache;
using moxcache_int::kMaxRecordSize;
using moxcache_int::kNameMask;
using moxcache_int::PutWord;

namespace {

const char* TypeText(uint8_t type) { return MoxMsg::TypeStr(static_cast<MoxMsg_type>(type)); }

bool Numeric(uint8_t type) { return type == MOXMSG_INT || type == MOXMSG_REAL; }

}  // namespace

// The dictionary cannot change while the cache is active, because cache fields and maps are
// derived from it. The caller's dictionary is copied: an owned copy is assigned in place, so
// pelkDict_ keeps its address, and a pointer that isn't owned is replaced without being deleted.
// Null drops the copy, after which PelkDictionaryInUse falls back to the global dictionary.
MoxErr MoxCache::SetPelkDictionary(const MoxPelkDict* dictionary) {
  if (active_) return Done(kActive);
  if (dictionary == nullptr) {
    if (ownPelkDict_) delete pelkDict_;
    pelkDict_ = nullptr;
    ownPelkDict_ = 0;
    return Done(kOk);
  }
  if (ownPelkDict_) {
    *const_cast<MoxPelkDict*>(pelkDict_) = *dictionary;
  } else {
    pelkDict_ = new MoxPelkDict(*dictionary);
    ownPelkDict_ = 1;
  }
  return Done(kOk);
}

MoxPelkDict* MoxCache::PelkDictionaryInUse() const {
  return pelkDict_ ? const_cast<MoxPelkDict*>(pelkDict_) : MoxMsgP::GetGlobalPelkDictionary();
}

// Walks the dictionary table by position and gives each named entry a cache field through GetFid.
// Dictionary errors are counted rather than returned at once, so one run logs them all and then
// ends with kBadArg; only a null from GetFid stops the walk. Without a usable table the loop does
// not run, and the result is still kOk if adding the name succeeds.
MoxErr MoxCache::BuildPelkFidArray() {
  MoxPelkDict* dict = PelkDictionaryInUse();
  MoxMsg_pelk* table = nullptr;
  uint16_t numFids = 0;
  uint16_t posFids = 0;
  if (dict == nullptr || dict->GetPelkDictionary(table, numFids, posFids) != 0) table = nullptr;
  pelkCount_ = table ? numFids : 0;
  uint32_t errors = 0;
  for (uint32_t pos = 0; table && pos <= numFids; ++pos) {
    const MoxMsg_pelk& e = table[pos];
    if (e.acronym == nullptr) continue;
    // The table holds the positive ids first, at their own position, then the negative ones. With
    // posFids 100, position 100 is id 100, position 101 is id -1 and position 105 is id -5. This
    // is also why the loop includes position numFids itself.
    const int32_t id = pos <= posFids ? int32_t(pos) : int32_t(posFids) - int32_t(pos);
    uint8_t type = e.type;
    uint8_t hintType = 0;
    uint32_t size = e.size;
    uint32_t hintSize = 0;
    if (set_.pelkAsString) {
      type = MOXMSG_STRING;
      // Only an extended entry with a long name gives a text width. Otherwise integers get 15
      // bytes and reals 17, strings keep their own size, and other types are an error because no
      // text width can be derived for them.
      const MoxMsg_mextra* x = dict->Fid2Mextra(id);
      if (x && x->longName) {
        size = x->stringSize;
      } else if (e.type == MOXMSG_INT) {
        size = 15;
      } else if (e.type == MOXMSG_REAL) {
        size = 17;
      } else if (e.type != MOXMSG_STRING) {
        log_->PrintErr(2, 0,
                       "\nPelkline dictionary is not full version.\n Cannot have cache with "
                       "PELK_AS_STRING set.\n Entry=%s\n",
                       e.acronym);
        ++errors;
        continue;
      }
    } else if (Numeric(e.type)) {
      // A binary number gets one hint byte after its value, which PelkBinNumber fills from the
      // field's hint.
      hintType = MOXMSG_UINT;
      hintSize = 1;
    }
    MoxCacheFid* f = GetFid(0, e.acronym, type, hintType, size, hintSize, 1, 0);
    if (f == nullptr) return result_;
    // A pelkId of 0 means the field has no id yet. Two entries may share one cache field only if
    // they agree on the id; on a conflict the error is counted and the later id is the one stored.
    if (f->pelkId != 0 && f->pelkId != id) {
      log_->PrintErr(2, 0,
                     "\nDuplicate appendix_a entries have different FIDs.\n  Entry=%s/%s/%d has "
                     "both FIDs %d and %d\n",
                     e.acronym, TypeText(type), int(size), int(f->pelkId), int(id));
      ++errors;
    }
    f->pelkId = static_cast<int16_t>(id);
  }
  // The outcome is held in built while AddName runs, because running out of memory there takes
  // precedence over dictionary errors.
  const MoxErr built = moxcache::Result(errors ? kBadArg : kOk);
  pelkName_ = AddName("<Pelkline>");
  if (result_.code == kNoMemory) return result_;
  return Done(built);
}

namespace {

// Grows a map of rid indexes to hold index; a fresh map starts zeroed.
bool GrowMap(uint32_t*& map, uint32_t& size, uint32_t index) {
  // A map never shrinks. With size 3 and index 7 it grows to 8 entries, and entries 3 to 7 are
  // zeroed, 0 meaning "no record". If realloc fails, the old map and size are left as they were
  // and remain valid.
  if (index < size) return true;
  const uint64_t newSize = uint64_t(index) + 1;
  uint32_t* grown = static_cast<uint32_t*>(std::realloc(map, newSize * sizeof(uint32_t)));
  if (grown == nullptr) return false;
  std::memset(grown + size, 0, (newSize - size) * sizeof(uint32_t));
  map = grown;
  size = static_cast<uint32_t>(newSize);
  return true;
}

}  // namespace

// Rebuilds the lookup tables from fids_ and rids_. The field map goes from dictionary id to cache
// field index, and the two record maps go from positive or negated negative record number to rid
// index. Index 0 stands for "none" in all three, which is why both tables are scanned from 1. A
// field id defined twice is logged and keeps its first field; the maps are still completed before
// kBadArg is returned.
MoxErr MoxCache::BuildPelkMaps() {
  int32_t largest = 0;
  int32_t smallest = 0;
  bool any = false;
  for (uint32_t i = 1; i < fidUsed_; ++i) {
    const int32_t id = fids_[i].pelkId;
    if (id == 0) continue;
    any = true;
    if (id > largest) largest = id;
    if (id < smallest) smallest = id;
  }
  std::free(pelkFieldMap_);
  // The duplicate map has one byte for each field map entry, so it goes with the old field map.
  // BuildPelkRidFlist allocates it again at the new size when it is next needed.
  std::free(pelkDuplicateMap_);
  pelkFieldMap_ = nullptr;
  pelkDuplicateMap_ = nullptr;
  pelkFieldMapSize_ = 0;
  pelkLargestId_ = largest;
  bool duplicate = false;
  if (any) {
    // Positive ids sit at their own index and negative ones follow the largest. With largest 100
    // and smallest -5 the size is 106: id -1 is at 101 and id -5 at 105. Index 0 stays empty,
    // since id 0 means "no id".
    const uint32_t size = uint32_t(largest - smallest + 1);
    pelkFieldMap_ = static_cast<uint32_t*>(std::calloc(size, sizeof(uint32_t)));
    if (pelkFieldMap_ == nullptr) return Done(kNoMemory);
    pelkFieldMapSize_ = size;
    for (uint32_t i = 1; i < fidUsed_; ++i) {
      const int32_t id = fids_[i].pelkId;
      if (id == 0) continue;
      const uint32_t index = id > 0 ? uint32_t(id) : uint32_t(largest - id);
      if (pelkFieldMap_[index]) {
        log_->PrintErr(2, 0, "\nPelk field id (%d,%s) is multiply defined.\n", int(id),
                       names_ + fids_[i].name);
        duplicate = true;
        continue;
      }
      pelkFieldMap_[index] = i;
    }
  }
  std::free(pelkPosRecordMap_);
  std::free(pelkNegRecordMap_);
  pelkPosRecordMap_ = pelkNegRecordMap_ = nullptr;
  pelkPosRecordMapSize_ = pelkNegRecordMapSize_ = 0;
  for (uint32_t i = 1; i < ridUsed_; ++i) {
    if ((rids_[i].kindName >> 30) != kKindPelk || rids_[i].recordId == 0) continue;
    const int32_t n = rids_[i].recordId;
    // The references pick the map and its size together by sign, so GrowMap updates the matching
    // pair of members.
    uint32_t*& map = n > 0 ? pelkPosRecordMap_ : pelkNegRecordMap_;
    uint32_t& size = n > 0 ? pelkPosRecordMapSize_ : pelkNegRecordMapSize_;
    const uint32_t index = uint32_t(n > 0 ? n : -n);
    if (!GrowMap(map, size, index)) {
      log_->PrintErr(2, 0, "\nUnable to allocate %u bytes for Pelkline RID mapping array.\n",
                     unsigned((uint64_t(index) + 1) * sizeof(uint32_t)));
      errorSeen_ = 1;
      return Done(kNoMemory);
    }
    // When two records carry the same number, the first in rids_ is the one found; this is not
    // reported.
    if (map[index] == 0) map[index] = i;
  }
  return Done(duplicate ? kBadArg : kOk);
}

// Returns 0 for an unknown number, for number 0, and for a map entry that lies beyond the records
// in use. Callers must test for 0 before indexing rids_, since entry 0 is reserved.
uint32_t MoxCache::PelkRecord(int32_t n) const {
  uint32_t index = 0;
  if (n > 0 && uint32_t(n) < pelkPosRecordMapSize_) index = pelkPosRecordMap_[n];
  // The negation is done in 64 bits so that the lowest int32_t does not overflow; the plain -n is
  // reached only after the range check has passed.
  if (n < 0 && uint32_t(-int64_t(n)) < pelkNegRecordMapSize_) index = pelkNegRecordMap_[-n];
  return index < ridUsed_ ? index : 0;
}

// Chooses the record that describes the message's layout. An enabled TCG decides alone; otherwise
// a message without field-list number may use a static template, and one with a number uses the
// known record or, with pelkWithFlist, has one built from its fields. A null return does not by
// itself mean failure: where no template or field list is configured, the result stays kOk. The
// pointer refers into rids_, which BuildPelkRidArray may move when it adds a record.
MoxCacheRid* MoxCache::GetPelkRid(char* subject, MoxMsg* msg, MoxCacheMsg*) {
  Done(kOk);
  if (msg == nullptr) return nullptr;
  if (tcg_ != nullptr && tcg_->Enabled()) {
    // The item is kept as the KForm record its field list names.
    int32_t used = 0;
    MoxCacheRid* record = tcg_->GetKFormTemplate(msg, used);
    if (record == nullptr) {
      log_->Trace("BAD_MSG_DATA",
                  "\nTCG could not find QUOR record for\nPelkline FIELD_LIST_NO %d.\nSubject=%s\n",
                  int(used), subject ? subject : "<null>");
      Done(kBadArg);
    }
    return record;
  }
  const int32_t number = msg->PelkFieldList();
  if (number == 0) {
    if (!set_.staticPelkTemplates) return nullptr;
    MoxCacheRid* record = StaticPelkTemplate(subject, msg);
    if (record && record->updateMap == nullptr) BuildFidToFlistMap(record);
    return record;
  }
  MoxCacheRid* record = nullptr;
  if (const uint32_t index = PelkRecord(number)) record = &rids_[index];
  if (record == nullptr) {
    if (!set_.pelkWithFlist) return nullptr;
    record = BuildPelkRidArray(subject, msg, number, 0);
    if (record == nullptr) return nullptr;
  }
  // The update map is built on first use. A newly built record arrives here with a null map too,
  // because its entry was zeroed.
  if (record->updateMap == nullptr) BuildFidToFlistMap(record);
  return record;
}

// A configured template for a Pelkline message without field-list number:
// the message's REC_TYPE (with USE_REC_TYPE_FROM_DATA), else its template
// id, else DEFAULT_FLIST_NUMBER. The message takes the template's number.
MoxCacheRid* MoxCache::StaticPelkTemplate(char* subject, MoxMsg* msg) {
  int32_t number = 0;
  MoxField f;
  long long recType = 0;
  if (set_.useRecType && msg->Get("REC_TYPE", f).code == 0 &&
      (f.Type() == MOXMSG_INT || f.Type() == MOXMSG_UINT) && f.Convert(recType).code == 0) {
    // The range is checked before narrowing; otherwise a value such as 4294967301 would become 5
    // and could select an unrelated record. An unknown REC_TYPE only traces and returns null, and
    // neither the template id nor the default number is tried after it.
    const uint32_t index = recType >= -32768 && recType <= 32767 ? PelkRecord(int32_t(recType)) : 0;
    if (index == 0) {
      log_->Trace("BAD_RECORD",
                  "Pelk message for subject %s\n  contains REC_TYPE value of %d which is "
                  "invalid.\nStatic templates for this item will not be used.\n",
                  subject ? subject : "<null>", int(recType));
      return nullptr;
    }
    number = int32_t(recType);
  } else if (msg->PelkTemplateId() != 0) {
    number = msg->PelkTemplateId();
    // Unlike a bad REC_TYPE, an unknown template id or default number sets kBadArg, so the caller
    // can tell it from "no template applies".
    if (PelkRecord(number) == 0) {
      log_->PrintErr(2, 0, "No Pelkline record template exists for Template ID of %d \n", number);
      Done(kBadArg);
      return nullptr;
    }
  } else {
    number = set_.defaultFlistNo;
    if (number == 0) return nullptr;
    if (PelkRecord(number) == 0) {
      log_->PrintErr(2, 0, "No Pelkline record template exists for DEFAULT_FLIST_NUMBER %d \n",
                     number);
      Done(kBadArg);
      return nullptr;
    }
  }
  // The lookup cannot give 0 here, since each branch above has returned if its number had no
  // record.
  MoxCacheRid* record = &rids_[PelkRecord(number)];
  record->headerWord = 32767;
  msg->SetPelkFieldList(record->recordId);
  return record;
}

// Makes room in rids_ and in the record map first, then fills the next unused entry. The entry
// counts as used, and the map points to it, only after its field list has been built, so a failure
// leaves the existing records as they were and the entry is reused by the next call. The number
// must fit the 16-bit recordId, and 0 is refused because it means "no field list".
MoxCacheRid* MoxCache::BuildPelkRidArray(char* subject, MoxMsg* msg, int32_t number,
                                         unsigned char isTemplate) {
  Done(kOk);
  if (msg == nullptr || number == 0 || number < -32768 || number > 32767) {
    Done(kBadArg);
    return nullptr;
  }
  if (tablesHeld_) {
    // No new record while a callback runs in the middle of a merge.
    Done(kLimit);
    return nullptr;
  }
  if (ridUsed_ + 1 > ridCap_ || ridUsed_ == 0) {
    // Entry 0 stays reserved.
    const uint64_t incr = uint64_t(set_.ridArrayIncr > 0 ? set_.ridArrayIncr : 1);
    // A first allocation gets one extra entry for the reserved index 0: with an increment of 10
    // the capacity becomes 11, leaving 10 for records.
    const uint64_t newCap = uint64_t(ridCap_) + incr + (ridCap_ == 0 ? 1 : 0);
    MoxCacheRid* grown = static_cast<MoxCacheRid*>(std::realloc(rids_, newCap * sizeof(MoxCacheRid)));
    if (grown == nullptr) {
      log_->PrintErr(2, 0, "\nUnable to reallocate memory for\nPelkline rid_array/flist_array\n");
      Done(kNoMemory);
      return nullptr;
    }
    std::memset(grown + ridCap_, 0, (newCap - ridCap_) * sizeof(MoxCacheRid));
    AddBytes(int64_t((newCap - ridCap_) * sizeof(MoxCacheRid)));
    rids_ = grown;
    ridCap_ = static_cast<uint32_t>(newCap);
    if (ridUsed_ == 0) ridUsed_ = 1;
  }
  uint32_t*& map = number > 0 ? pelkPosRecordMap_ : pelkNegRecordMap_;
  uint32_t& mapSize = number > 0 ? pelkPosRecordMapSize_ : pelkNegRecordMapSize_;
  const uint32_t slot = uint32_t(number > 0 ? number : -number);
  const uint32_t before = mapSize;
  if (!GrowMap(map, mapSize, slot)) {
    log_->PrintErr(2, 0, "\nUnable to reallocate memory for\nPelkline RID mapping array\n");
    Done(kNoMemory);
    return nullptr;
  }
  AddBytes(int64_t(mapSize - before) * int64_t(sizeof(uint32_t)));
  MoxCacheRid* record = &rids_[ridUsed_];
  std::memset(record, 0, sizeof *record);
  if (BuildPelkRidFlist(subject, msg, record).code != kOk) return nullptr;
  // The number is stored after the field list is built, because BuildPelkRidFlist resets recordId
  // to 0.
  record->recordId = static_cast<int16_t>(number);
  record->flags = isTemplate ? 0x8000 : 0;
  map[slot] = ridUsed_;
  ++ridUsed_;
  return record;
}

// Builds the record's field list in two passes over the message: the first counts distinct known
// fields so that flists_ can grow once, the second lays them out. The duplicate map must be all
// zero between calls. The second pass clears each mark it meets, and the error exits after marking
// clear the whole map; a mark left behind would hide that field from the next count.
MoxErr MoxCache::BuildPelkRidFlist(char* subject, MoxMsg* msg, MoxCacheRid* record) {
  const char* s = subject ? subject : "<null>";
  if (pelkDuplicateMap_ == nullptr && pelkFieldMapSize_) {
    pelkDuplicateMap_ = static_cast<uint8_t*>(std::calloc(pelkFieldMapSize_, 1));
    if (pelkDuplicateMap_ == nullptr) {
      log_->PrintErr(2, 0,
                     "\nUnable to allocate %u bytes for duplicated fields map checking.\n"
                     "Subject=%s\n",
                     unsigned(pelkFieldMapSize_), s);
      errorSeen_ = 1;
      return Done(kNoMemory);
    }
  }
  auto mapIndex = [this](int32_t id) -> int64_t {
    // Indexes above the largest id belong to negative ids, so a larger id must be refused first:
    // with largest 100, id 101 would otherwise land on the entry of id -1. An empty field map
    // fails the size test below, so neither map is read when it is missing.
    if (id > pelkLargestId_) return -1;
    const int64_t index = id >= 0 ? int64_t(id) : int64_t(pelkLargestId_) - id;
    if (index >= int64_t(pelkFieldMapSize_) || pelkFieldMap_[index] == 0 ||
        pelkFieldMap_[index] >= fidUsed_)
      return -1;
    return index;
  };
  // First pass: each known field marked once.
  uint32_t count = 0;
  MoxField& f = *Cursor(0, 0);
  for (MoxErr e = f.First(msg); e.code == 0; e = f.Next()) {
    const int64_t index = mapIndex(f.SignedFieldId());
    if (index < 0 || pelkDuplicateMap_[index]) continue;
    pelkDuplicateMap_[index] = 1;
    ++count;
  }
  const uint32_t padding = uint32_t(set_.pelkFlistPadding > 0 ? set_.pelkFlistPadding : 0);
  const uint64_t need = uint64_t(count) + padding;
  // The extra 1 covers the reserved entry 0 on first use. Growing from capacity 0 with need 12 and
  // increment 5 gives 13 entries, so the list takes 1 to 12.
  if (uint64_t(flistUsed_) + need + 1 > flistCap_) {
    if (tablesHeld_) {
      if (pelkDuplicateMap_) std::memset(pelkDuplicateMap_, 0, pelkFieldMapSize_);
      return Done(kLimit);
    }
    const uint64_t incr = uint64_t(set_.flistArrayIncr > 0 ? set_.flistArrayIncr : 1);
    const uint64_t newCap = uint64_t(flistCap_) + (need > incr ? need : incr) + 1;
    MoxCacheFlist* grown =
        newCap <= UINT32_MAX
            ? static_cast<MoxCacheFlist*>(std::realloc(flists_, newCap * sizeof(MoxCacheFlist)))
            : nullptr;
    if (grown == nullptr) {
      log_->PrintErr(2, 0, "\nUnable to reallocate memory for\nPelkline rid_array/flist_array\n");
      if (pelkDuplicateMap_) std::memset(pelkDuplicateMap_, 0, pelkFieldMapSize_);
      return Done(kNoMemory);
    }
    std::memset(grown + flistCap_, 0, (newCap - flistCap_) * sizeof(MoxCacheFlist));
    AddBytes(int64_t((newCap - flistCap_) * sizeof(MoxCacheFlist)));
    flists_ = grown;
    flistCap_ = static_cast<uint32_t>(newCap);
    if (flistUsed_ == 0) flistUsed_ = 1;
  }
  record->kindName = (kKindPelk << 30) | (pelkName_ & kNameMask);
  record->size = 0;
  record->count = 0;
  record->first = flistUsed_;
  record->headerWord = 32767;
  record->largestFid = 0;
  record->recordId = 0;
  record->flistPadding = static_cast<int16_t>(padding);
  // Second pass in message order: a marked field is taken once, unmarked.
  uint32_t size = 0;
  bool overflow = false;
  for (MoxErr e = f.First(msg); e.code == 0; e = f.Next()) {
    const int64_t index = mapIndex(f.SignedFieldId());
    if (index < 0 || !pelkDuplicateMap_[index]) continue;
    pelkDuplicateMap_[index] = 0;
    // After an overflow the loop still runs to the end, only to clear the remaining marks. The
    // record keeps the fields that fitted, and flistOverflow_ shows that some were left out.
    if (overflow) continue;
    const uint32_t fid = pelkFieldMap_[index];
    const MoxCacheFid& cf = fids_[fid];
    // Each slot takes an optional delta byte, the value and its hint. With delta bytes kept, an
    // 8-byte value with a 1-byte hint takes 10 bytes, so the next field starts at offset 10. The
    // sum is tested in 64 bits before offset and size are narrowed to 16.
    const uint64_t grown =
        uint64_t(size) + (set_.keepDeltaFids ? 1 : 0) + cf.size + cf.hintSize;
    if (grown > kMaxRecordSize) {
      flistOverflow_ = 1;
      log_->PrintErr(2, 0,
                     "\nUnable to insert new fid into Pelkline\nrid_array/flist_array exceed size\n"
                     "maximum of 65535 bytes.\nSubject=%s\n",
                     s);
      overflow = true;
      continue;
    }
    MoxCacheFlist& entry = flists_[flistUsed_ + record->count];
    entry.fid = static_cast<uint16_t>(fid);
    entry.offset = static_cast<uint16_t>(size);
    size = static_cast<uint32_t>(grown);
    ++record->count;
    if (fid > record->largestFid) record->largestFid = static_cast<uint16_t>(fid);
  }
  record->size = static_cast<uint16_t>(size);
  // The padding entries are reserved directly behind the record's own, so the next record's list
  // starts after them.
  flistUsed_ += record->count + padding;
  return Done(kOk);
}

// The slot of a field is always its cache field's width: the dictionary's
// size may differ (a cache restored from a file, a dictionary changed since),
// and a field without derived text size still takes its text slot.
uint64_t MoxCache::PackSizePelkStr(MoxMsg* msg) { return PackSizePelk(msg); }

uint64_t MoxCache::PackSizePelkBin(MoxMsg* msg) { return PackSizePelk(msg); }

// Adds up what AppendPelk needs: a 4-byte index word, the value slot and the hint for each known
// field. A value of 8 with a hint of 1 counts 13. A repeated field is counted each time although
// AppendPelk gives it one slot, so the total can exceed what is written. Unknown fields add
// nothing.
uint64_t MoxCache::PackSizePelk(MoxMsg* msg) {
  uint64_t total = 0;
  if (msg == nullptr) return 0;
  MoxField& f = *Cursor(0, 0);
  f.SetNamesOnly(true);
  for (MoxErr e = f.First(msg); e.code == 0; e = f.Next()) {
    const uint32_t index = PelkFid(f.SignedFieldId());
    if (index == 0) continue;
    const MoxCacheFid& cf = fids_[index];
    total += 4 + uint64_t(cf.size) + cf.hintSize;
  }
  f.SetNamesOnly(false);
  return total;
}

// --- binary Pelkline slot images

void MoxCacheMsg::reportCacheError(const char* text, const MoxMsg_pelk* entry,
                                   const char* traceName) {
  MoxLog* log = cache_->log_;
  if (log->TraceIsEnabled(traceName))
    log->Trace(traceName, "\nPelkline caching error for\n Subject: %s\n Fid Name: %s\n Error: %s\n",
               subject_ ? subject_ : "<null>", entry && entry->acronym ? entry->acronym : "<null>",
               text);
  cache_->errorSeen_ = 1;
}

namespace {

// Writes the low size bytes of v, highest first: 0x0102 in 4 bytes becomes 00 00 01 02. The size
// must not exceed 8, or the shift would pass the width of v.
void PutBigEndian(char* at, uint64_t v, uint32_t size) {
  for (uint32_t i = 0; i < size; ++i) at[i] = static_cast<char>(v >> (8 * (size - 1 - i)));
}

uint8_t FirstHintByte(const MoxField& f) {
  const void* hint = f.HintSize() ? f.HintValue() : nullptr;
  return hint ? *static_cast<const uint8_t*>(hint) : 0;
}

}  // namespace

// Writes a number and its hint to out in big-endian order. The field's type must equal the slot's
// exactly; integers and reals are not converted into each other. A refusal happens before out is
// touched, sets errorSeen_ even when tracing is off, and returns false. The out buffer needs up to
// 16 bytes, 8 for the value and 8 for the hint. A non-null mismatch is a format taking name, type
// text, size and subject.
bool MoxCacheMsg::PelkBinNumber(const MoxCacheFid* fid, MoxField& f, char* out,
                                const char* mismatch) {
  MoxCache* c = cache_;
  const char* s = subject_ ? subject_ : "<null>";
  const MoxMsg_type type = f.Type();
  const uint32_t width = fid->size;
  auto refuse = [&]() {
    if (c->log_->TraceIsEnabled("BAD_MSG_DATA")) {
      if (mismatch == nullptr)
        c->log_->Trace("BAD_MSG_DATA",
                       "\nCan't apply Pelk field id %d\nsince mismatch type with Pelkline data "
                       "dictionary (binary).\nSubject=%s\n",
                       int(f.SignedFieldId()), s);
      else
        c->log_->Trace("BAD_MSG_DATA", mismatch, f.Name() ? f.Name() : "<null name>",
                       MoxMsg::TypeStr(type), int(f.Size()), s);
    }
    c->errorSeen_ = 1;
    return false;
  };
  // Numbers take 1 to 8 bytes; a wider slot cannot hold one.
  if (width == 0 || width > 8 || fid->hintSize > 8) return refuse();
  if (fid->type == MOXMSG_INT) {
    long long v = 0;
    if (type != MOXMSG_INT || f.Convert(v).code != 0) return refuse();
    // An 8-byte slot holds every value, and the shifts below would not be valid for it. In 2 bytes
    // the range is -32768 to 32767, so 40000 is stored as 0x9C40 and traced as -25536. The loss is
    // only reported; the cut value is still written.
    if (width < 8) {
      const long long bound = 1LL << (8 * width - 1);
      if (v < -bound || v >= bound) {
        // The low bytes, read back as a signed number of the slot's width.
        const uint64_t low = static_cast<uint64_t>(v) & ((uint64_t(1) << (8 * width)) - 1);
        const int64_t cut = static_cast<int64_t>(low << (64 - 8 * width)) >> (64 - 8 * width);
        c->log_->Trace("BAD_MSG_DATA",
                       "\nLoss of data precision from (%lld) to (%d)\nSubject=%s, field=%s (fid "
                       "%d)\nCache size = %d, Update size = %d\n",
                       v, static_cast<int32_t>(cut), s, c->names_ + fid->name,
                       int(c->FidIndex(fid)), int(fid->size), int(f.Size()));
      }
    }
    PutBigEndian(out, static_cast<uint64_t>(v), width);
  } else if (fid->type == MOXMSG_REAL) {
    double d = 0;
    if (type != MOXMSG_REAL || f.Convert(d).code != 0) return refuse();
    if (width == 8) {
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      PutBigEndian(out, bits, 8);
    } else if (width == 4) {
      const float narrow = static_cast<float>(d);
      uint32_t bits;
      std::memcpy(&bits, &narrow, sizeof bits);
      PutBigEndian(out, bits, 4);
    } else {
      return refuse();
    }
  } else {
    return refuse();
  }
  // Only the first byte of the field's hint is kept. The rest of the hint area is zeroed, and a
  // field without hint gives 0.
  if (fid->hintSize) {
    std::memset(out + width, 0, fid->hintSize);
    out[width] = static_cast<char>(FirstHintByte(f));
  }
  return true;
}

// The bytes of a text or byte value that fit its slot from offset (below
// the slot's size); a value cut to fit is reported.
uint32_t MoxCacheMsg::PelkBytesAt(const MoxCacheFid* fid, MoxField& f, uint32_t offset) {
  const uint32_t length = f.Value() ? f.Size() : 0;
  // The sum is 64-bit so that a large offset or length cannot wrap. For a 10-byte slot, offset 8
  // and length 5 give 2 bytes and a truncation report.
  if (uint64_t(offset) + length <= fid->size) return length;
  reportCacheError("Data went beyond end of field, causing truncation.",
                   cache_->PelkDictionaryInUse()->Fid2Pelk(f.SignedFieldId()), "REPORT_TRUNCATE");
  return fid->size - offset;
}

// The first value for a slot starts from zeros; a repeated one is laid over what is there, so
// partial texts can build up by offset. An offset past the slot writes nothing more. A text that
// fills the slot exactly has no closing NUL, so readers must stop at the slot's size.
void MoxCacheMsg::PutPelkText(const MoxCacheFid* fid, MoxField& f, char* slot, bool first) {
  const uint32_t offset = f.Offset();
  if (first) std::memset(slot, 0, fid->size);
  if (offset >= fid->size) return;
  const uint32_t length = PelkBytesAt(fid, f, offset);
  if (length) std::memcpy(slot + offset, f.Value(), length);
  // A whole text shorter than its slot ends with a NUL; so does the slot.
  if (f.Type() != MOXMSG_PARTIAL && offset + length < fid->size) {
    slot[offset + length] = 0;
    slot[fid->size - 1] = 0;
  }
}

// Stores a value in binary form. A number is first built in a local buffer, so a refused one
// leaves the slot as it was, including an earlier value of a repeated field.
bool MoxCacheMsg::PutPelkBin(const MoxCacheFid* fid, MoxField& f, char* slot) {
  const MoxMsg_type type = f.Type();
  if (fid->type == MOXMSG_INT || fid->type == MOXMSG_REAL) {
    char bytes[16];
    if (!PelkBinNumber(fid, f, bytes, nullptr)) return false;
    std::memcpy(slot, bytes, fid->size + fid->hintSize);
    return true;
  }
  if (type == MOXMSG_INT || type == MOXMSG_REAL) {
    char unused[16];
    return PelkBinNumber(fid, f, unused, nullptr);  // traces the mismatch
  }
  // Text or bytes at the field's offset, cut to the slot, zeros after them.
  const uint32_t offset = f.Offset();
  // An offset past the slot clears the whole slot here, whereas PutPelkText leaves the earlier
  // content in place.
  if (offset >= fid->size) {
    std::memset(slot, 0, fid->size);
    return true;
  }
  const uint32_t length = PelkBytesAt(fid, f, offset);
  if (length) std::memcpy(slot + offset, f.Value(), length);
  // Bytes before the offset are kept and those after the value are cleared. In a 10-byte slot, 3
  // bytes at offset 4 fill 4 to 6, zero 7 to 9 and leave 0 to 3, so parts must arrive in ascending
  // offset order to build up.
  std::memset(slot + offset + length, 0, fid->size - offset - length);
  return true;
}

MoxErr MoxCacheMsg::AppendPelkStr(MoxMsg* msg) { return AppendPelk(msg, true); }

MoxErr MoxCacheMsg::AppendPelkBin(MoxMsg* msg) { return AppendPelk(msg, false); }

// Appends one slot for each distinct field at writePos_. While it runs, a field's updateValue
// points to its slot so that repeats find it, and the used fields are chained through updateLink.
// An unknown field or a lack of room ends the loop, but slots already written stay. Errors leave
// by break, not return, because the cursor setting and those pointers must be reset below.
MoxErr MoxCacheMsg::AppendPelk(MoxMsg* msg, bool text) {
  if (cache_ == nullptr || item_ == nullptr) return Done(kBadArg);
  if (msg == nullptr) return Done(kOk);
  MoxCache* c = cache_;
  c->Done(kOk);
  Done(kOk);
  if (text) {
    // The dictionary's table as it is now.
    MoxMsg_pelk* table = nullptr;
    uint16_t count = 0, positive = 0;
    if (MoxPelkDict* dict = c->PelkDictionaryInUse()) dict->GetPelkDictionary(table, count, positive);
  }
  // The delta bit is merged into the index word, and only when both delta settings are on.
  const uint32_t mark = c->set_.keepDeltaFids && c->set_.setDeltaFids ? kDeltaBit : 0;
  char* const end = imageStart_ + imageLength_;
  MoxCacheFid* touched = nullptr;
  MoxField& f = *c->Cursor(1, 0);
  f.SetRawText(text);
  for (MoxErr e = f.First(msg); e.code == 0; e = f.Next()) {
    const int32_t id = f.SignedFieldId();
    const uint32_t index = c->PelkFid(id);
    if (index == 0) {
      if (text)
        c->log_->Trace("BAD_FIELD_DATA",
                       "\nPelk field id %d not found\nin Pelkline data dictionary (strings).\n"
                       "Subject=%s\n",
                       int(id), subject_ ? subject_ : "<null>");
      else
        c->log_->Trace("BAD_MSG_DATA",
                       "\nPelk field id %d not found\nin Pelkline data dictionary (binary).\n"
                       "Subject=%s\n",
                       int(id), subject_ ? subject_ : "<null>");
      c->errorSeen_ = 1;
      c->Done(kBadField);
      Done(kBadField);
      break;
    }
    MoxCacheFid* fid = &c->fids_[index];
    if (fid->updateValue) {
      // A repeated field goes into the slot of its first occurrence.
      if (text)
        PutPelkText(fid, f, fid->updateValue, false);
      else
        PutPelkBin(fid, f, fid->updateValue);
      continue;
    }
    const uint64_t width = uint64_t(fid->size) + fid->hintSize;
    // The index word and the full slot must fit before anything is written, so the image never
    // ends in a partial slot.
    if (4 + width > uint64_t(end - writePos_)) {
      c->errorSeen_ = 1;
      c->Done(kBadArg);
      Done(kBadArg);
      break;
    }
    PutWord(writePos_, index | mark);
    fid->updateValue = writePos_;
    // The chain lets the cleanup visit only the fields this message touched instead of the whole
    // field table.
    fid->updateLink = touched;
    touched = fid;
    // A refused value still takes its whole slot, left empty.
    std::memset(writePos_, 0, width);
    if (text)
      PutPelkText(fid, f, writePos_, true);
    else
      PutPelkBin(fid, f, writePos_);
    writePos_ += width;
  }
  f.SetRawText(false);
  // The link is read before it is cleared. A pointer left behind would make the next message write
  // into this item's slot instead of appending its own.
  while (touched) {
    MoxCacheFid* next = touched->updateLink;
    touched->updateValue = nullptr;
    touched->updateLink = nullptr;
    touched = next;
  }
  const uint64_t written = uint64_t(writePos_ - reinterpret_cast<char*>(item_));
  // The lengths are only ever reduced, to drop space reserved but not filled. The two differ in
  // origin: used counts from the start of the item, imageLength_ from the start of the image.
  if (written < item_->used) {
    item_->used = static_cast<uint32_t>(written);
    imageLength_ = static_cast<uint32_t>(writePos_ - imageStart_);
  }
  return result_;
}
