// The string-keyed tables of the group database and the group hash.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <string>
#include <vector>

#include "ea/group.h"
#include "ea/group_int.h"
#include "ea/group_table_int.h"

namespace {

typedef Table_structGroup_Item_Group_ItemEntryPtr ItemTable;

// Makes a recognisable pointer out of a small number. The tests only compare these values and
// never dereference them.
_Group_ItemEntry_struct* V(intptr_t n) { return reinterpret_cast<_Group_ItemEntry_struct*>(n); }

// Builds a table with the real compare and hash functions. The token, when given, receives the
// state number of the new table.
ItemTable* Make(int32_t size, uint32_t* token = nullptr) {
  return TableConstructorGroup_Item_Group_ItemEntryPtr("t", _Cmp, _Group_Hash, size, token);
}

// The hash is the length plus the sum of the chunk values, modulo 2^32. In a chunk a digit
// multiplies by 10 and another character by 32: "12" gives 2 + 12 = 14, and "ab" gives 2 + 97 * 32
// + 98 = 3204.
TEST(GroupHash, ValuesOfTheDefinition) {
  EXPECT_EQ(_Group_Hash(""), 0u);
  EXPECT_EQ(_Group_Hash("12"), 14u);
  EXPECT_EQ(_Group_Hash("ab"), 3204u);
  // A digit counts 3 bits, another character 5: "1234567890a" is one chunk of
  // ten digits (30 bits) plus the letter (35 bits).
  uint32_t v = 0;
  // Unsigned arithmetic wraps here, and the expected value relies on that once the tenth digit and
  // the letter are added.
  for (char c : std::string("1234567890")) v = v * 10 + uint32_t(c - '0');
  v = v * 32 + 'a';
  EXPECT_EQ(_Group_Hash("1234567890a"), 11u + v);
  // Seven letters make one chunk of 35 bits, the eighth starts a second.
  uint32_t w = 0;
  for (char c : std::string("abcdefg")) w = w * 32 + uint32_t(c);
  EXPECT_EQ(_Group_Hash("abcdefgh"), 8u + w + uint32_t('h'));
  // Characters above 127 count as signed values.
  EXPECT_EQ(_Group_Hash("\xff"), 1u + uint32_t(-1));
}

TEST(GroupTable, EdgeCases) {
  // Each case is a function of its own, so a failed ASSERT leaves only that case and the remaining
  // ones still run.
  struct Case {
    const char* what;
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"no table without buckets or hash",
       [] {
         EXPECT_EQ(Make(0), nullptr);
         EXPECT_EQ(TableConstructorGroup_Item_Group_ItemEntryPtr("t", _Cmp, nullptr, 3, nullptr),
                   nullptr);
         EXPECT_EQ(
             TableConstructorGroup_Item_Group_ItemEntryPtr("t", nullptr, _Group_Hash, 3, nullptr),
             nullptr);
       }},
      {"duplicates",
       [] {
         ItemTable* t = Make(3);
         ASSERT_NE(t, nullptr);
         EXPECT_EQ(t->Add(t, "k", V(1), 0, nullptr), TABLE_OK);
         // With the flag 0 a second "k" is refused and the first value stays. With 1 it is stored
         // beside the first.
         EXPECT_EQ(t->Add(t, "k", V(2), 0, nullptr), TABLE_EXISTS);
         EXPECT_EQ(t->Add(t, "k", V(3), 1, nullptr), TABLE_OK);
         _Group_ItemEntry_struct* v = nullptr;
         EXPECT_EQ(t->Lookup(t, "k", &v, nullptr), TABLE_OK);
         // Among equal keys the oldest is found first and removed first, so 3 appears only after 1
         // has gone.
         EXPECT_EQ(v, V(1));
         EXPECT_EQ(t->Remove(t, "k", &v, nullptr), TABLE_OK);
         EXPECT_EQ(v, V(1));
         EXPECT_EQ(t->Lookup(t, "k", &v, nullptr), TABLE_OK);
         EXPECT_EQ(v, V(3));
         EXPECT_EQ(t->Remove(t, "k", &v, nullptr), TABLE_OK);
         EXPECT_EQ(t->Remove(t, "k", &v, nullptr), TABLE_NOT_FOUND);
         // A failed removal also clears the output, which still held a value from the call before.
         EXPECT_EQ(v, nullptr);
         EXPECT_EQ(t->Destructor(&t, nullptr), TABLE_OK);
         EXPECT_EQ(t, nullptr);
       }},
      {"stale token",
       [] {
         uint32_t token = 0;
         ItemTable* t = Make(4, &token);
         EXPECT_EQ(token, 1u);
         // Keeps state 1 while the table moves on. Each Add raises the state by one, and an Add
         // without a token leaves the caller's token behind.
         uint32_t old = token;
         EXPECT_EQ(t->Add(t, "a", V(1), 0, &token), TABLE_OK);
         EXPECT_EQ(token, 2u);
         EXPECT_EQ(t->Add(t, "b", V(2), 0, nullptr), TABLE_OK);
         _Group_ItemEntry_struct* v = nullptr;
         // A stale token makes the call report TABLE_CHANGED and brings the token up to date, 1
         // becoming 3. The caller can then simply repeat the call.
         EXPECT_EQ(t->Lookup(t, "a", &v, &old), TABLE_CHANGED);
         EXPECT_EQ(old, 3u);
         EXPECT_EQ(t->Lookup(t, "a", &v, &old), TABLE_OK);
         // This token was last updated by the first Add and stands at 2, while the table is at 3.
         // The check refreshes it, so the second one passes.
         EXPECT_EQ(t->CheckState(t, &token), TABLE_CHANGED);
         EXPECT_EQ(t->CheckState(t, &token), TABLE_OK);
         t->Destructor(&t, nullptr);
       }},
      {"walk removing everything",
       [] {
         // Nine entries in two buckets, so removal during the walk has to cope with several
         // entries in one bucket.
         ItemTable* t = Make(2);
         for (int i = 0; i < 9; ++i) {
           static std::vector<std::string> keys;
           keys.push_back("k" + std::to_string(i));
           t->Add(t, keys.back().c_str(), V(i + 1), 0, nullptr);
         }
         int calls = 0, finals = 0;
         struct C {
           int* calls;
           int* finals;
         } c = {&calls, &finals};
         // The callback captures nothing, as it must convert to a plain function pointer, and
         // works through the closure. After the last entry it is called once more with null key
         // and value. The TABLE_STOP it returns there does not change the result of the walk.
         EXPECT_EQ(t->Traverse(
                       t,
                       [](const char** k, _Group_ItemEntry_struct** v, void* cl) -> int {
                         C* cc = static_cast<C*>(cl);
                         if (k == nullptr && v == nullptr) {
                           ++*cc->finals;
                           return TABLE_STOP;
                         }
                         ++*cc->calls;
                         return TABLE_REMOVE;
                       },
                       &c, nullptr, nullptr, nullptr),
                   TABLE_OK);
         EXPECT_EQ(calls, 9);
         EXPECT_EQ(finals, 1);
         int32_t n = -1;
         // An empty table answers TABLE_NOT_FOUND rather than TABLE_OK with a count of 0.
         EXPECT_EQ(t->Items(t, &n, nullptr), TABLE_NOT_FOUND);
         for (int32_t b = 0; b < t->size; ++b) {
           // Buckets emptied by the walk must give up their arrays too, not just their entries.
           EXPECT_EQ(t->buckets[b].capacity, 0);
           EXPECT_EQ(t->buckets[b].hashes, nullptr);
         }
         t->Destructor(&t, nullptr);
       }},
      {"partial walk and stop",
       [] {
         ItemTable* t = Make(3);
         t->Add(t, "a", V(1), 0, nullptr);
         t->Add(t, "b", V(2), 0, nullptr);
         int x = 0;
         // A fourth argument that is not null is answered with TABLE_UNSUPPORTED.
         EXPECT_EQ(t->Traverse(
                       t, [](const char**, _Group_ItemEntry_struct**, void*) { return 0; }, nullptr,
                       &x, nullptr, nullptr),
                   TABLE_UNSUPPORTED);
         // A callback that returns 5 ends the walk with TABLE_STOP.
         EXPECT_EQ(t->Traverse(
                       t, [](const char**, _Group_ItemEntry_struct**, void*) { return 5; }, nullptr,
                       nullptr, nullptr, nullptr),
                   TABLE_STOP);
         t->Destructor(&t, nullptr);
       }},
      {"buckets grow two slots at a time",
       [] {
         // One bucket forces all five keys together. Its room grows 2, 4, 6, so five entries leave
         // one slot spare.
         ItemTable* t = Make(1);
         static const char* keys[] = {"a", "b", "c", "d", "e"};
         for (const char* k : keys) t->Add(t, k, V(1), 0, nullptr);
         EXPECT_EQ(t->buckets[0].count, 5);
         EXPECT_EQ(t->buckets[0].capacity, 6);
         int32_t n = 0;
         EXPECT_EQ(t->Items(t, &n, nullptr), TABLE_OK);
         EXPECT_EQ(n, 5);
         t->Destructor(&t, nullptr);
       }},
      {"destroyed table",
       [] {
         ItemTable* t = Make(3);
         ItemTable* dead = t;
         ItemTable copy = *t;  // the operations stay reachable through a copy
         t->Destructor(&t, nullptr);
         // The copy still has the members of a table that is gone. A null self is what tells the
         // operations so, and each has to check it before it uses anything else.
         copy.self = nullptr;
         _Group_ItemEntry_struct* v = nullptr;
         int32_t n = 0;
         EXPECT_EQ(copy.Lookup(&copy, "a", &v, nullptr), TABLE_INVALID);
         EXPECT_EQ(copy.Add(&copy, "a", V(1), 0, nullptr), TABLE_INVALID);
         EXPECT_EQ(copy.Remove(&copy, "a", &v, nullptr), TABLE_INVALID);
         EXPECT_EQ(copy.Items(&copy, &n, nullptr), TABLE_INVALID);
         EXPECT_EQ(copy.CheckState(&copy, nullptr), TABLE_INVALID);
         EXPECT_EQ(copy.Print(&copy, nullptr), TABLE_INVALID);
         EXPECT_EQ(copy.Traverse(&copy, nullptr, nullptr, nullptr, nullptr, nullptr),
                   TABLE_INVALID);
         EXPECT_EQ(copy.Lookup(nullptr, "a", &v, nullptr), TABLE_INVALID);
         ItemTable* none = nullptr;
         EXPECT_EQ(copy.Destructor(&none, nullptr), TABLE_INVALID);
         (void)dead;
       }},
      {"print",
       [] {
         ItemTable* t = Make(5);
         t->Add(t, "a", V(1), 0, nullptr);
         testing::internal::CaptureStdout();
         EXPECT_EQ(t->Print(t, nullptr), TABLE_OK);
         // The state is 2 because construction gives 1 and the single Add raises it.
         EXPECT_EQ(testing::internal::GetCapturedStdout(),
                   "Printing table 't'\nsize 5 state 2 entries 1\nEnd printing table 't'\n");
         t->Destructor(&t, nullptr);
       }},
  };
  // Taken before the cases run and compared afterwards, so a case that leaves a table behind is
  // noticed.
  const int32_t before = TableGroup_Item_Group_ItemEntryPtr_outstanding;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.run();
  }
  EXPECT_EQ(TableGroup_Item_Group_ItemEntryPtr_outstanding, before);
}

