// A GForm field map built from an arbitrary native message.
#include <cstdint>
#include <vector>

#include "msg/MoxGFormDict.h"
#include "msg/MoxMsg.h"

// Only bytes that unpack as a message reach the map; its lookups then run with their results
// ignored.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> buffer(data, data + size);
  MoxMsg m;
  // An empty vector's data() may be null, so the empty test comes before UnPack.
  if (buffer.empty() || m.UnPack(buffer.data(), static_cast<uint32_t>(size)).code != 0) return 0;
  FidMap map(m);
  if (map.status() == 0) {
    for (uint32_t i = 0; i < map.count(); ++i) {
      (void)map.type(i);
      (void)map.name(i);
    }
    map.isTickField(static_cast<uint16_t>(0));
    map.getCompactFid("N1");
  }
  return 0;
}
