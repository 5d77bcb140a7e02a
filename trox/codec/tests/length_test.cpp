// Length forms, the data type table's queries, raw bytes and realignment.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "codec/tests/codec_test_util.h"
#include "codec/troxCodec.h"
#include "codec/troxDataTypes_int.h"
#include "codec/troxWire_int.h"

namespace {

using namespace trox_codec;
using codec_test::Bytes;
using codec_test::Hex;

// Checks the codec's low-level parts against fixed bytes and values: three variable-length number
// forms in both directions, the data type table, raw bytes, moving an unfinished encode to another
// buffer, and buffer comparison. Each length case runs through one parameterized test, which picks
// writer and reader by Form, compares the bytes and reads them back. The realign test depends on
// its order, because the list begun in the first buffer has to be finished in the second.
enum class Form { Len15, Len16, Count30 };

struct LengthCase {
  Form form;
  uint32_t value;
  Bytes wire;
};

void PrintTo(const LengthCase& c, std::ostream* os) {
  // Indexed by the enum value, so the names must stay in the order of Form.
  static const char* kNames[] = {"len15", "len16", "count30"};
  *os << kNames[int(c.form)] << "(" << c.value << ") = " << Hex(c.wire);
}

class LengthForms : public ::testing::TestWithParam<LengthCase> {};

TEST_P(LengthForms, WriteAndReadBack) {
  const LengthCase& c = GetParam();
  uint8_t out[8] = {};
  u8p after = nullptr;
  switch (c.form) {
    case Form::Len15:
      after = putLen15(out, c.value);
      break;
    case Form::Len16:
      after = putLen16(out, c.value);
      break;
    case Form::Count30:
      after = putCount30(out, c.value);
      break;
  }
  EXPECT_EQ(Bytes(out, after), c.wire);

  // The readers share one signature, so the checks below serve whichever is picked. A reader takes
  // its position by reference and moves it past the number on success.
  bool (*get)(cu8p&, cu8p, uint32_t&) =
      c.form == Form::Len15 ? getLen15 : c.form == Form::Len16 ? getLen16 : getCount30;
  cu8p p = c.wire.data();
  uint32_t v = 0;
  ASSERT_TRUE(get(p, c.wire.data() + c.wire.size(), v));
  EXPECT_EQ(v, c.value);
  EXPECT_EQ(p, c.wire.data() + c.wire.size());
  // One byte short: the reader refuses and stays put.
  p = c.wire.data();
  // For a one-byte number this is empty input. For the longer ones the first byte is there and
  // promises more than remains, so the reader must not have consumed it.
  EXPECT_FALSE(get(p, c.wire.data() + c.wire.size() - 1, v));
  EXPECT_EQ(p, c.wire.data());
}

// The values sit around each change of width. Len15 sets the top bit for two bytes: 300 is 0x012C,
// written 81 2C. Len16 puts FE before two bytes from 254 on. Count30 keeps the width in the top
// two bits, where 00, 10, 01 and 11 mean one, two, three and four bytes: 70000 is 0x011170,
// written 41 11 70.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, LengthForms,
    ::testing::Values(LengthCase{Form::Len15, 0, {0x00}}, LengthCase{Form::Len15, 127, {0x7F}},
                      LengthCase{Form::Len15, 128, {0x80, 0x80}}, LengthCase{Form::Len15, 300, {0x81, 0x2C}},
                      LengthCase{Form::Len15, 0x7FFF, {0xFF, 0xFF}}, LengthCase{Form::Len16, 253, {0xFD}},
                      LengthCase{Form::Len16, 254, {0xFE, 0x00, 0xFE}},
                      LengthCase{Form::Len16, 300, {0xFE, 0x01, 0x2C}},
                      LengthCase{Form::Len16, 0xFFFF, {0xFE, 0xFF, 0xFF}}, LengthCase{Form::Count30, 63, {0x3F}},
                      LengthCase{Form::Count30, 64, {0x80, 0x40}}, LengthCase{Form::Count30, 100, {0x80, 0x64}},
                      LengthCase{Form::Count30, 0x3FFF, {0xBF, 0xFF}},
                      LengthCase{Form::Count30, 0x4000, {0x40, 0x40, 0x00}},
                      LengthCase{Form::Count30, 70000, {0x41, 0x11, 0x70}},
                      LengthCase{Form::Count30, 0x400000, {0xC0, 0x40, 0x00, 0x00}},
                      LengthCase{Form::Count30, 0x3FFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}}));

