// Find and overwriting Insert over 10k, 100k and 1M subjects
// ("SVC.ITEM123456") holding 20-field native images, next to
// std::unordered_map<std::string, std::vector<char>> and absl::flat_hash_map
// holding the same packed images; and memory per cached record (bytes the
// cache accounts and heap in use per item, against the maps' heap per entry).
#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "mox/MoxLog.h"
#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"

#include "../common/alloc_counter.h"
#include "../common/quiet_log.h"
#include "quote.h"

namespace {

// Large blocks that malloc maps on their own show up in hblkhd and not in uordblks, so both are
// summed; otherwise a big hash table would be missing from the figure. Callers use the difference
// of two readings.
size_t HeapInUse() { return mallinfo2().uordblks + mallinfo2().hblkhd; }

// Built on the first call and shared after that. Callers fetch it before their first heap reading,
// so its own allocation stays out of the per-item figures.
const std::vector<unsigned char>& Packed() {
  static const std::vector<unsigned char> bytes = benchquote::Packed(benchquote::Quote());
  return bytes;
}

std::vector<std::string> Subjects(size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  char s[32];
  for (size_t i = 0; i < n; ++i) {
    // Padding to six digits keeps names at 14 characters up to n = 1000000, whose last index is
    // 999999.
    std::snprintf(s, sizeof s, "SVC.ITEM%06zu", i);
    out.emplace_back(s);
  }
  return out;
}

// A visiting order that jumps around the table, the same for every store.
size_t Step(size_t n) { return n > 7919 ? 7919 : 1; }

// The cache filled with n subjects, and what it costs per item.
struct FilledCache {
  explicit FilledCache(size_t n) : subjects(Subjects(n)), cache(4, &log) {
    QuietLog(log);
    cache.SetMsgsHashSize(moxcache::RoundHashSize(int32_t(n)));
    cache.Activate(0, nullptr);
    const std::vector<unsigned char>& p = Packed();
    // UnPack is handed a mutable pointer, so it gets a copy instead of the shared const bytes. As
    // a member, the copy lives as long as msg, which BM_Cache_Overwrite inserts again.
    wire.assign(p.begin(), p.end());
    msg.UnPack(wire.data(), uint32_t(wire.size()));
    // Both baselines are read after the subjects, the message and Activate, so the differences
    // cover just what the inserts add.
    const uint64_t bytes0 = cache.BytesAccounted();
    const size_t heap0 = HeapInUse();
    MoxCacheMsg h;
    for (const std::string& s : subjects) cache.Insert(s.c_str(), &msg, &h);
    accountedPerItem = double(cache.BytesAccounted() - bytes0) / double(n);
    heapPerItem = double(HeapInUse() - heap0) / double(n);
  }
  std::vector<std::string> subjects;
  // Must stay declared before cache: members are built in this order and destroyed in reverse, so
  // the address given to cache is valid for its whole life.
  MoxLog log;
  MoxCache cache;
  std::vector<unsigned char> wire;
  MoxMsg msg;
  double accountedPerItem = 0, heapPerItem = 0;
};

template <class Map>
struct FilledMap {
  explicit FilledMap(size_t n) : subjects(Subjects(n)) {
    const std::vector<unsigned char>& p = Packed();
    const size_t heap0 = HeapInUse();
    // The map starts empty, so the heap difference takes in its table growth, the keys and one
    // copy of the image per entry.
    for (const std::string& s : subjects) map[s].assign(p.begin(), p.end());
    heapPerItem = double(HeapInUse() - heap0) / double(n);
  }
  std::vector<std::string> subjects;
  Map map;
  double heapPerItem = 0;
};

using StdMap = std::unordered_map<std::string, std::vector<char>>;
using AbslMap = absl::flat_hash_map<std::string, std::vector<char>>;

void BM_Cache_Find(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  FilledCache c(n);
  MoxCacheMsg h;
  size_t i = 0;
  const size_t step = Step(n);
  AllocCounter allocs(state);
  for (auto _ : state) {
    MoxErr r = c.cache.Find(c.subjects[i].c_str(), &h);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(h.Image());
    // 7919 is prime and divides none of the registered sizes, so each subject is visited once
    // before any repeats. With n = 10000 the indexes run 0, 7919, 5838, 3757.
    i = (i + step) % n;
  }
  state.counters["accounted/item"] = c.accountedPerItem;
  state.counters["heap/item"] = c.heapPerItem;
  state.counters["image"] = double(h.ImageLength());
}

void BM_Cache_Overwrite(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  FilledCache c(n);
  MoxCacheMsg h;
  size_t i = 0;
  const size_t step = Step(n);
  AllocCounter allocs(state);
  for (auto _ : state) {
    // The constructor has already inserted these subjects, so every call here replaces an existing
    // record.
    MoxErr r = c.cache.Insert(c.subjects[i].c_str(), &c.msg, &h);
    benchmark::DoNotOptimize(r);
    i = (i + step) % n;
  }
}

template <class Map>
void BM_Map_Find(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  FilledMap<Map> m(n);
  size_t i = 0;
  const size_t step = Step(n);
  AllocCounter allocs(state);
  for (auto _ : state) {
    // Every subject is in the map, so the iterator is dereferenced without comparing it with
    // end().
    auto it = m.map.find(m.subjects[i]);
    benchmark::DoNotOptimize(it->second.data());
    i = (i + step) % n;
  }
  state.counters["heap/item"] = m.heapPerItem;
}

template <class Map>
void BM_Map_Overwrite(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  FilledMap<Map> m(n);
  const std::vector<unsigned char>& p = Packed();
  size_t i = 0;
  const size_t step = Step(n);
  AllocCounter allocs(state);
  for (auto _ : state) {
    // The new bytes are as long as the old ones, so assign reuses the vector's capacity and the
    // loop times a lookup plus a copy.
    m.map.find(m.subjects[i])->second.assign(p.begin(), p.end());
    i = (i + step) % n;
  }
}

}  // namespace

// Expands to calls chained onto a registration; each Arg arrives as state.range(0). A new size
// must not be a multiple of 7919, or the stepping above would skip subjects.
#define Q3_SIZES ->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kNanosecond)
BENCHMARK(BM_Cache_Find) Q3_SIZES;
BENCHMARK_TEMPLATE(BM_Map_Find, StdMap) Q3_SIZES;
BENCHMARK_TEMPLATE(BM_Map_Find, AbslMap) Q3_SIZES;
BENCHMARK(BM_Cache_Overwrite) Q3_SIZES;
BENCHMARK_TEMPLATE(BM_Map_Overwrite, StdMap) Q3_SIZES;
BENCHMARK_TEMPLATE(BM_Map_Overwrite, AbslMap) Q3_SIZES;

BENCHMARK_MAIN();
