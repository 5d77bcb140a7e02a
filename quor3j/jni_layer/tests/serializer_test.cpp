// The serializer thread with the tests' own JVM: what each processRawMessages
// call carries (batch boundaries, the bytes, which array), the array growing
// to an oversized batch and only ever growing, a throwing processRawMessages,
// delivery of what is queued at shutdown, and local references and
// attachment when the thread ends. The test thread is the queue's producer
// and hands groups of responses over at once, so batches are deterministic.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "jni_layer/Message.h"
#include "jni_layer/MessageConverter.h"
#include "jni_layer/MessageCursors.h"
#include "jni_layer/RecyclablePool.h"
#include "jni_layer/SerializerThread.h"
#include "jni_layer/tests/fake_jvm.h"
#include "support/Buffer.h"
#include "util/tests/queue_helpers.h"

using q3test::FakeJvm;
using quor3jni::Message;
using quor3jni::RequestNakMessage;
using quor3jni::SerializerThread;
using ::testing::Contains;
using ::testing::IsEmpty;

namespace {

using Batch = FakeJvm::Batch;

RequestNakMessage* Nak(int n, size_t textLength) {
  RequestNakMessage* nak = quor3jni::create<RequestNakMessage>();
  nak->connectionHandle = 7;
  nak->requestHandle = n;
  nak->closureHandle = 1000 + n;
  nak->requestType = 2;
  nak->text = std::string(textLength, 'x');
  return nak;
}

// What the serializer must write for Nak(first) .. Nak(first + count - 1).
std::vector<unsigned char> Serialized(int first, int count, size_t textLength) {
  ulv::common::Buffer buffer(64);
  quor3jni::BufferSerializer out(buffer);
  for (int n = first; n < first + count; ++n) {
    RequestNakMessage* nak = Nak(n, textLength);
    quor3jni::MessageConverter::serialize(nak, out);
    Message::destroy(nak);
  }
  return std::vector<unsigned char>(buffer.c_buf(), buffer.c_buf() + buffer.size());
}

class SerializerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeJvm::reset();
    FakeJvm::Script s;
    s.intAnswer = 10;  // "jniBatchSize"
    FakeJvm::setScript(s);
    FakeJvm::takeCalls();
    FakeJvm::takeBatches();
    FakeJvm::takeWarnings();
  }
  void TearDown() override {
    FakeJvm::reset();
    EXPECT_THAT(FakeJvm::takeWarnings(), IsEmpty()) << "JNI used wrongly";
  }

  // Queues `count` responses with texts of `textLength` bytes and hands
  // them over to the serializer at once.
  void HandOver(int count, size_t textLength) {
    for (int i = 0; i < count; ++i) queue.enqueue(Nak(next++, textLength));
    queue.writeNextBatchAndNotify();
  }

  // The deliveries until they hold `messages` messages, or 20 seconds.
  static std::vector<Batch> Delivered(int messages) {
    std::vector<Batch> got;
    int held = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (held < messages && std::chrono::steady_clock::now() < limit) {
      for (Batch& b : FakeJvm::takeBatches()) {
        held += b.count;
        got.push_back(std::move(b));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return got;
  }

  // Send batch far above any group, with a flush that never fires: only
  // HandOver makes responses visible to the serializer.
  queuetest::MessageQueue queue{1000, 10, 50, new quor3jni::util::CondVarQueueClientNotifier,
                                new queuetest::ManualTimer};
  int next = 1;
};

TEST_F(SerializerTest, BatchesFillOneArrayThatGrowsOnlyForALargerBatch) {
  const int detachesBefore = FakeJvm::detaches();
  auto* serializer = new SerializerThread("ser", queue);
  ASSERT_EQ(serializer->jniBatchSize(), 10);

  struct Step {
    int handOver;
    size_t textLength;
    std::vector<int> counts;
    int arrayLength;
    bool newArray;
  };
  // A NAK is 24 bytes and its text; the first array is 10 x 2000 bytes.
  const std::vector<Step> steps = {
      {25, 39, {10, 10, 5}, 20000, true},  // 63-byte NAKs, the first array
      {10, 1976, {10}, 20000, false},      // exactly 20000 bytes still fit
      {10, 3000, {10}, 30240, true},       // a larger batch: an array as long as it
      {3, 39, {3}, 30240, false},          // smaller ones reuse it
      {1, 25000, {1}, 30240, false},
      {2, 25000, {2}, 50048, true},
  };
  int array = 0;
  for (size_t s = 0; s < steps.size(); ++s) {
    const Step& step = steps[s];
    const int first = next;
    HandOver(step.handOver, step.textLength);
    std::vector<Batch> got = Delivered(step.handOver);
    ASSERT_EQ(got.size(), step.counts.size()) << "step " << s;
    int n = first;
    for (size_t b = 0; b < got.size(); ++b) {
      EXPECT_EQ(got[b].count, step.counts[b]) << "step " << s;
      EXPECT_EQ(got[b].length, step.arrayLength) << "step " << s;
      if (b == 0 && step.newArray) {
        EXPECT_NE(got[b].array, array) << "step " << s;
        array = got[b].array;
      }
      EXPECT_EQ(got[b].array, array) << "step " << s << ": array replaced";
      const std::vector<unsigned char> expected = Serialized(n, got[b].count, step.textLength);
      ASSERT_LE(expected.size(), got[b].bytes.size());
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got[b].bytes.begin())) << "step " << s;
      n += got[b].count;
    }
  }

  // Java throws: the exception is cleared (no JNI call sees it pending,
  // TearDown checks), the log line says what it was (its toString(), asked
  // once it is cleared), and later batches still arrive.
  FakeJvm::Script throwing;
  throwing.intAnswer = 10;
  throwing.throwing = {"processRawMessages"};
  FakeJvm::setScript(throwing);
  HandOver(2, 39);
  EXPECT_EQ(Delivered(2).size(), 1u);
  FakeJvm::Script calm;
  calm.intAnswer = 10;
  FakeJvm::setScript(calm);
  HandOver(1, 39);
  EXPECT_EQ(Delivered(1).size(), 1u);
  EXPECT_THAT(FakeJvm::takeCalls(),
              Contains("log|ser|3|SerializerThread: processRawMessages() failed with "
                       "java.lang.IllegalStateException: processRawMessages told to throw; its exception was "
                       "cleared"));

  // Ending: no local reference left at the detach (the fake warns), the
  // thread detached and said so.
  delete serializer;
  EXPECT_EQ(FakeJvm::detaches(), detachesBefore + 1);
  EXPECT_THAT(FakeJvm::takeCalls(), Contains("log|ser|0|SerializerThread destroyed"));
}

TEST_F(SerializerTest, ResponsesHandedOverBeforeShutdownAreDelivered) {
  auto* serializer = new SerializerThread("ser", queue);
  // Once the thread is in its loop (its first batch delivered), whatever is
  // handed over before the shutdown request still goes out. (A request that
  // comes before the loop starts ends the thread without a pass.)
  HandOver(1, 39);
  ASSERT_EQ(Delivered(1).size(), 1u);
  HandOver(25, 39);
  delete serializer;  // requests shutdown at once, then joins
  int delivered = 0;
  for (const Batch& b : FakeJvm::takeBatches()) delivered += b.count;
  EXPECT_EQ(delivered, 25);
  EXPECT_FALSE(queue.hasMessages());
}

}  // namespace
