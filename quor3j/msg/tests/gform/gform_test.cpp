// GForm field map, encoder, decoder and the in-place reader.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "msg/MoxGForm.h"
#include "msg/MoxMsg.h"
#include "msg/tests/gform/gform_fixture.h"

using gform_test::Fid;
using Bytes = std::vector<unsigned char>;

namespace {

// Runs the codec over the KForm fixture. The singletons are process-wide, so they are dropped
// before and after each test; the dictionary is then built anew on first use.
class GForm : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset comes first because it also installs the global sources, which would undo UseKform.
    gform_test::Reset();
    gform_test::UseFixtureFiles();
    gform_test::UseKform();
  }
  void TearDown() override { gform_test::Reset(); }

  static Bytes Raw(GFormEncoder& e) {
    int32_t n = 0;
    unsigned char count = 0;
    auto* p = static_cast<unsigned char*>(e.GetRawForm(n, count));
    // With no field appended GetRawForm gives null, which becomes an empty vector here.
    return p ? Bytes(p, p + n) : Bytes();
  }
};

// ---------------------------------------------------------------------------
// Encoder: one field at compact id 5.

struct EncodeCase {
  const char* label;
  int16_t type;
  uint32_t size;
  // Takes the field id as an argument, so the row does not fix which compact id is used.
  std::function<int32_t(GFormEncoder&, int32_t fid)> append;
  Bytes field;  // the field's bytes after the 3-byte header; empty: the append fails
};
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.label; }

// Builds the id byte and the eight bytes of the double, high byte first: 1.0 gives 3F F0 and six
// zero bytes after the id. memcpy reads the bits without breaking the aliasing rules.
Bytes Double(unsigned char id, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  Bytes b{id};
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<unsigned char>(bits >> (8 * i)));
  return b;
}
// The lambda keeps just the pointer, so s must outlive the table; string literals do. The length
// passed on leaves out the NUL.
auto Text(const char* s) {
  return [s](GFormEncoder& e, int32_t fid) {
    return e.Append(fid, reinterpret_cast<const unsigned char*>(s), uint32_t(std::strlen(s)));
  };
}

std::string EncodeName(const ::testing::TestParamInfo<EncodeCase>& i) {
  // gtest accepts letters, digits and underscores in these names, so "real_0.125" becomes
  // "real_0_125". The labels must stay distinct after the change.
  std::string s = i.param.label;
  for (char& ch : s) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return s;
}

// The low six bits of a field's first byte are the compact id, 5 here, and the top two are a mask
// for the form of the value. For integers 05, 45 and 85 mean 1, 2 and 4 bytes, and C5 a double of
// 8 bytes. The value picks the form, not the dictionary size: 127 fits one signed byte, 128 needs
// two, and -70000 takes four even where the size is 1.
class GFormEncode : public GForm, public ::testing::WithParamInterface<EncodeCase> {};

TEST_P(GFormEncode, WritesTheFieldBytes) {
  const EncodeCase& c = GetParam();
  // The fixture is changed before the first append, because the dictionary reads its source once,
  // when it is built.
  gform_test::SetKformField(5, c.type, c.size);
  GFormEncoder e;
  const int32_t n = c.append(e, Fid(5));
  if (c.field.empty()) {
    EXPECT_EQ(n, -1);
    EXPECT_EQ(e.Length(), 0);
    return;
  }
  // The first append also counts the 3-byte header in its result; later ones return the bytes of
  // their own field.
  EXPECT_EQ(n, int32_t(3 + c.field.size()));
  // The raw header is the long form with listen id 0 and a count of 1.
  Bytes want{0x40, 0x00, 0x01};
  want.insert(want.end(), c.field.begin(), c.field.end());
  EXPECT_EQ(Raw(e), want);
}

// Short reals are packed as whole part, leading zeros and fraction. In two bytes, 1.05 is 20 85:
// the low seven bits hold 5, the bits above hold 1, bit 13 says one zero comes before the 5, and
// the top bit is the sign, giving A0 85 for -1.05. In three bytes, 100.25 is 01 90 19, with 25 in
// the low ten bits and 100 above. Four zeros, as in 0.00005, no longer fit and give a float;
// longer or larger values and NaN give a double.
INSTANTIATE_TEST_SUITE_P(
    Values, GFormEncode,
    ::testing::Values(
        EncodeCase{"int_1", 1, 4, [](GFormEncoder& e, int32_t f) { return e.Append(f, 1); },
                   {0x05, 0x01}},
        EncodeCase{"int_127", 1, 4, [](GFormEncoder& e, int32_t f) { return e.Append(f, 127); },
                   {0x05, 0x7F}},
        EncodeCase{"int_128", 1, 4, [](GFormEncoder& e, int32_t f) { return e.Append(f, 128); },
                   {0x45, 0x00, 0x80}},
        EncodeCase{"int_32768", 1, 4,
                   [](GFormEncoder& e, int32_t f) { return e.Append(f, 32768); },
                   {0x85, 0x00, 0x00, 0x80, 0x00}},
        EncodeCase{"int_wider_than_size", 1, 1,
                   [](GFormEncoder& e, int32_t f) { return e.Append(f, -70000); },
                   {0x85, 0xFF, 0xFE, 0xEE, 0x90}},
        EncodeCase{"real_0.125", 10, 8,
                   [](GFormEncoder& e, int32_t f) { return e.Append(f, 0.125); },
                   {0x45, 0x00, 0x7D}},
        EncodeCase{"real_1.05", 10, 8, [](GFormEncoder& e, int32_t f) { return e.Append(f, 1.05); },
                   {0x45, 0x20, 0x85}},
        EncodeCase{"real_100.25", 10, 8,
                   [](GFormEncoder& e, int32_t f) { return e.Append(f, 100.25); },
                   {0xC5, 0x01, 0x90, 0x19}},
        EncodeCase{"real_negative", 10, 8,
                   [](GFormEncoder& e, int32_t f) { return e.Append(f, -1.05); },
                   {0x45, 0xA0, 0x85}},
        EncodeCase{"real_four_zeros_float", 10, 8,
                   [](GFormEncoder& e, int32_t f) { return e.Append(f, 0.00005); },
                   {0x05, 0x38, 0x51, 0xB7, 0x17}},
        EncodeCase{"real_long_text_double", 8, 4,
                   [](GFormEncoder& e, int32_t f) { return e.Append(f, 1234.5678); },
                   Double(0x85, 1234.5678)},
        EncodeCase{"real_large_double", 10, 8,
                   [](GFormEncoder& e, int32_t f) { return e.Append(f, 2000000.0); },
                   Double(0x85, 2000000.0)},
        EncodeCase{"real_nan_double", 10, 8,
                   [](GFormEncoder& e, int32_t f) { return e.Append(f, std::nan("")); },
                   Double(0x85, std::nan(""))},
        EncodeCase{"double_int_300.7", 14, 8,
                   [](GFormEncoder& e, int32_t f) { return e.Append(f, 300.7); },
                   {0x45, 0x01, 0x2C}},
        EncodeCase{"double_int_3e9", 14, 8,
                   [](GFormEncoder& e, int32_t f) { return e.AppendDoubleInteger(f, 3.0e9); },
                   Double(0xC5, 3.0e9)},
        EncodeCase{"long_long_kform_double", 1, 8,
                   [](GFormEncoder& e, int32_t f) { return e.Append(f, 2147483648LL); },
                   Double(0xC5, 2147483648.0)},
        EncodeCase{"bool_true", 3, 1, [](GFormEncoder& e, int32_t f) { return e.AppendBoolean(f, 1); },
                   {0x85}},
        EncodeCase{"stime", 17, 8, Text("17:05:09"), {0x85, 0x11, 0x49}},
        EncodeCase{"stime_hour_32", 17, 8, Text("32:05:09"), {}},
        EncodeCase{"stime_minute_64", 17, 8, Text("10:64:09"), {}},
        EncodeCase{"sdate", 16, 11, Text("17 DEC 2004"), {0x05, 0xB8, 0xA2}},
        EncodeCase{"sdate_slashes", 16, 11, Text("17/dec/2004"), {0x05, 0xB8, 0xA2}},
        EncodeCase{"sdate_1969", 16, 11, Text("17 DEC 1969"), {}},
        EncodeCase{"sdate_2098", 16, 11, Text("17 DEC 2098"), {}},
        EncodeCase{"sdate_day_32", 16, 11, Text("32 DEC 2004"), {}},
        EncodeCase{"string", 2, 8, Text("abc"), {0x05, 0x03, 'a', 'b', 'c'}},
        EncodeCase{"string_cut_to_size", 2, 2, Text("abc"), {0x05, 0x02, 'a', 'b'}},
        EncodeCase{"opaque_zero_filled", 11, 4, Text("ab"), {0x05, 'a', 'b', 0, 0}}),
    EncodeName);

