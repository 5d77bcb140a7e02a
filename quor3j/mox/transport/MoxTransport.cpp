// MoxTransport's base behaviour and the bus implementation MoxRyx5Transport.
#include "mox/transport/MoxTransport.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "busclient/ryx_client.h"
#include "busclient/ryx_client_int.h"
#include "mox/MoxOutput.h"
#include "mox/transport/MoxRyxEvm.h"
#include "msg/MoxMsg.h"

namespace {

const MoxQuor3_error kOk = static_cast<MoxQuor3_error>(0);
const MoxQuor3_error kBadArgument = static_cast<MoxQuor3_error>(1);
const MoxQuor3_error kTransportError = static_cast<MoxQuor3_error>(7);

// Must equal the length of the subscriptionInbox and contributionInbox arrays, because SendShared
// copies this many bytes into them.
const int kInboxSize = 100;

// The alert subjects, listened to in this order.
const char* const kAdvisorySubjects[] = {"_RYX.ERROR.SYSTEM.>", "_RYX.WARN.SYSTEM.>",
                                         "_RYX.INFO.SYSTEM.RYXD.CONNECTED"};

// Passing a null pointer to a %s conversion is undefined, and service, network, daemon and subject
// may be null when they are logged.
const char* OrNull(const char* text) { return text != nullptr ? text : "NULL"; }

void TracePrint(MoxMsg* msg) { msg->Print(stdout, 1, "%-14s : ", 1, "%-7s %3d : ", nullptr); }

// Calls a registration's callback with its running bit set; afterwards frees
// a registration that was stopped (or orphaned by its transport's end)
// during the outermost call.
void Dispatch(MoxTptClosure* r, const void* subject, void* data, unsigned long size) {
  // Remembers whether an outer call of the same registration is already running, since a callback
  // can lead back to the bus and be entered again. Only the outermost call sees 0 here.
  const unsigned char was = r->flags & MoxTptClosure::kRunning;
  r->flags |= MoxTptClosure::kRunning;
  r->callback(static_cast<char*>(const_cast<void*>(subject)), data, size, r->closure);
  // Puts back the outer call's bit instead of just clearing it. Outermost: 0x40 becomes 0xC0
  // during the callback and 0x40 afterwards. Nested: 0xC0 stays 0xC0, so a stop in the rest of the
  // outer callback still finds the registration running.
  r->flags = static_cast<unsigned char>((r->flags & ~MoxTptClosure::kRunning) | was);
  // A nested call leaves the freeing to the outermost one, whose callback is still using the
  // record. A registration stopped in its callback has flags 0 here and goes on to be freed.
  if (was != 0 || (r->flags & MoxTptClosure::kLive) != 0) return;
  // With an owner, StopListenSubject has put the record on the stopped list, so it must be
  // unlinked as it is freed. Without one, the transport's destructor has already taken it off its
  // list and a plain delete is enough.
  if (r->owner != nullptr)
    r->owner->registrations->stopped.DeleteItem(r);
  else
    delete r;
}

}  // namespace

// ---------------------------------------------------------------------------
// MoxTransport

MoxTransport::MoxTransport(char traceOn)
    : error(MOXERR_FAMILY_QUOR3, 0), trace(traceOn), state(0) {}

MoxTransport::~MoxTransport() = default;

// The base transport has no packed reply handle: the result is null with a size of 0, and a null
// size pointer is accepted.
void* MoxTransport::GetPackedReplyHdl(unsigned long* size) {
  if (size != nullptr) *size = 0;
  return nullptr;
}

char MoxTransport::RequiresSubjectInData() { return 1; }

_status_code MoxTransport::GetUpdateStatus(const char* /*subject*/) { return STATUS_OK; }

char MoxTransport::AddIo(MoxSession* /*session*/) { return 1; }

char MoxTransport::RemoveIo(MoxSession* /*session*/) { return 1; }

// ---------------------------------------------------------------------------
// MoxTptClosure

MoxTptClosure::MoxTptClosure(MoxRyx5Transport* o, MoxTransportCallback cb, void* c)
    : owner(o), callback(cb), closure(c), listenId(nullptr), flags(kLive) {}

