// ryxmsg buffers read through MoxMsg: every type the bus client writes, the
// size forms, nested messages, the native and KForm lists a ryxmsg carries,
// and the bounds of hand-written buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "busclient/ryx_int.h"
#include "msg/MoxMsg.h"
#include "msg/tests/ryx/ryx_util.h"

namespace {

using namespace ryxtest;

// Checks how MoxMsg reads ryxmsg buffers, both those built with the bus client and those written
// byte by byte. AllTypes builds one message shared by the RyxTypes cases, which compare a named
// field's type, size and text, and by ValuesInPlace, which reads values and steps into the nested
// message. RyxRaw wraps field bytes with RawRyx and compares what Walk lists, ending in "!code"
// where the walk fails. The carried-list tests put _MOXMSG or _KFORM in the first field and check
// the message's kind and whether the carried fields are walked.
struct Expect {
  const char* name;
  MoxMsg_type type;
  // Size of the value as read, which can differ from the size appended: a string counts its NUL,
  // so "abc" is 4, and the boolean appended with 4 bytes reads as 1.
  uint32_t size;
  std::string text;  // the value converted to text ("" = not compared)
};
// gtest finds this overload by argument type and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const Expect& e, std::ostream* os) { *os << e.name; }

// Builds the same bytes on each call, so the "nest" case can take its expected size from a fresh
// copy.
Bytes Nested() {
  int32_t seven = 7;
  return Ryx(256).Add("x", RYXMSG_TYPE_INT, 4, &seven).Add("s", RYXMSG_TYPE_STRING, 0, "in").bytes();
}

// One message of every type the bus client writes.
Bytes AllTypes() {
  // Built once on first use and copied out on each call, so the parameterized cases read identical
  // bytes.
  static Bytes b = [] {
    Ryx r;
    int8_t i1 = -5;
    long long i8 = -1234567890123LL;
    uint16_t u2 = 65000;
    unsigned long long u8 = 18000000000000000000ULL;
    int32_t yes = 1;
    float f4 = 1.5f;
    double d8 = -2.25;
    const unsigned char addr[4] = {10, 0, 0, 1};
    const unsigned char port[2] = {0x1F, 0x90};
    Bytes big(200, 0xAB), huge(30000, 0xCD);
    unsigned char subject[64];
    _ryx_subjFromString(subject, sizeof subject, "a.bc");
    ryxmsg_Datetime when{};
    when.seconds = 1000;
    const Bytes nested = Nested();
    // An encrypted envelope around "abc" with a cipher that copies.
    unsigned char envelope[64];
    // The envelope needs a cipher callback; one that copies keeps the length at 3, which makes the
    // size expected for "sealed" predictable.
    EXPECT_EQ(0, ryxmsg_Encrypt(
                     nullptr, envelope, sizeof envelope, RYXMSG_TYPE_OPAQUE, 3, "abc",
                     [](ryx_Session, const void* in, uint32_t n, void* out, uint32_t room, void*) {
                       // The cast matters: the lambda has no declared return type, so both returns
                       // must have type uint32_t, the type of n. A plain 0 would be an int and
                       // would not compile.
                       if (n > room) return uint32_t(0);
                       std::memcpy(out, in, n);
                       return n;
                     },
                     nullptr));
    // Size 0 is passed for strings, subjects, nested messages and envelopes, whose data shows its
    // own length; the other types pass their byte count. The order here is the order the walk in
    // ValuesInPlace expects, with the nameless field last.
    r.Add("s", RYXMSG_TYPE_STRING, 0, "abc")
        .Add("i1", RYXMSG_TYPE_INT, 1, &i1)
        .Add("i8", RYXMSG_TYPE_INT, 8, &i8)
        .Add("u2", RYXMSG_TYPE_UINT, 2, &u2)
        .Add("u8", RYXMSG_TYPE_UINT, 8, &u8)
        .Add("b", RYXMSG_TYPE_BOOLEAN, 4, &yes)
        .Add("f4", RYXMSG_TYPE_REAL, 4, &f4)
        .Add("d8", RYXMSG_TYPE_REAL, 8, &d8)
        .Add("addr", RYXMSG_TYPE_IPDATA, 4, addr)
        .Add("port", RYXMSG_TYPE_IPDATA, 2, port)
        .Add("o", RYXMSG_TYPE_OPAQUE, 3, "xyz")
        .Add("big", RYXMSG_TYPE_OPAQUE, 200, big.data())
        .Add("huge", RYXMSG_TYPE_OPAQUE, 30000, huge.data())
        .Add("subj", RYXMSG_TYPE_SUBJECT, 0, subject)
        .Add("when", RYXMSG_TYPE_DATETIME, sizeof when, &when)
        .Add("nest", RYXMSG_TYPE_MSG, 0, nested.data())
        .Add("sealed", RYXMSG_TYPE_ENCRYPTED, 0, envelope)
        .Add(nullptr, RYXMSG_TYPE_STRING, 0, "anon");
    return r.bytes();
  }();
  return b;
}

class RyxTypes : public testing::TestWithParam<Expect> {};

TEST_P(RyxTypes, ReadsAsItsType) {
  const Expect& e = GetParam();
  Received in(AllTypes());
  MoxMsg msg;
  ASSERT_EQ(msg.UnPack(in.get(), in.length()).code, 0);
  EXPECT_EQ(msg.Kind(), MOXMSG_KIND_RYX);
  MoxField f;
  ASSERT_EQ(msg.Get(e.name, f).code, 0);
  EXPECT_EQ(f.Type(), e.type);
  EXPECT_EQ(f.Size(), e.size);
  // The name length counts the terminating NUL, so "addr" gives 5.
  EXPECT_EQ(f.NameLength(), std::strlen(e.name) + 1);
  EXPECT_EQ(f.HintType(), MOXMSG_NODATA);
  EXPECT_FALSE(f.CarriesId());
  // Text is compared only for cases that give one; 64 bytes hold the longest, the 20 digits of u8,
  // with its NUL.
  if (!e.text.empty()) {
    char text[64] = {};
    EXPECT_EQ(f.Convert(text, sizeof text).code, 0);
    EXPECT_EQ(std::string(text), e.text);
  }
}

// Each case looks up one field of AllTypes by name, and that name also becomes the test name, so
// names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    BusClient, RyxTypes,
    testing::Values(Expect{"s", MOXMSG_STRING, 4, "abc"}, Expect{"i1", MOXMSG_INT, 1, "-5"},
                    Expect{"i8", MOXMSG_INT, 8, "-1234567890123"},
                    Expect{"u2", MOXMSG_UINT, 2, "65000"},
                    Expect{"u8", MOXMSG_UINT, 8, "18000000000000000000"},
                    Expect{"b", MOXMSG_BOOLEAN, 1, ""}, Expect{"f4", MOXMSG_REAL, 4, ""},
                    Expect{"d8", MOXMSG_REAL, 8, ""}, Expect{"addr", MOXMSG_IPDATA, 4, ""},
                    Expect{"port", MOXMSG_IPDATA, 2, ""}, Expect{"o", MOXMSG_OPAQUE, 3, ""},
                    Expect{"big", MOXMSG_OPAQUE, 200, ""},
                    Expect{"huge", MOXMSG_OPAQUE, 30000, ""},
                    // The subject's data begins at its own length word.
                    Expect{"subj", MOXMSG_OPAQUE, 10, ""},
                    Expect{"when", MOXMSG_OPAQUE, 8, ""},
                    Expect{"nest", MOXMSG_MESSAGE, uint32_t(Nested().size()), ""},
                    // The envelope's data begins at its own length word.
                    Expect{"sealed", MOXMSG_OPAQUE, 12, ""}),
    [](const testing::TestParamInfo<Expect>& i) { return std::string(i.param.name); });