// The short wire header is 16 bits: two zero bits, ten for the listen id and four for the count.
// The long one takes three bytes: 01, fourteen bits of id and a count byte.
TEST_F(GForm, WireFormAndRawForm) {
  GFormEncoder e;
  void* rec = nullptr;
  int32_t n = 0;
  EXPECT_EQ(e.GetWireForm(7, rec, n), GFORM_BUFFER_TOO_SMALL);  // no field yet
  EXPECT_TRUE(Raw(e).empty());
  // Five bytes: the header's three, the id and the value.
  ASSERT_EQ(e.Append(Fid(5), 1), 5);
  ASSERT_EQ(e.GetWireForm(7, rec, n), GFORM_SUCCESS);
  // Id 7 with one field is 7 * 16 + 1, or 0071 in hex.
  EXPECT_EQ(Bytes(static_cast<unsigned char*>(rec), static_cast<unsigned char*>(rec) + n),
            (Bytes{0x00, 0x71, 0x05, 0x01}));
  // The largest id in fourteen bits is 16383.
  EXPECT_EQ(e.GetWireForm(16384, rec, n), GFORM_BAD_DATA);
  // Brings the count to 15, the most that four bits hold; the next append forces the long header
  // although the id still fits.
  for (int i = 0; i < 14; ++i) e.Append(Fid(5), 1);
  ASSERT_EQ(e.GetWireForm(1023, rec, n), GFORM_SUCCESS);  // 15 fields: short header 3F FF
  EXPECT_EQ(static_cast<unsigned char*>(rec)[0], 0x3F);
  EXPECT_EQ(static_cast<unsigned char*>(rec)[1], 0xFF);
  e.Append(Fid(5), 1);
  ASSERT_EQ(e.GetWireForm(1023, rec, n), GFORM_SUCCESS);  // 16 fields: long header
  EXPECT_EQ(Bytes(static_cast<unsigned char*>(rec), static_cast<unsigned char*>(rec) + 3),
            (Bytes{0x43, 0xFF, 16}));
  // Adds fields 17 to 255, each of two bytes, up to the limit of the count byte.
  for (int i = 16; i < 255; ++i) ASSERT_EQ(e.Append(Fid(5), 1), 2);
  EXPECT_EQ(e.Append(Fid(5), 1), -1);  // the 256th
  EXPECT_EQ(e.PrepareBuffer(Fid(5)), GFORM_TOO_MANY_FIELDS);
}

TEST_F(GForm, CallersBufferIsNeverOverrun) {
  gform_test::SetKformField(5, 1, 1);
  // The encoder is told of 5 bytes out of 6; the last one stays 0 unless something is written past
  // the end.
  unsigned char buf[6] = {};
  GFormEncoder e(buf, 5);
  ASSERT_EQ(e.Append(Fid(5), 1), 5);       // 3 + 1 + 1
  EXPECT_EQ(e.Append(Fid(5), 70000), -1);  // the 4-byte form does not fit
  // A refused append leaves the count, and so the record, as it was.
  EXPECT_EQ(e.FieldCount(), 1u);
  EXPECT_EQ(buf[5], 0);
  EXPECT_EQ(e.Append(Fid(99), 1), -1);  // not a GForm field
}

TEST_F(GForm, LongStringsCarryTheDictionarySize) {
  gform_test::SetKformField(5, 2, 300);
  GFormEncoder e;
  std::string s(260, 'x');
  ASSERT_GT(e.Append(Fid(5), reinterpret_cast<const unsigned char*>(s.data()), 260), 0);
  const Bytes raw = Raw(e);
  // Header, id, length byte and the full dictionary size of 300, although the text has 260
  // characters.
  ASSERT_EQ(raw.size(), 3u + 1 + 1 + 300);
  // Index 3 is the id and 4 the length. 260 does not fit a byte, so 255 stands for the dictionary
  // size, and zeros fill the 40 bytes after the text.
  EXPECT_EQ(raw[4], 255);
  EXPECT_EQ(raw[5 + 259], 'x');
  EXPECT_EQ(raw[5 + 260], 0);
  GFormDecoder d;
  GFormField f;
  ASSERT_EQ(d.GFormUnpack(const_cast<unsigned char*>(raw.data()), uint32_t(raw.size())), 0);
  ASSERT_EQ(d.First(f, 1), GFORM_SUCCESS);
  // The reader gets 300 from the dictionary; the 260 is not in the record.
  EXPECT_EQ(f.size, 300u);
  EXPECT_EQ(d.Next(f, 1), GFORM_NO_MORE_FIELDS);
  // The printout shows at most 255 bytes of it.
  ASSERT_EQ(d.GFormUnpack(const_cast<unsigned char*>(raw.data()), uint32_t(raw.size())), 0);
  EXPECT_EQ(d.PrintData(), GFORM_NO_MORE_FIELDS);
}

