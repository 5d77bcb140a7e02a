// fenlpeer's check of a received message fed arbitrary bytes: it never reads
// past the input, calls a message good exactly when the CRC over its
// contents matches, and a message built from the input's sequence number
// and length always checks good.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "peer_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  std::vector<uint8_t> in(data, data + size);  // exact size: overreads are seen
  uint32_t seq = 0x12345678;
  const fenlpeer::Check c = fenlpeer::checkMessage(in.data(), in.size(), &seq);
  if (size < fenlpeer::kHeader) {
    if (c != fenlpeer::kShort) abort();
    if (size < 4 && seq != 0x12345678) abort();
    return 0;
  }
  const uint32_t want =
      (uint32_t(data[4]) << 24) | (uint32_t(data[5]) << 16) | (uint32_t(data[6]) << 8) | data[7];
  const bool match = fenlpeer::crc32(data + 8, size - 8) == want;
  if ((c == fenlpeer::kGood) != match || (!match && c != fenlpeer::kBadCrc)) abort();
  if (seq !=
      ((uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) | data[3]))
    abort();
  std::vector<uint8_t> built(size);
  fenlpeer::buildMessage(seq, built.data(), built.size());
  uint32_t back = 0;
  if (fenlpeer::checkMessage(built.data(), built.size(), &back) != fenlpeer::kGood || back != seq)
    abort();
  return 0;
}
