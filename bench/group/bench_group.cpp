// The group database against std::unordered_set<std::string> holding the
// same names: applying a first load of 10 000 items, an update that adds 50
// and removes 50 (on groups of 10 000, 20 000 and 100 000 items), and
// Group_Lookup on the flattened group (10 000 and 100 000 items); one
// update under layers of shared subgroups (its cost grows with the groups
// above, not with the paths to them); the update of 100 under a parent
// (1 000 to 100 000 items) and one record under 3 layers of 30 groups (10 and
// 1 000 names a bottom group), each followed by a lookup through the group
// above: their cost stays that of the changes (within 4 times from the
// smallest to the largest, see docs/performance.md). Each
// first-load run also reports the heap bytes per item (mallinfo2) of both.
//
// What the group database must hold to: the update at least 0.1 of the set's
// speed, the same update on 20 000 items within 1.3 times the 10 000-item
// one, and a lookup at least 0.8 of the set's speed. 16 December 2026, g++
// 12.2 Release, through scripts/bench_repeat.py (rows in
// scripts/bench_rows.txt), 9 interleaved runs pinned to one CPU of the shared
// machine (load 11 to 15): update 0.49-0.59 of the set at 10 000 items,
// 0.40-0.46 at 100 000; 20 000 items 1.01-1.19x the 10 000-item update,
// 100 000 items 1.10-1.29x; lookup 0.80-0.95 of the set at 10 000 items,
// 0.76-0.98 at 100 000. Details in docs/performance.md, "Group database".
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "../common/group_record.h"
#include "ea/group.h"
#include "ea/group_int.h"

namespace {

constexpr int kItems = 10000;

using groupbench::D;
using groupbench::Name;
using groupbench::Record;

std::vector<uint8_t> FirstLoad() {
  std::vector<D> items;
  for (int i = 0; i < kItems; ++i) items.push_back({Name(i), GROUP_ITEMSTATUS_ADDED});
  return Record(items);
}

// An update adding `n` names from `from` on (a group beyond 10 000 items
// grows by updates: the name area of one record stays within 16 bits).
std::vector<uint8_t> Grow(int from, int n) {
  std::vector<D> items;
  for (int i = 0; i < n; ++i) items.push_back({Name(from + i), GROUP_ITEMSTATUS_ADDED});
  return Record(items);
}

// Adds 50 names beyond the load and removes 50 of it, or the reverse.
std::vector<uint8_t> Update(bool back) {
  std::vector<D> items;
  for (int i = 0; i < 50; ++i) {
    items.push_back({Name(kItems + i), back ? GROUP_ITEMSTATUS_REMOVED : GROUP_ITEMSTATUS_ADDED});
    items.push_back({Name(i), back ? GROUP_ITEMSTATUS_ADDED : GROUP_ITEMSTATUS_REMOVED});
  }
  return Record(items);
}

Group_Err_enum Quiet(_Group_MonitorHandle_struct*, void*, _Group_MsgHandle_struct*, ...) {
  return GROUP_OK;
}

struct Db {
  _Group_Instance_struct* inst = nullptr;
  _Group_MonitorHandle_struct* m = nullptr;
  Db() {
    Group_Initialize(&inst, GROUP_PROP_PRIVATE, intptr_t(1), GROUP_PROP_EOP);
    Group_Monitor(inst, &m, Quiet, nullptr, "GROUP.BENCH", GROUP_PROP_RESOLUTION, intptr_t(2),
                  _GROUP_PROP_RESTORE, intptr_t(1), GROUP_PROP_EOP);
    m->handle->entry->state = kGroupMissing;  // the next record is a first load
  }
  ~Db() { _Group_Shutdown(&inst, GROUP_PROP_EOP); }
  void Apply(const std::vector<uint8_t>& r) {
    _Group_Incoming(m->handle->entry, r.data(), uint32_t(r.size()), GROUP_OK);
  }
};

// The names of a record, as a reader of the same bytes would take them.
void Names(const std::vector<uint8_t>& r, std::vector<std::pair<const char*, int>>* out) {
  const uint32_t n = uint32_t(r[64]) << 24 | uint32_t(r[65]) << 16 | uint32_t(r[66]) << 8 | r[67];
  const uint8_t* names = r.data() + 80 + 12 * n;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* d = r.data() + 80 + 12 * i;
    out->push_back({reinterpret_cast<const char*>(names + (d[2] << 8 | d[3])), d[4]});
  }
}

