// Pelkline text in the end-to-end tests: records written with readable
// stand-ins ($ ~ ^ | ! for FS GS RS US ESC), as hex for quor3d's control
// lines, and received bytes shown the same way.
#ifndef QUOR3J_MOX_QUOR3_TESTS_PELK_E2E_TEXT_H
#define QUOR3J_MOX_QUOR3_TESTS_PELK_E2E_TEXT_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace pelk_e2e {

inline std::string Swap(const std::string& text, const char* from, const char* to) {
  std::string out = text;
  for (char& c : out)
    if (const char* at = c ? std::strchr(from, c) : nullptr) c = to[at - from];
  return out;
}

constexpr const char* kShown = "$~^|!";
constexpr const char* kBytes = "\x1C\x1D\x1E\x1F\x1B";

// A record as hex for quor3d.
inline std::string HexOf(const std::string& text) {
  std::string h;
  char b[3];
  for (unsigned char c : Swap(text, kShown, kBytes)) {
    std::snprintf(b, sizeof b, "%02x", c);
    h += b;
  }
  return h;
}

inline std::string Readable(const char* p, uint32_t n) {
  return Swap(std::string(p, n), kBytes, kShown);
}

}  // namespace pelk_e2e

#endif  // QUOR3J_MOX_QUOR3_TESTS_PELK_E2E_TEXT_H
