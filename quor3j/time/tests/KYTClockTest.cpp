// The monotonic clock of timer expiries read from the time-stamp counter:
// how far it may be from CLOCK_MONOTONIC, that no thread sees it go back,
// the switch to CLOCK_MONOTONIC and a counter that jumps.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "time/KYTClock.h"
#include "time/KYTClock_int.h"
#include "time/KYTTimeInterval.h"
#include "time/tests/kyt_monotonic_check.h"
#include "time/tests/kyt_test_clock.h"

namespace {

int64_t systemNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Reads the clock until the counter is in use (its rate is measured over
// the first 10 ms); false on a machine where it is not used.
bool counterInUse() {
  const int64_t end = systemNs() + 2000000000;
  while (systemNs() < end) {
    (void)kytClockMicroSeconds();
    const KYTClockSource s = kytClockSource();
    if (s == KYTClockSource::Counter) return true;
    if (s == KYTClockSource::System) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

// Every reading taken for a while (several re-anchors) lies between the
// system clock read just before it and, plus `ahead`, the one just after,
// and none is earlier than the one before it. The readings go on past the
// time until there are more than 100 of them: a busy machine may give this
// thread little of it.
void expectBetweenSystemReadings(int64_t ahead, int64_t runNs) {
  const int64_t end = systemNs() + runNs;
  int64_t previous = 0;
  int64_t reads = 0;
  for (int64_t before = systemNs(); before < end || reads <= 100; before = systemNs()) {
    const int64_t us = kytClockMicroSeconds();
    const int64_t after = systemNs();
    ASSERT_GE(us, before / 1000) << "read early after " << reads << " readings";
    ASSERT_LE(us, (after + ahead) / 1000) << "read late after " << reads << " readings";
    ASSERT_GE(us, previous);
    previous = us;
    ++reads;
    if (reads % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
}

class Clock : public ::testing::Test {
 protected:
  void TearDown() override {
    kytClockSkewCounter(0);
    kytClockForceSystem(false);
  }
};

TEST_F(Clock, CounterReadingsStayWithinTheLeadOfTheSystemClock) {
  if (!counterInUse()) GTEST_SKIP() << "no invariant time-stamp counter here";
  expectBetweenSystemReadings(kytClockAheadNs, 60000000);
  EXPECT_EQ(KYTClockSource::Counter, kytClockSource())
      << "the counter was dropped during a quiet run";
}

TEST_F(Clock, ForcedSystemClockIsReadAsItIsAndTheCounterComesBack) {
  kytClockForceSystem(true);
  EXPECT_EQ(KYTClockSource::System, kytClockSource());
  // Readings handed out under the counter may be ahead by the lead: past it,
  // the system clock's own readings come back exactly.
  std::this_thread::sleep_for(std::chrono::microseconds(2 * kytClockAheadNs / 1000 + 1000));
  expectBetweenSystemReadings(0, 20000000);
  ASSERT_NO_FATAL_FAILURE(
      kyt_test::expectMonotonicTimeBetween([] { return systemNs() / 1000000; }));
  EXPECT_EQ(KYTClockSource::System, kytClockSource());

  kytClockForceSystem(false);
  (void)kytClockMicroSeconds();
  EXPECT_NE(KYTClockSource::Counter, kytClockSource()) << "used before its rate was measured again";
  if (counterInUse()) expectBetweenSystemReadings(kytClockAheadNs, 10000000);
}

TEST_F(Clock, AnInstalledClockWinsOverTheCounter) {
  (void)counterInUse();
  kyt_test::TestClock clock(7 * 1000000 + 250999);
  KYTTimeInterval t;
  t.setToMonotonicTime();
  EXPECT_EQ(KYTTimeInterval(7, 250), t);
  EXPECT_EQ(7250999, kytClockMicroSeconds());
}

// A counter that jumps by a second either way is noticed at the first
// re-anchor that measures a narrow pair (every reading past the jump leaves
// the anchor's span and re-anchors; a busy machine may spoil a few pairs,
// and 16 spoilt in a row drop the counter as well): the clock goes over to
// the system clock for good, and no reading is early, far ahead or back.
TEST_F(Clock, ACounterThatJumpsIsDroppedForTheSystemClock) {
  const int64_t jumps[] = {4000000000LL, -4000000000LL};
  for (const int64_t jump : jumps) {
    SCOPED_TRACE(jump);
    kytClockSkewCounter(0);
    kytClockForceSystem(false);
    if (!counterInUse()) GTEST_SKIP() << "no invariant time-stamp counter here";
    int64_t before = kytClockMicroSeconds();
    kytClockSkewCounter(jump);
    for (int i = 0; i < 32 && kytClockSource() != KYTClockSource::System; ++i) {
      const int64_t start = systemNs();
      const int64_t us = kytClockMicroSeconds();
      EXPECT_GE(us, before) << "reading " << i;
      EXPECT_GE(us, start / 1000 - kytClockAheadNs / 1000) << "reading " << i;
      EXPECT_LE(us, (systemNs() + kytClockAheadNs) / 1000) << "reading " << i;
      before = us;
    }
    EXPECT_EQ(KYTClockSource::System, kytClockSource());
    // Past the lead the readings are the system clock's.
    std::this_thread::sleep_for(std::chrono::microseconds(2 * kytClockAheadNs / 1000 + 1000));
    expectBetweenSystemReadings(0, 5000000);
  }
}

// Threads that read the clock, publish their readings and read again never
// see a reading earlier than one published before their read, nor one
// outside the system clock's readings around it (plus the lead), while one
// thread switches the clock between the counter and the system clock.
TEST_F(Clock, NoThreadSeesTheClockGoBack) {
  (void)counterInUse();
  std::atomic<int64_t> published{0};
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int> outside{0};  // readings outside the system clock's bounds
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      int64_t own = 0;
      while (!stop.load()) {
        const int64_t seen = published.load(std::memory_order_acquire);
        const int64_t before = systemNs();
        const int64_t us = kytClockMicroSeconds();
        const int64_t after = systemNs();
        if (us < seen || us < own) failures.fetch_add(1);
        if (us < before / 1000 || us > (after + kytClockAheadNs) / 1000) outside.fetch_add(1);
        own = us;
        int64_t p = seen;
        while (us > p && !published.compare_exchange_weak(p, us, std::memory_order_acq_rel)) {
        }
      }
    });
  }
  const int64_t end = systemNs() + 150000000;
  bool force = false;
  while (systemNs() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    force = !force;
    kytClockForceSystem(force);
  }
  stop.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(0, outside.load());
}

TEST(ClockSource, OnlyTheCountingSourcesLetTheCounterBeUsed) {
  const struct {
    std::string text;
    bool counts;
  } cases[] = {
      {"tsc\n", true},
      {"kvm-clock\n", true},
      {"tsc", true},
      {"kvm-clock\ntsc\n", true},
      {"hpet\n", false},
      {"acpi_pm\n", false},
      {"tsc \n", false},
      {"tsc2\n", false},
      {std::string("ts\0\n", 4), false},
      {"", false},
      {"\ntsc\n", false},
      {"hyperv_clocksource_tsc_page\n", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.counts, kytClockSourceCounts(c.text.data(), c.text.size())) << c.text;
}

}  // namespace
