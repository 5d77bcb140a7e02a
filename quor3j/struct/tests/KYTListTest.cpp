/*
 * Checks the intrusive lists, whose links sit inside the listed objects, and KYTLinkedList, which
 * makes its own nodes around item pointers. Helpers flatten a list into a vector of integers, so
 * one comparison checks both its contents and its order. Who frees what is checked through static
 * destructor counters, which tests set to 0 before comparing. Tests with objects on the stack use
 * only calls that unlink, while tests of the destroying calls allocate with new. The sorted list
 * runs one table of cases through both of its insertion calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "struct/KYTDList.h"
#include "struct/KYTLinkedList.h"

namespace {

// A node with an embedded link, as the event notifier's timer commands
// have it: after the virtual-table pointer.
struct Cmd {
  // Counts every destroyed Cmd, including those on the stack of other tests, so the counter means
  // nothing until a test resets it.
  virtual ~Cmd() { ++destroyed; }
  KYTDLinkTC link;
  struct {
    long sec;
    long msec;
  } expiry{0, 0};
  int tag = 0;
  static int destroyed;
};
int Cmd::destroyed = 0;

Cmd* cmd(int tag, long sec = 0, long msec = 0) {
  Cmd* c = new Cmd;
  c->tag = tag;
  c->expiry.sec = sec;
  c->expiry.msec = msec;
  return c;
}

template <class List>
std::vector<int> tags(const List& l) {
  std::vector<int> v;
  for (Cmd* c = l.first(); c; c = l.next(c)) v.push_back(c->tag);
  return v;
}

// A KYTDList hands out bare links, so objectOf leads from each link back to the Cmd around it.
// Every link in the list must therefore be the one embedded in a Cmd.
std::vector<int> rawTags(const KYTDList& l) {
  std::vector<int> v;
  for (KYTDLink* k = l.first(); k; k = l.next(k)) v.push_back(KYTDLinkTraits<Cmd, KYTDLinkTC>::objectOf(k)->tag);
  return v;
}

TEST(KYTDList, AppendPrependSplit) {
  Cmd a, b, c, d;
  a.tag = 1, b.tag = 2, c.tag = 3, d.tag = 4;
  KYTDList one, two, empty;
  one.addBack(&a.link);
  two.addBack(&b.link);
  two.addBack(&c.link);

  one.append(&empty);
  EXPECT_EQ((std::vector<int>{1}), rawTags(one)) << "appending an empty list changes nothing";
  one.append(&two);
  EXPECT_EQ((std::vector<int>{1, 2, 3}), rawTags(one));
  EXPECT_TRUE(two.empty());
  EXPECT_EQ(3, one.count());

  // The append emptied two but left it usable. It now holds only 4, and prepending it to 1, 2, 3
  // gives 4, 1, 2, 3.
  two.addBack(&d.link);
  one.prepend(&two);
  EXPECT_EQ((std::vector<int>{4, 1, 2, 3}), rawTags(one));
  EXPECT_TRUE(two.empty());

  KYTDList rest;
  // The split takes the given node and all that follow: 4, 1, 2, 3 cut at 2 leaves 4, 1 and moves
  // 2, 3.
  one.split(&b.link, &rest);
  EXPECT_EQ((std::vector<int>{4, 1}), rawTags(one));
  EXPECT_EQ((std::vector<int>{2, 3}), rawTags(rest));
  EXPECT_TRUE(rest.has(&c.link));
  EXPECT_FALSE(one.has(&c.link));

  one.append(&rest);
  KYTDList all;
  one.split(&d.link, &all);  // at the first node: everything moves
  EXPECT_TRUE(one.empty());
  EXPECT_EQ(0, one.count());
  EXPECT_EQ((std::vector<int>{4, 1, 2, 3}), rawTags(all));

  // In the order 4, 1, 2, 3 both a's next and c's prev point at b, so finding them null shows that
  // removal clears the links of the nodes too.
  all.removeAll();
  EXPECT_TRUE(all.empty());
  EXPECT_EQ(nullptr, a.link.next);
  EXPECT_EQ(nullptr, c.link.prev);
}

TEST(KYTDList, SplitIntoANonEmptyListDropsItsOldNodesCleanly) {
  Cmd a, b, x;
  KYTDList l, rest;
  l.addBack(&a.link);
  l.addBack(&b.link);
  rest.addBack(&x.link);
  // The old content of rest is replaced, not joined: the count is 1 for b alone, where a merge
  // would give 2.
  l.split(&b.link, &rest);
  EXPECT_EQ(1, rest.count());
  EXPECT_TRUE(rest.has(&b.link));
  EXPECT_EQ(nullptr, x.link.next) << "the dropped node is in no list";
}

TEST(KYTDLinkList, CountsAndDestroys) {
  Cmd::destroyed = 0;
  KYTDLinkList<Cmd, KYTDLinkTC> l;
  Cmd* c1 = cmd(1);
  Cmd* c2 = cmd(2);
  Cmd* c3 = cmd(3);
  l.extend(c2);
  l.addFront(c1);
  // Built out of order on purpose of the check: 2 first, then 1 before it and 3 after it, so each
  // insertion call has to place its node correctly.
  l.insertAfter(c2, c3);
  EXPECT_EQ(3, l.count());
  EXPECT_EQ((std::vector<int>{1, 2, 3}), tags(l));
  int want = 2;
  // The address of want reaches the callback as its untyped first argument, so changing want to 7
  // changes the search without a new callback.
  EXPECT_EQ(c2, l.find([](void* w, Cmd* c) -> unsigned { return c->tag == *static_cast<int*>(w); }, &want));
  want = 7;
  EXPECT_EQ(nullptr, l.find([](void* w, Cmd* c) -> unsigned { return c->tag == *static_cast<int*>(w); }, &want));

  l.removeAndDestroy(c2);
  EXPECT_EQ(1, Cmd::destroyed);
  EXPECT_EQ(2, l.count());
  // Taking the first node off hands it back undestroyed with its link cleared, which lets c1 go
  // into another list below.
  EXPECT_EQ(c1, l.removeFirst());
  EXPECT_EQ(nullptr, c1->link.next);
  EXPECT_EQ(1, l.count());

  KYTDLinkList<Cmd, KYTDLinkTC> other;
  other.extend(c1);
  l.append(&other);
  EXPECT_EQ(2, l.count());
  EXPECT_EQ(0, other.count());
  // Destroys c3 and c1, which arrived through other; with c2 from before, the counter reaches 3.
  l.removeAllAndDestroy();
  EXPECT_EQ(3, Cmd::destroyed);
  EXPECT_EQ(0, l.count());
  EXPECT_TRUE(l.empty());
}

// Supplies the active and deactivate members that this list's destroying calls rely on. The
// counter is reached through a pointer because it must outlive the Timer, which is deleted before
// the test reads it.
struct Timer {
  KYTDLink0 link;
  bool queued = true;
  int* deactivations;
  unsigned active() const { return queued; }
  void deactivate() {
    ++*deactivations;
    queued = false;
  }
};

TEST(KYTLiteDLinkList, DestroyingLetsActiveObjectsLeaveFirst) {
  int deactivations = 0;
  KYTLiteDLinkList<Timer, KYTDLink0> l;
  Timer* t1 = new Timer{{}, true, &deactivations};
  Timer* t2 = new Timer{{}, false, &deactivations};
  Timer* t3 = new Timer{{}, true, &deactivations};
  l.extend(t1);
  l.extend(t2);
  l.extend(t3);
  // t2 was created with queued false, so it is destroyed without a deactivate call. The later call
  // meets t1 and t3, both active, which gives 2.
  l.removeAndDestroy(t2);
  EXPECT_EQ(0, deactivations);
  EXPECT_EQ(2, l.count());
  l.removeAllAndDestroy();
  EXPECT_EQ(2, deactivations);
  EXPECT_TRUE(l.empty());
}

// Expiries inserted in order, and the tags in the order they come out.
struct SortCase {
  // Also serves as the suffix of the generated test name, so it must be unique and made of
  // characters GoogleTest accepts there.
  const char* name;
  std::vector<std::pair<long, long>> expiries;  // tag = index + 1
  std::vector<int> order;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SortCase.
void PrintTo(const SortCase& c, std::ostream* os) { *os << c.name; }

class KYTAscSortListOrder : public ::testing::TestWithParam<SortCase> {};

TEST_P(KYTAscSortListOrder, FromTheFrontAndFromBehind) {
  // Both insertion calls must give the same order, also for equal expiries, where the earlier
  // arrival stays in front.
  for (bool behind : {false, true}) {
    KYTAscSortList<Cmd, KYTDLinkTC> l;
    int tag = 0;
    for (auto [s, ms] : GetParam().expiries) {
      Cmd* c = cmd(++tag, s, ms);
      if (behind)
        l.extendFromBehind(c);
      else
        l.extend(c);
    }
    EXPECT_EQ(GetParam().order, tags(l)) << (behind ? "extendFromBehind" : "extend");
    l.deleteContents();
    EXPECT_TRUE(l.empty());
  }
}

// Tags follow the input order: expiries 5, 3, 5 get tags 1, 2, 3 and come out as 2, 1, 3. Seconds
// are compared first and milliseconds are not carried over, so 2 s with 1000 ms precedes 3 s with
// 0 ms.
INSTANTIATE_TEST_SUITE_P(
    Cases, KYTAscSortListOrder,
    ::testing::Values(SortCase{"EqualExpiriesKeepArrivalOrder", {{5, 0}, {3, 0}, {5, 0}}, {2, 1, 3}},
                      SortCase{"MillisecondsBreakTies", {{2, 500}, {2, 100}, {1, 999}}, {3, 2, 1}},
                      SortCase{"ThousandMsIsBeforeTheNextSecond", {{3, 0}, {2, 1000}}, {2, 1}},
                      SortCase{"AlreadySorted", {{1, 0}, {2, 0}, {3, 0}}, {1, 2, 3}},
                      SortCase{"AllEqual", {{4, 4}, {4, 4}, {4, 4}, {4, 4}}, {1, 2, 3, 4}},
                      SortCase{"Single", {{0, 0}}, {1}}),
    [](const ::testing::TestParamInfo<SortCase>& i) { return std::string(i.param.name); });

TEST(KYTAscSortList, WipeOutLeavesObjects) {
  Cmd a, b;
  a.expiry = {2, 0};
  b.expiry = {1, 0};
  {
    // The inner scope ends the list's life before a and b are looked at again, and both are on the
    // stack, so the list must only unlink them.
    KYTAscSortList<Cmd, KYTDLinkTC> l;
    l.extend(&a);
    l.extend(&b);
    EXPECT_EQ(&b, l.first());
    EXPECT_EQ(&b, l.removeFirst());
    l.wipeOut();
    EXPECT_TRUE(l.empty());
  }
  EXPECT_EQ(nullptr, a.link.next);
}

struct Item {
  explicit Item(int x) : v(x) {}
  virtual ~Item() { ++destroyed; }
  int v;
  static int destroyed;
};
int Item::destroyed = 0;

// Reads through iTh, which walks from the first node on each call and leaves the cursor where the
// test put it.
std::vector<int> values(KYTLinkedList<Item>& l) {
  std::vector<int> v;
  for (int i = 1; i <= l.count(); ++i) v.push_back(l.iTh(i)->v);
  return v;
}

TEST(KYTLinkedList, CursorOnAnEmptyList) {
  KYTLinkedList<Item> l;
  EXPECT_TRUE(l.empty());
  EXPECT_EQ(nullptr, l.first());
  EXPECT_EQ(nullptr, l.last());
  EXPECT_EQ(nullptr, l.iTh(1));
  // Starting sets position 1 even with no node to stand on, so the cursor counts as off to the
  // right, not to the left.
  l.start();
  EXPECT_EQ(nullptr, l.item());
  EXPECT_EQ(1, l.position());
  EXPECT_TRUE(l.off()) << "position 1 > count 0";
  EXPECT_TRUE(l.offRight());
  EXPECT_FALSE(l.offLeft());
}

TEST(KYTLinkedList, CursorWalkAndEdits) {
  Item a{1}, b{2}, c{3}, d{4}, e{5};
  KYTLinkedList<Item> l;
  l.extend(&b);
  l.addFront(&a);
  l.extend(&d);
  EXPECT_EQ((std::vector<int>{1, 2, 4}), values(l));
  EXPECT_TRUE(l.offLeft());

  l.goITh(2);
  EXPECT_EQ(&b, l.item());
  l.addRight(&c);
  // Inserting on the left makes b the third entry while the position still says 2. Removing e
  // below makes the two agree again.
  l.addLeft(&e);
  EXPECT_EQ((std::vector<int>{1, 5, 2, 3, 4}), values(l));
  EXPECT_EQ(2, l.position()) << "adding moves neither position nor cursor";
  EXPECT_EQ(&b, l.item());

  l.search(&e);
  l.remove();
  EXPECT_EQ(&b, l.item()) << "the cursor moves to the next node";
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), values(l));

  l.finish();
  EXPECT_EQ(&d, l.item());
  EXPECT_EQ(4, l.position());
  // The position stays 4 while the count drops to 3. That is exactly one past the end, the only
  // place right of the list from which back returns to the last node.
  l.remove();
  EXPECT_EQ(nullptr, l.item()) << "removing the last node";
  EXPECT_TRUE(l.offRight());
  l.back();
  EXPECT_EQ(&c, l.item());
  l.forth();
  l.forth();
  EXPECT_TRUE(l.off());
  EXPECT_EQ(nullptr, l.item());

  l.start();
  l.back();
  // Stepping back from the first entry gives position 0, from which forth enters the list again at
  // its first node.
  EXPECT_TRUE(l.offLeft());
  EXPECT_EQ(nullptr, l.item());
  l.forth();
  EXPECT_EQ(&a, l.item());
  EXPECT_EQ(1, l.position());

  EXPECT_TRUE(l.has(&c));
  EXPECT_FALSE(l.has(&e));
  EXPECT_EQ(&a, l.first());
  EXPECT_EQ(&c, l.last());
  EXPECT_EQ(nullptr, l.iTh(0));
  EXPECT_EQ(nullptr, l.iTh(4));

  l.search(&e);
  EXPECT_EQ(nullptr, l.item()) << "not in the list";

  // The copy has nodes of its own but shares the item pointers, so wiping out l leaves its three
  // entries intact.
  KYTLinkedList<Item> copy(l);
  EXPECT_EQ((std::vector<int>{1, 2, 3}), values(copy));
  l.wipeOut();
  EXPECT_EQ(0, l.count());
  EXPECT_EQ(0, l.position());
  EXPECT_EQ(3, copy.count());
}

TEST(KYTLinkedList, AddingBesideAnOffCursor) {
  Item a{1}, b{2}, c{3};
  KYTLinkedList<Item> l;
  l.addLeft(&b);  // empty list: at the front
  // The cursor is still at position 0, so even a right-hand insertion goes to the front and 1
  // lands before 2.
  l.addRight(&a);
  EXPECT_EQ((std::vector<int>{1, 2}), values(l));
  l.finish();
  l.forth();  // after the last entry
  l.addLeft(&c);
  EXPECT_EQ((std::vector<int>{1, 2, 3}), values(l));
}

TEST(KYTLinkedList, DeleteContentsDeletesItems) {
  Item::destroyed = 0;
  KYTLinkedList<Item> l;
  l.extend(new Item{1});
  l.extend(new Item{2});
  // Puts the cursor on a node about to be deleted, so the null item at the end shows that the
  // cursor was reset.
  l.start();
  l.deleteContents();
  EXPECT_EQ(2, Item::destroyed);
  EXPECT_EQ(0, l.count());
  EXPECT_EQ(0, l.position());
  EXPECT_EQ(nullptr, l.item());
}

}  // namespace
