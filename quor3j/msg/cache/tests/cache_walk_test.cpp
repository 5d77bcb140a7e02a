// Walking the items, deleting inside a walk, light references, unlinking and
// handle copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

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

// One chain (a single bucket) of five items; on the first item a walk
// comes to, something takes away or moves the item the walk goes to next.
struct ChainWalk {
  ChainWalk() : c(4, false) {
    c.cache.SetMsgsHashSize(1);
    EXPECT_CACHE(0, c.cache.Activate(0, nullptr));
    MoxMsg m;
    m.Append("A", uint32_t(1));
    MoxCacheMsg h;
    for (const char* s : {"K0", "K1", "K2", "K3", "K4"}) EXPECT_CACHE(0, c.cache.Insert(s, &m, &h));
  }
  MoxErr Remove(const std::string& subject) {
    MoxCacheMsg h;
    const MoxErr found = c.cache.Find(subject.c_str(), &h);
    return found.code == 0 ? h.Delete() : found;
  }
  MoxErr Grow(const std::string& subject) {
    MoxMsg big;
    big.Append("B", std::string(8000, 'b').c_str());
    MoxCacheMsg h;
    return c.cache.Insert(subject.c_str(), &big, &h);
  }
  // Deletes the walk's item through a copy, so the walk goes on; its unlink
  // callback runs then, if given.
  void DeleteCurrent(MoxCacheMsg& walk, void (*then)(ChainWalk&) = nullptr) {
    onUnlink = then;
    armed = then != nullptr;
    MoxCacheMsg victim;
    ASSERT_CACHE(0, victim.Copy(&walk));
    ASSERT_CACHE(0, victim.Delete());
  }
  std::vector<std::string> Left() {
    std::vector<std::string> left;
    MoxCacheMsg h;
    for (const char* s : {"K0", "K1", "K2", "K3", "K4"})
      if (c.cache.Find(s, &h).code == 0) left.push_back(s);
    return left;
  }
  // The unlink callback runs onUnlink once, on its first call after arming.
  static void Unlinked(char*, void*, void*, void* closure) {
    ChainWalk* w = static_cast<ChainWalk*>(closure);
    if (!w->armed) return;
    w->armed = false;
    w->onUnlink(*w);
  }
  Cache c;
  std::string first, next;  // the walk's first item and its next
  bool armed = false;
  void (*onUnlink)(ChainWalk&) = nullptr;
};

struct WalkChange {
  const char* name;
  void (*act)(ChainWalk& w, MoxCacheMsg& walk);
};

const WalkChange kWalkChanges[] = {
    {"next deleted directly",
     [](ChainWalk& w, MoxCacheMsg&) { EXPECT_CACHE(0, w.Remove(w.next)); }},
    {"next deleted by the unlink callback of deleting the current item",
     [](ChainWalk& w, MoxCacheMsg& walk) {
       w.DeleteCurrent(walk, [](ChainWalk& x) { EXPECT_CACHE(0, x.Remove(x.next)); });
     }},
    {"every other item deleted by the unlink callback",
     [](ChainWalk& w, MoxCacheMsg& walk) {
       w.DeleteCurrent(walk, [](ChainWalk& x) {
         for (const char* s : {"K0", "K1", "K2", "K3", "K4"})
           if (s != x.first) EXPECT_CACHE(0, x.Remove(s));
       });
     }},
    {"next overwritten with a larger image, which moves it",
     [](ChainWalk& w, MoxCacheMsg&) { EXPECT_CACHE(4, w.Grow(w.next)); }},
    {"next moved by the unlink callback of deleting the current item",
     [](ChainWalk& w, MoxCacheMsg& walk) {
       w.DeleteCurrent(walk, [](ChainWalk& x) { EXPECT_CACHE(4, x.Grow(x.next)); });
     }},
    {"current deleted, then next",
     [](ChainWalk& w, MoxCacheMsg& walk) {
       w.DeleteCurrent(walk);
       EXPECT_CACHE(0, w.Remove(w.next));
     }},
    {"next unlinked, then a copy of the walk dropped and the next's next deleted",
     [](ChainWalk& w, MoxCacheMsg& walk) {
       MoxCacheMsg h;
       ASSERT_CACHE(0, w.c.cache.Find(w.next.c_str(), &h));
       ASSERT_CACHE(0, h.Unlink());
       {
         MoxCacheMsg dropped;
         ASSERT_CACHE(0, dropped.Copy(&walk));
       }
       MoxCacheMsg after;
       ASSERT_CACHE(0, after.Copy(&walk));
       ASSERT_CACHE(0, after.Next());
       const std::string third = after.Subject();
       ASSERT_CACHE(0, h.Delete());
       EXPECT_CACHE(0, w.Remove(third));
     }},
};

