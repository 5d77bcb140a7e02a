/*
 * Exercises the intrusive doubly linked list and kyt_round_up. The list is circular, with its head
 * standing in for a link, and each record embeds one link per list it can join. Every ListCase
 * runs on freshly built lists: its act removes records, then the test walks both lists and checks
 * that the links of absent records are cleared. Callers pass the link offset on each call, which
 * is how one record can sit on two lists.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "transport_utils/kytList.h"

namespace {

// A record that can sit on two lists at once.
struct Rec {
  int id;
  kyt_dlink byAge;
  kyt_dlink byName;
};

constexpr int32_t kAge = offsetof(Rec, byAge);
constexpr int32_t kName = offsetof(Rec, byName);

// Follows next from the head until it comes back to the head. Subtracting the offset from a link's
// address gives the start of its record, so the offset must belong to the same list; the other one
// would yield wrong records.
std::vector<int> ids(kyt_dlist &list, int32_t offset) {
  std::vector<int> out;
  auto *head = reinterpret_cast<kyt_dlink *>(&list);
  for (kyt_dlink *l = head->next; l != head; l = l->next)
    out.push_back(reinterpret_cast<Rec *>(reinterpret_cast<char *>(l) - offset)->id);
  return out;
}

// An empty list points to itself in both directions, not to null; null pointers mark a record's
// link that is on no list.
bool isEmpty(kyt_dlist &list) {
  auto *head = reinterpret_cast<kyt_dlink *>(&list);
  return list.next == head && list.prev == head;
}

bool cleared(const kyt_dlink &l) { return l.next == nullptr && l.prev == nullptr; }

struct ListCase {
  std::string name;
  // Applied to lists `age` and `name` holding records 0..3 in order (record 3
  // only on `age`); returns the ids removed, -1 for none.
  std::vector<int> (*act)(kyt_dlist &age, kyt_dlist &name, Rec *recs);
  std::vector<int> ageAfter;
  std::vector<int> nameAfter;
  std::vector<int> removed;
};

void PrintTo(const ListCase &c, std::ostream *os) { *os << c.name; }

int idOf(void *r) { return r ? static_cast<Rec *>(r)->id : -1; }

const ListCase kListCases[] = {
    {"nothing",
     [](kyt_dlist &, kyt_dlist &, Rec *) { return std::vector<int>{}; },
     {0, 1, 2, 3},
     {0, 1, 2},
     {}},
    {"remove_first_and_last",
     [](kyt_dlist &age, kyt_dlist &, Rec *) {
       // A braced list is evaluated from left to right, so the first record is removed before the
       // last and the ids come out as 0, 3.
       return std::vector<int>{idOf(kyt_dlist_remove_first(&age, kAge)),
                               idOf(kyt_dlist_remove_last(&age, kAge))};
     },
     {1, 2},
     {0, 1, 2},
     {0, 3}},
    {"remove_middle_from_one_list_only",
     [](kyt_dlist &, kyt_dlist &, Rec *recs) {
       // No list is passed: the record is unlinked through its own neighbours, and the offset
       // picks which of its two links is meant.
       kyt_dlist_remove(kName, &recs[1]);
       return std::vector<int>{1};
     },
     {0, 1, 2, 3},
     {0, 2},
     {1}},
    {"remove_from_both_lists",
     [](kyt_dlist &, kyt_dlist &, Rec *recs) {
       kyt_dlist_remove(kAge, &recs[2]);
       kyt_dlist_remove(kName, &recs[2]);
       return std::vector<int>{2};
     },
     {0, 1, 3},
     {0, 1},
     {2}},
    {"drain_then_remove_from_empty",
     [](kyt_dlist &, kyt_dlist &name, Rec *) {
       std::vector<int> out;
       // Five removals from three records give 0, 1, 2 and then twice null, recorded as -1; the
       // removal from the other end adds the third -1.
       for (int i = 0; i < 5; ++i) out.push_back(idOf(kyt_dlist_remove_first(&name, kName)));
       out.push_back(idOf(kyt_dlist_remove_last(&name, kName)));
       return out;
     },
     {0, 1, 2, 3},
     {},
     {0, 1, 2, -1, -1, -1}},
    {"remove_of_unlinked_record_is_harmless",
     [](kyt_dlist &, kyt_dlist &, Rec *recs) {
       kyt_dlist_remove(kName, &recs[3]);  // record 3 was never on `name`
       return std::vector<int>{};
     },
     {0, 1, 2, 3},
     {0, 1, 2},
     {}},
};

class ListTable : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListTable, LinksAndRemovals) {
  const ListCase &c = GetParam();
  // Zeroing matters: record 3 is not put on the name list, and its byName link has to read as
  // cleared both for the removal and for the final check.
  Rec recs[4] = {};
  kyt_dlist age, name;
  kyt_dlist_init(&age, kAge);
  kyt_dlist_init(&name, kName);
  EXPECT_EQ(age.linkOffset, kAge);
  for (int i = 0; i < 4; ++i) {
    recs[i].id = i;
    kyt_dlist_append(&age, age.linkOffset, &recs[i]);
    if (i < 3) kyt_dlist_append(&name, name.linkOffset, &recs[i]);
  }

  EXPECT_EQ(c.act(age, name, recs), c.removed);
  EXPECT_EQ(ids(age, kAge), c.ageAfter);
  EXPECT_EQ(ids(name, kName), c.nameAfter);
  EXPECT_EQ(isEmpty(name), c.nameAfter.empty());
  // Every record no longer on a list has both pointers of that link cleared.
  for (int i = 0; i < 4; ++i) {
    bool onAge = std::find(c.ageAfter.begin(), c.ageAfter.end(), i) != c.ageAfter.end();
    bool onName = std::find(c.nameAfter.begin(), c.nameAfter.end(), i) != c.nameAfter.end();
    if (!onAge) {
      EXPECT_TRUE(cleared(recs[i].byAge)) << "record " << i;
    }
    if (!onName) {
      EXPECT_TRUE(cleared(recs[i].byName)) << "record " << i;
    }
  }
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Lists, ListTable, ::testing::ValuesIn(kListCases),
                         [](const auto &info) { return info.param.name; });

TEST(List, EmptyListRemovalsChangeNothing) {
  kyt_dlist l;
  // No record is reached on an empty list, so the offset can be any number here.
  kyt_dlist_init(&l, 8);
  EXPECT_EQ(kyt_dlist_remove_first(&l, 8), nullptr);
  EXPECT_EQ(kyt_dlist_remove_last(&l, 8), nullptr);
  EXPECT_TRUE(isEmpty(l));
  EXPECT_EQ(l.linkOffset, 8);
  // A new offset shows that kyt_dlist_init_head resets only the two pointers and keeps the offset.
  l.linkOffset = 24;
  kyt_dlist_init_head(&l);
  EXPECT_TRUE(isEmpty(l));
  EXPECT_EQ(l.linkOffset, 24);
}

TEST(List, RoundUp) {
  // The result needs 64 bits, since UINT32_MAX rounded up to 4096 is 2^32. The unit need not be a
  // power of two (10 by 3 gives 12), and a unit of 0 returns the value unchanged.
  struct {
    uint32_t value, unit;
    uint64_t want;
  } cases[] = {{0, 4096, 0},
               {1, 4096, 4096},
               {4096, 4096, 4096},
               {4097, 4096, 8192},
               {10, 3, 12},
               {7, 1, 7},
               {UINT32_MAX, 4096, uint64_t{1} << 32},
               {5, 0, 5}};
  for (const auto &c : cases)
    EXPECT_EQ(kyt_round_up(c.value, c.unit), c.want) << c.value << " by " << c.unit;
}

}  // namespace
