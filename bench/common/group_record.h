// Group records for the group benchmarks: names of five characters (a
// record's name area stays within 16-bit offsets) and records of terminals
// built byte by byte.
#ifndef Q3_BENCH_COMMON_GROUP_RECORD_H
#define Q3_BENCH_COMMON_GROUP_RECORD_H

#include <cstdint>
#include <string>
#include <vector>

#include "ea/group.h"

namespace groupbench {

inline std::string Name(int i) {
  static const char* d = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s = "i";
  for (int k = 0; k < 4; ++k) {
    s += d[i % 36];
    i /= 36;
  }
  return s;
}

inline void Put32(std::vector<uint8_t>* r, size_t at, uint32_t v) {
  (*r)[at] = uint8_t(v >> 24);
  (*r)[at + 1] = uint8_t(v >> 16);
  (*r)[at + 2] = uint8_t(v >> 8);
  (*r)[at + 3] = uint8_t(v);
}

struct D {
  std::string name;
  int status;
};

// A record of terminals with the given statuses.
inline std::vector<uint8_t> Record(const std::vector<D>& items) {
  std::vector<uint8_t> r(80 + 12 * items.size(), 0);
  std::string names;
  Put32(&r, 64, uint32_t(items.size()));
  Put32(&r, 68, uint32_t(r.size()));
  for (size_t i = 0; i < items.size(); ++i) {
    uint8_t* d = r.data() + 80 + 12 * i;
    const size_t len = items[i].name.size() + 1;
    d[0] = uint8_t(len >> 8);
    d[1] = uint8_t(len);
    d[2] = uint8_t(names.size() >> 8);
    d[3] = uint8_t(names.size());
    d[4] = uint8_t(items[i].status);
    d[5] = GROUP_ITEMTYPE_TERMINAL;
    names += items[i].name;
    names += '\0';
  }
  Put32(&r, 72, uint32_t(names.size()));
  Put32(&r, 76, 0x1CC1C11Cu);
  r.insert(r.end(), names.begin(), names.end());
  return r;
}

}  // namespace groupbench

#endif  // Q3_BENCH_COMMON_GROUP_RECORD_H
