// Native wire format: byte-exact packing of every writable type, with and
// without hints and field ids, and unpacking back to equal values.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "msg/MoxMsg.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Of(const void* p, size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  return Bytes(b, b + n);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Header(uint8_t version, uint32_t length) {
  return {0xCE, 0x13, 0xAA, 0x1F, version, uint8_t(length >> 24), uint8_t(length >> 16),
          uint8_t(length >> 8), uint8_t(length)};
}

// The nested message used for MESSAGE values: one UINT field A = 5.
const Bytes kNestedFields = {0x02, 0x41, 0x00, 0x06, 0x01, 0x05};

struct Row {
  const char* label;
  MoxMsg_type type;
  uint32_t size;        // size given to the field (MESSAGE: ignored)
  const void* value;
  Bytes wireValue;      // S and value bytes as written (size byte(s) included)
  MoxMsg_type hintType; // intrinsic for ARRAY / PARTIAL
  uint32_t hintSize;
  const void* hintValue;
  Bytes wireHint;       // hint size byte(s) and hint bytes
};

TEST(MoxMsgWire, EveryTypeWithAndWithoutHintAndIdPacksByteExactAndReadsBack) {
  MoxMsg nested;
  ASSERT_EQ(nested.Append("A", static_cast<unsigned char>(5)), moxmsg::kOk);

  static const char text[] = "hi";
  static const unsigned char opaque[] = {1, 2, 3};
  static const unsigned char boolean = 1;
  static const short i16 = -2;
  static const uint32_t u32 = 0x01020304u;
  static const double real = 1.5;
  static const uint16_t elements[] = {1, 2, 3};
  static const char partial[] = {'x', 'y'};
  static const unsigned char port[] = {0x1F, 0x90};  // 8080, network order

  // Hint added to the rows that take an optional one: REAL 4 bytes, 2.0f.
  static const float hintReal = 2.0f;
  const Bytes optionalHintWire = {0x04, 0x40, 0x00, 0x00, 0x00};

  const std::vector<Row> rows = {
      {"MESSAGE", MOXMSG_MESSAGE, 0, &nested, Cat({{0x00, 0x00, 0x00, 0x06}, kNestedFields}),
       MOXMSG_NODATA, 0, nullptr, {}},
      {"STRING", MOXMSG_STRING, 0, text, {0x03, 'h', 'i', 0x00}, MOXMSG_NODATA, 0, nullptr, {}},
      {"OPAQUE", MOXMSG_OPAQUE, 3, opaque, {0x03, 1, 2, 3}, MOXMSG_NODATA, 0, nullptr, {}},
      {"BOOLEAN", MOXMSG_BOOLEAN, 1, &boolean, {0x01, 0x01}, MOXMSG_NODATA, 0, nullptr, {}},
      {"INT", MOXMSG_INT, 2, &i16, {0x02, 0xFF, 0xFE}, MOXMSG_NODATA, 0, nullptr, {}},
      {"UINT", MOXMSG_UINT, 4, &u32, {0x04, 1, 2, 3, 4}, MOXMSG_NODATA, 0, nullptr, {}},
      {"REAL", MOXMSG_REAL, 8, &real, {0x08, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}, MOXMSG_NODATA, 0,
       nullptr, {}},
      {"ARRAY", MOXMSG_ARRAY, 6, elements, {0x06, 0, 1, 0, 2, 0, 3}, MOXMSG_UINT, 2, nullptr,
       {0x02}},
      {"PARTIAL", MOXMSG_PARTIAL, 2, partial, {0x02, 'x', 'y'}, MOXMSG_UINT, 300, nullptr,
       {0x00, 0x00, 0x01, 0x2C}},
      {"IPDATA", MOXMSG_IPDATA, 2, port, {0x02, 0x1F, 0x90}, MOXMSG_NODATA, 0, nullptr, {}},
  };

  for (const Row& row : rows) {
    for (int variant = 0; variant < 4; ++variant) {
      const bool withHint = variant & 1;
      const bool withId = variant & 2;
      const bool intrinsic = row.hintType != MOXMSG_NODATA;
      SCOPED_TRACE(std::string(row.label) + (withHint ? " +hint" : "") + (withId ? " +id" : ""));

      MoxMsg_type ht = row.hintType;
      uint32_t hs = row.hintSize;
      const void* hv = row.hintValue;
      Bytes hintWire = row.wireHint;
      if (!intrinsic && withHint) {
        ht = MOXMSG_REAL;
        hs = 4;
        hv = &hintReal;
        hintWire = optionalHintWire;
      }
      MoxField f("f", row.type, row.size, row.value, ht, hs, hv);
      ASSERT_EQ(f.LastResult(), moxmsg::kOk);
      if (withId) f.SetSignedFieldId(-2);

      // Expected bytes, composed from the layout.
      unsigned char d = static_cast<unsigned char>(row.type);
      if (row.type == MOXMSG_MESSAGE) d |= 0x80;
      const bool hasHint = ht != MOXMSG_NODATA;
      if (hasHint) d |= 0x40;
      if (withId) d |= 0x20;
      Bytes field = Cat({{0x02, 'f', 0x00, d}, row.wireValue});
      if (hasHint) {
        unsigned char h = static_cast<unsigned char>(ht);
        if (hs > 255) h |= 0x80;
        if (withId) h |= 0x20;
        field = Cat({field, {h}, hintWire});
      }
      if (withId) field = Cat({field, {0xFF, 0xFF, 0xFF, 0xFE}});
      EXPECT_EQ(f.PackSize(nullptr), field.size() + 5);

      MoxMsg msg;
      ASSERT_EQ(msg.Append(&f), moxmsg::kOk);
      const uint32_t total = msg.PackSize(nullptr);
      const Bytes packed = Of(msg.Packed(), total);
      EXPECT_EQ(packed, Cat({Header(withId ? 2 : 1, uint32_t(field.size())), field}));

      // Unpacked in place, the field reads back to equal values.
      Bytes received = packed;
      MoxMsg in;
      ASSERT_EQ(in.UnPack(received.data(), uint32_t(received.size())), moxmsg::kOk);
      EXPECT_EQ(in.Version(), withId ? 2 : 1);
      MoxField r;
      ASSERT_EQ(r.First(&in), moxmsg::kOk);
      EXPECT_STREQ(r.Name(), "f");
      EXPECT_EQ(r.Type(), row.type);
      EXPECT_EQ(r.Size(), f.Size());
      EXPECT_EQ(r.HintType(), ht);
      EXPECT_EQ(r.HintSize(), hs);
      EXPECT_EQ(r.SignedFieldId(), withId ? -2 : 0);
      if (row.type == MOXMSG_MESSAGE) {
        ASSERT_NE(r.Message(), nullptr);
        EXPECT_EQ(Of(r.Message()->Start(), r.Message()->UsedSize()), kNestedFields);
      } else {
        EXPECT_EQ(Of(r.Value(), r.Size()), Of(f.Value(), f.Size()));
      }
      if (hasHint && !intrinsic) { EXPECT_EQ(Of(r.HintValue(), 4), Of(&hintReal, 4)); }
      if (row.type == MOXMSG_PARTIAL) { EXPECT_EQ(r.Offset(), 300u); }
      if (row.type == MOXMSG_ARRAY) { EXPECT_EQ(r.NumEntries(), 3u); }
      EXPECT_EQ(r.Next(), moxmsg::kNoField);

      // A lone field round-trips too.
      Bytes lone(f.PackSize(nullptr));
      MoxField alone = f;
      ASSERT_EQ(alone.Pack(nullptr, lone.data()), moxmsg::kOk);
      EXPECT_EQ(lone, Cat({{0xCE, 0x13, 0xAA, 0x1E, uint8_t(withId ? 2 : 1)}, field}));
      MoxField back;
      ASSERT_EQ(back.UnPack(nullptr, lone.data(), uint32_t(lone.size())), moxmsg::kOk);
      EXPECT_EQ(back.Version(), withId ? 2 : 1);
      EXPECT_EQ(back.Type(), row.type);
      EXPECT_EQ(back.NextPosition(), lone.data() + lone.size());
      if (row.type != MOXMSG_MESSAGE) { EXPECT_EQ(Of(back.Value(), back.Size()), Of(f.Value(), f.Size())); }
    }
  }
}

