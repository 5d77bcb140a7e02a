// Arbitrary Pelkline messages converted by the template cache generator:
// each one with ConvertWithPelk into a small KForm buffer, then applied to a
// record item the generator keeps (again with a buffer). The dictionaries
// cover every conversion: numbers, prices, dates, times, enumerations,
// partial updates and a ripple chain that loops.
//
// Input: an options byte, the buffer capacity byte, then messages separated
// by the byte 0xFF.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mox/MoxCfile.h"
#include "mox/MoxLog.h"
#include "msg/MoxDataDict.h"
#include "msg/MoxMsg.h"
#include "msg/MoxPelkDict.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxTCG.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// One row of the KForm dictionary. The id is also the row's index in the table KDict builds, so it
// must stay below 4006.
struct KField {
  uint16_t id;
  const char* name;
  uint16_t size;
  uint8_t type;
  bool partial;
};
const KField kKFields[] = {
    {1, "SYMBOL", 12, 2, false},    {2, "SMAP_GROUP", 3, 2, false}, {3, "TEXT_ENCODING", 1, 19, false},
    {10, "K_U1", 1, 19, false},     {11, "K_I2", 2, 9, false},      {12, "K_GROC", 9, 15, false},
    {13, "K_DATE", 8, 16, false},   {14, "K_TIME", 10, 17, false},  {15, "K_TEXT", 20, 2, false},
    {16, "K_PART", 12, 11, true},   {17, "K_NOTE", 12, 2, false},   {18, "K_R4", 4, 8, false},
    {19, "K_R8", 8, 10, false},     {20, "K_U4", 4, 20, false},     {21, "K_I8", 8, 9, false},
    {22, "K_RAW", 6, 4, false},     {23, "K_BOOL", 2, 3, false},    {24, "K_TINY", 1, 2, false},
    {4001, "MSG_TYPE", 2, 19, false}, {4002, "REC_TYPE", 2, 19, false},
    {4003, "SEQ_NO", 2, 19, false},   {4005, "REC_STATUS", 2, 19, false},
};

const MoxDataDict& KDict() {
  // Indexed directly by field id, hence 4006 entries for a highest id of 4005. Being static, the
  // ids without a row stay zeroed.
  static MoxMsg_dict table[4006];
  static MoxDataDict* dict = [] {
    for (const KField& f : kKFields) {
      MoxMsg_dict& d = table[f.id];
      d.name = f.name;
      d.size = f.size;
      d.type = f.type;
      d.partial = f.partial ? 1 : 0;
      // Counts the terminating NUL: SYMBOL gives 7. The remainder keeps the value below 128.
      d.nameLength = static_cast<uint8_t>((std::strlen(f.name) + 1) % 128);
    }
    MoxDataDict* d = new MoxDataDict();
    // The highest field id, not the number of rows. A row added above 4005 needs both this and the
    // table size raised.
    d->SetDataDictionary(table, 4005);
    return d;
  }();
  return *dict;
}

// Pelkline fields and the KForm field each maps to (ids 1 to 21, -1, -2).
struct PField {
  const char* line;
  const char* kform;
};
// P_G and P_H name each other in the third column and P_U names itself, which makes the chains
// that loop. A null second entry leaves the field unmapped. Several pairs differ in type or length
// on purpose-built rows, such as P_F with 30 characters going to the 12 bytes of K_PART.
const PField kPFields[] = {
    {"P_A 1 NULL ALPHANUMERIC 10", "K_U1"},     {"P_B 2 NULL PRICE 17", "K_GROC"},
    {"P_C 3 NULL DATE 11", "K_DATE"},           {"P_D 4 NULL TIME 5", "K_TIME"},
    {"P_E 5 NULL ENUMERATED 3 ( 8 )", "K_TEXT"}, {"P_F 6 NULL ALPHANUMERIC 30", "K_PART"},
    {"P_G 7 P_H PRICE 17", "K_R8"},             {"P_H 8 P_G PRICE 17", "K_GROC"},
    {"P_I 9 NULL INTEGER 15", "K_U4"},          {"P_J 10 NULL INTEGER 15", "K_I8"},
    {"P_K 11 NULL BINARY 10", "K_RAW"},         {"P_L 12 NULL TIME_SECONDS 8", "K_TIME"},
    {"P_M 13 NULL ALPHANUMERIC 40", "K_NOTE"},  {"P_N 14 NULL PRICE 17", "K_I2"},
    {"P_O 15 NULL INTEGER 15", "K_R4"},         {"P_P 16 NULL ALPHANUMERIC 11", "K_DATE"},
    {"P_Q 17 NULL ALPHANUMERIC 8", "K_BOOL"},   {"P_R 18 NULL INTEGER 15", "K_NOTE"},
    {"P_S 19 NULL ENUMERATED 3 ( 8 )", "K_TINY"}, {"P_T 20 NULL ALPHANUMERIC 6", "K_I2"},
    {"P_U 21 P_U PRICE 17", "K_R4"},            {"P_V -1 NULL ALPHANUMERIC 12", "K_PART"},
    {"P_W -2 NULL BINARY 4", "K_GROC"},         {"SEQ_NO 30 NULL INTEGER 5", "K_U4"},
    {"REC_TYPE 31 NULL INTEGER 5", nullptr},
};

