// Construction, settings, configuration and activation of the image cache.
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "mox/MoxCfile.h"
#include "mox/MoxLog.h"
#include "msg/AnsiPage.h"
#include "msg/MoxDataDict.h"
#include "msg/MoxMsg.h"
#include "msg/MoxPelkDict.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxFList.h"
#include "msg/cache/MoxRCG.h"
#include "msg/cache/MoxTCG.h"

using namespace moxcache;

namespace {

// Text that Activate puts into an empty name space before any field name, so the unused fid entry
// 0 has something to show.
const char* const kReservedName = "<reserved/empty>";

// The odd primes below 100, used as trial divisors by RoundHashSize. 2 is left out because the
// candidates tested there are odd already.
const int32_t kOddPrimes[24] = {3,  5,  7,  11, 13, 17, 19, 23, 29, 31, 37, 41,
                                43, 47, 53, 59, 61, 67, 71, 73, 79, 83, 89, 97};

// Raises a value to a lower bound and leaves larger values alone: AtLeast(0, 1) gives 1,
// AtLeast(50, 1) gives 50. The setters and ReadCfile share it to keep sizes and increments in
// range.
int32_t AtLeast(int32_t v, int32_t least) { return v < least ? least : v; }
const char* TrueFalse(uint8_t v) { return v ? "True" : "False"; }

}  // namespace

// Gives a hash size of at least the requested one that none of the small odd primes divides, so
// that it shares no small factor with regular patterns in the keys. For 1000 it tries 1001 (7 * 11
// * 13), 1003 (17 * 59), 1005 and 1007 (19 * 53), and returns 1009. The result need not be prime:
// 10201 is 101 * 101 and is returned as it is.
int32_t moxcache::RoundHashSize(int32_t size) {
  if (size <= 2) return 2;
  // 64 bits wide, so that the v + 2 test against INT32_MAX below cannot overflow.
  int64_t v = size;
  if (v % 2 == 0) ++v;
  for (;;) {
    bool divided = false;
    for (int32_t p : kOddPrimes) {
      // The p != v test keeps the small primes themselves usable: 7 is divisible by 7 but is a
      // good size.
      if (p != v && v % p == 0) {
        divided = true;
        break;
      }
    }
    // Also stops when the next odd number would no longer fit the int32_t result.
    if (!divided || v + 2 > INT32_MAX) break;
    v += 2;
  }
  return static_cast<int32_t>(v);
}

// Leaves the cache inactive and its tables unallocated; they are built by Activate, once the
// settings are final. Both user data sizes start from the same argument.
MoxCache::MoxCache(uint32_t userDataSize, MoxLog* log, MoxCacheFilterFn filter, void* closure)
    : log_(log),
      ownLog_(0),
      errorSeen_(0),
      filter_(filter),
      filterClosure_(closure),
      filteredCount_(0),
      flist_(new MoxFList()),
      itemCount_(0),
      peakCount_(0),
      userDataSize_(userDataSize),
      fileUserDataSize_(userDataSize),
      fids_(nullptr),
      fidCap_(0),
      fidUsed_(0),
      rids_(nullptr),
      ridCap_(0),
      ridUsed_(0),
      flists_(nullptr),
      flistCap_(0),
      flistUsed_(0),
      names_(nullptr),
      nameSize_(0),
      nameUsed_(0),
      pelkName_(0),
      fidHash_(nullptr),
      fidHashSize_(0),
      kformRecordMap_(nullptr),
      kformRecordMapSize_(0),
      msgHash_(nullptr),
      msgHashSize_(0),
      workArea_(nullptr),
      bytes_(0),
      templateBytes_(0),
      active_(0),
      flistOverflow_(0),
      dataDict_(nullptr),
      pelkDict_(nullptr),
      ownDataDict_(0),
      ownPelkDict_(0),
      dataTable_(nullptr),
      dataCount_(0),
      pelkCount_(0),
      unlink3_(nullptr),
      unlink4_(nullptr),
      unlink5_(nullptr),
      unlinkClosure_(nullptr),
      result_(Result(kOk)) {
  // Without a caller's log the cache makes one, marks it as its own for the destructor and
  // switches on its traces. A log passed in is used as the caller configured it.
  if (log_ == nullptr) {
    log_ = new MoxLog();
    ownLog_ = 1;
    log_->SetId("MoxCache");
    log_->SetUseLeader(1);
    log_->SetTimeStamp(1);
    log_->SetCheckTraces(1);
    log_->TraceEnable("BAD_MSG_DATA");
    log_->TraceEnable("BAD_RECORD");
    log_->TraceEnable("BAD_FIELD_DATA");
    log_->TraceEnable("REPORT_TRUNCATE");
    log_->TraceEnable("ERROR_EXPANSION");
  }
}

