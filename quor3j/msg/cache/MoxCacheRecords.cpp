// Record layouts of the cache: the KForm fields of the data dictionary, the
// records of the records file with their field lists, the maps from KForm
// field ids and CLASS_IDs, and the choice of a record for a message.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "mox/MoxCfile.h"
#include "mox/MoxLog.h"
#include "msg/MoxDataDict.h"
#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCache_int.h"

using namespace moxcache;

namespace {

using moxcache_int::kMaxRecordSize;
using moxcache_int::kNameMask;
using moxcache_int::kRidKForm;

// What a dictionary entry becomes in a slot. In a record the field takes size plus hintSize bytes,
// and one more when marks are kept.
struct KFormShape {
  uint8_t type;
  uint32_t size;
  uint8_t hintType;
  uint32_t hintSize;
};

KFormShape ShapeOf(const MoxMsg_dict& e) {
  // The partial flag wins over the entry's type, so such a field has no hint whatever its type
  // says.
  if (e.partial) return {MOXMSG_PARTIAL, e.size, MOXMSG_UINT, 0};
  switch (e.type) {
    case 1: case 7: case 9: case 18:
      return {MOXMSG_INT, e.size, MOXMSG_NODATA, 0};
    case 2:
      return {MOXMSG_STRING, e.size, MOXMSG_NODATA, 0};
    case 3:
      return {MOXMSG_BOOLEAN, e.size, MOXMSG_NODATA, 0};
    case 8: case 10:
      return {MOXMSG_REAL, e.size, MOXMSG_NODATA, 0};
    case 14:
      // The whole entry is the value; the hint byte is extra room in the slot, and the KForm
      // buffer carries nothing for it.
      return {MOXMSG_REAL, e.size, MOXMSG_UINT, 1};
    case 15:
      // The entry holds value and format code together, and the slot splits them into 8 bytes and
      // a 1-byte hint. The size is therefore fixed and not taken from the entry; UpdatePureKForm
      // cuts its input the same way.
      return {MOXMSG_REAL, 8, MOXMSG_UINT, 1};
    case 16: case 17:
      return {MOXMSG_STRING, e.size, MOXMSG_UINT, 2};
    case 19: case 20: case 21:
      return {MOXMSG_UINT, e.size, MOXMSG_NODATA, 0};
    default:
      // Types without a case of their own are kept as raw bytes, with no conversion of byte order.
      return {MOXMSG_OPAQUE, e.size, MOXMSG_NODATA, 0};
  }
}

const char* TypeName(uint8_t type) { return MoxMsg::TypeStr(static_cast<MoxMsg_type>(type)); }

// Both passes of BuildQuorRidArray use this test, so the counting pass reserves room for every
// record that the filling pass takes. It also lets them use the results of Find without a null
// check.
bool IsRecord(MoxCfileToken* t) {
  return t->name && t->Find("CLASS_ID") && t->Find("FIELDS");
}

// Keeps a null pointer away from the %s of a log format.
const char* Or(const char* text, const char* none) { return text ? text : none; }

}  // namespace

// --- the KForm dictionary in use

MoxErr MoxCache::SetDataDictionary(const MoxDataDict* dictionary) {
  if (active_) return Done(kActive);
  // Dropping the cache's own copy makes DataDictionary fall back to the global dictionary.
  if (dictionary == nullptr) {
    if (ownDataDict_) delete dataDict_;
    dataDict_ = nullptr;
    ownDataDict_ = 0;
    return Done(kOk);
  }
  // An existing copy is assigned over in place, so dataDict_ keeps its address. The cast is valid
  // because the object was created non-const by the `new` below.
  if (ownDataDict_) {
    *const_cast<MoxDataDict*>(dataDict_) = *dictionary;
  } else {
    dataDict_ = new MoxDataDict(*dictionary);
    ownDataDict_ = 1;
  }
  return Done(kOk);
}

const MoxDataDict* MoxCache::DataDictionary() const {
  return dataDict_ ? dataDict_ : MoxMsgP::GetGlobalDataDictionary();
}

// Holds the table pointer and count for DataEntry. If there is no table both become empty, and
// then DataEntry finds nothing and BuildQuorFidArray has nothing to walk.
void MoxCache::RefreshDataTable() {
  MoxMsg_dict* table = nullptr;
  uint16_t count = 0;
  if (DataDictionary()->GetDataDictionary(table, count) != 0 || table == nullptr) {
    table = nullptr;
    count = 0;
  }
  dataTable_ = table;
  dataCount_ = count;
}

