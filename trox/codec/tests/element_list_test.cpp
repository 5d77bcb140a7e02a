// Element lists: standard and set-defined entries, in-place entries with
// roll-back, nesting, decoding of short or lying data, and set definition
// blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "codec/tests/codec_test_util.h"
#include "codec/troxCodec.h"

namespace {

using namespace codec_test;

// Exercises the trox element-list codec in both directions: most encode tests compare the output
// with literal hex, and several decode those same bytes again. An Encoder or Decoder from the test
// utilities wraps one iterator, and the calls on it must nest: list init, entries, list complete,
// with in-place entries opened and completed around their content. The iterator's level tells how
// deep that nesting is, -1 meaning nothing is open. Parameterized suites cover length forms and
// malformed input, while the SetDefined fixture supplies the definitions needed for set data,
// which carries no names or types on the wire.
TroxElementEntry Entry(const char* name, uint8_t type, TroxBufferPair data = {}) {
  TroxElementEntry e{};
  // The name is borrowed, not copied, and its length leaves out the terminating NUL, so the
  // literal passed in must outlive the entry. The cast is needed because the buffer pair holds a
  // non-const pointer.
  e.name = {uint32_t(std::strlen(name)), const_cast<char*>(name)};
  e.dataType = type;
  e.encodedData = data;
  return e;
}

// Flags decide which optional parts of the list are written or expected, so a set id or list
// number given here matters when its flag is set too: the list number 7 in the "info" case comes
// with TROX_ELF_HAS_ELEMENT_LIST_INFO.
TroxElementList List(uint8_t flags, uint16_t setId = 0, uint16_t number = 0) {
  TroxElementList l{};
  l.flags = flags;
  l.setId = setId;
  l.listNumber = number;
  return l;
}

// Decoded entries as text: name, type and the entry's data.
std::string Walk(TroxDecodeIterator* it, int* end = nullptr) {
  // Decodes no values: each further entry call moves past the previous entry's data by itself. An
  // ENUM entry A holding 300 comes out as "A:14=01 2C;".
  std::string out;
  TroxElementEntry e;
  int ret;
  while ((ret = troxDecodeElementEntry(it, &e)) == TROX_RET_SUCCESS) {
    out += Str(e.name) + ":" + std::to_string(e.dataType) + "=" +
           Hex(Bytes(e.encodedData.data, e.encodedData.data + e.encodedData.length)) + ";";
  }
  // The loop stops on whatever is not success, so a caller that must tell a proper end from
  // damaged data has to look at this code. A clean end is TROX_RET_CONTAINER_END, which also
  // closes the list and lowers the iterator's level by one.
  if (end) *end = ret;
  return out;
}

TEST(ElementListEncode, StandardEntries) {
  Encoder enc;
  TroxElementList list = List(TROX_ELF_HAS_STANDARD_DATA);
  ASSERT_EQ(troxEncodeElementListInit(&enc.it, &list, nullptr, 0), TROX_RET_SUCCESS);
  TroxElementEntry a = Entry("A", TROX_DT_UINT);
  const uint64_t five = 5;
  ASSERT_EQ(troxEncodeElementEntry(&enc.it, &a, &five), TROX_RET_SUCCESS);
  TroxElementEntry bc = Entry("BC", TROX_DT_ASCII_STRING);
  TroxBufferPair xyz = {3, const_cast<char*>("xyz")};
  ASSERT_EQ(troxEncodeElementEntry(&enc.it, &bc, &xyz), TROX_RET_SUCCESS);
  ASSERT_EQ(troxEncodeElementListComplete(&enc.it, TROX_TRUE), TROX_RET_SUCCESS);
  // 08 is the flags byte and 00 02 the entry count, filled in once the list completes. Then A is
  // 01 41 (name), 04 (type), 01 05 (length and value), and BC is 02 42 43, 11, 03 78 79 7A.
  EXPECT_EQ(enc.hex(), "08 00 02 01 41 04 01 05 02 42 43 11 03 78 79 7A");
  EXPECT_EQ(enc.it.level, -1);

  Decoder dec(enc.written());
  TroxElementList out;
  ASSERT_EQ(troxDecodeElementList(&dec.it, &out, nullptr), TROX_RET_SUCCESS);
  EXPECT_EQ(out.flags, TROX_ELF_HAS_STANDARD_DATA);
  // The entries' span starts after the flags and the two count bytes: 16 bytes in all less 3
  // leaves 13, which is 5 for A and 8 for BC.
  EXPECT_EQ(out.encodedEntries.length, 13u);
  TroxElementEntry e;
  ASSERT_EQ(troxDecodeElementEntry(&dec.it, &e), TROX_RET_SUCCESS);
  EXPECT_EQ(Str(e.name), "A");
  EXPECT_EQ(e.dataType, TROX_DT_UINT);
  uint64_t u = 0;
  // After an entry call the iterator stands on that entry's data, so the value decoder that fits
  // the reported type can be called directly.
  ASSERT_EQ(troxDecodeUInt(&dec.it, &u), TROX_RET_SUCCESS);
  EXPECT_EQ(u, 5u);
  ASSERT_EQ(troxDecodeElementEntry(&dec.it, &e), TROX_RET_SUCCESS);
  EXPECT_EQ(Str(e.name), "BC");
  TroxBufferPair text;
  ASSERT_EQ(troxDecodeBuffer(&dec.it, &text), TROX_RET_SUCCESS);
  EXPECT_EQ(Str(text), "xyz");
  // The call after the last entry is what closes the list; without it the level would stay at 0
  // and an enclosing list could not be continued.
  EXPECT_EQ(troxDecodeElementEntry(&dec.it, &e), TROX_RET_CONTAINER_END);
  EXPECT_EQ(dec.it.level, -1);
}

// Whole lists built from one call per entry, against their bytes.
struct ListCase {
  const char* label;
  // Passed to the encoder as it stands; the decode half checks its list number again, which is 0
  // in the rows without the info flag.
  TroxElementList list;
  std::vector<TroxElementEntry> entries;  // pre-encoded data or blank
  const char* wire;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// parameter type. Without it a failure would show the struct as raw bytes.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.label; }

class ElementListBytes : public ::testing::TestWithParam<ListCase> {};

TEST_P(ElementListBytes, EncodeThenDecode) {
  // A copy, since GetParam returns a const reference and the encoder calls take non-const pointers
  // to the list and its entries.
  ListCase c = GetParam();
  Encoder enc;
  ASSERT_EQ(troxEncodeElementListInit(&enc.it, &c.list, nullptr, 0), TROX_RET_SUCCESS);
  // With a null value the encoder falls back on the entry itself: encodedData is copied behind a
  // length when there is some, an entry without data gets length 0, and a TROX_DT_NO_DATA entry
  // gets no length byte at all.
  for (TroxElementEntry& e : c.entries) ASSERT_EQ(troxEncodeElementEntry(&enc.it, &e, nullptr), TROX_RET_SUCCESS);
  ASSERT_EQ(troxEncodeElementListComplete(&enc.it, TROX_TRUE), TROX_RET_SUCCESS);
  EXPECT_EQ(enc.hex(), c.wire);

  Decoder dec(enc.written());
  TroxElementList out;
  ASSERT_EQ(troxDecodeElementList(&dec.it, &out, nullptr), TROX_RET_SUCCESS);
  EXPECT_EQ(out.listNumber, c.list.listNumber);
  int end = 0;
  const std::string walked = Walk(&dec.it, &end);
  EXPECT_EQ(end, TROX_RET_CONTAINER_END);
  std::string expect;
  for (const TroxElementEntry& e : c.entries) {
    const bool none = e.dataType == TROX_DT_NO_DATA;
    expect += Str(e.name) + ":" + std::to_string(e.dataType) + "=" +
              (none ? "" : Hex(Bytes(e.encodedData.data, e.encodedData.data + e.encodedData.length))) + ";";
  }
  EXPECT_EQ(walked, expect);
}

// In "info", 02 is the length of the info part and 00 07 the list number, followed by a count of
// 00 00. In "blank_entry" the type 08 is followed by length 00, while the type 80 of a no-data
// entry ends the entry on the spot. In "pre_encoded", 03 is the length of an inner empty list, 08
// 00 00, carried as the entry's data.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ElementListBytes,
    ::testing::Values(ListCase{"empty", List(TROX_ELF_HAS_STANDARD_DATA), {}, "08 00 00"},
                      ListCase{"info", List(TROX_ELF_HAS_STANDARD_DATA | TROX_ELF_HAS_ELEMENT_LIST_INFO, 0, 7),
                               {}, "09 02 00 07 00 00"},
                      ListCase{"no_data_entry",
                               List(TROX_ELF_HAS_STANDARD_DATA),
                               {Entry("A", TROX_DT_NO_DATA)},
                               "08 00 01 01 41 80"},
                      // The shortest entry there is, last in the list: an empty name and no data.
                      ListCase{"nameless_no_data_last",
                               List(TROX_ELF_HAS_STANDARD_DATA),
                               {Entry("A", TROX_DT_NO_DATA), Entry("", TROX_DT_NO_DATA)},
                               "08 00 02 01 41 80 00 80"},
                      ListCase{"blank_entry", List(TROX_ELF_HAS_STANDARD_DATA), {Entry("R", TROX_DT_REAL)},
                               "08 00 01 01 52 08 00"},
                      ListCase{"pre_encoded",
                               List(TROX_ELF_HAS_STANDARD_DATA),
                               {Entry("E", TROX_DT_ELEMENT_LIST, TroxBufferPair{3, const_cast<char*>("\x08\x00\x00")})},
                               "08 00 01 01 45 85 03 08 00 00"}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.label); });

