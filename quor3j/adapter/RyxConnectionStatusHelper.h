// Watches one bus session for the daemon's advisories about it and tells
// its client whether the link is up, down, must be forced down, or only has
// something to report. Runs on the bus event-loop thread only.
#ifndef QUOR3J_ADAPTER_RYXCONNECTIONSTATUSHELPER_H
#define QUOR3J_ADAPTER_RYXCONNECTIONSTATUSHELPER_H

#include <string>

#include "adapter/RyxConnectionStatusHelperClient.h"
#include "busclient/ryx.h"

namespace quor3jni {
namespace util {

class RyxConnectionStatusHelper {
 public:
  // Listens on "_RYX.WARN.>", "_RYX.ERROR.>" and
  // "_RYX.INFO.SYSTEM.RYXD.CONNECTED" of the session (nothing when null).
  RyxConnectionStatusHelper(std::string& name, RyxConnectionStatusHelperClient* client, void* session,
                            const std::string& description, bool reportsOnlyInformation);
  ~RyxConnectionStatusHelper();
  RyxConnectionStatusHelper(const RyxConnectionStatusHelper&) = delete;
  RyxConnectionStatusHelper& operator=(const RyxConnectionStatusHelper&) = delete;

  static void RYX_advisory_callback(ryx_Session session, const void* subject, const void* reply,
                                    ryxmsg_Type type, uint32_t size, const void* data, void* closure);
  void processAdvisory(void* session, const std::string& subject, ryxmsg_Type type, unsigned long size,
                       const void* data);
  void logAdvisory(void* session, const void* data, const std::string& subject);

 private:
  std::string _name;
  RyxConnectionStatusHelperClient* _client;
  ryx_Session _session;
  std::string _description;
  bool _reportsOnlyInformation;
  ryx_ListenId _errorListen = nullptr;
  ryx_ListenId _warningListen = nullptr;
  ryx_ListenId _connectedListen = nullptr;
};

}  // namespace util
}  // namespace quor3jni

#endif
