// The adapter as its connections see it: a name, the response queue that
// carries every response towards Java, and the bus event-manager handle
// that live connections open their bus sessions on.
#ifndef QUOR3J_ADAPTER_QUOR3ADAPTER_H
#define QUOR3J_ADAPTER_QUOR3ADAPTER_H

#include <string>

#include "jni_layer/Message.h"
#include "util/BatchingQueue.h"

namespace quor3jni {

class Quor3Adapter {
 public:
  using MessageQueue = util::BatchingQueue<Message>;

  // Takes ownership of the response queue.
  Quor3Adapter(const std::string& name, MessageQueue* responseQueue);
  ~Quor3Adapter();
  Quor3Adapter(const Quor3Adapter&) = delete;
  Quor3Adapter& operator=(const Quor3Adapter&) = delete;

  const std::string& name() const { return _name; }
  MessageQueue& responseQueue() { return *_responseQueue; }
  // The bus thread's event-manager handle; null before the thread runs.
  void* ryxevmContext() const { return _ryxevmContext; }
  void setRyxevmContext(void* context) { _ryxevmContext = context; }

 private:
  std::string _name;
  MessageQueue* _responseQueue;
  void* _ryxevmContext = nullptr;
};

}  // namespace quor3jni

#endif
