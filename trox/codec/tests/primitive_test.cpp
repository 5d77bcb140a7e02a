// Primitive values: entry, set and raw forms with their decoders, blank
// rules, failures, real conversions, quality-of-service ranking and date and
// time validity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include "codec/tests/codec_test_util.h"
#include "codec/troxCodec.h"
#include "codec/troxDataTypes_int.h"

namespace {

using namespace codec_test;
using trox_codec::typeInfo;

// One value of any primitive type; ptr() gives the record the type's
// encoder and decoder take.
struct Val {
  int64_t i = 0;
  uint64_t u = 0;
  float f = 0;
  double d = 0;
  TroxReal real{};
  TroxDate date{};
  TroxTime time{};
  TroxDateTime dateTime{};
  TroxQos qos{};
  TroxState state{};
  uint16_t e = 0;
  // Holds the text of state and buffer-like values. ptr() derives state.text and buffer from it on
  // each call, so a copied Val hands out pairs made from its own bytes and not from the source's.
  std::string bytes;
  TroxBufferPair buffer{};

  // Switches on the base type, so a set-defined code such as TROX_DT_INT_1 lands on the same field
  // as TROX_DT_INT. That lets one Val serve both the entry and the set form of a row.
  void* ptr(uint8_t type) {
    switch (typeInfo(type).baseType) {
      case TROX_DT_INT:
        return &i;
      case TROX_DT_UINT:
        return &u;
      case TROX_DT_FLOAT:
        return &f;
      case TROX_DT_DOUBLE:
        return &d;
      case TROX_DT_REAL:
        return &real;
      case TROX_DT_DATE:
        return &date;
      case TROX_DT_TIME:
        return &time;
      case TROX_DT_DATETIME:
        return &dateTime;
      case TROX_DT_QOS:
        return &qos;
      case TROX_DT_STATE:
        // Overwrites whatever the pair held. Text that a decoder left in state.text must be moved
        // into bytes before ptr() is called again.
        state.text = Pair(bytes);
        return &state;
      case TROX_DT_ENUM:
        return &e;
      default:
        buffer = Pair(bytes);
        return &buffer;
    }
  }
};

Val Int(int64_t v) {
  Val x;
  x.i = v;
  return x;
}
Val UInt(uint64_t v) {
  Val x;
  x.u = v;
  return x;
}
Val Float(float v) {
  Val x;
  x.f = v;
  return x;
}
Val Double(double v) {
  Val x;
  x.d = v;
  return x;
}
// The blank flag comes first in TroxReal, then the hint, then the scaled integer: Real(-125, 12)
// stands for -1.25.
Val Real(int64_t value, uint8_t hint, bool blank = false) {
  Val x;
  x.real = TroxReal{uint8_t(blank), hint, value};
  return x;
}
Val Date(uint8_t d, uint8_t m, uint16_t y) {
  Val x;
  x.date = TroxDate{d, m, y};
  return x;
}
// The entry form drops trailing parts that are zero: 10:20 takes two bytes, 10:20:30 three.
// Milliseconds force the full five bytes even when the seconds are zero, so Time(10, 20, 0, 5)
// gives 0A 14 00 00 05.
Val Time(uint8_t h, uint8_t m, uint8_t s, uint16_t ms) {
  Val x;
  x.time = TroxTime{h, m, s, ms};
  return x;
}
Val DateTime(TroxDate d, TroxTime t) {
  Val x;
  x.dateTime = TroxDateTime{d, t};
  return x;
}
// The first wire byte packs timeliness in the top three bits, rate in the next four and dynamic in
// the lowest. Qos(3, 3, 1, 100, 500) gives 011 0011 1, which is 0x67, followed by 00 64 and 01 F4.
// With timeliness 1 and rate 1 neither info is written and the byte 0x22 stands alone.
Val Qos(uint8_t timeliness, uint8_t rate, uint8_t dynamic, uint16_t timeInfo, uint16_t rateInfo) {
  Val x;
  x.qos = TroxQos{timeliness, rate, dynamic, timeInfo, rateInfo};
  return x;
}
// The first wire byte holds the stream state in its top five bits and the data state in the low
// three: State(4, 2, ...) gives 00100 010, which is 0x22. The text goes into bytes and not into
// state.text, because ptr() fills that pair.
Val State(uint8_t stream, uint8_t data, uint8_t code, std::string text) {
  Val x;
  x.state = TroxState{stream, data, code, {}};
  x.bytes = std::move(text);
  return x;
}
Val Enum(uint16_t v) {
  Val x;
  x.e = v;
  return x;
}
Val Buf(std::string s) {
  Val x;
  x.bytes = std::move(s);
  return x;
}

// Encodes through a row of the data type table: the entry form for
// primitives, the set form for the set-defined codes.
int EncodeRow(uint8_t type, Val& v, std::string* hex, size_t room = 64) {
  // room is the size of the output buffer, which the refusal tests shrink to provoke
  // TROX_RET_NO_ROOM.
  Encoder enc(room);
  // The return code is kept while hex is filled in either way, so a caller can also check that a
  // refused value left no output.
  const int ret = typeInfo(type).encode(&enc.it, v.ptr(type));
  *hex = enc.hex();
  return ret;
}

// Decodes content bytes with the row's decoder into a fresh value and
// encodes that again with the given row.
std::string Reencode(uint8_t decodeType, uint8_t encodeType, const Bytes& content) {
  // content is the value without its length prefix; callers strip the prefix from an entry form
  // first.
  Decoder dec(content);
  Val back;
  const int ret = typeInfo(decodeType).decode(&dec.it, back.ptr(decodeType));
  // The failure comes back as text, so the caller's string comparison fails and shows the code. A
  // blank has to get past this check: the real_blank row decodes empty content, gets
  // TROX_RET_BLANK and still expects its entry 00 back.
  if (ret < 0) return "decode failed " + std::to_string(ret);
  // EncodeRow calls ptr(), which rebuilds the pairs from bytes. Without this line and the next,
  // the decoded text would be replaced by an empty one before it is encoded again.
  if (typeInfo(decodeType).baseType == TROX_DT_STATE) back.bytes = Str(back.state.text);
  if (typeInfo(decodeType).baseType >= TROX_DT_BUFFER) back.bytes = Str(back.buffer);
  std::string hex;
  EncodeRow(encodeType, back, &hex);
  return hex;
}

// Expects two hex digits per byte with one separator between bytes, the layout of the expected
// strings in the tables; std::stoul throws on anything that does not start as a number.
Bytes FromHex(const std::string& hex) {
  Bytes b;
  // The condition amounts to i < hex.size(), so an empty string gives no bytes, and "0A 14" with
  // its five characters is read at 0 and 3.
  for (size_t i = 0; i + 1 < hex.size() + 1; i += 3) b.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return b;
}

// One value with the bytes expected for each of its wire forms. Hex strings are compared as text,
// so spacing and upper case matter.
struct FormCase {
  const char* label;
  uint8_t type;
  Val value;
  const char* entry;  // entry form
  const char* raw;    // raw form, or nullptr when the type has none
  uint8_t setType;    // 0: no set form checked
  const char* set;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// FormCase. Without it a failing row would be printed as raw object bytes.
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.label; }

class PrimitiveForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(PrimitiveForms, EncodeAndDecodeBack) {
  // A copy, because GetParam() returns a const reference while ptr() writes to the Val it is
  // called on.
  FormCase c = GetParam();
  std::string hex;
  ASSERT_EQ(EncodeRow(c.type, c.value, &hex), TROX_RET_SUCCESS);
  EXPECT_EQ(hex, c.entry);
  // The entry decodes to the same value: its content re-encodes the same.
  const Bytes entry = FromHex(c.entry);
  // An entry starts with a one-byte length, or for state, enum and higher type codes possibly with
  // 0xFE and a two-byte length. The decoder takes content only, so one or three bytes are skipped.
  const size_t prefix = (c.type == TROX_DT_STATE || c.type >= TROX_DT_ENUM) && entry[0] == 0xFE ? 3 : 1;
  EXPECT_EQ(Reencode(c.type, c.type, Bytes(entry.begin() + prefix, entry.end())), c.entry);

