// Text forms: the name tables word for word, value texts of every primitive
// (capacities one too small included), texts from encoded data, and the
// parsers of reals, dates, times, date-times and IPv4 addresses.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "codec/tests/codec_test_util.h"
#include "codec/troxCodec.h"

namespace {

using namespace codec_test;

// The name lookups for message classes may return a null pointer, from which a std::string must
// not be built, so null is turned into a visible marker.
std::string OrNone(const char* s) { return s ? s : "<none>"; }

TEST(Names, TablesWordForWord) {
  std::string classes;
  // The range runs one past the named classes at both ends, so 0 and 9 show the null result.
  for (int c = 0; c <= 9; ++c) classes += OrNone(troxMsgClassName(uint8_t(c))) + ",";
  EXPECT_EQ(classes,
            "<none>,TROX_MC_REQUEST,TROX_MC_REFRESH,TROX_MC_STATUS,TROX_MC_UPDATE,TROX_MC_CLOSE,TROX_MC_ACK,"
            "TROX_MC_GENERIC,TROX_MC_POST,<none>,");

  std::string domains;
  // Numbers without a name answer with a fixed text and are skipped, so the expected string lists
  // exactly the named domains. A name added to or dropped from the table within 0 to 23 changes
  // that string.
  for (int d = 0; d <= 23; ++d) {
    const char* name = troxDomainTypeName(uint8_t(d));
    if (std::strcmp(name, "Unknown Domain Type") == 0) continue;
    domains += std::to_string(d) + "=" + name + ",";
    // The reverse lookup has to give back the number the name came from.
    EXPECT_EQ(troxDomainTypeFromName(name), d) << name;
  }
  EXPECT_EQ(domains,
            "1=TROX_DMT_LOGIN,4=TROX_DMT_SOURCE,5=TROX_DMT_DICTIONARY,6=TROX_DMT_MARKET_PRICE,"
            "7=TROX_DMT_MARKET_BY_ORDER,8=TROX_DMT_MARKET_BY_PRICE,9=TROX_DMT_MARKET_MAKER,"
            "10=TROX_DMT_SYMBOL_LIST,12=TROX_DMT_HISTORY,13=TROX_DMT_HEADLINE,14=TROX_DMT_STORY,"
            "15=TROX_DMT_REPLAYHEADLINE,16=TROX_DMT_REPLAYSTORY,17=TROX_DMT_TRANSACTION,22=TROX_DMT_YIELD_CURVE,");
  EXPECT_STREQ(troxDomainTypeName(255), "Unknown Domain Type");
  // The reverse lookup compares case exactly. A name it does not find, the empty one included,
  // gives 0, which is free for this because domain 0 has no name.
  EXPECT_EQ(troxDomainTypeFromName("TROX_DMT_SOURCE"), 4);
  EXPECT_EQ(troxDomainTypeFromName("TROX_DMT_source"), 0);
  EXPECT_EQ(troxDomainTypeFromName(""), 0);

  std::string streams;
  // The last value, 6, lies just past the named stream states and shows the fallback, which here
  // is the same for name and text.
  for (int s = 0; s <= 6; ++s)
    streams += std::string(troxStreamStateName(uint8_t(s))) + "/" + troxStreamStateText(uint8_t(s)) + ",";
  EXPECT_EQ(streams,
            "TROX_STREAM_UNSPECIFIED/Unspecified,TROX_STREAM_OPEN/Open,TROX_STREAM_NON_STREAMING/Non-streaming,"
            "TROX_STREAM_CLOSED_RECOVER/Closed, Recoverable,TROX_STREAM_CLOSED/Closed,"
            "TROX_STREAM_REDIRECTED/Redirected,Unknown Stream State/Unknown Stream State,");

  std::string data;
  for (int s = 0; s <= 3; ++s)
    data += std::string(troxDataStateName(uint8_t(s))) + "/" + troxDataStateText(uint8_t(s)) + ",";
  EXPECT_EQ(data,
            "TROX_DATA_NO_CHANGE/No Change,TROX_DATA_OK/Ok,TROX_DATA_SUSPECT/Suspect,"
            "Unknown Data State/Unknown Data State,");

  std::string codes;
  // Codes 17 and 18 are a gap inside the table and 24 lies past its end. All three get the
  // fallback name but an empty text, unlike the stream and data states, whose text repeats the
  // fallback.
  for (int c = 0; c <= 24; ++c)
    codes += std::to_string(c) + ":" + troxStateCodeName(uint8_t(c)) + "/" + troxStateCodeText(uint8_t(c)) + ",";
  EXPECT_EQ(codes,
            "0:TROX_SC_NONE/None,1:TROX_SC_NOT_FOUND/Not found,2:TROX_SC_TIMEOUT/Timeout,"
            "3:TROX_SC_NOT_ENTITLED/Not entitled,4:TROX_SC_INVALID_ARGUMENT/Invalid argument,"
            "5:TROX_SC_USAGE_ERROR/Usage error,6:TROX_SC_PREEMPTED/Preempted,"
            "7:TROX_SC_JIT_CONFLATION_STARTED/JIT conflation started,8:TROX_SC_REALTIME_RESUMED/Realtime resumed,"
            "9:TROX_SC_FAILOVER_STARTED/Failover started,10:TROX_SC_FAILOVER_COMPLETED/Failover completed,"
            "11:TROX_SC_GAP_DETECTED/Gap detected,12:TROX_SC_NO_RESOURCES/No resources,"
            "13:TROX_SC_TOO_MANY_ITEMS/Too many items,14:TROX_SC_ALREADY_OPEN/Already open,"
            "15:TROX_SC_SOURCE_UNKNOWN/Source unknown,16:TROX_SC_NOT_OPEN/Not open,"
            "17:Unknown State Code/,18:Unknown State Code/,19:TROX_SC_NON_UPDATING_ITEM/Non-updating item,"
            "20:TROX_SC_UNSUPPORTED_VIEW_TYPE/Unsupported view type,21:TROX_SC_INVALID_VIEW/Invalid view,"
            "22:TROX_SC_FULL_VIEW_PROVIDED/Full view provided,"
            "23:TROX_SC_UNABLE_TO_REQUEST_AS_BATCH/Unable to request as batch,24:Unknown State Code/,");

  std::string qos;
  // Both tables name the values 0 to 3, so 4 shows the two fallbacks, which differ from each
  // other.
  for (int v = 0; v <= 4; ++v)
    qos += std::string(troxQosTimelinessText(uint8_t(v))) + "/" + troxQosRateText(uint8_t(v)) + ",";
  EXPECT_EQ(qos,
            "Unspecified/Unspecified,Realtime/TickByTick,DelayedByUnknown/JustInTimeConflated,"
            "DelayedByTimeInfo/ConflatedByRateInfo,Unknown QosTimeliness/Unknown QosRate,");

  EXPECT_STREQ(troxDataTypeName(TROX_DT_REAL_8RB), "TROX_DT_REAL_8RB");
  EXPECT_STREQ(troxDataTypeName(TROX_DT_MSG), "TROX_DT_MSG");
  // An unknown data type gives a null pointer and no fallback text, so callers must check before
  // they print it.
  EXPECT_EQ(troxDataTypeName(255), nullptr);
  // Month names match in capitals only, and 0 means that no month was found. The date parser cases
  // below show the same rule.
  EXPECT_EQ(troxMonthFromName("MAR"), 3);
  EXPECT_EQ(troxMonthFromName("Mar"), 0);
}

// ---- writers ------------------------------------------------------------------------

// A text written into a buffer of the given capacity.
struct Written {
  // The writer's return code, kept as it came, so that tests can tell the failure codes apart.
  int ret;
  std::string text;
};
// Runs one writer on a fresh buffer. The pair's length goes in as the capacity and comes back as
// the text length without the terminator, so a text of n characters needs a capacity of n + 1.
template <typename F>
Written Write(uint32_t capacity, F write) {
  // At least one byte is allocated so that a capacity of 0 still comes with a valid pointer. The
  // '#' fill means that a zero found after the text was written by the writer and not left over.
  std::vector<char> area(capacity ? capacity : 1, '#');
  TroxBufferPair text = {capacity, area.data()};
  const int ret = write(&text);
  // On a negative code the buffer and its length are not looked at, and the text is reported as
  // empty.
  if (ret < 0) return {ret, ""};
  EXPECT_EQ(area[text.length], '\0');
  return {ret, std::string(area.data(), text.length)};
}

struct ValueCase {
  const char* label;
  uint8_t type;
  // Points to a constant that must outlive the test run and must have the C++ type that belongs to
  // the type number, as nothing checks the cast through void.
  const void* value;
  std::string text;
};
// GoogleTest finds this overload by the argument's namespace and prints the label in place of the
// raw bytes of the struct.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.label; }

// Integers are passed at 64 bits whatever their value, and the enum at 16 bits. A narrower
// variable here would make the writer read past it.
const int64_t kMinus5 = -5;
const uint64_t kMaxU = UINT64_MAX;
const double kDouble = -2.5;
const float kFloat = 0.25f;
const uint16_t kEnum = 300;
// The order is blank flag, hint, value. Hint 12 means hundredths, so value 5 is 0.05; hint 16
// means hundreds, so 12 is 1200; hint 25 means eighths, so 25 is 3 1/8; hint 30 means 256ths, so
// 513 is 2 1/256. The cases below refer to these by index, so new ones belong at the end.
const TroxReal kReals[] = {{0, 12, 5},  {0, 12, 123}, {0, 12, 12},  {0, 25, 25}, {0, 16, 12},
                           {0, 12, -125}, {0, 25, -25}, {0, 25, 16}, {0, 25, 1},  {1, 0, 0},
                           {0, 14, 0},  {0, 0, 1},    {0, 30, 513}};
const TroxDate kDate = {5, 3, 2010};
// A day of 0 is written as two spaces, which keeps the month in its column: with the separator the
// text starts with three spaces.
const TroxDate kNoDay = {0, 3, 2010};
// 30 February yields the text "Invalid date" with a return code of 0, so the writer does not
// report it as a failure.
const TroxDate kBadDate = {30, 2, 2010};
const TroxTime kTime = {10, 20, 30, 5};
// A time is blank when its fields hold the largest values of their widths, because 0 is a real
// hour, minute or second. A date, in contrast, is blank when it is all zeros.
const TroxTime kBlankTime = {255, 255, 255, 0xFFFF};
const TroxDateTime kDateTime = {{5, 3, 2010}, {10, 20, 30, 5}};
const TroxDateTime kBlankDateTime = {{0, 0, 0}, {255, 255, 255, 0xFFFF}};
// With a blank date the separating space is still written, so the text begins with a space.
const TroxDateTime kTimeOnly = {{0, 0, 0}, {10, 20, 30, 5}};
// Timeliness 3 and rate 3 are the two kinds that refer to the extra numbers, here 100 and 500,
// which the text prints at its end.
const TroxQos kQos = {3, 3, 1, 100, 500};
// The pair carries its own length, 11 for this text, and it must be kept in step by hand. The cast
// is needed because the pair holds a non-const pointer; the literal itself must not be written to.
const TroxState kState = {1, 1, 0, {11, const_cast<char*>("All is well")}};
const TroxBufferPair kAbc = {3, const_cast<char*>("abc")};

class ValueText : public ::testing::TestWithParam<ValueCase> {};

// Each text is written with ample room first, then into a buffer that just fits it and into one a
// byte shorter. For "-5" these are capacities 3 and 2: the first succeeds, the second fails as the
// terminator has no place.
TEST_P(ValueText, ExactCapacityAndOneTooSmall) {
  const ValueCase& c = GetParam();
  auto write = [&c](TroxBufferPair* t) { return troxPrimitiveToText(c.value, c.type, t); };
  const Written w = Write(128, write);
  ASSERT_EQ(w.ret, 0);
  EXPECT_EQ(w.text, c.text);
  if (c.type == TROX_DT_FLOAT || c.type == TROX_DT_DOUBLE) return;  // precision follows the capacity
  EXPECT_EQ(Write(uint32_t(c.text.size() + 1), write).text, c.text);
  // For a blank value the text is empty, so this asks for a capacity of 0, which must fail as
  // well.
  EXPECT_EQ(Write(uint32_t(c.text.size()), write).ret, TROX_RET_FAILURE);
}

INSTANTIATE_TEST_SUITE_P(
    Primitives, ValueText,
    ::testing::Values(
        ValueCase{"int", TROX_DT_INT, &kMinus5, "-5"}, ValueCase{"uint", TROX_DT_UINT, &kMaxU, "18446744073709551615"},
        ValueCase{"float", TROX_DT_FLOAT, &kFloat, "0.25"}, ValueCase{"double", TROX_DT_DOUBLE, &kDouble, "-2.5"},
        ValueCase{"enum", TROX_DT_ENUM, &kEnum, "300"},
        ValueCase{"real 0.05", TROX_DT_REAL, &kReals[0], "0.05"},
        ValueCase{"real 1.23", TROX_DT_REAL, &kReals[1], "1.23"},
        ValueCase{"real 0.12", TROX_DT_REAL, &kReals[2], "0.12"},
        ValueCase{"real 3 1/8", TROX_DT_REAL, &kReals[3], "3 1/8"},
        ValueCase{"real hint 16", TROX_DT_REAL, &kReals[4], "1200"},
        ValueCase{"real negative", TROX_DT_REAL, &kReals[5], "-1.25"},
        ValueCase{"real negative fraction", TROX_DT_REAL, &kReals[6], "-3 1/8"},
        ValueCase{"real whole fraction", TROX_DT_REAL, &kReals[7], "2"},
        ValueCase{"real numerator only", TROX_DT_REAL, &kReals[8], "1/8"},
        ValueCase{"real blank", TROX_DT_REAL, &kReals[9], ""},
        ValueCase{"real zero", TROX_DT_REAL, &kReals[10], "0"},
        ValueCase{"real hint 0", TROX_DT_REAL, &kReals[11], "0.00000000000001"},
        ValueCase{"real 1/256", TROX_DT_REAL, &kReals[12], "2 1/256"},
        ValueCase{"date", TROX_DT_DATE, &kDate, "05 MAR 2010"},
        ValueCase{"date without day", TROX_DT_DATE, &kNoDay, "   MAR 2010"},
        ValueCase{"invalid date", TROX_DT_DATE, &kBadDate, "Invalid date"},
        ValueCase{"time", TROX_DT_TIME, &kTime, "10:20:30:005"},
        ValueCase{"blank time", TROX_DT_TIME, &kBlankTime, ""},
        ValueCase{"datetime", TROX_DT_DATETIME, &kDateTime, "05 MAR 2010 10:20:30:005"},
        ValueCase{"blank datetime", TROX_DT_DATETIME, &kBlankDateTime, ""},
        ValueCase{"time only datetime", TROX_DT_DATETIME, &kTimeOnly, " 10:20:30:005"},
        ValueCase{"qos", TROX_DT_QOS, &kQos, "Qos: DelayedByTimeInfo/ConflatedByRateInfo/Dynamic - timeInfo: 100 - rateInfo: 500"},
        ValueCase{"state", TROX_DT_STATE, &kState, "State: Open/Ok/None - text: \"All is well\""},
        ValueCase{"string", TROX_DT_ASCII_STRING, &kAbc, "abc"}));

TEST(TextWriters, TypesAndEncodedData) {
  // Types without a text form.
  EXPECT_EQ(Write(16, [](TroxBufferPair* t) { return troxPrimitiveToText(&kMinus5, TROX_DT_INT_1, t); }).ret, -1);
  // The type argument tells the writer what the pointer refers to, and a type that is no date or
  // time is turned away with a code of its own.
  EXPECT_EQ(Write(16, [](TroxBufferPair* t) { return troxDateTimeToText(t, TROX_DT_INT, &kDateTime); }).ret,
            TROX_RET_UNSUPPORTED_TYPE);
  // An empty text needs room for its terminator.
  EXPECT_EQ(Write(0, [](TroxBufferPair* t) { return troxRealToText(t, &kReals[9]); }).ret, -1);

  struct Case {
    uint8_t type;
    Bytes data;
    int ret;
    const char* text;
  };
  // An empty time and an all-zero date are blank. Two time bytes, 0A 14, give 10:20 with seconds
  // and milliseconds 0. The byte FB is sign-extended to -5. In 0C 7B the first byte is the hint 12
  // and the second the value 123, hence 1.23. Three bytes are too few for a float, four too few
  // for a double, and three too many for an enum, which is reported as truncated too.
  const Case cases[] = {
      {TROX_DT_TIME, {}, TROX_RET_BLANK, ""},
      {TROX_DT_DATE, {0, 0, 0, 0}, TROX_RET_BLANK, ""},
      {TROX_DT_TIME, {0x0A, 0x14}, 0, "10:20:00:000"},
      {TROX_DT_INT, {0xFB}, 0, "-5"},
      {TROX_DT_REAL, {0x0C, 0x7B}, 0, "1.23"},
      {TROX_DT_FLOAT, {0, 0, 0}, TROX_RET_TRUNCATED, ""},
      {TROX_DT_DOUBLE, {0, 0, 0, 0}, TROX_RET_TRUNCATED, ""},
      {TROX_DT_ENUM, {1, 2, 3}, TROX_RET_TRUNCATED, ""},
      {TROX_DT_STATE, {0x09, 0x00, 0x02, 0x6F, 0x6B}, 0, "State: Open/Ok/None - text: \"ok\""},
  };
  for (const Case& c : cases) {
    // A new decoder per case keeps the position and the levels of one case from reaching the next.
    Decoder dec(c.data);
    const Written w = Write(64, [&](TroxBufferPair* t) { return troxEncodedPrimitiveToText(&dec.it, c.type, t); });
    EXPECT_EQ(w.ret, c.ret) << int(c.type);
    EXPECT_EQ(w.text, c.text) << int(c.type);
  }
}

// ---- parsers ------------------------------------------------------------------------

struct ParseCase {
  const char* text;
  const char* want;  // the parsed value as text, or the failure code
};
// The quotes make empty texts and trailing spaces visible in the test output.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

// The length leaves out the terminator, and the pair points at the caller's characters without
// copying them, so the string must outlive the parse.
TroxBufferPair TextPair(const char* s) { return TroxBufferPair{uint32_t(std::strlen(s)), const_cast<char*>(s)}; }

class RealParse : public ::testing::TestWithParam<ParseCase> {};
TEST_P(RealParse, Value) {
  TroxBufferPair t = TextPair(GetParam().text);
  TroxReal r{};
  const int ret = troxTextToReal(&r, &t);
  // A failure code, a blank and a value with its hint are folded into one string, so that a single
  // comparison covers all three. The hint is part of it because equal numbers can have different
  // forms, such as 1200h14 and 12h16.
  const std::string got = ret < 0 ? std::to_string(ret)
                          : r.isBlank ? "blank"
                                      : std::to_string(r.value) + "h" + std::to_string(r.hint);
  EXPECT_EQ(got, GetParam().want);
}
// Trailing zeros move into the hint: "1200" becomes 12 with hint 16. The hint stops at 21, ten
// million, so "100000000" stays 10 with hint 21. A space after the digits stops this, so "1200 "
// keeps 1200 with hint 14. "3 1/8" becomes 3 * 8 + 1 = 25 eighths, while "1/3" fails for want of a
// hint for thirds. Decimals beyond the fourteenth are dropped, and twenty nines do not fit 64
// bits.
INSTANTIATE_TEST_SUITE_P(Texts, RealParse,
                         ::testing::Values(ParseCase{"1200", "12h16"}, ParseCase{"-1.25", "-125h12"},
                                           ParseCase{"3 1/8", "25h25"}, ParseCase{"1/3", "-29"},
                                           ParseCase{"+0", "blank"}, ParseCase{"", "blank"},
                                           ParseCase{"0.05", "5h12"}, ParseCase{"  42", "42h14"},
                                           ParseCase{"0", "0h14"}, ParseCase{"7/256", "7h30"},
                                           ParseCase{"100000000", "10h21"}, ParseCase{"12 ", "12h14"}, ParseCase{"1200 ", "1200h14"},
                                           ParseCase{"1.234567890123456789", "123456789012345h0"},
                                           ParseCase{"12a", "-29"}, ParseCase{"3 1/", "-29"},
                                           ParseCase{"99999999999999999999", "-29"}));

TEST(TextParsers, Double) {
  TroxBufferPair t = TextPair("-1.25");
  double d = 0;
  ASSERT_EQ(troxTextToDouble(&d, &t), 0);
  // -1.25 has an exact binary form, so comparing without a tolerance is right here.
  EXPECT_EQ(d, -1.25);
}

class DateParse : public ::testing::TestWithParam<ParseCase> {};
TEST_P(DateParse, Value) {
  TroxBufferPair t = TextPair(GetParam().text);
  // Starting from zeros makes fields that the parser leaves alone show up as 0 in the result.
  TroxDate d{};
  const int ret = troxTextToDate(&d, &t);
  const std::string got = ret < 0 ? std::to_string(ret)
                                  : std::to_string(d.day) + "." + std::to_string(d.month) + "." + std::to_string(d.year);
  EXPECT_EQ(got, GetParam().want);
}
// A text with slashes is read as month, day, year, unless a year of four digits comes first. A
// year of two digits counts from 1900, so 10 gives 1910. A month word that is not one of the
// capital abbreviations gives month 0 without a failure. A lone "7" succeeds with an all-zero
// date, whereas "12/25" fails.
INSTANTIATE_TEST_SUITE_P(
    Texts, DateParse,
    ::testing::Values(ParseCase{"12/25/10", "25.12.1910"}, ParseCase{"2010/12/25", "25.12.2010"},
                      ParseCase{"25 DEC 2010", "25.12.2010"}, ParseCase{"25 Dec 2010", "25.0.2010"},
                      ParseCase{"12 25 2010", "25.12.2010"}, ParseCase{"", "-29"},
                      // A long word is read with a bound, never past its buffer; it
                      // names no month, and the year after it is still read.
                      ParseCase{"25 DECEMBERDECEMBERDECEMBERDECEMBERDECEMBERDECEMBER 2010", "25.0.2010"},
                      ParseCase{"25 DECEMBER 2010", "25.0.2010"}, ParseCase{"25 DECE 2010", "25.0.2010"},
                      ParseCase{"5 MAR 2010", "5.3.2010"}, ParseCase{"12/25", "-29"}, ParseCase{"7", "0.0.0"}));

class TimeParse : public ::testing::TestWithParam<ParseCase> {};
TEST_P(TimeParse, Value) {
  TroxBufferPair t = TextPair(GetParam().text);
  TroxTime v{};
  const int ret = troxTextToTime(&v, &t);
  const std::string got = ret < 0 ? std::to_string(ret)
                                  : std::to_string(v.hour) + ":" + std::to_string(v.minute) + ":" +
                                        std::to_string(v.second) + "." + std::to_string(v.millisecond);
  EXPECT_EQ(got, GetParam().want);
}
// Hour and minute are required, and seconds and milliseconds default to 0. The last part is read
// as a whole number of milliseconds, so "005" is 5. Colons and spaces both separate.
INSTANTIATE_TEST_SUITE_P(Texts, TimeParse,
                         ::testing::Values(ParseCase{"10:20:30:005", "10:20:30.5"}, ParseCase{"10:20", "10:20:0.0"},
                                           ParseCase{"10 20 30", "10:20:30.0"}, ParseCase{"10", "-29"},
                                           ParseCase{"", "-29"}));

class DateTimeParse : public ::testing::TestWithParam<ParseCase> {};
TEST_P(DateTimeParse, Value) {
  TroxBufferPair t = TextPair(GetParam().text);
  TroxDateTime v{};
  const int ret = troxTextToDateTime(&v, &t);
  const std::string got =
      ret < 0 ? std::to_string(ret)
              : std::to_string(v.date.day) + "." + std::to_string(v.date.month) + "." + std::to_string(v.date.year) +
                    " " + std::to_string(v.time.hour) + ":" + std::to_string(v.time.minute) + ":" +
                    std::to_string(v.time.second) + "." + std::to_string(v.time.millisecond);
  EXPECT_EQ(got, GetParam().want);
}
// The date forms from above are followed by a time with colons or spaces. The parser has to find
// where the date ends even if its month word is unknown: "05 MARCH 2010 10:20:30:5" loses its
// month but keeps its time. A date without a time fails.
INSTANTIATE_TEST_SUITE_P(
    Texts, DateTimeParse,
    ::testing::Values(ParseCase{"05 MAR 2010 10:20:30:005", "5.3.2010 10:20:30.5"},
                      ParseCase{"12/25/2010 10:20:30:5", "25.12.2010 10:20:30.5"},
                      ParseCase{"12/25/10 10 20", "25.12.1910 10:20:0.0"},
                      ParseCase{"2010/12/25 1:2:3", "25.12.2010 1:2:3.0"},
                      ParseCase{"05 MAR 2010 10 20 30", "5.3.2010 10:20:30.0"}, ParseCase{"", "-29"},
                      ParseCase{"05 MARCH 2010 10:20:30:5", "5.0.2010 10:20:30.5"},
                      ParseCase{"05 MARCHMARCHMARCHMARCH 2010 10 20", "5.0.2010 10:20:0.0"},
                      ParseCase{"12/25", "-29"}));

TEST(TextParsers, IPv4) {
  struct Case {
    const char* text;
    int ret;
    uint32_t address;
  };
  const Case cases[] = {{"10.1.2.3", 0, 0x0A010203},   {"255.255.255.255", 0, 0xFFFFFFFF}, {"10.0.0.256", -1, 0},
                        {"10.1.2", -1, 0},             {"10.1.2.3.4", -1, 0},              {"10.1.2.3 ", -1, 0},
                        {"10..2.3", -1, 0},            {"", -1, 0},                        {"0010.1.2.3", -1, 0}};
  for (const Case& c : cases) {
    uint32_t a = 0;
    EXPECT_EQ(troxIPv4FromText(c.text, &a), c.ret) << c.text;
    // The address is compared for successful parses only; what a failed one leaves in the output
    // is not fixed by this test.
    if (c.ret == 0) {
      EXPECT_EQ(a, c.address) << c.text;
    }
  }
  // The longest address has 15 characters, which with the terminator fills the 16 bytes exactly.
  // The writer takes no capacity, so the caller must provide this much.
  char text[16];
  // The return value is the text length without the terminator.
  EXPECT_EQ(troxIPv4ToText(0x0A010203, text), 8);
  EXPECT_STREQ(text, "10.1.2.3");
  EXPECT_EQ(troxIPv4ToText(0xFFFFFFFF, text), 15);
  EXPECT_STREQ(text, "255.255.255.255");
}

TEST(Version, TheTransportLibraryTexts) {
  TroxCodecVersionInfo info{};
  troxQueryCodecLibraryVersion(&info);
  // The leading space belongs to the text, and so it does in the two texts below.
  EXPECT_STREQ(info.productVersion, " PACKAGE dalm7.2.1.L1");
  EXPECT_STREQ(info.internalVersion, " VERSION trox1.4.5.F19");
  EXPECT_STREQ(info.productDate, " Tue Apr 24 13:55:37 CST 2012");
}

}  // namespace
