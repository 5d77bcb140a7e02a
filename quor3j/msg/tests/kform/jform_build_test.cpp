// JForm builders (bytes, refusals, limits) and the removal of the control
// fields from KForm and JForm records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "msg/MoxDataDict.h"
#include "msg/MoxMsg.h"
#include "msg/tests/kform/kform_util.h"

namespace {

using namespace kform_test;

// One row of the builder table. Each row runs on a fresh dictionary and a fresh buffer, so rows
// cannot influence one another.
struct Build {
  const char* label;
  // The dictionary is passed by reference so that a row can change a setting on it before
  // building.
  std::function<int32_t(MoxDataDict&, char*)> call;
  // The number of bytes written, or -1 for a refusal.
  int32_t result;
  Bytes bytes;        // what is written (empty with a refusal)
  const char* text;   // printed
};

// The terminating zero is left out, since the records carry text without it.
Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }
// a is taken by value, so the caller's bytes stay as they are and calls can be nested.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// The parentheses matter: braces would build a list of the two values n and c instead of n copies
// of c.
Bytes Repeat(unsigned char c, size_t n) { return Bytes(n, c); }

// Both texts live at namespace scope, so the lambdas can use them without a capture and their data
// stays valid after Builds returns. 300 fills the long string field exactly; 260 falls short of it
// but is too long for a one-byte length.
const std::string k300(300, 's');
const std::string k260(260, 't');

