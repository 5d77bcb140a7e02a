// Timers of the custom event manager (four wheels on the process-wide
// notifier) next to libevent and libuv, 100,000 timers at a time with delays
// spread over 1 to 9,999 ms:
//  - Add/<lib>, Reset/<lib>, Cancel/<lib>: one operation on each of the
//    100,000 timers; items = timers. The custom manager allocates the timer
//    when it is added and frees it when cancelled; the peers' timer records
//    are the caller's and are made once.
//  - FireBatch/<lib>: add the 100,000 timers and run the loop until every
//    one has fired (about 10 s of real time; the CPU time is the cost).
//  - Idle/<lib>: three seconds of a loop with no timers: wake-ups per second
//    (voluntary context switches) and CPU milliseconds per idle minute. The
//    custom context keeps its wheels ticking; "Notifier" is the bare
//    notifier with one idle descriptor.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "../common/alloc_counter.h"
#include "moxcustom/MoxCustom.h"

#ifdef Q3_BENCH_LIBEVENT
#include <event2/event.h>
#include <event2/event_struct.h>
#endif
#ifdef Q3_BENCH_LIBUV
#include <uv.h>
#endif

namespace {

// Times adding, resetting, cancelling and firing timers, and the cost of a loop at rest, giving
// each library the same delay for the same index. The operation benchmarks hold their timers in
// one vector and prepare or undo work between PauseTiming and ResumeTiming. Firing callbacks count
// in the shared fired; the custom one also compares it with target, because its loop has to be
// told to stop, while the other two loops return once no timer is active. The idle benchmarks
// snapshot thread usage, arm a stop timer, enter the loop and report the difference.
constexpr int kTimers = 100000;
constexpr int kIdleMs = 3000;

// 7919 and 9999 share no factor, so 9999 consecutive indices give each delay from 1 to 9999 once,
// in scattered order: 0 gives 1, 1 gives 7920, 2 gives 5840. Over 100,000 timers each delay occurs
// ten or eleven times.
int DelayMs(int i) { return 1 + static_cast<int>((static_cast<int64_t>(i) * 7919) % 9999); }
// Shifting the index by 4999 moves the delay 1040 ms up, or 8959 ms down where it would pass 9999.
// Index 0 goes from 1 to 1041, and no timer keeps its delay.
int OtherDelayMs(int i) { return DelayMs(i + 4999); }

long fired = 0;
long target = 0;

// --- custom event manager --------------------------------------------------------

void CstFired(void*, _MoxEventId*) {
  // Equality holds for one callback per batch, the last; disable() then lets the enable() call in
  // FireBatch_Cst return.
  if (++fired == target) KYTEventNotifierInit::notifier->disable();
}

void Add_Cst(benchmark::State& state) {
  kytMoxContext ctx;
  std::vector<moxTimer*> t(kTimers);
  AllocCounter allocs(state);
  for (auto _ : state) {
    for (int i = 0; i < kTimers; ++i) t[i] = MoxCstAddTimer(&ctx, DelayMs(i), CstFired, nullptr);
    state.PauseTiming();
    // Needed in every pass although untimed: the next pass overwrites the pointers, and nothing
    // could then remove the earlier timers.
    for (moxTimer* x : t) MoxCstRemoveTimer(&ctx, x);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kTimers);
}

void Reset_Cst(benchmark::State& state) {
  kytMoxContext ctx;
  std::vector<moxTimer*> t(kTimers);
  for (int i = 0; i < kTimers; ++i) t[i] = MoxCstAddTimer(&ctx, DelayMs(i), CstFired, nullptr);
  AllocCounter allocs(state);
  bool flip = false;
  for (auto _ : state) {
    // The timers were added with DelayMs, so the first pass must use the other set; alternating
    // makes every reset a real move to a different delay.
    flip = !flip;
    for (int i = 0; i < kTimers; ++i)
      MoxCstResetTimer(&ctx, t[i], flip ? OtherDelayMs(i) : DelayMs(i));
  }
  state.SetItemsProcessed(state.iterations() * kTimers);
  for (moxTimer* x : t) MoxCstRemoveTimer(&ctx, x);
}

void Cancel_Cst(benchmark::State& state) {
  kytMoxContext ctx;
  std::vector<moxTimer*> t(kTimers);
  unsigned long long allocsIn = 0, start = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kTimers; ++i) t[i] = MoxCstAddTimer(&ctx, DelayMs(i), CstFired, nullptr);
    // The adds allocate as well, so the count is read after them and only the difference across
    // the removals is summed.
    start = g_allocs;
    state.ResumeTiming();
    for (moxTimer* x : t) MoxCstRemoveTimer(&ctx, x);
    allocsIn += g_allocs - start;
  }
  state.counters["allocs/iter"] = double(allocsIn) / double(state.iterations());
  state.SetItemsProcessed(state.iterations() * kTimers);
}

