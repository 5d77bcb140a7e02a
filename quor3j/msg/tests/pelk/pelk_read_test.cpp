// Pelkline records read in place: the record check, the walk, the field
// decode of every type, partial updates, enumeration expansion and prices.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "msg/tests/pelk/pelk_util.h"

using namespace pelk_test;

namespace {

// Shared base for the record tests: it installs the dictionary, keeps the record bytes alive and
// offers a walk that collects what the cursor shows.
class PelkRead : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    // A function-local static is built once, though this runs for every suite derived from the
    // fixture, and it lives until the program ends. That matters because MoxMsg is given its
    // address for the whole process.
    static MoxPelkDict dict = FileDict();
    MoxMsg::SetPelkDictionary(&dict);
  }
  // The expansion switch is process-wide, so it is reset after each test; otherwise one test's
  // setting would change the values in the next.
  void TearDown() override { MoxMsg::SetEnumExpansion(0); }

  // Unpacks a record from a heap copy of exactly its bytes (kept as long as
  // the test).
  MoxErr Load(MoxMsg& m, const std::string& record) {
    // The block is exactly as long as the record, so a memory checker can notice a read of even
    // one byte too many. An empty record still gets one byte.
    bytes_.emplace_back(new unsigned char[record.size() ? record.size() : 1]);
    std::memcpy(bytes_.back().get(), record.data(), record.size());
    // The message reads from this copy in place, so the copy must not go away while the message is
    // in use.
    return m.UnPack(bytes_.back().get(), static_cast<uint32_t>(record.size()));
  }

  struct Seen {
    int32_t fid;
    MoxMsg_type type;
    uint32_t size;
    std::string text;  // strings: the bytes shown
    // For a partial update this is the offset where the text belongs.
    uint32_t hintSize;
  };
  static std::vector<Seen> Walk(MoxMsg& m) {
    std::vector<Seen> out;
    MoxField f;
    for (MoxErr r = f.First(&m); r.code == 0; r = f.Next()) {
      // The text is copied out at each step because the cursor's value changes with the next
      // field. For numbers it stays empty.
      Seen s{f.SignedFieldId(), f.Type(), f.Size(), "", f.HintSize()};
      if ((f.Type() == MOXMSG_STRING || f.Type() == MOXMSG_PARTIAL ||
           f.Type() == MOXMSG_OPAQUE) && f.Value())
        s.text.assign(static_cast<const char*>(f.Value()), f.Size());
      out.push_back(s);
    }
    return out;
  }

 private:
  std::vector<std::unique_ptr<unsigned char[]>> bytes_;
};

// --- record check

struct HeaderCase {
  const char* name;
  std::string record;
  // Expected result of UnPack. When it isn't 0, the members after it are not checked.
  int32_t code;
  uint16_t type;
  int32_t fieldList;
  uint16_t rtl;
  uint32_t fields;
};
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

// Takes both the fixture and the parameter interface, because TestWithParam would bring in a
// second ::testing::Test base.
class PelkHeaders : public PelkRead, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(PelkHeaders, TypeFieldListRtlAndFields) {
  const HeaderCase& c = GetParam();
  MoxMsg m;
  ASSERT_EQ(Load(m, c.record).code, c.code);
  if (c.code) return;
  EXPECT_EQ(m.Kind(), MOXMSG_KIND_PELK);
  // Static mode goes with reading in place: the message uses the caller's bytes.
  EXPECT_EQ(m.Mode(), MOXMSG_STATIC);
  EXPECT_EQ(m.CallerLength(), 0u);
  EXPECT_EQ(m.PelkMsgType(), c.type);
  EXPECT_EQ(m.PelkFieldList(), c.fieldList);
  EXPECT_EQ(m.PelkRtl(), c.rtl);
  EXPECT_EQ(m.Capacity(), static_cast<uint32_t>(m.End() - m.Start()));
  EXPECT_EQ(Walk(m).size(), c.fields);
}

