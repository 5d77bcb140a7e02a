// MoxDummyEx: the service table that creates and owns its bus transports.
#include "mox/MoxOutput.h"
#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/transport/MoxTransport.h"

using moxquor3::Result;

MoxDummy::~MoxDummy() = default;

// A null slot means that this transport has not been started; the start operations and the session
// getters both go by that.
MoxDummyEx::MoxDummyEx(char caching)
    : MoxServiceTable(caching),
      initValue(0),
      subTransport(nullptr),
      subTransport2(nullptr),
      pubTransport(nullptr),
      contribTransport(nullptr) {}

// The base class's destructor runs only after this body, when the transports are already deleted,
// so the cleanup cannot be left to it.
MoxDummyEx::~MoxDummyEx() {
  // The private table stops its listens while the transports still live.
  CleanUp();
  delete subTransport;
  delete subTransport2;
  delete pubTransport;
  delete contribTransport;
  subTransport = subTransport2 = pubTransport = contribTransport = nullptr;
}

void MoxDummyEx::Init(int value) { initValue = value; }

// The four getters give the bus session of one transport each, or null while its slot is empty.
void* MoxDummyEx::GetDummyExSConn() { return subTransport ? subTransport->GetSession() : nullptr; }
void* MoxDummyEx::GetDummyExLConn() {
  return subTransport2 ? subTransport2->GetSession() : nullptr;
}
void* MoxDummyEx::GetDummyExPConn() { return pubTransport ? pubTransport->GetSession() : nullptr; }
void* MoxDummyEx::GetDummyExCConn() {
  return contribTransport ? contribTransport->GetSession() : nullptr;
}

namespace {

// With adopt set, the transport takes the caller's session and the three texts are ignored;
// otherwise it opens its own from them.
MoxQuor3_error InitTransport(MoxRyx5Transport* t, bool adopt, void* busSession,
                             const char* service, const char* network, const char* daemon) {
  return adopt ? t->Init(busSession) : t->Init(service, network, daemon, nullptr);
}

}  // namespace

// Activation of freshly made transports: when it fails, what it registered
// is stopped, the transports are deleted and their slots are empty again,
// so no listen stays behind on a bus session that the caller may end.
MoxErr MoxDummyEx::Start(MoxRyx5Transport** first, MoxRyx5Transport** second, int which) {
  // The slots must hold initialized transports by now. The value 1 stands for the subscriber pair,
  // 2 for the publisher and any other for the contributor; the error from activation is kept in r
  // and reported after the cleanup.
  MoxQuor3_error r;
  if (which == 1)
    r = ActivateSubscriber(*first, second ? *second : nullptr);
  else if (which == 2)
    r = ActivatePublisher(*first);
  else
    r = ActivateContribution(*first);
  if (r != 0) {
    if (impl) {
      // Both subscriber places are deactivated, the second before the first, since the activation
      // may have failed after registering part of its listens. This has to come before the
      // transports are deleted below.
      if (which == 1) {
        impl->Deactivate(_MoxServiceTable::kSub2);
        impl->Deactivate(_MoxServiceTable::kSub1);
      } else {
        impl->Deactivate(which == 2 ? _MoxServiceTable::kPub : _MoxServiceTable::kContrib);
      }
    }
    // The loop works on the addresses of the members, so that the members themselves become null
    // and a later start finds them free. A start with one transport passes no second slot.
    for (MoxRyx5Transport** slot : {first, second}) {
      if (slot == nullptr) continue;
      delete *slot;
      *slot = nullptr;
    }
  }
  return Done(r);
}

MoxErr MoxDummyEx::StartDummyExS(void* busSession, void* busSession2) {
  if (busSession == nullptr) return Done(moxquor3::kBadArg);
  if (subTransport || subTransport2) {
    MoxOutput.Err("QUOR3: Subscriber transports have already been initialized");
    return Done(moxquor3::kBadArg);
  }
  subTransport = new MoxRyx5Transport(traceListens);
  if (MoxQuor3_error c = subTransport->Init(busSession)) return Done(c);
  // The second session is optional; without it the second slot stays null and Start activates the
  // first transport alone.
  if (busSession2) {
    subTransport2 = new MoxRyx5Transport(traceListens);
    if (MoxQuor3_error c = subTransport2->Init(busSession2)) return Done(c);
  }
  return Start(&subTransport, &subTransport2, 1);
}

MoxErr MoxDummyEx::StartDummyExS(const char* service, const char* network, const char* daemon,
                                 const char* service2, const char* network2,
                                 const char* daemon2) {
  // Either slot being filled refuses the start, so that running transports are never overwritten.
  if (subTransport || subTransport2) {
    MoxOutput.Err("QUOR3: Subscriber transport has already been initialized");
    return Done(moxquor3::kBadArg);
  }
  subTransport = new MoxRyx5Transport(traceListens);
  if (MoxQuor3_error c = subTransport->Init(service, network, daemon, nullptr)) return Done(c);
  // One text is enough to ask for a second transport; those left null are passed on as they are.
  if (service2 || network2 || daemon2) {
    subTransport2 = new MoxRyx5Transport(traceListens);
    if (MoxQuor3_error c = subTransport2->Init(service2, network2, daemon2, nullptr))
      return Done(c);
  }
  return Start(&subTransport, &subTransport2, 1);
}

// Shared by the publisher and contributor starts: picks the slot, refuses it when filled, then
// makes, initializes and activates the transport. The slot is passed on by address so that Start
// can empty it if activation fails.
MoxErr MoxDummyEx::StartOne(int which, bool adopt, void* busSession, const char* service,
                            const char* network, const char* daemon) {
  MoxRyx5Transport** slot = which == 2 ? &pubTransport : &contribTransport;
  if (*slot) {
    MoxOutput.Err(which == 2 ? "QUOR3: Publisher transport has already been initialized"
                             : "QUOR3: Contributor transport has already been initialized");
    return Done(moxquor3::kBadArg);
  }
  *slot = new MoxRyx5Transport(traceListens);
  if (MoxQuor3_error c = InitTransport(*slot, adopt, busSession, service, network, daemon))
    return Done(c);
  return Start(slot, nullptr, which);
}

MoxErr MoxDummyEx::StartDummyExP(void* busSession) {
  return StartOne(2, true, busSession, nullptr, nullptr, nullptr);
}
// The 4 selects the contributor slot in StartOne and falls to the last branch in Start.
MoxErr MoxDummyEx::StartDummyExC(void* busSession) {
  return StartOne(4, true, busSession, nullptr, nullptr, nullptr);
}
MoxErr MoxDummyEx::StartDummyExP(const char* service, const char* network, const char* daemon) {
  return StartOne(2, false, nullptr, service, network, daemon);
}
MoxErr MoxDummyEx::StartDummyExC(const char* service, const char* network, const char* daemon) {
  return StartOne(4, false, nullptr, service, network, daemon);
}
