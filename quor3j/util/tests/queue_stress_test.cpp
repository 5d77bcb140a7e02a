// One producer and one consumer thread move a million pooled messages
// through a batching queue (batches of 1 and of 10, condition-variable
// wake-ups): every message arrives, in order. Under ThreadSanitizer, which
// runs such a loop many times slower, three tenths of them.
#include <gtest/gtest.h>

#include <thread>

#include "jni_layer/RecyclablePool.h"
#include "util/tests/queue_helpers.h"

using namespace quor3jni;
using namespace quor3jni::util;
using queuetest::MessageQueue;

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int kMessages = 300000;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kMessages = 300000;
#else
constexpr int kMessages = 1000000;
#endif
#else
constexpr int kMessages = 1000000;
#endif

class QueueStress : public ::testing::TestWithParam<int> {};

TEST_P(QueueStress, EveryMessageArrivesInOrder) {
  const int batch = GetParam();
  // Batches above 1 need a flush event that can be pending; the count is a
  // multiple of the batch, so no flush is ever needed.
  Timer* timer = batch == 1 ? static_cast<Timer*>(new DummyTimer) : new queuetest::ManualTimer;
  MessageQueue queue(batch, 10, 50, new CondVarQueueClientNotifier, timer);

  std::thread producer([&queue] {
    for (int i = 0; i < kMessages; ++i) {
      auto* m = create<ItemCloseRequestMessage>();
      m->itemRequestHandle = i;
      queue.enqueue(m);
    }
  });

  int next = 0;
  int outOfOrder = 0;
  while (next < kMessages) {
    queue.wait(100);
    while (Message* m = queue.dequeue()) {
      if (static_cast<ItemCloseRequestMessage*>(m)->itemRequestHandle != next) ++outOfOrder;
      ++next;
      Message::destroy(m);
    }
  }
  producer.join();
  EXPECT_EQ(kMessages, next);
  EXPECT_EQ(0, outOfOrder);
  EXPECT_FALSE(queue.hasMessages());
  EXPECT_EQ(nullptr, queue.dequeue());
}

INSTANTIATE_TEST_SUITE_P(Batches, QueueStress, ::testing::Values(1, 10),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Batch" + std::to_string(info.param);
                         });

}  // namespace