TEST(ElementListEncode, LongStateEntryReadsBack) {
  Encoder enc(400);
  TroxElementList list = List(TROX_ELF_HAS_STANDARD_DATA);
  ASSERT_EQ(troxEncodeElementListInit(&enc.it, &list, nullptr, 0), TROX_RET_SUCCESS);
  // At 128 characters the text no longer fits the one-byte length form, so the state carries the
  // two-byte form 80 80.
  const std::string text(128, 't');
  TroxState state = {TROX_STREAM_OPEN, TROX_DATA_OK, 0, Pair(text)};
  TroxElementEntry e = Entry("S", TROX_DT_STATE);
  ASSERT_EQ(troxEncodeElementEntry(&enc.it, &e, &state), TROX_RET_SUCCESS);
  ASSERT_EQ(troxEncodeElementListComplete(&enc.it, TROX_TRUE), TROX_RET_SUCCESS);
  // Twelve bytes print as 35 characters, two digits each and eleven spaces. The entry's length 84
  // is 132: two leading state bytes, the two-byte text length and 128 characters.
  EXPECT_EQ(enc.hex().substr(0, 35), "08 00 01 01 53 0D 84 09 00 80 80 74");

  Decoder dec(enc.written());
  TroxElementList out;
  ASSERT_EQ(troxDecodeElementList(&dec.it, &out, nullptr), TROX_RET_SUCCESS);
  ASSERT_EQ(troxDecodeElementEntry(&dec.it, &e), TROX_RET_SUCCESS);
  EXPECT_EQ(e.encodedData.length, 132u);
  TroxState back{};
  ASSERT_EQ(troxDecodeState(&dec.it, &back), TROX_RET_SUCCESS);
  EXPECT_EQ(Str(back.text), text);
  EXPECT_EQ(back.streamState, TROX_STREAM_OPEN);
}

TEST(ElementListEncode, RefusalsLeaveTheOutputAlone) {
  // Sixteen bytes less the list's three leave 13. The entry NAME spends six on its name and type,
  // so seven remain where the encoder wants nine.
  Encoder enc(16);
  TroxElementList list = List(TROX_ELF_HAS_STANDARD_DATA);
  ASSERT_EQ(troxEncodeElementListInit(&enc.it, &list, nullptr, 0), TROX_RET_SUCCESS);
  const std::string before = enc.hex();
  // The value 1 would fit in two bytes, length and content, but when room is short the encoder
  // asks for the widest form, a length and eight bytes, before it writes.
  const uint64_t big = 1;
  TroxElementEntry e = Entry("NAME", TROX_DT_UINT);
  // Room for the name and type, not for the value's nine bytes.
  EXPECT_EQ(troxEncodeElementEntry(&enc.it, &e, &big), TROX_RET_NO_ROOM);
  EXPECT_EQ(enc.hex(), before);
  // Set-defined types such as TROX_DT_INT_1 are legal in a set definition alone. A standard entry
  // names its type on the wire and must use the base type.
  TroxElementEntry set = Entry("X", TROX_DT_INT_1);
  const int64_t one = 1;
  EXPECT_EQ(troxEncodeElementEntry(&enc.it, &set, &one), TROX_RET_UNSUPPORTED_TYPE);
  EXPECT_EQ(enc.hex(), before);
  TroxElementEntry noType = Entry("X", 1);
  EXPECT_EQ(troxEncodeElementEntry(&enc.it, &noType, &one), TROX_RET_UNSUPPORTED_TYPE);
  // Hint 31 is rejected here, while 30 is encoded by the "real_widest" case further down, so the
  // two tests together pin the upper edge of the hint range.
  const TroxReal badHint = {0, 31, 1};
  TroxElementEntry real = Entry("R", TROX_DT_REAL);
  EXPECT_EQ(troxEncodeElementEntry(&enc.it, &real, &badHint), TROX_RET_BAD_DATA);
  EXPECT_EQ(enc.hex(), before);
  // Completing with failure returns to the list's start.
  ASSERT_EQ(troxEncodeElementListComplete(&enc.it, TROX_FALSE), TROX_RET_SUCCESS);
  // Rolling back a list removes its flags and count as well as its entries, so the output is as it
  // was before the init call.
  EXPECT_EQ(enc.hex(), "");
  EXPECT_EQ(enc.it.level, -1);
  // No list open: entry calls are refused instead of touching a level.
  EXPECT_EQ(troxEncodeElementEntry(&enc.it, &e, &big), TROX_RET_BAD_ARGUMENT);
  EXPECT_EQ(troxEncodeElementEntryComplete(&enc.it, TROX_TRUE), TROX_RET_BAD_ARGUMENT);
  EXPECT_EQ(troxEncodeElementListComplete(&enc.it, TROX_TRUE), TROX_RET_BAD_ARGUMENT);
}

TEST(ElementListEncode, StandardCountStopsAt65535) {
  // Each nameless no-data entry takes two bytes, 00 80. With the list's three bytes, 65535 of them
  // fill 131073 of the 131088 bytes, leaving 15 free. The next entry is thus refused because of
  // the two-byte count and not for want of room.
  Encoder enc(2 * 65536 + 16);
  TroxElementList list = List(TROX_ELF_HAS_STANDARD_DATA);
  ASSERT_EQ(troxEncodeElementListInit(&enc.it, &list, nullptr, 0), TROX_RET_SUCCESS);
  TroxElementEntry e = Entry("", TROX_DT_NO_DATA);
  for (int i = 0; i < 65535; ++i) ASSERT_EQ(troxEncodeElementEntry(&enc.it, &e, nullptr), TROX_RET_SUCCESS);
  const uint32_t length = troxEncodedLength(&enc.it);
  EXPECT_EQ(troxEncodeElementEntry(&enc.it, &e, nullptr), TROX_RET_DATA_TOO_LONG);
  // The in-place path has to check the count as well. A refusal here leaves no entry open, as the
  // successful list completion below shows.
  EXPECT_EQ(troxEncodeElementEntryInit(&enc.it, &e, 0), TROX_RET_DATA_TOO_LONG);
  EXPECT_EQ(troxEncodedLength(&enc.it), length);
  ASSERT_EQ(troxEncodeElementListComplete(&enc.it, TROX_TRUE), TROX_RET_SUCCESS);
  EXPECT_EQ(enc.hex().substr(0, 8), "08 FF FF");
}

// One entry of each common type at the edges of its length forms. Each is
// encoded with room to spare (the one-pass form) and with every amount of
// room from one byte short of the entry to ten bytes over it (the general
// form decides there): the bytes are the same wherever the entry is taken,
// and where it is refused the output is left alone.
struct EntryCase {
  // Also becomes the test's name, so it must be unique in the suite and hold nothing but letters,
  // digits and underscores.
  const char* label;
  std::string name;
  uint8_t type;
  // Of u, i, real, dateTime and text, the test reads the one that matches type; the helpers below
  // leave the others zero or empty.
  uint64_t u;
  int64_t i;
  TroxReal real;
  TroxDateTime dateTime;
  std::string text;
  // Null for the text cases, whose expected bytes the test works out from text. The name's bytes
  // are never part of this string.
  const char* value;  // the entry's type, length and content as written
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.label; }

EntryCase UIntCase(const char* label, uint64_t v, const char* wire) {
  return EntryCase{label, "N", TROX_DT_UINT, v, 0, {}, {}, "", wire};
}
EntryCase IntCase(const char* label, int64_t v, const char* wire) {
  return EntryCase{label, "N", TROX_DT_INT, 0, v, {}, {}, "", wire};
}
EntryCase RealCase(const char* label, TroxReal v, const char* wire) {
  return EntryCase{label, "N", TROX_DT_REAL, 0, 0, v, {}, "", wire};
}
EntryCase DateTimeCase(const char* label, TroxDateTime v, const char* wire) {
  return EntryCase{label, "N", TROX_DT_DATETIME, 0, 0, {}, v, "", wire};
}
// Takes both strings by value and moves them into the case, which then owns them; the entry built
// in the test only points at that storage. The default name suits the cases that vary the text,
// the others vary the name.
EntryCase TextCase(const char* label, uint8_t type, std::string text, std::string name = "N") {
  return EntryCase{label, std::move(name), type, 0, 0, {}, {}, std::move(text), nullptr};
}

