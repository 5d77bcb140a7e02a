/*
 * Answers the transport calls from memory: each listen or inbox becomes a heap record in live_
 * whose address is the handle, and outgoing messages are copied as packed bytes into requests or
 * published. The callbacks passed in are not kept, so nothing is delivered back; a test reads the
 * recorded vectors and Listening() instead. Setting failListen or failSend makes the matching call
 * return code 7 before it records anything.
 */
#include "mox/quor3/tests/fake_transport.h"

#include "msg/MoxMsg.h"

namespace quor3test {

FakeTransport::~FakeTransport() {
  for (Listen* l : live_) delete l;
}

MoxQuor3_error FakeTransport::StartListenSubject(void** handle, const char* subject,
                                                 MoxTransportCallback, void*) {
  if (failListen) {
    *handle = nullptr;
    return MoxQuor3_error(7);
  }
  Listen* l = new Listen{subject};
  live_.insert(l);
  started.push_back(subject);
  *handle = l;
  return MoxQuor3_error(0);
}

MoxQuor3_error FakeTransport::StopListenSubject(void* handle) {
  Listen* l = static_cast<Listen*>(handle);
  // The set is searched by address, so l is not dereferenced until it is known to be live.
  if (live_.erase(l) == 0) return MoxQuor3_error(1);  // a stale handle is a test failure
  stopped.push_back(l->subject);
  delete l;
  return MoxQuor3_error(0);
}

MoxQuor3_error FakeTransport::SendData(const char* subject, MoxMsg* msg) {
  if (failSend) return MoxQuor3_error(7);
  const uint32_t size = msg->PackSize();
  published.push_back({subject, std::string(msg->Packed(), size), -1});
  return MoxQuor3_error(0);
}

MoxQuor3_error FakeTransport::SendRequest(void** handle, const char* subject, MoxMsg* msg,
                                          MoxTransportCallback, void*, MoxQuor3RequestType kind) {
  // A handle that is already set means a further request on the same inbox, so no new record is
  // made and inboxes stays as it is.
  if (*handle == nullptr) {
    Listen* l = new Listen{"_INBOX"};
    live_.insert(l);
    *handle = l;
    ++inboxes;
  }
  const uint32_t size = msg->PackSize();
  requests.push_back({subject, std::string(msg->Packed(), size), kind});
  return MoxQuor3_error(0);
}

std::multiset<std::string> FakeTransport::Listening() const {
  std::multiset<std::string> out;
  for (Listen* l : live_) out.insert(l->subject);
  return out;
}

}  // namespace quor3test
