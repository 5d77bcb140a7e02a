// Handles for native records: a live handle finds its record; a handle made
// stale by drop, by its channel's close or by dropping everything finds
// nothing, even after its slot was reused; made-up values and handles of
// another kind find nothing. A pinned record outlives its handle until the
// last pin is let go, and only that call ends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "jni/troxJniHandles_int.h"

using namespace troxjni;

namespace {

class HandlesTest : public ::testing::Test {
 protected:
  void TearDown() override { handleDropAll(); }
  int a = 1, b = 2, c = 3;
};

TEST_F(HandlesTest, LiveHandleFindsItsRecordAndEntry) {
  int64_t ch = handleAdd(HandleKind::kChannel, &a);
  int64_t buf = handleAdd(HandleKind::kBuffer, &b, ch, 100, false);
  ASSERT_NE(ch, 0);
  ASSERT_NE(buf, 0);
  EXPECT_EQ(handleRecord(HandleKind::kChannel, ch), &a);
  HandleEntry e;
  ASSERT_TRUE(handleFind(HandleKind::kBuffer, buf, &e));
  EXPECT_EQ(e.record, &b);
  EXPECT_EQ(e.owner, ch);
  EXPECT_EQ(e.room, 100u);
  EXPECT_FALSE(e.readBuffer);
}

TEST_F(HandlesTest, StaleHandleOfAReusedSlotFindsNothing) {
  int64_t first = handleAdd(HandleKind::kChannel, &a);
  EXPECT_TRUE(handleDrop(HandleKind::kChannel, first));
  EXPECT_FALSE(handleDrop(HandleKind::kChannel, first));
  int64_t second = handleAdd(HandleKind::kChannel, &b);  // the same slot again
  EXPECT_NE(first, second);
  EXPECT_EQ(first & 0xFFFFFF, second & 0xFFFFFF);
  EXPECT_EQ(handleRecord(HandleKind::kChannel, first), nullptr);
  EXPECT_EQ(handleRecord(HandleKind::kChannel, second), &b);
}

TEST_F(HandlesTest, MadeUpValuesAndOtherKindsFindNothing) {
  int64_t ch = handleAdd(HandleKind::kChannel, &a);
  for (int64_t forged :
       {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{12345}, ch + 1, ch ^ (int64_t{1} << 40),
        ch & 0xFFFFFFFF, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
        static_cast<int64_t>(reinterpret_cast<intptr_t>(&a))}) {
    EXPECT_EQ(handleRecord(HandleKind::kChannel, forged), nullptr) << forged;
  }
  EXPECT_EQ(handleRecord(HandleKind::kServer, ch), nullptr);
  EXPECT_EQ(handleRecord(HandleKind::kBuffer, ch), nullptr);
}

TEST_F(HandlesTest, ClosingAChannelDropsItsBuffersOrOnlyItsReadBuffers) {
  int64_t ch = handleAdd(HandleKind::kChannel, &a);
  int64_t other = handleAdd(HandleKind::kChannel, &b);
  int64_t written = handleAdd(HandleKind::kBuffer, &c, ch, 10, false);
  int64_t read = handleAdd(HandleKind::kBuffer, &c, ch, 10, true);
  int64_t foreign = handleAdd(HandleKind::kBuffer, &c, other, 10, false);
  handleDropOwned(ch, true);
  EXPECT_EQ(handleRecord(HandleKind::kBuffer, read), nullptr);
  EXPECT_EQ(handleRecord(HandleKind::kBuffer, written), &c);
  handleDropOwned(ch);
  EXPECT_EQ(handleRecord(HandleKind::kBuffer, written), nullptr);
  EXPECT_EQ(handleRecord(HandleKind::kBuffer, foreign), &c);
  EXPECT_EQ(handleRecord(HandleKind::kChannel, ch), &a);
}

TEST_F(HandlesTest, DropAllLeavesNothingLive) {
  int64_t ch = handleAdd(HandleKind::kChannel, &a);
  int64_t sv = handleAdd(HandleKind::kServer, &b);
  EXPECT_EQ(handleCount(), 2u);
  handleDropAll();
  EXPECT_EQ(handleCount(), 0u);
  EXPECT_EQ(handleRecord(HandleKind::kChannel, ch), nullptr);
  EXPECT_EQ(handleRecord(HandleKind::kServer, sv), nullptr);
}

TEST_F(HandlesTest, AnEndedHandleIsStaleAtOnceAndItsLastPinEndsIt) {
  int64_t ch = handleAdd(HandleKind::kChannel, &a);
  HandleEntry e;
  ASSERT_TRUE(handlePin(HandleKind::kChannel, ch, &e));  // a reader
  EXPECT_EQ(e.record, &a);
  ASSERT_TRUE(handlePin(HandleKind::kChannel, ch, nullptr));  // the closer
  uint32_t others = 9;
  ASSERT_TRUE(handleEnd(HandleKind::kChannel, ch, &others));
  EXPECT_EQ(others, 1u);
  EXPECT_FALSE(handleEnd(HandleKind::kChannel, ch, nullptr)) << "a second close";
  EXPECT_FALSE(handlePin(HandleKind::kChannel, ch, nullptr)) << "a call after the close";
  EXPECT_EQ(handleRecord(HandleKind::kChannel, ch), nullptr);
  EXPECT_FALSE(handleAwaitAlone(HandleKind::kChannel, ch, 10));
  // The slot is not reused while pinned: a new handle takes another one.
  int64_t other = handleAdd(HandleKind::kChannel, &b);
  EXPECT_NE(other & 0xFFFFFF, ch & 0xFFFFFF);
  EXPECT_FALSE(handleUnpin(HandleKind::kChannel, ch)) << "the closer leaves first";
  EXPECT_TRUE(handleUnpin(HandleKind::kChannel, ch)) << "the reader leaves last and ends it";
  EXPECT_FALSE(handleUnpin(HandleKind::kChannel, ch));
  EXPECT_EQ(handleAdd(HandleKind::kChannel, &c) & 0xFFFFFF, ch & 0xFFFFFF) << "now reused";
}

TEST_F(HandlesTest, ABufferIsPinnedByOneCallAtATime) {
  int64_t ch = handleAdd(HandleKind::kChannel, &a);
  int64_t buf = handleAdd(HandleKind::kBuffer, &b, ch, 10, false);
  ASSERT_TRUE(handlePin(HandleKind::kBuffer, buf, nullptr, true));
  EXPECT_FALSE(handlePin(HandleKind::kBuffer, buf, nullptr, true));
  EXPECT_FALSE(handlePin(HandleKind::kBuffer, buf, nullptr, false));
  // Written: its handle is dropped while held, and its slot waits for the holder.
  EXPECT_TRUE(handleDrop(HandleKind::kBuffer, buf));
  EXPECT_FALSE(handlePin(HandleKind::kBuffer, buf, nullptr, true));
  EXPECT_NE(handleAdd(HandleKind::kBuffer, &c, ch, 10, false) & 0xFFFFFF, buf & 0xFFFFFF);
  EXPECT_FALSE(handleUnpin(HandleKind::kBuffer, buf)) << "a buffer is never ended by its pin";
  // A channel pinned by several calls is never held exclusively.
  ASSERT_TRUE(handlePin(HandleKind::kChannel, ch, nullptr));
  EXPECT_FALSE(handlePin(HandleKind::kChannel, ch, nullptr, true));
  // A buffer and its channel in one step; a buffer of a closed channel is stale.
  int64_t next = handleAdd(HandleKind::kBuffer, &c, ch, 20, false);
  HandleEntry e, owner;
  ASSERT_TRUE(handlePinBuffer(next, &e, &owner));
  EXPECT_EQ(e.record, &c);
  EXPECT_EQ(owner.record, &a);
  EXPECT_FALSE(handlePinBuffer(next, &e, &owner));
  EXPECT_FALSE(handleUnpin(HandleKind::kBuffer, next));
  ASSERT_TRUE(handleEnd(HandleKind::kChannel, ch, nullptr));
  EXPECT_FALSE(handlePinBuffer(next, &e, &owner));
  EXPECT_FALSE(handleUnpin(HandleKind::kChannel, ch));
  EXPECT_TRUE(handleUnpin(HandleKind::kChannel, ch)) << "the buffer's call was the last";
}

TEST_F(HandlesTest, DropAllWhilePinnedEndsNothing) {
  int64_t ch = handleAdd(HandleKind::kChannel, &a);
  ASSERT_TRUE(handlePin(HandleKind::kChannel, ch, nullptr));
  ASSERT_TRUE(handlePin(HandleKind::kChannel, ch, nullptr));
  ASSERT_TRUE(handleEnd(HandleKind::kChannel, ch, nullptr));
  handleDropAll();
  EXPECT_EQ(handleCount(), 0u);
  EXPECT_FALSE(handleUnpin(HandleKind::kChannel, ch));
  EXPECT_FALSE(handleUnpin(HandleKind::kChannel, ch)) << "the records were freed with the library";
}

// Threads pin and let go of one channel while another closes it: exactly one
// of them ends it, after every other has let go.
TEST_F(HandlesTest, ExactlyTheLastOfManyThreadsEndsAClosedRecord) {
  for (int round = 0; round < 100; ++round) {
    int64_t ch = handleAdd(HandleKind::kChannel, &a);
    std::atomic<int> inside{0}, ends{0};
    auto call = [&] {
      if (!handlePin(HandleKind::kChannel, ch, nullptr)) return false;
      ++inside;
      std::this_thread::yield();
      --inside;
      if (handleUnpin(HandleKind::kChannel, ch)) {
        if (inside != 0) ADD_FAILURE() << "ended while another call was inside";
        ++ends;
      }
      return true;
    };
    std::vector<std::thread> users;
    for (int i = 0; i < 3; ++i)
      users.emplace_back([&] {
        while (call()) {
        }
      });
    std::this_thread::yield();
    ASSERT_TRUE(handlePin(HandleKind::kChannel, ch, nullptr));
    ASSERT_TRUE(handleEnd(HandleKind::kChannel, ch, nullptr));
    EXPECT_TRUE(handleAwaitAlone(HandleKind::kChannel, ch, 20000));
    if (handleUnpin(HandleKind::kChannel, ch)) ++ends;
    for (std::thread &t : users) t.join();
    EXPECT_EQ(ends, 1) << round;
  }
}

// The last uninitialise: every handle goes stale and none is given out; a
// record a call still pins is handed to the uninitialise (pinned once more)
// and ended by the last to let go; what the library frees is freed after the
// last call inside has left, on its thread, when the wait ran out first.
std::atomic<int> finishes{0};
void countFinish() { ++finishes; }

TEST_F(HandlesTest, TheGateEndsHandlesAndFinishesAfterTheLastCallInside) {
  finishes = 0;
  int64_t ch = handleAdd(HandleKind::kChannel, &a);
  int64_t idle = handleAdd(HandleKind::kServer, &b);
  const uint32_t ticket = gateEnter();
  ASSERT_NE(ticket, 0u);
  ASSERT_TRUE(handlePin(HandleKind::kChannel, ch, nullptr));
  std::vector<HeldRecord> held = gateClose();
  ASSERT_EQ(held.size(), 1u) << "only the pinned record is held";
  EXPECT_EQ(held[0].record, &a);
  EXPECT_FALSE(handleFind(HandleKind::kChannel, ch, nullptr));
  EXPECT_FALSE(handleFind(HandleKind::kServer, idle, nullptr));
  EXPECT_EQ(handleAdd(HandleKind::kChannel, &c), 0) << "no handle while the gate is closed";
  EXPECT_FALSE(gateEnter()) << "a new call is refused";
  EXPECT_FALSE(handleUnpin(held[0].kind, held[0].handle)) << "the call inside still pins it";
  EXPECT_FALSE(gateDrain(5, countFinish)) << "a call is still inside";
  EXPECT_TRUE(gatePending(false));
  EXPECT_EQ(finishes, 0);
  EXPECT_TRUE(handleUnpin(HandleKind::kChannel, ch)) << "the call that lets go last ends the record";
  std::thread leaver([ticket] { gateLeave(ticket); });
  leaver.join();
  EXPECT_EQ(finishes, 1) << "the last call to leave finishes the uninitialise";
  EXPECT_FALSE(gatePending(true));
  EXPECT_EQ(gateCalls(), 0u);
  gateOpen();
  const uint32_t next = gateEnter();
  ASSERT_NE(next, 0u);
  EXPECT_NE(handleAdd(HandleKind::kChannel, &c), 0);
  gateLeave(next);
  // With nobody inside the drain returns at once and leaves the finish to
  // its caller.
  gateClose();
  EXPECT_TRUE(gateDrain(5, countFinish));
  EXPECT_EQ(finishes, 1);
  gateOpen();
}

// What the last uninitialise ends at once: the channels and servers no call
// pins. Not a pinned record (its last holder ends it), not a buffer (its
// channel's close takes it), and not a record whose handle a call still
// inside gave out (that call may go on using it); once that call left, its
// record is idle like any other.
TEST_F(HandlesTest, TheGateHandsOverTheRecordsNoCallHolds) {
  int records[6];
  int64_t plain = 0, server = 0, pinned = 0;
  std::thread([&] {  // handles given out by calls long over
    plain = handleAdd(HandleKind::kChannel, &records[0]);
    server = handleAdd(HandleKind::kServer, &records[1]);
    pinned = handleAdd(HandleKind::kChannel, &records[2]);
    handleAdd(HandleKind::kBuffer, &records[3], plain, 16, false);
  }).join();
  std::atomic<int> step{0};
  std::thread giver([&] {  // a call that gave out a handle and goes on with its record
    const uint32_t ticket = gateEnter();
    handleAdd(HandleKind::kChannel, &records[4]);
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    gateLeave(ticket);
  });
  std::thread done([&] {  // a call that gave out a handle and left
    const uint32_t ticket = gateEnter();
    handleAdd(HandleKind::kServer, &records[5]);
    gateLeave(ticket);
  });
  done.join();
  while (step.load() != 1) std::this_thread::yield();
  const uint32_t ticket = gateEnter();
  ASSERT_TRUE(handlePin(HandleKind::kChannel, pinned, nullptr));
  std::vector<HeldRecord> idle;
  std::vector<HeldRecord> held = gateClose(&idle);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].record, &records[2]);
  std::vector<void *> idleRecords;
  for (const HeldRecord &r : idle) idleRecords.push_back(r.record);
  std::sort(idleRecords.begin(), idleRecords.end());
  std::vector<void *> expected{&records[0], &records[1], &records[5]};
  EXPECT_EQ(idleRecords, expected);
  for (const HeldRecord &r : idle) EXPECT_EQ(r.kind, r.record == &records[0] ? HandleKind::kChannel
                                                   : HandleKind::kServer);
  EXPECT_FALSE(handleFind(HandleKind::kServer, server, nullptr));
  step = 2;
  giver.join();
  EXPECT_FALSE(handleUnpin(held[0].kind, held[0].handle)) << "the call inside still pins it";
  EXPECT_TRUE(handleUnpin(HandleKind::kChannel, pinned));
  gateLeave(ticket);
  EXPECT_TRUE(gateDrain(5, countFinish));
  gateOpen();
}

