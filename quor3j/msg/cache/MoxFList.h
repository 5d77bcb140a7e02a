// MoxFList: which KForm field becomes which Pelkline field and back, and
// which KForm record is published under which Pelkline field-list number.
//
// The field maps live in the cache's fields (MoxCacheFid: mappedPelkId and
// mappedPelkField on KForm fields, mappedKFormId and mappedKFormField on
// Pelkline fields); they are made by equal names, by the wired pair
// PROD_CATG / PROD_PERM and by the field-map file (HALV_FIELD_FILE). The
// field lists come from the field-list file (HALV_FLIST_FILE). The cache's
// Activate runs the building steps in that order; the generators read the
// rest. Implemented in MoxFList.cpp (lists, control fields, templates,
// report) and MoxFListMaps.cpp (field maps).
#ifndef QUOR3J_MSG_CACHE_MOXFLIST_H
#define QUOR3J_MSG_CACHE_MOXFLIST_H

#include <cstdint>

#include "mox/MoxErr.h"

class MoxCache;
class MoxCacheMsg;
class MoxCfile;
class MoxCfileToken;
struct MoxCacheRid;
struct MoxCacheFid;

// One field list of the field-list file (24 bytes).
struct MoxFListEntry {
  int16_t flistNumber;  // Pelkline field-list number (never 0)
  uint16_t reserved;
  uint32_t record;  // name offsets in the MoxFList name space
  uint32_t sector;
  uint32_t group;
  uint16_t classId;  // CLASS_ID of the KForm record
  uint16_t reserved2;
  uint32_t pelkRid;  // index of the Pelkline template made for it, 0 none
};

class MoxFList {
 public:
  // Control fields, in the order of the id arrays.
  enum Control { kMsgType = 0, kRecType = 1, kSeqNo = 2, kRecStatus = 3, kControls = 4 };

  MoxFList();
  ~MoxFList();
  MoxFList(const MoxFList&) = delete;
  MoxFList& operator=(const MoxFList&) = delete;

  // Fills the ids of the control fields MSG_TYPE, REC_TYPE, SEQ_NO and
  // REC_STATUS: KForm ids from the KForm dictionary or the defaults 4001,
  // 4002, 4003 and 4005; Pelkline ids from the Pelkline dictionary or 0.
  void GetControlFields(MoxCache* cache);
  // The two field maps (automatic links, wired pair, then the file).
  MoxErr BuildKFToPKFields(MoxCache* cache, const char* fieldFile);
  MoxErr BuildPKToKFFields(MoxCache* cache, const char* fieldFile);
  // Reads the field-list file; entries without GROUP take defaultGroup.
  MoxErr BuildFieldLists(MoxCache* cache, const char* flistFile, const char* defaultGroup);
  // Appends a name to the name space: its offset (names start at 1), 0 when
  // the space cannot grow.
  uint32_t AddName(const char* name);
  // Rebuilds the field-list number and record maps from the entries.
  MoxErr generate_maps(MoxCache* cache);
  // Bytes held: name space size + entry capacity x 24.
  uint64_t Usage() const;
  // Prints the summary and/or the entries to the cache's log.
  void Info(MoxCache* cache, char summary, char entries);

  // The Pelkline record of a field-list number in the cache, or null.
  MoxCacheRid* GetPelkRid(MoxCache* cache, int32_t flistNumber);
  // Writes a Pelkline text message with one empty field per mapped field of
  // the KForm record classId; length gets the bytes written. The buffer
  // holds length bytes on entry when length is not 0 (else 16000).
  MoxErr BuildPelkFromQUOR(MoxCache* cache, uint16_t classId, int16_t flistNumber, char* buffer,
                           uint32_t& length, unsigned char skipControls);
  // A Pelkline template record (flag bit 15) made from the KForm record.
  MoxCacheRid* BuildPelkTemplate(MoxCache* cache, const char* recordName, uint16_t classId,
                                 int16_t flistNumber, uint32_t bufferSize,
                                 unsigned char skipControls, unsigned char keepPadding);
  // Slot bytes of a Pelkline image made from the KForm record classId.
  uint32_t GetPackSizePelk(MoxCache* cache, uint16_t classId, unsigned char text,
                           unsigned char skipControls);
  // Writes blank slots for the KForm record at the handle's write position.
  MoxErr BuildPelkCacheMsg(MoxCache* cache, MoxCacheMsg* handle, uint16_t classId,
                           unsigned char text, unsigned char skipControls);

