/*
 * Checks the ryxmsg message format from both sides: the exact bytes that Append writes, and what
 * the lookup, walk, print, conversion and encryption calls make of them. Msg owns a buffer with an
 * initialised message, and most tests append fields to it and read them back through GetField
 * (wire form), Get (local form) or printed (text). Damaged or foreign input is built by writing
 * bytes directly, since Append refuses to produce it. Error codes are compared exactly, and
 * several tests also require that a refused call leaves the message length as it was. The last
 * test covers the big-endian byte helpers by themselves.
 */
#include "busclient/ryx_int.h"
#include "busclient/ryx_session_int.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// A message in a buffer of fixed capacity. The buffer never grows, so pointers that GetField
// returns into it stay valid while the Msg lives, and running out of room shows up as an error
// from add. length() reads the big-endian length word at the start of the message; cap() is the
// size of the whole buffer. The constructor does not check the result of Init, which needs at
// least 8 bytes.
struct Msg {
  Bytes buf;
  explicit Msg(size_t capacity = 4096) : buf(capacity) { ryxmsg_Init(nullptr, buf.data(), cap()); }
  uint32_t cap() const { return static_cast<uint32_t>(buf.size()); }
  unsigned char *data() { return buf.data(); }
  uint32_t length() const { return ryx_get_u32(buf.data()); }
  int add(const char *name, ryxmsg_Type type, uint32_t size, const void *value) {
    return ryxmsg_Append(nullptr, buf.data(), cap(), name, type, size, value);
  }
  // Copies just the used part, header included, without the unused rest of the buffer.
  Bytes bytes() const { return Bytes(buf.begin(), buf.begin() + length()); }
};

// Returns what ryxmsg_Print writes. The stream has to be closed before text and len are read,
// because open_memstream brings them up to date on a flush or close; the text then belongs to the
// caller and is freed here.
std::string printed(const void *buffer) {
  char *text = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&text, &len);
  ryxmsg_Print(nullptr, buffer, f);
  std::fclose(f);
  std::string s(text, len);
  std::free(text);
  return s;
}

// An empty message is 8 bytes: a big-endian length that counts the header itself, then the four
// magic bytes. Seven bytes of room are refused.
TEST(RyxMsg, InitAndHeader) {
  unsigned char b[8] = {};
  EXPECT_EQ(ryxmsg_Init(nullptr, b, 7), RYXMSG_NO_ROOM);
  ASSERT_EQ(ryxmsg_Init(nullptr, b, 8), 0);
  EXPECT_EQ(Bytes(b, b + 8), (Bytes{0, 0, 0, 8, 0x99, 0x55, 0xEE, 0xAA}));
  uint32_t len = 0;
  EXPECT_EQ(ryxmsg_Length(nullptr, b, &len), 0);
  EXPECT_EQ(len, 8u);
  // With the last magic byte gone, both calls report the missing initialisation. The buffer is
  // also full at 8 bytes, so Append must look at the magic before it looks at the room.
  b[7] = 0;
  EXPECT_EQ(ryxmsg_Length(nullptr, b, &len), RYXMSG_NOT_INITIALIZED);
  EXPECT_EQ(ryxmsg_Append(nullptr, b, 8, "x", RYXMSG_TYPE_STRING, 0, "v"), RYXMSG_NOT_INITIALIZED);
}

// Pins the three encodings of a field's size at their borders. Up to 119 the size byte holds the
// size itself. 121 announces a 2-byte and 122 a 4-byte size that counts its own bytes too: 120 is
// stored as 122 (0x007A), 29999 as 30001 (0x7531), and 30000 as 30004 (0x00007534).
TEST(RyxMsg, SizeByteRules) {
  struct Case {
    uint32_t size;
    Bytes header;  // size byte and extended size
  } cases[] = {
      {0, {0}},
      {119, {119}},
      {120, {121, 0x00, 0x7A}},
      {29999, {121, 0x75, 0x31}},
      {30000, {122, 0x00, 0x00, 0x75, 0x34}},
  };
  Bytes value(30000, 0x5A);
  for (const Case &c : cases) {
    // The default capacity of 4096 would not hold the two largest cases.
    Msg m(40000);
    ASSERT_EQ(m.add("o", RYXMSG_TYPE_OPAQUE, c.size, value.data()), 0) << c.size;
    // name length, "o\0", type, then the size bytes
    Bytes got(m.buf.begin() + 12, m.buf.begin() + 12 + static_cast<long>(c.header.size()));
    EXPECT_EQ(got, c.header) << c.size;
    // 8 bytes of message header, then 4 for the name length, "o", NUL and type. For size 120 the
    // total is 8 + 4 + 3 + 120 = 135.
    EXPECT_EQ(m.length(), 8 + 4 + c.header.size() + c.size);
    ryxmsg_Type t;
    uint32_t s;
    const void *d;
    ASSERT_EQ(ryxmsg_GetField(nullptr, m.data(), "o", &t, &s, &d), 0);
    EXPECT_EQ(t, RYXMSG_TYPE_OPAQUE);
    // The reported size leaves out the extended size bytes, and the data pointer lies behind them,
    // directly in the message.
    EXPECT_EQ(s, c.size);
    EXPECT_EQ(d, m.data() + 12 + c.header.size());
  }
}

