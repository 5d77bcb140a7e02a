// A cache that keeps Pelkline items as KForm records for the template cache
// generator tests: a KForm dictionary with the control fields at their
// default ids, a records file, a Pelkline dictionary read from text (with
// an enumeration and a ripple chain), and Pelkline fields mapped by hand.
#ifndef QUOR3J_MSG_CACHE_TESTS_TCG_HELPERS_H
#define QUOR3J_MSG_CACHE_TESTS_TCG_HELPERS_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mox/MoxCfile.h"
#include "msg/MoxDataDict.h"
#include "msg/MoxMsg.h"
#include "msg/MoxPelkDict.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxTCG.h"
#include "msg/cache/tests/cache_helpers.h"
#include "msg/cache/tests/pelk_text_helpers.h"

namespace tcgtest {

using cachetest::FileLog;

// KForm fields {id, name, size, data type, partial}.
struct KField {
  uint16_t id;
  const char* name;
  uint16_t size;
  uint8_t type;
  bool partial;
};
const KField kKFields[] = {
    {1, "SYMBOL", 12, 2, false},     {2, "SMAP_GROUP", 8, 2, false},
    {3, "TEXT_ENCODING", 2, 19, false},
    {10, "VOLB", 1, 19, false},      {11, "CHG", 2, 9, false},
    {12, "PRICE", 9, 15, false},     {13, "TRDDATE", 8, 16, false},
    {14, "TRDTIME", 10, 17, false},  {15, "STATUS", 20, 2, false},
    {16, "HEADLINE", 12, 11, true},  {17, "NOTE", 12, 2, false},
    {18, "BID", 9, 15, false},       {19, "BID_1", 9, 15, false},
    {20, "BID_2", 9, 15, false},     {21, "LASTVOL", 4, 20, false},
    {22, "SHORTTIME", 5, 17, false}, {23, "REAL4", 4, 8, false},
    {24, "REAL8", 8, 10, false},     {25, "LONGINT", 8, 9, false},
    {26, "FLAGS", 4, 3, false},      {27, "RAW", 6, 4, false},
    {4001, "MSG_TYPE", 2, 19, false}, {4002, "REC_TYPE", 2, 19, false},
    {4003, "SEQ_NO", 2, 19, false},   {4005, "REC_STATUS", 2, 19, false},
};
constexpr uint16_t kMaxKId = 4005;

inline const MoxDataDict& KDict() {
  static MoxMsg_dict table[kMaxKId + 1];
  static MoxDataDict* dict = [] {
    std::memset(table, 0, sizeof table);
    for (const KField& f : kKFields) {
      MoxMsg_dict& d = table[f.id];
      d.name = f.name;
      d.size = f.size;
      d.type = f.type;
      d.partial = f.partial ? 1 : 0;
      d.nameLength = static_cast<uint8_t>((std::strlen(f.name) + 1) % 128);
    }
    MoxDataDict* d = new MoxDataDict();
    d->SetDataDictionary(table, kMaxKId);
    return d;
  }();
  return *dict;
}

// Pelkline fields: acronym, id, ripple, type and length (dictionary file
// syntax), and the KForm field each one is mapped to (null: none).
struct PField {
  const char* acronym;
  int id;
  const char* ripple;
  const char* type;
  const char* length;
  const char* kform;
};
const PField kPFields[] = {
    {"P_VOL", 1, "NULL", "ALPHANUMERIC", "10", "VOLB"},
    {"P_PRICE", 2, "NULL", "PRICE", "17", "PRICE"},
    {"P_DATE", 3, "NULL", "DATE", "11", "TRDDATE"},
    {"P_TIME", 4, "NULL", "TIME", "5", "TRDTIME"},
    {"P_ENUM", 5, "NULL", "ENUMERATED", "3 ( 8 )", "STATUS"},
    {"P_HEAD", 6, "NULL", "ALPHANUMERIC", "20", "HEADLINE"},
    {"P_BID", 7, "P_BID_1", "PRICE", "17", "BID"},
    {"P_BID_1", 8, "P_BID_2", "PRICE", "17", "BID_1"},
    {"P_BID_2", 9, "NULL", "PRICE", "17", "BID_2"},
    {"P_ALTVOL", 10, "NULL", "ALPHANUMERIC", "10", "VOLB"},
    {"P_NOTE", 11, "NULL", "ALPHANUMERIC", "12", "NOTE"},
    {"P_CHG", 12, "NULL", "ALPHANUMERIC", "6", "CHG"},
    {"P_INT", 13, "NULL", "INTEGER", "15", "LASTVOL"},
    {"P_BLOB", 14, "NULL", "BINARY", "10", "RAW"},
    {"P_TSEC", 15, "NULL", "TIME_SECONDS", "8", "SHORTTIME"},
    {"P_ALNUMDATE", 16, "NULL", "ALPHANUMERIC", "11", "TRDDATE"},
    {"P_UNMAPPED", 17, "NULL", "ALPHANUMERIC", "5", nullptr},
    {"P_PRICE4", 18, "NULL", "PRICE", "17", "REAL4"},
    {"P_INTREAL", 19, "NULL", "INTEGER", "15", "REAL8"},
    {"P_INTTEXT", 20, "NULL", "INTEGER", "15", "NOTE"},
    {"P_PRICEINT", 21, "NULL", "PRICE", "17", "LASTVOL"},
    {"P_TEXTREAL", 22, "NULL", "ALPHANUMERIC", "10", "REAL8"},
    {"P_ENUM2", 23, "NULL", "ENUMERATED", "3 ( 8 )", "VOLB"},
    {"P_NEG", -5, "NULL", "ALPHANUMERIC", "12", "NOTE"},
    {"REC_TYPE", 30, "NULL", "INTEGER", "5", nullptr},
    {"SEQ_NO", 31, "NULL", "INTEGER", "5", "SEQ_NO"},
    {"MSG_TYPE", 32, "NULL", "INTEGER", "5", "MSG_TYPE"},
};

// A text file that lives as long as the object.
class TempText {
 public:
  explicit TempText(const std::string& text) {
    char name[] = "/tmp/q3tcgXXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) {
      if (write(fd, text.data(), text.size()) != ssize_t(text.size())) path_.clear();
      close(fd);
    }
    path_ = name;
  }
  ~TempText() { std::remove(path_.c_str()); }
  const char* Path() const { return path_.c_str(); }

