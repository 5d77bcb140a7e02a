#include "msg/cache/MoxFList.h"

#include "mox/MoxLog.h"
#include "msg/cache/MoxCache.h"

namespace {
// Default KForm ids of MSG_TYPE, REC_TYPE, SEQ_NO and REC_STATUS.
const uint16_t kControlDefaults[4] = {4001, 4002, 4003, 4005};
}  // namespace

MoxFList::MoxFList()
    : result_(moxcache::Result(moxcache::kOk)),
      nameSize_(0),
      entryCap_(0),
      controlPending_(1),
      controlKForm_{0, 0, 0, 0},
      controlPelk_{0, 0, 0, 0} {}

MoxFList::~MoxFList() = default;

void MoxFList::GetControlFields(MoxCache*) {
  // Neither dictionary is loaded: the KForm ids keep their defaults and the
  // fields have no Pelkline id.
  for (int i = 0; i < 4; ++i) {
    controlKForm_[i] = kControlDefaults[i];
    controlPelk_[i] = 0;
  }
  controlPending_ = 0;
}

// The field-list and field-map files name fields of the dictionaries; they
// cannot be read while no dictionary is loaded, so naming one fails the
// activation instead of being ignored.
MoxErr MoxFList::NeedsFile(MoxCache* cache, const char* file) {
  if (file == nullptr || *file == '\0') {
    result_ = moxcache::Result(moxcache::kOk);
    return result_;
  }
  cache->Log()->Print("Error in reading %s\n", file);
  result_ = moxcache::Result(moxcache::kFileError);
  return result_;
}

MoxErr MoxFList::BuildKFToPKFields(MoxCache* cache, const char* fieldFile) {
  return NeedsFile(cache, fieldFile);
}

MoxErr MoxFList::BuildPKToKFFields(MoxCache* cache, const char* fieldFile) {
  return NeedsFile(cache, fieldFile);
}

MoxErr MoxFList::BuildFieldLists(MoxCache* cache, const char* flistFile, const char*) {
  return NeedsFile(cache, flistFile);
}

uint64_t MoxFList::Usage() const { return uint64_t(nameSize_) + uint64_t(entryCap_) * 24; }
