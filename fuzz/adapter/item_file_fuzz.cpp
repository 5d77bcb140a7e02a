// Arbitrary bytes as an item file of a recording: records are loaded as
// playback loads them (looping over the file without its first record)
// and read as item responses; never a read past the end or an allocation
// beyond the bytes present.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "adapter/RecordingFiles.h"
#include "jni_layer/RecyclablePool.h"

using namespace quor3jni;

namespace {

void check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const int fd = memfd_create("item", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  lseek(fd, 0, SEEK_SET);
  FILE* file = fdopen(fd, "rb");
  if (file == nullptr) {
    close(fd);
    return 0;
  }
  ItemFileReader reader;
  reader.adopt(file);
  auto* response = create<ItemSubscriptionResponseMessage>();
  for (int i = 0; i < 16; ++i) {
    const ItemFileReader::Result r = reader.load();
    if (r != ItemFileReader::loaded) {
      check(reader.message().size() == 0);
      break;
    }
    check(static_cast<size_t>(reader.message().size()) + 8 <= size);
    readItemRecordMessage(reader.message(), *response);
  }
  Message::destroy(response);
  return 0;
}
