// The Pelkline dictionary and field links of the record cache generator
// fuzz targets: Pelkline namesakes of the record fields of
// record_fuzz_dict.h.
#ifndef Q3_FUZZ_RCG_RCG_FUZZ_SETUP_H
#define Q3_FUZZ_RCG_RCG_FUZZ_SETUP_H

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "mox/MoxCfile.h"
#include "mox/MoxLog.h"
#include "msg/MoxPelkDict.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxRCG.h"

#include "../cache/cache_fuzz_input.h"
#include "../cache/record_fuzz_dict.h"

namespace rcgfuzz {

// Pelkline namesakes of the record fields; BID ripples to PRICE, PRICE to
// SHORTPRICE.
inline MoxPelkDict* PelkDict(bool text) {
  static MoxMsg_pelk tables[2][16];
  static MoxPelkDict* dicts[2] = {nullptr, nullptr};
  const int i = text ? 1 : 0;
  if (dicts[i] == nullptr) {
    MoxMsg_pelk* t = tables[i];
    t[1] = {"BID", 2, 0, 8, 0, MOXMSG_REAL, 4};
    t[2] = {"PRICE", 3, 0, 8, 0, MOXMSG_REAL, 6};
    t[3] = {"SHORTPRICE", 0, 0, 8, 0, MOXMSG_REAL, 11};
    t[4] = {"NAME", 0, 0, 8, 0, MOXMSG_STRING, 5};
    t[5] = {"TEXT", 0, 0, 10, 0, MOXMSG_STRING, 5};
    t[6] = {"FLAG", 0, 0, 4, 0, MOXMSG_INT, 5};
    t[7] = {"DINT", 0, 0, 8, 0, MOXMSG_INT, 5};
    t[8] = {"DATE", 0, 0, 11, 258, MOXMSG_STRING, 5};
    t[9] = {"VOL", 0, 0, 4, 0, MOXMSG_INT, 4};
    t[10] = {"SEQ", 0, 0, 4, 0, MOXMSG_INT, 4};
    t[11] = {"REC_TYPE", 0, 0, 4, 0, MOXMSG_INT, 9};
    t[12] = {"FLT", 0, 0, 5, 260, MOXMSG_STRING, 4};
    if (!text) t[13] = {"ODD", 0, 0, 4, 0, MOXMSG_OPAQUE, 4};
    dicts[i] = new MoxPelkDict();
    dicts[i]->SetPelkDictionary(t, 14, 13);
  }
  return dicts[i];
}

inline void LinkByName(MoxCache& cache) {
  for (uint32_t k = 1; k < cache.FidCount(); ++k) {
    MoxCacheFid* kf = cache.FidAt(k);
    if (kf->kformId == 0 || kf->mappedPelkField) continue;
    for (uint32_t p = 1; p < cache.FidCount(); ++p) {
      MoxCacheFid* pf = cache.FidAt(p);
      if (pf->pelkId == 0 || std::strcmp(cache.Name(pf->name), cache.Name(kf->name)) != 0) continue;
      kf->mappedPelkId = pf->pelkId;
      kf->mappedPelkField = p;
    }
  }
}

// The log every target writes to, with the generator's traces enabled.
inline MoxLog* Log() {
  static MoxLog* log = CacheFuzzLog(
      "BAD_MSG_DATA BAD_RECORD MOXMSG_APPEND BAD_FIELD_DATA FIELD_NOT_IN_RECORD REPORT_PK_ERROR "
      "REPORT_BAD_PUBLISH_DATA");
  return log;
}

// A field-list file naming QUOTE as field list 9, written once.
inline const char* FlistFile() {
  static std::string path = [] {
    char name[] = "/tmp/rcgfuzzflistXXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return std::string();
    const char text[] = "Q9 { FLIST 9; RECORD \"QUOTE\"; SECTOR \"S\"; }\n";
    const bool ok = write(fd, text, sizeof text - 1) == ssize_t(sizeof text - 1);
    close(fd);
    return ok ? std::string(name) : std::string();
  }();
  return path.c_str();
}

// Activates a cache made with Log() over the fuzz records (options bit 0:
// text images, bit 1: change marks, bit 2: delta processing) and attaches a
// generator (owned by the cache) with the fields linked by name. With a
// template the generator is attached first and QUOTE gets field list 9, so
// that activation makes its template.
inline MoxRCG* Activate(MoxCache& cache, MoxCfile& records, uint8_t options,
                        bool withTemplate = false) {
  const bool text = options & 1;
  cache.SetMsgsHashSize(7);
  cache.SetFidsHashSize(5);
  cache.SetPelkAsString(text ? 1 : 0);
  cache.SetKeepDeltaFids((options >> 1) & 1);
  cache.SetDeltaProcessing((options >> 2) & 1);
  cache.SetDataDictionary(&RecordFuzzDict());
  cache.SetPelkDictionary(PelkDict(text));
  RecordFuzzRecords(records);
  MoxRCG* rcg = nullptr;
  if (withTemplate) {
    cache.SetHalvFlistFile(FlistFile());
    rcg = new MoxRCG(&cache);
  }
  CacheFuzzCheck(cache.Activate(0, &records).code == 0);
  if (rcg == nullptr) rcg = new MoxRCG(&cache);
  LinkByName(cache);
  return rcg;
}

// An output area of exactly size bytes (none for 0) given to the
// generator; Check aborts when the write position left it.
struct Area {
  explicit Area(MoxRCG* g, uint32_t size) : rcg(g), bytes(new char[size ? size : 1]) {
    g->outBuf = size ? bytes.get() : nullptr;
    g->outSize = size;
    g->outPtr = g->outBuf;
  }
  void Check() const {
    if (rcg->outBuf == nullptr) return;
    CacheFuzzCheck(rcg->outPtr >= rcg->outBuf && rcg->outPtr <= rcg->outBuf + rcg->outSize);
  }
  MoxRCG* rcg;
  std::unique_ptr<char[]> bytes;
};

}  // namespace rcgfuzz

#endif
