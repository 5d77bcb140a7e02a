// Path resolution and the tokeniser on arbitrary text, with output areas
// from none to larger than any result. The first byte chooses the output
// size, the second how many of the following bytes are delimiters; the rest
// is the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/FileHelpers.h"

using ulv::support::ULV_getFullPath;
using ulv::support::ULV_STRTOK;

namespace {

void check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const size_t kSizes[] = {0, 1, 2, 3, 8, 64, 1024, 5000};
  const size_t outputSize = kSizes[data[0] % (sizeof kSizes / sizeof kSizes[0])];
  const size_t delimiterCount = data[1] % 8;
  data += 2;
  size -= 2;
  const size_t taken = delimiterCount < size ? delimiterCount : size;
  std::string delimiters(reinterpret_cast<const char*>(data), taken);
  delimiters = delimiters.c_str();  // up to a NUL
  const std::string text(reinterpret_cast<const char*>(data + taken), size - taken);

  // Exactly sized, so that a write past the area is caught.
  char* output = static_cast<char*>(malloc(outputSize ? outputSize : 1));
  ULV_getFullPath(text, output, outputSize);
  if (outputSize > 0) {
    size_t length = strnlen(output, outputSize);
    check(length < outputSize);
    check(length == 0 || output[0] == '/');
  }
  free(output);

  std::vector<char> scanned(text.begin(), text.end());
  scanned.push_back('\0');
  char* next = nullptr;
  size_t tokens = 0;
  for (char* token = ULV_STRTOK(scanned.data(), delimiters.c_str(), next); token != nullptr;
       token = ULV_STRTOK(next, delimiters.c_str(), next)) {
    check(*token != '\0' && strcspn(token, delimiters.c_str()) == strlen(token));
    check(++tokens <= scanned.size());
    if (next == nullptr) break;
  }
  return 0;
}
