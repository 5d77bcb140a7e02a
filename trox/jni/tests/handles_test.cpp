// Handles for native records: a live handle finds its record; a handle made
// stale by drop, by its channel's close or by dropping everything finds
// nothing, even after its slot was reused; made-up values and handles of
// another kind find nothing.
#include <gtest/gtest.h>

#include <limits>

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

}  // namespace