// Does not close the listen. Whoever deletes a registration must first have closed its listen id,
// or the bus would call back with a freed record.
MoxTptClosure::~MoxTptClosure() {
  listenId = nullptr;
  flags &= static_cast<unsigned char>(~kLive);
}

// ---------------------------------------------------------------------------
// MoxRyx5Transport

MoxRyx5Transport::MoxRyx5Transport(char traceOn)
    : MoxTransport(traceOn),
      daemonSeen(0),
      session(nullptr),
      ownsSession(0),
      registrations(new Registrations) {
  subscriptionInbox[0] = '\0';
  contributionInbox[0] = '\0';
}

MoxRyx5Transport::~MoxRyx5Transport() {
  while (alerts.NumItems() > 0) StopListenSubject(alerts.DeleteItem(0));
  // Every listen still made for this transport goes before its registration:
  // an adopted bus session outlives the transport and would otherwise call
  // freed records.
  for (MoxListItem* i = registrations->live.first; i != nullptr; i = i->next) {
    MoxTptClosure* r = static_cast<MoxTptClosure*>(i);
    // The result is ignored because the registration goes whether or not the close succeeds.
    if (session != nullptr && r->listenId != nullptr) ryx_Close(session, r->listenId);
    r->listenId = nullptr;
  }
  // An adopted bus session belongs to whoever passed it to Init and is left running.
  if (session != nullptr && ownsSession == 1) ryx_Term(session);
  session = nullptr;
  // A registration whose callback is running is left to its dispatch, which
  // frees it when the callback returns.
  for (MoxList* list : {&registrations->live, &registrations->stopped}) {
    // The head is read afresh on each pass, as both branches below take it off the list.
    while (list->first != nullptr) {
      MoxTptClosure* r = static_cast<MoxTptClosure*>(list->first);
      if ((r->flags & MoxTptClosure::kRunning) != 0) {
        // Unlinks without freeing. The null owner then tells Dispatch to delete the record itself
        // and keeps Ryx5AdvisoryHandler from reaching the destroyed transport.
        list->RemoveItem(r);
        r->owner = nullptr;
        r->flags &= static_cast<unsigned char>(~MoxTptClosure::kLive);
      } else {
        list->DeleteItem(r);
      }
    }
  }
  delete registrations;
}

MoxQuor3_error MoxRyx5Transport::Init(const char* service, const char* network,
                                      const char* daemon, MoxSession* eventSession) {
  if (MoxOutput.log != nullptr)
    MoxOutput.Out("Initialize Ryx5 transport\nService: '%s'\nNetwork: '%s'\nDaemon: '%s'\n",
                  OrNull(service), OrNull(network), OrNull(daemon));
  // A transport that already has a session, its own or an adopted one, reports success and ignores
  // the new arguments.
  if (session != nullptr) return kOk;
  ryx_Error rc = ryx_InitCst(&session, eventSession, service, network, daemon);
  if (rc != RYX_OK) {
    MoxOutput.Err("QUOR3/RYX: Failed to initialize Ryx session for %s, %s, %s\n\t%s\n",
                  OrNull(service), OrNull(network), OrNull(daemon), ryx_ErrorText(session, rc));
    // Keeps null as the mark of an inactive transport: the send and stop methods refuse to work on
    // it, and a later Init can try again.
    session = nullptr;
    return kTransportError;
  }
  if (MoxOutput.log != nullptr) MoxOutput.Out("Ryx5 transport initialization succeeded\n");
  // The session is the transport's own and runs on an event loop: publishing
  // queues its messages and sends them in segments when the loop's pass
  // ends, and delivery takes many small messages from one receive.
  _ryx_UseEventLoopFastPaths(session);
  // Empties the evm_ layer's process-wide slot, so evm_GetRYXSession creates a separate session
  // when next asked instead of returning an earlier one.
  evm_SetRYXSession(nullptr);
  state = 1;
  ownsSession = 1;
  return kOk;
}

MoxQuor3_error MoxRyx5Transport::Init(void* busSession) {
  if (busSession == nullptr) {
    MoxOutput.Err("QUOR3/RYX: Can't initialize MoxRyx5Transport with null session.\n");
    return kBadArgument;
  }
  // Giving the session already held is accepted. A different one is refused, because the existing
  // registrations have listen ids of the held session and are closed on it.
  if (session != nullptr && session != busSession) {
    MoxOutput.Err("QUOR3/RYX: ryxSession was already activiated");
    return kBadArgument;
  }
  session = static_cast<ryx_Session>(busSession);
  evm_SetRYXSession(nullptr);
  state = 1;
  ownsSession = 0;
  return kOk;
}

