// Sizes and inflates arbitrary bytes behind the fixed gzip header, into an
// output of the announced size and into a small one; the input itself is
// also tried as a whole block.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "msg/MoxGzip.h"

namespace {

void Try(const std::vector<unsigned char>& block) {
  const uint32_t length = static_cast<uint32_t>(block.size());
  uint32_t size = 0;
  Mox_UnCompressSize(block.data(), length, &size);
  // Exact output on the heap, so that a write past it is caught.
  std::unique_ptr<unsigned char[]> exact(new unsigned char[size ? size : 1]);
  uint32_t written = size;
  Mox_UnCompress(exact.get(), &written, block.data(), length);
  if (written > size) __builtin_trap();
  unsigned char small[16];
  written = sizeof small;
  Mox_UnCompress(small, &written, block.data(), length);
  if (written > sizeof small) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  static const unsigned char kHeader[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0};
  std::vector<unsigned char> block(kHeader, kHeader + 10);
  block.insert(block.end(), data, data + size);
  Try(block);
  Try(std::vector<unsigned char>(data, data + size));
  return 0;
}
