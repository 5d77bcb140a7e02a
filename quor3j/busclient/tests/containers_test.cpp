/*
 * Exercises the bus client's C helpers directly: a string-keyed hash table, a growable pointer
 * array, an intrusive linked list and thin wrappers over system calls. Each test builds its own
 * container on a fresh variable and checks both the return codes and the struct fields, so a
 * change to slot counts, growth steps or index encoding shows up here. The containers hold bare
 * pointers, and the tests feed them addresses from one shared array. Success codes differ: array
 * and lookup calls return 1, signal and socket-mode calls return 0.
 */
#include "busclient/ryx_int.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Seen = std::vector<std::pair<std::string, void *>>;

// The closure is the caller's Seen list. The key is copied into a std::string, so the list stays
// readable after the table drops its entry.
void record(void *closure, const char *key, void *value) {
  static_cast<Seen *>(closure)->emplace_back(key, value);
}

// Only the addresses matter, as distinct non-null values; the ints are never read. Being elements
// of one array, the addresses rise with the index, which the pointer-order check in OrderedSet
// relies on.
int tags[16];
void *tag(int i) { return &tags[i]; }

TEST(RyxAssoc, SizesAndGrowth) {
  _ryx_assoc *t = _ryx_assocCreate(10);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->numSlots, 11);
  const char *keys[] = {"a", "b", "c", "d", "e"};
  for (int i = 0; i < 5; ++i) ASSERT_NE(_ryx_assocInsert(t, keys[i], tag(i)), nullptr);
  EXPECT_EQ(t->numSlots, 11);
  // Five items leave the table at 11 slots and the sixth takes it to 18. The lookups below then
  // prove that the earlier five are still found after growth.
  ASSERT_NE(_ryx_assocInsert(t, "f", tag(5)), nullptr);
  EXPECT_EQ(t->numSlots, 18);
  EXPECT_EQ(_ryx_assocNumItems(t), 6);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(_ryx_assocGet(t, keys[i]), tag(i));
  _ryx_assocDestroy(t);

  _ryx_assoc *neg = _ryx_assocCreate(-5);
  ASSERT_NE(neg, nullptr);
  EXPECT_EQ(neg->numSlots, 11);
  // A null key or value is refused. A stored null value would look the same as the null that Get
  // returns for an absent key.
  EXPECT_EQ(_ryx_assocInsert(neg, nullptr, tag(0)), nullptr);
  EXPECT_EQ(_ryx_assocInsert(neg, "k", nullptr), nullptr);
  _ryx_assocDestroy(neg);
}

TEST(RyxAssoc, DuplicateKeysMatchDeleteAndSet) {
  _ryx_assoc *t = _ryx_assocCreate(0);
  const char *copy = _ryx_assocInsert(t, "a", tag(1));
  ASSERT_NE(copy, nullptr);
  // This compares pointers, not text: the table must hand back its own copy of the key, not the
  // caller's string.
  EXPECT_NE(copy, static_cast<const char *>("a"));
  _ryx_assocInsert(t, "a", tag(2));
  _ryx_assocInsert(t, "b", tag(3));

  Seen seen;
  _ryx_assocMatch(t, "a", record, &seen);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].second, tag(1));
  EXPECT_EQ(seen[1].second, tag(2));

  _ryx_assocDelete(t, "zz", nullptr);  // absent: nothing changes
  EXPECT_EQ(_ryx_assocNumItems(t), 3);

  // With a value given, only the pair matching both key and value goes. The count drops from 3 to
  // 2 and the duplicate with tag(2) becomes the one Get finds.
  _ryx_assocDelete(t, "a", tag(1));
  EXPECT_EQ(_ryx_assocNumItems(t), 2);
  EXPECT_EQ(_ryx_assocGet(t, "a"), tag(2));

  // Set replaces the value of an existing key and keeps its key copy.
  const char *k2 = _ryx_assocSet(t, "b", tag(4));
  EXPECT_EQ(_ryx_assocGet(t, "b"), tag(4));
  EXPECT_EQ(_ryx_assocSet(t, "b", tag(5)), k2);
  EXPECT_EQ(_ryx_assocNumItems(t), 2);

  // Delete by the stored key copy (pointer identity).
  _ryx_assocDelete(t, k2, nullptr);
  EXPECT_EQ(_ryx_assocGet(t, "b"), nullptr);
  _ryx_assocDestroy(t);
}

