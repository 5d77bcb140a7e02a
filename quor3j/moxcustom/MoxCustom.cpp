/*
 * Turns descriptor and timer requests into notifier registrations, with one context at a time
 * owning the notifier and the wheels. MoxCstAddIo finds or makes the moxIoEvent of a descriptor in
 * fdTable, and setmoxIoEvent fills an entry whose address becomes the handle. Readiness arrives
 * through the processIO methods, which share dispatch. While callbacks run, changes to the entries
 * are only noted in flags, and recheckClients settles the notifier clients afterwards. Timer hooks
 * pass straight to moxTimer, which picks its wheel by delay.
 */
#include "moxcustom/MoxCustom.h"

#include <cstdint>

#include "mox/session/MoxSession.h"

int kytMoxContext::numContexts = 0;

// --- context --------------------------------------------------------------------

kytMoxContext::kytMoxContext() : notifier(nullptr), wheels{}, loopDepth(0) {
  // A context made while another lives keeps a null notifier and null wheels; the hooks test for
  // these before using them.
  if (numContexts == 0) {
    notifier = KYTEventNotifierInit::notifier;
    wheels[0] = new MOXTimerGroupMgr(0, 0);
    // The index matters, since moxTimer::arm picks a wheel by it: 3,000 ms goes to wheel 1, 3,000
    // / 25 = 120 slots ahead.
    wheels[1] = new MOXTimerGroupMgr(10, 25);
    wheels[2] = new MOXTimerGroupMgr(200, 1000);
    wheels[3] = new MOXTimerGroupMgr(10000, 10000);
  }
  ++numContexts;
}

kytMoxContext::~kytMoxContext() {
  // Descriptors still registered leave the notifier with their clients.
  while (fdTable.head) {
    // The event is taken out before remove drops its table entry. Its destructor still needs
    // context->notifier, so this loop runs while the context is intact.
    auto* e = static_cast<moxIoEvent*>(fdTable.head->value);
    fdTable.remove(fdTable.head->key);
    delete e;
  }
  for (MOXTimerGroupMgr*& w : wheels) {
    delete w;
    w = nullptr;
  }
  // At zero the next context made gets the notifier and wheels again.
  --numContexts;
}

// --- descriptors ----------------------------------------------------------------

moxIoEvent::~moxIoEvent() {
  if (!context || !context->notifier) return;
  KYTEventNotifier* n = context->notifier;
  if (flags & kReadClient) n->dropReadClient(fd);
  if (flags & kWriteClient) n->dropWriteClient(fd);
  if (flags & kExceptClient) n->dropExceptionClient(fd);
}

void moxIoEvent::initIoEvent(kytMoxContext* ctx, int descriptor) {
  context = ctx;
  fd = descriptor;
  count = 0;
}

moxIoEventId* moxIoEvent::setmoxIoEvent(unsigned condition, MoxIoCallback callback,
                                        void* closure) {
  for (int i = 0; i < 3; ++i) {
    moxIoEventInfo& e = entries[i];
    // The first free entry is reused, so a cleared entry's address can later be the handle of
    // another registration.
    if (e.flags & moxIoEventInfo::kInUse) continue;
    e.callback = callback;
    e.condition = condition;
    e.closure = closure;
    e.id.index = i;
    e.id.owner = this;
    e.flags |= moxIoEventInfo::kInUse;
    ++count;
    // During a dispatch the notifier clients stay as they are; the recheck at its end adds what
    // the new entry needs.
    if (flags & kDispatching) {
      e.flags |= moxIoEventInfo::kAdded;
      addedInDispatch |= static_cast<unsigned char>(condition);
      flags |= kRecheck;
    } else
      setUpClients(condition);
    return &e.id;
  }
  if (flags & kDispatching)
    flags |= kRecheck;
  else
    recheckClients();
  return nullptr;
}

