// Filter lists, maps and arrays: their bytes, in-place entries, permission
// data, keys of every type, set definitions and summary data, limits of the
// counts, and decoding of short or lying data.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "codec/tests/codec_test_util.h"
#include "codec/tests/codec_walk.h"
#include "codec/tests/sample_list.h"
#include "codec/troxCodec.h"

namespace {

using namespace codec_test;

// Checks the encoders and decoders of filter lists, maps and arrays against literal bytes and
// against the text that codec_walk makes of them. A typical test encodes through an Encoder,
// compares its hex output, then passes the written bytes to WalkAs, which decodes a copy. Tables
// of cases drive the layouts, key types, array items and malformed inputs, while single tests
// cover in-place encoding, rollback and count limits. In each encoding the order is init, any
// sections and entries, then complete, whose last argument keeps or drops the result. The sample
// element list in gList serves as payload for filter list and map entries alike.
TroxBufferPair Lit(const char* s) { return TroxBufferPair{uint32_t(std::strlen(s)), const_cast<char*>(s)}; }

std::string WalkAs(const Bytes& b, uint8_t type) {
  Decoder dec(b);
  int budget = 1 << 20;
  std::string s = codec_walk::Container(&dec.it, type, nullptr, &budget);
  // Level -1 means that each container opened by the walk was closed again. For that reason only
  // well-formed data goes through this helper; the malformed cases call Container directly.
  EXPECT_EQ(dec.it.level, -1) << s;
  return s;
}

using sample_list::EncodeList;
using sample_list::kList;
using sample_list::kListText;
using sample_list::ListBytes;

// ---- filter lists -----------------------------------------------------------------

struct FilterCase {
  const char* label;
  TroxFilterList list;
  std::vector<TroxFilterEntry> entries;
  // Expected bytes in the form Hex prints: upper-case pairs separated by single spaces.
  const char* wire;
  const char* walked;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the label for a failed
// case instead of a dump of the struct's bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.label; }

class FilterListBytes : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterListBytes, EncodeThenWalk) {
  // A copy, because the calls below take the addresses of the list and its entries, and the
  // parameter is shared and const.
  FilterCase c = GetParam();
  Encoder enc;
  ASSERT_EQ(troxEncodeFilterListInit(&enc.it, &c.list), 0);
  for (TroxFilterEntry& e : c.entries) ASSERT_EQ(troxEncodeFilterEntry(&enc.it, &e), 0);
  ASSERT_EQ(troxEncodeFilterListComplete(&enc.it, TROX_TRUE), 0);
  EXPECT_EQ(enc.it.level, -1);
  EXPECT_EQ(enc.hex(), c.wire);
  EXPECT_EQ(WalkAs(enc.written(), TROX_DT_FILTER_LIST), c.walked);
}

TroxFilterList FList(uint8_t flags, uint8_t type, uint8_t hint = 0) { return TroxFilterList{flags, type, hint, {}}; }
// The arguments are not in the struct's order: data comes before perm here, as more cases need
// data, while the struct is filled with type, perm and data.
TroxFilterEntry FEntry(uint8_t flags, uint8_t action, uint8_t id, TroxBufferPair data = {}, TroxBufferPair perm = {},
                       uint8_t type = 0) {
  return TroxFilterEntry{flags, action, id, type, perm, data};
}
// Pair copies no bytes, so the cases below hold pointers into this vector. It must not be resized
// or changed while tests run.
Bytes gList = ListBytes();

// In "one entry" the header is 00 05 01 (flags, container type, count); then come action 01, id
// 02, length 10 and the 16 bytes of the list. In "entry with perm data" the caller passes flags 0,
// yet the header starts with 01, because completing the list sets the flag once an entry has
// carried permission data. The entry byte 12 joins the entry's flag 1 with action 2, and empty
// permission data still takes its length byte 00. In "clear" nothing follows the id, not even a
// zero length.
INSTANTIATE_TEST_SUITE_P(
    Layouts, FilterListBytes,
    ::testing::Values(
        FilterCase{"empty", FList(0, TROX_DT_ELEMENT_LIST), {}, "00 05 00", "FL{}"},
        FilterCase{"one entry", FList(0, TROX_DT_ELEMENT_LIST), {FEntry(0, 1, 2, Pair(gList))},
                   "00 05 01 01 02 10 08 00 02 01 41 04 01 05 02 42 43 11 03 78 79 7A",
                   "FL{2/1=EL{A=5;BC='xyz';};}"},
        // The caller's permission flag is cleared when no entry carried any.
        FilterCase{"perm flag without perm entries", FList(TROX_FTF_HAS_PERM_DATA, TROX_DT_NO_DATA),
                   {FEntry(0, 1, 9)}, "00 00 01 01 09", "FL{9/1;}"},
        FilterCase{"entry with perm data", FList(0, TROX_DT_NO_DATA),
                   {FEntry(TROX_FTEF_HAS_PERM_DATA, 2, 1, {}, Lit("P")), FEntry(TROX_FTEF_HAS_PERM_DATA, 2, 3)},
                   "01 00 02 12 01 01 50 12 03 00", "FL{1/2p'P';3/2;}"},
        // A clear carries no data even when the list's type has data.
        FilterCase{"clear", FList(0, TROX_DT_ELEMENT_LIST), {FEntry(0, 3, 7, Pair(gList))}, "00 05 01 03 07",
                   "FL{7/3;}"},
        FilterCase{"own container type and hint", FList(TROX_FTF_HAS_TOTAL_COUNT_HINT, TROX_DT_ELEMENT_LIST, 9),
                   {FEntry(TROX_FTEF_HAS_CONTAINER_TYPE, 1, 4, {}, {}, TROX_DT_NO_DATA),
                    FEntry(TROX_FTEF_HAS_CONTAINER_TYPE, 1, 5, Pair(gList), {}, TROX_DT_ELEMENT_LIST)},
                   "02 05 09 02 21 04 00 21 05 05 10 08 00 02 01 41 04 01 05 02 42 43 11 03 78 79 7A",
                   "FL{4/1;5/1=EL{A=5;BC='xyz';};}"}));

TEST(FilterList, InPlaceEntriesAndPermissionRollback) {
  Encoder enc;
  TroxFilterList list = FList(0, TROX_DT_ELEMENT_LIST);
  ASSERT_EQ(troxEncodeFilterListInit(&enc.it, &list), 0);
  // An entry with permission data that is dropped leaves the flag clear.
  TroxFilterEntry dropped = FEntry(TROX_FTEF_HAS_PERM_DATA, 1, 1, {}, Lit("P"));
  // A maximum is given so that a length slot is reserved; the entry is dropped below, and slot,
  // permission data and list bytes go with it.
  ASSERT_EQ(troxEncodeFilterEntryInit(&enc.it, &dropped, 100), 0);
  EncodeList(&enc.it);
  ASSERT_EQ(troxEncodeFilterEntryComplete(&enc.it, TROX_FALSE), 0);
  // Maximum size 0 reserves three bytes.
  TroxFilterEntry kept = FEntry(0, 1, 2);
  ASSERT_EQ(troxEncodeFilterEntryInit(&enc.it, &kept, 0), 0);
  EncodeList(&enc.it);
  ASSERT_EQ(troxEncodeFilterEntryComplete(&enc.it, TROX_TRUE), 0);
  // An entry without data takes no slot, and writing data for it fails.
  TroxFilterEntry clear = FEntry(0, 3, 3);
  ASSERT_EQ(troxEncodeFilterEntryInit(&enc.it, &clear, 0), 0);
  ASSERT_EQ(troxEncodeFilterEntryComplete(&enc.it, TROX_TRUE), 0);
  ASSERT_EQ(troxEncodeFilterListComplete(&enc.it, TROX_TRUE), 0);
  // The count is 02, not 03, and the flags are 00, so the dropped entry left no trace. FE 00 10 is
  // the three-byte slot holding length 16; it keeps its width although 16 would fit in one byte.
  // The clear entry ends the list as 03 03, action and id.
  EXPECT_EQ(enc.hex(), std::string("00 05 02 01 02 FE 00 10 ") + kList + " 03 03");
  EXPECT_EQ(WalkAs(enc.written(), TROX_DT_FILTER_LIST), std::string("FL{2/1=") + kListText + ";3/3;}");

  Encoder bad;
  ASSERT_EQ(troxEncodeFilterListInit(&bad.it, &list), 0);
  // An entry with action 3 has no slot for data, so the list encoded next cannot belong to it.
  ASSERT_EQ(troxEncodeFilterEntryInit(&bad.it, &clear, 0), 0);
  EncodeList(&bad.it);
  EXPECT_EQ(troxEncodeFilterEntryComplete(&bad.it, TROX_TRUE), TROX_RET_BAD_DATA);
  // After a failed entry the whole list is lost: completing it with success still reports a
  // failure and no bytes count as written.
  EXPECT_EQ(troxEncodeFilterListComplete(&bad.it, TROX_TRUE), TROX_RET_TRUNCATED);
  EXPECT_EQ(troxEncodedLength(&bad.it), 0u);
}

TEST(FilterList, OneByteSlotOverflowAndFailedList) {
  Encoder enc(1024);
  TroxFilterList list = FList(0, TROX_DT_OPAQUE);
  ASSERT_EQ(troxEncodeFilterListInit(&enc.it, &list), 0);
  TroxFilterEntry e = FEntry(0, 1, 1);
  // A maximum of 10 reserves a single length byte.
  ASSERT_EQ(troxEncodeFilterEntryInit(&enc.it, &e, 10), 0);
  // 254 is the smallest length that a single byte cannot express, since 0xFE opens the three-byte
  // form.
  Bytes big(254, 0xAB);
  TroxBufferPair raw = Pair(big);
  ASSERT_EQ(troxEncodeRawBytes(&enc.it, &raw), 0);
  EXPECT_EQ(troxEncodeFilterEntryComplete(&enc.it, TROX_TRUE), TROX_RET_BAD_DATA);
  // Completing with TROX_FALSE is the way out after a failed entry: it returns 0, removes the
  // header and closes the level, so the iterator can be used again below.
  EXPECT_EQ(troxEncodeFilterListComplete(&enc.it, TROX_FALSE), 0);
  EXPECT_EQ(troxEncodedLength(&enc.it), 0u);
  EXPECT_EQ(enc.it.level, -1);

  // A list that is not a container type is refused.
  TroxFilterList prim = FList(0, TROX_DT_UINT);
  EXPECT_EQ(troxEncodeFilterListInit(&enc.it, &prim), TROX_RET_UNSUPPORTED_TYPE);
  EXPECT_EQ(enc.it.level, -1);
}

// Counts one byte (filter lists) or two (maps, arrays) wide: the entry after
// the largest count is refused and the container stays whole.
TEST(ContainerCounts, EntryBeyondTheCountFieldIsRefused) {
  {
    // The list needs 3 + 255 * 2 = 513 bytes, so a refusal below comes from the count field and
    // not from lack of room.
    Encoder enc(4096);
    TroxFilterList list = FList(0, TROX_DT_NO_DATA);
    ASSERT_EQ(troxEncodeFilterListInit(&enc.it, &list), 0);
    TroxFilterEntry e = FEntry(0, 1, 0);
    for (int i = 0; i < 255; ++i) {
      e.id = uint8_t(i);
      ASSERT_EQ(troxEncodeFilterEntry(&enc.it, &e), 0);
    }
    // Both ways of adding an entry have to check the count, and neither may write anything before
    // it refuses.
    EXPECT_EQ(troxEncodeFilterEntry(&enc.it, &e), TROX_RET_DATA_TOO_LONG);
    EXPECT_EQ(troxEncodeFilterEntryInit(&enc.it, &e, 0), TROX_RET_DATA_TOO_LONG);
    ASSERT_EQ(troxEncodeFilterListComplete(&enc.it, TROX_TRUE), 0);
    EXPECT_EQ(enc.storage[2], 0xFF);
    // Three header bytes, then two per entry: flags with action, and the id. A list without data
    // writes no length bytes.
    EXPECT_EQ(troxEncodedLength(&enc.it), 3u + 255 * 2);
  }
  {
    // Each entry takes three bytes (action, key length, key), 196610 with the header, so the
    // buffer is larger than the full count needs.
    Encoder enc(65536 * 4 + 64);
    TroxMap map{};
    map.keyPrimitiveType = TROX_DT_UINT;
    map.containerType = TROX_DT_NO_DATA;
    ASSERT_EQ(troxEncodeMapInit(&enc.it, &map, 0, 0), 0);
    TroxMapEntry e{};
    e.action = 1;
    const uint64_t key = 1;
    for (int i = 0; i < 0xFFFF; ++i) ASSERT_EQ(troxEncodeMapEntry(&enc.it, &e, &key), 0);
    EXPECT_EQ(troxEncodeMapEntry(&enc.it, &e, &key), TROX_RET_DATA_TOO_LONG);
    ASSERT_EQ(troxEncodeMapComplete(&enc.it, TROX_TRUE), 0);
    EXPECT_EQ(Hex(Bytes(enc.storage.begin(), enc.storage.begin() + 5)), "00 04 00 FF FF");
    Decoder dec(enc.written());
    TroxMap out;
    ASSERT_EQ(troxDecodeMap(&dec.it, &out), 0);
    // The loop ends on whatever is not success, so the number of entries is what shows that it did
    // not stop early.
    int n = 0;
    uint64_t k = 0;
    while (troxDecodeMapEntry(&dec.it, &e, &k) == TROX_RET_SUCCESS) ++n;
    EXPECT_EQ(n, 0xFFFF);
  }
  {
    Encoder enc(65536 * 2 + 64);
    // Item length 0 gives each item its own length. With neither value nor encoded bytes an item
    // is blank and takes one zero byte, hence 4 + 0xFFFF bytes in all.
    TroxArray array{TROX_DT_UINT, 0, {}};
    ASSERT_EQ(troxEncodeArrayInit(&enc.it, &array), 0);
    for (int i = 0; i < 0xFFFF; ++i) ASSERT_EQ(troxEncodeArrayEntry(&enc.it, nullptr, nullptr), 0);
    EXPECT_EQ(troxEncodeArrayEntry(&enc.it, nullptr, nullptr), TROX_RET_DATA_TOO_LONG);
    ASSERT_EQ(troxEncodeArrayComplete(&enc.it, TROX_TRUE), 0);
    EXPECT_EQ(troxEncodedLength(&enc.it), 4u + 0xFFFF);
  }
}

// ---- maps ---------------------------------------------------------------------------

TroxMap MapOf(uint8_t keyType, uint8_t containerType, uint8_t flags = 0) {
  // Value initialisation leaves hint, key field id and both section buffers zero, so a test sets
  // only what its flags call for.
  TroxMap m{};
  m.flags = flags;
  m.keyPrimitiveType = keyType;
  m.containerType = containerType;
  return m;
}

TEST(Map, AsciiKeyWithElementListEntry) {
  Encoder enc;
  TroxMap map = MapOf(TROX_DT_ASCII_STRING, TROX_DT_ELEMENT_LIST);
  ASSERT_EQ(troxEncodeMapInit(&enc.it, &map, 0, 0), 0);
  TroxMapEntry e{};
  e.action = 1;
  e.encodedData = Pair(gList);
  TroxBufferPair key = Lit("ab");
  ASSERT_EQ(troxEncodeMapEntry(&enc.it, &e, &key), 0);
  ASSERT_EQ(troxEncodeMapComplete(&enc.it, TROX_TRUE), 0);
  // Key type 11, container type 05 and a two-byte count follow the flags; the entry is action 01,
  // key length 02, "ab", data length 10 and the list.
  EXPECT_EQ(enc.hex(), std::string("00 11 05 00 01 01 02 61 62 10 ") + kList);

  // The same entry with a pre-encoded key, and in place.
  Encoder pre;
  ASSERT_EQ(troxEncodeMapInit(&pre.it, &map, 0, 0), 0);
  // The encoded key is the bare content. The encoder puts the length in front, so the output
  // matches the one made from a key value.
  e.encodedKey = Lit("ab");
  ASSERT_EQ(troxEncodeMapEntry(&pre.it, &e, nullptr), 0);
  ASSERT_EQ(troxEncodeMapComplete(&pre.it, TROX_TRUE), 0);
  EXPECT_EQ(pre.hex(), enc.hex());

  Encoder inPlace;
  ASSERT_EQ(troxEncodeMapInit(&inPlace.it, &map, 0, 0), 0);
  // A maximum of 100 reserves one length byte, as the complete entry used for its 16 bytes, so the
  // outputs can be equal. The data pointer still set in e is not written in addition to the list
  // encoded in place.
  ASSERT_EQ(troxEncodeMapEntryInit(&inPlace.it, &e, &key, 100), 0);
  EncodeList(&inPlace.it);
  ASSERT_EQ(troxEncodeMapEntryComplete(&inPlace.it, TROX_TRUE), 0);
  ASSERT_EQ(troxEncodeMapComplete(&inPlace.it, TROX_TRUE), 0);
  EXPECT_EQ(inPlace.hex(), enc.hex());
  EXPECT_EQ(WalkAs(enc.written(), TROX_DT_MAP), std::string("MAP{1:'ab'=") + kListText + ";}");

  // Neither a key value nor an encoded key.
  Encoder none;
  ASSERT_EQ(troxEncodeMapInit(&none.it, &map, 0, 0), 0);
  TroxMapEntry keyless{};
  // The refused entry leaves the map usable: it completes below as a valid map with count 0.
  EXPECT_EQ(troxEncodeMapEntry(&none.it, &keyless, nullptr), TROX_RET_FAILURE);
  ASSERT_EQ(troxEncodeMapComplete(&none.it, TROX_TRUE), 0);
  EXPECT_EQ(none.hex(), "00 11 05 00 00");
}

// Every key type a map allows, encoded from a value and decoded back.
struct KeyCase {
  const char* label;
  uint8_t type;
  // Points to a constant of the C++ type that belongs to the key type. The pointer is untyped, so
  // the compiler cannot catch a mismatch.
  const void* value;
  const char* keyBytes;  // the entry's key: len15 length and bytes
  // A std::string rather than a C string, because the buffer key holds a zero byte that would end
  // the text early.
  std::string walked;
};
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.label; }

