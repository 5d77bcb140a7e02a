// Applying a permission record of 500 entries to a library with a cache,
// and Ea_CacheTraverse over a 4-record chain of 2000 entries, each next to
// a plain bounded loop over the same packed bytes that reads every entry's
// lengths and texts without keeping anything (the floor).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../common/alloc_counter.h"
#include "../common/ea_library.h"
#include "ea/ea_lib.h"
#include "ea/ea_lib_int.h"
#include "ea_records.h"

namespace {

// With a one-digit salt and i below 1000 each scope has 7 characters, such as E3.S499. The salt
// keeps the scopes of different records apart; i = 6, 13, 20 and so on get 1 as first member, the
// others 0.
std::vector<earec::Entry> Entries(int n, int salt) {
  std::vector<earec::Entry> out;
  char scope[32];
  for (int i = 0; i < n; ++i) {
    std::snprintf(scope, sizeof scope, "E%d.S%03d", salt, i);
    out.push_back({i % 7 == 6 ? 1 : 0, "publish", "MOX", scope, ""});
  }
  return out;
}

// The floor: every entry's four lengths read and bounded, and its bytes
// summed.
uint64_t PlainLoop(const std::string& list) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(list.data());
  const uint32_t n = static_cast<uint32_t>(list.size());
  uint64_t sum = 0;
  uint32_t at = 0;
  while (at + 4 <= n) {
    // Passes over the entry's first two bytes. Four texts follow, each behind a big-endian 16-bit
    // length at an even offset: lengths 7, 3, 7 and 0 advance by 2 + 10 + 6 + 10 + 2 = 30 bytes.
    uint32_t next = at + 2;
    for (int k = 0; k < 4; ++k) {
      next &= ~1U;
      if (next + 2 > n) return sum;
      const uint32_t len = (uint32_t(p[next]) << 8) | p[next + 1];
      next += 2;
      // next is at most n here, so the subtraction cannot wrap.
      if (len > n - next) return sum;
      for (uint32_t i = 0; i < len; ++i) sum += p[next + i];
      // Together with the rounding down this pads odd texts only: 3 bytes take 4, and 4 bytes also
      // take 4.
      next += len + 1;
    }
    at = next & ~1U;
  }
  return sum + p[0];
}

struct Setup : EaBenchLibrary {
  Setup() { Ea_CacheEntitlements(lib, &cache, "ann", EA_PROPERTY_STATION, "st", EA_PROPERTY_EOA); }
};

void BM_ApplyRecord500(benchmark::State& state) {
  Setup s;
  earec::Perm p;
  p.entries = Entries(500, 0);
  const std::string payload = earec::PermRecord(p);
  // Applied once before timing, so the timed calls meet a record that is already there.
  s.Apply("ann", payload);
  size_t n = 0;
  for (_Ea_RecordPerm_struct* set = _Ea_Record_Find(s.lib, "ann")->sets; set; set = set->next)
    for (_Ea_Entitlement_struct* e = set->entitlements; e; e = e->next) ++n;
  // After SkipWithError the timed loop below does not run.
  if (n != 500) state.SkipWithError("the record does not hold 500 entries");
  AllocCounter allocs(state);
  for (auto _ : state) s.Apply("ann", payload);
  state.counters["entries"] = 500;
}
BENCHMARK(BM_ApplyRecord500);

void BM_PlainLoop500(benchmark::State& state) {
  const std::string list = earec::List(Entries(500, 0));
  for (auto _ : state) benchmark::DoNotOptimize(PlainLoop(list));
}
BENCHMARK(BM_PlainLoop500);

Ea_Errorcode_enum Count(Ea_Cache*, void* closure, Ea_Entl* entl, ...) {
  // A null entl carries nothing to count and ends the traversal.
  if (entl == nullptr) return EA_ERR_END_TRAVERSE;
  *static_cast<uint64_t*>(closure) += static_cast<uint64_t>(entl->text.len);
  return EA_OK;
}

void BM_Traverse2000(benchmark::State& state) {
  Setup s;
  const char* names[] = {"ann@st", "@desk", "ann", "+"};
  earec::Perm station;
  station.entries = Entries(500, 0);
  // Names the key of the second record, which the loop below applies.
  station.group = "@desk";
  s.Apply("ann@st", earec::PermRecord(station));
  for (int i = 1; i < 4; ++i) {
    earec::Perm p;
    p.entries = Entries(500, i);
    s.Apply(names[i], earec::PermRecord(p));
  }
  uint64_t sum = 0;
  Ea_CacheTraverse(s.cache, Count, &sum, EA_PROPERTY_EOA);
  // 2000 texts of 7 characters give 14000; a missing record would leave 3500 less.
  if (sum != 2000u * 7u) state.SkipWithError("the chain does not hold 2000 entries");
  AllocCounter allocs(state);
  for (auto _ : state) {
    // sum keeps growing from here on; only the check above depends on its value.
    Ea_CacheTraverse(s.cache, Count, &sum, EA_PROPERTY_EOA);
    benchmark::DoNotOptimize(sum);
  }
  state.counters["entries"] = 2000;
}
BENCHMARK(BM_Traverse2000);

void BM_PlainLoop2000(benchmark::State& state) {
  std::vector<std::string> lists;
  for (int i = 0; i < 4; ++i) lists.push_back(earec::List(Entries(500, i)));
  for (auto _ : state)
    for (const std::string& l : lists) benchmark::DoNotOptimize(PlainLoop(l));
}
BENCHMARK(BM_PlainLoop2000);

}  // namespace

BENCHMARK_MAIN();
