// Fail-safe validation of Pelkline buffers: record headers by type, field
// framing, field ids against the dictionary and the syntax of the values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msg/MoxMsgValidate.h"
#include "msg/tests/validate_util.h"

using namespace validate_test;

namespace {

// Feeds Pelkline records to the validator and checks the result code together with the exact
// sequence of reports. A case's text is turned into bytes by Pelk, validated against PelkDict at
// the case's level, and a Recorder collects each error and warning while giving the case's answer
// back to the validator. The three case lists follow the levels of checking: record headers, field
// ids and lengths, then the syntax of values. The last test calls the fid and data helpers
// directly, with bounds that the full validation would not normally give them.
struct PelkCase {
  const char* name;
  const char* text;  // $ FS, ~ GS, ^ RS, | US, ! ESC
  // Each level adds checks to those below it: 1 covers headers and framing, 2 adds field ids and
  // data lengths against the dictionary, 3 adds the syntax of values.
  MoxMsg_validate_level level;
  // What the Recorder returns to the validator: with 0 it carries on after a warning, with 1 it
  // stops there and reports an error.
  unsigned char answer;
  // 0 when the record passes, 16 when validation went on after a warning, 15 when an error ended
  // it. An unknown fid is the exception: it is reported, yet the code stays 0.
  int32_t code;
  std::vector<Call> calls;
};
// The level is printed too, since some cases share a text and differ only in level.
void PrintTo(const PelkCase& c, std::ostream* os) { *os << c.name << " level " << c.level; }

class PelkBuffers : public ::testing::TestWithParam<PelkCase> {};

TEST_P(PelkBuffers, ReportInOrder) {
  const PelkCase& c = GetParam();
  const Bytes bytes = Pelk(c.text);
  // A vector of just these bytes, without a NUL after them, so the validator has to rely on the
  // size it is given.
  std::vector<char> b(bytes.begin(), bytes.end());  // exactly the record
  // An empty vector may return a null pointer from data(). Reserving a byte gives the "Empty" case
  // a real pointer, so it tests size 0 and not a null buffer; for the other cases this does
  // nothing.
  b.reserve(1);
  Recorder r(c.answer);
  ValidateDetail d;
  MoxErr e = ValidatePelkBuffer(b.data(), static_cast<uint32_t>(b.size()), c.level, &r, &d,
                                &PelkDict());
  // The family is 3 even when the code is 0, so it is checked for passing records as well.
  EXPECT_EQ(e.family, 3);
  EXPECT_EQ(e.code, c.code);
  // Compares texts, positions and order, so an extra, missing or swapped report fails the case.
  EXPECT_EQ(r.calls, c.calls);
}

const char* const kTypeText =
    ". The correct type must be 4, 312, 316, 317, 318 or 340.";
// The type is shown as it was read, which may be empty: a lone FS gives "()".
std::string TypeError(const std::string& shown) {
  return "Pelk: Unknown Pelk message type (" + shown + ")" + kTypeText;
}
const char* const kHours = "Pelk: Pelk TIME hours value (24) is not between 00 and 23.";
// The two stop texts differ only in their last word: this one follows a warning about a value,
// kStopRecord one about the tag or an unknown fid. They are compared exactly, so they cannot be
// merged.
const char* const kStopValue = "Pelk: Result of warning is not zero, stop validate.";
const char* const kStopRecord = "Pelk: Result of warning is not zero, stop validation.";
const char* const kNoNumerator = "Pelk: Pelk PRICE does not contain numerator.";

// Where a report has three numbers, the first is an offset into the buffer and the last is the
// buffer's size or 0. In "$316~Q~$" the second GS, at offset 6 of 8 bytes, stands where a field's
// RS should be. Missing separators end with 15 even when the answer is 0, while a bad tag or RTL
// gives a warning and 16. TagStopped repeats TagOfThree with answer 1, which adds the stop error
// and turns 16 into 15. An RTL too big for 32 bits is held at 2147483647 and then fails the 65535
// limit.
INSTANTIATE_TEST_SUITE_P(
    Headers, PelkBuffers,
    ::testing::Values(
        PelkCase{"Type912", "$912~Q^6|1$", 3, 0, 0, {}},
        PelkCase{"Empty", "", 1, 0, 15, {E("Pelk: Invalid buffer size (0).")}},
        PelkCase{"FormANoRs", "$316~Q~$", 1, 0, 15,
                 {E("Pelk: Unable to locate <RS> for field.", 6, 0, 8)}},
        PelkCase{"FormBNoListUs", "$318~Q$", 1, 0, 15,
                 {E("Pelk: Unable to locate <US> for field list no.", 6, 0, 7)}},
        PelkCase{"FormBNoRtlUs", "$318~Q|1^$", 1, 0, 15,
                 {E("Pelk: Unable to locate <US> for rtl.", 8, 0, 10)}},
        PelkCase{"FormCNoListRs", "$4AB|X$", 1, 0, 15,
                 {E("Pelk: Unable to locate <RS> for field list no.", 6, 0, 7)}},
        PelkCase{"FieldEndsAtGs", "$316~Q^6|1~$", 1, 0, 15,
                 {E("Pelk: Pelk field does not start with <RS>.", 10, 0, 12)}},
        PelkCase{"Type319", "$319~Q$", 1, 0, 15, {E(TypeError("319"))}},
        PelkCase{"TypeBeforeFinalFsOnly", "$31$", 1, 0, 15, {E(TypeError("31"))}},
        PelkCase{"OnlyFs", "$", 1, 0, 15, {E(TypeError(""))}},
        PelkCase{"NoFinalFs", "$316~Q", 1, 0, 15,
                 {E("Pelk: Pelk buffer does not end with <FS>.", 5, 0, 6)}},
        PelkCase{"NoGs", "$316^6|1$", 1, 0, 15,
                 {E("Pelk: Unable to locate <GS> for header name.", 4, 0, 9)}},
        PelkCase{"TagOfThree", "$316|ABC~Q$", 1, 0, 16,
                 {W("Pelk: Pelk TAG length (3) exceed limitation (2)", 7, 0, 11)}},
        PelkCase{"TagStopped", "$316|ABC~Q$", 1, 1, 15,
                 {W("Pelk: Pelk TAG length (3) exceed limitation (2)", 7, 0, 11),
                  E(kStopRecord)}},
        PelkCase{"TagByte", "$316|\x01~Q$", 1, 0, 16,
                 {W("Pelk: Pelk TAG value (1) is not between 0x20 and 0x7F.", 5, 0, 9)}},
        PelkCase{"RtlRange", "$318~Q|12|70000$", 1, 0, 16,
                 {W("Pelk: Pelk RTL (70000) is not between 0 and 65535.", 10, 0, 0)}},
        PelkCase{"RtlSaturates", "$316~Q|99999999999$", 1, 0, 16,
                 {W("Pelk: Pelk RTL (2147483647) is not between 0 and 65535.", 7, 0, 0)}},
        PelkCase{"RtlDigit", "$316~Q|1a$", 1, 0, 16,
                 {W("Pelk: Pelk RTL value (a) is not digit.", 8, 0, 0)}},
        PelkCase{"FieldListDigit", "$318~Q|1x|2^6|1$", 1, 0, 16,
                 {W("Pelk: Pelk field list no. value (x) is not digit.", 8, 0, 16)}},
        PelkCase{"Form318NoRs", "$318~Q|1|2~$", 1, 0, 15,
                 {E("Pelk: Unable to locate <RS> for field.", 10, 0, 12)}},
        PelkCase{"Form340", "$340~Q^x|1|2^6|1$", 3, 0, 0, {}},
        PelkCase{"FormC", "$4AB|X^12^6|1$", 3, 0, 0, {}},
        PelkCase{"FormCNoUs", "$4AB^X$", 1, 0, 15,
                 {E("Pelk: Unable to locate <US> for sub type.", 6, 0, 7)}},
        PelkCase{"FidNoUs", "$316~Q^6$", 1, 0, 15,
                 {E("Pelk: Pelk fid does not end with <US>.", 8, 0, 9)}}));

// Fid 99 is not in the dictionary: with answer 0 the record still passes, with answer 1 it ends in
// 15. An oversized fid is held at 2147483647 and then handled as unknown. At level 1 neither fid
// 99 nor the time 24:00 is reported. "12:300" is 6 bytes against a dictionary size of 5, so its
// length alone is reported at level 2. FidDigitStopped has a stop text of its own, without the
// "of" that the shared constants contain.
INSTANTIATE_TEST_SUITE_P(
    Fields, PelkBuffers,
    ::testing::Values(
        PelkCase{"UnknownFidStillValid", "$316~Q^99|x$", 2, 0, 0,
                 {W("Pelk: Pelk fid (99) does not exist in dictionary.")}},
        PelkCase{"UnknownFidStopped", "$316~Q^99|x$", 2, 1, 15,
                 {W("Pelk: Pelk fid (99) does not exist in dictionary."), E(kStopRecord)}},
        PelkCase{"FidSaturates", "$316~Q^99999999999|1$", 2, 0, 0,
                 {W("Pelk: Pelk fid (2147483647) does not exist in dictionary.")}},
        PelkCase{"FidDigitStopped", "$316~Q^1a|1$", 2, 1, 15,
                 {W("Pelk: Pelk fid value (a) is not digit.", 8, 0, 12),
                  E("Pelk: Result warning is not zero, stop validate.")}},
        PelkCase{"FidsNotCheckedAtLevel1", "$316~Q^99|x^18|24:00$", 1, 0, 0, {}},
        PelkCase{"Length", "$316~Q^18|12:300$", 2, 0, 16,
                 {W("Pelk: Data length (6) exceeded dictionary size (5).", 10, 0, 17)}}));

// At level 2 24:00 passes, at level 3 its hour is refused. Some texts show a code in place of the
// character: 'x' in a year appears as 120, '1' in an opaque value as hex 31. Days are checked
// against the month, with 29 for February 2000 and 28 for 2001. In a partial, "![14`" sets the
// offset, so three bytes reach 17 and pass the size of 16; "![3b" repeats the preceding character
// and is an error where there is none. A UTF-8 escape may open a partial but not follow its bytes.
INSTANTIATE_TEST_SUITE_P(
    Values, PelkBuffers,
    ::testing::Values(
        PelkCase{"Time2400", "$316~Q^18|24:00$", 3, 0, 16, {W(kHours, 10, 0, 0)}},
        PelkCase{"Time2400Level2", "$316~Q^18|24:00$", 2, 0, 0, {}},
        PelkCase{"Time2400Stopped", "$316~Q^18|24:00$", 3, 1, 15,
                 {W(kHours, 10, 0, 0), E(kStopValue)}},
        PelkCase{"Time1200", "$316~Q^18|1200$", 3, 0, 16,
                 {W("Pelk: Incorrect Pelk TIME format. The correct format must be HH:MM.", 10, 0,
                    0)}},
        PelkCase{"TimeDigit", "$316~Q^18|1a:00$", 3, 0, 16,
                 {W("Pelk: Pelk TIME value (a) is not digit.", 11, 0, 16)}},
        PelkCase{"TimeMinutes", "$316~Q^18|12:60$", 3, 0, 16,
                 {W("Pelk: Pelk TIME minutes value (60) is not between 00 and 59.", 10, 0, 0)}},
        PelkCase{"SecondsFormat", "$316~Q^5|12:34$", 3, 0, 16,
                 {W("Pelk: Incorrect Pelk TIME_SECONDS format. The correct format must be "
                    "HH:MM:SS.",
                    9, 0, 15)}},
        PelkCase{"SecondsDigit", "$316~Q^5|12:3x:00$", 3, 0, 16,
                 {W("Pelk: Pelk TIME_SECONDS value (x) is not digit.", 13, 0, 18)}},
        PelkCase{"SecondsHours", "$316~Q^5|25:00:00$", 3, 0, 16,
                 {W("Pelk: Pelk TIME_SECONDS hours value (25) is not between 00 and 23.", 9, 0,
                    18)}},
        PelkCase{"SecondsMinutes", "$316~Q^5|23:61:00$", 3, 0, 16,
                 {W("Pelk: Pelk TIME_SECONDS minutes value (61) is not between 00 and 59.", 9, 0,
                    18)}},
        PelkCase{"DateFormat", "$316~Q^16|1 JAN 2000$", 3, 0, 16,
                 {W("Pelk: Incorrect Pelk DATE format. The correct format must be DD MMM YYYY.",
                    10, 0, 21)}},
        PelkCase{"Date31Apr", "$316~Q^16|31 APR 2000$", 3, 0, 16,
                 {W("Pelk: Pelk DATE value (31) of month (30 days) is not between 1 and 30", 10, 0,
                    0)}},
        PelkCase{"Date30Feb2000", "$316~Q^16|30 FEB 2000$", 3, 0, 16,
                 {W("Pelk: Pelk DATE value (30) of FEB (29 days) is not between 1 and 29", 10, 0,
                    0)}},
        PelkCase{"PriceDigit", "$316~Q^6|1x$", 3, 0, 16,
                 {W("Pelk: Pelk PRICE value (x) is not digit.", 10, 0, 12)}},
        PelkCase{"PriceNumerator", "$316~Q^6|12 x/4$", 3, 0, 16,
                 {W("Pelk: Pelk PRICE numerator value (x) is not digit.", 12, 0, 0)}},
        PelkCase{"PriceEndsInSlash", "$316~Q^6|1 3/$", 3, 0, 16, {W(kNoNumerator, 12, 0, 0)}},
        PelkCase{"Seconds60", "$316~Q^5|12:34:60$", 3, 0, 16,
                 {W("Pelk: Pelk TIME_SECONDS seconds value (60) is not between 00 and 59.", 9, 0,
                    18)}},
        PelkCase{"Date29Feb2001", "$316~Q^16|29 FEB 2001$", 3, 0, 16,
                 {W("Pelk: Pelk DATE value (29) of FEB (28 days) is not between 1 and 28", 10, 0,
                    0)}},
        PelkCase{"Date29Feb2000", "$316~Q^16|29 FEB 2000$", 3, 0, 0, {}},
        PelkCase{"Date00Jan2000", "$316~Q^16|00 JAN 2000$", 3, 0, 16,
                 {W("Pelk: Pelk DATE value (0) of month (31 days) is not between 1 and 31", 10, 0,
                    0)}},
        PelkCase{"DateMonth", "$316~Q^16|01 Jan 2000$", 3, 0, 16,
                 {W("Pelk: Pelk DATE month value (Jan) is not between JAN and DEC", 13, 0, 0)}},
        PelkCase{"DateDigit", "$316~Q^16|01 JAN 20x0$", 3, 0, 16,
                 {W("Pelk: Pelk DATE value (120) is not digit.", 19, 0, 22)}},
        PelkCase{"PriceSlashAfterBlank", "$316~Q^6|12 /4$", 3, 0, 16,
                 {W(kNoNumerator, 12, 0, 15)}},
        PelkCase{"PriceEndsInPoint", "$316~Q^6|12.$", 3, 0, 16, {W(kNoNumerator, 11, 0, 0)}},
        PelkCase{"PriceFraction", "$316~Q^6|-12 3/4$", 3, 0, 0, {}},
        PelkCase{"PriceDenominator", "$316~Q^6|1 3/x$", 3, 0, 16,
                 {W("Pelk: Pelk PRICE denominator value (x) is not digit.", 13, 0, 0)}},
        PelkCase{"IntTrailingX", "$316~Q^1|-12x$", 3, 0, 16,
                 {W("Pelk: Pelk INTEGER value (x) is not digit.", 12, 0, 14)}},
        PelkCase{"IntInnerMinus", "$316~Q^1|1-2$", 3, 0, 16,
                 {W("Pelk: Pelk INTEGER value (-) is not digit.", 10, 0, 13)}},
        PelkCase{"Opaque", "$316~Q^-3|@a1$", 3, 0, 16,
                 {W("Pelk: Pelk OPAQUE value (31) is not between 0x40 and 0x7F.", 12, 0, 14)}},
        PelkCase{"EnumNotDigit", "$316~Q^4|1x$", 3, 0, 16,
                 {W("Pelk: Pelk ENUMERATED index value (x) is not digit.", 10, 0, 12),
                  W("Pelk: Unable to convert enum index string (1x) to enum index value.", 9, 0,
                    12)}},
        PelkCase{"EnumMissing", "$316~Q^4|7$", 3, 0, 16,
                 {W("Pelk: Pelk ENUMERATED index (7) not found in dictionary.", 9, 0, 11)}},
        PelkCase{"PartialOffset", "$316~Q^3|![20`ab$", 3, 0, 16,
                 {W("Pelk: Partial offset (20) exceeded dictionary size (16).", 13, 0, 17)}},
        PelkCase{"PartialData", "$316~Q^3|![14`abc$", 3, 0, 16,
                 {W("Pelk: Partial data (17) exceeded dictionary size (16).", 17, 0, 18)}},
        PelkCase{"PartialRepeat", "$316~Q^3|![2`a![3b$", 3, 0, 0, {}},
        PelkCase{"RepeatWithoutCharacter", "$316~Q^3|![3b$", 3, 0, 15,
                 {E("Pelk: Partial has no character to repeat.", 12, 0, 14)}},
        PelkCase{"PartialNotDigit", "$316~Q^3|![2x$", 3, 0, 16,
                 {W("Pelk: Partial offset or repeat length value (x) is not digit", 12, 0, 14)}},
        PelkCase{"Utf8AfterPartialBytes", "$316~Q^3|![1`a!%0$", 3, 0, 15,
                 {E("Pelk: UTF8 escape sequence found in wrong position.", 14, 0, 18)}},
        PelkCase{"Utf8AtPartialStart", "$316~Q^3|![1`!%0ab$", 3, 0, 0, {}}));

// The framing checks of the helpers, and a dictionary type the value checks
// do not know.
TEST(PelkHelpers, FramingAndType) {
  // Offsets used below: RS at 6, the fid digit at 7, US at 8, the value at 9 and the final FS at
  // 10, 11 bytes in all.
  Bytes text = Pelk("$316~Q^6|1$");
  char* b = reinterpret_cast<char*>(text.data());
  const uint32_t size = static_cast<uint32_t>(text.size());
  Recorder r;
  // Starts at -1, which is not in the text, so the 6 checked below must have been parsed from it.
  int32_t fid = -1;
  // Starts at the US, so the check for a leading RS fails.
  EXPECT_EQ(ValidatePelkFid(b, b + 8, b + 8, size, &r, nullptr, fid).code, 15);
  // Starts correctly but ends on the value byte at 9, so the check for a closing US fails.
  EXPECT_EQ(ValidatePelkFid(b, b + 6, b + 9, size, &r, nullptr, fid).code, 15);
  EXPECT_EQ(ValidatePelkFid(b, b + 6, b + 8, size, &r, nullptr, fid).code, 0);
  EXPECT_EQ(fid, 6);
  MoxMsg_pelk boolean = {"FLAG", 0, 0, 4, 0, MOXMSG_BOOLEAN, 5};
  // Starts at the fid digit, one byte before the US, and is refused before the type matters.
  EXPECT_EQ(ValidatePelkData(b, b + 7, b + 10, size, 3, &r, nullptr, &boolean, nullptr, nullptr)
                .code,
            15);
  // Ends on the value byte, which is no separator.
  EXPECT_EQ(ValidatePelkData(b, b + 8, b + 9, size, 3, &r, nullptr, &boolean, nullptr, nullptr)
                .code,
            15);
  // Correct bounds, with the record's final FS accepted as the end of the data. Only now is the
  // type reached, and since the value checks do not handle it, the result is a warning and 16, not
  // an error.
  EXPECT_EQ(ValidatePelkData(b, b + 8, b + 10, size, 3, &r, nullptr, &boolean, nullptr, nullptr)
                .code,
            16);
  // One Recorder served all the calls, so their reports stand here in call order; the successful
  // fid call added none.
  EXPECT_EQ(r.calls, (std::vector<Call>{
                         E("Pelk: Pelk fid does not start with <RS>."),
                         E("Pelk: Pelk fid does not end with <US>."),
                         E("Pelk: Pelk data does not start with <US>.", 7, 0, 11),
                         E("Pelk: Pelk data does not end with <RS>.", 9, 0, 11),
                         W("Pelk: Pelk type (4) mismatched with dictionary", 9, 0, 11),
                     }));
}

}  // namespace
