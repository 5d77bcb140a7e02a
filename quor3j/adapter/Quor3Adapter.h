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
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "adapter/Quor3jniError.h"
#include "jni_layer/Message.h"
#include "util/BatchingQueue.h"
#include "util/Timer.h"

namespace quor3jni {

class Quor3Connection;
class RyxMainLoop;

class Quor3Adapter : private util::TimerClient {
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
  // Stops and joins the bus thread, which deletes every connection and
  // hands over the responses it still held back: nothing is added to the
  // response queue afterwards. Both queues stay. Once only; the
  // destructor does it when it was not done.
  void stopBusThread();
  Quor3Adapter(const Quor3Adapter&) = delete;
  Quor3Adapter& operator=(const Quor3Adapter&) = delete;

  // Builds both queues and starts the bus thread; throws quor3jni_error
  // when the thread is not up within timeoutMs (-1: no limit).
  void initialize(long timeoutMs);

  // Java thread: stamps the request with the next request handle of the
  // process and queues it for the bus thread; returns the handle.
  uint32_t put(Message* request);

  // Bus thread only.
  //
  // Queues a response to Java. When the response queue would hold more than
  // its bound (responseQueueBound()), a dropping begins and lasts until Java
  // has taken the queue down to half the bound (one response alone in an
  // empty queue always goes). During a dropping only the updates that a
  // later image replaces are dropped (message types 1, 2, 5, 9, 10, 25
  // with record status 0: one with another record status counts as a
  // status);
  // every other item response is held back here, in order, and handed over
  // when the dropping ends. While held, a later image of an item replaces
  // the item's last held images and statuses, and a later status its last
  // held statuses (an update with a record status and data so replaced
  // counts as a lost update); a closing, drop, delete or snapshot is never
  // replaced.
  // An item holding kMaxHeldPerItem responses, or a quarter of the bound,
  // keeps only its last held image, snapshot and closing (drop, delete) and
  // counts as having lost a response, so what is held stays bounded by the
  // items open. Each item that lost data after the last image, snapshot,
  // closing, drop or delete Java gets is stale: when the dropping ends it
  // gets a status response (type 6, record status 18) on its own request;
  // the first kMaxStaleLines such items of a dropping get a warning log
  // line each, the others one line together. The
  // end is noticed by the next response or by a check every few
  // milliseconds while the dropping lasts. A connection or service status
  // or a service list counts against the bound as an item response does:
  // one that would take the queue past it begins a dropping, and during a
  // dropping each is held after the item responses held before it, so Java
  // gets it in the order it came. While held, a publisher's later service
  // list replaces its earlier one, and a service's later status its earlier
  // one saying the same (up or down); a connection status is never
  // replaced. When one that replaces nothing held would take the held
  // statuses and lists past the bound, the bus thread waits, not reading
  // the bus, until Java has taken the queue down to half the bound (or a
  // shutdown comes); the dropping then ends. Answers to requests (refusals, dictionaries, contribution
  // answers) are always queued. False when the response was dropped (and
  // destroyed).
  bool queueResponse(Message* response);
  void dispatchRequests();
  Quor3Connection* findConnectionByHandle(uint32_t handle) const;
  void processConnectionRequest(ConnectionRequestMessage* request);
  void processConnectionTerminationRequest(ConnectionTerminationRequestMessage* request);
  // Deletes every connection and hands over what a dropping still held
  // back.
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
  // Items marked stale by a dropped response (bus thread, and tests).
  size_t staleItemCount() const { return _staleItems.size(); }
  // Item responses held back by the current dropping (bus thread, and tests).
  size_t heldResponseCount() const { return _held.size(); }
  // A dropping is under way (bus thread, and tests).
  bool dropping() const { return _dropping; }
  // The bytes of the held connection and service statuses and service
  // lists, as the bound counts them (bus thread, and tests).
  size_t heldStateBytes() const { return _heldStateBytes; }
  // The bytes of all that is held, as the bound counts them (tests).
  size_t heldResponseBytes() const {
    size_t bytes = 0;
    for (const Held& h : _held) bytes += responseFootprint(*h.message);
    return bytes;
  }
  // How often a dropping looks whether Java has taken half the queue.
  static constexpr long kDrainCheckMs = 5;

  // The most bytes of responses the response queue holds before item
  // responses are dropped: each response counted with its strings, blocks
  // and what the allocator adds to each. Settable from tests (0: default).
  static constexpr size_t kDefaultResponseQueueBound = size_t{32} << 20;
  static std::atomic<size_t> responseQueueBoundForTest;
  static size_t responseQueueBound();
  // What one response holds in memory, as the bound counts it.
  static size_t responseFootprint(const Message& response);

