// MoxCache: the image cache. It keeps the latest full image of every item,
// keyed by subject, in the layout in which the image arrived, and hands out
// MoxCacheMsg handles on the items.
//
// Where each group of members is implemented (all in quor3j/msg/cache/):
//   MoxCache.cpp       construction, settings, ReadCfile, TraceConfig, Activate
//   MoxCacheDict.cpp   the cache's field dictionary (names, fids, hash),
//                      record choice and image sizes
//   MoxCacheStore.cpp  Find and Insert
//   MoxCacheItem.cpp   MoxCacheMsg: binding, native layout, walks, delete,
//                      chain upkeep; IntMoxCacheMsg; CacheUnlinkCaller
//   MoxCacheView.cpp   MoxCacheField, MoxCacheView (MoxCacheView.h), change
//                      marks by view (SetDeltas, ClearDeltas)
//   MoxCacheMerge.cpp  updates merged into images (Update, UpdateSelfDesc,
//                      SearchFid, DeltaProcessing)
//   MoxCacheExtract.cpp  images extracted (MsgData, MsgDataMoxMsg), Print,
//                      ConvertSymbol and the 6-bit codec
//   MoxCacheRecords.cpp  record layouts from the records file and the KForm
//                      dictionary (BuildQuor*, GetRid, GetRidByName)
//   MoxCacheRecordMerge.cpp  updates merged into record images
//   MoxCacheRecordExtract.cpp  record images extracted as KForm and JForm
//   MoxCachePage.cpp   ANSI page images: layout, update, extraction
//   MoxCacheFile.cpp   the database file: Write, Read, Verify
//   MoxCacheReport.cpp reports (Info, GetMemoryUsage), the dictionary files
//                      (WriteDict) and the record dictionary message
//   MoxFList.cpp, MoxFListMaps.cpp  field lists, field maps and the static
//                      Pelkline templates (MoxFList.h)
//
// Widths: values the interface calls "long" or "unsigned long" are 32 bits
// (int32_t / uint32_t); byte counts, limits and item size sums are 64-bit.
// Slot words of an image are in host byte order; values in them are as on
// the wire (big-endian).
#ifndef QUOR3J_MSG_CACHE_MOXCACHE_H
#define QUOR3J_MSG_CACHE_MOXCACHE_H

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "mox/MoxErr.h"
#include "msg/MoxMsg.h"

class MoxLog;
class MoxCfile;
class MoxCfileToken;
class MoxMsg;
class MoxField;
class MoxCache;
class MoxCacheMsg;
class MoxCacheField;
class CacheUnlinkCaller;
class MoxCacheView;
class MoxFList;
class MoxRCG;
class MoxTCG;
class MoxDataDict;
class MoxPelkDict;
class GFormEncoder;
struct MoxMsg_pelk;
struct MoxMsg_dict;
struct MoxCacheItemTemplate;
struct page_type;

// Result codes of the cache family (family 5).
namespace moxcache {
enum Code : int32_t {
  kOk = 0,
  kBadArg = 1,    // invalid or null argument, bad data
  kNotFound = 2,  // item not found
  kNoMemory = 3,
  kOverwritten = 4,  // existing image overwritten
  kNoData = 5,       // item contains or contained no data
  kBadField = 6,     // unknown Pelkline field
  kIterEnd = 7,      // end of an iteration
  kDecode = 8,       // page decoder error
  kFileError = 9,    // field-list or field-map file
  kNotActive = 10,
  kActive = 11,
  kLimit = 12,  // a control limit prevented the operation
  kFidsAdded = 17,  // merge: fields were added to a Pelkline slot image
  kNoFields = 6,    // extraction: no field could be extracted
  kGFormFailed = 13,
  kNoDeltas = 14,   // extraction: the view left no field
  kViewLimit = 16,
  kOutputLimit = 18,
  kConfig = 19,  // reading the configuration failed
};
constexpr int32_t kFamily = 5;
inline MoxErr Result(int32_t code) { return MoxErr{kFamily, code}; }

// Highest fid index; the fid array holds at most kMaxFids records.
constexpr uint32_t kMaxFids = 65536;
// The "no limit" value of the limits.
constexpr uint32_t kNoLimit = 2147483647u;
// Bit 31 of a slot word: the change mark.
constexpr uint32_t kDeltaBit = 0x80000000u;
// Image kinds, bits 30-31 of header word 4.
constexpr uint32_t kKindRecord = 0;  // record or self-describing message
constexpr uint32_t kKindPelk = 1;
constexpr uint32_t kKindPage = 2;

// The subject hash (also the field-name hash) and its bucket.
uint32_t Hash(const char* text);
uint32_t Bucket(uint32_t hash, uint32_t buckets);
// Rounds a hash size: 2 or less gives 2; else the next odd value from it that
// none of the odd primes 3 to 97 divides (the prime itself excepted).
int32_t RoundHashSize(int32_t size);
}  // namespace moxcache

// One cache field.
struct MoxCacheFid {
  MoxCacheFid* updateLink;  // fields touched by the update being merged
  char* updateValue;
  uint32_t parent;    // fid index of the enclosing MESSAGE field, 0 at top
  uint32_t next;      // next fid index in the same hash bucket, 0 ends
  uint32_t name;      // offset in the name space
  uint32_t size;      // value bytes in images
  uint32_t hintSize;  // hint bytes after the value (0 none)
  uint8_t type;       // MoxMsg_type
  uint8_t hintType;
  uint16_t kformId;
  int16_t pelkId;
  int16_t mappedPelkId;
  uint32_t mappedPelkField;
  uint16_t mappedKFormId;
  uint16_t reserved;
  uint32_t mappedKFormField;
  MoxCacheFid* expandLink;
  MoxCacheFid* thirdLink;
  char* thirdValue;
};

// One record layout.
struct MoxCacheRid {
  uint32_t* updateMap;  // fid index -> flist index
  uint32_t kindName;    // bits 30-31 kind, bits 0-29 name offset
  uint16_t size;
  uint16_t count;
  uint32_t first;  // first MoxCacheFlist entry
  uint16_t largestFid;
  int16_t headerWord;
  int16_t recordId;
  int16_t flistPadding;
  uint16_t flags;
  uint16_t reserved;
};

// One field of a record layout.
struct MoxCacheFlist {
  uint16_t fid;
  uint16_t offset;
};

// One item: this header, then the user data, the subject with its NUL and the
// image, all in one heap block. The bucket link and the per-item template are
// pointers, so the header is wider than eight 32-bit words; sizes count it.
struct MoxCacheData {
  MoxCacheData* next;    // next item of the same subject bucket
  uint32_t allocated;    // bytes of the block
  uint32_t used;         // header + user data + subject + NUL + image
  uint32_t kindRecord;   // bits 30-31 image kind, bits 0-29 rid index
  uint32_t kformRecord;  // KForm rid a Pelkline image was generated from
  int32_t flistNumber;   // Pelkline field-list number, else 0
  uint32_t counted;      // native image: leading image bytes whose cache fields are counted
  MoxCacheItemTemplate* itemTemplate;  // per-item template of a Pelkline text image

  char* UserData() { return reinterpret_cast<char*>(this) + sizeof(MoxCacheData); }
};

// Light reference kept per subject: valid until the item moves, is
// overwritten in a new block or is deleted.
struct IntMoxCacheMsg {
  uint32_t bucket = 0;
  char* subject = nullptr;
  MoxCacheData* item = nullptr;
  MoxCache* cache = nullptr;

