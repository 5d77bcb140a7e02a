// The messages that pass between Java and an adapter's threads: seven
// requests from Java (type codes 0 to 6) and eight responses and events back
// (100 to 107). Each class has a process-wide recycling pool
// (jni_layer/RecyclablePool.h): create<T>() takes a message from it and
// Message::destroy gives it back, reset by recycle().
#ifndef QUOR3J_JNI_LAYER_MESSAGE_H
#define QUOR3J_JNI_LAYER_MESSAGE_H

#include <cstdint>
#include <string>

#include "support/Buffer.h"

namespace quor3jni {

// A text field that also reads as its own accessor: `m->instance = "x"` and
// `m->instance()` name the same text.
class TextField : public std::string {
 public:
  using std::string::string;
  using std::string::operator=;
  std::string& operator()() { return *this; }
  const std::string& operator()() const { return *this; }
};

class Message {
 public:
  virtual ~Message() = 0;
  // Sets the three handles to 0; every class then resets its own fields.
  // Never changes the type.
  virtual void recycle();

  // Gives the message back to the pool of its type; a type that is none of
  // the fifteen codes is a fatal internal failure. Not null.
  static void destroy(Message* message);

  int type;  // type code of the class
  int32_t connectionHandle = 0;
  int32_t requestHandle = 0;
  int32_t closureHandle = 0;

 protected:
  explicit Message(int typeCode) : type(typeCode) {}
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
};

// ---- requests from Java

class ConnectionRequestMessage : public Message {
 public:
  static constexpr int messageType = 0;
  ConnectionRequestMessage() : Message(messageType) { recycle(); }
  ~ConnectionRequestMessage() override;
  void recycle() override;
  std::string subscribeService, subscribeNetwork, subscribeDaemon;
  bool separateUpdateSession = false;
  std::string updateService, updateNetwork, updateDaemon;
  bool usePublishSession = false;
  std::string publishService, publishNetwork, publishDaemon;
  // The connection's name; empty means the adapter's name.
  TextField instance;
};

class ConnectionTerminationRequestMessage : public Message {
 public:
  static constexpr int messageType = 1;
  ConnectionTerminationRequestMessage() : Message(messageType) {}
  ~ConnectionTerminationRequestMessage() override;
  void recycle() override;
};

class ItemSubscriptionRequestMessage : public Message {
 public:
  static constexpr int messageType = 2;
  ItemSubscriptionRequestMessage() : Message(messageType) {}
  ~ItemSubscriptionRequestMessage() override;
  void recycle() override;

  std::string subject;
  bool snapshot = false;  // image only
  int32_t timeout = 10000;  // seconds
};

class ItemCloseRequestMessage : public Message {
 public:
  static constexpr int messageType = 3;
  ItemCloseRequestMessage() : Message(messageType) {}
  ~ItemCloseRequestMessage() override;
  void recycle() override;

  int32_t itemRequestHandle = 0;  // request handle of the subscription
};

class ItemPublicationRequestMessage : public Message {
 public:
  static constexpr int messageType = 4;
  ItemPublicationRequestMessage() : Message(messageType) {}
  ~ItemPublicationRequestMessage() override;
  void recycle() override;

  int32_t msgType = 0;
  int32_t msgStatus = 0;
  std::string subject;
  std::string publishF;
  int32_t publishG = 0;
  int32_t publishU = 0;
  ulv::common::Buffer data;
  ulv::common::Buffer entitlementData;
};

class ItemContributionRequestMessage : public Message {
 public:
  static constexpr int messageType = 5;
  ItemContributionRequestMessage() : Message(messageType) {}
  ~ItemContributionRequestMessage() override;
  void recycle() override;

  std::string subject;
  ulv::common::Buffer data;
};

class DataDictionaryRequestMessage : public Message {
 public:
  static constexpr int messageType = 6;
  DataDictionaryRequestMessage() : Message(messageType) {}
  ~DataDictionaryRequestMessage() override;
  void recycle() override;

  int32_t dictType = 0;  // 1 the KForm data dictionary, else the Pelkline field dictionary
  int32_t timeout = 10;  // seconds
  bool useQuor3Protocol = true;
};

// ---- responses and events to Java

class RequestNakMessage : public Message {
 public:
  static constexpr int messageType = 100;
  RequestNakMessage() : Message(messageType) {}
  ~RequestNakMessage() override;
  // Resets the text only; requestType stays until the next user sets it.
  void recycle() override;

  int32_t requestType = 0;  // type code of the refused request
  std::string text;
};

class ConnectionAckMessage : public Message {
 public:
  static constexpr int messageType = 101;
  ConnectionAckMessage() : Message(messageType) {}
  ~ConnectionAckMessage() override;
  void recycle() override;
};

class SourceTableMessage : public Message {
 public:
  static constexpr int messageType = 102;
  SourceTableMessage() : Message(messageType) {}
  ~SourceTableMessage() override;
  void recycle() override;

  int32_t publisherId = 0;
  ulv::common::Buffer data;
};

class ConnectionStatusMessage : public Message {
 public:
  static constexpr int messageType = 103;
  enum status { up = 0, down = 1, information = 2 };
  ConnectionStatusMessage() : Message(messageType) {}
  ~ConnectionStatusMessage() override;
  // Resets the text only.
  void recycle() override;

  int32_t status = 0;
  std::string text;
};

class ItemSubscriptionResponseMessage : public Message {
 public:
  static constexpr int messageType = 104;
  ItemSubscriptionResponseMessage() : Message(messageType) {}
  ~ItemSubscriptionResponseMessage() override;
  void recycle() override;

  int32_t msgType = 0;
  int32_t msgStatus = 0;
  std::string itemSubject;  // subject the item was subscribed with
  std::string subject;      // the update's own subject
  std::string dataStatus;
  ulv::common::Buffer updateData;
  ulv::common::Buffer entitlementData;
};

class ItemContributionResponseMessage : public Message {
 public:
  static constexpr int messageType = 105;
  ItemContributionResponseMessage() : Message(messageType) {}
  ~ItemContributionResponseMessage() override;
  void recycle() override;

  int32_t msgStatus = 0;
  ulv::common::Buffer data;
};

class DataDictionaryResponseMessage : public Message {
 public:
  static constexpr int messageType = 106;
  DataDictionaryResponseMessage() : Message(messageType) {}
  ~DataDictionaryResponseMessage() override;
  void recycle() override;

  ulv::common::Buffer data;
};

class ServiceStatusMessage : public Message {
 public:
  static constexpr int messageType = 107;
  enum status { up = 1, down = 2 };
  ServiceStatusMessage() : Message(messageType) {}
  ~ServiceStatusMessage() override;
  // Resets the handles only: status and name stay until the next user sets
  // them.
  void recycle() override;

  int32_t status = 0;
  TextField serviceName;
};

}  // namespace quor3jni

#endif