TEST(MoxMsgWire, WorkedExampleAndSizeBoundaries) {
  MoxMsg msg;
  ASSERT_EQ(msg.Append("A", static_cast<unsigned char>(5)), moxmsg::kOk);
  const Bytes example = {0xCE, 0x13, 0xAA, 0x1F, 0x01, 0, 0, 0, 0x06, 0x02, 0x41, 0x00, 0x06, 0x01, 0x05};
  EXPECT_EQ(Of(msg.Packed(), msg.PackSize()), example);
  EXPECT_EQ(MoxMsg::MessageSize(reinterpret_cast<const char*>(example.data())), 6);
  const unsigned char kform[9] = {0x11, 0x11, 0x11, 0x12};
  EXPECT_EQ(MoxMsg::MessageSize(reinterpret_cast<const char*>(kform)), -1);

  // S = 255 keeps a one-byte size, S = 256 takes four; an empty nested
  // message still has a four-byte size; names are cut to 254 characters.
  std::string s254(254, 'x'), s255(255, 'y'), longName(300, 'n');
  MoxField a("a", MOXMSG_STRING, 0, s254.c_str());
  MoxField b("b", MOXMSG_STRING, 0, s255.c_str());
  MoxMsg empty;
  MoxField c("c", MOXMSG_MESSAGE, 0, &empty);
  MoxField n(longName.c_str(), MOXMSG_UINT, 1, "\x01");
  EXPECT_EQ(a.PackSize(&msg), 3u + 1 + 1 + 255);
  EXPECT_EQ(b.PackSize(&msg), 3u + 1 + 4 + 256);
  EXPECT_EQ(c.PackSize(&msg), 3u + 1 + 4);
  EXPECT_EQ(n.NameLength(), 255u);

  MoxMsg out;
  for (MoxField* f : {&a, &b, &c, &n}) ASSERT_EQ(out.Append(f), moxmsg::kOk);
  unsigned char* p = out.First();
  EXPECT_EQ(p[3], 0x02);                    // a: 1-byte size
  p = out.Next(p);
  EXPECT_EQ(p[3], 0x82);                    // b: 4-byte size
  EXPECT_EQ(MoxMsg::GetU32(reinterpret_cast<char*>(p + 4)), 256u);
  p = out.Next(p);
  EXPECT_EQ(Bytes(p + 3, p + 8), (Bytes{0x81, 0, 0, 0, 0}));
  p = out.Next(p);
  EXPECT_EQ(p[0], 255);
  EXPECT_EQ(p[255], 0);                     // 254 characters and the NUL
  EXPECT_EQ(p[254], 'n');
  EXPECT_EQ(out.Next(p), nullptr);
}

