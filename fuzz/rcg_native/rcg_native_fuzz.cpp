// Native messages from the input converted by the record cache generator
// with ConvertWithAnyMoxMsg (record or self-describing conversion, chosen by
// REC_TYPE), then inserted and applied as updates to an item it keeps as a
// Pelkline image, in text or binary mode, writing into an output area of at
// most 255 bytes allocated to its exact size: nothing may be written past
// it, and no cache field may keep per-update state after an operation.
//
// Input: options byte, area size byte, split byte, then two packed native
// messages (the first makes the image, the second is applied as updates).
// The top bits of the options wrap the first message that many times 40
// levels deep, past the message library's nesting limit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "mox/MoxCfile.h"
#include "mox/MoxLog.h"
#include "msg/MoxMsg.h"
#include "msg/MoxPelkDict.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxRCG.h"

#include "../cache/cache_fuzz_input.h"
#include "../cache/record_fuzz_dict.h"
#include "../rcg/rcg_fuzz_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t options = data[0];
  const uint32_t areaSize = data[1];
  CacheFuzzInput in;
  if (!in.Split(data + 1, size - 1)) return 0;
  MoxCache cache(4, rcgfuzz::Log());
  MoxCfile records;
  MoxRCG* rcg = rcgfuzz::Activate(cache, records, options);
  cache.AllowUpdateFidAddition((options >> 3) & 1);
  rcg->SetAllowSelfDescRipple((options >> 4) & 1);
  rcgfuzz::Area area(rcg, areaSize);

  if (in.first.empty() || in.second.empty()) return 0;
  MoxMsg first;
  if (first.UnPack(in.first.data(), uint32_t(in.first.size())).code != 0) return 0;
  // Wrapped deeper than the nesting limit when the options ask for it.
  std::vector<std::unique_ptr<MoxMsg>> wraps;
  MoxMsg* image = &first;
  for (int level = 0; level < ((options >> 5) & 7) * 40; ++level) {
    wraps.emplace_back(new MoxMsg());
    if (wraps.back()->Append("NEST", image).code != 0) break;
    wraps.back()->Append("NAME", "N");
    image = wraps.back().get();
  }

  for (int type : {8, 1}) {
    rcg->msgType = type;
    MoxMsg changes;
    rcg->ConvertWithAnyMoxMsg("SVC.ITEM", image, &changes);
    area.Check();
    CacheFuzzCheck(CacheFuzzNoUpdateState(cache));
  }

  MoxCacheMsg h;
  rcg->msgType = 8;
  cache.Insert("SVC.ITEM", image, &h);
  area.Check();
  CacheFuzzCheck(CacheFuzzNoUpdateState(cache));
  if (h.Item() == nullptr) return 0;

  MoxMsg update;
  if (update.UnPack(in.second.data(), uint32_t(in.second.size())).code != 0) return 0;
  for (int type : {1, 8, 2, 4}) {
    rcg->msgType = type;
    MoxMsg changes;
    h.Update(&update, &changes);
    area.Check();
    CacheFuzzCheck(CacheFuzzNoUpdateState(cache));
  }
  return 0;
}
