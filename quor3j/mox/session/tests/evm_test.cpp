/*
 * Runs the evm calls the way a host program without a context would, on a plain session. The
 * adding calls create moxSession on first use, while the remove, reset and exit calls leave it
 * null, so the fixture deletes it after each test and checks that it is gone.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "mox/session/MoxEvm.h"
#include "mox/session/MoxSession.h"
#include "mox/session/tests/session_helpers.h"

namespace {

using sessiontest::Pipe;

// Every test starts and ends without a process session.
class Evm : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(nullptr, moxSession); }
  void TearDown() override {
    delete moxSession;
    EXPECT_EQ(nullptr, moxSession);
  }
};

TEST_F(Evm, CallsThatDoNotCreateDoNothingWithoutSession) {
  EXPECT_EQ(EVM_OK, evm_ExitLoop());
  // A made-up id, which must not be looked up when there is no session.
  EXPECT_EQ(EVM_OK, evm_RemoveIo(reinterpret_cast<void*>(0x10)));
  EXPECT_EQ(EVM_OK, evm_RemoveTimer(reinterpret_cast<void*>(0x10)));
  EXPECT_EQ(EVM_OK, evm_RemoveSignal(reinterpret_cast<void*>(0x10)));
  EXPECT_EQ(EVM_REFUSED, evm_ResetTimer(reinterpret_cast<void*>(0x10), 5));
  EXPECT_EQ(nullptr, moxSession);
}

TEST_F(Evm, UnknownIoTypeStillCreatesTheSession) {
  void* id = nullptr;
  EXPECT_EQ(EVM_BAD_IO_TYPE, evm_AddIo(&id, 0, 3, nullptr, nullptr));
  EXPECT_EQ(nullptr, id);
  EXPECT_NE(nullptr, moxSession);
  // The limit itself is already out of range.
  EXPECT_EQ(EVM_REFUSED, evm_AddIo(&id, MOX_SESSION_MAX_FD, EVM_IO_READ, nullptr, nullptr));
  EXPECT_EQ(EVM_REFUSED, evm_AddIo(&id, -1, EVM_IO_READ, nullptr, nullptr));
  EXPECT_EQ(EVM_REFUSED, evm_ResetTimer(nullptr, 5));
  // Null ids are ignored by the remove calls.
  EXPECT_EQ(EVM_OK, evm_RemoveIo(nullptr));
  EXPECT_EQ(EVM_OK, evm_RemoveTimer(nullptr));
  EXPECT_EQ(EVM_OK, evm_RemoveSignal(nullptr));
}

struct RunState {
  int fd = -1;
  int reads = 0;
  int timers = 0;
  void* io = nullptr;
};

void OnRead(void* closure, int fd, _MoxEventId*) {
  auto* r = static_cast<RunState*>(closure);
  char buf[8];
  (void)!read(fd, buf, sizeof buf);
  ++r->reads;
  // Without this a descriptor that is still readable could be reported again while the timer is
  // pending.
  evm_RemoveIo(r->io);
}

// Fires twice: the first run rearms the same id for 1 ms, the second ends the loop, which gives
// the expected count of 2.
void OnTimer(void* closure, _MoxEventId* id) {
  auto* r = static_cast<RunState*>(closure);
  if (++r->timers == 1) {
    EXPECT_EQ(EVM_OK, evm_ResetTimer(id, 1));  // once more
    return;
  }
  evm_ExitLoop();
}

TEST_F(Evm, HostProgramRegistersRunsAndLeaves) {
  Pipe p;
  p.Put();
  RunState run;
  void* timer = nullptr;
  ASSERT_EQ(EVM_OK, evm_AddIo(&run.io, p.r, EVM_IO_READ, OnRead, &run));
  ASSERT_EQ(EVM_OK, evm_AddTimer(&timer, 1, OnTimer, &run));
  ASSERT_EQ(EVM_OK, evm_MainLoop());
  EXPECT_EQ(1, run.reads);
  EXPECT_EQ(2, run.timers);
  EXPECT_EQ(0, moxSession->GetLoopDepth());
}

}  // namespace