// An initialise after the last uninitialise while a call of the old
// generation is still inside: the new generation opens at once, the old
// call gets no handle of it, each generation's calls are counted apart, and
// the old one's finish runs when its last call leaves, without touching the
// new generation.
TEST_F(HandlesTest, AnEndedGenerationsCallsAreCountedApart) {
  finishes = 0;
  std::atomic<int> step{0};
  std::atomic<int64_t> oldCallsHandle{-1};
  std::thread oldCall([&] {
    const uint32_t ticket = gateEnter();
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    oldCallsHandle = handleAdd(HandleKind::kChannel, &a);  // after the new generation opened
    gateLeave(ticket);
  });
  while (step.load() != 1) std::this_thread::yield();
  gateClose();
  EXPECT_FALSE(gateDrain(5, countFinish));
  gateOpen();
  EXPECT_TRUE(gatePending(false)) << "the old generation's finish is still to run";
  EXPECT_EQ(gateCalls(), 0u) << "the old call is not one of the new generation's";
  const uint32_t fresh = gateEnter();
  ASSERT_NE(fresh, 0u) << "the new generation lets calls in at once";
  const int64_t mine = handleAdd(HandleKind::kServer, &b);
  EXPECT_NE(mine, 0);
  step = 2;
  oldCall.join();
  EXPECT_EQ(oldCallsHandle.load(), 0) << "the old call gets no handle of the new generation";
  EXPECT_EQ(finishes, 1) << "the old generation's last call finished it";
  EXPECT_FALSE(gatePending(false));
  EXPECT_EQ(gateCalls(), 1u) << "the new generation's call is still counted";
  EXPECT_TRUE(handleFind(HandleKind::kServer, mine, nullptr)) << "the new generation's handle lives on";
  gateLeave(fresh);
  // The new generation ends by itself as before.
  gateClose();
  EXPECT_TRUE(gateDrain(5, countFinish));
  EXPECT_EQ(finishes, 1);
  gateOpen();
}

}  // namespace