class CommonEntries : public ::testing::TestWithParam<EntryCase> {};

TEST_P(CommonEntries, SameBytesWhateverTheRoom) {
  const EntryCase& c = GetParam();
  TroxElementEntry e{};
  e.name = Pair(c.name);
  e.dataType = c.type;
  TroxBufferPair text = Pair(c.text);
  // The encoder takes an untyped pointer and reads it according to dataType, so the object chosen
  // here must match the type exactly. Whatever is not a number, real or date-time is handed over
  // as a buffer pair.
  const void* value = c.type == TROX_DT_UINT   ? static_cast<const void*>(&c.u)
                      : c.type == TROX_DT_INT  ? static_cast<const void*>(&c.i)
                      : c.type == TROX_DT_REAL ? static_cast<const void*>(&c.real)
                      : c.type == TROX_DT_DATETIME ? static_cast<const void*>(&c.dateTime)
                                                   : static_cast<const void*>(&text);
  // The name with its length, then the type, the value's length and content.
  Bytes want;
  // Names have a length form of their own: one byte below 0x80, otherwise two bytes with the top
  // bit of the first set. A name of 128 characters therefore starts with 80 80, one of 127 with
  // 7F.
  if (c.name.size() < 0x80) {
    want.push_back(uint8_t(c.name.size()));
  } else {
    want.push_back(uint8_t(0x80 | (c.name.size() >> 8)));
    want.push_back(uint8_t(c.name.size()));
  }
  want.insert(want.end(), c.name.begin(), c.name.end());
  if (c.value) {
    unsigned byte;
    // Each step takes two hex digits and their space.
    for (const char* p = c.value; std::sscanf(p, "%2x", &byte) == 1; p += 3) {
      want.push_back(uint8_t(byte));
      // The last pair is followed by the terminator and not by a space, so stepping on by three
      // would read past the end of the string.
      if (!p[2]) break;
    }
  } else {
    want.push_back(c.type);
    // Value lengths up to 253 take a single byte. From 254 on, FE announces a two-byte length, so
    // 254 is written FE 00 FE and never as a plain FE.
    if (c.text.size() < 0xFE) {
      want.push_back(uint8_t(c.text.size()));
    } else {
      want.push_back(0xFE);
      want.push_back(uint8_t(c.text.size() >> 8));
      want.push_back(uint8_t(c.text.size()));
    }
    want.insert(want.end(), c.text.begin(), c.text.end());
  }
  const Bytes list = {0x08, 0x00, 0x00};  // flags and the count, before the entry
  // "uint_0" needs 5 bytes, so rooms 4 to 15 are tried. At 4 it cannot fit, at 15 it must, and in
  // between a refusal is accepted because the encoder may reserve more than the value turns out to
  // use.
  for (size_t room = want.size() - 1; room <= want.size() + 10; ++room) {
    Encoder enc(list.size() + room);
    TroxElementList l = List(TROX_ELF_HAS_STANDARD_DATA);
    ASSERT_EQ(troxEncodeElementListInit(&enc.it, &l, nullptr, 0), TROX_RET_SUCCESS);
    const int ret = troxEncodeElementEntry(&enc.it, &e, value);
    if (ret == TROX_RET_NO_ROOM && room < want.size() + 10) {
      // A refused entry must leave the flags and a zero count and nothing else; a half-written
      // name would show up here.
      EXPECT_EQ(enc.written(), list) << room;
      continue;
    }
    ASSERT_EQ(ret, TROX_RET_SUCCESS) << room;
    ASSERT_EQ(troxEncodeElementListComplete(&enc.it, TROX_TRUE), TROX_RET_SUCCESS);
    Bytes whole = {0x08, 0x00, 0x01};
    // The list adds just its own three bytes, with the count now 1, so any difference between the
    // one-pass and the general form lies in the entry itself.
    whole.insert(whole.end(), want.begin(), want.end());
    EXPECT_EQ(Hex(enc.written()), Hex(whole)) << room;
  }
}

// Day, month and year come first, then hour, minute, second and millisecond. The four constants
// differ in the last two parts alone, which decide the encoded length.
const TroxDateTime kAfternoon = {{15, 12, 2026}, {14, 30, 0, 0}};
const TroxDateTime kWithSeconds = {{15, 12, 2026}, {14, 30, 5, 0}};
const TroxDateTime kWithMillis = {{15, 12, 2026}, {14, 30, 5, 250}};
// Milliseconds cannot be written without the seconds before them, so the encoder has to put out a
// zero seconds byte in this case.
const TroxDateTime kMillisOnly = {{15, 12, 2026}, {14, 30, 0, 250}};

// Integers use the fewest big-endian bytes that keep the value. Signed ones need room for the
// sign: 128 is 00 80, since 80 alone means -128, and -129 is FF 7F. A real is a hint byte and such
// an integer, 7162 being 1B FA after hint 0C. A date-time takes 6 bytes to the minute, 7 with
// seconds and 9 with milliseconds; 2026 is 07 EA. Text and name sizes lie on both sides of 16, 32,
// 127 and 253.
INSTANTIATE_TEST_SUITE_P(
    Forms, CommonEntries,
    ::testing::Values(
        UIntCase("uint_0", 0, "04 01 00"), UIntCase("uint_ff", 0xFF, "04 01 FF"),
        UIntCase("uint_2", 0x100, "04 02 01 00"), UIntCase("uint_3", 0x123456, "04 03 12 34 56"),
        UIntCase("uint_4", 0x12345678, "04 04 12 34 56 78"),
        UIntCase("uint_5", 0x123456789Aull, "04 05 12 34 56 78 9A"),
        UIntCase("uint_6", 0x123456789ABCull, "04 06 12 34 56 78 9A BC"),
        UIntCase("uint_7", 0x123456789ABCDEull, "04 07 12 34 56 78 9A BC DE"),
        UIntCase("uint_8", 0xFEDCBA9876543210ull, "04 08 FE DC BA 98 76 54 32 10"),
        IntCase("int_0", 0, "03 01 00"), IntCase("int_minus_1", -1, "03 01 FF"), IntCase("int_127", 127, "03 01 7F"),
        IntCase("int_128", 128, "03 02 00 80"), IntCase("int_minus_128", -128, "03 01 80"),
        IntCase("int_minus_129", -129, "03 02 FF 7F"), IntCase("int_3", 0x7FFFFF, "03 03 7F FF FF"),
        IntCase("int_4", 0x800000, "03 04 00 80 00 00"),
        IntCase("int_min", INT64_MIN, "03 08 80 00 00 00 00 00 00 00"),
        IntCase("int_max", INT64_MAX, "03 08 7F FF FF FF FF FF FF FF"),
        RealCase("real_blank", TroxReal{1, 12, 5}, "08 00"),
        RealCase("real_price", TroxReal{0, 12, 7162}, "08 03 0C 1B FA"),
        RealCase("real_minus_1", TroxReal{0, 14, -1}, "08 02 0E FF"),
        RealCase("real_zero", TroxReal{0, 10, 0}, "08 02 0A 00"),
        RealCase("real_widest", TroxReal{0, 30, INT64_MAX}, "08 09 1E 7F FF FF FF FF FF FF FF"),
        DateTimeCase("datetime_minutes", kAfternoon, "0B 06 0F 0C 07 EA 0E 1E"),
        DateTimeCase("datetime_seconds", kWithSeconds, "0B 07 0F 0C 07 EA 0E 1E 05"),
        DateTimeCase("datetime_millis", kWithMillis, "0B 09 0F 0C 07 EA 0E 1E 05 00 FA"),
        DateTimeCase("datetime_millis_no_seconds", kMillisOnly, "0B 09 0F 0C 07 EA 0E 1E 00 00 FA"),
        TextCase("ascii_empty", TROX_DT_ASCII_STRING, ""), TextCase("ascii_short", TROX_DT_ASCII_STRING, "xyz"),
        TextCase("utf8_253", TROX_DT_UTF8_STRING, std::string(253, 'u')),
        TextCase("buffer_254", TROX_DT_BUFFER, std::string(254, 'b')),
        TextCase("ascii_1", TROX_DT_ASCII_STRING, "x"), TextCase("ascii_2", TROX_DT_ASCII_STRING, "xy"),
        TextCase("ascii_4", TROX_DT_ASCII_STRING, "wxyz"), TextCase("ascii_8", TROX_DT_ASCII_STRING, "12345678"),
        TextCase("ascii_16", TROX_DT_ASCII_STRING, std::string(16, 's')),
        TextCase("ascii_17", TROX_DT_ASCII_STRING, "NORTHWIND TRADERS"),
        TextCase("ascii_32", TROX_DT_ASCII_STRING, std::string(31, 's') + "t"),
        TextCase("ascii_33", TROX_DT_ASCII_STRING, std::string(32, 's') + "t"),
        TextCase("name_3", TROX_DT_UTF8_STRING, "v", "BID"),
        TextCase("name_32", TROX_DT_UTF8_STRING, "v", std::string(31, 'n') + "m"),
        TextCase("name_33", TROX_DT_UTF8_STRING, "v", std::string(32, 'n') + "m"),
        TextCase("name_empty", TROX_DT_ASCII_STRING, "v", ""),
        TextCase("name_127", TROX_DT_ASCII_STRING, "v", std::string(127, 'n')),
        TextCase("name_128", TROX_DT_ASCII_STRING, "v", std::string(128, 'n'))),
    [](const ::testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.label); });

