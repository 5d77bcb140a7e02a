// Pelkline fields converted into KForm record fields by the template cache
// generator, and its text helpers for prices, times and dates.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "msg/cache/MoxCacheView.h"
#include "msg/cache/tests/tcg_helpers.h"

using namespace tcgtest;

namespace {

// --- prices

struct PriceCase {
  std::string text;
  // Passed separately from the text, so that a case can end the reading early: "12.345" with
  // length 4 is read as 12.3.
  unsigned char length;
  double value;
  // For a fraction, the power of two in its denominator: 3/4 gives 2 and 1/8 gives 3. For
  // decimals, 16 plus their count: 12.345 gives 19 and nine decimals give 25. Ten decimals or a
  // denominator such as 10 give 0, though the value itself is still read.
  unsigned char hint;
};
// Google Test calls this to show the parameter of a failing case. The length is printed too
// because the same text occurs with several lengths, and the cast keeps it from being printed as a
// character.
void PrintTo(const PriceCase& c, std::ostream* os) {
  *os << "\"" << c.text << "\"/" << int(c.length);
}

class PelkPrice : public ::testing::TestWithParam<PriceCase> {};

TEST_P(PelkPrice, ValueAndHint) {
  const PriceCase& c = GetParam();
  // The text without a NUL: nothing past length may be read.
  std::vector<char> text(c.text.begin(), c.text.end());
  // Neither start value is expected by a case, so an output left unset shows up, even for the
  // empty text, which must give 0 and 0.
  double value = -1;
  unsigned char hint = 99;
  ParsePelkPrice(text.data(), c.length, value, hint);
  // NaN is unequal to itself, so it needs its own check.
  if (std::isnan(c.value))
    EXPECT_TRUE(std::isnan(value));
  else
    EXPECT_DOUBLE_EQ(value, c.value);
  EXPECT_EQ(int(hint), int(c.hint));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PelkPrice,
    ::testing::Values(PriceCase{"12 3/4", 6, 12.75, 2}, PriceCase{"12.345", 6, 12.345, 19},
                      PriceCase{"99 1/2", 6, 99.5, 1}, PriceCase{"-7 1/8", 6, -7.125, 3},
                      PriceCase{"+3", 2, 3, 0}, PriceCase{"1/256", 5, 1, 8},
                      PriceCase{"5 3/10", 6, 5.3, 0}, PriceCase{"0.123456789", 11, 0.123456789, 25},
                      PriceCase{"1.1234567890", 12, 1.123456789, 0},
                      // Read within length: the rest of the text is not seen.
                      PriceCase{"12.345", 4, 12.3, 17}, PriceCase{"12 3/4", 2, 12, 0},
                      // Another notation: the whole text (within length) as a number.
                      PriceCase{"\t5", 2, 5, 0}, PriceCase{"\t5", 1, 0, 0},
                      PriceCase{"nan", 3, NAN, 0}, PriceCase{"", 0, 0, 0},
                      // Reading stops at a later character.
                      PriceCase{"7x9", 3, 7, 0}));

// --- times

struct TimeCase {
  std::string text;
  // Decides whether a five-character time gets its seconds: 09:30 stays as it is for 6 and becomes
  // 09:30:00 for 7 and 10.
  uint32_t slot;
  int result;
  std::string out;  // the text afterwards
};
void PrintTo(const TimeCase& c, std::ostream* os) { *os << "\"" << c.text << "\"/" << c.slot; }

class PelkTime : public ::testing::TestWithParam<TimeCase> {};

// The helper may point p at the buffer and change length, so the text is read back through both
// after the call. A refused time returns 1 and keeps its text. Blank digits pass only when all are
// blank: "  :  " is accepted, " 9:30" is not.
TEST_P(PelkTime, CheckAndLengthen) {
  const TimeCase& c = GetParam();
  std::vector<char> text(c.text.begin(), c.text.end());
  std::vector<char> buffer(9, 'z');  // exactly the 9 bytes the helper may use
  const char* p = text.data();
  int length = static_cast<int>(text.size());
  EXPECT_EQ(check_pelk_time(length, c.slot, p, buffer.data()), c.result);
  EXPECT_EQ(std::string(p, size_t(length)), c.out);
  // When nothing was lengthened, p still points at the input and the buffer need not hold
  // anything. When it was, the 8 characters must be followed by a NUL in the ninth byte.
  if (p == buffer.data()) {
    EXPECT_EQ(buffer[8], '\0');
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PelkTime,
    ::testing::Values(TimeCase{"09:30", 10, 0, "09:30:00"}, TimeCase{"09:30", 6, 0, "09:30"},
                      TimeCase{"09:30", 7, 0, "09:30:00"}, TimeCase{"  :  ", 10, 0, "  :  :  "},
                      TimeCase{"09:30:15", 10, 0, "09:30:15"},
                      TimeCase{"  :  :  ", 10, 0, "  :  :  "}, TimeCase{"9:30", 10, 1, "9:30"},
                      TimeCase{"09-30", 10, 1, "09-30"}, TimeCase{" 9:30", 10, 1, " 9:30"},
                      TimeCase{"09:3x", 10, 1, "09:3x"}, TimeCase{"09:30:1", 10, 1, "09:30:1"},
                      TimeCase{"09:30-15", 10, 1, "09:30-15"}, TimeCase{"", 10, 1, ""}));

// --- dates

struct DateCase {
  std::string text;
  int result;
  const char* out;  // null: out unchanged
};
void PrintTo(const DateCase& c, std::ostream* os) { *os << "\"" << c.text << "\""; }

class PelkDate : public ::testing::TestWithParam<DateCase> {};

// A result of 1 must leave out untouched, which the "unset!!" text makes visible. The 9 bytes hold
// a date such as 01/05/09 and its NUL. The separators may be blanks or dashes, the month must be
// in capitals, and day 00 is accepted while 32 is not.
TEST_P(PelkDate, Convert) {
  const DateCase& c = GetParam();
  std::vector<char> text(c.text.begin(), c.text.end());
  char out[9] = "unset!!";
  EXPECT_EQ(MoxTCG::ConvertPelkDate(out, text.data(), uint32_t(text.size())), c.result);
  EXPECT_STREQ(out, c.out ? c.out : "unset!!");
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PelkDate,
    ::testing::Values(DateCase{"05 JAN 2009", 0, "01/05/09"}, DateCase{"31 DEC 1999", 0, "12/31/99"},
                      DateCase{"00 OCT 2010", 0, "10/00/10"}, DateCase{"05-JUN-2009", 0, "06/05/09"},
                      DateCase{"05 JNA 2009", 1, nullptr}, DateCase{"05 Jan 2009", 1, nullptr},
                      DateCase{"32 JAN 2009", 1, nullptr}, DateCase{"41 JAN 2009", 1, nullptr},
                      DateCase{"5  JAN 2009", 1, nullptr}, DateCase{"05 JAN 20X9", 1, nullptr},
                      DateCase{"05 JAN 200", 1, nullptr}, DateCase{"", 1, nullptr}));

// --- one field into a cached record

std::vector<uint8_t> Real8(double d, int hint = -1) {
  std::vector<uint8_t> v(8);
  MoxMsg::SetF64(reinterpret_cast<char*>(v.data()), d);
  // 0 is a real hint and adds a ninth byte; only a negative value leaves it out. Real8(12, 0) is
  // therefore 9 bytes long and Real8(12) is 8.
  if (hint >= 0) v.push_back(static_cast<uint8_t>(hint));
  return v;
}
std::vector<uint8_t> Real4(float f) {
  std::vector<uint8_t> v(4);
  MoxMsg::SetF32(reinterpret_cast<char*>(v.data()), f);
  return v;
}

struct ConvCase {
  const char* name;
  // Appended to a 316 header with sequence number 0. A value such as ![10`abcde is a partial
  // update that puts its text at offset 10.
  std::string fields;       // "^id|value..." of a 316 update
  const char* target;       // KForm field looked at
  std::vector<uint8_t> slot;  // its slot afterwards, hint included
  const char* trace;        // expected in the log ("" none)
  // Independent of the slot: the time 9:30 is reported as not converted and yet written as it
  // came, while the enum sent to VOLB is reported and leaves the slot at 0.
  bool fails;               // the field "can't be converted"
  // When false, a date is handled as plain text and cut to 8 characters: 05 JAN 2009 becomes "05
  // JAN 2".
  bool dateConversion;
  // Chooses between the enum's text and its number: 3 is stored as THREE or as 3. An index without
  // text keeps its number even when this is true.
  bool expandEnum;
};
void PrintTo(const ConvCase& c, std::ostream* os) { *os << c.name; }

class FieldConversion : public ::testing::TestWithParam<ConvCase> {};

TEST_P(FieldConversion, SlotAndTraces) {
  const ConvCase& c = GetParam();
  Options o;
  o.dateConversion = c.dateConversion;
  o.expandEnum = c.expandEnum;
  TcgCache t(o);
  ASSERT_EQ(t.activated.code, 0);
  MoxCacheMsg h;
  t.Store("RSF.SVC.IBM", h);
  Pelk p("$316|XX~IBM|0" + c.fields + "$");
  ASSERT_EQ(p.result.code, 0);
  // The update returns 0 even when its field is refused; the refusal shows only in the log, which
  // is why the log is searched below.
  EXPECT_EQ(t.tcg->UpdatePelkAsKForm(&h, &p.msg, nullptr).code, 0);
  EXPECT_EQ(t.Slot(h, c.target, true), c.slot);
  const std::string log = t.file.Text();
  if (*c.trace) {
    EXPECT_NE(log.find(c.trace), std::string::npos) << log;
  }
  EXPECT_EQ(log.find("can't be converted to QUOR KForm field") != std::string::npos, c.fails) << log;
  EXPECT_TRUE(cachetest::NoUpdateState(t.cache));
}

// The field name is left off so that one text serves the cases for several fields.
const char* const kLoss = "Loss of data precision during conversion\nfield=";

// Integers too wide for their field keep the low bytes and leave a trace: 300 is 0x012C and stores
// 0x2C. 40000 is 0x9C40, which fits two bytes but not a signed INT, so it is traced as well. A
// price going into a UINT loses its fraction, 12 3/4 becoming 12. A partial update is cut at the
// field's end: offset 10 plus 5 bytes passes 12, so only "ab" is stored. At offset 12 nothing
// would fit, and the field is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, FieldConversion,
    ::testing::Values(
        ConvCase{"TextIntoOneByteUint", "^1|300", "VOLB", Bytes({0x2C}), kLoss, false, true, true},
        ConvCase{"TextIntoOneByteUintFits", "^1|255", "VOLB", Bytes({0xFF}), "", false, true, true},
        ConvCase{"TextIntoTwoByteInt", "^12|-200", "CHG", Bytes({0xFF, 0x38}), "", false, true,
                 true},
        ConvCase{"TextIntoTwoByteIntLoss", "^12|40000", "CHG", Bytes({0x9C, 0x40}), kLoss, false,
                 true, true},
        ConvCase{"PriceIntoGrocery", "^2|99 1/2", "PRICE", Real8(99.5, 1), "", false, true, true},
        ConvCase{"PriceIntoFourByteReal", "^18|1.5", "REAL4", Real4(1.5f), "", false, true, true},
        ConvCase{"PriceTruncatedIntoUint", "^21|12 3/4", "LASTVOL", Bytes({0, 0, 0, 12}), "",
                 false, true, true},
        ConvCase{"TextIntoReal", "^22|2.25", "REAL8", Real8(2.25), "", false, true, true},
        ConvCase{"IntegerIntoReal", "^19|12", "REAL8", Real8(12), "", false, true, true},
        ConvCase{"IntegerIntoUint", "^13|70000", "LASTVOL", Bytes({0, 1, 0x11, 0x70}), "", false,
                 true, true},
        ConvCase{"IntegerIntoText", "^20|123", "NOTE", Text("123", 12), "", false, true, true},
        ConvCase{"DateConverted", "^3|05 JAN 2009", "TRDDATE", Text("01/05/09", 10), "", false,
                 true, true},
        ConvCase{"DateWrongMonthKept", "^3|05 JNA 2009", "TRDDATE", Text("05 JNA 2", 10),
                 "Could not convert Pelkline date\ninto KForm for field TRDDATE.", false, true,
                 true},
        ConvCase{"DateWithoutConversion", "^3|05 JAN 2009", "TRDDATE", Text("05 JAN 2", 10),
                 "Trim down string P_DATE since\nlength(11) > fsize(8).\nfield=TRDDATE", false,
                 false, true},
        ConvCase{"AlphanumericDate", "^16|05 FEB 2010", "TRDDATE", Text("02/05/10", 10), "",
                 false, true, true},
        ConvCase{"AlphanumericDateRefused", "^16|5 FEB 2010", "TRDDATE", Text("5 FEB 20", 10),
                 "Could not convert Pelkline alphanumeric\ninto KForm date for field TRDDATE.",
                 false, true, true},
        ConvCase{"TimeLengthened", "^4|09:30", "TRDTIME", Text("09:30:00", 12), "", false, true,
                 true},
        ConvCase{"BlankTime", "^4|  :  ", "TRDTIME", Text("  :  :  ", 12), "", false, true, true},
        ConvCase{"ShortTimeRefusedButWritten", "^4|9:30", "TRDTIME", Text("9:30", 12), "", true,
                 true, true},
        ConvCase{"TimeIntoFiveBytes", "^15|09:30", "SHORTTIME", Text("09:30", 7), "", false, true,
                 true},
        ConvCase{"EnumExpanded", "^5|3", "STATUS", Text("THREE", 20), "", false, true, true},
        ConvCase{"EnumNegativeKept", "^5|-1", "STATUS", Text("-1", 20),
                 "Could not expand enumerated index\nfor field (STATUS)\nInvalid index or "
                 "enumerate data already expanded.",
                 false, true, true},
        ConvCase{"EnumWithoutText", "^5|2", "STATUS", Text("2", 20),
                 "Could not expand enumerated index(2)\nfor field STATUS", false, true, true},
        ConvCase{"EnumNotExpanded", "^5|3", "STATUS", Text("3", 20), "", false, true, false},
        ConvCase{"EnumIntoUintRefused", "^23|2", "VOLB", Bytes({0}), "", true, true, true},
        ConvCase{"PartialCut", "^6|![10`abcde", "HEADLINE", Text(std::string(10, '\0') + "ab", 12),
                 "Trim down partial update since\nfield's offset(10) + length(5) not within\nQUOR "
                 "data dictionary field size(12)",
                 false, true, true},
        ConvCase{"PartialWithoutBytes", "^6|![5`", "HEADLINE", Text("", 12), "", false, true,
                 true},
        ConvCase{"PartialPastTheEnd", "^6|![12`ab", "HEADLINE", Text("", 12),
                 "Field's offset(12) not within\nQUOR data dictionary field size - 1(11)", true,
                 true, true},
        ConvCase{"OpaqueCut", "^14|ABCDEFGH", "RAW", Text("ABCDEF", 6),
                 "Trim down opaque P_BLOB since\nlength(8) > fsize(6).\nfield=RAW", false, true,
                 true},
        ConvCase{"NegativeFieldId", "^-5|neg", "NOTE", Text("neg", 12), "", false, true, true},
        ConvCase{"UnmappedField", "^17|x", "NOTE", Text("", 12),
                 "Could not map Pelkline fid 17 to QUOR\nField Name=P_UNMAPPED, "
                 "Subject=RSF.SVC.IBM",
                 false, true, true}),
    [](const ::testing::TestParamInfo<ConvCase>& i) { return std::string(i.param.name); });

// --- ripple

TEST(TcgRipple, UpdatesMoveOldValuesAlongCorrectionsDoNot) {
  TcgCache t;
  MoxCacheMsg h;
  t.Store("RSF.SVC.IBM", h);
  // Sends one BID value in a message of the given type. A failing ASSERT leaves only this lambda,
  // so the steps after the call still run.
  auto apply = [&](const std::string& type, const std::string& value) {
    Pelk p("$" + type + "|XX~IBM|0^7|" + value + "$");
    ASSERT_EQ(p.result.code, 0);
    EXPECT_EQ(t.tcg->UpdatePelkAsKForm(&h, &p.msg, nullptr).code, 0);
  };
  apply("316", "10");
  apply("316", "11");
  apply("316", "12");
  EXPECT_EQ(t.Slot(h, "BID", true), Real8(12, 0));
  EXPECT_EQ(t.Slot(h, "BID_1", true), Real8(11, 0));
  EXPECT_EQ(t.Slot(h, "BID_2", true), Real8(10, 0));
  apply("317", "13");  // a correction replaces, it does not ripple
  // Only BID changes. The 12 it held is overwritten and never reaches BID_1, which still has 11
  // from the last ripple.
  EXPECT_EQ(t.Slot(h, "BID", true), Real8(13, 0));
  EXPECT_EQ(t.Slot(h, "BID_1", true), Real8(11, 0));
  EXPECT_EQ(t.Slot(h, "BID_2", true), Real8(10, 0));
  apply("312", "14");  // a closing run ripples
  // BID_1 takes the corrected 13, the value BID held just before, and not the 12 that the
  // correction replaced.
  EXPECT_EQ(t.Slot(h, "BID_1", true), Real8(13, 0));
}

// --- the buffer side of single fields

TEST(TcgFieldBuffer, TwoPelklineFieldsOfOneKFormFieldAreWrittenOnceWithTheSecondValue) {
  TcgCache t;
  MoxCacheMsg h;
  t.Store("RSF.SVC.IBM", h);
  t.Buffer(200);
  Pelk p("$316|XX~IBM|0^1|5^10|7$");
  ASSERT_EQ(t.tcg->UpdatePelkAsKForm(&h, &p.msg, nullptr).code, 0);
  // Pelkline fields 1 and 10 both map to VOLB. The second value replaces the first in the place
  // already written, so the buffer has a single entry with 7 and not two entries in a row.
  EXPECT_EQ(t.Written(), Framed(1, 1234, 0, {Entry(10, Bytes({7}))}));
  EXPECT_EQ(t.Slot(h, "VOLB"), Bytes({7}));
}

TEST(TcgFieldBuffer, ValuesTakeTheirKFormWidths) {
  TcgCache t;
  MoxCacheMsg h;
  t.Store("RSF.SVC.IBM", h);
  t.Buffer(400);
  // A grocery price (8 bytes and its hint, padded), a time lengthened to 10
  // bytes, a partial KForm field from text (offset 0, whole length), a
  // partial update of it (offset and cut length), a text shorter than its
  // field (zeros after it).
  Pelk p("$316|XX~IBM|0^2|99 1/2^4|09:30^11|hi$");
  ASSERT_EQ(t.tcg->UpdatePelkAsKForm(&h, &p.msg, nullptr).code, 0);
  // The time takes 10 bytes in the buffer, although its slot in the cached image is 12 bytes wide.
  EXPECT_EQ(t.Written(), Framed(1, 1234, 0,
                                {Entry(12, Real8(99.5, 1)), Entry(14, Text("09:30:00", 10)),
                                 Entry(17, Text("hi", 12))}));

  t.Buffer(400);
  Pelk q("$316|XX~IBM|0^6|headline text$");
  ASSERT_EQ(t.tcg->UpdatePelkAsKForm(&h, &q.msg, nullptr).code, 0);
  // HEADLINE is a partial KForm field, so two bytes of offset and two of length stand between its
  // id and its text, even for a whole value. The 13 characters sent are cut to the field's 12.
  std::vector<uint8_t> want = {0xC0, 16, 0, 0, 0, 12};
  for (uint8_t b : Text("headline tex", 12)) want.push_back(b);
  EXPECT_EQ(Fields(t.Written()), want);

  t.Buffer(400);
  Pelk r("$316|XX~IBM|0^6|![10`abcde$");
  ASSERT_EQ(t.tcg->UpdatePelkAsKForm(&h, &r.msg, nullptr).code, 0);
  // Only 2 of the 5 bytes fit behind offset 10, and the length written is the cut one.
  EXPECT_EQ(Fields(t.Written()), Bytes({0xC0, 16, 0, 10, 0, 2, 'a', 'b'}));
  // The first ten characters remain from the update before, and "ex" at offsets 10 and 11 becomes
  // "ab".
  EXPECT_EQ(t.Slot(h, "HEADLINE"), Text("headline tab", 12));
}

TEST(TcgFieldBuffer, PartialOfAWholeFieldWithoutImageNeedsAPlaceOfThisUpdate) {
  TcgCache t;
  t.Buffer(200);
  // NOTE is not a partial KForm field: a partial update alone cannot be
  // shown without the cached value; after a whole value it edits that one.
  Pelk alone("$316|XX~IBM|0^11|![2`xy$");
  EXPECT_EQ(t.tcg->ConvertWithPelk("RSF.SVC.IBM", &alone.msg, t.Record(1234), nullptr).code, 0);
  // 24 bytes of header and 2 closing bytes: the field was left out entirely, although the
  // conversion returned 0.
  EXPECT_EQ(t.Written().size(), 24u + 2);
  EXPECT_NE(t.file.Text().find("Could not expand partail update to full roll\nfield=NOTE, "
                               "Subject=RSF.SVC.IBM"),
            std::string::npos);
  t.Buffer(200);
  Pelk after("$316|XX~IBM|0^11|abcdef^11|![2`xy$");
  EXPECT_EQ(t.tcg->ConvertWithPelk("RSF.SVC.IBM", &after.msg, t.Record(1234), nullptr).code, 0);
  // The partial update edits the value that this same message has already put in the buffer: "xy"
  // at offset 2 turns abcdef into abxyef. There is still one entry.
  EXPECT_EQ(Fields(t.Written()), Entry(17, Text("abxyef", 12)));
}

TEST(TcgFieldBuffer, ChangesMessageAndMarks) {
  Options o;
  o.marks = true;
  o.delta = true;
  TcgCache t(o);
  // Set in addition to the two options above, before the first item is stored.
  t.cache.SetSetDeltaFids(1);
  MoxCacheMsg h;
  t.Store("RSF.SVC.IBM", h);
  MoxMsg changes;
  Pelk p("$316|XX~IBM|0^1|5^20|abc$");
  ASSERT_EQ(t.tcg->UpdatePelkAsKForm(&h, &p.msg, &changes).code, 0);
  EXPECT_EQ(cachetest::ChangesText(changes), "VOLB=1 NOTE=1");
  EXPECT_EQ(t.Mark(h, "VOLB"), 0x80);
  EXPECT_EQ(t.Mark(h, "NOTE"), 0x80);
  // PRICE was not in the update, so it stays unmarked.
  EXPECT_EQ(t.Mark(h, "PRICE"), 0);
  // The same values again: no change, no mark.
  MoxCacheView all;
  // Clears the marks of the first update; otherwise a mark of 0 below could not be told apart from
  // one left over.
  ASSERT_EQ(h.ClearDeltas(&all).code, 0);
  MoxMsg again;
  ASSERT_EQ(t.tcg->UpdatePelkAsKForm(&h, &p.msg, &again).code, 0);
  // Unchanged fields are still listed, with 0 in place of 1, so a field's presence in the changes
  // message does not mean that its value changed.
  EXPECT_EQ(cachetest::ChangesText(again), "VOLB=0 NOTE=0");
  EXPECT_EQ(t.Mark(h, "VOLB"), 0);
  EXPECT_EQ(t.Mark(h, "NOTE"), 0);
}

}  // namespace