// One GFormField refilled with values kept in the field and on the heap.
TEST_F(GForm, FieldRefilledWithShortAndLongValues) {
  gform_test::SetKformField(5, 2, 40);
  GFormEncoder e;
  // The lengths go from 32 to 33, down to 1 and up to 40, so the same field object has to change
  // its storage in both directions. A leftover of the earlier value would show in the comparison.
  const std::vector<std::string> texts = {std::string(32, 'a'), std::string(33, 'b'),
                                          std::string(1, 'c'), std::string(40, 'd')};
  for (const std::string& t : texts)
    ASSERT_GT(e.Append(Fid(5), reinterpret_cast<const unsigned char*>(t.data()),
                       uint32_t(t.size())),
              0);
  Bytes raw = Raw(e);
  GFormDecoder d;
  GFormField f;
  ASSERT_EQ(d.GFormUnpack(raw.data(), uint32_t(raw.size())), GFORM_SUCCESS);
  for (size_t i = 0; i < texts.size(); ++i) {
    // The ids stay the same, so what changes between the steps is the value and its size.
    ASSERT_EQ(i ? d.Next(f, 1) : d.First(f, 1), GFORM_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f.value.bytes), f.size), texts[i]);
  }
}

TEST(GFormDates, EncodeAndDecode) {
  // The start values of 99 lie outside the results expected here, so an output that was left alone
  // can be told from one that was written.
  uint16_t m = 99, d = 99, y = 99;
  encodeDate("5,feb", m, d, y);
  // Months count from 0, so February is 1.
  EXPECT_EQ(m, 1);
  EXPECT_EQ(d, 5);
  EXPECT_EQ(y, 99);  // missing part: unchanged
  char text[20];
  // The year counts from 1970: 34 is 2004. In a record the date takes 16 bits, four for the month,
  // five for the day and seven for the year, so 11, 17 and 34 give B8 A2. Seven bits end at 127,
  // the year 2097, which is why 1969 and 2098 are refused.
  decodeDate(text, 11, 17, 34);
  EXPECT_STREQ(text, "17 DEC 2004");
  // A month past 11 prints as question marks instead of reading beyond the names.
  decodeDate(text, 13, 1, 0);
  EXPECT_STREQ(text, "01 ??? 1970");
}

// ---------------------------------------------------------------------------
// Decoder

struct DecodeCase {
  const char* label;
  int16_t type;
  Bytes record;
  GForm_Err first;
  // Compared only when the first read succeeds.
  uint32_t kind;
  std::string text;  // value printed with GFORM text or "%g"
};
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.label; }

class GFormDecode : public GForm, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(GFormDecode, ReadsTheValue) {
  const DecodeCase& c = GetParam();
  gform_test::SetKformField(5, c.type, 4);
  // Builds the server dictionary with the type set above, before the decoder needs it.
  ASSERT_NE(GFormDictionary::GetServerDictionary(), nullptr);
  GFormDecoder d;
  GFormField f;
  Bytes r = c.record;
  ASSERT_EQ(d.GFormUnpack(r.data(), uint32_t(r.size())), GFORM_SUCCESS);
  ASSERT_EQ(d.First(f, 1), c.first);
  if (c.first != GFORM_SUCCESS) {
    // Running out of data makes the decoder drop the record, so the next step reports that nothing
    // is unpacked instead of reading on from a broken place.
    if (c.first == not_enough_data) {
      EXPECT_EQ(d.Next(f, 1), GFORM_NOT_UNPACKED);
    }
    return;
  }
  EXPECT_EQ(f.valueKind, c.kind);
  char v[64];
  // The value is a union, so the kind decides which member may be read. The real kinds are tested
  // first; the check against GFORM_STR then also takes times and dates, which carry text, and
  // relies on the order of those constants.
  if (c.kind == GFORM_F32)
    std::snprintf(v, sizeof v, "%g", double(f.value.f));
  else if (c.kind == GFORM_F64 || c.kind == GFORM_DOUBLE_INT)
    std::snprintf(v, sizeof v, "%g", f.value.d);
  else if (c.kind >= GFORM_STR)
    std::snprintf(v, sizeof v, "%s", reinterpret_cast<char*>(f.value.bytes));
  else
    std::snprintf(v, sizeof v, "%lld", static_cast<long long>(f.value.i));
  EXPECT_EQ(v, c.text);
}

// 17.5 is 08 85: 5 in the low seven bits and 17 above them; 48 85 adds two leading zeros and gives
// 17.005. A time with seconds has six bits of second, six of minute and four of hour, and the mask
// supplies the hour's fifth bit: 3A 0F holds 15, 40 and 3, and 3 + 16 is 19. In "truncated" the
// mask asks for four bytes and one is there; 3F is compact id 63, past the 40 fields.
INSTANTIATE_TEST_SUITE_P(
    Values, GFormDecode,
    ::testing::Values(
        DecodeCase{"packed_17_5", 8, {0x00, 0x11, 0x45, 0x08, 0x85}, GFORM_SUCCESS, GFORM_F32,
                   "17.5"},
        DecodeCase{"packed_17_005", 8, {0x00, 0x11, 0x45, 0x48, 0x85}, GFORM_SUCCESS, GFORM_F32,
                   "17.005"},
        DecodeCase{"time_19_40_15", 17, {0x00, 0x11, 0x85, 0x3A, 0x0F}, GFORM_SUCCESS,
                   GFORM_TIME, "19:40:15"},
        DecodeCase{"date", 16, {0x00, 0x11, 0x05, 0xB8, 0xA2}, GFORM_SUCCESS, GFORM_DATE,
                   "17 DEC 2004"},
        DecodeCase{"int16", 1, {0x00, 0x11, 0x45, 0xFF, 0xFE}, GFORM_SUCCESS, GFORM_I16, "-2"},
        // Mask 11 of an integer: a double with a KForm-built dictionary.
        DecodeCase{"int_mask_11_kform", 1,
                   {0x00, 0x11, 0xC5, 0x41, 0xF2, 0xA0, 0x5F, 0x20, 0x00, 0x00, 0x00},
                   GFORM_SUCCESS, GFORM_DOUBLE_INT, "5e+09"},
        DecodeCase{"truncated", 1, {0x00, 0x11, 0x85, 0x00}, not_enough_data, 0, ""},
        DecodeCase{"unknown_compact", 1, {0x00, 0x11, 0x3F}, GFORM_INVALID_FID, 0, ""}),
    [](const ::testing::TestParamInfo<DecodeCase>& i) { return std::string(i.param.label); });