// In these texts $ stands for FS, | for US, ~ for GS and ^ for RS; the bytes of the next test
// spell out the first row. The three digits select the message type and where the numbers are
// looked for. A negative rtl wraps to 16 bits: 65536 - 5 = 65531. A field list number too large
// for 32 bits stays at INT32_MAX. Records of unknown or cut-off type still load but show no
// fields; only a missing closing FS is refused.
INSTANTIATE_TEST_SUITE_P(
    Records, PelkHeaders,
    ::testing::Values(
        HeaderCase{"Type340", Rec("$340|AB~QZX|12|3^22|1.5$"), 0, 8, 12, 3, 1},
        HeaderCase{"Type316NoField", Rec("$316~NAME$"), 0, 1, 0, 0, 0},
        HeaderCase{"Type316", Rec("$316~NAME^22|1.5$"), 0, 1, 0, 0, 1},
        HeaderCase{"Type316Rtl", Rec("$316xx~NAME|7^22|1.5^1|2$"), 0, 1, 0, 7, 2},
        HeaderCase{"Type312NegativeRtl", Rec("$312~N|-5^22|1$"), 0, 3, 0, 65531, 1},
        HeaderCase{"Type417", Rec("$417~N^22|1$"), 0, 2, 0, 0, 1},
        HeaderCase{"Type318", Rec("$318~N|4|9^22|1$"), 0, 0, 4, 9, 1},
        // The field list number runs into the FS: its digits read so far stay.
        HeaderCase{"Type318WithoutUs", Rec("$318~NAME^22|1.5$"), 0, 1, 1, 0, 0},
        HeaderCase{"Type316RtlWithoutFields", Rec("$316|XX~N|5$"), 0, 1, 0, 5, 0},
        HeaderCase{"Type4xx", Rec("$400|x^77^22|1$"), 0, 1, 77, 0, 1},
        HeaderCase{"FieldListSaturates", Rec("$340~N|99999999999|3^22|1$"), 0, 8, INT32_MAX, 3, 1},
        HeaderCase{"NoRow", Rec("$999~N^22|1$"), 0, 1, 0, 0, 0},
        HeaderCase{"Type3xxNoRow", Rec("$399~N|1|2^22|1$"), 0, 1, 0, 0, 0},
        HeaderCase{"ShortRecord", Rec("$3$"), 0, 1, 0, 0, 0},
        HeaderCase{"TypeCharsReachTheEnd", Rec("$340$"), 0, 1, 0, 0, 0},
        HeaderCase{"TwoBytes", Rec("$$"), 0, 1, 0, 0, 0},
        HeaderCase{"NoClosingFs", Rec("$340~N|1|2^22|1.5"), 2, 0, 0, 0, 0}));

// The same record as the first row above, byte by byte, to fix where the field part begins and
// ends.
TEST_F(PelkRead, TheTwentyFourByteRecord) {
  const unsigned char rec[24] = {0x1C, 0x33, 0x34, 0x30, 0x1F, 0x41, 0x42, 0x1D,
                                 0x51, 0x5A, 0x58, 0x1F, 0x31, 0x32, 0x1F, 0x33,
                                 0x1E, 0x32, 0x32, 0x1F, 0x31, 0x2E, 0x35, 0x1C};
  std::vector<unsigned char> b(rec, rec + 24);
  MoxMsg m;
  ASSERT_EQ(m.UnPack(b.data(), 24).code, 0);
  EXPECT_EQ(m.PelkMsgType(), 8);
  EXPECT_EQ(m.PelkFieldList(), 12);
  EXPECT_EQ(m.PelkRtl(), 3);
  // Offset 16 is the first RS, where the fields begin. End is one past the closing FS, so the
  // capacity is 24 - 16 = 8.
  EXPECT_EQ(m.Start(), b.data() + 16);
  EXPECT_EQ(m.End(), b.data() + 24);
  EXPECT_EQ(m.Capacity(), 8u);
  double d = 0;
  ASSERT_EQ(m.Get("PRICE", d).code, 0);
  EXPECT_EQ(d, 1.5);
  MoxField f;
  ASSERT_EQ(m.Get("PRICE", f).code, 0);
  EXPECT_EQ(f.SignedFieldId(), 22);
  // A Pelkline id is read through SignedFieldId, as it may be negative; the plain id stays 0.
  EXPECT_EQ(f.FieldId(), 0u);
  EXPECT_EQ(f.HintType(), MOXMSG_UINT);
  // The hint tells how the price was written: 16 plus the number of decimals, so "1.5" gives 17.
  EXPECT_EQ(*static_cast<const unsigned char*>(f.HintValue()), 17);
}

TEST_F(PelkRead, ZeroLengthIsRefused) {
  unsigned char b[32] = {0x1C, 0x1C};  // no length: the other formats look further
  MoxMsg m;
  EXPECT_EQ(m.UnPack(b, 0).code, 2);
}

// --- field values

struct ValueCase {
  const char* name;
  std::string field;  // id | value
  MoxMsg_type type;
  uint32_t size;
  double number;      // INT and REAL
  std::string text;   // STRING and OPAQUE
  // For prices the hint keeps the written form, for dates, times and enumerations the dictionary's
  // format number.
  uint32_t hint;      // hint value (UINT), or ~0u for none
};
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class PelkValues : public PelkRead, public ::testing::WithParamInterface<ValueCase> {};