  Encoder raw;
  // The raw form carries no length, so its reader must know the size from elsewhere. Here integers
  // take all eight bytes, while times and reals keep a form whose size depends on the value.
  const int rawRet = troxEncodePrimitiveNoLength(&raw.it, c.type, c.value.ptr(c.type));
  if (c.raw) {
    EXPECT_EQ(rawRet, TROX_RET_SUCCESS);
    EXPECT_EQ(raw.hex(), c.raw);
  } else {
    // Buffers and strings have no raw form: without a length nothing would mark their end. The
    // call must fail and leave the output empty.
    EXPECT_EQ(rawRet, TROX_RET_FAILURE);
    EXPECT_EQ(raw.hex(), "");
  }

  // The set form has no length prefix either, so the whole of c.set goes to the decoder. Decoding
  // and encoding both use the set row, since the entry row would add a length.
  if (c.setType) {
    ASSERT_EQ(EncodeRow(c.setType, c.value, &hex), TROX_RET_SUCCESS);
    EXPECT_EQ(hex, c.set);
    EXPECT_EQ(Reencode(c.setType, c.setType, FromHex(c.set)), c.set);
  }
}

const TroxDate kMar5 = {5, 3, 2010};

// The real rows show how the set form stores its size in the top two bits of the first byte, above
// the blank bit 0x20 and the five hint bits. For 4RB, 300 with hint 14 gives 0x40 | 0x0E = 4E and
// two value bytes, and 2^24 with hint 22 gives 0xC0 | 0x16 = D6 and four. For 8RB the same codes
// mean other sizes: 00 is two bytes, 01 four and 10 six. Entry and raw forms leave these bits
// clear.
INSTANTIATE_TEST_SUITE_P(
    Vectors, PrimitiveForms,
    ::testing::Values(
        FormCase{"int_0", TROX_DT_INT, Int(0), "01 00", "00 00 00 00 00 00 00 00", TROX_DT_INT_1, "00"},
        FormCase{"int_minus_1", TROX_DT_INT, Int(-1), "01 FF", "FF FF FF FF FF FF FF FF", TROX_DT_INT_2, "FF FF"},
        FormCase{"int_128", TROX_DT_INT, Int(128), "02 00 80", "00 00 00 00 00 00 00 80", TROX_DT_INT_4,
                 "00 00 00 80"},
        FormCase{"int_minus_129", TROX_DT_INT, Int(-129), "02 FF 7F", "FF FF FF FF FF FF FF 7F", TROX_DT_INT_2,
                 "FF 7F"},
        FormCase{"int_2_40", TROX_DT_INT, Int(int64_t(1) << 40), "06 01 00 00 00 00 00", "00 00 01 00 00 00 00 00",
                 TROX_DT_INT_8, "00 00 01 00 00 00 00 00"},
        FormCase{"int_min", TROX_DT_INT, Int(std::numeric_limits<int64_t>::min()), "08 80 00 00 00 00 00 00 00",
                 "80 00 00 00 00 00 00 00", 0, nullptr},
        FormCase{"uint_255", TROX_DT_UINT, UInt(255), "01 FF", "00 00 00 00 00 00 00 FF", TROX_DT_UINT_1, "FF"},
        FormCase{"uint_256", TROX_DT_UINT, UInt(256), "02 01 00", "00 00 00 00 00 00 01 00", TROX_DT_UINT_2,
                 "01 00"},
        FormCase{"uint_2_32", TROX_DT_UINT, UInt(uint64_t(1) << 32), "05 01 00 00 00 00", "00 00 00 01 00 00 00 00",
                 TROX_DT_UINT_8, "00 00 00 01 00 00 00 00"},
        FormCase{"float", TROX_DT_FLOAT, Float(1.5f), "04 3F C0 00 00", "3F C0 00 00", TROX_DT_FLOAT_4,
                 "3F C0 00 00"},
        FormCase{"double", TROX_DT_DOUBLE, Double(1.5), "08 3F F8 00 00 00 00 00 00", "3F F8 00 00 00 00 00 00",
                 TROX_DT_DOUBLE_8, "3F F8 00 00 00 00 00 00"},
        FormCase{"real_minus_1_25", TROX_DT_REAL, Real(-125, 12), "02 0C 83", "0C FF 83", TROX_DT_REAL_4RB, "0C 83"},
        FormCase{"real_5", TROX_DT_REAL, Real(5, 14), "02 0E 05", "0E 00 05", TROX_DT_REAL_8RB, "0E 00 05"},
        FormCase{"real_blank", TROX_DT_REAL, Real(0, 0, true), "00", "20", TROX_DT_REAL_8RB, "20"},
        FormCase{"real_4rb_300", TROX_DT_REAL, Real(300, 14), "03 0E 01 2C", "0E 01 2C", TROX_DT_REAL_4RB,
                 "4E 01 2C"},
        FormCase{"real_8rb_100000", TROX_DT_REAL, Real(100000, 14), "04 0E 01 86 A0", "0E 00 01 86 A0",
                 TROX_DT_REAL_8RB, "4E 00 01 86 A0"},
        FormCase{"real_8rb_2_40", TROX_DT_REAL, Real(int64_t(1) << 40, 0), "07 00 01 00 00 00 00 00",
                 "00 01 00 00 00 00 00", TROX_DT_REAL_8RB, "80 01 00 00 00 00 00"},
        FormCase{"real_4rb_2_24", TROX_DT_REAL, Real(int64_t(1) << 24, 22), "05 16 01 00 00 00",
                 "16 01 00 00 00", TROX_DT_REAL_4RB, "D6 01 00 00 00"},
        FormCase{"date", TROX_DT_DATE, Date(5, 3, 2010), "04 05 03 07 DA", "05 03 07 DA", TROX_DT_DATE_4,
                 "05 03 07 DA"},
        FormCase{"time_hm", TROX_DT_TIME, Time(10, 20, 0, 0), "02 0A 14", "0A 14", TROX_DT_TIME_3, "0A 14 00"},
        FormCase{"time_hms", TROX_DT_TIME, Time(10, 20, 30, 0), "03 0A 14 1E", "0A 14 1E", TROX_DT_TIME_5,
                 "0A 14 1E 00 00"},
        FormCase{"time_ms", TROX_DT_TIME, Time(10, 20, 0, 5), "05 0A 14 00 00 05", "0A 14 00 00 05", TROX_DT_TIME_5,
                 "0A 14 00 00 05"},
        FormCase{"datetime", TROX_DT_DATETIME, DateTime(kMar5, {10, 20, 30, 5}), "09 05 03 07 DA 0A 14 1E 00 05",
                 "05 03 07 DA 0A 14 1E 00 05", TROX_DT_DATETIME_9, "05 03 07 DA 0A 14 1E 00 05"},
        FormCase{"datetime_7", TROX_DT_DATETIME, DateTime(kMar5, {10, 20, 30, 0}), "07 05 03 07 DA 0A 14 1E",
                 "05 03 07 DA 0A 14 1E", TROX_DT_DATETIME_7, "05 03 07 DA 0A 14 1E"},
        FormCase{"qos_realtime", TROX_DT_QOS, Qos(1, 1, 0, 0, 0), "01 22", "22", 0, nullptr},
        FormCase{"qos_infos", TROX_DT_QOS, Qos(3, 3, 1, 100, 500), "05 67 00 64 01 F4", "67 00 64 01 F4", 0,
                 nullptr},
        FormCase{"qos_delayed", TROX_DT_QOS, Qos(3, 3, 0, 100, 500), "05 66 00 64 01 F4", "66 00 64 01 F4", 0,
                 nullptr},
        // The largest values whose bits stay in their own part of the first byte.
        FormCase{"qos_widest", TROX_DT_QOS, Qos(7, 15, 1, 1, 2), "05 FF 00 01 00 02", "FF 00 01 00 02", 0, nullptr},
        FormCase{"state", TROX_DT_STATE, State(1, 1, 0, ""), "03 09 00 00", "09 00 00", 0, nullptr},
        FormCase{"state_widest", TROX_DT_STATE, State(31, 7, 0, ""), "03 FF 00 00", "FF 00 00", 0, nullptr},
        FormCase{"state_text", TROX_DT_STATE, State(4, 2, 3, "ab"), "05 22 03 02 61 62", "22 03 02 61 62", 0,
                 nullptr},
        FormCase{"enum_5", TROX_DT_ENUM, Enum(5), "01 05", "00 05", 0, nullptr},
        FormCase{"enum_300", TROX_DT_ENUM, Enum(300), "02 01 2C", "01 2C", 0, nullptr},
        FormCase{"buffer", TROX_DT_BUFFER, Buf("ab"), "02 61 62", nullptr, 0, nullptr},
        FormCase{"ascii_empty", TROX_DT_ASCII_STRING, Buf(""), "00", nullptr, 0, nullptr}),
    [](const ::testing::TestParamInfo<FormCase>& info) { return std::string(info.param.label); });

TEST(PrimitiveForms, LongStateTakesLen16Prefix) {
  // A 128-byte text: content 2 + 2 + 128 = 132, prefix 0x84 in len16.
  Val v = State(1, 1, 0, std::string(128, 'x'));
  std::string hex;
  ASSERT_EQ(EncodeRow(TROX_DT_STATE, v, &hex, 200), TROX_RET_SUCCESS);
  // 0x84 is the content length 132. The text length 128 no longer fits the one-byte form, so it
  // takes two bytes with the high bit set as a marker: 0x8000 | 128 is 80 80. Five bytes print as
  // 14 characters.
  EXPECT_EQ(hex.substr(0, 14), "84 09 00 80 80");
  // Each byte prints as two digits and a space, except that the last has no space, so n bytes give
  // 3n - 1 characters.
  EXPECT_EQ(hex.size(), (1 + 132) * 3 - 1);
  // 300 bytes of text: content 304 needs the three-byte form.
  v = State(1, 1, 0, std::string(300, 'y'));
  ASSERT_EQ(EncodeRow(TROX_DT_STATE, v, &hex, 400), TROX_RET_SUCCESS);
  // After the 0xFE marker, 01 30 is 304. The text length 300 is 0x12C and with its marker bit
  // becomes 81 2C.
  EXPECT_EQ(hex.substr(0, 20), "FE 01 30 09 00 81 2C");
}

// A value that must be refused, the exact return code, and the buffer size to try it with. A large
// room makes sure that the value itself is the cause and not the space.
struct FailCase {
  const char* label;
  uint8_t type;
  Val value;
  int expect;
  size_t room;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.label; }

class PrimitiveRefusals : public ::testing::TestWithParam<FailCase> {};

TEST_P(PrimitiveRefusals, WriteNothing) {
  FailCase c = GetParam();
  std::string hex;
  // This pass checks the code and that the write position did not move; the second one below looks
  // at the buffer's contents.
  EXPECT_EQ(EncodeRow(c.type, c.value, &hex, c.room), c.expect);
  EXPECT_EQ(hex, "");
  // Not a byte of the buffer changes, past the position either: values are
  // written in place when there is room, and only once they are accepted.
  Encoder enc(c.room);
  // A known fill makes a stray write show up, unless it happens to write 0xA5 itself.
  std::fill(enc.storage.begin(), enc.storage.end(), uint8_t(0xA5));
  EXPECT_EQ(typeInfo(c.type).encode(&enc.it, c.value.ptr(c.type)), c.expect);
  EXPECT_EQ(enc.storage, Bytes(c.room, uint8_t(0xA5)));
}

// Integers take the fewest bytes at every byte boundary, both where the
// encoder writes in place (ample room) and where it has only the room the
// entry form asks for.
TEST(PrimitiveForms, IntegerLengthsAtEveryBoundary) {
  // Nine is the least room that works: one length byte and up to eight value bytes. The int_room_9
  // refusal covers eight.
  for (size_t room : {size_t(64), size_t(9)}) {
    for (unsigned bytes = 1; bytes <= 8; ++bytes) {
      // The eight-byte bounds come from numeric_limits because 2^63 does not fit int64_t and the
      // shift formula would overflow. For one byte the formulas give 127 and -128.
      const int64_t top = bytes == 8 ? std::numeric_limits<int64_t>::max() : (int64_t(1) << (8 * bytes - 1)) - 1;
      const int64_t bottom = bytes == 8 ? std::numeric_limits<int64_t>::min() : -(int64_t(1) << (8 * bytes - 1));
      for (int64_t v : {top, bottom}) {
        Val x = Int(v);
        std::string hex;
        ASSERT_EQ(EncodeRow(TROX_DT_INT, x, &hex, room), TROX_RET_SUCCESS) << v;
        EXPECT_EQ(hex.size(), 3 * (bytes + 1) - 1) << v << " " << hex;
        const Bytes wire = FromHex(hex);
        // Skips the single length byte, as the named decoder expects content only.
        Decoder dec(Bytes(wire.begin() + 1, wire.end()));
        int64_t back = 0;
        ASSERT_EQ(troxDecodeInt(&dec.it, &back), TROX_RET_SUCCESS);
        EXPECT_EQ(back, v);
      }
      // At eight bytes there is no longer form, and top + 1 would be signed overflow.
      if (bytes < 8) {
        // One past each bound takes a byte more.
        for (int64_t v : {top + 1, bottom - 1}) {
          Val x = Int(v);
          std::string hex;
          ASSERT_EQ(EncodeRow(TROX_DT_INT, x, &hex, room), TROX_RET_SUCCESS);
          // For example 128 follows the one-byte bound 127 and encodes as 02 00 80, eight
          // characters, which is 3 * (1 + 2) - 1.
          EXPECT_EQ(hex.size(), 3 * (bytes + 2) - 1) << v << " " << hex;
        }
      }
      // Shifting a 64-bit value by 64 is undefined, hence the separate all-ones case.
      const uint64_t utop = bytes == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * bytes)) - 1;
      // The largest and the smallest value that need this many bytes: 65535 and 256 for two.
      // Unsigned values have no sign bit to keep, so 255 still fits one byte where a signed 255
      // would take two.
      for (uint64_t v : {utop, uint64_t(1) << (8 * (bytes - 1))}) {
        Val x = UInt(v);
        std::string hex;
        ASSERT_EQ(EncodeRow(TROX_DT_UINT, x, &hex, room), TROX_RET_SUCCESS);
        EXPECT_EQ(hex.size(), 3 * (bytes + 1) - 1) << v << " " << hex;
        const Bytes wire = FromHex(hex);
        Decoder dec(Bytes(wire.begin() + 1, wire.end()));
        uint64_t back = 0;
        ASSERT_EQ(troxDecodeUInt(&dec.it, &back), TROX_RET_SUCCESS);
        EXPECT_EQ(back, v);
      }
    }
    // Zero lies below the smallest value tried in the loop. It must still take one byte, because
    // empty content decodes as blank and not as zero.
    Val zero = UInt(0);
    std::string hex;
    ASSERT_EQ(EncodeRow(TROX_DT_UINT, zero, &hex, room), TROX_RET_SUCCESS);
    EXPECT_EQ(hex, "01 00");
  }
}

