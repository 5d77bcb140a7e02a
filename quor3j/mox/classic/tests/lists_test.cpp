// The classic container libraries through their exported names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mox/classic/mox_freelist.h"
#include "mox/classic/mox_list.h"
#include "mox/classic/mox_listop.h"

// Exercises three containers: MOX_listOp, which links elements through pointers inside them,
// freeList, a block pool that keeps its chunks in a MOX_listOp, and list, a ring closed by a
// sentinel node. The table tests build a small list, run one operation and compare the order in
// both directions, so a link mended on one side only is noticed. MOX_listOp_err and freeList_err
// hold the result of the last operation and have to be read before the next one. The last test
// calls a function with C linkage and expects 0 from it.
extern "C" int classic_c_smoke(void);

namespace {

// The library knows nothing of this type and finds the links by position, so next and prev have to
// remain the first two members, in this order.
struct Rec {
  Rec *next;
  Rec *prev;
  char name;
};

// Names of the elements from first to last, and from last to first.
std::string Forward(const MOX_listOp &h) {
  std::string s;
  // The chain ends in null and not in a ring, so a wrong link shows up as a missing or extra
  // letter.
  for (auto *e = reinterpret_cast<Rec *>(h.first); e; e = e->next) s += e->name;
  return s;
}

// Follows only the prev links, which Forward never touches.
std::string Backward(const MOX_listOp &h) {
  std::string s;
  for (auto *e = reinterpret_cast<Rec *>(h.last); e; e = e->prev) s += e->name;
  return s;
}

struct ListOpCase {
  const char *what;
  std::function<void(MOX_listOp &, Rec *)> op;  // on a list a,b,c (or empty)
  bool startEmpty;
  const char *order;
  // 0 after an operation that was carried out, 2 after one that was refused.
  int err;
};

TEST(ClassicListOp, TableOfOperations) {
  // Elements r[0] to r[2] are a, b and c, and r[3] is the spare d. A null neighbour is accepted
  // only while the list is empty; in a list with elements it does not say where to put the new
  // one, so the call is refused and the list stays as it was.
  const ListOpCase cases[] = {
      {"insert before null into empty",
       [](MOX_listOp &h, Rec *r) { MOX_listOp_Insert(&h, nullptr, &r[3]); }, true, "d", 0},
      {"append behind null into empty",
       [](MOX_listOp &h, Rec *r) { MOX_listOp_Append(&h, nullptr, &r[3]); }, true, "d", 0},
      {"insert before null into non-empty refused",
       [](MOX_listOp &h, Rec *r) { MOX_listOp_Insert(&h, nullptr, &r[3]); }, false, "abc", 2},
      {"append behind null into non-empty refused",
       [](MOX_listOp &h, Rec *r) { MOX_listOp_Append(&h, nullptr, &r[3]); }, false, "abc", 2},
      {"insert before first", [](MOX_listOp &h, Rec *r) { MOX_listOp_Insert(&h, &r[0], &r[3]); },
       false, "dabc", 0},
      {"insert before middle", [](MOX_listOp &h, Rec *r) { MOX_listOp_Insert(&h, &r[1], &r[3]); },
       false, "adbc", 0},
      {"append behind last adds at the tail",
       [](MOX_listOp &h, Rec *r) { MOX_listOp_Append(&h, h.last, &r[3]); }, false, "abcd", 0},
      {"append behind first", [](MOX_listOp &h, Rec *r) { MOX_listOp_Append(&h, &r[0], &r[3]); },
       false, "adbc", 0},
      {"remove first", [](MOX_listOp &h, Rec *r) { MOX_listOp_Remove(&h, &r[0]); }, false, "bc", 0},
      {"remove middle", [](MOX_listOp &h, Rec *r) { MOX_listOp_Remove(&h, &r[1]); }, false, "ac",
       0},
      {"remove last", [](MOX_listOp &h, Rec *r) { MOX_listOp_Remove(&h, &r[2]); }, false, "ab", 0},
      {"remove an element not in the list",
       [](MOX_listOp &h, Rec *r) { MOX_listOp_Remove(&h, &r[3]); }, false, "abc", 2},
      {"remove an element whose links lie",
       [](MOX_listOp &h, Rec *r) {
         // The spare now claims to follow a, but a's next is b. Removal has to compare the
         // neighbour's link with the element, or it would unhook b by mistake.
         r[3].prev = &r[0];
         MOX_listOp_Remove(&h, &r[3]);
       },
       false, "abc", 2},
      {"remove from an empty list", [](MOX_listOp &h, Rec *r) { MOX_listOp_Remove(&h, &r[0]); },
       true, "", 2},
      {"null element refused",
       [](MOX_listOp &h, Rec *) { MOX_listOp_Insert(&h, h.first, nullptr); }, false, "abc", 2},
  };
  for (const ListOpCase &c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each row, since the operations change the links inside the elements.
    Rec r[4] = {{nullptr, nullptr, 'a'},
                {nullptr, nullptr, 'b'},
                {nullptr, nullptr, 'c'},
                {nullptr, nullptr, 'd'}};
    MOX_listOp h;
    MOX_listOp_Init(&h);
    // On the first round h.last is null, which is accepted because the list is still empty.
    if (!c.startEmpty)
      for (int i = 0; i < 3; ++i) MOX_listOp_Append(&h, h.last, &r[i]);
    // -7 is no result of the library, so a successful operation has to write its 0 and cannot pass
    // by leaving the word alone.
    MOX_listOp_err = -7;
    c.op(h, r);
    EXPECT_EQ(MOX_listOp_err, c.err);
    EXPECT_EQ(Forward(h), c.order);
    std::string back = c.order;
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(Backward(h), back);
    // Check counts links and not elements: "dabc" gives 3, while a single element and an empty
    // list both give 0.
    EXPECT_EQ(MOX_listOp_Check(&h), back.empty() ? 0 : (int)back.size() - 1);
  }
}

TEST(ClassicListOp, RemovedElementHasClearedLinks) {
  Rec r[3] = {{nullptr, nullptr, 'a'}, {nullptr, nullptr, 'b'}, {nullptr, nullptr, 'c'}};
  MOX_listOp h;
  MOX_listOp_Init(&h);
  for (Rec &e : r) MOX_listOp_Append(&h, h.last, &e);
  MOX_listOp_Remove(&h, &r[1]);
  // Without the clearing, b would still point at a and c after leaving the list.
  EXPECT_EQ(r[1].next, nullptr);
  EXPECT_EQ(r[1].prev, nullptr);
}

TEST(ClassicListOp, CheckCountsAndFindsBrokenBackLinks) {
  Rec r[3] = {{nullptr, nullptr, 'a'}, {nullptr, nullptr, 'b'}, {nullptr, nullptr, 'c'}};
  MOX_listOp h;
  MOX_listOp_Init(&h);
  EXPECT_EQ(MOX_listOp_Check(&h), 0);
  MOX_listOp_Append(&h, nullptr, &r[0]);
  EXPECT_EQ(MOX_listOp_Check(&h), 0);
  // Names the predecessor directly instead of using h.last, so the list is built from known
  // neighbours.
  MOX_listOp_Append(&h, &r[0], &r[1]);
  MOX_listOp_Append(&h, &r[1], &r[2]);
  EXPECT_EQ(MOX_listOp_Check(&h), 2);
  r[2].prev = &r[0];  // corrupted back link
  EXPECT_EQ(MOX_listOp_Check(&h), -1);
  // Mended first, so that the next -1 can only come from the link of the first element.
  r[2].prev = &r[1];
  r[0].prev = &r[2];  // the first element with a predecessor (a loop)
  EXPECT_EQ(MOX_listOp_Check(&h), -1);
}

// Each thread sees the result of its own last operation.
TEST(ClassicListOp, ErrorWordIsPerThread) {
  Rec a{nullptr, nullptr, 'a'}, b{nullptr, nullptr, 'b'};
  MOX_listOp h;
  MOX_listOp_Init(&h);
  MOX_listOp_Insert(&h, nullptr, &a);
  // The list already holds a, so a null position is refused and this thread's error word becomes
  // 2.
  MOX_listOp_Insert(&h, nullptr, &b);  // refused here
  ASSERT_EQ(MOX_listOp_err, 2);
  int seen = -1;
  std::thread t([&seen] {
    Rec x{nullptr, nullptr, 'x'};
    MOX_listOp own;
    MOX_listOp_Init(&own);
    MOX_listOp_Insert(&own, nullptr, &x);
    // Read before the pool calls below, which work on a list of their own in this same thread.
    seen = MOX_listOp_err;
    freeList pool;
    freeList_Create(&pool, 1, 16);
    freeList_Alloc(&pool);
    freeList_Destroy(&pool);
  });
  // The join orders the write to seen before the read; without it the two threads would race.
  t.join();
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(MOX_listOp_err, 2);
}

TEST(ClassicFreeList, ChunksAndRecycling) {
  freeList pool;
  // Two blocks to a chunk, each of 24 bytes, so the third request must take a second chunk.
  freeList_Create(&pool, 2, 24);
  EXPECT_EQ(pool.chunks.first, nullptr);  // nothing taken yet
  EXPECT_EQ(pool.numFree, 0);

  struct Step {
    const char *what;
    std::function<void()> op;
    int chunks;
    int numFree;
  };
  char *b[4] = {};
  auto chunkCount = [&pool] {
    // Check gives the links between chunks, one fewer than the chunks themselves, so one is added
    // unless there are none: two chunks give 1 + 1.
    return MOX_listOp_Check(&pool.chunks) + (pool.chunks.first ? 1 : 0);
  };
  // The steps build on one another and have to run in this order. The free count goes 1, 0, 1, 2,
  // 1: a new chunk brings two blocks and hands out one, and a returned block adds one.
  const Step steps[] = {
      {"first block makes a chunk of two", [&] { b[0] = (char *)freeList_Alloc(&pool); }, 1, 1},
      {"second block from the same chunk", [&] { b[1] = (char *)freeList_Alloc(&pool); }, 1, 0},
      {"third block makes a second chunk", [&] { b[2] = (char *)freeList_Alloc(&pool); }, 2, 1},
      {"return the first block",
       [&] {
         // Fills the whole block, so that the check after the loop can tell which bytes the pool
         // wrote over.
         std::memset(b[0], 'Z', 24);
         freeList_Return(&pool, b[0]);
       },
       2, 2},
      {"the returned block is handed out next", [&] { b[3] = (char *)freeList_Alloc(&pool); }, 2,
       1},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    freeList_err = -7;
    s.op();
    EXPECT_EQ(freeList_err, 0);
    EXPECT_EQ(chunkCount(), s.chunks);
    EXPECT_EQ(pool.numFree, s.numFree);
  }
  EXPECT_EQ(b[1], b[0] + 24);  // address order within a chunk
  // Looks at b[2] because the test has not written to it, unlike b[0].
  for (int i = 0; i < 24; ++i) EXPECT_EQ(b[2][i], 0) << "new blocks are zeroed";
  // Two blocks were free at that moment, so getting b[0] back shows that the last one returned
  // goes out first.
  EXPECT_EQ(b[3], b[0]);
  // A returned block keeps its contents apart from the two link words.
  EXPECT_EQ(b[3][2 * sizeof(void *)], 'Z');

  // The blocks are part of the chunks given up here, so b must not be read after this.
  freeList_Destroy(&pool);
  EXPECT_EQ(pool.blocksPerChunk, 0);
  EXPECT_EQ(pool.numFree, 0);
  EXPECT_EQ(pool.chunks.first, nullptr);
  EXPECT_EQ(freeList_Alloc(&pool), nullptr);  // destroyed: must be created again
  EXPECT_EQ(freeList_err, 1);
}

TEST(ClassicFreeList, RefusalsAndSmallBlocks) {
  freeList pool;
  freeList_Create(&pool, 3, 1);  // below two words: rounded up
  // A free block has to hold two pointers for the pool's own links, so a size of 1 becomes 16 with
  // pointers of 8 bytes.
  EXPECT_EQ(pool.blockSize, (int)(2 * sizeof(void *)));
  char *x = (char *)freeList_Alloc(&pool);
  char *y = (char *)freeList_Alloc(&pool);
  ASSERT_NE(x, nullptr);
  // The distance between neighbours shows that the rounded size is also the one used to lay out
  // the chunk.
  EXPECT_EQ(y, x + 2 * sizeof(void *));
  freeList_Destroy(&pool);

  // Create does not report the zero count. The refusal comes with the first Alloc, which returns
  // null, sets the error to 1 and takes no chunk.
  freeList_Create(&pool, 0, 32);
  EXPECT_EQ(freeList_Alloc(&pool), nullptr);
  EXPECT_EQ(freeList_err, 1);
  EXPECT_EQ(pool.chunks.first, nullptr);
  EXPECT_EQ(freeList_Alloc(nullptr), nullptr);
  EXPECT_EQ(freeList_Return(nullptr, x), nullptr);
}

// ---- list

std::string Names(list *l) {
  std::string s;
  // The list head is a node of the ring that carries no element, so the walk starts behind it and
  // ends on coming back to it.
  for (list *n = l->next; n != l; n = n->next) s += *(const char *)n->data;
  return s;
}

// The lists store the addresses of these constants, so each letter stands for one distinct
// pointer.
const char kA = 'a', kB = 'b', kC = 'c', kD = 'd';
void *P(const char &c) { return const_cast<char *>(&c); }

// A global because the free procedure receives only the data pointer and has no other place to
// count.
int g_freed;
// Releases nothing, since the data are constants; it only records that the list called it.
void CountFree(void *) { ++g_freed; }
// A mismatch answers 0x100, whose low byte is 0. The search has to judge by that byte alone, or it
// would stop at the first node whatever the key.
int MatchChar(void *data, void *key) { return *(char *)data == *(char *)key ? 1 : 0x100; }

struct ListCase {
  const char *what;
  std::function<void(list *)> op;  // on the list a, b, c
  const char *order;
  int freed;
};

TEST(ClassicList, TableOfOperations) {
  const ListCase cases[] = {
      {"append", [](list *l) { list_Append(l, P(kD)); }, "abcd", 0},
      {"insert first", [](list *l) { list_InsertFirst(l, P(kD)); }, "dabc", 0},
      {"insert unique: a new pointer", [](list *l) { list_InsertUnique(l, P(kD)); }, "abcd", 0},
      {"insert unique: a pointer already there", [](list *l) { list_InsertUnique(l, P(kB)); },
       "abc", 0},
      {"delete first with its free procedure", [](list *l) { list_DeleteFirst(l, CountFree); },
       "bc", 1},
      {"delete a node without one", [](list *l) { list_Delete(l->next->next, nullptr); }, "ac", 0},
      {"delete target", [](list *l) { list_DeleteTarget(l, P(kC), CountFree); }, "ab", 1},
      {"delete target not there", [](list *l) { list_DeleteTarget(l, P(kD), CountFree); }, "abc",
       0},
      {"make empty", [](list *l) { list_MakeEmpty(l, CountFree); }, "", 3},
      {"merge of an empty list changes nothing",
       [](list *l) {
         list *p = list_Init();
         // Merge moves the nodes of its first list behind those of the second and returns the
         // first, which stays a usable empty list that must still be terminated.
         EXPECT_EQ(list_Merge(p, l), p);
         EXPECT_TRUE(list_Empty(p));
         list_Terminate(p);
       },
       "abc", 0},
      {"merge of a two-node list",
       [](list *l) {
         list *p = list_Init();
         list_Append(p, P(kD));
         list_Append(p, P(kA));
         list_Merge(p, l);
         EXPECT_TRUE(list_Empty(p));
         list_Terminate(p);
       },
       "abcda", 0},
  };
  for (const ListCase &c : cases) {
    SCOPED_TRACE(c.what);
    list *l = list_Init();
    ASSERT_NE(l, nullptr);
    list_Append(l, P(kA));
    list_Append(l, P(kB));
    list_Append(l, P(kC));
    // Reset for each row, so the count covers only the operation under test.
    g_freed = 0;
    c.op(l);
    EXPECT_EQ(Names(l), c.order);
    EXPECT_EQ(g_freed, c.freed);
    // With a null procedure the call does nothing to the nodes and just counts them.
    EXPECT_EQ(list_Iterate(l, nullptr), (int)std::strlen(c.order));
    // The back links agree with the forward ones.
    std::string back;
    for (list *n = l->prev; n != l; n = n->prev) back += *(const char *)n->data;
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, c.order);
    // A null free procedure drops the nodes and leaves the data alone.
    list_MakeEmpty(l, nullptr);
    list_Terminate(l);
  }
}