// Wraps the field in a minimal record and decodes it as the first field. Numbers are compared
// through a conversion to double, texts by their exact size.
TEST_P(PelkValues, Decoded) {
  const ValueCase& c = GetParam();
  MoxMsg m;
  ASSERT_EQ(Load(m, Rec("$340~N|0|0^" + c.field + "$")).code, 0);
  MoxField f;
  ASSERT_EQ(f.First(&m).code, 0);
  EXPECT_EQ(f.Type(), c.type);
  EXPECT_EQ(f.Size(), c.size);
  if (c.type == MOXMSG_INT || c.type == MOXMSG_REAL) {
    double d = 0;
    ASSERT_EQ(f.Convert(d).code, 0);
    EXPECT_DOUBLE_EQ(d, c.number);
  } else {
    ASSERT_NE(f.Value(), nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(f.Value()), f.Size()), c.text);
  }
  // A field without a hint must say so by type NODATA, not by a hint of 0, which is a real value
  // in other rows.
  if (c.hint == ~0u) {
    EXPECT_EQ(f.HintType(), MOXMSG_NODATA);
  } else {
    uint32_t h = 0;
    ASSERT_EQ(f.HintConvert(h).code, 0);
    EXPECT_EQ(h, c.hint);
  }
}

// Fraction hints are the power of two below the line: 1/2 gives 1, 3/8 gives 3, and 3/7 gives 0 as
// 7 is no power of two. "12.50" has two decimals, so 16 + 2 = 18; ten decimals are too many and
// give 0. A plain zero or an empty price gives 127, but "-0" gives 0. 4294967297 is 2^32 + 1, so
// the INT keeps 1. The sign covers the fraction too: -12 3/8 is -12.375. Strings are cut at the
// entry size of 16.
INSTANTIATE_TEST_SUITE_P(
    Fields, PelkValues,
    ::testing::Values(
        ValueCase{"IntZero", "1|0", MOXMSG_INT, 4, 0, "", 127},
        ValueCase{"IntMinusZero", "1|-0", MOXMSG_INT, 4, 0, "", 0},
        ValueCase{"Int", "1|-42", MOXMSG_INT, 4, -42, "", 0},
        ValueCase{"IntLowHalf", "1|4294967297", MOXMSG_INT, 4, 1, "", 0},
        ValueCase{"WideIntAsReal", "32|12", MOXMSG_REAL, 8, 12, "", 0},
        ValueCase{"EmptyPrice", "22|", MOXMSG_REAL, 8, 0, "", 127},
        ValueCase{"MinusZeroPrice", "22|-0", MOXMSG_REAL, 8, 0, "", 0},
        ValueCase{"Fraction", "22|12 3/8", MOXMSG_REAL, 8, 12.375, "", 3},
        ValueCase{"NegativeFraction", "22|-12 3/8", MOXMSG_REAL, 8, -12.375, "", 3},
        ValueCase{"FractionOnly", "22|3/8", MOXMSG_REAL, 8, 0.375, "", 3},
        ValueCase{"OddDenominator", "22|12 3/7", MOXMSG_REAL, 8, 12 + 3.0 / 7, "", 0},
        ValueCase{"Halves", "22|1/2", MOXMSG_REAL, 8, 0.5, "", 1},
        ValueCase{"Decimals", "22|12.50", MOXMSG_REAL, 8, 12.5, "", 18},
        ValueCase{"TenDecimals", "22|1.0000000001", MOXMSG_REAL, 8, 1.0000000001, "", 0},
        ValueCase{"Whole", "22|12", MOXMSG_REAL, 8, 12, "", 0},
        ValueCase{"ShortString", "3|ABC", MOXMSG_STRING, 3, 0, "ABC", ~0u},
        ValueCase{"LongerThanEntry", "3|ABCDEFGHIJKLMNOPQRST", MOXMSG_STRING, 16, 0,
                  "ABCDEFGHIJKLMNOP", ~0u},
        ValueCase{"Date", "16|14 DEC 2026", MOXMSG_STRING, 11, 0, "14 DEC 2026", 258},
        ValueCase{"ShortDate", "16|14 DEC", MOXMSG_STRING, 6, 0, "14 DEC", 258},
        ValueCase{"Time", "18|12:30", MOXMSG_STRING, 5, 0, "12:30", 259},
        ValueCase{"Seconds", "5|12:30:01", MOXMSG_STRING, 8, 0, "12:30:01", 260},
        ValueCase{"Enumerated", "4|1", MOXMSG_STRING, 1, 0, "1", 261},
        ValueCase{"Binary", "-3|xyz", MOXMSG_OPAQUE, 3, 0, "xyz", ~0u},
        ValueCase{"PlusId", "+22|2", MOXMSG_REAL, 8, 2, "", 0}));

