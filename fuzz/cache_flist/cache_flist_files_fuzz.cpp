// Arbitrary text as the field-map file and the field-list file, read
// through the configuration reader by a cache's Activate; what activates is
// then used to build templates and blank sizes of every record.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mox/MoxCfile.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxFList.h"

#include "flist_fuzz_setup.h"

namespace {

std::string TempPath() {
  char name[] = "/tmp/q3flistfuzzXXXXXX";
  const int fd = mkstemp(name);
  if (fd >= 0) close(fd);
  return name;
}

void Write(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
}

}  // namespace

// Input: an options byte, then the field-map text, a NUL, the field-list text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 16)) return 0;
  static const std::string fieldPath = TempPath();
  static const std::string flistPath = TempPath();
  const uint8_t options = data[0];
  const uint8_t* body = data + 1;
  const size_t bodySize = size - 1;
  const uint8_t* cut = static_cast<const uint8_t*>(std::memchr(body, 0, bodySize));
  const size_t fieldSize = cut ? size_t(cut - body) : bodySize;
  Write(fieldPath, body, fieldSize);
  Write(flistPath, cut ? cut + 1 : body, cut ? bodySize - fieldSize - 1 : 0);

  MoxCache cache(4, FListFuzzLog());
  cache.SetMsgsHashSize(7);
  cache.SetFidsHashSize(5);
  cache.SetPelkAsString(options & 1);
  cache.SetAllowMultipleMaps((options >> 1) & 1);
  cache.SetStaticPelkTemplate((options >> 2) & 1);
  cache.SetDataDictionary(&RecordFuzzDict());
  cache.SetPelkDictionary(&FListFuzzPDict());
  cache.SetHalvFieldFile(fieldPath.c_str());
  cache.SetHalvFlistFile(flistPath.c_str());
  MoxCfile records;
  RecordFuzzRecords(records);
  cache.Activate(0, &records);
  MoxFList* f = cache.FieldLists();
  // Maps only ever name fields that exist.
  for (uint32_t i = 1; i < cache.FidCount(); ++i) {
    const MoxCacheFid* fid = cache.FidAt(i);
    if (fid->mappedPelkId && cache.FidAt(fid->mappedPelkField) == nullptr) std::abort();
    if (fid->mappedKFormId && cache.FidAt(fid->mappedKFormField) == nullptr) std::abort();
  }
  for (uint32_t n = 1; n <= f->EntryCount(); ++n) {
    const MoxFListEntry* e = f->EntryAt(n);
    if (e->pelkRid && cache.RidAt(e->pelkRid) == nullptr) std::abort();
  }
  if (!cache.IsActive()) return 0;
  for (uint16_t classId : {uint16_t(5), uint16_t(7)}) {
    char buffer[256];
    uint32_t length = (options >> 3) & 1 ? 24 : sizeof buffer;
    const uint32_t capacity = length;
    f->BuildPelkFromQUOR(&cache, classId, 5, buffer, length, (options >> 4) & 1);
    if (length > capacity) std::abort();
    f->GetPackSizePelk(&cache, classId, options & 1, 0);
  }
  f->Info(&cache, 1, 1);
  cache.Info(1, 1, 1, 1);
  return 0;
}
