// Refreshing an item already cached: a refresh that fails leaves the item as
// it was, and the cache fields of native images are given back when no item
// names them, so the field table holds what the items hold now.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msg/MoxMsg.h"
#include "msg/MoxPelkDict.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCacheView.h"
#include "msg/cache/tests/cache_file_helpers.h"
#include "msg/cache/tests/cache_helpers.h"

namespace {

using filetest::DictCache;
using filetest::Extracted;

// A native message read from wire bytes kept for the test's life.
void FromWire(MoxMsg& m, const std::vector<unsigned char>& wire) {
  unsigned char* bytes = filetest::Kept(std::string(wire.begin(), wire.end()));
  ASSERT_EQ(0, m.UnPack(bytes, static_cast<uint32_t>(wire.size())).code);
}

void Headline(MoxMsg& m, uint32_t a, const char* headline, uint32_t z) {
  m.Append("A", a);
  m.Append("HEADLINE", headline);
  m.Append("Z", z);
}

// The test Pelkline dictionary without TEXT (id 3): the cache's own, so
// that messages read with the full one hold a field it does not know.
const MoxPelkDict& WithoutText() {
  static MoxMsg_pelk table[5];
  static MoxPelkDict* dict = filetest::NewPelkDict(table, false);
  return *dict;
}

struct RefreshCase {
  const char* name;
  void (*image)(MoxMsg&);
  void (*refresh)(MoxMsg&);  // fails after some of its fields were laid out
  int family, code;
  void (*update)(MoxMsg&);
  bool pelkWithoutText;  // the cache's Pelkline dictionary lacks TEXT
};
void PrintTo(const RefreshCase& c, std::ostream* os) { *os << c.name; }

class FailedRefresh : public ::testing::TestWithParam<RefreshCase> {};

// After the failure the item is whole as before; an update and an extraction
// then give what a twin item that never saw the refresh gives.
TEST_P(FailedRefresh, LeavesTheOldImageWhole) {
  const RefreshCase& k = GetParam();
  DictCache c(4, false, false);
  cachetest::RoomForAllFields(c.cache);
  if (k.pelkWithoutText) c.cache.SetPelkDictionary(&WithoutText());
  ASSERT_CACHE(0, c.cache.Activate(0, &c.records));
  MoxMsg image, twinImage, refresh, update, twinUpdate;
  k.image(image);
  k.image(twinImage);
  k.refresh(refresh);
  k.update(update);
  k.update(twinUpdate);
  MoxCacheMsg h;
  ASSERT_CACHE(0, c.cache.Insert("ITEM", &image, &h));
  const std::string before = Extracted(c.cache, "ITEM");
  const uint32_t fields = c.cache.FidCount();

  const MoxErr r = c.cache.Insert("ITEM", &refresh, &h);
  EXPECT_TRUE(r.family == k.family && r.code == k.code) << r.family << "/" << r.code;
  EXPECT_EQ(before, Extracted(c.cache, "ITEM"));
  EXPECT_EQ(fields, c.cache.FidCount());

  ASSERT_CACHE(0, c.cache.Insert("TWIN", &twinImage, &h));
  ASSERT_CACHE(0, c.cache.Find("ITEM", &h));
  EXPECT_CACHE(0, h.Update(&update, nullptr));
  ASSERT_CACHE(0, c.cache.Find("TWIN", &h));
  EXPECT_CACHE(0, h.Update(&twinUpdate, nullptr));
  const std::string twin = Extracted(c.cache, "TWIN");
  EXPECT_EQ(twin, Extracted(c.cache, "ITEM"));
  EXPECT_NE(before, twin);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedRefresh,
    ::testing::Values(
        RefreshCase{"FieldWithoutAName", [](MoxMsg& m) { Headline(m, 7, "old", 9); },
                    [](MoxMsg& m) {
                      m.Append("A", uint32_t(8));
                      m.Append(nullptr, uint32_t(5));
                    },
                    3, 12, [](MoxMsg& m) { m.Append("Z", uint32_t(10)); }, false},
        RefreshCase{"FullFieldTable", [](MoxMsg& m) { Headline(m, 7, "old", 9); },
                    [](MoxMsg& m) {
                      std::vector<std::string> names = cachetest::Numbered("F", moxcache::kMaxFids);
                      names.insert(names.begin(), "A");
                      FromWire(m, cachetest::OneByteFields(names));
                    },
                    5, 12, [](MoxMsg& m) { m.Append("A", uint32_t(11)); }, false},
        RefreshCase{"KFormFieldIdUnknown", [](MoxMsg& m) { filetest::KFormQuote(m, 9, "OLD"); },
                    [](MoxMsg& m) { filetest::KFormQuote(m, 7, "NEWNAME", 3); }, 5, 6,
                    [](MoxMsg& m) { filetest::KFormQuote(m, 4, "UPD"); }, false},
        RefreshCase{"PelklineFieldIdUnknown",
                    [](MoxMsg& m) { filetest::PelkImage(m, 0, "^1|5^2|1.5"); },
                    [](MoxMsg& m) { filetest::PelkImage(m, 0, "^1|6^2|2.5^3|x"); }, 5, 6,
                    [](MoxMsg& m) { filetest::PelkImage(m, 0, "^1|7"); }, true}),
    [](const ::testing::TestParamInfo<RefreshCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

using cachetest::Cache;

// One item whose text field takes a new length at every refresh, next to
// an item holding most of what the field table can hold: the fields of the
// lengths no item holds any longer are given back, so the table neither
// fills nor grows, and a new item with a new field shape is taken. A view
// keeps the field it names through all of it.
TEST(FieldTable, HoldsWhatTheItemsHoldNow) {
  Cache c(4, false);
  cachetest::RoomForAllFields(c.cache);
  ASSERT_CACHE(0, c.cache.Activate(0, nullptr));
  constexpr uint32_t kHeld = moxcache::kMaxFids - 1500;
  MoxMsg many;
  FromWire(many, cachetest::OneByteFields(cachetest::Numbered("F", kHeld)));
  MoxCacheMsg h;
  ASSERT_CACHE(0, c.cache.Insert("MANY", &many, &h));

  const std::string text(3000, 'x');
  MoxMsg first;
  first.Append("TEXT", MOXMSG_STRING, 3, text.data());
  first.Append("SIZE", uint32_t(3));
  ASSERT_CACHE(0, c.cache.Insert("ITEM", &first, &h));
  MoxMsg named;
  named.Append("TEXT", "");
  MoxCacheView view;
  ASSERT_CACHE(0, view.FromMoxMsg(&c.cache, &named));
  ASSERT_EQ(1u, view.count);
  const MoxCacheFid viewed = *c.cache.FidAt(view.entries[0].fid);

  uint32_t largestTable = 0;
  for (uint32_t length = 4; length <= text.size(); ++length) {
    MoxMsg m;
    m.Append("TEXT", MOXMSG_STRING, length, text.data());
    m.Append("SIZE", length);
    const MoxErr r = c.cache.Insert("ITEM", &m, &h);
    if (r.code != 4) {
      ADD_FAILURE() << "refresh with length " << length << ": " << r.family << "/" << r.code;
      break;
    }
    if (c.cache.FidCount() > largestTable) largestTable = c.cache.FidCount();
  }
  // Field 0, MANY's fields, the viewed TEXT, SIZE, and the old and new TEXT
  // while a refresh is laid out.
  EXPECT_LE(largestTable, 1 + kHeld + 4);

  MoxMsg gone, bid;
  gone.Append("GONE", uint32_t(1));
  bid.Append("BID", 1.5);
  ASSERT_CACHE(0, c.cache.Insert("GONE", &gone, &h));
  const uint32_t goneField = c.cache.FidIndex(c.cache.GetFidByName(0, "GONE", nullptr));
  EXPECT_CACHE(0, c.cache.Insert("NEW", &bid, &h));
  const MoxCacheFid* still = c.cache.FidAt(view.entries[0].fid);
  ASSERT_NE(nullptr, still);
  EXPECT_EQ(viewed.size, still->size);
  EXPECT_EQ(viewed.name, still->name);
  EXPECT_STREQ("TEXT", c.cache.Name(view.entries[0].name));

  // A deleted item's field leaves an empty entry inside the table; the
  // database file carries it and a restored cache reuses it.
  ASSERT_CACHE(0, c.cache.Find("GONE", &h));
  ASSERT_CACHE(0, h.Delete());
  ASSERT_LT(goneField, c.cache.FidCount());
  EXPECT_EQ(0u, c.cache.FidAt(goneField)->size);
  filetest::MemFile file(filetest::Written(c.cache));
  Cache r(4, false);
  r.cache.SetFidsHashSize(100003);
  ASSERT_CACHE(0, r.cache.Activate(1, nullptr));
  char err[MoxCache::kErrTextSize] = "";
  ASSERT_CACHE(0, r.cache.Read(file.fd(), err)) << err;
  for (const char* subject : {"ITEM", "NEW"})
    EXPECT_EQ(Extracted(c.cache, subject), Extracted(r.cache, subject)) << subject;
  ASSERT_CACHE(0, r.cache.Insert("GONE", &gone, &h));
  EXPECT_EQ(goneField, r.cache.FidIndex(r.cache.GetFidByName(0, "GONE", nullptr)));
  MoxMsg longer;
  longer.Append("TEXT", MOXMSG_STRING, 5, text.data());
  longer.Append("SIZE", uint32_t(5));
  EXPECT_CACHE(4, r.cache.Insert("ITEM", &longer, &h));
}

}  // namespace
