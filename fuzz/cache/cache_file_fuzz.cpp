// An arbitrary cache database file, through a memory file descriptor:
// verified and read into fresh caches activated for restoring, one with 4
// bytes of user data and the default settings, one with 16 bytes, field
// lists and per-item templates off. Whatever a read accepts must walk,
// extract and be written again into a file that reads back whole.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mox/MoxLog.h"
#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCacheView.h"

#include "cache_fuzz_input.h"

namespace {

struct MemFd {
  MemFd() : fd(memfd_create("q3cachefilefuzz", MFD_CLOEXEC)) {}
  ~MemFd() { close(fd); }
  int fd;
};

MoxLog& Log() {
  static MoxLog* log = CacheFuzzLog("BAD_RECORD");
  return *log;
}

void Activate(MoxCache& cache, bool plain) {
  if (plain) {
    cache.SetPelkWithFlist(0);
    cache.SetPerItemTemplates(0);
  }
  cache.SetMsgsHashSize(61);
  cache.SetFidsHashSize(31);
  cache.SetFidArrayInit(4);
  cache.Activate(1, nullptr);
}

// Walks and extracts every item.
void Walk(MoxCache& cache) {
  std::vector<char> out(16000);
  MoxCacheMsg h;
  uint32_t items = 0;
  for (MoxErr e = h.First(&cache); e.code == 0 || e.code == 5; e = h.Next()) {
    ++items;
    CacheFuzzCheck(h.Image() + h.ImageLength() <=
                   reinterpret_cast<char*>(h.Item()) + h.Item()->allocated);
    MoxCacheField f(&h);
    for (uint32_t r = f.First(); r == 0; r = f.Next()) {
      CacheFuzzCheck(f.Value() >= h.Image() && f.End() <= h.Image() + h.ImageLength());
    }
    char* p = out.data();
    MoxMsg msg;
    h.MsgData(p, &msg, nullptr, -1);
  }
  CacheFuzzCheck(items == cache.ItemCount());
  CacheFuzzCheck(CacheFuzzNoUpdateState(cache));
}

void OneCache(const uint8_t* data, size_t size, uint32_t userData, bool plain) {
  MemFd in;
  if (in.fd < 0 || (size && write(in.fd, data, size) != ssize_t(size))) return;
  char err[MoxCache::kErrTextSize];
  {
    MoxCache cache(userData, &Log());
    Activate(cache, plain);
    lseek(in.fd, 0, SEEK_SET);
    const MoxErr verified = cache.Verify(in.fd, err);
    CacheFuzzCheck(verified.code == 0 || verified.code == 9);
    CacheFuzzCheck(cache.ItemCount() == 0);
  }
  MoxCache cache(userData, &Log());
  Activate(cache, plain);
  lseek(in.fd, 0, SEEK_SET);
  const MoxErr read = cache.Read(in.fd, err);
  CacheFuzzCheck(read.code == 0 || read.code == 9 || read.code == 12);
  Walk(cache);
  if (read.code == 9) return;

  MemFd again;
  CacheFuzzCheck(cache.Write(again.fd, err).code == 0);
  MoxCache back(userData, &Log());
  Activate(back, plain);
  lseek(again.fd, 0, SEEK_SET);
  const MoxErr reread = back.Read(again.fd, err);
  CacheFuzzCheck(reread.code == 0 || reread.code == 12);
  CacheFuzzCheck(back.ItemCount() == cache.ItemCount());
  Walk(back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  OneCache(data, size, 4, false);
  OneCache(data, size, 16, true);
  return 0;
}