const MoxMsg_dict* MoxCache::DataEntry(uint32_t id) const {
  // Ids run from 1 up to and including dataCount_, so the table has dataCount_ + 1 places. A place
  // without a name is a gap in the numbering.
  if (dataTable_ == nullptr || id == 0 || id > dataCount_) return nullptr;
  const MoxMsg_dict* e = &dataTable_[id];
  return e->name ? e : nullptr;
}

const char* MoxCache::RidName(const MoxCacheRid* rid) const {
  if (rid == nullptr) return "<null>";
  // kindName packs two things: the record kind in the top two bits and the name's position below
  // them, hence the mask.
  const char* name = Name(rid->kindName & kNameMask);
  return name ? name : "<null>";
}

// --- builders

MoxErr MoxCache::BuildQuorFidArray() {
  // Registers each named dictionary entry as a cache field and gives it its KForm id. This has to
  // come before the records are built, because BuildQuorRidFlist refuses fields without an id.
  RefreshDataTable();
  uint32_t errors = 0;
  for (uint32_t id = 0; dataTable_ && id <= dataCount_; ++id) {
    const MoxMsg_dict& e = dataTable_[id];
    if (e.name == nullptr) continue;
    const KFormShape s = ShapeOf(e);
    MoxCacheFid* f = GetFid(0, e.name, s.type, s.hintType, s.size, s.hintSize, 1, 0);
    if (f == nullptr) return result_;
    // GetFid can return a field that already exists. If entries 7 and 12 lead to the same one, the
    // clash is logged, the field ends up with id 12, and the final result is kBadArg.
    if (f->kformId != 0 && f->kformId != id) {
      log_->PrintErr(2, 0,
                     "\nDuplicate zok_fields entries have different FIDs.\n  Entry=%s/%s/%d has "
                     "both FIDs %d and %d\n",
                     e.name, TypeName(s.type), int(s.size), int(f->kformId), int(id));
      ++errors;
    }
    f->kformId = static_cast<uint16_t>(id);
  }
  return Done(errors ? kBadArg : kOk);
}

// Works in two passes: the first counts records and fields to size both arrays, the second fills
// them. Bad records and fields are logged and counted, and the rest is still built.
MoxErr MoxCache::BuildQuorRidArray(MoxCfile* records) {
  if (records == nullptr) return Done(kOk);
  uint32_t recordCount = 0;
  uint64_t fieldCount = 0;
  for (MoxCfileToken* t = records->firstChild; t; t = t->next) {
    if (!IsRecord(t)) continue;
    ++recordCount;
    for (MoxCfileToken* f = t->Find("FIELDS")->firstChild; f; f = f->next) ++fieldCount;
  }
  if (recordCount == 0 || fieldCount == 0) return Done(kOk);
  if (fieldCount >= UINT32_MAX) return Done(kNoMemory);
  std::free(rids_);
  std::free(flists_);
  // One place more than counted, since index 0 stands for "none" in the maps. For the same reason
  // the used counts and the cursor start at 1.
  rids_ = static_cast<MoxCacheRid*>(std::calloc(recordCount + 1, sizeof(MoxCacheRid)));
  flists_ = static_cast<MoxCacheFlist*>(std::calloc(fieldCount + 1, sizeof(MoxCacheFlist)));
  if (rids_ == nullptr || flists_ == nullptr) {
    log_->PrintErr(2, 0, "\nUnable to allocate memory for\nQUOR rid_array/flist_array\n");
    std::free(rids_);
    std::free(flists_);
    rids_ = nullptr;
    flists_ = nullptr;
    ridCap_ = ridUsed_ = flistCap_ = flistUsed_ = 0;
    return Done(kNoMemory);
  }
  ridCap_ = recordCount + 1;
  ridUsed_ = 1;
  flistCap_ = static_cast<uint32_t>(fieldCount + 1);
  flistUsed_ = 1;

  uint32_t errors = 0;
  bool noMemory = false;
  // BuildQuorRidFlist moves this cursor along, so the lists of the records lie one after another
  // without gaps.
  MoxCacheFlist* cursor = flists_ + 1;
  for (MoxCfileToken* t = records->firstChild; t; t = t->next) {
    if (!IsRecord(t)) continue;
    MoxCfileToken* classId = t->Find("CLASS_ID");
    int id = 0;
    if (!classId->GetValueInt(&id)) id = 0;
    // The id is kept in 16 bits. Fields of a record skipped here were counted in the first pass,
    // which merely leaves places unused at the end.
    if (id < 1 || id > 65535) {
      log_->PrintErr(2, 0, "\nRecord name %s has incorrect\nCLASS_ID token (%s)\n", t->name,
                     Or(classId->value, ""));
      ++errors;
      continue;
    }
    MoxCacheRid& r = rids_[ridUsed_];
    std::memset(&r, 0, sizeof r);
    // The id is stored signed, so 40000 is held as -25536. Readers have to cast back to uint16_t
    // before using it as a number or index.
    r.recordId = static_cast<int16_t>(static_cast<uint16_t>(id));
    // AddName may change result_, so the earlier result is put back. Running out of memory for a
    // name is only noted, the record goes on without it, and kNoMemory is returned at the end.
    const MoxErr before = result_;
    uint32_t name = AddName(t->name);
    if (result_.code == kNoMemory) {
      noMemory = true;
      name = 0;
    }
    result_ = before;
    r.kindName = (kRidKForm << 30) | (name & kNameMask);
    r.flags = 0x8000;
    r.headerWord = 32767;
    r.first = static_cast<uint32_t>(cursor - flists_);
    ++ridUsed_;
    // A record with faulty fields stays in the array with the fields that could be placed.
    if (BuildQuorRidFlist(&r, cursor, t).code != kOk) ++errors;
  }
  flistUsed_ = static_cast<uint32_t>(cursor - flists_);
  if (noMemory) return Done(kNoMemory);
  return Done(errors ? kBadArg : kOk);
}