const char* MoxRyx5Transport::Info() {
  return "This is the MOX QUOR3 transport object which implements the RYX5 interface.";
}

// Created before the bus call, which needs the record as its callback closure. Until Enlist takes
// it, the calling method must pass it to Discard on failure.
MoxTptClosure* MoxRyx5Transport::NewRegistration(MoxTransportCallback callback, void* closure) {
  return new MoxTptClosure(this, callback, closure);
}

// From here on the registration belongs to the live list, and StopListenSubject or the destructor
// disposes of it.
void MoxRyx5Transport::Enlist(MoxTptClosure* r, ryx_ListenId id) {
  r->listenId = id;
  registrations->live.AppendEnd(r);
}

// Only for a registration that was never enlisted: it is deleted without being unlinked from a
// list.
void MoxRyx5Transport::Discard(MoxTptClosure* r, ryx_ListenId id) {
  if (id != nullptr) ryx_Close(session, id);
  delete r;
}

MoxQuor3_error MoxRyx5Transport::StartListenSubject(void** handle, const char* subject,
                                                    MoxTransportCallback callback,
                                                    void* closure) {
  if (trace) MoxOutput.Out("Listening to subject %s\n", OrNull(subject));
  MoxTptClosure* r = NewRegistration(callback, closure);
  ryx_ListenId id = nullptr;
  ryx_Error rc = ryx_ListenSubject(session, &id, subject, RyxQuor3CB, r);
  if (rc == RYX_OK) {
    Enlist(r, id);
    // A caller may pass no handle. It then cannot stop the listen itself, which lasts until the
    // transport is destroyed.
    if (handle != nullptr) *handle = r;
    return kOk;
  }
  Discard(r, id);
  MoxOutput.Err("QUOR3/RYX: Failed to listen for subject '%s': %s\n", OrNull(subject),
                ryx_ErrorText(session, rc));
  if (handle != nullptr) *handle = nullptr;
  return kTransportError;
}

MoxQuor3_error MoxRyx5Transport::StopListenSubject(void* handle) {
  if (session == nullptr) {
    MoxOutput.Err("QUOR3/RYX: Ryx Session has not been activated.\n");
    return kTransportError;
  }
  MoxTptClosure* r = static_cast<MoxTptClosure*>(handle);
  // A null listen id marks a registration already stopped while its callback runs, so a second
  // stop from the same callback returns 1 and does not move the record again.
  if (r == nullptr || r->listenId == nullptr) return kBadArgument;
  MoxQuor3_error result = kOk;
  ryx_Error rc = ryx_Close(session, r->listenId);
  if (rc != RYX_OK) {
    MoxOutput.Err("QUOR3: Failed to close subject : %s\n", ryx_ErrorText(session, rc));
    // A failed close is reported, but the registration is still retired below; the handle is used
    // up either way.
    result = kTransportError;
  }
  // Freeing the record now would pull it from under the Dispatch that is calling its callback. It
  // is parked on the stopped list, and the cleared kLive bit makes the outermost Dispatch free it.
  if ((r->flags & MoxTptClosure::kRunning) != 0) {
    registrations->live.RemoveItem(r);
    registrations->stopped.AppendEnd(r);
    r->listenId = nullptr;
    r->flags &= static_cast<unsigned char>(~MoxTptClosure::kLive);
  } else {
    registrations->live.DeleteItem(r);
  }
  return result;
}

// A null message is sent as an empty one, with size 0 and null bytes.
MoxQuor3_error MoxRyx5Transport::SendData(const char* subject, MoxMsg* msg) {
  if (trace && msg != nullptr) TracePrint(msg);
  uint32_t size = 0;
  const char* bytes = nullptr;
  if (msg != nullptr) {
    size = msg->PackSize();
    bytes = msg->Packed();
  }
  if (session == nullptr) {
    MoxOutput.Err("QUOR3: Ryx session has not been activated.\n");
    return kTransportError;
  }
  ryx_Error rc = ryx_Send(session, subject, RYXMSG_TYPE_OPAQUE, size, bytes);
  if (rc != RYX_OK) {
    MoxOutput.Err("QUOR3/RYX: Error on sendData: %s\n", ryx_ErrorText(session, rc));
    return kTransportError;
  }
  return kOk;
}