// Takes the cache apart from the outside in: handles that refer to items first, then the items,
// the tables, the pooled fields and the helper objects, and last the dictionaries and the log.
// Only dictionaries and a log whose own flag is set are deleted; the others stay with whoever
// supplied them.
MoxCache::~MoxCache() {
  // Handles that outlive the cache are released: they hold neither an item
  // nor a next item of it, and name no cache.
  while (bound_) bound_->Release(1);
  while (walks_) walks_->SetWalkNext(nullptr, nullptr);
  // The table is null when the cache was never activated or its allocation failed, while
  // msgHashSize_ may still hold a size, so the pointer is what has to be tested.
  if (msgHash_) {
    for (uint32_t b = 0; b < msgHashSize_; ++b) {
      MoxCacheData* item = msgHash_[b];
      while (item) {
        // The link is read first, because the item's memory is gone after FreeItem.
        MoxCacheData* next = item->next;
        FreeItem(item);
        item = next;
      }
    }
  }
  // Must follow the walk above, since it frees msgHash_, the only path used here to reach the
  // items.
  FreeTables();
  for (std::vector<MoxField*>& pool : cursors_)
    for (MoxField* f : pool) delete f;
  delete rcg_;  // its destructor detaches it first
  delete flist_;
  delete tcg_;  // its destructor clears tcg_
  if (ownDataDict_) delete dataDict_;
  if (ownPelkDict_) delete pelkDict_;
  // The log goes last, so that it still exists while the objects above are being destroyed.
  if (ownLog_) delete log_;
  active_ = 0;
}

// Frees the tables and nulls their pointers. It can be called on a partly built cache or twice,
// because free accepts null and the used counts go back to 0. Cached items are not freed here,
// only the bucket array that leads to them, so they have to be released beforehand.
void MoxCache::FreeTables() {
  std::free(names_);
  names_ = nullptr;
  nameSize_ = nameUsed_ = 0;
  std::free(fidHash_);
  fidHash_ = nullptr;
  std::free(fids_);
  fids_ = nullptr;
  fidCap_ = fidUsed_ = 0;
  ResetFidUses();
  // Each used rid entry owns a separately allocated update map, which would be lost if the array
  // were freed first.
  for (uint32_t i = 0; i < ridUsed_; ++i) std::free(rids_[i].updateMap);
  std::free(rids_);
  rids_ = nullptr;
  ridCap_ = ridUsed_ = 0;
  std::free(flists_);
  flists_ = nullptr;
  flistCap_ = flistUsed_ = 0;
  std::free(kformRecordMap_);
  kformRecordMap_ = nullptr;
  kformRecordMapSize_ = 0;
  std::free(kformFieldMap_);
  kformFieldMap_ = nullptr;
  kformFieldMapSize_ = 0;
  std::free(pelkFieldMap_);
  pelkFieldMap_ = nullptr;
  pelkFieldMapSize_ = 0;
  pelkLargestId_ = 0;
  std::free(pelkPosRecordMap_);
  pelkPosRecordMap_ = nullptr;
  pelkPosRecordMapSize_ = 0;
  std::free(pelkNegRecordMap_);
  pelkNegRecordMap_ = nullptr;
  pelkNegRecordMapSize_ = 0;
  std::free(pelkDuplicateMap_);
  pelkDuplicateMap_ = nullptr;
  std::free(workArea_);
  workArea_ = nullptr;
  std::free(msgHash_);
  msgHash_ = nullptr;
}

// Adjusts the byte count by a signed amount and stops at 0 instead of wrapping: with 100 counted,
// -30 gives 70 and -150 gives 0. In the other branch a negative delta becomes a large unsigned
// value, and the modular addition performs the subtraction.
void MoxCache::AddBytes(int64_t delta) {
  if (delta < 0 && uint64_t(-delta) > bytes_)
    bytes_ = 0;
  else
    bytes_ += static_cast<uint64_t>(delta);
}

// --- settings

#define Q3_LOCKED_SET(member, value)   \
  do {                                 \
    if (active_) return Done(kActive); \
    set_.member = (value);             \
    return Done(kOk);                  \
  } while (0)