// -129 is just below the range of one signed byte and so needs two: FF 7F.
const int64_t kIntKey = -129;
// The smallest value that needs five bytes.
const uint64_t kUIntKey = 1ull << 32;
const float kFloatKey = 1.5f;
const double kDoubleKey = -2.25;
const TroxReal kRealKey = {0, 14, 5};
const TroxDate kDateKey = {15, 12, 2026};
const TroxTime kTimeKey = {10, 20, 30, 0};
const TroxDateTime kDateTimeKey = {{1, 2, 2003}, {4, 5, 6, 7}};
const TroxQos kQosKey = {1, 1, 0, 0, 0};
const TroxState kStateKey = {1, 1, 0, {2, const_cast<char*>("ok")}};
const uint16_t kEnumKey = 300;
// The length, not a terminator, ends the key, so the zero byte in the middle has to survive the
// round trip.
const TroxBufferPair kBufferKey = {3, const_cast<char*>("a\0b")};
const TroxBufferPair kTextKey = {2, const_cast<char*>("ab")};

class MapKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(MapKeys, RoundTrip) {
  const KeyCase& c = GetParam();
  Encoder enc;
  TroxMap map = MapOf(c.type, TROX_DT_NO_DATA);
  ASSERT_EQ(troxEncodeMapInit(&enc.it, &map, 0, 0), 0);
  TroxMapEntry e{};
  e.action = 2;
  ASSERT_EQ(troxEncodeMapEntry(&enc.it, &e, c.value), 0);
  ASSERT_EQ(troxEncodeMapComplete(&enc.it, TROX_TRUE), 0);
  const Bytes out = enc.written();
  // The first five bytes are the map header: flags, key type, container type and the two count
  // bytes. The leading 02 is the action of the entry.
  EXPECT_EQ(Hex(Bytes(out.begin() + 5, out.end())), std::string("02 ") + c.keyBytes);
  EXPECT_EQ(WalkAs(out, TROX_DT_MAP), std::string("MAP{2:") + c.walked + ";}");
}