// In-place entries: the slot width follows the size estimate.
struct InPlaceCase {
  const char* label;
  // An estimate the encoder uses to reserve the length slot before the data is known. Zero means
  // unknown and gets the three-byte slot.
  uint16_t maxSize;
  size_t dataLength;
  // The expected result of completing the entry, not of opening it, since an estimate that was too
  // small cannot be noticed until the data has been written.
  int complete;
  const char* head;  // the entry's bytes up to and including its length
};

void PrintTo(const InPlaceCase& c, std::ostream* os) { *os << c.label; }

class InPlaceEntries : public ::testing::TestWithParam<InPlaceCase> {};

TEST_P(InPlaceEntries, SlotAndPatch) {
  const InPlaceCase& c = GetParam();
  Encoder enc(400);
  TroxElementList list = List(TROX_ELF_HAS_STANDARD_DATA);
  ASSERT_EQ(troxEncodeElementListInit(&enc.it, &list, nullptr, 0), TROX_RET_SUCCESS);
  TroxElementEntry e = Entry("O", TROX_DT_OPAQUE);
  // The name, type and an empty length slot are written here. The data then goes straight behind
  // the slot, so the slot cannot be widened later without moving that data.
  ASSERT_EQ(troxEncodeElementEntryInit(&enc.it, &e, c.maxSize), TROX_RET_SUCCESS);
  Bytes data(c.dataLength, 0xAB);
  TroxBufferPair raw = Pair(data);
  ASSERT_EQ(troxEncodeRawBytes(&enc.it, &raw), TROX_RET_SUCCESS);
  EXPECT_EQ(troxEncodeElementEntryComplete(&enc.it, TROX_TRUE), c.complete);
  if (c.complete == TROX_RET_SUCCESS) {
    ASSERT_EQ(troxEncodeElementListComplete(&enc.it, TROX_TRUE), TROX_RET_SUCCESS);
    // Compared as a prefix, since the filler bytes of the data follow the head and are not listed
    // in the table.
    EXPECT_EQ(enc.hex().substr(0, std::string(c.head).size()), c.head);
  }
}

// The slot's width stays as reserved even if the data is shorter: two bytes under estimate 0 are
// announced by FE 00 02, under estimate 10 by 02. An estimate of 253 still gets one byte, which
// holds 253 (FD) but not 254, so that completion fails. With 300 the slot is filled as FE 01 2C.
INSTANTIATE_TEST_SUITE_P(
    Slots, InPlaceEntries,
    ::testing::Values(InPlaceCase{"estimate_0_three_bytes", 0, 2, TROX_RET_SUCCESS, "08 00 01 01 4F 82 FE 00 02"},
                      InPlaceCase{"one_byte", 10, 2, TROX_RET_SUCCESS, "08 00 01 01 4F 82 02"},
                      InPlaceCase{"one_byte_full", 253, 253, TROX_RET_SUCCESS, "08 00 01 01 4F 82 FD"},
                      InPlaceCase{"one_byte_overflow", 253, 254, TROX_RET_BAD_DATA, ""},
                      InPlaceCase{"three_bytes_long", 300, 300, TROX_RET_SUCCESS, "08 00 01 01 4F 82 FE 01 2C"}),
    [](const ::testing::TestParamInfo<InPlaceCase>& info) { return std::string(info.param.label); });

TEST(InPlaceEntries, RollBackAndMisuse) {
  Encoder enc(64);
  TroxElementList list = List(TROX_ELF_HAS_STANDARD_DATA);
  ASSERT_EQ(troxEncodeElementListInit(&enc.it, &list, nullptr, 0), TROX_RET_SUCCESS);
  TroxElementEntry a = Entry("A", TROX_DT_UINT);
  const uint64_t five = 5;
  ASSERT_EQ(troxEncodeElementEntry(&enc.it, &a, &five), TROX_RET_SUCCESS);
  const std::string kept = enc.hex();

  // A failed nested list is undone with its entry.
  TroxElementEntry nested = Entry("N", TROX_DT_ELEMENT_LIST);
  ASSERT_EQ(troxEncodeElementEntryInit(&enc.it, &nested, 0), TROX_RET_SUCCESS);
  TroxElementList inner = List(TROX_ELF_HAS_STANDARD_DATA);
  ASSERT_EQ(troxEncodeElementListInit(&enc.it, &inner, nullptr, 0), TROX_RET_SUCCESS);
  // Something has to be written inside the inner list, or the roll-back would have no entry bytes
  // to remove.
  ASSERT_EQ(troxEncodeElementEntry(&enc.it, &a, &five), TROX_RET_SUCCESS);
  ASSERT_EQ(troxEncodeElementListComplete(&enc.it, TROX_FALSE), TROX_RET_SUCCESS);
  // The list inside is closed first, then the entry that holds it. This second step takes away the
  // name, type and length slot, which the inner roll-back leaves in place.
  ASSERT_EQ(troxEncodeElementEntryComplete(&enc.it, TROX_FALSE), TROX_RET_SUCCESS);
  EXPECT_EQ(enc.hex(), kept);

  // Completing with success while an entry is still open is refused and
  // leaves nothing of the list behind.
  ASSERT_EQ(troxEncodeElementEntryInit(&enc.it, &nested, 0), TROX_RET_SUCCESS);
  EXPECT_EQ(troxEncodeElementListComplete(&enc.it, TROX_TRUE), TROX_RET_TRUNCATED);
  EXPECT_EQ(enc.hex(), "");
  // The refused completion has still closed the list, so a caller must not complete it a second
  // time.
  EXPECT_EQ(enc.it.level, -1);

  // An entry that could not be opened cannot complete with success and
  // leaves no bytes.
  Encoder tight(9);
  ASSERT_EQ(troxEncodeElementListInit(&tight.it, &list, nullptr, 0), TROX_RET_SUCCESS);
  TroxElementEntry longName = Entry("LONGNAME", TROX_DT_OPAQUE);
  EXPECT_EQ(troxEncodeElementEntryInit(&tight.it, &longName, 0), TROX_RET_NO_ROOM);
  // The failed init is remembered, so completing with success reports a failure where a roll-back
  // would be accepted. The list stays open and usable, as the next entry shows.
  EXPECT_EQ(troxEncodeElementEntryComplete(&tight.it, TROX_TRUE), TROX_RET_FAILURE);
  EXPECT_EQ(tight.hex(), "08 00 00");
  // A blank UINT needs four bytes, 01 41 04 00, and fits in the six that are left; no room is
  // asked for a value that is absent.
  ASSERT_EQ(troxEncodeElementEntry(&tight.it, &a, nullptr), TROX_RET_SUCCESS);
  ASSERT_EQ(troxEncodeElementListComplete(&tight.it, TROX_TRUE), TROX_RET_SUCCESS);
  EXPECT_EQ(tight.hex(), "08 00 01 01 41 04 00");
}

// A table with set 3: N (UINT), R (REAL_4RB), D (DATE_4), and set 5: one
// nested element list.
class SetDefined : public ::testing::Test {
 protected:
  // Clearing comes first because it marks every slot as free; the slots filled afterwards are the
  // only ones a lookup can find. A definition sits at the index equal to its set id and holds the
  // id, the number of entries and a pointer to them.
  void SetUp() override {
    troxClearLocalElementSetDefDb(&db);
    set3[0] = {{1, const_cast<char*>("N")}, TROX_DT_UINT};
    set3[1] = {{1, const_cast<char*>("R")}, TROX_DT_REAL_4RB};
    set3[2] = {{1, const_cast<char*>("D")}, TROX_DT_DATE_4};
    db.definitions[3] = {3, 3, set3};
    set5[0] = {{1, const_cast<char*>("L")}, TROX_DT_ELEMENT_LIST};
    db.definitions[5] = {5, 1, set5};
  }

  // The table points into these two arrays and does not copy them, so they have to live as long as
  // db, which being members of the same fixture ensures.
  TroxElementSetDefEntry set3[3];
  TroxElementSetDefEntry set5[1];
  TroxLocalElementSetDefDb db;
};

