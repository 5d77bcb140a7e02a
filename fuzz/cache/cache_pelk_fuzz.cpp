// Two Pelkline messages from the input, read with a small dictionary that
// has negative ids and fields wide enough to pass a record's 65535 bytes:
// the first is cached (binary slots, or a field list when the options ask
// for one), the second is cached over it. Field lists must stay within their
// record sizes and no cache field may keep per-update state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mox/MoxLog.h"
#include "msg/MoxMsg.h"
#include "msg/MoxPelkDict.h"
#include "msg/cache/MoxCache.h"

#include "cache_fuzz_input.h"

namespace {

MoxPelkDict& Dict() {
  static MoxMsg_pelk table[12];
  static MoxPelkDict* dict = [] {
    table[1] = {"LAST", 0, 0, 4, 0, MOXMSG_INT, 5};
    table[2] = {"PRICE", 0, 0, 8, 0, MOXMSG_REAL, 6};
    table[3] = {"NAME", 0, 0, 10, 0, MOXMSG_STRING, 5};
    table[4] = {"BIG1", 0, 0, 30000, 0, MOXMSG_STRING, 5};
    table[5] = {"BIG2", 0, 0, 30000, 0, MOXMSG_STRING, 5};
    table[6] = {"BIG3", 0, 0, 30000, 0, MOXMSG_OPAQUE, 5};
    table[7] = {"WIDE", 0, 0, 8, 0, MOXMSG_INT, 5};
    table[8] = {"DATE", 0, 0, 11, 258, MOXMSG_STRING, 5};
    table[9] = {"NEG1", 0, 0, 8, 0, MOXMSG_INT, 5};     // -1
    table[10] = {"NEG2", 0, 0, 6, 0, MOXMSG_STRING, 5};  // -2
    table[11] = {"NEG3", 0, 0, 8, 0, MOXMSG_REAL, 5};    // -3
    MoxPelkDict* d = new MoxPelkDict();
    d->SetPelkDictionary(table, 11, 8);
    return d;
  }();
  return *dict;
}

void CheckRecords(const MoxCache& cache) {
  for (uint32_t r = 1; r < cache.RidCount(); ++r) {
    const MoxCacheRid* rid = cache.RidAt(r);
    uint32_t end = 0;
    for (uint32_t i = 0; i < rid->count; ++i) {
      const MoxCacheFlist* e = cache.FlistAt(rid->first + i);
      CacheFuzzCheck(e != nullptr);
      const MoxCacheFid* f = cache.FidAt(e->fid);
      CacheFuzzCheck(f != nullptr && e->offset == end);
      end += (cache.GetSettings().keepDeltaFids ? 1 : 0) + f->size + f->hintSize;
    }
    CacheFuzzCheck(end == rid->size);
  }
}

void Cache(MoxCache& cache, const char* subject, std::vector<unsigned char>& bytes) {
  if (bytes.empty()) return;
  MoxMsg m;
  m.AttachPelkDictionary(&Dict());
  if (m.UnPack(bytes.data(), uint32_t(bytes.size())).code == 0) {
    MoxCacheMsg h;
    cache.Insert(subject, &m, &h);
    if (h.Image()) CacheFuzzCheck(h.ImageLength() <= h.Item()->used);
  }
  m.AttachPelkDictionary(nullptr);
  CacheFuzzCheck(CacheFuzzNoUpdateState(cache));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CacheFuzzInput in;
  if (!in.Split(data, size)) return 0;
  static MoxLog* log =
      CacheFuzzLog("BAD_MSG_DATA BAD_FIELD_DATA REPORT_TRUNCATE BAD_RECORD DUMP_HEX");
  MoxCache cache(4, log);
  cache.SetMsgsHashSize(7);
  cache.SetFidsHashSize(5);
  cache.SetFidArrayInit(2);
  cache.SetFidArrayIncr(3);
  cache.SetRidArrayIncr(2);
  cache.SetFlistArrayIncr(2);
  cache.SetPelkAsString(0);
  cache.SetKeepDeltaFids(in.options & 1);
  cache.SetPelkWithFlist((in.options >> 1) & 1);
  cache.SetPelkDictionary(&Dict());
  if (cache.Activate(0, nullptr).code != 0) std::abort();
  Cache(cache, "X.SVC.IBM", in.first);
  Cache(cache, (in.options & 16) ? "X.SVC.IBM" : "X.SVC.OTHER", in.second);
  CheckRecords(cache);
  return 0;
}