// In the record an RS follows "ABC" directly, so the terminated text can't be the record's own
// bytes: the cursor has to supply the null.
TEST_F(PelkRead, ShortStringIsTerminatedInTheCursor) {
  MoxMsg m;
  ASSERT_EQ(Load(m, Rec("$340~N|0|0^3|ABC^22|1$")).code, 0);
  MoxField f;
  ASSERT_EQ(f.First(&m).code, 0);
  EXPECT_STREQ(static_cast<const char*>(f.Value()), "ABC");
  EXPECT_EQ(f.NamesOnly(), false);
}

// The unknown ids stand first, in the middle and last, so skipping is tested at each place. The
// unknown one at the end simply ends the walk.
TEST_F(PelkRead, UnknownIdsArePassedOver) {
  MoxMsg m;
  ASSERT_EQ(Load(m, Rec("$340~N|0|0^999|x^22|1.5^888|y^1|7^777|z$")).code, 0);
  std::vector<Seen> seen = Walk(m);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].fid, 22);
  EXPECT_EQ(seen[1].fid, 1);
  int32_t v = 0;
  ASSERT_EQ(m.Get("PROD_PERM", v).code, 0);
  EXPECT_EQ(v, 7);
  // Known to the dictionary but absent from this record: that too gives null.
  EXPECT_EQ(m.Find("DSPLY_NAME"), nullptr);
}

struct BrokenCase {
  const char* name;
  std::string record;
  const char* message;
};
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class PelkBroken : public PelkRead, public ::testing::WithParamInterface<BrokenCase> {};

// Loading succeeds because only the frame of the record is checked then; a fault inside a field
// shows when the cursor reaches it.
TEST_P(PelkBroken, EndsTheWalkWithItsText) {
  MoxMsg m;
  ASSERT_EQ(Load(m, GetParam().record).code, 0);
  Capture out;
  MoxField f;
  EXPECT_EQ(f.First(&m).code, 11);
  EXPECT_EQ(out.Text(), GetParam().message);
}

// Both rows end with code 11. Only the missing US is reported, while running out of known fields
// is a normal end and prints nothing.
INSTANTIATE_TEST_SUITE_P(
    Records, PelkBroken,
    ::testing::Values(BrokenCase{"NoUs", Rec("$340~N|0|0^22$"),
                                 "Pelkline \"<RS>fid\" not delimited with <US>\n"},
                      BrokenCase{"LastIdUnknown", Rec("$340~N|0|0^999|x$"), ""}));

// --- partial updates

struct PartialCase {
  const char* name;
  std::string value;
  std::vector<std::pair<uint32_t, std::string>> parts;  // offset, text
  const char* message;
};
void PrintTo(const PartialCase& c, std::ostream* os) { *os << c.name; }

class PelkPartials : public PelkRead, public ::testing::WithParamInterface<PartialCase> {};

// The updates go into field 215, which has 10 positions. Field 1 after them proves that the walk
// finds its way to the next field, even when the value is faulty.
TEST_P(PelkPartials, Expanded) {
  const PartialCase& c = GetParam();
  MoxMsg m;
  ASSERT_EQ(Load(m, Rec("$340~N|0|0^215|" + c.value + "^1|5$")).code, 0);
  Capture out;
  std::vector<Seen> seen = Walk(m);
  // One value can give several cursor stops, one for each positioned piece, plus the one for field
  // 1.
  ASSERT_EQ(seen.size(), c.parts.size() + 1);
  for (size_t i = 0; i < c.parts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].fid, 215);
    EXPECT_EQ(seen[i].type, MOXMSG_PARTIAL);
    EXPECT_EQ(seen[i].hintSize, c.parts[i].first);
    EXPECT_EQ(seen[i].text, c.parts[i].second);
  }
  EXPECT_EQ(seen.back().fid, 1);
  EXPECT_EQ(out.Text(), c.message);
}