// The walk, and a copy of it made on the first item, visit each item that
// stays once and none that went; nothing reads a freed item.
TEST(CacheWalkChanges, VisitWhatStaysOnce) {
  for (const WalkChange& row : kWalkChanges) {
    SCOPED_TRACE(row.name);
    ChainWalk w;
    ASSERT_CACHE(0, w.c.cache.SetUnlinkCallback(&ChainWalk::Unlinked, &w));
    MoxCacheMsg walk, follower;
    std::vector<std::string> seen, followed;
    MoxErr r = walk.First(&w.c.cache);
    for (; r.code == 0; r = walk.Next()) {
      seen.push_back(walk.Subject());
      if (seen.size() > 1) continue;
      w.first = walk.Subject();
      ASSERT_NE(nullptr, walk.Item()->next);
      w.next = walk.Item()->next->UserData() + 4;
      ASSERT_CACHE(0, follower.Copy(&walk));
      row.act(w, walk);
    }
    EXPECT_CACHE(7, r);
    // The copy walks the rest of the one chain.
    for (r = follower.Next(); r.code == 0; r = follower.Next())
      followed.push_back(follower.Subject());
    EXPECT_CACHE(7, r);

    std::vector<std::string> expected = w.Left();
    expected.erase(std::remove(expected.begin(), expected.end(), w.first), expected.end());
    std::sort(followed.begin(), followed.end());
    EXPECT_EQ(expected, followed);
    expected.push_back(w.first);
    std::sort(expected.begin(), expected.end());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(expected, seen);
  }
}

// An unlinked item is out of its chain: a handle bound to it again later
// goes nowhere from it, whatever has since left the chain.
TEST(CacheWalkChanges, AnUnlinkedItemLeadsNowhere) {
  ChainWalk w;
  MoxCacheMsg unlinked, again;
  ASSERT_CACHE(0, w.c.cache.Find("K3", &unlinked));
  ASSERT_NE(nullptr, unlinked.Item()->next);
  const std::string after = unlinked.Item()->next->UserData() + 4;
  ASSERT_CACHE(0, unlinked.Unlink());
  ASSERT_CACHE(0, w.Remove(after));
  IntMoxCacheMsg ref;
  ASSERT_CACHE(0, unlinked.SetIntMoxCacheMsg(&ref));
  ASSERT_CACHE(0, ref.setCacheMsg(&again));
  EXPECT_CACHE(7, again.Next());
  ASSERT_CACHE(0, unlinked.Delete());
}

// A walk stepped while an item's callback runs passes over that item, never
// binding it, and goes on: the step inside the callback comes to the item
// after it (or ends the walk), and the rest of the walk visits every other
// item once, whether the item is next in its chain or heads a later bucket.
TEST(CacheWalkChanges, AStepDuringAnItemsCallbackPassesOverIt) {
  struct Run {
    Cache c{4, false};
    MoxCacheMsg walk;
    std::vector<std::string> inCallback;
    static void Moved(char* subject, void*, void* newData, void* self) {
      Run* r = static_cast<Run*>(self);
      if (!newData || std::string(subject) != "S" || !r->inCallback.empty()) return;
      const int code = r->walk.Next().code;
      r->inCallback.push_back(code == 0 ? std::string(r->walk.Subject()) : std::to_string(code));
    }
  };
  struct Row {
    uint32_t buckets;
    std::vector<const char*> inserted;  // a bucket's chain holds them newest first
  };
  const Row rows[] = {{1, {"X0", "S", "X1"}},  // S next in its chain, an item after it
                      {1, {"S", "X0"}},        // S last
                      {101, {"S", "X0", "X1", "X2", "X3", "X4", "X5", "X6"}}};  // bucket heads
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.buckets) + " buckets, " + std::to_string(row.inserted.size()) +
                 " items");
    Run r;
    r.c.cache.SetMsgsHashSize(row.buckets);
    ASSERT_CACHE(0, r.c.cache.Activate(0, nullptr));
    MoxMsg m;
    m.Append("A", uint32_t(1));
    MoxCacheMsg h;
    for (const char* s : row.inserted) ASSERT_CACHE(0, r.c.cache.Insert(s, &m, &h));
    std::vector<std::string> order;
    MoxCacheMsg probe;
    for (MoxErr e = probe.First(&r.c.cache); e.code == 0; e = probe.Next())
      order.push_back(probe.Subject());
    const size_t at = std::find(order.begin(), order.end(), "S") - order.begin();
    ASSERT_GT(at, 0u) << "no item comes before S";
    ASSERT_CACHE(0, r.walk.First(&r.c.cache));
    while (std::string(r.walk.Subject()) != order[at - 1]) ASSERT_CACHE(0, r.walk.Next());
    r.c.cache.SetUnlinkCallback(&Run::Moved, &r);
    MoxMsg big;
    big.Append("B", std::string(8000, 'b').c_str());
    ASSERT_CACHE(4, r.c.cache.Insert("S", &big, &h));
    const std::string after = at + 1 < order.size() ? order[at + 1] : "7";
    EXPECT_EQ(std::vector<std::string>{after}, r.inCallback);
    std::vector<std::string> rest;
    if (after != "7") {
      rest.push_back(r.walk.Subject());
      MoxErr e = r.walk.Next();
      for (; e.code == 0; e = r.walk.Next()) rest.push_back(r.walk.Subject());
      EXPECT_CACHE(7, e);
    }
    EXPECT_EQ(std::vector<std::string>(order.begin() + at + 1, order.end()), rest);
  }
}

