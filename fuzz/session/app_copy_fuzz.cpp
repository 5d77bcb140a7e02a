// Unpacks arbitrary bytes as a received message and applies it to an
// application description (the fields pid, user, host and any other text
// property), then copies the description back out.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mox/session/MoxApplication.h"
#include "msg/MoxMsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 20) return 0;
  std::vector<unsigned char> buf(data, data + size);
  MoxMsg msg;
  if (msg.UnPack(buf.data(), static_cast<uint32_t>(size)).code != 0) return 0;
  MoxApplication app(0, nullptr, nullptr);
  app.CopyFromMsg(&msg);
  const char *name, *value;
  for (int i = 0; app.GetProperty(i, &name, &value); ++i) {
  }
  MoxMsg out;
  app.CopyToMsg(&out);
  return 0;
}