MoxQuor3_error MoxRyx5Transport::SendShared(void** handle, const char* subject, uint32_t size,
                                            const void* bytes, MoxTransportCallback callback,
                                            void* closure, char* inbox) {
  // Only the first request on a handle opens an inbox. Later ones reuse it, and their callback and
  // closure arguments are ignored: replies go to the pair given first.
  if (*handle == nullptr) {
    MoxTptClosure* r = NewRegistration(callback, closure);
    // The inbox name is received in a local buffer, so a failed listen leaves the transport's
    // stored name unchanged.
    char buffer[kInboxSize];
    ryx_ListenId id = nullptr;
    ryx_Error rc = ryx_ListenInbox(session, &id, buffer, kInboxSize, RyxQuor3CB, r);
    if (rc != RYX_OK) {
      Discard(r, id);
      *handle = nullptr;
      MoxOutput.Err("QUOR3/RYX: Error on SendRequest: %s\n", ryx_ErrorText(session, rc));
      return kTransportError;
    }
    Enlist(r, id);
    std::memcpy(inbox, buffer, kInboxSize);
    inbox[kInboxSize - 1] = '\0';
    *handle = r;
  }
  // If this send fails, the inbox listen and the handle stay in place, and a retry with the same
  // handle goes straight to sending.
  ryx_Error rc = ryx_SendWithReply(session, subject, inbox, RYXMSG_TYPE_OPAQUE, size, bytes);
  if (rc != RYX_OK) {
    MoxOutput.Err("QUOR3/RYX: Error on SendRequest: %s\n", ryx_ErrorText(session, rc));
    return kTransportError;
  }
  return kOk;
}

MoxQuor3_error MoxRyx5Transport::SendRequest(void** handle, const char* subject, MoxMsg* msg,
                                             MoxTransportCallback callback, void* closure,
                                             MoxQuor3RequestType kind) {
  uint32_t size = 0;
  const char* bytes = "dummy_arg";
  if (msg != nullptr) {
    if (trace) TracePrint(msg);
    size = msg->PackSize();
    bytes = msg->Packed();
  }
  if (session == nullptr) {
    MoxOutput.Err("QUOR3/RYX: Ryx session has not been activated.\n");
    return kTransportError;
  }
  // Unlike StartListenSubject, a request needs somewhere to store its handle, so a null pointer is
  // refused before anything is sent.
  if (handle == nullptr) return kBadArgument;
  if (kind == QUOR3_REQUEST_SUBSCRIPTION)
    return SendShared(handle, subject, size, bytes, callback, closure, subscriptionInbox);
  if (kind == QUOR3_REQUEST_CONTRIBUTION)
    return SendShared(handle, subject, size, bytes, callback, closure, contributionInbox);
  // Other kinds, such as 4 and 5, get a registration and listen id of their own per request, so a
  // handle value left from an earlier request is overwritten, not reused.
  MoxTptClosure* r = NewRegistration(callback, closure);
  ryx_ListenId id = nullptr;
  ryx_Error rc =
      ryx_Rpc(session, &id, subject, RYXMSG_TYPE_STRING, size, bytes, RyxQuor3CB, r);
  if (rc != RYX_OK) {
    // The bus client keeps no listen of a failed request, but one returned
    // with the failure is closed all the same.
    Discard(r, id);
    *handle = nullptr;
    MoxOutput.Err("QUOR3/RYX: Error on SendRequest: %s\n", ryx_ErrorText(session, rc));
    return kTransportError;
  }
  Enlist(r, id);
  *handle = r;
  return kOk;
}