  // Test hooks. While holdBusThreadForTest is set, the bus thread waits
  // before it announces itself ready (so that initialize times out) and,
  // once running, before it dispatches the requests of a wake-up (so that
  // they pile up in the request queue); a shutdown request releases it.
  // dispatchedForTest, when set, is called on the bus thread with the
  // number of requests that each dispatchRequests call handled.
  static std::atomic<bool> holdBusThreadForTest;
  static std::atomic<void (*)(int handled)> dispatchedForTest;
  // When set, called on the bus thread in place of each pause while it
  // waits for Java without reading the bus (also where no bus thread runs).
  static std::atomic<void (*)()> busNotReadForTest;

 private:
  // The request handle counter of the process; never hands out 0.
  static std::atomic<uint32_t> _nextRequestHandleSequenceNumber;

  std::string _name;
  MessageQueue* _requestQueue = nullptr;
  MessageQueue* _responseQueue = nullptr;
  RyxMainLoop* _mainLoop = nullptr;
  bool _busThreadStopped = false;
  void* _ryxevmContext = nullptr;
  std::vector<Quor3Connection*> _connections;
  using ItemKey = std::pair<int32_t, int32_t>;  // connection handle, request handle
  struct Held {
    ItemKey key;  // (connection handle, kNotAnItem) for a connection or service status
    Message* message;
    ItemSubscriptionResponseMessage* item() const { return static_cast<ItemSubscriptionResponseMessage*>(message); }
  };
  static constexpr int32_t kNotAnItem = INT32_MIN;
  struct Stale {
    int64_t closureHandle;
    std::string itemSubject;
    std::string subject;
  };
  // A held connection or service state that a later one replaces: of a
  // service list (connection, type, publisher), of a service status
  // (connection, type, up or down, service); type 0 for a connection
  // status, which nothing replaces.
  struct StateKey {
    int32_t connection;
    int32_t type;
    int32_t which;
    std::string service;
    bool operator<(const StateKey& o) const {
      if (connection != o.connection) return connection < o.connection;
      if (type != o.type) return type < o.type;
      if (which != o.which) return which < o.which;
      return service < o.service;
    }
  };
  static StateKey stateKeyOf(const Message& response);
  void processTimerEvent(util::TimerEvent*) override;
  void startDropping(size_t bound);
  // Holds a connection or service status or a service list during a
  // dropping, in place of a held earlier one it replaces.
  void holdState(Message* response);
  // Whether holding the status or list would replace a held earlier one.
  bool replacesHeldState(const Message& response) const;
  // Stops reading the bus until Java has taken the queue down to half the
  // bound, then ends the dropping.
  void awaitJava(size_t bound);
  // Ends the dropping: hands over what was held, in order, then tells Java
  // of each item still stale.
  void endDropping();
  void hold(const ItemKey& key, ItemSubscriptionResponseMessage* response);
  // Counts a lost response of the item and marks it stale (a log line once
  // per dropping); `latest` gives the handles and subjects of the notice.
  void markStale(const ItemKey& key, const ItemSubscriptionResponseMessage& latest);
  // Marks the item stale without counting a response: its notice takes the
  // handles of the first and the subject of the latest.
  void setStale(const ItemKey& key, const ItemSubscriptionResponseMessage& latest);
  // The item's warning line, once per dropping, for the first
  // kMaxStaleLines items; then one line for all the others.
  void tellStale(const ItemKey& key, const std::string& itemSubject);
  static constexpr size_t kMaxStaleLines = 100;
  // What is held for one item before it is squeezed: this many responses,
  // or a quarter of the response queue's bound in bytes.
  static constexpr size_t kMaxHeldPerItem = 32;
  static size_t heldBytes(const std::vector<std::list<Held>::iterator>& mine);
  // Keeps of the item's held responses only its last image, snapshot and
  // closing (drop, delete); the item is then stale until its next image
  // when a response went after the last of those kept.
  void squeezeHeld(const ItemKey& key, std::vector<std::list<Held>::iterator>& mine,
                   const ItemSubscriptionResponseMessage& next);
  // Forgets what is held and marked stale for items that match.
  template <class Match>
  void forgetItems(Match match);
  // The same for one item, visiting only its own entries.
  void forgetItem(const ItemKey& key);

  // Item responses are being dropped; how many since the dropping began.
  bool _dropping = false;
  uint64_t _dropped = 0;
  // Items told stale by a line of their own since the dropping began.
  std::set<ItemKey> _staleTold;
  // Items that lost a response and have had no image, closing, drop or
  // delete since; each is told to Java when the dropping ends.
  std::map<ItemKey, Stale> _staleItems;
  // Item responses held back by the dropping, in the order they came.
  std::list<Held> _held;
  // Each item's entries in _held, oldest first.
  std::map<ItemKey, std::vector<std::list<Held>::iterator>> _heldOf;
  // The held service lists and statuses that a later one replaces.
  std::map<StateKey, std::list<Held>::iterator> _heldState;
  // Bytes of the held statuses and lists.
  size_t _heldStateBytes = 0;
  util::TimerEvent* _drainCheck = nullptr;
  int _maxRequestsPerIteration = 20;
  int _connectionMode = normalMode;
};

}  // namespace quor3jni

#endif