  // Reads a configuration file and hands each top-level token to the
  // callback with the closure; 1 on success, else 0 after the message.
  // Callback results: 0 fine, 1 a bad token (counted), 2 stop.
  typedef int (*TokenFn)(MoxCfile* file, MoxCfileToken* token, void* closure);
  static int Helper_read_cfile(MoxCache* cache, const char* path, TokenFn callback,
                               void* closure);

  // --- look-ups (entries are numbered from 1)
  uint32_t EntryCount() const { return entryUsed_; }
  MoxFListEntry* EntryAt(uint32_t number) const {
    return number >= 1 && number <= entryUsed_ ? &entries_[number - 1] : nullptr;
  }
  // The field list of a field-list number, or of a CLASS_ID; null when none.
  MoxFListEntry* EntryByNumber(int32_t flistNumber) const;
  MoxFListEntry* EntryByClassId(uint32_t classId) const;
  // A name of the name space ("" for offset 0 or one outside it).
  const char* Name(uint32_t offset) const;

  // The name space and the entry table as they lie in memory (for the
  // database file), and their return: Restore takes over two blocks of
  // std::malloc (either may be null when its size is 0), drops the old ones
  // and rebuilds the maps. A name space that does not end with a NUL gets
  // one in its last byte.
  const char* NameSpace() const { return names_; }
  uint32_t NameSpaceSize() const { return nameSize_; }
  uint32_t NameSpaceUsed() const { return nameUsed_; }
  const MoxFListEntry* Entries() const { return entries_; }
  MoxErr Restore(MoxCache* cache, char* names, uint32_t nameBytes, MoxFListEntry* entries,
                 uint32_t count);

  // Control field ids (GetControlFields fills them; EnsureControlFields
  // does so while they are pending).
  void EnsureControlFields(MoxCache* cache) {
    if (controlPending_) GetControlFields(cache);
  }
  bool ControlFieldsPending() const { return controlPending_ != 0; }
  uint16_t ControlKFormId(int i) const { return controlKForm_[i]; }
  int16_t ControlPelkId(int i) const { return controlPelk_[i]; }
  bool IsControlKFormId(uint32_t id) const;
  bool IsControlPelkId(int32_t id) const;

  MoxErr LastResult() const { return result_; }

  // One top-level token of the field-list file or of the field-map file (in
  // either direction): 0 fine, 1 a bad token, 2 stop reading.
  int process_flist(MoxCache* cache, MoxCfileToken* token, const char* defaultGroup);
  int process_kf_field(MoxCache* cache, MoxCfileToken* token);
  int process_pk_field(MoxCache* cache, MoxCfileToken* token);

 private:
  MoxErr Done(int32_t code);
  // The fields of a KForm record, one callback per mapped field; false when
  // the record is unknown (the message printed).
  template <typename Fn>
  bool ForMappedFields(MoxCache* cache, uint16_t classId, unsigned char skipControls,
                       const char* conflictTail, Fn fn);

  MoxErr result_;
  char* names_;
  uint32_t nameSize_;
  uint32_t nameUsed_;
  MoxFListEntry* entries_;
  uint32_t entryCap_;
  uint32_t entryUsed_;
  uint32_t* numberMap_;  // n >= 0 at n, n < 0 at largestNumber_ - n
  uint32_t numberMapSize_;
  int32_t largestNumber_;
  uint32_t* recordMap_;  // CLASS_ID -> entry number
  uint32_t recordMapSize_;
  uint8_t controlPending_;
  uint16_t controlKForm_[kControls];
  int16_t controlPelk_[kControls];
};

#endif  // QUOR3J_MSG_CACHE_MOXFLIST_H
