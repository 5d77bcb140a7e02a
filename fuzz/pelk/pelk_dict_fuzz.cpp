// Arbitrary bytes unpacked as a native message and loaded as a Pelkline
// dictionary message of either layout; what loads is looked up, listed and
// packed again.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "msg/MoxMsg.h"
#include "msg/MoxPelkDict.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = std::fopen("/dev/null", "w");
  if (size == 0 || size > 1 << 16) return 0;  // a length of 0 means none given
  std::vector<unsigned char> b(data, data + size);
  b.push_back(0);
  MoxMsg m;
  if (m.UnPack(b.data(), static_cast<uint32_t>(size)).code != 0) return 0;
  for (int layout = 1; layout <= 2; ++layout) {
    MoxPelkDict d;
    d.SetUnPackInt64PelkDictionary(1);
    if ((layout == 1 ? d.UnPackPelkDictionary(&m) : d.UnPackPelkDictionary2(&m)) != 0) continue;
    for (int32_t fid = -40; fid < 40; ++fid) {
      MoxMsg_pelk* e = d.Fid2Pelk(fid);
      d.Fid2Mextra(fid);
      if (!e) continue;
      d.Fname2Pelk(e->acronym);
      for (int32_t i = -1; i < 8; ++i) d.EnumIndex2Value(e, i);
      d.EnumValue2Index(e, "A");
    }
    d.PrintPelkDictionary(sink);
    MoxMsg again;
    d.PackPelkDictionary2(&again);
  }
  return 0;
}
