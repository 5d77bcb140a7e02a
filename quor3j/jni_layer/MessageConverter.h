// Turns request bytes from Java into messages and responses into bytes for
// Java. Every message starts with four big-endian ints: type code,
// connection, request and closure handle; the body follows in the order of
// its class, with nothing between or after the fields.
#ifndef QUOR3J_JNI_LAYER_MESSAGECONVERTER_H
#define QUOR3J_JNI_LAYER_MESSAGECONVERTER_H

#include "jni_layer/Message.h"
#include "jni_layer/MessageCursors.h"

namespace quor3jni {

class MessageConverter {
 public:
  // Reads one request (types 0 to 6) from its pool. Bytes that cannot be a
  // request (a field running past the end, a negative length, another type
  // code) are refused: the reason is logged and left in the reader, the
  // message goes back to its pool and the result is null. Bytes after a
  // complete request are ignored.
  static Message* deserialize(BufferDeserializer& in);

  static void deserializeBaseMessage(Message* message, BufferDeserializer& in);
  static Message* deserializeConnectionRequest(BufferDeserializer& in);
  static Message* deserializeConnectionTerminationRequest(BufferDeserializer& in);
  static Message* deserializeItemSubscriptionRequest(BufferDeserializer& in);
  static Message* deserializeItemCloseRequest(BufferDeserializer& in);
  static Message* deserializeItemPublicationRequest(BufferDeserializer& in);
  static Message* deserializeItemContributionRequest(BufferDeserializer& in);
  static Message* deserializeDataDictionaryRequest(BufferDeserializer& in);

  // Reads a recorded response of type 104 or 106 into `message`: its type
  // code and handles are read and dropped (the caller sets the handles),
  // then the body, texts with all their bytes. False when the reader
  // refused the bytes; the reason is in the reader.
  static bool readRecordedItemResponse(BufferDeserializer& in, ItemSubscriptionResponseMessage& message);
  static bool readRecordedDictionaryResponse(BufferDeserializer& in, DataDictionaryResponseMessage& message);

  // Appends a response (types 100 to 107); another type is a fatal internal
  // failure. The message stays the caller's, unchanged.
  static void serialize(Message* message, BufferSerializer& out);

  static void serializeBaseMessage(Message* message, BufferSerializer& out);
  static void serializeRequestNak(RequestNakMessage* message, BufferSerializer& out);
  static void serializeConnectionAck(ConnectionAckMessage* message, BufferSerializer& out);
  static void serializeSourceTable(SourceTableMessage* message, BufferSerializer& out);
  static void serializeConnectionStatus(ConnectionStatusMessage* message, BufferSerializer& out);
  static void serializeItemSubscriptionResponse(ItemSubscriptionResponseMessage* message, BufferSerializer& out);
  static void serializeItemContributionResponse(ItemContributionResponseMessage* message, BufferSerializer& out);
  static void serializeDataDictionaryResponse(DataDictionaryResponseMessage* message, BufferSerializer& out);
  static void serializeServiceStatus(ServiceStatusMessage* message, BufferSerializer& out);
};

}  // namespace quor3jni

#endif
