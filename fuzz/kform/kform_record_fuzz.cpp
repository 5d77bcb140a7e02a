// Arbitrary bytes read as a KForm record and as a JForm record (and through
// format detection as they stand): walk with values, walk names only, find by
// name, convert every field and its hint.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_dict.h"
#include "mox/MoxOutput.h"
#include "msg/MoxMsg.h"

namespace {

void Read(std::vector<unsigned char>& buf, uint32_t length) {
  MoxMsg msg;
  if (msg.UnPack(buf.data(), length).code != 0) return;
  msg.AttachDataDictionary(&kform_fuzz::Dict());
  MoxField f;
  int count = 0;
  for (MoxErr r = f.First(&msg); r.code == 0 && count < 10000; r = f.Next(), ++count) {
    char text[64];
    f.Convert(text, sizeof text);
    double d;
    f.Convert(d);
    long long hint;
    f.HintConvert(hint);
    // Every byte the cursor presents lies in the record or its work buffer.
    if (f.Type() == MOXMSG_STRING || f.Type() == MOXMSG_OPAQUE || f.Type() == MOXMSG_PARTIAL) {
      volatile unsigned char sink = 0;
      const unsigned char* v = static_cast<const unsigned char*>(f.Value());
      for (uint32_t i = 0; i < f.Size(); ++i) sink = sink ^ v[i];
    }
  }
  MoxField names;
  names.SetNamesOnly(true);
  for (MoxErr r = names.First(&msg); r.code == 0 && count < 20000; r = names.Next(), ++count) {
  }
  for (const char* name : {"T1", "T2", "T15", "PART", "LONGSTR", "NONE"}) {
    MoxField g;
    msg.Get(name, g);
    msg.Find(name);
  }
  int raw = 0;
  for (unsigned char* p = msg.First(); p && raw < 10000; p = msg.Next(p)) ++raw;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  // The readers report damaged records on the console; keep the run quiet.
  static FILE* quiet = MoxOutput.out = std::fopen("/dev/null", "w");
  (void)quiet;
  {
    std::vector<unsigned char> as(data, data + size);
    if (size) Read(as, static_cast<uint32_t>(size));
  }
  {
    std::vector<unsigned char> kform = {0x11, 0x11, 0x11, 0x12, 0, 0, 0, 0};
    MoxMsg::SetU32(reinterpret_cast<char*>(&kform[4]), static_cast<uint32_t>(size));
    kform.insert(kform.end(), data, data + size);
    Read(kform, static_cast<uint32_t>(kform.size()));
  }
  {
    std::vector<unsigned char> jform = {0x7E, 0x7E};
    jform.insert(jform.end(), data, data + size);
    Read(jform, static_cast<uint32_t>(jform.size()));
  }
  return 0;
}
