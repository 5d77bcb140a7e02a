/*
 * Translates between messages and the flat byte form exchanged with Java. Requests come in through
 * deserialize, which reads the type code and lets one method per type fill a pooled message;
 * responses go out through serialize, which picks a writer by type. Both directions begin with the
 * type code and the three handles, followed by the fields in a fixed order without names or tags,
 * so the order of the read and write calls is the format itself. Recorded responses can be read
 * back by two methods that mirror their writers.
 */
#include "jni_layer/MessageConverter.h"

#include "jni_layer/RecyclablePool.h"
#include "support/ProblemReport.h"
#include "util/Logger.h"

namespace quor3jni {

namespace {

// A text field of a request keeps the bytes before the first zero byte; all
// n bytes are consumed either way.
void readText(BufferDeserializer& in, std::string& field) {
  // The round trip through c_str() does the cutting: the five bytes "AB", zero, "CD" leave "AB" in
  // the field.
  std::string text = in.readString();
  field = text.c_str();
}

// Hands the message over when every read succeeded; otherwise gives it back
// to its pool.
Message* finish(Message* message, BufferDeserializer& in) {
  // The readers carry on after a failed read and leave the verdict to this one check, so a
  // half-filled message does not get out. Giving it back here also keeps it from being lost to the
  // pool.
  if (!in.failed()) return message;
  Message::destroy(message);
  return nullptr;
}

template <class T>
T* start(BufferDeserializer& in) {
  // The type code has already been consumed by deserialize, so the next three numbers are the
  // handles.
  T* message = create<T>();
  MessageConverter::deserializeBaseMessage(message, in);
  return message;
}

}  // namespace

// Expects the reader to stand at the type code. A request that cannot be read gives null, with the
// reason in the reader and in the log; otherwise the message is the caller's, to be given back
// through Message::destroy. Only the request codes 0 to 6 are accepted, so a response code such as
// 104 is refused here.
Message* MessageConverter::deserialize(BufferDeserializer& in) {
  int32_t type = in.readInt();
  Message* message = nullptr;
  // When even the type could not be read, its value means nothing and must not choose a case.
  if (!in.failed()) {
    switch (type) {
      case ConnectionRequestMessage::messageType: message = deserializeConnectionRequest(in); break;
      case ConnectionTerminationRequestMessage::messageType: message = deserializeConnectionTerminationRequest(in); break;
      case ItemSubscriptionRequestMessage::messageType: message = deserializeItemSubscriptionRequest(in); break;
      case ItemCloseRequestMessage::messageType: message = deserializeItemCloseRequest(in); break;
      case ItemPublicationRequestMessage::messageType: message = deserializeItemPublicationRequest(in); break;
      case ItemContributionRequestMessage::messageType: message = deserializeItemContributionRequest(in); break;
      case DataDictionaryRequestMessage::messageType: message = deserializeDataDictionaryRequest(in); break;
      // Leaves message null and records the reason in the reader, where the warning below picks it
      // up.
      default: in.refuse("unexpected request type " + std::to_string(type));
    }
  }
  // One place reports all three ways to fail: an unreadable type, an unknown type, and a field
  // that finish found unreadable.
  if (message == nullptr) {
    util::Logger::log("quor3jni", util::Logger::warning,
                      "MessageConverter::deserialize(): request refused: " + in.failure());
  }
  return message;
}

void MessageConverter::deserializeBaseMessage(Message* message, BufferDeserializer& in) {
  // The same order as in serializeBaseMessage, less the type code; the message got its type from
  // its constructor.
  message->connectionHandle = in.readInt();
  message->requestHandle = in.readInt();
  message->closureHandle = in.readInt();
}

Message* MessageConverter::deserializeConnectionRequest(BufferDeserializer& in) {
  auto* m = start<ConnectionRequestMessage>(in);
  readText(in, m->subscribeService);
  readText(in, m->subscribeNetwork);
  readText(in, m->subscribeDaemon);
  m->separateUpdateSession = in.readBoolean();
  readText(in, m->updateService);
  readText(in, m->updateNetwork);
  readText(in, m->updateDaemon);
  m->usePublishSession = in.readBoolean();
  readText(in, m->publishService);
  readText(in, m->publishNetwork);
  readText(in, m->publishDaemon);
  // The connection's name is optional: read when any byte follows.
  if (!in.failed() && in.remaining() > 0) readText(in, m->instance());
  return finish(m, in);
}

Message* MessageConverter::deserializeConnectionTerminationRequest(BufferDeserializer& in) {
  return finish(start<ConnectionTerminationRequestMessage>(in), in);
}

Message* MessageConverter::deserializeItemSubscriptionRequest(BufferDeserializer& in) {
  auto* m = start<ItemSubscriptionRequestMessage>(in);
  readText(in, m->subject);
  m->snapshot = in.readBoolean();
  // Taken as sent, so the default of 10000 seconds does not survive in a message filled here.
  m->timeout = in.readInt();
  return finish(m, in);
}

Message* MessageConverter::deserializeItemCloseRequest(BufferDeserializer& in) {
  auto* m = start<ItemCloseRequestMessage>(in);
  // Two request handles are in play: the one in the header names this close request, this one the
  // subscription to be closed.
  m->itemRequestHandle = in.readInt();
  return finish(m, in);
}

Message* MessageConverter::deserializeItemPublicationRequest(BufferDeserializer& in) {
  auto* m = start<ItemPublicationRequestMessage>(in);
  m->msgType = in.readInt();
  m->msgStatus = in.readInt();
  readText(in, m->subject);
  readText(in, m->publishF);
  m->publishG = in.readInt();
  m->publishU = in.readInt();
  // Payloads are read as buffers and not with readText, which would cut them at their first zero
  // byte.
  in.readBuffer(m->data);
  in.readBuffer(m->entitlementData);
  return finish(m, in);
}

Message* MessageConverter::deserializeItemContributionRequest(BufferDeserializer& in) {
  auto* m = start<ItemContributionRequestMessage>(in);
  readText(in, m->subject);
  in.readBuffer(m->data);
  return finish(m, in);
}

Message* MessageConverter::deserializeDataDictionaryRequest(BufferDeserializer& in) {
  auto* m = start<DataDictionaryRequestMessage>(in);
  // The number is passed on unchecked; any value but 1 stands for the field dictionary.
  m->dictType = in.readInt();
  m->timeout = in.readInt();
  m->useQuor3Protocol = in.readBoolean();
  return finish(m, in);
}

namespace {

// The type code and the three handles of a recorded response.
void skipRecordedHeader(BufferDeserializer& in) {
  // Matches the four writeInt calls of serializeBaseMessage. The values are dropped, so the
  // message being filled keeps its own type and handles.
  for (int i = 0; i < 4; ++i) in.readInt();
}

}  // namespace

// Reads back what serializeItemSubscriptionResponse wrote, so the two must change together. Texts
// are read with readString and not with readText, so they are not cut at a zero byte. The recorded
// type code is skipped without a comparison; the caller must know which kind of record it holds.
// On false, m may be partly filled and should not be used.
bool MessageConverter::readRecordedItemResponse(BufferDeserializer& in, ItemSubscriptionResponseMessage& m) {
  skipRecordedHeader(in);
  m.msgType = in.readInt();
  m.msgStatus = in.readInt();
  in.readString(m.itemSubject);
  in.readString(m.subject);
  in.readString(m.dataStatus);
  in.readBuffer(m.updateData);
  in.readBuffer(m.entitlementData);
  return !in.failed();
}

// The counterpart of serializeDataDictionaryResponse, under the same rules as
// readRecordedItemResponse.
bool MessageConverter::readRecordedDictionaryResponse(BufferDeserializer& in, DataDictionaryResponseMessage& m) {
  skipRecordedHeader(in);
  in.readBuffer(m.data);
  return !in.failed();
}

// Accepts only the response codes 100 to 107; a request code such as 2 is fatal, since requests
// travel only from Java. The casts rely on the type code matching the object's class. The message
// is only read here, not given back to its pool, so that remains the caller's task.
void MessageConverter::serialize(Message* message, BufferSerializer& out) {
  switch (message->type) {
    case RequestNakMessage::messageType:
      return serializeRequestNak(static_cast<RequestNakMessage*>(message), out);
    case ConnectionAckMessage::messageType:
      return serializeConnectionAck(static_cast<ConnectionAckMessage*>(message), out);
    case SourceTableMessage::messageType:
      return serializeSourceTable(static_cast<SourceTableMessage*>(message), out);
    case ConnectionStatusMessage::messageType:
      return serializeConnectionStatus(static_cast<ConnectionStatusMessage*>(message), out);
    case ItemSubscriptionResponseMessage::messageType:
      return serializeItemSubscriptionResponse(static_cast<ItemSubscriptionResponseMessage*>(message), out);
    case ItemContributionResponseMessage::messageType:
      return serializeItemContributionResponse(static_cast<ItemContributionResponseMessage*>(message), out);
    case DataDictionaryResponseMessage::messageType:
      return serializeDataDictionaryResponse(static_cast<DataDictionaryResponseMessage*>(message), out);
    case ServiceStatusMessage::messageType:
      return serializeServiceStatus(static_cast<ServiceStatusMessage*>(message), out);
    default: QUOR3JNI_FAILURE("MessageConverter::serialize(): attempt to convert unexpected message type");
  }
}

void MessageConverter::serializeBaseMessage(Message* message, BufferSerializer& out) {
  out.writeInt(message->type);
  out.writeInt(message->connectionHandle);
  out.writeInt(message->requestHandle);
  out.writeInt(message->closureHandle);
}

void MessageConverter::serializeRequestNak(RequestNakMessage* m, BufferSerializer& out) {
  serializeBaseMessage(m, out);
  // The header already carries 100 as the message's own type; this number tells what was refused,
  // for example 2 for a subscription.
  out.writeInt(m->requestType);
  out.writeString(m->text);
}

void MessageConverter::serializeConnectionAck(ConnectionAckMessage* m, BufferSerializer& out) {
  serializeBaseMessage(m, out);
}

void MessageConverter::serializeSourceTable(SourceTableMessage* m, BufferSerializer& out) {
  serializeBaseMessage(m, out);
  out.writeInt(m->publisherId);
  out.writeBuffer(m->data);
}

void MessageConverter::serializeConnectionStatus(ConnectionStatusMessage* m, BufferSerializer& out) {
  serializeBaseMessage(m, out);
  out.writeInt(m->status);
  out.writeString(m->text);
}

void MessageConverter::serializeItemSubscriptionResponse(ItemSubscriptionResponseMessage* m, BufferSerializer& out) {
  // readRecordedItemResponse depends on this exact order of fields, from the header to the
  // entitlement data.
  serializeBaseMessage(m, out);
  out.writeInt(m->msgType);
  out.writeInt(m->msgStatus);
  out.writeString(m->itemSubject);
  out.writeString(m->subject);
  out.writeString(m->dataStatus);
  out.writeBuffer(m->updateData);
  out.writeBuffer(m->entitlementData);
}

void MessageConverter::serializeItemContributionResponse(ItemContributionResponseMessage* m, BufferSerializer& out) {
  serializeBaseMessage(m, out);
  out.writeInt(m->msgStatus);
  out.writeBuffer(m->data);
}

void MessageConverter::serializeDataDictionaryResponse(DataDictionaryResponseMessage* m, BufferSerializer& out) {
  serializeBaseMessage(m, out);
  out.writeBuffer(m->data);
}

void MessageConverter::serializeServiceStatus(ServiceStatusMessage* m, BufferSerializer& out) {
  serializeBaseMessage(m, out);
  // Here up is 1 and down is 2, unlike the connection status, where up is 0 and down is 1; the two
  // must not be mixed.
  out.writeInt(m->status);
  out.writeString(m->serviceName);
}

}  // namespace quor3jni
