// MoxFList: the field lists of the field-list file, the control fields, the
// Pelkline templates, sizes and blank images made from KForm records, and
// the static templates of activation. The field maps are in MoxFListMaps.cpp.
#include "msg/cache/MoxFList.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mox/MoxCfile.h"
#include "mox/MoxLog.h"
#include "msg/MoxDataDict.h"
#include "msg/MoxMsg.h"
#include "msg/MoxPelkDict.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCache_int.h"
#include "msg/cache/MoxFList_int.h"

using namespace moxcache;
using moxcache_int::kNameMask;

namespace {

// The order ties these names to kControlDefaults, controlKForm_ and controlPelk_: GetControlFields
// uses one index for all four.
const char* const kControlNames[MoxFList::kControls] = {"MSG_TYPE", "REC_TYPE", "SEQ_NO",
                                                         "REC_STATUS"};
// Taken when the data dictionary is absent, lacks the name, or gives an id that does not fit 16
// bits.
const uint16_t kControlDefaults[MoxFList::kControls] = {4001, 4002, 4003, 4005};

// Pelkline control bytes.
constexpr char kFS = 28;
// In the templates built below, FS opens and closes the message, GS starts the part with the
// field-list number, RS starts each field and US separates the parts within.
constexpr char kGS = 29;
constexpr char kRS = 30;
constexpr char kUS = 31;

// Size of the buffer a template is built in when the caller names none.
constexpr uint32_t kTemplateBuffer = 16000;

}  // namespace

// Usage multiplies by a literal 24, so a change to the entry's layout has to stop the build here.
static_assert(sizeof(MoxFListEntry) == 24, "a field-list entry is 24 bytes");

// Nothing is allocated yet, and the lookups treat null arrays as empty. controlPending_ stays set
// until GetControlFields has filled the control ids.
MoxFList::MoxFList()
    : result_(Result(kOk)),
      names_(nullptr),
      nameSize_(0),
      nameUsed_(0),
      entries_(nullptr),
      entryCap_(0),
      entryUsed_(0),
      numberMap_(nullptr),
      numberMapSize_(0),
      largestNumber_(0),
      recordMap_(nullptr),
      recordMapSize_(0),
      controlPending_(1),
      controlKForm_{0, 0, 0, 0},
      controlPelk_{0, 0, 0, 0} {}

// All four blocks come from the malloc family, since AddName and BuildFieldLists grow theirs with
// realloc, so they must be released with free.
MoxFList::~MoxFList() {
  std::free(names_);
  std::free(entries_);
  std::free(numberMap_);
  std::free(recordMap_);
}

MoxErr MoxFList::Done(int32_t code) {
  result_ = Result(code);
  return result_;
}

// Counts capacity, not use, and leaves out the two maps. The 64-bit sum cannot wrap.
uint64_t MoxFList::Usage() const { return uint64_t(nameSize_) + uint64_t(entryCap_) * 24; }

// Answers the empty text, never null, for an offset outside the used part. The pointer holds only
// until the next AddName, which may move the block.
const char* MoxFList::Name(uint32_t offset) const {
  return names_ && offset < nameUsed_ ? names_ + offset : "";
}

// Returns the new text's offset, or 0 for a null name or when the space cannot grow. Even an empty
// name gets a non-zero offset of its own, so a caller can take 0 as failure. Equal names are
// stored again each time. name must not point into names_, which realloc may move before the copy.
uint32_t MoxFList::AddName(const char* name) {
  if (name == nullptr) return 0;
  const uint64_t need = uint64_t(std::strlen(name)) + 1;
  if (names_ == nullptr || need > uint64_t(nameSize_) - nameUsed_) {
    // Offset 0 holds the empty text; the first growth takes at least 2048
    // bytes, later ones add at least 1024.
    const uint64_t first = names_ == nullptr ? 1 : 0;
    const uint64_t least = names_ == nullptr ? 2048 : 1024;
    // The first name "ABC" needs 4 bytes plus 1 for the empty text, so 2048 are taken; it lands at
    // offset 1 and nameUsed_ becomes 5. A later name of 3000 bytes with its terminator grows the
    // space by 3000, not 1024.
    const uint64_t add = need + first > least ? need + first : least;
    const uint64_t newSize = uint64_t(nameSize_) + add;
    char* grown =
        newSize <= UINT32_MAX ? static_cast<char*>(std::realloc(names_, newSize)) : nullptr;
    // realloc leaves the old block in place when it fails, and names_ has not been touched, so
    // earlier offsets stay good.
    if (grown == nullptr) return 0;
    // Zeroing the added part also provides the empty text at offset 0 on the first growth.
    std::memset(grown + nameSize_, 0, newSize - nameSize_);
    // Must come before names_ is assigned, because the null pointer is what identifies the first
    // growth.
    if (names_ == nullptr) nameUsed_ = 1;
    names_ = grown;
    nameSize_ = static_cast<uint32_t>(newSize);
  }
  const uint32_t offset = nameUsed_;
  std::memcpy(names_ + offset, name, need);
  nameUsed_ += static_cast<uint32_t>(need);
  return offset;
}

