// Record images: the records file and the record dictionary, the choice of
// a record for a message, the merges into records, KForm and JForm output,
// and ANSI page images.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "mox/MoxCfile.h"
#include "msg/AnsiPage.h"
#include "msg/MoxDataDict.h"
#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCacheView.h"
#include "msg/cache/tests/cache_gform.h"
#include "msg/cache/tests/cache_helpers.h"

namespace {

using cachetest::ChangesText;
using cachetest::FileLog;
using cachetest::Hex;

// The test dictionary: {name, size, type, partial}.
struct Entry {
  // The id is also the row of the entry in Table() and the low bits of a KForm id word, so ids
  // must be unique.
  uint16_t id;
  const char* name;
  uint16_t size;
  uint8_t type;
  bool partial;
};
// Some entries are there to cause trouble. LATE and OTHER belong to no record in kRecords: QUOTE's
// largest id is 22, so 30 lies beyond it while 10 lies inside the range but has no place.
// SHORTPRICE has the type of PRICE but one byte less, which makes it a bad field in merges and
// extractions. BIG and HUGE are large enough to reach the output and record size limits.
const Entry kEntries[] = {
    {1, "MSG_TYPE", 2, 9, false},  {2, "REC_TYPE", 2, 9, false},  {5, "BID", 8, 10, false},
    {6, "NAME", 8, 2, false},      {7, "PRICE", 9, 15, false},    {8, "SHORTPRICE", 8, 15, false},
    {9, "TEXT", 10, 11, true},     {10, "OTHER", 4, 1, false},    {11, "BIG", 9000, 11, false},
    {12, "HUGE", 40000, 11, true}, {22, "VOL", 2, 19, false},     {30, "LATE", 4, 1, false},
};
// Must be the largest id in kEntries: Table() has kMaxId + 1 rows and writes by id without a range
// check.
constexpr uint16_t kMaxId = 30;

// Builds the dictionary rows once and hands out the same array on each call. Rows are indexed by
// field id, and ids without an entry stay all zero. Both Dict() and the GForm tests use this
// array, so a change to a row reaches both.
MoxMsg_dict* Table() {
  static MoxMsg_dict table[kMaxId + 1];
  static bool filled = false;
  if (!filled) {
    std::memset(table, 0, sizeof table);
    for (const Entry& e : kEntries) {
      MoxMsg_dict& d = table[e.id];
      d.name = e.name;
      d.size = e.size;
      d.type = e.type;
      d.partial = e.partial ? 1 : 0;
      // The length counts the terminating NUL and is kept modulo 128: "BID" gives 4.
      d.nameLength = static_cast<uint8_t>((std::strlen(e.name) + 1) % 128);
    }
    filled = true;
  }
  return table;
}

// One dictionary for all caches and messages of these tests, made on first use and never deleted,
// so objects holding a pointer to it can't outlive it.
const MoxDataDict& Dict() {
  static MoxDataDict* dict = [] {
    MoxDataDict* d = new MoxDataDict();
    d->SetDataDictionary(Table(), kMaxId);
    return d;
  }();
  return *dict;
}

// A records file: records of {name, CLASS_ID, field names}.
struct Record {
  const char* name;
  const char* classId;
  std::vector<const char*> fields;
};
// Builds the token tree that Activate reads: a token per record with a CLASS_ID child and a FIELDS
// child, below which each field is a nameless token holding one FIELD_CLASS_NAME. The order of the
// names is the order of the fields in the image.
void AddRecords(MoxCfile& file, const std::vector<Record>& records) {
  for (const Record& r : records) {
    MoxCfileToken* t = file.AddChild(r.name, nullptr);
    t->AddChild("CLASS_ID", r.classId);
    MoxCfileToken* fields = t->AddChild("FIELDS", nullptr);
    for (const char* f : r.fields) fields->AddChild(nullptr, nullptr)->AddChild("FIELD_CLASS_NAME", f);
  }
}
// QUOTE mixes the field types and serves most tests. ONE has a single field for short outputs,
// WIDE takes 18000 bytes to overrun a 16000-byte buffer, and PART holds one 40000-byte partial
// field.
const std::vector<Record> kRecords = {
    {"QUOTE", "5", {"MSG_TYPE", "REC_TYPE", "BID", "NAME", "PRICE", "SHORTPRICE", "TEXT", "VOL"}},
    {"ONE", "7", {"VOL"}},
    {"WIDE", "8", {"BIG", "BIG"}},
    {"PART", "9", {"HUGE"}},
};

// A cache activated with a record dictionary. The log is declared before the cache because the
// cache's constructor takes it; the records file and the result follow the same pattern of being
// filled before or by Activate. The two flags choose mark bytes in the image and delta processing,
// and both are set before activation.
struct RecordCache {
  explicit RecordCache(bool marks = false, bool delta = false,
                       const std::vector<Record>& records = kRecords)
      : cache(4, file.log()) {
    // Enabled ahead of Activate, so that what is traced while the records are read can be found in
    // the log too.
    file.log()->TraceEnable("BAD_RECORD");
    cache.SetMsgsHashSize(101);
    cache.SetFidsHashSize(31);
    cache.SetKeepDeltaFids(marks ? 1 : 0);
    cache.SetDeltaProcessing(delta ? 1 : 0);
    cache.SetDataDictionary(&Dict());
    AddRecords(recordsFile, records);
    // The code is stored and not checked here, because the tests with bad records expect 1 and go
    // on using the cache.
    activated = cache.Activate(0, &recordsFile);
  }
  MoxCacheRid* Rid(uint32_t classId) { return cache.RidAt(cache.KFormRecord(classId)); }
  FileLog file;
  MoxCfile recordsFile;
  MoxCache cache;
  MoxErr activated;
};

// KForm buffers: header, fields {id word, value, pad}, end mark.
struct KForm {
  // The first eight bytes are the header: four fixed bytes and a length that stays zero until
  // Into() fills it.
  std::vector<unsigned char> b{0x11, 0x11, 0x11, 0x12, 0, 0, 0, 0};
  // Appends the high byte first, the byte order of all words in the buffer.
  KForm& Word(uint16_t v) {
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
    return *this;
  }
  // Writes the id word, the value and, after an odd number of bytes, one zero so that the next id
  // word starts at an even offset. Field 22 with {1, 2} becomes c0 16 01 02; a 9-byte price takes
  // 10 bytes after its id.
  KForm& Field(uint16_t id, std::vector<unsigned char> v) {
    Word(0xC000 | id);
    b.insert(b.end(), v.begin(), v.end());
    if (v.size() & 1) b.push_back(0);
    return *this;
  }
  // Puts an offset word and a length word between id and bytes. The length leaves out the pad:
  // Partial(9, 2, {'x', 'y', 'z'}) gives c0 09 00 02 00 03 78 79 7a 00.
  KForm& Partial(uint16_t id, uint16_t offset, std::vector<unsigned char> v) {
    Word(0xC000 | id).Word(offset).Word(static_cast<uint16_t>(v.size()));
    b.insert(b.end(), v.begin(), v.end());
    if (v.size() & 1) b.push_back(0);
    return *this;
  }
  // The control fields MSG_TYPE and REC_TYPE first.
  static KForm Of(uint16_t recType) {
    KForm k;
    k.Field(1, {0, 1}).Field(2, {static_cast<unsigned char>(recType >> 8),
                                 static_cast<unsigned char>(recType)});
    return k;
  }
  // Ends the buffer (unless told not to) and unpacks it into msg.
  void Into(MoxMsg& msg, bool endMark = true) {
    if (endMark) Word(0);
    // Counts what follows the 8-byte header, end mark included: Of(5) alone has two fields of 4
    // bytes and the 2-byte mark, so the length is 10.
    const uint32_t length = static_cast<uint32_t>(b.size() - 8);
    b[4] = static_cast<unsigned char>(length >> 24);
    b[5] = static_cast<unsigned char>(length >> 16);
    b[6] = static_cast<unsigned char>(length >> 8);
    b[7] = static_cast<unsigned char>(length);
    // The message reads the bytes in place: they live as long as the tests.
    static std::deque<std::vector<unsigned char>> kept;
    // Stores a copy, so the builder itself may be a temporary. Adding at the end of a deque leaves
    // the earlier elements where they are, and with them the bytes that earlier messages point to.
    kept.push_back(b);
    msg.AttachDataDictionary(&Dict());
    // ASSERT_EQ needs a function returning void and leaves only this one: after a failure the
    // calling test still runs on.
    ASSERT_EQ(0, msg.UnPack(kept.back().data(), static_cast<uint32_t>(b.size())).code);
    ASSERT_EQ(MOXMSG_KIND_KFORM, msg.Kind());
  }
};

std::vector<unsigned char> Be64(double d) {
  char out[8];
  MoxMsg::SetF64(out, d);
  return std::vector<unsigned char>(out, out + 8);
}

// The value bytes of a record field (after its mark byte) in an image.
std::vector<uint8_t> Slot(MoxCache& cache, MoxCacheMsg& h, const char* name) {
  // Without a record there is nothing to walk, and the result is empty, as it is for a name the
  // record doesn't hold.
  MoxCacheRid* rid = h.Rid();
  // The record's fields are a run of count list entries starting at first. The list entry gives
  // the place in the image, the field entry it refers to gives name and sizes.
  for (uint32_t i = 0; rid && i < rid->count; ++i) {
    MoxCacheFlist* e = cache.FlistAt(rid->first + i);
    MoxCacheFid* f = cache.FidAt(e->fid);
    if (std::strcmp(cache.Name(f->name), name) != 0) continue;
    // With marks kept, the entry's offset is that of the mark byte and the value starts one byte
    // later.
    const uint8_t* at = reinterpret_cast<const uint8_t*>(h.Image()) + e->offset +
                        (cache.GetSettings().keepDeltaFids ? 1 : 0);
    // A hint directly follows its value, so PRICE comes back as 9 bytes: 8 of the number and 1 of
    // the hint.
    return std::vector<uint8_t>(at, at + f->size + f->hintSize);
  }
  return {};
}

// --- the record dictionary

TEST(CacheRecords, LayoutFromTheRecordsFile) {
  for (bool marks : {false, true}) {
    RecordCache c(marks);
    EXPECT_CACHE(0, c.activated);
    MoxCacheRid* quote = c.Rid(5);
    ASSERT_NE(nullptr, quote);
    // The low 30 bits hold the name and the top two bits a separate value, so the name must be
    // masked before it is looked up.
    EXPECT_STREQ("QUOTE", c.cache.Name(quote->kindName & 0x3FFFFFFF));
    EXPECT_EQ(0u, quote->kindName >> 30);
    EXPECT_EQ(5, quote->recordId);
    EXPECT_EQ(0x8000, quote->flags);
    EXPECT_EQ(8, quote->count);
    // Offsets follow each other; a price takes 9 bytes (an 8-byte REAL and a
    // one-byte hint), 10 with the mark byte; a partial field has no hint.
    const uint32_t m = marks ? 1 : 0;
    // SHORTPRICE is declared with 8 bytes but is laid out like PRICE, with 9. Without marks the
    // offsets are 0, 2, 4, 12, 20, 29, 38 and 48 and the record takes 50 bytes; eight mark bytes
    // make it 58.
    const uint32_t sizes[] = {2, 2, 8, 8, 9, 9, 10, 2};
    uint32_t offset = 0;
    for (uint32_t i = 0; i < quote->count; ++i) {
      EXPECT_EQ(offset, c.cache.FlistAt(quote->first + i)->offset) << i;
      offset += m + sizes[i];
    }
    EXPECT_EQ(offset, quote->size);
    MoxCacheFid* price = c.cache.FidAt(c.cache.KFormField(7));
    EXPECT_EQ(MOXMSG_REAL, price->type);
    EXPECT_EQ(8u, price->size);
    EXPECT_EQ(MOXMSG_UINT, price->hintType);
    EXPECT_EQ(1u, price->hintSize);
    EXPECT_EQ(MOXMSG_PARTIAL, c.cache.FidAt(c.cache.KFormField(9))->type);
  }
}

// Activation answers 1 for each kind of bad entry but still leaves a usable dictionary. Each case
// has a good record FIRST with id 5, which must be found afterwards with the fields that could be
// added.
TEST(CacheRecords, BadRecordsAreReportedAndTheRestIsKept) {
  struct Case {
    const char* what;
    std::vector<Record> records;
    const char* text;
    uint16_t kept;  // fields of the record FIRST
  };
  const Case cases[] = {
      {"duplicate CLASS_ID",
       {{"FIRST", "5", {"BID"}}, {"SECOND", "5", {"VOL"}}},
       "\nQUOR record id (5,SECOND) is multiply defined.\n", 1},
      {"unknown field",
       {{"FIRST", "5", {"BID", "NOSUCH", "VOL"}}},
       "\nQUOR record (5,FIRST)\nreferences field name NOSUCH which\ncan not be found in QUOR "
       "field dictionary.\n", 2},
      {"bad CLASS_ID", {{"ZERO", "0", {"BID"}}, {"FIRST", "5", {"BID", "VOL"}}},
       "\nRecord name ZERO has incorrect\nCLASS_ID token (0)\n", 2},
      // Offsets and sizes are 16 bits: the field that would pass 65535 is
      // refused, the record keeps the fields before it.
      {"past 65535 bytes",
       {{"FIRST", "5", {"BID", "VOL", "HUGE", "HUGE"}}},
       "\nUnable to add field HUGE to QUOR record (5,FIRST)\nsince the record would exceed the "
       "size\nmaximum of 65535 bytes.\n", 3},
  };
  for (const Case& k : cases) {
    RecordCache c(false, false, k.records);
    EXPECT_CACHE(1, c.activated) << k.what;
    EXPECT_NE(std::string::npos, c.file.Text().find(k.text)) << k.what << "\n" << c.file.Text();
    MoxCacheRid* first = c.Rid(5);
    ASSERT_NE(nullptr, first) << k.what;
    EXPECT_STREQ("FIRST", c.cache.Name(first->kindName & 0x3FFFFFFF)) << k.what;
    // The size case, traced: BID and VOL take 10 bytes, the first HUGE brings that to 40010, the
    // second would reach 80010 and is refused, so 3 fields remain. An unknown name is passed over
    // and the fields after it are still added.
    EXPECT_EQ(k.kept, first->count) << k.what;
    EXPECT_EQ(c.cache.KFormField(5), c.cache.FlistAt(first->first)->fid) << k.what;
  }
}

// Looks up records by the REC_TYPE of a message, first in KForm buffers and then in messages built
// with Append, where the value may be an integer or a record name. A value that can't be matched
// gives code 1 and a trace, while a message without the field gives no record and code 0.
TEST(CacheRecords, RecordOfAMessage) {
  RecordCache c;
  struct Case {
    const char* what;
    int code;
    int16_t record;  // CLASS_ID of the record found, 0 none
    const char* trace;
  };
  auto check = [&](const Case& k, MoxMsg& msg) {
    // The result of the first lookup is dropped on purpose: the checks below look at a message
    // that has been through GetRid once already.
    c.cache.GetRid(const_cast<char*>("S"), &msg, nullptr);
    MoxCacheRid* rid = c.cache.GetRid(const_cast<char*>("S"), &msg, nullptr);
    // A null record doesn't tell failure from a message without REC_TYPE; only the stored result
    // does.
    EXPECT_CACHE(k.code, c.cache.LastResult()) << k.what;
    EXPECT_EQ(k.record, rid ? rid->recordId : 0) << k.what;
    if (k.trace) {
      EXPECT_NE(std::string::npos, c.file.Text().find(k.trace)) << k.what;
    }
    return rid;
  };
  {  // A KForm buffer: REC_TYPE from the field area, the header word beside it.
    MoxMsg msg;
    KForm::Of(5).Into(msg);
    MoxCacheRid* rid = check({"KForm header", 0, 5, nullptr}, msg);
    ASSERT_NE(nullptr, rid);
    // The id word of REC_TYPE, 0xC000 | 2, seen through a signed 16-bit field; without the cast
    // the comparison would set a negative number against 49154.
    EXPECT_EQ(int16_t(0xC002), rid->headerWord);
    EXPECT_NE(nullptr, rid->updateMap);
    MoxMsg unknown;
    KForm::Of(6).Into(unknown);
    check({"KForm unknown", 1, 0,
           "\nKForm message has REC_TYPE=6 not in\nQUOR data dictionary.\nSubject=S\n"},
          unknown);
  }
  MoxMsg byInt, byText, wrong, unknownInt, unknownText, none;
  byInt.Append("REC_TYPE", int32_t(7));
  byText.Append("REC_TYPE", "QUOTE");
  wrong.Append("REC_TYPE", MOXMSG_OPAQUE, 2, "ab");
  unknownInt.Append("REC_TYPE", int32_t(6));
  unknownText.Append("REC_TYPE", "NOSUCH");
  none.Append("BID", 1.0);
  const std::pair<Case, MoxMsg*> cases[] = {
      {{"integer", 0, 7, nullptr}, &byInt},
      {{"text", 0, 5, nullptr}, &byText},
      {{"opaque", 1, 0,
        "\nMessage has REC_TYPE=OPAQUE with wrong data\ntype. The field must be integer or "
        "string.\nSubject=S\n"},
       &wrong},
      {{"unknown integer", 1, 0,
        "\nMessage has integer REC_TYPE=6 not in\nQUOR data dictionary.\nSubject=S\n"},
       &unknownInt},
      {{"unknown text", 1, 0,
        "\nMessage has string REC_TYPE=NOSUCH\nnot in QUOR data dictionary.\nSubject=S\n"},
       &unknownText},
      {{"no REC_TYPE", 0, 0, nullptr}, &none},
  };
  for (const auto& k : cases) {
    MoxCacheRid* rid = check(k.first, *k.second);
    if (rid) {
      EXPECT_EQ(0, rid->headerWord) << k.first.what;  // no KForm id on the field
    }
  }
}

// --- merges

struct QuoteItem {
  // Caches one QUOTE image under the subject S, with BID 1.5 and NAME "ABCD"; the fields not sent
  // read as zeros, which the tests rely on to see what an update wrote. The insert is checked with
  // EXPECT since ASSERT can't be used in a constructor.
  explicit QuoteItem(bool marks = false, bool delta = false) : c(marks, delta) {
    KForm::Of(5).Field(5, Be64(1.5)).Field(6, {'A', 'B', 'C', 'D', 0, 0, 0, 0}).Into(image);
    EXPECT_CACHE(0, c.cache.Insert("S", &image, &h));
  }
  // Hides the free function of the same name, so the call has to be qualified or it would look for
  // the member.
  std::string Slot(const char* name) { return Hex(::Slot(c.cache, h, name)); }
  // Declared before the handle, so the cache is destroyed after the handle into it.
  RecordCache c;
  MoxMsg image;
  MoxCacheMsg h;
};

TEST(CacheRecordMerge, KFormBuffer) {
  QuoteItem q(true, false);
  q.c.cache.SetSetDeltaFids(1);
  EXPECT_EQ(0, q.h.Format());
  EXPECT_EQ("3f f8 00 00 00 00 00 00", q.Slot("BID"));
  // LATE lies beyond the record's largest field (first check), OTHER has
  // no place in it (second check); both are skipped and the rest applied.
  // A price lands as 8 bytes and its format code as the hint; a price entry
  // smaller than 9 bytes is a bad field and is skipped.
  MoxMsg update;
  // MSG_TYPE and REC_TYPE come first and repeat the stored values. The partial writes 3 bytes from
  // offset 2 of TEXT, leaving the two before it zero.
  KForm::Of(5)
      .Field(30, {0, 0, 0, 1})
      .Field(10, {0, 0, 0, 2})
      .Field(8, {1, 2, 3, 4, 5, 6, 7, 8})
      .Field(7, {0x40, 0, 0, 0, 0, 0, 0, 0, 0x11})
      .Field(22, {0x01, 0x02})
      .Partial(9, 2, {'x', 'y', 'z'})
      .Into(update);
  MoxMsg changes;
  // Skipped fields don't fail the update: the code is 0 and the log is the only sign of them.
  EXPECT_CACHE(0, q.h.Update(&update, &changes));
  const std::string log = q.c.file.Text();
  EXPECT_NE(std::string::npos, log.find("\nQUOR field LATE (fid 30)\ndoes not exist in record "
                                        "(first check).\nSubject=S, Record=QUOTE\n"));
  EXPECT_NE(std::string::npos, log.find("\nQUOR field OTHER (fid 10)\ndoes not exist in record "
                                        "(second check).\nSubject=S, Record=QUOTE\n"));
  EXPECT_EQ("40 00 00 00 00 00 00 00 11", q.Slot("PRICE"));
  EXPECT_EQ("00 00 00 00 00 00 00 00 00", q.Slot("SHORTPRICE"));
  EXPECT_EQ("01 02", q.Slot("VOL"));
  EXPECT_EQ("00 00 78 79 7a 00 00 00 00 00", q.Slot("TEXT"));
  // Only applied fields are listed. Delta processing is off here, and MSG_TYPE and REC_TYPE count
  // as changed although their values are the same; FieldsMatchedByName shows the 0 they get with
  // it on.
  EXPECT_EQ("MSG_TYPE=1 REC_TYPE=1 PRICE=1 VOL=1 TEXT=1", ChangesText(changes));
  EXPECT_TRUE(cachetest::NoUpdateState(q.c.cache));
}

TEST(CacheRecordMerge, CutShortAndMismatchedUpdates) {
  {  // A last partial without its length word.
    QuoteItem q;
    MoxMsg update;
    KForm k = KForm::Of(5).Field(22, {0, 9});
    // Id and offset, then the buffer ends. The end mark has to be left off as well, because its
    // two bytes would stand where the length word is expected.
    k.Word(0xC000 | 9).Word(0);
    k.Into(update, false);
    EXPECT_CACHE(6, q.h.Update(&update, nullptr));
    EXPECT_NE(std::string::npos,
              q.c.file.Text().find("\nQUOR partial field TEXT (fid 9)\nis missing offset/length "
                                   "information.\nSubject=S, Record=QUOTE\n"));
    EXPECT_EQ("00 09", q.Slot("VOL"));  // the fields before it stay applied
  }
  {  // Another record's REC_TYPE leaves the image as it was.
    QuoteItem q;
    const std::vector<uint8_t> before = cachetest::Image(q.h);
    MoxMsg update;
    // ONE's field VOL also exists in QUOTE, so a merge going by field ids alone would write 9 into
    // the image. The byte comparison below would show it.
    KForm::Of(7).Field(22, {0, 9}).Into(update);
    EXPECT_CACHE(1, q.h.Update(&update, nullptr));
    EXPECT_NE(std::string::npos,
              q.c.file.Text().find("\nUpdate has different REC_TYPE (ONE)\nthan currently cached "
                                   "initial value record.\nSubject=S, Record=QUOTE\n"));
    EXPECT_EQ(before, cachetest::Image(q.h));
  }
  {  // A page update into a record image is traced with format id 0.
    QuoteItem q;
    std::string text = "\x1b[1;1Hhello";
    MoxMsg page;
    page.UnPack(nullptr, nullptr, reinterpret_cast<unsigned char*>(&text[0]), MOXMSG_ANSIPAGE);
    EXPECT_CACHE(1, q.h.Update(&page, nullptr));
    EXPECT_NE(std::string::npos,
              q.c.file.Text().find("not cached in ANSI page format\nSubject=S : Cache Format id "
                                   ": 0\n"));
  }
}

// The merge walks the JForm fields in order and ends at the first one without a place in the
// record. VOL before it is applied, BID after it is not, and the update still answers 0.
TEST(CacheRecordMerge, JFormStopsAtAFieldOutsideTheRecord) {
  QuoteItem q;
  char buf[128];
  char* w = buf;
  // Each builder returns the number of bytes it wrote, so adding the result moves the pointer to
  // the place of the next field.
  w += Dict().JFormAddMagic(w);
  w += Dict().JFormAddI32(w, 2, 5);
  w += Dict().JFormAddU32(w, 22, 300);
  w += Dict().JFormAddI32(w, 10, 1);  // not in the record: the merge ends here
  w += Dict().JFormAddF64(w, 5, 2.5);
  MoxMsg update;
  update.AttachDataDictionary(&Dict());
  ASSERT_EQ(0, update.UnPack(buf, static_cast<uint32_t>(w - buf)).code);
  ASSERT_EQ(MOXMSG_KIND_JFORM, update.Kind());
  MoxMsg changes;
  EXPECT_CACHE(0, q.h.Update(&update, &changes));
  // 300 is 0x012c, stored in two bytes with the high byte first.
  EXPECT_EQ("01 2c", q.Slot("VOL"));
  EXPECT_EQ("3f f8 00 00 00 00 00 00", q.Slot("BID"));  // not applied
  EXPECT_NE(std::string::npos,
            q.c.file.Text().find("\nQUOR JForm field OTHER (fid 10)\ndoes not exist in record "
                                 "(second check).\nSubject=S, Record=QUOTE\n"));
  EXPECT_EQ("REC_TYPE=1 VOL=1", ChangesText(changes));
}

// The same kind of buffer goes through UpdateWithQuorFids, which skips the foreign field and
// carries on: BID, the last one, becomes 2.5 (40 04 ...). The caller passes the record, so the
// buffer needs no REC_TYPE.
TEST(CacheRecordMerge, FieldsWithKFormIdsGoOnPastAFieldOutsideTheRecord) {
  QuoteItem q;
  char buf[64];
  char* w = buf;
  w += Dict().JFormAddMagic(w);
  w += Dict().JFormAddI32(w, 10, 1);  // not in the record: skipped
  w += Dict().JFormAddU32(w, 22, 300);
  w += Dict().JFormAddF64(w, 5, 2.5);
  MoxMsg update;
  update.AttachDataDictionary(&Dict());
  ASSERT_EQ(0, update.UnPack(buf, static_cast<uint32_t>(w - buf)).code);
  MoxMsg changes;
  EXPECT_CACHE(0, q.h.UpdateWithQuorFids(&update, q.h.Rid(), &changes));
  EXPECT_EQ("01 2c", q.Slot("VOL"));
  EXPECT_EQ("40 04 00 00 00 00 00 00", q.Slot("BID"));
  EXPECT_EQ("VOL=1 BID=1", ChangesText(changes));
  EXPECT_NE(std::string::npos,
            q.c.file.Text().find("\nQUOR field OTHER (fid 10)\ndoes not exist in record (second "
                                 "check).\nSubject=S, Record=QUOTE\n"));
}

// Messages built with Append carry names rather than KForm ids, so fields are matched by name and
// converted to the record's types. Delta processing is on, and the change list tells new values
// (1) from repeated ones (0).
TEST(CacheRecordMerge, FieldsMatchedByName) {
  QuoteItem q(false, true);
  // REC_TYPE keeps the record's own id; a shorter text is written with one
  // NUL after it (the update's text carries its own) and, sent again, is
  // found unchanged.
  MoxMsg update;
  update.Append("REC_TYPE", "QUOTE");
  update.Append("NAME", "XY");
  // A 4-byte integer goes into a 2-byte field: 258 is stored as 01 02.
  update.Append("VOL", int32_t(258));
  update.Append("NOSUCH", int32_t(1));
  MoxMsg changes;
  EXPECT_CACHE(0, q.h.Update(&update, &changes));
  EXPECT_EQ("00 05", q.Slot("REC_TYPE"));
  // The text XY arrives with its own NUL and one more is added, four bytes in all, which just
  // cover the old "ABCD". The last four zeros were there from the insert.
  EXPECT_EQ("58 59 00 00 00 00 00 00", q.Slot("NAME"));
  EXPECT_EQ("01 02", q.Slot("VOL"));
  EXPECT_EQ("REC_TYPE=0 NAME=1 VOL=1", ChangesText(changes));
  EXPECT_NE(std::string::npos,
            q.c.file.Text().find("\nField NOSUCH (INT/4)\ndoes not map to a QUOR KForm "
                                 "field.\nSubject=S, Record=QUOTE\n"));
  MoxMsg again;
  EXPECT_CACHE(0, q.h.Update(&update, &again));
  EXPECT_EQ("REC_TYPE=0 NAME=0 VOL=0", ChangesText(again));
}

TEST(CacheRecordMerge, PartialOffsetAndLengthSumIn32Bits) {
  RecordCache c;
  MoxMsg image;
  image.Append("REC_TYPE", int32_t(9));
  MoxCacheMsg h;
  ASSERT_CACHE(0, c.cache.Insert("P", &image, &h));
  // 30000 + 40000 wraps to 4464 in 16 bits: it must still be refused.
  std::vector<char> bytes(40000, 'z');
  MoxMsg update;
  update.Append("REC_TYPE", int32_t(9));
  // The true sum is 70000, above the field size of 40000; a sum cut to 16 bits would have passed
  // as 4464.
  update.Append("HUGE", bytes.data(), 40000, 30000);
  // Refusing the one field doesn't fail the update, so only the trace and the untouched slot show
  // that nothing was copied.
  EXPECT_CACHE(0, h.Update(&update, nullptr));
  EXPECT_NE(std::string::npos,
            c.file.Text().find("\nField's offset(30000) + length(40000) not within\nQUOR data "
                               "dictionary field size(40000)\n"));
  const std::vector<uint8_t> slot = Slot(c.cache, h, "HUGE");
  ASSERT_EQ(40000u, slot.size());
  EXPECT_EQ(std::vector<uint8_t>(40000, 0), slot);
}

// --- extraction

TEST(CacheRecordExtract, KFormBytes) {
  RecordCache c;
  MoxMsg image;
  // MSG_TYPE is sent but ONE has no such field, so it doesn't come back in the output.
  KForm().Field(1, {0, 1}).Field(2, {0, 7}).Field(22, {0x01, 0x02}).Into(image);
  MoxCacheMsg h;
  ASSERT_CACHE(0, c.cache.Insert("S", &image, &h));
  std::vector<char> out(16000, 'x');
  char* p = out.data();
  MoxMsg none;
  EXPECT_CACHE(0, h.MsgData(p, &none, nullptr, -1));
  EXPECT_EQ(MOXMSG_KIND_KFORM, h.LastExtraction());
  // The length 6 counts the id word, the two value bytes and the end mark. The output pointer has
  // moved just past that mark.
  EXPECT_EQ("11 11 11 12 00 00 00 06 c0 16 01 02 00 00",
            Hex(std::vector<uint8_t>(out.data(), p)));
}

// The buffer is filled with 'x' beforehand, so a pad byte that extraction stepped over without
// writing would show up as 78. No value in the image contains that byte.
TEST(CacheRecordExtract, PadByteIsWrittenAsZero) {
  QuoteItem q;
  std::vector<char> out(16000, 'x');
  char* p = out.data();
  EXPECT_CACHE(0, q.h.MsgDataKForm(p, nullptr));
  // PRICE takes 9 bytes: its pad byte follows at an even offset.
  const std::string hex = Hex(std::vector<uint8_t>(out.data(), p));
  // Nine value bytes and the pad make ten zeros. The next id is TEXT's: SHORTPRICE, a bad field,
  // is left out between them.
  EXPECT_NE(std::string::npos, hex.find("c0 07 00 00 00 00 00 00 00 00 00 00 c0 09")) << hex;
  EXPECT_EQ(std::string::npos, hex.find("78")) << hex;  // no stale 'x'
  // The buffer reads back as KForm with the record's values.
  MoxMsg back;
  back.AttachDataDictionary(&Dict());
  ASSERT_EQ(0, back.UnPack(out.data(), static_cast<uint32_t>(p - out.data())).code);
  double bid = 0;
  EXPECT_EQ(0, back.Get("BID", bid).code);
  EXPECT_EQ(1.5, bid);
}

// WIDE needs 18000 bytes for its values alone. The form without a capacity and a capacity of 16000
// both answer 18, while 20000 is enough for KForm and JForm.
TEST(CacheRecordExtract, OutputLimit) {
  RecordCache c;
  MoxMsg image;
  image.Append("REC_TYPE", int32_t(8));
  MoxCacheMsg h;
  ASSERT_CACHE(0, c.cache.Insert("W", &image, &h));
  struct Case {
    bool jform;
    uint32_t capacity;  // 0: the form without a capacity
    int code;
  };
  const Case cases[] = {{false, 0, 18}, {true, 0, 18}, {false, 16000, 18}, {false, 20000, 0},
                        {true, 20000, 0}};
  for (const Case& k : cases) {
    c.cache.AllowJFormExtraction(k.jform);
    // Where no capacity is passed, the buffer has 16000 bytes; the record must be refused before
    // anything is written beyond them.
    std::vector<char> out(k.capacity ? k.capacity : 16000, 'x');
    char* p = out.data();
    MoxMsg none;
    MoxErr r;
    if (k.capacity) {
      char* buf = out.data();
      uint32_t capacity = k.capacity;
      r = h.MsgData(p, &none, buf, capacity, nullptr, -1);
    } else {
      r = h.MsgData(p, &none, nullptr, -1);
    }
    EXPECT_CACHE(k.code, r) << k.jform << " " << k.capacity;
    if (k.code) {
      // A refused extraction must leave the pointer, the buffer and the last extraction kind as if
      // nothing had been written, or a caller could send half a message.
      EXPECT_EQ(out.data(), p);
      EXPECT_EQ('x', out[0]);  // no header
      EXPECT_EQ(0u, h.LastExtraction());
    }
  }
}

// The expected bytes come from the dictionary's own builders, so the two encodings can't drift
// apart unnoticed. Fields appear in the order of the record, not of the update: TEXT precedes VOL
// though it was sent last.
TEST(CacheRecordExtract, JFormFollowsTheBuilders) {
  QuoteItem q;
  MoxMsg update;
  KForm::Of(5)
      .Field(7, {0x40, 0, 0, 0, 0, 0, 0, 0, 0x11})
      .Field(22, {0x01, 0x02})
      .Partial(9, 0, {'a', 'b'})
      .Into(update);
  ASSERT_CACHE(0, q.h.Update(&update, nullptr));
  char expected[256];
  char* e = expected;
  e += Dict().JFormAddMagic(e);
  e += Dict().JFormAddI32(e, 1, 1);
  e += Dict().JFormAddI32(e, 2, 5);
  e += Dict().JFormAddF64(e, 5, 1.5);
  // The field has 8 bytes, but the text goes out with length 4, without the zeros after it.
  e += Dict().JFormAddString(e, 6, 4, "ABCD");
  e += Dict().JFormAddGrocery(e, 7, 2.0, 0x11);
  const char text[10] = {'a', 'b'};
  // A partial field goes out whole, from offset 0 with its full 10 bytes, although the update sent
  // just two.
  e += Dict().JFormAddPartial(e, 9, 0, 10, text);
  e += Dict().JFormAddU32(e, 22, 0x0102);
  char out[256];
  char* p = out;
  EXPECT_CACHE(0, q.h.MsgDataJForm(p, nullptr));
  EXPECT_EQ(MOXMSG_KIND_JFORM, q.h.LastExtraction());
  // SHORTPRICE (a price of 8 bytes) is a bad field and is left out.
  EXPECT_EQ(Hex(std::vector<uint8_t>(expected, e)), Hex(std::vector<uint8_t>(out, p)));
  EXPECT_NE(std::string::npos, q.c.file.Text().find("Unable to add JForm field to S:\n  Fid=8"));
}

TEST(CacheRecordExtract, ByFieldList) {
  QuoteItem q;
  MoxCacheView view;
  // Listed in reverse on purpose: the output follows the record, NAME before VOL, and holds no
  // field outside the list, not even the control fields. The length is 10 for NAME, 4 for VOL and
  // 2 for the end mark, 0x10 in all.
  const unsigned short ids[] = {22, 6};
  ASSERT_CACHE(0, view.FromQuor(&q.c.cache, ids, 2));
  char out[16000];
  char* p = out;
  EXPECT_CACHE(0, q.h.MsgDataKForm(p, &view));
  EXPECT_EQ("11 11 11 12 00 00 00 10 c0 06 41 42 43 44 00 00 00 00 c0 16 00 00 00 00",
            Hex(std::vector<uint8_t>(out, p)));
}

// Marks live in the image and extraction with a deltas view uses them up. After the insert the
// first call succeeds, the second finds nothing marked and answers 14 without moving the pointer,
// and an update marks its fields again.
TEST(CacheRecordExtract, ChangesOnly) {
  QuoteItem q(true);
  q.c.cache.SetSetDeltaFids(1);
  MoxCacheView deltas;
  deltas.deltas = 1;
  char out[16000];
  char* p = out;
  // The image's fields are marked when it is laid out; the first
  // extraction takes the marks, the next finds none.
  EXPECT_CACHE(0, q.h.MsgDataKForm(p, &deltas));
  p = out;
  EXPECT_CACHE(14, q.h.MsgDataKForm(p, &deltas));
  EXPECT_EQ(out, p);
  MoxMsg update;
  KForm::Of(5).Field(22, {0, 3}).Into(update);
  ASSERT_CACHE(0, q.h.Update(&update, nullptr));
  // The pointer still stands at the start because the call before wrote nothing. MSG_TYPE and
  // REC_TYPE are sent again with the same values and count as changed, since delta processing is
  // off.
  EXPECT_CACHE(0, q.h.MsgDataKForm(p, &deltas));
  EXPECT_EQ("11 11 11 12 00 00 00 0e c0 01 00 01 c0 02 00 05 c0 16 00 03 00 00",
            Hex(std::vector<uint8_t>(out, p)));
}

// GForm records of record images: the KForm fields named in a GForm
// dictionary built from the test's KForm table.
std::vector<std::string> GFormNames() {
  std::vector<std::string> names;
  for (const Entry& e : kEntries) names.push_back(e.name);
  return names;
}

TEST(CacheRecordExtract, GFormOfARecord) {
  RecordCache c(true);
  c.cache.SetSetDeltaFids(1);
  cachetest::GFormScope scope(GFormNames(), nullptr, kMaxId, 0, Table());
  ASSERT_NE(nullptr, scope.dictionary);
  MoxMsg image;
  // ONE is used because it has no partial field, which GForm can't hold. The value is 300, read
  // back below.
  KForm::Of(7).Field(22, {0x01, 0x2c}).Into(image);
  MoxCacheMsg h;
  ASSERT_CACHE(0, c.cache.Insert("G", &image, &h));
  std::vector<char> out(16000);
  char* p = out.data();
  ASSERT_CACHE(0, h.MsgDataGForm(p, nullptr));
  EXPECT_EQ(MOXMSG_KIND_GFORM, h.LastExtraction());
  EXPECT_EQ(MOXMSG_KIND_GFORM, MoxMsg::GetU32(out.data()));
  std::vector<char> copy(out.data(), p);
  MoxMsg back;
  ASSERT_EQ(0, back.UnPack(copy.data(), static_cast<uint32_t>(copy.size())).code);
  uint32_t vol = 0;
  ASSERT_EQ(0, back.Get("VOL", vol).code);
  EXPECT_EQ(300u, vol);
}

TEST(CacheRecordExtract, GFormWithAPartialFieldFallsBackWithTheSameMarks) {
  // QUOTE holds the partial field TEXT: GForm fails with 13, marks stay,
  // and MsgData answers with a KForm or a JForm buffer of the same fields.
  for (bool jform : {false, true}) {
    SCOPED_TRACE(jform);
    QuoteItem q(true);
    q.c.cache.SetSetDeltaFids(1);
    q.c.cache.AllowJFormExtraction(jform);
    cachetest::GFormScope scope(GFormNames(), nullptr, kMaxId, 0, Table());
    MoxCacheView all;
    // Takes away the marks set by the insert; otherwise the deltas view would return more than the
    // four fields of the update.
    ASSERT_CACHE(0, q.h.ClearDeltas(&all));
    MoxMsg update;
    KForm::Of(5).Field(22, {0, 3}).Partial(9, 0, {'x'}).Into(update);
    ASSERT_CACHE(0, q.h.Update(&update, nullptr));
    MoxCacheView deltas;
    deltas.deltas = 1;
    char out[16000];
    char* p = out;
    EXPECT_CACHE(13, q.h.MsgDataGForm(p, &deltas));
    EXPECT_EQ(out, p);
    const std::string log = q.c.file.Text();
    EXPECT_NE(std::string::npos,
              log.find("\nPartial field TEXT (fid 9) can't be added to GForm of "));
    EXPECT_NE(std::string::npos, log.find("\nUnable to add GForm field to "));
    // Allowed only after the direct call has failed, so that MsgData now meets the same partial
    // field and has to choose another format.
    q.c.cache.AllowGFormExtraction(1);
    MoxMsg none;
    ASSERT_CACHE(0, q.h.MsgData(p, &none, &deltas, -1));
    EXPECT_EQ(jform ? MOXMSG_KIND_JFORM : MOXMSG_KIND_KFORM, q.h.LastExtraction());
    MoxMsg back;
    back.AttachDataDictionary(&Dict());
    ASSERT_EQ(0, back.UnPack(out, static_cast<uint32_t>(p - out)).code);
    std::string names;
    MoxField f;
    for (MoxErr e = f.First(&back); e.code == 0; e = f.Next()) names += std::string(f.Name()) + " ";
    // All four updated fields are still there, so the failed GForm attempts used up no marks. They
    // come in record order.
    EXPECT_EQ("MSG_TYPE REC_TYPE TEXT VOL ", names);
  }
}

// --- pages

// Page text in a message. The attach keeps the length a native unpack
// left, so the text is first unpacked as a native message of its length
// (it starts with NUL bytes, which the decoder ignores).
struct PageText {
  // The nine NULs match the nine header bytes of the native message unpacked first, which makes
  // both exactly as long: for "HELLO" alone, 9 + 5 = 14 bytes.
  explicit PageText(const std::string& body) : text(std::string(9, '\0') + body) {
    std::vector<unsigned char> native(text.size(), 0);
    const uint32_t n = static_cast<uint32_t>(text.size() - 9);
    const unsigned char head[9] = {0xCE, 0x13, 0xAA, 0x1F, 1, uint8_t(n >> 24), uint8_t(n >> 16),
                                   uint8_t(n >> 8), uint8_t(n)};
    std::memcpy(native.data(), head, 9);
    EXPECT_EQ(0, msg.UnPack(native.data(), static_cast<uint32_t>(native.size())).code);
    msg.UnPack(nullptr, nullptr, reinterpret_cast<unsigned char*>(&text[0]), MOXMSG_ANSIPAGE);
    EXPECT_EQ(MOXMSG_KIND_ANSIPAGE, msg.Kind());
  }
  // Declared before the message so that it is built first and destroyed last; the message is given
  // a pointer into it.
  std::string text;
  MoxMsg msg;
};

TEST(CachePage, InsertUpdateExtract) {
  cachetest::Cache c;
  PageText first("\x1b[1;1HHELLO\x1b[2;1HWORLD");
  MoxCacheMsg h;
  ASSERT_CACHE(0, c.cache.Insert("SVC.PAGE", &first.msg, &h));
  EXPECT_EQ(5, h.Format());
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(h.Image()) % alignof(page_type));
  // Both texts have five letters, so row 1 is replaced completely and row 2 must keep WORLD.
  PageText second("\x1b[1;1HJELLY");
  EXPECT_CACHE(0, h.Update(&second.msg, nullptr));
  // A record update into a page: code 1, no trace.
  MoxMsg native;
  native.Append("A", int32_t(1));
  EXPECT_CACHE(1, h.Update(&native, nullptr));
  EXPECT_EQ(std::string::npos, c.file.Text().find("ANSI page"));