 private:
  std::string path_;
};

inline const MoxPelkDict& PDict() {
  static MoxPelkDict* dict = [] {
    std::string fields;
    for (const PField& f : kPFields)
      fields += std::string(f.acronym) + " \"" + f.acronym + "\" " + std::to_string(f.id) + " " +
                f.ripple + " " + f.type + " " + f.length + "\n";
    TempText fieldFile(fields);
    TempText enumFile("P_ENUM 5\n    1  \"ONE\"\n    3  \"THREE\"\n!\nP_ENUM2 23\n    2  \"TWO\"\n");
    MoxPelkDict* d = new MoxPelkDict();
    EXPECT_EQ(d->ReadPelkDictionary(fieldFile.Path(), enumFile.Path()), 0);
    return d;
  }();
  return *dict;
}

using pelktext::Rec;  // $ FS, ~ GS, ^ RS, | US, ! ESC

// A Pelkline message read with the test dictionary.
struct Pelk {
  explicit Pelk(const std::string& readable) : bytes(Rec(readable)) {
    msg.AttachPelkDictionary(&PDict());
    result = msg.UnPack(&bytes[0], static_cast<uint32_t>(bytes.size()));
  }
  std::string bytes;
  MoxMsg msg;
  MoxErr result;
};

// Records: QUOTE (1234) with every field, SMALL (77) with the control
// fields only.
inline void AddRecords(MoxCfile& file) {
  MoxCfileToken* quote = file.AddChild("QUOTE", nullptr);
  quote->AddChild("CLASS_ID", "1234");
  MoxCfileToken* fields = quote->AddChild("FIELDS", nullptr);
  for (const KField& f : kKFields)
    fields->AddChild(nullptr, nullptr)->AddChild("FIELD_CLASS_NAME", f.name);
  MoxCfileToken* small = file.AddChild("SMALL", nullptr);
  small->AddChild("CLASS_ID", "77");
  MoxCfileToken* smallFields = small->AddChild("FIELDS", nullptr);
  for (const char* name : {"MSG_TYPE", "REC_TYPE", "SEQ_NO", "REC_STATUS"})
    smallFields->AddChild(nullptr, nullptr)->AddChild("FIELD_CLASS_NAME", name);
}