void BM_GroupFirstLoad10k(benchmark::State& state) {
  const std::vector<uint8_t> r = FirstLoad();
  double bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Db* db = new Db();
    const size_t before = mallinfo2().uordblks;
    state.ResumeTiming();
    db->Apply(r);
    state.PauseTiming();
    bytes = double(mallinfo2().uordblks - before) / kItems;
    delete db;
    state.ResumeTiming();
  }
  state.counters["bytes/item"] = bytes;
}
BENCHMARK(BM_GroupFirstLoad10k)->Unit(benchmark::kMicrosecond);

void BM_SetFirstLoad10k(benchmark::State& state) {
  const std::vector<uint8_t> r = FirstLoad();
  double bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto* set = new std::unordered_set<std::string>();
    const size_t before = mallinfo2().uordblks;
    state.ResumeTiming();
    std::vector<std::pair<const char*, int>> names;
    Names(r, &names);
    for (const auto& n : names) set->insert(n.first);
    state.PauseTiming();
    names = {};
    bytes = double(mallinfo2().uordblks - before) / kItems;
    delete set;
    state.ResumeTiming();
  }
  state.counters["bytes/item"] = bytes;
}
BENCHMARK(BM_SetFirstLoad10k)->Unit(benchmark::kMicrosecond);

// A group of `size` items: the first load (of 10 000 names at most), then
// updates adding the rest. The names of Update (kItems to kItems + 49) stay
// out of the group's other names.
void Load(Db& db, int64_t size) {
  if (size < kItems) {
    db.Apply(Grow(0, int(size)));
    return;
  }
  db.Apply(FirstLoad());
  for (int64_t have = kItems; have < size; have += kItems)
    db.Apply(Grow(int(have) + 50, int(std::min<int64_t>(kItems, size - have))));
}

// The same names in a set.
void Load(std::unordered_set<std::string>& set, int64_t size) {
  for (int i = 0; i < kItems; ++i) set.insert(Name(i));
  for (int64_t i = kItems + 50; i < size + 50; ++i) set.insert(Name(int(i)));
}

