// Arbitrary bytes after an FS, unpacked as a Pelkline record with its length,
// walked field by field (values decoded, enumerations expanded) and searched
// by name.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_dict.h"
#include "mox/MoxOutput.h"
#include "msg/MoxMsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    MoxOutput.out = std::fopen("/dev/null", "w");
    MoxMsg::SetEnumExpansion(1);
    return true;
  }();
  (void)quiet;
  if (size > 1 << 16) return 0;
  std::vector<unsigned char> b(size + 1);
  b[0] = 0x1C;
  if (size) std::memcpy(b.data() + 1, data, size);
  MoxMsg m;
  m.AttachPelkDictionary(&pelk_fuzz::Dict());
  if (m.UnPack(b.data(), static_cast<uint32_t>(b.size())).code != 0) return 0;
  MoxField f;
  int n = 0;
  for (MoxErr r = f.First(&m); r.code == 0 && n < 10000; r = f.Next(), ++n) {
    double d;
    char text[64];
    f.Convert(d);
    f.Convert(text, sizeof text);
    f.LongName();
    f.ExpandedSize();
  }
  for (unsigned char* p = m.First(); p && n < 20000; p = m.Next(p), ++n) {
  }
  static const char* names[] = {"PRICE", "ROW", "EXCH", "BLOB", "NOPE"};
  for (const char* name : names) {
    MoxField g;
    m.Get(name, g);
  }
  return 0;
}
