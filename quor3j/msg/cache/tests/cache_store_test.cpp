// Insert and Find: native images byte for byte, the cache fields they share,
// limits, accounting and the unlink callbacks of moved items.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/tests/cache_helpers.h"

using cachetest::Cache;
using cachetest::Hex;
using cachetest::Image;
using cachetest::ItemBytes;
using cachetest::Received;

namespace {

// One message and the image it must give (no dictionary loaded: the first
// cache field is index 1).
struct Layout {
  const char* name;
  void (*build)(MoxMsg&);
  bool keepDeltas;
  const char* image;
};
void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

class NativeImage : public ::testing::TestWithParam<Layout> {};

TEST_P(NativeImage, ByteForByte) {
  const Layout& l = GetParam();
  Cache c(4, false);
  c.cache.SetKeepDeltaFids(l.keepDeltas);
  ASSERT_CACHE(0, c.cache.Activate(0, nullptr));
  MoxMsg built;
  l.build(built);
  Received rx(built);
  for (MoxMsg* m : {&built, &rx.msg}) {
    MoxCacheMsg h;
    c.cache.Insert(m == &built ? "BUILT" : "RECEIVED", m, &h);
    ASSERT_EQ(0, h.LastResult().code);
    EXPECT_EQ(l.image, Hex(Image(h))) << (m == &built ? "built" : "received");
    EXPECT_EQ(4, h.Format());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fields, NativeImage,
    ::testing::Values(
        Layout{"Uint16", [](MoxMsg& m) { m.Append("A", static_cast<unsigned short>(0x0102)); },
               false, "01 00 00 00 01 02"},
        Layout{"Uint16WithChangeMarks",
               [](MoxMsg& m) { m.Append("A", static_cast<unsigned short>(0x0102)); }, true,
               "01 00 00 80 01 02"},
        Layout{"IntRealString",
               [](MoxMsg& m) {
                 m.Append("I", int32_t(-2));
                 m.Append("R", 1.5);
                 m.Append("S", "hi");
               },
               false,
               "01 00 00 00 ff ff ff fe 02 00 00 00 3f f8 00 00 00 00 00 00 03 00 00 00 68 69 "
               "00"},
        Layout{"RealWithHint",
               [](MoxMsg& m) {
                 double v = 2.0;
                 unsigned char hint = 9;
                 m.Append("P", MOXMSG_REAL, 8, &v, MOXMSG_UINT, 1, &hint);
               },
               false, "01 00 00 00 40 00 00 00 00 00 00 00 09"},
        Layout{"ArrayHasNoHintBytes",
               [](MoxMsg& m) {
                 uint16_t v[2] = {0x0102, 0x0304};
                 m.Append("V", v, 2, MOXMSG_UINT, 2);
               },
               false, "01 00 00 00 01 02 03 04"},
        Layout{"NestedMessageCarriesItsSizeWord",
               [](MoxMsg& m) {
                 MoxMsg inner;
                 inner.Append("B", static_cast<unsigned char>(7));
                 m.Append("N", &inner);
                 m.Append("C", static_cast<unsigned char>(8));
               },
               false,
               // N (fid 1): its size in the message (B packs as 6 bytes), then
               // B (fid 2, parent N); then C (fid 3).
               "01 00 00 00 06 00 00 00 02 00 00 00 07 03 00 00 00 08"}));

TEST(CacheFields, NamesakesShareOnlyWithEqualTypeAndSizes) {
  Cache c;
  MoxMsg a, b;
  a.Append("X", uint32_t(1));
  a.Append("Y", "abc");
  b.Append("X", uint32_t(2));  // same name, type and size: shared
  b.Append("Y", "abcdef");     // another size: its own field, same name offset
  b.Append("Z", static_cast<unsigned short>(3));
  MoxCacheMsg h;
  ASSERT_CACHE(0, c.cache.Insert("A", &a, &h));
  ASSERT_CACHE(0, c.cache.Insert("B", &b, &h));
  EXPECT_EQ(5u, c.cache.FidCount());  // reserved, X, Y(4), Y(7), Z
  MoxCacheFid* y4 = c.cache.GetFid(0, "Y", MOXMSG_STRING, 0, 4, 0, 0, 0);
  MoxCacheFid* y7 = c.cache.GetFid(0, "Y", MOXMSG_STRING, 0, 7, 0, 0, 0);
  ASSERT_TRUE(y4 && y7);
  EXPECT_NE(y4, y7);
  EXPECT_EQ(y4->name, y7->name);
  // First match: the latest namesake heads the chain.
  EXPECT_EQ(y7, c.cache.GetFid(0, "Y", MOXMSG_STRING, 0, 99, 0, 0, 1));
  // Without create nothing is added; an unknown name gives none.
  EXPECT_EQ(nullptr, c.cache.GetFid(0, "Y", MOXMSG_STRING, 0, 99, 0, 0, 0));
  EXPECT_EQ(nullptr, c.cache.GetFid(0, "Q", MOXMSG_UINT, 0, 4, 0, 0, 0));
  EXPECT_EQ(5u, c.cache.FidCount());
  // A namesake of another type gets its own name.
  MoxCacheFid* yInt = c.cache.GetFid(0, "Y", MOXMSG_INT, 0, 4, 0, 1, 0);
  ASSERT_NE(nullptr, yInt);
  EXPECT_NE(y4->name, yInt->name);
  // GetFidByName walks every namesake, whatever its type.
  int namesakes = 0;
  for (MoxCacheFid* f = c.cache.GetFidByName(0, "Y", nullptr); f;
       f = c.cache.GetFidByName(0, "Y", f))
    ++namesakes;
  EXPECT_EQ(3, namesakes);
  EXPECT_EQ(nullptr, c.cache.GetFid(0, nullptr, MOXMSG_INT, 0, 4, 0, 1, 0));
  EXPECT_TRUE(c.cache.LastResult().family == 3 && c.cache.LastResult().code == 12);
}

TEST(CacheInsert, NewOverwriteAndEmptyImages) {
  Cache c;
  MoxMsg m;
  m.Append("A", uint32_t(1));
  MoxCacheMsg h;
  EXPECT_CACHE(1, c.cache.Insert(nullptr, &m, &h));
  EXPECT_CACHE(1, c.cache.Insert("S", &m, nullptr));
  EXPECT_CACHE(2, c.cache.Find("S", &h));
  EXPECT_CACHE(0, c.cache.Insert("S", nullptr, &h));  // an item without image
  EXPECT_EQ(0u, h.ImageLength());
  EXPECT_CACHE(5, c.cache.Find("S", &h));
  EXPECT_CACHE(5, c.cache.Insert("S", &m, &h));  // it had no image
  EXPECT_EQ("01 00 00 00 00 00 00 01", Hex(Image(h)));
  EXPECT_CACHE(4, c.cache.Insert("S", &m, &h));
  EXPECT_STREQ("S", h.Subject());
  EXPECT_EQ(1u, c.cache.ItemCount());
  IntMoxCacheMsg ref;
  EXPECT_EQ(1, c.cache.Find("S", &ref));
  EXPECT_EQ(h.Item(), ref.item);
  EXPECT_EQ(0, c.cache.Find("T", &ref));
  // The user data is zero-filled and kept across overwrites.
  std::memcpy(h.UserData(), "\x01\x02\x03\x04", 4);
  MoxMsg bigger;
  bigger.Append("A", uint32_t(2));
  bigger.Append("L", std::string(300, 'x').c_str());
  EXPECT_CACHE(4, c.cache.Insert("S", &bigger, &h));
  EXPECT_EQ(0, std::memcmp(h.UserData(), "\x01\x02\x03\x04", 4));
}

TEST(CacheInsert, AccountingCountsAllocatedBlocks) {
  Cache c(4, false);
  c.cache.SetMsgPaddingSize(10);
  ASSERT_CACHE(0, c.cache.Activate(0, nullptr));
  const uint64_t tables = c.cache.BytesAccounted();
  MoxMsg m;
  m.Append("A", uint32_t(1));  // 8 image bytes
  MoxCacheMsg h;
  ASSERT_CACHE(0, c.cache.Insert("SUBJ", &m, &h));
  EXPECT_EQ(tables + ItemBytes(4, "SUBJ", 8, 10), c.cache.BytesAccounted());
  EXPECT_EQ(ItemBytes(4, "SUBJ", 8, 10), h.Item()->allocated);
  EXPECT_EQ(ItemBytes(4, "SUBJ", 8), h.Item()->used);
  // Growth within the padding keeps the block; beyond it adds the growth.
  m.Append("B", uint32_t(2));
  ASSERT_CACHE(4, c.cache.Insert("SUBJ", &m, &h));
  EXPECT_EQ(tables + ItemBytes(4, "SUBJ", 8, 10), c.cache.BytesAccounted());
  m.Append("C", uint32_t(3));
  ASSERT_CACHE(4, c.cache.Insert("SUBJ", &m, &h));
  EXPECT_EQ(tables + ItemBytes(4, "SUBJ", 24, 10), c.cache.BytesAccounted());
  ASSERT_CACHE(0, h.Delete());
  EXPECT_EQ(tables, c.cache.BytesAccounted());
  EXPECT_EQ(0u, c.cache.ItemCount());
  EXPECT_EQ(1u, c.cache.PeakItemCount());
}

TEST(CacheInsert, LimitsRefuseWithCode12) {
  Cache c;
  MoxMsg m;
  m.Append("A", uint32_t(1));
  MoxCacheMsg h;
  c.cache.SetMaxSubjectCount(1);
  ASSERT_CACHE(0, c.cache.Insert("ONE", &m, &h));
  EXPECT_CACHE(12, c.cache.Insert("TWO", &m, &h));
  EXPECT_CACHE(4, c.cache.Insert("ONE", &m, &h));  // overwrites still work
  EXPECT_NE(std::string::npos,
            c.file.Text().find("\nUnable to insert new message since cache is\nat configured "
                               "maximum count of 1 messages.\nSubject=TWO\n"));

  c.cache.SetMaxMessageSize(7);
  EXPECT_CACHE(12, c.cache.Insert("ONE", &m, &h));
  EXPECT_NE(std::string::npos,
            c.file.Text().find("\nUnable to insert message since size (8)\nexceeds configured "
                               "maximum of 7 bytes.\nSubject=ONE\n"));
  c.cache.SetMaxMessageSize(1000);
  c.cache.SetMaxSubjectCount(10);

  const uint64_t now = c.cache.BytesAccounted();
  c.cache.SetMaxCacheSize(now + ItemBytes(4, "TWO", 8) - 1);
  EXPECT_CACHE(12, c.cache.Insert("TWO", &m, &h));
  EXPECT_EQ(nullptr, h.Item());
  EXPECT_NE(std::string::npos, c.file.Text().find("Unable to insert new message since new cache"));
  // Growing an item is checked the same way, and the failed handle released.
  MoxMsg big;
  big.Append("L", std::string(100, 'x').c_str());
  EXPECT_CACHE(12, c.cache.Insert("ONE", &big, &h));
  EXPECT_EQ(nullptr, h.Item());
  EXPECT_NE(std::string::npos, c.file.Text().find("Unable to overwrite message since new cache"));
  EXPECT_EQ(now, c.cache.BytesAccounted());
  c.cache.SetMaxCacheSize(now + ItemBytes(4, "TWO", 8));
  EXPECT_CACHE(0, c.cache.Insert("TWO", &m, &h));
}

// Records every unlink callback.
struct Calls {
  struct Call {
    std::string subject;
    void* oldData;
    void* newData;
    MoxCacheMsg* handle;
  };
  std::vector<Call> calls;
  static void Handle(char* s, void* o, void* n, MoxCacheMsg* h, void* self) {
    static_cast<Calls*>(self)->calls.push_back({s, o, n, h});
  }
  static void Closure(char* s, void* o, void* n, void* self) {
    static_cast<Calls*>(self)->calls.push_back({s, o, n, nullptr});
  }
};

// A message that needs far more room than one field: growing to it moves
// the item, since another item sits right after it.
void Big(MoxMsg& m, bool unnamedLast) {
  m.Append("A", uint32_t(1));
  m.Append("L", std::string(4000, 'x').c_str());
  if (unnamedLast) m.Append(nullptr, uint32_t(5));
}

class MovedItem : public ::testing::TestWithParam<bool> {};

TEST_P(MovedItem, SecondFormCalledOnceWithOldAndNewUserData) {
  const bool rebuildFails = GetParam();
  Cache c;
  Calls calls;
  c.cache.SetUnlinkCallback(&Calls::Handle, &calls);
  MoxMsg small, big;
  small.Append("A", uint32_t(1));
  Big(big, rebuildFails);
  MoxCacheMsg h;
  ASSERT_CACHE(0, c.cache.Insert("MOVE", &small, &h));
  ASSERT_CACHE(0, c.cache.Insert("NEIGHBOUR", &small, &h));
  ASSERT_CACHE(0, c.cache.Find("MOVE", &h));
  void* oldData = h.UserData();
  const MoxErr r = c.cache.Insert("MOVE", &big, &h);
  MoxCacheMsg now;
  c.cache.Find("MOVE", &now);
  ASSERT_NE(oldData, static_cast<void*>(now.UserData()));
  ASSERT_EQ(1u, calls.calls.size());
  EXPECT_EQ("MOVE", calls.calls[0].subject);
  EXPECT_EQ(oldData, calls.calls[0].oldData);
  EXPECT_EQ(static_cast<void*>(now.UserData()), calls.calls[0].newData);
  EXPECT_EQ(&h, calls.calls[0].handle);
  if (rebuildFails) {
    EXPECT_TRUE(r.family == 3 && r.code == 12);  // the unnamed field
    EXPECT_EQ(nullptr, h.Item());
    // The grown block holds the old image again, whole.
    EXPECT_EQ("01 00 00 00 00 00 00 01", Hex(Image(now)));
  } else {
    EXPECT_CACHE(4, r);
  }
  // The first form is called at once by the relink, with the closure.
  Calls first;
  c.cache.SetUnlinkCallback(&Calls::Closure, &first);
  MoxMsg bigger;
  bigger.Append("L", std::string(9000, 'y').c_str());
  oldData = now.UserData();
  ASSERT_CACHE(4, c.cache.Insert("MOVE", &bigger, &h));
  ASSERT_EQ(1u, first.calls.size());
  EXPECT_EQ(oldData, first.calls[0].oldData);
  EXPECT_EQ(static_cast<void*>(h.UserData()), first.calls[0].newData);
  EXPECT_EQ(1u, calls.calls.size());
  EXPECT_CACHE(0, c.cache.Find("NEIGHBOUR", &h));
}

INSTANTIATE_TEST_SUITE_P(Rebuild, MovedItem, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? std::string("Fails") : std::string("Succeeds");
                         });

TEST(CacheInsert, FailedNewItemIsFreed) {
  Cache c;
  const uint64_t before = c.cache.BytesAccounted();
  MoxMsg m;
  m.Append("A", uint32_t(1));
  m.Append(nullptr, uint32_t(2));
  MoxCacheMsg h;
  const MoxErr r = c.cache.Insert("S", &m, &h);
  EXPECT_TRUE(r.family == 3 && r.code == 12);
  EXPECT_EQ(before, c.cache.BytesAccounted());
  EXPECT_EQ(0u, c.cache.ItemCount());
  EXPECT_CACHE(2, c.cache.Find("S", &h));
}

TEST(CacheInsert, NestingDeeperThanTheMessageLimitIsRefused) {
  Cache c;
  MoxMsg level;
  level.Append("V", uint32_t(1));
  for (int i = 0; i < 300; ++i) {
    MoxMsg outer;
    outer.Append("N", &level);
    level.Copy(&outer);
  }
  MoxCacheMsg h;
  EXPECT_CACHE(1, c.cache.Insert("DEEP", &level, &h));
  EXPECT_NE(std::string::npos, c.file.Text().find("Message nests deeper than 256 levels."));
  EXPECT_EQ(0u, c.cache.ItemCount());
  c.cache.PackSizeMoxMsg(&level);
  EXPECT_CACHE(1, c.cache.LastResult());
}

TEST(CacheInsert, FieldLimitEndsTheLayout) {
  Cache c(4, false);
  cachetest::RoomForAllFields(c.cache);
  ASSERT_CACHE(0, c.cache.Activate(0, nullptr));
  // 65536 one-byte UINT fields F0, F1, ... packed by hand (appending them one
  // by one would take seconds).
  std::vector<unsigned char> wire =
      cachetest::OneByteFields(cachetest::Numbered("F", moxcache::kMaxFids));
  MoxMsg m;
  ASSERT_EQ(0, m.UnPack(wire.data(), static_cast<uint32_t>(wire.size())).code);
  MoxCacheMsg h;
  EXPECT_CACHE(12, c.cache.Insert("MANY", &m, &h));
  EXPECT_NE(std::string::npos,
            c.file.Text().find("\nUnable to insert new fid into MoxCacheFid array\nexceed "
                               "system maximum of 65536 FIDs.\nSubject=MANY\n"));
  // The fields the refused message made are given back: the table takes
  // new fields again.
  EXPECT_EQ(1u, c.cache.FidCount());
  MoxMsg bid;
  bid.Append("BID", 1.5);
  EXPECT_CACHE(0, c.cache.Insert("BID", &bid, &h));
}

}  // namespace
