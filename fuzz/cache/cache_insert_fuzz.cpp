// Unpacks arbitrary bytes as received messages (length-bounded) and stores
// them in an image cache under a few subjects: new items, overwrites that
// grow and shrink, a walk that deletes through a copy, look-ups, and the
// byte count back to the tables once every item is gone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mox/MoxLog.h"
#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"

#include "cache_fuzz_input.h"

namespace {

const char* const kSubjects[4] = {"A", "SVC.IBM", "SVC.ITEM123456", ""};

void Moved(char*, void* oldData, void* newData, MoxCacheMsg*, void*) {
  if (oldData == nullptr) std::abort();
  (void)newData;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CacheFuzzInput in;
  if (!in.Split(data, size)) return 0;
  const uint8_t options = in.options;
  static MoxLog* log = CacheFuzzLog("BAD_MSG_DATA");
  MoxCache cache(options & 8, log);
  cache.SetMsgsHashSize((options & 1) ? 4 : 7);
  cache.SetFidsHashSize(5);
  cache.SetFidArrayInit(2);
  cache.SetFidArrayIncr(3);
  cache.SetNameSpaceInit(1);
  cache.SetKeepDeltaFids(options & 2);
  cache.SetMsgPaddingSize((options & 4) ? 17 : 0);
  cache.SetUnlinkCallback(&Moved, nullptr);
  if (cache.Activate(0, nullptr).code != 0) std::abort();
  const uint64_t tables = cache.BytesAccounted();
  if (options & 16) cache.SetMaxCacheSize(tables + 4096);

  MoxMsg a, b;
  const bool okA =
      !in.first.empty() && a.UnPack(in.first.data(), uint32_t(in.first.size())).code == 0;
  const bool okB =
      !in.second.empty() && b.UnPack(in.second.data(), uint32_t(in.second.size())).code == 0;
  MoxCacheMsg h;
  for (int round = 0; round < 3; ++round) {
    for (int s = 0; s < 4; ++s) {
      MoxMsg* m = ((s + round) & 1) ? (okB ? &b : nullptr) : (okA ? &a : nullptr);
      const MoxErr r = cache.Insert(kSubjects[s], m, &h);
      if (r.family == 5 && (r.code == 0 || r.code == 4 || r.code == 5)) {
        if (h.Item() == nullptr) std::abort();
        if (h.ImageLength() > h.Item()->used) std::abort();
      }
    }
  }

  IntMoxCacheMsg ref;
  for (const char* s : kSubjects) {
    if (cache.Find(s, &h).code == 0 || h.LastResult().code == 5) {
      if (cache.Find(s, &ref) != 1 || ref.item != h.Item()) std::abort();
    }
  }

  // Walk, deleting every other item through a copy of the walking handle.
  MoxCacheMsg walk, victim;
  uint32_t seen = 0;
  for (MoxErr r = walk.First(&cache); r.code == 0 || r.code == 5; r = walk.Next()) {
    if (++seen % 2 == 0) {
      victim.Copy(&walk);
      victim.Delete();
    }
  }
  for (const char* s : kSubjects)
    if (cache.Find(s, &h).code == 0 || h.LastResult().code == 5) h.Delete();
  if (cache.ItemCount() != 0 || cache.BytesAccounted() < tables) std::abort();
  return 0;
}
