// Length-bounded number parsers on unterminated bytes, environment
// expansion and the directory-list splitting of the path search.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mox/MoxPath.h"
#include "mox/MoxString.h"

namespace {

int never(const char* path, int) {
  if (std::strlen(path) > MOX_PATH_MAX_PATH) __builtin_trap();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exactly sized, unterminated copy: the parsers must stay inside it.
  std::vector<char> bytes(data, data + size);
  const char* text = bytes.empty() ? "" : bytes.data();
  unsigned len = static_cast<unsigned>(size);
  char* end = nullptr;
  const char* limit = text + len;
  mox_strntol(text, len, &end);
  if (end < text || end > limit) __builtin_trap();
  mox_strntoul(text, len, &end);
  if (end < text || end > limit) __builtin_trap();
  mox_strntoux(text, len, &end);
  if (end < text || end > limit) __builtin_trap();
  mox_strntoll(text, len, &end);
  if (end < text || end > limit) __builtin_trap();
  mox_strntoull(text, len, &end);
  if (end < text || end > limit) __builtin_trap();

  std::string s(bytes.begin(), bytes.end());
  s = s.c_str();  // up to the first NUL
  char out[256];
  mox_strenv(out, s.c_str(), sizeof out);
  if (std::strlen(out) >= sizeof out) __builtin_trap();
  std::vector<char> buf(s.size() + 1);
  mox_strip_blanks(s.c_str(), buf.data());
  mox_to_upper(s.c_str(), buf.data());
  mox_strrpbrk(&s[0], ":/");
  for (int type = 0; type <= 3; ++type)
    path_do("name", s.c_str(), type | MOX_PATH_LITERAL, never, 0, nullptr);
  return 0;
}