// Each field starts with a two-byte word, high byte first: the low 14 bits are the id and the top
// two bits tell the form of the value. For integers 0x00, 0x40 and 0x80 mean one, two and four
// bytes. For floating point values 0x40 means a double instead of a float, and 0x80 adds a code
// byte at the end, so a double with a code has 0xC0. On a double_int field, 0xC0 marks an
// eight-byte double.
std::vector<Build> Builds() {
  using D = MoxDataDict;
  // An integer takes the shortest form, but the extreme values move up one: -127 fits one byte
  // while -128 takes two, and unsigned 126 fits one byte while 127 takes two. The same happens at
  // -32768 and 32767, which take four. On double_int the fraction is cut toward zero, so -5.9 is
  // stored as -5 (0xFB), and a value too large for the integer form stays a double.
  return {
      {"magic", [](D& d, char* o) { return d.JFormAddMagic(o); }, 2, {0x7E, 0x7E}, ""},
      {"I32 100", [](D& d, char* o) { return d.JFormAddI32(o, kInt, 100); }, 3, {0x00, 0x03, 0x64}, ""},
      {"I32 1000", [](D& d, char* o) { return d.JFormAddI32(o, kInt, 1000); }, 4, {0x40, 0x03, 0x03, 0xE8}, ""},
      {"I32 100000", [](D& d, char* o) { return d.JFormAddI32(o, kInt, 100000); }, 6,
       {0x80, 0x03, 0x00, 0x01, 0x86, 0xA0}, ""},
      {"I32 -127", [](D& d, char* o) { return d.JFormAddI32(o, kInt, -127); }, 3, {0x00, 0x03, 0x81}, ""},
      {"I32 -128", [](D& d, char* o) { return d.JFormAddI32(o, kInt, -128); }, 4, {0x40, 0x03, 0xFF, 0x80}, ""},
      {"I32 -32768", [](D& d, char* o) { return d.JFormAddI32(o, kInt, -32768); }, 6,
       {0x80, 0x03, 0xFF, 0xFF, 0x80, 0x00}, ""},
      {"I32 id cut to 14 bits", [](D& d, char* o) { return d.JFormAddI32(o, 0x4000 | kInt, 1); }, 3,
       {0x00, 0x03, 0x01}, ""},
      {"U32 126", [](D& d, char* o) { return d.JFormAddU32(o, kUShort, 126); }, 3, {0x00, 0x0E, 0x7E}, ""},
      {"U32 127", [](D& d, char* o) { return d.JFormAddU32(o, kUShort, 127); }, 4, {0x40, 0x0E, 0x00, 0x7F}, ""},
      {"U32 32766", [](D& d, char* o) { return d.JFormAddU32(o, kUShort, 32766); }, 4,
       {0x40, 0x0E, 0x7F, 0xFE}, ""},
      {"U32 32767", [](D& d, char* o) { return d.JFormAddU32(o, kUShort, 32767); }, 6,
       {0x80, 0x0E, 0x00, 0x00, 0x7F, 0xFF}, ""},
      {"grocery 12.375 code 3", [](D& d, char* o) { return d.JFormAddGrocery(o, kGroc9, 12.375, 3); }, 7,
       {0x80, 0x05, 0x41, 0x46, 0x00, 0x00, 0x03}, ""},
      {"grocery packing off", [](D& d, char* o) {
         // With packing off the code 3 is dropped along with its 0x80 flag, so the field takes 6
         // bytes instead of 7.
         d.JFormPackGrocery(0);
         return d.JFormAddGrocery(o, kGroc9, 12.375, 3);
       }, 6, {0x00, 0x05, 0x41, 0x46, 0x00, 0x00}, ""},
      {"grocery 1234.5678: double", [](D& d, char* o) { return d.JFormAddGrocery(o, kDouble, 1234.5678, 0); },
       10, {0x40, 0x08, 0x40, 0x93, 0x4A, 0x45, 0x6D, 0x5C, 0xFA, 0xAD}, ""},
      {"grocery 123.4567: float", [](D& d, char* o) { return d.JFormAddGrocery(o, kDouble, 123.4567, 0); },
       6, {0x00, 0x08, 0x42, 0xF6, 0xE9, 0xD5}, ""},
      {"grocery double with code", [](D& d, char* o) { return d.JFormAddGrocery(o, kGroc9, 1234.5678, 4); },
       11, {0xC0, 0x05, 0x40, 0x93, 0x4A, 0x45, 0x6D, 0x5C, 0xFA, 0xAD, 0x04}, ""},
      {"no code into a double field", [](D& d, char* o) { return d.JFormAddGrocery(o, kDouble, 0.5, 7); }, 6,
       {0x00, 0x08, 0x3F, 0x00, 0x00, 0x00}, ""},
      {"F64 on a float field", [](D& d, char* o) { return d.JFormAddF64(o, kFloat, 1234.5678); }, 6,
       {0x00, 0x06, 0x44, 0x9A, 0x52, 0x2B}, ""},
      {"F64 on double_int: integer", [](D& d, char* o) { return d.JFormAddF64(o, kDInt, -5.9); }, 3,
       {0x00, 0x0A, 0xFB}, ""},
      {"F64 on double_int: too large", [](D& d, char* o) { return d.JFormAddF64(o, kDInt, 2147483647.0); }, 10,
       {0xC0, 0x0A, 0x41, 0xDF, 0xFF, 0xFF, 0xFF, 0xC0, 0x00, 0x00}, ""},
      {"string", [](D& d, char* o) { return d.JFormAddString(o, kStr, 3, "abc"); }, 6,
       Cat({0x00, 0x02, 3}, Text("abc")), ""},
      {"string above DATA_SIZE is cut", [](D& d, char* o) { return d.JFormAddString(o, kStr, 10, "0123456789"); },
       11, Cat({0x00, 0x02, 8}, Text("01234567")), ""},
      {"string of 300 bytes", [](D& d, char* o) { return d.JFormAddString(o, kStr300, 300, k300.data()); },
       303, Cat({0x00, 0x1A, 0xFF}, Repeat('s', 300)), ""},
      {"string of 260 bytes: zero-filled", [](D& d, char* o) {
         // A length byte of 0xFF means that the full DATA_SIZE follows, whatever was given. The
         // 260 bytes are therefore filled up with 40 zeros, and the total is 2 + 1 + 300 = 303.
         return d.JFormAddString(o, kStr300, 260, k260.data());
       }, 303, Cat(Cat({0x00, 0x1A, 0xFF}, Repeat('t', 260)), Repeat(0, 40)), ""},
      {"string of 300 bytes on DATA_SIZE 8: long form",
       [](D& d, char* o) { return d.JFormAddString(o, kStr, 300, k300.data()); }, 11,
       Cat({0x00, 0x02, 0xFF}, Repeat('s', 8)), ""},
      {"string of 255 bytes on DATA_SIZE 8: long form",
       [](D& d, char* o) { return d.JFormAddString(o, kStr, 255, k300.data()); }, 11,
       Cat({0x00, 0x02, 0xFF}, Repeat('s', 8)), ""},
      {"string of 254 bytes on DATA_SIZE 8: cut", [](D& d, char* o) {
         // The form is chosen by the length given, before the cut. 254 still fits the length byte,
         // so the field is cut to 8 and says 8; 255 in the row above selects the 0xFF form,
         // although the same 8 data bytes follow.
         return d.JFormAddString(o, kStr, 254, k300.data());
       }, 11, Cat({0x00, 0x02, 8}, Repeat('s', 8)), ""},
      {"sdate copies DATA_SIZE", [](D& d, char* o) { return d.JFormAddString(o, kSDate, 4, "1234"); }, 5,
       Cat({0x00, 0x0B}, Text("123")), ""},
      {"stime zero-filled", [](D& d, char* o) { return d.JFormAddString(o, kSTime, 1, "1"); }, 6,
       {0x00, 0x0C, '1', 0, 0, 0}, ""},
      {"opaque zero-filled", [](D& d, char* o) { return d.JFormAddOpaque(o, kOpaque, 2, "\x01\x02"); }, 8,
       {0x00, 0x19, 1, 2, 0, 0, 0, 0}, ""},
      {"opaque cut", [](D& d, char* o) { return d.JFormAddOpaque(o, kDate, 6, "ABCDEF"); }, 6,
       Cat({0x00, 0x04}, Text("ABCD")), ""},
      {"partial", [](D& d, char* o) { return d.JFormAddPartial(o, kPart, 2, 2, "hi"); }, 8,
       {0x00, 0x11, 0, 2, 0, 2, 'h', 'i'}, ""},
      {"partial offset 65535", [](D& d, char* o) { return d.JFormAddPartial(o, kPart, 65535, 0, ""); }, 6,
       {0x00, 0x11, 0xFF, 0xFF, 0, 0}, ""},
      // Refusals.
      {"unknown id", [](D& d, char* o) { return d.JFormAddI32(o, 99, 1); }, -1, {},
       "QUOR JForm fid 99 not in data dictionary\n"},
      {"id 0", [](D& d, char* o) { return d.JFormAddU32(o, 0x4000, 1); }, -1, {},
       "QUOR JForm fid 0 not in data dictionary\n"},
      {"U32 on a signed field", [](D& d, char* o) { return d.JFormAddU32(o, kInt, 1); }, -1, {},
       "QUOR JForm fid 3 not unsigned data type\n"},
      {"I32 on an unsigned field", [](D& d, char* o) { return d.JFormAddI32(o, kUShort, 1); }, -1, {},
       "QUOR JForm fid 14 not signed data type\n"},
      {"F64 on a string field", [](D& d, char* o) { return d.JFormAddF64(o, kStr, 1); }, -1, {},
       "QUOR JForm fid 2 not floating point data type\n"},
      {"grocery on double_int", [](D& d, char* o) { return d.JFormAddGrocery(o, kDInt, 1, 0); }, -1, {},
       "QUOR JForm fid 10 not grocery data type\n"},
      {"string on an integer", [](D& d, char* o) { return d.JFormAddString(o, kInt, 1, "x"); }, -1, {},
       "QUOR JForm fid 3 not string data type\n"},
      {"opaque on a string", [](D& d, char* o) { return d.JFormAddOpaque(o, kStr, 1, "x"); }, -1, {},
       "QUOR JForm fid 2 not opaque data type\n"},
      {"partial on a whole field", [](D& d, char* o) { return d.JFormAddPartial(o, kStr, 0, 1, "x"); }, -1,
       {}, "QUOR JForm fid 2 not partial data type\n"},
      {"no position", [](D& d, char*) { return d.JFormAddI32(nullptr, kInt, 1); }, -1, {}, ""},
      {"no data", [](D& d, char* o) { return d.JFormAddString(o, kStr, 1, nullptr); }, -1, {}, ""},
      {"negative length", [](D& d, char* o) { return d.JFormAddOpaque(o, kOpaque, -1, "x"); }, -1, {}, ""},
      {"partial offset above 65535", [](D& d, char* o) { return d.JFormAddPartial(o, kPart, 65536, 1, "x"); },
       -1, {}, ""},
      {"partial length above 65535", [](D& d, char* o) {
         // k300 has just 300 bytes, so the length 65536 must be refused before any data is copied.
         return d.JFormAddPartial(o, kPart, 0, 65536, k300.data());
       }, -1, {}, ""},
  };
}