// "![5`" sets the offset and "b" repeats the character before it: A and 4 more make 5. "v" repeats
// the next character and "w" the next two, where & and the character after it count as one, so 2
// times 3 bytes give 6. Text ends at position 10: from offset 8 only "AB" of "ABC" fits. An offset
// with no text is replaced by the next one. A faulty sequence gives one empty piece at offset 0
// and its message.
INSTANTIATE_TEST_SUITE_P(
    Values, PelkPartials,
    ::testing::Values(
        PartialCase{"Offset", "![5`ABC", {{5, "ABC"}}, ""},
        PartialCase{"CutAtTheEntrySize", "![8`ABC", {{8, "AB"}}, ""},
        PartialCase{"OffsetBeyond", "![12`ABC", {{12, ""}}, ""},
        PartialCase{"RepeatPreceding", "![0`A![4b", {{0, "AAAAA"}}, ""},
        PartialCase{"RepeatOne", "![0`![3vZ", {{0, "ZZZ"}}, ""},
        PartialCase{"RepeatTwo", "![0`![2w&AB", {{0, "\x10" "AB\x10" "AB"}}, ""},
        PartialCase{"TwoUpdates", "![2`AB![7`CD", {{2, "AB"}, {7, "CD"}}, ""},
        PartialCase{"PositioningReplaced", "![2`![7`CD", {{7, "CD"}}, ""},
        PartialCase{"RepeatCutAtTheEntrySize", "![0`A![99999999b", {{0, "AAAAAAAAAA"}}, ""},
        PartialCase{"UnfinishedSequence", "![1`AB![3", {{1, "AB"}}, ""},
        PartialCase{"NothingToRepeat", "![0`![3b", {{0, ""}},
                    "Pelkline: no character for repetition <Zelp>\n"},
        PartialCase{"RepeatAfterRepeat", "![0`A![2b![2b", {{0, ""}},
                    "Pelkline: no character for repetition <Zelp>\n"},
        PartialCase{"OffsetNotDigit", "![y`A", {{0, ""}}, "Pelkline: partial offset is not digit\n"},
        PartialCase{"OffsetBadFinal", "![5bA", {{0, ""}},
                    "Pelkline: partial offset is delimited with unsupported final term\n"},
        PartialCase{"OffsetUnfinished", "![5", {{0, ""}},
                    "Pelkline: partial offset is delimited with unsupported final term\n"},
        PartialCase{"CountNotDigit", "![0`A![1zb", {{0, ""}},
                    "Pelkline: partial offset or repeat length is not digit \n"},
        PartialCase{"NoCharacter", "![0`![3v", {{0, ""}},
                    "Pelkline: no character for repetition <Yib>\n"},
        PartialCase{"OneOfTwo", "![0`![3wA", {{0, ""}},
                    "Pelkline: invalid number of character for repetition <Yib2>\n"},
        PartialCase{"DleAtTheEnd", "![0`![3w&", {{0, ""}},
                    "Pelkline: incomplete Qmiv-expanded octet \n"},
        PartialCase{"DleOutOfRange", "![0`![3v&a", {{0, ""}},
                    "Pelkline: incomplete Qmiv-expanded octet \n"},
        PartialCase{"ControlOctet", "![0`![3v\x05", {{0, ""}}, "Pelkline: invalid Yib octet \n"}));

// The count of 4000000000 is too large for a signed 32-bit number and far too large to expand.
// Only the 10 positions of the field may be filled, and the piece that follows must still start at
// the right place.
TEST_F(PelkRead, HugeRepeatKeepsBoundariesAndAllocatesLittle) {
  MoxMsg m;
  ASSERT_EQ(Load(m, Rec("$340~N|0|0^215|![0`A![4000000000b![3`XY^22|2$")).code, 0);
  std::vector<Seen> seen = Walk(m);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].text, std::string(10, 'A'));
  EXPECT_EQ(seen[1].hintSize, 3u);
  EXPECT_EQ(seen[1].text, "XY");
  EXPECT_EQ(seen[2].fid, 22);
  // The raw walk (no cursor) finds the same boundaries.
  unsigned char* p = m.First();
  int n = 0;
  for (; p; p = m.Next(p)) ++n;
  EXPECT_EQ(n, 3);
}

// --- enumerations and encodings

TEST_F(PelkRead, EnumerationExpansionPerProcessAndPerMessage) {
  // Chosen to have values that expand (1, 5) next to ones that can't: "3x" is not a number and 3
  // has no text, so both stay as they were sent.
  const std::string rec = Rec("$340~N|0|0^4|1^4|3x^4|3^133|5^4|5$");
  auto texts = [](MoxMsg& m) {
    std::vector<std::string> out;
    MoxField f;
    for (MoxErr r = f.First(&m); r.code == 0; r = f.Next())
      out.push_back(static_cast<const char*>(f.Value()));
    return out;
  };
  using V = std::vector<std::string>;
  MoxMsg a, b;
  ASSERT_EQ(Load(a, rec).code, 0);
  EXPECT_EQ(texts(a), (V{"1", "3x", "3", "5", "5"}));
  // Takes effect on a message already loaded, because the text is looked up when the cursor reads
  // the field.
  MoxMsg::SetEnumExpansion(1);
  EXPECT_EQ(texts(a), (V{"NYS", "3x", "3", "CLOSED", "AB"}));
  MoxField f;
  ASSERT_EQ(f.First(&a).code, 0);
  // The index stays available after expansion, and the size of 4 is "NYS" with its null.
  EXPECT_EQ(f.EnumValue(), 1u);
  EXPECT_EQ(f.Size(), 4u);
  // The setting of one message overrides the process-wide one: a stops expanding while b, loaded
  // afterwards, still expands. The call returns the message's earlier setting, as the last two
  // lines show.
  EXPECT_EQ(a.SetInstanceEnumExpansion(0), 0u);
  EXPECT_EQ(texts(a), (V{"1", "3x", "3", "5", "5"}));
  ASSERT_EQ(Load(b, rec).code, 0);
  EXPECT_EQ(texts(b)[0], "NYS");
  EXPECT_EQ(a.SetInstanceEnumExpansion(1), 0u);
  EXPECT_EQ(a.SetInstanceEnumExpansion(1), 1u);
}