// The expected key bytes start with their length. The time key drops its zero milliseconds and
// takes three bytes, yet decodes to 10:20:30.0; the datetime key has 7 milliseconds and writes
// them as 00 07, nine bytes in all. The state key's length 05 covers flags, code, the text's own
// length byte and "ok".
INSTANTIATE_TEST_SUITE_P(
    AllowedTypes, MapKeys,
    ::testing::Values(KeyCase{"int", TROX_DT_INT, &kIntKey, "02 FF 7F", "-129"},
                      KeyCase{"uint", TROX_DT_UINT, &kUIntKey, "05 01 00 00 00 00", "4294967296"},
                      KeyCase{"float", TROX_DT_FLOAT, &kFloatKey, "04 3F C0 00 00", "1.5"},
                      KeyCase{"double", TROX_DT_DOUBLE, &kDoubleKey, "08 C0 02 00 00 00 00 00 00", "-2.25"},
                      KeyCase{"real", TROX_DT_REAL, &kRealKey, "02 0E 05", "5h14"},
                      KeyCase{"date", TROX_DT_DATE, &kDateKey, "04 0F 0C 07 EA", "15.12.2026"},
                      KeyCase{"time", TROX_DT_TIME, &kTimeKey, "03 0A 14 1E", "10:20:30.0"},
                      KeyCase{"datetime", TROX_DT_DATETIME, &kDateTimeKey, "09 01 02 07 D3 04 05 06 00 07",
                              "1.2.2003 4:5:6.7"},
                      KeyCase{"qos", TROX_DT_QOS, &kQosKey, "01 22", "qos1/1/0/0/0"},
                      KeyCase{"state", TROX_DT_STATE, &kStateKey, "05 09 00 02 6F 6B", "state1/1/0/ok"},
                      KeyCase{"enum", TROX_DT_ENUM, &kEnumKey, "02 01 2C", "e300"},
                      KeyCase{"buffer", TROX_DT_BUFFER, &kBufferKey, "03 61 00 62", std::string("'a\0b'", 5)},
                      KeyCase{"ascii", TROX_DT_ASCII_STRING, &kTextKey, "02 61 62", "'ab'"},
                      KeyCase{"utf8", TROX_DT_UTF8_STRING, &kTextKey, "02 61 62", "'ab'"},
                      KeyCase{"varnex", TROX_DT_VARNEX_STRING, &kTextKey, "02 61 62", "'ab'"}));

