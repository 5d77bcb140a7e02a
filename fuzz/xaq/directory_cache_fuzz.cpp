// The directory cache fed the application's directory messages in turn; the
// cap is lowered so that growth up to it and the failure above it are both
// reached.
#include <vector>

#include "Trox/Impl/XaqDirectoryCache.h"
#include "Trox/Impl/trox.h"
#include "xaq_fuzz_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  XaqDirectoryCache dir;
  xaqDirectoryCacheInit(&dir);
  dir.maxRefresh = 1u << 20;
  xaq_fuzz::Record r;
  while (xaq_fuzz::Next(&data, &size, &r)) {
    std::vector<char> copy(r.data, r.data + r.length);
    TroxBufferPair msg = {r.length, copy.data()};
    TroxError err{};
    xaqDirectoryCacheProcessMsg(&dir, &msg, &err);
  }
  xaqDirectoryCacheDestroy(&dir);
  return 0;
}