// putLen16 writes FE as its marker, but the reader has to accept FF too: the two bytes after it,
// 0x012C, give 300.
TEST(LengthForms, ForeignLen16MarkerReadsLikeFE) {
  const Bytes wire = {0xFF, 0x01, 0x2C};
  cu8p p = wire.data();
  uint32_t v = 0;
  ASSERT_TRUE(getLen16(p, wire.data() + wire.size(), v));
  EXPECT_EQ(v, 300u);
}

TEST(DataTypeTable, Queries) {
  // 224 is a hole between two container types, so a plain range check would get it wrong.
  EXPECT_FALSE(troxIsContainerType(224));
  EXPECT_TRUE(troxIsContainerType(223));
  EXPECT_TRUE(troxIsContainerType(225));
  EXPECT_TRUE(troxIsContainerType(TROX_DT_ELEMENT_LIST));
  EXPECT_TRUE(troxIsContainerType(140));
  EXPECT_FALSE(troxIsContainerType(129));
  EXPECT_FALSE(troxIsContainerType(TROX_DT_UINT));

  EXPECT_TRUE(troxIsPrimitiveType(TROX_DT_UINT));
  EXPECT_TRUE(troxIsPrimitiveType(TROX_DT_REAL_8RB));
  EXPECT_FALSE(troxIsPrimitiveType(TROX_DT_MAP));

  EXPECT_EQ(troxPrimitiveTypeMaxSize(TROX_DT_INT), 9);
  EXPECT_EQ(troxPrimitiveTypeMaxSize(TROX_DT_REAL), 10);
  EXPECT_EQ(troxPrimitiveTypeMaxSize(TROX_DT_ASCII_STRING), 255);
  EXPECT_EQ(troxPrimitiveTypeMaxSize(TROX_DT_TIME_5), 5);
  EXPECT_EQ(troxPrimitiveTypeMaxSize(TROX_DT_ELEMENT_LIST), 0);

  EXPECT_STREQ(troxDataTypeName(TROX_DT_UINT), "TROX_DT_UINT");
  EXPECT_STREQ(troxDataTypeName(TROX_DT_DATETIME_9), "TROX_DT_DATETIME_9");
  EXPECT_STREQ(troxDataTypeName(TROX_DT_MSG), "TROX_DT_MSG");
  // A number without a name gives null, so a caller has to check before printing.
  EXPECT_EQ(troxDataTypeName(255), nullptr);
  EXPECT_EQ(troxDataTypeName(139), nullptr);

  // Set-defined types decode to their base type.
  EXPECT_EQ(typeInfo(TROX_DT_INT_2).baseType, TROX_DT_INT);
  EXPECT_EQ(typeInfo(TROX_DT_UINT_8).baseType, TROX_DT_UINT);
  EXPECT_EQ(typeInfo(TROX_DT_REAL_4RB).baseType, TROX_DT_REAL);
  EXPECT_EQ(typeInfo(TROX_DT_DATETIME_7).baseType, TROX_DT_DATETIME);
  EXPECT_EQ(typeInfo(7).baseType, TROX_DT_REAL);
}

TEST(DataTypeTable, FixedItemTables) {
  EXPECT_EQ(fixedItemType(TROX_DT_INT, 2), TROX_DT_INT_2);
  EXPECT_EQ(fixedItemType(TROX_DT_UINT, 8), TROX_DT_UINT_8);
  EXPECT_EQ(fixedItemType(TROX_DT_TIME, 5), TROX_DT_TIME_5);
  EXPECT_EQ(fixedItemType(TROX_DT_ASCII_STRING, 0), TROX_DT_ASCII_STRING);
  // Zero means that the pair of type and length has no set-defined type.
  EXPECT_EQ(fixedItemType(TROX_DT_ARRAY, 0), 0);
  EXPECT_EQ(fixedItemType(TROX_DT_ENUM, 2), 0);
  EXPECT_EQ(fixedItemType(TROX_DT_INT, 3), 0);
  // The encoders are looked up apart from the types: a two-byte enum has an encoder although
  // fixedItemType gives 0 for it.
  EXPECT_NE(fixedItemEncoder(TROX_DT_ENUM, 2), nullptr);
  EXPECT_NE(fixedItemEncoder(TROX_DT_BUFFER, 0), nullptr);
  EXPECT_EQ(fixedItemEncoder(TROX_DT_REAL, 4), nullptr);
  EXPECT_EQ(fixedItemEncoder(TROX_DT_INT, 10), nullptr);
}

