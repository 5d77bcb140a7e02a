// MoxSession next to libevent and libuv:
//  - Dispatch/<lib>/<descriptors>/<ready>: one loop pass over 1, 64 or 1000
//    registered pipes of which one (ready = 0) or all (ready = 1) are
//    readable; items = callbacks run.
//  - TimerFire/<lib>: add a 1 ms one-shot timer and run the loop until it
//    fires (the time per item is the real delay, the overshoot is the cost).
//  - TimerAddRemove/<lib>/<pending>/<place>: add and remove one timer with
//    10 or 10000 timers pending; place = 0: the new timer is due before all
//    pending ones, 1: after all of them, 2: in the middle.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "mox/session/MoxSession.h"

#ifdef Q3_BENCH_LIBEVENT
#include <event2/event.h>
#endif
#ifdef Q3_BENCH_LIBUV
#include <uv.h>
#endif

namespace {

// Measures what three event loops charge for readiness callbacks and for timers by putting the
// same three workloads on them. The callbacks do nothing but add one to a shared counter. The
// dispatch and firing runs reset it before the timed loop, drive the loop, and report it as the
// items processed; the add/remove runs do not drive the loop while timed and report iterations
// instead. Pipes owns the descriptors of a dispatch run and closes them when the benchmark
// function returns. main raises the descriptor limit before a benchmark starts.
struct Pipes {
  std::vector<int> r, w;
  Pipes(int n, bool allReady) {
    for (int i = 0; i < n; ++i) {
      int fds[2];
      if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        std::perror("pipe2");
        break;
      }
      // A failed pipe2 ends the loop early, so r can hold fewer than n entries. The dispatch
      // benchmarks therefore take their sizes from r, not from the requested count.
      r.push_back(fds[0]);
      w.push_back(fds[1]);
      // Never drained: the descriptor stays readable.
      if (allReady || i == 0) (void)!write(fds[1], "x", 1);
    }
  }
  ~Pipes() {
    for (int fd : r) close(fd);
    for (int fd : w) close(fd);
  }
};

// Shared by the callbacks of the libraries, so a benchmark that reports it has to reset it first
// or it would include the callbacks of earlier runs.
long counter = 0;

// --- MoxSession ------------------------------------------------------------------

void MoxIo(void*, int, _MoxEventId*) { ++counter; }
void MoxTimer(void*, _MoxEventId*) { ++counter; }

void Dispatch_Mox(benchmark::State& state) {
  // Declared before the session and so destroyed after it: the descriptors are still open when
  // RemoveIo and the session's destructor run.
  Pipes p(static_cast<int>(state.range(0)), state.range(1) != 0);
  MoxSession s;
  // Sized in full before AddIo is given the addresses of its elements, so no later growth moves
  // them.
  std::vector<_MoxEventId*> ids(p.r.size());
  for (size_t i = 0; i < p.r.size(); ++i) s.AddIo(&ids[i], p.r[i], MOX_IO_READ, MoxIo, nullptr);
  counter = 0;
  for (auto _ : state) s.MainLoopCycle();
  state.SetItemsProcessed(counter);
  for (auto* id : ids) s.RemoveIo(id);
}

void TimerFire_Mox(benchmark::State& state) {
  MoxSession s;
  counter = 0;
  for (auto _ : state) {
    // A loop pass may end before the timer is due, so passes repeat until the callback has moved
    // counter away from this value.
    long before = counter;
    _MoxEventId* id;
    s.AddTimer(&id, 1, MoxTimer, nullptr);
    while (counter == before) s.MainLoopCycle();
  }
  state.SetItemsProcessed(counter);
}

void TimerAddRemove_Mox(benchmark::State& state) {
  MoxSession s;
  const int pending = static_cast<int>(state.range(0));
  std::vector<_MoxEventId*> ids(pending);
  // Due in an hour or more, at delays 1 ms apart, so the pending timers stay queued throughout a
  // run.
  for (int i = 0; i < pending; ++i) s.AddTimer(&ids[i], 3600000 + i, MoxTimer, nullptr);
  // With 10 pending timers their delays are 3600000 to 3600009 ms, and the new one gets 1, 7200000
  // or 3600005 ms. With 10000 pending the middle is 3605000 ms.
  const int delay = state.range(1) == 0 ? 1 : state.range(1) == 1 ? 7200000 : 3600000 + pending / 2;
  for (auto _ : state) {
    _MoxEventId* id;
    s.AddTimer(&id, delay, MoxTimer, nullptr);
    s.RemoveTimer(id);
  }
  state.SetItemsProcessed(state.iterations());
  for (auto* id : ids) s.RemoveTimer(id);
}