// A null result lets the walk go on; the first non-null one ends it and becomes the result of Find
// or FindKey.
void *findTag3(void *, const char *, void *value) { return value == tag(3) ? value : nullptr; }
// The closure counts visits. The second visit returns 7, and ForAll must stop there and pass that
// 7 through.
int stopAtTwo(void *closure, const char *, void *) {
  int *n = static_cast<int *>(closure);
  return ++*n == 2 ? 7 : 0;
}

TEST(RyxAssoc, WalksAndTombstonesKeepProbesWorking) {
  _ryx_assoc *t = _ryx_assocCreate(11);
  // Many keys with one home slot chain through tombstones.
  for (int i = 0; i < 5; ++i) _ryx_assocInsert(t, "same", tag(i));
  // Both deleted entries sit before tag(3) and tag(4) among the equal keys, so Match has to probe
  // past two gaps to reach them.
  _ryx_assocDelete(t, "same", tag(1));
  _ryx_assocDelete(t, "same", tag(2));
  Seen seen;
  _ryx_assocMatch(t, "same", record, &seen);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].second, tag(0));
  EXPECT_EQ(seen[1].second, tag(3));
  EXPECT_EQ(seen[2].second, tag(4));
  EXPECT_EQ(_ryx_assocFind(t, findTag3, nullptr), tag(3));
  EXPECT_EQ(_ryx_assocFindKey(t, "same", findTag3, nullptr), tag(3));
  int n = 0;
  EXPECT_EQ(_ryx_assocForAll(t, stopAtTwo, &n), 7);
  // Deleting all: tombstones are cleared, further inserts still work.
  for (int i = 0; i < 5; ++i) _ryx_assocDelete(t, "same", nullptr);
  // Three entries were left for five deletes, so at least two calls met an absent key; the count
  // must end at 0, not below.
  EXPECT_EQ(_ryx_assocNumItems(t), 0);
  for (int i = 0; i < t->numSlots; ++i) {
    EXPECT_EQ(t->slots[i].key, nullptr);
    EXPECT_EQ(t->slots[i].value, nullptr);
  }
  _ryx_assocInsert(t, "x", tag(9));
  EXPECT_EQ(_ryx_assocGet(t, "x"), tag(9));
  _ryx_assocDestroy(t);
}

TEST(RyxAssoc, ManyItemsSurviveRebuilds) {
  _ryx_assoc *t = _ryx_assocCreate(1);
  std::vector<std::string> keys;
  for (int i = 0; i < 500; ++i) keys.push_back("k" + std::to_string(i));
  for (auto &k : keys) ASSERT_NE(_ryx_assocInsert(t, k.c_str(), tag(1)), nullptr);
  // Removing the even-numbered keys leaves 250 entries and many gaps that lookups of the
  // odd-numbered keys may have to cross.
  for (int i = 0; i < 500; i += 2) _ryx_assocDelete(t, keys[i].c_str(), nullptr);
  EXPECT_EQ(_ryx_assocNumItems(t), 250);
  for (int i = 0; i < 500; ++i)
    EXPECT_EQ(_ryx_assocGet(t, keys[i].c_str()), i % 2 ? tag(1) : nullptr) << i;
  _ryx_assocDestroy(t);
}

// The arguments are the stored items themselves, not pointers to array cells as with qsort.
// Comparing instead of subtracting avoids int overflow.
int byValue(const void *a, const void *b) {
  int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
  return x < y ? -1 : x > y;
}

TEST(RyxDS, InitGrowthAndRemoval) {
  _ryx_DS s;
  EXPECT_EQ(_ryx_DSInit(&s, 0), 0);
  EXPECT_EQ(_ryx_DSAdd(&s, tag(0)), 0);  // no array
  ASSERT_EQ(_ryx_DSInit(&s, 1), 1);
  std::vector<int> caps;
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(_ryx_DSAdd(&s, tag(i)), 1);
    caps.push_back(s.capacity);
  }
  // 1 -> 2 -> 4 (doubling below 4), then +1/4: 5, 6, 7, 8
  EXPECT_EQ(caps, (std::vector<int>{1, 2, 4, 4, 5, 6, 7, 8}));
  EXPECT_EQ(_ryx_DSFindByContent(&s, tag(3)), 3);
  // A miss returns the complement of an index, here ~8 = -9. It is negative even for place 0 (~0 =
  // -1), so a miss can't be mistaken for a hit.
  EXPECT_EQ(_ryx_DSFindByContent(&s, tag(15)), ~8);
  // Zeroing leaves a null hole: the count stays 8 and the other items keep their indexes, unlike
  // the removal below.
  EXPECT_EQ(_ryx_DSZeroByContent(&s, tag(2)), 2);
  EXPECT_EQ(s.items[2], nullptr);
  EXPECT_EQ(s.count, 8);
  EXPECT_EQ(_ryx_DSRemoveByContent(&s, tag(0)), 0);
  EXPECT_EQ(s.items[0], tag(7));  // the former last entry moved to the front
  EXPECT_EQ(s.count, 7);
  _ryx_DSDestroy(&s);
  EXPECT_EQ(s.count, 0);
  EXPECT_EQ(s.capacity, 0);
}

