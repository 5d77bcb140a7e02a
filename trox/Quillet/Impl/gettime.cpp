// The monotonic clock: CLOCK_MONOTONIC read in nanoseconds, so the counter's
// rate is 10^9 ticks per second. The rate is read once, under a spin lock
// that concurrent first callers share.
#include "Quillet/Impl/gettime.h"

#ifdef _WIN32
#include <windows.h>
#endif
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <initializer_list>

#include "Quillet/Impl/gettime_int.h"

namespace {

// Turns a raw counter into time by dividing it by a ticks-per-unit factor. A conversion first
// makes sure the factors exist, then reads the counter through a replaceable source and truncates
// the quotient; the elapsed variants subtract a stored start from that result. Sources, factors
// and start values are shared atomics, and a pending flag tells whether the factors must be
// computed again. A source that fails ends the process, so callers get no error value.
constexpr const char *kClockSource = "Quillet/Impl/gettime.cpp";

#ifdef _WIN32
// The system's performance counter and its rate.
constexpr const char *kCounterCall = "QueryPerformanceCounter(&m_Counter)";
constexpr const char *kRateCall = "QueryPerformanceFrequency(&m_Freq)";

bool monotonicCounter(int64_t *ticks) {
  LARGE_INTEGER counter;
  if (!QueryPerformanceCounter(&counter)) return false;
  *ticks = static_cast<int64_t>(counter.QuadPart);
  return true;
}

bool monotonicRate(int64_t *rate) {
  LARGE_INTEGER frequency;
  if (!QueryPerformanceFrequency(&frequency)) return false;
  *rate = static_cast<int64_t>(frequency.QuadPart);
  return true;
}
#else
// These texts appear in the fatal message, and the death tests match them literally.
constexpr const char *kCounterCall = "clock_gettime(CLOCK_MONOTONIC)";
constexpr const char *kRateCall = "clock_getres(CLOCK_MONOTONIC)";

bool monotonicCounter(int64_t *ticks) {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return false;
  *ticks = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  return true;
}

// The resolution itself is not used; the call only shows that the clock can be queried. The rate
// is fixed because monotonicCounter already counts nanoseconds.
bool monotonicRate(int64_t *rate) {
  struct timespec res;
  if (clock_getres(CLOCK_MONOTONIC, &res) != 0) return false;
  *rate = 1000000000;
  return true;
}
#endif

std::atomic<TroxClockCounterFunc> counterSource{monotonicCounter};
std::atomic<TroxClockRateFunc> rateSource{monotonicRate};

std::atomic<int> frequencyPending{1};
std::atomic<int> initLock{0};
std::atomic<double> ticksPerNano{1.0}, ticksPerMicro{1000.0}, ticksPerMilli{1000000.0};

// One start per unit, held in that unit, so the three elapsed clocks begin independently at their
// own first calls.
struct Elapsed {
  std::atomic<int> first{1};
  std::atomic<int64_t> base{0};
};
Elapsed elapsedNano, elapsedMicro, elapsedMilli;

void ensureRate() {
  if (frequencyPending.load(std::memory_order_acquire)) troxClockInit();
}

int64_t readCounter() {
  int64_t ticks = 0;
  if (!counterSource.load()(&ticks))
    troxClockFatal(kCounterCall, kClockSource, __LINE__);
  return ticks;
}

int64_t convert(const std::atomic<double> &factor) {
  ensureRate();
  // The cast cuts towards zero: 123456789 ticks at 1000000 per millisecond give 123.
  return static_cast<int64_t>(static_cast<double>(readCounter()) / factor.load());
}

int64_t elapsed(Elapsed &e, const std::atomic<double> &factor) {
  int64_t now = convert(factor);
  int expected = 1;
  if (e.first.load() && e.first.compare_exchange_strong(expected, 0)) {
    e.base.store(now);
    return 0;
  }
  // Both values are already truncated, so the result counts unit boundaries crossed: from 1.9 ms
  // to 2.1 ms is 2 - 1 = 1.
  return now - e.base.load();
}

}  // namespace

void troxClockSetSources(TroxClockCounterFunc counter, TroxClockRateFunc rate) {
  counterSource.store(counter ? counter : monotonicCounter);
  rateSource.store(rate ? rate : monotonicRate);
  // Setting the flag after the sources makes the next conversion compute its factors from the new
  // rate. The old start values can stay, since a first call overwrites them.
  frequencyPending.store(1, std::memory_order_release);
  for (Elapsed *e : {&elapsedNano, &elapsedMicro, &elapsedMilli}) e->first.store(1);
}

extern "C" {

void troxClockInit(void) {
  while (initLock.exchange(1, std::memory_order_acquire) == 1) sched_yield();
  // Checked again under the lock: a caller that waited finds the work done and does not read the
  // rate twice.
  if (frequencyPending.load(std::memory_order_acquire)) {
    int64_t rate = 0;
    // A rate of 0 would make the factors 0 and every conversion a division by zero.
    if (!rateSource.load()(&rate) || rate <= 0) {
      initLock.store(0, std::memory_order_release);
      troxClockFatal(kRateCall, kClockSource, __LINE__);
    }
    // A rate of 10000000 gives 0.01, 10 and 10000 ticks per nano-, micro- and millisecond.
    ticksPerNano.store(static_cast<double>(rate) / 1000000000.0);
    ticksPerMicro.store(static_cast<double>(rate) / 1000000.0);
    ticksPerMilli.store(static_cast<double>(rate) / 1000.0);
    // Cleared last with release order; the acquire load in ensureRate pairs with it, so whoever
    // sees 0 also sees the factors.
    frequencyPending.store(0, std::memory_order_release);
  }
  initLock.exchange(0, std::memory_order_release);
}

int64_t troxGetTicks(void) { return readCounter(); }
int64_t troxGetTimeNano(void) { return convert(ticksPerNano); }
int64_t troxGetTimeMicro(void) { return convert(ticksPerMicro); }
int64_t troxGetTimeMilli(void) { return convert(ticksPerMilli); }

double troxTicksPerNano(void) {
  ensureRate();
  return ticksPerNano.load();
}
double troxTicksPerMicro(void) {
  ensureRate();
  return ticksPerMicro.load();
}
double troxTicksPerMilli(void) {
  ensureRate();
  return ticksPerMilli.load();
}

int64_t troxElapsedNano(void) { return elapsed(elapsedNano, ticksPerNano); }
int64_t troxElapsedMicro(void) { return elapsed(elapsedMicro, ticksPerMicro); }
int64_t troxElapsedMilli(void) { return elapsed(elapsedMilli, ticksPerMilli); }

void troxClockFatal(const char *expression, const char *path, int line) {
  fprintf(stderr, "Fatal Error: %s (file %s, line %d)\n", expression, path, line);
  // abort need not flush open streams, so the message is pushed out first.
  fflush(stderr);
  abort();
}

}  // extern "C"