// Checks three things for each row: the returned count, the bytes up to that count, and that
// nothing beyond it was touched.
TEST(JFormBuild, WritesExactlyWhatItReports) {
  for (const Build& b : Builds()) {
    SCOPED_TRACE(b.label);
    // A new handle for each row, because one row switches grocery packing off on its dictionary.
    MoxDataDict d = TestDict();
    // The fill byte marks untouched space. The longest row writes 303 bytes, so at least 97 marked
    // bytes remain behind the record.
    std::vector<char> out(400, '\xCC');
    CaptureOut text;
    const int32_t n = b.call(d, out.data());
    EXPECT_EQ(n, b.result);
    EXPECT_EQ(text.Text(), b.text);
    // A refusal returns -1 and counts as zero bytes written, so the loop below then demands that
    // the whole buffer is untouched.
    const size_t written = n > 0 ? size_t(n) : 0;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + written), b.bytes);
    for (size_t i = written; i < out.size(); ++i)
      if (out[i] != '\xCC') {
        // One report is enough; without the break a long overrun would print a failure for each
        // byte.
        ADD_FAILURE() << "byte " << i << " written past the reported length";
        break;
      }
  }
}

// 123.4567 has no exact float, so a small rounding is accepted, while the eight digits of
// 1234.5678 are too many. 8388608 is 2 to the 23rd, which a float holds exactly, so its refusal
// comes from a limit on the magnitude, applied to both signs. The grocery rows above show the
// effect: 123.4567 goes out in four bytes and 1234.5678 in eight.
TEST(JFormBuild, FitsInFloat) {
  EXPECT_TRUE(DataDictImpl::FitsInFloat(123.4567));
  EXPECT_FALSE(DataDictImpl::FitsInFloat(1234.5678));
  EXPECT_TRUE(DataDictImpl::FitsInFloat(-123.4567));
  EXPECT_TRUE(DataDictImpl::FitsInFloat(8388607.0));
  EXPECT_FALSE(DataDictImpl::FitsInFloat(8388608.0));
  EXPECT_FALSE(DataDictImpl::FitsInFloat(-8388608.0));
  EXPECT_FALSE(DataDictImpl::FitsInFloat(0.123456789));
}