TEST(RyxRead, ValuesInPlace) {
  Received in(AllTypes());
  MoxMsg msg;
  ASSERT_EQ(msg.UnPack(in.get(), in.length()).code, 0);
  long long i8 = 0;
  EXPECT_EQ(msg.Get("i8", i8).code, 0);
  EXPECT_EQ(i8, -1234567890123LL);
  unsigned long long u8 = 0;
  EXPECT_EQ(msg.Get("u8", u8).code, 0);
  EXPECT_EQ(u8, 18000000000000000000ULL);
  float f4 = 0;
  EXPECT_EQ(msg.Get("f4", f4).code, 0);
  EXPECT_EQ(f4, 1.5f);
  double d8 = 0;
  EXPECT_EQ(msg.Get("d8", d8).code, 0);
  EXPECT_EQ(d8, -2.25);
  MoxField f;
  ASSERT_EQ(msg.Get("b", f).code, 0);
  // The boolean was appended as a 4-byte 1 but is a single byte in the message, so it is read as
  // one byte.
  EXPECT_EQ(*static_cast<const unsigned char*>(f.Value()), 1);
  ASSERT_EQ(msg.Get("addr", f).code, 0);
  EXPECT_EQ(std::memcmp(f.Value(), "\x0A\x00\x00\x01", 4), 0);  // network order kept
  ASSERT_EQ(msg.Get("subj", f).code, 0);
  // From the start of the field: 1 byte of name length, 5 for "subj" with its NUL, then 2 for the
  // type byte and the size byte.
  EXPECT_EQ(f.Value(), f.Position() + 1 + 5 + 2);  // at the u16 after the size byte 121
  ASSERT_EQ(msg.Get("huge", f).code, 0);
  // Index 29999 is the last of the 30000 bytes, so the whole value must be reachable at the right
  // place.
  EXPECT_EQ(static_cast<const unsigned char*>(f.Value())[29999], 0xCD);

  // The nested message walks with the same steps; a dotted path reaches it.
  int32_t x = 0;
  EXPECT_EQ(msg.Get("nest.x", x).code, 0);
  EXPECT_EQ(x, 7);
  ASSERT_EQ(msg.Get("nest", f).code, 0);
  ASSERT_NE(f.Message(), nullptr);
  EXPECT_EQ(Walk(*f.Message()), (std::vector<std::string>{"x", "s"}));
  // Both levels have a field "s": "abc" outside and "in" inside. Getting "in" shows that lookups
  // now start in the nested message; ".." then goes back up, so that the walk below covers the
  // outer fields.
  ASSERT_EQ(msg.Activate("nest").code, 0);
  char* text = nullptr;
  EXPECT_EQ(msg.Get("s", text).code, 0);
  EXPECT_STREQ(text, "in");
  ASSERT_EQ(msg.Activate("..").code, 0);

  // Fields in the order they were appended; Walk puts "(unnamed)" for the one whose name is null.
  const std::vector<std::string> all = {"s", "i1", "i8", "u2", "u8", "b", "f4", "d8", "addr",
                                        "port", "o", "big", "huge", "subj", "when", "nest",
                                        "sealed", "(unnamed)"};
  EXPECT_EQ(Walk(msg), all);
}

