// Arbitrary bytes given to the removal of the control fields, as they stand
// and behind a KForm or JForm magic; the result never exceeds the length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_dict.h"
#include "msg/MoxMsg.h"

namespace {

void Remove(std::vector<unsigned char> b) {
  const uint32_t length = static_cast<uint32_t>(b.size());
  const uint32_t n = kform_fuzz::Dict().RemoveQuorControls(reinterpret_cast<char*>(b.data()), length);
  if (n > length) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  Remove(std::vector<unsigned char>(data, data + size));
  std::vector<unsigned char> kform = {0x11, 0x11, 0x11, 0x12};
  kform.insert(kform.end(), data, data + size);
  Remove(kform);
  std::vector<unsigned char> jform = {0x7E, 0x7E};
  jform.insert(jform.end(), data, data + size);
  Remove(jform);
  return 0;
}