// Takes over both arrays, which must come from malloc and be separate from the ones held now, as
// those are freed first. An array with a count of zero is released at once. The maps are not part
// of the input but rebuilt from the entries.
MoxErr MoxFList::Restore(MoxCache* cache, char* names, uint32_t nameBytes,
                         MoxFListEntry* entries, uint32_t count) {
  std::free(names_);
  std::free(entries_);
  names_ = nameBytes ? names : nullptr;
  nameSize_ = nameUsed_ = names_ ? nameBytes : 0;
  if (names_ == nullptr) std::free(names);
  // Ends the last text whatever the input held, so a string returned by Name cannot run past the
  // block.
  if (names_) names_[nameBytes - 1] = '\0';
  entries_ = count ? entries : nullptr;
  // Capacity equals use, so there is no spare entry until BuildFieldLists grows the array.
  entryCap_ = entryUsed_ = entries_ ? count : 0;
  if (entries_ == nullptr) std::free(entries);
  return generate_maps(cache);
}

// --- control fields

void MoxFList::GetControlFields(MoxCache* cache) {
  MoxDataDict* data = const_cast<MoxDataDict*>(cache ? cache->DataDictionary() : nullptr);
  MoxPelkDict* pelk = cache ? cache->PelkDictionaryInUse() : nullptr;
  for (int i = 0; i < kControls; ++i) {
    uint32_t id = 0;
    if (data) {
      if (const MoxMsg_dict* e = data->Fname2Dict(kControlNames[i])) id = data->Dict2Fid(e);
    }
    // An id of 0 means the name was not found. Without a dictionary MSG_TYPE becomes 4001, for
    // example.
    controlKForm_[i] = id != 0 && id <= 0xFFFF ? static_cast<uint16_t>(id) : kControlDefaults[i];
    int32_t pid = 0;
    if (pelk) {
      if (const MoxMsg_pelk* e = pelk->Fname2Pelk(kControlNames[i])) pid = pelk->Pelk2Fid(e);
    }
    // Pelkline has no default ids: a control field that is not found stays 0, which
    // IsControlPelkId does not match.
    controlPelk_[i] = pid >= -32768 && pid <= 32767 ? static_cast<int16_t>(pid) : 0;
  }
  controlPending_ = 0;
}

// Id 0 is refused explicitly because the control ids are 0 until GetControlFields has run.
bool MoxFList::IsControlKFormId(uint32_t id) const {
  for (uint16_t c : controlKForm_)
    if (id != 0 && c == id) return true;
  return false;
}

bool MoxFList::IsControlPelkId(int32_t id) const {
  for (int16_t c : controlPelk_)
    if (id != 0 && c == id) return true;
  return false;
}

// --- reading a configuration file token by token

int MoxFList::Helper_read_cfile(MoxCache* cache, const char* path, TokenFn callback,
                                void* closure) {
  // Returns 1 when every token was accepted and 0 otherwise. The token texts belong to file and
  // are used only while it lives, so a callback must copy what it keeps.
  MoxCfile file;
  if (!moxflist_int::ReadFile(cache, path, file)) return 0;
  return moxflist_int::RunTokens(cache, path, file, callback, closure);
}