// Writes the text to a new file and returns its name. The caller has to remove the file.
std::string TempFile(const std::string& text) {
  char name[] = "/tmp/q3tcgfuzzXXXXXX";
  const int fd = mkstemp(name);
  if (fd >= 0) {
    if (write(fd, text.data(), text.size()) < 0) std::abort();
    close(fd);
  }
  return name;
}

const MoxPelkDict& PDict() {
  static MoxPelkDict* dict = [] {
    std::string fields;
    for (const PField& f : kPFields) {
      // "ACRONYM ID ..." -> "ACRONYM "long" ID ..."
      const std::string line = f.line;
      const size_t space = line.find(' ');
      fields += line.substr(0, space) + " \"x\"" + line.substr(space) + "\n";
    }
    const std::string a = TempFile(fields);
    // The text for value 3 is longer than the 20 bytes of K_TEXT, and TWO is longer than the
    // single byte of K_TINY. Value 0 of P_S has an empty text, and value 2 of P_E has no entry at
    // all.
    const std::string b = TempFile("P_E 5\n 1 \"ONE\"\n 3 \"THREE-LONG-TEXT-OF-THIRTY-BYTES\"\n!\n"
                                   "P_S 19\n 0 \"\"\n 2 \"TWO\"\n");
    MoxPelkDict* d = new MoxPelkDict();
    d->ReadPelkDictionary(a.c_str(), b.c_str());
    std::remove(a.c_str());
    std::remove(b.c_str());
    return d;
  }();
  return *dict;
}

MoxLog* Log() {
  static MoxLog* log = [] {
    MoxLog* l = new MoxLog();
    // Lines go to a temporary regular file, unlinked once open (a log is
    // never a device).
    char path[] = "/tmp/q3_tcg_fuzz_log.XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) {
      close(fd);
      l->SetLogFname(path);
      unlink(path);
    }
    l->SetCheckTraces(1);
    l->TraceEnable("BAD_MSG_DATA REPORT_TCG_ERROR REPORT_BAD_PUBLISH_DATA BAD_RECORD DUMP_HEX");
    return l;
  }();
  return log;
}

// Finds a cache field by name that also has an id on the wanted side. The name alone does not
// settle it: SEQ_NO and REC_TYPE stand in both dictionaries. The search starts at 1 because index
// 0 stands for "no field" in the mappings made below.
MoxCacheFid* Field(MoxCache& c, const char* name, bool kform) {
  for (uint32_t i = 1; i < c.FidCount(); ++i) {
    MoxCacheFid* f = c.FidAt(i);
    if (std::strcmp(c.Name(f->name), name) == 0 && (kform ? f->kformId : f->pelkId) != 0) return f;
  }
  return nullptr;
}

// Bytes kept behind the capacity the generator is told about. They hold 0xA5 before each pass and
// must still hold it afterwards.
constexpr size_t kGuard = 32;

