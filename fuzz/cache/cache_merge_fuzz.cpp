// Two received messages from the input: the first is cached, the second
// merged into it with delta processing and change marks chosen by input
// bits; then the image is extracted whole, by a view made from the second
// and as changes only. No cache field may keep per-update state, and every
// extraction must read back as a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mox/MoxLog.h"
#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCacheView.h"

#include "cache_fuzz_input.h"

namespace {

// An extraction that succeeded packs to bytes that unpack again.
void ReadsBack(MoxMsg& out) {
  const char* p = out.Packed();
  if (p == nullptr) return;
  std::vector<char> bytes(p, p + out.PackSize());
  MoxMsg back;
  CacheFuzzCheck(back.UnPack(bytes.data(), uint32_t(bytes.size())).code == 0);
  MoxField f;
  for (MoxErr e = f.First(&back); e.code == 0; e = f.Next()) {
  }
}

void Extract(MoxCacheMsg& h, MoxCacheView* view) {
  MoxMsg out;
  const MoxErr r = h.MsgDataMoxMsg(&out, view);
  CacheFuzzCheck(CacheFuzzNoUpdateState(*h.Cache()));
  if (r.family == 5 && r.code == 0) ReadsBack(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CacheFuzzInput in;
  if (!in.Split(data, size)) return 0;
  const uint8_t options = in.options;
  static MoxLog* log = CacheFuzzLog("BAD_MSG_DATA BAD_RECORD MOXMSG_APPEND DUMP_HEX");
  MoxCache cache(4, log);
  cache.SetMsgsHashSize(7);
  cache.SetFidsHashSize(5);
  cache.SetFidArrayInit(2);
  cache.SetFidArrayIncr(3);
  cache.SetKeepDeltaFids(options & 1);
  cache.SetDeltaProcessing((options >> 1) & 1);
  if (cache.Activate(0, nullptr).code != 0) std::abort();

  MoxMsg a, b;
  if (in.first.empty() || a.UnPack(in.first.data(), uint32_t(in.first.size())).code != 0)
    return 0;
  const bool okB =
      !in.second.empty() && b.UnPack(in.second.data(), uint32_t(in.second.size())).code == 0;
  MoxCacheMsg h;
  const MoxErr inserted = cache.Insert("SVC.ITEM", &a, &h);
  if (inserted.family != 5 || inserted.code != 0) return 0;
  if (okB) {
    // The second message also as an item of its own, so that its fields are
    // known to the cache whether or not the first image holds them.
    MoxCacheMsg other;
    cache.Insert("SVC.OTHER", &b, &other);
  }

  MoxCacheView fromSecond, all;
  if (okB) fromSecond.FromMoxMsg(&cache, &b);
  if (options & 4) h.ClearDeltas(&all);
  if (options & 8) h.SetDeltas(&fromSecond);
  CacheFuzzCheck(CacheFuzzNoUpdateState(cache));

  MoxMsg changes;
  h.Update(okB ? &b : &a, (options & 16) ? &changes : nullptr);
  CacheFuzzCheck(CacheFuzzNoUpdateState(cache));
  if (options & 32) h.Update(okB ? &b : &a, &changes);  // again: unchanged under deltas
  CacheFuzzCheck(CacheFuzzNoUpdateState(cache));

  Extract(h, nullptr);
  fromSecond.allValues = (options >> 6) & 1;
  Extract(h, &fromSecond);
  if (okB) {
    MoxCacheView both;
    both.FromIntersection(&cache, &a, &fromSecond);
    Extract(h, &both);
  }
  MoxCacheView deltas;
  deltas.deltas = 1;
  Extract(h, &deltas);
  Extract(h, &deltas);
  return 0;
}