// Only adds directions that are missing: with a read client present, a read and write condition
// adds just the write client. Dropping is left to recheckClients.
void moxIoEvent::setUpClients(unsigned condition) {
  KYTEventNotifier* n = context->notifier;
  if ((condition & MOX_IO_READ) && !(flags & kReadClient)) {
    n->addReadClient(*this, fd);
    flags |= kReadClient;
  }
  if ((condition & MOX_IO_WRITE) && !(flags & kWriteClient)) {
    n->addWriteClient(*this, fd);
    flags |= kWriteClient;
  }
  if ((condition & MOX_IO_EXCEPT) && !(flags & kExceptClient)) {
    n->addExceptionClient(*this, fd);
    flags |= kExceptClient;
  }
}

int moxIoEvent::clearIoEvent(moxIoEventId* id) {
  // The address comparison rejects a handle whose index is in range but which belongs to another
  // descriptor's event.
  if (!id || id->index < 0 || id->index > 2 || id != &entries[id->index].id) return EVM_CST_BAD_ID;
  const int i = id->index;
  // The condition must be noted before the entry is reset, as dispatch compares it with the added
  // ones.
  if (flags & kDispatching) clearedInDispatch |= static_cast<unsigned char>(entries[i].condition);
  entries[i] = moxIoEventInfo{};
  entries[i].id.index = 0;
  if (flags & kDispatching)
    flags |= kRecheck;
  else
    recheckClients();
  return EVM_CST_OK;
}

void moxIoEvent::recheckClients(unsigned renew) {
  // The union of all conditions in use: one entry for read and one for write want both clients,
  // and a leftover exception client is dropped below.
  unsigned c = 0;
  int n = 0;
  for (const moxIoEventInfo& e : entries)
    if (e.flags & moxIoEventInfo::kInUse) {
      c |= e.condition;
      ++n;
    }
  count = n;
  if (n < 1) {
    // The table entry goes first so that no later lookup finds the freed object. The destructor
    // drops the remaining clients, and callers must not touch the object after this returns.
    context->fdTable.remove(fd);
    delete this;
    return;
  }
  KYTEventNotifier* nt = context->notifier;
  struct Direction {
    unsigned bit;
    unsigned char flag;
    void (KYTEventNotifier::*add)(KYTIOClient&, int);
    void (KYTEventNotifier::*drop)(int);
  };
  static const Direction kDirections[] = {
      {MOX_IO_READ, kReadClient, &KYTEventNotifier::addReadClient,
       &KYTEventNotifier::dropReadClient},
      {MOX_IO_WRITE, kWriteClient, &KYTEventNotifier::addWriteClient,
       &KYTEventNotifier::dropWriteClient},
      {MOX_IO_EXCEPT, kExceptClient, &KYTEventNotifier::addExceptionClient,
       &KYTEventNotifier::dropExceptionClient},
  };
  for (const Direction& d : kDirections) {
    bool registered = (flags & d.flag) != 0;
    bool wanted = (c & d.bit) != 0;
    // A renewed direction is dropped here and, with registered now false, added again just below.
    if (registered && (!wanted || (renew & d.bit))) {
      (nt->*d.drop)(fd);
      flags &= static_cast<unsigned char>(~d.flag);
      registered = false;
    }
    if (wanted && !registered) {
      (nt->*d.add)(*this, fd);
      flags |= d.flag;
    }
  }
}

void moxIoEvent::dispatch(unsigned bit, int descriptor) {
  flags = static_cast<unsigned char>((flags & ~kRecheck) | kDispatching);
  addedInDispatch = clearedInDispatch = 0;
  // Entries are tested one by one as the loop reaches them, so one cleared by an earlier callback
  // is skipped.
  for (moxIoEventInfo& e : entries)
    if ((e.flags & (moxIoEventInfo::kInUse | moxIoEventInfo::kAdded)) == moxIoEventInfo::kInUse &&
        (e.condition & bit) && e.callback)
      e.callback(e.closure, descriptor, reinterpret_cast<_MoxEventId*>(&e.id));
  flags &= static_cast<unsigned char>(~kDispatching);
  // From the next dispatch on, the new entries are called like the others.
  for (moxIoEventInfo& e : entries) e.flags &= static_cast<unsigned char>(~moxIoEventInfo::kAdded);
  // A direction whose registrations were replaced gets a new notifier
  // client: the notifier looks at the descriptor again before calling a
  // client registered after its wait began.
  const unsigned renew = addedInDispatch & clearedInDispatch;
  if ((flags & kRecheck) || renew) recheckClients(renew);  // may delete this object
}

