// The event notifier next to libevent (default back end, and its poll back
// end) and libuv:
//  - Dispatch/<lib>/<socket pairs>/<ready>: one loop pass over 1, 64 or 1000
//    registered socket pairs of which one (ready = 0) or all (ready = 1) are
//    readable; items = callbacks run.
//  - TimerFire/<lib>/<queued>: activate a zero-delay timer with 10 or 1000
//    others queued far ahead, and run the loop until it fires. The notifier
//    runs on a clock that the wait moves (a fired zero-delay command is due
//    one 10 ms resolution step later, which would otherwise be the time
//    measured); every library makes one poll-family call with no wait.
//  - TimerCancel/<lib>/<queued>/<place>: activate and cancel one timer with
//    10 or 1000 others queued; place 0: due before all of them, 1: after all
//    of them (the notifier's queue is a sorted list walked from the front).
//  - TimerCancelSystemClock/Notifier/<queued>/<place>: the same with the
//    notifier's clock held on CLOCK_MONOTONIC (as where the time-stamp
//    counter is not used).
//  - ClockRead/<source>: one reading of the notifier's clock (0: as the
//    process runs, the counter where it is used; 1: held on CLOCK_MONOTONIC),
//    of clock_gettime(CLOCK_MONOTONIC) itself (2) and of the counter alone (3).
//  - TimerCancelThreaded/Notifier/<queued>/<place>: TimerCancel in a process
//    with a second (idle) thread, as every process that loads the library
//    from Java: the threads library's mutexes then use atomic operations,
//    which it leaves out while a process has one thread. Registered last,
//    since the process keeps the thread for the benchmarks after it.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "../common/alloc_counter.h"
#include "mainloop/KYTTimerCmd.h"
#include "select/KYTSelectNotifier.h"
#include "select/KYTSelectNotifier_int.h"
#include "time/KYTClock.h"
#include "time/KYTClock_int.h"

#ifdef Q3_BENCH_LIBEVENT
#include <event2/event.h>
#endif
#ifdef Q3_BENCH_LIBUV
#include <uv.h>
#endif

namespace {

struct Pairs {
  std::vector<int> r, w;
  Pairs(int n, bool allReady) {
    for (int i = 0; i < n; ++i) {
      int fds[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
        std::perror("socketpair");
        break;
      }
      r.push_back(fds[0]);
      w.push_back(fds[1]);
      // Never drained: the socket stays readable.
      if (allReady || i == 0) (void)!write(fds[1], "x", 1);
    }
  }
  ~Pairs() {
    for (int fd : r) close(fd);
    for (int fd : w) close(fd);
  }
};

long counter = 0;

// --- the notifier -----------------------------------------------------------------

// A clock that only the wait moves, so that timers cost what they compute.
std::atomic<int64_t> fakeNow{1000000000};
int64_t fakeClock() { return fakeNow.load(std::memory_order_relaxed); }
int instantWait(pollfd* fds, nfds_t n, int timeoutMs) {
  const int ready = ::poll(fds, n, 0);
  if (ready == 0) fakeNow.fetch_add(int64_t(timeoutMs) * 1000, std::memory_order_relaxed);
  return ready;
}
struct FakeTime {
  FakeTime() {
    kytSetClock(&fakeClock);
    kytSetPollProc(&instantWait);
  }
  ~FakeTime() {
    kytSetClock(nullptr);
    kytSetPollProc(nullptr);
  }
};

// Counts its calls; ends the loop's pass.
class Client : public KYTIOClient {
 public:
  explicit Client(KYTSelectNotifier& n) : n_(n) {}
  void processIORead(int) override {
    ++counter;
    n_.disable();
  }
  void processIOWrite(int) override {}
  void processIOException(int) override {}

 private:
  KYTSelectNotifier& n_;
};

class Cmd : public KYTTimerCmd {
 public:
  Cmd(KYTSelectNotifier& n, int32_t sec, bool stops) : KYTTimerCmd(&n), n_(n), stops_(stops) {
    intervalSeconds = sec;
  }
  void processTimerEvent() override {
    ++counter;
    if (stops_) n_.disable();
  }

