#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mox/session/MoxSession.h"
#include "moxcustom/MoxCustom.h"
#include "select/KYTEventNotifierImp.h"

namespace {

// A context for each test; descriptor numbers need not be open here, as the
// dispatch is called the way the notifier calls it.
class CustomIo : public testing::Test {
 protected:
  kytMoxContext* ctx = nullptr;
  KYTEventNotifier* n = nullptr;
  void SetUp() override {
    ASSERT_EQ(0, kytMoxContext::numContexts);
    ctx = new kytMoxContext;
    n = ctx->notifier;
    ASSERT_NE(nullptr, n);
  }
  void TearDown() override { delete ctx; }
  moxIoEvent* Event(int fd) { return static_cast<moxIoEvent*>(ctx->fdTable.get(fd)); }
  // Which directions of fd have a notifier client, as "rwe" letters.
  std::string Clients(int fd) {
    std::string s;
    if (n->registeredReadClient(fd)) s += 'r';
    if (n->registeredWriteClient(fd)) s += 'w';
    if (n->registeredExceptionClient(fd)) s += 'e';
    return s;
  }
};

struct Calls {
  std::vector<int> tags;
  kytMoxContext* ctx = nullptr;
  moxIoEventId* toClear = nullptr;
};

struct Reg {
  Calls* calls;
  int tag;
  moxIoEventId* id = nullptr;
  bool clearSelf = false;
};

void OnIo(void* closure, int, _MoxEventId* id) {
  auto* r = static_cast<Reg*>(closure);
  r->calls->tags.push_back(r->tag);
  if (r->clearSelf) {
    EXPECT_EQ(0, MoxCstRemoveIo(r->calls->ctx, reinterpret_cast<moxIoEventId*>(id)));
  }
  if (r->calls->toClear) {
    MoxCstRemoveIo(r->calls->ctx, r->calls->toClear);
    r->calls->toClear = nullptr;
  }
}

TEST_F(CustomIo, ThreeRegistrationsPerDescriptorShareOneClientPerDirection) {
  Calls calls;
  Reg a{&calls, 1}, b{&calls, 2}, c{&calls, 3}, d{&calls, 4};
  a.id = MoxCstAddIo(ctx, 40, MOX_IO_READ, OnIo, &a);
  b.id = MoxCstAddIo(ctx, 40, MOX_IO_READ | MOX_IO_WRITE, OnIo, &b);
  c.id = MoxCstAddIo(ctx, 40, MOX_IO_EXCEPT, OnIo, &c);
  ASSERT_TRUE(a.id && b.id && c.id);
  EXPECT_EQ(nullptr, MoxCstAddIo(ctx, 40, MOX_IO_READ, OnIo, &d));
  EXPECT_EQ("rwe", Clients(40));
  moxIoEvent* e = Event(40);
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(3, e->count);
  EXPECT_EQ(static_cast<KYTIOClient*>(e), n->registeredReadClient(40));

  // Read readiness calls every registration with the read bit, in entry order.
  e->processIORead(40);
  EXPECT_EQ((std::vector<int>{1, 2}), calls.tags);

  // Clearing one frees a place and drops the directions nobody wants.
  EXPECT_EQ(0, MoxCstRemoveIo(ctx, b.id));
  EXPECT_EQ("re", Clients(40));
  d.id = MoxCstAddIo(ctx, 40, MOX_IO_WRITE, OnIo, &d);
  ASSERT_NE(nullptr, d.id);
  EXPECT_EQ(1, d.id->index);
  EXPECT_EQ("rwe", Clients(40));

  // A handle that is not an entry of the descriptor changes nothing.
  moxIoEventId stray{1, e};
  EXPECT_EQ(EVM_CST_BAD_ID, e->clearIoEvent(&stray));
  moxIoEventId outOfRange{3, e};
  EXPECT_EQ(EVM_CST_BAD_ID, e->clearIoEvent(&outOfRange));

  for (Reg* r : {&a, &c, &d}) EXPECT_EQ(0, MoxCstRemoveIo(ctx, r->id));
  EXPECT_EQ("", Clients(40));
  EXPECT_EQ(nullptr, Event(40));
}

TEST_F(CustomIo, RefusedRegistrations) {
  Calls calls;
  Reg a{&calls, 1};
  EXPECT_EQ(nullptr, MoxCstAddIo(ctx, 41, 0, OnIo, &a));
  EXPECT_EQ(nullptr, MoxCstAddIo(ctx, 41, 8, OnIo, &a));
  EXPECT_EQ(nullptr, MoxCstAddIo(ctx, -1, MOX_IO_READ, OnIo, &a));
  EXPECT_EQ(nullptr, Event(41));
  EXPECT_EQ(0, MoxCstRemoveIo(ctx, nullptr));
}

TEST_F(CustomIo, LastRegistrationClearedInItsOwnCallbackDropsTheDescriptor) {
  Calls calls;
  calls.ctx = ctx;
  Reg a{&calls, 1};
  a.clearSelf = true;
  a.id = MoxCstAddIo(ctx, 42, MOX_IO_READ | MOX_IO_WRITE, OnIo, &a);
  ASSERT_NE(nullptr, a.id);
  Event(42)->processIOWrite(42);
  EXPECT_EQ((std::vector<int>{1}), calls.tags);
  EXPECT_EQ("", Clients(42));
  EXPECT_EQ(nullptr, Event(42));
}

TEST_F(CustomIo, ClearingAnotherRegistrationInACallbackPreventsItsCall) {
  Calls calls;
  calls.ctx = ctx;
  Reg a{&calls, 1}, b{&calls, 2}, c{&calls, 3};
  a.id = MoxCstAddIo(ctx, 43, MOX_IO_READ, OnIo, &a);
  b.id = MoxCstAddIo(ctx, 43, MOX_IO_READ, OnIo, &b);
  c.id = MoxCstAddIo(ctx, 43, MOX_IO_WRITE, OnIo, &c);
  calls.toClear = b.id;
  Event(43)->processIORead(43);
  EXPECT_EQ((std::vector<int>{1}), calls.tags);
  // Rechecked once the dispatch ended: read is still wanted by a.
  EXPECT_EQ("rw", Clients(43));
  EXPECT_EQ(2, Event(43)->count);
  // Clearing the write registration in a read callback drops the write client
  // after the dispatch.
  calls.toClear = c.id;
  Event(43)->processIORead(43);
  EXPECT_EQ("r", Clients(43));
  EXPECT_EQ(0, MoxCstRemoveIo(ctx, a.id));
}

// Entries that a callback adds during its descriptor's dispatch are not
// called by it, also in the places of entries it cleared; a direction whose
// entries were all replaced has its notifier client registered anew (the
// notifier then looks at the descriptor again before calling it).
struct Replacing {
  Calls* calls;
  Reg* old[2];
  Reg* fresh[2];
};

void OnIoReplacing(void* closure, int, _MoxEventId*) {
  auto* r = static_cast<Replacing*>(closure);
  r->calls->tags.push_back(0);
  for (Reg* o : r->old) EXPECT_EQ(0, MoxCstRemoveIo(r->calls->ctx, o->id));
  for (Reg* f : r->fresh) f->id = MoxCstAddIo(r->calls->ctx, 46, MOX_IO_READ, OnIo, f);
}

TEST_F(CustomIo, EntriesReplacedInADispatchAreNotCalledByItAndRenewTheClient) {
  auto* imp = dynamic_cast<KYTEventNotifierImp*>(n);
  ASSERT_NE(nullptr, imp);
  Calls calls;
  calls.ctx = ctx;
  Reg a{&calls, 1}, b{&calls, 2}, c{&calls, 3}, d{&calls, 4};
  Replacing replacing{&calls, {&a, &b}, {&c, &d}};
  a.id = MoxCstAddIo(ctx, 46, MOX_IO_READ, OnIoReplacing, &replacing);
  b.id = MoxCstAddIo(ctx, 46, MOX_IO_READ, OnIo, &b);
  ASSERT_TRUE(a.id && b.id);
  const uint64_t putsBefore = imp->readClients->puts();
  Event(46)->processIORead(46);
  EXPECT_EQ((std::vector<int>{0}), calls.tags) << "b was cleared, c and d are new";
  ASSERT_TRUE(c.id && d.id);
  EXPECT_EQ(1, d.id->index);
  EXPECT_EQ("r", Clients(46));
  EXPECT_GT(imp->readClients->putOf(imp->readClients->firstSlotOf(46)), putsBefore);
  // The next dispatch calls them.
  calls.tags.clear();
  Event(46)->processIORead(46);
  EXPECT_EQ((std::vector<int>{3, 4}), calls.tags);
  EXPECT_EQ(0, MoxCstRemoveIo(ctx, c.id));
  EXPECT_EQ(0, MoxCstRemoveIo(ctx, d.id));
}

TEST_F(CustomIo, DestroyedContextDropsItsDescriptorsFromTheNotifier) {
  Calls calls;
  Reg a{&calls, 1}, b{&calls, 2};
  ASSERT_NE(nullptr, MoxCstAddIo(ctx, 44, MOX_IO_READ, OnIo, &a));
  ASSERT_NE(nullptr, MoxCstAddIo(ctx, 45, MOX_IO_WRITE | MOX_IO_EXCEPT, OnIo, &b));
  delete ctx;
  ctx = nullptr;
  EXPECT_EQ("", Clients(44));
  EXPECT_EQ("", Clients(45));
  EXPECT_TRUE(calls.tags.empty());
}

TEST_F(CustomIo, SignalsArePlaceholders) {
  void* id = MoxCstAddSignal(ctx, 10, [](void*, int, _MoxEventId*) { FAIL(); }, nullptr);
  EXPECT_NE(nullptr, id);
  MoxCstRemoveSignal(ctx, id);
}

}  // namespace