// The limits follow from the wire layout. Timeliness 8 needs a fourth bit and would run into its
// neighbours; a state text length has 15 bits beside its marker, so 0x8000 is one too many; a
// buffer length has 16 bits, so 0x10000 is. Room is asked for at the entry form's widest: 10 for a
// real is length, hint and eight value bytes, even though the value 5 needs one. The 4RB range
// check applies to a blank real too.
INSTANTIATE_TEST_SUITE_P(
    Edges, PrimitiveRefusals,
    ::testing::Values(FailCase{"real_hint_31", TROX_DT_REAL, Real(1, 31), TROX_RET_BAD_DATA, 64},
                      FailCase{"real_4rb_2_31", TROX_DT_REAL_4RB, Real(int64_t(1) << 31, 14), TROX_RET_OUT_OF_RANGE, 64},
                      FailCase{"real_4rb_blank_2_31", TROX_DT_REAL_4RB, Real(int64_t(1) << 31, 0, true),
                               TROX_RET_OUT_OF_RANGE, 64},
                      FailCase{"real_8rb_hint_31", TROX_DT_REAL_8RB, Real(1, 31), TROX_RET_BAD_DATA, 64},
                      FailCase{"int_1_200", TROX_DT_INT_1, Int(200), TROX_RET_OUT_OF_RANGE, 64},
                      FailCase{"int_4_2_31", TROX_DT_INT_4, Int(int64_t(1) << 31), TROX_RET_OUT_OF_RANGE, 64},
                      FailCase{"uint_2_70000", TROX_DT_UINT_2, UInt(70000), TROX_RET_OUT_OF_RANGE, 64},
                      FailCase{"qos_no_timeliness", TROX_DT_QOS, Qos(0, 1, 0, 0, 0), TROX_RET_BAD_DATA, 64},
                      FailCase{"qos_no_rate", TROX_DT_QOS, Qos(1, 0, 0, 0, 0), TROX_RET_BAD_DATA, 64},
                      FailCase{"state_no_stream", TROX_DT_STATE, State(0, 1, 0, ""), TROX_RET_BAD_DATA, 64},
                      // Values wider than their bits in the first byte.
                      FailCase{"qos_timeliness_8", TROX_DT_QOS, Qos(8, 1, 0, 0, 0), TROX_RET_BAD_DATA, 64},
                      FailCase{"qos_rate_16", TROX_DT_QOS, Qos(1, 16, 0, 0, 0), TROX_RET_BAD_DATA, 64},
                      FailCase{"state_stream_32", TROX_DT_STATE, State(32, 1, 0, ""), TROX_RET_BAD_DATA, 64},
                      FailCase{"state_data_8", TROX_DT_STATE, State(1, 8, 0, ""), TROX_RET_BAD_DATA, 64},
                      FailCase{"state_text_0x8000", TROX_DT_STATE, State(1, 1, 0, std::string(0x8000, 'z')),
                               TROX_RET_DATA_TOO_LONG, 0x9000},
                      FailCase{"buffer_0x10000", TROX_DT_BUFFER, Buf(std::string(0x10000, 'z')),
                               TROX_RET_DATA_TOO_LONG, 0x11000},
                      // The room each entry form asks for, even when the value is shorter.
                      FailCase{"int_room_9", TROX_DT_INT, Int(0), TROX_RET_NO_ROOM, 8},
                      FailCase{"real_room_10", TROX_DT_REAL, Real(5, 14), TROX_RET_NO_ROOM, 9},
                      FailCase{"datetime_room_10", TROX_DT_DATETIME, DateTime(kMar5, {1, 2, 0, 0}), TROX_RET_NO_ROOM,
                               9},
                      FailCase{"buffer_room", TROX_DT_BUFFER, Buf("abc"), TROX_RET_NO_ROOM, 3},
                      FailCase{"time_5_room", TROX_DT_TIME_5, Time(1, 2, 3, 4), TROX_RET_NO_ROOM, 4}),
    [](const ::testing::TestParamInfo<FailCase>& info) { return std::string(info.param.label); });

