#include "adapter/Quor3Adapter.h"

#include <strings.h>

#include "adapter/Quor3Connection.h"
#include "adapter/Quor3LiveConnection.h"
#include "adapter/Quor3PlaybackConnection.h"
#include "adapter/Quor3RecorderConnection.h"
#include "adapter/RyxMainLoop.h"
#include "jni_layer/RecyclablePool.h"
#include "mox/quor3/MoxQuor3Names.h"
#include "mox/transport/MoxQuor3Status.h"
#include "support/ProblemReport.h"
#include "support/Thread.h"
#include "util/Config.h"
#include "util/Logger.h"
#include "util/Quor3Timer.h"
#include "util/QueueClientNotifier.h"
#include "util/Timer.h"

namespace quor3jni {

using util::Logger;

std::atomic<uint32_t> Quor3Adapter::_nextRequestHandleSequenceNumber{0};
std::atomic<bool> Quor3Adapter::holdBusThreadForTest{false};
std::atomic<void (*)(int)> Quor3Adapter::dispatchedForTest{nullptr};
std::atomic<size_t> Quor3Adapter::responseQueueBoundForTest{0};
std::atomic<void (*)()> Quor3Adapter::busNotReadForTest{nullptr};

namespace {

int modeFromText(const std::string& text) {
  const char* t = text.c_str();
  if (strcasecmp(t, "normal") == 0) return Quor3Adapter::normalMode;
  if (strcasecmp(t, "record") == 0 || strcasecmp(t, "recorder") == 0) return Quor3Adapter::recordMode;
  if (strcasecmp(t, "playback") == 0) return Quor3Adapter::playbackMode;
  return Quor3Adapter::invalidMode;
}

// What the allocator adds to each block it hands out.
constexpr size_t kAllocationOverhead = 16;

size_t heapBytes(const std::string& text) {
  // Short texts live inside the string itself.
  return text.capacity() > 15 ? text.capacity() + 1 + kAllocationOverhead : 0;
}

size_t heapBytes(const ulv::common::Buffer& block) {
  return block.capacity() > 0 ? static_cast<size_t>(block.capacity()) + kAllocationOverhead : 0;
}

// What a dropping may do with an item response of a message type.
enum class Kind {
  update,   // a later image replaces it: may be dropped
  image,    // replaces the item's earlier held images and statuses
  status,   // replaces the item's earlier held statuses
  ending,   // a closing, drop or delete: the item's stale mark goes with it
  snapshot, // a whole image that answers its request: kept, never replaced
  other     // kept, never replaced
};

bool isUpdateType(int32_t msgType) {
  switch (msgType) {
    case MOX_MSG_UPDATE:
    case MOX_MSG_CORRECT:
    case MOX_MSG_AGGREGATE:
    case MOX_MSG_TRANSIENT:
    case MOX_MSG_DERIVED:
    case MOX_MSG_UPDATE_PASS_THRU:
      return true;
    default:
      return false;
  }
}

Kind kindOf(int32_t msgType, int32_t msgStatus) {
  // One with a record status says something of the item's state (a
  // drop of the item comes as a transient saying it is temporarily
  // unavailable while it is asked for again): a status.
  if (isUpdateType(msgType)) return msgStatus == 0 ? Kind::update : Kind::status;
  switch (msgType) {
    case MOX_MSG_INITIAL:
    case MOX_MSG_INITIAL_PASS_THRU:
      return Kind::image;
    case MOX_MSG_STATUS:
      return Kind::status;
    case MOX_MSG_CLOSING:
    case MOX_MSG_DROP:
    case MOX_MSG_DELETE:
      return Kind::ending;
    case MOX_MSG_SNAPSHOT:
      return Kind::snapshot;
    default:
      return Kind::other;
  }
}

}  // namespace

Quor3Adapter::Quor3Adapter(const std::string& name) : _name(name) {
  util::ConfigDb& config = util::Config::configDb();
  const int maxRequests = config.intVal(_name.c_str(), "maxRequestsPerIteration", "20");
  // Below 1 no request would ever be handled while the pipe stays readable.
  _maxRequestsPerIteration = maxRequests < 1 ? 1 : maxRequests;
  _connectionMode = modeFromText(config.stringVal(_name.c_str(), "connectionMode", "normal"));
  if (_connectionMode == invalidMode) Logger::log(_name, Logger::error, "Quor3Adapter(): invalid connectionMode.");
}

Quor3Adapter::Quor3Adapter(const std::string& name, MessageQueue* responseQueue)
    : _name(name), _responseQueue(responseQueue) {
  _responseQueue->countBytes(&responseFootprint);
}

size_t Quor3Adapter::responseQueueBound() {
  const size_t bound = responseQueueBoundForTest.load(std::memory_order_relaxed);
  return bound != 0 ? bound : kDefaultResponseQueueBound;
}

size_t Quor3Adapter::responseFootprint(const Message& response) {
  switch (response.type) {
    case RequestNakMessage::messageType:
      return kAllocationOverhead + sizeof(RequestNakMessage) +
             heapBytes(static_cast<const RequestNakMessage&>(response).text);
    case SourceTableMessage::messageType:
      return kAllocationOverhead + sizeof(SourceTableMessage) +
             heapBytes(static_cast<const SourceTableMessage&>(response).data);
    case ConnectionStatusMessage::messageType:
      return kAllocationOverhead + sizeof(ConnectionStatusMessage) +
             heapBytes(static_cast<const ConnectionStatusMessage&>(response).text);
    case ItemSubscriptionResponseMessage::messageType: {
      const auto& item = static_cast<const ItemSubscriptionResponseMessage&>(response);
      return kAllocationOverhead + sizeof(ItemSubscriptionResponseMessage) + heapBytes(item.itemSubject) +
             heapBytes(item.subject) + heapBytes(item.dataStatus) + heapBytes(item.updateData) +
             heapBytes(item.entitlementData);
    }
    case ItemContributionResponseMessage::messageType:
      return kAllocationOverhead + sizeof(ItemContributionResponseMessage) +
             heapBytes(static_cast<const ItemContributionResponseMessage&>(response).data);
    case DataDictionaryResponseMessage::messageType:
      return kAllocationOverhead + sizeof(DataDictionaryResponseMessage) +
             heapBytes(static_cast<const DataDictionaryResponseMessage&>(response).data);
    case ServiceStatusMessage::messageType:
      return kAllocationOverhead + sizeof(ServiceStatusMessage) +
             heapBytes(static_cast<const ServiceStatusMessage&>(response).serviceName);
    default:
      return kAllocationOverhead + sizeof(ConnectionAckMessage);
  }
}

bool Quor3Adapter::queueResponse(Message* response) {
  const size_t bound = responseQueueBound();
  if (_dropping && _responseQueue->bytesHeld() <= bound / 2) endDropping();
  const bool item = response->type == ItemSubscriptionResponseMessage::messageType;
  const bool state = response->type == ConnectionStatusMessage::messageType ||
                     response->type == ServiceStatusMessage::messageType ||
                     response->type == SourceTableMessage::messageType;
  // Answers to Java's own requests always go.
  if (!item && !state) {
    _responseQueue->enqueue(response);
    return true;
  }
  // Only a state that replaces nothing held waits for Java: a replacement
  // adds at most its growth over the one it replaces, one per publisher and
  // kind, however large what is held already is.
  if (state && _dropping && _heldStateBytes != 0 && !replacesHeldState(*response) &&
      _heldStateBytes + responseFootprint(*response) > bound)
    awaitJava(bound);
  const size_t queued = _responseQueue->bytesHeld();
  // A response alone in the queue is never dropped, however large.
  if (!_dropping && queued != 0 && queued + responseFootprint(*response) > bound) startDropping(bound);
  if (!_dropping) {
    _responseQueue->enqueue(response);
    return true;
  }
  if (state) {
    holdState(response);
    return true;
  }
  auto* update = static_cast<ItemSubscriptionResponseMessage*>(response);
  const ItemKey key(update->connectionHandle, update->requestHandle);
  if (kindOf(update->msgType, update->msgStatus) != Kind::update) {
    hold(key, update);
    return true;
  }
  markStale(key, *update);
  Message::destroy(update);
  return false;
}

void Quor3Adapter::startDropping(size_t bound) {
  _dropping = true;
  Logger::log(_name, Logger::warning,
              "Quor3Adapter: the response queue holds more than " + std::to_string(bound) +
                  " bytes: item responses are dropped until Java has taken half of it");
  if (_drainCheck == nullptr) _drainCheck = new util::Quor3TimerEvent(*this);
  _drainCheck->schedule(kDrainCheckMs);
}

Quor3Adapter::StateKey Quor3Adapter::stateKeyOf(const Message& response) {
  if (response.type == SourceTableMessage::messageType)
    return StateKey{response.connectionHandle, response.type,
                    static_cast<const SourceTableMessage&>(response).publisherId, std::string()};
  if (response.type == ServiceStatusMessage::messageType) {
    const auto& status = static_cast<const ServiceStatusMessage&>(response);
    return StateKey{response.connectionHandle, response.type, status.status, status.serviceName};
  }
  return StateKey{response.connectionHandle, 0, 0, std::string()};
}

bool Quor3Adapter::replacesHeldState(const Message& response) const {
  const StateKey key = stateKeyOf(response);
  return key.type != 0 && _heldState.find(key) != _heldState.end();
}

void Quor3Adapter::awaitJava(size_t bound) {
  // Nothing held can be replaced by this one, and holding it would take
  // what is held past the bound: the bus thread stops here, so the bus is
  // not read, until Java has taken the queue down to half the bound; then
  // what was held goes to Java and this one is queued after it. A shutdown
  // ends the wait (what comes then is held, as before).
  void (*test)() = busNotReadForTest.load(std::memory_order_acquire);
  if (_mainLoop == nullptr && test == nullptr) return;  // a test's own loop: nothing would wake it
  Logger::log(_name, Logger::warning,
              "Quor3Adapter: the held connection and service states reach " + std::to_string(bound) +
                  " bytes: the bus is not read until Java has taken half of the response queue");
  // What waits for a full batch goes now: the flush timer runs on this
  // thread, and Java must be able to take all that is queued.
  _responseQueue->writeNextBatchAndNotify();
  while (_responseQueue->bytesHeld() > bound / 2) {
    if (_mainLoop != nullptr && _mainLoop->isShutdownRequested()) return;
    if (test != nullptr)
      test();
    else
      ulv::support::Thread::Sleep(kDrainCheckMs);
  }
  endDropping();
}

void Quor3Adapter::holdState(Message* response) {
  // A connection's or service's state (a status or a service list) goes
  // after the item responses held back before it, as it came: an item's
  // earlier image must not reach Java after its service was told down,
  // nor a service list overtake a status held before it. A publisher's
  // service list is whole: a later one replaces its held earlier one. Of a
  // service's statuses the last up and the last down are held, so Java
  // still hears that it went down and where it stands now. A connection
  // status is never replaced.
  const StateKey key = stateKeyOf(*response);
  if (key.type != 0) {
    const auto earlier = _heldState.find(key);
    if (earlier != _heldState.end()) {
      _heldStateBytes -= responseFootprint(*earlier->second->message);
      Message::destroy(earlier->second->message);
      _held.erase(earlier->second);
      _heldState.erase(earlier);
    }
  }
  _heldStateBytes += responseFootprint(*response);
  _held.push_back(Held{ItemKey(response->connectionHandle, kNotAnItem), response});
  if (key.type != 0) _heldState.emplace(key, std::prev(_held.end()));
}

void Quor3Adapter::markStale(const ItemKey& key, const ItemSubscriptionResponseMessage& latest) {
  ++_dropped;
  setStale(key, latest);
}

void Quor3Adapter::setStale(const ItemKey& key, const ItemSubscriptionResponseMessage& latest) {
  auto stale = _staleItems.find(key);
  if (stale == _staleItems.end()) {
    _staleItems.emplace(key, Stale{latest.closureHandle, latest.itemSubject, latest.subject});
  } else {
    stale->second.subject = latest.subject;
  }
  tellStale(key, latest.itemSubject);
}

void Quor3Adapter::tellStale(const ItemKey& key, const std::string& itemSubject) {
  if (!_staleTold.insert(key).second) return;
  // The log names the first items of a dropping; their notices name every
  // item to Java, and the count of all comes when the dropping ends.
  if (_staleTold.size() <= kMaxStaleLines)
    Logger::log(_name, Logger::warning,
                "Quor3Adapter: a response of " + itemSubject + " (request handle " + std::to_string(key.second) +
                    ") was dropped: the item is stale until its next image");
  else if (_staleTold.size() == kMaxStaleLines + 1)
    Logger::log(_name, Logger::warning,
                "Quor3Adapter: responses of more items were dropped; they are counted when the dropping ends");
}

void Quor3Adapter::hold(const ItemKey& key, ItemSubscriptionResponseMessage* response) {
  const Kind kind = kindOf(response->msgType, response->msgStatus);
  std::vector<std::list<Held>::iterator>& mine = _heldOf[key];
  if (kind == Kind::image || kind == Kind::status) {
    // The item's last held responses that this one makes old, newest first;
    // the walk stops at the first that it does not replace.
    while (!mine.empty()) {
      const auto at = mine.back();
      const Kind earlier = kindOf(at->item()->msgType, at->item()->msgStatus);
      if (earlier != Kind::status && !(kind == Kind::image && earlier == Kind::image)) break;
      // An update with a record status carries changes that a later status
      // does not: the item lost them, as if the update had been dropped.
      if (kind == Kind::status && isUpdateType(at->item()->msgType) && at->item()->updateData.size() > 0)
        markStale(key, *response);
      Message::destroy(at->message);
      _held.erase(at);
      mine.pop_back();
    }
  }
  if (mine.size() >= kMaxHeldPerItem || heldBytes(mine) + responseFootprint(*response) > responseQueueBound() / 4)
    squeezeHeld(key, mine, *response);
  if (kind == Kind::image || kind == Kind::snapshot || kind == Kind::ending) _staleItems.erase(key);
  _held.push_back(Held{key, response});
  mine.push_back(std::prev(_held.end()));
}

size_t Quor3Adapter::heldBytes(const std::vector<std::list<Held>::iterator>& mine) {
  size_t bytes = 0;
  for (const auto& at : mine) bytes += responseFootprint(*at->message);
  return bytes;
}

void Quor3Adapter::squeezeHeld(const ItemKey& key, std::vector<std::list<Held>::iterator>& mine,
                               const ItemSubscriptionResponseMessage& next) {
  // The item's publisher sends, during a dropping, more than is held for
  // one item (responses no later one replaces, such as renames or
  // re-initialisations): of what is held for it only the last image, the
  // last snapshot and the last closing, drop or delete stay; the rest goes
  // and the item is told stale when the dropping ends, unless one of those
  // kept after the last response that went, or what comes later, makes it
  // whole.
  std::list<Held>::iterator lastOf[3];
  bool seen[3] = {false, false, false};
  for (const auto& at : mine) {
    const Kind kind = kindOf(at->item()->msgType, at->item()->msgStatus);
    const int slot = kind == Kind::image ? 0 : kind == Kind::snapshot ? 1 : kind == Kind::ending ? 2 : -1;
    if (slot < 0) continue;
    lastOf[slot] = at;
    seen[slot] = true;
  }
  std::vector<std::list<Held>::iterator> kept;
  // Only what is lost after the last image, snapshot or ending that Java
  // still gets leaves the item lacking data: those make it whole or gone.
  bool lostAfterWhole = false;
  size_t lost = 0;
  for (const auto& at : mine) {
    bool keep = false;
    for (int slot = 0; slot < 3; ++slot) keep = keep || (seen[slot] && lastOf[slot] == at);
    if (keep) {
      kept.push_back(at);
      lostAfterWhole = false;
      continue;
    }
    lostAfterWhole = true;
    ++lost;
    Message::destroy(at->message);
    _held.erase(at);
  }
  mine.swap(kept);
  _dropped += lost;
  if (lostAfterWhole) setStale(key, next);
}

void Quor3Adapter::endDropping() {
  _dropping = false;
  if (_drainCheck != nullptr) _drainCheck->cancel();
  Logger::log(_name, Logger::warning,
              "Quor3Adapter: the response queue takes item responses again; " + std::to_string(_dropped) +
                  " were dropped, " + std::to_string(_staleItems.size()) + " items are stale until their next image");
  _dropped = 0;
  _staleTold.clear();
  std::list<Held> held;
  held.swap(_held);
  _heldOf.clear();
  _heldState.clear();
  _heldStateBytes = 0;
  for (Held& h : held) _responseQueue->enqueue(h.message);
  std::map<ItemKey, Stale> stale;
  stale.swap(_staleItems);
  for (auto& entry : stale) {
    auto* notice = create<ItemSubscriptionResponseMessage>();
    notice->connectionHandle = entry.first.first;
    notice->requestHandle = entry.first.second;
    notice->closureHandle = entry.second.closureHandle;
    notice->msgType = MOX_MSG_STATUS;
    notice->msgStatus = STATUS_STALE_VALUE;
    notice->itemSubject = std::move(entry.second.itemSubject);
    notice->subject = std::move(entry.second.subject);
    _responseQueue->enqueue(notice);
  }
  // Java hears of it at once, not at the next flush.
  _responseQueue->writeNextBatchAndNotify();
}

void Quor3Adapter::processTimerEvent(util::TimerEvent*) {
  if (!_dropping) return;
  if (_responseQueue->bytesHeld() <= responseQueueBound() / 2) {
    endDropping();
    return;
  }
  _drainCheck->schedule(kDrainCheckMs);
}

void Quor3Adapter::forgetItem(const ItemKey& key) {
  // Only the item's own entries are visited: Java closing thousands of
  // items during a dropping does not walk what the others hold each time.
  const auto mine = _heldOf.find(key);
  if (mine != _heldOf.end()) {
    for (const auto& at : mine->second) {
      Message::destroy(at->message);
      _held.erase(at);
    }
    _heldOf.erase(mine);
  }
  _staleItems.erase(key);
}

template <class Match>
void Quor3Adapter::forgetItems(Match match) {
  for (auto at = _held.begin(); at != _held.end();) {
    if (!match(at->key)) {
      ++at;
      continue;
    }
    if (at->key.second == kNotAnItem) _heldStateBytes -= responseFootprint(*at->message);
    Message::destroy(at->message);
    at = _held.erase(at);
  }
  for (auto at = _heldOf.begin(); at != _heldOf.end();) at = match(at->first) ? _heldOf.erase(at) : std::next(at);
  for (auto at = _heldState.begin(); at != _heldState.end();)
    at = match(ItemKey(at->first.connection, kNotAnItem)) ? _heldState.erase(at) : std::next(at);
  for (auto at = _staleItems.begin(); at != _staleItems.end();)
    at = match(at->first) ? _staleItems.erase(at) : std::next(at);
}

void Quor3Adapter::initialize(long timeoutMs) {
  util::ConfigDb& config = util::Config::configDb();
  const bool optimize = config.boolVal(_name.c_str(), "optimizeSocketNotification", "true");
  auto* socketNotifier = new util::SocketQueueClientNotifier(optimize);
  const int sendResponseBatchSize = config.intVal(_name.c_str(), "sendResponseBatchSize", "10");
  const int receiveBatchSize = config.intVal(_name.c_str(), "receiveBatchSize", "10");
  const int flushTimerInterval = config.intVal(_name.c_str(), "flushTimerInterval", "50");
  _requestQueue = new MessageQueue(1, receiveBatchSize, flushTimerInterval, socketNotifier, new util::DummyTimer);
  _responseQueue = new MessageQueue(sendResponseBatchSize, receiveBatchSize, flushTimerInterval,
                                    new util::CondVarQueueClientNotifier, new util::Quor3Timer);
  _responseQueue->countBytes(&responseFootprint);
  _mainLoop = new RyxMainLoop(*this, socketNotifier->readDescriptor());
  if (!_mainLoop->ok() || !_mainLoop->waitOnInitialized(timeoutMs)) {
    _mainLoop->notifyShutdownRequest();
    throw quor3jni_error("Quor3Adapter::initialize(): ryxMainLoop thread timed out (timeout = " +
                         std::to_string(timeoutMs) + ")");
  }
  Logger::log(_name, Logger::information, "Quor3Adapter initialized");
}

void Quor3Adapter::stopBusThread() {
  if (_mainLoop == nullptr || _busThreadStopped) return;
  _busThreadStopped = true;
  _mainLoop->notifyShutdownRequest();
  if (_mainLoop->ok()) {
    // Only wakes the bus thread; it sees the flag and leaves its loop.
    _requestQueue->enqueue(create<ConnectionTerminationRequestMessage>());
    _mainLoop->join();
  }
}

Quor3Adapter::~Quor3Adapter() {
  if (_mainLoop != nullptr) {
    stopBusThread();
    delete _mainLoop;
  }
  // Left only when no bus thread ran cleanup.
  for (Held& h : _held) Message::destroy(h.message);
  _held.clear();
  _heldOf.clear();
  _heldState.clear();
  _heldStateBytes = 0;
  delete _drainCheck;
  delete _requestQueue;
  delete _responseQueue;
  if (_mainLoop != nullptr) Logger::log(_name, Logger::information, "Quor3Adapter destroyed");
  // Connections of a thread that never ran (a test's own loop deletes its own).
  for (Quor3Connection* c : _connections) delete c;
}

uint32_t Quor3Adapter::put(Message* request) {
  uint32_t handle;
  do {
    handle = _nextRequestHandleSequenceNumber.fetch_add(1, std::memory_order_relaxed) + 1;
  } while (handle == 0);
  request->requestHandle = static_cast<int32_t>(handle);
  _requestQueue->enqueue(request);
  return handle;
}

void Quor3Adapter::dispatchRequests() {
  int handled = 0;
  for (int pass = 1;; ++pass) {
    if (!_requestQueue->hasMessages()) break;
    if (pass > _maxRequestsPerIteration) break;
    if (_mainLoop != nullptr && _mainLoop->isShutdownRequested()) break;
    Message* request = _requestQueue->dequeue();
    if (request == nullptr) break;
    switch (request->type) {
      case ConnectionRequestMessage::messageType:
        processConnectionRequest(static_cast<ConnectionRequestMessage*>(request));
        break;
      case ConnectionTerminationRequestMessage::messageType:
        processConnectionTerminationRequest(static_cast<ConnectionTerminationRequestMessage*>(request));
        break;
      case ItemSubscriptionRequestMessage::messageType:
      case ItemCloseRequestMessage::messageType:
      case ItemPublicationRequestMessage::messageType:
      case ItemContributionRequestMessage::messageType:
      case DataDictionaryRequestMessage::messageType: {
        Quor3Connection* connection = findConnectionByHandle(static_cast<uint32_t>(request->connectionHandle));
        if (connection == nullptr) {
          RequestNakMessage* nak = create<RequestNakMessage>();
          nak->connectionHandle = request->connectionHandle;
          nak->requestHandle = request->requestHandle;
          nak->closureHandle = request->closureHandle;
          nak->requestType = request->type;
          nak->text = "Invalid connection specified on request";
          queueResponse(nak);
        } else if (request->type == ItemSubscriptionRequestMessage::messageType) {
          connection->processItemSubscriptionRequest(static_cast<ItemSubscriptionRequestMessage*>(request));
        } else if (request->type == ItemCloseRequestMessage::messageType) {
          auto* close = static_cast<ItemCloseRequestMessage*>(request);
          // Java has let the item go: what was held back for it goes too.
          const ItemKey closed(close->connectionHandle, close->itemRequestHandle);
          forgetItem(closed);
          connection->processItemCloseRequest(close);
        } else if (request->type == ItemPublicationRequestMessage::messageType) {
          connection->processItemPublicationRequest(static_cast<ItemPublicationRequestMessage*>(request));
        } else if (request->type == ItemContributionRequestMessage::messageType) {
          connection->processItemContributionRequest(static_cast<ItemContributionRequestMessage*>(request));
        } else {
          connection->processDataDictionaryRequest(static_cast<DataDictionaryRequestMessage*>(request));
        }
        break;
      }
      default:
        QUOR3JNI_FAILURE("Quor3Adapter::dispatchRequest(): Unexpected message type received");
    }
    Message::destroy(request);
    ++handled;
  }
  if (void (*observer)(int) = dispatchedForTest.load(std::memory_order_acquire)) observer(handled);
}

Quor3Connection* Quor3Adapter::findConnectionByHandle(uint32_t handle) const {
  for (Quor3Connection* c : _connections)
    if (c->connectionHandle() == handle) return c;
  return nullptr;
}

void Quor3Adapter::processConnectionRequest(ConnectionRequestMessage* request) {
  Logger::log(_name, Logger::information, "Quor3Adapter::processConnectionRequest()");
  std::string connectionName = request->instance.empty() ? _name : std::string(request->instance);
  Quor3Connection* connection = nullptr;
  switch (_connectionMode) {
    case normalMode:
      connection = new Quor3LiveConnection(connectionName, *this);
      break;
    case recordMode:
      connection = new Quor3RecorderConnection(connectionName, *this);
      break;
    case playbackMode:
      connection = new Quor3PlaybackConnection(connectionName, *this);
      break;
    default:
      Logger::log(_name, Logger::error, "processConnectionRequest(): invalid connectionMode.");
      return;
  }
  try {
    connection->connect(request);
    _connections.push_back(connection);
  } catch (const quor3jni_error& e) {
    RequestNakMessage* nak = create<RequestNakMessage>();
    nak->connectionHandle = request->connectionHandle;
    nak->requestHandle = request->requestHandle;
    nak->closureHandle = request->closureHandle;
    nak->requestType = ConnectionRequestMessage::messageType;
    nak->text = e.what();
    // Queued while the failed connection still holds the response queue at
    // single sends, so the refusal goes out at once; its destructor then
    // puts batching back and ends whatever it had opened.
    queueResponse(nak);
    delete connection;
  }
}

void Quor3Adapter::processConnectionTerminationRequest(ConnectionTerminationRequestMessage* request) {
  Logger::log(_name, Logger::information, "Quor3Adapter::processConnectionTerminationRequest()");
  for (auto it = _connections.begin(); it != _connections.end(); ++it) {
    if ((*it)->connectionHandle() == static_cast<uint32_t>(request->connectionHandle)) {
      Quor3Connection* connection = *it;
      _connections.erase(it);
      delete connection;
      const int32_t ended = request->connectionHandle;
      forgetItems([ended](const ItemKey& key) { return key.first == ended; });
      return;
    }
  }
  Logger::log(_name, Logger::warning, "Quor3Adapter::processConnectionTerminationRequest(): invalid connection");
}

void Quor3Adapter::cleanup() {
  for (Quor3Connection* c : _connections) delete c;
  _connections.clear();
  if (_dropping) endDropping();
  delete _drainCheck;
  _drainCheck = nullptr;
}

}  // namespace quor3jni