TEST_F(PelkRead, RawTextLeavesValuesAsTheyStand) {
  // A price, an integer with leading zeros, an enumeration (expansion on), a
  // short string and a partial update, read with and without raw text.
  MoxMsg m;
  ASSERT_EQ(Load(m, Rec("$340~N|0|0^6|1 1/2^1|007^4|1^3|abc^215|![2`xy$")).code, 0);
  // Expansion is on to show that raw text takes precedence: field 4 must still read "1".
  MoxMsg::SetEnumExpansion(1);
  struct Want {
    int32_t fid;
    MoxMsg_type type;
    std::string text;
    uint32_t hintSize;
  };
  // Numbers come as strings with their zeros and fractions as written. The enumeration keeps its
  // 2-byte format hint, and the partial update is still split into offset and text.
  const std::vector<Want> raw = {{6, MOXMSG_STRING, "1 1/2", 0},
                                 {1, MOXMSG_STRING, "007", 0},
                                 {4, MOXMSG_STRING, "1", 2},
                                 {3, MOXMSG_STRING, "abc", 0},
                                 {215, MOXMSG_PARTIAL, "xy", 2}};
  MoxField f;
  // Set before First, because the first field is decoded by that call.
  f.SetRawText(true);
  size_t i = 0;
  for (MoxErr r = f.First(&m); r.code == 0; r = f.Next(), ++i) {
    // Guards the index into raw, should the walk show more fields than expected.
    ASSERT_LT(i, raw.size());
    SCOPED_TRACE(raw[i].fid);
    EXPECT_EQ(f.SignedFieldId(), raw[i].fid);
    EXPECT_EQ(f.Type(), raw[i].type);
    EXPECT_EQ(f.HintSize(), raw[i].hintSize);
    ASSERT_EQ(f.Size(), raw[i].text.size());
    EXPECT_EQ(std::string(static_cast<const char*>(f.Value()), f.Size()), raw[i].text);
  }
  EXPECT_EQ(i, raw.size());
  // Raw text stands in the record itself: the string is not terminated.
  ASSERT_EQ(f.First(&m).code, 0);
  // Three steps from the first field, past ids 1 and 4, lead to the string of field 3.
  for (int k = 0; k < 3; ++k) ASSERT_EQ(f.Next().code, 0);
  // The byte after "abc" is the RS of the next field, so callers must go by Size() and can't treat
  // raw text as a C string.
  EXPECT_EQ(static_cast<const char*>(f.Value())[3], '\x1E');
  // A copy keeps the flag; switched off, values are converted again.
  MoxField copy(f);
  EXPECT_TRUE(copy.RawText());
  f.SetRawText(false);
  ASSERT_EQ(f.First(&m).code, 0);
  EXPECT_EQ(f.Type(), MOXMSG_REAL);
  ASSERT_EQ(f.Next().code, 0);
  EXPECT_EQ(f.Type(), MOXMSG_INT);
  ASSERT_EQ(f.Next().code, 0);
  EXPECT_STREQ(static_cast<const char*>(f.Value()), "NYS");
}