TEST(RyxDS, OrderedSet) {
  _ryx_DS s;
  ASSERT_EQ(_ryx_DSInit(&s, 2), 1);
  int v[] = {5, 1, 3, 3, 9};
  // The loop variable must be a reference, since the set stores &x; a copy would store the address
  // of a temporary loop variable.
  for (int &x : v) ASSERT_EQ(_ryx_DSAddOrdered(&s, &x, byValue), 1);
  // The second 3 lands after the first.
  ASSERT_EQ(s.count, 5);
  EXPECT_EQ(s.items[1], &v[2]);
  EXPECT_EQ(s.items[2], &v[3]);
  int probe = 4;
  // The values now stand as 1, 3, 3, 5, 9. A 4 would go in at index 3, before the 5, so the miss
  // is ~3 = -4.
  EXPECT_EQ(_ryx_DSFindByContentOrdered(&s, &probe, byValue), ~3);
  probe = 9;
  EXPECT_EQ(_ryx_DSFindByContentOrdered(&s, &probe, byValue), 4);
  // Removal by content takes the very item among equal ones.
  EXPECT_EQ(_ryx_DSRemoveByContentOrdered(&s, &v[3], byValue), 2);
  EXPECT_EQ(s.items[1], &v[2]);
  // The probe equals the stored 9 in value but has another address, so removal by content must
  // refuse it.
  EXPECT_LT(_ryx_DSRemoveByContentOrdered(&s, &probe, byValue), 0);
  _ryx_DSRemoveOrdered(&s, 0);
  EXPECT_EQ(*static_cast<int *>(s.items[0]), 3);
  EXPECT_EQ(s.count, 3);
  _ryx_DSDestroy(&s);

  // Pointer order without a compare function.
  ASSERT_EQ(_ryx_DSInit(&s, 4), 1);
  _ryx_DSAddOrdered(&s, tag(3), nullptr);
  _ryx_DSAddOrdered(&s, tag(1), nullptr);
  EXPECT_EQ(s.items[0], tag(1));
  EXPECT_EQ(_ryx_DSFindByContentOrdered(&s, tag(3), nullptr), 1);
  _ryx_DSDestroy(&s);
}

TEST(RyxList, InsertAppendRemove) {
  _ryx_listOp_head h;
  _ryx_listOp_node a{}, b{}, c{}, d{};
  _ryx_listOp_Init(&h);
  EXPECT_EQ(_ryx_listOp_Append(&h, nullptr, &a), &h);
  EXPECT_EQ(_ryx_listOp_err, 0);
  // Append places the new node after the given one, Insert before it: a, then a c, then a b c,
  // then d a b c.
  _ryx_listOp_Append(&h, &a, &c);
  _ryx_listOp_Insert(&h, &c, &b);
  _ryx_listOp_Insert(&h, &a, &d);  // d a b c
  EXPECT_EQ(h.first, &d);
  EXPECT_EQ(h.last, &c);
  EXPECT_EQ(d.next, &a);
  EXPECT_EQ(a.next, &b);
  EXPECT_EQ(c.prev, &b);

  _ryx_listOp_node e{};
  // A null position was accepted for the empty list above, but here it gives -2 and leaves the
  // list as it was.
  _ryx_listOp_Append(&h, nullptr, &e);
  EXPECT_EQ(_ryx_listOp_err, -2);
  _ryx_listOp_Insert(&h, nullptr, &e);
  EXPECT_EQ(_ryx_listOp_err, -2);
  EXPECT_EQ(h.first, &d);
  EXPECT_EQ(h.last, &c);

  // A successful call resets the error from -2 to 0, and the removed node's own link is cleared.
  _ryx_listOp_Remove(&h, &d);
  EXPECT_EQ(_ryx_listOp_err, 0);
  EXPECT_EQ(h.first, &a);
  EXPECT_EQ(a.prev, nullptr);
  EXPECT_EQ(d.next, nullptr);
  _ryx_listOp_Remove(&h, &c);
  EXPECT_EQ(h.last, &b);
  _ryx_listOp_Remove(&h, &a);
  _ryx_listOp_Remove(&h, &b);
  EXPECT_EQ(h.first, nullptr);
  EXPECT_EQ(h.last, nullptr);
}

