#include <gtest/gtest.h>

#include <vector>

#include "select/KYTIOClient.h"

namespace {

class Nop : public KYTIOClient {
 public:
  void processIORead(int) override {}
  void processIOWrite(int) override {}
  void processIOException(int) override {}
};

std::vector<int> visit(const KYTIOEventMgr& t) {
  std::vector<int> v;
  KYTIOClientRegistrationIterator it = t.iterator();
  for (it.start(); !it.off(); it.forth()) v.push_back(it.registration().descriptor);
  return v;
}

TEST(KYTIOEventMgr, SlotsLookupsAndTheFirstRegistrationOfADescriptor) {
  Nop a, b, c;
  KYTIOEventMgr t(3);
  EXPECT_EQ(0, t.count());
  EXPECT_EQ(0, t.lower());
  EXPECT_EQ(2, t.upper());
  t.put(a, 7);
  t.put(b, 7);  // registered twice: lookups find slot 0
  t.put(c, -4);
  EXPECT_EQ(&a, t.client(7));
  EXPECT_EQ(&c, t.client(-4));
  EXPECT_FALSE(t.has(8));
  EXPECT_EQ(nullptr, t.find(8));

  t.remove(7);  // the first one goes; the second is found now
  EXPECT_EQ(nullptr, t(0));
  EXPECT_EQ(&b, t.client(7));
  t.put(a, 7);  // into the freed slot 0, in front of b again
  EXPECT_EQ(&a, t.client(7));
  EXPECT_EQ(&a, t.clientRegistration(0)->client);

  t.put(c, 9);  // the table is full: it grows by 10 and 9 takes slot 3
  EXPECT_EQ(12, t.upper());
  EXPECT_EQ(9, t.clientRegistration(3)->descriptor);
  EXPECT_EQ(4, t.count());

  t.remove(-4);
  t.remove(-4);  // nothing left to remove
  t.remove(42);
  EXPECT_EQ(3, t.count());
  EXPECT_EQ((std::vector<int>{7, 7, 9}), visit(t)) << "the iterator skips empty slots";
  t.remove(7);
  t.remove(7);
  EXPECT_FALSE(t.has(7));
  EXPECT_EQ((std::vector<int>{9}), visit(t));
}

}  // namespace

namespace {

// A registration that comes and goes (a wait for writability) reuses the
// record of the last one removed; lookups and the slot chains are as with a
// fresh one.
TEST(KYTIOEventMgr, ARemovedRegistrationServesTheNextPut) {
  Nop a, b;
  KYTIOEventMgr t(2);
  t.put(a, 5);
  KYTIOClientRegistration* first = t.find(5);
  t.remove(5);
  EXPECT_EQ(0, t.count());
  for (int round = 0; round < 3; ++round) {
    t.put(b, 9);
    EXPECT_EQ(first, t.find(9));
    EXPECT_EQ(&b, t.client(9));
    EXPECT_EQ(9, first->descriptor);
    EXPECT_EQ(nullptr, t.client(5));
    t.remove(9);
    EXPECT_EQ(nullptr, t.find(9));
  }
  // Two removals: one kept, one freed (ASan reports a leak or a double free).
  t.put(a, 1);
  t.put(b, 2);
  t.remove(1);
  t.remove(2);
  t.put(a, 3);
  EXPECT_EQ(&a, t.client(3));
  EXPECT_EQ(1, t.count());
}

}  // namespace
