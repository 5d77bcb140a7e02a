// The notifier's wake-up text reader fed arbitrary receives: each first byte
// gives the length of one receive (0 to 16 bytes), the bytes after it are the
// receive. Texts are applied to one entry and the watch sets; the sets never
// hold a socket twice, and a text that parses reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "jni/troxJniWakeup_int.h"

using namespace troxjni;

namespace {

void checkUnique(const std::vector<int32_t> &set) {
  std::set<int32_t> seen(set.begin(), set.end());
  if (seen.size() != set.size()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  WatchSets sets;
  int32_t native = -1;
  size_t at = 0;
  while (at < size) {
    size_t length = data[at++] % (kWakeTextMax + 1);
    if (length > size - at) length = size - at;
    char received[kWakeTextMax + 1];
    memcpy(received, data + at, length);
    received[length] = '\0';
    at += length;
    WakeText text;
    if (parseWakeText(received, length, &text)) {
      if (text.fd < 0) abort();
      char back[32];
      int n = snprintf(back, sizeof back, "%d:%d", text.fd, text.connType);
      WakeText again;
      if (n <= 0 || !parseWakeText(back, static_cast<size_t>(n), &again) || again.fd != text.fd ||
          again.connType != text.connType)
        abort();
    }
    int32_t before = native;
    bool drop = takeWakeText(sets, &native, received, length);
    checkUnique(sets.read);
    checkUnique(sets.write);
    if (drop) {
      if (before == -1) abort();  // a first text never closes
      native = -1;
      sets = WatchSets{};
    } else if (native != before && !sets.has(sets.read, native)) {
      abort();  // a newly named socket is watched for reading
    }
  }
  return 0;
}
