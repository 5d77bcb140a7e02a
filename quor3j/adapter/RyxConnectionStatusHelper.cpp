/*
 * Turns the bus advisories of one session into calls on a client. The constructor opens three
 * listens with this object as their closure; the static callback passes each advisory to
 * processAdvisory, which logs it and then picks the client call from the subject and two
 * configuration options. The client pointer is used without a null check, and the destructor
 * closes the listens on the stored session, so both must still be valid for as long as this object
 * exists.
 */
#include "adapter/RyxConnectionStatusHelper.h"

#include "busclient/ryx_client.h"
#include "util/Config.h"
#include "util/Logger.h"

namespace quor3jni {
namespace util {

namespace {

const char kConnected[] = "_RYX.INFO.SYSTEM.RYXD.CONNECTED";
const char kDisconnected[] = "_RYX.WARN.SYSTEM.RYXD.DISCONNECTED";
const char kSlowConsumer[] = "_RYX.ERROR.SYSTEM.CLIENT.SLOWCONSUMER";
const char* const kDataLoss[] = {
    "_RYX.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST", "_RYX.ERROR.SYSTEM.DATALOSS.OUTBOUND.PTP",
    "_RYX.ERROR.SYSTEM.DATALOSS.INBOUND.PTP", "_RYX.ERROR.SYSTEM.DATALOSS.OUTBOUND.BCAST"};

// Compares whole subjects, so one with a further element after BCAST or PTP does not count as data
// loss.
bool isDataLoss(const std::string& subject) {
  for (const char* s : kDataLoss)
    if (subject == s) return true;
  return false;
}

// The advisory's "host" string field, else "Unknown".
std::string hostOf(void* session, const void* data) {
  ryxmsg_Type type = 0;
  uint32_t size = 0;
  const void* value = nullptr;
  // The null test has to come first, since the lookup is handed the data as it is. Every failure
  // falls through to the fixed text, so callers can append the result unchecked.
  if (data != nullptr &&
      ryxmsg_Get(static_cast<ryx_Session>(session), data, "host", &type, &size, &value) == 0 &&
      type == 8 && value != nullptr) {
    const char* text = static_cast<const char*>(value);
    // A string field's size counts its terminating zero; never read past it.
    size_t length = 0;
    while (length < size && text[length] != '\0') ++length;
    // With the size as a bound, "ab" plus its zero (size 3) and "ab" without one (size 2) both
    // give "ab".
    return std::string(text, length);
  }
  return "Unknown";
}

}  // namespace

RyxConnectionStatusHelper::RyxConnectionStatusHelper(std::string& name, RyxConnectionStatusHelperClient* client,
                                                     void* session, const std::string& description,
                                                     bool reportsOnlyInformation)
    : _name(name),
      _client(client),
      _session(static_cast<ryx_Session>(session)),
      _description(description),
      _reportsOnlyInformation(reportsOnlyInformation) {
  if (_session == nullptr) return;
  bool failed = false;
  // `|=` does not short-circuit: each listen is tried even after an earlier one failed, and a
  // single warning covers them all. The object then carries on with those that succeeded.
  failed |= ryx_ListenSubject(_session, &_warningListen, "_RYX.WARN.>", RYX_advisory_callback, this) != 0;
  failed |= ryx_ListenSubject(_session, &_errorListen, "_RYX.ERROR.>", RYX_advisory_callback, this) != 0;
  // The two wildcards cover only WARN and ERROR subjects, so the connected advisory needs its own
  // listen; the disconnected one arrives through the first wildcard.
  failed |= ryx_ListenSubject(_session, &_connectedListen, kConnected, RYX_advisory_callback, this) != 0;
  if (failed) Logger::log(_name, Logger::warning, "Cannot register RYX advisory callbacks");
}

RyxConnectionStatusHelper::~RyxConnectionStatusHelper() {
  if (_session == nullptr) return;
  if (_warningListen != nullptr) ryx_Close(_session, _warningListen);
  if (_errorListen != nullptr) ryx_Close(_session, _errorListen);
  if (_connectedListen != nullptr) ryx_Close(_session, _connectedListen);
}

void RyxConnectionStatusHelper::RYX_advisory_callback(ryx_Session session, const void* subject, const void*,
                                                      ryxmsg_Type type, uint32_t size, const void* data,
                                                      void* closure) {
  auto* self = static_cast<RyxConnectionStatusHelper*>(closure);
  // A null subject becomes the empty string, which matches none of the known subjects and ends as
  // plain information.
  self->processAdvisory(session, subject != nullptr ? static_cast<const char*>(subject) : "", type, size, data);
}

void RyxConnectionStatusHelper::logAdvisory(void* session, const void* data, const std::string& subject) {
  Logger::severity level = Logger::error;
  if (subject.find("INFO") != std::string::npos)
    level = Logger::detail;
  else if (subject.find("WARNING") != std::string::npos)
    level = Logger::warning;
  std::string text = "Received advisory from " + _description + ": " + subject;
  if (isDataLoss(subject)) text += " host: " + hostOf(session, data);
  Logger::log(_name, level, text);
}

void RyxConnectionStatusHelper::processAdvisory(void* session, const std::string& subject, ryxmsg_Type,
                                                unsigned long, const void* data) {
  logAdvisory(session, data, subject);
  const std::string text = _description + ": " + subject;
  // Such a helper never reports a change of the link: even a disconnected advisory reaches the
  // client as information.
  if (_reportsOnlyInformation) {
    _client->processConnectionInfo(text);
    return;
  }
  if (subject == kDisconnected) {
    _client->processConnectionDown(text);
  } else if (subject == kConnected) {
    _client->processConnectionUp(subject);
  } else if (isDataLoss(subject)) {
    const std::string withHost = text + "  host: " + hostOf(session, data);
    // The option is looked up under this helper's name at each data loss; without it the client is
    // only informed.
    if (Config::configDb().boolVal(_name.c_str(), "disconnectOnDataLoss", "false"))
      _client->processConnectionForceDown(withHost);
    else
      _client->processConnectionInfo(withHost);
  } else if (subject == kSlowConsumer &&
             Config::configDb().boolVal(_name.c_str(), "disconnectOnSlowConsumer", "false")) {
    // Reached only with the option set; otherwise the condition above fails and the advisory goes
    // to the last branch.
    _client->processConnectionForceDown(text);
  } else {
    _client->processConnectionInfo(text);
  }
}

}  // namespace util
}  // namespace quor3jni