TEST(JFormBuild, RecordReadsBack) {
  MoxDataDict d = TestDict();
  // The static builders of MoxMsg take no dictionary and use the process-wide one, so it has to be
  // set before the first call.
  ASSERT_EQ(MoxMsg::SetDataDictionary(&d), 0);
  char rec[256];
  // Each builder returns the bytes it wrote, and the next one starts at rec + n. A refusal would
  // add -1 and shift what follows, which the sum below catches.
  int32_t n = MoxMsg::JFormAddMagic(rec);
  n += MoxMsg::JFormAddI32(rec + n, kInt, 100);
  n += MoxMsg::JFormAddI32(rec + n, kLong, 1000);
  n += MoxMsg::JFormAddI32(rec + n, kSeqNo, 100000);
  n += MoxMsg::JFormAddGrocery(rec + n, kGroc9, 12.375, 3);
  n += MoxMsg::JFormAddF64(rec + n, kDouble, 1.1);
  n += MoxMsg::JFormAddString(rec + n, kStr, 2, "hi");
  n += MoxMsg::JFormAddU32(rec + n, kULong, 70000);
  // The switch acts on the process-wide dictionary. It is turned back on after this one field so
  // that tests that run later still get their codes.
  MoxMsg::JFormPackGrocery(0);
  n += MoxMsg::JFormAddGrocery(rec + n, kGroc8, 12.375, 3);
  MoxMsg::JFormPackGrocery(1);
  // In order of the calls: magic 2, integers 3, 4 and 6, grocery with code 7, the double 6, the
  // string 2 + 1 + 2 = 5, the unsigned value 6 and grocery without code 6, together 45.
  ASSERT_EQ(n, 2 + 3 + 4 + 6 + 7 + 6 + 5 + 6 + 6);
  MoxMsg msg;
  ASSERT_EQ(msg.UnPack(rec, static_cast<uint32_t>(n)), moxmsg::kOk);
  int32_t i = 0;
  EXPECT_EQ(msg.Get("INT", i), moxmsg::kOk);
  EXPECT_EQ(i, 100);
  EXPECT_EQ(msg.Get("LONG", i), moxmsg::kOk);
  EXPECT_EQ(i, 1000);
  EXPECT_EQ(msg.Get("SEQ_NO", i), moxmsg::kOk);
  EXPECT_EQ(i, 100000);
  uint32_t u = 0;
  EXPECT_EQ(msg.Get("ULONG", u), moxmsg::kOk);
  EXPECT_EQ(u, 70000u);
  double v = 0;
  EXPECT_EQ(msg.Get("DBL", v), moxmsg::kOk);
  // 1.1 was written as a four-byte float, and plain widening would give about 1.10000002. The
  // exact match shows that reading goes back to the short decimal value.
  EXPECT_EQ(v, 1.1);
  char* text = nullptr;
  EXPECT_EQ(msg.Get("STR", text), moxmsg::kOk);
  // The record holds the two letters without a zero and the next field follows at once, so the
  // terminator must come from the reading side.
  EXPECT_STREQ(text, "hi");
  for (const char* name : {"GROC9", "GROC8"}) {
    MoxField f;
    ASSERT_EQ(msg.Get(name, f), moxmsg::kOk);
    EXPECT_EQ(f.Convert(v), moxmsg::kOk);
    EXPECT_EQ(v, 12.375);
    // Starts at a value that neither field carries, so the 0 expected for GROC8 must have been
    // stored by HintConvert.
    unsigned char hint = 9;
    EXPECT_EQ(f.HintConvert(hint), moxmsg::kOk);
    EXPECT_EQ(hint, std::strcmp(name, "GROC9") == 0 ? 3 : 0) << name;
    // The size is that of the value without its two-byte word: four bytes for the float, and one
    // more for the code where there is one.
    EXPECT_EQ(f.JFormSize(), std::strcmp(name, "GROC9") == 0 ? 5u : 4u);
  }
}