// Gives the record's fields their offsets in the order of the FIELDS list, and keeps the count,
// the size and the largest field index in step with them.
MoxErr MoxCache::BuildQuorRidFlist(MoxCacheRid* record, MoxCacheFlist*& cursor,
                                   MoxCfileToken* token) {
  if (record == nullptr || token == nullptr || cursor == nullptr) return Done(kBadArg);
  MoxCfileToken* fields = token->Find("FIELDS");
  if (fields == nullptr) return Done(kBadArg);
  const bool marks = set_.keepDeltaFids != 0;
  const int classId = static_cast<uint16_t>(record->recordId);
  const char* recordName = RidName(record);
  uint32_t errors = 0;
  uint32_t size = record->size;
  for (MoxCfileToken* f = fields->firstChild; f; f = f->next) {
    // Only children that start with a FIELD_CLASS_NAME value are fields; others are passed over
    // without an error.
    MoxCfileToken* first = f->firstChild;
    if (first == nullptr || first->name == nullptr ||
        std::strcmp(first->name, "FIELD_CLASS_NAME") != 0 || first->value == nullptr)
      continue;
    const char* fieldName = first->value;
    // The same name may also exist as a child of another field, so the search continues from each
    // hit until one without a parent turns up.
    MoxCacheFid* fid = GetFidByName(0, fieldName, nullptr);
    while (fid && fid->parent != 0) fid = GetFidByName(0, fieldName, fid);
    if (fid == nullptr || fid->kformId == 0) {
      log_->PrintErr(2, 0,
                     "\nQUOR record (%d,%s)\nreferences field name %s which\ncan not be found in "
                     "QUOR field dictionary.\n",
                     classId, recordName, fieldName);
      ++errors;
      continue;
    }
    // Offsets and the record size are 16 bits: a field that would take the
    // record past them is refused, the record keeps the fields before it.
    const uint64_t grown = uint64_t(size) + (marks ? 1 : 0) + fid->size + fid->hintSize;
    if (grown > kMaxRecordSize) {
      log_->PrintErr(2, 0,
                     "\nUnable to add field %s to QUOR record (%d,%s)\nsince the record would "
                     "exceed the size\nmaximum of 65535 bytes.\n",
                     fieldName, classId, recordName);
      ++errors;
      continue;
    }
    // With marks kept, a field of 8 bytes and a 1-byte hint placed at 20 has its mark at 20, its
    // value from 21 and its hint at 29. The next field starts at 30.
    const uint32_t index = FidIndex(fid);
    cursor->fid = static_cast<uint16_t>(index);
    cursor->offset = static_cast<uint16_t>(size);
    ++cursor;
    size = static_cast<uint32_t>(grown);
    ++record->count;
    // BuildFidToFlistMap sizes its map by this, and the lookups use it as their bound.
    if (index > record->largestFid) record->largestFid = static_cast<uint16_t>(index);
  }
  record->size = static_cast<uint16_t>(size);
  return Done(errors ? kBadArg : kOk);
}