bool moxflist_int::ReadFile(MoxCache* cache, const char* path, MoxCfile& file) {
  if (path != nullptr && file.ReadCfile(path)) return true;
  cache->Log()->PrintErr(2, 0, "Can't open %s.\n", path ? path : "<null>");
  return false;
}

// The callback answers 0 for a good token, 1 for a bad one and 2 to stop at once. Going on after a
// 1 lets a single run log all the bad tokens, yet one of them is enough to make the result 0. What
// the callback did for good tokens is not undone.
int moxflist_int::RunTokens(MoxCache* cache, const char* path, MoxCfile& file,
                            MoxFList::TokenFn callback, void* closure) {
  uint32_t errors = 0;
  for (MoxCfileToken* t = file.firstChild; t; t = t->next) {
    const int r = callback(&file, t, closure);
    if (r == 2) {
      cache->Log()->PrintErr(2, 0, "Error in reading %s\n", path);
      return 0;
    }
    if (r == 1) ++errors;
  }
  if (errors) {
    cache->Log()->PrintErr(2, 0, "Error in reading %s. See log for detail.\n", path);
    return 0;
  }
  return 1;
}

const char* moxflist_int::TokenName(const MoxCfileToken* token) {
  return token && token->name ? token->name : "<null>";
}

// Null means either that the key is absent or that it has no value; callers cannot tell the two
// apart.
const char* moxflist_int::KeyText(MoxCfileToken* token, const char* key) {
  MoxCfileToken* t = token->Find(key);
  return t ? t->value : nullptr;
}

// False means the key or its value is missing. Text such as "abc" gives true with 0, so
// process_flist reports it as out of range rather than as missing.
bool moxflist_int::KeyInt(MoxCfileToken* token, const char* key, int& value) {
  MoxCfileToken* t = token->Find(key);
  if (t == nullptr || t->value == nullptr) return false;
  // A present value that is not an integer counts as 0 (out of range).
  if (!t->GetValueInt(&value)) value = 0;
  return true;
}

// --- field lists

namespace {

// The callback has a single closure pointer, so this bundles what process_flist needs. The
// pointers are borrowed for the length of the RunTokens call in BuildFieldLists.
struct FlistContext {
  MoxFList* flist;
  MoxCache* cache;
  const char* defaultGroup;
};

int ProcessFlistToken(MoxCfile*, MoxCfileToken* token, void* closure) {
  FlistContext& c = *static_cast<FlistContext*>(closure);
  return c.flist->process_flist(c.cache, token, c.defaultGroup);
}

}  // namespace

// Checks one token and appends its entry, answering in RunTokens' codes: 0 added, 1 token refused,
// 2 out of space. Each check that answers 1 comes before the first AddName, so a refused token
// leaves neither names nor an entry.
int MoxFList::process_flist(MoxCache* cache, MoxCfileToken* token, const char* defaultGroup) {
  using namespace moxflist_int;
  MoxLog* log = cache->Log();
  const char* name = TokenName(token);
  int number = 0;
  if (!KeyInt(token, "FLIST", number)) {
    log->Print("Missing FLIST keyword for token %s\n", name);
    return 1;
  }
  // The number is stored in 16 signed bits, and EntryByNumber treats 0 as no field list.
  if (number == 0 || number < -32768 || number > 32767) {
    log->Print("Invalid FLIST keyword (%d out of range) for token %s\n", number, name);
    return 1;
  }
  const char* record = KeyText(token, "RECORD");
  if (record == nullptr) {
    log->Print("Missing RECORD keyword for token %s\n", name);
    return 1;
  }
  const char* sector = KeyText(token, "SECTOR");
  if (sector == nullptr) {
    log->Print("Missing SECTOR keyword for token %s\n", name);
    return 1;
  }
  const char* group = KeyText(token, "GROUP");
  if (group == nullptr) group = defaultGroup ? defaultGroup : "";
  // Only a KForm record of the records file can be published.
  const MoxCacheRid* rid = cache->GetRidByName(nullptr, const_cast<char*>(record));
  // The top two bits of kindName hold the record's kind, so shifting by 30 leaves the kind alone.
  if (rid == nullptr || (rid->kindName >> 30) != moxcache_int::kRidKForm) {
    log->Print("Unknown RECORD (%s) for token %s\n", record, name);
    return 1;
  }
  // BuildFieldLists reserves an entry for each top-level token beforehand, so tokens that come
  // through it find room.
  if (entryUsed_ >= entryCap_) {
    log->Print("Not enough space for field list for token %s\n", name);
    return 2;
  }
  // Each name is added only if the one before succeeded, so testing groupName covers all three.
  // Names stored before a failure stay in the name space without an entry.
  const uint32_t recordName = AddName(record);
  const uint32_t sectorName = recordName ? AddName(sector) : 0;
  const uint32_t groupName = sectorName ? AddName(group) : 0;
  if (groupName == 0) {
    log->Print("Unable to reallocate name space for token %s\n", name);
    return 2;
  }
  if (log->TraceIsEnabled("REPORT_FLIST_MAP"))
    log->Trace("REPORT_FLIST_MAP", "Add token %s to CG FLIST\n", name);
  MoxFListEntry& e = entries_[entryUsed_++];
  std::memset(&e, 0, sizeof e);
  e.flistNumber = static_cast<int16_t>(number);
  e.record = recordName;
  e.sector = sectorName;
  e.group = groupName;
  e.classId = static_cast<uint16_t>(rid->recordId);
  // Stays 0 until BuildStaticPelkTemplates has made a template for this entry.
  e.pelkRid = 0;
  return 0;
}

