// Packed subjects of the legacy protocol and subject texts. The first byte
// selects the bytes available to the unpacker; the rest is both a packed
// subject and (zero-terminated) a subject text. An unpacked subject packs
// again to the same parts (unless the four-part form
// passes the 64 bytes) and unpacks to the same text.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mox/legacy/legacy_subject_int.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int shortBy = data[0] & 7;
  std::vector<unsigned char> packed(data + 1, data + size);
  const int available = static_cast<int>(packed.size()) - shortBy;
  quor_subject s;
  char text[64];
  uint16_t used = 0;
  int r = QUOR_UnpackSubject(&s, text, packed.data(), available, &used);
  if (r != 0 && r != 106 && r != 117) std::abort();
  if (r == 0) {
    if (used > available || std::strlen(text) > 63) std::abort();
    unsigned char again[80];
    uint16_t length = 0;
    QUOR_PackSubject(&s, nullptr, again, &length);
    quor_subject s2;
    // Packed again as four parts, the empty parts' terminators may take a
    // subject of fewer parts past the 64 bytes (by at most three).
    int r2 = QUOR_UnpackSubject(&s2, nullptr, again, length, nullptr);
    if (r2 == 0) {
      if (!subject_match(&s, &s2) || std::memcmp(s.len, s2.len, 4) != 0) std::abort();
    } else if (r2 != 106 || used - 2 * packed[0] - 1 + 4 <= 64) {
      std::abort();
    }
    quor_hash_subject(nullptr, '.', 1, &s);
    make_printable_subject(&s, '.');
  }
  std::string t(reinterpret_cast<const char*>(data + 1), size - 1);
  t = t.c_str();
  const char delimiter = size > 1 ? static_cast<char>(data[1]) : '.';
  SubjectParts parts;
  if (subject_parse(&parts, t.c_str(), '.') == 0) {
    if (t.size() > 62 || parts.count < 1 || parts.count > 4) std::abort();
    unsigned char out[80];
    uint16_t length = 0;
    QUOR_PackSubject(nullptr, t.c_str(), out, &length);
    char back[64];
    if (QUOR_UnpackSubject(nullptr, back, out, length, nullptr) != 0) std::abort();
    std::string shown = t;  // empty parts at the end leave no separators
    while (!shown.empty() && shown.back() == '.') shown.pop_back();
    if (shown != back) std::abort();
  } else if (t.size() <= 62 && std::count(t.begin(), t.end(), '.') <= 3) {
    std::abort();
  }
  quor_hash_subject(t.c_str(), delimiter, 0, nullptr);
  subject_has_wildcards(t.c_str(), delimiter);
  QuorRefreshAcct acct;
  Mox_GetRefreshAcct(t.c_str(), &acct);
  char o[4][64];
  get_quor_subject_attribs(t.c_str(), o[0], o[1], o[2], o[3]);
  return 0;
}