// The setters built on Q3_LOCKED_SET answer kActive and change nothing once the cache is active,
// because Activate has by then sized or built its tables from these values. The macro contains the
// return, so code placed after it in a setter would not run. A minimum of 1 here keeps the first
// allocation from being empty.
MoxErr MoxCache::SetFidArrayInit(int32_t n) { Q3_LOCKED_SET(fidArrayInit, AtLeast(n, 1)); }
MoxErr MoxCache::SetFidArrayIncr(int32_t n) { Q3_LOCKED_SET(fidArrayIncr, AtLeast(n, 1)); }
MoxErr MoxCache::SetRidArrayIncr(int32_t n) { Q3_LOCKED_SET(ridArrayIncr, AtLeast(n, 2)); }
MoxErr MoxCache::SetFlistArrayIncr(int32_t n) { Q3_LOCKED_SET(flistArrayIncr, AtLeast(n, 2)); }
MoxErr MoxCache::SetNameSpaceInit(int32_t n) { Q3_LOCKED_SET(nameSpaceInit, AtLeast(n, 1)); }
MoxErr MoxCache::SetNameSpaceIncr(int32_t n) { Q3_LOCKED_SET(nameSpaceIncr, n); }
// The size is later the bucket count that a hash is reduced to, so it must not be 0.
MoxErr MoxCache::SetFidsHashSize(int32_t n) { Q3_LOCKED_SET(fidsHashSize, AtLeast(n, 1)); }
MoxErr MoxCache::SetMsgsHashSize(int32_t n) { Q3_LOCKED_SET(msgsHashSize, AtLeast(n, 1)); }
MoxErr MoxCache::SetPelkAsString(uint8_t on) { Q3_LOCKED_SET(pelkAsString, on ? 1 : 0); }
MoxErr MoxCache::SetPelkWithFlist(uint8_t on) { Q3_LOCKED_SET(pelkWithFlist, on ? 1 : 0); }
MoxErr MoxCache::SetStaticPelkTemplate(uint8_t on) {
  Q3_LOCKED_SET(staticPelkTemplates, on ? 1 : 0);
}
MoxErr MoxCache::SetAllowMultipleMaps(uint8_t on) { Q3_LOCKED_SET(allowMultipleMaps, on ? 1 : 0); }
MoxErr MoxCache::SetPerItemTemplates(uint8_t on) { Q3_LOCKED_SET(perItemTemplates, on ? 1 : 0); }
// The size is stored already rounded, so reading the setting back may show a larger number than
// the one passed: 1000 is kept as 1009.
MoxErr MoxCache::SetTemplateHashSize(int32_t n) {
  Q3_LOCKED_SET(templateHashSize, RoundHashSize(n));
}
MoxErr MoxCache::SetTemplatePaddingSize(int32_t n) {
  Q3_LOCKED_SET(templatePaddingSize, AtLeast(n, 0));
}
MoxErr MoxCache::SetPelkBufferPaddingSize(int32_t n) {
  Q3_LOCKED_SET(pkbufPaddingSize, AtLeast(n, 0));
}
MoxErr MoxCache::SetRemoveControlFields(uint8_t on) {
  Q3_LOCKED_SET(removeControlFields, on ? 1 : 0);
}
MoxErr MoxCache::SetDeltaProcessing(uint8_t on) { Q3_LOCKED_SET(deltaProcessing, on ? 1 : 0); }

// Switches two settings at once. SetSetDeltaFids can change the second one on its own afterwards,
// even on an active cache, so the two need not stay equal.
MoxErr MoxCache::SetKeepDeltaFids(uint8_t on) {
  if (active_) return Done(kActive);
  set_.keepDeltaFids = set_.setDeltaFids = on ? 1 : 0;
  return Done(kOk);
}

#undef Q3_LOCKED_SET

// Same shape as Q3_LOCKED_SET but without the active test: the settings made with it may change
// while the cache is running.
#define Q3_SET(member, value) \
  do {                        \
    set_.member = (value);    \
    return Done(kOk);         \
  } while (0)

