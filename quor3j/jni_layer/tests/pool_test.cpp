// Message classes and their recycling pools: construction values, what
// recycle() resets and keeps, first-in first-out reuse, storage kept for the
// next user (allocations counted), the limit, the fatal type and two
// threads racing for the last pooled message.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "jni_layer/RecyclablePool.h"
#include "jni_layer/tests/message_bytes.h"
#include "support/tests/scratch_dir.h"
#include "support/Buffer_int.h"

using namespace quor3jni;

namespace {

// Empties a pool, so the next create builds a new message.
template <class T>
void Drain() {
  while (RecyclablePool<T>::count() > 0) delete RecyclablePool<T>::alloc();
}

// A message out of the pool could still carry values from an earlier test. Emptying the pool first
// forces a newly built one and also leaves the count at 0, which the tests rely on when they
// expect exactly one message after a destroy.
template <class T>
T* Fresh() {
  Drain<T>();
  return create<T>();
}

TEST(MessagePools, ConstructionValues) {
  auto* sub = Fresh<ItemSubscriptionRequestMessage>();
  EXPECT_EQ(2, sub->type);
  EXPECT_EQ("", sub->subject);
  EXPECT_FALSE(sub->snapshot);
  EXPECT_EQ(10000, sub->timeout);
  auto* dict = Fresh<DataDictionaryRequestMessage>();
  EXPECT_EQ(0, dict->dictType);
  EXPECT_EQ(10, dict->timeout);
  EXPECT_TRUE(dict->useQuor3Protocol);
  auto* conn = Fresh<ConnectionRequestMessage>();
  EXPECT_EQ("", conn->instance());
  EXPECT_FALSE(conn->separateUpdateSession);
  EXPECT_FALSE(conn->usePublishSession);
  auto* item = Fresh<ItemSubscriptionResponseMessage>();
  // No storage is reserved before the first data arrives.
  EXPECT_EQ(0, item->updateData.capacity());
  EXPECT_EQ(0, item->connectionHandle + item->requestHandle + item->closureHandle);
  // Message::destroy() takes the base pointer and finds the right pool from the type field, so
  // messages of different classes can go back in one loop.
  for (Message* m : std::initializer_list<Message*>{sub, dict, conn, item}) Message::destroy(m);
}

// Every class comes back with its type, its handles 0 and the fields it
// resets at their construction values.
template <class T>
class RecycleTest : public ::testing::Test {};

using AllMessages =
    ::testing::Types<ConnectionRequestMessage, ConnectionTerminationRequestMessage, ItemSubscriptionRequestMessage,
                     ItemCloseRequestMessage, ItemPublicationRequestMessage, ItemContributionRequestMessage,
                     DataDictionaryRequestMessage, RequestNakMessage, ConnectionAckMessage, SourceTableMessage,
                     ConnectionStatusMessage, ItemSubscriptionResponseMessage, ItemContributionResponseMessage,
                     DataDictionaryResponseMessage, ServiceStatusMessage>;
// A new message class is covered by the test below only once it is added to this list.
TYPED_TEST_SUITE(RecycleTest, AllMessages);

TYPED_TEST(RecycleTest, ComesBackWithHandlesCleared) {
  TypeParam* m = Fresh<TypeParam>();
  const int type = m->type;
  EXPECT_EQ(TypeParam::messageType, type);
  m->connectionHandle = 11;
  m->requestHandle = 12;
  m->closureHandle = 13;
  Message::destroy(m);
  EXPECT_EQ(1, RecyclablePool<TypeParam>::count());
  TypeParam* again = create<TypeParam>();
  // Only the address of the old pointer is compared. The same address proves that the message was
  // reused; a newly built one would have zero handles anyway and prove nothing.
  EXPECT_EQ(m, again);
  EXPECT_EQ(type, again->type);
  EXPECT_EQ(0, again->connectionHandle);
  EXPECT_EQ(0, again->requestHandle);
  EXPECT_EQ(0, again->closureHandle);
  Message::destroy(again);
}

TEST(MessagePools, RecycleResetsEveryFieldOfARequest) {
  auto* p = Fresh<ItemPublicationRequestMessage>();
  p->msgType = 1;
  p->msgStatus = 2;
  p->subject = "s";
  p->publishF = "f";
  p->publishG = 3;
  p->publishU = 4;
  const unsigned char bytes[] = {1, 2};
  p->data.setFrom(bytes, 2, 2);
  p->entitlementData.setFrom(bytes, 2, 2);
  Message::destroy(p);
  auto* q = create<ItemPublicationRequestMessage>();
  // Without this check the test could pass on a new object, whose fields are empty from
  // construction.
  ASSERT_EQ(p, q);
  EXPECT_EQ(0, q->msgType + q->msgStatus + q->publishG + q->publishU);
  EXPECT_EQ("", q->subject + q->publishF);
  EXPECT_EQ(0, q->data.size() + q->entitlementData.size());

  auto* c = Fresh<ConnectionRequestMessage>();
  // instance() returns a reference that can be assigned to, so all three texts are set in one
  // statement.
  c->subscribeService = c->publishDaemon = c->instance() = "x";
  c->separateUpdateSession = c->usePublishSession = true;
  Message::destroy(c);
  auto* d = create<ConnectionRequestMessage>();
  EXPECT_EQ("", d->subscribeService + d->publishDaemon + d->instance());
  EXPECT_FALSE(d->separateUpdateSession || d->usePublishSession);

  auto* dict = Fresh<DataDictionaryRequestMessage>();
  dict->dictType = 2;
  dict->timeout = 99;
  dict->useQuor3Protocol = false;
  Message::destroy(dict);
  dict = create<DataDictionaryRequestMessage>();
  EXPECT_EQ(0, dict->dictType);
  // The value goes back to the 10 given at construction, not to zero.
  EXPECT_EQ(10, dict->timeout);
  EXPECT_TRUE(dict->useQuor3Protocol);
  for (Message* m : std::initializer_list<Message*>{q, d, dict}) Message::destroy(m);
}

// Recycling clears the texts of a nak and a connection status but leaves status, service name and
// request type as they were. Code that creates one of these events must therefore set those fields
// each time, or it passes on the values of the previous user.
TEST(MessagePools, EventsKeepWhatTheirCreatorSets) {
  auto* s = Fresh<ServiceStatusMessage>();
  s->status = ServiceStatusMessage::down;
  s->serviceName = "SVC";
  Message::destroy(s);
  s = create<ServiceStatusMessage>();
  EXPECT_EQ(ServiceStatusMessage::down, s->status);
  EXPECT_EQ("SVC", s->serviceName());

  auto* nak = Fresh<RequestNakMessage>();
  nak->requestType = 4;
  nak->text = "why";
  Message::destroy(nak);
  nak = create<RequestNakMessage>();
  EXPECT_EQ(4, nak->requestType);
  EXPECT_EQ("", nak->text);

  auto* st = Fresh<ConnectionStatusMessage>();
  st->status = ConnectionStatusMessage::information;
  st->text = "info";
  Message::destroy(st);
  st = create<ConnectionStatusMessage>();
  EXPECT_EQ(ConnectionStatusMessage::information, st->status);
  EXPECT_EQ("", st->text);
  for (Message* m : std::initializer_list<Message*>{s, nak, st}) Message::destroy(m);
}

TEST(MessagePools, FirstInFirstOut) {
  // Messages already in the pool would come out ahead of the three made here and spoil the
  // expected order.
  Drain<ItemCloseRequestMessage>();
  ItemCloseRequestMessage* a = create<ItemCloseRequestMessage>();
  ItemCloseRequestMessage* b = create<ItemCloseRequestMessage>();
  ItemCloseRequestMessage* c = create<ItemCloseRequestMessage>();
  Message::destroy(a);
  Message::destroy(b);
  Message::destroy(c);
  // They return in the order in which they were destroyed: a, b, c. A pool that worked as a stack
  // would hand out c first.
  EXPECT_EQ(a, create<ItemCloseRequestMessage>());
  EXPECT_EQ(b, create<ItemCloseRequestMessage>());
  EXPECT_EQ(c, create<ItemCloseRequestMessage>());
  for (Message* m : std::initializer_list<Message*>{a, b, c}) Message::destroy(m);
}

// Counts the byte buffers' storage allocations while it lives.
struct CountingAllocator {
  // Static because the replacement allocator captures nothing and so cannot reach the object. Each
  // new CountingAllocator sets it back to 0, so only one should be alive at a time.
  static inline int allocations = 0;
  ulv::common::BufferAllocator saved;
  CountingAllocator() : saved(ulv::common::bufferAllocator) {
    allocations = 0;
    ulv::common::bufferAllocator = [](size_t bytes) -> unsigned char* {
      ++allocations;
      return new unsigned char[bytes];
    };
  }
  // The allocator is global to the process; without this, later tests would go on allocating
  // through the counting one.
  ~CountingAllocator() { ulv::common::bufferAllocator = saved; }
};

TEST(MessagePools, ASecondBlockOfTheSameSizeAllocatesNothing) {
  static unsigned char block[5000];
  memset(block, 0x5A, sizeof block);
  // In place before the message is created, so storage taken during construction would be counted
  // too. The single allocation expected below belongs to setFrom() alone.
  CountingAllocator counting;
  auto* m = Fresh<ItemSubscriptionResponseMessage>();
  m->updateData.setFrom(block, 5000, 5000);
  m->closureHandle = 3;
  EXPECT_EQ(1, CountingAllocator::allocations);
  Message::destroy(m);
  auto* again = create<ItemSubscriptionResponseMessage>();
  ASSERT_EQ(m, again);
  EXPECT_EQ(0, again->updateData.size());
  // Recycling sets the size to 0 but keeps the storage, which is why the second block of 5000
  // bytes leaves the count at 1.
  EXPECT_GE(again->updateData.capacity(), 5000);
  EXPECT_EQ(0, again->closureHandle);
  again->updateData.setFrom(block, 5000, 5000);
  EXPECT_EQ(1, CountingAllocator::allocations);
  EXPECT_TRUE(again->updateData.isEqual(block, 5000, 0));
  Message::destroy(again);
}

TEST(MessagePools, APoolAtItsLimitDeletesWhatComesBack) {
  Drain<ConnectionAckMessage>();
  auto* kept = create<ConnectionAckMessage>();
  auto* extra = create<ConnectionAckMessage>();
  // Lowered only after both messages exist. The first one to come back finds the pool empty and is
  // kept; the second finds it full.
  RecyclablePool<ConnectionAckMessage>::_maxFreeElements = 1;
  Message::destroy(kept);
  Message::destroy(extra);  // deleted: the pool holds one already
  EXPECT_EQ(1, RecyclablePool<ConnectionAckMessage>::count());
  // The limit is shared by everything that uses this pool, so it is lifted again for the tests
  // that follow.
  RecyclablePool<ConnectionAckMessage>::_maxFreeElements = INT_MAX;
  EXPECT_EQ(kept, create<ConnectionAckMessage>());
  Message::destroy(kept);
}

TEST(MessagePoolsDeathTest, UnknownTypeIsFatal) {
  q3test::ScratchDir reportDir;  // problem reports land there
  auto* m = create<ServiceStatusMessage>();
  // 50 belongs to no message class, so destroy() finds no pool for it.
  m->type = 50;
  EXPECT_DEATH(
      {
        Message::destroy(m);
      }, "Message::destroy\\(\\): unexpected message type");
  // The fatal call happened in the child process only. Here the message still exists, and it needs
  // its real type back before it can be returned.
  m->type = ServiceStatusMessage::messageType;
  Message::destroy(m);
}

TEST(MessagePools, TwoThreadsTakingFromAPoolOfOneBothGetAMessage) {
  // Whether the two threads really collide depends on timing, so the race is repeated to give it
  // more chances to happen.
  for (int round = 0; round < 50; ++round) {
    Drain<ItemCloseRequestMessage>();
    // Creating and destroying one message leaves exactly one in the emptied pool for the two
    // threads to compete for.
    Message::destroy(create<ItemCloseRequestMessage>());
    ASSERT_EQ(1, RecyclablePool<ItemCloseRequestMessage>::count());
    ItemCloseRequestMessage* got[2] = {nullptr, nullptr};
    std::thread first([&] { got[0] = create<ItemCloseRequestMessage>(); });
    std::thread second([&] { got[1] = create<ItemCloseRequestMessage>(); });
    first.join();
    second.join();
    ASSERT_NE(nullptr, got[0]);
    ASSERT_NE(nullptr, got[1]);
    // One thread gets the pooled message and the other must get a newly built one; the same
    // pointer twice would mean two owners of one message.
    EXPECT_NE(got[0], got[1]);
    EXPECT_EQ(0, RecyclablePool<ItemCloseRequestMessage>::count());
    Message::destroy(got[0]);
    Message::destroy(got[1]);
  }
}

}  // namespace
