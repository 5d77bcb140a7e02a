// The field lists the template cache generator reads.
#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxFList.h"
#include "msg/cache/MoxTCG_int.h"

namespace moxtcg_int {

// Looks a field-list number up in the cache's field lists for its CLASS_ID and SECTOR name; both
// outputs are reset first, so a null cache, absent lists or an unknown number gives false with 0
// and nullptr.
bool FindFieldList(MoxCache* cache, int32_t number, uint32_t& classId, const char*& sector) {
  classId = 0;
  sector = nullptr;
  MoxFList* lists = cache ? cache->FieldLists() : nullptr;
  const MoxFListEntry* entry = lists ? lists->EntryByNumber(number) : nullptr;
  if (entry == nullptr) return false;
  classId = entry->classId;
  sector = lists->Name(entry->sector);
  return true;
}

int32_t TemplateId(MoxMsg* msg) { return msg ? msg->PelkTemplateId() : 0; }

}  // namespace moxtcg_int
