// Quor3TimerEvent against an event manager of the test's own, which can
// refuse a timer: only a timer the event manager took counts as pending.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <vector>

#include "mox/session/MoxEvm.h"
#include "util/Quor3Timer.h"

namespace {

struct FakeEvm {
  int addResult = EVM_OK;
  int adds = 0;
  std::vector<int> addedMs;
  std::vector<int> resetMs;
  std::vector<void*> removed;
  MoxTimerCallback callback = nullptr;
  void* closure = nullptr;
  int slot = 0;  // the handle the fake gives out is its address
};

FakeEvm evm;

}  // namespace

extern "C" int evm_AddTimer(void** id, int ms, MoxTimerCallback callback, void* closure) {
  ++evm.adds;
  if (evm.addResult != EVM_OK) return evm.addResult;
  evm.addedMs.push_back(ms);
  evm.callback = callback;
  evm.closure = closure;
  *id = &evm.slot;
  return EVM_OK;
}

extern "C" int evm_ResetTimer(void*, int ms) {
  evm.resetMs.push_back(ms);
  return EVM_OK;
}

extern "C" int evm_RemoveTimer(void* id) {
  evm.removed.push_back(id);
  return EVM_OK;
}

namespace {

using quor3jni::util::Quor3Timer;
using quor3jni::util::TimerClient;
using quor3jni::util::TimerEvent;

struct CountingClient : TimerClient {
  int calls = 0;
  void processTimerEvent(TimerEvent*) override { ++calls; }
};

class Quor3TimerTest : public ::testing::Test {
 protected:
  void SetUp() override { evm = FakeEvm(); }
  CountingClient client;
  Quor3Timer timer;
};

TEST_F(Quor3TimerTest, RefusedTimerIsNotPendingAndIsAddedAgainNextTime) {
  std::unique_ptr<TimerEvent> event(timer.createTimerEvent(client));
  evm.addResult = EVM_REFUSED;
  event->schedule(50);
  EXPECT_EQ(evm.adds, 1);
  EXPECT_FALSE(event->isPending());
  event->cancel();  // nothing was added, so nothing is removed
  EXPECT_TRUE(evm.removed.empty());
  event->reschedule(60);  // still idle: adds again rather than resetting
  EXPECT_EQ(evm.adds, 2);
  EXPECT_TRUE(evm.resetMs.empty());
  EXPECT_FALSE(event->isPending());

  evm.addResult = EVM_OK;
  event->reschedule(70);
  EXPECT_TRUE(event->isPending());
  EXPECT_EQ(evm.addedMs, std::vector<int>{70});
  event.reset();  // the destructor removes the pending timer
  EXPECT_EQ(evm.removed, std::vector<void*>{&evm.slot});
}

TEST_F(Quor3TimerTest, PendingTimerIsResetThenFiresOnceAndIsIdleAgain) {
  std::unique_ptr<TimerEvent> event(timer.createTimerEvent(client));
  event->schedule(10);
  event->reschedule(static_cast<long>(INT_MAX) + 5);  // clamped to the manager's int
  event->reschedule(-3);
  EXPECT_EQ(evm.adds, 1);
  EXPECT_EQ(evm.resetMs, (std::vector<int>{INT_MAX, 0}));
  ASSERT_NE(evm.callback, nullptr);
  evm.callback(evm.closure, nullptr);
  EXPECT_EQ(client.calls, 1);
  EXPECT_FALSE(event->isPending());
  event.reset();  // fired: nothing left to remove
  EXPECT_TRUE(evm.removed.empty());
}

}  // namespace