// A negative padding would make a block smaller than the bytes written into it.
MoxErr MoxCache::SetMsgPaddingSize(int32_t n) { Q3_SET(msgPaddingSize, AtLeast(n, 0)); }
MoxErr MoxCache::SetMaxMessageSize(uint32_t n) { Q3_SET(maxMessageSize, n); }
MoxErr MoxCache::SetMaxSubjectCount(uint32_t n) { Q3_SET(maxSubjectCount, n); }
// A limit of 0 is refused rather than taken as unlimited, and the old limit is kept. The new limit
// is only stored: the current byte count is not compared with it here, only at the end of
// Activate.
MoxErr MoxCache::SetMaxCacheSize(uint64_t n) {
  if (n < 1 || n > 4294967295ull) return Done(kBadArg);
  set_.maxCacheSize = n;
  return Done(kOk);
}
MoxErr MoxCache::AllowJFormExtraction(uint8_t on) { Q3_SET(jformExtraction, on ? 1 : 0); }
MoxErr MoxCache::SetUseRecType(uint8_t on) { Q3_SET(useRecType, on ? 1 : 0); }
// The bounds are symmetric, so -32768 is refused although it would fit 16 bits. ReadCfile applies
// the same range but falls back to 0 instead of keeping the old number.
MoxErr MoxCache::SetDefaultFlistNo(int32_t n) {
  if (n < -32767 || n > 32767) return Done(kBadArg);
  set_.defaultFlistNo = n;
  return Done(kOk);
}
MoxErr MoxCache::AllowUpdateFidAddition(uint8_t on) { Q3_SET(allowUpdateFidAddition, on ? 1 : 0); }
MoxErr MoxCache::SetSetDeltaFids(uint8_t on) { Q3_SET(setDeltaFids, on ? 1 : 0); }
MoxErr MoxCache::AllowGFormExtraction(uint8_t on) { Q3_SET(gformExtraction, on ? 1 : 0); }
MoxErr MoxCache::SetRecTypeAsCached(uint8_t on) { Q3_SET(recTypeAsCached, on ? 1 : 0); }
MoxErr MoxCache::SetMagicUserDataID(uint32_t id) { Q3_SET(magicUserDataId, id); }

#undef Q3_SET

// All three slots and the closure are replaced together. Each SetUnlinkCallback overload fills one
// slot and nulls the other two, so registering one kind of callback drops an earlier one of
// another kind, and passing null removes the callback.
MoxErr MoxCache::SetUnlink(MoxCacheUnlinkFn three, MoxCacheUnlinkClosureFn four,
                           MoxCacheUnlinkHandleFn five, void* closure) {
  unlink3_ = three;
  unlink4_ = four;
  unlink5_ = five;
  unlinkClosure_ = closure;
  return Done(kOk);
}
MoxErr MoxCache::SetUnlinkCallback(MoxCacheUnlinkFn callback, void* closure) {
  return SetUnlink(callback, nullptr, nullptr, closure);
}
MoxErr MoxCache::SetUnlinkCallback(MoxCacheUnlinkClosureFn callback, void* closure) {
  return SetUnlink(nullptr, callback, nullptr, closure);
}
MoxErr MoxCache::SetUnlinkCallback(MoxCacheUnlinkHandleFn callback, void* closure) {
  return SetUnlink(nullptr, nullptr, callback, closure);
}

// Texts: a null or empty text gives `empty`; one that does not fit with its
// NUL is refused and the setting kept.
MoxErr MoxCache::SetText(char* dest, size_t capacity, const char* text, const char* empty) {
  if (active_) return Done(kActive);
  if (text == nullptr || *text == '\0') text = empty;
  // Equality is refused too, because the NUL needs a byte: a buffer of 32 takes at most 31
  // characters. This check is what makes the unbounded strcpy below fit.
  if (std::strlen(text) >= capacity) return Done(kBadArg);
  std::strcpy(dest, text);
  return Done(kOk);
}
MoxErr MoxCache::SetHalvFlistFile(const char* name) {
  return SetText(set_.halvFlistFile, sizeof set_.halvFlistFile, name, "");
}
MoxErr MoxCache::SetHalvFieldFile(const char* name) {
  return SetText(set_.halvFieldFile, sizeof set_.halvFieldFile, name, "");
}
// A null or empty name does not clear the field but restores the default GROUP.
MoxErr MoxCache::SetHalvGroupField(const char* name) {
  return SetText(set_.groupField, sizeof set_.groupField, name, "GROUP");
}

// --- configuration file