// A field name may have at most 99 characters, 100 with its NUL. A null name makes an unnamed
// field, and a string given with size 0 is measured including its NUL.
TEST(RyxMsg, NamesAndStrings) {
  Msg m;
  std::string n99(99, 'n'), n100(100, 'n');
  EXPECT_EQ(m.add(n99.c_str(), RYXMSG_TYPE_STRING, 0, "v"), 0);
  uint32_t before = m.length();
  EXPECT_EQ(m.add(n100.c_str(), RYXMSG_TYPE_STRING, 0, "v"), RYXMSG_INVALID_NAME);
  EXPECT_EQ(m.length(), before);
  ASSERT_EQ(m.add(nullptr, RYXMSG_TYPE_STRING, 0, "hello"), 0);
  // unnamed: name length 0, type 8, size 6 (with the NUL)
  EXPECT_EQ(Bytes(m.buf.begin() + before, m.buf.begin() + before + 3), (Bytes{0, 8, 6}));
  EXPECT_EQ(m.length(), before + 3 + 6);

  ryxmsg_Type t;
  uint32_t s;
  const void *d;
  EXPECT_EQ(ryxmsg_GetField(nullptr, m.data(), n99.c_str(), &t, &s, &d), 0);
  // A looked-up name may have 100 characters (no field carries one); 101 are refused.
  EXPECT_EQ(ryxmsg_GetField(nullptr, m.data(), n100.c_str(), &t, &s, &d), RYXMSG_NOT_FOUND);
  std::string n101(101, 'n');
  EXPECT_EQ(ryxmsg_GetField(nullptr, m.data(), n101.c_str(), &t, &s, &d), RYXMSG_INVALID_NAME);
  // The length limit applies to each part of a dotted name, not to the whole: 100 characters plus
  // ".x" is merely absent, while 101 plus ".x" is invalid.
  EXPECT_EQ(ryxmsg_GetField(nullptr, m.data(), (n100 + ".x").c_str(), &t, &s, &d),
            RYXMSG_NOT_FOUND);
  EXPECT_EQ(ryxmsg_GetField(nullptr, m.data(), (n101 + ".x").c_str(), &t, &s, &d),
            RYXMSG_INVALID_NAME);
  // An empty name does not find the unnamed field added above; it is an error, and so is an empty
  // part before a dot.
  EXPECT_EQ(ryxmsg_GetField(nullptr, m.data(), "", &t, &s, &d), RYXMSG_INVALID_NAME);
  EXPECT_EQ(ryxmsg_GetField(nullptr, m.data(), "absent", &t, &s, &d), RYXMSG_NOT_FOUND);
  EXPECT_EQ(ryxmsg_GetField(nullptr, m.data(), ".x", &t, &s, &d), RYXMSG_INVALID_NAME);
}

// Appends fields of the fixed-size types plus a subject and a nested message, then compares three
// views of them: wire bytes through GetField, local values through Get, and the printed text. The
// negative and large values would expose a lost sign or a missing byte swap.
TEST(RyxMsg, EveryTypeRoundTripsToLocalForm) {
  ryx_SessionRec session{};
  Msg m;
  int8_t i1 = -5;
  int16_t i2 = -300;
  int32_t i4 = -70000;
  int64_t i8 = -5000000000LL;
  uint32_t u4 = 4000000000u;
  float f4 = 1.5f;
  double f8 = -2.25;
  unsigned char ip[6] = {0x1F, 0x90, 10, 0, 0, 1};
  // Neither 0 nor 1, to show that a boolean keeps its value: 4 bytes go in, and the single wire
  // byte is 2.
  int32_t yes = 2;
  ryxmsg_Datetime dt{255, -100, 0x123456};
  unsigned char subj[32];
  _ryx_subjFromString(subj, sizeof subj, "a.b");
  Msg nested(64);
  nested.add("in", RYXMSG_TYPE_INT, 4, &i4);

  ASSERT_EQ(m.add("i1", RYXMSG_TYPE_INT, 1, &i1), 0);
  ASSERT_EQ(m.add("i2", RYXMSG_TYPE_INT, 2, &i2), 0);
  ASSERT_EQ(m.add("i4", RYXMSG_TYPE_INT, 4, &i4), 0);
  ASSERT_EQ(m.add("i8", RYXMSG_TYPE_INT, 8, &i8), 0);
  ASSERT_EQ(m.add("u4", RYXMSG_TYPE_UINT, 4, &u4), 0);
  ASSERT_EQ(m.add("f4", RYXMSG_TYPE_REAL, 4, &f4), 0);
  ASSERT_EQ(m.add("f8", RYXMSG_TYPE_REAL, 8, &f8), 0);
  ASSERT_EQ(m.add("port", RYXMSG_TYPE_IPDATA, 2, ip), 0);
  ASSERT_EQ(m.add("addr", RYXMSG_TYPE_IPDATA, 4, ip + 2), 0);
  ASSERT_EQ(m.add("b", RYXMSG_TYPE_BOOLEAN, 4, &yes), 0);
  ASSERT_EQ(m.add("dt", RYXMSG_TYPE_DATETIME, 12, &dt), 0);
  ASSERT_EQ(m.add("sub", RYXMSG_TYPE_SUBJECT, 0, subj), 0);
  ASSERT_EQ(m.add("msg", RYXMSG_TYPE_MSG, 0, nested.data()), 0);

  // The wire bytes of a 4-byte integer are big-endian.
  ryxmsg_Type t;
  uint32_t s;
  const void *d;
  ASSERT_EQ(ryxmsg_GetField(nullptr, m.data(), "i4", &t, &s, &d), 0);
  EXPECT_EQ(Bytes(static_cast<const unsigned char *>(d), static_cast<const unsigned char *>(d) + 4),
            (Bytes{0xFF, 0xFE, 0xEE, 0x90}));
  // The 12-byte local datetime shrinks to 8 bytes on the wire: seconds first (-100 is FF FF FF
  // 9C), then the low byte of high (FF), then three bytes of subsecond (12 34 56).
  ASSERT_EQ(ryxmsg_GetField(nullptr, m.data(), "dt", &t, &s, &d), 0);
  EXPECT_EQ(Bytes(static_cast<const unsigned char *>(d), static_cast<const unsigned char *>(d) + 8),
            (Bytes{0xFF, 0xFF, 0xFF, 0x9C, 0xFF, 0x12, 0x34, 0x56}));
  ASSERT_EQ(ryxmsg_GetField(nullptr, m.data(), "b", &t, &s, &d), 0);
  EXPECT_EQ(s, 1u);
  EXPECT_EQ(*static_cast<const unsigned char *>(d), 2);  // low-order byte, not normalised

  // Sets the shared t, s and d, so a check of s or t after a call refers to that latest field. The
  // value must be used before the next call: as the check on d shows, Get converts into the
  // getArea of the session, which later calls use again.
  auto get = [&](const char *name) {
    EXPECT_EQ(ryxmsg_Get(&session, m.data(), name, &t, &s, &d), 0) << name;
    return d;
  };
  int32_t x4;
  std::memcpy(&x4, get("i4"), 4);
  EXPECT_EQ(x4, i4);
  EXPECT_EQ(d, session.getArea.u.bytes);
  EXPECT_EQ(*static_cast<const int8_t *>(get("i1")), i1);
  EXPECT_EQ(*static_cast<const int16_t *>(get("i2")), i2);
  EXPECT_EQ(*static_cast<const int64_t *>(get("i8")), i8);
  EXPECT_EQ(*static_cast<const uint32_t *>(get("u4")), u4);
  EXPECT_EQ(*static_cast<const float *>(get("f4")), f4);
  EXPECT_EQ(*static_cast<const double *>(get("f8")), f8);
  EXPECT_EQ(std::memcmp(get("port"), ip, 2), 0);
  EXPECT_EQ(std::memcmp(get("addr"), ip + 2, 4), 0);
  ryxmsg_Datetime back;
  std::memcpy(&back, get("dt"), 12);
  EXPECT_EQ(s, 12u);
  EXPECT_EQ(back.high, 255);
  EXPECT_EQ(back.seconds, -100);
  EXPECT_EQ(back.subsecond, 0x123456);
  EXPECT_EQ(std::memcmp(get("sub"), subj, 9), 0);
  EXPECT_EQ(t, RYXMSG_TYPE_SUBJECT);
  EXPECT_EQ(s, 9u);
  get("msg");
  EXPECT_EQ(t, RYXMSG_TYPE_MSG);
  EXPECT_EQ(s, nested.length());
  // A dotted name steps into the nested message, and its fields are converted like those of the
  // outer one.
  std::memcpy(&x4, get("msg.in"), 4);
  EXPECT_EQ(x4, i4);

  // Get needs a session because it stores its result there, whereas GetField works above with a
  // null one.
  EXPECT_EQ(ryxmsg_Get(nullptr, m.data(), "i4", &t, &s, &d), RYXMSG_INVALID_SESSION);
  // An 8-byte integer prints as 16 hex digits, and any nonzero boolean as True. The datetime text
  // comes from ctime_r in the local time zone and ends in a newline, so the expected string is
  // computed the same way instead of being written out.
  EXPECT_EQ(printed(m.data()),
            "{ i1=-5 i2=-300 i4=-70000 i8=fffffffed5fa0e00 u4=4000000000 f4=1.5 f8=-2.25 "
            "port=1f90 addr=0a000001 b=True dt=" +
                std::string([] {
                  time_t t = -100;
                  char b[64];
                  return std::string(ctime_r(&t, b));
                }()) +
                " sub=[a.b] msg={ in=-70000}}");
}