// Blank rules: the named decoders against the data type table's decode.
struct BlankCase {
  const char* label;
  uint8_t type;
  // Content bytes without a length prefix; an empty list stands for an entry of length zero.
  Bytes content;
  // Return code expected from the type's own decoder, such as troxDecodeInt.
  int named;
  // Return code expected from troxDecodePrimitive for the same content.
  int table;
};

// Adds the content bytes to the label, so a failing row shows its input.
void PrintTo(const BlankCase& c, std::ostream* os) { *os << c.label << " [" << Hex(c.content) << "]"; }

// Takes primitive codes only and does not look at the base type: a set-defined code would fall
// through to the buffer decoder.
int DecodeNamed(uint8_t type, TroxDecodeIterator* it, Val& v) {
  switch (type) {
    case TROX_DT_INT:
      return troxDecodeInt(it, &v.i);
    case TROX_DT_UINT:
      return troxDecodeUInt(it, &v.u);
    case TROX_DT_FLOAT:
      return troxDecodeFloat(it, &v.f);
    case TROX_DT_DOUBLE:
      return troxDecodeDouble(it, &v.d);
    case TROX_DT_REAL:
      return troxDecodeReal(it, &v.real);
    case TROX_DT_DATE:
      return troxDecodeDate(it, &v.date);
    case TROX_DT_TIME:
      return troxDecodeTime(it, &v.time);
    case TROX_DT_DATETIME:
      return troxDecodeDateTime(it, &v.dateTime);
    case TROX_DT_QOS:
      return troxDecodeQos(it, &v.qos);
    case TROX_DT_STATE:
      return troxDecodeState(it, &v.state);
    case TROX_DT_ENUM:
      return troxDecodeEnum(it, &v.e);
    default:
      return troxDecodeBuffer(it, &v.buffer);
  }
}