 private:
  KYTSelectNotifier& n_;
  bool stops_;
};

// Commands queued 10^7 s ahead, further than any run moves the fake clock.
std::vector<std::unique_ptr<Cmd>> queueAhead(KYTSelectNotifier& n, int count) {
  std::vector<std::unique_ptr<Cmd>> v;
  for (int i = 0; i < count; ++i) {
    v.emplace_back(new Cmd(n, 10000000 + i, false));
    v.back()->activate();
  }
  return v;
}

void Dispatch_Notifier(benchmark::State& state) {
  Pairs p(static_cast<int>(state.range(0)), state.range(1) != 0);
  KYTSelectNotifier n;
  Client c(n);
  for (int fd : p.r) n.addReadClient(c, fd);
  n.enable();  // builds the poll set once
  counter = 0;
  {
    AllocCounter allocs(state);
    for (auto _ : state) n.enable();
  }
  state.SetItemsProcessed(counter);
  for (int fd : p.r) n.dropReadClient(fd);
}

void TimerFire_Notifier(benchmark::State& state) {
  FakeTime fake;
  KYTSelectNotifier n;
  auto ahead = queueAhead(n, static_cast<int>(state.range(0)));
  Cmd now(n, 0, true);
  counter = 0;
  {
    AllocCounter allocs(state);
    for (auto _ : state) {
      now.activate();
      n.enable();
    }
  }
  state.SetItemsProcessed(counter);
}

// Reads the clock until its counter form is calibrated (its first 10 ms),
// so that a run measures the form the process keeps.
void settleClock() {
  for (int i = 0; i < 200 && kytClockSource() == KYTClockSource::Calibrating; ++i) {
    (void)kytClockMicroSeconds();
    usleep(1000);
  }
}

// Holds the notifier's clock on CLOCK_MONOTONIC for a scope.
struct SystemClock {
  SystemClock() { kytClockForceSystem(true); }
  ~SystemClock() { kytClockForceSystem(false); }
};

// A timer due in 1 s (range(1) 0) or 2*10^7 s, with range(0) others
// queued ahead of it, activated and deactivated again each iteration.
void timerCancelLoop(benchmark::State& state) {
  KYTSelectNotifier n;
  auto ahead = queueAhead(n, static_cast<int>(state.range(0)));
  Cmd t(n, state.range(1) == 0 ? 1 : 20000000, false);
  {
    AllocCounter allocs(state);
    for (auto _ : state) {
      t.activate();
      t.deactivate();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void TimerCancel_Notifier(benchmark::State& state) {
  (void)kytClockMicroSeconds();
  settleClock();
  timerCancelLoop(state);
}

void TimerCancelSystemClock_Notifier(benchmark::State& state) {
  SystemClock system;
  timerCancelLoop(state);
}

void TimerCancelThreaded_Notifier(benchmark::State& state) {
  // Started once, parked until the process ends.
  static std::thread* idle = new std::thread([] {
    for (;;) pause();
  });
  (void)idle;
  TimerCancel_Notifier(state);
}

void ClockRead(benchmark::State& state) {
  const int source = static_cast<int>(state.range(0));
  (void)kytClockMicroSeconds();
  settleClock();
  std::unique_ptr<SystemClock> system(source == 1 ? new SystemClock : nullptr);
  if (source == 0)
    state.SetLabel(kytClockSource() == KYTClockSource::Counter ? "counter" : "system clock");
  for (auto _ : state) {
    switch (source) {
      case 0:
      case 1:
        benchmark::DoNotOptimize(kytClockMicroSeconds());
        break;
      case 2: {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        benchmark::DoNotOptimize(ts);
        break;
      }
      default:
#if defined(__x86_64__)
        benchmark::DoNotOptimize(__rdtsc());
#endif
        break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// --- libevent ---------------------------------------------------------------------

#ifdef Q3_BENCH_LIBEVENT
void EvIo(evutil_socket_t, short, void*) { ++counter; }
void EvTimer(evutil_socket_t, short, void*) { ++counter; }

// usePoll: the poll back end; otherwise the default one.
event_base* newBase(bool usePoll) {
  if (!usePoll) return event_base_new();
  event_config* cfg = event_config_new();
  event_config_avoid_method(cfg, "epoll");
  event_config_avoid_method(cfg, "select");
  event_base* base = event_base_new_with_config(cfg);
  event_config_free(cfg);
  return base;
}

void dispatchLibevent(benchmark::State& state, bool usePoll) {
  Pairs p(static_cast<int>(state.range(0)), state.range(1) != 0);
  event_base* base = newBase(usePoll);
  state.SetLabel(event_base_get_method(base));
  std::vector<event*> evs;
  for (int fd : p.r) {
    event* e = event_new(base, fd, EV_READ | EV_PERSIST, EvIo, nullptr);
    event_add(e, nullptr);
    evs.push_back(e);
  }
  event_base_loop(base, EVLOOP_ONCE);
  counter = 0;
  {
    AllocCounter allocs(state);
    for (auto _ : state) event_base_loop(base, EVLOOP_ONCE);
  }
  state.SetItemsProcessed(counter);
  for (event* e : evs) event_free(e);
  event_base_free(base);
}
void Dispatch_Libevent(benchmark::State& state) { dispatchLibevent(state, false); }
void Dispatch_LibeventPoll(benchmark::State& state) { dispatchLibevent(state, true); }

// A base with timers queued far ahead and one timer t to measure.
struct EvTimers {
  event_base* base = event_base_new();
  std::vector<event*> ahead;
  event* t = evtimer_new(base, EvTimer, nullptr);
  explicit EvTimers(int queued) {
    for (int i = 0; i < queued; ++i) {
      ahead.push_back(evtimer_new(base, EvTimer, nullptr));
      const timeval tv{10000000 + i, 0};
      evtimer_add(ahead.back(), &tv);
    }
  }
  ~EvTimers() {
    event_free(t);
    for (event* e : ahead) event_free(e);
    event_base_free(base);
  }
};

void TimerFire_Libevent(benchmark::State& state) {
  EvTimers e(static_cast<int>(state.range(0)));
  const timeval zero{0, 0};
  counter = 0;
  {
    AllocCounter allocs(state);
    for (auto _ : state) {
      const long before = counter;
      evtimer_add(e.t, &zero);
      while (counter == before) event_base_loop(e.base, EVLOOP_NONBLOCK);
    }
  }
  state.SetItemsProcessed(counter);
}

void TimerCancel_Libevent(benchmark::State& state) {
  EvTimers e(static_cast<int>(state.range(0)));
  const timeval tv = state.range(1) == 0 ? timeval{1, 0} : timeval{20000000, 0};
  {
    AllocCounter allocs(state);
    for (auto _ : state) {
      evtimer_add(e.t, &tv);
      evtimer_del(e.t);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
#endif

// --- libuv ------------------------------------------------------------------------

#ifdef Q3_BENCH_LIBUV
void UvIo(uv_poll_t*, int, int) { ++counter; }
void UvTimer(uv_timer_t*) { ++counter; }

void closeAll(uv_loop_t& loop) {
  uv_walk(&loop, [](uv_handle_t* h, void*) {
    if (!uv_is_closing(h)) uv_close(h, nullptr);
  }, nullptr);
  uv_run(&loop, UV_RUN_NOWAIT);
  uv_loop_close(&loop);
}

void Dispatch_Libuv(benchmark::State& state) {
  Pairs p(static_cast<int>(state.range(0)), state.range(1) != 0);
  uv_loop_t loop;
  uv_loop_init(&loop);
  std::vector<uv_poll_t> polls(p.r.size());
  for (size_t i = 0; i < p.r.size(); ++i) {
    uv_poll_init(&loop, &polls[i], p.r[i]);
    uv_poll_start(&polls[i], UV_READABLE, UvIo);
  }
  uv_run(&loop, UV_RUN_ONCE);
  counter = 0;
  {
    AllocCounter allocs(state);
    for (auto _ : state) uv_run(&loop, UV_RUN_ONCE);
  }
  state.SetItemsProcessed(counter);
  closeAll(loop);
}

// A loop with timers queued far ahead and one timer t to measure.
struct UvTimers {
  uv_loop_t loop;
  std::vector<uv_timer_t> ahead;
  uv_timer_t t;
  explicit UvTimers(int queued) : ahead(static_cast<size_t>(queued)) {
    uv_loop_init(&loop);
    for (size_t i = 0; i < ahead.size(); ++i) {
      uv_timer_init(&loop, &ahead[i]);
      uv_timer_start(&ahead[i], UvTimer, 10000000000ull + i * 1000, 0);
    }
    uv_timer_init(&loop, &t);
  }
  ~UvTimers() { closeAll(loop); }
};

void TimerFire_Libuv(benchmark::State& state) {
  UvTimers u(static_cast<int>(state.range(0)));
  counter = 0;
  {
    AllocCounter allocs(state);
    for (auto _ : state) {
      const long before = counter;
      uv_timer_start(&u.t, UvTimer, 0, 0);
      while (counter == before) uv_run(&u.loop, UV_RUN_NOWAIT);
    }
  }
  state.SetItemsProcessed(counter);
}

void TimerCancel_Libuv(benchmark::State& state) {
  UvTimers u(static_cast<int>(state.range(0)));
  const uint64_t delay = state.range(1) == 0 ? 1000 : 20000000000ull;
  {
    AllocCounter allocs(state);
    for (auto _ : state) {
      uv_timer_start(&u.t, UvTimer, delay, 0);
      uv_timer_stop(&u.t);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
#endif

void DispatchArgs(benchmark::internal::Benchmark* b) {
  for (int n : {1, 64, 1000})
    for (int all : {0, 1})
      if (n > 1 || all == 0) b->Args({n, all});
}
void FireArgs(benchmark::internal::Benchmark* b) {
  for (int n : {10, 1000}) b->Args({n});
}
void CancelArgs(benchmark::internal::Benchmark* b) {
  for (int n : {10, 1000})
    for (int place : {0, 1}) b->Args({n, place});
}

BENCHMARK(Dispatch_Notifier)->Apply(DispatchArgs);
BENCHMARK(TimerFire_Notifier)->Apply(FireArgs);
BENCHMARK(TimerCancel_Notifier)->Apply(CancelArgs);
BENCHMARK(TimerCancelSystemClock_Notifier)->Apply(CancelArgs);
BENCHMARK(ClockRead)->DenseRange(0, 3);
#ifdef Q3_BENCH_LIBEVENT
BENCHMARK(Dispatch_Libevent)->Apply(DispatchArgs);
BENCHMARK(Dispatch_LibeventPoll)->Apply(DispatchArgs);
BENCHMARK(TimerFire_Libevent)->Apply(FireArgs);
BENCHMARK(TimerCancel_Libevent)->Apply(CancelArgs);
#endif
#ifdef Q3_BENCH_LIBUV
BENCHMARK(Dispatch_Libuv)->Apply(DispatchArgs);
BENCHMARK(TimerFire_Libuv)->Apply(FireArgs);
BENCHMARK(TimerCancel_Libuv)->Apply(CancelArgs);
#endif
BENCHMARK(TimerCancelThreaded_Notifier)->Apply(CancelArgs);

}  // namespace

int main(int argc, char** argv) {
  // 1000 socket pairs need about 2000 descriptors.
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 4096) {
    rl.rlim_cur = rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= 4096 ? 4096 : rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
