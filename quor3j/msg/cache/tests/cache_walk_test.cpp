// Walking the items, deleting inside a walk, light references, unlinking and
// handle copies.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/tests/cache_helpers.h"

using cachetest::Cache;
using cachetest::ItemBytes;

namespace {

class CacheWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    MoxMsg m;
    m.Append("A", uint32_t(1));
    MoxCacheMsg h;
    for (int i = 0; i < 40; ++i) {
      std::string s = "SUBJ." + std::to_string(i);
      ASSERT_CACHE(0, c.cache.Insert(s.c_str(), &m, &h));
      subjects.insert(s);
    }
  }
  Cache c;
  std::set<std::string> subjects;
};

TEST_F(CacheWalk, VisitsEveryItemOnceThenEnds) {
  std::set<std::string> seen;
  MoxCacheMsg h;
  MoxErr r = h.First(&c.cache);
  for (; r.code == 0; r = h.Next()) {
    EXPECT_TRUE(seen.insert(h.Subject()).second);
    EXPECT_EQ(c.cache.MsgsBucket(h.Subject()), h.BucketIndex());
  }
  EXPECT_CACHE(7, r);
  EXPECT_EQ(subjects, seen);
  EXPECT_CACHE(1, h.Next());
}

TEST_F(CacheWalk, BucketRanges) {
  MoxCacheMsg h;
  EXPECT_CACHE(2, h.First(&c.cache, 10, 5));
  EXPECT_CACHE(1, h.First(&c.cache, 102, 200));
  // A range ending below the bucket count: First finds nothing there with 2,
  // a walk through it ends with 7.
  uint32_t firstBucket = 101;
  for (const std::string& s : subjects)
    firstBucket = std::min(firstBucket, c.cache.MsgsBucket(s.c_str()));
  EXPECT_CACHE(2, h.First(&c.cache, 0, firstBucket));
  ASSERT_CACHE(0, h.First(&c.cache, 0, firstBucket + 1));
  MoxErr r = h.Next();
  while (r.code == 0) {
    EXPECT_EQ(firstBucket, h.BucketIndex());
    r = h.Next();
  }
  EXPECT_CACHE(7, r);
}

TEST_F(CacheWalk, DeleteInsideAWalk) {
  std::set<std::string> seen;
  const uint64_t before = c.cache.BytesAccounted();
  MoxCacheMsg walk, victim;
  uint64_t freed = 0;
  for (MoxErr r = walk.First(&c.cache); r.code == 0; r = walk.Next()) {
    seen.insert(walk.Subject());
    // Delete every other item through a copy; the walk goes on.
    if (seen.size() % 2 == 0) {
      ASSERT_CACHE(0, victim.Copy(&walk));
      freed += victim.Item()->allocated;
      EXPECT_EQ(ItemBytes(4, victim.Subject(), 8), victim.Item()->allocated);
      ASSERT_CACHE(0, victim.Delete());
      EXPECT_EQ(nullptr, victim.Item());
    }
  }
  EXPECT_EQ(subjects, seen);
  EXPECT_EQ(20u, c.cache.ItemCount());
  EXPECT_EQ(before - freed, c.cache.BytesAccounted());
  // Deleting the item the walking handle is bound to ends the walk.
  ASSERT_CACHE(0, walk.First(&c.cache));
  ASSERT_CACHE(0, walk.Delete());
  EXPECT_CACHE(1, walk.Next());
  EXPECT_CACHE(1, walk.Delete());
}

void CountDeletes(char* subject, void* oldData, void* newData, void* closure) {
  EXPECT_NE(nullptr, subject);
  EXPECT_NE(nullptr, oldData);
  EXPECT_EQ(nullptr, newData);
  ++*static_cast<int*>(closure);
}

TEST_F(CacheWalk, UnlinkAndDeleteCallTheCallback) {
  int calls = 0;
  c.cache.SetUnlinkCallback(&CountDeletes, &calls);
  MoxCacheMsg h;
  ASSERT_CACHE(0, c.cache.Find("SUBJ.3", &h));
  ASSERT_CACHE(0, h.Unlink());
  MoxCacheMsg other;
  EXPECT_CACHE(2, c.cache.Find("SUBJ.3", &other));
  EXPECT_EQ(40u, c.cache.ItemCount());
  ASSERT_CACHE(0, h.Delete());  // the unlinked item stays the handle's to free
  EXPECT_EQ(39u, c.cache.ItemCount());
  ASSERT_CACHE(0, c.cache.Find("SUBJ.4", &h));
  ASSERT_CACHE(0, h.Delete());
  EXPECT_EQ(3, calls);
}

TEST_F(CacheWalk, LightReferencesAndCopies) {
  MoxCacheMsg h, back;
  ASSERT_CACHE(0, c.cache.Find("SUBJ.7", &h));
  IntMoxCacheMsg ref;
  ASSERT_CACHE(0, h.SetIntMoxCacheMsg(&ref));
  EXPECT_EQ(h.Item(), ref.item);
  EXPECT_EQ(&c.cache, ref.cache);
  ASSERT_CACHE(0, ref.setCacheMsg(&back));
  EXPECT_EQ(h.Item(), back.Item());
  EXPECT_EQ(h.Image(), back.Image());
  EXPECT_EQ(h.ImageLength(), back.ImageLength());
  EXPECT_EQ(h.BucketIndex(), back.BucketIndex());
  EXPECT_CACHE(1, back.Copy(nullptr));
  IntMoxCacheMsg empty;
  EXPECT_CACHE(1, empty.setCacheMsg(&back));
  EXPECT_EQ(nullptr, back.Item());

  MoxCacheMsg copy;
  ASSERT_CACHE(0, copy.Copy(&h));
  EXPECT_EQ(h.Subject(), copy.Subject());
  EXPECT_EQ(4, copy.Format());
  copy.ReUse();
  EXPECT_EQ(6, copy.Format());
  EXPECT_EQ(nullptr, copy.Item());
}

TEST(CacheNestedHandle, CoversTheNestedSlots) {
  Cache c;
  MoxMsg inner, outer;
  inner.Append("B", uint32_t(7));
  outer.Append("N", &inner);
  MoxCacheMsg h;
  ASSERT_CACHE(0, c.cache.Insert("S", &outer, &h));
  MoxCacheFid* n = c.cache.FidAt(1);
  ASSERT_NE(nullptr, n);
  EXPECT_EQ(4u + 8u, n->size);  // size word + B's slot
  MoxCacheMsg nested(&h, n, h.Image() + 8);
  EXPECT_EQ(0, nested.LastResult().code);
  EXPECT_EQ(&h, nested.Parent());
  EXPECT_EQ(8u, nested.ImageLength());
  EXPECT_EQ(6, nested.Format());
  EXPECT_STREQ("S", nested.Subject());
}

}  // namespace
