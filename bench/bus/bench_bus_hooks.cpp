// bench_bus_hooks: the cost of a send through a session's before-delivery
// hooks and of removing a hook, beside the number of hooks present and the
// number of hooks added and removed before (a long-lived application that
// adds and removes hooks as it works).
#include <benchmark/benchmark.h>

#include <vector>

#include "busclient/ryx_client.h"

namespace {

int passHook(ryx_Session, ryxmb*, void*, ryx_Hook) { return 0; }

void onMessage(ryx_Session, const void*, const void*, ryxmsg_Type, uint32_t, const void*,
               void* closure) {
  ++*static_cast<long*>(closure);
}

// A session without a daemon, a listener on "_RYX.bench", 'present' hooks
// and 'churn' add-and-remove cycles made before.
struct HookSession {
  HookSession(int present, int churn) {
    ryx_InitSync(&session, "svc", "net", "-");
    ryx_ListenSubject(session, &listen, "_RYX.bench", onMessage, &delivered);
    for (int i = 0; i < present; ++i) {
      ryx_Hook h;
      ryx_AddBeforeDeliveryHook(session, &h, passHook, nullptr);
      hooks.push_back(h);
    }
    for (int i = 0; i < churn; ++i) {
      ryx_Hook h;
      ryx_AddBeforeDeliveryHook(session, &h, passHook, nullptr);
      ryx_RemoveHook(session, h);
    }
  }
  ~HookSession() { ryx_Term(session); }
  ryx_Session session = nullptr;
  ryx_ListenId listen = nullptr;
  std::vector<ryx_Hook> hooks;
  long delivered = 0;
};

// args: hooks present, cycles made before
void BM_SendThroughHooks(benchmark::State& state) {
  HookSession h(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state)
    ryx_SendWithinSession(h.session, "_RYX.bench", nullptr, RYXMSG_TYPE_STRING, 0, "x");
  benchmark::DoNotOptimize(h.delivered);
}

// args: hooks present, cycles made before; one add and one remove per
// iteration.
void BM_AddAndRemoveHook(benchmark::State& state) {
  HookSession h(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    ryx_Hook added;
    ryx_AddBeforeDeliveryHook(h.session, &added, passHook, nullptr);
    ryx_RemoveHook(h.session, added);
  }
}

void Shapes(benchmark::internal::Benchmark* b) {
  for (int present : {1, 16, 256})
    for (int churn : {0, 200000}) b->Args({present, churn});
}

}  // namespace

BENCHMARK(BM_SendThroughHooks)->Apply(Shapes);
BENCHMARK(BM_AddAndRemoveHook)->Apply(Shapes);
BENCHMARK_MAIN();
