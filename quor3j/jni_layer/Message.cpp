/*
 * Resets pooled messages and returns them to the right pool. Each recycle() first calls the base
 * version, which zeroes the handles, and then resets fields of its own class, apart from a few
 * that the next user must set. A field added to a class needs a line there, or its old value may
 * show up in the next use. Message::destroy picks the pool by the type code alone, so the code
 * must match the object's real class.
 */
#include "jni_layer/Message.h"

#include "jni_layer/RecyclablePool.h"
#include "support/ProblemReport.h"

namespace quor3jni {

// Pure virtual in the class, yet every derived destructor calls it, so it needs this body.
Message::~Message() = default;

void Message::recycle() {
  connectionHandle = 0;
  requestHandle = 0;
  closureHandle = 0;
}

namespace {

// The cast is unchecked: T must be the class whose messageType the message carries, which the
// switch in destroy ensures.
template <class T>
void giveBack(Message* message) {
  RecyclablePool<T>::release(static_cast<T*>(message));
}

}  // namespace

// Pools are separate for each class, so the runtime code has to be turned into a template
// argument: 104 leads to RecyclablePool<ItemSubscriptionResponseMessage>. A new message class
// needs its own case, or giving it back ends in the default branch. The caller must not use the
// message afterwards.
void Message::destroy(Message* message) {
  switch (message->type) {
    case ConnectionRequestMessage::messageType: return giveBack<ConnectionRequestMessage>(message);
    case ConnectionTerminationRequestMessage::messageType: return giveBack<ConnectionTerminationRequestMessage>(message);
    case ItemSubscriptionRequestMessage::messageType: return giveBack<ItemSubscriptionRequestMessage>(message);
    case ItemCloseRequestMessage::messageType: return giveBack<ItemCloseRequestMessage>(message);
    case ItemPublicationRequestMessage::messageType: return giveBack<ItemPublicationRequestMessage>(message);
    case ItemContributionRequestMessage::messageType: return giveBack<ItemContributionRequestMessage>(message);
    case DataDictionaryRequestMessage::messageType: return giveBack<DataDictionaryRequestMessage>(message);
    case RequestNakMessage::messageType: return giveBack<RequestNakMessage>(message);
    case ConnectionAckMessage::messageType: return giveBack<ConnectionAckMessage>(message);
    case SourceTableMessage::messageType: return giveBack<SourceTableMessage>(message);
    case ConnectionStatusMessage::messageType: return giveBack<ConnectionStatusMessage>(message);
    case ItemSubscriptionResponseMessage::messageType: return giveBack<ItemSubscriptionResponseMessage>(message);
    case ItemContributionResponseMessage::messageType: return giveBack<ItemContributionResponseMessage>(message);
    case DataDictionaryResponseMessage::messageType: return giveBack<DataDictionaryResponseMessage>(message);
    case ServiceStatusMessage::messageType: return giveBack<ServiceStatusMessage>(message);
    default: QUOR3JNI_FAILURE("Message::destroy(): unexpected message type");
  }
}

ConnectionRequestMessage::~ConnectionRequestMessage() = default;
// The constructor runs this too; the virtual call reaches this version because the object is
// already a ConnectionRequestMessage by then.
void ConnectionRequestMessage::recycle() {
  Message::recycle();
  subscribeService.clear();
  subscribeNetwork.clear();
  subscribeDaemon.clear();
  separateUpdateSession = false;
  updateService.clear();
  updateNetwork.clear();
  updateDaemon.clear();
  usePublishSession = false;
  publishService.clear();
  publishNetwork.clear();
  publishDaemon.clear();
  // MessageConverter leaves the name alone when a request ends before it, so a name kept from an
  // earlier use would go to the new connection.
  instance.clear();
}

ConnectionTerminationRequestMessage::~ConnectionTerminationRequestMessage() = default;
void ConnectionTerminationRequestMessage::recycle() { Message::recycle(); }

ItemSubscriptionRequestMessage::~ItemSubscriptionRequestMessage() = default;
void ItemSubscriptionRequestMessage::recycle() {
  Message::recycle();
  subject.clear();
  snapshot = false;
  // The same value as the member's initialiser, so that a reused message starts like a new one;
  // change both together.
  timeout = 10000;
}

ItemCloseRequestMessage::~ItemCloseRequestMessage() = default;
void ItemCloseRequestMessage::recycle() {
  Message::recycle();
  itemRequestHandle = 0;
}

ItemPublicationRequestMessage::~ItemPublicationRequestMessage() = default;
void ItemPublicationRequestMessage::recycle() {
  Message::recycle();
  msgType = 0;
  msgStatus = 0;
  subject.clear();
  publishF.clear();
  publishG = 0;
  publishU = 0;
  data.clear();
  entitlementData.clear();
}

ItemContributionRequestMessage::~ItemContributionRequestMessage() = default;
void ItemContributionRequestMessage::recycle() {
  Message::recycle();
  subject.clear();
  data.clear();
}

DataDictionaryRequestMessage::~DataDictionaryRequestMessage() = default;
void DataDictionaryRequestMessage::recycle() {
  Message::recycle();
  dictType = 0;
  timeout = 10;
  useQuor3Protocol = true;
}

RequestNakMessage::~RequestNakMessage() = default;
void RequestNakMessage::recycle() {
  Message::recycle();
  text.clear();
}

ConnectionAckMessage::~ConnectionAckMessage() = default;
void ConnectionAckMessage::recycle() { Message::recycle(); }

SourceTableMessage::~SourceTableMessage() = default;
void SourceTableMessage::recycle() {
  Message::recycle();
  publisherId = 0;
  data.clear();
}

ConnectionStatusMessage::~ConnectionStatusMessage() = default;
// A message last used with down (1) still holds 1 when it is taken again, so its user must set
// status even for up (0).
void ConnectionStatusMessage::recycle() {
  Message::recycle();
  text.clear();
}

ItemSubscriptionResponseMessage::~ItemSubscriptionResponseMessage() = default;
void ItemSubscriptionResponseMessage::recycle() {
  Message::recycle();
  msgType = 0;
  msgStatus = 0;
  itemSubject.clear();
  subject.clear();
  dataStatus.clear();
  updateData.clear();
  entitlementData.clear();
}

ItemContributionResponseMessage::~ItemContributionResponseMessage() = default;
void ItemContributionResponseMessage::recycle() {
  Message::recycle();
  msgStatus = 0;
  data.clear();
}

DataDictionaryResponseMessage::~DataDictionaryResponseMessage() = default;
void DataDictionaryResponseMessage::recycle() {
  Message::recycle();
  data.clear();
}

ServiceStatusMessage::~ServiceStatusMessage() = default;
// After a report of a service that went down, the message still carries 2 and that service's name.
void ServiceStatusMessage::recycle() { Message::recycle(); }

}  // namespace quor3jni