// Keys whose content crosses the one-byte len15 form (123, 124, 127 and 128
// bytes of content): each key type with contents that long encodes with a
// len15 length and decodes back to the same value.
class MapKeyLengths : public ::testing::TestWithParam<uint32_t> {};

TEST_P(MapKeyLengths, RoundTripAcrossTheOneByteForm) {
  const uint32_t content = GetParam();
  // Below 0x80 the length is one byte. Above, the top bit marks the two-byte form: 300 is 0x12C
  // and gives 81 2C.
  const std::string prefix = content < 0x80 ? Hex(Bytes{uint8_t(content)})
                                            : Hex(Bytes{uint8_t(0x80 | content >> 8), uint8_t(content & 0xFF)});
  std::string bytes(content, 'k');
  // A changing pattern, so that a shifted or repeated stretch of the key would not compare equal.
  for (uint32_t i = 0; i < content; ++i) bytes[i] = char('a' + i % 26);
  for (uint8_t type : {uint8_t(TROX_DT_BUFFER), uint8_t(TROX_DT_ASCII_STRING), uint8_t(TROX_DT_UTF8_STRING),
                       uint8_t(TROX_DT_VARNEX_STRING), uint8_t(TROX_DT_STATE)}) {
    SCOPED_TRACE("type " + std::to_string(type));
    const bool state = type == TROX_DT_STATE;
    // A state's content: flags, code, the text's len15 length and the text.
    const uint32_t textLength = state ? content - 2 - (content - 3 < 0x80 ? 1 : 2) : content;
    TroxBufferPair text = {textLength, const_cast<char*>(bytes.data())};
    TroxState stateKey = {4, 1, 9, text};
    const void* key = state ? static_cast<const void*>(&stateKey) : static_cast<const void*>(&text);
    Encoder enc(1024);
    TroxMap map = MapOf(type, TROX_DT_NO_DATA);
    ASSERT_EQ(troxEncodeMapInit(&enc.it, &map, 0, 0), 0);
    TroxMapEntry e{};
    e.action = 2;
    ASSERT_EQ(troxEncodeMapEntry(&enc.it, &e, key), 0);
    ASSERT_EQ(troxEncodeMapComplete(&enc.it, TROX_TRUE), 0);
    const Bytes out = enc.written();
    // A prefix of n bytes is 3n - 1 characters of hex, so (size + 1) / 3 gives n back: "7F" gives
    // 1 and "81 2C" gives 2. The range then covers the action byte and the whole length.
    EXPECT_EQ(Hex(Bytes(out.begin() + 5, out.begin() + 6 + long(prefix.size() + 1) / 3)), "02 " + prefix);

    Decoder dec(out);
    TroxMap got{};
    ASSERT_EQ(troxDecodeMap(&dec.it, &got), 0);
    TroxMapEntry entry{};
    TroxState stateBack{};
    TroxBufferPair textBack{};
    ASSERT_EQ(troxDecodeMapEntry(&dec.it, &entry, state ? static_cast<void*>(&stateBack) : &textBack), 0);
    // The encoded key is the content alone, without its length bytes.
    EXPECT_EQ(entry.encodedKey.length, content);
    if (state) {
      EXPECT_EQ(stateBack.streamState, 4);
      EXPECT_EQ(stateBack.dataState, 1);
      EXPECT_EQ(stateBack.code, 9);
      textBack = stateBack.text;
    }
    EXPECT_EQ(std::string(textBack.data, textBack.length), bytes.substr(0, textLength));
    // With one entry in the map the second call only has to report the end, so no room for a key
    // is passed.
    EXPECT_EQ(troxDecodeMapEntry(&dec.it, &entry, nullptr), TROX_RET_CONTAINER_END);
  }
}

// Not every size works for the state key. 131 is out of reach: a text of 127 bytes gives 130 bytes
// of content and one of 128 gives 132.
INSTANTIATE_TEST_SUITE_P(Contents, MapKeyLengths, ::testing::Values(123u, 124u, 127u, 128u, 300u));