// The buffer stays within its capacity and, when the conversion succeeded,
// is closed: an end mark and the length word.
void CheckBuffer(const MoxTCG& tcg, const std::vector<uint8_t>& area, uint32_t capacity,
                 const MoxErr& e) {
  for (size_t i = capacity; i < area.size(); ++i) Check(area[i] == 0xA5);
  Check(tcg.bufPos >= tcg.bufStart && uint32_t(tcg.bufPos - tcg.bufStart) <= capacity);
  // The length word leaves out the first 8 bytes, which are the mark and the length itself: 40
  // bytes written must give 32. Shorter results are not inspected for closure, even on success.
  if (e.code == 0 && tcg.bufPos - tcg.bufStart >= 26) {
    const uint32_t used = uint32_t(tcg.bufPos - tcg.bufStart);
    Check(MoxMsg::GetU32(tcg.bufStart) == 0x11111112u);
    Check(MoxMsg::GetU32(tcg.bufStart + 4) == used - 8);
    Check(MoxMsg::GetU16(tcg.bufPos - 2) == 0);
  }
  Check(e.code == 0 || e.code == 18 || e.code == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1 << 16)) return 0;
  // Bits 0 and 1 set the cache's delta handling, bits 2 to 5 the generator's switches. 0x05, for
  // example, keeps delta fields and enables date conversion.
  const uint8_t options = data[0];
  // From 0 to 255. Zero means the generator gets a null buffer.
  const uint32_t capacity = data[1];
  MoxCache cache(4, Log());
  cache.SetMsgsHashSize(7);
  cache.SetFidsHashSize(5);
  cache.SetKeepDeltaFids(options & 1);
  cache.SetDeltaProcessing((options >> 1) & 1);
  cache.SetPelkAsString(0);
  cache.SetDataDictionary(&KDict());
  cache.SetPelkDictionary(&PDict());
  // Defines one record, class 1234, with every KForm field in it. The lookup of record 1234 after
  // activation depends on this entry.
  MoxCfile records;
  MoxCfileToken* r = records.AddChild("ALL", nullptr);
  r->AddChild("CLASS_ID", "1234");
  MoxCfileToken* fields = r->AddChild("FIELDS", nullptr);
  for (const KField& f : kKFields)
    fields->AddChild(nullptr, nullptr)->AddChild("FIELD_CLASS_NAME", f.name);
  MoxTCG* tcg = new MoxTCG(&cache);
  if (options & 4) tcg->EnableDateConversion();
  if (options & 8) tcg->DisableExpandEnum();
  if (options & 16) tcg->EnableSeqNoFromData();
  if (options & 32) tcg->DisableSeqNoFromRTL();
  tcg->DisableTCG();
  if (cache.Activate(0, &records).code != 0) return 0;
  // The mapping is set by hand from kPFields, after activation because the fields are looked up in
  // the cache. An unmapped field such as REC_TYPE gets index 0 and id 0.
  for (const PField& p : kPFields) {
    MoxCacheFid* pf = Field(cache, std::string(p.line, std::strchr(p.line, ' ')).c_str(), false);
    MoxCacheFid* kf = p.kform ? Field(cache, p.kform, true) : nullptr;
    if (pf == nullptr) continue;
    pf->mappedKFormField = kf ? cache.FidIndex(kf) : 0;
    pf->mappedKFormId = kf ? kf->kformId : 0;
  }
  MoxCacheRid* record = cache.RidAt(cache.KFormRecord(1234));
  Check(record != nullptr);

  // The kept item: a KForm image of record 1234.
  unsigned char kform[] = {0x11, 0x11, 0x11, 0x12, 0, 0, 0, 10, 0xCF, 0xA1,
                           0, 0, 0xCF, 0xA2, 0x04, 0xD2, 0, 0};
  MoxMsg k;
  Check(k.UnPack(reinterpret_cast<char*>(kform), sizeof kform).code == 0);
  MoxCacheMsg h;
  // Stored under the name that the conversions use. The handle serves every message of the input,
  // so updates to the item build on one another.
  Check(cache.Insert("RSF.SVC.A^B", &k, &h).code == 0);

  std::vector<uint8_t> area(capacity + kGuard, 0xA5);
  const uint8_t* p = data + 2;
  const uint8_t* end = data + size;
  while (p < end) {
    // The last message needs no separator and runs to the end. The step past the separator is left
    // out there, so p never goes beyond end. Two separators in a row give an empty message, which
    // is skipped.
    const uint8_t* stop = static_cast<const uint8_t*>(std::memchr(p, 0xFF, size_t(end - p)));
    if (stop == nullptr) stop = end;
    std::vector<char> bytes(p, stop);
    p = stop + (stop < end ? 1 : 0);
    if (bytes.empty()) continue;
    MoxMsg m;
    m.AttachPelkDictionary(&PDict());
    if (m.UnPack(bytes.data(), uint32_t(bytes.size())).code != 0 || m.Kind() != MOXMSG_KIND_PELK)
      continue;
    // Shared by both passes: what ConvertWithPelk leaves here is handed on to UpdatePelkAsKForm,
    // so the order of the passes matters.
    MoxMsg changes;
    for (int pass = 0; pass < 2; ++pass) {
      // The fill and the buffer position are renewed for each pass. Otherwise the second check
      // would also be looking at what the first pass wrote.
      std::fill(area.begin(), area.end(), 0xA5);
      tcg->bufStart = capacity ? reinterpret_cast<char*>(area.data()) : nullptr;
      tcg->bufPos = tcg->bufStart;
      tcg->bufCapacity = capacity;
      const MoxErr e = pass == 0 ? tcg->ConvertWithPelk("RSF.SVC.A^B", &m, record, &changes)
                                 : tcg->UpdatePelkAsKForm(&h, &m, &changes);
      // With no capacity there is no buffer start to measure from, so only the returned fields
      // below are checked.
      if (capacity) CheckBuffer(*tcg, area, capacity, e);
      // These links live in the cache's fields, which all messages share. Each pass must leave
      // them null, whether it succeeded or failed, or one message's values would reach the next
      // conversion.
      for (uint32_t i = 0; i < cache.FidCount(); ++i)
        Check(cache.FidAt(i)->updateLink == nullptr && cache.FidAt(i)->updateValue == nullptr);
    }
  }
  return 0;
}
