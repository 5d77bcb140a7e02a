// The multicast channel's read path: arbitrary channel messages and engine
// statuses from known and unknown peers, as the engine would deliver them.
#include <stddef.h>
#include <stdint.h>

#include "Trox/Impl/trox.h"
#include "Trox/Impl/troxFENLTransportImpl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    TroxError error{};
    return troxInitialize(0, &error) == 0;
  }();
  if (!ready || size > (1u << 20)) return 0;
  troxFENLFeedForTest(data, static_cast<uint32_t>(size));
  return 0;
}