void moxIoEvent::processIORead(int descriptor) { dispatch(MOX_IO_READ, descriptor); }
void moxIoEvent::processIOWrite(int descriptor) { dispatch(MOX_IO_WRITE, descriptor); }
void moxIoEvent::processIOException(int descriptor) { dispatch(MOX_IO_EXCEPT, descriptor); }

// --- hooks ----------------------------------------------------------------------

extern "C" EvmReturns moxevm_MakeCst(void** context) {
  auto* ctx = new kytMoxContext;
  // Deleting the surplus context also takes its count back; *context is left unwritten.
  if (!ctx->notifier) {
    delete ctx;
    return EVM_CST_CONTEXT_EXISTS;
  }
  *context = ctx;
  return EVM_CST_OK;
}

extern "C" void MoxCstMainLoop(kytMoxContext* ctx) {
  if (ctx->loopDepth == 0 || !ctx->notifier) return;
  ctx->notifier->enable();
  // Counted off only after enable() returns, so MoxCstGetLoopDepth still includes the request
  // until then.
  --ctx->loopDepth;
}

extern "C" void MoxCstExitLoop(kytMoxContext* ctx) {
  if (ctx->notifier) ctx->notifier->disable();
}

extern "C" int MoxCstGetLoopDepth(kytMoxContext* ctx) { return ctx->loopDepth; }

extern "C" moxTimer* MoxCstAddTimer(kytMoxContext* ctx, int ms, MoxTimerCallback callback,
                                    void* closure) {
  if (!ctx->wheels[0]) return nullptr;
  auto* t = new moxTimer;
  // The final 0 makes it a one-shot: it frees itself after its callback unless reset in there, and
  // the handle is then dead.
  t->setTimer(ctx, ms < 0 ? 0u : static_cast<uint32_t>(ms), callback, closure, 0);
  return t;
}

extern "C" void MoxCstResetTimer(kytMoxContext*, moxTimer* timer, int ms) {
  if (timer) timer->resetTimer(ms < 0 ? 0u : static_cast<uint32_t>(ms));
}

extern "C" void MoxCstRemoveTimer(kytMoxContext*, moxTimer* timer) {
  if (timer) timer->cancelTimer();
}

extern "C" moxIoEventId* MoxCstAddIo(kytMoxContext* ctx, int fd, unsigned condition,
                                     MoxIoCallback callback, void* closure) {
  if (!(condition & (MOX_IO_READ | MOX_IO_WRITE | MOX_IO_EXCEPT)) || fd < 0 || !ctx->notifier)
    return nullptr;
  auto* e = static_cast<moxIoEvent*>(ctx->fdTable.get(fd));
  // A new event has three free entries, so setmoxIoEvent cannot fail and leave an empty event in
  // the table.
  if (!e) {
    e = new moxIoEvent;
    e->initIoEvent(ctx, fd);
    ctx->fdTable.add(fd, e);
  }
  return e->setmoxIoEvent(condition, callback, closure);
}

extern "C" int MoxCstRemoveIo(kytMoxContext*, moxIoEventId* id) {
  // Clearing an entry nulls its owner, so a second removal returns 0 while other registrations
  // keep the event alive.
  if (!id || !id->owner) return 0;
  return id->owner->clearIoEvent(id);
}

extern "C" void* MoxCstAddSignal(kytMoxContext*, int, MoxSignalCallback, void*) {
  return new int32_t(0);
}

// The type must match the int32_t allocated by MoxCstAddSignal; a null id does nothing.
extern "C" void MoxCstRemoveSignal(kytMoxContext*, void* id) { delete static_cast<int32_t*>(id); }
