// MoxFList: the cache's field lists and the maps between KForm and Pelkline
// fields. Activation runs its building steps; with no dictionary loaded and
// no field-list or field-map file named they have nothing to build.
#ifndef QUOR3J_MSG_CACHE_MOXFLIST_H
#define QUOR3J_MSG_CACHE_MOXFLIST_H

#include <cstdint>

#include "mox/MoxErr.h"

class MoxCache;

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

  uint16_t ControlKFormId(int i) const { return controlKForm_[i]; }
  int16_t ControlPelkId(int i) const { return controlPelk_[i]; }
  MoxErr LastResult() const { return result_; }

 private:
  MoxErr NeedsFile(MoxCache* cache, const char* file);

  MoxErr result_;
  uint32_t nameSize_;
  uint32_t entryCap_;
  uint8_t controlPending_;
  uint16_t controlKForm_[4];
  int16_t controlPelk_[4];
};

#endif  // QUOR3J_MSG_CACHE_MOXFLIST_H