// The two ways of decoding differ in what they report. Empty content is blank to both, except for
// buffers and strings, where the table decode reports success. A blank spelled out in the bytes,
// such as a date of zeros or a time of 0xFF bytes, is TROX_RET_BLANK from the named decoder but
// plain success from the table. Named decoders tell truncated from bad data; the table turns both
// into TROX_RET_FAILURE.
class BlankRules : public ::testing::TestWithParam<BlankCase> {};

TEST_P(BlankRules, NamedAgainstTable) {
  const BlankCase& c = GetParam();
  Val named, table;
  {
    // Each decoder gets its own iterator and its own Val, so neither run can affect the other.
    Decoder dec(c.content);
    EXPECT_EQ(DecodeNamed(c.type, &dec.it, named), c.named);
  }
  {
    Decoder dec(c.content);
    EXPECT_EQ(troxDecodePrimitive(&dec.it, c.type, table.ptr(c.type)), c.table);
  }
}

// The cut rows stop inside a part that earlier bytes announce. 0x66 is timeliness 3 and rate 3,
// which calls for two infos of two bytes each; the state text claims five bytes and has one; 0x81
// opens a two-byte text length whose second byte is absent. A date and time is blank only when
// both halves are, so a zero date with the time 1:02 counts as a value. A real of one byte is a
// hint with no value bytes and is accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, BlankRules,
    ::testing::Values(
        BlankCase{"int_empty", TROX_DT_INT, {}, TROX_RET_BLANK, TROX_RET_BLANK},
        BlankCase{"int_9", TROX_DT_INT, Bytes(9, 1), TROX_RET_TRUNCATED, TROX_RET_FAILURE},
        BlankCase{"uint_empty", TROX_DT_UINT, {}, TROX_RET_BLANK, TROX_RET_BLANK},
        BlankCase{"float_3", TROX_DT_FLOAT, Bytes(3, 0), TROX_RET_TRUNCATED, TROX_RET_FAILURE},
        BlankCase{"double_4", TROX_DT_DOUBLE, Bytes(4, 0), TROX_RET_TRUNCATED, TROX_RET_FAILURE},
        BlankCase{"real_empty", TROX_DT_REAL, {}, TROX_RET_BLANK, TROX_RET_BLANK},
        BlankCase{"real_1", TROX_DT_REAL, {0x0E}, TROX_RET_SUCCESS, TROX_RET_SUCCESS},
        BlankCase{"real_10", TROX_DT_REAL, Bytes(10, 1), TROX_RET_BAD_DATA, TROX_RET_FAILURE},
        BlankCase{"date_zero", TROX_DT_DATE, {0, 0, 0, 0}, TROX_RET_BLANK, TROX_RET_SUCCESS},
        BlankCase{"date_empty", TROX_DT_DATE, {}, TROX_RET_BLANK, TROX_RET_BLANK},
        BlankCase{"date_3", TROX_DT_DATE, {1, 2, 3}, TROX_RET_TRUNCATED, TROX_RET_FAILURE},
        BlankCase{"time_blank_2", TROX_DT_TIME, {0xFF, 0xFF}, TROX_RET_BLANK, TROX_RET_SUCCESS},
        BlankCase{"time_blank_3", TROX_DT_TIME, {0xFF, 0xFF, 0xFF}, TROX_RET_BLANK, TROX_RET_SUCCESS},
        BlankCase{"time_blank_5", TROX_DT_TIME, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, TROX_RET_BLANK, TROX_RET_SUCCESS},
        BlankCase{"time_value", TROX_DT_TIME, {10, 20}, TROX_RET_SUCCESS, TROX_RET_SUCCESS},
        BlankCase{"time_4", TROX_DT_TIME, {1, 2, 3, 4}, TROX_RET_TRUNCATED, TROX_RET_FAILURE},
        BlankCase{"datetime_blank_6", TROX_DT_DATETIME, {0, 0, 0, 0, 0xFF, 0xFF}, TROX_RET_BLANK, TROX_RET_SUCCESS},
        BlankCase{"datetime_date_only", TROX_DT_DATETIME, {0, 0, 0, 0, 1, 2}, TROX_RET_SUCCESS, TROX_RET_SUCCESS},
        BlankCase{"datetime_8", TROX_DT_DATETIME, Bytes(8, 0), TROX_RET_TRUNCATED, TROX_RET_FAILURE},
        BlankCase{"qos_empty", TROX_DT_QOS, {}, TROX_RET_BLANK, TROX_RET_BLANK},
        BlankCase{"qos_time_info_missing", TROX_DT_QOS, {0x66, 0x00}, TROX_RET_TRUNCATED, TROX_RET_FAILURE},
        BlankCase{"qos_rate_info_missing", TROX_DT_QOS, {0x66, 0x00, 0x64, 0x01}, TROX_RET_TRUNCATED,
                  TROX_RET_FAILURE},
        BlankCase{"state_empty", TROX_DT_STATE, {}, TROX_RET_BLANK, TROX_RET_BLANK},
        BlankCase{"state_2", TROX_DT_STATE, {0x09, 0x00}, TROX_RET_TRUNCATED, TROX_RET_FAILURE},
        BlankCase{"state_text_missing", TROX_DT_STATE, {0x09, 0x00, 0x05, 0x61}, TROX_RET_TRUNCATED,
                  TROX_RET_FAILURE},
        BlankCase{"state_text_length_cut", TROX_DT_STATE, {0x09, 0x00, 0x81}, TROX_RET_TRUNCATED, TROX_RET_FAILURE},
        BlankCase{"enum_3", TROX_DT_ENUM, {1, 2, 3}, TROX_RET_TRUNCATED, TROX_RET_FAILURE},
        BlankCase{"buffer_empty", TROX_DT_BUFFER, {}, TROX_RET_BLANK, TROX_RET_SUCCESS},
        BlankCase{"ascii_empty", TROX_DT_ASCII_STRING, {}, TROX_RET_BLANK, TROX_RET_SUCCESS}),
    [](const ::testing::TestParamInfo<BlankCase>& info) { return std::string(info.param.label); });