// state.range(0): the group's size.
void BM_GroupUpdate100(benchmark::State& state) {
  Db db;
  Load(db, state.range(0));
  const std::vector<uint8_t> there = Update(false), back = Update(true);
  bool flip = false;
  for (auto _ : state) {
    db.Apply(flip ? back : there);
    flip = !flip;
  }
}
BENCHMARK(BM_GroupUpdate100)->Arg(10000)->Arg(20000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_SetUpdate100(benchmark::State& state) {
  std::unordered_set<std::string> set;
  Load(set, state.range(0));
  const std::vector<uint8_t> there = Update(false), back = Update(true);
  bool flip = false;
  for (auto _ : state) {
    std::vector<std::pair<const char*, int>> names;
    Names(flip ? back : there, &names);
    for (const auto& n : names) {
      if (n.second == GROUP_ITEMSTATUS_REMOVED)
        set.erase(n.first);
      else
        set.insert(n.first);
    }
    flip = !flip;
  }
}
BENCHMARK(BM_SetUpdate100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Names probed by the lookups, half of them in a group of `size`.
std::vector<std::string> Probes(int64_t size) {
  std::vector<std::string> probe;
  for (int64_t i = 0; i < 1024; ++i) probe.push_back(Name(int((i * 7919) % (size * 2))));
  return probe;
}

void BM_GroupLookup(benchmark::State& state) {
  Db db;
  Load(db, state.range(0));
  const std::vector<std::string> probe = Probes(state.range(0));
  size_t k = 0, hits = 0;
  for (auto _ : state) {
    const char* names[1] = {probe[k++ & 1023].c_str()};
    int types[1] = {GROUP_ITEMTYPE_TERMINAL};
    int32_t count = 1;
    hits += Group_Lookup(db.m, names, types, nullptr, &count, GROUP_PROP_EOP) == GROUP_OK;
  }
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_GroupLookup)->Arg(10000)->Arg(100000);

void BM_SetLookup(benchmark::State& state) {
  std::unordered_set<std::string> set;
  Load(set, state.range(0));
  const std::vector<std::string> probe = Probes(state.range(0));
  size_t k = 0, hits = 0;
  for (auto _ : state) {
    // A caller holds C strings, as Group_Lookup's callers do.
    hits += set.count(std::string(probe[k++ & 1023].c_str()));
  }
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_SetLookup)->Arg(10000)->Arg(100000);

// A record of terminals and subgroups, all ADDED.
std::vector<uint8_t> LayerRecord(const std::vector<std::string>& subgroups, const std::vector<D>& terminals) {
  std::vector<D> items = terminals;
  for (const std::string& s : subgroups) items.push_back({s, GROUP_ITEMSTATUS_ADDED});
  std::vector<uint8_t> r = Record(items);
  for (size_t i = terminals.size(); i < items.size(); ++i) r[80 + 12 * i + 5] = GROUP_ITEMTYPE_SUBGROUP;
  return r;
}

// `layers` layers of `width` groups, each group holding every group of the
// layer below and each bottom group `names` terminals of its own, every
// group monitored at RESOLUTION 2 (layer 0 is the top).
struct Layers {
  _Group_Instance_struct* inst = nullptr;
  std::vector<_Group_MonitorHandle_struct*> monitors;
  int width;
  static std::string GroupName(int k, int j) { return "GROUP.L" + std::to_string(k) + "." + std::to_string(j); }
  Layers(int layers, int w, int names) : width(w) {
    Group_Initialize(&inst, GROUP_PROP_PRIVATE, intptr_t(1), GROUP_PROP_EOP);
    for (int k = 0; k < layers; ++k)
      for (int j = 0; j < width; ++j) {
        _Group_MonitorHandle_struct* m = nullptr;
        Group_Monitor(inst, &m, Quiet, nullptr, GroupName(k, j).c_str(), GROUP_PROP_RESOLUTION, intptr_t(2),
                      _GROUP_PROP_RESTORE, intptr_t(1), GROUP_PROP_EOP);
        m->handle->entry->state = kGroupMissing;
        monitors.push_back(m);
      }
    for (int k = layers - 1; k >= 0; --k)
      for (int j = 0; j < width; ++j) {
        std::vector<std::string> subgroups;
        for (int i = 0; k < layers - 1 && i < width; ++i) subgroups.push_back(GroupName(k + 1, i));
        std::vector<D> terminals;
        for (int i = 0; k == layers - 1 && i < names; ++i) terminals.push_back({Name(j * names + i), GROUP_ITEMSTATUS_ADDED});
        const std::vector<uint8_t> r = LayerRecord(subgroups, terminals);
        _Group_Incoming(Entry(k, j), r.data(), uint32_t(r.size()), GROUP_OK);
      }
  }
  ~Layers() { _Group_Shutdown(&inst, GROUP_PROP_EOP); }
  _Group_Entry_struct* Entry(int k, int j) { return monitors[size_t(k * width + j)]->handle->entry; }
};

// Layers of shared subgroups: state.range(0) layers of state.range(1)
// groups, the bottom groups a terminal each. One update adds a name to a
// bottom group and takes it out again (two records in turn): every group
// above is told once, however many paths reach it (width^(layers-1) from a
// top group).
void BM_GroupLayeredUpdate(benchmark::State& state) {
  const int layers = int(state.range(0));
  Layers l(layers, int(state.range(1)), 1);
  const std::vector<uint8_t> add = Record({{"fresh", GROUP_ITEMSTATUS_ADDED}});
  const std::vector<uint8_t> remove = Record({{"fresh", GROUP_ITEMSTATUS_REMOVED}});
  _Group_Entry_struct* const bottom = l.Entry(layers - 1, 0);
  const _Group_Work before = _Group_WorkDone();
  bool flip = false;
  for (auto _ : state) {
    const std::vector<uint8_t>& r = flip ? remove : add;
    _Group_Incoming(bottom, r.data(), uint32_t(r.size()), GROUP_OK);
    flip = !flip;
  }
  const _Group_Work after = _Group_WorkDone();
  state.counters["deliveries"] =
      benchmark::Counter(double(after.deliveries - before.deliveries), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_GroupLayeredUpdate)
    ->Args({8, 2})
    ->Args({16, 2})
    ->Args({3, 10})
    ->Args({6, 10})
    ->Args({4, 20})
    ->Unit(benchmark::kMicrosecond);

// What the timed loop walked, per update: items and flat entries handed out
// by the tables' walks, and flat tables built again.
struct Walked {
  const uint64_t visited = group_table::gEntriesVisited.load();
  const uint64_t rebuilds = _Group_WorkDone().rebuilds;
  void Report(benchmark::State& state) const {
    state.counters["visited"] = benchmark::Counter(double(group_table::gEntriesVisited.load() - visited),
                                                   benchmark::Counter::kAvgIterations);
    state.counters["rebuilds"] =
        benchmark::Counter(double(_Group_WorkDone().rebuilds - rebuilds), benchmark::Counter::kAvgIterations);
  }
};

// One lookup of a name through a monitor (RESOLUTION 2).
bool Holds(_Group_MonitorHandle_struct* m, const char* name) {
  const char* names[1] = {name};
  int types[1] = {GROUP_ITEMTYPE_TERMINAL};
  int32_t count = 1;
  return Group_Lookup(m, names, types, nullptr, &count, GROUP_PROP_EOP) == GROUP_OK;
}

// state.range(0): the size of a group under one parent (which holds only
// it, monitored at RESOLUTION 2). The update of BM_GroupUpdate100, then a
// lookup through the parent (a flattening put off to it counts).
void BM_GroupParentUpdate100(benchmark::State& state) {
  Db db;
  Load(db, state.range(0));
  _Group_MonitorHandle_struct* parent = nullptr;
  Group_Monitor(db.inst, &parent, Quiet, nullptr, "GROUP.PARENT", GROUP_PROP_RESOLUTION, intptr_t(2),
                _GROUP_PROP_RESTORE, intptr_t(1), GROUP_PROP_EOP);
  parent->handle->entry->state = kGroupMissing;
  const std::vector<uint8_t> holds = LayerRecord({"GROUP.BENCH"}, {});
  _Group_Incoming(parent->handle->entry, holds.data(), uint32_t(holds.size()), GROUP_OK);
  const std::vector<uint8_t> there = Update(false), back = Update(true);
  const std::string probe = Name(kItems);  // added by one record, removed by the other
  // Once before the timing: the first update settles the load.
  db.Apply(there);
  db.Apply(back);
  bool flip = false;
  int64_t hits = 0;
  const Walked walked;
  for (auto _ : state) {
    db.Apply(flip ? back : there);
    hits += Holds(parent, probe.c_str());
    flip = !flip;
  }
  if (hits != (state.iterations() + 1) / 2) state.SkipWithError("the parent does not follow the group");
  walked.Report(state);
}
BENCHMARK(BM_GroupParentUpdate100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// 3 layers of 30 groups, each bottom group state.range(0) names of its own:
// one record of a bottom group adding a name (or taking it out again), then
// a lookup of it through a top group.
void BM_GroupLayeredNamesUpdate(benchmark::State& state) {
  Layers l(3, 30, int(state.range(0)));
  const std::vector<uint8_t> add = Record({{"fresh", GROUP_ITEMSTATUS_ADDED}});
  const std::vector<uint8_t> remove = Record({{"fresh", GROUP_ITEMSTATUS_REMOVED}});
  _Group_Entry_struct* const bottom = l.Entry(2, 0);
  // Once before the timing: the first update settles the load.
  _Group_Incoming(bottom, add.data(), uint32_t(add.size()), GROUP_OK);
  _Group_Incoming(bottom, remove.data(), uint32_t(remove.size()), GROUP_OK);
  bool flip = false;
  int64_t hits = 0;
  const Walked walked;
  for (auto _ : state) {
    const std::vector<uint8_t>& r = flip ? remove : add;
    _Group_Incoming(bottom, r.data(), uint32_t(r.size()), GROUP_OK);
    hits += Holds(l.monitors[0], "fresh");
    flip = !flip;
  }
  if (hits != (state.iterations() + 1) / 2) state.SkipWithError("the top group does not follow the bottom");
  walked.Report(state);
}
BENCHMARK(BM_GroupLayeredNamesUpdate)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