TEST(Map, KeyTypesAndLimits) {
  Encoder enc;
  // Types without an entry form, and a data type that is no container.
  for (uint8_t t : {uint8_t(TROX_DT_UNKNOWN), uint8_t(1), uint8_t(7), uint8_t(TROX_DT_INT_1), uint8_t(64 + 40)}) {
    TroxMap map = MapOf(t, TROX_DT_NO_DATA);
    EXPECT_EQ(troxEncodeMapInit(&enc.it, &map, 0, 0), TROX_RET_UNSUPPORTED_TYPE) << int(t);
  }
  TroxMap prim = MapOf(TROX_DT_UINT, TROX_DT_UINT);
  EXPECT_EQ(troxEncodeMapInit(&enc.it, &prim, 0, 0), TROX_RET_UNSUPPORTED_TYPE);
  // Each refused init left no level open, which is also what lets one encoder serve the whole loop
  // above.
  EXPECT_EQ(enc.it.level, -1);

  // A key string of 0x8000 bytes has no len15 length.
  TroxMap map = MapOf(TROX_DT_ASCII_STRING, TROX_DT_NO_DATA);
  // More room than the longest key needs, so that a refusal can only come from the length limit.
  Encoder big(0x10000);
  ASSERT_EQ(troxEncodeMapInit(&big.it, &map, 0, 0), 0);
  std::string longKey(0x8000, 'k');
  TroxBufferPair key = Pair(longKey);
  TroxMapEntry e{};
  EXPECT_EQ(troxEncodeMapEntry(&big.it, &e, &key), TROX_RET_DATA_TOO_LONG);
  e.encodedKey = key;
  EXPECT_EQ(troxEncodeMapEntry(&big.it, &e, nullptr), TROX_RET_DATA_TOO_LONG);
  // Only the key value is shortened; e.encodedKey still has 0x8000 bytes. That the entry now
  // succeeds shows that a key value takes precedence over the encoded key.
  key.length = 0x7FFF;
  EXPECT_EQ(troxEncodeMapEntry(&big.it, &e, &key), 0);
  ASSERT_EQ(troxEncodeMapComplete(&big.it, TROX_TRUE), 0);
  // Action 00 from the zeroed entry, then 0x7FFF in the two-byte form: 0x80 | 0x7F and FF.
  EXPECT_EQ(Hex(Bytes(big.storage.begin() + 5, big.storage.begin() + 8)), "00 FF FF");

  // A state key's whole content has a len15 length too: 0x7FFF bytes at most.
  TroxMap states = MapOf(TROX_DT_STATE, TROX_DT_NO_DATA);
  Encoder stateEnc(0x10000);
  ASSERT_EQ(troxEncodeMapInit(&stateEnc.it, &states, 0, 0), 0);
  TroxState longState = {1, 1, 0, Pair(longKey)};
  longState.text.length = 0x7FFC;  // 2 + 2 + 0x7FFC = 0x8000
  TroxMapEntry se{};
  EXPECT_EQ(troxEncodeMapEntry(&stateEnc.it, &se, &longState), TROX_RET_DATA_TOO_LONG);
  // 2 + 2 + 0x7FFB = 0x7FFF, the largest content that still has a length.
  longState.text.length = 0x7FFB;
  EXPECT_EQ(troxEncodeMapEntry(&stateEnc.it, &se, &longState), 0);
  ASSERT_EQ(troxEncodeMapComplete(&stateEnc.it, TROX_TRUE), 0);
  EXPECT_EQ(Hex(Bytes(stateEnc.storage.begin() + 5, stateEnc.storage.begin() + 8)), "00 FF FF");
}

TEST(Map, HintKeyFieldIdAndGivenSections) {
  struct Case {
    uint32_t hint;
    int ret;
    const char* wire;
  };
  // The top two bits of the first byte tell how wide the hint is. 63 is the largest value for one
  // byte, 100 takes two bytes as 80 64, and the four-byte form leaves 30 bits, so 0x3FFFFFFF is
  // the last value that fits and 0x40000000 is refused.
  const Case cases[] = {
      {100, 0, "08 04 00 80 64 00 00"},
      {63, 0, "08 04 00 3F 00 00"},
      {0x3FFFFFFF, 0, "08 04 00 FF FF FF FF 00 00"},
      {0x40000000, TROX_RET_OUT_OF_RANGE, ""},
  };
  for (const Case& c : cases) {
    Encoder enc;
    TroxMap map = MapOf(TROX_DT_UINT, TROX_DT_NO_DATA, TROX_MPF_HAS_TOTAL_COUNT_HINT);
    map.totalCountHint = c.hint;
    EXPECT_EQ(troxEncodeMapInit(&enc.it, &map, 0, 0), c.ret) << c.hint;
    // After a failed init, completing with success reports a failure as well, and the encoded
    // length stays zero.
    EXPECT_EQ(troxEncodeMapComplete(&enc.it, TROX_TRUE), c.ret ? TROX_RET_TRUNCATED : 0);
    EXPECT_EQ(enc.hex(), c.wire);
    if (c.ret) continue;
    Decoder dec(enc.written());
    TroxMap out;
    ASSERT_EQ(troxDecodeMap(&dec.it, &out), 0);
    EXPECT_EQ(out.totalCountHint, c.hint);
  }

  Encoder enc;
  TroxMap map = MapOf(TROX_DT_UINT, TROX_DT_ELEMENT_LIST,
                      TROX_MPF_HAS_KEY_FIELD_ID | TROX_MPF_HAS_SUMMARY_DATA | TROX_MPF_HAS_SET_DEFS);
  // A negative id shows that the field is signed: -2 is written as FF FE and has to come back as
  // -2.
  map.keyFieldId = -2;
  Bytes defs = {0x00, 0x01, 0x00, 0x01, 0x01, 0x41, 0x04};  // set 0: 'A' UINT
  // With the encoded sections supplied, init writes both of them itself, and the entries can
  // follow without the calls that complete a section.
  map.encodedSetDefs = Pair(defs);
  map.encodedSummaryData = Pair(gList);
  ASSERT_EQ(troxEncodeMapInit(&enc.it, &map, 0, 0), 0);
  TroxMapEntry e{};
  e.action = 1;
  // The entry's list carries neither name nor type, only the length 01 and the value 07. A reader
  // needs the map's definitions to make "A=7" of it, so the walk below also proves that they reach
  // the entries.
  Bytes setList = {0x02, 0x01, 0x07};  // set data only: 'A' = 7
  e.encodedData = Pair(setList);
  const uint64_t key = 9;
  ASSERT_EQ(troxEncodeMapEntry(&enc.it, &e, &key), 0);
  ASSERT_EQ(troxEncodeMapComplete(&enc.it, TROX_TRUE), 0);
  // Flags 13, key type 04, container type 05 and key field id FF FE come first. Then follow the
  // definitions with length 07, the summary with length 10, the count 00 01 and the entry: action
  // 01, key 01 09, data length 03.
  EXPECT_EQ(enc.hex(), std::string("13 04 05 FF FE 07 00 01 00 01 01 41 04 10 ") + kList +
                           " 00 01 01 01 09 03 02 01 07");
  EXPECT_EQ(WalkAs(enc.written(), TROX_DT_MAP), std::string("MAPdefs0[") + kListText + "]{1:9=EL{A=7;};}");
  Decoder dec(enc.written());
  TroxMap out;
  ASSERT_EQ(troxDecodeMap(&dec.it, &out), 0);
  EXPECT_EQ(out.keyFieldId, -2);
  // Compared as strings, since the decoded pair points into the decoder's own buffer.
  EXPECT_EQ(Str(out.encodedSummaryData), Str(map.encodedSummaryData));
  EXPECT_EQ(out.encodedSetDefs.length, 7u);
}

