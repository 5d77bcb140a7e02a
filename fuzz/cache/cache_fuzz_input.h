// The input of the cache fuzz targets: an options byte, then two messages
// split at a point the second byte chooses; and the log they write to.
#ifndef Q3_FUZZ_CACHE_CACHE_FUZZ_INPUT_H
#define Q3_FUZZ_CACHE_CACHE_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mox/MoxLog.h"
#include "msg/cache/MoxCache.h"

struct CacheFuzzInput {
  uint8_t options = 0;
  std::vector<unsigned char> first, second;

  // False for an input too short or too long to use.
  bool Split(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1 << 20)) return false;
    options = data[0];
    const size_t body = size - 2;
    const size_t cut = body ? (size_t(data[1]) * body) / 255 : 0;
    first.assign(data + 2, data + 2 + cut);
    second.assign(data + 2 + cut, data + size);
    return true;
  }
};

// A log that discards what it is given, with the named traces enabled.
inline MoxLog* CacheFuzzLog(const char* traces) {
  MoxLog* l = new MoxLog();
  l->SetLogFname("/dev/null");
  l->SetCheckTraces(1);
  l->TraceEnable(traces);
  return l;
}

inline void CacheFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

// True when no cache field keeps per-update state.
inline bool CacheFuzzNoUpdateState(const MoxCache& cache) {
  for (uint32_t i = 0; i < cache.FidCount(); ++i) {
    const MoxCacheFid* f = cache.FidAt(i);
    if (f->updateLink || f->updateValue || f->expandLink || f->thirdLink || f->thirdValue)
      return false;
  }
  return true;
}

#endif