MoxErr MoxFList::BuildFieldLists(MoxCache* cache, const char* flistFile,
                                 const char* defaultGroup) {
  if (cache == nullptr) return Done(kBadArg);
  // A missing field-list name is no error: the entries and maps stay as they are.
  if (flistFile == nullptr || *flistFile == '\0') return Done(kOk);
  MoxLog* log = cache->Log();
  MoxCfile file;
  if (!moxflist_int::ReadFile(cache, flistFile, file)) return Done(kFileError);
  // Counting first lets the array grow once, before any token is processed. Every top-level token
  // counts, even one that is refused later.
  uint64_t tokens = 0;
  for (MoxCfileToken* t = file.firstChild; t; t = t->next) ++tokens;
  const uint64_t wanted = uint64_t(entryUsed_) + tokens;
  if (wanted > entryCap_) {
    MoxFListEntry* grown =
        wanted <= UINT32_MAX / sizeof(MoxFListEntry)
            ? static_cast<MoxFListEntry*>(std::realloc(entries_, wanted * sizeof(MoxFListEntry)))
            : nullptr;
    // The old array is still held by entries_, so the field lists loaded before remain usable.
    if (grown == nullptr) {
      log->Print("Unable to reallocate %d entries for field list.\n", int(wanted));
      return Done(kNoMemory);
    }
    std::memset(grown + entryCap_, 0, (wanted - entryCap_) * sizeof(MoxFListEntry));
    entries_ = grown;
    entryCap_ = static_cast<uint32_t>(wanted);
  }
  FlistContext context{this, cache, defaultGroup};
  // A failure returns before generate_maps: entries added by this run stay in the array, but the
  // lookups by number and class do not know them.
  if (!moxflist_int::RunTokens(cache, flistFile, file, ProcessFlistToken, &context))
    return Done(kFileError);
  return generate_maps(cache);
}

