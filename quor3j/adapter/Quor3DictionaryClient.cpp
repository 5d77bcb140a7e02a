/*
 * Carries one dictionary request from start to answer, either by bus request-reply or through the
 * service table. A static start() makes the handler, ties it to the client, enters both in the
 * connection's lists and sends the request. One of three callbacks then queues a response or a
 * refusal for Java and deletes the client, whose destructor takes both entries off the lists.
 * Clients must therefore be made with new, and the connection must outlive them.
 */
#include "adapter/Quor3DictionaryClient.h"

#include "adapter/DictionaryRequests.h"
#include "adapter/Quor3Connection.h"
#include "jni_layer/RecyclablePool.h"
#include "mox/quor3/MoxQuor3.h"
#include "util/Logger.h"

namespace quor3jni {

using util::Logger;

// The closure pointer carries a plain integer, not an address. Going through intptr_t and keeping
// the low 32 bits gives the number back: a closure made from 7 becomes 7 again.
ConnectionDictionaryClient::ConnectionDictionaryClient(std::string& name, Quor3Connection* connection,
                                                       unsigned requestHandle, void* closure)
    : _name(name),
      _connection(connection),
      _requestHandle(requestHandle),
      _closureHandle(static_cast<int32_t>(reinterpret_cast<intptr_t>(closure))) {}

void ConnectionDictionaryClient::log(const std::string& text) const { Logger::log(_name, Logger::information, text); }

// Goes straight to the adapter because the connection's own queueResponse() is protected.
void ConnectionDictionaryClient::queueResponse(Message* message) const {
  _connection->adapter().queueResponse(message);
}

DataDictionaryResponseMessage* ConnectionDictionaryClient::buildDictionaryResponse(
    const ulv::common::Buffer& data) const {
  auto* m = create<DataDictionaryResponseMessage>();
  m->connectionHandle = static_cast<int32_t>(_connection->connectionHandle());
  m->requestHandle = static_cast<int32_t>(_requestHandle);
  m->closureHandle = _closureHandle;
  m->data.setFrom(data.c_buf(), data.size(), data.size());
  return m;
}

// The type is only logged and does not travel in the response; Java matches the answer by its
// handles.
void ConnectionDictionaryClient::processDictionary(int type, ulv::common::Buffer& data) {
  log("processDictionary(), type = " + std::to_string(type) + ", size = " + std::to_string(data.size()));
  queueResponse(buildDictionaryResponse(data));
  // Comes last because building the response reads members. It relies on a virtual destructor to
  // reach the subclass, which unlinks the client; the caller must not touch the client afterwards.
  delete this;
}

namespace {

// Works from the stored handles because the client keeps no request message, which
// buildRequestNak() would need. The request type is therefore fixed.
RequestNakMessage* dictionaryNak(const Quor3Connection* connection, uint32_t requestHandle, int32_t closureHandle,
                                 const std::string& text) {
  auto* nak = create<RequestNakMessage>();
  nak->connectionHandle = static_cast<int32_t>(connection->connectionHandle());
  nak->requestHandle = static_cast<int32_t>(requestHandle);
  nak->closureHandle = closureHandle;
  nak->requestType = DataDictionaryRequestMessage::messageType;
  nak->text = text;
  return nak;
}

}  // namespace

// The numeric code is dropped; Java gets only the text.
void ConnectionDictionaryClient::processDictionaryError(int, const std::string& text) {
  log("processDictionaryError(): " + text);
  queueResponse(dictionaryNak(_connection, _requestHandle, _closureHandle, text));
  delete this;
}

void ConnectionDictionaryClient::processDictionaryTimeout(int, int) {
  log("processDictionaryTimeout()");
  queueResponse(dictionaryNak(_connection, _requestHandle, _closureHandle, "Dictionary request timeout"));
  delete this;
}

// ---- by bus request-reply

Quor3DictionaryClient::Quor3DictionaryClient(std::string& name, Quor3Connection* connection, unsigned requestHandle,
                                             void* closure)
    : ConnectionDictionaryClient(name, connection, requestHandle, closure) {}

// Unlinks the handler but does not delete it. remove() does nothing for an entry that has already
// gone, as happens in endAll().
Quor3DictionaryClient::~Quor3DictionaryClient() {
  DictionaryRequests& lists = _connection->dictionaryRequests();
  lists.busRequests.remove(_handler);
  lists.busClients.remove(this);
}

void Quor3DictionaryClient::start(Quor3DictionaryClient* client, MoxDummyEx* serviceTable, int type,
                                  int timeoutSeconds) {
  auto* handler = new util::RpcDictionaryRequestHandler(client->_name, serviceTable, type, client, timeoutSeconds);
  client->setHandler(handler);
  DictionaryRequests& lists = client->_connection->dictionaryRequests();
  // Both are listed before the request goes out, because a failing makeRequest() ends the client
  // within the call. Listed afterwards, the deleted client would stay in the list and endAll()
  // would delete it again. For the same reason the client must not be used after that call.
  lists.busClients.push_back(client);
  lists.busRequests.push_back(handler);
  // A request that cannot go out has answered Java and ended the client.
  if (!handler->makeRequest()) delete handler;
}

// ---- through the service table

Quor3DictClient::Quor3DictClient(std::string& name, Quor3Connection* connection, unsigned requestHandle,
                                 void* closure)
    : ConnectionDictionaryClient(name, connection, requestHandle, closure) {}

// Same unlinking as for the bus client, but on the protocol lists.
Quor3DictClient::~Quor3DictClient() {
  DictionaryRequests& lists = _connection->dictionaryRequests();
  lists.protocolRequests.remove(_handler);
  lists.protocolClients.remove(this);
}

void Quor3DictClient::start(Quor3DictClient* client, MoxDummyEx* serviceTable, int type, int timeoutSeconds) {
  auto* handler =
      new util::Quor3DictionaryRequestHandler(client->_name, serviceTable, type, client, timeoutSeconds);
  client->setHandler(handler);
  DictionaryRequests& lists = client->_connection->dictionaryRequests();
  // Listed before the request is made, so that an answer arriving during the call finds both
  // entries to unlink.
  lists.protocolClients.push_back(client);
  lists.protocolRequests.push_back(handler);
  handler->makeRequest(serviceTable);
}

// ---- a connection's requests in flight

void DictionaryRequests::endAll() {
  // Handlers first: their timers and listens end, and no callback can reach
  // a client after this. Each deleted client unlinks itself.
  for (util::RpcDictionaryRequestHandler* h : busRequests) delete h;
  // Emptied before the clients go, as it now holds only dead pointers; each client's destructor
  // still searches it for its handler. The client loop takes the front afresh each time because
  // every delete shortens the list.
  busRequests.clear();
  while (!busClients.empty()) delete busClients.front();
  for (util::Quor3DictionaryRequestHandler* h : protocolRequests) delete h;
  // Same order as for the bus requests: handlers, then their list, then the clients.
  protocolRequests.clear();
  while (!protocolClients.empty()) delete protocolClients.front();
}

}  // namespace quor3jni
