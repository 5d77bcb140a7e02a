// The field lists the template cache generator reads.
#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxFList.h"
#include "msg/cache/MoxTCG_int.h"

namespace moxtcg_int {

// The cache's field lists are not readable yet: no field list is found.
bool FindFieldList(MoxCache*, int32_t, uint32_t& classId, const char*& sector) {
  classId = 0;
  sector = nullptr;
  return false;
}

int32_t TemplateId(MoxMsg*) { return 0; }

}  // namespace moxtcg_int
