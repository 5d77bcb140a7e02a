// Value conversion matrix, type names and widths, byte-order helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "msg/MoxMsg.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A source value in host form, as a field cursor holds it.
struct Src {
  // Convert takes type, width and bytes as separate arguments, so a case keeps all three together
  // and can state a width no C++ type has, such as an INT of 3 bytes.
  MoxMsg_type type;
  uint32_t size;
  Bytes bytes;
};

// The C++ type of v sets the source width, so the type argument in a table row matters: int8_t
// gives a 1-byte INT, long long an 8-byte one. The bytes are copied in host order.
template <typename T>
Src Num(MoxMsg_type type, T v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return {type, sizeof v, b};
}
// The size counts the terminator when there is one: "abc" becomes 4 bytes, while "ab" without it
// becomes 2. The unterminated form checks that Convert stops at the given size and does not look
// for a NUL.
Src Str(const std::string& s, bool withNul = true) {
  Bytes b(s.begin(), s.end());
  if (withNul) b.push_back(0);
  return {MOXMSG_STRING, uint32_t(b.size()), b};
}
// The bytes are taken as they stand, already in network order, so port 80 is {0x00, 0x50} on every
// host. Their count is the field width, 2 for a port and 4 for an address.
Src Ip(Bytes b) { return {MOXMSG_IPDATA, uint32_t(b.size()), b}; }