// Each refused append must keep the length at 8, so a failed call can be followed by another on
// the same message.
TEST(RyxMsg, RefusedFieldsLeaveTheLengthAlone) {
  Msg m(64);
  int32_t v = 1;
  // The magic starts at offset 2 instead of 4, so this is no message at all. shortMsg has its
  // magic in the right place but claims 4 bytes, less than its own header, which gives a different
  // error.
  unsigned char garbage[16] = {0, 4, 0x99, 0x55, 0xEE, 0xAA};
  unsigned char shortMsg[8] = {0, 0, 0, 4, 0x99, 0x55, 0xEE, 0xAA};
  unsigned char badSubject[9] = {0, 9, 2, 3, 'a', 0, 9, 'b', 0};
  struct Case {
    ryxmsg_Type type;
    uint32_t size;
    const void *data;
    int code;
  } cases[] = {
      {RYXMSG_TYPE_BADDATA, 4, &v, RYXMSG_INVALID_ARG},
      {RYXMSG_TYPE_NONE, 4, &v, RYXMSG_INVALID_ARG},
      {5, 4, &v, RYXMSG_INVALID_DATA},   // no size rule: would corrupt the message
      {40, 4, &v, RYXMSG_INVALID_DATA},
      {RYXMSG_TYPE_INT, 3, &v, RYXMSG_INVALID_ARG},
      {RYXMSG_TYPE_REAL, 2, &v, RYXMSG_INVALID_ARG},
      {RYXMSG_TYPE_IPDATA, 8, &v, RYXMSG_INVALID_ARG},
      {RYXMSG_TYPE_BOOLEAN, 8, &v, RYXMSG_INVALID_ARG},
      {RYXMSG_TYPE_DATETIME, 8, &v, RYXMSG_INVALID_ARG},
      {RYXMSG_TYPE_MSG, 0, garbage, RYXMSG_NOT_INITIALIZED},
      {RYXMSG_TYPE_MSG, 0, shortMsg, RYXMSG_INVALID_DATA},
      {RYXMSG_TYPE_SUBJECT, 0, badSubject, RYXMSG_INVALID_DATA},
      {RYXMSG_TYPE_STRING, 0, nullptr, RYXMSG_INVALID_ARG},
      {RYXMSG_TYPE_OPAQUE, 60, garbage, RYXMSG_NO_ROOM},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(m.add("f", c.type, c.size, c.data), c.code) << c.type;
    EXPECT_EQ(m.length(), 8u);
  }
  // Exactly enough room: name(3) + type + size + data(1) and the rule's
  // margin of 5 bytes.
  Msg tight(8 + 3 + 1 + 1 + 5 + 1);
  // The capacity is 19. The first field takes 6 bytes and ends at 14, which with the margin of 5
  // just fits. The second would end at 20, past the buffer even without the margin.
  EXPECT_EQ(tight.add("f", RYXMSG_TYPE_OPAQUE, 1, &v), 0);
  EXPECT_EQ(tight.add("f", RYXMSG_TYPE_OPAQUE, 1, &v), RYXMSG_NO_ROOM);
}

// Appending to "a.x" grows the message inside field a, so the length of the outer message, the
// size of field a and the length word of the nested message must rise together. This works only
// while each field on the path is the last one of its message.
TEST(RyxMsg, AppendIntoNestedLastField) {
  Msg m;
  Msg inner(16);
  int32_t v = 7;
  ASSERT_EQ(m.add("a", RYXMSG_TYPE_MSG, 0, inner.data()), 0);
  uint32_t outer = m.length();
  ASSERT_EQ(m.add("a.x", RYXMSG_TYPE_INT, 4, &v), 0);
  // x: name 3 bytes, type, size, 4 bytes of data
  EXPECT_EQ(m.length(), outer + 9);
  ryxmsg_Type t;
  uint32_t s;
  const void *d;
  ASSERT_EQ(ryxmsg_GetField(nullptr, m.data(), "a", &t, &s, &d), 0);
  // The empty nested message had 8 bytes and x adds 9. The field size and the nested length word
  // must both say 17.
  EXPECT_EQ(s, 8u + 9u);
  EXPECT_EQ(ryx_get_u32(d), 17u);
  // One level deeper, the append of c has to update a, b and the outer message.
  ASSERT_EQ(m.add("a.b", RYXMSG_TYPE_MSG, 0, inner.data()), 0);
  ASSERT_EQ(m.add("a.b.c", RYXMSG_TYPE_STRING, 0, "deep"), 0);
  ASSERT_EQ(ryxmsg_GetField(nullptr, m.data(), "a.b.c", &t, &s, &d), 0);
  EXPECT_STREQ(static_cast<const char *>(d), "deep");
  EXPECT_EQ(printed(m.data()), "{ a={ x=7 b={ c=\"deep\"}}}");

  EXPECT_EQ(m.add("zz.x", RYXMSG_TYPE_INT, 4, &v), RYXMSG_NOT_FOUND);
  m.add("s", RYXMSG_TYPE_STRING, 0, "t");
  uint32_t len = m.length();
  EXPECT_EQ(m.add("s.x", RYXMSG_TYPE_INT, 4, &v), RYXMSG_INVALID_ARG);  // s is no message
  EXPECT_EQ(m.add((std::string(100, 'q') + ".x").c_str(), RYXMSG_TYPE_INT, 4, &v),
            RYXMSG_NOT_FOUND);
  EXPECT_EQ(m.add((std::string(101, 'q') + ".x").c_str(), RYXMSG_TYPE_INT, 4, &v),
            RYXMSG_INVALID_NAME);
  // Field s now follows a, so a can no longer grow in place.
  EXPECT_EQ(m.add("a.x", RYXMSG_TYPE_INT, 4, &v), RYXMSG_INVALID_ARG);  // a is not last
  EXPECT_EQ(m.length(), len);
  // The same path gives a different code when it is looked up: a string has no inner fields, so
  // s.x is just not found, while the append above is an argument error.
  EXPECT_EQ(ryxmsg_GetField(nullptr, m.data(), "s.x", &t, &s, &d), RYXMSG_NOT_FOUND);
}