  MoxMsg text;
  // Eight bytes are enough, as a page is delivered in the message argument and read from there,
  // not from this buffer.
  char buf[8];
  char* p = buf;
  EXPECT_CACHE(0, h.MsgData(p, &text, nullptr, -1));
  EXPECT_EQ(MOXMSG_KIND_ANSIPAGE, h.LastExtraction());
  const std::string out(reinterpret_cast<char*>(text.Start()), reinterpret_cast<char*>(text.End()));
  EXPECT_NE(std::string::npos, out.find("JELLY")) << out;
  EXPECT_NE(std::string::npos, out.find("WORLD")) << out;

  MoxMsg rows;
  // Success is code 0, but the family is 3 here, so the two are checked apart.
  const MoxErr r = h.MsgDataMoxMsg(&rows, nullptr);
  EXPECT_EQ(3, r.family);
  EXPECT_EQ(0, r.code);
  char row[32] = "";
  EXPECT_EQ(0, rows.Get("ROW_1", row, sizeof row).code);
  EXPECT_STREQ("JELLY", row);
  EXPECT_EQ(0, rows.Get("ROW_2", row, sizeof row).code);
  EXPECT_EQ(0, std::strncmp("WORLD", row, 5)) << row;

  // Found again after the subject's bucket is rebuilt, the image is where
  // the page record is aligned.
  MoxCacheMsg again;
  ASSERT_CACHE(0, c.cache.Find("SVC.PAGE", &again));
  EXPECT_EQ(h.Image(), again.Image());
}

// An image laid out for one page size is refused with 8 by update and extraction while a larger
// size is set. Once the old size is back it can be read again, so the refusals did it no lasting
// harm.
TEST(CachePage, LargerPageSizeIsRefused) {
  cachetest::Cache c;
  PageText first("\x1b[1;1HHELLO");
  MoxCacheMsg h;
  ASSERT_CACHE(0, c.cache.Insert("SVC.PAGE", &first.msg, &h));
  const int rows = getPageRows();
  // The page size is set through free functions, outside the cache, and must be put back for later
  // tests. The checks up to that point are EXPECTs, since an ASSERT would return with the larger
  // size still set. Each change of the rows is followed by setCharTypSize.
  setPageRows(rows + 8);
  setCharTypSize();
  PageText update("\x1b[40;1HLOW");
  EXPECT_CACHE(8, h.Update(&update.msg, nullptr));
  MoxMsg out;
  EXPECT_CACHE(8, h.MsgDataANSIPage(&out, nullptr));
  setPageRows(rows);
  setCharTypSize();
  EXPECT_CACHE(0, h.MsgDataANSIPage(&out, nullptr));
}

}  // namespace
