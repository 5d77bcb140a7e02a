// Decodes arbitrary bytes as a message or as one of the containers, walking
// the key attribute, the body and every nested container down to the
// primitives.
//
// Input: one byte that selects what the rest is decoded as (message, map,
// filter list, array, element list), then the bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/tests/codec_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  static const uint8_t kTypes[] = {TROX_DT_MSG, TROX_DT_MAP, TROX_DT_FILTER_LIST, TROX_DT_ARRAY,
                                   TROX_DT_ELEMENT_LIST};
  const uint8_t type = kTypes[data[0] % sizeof kTypes];
  // An exactly sized copy, so that any read past the end is seen.
  std::vector<char> bytes(data + 1, data + size);
  codec_walk::WalkBytes(bytes.data(), bytes.size(), type, 4096);
  return 0;
}