TEST(MoxMsgWire, VersionByteBecomesTwoOnlyWithAnId) {
  MoxMsg msg;
  ASSERT_EQ(msg.Append("x", int32_t(1)), moxmsg::kOk);
  EXPECT_EQ(static_cast<unsigned char>(msg.Packed()[4]), 1);
  MoxField f("y", MOXMSG_INT, 4, "\0\0\0\1");
  f.SetFieldId(77);
  ASSERT_EQ(msg.Append(&f), moxmsg::kOk);
  EXPECT_EQ(static_cast<unsigned char>(msg.Packed()[4]), 2);
  EXPECT_EQ(msg.Version(), 2);
  // Packed over a caller's buffer keeps the header byte current as well.
  char buf[64];
  MoxMsg over(buf, sizeof buf, MOXMSG_GROWABLE);
  ASSERT_EQ(over.Append(&f), moxmsg::kOk);
  EXPECT_EQ(over.Packed(), buf);
  EXPECT_EQ(buf[4], 2);
}

TEST(MoxMsgWire, LoneFieldRefusals) {
  MoxField f("n", MOXMSG_UINT, 1, "\x07");
  Bytes lone(f.PackSize(nullptr));
  ASSERT_EQ(f.Pack(nullptr, lone.data()), moxmsg::kOk);

  MoxField r;
  Bytes bad = lone;
  bad[3] = 0x1F;  // message magic, not the lone one
  EXPECT_EQ(r.UnPack(nullptr, bad.data(), uint32_t(bad.size())), moxmsg::kNotMox);
  bad = lone;
  bad[4] = 3;
  EXPECT_EQ(r.UnPack(nullptr, bad.data(), uint32_t(bad.size())), moxmsg::kVersion);
  for (size_t cut = 0; cut < lone.size(); ++cut) {
    Bytes shorter(lone.begin(), lone.begin() + cut);
    shorter.shrink_to_fit();
    EXPECT_EQ(r.UnPack(nullptr, shorter.data(), uint32_t(cut)), moxmsg::kBadArg) << cut;
    EXPECT_EQ(r.Type(), MOXMSG_NODATA);
    EXPECT_EQ(r.Position(), nullptr);
  }
}

// Builds a received message from raw field bytes.
struct Received {
  Bytes bytes;
  MoxMsg msg;
  explicit Received(const Bytes& fields) : bytes(Cat({Header(1, uint32_t(fields.size())), fields})) {
    bytes.shrink_to_fit();
    EXPECT_EQ(msg.UnPack(bytes.data(), uint32_t(bytes.size())), moxmsg::kOk);
  }
};

