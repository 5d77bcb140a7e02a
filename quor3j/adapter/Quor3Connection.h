// One logical connection that Java opened on an adapter: the base of the
// live, recording and playback connections. It keeps the connection's
// handles, its open items and its connected state, reports connection and
// service status to Java, answers requests that arrive while it is not
// connected, and closes what it owns when it is destroyed. Every operation
// runs on the adapter's bus event-loop thread.
#ifndef QUOR3J_ADAPTER_QUOR3CONNECTION_H
#define QUOR3J_ADAPTER_QUOR3CONNECTION_H

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "adapter/DictionaryRequests.h"
#include "adapter/Quor3Adapter.h"
#include "adapter/Quor3Item.h"
#include "adapter/RyxConnectionStatusHelperClient.h"
#include "adapter/RyxSourceTableHelperClient.h"
#include "busclient/ryx.h"
#include "jni_layer/Message.h"
#include "jni_layer/RecyclablePool.h"

class MoxDummyEx;
class MoxQuor3SubUpdate;

namespace quor3jni {

class Quor3Connection : public util::RyxConnectionStatusHelperClient, public RyxSourceTableHelperClient {
 public:
  enum INTERNAL_STATE { up = 1, down = 2 };
  struct FeedStatus {
    std::string serviceName;
    INTERNAL_STATE state;
  };

  // Copies the name, keeps the adapter and reads "traceItemMessages" and
  // "serviceListRetryInterval" under the connection's name.
  Quor3Connection(std::string& name, Quor3Adapter& adapter);

  // Connection status (each logs its prefix and the text, then reports).
  void processConnectionUp(const std::string& text) override;
  void processConnectionDown(const std::string& text) override;
  void processConnectionForceDown(const std::string& text) override;
  void processConnectionInfo(const std::string& text) override;

  // Closes every item, ends the dictionary requests in flight, closes the
  // service table and the bus sessions.
  virtual ~Quor3Connection();

  virtual void connect(ConnectionRequestMessage* request) = 0;
  virtual void processItemSubscriptionRequest(ItemSubscriptionRequestMessage* request) = 0;
  // Removes and closes the item; an unknown handle is only logged. Java
  // gets no answer either way.
  virtual void processItemCloseRequest(ItemCloseRequestMessage* request);
  virtual void processItemPublicationRequest(ItemPublicationRequestMessage* request) = 0;
  virtual void processItemContributionRequest(ItemContributionRequestMessage* request) = 0;
  virtual void processDataDictionaryRequest(DataDictionaryRequestMessage* request) = 0;
  void processSourceTable(int publisherId, const unsigned char* data, int size) override = 0;
  virtual void processItemCallback(MoxQuor3SubHandle* handle, MoxQuor3SubUpdate* update) = 0;
  virtual void processServiceUp(std::string serviceName);
  virtual void processServiceDown(std::string serviceName);

  // Asks the service table for the service list again; nothing without one.
  void retryServiceList();

  // The answer to a request that arrives while the connection is not
  // connected: "<operation> for <subject> failed: not connected" followed by
  // the service table's last error text.
  RequestNakMessage* buildRequestNakConnectionDown(Message* request);
  ConnectionStatusMessage* buildConnectionStatusMessage(enum ConnectionStatusMessage::status status,
                                                        const std::string& text);
  ServiceStatusMessage* buildServiceStatusMessage(enum ServiceStatusMessage::status status,
                                                  const std::string& serviceName);

  // Items: removal by request handle (null when unknown), unsubscribing one
  // item, and closing and deleting every item.
  Quor3Item* removeItemByHandle(unsigned requestHandle);
  void closeItem(Quor3Item* item);
  void closeAllItems();

  const std::string& name() const { return _name; }
  uint32_t connectionHandle() const { return _connectionHandle; }
  int32_t closureHandle() const { return _closureHandle; }
  bool isConnected() const { return _connected; }
  bool traceItemMessages() const { return _traceItemMessages; }
  Quor3Adapter& adapter() { return _adapter; }
  // Dictionary requests in flight, with their clients.
  DictionaryRequests& dictionaryRequests() { return _dictionaryRequests; }

 protected:
  // A response of the connection itself: the connection handle as
  // connection and request handle, the connection's closure handle.
  template <class T>
  T* createConnectionMessage() {
    T* m = create<T>();
    m->connectionHandle = static_cast<int32_t>(_connectionHandle);
    m->requestHandle = static_cast<int32_t>(_connectionHandle);
    m->closureHandle = _closureHandle;
    return m;
  }
  // A refusal of the request, with its handles and type code.
  static RequestNakMessage* buildRequestNak(const Message* request, const std::string& text);
  // Puts a response on the adapter's response queue; the queue owns it.
  void queueResponse(Message* message);
  // Logs under the connection's name.
  void log(int severity, const std::string& text) const;

  std::string _name;
  Quor3Adapter& _adapter;
  bool _traceItemMessages;
  std::map<uint32_t, Quor3Item*> _items;  // owned
  uint32_t _connectionHandle = 0;
  int32_t _closureHandle = 0;
  bool _connected = false;
  int _upCount = 0;
  int _serviceListRetryInterval;
  MoxDummyEx* _serviceTable = nullptr;  // owned
  ryx_Session _subscribeSession = nullptr;  // owned
  ryx_Session _updateSession = nullptr;     // owned
  ryx_Session _publishSession = nullptr;    // owned
  std::map<uint32_t, std::deque<FeedStatus>*> _feedStatus;  // owned queues
  DictionaryRequests _dictionaryRequests;  // owned handlers and clients
};

// Prints a pointer as the log lines show handles.
std::string pointerText(const void* pointer);

}  // namespace quor3jni

#endif
