/*
 * Checks the socket library's reference count, which must return to its starting value, and its
 * clock against std::time.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "transport_utils/kytSocketLib.h"

namespace {

TEST(SocketLib, StartsOnceAndCountsEveryReference) {
  const int32_t before = kytSocketLibRefCount();
  char text[256] = "stale";
  EXPECT_EQ(kytStartSocketLib(text), 1);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(kytInitSocketLib(text), 1);
  EXPECT_EQ(kytInitSocketLib(nullptr), 1);  // a second start only counts
  // Three successful calls add two: kytStartSocketLib takes no reference, so two cleanups restore
  // the count.
  EXPECT_EQ(kytSocketLibRefCount(), before + 2);
  EXPECT_EQ(kytCleanupSocketLib(), 1);
  EXPECT_EQ(kytCleanupSocketLib(), 1);
  EXPECT_EQ(kytSocketLibRefCount(), before);
}

TEST(SocketLib, GetTimeGivesTheCalendarSecond) {
  int64_t out = 0;
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  const int64_t now = kytGetTime(&out);
  EXPECT_EQ(now, out);
  EXPECT_GE(now, before);
  // The second may turn between the two reads, so 100 may be followed by 101.
  EXPECT_LE(now, before + 1);
  EXPECT_GE(kytGetTime(nullptr), now);
}

}  // namespace