// Rebuilds both lookup maps from the entries. A map slot holds the entry's position counted from
// 1, so the zeros from calloc mean no entry.
MoxErr MoxFList::generate_maps(MoxCache*) {
  std::free(numberMap_);
  std::free(recordMap_);
  numberMap_ = recordMap_ = nullptr;
  numberMapSize_ = recordMapSize_ = 0;
  largestNumber_ = 0;
  int32_t smallest = 0;
  uint32_t largestClass = 0;
  for (uint32_t i = 0; i < entryUsed_; ++i) {
    const MoxFListEntry& e = entries_[i];
    if (e.flistNumber > largestNumber_) largestNumber_ = e.flistNumber;
    if (e.flistNumber < smallest) smallest = e.flistNumber;
    if (e.classId > largestClass) largestClass = e.classId;
  }
  // Both extremes start at 0, so there is at least one slot. With field lists 2, 5 and -3 the
  // count is 5 + 3 + 1 = 9: number 5 is at slot 5, -1 would be at 6, and -3 is at 8.
  const uint32_t numbers = uint32_t(largestNumber_ - smallest + 1);
  numberMap_ = static_cast<uint32_t*>(std::calloc(numbers, sizeof(uint32_t)));
  recordMap_ = static_cast<uint32_t*>(std::calloc(largestClass + 1, sizeof(uint32_t)));
  // The maps exist together or not at all. The sizes are still 0 here, and the lookups test for a
  // null map first.
  if (numberMap_ == nullptr || recordMap_ == nullptr) {
    std::free(numberMap_);
    std::free(recordMap_);
    numberMap_ = recordMap_ = nullptr;
    return Done(kNoMemory);
  }
  numberMapSize_ = numbers;
  recordMapSize_ = largestClass + 1;
  for (uint32_t i = 0; i < entryUsed_; ++i) {
    const MoxFListEntry& e = entries_[i];
    const int32_t n = e.flistNumber;
    // Entries are taken in order, so where two share a number or a class id, the later one is
    // found.
    numberMap_[n >= 0 ? uint32_t(n) : uint32_t(largestNumber_ - n)] = i + 1;
    recordMap_[e.classId] = i + 1;
  }
  return Done(kOk);
}

MoxFListEntry* MoxFList::EntryByNumber(int32_t n) const {
  // A number above the largest has to be refused, or it would land among the negative ones: with a
  // largest of 5, number 6 would read the slot of -1.
  if (numberMap_ == nullptr || n == 0 || n > largestNumber_) return nullptr;
  const int64_t index = n > 0 ? int64_t(n) : int64_t(largestNumber_) - n;
  if (index >= int64_t(numberMapSize_)) return nullptr;
  return EntryAt(numberMap_[index]);
}

// Answers the last entry loaded for the class, as generate_maps lets later ones replace earlier
// ones.
MoxFListEntry* MoxFList::EntryByClassId(uint32_t classId) const {
  if (recordMap_ == nullptr || classId >= recordMapSize_) return nullptr;
  return EntryAt(recordMap_[classId]);
}

// --- Pelkline templates from KForm records

MoxCacheRid* MoxFList::GetPelkRid(MoxCache* cache, int32_t flistNumber) {
  if (cache == nullptr) return nullptr;
  // A record index of 0 means the field list has no template.
  const uint32_t index = cache->PelkRecord(flistNumber);
  return index ? cache->RidAt(index) : nullptr;
}

// Calls fn once for each Pelkline field that the record's KForm fields map to, in record order. fn
// returns false to stop. The result is false only when the class is unknown; an early stop still
// gives true, so the callers keep a flag of their own for running out of room.
template <typename Fn>
bool MoxFList::ForMappedFields(MoxCache* cache, uint16_t classId, unsigned char skipControls,
                               const char* conflictTail, Fn fn) {
  MoxLog* log = cache->Log();
  const uint32_t index = cache->KFormRecord(classId);
  const MoxCacheRid* rid = index ? cache->RidAt(index) : nullptr;
  if (rid == nullptr) {
    log->PrintErr(2, 0, "REC_TYPE %d is not in QUOR data dictionary\n", int(classId));
    return false;
  }
  // Has to come before the loop, which asks IsControlKFormId about each field when controls are
  // skipped.
  EnsureControlFields(cache);
  // A Pelkline field written once per record: marks in the cache's
  // duplicate map, cleared again before returning.
  std::vector<uint32_t> marked;
  uint8_t* seen = cache->pelkDuplicateMap_;
  std::vector<uint8_t> local;
  // Without a map in the cache, a local one of the same size does the work for this call. If the
  // field map is empty too, seen stays null and repeats are not filtered.
  if (seen == nullptr && cache->pelkFieldMapSize_) {
    local.assign(cache->pelkFieldMapSize_, 0);
    seen = local.data();
  }
  const bool mapTrace = log->TraceIsEnabled("REPORT_FLIST_MAP") != 0;
  const bool warnTrace = log->TraceIsEnabled("REPORT_FLIST_WARNING") != 0;
  const char* recordName = cache->RidName(rid);
  for (uint32_t i = 0; i < rid->count; ++i) {
    const MoxCacheFlist* entry = cache->FlistAt(rid->first + i);
    const MoxCacheFid* k = entry ? cache->FidAt(entry->fid) : nullptr;
    if (k == nullptr) continue;
    if (skipControls && IsControlKFormId(k->kformId)) continue;
    const char* kname = cache->names_ + k->name;
    // mappedPelkId only tells whether a mapping exists; mappedPelkField is the index of the mapped
    // field.
    const MoxCacheFid* p = k->mappedPelkId ? cache->FidAt(k->mappedPelkField) : nullptr;
    if (p == nullptr || p->pelkId == 0) {
      if (mapTrace)
        log->Trace("REPORT_FLIST_MAP",
                   "Warning: QUOR FIELD %s (%d) does not map into PK data dictionary\n", kname,
                   int(k->kformId));
      continue;
    }
    const int32_t id = p->pelkId;
    // Same layout as in PelkFid: with a largest id of 100, id -7 uses slot 107.
    const int64_t slot = id > 0 ? int64_t(id) : int64_t(cache->pelkLargestId_) - id;
    if (seen && slot >= 0 && slot < int64_t(cache->pelkFieldMapSize_)) {
      // When two KForm fields map to one Pelkline field, the first in the record wins and the
      // later one is traced and left out.
      if (seen[slot]) {
        if (warnTrace)
          log->Trace("REPORT_FLIST_WARNING",
                     "WARNING: Multiple mapping conflict on PK FIELD %s (%d)\nin record %s %s",
                     cache->names_ + p->name, int(id), recordName, conflictTail);
        continue;
      }
      seen[slot] = 1;
      // Remembering the slots keeps the cleanup to those set here instead of the whole map.
      marked.push_back(uint32_t(slot));
    }
    // Leaves the loop rather than the method, so that the marks are still cleared below.
    if (!fn(p)) break;
  }
  // The map may be the cache's own; a mark left behind would make the next call drop that field as
  // a repeat.
  if (seen) for (uint32_t s : marked) seen[s] = 0;
  return true;
}