TEST(BlankRules, OutRecords) {
  Val v;
  {
    // The two-byte form carries no seconds or milliseconds. On a blank they must be filled with
    // their blank marks, or the record would be the half-blank time that troxTimeIsValid rejects.
    Decoder dec({0xFF, 0xFF});
    ASSERT_EQ(troxDecodeTime(&dec.it, &v.time), TROX_RET_BLANK);
    EXPECT_EQ(v.time.second, 255);
    EXPECT_EQ(v.time.millisecond, 0xFFFF);
  }
  {
    // One byte other than 0xFF is enough to make this a value and not a blank. The missing
    // milliseconds then become 0, replacing the 0xFFFF that the block above left in the shared v.
    Decoder dec({0xFF, 0xFF, 0x01});
    ASSERT_EQ(troxDecodeTime(&dec.it, &v.time), TROX_RET_SUCCESS);
    EXPECT_EQ(v.time.millisecond, 0);
  }
  {
    Decoder dec({});
    // Starts from non-zero fields to prove that a blank resets the real, unlike the integer in the
    // next block.
    v.real = TroxReal{0, 9, 77};
    ASSERT_EQ(troxDecodeReal(&dec.it, &v.real), TROX_RET_BLANK);
    EXPECT_EQ(v.real.isBlank, 1);
    EXPECT_EQ(v.real.hint, 0);
    EXPECT_EQ(v.real.value, 0);
  }
  {
    // A blank leaves integers untouched; a short value is sign-extended.
    Decoder blank({});
    v.i = 42;
    ASSERT_EQ(troxDecodeInt(&blank.it, &v.i), TROX_RET_BLANK);
    EXPECT_EQ(v.i, 42);
    Decoder neg({0xFF, 0x7F});
    ASSERT_EQ(troxDecodeInt(&neg.it, &v.i), TROX_RET_SUCCESS);
    EXPECT_EQ(v.i, -129);
  }
  {
    // 0x2E is the blank bit 0x20 with hint 14. A blank flagged inside the content returns success,
    // so a caller has to look at isBlank as well as at the return code.
    Decoder dec({0x2E, 0x05});
    ASSERT_EQ(troxDecodeReal(&dec.it, &v.real), TROX_RET_SUCCESS);
    EXPECT_EQ(v.real.isBlank, 1);
    EXPECT_EQ(v.real.hint, 14);
  }
  // Set-defined and container codes are not the table decode's business.
  Decoder dec({1});
  EXPECT_EQ(troxDecodePrimitive(&dec.it, TROX_DT_UINT_1, &v.u), TROX_RET_FAILURE);
  EXPECT_EQ(troxDecodePrimitive(&dec.it, TROX_DT_ARRAY, &v.buffer), TROX_RET_FAILURE);
}