  // Copies the bucket and subject into the handle and binds it to the item;
  // the handle's result.
  MoxErr setCacheMsg(MoxCacheMsg* handle);
};

// Unlink callbacks: (subject, old user data, new user data[, closure]) and
// (subject, old user data, new user data, handle, closure). New user data is
// null when the item goes away. The old user data address of a moved item
// names the freed block: compare it, never read through it.
typedef void (*MoxCacheUnlinkFn)(char* subject, void* oldData, void* newData);
typedef void (*MoxCacheUnlinkClosureFn)(char* subject, void* oldData, void* newData, void* closure);
typedef void (*MoxCacheUnlinkHandleFn)(char* subject, void* oldData, void* newData,
                                       MoxCacheMsg* handle, void* closure);
typedef int (*MoxCacheFilterFn)(char* subject, void* userData, void* closure);
// Database file callbacks. The writer's gives an item's serialised user data
// (0: length bytes at data, a negative length asking for free(data) once
// written; 2: invalid user data, the write fails; other: none). The reader's
// gets them back with the file's magic user data id (2: the read fails).
typedef int (*MoxCacheWriteDBFn)(void* userData, char*& data, int& length, void* closure);
typedef int (*MoxCacheReadDBFn)(MoxCache* cache, void* userData, char* data, int length,
                                uint32_t magicUserDataId, void* closure);

// The header of a cache database file: identity, version, the writing
// cache's user data size, identity again.
struct MoxCache_format {
  uint32_t ident;
  uint32_t major;
  uint32_t minor;
  uint32_t update;
  uint32_t userDataSize;
  uint32_t ident2;
};

// A handle on one item, owned by the caller; it owns no item.
class MoxCacheMsg {
 public:
  MoxCacheMsg();
  // A handle on the nested message held in a MESSAGE field of a
  // self-describing image; data is where the nested slots begin.
  MoxCacheMsg(MoxCacheMsg* parent, MoxCacheFid* field, char* data);
  ~MoxCacheMsg();
  // The cache keeps the handles bound to it and those that hold a walk's
  // next item, so a handle is not copied as an object: Copy takes another
  // handle's place. A cache destroyed before its handles releases them.
  MoxCacheMsg(const MoxCacheMsg&) = delete;
  MoxCacheMsg& operator=(const MoxCacheMsg&) = delete;

  void ReUse(uint32_t clearIteration = 1);
  MoxErr Copy(const MoxCacheMsg* other);
  void SetCacheDataType();

  // Lays out a native image of msg at the write position; parent is the fid
  // index of the enclosing MESSAGE field (0 at top level).
  MoxErr AppendMoxMsg(MoxMsg* msg, uint32_t parent);
  // Lays out a Pelkline slot image of msg at the write position: text slots
  // of the raw field texts, or binary slots.
  MoxErr AppendPelkStr(MoxMsg* msg);
  MoxErr AppendPelkBin(MoxMsg* msg);
  // Traces traceName with a Pelkline caching error of the field's entry and
  // sets the cache's error-seen flag.
  void reportCacheError(const char* text, const MoxMsg_pelk* entry, const char* traceName);
  // Binds the handle to an item. subject null: taken from the item and its
  // bucket computed; else the bucket must already be in the handle.
  MoxErr CacheCopy(MoxCache* cache, MoxCacheData* item, char* subject);

  // Walks the items bucket by bucket: [from, min(to, bucket count)).
  MoxErr First(MoxCache* cache);
  MoxErr First(MoxCache* cache, uint32_t from, uint32_t to);
  MoxErr Next();
  MoxErr Delete();

  // --- merging an update (all results also kept as the handle's)
  // The public entry: routes the update by image and update kind. After it
  // returns, no cache field keeps a value pointer or list link.
  MoxErr Update(MoxMsg* msg, MoxMsg* changes);
  // The router; rid is the update's record, allowExpansion lets a Pelkline
  // template grow while Insert fills a new item.
  MoxErr Update(MoxMsg* msg, MoxCacheRid* rid, unsigned char allowExpansion, MoxMsg* changes);
  // Merges into a native image at one level; parent is the cache field of
  // the enclosing message (the start of the cache's field array at the top).
  // changed becomes 1 when a value of this level was written and change
  // marks are kept.
  MoxErr UpdateSelfDesc(MoxMsg* msg, MoxCacheFid* parent, int& changed, MoxMsg* changes);
  // The first field of the image level being merged with that name, parent
  // and type (its size may differ from the update's), or null.
  MoxCacheFid* SearchFid(uint32_t parent, const char* name, MoxMsg_type type,
                         unsigned char hintType);
  // Copy a value into a slot of size bytes; 0 when delta processing found the
  // slot already holding it, else 1. DeltaProcessing zero-fills the rest of
  // the slot; FastDeltaProcessing (text slots) writes one NUL after the text
  // and one in the slot's last byte.
  uint32_t DeltaProcessing(char* slot, const void* value, uint32_t len, uint32_t size);
  uint32_t FastDeltaProcessing(char* slot, const void* value, uint32_t len, uint32_t size);

  // Empties the per-update lists: no listed cache field keeps a value
  // pointer or link. Every update ends with it.
  void ClearUpdateLists();

  // --- record images (rid is the cached record)
  // A KForm buffer's field area [start, end) merged by the KForm dictionary.
  MoxErr UpdatePureKForm(unsigned char* start, unsigned char* end, MoxCacheRid* rid,
                         MoxMsg* changes);
  // Fields that carry KForm field ids.
  MoxErr UpdateWithQuorFids(MoxMsg* msg, MoxCacheRid* rid, MoxMsg* changes);
  MoxErr UpdateFromJForm(MoxMsg* msg, MoxCacheRid* rid, MoxMsg* changes);
  // Fields matched by name against the item's record.
  MoxErr UpdateNoQuorFids(MoxMsg* msg, MoxMsg* changes);
  // 0 when the field lies in the record (entry and cacheField set), else 1.
  uint32_t FindQuor(MoxCacheRid* rid, MoxField* field, MoxCacheFlist*& entry,
                    MoxCacheFid*& cacheField);
  // 0 when the field was handled (written or found unchanged), 1 when it
  // cannot be converted.
  uint32_t ConvertQuorPartial(MoxCacheRid* rid, MoxField* field, MoxCacheFlist* entry,
                              MoxCacheFid* cacheField, MoxMsg* changes);
  uint32_t ConvertQuorFull(MoxCacheRid* rid, MoxField* field, MoxCacheFlist* entry,
                           MoxCacheFid* cacheField, MoxMsg* changes);
  uint32_t ConvertQuorFull_NotDelta(MoxCacheRid* rid, MoxField* field, MoxCacheFlist* entry,
                                    MoxCacheFid* cacheField, MoxMsg* changes);

