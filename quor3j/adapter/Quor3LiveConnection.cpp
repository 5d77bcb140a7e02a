/*
 * Runs a connection against the bus: opening sessions, putting one service table over them, and
 * turning Java's requests into calls on that table. Results return through static callbacks, which
 * find their way back by the closure given with the call: the item for a subscription, the
 * connection for service lists and quality events, the request handle for a contribution. Each
 * result becomes a message on the response queue. Requests are refused until connect has finished,
 * and contributions waiting for an acknowledgement sit in a process-wide map that is touched only
 * under its mutex.
 */
#include "adapter/Quor3LiveConnection.h"

#include <strings.h>

#include <cstdint>

#include "adapter/Quor3DictionaryClient.h"
#include "busclient/ryx_client.h"
#include "jni_layer/RecyclablePool.h"
#include "mox/quor3/MoxQuor3.h"
#include "support/ProblemReport.h"
#include "util/Config.h"
#include "util/Logger.h"

namespace quor3jni {

using util::Config;
using util::Logger;
using util::RyxConnectionStatusHelper;

// A reference to a heap object has no destructor to run at exit, which is how the map and its
// mutex outlive static destruction.
std::map<uint32_t, ContribCallbackStruct*>& _contribResponseMap = *new std::map<uint32_t, ContribCallbackStruct*>;
ulv::support::Mutex& _contribMutex = *new ulv::support::Mutex;

namespace {

// The closing parenthesis matches one that the caller has already written: service 7500, network
// eth0 and daemon tcp:7500 give "7500,eth0,tcp:7500)", which follows "RYX session@(".
std::string channelText(const std::string& service, const std::string& network, const std::string& daemon) {
  return service + "," + network + "," + daemon + ")";
}

// Ignores case, so "ETH0" and "eth0" count as the same network; two empty texts are also equal.
bool sameText(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// Holds the registry's mutex for a scope, so that early returns and exceptions release it too. It
// cannot be copied, because a copy would unlock the mutex a second time.
class ContribLock {
 public:
  ContribLock() { _contribMutex.lock(); }
  ~ContribLock() { _contribMutex.unlock(); }
  ContribLock(const ContribLock&) = delete;
  ContribLock& operator=(const ContribLock&) = delete;
};

// The closure carries the handle's value, not the address of a record. A late or repeated
// acknowledgement therefore fails its lookup in the map instead of reaching a record that has been
// deleted.
void* handleAsClosure(uint32_t requestHandle) { return reinterpret_cast<void*>(static_cast<uintptr_t>(requestHandle)); }

}  // namespace

Quor3LiveConnection::Quor3LiveConnection(std::string& name, Quor3Adapter& adapter)
    : Quor3Connection(name, adapter) {}

Quor3LiveConnection::~Quor3LiveConnection() {
  closeAllItems();
  // The watchers were made on the service table's transports, so they end here, while the table
  // still exists; the base destructor ends the table afterwards.
  delete _sessionWatcher;
  delete _updateSessionWatcher;
  delete _publishSessionWatcher;
  _sessionWatcher = _updateSessionWatcher = _publishSessionWatcher = nullptr;
  {
    // Acknowledgements that still come must not reach a deleted connection.
    ContribLock lock;
    // The map is shared with other connections, so only records pointing to this one go. erase
    // returns the following entry, which keeps the loop valid after a removal.
    for (auto it = _contribResponseMap.begin(); it != _contribResponseMap.end();) {
      if (it->second->connection == this) {
        delete it->second;
        it = _contribResponseMap.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (_connectFailed) {
    // The refusal of the connection request has been queued by now; later
    // responses are batched again.
    Quor3Adapter::MessageQueue& responses = _adapter.responseQueue();
    responses._sendBatchSize = responses._defaultSendBatchSize;
  }
}

void Quor3LiveConnection::connect(ConnectionRequestMessage* request) {
  try {
    doConnect(request);
  } catch (const quor3jni_error&) {
    // The exception left doConnect before it could restore the batch size, which is still 1. This
    // flag tells the destructor to restore it.
    _connectFailed = true;
    throw;
  }
}

// Works in a fixed order: sessions, table properties, subscriber start, publisher and contributor
// start, watchers, acknowledgement. A throw at any step means that no acknowledgement is queued.
// Sessions still held in their members at that point are left for the base destructor.
void Quor3LiveConnection::doConnect(ConnectionRequestMessage* request) {
  _closureHandle = request->closureHandle;
  _connectionHandle = static_cast<uint32_t>(request->requestHandle);
  Quor3Adapter::MessageQueue& responses = _adapter.responseQueue();
  // Responses go out one at a time while connecting; the default size returns just before the
  // acknowledgement is queued.
  responses._sendBatchSize = 1;
  void* context = _adapter.ryxevmContext();

  // The mode goes to the service, quality and dictionary channels alike: 1 when there is a
  // subscribe session, 2 when the publish session is the only one.
  int channelMode = 1;
  // One filled field is enough. With service "7500" and the other two empty, a subscribe session
  // is opened and the empty texts are passed on as they are.
  const bool hasSubscribe = !request->subscribeService.empty() || !request->subscribeNetwork.empty() ||
                            !request->subscribeDaemon.empty();
  if (hasSubscribe) {
    const ryx_Error e = ryx_InitSession(&_subscribeSession, context, request->subscribeService.c_str(),
                                        request->subscribeNetwork.c_str(), request->subscribeDaemon.c_str());
    if (e != 0) {
      // The error text is made from the session variable, so it has to be built before that
      // variable is cleared.
      const std::string text = std::string("ryx_InitSession() failed; ryxErr = ") + ryx_ErrorText(_subscribeSession, e);
      _subscribeSession = nullptr;
      throw quor3jni_error(text);
    }
  } else if (!request->usePublishSession) {
    throw quor3jni_error("Either subscribe channel or publish channel must be set.");
  } else {
    channelMode = 2;
  }

  if (request->usePublishSession) {
    const ryx_Error e = ryx_InitSession(&_publishSession, context, request->publishService.c_str(),
                                        request->publishNetwork.c_str(), request->publishDaemon.c_str());
    if (e != 0) {
      const std::string text =
          std::string("ryx_InitSession() for publish session failed; ryxErr = ") + ryx_ErrorText(_publishSession, e);
      // Cleared so that nothing later takes the failed session for an open one. A subscribe
      // session opened above stays in its member.
      _publishSession = nullptr;
      throw quor3jni_error(text);
    }
  }

  _serviceTable = new MoxDummyEx(0);
  const int pingInterval = Config::configDb().intVal(_name.c_str(), "pingInterval", "10000");
  const int missedPings = Config::configDb().intVal(_name.c_str(), "missedPings", "3");
  // Takes pairs of property and value up to the closing 0, and runs before the table is started so
  // that the callbacks are in place for its first events. The default pingInterval of 10000 is
  // divided by 1000 and goes in as 10.0. The contribution callback gets no data pointer here,
  // because its closure comes with each contribution.
  _serviceTable->SetProperty(MOX_PROPERTY_SERVICE_CHANNEL, channelMode, MOX_PROPERTY_DQA_CHANNEL, channelMode,
                             MOX_PROPERTY_DICT_CHANNEL, channelMode, MOX_PROPERTY_DQA_EARLY_REQUEST, 1,
                             MOX_PROPERTY_CONTRIB_CALLBACK, &QUOR3_ContribAckCallback,
                             MOX_PROPERTY_SERVICE_CALLBACK, &QUOR3_ServiceTableCallback,
                             MOX_PROPERTY_SERVICE_CALLBACK_DATA, this, MOX_PROPERTY_SERVICE_TIMEOUT,
                             _serviceListRetryInterval, MOX_PROPERTY_DQA_CALLBACK, &QUOR3_DQACallback,
                             MOX_PROPERTY_DQA_CALLBACK_DATA, this, MOX_PROPERTY_DQA_HB_INTERVAL,
                             static_cast<double>(static_cast<float>(pingInterval) / 1000.0f),
                             MOX_PROPERTY_DQA_MISSED_BEATS, missedPings, MOX_PROPERTY_DQA_ACTIVE_SUPPORT, 1, 0);

  if (_subscribeSession != nullptr) {
    if (request->separateUpdateSession) {
      // A second session is opened only if the service or the network differs; the daemon is not
      // compared. When both match, _updateSession stays null and the table is started with the
      // subscribe session alone.
      if (!sameText(request->updateService, request->subscribeService) ||
          !sameText(request->updateNetwork, request->subscribeNetwork)) {
        const ryx_Error e = ryx_InitSession(&_updateSession, context, request->updateService.c_str(),
                                            request->updateNetwork.c_str(), request->updateDaemon.c_str());
        if (e != 0) {
          const std::string text =
              std::string("ryx_InitSession() for update session failed; ryxErr = ") + ryx_ErrorText(_updateSession, e);
          _updateSession = nullptr;
          throw quor3jni_error(text);
        }
      } else {
        log(Logger::warning, "  service " + request->subscribeService + " and network " + request->subscribeNetwork +
                                 " are the same for separate update connections\n  Only one update connection is used.");
      }
    }
    // The second argument is null unless a separate update session was opened above.
    if (_serviceTable->StartDummyExS(_subscribeSession, _updateSession).code != 0) {
      // The text is read out of the table's lastError, so it must be complete before the table is
      // deleted.
      const std::string text =
          std::string("ActivateSubscriber() failed. Error = ") + _serviceTable->lastError.Print(nullptr, 0);
      // The table's transports wrap the sessions: end the table first.
      delete _serviceTable;
      _serviceTable = nullptr;
      ryx_Term(_subscribeSession);
      if (_updateSession != nullptr) ryx_Term(_updateSession);
      // Both sessions have just been ended; clearing the members keeps the base destructor from
      // ending them again.
      _subscribeSession = _updateSession = nullptr;
      throw quor3jni_error(text);
    }
  }

  // Publications and contributions use the publish session if one was requested and otherwise
  // share the subscribe session. One of the two is open by now, since a request with neither has
  // already thrown.
  ryx_Session s = request->usePublishSession ? _publishSession : _subscribeSession;
  _serviceTable->StartDummyExP(s);
  _serviceTable->StartDummyExC(s);

  if (_subscribeSession != nullptr) {
    _subscribeDescription = "RYX session@(" + channelText(request->subscribeService, request->subscribeNetwork,
                                                          request->subscribeDaemon);
    // The last argument is false for the first watcher a connection makes and true for those after
    // it. The publish watcher below therefore gets true only if there is a subscribe session as
    // well.
    _sessionWatcher = new RyxConnectionStatusHelper(_name, this, _serviceTable->GetDummyExSConn(),
                                                    _subscribeDescription, false);
    if (request->separateUpdateSession) {
      _updateDescription = "RYX update session@(" +
                           channelText(request->updateService, request->updateNetwork, request->updateDaemon);
      _updateSessionWatcher = new RyxConnectionStatusHelper(_name, this, _serviceTable->GetDummyExLConn(),
                                                            _updateDescription, true);
    }
  }
  if (request->usePublishSession) {
    _publishDescription = "RYX publish session@(" +
                          channelText(request->publishService, request->publishNetwork, request->publishDaemon);
    _publishSessionWatcher = new RyxConnectionStatusHelper(_name, this, _serviceTable->GetDummyExPConn(),
                                                           _publishDescription, _subscribeSession != nullptr);
  }

  responses._sendBatchSize = responses._defaultSendBatchSize;
  // Set only once the table and the watchers are in place, because the request handlers test it
  // before they use the table.
  _connected = true;
  // A session without a watcher leaves its part empty: a connection that only publishes logs "//"
  // and then the publish description.
  log(Logger::information, "Quor3Connection connected: " + _subscribeDescription + "/" + _updateDescription + "/" +
                               _publishDescription);
  queueResponse(createConnectionMessage<ConnectionAckMessage>());
}

// ---- items

void Quor3LiveConnection::processItemSubscriptionRequest(ItemSubscriptionRequestMessage* request) {
  if (!_connected) {
    queueResponse(buildRequestNakConnectionDown(request));
    return;
  }
  // Passing true adds the rename option to the subscription, with the value 0.
  subscribe(request, true);
}

Quor3Item* Quor3LiveConnection::subscribe(ItemSubscriptionRequestMessage* request, bool nodeOption) {
  // The item is made before the call because the table writes the subscription handle into it and
  // receives it as the closure of every callback. The subject passed on is the item's own copy,
  // which lives as long as the item does.
  auto* item = new Quor3Item(static_cast<uint32_t>(request->requestHandle), request->closureHandle, request->subject,
                             nullptr, this);
  const int requestType = request->snapshot ? 1 : 0;
  const int timeout = static_cast<int>(request->timeout);
  // The two calls differ only in MOX_PROPERTY_FOLLOW_RENAME. Of the two zeros at the end of the
  // first call, one is that option's value and the other closes the list.
  const MoxErr e =
      nodeOption ? _serviceTable->Subscribe(&item->subscriptionHandle, item->subject.c_str(), &QUOR3_SubCallback, item,
                                            MOX_PROPERTY_REQUEST_TYPE, requestType, MOX_PROPERTY_FIRST_DATA_TIMEOUT,
                                            timeout, MOX_PROPERTY_FOLLOW_RENAME, 0, 0)
                 : _serviceTable->Subscribe(&item->subscriptionHandle, item->subject.c_str(), &QUOR3_SubCallback, item,
                                            MOX_PROPERTY_REQUEST_TYPE, requestType, MOX_PROPERTY_FIRST_DATA_TIMEOUT,
                                            timeout, 0);
  if (_traceItemMessages)
    log(Logger::detail, "processItemSubscriptionRequest(): subscribed to " + item->subject +
                            ", subHandle = " + pointerText(item->subscriptionHandle));
  if (e.code != 0) {
    log(Logger::error, "Subscription to " + item->subject + " failed");
    // The item has not been entered in _items yet, so nothing else would release it.
    delete item;
    queueResponse(buildRequestNak(request, std::string("Subscription failed: ") +
                                               _serviceTable->lastError.Print(nullptr, 0)));
    return nullptr;
  }
  // Request handles must be unique among the connection's open items: insert does not replace an
  // entry, and p.second is false for a handle that is already there.
  const auto p = _items.insert({item->requestHandle, item});
  QUOR3JNI_VERIFY( p.second );
  return item;
}

void Quor3LiveConnection::processItemCallback(MoxQuor3SubHandle* handle, MoxQuor3SubUpdate* update) {
  queueResponse(buildItemResponse(handle, update));
}

// Finds the item through the handle's closure and takes the request and closure handles from it,
// so Java can match the response to its request. The message carries two subjects: itemSubject as
// requested and subject as the update names it. A null subject or data status becomes an empty
// text.
ItemSubscriptionResponseMessage* Quor3LiveConnection::buildItemResponse(MoxQuor3SubHandle* handle,
                                                                        MoxQuor3SubUpdate* update) {
  auto* item = static_cast<Quor3Item*>(handle->ClosureData());
  const char* subject = update->Subject();
  if (_traceItemMessages)
    log(Logger::detail, std::string("processItemCallback(): subject = ") + (subject ? subject : "") +
                            ", msgType = " + update->MsgTypeStr() + ", recStatus = " + update->MsgStatusStr() +
                            ", size = " + std::to_string(update->DataSize()));
  auto* m = create<ItemSubscriptionResponseMessage>();
  m->connectionHandle = static_cast<int32_t>(_connectionHandle);
  m->requestHandle = static_cast<int32_t>(item->requestHandle);
  m->closureHandle = item->closureHandle;
  m->msgType = update->MsgType();
  m->msgStatus = update->MsgStatus();
  m->itemSubject = item->subject;
  m->subject = subject ? subject : "";
  const char* dataStatus = update->DataStatusStr();
  m->dataStatus = dataStatus ? dataStatus : "";
  m->updateData.setFrom(static_cast<const unsigned char*>(update->UpdateData()),
                        static_cast<int32_t>(update->DataSize()), static_cast<int32_t>(update->DataSize()));
  m->entitlementData.setFrom(static_cast<const unsigned char*>(update->EntitlementData()),
                             static_cast<int32_t>(update->EntitlementDataSize()),
                             static_cast<int32_t>(update->EntitlementDataSize()));
  return m;
}

// The closure is the item that subscribe passed in. The call goes through the item's connection,
// so a derived connection's processItemCallback is the one that runs.
void Quor3LiveConnection::QUOR3_SubCallback(MoxQuor3SubHandle* handle, MoxQuor3SubUpdate* update) {
  auto* item = static_cast<Quor3Item*>(handle->ClosureData());
  item->connection->processItemCallback(handle, update);
}

// ---- publications and contributions

void Quor3LiveConnection::processItemPublicationRequest(ItemPublicationRequestMessage* request) {
  if (!_connected) {
    queueResponse(buildRequestNakConnectionDown(request));
    return;
  }
  if (_traceItemMessages)
    log(Logger::detail, "processItemPublicationRequest(): publishing to " + request->subject +
                            ", dataSize = " + std::to_string(request->data.size()));
  // The closure handle travels as a pointer-sized integer, and the property list ends with 0.
  const MoxErr e = _serviceTable->Publish(
      request->subject.c_str(), static_cast<_ticker_msg_t>(request->msgType),
      static_cast<_status_code>(request->msgStatus), request->data.c_buf(), static_cast<uint32_t>(request->data.size()),
      request->entitlementData.c_buf(), static_cast<uint32_t>(request->entitlementData.size()),
      reinterpret_cast<void*>(static_cast<intptr_t>(request->closureHandle)), MOX_PROPERTY_GROUP_ID,
      static_cast<int>(request->publishG), MOX_PROPERTY_ZUB_ID, static_cast<int>(request->publishU),
      MOX_PROPERTY_STATUS_TEXT, request->publishF.c_str(), 0);
  // Java hears about a publication only when it fails; success queues nothing here.
  if (e.code != 0)
    queueResponse(buildRequestNak(request, "Publish for " + request->subject + " failed: " +
                                               _serviceTable->lastError.Print(nullptr, 0)));
}

void Quor3LiveConnection::processItemContributionRequest(ItemContributionRequestMessage* request) {
  if (!_connected) {
    queueResponse(buildRequestNakConnectionDown(request));
    return;
  }
  if (_traceItemMessages)
    log(Logger::detail, "processItemContributionRequest(): contributing to " + request->subject +
                            ", dataSize = " + std::to_string(request->data.size()));
  const uint32_t handle = static_cast<uint32_t>(request->requestHandle);
  {
    // The record is entered before the contribution is sent, since the acknowledgement may arrive
    // before Contribute returns and would otherwise count as unexpected. The lock is released
    // before the call, so that the acknowledgement can take it.
    ContribLock lock;
    auto* record = new ContribCallbackStruct{this, handle, request->closureHandle};
    // The map spans all connections of the process, so a handle must be unique among every pending
    // contribution, not just this connection's.
    const auto p = _contribResponseMap.insert({handle, record});
    QUOR3JNI_VERIFY( p.second );
  }
  const MoxErr e = _serviceTable->Contribute(request->subject.c_str(), request->data.c_buf(),
                                             static_cast<uint32_t>(request->data.size()), handleAsClosure(handle));
  if (e.code != 0) {
    {
      // Never acknowledged: its record goes now.
      ContribLock lock;
      // The record is looked up again instead of being used through its pointer, because an
      // acknowledgement may have removed and deleted it in the meantime. The connection test
      // leaves another connection's record alone.
      auto found = _contribResponseMap.find(handle);
      if (found != _contribResponseMap.end() && found->second->connection == this) {
        delete found->second;
        _contribResponseMap.erase(found);
      }
    }
    queueResponse(buildRequestNak(request, std::string("Contribute") + " for " + request->subject + " failed: " +
                                               _serviceTable->lastError.Print(nullptr, 0)));
  }
}

void Quor3LiveConnection::QUOR3_ContribAckCallback(MoxQuor3SubUpdate* update, void* closure) {
  const uint32_t handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(closure));
  // Held until the response is queued and the record deleted. A connection being destroyed needs
  // the same lock to drop its records, so it waits and cannot disappear during processing.
  ContribLock lock;
  auto found = _contribResponseMap.find(handle);
  // Nothing is found after a first acknowledgement, after a refused contribution or after the
  // connection has gone. No connection is known in these cases, so the entry goes to the general
  // log.
  if (found == _contribResponseMap.end()) {
    const char* subject = update->Subject();
    Logger::log("quor3jni", Logger::warning,
                std::string("Received unexpected or duplicate contribution response for item ") +
                    (subject ? subject : ""));
    return;
  }
  ContribCallbackStruct* record = found->second;
  // Removed before it is processed, so a second acknowledgement of the same handle finds nothing.
  // From here on the record belongs to this function.
  _contribResponseMap.erase(found);
  // The downcast holds because records are entered by Quor3LiveConnection with its own address.
  static_cast<Quor3LiveConnection*>(record->connection)->processContributionCallback(update, record);
  delete record;
}

void Quor3LiveConnection::processContributionCallback(MoxQuor3SubUpdate* update, ContribCallbackStruct* record) {
  const char* subject = update->Subject();
  if (_traceItemMessages)
    log(Logger::detail, std::string("processContributionCallback(): subject = ") + (subject ? subject : ""));
  // The handles come from the record saved at request time, while the status and the data come
  // from the acknowledgement.
  auto* m = create<ItemContributionResponseMessage>();
  m->connectionHandle = static_cast<int32_t>(_connectionHandle);
  m->requestHandle = static_cast<int32_t>(record->requestHandle);
  m->closureHandle = record->closureHandle;
  m->msgStatus = update->MsgStatus();
  m->data.setFrom(static_cast<const unsigned char*>(update->UpdateData()), static_cast<int32_t>(update->DataSize()),
                  static_cast<int32_t>(update->DataSize()));
  queueResponse(m);
}

// ---- infrastructure

void Quor3LiveConnection::processDataDictionaryRequest(DataDictionaryRequestMessage* request) {
  if (!_connected) {
    queueResponse(buildRequestNakConnectionDown(request));
    return;
  }
  const unsigned requestHandle = static_cast<unsigned>(request->requestHandle);
  void* closure = reinterpret_cast<void*>(static_cast<intptr_t>(request->closureHandle));
  if (request->useQuor3Protocol) {
    log(Logger::information, "processDataDictionaryRequest() via QUOR3 protocol");
    // The client is not kept here: it deletes itself once it has answered, which may be before
    // start returns.
    Quor3DictClient::start(new Quor3DictClient(_name, this, requestHandle, closure), _serviceTable, request->dictType,
                           request->timeout);
  } else {
    log(Logger::information, "processDataDictionaryRequest() via RYX protocol");
    Quor3DictionaryClient::start(new Quor3DictionaryClient(_name, this, requestHandle, closure), _serviceTable,
                                 request->dictType, request->timeout);
  }
}

void Quor3LiveConnection::QUOR3_ServiceTableCallback(MoxQuor3ServiceList* list, void* closure) {
  // The closure is the address given to SetProperty as a Quor3LiveConnection, so it must be cast
  // back to exactly that type.
  static_cast<Quor3LiveConnection*>(closure)->processSourceTable(static_cast<int>(list->PublisherId()),
                                                                 static_cast<const unsigned char*>(list->Data()),
                                                                 static_cast<int>(list->DataSize()));
}

void Quor3LiveConnection::QUOR3_DQACallback(MoxQuor3SubUpdate* update, void* closure) {
  static_cast<Quor3LiveConnection*>(closure)->processDQACallback(update);
}

}  // namespace quor3jni