TEST(ClassicList, MergeKeepsOrderOfBothLists) {
  list *p = list_Init();
  list *q = list_Init();
  list_Append(p, P(kA));
  list_Append(p, P(kB));
  list_Append(q, P(kC));
  EXPECT_EQ(list_Merge(p, q), p);
  // The nodes a and b of the first list follow c of the second, each list keeping its own order.
  EXPECT_EQ(Names(q), "cab");
  EXPECT_TRUE(list_Empty(p));
  // An empty ring is a head linked to itself; links left from before the merge would lead into the
  // other list.
  EXPECT_EQ(p->next, p);
  EXPECT_EQ(p->prev, p);
  list_MakeEmpty(q, nullptr);
  list_Terminate(p);
  list_Terminate(q);
}

TEST(ClassicList, FindStepAndNullLists) {
  list *l = list_Init();
  list_Append(l, P(kA));
  list_Append(l, P(kB));
  list_Append(l, P(kC));
  char key = 'b';
  ASSERT_NE(list_Find(l, &key, MatchChar), nullptr);
  EXPECT_EQ(list_Find(l, &key, MatchChar)->data, P(kB));
  // Find gives the node and ReturnData the pointer stored in it, for the same key and match
  // function.
  EXPECT_EQ(list_ReturnData(l, &key, MatchChar), P(kB));
  key = 'z';  // the match answers 0x100: nonzero, but not in its low byte
  EXPECT_EQ(list_Find(l, &key, MatchChar), nullptr);
  EXPECT_EQ(list_First(l), P(kA));
  EXPECT_EQ(EqPtrs(P(kA), P(kA)), 1);
  EXPECT_EQ(EqPtrs(P(kA), P(kB)), 0);

  list *c = l->prev;  // node c
  // A negative distance walks back: two steps from c pass b and reach a.
  EXPECT_EQ(list_Adjacent(c, -2), list_Prev(c, 2));
  EXPECT_EQ(list_Adjacent(c, -2)->data, P(kA));
  EXPECT_EQ(list_Adjacent(c, 1), l);  // through the sentinel
  // The head counts as a step of its own, so from c it takes two steps forward to reach a.
  EXPECT_EQ(list_Adjacent(c, 2)->data, P(kA));
  EXPECT_EQ(list_Adjacent(c, 0), c);
  EXPECT_EQ(list_Next(nullptr, 3), nullptr);

  int sum = 0;
  // The extra argument is handed on to each call, and the result is the number of nodes, as with
  // list_Iterate.
  EXPECT_EQ(list_IterateArg(
                l, [](void *d, void *arg) { *(int *)arg += *(char *)d; }, &sum),
            3);
  EXPECT_EQ(sum, 'a' + 'b' + 'c');

  // Null lists are ignored.
  list_InsertUnique(nullptr, P(kA));
  EXPECT_EQ(list_Append(nullptr, P(kA)), nullptr);
  EXPECT_EQ(list_First(nullptr), nullptr);
  // A null list is not reported as empty; the answer 1 is kept for a real list without nodes, as
  // checked below.
  EXPECT_EQ(list_Empty(nullptr), 0);
  EXPECT_EQ(list_Iterate(nullptr, nullptr), 0);
  EXPECT_EQ(list_Merge(nullptr, l), nullptr);
  list_MakeEmpty(nullptr, nullptr);
  list_Terminate(nullptr);

  list *e = list_Init();
  EXPECT_EQ(list_First(e), nullptr);
  EXPECT_EQ(list_Empty(e), 1);
  list_DeleteFirst(e, CountFree);  // an empty list is left alone
  EXPECT_EQ(list_Empty(e), 1);
  list_Terminate(e);
  list_MakeEmpty(l, nullptr);
  list_Terminate(l);
}

TEST(ClassicHeaders, UsableFromC) { EXPECT_EQ(classic_c_smoke(), 0); }

}  // namespace