MoxErr MoxCache::ReadCfile(MoxCfileToken* root, const char* section) {
  // Reads settings from a section of a parsed configuration file, or from the root itself when the
  // section name is null or empty. A missing root or section is refused before anything is
  // changed. The settings that shape the tables are read only while the cache is inactive; on an
  // active cache they are passed over without an error and the rest is still read.
  if (root == nullptr) return Done(kBadArg);
  MoxCfileToken* sec = (section == nullptr || *section == '\0') ? root : root->Find(section);
  if (sec == nullptr) return Done(kBadArg);

  // These start as null so that the copy loop below can tell a parameter that gave no text, which
  // leaves the setting alone, from an empty one, which puts in the default.
  char* flistFile = nullptr;
  char* fieldFile = nullptr;
  char* groupField = nullptr;
  if (!active_) {
    Settings& s = set_;
    sec->GetChildValues(
        "FID_ARRAY_INIT", MOXCFILE_INT, &s.fidArrayInit, "FID_ARRAY_INCR", MOXCFILE_INT,
        &s.fidArrayIncr, "RID_ARRAY_INCR", MOXCFILE_INT, &s.ridArrayIncr, "FLIST_ARRAY_INCR",
        MOXCFILE_INT, &s.flistArrayIncr, "NAME_SPACE_INIT", MOXCFILE_INT, &s.nameSpaceInit,
        "NAME_SPACE_INCR", MOXCFILE_INT, &s.nameSpaceIncr, "FIDS_HASH_SIZE", MOXCFILE_INT,
        &s.fidsHashSize, "MSGS_HASH_SIZE", MOXCFILE_INT, &s.msgsHashSize, "PELK_FLIST_PADDING",
        MOXCFILE_INT, &s.pelkFlistPadding, "PAGE_ROWS", MOXCFILE_INT, &s.pageRows, "PAGE_COLUMNS",
        MOXCFILE_INT, &s.pageColumns, "PELK_AS_STRING", MOXCFILE_BOOLEAN, &s.pelkAsString,
        "PELK_WITH_FLIST", MOXCFILE_BOOLEAN, &s.pelkWithFlist, "HALV_FLIST_FILE",
        MOXCFILE_STRING_ENV, &flistFile, "HALV_FIELD_FILE", MOXCFILE_STRING_ENV, &fieldFile,
        "GROUP_FIELD", MOXCFILE_STRING, &groupField, "STATIC_PELK_TEMPLATES", MOXCFILE_BOOLEAN,
        &s.staticPelkTemplates, "ALLOW_MULTIPLE_MAPS", MOXCFILE_BOOLEAN, &s.allowMultipleMaps,
        "PER_ITEM_TEMPLATES", MOXCFILE_BOOLEAN, &s.perItemTemplates, "TEMPLATE_HASH_SIZE",
        MOXCFILE_INT, &s.templateHashSize, "TEMPLATE_PADDING_SIZE", MOXCFILE_INT,
        &s.templatePaddingSize, "PKBUF_PADDING_SIZE", MOXCFILE_INT, &s.pkbufPaddingSize,
        MOXCFILE_END);
    // The bounds the setters keep also hold for values read from a file.
    s.fidArrayInit = AtLeast(s.fidArrayInit, 1);
    s.fidArrayIncr = AtLeast(s.fidArrayIncr, 1);
    s.ridArrayIncr = AtLeast(s.ridArrayIncr, 2);
    s.flistArrayIncr = AtLeast(s.flistArrayIncr, 2);
    s.nameSpaceInit = AtLeast(s.nameSpaceInit, 1);
    // The padding is held to 0 to 32767: -5 becomes 0 and 40000 becomes 32767.
    if (s.pelkFlistPadding < 0) s.pelkFlistPadding = 0;
    if (s.pelkFlistPadding > 32767) s.pelkFlistPadding = 32767;
    s.templatePaddingSize = AtLeast(s.templatePaddingSize, 0);
    s.pkbufPaddingSize = AtLeast(s.pkbufPaddingSize, 0);
    // Hash sizes are rounded after reading, so a file may name any number: 100 becomes 101, and 0
    // or a negative size becomes 2.
    s.fidsHashSize = RoundHashSize(s.fidsHashSize);
    s.msgsHashSize = RoundHashSize(s.msgsHashSize);
    s.templateHashSize = RoundHashSize(s.templateHashSize);
  }

  // The two limits pass through signed copies because the file reader is asked for MOXCFILE_INT.
  // They start from the current settings, which are written back from these copies afterwards.
  int32_t maxMessage = static_cast<int32_t>(set_.maxMessageSize);
  int32_t maxSubjects = static_cast<int32_t>(set_.maxSubjectCount);
  double maxCache = 0;
  sec->GetChildValues("MSG_PADDING_SIZE", MOXCFILE_INT, &set_.msgPaddingSize, "MAX_MESSAGE_SIZE",
                      MOXCFILE_INT, &maxMessage, "MAX_SUBJECT_COUNT", MOXCFILE_INT, &maxSubjects,
                      "MAX_CACHE_SIZE", MOXCFILE_DOUBLE, &maxCache, "JFORM_EXTRACTION",
                      MOXCFILE_BOOLEAN, &set_.jformExtraction, "JFORM_GROCERIES", MOXCFILE_BOOLEAN,
                      &set_.jformGroceries, "USE_REC_TYPE_FROM_DATA", MOXCFILE_BOOLEAN,
                      &set_.useRecType, "DEFAULT_FLIST_NUMBER", MOXCFILE_INT, &set_.defaultFlistNo,
                      "ALLOW_UPDATE_FID_ADDITION", MOXCFILE_BOOLEAN, &set_.allowUpdateFidAddition,
                      "REMOVE_CONTROL_FIELDS", MOXCFILE_BOOLEAN, &set_.removeControlFields,
                      MOXCFILE_END);
  set_.msgPaddingSize = AtLeast(set_.msgPaddingSize, 0);
  // 0 in the file stands for no limit; it is replaced by kNoLimit, the value TraceConfig also
  // tests for.
  set_.maxMessageSize = maxMessage == 0 ? kNoLimit : static_cast<uint32_t>(maxMessage);
  set_.maxSubjectCount = maxSubjects == 0 ? kNoLimit : static_cast<uint32_t>(maxSubjects);
  // The integer part must be a limit the setter takes (1 to 4294967295).
  const double whole = std::trunc(maxCache);
  // The range is tested before the cast, since converting a double outside the target's range is
  // undefined. 1000.9 gives 1000; 0.5 truncates to 0 and so means no limit, as does anything above
  // 4294967295.
  set_.maxCacheSize =
      (whole >= 1 && whole <= 4294967295.0) ? static_cast<uint64_t>(whole) : uint64_t(kNoLimit);
  // A bad list number is reported and replaced by 0, but the read goes on, unlike a text that is
  // too long.
  if (set_.defaultFlistNo < -32767 || set_.defaultFlistNo > 32767) {
    log_->PrintErr(2, 0, "\nInvalid DEFAULT_FLIST_NUMBER, %d is not in the range of [%d,%d]\n",
                   set_.defaultFlistNo, -32767, 32767);
    set_.defaultFlistNo = 0;
  }

  if (!active_) {
    // A text too long ends the read; what was read before stays.
    struct {
      const char* text;
      char* dest;
      size_t capacity;
      const char* empty;
      const char* overflow;
    } texts[] = {
        {flistFile, set_.halvFlistFile, sizeof set_.halvFlistFile, "",
         "\nHALV_FLIST_FILE parameter is overflow.\n"},
        {fieldFile, set_.halvFieldFile, sizeof set_.halvFieldFile, "",
         "\nHALV_FIELD_FILE parameter is overflow.\n"},
        {groupField, set_.groupField, sizeof set_.groupField, "GROUP",
         "\nGROUP parameter is overflow.\n"},
    };
    // The texts are copied in table order, so when the second is too long the first is already in
    // place. The early return also skips the dictionary and page size steps at the end.
    for (const auto& t : texts) {
      if (t.text == nullptr) continue;
      if (std::strlen(t.text) >= t.capacity) {
        log_->PrintErr(2, 0, "%s", t.overflow);
        return Done(kConfig);
      }
      std::strcpy(t.dest, *t.text ? t.text : t.empty);
    }
  }
  // JFORM_GROCERIES goes to the data dictionary's JForm packing, the page
  // size to the page codec, which recomputes its page image size (a size
  // outside the codec's bounds is kept here and left out of the codec).
  if (const MoxDataDict* dict = DataDictionary())
    const_cast<MoxDataDict*>(dict)->JFormPackGrocery(set_.jformGroceries);
  setPageRows(set_.pageRows);
  setPageCols(set_.pageColumns);
  // Has to come after both page dimensions are set, as the image size depends on rows and columns
  // together.
  setCharTypSize();
  return Done(kOk);
}