TEST_F(SetDefined, SetDataThenStandardEntries) {
  Encoder enc;
  TroxElementList list = List(TROX_ELF_HAS_SET_DATA | TROX_ELF_HAS_SET_ID | TROX_ELF_HAS_STANDARD_DATA, 3);
  ASSERT_EQ(troxEncodeElementListInit(&enc.it, &list, &db, 0), TROX_RET_SUCCESS);
  // Entries are offered with their base types, REAL and DATE, though the definition says REAL_4RB
  // and DATE_4; the encoder picks the narrower form. R is given an empty name on purpose: a
  // missing name is accepted, where a different one is refused.
  TroxElementEntry n = Entry("N", TROX_DT_UINT), r = Entry("", TROX_DT_REAL), d = Entry("D", TROX_DT_DATE);
  const uint64_t u = 300;
  const TroxReal real = {0, 14, 300};
  ASSERT_EQ(troxEncodeElementEntry(&enc.it, &n, &u), TROX_RET_SUCCESS);
  ASSERT_EQ(troxEncodeElementEntry(&enc.it, &r, &real), TROX_RET_SUCCESS);
  // The entry that fills the last place of the definition returns TROX_RET_SET_DONE instead of
  // plain success. From here on entries are standard ones, with names and types on the wire.
  ASSERT_EQ(troxEncodeElementEntry(&enc.it, &d, nullptr), TROX_RET_SET_DONE);  // blank DATE_4
  TroxElementEntry s = Entry("S", TROX_DT_ASCII_STRING);
  TroxBufferPair hi = {2, const_cast<char*>("hi")};
  ASSERT_EQ(troxEncodeElementEntry(&enc.it, &s, &hi), TROX_RET_SUCCESS);
  ASSERT_EQ(troxEncodeElementListComplete(&enc.it, TROX_TRUE), TROX_RET_SUCCESS);
  // 0E is the flags, 03 the set id and 80 0A the set data's length of 10, in a two-byte form. N is
  // 02 01 2C, R is 4E 01 2C and the blank date is four zero bytes, which makes 3 + 3 + 4 = 10. In
  // 4E the low part 0E is hint 14 and the 40 stands for two value bytes. The count 00 01 and the
  // entry S follow.
  EXPECT_EQ(enc.hex(), "0E 03 80 0A 02 01 2C 4E 01 2C 00 00 00 00 00 01 01 53 11 02 68 69");

  {
    Decoder dec(enc.written());
    TroxElementList out;
    ASSERT_EQ(troxDecodeElementList(&dec.it, &out, &db), TROX_RET_SUCCESS);
    EXPECT_EQ(out.setId, 3);
    EXPECT_EQ(out.encodedSetData.length, 10u);
    TroxElementEntry e;
    ASSERT_EQ(troxDecodeElementEntry(&dec.it, &e), TROX_RET_SUCCESS);
    EXPECT_EQ(Str(e.name), "N");
    uint64_t back = 0;
    ASSERT_EQ(troxDecodeUInt(&dec.it, &back), TROX_RET_SUCCESS);
    EXPECT_EQ(back, 300u);
    ASSERT_EQ(troxDecodeElementEntry(&dec.it, &e), TROX_RET_SUCCESS);
    // The decoder maps a set type back to its base type, so the caller picks the value decoder
    // without knowing about REAL_4RB.
    EXPECT_EQ(e.dataType, TROX_DT_REAL);
    TroxReal rb{};
    ASSERT_EQ(troxDecodeReal(&dec.it, &rb), TROX_RET_SUCCESS);
    EXPECT_EQ(rb.value, 300);
    EXPECT_EQ(rb.hint, 14);
    ASSERT_EQ(troxDecodeElementEntry(&dec.it, &e), TROX_RET_SUCCESS);
    EXPECT_EQ(e.dataType, TROX_DT_DATE);
    TroxDate date;
    // Four zero bytes are read as a blank date, which has its own return code and is not an error.
    EXPECT_EQ(troxDecodeDate(&dec.it, &date), TROX_RET_BLANK);
    EXPECT_EQ(Walk(&dec.it), "S:17=68 69;");
  }
  {
    // Without the definition the set data is skipped.
    Decoder dec(enc.written());
    TroxElementList out;
    // An undefined set is not fatal: the list is open all the same, and the length in front of the
    // set data lets the decoder step over it to the standard entries.
    ASSERT_EQ(troxDecodeElementList(&dec.it, &out, nullptr), TROX_RET_SET_UNDEFINED);
    EXPECT_EQ(Walk(&dec.it), "S:17=68 69;");
    EXPECT_EQ(dec.it.level, -1);
  }
}

TEST_F(SetDefined, SetDataOnlyAndNestedInPlace) {
  Encoder enc;
  TroxElementList list = List(TROX_ELF_HAS_SET_DATA | TROX_ELF_HAS_SET_ID, 5);
  ASSERT_EQ(troxEncodeElementListInit(&enc.it, &list, &db, 0), TROX_RET_SUCCESS);
  TroxElementEntry l = Entry("L", TROX_DT_ELEMENT_LIST);
  // The estimate of 100 earns a one-byte length slot. An element list keeps its length even in set
  // data, because its size cannot be told from the definition.
  ASSERT_EQ(troxEncodeElementEntryInit(&enc.it, &l, 100), TROX_RET_SUCCESS);
  TroxElementList inner = List(TROX_ELF_HAS_STANDARD_DATA);
  ASSERT_EQ(troxEncodeElementListInit(&enc.it, &inner, nullptr, 0), TROX_RET_SUCCESS);
  TroxElementEntry a = Entry("A", TROX_DT_ENUM);
  const uint16_t e300 = 300;
  ASSERT_EQ(troxEncodeElementEntry(&enc.it, &a, &e300), TROX_RET_SUCCESS);
  ASSERT_EQ(troxEncodeElementListComplete(&enc.it, TROX_TRUE), TROX_RET_SUCCESS);
  // For an in-place entry it is the completion, not the init, that reports the set as done,
  // because the entry does not count until its data is in place.
  ASSERT_EQ(troxEncodeElementEntryComplete(&enc.it, TROX_TRUE), TROX_RET_SET_DONE);
  // Set data alone runs to the end of the list: nothing more may be added.
  EXPECT_EQ(troxEncodeElementEntry(&enc.it, &a, &e300), TROX_RET_BAD_ARGUMENT);
  ASSERT_EQ(troxEncodeElementListComplete(&enc.it, TROX_TRUE), TROX_RET_SUCCESS);
  // With no standard entries behind it the set data has no length of its own: after flags 06 and
  // set id 05 comes at once 09, the length of the inner list, whose nine bytes end the message.
  EXPECT_EQ(enc.hex(), "06 05 09 08 00 01 01 41 0E 02 01 2C");

  Decoder dec(enc.written());
  TroxElementList out;
  ASSERT_EQ(troxDecodeElementList(&dec.it, &out, &db), TROX_RET_SUCCESS);
  TroxElementEntry e;
  ASSERT_EQ(troxDecodeElementEntry(&dec.it, &e), TROX_RET_SUCCESS);
  EXPECT_EQ(e.dataType, TROX_DT_ELEMENT_LIST);
  ASSERT_EQ(troxDecodeElementList(&dec.it, &out, nullptr), TROX_RET_SUCCESS);
  // Decoding a list while standing on an entry's data opens a second level. Walking it to its end
  // returns to level 0, where the outer list goes on.
  EXPECT_EQ(dec.it.level, 1);
  EXPECT_EQ(Walk(&dec.it), "A:14=01 2C;");
  EXPECT_EQ(dec.it.level, 0);
  EXPECT_EQ(troxDecodeElementEntry(&dec.it, &e), TROX_RET_CONTAINER_END);
  EXPECT_EQ(dec.it.level, -1);
}