// Writes an empty Pelkline message with the record's mapped fields. length goes in as the buffer's
// capacity, where 0 means at least 16000 bytes, and comes out as the bytes written, or 0 on
// failure. The text is not null-terminated.
MoxErr MoxFList::BuildPelkFromQUOR(MoxCache* cache, uint16_t classId, int16_t flistNumber,
                                   char* buffer, uint32_t& length, unsigned char skipControls) {
  if (cache == nullptr || buffer == nullptr) return Done(kBadArg);
  const uint32_t capacity = length ? length : kTemplateBuffer;
  length = 0;
  // The header, each empty field and the closing FS must fit.
  char head[64];
  // For field list 12 the bytes are FS 340 US 0 GS RCG US 12 US 0, without spaces. The extra byte
  // in the test below is for the closing FS.
  const int n = std::snprintf(head, sizeof head, "%c%d%c%d%c%s%c%d%c%d", kFS, 340, kUS, 0, kGS,
                              "RCG", kUS, int(flistNumber), kUS, 0);
  uint32_t used = 0;
  bool full = uint32_t(n) + 1 > capacity;
  if (!full) {
    std::memcpy(buffer, head, size_t(n));
    used = uint32_t(n);
  }
  const bool known = !full && ForMappedFields(cache, classId, skipControls, "(with template)\n",
                                              [&](const MoxCacheFid* p) {
                                                char field[16];
                                                const int w = std::snprintf(
                                                    field, sizeof field, "%c%d%c", kRS,
                                                    int(p->pelkId), kUS);
                                                // Field 25 takes four bytes, RS, two digits and US,
                                                // and needs five left so that the closing FS still
                                                // fits.
                                                if (uint64_t(used) + w + 1 > capacity) {
                                                  full = true;
                                                  return false;
                                                }
                                                std::memcpy(buffer + used, field, size_t(w));
                                                used += uint32_t(w);
                                                return true;
                                              });
  // A stop for lack of room still makes ForMappedFields return true, so full must be tested by
  // itself.
  if (full) return Done(kBadArg);
  if (!known) return Done(kBadArg);
  buffer[used++] = kFS;
  length = used;
  return Done(kOk);
}