  // --- Pelkline text applied in place (MoxCachePelkText.cpp): images laid
  // out by a shared field-list record; values may carry the escape sequences
  // that edit part of a field.
  MoxErr UpdatePelkOptimized(MoxMsg* msg, MoxCacheRid* rid, unsigned char allowExpansion,
                             MoxMsg* changes, unsigned char pass);
  // One field; text is its value in the update being walked (for a ripple
  // call, the old text of the field rippling, NUL-terminated within its
  // slot). Returns the value characters consumed.
  uint32_t UpdatePelkField(MoxMsg_pelk* entry, MoxCacheFid* cacheField, MoxCacheRid* rid,
                           const char* text, MoxMsg* changes, unsigned char& changed, int ripple,
                           unsigned char allowExpansion, unsigned short pelkKind,
                           unsigned char pass);
  // The text branch of the router for a Pelkline field list: the update
  // applied, the record grown by the fields it lacks and the update applied
  // again to those.
  MoxErr UpdatePelkRecordText(MoxMsg* msg, MoxCacheRid* rid, unsigned char allowExpansion,
                              MoxMsg* changes);
  // Lengthens the image by extra zeroed bytes to the size of rid.
  MoxErr ReconstructCacheMsg(MoxCacheRid* rid, unsigned short extra);
  // Apply one value (ending at the first byte 0x1C to 0x1F) to a slot of size
  // bytes; each returns the value characters consumed.
  uint32_t applyPelkData(char* slot, const char* text, int size, MoxMsg_pelk* entry);
  uint32_t applyPelkAlphanumeric(char* slot, const char* text, int size, MoxMsg_pelk* entry);

  // --- per-item Pelkline templates (MoxCachePelkTemplate.cpp)
  MoxErr BuildTemplateFromCache();
  MoxErr BuildTemplateFromMsg(MoxMsg* msg);
  // From count cache fields linked through their update link.
  MoxErr GenerateTemplate(MoxCacheFid* first, uint32_t count);
  void AddFidToTemplate(uint32_t cacheFieldIndex, uint32_t size);
  // entry: the entry's word index (0 when absent); offset: its value offset.
  void GetFidFromTemplate(MoxCacheFid* cacheField, uint32_t& entry, uint32_t& offset);
  MoxErr ExpandTemplate(uint32_t& growth);
  MoxErr AddFidsToExistMsgPerItem();
  uint32_t GetRecordSize();
  void PrintTemplate();
  MoxErr UpdatePelkStrPerItem(MoxMsg* msg, MoxMsg* changes, unsigned char rerun);
  uint32_t UpdateOnePelkStrPerItem(const char* text, MoxMsg_pelk* entry, MoxCacheFid* cacheField,
                                   int ripple, unsigned char& changed, MoxMsg* changes,
                                   unsigned short pelkKind, unsigned char rerun);
  uint32_t ApplyPelkAlphanumeric(char* slot, const char* text, int size, MoxMsg_pelk* entry);

  // --- Pelkline images (MoxCachePelkMerge.cpp)
  // A Pelkline update into a slot image, text or binary; code 17 when
  // fields new to the image were added to it.
  MoxErr UpdateWithPelkStr(MoxMsg* msg, MoxMsg* changes, unsigned char rerun);
  MoxErr UpdateWithPelkBin(MoxMsg* msg, MoxMsg* changes, unsigned char rerun);
  // The same walk into the record layout of a Pelkline field list.
  MoxErr UpdateWithPelkFidsStr(MoxMsg* msg, MoxCacheRid* rid, MoxMsg* changes);
  MoxErr UpdateWithPelkFidsBin(MoxMsg* msg, MoxCacheRid* rid, MoxMsg* changes);
  // One field; rid null for slot images, ripple non-zero while the old value
  // moves into a ripple field, pelkKind the update's Pelkline kind code.
  void UpdateOnePelkStr(MoxField* field, const MoxMsg_pelk* entry, MoxCacheFid* cacheField,
                        MoxCacheRid* rid, int ripple, MoxMsg* changes, unsigned short pelkKind,
                        unsigned char rerun);
  void UpdateOnePelkBin(MoxField* field, const MoxMsg_pelk* entry, MoxCacheFid* cacheField,
                        MoxCacheRid* rid, int ripple, MoxMsg* changes, unsigned short pelkKind,
                        unsigned char rerun);
  // A non-Pelkline update to a Pelkline record image.
  MoxErr UpdateNoPelkFids(MoxMsg* msg, MoxCacheRid* rid, MoxMsg* changes);
  // 1 when the field was queued for addition, 0 when it already was.
  uint32_t AddFidToExpandList(MoxCacheFid* cacheField);
  // Grows the slot image by one slot per queued field.
  MoxErr AddFidsToExistingMsg();

  // --- ANSI page images
  // Lays out a page at the image start and applies msg's page text to it.
  MoxErr InsertANSIPage(MoxMsg* msg);
  // Applies a page update to a page image.
  MoxErr UpdateANSIPage(MoxMsg* msg);
  // Recomputes the record pointers after the cache's arrays moved.
  MoxErr RelinkMoxCacheStructurePtr();

  // --- change marks of the fields a view selects
  MoxErr SetDeltas(MoxCacheView* view);
  MoxErr ClearDeltas(MoxCacheView* view);

  // --- extraction
  // By image kind: self-describing images into msg, the other kinds into the
  // buffer at p (p moves past what was written). Both must be non-null.
  MoxErr MsgData(char*& p, MoxMsg* msg, MoxCacheView* view, int32_t pelkType);
  // The bounded form: buf must equal p and hold capacity >= 16000 bytes; a
  // grown work buffer comes back in buf and capacity.
  MoxErr MsgData(char*& p, MoxMsg* msg, char*& buf, uint32_t& capacity, MoxCacheView* view,
                 int32_t pelkType);
  // The image as a native message (emptied first, unless this handle is on
  // a nested message).
  MoxErr MsgDataMoxMsg(MoxMsg* msg, MoxCacheView* view);
  // A record image as a KForm or a JForm buffer at p, within the bounded
  // form's capacity or else 16000 bytes.
  MoxErr MsgDataKForm(char*& p, MoxCacheView* view);
  MoxErr MsgDataJForm(char*& p, MoxCacheView* view);
  // A Pelkline image as Pelkline text at p: header, fields, closing FS.
  // pelkType 0 gives a 318 header, 8 a 340, 1 a 316, others 316 with a view
  // and 340 without. Within the bounded form's buffer (grown as needed),
  // else within 16000 bytes (code 18).
  MoxErr MsgDataPelk(char*& p, MoxCacheView* view, int32_t pelkType);
  MoxErr MsgDataPelkStr(char*& p, MoxCacheView* view);
  MoxErr MsgDataPelkBin(char*& p, MoxCacheView* view);
  // A GForm record at p from a binary Pelkline image or a record image,
  // within the room left in the bounded form's buffer, else 16000 bytes.
  // Code 13 when a field cannot be encoded: nothing written, marks back.
  MoxErr MsgDataGForm(char*& p, MoxCacheView* view);
  MoxErr MsgDataGFormFromPelk(char*& p, MoxCacheView* view);
  MoxErr MsgDataGFormFromKForm(char*& p, MoxCacheView* view);
  // A page image as an ANSI page message (the view is not used).
  MoxErr MsgDataANSIPage(MoxMsg* msg, MoxCacheView* view);
  // The type word of the last extraction (0 when it failed).
  uint32_t LastExtraction() const { return lastKind_; }
  // Prints "Subject: ..." and the image as a message; the further arguments
  // go to MoxMsg::Print.
  MoxErr Print(FILE* file, uint32_t multiLine = 1, const char* nameFormat = nullptr,
               uint32_t opaqueAsText = 0, const char* typeFormat = nullptr,
               const char* hintFormat = nullptr);
  // The 6-bit codec of the Pelkline feed: in groups of 3 bytes (little-endian,
  // least significant six bits first) onto the characters 0x40 to 0x7F;
  // forward 0 takes the bytes from the last to the first. Too small a
  // capacity gives the empty string.
  static void PelkBase64Encode(void* out, uint32_t capacity, const void* in, uint32_t length,
                               unsigned char forward);
  static void PelkBase64Decode(void* out, uint32_t capacity, const void* in, uint32_t length,
                               unsigned char forward);