// Checks the attributes taken from the extras and the encoding found at the start of each value;
// field 3 appears three times so that its encoding can change.
TEST_F(PelkRead, AttributesAndEncodings) {
  MoxMsg m;
  ASSERT_EQ(Load(m, Rec("$340~N|0|0^215|ab^1|2^3|!%0x^3|&[%1y^3|z$")).code, 0);
  MoxField f;
  ASSERT_EQ(f.First(&m).code, 0);
  EXPECT_STREQ(f.LongName(), "PAGE ROW 1");
  EXPECT_EQ(f.StringSize(), 10u);
  EXPECT_EQ(f.ExpandedSize(), 80u);
  EXPECT_EQ(f.IsInteger(), 1);
  EXPECT_EQ(f.GetPelkEncodeFormat(), 1);
  ASSERT_EQ(f.Next().code, 0);
  EXPECT_EQ(f.IsInteger(), 2);
  ASSERT_EQ(f.Next().code, 0);
  EXPECT_EQ(f.GetPelkEncodeFormat(), 2);
  ASSERT_EQ(f.Next().code, 0);
  EXPECT_EQ(f.GetPelkEncodeFormat(), 3);
  ASSERT_EQ(f.Next().code, 0);
  EXPECT_EQ(f.GetPelkEncodeFormat(), 1);
  // A field made by hand has no dictionary entry. Its name serves as long name, both sizes are its
  // own (3 letters and the null), and the integer and encoding answers are 0.
  MoxField plain("X", MOXMSG_STRING, 0, "abc");
  EXPECT_STREQ(plain.LongName(), "X");
  EXPECT_EQ(plain.StringSize(), 4u);
  EXPECT_EQ(plain.ExpandedSize(), 4u);
  EXPECT_EQ(plain.IsInteger(), 0);
  EXPECT_EQ(plain.GetPelkEncodeFormat(), 0);
}

TEST_F(PelkRead, PrivateDictionaryOfOneMessage) {
  // Static because the dictionary refers to the array. Only id 22 is filled; 23 entries are
  // counted (22 + 1) and the last one closes the table.
  static MoxMsg_pelk table[24] = {};
  table[22] = {"OTHER", 0, 0, 8, 0, MOXMSG_REAL, 6};
  MoxPelkDict own;
  own.SetPelkDictionary(table, 23, 22);
  const std::string rec = Rec("$340~N|0|0^22|2.5$");
  MoxMsg m, other;
  ASSERT_EQ(m.AttachPelkDictionary(&own), 0);
  // Attaching the same dictionary again is allowed and returns 0.
  ASSERT_EQ(m.AttachPelkDictionary(&own), 0);
  ASSERT_EQ(Load(m, rec).code, 0);
  double d = 0;
  EXPECT_EQ(m.Get("OTHER", d).code, 0);
  EXPECT_EQ(d, 2.5);
  ASSERT_EQ(Load(other, rec).code, 0);
  // Only m uses the private names. The other message reads the same bytes through the process-wide
  // dictionary and finds id 22 under PRICE.
  EXPECT_EQ(other.Find("OTHER"), nullptr);
  EXPECT_NE(other.Find("PRICE"), nullptr);
  // Null takes the private dictionary away, and the loaded record is at once read with the
  // process-wide names again.
  ASSERT_EQ(m.AttachPelkDictionary(nullptr), 0);
  EXPECT_NE(m.Find("PRICE"), nullptr);
}

// The static functions work on the dictionary installed by the fixture and must agree with each
// other: name to entry, entry to id and back.
TEST_F(PelkRead, ProcessWideStatics) {
  MoxMsg_pelk* e = MoxMsg::Fname2Pelk("PRICE");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(MoxMsg::Pelk2Fid(e), 22);
  EXPECT_EQ(MoxMsg::Fid2Pelk(22), e);
  EXPECT_STREQ(MoxMsg::Fid2Mextra(215)->longName, "PAGE ROW 1");
  EXPECT_STREQ(MoxMsg::EnumIndex2Value(MoxMsg::Fid2Pelk(4), 2), "AMX");
  EXPECT_EQ(MoxMsg::EnumValue2Index(MoxMsg::Fid2Pelk(4), "AMX"), 2);
  EXPECT_EQ(MoxMsg::EnumValue2Index(MoxMsg::Fid2Pelk(4), "AMXY", 3), 2);
  EXPECT_EQ(MoxMsgP::GetGlobalPelkDictionary(), MoxMsgP::GetGlobalPelkDictionary());
  // The process-wide dictionary is already loaded, so reading into it is refused and the other
  // tests keep their fields.
  EXPECT_EQ(MoxMsg::ReadPelkDictionary(DataFile("appendix_a").c_str(), nullptr), 13);
}

// --- prices written back

struct PriceCase {
  double value;
  // The same codes the reader gives as a price's hint, so a price can be written back in its
  // original form.
  unsigned char code;
  const char* text;
};
// The code is converted to int because a stream would print an unsigned char as a character.
void PrintTo(const PriceCase& c, std::ostream* os) {
  *os << c.value << " code " << int(c.code);
}

class PelkPrices : public ::testing::TestWithParam<PriceCase> {};

