/*
 * Exercises a sorted list of field names, first alone and then as a filter on messages. The first
 * group of tests drives adding, sorting, growth, the limit of 30000 names, removal and copying,
 * and reads the list's count, capacity and array directly. The second group attaches a list to a
 * message and checks which lookups and walks hide the unlisted fields, then fills lists from
 * messages. Small helpers turn lists and walks into vectors of strings, so that order and content
 * are compared together.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "msg/MoxMsgView.h"

namespace {

// Reads up to the count and not the capacity, so a list whose array has not been allocated yields
// an empty vector.
std::vector<std::string> names(const MoxMsgView& v) {
  std::vector<std::string> out;
  for (int i = 0; i < v.count; ++i) out.push_back(v.items[i]);
  return out;
}

// Padding to five digits makes string order equal number order, N00009 before N00010, so names
// made in a rising loop arrive already sorted.
std::string nameOf(int i) {
  char buf[16];
  snprintf(buf, sizeof buf, "N%05d", i);
  return buf;
}

}  // namespace

TEST(MoxMsgView, AddViewKeepsOneSortedCopyOfEachName) {
  MoxMsgView v;
  // The second A returns 0 like the others: a duplicate counts as success and is simply not stored
  // again.
  for (const char* n : {"B", "A", "C", "A"}) EXPECT_EQ(v.AddView(n).code, 0);
  EXPECT_EQ(names(v), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(v.isMatch("B"));
  EXPECT_FALSE(v.isMatch("D"));
  EXPECT_FALSE(v.isMatch(nullptr));
  EXPECT_EQ(v.AddView(nullptr).code, 1);
  EXPECT_EQ(v.last.family, 3);
}

TEST(MoxMsgView, AddItemDoesNotSortUntilAsked) {
  MoxMsgView v;
  // Duplicates are dropped here too, although the list is unsorted. Only the order differs from
  // AddView.
  for (const char* n : {"C", "A", "B", "A"}) EXPECT_EQ(v.AddItem(n).code, 0);
  EXPECT_EQ(names(v), (std::vector<std::string>{"C", "A", "B"}));
  v.SortItems();
  EXPECT_EQ(names(v), (std::vector<std::string>{"A", "B", "C"}));
  // After sorting, AddView inserts in place.
  EXPECT_EQ(v.AddView("AB").code, 0);
  EXPECT_EQ(names(v), (std::vector<std::string>{"A", "AB", "B", "C"}));
}

TEST(MoxMsgView, SizesAndGrowth) {
  struct Case {
    // The requested size sets both capacity and growth step. Zero and values above 30000 fall back
    // to 250, so 30000 is kept but 30001 is not.
    unsigned short init;
    int capacity, step;
  } cases[] = {{0, 250, 250}, {40000, 250, 250}, {30001, 250, 250}, {10, 10, 10}, {30000, 30000, 30000}};
  for (const Case& c : cases) {
    MoxMsgView v(c.init);
    EXPECT_EQ(v.capacity, c.capacity) << c.init;
    EXPECT_EQ(v.step, c.step) << c.init;
  }
  MoxMsgView lazy;
  // No array exists until the first name is added, although the capacity already reads 250.
  EXPECT_EQ(lazy.items, nullptr);
  for (int i = 0; i < 250; ++i) ASSERT_EQ(lazy.AddItem(nameOf(i).c_str()).code, 0);
  EXPECT_EQ(lazy.capacity, 250);
  // The 250 slots are full, so this name makes the array grow by one step to 250 + 250 = 500.
  ASSERT_EQ(lazy.AddItem("251st").code, 0);
  EXPECT_EQ(lazy.capacity, 500);
  EXPECT_EQ(lazy.items[500 - 1], nullptr);  // new slots are zeroed
  MoxMsgView ten(10);
  for (int i = 0; i < 11; ++i) ASSERT_EQ(ten.AddView(nameOf(i).c_str()).code, 0);
  EXPECT_EQ(ten.capacity, 20);
}

TEST(MoxMsgView, LimitOf30000Names) {
  // One growth step would lead to 29999 + 29999 = 59998, so this size shows that the capacity is
  // cut to 30000.
  MoxMsgView v(29999);
  for (int i = 0; i < 30000; ++i) ASSERT_EQ(v.AddView(nameOf(i).c_str()).code, 0) << i;
  EXPECT_EQ(v.capacity, 30000);  // grown from 29999 but not past the limit
  EXPECT_EQ(v.AddView("ZZZ").code, 14);
  EXPECT_EQ(v.count, 30000);
  EXPECT_FALSE(v.isMatch("ZZZ"));
  EXPECT_EQ(v.ReAllocViewData().code, 14);
  char text[128];
  EXPECT_STREQ(v.last.Print(text, sizeof text), "Exceeded maximum limit of MoxMsgView");
  EXPECT_TRUE(v.isMatch(nameOf(29999).c_str()));
}

TEST(MoxMsgView, RemoveAndReUse) {
  MoxMsgView v;
  EXPECT_EQ(v.RemoveView("A").code, 1);  // no array yet
  v.AddView("A");
  v.AddView("B");
  v.AddView("C");
  EXPECT_EQ(v.RemoveItem("X").code, 9);
  EXPECT_EQ(v.RemoveItem(nullptr).code, 1);
  EXPECT_EQ(v.RemoveView("B").code, 0);
  EXPECT_EQ(names(v), (std::vector<std::string>{"A", "C"}));
  // The names after the removed one move down, and the slot this frees at the end is set to null.
  EXPECT_EQ(v.items[2], nullptr);
  EXPECT_EQ(v.RemoveItem("A").code, 0);
  EXPECT_EQ(v.RemoveItem("C").code, 0);
  EXPECT_EQ(v.RemoveItem("C").code, 1);  // empty view

  v.AddView("Q");
  // ReUse drops the names but keeps the array, so the pointer must still be the same after the
  // next add.
  char** array = v.items;
  v.ReUse();
  EXPECT_EQ(v.count, 0);
  EXPECT_EQ(v.AddView("R").code, 0);
  EXPECT_EQ(v.items, array);
  EXPECT_EQ(v.capacity, 250);
}

TEST(MoxMsgView, EmptyViewAdmitsNothing) {
  MoxMsgView v(5);
  EXPECT_FALSE(v.isMatch("A"));
  EXPECT_FALSE(v.isMatch(""));
}

TEST(MoxMsgView, CopyIsIndependentAndPrintListsNames) {
  MoxMsgView* v = new MoxMsgView(4);
  v->AddView("b");
  v->AddView("a");
  MoxMsgView copy(*v);
  // The original goes away before the copy is read, so names shared between the two would be
  // caught here.
  delete v;
  EXPECT_EQ(copy.capacity, 4);
  EXPECT_EQ(copy.step, 4);
  EXPECT_EQ(names(copy), (std::vector<std::string>{"a", "b"}));

  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  copy.Print(out);
  // The memory stream sets text and size when it is flushed or closed, so it must be closed before
  // the comparison. The buffer then belongs to the test, which frees it.
  fclose(out);
  EXPECT_STREQ(text,
               "MoxMsgView: views=2, current_max_view=4, increment_view=4\n"
               "  [  0]: name=a\n"
               "  [  1]: name=b\n");
  free(text);
}

TEST(MoxMsgView, ItemCompareOrdersNullFirst) {
  // The comparison receives pointers to the array elements, as qsort passes them, hence the
  // address of each pointer.
  const char* a = "a";
  const char* none = nullptr;
  EXPECT_LT(MoxMsgView::ItemCompare(&none, &a), 0);
  EXPECT_GT(MoxMsgView::ItemCompare(&a, &none), 0);
  EXPECT_EQ(MoxMsgView::ItemCompare(&none, &none), 0);
}

// ---------------------------------------------------------------------------
// Views attached to messages

#include "msg/MoxMsg.h"

namespace {

// a=1, n{ b=2 }, s="str", a=11
void build(MoxMsg& m) {
  // This message is gone when the function returns, yet the tests still read n.b, so Append must
  // have taken over its content.
  MoxMsg n;
  n.Append("b", uint32_t(2));
  m.Append("a", uint32_t(1));
  m.Append("n", &n);
  m.Append("s", "str");
  m.Append("a", uint32_t(11));
}

std::vector<std::string> walk(MoxMsg& m) {
  std::vector<std::string> out;
  MoxField f;
  for (MoxErr r = f.First(&m); r.code == 0; r = f.Next()) out.push_back(f.Name());
  return out;
}

}  // namespace

TEST(MoxMsgViewOnMessage, WalkFindAndGetRespectTheView) {
  MoxMsg m;
  build(m);
  MoxMsgView v;
  v.AddView("s");
  v.AddView("a");
  m.SetView(&v, 0);
  // The fields come in message order, not in the sorted order of the view, and both fields named a
  // pass.
  EXPECT_EQ(walk(m), (std::vector<std::string>{"a", "s", "a"}));
  EXPECT_EQ(m.Find("n"), nullptr);
  EXPECT_NE(m.Find("s"), nullptr);
  uint32_t x = 0;
  EXPECT_EQ(m.Get("n.b", x).code, 9);
  MoxField f;
  // Position 1 is n and position 0 inside it is b. The path fails at its first step, because n is
  // hidden.
  uint32_t path[] = {1, 0};
  EXPECT_EQ(m.Get(path, 2, f).code, 9);
  // Positions count hidden fields; a hidden one is not handed out.
  EXPECT_EQ(m.Find(uint32_t(1)), nullptr);
  EXPECT_EQ(m.Find(uint32_t(2)), m.Find("s"));
  // The raw walk and "." are not filtered.
  ASSERT_EQ(m.Activate(".").code, 0);
  EXPECT_EQ(m.Get("b", x).code, 0);
  ASSERT_EQ(m.Activate("..").code, 0);
  // Removing by position refuses a hidden field.
  EXPECT_EQ(m.Remove(uint32_t(1)).code, 9);

  // An attached view without names hides every field, which is not the same as having no view.
  // ClearView brings all four fields back.
  MoxMsgView none(4);
  m.SetView(&none, 0);
  EXPECT_EQ(f.First(&m).code, 11);
  EXPECT_EQ(m.Find("a"), nullptr);
  m.ClearView();
  EXPECT_EQ(walk(m).size(), 4u);
}

TEST(MoxMsgViewOnMessage, ConstructView) {
  MoxMsg m;
  build(m);
  MoxMsgView v;
  v.AddView("stale");
  // The list is emptied before it is filled, so the stale name disappears. The null call below
  // fails but empties the list as well.
  ASSERT_EQ(v.ConstructView(&m).code, 0);
  EXPECT_EQ(names(v), (std::vector<std::string>{"a", "n", "s"}));
  EXPECT_EQ(v.ConstructView(nullptr).code, 1);
  EXPECT_EQ(v.count, 0);

  // Stops at the first field without a name.
  MoxMsg gap;
  gap.Append("y", uint32_t(1));
  gap.Append("x", uint32_t(2));
  gap.Append(nullptr, uint32_t(3));
  gap.Append("z", uint32_t(4));
  // The names gathered before the unnamed field stay in the list despite the error, and z after it
  // is never reached.
  EXPECT_EQ(v.ConstructView(&gap).code, 1);
  EXPECT_EQ(names(v), (std::vector<std::string>{"x", "y"}));

  // The message's own view narrows what is gathered.
  MoxMsgView only;
  only.AddView("z");
  gap.SetView(&only, 1);
  EXPECT_EQ(v.ConstructView(&gap).code, 0);
  EXPECT_EQ(names(v), (std::vector<std::string>{"z"}));
}

TEST(MoxMsgViewOnMessage, ConstructViewStopsAtTheLimit) {
  MoxMsg m;
  // This makes 30001 different names, one more than a list can hold. The error leaves the first
  // 30000 in place and usable.
  for (int i = 0; i <= 30000; ++i) m.Append(nameOf(i).c_str(), uint8_t(1));
  m.Append(nameOf(0).c_str(), uint8_t(1));
  MoxMsgView v;
  EXPECT_EQ(v.ConstructView(&m).code, 14);
  EXPECT_EQ(v.count, 30000);
  EXPECT_EQ(v.capacity, 30000);
  EXPECT_TRUE(v.isMatch(nameOf(29999).c_str()));
  EXPECT_FALSE(v.isMatch(nameOf(30000).c_str()));
  // Repeated names at the limit are passed over until growth is needed.
  MoxMsg dup;
  // More fields than the first 250 slots, but only one different name, so the count stays at 1.
  for (int i = 0; i < 300; ++i) dup.Append("same", uint8_t(1));
  EXPECT_EQ(v.ConstructView(&dup).code, 0);
  EXPECT_EQ(v.count, 1);
}

TEST(MoxMsgViewOnMessage, CopiedMessageKeepsItsOwnView) {
  MoxMsg* src = new MoxMsg;
  build(*src);
  MoxMsgView v;
  v.AddView("s");
  src->SetView(&v, 1);
  MoxMsg copy;
  ASSERT_EQ(copy.Copy(src).code, 0);
  ASSERT_NE(copy.View(), src->View());
  // The copy must walk with a view of its own, since the source and whatever it held are gone by
  // now.
  delete src;
  EXPECT_EQ(walk(copy), (std::vector<std::string>{"s"}));
}