  MoxErr SetIntMoxCacheMsg(IntMoxCacheMsg* ref);
  MoxErr Relink(MoxCacheData* newItem);
  MoxErr Unlink();

  // Read access.
  MoxCache* Cache() const { return cache_; }
  MoxCacheMsg* Parent() const { return parent_; }
  MoxCacheData* Item() const { return item_; }
  MoxCacheRid* Rid() const { return rid_; }
  uint32_t BucketIndex() const { return bucket_; }
  char* Subject() const { return subject_; }
  uint32_t SubjectLength() const { return subjectLength_; }  // with the NUL
  char* UserData() const { return item_ ? item_->UserData() : nullptr; }
  char* Image() const { return imageStart_; }
  char* WritePosition() const { return writePos_; }
  uint32_t ImageLength() const { return imageLength_; }
  uint8_t Format() const { return format_; }
  uint8_t RecordReset() const { return recordReset_; }
  MoxErr LastResult() const { return result_; }

 private:
  friend class MoxCache;
  friend class MoxRCG;
  friend class MoxCacheField;
  friend class MoxTCG;
  friend class MoxFList;
  friend struct IntMoxCacheMsg;
  friend class MoxCacheFile;
  friend struct MoxCacheMsgProbe;  // defined by the tests only

  MoxErr Done(int32_t code) {
    result_ = moxcache::Result(code);
    return result_;
  }
  // Bound to an item whose unlink callback is running: the handle is left
  // as it is and its calls are refused.
  bool Held() const;
  // Binds the item of a known bucket; leaves the walk position alone.
  MoxErr Bind(MoxCache* cache, MoxCacheData* item, uint32_t bucket);
  // The record pointers from the item's record index (cleared without one).
  void BindRecord();
  MoxErr AppendLevel(MoxMsg* msg, uint32_t parent, uint32_t depth);
  // Converts one binary Pelkline field into its slot; false when refused.
  bool PutPelkBin(const MoxCacheFid* fid, MoxField& f, char* slot);
  MoxErr AppendPelk(MoxMsg* msg, bool text);
  // The slot bytes of an INT or REAL update in a binary slot of fid (value
  // of the slot's width, then the hint byte); false when refused.
  bool PelkBinNumber(const MoxCacheFid* fid, MoxField& f, char* out, const char* mismatch);
  // Text or bytes of a Pelkline field copied into a slot at its offset.
  void PutPelkText(const MoxCacheFid* fid, MoxField& f, char* slot, bool first);
  uint32_t PelkBytesAt(const MoxCacheFid* fid, MoxField& f, uint32_t offset);
  MoxErr UpdateWithPelk(MoxMsg* msg, MoxMsg* changes, unsigned char rerun, bool text);
  // The value position of a field in the image being merged (record: by
  // the update map), or null.
  char* PelkSlot(MoxCacheFid* cacheField, MoxCacheRid* rid);
  char* PelkMergeValue(MoxField* field, const MoxMsg_pelk* entry, MoxCacheFid* cacheField,
                       MoxCacheRid* rid, int ripple, unsigned short pelkKind, unsigned char rerun,
                       bool text);
  int PelkPartial(MoxField* field, char* value, uint32_t size, const char* traceName);
  void PelkRipple(const MoxMsg_pelk* entry, char* value, MoxCacheFid* cacheField,
                  MoxCacheRid* rid, int ripple, unsigned short pelkKind, bool text);
  void PelkWritten(char* value, MoxCacheRid* rid, int ripple, MoxMsg* changes, const char* name,
                   uint32_t written);
  MoxErr PelkOutputRoom(char*& p, char*& start, uint64_t need);
  MoxErr MsgDataPelkFields(char*& p, MoxCacheView* view, bool text, char* outputStart);
  void GFormUndo(char*& p, char* start, std::vector<char*>& marks);
  bool GFormStart(char* p, int32_t& room);
  MoxErr GFormEnd(char*& p, char* w, GFormEncoder& encoder);
  MoxErr ScanFrom(MoxCache* cache, uint32_t bucket, int32_t endCode);
  // Sets the next item of the walk; a handle with one is on the cache's list
  // of walks (next null: off it).
  void SetWalkNext(MoxCache* cache, MoxCacheData* next);
  // Binds the handle to a cache (null: none), on that cache's list of bound
  // handles.
  void SetCache(MoxCache* cache);
  // Takes the handle off one cache's list (head, with its links) and puts
  // it on another's.
  void MoveOnList(MoxCacheMsg* MoxCache::*head, MoxCacheMsg* MoxCacheMsg::*prev,
                  MoxCacheMsg* MoxCacheMsg::*link, MoxCache* from, MoxCache* to);
  // ReUse without the check for a running callback.
  void Release(uint32_t clearIteration);
  // After a grow moved the item from the block at oldAddress to grown: the
  // handle follows it, the chain and walks are put right (the first form of
  // the unlink callback is called) and the handle form is armed.
  void Moved(uintptr_t oldAddress, MoxCacheData* grown, CacheUnlinkCaller& unlinkCaller);
  void CallUnlink(void* oldData, void* newData);
  MoxCacheMsg* Root() {
    MoxCacheMsg* h = this;
    while (h->parent_) h = h->parent_;
    return h;
  }
  MoxErr MergeLevel(MoxMsg* msg, uint32_t parent, int& changed, MoxMsg* changes, uint32_t depth);
  MoxCacheFid* LevelField(uint32_t parent, const char* name, uint8_t type, uint8_t hintType,
                          bool exact, uint32_t size, uint32_t hintSize);
  void Report(MoxMsg* changes, const char* name, unsigned char written);
  void CopyHint(MoxCacheFid* fid, char* at, MoxField& f);
  MoxErr MarkByView(MoxCacheView* view, bool set);
  MoxErr ExtractLevel(MoxMsg* msg, MoxCacheView* view, uint32_t depth);
  uint64_t ExtractedSize(uint32_t depth);
  // Record merges: the slot of a record field, the mark, the shared tail of
  // the name-matched conversions.
  char* RecordSlot(MoxCacheFlist* entry);
  void MarkWritten(MoxCacheFlist* entry);
  uint32_t ConvertFull(MoxCacheRid* rid, MoxField* field, MoxCacheFlist* entry,
                       MoxCacheFid* cacheField, MoxMsg* changes, bool compare);
  MoxErr MergeById(MoxMsg* msg, MoxCacheRid* rid, MoxMsg* changes, bool jform);
  // The page record of a page image with its cells pointer set, or null
  // (code 8) when the page size in force needs more cells than it holds.
  page_type* Page();
  uint32_t ExtractLimit() const;
  bool RecordOutputStart(char* p);
  const MoxMsg_dict* OutputEntry(MoxCacheField& f, MoxCacheView* view, uint32_t& rejected);
  MoxErr RecordOutputEnd(char*& p, char* start, uint32_t written, uint32_t visited,
                         uint32_t rejected, MoxCacheView* view);

