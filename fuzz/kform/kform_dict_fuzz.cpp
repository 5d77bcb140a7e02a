// Arbitrary bytes unpacked as a native message and loaded as a dictionary
// message; a dictionary that loads is looked up, listed and packed again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "msg/MoxDataDict.h"
#include "msg/MoxMsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  std::vector<unsigned char> buf(data, data + size);
  MoxMsg msg;
  if (size == 0 || msg.UnPack(buf.data(), static_cast<uint32_t>(size)).code != 0) return 0;
  MoxDataDict d;
  if (d.UnPackDataDictionary(&msg) != 0) return 0;
  MoxMsg_dict* table;
  uint16_t maxFid;
  d.GetDataDictionary(table, maxFid);
  for (uint32_t id = 0; id <= maxFid + 1u; ++id)
    if (const MoxMsg_dict* e = d.Fid2Dict(id)) d.Dict2Fid(d.Fname2Dict(e->name));
  static FILE* devnull = std::fopen("/dev/null", "w");
  if (devnull) d.PrintDataDictionary(devnull);
  MoxMsg again;
  d.PackDataDictionary(&again);
  MoxDataDict copy;
  copy.UnPackDataDictionary(&again);
  return 0;
}
