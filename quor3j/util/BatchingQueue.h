// BatchingQueue<M> carries message pointers from one producer thread to one
// consumer thread, locking and waking the consumer once per batch.
//
// The producer gathers messages in a local send queue and hands them over to
// the shared queue when it holds the send batch size, or when the flush
// timer fires (flush interval after the first unsent message). The consumer
// moves up to the receive batch size from the shared queue into its local
// receive queue per refill. The queue owns the messages it holds and gives
// the ones left at destruction back with M::destroy.
#ifndef QUOR3J_UTIL_BATCHINGQUEUE_H
#define QUOR3J_UTIL_BATCHINGQUEUE_H

#include <atomic>
#include <cstddef>

#include "support/Mutex.h"
#include "support/ProblemReport.h"
#include "util/Queue.h"
#include "util/QueueClientNotifier.h"
#include "util/Timer.h"

namespace quor3jni {
namespace util {

template <class M>
class BatchingQueue : public TimerClient {
 public:
  // Takes ownership of notifier and timer. A receive batch size below 1
  // counts as 1, so that a consumer told there are messages always gets one.
  BatchingQueue(int sendBatchSize, int receiveBatchSize, long flushIntervalMs, QueueClientNotifier* notifier,
                Timer* timer)
      : _sendBatchSize(sendBatchSize),
        _defaultSendBatchSize(sendBatchSize),
        _receiveBatchSize(receiveBatchSize < 1 ? 1 : receiveBatchSize),
        _flushIntervalMs(flushIntervalMs),
        _notifier(notifier),
        _timer(timer),
        _flushTimerEvent(timer->createTimerEvent(*this)) {}

  ~BatchingQueue() override {
    if (_flushTimerEvent->isPending()) _flushTimerEvent->cancel();
    delete _flushTimerEvent;
    _mutex.lock();
    destroyAll(_localReceiveQ);
    destroyAll(_sharedQ);
    _sharedCount.store(0, std::memory_order_relaxed);
    destroyAll(_localSendQ);
    delete _timer;
    delete _notifier;
    _mutex.unlock();
  }

  BatchingQueue(const BatchingQueue&) = delete;
  BatchingQueue& operator=(const BatchingQueue&) = delete;

  // ---- producer side

  void enqueue(M* message) {
    if (_sizeOf != nullptr) _bytesHeld.fetch_add(_sizeOf(*message), std::memory_order_relaxed);
    _localSendQ.enqueue(message);
    if (_localSendQ.count() >= _sendBatchSize) {
      writeNextBatchAndNotify();
    } else if (!_flushTimerEvent->isPending()) {
      _flushTimerEvent->schedule(_flushIntervalMs);
    }
    QUOR3JNI_ASSERT( ( _localSendQ.count() > 0 ) ? _flushTimerEvent->isPending() : true );
  }

  // Hands every unsent message over, cancels the flush and wakes the
  // consumer (also when nothing was moved).
  void writeNextBatchAndNotify() {
    _mutex.lock();
    while (M* message = _localSendQ.dequeue()) _sharedQ.enqueue(message);
    _sharedCount.store(_sharedQ.count(), std::memory_order_release);
    if (_flushTimerEvent->isPending()) _flushTimerEvent->cancel();
    _notifier->notify();
    _mutex.unlock();
  }

  // The flush timer, on the producer's thread.
  void processTimerEvent(TimerEvent*) override { writeNextBatchAndNotify(); }

  // Current send batch size; the producer may lower it (1: every message
  // is handed over at once) and restore _defaultSendBatchSize.
  int _sendBatchSize;
  const int _defaultSendBatchSize;

  // ---- consumer side

  bool hasMessages() { return !_localReceiveQ.isEmpty() || _sharedCount.load(std::memory_order_acquire) > 0; }

  // Returns at once when there are messages; otherwise one wait of the
  // notifier, for at most ms milliseconds.
  void wait(long ms) {
    if (hasMessages()) return;
    BoolFunctor_t<BatchingQueue> pred(*this, &BatchingQueue::hasMessages);
    _notifier->wait(pred, ms);
  }

  // The next message in the producer's order; null when none is available,
  // and then the notifier has been acknowledged.
  M* dequeue() {
    M* message = _localReceiveQ.dequeue();
    if (_localReceiveQ.isEmpty()) {
      _mutex.lock();
      readNextBatch();
      if (message == nullptr) message = _localReceiveQ.dequeue();
      if (_localReceiveQ.isEmpty() && _sharedQ.isEmpty()) _notifier->acknowledge();
      _mutex.unlock();
    }
    if (message != nullptr && _sizeOf != nullptr)
      _bytesHeld.fetch_sub(_sizeOf(*message), std::memory_order_relaxed);
    return message;
  }

  // With the mutex held: moves up to the receive batch size from the shared
  // queue to the local receive queue.
  void readNextBatch() {
    for (int moved = 0; moved < _receiveBatchSize; ++moved) {
      M* message = _sharedQ.dequeue();
      if (message == nullptr) break;
      _localReceiveQ.enqueue(message);
    }
    _sharedCount.store(_sharedQ.count(), std::memory_order_release);
  }

  // ---- what the queue holds, in bytes

  // Before the first message: from then on the queue adds up what
  // `sizeOf` says of each message it holds (enqueued and not yet dequeued;
  // a message must not change in between).
  using SizeOf = size_t (*)(const M&);
  void countBytes(SizeOf sizeOf) { _sizeOf = sizeOf; }
  // Either side.
  size_t bytesHeld() const { return _bytesHeld.load(std::memory_order_relaxed); }

  // ---- observers for tests and monitoring

  int receiveBatchSize() const { return _receiveBatchSize; }
  // Messages waiting in the hand-over area.
  int sharedCount() const { return _sharedCount.load(std::memory_order_acquire); }
  // Producer thread only.
  bool flushPending() const { return _flushTimerEvent->isPending(); }

 private:
  static void destroyAll(Queue<M>& queue) {
    while (M* message = queue.dequeue()) M::destroy(message);
  }

  const int _receiveBatchSize;
  const long _flushIntervalMs;
  QueueClientNotifier* const _notifier;
  Timer* const _timer;
  TimerEvent* const _flushTimerEvent;
  Queue<M> _localSendQ;     // producer only
  Queue<M> _localReceiveQ;  // consumer only
  Queue<M> _sharedQ;        // under _mutex
  // The shared queue's count, kept for hasMessages, which the consumer
  // calls without the mutex.
  std::atomic<int> _sharedCount{0};
  SizeOf _sizeOf = nullptr;
  std::atomic<size_t> _bytesHeld{0};
  // Nobody locks it twice, so the plain mutex serves: it costs no owner
  // look-up per hand-over.
  ulv::support::NonReentrantMutex _mutex;
};

}  // namespace util
}  // namespace quor3jni

#endif