  // Pelkline text helpers (MoxCachePelkText.cpp): the cache field of a
  // Pelkline id; one value applied to a slot of width bytes with the work
  // buffer compare (1 when the slot was written); the old text of a slot of
  // sourceWidth bytes copied into a ripple slot of targetWidth bytes.
  MoxCacheFid* PelkCacheField(int32_t id) const;
  uint32_t ApplyPelkValue(char* slot, uint32_t width, const char* text, uint32_t length,
                          const MoxMsg_pelk* entry, bool& written);
  void RippleCopy(char* target, uint32_t targetWidth, const char* source, uint32_t sourceWidth,
                  unsigned char& changed);
  uint32_t PelkValueLength(const char* text) const;
  void RippleInto(MoxCacheFid* target, MoxCacheRid* rid, const char* source,
                  uint32_t sourceWidth, unsigned char& changed);
  // Reallocates the item to allocated bytes (counted in the cache); a moved
  // item is relinked, the handle follows it and the handle form of the
  // unlink callback is armed in unlinkCaller.
  MoxErr GrowItem(uint64_t allocated, CacheUnlinkCaller& unlinkCaller);
  MoxErr LengthenToRecord();
  // kOk when the cache may grow by more bytes; else the error line "Unable
  // to <action> since new cache size ..." and kLimit.
  MoxErr CacheRoom(uint64_t more, const char* action);
  // Per-item template growth (MoxCachePelkTemplate.cpp): the limits, the
  // bytes the expand list needs, the entries added; the changes report.
  MoxErr CheckTemplateGrowth(uint32_t growth, uint32_t templateBytes);
  void ExpandNeeds(uint32_t& growth, uint32_t& templateBytes) const;
  MoxErr AddExpandToTemplate(uint32_t templateBytes);
  void ReportPerItem(MoxMsg* changes, const char* name, unsigned char written);

  MoxCache* cache_;
  MoxCacheMsg* parent_;
  MoxCacheData* item_;
  MoxCacheFid* updateList_;
  MoxCacheRid* rid_;
  MoxCacheFid* expandList_;
  MoxCacheFid* thirdList_;
  int32_t ridId_;
  uint32_t bucket_;
  uint32_t subjectLength_;
  char* subject_;
  char* imageStart_;
  char* writePos_;
  uint32_t imageLength_;
  uint32_t lastKind_;
  MoxCacheFlist* flistFirst_;
  MoxCacheFlist* flistEnd_;
  uint32_t iterBucket_;
  uint32_t iterEnd_;
  MoxCacheData* iterNext_;
  // The cache whose list of walks holds this handle, and the list's links.
  MoxCache* walkCache_ = nullptr;
  MoxCacheMsg* walkPrev_ = nullptr;
  MoxCacheMsg* walkLink_ = nullptr;
  // The links of the bound cache's list of handles.
  MoxCacheMsg* boundPrev_ = nullptr;
  MoxCacheMsg* boundLink_ = nullptr;
  uint8_t format_;
  uint8_t recordReset_;
  // Set by the database writer: binding leaves a short record image as it
  // is held instead of lengthening it, so a walk changes nothing.
  uint8_t asHeld_ = 0;
  char* templateHash_;
  char* outBuf_;
  uint32_t outSize_;
  MoxErr result_;
};

// Calls the handle form of the unlink callback once, when it goes out of
// scope, if it was armed. While armed it is on its cache's list of pending
// moves: when the item moves again before the call, the caller armed first
// takes the new block (and a later one stays unarmed), so one call names
// the first old block and the block the item has when the callback runs.
// An item freed before the call disarms it.
class CacheUnlinkCaller {
 public:
  CacheUnlinkCaller();
  ~CacheUnlinkCaller();
  CacheUnlinkCaller(const CacheUnlinkCaller&) = delete;
  CacheUnlinkCaller& operator=(const CacheUnlinkCaller&) = delete;
  void SetCallbackParam(MoxCacheUnlinkHandleFn callback, char* subject, void* oldData,
                        void* newData, void* closure, MoxCacheMsg* handle);

 private:
  MoxCacheUnlinkHandleFn callback_;
  char* subject_;
  void* oldData_;
  void* newData_;
  void* closure_;
  MoxCacheMsg* handle_;
  MoxCache* cache_ = nullptr;
  CacheUnlinkCaller* outer_ = nullptr;  // the next armed caller of the cache
  uint8_t armed_;
  void Unlist();
  friend class MoxCache;
};

class MoxCache {
 public:
  MoxCache(uint32_t userDataSize, MoxLog* log = nullptr, MoxCacheFilterFn filter = nullptr,
           void* closure = nullptr);
  ~MoxCache();
  MoxCache(const MoxCache&) = delete;
  MoxCache& operator=(const MoxCache&) = delete;

  // --- settings (each returns the cache's last result)
  MoxErr SetFidArrayInit(int32_t n);
  MoxErr SetFidArrayIncr(int32_t n);
  MoxErr SetRidArrayIncr(int32_t n);
  MoxErr SetFlistArrayIncr(int32_t n);
  MoxErr SetNameSpaceInit(int32_t n);
  MoxErr SetNameSpaceIncr(int32_t n);
  MoxErr SetFidsHashSize(int32_t n);
  MoxErr SetMsgsHashSize(int32_t n);
  MoxErr SetPelkAsString(uint8_t on);
  MoxErr SetPelkWithFlist(uint8_t on);
  MoxErr SetHalvFlistFile(const char* name);
  MoxErr SetHalvFieldFile(const char* name);
  MoxErr SetHalvGroupField(const char* name);
  MoxErr SetStaticPelkTemplate(uint8_t on);
  MoxErr SetAllowMultipleMaps(uint8_t on);
  MoxErr SetPerItemTemplates(uint8_t on);
  MoxErr SetTemplateHashSize(int32_t n);
  MoxErr SetTemplatePaddingSize(int32_t n);
  MoxErr SetPelkBufferPaddingSize(int32_t n);
  MoxErr SetMsgPaddingSize(int32_t n);
  MoxErr SetMaxMessageSize(uint32_t n);
  MoxErr SetMaxSubjectCount(uint32_t n);
  MoxErr SetMaxCacheSize(uint64_t n);
  MoxErr AllowJFormExtraction(uint8_t on);
  MoxErr SetUseRecType(uint8_t on);
  MoxErr SetDefaultFlistNo(int32_t n);
  MoxErr AllowUpdateFidAddition(uint8_t on);
  MoxErr SetRemoveControlFields(uint8_t on);
  MoxErr SetKeepDeltaFids(uint8_t on);
  MoxErr SetSetDeltaFids(uint8_t on);
  MoxErr SetDeltaProcessing(uint8_t on);
  MoxErr AllowGFormExtraction(uint8_t on);
  MoxErr SetRecTypeAsCached(uint8_t on);
  MoxErr SetMagicUserDataID(uint32_t id);
  MoxErr SetUnlinkCallback(MoxCacheUnlinkFn callback, void* closure);
  MoxErr SetUnlinkCallback(MoxCacheUnlinkClosureFn callback, void* closure);
  MoxErr SetUnlinkCallback(MoxCacheUnlinkHandleFn callback, void* closure);
  // Locked. A non-null handle is copied into a private handle; null returns
  // to the process-wide KForm dictionary.
  MoxErr SetDataDictionary(const MoxDataDict* dictionary);
  // The same for the Pelkline field dictionary.
  MoxErr SetPelkDictionary(const MoxPelkDict* dictionary);

  // Reads the settings below the named section of a configuration file (the
  // root itself without a name).
  MoxErr ReadCfile(MoxCfileToken* root, const char* section);
  MoxErr TraceConfig();
  MoxErr Activate(uint32_t restoring, MoxCfile* records);

