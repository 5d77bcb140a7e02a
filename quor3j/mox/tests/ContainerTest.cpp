/*
 * Exercises five containers: a pointer list and a free list stored in blocks, a list addressed by
 * handles, a doubly linked list that owns its items, and a hash table driven by callbacks. Many
 * tests look at block counts and links as well as at the public results, so a change in splitting
 * or block reuse shows up even when the item order survives. The linked list and the hash table
 * are also checked for who deletes an item and when. The hash callbacks report through globals,
 * which a test must set or reset before it relies on them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "mox/MoxFreeList.h"
#include "mox/MoxHashTable.h"
#include "mox/MoxList.h"
#include "mox/MoxMemList.h"
#include "mox/MoxPtrList.h"

namespace {

// Makes a recognisable fake pointer; the tests only compare or print such values and never
// dereference them.
void* P(intptr_t i) { return reinterpret_cast<void*>(i); }

std::vector<int> block_counts(const MoxPtrList& l) {
  std::vector<int> v;
  for (MoxPtrListBlock* b = l.first; b; b = b->next) v.push_back(b->count);
  return v;
}

// Reads through GetItem and not through the blocks, so finding an index across block borders is
// tested too.
std::vector<intptr_t> items_of(const MoxPtrList& l) {
  std::vector<intptr_t> v;
  for (int i = 0; i < l.NumItems(); ++i) v.push_back(reinterpret_cast<intptr_t>(l.GetItem(i)));
  return v;
}

// Both ends are included: seq(1, 29) has 29 values.
std::vector<intptr_t> seq(intptr_t from, intptr_t to) {
  std::vector<intptr_t> v;
  for (intptr_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

TEST(MoxPtrList, AppendFillsBlocksOf28) {
  MoxPtrList l;
  ASSERT_NE(nullptr, l.first);
  EXPECT_EQ(0, l.NumItems());
  // Numbering from 1 keeps the items distinct from the null that GetItem returns for an index out
  // of range.
  for (int i = 1; i <= 29; ++i) l.AppendItem(P(i));
  EXPECT_EQ((std::vector<int>{28, 1}), block_counts(l));
  EXPECT_EQ(seq(1, 29), items_of(l));
  EXPECT_EQ(nullptr, l.GetItem(29));
  EXPECT_EQ(nullptr, l.GetItem(-1));
}

TEST(MoxPtrList, InsertIntoFullBlockWrapsUpToFourItems) {
  MoxPtrList l;
  for (int i = 1; i <= 29; ++i) l.AppendItem(P(i));
  l.InsertItem(0, P(100));
  // The first block's last 4 items moved in front of the second block's item.
  EXPECT_EQ((std::vector<int>{25, 5}), block_counts(l));
  std::vector<intptr_t> want{100};
  for (intptr_t v : seq(1, 29)) want.push_back(v);
  EXPECT_EQ(want, items_of(l));

  MoxPtrList m;
  for (int i = 0; i < 28; ++i) m.AppendItem(P(i));
  // Only items from the insertion point on may move. Index 26 of 28 leaves two of them, so two go
  // instead of four and the blocks hold 26 + 1 and 2.
  m.InsertItem(26, P(100));  // moves the last 2 into a new block
  EXPECT_EQ((std::vector<int>{27, 2}), block_counts(m));
  EXPECT_EQ(P(100), m.GetItem(26));
  EXPECT_EQ(P(25), m.GetItem(25));
  EXPECT_EQ(P(26), m.GetItem(27));
  EXPECT_EQ(P(27), m.GetItem(28));
}

TEST(MoxPtrList, WrapCascadesThroughFullBlocks) {
  MoxPtrList l;
  for (int i = 0; i < 28 * 3; ++i) l.AppendItem(P(i));
  // The last block must make room first, since a full block cannot take 4 more items. The middle
  // blocks lose 4 and gain 4, and the first ends at 28 - 4 + 1 = 25, for 85 items in all.
  l.InsertItem(5, P(1000));
  // Block 1 hands 4 to block 2, which first hands 4 to block 3, which hands
  // 4 to a new block 4.
  EXPECT_EQ((std::vector<int>{25, 28, 28, 4}), block_counts(l));
  std::vector<intptr_t> want = seq(0, 4);
  want.push_back(1000);
  for (intptr_t v : seq(5, 83)) want.push_back(v);
  EXPECT_EQ(want, items_of(l));
}

TEST(MoxPtrList, InsertPastEndOrNegative) {
  MoxPtrList l;
  l.InsertItem(7, P(1));   // past the end appends
  l.InsertItem(-3, P(2));  // negative goes to the front
  // Index 1 falls between the two items present, giving 2, 3, 1.
  l.InsertItem(1, P(3));
  EXPECT_EQ((std::vector<intptr_t>{2, 3, 1}), items_of(l));
}

TEST(MoxPtrList, UpdateAndDelete) {
  MoxPtrList l;
  for (int i = 1; i <= 3; ++i) l.AppendItem(P(i));
  // A null return means that the index was out of range and nothing changed.
  EXPECT_EQ(nullptr, l.UpdateItem(5, P(9)));
  EXPECT_EQ(nullptr, l.UpdateItem(-1, P(9)));
  EXPECT_EQ((std::vector<intptr_t>{1, 2, 3}), items_of(l));
  // On success UpdateItem returns the new pointer, not the 2 it replaced.
  EXPECT_EQ(P(9), l.UpdateItem(1, P(9)));
  EXPECT_EQ(P(9), l.DeleteItem(1));
  EXPECT_EQ((std::vector<intptr_t>{1, 3}), items_of(l));
  // Two items are left, so index 2 is already past the end.
  EXPECT_EQ(nullptr, l.DeleteItem(2));
  EXPECT_EQ(P(1), l.DeleteItem(0));
  EXPECT_EQ(P(3), l.DeleteItem(0));
  // The only block stays, empty.
  EXPECT_EQ((std::vector<int>{0}), block_counts(l));
  EXPECT_EQ(nullptr, l.GetItem(0));
}

TEST(MoxPtrList, DeletingLastItemOfABlockFreesIt) {
  MoxPtrList l;
  for (int i = 1; i <= 29; ++i) l.AppendItem(P(i));
  // Index 28 is the only item of the second block, which goes away with it.
  EXPECT_EQ(P(29), l.DeleteItem(28));
  EXPECT_EQ((std::vector<int>{28}), block_counts(l));
  // A first block that empties while others follow is freed too.
  MoxPtrList m;
  for (int i = 0; i < 28; ++i) m.AppendItem(P(i));
  m.InsertItem(0, P(100));  // 25 + 4
  // These deletions take 100 and then 0 to 23, the whole first block, so the next block has to
  // become the head.
  for (int i = 0; i < 25; ++i) m.DeleteItem(0);
  EXPECT_EQ((std::vector<int>{4}), block_counts(m));
  EXPECT_EQ((std::vector<intptr_t>{24, 25, 26, 27}), items_of(m));
}

TEST(MoxPtrList, RemoveAllThenReuse) {
  MoxPtrList l;
  for (int i = 1; i <= 40; ++i) l.AppendItem(P(i));
  l.RemoveAll();
  // RemoveAll drops even the first block, unlike deleting items one by one, so every later call
  // must cope with a list that has no block.
  EXPECT_EQ(nullptr, l.first);
  EXPECT_EQ(0, l.NumItems());
  EXPECT_EQ(nullptr, l.GetItem(0));
  EXPECT_EQ(nullptr, l.DeleteItem(0));
  EXPECT_EQ(nullptr, l.UpdateItem(0, P(1)));
  // This insertion has to create the first block again.
  l.InsertItem(0, P(5));
  l.AppendItem(P(6));
  EXPECT_EQ((std::vector<intptr_t>{5, 6}), items_of(l));
}

TEST(MoxFreeList, StackInBlocksOf500) {
  MoxFreeList f;
  EXPECT_EQ(nullptr, f.RemoveItem());
  // The first 500 items fill one block and item 501 opens a second one behind it.
  for (int i = 1; i <= 501; ++i) f.InsertItem(P(i));
  ASSERT_NE(nullptr, f.first);
  ASSERT_NE(nullptr, f.first->next);
  EXPECT_EQ(nullptr, f.first->next->next);
  EXPECT_EQ(501, f.NumItems());
  // Pops come from the first block, most recent first.
  EXPECT_EQ(P(500), f.RemoveItem());
  // Item 501 was inserted last but stays behind while the first block has items, so the order is
  // last in, first out only within a block.
  EXPECT_EQ(P(499), f.RemoveItem());
  f.InsertItem(P(1000));  // room again in the first block
  EXPECT_EQ(P(1000), f.RemoveItem());
  // 500, 499 and 1000 are already gone, which leaves 498 on top of the first block.
  for (int i = 498; i >= 1; --i) ASSERT_EQ(P(i), f.RemoveItem());
  // The emptied first block was freed; the second takes over.
  EXPECT_EQ(P(501), f.RemoveItem());
  EXPECT_EQ(nullptr, f.RemoveItem());
  EXPECT_EQ(0, f.NumItems());
}

TEST(MoxMemList, HandleValidUntilRemoved) {
  MoxMemList m;
  int a = 0, b = 0;
  MoxMemHandle ha = m.InsertItem(&a);
  MoxMemHandle hb = m.InsertItem(&b);
  // Handle 0 is never given to the first item, so callers can use it for "no handle".
  EXPECT_NE(0u, ha);
  EXPECT_NE(ha, hb);
  EXPECT_EQ(&a, m.GetItem(ha));
  EXPECT_EQ(&b, m.GetItem(hb));
  EXPECT_EQ(2, m.NumItems());
  EXPECT_EQ(&a, m.RemoveItem(ha));
  EXPECT_EQ(nullptr, m.GetItem(ha));
  EXPECT_EQ(nullptr, m.RemoveItem(ha));  // late or repeated reply
  EXPECT_EQ(&b, m.GetItem(hb));
  EXPECT_EQ(1, m.NumItems());
}

TEST(MoxMemList, MadeUpHandlesFindNothing) {
  MoxMemList m;
  int a = 0;
  MoxMemHandle h = m.InsertItem(&a);
  // None of these altered values may lead to the stored pointer; lookup has to check the handle
  // and not just index with it.
  for (MoxMemHandle bad : {0u, h + 1, h - 1, h ^ 0x80000000u, 0xffffffffu, h | 0x3fffu})
    EXPECT_EQ(nullptr, m.GetItem(bad)) << std::hex << bad;
  EXPECT_EQ(nullptr, m.RemoveItem(h + 1));
  // The failed removal must not lower the count.
  EXPECT_EQ(1, m.NumItems());
}

TEST(MoxMemList, FreedSlotIsReusedLast) {
  MoxMemList m;
  int a = 0;
  MoxMemHandle freed = m.InsertItem(&a);
  m.RemoveItem(freed);
  std::set<MoxMemHandle> seen;
  // One pass fewer than there are slots uses up all the others, so the freed slot is the only one
  // left afterwards.
  for (int i = 0; i < MOXMEMLIST_BLOCK_SLOTS - 1; ++i) {
    MoxMemHandle h = m.InsertItem(P(i + 1));
    ASSERT_NE(freed, h) << i;
    ASSERT_TRUE(seen.insert(h).second);
  }
  // The same handle value comes back once its slot is reused, so a handle kept after removal may
  // later find a different item. Reusing the slot last puts that off as long as the block allows.
  EXPECT_EQ(freed, m.InsertItem(&a));
  EXPECT_EQ(&a, m.GetItem(freed));
  EXPECT_EQ(MOXMEMLIST_BLOCK_SLOTS, m.NumItems());
  EXPECT_EQ(nullptr, m.first->next);

  // The next insertion opens a second block in front of the first.
  MoxMemListBlock* old = m.first;
  MoxMemHandle h = m.InsertItem(&a);
  EXPECT_NE(old, m.first);
  EXPECT_EQ(old, m.first->next);
  EXPECT_EQ(&a, m.GetItem(h));
  EXPECT_EQ(MOXMEMLIST_BLOCK_SLOTS + 1, m.NumItems());

  // Handles of the old block are still found through the chain; new items
  // go to the first block with room, the new one.
  EXPECT_EQ(&a, m.RemoveItem(freed));
  EXPECT_EQ(nullptr, m.GetItem(freed));
  // The old block now has a free slot as well, which makes the choice made by the next insertion
  // visible.
  EXPECT_EQ(MOXMEMLIST_BLOCK_SLOTS - 1, old->used);
  MoxMemHandle h3 = m.InsertItem(P(7));
  EXPECT_NE(freed, h3);
  // The two items counted here are those of h and h3.
  EXPECT_EQ(2, m.first->used);
}

TEST(MoxMemList, StaleHandlesAfterRemoveAllFindNothing) {
  MoxMemList m;
  int a = 0;
  MoxMemHandle h = m.InsertItem(&a);
  m.RemoveAll();
  EXPECT_EQ(nullptr, m.first);
  EXPECT_EQ(nullptr, m.GetItem(h));
  MoxMemHandle h2 = m.InsertItem(&a);
  // Both handles belong to the first insertion into an empty list, yet they differ, so numbering
  // must carry on across RemoveAll.
  EXPECT_NE(h, h2);
  EXPECT_EQ(nullptr, m.GetItem(h));
  EXPECT_EQ(&a, m.GetItem(h2));
}

TEST(MoxMemList, PrintWalksUsedRingInInsertionOrder) {
  MoxMemList m;
  MoxMemHandle h[4];
  for (int i = 0; i < 4; ++i) h[i] = m.InsertItem(P(0x10 * (i + 1)));
  // With slots 0 and 2 gone, slots 1 and 3 remain. Print shows a running number first and the slot
  // after the colon.
  m.RemoveItem(h[0]);  // ring now enters at slot 1
  m.RemoveItem(h[2]);
  FILE* f = std::tmpfile();
  ASSERT_NE(nullptr, f);
  m.Print(f);
  // A stream must be repositioned between writing and reading, and the reading has to start at the
  // top.
  std::rewind(f);
  std::string out;
  char line[128];
  while (std::fgets(line, sizeof line, f)) out += line;
  std::fclose(f);
  char want[256];
  // The expected text is built with %p because the printed form of a pointer differs between
  // platforms.
  std::snprintf(want, sizeof want,
                "Total items: 2\nBlock 1:\n  items: 2\n  1: 1 closure=%p\n  2: 3 closure=%p\n",
                P(0x20), P(0x40));
  EXPECT_EQ(want, out);
}

// --- MoxList ---

struct Node : MoxListItem {
  explicit Node(int v, std::vector<int>* d = nullptr) : value(v), deleted(d) {}
  // The list deletes through MoxListItem, whose virtual destructor leads here, so the log shows
  // each deletion and its order.
  ~Node() override {
    if (deleted) deleted->push_back(value);
  }
  int value;
  // Borrowed, may be null, and must outlive the node; the tests declare the vector ahead of the
  // list for that reason.
  std::vector<int>* deleted;
};

// The two directions use separate links, so a link mended on one side only shows up in one of the
// walks.
std::vector<int> values(const MoxList& l, bool backwards = false) {
  std::vector<int> v;
  for (MoxListItem* i = backwards ? l.last : l.first; i; i = backwards ? i->prev : i->next)
    v.push_back(static_cast<Node*>(i)->value);
  return v;
}

TEST(MoxList, LinkingKeepsCountAndBothDirections) {
  std::vector<int> deleted;
  MoxList l;
  Node* a = new Node(1, &deleted);
  l.InsertItem(nullptr, a);
  EXPECT_EQ(a, l.first);
  EXPECT_EQ(a, l.last);
  Node* c = new Node(3, &deleted);
  // A null reference item appends at the end, after 1.
  l.AppendItem(nullptr, c);
  // InsertItem places the new item before the reference and AppendItem places it after, so 2 lands
  // between 1 and 3, and 15 further down directly after 1.
  l.InsertItem(c, new Node(2, &deleted));
  l.InsertFront(new Node(0, &deleted));
  l.AppendItem(c, new Node(4, &deleted));
  l.AppendItem(a, new Node(15, &deleted));
  l.AppendEnd(new Node(5, &deleted));
  EXPECT_EQ(7, l.count);
  EXPECT_EQ((std::vector<int>{0, 1, 15, 2, 3, 4, 5}), values(l));
  EXPECT_EQ((std::vector<int>{5, 4, 3, 2, 15, 1, 0}), values(l, true));

  // The node is destroyed as well as unlinked, so c must not be used after this.
  l.DeleteItem(c);
  EXPECT_EQ((std::vector<int>{3}), deleted);
  EXPECT_EQ((std::vector<int>{0, 1, 15, 2, 4, 5}), values(l));
  EXPECT_EQ((std::vector<int>{5, 4, 2, 15, 1, 0}), values(l, true));
  l.DeleteAll();
  EXPECT_EQ(0, l.count);
  EXPECT_EQ(nullptr, l.first);
  EXPECT_EQ(nullptr, l.last);
  EXPECT_EQ(7u, deleted.size());
}

TEST(MoxList, DeleteMiddleOfThree) {
  std::vector<int> deleted;
  MoxList l;
  Node* a = new Node(1, &deleted);
  Node* b = new Node(2, &deleted);
  Node* c = new Node(3, &deleted);
  l.AppendEnd(a);
  l.AppendEnd(b);
  l.AppendEnd(c);
  l.DeleteItem(b);
  EXPECT_EQ(2, l.count);
  EXPECT_EQ(a, l.first);
  EXPECT_EQ(c, l.last);
  // The neighbours have to be joined in both directions, and the outer links must stay null.
  EXPECT_EQ(c, a->next);
  EXPECT_EQ(a, c->prev);
  EXPECT_EQ(nullptr, a->prev);
  EXPECT_EQ(nullptr, c->next);
  EXPECT_EQ((std::vector<int>{2}), deleted);
}

TEST(MoxList, RemovedItemIsNotDeletedByList) {
  std::vector<int> deleted;
  Node* kept = new Node(7, &deleted);
  {
    MoxList l;
    l.AppendEnd(new Node(6, &deleted));
    l.AppendEnd(kept);
    // Ownership returns to the caller, and the node's links are cleared so that it no longer
    // points into the list.
    l.RemoveItem(kept);
    EXPECT_EQ(1, l.count);
    EXPECT_EQ(nullptr, kept->next);
    EXPECT_EQ(nullptr, kept->prev);
    EXPECT_EQ(l.first, l.last);
  }
  // Leaving the scope destroyed the list and with it the item it still held, but not the removed
  // one.
  EXPECT_EQ((std::vector<int>{6}), deleted);
  delete kept;
}

// --- MoxHashTable ---

struct Entry {
  int key;
  // Tells apart entries that have the same key.
  int id;
};

int g_hash_answer = 0;
// Ignores the key, so a test can make the table see whatever hash answer it likes.
int fixed_hash(int, void*) { return g_hash_answer; }
// Stays within 0 to size - 1 for keys that are not negative, as all keys here are.
int mod_hash(int size, void* key) { return *static_cast<int*>(key) % size; }
char entry_matches(void* item, void* key) {
  return static_cast<Entry*>(item)->key == *static_cast<int*>(key);
}
std::vector<int> g_visited;
void visit_entry(void* item) { g_visited.push_back(static_cast<Entry*>(item)->id); }
void print_entry(int bucket, void* item, FILE* f) {
  std::fprintf(f, "  [%d] id %d\n", bucket, static_cast<Entry*>(item)->id);
}
int g_freed = 0;
// Fits only entries made with new; tables holding entries from the stack are built without this
// callback.
void free_entry(void* item) {
  ++g_freed;
  delete static_cast<Entry*>(item);
}

std::string print_table(MoxHashTable& t) {
  FILE* f = std::tmpfile();
  t.Print(f);
  std::rewind(f);
  std::string s;
  char line[128];
  while (std::fgets(line, sizeof line, f)) s += line;
  std::fclose(f);
  return s;
}

TEST(MoxHashTable, OutOfRangeHashUsesBucketZero) {
  // A table of 3 buckets accepts 0 to 2, so these answers lie below, just above and far above the
  // range.
  for (int answer : {-1, 3, 1000}) {
    MoxHashTable t(3, fixed_hash, entry_matches);
    g_hash_answer = answer;
    Entry e{5, 1};
    int key = 5;
    t.AddItem(&e, &key);
    EXPECT_EQ(&e, t.buckets[0]->item);
    // Lookup must redirect a bad answer just as AddItem does, or the item could not be found
    // again. The second argument 0 leaves the item in place and 1 takes it out.
    EXPECT_EQ(&e, t.RetrieveDelItem(&key, 0));
    g_hash_answer = 0;
    EXPECT_EQ(&e, t.RetrieveDelItem(&key, 1));
    EXPECT_EQ(nullptr, t.buckets[0]);
  }
}

TEST(MoxHashTable, LaterDuplicateFoundFirst) {
  MoxHashTable t(7, mod_hash, entry_matches);
  Entry early{9, 1}, late{9, 2}, other{16, 3};  // 9 and 16 share bucket 2
  // 23 % 7 is 2 as well, so the missing key is searched for in the same bucket and only the match
  // callback can reject it.
  int key = 9, missing = 23;
  t.AddItem(&early, &key);
  t.AddItem(&other, &other.key);
  t.AddItem(&late, &key);
  EXPECT_EQ(&late, t.RetrieveDelItem(&key, 0));
  EXPECT_EQ(&late, t.RetrieveDelItem(&key, 1));
  EXPECT_EQ(&early, t.RetrieveDelItem(&key, 1));
  EXPECT_EQ(nullptr, t.RetrieveDelItem(&key, 1));
  EXPECT_EQ(nullptr, t.RetrieveDelItem(&missing, 0));
  EXPECT_EQ(&other, t.RetrieveDelItem(&other.key, 0));
}

TEST(MoxHashTable, PrintLayoutVisitAndFree) {
  // The globals keep their values between tests, so they are reset before anything is counted.
  g_visited.clear();
  g_freed = 0;
  {
    MoxHashTable t(3, mod_hash, entry_matches, print_entry, visit_entry, free_entry);
    Entry* a = new Entry{1, 10};
    Entry* b = new Entry{4, 11};
    // 1 % 3 and 4 % 3 are both 1, so the entries share a bucket, and the later one, id 11, is
    // printed and visited first.
    t.AddItem(a, &a->key);
    t.AddItem(b, &b->key);
    EXPECT_EQ(
        "**************** Hash Table ************************\n"
        "Hash Index (  0) has   0 entries\n"
        "Hash Index (  1) has   2 entries\n"
        "  [1] id 11\n"
        "  [1] id 10\n"
        "Hash Index (  2) has   0 entries\n"
        "****************************************************\n",
        print_table(t));
    t.ListItems();
    EXPECT_EQ((std::vector<int>{11, 10}), g_visited);
  }
  // Destroying the table runs the free callback once for each entry still in it.
  EXPECT_EQ(2, g_freed);

  MoxHashTable plain(2, mod_hash, entry_matches);
  Entry e{1, 1};
  plain.AddItem(&e, &e.key);
  plain.ListItems();  // no visit callback: nothing happens
  // Without a print callback the bucket headers and counts still appear, but no entry lines.
  EXPECT_EQ(
      "**************** Hash Table ************************\n"
      "Hash Index (  0) has   0 entries\n"
      "Hash Index (  1) has   1 entries\n"
      "****************************************************\n",
      print_table(plain));
}

}  // namespace