struct RealCase {
  const char* label;
  double value;
  uint8_t hint;
  int ret;
  // The scaled integer expected in TroxReal::value, before the hint is applied.
  int64_t real;
  double back;  // what the real converts back to
};

void PrintTo(const RealCase& c, std::ostream* os) { *os << c.label; }

class RealConversions : public ::testing::TestWithParam<RealCase> {};

TEST_P(RealConversions, ToRealAndBack) {
  const RealCase& c = GetParam();
  TroxReal r{};
  ASSERT_EQ(troxDoubleToReal(&r, &c.value, c.hint), c.ret);
  // Rows that expect a failure stop here; their real and back columns are not used.
  if (c.ret != TROX_RET_SUCCESS) return;
  EXPECT_EQ(r.isBlank, 0);
  EXPECT_EQ(r.hint, c.hint);
  EXPECT_EQ(r.value, c.real);
  double d = 0;
  ASSERT_EQ(troxRealToDouble(&d, &r), TROX_RET_SUCCESS);
  // Compares within a few units in the last place, since scaling by a power of ten need not be
  // exact in binary.
  EXPECT_DOUBLE_EQ(d, c.back);
}

// Hints 0 to 21 scale by 10^(hint - 14): 1.25 with hint 12 is stored as 125, and 12345 with hint
// 16 as 123, which loses the last two digits and returns 12300. From 22 on the unit is a fraction,
// whole at 22, a half at 23 and 1/256 at 30, so 2.5 with hint 23 is stored as 5. Decimal hints
// round, turning 12.5 into 13, while fraction hints cut toward zero, turning -2.7 into -2.
INSTANTIATE_TEST_SUITE_P(
    Table, RealConversions,
    ::testing::Values(RealCase{"hundredths", 1.25, 12, 0, 125, 1.25},
                      RealCase{"negative_hundredths", -1.25, 12, 0, -125, -1.25},
                      RealCase{"rounds_half_up", 0.125, 12, 0, 13, 0.13},
                      RealCase{"whole", 42.0, 14, 0, 42, 42.0},
                      RealCase{"hundreds", 12345.0, 16, 0, 123, 12300.0},
                      RealCase{"smallest_hint", 2e-14, 0, 0, 2, 2e-14},
                      RealCase{"largest_decimal_hint", 3e7, 21, 0, 3, 3e7},
                      RealCase{"halves", 2.5, 23, 0, 5, 2.5},
                      RealCase{"whole_fraction_truncates", 2.7, 22, 0, 2, 2.0},
                      RealCase{"negative_truncates_toward_zero", -2.7, 22, 0, -2, -2.0},
                      RealCase{"256ths", 1.0, 30, 0, 256, 1.0},
                      RealCase{"hint_31", 1.0, 31, TROX_RET_FAILURE, 0, 0},
                      RealCase{"too_large", 1e300, 14, TROX_RET_FAILURE, 0, 0},
                      RealCase{"not_a_number", std::nan(""), 14, TROX_RET_FAILURE, 0, 0}),
    [](const ::testing::TestParamInfo<RealCase>& info) { return std::string(info.param.label); });

TEST(RealConversions, BlankAndFloat) {
  TroxReal r{};
  // A null source is the way to ask for a blank real and counts as success.
  ASSERT_EQ(troxDoubleToReal(&r, nullptr, 12), TROX_RET_SUCCESS);
  EXPECT_EQ(r.isBlank, 1);
  EXPECT_EQ(r.value, 0);
  // Preset so that the check below shows a failed conversion leaving the output as it was.
  double d = 7;
  EXPECT_EQ(troxRealToDouble(&d, &r), TROX_RET_FAILURE);
  EXPECT_EQ(d, 7);
  TroxReal badHint{0, 31, 1};
  EXPECT_EQ(troxRealToDouble(&d, &badHint), TROX_RET_FAILURE);

  // 1.5 is exact in binary, so with hint 13, which is tenths, it gives 15 without any rounding.
  const float f = 1.5f;
  ASSERT_EQ(troxFloatToReal(&r, &f, 13), TROX_RET_SUCCESS);
  EXPECT_EQ(r.value, 15);
  EXPECT_EQ(troxFloatToReal(&r, &f, 40), TROX_RET_FAILURE);
  ASSERT_EQ(troxFloatToReal(&r, nullptr, 13), TROX_RET_SUCCESS);
  EXPECT_EQ(r.isBlank, 1);
}

TEST(QosRanking, RanksAndRange) {
  // The fields are timeliness, rate, dynamic, time info and rate info. Rank does not follow the
  // numbers: for timeliness the order is 1, 3, 2, 0, so a known delay beats an unknown one, and
  // for rate 3 with its interval beats 2.
  const TroxQos realtimeTick = {1, 1, 0, 0, 0};
  const TroxQos delayedUnknown = {2, 1, 0, 0, 0};
  const TroxQos realtimeJit = {1, 2, 0, 0, 0};
  const TroxQos delayed100 = {3, 1, 0, 100, 0};
  const TroxQos conflated500 = {1, 3, 0, 0, 500};
  const TroxQos unspecified = {0, 0, 0, 0, 0};
  const TroxQos realtimeOnly = {1, 0, 0, 0, 0};

  EXPECT_TRUE(troxQosRanksHigher(&realtimeTick, &delayedUnknown));
  EXPECT_FALSE(troxQosRanksHigher(&delayedUnknown, &realtimeTick));
  EXPECT_FALSE(troxQosRanksHigher(&realtimeTick, &realtimeTick));
  EXPECT_TRUE(troxQosRanksHigher(&realtimeTick, &realtimeJit));
  EXPECT_TRUE(troxQosRanksHigher(&delayed100, &delayedUnknown));
  EXPECT_TRUE(troxQosRanksHigher(&conflated500, &realtimeJit));
  EXPECT_TRUE(troxQosRanksHigher(&delayedUnknown, &unspecified));

  TroxQos dynamicTick = realtimeTick;
  // The dynamic flag takes no part in equality, nor in the range check further down.
  dynamicTick.dynamic = 1;
  EXPECT_TRUE(troxQosEqual(&realtimeTick, &dynamicTick));
  EXPECT_FALSE(troxQosEqual(&realtimeTick, &realtimeJit));

  // Best realtime tick-by-tick, worst delayed just-in-time conflated.
  const TroxQos worst = {2, 2, 0, 0, 0};
  // The arguments are best, worst and the quality to test. Timeliness and rate must each lie
  // between the bounds, so {3, 1} and {1, 3} both fit between {1, 1} and {2, 2}.
  EXPECT_TRUE(troxQosWithinRange(&realtimeTick, &worst, &realtimeJit));
  EXPECT_TRUE(troxQosWithinRange(&realtimeTick, &worst, &delayed100));
  EXPECT_TRUE(troxQosWithinRange(&realtimeTick, &worst, &conflated500));
  // A rate of 0 is unspecified and ranks below the worst bound, so a realtime timeliness does not
  // save it.
  EXPECT_FALSE(troxQosWithinRange(&realtimeTick, &worst, &realtimeOnly));
  // Here the rate would pass, but delayed is worse than the realtime bound.
  EXPECT_FALSE(troxQosWithinRange(&realtimeTick, &realtimeJit, &delayedUnknown));
  // With both bounds unspecified there is no limit.
  EXPECT_TRUE(troxQosWithinRange(&unspecified, &unspecified, &delayed100));
  EXPECT_TRUE(troxQosWithinRange(&realtimeTick, &realtimeTick, &dynamicTick));
  // With best equal to worst, the range admits just that quality.
  EXPECT_FALSE(troxQosWithinRange(&realtimeTick, &realtimeTick, &realtimeJit));
  // An unspecified worst timeliness lets every timeliness through.
  const TroxQos anyTimeJit = {0, 2, 0, 0, 0};
  EXPECT_TRUE(troxQosWithinRange(&realtimeTick, &anyTimeJit, &delayedUnknown));
}

