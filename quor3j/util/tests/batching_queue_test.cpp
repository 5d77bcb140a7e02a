// The batching queue on one thread: hand-over by batch and by flush, the
// consumer's refills and acknowledgements, receive batches below 1, the
// messages a destroyed queue gives back, and the self-pipe's wake-up bytes.
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <vector>

#include "jni_layer/RecyclablePool.h"
#include "jni_layer/tests/message_bytes.h"
#include "support/tests/scratch_dir.h"
#include "util/tests/queue_helpers.h"

using namespace quor3jni;
using namespace quor3jni::util;
using queuetest::CountingNotifier;
using queuetest::ManualTimer;
using queuetest::MessageQueue;

namespace {

ItemCloseRequestMessage* Numbered(int n) {
  auto* m = create<ItemCloseRequestMessage>();
  m->itemRequestHandle = n;
  return m;
}

// A queue with a counting notifier and a manual flush timer.
struct Fixture {
  CountingNotifier* notifier = new CountingNotifier;
  ManualTimer* timer = new ManualTimer;
  MessageQueue queue;
  Fixture(int sendBatch, int receiveBatch) : queue(sendBatch, receiveBatch, 50, notifier, timer) {}
  queuetest::ManualTimerEvent& flush() { return *timer->last; }
  // Takes every message; checks their order from `first`.
  int drain(int first) {
    int taken = 0;
    while (Message* m = queue.dequeue()) {
      EXPECT_EQ(first + taken, static_cast<ItemCloseRequestMessage*>(m)->itemRequestHandle);
      Message::destroy(m);
      ++taken;
    }
    return taken;
  }
};

TEST(BatchingQueue, NineWaitForTheFlushTheTenthHandsAllOver) {
  Fixture f(10, 10);
  for (int i = 0; i < 9; ++i) f.queue.enqueue(Numbered(i));
  EXPECT_FALSE(f.queue.hasMessages());
  EXPECT_EQ(0, f.notifier->notifies);
  EXPECT_TRUE(f.flush().pending);
  EXPECT_EQ(1, f.flush().schedules);  // a pending flush keeps its first deadline
  EXPECT_EQ(50, f.flush().lastMs);
  f.queue.enqueue(Numbered(9));
  EXPECT_EQ(10, f.queue.sharedCount());
  EXPECT_FALSE(f.flush().pending);
  EXPECT_EQ(1, f.notifier->notifies);
  EXPECT_EQ(10, f.drain(0));
}

TEST(BatchingQueue, TheFlushHandsOverAPartBatch) {
  Fixture f(10, 10);
  for (int i = 0; i < 3; ++i) f.queue.enqueue(Numbered(i));
  EXPECT_FALSE(f.queue.hasMessages());
  f.flush().fire();
  EXPECT_TRUE(f.queue.hasMessages());
  EXPECT_EQ(1, f.notifier->notifies);
  f.queue.enqueue(Numbered(3));  // a new first unsent message schedules again
  EXPECT_TRUE(f.flush().pending);
  EXPECT_EQ(2, f.flush().schedules);
  EXPECT_EQ(3, f.drain(0));
  f.flush().fire();
  EXPECT_EQ(1, f.drain(3));
}

TEST(BatchingQueue, SendBatchOfOneAndBack) {
  Fixture f(10, 10);
  f.queue._sendBatchSize = 1;
  f.queue.enqueue(Numbered(0));
  f.queue.enqueue(Numbered(1));
  EXPECT_EQ(2, f.queue.sharedCount());
  EXPECT_EQ(2, f.notifier->notifies);
  EXPECT_FALSE(f.flush().pending);
  f.queue._sendBatchSize = f.queue._defaultSendBatchSize;
  f.queue.enqueue(Numbered(2));
  EXPECT_EQ(2, f.queue.sharedCount());
  EXPECT_TRUE(f.flush().pending);
  f.flush().fire();
  EXPECT_EQ(3, f.drain(0));
}

TEST(BatchingQueue, RefillsOfTenTenFiveThenAcknowledge) {
  Fixture f(25, 10);
  for (int i = 0; i < 25; ++i) f.queue.enqueue(Numbered(i));
  ASSERT_EQ(25, f.queue.sharedCount());
  // Shared count after each take: a refill happens when the local receive
  // queue runs empty.
  std::vector<int> sharedAfter;
  for (int i = 0; i < 25; ++i) {
    Message* m = f.queue.dequeue();
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(i, static_cast<ItemCloseRequestMessage*>(m)->itemRequestHandle);
    Message::destroy(m);
    sharedAfter.push_back(f.queue.sharedCount());
    EXPECT_EQ(i == 24 ? 1 : 0, f.notifier->acknowledges) << "after take " << i;
  }
  EXPECT_EQ(15, sharedAfter[0]);
  EXPECT_EQ(15, sharedAfter[8]);
  EXPECT_EQ(5, sharedAfter[9]);
  EXPECT_EQ(0, sharedAfter[19]);
  EXPECT_FALSE(f.queue.hasMessages());
}

TEST(BatchingQueue, EmptyDequeueGivesNullAndAcknowledges) {
  Fixture f(1, 10);
  EXPECT_EQ(nullptr, f.queue.dequeue());
  EXPECT_EQ(1, f.notifier->acknowledges);
}

TEST(BatchingQueue, ReceiveBatchBelowOneCountsAsOne) {
  for (int receive : {0, -5}) {
    Fixture f(1, receive);
    EXPECT_EQ(1, f.queue.receiveBatchSize());
    f.queue.enqueue(Numbered(0));
    f.queue.enqueue(Numbered(1));
    EXPECT_TRUE(f.queue.hasMessages());
    EXPECT_EQ(2, f.drain(0));
  }
}

TEST(BatchingQueue, DestroyedQueueGivesBackTheMessagesOfAllThreeParts) {
  while (RecyclablePool<ItemCloseRequestMessage>::count() > 0)
    delete RecyclablePool<ItemCloseRequestMessage>::alloc();
  {
    Fixture f(3, 2);
    for (int i = 0; i < 6; ++i) f.queue.enqueue(Numbered(i));  // two hand-overs
    Message::destroy(f.queue.dequeue());  // a refill of 2: local receive queue 1 left, shared 4
    f.queue.enqueue(Numbered(6));         // local send queue: 1 (the message just given back)
    EXPECT_EQ(4, f.queue.sharedCount());
    EXPECT_EQ(0, RecyclablePool<ItemCloseRequestMessage>::count());
  }
  EXPECT_EQ(1 + 4 + 1, RecyclablePool<ItemCloseRequestMessage>::count());
}

int BytesInPipe(int fd) {
  int n = 0;
  EXPECT_EQ(0, ioctl(fd, FIONREAD, &n));
  return n;
}

TEST(BatchingQueue, SelfPipeBytesWithAndWithoutTheOption) {
  for (bool optimize : {true, false}) {
    auto* notifier = new SocketQueueClientNotifier(optimize);
    const int fd = notifier->readDescriptor();
    ASSERT_GE(fd, 0);
    MessageQueue queue(1, 10, 50, notifier, new DummyTimer);
    for (int i = 0; i < 5; ++i) {
      queue.enqueue(Numbered(i));
      EXPECT_TRUE(queue.hasMessages());  // visible at once
    }
    EXPECT_EQ(optimize ? 1 : 5, BytesInPipe(fd)) << "optimize " << optimize;
    EXPECT_TRUE(notifier->notified());
    for (int i = 0; i < 5; ++i) Message::destroy(queue.dequeue());
    EXPECT_EQ(nullptr, queue.dequeue());
    EXPECT_EQ(0, BytesInPipe(fd));  // drained by the acknowledge
    EXPECT_FALSE(notifier->notified());
    queue.enqueue(Numbered(5));
    EXPECT_EQ(1, BytesInPipe(fd));
  }
}

TEST(BatchingQueue, CondVarWaitReturnsAfterItsTimeWithoutMessages) {
  MessageQueue queue(1, 10, 50, new CondVarQueueClientNotifier, new DummyTimer);
  queue.wait(20);  // one wait, no message: returns after about 20 ms
  EXPECT_FALSE(queue.hasMessages());
  queue.enqueue(Numbered(0));
  queue.wait(60000);  // returns at once
  Message::destroy(queue.dequeue());
}

using BatchingQueueDeathTest = ::testing::Test;

TEST_F(BatchingQueueDeathTest, SocketNotifierWaitIsFatal) {
  q3test::ScratchDir reportDir;  // problem reports land there
  EXPECT_DEATH(
      {
        MessageQueue queue(1, 10, 50, new SocketQueueClientNotifier(true), new DummyTimer);
        queue.wait(10);
      },
      "QUOR3JNI_VERIFY\\( false \\) failed");
}

TEST_F(BatchingQueueDeathTest, UnsentMessageWithoutPendingFlushIsFatal) {
  q3test::ScratchDir reportDir;  // problem reports land there
  EXPECT_DEATH(
      {
        MessageQueue queue(2, 10, 50, new CondVarQueueClientNotifier, new DummyTimer);
        queue.enqueue(Numbered(0));
      },
      "QUOR3JNI_ASSERT\\( \\( _localSendQ.count\\(\\) > 0 \\) \\? _flushTimerEvent->isPending\\(\\) : true \\) "
      "failed");
}

}  // namespace