void FireBatch_Cst(benchmark::State& state) {
  kytMoxContext ctx;
  for (auto _ : state) {
    // Must be cleared before the loop runs: a count left over from an earlier batch would step
    // past target and the equality test would not match.
    fired = 0;
    target = kTimers;
    for (int i = 0; i < kTimers; ++i) MoxCstAddTimer(&ctx, DelayMs(i), CstFired, nullptr);
    ctx.notifier->enable();
  }
  state.SetItemsProcessed(state.iterations() * kTimers);
}

// Ends a notifier loop after a while.
struct Stop : KYTTimerCmd {
  // Splits the delay into whole seconds and a remainder below 1000, which fits the 16-bit field:
  // 3000 becomes 3 and 0. The timer is armed on construction, so build it just before enable().
  explicit Stop(int ms) {
    intervalSeconds = ms / 1000;
    intervalMilliSeconds = static_cast<int16_t>(ms % 1000);
    activate();
  }
  void processTimerEvent() override { notifier->disable(); }
};

// Construction takes the first snapshot and Report the second. RUSAGE_THREAD covers the calling
// thread alone, so both must happen on the thread that runs the loop.
struct Usage {
  rusage start{};
  Usage() { getrusage(RUSAGE_THREAD, &start); }
  static double Ms(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }
  void Report(benchmark::State& state, double seconds) {
    rusage end{};
    getrusage(RUSAGE_THREAD, &end);
    double wake = static_cast<double>(end.ru_nvcsw - start.ru_nvcsw);
    // User and system time are both differences in milliseconds. Over 3 seconds, 1.5 ms of CPU is
    // reported as 30 per idle minute, and 30 voluntary switches as 10 wake-ups per second.
    double cpuMs = Ms(end.ru_utime) + Ms(end.ru_stime) - Ms(start.ru_utime) - Ms(start.ru_stime);
    state.counters["wakeups/s"] = wake / seconds;
    state.counters["cpu_ms/idle_min"] = cpuMs * 60.0 / seconds;
  }
};

// A descriptor that never becomes readable: nothing is written, and the write end stays open
// because closing it would signal end of file and wake the loop.
struct IdlePipe {
  int fds[2] = {-1, -1};
  IdlePipe() { (void)!pipe2(fds, O_NONBLOCK | O_CLOEXEC); }
  ~IdlePipe() {
    close(fds[0]);
    close(fds[1]);
  }
};

struct IdleClient final : KYTIOClient {
  void processIORead(int) override {}
  void processIOWrite(int) override {}
  void processIOException(int) override {}
};

void Idle_Cst(benchmark::State& state) {
  kytMoxContext ctx;
  for (auto _ : state) {
    Usage u;
    // Armed before enable(), which blocks until this timer's event disables the notifier.
    Stop stop(kIdleMs);
    ctx.notifier->enable();
    u.Report(state, kIdleMs / 1000.0);
  }
}

void Idle_Notifier(benchmark::State& state) {
  KYTEventNotifier* n = KYTEventNotifierInit::notifier;
  IdlePipe p;
  IdleClient client;
  n->addReadClient(client, p.fds[0]);
  for (auto _ : state) {
    Usage u;
    Stop stop(kIdleMs);
    n->enable();
    u.Report(state, kIdleMs / 1000.0);
  }
  // The client and the pipe are locals, so the registration has to go before they are destroyed.
  n->dropReadClient(p.fds[0]);
}

BENCHMARK(Add_Cst)->Unit(benchmark::kMillisecond);
BENCHMARK(Reset_Cst)->Unit(benchmark::kMillisecond);
BENCHMARK(Cancel_Cst)->Unit(benchmark::kMillisecond);
// One iteration is fixed because the library otherwise repeats a body until enough CPU time has
// built up, and a loop that mostly sleeps would be repeated for many real seconds.
BENCHMARK(FireBatch_Cst)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(Idle_Cst)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(Idle_Notifier)->Unit(benchmark::kMillisecond)->Iterations(1);

// --- libevent --------------------------------------------------------------------