TEST(EncodeIterator, RawBytesAndRealign) {
  char small[6];
  TroxBufferPair first = {sizeof small, small};
  TroxEncodeIterator it;
  troxClearEncodeIterator(&it);
  troxSetEncodeIteratorBuffer(&it, &first);

  TroxElementList list{};
  list.flags = TROX_ELF_HAS_STANDARD_DATA;
  ASSERT_EQ(troxEncodeElementListInit(&it, &list, nullptr, 0), TROX_RET_SUCCESS);
  char raw[] = {'x', 'y', 'z', 'w'};
  TroxBufferPair rawPair = {sizeof raw, raw};
  // The list's flags byte and two-byte count took three of the six bytes, so four raw bytes no
  // longer fit.
  EXPECT_EQ(troxEncodeRawBytes(&it, &rawPair), TROX_RET_NO_ROOM);

  // A shorter buffer is refused and changes nothing.
  char shorter[4];
  // Four bytes would hold the three written so far, but room for those alone is not enough: the
  // new buffer is shorter than the old one.
  TroxBufferPair tooShort = {sizeof shorter, shorter};
  EXPECT_EQ(troxRealignEncodeIterator(&it, &tooShort), TROX_RET_NO_ROOM);
  EXPECT_EQ(it.buffer, &first);
  EXPECT_EQ(it.curPos, small + 3);

  // The list's saved positions follow it into the larger buffer.
  char large[32];
  TroxBufferPair second = {sizeof large, large};
  ASSERT_EQ(troxRealignEncodeIterator(&it, &second), TROX_RET_SUCCESS);
  EXPECT_EQ(it.curPos, large + 3);
  EXPECT_EQ(it.levels[0].containerStart, large);
  EXPECT_EQ(it.levels[0].countPos, large + 1);
  // A position that was not set stays null instead of becoming an offset into the new buffer.
  EXPECT_EQ(it.levels[0].entryStart, nullptr);

  TroxElementEntry e{};
  e.name = {1, const_cast<char*>("A")};
  e.dataType = TROX_DT_UINT;
  const uint64_t five = 5;
  ASSERT_EQ(troxEncodeElementEntry(&it, &e, &five), TROX_RET_SUCCESS);
  ASSERT_EQ(troxEncodeElementListComplete(&it, TROX_TRUE), TROX_RET_SUCCESS);
  // The leading 08 was written into the small buffer, so it must have been copied. Complete filled
  // in the count 00 01 through the moved countPos.
  EXPECT_EQ(Hex(Bytes(large, it.curPos)), "08 00 01 01 41 04 01 05");

  troxClearEncodeIterator(&it);
  troxSetEncodeIteratorBuffer(&it, &second);
  ASSERT_EQ(troxEncodeRawBytes(&it, &rawPair), TROX_RET_SUCCESS);
  // With no container open, raw bytes land at the start of the buffer without length or type.
  EXPECT_EQ(Hex(Bytes(large, it.curPos)), "78 79 7A 77");
}

TEST(BufferPair, EqualAndClear) {
  char a[] = "abc", b[] = "abd";
  TroxBufferPair x = {3, a}, y = {3, b}, z = {2, b};
  EXPECT_TRUE(troxBufferEqual(&x, &x));
  EXPECT_FALSE(troxBufferEqual(&x, &y));
  // Both pairs point at b, and only their lengths, 3 and 2, differ.
  EXPECT_FALSE(troxBufferEqual(&y, &z));
  troxClearBuffer(&x);
  TroxBufferPair empty = {0, b};
  EXPECT_EQ(x.length, 0u);
  EXPECT_EQ(x.data, nullptr);
  // At length zero the data pointers do not count: null equals b.
  EXPECT_TRUE(troxBufferEqual(&x, &empty));
}

}  // namespace