TEST(RyxMsg, LocalFormRejectsSizesTheTypeDoesNotAllow) {
  // A 3-byte integer field, as a foreign writer might send it.
  Msg m;
  // Written by hand because Append refuses an integer of size 3. The bytes are name length, name
  // with NUL, type, size and data, so the message length becomes 8 + 8 = 16.
  unsigned char field[] = {2, 'n', 0, RYXMSG_TYPE_INT, 3, 1, 2, 3};
  std::memcpy(m.data() + 8, field, sizeof field);
  ryx_set_u32(m.data(), 8 + sizeof field);
  ryx_SessionRec session{};
  ryxmsg_Type t;
  uint32_t s;
  const void *d;
  EXPECT_EQ(ryxmsg_Get(&session, m.data(), "n", &t, &s, &d), RYXMSG_INVALID_DATA);
  EXPECT_EQ(printed(m.data()), "{ n=BADDATA}");
}

// Records what a walk visits. With stopAfter at 0 the callback never stops it, since at least one
// name is stored before the comparison.
struct Seen {
  std::vector<std::string> names;
  std::vector<int> types;
  int stopAfter = 0;
};

// Returns 42 on the visit numbered stopAfter, otherwise 0. A nonzero return ends the walk and
// reaches the caller of Apply through its result argument.
int collect(ryx_Session, const char *name, ryxmsg_Type type, uint32_t, const void *, void *c) {
  Seen *s = static_cast<Seen *>(c);
  s->names.push_back(name ? name : "<unnamed>");
  s->types.push_back(type);
  return static_cast<int>(s->names.size()) == s->stopAfter ? 42 : 0;
}

// A null name visits the fields in message order, unnamed ones included; a name limits the walk to
// each field that carries it, whatever its type. A walk that visits nothing returns NOT_FOUND.
TEST(RyxMsg, ApplyWalks) {
  Msg empty;
  Seen seen;
  int result = -1;
  EXPECT_EQ(ryxmsg_Apply(nullptr, empty.data(), nullptr, collect, &seen, &result), RYXMSG_NOT_FOUND);
  // The starting value of -1 shows that Apply resets the result even when no callback runs.
  EXPECT_EQ(result, 0);

  Msg m;
  int32_t v = 1;
  m.add("a", RYXMSG_TYPE_INT, 4, &v);
  m.add(nullptr, RYXMSG_TYPE_STRING, 0, "x");
  m.add("a", RYXMSG_TYPE_STRING, 0, "y");
  EXPECT_EQ(ryxmsg_Apply(nullptr, m.data(), nullptr, collect, &seen, nullptr), 0);
  EXPECT_EQ(seen.names, (std::vector<std::string>{"a", "<unnamed>", "a"}));
  seen = Seen{};
  EXPECT_EQ(ryxmsg_Apply(nullptr, m.data(), "a", collect, &seen, &result), 0);
  EXPECT_EQ(seen.types, (std::vector<int>{RYXMSG_TYPE_INT, RYXMSG_TYPE_STRING}));
  EXPECT_EQ(ryxmsg_Apply(nullptr, m.data(), "b", collect, &seen, &result), RYXMSG_NOT_FOUND);
  seen = Seen{};
  seen.stopAfter = 2;
  // A stop by the callback is no error: Apply returns 0, result carries the 42, and the third
  // field is not visited.
  EXPECT_EQ(ryxmsg_Apply(nullptr, m.data(), nullptr, collect, &seen, &result), 0);
  EXPECT_EQ(result, 42);
  EXPECT_EQ(seen.names.size(), 2u);

  _ryxmsg_convArea small;
  // The fields of m are far shorter than 11 bytes, yet the walk is refused, so the area's size is
  // checked apart from what the message holds.
  small.size = 11;
  EXPECT_EQ(_ryxmsgl_Apply(nullptr, &small, m.data(), nullptr, collect, &seen, &result),
            RYXMSG_NO_ROOM);
  unsigned char bad[8] = {0, 0, 0, 8, 1, 2, 3, 4};
  result = -1;
  EXPECT_EQ(ryxmsg_Apply(nullptr, bad, nullptr, collect, &seen, &result), RYXMSG_NOT_INITIALIZED);
  EXPECT_EQ(result, 0);
}

// Each field is preceded by a space. An unnamed one prints its value without "=", opaque data
// prints as a byte count, and a buffer without the magic prints as "{}".
TEST(RyxMsg, PrintForms) {
  Msg m;
  int32_t five = 5;
  m.add(nullptr, RYXMSG_TYPE_STRING, 0, "x");
  m.add("n", RYXMSG_TYPE_INT, 4, &five);
  EXPECT_EQ(printed(m.data()), "{ \"x\" n=5}");

  Msg o;
  o.add("o", RYXMSG_TYPE_OPAQUE, 3, "abc");
  o.add("s", RYXMSG_TYPE_STRING, 2, "ab");  // no NUL: at most its size
  EXPECT_EQ(printed(o.data()), "{ o=[3 opaque bytes] s=\"ab\"}");

  unsigned char bad[8] = {0, 0, 0, 8, 1, 2, 3, 4};
  EXPECT_EQ(printed(bad), "{}");

  char *text = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&text, &len);
  // PrintItem writes only the value, with nothing between two calls, so the pieces run together in
  // the expected text. PrintCallback adds the space, the name and "=".
  ryxmsg_PrintItem(nullptr, RYXMSG_TYPE_NONE, 0, nullptr, f);
  ryxmsg_PrintItem(nullptr, RYXMSG_TYPE_BADDATA, 0, nullptr, f);
  unsigned char env[12] = {0, 0, 0, 12, 0x99, 0x55, 0xEE, 0xBB, 7};
  ryxmsg_PrintItem(nullptr, RYXMSG_TYPE_ENCRYPTED, 12, env, f);
  ryxmsg_PrintCallback(nullptr, "k", RYXMSG_TYPE_STRING, 0, "v", f);
  std::fclose(f);
  EXPECT_EQ(std::string(text, len), "NONEBADDATA[12 encrypted bytes] k=\"v\"");
  std::free(text);
}

