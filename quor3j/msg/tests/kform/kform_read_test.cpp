// KForm and JForm records read in place: every type-code row walked, found by
// name and converted; end marker, pad bytes, partials; damaged records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "msg/MoxDataDict.h"
#include "msg/MoxMsg.h"
#include "msg/tests/kform/kform_util.h"

namespace {

using namespace kform_test;

// Unpacks hand-built KForm and JForm records and compares what the cursor reports with the
// expected reading. The byte helpers write field data big-endian, the row tables pair that data
// with its expected values, and Expect() checks one cursor position against one row. The walking
// tests write a record from the rows and then step cursor and table together, so a field stepped
// over wrongly upsets the rows after it. The damage tests compare the result code and the printed
// text instead.
Bytes BE32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
Bytes F32(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return BE32(bits);
}
Bytes F64(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  // The high half goes first, so the bytes are big-endian on any host: F64(-3.25) gives C0 0A and
  // six zero bytes.
  Bytes b = BE32(uint32_t(bits >> 32)), lo = BE32(uint32_t(bits));
  b.insert(b.end(), lo.begin(), lo.end());
  return b;
}
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One field as a reader should present it.
struct Row {
  const char* label;
  uint32_t word;  // id and (JForm) length class
  Bytes data;     // the bytes after the word
  const char* name;
  MoxMsg_type type;
  uint32_t size;
  MoxMsg_type hintType;
  uint32_t hintSize;
  long long hint;   // the hint's value (UINT hints with data)
  double number;    // scalar values, converted to double
  Bytes value;      // STRING, OPAQUE and PARTIAL values
};

// Checks the cursor against the row.
void Expect(MoxField& f, const Row& r) {
  // The ASSERTs below leave only Expect(), so the calling loop goes on to its next row; the trace
  // names the row in a failure.
  SCOPED_TRACE(r.label);
  ASSERT_EQ(f.LastResult(), moxmsg::kOk);
  EXPECT_STREQ(f.Name(), r.name);
  EXPECT_EQ(f.NameLength(), std::strlen(r.name) + 1);
  // The low 14 bits are the id and the top two the JForm length class: 0x4003 is id 3 in class 1.
  EXPECT_EQ(f.FieldId(), r.word & 0x3FFFu);
  EXPECT_EQ(f.Type(), r.type);
  EXPECT_EQ(f.Size(), r.size);
  EXPECT_EQ(f.HintType(), r.hintType);
  EXPECT_EQ(f.HintSize(), r.hintSize);
  // A partial is left out because its row keeps the offset in hintSize. Starting from -1 exposes a
  // conversion that stores nothing, as no row expects -1.
  if (r.hintType == MOXMSG_UINT && r.type != MOXMSG_PARTIAL) {
    long long h = -1;
    EXPECT_EQ(f.HintConvert(h), moxmsg::kOk);
    EXPECT_EQ(h, r.hint);
  }
  if (MoxMsg_oneval::IsInline(r.type)) {
    double d = 0;
    EXPECT_EQ(f.Convert(d), moxmsg::kOk);
    EXPECT_EQ(d, r.number);
  } else {
    ASSERT_EQ(f.Size(), r.value.size());
    EXPECT_EQ(Bytes(static_cast<const unsigned char*>(f.Value()),
                    static_cast<const unsigned char*>(f.Value()) + f.Size()),
              r.value);
  }
}

class KFormRead : public testing::Test {
 protected:
  void SetUp() override {
    dict_ = TestDict();
    MoxMsg::SetDataDictionary(&dict_);
  }
  MoxDataDict dict_;
};

const std::vector<Row>& KFormRows() {
  // The same rows write the record and check it, so row order is field order. In "grocery size 9"
  // the data is the double 12.5 and a code byte 3, which is expected back as a UINT hint; size 10
  // carries one more byte, 0x55, that no expected value reports.
  static const std::vector<Row> rows = {
      {"integer", kInt, {0xFF, 0xFF, 0xFF, 0xFE}, "INT", MOXMSG_INT, 4, MOXMSG_NODATA, 0, 0, -2, {}},
      {"string", kStr, {'A', 'B', 'C', 0, 0, 0, 0, 0}, "STR", MOXMSG_STRING, 8, MOXMSG_NODATA, 0, 0, 0,
       {'A', 'B', 'C', 0, 0, 0, 0, 0}},
      {"boolean, pad byte", kFlag, {1}, "FLAG", MOXMSG_BOOLEAN, 1, MOXMSG_NODATA, 0, 0, 1, {}},
      {"date as opaque", kDate, {1, 2, 3, 4}, "DATE", MOXMSG_OPAQUE, 4, MOXMSG_NODATA, 0, 0, 0,
       {1, 2, 3, 4}},
      {"grocery size 9", kGroc9, Cat(F64(12.5), {3}), "GROC9", MOXMSG_REAL, 8, MOXMSG_UINT, 1, 3,
       12.5, {}},
      {"float", kFloat, F32(1.5f), "FLT", MOXMSG_REAL, 4, MOXMSG_NODATA, 0, 0, 1.5, {}},
      {"byte", kByte, {0x80}, "BYTE", MOXMSG_INT, 1, MOXMSG_NODATA, 0, 0, -128, {}},
      {"double", kDouble, F64(-3.25), "DBL", MOXMSG_REAL, 8, MOXMSG_NODATA, 0, 0, -3.25, {}},
      {"short", kShort, {0x80, 0x00}, "SHORT", MOXMSG_INT, 2, MOXMSG_NODATA, 0, 0, -32768, {}},
      {"double_int", kDInt, F64(7.0), "DINT", MOXMSG_REAL, 8, MOXMSG_UINT, 1, 0, 7.0, {}},
      {"sdate", kSDate, {'1', '2', 0}, "SDATE", MOXMSG_STRING, 3, MOXMSG_UINT, 2, 256, 0,
       {'1', '2', 0}},
      {"stime", kSTime, {'1', '2', '3', '4'}, "STIME", MOXMSG_STRING, 4, MOXMSG_UINT, 2, 257, 0,
       {'1', '2', '3', '4'}},
      {"long", kLong, BE32(100000), "LONG", MOXMSG_INT, 4, MOXMSG_NODATA, 0, 0, 100000, {}},
      {"u_short", kUShort, {0xFF, 0xFF}, "USHORT", MOXMSG_UINT, 2, MOXMSG_NODATA, 0, 0, 65535, {}},
      {"u_int", kUInt, BE32(0xFFFFFFFF), "UINT", MOXMSG_UINT, 4, MOXMSG_NODATA, 0, 0, 4294967295.0, {}},
      {"u_long", kULong, BE32(7), "ULONG", MOXMSG_UINT, 4, MOXMSG_NODATA, 0, 0, 7, {}},
      {"grocery size 10", kGroc10, Cat(F64(2.25), {9, 0x55}), "GROC10", MOXMSG_REAL, 8, MOXMSG_UINT,
       1, 9, 2.25, {}},
      {"null as opaque", kNullT, {5, 6}, "NULLT", MOXMSG_OPAQUE, 2, MOXMSG_NODATA, 0, 0, 0, {5, 6}},
      {"grocery size 8: no code", kGroc8, F64(1.0), "GROC8", MOXMSG_REAL, 8, MOXMSG_UINT, 1, 0, 1.0, {}},
      {"top bits ignored", 0xC000 | kUShort, {0, 9}, "USHORT", MOXMSG_UINT, 2, MOXMSG_NODATA, 0, 0, 9, {}},
  };
  return rows;
}

TEST_F(KFormRead, EveryTypeCodeWalksFindsAndConverts) {
  KRec rec;
  // Field() adds a pad byte after odd-sized data, such as FLAG's single byte, so each field word
  // starts at an even offset. A reader that did not skip the pad would take the next word one byte
  // early.
  for (const Row& r : KFormRows()) rec.Field(r.word, r.data);
  rec.Partial(kPart, 5, {'x', 'y', 'z'});
  rec.Raw({0, 0, 0x00, 0x01, 0xAA, 0xBB});  // end marker, then bytes never read as fields
  Bytes b = rec.Done();
  MoxMsg msg;
  ASSERT_EQ(msg.UnPack(b.data(), static_cast<uint32_t>(b.size())), moxmsg::kOk);
  ASSERT_EQ(msg.Kind(), MOXMSG_KIND_KFORM);

  MoxField f;
  MoxErr r = f.First(&msg);
  for (const Row& row : KFormRows()) {
    Expect(f, row);
    // After the last row, r holds the result of the step onto the partial, which has no row and is
    // checked separately below.
    r = f.Next();
  }
  ASSERT_EQ(r, moxmsg::kOk);
  EXPECT_EQ(f.Type(), MOXMSG_PARTIAL);
  EXPECT_EQ(f.Size(), 3u);
  EXPECT_EQ(f.Offset(), 5u);
  EXPECT_EQ(std::memcmp(f.Value(), "xyz", 3), 0);
  EXPECT_EQ(f.NextPosition(), msg.End());
  EXPECT_EQ(f.Next(), moxmsg::kNoField);

  // Lookup by name finds each field; Get converts it.
  for (const Row& row : KFormRows()) {
    // A word with top bits set repeats the name of an earlier row: Get("USHORT") finds the field
    // holding 65535, not the later one holding 9.
    if (row.word > 0x3FFF) continue;
    MoxField g;
    ASSERT_EQ(msg.Get(row.name, g), moxmsg::kOk) << row.label;
    Expect(g, row);
  }
  EXPECT_EQ(msg.Find("PART") != nullptr, true);
  EXPECT_EQ(msg.Find("part"), nullptr);
  EXPECT_EQ(msg.Find("MSG_TYPE"), nullptr);
  int32_t l = 0;
  EXPECT_EQ(msg.Get("LONG", l), moxmsg::kOk);
  EXPECT_EQ(l, 100000);
  unsigned char *data, *end;
  EXPECT_EQ(msg.KFormData(data, end), moxmsg::kOk);
  EXPECT_EQ(data, b.data() + 8);
  EXPECT_EQ(end, msg.End());
}

TEST_F(KFormRead, EndsAndDamage) {
  struct Case {
    const char* label;
    Bytes fields;
    int walked;          // fields the cursor reads before the walk ends
    int32_t lastCode;    // the code that ends it
    const char* text;    // printed (empty: nothing)
  };
  // The byte counts in the texts say how much is missing: INT needs 4 data bytes and has 3, so 1;
  // the partial announces 4 and has 1, so 3. A single byte left over ends the walk silently after
  // a good field, but is reported when it is all there is.
  const std::vector<Case> cases = {
      {"only the end marker", {0, 0}, 0, moxmsg::kNoField,
       "QUOR KForm message contains fid 0 not in data dictionary\n"},
      {"id not in the dictionary", {0x00, 0x63, 0, 0}, 0, moxmsg::kNoField,
       "QUOR KForm message contains fid 99 not in data dictionary\n"},
      {"field past the end", {0x00, kInt, 0, 0, 0}, 0, moxmsg::kNoField,
       "QUOR KForm field (3) extends past end of KForm 1 byte(s)\n"},
      {"partial without its words", {0x00, kPart, 0, 0}, 0, moxmsg::kNoField,
       "QUOR KForm partial (17) missing offset/length information\n"},
      {"partial past the end", {0x00, kPart, 0, 0, 0, 4, 'a'}, 0, moxmsg::kNoField,
       "QUOR KForm partial (17) extends past end of KForm 3 byte(s)\n"},
      {"one byte left after a field is the end", {0x00, kULong, 0, 0, 0, 1, 0x00}, 1,
       moxmsg::kNoField, ""},
      {"grocery of size 4 is not a price", {0x00, kGroc4, 0, 0, 0, 0}, 0, moxmsg::kBadArg, ""},
      {"a lone byte is no field word", {0x00}, 0, moxmsg::kNoField,
       "QUOR KForm field id cut short by the end of KForm\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    KRec rec;
    // Raw() adds no padding and Done() writes the true length, so the damage is confined to the
    // fields: UnPack must succeed and the trouble shows only when the cursor reads.
    Bytes b = rec.Raw(c.fields).Done();
    CaptureOut out;
    MoxMsg msg;
    ASSERT_EQ(msg.UnPack(b.data(), static_cast<uint32_t>(b.size())), moxmsg::kOk);
    MoxField f;
    int n = 0;
    MoxErr r;
    for (r = f.First(&msg); r.code == 0; r = f.Next()) ++n;
    EXPECT_EQ(n, c.walked);
    EXPECT_TRUE(MoxMsg_Is(r, c.lastCode)) << r.code;
    // The text is taken before the raw walk below, so anything that walk prints does not enter the
    // comparison.
    EXPECT_EQ(out.Text(), c.text);
    // The raw walk agrees and never leaves the record.
    int raw = 0;
    for (unsigned char* p = msg.First(); p; p = msg.Next(p)) ++raw;
    EXPECT_LE(raw, 1);
  }
}

TEST_F(KFormRead, PrivateDictionaryAffectsOneMessage) {
  static MoxMsg_dict other[kShort + 1] = {};
  other[kShort] = {"NINE", 2, 19, 0, 5};
  MoxDataDict mine;
  mine.SetDataDictionary(other, kShort);
  Bytes b = KRec().Field(kShort, {0, 42}).Done();
  // Both messages hold the same bytes. Nothing is attached to c, so it shows whether a dictionary
  // attached to a leaks into other messages.
  MoxMsg a, c;
  ASSERT_EQ(a.UnPack(b.data(), static_cast<uint32_t>(b.size())), moxmsg::kOk);
  ASSERT_EQ(c.UnPack(b.data(), static_cast<uint32_t>(b.size())), moxmsg::kOk);
  EXPECT_EQ(a.AttachDataDictionary(&mine), moxmsg::kOk);
  MoxField f;
  ASSERT_EQ(f.First(&a), moxmsg::kOk);
  EXPECT_STREQ(f.Name(), "NINE");
  ASSERT_EQ(f.First(&c), moxmsg::kOk);
  EXPECT_STREQ(f.Name(), "SHORT");
  EXPECT_EQ(a.AttachDataDictionary(&dict_), moxmsg::kOk);  // assigned into the owned handle
  ASSERT_EQ(f.First(&a), moxmsg::kOk);
  EXPECT_STREQ(f.Name(), "SHORT");
  // Attached again so that the nullptr call has something to undo; without this, "SHORT" would be
  // read even if that call did nothing.
  EXPECT_EQ(a.AttachDataDictionary(&mine), moxmsg::kOk);
  EXPECT_EQ(a.AttachDataDictionary(nullptr), moxmsg::kOk);  // back to the process-wide one
  ASSERT_EQ(f.First(&a), moxmsg::kOk);
  EXPECT_STREQ(f.Name(), "SHORT");
}

TEST_F(KFormRead, LongNamesKeepTheirLength) {
  const std::string longName(130, 'n');
  // With its terminating null the name takes 131 bytes, but the entry's length is masked to 7
  // bits: 131 & 0x7F is 3. The reader must still report 131 and find the field by its full name.
  MoxMsg_dict table[2] = {{nullptr, 0, 0, 0, 0},
                          {longName.c_str(), 2, 19, 0, static_cast<uint8_t>((131) & 0x7F)}};
  MoxDataDict d;
  d.SetDataDictionary(table, 1);
  Bytes b = KRec().Field(1, {0, 1}).Done();
  MoxMsg msg;
  ASSERT_EQ(msg.UnPack(b.data(), static_cast<uint32_t>(b.size())), moxmsg::kOk);
  msg.AttachDataDictionary(&d);
  MoxField f;
  ASSERT_EQ(f.First(&msg), moxmsg::kOk);
  EXPECT_EQ(f.NameLength(), 131u);
  EXPECT_NE(msg.Find(longName.c_str()), nullptr);
}

// --- JForm

Bytes JRecord(const std::vector<Row>& rows) {
  // Unlike KRec, this writes no length and no pad bytes: the fields follow the two leading bytes
  // directly, a word may start at an odd offset, and the size given to UnPack is what bounds the
  // record.
  Bytes b = {0x7E, 0x7E};
  for (const Row& r : rows) {
    Put16(b, r.word);
    b.insert(b.end(), r.data.begin(), r.data.end());
  }
  return b;
}

const std::vector<Row>& JFormRows() {
  // The word's top two bits choose the stored width, while the reported size stays the same: INT
  // is stored in one, two or four bytes and reports 4 each time. For GROC9 the classes are float,
  // double, float with code and double with code. A string starts with a length byte, where 255
  // stands for the entry's 8 bytes, and shorter text is filled up with zeros. The DBL float row
  // expects 1.1, not the roughly 1.10000002 that plain widening gives.
  static const std::vector<Row> rows = {
      {"integer class 0", kInt, {0xFE}, "INT", MOXMSG_INT, 4, MOXMSG_NODATA, 0, 0, -2, {}},
      {"integer class 1", 0x4000 | kInt, {0xFF, 0x00}, "INT", MOXMSG_INT, 4, MOXMSG_NODATA, 0, 0, -256, {}},
      {"integer class 2", 0x8000 | kInt, BE32(100000), "INT", MOXMSG_INT, 4, MOXMSG_NODATA, 0, 0, 100000, {}},
      {"u_short class 1", 0x4000 | kUShort, {0xFF, 0xFF}, "USHORT", MOXMSG_UINT, 2, MOXMSG_NODATA, 0, 0,
       65535, {}},
      {"boolean", kFlag, {1}, "FLAG", MOXMSG_BOOLEAN, 1, MOXMSG_NODATA, 0, 0, 1, {}},
      {"string with a length", kStr, {3, 'a', 'b', 'c'}, "STR", MOXMSG_STRING, 8, MOXMSG_NODATA, 0, 0, 0,
       {'a', 'b', 'c', 0, 0, 0, 0, 0}},
      {"string of the entry's size", kStr, {255, '1', '2', '3', '4', '5', '6', '7', '8'}, "STR",
       MOXMSG_STRING, 8, MOXMSG_NODATA, 0, 0, 0, {'1', '2', '3', '4', '5', '6', '7', '8'}},
      {"sdate", kSDate, {'1', '2', 0}, "SDATE", MOXMSG_STRING, 3, MOXMSG_UINT, 2, 256, 0, {'1', '2', 0}},
      {"opaque", kDate, {1, 2, 3, 4}, "DATE", MOXMSG_OPAQUE, 4, MOXMSG_NODATA, 0, 0, 0, {1, 2, 3, 4}},
      {"grocery float", kGroc9, F32(12.375f), "GROC9", MOXMSG_REAL, 8, MOXMSG_UINT, 1, 0, 12.375, {}},
      {"grocery double", 0x4000 | kGroc9, F64(0.1), "GROC9", MOXMSG_REAL, 8, MOXMSG_UINT, 1, 0, 0.1, {}},
      {"grocery float and code", 0x8000 | kGroc9, Cat(F32(12.375f), {3}), "GROC9", MOXMSG_REAL, 8,
       MOXMSG_UINT, 1, 3, 12.375, {}},
      {"grocery double and code", 0xC000 | kGroc9, Cat(F64(1234.5678), {4}), "GROC9", MOXMSG_REAL, 8,
       MOXMSG_UINT, 1, 4, 1234.5678, {}},
      {"float 1.1 reads as 1.1", kDouble, F32(1.1f), "DBL", MOXMSG_REAL, 8, MOXMSG_NODATA, 0, 0, 1.1, {}},
      {"double", 0x4000 | kDouble, F64(-3.25), "DBL", MOXMSG_REAL, 8, MOXMSG_NODATA, 0, 0, -3.25, {}},
      {"double_int byte", kDInt, {0xFB}, "DINT", MOXMSG_REAL, 8, MOXMSG_UINT, 1, 0, -5, {}},
      {"double_int word", 0x8000 | kDInt, BE32(0xFFFF0000), "DINT", MOXMSG_REAL, 8, MOXMSG_UINT, 1, 0,
       -65536, {}},
      {"double_int double", 0xC000 | kDInt, F64(1e12), "DINT", MOXMSG_REAL, 8, MOXMSG_UINT, 1, 0, 1e12, {}},
      {"partial", kPart, {0, 7, 0, 2, 'h', 'i'}, "PART", MOXMSG_PARTIAL, 2, MOXMSG_UINT, 7, 0, 0,
       {'h', 'i'}},
      {"u_long", kULong, {9}, "ULONG", MOXMSG_UINT, 4, MOXMSG_NODATA, 0, 0, 9, {}},
  };
  return rows;
}

TEST_F(KFormRead, JFormEveryClassWalksAndConverts) {
  Bytes b = JRecord(JFormRows());
  MoxMsg msg;
  ASSERT_EQ(msg.UnPack(b.data(), static_cast<uint32_t>(b.size())), moxmsg::kOk);
  ASSERT_EQ(msg.Kind(), MOXMSG_KIND_JFORM);
  MoxField f;
  MoxErr r = f.First(&msg);
  for (const Row& row : JFormRows()) {
    Expect(f, row);
    // JFormSize() counts the stored bytes after the word, a string's length byte included: "abc"
    // takes 4 although Size() is 8.
    EXPECT_EQ(f.JFormSize(), row.data.size()) << row.label;
    r = f.Next();
  }
  // No end marker was written, so the walk has to stop at the record's size.
  EXPECT_EQ(r, moxmsg::kNoField);
  unsigned char* last = nullptr;
  for (unsigned char* p = msg.First(); p; p = msg.Next(p)) last = p;
  // ULONG is the last row, so the lookup by name must land on the position where the raw walk
  // ended.
  EXPECT_EQ(msg.Find("ULONG"), last);
  double d = 0;
  EXPECT_EQ(msg.Get("DBL", d), moxmsg::kOk);
  EXPECT_EQ(d, 1.1);
}

TEST_F(KFormRead, JFormDamage) {
  struct Case {
    const char* label;
    Bytes fields;
    int32_t code;      // what decoding the first field answers
    const char* text;
  };
  // The class 2 GROC9 needs 4 bytes for the float and 1 for the code but has only 4, so 1 is
  // missing. Text of length 9 is reported as larger than the entry's 8 bytes, not as running past
  // the end. The class 3 integer has 8 data bytes, so it is refused for its class and not for lack
  // of data.
  const std::vector<Case> cases = {
      {"unknown id", {0x00, 0x63, 1}, moxmsg::kNoField,
       "QUOR JForm message contains fid 99 not in data dictionary\n"},
      {"integer past the end", {0x80, kInt, 0, 0}, moxmsg::kNoField,
       "QUOR JForm field (3) extends past end of JForm 2 byte(s)\n"},
      {"length byte missing", {0x00, kStr}, moxmsg::kNoField,
       "QUOR JForm field (2) extends past end of JForm 1 byte(s)\n"},
      {"text past the end", {0x00, kStr, 5, 'a'}, moxmsg::kNoField,
       "QUOR JForm field (2) extends past end of JForm 4 byte(s)\n"},
      {"text longer than the entry", {0x00, kStr, 9, 'a'}, moxmsg::kNoField,
       "QUOR JForm data larger than dictionary size (9 > 8 bytes)\n"},
      {"partial without its words", {0x00, kPart, 0}, moxmsg::kNoField,
       "QUOR JForm partial (17) missing offset/length information\n"},
      {"partial past the end", {0x00, kPart, 0, 0, 0, 2, 'a'}, moxmsg::kNoField,
       "QUOR JForm partial (17) extends past end of KForm 1 byte(s)\n"},
      {"class 3 integer", {0xC0, kInt, 0, 0, 0, 0, 0, 0, 0, 1}, moxmsg::kBadArg, ""},
      {"grocery code past the end", {0x80, kGroc9, 0x41, 0x46, 0, 0}, moxmsg::kNoField,
       "QUOR JForm field (5) extends past end of JForm 1 byte(s)\n"},
      {"a lone byte", {0x00}, moxmsg::kNoField, "QUOR JForm field id cut short by the end of JForm\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Bytes b = Cat({0x7E, 0x7E}, c.fields);
    CaptureOut out;
    MoxMsg msg;
    ASSERT_EQ(msg.UnPack(b.data(), static_cast<uint32_t>(b.size())), moxmsg::kOk);
    MoxField f;
    const MoxErr r = f.First(&msg);
    EXPECT_TRUE(MoxMsg_Is(r, c.code)) << r.code;
    EXPECT_EQ(out.Text(), c.text);
  }
}

}  // namespace
