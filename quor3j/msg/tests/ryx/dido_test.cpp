// DIdo records read through MoxMsg: name hashes, lookups in both versions,
// the types, and the bounds of damaged fields.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "msg/MoxMsg.h"
#include "msg/tests/ryx/ryx_util.h"

namespace {

using namespace ryxtest;

TEST(DIdoHash, Values) {
  EXPECT_EQ(MoxMsg::DIdoNameHash_V3("bid"), 1651938u);
  EXPECT_EQ(MoxMsg::DIdoNameHash_V3("Bid"), 1651938u);
  // The blank is left out but still moves the shift.
  EXPECT_NE(MoxMsg::DIdoNameHash_V3("my name"), MoxMsg::DIdoNameHash_V3("myname"));
  EXPECT_EQ(MoxMsg::DIdoNameHash_V3(""), 0u);
  // A byte above 127 counts as a negative char.
  EXPECT_EQ(MoxMsg::DIdoNameHash_V3("\xE9"), 0xFFFFFFE9u);
  EXPECT_EQ(MoxMsg::DIdoNameHash_V4("A"), 65u);
  EXPECT_EQ(MoxMsg::DIdoNameHash_V4("AB"), (65u ^ (66u << 5)) % 999961u);
  EXPECT_EQ(MoxMsg::DIdoNameHash_V4(""), 0u);
}

Bytes Record(int version) {
  Bytes dbl = {0x3F, 0xF8, 0, 0, 0, 0, 0, 0};  // 1.5
  return DIdo(version)
      .Field("bid", 1, U32(uint32_t(-42)))
      .Field("ask", 3, dbl)
      .Field("name", 4, Text("IBM"))
      .Field("blob", 5, Cat(U32(3), {'x', 'y', 'z', 0xEE}))
      .Field("list", 10, Cat(U32(3), Cat(Text("a"), Cat(Text("bb"), Text("ccc")))))
      .Field("odd", 77, {1, 2, 3})
      .bytes();
}

class DIdoRead : public testing::TestWithParam<int> {};

TEST_P(DIdoRead, FoundByName) {
  const int version = GetParam();
  Received in(Record(version));
  MoxMsg msg;
  ASSERT_EQ(msg.UnPack(in.get(), in.length()).code, 0);
  EXPECT_EQ(msg.Kind(), MOXMSG_KIND_DIDO);
  EXPECT_EQ(msg.Version(), version);
  int32_t bid = 0;
  EXPECT_EQ(msg.Get("bid", bid).code, 0);
  EXPECT_EQ(bid, -42);
  double ask = 0;
  EXPECT_EQ(msg.Get("ASK", ask).code, 0);  // the hash ignores case
  EXPECT_EQ(ask, 1.5);
  MoxField f;
  ASSERT_EQ(msg.Get("name", f).code, 0);
  EXPECT_EQ(f.Type(), MOXMSG_STRING);
  EXPECT_EQ(f.Size(), 4u);
  EXPECT_STREQ(static_cast<const char*>(f.Value()), "IBM");
  ASSERT_EQ(msg.Get("blob", f).code, 0);
  EXPECT_EQ(f.Type(), MOXMSG_OPAQUE);
  EXPECT_EQ(f.Size(), 3u);
  EXPECT_EQ(std::string(static_cast<const char*>(f.Value()), 3), "xyz");
  ASSERT_EQ(msg.Get("odd", f).code, 0);
  EXPECT_EQ(f.Type(), MOXMSG_NODATA);
  EXPECT_EQ(f.Size(), 0u);
  EXPECT_EQ(f.Value(), nullptr);
  EXPECT_EQ(msg.Get("missing", f).code, moxmsg::kNotFound);

  // Version 1 carries names; version 2 names a field by its hash in decimal.
  const std::string bidName = version == 1 ? "bid" : "1651938";
  ASSERT_EQ(msg.Get("bid", f).code, 0);
  EXPECT_EQ(f.Name(), bidName);
  EXPECT_EQ(f.NameLength(), bidName.size() + 1);
  // The name stays the cursor's own while another field is read.
  MoxField other;
  ASSERT_EQ(msg.Get("ask", other).code, 0);
  EXPECT_EQ(f.Name(), bidName);
  MoxField copy(f);
  f.ReUse();
  EXPECT_EQ(std::string(copy.Name()), bidName);
}

TEST_P(DIdoRead, StringsBecomeANativeMessage) {
  Received in(Record(GetParam()));
  MoxMsg msg;
  ASSERT_EQ(msg.UnPack(in.get(), in.length()).code, 0);
  MoxField f;
  ASSERT_EQ(msg.Get("list", f).code, 0);
  EXPECT_EQ(f.Type(), MOXMSG_MESSAGE);
  ASSERT_NE(f.Message(), nullptr);
  EXPECT_EQ(f.Size(), f.Message()->PackSize(&f));
  EXPECT_EQ(Walk(*f.Message()), (std::vector<std::string>{"0", "1", "2"}));
  char* text = nullptr;
  EXPECT_EQ(f.Message()->Get("2", text).code, 0);
  EXPECT_STREQ(text, "ccc");
  // A built list is no level of the record's buffer: it cannot be activated,
  // and a dotted path does not go through it (its buffer dies with the
  // lookup's own cursor).
  EXPECT_EQ(msg.Activate("list").code, moxmsg::kNotFound);
  EXPECT_EQ(msg.Get("list.2", text).code, moxmsg::kNotFound);
  // The field can be copied into a native message.
  MoxMsg copy;
  EXPECT_EQ(copy.Append(&f).code, 0);
  EXPECT_EQ(copy.Get((std::string(f.Name()) + ".0").c_str(), text).code, 0);
  EXPECT_STREQ(text, "a");
  EXPECT_EQ(Walk(msg).size(), 6u);
}

INSTANTIATE_TEST_SUITE_P(Versions, DIdoRead, testing::Values(1, 2),
                         [](const testing::TestParamInfo<int>& i) {
                           return "v" + std::to_string(i.param);
                         });

struct Damaged {
  const char* name;
  int version;
  Bytes field;  // appended after a good field "a"
};
void PrintTo(const Damaged& d, std::ostream* os) { *os << d.name; }

Bytes Head(uint32_t hash, uint32_t code, uint32_t length) {
  return Cat(Cat(U32(hash), U32(code)), Cat(U32(length), U32(0)));
}

class DIdoDamaged : public testing::TestWithParam<Damaged> {};

// A field that does not hold what its head says answers 11, and the walk
// neither reads past the record nor stands still.
TEST_P(DIdoDamaged, Answers11) {
  const Damaged& d = GetParam();
  Received in(DIdo(d.version).Field("a", 1, U32(1)).Raw(d.field).bytes());
  MoxMsg msg;
  ASSERT_EQ(msg.UnPack(in.get(), in.length()).code, 0);
  const std::string first = d.version == 1 ? "a" : std::to_string(MoxMsg::DIdoNameHash_V3("a"));
  EXPECT_EQ(Walk(msg), (std::vector<std::string>{first, "!11"}));
  MoxField f;
  EXPECT_EQ(msg.Get("zz", f).code, d.name == std::string("head_cut") ? moxmsg::kNotFound : moxmsg::kNoField);
}

const uint32_t kZz = MoxMsg::DIdoNameHash_V3("zz");

INSTANTIATE_TEST_SUITE_P(
    Fields, DIdoDamaged,
    testing::Values(
        Damaged{"length_zero", 2, Head(kZz, 1, 0)},
        Damaged{"length_below_head", 2, Cat(Head(kZz, 1, 12), U32(0))},
        Damaged{"length_past_end", 2, Cat(Head(kZz, 1, 24), U32(0))},
        Damaged{"head_cut", 2, Bytes{0, 0, 0, 1, 0, 0, 0, 1}},
        Damaged{"v1_no_name_word", 1, Head(kZz, 1, 16)},
        Damaged{"v1_name_past_field", 1, Cat(Head(kZz, 1, 24), Cat(U32(9), Text("zz")))},
        Damaged{"v1_name_without_nul", 1, Cat(Head(kZz, 1, 23), Cat(U32(3), {'z', 'z', 'z'}))},
        Damaged{"int_cut", 2, Cat(Head(kZz, 1, 18), {0, 1})},
        Damaged{"real_cut", 2, Cat(Head(kZz, 3, 20), U32(0))},
        Damaged{"string_without_nul", 2, Cat(Head(kZz, 4, 19), {'a', 'b', 'c'})},
        Damaged{"opaque_length_too_big", 2, Cat(Head(kZz, 5, 22), Cat(U32(3), {1, 2}))},
        Damaged{"opaque_length_cut", 2, Cat(Head(kZz, 5, 18), {0, 0})},
        Damaged{"count_too_big", 2, Cat(Head(kZz, 10, 24), Cat(U32(0xFFFFFFFF), {'a', 0, 'b', 0}))},
        Damaged{"last_string_without_nul", 2, Cat(Head(kZz, 10, 23), Cat(U32(2), {'a', 0, 'b'}))}),
    [](const testing::TestParamInfo<Damaged>& i) { return std::string(i.param.name); });

uint32_t Constant(const char*) { return 99; }

TEST(DIdoHashFunc, ReplacedAndNullRefused) {
  Received in(DIdo(2).Field("a", 1, U32(5), 99).Field("b", 1, U32(6)).bytes());
  MoxMsg msg;
  ASSERT_EQ(msg.UnPack(in.get(), in.length()).code, 0);
  int32_t v = 0;
  EXPECT_EQ(msg.Get("a", v).code, moxmsg::kNotFound);
  EXPECT_EQ(MoxMsg::SetDIdoHashFunc(Constant), 0);
  EXPECT_EQ(msg.Get("anything", v).code, 0);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(MoxMsg::SetDIdoHashFunc(nullptr), moxmsg::kBadArg);
  EXPECT_EQ(msg.Get("other", v).code, 0);  // still the constant hash
  EXPECT_EQ(MoxMsg::SetDIdoHashFunc(MoxMsg::DIdoNameHash_V3), 0);
  EXPECT_EQ(msg.Get("b", v).code, 0);
  EXPECT_EQ(v, 6);
}

// Each thread hashes the name it looks up for itself.
TEST(DIdoHashFunc, LookupsOnTwoThreads) {
  const Bytes record = Record(2);
  auto lookups = [&record](const char* name, int32_t want, bool* ok) {
    Received in(record);
    MoxMsg msg;
    *ok = msg.UnPack(in.get(), in.length()).code == 0;
    for (int i = 0; i < 2000 && *ok; ++i) {
      MoxField f;
      *ok = msg.Get(name, f).code == 0 && f.Type() == (want ? MOXMSG_INT : MOXMSG_STRING);
    }
  };
  bool ok1 = false, ok2 = false;
  std::thread t1(lookups, "bid", 1, &ok1), t2(lookups, "name", 0, &ok2);
  t1.join();
  t2.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
}

}  // namespace