// Handles kept after their cache is destroyed, in each state a handle can
// hold a cache in: the cache releases them, so each can then be walked on
// (answering 1), reused, copied into and used with another cache's Find and
// Insert without reading the cache that went.
TEST(CacheHandlesOutliveTheCache, AreReleasedWithIt) {
  struct Kind {
    const char* name;
    std::function<void(MoxCache&, MoxCacheMsg&, MoxCacheMsg&)> bind;  // (cache, handle, helper)
  };
  const Kind kinds[] = {
      {"found", [](MoxCache& c, MoxCacheMsg& h, MoxCacheMsg&) { ASSERT_CACHE(0, c.Find("K.1", &h)); }},
      {"walking", [](MoxCache& c, MoxCacheMsg& h, MoxCacheMsg&) { ASSERT_CACHE(0, h.First(&c)); }},
      {"walked to its last item",
       [](MoxCache& c, MoxCacheMsg& h, MoxCacheMsg&) {
         ASSERT_CACHE(0, h.First(&c));
         MoxCacheMsg ahead;
         ASSERT_CACHE(0, ahead.First(&c));
         while (ahead.Next().code == 0) ASSERT_CACHE(0, h.Next());
       }},
      {"copied",
       [](MoxCache& c, MoxCacheMsg& h, MoxCacheMsg& helper) {
         ASSERT_CACHE(0, helper.First(&c));
         ASSERT_CACHE(0, h.Copy(&helper));
       }},
      {"referenced",
       [](MoxCache& c, MoxCacheMsg& h, MoxCacheMsg&) {
         IntMoxCacheMsg ref;
         ASSERT_EQ(1, c.Find("K.2", &ref));
         ASSERT_CACHE(0, ref.setCacheMsg(&h));
       }},
      {"inserted",
       [](MoxCache& c, MoxCacheMsg& h, MoxCacheMsg&) {
         MoxMsg m;
         m.Append("B", uint32_t(2));
         ASSERT_CACHE(0, c.Insert("K.9", &m, &h));
       }},
  };
  const std::vector<std::string> uses = {"next", "reuse", "copy", "find", "insert"};
  for (const Kind& k : kinds) {
    for (const std::string& use : uses) {
      SCOPED_TRACE(std::string(k.name) + ", then " + use);
      auto old = std::make_unique<Cache>();
      MoxMsg m;
      m.Append("A", uint32_t(1));
      MoxCacheMsg insert;
      for (const char* s : {"K.1", "K.2", "K.3", ""}) ASSERT_CACHE(0, old->cache.Insert(s, &m, &insert));
      insert.ReUse();
      auto h = std::make_unique<MoxCacheMsg>();
      MoxCacheMsg helper;
      ASSERT_NO_FATAL_FAILURE(k.bind(old->cache, *h, helper));
      ASSERT_EQ(&old->cache, h->Cache());
      old.reset();
      EXPECT_EQ(nullptr, h->Cache());
      EXPECT_EQ(nullptr, h->Item());
      EXPECT_EQ(nullptr, helper.Cache());

      Cache fresh;
      MoxCacheMsg other;
      ASSERT_CACHE(0, fresh.cache.Insert("K.1", &m, &other));
      if (use == "next") EXPECT_CACHE(1, h->Next());
      if (use == "reuse") h->ReUse();
      if (use == "copy") ASSERT_CACHE(0, h->Copy(&other));
      if (use == "find") ASSERT_CACHE(0, fresh.cache.Find("K.1", h.get()));
      if (use == "insert") ASSERT_CACHE(4, fresh.cache.Insert("K.1", &m, h.get()));
      if (use == "copy" || use == "find" || use == "insert") {
        EXPECT_EQ(&fresh.cache, h->Cache());
        EXPECT_EQ(other.Item(), h->Item());
      }
      // A handle that goes before its cache leaves it whole.
      h.reset();
      MoxCacheMsg again;
      EXPECT_CACHE(0, fresh.cache.Find("K.1", &again));
    }
  }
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