struct Raw {
  const char* name;
  // Only the bytes after the 8-byte header; RawRyx adds the header with a length word that
  // matches, so any fault lies in the fields.
  Bytes fields;
  // Names visited in order, then "!code" if the walk ended in a failure.
  std::vector<std::string> walk;
};
void PrintTo(const Raw& r, std::ostream* os) { *os << r.name; }

class RyxRaw : public testing::TestWithParam<Raw> {};

// Hand-written buffers: what a walk presents, and where it stops.
TEST_P(RyxRaw, Walk) {
  Received in(RawRyx(GetParam().fields));
  MoxMsg msg;
  // UnPack accepts even the malformed cases here; a broken field shows only when the walk reaches
  // it.
  ASSERT_EQ(msg.UnPack(in.get(), in.length()).code, 0);
  EXPECT_EQ(Walk(msg), GetParam().walk);
  // Lookups stay inside the buffer whatever they meet.
  MoxField f;
  // The results are left unchecked since they differ from case to case. What counts is that no
  // lookup reads past the exact heap copy.
  msg.Get("a", f);
  msg.Get("zz", f);
}

// A field is name length with NUL, name, type, size byte, data: {2,'a',0,8,1,0} is "a", type 8,
// one byte. Size byte 121 means a 16-bit length follows and 122 a 32-bit one, and that length
// counts itself: {121,0,4,1,0} holds 2 data bytes, while a 16-bit length of 1 or a 32-bit length
// of 3 is refused. Broken framing ends the walk with 11, and a size that the type cannot have with
// 1. An unknown type is still listed and the walk goes on, and one trailing byte is ignored.
INSTANTIATE_TEST_SUITE_P(
    Bounds, RyxRaw,
    testing::Values(
        Raw{"float_of_size_3", {2, 'a', 0, 13, 3, 1, 2, 3}, {"!1"}},
        Raw{"int_of_size_3", {2, 'a', 0, 11, 3, 1, 2, 3}, {"!1"}},
        Raw{"ip_of_size_3", {2, 'a', 0, 10, 3, 1, 2, 3}, {"!1"}},
        Raw{"unknown_type", {2, 'a', 0, 40, 2, 1, 2, 3, 'z', 'z', 0, 8, 1, 0}, {"a", "zz"}},
        Raw{"one_trailing_byte", {2, 'a', 0, 8, 1, 0, 0x7F}, {"a"}},
        Raw{"empty", {}, {}},
        Raw{"name_without_nul", {2, 'a', 'b', 8, 1, 0}, {"!11"}},
        Raw{"name_past_end", {9, 'a', 0}, {"!11"}},
        Raw{"size_byte_past_end", {2, 'a', 0, 8}, {"!11"}},
        Raw{"data_past_end", {2, 'a', 0, 8, 9, 'x', 0}, {"!11"}},
        Raw{"u16_below_its_width", {2, 'a', 0, 7, 121, 0, 1, 0}, {"!11"}},
        Raw{"u16_past_end", {2, 'a', 0, 7, 121, 0}, {"!11"}},
        Raw{"u16_data_past_end", {2, 'a', 0, 7, 121, 0, 9, 1, 2}, {"!11"}},
        Raw{"u32_below_its_width", {2, 'a', 0, 7, 122, 0, 0, 0, 3, 0}, {"!11"}},
        Raw{"u32_data_past_end", {2, 'a', 0, 7, 122, 0xFF, 0xFF, 0xFF, 0xFF, 0}, {"!11"}},
        Raw{"nested_past_end", {2, 'a', 0, 1, 122, 0, 0, 0, 40, 0x99, 0x55, 0xEE, 0xAA}, {"!11"}},
        Raw{"subject_word_is_the_size", {2, 'a', 0, 2, 121, 0, 4, 1, 0, 3, 'z', 'z', 0, 8, 1, 0},
            {"a", "zz"}},
        Raw{"unnamed", {0, 8, 2, 'q', 0}, {"(unnamed)"}}),
    [](const testing::TestParamInfo<Raw>& i) { return std::string(i.param.name); });

