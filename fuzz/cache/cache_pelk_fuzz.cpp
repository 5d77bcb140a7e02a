// Two Pelkline messages from the input, read with a small dictionary that
// has negative ids, ripple fields (a ring among them) and fields wide enough
// to pass a record's 65535 bytes: the first is cached (text or binary slots,
// or a field list when the options ask for one), the second is cached over
// it or merged into it as an update (with field addition on or off). The
// image is then extracted as Pelkline text, with and without a work buffer,
// and as GForm. Field lists must stay within their record sizes, images
// within their items, outputs within their buffers, and no cache field may
// keep per-update state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mox/MoxLog.h"
#include "msg/MoxMsg.h"
#include "msg/MoxPelkDict.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCacheView.h"

#include "cache_fuzz_input.h"

namespace {

// Text mode takes every field as text: there the opaque field is a string.
MoxPelkDict& Dict(bool text) {
  static MoxMsg_pelk table[2][12];
  static MoxPelkDict* dicts[2] = {nullptr, nullptr};
  MoxPelkDict*& dict = dicts[text ? 1 : 0];
  if (dict == nullptr) {
    MoxMsg_pelk* t = table[text ? 1 : 0];
    t[1] = {"LAST", 7, 0, 4, 0, MOXMSG_INT, 5};
    t[2] = {"PRICE", -3, 0, 8, 0, MOXMSG_REAL, 6};
    t[3] = {"NAME", -2, 0, 10, 0, MOXMSG_STRING, 5};
    t[4] = {"BIG1", 0, 0, 30000, 0, MOXMSG_STRING, 5};
    t[5] = {"BIG2", 0, 0, 30000, 0, MOXMSG_STRING, 5};
    t[6] = {"BIG3", 0, 0, 30000, 0, static_cast<uint8_t>(text ? MOXMSG_STRING : MOXMSG_OPAQUE), 5};
    t[7] = {"WIDE", 0, 0, 8, 0, MOXMSG_INT, 5};
    t[8] = {"DATE", 0, 0, 11, 258, MOXMSG_STRING, 5};
    t[9] = {"NEG1", 0, 0, 8, 0, MOXMSG_INT, 5};     // -1
    t[10] = {"NEG2", 3, 0, 6, 0, MOXMSG_STRING, 5};  // -2
    t[11] = {"NEG3", 0, 0, 8, 0, MOXMSG_REAL, 5};    // -3
    dict = new MoxPelkDict();
    dict->SetPelkDictionary(t, 11, 8);
  }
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

void Extract(MoxCacheMsg& h, uint8_t options) {
  if (h.Item() == nullptr) return;
  MoxCacheView view;
  view.deltas = (options >> 6) & 1;
  const int32_t type = (options >> 6) == 2 ? 0 : (options >> 6) == 3 ? 1 : -1;
  std::vector<char> fixed(16000);
  char* p = fixed.data();
  h.MsgDataPelk(p, (options & 128) ? &view : nullptr, type);
  CacheFuzzCheck(p >= fixed.data() && p <= fixed.data() + fixed.size());
  uint32_t capacity = 16000;
  char* buf = static_cast<char*>(std::malloc(capacity));
  p = buf;
  MoxMsg out;
  h.MsgData(p, &out, buf, capacity, nullptr, type);
  CacheFuzzCheck(p >= buf && p <= buf + capacity);
  std::free(buf);  // the grown block, or the same one when it could not grow
  p = fixed.data();
  h.MsgDataGForm(p, &view);
  CacheFuzzCheck(p >= fixed.data() && p <= fixed.data() + fixed.size());
}

void Cache(MoxCache& cache, const char* subject, std::vector<unsigned char>& bytes,
           uint8_t options, bool update) {
  if (bytes.empty()) return;
  MoxMsg m;
  m.AttachPelkDictionary(&Dict((options >> 2) & 1));
  if (m.UnPack(bytes.data(), uint32_t(bytes.size())).code == 0) {
    MoxCacheMsg h;
    if (update) {
      if (cache.Find(subject, &h).code == 0) {
        MoxMsg changes;
        h.Update(&m, &changes);
      }
    } else {
      cache.Insert(subject, &m, &h);
    }
    if (h.Image()) CacheFuzzCheck(h.ImageLength() <= h.Item()->used);
    if (h.Item()) CacheFuzzCheck(h.Item()->used <= h.Item()->allocated);
    Extract(h, options);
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
  cache.SetPelkAsString((in.options >> 2) & 1);
  cache.SetPerItemTemplates(0);
  cache.AllowUpdateFidAddition(((in.options >> 3) & 1) ^ 1);
  cache.SetKeepDeltaFids(in.options & 1);
  cache.SetDeltaProcessing((in.options >> 6) & 1);
  cache.SetPelkWithFlist((in.options >> 1) & 1);
  cache.SetPelkDictionary(&Dict((in.options >> 2) & 1));
  if (cache.Activate(0, nullptr).code != 0) std::abort();
  Cache(cache, "X.SVC.IBM", in.first, in.options, false);
  const bool update = (in.options & 32) != 0;
  Cache(cache, (in.options & 16) || update ? "X.SVC.IBM" : "X.SVC.OTHER", in.second, in.options,
        update);
  CheckRecords(cache);
  return 0;
}
