// MoxFList: the cache's field lists and the maps between KForm and Pelkline
// fields. Activation runs its building steps; with no dictionary loaded and
// no field-list or field-map file named they have nothing to build.
#ifndef QUOR3J_MSG_CACHE_MOXFLIST_H
#define QUOR3J_MSG_CACHE_MOXFLIST_H

#include <cstdint>

#include "mox/MoxErr.h"

class MoxCache;

// One field list of the field-list file, 24 bytes: the name offsets are in
// the MoxFList name space; pelkRecord is the Pelkline record generated for
// the entry (0 none).
struct MoxFListEntry {
  int16_t number;
  uint16_t reserved;
  uint32_t record;
  uint32_t sector;
  uint32_t group;
  uint16_t classId;
  uint16_t reserved2;
  uint32_t pelkRecord;
};

class MoxFList {
 public:
  MoxFList();
  ~MoxFList();
  MoxFList(const MoxFList&) = delete;
  MoxFList& operator=(const MoxFList&) = delete;

  // Fills the ids of the control fields MSG_TYPE, REC_TYPE, SEQ_NO and
  // REC_STATUS from the dictionaries, or their defaults.
  void GetControlFields(MoxCache* cache);
  MoxErr BuildKFToPKFields(MoxCache* cache, const char* fieldFile);
  MoxErr BuildPKToKFFields(MoxCache* cache, const char* fieldFile);
  MoxErr BuildFieldLists(MoxCache* cache, const char* flistFile, const char* defaultGroup);
  // Bytes held: name space size + entry capacity x 24.
  uint64_t Usage() const;

  // The name space (offset 0 an empty text) and the entries, as the cache
  // database file saves them.
  const char* NameSpace() const { return names_; }
  uint32_t NameSpaceUsed() const { return nameUsed_; }
  const MoxFListEntry* Entries() const { return entries_; }
  uint32_t EntryCount() const { return entryUsed_; }
  // Takes over a name space and entries read from a database file (heap
  // blocks; either may be null with a size of 0), dropping the old ones.
  void Restore(char* names, uint32_t nameBytes, MoxFListEntry* entries, uint32_t count);

  uint16_t ControlKFormId(int i) const { return controlKForm_[i]; }
  int16_t ControlPelkId(int i) const { return controlPelk_[i]; }
  MoxErr LastResult() const { return result_; }

 private:
  MoxErr NeedsFile(MoxCache* cache, const char* file);

  MoxErr result_;
  char* names_ = nullptr;
  uint32_t nameSize_;
  uint32_t nameUsed_ = 0;
  MoxFListEntry* entries_ = nullptr;
  uint32_t entryCap_;
  uint32_t entryUsed_ = 0;
  uint8_t controlPending_;
  uint16_t controlKForm_[4];
  int16_t controlPelk_[4];
};

#endif  // QUOR3J_MSG_CACHE_MOXFLIST_H
