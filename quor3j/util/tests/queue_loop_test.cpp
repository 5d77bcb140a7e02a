// The two queues of an adapter with a real event-loop thread. The test
// thread plays Java: it decodes requests and queues them on the request
// queue (send batch 1, woken through the self-pipe). The loop thread, after
// the custom session's counted start, runs the event notifier and answers
// each request with responses on the response queue (send batch 10, flush
// timer on the loop). The test thread then drains the responses as the
// serializer thread does.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "jni_layer/MessageConverter.h"
#include "jni_layer/RecyclablePool.h"
#include "jni_layer/tests/message_bytes.h"
#include "mox/session/MoxCstSession.h"
#include "mox/session/MoxEvm.h"
#include "select/KYTEventNotifier.h"
#include "util/Quor3Timer.h"
#include "util/tests/queue_helpers.h"

using namespace quor3jni;
using namespace quor3jni::util;
using queuetest::MessageQueue;
using Clock = std::chrono::steady_clock;

namespace {

class QueueLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* socketNotifier = new SocketQueueClientNotifier(true);
    requestFd = socketNotifier->readDescriptor();
    requests = new MessageQueue(1, 10, 50, socketNotifier, new DummyTimer);
    responses = new MessageQueue(10, 10, 50, new CondVarQueueClientNotifier, new Quor3Timer);
    ASSERT_GE(kytEvmInitCst(), 1);
    loop = std::thread([this] { Run(); });
  }

  void TearDown() override {
    auto* stop = create<ConnectionTerminationRequestMessage>();
    requests->enqueue(stop);
    loop.join();
    delete requests;
    delete responses;
    kytEvmDeleteCst();
  }

  // The loop thread's body, as the adapter's bus thread runs it.
  void Run() {
    void* io = nullptr;
    EXPECT_EQ(EVM_OK, evm_AddIo(&io, requestFd, EVM_IO_READ, &OnRequests, this));
    KYTEventNotifierInit::notifier->enable();
    evm_RemoveIo(io);
  }

  static void OnRequests(void* closure, int, _MoxEventId*) { static_cast<QueueLoop*>(closure)->Dispatch(); }

  // On the loop: an item subscription request asks for `timeout`
  // responses; a termination request ends the loop.
  void Dispatch() {
    while (Message* m = requests->dequeue()) {
      if (m->type == ItemSubscriptionRequestMessage::messageType) {
        auto* r = static_cast<ItemSubscriptionRequestMessage*>(m);
        const Clock::time_point started = Clock::now();  // before the flush is scheduled
        for (int k = 0; k < r->timeout; ++k) {
          auto* response = create<ItemSubscriptionResponseMessage>();
          response->connectionHandle = r->connectionHandle;
          response->requestHandle = r->requestHandle;
          response->closureHandle = r->closureHandle;
          response->msgType = k;
          response->itemSubject = r->subject;
          responses->enqueue(response);
        }
        std::lock_guard<std::mutex> lock(mutex);
        ++handled;
        startedAt = started;
        flushPendingAfter = responses->flushPending();
        // What the consumer could see right then: the flush timer runs on
        // this thread, so it cannot have fired in between.
        visibleAfter = responses->sharedCount();
        changed.notify_all();
      } else if (m->type == ConnectionTerminationRequestMessage::messageType) {
        evm_ExitLoop();
      }
      Message::destroy(m);
    }
  }

  // Java's side: one request in its bytes, decoded and queued.
  void Put(const std::string& subject, int responsesWanted) {
    msgtest::Bytes bytes = msgtest::ByteWriter().head(2, 1, 0, 9).s(subject).b(0).i(responsesWanted).bytes;
    ulv::common::Buffer buffer = msgtest::ToBuffer(bytes);
    BufferDeserializer in(buffer);
    Message* m = MessageConverter::deserialize(in);
    ASSERT_NE(nullptr, m) << in.failure();
    m->requestHandle = ++nextRequest;
    requests->enqueue(m);
  }

  // Waits until the loop has handled `count` requests in all.
  void AwaitHandled(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return handled >= count; }));
  }

  // The serializer's side: waits for responses, then takes them all.
  std::vector<ItemSubscriptionResponseMessage*> TakeResponses(size_t count) {
    std::vector<ItemSubscriptionResponseMessage*> got;
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(20);
    while (got.size() < count && Clock::now() < limit) {
      responses->wait(300);
      while (Message* m = responses->dequeue()) got.push_back(static_cast<ItemSubscriptionResponseMessage*>(m));
    }
    return got;
  }

  int requestFd = -1;
  MessageQueue* requests = nullptr;
  MessageQueue* responses = nullptr;
  std::thread loop;
  int nextRequest = 0;

  std::mutex mutex;
  std::condition_variable changed;
  int handled = 0;
  Clock::time_point startedAt;
  bool flushPendingAfter = false;
  int visibleAfter = -1;
};

TEST_F(QueueLoop, NineWaitForTheFlushTimerTheTenthHandsOverAtOnce) {
  Put("A.B.C", 9);
  AwaitHandled(1);
  EXPECT_EQ(0, visibleAfter);
  EXPECT_TRUE(flushPendingAfter);
  std::vector<ItemSubscriptionResponseMessage*> got = TakeResponses(9);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - startedAt).count();
  ASSERT_EQ(9u, got.size());
  // The flush interval is 50 ms; the event manager may fire up to one
  // resolution step (10 ms) early. Without the timer they would wait for
  // a tenth request, for ever: bounded far from what load adds.
  EXPECT_GE(waited, 40);
  EXPECT_LT(waited, 10000);
  for (int k = 0; k < 9; ++k) {
    EXPECT_EQ(k, got[k]->msgType);
    EXPECT_EQ("A.B.C", got[k]->itemSubject);
    EXPECT_EQ(9, got[k]->closureHandle);
    EXPECT_EQ(1, got[k]->requestHandle);
    Message::destroy(got[k]);
  }

  Put("D.E", 10);
  AwaitHandled(2);
  EXPECT_EQ(10, visibleAfter);     // the tenth handed all ten over
  EXPECT_FALSE(flushPendingAfter);  // and cancelled the flush
  got = TakeResponses(10);
  ASSERT_EQ(10u, got.size());
  for (int k = 0; k < 10; ++k) {
    EXPECT_EQ(k, got[k]->msgType);
    EXPECT_EQ(2, got[k]->requestHandle);
    Message::destroy(got[k]);
  }
  // Nothing more: no flush comes after the hand-over.
  responses->wait(120);
  EXPECT_FALSE(responses->hasMessages());
}

TEST_F(QueueLoop, ManyRequestsThroughOneWakeUpByteArriveInOrder) {
  const int kRequests = 95;
  for (int i = 0; i < kRequests; ++i) Put("S." + std::to_string(i), 1);
  std::vector<ItemSubscriptionResponseMessage*> got = TakeResponses(kRequests);
  ASSERT_EQ(static_cast<size_t>(kRequests), got.size());
  // Serialised back to back as the serializer thread does.
  ulv::common::Buffer batch(64);
  batch.c_buf();
  BufferSerializer out(batch);
  int32_t expectedSize = 0;
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(i + 1, got[i]->requestHandle);
    EXPECT_EQ("S." + std::to_string(i), got[i]->itemSubject);
    MessageConverter::serialize(got[i], out);
    expectedSize += 44 + static_cast<int32_t>(got[i]->itemSubject.size());
    Message::destroy(got[i]);
  }
  EXPECT_EQ(expectedSize, batch.size());
}

}  // namespace