TEST_F(GForm, HeadersAndSizes) {
  ASSERT_NE(GFormDictionary::GetServerDictionary(), nullptr);
  GFormDecoder d;
  // Long header with listen id 1 and no fields; the header alone is a complete record of 3 bytes.
  unsigned char empty[] = {0x40, 0x01, 0x00};
  uint32_t size = 0;
  EXPECT_EQ(GetWireGFormSize(empty, 3, size), GFORM_SUCCESS);
  EXPECT_EQ(size, 3u);
  // All bits of id and count are set. Unpacking reads the header and does not check that the 15
  // fields are there.
  unsigned char shortForm[] = {0x3F, 0xFF};
  uint16_t lid = 0, count = 0;
  ASSERT_EQ(d.GFormUnpack(shortForm, 2), GFORM_SUCCESS);
  d.GetListenId(lid);
  d.GetNumFields(count);
  EXPECT_EQ(lid, 1023);
  EXPECT_EQ(count, 15);
  // The top bits 10 belong to neither header form.
  unsigned char bad[] = {0x80, 0x00, 0x00};
  EXPECT_FALSE(IsWireGformMessage(bad));
  EXPECT_EQ(d.GFormUnpack(bad, 3), GFORM_BAD_DATA);
  // A boolean and a tick take their compact id only; the walk ends at the count.
  unsigned char rec[] = {0x00, 0x12, 0x83, 0x02, 0x99};
  // Two header bytes and two fields of one byte give 4; the 99 at the end is not counted.
  EXPECT_EQ(GetWireGFormSize(rec, sizeof rec, size), GFORM_SUCCESS);
  EXPECT_EQ(size, 4u);
  GFormField f;
  ASSERT_EQ(d.GFormUnpack(rec, sizeof rec), GFORM_SUCCESS);
  ASSERT_EQ(d.First(f, 1), GFORM_SUCCESS);
  EXPECT_EQ(f.valueKind, GFORM_BOOL);
  // The value of the boolean sits in the mask of its id byte: 83 is compact id 3 with the bit for
  // true.
  EXPECT_EQ(f.value.i, 1);
  ASSERT_EQ(d.Next(f, 1), GFORM_SUCCESS);
  EXPECT_EQ(f.valueKind, GFORM_STR);
  // The tick's mask is 0, which selects the down value 45, a minus sign; 43, a plus sign, is the
  // up value.
  EXPECT_EQ(f.value.bytes[0], 45);  // the down tick
  char kind[32];
  EXPECT_STREQ(GetGFormType(f, kind), "GFORM_STR");
  EXPECT_EQ(d.PrintData(), GFORM_NO_MORE_FIELDS);
}

// ---------------------------------------------------------------------------
// The field map and dictionary

TEST_F(GForm, ServerDictionaryFromTheFile) {
  // The field list comes from the checked-in file, the types and sizes from the KForm fixture.
  GFormDictionary* d = GFormDictionary::GetServerDictionary();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->GetNumFids(), 40u);
  uint16_t c = 0, type = 0;
  // The id in the global dictionary and the compact id differ by 10 in this fixture, so mixing
  // them up would show.
  ASSERT_EQ(d->GetCompactFid(int16_t(Fid(7)), c), GFORM_SUCCESS);
  EXPECT_EQ(c, 7);
  EXPECT_EQ(d->GetType(1, type), GFORM_SUCCESS);
  EXPECT_EQ(type, 2);
  EXPECT_EQ(d->GetSize(1), 20u);
  // Compact ids run from 0 to 39. Past the end the size is 65535 and the name null, where a known
  // field without a type has size 0.
  EXPECT_EQ(d->GetSize(40), 65535u);
  EXPECT_EQ(d->GetName(40), nullptr);
  EXPECT_TRUE(d->IsTickField(2));
  EXPECT_EQ(d->GetTickValue(2, 1), 43);
  EXPECT_EQ(d->GetTickValue(2, 0), 45);
  EXPECT_EQ(d->GetCompactFid(int16_t(Fid(40)), c), GFORM_INVALID_FID);
  EXPECT_NE(d->GetReducedDataDictionary(), nullptr);
}

TEST_F(GForm, FileEdgeCases) {
  const std::string dir = ::testing::TempDir() + "gform_edge";
  // The result is not checked, so a directory left by an earlier run is simply used again.
  mkdir(dir.c_str(), 0700);
  std::ofstream(dir + "/krand_fields.cf")
      << "TICKS { T \"F0\"; }\nFIELDS { A \"F0\"; B \"F1\"; C { } D \"F3\"; }\n"
         "TICK_VALUES { UP \"43\"; }\n";
  setenv("cfile_path", dir.c_str(), 1);
  // Loads the small file written above, found through cfile_path.
  FidMap* m = FidMap::getSingleton("krand_fields.cf");
  ASSERT_EQ(m->status(), 0);
  EXPECT_EQ(m->count(), 4u);
  EXPECT_STREQ(m->name(2), "F3");   // names after the empty child move up
  EXPECT_EQ(m->name(3), nullptr);
  EXPECT_EQ(m->tickCount(), 0u);    // TICKS before FIELDS names nothing
  EXPECT_EQ(m->GetTickValue(0), 0); // no DOWN
  EXPECT_EQ(m->GetTickValue(1), 43);
  // The singleton has to go before the path changes; otherwise the map loaded above would be
  // returned again.
  gform_test::Reset();
  setenv("cfile_path", (dir + "/none").c_str(), 1);
  EXPECT_EQ(FidMap::getSingleton("krand_fields.cf")->status(), -1);
  // Without a field map there is no dictionary either.
  EXPECT_EQ(GFormDictionary::GetServerDictionary(), nullptr);
}

TEST_F(GForm, PelklineBuiltDictionary) {
  gform_test::FixtureDict& p = gform_test::Pelk();
  // An empty KForm fixture makes its source report failure, so the dictionary is built from the
  // Pelkline source.
  gform_test::Kform().entries.clear();
  // Indexes above mpos stand for negative field ids, mpos - index: 105 is 100 - 105, or -5.
  p.mpos = 100;
  p.entries.assign(110, gform_internal::SourceEntry{});
  p.names.assign(110, std::string());
  p.names[105] = "F5";  // fid -5
  p.entries[105].pelkType = MOXMSG_INT;
  p.entries[105].size = 8;
  p.names[7] = "F7";
  p.entries[7].pelkType = MOXMSG_STRING;
  p.entries[7].encode = gform_internal::kPelkEnumerated;
  p.entries[7].size = 2;
  p.entries[7].expandedSize = 6;
  // Set before the dictionary is built, as it decides whether field 7 gets its stored size 2 or
  // its expanded size 6.
  GFormDictionary::SetUseEnumExpand(1);
  GFormDictionary* d = GFormDictionary::GetServerDictionary();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->FromPelk());
  uint16_t c = 0, type = 0;
  ASSERT_EQ(d->GetCompactFid(-5, c), GFORM_SUCCESS);
  EXPECT_EQ(c, 5);
  EXPECT_EQ(d->fidMap()->dictionaryFid(5), 105);
  int16_t fid = 0;
  d->GetActualFid(5, fid);
  EXPECT_EQ(fid, -5);
  d->GetType(5, type);
  EXPECT_EQ(type, 14);
  EXPECT_EQ(d->GetSize(7), 6u);
  GFormEncoder e;
  // Header, id and eight value bytes.
  EXPECT_EQ(e.Append(-5, 2147483648LL), 3 + 1 + 8);  // a 64-bit integer from Pelkline
  EXPECT_EQ(e.Append(7, reinterpret_cast<const unsigned char*>("1"), 1), 1 + 1 + 6);
  const Bytes raw = Raw(e);
  // The enumerated value "1" is replaced by its text "ONE" and filled with zeros to the expanded
  // size 6. With the id and the length byte the field takes the last 8 bytes.
  EXPECT_EQ(Bytes(raw.end() - 8, raw.end()), (Bytes{0x07, 6, 'O', 'N', 'E', 0, 0, 0}));
}

