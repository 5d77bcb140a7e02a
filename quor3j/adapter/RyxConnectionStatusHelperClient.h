// What a watcher of a bus session reports to its connection.
#ifndef QUOR3J_ADAPTER_RYXCONNECTIONSTATUSHELPERCLIENT_H
#define QUOR3J_ADAPTER_RYXCONNECTIONSTATUSHELPERCLIENT_H

#include <string>

namespace quor3jni {
namespace util {

class RyxConnectionStatusHelperClient {
 public:
  virtual void processConnectionUp(const std::string& text) = 0;
  virtual void processConnectionDown(const std::string& text) = 0;
  virtual void processConnectionForceDown(const std::string& text) = 0;
  virtual void processConnectionInfo(const std::string& text) = 0;

 protected:
  ~RyxConnectionStatusHelperClient() = default;
};

}  // namespace util
}  // namespace quor3jni

#endif
