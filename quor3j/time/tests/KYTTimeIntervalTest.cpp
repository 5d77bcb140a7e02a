/*
 * Checks KYTTimeInterval's arithmetic, breakdown, ordering and clock reads. Most cases are rows of
 * one table: a row's callable does the arithmetic and returns text, which a single parameterised
 * test compares with the expected string. The sum and difference helpers render through the stream
 * operator, so its wording is part of what those rows expect. The clock tests stand apart because
 * they depend on the process-wide clock, which one of them replaces for the length of a block.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "time/KYTClock.h"
#include "time/KYTTimeInterval.h"
#include "time/tests/kyt_monotonic_check.h"
#include "time/tests/kyt_test_clock.h"

namespace {

using T = KYTTimeInterval;

std::string text(const T& t) {
  std::ostringstream out;
  out << t;
  return out.str();
}

std::string sum(T a, T b) {
  T r;
  r.setToSum(a, b);
  return text(r);
}

// Taking a by value leaves the caller's interval alone. The += passes the same object to setToSum
// as operand and result, which works because both sums are formed in locals before a field is
// written.
std::string added(T a, T b) {
  a += b;
  return text(a);
}

std::string diff(T a, T b) {
  T r;
  r.setToDifference(a, b);
  return text(r);
}

// 8 days, 3 hours, 25 minutes, 42 seconds and 125 ms.
const T kSpan(8 * 86400 + 3 * 3600 + 25 * 60 + 42, 125);

// The callable runs inside the test body, not while the table is built, so want is compared with a
// result computed by that row's own test.
struct Case {
  const char* name;
  std::function<std::string()> run;
  std::string want;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Case's namespace;
// failures then show the row's name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TimeIntervalTable : public ::testing::TestWithParam<Case> {};

TEST_P(TimeIntervalTable, Gives) { EXPECT_EQ(GetParam().want, GetParam().run()); }

// The trailing lambda makes each row's name its test name, so names must be unique and hold only
// letters, digits or underscores. SumCarries999 traces the carry: 1998 ms gives 1997 / 1000 = 1
// second and 1997 % 1000 + 1 = 998 ms.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimeIntervalTable,
    ::testing::Values(
        Case{"SumExactly1000msStays", [] { return sum(T(1, 400), T(2, 600)); }, "Seconds: 3 Milliseconds: 1000"},
        Case{"SumCarries", [] { return sum(T(1, 600), T(2, 600)); }, "Seconds: 4 Milliseconds: 200"},
        Case{"SumCarries999", [] { return sum(T(0, 999), T(0, 999)); }, "Seconds: 1 Milliseconds: 998"},
        Case{"SumNoCarry", [] { return sum(T(7, 10), T(0, 5)); }, "Seconds: 7 Milliseconds: 15"},
        Case{"PlusEqualsCarries", [] { return added(T(100, 900), T(2, 250)); }, "Seconds: 103 Milliseconds: 150"},
        Case{"AddTo", [] { T a(1, 700); a.addTo(T(0, 800)); return text(a); }, "Seconds: 2 Milliseconds: 500"},
        Case{"DifferenceBorrows", [] { return diff(T(5, 100), T(2, 300)); }, "Seconds: 2 Milliseconds: 800"},
        Case{"DifferenceFieldByField", [] { return diff(T(5, 300), T(2, 100)); }, "Seconds: 3 Milliseconds: 200"},
        Case{"DifferenceNegative", [] { return diff(T(2, 0), T(2, 10)); }, "Seconds: -1 Milliseconds: 990"},
        Case{"Weeks", [] { return std::to_string(T::weeks(kSpan)); }, "1"},
        Case{"Days", [] { return std::to_string(T::days(kSpan)); }, "1"},
        Case{"Hours", [] { return std::to_string(T::hours(kSpan)); }, "3"},
        Case{"Minutes", [] { return std::to_string(T::minutes(kSpan)); }, "25"},
        Case{"Seconds", [] { return std::to_string(T::seconds(kSpan)); }, "42"},
        Case{"MilliSeconds", [] { return std::to_string(T::milliSeconds(kSpan)); }, "125"},
        Case{"WeeksBelowAWeek", [] { return std::to_string(T::weeks(T(604799, 999))); }, "0"},
        Case{"DaysBelowADay", [] { return std::to_string(T::days(T(86399, 0))); }, "0"},
        Case{"HoursBelowAnHour", [] { return std::to_string(T::hours(T(3599, 999))); }, "0"},
        Case{"MinutesBelowAMinute", [] { return std::to_string(T::minutes(T(59, 0))); }, "0"},
        Case{"SecondsBelowASecond", [] { return std::to_string(T::seconds(T(0, 999))); }, "0"},
        Case{"SecondsFromMilliseconds", [] { return std::to_string(T::seconds(T(0, 2500))); }, "2"},
        Case{"MilliSecondsOver1000", [] { return std::to_string(T::milliSeconds(T(5, 2500))); }, "500"},
        Case{"AsMilliSeconds", [] { return std::to_string(static_cast<long>(T(12, 34).asMilliSeconds())); }, "12034"},
        Case{"StreamText", [] { return text(T(12, 34)); }, "Seconds: 12 Milliseconds: 34"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(TimeInterval, ComparesSecondsFirstSo1000msIsEarlierThanTheNextSecond) {
  EXPECT_LT(T(5, 1000), T(6, 0));
  EXPECT_LT(T(5, 10), T(5, 11));
  EXPECT_EQ(T(5, 10), T(5, 10));
  EXPECT_GT(T(6, 0), T(5, 999));
}

TEST(TimeInterval, SystemTimeIsTheTimeOfDayAndTheTimerClockIsReplaceable) {
  T tod;
  tod.setToSystemTime();
  EXPECT_GT(tod.sec, 1600000000);  // after 2020
  EXPECT_GE(tod.msec, 0);
  EXPECT_LT(tod.msec, 1000);

  {
    // The block bounds the replacement: clock's destructor restores the monotonic clock before the
    // readings below it.
    kyt_test::TestClock clock(5 * 1000000 + 432987);
    T mono;
    mono.setToMonotonicTime();
    EXPECT_EQ(T(5, 432), mono);
    clock.advanceMs(600);
    mono.setToMonotonicTime();
    // 5432987 us plus 600 ms is 6032987 us, cut to 6 s and 32 ms.
    EXPECT_EQ(T(6, 32), mono);
  }
  const int64_t a = kytClockMicroSeconds();
  const int64_t b = kytClockMicroSeconds();
  EXPECT_LE(a, b) << "the monotonic clock is back";
  EXPECT_NE(5432987, a);
}

// Without a replacement clock the reading is the monotonic clock's, cut to
// whole milliseconds: never before the microsecond reading taken just ahead
// of it, never after the one taken just behind it.
TEST(TimeInterval, MonotonicTimeLiesBetweenTheClockReadingsAroundIt) {
  // A fatal assertion in the helper only leaves the helper, so the wrapper is what stops this
  // test.
  ASSERT_NO_FATAL_FAILURE(
      kyt_test::expectMonotonicTimeBetween([] { return kytClockMicroSeconds() / 1000; }));
}

}  // namespace
