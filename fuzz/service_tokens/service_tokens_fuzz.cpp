// A service token file: lines of a decimal token and a name. Every name read
// is shorter than 32 characters, sits at a token from 1 to 255 and is found
// again by its token.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mox/MoxOutput.h"
#include "mox/direct/MoxChannels.h"
#include "mox/direct/MoxChannels_int.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* quiet = std::fopen("/dev/null", "w");
  static std::string path = "/tmp/q3fuzz_tokens_" + std::to_string(getpid());
  MoxOutput.err = quiet;
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  chan_ResetTokensForTest();
  chan_SetTokenFile(const_cast<char*>(path.c_str()));
  chan_ServiceToken(const_cast<char*>("msa"));
  for (int t = 0; t < 300; ++t) {
    char* name = chan_TokenName(t);
    if (!name) continue;
    if (t < 1 || t > 255 || std::strlen(name) >= 32 || name[0] == '\0') std::abort();
    int found = chan_ServiceToken(name);
    if (found < 1 || found > t) std::abort();
  }
  chan_ResetTokensForTest();
  unlink(path.c_str());
  return 0;
}
