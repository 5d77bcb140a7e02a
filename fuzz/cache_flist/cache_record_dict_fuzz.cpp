// Arbitrary messages as record dictionaries from a peer: the tree that
// UnPackRecordDictionary builds is then used as the records file of a
// second cache.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mox/MoxCfile.h"
#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"

#include "flist_fuzz_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  static MoxCache* cache = [] {
    MoxCache* c = new MoxCache(4, FListFuzzLog());
    c->SetMsgsHashSize(7);
    c->SetFidsHashSize(5);
    c->SetDataDictionary(&RecordFuzzDict());
    MoxCfile records;
    RecordFuzzRecords(records);
    if (c->Activate(0, &records).code != 0) std::abort();
    return c;
  }();
  std::vector<unsigned char> bytes(data, data + size);
  MoxMsg msg;
  if (msg.UnPack(bytes.data(), static_cast<uint32_t>(bytes.size())).code != 0) return 0;
  MoxCfile tree;
  if (cache->UnPackRecordDictionary(&msg, &tree).code != 0) return 0;
  // Every record token has a CLASS_ID and FIELDS of known field names.
  for (MoxCfileToken* t = tree.firstChild; t; t = t->next) {
    if (t->name == nullptr || t->Find("CLASS_ID") == nullptr || t->Find("FIELDS") == nullptr)
      std::abort();
  }
  MoxCache other(4, FListFuzzLog());
  other.SetMsgsHashSize(7);
  other.SetFidsHashSize(5);
  other.SetDataDictionary(&RecordFuzzDict());
  other.Activate(0, &tree);
  MoxMsg packed;
  other.PackRecordDictionary(&packed);
  return 0;
}