struct PelkTypeCase {
  MoxMsg_type type;
  int32_t encode;
  uint32_t size;
  bool expand;
  // False for a field that has no GForm type, in which case the two values after it are not
  // compared.
  bool typed;
  uint16_t gtype, gsize;
};
void PrintTo(const PelkTypeCase& c, std::ostream* os) {
  *os << MoxMsg::TypeStr(c.type) << "/" << c.encode << "/" << c.size << (c.expand ? "/x" : "");
}
class GFormPelkType : public ::testing::TestWithParam<PelkTypeCase> {};
TEST_P(GFormPelkType, Maps) {
  const PelkTypeCase& c = GetParam();
  gform_internal::SourceEntry e;
  // The expanded size is 9 in all rows, unlike the stored sizes, so a 9 in the result shows that
  // expansion was applied.
  e.pelkType = c.type, e.encode = c.encode, e.size = c.size, e.expandedSize = 9;
  uint16_t t = 0, s = 0;
  ASSERT_EQ(gform_internal::PelkGFormType(e, c.expand, t, s), c.typed);
  if (!c.typed) return;
  EXPECT_EQ(t, c.gtype);
  EXPECT_EQ(s, c.gsize);
}
// For strings the encoding decides: 259 and 260 give type 17, 258 gives 16, and 0 and 261 give 2.
// Only 261 with expansion on takes the expanded size, so 3 becomes 9. For integers the size
// decides: 8 bytes give type 14 and 4 bytes type 1.
INSTANTIATE_TEST_SUITE_P(
    Table, GFormPelkType,
    ::testing::Values(PelkTypeCase{MOXMSG_STRING, 259, 5, false, true, 17, 5},
                      PelkTypeCase{MOXMSG_STRING, 260, 8, false, true, 17, 8},
                      PelkTypeCase{MOXMSG_STRING, 258, 11, false, true, 16, 11},
                      PelkTypeCase{MOXMSG_STRING, 0, 10, false, true, 2, 10},
                      PelkTypeCase{MOXMSG_STRING, 261, 3, false, true, 2, 3},
                      PelkTypeCase{MOXMSG_STRING, 261, 3, true, true, 2, 9},
                      PelkTypeCase{MOXMSG_STRING, 262, 3, false, false, 0, 0},
                      PelkTypeCase{MOXMSG_OPAQUE, 0, 7, false, true, 11, 7},
                      PelkTypeCase{MOXMSG_BOOLEAN, 0, 1, false, true, 3, 1},
                      PelkTypeCase{MOXMSG_INT, 0, 8, false, true, 14, 8},
                      PelkTypeCase{MOXMSG_INT, 0, 4, false, true, 1, 4},
                      PelkTypeCase{MOXMSG_UINT, 0, 4, false, true, 20, 4},
                      PelkTypeCase{MOXMSG_REAL, 0, 8, false, true, 15, 8},
                      PelkTypeCase{MOXMSG_IPDATA, 0, 4, false, false, 0, 0}));

// A reduced dictionary message with counts that do not hold together.
struct MapMsgCase {
  const char* label;
  uint32_t count, ticks;
  uint32_t typesGiven;  // elements of FID_TYPES present
  int status;
};
void PrintTo(const MapMsgCase& c, std::ostream* os) { *os << c.label; }
class GFormMapMsg : public ::testing::TestWithParam<MapMsgCase> {
 protected:
  void TearDown() override { gform_test::Reset(); }
};
TEST_P(GFormMapMsg, Builds) {
  const MapMsgCase& c = GetParam();
  // This class has no SetUp of its own, and a map left by another test would be returned instead
  // of one built from m.
  gform_test::Reset();
  MoxMsg m;
  m.Append("FID_COUNT", c.count);
  m.Append("TICK_COUNT", c.ticks);
  std::vector<int16_t> types(c.typesGiven, 7);
  // With no elements the array is left out of the message altogether.
  if (c.typesGiven) m.Append("FID_TYPES", types.data(), c.typesGiven, MOXMSG_INT, 2);
  const int32_t bad = 1;
  m.Append("FID_SIZES", &bad, 1, MOXMSG_INT, 4);  // not 2-byte elements: ignored
  FidMap* map = FidMap::getSingleton(m);
  ASSERT_EQ(map->status(), c.status);
  if (c.status != 0) return;
  for (uint32_t i = 0; i < c.count; ++i) {
    // Fields past the end of a short array keep type 0: a count of 3 with one element gives 7, 0,
    // 0.
    EXPECT_EQ(map->type(i), i < c.typesGiven ? 7 : 0);
    EXPECT_EQ(map->size(i), 0);
  }
}
// 16385 is one above the accepted number of fields, and a message cannot have more ticks than
// fields. Both leave the map with status -1.
INSTANTIATE_TEST_SUITE_P(Table, GFormMapMsg,
                         ::testing::Values(MapMsgCase{"ok", 3, 0, 3, 0},
                                           MapMsgCase{"short_array", 3, 1, 1, 0},
                                           MapMsgCase{"too_many_fields", 16385, 0, 0, -1},
                                           MapMsgCase{"ticks_above_count", 2, 3, 0, -1}),
                         [](const ::testing::TestParamInfo<MapMsgCase>& i) {
                           return std::string(i.param.label);
                         });

// ---------------------------------------------------------------------------
// The writing side over the process-wide dictionaries, loaded from the
// checked-in files as a program loads them.