// Makes the template by writing an empty message and unpacking it again, so that BuildPelkRidArray
// works from an ordinary message. Returns null, after logging, when the field list already has a
// template or a step fails.
MoxCacheRid* MoxFList::BuildPelkTemplate(MoxCache* cache, const char* recordName,
                                         uint16_t classId, int16_t flistNumber,
                                         uint32_t bufferSize, unsigned char skipControls,
                                         unsigned char keepPadding) {
  if (cache == nullptr) return nullptr;
  MoxLog* log = cache->Log();
  const char* rname = recordName ? recordName : "<null>";
  if (cache->PelkRecord(flistNumber)) {
    log->PrintErr(2, 0, "Existing Pelkline template for FLIST %d.  Ignore RECORD %s (%u)\n",
                  int(flistNumber), rname, unsigned(classId));
    return nullptr;
  }
  std::vector<char> buffer(bufferSize ? bufferSize : 1);
  uint32_t length = bufferSize;
  // Size 0 is refused here because BuildPelkFromQUOR would read it as 16000 bytes, while the
  // buffer has just one.
  if (bufferSize == 0 ||
      BuildPelkFromQUOR(cache, classId, flistNumber, buffer.data(), length, skipControls).code !=
          kOk) {
    log->PrintErr(2, 0, "Fail to build Pelkline template for RECORD %s (%u)\n", rname,
                  unsigned(classId));
    return nullptr;
  }
  MoxCacheRid* rid = nullptr;
  {
    MoxMsg msg;
    // Done before UnPack, so that the message is read with the cache's own dictionary where it has
    // one.
    if (cache->ownPelkDict_ && cache->pelkDict_) msg.AttachPelkDictionary(cache->pelkDict_);
    if (msg.UnPack(buffer.data(), length).code == 0 && msg.Kind() == MOXMSG_KIND_PELK) {
      const int32_t padding = cache->set_.pelkFlistPadding;
      // The padding is a setting of the whole cache, so it is switched off for this one build and
      // put back whether or not a record came out.
      if (!keepPadding) cache->set_.pelkFlistPadding = 0;
      char subject[] = "FLIST";
      rid = cache->BuildPelkRidArray(subject, &msg, flistNumber, 1);
      cache->set_.pelkFlistPadding = padding;
    }
  }
  if (rid == nullptr)
    log->PrintErr(2, 0, "Fail to build Pelkline template for RECORD %s (%u)", rname,
                  unsigned(classId));
  return rid;
}

// Counts the bytes BuildPelkCacheMsg will write, so the two must follow the same rules. An INT of
// size 4 with a hint of 1 takes 4 + 4 + 1 = 9 bytes, or 8 as text. The answer is 0 for an unknown
// class as well as for a record without mapped fields.
uint32_t MoxFList::GetPackSizePelk(MoxCache* cache, uint16_t classId, unsigned char text,
                                   unsigned char skipControls) {
  if (cache == nullptr) return 0;
  uint64_t total = 0;
  const bool known = ForMappedFields(cache, classId, skipControls, "(with non-template)\n",
                                     [&](const MoxCacheFid* p) {
                                       total += uint64_t(p->size) + 4;
                                       if (!text &&
                                           (p->type == MOXMSG_INT || p->type == MOXMSG_REAL))
                                         total += p->hintSize;
                                       return true;
                                     });
  if (!known) return 0;
  // Capped instead of wrapped, so a huge total cannot come back as a small size.
  return total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
}

