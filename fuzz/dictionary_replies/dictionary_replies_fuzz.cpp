// Replies to the dictionary request: each input goes to RpcDictCb with the
// exchange pending (its flag a live timer), and again after a reply ended it.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "mox/MoxOutput.h"
#include "mox/legacy/legacy_dictionary_int.h"
#include "mox/session/MoxEvm.h"

namespace {
void Never(void*, _MoxEventId*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* quiet = std::fopen("/dev/null", "w");
  MoxOutput.err = quiet;
  MoxOutput.out = quiet;
  std::vector<char> copy(data, data + size);
  void* timer = nullptr;
  if (evm_AddTimer(&timer, 3600000, Never, nullptr) != EVM_OK) return 0;
  void* flag = timer;
  RpcDictCb(copy.data(), static_cast<unsigned>(copy.size()), &flag);
  if (flag) evm_RemoveTimer(timer);
  RpcDictCb(copy.data(), static_cast<unsigned>(copy.size()), &flag);
  return 0;
}
