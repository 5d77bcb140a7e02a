// KForm buffers and JForm messages from the input merged into a record image
// of a small dictionary, with change marks and delta processing chosen by
// input bits; the KForm field area is also walked directly. Then the image
// is extracted as KForm, JForm and native message, whole and as changes
// only; a KForm output must read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mox/MoxLog.h"
#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCacheView.h"

#include "cache_fuzz_input.h"
#include "record_fuzz_dict.h"

namespace {

void Extract(MoxCacheMsg& h, MoxCacheView* view) {
  std::vector<char> out(16000);
  char* p = out.data();
  const MoxErr k = h.MsgDataKForm(p, view);
  CacheFuzzCheck(p >= out.data() && p <= out.data() + out.size());
  // Nothing written may still leave the handle's previous code (a view
  // that passed fields none of which could be written).
  if (k.code == 0 && p != out.data()) {
    MoxMsg back;
    back.AttachDataDictionary(&RecordFuzzDict());
    CacheFuzzCheck(back.UnPack(out.data(), uint32_t(p - out.data())).code == 0);
    MoxField f;
    for (MoxErr e = f.First(&back); e.code == 0; e = f.Next()) {
    }
  }
  p = out.data();
  h.MsgDataJForm(p, view);
  CacheFuzzCheck(p >= out.data() && p <= out.data() + out.size());
  MoxMsg native;
  h.MsgDataMoxMsg(&native, view);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CacheFuzzInput in;
  if (!in.Split(data, size)) return 0;
  const uint8_t options = in.options;
  static MoxLog* log = CacheFuzzLog("BAD_MSG_DATA BAD_RECORD MOXMSG_APPEND");
  MoxCache cache(4, log);
  cache.SetMsgsHashSize(7);
  cache.SetFidsHashSize(5);
  cache.SetKeepDeltaFids(options & 1);
  cache.SetDeltaProcessing((options >> 1) & 1);
  cache.SetDataDictionary(&RecordFuzzDict());
  MoxCfile records;
  RecordFuzzRecords(records);
  CacheFuzzCheck(cache.Activate(0, &records).code == 0);

  MoxMsg image;
  image.Append("REC_TYPE", int32_t(5));
  MoxCacheMsg h;
  CacheFuzzCheck(cache.Insert("SVC.ITEM", &image, &h).code == 0);
  MoxMsg changes;

  // The first part as a KForm field area: walked directly, then as a
  // KForm message (whose first bytes choose its record).
  std::vector<unsigned char> area(in.first);
  h.UpdatePureKForm(area.data(), area.data() + area.size(), h.Rid(), &changes);
  CacheFuzzCheck(CacheFuzzNoUpdateState(cache));
  std::vector<unsigned char> kform = {0x11, 0x11, 0x11, 0x12, 0, 0, 0, 0};
  if (options & 4) {
    const unsigned char controls[8] = {0xC0, 1, 0, 1, 0xC0, 2, 0, 5};
    kform.insert(kform.end(), controls, controls + 8);
  }
  kform.insert(kform.end(), in.first.begin(), in.first.end());
  if (kform.size() & 1) kform.push_back(0);
  const uint32_t length = uint32_t(kform.size() - 8);
  kform[6] = uint8_t(length >> 8);
  kform[7] = uint8_t(length);
  kform[5] = uint8_t(length >> 16);
  MoxMsg k;
  k.AttachDataDictionary(&RecordFuzzDict());
  if (k.UnPack(kform.data(), uint32_t(kform.size())).code == 0) h.Update(&k, &changes);
  CacheFuzzCheck(CacheFuzzNoUpdateState(cache));

  // The second part as a JForm message.
  std::vector<unsigned char> jform = {0x7E, 0x7E};
  jform.insert(jform.end(), in.second.begin(), in.second.end());
  MoxMsg j;
  j.AttachDataDictionary(&RecordFuzzDict());
  if (j.UnPack(jform.data(), uint32_t(jform.size())).code == 0) {
    h.Update(&j, &changes);
    CacheFuzzCheck(CacheFuzzNoUpdateState(cache));
    h.UpdateWithQuorFids(&j, h.Rid(), &changes);  // its fields carry KForm ids
    CacheFuzzCheck(CacheFuzzNoUpdateState(cache));
    MoxCacheMsg jItem;
    cache.Insert("SVC.JFORM", &j, &jItem);
  }

  Extract(h, nullptr);
  MoxCacheView deltas;
  deltas.deltas = 1;
  Extract(h, &deltas);
  return 0;
}