struct DateCase {
  TroxDate date;
  bool valid;
};

void PrintTo(const DateCase& c, std::ostream* os) {
  *os << int(c.date.day) << "/" << int(c.date.month) << "/" << c.date.year;
}

class DateValidity : public ::testing::TestWithParam<DateCase> {};

TEST_P(DateValidity, Check) {
  // The validity functions are compared as bool, so a row does not depend on which non-zero number
  // means true.
  EXPECT_EQ(bool(troxDateIsValid(&GetParam().date)), GetParam().valid);
}

// A zero day or month counts as unspecified and is not checked, so 31/0/2020 and 0/2/2021 pass
// along with the blank 0/0/0. The February rows cover the century rule: 2000 is divisible by 400
// and is a leap year, 1900 is not.
INSTANTIATE_TEST_SUITE_P(Table, DateValidity,
                         ::testing::Values(DateCase{{0, 0, 0}, true}, DateCase{{29, 2, 2000}, true},
                                           DateCase{{29, 2, 1900}, false}, DateCase{{29, 2, 2024}, true},
                                           DateCase{{29, 2, 2023}, false}, DateCase{{31, 4, 2020}, false},
                                           DateCase{{30, 4, 2020}, true}, DateCase{{31, 12, 2020}, true},
                                           DateCase{{32, 1, 2020}, false}, DateCase{{31, 0, 2020}, true},
                                           DateCase{{0, 2, 2021}, true}, DateCase{{1, 13, 2020}, false}));

TEST(TimeValidity, Checks) {
  // blank has the blank mark in all four fields, while late holds the largest valid value of each.
  const TroxTime blank = {255, 255, 255, 0xFFFF}, late = {23, 59, 59, 999};
  const TroxTime badHour = {24, 0, 0, 0}, badMinute = {0, 60, 0, 0}, badSecond = {0, 0, 60, 0},
                 badMs = {0, 0, 0, 1000}, halfBlank = {255, 255, 255, 0};
  EXPECT_TRUE(troxTimeIsValid(&blank));
  EXPECT_TRUE(troxTimeIsValid(&late));
  EXPECT_FALSE(troxTimeIsValid(&badHour));
  EXPECT_FALSE(troxTimeIsValid(&badMinute));
  EXPECT_FALSE(troxTimeIsValid(&badSecond));
  EXPECT_FALSE(troxTimeIsValid(&badMs));
  // A blank time has to be blank throughout; with milliseconds of 0 the 255s are read as an hour,
  // minute and second out of range.
  EXPECT_FALSE(troxTimeIsValid(&halfBlank));

  // Starts with a bad date and a good time, then swaps which half is wrong, to show that each half
  // is checked.
  TroxDateTime dt = {{29, 2, 2023}, late};
  EXPECT_FALSE(troxDateTimeIsValid(&dt));
  dt.date.day = 28;
  EXPECT_TRUE(troxDateTimeIsValid(&dt));
  dt.time = badMs;
  EXPECT_FALSE(troxDateTimeIsValid(&dt));

  EXPECT_TRUE(troxIsLeapYear(2000));
  EXPECT_FALSE(troxIsLeapYear(1900));
  EXPECT_TRUE(troxIsLeapYear(2024));
  EXPECT_FALSE(troxIsLeapYear(2023));

  EXPECT_TRUE(troxDateEqual(&dt.date, &dt.date));
  // Differs from dt.date, by now 28/2/2023, in the year alone.
  const TroxDate other = {28, 2, 2024};
  EXPECT_FALSE(troxDateEqual(&dt.date, &other));
  EXPECT_TRUE(troxTimeEqual(&late, &late));
  EXPECT_FALSE(troxTimeEqual(&late, &blank));
}

TEST(DateTimeNow, FieldsInRange) {
  TroxDateTime utc, local;
  ASSERT_EQ(troxDateTimeNowUtc(&utc), TROX_RET_SUCCESS);
  ASSERT_EQ(troxDateTimeNowLocal(&local), TROX_RET_SUCCESS);
  for (const TroxDateTime* dt : {&utc, &local}) {
    EXPECT_TRUE(troxDateTimeIsValid(dt));
    // Needed beside the validity check, which would let an unspecified month or a blank date
    // through.
    EXPECT_GE(dt->date.month, 1);
    EXPECT_GE(dt->date.year, 2000);
    // The current time is given in whole seconds, so the field is 0 and not a blank mark.
    EXPECT_EQ(dt->time.millisecond, 0);
  }
  // Clearing sets the hour to 0, so the time reads as midnight and not as the blank 255.
  troxClearDateTime(&utc);
  EXPECT_EQ(utc.date.year, 0);
  EXPECT_EQ(utc.time.hour, 0);
}

}  // namespace
