// A MoxTransport that records what the Quor3 client asks of it.
#ifndef QUOR3J_MOX_QUOR3_TESTS_FAKE_TRANSPORT_H
#define QUOR3J_MOX_QUOR3_TESTS_FAKE_TRANSPORT_H

#include <set>
#include <string>
#include <vector>

#include "mox/transport/MoxTransport.h"

namespace quor3test {

// One outgoing message, copied so that it stays readable after the caller's MoxMsg has gone.
struct SentRequest {
  std::string subject;
  std::string bytes;  // the packed message
  int kind;
};

class FakeTransport : public MoxTransport {
 public:
  FakeTransport() : MoxTransport(0) {}
  // Frees the listens and inboxes that were not stopped, so a test may end with some still live.
  ~FakeTransport() override;

  MoxQuor3_error StartListenSubject(void** handle, const char* subject,
                                    MoxTransportCallback callback, void* closure) override;
  MoxQuor3_error StopListenSubject(void* handle) override;
  MoxQuor3_error SendData(const char* subject, MoxMsg* msg) override;
  MoxQuor3_error SendRequest(void** handle, const char* subject, MoxMsg* msg,
                             MoxTransportCallback callback, void* closure,
                             MoxQuor3RequestType kind) override;
  void RegisterAlerts(MoxTransportCallback, void*) override { ++alertRegistrations; }
  const char* Info() override { return "fake"; }
  char AddIo(MoxSession*) override { ++addIo; return 1; }
  char RemoveIo(MoxSession*) override { ++removeIo; return 1; }

  // Subjects listened to now, and every listen ever started and stopped.
  std::multiset<std::string> Listening() const;
  std::vector<std::string> started, stopped;
  std::vector<SentRequest> requests;
  std::vector<SentRequest> published;  // SendData, kind -1
  // Affects SendData alone; SendRequest does not look at it.
  bool failSend = false;
  char requiresSubject = 1;
  char RequiresSubjectInData() override { return requiresSubject; }
  // Counts inboxes, not requests: two requests through one handle give 1 here and 2 in requests.
  int inboxes = 0;
  int alertRegistrations = 0;
  int addIo = 0, removeIo = 0;
  // While set, StartListenSubject nulls the handle and returns code 7.
  bool failListen = false;

 private:
  struct Listen {
    std::string subject;
  };
  // Owns its records. Membership is what makes a handle valid, so a record leaves the set before
  // it is deleted.
  std::set<Listen*> live_;
};

}  // namespace quor3test

#endif
