// Arbitrary text as a subject: a derived item name always names a file
// directly inside the recording directory.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "adapter/RecordingFiles.h"

using namespace quor3jni;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string subject(reinterpret_cast<const char*>(data), size);
  std::string name = "unset";
  if (!getXolFromSubject(subject, name)) {
    if (name != "unset") abort();
    return 0;
  }
  const std::string rest = !name.empty() && name[0] == '/' ? name.substr(1) : name;
  if (rest.empty() || rest == "." || rest == ".." || rest.find('/') != std::string::npos) abort();
  if (name.find('\0') != std::string::npos) abort();
  return 0;
}
