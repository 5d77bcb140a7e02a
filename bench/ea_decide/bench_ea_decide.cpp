// Decisions per second: Ea_IsEntitled over a 4-record chain (station,
// group, user, "+") of 50 entries each, decided by the oldest entry of the
// last record, so that every entry is looked at. Without a message the
// deciding grant has no condition; with one it carries three clauses of
// which the last holds on a packed message. The floor compares the subject
// with each entry's scope text in a plain loop.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../common/alloc_counter.h"
#include "../common/ea_library.h"
#include "ea/ea_lib.h"
#include "ea/ea_lib_int.h"
#include "ea_records.h"
#include "msg/MoxMsg.h"

namespace {

std::vector<earec::Entry> Entries(int n, int salt) {
  std::vector<earec::Entry> out;
  char scope[32];
  for (int i = 0; i < n; ++i) {
    std::snprintf(scope, sizeof scope, "E%d.S%03d", salt, i);
    out.push_back({i % 7 == 6 ? 1 : 0, "subscribe", "MOX", scope, ""});
  }
  return out;
}

void Quiet(Ea_Cache*, void*, int, ...) {}

struct Setup : EaBenchLibrary {
  explicit Setup(const std::string& cbe) {
    Ea_CacheEntitlements(lib, &cache, "ann", EA_PROPERTY_STATION, "st", EA_PROPERTY_ASYNC_CALLBACK,
                         Quiet, EA_PROPERTY_EOA);
    earec::Perm station;
    station.entries = Entries(50, 0);
    station.group = "@desk";
    Apply("ann@st", earec::PermRecord(station));
    const char* names[] = {"@desk", "ann"};
    for (int i = 0; i < 2; ++i) {
      earec::Perm p;
      p.entries = Entries(50, i + 1);
      Apply(names[i], earec::PermRecord(p));
    }
    // The deciding grant is the oldest entry of "+": looked at last.
    earec::Perm system;
    system.entries.push_back({0, "subscribe", "MOX", "ZZ.*", cbe});
    for (const earec::Entry& e : Entries(49, 3)) system.entries.push_back(e);
    Apply("+", earec::PermRecord(system));
  }
};

void BM_Decide200(benchmark::State& state) {
  Setup s("");
  if (Ea_IsEntitled(s.cache, "subscribe", "MOX", "ZZ.X", EA_PROPERTY_EOA) != EA_OK)
    state.SkipWithError("the decision is not a grant");
  AllocCounter allocs(state);
  for (auto _ : state)
    benchmark::DoNotOptimize(Ea_IsEntitled(s.cache, "subscribe", "MOX", "ZZ.X", EA_PROPERTY_EOA));
  state.counters["decisions/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Decide200);

void BM_Decide200Cbe(benchmark::State& state) {
  Setup s("PRICE>1000;SIZE>1000;NAME=\"IBM\"");
  MoxMsg m;
  m.Append("PRICE", int32_t(50));
  m.Append("SIZE", int32_t(10));
  m.Append("NAME", "IBM");
  char* p = m.Packed();
  const std::string packed(p, size_t(MoxMsg::MessageSize(p)) + MOXMSG_HEADER_SIZE);
  auto decide = [&] {
    return Ea_IsEntitled(s.cache, "subscribe", "MOX", "ZZ.X", EA_PROPERTY_MSG_TYPE, intptr_t(5),
                         EA_PROPERTY_MSG_PTR, packed.data(), EA_PROPERTY_EOA);
  };
  if (decide() != EA_OK) state.SkipWithError("the condition does not hold");
  AllocCounter allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(decide());
  state.counters["decisions/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Decide200Cbe);

// The floor: the subject compared with every scope text of the chain.
void BM_PlainLoop200(benchmark::State& state) {
  std::vector<std::string> scopes;
  for (int r = 0; r < 4; ++r)
    for (const earec::Entry& e : Entries(50, r)) scopes.push_back(e.scope);
  const char* subject = "ZZ.X";
  for (auto _ : state) {
    int hits = 0;
    for (const std::string& s : scopes) hits += std::strcmp(s.c_str(), subject) == 0;
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_PlainLoop200);

}  // namespace

BENCHMARK_MAIN();
