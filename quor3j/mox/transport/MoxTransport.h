// The publish/subscribe transport of the Quor3 client, MoxTransport, and its
// implementation on the bus client, MoxRyx5Transport: listens to subjects,
// sends packed MoxMsg messages, requests whose replies come back to a
// handler, and alerts about the daemon coming and going. All calls and all
// callbacks run on the thread of the bus session's event manager.
#ifndef QUOR3J_MOX_TRANSPORT_MOXTRANSPORT_H
#define QUOR3J_MOX_TRANSPORT_MOXTRANSPORT_H

#include <cstdint>

#include "busclient/ryx.h"
#include "mox/MoxErr.h"
#include "mox/MoxList.h"
#include "mox/MoxPtrList.h"
#include "mox/transport/MoxQuor3Status.h"

class MoxMsg;
class MoxSession;
class MoxRyx5Transport;

// Data callback: the bytes of the bus message as received, valid during the
// call only. Alert callback (same type): the advisory subject, the record
// status (_status_code) as an integer in the data argument, size 1.
typedef void (*MoxTransportCallback)(char* subject, void* data, unsigned long size,
                                     void* closure);

// Kinds of SendRequest: subscription requests and contributions share one
// reply inbox each; any other kind is a one-off request with its own inbox.
enum MoxQuor3RequestType : int {
  QUOR3_REQUEST_SUBSCRIPTION = 0,
  QUOR3_REQUEST_CONTRIBUTION = 2,
  QUOR3_REQUEST_DICTIONARY = 4,
  QUOR3_REQUEST_SERVICE_LIST = 5
};

// Transport results: 0 success, 1 invalid argument, 7 the transport failed.
class MoxTransport {
 public:
  MoxErr error;  // family 9, code 0
  char trace;    // print subjects and messages
  int state;     // 0 new, 1 initialised or (re)connected, 2 disconnected

  explicit MoxTransport(char trace);
  virtual ~MoxTransport();
  MoxTransport(const MoxTransport&) = delete;
  MoxTransport& operator=(const MoxTransport&) = delete;

  virtual void* GetPackedReplyHdl(unsigned long* size);
  virtual char RequiresSubjectInData();
  virtual _status_code GetUpdateStatus(const char* subject);
  virtual MoxQuor3_error StartListenSubject(void** handle, const char* subject,
                                            MoxTransportCallback callback, void* closure) = 0;
  virtual MoxQuor3_error StopListenSubject(void* handle) = 0;
  virtual MoxQuor3_error SendData(const char* subject, MoxMsg* msg) = 0;
  virtual MoxQuor3_error SendRequest(void** handle, const char* subject, MoxMsg* msg,
                                     MoxTransportCallback callback, void* closure,
                                     MoxQuor3RequestType kind) = 0;
  virtual void RegisterAlerts(MoxTransportCallback callback, void* closure) = 0;
  // Alerts registered with `closure` no longer reach it: its owner is going
  // while the transport may still raise them (ending a listen can find the
  // daemon gone).
  virtual void ForgetAlerts(void* /*closure*/) {}
  virtual const char* Info() = 0;
  virtual char AddIo(MoxSession* session);
  virtual char RemoveIo(MoxSession* session);
};

// One registration of a transport: a listen, a reply inbox or an alert
// subject. The handle of StartListenSubject and SendRequest.
class MoxTptClosure : public MoxListItem {
 public:
  enum : unsigned char { kRunning = 0x80, kLive = 0x40 };

  MoxRyx5Transport* owner;  // null once the transport is gone
  MoxTransportCallback callback;
  void* closure;
  ryx_ListenId listenId;  // null when none
  unsigned char flags;

  MoxTptClosure(MoxRyx5Transport* owner, MoxTransportCallback callback, void* closure);
  ~MoxTptClosure() override;
};

class MoxRyx5Transport : public MoxTransport {
 public:
  struct Registrations {
    MoxList live;     // registered on the bus
    MoxList stopped;  // stopped while their callback ran; freed when it returns
  };

  unsigned char daemonSeen;  // the first daemon-connected advisory was handled
  ryx_Session session;       // null until Init
  unsigned char ownsSession; // Init created the bus session
  MoxPtrList alerts;         // the alert registrations (also in live)
  char subscriptionInbox[100];
  char contributionInbox[100];
  Registrations* registrations;

  explicit MoxRyx5Transport(char trace);
  // Closes every listen the transport made, on an adopted bus session too,
  // and ends an own bus session.
  ~MoxRyx5Transport() override;

  // Creates the transport's own bus session on eventSession (null: the
  // process session). Only the first Init has an effect.
  MoxQuor3_error Init(const char* service, const char* network, const char* daemon,
                      MoxSession* eventSession);
  // Adopts a bus session, which the transport does not end.
  MoxQuor3_error Init(void* busSession);
  ryx_Session GetSession() { return session; }

  MoxQuor3_error StartListenSubject(void** handle, const char* subject,
                                    MoxTransportCallback callback, void* closure) override;
  MoxQuor3_error StopListenSubject(void* handle) override;
  MoxQuor3_error SendData(const char* subject, MoxMsg* msg) override;
  MoxQuor3_error SendRequest(void** handle, const char* subject, MoxMsg* msg,
                             MoxTransportCallback callback, void* closure,
                             MoxQuor3RequestType kind) override;
  void RegisterAlerts(MoxTransportCallback callback, void* closure) override;
  void ForgetAlerts(void* closure) override;
  const char* Info() override;

  // Bus listen callbacks of the alert and the data registrations; the
  // closure is the registration.
  static void Ryx5AdvisoryHandler(ryx_Session busSession, const void* subject, const void* reply,
                                  ryxmsg_Type type, uint32_t size, const void* data,
                                  void* registration);
  static void RyxQuor3CB(ryx_Session busSession, const void* subject, const void* reply,
                         ryxmsg_Type type, uint32_t size, const void* data, void* registration);
  // The advisory handling with this transport's state.
  void ProcessRyx5AdvisoryHandler(ryx_Session busSession, const void* subject, const void* reply,
                                  ryxmsg_Type type, uint32_t size, const void* data,
                                  void* registration);

 private:
  MoxTptClosure* NewRegistration(MoxTransportCallback callback, void* closure);
  // Takes a registration that just got its listen id into the live list.
  void Enlist(MoxTptClosure* r, ryx_ListenId id);
  // Closes a listen id returned with a failure and frees the registration.
  void Discard(MoxTptClosure* r, ryx_ListenId id);
  MoxQuor3_error SendShared(void** handle, const char* subject, uint32_t size, const void* bytes,
                            MoxTransportCallback callback, void* closure, char* inbox);
  static void Advisory(MoxRyx5Transport* t, const char* subject, MoxTptClosure* r);
};

#endif