// Writes the current settings to the log without changing them. The three limits are first turned
// into text, because each may have to appear as "<no limit>" instead of a number.
MoxErr MoxCache::TraceConfig() {
  const Settings& s = set_;
  char message[32], subjects[32], cache[32];
  if (s.maxMessageSize >= kNoLimit)
    std::snprintf(message, sizeof message, "<no limit>");
  else
    std::snprintf(message, sizeof message, "%d", static_cast<int>(s.maxMessageSize));
  if (s.maxSubjectCount >= kNoLimit)
    std::snprintf(subjects, sizeof subjects, "<no limit>");
  else
    std::snprintf(subjects, sizeof subjects, "%d", static_cast<int>(s.maxSubjectCount));
  if (s.maxCacheSize == kNoLimit)
    std::snprintf(cache, sizeof cache, "<no limit>");
  else
    std::snprintf(cache, sizeof cache, "%llu", static_cast<unsigned long long>(s.maxCacheSize));

  MoxLog* l = log_;
  l->Print("\nMoxCache controls:\n");
  l->Print("  Fid array init          = %d\n", s.fidArrayInit);
  l->Print("  Fid array increment     = %d\n", s.fidArrayIncr);
  l->Print("  Rid array increment     = %d\n", s.ridArrayIncr);
  l->Print("  Flist array increment   = %d\n", s.flistArrayIncr);
  l->Print("  Name space init         = %d\n", s.nameSpaceInit);
  l->Print("  Name space increment    = %d\n", s.nameSpaceIncr);
  l->Print("  Fids hash size          = %d\n", s.fidsHashSize);
  l->Print("  Msgs hash size          = %d\n", s.msgsHashSize);
  l->Print("  Msg padding size        = %d\n", s.msgPaddingSize);
  l->Print("  Pelk flist padding     = %d\n", s.pelkFlistPadding);
  l->Print("  Max message size        = %s\n", message);
  l->Print("  Max subject count       = %s\n", subjects);
  l->Print("  Max cache size          = %s\n", cache);
  l->Print("  JForm extraction        = %s\n", TrueFalse(s.jformExtraction));
  l->Print("  JForm groceries         = %s\n", TrueFalse(s.jformGroceries));
  l->Print("  Pelk as string         = %s\n", TrueFalse(s.pelkAsString));
  l->Print("  Pelk with flist        = %s\n", TrueFalse(s.pelkWithFlist));
  l->Print("  Allow update fid addition   = %s\n", TrueFalse(s.allowUpdateFidAddition));
  l->Print("  Use static pelk template   = %s\n", TrueFalse(s.staticPelkTemplates));
  l->Print("  Use rec type from data      = %s\n", TrueFalse(s.useRecType));
  l->Print("  Default field list no       = %d\n", s.defaultFlistNo);
  l->Print("  Remove ctrl fields          = %s\n", TrueFalse(s.removeControlFields));
  l->Print("  Halvane FLIST file      = %s\n", s.halvFlistFile);
  l->Print("  Halvane FIELD file      = %s\n", s.halvFieldFile);
  l->Print("  Group field             = %s\n", s.groupField);
  l->Print("  Per-Item template       = %s\n", TrueFalse(s.perItemTemplates));
  l->Print("  Template hash size      = %d\n", s.templateHashSize);
  l->Print("  Template padding size   = %d\n", s.templatePaddingSize);
  return Done(kOk);
}