// Builds the direct lookups from KForm field id and CLASS_ID to array index, so the field and
// record arrays must be complete first. Each map is indexed by the id itself: a largest id of 500
// gives 501 places, with 0 for an unknown id.
MoxErr MoxCache::BuildQuorMaps() {
  uint32_t largestId = 0;
  for (uint32_t i = 1; i < fidUsed_; ++i)
    if (fids_[i].kformId > largestId) largestId = fids_[i].kformId;
  uint32_t largestClass = 0;
  for (uint32_t i = 1; i < ridUsed_; ++i)
    if ((rids_[i].kindName >> 30) == kRidKForm && rids_[i].recordId != 0)
      if (static_cast<uint16_t>(rids_[i].recordId) > largestClass)
        largestClass = static_cast<uint16_t>(rids_[i].recordId);
  bool duplicate = false;
  // The old map and its size are cleared before the allocation, so a failure leaves an empty map
  // and not a stale one.
  std::free(kformFieldMap_);
  kformFieldMap_ = nullptr;
  kformFieldMapSize_ = 0;
  if (largestId) {
    kformFieldMap_ = static_cast<uint32_t*>(std::calloc(largestId + 1, sizeof(uint32_t)));
    if (kformFieldMap_ == nullptr) return Done(kNoMemory);
    kformFieldMapSize_ = largestId + 1;
    for (uint32_t i = 1; i < fidUsed_; ++i) {
      const uint16_t id = fids_[i].kformId;
      if (id == 0) continue;
      // The first field with an id keeps the place. A repeat is logged and turns the result into
      // kBadArg, but the map is still finished.
      if (kformFieldMap_[id]) {
        log_->PrintErr(2, 0, "\nQUOR field id (%d,%s) is multiply defined.\n", int(id),
                       names_ + fids_[i].name);
        duplicate = true;
        continue;
      }
      kformFieldMap_[id] = i;
    }
  }
  std::free(kformRecordMap_);
  kformRecordMap_ = nullptr;
  kformRecordMapSize_ = 0;
  if (largestClass) {
    kformRecordMap_ = static_cast<uint32_t*>(std::calloc(largestClass + 1, sizeof(uint32_t)));
    if (kformRecordMap_ == nullptr) return Done(kNoMemory);
    kformRecordMapSize_ = largestClass + 1;
    for (uint32_t i = 1; i < ridUsed_; ++i) {
      if ((rids_[i].kindName >> 30) != kRidKForm || rids_[i].recordId == 0) continue;
      const uint16_t id = static_cast<uint16_t>(rids_[i].recordId);
      if (kformRecordMap_[id]) {
        log_->PrintErr(2, 0, "\nQUOR record id (%d,%s) is multiply defined.\n", int(id),
                       RidName(&rids_[i]));
        duplicate = true;
        continue;
      }
      kformRecordMap_[id] = i;
    }
  }
  return Done(duplicate ? kBadArg : kOk);
}

// Maps a cache field index to the record's entry in flists_. It is built once per record, and a
// second call keeps the existing map.
MoxErr MoxCache::BuildFidToFlistMap(MoxCacheRid* record) {
  if (record == nullptr) return Done(kBadArg);
  if (record->updateMap) return Done(kOk);
  // A negative padding counts as none. With largestFid 40 and padding 10 the map has 51 places.
  const uint64_t entries =
      uint64_t(record->largestFid) + uint64_t(record->flistPadding > 0 ? record->flistPadding : 0) + 1;
  // The zero fill matters, because a place left at 0 tells the lookups that the record lacks that
  // field.
  uint32_t* map = static_cast<uint32_t*>(std::calloc(entries, sizeof(uint32_t)));
  if (map == nullptr) {
    log_->PrintErr(2, 0, "\nUnable to allocate %u bytes for update_map.\n",
                   static_cast<unsigned>(entries * sizeof(uint32_t)));
    errorSeen_ = 1;
    return Done(kNoMemory);
  }
  for (uint32_t i = 0; i < record->count; ++i) {
    const uint32_t index = record->first + i;
    if (index >= flistUsed_) break;
    const uint32_t fid = flists_[index].fid;
    // If a record lists the same field twice, the later entry is the one the map leads to.
    if (fid < entries) map[fid] = index;
  }
  record->updateMap = map;
  return Done(kOk);
}

// --- the record of a message

MoxCacheRid* MoxCache::BadRecord(const char* format, ...) {
  // The common way out for a message whose record cannot be found: the text is produced only when
  // the trace is enabled, while errorSeen_ and kBadArg are set in any case. It returns null so
  // that GetRid can pass it straight on.
  va_list args;
  va_start(args, format);
  if (log_->TraceIsEnabled("BAD_RECORD")) log_->DoTrace("BAD_RECORD", 0, format, args);
  va_end(args);
  errorSeen_ = 1;
  Done(kBadArg);
  return nullptr;
}