struct Options {
  bool marks = false;  // keep and set change marks
  bool delta = false;  // delta processing
  bool dateConversion = true;
  bool expandEnum = true;
};

// An active cache with a generator and the Pelkline fields mapped. The
// generator's locked switches are set before activation; it is disabled
// so that the cache needs no field lists, and called directly.
class TcgCache {
 public:
  explicit TcgCache(Options o = Options()) : cache(4, file.log()) {
    file.log()->TraceEnable("BAD_RECORD");
    file.log()->TraceEnable("REPORT_TCG_ERROR");
    file.log()->TraceEnable("REPORT_BAD_PUBLISH_DATA");
    cache.SetMsgsHashSize(101);
    cache.SetFidsHashSize(31);
    cache.SetKeepDeltaFids(o.marks ? 1 : 0);
    cache.SetDeltaProcessing(o.delta ? 1 : 0);
    cache.SetPelkAsString(0);
    cache.SetDataDictionary(&KDict());
    cache.SetPelkDictionary(&PDict());
    AddRecords(records);
    tcg = new MoxTCG(&cache);
    if (o.dateConversion) tcg->EnableDateConversion();
    if (!o.expandEnum) tcg->DisableExpandEnum();
    tcg->DisableTCG();
    activated = cache.Activate(0, &records);
    MapFields();
  }

  // Pelkline field -> KForm field, by the table.
  void MapFields() {
    for (const PField& p : kPFields) {
      MoxCacheFid* pf = Field(p.acronym, false);
      if (pf == nullptr) continue;
      MoxCacheFid* kf = p.kform ? Field(p.kform, true) : nullptr;
      pf->mappedKFormId = kf ? kf->kformId : 0;
      pf->mappedKFormField = kf ? cache.FidIndex(kf) : 0;
    }
  }

  MoxCacheFid* Field(const char* name, bool kform) {
    for (uint32_t i = 1; i < cache.FidCount(); ++i) {
      MoxCacheFid* f = cache.FidAt(i);
      if (std::strcmp(cache.Name(f->name), name) == 0 && (kform ? f->kformId : f->pelkId) != 0)
        return f;
    }
    return nullptr;
  }
  MoxCacheRid* Record(uint32_t classId) { return cache.RidAt(cache.KFormRecord(classId)); }

  // The slot of a KForm field in the handle's record image (after the mark).
  std::vector<uint8_t> Slot(MoxCacheMsg& h, const char* name, bool withHint = false) {
    MoxCacheFid* f = Field(name, true);
    const MoxCacheRid* r = h.Rid();
    if (f == nullptr || r == nullptr) return {};
    for (uint32_t i = 0; i < r->count; ++i) {
      const MoxCacheFlist* e = cache.FlistAt(r->first + i);
      if (e->fid != cache.FidIndex(f)) continue;
      const uint8_t* p = reinterpret_cast<const uint8_t*>(h.Image()) + e->offset +
                         (cache.GetSettings().keepDeltaFids ? 1 : 0);
      return std::vector<uint8_t>(p, p + f->size + (withHint ? f->hintSize : 0));
    }
    return {};
  }
  // The mark byte of a KForm field (with change marks kept).
  uint8_t Mark(MoxCacheMsg& h, const char* name) {
    MoxCacheFid* f = Field(name, true);
    const MoxCacheRid* r = h.Rid();
    for (uint32_t i = 0; r && f && i < r->count; ++i) {
      const MoxCacheFlist* e = cache.FlistAt(r->first + i);
      if (e->fid == cache.FidIndex(f)) return reinterpret_cast<const uint8_t*>(h.Image())[e->offset];
    }
    return 0xEE;
  }