// Every reader stays inside the length word of a message from outside.
TEST(RyxMsg, TruncatedMessagesEndTheWalkWithTheFormatError) {
  Msg m;
  int64_t v = 1;
  Msg inner(32);
  inner.add("i", RYXMSG_TYPE_INT, 8, &v);
  unsigned char subj[16];
  _ryx_subjFromString(subj, sizeof subj, "a.b");
  Bytes big(200, 'q');
  m.add("first", RYXMSG_TYPE_INT, 8, &v);
  m.add("name", RYXMSG_TYPE_STRING, 0, "value");
  m.add("m", RYXMSG_TYPE_MSG, 0, inner.data());
  m.add("s", RYXMSG_TYPE_SUBJECT, 0, subj);
  m.add("big", RYXMSG_TYPE_OPAQUE, 200, big.data());
  Bytes whole = m.bytes();
  std::vector<size_t> ends;  // where each field ends
  // Field ends are taken from the decoder, so the expectations below follow the real layout. The
  // first field takes 1 + 6 + 1 + 1 + 8 = 17 bytes and ends at 25.
  for (const unsigned char *p = whole.data() + 8; p < whole.data() + whole.size();) {
    const unsigned char *next;
    ASSERT_GE(_ryxmsg_fieldDecode(p, whole.data() + whole.size(), &next, nullptr, nullptr, nullptr,
                                  nullptr, nullptr),
              0);
    ends.push_back(static_cast<size_t>(next - whole.data()));
    p = next;
  }
  // Tells whether a cut leaves whole fields only. With the first field ending at 25, cuts at 25
  // and 26 end the walk normally, while 24 and 27 leave a broken field. Cuts at 8 and 9 leave no
  // field.
  auto atEnd = [&](size_t cut) {
    // A single trailing byte is never read as a field.
    for (size_t e : ends)
      if (cut == e || cut == e + 1) return true;
    return cut <= 9;
  };
  for (size_t cut = 8; cut < whole.size(); ++cut) {
    // Exactly 'cut' bytes on the heap, so ASan sees any read past them.
    unsigned char *exact = new unsigned char[cut];
    std::memcpy(exact, whole.data(), cut);
    // The length word must match the cut; otherwise the message would claim bytes that the
    // allocation lacks.
    ryx_set_u32(exact, static_cast<uint32_t>(cut));
    Seen seen;
    // Inside this loop only EXPECT is used, because a failed ASSERT would return before delete[].
    int rc = ryxmsg_Apply(nullptr, exact, nullptr, collect, &seen, nullptr);
    if (atEnd(cut))
      EXPECT_EQ(rc, cut <= 9 ? RYXMSG_NOT_FOUND : 0) << cut;
    else
      EXPECT_EQ(rc, RYXMSG_INVALID_DATA) << cut;
    ryxmsg_Type t;
    uint32_t s;
    const void *d;
    rc = ryxmsg_GetField(nullptr, exact, "big", &t, &s, &d);
    // "big" is the last field and no cut keeps it whole, so the lookup never succeeds: it finds
    // either a clean end or the format error.
    EXPECT_EQ(rc, atEnd(cut) ? RYXMSG_NOT_FOUND : RYXMSG_INVALID_DATA) << cut;
    (void)printed(exact);
    delete[] exact;
  }
  // A nested message whose length word claims more than its field holds.
  Msg lie;
  lie.add("m", RYXMSG_TYPE_MSG, 0, inner.data());
  lie.add("z", RYXMSG_TYPE_STRING, 0, "after");
  ryxmsg_Type t;
  uint32_t s;
  const void *d;
  ASSERT_EQ(ryxmsg_GetField(nullptr, lie.data(), "m", &t, &s, &d), 0);
  // Turn the field into a direct-size field of 8 bytes with a nested length of 20.
  unsigned char *field = lie.data() + 8;
  ASSERT_EQ(field[3], RYXMSG_TYPE_MSG);
  field[4] = 8;
  ryx_set_u32(field + 5, 20);
  // The new total of 21 ends the message right after the shortened field, so z is no longer part
  // of it. The nested magic stays intact, which leaves the length of 20 in an 8-byte field as the
  // only contradiction.
  ryx_set_u32(lie.data(), 8 + 5 + 8);
  EXPECT_EQ(printed(lie.data()), "{ m=BADDATA}");
  EXPECT_EQ(ryxmsg_GetField(nullptr, lie.data(), "m.i", &t, &s, &d), RYXMSG_INVALID_DATA);
}

// One conversion: value is the source, and its length is passed as the source size. toSize is the
// room offered for the result, which may be larger than the bytes in expect.
struct ConvCase {
  ryxmsg_Type from;
  Bytes value;  // local form
  ryxmsg_Type to;
  uint32_t toSize;
  int code;
  Bytes expect;  // native bytes of the result, when code is 0
};

// Takes the n low-order bytes of v in memory order, which holds on a little-endian host.
// le(0x1234, 1) is {0x34}.
Bytes le(uint64_t v, int n) {
  Bytes b(static_cast<size_t>(n));
  std::memcpy(b.data(), &v, static_cast<size_t>(n));
  return b;
}
Bytes str(const char *s) { return Bytes(s, s + std::strlen(s) + 1); }
Bytes dbl(double d) {
  Bytes b(8);
  std::memcpy(b.data(), &d, 8);
  return b;
}
Bytes flt(float f) {
  Bytes b(4);
  std::memcpy(b.data(), &f, 4);
  return b;
}