MoxCacheRid* MoxCache::GetRidByName(char*, char* name) {
  if (name == nullptr) return nullptr;
  for (uint32_t i = 1; i < ridUsed_; ++i)
    if (std::strcmp(RidName(&rids_[i]), name) == 0) return &rids_[i];
  return nullptr;
}

// Chooses the record for a message. Apart from Pelk messages, null with kOk means that the message
// has no KForm record, and null with kBadArg that it should have had one.
MoxCacheRid* MoxCache::GetRid(char* subject, MoxMsg* msg, MoxCacheMsg* handle) {
  Done(kOk);
  if (msg == nullptr) return nullptr;
  const uint32_t kind = msg->Kind();
  const char* s = Or(subject, "<null>");
  if (kind == MOXMSG_KIND_PELK) return GetPelkRid(subject, msg, handle);
  if (kind == MOXMSG_KIND_ANSIPAGE || kformRecordMapSize_ == 0) return nullptr;
  const bool kformKind =
      kind == MOXMSG_KIND_RYX_KFORM || kind == MOXMSG_KIND_KFORM || kind == MOXMSG_KIND_JFORM;
  MoxCacheRid* record = nullptr;
  // An item already cached with a record of kind 0 keeps it, and the REC_TYPE of the KForm or
  // JForm message is not looked at.
  if (set_.recTypeAsCached && handle && handle->rid_ && (handle->rid_->kindName >> 30) == 0 &&
      kformKind) {
    record = handle->rid_;
    record->headerWord = 32767;
  } else {
    unsigned char* data = nullptr;
    unsigned char* end = nullptr;
    if (msg->KFormData(data, end).code == 0) {
      // The field area starts with MSG_TYPE and REC_TYPE: {id, value} each.
      if (end - data < 8) {
        return BadRecord("\nKForm/JForm message does not contain\nrequired REC_TYPE field.\n"
                    "Subject=%s\n", s);
      }
      // MSG_TYPE fills bytes 0 to 3, the REC_TYPE id is at 4 and its value at 6. The value is cut
      // to 14 bits for the lookup, whereas the id word at 4 goes whole into headerWord.
      const uint32_t recType = MoxMsg::GetU16(reinterpret_cast<char*>(data) + 6) & 0x3FFF;
      const uint32_t index = KFormRecord(recType);
      if (index == 0) {
        return BadRecord("\nKForm message has REC_TYPE=%d not in\nQUOR data dictionary.\nSubject=%s\n", int(recType), s);
      }
      record = &rids_[index];
      record->headerWord = MoxMsg::GetI16(reinterpret_cast<char*>(data) + 4);
    } else {
      MoxField f;
      if (msg->Get("REC_TYPE", f).code != 0) {
        // Only KForm and JForm kinds must have a REC_TYPE. For other kinds its absence just means
        // that there is no record, and the result stays kOk.
        if (kformKind)
          return BadRecord("\nKForm/JForm message does not contain\nrequired REC_TYPE field.\n"
                           "Subject=%s\n",
                           s);
        return nullptr;
      }
      unsigned short value = 0;
      // A number is tried first; a string is looked up as a record name only when this conversion
      // fails.
      if (f.Convert(value).code == 0) {
        const uint32_t recType = value & 0x3FFFu;
        const uint32_t index = KFormRecord(recType);
        if (index == 0) {
          return BadRecord("\nMessage has integer REC_TYPE=%d not in\nQUOR data dictionary.\n"
                      "Subject=%s\n", int(recType), s);
        }
        record = &rids_[index];
      } else if (f.Type() == MOXMSG_STRING) {
        char text[256];
        // The field's size need not include a NUL, so at most 255 bytes are copied and the end is
        // set by hand.
        const uint32_t n = f.Size() < sizeof text - 1 ? f.Size() : uint32_t(sizeof text - 1);
        if (n && f.Value()) std::memcpy(text, f.Value(), n);
        text[n] = '\0';
        record = GetRidByName(subject, text);
        if (record == nullptr) {
          return BadRecord("\nMessage has string REC_TYPE=%s\nnot in QUOR data dictionary.\n"
                      "Subject=%s\n", text, s);
        }
      } else {
        return BadRecord("\nMessage has REC_TYPE=%s with wrong data\ntype. The field must be "
                    "integer or string.\nSubject=%s\n", MoxMsg::TypeStr(f.Type()), s);
      }
      record->headerWord = static_cast<int16_t>(f.FieldId());
    }
  }
  // The map is made when a record is first chosen. If memory runs out the record is still
  // returned, without a map, so a caller has to look at result_ as well as the pointer.
  if (record->updateMap == nullptr) {
    BuildFidToFlistMap(record);
    if (result_.code == kNoMemory) return record;
  }
  return record;
}
