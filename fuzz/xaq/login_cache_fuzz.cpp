// The login cache fed login messages from the application (kind 0 mod 5) and
// three peer nodes (kinds 1 to 3); kind 4 takes the last node away (or back)
// and regenerates the merged refresh. Every message is copied to a block of
// its own size so that any read past it is caught.
#include <cstring>
#include <vector>

#include "Trox/Impl/XaqDirectoryCache.h"
#include "Trox/Impl/XaqLoginCache.h"
#include "Trox/Impl/trox.h"
#include "xaq_fuzz_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  XaqLoginCache cache;
  xaqLoginCacheInit(&cache);
  XaqDirectoryCache dir;
  xaqDirectoryCacheInit(&dir);
  cache.directory = &dir;
  uint32_t transportFlags = 0;
  cache.transportFlags = &transportFlags;
  XaqLoginNode nodes[3];
  uint16_t flags[3] = {};
  for (int i = 0; i < 3; ++i) {
    nodes[i].flags = &flags[i];
    xaqLoginCacheAddNode(&cache, &nodes[i]);
  }
  bool lastAway = false;
  xaq_fuzz::Record r;
  while (xaq_fuzz::Next(&data, &size, &r)) {
    std::vector<char> copy(r.data, r.data + r.length);
    TroxBufferPair msg = {r.length, copy.data()};
    TroxBufferPair toApp{}, toNodes{};
    TroxError err{};
    unsigned kind = r.kind % 5;
    if (kind == 0) {
      xaqLoginCacheProcessMsg(&cache, nullptr, &msg, &toApp, &toNodes, &err);
    } else if (kind <= 3) {
      if (kind == 3 && lastAway) continue;
      xaqLoginCacheProcessMsg(&cache, &nodes[kind - 1], &msg, &toApp, nullptr, &err);
    } else {
      if (lastAway) xaqLoginCacheAddNode(&cache, &nodes[2]);
      else xaqLoginCacheRemoveNode(&cache, &nodes[2]);
      lastAway = !lastAway;
      xaqLoginCacheRecompute(&cache);
      xaqLoginCacheRegenerate(&cache, &toApp, &err);
    }
  }
  xaqLoginCacheFree(&cache);
  xaqDirectoryCacheDestroy(&dir);
  for (auto &n : nodes) xaqLoginNodeFree(&n);
  return 0;
}