// Set definitions and summary data encoded in place, then entries whose
// element lists use the definitions.
TEST(Map, SetDefinitionsAndSummaryInPlace) {
  // The definition fixes the value at two bytes, so 300 is later written as 01 2C with no length
  // in front.
  TroxElementSetDefEntry defEntries[] = {{Lit("A"), TROX_DT_UINT_2}};
  TroxLocalElementSetDefDb db;
  troxClearLocalElementSetDefDb(&db);
  db.definitions[1] = TroxElementSetDef{1, 1, defEntries};

  Encoder enc(512);
  TroxMap map = MapOf(TROX_DT_UINT, TROX_DT_ELEMENT_LIST, TROX_MPF_HAS_SET_DEFS | TROX_MPF_HAS_SUMMARY_DATA);
  // The flags announce both sections but the map supplies no encoded bytes, so init reserves slots
  // for encoding in place. The first maximum is for the summary, the second for the set
  // definitions. On the wire the order is the other way round: definitions are encoded and
  // completed first, then the summary, then entries.
  ASSERT_EQ(troxEncodeMapInit(&enc.it, &map, 100, 0), 0);
  ASSERT_EQ(troxEncodeLocalElementSetDefDb(&enc.it, &db), 0);
  ASSERT_EQ(troxEncodeMapSetDefsComplete(&enc.it, TROX_TRUE), 0);
  EncodeList(&enc.it);
  ASSERT_EQ(troxEncodeMapSummaryDataComplete(&enc.it, TROX_TRUE), 0);
  TroxMapEntry e{};
  e.action = 1;
  const uint64_t key = 3;
  ASSERT_EQ(troxEncodeMapEntryInit(&enc.it, &e, &key, 0), 0);
  TroxElementList list{};
  list.flags = TROX_ELF_HAS_SET_DATA | TROX_ELF_HAS_SET_ID;
  list.setId = 1;
  ASSERT_EQ(troxEncodeElementListInit(&enc.it, &list, &db, 0), 0);
  TroxElementEntry a{Lit("A"), TROX_DT_UINT, {}};
  const uint64_t v = 300;
  // The set has a single element, so this entry completes it. The call then returns
  // TROX_RET_SET_DONE instead of 0, which is a success and not a failure.
  ASSERT_EQ(troxEncodeElementEntry(&enc.it, &a, &v), TROX_RET_SET_DONE);
  ASSERT_EQ(troxEncodeElementListComplete(&enc.it, TROX_TRUE), 0);
  ASSERT_EQ(troxEncodeMapEntryComplete(&enc.it, TROX_TRUE), 0);
  ASSERT_EQ(troxEncodeMapComplete(&enc.it, TROX_TRUE), 0);
  // Set definitions in a two-byte slot (maximum 0), summary in one byte.
  EXPECT_EQ(enc.hex(), std::string("03 04 05 80 07 00 01 01 01 01 41 43 10 ") + kList +
                           " 00 01 01 01 03 FE 00 04 06 01 01 2C");
  EXPECT_EQ(WalkAs(enc.written(), TROX_DT_MAP), std::string("MAPdefs0[") + kListText + "]{1:3=EL{A=300;};}");

  // A failed set definition block: the caller abandons the map.
  Encoder failed;
  ASSERT_EQ(troxEncodeMapInit(&failed.it, &map, 0, 10), 0);
  // The summary cannot be completed while the set definitions are still open.
  EXPECT_EQ(troxEncodeMapSummaryDataComplete(&failed.it, TROX_TRUE), TROX_RET_BAD_ARGUMENT);
  // Dropping the definitions succeeds as a call, but the map cannot go on without them: entries
  // are refused, and completing it with success yields no bytes.
  ASSERT_EQ(troxEncodeMapSetDefsComplete(&failed.it, TROX_FALSE), 0);
  EXPECT_EQ(troxEncodeMapEntry(&failed.it, &e, &key), TROX_RET_BAD_ARGUMENT);
  EXPECT_EQ(troxEncodeMapComplete(&failed.it, TROX_TRUE), TROX_RET_TRUNCATED);
  EXPECT_EQ(troxEncodedLength(&failed.it), 0u);
  EXPECT_EQ(failed.it.level, -1);

  // A one-byte set definitions slot with 128 bytes or more does not fit.
  Encoder tooLong(512);
  ASSERT_EQ(troxEncodeMapInit(&tooLong.it, &map, 0, 10), 0);
  // 127 is the largest length in the one-byte form, so 128 bytes are the first size that the
  // reserved slot cannot hold.
  Bytes block(128, 0);
  TroxBufferPair raw = Pair(block);
  ASSERT_EQ(troxEncodeRawBytes(&tooLong.it, &raw), 0);
  EXPECT_EQ(troxEncodeMapSetDefsComplete(&tooLong.it, TROX_TRUE), TROX_RET_BAD_DATA);
  EXPECT_EQ(troxEncodeMapComplete(&tooLong.it, TROX_FALSE), 0);
}