// --- libevent ---------------------------------------------------------------------

#ifdef Q3_BENCH_LIBEVENT
void EvIo(evutil_socket_t, short, void*) { ++counter; }
void EvTimer(evutil_socket_t, short, void*) { ++counter; }

void Dispatch_Libevent(benchmark::State& state) {
  Pipes p(static_cast<int>(state.range(0)), state.range(1) != 0);
  event_base* base = event_base_new();
  std::vector<event*> evs;
  for (int fd : p.r) {
    // Without EV_PERSIST libevent would drop the event after its first callback, and later passes
    // would have nothing to dispatch.
    event* e = event_new(base, fd, EV_READ | EV_PERSIST, EvIo, nullptr);
    event_add(e, nullptr);
    evs.push_back(e);
  }
  counter = 0;
  for (auto _ : state) event_base_loop(base, EVLOOP_ONCE);
  state.SetItemsProcessed(counter);
  // event_free also takes a pending event off its base, so it has to come before event_base_free.
  for (event* e : evs) event_free(e);
  event_base_free(base);
}

void TimerFire_Libevent(benchmark::State& state) {
  event_base* base = event_base_new();
  event* t = evtimer_new(base, EvTimer, nullptr);
  const timeval ms{0, 1000};
  counter = 0;
  for (auto _ : state) {
    long before = counter;
    // The event is not persistent and is no longer pending once it has fired, so one allocated
    // event can be added again in the next iteration.
    evtimer_add(t, &ms);
    while (counter == before) event_base_loop(base, EVLOOP_ONCE);
  }
  state.SetItemsProcessed(counter);
  event_free(t);
  event_base_free(base);
}

void TimerAddRemove_Libevent(benchmark::State& state) {
  event_base* base = event_base_new();
  const int pending = static_cast<int>(state.range(0));
  std::vector<event*> evs;
  for (int i = 0; i < pending; ++i) {
    event* e = evtimer_new(base, EvTimer, nullptr);
    // Splits 3600000 + i milliseconds into seconds and microseconds: i = 1234 gives 3601 s and
    // 234000 us.
    timeval tv{3600 + i / 1000, (i % 1000) * 1000};
    evtimer_add(e, &tv);
    evs.push_back(e);
  }
  event* t = evtimer_new(base, EvTimer, nullptr);
  // The same middle delay as in the other libraries, split like the pending ones: for 10000 timers
  // 3605000 ms becomes 3605 s and 0 us.
  const int middle = 3600000 + pending / 2;
  const timeval tv = state.range(1) == 0   ? timeval{0, 1000}
                     : state.range(1) == 1 ? timeval{7200, 0}
                                           : timeval{middle / 1000, (middle % 1000) * 1000};
  for (auto _ : state) {
    evtimer_add(t, &tv);
    evtimer_del(t);
  }
  state.SetItemsProcessed(state.iterations());
  event_free(t);
  for (event* e : evs) event_free(e);
  event_base_free(base);
}
#endif

// --- libuv ------------------------------------------------------------------------

#ifdef Q3_BENCH_LIBUV
void UvIo(uv_poll_t*, int, int) { ++counter; }
void UvTimer(uv_timer_t*) { ++counter; }

void Dispatch_Libuv(benchmark::State& state) {
  Pipes p(static_cast<int>(state.range(0)), state.range(1) != 0);
  uv_loop_t loop;
  uv_loop_init(&loop);
  // libuv keeps the address of a handle until it is closed, so the vector gets its final size here
  // and must not grow afterwards.
  std::vector<uv_poll_t> polls(p.r.size());
  for (size_t i = 0; i < p.r.size(); ++i) {
    uv_poll_init(&loop, &polls[i], p.r[i]);
    uv_poll_start(&polls[i], UV_READABLE, UvIo);
  }
  counter = 0;
  for (auto _ : state) uv_run(&loop, UV_RUN_ONCE);
  state.SetItemsProcessed(counter);
  // uv_close only begins the closing. The uv_run after it completes it; without that pass
  // uv_loop_close would return UV_EBUSY and the loop would still refer to handles about to be
  // destroyed.
  for (auto& h : polls) uv_close(reinterpret_cast<uv_handle_t*>(&h), nullptr);
  uv_run(&loop, UV_RUN_NOWAIT);
  uv_loop_close(&loop);
}