TEST_F(SetDefined, Refusals) {
  TroxElementList list = List(TROX_ELF_HAS_SET_DATA | TROX_ELF_HAS_SET_ID | TROX_ELF_HAS_STANDARD_DATA, 3);
  {
    Encoder enc;
    TroxElementList unknown = List(list.flags, 4);
    // A set id is needed to write set data, but so is its definition: id 4 has a free slot in the
    // table, and the next call has no table at all. Both are refused before anything is written.
    EXPECT_EQ(troxEncodeElementListInit(&enc.it, &unknown, &db, 0), TROX_RET_MISSING_SET_DEF);
    EXPECT_EQ(troxEncodeElementListInit(&enc.it, &list, nullptr, 0), TROX_RET_MISSING_SET_DEF);
  }
  Encoder enc;
  ASSERT_EQ(troxEncodeElementListInit(&enc.it, &list, &db, 0), TROX_RET_SUCCESS);
  const std::string start = enc.hex();
  const uint64_t u = 1;
  // In set data the name and type are not sent, so a mismatch would go unnoticed by the reader;
  // that is why the encoder compares both with the definition.
  TroxElementEntry wrongName = Entry("M", TROX_DT_UINT), wrongType = Entry("N", TROX_DT_INT);
  EXPECT_EQ(troxEncodeElementEntry(&enc.it, &wrongName, &u), TROX_RET_BAD_DATA);
  EXPECT_EQ(troxEncodeElementEntry(&enc.it, &wrongType, &u), TROX_RET_BAD_DATA);
  EXPECT_EQ(troxEncodeElementEntryInit(&enc.it, &wrongName, 0), TROX_RET_BAD_DATA);
  // A refused init still expects its completion with failure, which has nothing to undo and
  // succeeds.
  EXPECT_EQ(troxEncodeElementEntryComplete(&enc.it, TROX_FALSE), TROX_RET_SUCCESS);
  EXPECT_EQ(enc.hex(), start);
  TroxElementEntry n = Entry("N", TROX_DT_UINT), r = Entry("R", TROX_DT_REAL);
  ASSERT_EQ(troxEncodeElementEntry(&enc.it, &n, &u), TROX_RET_SUCCESS);
  // REAL_4RB holds at most four signed bytes, whose largest value is 2147483647. This is one more
  // than that. The refusal does not use up R's place, since R is offered again below.
  const TroxReal tooWide = {0, 14, int64_t(1) << 31};
  EXPECT_EQ(troxEncodeElementEntry(&enc.it, &r, &tooWide), TROX_RET_OUT_OF_RANGE);
  // Pre-encoded set forms are copied without a length.
  TroxElementEntry pre = Entry("R", TROX_DT_REAL, TroxBufferPair{2, const_cast<char*>("\x0E\x05")});
  ASSERT_EQ(troxEncodeElementEntry(&enc.it, &pre, nullptr), TROX_RET_SUCCESS);
  // Set data still expected: the list cannot complete with success.
  EXPECT_EQ(troxEncodeElementListComplete(&enc.it, TROX_TRUE), TROX_RET_TRUNCATED);
  EXPECT_EQ(enc.hex(), "");

  // Blank forms: INT_1 has none.
  TroxElementSetDefEntry intOne[1] = {{{1, const_cast<char*>("I")}, TROX_DT_INT_1}};
  db.definitions[7] = {7, 1, intOne};
  TroxElementList seven = List(list.flags, 7);
  Encoder blank;
  ASSERT_EQ(troxEncodeElementListInit(&blank.it, &seven, &db, 0), TROX_RET_SUCCESS);
  TroxElementEntry i = Entry("I", TROX_DT_INT);
  EXPECT_EQ(troxEncodeElementEntry(&blank.it, &i, nullptr), TROX_RET_BAD_ARGUMENT);
}