  // An item stored as record 1234 (a KForm image of its control fields).
  void Store(const char* subject, MoxCacheMsg& h, uint16_t classId = 1234) {
    std::vector<unsigned char> k = {0x11, 0x11, 0x11, 0x12, 0, 0, 0, 0};
    auto word = [&](uint16_t v) {
      k.push_back(static_cast<unsigned char>(v >> 8));
      k.push_back(static_cast<unsigned char>(v));
    };
    word(0xC000 | 4001), word(0);
    word(0xC000 | 4002), word(classId);
    word(0);
    const uint32_t length = static_cast<uint32_t>(k.size() - 8);
    k[7] = static_cast<unsigned char>(length);
    kform = k;
    MoxMsg m;
    ASSERT_EQ(m.UnPack(reinterpret_cast<char*>(kform.data()), static_cast<uint32_t>(kform.size())).code, 0);
    ASSERT_EQ(cache.Insert(subject, &m, &h).code, 0);
    ASSERT_NE(h.Rid(), nullptr);
  }

  // Points the generator at a buffer of n bytes.
  void Buffer(uint32_t n) {
    out.assign(n, 0xAB);
    tcg->bufStart = reinterpret_cast<char*>(out.data());
    tcg->bufPos = tcg->bufStart;
    tcg->bufCapacity = n;
  }
  std::vector<uint8_t> Written() const {
    const uint8_t* s = reinterpret_cast<const uint8_t*>(tcg->bufStart);
    return std::vector<uint8_t>(s, reinterpret_cast<const uint8_t*>(tcg->bufPos));
  }

  FileLog file;
  MoxCfile records;
  MoxCache cache;
  MoxErr activated;
  MoxTCG* tcg;  // owned by the cache
  std::vector<uint8_t> out;
  std::vector<unsigned char> kform;
};

inline std::vector<uint8_t> Bytes(std::initializer_list<int> b) {
  std::vector<uint8_t> v;
  for (int x : b) v.push_back(static_cast<uint8_t>(x));
  return v;
}

inline std::vector<uint8_t> Text(const std::string& s, size_t n) {
  std::vector<uint8_t> v(s.begin(), s.end());
  v.resize(n, 0);
  return v;
}

// One buffer entry: the KForm id with 0xC000, the value padded to even.
inline std::vector<uint8_t> Entry(uint16_t id, std::vector<uint8_t> value) {
  std::vector<uint8_t> v = {static_cast<uint8_t>(0xC0 | (id >> 8)), static_cast<uint8_t>(id)};
  v.insert(v.end(), value.begin(), value.end());
  if (value.size() & 1) v.push_back(0);
  return v;
}

// A whole buffer: the header (default control ids), the entries, the end
// mark, and the length word.
inline std::vector<uint8_t> Framed(int msgType, int recType, int seqNo,
                                   std::vector<std::vector<uint8_t>> entries = {}) {
  std::vector<uint8_t> v = Bytes({0x11, 0x11, 0x11, 0x12, 0, 0, 0, 0, 0xCF, 0xA1, 0, msgType,
                                  0xCF, 0xA2, (recType >> 8) | 0x80, recType & 0xFF, 0xCF, 0xA3,
                                  seqNo >> 8, seqNo & 0xFF, 0xCF, 0xA5, 0, 0});
  for (const std::vector<uint8_t>& e : entries) v.insert(v.end(), e.begin(), e.end());
  v.insert(v.end(), {0, 0});
  const size_t length = v.size() - 8;
  v[6] = static_cast<uint8_t>(length >> 8);
  v[7] = static_cast<uint8_t>(length);
  return v;
}

// The entries of a closed buffer: after the header, before the end mark.
inline std::vector<uint8_t> Fields(const std::vector<uint8_t>& w) {
  return w.size() >= 26 ? std::vector<uint8_t>(w.begin() + 24, w.end() - 2)
                        : std::vector<uint8_t>();
}

}  // namespace tcgtest

#endif  // QUOR3J_MSG_CACHE_TESTS_TCG_HELPERS_H
