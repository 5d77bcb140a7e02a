// One open item subscription of a connection.
#ifndef QUOR3J_ADAPTER_QUOR3ITEM_H
#define QUOR3J_ADAPTER_QUOR3ITEM_H

#include <cstdint>
#include <string>

class MoxQuor3SubHandle;

namespace quor3jni {

class Quor3Connection;

class Quor3Item {
 public:
  Quor3Item(uint32_t requestHandle, int32_t closureHandle, const std::string& subject,
            MoxQuor3SubHandle* subscriptionHandle, Quor3Connection* connection)
      : requestHandle(requestHandle),
        closureHandle(closureHandle),
        subject(subject),
        subscriptionHandle(subscriptionHandle),
        connection(connection) {}

  uint32_t requestHandle;  // key in the connection's items; requestHandle of every response
  int32_t closureHandle;   // copied into every response
  std::string subject;     // as requested
  MoxQuor3SubHandle* subscriptionHandle;  // null until subscribed
  Quor3Connection* connection;            // owner
};

}  // namespace quor3jni

#endif