  // --- items
  MoxErr Find(const char* subject, MoxCacheMsg* handle);
  int Find(const char* subject, IntMoxCacheMsg* ref);
  MoxErr Insert(const char* subject, MoxMsg* msg, MoxCacheMsg* handle);

  // --- the database file (MoxCacheFile.cpp)
  // errtext buffers given to Write, Read and Verify hold this many bytes.
  static constexpr size_t kErrTextSize = 512;
  MoxErr SetWriteDBCallback(MoxCacheWriteDBFn callback, void* closure);
  MoxErr SetReadDBCallback(MoxCacheReadDBFn callback, void* closure);
  // Saves the cache at the descriptor's position: 10 not active, 1 bad
  // argument, 8 failed (message in errtext), else 0.
  MoxErr Write(int fd, char* errtext);
  // Restores a file into a cache activated for restoring that holds no
  // items: 10, 1, 9 failed (message in errtext), 12 when the bytes accounted
  // pass MAX_CACHE_SIZE (the items stay loaded), else 0.
  MoxErr Read(int fd, char* errtext);
  // Walks a file's framing and logs its counts; changes no item: 10, 1, 9, 0.
  MoxErr Verify(int fd, char* errtext);
  // The file level: 0, or 1 with the message in errtext.
  int DoWrite(int fd, char* errtext);
  int DoRead(int fd, uint32_t verify, char* errtext);
  int Read_1_x_x(MoxCache_format* header, int fd, uint32_t verify, char* errtext);
  uint32_t FilteredCount() const { return filteredCount_; }
  uint32_t TemplateBytes() const { return templateBytes_; }
  // The user data size of the last database file read or verified.
  uint32_t FileUserDataSize() const { return fileUserDataSize_; }

  // --- field dictionary
  // Appends a name to the name space; its offset, or 0 when it cannot grow.
  uint32_t AddName(const char* name);
  // A field found or made with create set is kept for the life of the table.
  MoxCacheFid* GetFid(uint32_t parent, const char* name, uint8_t type, uint8_t hintType,
                      uint32_t size, uint32_t hintSize, uint32_t create, uint32_t firstMatch);
  MoxCacheFid* GetFidByName(uint32_t parent, const char* name, MoxCacheFid* previous);
  MoxCacheRid* GetRid(char* subject, MoxMsg* msg, MoxCacheMsg* handle);
  MoxCacheRid* GetRidByName(char* subject, char* name);
  // Record dictionary builders, called by Activate in this order.
  MoxErr BuildQuorFidArray();
  MoxErr BuildQuorRidArray(MoxCfile* records);
  MoxErr BuildQuorRidFlist(MoxCacheRid* record, MoxCacheFlist*& cursor, MoxCfileToken* token);
  MoxErr BuildQuorMaps();
  // A record's update map (cache field index -> flist index).
  MoxErr BuildFidToFlistMap(MoxCacheRid* record);
  // Image bytes Insert reserves for msg, and the record laying it out.
  uint64_t PackSize(const char* subject, MoxMsg* msg, MoxCacheRid*& record);
  uint64_t PackSizeMoxMsg(MoxMsg* msg);
  // Slot bytes of a Pelkline image without record, in text and binary mode.
  uint64_t PackSizePelkStr(MoxMsg* msg);
  uint64_t PackSizePelkBin(MoxMsg* msg);
  // Slot bytes of a self-describing message kept as a Pelkline image by the
  // record cache generator (fields matched by Pelkline name).
  uint64_t PackSizeSelfDescPK(MoxMsg* msg, const char* subject = nullptr);
  // The Pelkline record of a message's field-list number; with field lists
  // on, a new record is built from the message's fields when there is none.
  // Adds the handle's expand list to the shared record rid (Pelkline text
  // images); the cache's last result.
  MoxErr ExpandPelkTemplate(MoxCacheMsg* handle, MoxCacheRid* rid);
  MoxCacheRid* GetPelkRid(char* subject, MoxMsg* msg, MoxCacheMsg* handle);
  // The configured template of a Pelkline message without field-list number.
  MoxCacheRid* StaticPelkTemplate(char* subject, MoxMsg* msg);
  MoxCacheRid* BuildPelkRidArray(char* subject, MoxMsg* msg, int32_t flistNumber,
                                 unsigned char isTemplate);
  MoxErr BuildPelkRidFlist(char* subject, MoxMsg* msg, MoxCacheRid* record);
  // Rid index of a Pelkline field-list number (0: none).
  uint32_t PelkRecord(int32_t flistNumber) const;
  // Set when a Pelkline field list passed the 65535 bytes of a record.
  bool FlistOverflow() const { return flistOverflow_ != 0; }
  // The Pelkline item name of a subject prefix.service.item: the item part
  // with '^' as '.', a backslash before '^' or before a backslash dropped,
  // a trailing ".NaE" cut off; from its first '.' on the rest is copied as
  // it is. At most capacity - 1 characters and a NUL; returns the
  // characters written, NUL not counted.
  static uint32_t ConvertSymbol(const char* subject, char* out, uint16_t capacity);

  // One Pelkline template per field list of the field-list file.
  MoxErr BuildStaticPelkTemplates();

  // --- reports for host programs
  // Prints the cache's tables to its log; each argument switches one part.
  MoxErr Info(uint32_t fields, uint32_t records, uint32_t fieldLists, uint32_t items);
  // Appends the message "CACHE" with the bytes of each table.
  MoxErr GetMemoryUsage(MoxMsg* msg);
  // Writes the records and the KForm fields as dictionary files.
  MoxErr WriteDict(const char* recordsPath, const char* fieldsPath);
  // The records as a message ("RIDS" and "MAX_RID"), and such a message back
  // into a records token tree.
  MoxErr PackRecordDictionary(MoxMsg* msg);
  MoxErr UnPackRecordDictionary(MoxMsg* msg, MoxCfile* cfile);

  // --- read access
  MoxErr LastResult() const { return result_; }
  bool IsActive() const { return active_ != 0; }
  MoxLog* Log() const { return log_; }
  MoxFList* FieldLists() const { return flist_; }
  // The record cache generator attached to the cache, or null.
  MoxRCG* RecordGenerator() const { return rcg_; }
  // The template cache generator attached to the cache (it deletes it), or null.
  MoxTCG* TemplateGenerator() const { return tcg_; }
  // The Pelkline dictionary the cache reads (null when none is set).
  MoxPelkDict* PelkDictionary() const { return const_cast<MoxPelkDict*>(pelkDict_); }
  uint32_t ItemCount() const { return itemCount_; }
  uint32_t PeakItemCount() const { return peakCount_; }
  uint64_t BytesAccounted() const { return bytes_; }
  uint32_t UserDataSize() const { return userDataSize_; }
  uint32_t FidCount() const { return fidUsed_; }
  uint32_t FidCapacity() const { return fidCap_; }
  MoxCacheFid* FidAt(uint32_t index) const { return index < fidUsed_ ? &fids_[index] : nullptr; }
  uint32_t FidIndex(const MoxCacheFid* fid) const { return static_cast<uint32_t>(fid - fids_); }
  const char* Name(uint32_t offset) const { return offset < nameUsed_ ? names_ + offset : nullptr; }
  uint32_t RidCount() const { return ridUsed_; }
  MoxCacheRid* RidAt(uint32_t index) const { return index < ridUsed_ ? &rids_[index] : nullptr; }
  MoxCacheFlist* FlistAt(uint32_t index) const {
    return index < flistUsed_ ? &flists_[index] : nullptr;
  }
  // Rid index of a CLASS_ID and cache field of a KForm field id (0: none).
  uint32_t KFormRecord(uint32_t classId) const {
    return classId < kformRecordMapSize_ ? kformRecordMap_[classId] : 0;
  }
  uint32_t KFormField(uint32_t id) const { return KFormFid(id); }
  uint32_t NameSpaceSize() const { return nameSize_; }
  uint32_t NameSpaceUsed() const { return nameUsed_; }
  uint32_t MsgsBucket(const char* subject) const;