#ifdef Q3_BENCH_LIBEVENT
timeval Tv(int ms) { return timeval{ms / 1000, (ms % 1000) * 1000}; }

void EvFired(evutil_socket_t, short, void*) { ++fired; }

// The base keeps pointers to pending events, so the vector must not be resized while timers are
// set. The destructor deletes the events before freeing the base they belong to.
struct EvTimers {
  event_base* base = event_base_new();
  std::vector<event> ev = std::vector<event>(kTimers);
  EvTimers() {
    for (event& e : ev) evtimer_assign(&e, base, EvFired, nullptr);
  }
  ~EvTimers() {
    for (event& e : ev) evtimer_del(&e);
    event_base_free(base);
  }
};

void Add_Libevent(benchmark::State& state) {
  EvTimers t;
  AllocCounter allocs(state);
  for (auto _ : state) {
    for (int i = 0; i < kTimers; ++i) {
      timeval tv = Tv(DelayMs(i));
      evtimer_add(&t.ev[i], &tv);
    }
    state.PauseTiming();
    for (event& e : t.ev) evtimer_del(&e);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kTimers);
}

void Reset_Libevent(benchmark::State& state) {
  EvTimers t;
  for (int i = 0; i < kTimers; ++i) {
    timeval tv = Tv(DelayMs(i));
    evtimer_add(&t.ev[i], &tv);
  }
  AllocCounter allocs(state);
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    for (int i = 0; i < kTimers; ++i) {
      timeval tv = Tv(flip ? OtherDelayMs(i) : DelayMs(i));
      // Adding an event that is already pending replaces its timeout, so this is the reset and
      // needs no delete first.
      evtimer_add(&t.ev[i], &tv);
    }
  }
  state.SetItemsProcessed(state.iterations() * kTimers);
}

void Cancel_Libevent(benchmark::State& state) {
  EvTimers t;
  AllocCounter allocs(state);
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kTimers; ++i) {
      timeval tv = Tv(DelayMs(i));
      evtimer_add(&t.ev[i], &tv);
    }
    state.ResumeTiming();
    for (event& e : t.ev) evtimer_del(&e);
  }
  state.SetItemsProcessed(state.iterations() * kTimers);
}

void FireBatch_Libevent(benchmark::State& state) {
  EvTimers t;
  for (auto _ : state) {
    fired = 0;
    for (int i = 0; i < kTimers; ++i) {
      timeval tv = Tv(DelayMs(i));
      evtimer_add(&t.ev[i], &tv);
    }
    // Returns by itself when no event is pending, which is after the last one-shot timer has
    // fired.
    event_base_dispatch(t.base);
  }
  state.SetItemsProcessed(state.iterations() * kTimers);
}

void Idle_Libevent(benchmark::State& state) {
  event_base* base = event_base_new();
  IdlePipe p;
  event* idle = event_new(base, p.fds[0], EV_READ | EV_PERSIST, [](evutil_socket_t, short, void*) {},
                          nullptr);
  event_add(idle, nullptr);
  event stop;
  // The persistent pipe event keeps the dispatch from running out of events, so the stop callback
  // has to break the loop. A lambda without captures converts to the C callback type, and the base
  // arrives through the argument.
  evtimer_assign(&stop, base, [](evutil_socket_t, short, void* b) {
    event_base_loopbreak(static_cast<event_base*>(b));
  }, base);
  for (auto _ : state) {
    Usage u;
    timeval tv = Tv(kIdleMs);
    evtimer_add(&stop, &tv);
    event_base_dispatch(base);
    u.Report(state, kIdleMs / 1000.0);
  }
  // Freed before the base, and before the pipe's destructor closes the descriptor it watches.
  event_free(idle);
  event_base_free(base);
}

BENCHMARK(Add_Libevent)->Unit(benchmark::kMillisecond);
BENCHMARK(Reset_Libevent)->Unit(benchmark::kMillisecond);
BENCHMARK(Cancel_Libevent)->Unit(benchmark::kMillisecond);
BENCHMARK(FireBatch_Libevent)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(Idle_Libevent)->Unit(benchmark::kMillisecond)->Iterations(1);
#endif

// --- libuv -----------------------------------------------------------------------

#ifdef Q3_BENCH_LIBUV
void UvFired(uv_timer_t*) { ++fired; }