// --- activation

MoxErr MoxCache::Activate(uint32_t restoring, MoxCfile* records) {
  // Builds the tables in dependency order: fid and name storage, hashes, record and Pelkline
  // fields with their maps, field lists, then the generator. With restoring set, existing fid and
  // name arrays are kept and most building steps are skipped. active_ is set only at the very end,
  // so after a failure the locked settings can still be corrected and Activate called again.
  if (active_) return Done(kActive);
  // Clears the result of earlier calls. The check after AddName looks at result_, and an old
  // failure left there would end this activation.
  Done(kOk);

  // A failed activation keeps what it allocated; a second one starts afresh.
  if (!restoring || fids_ == nullptr || names_ == nullptr) {
    std::free(fids_);
    std::free(names_);
    fids_ = static_cast<MoxCacheFid*>(std::calloc(size_t(set_.fidArrayInit), sizeof(MoxCacheFid)));
    names_ = static_cast<char*>(std::calloc(size_t(set_.nameSpaceInit), 1));
    // The capacities follow what was really allocated, so after a failed calloc they are 0 and do
    // not promise room that is missing.
    fidCap_ = fids_ ? uint32_t(set_.fidArrayInit) : 0;
    // Entry 0 counts as used from the start. Index 0 can therefore mark an empty bucket and the
    // end of a chain in fidHash_, and real fids begin at 1.
    fidUsed_ = fids_ ? 1 : 0;
    ResetFidUses();
    nameSize_ = names_ ? uint32_t(set_.nameSpaceInit) : 0;
    nameUsed_ = 0;
    if (!fids_ || !names_) return Done(kNoMemory);
    AddName(kReservedName);
    // AddName's failure is picked up from result_, so that is returned unchanged.
    if (result_.code != kOk) return result_;
  }
  // Both hashes and the work area are made anew even on a restore, because the configured sizes
  // may differ from those in use before.
  std::free(fidHash_);
  std::free(msgHash_);
  std::free(workArea_);
  fidHashSize_ = uint32_t(set_.fidsHashSize);
  msgHashSize_ = uint32_t(set_.msgsHashSize);
  fidHash_ = static_cast<uint32_t*>(std::calloc(fidHashSize_, sizeof(uint32_t)));
  msgHash_ = static_cast<MoxCacheData**>(std::calloc(msgHashSize_, sizeof(MoxCacheData*)));
  workArea_ = static_cast<char*>(std::calloc(1100, 1));
  if (!fidHash_ || !msgHash_ || !workArea_) return Done(kNoMemory);
  // Fids carried over by a restore are chained again into the new hash.
  for (uint32_t i = 1; i < fidUsed_; ++i) {
    // Entries of this use are left out of the chains, so a walk through fidHash_ does not meet
    // them.
    if (FidUses(i) == kFidGiven) continue;
    MoxCacheFid& f = fids_[i];
    // The parent is added to the name's hash, so equal names under different parents usually fall
    // into different buckets.
    const uint32_t b = Bucket(Hash(names_ + f.name) + f.parent, fidHashSize_);
    // Each fid is put at the head of its chain. If fids 3 and 8 both fall into bucket 5, the
    // bucket ends up holding 8, whose next is 3, whose next is 0.
    f.next = fidHash_[b];
    fidHash_[b] = i;
  }

  RefreshDataTable();
  if (!restoring && records) {
    // The maps are built over what the records gave even when a record was
    // bad; the first failure is the activation's.
    MoxErr e = BuildQuorFidArray();
    if (e.code == kOk) {
      e = BuildQuorRidArray(records);
      // Lack of memory is the one failure after which the maps are not attempted.
      if (e.code != kNoMemory) {
        const MoxErr maps = BuildQuorMaps();
        if (e.code == kOk) e = maps;
      }
    }
    if (e.code != kOk) return Done(e);
  }
  if (!restoring) {
    MoxErr e = BuildPelkFidArray();
    // The maps are built only if the fid array succeeded; either failure ends the activation.
    if (e.code == kOk) e = BuildPelkMaps();
    if (e.code != kOk) return Done(e);
  }
  // Runs on a restore as well, unlike the building steps before and after it.
  flist_->GetControlFields(this);
  if (!restoring) {
    MoxErr e = flist_->BuildKFToPKFields(this, set_.halvFieldFile);
    if (e.code != kOk) return Done(e);
    e = flist_->BuildPKToKFFields(this, set_.halvFieldFile);
    if (e.code != kOk) return Done(e);
    const bool generating =
        (rcg_ && rcg_->Enabled()) || (tcg_ != nullptr && tcg_->Enabled());
    // An empty field list file name is accepted only if neither static templates nor an enabled
    // generator needs the lists. In that case BuildFieldLists below is still called, with the
    // empty name.
    if (set_.halvFlistFile[0] == '\0' && (set_.staticPelkTemplates || generating)) {
      log_->PrintErr(2, 0,
                     "\nHALV_FLIST_FILE parameter is not specified.\nBlank is not allowed when "
                     "associated feature is enabled\n");
      return Done(kBadArg);
    }
    e = flist_->BuildFieldLists(this, set_.halvFlistFile, set_.groupField);
    if (e.code != kOk) return Done(e);
  }
  if (rcg_) {
    // The generator is told whether this is a restore, and its failure fails the whole activation.
    const MoxErr e = rcg_->Activate(restoring, this);
    if (e.code != kOk) return Done(e);
  }
  // With a generator keeping field lists, its own templates take their place.
  if (set_.staticPelkTemplates && !restoring && !(rcg_ && set_.pelkWithFlist))
    BuildStaticPelkTemplates();

  // Bytes of the tables, counted afresh at their real sizes.
  uint64_t total =
      uint64_t(pelkCount_) * 16 + uint64_t(fidCap_) * sizeof(MoxCacheFid) +
      uint64_t(ridCap_) * sizeof(MoxCacheRid) + uint64_t(flistCap_) * sizeof(MoxCacheFlist) +
      nameSize_ + uint64_t(fidHashSize_) * sizeof(uint32_t) +
      uint64_t(msgHashSize_) * sizeof(MoxCacheData*) + uint64_t(dataCount_) * 8 + flist_->Usage();
  // Assigned, not added, so whatever was counted while the tables were being built is replaced.
  // The products are formed in 64 bits, so large capacities do not wrap at 32.
  bytes_ = total;
  // The tables alone must fit the limit; a total exactly equal to it passes. On failure the cache
  // stays inactive, with its tables allocated and bytes_ showing the size that was needed.
  if (set_.maxCacheSize < total) return Done(kLimit);
  active_ = 1;
  return Done(kOk);
}

// Logs a printf-style message as an error and returns the code through Done, so a caller can
// report and fail in one return statement. The arguments must match the format, as they are
// forwarded unchecked through the va_list.
MoxErr MoxCache::Refuse(int32_t code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_->DoPrint(MOXLOG_ERROR, 0, 0, 1, format, args);
  va_end(args);
  return Done(code);
}