class GFormGlobal : public GForm {
 protected:
  void SetUp() override {
    // Unlike the base class this leaves the global sources in place, and it starts with no
    // dictionary loaded; a test loads the one it wants.
    gform_test::Reset();
    gform_test::UseFixtureFiles();
    gform_test::UnloadGlobalDictionaries();
  }
  void TearDown() override {
    gform_test::Reset();
    gform_test::UnloadGlobalDictionaries();
  }
  static void LoadKform() {
    // A failed ASSERT here leaves this helper and not the test that calls it.
    ASSERT_EQ(MoxMsg::ReadDataDictionary(gform_test::TestFile("kform_fields.cf").c_str()), 0);
  }
  static void LoadPelk() {
    // Switched on before the file is read, so that field -5 comes out as an integer of 8 bytes.
    MoxMsg::SetReadInt64PelkDictionary(1);
    ASSERT_EQ(MoxMsg::ReadPelkDictionary(gform_test::TestFile("pelk_fields").c_str(),
                                         gform_test::TestFile("pelk_enums").c_str()),
              0);
  }
  // Reads the encoder's record back through a MoxMsg: "name=value" per field.
  static std::vector<std::string> ReadBack(GFormEncoder& e);
};

struct GlobalFieldCase {
  uint16_t compact;
  int16_t fid;
  uint16_t index;  // dictionary index
  int16_t type, hint;
  uint16_t size;
};
void PrintTo(const GlobalFieldCase& c, std::ostream* os) {
  *os << "compact " << c.compact << " fid " << c.fid;
}

void ExpectFields(const GFormDictionary& d, const std::vector<GlobalFieldCase>& cases) {
  for (const GlobalFieldCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c));
    // Neither start value is expected in any row, so an output that was not written fails the
    // check.
    uint16_t compact = 0xFFFF;
    int16_t fid = 0;
    // The mapping is checked in both directions, from field id to compact id and back.
    EXPECT_EQ(d.GetCompactFid(c.fid, compact), GFORM_SUCCESS);
    EXPECT_EQ(compact, c.compact);
    EXPECT_EQ(d.GetActualFid(c.compact, fid), GFORM_SUCCESS);
    EXPECT_EQ(fid, c.fid);
    EXPECT_EQ(d.fidMap()->dictionaryFid(c.compact), c.index);
    EXPECT_EQ(d.fidMap()->type(c.compact), c.type);
    EXPECT_EQ(d.fidMap()->hint(c.compact), c.hint);
    EXPECT_EQ(d.GetSize(c.compact), c.size);
  }
}

std::vector<std::string> GFormGlobal::ReadBack(GFormEncoder& e) {
  int32_t n = 0;
  unsigned char count = 0;
  auto* raw = static_cast<unsigned char*>(e.GetRawForm(n, count));
  // The four bytes before the record mark the buffer as GForm for UnPack; the record follows
  // unchanged.
  Bytes b{0x11, 0x11, 0x11, 0x17};
  if (raw) b.insert(b.end(), raw, raw + n);
  MoxMsg m;
  std::vector<std::string> got;
  // A refused buffer gives an empty list, which cannot match the expected texts.
  if (m.UnPack(b.data(), uint32_t(b.size())).code != 0) return got;
  char text[64];
  MoxField f;
  for (MoxErr r = f.First(&m); r.code == 0; r = f.Next()) {
    f.Convert(text, sizeof text);
    got.push_back(std::string(f.Name()) + "=" + text);
  }
  return got;
}

TEST_F(GFormGlobal, BuildsFromTheKFormDataDictionary) {
  LoadKform();
  GFormDictionary* d = GFormDictionary::GetServerDictionary();
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(d->FromPelk());
  EXPECT_EQ(d->GetNumFids(), 40u);
  // In a KForm-built map the dictionary index equals the field id and the hint is -1.
  ExpectFields(*d, {{1, 11, 11, 2, -1, 20},
                    {4, 14, 14, 17, -1, 8},
                    {5, 15, 15, 1, -1, 4},
                    {8, 18, 18, 14, -1, 8},
                    {15, 25, 25, 15, -1, 8}});
  // Names the KForm dictionary lacks keep no type; its other names are no
  // GForm fields.
  EXPECT_EQ(d->fidMap()->type(16), 0);
  EXPECT_EQ(d->GetSize(16), 0u);
  uint16_t c = 0;
  EXPECT_EQ(d->GetCompactFid(60, c), GFORM_INVALID_FID);
  MoxMsg* reduced = d->GetReducedDataDictionary();
  ASSERT_NE(reduced, nullptr);
  uint16_t mpos = 0;
  // The 9 makes sure that the 0 expected below was really read from the message.
  unsigned char flag = 9;
  reduced->Get("FID_MPOS", mpos);
  reduced->Get("FID_FLAG", flag);
  EXPECT_EQ(mpos, 60);
  EXPECT_EQ(flag, 0);

  GFormEncoder e;
  // Field 15 is compact id 5 in this dictionary, as the 05 in the raw bytes shows.
  ASSERT_EQ(e.Append(15, 1), 5);
  EXPECT_EQ(Raw(e), (Bytes{0x40, 0x00, 0x01, 0x05, 0x01}));
  e.Append(11, reinterpret_cast<const unsigned char*>("abc"), 3);
  e.Append(14, reinterpret_cast<const unsigned char*>("17:05:09"), 8);
  // Names and types are not in the record; they come from the dictionary while reading, and the
  // packed time turns back into text.
  EXPECT_EQ(ReadBack(e), (std::vector<std::string>{"F5=1", "F1=abc", "F4=17:05:09"}));
}

TEST_F(GFormGlobal, BuildsFromThePelklineDictionary) {
  LoadPelk();
  // Comes before GetServerDictionary, because the sizes are fixed when the dictionary is built.
  GFormDictionary::SetUseEnumExpand(1);
  GFormDictionary* d = GFormDictionary::GetServerDictionary();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->FromPelk());
  // Index 105 lies above mpos 100 and gives field id -5, while index 100 itself is still field
  // 100. The hint carries the encoding number of the Pelkline field. Field 7 has its expanded
  // size, 6.
  ExpectFields(*d, {{5, -5, 105, 14, 0, 8},
                    {0, 100, 100, 1, 0, 4},
                    {4, 4, 4, 17, 260, 8},
                    {6, 6, 6, 16, 258, 11},
                    {7, 7, 7, 2, 261, 6},
                    {8, 8, 8, 15, 0, 8},
                    {9, 9, 9, 11, 0, 4},
                    {10, 10, 10, 17, 259, 5},
                    {11, 11, 11, 2, 0, 12}});
  uint16_t mpos = 0;
  d->GetReducedDataDictionary()->Get("FID_MPOS", mpos);
  EXPECT_EQ(mpos, 100);

  GFormEncoder e;
  // A Pelkline-built dictionary keeps the value as an integer of 64 bits; a KForm-built one would
  // write a double of the same length.
  EXPECT_EQ(e.Append(-5, 2147483648LL), 3 + 1 + 8);  // a 64-bit integer
  EXPECT_EQ(e.Append(7, reinterpret_cast<const unsigned char*>("2"), 1), 1 + 1 + 6);
  e.Append(4, reinterpret_cast<const unsigned char*>("17:05:09"), 8);
  e.Append(10, reinterpret_cast<const unsigned char*>("17:05"), 5);
  e.Append(6, reinterpret_cast<const unsigned char*>("17 DEC 2004"), 11);
  e.Append(8, 100.25);
  EXPECT_EQ(ReadBack(e), (std::vector<std::string>{"F5=2147483648", "F7=TWO", "F4=17:05:09",
                                                   "F10=17:05", "F6=17 DEC 2004",
                                                   "F8=100.25"}));
}