TEST(RyxList, ErrorIsPerThread) {
  _ryx_listOp_head h;
  _ryx_listOp_node a{}, b{};
  _ryx_listOp_Init(&h);
  _ryx_listOp_Append(&h, nullptr, &a);
  _ryx_listOp_Append(&h, nullptr, &b);
  ASSERT_EQ(_ryx_listOp_err, -2);
  // Starting at -1 shows that the 0 was really read in the new thread; join makes the read below
  // well ordered.
  int other = -1;
  std::thread([&] { other = _ryx_listOp_err; }).join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(_ryx_listOp_err, -2);
}

TEST(RyxSystem, IdentityTimeAndLookups) {
  const char *user = _ryx_getUserName();
  ASSERT_NE(user, nullptr);
  EXPECT_GT(std::string(user).size(), 0u);
  EXPECT_EQ(_ryx_getUserName(), user);
  EXPECT_EQ(_ryx_getProcessId(), static_cast<long>(getpid()));

  _ryx_time t;
  _ryx_getCurrentTime(&t);
  EXPECT_GT(t.seconds, 1600000000);
  EXPECT_GE(t.milliseconds, 0);
  EXPECT_LT(t.milliseconds, 1000);

  char host[256];
  EXPECT_EQ(_ryx_getHostName(host, sizeof host), 1);
  uint32_t addr = 0;
  ASSERT_EQ(_ryx_getHostByName("127.0.0.1", &addr), 1);
  // The address comes back in network byte order, hence htonl.
  EXPECT_EQ(addr, htonl(0x7f000001));
  EXPECT_EQ(_ryx_getHostByName("no-such-host.invalid", &addr), 0);
  uint16_t port = 0;
  EXPECT_EQ(_ryx_getServByName("no-such-service-xyz", "tcp", &port), 0);
  uint32_t net = 0;
  EXPECT_EQ(_ryx_getNetByName("no-such-network-xyz", &net), 0);
}

TEST(RyxSystem, SpawnRefusesAnythingButALocalPort) {
  // Zero means refused: extra text after the port, a host name, a port above 65535, and a missing
  // program name.
  EXPECT_EQ(_ryx_spawnDaemon("ryxd", "tcp:7500'; rm -rf /; '"), 0);
  EXPECT_EQ(_ryx_spawnDaemon("ryxd", "tcp:host:7500"), 0);
  EXPECT_EQ(_ryx_spawnDaemon("ryxd", "tcp:99999"), 0);
  EXPECT_EQ(_ryx_spawnDaemon(nullptr, "tcp:7500"), 0);
}

void onUsr2(int) {}

TEST(RyxSystem, SignalHandlersAndSleep) {
  struct sigaction previous;
  ASSERT_EQ(_ryx_setSigHandler(SIGUSR2, onUsr2, &previous), 0);
  struct sigaction now;
  // A null new action makes sigaction only report the current handler, an independent check on the
  // wrapper.
  sigaction(SIGUSR2, nullptr, &now);
  EXPECT_EQ(_ryx_compareSigHandler(onUsr2, &now), 1);
  EXPECT_EQ(_ryx_compareSigHandler(SIG_DFL, &now), 0);
  ASSERT_EQ(_ryx_restoreSigHandler(SIGUSR2, &previous), 0);
  sigaction(SIGUSR2, nullptr, &now);
  EXPECT_EQ(_ryx_compareSigHandler(onUsr2, &now), 0);

  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Mode 0 sets O_NONBLOCK and mode 1 clears it.
  ASSERT_EQ(_ryx_set_socket_blocking_mode(sv[0], 0), 0);
  EXPECT_TRUE(fcntl(sv[0], F_GETFL) & O_NONBLOCK);
  ASSERT_EQ(_ryx_set_socket_blocking_mode(sv[0], 1), 0);
  EXPECT_FALSE(fcntl(sv[0], F_GETFL) & O_NONBLOCK);
  close(sv[0]);
  close(sv[1]);

  _ryx_time a, b;
  _ryx_getCurrentTime(&a);
  _ryx_sleep(20);
  _ryx_getCurrentTime(&b);
  // The millisecond difference can be negative across a second boundary: 5 s 990 ms to 6 s 10 ms
  // gives 1000 - 980 = 20.
  EXPECT_GE((b.seconds - a.seconds) * 1000 + (b.milliseconds - a.milliseconds), 19);
}

}  // namespace