// Appends one blank slot per mapped field at writePos_ and moves it along. When room runs out the
// answer is kBadArg, with the slots written so far left in place.
MoxErr MoxFList::BuildPelkCacheMsg(MoxCache* cache, MoxCacheMsg* handle, uint16_t classId,
                                   unsigned char text, unsigned char skipControls) {
  if (cache == nullptr || handle == nullptr || handle->writePos_ == nullptr)
    return Done(kBadArg);
  // New slots are marked as changed only if the cache both keeps marks and is set to set them.
  const uint32_t mark =
      cache->set_.keepDeltaFids && cache->set_.setDeltaFids ? kDeltaBit : 0;
  char* const end = handle->imageStart_ + handle->imageLength_;
  bool room = true;
  const bool known = ForMappedFields(
      cache, classId, skipControls, "(with non-template)\n", [&](const MoxCacheFid* p) {
        const bool numeric = !text && (p->type == MOXMSG_INT || p->type == MOXMSG_REAL);
        const uint32_t hint = numeric ? p->hintSize : 0;
        // Never past the image the caller reserved (GetPackSizePelk bytes).
        if (4 + uint64_t(p->size) + hint > uint64_t(end - handle->writePos_)) {
          room = false;
          return false;
        }
        // The same word that MoxCacheField::Position reads: the fid index with the change bit on
        // top. PutWord moves writePos_ on by four, so the value starts right there.
        moxcache_int::PutWord(handle->writePos_, cache->FidIndex(p) | mark);
        // Blank values: zeros (0, 0.0 or empty text) and the hint 127.
        std::memset(handle->writePos_, 0, p->size + hint);
        // The hint follows the value, so its first byte is at p->size.
        if (hint) handle->writePos_[p->size] = 127;
        handle->writePos_ += p->size + hint;
        return true;
      });
  if (!known || !room) return Done(kBadArg);
  return Done(kOk);
}

// --- static templates

MoxErr MoxCache::BuildStaticPelkTemplates() {
  MoxFList* f = flist_;
  const bool warnTrace = log_->TraceIsEnabled("REPORT_FLIST_WARNING") != 0;
  const bool detailTrace = log_->TraceIsEnabled("REPORT_FLIST_DETAIL") != 0;
  // EntryAt counts from 1, like the slots of the maps.
  for (uint32_t i = 1; i <= f->EntryCount(); ++i) {
    MoxFListEntry* e = f->EntryAt(i);
    const char* record = f->Name(e->record);
    // An existing template has priority; the entry is passed over and its pelkRid is not set here.
    if (PelkRecord(e->flistNumber)) {
      if (warnTrace)
        log_->Trace("REPORT_FLIST_WARNING",
                    "Existing Pelkline template for FLIST %d.  Ignore RECORD %s (%u)\n",
                    int(e->flistNumber), record, unsigned(e->classId));
      continue;
    }
    // The two zeros keep the control fields in the template and switch the padding off while it is
    // built.
    MoxCacheRid* rid =
        f->BuildPelkTemplate(this, record, e->classId, e->flistNumber, kTemplateBuffer, 0, 0);
    // BuildPelkTemplate has logged the reason. The other entries still get their templates, and
    // the result stays kOk.
    if (rid == nullptr) continue;
    // Stored as an index into rids_ rather than as a pointer.
    e->pelkRid = static_cast<uint32_t>(rid - rids_);
    if (detailTrace)
      log_->Trace("REPORT_FLIST_DETAIL", "Generate RID %u of PK template %d for RECORD %s (%u)\n",
                  unsigned(e->pelkRid), int(e->flistNumber), record, unsigned(e->classId));
  }
  return Done(kOk);
}

// --- report

void MoxFList::Info(MoxCache* cache, char summary, char entries) {
  if (cache == nullptr) return;
  MoxLog* log = cache->Log();
  // The leader is turned off for the report and set back at the end, so there must be no return in
  // between.
  const int leader = log->SetUseLeader(0);
  log->Print("\nMox FList Information:");
  log->Print("\n----------------------\n\n");
  if (summary) {
    log->Print("Name space  : size=%d, used=%d\n", int(nameSize_), int(nameUsed_));
    log->Print("FList array : size=%d, used=%d\n", int(entryCap_), int(entryUsed_));
    // pos is the largest positive number, after which the slots of the negative ones begin; cnt is
    // the count of all slots.
    log->Print("FList map   : pos=%d, cnt=%d\n", int(largestNumber_), int(numberMapSize_));
    log->Print("RecType map : cnt=%d\n", int(recordMapSize_));
  }
  if (entries) {
    log->Print("\nFList array (count = %d)\n", int(entryUsed_));
    for (uint32_t i = 0; i < entryUsed_; ++i) {
      const MoxFListEntry& e = entries_[i];
      log->Print(" [%4u] FLIST %d, RECORD %s (%u), SECTOR %s, GROUP %s\n", unsigned(i),
                 int(e.flistNumber), Name(e.record), unsigned(e.classId), Name(e.sector),
                 Name(e.group));
    }
    log->Print("FList array end\n");
  }
  log->SetUseLeader(leader);
}
