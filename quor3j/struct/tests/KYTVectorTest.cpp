/*
 * Checks the pointer vector, the iterators over an indexable store and the linear search table.
 * The stored pointers are small integers cast to void*, which are compared but never dereferenced,
 * so no test has to own an element. Vectors and iterator walks are turned into integer vectors,
 * where 0 stands for a null entry. The table tests also read its public head, tail, count and
 * cursor directly.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "struct/KYTGenericPointerVector.h"
#include "struct/KYTIndexable.h"
#include "struct/KYTLinSrchTbl.h"

namespace {

void* P(intptr_t i) { return reinterpret_cast<void*>(i); }

std::vector<intptr_t> elements(const KYTGenericPointerVector& v) {
  std::vector<intptr_t> out;
  for (int i = 0; i < v.size; ++i) out.push_back(reinterpret_cast<intptr_t>(v[i]));
  return out;
}

// Elements run from 1 to n, never 0, so any 0 in a result is a slot that was nulled.
KYTGenericPointerVector numbered(int n) {
  KYTGenericPointerVector v(n);
  for (int i = 0; i < n; ++i) v[i] = P(i + 1);
  return v;
}

TEST(KYTGenericPointerVector, Resize) {
  KYTGenericPointerVector v = numbered(10);
  v.resize(15);
  EXPECT_EQ((std::vector<intptr_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, 0, 0, 0}), elements(v));
  // A smaller request leaves the size at 15. Growing to 20 does change it, and the missing 3 shows
  // that, unlike resize, grow drops the old elements.
  v.resize(5);
  EXPECT_EQ(15, v.size) << "never shrinks";
  v.grow(3);
  EXPECT_EQ(15, v.size);
  v.grow(20);
  EXPECT_EQ(20, v.size);
  EXPECT_EQ(0, v.occurrences(P(3))) << "grow keeps nothing";
}

TEST(KYTGenericPointerVector, CopyAndAssign) {
  KYTGenericPointerVector big = numbered(6);
  big.copy(numbered(3));
  EXPECT_EQ((std::vector<intptr_t>{1, 2, 3, 0, 0, 0}), elements(big))
      << "elements beyond a smaller source are nulled, not read past it";

  KYTGenericPointerVector small = numbered(2);
  small.copy(numbered(4));
  EXPECT_EQ((std::vector<intptr_t>{1, 2, 3, 4}), elements(small));

  KYTGenericPointerVector v = numbered(3);
  KYTGenericPointerVector& alias = v;
  // Source and target are one object here, so a copy that freed or nulled its target first would
  // lose 1, 2, 3.
  v = alias;
  EXPECT_EQ((std::vector<intptr_t>{1, 2, 3}), elements(v)) << "assignment to itself keeps the elements";
  v.copy(alias);
  EXPECT_EQ((std::vector<intptr_t>{1, 2, 3}), elements(v));

  KYTGenericPointerVector w(1);
  w = numbered(4);
  EXPECT_EQ((std::vector<intptr_t>{1, 2, 3, 4}), elements(w));
  EXPECT_TRUE(w == numbered(4));
  // Vectors of different size are unequal even when they begin alike; below, one changed element
  // is enough.
  EXPECT_FALSE(w == numbered(3));
  w[3] = P(9);
  EXPECT_FALSE(w == numbered(4));
}

TEST(KYTGenericPointerVector, SearchAndInitialize) {
  KYTGenericPointerVector v(4);
  EXPECT_EQ(4, v.occurrences(nullptr));
  v.Initialize(P(7));
  EXPECT_EQ(4, v.occurrences(P(7)));
  v[2] = P(8);
  EXPECT_TRUE(v.has(P(8)));
  EXPECT_FALSE(v.has(P(9)));
  KYTGenericPointerVector none(-3);
  EXPECT_EQ(0, none.size);
}

// A store over a vector, as the notifier's client tables are.
class Store : public KYTIndexableStore {
 public:
  explicit Store(std::vector<intptr_t> e) : e_(std::move(e)) {}
  // Counts only the non-null entries, while upper is the last index. For 0, A, 0, B the count is 2
  // but the walk must reach index 3.
  int count() const override {
    int n = 0;
    for (intptr_t x : e_) n += x != 0;
    return n;
  }
  int lower() const override { return 0; }
  int upper() const override { return static_cast<int>(e_.size()) - 1; }
  void* operator()(int i) const override { return P(e_[static_cast<size_t>(i)]); }

 private:
  std::vector<intptr_t> e_;
};

std::vector<intptr_t> walkForth(KYTIndexableIterator& it) {
  std::vector<intptr_t> out;
  for (it.start(); !it.off(); it.forth()) out.push_back(reinterpret_cast<intptr_t>(it.item()));
  return out;
}

std::vector<intptr_t> walkBack(KYTIndexableIterator& it) {
  std::vector<intptr_t> out;
  for (it.finish(); !it.off(); it.back()) out.push_back(reinterpret_cast<intptr_t>(it.item()));
  return out;
}

TEST(KYTIndexableIterator, SparseSkipsNulls) {
  Store s({0, 0xA, 0, 0xB});
  KYTSparseIndexableIterator sparse(s);
  // Before any walk the index is one below the lower bound of 0, so it stands on no entry.
  EXPECT_EQ(-1, sparse.index);
  EXPECT_EQ((std::vector<intptr_t>{0xA, 0xB}), walkForth(sparse));
  EXPECT_TRUE(sparse.offRight());
  EXPECT_EQ((std::vector<intptr_t>{0xB, 0xA}), walkBack(sparse));
  EXPECT_TRUE(sparse.offLeft());
  EXPECT_EQ(2, sparse.count());

  KYTIndexableIterator every(s);
  EXPECT_EQ((std::vector<intptr_t>{0, 0xA, 0, 0xB}), walkForth(every));

  // With nothing but nulls, both walks must be off at once instead of stopping on an empty slot.
  Store empty({0, 0});
  KYTSparseIndexableIterator none(empty);
  EXPECT_EQ((std::vector<intptr_t>{}), walkForth(none));
  EXPECT_EQ((std::vector<intptr_t>{}), walkBack(none));
}

TEST(KYTLinSrchTbl, DuplicateKeysAndRemoval) {
  KYTLinSrchTbl t;
  EXPECT_EQ(nullptr, t.get(3));
  t.add(3, P(0x50));
  t.add(3, P(0x51));
  t.add(4, P(0x60));
  EXPECT_EQ(3, t.count);
  EXPECT_EQ(P(0x50), t.get(3));
  // Takes out only the older entry, 0x50, so the same key now finds 0x51.
  t.remove(3);
  EXPECT_EQ(P(0x51), t.get(3));
  int key = 0;
  EXPECT_EQ(1u, t.get(P(0x51), &key));
  EXPECT_EQ(3, key);
  EXPECT_EQ(0u, t.get(P(0x50), &key));
  t.remove(99);
  EXPECT_EQ(2, t.count);

  // Removal must move tail back to the node before it, because the next add links its node there.
  // Two entries remain, so the one after head has to be tail.
  t.remove(4);  // the tail
  t.add(5, P(0x70));
  EXPECT_EQ(P(0x70), t.get(5));
  EXPECT_EQ(t.head->next, t.tail);
  t.remove(3);
  t.remove(5);
  EXPECT_EQ(nullptr, t.head);
  EXPECT_EQ(nullptr, t.tail);
  EXPECT_EQ(0, t.count);
}

TEST(KYTLinSrchTbl, RemovingTheCursorAdvancesIt) {
  KYTLinSrchTbl t;
  EXPECT_EQ(0, t.flags & KYTLinSrchTbl::kCursorAdvanced);
  t.add(1, P(1));
  t.add(2, P(2));
  t.cursor = t.head;
  t.remove(2);
  EXPECT_EQ(t.head, t.cursor) << "another node: the cursor stays";
  EXPECT_EQ(0, t.flags & KYTLinSrchTbl::kCursorAdvanced);
  t.add(3, P(3));
  // Key 2 is already gone, so the cursor goes from the removed head straight to the node with key
  // 3.
  t.remove(1);
  EXPECT_EQ(3, t.cursor->key);
  EXPECT_NE(0, t.flags & KYTLinSrchTbl::kCursorAdvanced);
}

}  // namespace
