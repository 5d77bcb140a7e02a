// The consumer of an adapter's response queue: serialises the responses back
// to back into one Java byte array per batch and hands each batch to the
// Java adapter's processRawMessages. The only thread that delivers to Java.
#ifndef QUOR3J_JNI_LAYER_SERIALIZERTHREAD_H
#define QUOR3J_JNI_LAYER_SERIALIZERTHREAD_H

#include <string>

#include "jni_layer/Message.h"
#include "support/Thread.h"
#include "util/BatchingQueue.h"

namespace quor3jni {

class SerializerThread : public ulv::support::Thread {
 public:
  // Most messages per batch; "jniBatchSize" is clamped to 1 .. kMaxBatchSize
  // so that the array's first length (batch size x kBytesPerMessage) fits an int.
  static constexpr int kMaxBatchSize = 10000;
  static constexpr int kBytesPerMessage = 2000;
  // How long one wait on an empty queue lasts.
  static constexpr long kWaitMs = 300;

  // Reads "jniBatchSize" under the adapter's name, then starts the thread.
  SerializerThread(const std::string& adapterName, util::BatchingQueue<Message>& queue);
  // Requests shutdown and joins: returns when everything already on the
  // queue's consumer side has been delivered and the thread has ended.
  ~SerializerThread() override;

  int jniBatchSize() const { return _jniBatchSize; }
  static int clampBatchSize(int configured);

 protected:
  void runThread() override;

 private:
  std::string _adapterName;
  util::BatchingQueue<Message>& _queue;
  int _jniBatchSize;
  bool _started = false;
};

}  // namespace quor3jni

#endif
