// A cache activated on a records file read from the input, with a small
// KForm dictionary; every record it built is then used for an item whose
// image is extracted as KForm.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mox/MoxCfile.h"
#include "mox/MoxLog.h"
#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"

#include "cache_fuzz_input.h"
#include "record_fuzz_dict.h"

namespace {

// The input is written to one private file, read back as configuration.
const std::string& FilePath() {
  static const std::string path = [] {
    char name[] = "/tmp/q3recordsXXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    return std::string(name);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  FILE* f = std::fopen(FilePath().c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  MoxCfile records;
  if (!records.ReadFile(FilePath().c_str())) return 0;

  static MoxLog* log = CacheFuzzLog("BAD_MSG_DATA BAD_RECORD");
  MoxCache cache(4, log);
  cache.SetMsgsHashSize(7);
  cache.SetFidsHashSize(5);
  cache.SetKeepDeltaFids(size & 1);
  cache.SetDataDictionary(&RecordFuzzDict());
  cache.Activate(0, &records);
  if (!cache.IsActive()) return 0;
  for (uint32_t i = 1; i < cache.RidCount(); ++i) {
    MoxCacheRid* rid = cache.RidAt(i);
    // Every field lies inside the record's image.
    const uint32_t mark = cache.GetSettings().keepDeltaFids ? 1 : 0;
    for (uint32_t n = 0; n < rid->count; ++n) {
      const MoxCacheFlist* e = cache.FlistAt(rid->first + n);
      if (e == nullptr) std::abort();
      const MoxCacheFid* fid = cache.FidAt(e->fid);
      if (fid == nullptr || uint64_t(e->offset) + mark + fid->size + fid->hintSize > rid->size)
        std::abort();
    }
    MoxMsg image;
    image.Append("REC_TYPE", int32_t(uint16_t(rid->recordId)));
    image.Append("VOL", int32_t(7));
    MoxCacheMsg h;
    if (cache.Insert(("SVC." + std::to_string(i)).c_str(), &image, &h).code != 0) continue;
    std::vector<char> out(16000);
    char* p = out.data();
    h.MsgDataKForm(p, nullptr);
    if (p < out.data() || p > out.data() + out.size()) std::abort();
  }
  return 0;
}