TEST(RyxRead, LengthBeyondTheBufferIsRefused) {
  Bytes b = RawRyx({2, 'a', 0, 8, 1, 0});
  // The buffer has 14 bytes, 8 of header and 6 of field, but now claims 100; UnPack itself must
  // refuse it.
  Set32(b, 0, 100);
  Received in(b);
  MoxMsg msg;
  EXPECT_EQ(msg.UnPack(in.get(), in.length()).code, moxmsg::kNotMox);
}

// A nested message whose own fields run past its field stays inside it.
TEST(RyxRead, NestedWalkStaysInsideItsField) {
  // Nested message of 12 bytes claims a string of 9 bytes.
  const Bytes nested = {0, 0, 0, 12, 0x99, 0x55, 0xEE, 0xAA, 2, 'x', 0, 8};
  // The outer field is sound: type 1 with size 12, exactly the length the nested header states.
  Bytes fields = {2, 'n', 0, 1, 12};
  fields.insert(fields.end(), nested.begin(), nested.end());
  // The nested message ends right after the type byte of "x", so the 9 that follows belongs to the
  // outer message. A reader bounded only by the outer buffer would take it as the size of "x"; one
  // bounded by the field fails with 11.
  fields.insert(fields.end(), {9, 'a', 0});
  Received in(RawRyx(fields));
  MoxMsg msg;
  ASSERT_EQ(msg.UnPack(in.get(), in.length()).code, 0);
  MoxField f;
  ASSERT_EQ(msg.Get("n", f).code, 0);
  ASSERT_NE(f.Message(), nullptr);
  EXPECT_EQ(Walk(*f.Message()), (std::vector<std::string>{"!11"}));
}

// --- carried lists

Bytes PackedNative() {
  // The packed bytes are copied into the result while m is still in scope, so nothing returned
  // refers to the local messages.
  MoxMsg m;
  m.Append("bid", 1.25);
  m.Append("name", "IBM");
  MoxMsg inner;
  inner.Append("q", int32_t(3));
  m.Append("inner", &inner);
  const char* p = m.Packed();
  return Bytes(p, p + m.PackSize());
}

