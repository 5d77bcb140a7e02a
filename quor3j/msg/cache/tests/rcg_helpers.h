// Pieces shared by the record cache generator tests: a KForm dictionary and a
// Pelkline dictionary whose fields pair up by name, a records file, KForm
// buffers, and a cache with a generator attached writing into an output area
// followed by guard bytes.
#ifndef QUOR3J_MSG_CACHE_TESTS_RCG_HELPERS_H
#define QUOR3J_MSG_CACHE_TESTS_RCG_HELPERS_H

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "mox/MoxCfile.h"
#include "msg/MoxDataDict.h"
#include "msg/MoxMsg.h"
#include "msg/MoxPelkDict.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCacheView.h"
#include "msg/cache/MoxRCG.h"
#include "msg/cache/tests/cache_helpers.h"

namespace rcgtest {

// KForm ids of the test dictionary.
enum KId : uint16_t {
  kLast = 10,
  kBig,
  kBid,
  kName,
  kTradeDate,
  kTime,
  kTimeS,
  kBlob12,
  kBlob14,
  kNote,
  kVol,
  kPrice,
  kUnmapped,
  kWide,
  kStatus,
  kLast1,
  kLast2,
  kMsgType = 4001,
  kRecType = 4002,
  kSeqNo = 4003,
  kRecStatus = 4005,
};
// Pelkline ids.
enum PId : int16_t {
  pLast = 1,
  pBig,
  pBid,
  pName,
  pTradeDate,
  pTime,
  pTimeS,
  pBlob12,
  pBlob14,
  pNote,
  pVol,
  pPrice,
  pRecType,
  pSeqNo,
  pStatus,
  pLast1,
  pLast2,
};

inline const MoxDataDict& KDict() {
  static MoxDataDict* dict = [] {
    struct E {
      uint16_t id;
      const char* name;
      uint16_t size;
      uint8_t type;
      bool partial;
    };
    static const E entries[] = {
        {kLast, "LAST", 4, 1, false},
        {kBig, "BIG", 8, 18, false},
        {kBid, "BID", 8, 10, false},
        {kName, "NAME", 12, 2, false},
        {kTradeDate, "TRADE_DATE", 10, 16, false},
        {kTime, "TIME", 8, 17, false},
        {kTimeS, "TIME_S", 8, 17, false},
        {kBlob12, "BLOB12", 10, 11, false},
        {kBlob14, "BLOB14", 10, 11, false},
        {kNote, "NOTE", 20, 2, true},
        {kVol, "VOL", 4, 20, false},
        {kPrice, "PRICE", 9, 15, false},
        {kUnmapped, "UNMAPPED", 4, 1, false},
        {kWide, "WIDE", 64, 2, false},
        {kStatus, "STATUS", 8, 2, false},
        {kLast1, "LAST_1", 4, 1, false},
        {kLast2, "LAST_2", 4, 1, false},
        {kMsgType, "MSG_TYPE", 2, 9, false},
        {kRecType, "REC_TYPE", 2, 9, false},
        {kSeqNo, "SEQ_NO", 4, 1, false},
        {kRecStatus, "REC_STATUS", 2, 9, false},
    };
    static MoxMsg_dict table[kRecStatus + 1];
    std::memset(table, 0, sizeof table);
    for (const E& e : entries) {
      MoxMsg_dict& d = table[e.id];
      d.name = e.name;
      d.size = e.size;
      d.type = e.type;
      d.partial = e.partial ? 1 : 0;
      d.nameLength = static_cast<uint8_t>((std::strlen(e.name) + 1) % 128);
    }
    MoxDataDict* d = new MoxDataDict();
    d->SetDataDictionary(table, kRecStatus);
    return d;
  }();
  return *dict;
}

// Without the opaque fields when the images are kept as text (they need
// the dictionary's derived attributes then).
// The same with id 30 as well: messages read with it carry a field the
// cache does not know.
inline const MoxDataDict& KDictWider() {
  static MoxDataDict* dict = [] {
    static MoxMsg_dict table[kRecStatus + 1];
    MoxMsg_dict* base = nullptr;
    uint16_t count = 0;
    const_cast<MoxDataDict&>(KDict()).GetDataDictionary(base, count);
    std::memcpy(table, base, sizeof table);
    table[30] = table[kLast];
    table[30].name = "EXTRA";
    table[30].nameLength = 6;
    MoxDataDict* d = new MoxDataDict();
    d->SetDataDictionary(table, kRecStatus);
    return d;
  }();
  return *dict;
}

inline MoxMsg_pelk* PTable(bool opaque = true) {
  static MoxMsg_pelk tables[2][19];
  static bool filledTables[2] = {false, false};
  MoxMsg_pelk* table = tables[opaque ? 1 : 0];
  bool& filled = filledTables[opaque ? 1 : 0];
  if (!filled) {
    std::memset(table, 0, sizeof tables[0]);
    // LAST ripples to LAST_1, LAST_1 to LAST_2.
    table[pLast] = {"LAST", pLast1, 0, 4, 0, MOXMSG_INT, 5};
    table[pLast1] = {"LAST_1", pLast2, 0, 4, 0, MOXMSG_INT, 7};
    table[pLast2] = {"LAST_2", 0, 0, 4, 0, MOXMSG_INT, 7};
    table[pBig] = {"BIG", 0, 0, 8, 0, MOXMSG_INT, 4};
    table[pBid] = {"BID", 0, 0, 8, 0, MOXMSG_REAL, 4};
    table[pName] = {"NAME", 0, 0, 12, 0, MOXMSG_STRING, 5};
    table[pTradeDate] = {"TRADE_DATE", 0, 0, 11, MOXMSG_PELK_DATE, MOXMSG_STRING, 11};
    table[pTime] = {"TIME", 0, 0, 8, MOXMSG_PELK_TIME, MOXMSG_STRING, 5};
    table[pTimeS] = {"TIME_S", 0, 0, 8, MOXMSG_PELK_TIME_SECONDS, MOXMSG_STRING, 7};
    table[pBlob12] = {"BLOB12", 0, 0, 12, 0, MOXMSG_OPAQUE, 7};
    table[pBlob14] = {"BLOB14", 0, 0, 14, 0, MOXMSG_OPAQUE, 7};
    table[pNote] = {"NOTE", 0, 0, 20, 0, MOXMSG_STRING, 5};
    table[pVol] = {"VOL", 0, 0, 4, 0, MOXMSG_INT, 4};
    table[pPrice] = {"PRICE", 0, 0, 8, 0, MOXMSG_REAL, 6};
    table[pRecType] = {"REC_TYPE", 0, 0, 4, 0, MOXMSG_INT, 9};
    table[pSeqNo] = {"SEQ_NO", 0, 0, 4, 0, MOXMSG_INT, 7};
    table[pStatus] = {"STATUS", 0, 0, 8, MOXMSG_PELK_ENUMERATED, MOXMSG_STRING, 7};
    if (!opaque) table[pBlob12] = table[pBlob14] = MoxMsg_pelk{};
    filled = true;
  }
  return table;
}

inline MoxPelkDict PDict(bool opaque = true) {
  MoxPelkDict d;
  d.SetPelkDictionary(PTable(opaque), 18, 17);
  return d;
}

// KForm buffers: header, fields {id word, value, pad}, end mark.
struct KForm {
  std::vector<unsigned char> b{0x11, 0x11, 0x11, 0x12, 0, 0, 0, 0};
  KForm& Word(uint16_t v) {
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
    return *this;
  }
  KForm& Field(uint16_t id, std::vector<unsigned char> v) {
    Word(0xC000 | id);
    b.insert(b.end(), v.begin(), v.end());
    if (v.size() & 1) b.push_back(0);
    return *this;
  }
  KForm& Text(uint16_t id, const std::string& text, size_t size) {
    std::vector<unsigned char> v(size, 0);
    std::memcpy(v.data(), text.data(), text.size() < size ? text.size() : size);
    return Field(id, v);
  }
  KForm& Int(uint16_t id, int32_t value) {
    const uint32_t u = static_cast<uint32_t>(value);
    return Field(id, {static_cast<unsigned char>(u >> 24), static_cast<unsigned char>(u >> 16),
                      static_cast<unsigned char>(u >> 8), static_cast<unsigned char>(u)});
  }
  KForm& Real(uint16_t id, double value) {
    char out[8];
    MoxMsg::SetF64(out, value);
    return Field(id, std::vector<unsigned char>(out, out + 8));
  }
  KForm& Partial(uint16_t id, uint16_t offset, const std::string& text) {
    Word(0xC000 | id).Word(offset).Word(static_cast<uint16_t>(text.size()));
    b.insert(b.end(), text.begin(), text.end());
    if (text.size() & 1) b.push_back(0);
    return *this;
  }
  // MSG_TYPE and REC_TYPE first: they choose the record.
  static KForm Of(uint16_t recType) {
    KForm k;
    k.Field(kMsgType, {0, 1})
        .Field(kRecType,
               {static_cast<unsigned char>(recType >> 8), static_cast<unsigned char>(recType)});
    return k;
  }
  // Ends the buffer and unpacks it into msg; the bytes live as long as the
  // tests.
  void Into(MoxMsg& msg, const MoxDataDict& dict = KDict()) {
    Word(0);
    const uint32_t length = static_cast<uint32_t>(b.size() - 8);
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<unsigned char>(length >> (24 - 8 * i));
    static std::deque<std::vector<unsigned char>> kept;
    kept.push_back(b);
    msg.AttachDataDictionary(&dict);
    ASSERT_EQ(0, msg.UnPack(kept.back().data(), static_cast<uint32_t>(b.size())).code);
  }
};

inline void AddQuote(MoxCfile& file) {
  MoxCfileToken* t = file.AddChild("QUOTE", nullptr);
  t->AddChild("CLASS_ID", "5");
  MoxCfileToken* fields = t->AddChild("FIELDS", nullptr);
  for (const char* f : {"MSG_TYPE", "REC_TYPE", "SEQ_NO", "LAST", "BIG", "BID", "NAME",
                        "TRADE_DATE", "TIME", "TIME_S", "BLOB12", "BLOB14", "NOTE", "VOL", "PRICE",
                        "UNMAPPED", "STATUS", "LAST_1", "LAST_2"})
    fields->AddChild(nullptr, nullptr)->AddChild("FIELD_CLASS_NAME", f);
}

// Links every KForm field to the Pelkline field of the same name that is not
// linked yet (as activation links them when both dictionaries are loaded).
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

// Separators shown as $ (FS), ~ (GS), ^ (RS), | (US), and other bytes below
// 32 as \xNN.
inline std::string Show(const char* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    switch (c) {
      case 28:
        out += '$';
        break;
      case 29:
        out += '~';
        break;
      case 30:
        out += '^';
        break;
      case 31:
        out += '|';
        break;
      default:
        if (c < 32 || c > 126) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02X", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// The value bytes of a Pelkline field in a slot image (with its hint
// byte); empty when the image lacks it.
inline std::vector<uint8_t> SlotOf(MoxCacheMsg& h, int16_t pelkId) {
  MoxCacheField f(&h);
  for (uint32_t at = f.First(); at == 0; at = f.Next()) {
    if (f.Fid()->pelkId != pelkId) continue;
    const uint8_t* v = reinterpret_cast<const uint8_t*>(f.Value());
    return std::vector<uint8_t>(v, v + f.Fid()->size + f.Fid()->hintSize);
  }
  return {};
}

// A cache with both dictionaries and the QUOTE record, activated, then a
// generator attached and the fields linked. The output area is followed by
// guard bytes that nothing may touch.
struct RcgCache {
  static constexpr size_t kGuard = 64;
  explicit RcgCache(bool text = false, bool marks = false, uint32_t area = 4000, bool delta = false)
      : pelk(PDict(!text)), cache(4, file.log()) {
    for (const char* t : {"BAD_FIELD_DATA", "FIELD_NOT_IN_RECORD", "REPORT_PK_ERROR",
                          "REPORT_BAD_PUBLISH_DATA", "MOXMSG_APPEND", "BAD_RECORD"})
      file.log()->TraceEnable(t);
    cache.SetMsgsHashSize(101);
    cache.SetFidsHashSize(31);
    cache.SetPelkAsString(text ? 1 : 0);
    cache.SetKeepDeltaFids(marks ? 1 : 0);
    cache.SetDeltaProcessing(delta ? 1 : 0);
    cache.SetDataDictionary(&KDict());
    cache.SetPelkDictionary(&pelk);
    AddQuote(records);
    activated = cache.Activate(0, &records);
    rcg = new MoxRCG(&cache);  // the cache owns it
    LinkByName(cache);
    SetArea(area);
    rcg->msgType = 8;
  }
  void SetArea(uint32_t size) {
    buffer.assign(size + kGuard, '\xA5');
    rcg->outBuf = buffer.data();
    rcg->outSize = size;
    rcg->outPtr = buffer.data();
  }
  // The message written by the last conversion.
  std::string Text() const { return Show(rcg->outBuf, size_t(rcg->outPtr - rcg->outBuf)); }
  bool GuardIntact() const {
    for (size_t i = rcg->outSize; i < buffer.size(); ++i)
      if (buffer[i] != '\xA5') return false;
    return true;
  }
  MoxCacheFid* PelkField(int16_t id) {
    for (uint32_t i = 1; i < cache.FidCount(); ++i)
      if (cache.FidAt(i)->pelkId == id) return cache.FidAt(i);
    return nullptr;
  }
  MoxCacheFid* KFormField(uint16_t id) { return cache.FidAt(cache.KFormField(id)); }
  MoxCacheRid* Quote() { return cache.RidAt(cache.KFormRecord(5)); }

  cachetest::FileLog file;
  MoxPelkDict pelk;
  MoxCfile records;
  MoxCache cache;
  MoxErr activated;
  MoxRCG* rcg;
  std::vector<char> buffer;
};

}  // namespace rcgtest

#endif  // QUOR3J_MSG_CACHE_TESTS_RCG_HELPERS_H
