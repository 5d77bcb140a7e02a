// The native side of one Java adapter: its request queue (Java thread ->
// bus thread), its response queue (bus thread -> serializer thread), the
// bus event-loop thread that dispatches requests, and its connections.
// Connections see it as a name, a response queue and the bus thread's
// event-manager handle.
#ifndef QUOR3J_ADAPTER_QUOR3ADAPTER_H
#define QUOR3J_ADAPTER_QUOR3ADAPTER_H

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "adapter/Quor3jniError.h"
#include "jni_layer/Message.h"
#include "util/BatchingQueue.h"

namespace quor3jni {

class Quor3Connection;
class RyxMainLoop;

class Quor3Adapter {
 public:
  using MessageQueue = util::BatchingQueue<Message>;

  enum { invalidMode = 0, normalMode = 1, recordMode = 2, playbackMode = 3 };

  // Copies the name and reads "maxRequestsPerIteration" (below 1 counts
  // as 1) and "connectionMode"; creates nothing else.
  explicit Quor3Adapter(const std::string& name);
  // Without a bus thread: for connections driven by a test's own loop.
  // Takes ownership of the response queue.
  Quor3Adapter(const std::string& name, MessageQueue* responseQueue);
  // Stops and joins the bus thread (which deletes every connection), then
  // deletes both queues with whatever they still hold.
  ~Quor3Adapter();
  Quor3Adapter(const Quor3Adapter&) = delete;
  Quor3Adapter& operator=(const Quor3Adapter&) = delete;

  // Builds both queues and starts the bus thread; throws quor3jni_error
  // when the thread is not up within timeoutMs (-1: no limit).
  void initialize(long timeoutMs);

  // Java thread: stamps the request with the next request handle of the
  // process and queues it for the bus thread; returns the handle.
  uint32_t put(Message* request);

  // Bus thread only.
  void dispatchRequests();
  Quor3Connection* findConnectionByHandle(uint32_t handle) const;
  void processConnectionRequest(ConnectionRequestMessage* request);
  void processConnectionTerminationRequest(ConnectionTerminationRequestMessage* request);
  // Deletes every connection.
  void cleanup();

  const std::string& name() const { return _name; }
  MessageQueue& responseQueue() { return *_responseQueue; }
  MessageQueue& requestQueue() { return *_requestQueue; }
  // The bus thread's event-manager handle; null before the thread runs.
  void* ryxevmContext() const { return _ryxevmContext; }
  void setRyxevmContext(void* context) { _ryxevmContext = context; }
  RyxMainLoop* mainLoop() const { return _mainLoop; }
  int connectionMode() const { return _connectionMode; }
  int maxRequestsPerIteration() const { return _maxRequestsPerIteration; }

  // Test hooks. While holdBusThreadForTest is set, the bus thread waits
  // before it announces itself ready (so that initialize times out) and,
  // once running, before it dispatches the requests of a wake-up (so that
  // they pile up in the request queue); a shutdown request releases it.
  // dispatchedForTest, when set, is called on the bus thread with the
  // number of requests that each dispatchRequests call handled.
  static std::atomic<bool> holdBusThreadForTest;
  static std::atomic<void (*)(int handled)> dispatchedForTest;

 private:
  // The request handle counter of the process; never hands out 0.
  static std::atomic<uint32_t> _nextRequestHandleSequenceNumber;

  std::string _name;
  MessageQueue* _requestQueue = nullptr;
  MessageQueue* _responseQueue = nullptr;
  RyxMainLoop* _mainLoop = nullptr;
  void* _ryxevmContext = nullptr;
  std::vector<Quor3Connection*> _connections;
  int _maxRequestsPerIteration = 20;
  int _connectionMode = normalMode;
};

}  // namespace quor3jni

#endif