TEST_P(PelkPrices, Formatted) {
  unsigned char out[64];
  EXPECT_TRUE(MoxMsg::FormatPelkPrice(GetParam().value, GetParam().code, out, sizeof out));
  EXPECT_STREQ(reinterpret_cast<char*>(out), GetParam().text);
}

// Codes 1 to 4 ask for halves to sixteenths, but only when the value fits: 12.375 is 12 3/8, while
// 12.4 times 8 is 99.2 and falls back to eight decimals. From 16 up the code less 16 is the number
// of decimals, so 25 gives nine. Code 127 writes "+0.0" whatever the value. With code 0 a whole
// number has no decimals, and 1e-12 becomes "0".
INSTANTIATE_TEST_SUITE_P(
    Codes, PelkPrices,
    ::testing::Values(PriceCase{12.375, 3, "12 3/8"}, PriceCase{12.4, 3, "12.40000000"},
                      PriceCase{12.0, 3, "12"}, PriceCase{-0.5, 1, "-0 1/2"},
                      PriceCase{1.5, 18, "1.50"}, PriceCase{7.25, 127, "+0.0"},
                      PriceCase{0.375, 3, "0 3/8"}, PriceCase{2.5, 0, "2.50000000"},
                      PriceCase{0.001, 17, "0.0"}, PriceCase{-0.001, 17, "-0.0"},
                      PriceCase{1e-12, 0, "0"}, PriceCase{0.05, 25, "0.050000000"},
                      PriceCase{3.0, 0, "3"}, PriceCase{1.0 / 3, 4, "0.33333333"},
                      PriceCase{INFINITY, 18, "INF"}));

TEST(PelkPriceText, NeverWritesPastOut) {
  unsigned char out[32];
  std::memset(out, 'z', sizeof out);
  // The text would need 304 characters. On failure out is left as an empty string, and the byte
  // just after the given size keeps its 'z'.
  EXPECT_FALSE(MoxMsg::FormatPelkPrice(1e300, 18, out, 16));
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[16], 'z');
  // "+0.0" has 4 characters, so 4 bytes leave no room for the null and 5 are just enough.
  EXPECT_FALSE(MoxMsg::FormatPelkPrice(1.0, 127, out, 4));
  EXPECT_TRUE(MoxMsg::FormatPelkPrice(1.0, 127, out, 5));
  std::vector<unsigned char> big(400);
  EXPECT_TRUE(MoxMsg::FormatPelkPrice(1e300, 18, big.data(), 400));
  // 1e300 has 301 digits; with the point and two decimals that makes 304.
  EXPECT_EQ(std::strlen(reinterpret_cast<char*>(big.data())), 304u);
  char text[8];
  // "123456.50" is 9 characters and too long for 8 bytes, while "12345.5" with its null fills them
  // exactly.
  EXPECT_FALSE(mox_fformat(text, sizeof text, 123456.5, 2));
  EXPECT_TRUE(mox_fformat(text, sizeof text, 12345.5, 1));
  EXPECT_STREQ(text, "12345.5");
  EXPECT_TRUE(mox_fformat_fcvt(text, sizeof text, 1.25, 12));  // decimals outside 0..9: 0
  EXPECT_STREQ(text, "1");
}

// --- a record cut at every byte

TEST_F(PelkRead, CutAtEveryByte) {
  // One record with most kinds of field: price, integer, string, two-piece update, enumeration,
  // binary, unknown id, repeat and date. Cutting it at each byte thus stops in the middle of each
  // kind.
  const std::string rec = Rec(
      "$340|AB~QZX|12|3^22|1.5^1|0^3|ABC^215|![2`AB![7`CD^4|1^-3|xyz^999|zz^215|![0`A![9b^"
      "16|14 DEC 2026$");
  MoxMsg::SetEnumExpansion(1);
  for (size_t k = 1; k <= rec.size(); ++k) {  // (length 0 means none given)
    SCOPED_TRACE(k);
    std::string cut = rec.substr(0, k);
    // Closing the prefix with an FS gets it past the frame check, so the field code has to deal
    // with the cut. The first prefix is left alone, as it is already a single FS.
    if (k > 1) cut.back() = '\x1C';  // each prefix closed with an FS
    MoxMsg m;
    Capture out;
    // A refusal is a valid outcome. There are no expected values here: what counts is that each
    // call returns and reads nothing beyond the exact-size copy made by Load.
    if (Load(m, cut).code != 0) continue;
    Walk(m);
    m.Find("TRADE_DATE");
    m.Find("NOPE");
    double d;
    m.Get("PRICE", d);
    // The walk without a cursor uses its own step, so it is run over each cut as well and has to
    // come to an end.
    for (unsigned char* p = m.First(); p; p = m.Next(p)) {
    }
  }
}

}  // namespace