TEST_F(SetDefined, ShortSetDataIsRefused) {
  // The definition asks for UINT, REAL_4RB and DATE_4; the set data holds 6
  // bytes, so DATE_4 runs past its end.
  const Bytes wire = {0x0E, 0x03, 0x06, 0x01, 0x05, 0x4E, 0x01, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  Decoder dec(wire);
  TroxElementList out;
  ASSERT_EQ(troxDecodeElementList(&dec.it, &out, &db), TROX_RET_SUCCESS);
  int end = 0;
  // The two entries that fit are still delivered; the shortage is reported when the third is asked
  // for.
  EXPECT_EQ(Walk(&dec.it, &end), "N:4=05;R:8=4E 01 2C;");
  EXPECT_EQ(end, TROX_RET_TRUNCATED);
}

// Short and lying data: every length is checked against the end.
struct LyingCase {
  const char* label;
  Bytes wire;
  int list;   // troxDecodeElementList
  // Not looked at in rows where the list itself is refused, which is why those hold a plain 0.
  int entry;  // the first troxDecodeElementEntry, when the list decoded
};

// The label alone says little about malformed input, so the wire bytes are printed as well.
void PrintTo(const LyingCase& c, std::ostream* os) { *os << c.label << " [" << Hex(c.wire) << "]"; }

class LyingLists : public ::testing::TestWithParam<LyingCase> {};

TEST_P(LyingLists, Refused) {
  const LyingCase& c = GetParam();
  Decoder dec(c.wire);
  TroxElementList out;
  ASSERT_EQ(troxDecodeElementList(&dec.it, &out, nullptr), c.list);
  // Negative codes are errors and must leave no level open. Other results let the test go on to
  // the first entry.
  if (c.list < 0) {
    EXPECT_EQ(dec.it.level, -1);
    return;
  }
  TroxElementEntry e;
  EXPECT_EQ(troxDecodeElementEntry(&dec.it, &e), c.entry);
}

// An info part shorter than the two bytes of a list number is refused, a longer one is read and
// its surplus skipped: length 03 covers 00 07 and the unknown EE. A set id of 80 promises a second
// byte that is not there. In the "standard_count_after" row the set data takes one byte, leaving
// one for a count of two. Rows that get as far as a count of 1 open fine, because entries are
// checked only when asked for.
INSTANTIATE_TEST_SUITE_P(
    Table, LyingLists,
    ::testing::Values(
        LyingCase{"info_length_missing", {0x01}, TROX_RET_TRUNCATED, 0},
        LyingCase{"info_below_list_number", {0x09, 0x01, 0x00, 0x00, 0x00}, TROX_RET_TRUNCATED, 0},
        LyingCase{"info_past_end", {0x09, 0x05, 0x00, 0x07}, TROX_RET_TRUNCATED, 0},
        LyingCase{"longer_info_skipped", {0x09, 0x03, 0x00, 0x07, 0xEE, 0x00, 0x00}, TROX_RET_SUCCESS,
                  TROX_RET_CONTAINER_END},
        LyingCase{"count_missing", {0x08, 0x00}, TROX_RET_TRUNCATED, 0},
        LyingCase{"set_id_cut", {0x06, 0x80}, TROX_RET_TRUNCATED, 0},
        LyingCase{"set_data_past_end", {0x0A, 0x05, 0x01, 0x02}, TROX_RET_TRUNCATED, 0},
        LyingCase{"standard_count_after_set_data_missing", {0x0A, 0x01, 0x01, 0x00}, TROX_RET_TRUNCATED, 0},
        LyingCase{"set_data_only_undefined", {0x02, 0x01, 0x02}, TROX_RET_SET_UNDEFINED, TROX_RET_CONTAINER_END},
        LyingCase{"count_without_entries", {0x08, 0x00, 0x01}, TROX_RET_SUCCESS, TROX_RET_TRUNCATED},
        LyingCase{"name_past_end", {0x08, 0x00, 0x01, 0x05, 0x41, 0x04}, TROX_RET_SUCCESS, TROX_RET_TRUNCATED},
        LyingCase{"name_length_cut", {0x08, 0x00, 0x01, 0x81}, TROX_RET_SUCCESS, TROX_RET_TRUNCATED},
        LyingCase{"type_missing", {0x08, 0x00, 0x01, 0x01, 0x41}, TROX_RET_SUCCESS, TROX_RET_TRUNCATED},
        LyingCase{"data_past_end", {0x08, 0x00, 0x01, 0x01, 0x41, 0x04, 0x02, 0x05}, TROX_RET_SUCCESS,
                  TROX_RET_TRUNCATED},
        LyingCase{"data_length_cut", {0x08, 0x00, 0x01, 0x01, 0x41, 0x04, 0xFE, 0x00}, TROX_RET_SUCCESS,
                  TROX_RET_TRUNCATED}),
    [](const ::testing::TestParamInfo<LyingCase>& info) { return std::string(info.param.label); });

// One standard entry of each length form, decoded whole and cut at every
// byte: short names and values (read in one check) and the longer forms.
TEST(ElementListDecode, EntryFormsWholeAndCut) {
  struct Form {
    const char* label;
    size_t nameLength;
    uint8_t type;
    size_t dataLength;
  };
  // Names of 127 and 128 and data of 253 and 254 sit on either side of the change to the longer
  // length form. The last two rows tell apart an entry with no length byte and one whose length is
  // 0.
  const Form forms[] = {{"short", 3, TROX_DT_UINT, 2},         {"empty_name", 0, TROX_DT_ASCII_STRING, 4},
                        {"name_127", 127, TROX_DT_BUFFER, 1},  {"name_128", 128, TROX_DT_BUFFER, 1},
                        {"data_253", 2, TROX_DT_BUFFER, 253},  {"data_254", 2, TROX_DT_BUFFER, 254},
                        {"no_data", 4, TROX_DT_NO_DATA, 0},    {"empty_data", 1, TROX_DT_REAL, 0}};
  for (const Form& f : forms) {
    Bytes entry;
    if (f.nameLength < 0x80) {
      entry.push_back(uint8_t(f.nameLength));
    } else {
      entry.push_back(uint8_t(0x80 | (f.nameLength >> 8)));
      entry.push_back(uint8_t(f.nameLength));
    }
    for (size_t i = 0; i < f.nameLength; ++i) entry.push_back(uint8_t('A' + i % 26));
    entry.push_back(f.type);
    // A no-data entry ends with its type byte; writing a length of 0 here would add a byte the
    // decoder does not expect.
    if (f.type != TROX_DT_NO_DATA) {
      if (f.dataLength < 0xFE) {
        entry.push_back(uint8_t(f.dataLength));
      } else {
        entry.push_back(0xFE);
        entry.push_back(uint8_t(f.dataLength >> 8));
        entry.push_back(uint8_t(f.dataLength));
      }
      for (size_t i = 0; i < f.dataLength; ++i) entry.push_back(uint8_t(i));
    }
    // Includes 0, where the count promises an entry and not one byte of it exists, and the full
    // size, the one cut that must succeed.
    for (size_t cut = 0; cut <= entry.size(); ++cut) {
      Bytes wire = {TROX_ELF_HAS_STANDARD_DATA, 0x00, 0x01};
      wire.insert(wire.end(), entry.begin(), entry.begin() + std::ptrdiff_t(cut));
      Decoder dec(wire);
      TroxElementList list;
      ASSERT_EQ(troxDecodeElementList(&dec.it, &list, nullptr), TROX_RET_SUCCESS) << f.label;
      TroxElementEntry e{};
      const int ret = troxDecodeElementEntry(&dec.it, &e);
      if (cut < entry.size()) {
        EXPECT_EQ(ret, TROX_RET_TRUNCATED) << f.label << " cut at " << cut;
        continue;
      }
      ASSERT_EQ(ret, TROX_RET_SUCCESS) << f.label;
      EXPECT_EQ(e.name.length, f.nameLength) << f.label;
      EXPECT_EQ(e.dataType, f.type) << f.label;
      ASSERT_EQ(e.encodedData.length, f.dataLength) << f.label;
      // The data is the tail of the message, so its place is found by counting back from the end.
      // For an entry without data that is the end itself.
      const char* wireData = reinterpret_cast<const char*>(dec.storage) + wire.size() - f.dataLength;
      // The decoded entry points into the decoder's own buffer. Nothing is copied, so entries are
      // valid only while that buffer is.
      EXPECT_EQ(e.encodedData.data, wireData) << f.label;
      // The position stays at the start of the data and not behind it, which lets a value decoder
      // or a nested list decode follow. The next entry call then skips the data if nobody has read
      // it.
      EXPECT_EQ(dec.it.curPos, wireData) << f.label;
      EXPECT_EQ(troxDecodeElementEntry(&dec.it, &e), TROX_RET_CONTAINER_END) << f.label;
    }
  }
}

TEST(ElementListDecode, EmptyLeavesTheLevel) {
  // An entry holding an element list of no bytes.
  const Bytes wire = {0x08, 0x00, 0x01, 0x01, 0x45, 0x85, 0x00};
  Decoder dec(wire);
  TroxElementList out;
  ASSERT_EQ(troxDecodeElementList(&dec.it, &out, nullptr), TROX_RET_SUCCESS);
  TroxElementEntry e;
  ASSERT_EQ(troxDecodeElementEntry(&dec.it, &e), TROX_RET_SUCCESS);
  EXPECT_EQ(troxDecodeElementList(&dec.it, &out, nullptr), TROX_RET_EMPTY_CONTAINER);
  // An empty container opens no level, so the caller must not walk it to an end: the next entry
  // call already belongs to the outer list.
  EXPECT_EQ(dec.it.level, 0);
  EXPECT_EQ(troxDecodeElementEntry(&dec.it, &e), TROX_RET_CONTAINER_END);

  Decoder none(Bytes{});
  EXPECT_EQ(troxDecodeElementList(&none.it, &out, nullptr), TROX_RET_EMPTY_CONTAINER);
  EXPECT_EQ(none.it.level, -1);
  // A null pointer with length 0 has to give the same answer as an empty buffer, without being
  // read.
  TroxBufferPair nothing = {0, nullptr};
  TroxDecodeIterator it;
  troxClearDecodeIterator(&it);
  troxSetDecodeIteratorBuffer(&it, &nothing);
  EXPECT_EQ(troxDecodeElementList(&it, &out, nullptr), TROX_RET_EMPTY_CONTAINER);
}

TEST(ElementListNesting, SixteenLevelsAndNoMore) {
  Encoder enc(512);
  // One slot more than there are levels, for the list that is going to be refused.
  TroxElementList lists[TROX_ITER_MAX_LEVELS + 1];
  TroxElementEntry nested = Entry("N", TROX_DT_ELEMENT_LIST);
  for (int level = 0; level < TROX_ITER_MAX_LEVELS; ++level) {
    lists[level] = List(TROX_ELF_HAS_STANDARD_DATA);
    ASSERT_EQ(troxEncodeElementListInit(&enc.it, &lists[level], nullptr, 0), TROX_RET_SUCCESS) << level;
    // Every list but the innermost opens an entry to hold the next list; the innermost gets a
    // pre-encoded one instead, since no level is left to build it in place.
    if (level + 1 < TROX_ITER_MAX_LEVELS) {
      ASSERT_EQ(troxEncodeElementEntryInit(&enc.it, &nested, 0), TROX_RET_SUCCESS);
    }
  }
  // The innermost list carries an element list as pre-encoded data.
  TroxElementEntry deepest = Entry("N", TROX_DT_ELEMENT_LIST, TroxBufferPair{3, const_cast<char*>("\x08\x00\x00")});
  // Pre-encoded data opens no level, so the limit applies to lists the iterator has open and not
  // to the depth of the message.
  ASSERT_EQ(troxEncodeElementEntry(&enc.it, &deepest, nullptr), TROX_RET_SUCCESS);
  // A 17th level is refused; completing it undoes only the refused step.
  lists[TROX_ITER_MAX_LEVELS] = List(TROX_ELF_HAS_STANDARD_DATA);
  const uint32_t length = troxEncodedLength(&enc.it);
  EXPECT_EQ(troxEncodeElementListInit(&enc.it, &lists[TROX_ITER_MAX_LEVELS], nullptr, 0), TROX_RET_TOO_DEEP);
  EXPECT_EQ(troxEncodedLength(&enc.it), length);
  // The refused init has to be paired with a completion, as with entries. If this closed the
  // sixteenth list instead, the loop below would come out one short.
  EXPECT_EQ(troxEncodeElementListComplete(&enc.it, TROX_FALSE), TROX_RET_SUCCESS);
  for (int level = TROX_ITER_MAX_LEVELS - 1; level >= 0; --level) {
    ASSERT_EQ(troxEncodeElementListComplete(&enc.it, TROX_TRUE), TROX_RET_SUCCESS);
    // The outermost list is not held by an entry. For the others the list is completed first and
    // then the entry around it, on the level above.
    if (level > 0) {
      ASSERT_EQ(troxEncodeElementEntryComplete(&enc.it, TROX_TRUE), TROX_RET_SUCCESS);
    }
  }
  EXPECT_EQ(enc.it.level, -1);

  Decoder dec(enc.written());
  TroxElementList out;
  TroxElementEntry e;
  for (int level = 0; level < TROX_ITER_MAX_LEVELS; ++level) {
    ASSERT_EQ(troxDecodeElementList(&dec.it, &out, nullptr), TROX_RET_SUCCESS) << level;
    ASSERT_EQ(troxDecodeElementEntry(&dec.it, &e), TROX_RET_SUCCESS);
    ASSERT_EQ(e.dataType, TROX_DT_ELEMENT_LIST);
  }
  EXPECT_EQ(dec.it.level, TROX_ITER_MAX_LEVELS - 1);
  // The refused level must leave the iterator on the entry, or the bytes could not be read in the
  // way shown next.
  EXPECT_EQ(troxDecodeElementList(&dec.it, &out, nullptr), TROX_RET_TOO_DEEP);
  EXPECT_EQ(dec.it.level, TROX_ITER_MAX_LEVELS - 1);
  // The deepest entry's bytes are still readable as a value.
  TroxBufferPair bytes;
  ASSERT_EQ(troxDecodeBuffer(&dec.it, &bytes), TROX_RET_SUCCESS);
  EXPECT_EQ(bytes.length, 3u);
  // Each list holds a single entry, so each call finds its list finished and closes one level,
  // sixteen calls in all.
  for (int level = TROX_ITER_MAX_LEVELS - 1; level >= 0; --level)
    ASSERT_EQ(troxDecodeElementEntry(&dec.it, &e), TROX_RET_CONTAINER_END);
  EXPECT_EQ(dec.it.level, -1);
}

// ---- set definition blocks --------------------------------------------------

TEST(SetDefBlock, EncodeAndDecode) {
  TroxLocalElementSetDefDb db;
  troxClearLocalElementSetDefDb(&db);
  TroxElementSetDefEntry one[2] = {{{1, const_cast<char*>("A")}, TROX_DT_UINT},
                                   {{2, const_cast<char*>("BC")}, TROX_DT_REAL_4RB}};
  // An empty name in a definition is allowed and is written as a single length byte of 00.
  TroxElementSetDefEntry two[1] = {{{0, nullptr}, TROX_DT_ELEMENT_LIST}};
  db.definitions[2] = {2, 2, one};
  db.definitions[15] = {15, 1, two};
  Encoder enc;
  ASSERT_EQ(troxEncodeLocalElementSetDefDb(&enc.it, &db), TROX_RET_SUCCESS);
  // After a leading 00 comes the number of sets, 02; free slots are left out. Set 2 is 02 02, then
  // 01 41 04 and 02 42 43 4A. Set 15 is 0F 01, then 00 85. A definition entry is a name and a type
  // with no data behind it.
  EXPECT_EQ(enc.hex(), "00 02 02 02 01 41 04 02 42 43 4A 0F 01 00 85");

  Decoder dec(enc.written());
  TroxLocalElementSetDefDb out;
  troxClearLocalElementSetDefDb(&out);
  std::vector<TroxElementSetDefEntry> storage(3);
  // The caller provides the memory for the entries, with its size given in bytes and not in
  // entries.
  out.entryStorage = {uint32_t(storage.size() * sizeof(TroxElementSetDefEntry)),
                      reinterpret_cast<char*>(storage.data())};
  ASSERT_EQ(troxDecodeLocalElementSetDefDb(&dec.it, &out), TROX_RET_SUCCESS);
  EXPECT_EQ(out.definitions[0].setId, TROX_SET_ID_FREE);
  ASSERT_EQ(out.definitions[2].count, 2);
  EXPECT_EQ(Str(out.definitions[2].entries[1].name), "BC");
  EXPECT_EQ(out.definitions[2].entries[1].dataType, TROX_DT_REAL_4RB);
  // Entries are laid down from the start of the storage, in the order the sets arrive, and each
  // definition points at its own run.
  EXPECT_EQ(out.definitions[2].entries, storage.data());
  ASSERT_EQ(out.definitions[15].count, 1);
  EXPECT_EQ(out.definitions[15].entries[0].dataType, TROX_DT_ELEMENT_LIST);

  // Two entries of storage cannot hold three.
  out.entryStorage.length = 2 * sizeof(TroxElementSetDefEntry);
  Decoder again(enc.written());
  EXPECT_EQ(troxDecodeLocalElementSetDefDb(&again.it, &out), TROX_RET_NO_ROOM);
  // Set 2 would have fitted on its own, and out still held the earlier result. A failed decode
  // must clear all of it, so that no partly filled table can be used.
  EXPECT_EQ(out.definitions[2].setId, TROX_SET_ID_FREE);

  // Without storage the thread's own area is used.
  TroxLocalElementSetDefDb bare;
  troxClearLocalElementSetDefDb(&bare);
  Decoder third(enc.written());
  ASSERT_EQ(troxDecodeLocalElementSetDefDb(&third.it, &bare), TROX_RET_SUCCESS);
  // 3825 is 15 * 255: the most sets a block may hold times the most entries a one-byte count
  // allows.
  EXPECT_EQ(bare.entryStorage.length, 3825u * sizeof(TroxElementSetDefEntry));
  EXPECT_EQ(Str(bare.definitions[2].entries[0].name), "A");
}

TEST(SetDefBlock, SixteenSetsAreRefusedOnBothSides) {
  TroxLocalElementSetDefDb db;
  troxClearLocalElementSetDefDb(&db);
  // A set without entries still counts as a set, so all sixteen ids are in use here.
  for (uint16_t id = 0; id < 16; ++id) db.definitions[id] = {id, 0, nullptr};
  Encoder enc;
  EXPECT_EQ(troxEncodeLocalElementSetDefDb(&enc.it, &db), TROX_RET_TOO_MANY_SETS);
  EXPECT_EQ(enc.hex(), "");
  // The limit is on the number of sets, not on the id: 15 stays in use, and freeing any one slot
  // is enough.
  db.definitions[9].setId = TROX_SET_ID_FREE;
  ASSERT_EQ(troxEncodeLocalElementSetDefDb(&enc.it, &db), TROX_RET_SUCCESS);
  // Two bytes in front, then an id and a zero entry count for each of the fifteen sets.
  EXPECT_EQ(enc.written().size(), 2u + 15 * 2);
  EXPECT_EQ(enc.written()[1], 15);
}

TEST(SetDefBlock, EncodeNeedsRoom) {
  TroxLocalElementSetDefDb db;
  troxClearLocalElementSetDefDb(&db);
  TroxElementSetDefEntry one[1] = {{{4, const_cast<char*>("NAME")}, TROX_DT_UINT}};
  db.definitions[1] = {1, 1, one};
  // The block is ten bytes long: two in front, two for the set and six for the entry. Stopping at
  // each earlier byte checks that every part tests for room and that a late failure takes back the
  // parts already written.
  for (size_t room = 0; room < 10; ++room) {
    Encoder enc(room);
    EXPECT_EQ(troxEncodeLocalElementSetDefDb(&enc.it, &db), TROX_RET_NO_ROOM) << room;
    EXPECT_EQ(enc.hex(), "");
  }
  Encoder enc(11);
  ASSERT_EQ(troxEncodeLocalElementSetDefDb(&enc.it, &db), TROX_RET_SUCCESS);
  EXPECT_EQ(enc.hex(), "00 01 01 01 04 4E 41 4D 45 04");
}

struct BlockCase {
  const char* label;
  Bytes wire;
  int ret;
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.label << " [" << Hex(c.wire) << "]"; }

class SetDefBlocks : public ::testing::TestWithParam<BlockCase> {};

TEST_P(SetDefBlocks, Decode) {
  const BlockCase& c = GetParam();
  Decoder dec(c.wire);
  TroxLocalElementSetDefDb db;
  troxClearLocalElementSetDefDb(&db);
  EXPECT_EQ(troxDecodeLocalElementSetDefDb(&dec.it, &db), c.ret);
  if (c.ret < 0) {
    // The table was cleared before the call, so this catches a decoder that leaves behind the sets
    // it read before the error, such as the first set of the "duplicate" case.
    for (const TroxElementSetDef& d : db.definitions) EXPECT_EQ(d.setId, TROX_SET_ID_FREE);
  }
}

// Count 0x10 followed by ids 0 to 15, each with no entries. The block is well formed apart from
// its count, so the count alone can be the reason for refusing it.
Bytes SixteenSets() {
  Bytes b = {0x00, 0x10};
  for (uint8_t id = 0; id < 16; ++id) b.insert(b.end(), {id, 0x00});
  return b;
}

// A block with no sets has a code of its own, separate from damaged data. Id 0x10 is one past the
// highest slot, 15, and would index beyond the table. In "set_header_missing" and
// "fewer_entries_than_counted" the count promises two and the data ends after one.
INSTANTIATE_TEST_SUITE_P(
    Table, SetDefBlocks,
    ::testing::Values(BlockCase{"no_sets", {0x00, 0x00}, TROX_RET_NO_SET_DEFS},
                      BlockCase{"too_short", {0x00}, TROX_RET_TRUNCATED},
                      BlockCase{"sixteen_sets", SixteenSets(), TROX_RET_TOO_MANY_SETS},
                      BlockCase{"set_id_16", {0x00, 0x01, 0x10, 0x00}, TROX_RET_BAD_SET_ID},
                      BlockCase{"duplicate", {0x00, 0x02, 0x03, 0x00, 0x03, 0x00}, TROX_RET_DUPLICATE_SET},
                      BlockCase{"one_empty_set", {0x00, 0x01, 0x03, 0x00}, TROX_RET_SUCCESS},
                      BlockCase{"set_header_missing", {0x00, 0x02, 0x03, 0x00}, TROX_RET_TRUNCATED},
                      BlockCase{"entry_count_missing", {0x00, 0x01, 0x03}, TROX_RET_TRUNCATED},
                      BlockCase{"id_cut", {0x00, 0x01, 0x80}, TROX_RET_TRUNCATED},
                      BlockCase{"name_past_end", {0x00, 0x01, 0x03, 0x01, 0x05, 0x41, 0x04}, TROX_RET_TRUNCATED},
                      BlockCase{"type_missing", {0x00, 0x01, 0x03, 0x01, 0x01, 0x41}, TROX_RET_TRUNCATED},
                      BlockCase{"fewer_entries_than_counted", {0x00, 0x01, 0x03, 0x02, 0x01, 0x41, 0x04},
                                TROX_RET_TRUNCATED}),
    [](const ::testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.label); });

TEST(SetDefBlock, InsideAContainerWithoutDefinitions) {
  const Bytes wire = {0x08, 0x00, 0x00};
  Decoder dec(wire);
  TroxElementList out;
  ASSERT_EQ(troxDecodeElementList(&dec.it, &out, nullptr), TROX_RET_SUCCESS);
  TroxLocalElementSetDefDb db;
  troxClearLocalElementSetDefDb(&db);
  // The other tests decode a block with no container open. Here an element list is open, which has
  // no place for set definitions, so the call is refused whatever bytes follow.
  EXPECT_EQ(troxDecodeLocalElementSetDefDb(&dec.it, &db), TROX_RET_BAD_ARGUMENT);
}

}  // namespace
