// The monotonic clock of timer expiries (KYTClock.h) and
// KYTTimeInterval::setToMonotonicTime, which reads it.
//
// Counter form (Linux x86-64, invariant time-stamp counter, kernel clock
// source "tsc" or "kvm-clock", both of which count with that counter): a
// reading is
//
//   anchor ns + (counter - anchor counter) * mult / 2^32
//
// The first 10 ms of use read CLOCK_MONOTONIC while the counter's rate is
// measured. After that, the first reading more than 2 ms of counter past the
// anchor (or behind it) takes a new one: a pair of counter and
// CLOCK_MONOTONIC readings (the narrowest of three), the rate from the
// previous pair, the offset set kytClockLeadNs ahead. So a counter reading
// is never more than 2 ms of counter from a fresh comparison with
// CLOCK_MONOTONIC, which keeps it within the lead of that clock while the
// kernel's frequency correction (at most 500 ppm) and the counter agree.
// When a re-anchor finds the old anchor off by more than kytClockFaultNs
// plus 0.1 % of the time since the previous pair (a counter that jumps,
// cores that disagree, a clock stepped under us), or when 16 re-anchors in
// a row find no narrow pair (a system clock read through a system call),
// the process reads CLOCK_MONOTONIC from then on.
//
// Readers take the anchor under a sequence count and never wait: while
// another thread re-anchors they read CLOCK_MONOTONIC. Every reading handed
// out passes through one process-wide maximum in microseconds, so no thread
// sees a reading earlier than one handed out before (the switch between the
// forms and a new anchor's offset included).
#include "time/KYTClock.h"

#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "time/KYTClock_int.h"
#include "time/KYTTimeInterval.h"

#if defined(__linux__) && defined(__x86_64__)
#define KYT_COUNTER_CLOCK 1
#include <cpuid.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#include <x86intrin.h>
#endif

const int64_t kytClockLeadNs = 2000;
const int64_t kytClockAheadNs = 4000;
const int64_t kytClockFaultNs = 50000;

