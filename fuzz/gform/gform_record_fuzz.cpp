// GForm records of arbitrary bytes: the decoder's walk and printout, and a
// MoxMsg reading the bytes after the GForm kind code, over a fixed reading
// side dictionary of 40 fields of every type.
#include <cstdio>
#include <cstring>
#include <vector>

#include "mox/MoxOutput.h"
#include "msg/MoxGForm.h"
#include "msg/MoxMsg.h"

namespace {

void BuildDictionary() {
  const uint32_t n = 40;
  int16_t types[n], sizes[n], hints[n];
  uint16_t sfids[n];
  for (uint32_t i = 0; i < n; ++i) {
    types[i] = static_cast<int16_t>(i % 23);
    sizes[i] = static_cast<int16_t>(i == 7 ? 300 : i % 9);
    hints[i] = static_cast<int16_t>(i % 2 ? 260 : 259);
    sfids[i] = static_cast<uint16_t>(i + 1);
  }
  const int16_t ticks[1] = {2};
  const int16_t tickValues[2] = {'+', '-'};
  MoxMsg m;
  m.Append("FID_FLAG", static_cast<unsigned char>(1));
  m.Append("FID_COUNT", n);
  m.Append("FID_MPOS", static_cast<unsigned short>(20));
  m.Append("FID_TYPES", types, n, MOXMSG_INT, 2);
  m.Append("FID_SFIDS", sfids, n, MOXMSG_UINT, 2);
  m.Append("FID_SIZES", sizes, n, MOXMSG_INT, 2);
  m.Append("FID_HINTS", hints, n, MOXMSG_INT, 2);
  m.Append("TICK_COUNT", static_cast<uint32_t>(1));
  m.Append("TICK_CFID", ticks, 1, MOXMSG_INT, 2);
  m.Append("TICK_TYPES", tickValues, 2, MOXMSG_INT, 2);
  char key[32];
  for (uint32_t i = 0; i < n; ++i) {
    std::snprintf(key, sizeof key, "FID_NAMES%u", i);
    std::snprintf(key + 16, sizeof key - 16, "N%u", i);
    m.Append(key, key + 16);
  }
  MoxMsg::UnPackGFormDictionary(&m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    static FILE* sink = std::fopen("/dev/null", "w");
    if (sink) MoxOutput.out = sink;
    BuildDictionary();
    return true;
  }();
  (void)ready;
  // The decoder on an exact copy, so that any read past the end is caught.
  std::vector<unsigned char> record(data, data + size);
  GFormDecoder d;
  if (d.GFormUnpack(record.data(), static_cast<uint32_t>(size)) == GFORM_SUCCESS) {
    GFormField f;
    for (GForm_Err e = d.First(f, 1); e == GFORM_SUCCESS; e = d.Next(f, 1)) {
    }
    uint32_t total = 0;
    if (d.GFormUnpack(record.data(), static_cast<uint32_t>(size)) == GFORM_SUCCESS) {
      d.GetMessageSize(total);
      d.PrintData();
    }
  }
  // The same bytes read in place after the kind code.
  std::vector<unsigned char> buffer{0x11, 0x11, 0x11, 0x17};
  buffer.insert(buffer.end(), data, data + size);
  MoxMsg m;
  if (m.UnPack(buffer.data(), static_cast<uint32_t>(buffer.size())).code == 0) {
    MoxField f;
    char text[64];
    for (MoxErr r = f.First(&m); r.code == 0; r = f.Next()) f.Convert(text, sizeof text);
    MoxField g;
    m.Get("N5", g);
  }
  return 0;
}