// --- control fields

Bytes KControls(uint16_t msgType, uint16_t status, const Bytes& rest) {
  // Builds a KForm record that starts with the four control fields in the order message type,
  // record type, sequence number and status. Each takes a two-byte id and a two-byte value, high
  // byte first, so the controls fill 16 bytes of the area and rest follows them unchanged.
  KRec r;
  r.Field(kMsgType, {uint8_t(msgType >> 8), uint8_t(msgType)});
  r.Field(kRecType, {0, 2});
  r.Field(kSeqNo, {0, 3});  // a 2-byte slot, as the head of the record has
  r.Field(kRecStatus, {uint8_t(status >> 8), uint8_t(status)});
  r.Raw(rest);
  return r.Done();
}

TEST(QuorControls, KFormRecords) {
  struct Case {
    const char* label;
    Bytes in;
    uint32_t length;   // given (0: the record's size)
    uint32_t result;
    Bytes out;         // the record's bytes afterwards, up to the result (empty: unchanged)
  };
  // The area starts at byte 8, after four bytes of magic and four of length. Swapping bytes 8 and
  // 9 with 12 and 13 exchanges the first two ids, so the message type no longer leads.
  Bytes notLeading = KControls(3, 5, {});
  std::swap(notLeading[8], notLeading[12]);
  std::swap(notLeading[9], notLeading[13]);
  // Byte 7 is the low byte of the area length, so this claims 12 bytes where the four controls
  // need 16.
  Bytes shortArea = KControls(3, 5, {});
  shortArea[7] = 12;
  // Message type 3 is kept while 0, 1 and 8 are dropped, and a status is kept when it is not 0.
  // Kept fields move up and the area length is rewritten: type and status give 2 * 4 = 8, a record
  // of 16 bytes. If nothing is left the result is 0. A record that does not fit the expected
  // layout comes back with its full length, as does one whose given length of 20 is too short for
  // its area of 16 after the 8-byte head.
  const std::vector<Case> cases = {
      {"only controls, nothing kept", KControls(1, 0, {}), 0, 0, {}},
      {"only controls, type and status kept", KControls(3, 5, {}), 0, 16,
       {0x11, 0x11, 0x11, 0x12, 0, 0, 0, 8, 0, kMsgType, 0, 3, 0, kRecStatus, 0, 5}},
      {"controls dropped before a field", KControls(8, 0, {0, kULong, 0, 0, 0, 9, 0, 0}), 0, 16,
       {0x11, 0x11, 0x11, 0x12, 0, 0, 0, 8, 0, kULong, 0, 0, 0, 9, 0, 0}},
      {"status kept before a field", KControls(0, 2, {0, kULong, 0, 0, 0, 9}), 0, 18,
       {0x11, 0x11, 0x11, 0x12, 0, 0, 0, 10, 0, kRecStatus, 0, 2, 0, kULong, 0, 0, 0, 9}},
      {"controls not leading", notLeading, 0, uint32_t(notLeading.size()), {}},
      {"area below 16", shortArea, 0, uint32_t(shortArea.size()), {}},
      {"area longer than the record", KControls(3, 5, {}), 20, 20, {}},
      {"no room for the area length", {0x11, 0x11, 0x11, 0x12, 0}, 0, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MoxDataDict d = TestDict();
    Bytes b = c.in;
    const uint32_t length = c.length ? c.length : uint32_t(b.size());
    EXPECT_EQ(d.RemoveQuorControls(reinterpret_cast<char*>(b.data()), length), c.result);
    if (c.out.empty()) {
      // A result equal to the given length means that the record was left alone, so the bytes must
      // match. For a result of 0 the content of the buffer is not checked.
      if (c.result == length) {
        EXPECT_EQ(b, c.in);
      }
    } else {
      EXPECT_EQ(Bytes(b.begin(), b.begin() + c.out.size()), c.out);
    }
  }
  // The other two magic numbers are KForm records too.
  MoxDataDict d = TestDict();
  for (uint8_t magic : {4, 5}) {
    // Type 1 and status 0 leave nothing, so a recognised record gives 0; one that was not
    // recognised would come back with its full 24 bytes.
    Bytes b = KControls(1, 0, {});
    b[0] = b[1] = b[2] = 0;
    b[3] = magic;
    EXPECT_EQ(d.RemoveQuorControls(reinterpret_cast<char*>(b.data()), uint32_t(b.size())), 0u);
  }
}

TEST(QuorControls, JFormRecords) {
  struct Case {
    const char* label;
    Bytes in;
    uint32_t result;
    Bytes out;  // empty: unchanged
  };
  // A plain field behind the controls: its word and the one-byte value 9.
  const Bytes ulong9 = {0, kULong, 9};
  // The first row shrinks from 20 to 8 bytes: magic 2, type 3 and the last field 3. The type is
  // written again in its shortest form, and 127 would then need two bytes where the record has
  // one, so that record stays as it is. In the two cut-off rows a good record type comes first and
  // still nothing moves, so the controls must be parsed in full before any byte is changed.
  const std::vector<Case> cases = {
      {"type rewritten, the rest dropped",
       Cat({0x7E, 0x7E, 0, kMsgType, 3, 0, kRecType, 1, 0x80, kSeqNo, 0, 0, 4, 0xD2, 0, kRecStatus, 0},
           ulong9),
       8, Cat({0x7E, 0x7E, 0, kMsgType, 3}, ulong9)},
      {"status in two bytes kept", Cat({0x7E, 0x7E, 0x40, kRecStatus, 0x01, 0x00, 0, kRecType, 1}, ulong9),
       9, Cat({0x7E, 0x7E, 0x40, kRecStatus, 0x01, 0x00}, ulong9)},
      {"nothing left", {0x7E, 0x7E, 0, kMsgType, 1, 0, kRecStatus, 0}, 0, {}},
      {"no controls", Cat({0x7E, 0x7E}, ulong9), 5, Cat({0x7E, 0x7E}, ulong9)},
      {"127 from one byte needs two", {0x7E, 0x7E, 0, kMsgType, 0x7F}, 5, {}},
      {"8-byte form", {0x7E, 0x7E, 0xC0, kSeqNo, 0, 0, 0, 0, 0, 0, 0, 1}, 12, {}},
      {"value past the end", {0x7E, 0x7E, 0, kRecType, 1, 0x40, kSeqNo, 1}, 8, {}},
      {"word cut short", {0x7E, 0x7E, 0, kRecType, 1, 0x40}, 6, {}},
      {"not a record", {1, 2, 3, 4, 5}, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MoxDataDict d = TestDict();
    Bytes b = c.in;
    EXPECT_EQ(d.RemoveQuorControls(reinterpret_cast<char*>(b.data()), uint32_t(b.size())), c.result);
    // Unlike the KForm cases, the bytes are compared for each row without an expected record, even
    // for the one whose result is 0.
    if (c.out.empty()) {
      EXPECT_EQ(b, c.in);
    } else {
      EXPECT_EQ(Bytes(b.begin(), b.begin() + c.result), c.out);
    }
  }
}

TEST(QuorControls, UnhandledDictionariesLeaveTheRecord) {
  // Message type 3 would be kept and the record would be valid, so what is tested here is the
  // empty dictionary.
  Bytes rec = {0x7E, 0x7E, 0, kMsgType, 3};
  MoxDataDict empty;
  EXPECT_EQ(empty.RemoveQuorControls(reinterpret_cast<char*>(rec.data()), 5), 5u);
  // A type control that is unsigned cannot be written back.
  static MoxMsg_dict table[kMaxFid + 1];
  // The entry is changed in a private copy, because the table behind Table() is used by the other
  // tests as well.
  std::memcpy(table, Table(), sizeof table);
  table[kMsgType].type = 19;
  MoxDataDict d;
  d.SetDataDictionary(table, kMaxFid);
  // The record has 2 + 4 + 3 + 3 = 12 bytes. With a signed type field it would shrink to 8, since
  // type 3 fits one byte and the record type is dropped.
  Bytes b = Cat({0x7E, 0x7E, 0x40, kMsgType, 0, 3, 0, kRecType, 1}, {0, kULong, 9});
  const Bytes before = b;
  EXPECT_EQ(d.RemoveQuorControls(reinterpret_cast<char*>(b.data()), uint32_t(b.size())), 12u);
  EXPECT_EQ(b, before);
  // A null record gives back the length it was called with.
  EXPECT_EQ(d.RemoveQuorControls(nullptr, 7), 7u);
}

}  // namespace