namespace {

std::atomic<KYTClockProc> installedClock{nullptr};

int64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

#ifndef KYT_COUNTER_CLOCK

int64_t realMicroSeconds() { return monotonicNs() / 1000; }

#else

// The largest reading handed out, in microseconds. Raised by a
// compare-and-swap only when a reading passes it (once per microsecond at
// most), so a reading costs one load of it.
std::atomic<int64_t> lastUs{0};

int64_t notBeforeLast(int64_t us) {
  int64_t last = lastUs.load(std::memory_order_relaxed);
  while (us > last)
    if (lastUs.compare_exchange_weak(last, us, std::memory_order_relaxed)) return us;
  return last;
}

enum State : int { kUnknown, kSystem, kCalibrating, kCounter };

const int64_t kSpanNs = 2000000;              // a new anchor after this much counter
const int64_t kCalibrateNs = 10000000;        // the first rate measured over this
const int64_t kPairNs = 200;                  // widest pair accepted once the rate is known
const uint64_t kCalibrationPairTicks = 1000;  // the same before (1 us at 1 GHz)
const int kWidePairs = 16;  // re-anchors in a row without a narrow pair: the counter is dropped

std::atomic<int> state{kUnknown};
std::atomic<bool> forced{false};
std::atomic<int64_t> counterSkew{0};

// The anchor, written under anchorSeq (odd while it changes). span is the
// counter distance from the anchor within which a reading may use it; 0:
// no anchor.
std::atomic<uint32_t> anchorSeq{0};
std::atomic<uint64_t> anchorTsc{0};
std::atomic<int64_t> anchorNs{0};
std::atomic<uint64_t> anchorMult{0};
std::atomic<uint64_t> anchorSpan{0};

// Held by the one thread that re-anchors; the others read CLOCK_MONOTONIC
// meanwhile. It guards the fields below.
std::atomic<bool> anchoring{false};
bool havePair = false;
int widePairs = 0;     // re-anchors in a row that found no narrow pair
uint64_t pairTsc = 0;  // the last pair the rate was measured from
int64_t pairNs = 0;

uint64_t counter() {
  return __rdtsc() + static_cast<uint64_t>(counterSkew.load(std::memory_order_relaxed));
}

bool counterUsable() {
  if (static_cast<unsigned>(__get_cpuid_max(0x80000000, nullptr)) < 0x80000007u) return false;
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid(0x80000007, a, b, c, d);
  if (!(d & (1u << 8))) return false;  // invariant: constant rate, counts in sleep states
  const int fd = ::open("/sys/devices/system/clocksource/clocksource0/current_clocksource",
                        O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char name[64];
  const ssize_t n = ::read(fd, name, sizeof name);
  ::close(fd);
  return n > 0 && kytClockSourceCounts(name, static_cast<size_t>(n));
}

// Publishes an anchor (anchoring held); span 0: none.
void publish(uint64_t tsc, int64_t ns, uint64_t mult, uint64_t span) {
  const uint32_t seq = anchorSeq.load(std::memory_order_relaxed);
  anchorSeq.store(seq + 1, std::memory_order_relaxed);
  // Release stores: a reader that sees any new field sees the odd count
  // when it reads the count again.
  anchorTsc.store(tsc, std::memory_order_release);
  anchorNs.store(ns, std::memory_order_release);
  anchorMult.store(mult, std::memory_order_release);
  anchorSpan.store(span, std::memory_order_release);
  anchorSeq.store(seq + 2, std::memory_order_release);
}

// Drops the anchor: every reading goes to the slow path.
void dropAnchor() { publish(0, 0, 0, 0); }

void takeAnchoring() {
  bool busy = false;
  while (!anchoring.compare_exchange_weak(busy, true, std::memory_order_acquire)) {
    busy = false;
    sched_yield();
  }
}

// Counter ticks to nanoseconds at mult, signed.
int64_t scale(int64_t ticks, uint64_t mult) {
  return static_cast<int64_t>((static_cast<__int128>(ticks) * static_cast<__int128>(mult)) >> 32);
}

// mult from two pairs: nanoseconds per tick times 2^32; 0 when the pairs
// give no sensible rate (10 MHz to 100 GHz).
uint64_t rate(uint64_t tsc0, int64_t ns0, uint64_t tsc1, int64_t ns1) {
  if (tsc1 <= tsc0 || ns1 <= ns0) return 0;
  const unsigned __int128 m =
      (static_cast<unsigned __int128>(static_cast<uint64_t>(ns1 - ns0)) << 32) / (tsc1 - tsc0);
  if (m < (static_cast<unsigned __int128>(1) << 32) / 100 ||
      m > (static_cast<unsigned __int128>(100) << 32))
    return 0;
  return static_cast<uint64_t>(m);
}

// A counter reading and a CLOCK_MONOTONIC reading of the same moment: the
// narrowest of three tries, the counter taken halfway. false when every try
// was wider than allowed (the thread was interrupted).
bool measurePair(uint64_t mult, uint64_t& tsc, int64_t& ns) {
  uint64_t best = ~static_cast<uint64_t>(0);
  for (int i = 0; i < 3; ++i) {
    const uint64_t t1 = counter();
    const int64_t n = monotonicNs();
    const uint64_t t2 = counter();
    if (t2 < t1 || t2 - t1 >= best) continue;
    best = t2 - t1;
    tsc = t1 + best / 2;
    ns = n;
  }
  if (best == ~static_cast<uint64_t>(0)) return false;
  return mult ? scale(static_cast<int64_t>(best), mult) <= kPairNs : best <= kCalibrationPairTicks;
}

void fault() {
  dropAnchor();
  state.store(kSystem, std::memory_order_release);
}

// The rate from the last pair to (tsc, ns), which becomes the last pair; 0
// when the two give no sensible rate, and the counter is given up.
uint64_t rateFromLastPair(uint64_t tsc, int64_t ns) {
  const uint64_t mult = rate(pairTsc, pairNs, tsc, ns);
  if (mult == 0) {
    fault();
    return 0;
  }
  pairTsc = tsc;
  pairNs = ns;
  return mult;
}

// Publishes the anchor of the pair (tsc, ns) at mult; the reading of this
// moment in nanoseconds.
int64_t anchorAt(uint64_t tsc, int64_t ns, uint64_t mult) {
  publish(tsc, ns + kytClockLeadNs, mult, (static_cast<uint64_t>(kSpanNs) << 32) / mult);
  return ns + kytClockLeadNs;
}

// A new anchor (anchoring held); the reading of this moment in nanoseconds.
int64_t reanchor() {
  const int st = state.load(std::memory_order_acquire);
  if (st == kCalibrating && havePair) {
    // The first pair is taken; the second once the calibration time is up.
    const int64_t now = monotonicNs();
    if (now < pairNs + kCalibrateNs) return now;
  }
  const uint64_t oldMult = st == kCounter ? anchorMult.load(std::memory_order_relaxed) : 0;
  if (oldMult != 0) {
    // Another thread's anchor, taken after this reader's counter read: it
    // serves.
    const uint64_t ticks = counter() - anchorTsc.load(std::memory_order_relaxed);
    if (ticks < anchorSpan.load(std::memory_order_relaxed))
      return anchorNs.load(std::memory_order_relaxed) + scale(static_cast<int64_t>(ticks), oldMult);
  }
  uint64_t tsc = 0;
  int64_t ns = 0;
  if (!measurePair(oldMult, tsc, ns)) {
    // A system clock that is itself slow to read (a virtual machine whose
    // clock source fell back to a system call) never gives a narrow pair.
    if (++widePairs >= kWidePairs) fault();
    return monotonicNs();
  }
  widePairs = 0;
  if (st == kCalibrating) {
    if (!havePair) {
      havePair = true;
      pairTsc = tsc;
      pairNs = ns;
      return ns;
    }
    const uint64_t mult = rateFromLastPair(tsc, ns);
    if (mult == 0) return ns;
    const int64_t now = anchorAt(tsc, ns, mult);
    state.store(kCounter, std::memory_order_release);
    return now;
  }
  if (st != kCounter) return ns;
  // How far the anchor in use is from this pair.
  const int64_t ticks = static_cast<int64_t>(tsc - anchorTsc.load(std::memory_order_relaxed));
  const int64_t error =
      anchorNs.load(std::memory_order_relaxed) + scale(ticks, oldMult) - (ns + kytClockLeadNs);
  const int64_t since = ns - pairNs;
  const int64_t tolerance = kytClockFaultNs + since / 1000;
  if (ticks < 0 || error > tolerance || error < -tolerance) {
    fault();
    return ns;
  }
  uint64_t mult = oldMult;
  if (since >= kSpanNs) {
    // The rate over the last span or more follows the kernel's corrections;
    // a shorter baseline would carry the pairs' own error into the rate.
    mult = rateFromLastPair(tsc, ns);
    if (mult == 0) return ns;
  }
  return anchorAt(tsc, ns, mult);
}

int start() {
  const int st = !forced.load() && counterUsable() ? kCalibrating : kSystem;
  int expected = kUnknown;
  if (state.compare_exchange_strong(expected, st, std::memory_order_acq_rel)) return st;
  return expected;
}

int64_t slowMicroSeconds() {
  int st = state.load(std::memory_order_acquire);
  if (st == kUnknown) st = start();
  if (st == kSystem || anchoring.exchange(true, std::memory_order_acquire))
    return notBeforeLast(monotonicNs() / 1000);
  const int64_t ns = reanchor();
  anchoring.store(false, std::memory_order_release);
  return notBeforeLast(ns / 1000);
}

int64_t realMicroSeconds() {
  const uint32_t seq = anchorSeq.load(std::memory_order_acquire);
  const uint64_t tsc0 = anchorTsc.load(std::memory_order_acquire);
  const int64_t ns0 = anchorNs.load(std::memory_order_acquire);
  const uint64_t mult = anchorMult.load(std::memory_order_acquire);
  const uint64_t span = anchorSpan.load(std::memory_order_acquire);
  if (span != 0 && anchorSeq.load(std::memory_order_relaxed) == seq && !(seq & 1)) {
    const uint64_t ticks = counter() - tsc0;
    if (ticks < span)
      return notBeforeLast(
          (ns0 + static_cast<int64_t>((static_cast<unsigned __int128>(ticks) * mult) >> 32)) /
          1000);
  }
  return slowMicroSeconds();
}

// The child of a fork has one thread: a re-anchor that another thread of
// the parent had begun is dropped.
void forgetInChild() {
  const uint32_t seq = anchorSeq.load(std::memory_order_relaxed);
  if (seq & 1) anchorSeq.store(seq + 1, std::memory_order_relaxed);
  anchorSpan.store(0, std::memory_order_relaxed);
  anchoring.store(false, std::memory_order_relaxed);
}

struct ForkHook {
  ForkHook() { pthread_atfork(nullptr, nullptr, &forgetInChild); }
} forkHook;

#endif

int64_t readMicroSeconds() {
  KYTClockProc clock = installedClock.load(std::memory_order_acquire);
  return clock ? clock() : realMicroSeconds();
}

}  // namespace

bool kytClockSourceCounts(const char* text, size_t length) {
  if (length == 0) return false;
  // The name is the first line.
  const void* nl = std::memchr(text, '\n', length);
  if (nl) length = static_cast<size_t>(static_cast<const char*>(nl) - text);
  const auto is = [&](const char* name) {
    return length == std::strlen(name) && std::memcmp(text, name, length) == 0;
  };
  return is("tsc") || is("kvm-clock");
}

void kytSetClock(KYTClockProc clock) { installedClock.store(clock, std::memory_order_release); }

int64_t kytClockMicroSeconds() { return readMicroSeconds(); }

void KYTTimeInterval::setToMonotonicTime() {
  const int64_t us = readMicroSeconds();
  sec = static_cast<int32_t>(us / 1000000);
  msec = static_cast<int32_t>(us % 1000000 / 1000);
}

#ifdef KYT_COUNTER_CLOCK

KYTClockSource kytClockSource() {
  switch (state.load(std::memory_order_acquire)) {
    case kCalibrating:
      return KYTClockSource::Calibrating;
    case kCounter:
      return KYTClockSource::Counter;
    default:
      return KYTClockSource::System;
  }
}

void kytClockForceSystem(bool force) {
  forced.store(force);
  takeAnchoring();
  dropAnchor();
  havePair = false;
  widePairs = 0;
  state.store(force ? kSystem : kUnknown, std::memory_order_release);
  anchoring.store(false, std::memory_order_release);
}

void kytClockSkewCounter(int64_t ticks) { counterSkew.store(ticks, std::memory_order_relaxed); }

#else

KYTClockSource kytClockSource() { return KYTClockSource::System; }
void kytClockForceSystem(bool) {}
void kytClockSkewCounter(int64_t) {}

#endif
