// The service list: requested on demand (again each service time-out until a
// list with data arrives) and followed through its update broadcasts; each
// list with data goes to the service-list callback.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mox/MoxLog.h"
#include "mox/MoxOutput.h"
#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/quor3valid/Quor3Validator.h"
#include "mox/session/MoxSession.h"
#include "mox/transport/MoxTransport.h"
#include "msg/MoxMsg.h"

namespace {
constexpr const char* kListSubject = "_QUOR.SERVICES.LIST";
constexpr const char* kUpdateSubject = "_QUOR.SERVICES.UPDATE";
// The first field of a service list must convert to this value; ServicesCBHandler drops a message
// whose first field does not.
constexpr uint16_t kPubMagic = 0x5A89;
}  // namespace

// Asks on each of the three handles that has a transport and whose kind bit is set in
// serviceChannel. A handle that fails does not stop the others, since each keeps its own listens,
// timer and received mark.
void MoxServiceTable::RequestServiceTable() {
  if (impl == nullptr) return;
  const int slots[] = {_MoxServiceTable::kSub1, _MoxServiceTable::kPub,
                       _MoxServiceTable::kContrib};
  for (int slot : slots) {
    _MoxTransportHdl& h = impl->handles[slot];
    if (h.transport && (impl->serviceChannel & h.kind)) h.RegisterServicesCallback();
  }
}

// Starts the request over: earlier listens are stopped first, so a repeated call does not leave
// two of them for one handle. On each error return past the first check both listen handles are
// null.
MoxQuor3_error _MoxTransportHdl::RegisterServicesCallback() {
  if (transport == nullptr || owner == nullptr) {
    MoxOutput.Err("QUOR3: Transport must be activated to retrieve service list.\n");
    return MoxQuor3_error(moxquor3::kServiceList);
  }
  // Cleared so that ServiceTimerCB asks again unless a list with data arrives for this new
  // request.
  servicesReceived = 0;
  for (void** listen : {&servicesUpdateListen, &servicesRequest}) {
    if (*listen) transport->StopListenSubject(*listen);
    *listen = nullptr;
  }
  if (_MoxServiceTable::_moxTrace)
    _MoxServiceTable::_moxTrace->Trace("SERVICETABLE", "Send service table request\nSubject: %s\n", kListSubject);
  if (transport->SendRequest(&servicesRequest, kListSubject, nullptr,
                             _MoxServiceTable::ServicesCBHandler, this,
                             QUOR3_REQUEST_SERVICE_LIST) != 0) {
    servicesRequest = nullptr;
    return MoxQuor3_error(moxquor3::kServiceList);
  }
  if (transport->StartListenSubject(&servicesUpdateListen, kUpdateSubject,
                                    _MoxServiceTable::ServicesCBHandler, this) != 0) {
    servicesUpdateListen = nullptr;
    // The request goes out before the update listen starts. When the listen fails, the request is
    // withdrawn too, so that a caller told of an error is not left with half a registration.
    transport->StopListenSubject(servicesRequest);
    servicesRequest = nullptr;
    return MoxQuor3_error(moxquor3::kServiceList);
  }
  // A time-out of 0 means that the request is sent once and not repeated by timer.
  if (owner->serviceTimeout != 0) {
    MoxSession* s = owner->Session();
    // A timer still running is set back to its full time; a new one is added only when none is
    // held.
    if (servicesRetryTimer && s)
      s->ResetTimer(servicesRetryTimer, owner->serviceTimeout);
    else if (servicesRetryTimer == nullptr)
      owner->AddTimer(&servicesRetryTimer, owner->serviceTimeout, _MoxServiceTable::ServiceTimerCB,
                      this);
  }
  return MoxQuor3_error(0);
}

void _MoxServiceTable::ServiceTimerCB(void* closure, _MoxEventId* id) {
  _MoxTransportHdl* h = static_cast<_MoxTransportHdl*>(closure);
  if (h == nullptr) {
    MoxOutput.Err("QUOR3: servicetable TimerCB() was called without closure.\n");
    return;
  }
  // An id other than the one the handle holds belongs to a timer it no longer waits for, so it
  // must not trigger a request.
  if (id != h->servicesRetryTimer) {
    MoxOutput.Err("QUOR3: Wrong servicetable TimerCB() got called\n");
    return;
  }
  h->servicesRetryTimer = nullptr;  // a one-shot timer: spent once it fires
  // With the timer handle now null, RegisterServicesCallback adds a new timer. This makes the
  // retry loop run until servicesReceived is 1.
  if (h->servicesReceived == 0) h->RegisterServicesCallback();
}

void _MoxServiceTable::ServicesCBHandler(char* subject, void* data, unsigned long size,
                                         void* closure) {
  _MoxTransportHdl* h = static_cast<_MoxTransportHdl*>(closure);
  if (h == nullptr || h->owner == nullptr || data == nullptr) return;
  _MoxServiceTable* t = h->owner;
  // The validator and the reader take 32-bit lengths, so a larger size is refused here instead of
  // being cut by the cast.
  if (size > 0xFFFFFFFFul) return;
  const uint32_t length = static_cast<uint32_t>(size);
  if (MoxServiceTable* o = t->owner; o && o->failSafe && o->validator) {
    const MoxErr checked = o->validator->ValidateServiceListMsg(static_cast<char*>(data), length);
    MoxOutput.Err("QUOR3 Fail-Safe status: %s\n", checked.Print(nullptr, 0));
    // Just a validation error of this family drops the message; another error is printed and
    // reading goes on.
    if (checked.family == moxquor3::kFamily && checked.code == moxquor3::kValidation) return;
  }
  MoxMsg msg;
  if (msg.UnPack(static_cast<char*>(data), length).code != 0) return;
  MoxField field;
  if (field.First(&msg).code != 0) return;
  uint16_t magic = 0;
  if (field.Convert(magic).code != 0 || magic != kPubMagic) return;
  if (t->serviceCallback == nullptr) return;

  MoxQuor3ServiceList list;
  list.channel = h->kind;
  list.wireData = data;
  list.wireDataSize = length;
  // "U" and "D" may come in either order, other names are skipped, and a repeated field replaces
  // the earlier one.
  for (MoxErr e = field.Next(); e.code == 0; e = field.Next()) {
    const char* name = field.Name();
    if (name == nullptr) continue;
    if (name[0] == 'U' && name[1] == 0) {
      uint32_t id = 0;
      list.publisherId = field.Convert(id).code == 0 ? id : 0;
    } else if (name[0] == 'D' && name[1] == 0) {
      list.data = const_cast<void*>(field.Value());
      list.dataSize = field.Size();
    }
  }
  // Leaves before servicesReceived is set, so an empty list counts as no answer and the retry
  // timer asks again.
  if (list.dataSize == 0 || list.data == nullptr) return;
  if (_MoxServiceTable::Tracing("SERVICETABLE")) {
    char* hex = nullptr;
    _MoxServiceTable::MoxLogMsgToHex(static_cast<const char*>(list.data), list.dataSize, &hex);
    _MoxServiceTable::_moxTrace->Trace(
        "SERVICETABLE", "Service table received\nSubject: %s\nData Size: %d\nData In Hex:\n%s\n",
        subject ? subject : "", static_cast<int>(list.dataSize), hex ? hex : "");
    std::free(hex);
  }
  // Set before the callback: if the callback requests the table again, the 0 written by that
  // request must stay.
  h->servicesReceived = 1;
  reinterpret_cast<void (*)(MoxQuor3ServiceList*, void*)>(t->serviceCallback)(
      &list, t->serviceCallbackData);
}
