// Feeds arbitrary bytes, as a peer's compressed frames would arrive, through
// the zlib entry's decompressor in pieces with a small output area, then
// round-trips the same bytes through a compressor and a decompressor. Traps
// when a call breaks its record's bookkeeping or the round trip loses bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Lanx/Impl/lanxZlib.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// One call over the record, checking what it says it did. -1 when the call
// failed (and then the record must be unchanged).
int step(bool compress, void *ctx, LanxCompressBuffer &b, LanxError &err) {
  const LanxCompressBuffer before = b;
  const int rc = compress ? zlibcompress(ctx, &b, &err) : zlibdecompress(ctx, &b, &err);
  if (rc != 1) {
    check(rc == -1);
    check(std::memcmp(&before, &b, offsetof(LanxCompressBuffer, consumed)) == 0);
    check(err.text[0] == '<');
    return -1;
  }
  check(b.consumed <= before.inLength && b.produced <= before.outLength);
  check(b.inLength == before.inLength - b.consumed);
  check(b.outLength == before.outLength - b.produced);
  check(b.inData == before.inData + b.consumed);
  check(b.outData == before.outData + b.produced);
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const uint32_t room = data[0] % 64 + 1;    // output area per call
  const uint32_t piece = data[1] % 128 + 1;  // input bytes per call
  const int32_t level = data[1] % 10;
  data += 2;
  size -= 2;
  LanxError err{};

  // Arbitrary bytes into the decompressor, piece by piece.
  void *dec = lanxZlibNewDecompressor(&err);
  check(dec != nullptr);
  bool alive = true;
  for (size_t at = 0; alive && at < size; at += piece) {
    std::vector<char> in(data + at, data + at + (size - at < piece ? size - at : piece));
    LanxCompressBuffer b{in.data(), static_cast<uint32_t>(in.size()), nullptr, 0, 0, 0};
    for (int calls = 0; alive && b.inLength > 0 && calls < 4096; ++calls) {
      std::vector<char> out(room);  // exact size: an overrun shows
      b.outData = out.data();
      b.outLength = room;
      alive = step(false, dec, b, err) == 1;
      if (alive && b.consumed == 0 && b.produced == 0) break;  // stream ended
    }
  }
  lanxZlibFreeDecompressor(dec);

  // The same bytes as one message through both directions come back whole.
  void *comp = lanxZlibNewCompressor(level, &err);
  dec = lanxZlibNewDecompressor(&err);
  check(comp && dec);
  std::vector<char> msg(data, data + size);
  std::vector<char> packed;
  LanxCompressBuffer b{msg.data(), static_cast<uint32_t>(msg.size()), nullptr, 0, 0, 0};
  do {
    std::vector<char> out(room + 16);
    b.outData = out.data();
    b.outLength = static_cast<uint32_t>(out.size());
    check(step(true, comp, b, err) == 1);
    packed.insert(packed.end(), out.data(), out.data() + b.produced);
    if (b.inLength == 0 && b.outLength > 0) break;  // all taken and flushed
  } while (true);
  std::vector<char> back;
  LanxCompressBuffer d{packed.data(), static_cast<uint32_t>(packed.size()), nullptr, 0, 0, 0};
  while (d.inLength > 0 || back.size() < msg.size()) {
    std::vector<char> out(room);
    d.outData = out.data();
    d.outLength = room;
    check(step(false, dec, d, err) == 1);
    back.insert(back.end(), out.data(), out.data() + d.produced);
    if (d.produced == 0 && d.consumed == 0) break;
  }
  check(back == msg);
  lanxZlibFreeCompressor(comp);
  lanxZlibFreeDecompressor(dec);
  return 0;
}
