// A reader of the shared-memory transport attached to a segment image of
// arbitrary bytes: control words, ring descriptor, slot headers and packed
// parts. Byte 0 says how many messages the writer count moves on after the
// attach; bit 0 of byte 1 keeps the image's ring descriptor as it is (else
// one that agrees with the image's M and N is written, so that the slots are
// reached); the rest is the segment. Every message read must lie inside the
// payload of the reader's current slot, inside its mapping.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Trox/Impl/tests/shm_trox_util.h"

namespace {

struct Fixture {
  std::string key = "q3shm_fuzz_" + std::to_string(getpid());
  KytShmSem *mutex = nullptr;
  Fixture() {
    TroxError err{};
    troxInitialize(0, &err);
    // A spin word the image leaves held is taken over after this limit.
    kytShmSetMutexWaitLimit(20);
    char text[256];
    mutex = kytShmSegCreateMutex(nullptr, key.c_str(), 0, text, sizeof text);
  }
  ~Fixture() {
    kytShmSegCloseMutex(mutex);
    shm_unlink(("/" + key + "_mem").c_str());
    troxUninitialize();
  }
};

void put64(std::vector<uint8_t> &img, size_t off, uint64_t v) { memcpy(&img[off], &v, 8); }

bool writeImage(const std::string &key, const std::vector<uint8_t> &img) {
  int fd = shm_open(("/" + key + "_mem").c_str(), O_CREAT | O_RDWR, 0600);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, 0) == 0 && ftruncate(fd, static_cast<off_t>(img.size())) == 0 &&
            pwrite(fd, img.data(), img.size(), 0) == static_cast<ssize_t>(img.size());
  close(fd);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Fixture fx;
  if (!fx.mutex || size < 2 || size > 2 + 65536) return 0;
  const uint32_t advance = data[0] % 64;
  const bool rawRing = data[1] & 1;
  std::vector<uint8_t> img(data + 2, data + size);
  if (img.size() < 24) img.resize(24);
  const uint32_t magic = KYT_SHM_MAGIC;
  const uint16_t headerLength = 24;
  memcpy(&img[0], &magic, 4);
  memcpy(&img[6], &headerLength, 2);
  if (!rawRing && img.size() >= KYT_SHM_FIRST_SLOT) {
    // A ring that agrees with M and N, with as many slots as the image holds.
    uint32_t m, n;
    memcpy(&m, &img[24], 4);
    m &= 0xFFFF;
    uint32_t s = kytShmSlotSize(m);
    n = static_cast<uint32_t>((img.size() - KYT_SHM_FIRST_SLOT) / s);
    if (n > 0) {
      memcpy(&img[24], &m, 4);
      memcpy(&img[28], &n, 4);
      uint64_t start = KYT_SHM_FIRST_SLOT, end = start + static_cast<uint64_t>(n) * s;
      uint64_t write = start + (img[40] % n) * static_cast<uint64_t>(s);
      put64(img, 48, start);
      put64(img, 56, end);
      put64(img, 64, write);
      memcpy(&img[80], &s, 4);
      memcpy(&img[84], &n, 4);
    }
    uint32_t spin = 0;
    memcpy(&img[40], &spin, 4);
  }
  if (!writeImage(fx.key, img)) return 0;

  TroxError err{};
  TroxChannel *c = shm_trox::connectShm(fx.key.c_str(), 0, &err);
  if (!c) return 0;
  auto *reader = reinterpret_cast<kytShmTrans *>(static_cast<uintptr_t>(c->transportPrivate[0]));
  const uint8_t *view = static_cast<const uint8_t *>(reader->segment.view);
  const uint64_t mapped = reader->segment.mappedSize;
  const uint32_t slotSize = reader->localRing.slotSize;
  __atomic_fetch_add(reader->writeCount, advance, __ATOMIC_RELEASE);

  volatile uint8_t sink = 0;
  for (int i = 0; i < 200; ++i) {
    int32_t readRet = 0;
    TroxBuffer *b = troxRead(c, &readRet, &err);
    if (!b) break;
    // The reader is alive while it hands out messages.
    const uint8_t *slot = reader->current;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(b->data);
    if (!slot || slot < view || slot + slotSize > view + mapped || p < slot + KYT_SHM_SLOT_HEADER ||
        p + b->length > slot + KYT_SHM_SLOT_HEADER + reader->currentLength)
      abort();
    for (uint32_t k = 0; k < b->length; ++k) sink = sink + p[k];
  }
  (void)sink;
  troxCloseChannel(c, &err);
  return 0;
}