// Runs each case through ryxmsg_Conv and compares the code and, on success, the bytes. Many text
// targets need room for the longest text of their type, not just for the value at hand: "True" is
// refused with 5 bytes because "False" needs 6, and a 4-byte integer wants 12 even for -1.
TEST(RyxMsg, ConversionMatrix) {
  const ConvCase cases[] = {
      // strings
      {RYXMSG_TYPE_STRING, str("12x"), RYXMSG_TYPE_INT, 4, RYXMSG_INVALID_ARG, {}},
      {RYXMSG_TYPE_STRING, str("-12"), RYXMSG_TYPE_INT, 4, 0, le(static_cast<uint32_t>(-12), 4)},
      {RYXMSG_TYPE_STRING, str("300"), RYXMSG_TYPE_UINT, 1, 0, le(44, 1)},
      {RYXMSG_TYPE_STRING, str("5"), RYXMSG_TYPE_INT, 8, RYXMSG_INVALID_ARG, {}},
      {RYXMSG_TYPE_STRING, str("T"), RYXMSG_TYPE_BOOLEAN, 1, 0, le(1, 1)},
      {RYXMSG_TYPE_STRING, str("false"), RYXMSG_TYPE_BOOLEAN, 4, 0, le(0, 4)},
      {RYXMSG_TYPE_STRING, str("0a000001"), RYXMSG_TYPE_IPDATA, 4, 0, {10, 0, 0, 1}},
      {RYXMSG_TYPE_STRING, str("1f90"), RYXMSG_TYPE_IPDATA, 2, 0, {0x1F, 0x90}},
      {RYXMSG_TYPE_STRING, str("2.5"), RYXMSG_TYPE_REAL, 8, 0, dbl(2.5)},
      {RYXMSG_TYPE_STRING, {'4', '2'}, RYXMSG_TYPE_INT, 2, 0, le(42, 2)},  // short, unterminated
      {RYXMSG_TYPE_STRING, {'1', '2', '3', '4', '5'}, RYXMSG_TYPE_INT, 4, RYXMSG_INVALID_ARG, {}},
      {RYXMSG_TYPE_STRING, str("abc"), RYXMSG_TYPE_STRING, 4, 0, str("abc")},
      {RYXMSG_TYPE_STRING, str("abc"), RYXMSG_TYPE_STRING, 3, RYXMSG_NO_ROOM, {}},
      {RYXMSG_TYPE_STRING, str("abc"), RYXMSG_TYPE_OPAQUE, 8, RYXMSG_INVALID_ARG, {}},
      // booleans
      {RYXMSG_TYPE_BOOLEAN, {2}, RYXMSG_TYPE_STRING, 6, 0, str("True")},
      {RYXMSG_TYPE_BOOLEAN, le(0, 4), RYXMSG_TYPE_STRING, 6, 0, str("False")},
      {RYXMSG_TYPE_BOOLEAN, {2}, RYXMSG_TYPE_STRING, 5, RYXMSG_NO_ROOM, {}},
      {RYXMSG_TYPE_BOOLEAN, {9}, RYXMSG_TYPE_UINT, 2, 0, le(1, 2)},
      {RYXMSG_TYPE_BOOLEAN, {9}, RYXMSG_TYPE_REAL, 4, 0, flt(1.0f)},
      // integers of 1, 2, 4 bytes
      {RYXMSG_TYPE_INT, le(0xFF, 1), RYXMSG_TYPE_STRING, 5, 0, str("-1")},
      {RYXMSG_TYPE_UINT, le(0xFF, 1), RYXMSG_TYPE_STRING, 5, 0, str("255")},
      {RYXMSG_TYPE_INT, le(0xFFFFFFFF, 4), RYXMSG_TYPE_STRING, 11, RYXMSG_NO_ROOM, {}},
      {RYXMSG_TYPE_UINT, le(0xFFFFFFFF, 4), RYXMSG_TYPE_STRING, 12, 0, str("4294967295")},
      {RYXMSG_TYPE_INT, le(0x1234, 2), RYXMSG_TYPE_INT, 1, 0, le(0x34, 1)},
      {RYXMSG_TYPE_INT, le(0xFFFF, 2), RYXMSG_TYPE_INT, 4, 0, le(0xFFFFFFFF, 4)},
      {RYXMSG_TYPE_INT, le(5, 4), RYXMSG_TYPE_INT, 8, RYXMSG_INVALID_ARG, {}},
      {RYXMSG_TYPE_INT, le(7, 4), RYXMSG_TYPE_BOOLEAN, 1, 0, le(1, 1)},
      {RYXMSG_TYPE_UINT, le(0x0A000001, 4), RYXMSG_TYPE_IPDATA, 4, 0, {10, 0, 0, 1}},
      {RYXMSG_TYPE_INT, le(0xFFFFFFFE, 4), RYXMSG_TYPE_REAL, 8, 0, dbl(-2.0)},
      {RYXMSG_TYPE_UINT, le(0xFFFFFFFE, 4), RYXMSG_TYPE_REAL, 8, 0, dbl(4294967294.0)},
      {RYXMSG_TYPE_INT, le(5, 4), RYXMSG_TYPE_DATETIME, 12, RYXMSG_INVALID_ARG, {}},
      {RYXMSG_TYPE_INT, le(5, 3), RYXMSG_TYPE_INT, 4, RYXMSG_INVALID_ARG, {}},
      // 8-byte integers
      {RYXMSG_TYPE_INT, le(0x0123456789ABCDEFULL, 8), RYXMSG_TYPE_STRING, 17, 0, str("0123456789abcdef")},
      {RYXMSG_TYPE_INT, le(1, 8), RYXMSG_TYPE_STRING, 16, RYXMSG_NO_ROOM, {}},
      {RYXMSG_TYPE_INT, le(0x0123456789ABCDEFULL, 8), RYXMSG_TYPE_UINT, 2, 0, le(0xCDEF, 2)},
      {RYXMSG_TYPE_INT, le(0x0123456789ABCDEFULL, 8), RYXMSG_TYPE_UINT, 9, RYXMSG_INVALID_ARG, {}},
      {RYXMSG_TYPE_INT, le(0x0123456789ABCDEFULL, 8), RYXMSG_TYPE_INT, 4, 0, le(0x89ABCDEF, 4)},
      {RYXMSG_TYPE_INT, le(0x0123456789ABCDEFULL, 8), RYXMSG_TYPE_INT, 8, 0, le(0x0123456789ABCDEFULL, 8)},
      {RYXMSG_TYPE_INT, le(static_cast<uint64_t>(-3), 8), RYXMSG_TYPE_REAL, 8, 0, dbl(-3.0)},
      // floating point
      {RYXMSG_TYPE_REAL, dbl(2.5), RYXMSG_TYPE_STRING, 25, 0, str("2.5")},
      {RYXMSG_TYPE_REAL, dbl(2.5), RYXMSG_TYPE_STRING, 24, RYXMSG_NO_ROOM, {}},
      {RYXMSG_TYPE_REAL, flt(0.25f), RYXMSG_TYPE_STRING, 16, 0, str("0.25")},
      {RYXMSG_TYPE_REAL, dbl(-7.9), RYXMSG_TYPE_INT, 4, 0, le(static_cast<uint32_t>(-7), 4)},
      {RYXMSG_TYPE_REAL, dbl(3e9), RYXMSG_TYPE_UINT, 4, 0, le(3000000000u, 4)},
      {RYXMSG_TYPE_REAL, dbl(1e300), RYXMSG_TYPE_INT, 4, 0, le(0x7FFFFFFF, 4)},
      {RYXMSG_TYPE_REAL, dbl(0.0), RYXMSG_TYPE_BOOLEAN, 1, 0, le(0, 1)},
      {RYXMSG_TYPE_REAL, dbl(1.5), RYXMSG_TYPE_REAL, 4, 0, flt(1.5f)},
      {RYXMSG_TYPE_REAL, dbl(1e300), RYXMSG_TYPE_REAL, 4, 0, flt(HUGE_VALF)},
      // IP data: big-endian numbers
      {RYXMSG_TYPE_IPDATA, {10, 0, 0, 1}, RYXMSG_TYPE_STRING, 9, 0, str("0a000001")},
      {RYXMSG_TYPE_IPDATA, {0x1F, 0x90}, RYXMSG_TYPE_STRING, 5, 0, str("1f90")},
      {RYXMSG_TYPE_IPDATA, {0x1F, 0x90}, RYXMSG_TYPE_UINT, 2, 0, le(8080, 2)},
      {RYXMSG_TYPE_IPDATA, {10, 0, 0, 1}, RYXMSG_TYPE_IPDATA, 2, 0, {0, 1}},
      // not convertible
      {RYXMSG_TYPE_OPAQUE, {1, 2}, RYXMSG_TYPE_STRING, 10, RYXMSG_INVALID_ARG, {}},
      {RYXMSG_TYPE_NONE, {0}, RYXMSG_TYPE_STRING, 10, RYXMSG_INVALID_ARG, {}},
  };
  int i = 0;
  for (const ConvCase &c : cases) {
    unsigned char out[64];
    // The filler keeps an untouched buffer from passing as a result of zeros.
    std::memset(out, 0xCC, sizeof out);
    int rc = ryxmsg_Conv(nullptr, c.to, c.toSize, out, c.from, static_cast<uint32_t>(c.value.size()),
                         c.value.data());
    EXPECT_EQ(rc, c.code) << "case " << i;
    // Only the expected bytes are compared; those behind them are not checked.
    if (rc == 0 && c.code == 0) {
      EXPECT_EQ(Bytes(out, out + c.expect.size()), c.expect) << "case " << i;
    }
    ++i;
  }
  unsigned char out[8];
  EXPECT_EQ(ryxmsg_Conv(nullptr, RYXMSG_TYPE_INT, 4, nullptr, RYXMSG_TYPE_INT, 4, out),
            RYXMSG_INVALID_ARG);
  // A string given with size 0 is measured.
  EXPECT_EQ(ryxmsg_Conv(nullptr, RYXMSG_TYPE_INT, 4, out, RYXMSG_TYPE_STRING, 0, "77"), 0);
}

