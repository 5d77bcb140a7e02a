// Arbitrary bytes as a packed service list from the bus: merged into a
// recording connection's service list (printed as the connection prints
// each list), then the source-table text and file written from it.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "adapter/RecordedServices.h"
#include "adapter/RecordingFiles.h"

using namespace quor3jni;

namespace {

void check(bool condition) {
  if (!condition) abort();
}

FILE* sink() {
  static FILE* out = std::fopen("/dev/null", "w");
  return out;
}

// A scratch directory of this run, removed at exit: the source table is
// written there as a plain file, replaced whole each time.
char scratchPath[] = "/tmp/service_list_fuzz.XXXXXX";

void removeScratch() {
  unlink((std::string(scratchPath) + "/sourcetable").c_str());
  rmdir(scratchPath);
}

const RecordingDirectory& scratch() {
  static RecordingDirectory dir;
  if (!dir.isOpen()) {
    check(mkdtemp(scratchPath) != nullptr);
    atexit(removeScratch);
    dir.open(scratchPath);
    check(dir.isOpen());
  }
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  // Exactly `size` bytes on the heap: a read past them is caught.
  std::vector<uint8_t> bytes(data, data + size);
  std::vector<ServiceInfo> services{{"KEPT", "T", "I", "Down", 1}};
  const bool changed = mergeServiceList(services, bytes.data(), bytes.size(), 7, sink());
  check(changed || services.size() == 1);
  check(services[0].name == "KEPT" && services[0].publisherId == 1);
  for (size_t i = 1; i < services.size(); ++i) {
    check(services[i].publisherId == 7);
    for (size_t j = 0; j < i; ++j) check(services[i].name != services[j].name);
  }
  // A second merge of the same list adds nothing new.
  const size_t count = services.size();
  mergeServiceList(services, bytes.data(), bytes.size(), 9, sink());
  check(services.size() == count);

  // Five lines a service, no line end after the last.
  const std::string text = formatSourceTable(services);
  size_t expected = 5 * services.size() - 1;
  for (const ServiceInfo& s : services)
    expected += s.name.size() + std::to_string(s.publisherId).size() + s.type.size() + s.infrastructure.size() +
                s.state.size();
  check(text.size() == expected);
  check(writeSourceTableFile(scratch(), "sourcetable", services) == FileWriteResult::ok);
  return 0;
}