void MoxRyx5Transport::RegisterAlerts(MoxTransportCallback callback, void* closure) {
  // One set of alerts per transport: a second call, even with another callback, changes nothing.
  // If every subject failed before, the list is still empty and the call tries again.
  if (alerts.NumItems() > 0) return;
  for (const char* subject : kAdvisorySubjects) {
    MoxTptClosure* r = NewRegistration(callback, closure);
    ryx_ListenId id = nullptr;
    if (ryx_ListenSubject(session, &id, subject, Ryx5AdvisoryHandler, r) != RYX_OK) {
      Discard(r, id);
      MoxOutput.Err("QUOR3/RYX: Failed to register RYX alerts\n");
      // One refused subject does not prevent listening to the rest.
      continue;
    }
    Enlist(r, id);
    alerts.AppendItem(r);
  }
}

void MoxRyx5Transport::ForgetAlerts(void* closure) {
  for (int i = 0; i < alerts.NumItems(); ++i) {
    MoxTptClosure* r = static_cast<MoxTptClosure*>(alerts.GetItem(i));
    // The listens stay open and the callback is still called, now with a null closure, which it
    // must be able to handle.
    if (r->closure == closure) r->closure = nullptr;
  }
}

void MoxRyx5Transport::RyxQuor3CB(ryx_Session /*busSession*/, const void* subject,
                                  const void* /*reply*/, ryxmsg_Type /*type*/, uint32_t size,
                                  const void* data, void* registration) {
  // Subject and data are passed on without a copy; the casts only drop const to fit the callback
  // type.
  Dispatch(static_cast<MoxTptClosure*>(registration), subject, const_cast<void*>(data), size);
}

void MoxRyx5Transport::Advisory(MoxRyx5Transport* t, const char* subject, MoxTptClosure* r) {
  uintptr_t code = 0;
  // The order of the tests matters: "DISCONNECTED" contains "CONNECTED", so it has to be matched
  // first or a lost daemon would be taken for a connected one.
  if (std::strstr(subject, "SLOWCONSUMER") != nullptr) {
    code = STATUS_TRANSPORT_SLOWCONSUMER;
  } else if (std::strstr(subject, "DISCONNECTED") != nullptr) {
    t->state = 2;
    MoxOutput.Err("\nQUOR3: The Mox/Nimbrel daemon has been disconnected.\n");
    code = STATUS_TRANSPORT_DISCONNECTED;
  } else if (std::strstr(subject, "FASTPRODUCER") != nullptr) {
    code = STATUS_TRANSPORT_FASTPRODUCER;
  } else if (std::strstr(subject, "CONNECTED") != nullptr) {
    t->state = 1;
    // The first connected advisory is only logged, and code stays 0 so no alert is raised. For the
    // sequence connected, disconnected, connected, the callback gets STATUS_TRANSPORT_DISCONNECTED
    // and then STATUS_TRANSPORT_CONNECTED.
    if (t->daemonSeen == 0) {
      if (MoxOutput.log != nullptr) MoxOutput.Out("Advisory from RYX daemon: %s\n", subject);
      t->daemonSeen = 1;
    } else {
      MoxOutput.Err("\nQUOR3: The Mox/Nimbrel daemon has (re)connected.\n");
      code = STATUS_TRANSPORT_CONNECTED;
    }
  }
  // Comes last because the callback may destroy the transport: state is already up to date for it
  // to read, and t is not used afterwards. The status travels as an integer in the data pointer
  // and must not be dereferenced.
  if (code != 0) Dispatch(r, subject, reinterpret_cast<void*>(code), 1);
}

void MoxRyx5Transport::Ryx5AdvisoryHandler(ryx_Session /*busSession*/, const void* subject,
                                           const void* /*reply*/, ryxmsg_Type /*type*/,
                                           uint32_t /*size*/, const void* /*data*/,
                                           void* registration) {
  MoxTptClosure* r = static_cast<MoxTptClosure*>(registration);
  // The owner is null when the transport was destroyed while this registration's callback was
  // running; an advisory arriving then is dropped.
  if (r->owner != nullptr) Advisory(r->owner, static_cast<const char*>(subject), r);
}

void MoxRyx5Transport::ProcessRyx5AdvisoryHandler(ryx_Session /*busSession*/,
                                                  const void* subject, const void* /*reply*/,
                                                  ryxmsg_Type /*type*/, uint32_t /*size*/,
                                                  const void* /*data*/, void* registration) {
  // Updates the state of this transport rather than that of the registration's owner, and does not
  // check the owner first.
  Advisory(this, static_cast<const char*>(subject), static_cast<MoxTptClosure*>(registration));
}