// Each handle stores the address of loop and the loop links the handles, so this object must stay
// where it was built.
struct UvTimers {
  uv_loop_t loop;
  std::vector<uv_timer_t> t = std::vector<uv_timer_t>(kTimers);
  UvTimers() {
    uv_loop_init(&loop);
    for (uv_timer_t& x : t) uv_timer_init(&loop, &x);
  }
  ~UvTimers() {
    for (uv_timer_t& x : t) uv_close(reinterpret_cast<uv_handle_t*>(&x), nullptr);
    // uv_close only queues a handle; one pass of the loop completes the closing. Without it
    // uv_loop_close would report the loop busy, and the vector would be released while the loop
    // still referred to it.
    uv_run(&loop, UV_RUN_NOWAIT);
    uv_loop_close(&loop);
  }
};

void Add_Libuv(benchmark::State& state) {
  UvTimers u;
  AllocCounter allocs(state);
  for (auto _ : state) {
    for (int i = 0; i < kTimers; ++i)
      uv_timer_start(&u.t[i], UvFired, static_cast<uint64_t>(DelayMs(i)), 0);
    state.PauseTiming();
    for (uv_timer_t& x : u.t) uv_timer_stop(&x);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kTimers);
}

void Reset_Libuv(benchmark::State& state) {
  UvTimers u;
  for (int i = 0; i < kTimers; ++i)
    uv_timer_start(&u.t[i], UvFired, static_cast<uint64_t>(DelayMs(i)), 0);
  AllocCounter allocs(state);
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    // Starting an active timer stops it first, so the same call serves as the reset.
    for (int i = 0; i < kTimers; ++i)
      uv_timer_start(&u.t[i], UvFired, static_cast<uint64_t>(flip ? OtherDelayMs(i) : DelayMs(i)),
                     0);
  }
  state.SetItemsProcessed(state.iterations() * kTimers);
  for (uv_timer_t& x : u.t) uv_timer_stop(&x);
}

void Cancel_Libuv(benchmark::State& state) {
  UvTimers u;
  AllocCounter allocs(state);
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kTimers; ++i)
      uv_timer_start(&u.t[i], UvFired, static_cast<uint64_t>(DelayMs(i)), 0);
    state.ResumeTiming();
    for (uv_timer_t& x : u.t) uv_timer_stop(&x);
  }
  state.SetItemsProcessed(state.iterations() * kTimers);
}

void FireBatch_Libuv(benchmark::State& state) {
  UvTimers u;
  for (auto _ : state) {
    fired = 0;
    // uv_timer_start counts from the loop's cached time. Initialising 100,000 handles or running
    // an earlier batch leaves that time stale, and the timers would come due early.
    uv_update_time(&u.loop);
    for (int i = 0; i < kTimers; ++i)
      uv_timer_start(&u.t[i], UvFired, static_cast<uint64_t>(DelayMs(i)), 0);
    uv_run(&u.loop, UV_RUN_DEFAULT);
  }
  state.SetItemsProcessed(state.iterations() * kTimers);
}

void Idle_Libuv(benchmark::State& state) {
  uv_loop_t loop;
  uv_loop_init(&loop);
  IdlePipe p;
  uv_poll_t idle;
  uv_poll_init(&loop, &idle, p.fds[0]);
  uv_poll_start(&idle, UV_READABLE, [](uv_poll_t*, int, int) {});
  uv_timer_t stop;
  uv_timer_init(&loop, &stop);
  for (auto _ : state) {
    Usage u;
    // The active poll handle keeps the loop alive, so the run ends through uv_stop and not by
    // running out of timers.
    uv_timer_start(&stop, [](uv_timer_t* t) { uv_stop(t->loop); }, kIdleMs, 0);
    uv_run(&loop, UV_RUN_DEFAULT);
    u.Report(state, kIdleMs / 1000.0);
  }
  uv_close(reinterpret_cast<uv_handle_t*>(&idle), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&stop), nullptr);
  // The handles and the loop are on the stack, so the closes must complete before the function
  // returns; the pipe's descriptor is closed only after that.
  uv_run(&loop, UV_RUN_NOWAIT);
  uv_loop_close(&loop);
}

BENCHMARK(Add_Libuv)->Unit(benchmark::kMillisecond);
BENCHMARK(Reset_Libuv)->Unit(benchmark::kMillisecond);
BENCHMARK(Cancel_Libuv)->Unit(benchmark::kMillisecond);
BENCHMARK(FireBatch_Libuv)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(Idle_Libuv)->Unit(benchmark::kMillisecond)->Iterations(1);
#endif

}  // namespace

BENCHMARK_MAIN();