TEST(Map, PermissionDataDeleteAndContainerTypeChange) {
  Encoder enc;
  TroxMap map = MapOf(TROX_DT_UINT, TROX_DT_OPAQUE, TROX_MPF_HAS_PERM_DATA);
  ASSERT_EQ(troxEncodeMapInit(&enc.it, &map, 0, 0), 0);
  EXPECT_EQ(troxSetMapContainerType(&enc.it, TROX_DT_ELEMENT_LIST), 0);
  // The call changes the caller's struct through the iterator, so the map has to stay alive and in
  // place while it is being encoded.
  EXPECT_EQ(map.containerType, TROX_DT_ELEMENT_LIST);
  // A refused type leaves the earlier one in force: the header below still has 05.
  EXPECT_EQ(troxSetMapContainerType(&enc.it, TROX_DT_UINT), TROX_RET_UNSUPPORTED_TYPE);
  TroxMapEntry del{};
  del.action = TROX_MPEA_DELETE_ENTRY;
  del.encodedData = Pair(gList);  // a delete carries no data
  const uint64_t one = 1, two = 2;
  ASSERT_EQ(troxEncodeMapEntry(&enc.it, &del, &one), 0);
  ASSERT_EQ(troxEncodeMapComplete(&enc.it, TROX_TRUE), 0);
  // No entry carried permission data: the flag the caller set is cleared.
  EXPECT_EQ(enc.hex(), "00 04 05 00 01 03 01 01");

  Encoder perm;
  ASSERT_EQ(troxEncodeMapInit(&perm.it, &map, 0, 0), 0);
  TroxMapEntry withPerm{};
  withPerm.flags = TROX_MPEF_HAS_PERM_DATA;
  withPerm.action = TROX_MPEA_DELETE_ENTRY;
  withPerm.permData = Lit("PQ");
  ASSERT_EQ(troxEncodeMapEntry(&perm.it, &withPerm, &one), 0);
  // The flag stays set while the data is empty, so the entry writes a zero length, seen below as
  // 13 00.
  withPerm.permData = {};
  ASSERT_EQ(troxEncodeMapEntry(&perm.it, &withPerm, &two), 0);
  ASSERT_EQ(troxEncodeMapComplete(&perm.it, TROX_TRUE), 0);
  // Permission data stands before the key: 13 joins the flag with action 3, then come 02 50 51 for
  // "PQ" and 01 01 for the key. The container type is 05 because the map struct still has the type
  // set above.
  EXPECT_EQ(perm.hex(), "04 04 05 00 02 13 02 50 51 01 01 13 00 01 02");
  EXPECT_EQ(WalkAs(perm.written(), TROX_DT_MAP), "MAP{3:1p'PQ';3:2;}");

  // Without the map's flag a reader takes no permission data.
  Bytes noFlag = {0x00, 0x04, 0x00, 0x00, 0x01, 0x11, 0x01, 0x07};
  EXPECT_EQ(WalkAs(noFlag, TROX_DT_MAP), "MAP{1:7;}");
}

// ---- arrays ------------------------------------------------------------------------

struct ArrayItem {
  const void* value;
  const char* encoded;  // pre-encoded item when value is none; none for a blank
};
struct ArrayCase {
  const char* label;
  uint8_t type;
  // 0 gives each item its own length; any other value is the fixed size of each item, with no
  // length on the wire.
  uint16_t itemLength;
  std::vector<ArrayItem> items;
  int ret;  // of the last item
  const char* wire;
  std::string walked;
};
void PrintTo(const ArrayCase& c, std::ostream* os) { *os << c.label; }

// 70000 is above 65535, so it cannot be written as a two-byte item.
const uint64_t k300 = 300, k5 = 5, k70000 = 70000;
const int64_t kMinus2 = -2;
const TroxBufferPair kAb = {2, const_cast<char*>("ab")};
const TroxBufferPair kLong = {6, const_cast<char*>("abcdef")};
const TroxDate kDate = {1, 2, 2003};
const TroxTime kTime = {1, 2, 3, 4};
const TroxReal kReal = {0, 12, 12345};

class ArrayBytes : public ::testing::TestWithParam<ArrayCase> {};

TEST_P(ArrayBytes, EncodeThenWalk) {
  const ArrayCase& c = GetParam();
  Encoder enc;
  TroxArray array{c.type, c.itemLength, {}};
  ASSERT_EQ(troxEncodeArrayInit(&enc.it, &array), 0);
  int ret = 0;
  for (const ArrayItem& item : c.items) {
    // Lit measures with strlen, so a pre-encoded item in the table cannot contain a zero byte. A
    // null text gives an empty pair, which together with a null value asks for a blank item.
    TroxBufferPair pre = item.encoded ? Lit(item.encoded) : TroxBufferPair{};
    ret = troxEncodeArrayEntry(&enc.it, &pre, item.value);
  }
  // Only the last result is compared; a wrong result for an earlier item would show in the bytes.
  EXPECT_EQ(ret, c.ret);
  // The array has to complete even after a refused item, and the count then covers just the
  // accepted ones.
  ASSERT_EQ(troxEncodeArrayComplete(&enc.it, TROX_TRUE), 0);
  EXPECT_EQ(enc.hex(), c.wire);
  EXPECT_EQ(WalkAs(enc.written(), TROX_DT_ARRAY), c.walked);
}

// Fixed-size text is padded with zero bytes or cut without an error: "ab" becomes 61 62 00 00 and
// "abcdef" becomes "abcd". A pre-encoded item is cut the same way, so 01 02 03 at length 2 reads
// as 258, but one that is too short is refused. Blanks of a fixed size depend on the type: a date
// is all zero, a time is all FF, and an integer has none and is refused.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ArrayBytes,
    ::testing::Values(
        ArrayCase{"uint length 2", TROX_DT_UINT, 2, {{&k300, nullptr}, {&k5, nullptr}}, 0,
                  "04 02 00 02 01 2C 00 05", "AR4/2{300;5;}"},
        ArrayCase{"uint length 2 out of range", TROX_DT_UINT, 2, {{&k300, nullptr}, {&k70000, nullptr}},
                  TROX_RET_OUT_OF_RANGE, "04 02 00 01 01 2C", "AR4/2{300;}"},
        ArrayCase{"int length 0", TROX_DT_INT, 0, {{&kMinus2, nullptr}, {nullptr, nullptr}}, 0,
                  "03 00 00 02 01 FE 00", "AR3/0{-2;blank;}"},
        ArrayCase{"ascii length 4", TROX_DT_ASCII_STRING, 4, {{&kAb, nullptr}, {&kLong, nullptr}}, 0,
                  "11 04 00 02 61 62 00 00 61 62 63 64", std::string("AR17/4{'ab\0\0';'abcd';}", 22)},
        ArrayCase{"ascii length 0", TROX_DT_ASCII_STRING, 0, {{&kAb, nullptr}, {nullptr, "xyz"}}, 0,
                  "11 00 00 02 02 61 62 03 78 79 7A", "AR17/0{'ab';'xyz';}"},
        ArrayCase{"blank fixed int", TROX_DT_INT, 4, {{nullptr, nullptr}}, TROX_RET_BAD_ARGUMENT, "03 04 00 00",
                  "AR3/4{}"},
        ArrayCase{"blank date 4", TROX_DT_DATE, 4, {{&kDate, nullptr}, {nullptr, nullptr}}, 0,
                  "09 04 00 02 01 02 07 D3 00 00 00 00", "AR9/4{1.2.2003;blank;}"},
        ArrayCase{"time 5 and blank", TROX_DT_TIME, 5, {{&kTime, nullptr}, {nullptr, nullptr}}, 0,
                  "0A 05 00 02 01 02 03 00 04 FF FF FF FF FF", "AR10/5{1:2:3.4;blank;}"},
        ArrayCase{"real length 0", TROX_DT_REAL, 0, {{&kReal, nullptr}}, 0, "08 00 00 01 03 0C 30 39",
                  "AR8/0{12345h12;}"},
        ArrayCase{"no encoder for the length", TROX_DT_INT, 3, {{&kMinus2, nullptr}}, TROX_RET_BAD_ARGUMENT,
                  "03 03 00 00", "AR3/3{}"},
        ArrayCase{"pre-encoded fixed items", TROX_DT_UINT, 2, {{nullptr, "\x01\x2C"}, {nullptr, "\x01\x02\x03"}}, 0,
                  "04 02 00 02 01 2C 01 02", "AR4/2{300;258;}"},
        // Never read beyond a short item: refused.
        ArrayCase{"pre-encoded item too short", TROX_DT_UINT, 4, {{nullptr, "\x01\x2C"}}, TROX_RET_BAD_ARGUMENT,
                  "04 04 00 00", "AR4/4{}"}));