TEST(GroupTable, WalkOrderIsBucketThenEntryOrder) {
  // With 3 buckets: hash("a") = 1 + 97 -> 98 % 3 = 2, "b" -> 99 % 3 = 0,
  // "GROUP.S" -> bucket of its hash.
  ItemTable* t = Make(3);
  const char* keys[] = {"a", "b", "GROUP.S"};
  for (const char* k : keys) t->Add(t, k, V(1), 0, nullptr);
  std::vector<std::string> order;
  t->Traverse(
      t,
      [](const char** k, _Group_ItemEntry_struct**, void* c) -> int {
        // The closing call with a null key must not be recorded as an entry.
        if (k != nullptr) static_cast<std::vector<std::string>*>(c)->push_back(*k);
        return TABLE_OK;
      },
      &order, nullptr, nullptr, nullptr);
  std::vector<std::pair<uint32_t, std::string>> expect;
  // The divisor has to equal the size given to Make above.
  for (const char* k : keys) expect.push_back({_Group_Hash(k) % 3, k});
  // A stable sort keeps the insertion order of keys that share a bucket, which is the order the
  // walk must show.
  std::stable_sort(expect.begin(), expect.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> want;
  for (auto& e : expect) want.push_back(e.second);
  EXPECT_EQ(order, want);
  t->Destructor(&t, nullptr);
}

}  // namespace
