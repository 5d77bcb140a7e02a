// Receiver of a packed service list.
#ifndef QUOR3J_ADAPTER_RYXSOURCETABLEHELPERCLIENT_H
#define QUOR3J_ADAPTER_RYXSOURCETABLEHELPERCLIENT_H

namespace quor3jni {

class RyxSourceTableHelperClient {
 public:
  virtual void processSourceTable(int publisherId, const unsigned char* data, int size) = 0;

 protected:
  ~RyxSourceTableHelperClient() = default;
};

}  // namespace quor3jni

#endif