TEST(RyxCarried, NativeListInFirstField) {
  const Bytes native = PackedNative();
  const Bytes b = Ryx()
                      .Add("_MOXMSG", RYXMSG_TYPE_OPAQUE, uint32_t(native.size()), native.data())
                      .bytes();
  Received in(b);
  MoxMsg msg;
  ASSERT_EQ(msg.UnPack(in.get(), in.length()).code, 0);
  EXPECT_EQ(msg.Kind(), MOXMSG_KIND_RYX_NATIVE);
  // The walk shows the carried list's fields in place of _MOXMSG itself, and the dotted path below
  // goes into its inner message.
  EXPECT_EQ(Walk(msg), (std::vector<std::string>{"bid", "name", "inner"}));
  double bid = 0;
  EXPECT_EQ(msg.Get("bid", bid).code, 0);
  EXPECT_EQ(bid, 1.25);
  int32_t q = 0;
  EXPECT_EQ(msg.Get("inner.q", q).code, 0);
  EXPECT_EQ(q, 3);
}

struct Carriage {
  const char* name;
  const char* first;
  ryxmsg_Type type;
  // The kind depends on the first field's name alone, so it is expected even where the field's
  // type or content yields no list.
  uint32_t kind;
  bool unpacks;
};
void PrintTo(const Carriage& c, std::ostream* os) { *os << c.name; }

class RyxCarriage : public testing::TestWithParam<Carriage> {};

// A first field of the carrying names that is not OPAQUE walks no field; a
// longer name is a plain ryxmsg.
TEST_P(RyxCarriage, FirstField) {
  const Carriage& c = GetParam();
  // Without step functions for KForm the case cannot run in this build, so it is skipped and not
  // failed.
  if (c.kind == MOXMSG_KIND_RYX_KFORM && !MoxMsgP::KindSteps(MOXMSG_KIND_KFORM))
    GTEST_SKIP() << "no KForm reader in this build";
  // A string gets size 0 and is measured by its NUL; the OPAQUE cases take the 3 bytes of "abc",
  // too few for a native list.
  const Bytes b = Ryx().Add(c.first, c.type, c.type == RYXMSG_TYPE_STRING ? 0 : 3, "abc").bytes();
  Received in(b);
  MoxMsg msg;
  ASSERT_EQ(msg.UnPack(in.get(), in.length()).code, c.unpacks ? 0 : moxmsg::kNotMox);
  EXPECT_EQ(msg.Kind(), c.kind);
  if (c.kind == MOXMSG_KIND_RYX) {
    EXPECT_EQ(Walk(msg), (std::vector<std::string>{c.first}));
  } else {
    EXPECT_EQ(msg.First(), nullptr);
    EXPECT_TRUE(Walk(msg).empty());
  }
}

// The name must match in full: _MOXMSGX begins with _MOXMSG but stays a plain ryxmsg, whose own
// field is walked.
INSTANTIATE_TEST_SUITE_P(
    Names, RyxCarriage,
    testing::Values(Carriage{"kform_string", "_KFORM", RYXMSG_TYPE_STRING, MOXMSG_KIND_RYX_KFORM, true},
                    Carriage{"moxmsg_string", "_MOXMSG", RYXMSG_TYPE_STRING, MOXMSG_KIND_RYX_NATIVE, true},
                    Carriage{"moxmsg_too_short", "_MOXMSG", RYXMSG_TYPE_OPAQUE, MOXMSG_KIND_RYX_NATIVE, true},
                    Carriage{"longer_name", "_MOXMSGX", RYXMSG_TYPE_OPAQUE, MOXMSG_KIND_RYX, true}),
    [](const testing::TestParamInfo<Carriage>& i) { return std::string(i.param.name); });

// The carried list's field must lie inside the message.
TEST(RyxCarried, FieldPastTheEndWalksNothing) {
  const Bytes native = PackedNative();
  Bytes b = Ryx().Add("_MOXMSG", RYXMSG_TYPE_OPAQUE, uint32_t(native.size()), native.data()).bytes();
  // Cuts 5 bytes off the carried list while the field's size still states the full length. The
  // length word is then set to the shorter size, so UnPack succeeds and only the field runs past
  // the end.
  b.resize(b.size() - 5);
  Set32(b, 0, uint32_t(b.size()));
  Received in(b);
  MoxMsg msg;
  ASSERT_EQ(msg.UnPack(in.get(), in.length()).code, 0);
  EXPECT_EQ(msg.First(), nullptr);
}

}  // namespace