void TimerFire_Libuv(benchmark::State& state) {
  uv_loop_t loop;
  uv_loop_init(&loop);
  uv_timer_t t;
  uv_timer_init(&loop, &t);
  counter = 0;
  for (auto _ : state) {
    long before = counter;
    // The last argument is the repeat interval; 0 makes the timer one-shot, so it has to be
    // started again in each iteration.
    uv_timer_start(&t, UvTimer, 1, 0);
    while (counter == before) uv_run(&loop, UV_RUN_ONCE);
  }
  state.SetItemsProcessed(counter);
  uv_close(reinterpret_cast<uv_handle_t*>(&t), nullptr);
  uv_run(&loop, UV_RUN_NOWAIT);
  uv_loop_close(&loop);
}

void TimerAddRemove_Libuv(benchmark::State& state) {
  uv_loop_t loop;
  uv_loop_init(&loop);
  const int pending = static_cast<int>(state.range(0));
  std::vector<uv_timer_t> timers(pending);
  for (int i = 0; i < pending; ++i) {
    uv_timer_init(&loop, &timers[i]);
    // uv_timer_start counts from the loop's cached time, which does not advance while the loop is
    // not run, so these deadlines are exactly 1 ms apart.
    uv_timer_start(&timers[i], UvTimer, 3600000 + i, 0);
  }
  uv_timer_t t;
  uv_timer_init(&loop, &t);
  const uint64_t delay = state.range(1) == 0   ? 1
                         : state.range(1) == 1 ? 7200000
                                               : static_cast<uint64_t>(3600000 + pending / 2);
  for (auto _ : state) {
    uv_timer_start(&t, UvTimer, delay, 0);
    uv_timer_stop(&t);
  }
  state.SetItemsProcessed(state.iterations());
  for (auto& h : timers) uv_close(reinterpret_cast<uv_handle_t*>(&h), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&t), nullptr);
  uv_run(&loop, UV_RUN_NOWAIT);
  uv_loop_close(&loop);
}
#endif

// Pipe 0 is readable in both modes, so with one pipe the two modes are the same run and only the
// first is registered. That leaves five pairs: {1,0}, {64,0}, {64,1}, {1000,0} and {1000,1}.
void DispatchArgs(benchmark::internal::Benchmark* b) {
  for (int n : {1, 64, 1000})
    for (int all : {0, 1})
      if (n > 1 || all == 0) b->Args({n, all});
}
void AddRemoveArgs(benchmark::internal::Benchmark* b) {
  for (int n : {10, 10000})
    for (int place : {0, 1, 2}) b->Args({n, place});
}

BENCHMARK(Dispatch_Mox)->Apply(DispatchArgs);
// The count is fixed because an iteration mostly sleeps: left to itself the library adds
// iterations until enough processor time has been used, which would take very long here.
BENCHMARK(TimerFire_Mox)->Iterations(500);
BENCHMARK(TimerAddRemove_Mox)->Apply(AddRemoveArgs);
#ifdef Q3_BENCH_LIBEVENT
BENCHMARK(Dispatch_Libevent)->Apply(DispatchArgs);
BENCHMARK(TimerFire_Libevent)->Iterations(500);
BENCHMARK(TimerAddRemove_Libevent)->Apply(AddRemoveArgs);
#endif
#ifdef Q3_BENCH_LIBUV
BENCHMARK(Dispatch_Libuv)->Apply(DispatchArgs);
BENCHMARK(TimerFire_Libuv)->Iterations(500);
BENCHMARK(TimerAddRemove_Libuv)->Apply(AddRemoveArgs);
#endif

}  // namespace

int main(int argc, char** argv) {
  // 1000 pipes need about 2000 descriptors.
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 4096) {
    // Raises only the soft limit and keeps it within the hard one, which needs no privilege: a
    // hard limit of 1048576 gives 4096, one of 2048 gives 2048.
    rl.rlim_cur = rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= 4096 ? 4096 : rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