// Joins the lookup and the conversion in one call; a missing name returns the lookup's own code.
TEST(RyxMsg, GetConvFindsAndConverts) {
  Msg m;
  m.add("n", RYXMSG_TYPE_STRING, 0, "123");
  int32_t v = 0;
  EXPECT_EQ(ryxmsg_GetConv(nullptr, m.data(), "n", RYXMSG_TYPE_INT, 4, &v), 0);
  EXPECT_EQ(v, 123);
  EXPECT_EQ(ryxmsg_GetConv(nullptr, m.data(), "x", RYXMSG_TYPE_INT, 4, &v), RYXMSG_NOT_FOUND);
}

// A datetime counts as a time only when high repeats the sign of seconds: 0 for zero or more, 255
// for negative ones.
TEST(RyxMsg, Datetime) {
  ryxmsg_Datetime dt;
  time_t t = 1700000000;
  ASSERT_EQ(ryxmsg_DatetimeFromTime_t(nullptr, RYXMSG_TYPE_DATETIME, 12, &dt, &t), 0);
  EXPECT_EQ(dt.high, 0);
  EXPECT_EQ(dt.seconds, 1700000000);
  EXPECT_EQ(dt.subsecond, 0);
  time_t back = 0;
  ASSERT_EQ(ryxmsg_DatetimeToTime_t(nullptr, RYXMSG_TYPE_DATETIME, 12, &dt, &back), 0);
  EXPECT_EQ(back, t);
  // -5 is stored as high 255 and seconds -5, and comes back unchanged.
  t = -5;
  ASSERT_EQ(ryxmsg_DatetimeFromTime_t(nullptr, RYXMSG_TYPE_DATETIME, 12, &dt, &t), 0);
  EXPECT_EQ(dt.high, 255);
  ASSERT_EQ(ryxmsg_DatetimeToTime_t(nullptr, RYXMSG_TYPE_DATETIME, 12, &dt, &back), 0);
  EXPECT_EQ(back, -5);

  EXPECT_EQ(ryxmsg_DatetimeFromTime_t(nullptr, RYXMSG_TYPE_INT, 12, &dt, &t), RYXMSG_INVALID_ARG);
  EXPECT_EQ(ryxmsg_DatetimeFromTime_t(nullptr, RYXMSG_TYPE_DATETIME, 11, &dt, &t), RYXMSG_INVALID_ARG);
  t = static_cast<time_t>(1) << 33;  // beyond the 32-bit seconds
  EXPECT_EQ(ryxmsg_DatetimeFromTime_t(nullptr, RYXMSG_TYPE_DATETIME, 12, &dt, &t), RYXMSG_INVALID_ARG);

  struct {
    int32_t high, seconds;
    int code;
  } cases[] = {{0, 5, 0}, {255, -5, 0}, {0, -5, 3}, {255, 5, 3}, {1, 5, 3}, {0x80, 5, 3}, {0x7F, -5, 3}};
  for (auto &c : cases) {
    ryxmsg_Datetime d{c.high, c.seconds, 0};
    EXPECT_EQ(ryxmsg_DatetimeToTime_t(nullptr, RYXMSG_TYPE_DATETIME, 12, &d, &back), c.code)
        << c.high << " " << c.seconds;
  }
  ryxmsg_Datetime d{0, 0, 0};
  char text[64];
  ASSERT_EQ(ryxmsg_Conv(nullptr, RYXMSG_TYPE_STRING, sizeof text, text, RYXMSG_TYPE_DATETIME, 12, &d), 0);
  time_t zero = 0;
  char want[64];
  // The text is that of ctime_r for the same moment, so the comparison holds in any time zone. It
  // is longer than the 10 bytes offered next.
  EXPECT_STREQ(text, ctime_r(&zero, want));
  EXPECT_EQ(ryxmsg_Conv(nullptr, RYXMSG_TYPE_STRING, 10, text, RYXMSG_TYPE_DATETIME, 12, &d),
            RYXMSG_NO_ROOM);
}