  struct Settings {
    int32_t fidArrayInit = 2048;
    int32_t fidArrayIncr = 1024;
    int32_t ridArrayIncr = 1024;
    int32_t flistArrayIncr = 4096;
    int32_t nameSpaceInit = 2048;
    int32_t nameSpaceIncr = 1024;
    int32_t fidsHashSize = 3047;
    int32_t msgsHashSize = 100003;
    int32_t pelkFlistPadding = 200;
    int32_t pageRows = 32;
    int32_t pageColumns = 80;
    uint8_t pelkAsString = 1;
    uint8_t pelkWithFlist = 1;
    char halvFlistFile[512] = "";
    char halvFieldFile[512] = "";
    char groupField[32] = "GROUP";
    uint8_t staticPelkTemplates = 0;
    uint8_t allowMultipleMaps = 1;
    uint8_t perItemTemplates = 1;
    int32_t templateHashSize = 79;
    int32_t templatePaddingSize = 0;
    int32_t pkbufPaddingSize = 16000;
    int32_t msgPaddingSize = 0;
    uint32_t maxMessageSize = moxcache::kNoLimit;
    uint32_t maxSubjectCount = moxcache::kNoLimit;
    uint64_t maxCacheSize = moxcache::kNoLimit;
    uint8_t jformExtraction = 0;
    uint8_t jformGroceries = 1;
    uint8_t useRecType = 0;
    int32_t defaultFlistNo = 0;
    uint8_t allowUpdateFidAddition = 1;
    uint8_t removeControlFields = 1;
    uint8_t keepDeltaFids = 0;
    uint8_t setDeltaFids = 0;
    uint8_t deltaProcessing = 0;
    uint8_t gformExtraction = 0;
    uint8_t recTypeAsCached = 0;
    uint32_t magicUserDataId = 0;
  };
  const Settings& GetSettings() const { return set_; }

 private:
  friend class MoxCacheMsg;
  friend class MoxCacheField;
  friend class MoxCacheView;
  friend class MoxFList;
  friend class MoxRCG;
  friend class MoxCacheFile;
  friend class MoxTCG;
  friend class CacheUnlinkCaller;

  // Items whose callback (unlink, database write or read) is running,
  // innermost last. A callback may use the cache on any other subject; a
  // call on one of these items (by its subject or through a handle bound to
  // it) is refused with kLimit and changes nothing, and a walk passes over
  // them, so the call that ran the callback finds its item where it left it. While a callback runs in the middle of a refresh, a merge or
  // a lengthening, which go on through the field, record and name tables
  // after it, those tables do not move or grow (tablesHeld_): what would
  // grow them fails as on a full table.
  std::vector<const MoxCacheData*> calling_;
  uint32_t tablesHeld_ = 0;
  // A database read is loading items: a callback it runs (the item filter,
  // the read callback) may not make an item of a new subject, which the
  // file may still hold further on.
  bool reading_ = false;
  // The last field refused for want of a free index among the 65536.
  bool fidsFull_ = false;
  // Handles holding a next item (a walk's, or the one after a bound item
  // in its chain). That item is always in a chain: when it leaves it, the
  // handles move on to the item that now follows it, and when it moves,
  // they follow it, so a walk never reads a freed item; it visits each item
  // that stays once and none that left.
  MoxCacheMsg* walks_ = nullptr;
  // The subjects of the new items Inserts are building, innermost last.
  std::vector<const char*> building_;
  // Every handle bound to the cache: when the cache goes, they are released.
  MoxCacheMsg* bound_ = nullptr;
  // The armed callers of the handle form of the unlink callback, innermost
  // first.
  CacheUnlinkCaller* armedMoves_ = nullptr;
  // The cache's last result is the call's own again after the callback.
  struct CallbackScope {
    MoxCache* cache;
    MoxErr result;
    bool holdTables;
    CallbackScope(MoxCache* c, const MoxCacheData* item, bool midway)
        : cache(c), result(c->result_), holdTables(midway) {
      cache->calling_.push_back(item);
      if (holdTables) ++cache->tablesHeld_;
    }
    ~CallbackScope() {
      cache->calling_.pop_back();
      if (holdTables) --cache->tablesHeld_;
      cache->result_ = result;
    }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;
  };
  bool InCallback(const MoxCacheData* item) const;
  // While a callback runs: the subject's item is in one, or a new item of
  // the subject is being built.
  bool SubjectInCallback(const char* subject) const;