TEST(Array, TypesAndBlank) {
  Encoder enc;
  for (uint8_t t : {uint8_t(TROX_DT_ARRAY), uint8_t(TROX_DT_INT_1), uint8_t(TROX_DT_ELEMENT_LIST)}) {
    TroxArray array{t, 0, {}};
    EXPECT_EQ(troxEncodeArrayInit(&enc.it, &array), TROX_RET_UNSUPPORTED_TYPE) << int(t);
  }
  EXPECT_EQ(enc.it.level, -1);
  // An array of no bytes is blank, not an empty container.
  Decoder dec(Bytes{});
  TroxArray out;
  EXPECT_EQ(troxDecodeArray(&dec.it, &out), TROX_RET_BLANK);
  EXPECT_EQ(dec.it.level, -1);
}

// ---- decoding short or lying data ------------------------------------------------------

struct BadCase {
  const char* label;
  uint8_t type;
  Bytes wire;
  // Shows how far the walk got: a failure in the header gives "FL!-26", one in the first entry
  // "FL{!-26".
  const char* walked;
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.label; }

class ShortOrLying : public ::testing::TestWithParam<BadCase> {};

TEST_P(ShortOrLying, RefusedWithinTheLevel) {
  const BadCase& c = GetParam();
  // The copy has exactly the size of the case, so a read past the end is visible to
  // AddressSanitizer.
  Decoder dec(c.wire);
  // More than the entries of each case, so the walk stops on the decoder's error and not on the
  // budget.
  int budget = 100;
  EXPECT_EQ(codec_walk::Container(&dec.it, c.type, nullptr, &budget), c.walked);
}

// In "filter count lies" two entries are announced and one is present, so the first is rendered
// before the failure. In "map data past end" the entry claims nine bytes of data where one is
// left. Lengths have to be checked against the end of the level before the bytes are used.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShortOrLying,
    ::testing::Values(
        BadCase{"filter header", TROX_DT_FILTER_LIST, {0x00, 0x05}, "FL!-26"},
        BadCase{"filter hint missing", TROX_DT_FILTER_LIST, {0x02, 0x05, 0x01}, "FL!-26"},
        BadCase{"filter entry short", TROX_DT_FILTER_LIST, {0x00, 0x05, 0x01, 0x01}, "FL{!-26"},
        BadCase{"filter data past end", TROX_DT_FILTER_LIST, {0x00, 0x05, 0x01, 0x01, 0x01, 0x05, 0x08}, "FL{!-26"},
        BadCase{"filter own type missing", TROX_DT_FILTER_LIST, {0x00, 0x05, 0x01, 0x21, 0x01}, "FL{!-26"},
        BadCase{"filter perm past end", TROX_DT_FILTER_LIST, {0x01, 0x00, 0x01, 0x11, 0x01, 0x05}, "FL{!-26"},
        BadCase{"filter count lies", TROX_DT_FILTER_LIST, {0x00, 0x00, 0x02, 0x01, 0x01}, "FL{1/1;!-26"},
        BadCase{"map header", TROX_DT_MAP, {0x00, 0x04, 0x00, 0x00}, "MAP!-26"},
        BadCase{"map summary past end", TROX_DT_MAP, {0x02, 0x04, 0x05, 0x05, 0x00, 0x00}, "MAP!-26"},
        BadCase{"map hint past end", TROX_DT_MAP, {0x08, 0x04, 0x00, 0xC0, 0x00}, "MAP!-26"},
        BadCase{"map key past end", TROX_DT_MAP, {0x00, 0x04, 0x00, 0x00, 0x01, 0x01, 0x05, 0x01}, "MAP{!-26"},
        BadCase{"map data past end", TROX_DT_MAP, {0x00, 0x04, 0x05, 0x00, 0x01, 0x01, 0x01, 0x01, 0x09, 0x08},
                "MAP{!-26"},
        BadCase{"map perm past end", TROX_DT_MAP, {0x04, 0x04, 0x00, 0x00, 0x01, 0x11, 0x09, 0x01, 0x01}, "MAP{!-26"},
        // A nine-byte UINT key is read within its own bytes and refused.
        BadCase{"map key too long for its type", TROX_DT_MAP,
                {0x00, 0x04, 0x00, 0x00, 0x01, 0x01, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "MAP{!-26"},
        BadCase{"array header", TROX_DT_ARRAY, {0x04, 0x02}, "AR!-26"},
        BadCase{"array count past end", TROX_DT_ARRAY, {0x04, 0xFE, 0x00}, "AR!-26"},
        BadCase{"array fixed item past end", TROX_DT_ARRAY, {0x04, 0x02, 0x00, 0x01, 0x01}, "AR4/2{!-26"},
        BadCase{"array prefixed item past end", TROX_DT_ARRAY, {0x11, 0x00, 0x00, 0x01, 0x05, 0x61}, "AR17/0{!-26"},
        BadCase{"array of a type without skip", TROX_DT_ARRAY, {0x00, 0x00, 0x00, 0x01, 0x00}, "AR0/0{!-24"}));

// A container nested in an entry ends with the entry: its count cannot
// reach into the bytes after it.
TEST(Nesting, InnerContainerStaysWithinItsEntry) {
  // Filter list entry 1 holds a filter list announcing two entries but
  // holding one; entry 2 follows in the outer list.
  const Bytes wire = {0x00, 0x07, 0x02,                    // outer: type filter list, 2 entries
                      0x01, 0x01, 0x05,                    // entry 1, data of 5 bytes:
                      0x00, 0x00, 0x02, 0x01, 0x09,        //   inner: no data, 2 entries, one written
                      0x01, 0x02, 0x03, 0x00, 0x00, 0x00}; // entry 2: an empty inner list
  Decoder dec(wire);
  int budget = 100;
  // After the entry 9/1 the five bytes of entry 1 are used up, and the inner list fails instead of
  // taking 01 02 03 as its second entry. Its level stays open, so the outer walk adds the last '!'
  // and stops before entry 2.
  EXPECT_EQ(codec_walk::Container(&dec.it, TROX_DT_FILTER_LIST, nullptr, &budget), "FL{1/1=FL{9/1;!-26!");
}

}  // namespace