// Applying it twice restores the input, so one function serves Encrypt and Decrypt. It returns the
// number of bytes written, or 0 when the input is empty or does not fit.
uint32_t xorCipher(ryx_Session, const void *in, uint32_t n, void *out, uint32_t cap, void *) {
  if (n > cap || n == 0) return 0;
  for (uint32_t i = 0; i < n; ++i)
    static_cast<unsigned char *>(out)[i] = static_cast<const unsigned char *>(in)[i] ^ 0x5A;
  return n;
}

// An envelope is a 4-byte length, a 4-byte magic, the type byte of the content and then the
// ciphertext, hence the 9 extra bytes. The plain message has 8 + 3 + 1 + 1 + 7 = 20 bytes, so the
// envelope has 29.
TEST(RyxMsg, EncryptedEnvelope) {
  Msg plain(64);
  plain.add("k", RYXMSG_TYPE_STRING, 0, "secret");
  unsigned char env[128];
  ASSERT_EQ(ryxmsg_Encrypt(nullptr, env, sizeof env, RYXMSG_TYPE_MSG, 0, plain.data(), xorCipher, nullptr), 0);
  EXPECT_EQ(ryx_get_u32(env), plain.length() + 9);
  EXPECT_EQ(ryx_get_u32(env + 4), RYXMSG_CRYPT_MAGIC);
  EXPECT_EQ(env[8], RYXMSG_TYPE_MSG);
  uint32_t len = 0;
  EXPECT_EQ(ryxmsg_CryptLength(nullptr, env, &len), 0);
  EXPECT_EQ(len, plain.length() + 9);

  // The envelope travels as a field and comes back whole.
  Msg m;
  ASSERT_EQ(m.add("e", RYXMSG_TYPE_ENCRYPTED, 0, env), 0);
  ryxmsg_Type t;
  uint32_t s;
  const void *d;
  ASSERT_EQ(ryxmsg_GetField(nullptr, m.data(), "e", &t, &s, &d), 0);
  EXPECT_EQ(s, len);
  unsigned char out[64];
  // The type and size of the content come back from the envelope, so the receiver need not know
  // them beforehand.
  ASSERT_EQ(ryxmsg_Decrypt(nullptr, d, &t, &s, out, sizeof out, xorCipher, nullptr), 0);
  EXPECT_EQ(t, RYXMSG_TYPE_MSG);
  EXPECT_EQ(s, plain.length());
  EXPECT_EQ(std::memcmp(out, plain.data(), s), 0);

  // 8 bytes cannot hold the 9 bytes in front of the ciphertext. The case with 10 bytes gets past
  // them but has 1 byte left for 3.
  EXPECT_EQ(ryxmsg_Encrypt(nullptr, env, 8, RYXMSG_TYPE_OPAQUE, 3, "abc", xorCipher, nullptr), RYXMSG_NO_ROOM);
  EXPECT_EQ(ryxmsg_Encrypt(nullptr, env, 64, RYXMSG_TYPE_STRING, 3, "abc", xorCipher, nullptr), RYXMSG_INVALID_ARG);
  // One byte into the envelope, the magic is not where a message has it.
  EXPECT_EQ(ryxmsg_Encrypt(nullptr, env, 64, RYXMSG_TYPE_MSG, 0, env + 1, xorCipher, nullptr),
            RYXMSG_NOT_INITIALIZED);
  EXPECT_EQ(ryxmsg_Encrypt(nullptr, env, 10, RYXMSG_TYPE_OPAQUE, 3, "abc", xorCipher, nullptr), RYXMSG_NO_ROOM);
  // A length of 8 is shorter than the envelope's own 9 bytes. The second attempt corrects the
  // length to 12 but carries the magic of a plain message, which Decrypt also refuses.
  unsigned char bad[12] = {0, 0, 0, 8, 0x99, 0x55, 0xEE, 0xBB, 7};
  EXPECT_EQ(ryxmsg_CryptLength(nullptr, bad, &len), RYXMSG_INVALID_DATA);
  EXPECT_EQ(ryxmsg_Decrypt(nullptr, bad, &t, &s, out, sizeof out, xorCipher, nullptr), RYXMSG_INVALID_DATA);
  bad[3] = 12;
  bad[7] = 0xAA;
  EXPECT_EQ(ryxmsg_Decrypt(nullptr, bad, &t, &s, out, sizeof out, xorCipher, nullptr), RYXMSG_INVALID_DATA);
}

// The reads start at odd offsets such as b + 1, so the helpers must cope with unaligned addresses.
TEST(RyxBytes, BigEndianAccess) {
  unsigned char b[9] = {0x00, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  EXPECT_EQ(ryx_get_u16(b + 1), 0x1234);
  EXPECT_EQ(ryx_get_i16(b + 5), static_cast<int16_t>(0x9ABC));
  EXPECT_EQ(ryx_get_u32(b + 1), 0x12345678u);
  int64_t v;
  ryx_decode_i64(b + 1, &v);
  EXPECT_EQ(v, static_cast<int64_t>(0x123456789ABCDEF0ULL));
  unsigned char o[8];
  ryx_encode_i64(o, &v);
  EXPECT_EQ(std::memcmp(o, b + 1, 8), 0);
  ryx_set_u32(o + 1, 0xA1B2C3D4u);
  EXPECT_EQ(o[1], 0xA1);
  EXPECT_EQ(o[4], 0xD4);
  // IP members keep network order.
  uint32_t raw;
  std::memcpy(&raw, b + 1, 4);
  // The address equals a plain memory copy of the bytes, without the swap that ryx_get_u32 makes.
  EXPECT_EQ(ryx_get_ipaddr(b + 1), raw);
  ryx_set_ipport(o + 3, ryx_get_ipport(b + 1));
  EXPECT_EQ(o[3], 0x12);
  double d = 1.5, e;
  ryx_encode_f64(o, &d);
  // 1.5 is 0x3FF8000000000000 as an IEEE double, so its first big-endian byte is 0x3F.
  EXPECT_EQ(o[0], 0x3F);
  ryx_decode_f64(o, &e);
  EXPECT_EQ(e, 1.5);
}

}  // namespace
