// Arbitrary bytes as a source-table file: the services read are packed as
// playback sends them, and services written and read again come back alike.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "adapter/RecordingFiles.h"

using namespace quor3jni;

namespace {

void check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  std::vector<ServiceInfo> services;
  const bool ok = parseSourceTable(reinterpret_cast<const char*>(data), size, services);
  check(services.size() <= size / 2 + 1);
  ulv::common::Buffer packed;
  packSourceTable(services, packed);
  check(packed.size() > 0);

  // Whole groups of non-empty values survive writing and reading.
  if (!ok) return 0;
  std::vector<ServiceInfo> whole;
  for (const ServiceInfo& s : services)
    if (!s.name.empty() && !s.type.empty() && !s.infrastructure.empty() && !s.state.empty()) whole.push_back(s);
  const std::string text = formatSourceTable(whole);
  std::vector<ServiceInfo> back;
  check(parseSourceTable(text.data(), text.size(), back));
  check(back.size() == (whole.empty() ? 1u : whole.size()));
  for (size_t i = 0; i < whole.size(); ++i) {
    check(back[i].name == whole[i].name && back[i].publisherId == whole[i].publisherId);
    check(back[i].type == whole[i].type && back[i].infrastructure == whole[i].infrastructure);
    check(back[i].state == whole[i].state);
  }
  return 0;
}