TEST(MoxMsgWire, ReaderRefusesFieldsThatRunPastTheEnd) {
  const std::vector<Bytes> cases = {
      {0x02, 'a', 0x00, 0x06, 0x02, 0x05},              // value one byte short
      {0x02, 'a', 0x00, 0x86, 0x00, 0x00},              // 4-byte size cut
      {0x05, 'a', 0x00},                                // name past the end
      {0x02, 'a', 0x00},                                // no descriptor
      {0x02, 'a', 0x00, 0x46, 0x01, 0x05},              // hint descriptor missing
      {0x02, 'a', 0x00, 0x46, 0x01, 0x05, 0x87, 0x00},  // hint size cut
      {0x02, 'a', 0x00, 0x26, 0x01, 0x05, 0x00, 0x00},  // id cut
      {0x02, 'a', 0x00, 0x48, 0x81, 0x00},              // ARRAY larger than the buffer
      {0x02, 'a', 'b', 0x06, 0x01, 0x05},               // name without its NUL
      {0x02, 'a', 0x00, 0x08, 0x02, 0x00, 0x01},        // ARRAY without element hint
      {0x02, 'a', 0x00, 0x46, 0x01, 0x05, 0x01, 0x00},  // hint of type MESSAGE
  };
  for (const Bytes& c : cases) {
    Received in(c);
    MoxField r;
    EXPECT_EQ(r.First(&in.msg), moxmsg::kBadArg);
    EXPECT_EQ(r.Type(), MOXMSG_NODATA);
    EXPECT_EQ(r.Name(), nullptr);
    EXPECT_EQ(r.Next(), moxmsg::kNoField);
    // The raw walk stops too.
    EXPECT_EQ(in.msg.Next(in.msg.First()), nullptr);
  }
}

TEST(MoxMsgWire, NestedMessagesAndNamesOnlyWalk) {
  MoxMsg inner;
  ASSERT_EQ(inner.Append("x", 1.25), moxmsg::kOk);
  MoxMsg outer;
  ASSERT_EQ(outer.Append("first", "text"), moxmsg::kOk);
  ASSERT_EQ(outer.Append("sub", &inner), moxmsg::kOk);
  static const int32_t ints[] = {-7, 9};
  ASSERT_EQ(outer.Append("arr", ints, 2, MOXMSG_INT, 4), moxmsg::kOk);
  Bytes bytes = Of(outer.Packed(), outer.PackSize());
  MoxMsg in;
  ASSERT_EQ(in.UnPack(bytes.data(), uint32_t(bytes.size())), moxmsg::kOk);

  for (bool namesOnly : {false, true}) {
    MoxField f;
    f.SetNamesOnly(namesOnly);
    std::vector<std::string> names;
    for (MoxErr r = f.First(&in); r == moxmsg::kOk; r = f.Next()) {
      names.push_back(f.Name());
      if (f.Type() == MOXMSG_MESSAGE) {
        MoxField g;
        ASSERT_EQ(g.First(f.Message()), moxmsg::kOk);
        EXPECT_STREQ(g.Name(), "x");
        double v = 0;
        if (!namesOnly) {
          ASSERT_EQ(g.Convert(v), moxmsg::kOk);
          EXPECT_EQ(v, 1.25);
        }
      }
      if (f.Type() == MOXMSG_ARRAY && !namesOnly) {
        const int32_t* host = static_cast<const int32_t*>(f.Value());
        EXPECT_EQ(host[0], -7);
        EXPECT_EQ(host[1], 9);
      }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"first", "sub", "arr"}));
  }
}

}  // namespace

// A received PARTIAL whose bare hint says MESSAGE: the hint is only a type and
// a size, so appending the field elsewhere copies it byte for byte instead of
// looking for a nested message or widening the size word.
TEST(MoxMsgWire, ReceivedPartialWithMessageTypedHintAppendsAsReceived) {
  const Bytes field = {0x02, 'p', 0x00, 0x49, 0x02, 'a', 'b', 0x01, 0x05};
  Received in(field);
  MoxField f;
  ASSERT_EQ(f.First(&in.msg).code, 0);
  EXPECT_EQ(f.Type(), MOXMSG_PARTIAL);
  MoxMsg out;
  ASSERT_EQ(out.Append(&f).code, 0);
  const char* packed = out.Packed();
  ASSERT_NE(packed, nullptr);
  ASSERT_EQ(MoxMsg::MessageSize(packed), int32_t(field.size()));
  EXPECT_EQ(Of(packed, 9 + field.size()), Cat({Header(1, uint32_t(field.size())), field}));
}
