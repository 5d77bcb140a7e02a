// Arbitrary bytes as a dictionary file of a recording: a dictionary block
// or a refusal with its reason.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "adapter/RecordingFiles.h"
#include "jni_layer/RecyclablePool.h"

using namespace quor3jni;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  auto* response = create<DataDictionaryResponseMessage>();
  std::string why;
  const bool ok = readDictionaryRecord(data, size, *response, why);
  if (ok != why.empty()) abort();
  if (ok && static_cast<size_t>(response->data.size()) + 24 > size) abort();
  Message::destroy(response);
  return 0;
}
