// Arbitrary bytes as the field and enumeration files (split at the first NUL
// byte), read into a dictionary, listed and looked up.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_dict.h"
#include "mox/MoxOutput.h"
#include "msg/MoxPelkDict.h"

// Each input fills a fresh dictionary from two temporary files, then prints, searches and packs
// it. The result of the read is not tested, so these steps also run on whatever a failed read
// leaves behind. Only the null sink, which also takes MoxOutput.err, is set up once and kept
// between inputs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = [] {
    FILE* f = std::fopen("/dev/null", "w");
    MoxOutput.err = f;
    return f;
  }();
  if (size > 1 << 16) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  const void* nul = std::memchr(text, 0, size);
  // The NUL goes to neither file: "ab", NUL, "cd" gives split 2, fields "ab" and enums "cd".
  const size_t split = nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : size;
  const std::string fields = pelk_fuzz::WriteTemp(std::string(text, split));
  const std::string enums =
      pelk_fuzz::WriteTemp(split < size ? std::string(text + split + 1, size - split - 1) : "");
  MoxPelkDict d;
  d.ReadPelkDictionary(fields.c_str(), enums.c_str());
  unlink(fields.c_str());
  unlink(enums.c_str());
  d.PrintPelkDictionary(sink);
  for (int32_t fid = -40; fid < 40; ++fid) {
    MoxMsg_pelk* e = d.Fid2Pelk(fid);
    if (!e) continue;
    d.Fname2Pelk(e->acronym);
    for (int32_t i = -1; i < 8; ++i) d.EnumIndex2Value(e, i);
  }
  MoxMsg m;
  d.PackPelkDictionary2(&m);
  return 0;
}