  MoxErr Done(int32_t code) {
    result_ = moxcache::Result(code);
    return result_;
  }
  MoxErr Done(const MoxErr& e) {
    result_ = e;
    return result_;
  }
  MoxErr SetText(char* dest, size_t capacity, const char* text, const char* empty);
  MoxErr SetUnlink(MoxCacheUnlinkFn three, MoxCacheUnlinkClosureFn four,
                   MoxCacheUnlinkHandleFn five, void* closure);
  void AddBytes(int64_t delta);
  void FreeTables();
  MoxErr BuildPelkFidArray();
  MoxErr BuildPelkMaps();
  // The Pelkline dictionary in use (the private copy, else the process-wide one).
  MoxPelkDict* PelkDictionaryInUse() const;
  uint64_t PackSizeLevel(MoxMsg* msg, const char* subject, uint32_t depth);
  uint64_t PackSizePelk(MoxMsg* msg);
  void PackSizeSelfDescLevel(MoxMsg* msg, const char* subject, uint32_t depth, uint64_t& total);
  // Field cursors kept per nesting level, so that laying out an image or
  // merging an update does not allocate once they exist: pool 0 sizes,
  // pool 1 lays out, pool 2 merges.
  MoxField* Cursor(int pool, uint32_t depth);
  bool DepthExceeded(uint32_t depth, const char* subject);
  // After an operation that met bad data: clears the flag and, with the
  // trace "DUMP_HEX", writes msg's packed bytes to the log.
  void DumpBadMessage(MoxMsg* msg);
  // Cache field of a KForm or Pelkline field id, or 0.
  uint32_t KFormFid(uint32_t id) const;
  uint32_t PelkFid(int32_t id) const;
  // Refreshes the copy of the KForm dictionary's table; the entry of an id
  // (null when the dictionary has none).
  void RefreshDataTable();
  const MoxMsg_dict* DataEntry(uint32_t id) const;
  // The KForm dictionary in use (the private copy, else the process-wide one).
  const MoxDataDict* DataDictionary() const;
  const char* RidName(const MoxCacheRid* rid) const;
  // Traces "BAD_RECORD", sets the error-seen flag and {5, 1}; null.
  MoxCacheRid* BadRecord(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Bytes between a subject's NUL and a page image, so that the page record
  // is aligned within the item's block.
  uint32_t PagePadding(const char* subject) const;
  void UnchainItem(MoxCacheData* item, uint32_t bucket);
  // Walks whose next item is from, which leaves its chain, go on at to:
  // the item that now follows it there, or the block it moved to.
  void PassWalks(const MoxCacheData* from, MoxCacheData* to);
  void FreeItem(MoxCacheData* item);
  // Disarms the callers that would name the freed item.
  void ForgetMoves(const MoxCacheData* item);
  void FreeTemplate(MoxCacheData* item);
  // Insert's work (Insert counts the Inserts in progress around it).
  MoxErr InsertImage(const char* subject, MoxMsg* msg, MoxCacheMsg* handle);
  // Takes an item's per-item template out of it and out of the byte counts
  // while its image is rebuilt, and puts it back.
  void HoldTemplate(MoxCacheData* item, MoxCacheItemTemplate*& held);
  void PutBackTemplate(MoxCacheData* item, MoxCacheItemTemplate* held);

  // Cache fields of native images (MoxCacheFieldUse.cpp). A field made for
  // a native image is counted by the image slots that name it and given
  // back when none does; every other field (dictionaries, records, field
  // maps, views) is kept for the life of the table.
  static constexpr uint32_t kFidKept = 0xFFFFFFFFu;
  static constexpr uint32_t kFidGiven = 0xFFFFFFFEu;
  // GetFid's search and creation; counted makes a new field a counted one.
  MoxCacheFid* FindOrMakeFid(uint32_t parent, const char* name, uint8_t type, uint8_t hintType,
                             uint32_t size, uint32_t hintSize, uint32_t create,
                             uint32_t firstMatch, bool counted);
  // The field for a slot of a native image being laid out (made counted).
  MoxCacheFid* NativeFid(uint32_t parent, const char* name, uint8_t type, uint8_t hintType,
                         uint32_t size, uint32_t hintSize);
  uint32_t FidUses(uint32_t index) const {
    return index < fidUses_.size() ? fidUses_[index] : kFidKept;
  }
  void KeepFid(uint32_t index);
  // The index a new field takes: a given-back one above its parent, else
  // the next one; kMaxFids when the table is full.
  uint32_t FreeFidIndex(uint32_t parent);
  uint32_t NameFor(const char* name);
  void GiveBackFid(uint32_t index);
  // Counts (add) or releases the fields named by an item's native image;
  // the item records how far its image was counted.
  void CountItem(MoxCacheData* item, bool add);
  // Walks the slots of a native image level: checks them (mode 0, stops at
  // the first slot that names no live field, runs past the level or nests
  // too deep, or holds a nested level it cannot walk to its end), counts (1)
  // or releases (2) the fields of slots already checked, or keeps (3) the
  // field of every slot a view can reach (stops where a check does, but
  // walks on past a nested level it cannot walk to its end, as a view
  // does) and clears a slot word that names an index past the table's end.
  // Returns where the walk stopped.
  const char* WalkSlots(const char* at, const char* end, int mode, uint32_t depth);
  // Counts or releases the fields named by the first counted bytes of a
  // native image held elsewhere (an image being replaced).
  void ReleaseImage(const char* image, uint32_t counted);
  // Keeps every field that the slots of an image without record (nested
  // levels too) or the item's per-item template name, as far as a walk of
  // the slots can go; a slot that names an index past the table's end is
  // made to name no field, as a later field would take that index.
  void KeepItemFids(MoxCacheData* item);
  // Gives back the fields made for native images that no image names.
  void SweepMadeFids();
  // After a database file is read: the fields the items read name are kept
  // and their native images counted; when the file's table replaced the
  // cache's, every field of a dictionary, record or field map is kept too
  // and the fields nothing names are given back.
  void RecountFids(bool tableReplaced);
  // Forgets the counts (the field table is replaced or freed).
  void ResetFidUses();
  MoxErr Refuse(int32_t code, const char* format, ...) __attribute__((format(printf, 3, 4)));

  MoxLog* log_;
  uint8_t ownLog_;
  uint8_t errorSeen_;
  MoxCacheFilterFn filter_;
  void* filterClosure_;
  uint32_t filteredCount_;
  MoxFList* flist_;
  MoxRCG* rcg_ = nullptr;  // owned; attached by its constructor
  // The template cache generator (owned; null unless one was attached).
  MoxTCG* tcg_ = nullptr;
  uint32_t itemCount_;
  uint32_t peakCount_;
  uint32_t userDataSize_;
  uint32_t fileUserDataSize_;

  // Field dictionary.
  MoxCacheFid* fids_;
  uint32_t fidCap_;
  uint32_t fidUsed_;
  MoxCacheRid* rids_;
  uint32_t ridCap_;
  uint32_t ridUsed_;
  MoxCacheFlist* flists_;
  uint32_t flistCap_;
  uint32_t flistUsed_;
  char* names_;
  uint32_t nameSize_;
  uint32_t nameUsed_;
  uint32_t pelkName_;
  uint32_t* fidHash_;
  uint32_t fidHashSize_;
  // Uses per field (indexes past its end are kept fields), given-back
  // indexes, counted fields made since the outermost Insert began, names
  // of given-back fields by text, and the depth of Inserts in progress.
  std::vector<uint32_t> fidUses_;
  std::set<uint32_t> fidSpare_;
  std::vector<uint32_t> fidMade_;
  std::unordered_map<std::string, uint32_t> spareNames_;
  uint32_t insertDepth_ = 0;
  // The image an overwriting Insert keeps until its new image is built.
  static constexpr size_t kHeldScratchRoom = 65536;
  std::vector<char> heldScratch_;
  // KForm record map (CLASS_ID -> rid index); empty until records are built.
  uint32_t* kformRecordMap_;
  uint32_t kformRecordMapSize_;
  // Field maps: KForm field id -> fid index; Pelkline field id -> fid index
  // (ids below 0 at largest positive id - id). Empty until built.
  uint32_t* kformFieldMap_ = nullptr;
  uint32_t kformFieldMapSize_ = 0;
  uint32_t* pelkFieldMap_ = nullptr;
  uint32_t pelkFieldMapSize_ = 0;
  int32_t pelkLargestId_ = 0;
  // Pelkline record maps: field-list number n > 0 at n, n < 0 at -n.
  uint32_t* pelkPosRecordMap_ = nullptr;
  uint32_t pelkPosRecordMapSize_ = 0;
  uint32_t* pelkNegRecordMap_ = nullptr;
  uint32_t pelkNegRecordMapSize_ = 0;
  // One byte per Pelkline field map entry while a field list is built.
  uint8_t* pelkDuplicateMap_ = nullptr;

  // Items.
  MoxCacheData** msgHash_;
  uint32_t msgHashSize_;
  char* workArea_;
  uint64_t bytes_;
  uint32_t templateBytes_;
  uint8_t active_;
  uint8_t flistOverflow_;

  Settings set_;
  // Dictionaries: the process-wide ones until a caller sets private copies.
  const MoxDataDict* dataDict_;
  const MoxPelkDict* pelkDict_;
  uint8_t ownDataDict_;
  uint8_t ownPelkDict_;
  MoxMsg_dict* dataTable_;
  uint16_t dataCount_;
  uint32_t pelkCount_;

  std::vector<MoxField*> cursors_[3];

  MoxCacheUnlinkFn unlink3_;
  MoxCacheUnlinkClosureFn unlink4_;
  MoxCacheUnlinkHandleFn unlink5_;
  void* unlinkClosure_;

  MoxCacheWriteDBFn writeDB_ = nullptr;
  void* writeDBClosure_ = nullptr;
  MoxCacheReadDBFn readDB_ = nullptr;
  void* readDBClosure_ = nullptr;

  MoxErr result_;
};

#endif  // QUOR3J_MSG_CACHE_MOXCACHE_H
