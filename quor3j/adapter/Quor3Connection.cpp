/*
 * Keeps the state that the kinds of connection share and turns bus events into messages for Java.
 * Status callbacks log the event, build a message and put it on the adapter's response queue;
 * going up or down also switches the connected flag and the queue's send batch size. Open items
 * sit in a map by request handle until a close request, a forced down or the destructor
 * unsubscribes and deletes them. Map, flag and service table are used without a lock, so callers
 * must stay on the bus event-loop thread.
 */
#include "adapter/Quor3Connection.h"

#include <sstream>

#include "busclient/ryx_client.h"
#include "jni_layer/RecyclablePool.h"
#include "mox/quor3/MoxQuor3.h"
#include "util/Config.h"
#include "util/Logger.h"

namespace quor3jni {

using util::Config;
using util::Logger;

std::string pointerText(const void* pointer) {
  std::ostringstream text;
  text << pointer;
  return text.str();
}

Quor3Connection::Quor3Connection(std::string& name, Quor3Adapter& adapter)
    : _name(name),
      _adapter(adapter),
      _traceItemMessages(Config::configDb().boolVal(name.c_str(), "traceItemMessages", "false")),
      _serviceListRetryInterval(Config::configDb().intVal(name.c_str(), "serviceListRetryInterval", "5000")) {}

Quor3Connection::~Quor3Connection() {
  // Items go first, while the service table still exists: closeItem() returns early without a
  // table and would unsubscribe nothing.
  closeAllItems();
  // Java gets no answer for these.
  _dictionaryRequests.endAll();
  // Deleted after the dictionary requests have ended, because their handlers are given a service
  // table when they start.
  delete _serviceTable;
  if (_subscribeSession != nullptr) ryx_Term(_subscribeSession);
  if (_updateSession != nullptr) ryx_Term(_updateSession);
  if (_publishSession != nullptr) ryx_Term(_publishSession);
  _subscribeSession = _updateSession = _publishSession = nullptr;
  log(Logger::information, "Quor3Connection destroyed");
  _connected = false;
  _serviceTable = nullptr;
  for (auto& entry : _feedStatus) delete entry.second;
  _feedStatus.clear();
}

void Quor3Connection::log(int severity, const std::string& text) const {
  Logger::log(_name, static_cast<Logger::severity>(severity), text);
}

void Quor3Connection::queueResponse(Message* message) { _adapter.queueResponse(message); }

// ---- status

void Quor3Connection::processConnectionUp(const std::string& text) {
  log(Logger::information, "processConnectionUp(): " + text);
  _connected = true;
  Quor3Adapter::MessageQueue& responses = _adapter.responseQueue();
  // Undoes the batch size of 1 that processConnectionDown() sets.
  responses._sendBatchSize = responses._defaultSendBatchSize;
  queueResponse(buildConnectionStatusMessage(ConnectionStatusMessage::up, text));
  // The first up only raises the count from 0 to 1 and asks for nothing. After a down, the next up
  // makes it 2, and the service list is requested again.
  if (++_upCount > 1) retryServiceList();
}

// Open items stay in the map, unlike in processConnectionForceDown(), so they are still there when
// the connection comes back up.
void Quor3Connection::processConnectionDown(const std::string& text) {
  log(Logger::information, "processConnectionDown(): " + text);
  _connected = false;
  _adapter.responseQueue()._sendBatchSize = 1;
  queueResponse(buildConnectionStatusMessage(ConnectionStatusMessage::down, text));
}

// Reports a down and an up in a row while _connected, _upCount and the batch size stay as they
// are. The items are gone afterwards, so a later close request from Java for one of them finds no
// handle and is only logged.
void Quor3Connection::processConnectionForceDown(const std::string& text) {
  log(Logger::information, "processConnectionForceDown(): " + text);
  closeAllItems();
  queueResponse(buildConnectionStatusMessage(ConnectionStatusMessage::down, text));
  queueResponse(buildConnectionStatusMessage(ConnectionStatusMessage::up, ""));
  retryServiceList();
}

void Quor3Connection::processConnectionInfo(const std::string& text) {
  log(Logger::information, "processConnectionInfo(): " + text);
  queueResponse(buildConnectionStatusMessage(ConnectionStatusMessage::information, text));
}

void Quor3Connection::processServiceUp(std::string serviceName) {
  log(Logger::information, "processServiceUp(): " + serviceName);
  queueResponse(buildServiceStatusMessage(ServiceStatusMessage::up, serviceName));
}

void Quor3Connection::processServiceDown(std::string serviceName) {
  log(Logger::information, "processServiceDown(): " + serviceName);
  queueResponse(buildServiceStatusMessage(ServiceStatusMessage::down, serviceName));
}

void Quor3Connection::retryServiceList() {
  if (_serviceTable != nullptr) _serviceTable->RequestServiceTable();
}

// Copies the handles and the type code out of the request, so the refusal does not depend on the
// request living on. The caller owns the result until it is queued.
RequestNakMessage* Quor3Connection::buildRequestNak(const Message* request, const std::string& text) {
  auto* nak = create<RequestNakMessage>();
  nak->connectionHandle = request->connectionHandle;
  nak->requestHandle = request->requestHandle;
  nak->closureHandle = request->closureHandle;
  nak->requestType = request->type;
  nak->text = text;
  return nak;
}

ConnectionStatusMessage* Quor3Connection::buildConnectionStatusMessage(enum ConnectionStatusMessage::status status,
                                                                       const std::string& text) {
  auto* m = createConnectionMessage<ConnectionStatusMessage>();
  m->status = status;
  m->text = text;
  return m;
}

ServiceStatusMessage* Quor3Connection::buildServiceStatusMessage(enum ServiceStatusMessage::status status,
                                                                 const std::string& serviceName) {
  auto* m = createConnectionMessage<ServiceStatusMessage>();
  m->status = status;
  m->serviceName = serviceName;
  return m;
}

// The type code decides which class the request is cast to, so it must match the object's real
// class. A subscription to ABC gives "Subscribe for ABC failed: not connected"; a type not listed
// here keeps both placeholders and gives "<Unknown operation> for <subject> failed: not
// connected".
RequestNakMessage* Quor3Connection::buildRequestNakConnectionDown(Message* request) {
  std::string operation = "<Unknown operation>";
  std::string subject = "<subject>";
  switch (request->type) {
    case ItemSubscriptionRequestMessage::messageType:
      operation = "Subscribe";
      subject = static_cast<ItemSubscriptionRequestMessage*>(request)->subject;
      break;
    case ItemPublicationRequestMessage::messageType:
      operation = "Publish";
      subject = static_cast<ItemPublicationRequestMessage*>(request)->subject;
      break;
    case ItemContributionRequestMessage::messageType:
      operation = "Contribute";
      subject = static_cast<ItemContributionRequestMessage*>(request)->subject;
      break;
    case DataDictionaryRequestMessage::messageType:
      operation = "Dictionary Request";
      subject = "<dictionary>";
      break;
    default:
      break;
  }
  std::string text = operation + " for " + subject + " failed: not connected";
  if (_serviceTable != nullptr) text += _serviceTable->lastError.Print(nullptr, 0);
  return buildRequestNak(request, text);
}

// ---- items

void Quor3Connection::processItemCloseRequest(ItemCloseRequestMessage* request) {
  // The map's keys are unsigned, so the handle is converted once and used for both the lookup and
  // the log line.
  const uint32_t handle = static_cast<uint32_t>(request->itemRequestHandle);
  Quor3Item* item = removeItemByHandle(handle);
  if (item == nullptr) {
    log(Logger::information, "Quor3Connection::processItemCloseRequest(): invalid requestHandle: " +
                                 std::to_string(handle));
    return;
  }
  // The item is already off the map, so this method is its last owner. It must outlive
  // closeItem(), which passes the address of a handle inside it to Unsubscribe().
  closeItem(item);
  delete item;
}

// Takes the item off the map without unsubscribing it; ownership passes to the caller, who has to
// close and delete it.
Quor3Item* Quor3Connection::removeItemByHandle(unsigned requestHandle) {
  auto found = _items.find(requestHandle);
  if (found == _items.end()) return nullptr;
  Quor3Item* item = found->second;
  _items.erase(found);
  return item;
}

// Ends only the bus subscription: the item is neither deleted nor taken off the map. A failed
// Unsubscribe() is logged and not reported, so callers go on to delete the item either way.
void Quor3Connection::closeItem(Quor3Item* item) {
  if (_traceItemMessages)
    log(Logger::detail, "Unsubscribing from " + item->subject + ", subHandle = " + pointerText(item->subscriptionHandle));
  if (_serviceTable == nullptr) return;
  if (_serviceTable->Unsubscribe(&item->subscriptionHandle).code != 0) {
    log(Logger::warning,
        std::string("Quor3Connection::closeItem(): Unsubscribe() failed: ") + _serviceTable->lastError.Print(nullptr, 0));
  }
}

void Quor3Connection::closeAllItems() {
  for (auto& entry : _items) {
    closeItem(entry.second);
    delete entry.second;
  }
  // The entries are dropped together after the loop, since erasing inside it would invalidate the
  // iterator. Until this line the map holds pointers to deleted items, so nothing called in the
  // loop may look items up.
  _items.clear();
}

}  // namespace quor3jni
