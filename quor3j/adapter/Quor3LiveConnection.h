// The connection of an adapter in "normal" mode: its own bus sessions to the
// daemon, one service table over them, item subscriptions, publications and
// contributions, and connection status from watchers of the daemon's
// advisories. Every operation runs on the adapter's bus event-loop thread;
// the contribution registry is shared by all connections of the process.
#ifndef QUOR3J_ADAPTER_QUOR3LIVECONNECTION_H
#define QUOR3J_ADAPTER_QUOR3LIVECONNECTION_H

#include <cstdint>
#include <map>
#include <string>

#include "adapter/Quor3Connection.h"
#include "adapter/Quor3jniError.h"
#include "adapter/RyxConnectionStatusHelper.h"
#include "support/Mutex.h"

class MoxQuor3ServiceList;

namespace quor3jni {

// One contribution awaiting its acknowledgement.
struct ContribCallbackStruct {
  Quor3Connection* connection;
  uint32_t requestHandle;
  int32_t closureHandle;
};

// Process-wide: contributions by request handle (records owned), and the
// lock of every lookup, insertion and removal. Never destroyed: a bus thread
// may still contribute or take an acknowledgement while the process exits.
extern std::map<uint32_t, ContribCallbackStruct*>& _contribResponseMap;
extern ulv::support::Mutex& _contribMutex;

class Quor3LiveConnection : public Quor3Connection {
 public:
  Quor3LiveConnection(std::string& name, Quor3Adapter& adapter);
  // Closes the items, ends the watchers, drops the connection's pending
  // contributions; the base then ends the table and the sessions.
  ~Quor3LiveConnection() override;

  // Opens the sessions and the service table and acknowledges; throws
  // quor3jni_error on failure (the response queue's batch size is then back
  // at its default).
  void connect(ConnectionRequestMessage* request) override;
  void processItemSubscriptionRequest(ItemSubscriptionRequestMessage* request) override;
  void processItemPublicationRequest(ItemPublicationRequestMessage* request) override;
  void processItemContributionRequest(ItemContributionRequestMessage* request) override;
  // Fetches a dictionary through the service table (useQuor3Protocol) or
  // by bus request-reply; Java gets a 106 or a refusal.
  void processDataDictionaryRequest(DataDictionaryRequestMessage* request) override;
  // The service list with its publisher id, after the states it gives are
  // recorded; services it lists down that another publisher lists up go out
  // as "UP" (Quor3SourceTable.cpp).
  void processSourceTable(int publisherId, const unsigned char* data, int size) override;
  void processItemCallback(MoxQuor3SubHandle* handle, MoxQuor3SubUpdate* update) override;
  void processContributionCallback(MoxQuor3SubUpdate* update, ContribCallbackStruct* record);

  // The watchers' descriptions (empty when that watcher was not made).
  const std::string& subscribeDescription() const { return _subscribeDescription; }
  const std::string& updateDescription() const { return _updateDescription; }
  const std::string& publishDescription() const { return _publishDescription; }

  // C callbacks given to the service table.
  static void QUOR3_SubCallback(MoxQuor3SubHandle* handle, MoxQuor3SubUpdate* update);
  static void QUOR3_ContribAckCallback(MoxQuor3SubUpdate* update, void* closure);
  static void QUOR3_ServiceTableCallback(MoxQuor3ServiceList* list, void* closure);
  static void QUOR3_DQACallback(MoxQuor3SubUpdate* update, void* closure);

  // Service status from data-quality events (Quor3SourceTable.cpp): feed up
  // and down by the subject's service, publisher up and down by its id.
  void processDQACallback(MoxQuor3SubUpdate* update);
  void processFeedStatus(const char* service, INTERNAL_STATE state);
  void processZubStatus(uint32_t publisherId, INTERNAL_STATE state);
  bool isAllParitionedServiceDown(uint32_t publisherId, const char* service);

 protected:
  // Subscribes to the request's subject and keeps the item; a subscription
  // the service table refuses is logged, answered with a RequestNakMessage
  // and gives null. `nodeOption` passes the subject-node option 0 of a new
  // subject; without it the service table's default holds.
  Quor3Item* subscribe(ItemSubscriptionRequestMessage* request, bool nodeOption);
  // The response for one image, update or status of an item (logged when
  // traceItemMessages is on); the caller queues it.
  ItemSubscriptionResponseMessage* buildItemResponse(MoxQuor3SubHandle* handle, MoxQuor3SubUpdate* update);

 private:
  void doConnect(ConnectionRequestMessage* request);

  util::RyxConnectionStatusHelper* _sessionWatcher = nullptr;        // owned
  util::RyxConnectionStatusHelper* _updateSessionWatcher = nullptr;  // owned
  util::RyxConnectionStatusHelper* _publishSessionWatcher = nullptr; // owned
  std::string _subscribeDescription, _updateDescription, _publishDescription;
  bool _connectFailed = false;
};

}  // namespace quor3jni

#endif
