// Prints arbitrary received messages (nesting comes from the input) and
// replays them as edit lists onto empty messages.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "msg/MoxMsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 20) return 0;
  std::vector<unsigned char> buf(data, data + size);
  MoxMsg list;
  if (list.UnPack(buf.data(), static_cast<uint32_t>(size)).code != 0) return 0;

  static FILE* sink = std::fopen("/dev/null", "w");
  if (sink) {
    list.Print(sink, 1, "%-14s : ", 1, "%-7s %3d : ", "%s/%d ");
    list.Print(sink, 0, "%s=", 0, nullptr, nullptr);
  }
  // The buffer form never writes past the size it is given.
  std::vector<char> text(257, '\x7f');
  list.Print(text.data(), 256, 1, "%s=", 1, "%s %d ", "%s %d ");
  if (text[256] != '\x7f' || std::memchr(text.data(), 0, 256) == nullptr) __builtin_trap();

  MoxMsg stop;
  stop.Edit(&list, 0);
  MoxMsg go;
  go.Edit(&list, 1);
  char small[64];
  go.Print(small, sizeof small, 0, "%s=", 0, nullptr, nullptr);
  return 0;
}