// Counts the builds that read the process-wide KForm data dictionary.
std::atomic<int> g_globalReads{0};
bool CountedGlobalKform(gform_internal::Source& out) {
  ++g_globalReads;
  return gform_internal::GlobalKFormSource(out);
}

TEST_F(GFormGlobal, FirstUseFromEightThreadsBuildsOnce) {
  LoadKform();
  // Put in place of the global source before the threads start; TearDown restores the original.
  gform_internal::SetKFormSource(CountedGlobalKform);
  g_globalReads = 0;
  std::vector<GFormDictionary*> seen(8);
  std::vector<FidMap*> maps(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&seen, &maps, i] {
      // Each thread writes its own slot, so the vectors need no lock, and the joins below make the
      // results visible here.
      seen[i] = GFormDictionary::GetServerDictionary();
      // The map is asked for on its own as well, so the building of map and dictionary can overlap
      // between threads.
      maps[i] = FidMap::getSingleton("krand_fields.cf");
    });
  for (auto& t : threads) t.join();
  EXPECT_NE(seen[0], nullptr);
  // A set of one element means that all eight threads got the same pointer.
  EXPECT_EQ(std::set<GFormDictionary*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(std::set<FidMap*>(maps.begin(), maps.end()).size(), 1u);
  EXPECT_EQ(seen[0]->fidMap(), maps[0]);
  EXPECT_EQ(g_globalReads.load(), 1);
}

// Installing a source of one kind keeps the other kind's.
TEST_F(GFormGlobal, SourcesAreSetOneKindAtATime) {
  LoadPelk();
  // The setter returns the source it replaces, and null removes that kind; the Pelkline source
  // must still be there to build from.
  EXPECT_EQ(gform_internal::SetKFormSource(nullptr), gform_internal::GlobalKFormSource);
  GFormDictionary* d = GFormDictionary::GetServerDictionary();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->FromPelk());
  // Drops the built dictionary and puts both sources back. The Pelkline data itself stays loaded,
  // so the next lines have to remove the source to be without fields.
  gform_test::Reset();
  EXPECT_EQ(gform_internal::SetPelkSource(nullptr), gform_internal::GlobalPelkSource);
  gform_internal::SetKFormSource(nullptr);
  d = GFormDictionary::GetServerDictionary();
  ASSERT_NE(d, nullptr);  // usable, but no field can be written
  uint16_t c = 0;
  EXPECT_EQ(d->GetCompactFid(5, c), GFORM_INVALID_FID);
  GFormEncoder e;
  EXPECT_EQ(e.Append(5, 1), -1);
}

// ---------------------------------------------------------------------------
// In place through MoxMsg

Bytes WithKind(const Bytes& record) {
  Bytes b{0x11, 0x11, 0x11, 0x17};
  b.insert(b.end(), record.begin(), record.end());
  return b;
}

std::vector<std::string> Names(MoxMsg& m) {
  std::vector<std::string> out;
  MoxField f;
  for (MoxErr r = f.First(&m); r.code == 0; r = f.Next()) out.push_back(f.Name());
  return out;
}

TEST_F(GForm, WalkShowsExactlyTheHeaderCount) {
  ASSERT_NE(GFormDictionary::GetServerDictionary(), nullptr);
  // One field, then bytes that would read as more fields.
  Bytes b = WithKind({0x00, 0x11, 0x05, 0x07, 0x06, 0x01, 0x07, 0x01});
  MoxMsg m;
  ASSERT_EQ(m.UnPack(b.data(), uint32_t(b.size())).code, 0);
  EXPECT_EQ(Names(m), (std::vector<std::string>{"F5"}));
  // The header 00 10 has a count of 0, so the field bytes after it must not appear.
  Bytes none = WithKind({0x00, 0x10, 0x05, 0x07});
  ASSERT_EQ(m.UnPack(none.data(), uint32_t(none.size())).code, 0);
  EXPECT_TRUE(Names(m).empty());
  ASSERT_EQ(m.UnPack(none.data(), 0).code, 0);  // no length: no fields
  EXPECT_TRUE(Names(m).empty());
  // The marker takes four bytes and the header two, so lengths 1 to 5 end inside one of them and
  // are refused with code 2.
  for (uint32_t n = 1; n <= 5; ++n) EXPECT_EQ(m.UnPack(b.data(), n).code, 2) << n;
}

TEST_F(GForm, TwoCursorsKeepTheirOwnValues) {
  gform_test::SetKformField(5, 2, 8);
  gform_test::SetKformField(6, 2, 8);
  GFormEncoder e;
  e.Append(Fid(5), reinterpret_cast<const unsigned char*>("one"), 3);
  e.Append(Fid(6), reinterpret_cast<const unsigned char*>("two"), 3);
  int32_t n = 0;
  unsigned char count = 0;
  auto* raw = static_cast<unsigned char*>(e.GetRawForm(n, count));
  Bytes b = WithKind(Bytes(raw, raw + n));
  MoxMsg m;
  ASSERT_EQ(m.UnPack(b.data(), uint32_t(b.size())).code, 0);
  // Both cursors stay in use together. If their text shared one place in the message, the second
  // Get would overwrite the first value.
  MoxField a, c;
  ASSERT_EQ(m.Get("F5", a).code, 0);
  ASSERT_EQ(m.Get("F6", c).code, 0);
  EXPECT_STREQ(static_cast<const char*>(a.Value()), "one");
  EXPECT_STREQ(static_cast<const char*>(c.Value()), "two");
  EXPECT_EQ(a.FieldId(), uint32_t(Fid(5)));
}

// A writing process that loads its KForm data dictionary and
// "krand_fields.cf" encodes records and writes them with the reduced data
// dictionary to a file; this process, which has no dictionary of its own,
// reads them with a GForm dictionary built from that message.
void WriteBlock(std::ofstream& out, const void* bytes, int32_t n) {
  out.write(reinterpret_cast<const char*>(&n), 4).write(static_cast<const char*>(bytes), n);
}
Bytes ReadBlock(std::ifstream& in) {
  int32_t n = 0;
  in.read(reinterpret_cast<char*>(&n), 4);
  // A failed read or a length that is not positive gives an empty block.
  Bytes b(in && n > 0 ? size_t(n) : 0);
  in.read(reinterpret_cast<char*>(b.data()), std::streamsize(b.size()));
  return b;
}

