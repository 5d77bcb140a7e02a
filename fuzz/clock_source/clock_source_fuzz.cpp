// The kernel's clock source name as its sysfs file reads: any bytes. Only a
// first line of exactly "tsc" or "kvm-clock" lets the timer clock use the
// time-stamp counter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "time/KYTClock_int.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read past the end is caught.
  std::vector<char> text(data, data + size);
  const bool counts = kytClockSourceCounts(text.data(), text.size());
  size_t line = 0;
  while (line < size && text[line] != '\n') ++line;
  const bool expected = (line == 3 && std::memcmp(text.data(), "tsc", 3) == 0) ||
                        (line == 9 && std::memcmp(text.data(), "kvm-clock", 9) == 0);
  if (counts != expected) std::abort();
  return 0;
}
