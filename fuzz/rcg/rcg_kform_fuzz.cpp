// KForm buffers from the input inserted and applied as updates to an item
// the record cache generator keeps as a Pelkline image, in text or binary
// mode, with marks, delta processing, ripple and whole-field partials chosen
// by input bits, laid out by the template of the record's field list or
// without one, writing into an output area of at most 255 bytes allocated
// to its exact size: nothing may be written past it.
//
// Input: options byte, area size byte, split byte, then two KForm field
// areas (the first makes the image, the second is applied as updates under
// several message types).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "mox/MoxCfile.h"
#include "mox/MoxLog.h"
#include "msg/MoxMsg.h"
#include "msg/MoxPelkDict.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxRCG.h"

#include "../cache/cache_fuzz_input.h"
#include "../cache/record_fuzz_dict.h"
#include "rcg_fuzz_setup.h"

namespace {

std::vector<unsigned char> KFormOf(const std::vector<unsigned char>& fields, bool controls) {
  std::vector<unsigned char> b = {0x11, 0x11, 0x11, 0x12, 0, 0, 0, 0};
  if (controls) {
    const unsigned char c[8] = {0xC0, 1, 0, 1, 0xC0, 2, 0, 5};
    b.insert(b.end(), c, c + 8);
  }
  b.insert(b.end(), fields.begin(), fields.end());
  if (b.size() & 1) b.push_back(0);
  const uint32_t length = uint32_t(b.size() - 8);
  for (int i = 0; i < 4; ++i) b[4 + i] = uint8_t(length >> (24 - 8 * i));
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t options = data[0];
  const uint32_t areaSize = data[1];
  CacheFuzzInput in;
  if (!in.Split(data + 1, size - 1)) return 0;
  MoxCache cache(4, rcgfuzz::Log());
  MoxCfile records;
  // With a template: the generator is there when the cache is activated.
  MoxRCG* rcg = rcgfuzz::Activate(cache, records, options, (options >> 7) & 1);
  rcg->SetNoRippleFields((options >> 3) & 1 ? 0 : 1);
  rcg->SetFullRowUpdate((options >> 4) & 1);
  rcg->SetDisableQuorConversion((options >> 5) & 1);
  rcgfuzz::Area area(rcg, areaSize);

  // The first part makes the image.
  std::vector<unsigned char> first = KFormOf(in.first, true);
  MoxMsg image;
  image.AttachDataDictionary(&RecordFuzzDict());
  MoxCacheMsg h;
  rcg->msgType = 8;
  if (image.UnPack(first.data(), uint32_t(first.size())).code == 0)
    cache.Insert("SVC.ITEM", &image, &h);
  area.Check();
  CacheFuzzCheck(CacheFuzzNoUpdateState(cache));
  if (h.Item() == nullptr) {
    MoxMsg blank;
    std::vector<unsigned char> controls = KFormOf({}, true);
    blank.AttachDataDictionary(&RecordFuzzDict());
    if (blank.UnPack(controls.data(), uint32_t(controls.size())).code != 0) return 0;
    if (cache.Insert("SVC.ITEM", &blank, &h).code != 0) return 0;
  }

  // The second part as updates: image, update, correction, drop.
  std::vector<unsigned char> second = KFormOf(in.second, (options >> 6) & 1);
  MoxMsg update;
  update.AttachDataDictionary(&RecordFuzzDict());
  if (update.UnPack(second.data(), uint32_t(second.size())).code != 0) return 0;
  for (int type : {1, 8, 2, 4, int(options >> 5)}) {
    rcg->msgType = type;
    MoxMsg changes;
    h.Update(&update, &changes);
    area.Check();
    CacheFuzzCheck(CacheFuzzNoUpdateState(cache));
  }
  return 0;
}