// Runs in the child process, so it reports through distinct exit codes, 2 to 6, and 0 for success;
// a gtest failure there would not reach the parent.
int WriteRecords(const std::string& path) {
  if (MoxMsg::ReadDataDictionary(gform_test::TestFile("kform_fields.cf").c_str()) != 0) return 2;
  GFormDictionary* d = GFormDictionary::GetServerDictionary();
  if (!d) return 3;
  std::ofstream out(path, std::ios::binary);
  MoxMsg* dict = d->GetReducedDataDictionary();
  // MessageSize leaves out the header, so its size is added to write the whole message.
  WriteBlock(out, dict->Packed(), MoxMsg::MessageSize(dict->Packed()) + int32_t(MOXMSG_HEADER_SIZE));

  // One field at a time, by field id.
  GFormEncoder e;
  e.Append(10, -7);
  e.AppendBoolean(13, 0);
  e.Append(12, reinterpret_cast<const unsigned char*>("+"), 1);
  // This field holds whole numbers, so the fraction is dropped and the reader sees 300.
  e.Append(18, 300.7);
  e.Append(17, 0.00005);
  // Too large for four bytes; with a KForm-built dictionary it travels as a double, which holds
  // this whole number exactly.
  e.Append(24, 5000000000LL);
  e.Append(25, 12.05);
  e.Append(21, 3.25f);
  // The length is 0 and the date still comes out as 05 FEB 1999, so for dates the text is read up
  // to its NUL.
  e.Append(16, reinterpret_cast<const unsigned char*>("5/feb/1999"), 0);
  int32_t n = 0;
  unsigned char count = 0;
  void* raw = e.GetRawForm(n, count);
  // The results of the appends are not looked at one by one; a refused one shows up here as a
  // lower count.
  if (count != 9) return 4;
  WriteBlock(out, raw, n);

  // A native message of every type and size the encoder takes.
  MoxMsg src;
  // All fields share the name "n", because the encoder finds them by field id; the reader gets the
  // names F1, F3 and so on from the dictionary.
  auto add = [&src](uint32_t fid, MoxMsg_type t, uint32_t size, const void* v) {
    MoxField one("n", t, size, v);
    one.SetFieldId(fid);
    src.Append(&one);
  };
  const int8_t i8 = -3;
  const int16_t i16 = -300;
  const int32_t i32 = -70000;
  const int64_t i64 = -5000000000LL;
  const uint32_t u32 = 4000000000u;
  const double real = 1.05;
  const float fl = 3.25f;
  const unsigned char yes = 1;
  // The size 6 includes the NUL, which does not show in the text read back.
  add(11, MOXMSG_STRING, 6, "hello");
  add(13, MOXMSG_BOOLEAN, 1, &yes);
  add(15, MOXMSG_INT, 4, &i32);
  add(22, MOXMSG_INT, 1, &i8);
  add(23, MOXMSG_INT, 2, &i16);
  add(24, MOXMSG_INT, 8, &i64);
  add(19, MOXMSG_UINT, 4, &u32);
  add(17, MOXMSG_REAL, 8, &real);
  add(21, MOXMSG_REAL, 4, &fl);
  add(20, MOXMSG_OPAQUE, 3, "\x01\x02\x03");
  add(14, MOXMSG_STRING, 9, "17:05:09");
  add(16, MOXMSG_STRING, 12, "17 DEC 2004");
  // Uses the same encoder again; the nine fields from before are replaced, as the second record
  // holds these twelve alone.
  if (GFormEncoder::EncodeMessage(src, e) != GFORM_SUCCESS) return 5;
  raw = e.GetRawForm(n, count);
  WriteBlock(out, raw, n);
  // Closed before the stream is tested, so that an error while flushing counts too.
  out.close();
  return out ? 0 : 6;
}

TEST_F(GFormGlobal, AcrossProcesses) {
  const std::string path = ::testing::TempDir() + "gform_records.bin";
  // The child starts as a copy of this process with no dictionaries loaded, and what it loads
  // stays in the child.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // _exit skips the exit handlers and the rest of the test run, which belong to the parent.
  if (pid == 0) _exit(WriteRecords(path));
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code, so that is checked first.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // With both sources gone, the message from the file is the one place the dictionary can come
  // from.
  gform_internal::SetKFormSource(nullptr);
  gform_internal::SetPelkSource(nullptr);
  std::ifstream in(path, std::ios::binary);
  Bytes dbuf = ReadBlock(in);
  MoxMsg dmsg;
  ASSERT_EQ(dmsg.UnPack(dbuf.data(), uint32_t(dbuf.size())).code, 0);
  // Has to come before the records are unpacked, as they carry compact ids without names or types.
  ASSERT_EQ(MoxMsg::UnPackGFormDictionary(&dmsg), 0);
  std::vector<std::vector<std::string>> got;
  for (int r = 0; r < 2; ++r) {
    Bytes b = WithKind(ReadBlock(in));
    MoxMsg m;
    ASSERT_EQ(m.UnPack(b.data(), uint32_t(b.size())).code, 0);
    char text[64];
    got.emplace_back();
    MoxField f;
    for (MoxErr e = f.First(&m); e.code == 0; e = f.Next()) {
      if (f.Type() == MOXMSG_OPAQUE) {
        const auto* v = static_cast<const unsigned char*>(f.Value());
        // Prints the size and three bytes in hex; the one opaque field written, F10, has exactly
        // three.
        std::snprintf(text, sizeof text, "%u:%02x%02x%02x", f.Size(), v[0], v[1], v[2]);
      } else {
        f.Convert(text, sizeof text);
      }
      got.back().push_back(std::string(f.Name()) + "=" + text);
    }
  }
  // Expected losses and changes of form: 300.7 is now 300, and the date has its day filled to two
  // digits and its month in capitals.
  EXPECT_EQ(got[0], (std::vector<std::string>{"F0=-7", "F3=False", "F2=+", "F8=300",
                                              "F7=0.00005", "F14=5000000000", "F15=12.05",
                                              "F11=3.25", "F6=05 FEB 1999"}));
  EXPECT_EQ(got[1], (std::vector<std::string>{"F1=hello", "F3=True", "F5=-70000", "F12=-3",
                                              "F13=-300", "F14=-5000000000", "F9=4000000000",
                                              "F7=1.05", "F11=3.25", "F10=3:010203",
                                              "F4=17:05:09", "F6=17 DEC 2004"}));
}

}  // namespace