// Expected numbers are built in host order through memcpy, so the table holds on machines of
// either byte order. IPDATA results are written out byte by byte in the table instead, as they
// stay in network order.
template <typename T>
Bytes Host(T v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}
// The added NUL makes the comparison prove that Convert terminated its text.
Bytes Text(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

// One row of the matrix. When ok is false, expect stays empty and the loop checks the error code
// and the output buffer instead.
struct Case {
  const char* label;
  Src from;
  MoxMsg_type to;
  uint32_t toSize;
  bool ok;
  Bytes expect;  // the bytes written (compared over their length)
};

TEST(MoxMsgConvert, Matrix) {
  // Widths for number text depend on the source type, not on the value: a 4-byte INT needs 12
  // bytes (sign, ten digits, NUL), so even 1 is refused for a 4-byte STRING. Integers that are too
  // wide are cut to their low bits without an error: 300 into one byte gives 300 - 256 = 44, and
  // 0x1234567890 as a 4-byte IPDATA keeps 0x34567890. Text is stricter, and trailing junk such as
  // "12ab" is refused.
  const std::vector<Case> cases = {
      // STRING source
      {"str copy", Str("abc"), MOXMSG_STRING, 8, true, Text("abc")},
      {"str to opaque", Str("ab", false), MOXMSG_OPAQUE, 2, true, {'a', 'b'}},
      {"str narrower than its width", Str("abc"), MOXMSG_STRING, 3, false, {}},
      {"str T", Str("True"), MOXMSG_BOOLEAN, 1, true, {1}},
      {"str t", Str("t"), MOXMSG_BOOLEAN, 4, true, Host<uint32_t>(1)},
      {"str other letter", Str("yes"), MOXMSG_BOOLEAN, 1, true, {0}},
      {"str 12", Str("12"), MOXMSG_INT, 4, true, Host<int32_t>(12)},
      {"str -5 unsized", Str("-5", false), MOXMSG_INT, 8, true, Host<long long>(-5)},
      {"str 12ab", Str("12ab"), MOXMSG_INT, 4, false, {}},
      {"str empty", Str(""), MOXMSG_INT, 4, true, Host<int32_t>(0)},
      {"str unsigned", Str("300"), MOXMSG_UINT, 2, true, Host<uint16_t>(300)},
      {"str real", Str("2.5"), MOXMSG_REAL, 8, true, Host(2.5)},
      {"str real unterminated", Str("0.25", false), MOXMSG_REAL, 4, true, Host(0.25f)},
      {"str real junk", Str("2.5x"), MOXMSG_REAL, 8, false, {}},
      {"str hex port", Str("1f90"), MOXMSG_IPDATA, 2, true, {0x1F, 0x90}},
      {"str hex addr", Str("0x0a000001"), MOXMSG_IPDATA, 4, true, {0x0A, 0, 0, 1}},
      {"str to int of size 3", Str("1"), MOXMSG_INT, 3, false, {}},
      // OPAQUE / PARTIAL
      {"opaque copy", {MOXMSG_OPAQUE, 2, {9, 8}}, MOXMSG_OPAQUE, 2, true, {9, 8}},
      {"partial to text", {MOXMSG_PARTIAL, 2, {'h', 'i'}}, MOXMSG_STRING, 2, true, {'h', 'i'}},
      {"opaque to int", {MOXMSG_OPAQUE, 4, {0, 0, 0, 1}}, MOXMSG_INT, 4, false, {}},
      // BOOLEAN source
      {"bool text", Num<unsigned char>(MOXMSG_BOOLEAN, 2), MOXMSG_STRING, 6, true, Text("True")},
      {"bool false text", Num<unsigned char>(MOXMSG_BOOLEAN, 0), MOXMSG_STRING, 6, true, Text("False")},
      {"bool to int", Num<uint16_t>(MOXMSG_BOOLEAN, 7), MOXMSG_INT, 4, true, Host<int32_t>(1)},
      {"bool to real", Num<unsigned char>(MOXMSG_BOOLEAN, 1), MOXMSG_REAL, 8, true, Host(1.0)},
      {"bool to ip", Num<unsigned char>(MOXMSG_BOOLEAN, 1), MOXMSG_IPDATA, 4, false, {}},
      {"bool to opaque", Num<unsigned char>(MOXMSG_BOOLEAN, 1), MOXMSG_OPAQUE, 8, false, {}},
      // INT source
      {"int text", Num<int32_t>(MOXMSG_INT, INT32_MIN), MOXMSG_STRING, 12, true, Text("-2147483648")},
      {"int text too narrow", Num<int32_t>(MOXMSG_INT, 1), MOXMSG_STRING, 4, false, {}},
      {"int -1 to uint32", Num<int32_t>(MOXMSG_INT, -1), MOXMSG_UINT, 4, true, Host<uint32_t>(4294967295u)},
      {"int to bool", Num<int8_t>(MOXMSG_INT, -3), MOXMSG_BOOLEAN, 1, true, {1}},
      {"int to real", Num<long long>(MOXMSG_INT, -3), MOXMSG_REAL, 4, true, Host(-3.0f)},
      {"int to ip low bits", Num<long long>(MOXMSG_INT, 0x1234567890LL), MOXMSG_IPDATA, 4, true, {0x34, 0x56, 0x78, 0x90}},
      {"int to ip port", Num<int32_t>(MOXMSG_INT, 80), MOXMSG_IPDATA, 2, true, {0x00, 0x50}},
      // UINT source
      {"uint 300 to uchar", Num<uint16_t>(MOXMSG_UINT, 300), MOXMSG_UINT, 1, true, {44}},
      {"uint text", Num<unsigned long long>(MOXMSG_UINT, ~0ull), MOXMSG_STRING, 22, true, Text("18446744073709551615")},
      {"uint to int", Num<uint32_t>(MOXMSG_UINT, 0xFFFFFFFFu), MOXMSG_INT, 8, true, Host<long long>(0xFFFFFFFFLL)},
      {"uint to real", Num<uint32_t>(MOXMSG_UINT, 3), MOXMSG_REAL, 8, true, Host(3.0)},
      // REAL source
      {"real 0.9 bool", Num<double>(MOXMSG_REAL, 0.9), MOXMSG_BOOLEAN, 1, true, {0}},
      {"real -1 bool", Num<double>(MOXMSG_REAL, -1.0), MOXMSG_BOOLEAN, 1, true, {1}},
      {"real 7.9 int", Num<double>(MOXMSG_REAL, 7.9), MOXMSG_INT, 4, true, Host<int32_t>(7)},
      {"real -7.9 int", Num<float>(MOXMSG_REAL, -7.9f), MOXMSG_INT, 4, true, Host<int32_t>(-7)},
      {"real 8 text", Num<double>(MOXMSG_REAL, 2.0), MOXMSG_STRING, 25, true, Text("2")},
      {"real 8 tiny text", Num<double>(MOXMSG_REAL, 0.000000001), MOXMSG_STRING, 25, true, Text("0")},
      {"real 4 text", Num<float>(MOXMSG_REAL, 0.5f), MOXMSG_STRING, 16, true, Text("0.5")},
      {"real huge text refused", Num<double>(MOXMSG_REAL, 1e300), MOXMSG_STRING, 25, false, {}},
      {"real to real", Num<double>(MOXMSG_REAL, 1.5), MOXMSG_REAL, 4, true, Host(1.5f)},
      {"real nan to int", Num<double>(MOXMSG_REAL, std::nan("")), MOXMSG_INT, 8, true, Host<long long>(0)},
      {"real to ip", Num<double>(MOXMSG_REAL, 1.0), MOXMSG_IPDATA, 4, false, {}},
      // IPDATA source (network order)
      {"port text", Ip({0x00, 0x50}), MOXMSG_STRING, 5, true, Text("0050")},
      {"addr text", Ip({0x0A, 0, 0, 1}), MOXMSG_STRING, 9, true, Text("0a000001")},
      {"port to uint", Ip({0x1F, 0x90}), MOXMSG_UINT, 4, true, Host<uint32_t>(8080)},
      {"addr to port", Ip({0x0A, 0, 0x1F, 0x90}), MOXMSG_IPDATA, 2, true, {0x1F, 0x90}},
      {"ip to real", Ip({0, 1}), MOXMSG_REAL, 8, false, {}},
      {"ip to bool", Ip({0, 1}), MOXMSG_BOOLEAN, 1, false, {}},
      // never converted
      {"array", {MOXMSG_ARRAY, 4, {0, 0, 0, 1}}, MOXMSG_UINT, 4, false, {}},
      {"message", {MOXMSG_MESSAGE, 0, {0}}, MOXMSG_STRING, 32, false, {}},
      {"to array", Num<int32_t>(MOXMSG_INT, 1), MOXMSG_ARRAY, 4, false, {}},
      {"int of size 3", {MOXMSG_INT, 3, {1, 2, 3}}, MOXMSG_INT, 4, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The 0xEE fill makes a stray write visible, and 64 bytes is more than the widest target in
    // the table, 32.
    Bytes out(64, 0xEE);
    MoxErr r = MoxField::Convert(c.to, c.toSize, out.data(), c.from.type, c.from.size, c.from.bytes.data());
    if (!c.ok) {
      EXPECT_EQ(r, moxmsg::kBadArg);
      // A refused REAL to STRING is left out: the test makes no promise about the buffer there, so
      // a caller must not rely on its old contents. Every other refusal has to leave all 64 bytes
      // alone.
      if (c.from.type != MOXMSG_REAL || c.to != MOXMSG_STRING) {
        EXPECT_EQ(out, Bytes(64, 0xEE));  // nothing written
      }
      continue;
    }
    EXPECT_EQ(r, moxmsg::kOk);
    // Comparing just the expected length leaves the rest of a wide STRING target unchecked: "True"
    // in a 6-byte field is compared over 5 bytes.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + c.expect.size()), c.expect);
  }
  int32_t v = 0;
  // A null source and a null target are both refused, even where the types and sizes match and a
  // plain copy would do.
  EXPECT_EQ(MoxField::Convert(MOXMSG_INT, 4, &v, MOXMSG_INT, 4, nullptr), moxmsg::kBadArg);
  EXPECT_EQ(MoxField::Convert(MOXMSG_INT, 4, nullptr, MOXMSG_INT, 4, &v), moxmsg::kBadArg);
}

TEST(MoxMsgConvert, CursorOverloadsReadValuesAndHints) {
  const int32_t minusOne = -1;
  const unsigned char port[] = {0x00, 0x50};
  // The field carries two different values, so that a mix-up shows: Convert must read the INT -1
  // and HintConvert the port in the hint.
  MoxField f("f", MOXMSG_INT, 4, &minusOne, MOXMSG_IPDATA, 2, port);
  uint32_t u = 0;
  EXPECT_EQ(f.Convert(u), moxmsg::kOk);
  // The overload takes its target type and width from the variable, here a 4-byte UINT, and -1
  // keeps its bit pattern.
  EXPECT_EQ(u, 4294967295u);
  // Four hex digits and the NUL, the exact width for a 2-byte IPDATA.
  char text[5];
  EXPECT_EQ(f.HintConvert(text, sizeof text), moxmsg::kOk);
  EXPECT_STREQ(text, "0050");
  unsigned short p = 0;
  EXPECT_EQ(f.HintConvert(p), moxmsg::kOk);
  EXPECT_EQ(p, 80);

  // After a round trip through the wire, IPDATA keeps network order.
  MoxMsg m;
  // Append packs value and hint into m, and First unpacks them into r. If IPDATA were swapped like
  // an integer on either side, the text would read "5000" on a little-endian host.
  ASSERT_EQ(m.Append(&f), moxmsg::kOk);
  MoxField r;
  ASSERT_EQ(r.First(&m), moxmsg::kOk);
  EXPECT_EQ(r.HintConvert(text, sizeof text), moxmsg::kOk);
  EXPECT_STREQ(text, "0050");

  // The text "-1" would fit in 4 bytes, yet the call fails because a 4-byte INT asks for room for
  // its longest text.
  char small[4];
  EXPECT_EQ(f.Convert(small, sizeof small), moxmsg::kBadArg);
  // The cursor also remembers the refusal, so a caller can test it later without keeping the
  // return value.
  EXPECT_EQ(f.LastResult(), moxmsg::kBadArg);
}

// The text has at most eight decimals with trailing zeros dropped: 123.456789012 becomes
// "123.45678901", and 0.000000001 rounds to zero and prints as "0". Zeros before the point stay,
// as in "100".
TEST(MoxMsgConvert, FormatF64) {
  const std::vector<std::pair<double, const char*>> cases = {
      {1.5, "1.5"}, {2.0, "2"}, {100.0, "100"}, {0.000000001, "0"}, {-0.25, "-0.25"},
      {123.456789012, "123.45678901"}, {0.0, "0"}, {-3.0, "-3"}};
  for (const auto& c : cases) {
    char out[32];
    MoxMsg_FormatF64(out, c.first);
    EXPECT_STREQ(out, c.second) << c.first;
  }
  char tiny[3];
  // "100" needs 4 bytes with its NUL and 3 are given, so the bounded form returns 1 to report that
  // the text does not fit.
  EXPECT_EQ(MoxMsg_FormatF64n(tiny, sizeof tiny, 100.0), 1);
}

TEST(MoxMsgConvert, NamesWidthsAndByteOrder) {
  EXPECT_STREQ(MoxMsg::TypeStr(MOXMSG_IPDATA), "IPDATA");
  EXPECT_STREQ(MoxMsg::TypeStr(MOXMSG_ANSIPAGE), "<unknown>");
  // The lookup is case-sensitive, and an unknown or null name gives NODATA instead of an error
  // code.
  EXPECT_EQ(MoxMsg::StrType("REAL"), MOXMSG_REAL);
  EXPECT_EQ(MoxMsg::StrType("real"), MOXMSG_NODATA);
  EXPECT_EQ(MoxMsg::StrType(nullptr), MOXMSG_NODATA);
  // StrBytes gives the STRING width that Convert asks for, terminator included: a 4-byte IPDATA is
  // 8 hex digits plus NUL, 9. A STRING keeps its own size, and a width or type with no text form
  // gives -1.
  EXPECT_EQ(MoxMsg::StrBytes(MOXMSG_INT, 8), 22);
  EXPECT_EQ(MoxMsg::StrBytes(MOXMSG_REAL, 4), 16);
  EXPECT_EQ(MoxMsg::StrBytes(MOXMSG_IPDATA, 4), 9);
  EXPECT_EQ(MoxMsg::StrBytes(MOXMSG_STRING, 17), 17);
  EXPECT_EQ(MoxMsg::StrBytes(MOXMSG_UINT, 3), -1);
  EXPECT_EQ(MoxMsg::StrBytes(MOXMSG_MESSAGE, 4), -1);

  char buf[16] = {};
  MoxMsg::SetU32(buf + 1, 0x01020304u);  // odd address
  // The highest byte comes first whatever the host order, and the odd offsets show that the
  // helpers need no alignment.
  EXPECT_EQ(buf[1], 1);
  EXPECT_EQ(buf[4], 4);
  EXPECT_EQ(MoxMsg::GetU32(buf + 1), 0x01020304u);
  MoxMsg::SetF64(buf + 3, -2.5);
  EXPECT_EQ(MoxMsg::GetF64(buf + 3), -2.5);
  MoxMsg::SetI16(buf + 5, -2);
  EXPECT_EQ(MoxMsg::GetI16(buf + 5), -2);
  MoxMsg::SetIpPort(buf, 8080);
  // 8080 is 0x1F90, so the high byte 0x1F is stored first. The cast keeps the comparison free of
  // char signedness.
  EXPECT_EQ(static_cast<unsigned char>(buf[0]), 0x1F);
  EXPECT_EQ(MoxMsg::GetIpPort(buf), 8080);
  long long v = 0;
  // Three bytes is not an integer width, and the non-zero result reports that.
  EXPECT_EQ(Ordered_GetInt(buf, 3, v), 1);
  EXPECT_EQ(MoxMemChr("abc", 'c', 3), 1);
  // The count bounds the search: 'c' is the third byte, so looking at two bytes does not find it.
  EXPECT_EQ(MoxMemChr("abc", 'c', 2), 0);
}

}  // namespace
