// One field converted into its Pelkline field: the value text written after
// RS id US, the slot of the cached image, and the changes message, for each
// pair of value type and target type with the date, time, enumeration,
// 6-bit text and blank rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "mox/MoxCfile.h"
#include "msg/cache/MoxCacheView.h"
#include "msg/cache/MoxRCG.h"
#include "msg/cache/tests/cache_helpers.h"
#include "msg/cache/tests/rcg_helpers.h"

using namespace rcgtest;
using cachetest::ChangesText;
using cachetest::Hex;

namespace {

const char* const kSubject = "X.SVC.IBM";

template <typename T>
std::string Host(T v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

struct ConvCase {
  const char* label;
  MoxMsg_type type;
  std::string value;  // host bytes
  uint16_t hint;      // a 2-byte UINT hint for STRING values, a 1-byte one otherwise
  bool hasHint;
  int16_t target;
  const char* text;  // the value text after RS id US; null: nothing written
  const char* slot;  // hex of the slot afterwards (value and the byte after it)
  const char* changes;
};
void PrintTo(const ConvCase& k, std::ostream* os) { *os << k.label; }

// A cache holding the first image of kSubject, with time conversion on.
struct Converter {
  explicit Converter(bool delta = false) : c(false, false, 4000, delta) {
    MoxCfile file;
    file.AddChild("DO_TIME_CONVERSION", "true");
    c.rcg->ReadCfile(&file, nullptr);
    MoxMsg m;
    KForm::Of(5).Int(kLast, 100).Real(kBid, 1.5).Text(kName, "IBM", 12).Into(m);
    c.cache.Insert(kSubject, &m, &h);
  }
  char* Slot(int16_t pelkId) {
    MoxCacheField f(&h);
    for (uint32_t at = f.First(); at == 0; at = f.Next())
      if (f.Fid()->pelkId == pelkId) return f.Value();
    return nullptr;
  }
  // Converts one value in an update message (code 316); returns the text
  // after the header.
  std::string Convert(MoxField& value, int16_t pelkId, MoxMsg* changes, int msgType = 1) {
    MoxCacheFid* target = c.PelkField(pelkId);
    target->updateValue = Slot(pelkId);
    const int code = c.rcg->InitializePelkBuffer(kSubject, msgType, 0, 0);
    char* start = c.rcg->outPtr;
    c.rcg->UpdateOneKForm(kSubject, &h, nullptr, nullptr, target, value, c.KFormField(kWide),
                          changes, code, c.rcg->outPtr, 0);
    target->updateValue = nullptr;
    h.ClearUpdateLists();
    return Show(start, size_t(c.rcg->outPtr - start));
  }
  RcgCache c;
  MoxCacheMsg h;
};

class RcgConvert : public ::testing::TestWithParam<ConvCase> {};

TEST_P(RcgConvert, ValueTextSlotAndChange) {
  const ConvCase& k = GetParam();
  Converter v;
  ASSERT_NE(nullptr, v.h.Item());
  const uint8_t hint1 = static_cast<uint8_t>(k.hint);
  const uint16_t hint2 = k.hint;
  const bool text = k.type == MOXMSG_STRING;
  MoxField value("X", k.type, static_cast<uint32_t>(k.value.size()), k.value.data(),
                 k.hasHint ? MOXMSG_UINT : MOXMSG_NODATA, k.hasHint ? (text ? 2 : 1) : 0,
                 k.hasHint ? (text ? static_cast<const void*>(&hint2) : &hint1) : nullptr);
  MoxMsg changes;
  const std::string out = v.Convert(value, k.target, &changes);
  EXPECT_EQ(k.text ? "^" + std::to_string(k.target) + "|" + k.text : std::string(), out);
  MoxCacheFid* target = v.c.PelkField(k.target);
  const uint8_t* slot = reinterpret_cast<const uint8_t*>(v.Slot(k.target));
  EXPECT_EQ(k.slot, Hex(std::vector<uint8_t>(slot, slot + target->size + target->hintSize)));
  EXPECT_EQ(k.changes, ChangesText(changes));
  EXPECT_TRUE(v.c.GuardIntact());
}

const char* const kZeros12 = "00 00 00 00 00 00 00 00 00 00 00 00";

INSTANTIATE_TEST_SUITE_P(
    Pairs, RcgConvert,
    ::testing::Values(
        // Dates (hint 256) become DD MON YYYY.
        ConvCase{"date_2digit_year", MOXMSG_STRING, "03/15/07", 256, true, pTradeDate,
                 "15 MAR 2007", "31 35 20 4d 41 52 20 32 30 30 37", "X=1"},
        ConvCase{"date_4digit_year", MOXMSG_STRING, "12/31/1999", 256, true, pTradeDate,
                 "31 DEC 1999", "33 31 20 44 45 43 20 31 39 39 39", "X=1"},
        ConvCase{"date_year_85", MOXMSG_STRING, "03/15/85", 256, true, pTradeDate, "15 MAR 1985",
                 "31 35 20 4d 41 52 20 31 39 38 35", "X=1"},
        ConvCase{"date_month_13_unchanged", MOXMSG_STRING, "13/01/07", 256, true, pTradeDate,
                 "13/01/07", "31 33 2f 30 31 2f 30 37 00 00 00", "X=1"},
        ConvCase{"date_without_hint_unchanged", MOXMSG_STRING, "03/15/07", 0, false, pTradeDate,
                 "03/15/07", "30 33 2f 31 35 2f 30 37 00 00 00", "X=1"},
        // Times (hint 257) fitted to the field's format.
        ConvCase{"time_into_259", MOXMSG_STRING, "09:30:15", 257, true, pTime, "09:30",
                 "30 39 3a 33 30 00 00 00", "X=1"},
        ConvCase{"time_into_260", MOXMSG_STRING, "09:30", 257, true, pTimeS, "09:30:00",
                 "30 39 3a 33 30 3a 30 30", "X=1"},
        // Texts into numbers.
        ConvCase{"empty_string_into_int", MOXMSG_STRING, "", 0, false, pLast, "+0",
                 "00 00 00 00 7f", "X=1"},
        ConvCase{"string_into_int", MOXMSG_STRING, std::string("123\0", 4), 0, false, pLast, "123",
                 "00 00 00 7b 00", "X=1"},
        ConvCase{"string_into_int8", MOXMSG_STRING, "-2", 0, false, pBig, "-2",
                 "ff ff ff ff ff ff ff fe 00", "X=1"},
        ConvCase{"string_into_real", MOXMSG_STRING, "2.5", 0, false, pBid, "2.50000000",
                 "40 04 00 00 00 00 00 00 00", "X=1"},
        ConvCase{"empty_string_into_real", MOXMSG_STRING, "", 0, false, pBid, "+0.0",
                 "00 00 00 00 00 00 00 00 7f", "X=1"},
        // Reals into texts and numbers.
        ConvCase{"real_1_5_into_string", MOXMSG_REAL, Host(1.5), 0, false, pName, "1.5",
                 "31 2e 35 00 00 00 00 00 00 00 00 00", "X=1"},
        ConvCase{"real_2_0_into_string", MOXMSG_REAL, Host(2.0), 0, false, pName, "2",
                 "32 00 4d 00 00 00 00 00 00 00 00 00", "X=1"},
        ConvCase{"real_with_hint_into_plain_string", MOXMSG_REAL, Host(1.5), 3, true, pName, "1.5",
                 "31 2e 35 00 00 00 00 00 00 00 00 00", "X=1"},
        ConvCase{"blank_real_into_string", MOXMSG_REAL, Host(1.5), 127, true, pName, "",
                 "00 42 4d 00 00 00 00 00 00 00 00 00", "X=1"},
        ConvCase{"real_fraction_into_real", MOXMSG_REAL, Host(12.375), 3, true, pBid, "12 3/8",
                 "40 28 c0 00 00 00 00 00 03", "X=1"},
        ConvCase{"same_real_unchanged_without_delta", MOXMSG_REAL, Host(1.5), 0, false, pBid,
                 "1.50000000", "3f f8 00 00 00 00 00 00 00", "X=1"},
        ConvCase{"nan_into_int4", MOXMSG_REAL, Host(std::nan("")), 0, false, pLast, "2147483647",
                 "7f ff ff ff 00", "X=1"},
        ConvCase{"nan_into_int8", MOXMSG_REAL, Host(std::nan("")), 0, false, pBig,
                 "9223372036854775807", "7f ff ff ff ff ff ff ff 00", "X=1"},
        ConvCase{"real_truncated_into_int", MOXMSG_REAL, Host(-2.75), 0, false, pLast, "-2",
                 "ff ff ff fe 00", "X=1"},
        ConvCase{"blank_real_into_int", MOXMSG_REAL, Host(2.5), 127, true, pLast, "+0",
                 "00 00 00 02 7f", "X=1"},
        ConvCase{"float_into_real", MOXMSG_REAL, Host(0.25f), 0, false, pBid, "0.25000000",
                 "3f d0 00 00 00 00 00 00 00", "X=1"},
        // Integers.
        ConvCase{"int_into_string", MOXMSG_INT, Host(int32_t(-5)), 0, false, pName, "-5",
                 "2d 35 00 00 00 00 00 00 00 00 00 00", "X=1"},
        ConvCase{"short_into_real", MOXMSG_INT, Host(int16_t(7)), 0, false, pBid, "7",
                 "40 1c 00 00 00 00 00 00 00", "X=1"},
        ConvCase{"blank_int_into_int", MOXMSG_INT, Host(int32_t(7)), 127, true, pLast, "+0",
                 "00 00 00 07 7f", "X=1"},
        ConvCase{"byte_into_int8", MOXMSG_INT, Host(int8_t(-1)), 0, false, pBig, "-1",
                 "ff ff ff ff ff ff ff ff 00", "X=1"},
        ConvCase{"uint_over_int4", MOXMSG_UINT, Host(uint32_t(3000000000u)), 0, false, pLast,
                 "-1294967296", "b2 d0 5e 00 00", "X=1"},
        ConvCase{"uint_into_int8", MOXMSG_UINT, Host(uint32_t(3000000000u)), 0, false, pBig,
                 "3000000000", "00 00 00 00 b2 d0 5e 00 00", "X=1"},
        ConvCase{"boolean_into_string", MOXMSG_BOOLEAN, Host(uint8_t(1)), 0, false, pName, "1",
                 "31 00 4d 00 00 00 00 00 00 00 00 00", "X=1"},
        ConvCase{"blank_uint_into_string", MOXMSG_UINT, Host(uint16_t(9)), 127, true, pName, "",
                 "00 42 4d 00 00 00 00 00 00 00 00 00", "X=1"},
        // 6-bit text for opaque fields: 10 bytes need 14 characters.
        ConvCase{"opaque_10_into_12", MOXMSG_OPAQUE, "ABCDEFGHIJ", 0, false, pBlob12, nullptr,
                 kZeros12, ""},
        ConvCase{"opaque_10_into_14", MOXMSG_OPAQUE, "ABCDEFGHIJ", 0, false, pBlob14,
                 "AItPDUdQGaTRJA", "41 49 74 50 44 55 64 51 47 61 54 52 4a 41", "X=1"},
        // A text ends at its first NUL; the opaque field is padded with zeros.
        ConvCase{"string_into_opaque", MOXMSG_STRING, std::string("HI\0X", 4), 0, false, pBlob12,
                 "HeD\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00",
                 "48 65 44 00 00 00 00 00 00 00 00 00", "X=1"},
        // Unsupported pairs: nothing written, reported as unchanged.
        ConvCase{"opaque_into_string", MOXMSG_OPAQUE, "AB", 0, false, pName, nullptr,
                 "49 42 4d 00 00 00 00 00 00 00 00 00", "X=0"},
        ConvCase{"opaque_into_int", MOXMSG_OPAQUE, "AB", 0, false, pLast, nullptr, "00 00 00 64 00",
                 "X=0"},
        // An enumerated field without the text in its table keeps the text.
        ConvCase{"unknown_enum_text", MOXMSG_STRING, "ABC", 0, false, pStatus, "ABC",
                 "41 42 43 00 00 00 00 00", "X=1"}),
    [](const ::testing::TestParamInfo<ConvCase>& i) { return std::string(i.param.label); });

TEST(RcgConvertText, ReportsOfTheRules) {
  Converter v;
  MoxMsg changes;
  const std::string text = "ABC";
  MoxField e("E", MOXMSG_STRING, 3, text.data());
  EXPECT_EQ("^15|ABC", v.Convert(e, pStatus, &changes));
  EXPECT_NE(std::string::npos,
            v.c.file.Text().find("\nInvalid enumerated value (ABC)\nfor field STATUS.  Use it as "
                                 "is.\nSubject=X.SVC.IBM\n"));
  const std::string bytes = "ABCDEFGHIJ";
  MoxField o("O", MOXMSG_OPAQUE, 10, bytes.data());
  EXPECT_EQ("", v.Convert(o, pBlob12, &changes));
  EXPECT_NE(std::string::npos,
            v.c.file.Text().find("\nSkipping update Base64 encoded field since\nthe field size "
                                 "(12) is less than the encoded size (14).\nSubject=X.SVC.IBM, "
                                 "field=BLOB12\n"));
  MoxField u("U", MOXMSG_OPAQUE, 2, bytes.data());
  EXPECT_EQ("", v.Convert(u, pName, &changes));
  EXPECT_NE(std::string::npos,
            v.c.file.Text().find("\nSkipping update field NAME (fid 4)\nsince OPAQUE/2 conversion "
                                 "not support or bad for this field\nSubject=X.SVC.IBM\n"));
  const double big = 3e9;
  MoxField r("R", MOXMSG_REAL, 8, &big);
  EXPECT_EQ("^1|-1294967296", v.Convert(r, pLast, &changes));
  EXPECT_NE(std::string::npos,
            v.c.file.Text().find("\nLoss of data precision from real (3000000000.000000)\nto "
                                 "signed int (-1294967296)\nSubject=X.SVC.IBM, field=LAST\n"));
  const std::string longText = "ABCDEFGHIJKLMNO";
  MoxField t("T", MOXMSG_STRING, 15, longText.data());
  EXPECT_EQ("^4|ABCDEFGHIJKL", v.Convert(t, pName, &changes));
  EXPECT_NE(std::string::npos,
            v.c.file.Text().find("\nTrim down string NAME since\nlength(15) > fsize(12).\nSubject="
                                 "X.SVC.IBM\n"));
  // The refused opaque value is not reported; the unsupported one is, as
  // unchanged.
  EXPECT_EQ("E=1 U=0 R=1 T=1", ChangesText(changes));
}

// A value without name is converted but not reported.
TEST(RcgConvertText, ValueWithoutNameIsNotReported) {
  Converter v;
  const int32_t n = 42;
  MoxField value(nullptr, MOXMSG_INT, 4, &n);
  MoxMsg changes;
  EXPECT_EQ("^1|42", v.Convert(value, pLast, &changes));
  EXPECT_EQ("", ChangesText(changes));
}

// A text that fills its value without NUL is read within the value.
TEST(RcgConvertText, LongTextIntoRealIsReadWithinItsValue) {
  Converter v;
  for (size_t n : {size_t(3), size_t(49), size_t(50), size_t(60)}) {
    SCOPED_TRACE(n);
    std::unique_ptr<char[]> text(new char[n]);
    std::memset(text.get(), '0', n);
    std::memcpy(text.get() + n - 3, "1.5", 3);
    MoxField value("V", MOXMSG_STRING, static_cast<uint32_t>(n), text.get());
    EXPECT_EQ("^3|1.50000000", v.Convert(value, pBid, nullptr));
  }
}

// With delta processing an equal value leaves the slot and is reported
// unchanged; its text is written all the same.
TEST(RcgConvertText, DeltaProcessing) {
  Converter v(true);
  MoxMsg changes;
  const double bid = 1.5;
  MoxField same("B", MOXMSG_REAL, 8, &bid);
  EXPECT_EQ("^3|1.50000000", v.Convert(same, pBid, &changes));
  const std::string name = "IBM";
  MoxField text("N", MOXMSG_STRING, 3, name.data());
  EXPECT_EQ("^4|IBM", v.Convert(text, pName, &changes));
  const int32_t last = 101;
  MoxField other("L", MOXMSG_INT, 4, &last);
  EXPECT_EQ("^1|101", v.Convert(other, pLast, &changes));
  EXPECT_EQ("B=0 N=0 L=1", ChangesText(changes));
}

}  // namespace

namespace {

// Without cached item: the text only; a partial value of an image message
// is written as the whole field (zeros around its bytes), and the image fill
// lists every other mapped field of the record with an empty value.
TEST(RcgConvertText, ConvertModeWithoutItem) {
  RcgCache c;
  const int code = c.rcg->InitializePelkBuffer(kSubject, 8, 7, 5);
  ASSERT_EQ(340, code);
  const std::string bytes = "AB";
  MoxField partial("P", MOXMSG_PARTIAL, 2, bytes.data());
  MoxMsg changes;
  c.rcg->UpdateOneKForm(kSubject, nullptr, nullptr, nullptr, c.PelkField(pNote), partial,
                        c.KFormField(kNote), &changes, code, c.rcg->outPtr, 1);
  const int32_t vol = 3;
  MoxField number("V", MOXMSG_INT, 4, &vol);
  c.rcg->UpdateOneKForm(kSubject, nullptr, nullptr, nullptr, c.PelkField(pVol), number,
                        c.KFormField(kVol), &changes, code, c.rcg->outPtr, 1);
  int mode = code;
  c.rcg->FillImagePelk(kSubject, c.Quote(), mode);
  c.rcg->Terminate(mode);
  EXPECT_EQ("$340|XX~IBM|7|0^10|AB" +
                std::string("\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00"
                            "\\x00\\x00\\x00\\x00\\x00") +
                "^11|3^1|^2|^3|^4|^5|^6|^7|^8|^9|^12|^15|^16|^17|$",
            c.Text());
  EXPECT_EQ("P=1 V=1", ChangesText(changes));
  // The next message starts with no field written.
  EXPECT_EQ(308, c.rcg->InitializePelkBuffer(kSubject, 4, 0, 0));
  EXPECT_TRUE(cachetest::NoUpdateState(c.cache));
}

}  // namespace
