// Decisions on a group scope of a large group: Ea_IsEntitled for a member
// and for a subject outside the group, through a grant of the group and
// through a revoke of it (over a grant of every subject), with the group's
// contents current and with the contents a drop kept; next to a plain
// std::unordered_set<std::string> lookup of the same subjects in a set of
// the same names. Groups of 1 000 and 100 000 items. BM_UsersHeap: the heap
// bytes that twenty users' first decisions through one group of 100 000
// items add, the first user's and the other nineteen's.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "../common/group_record.h"
#include "../common/ea_library.h"
#include "ea/ea_lib.h"
#include "ea/ea_lib_int.h"
#include "ea/group.h"
#include "ea/group_int.h"
#include "ea_records.h"

namespace {

using groupbench::Name;

// A group record adding the names from..to-1.
std::vector<uint8_t> Record(int from, int to) {
  std::vector<groupbench::D> items;
  for (int i = from; i < to; ++i) items.push_back({Name(i), GROUP_ITEMSTATUS_ADDED});
  return groupbench::Record(items);
}

void Quiet(Ea_Cache*, void*, int, ...) {}

Group_Err_enum QuietGroup(_Group_MonitorHandle_struct*, void*, _Group_MsgHandle_struct*, ...) {
  return GROUP_OK;
}

// A library without a bus whose group database is a private instance, a
// cache of ann whose record names GROUP.BIG, and the group of `size` items
// (Name(0) to Name(size - 1)).
// More users ("u1", "u2", ...) with the same record go in `others`.
struct Setup : EaBenchLibrary {
  _Group_MonitorHandle_struct* own = nullptr;
  std::vector<Ea_Cache*> others;
  Setup(int64_t size, bool revoke, int users = 1) {
    Group_Initialize(&lib->groups, GROUP_PROP_PRIVATE, intptr_t(1), GROUP_PROP_EOP);
    // A private instance opens only groups it has: the bench's own monitor
    // makes the entry that the entitlement's monitor then opens.
    Group_Monitor(lib->groups, &own, QuietGroup, nullptr, "GROUP.BIG", GROUP_PROP_RESOLUTION,
                  intptr_t(2), _GROUP_PROP_RESTORE, intptr_t(1), GROUP_PROP_EOP);
    earec::Perm p;
    if (revoke) {
      p.entries = {{0, "subscribe", "MOX", "*", ""}, {1, "subscribe", "MOX", "@GROUP.BIG", ""}};
    } else {
      p.entries = {{0, "subscribe", "MOX", "@GROUP.BIG", ""}};
    }
    Ea_CacheEntitlements(lib, &cache, "ann", EA_PROPERTY_ASYNC_CALLBACK, Quiet, EA_PROPERTY_EOA);
    Apply("ann", earec::PermRecord(p));
    for (int u = 1; u < users; ++u) {
      const std::string name = "u" + std::to_string(u);
      others.push_back(nullptr);
      Ea_CacheEntitlements(lib, &others.back(), name.c_str(), EA_PROPERTY_ASYNC_CALLBACK, Quiet,
                           EA_PROPERTY_EOA);
      Apply(name.c_str(), earec::PermRecord(p));
    }
    Apply("+", earec::PermRecord(earec::Perm()));
    _Group_Entry_struct* e = Entry();
    e->state = kGroupMissing;  // the next record is a first load
    for (int64_t at = 0; at < size; at += 10000) {
      const std::vector<uint8_t> r = Record(int(at), int(std::min<int64_t>(size, at + 10000)));
      _Group_Incoming(Entry(), r.data(), uint32_t(r.size()), GROUP_OK);
    }
  }
  ~Setup() {
    for (Ea_Cache*& c : others) Ea_CacheEntitlementsDestroy(&c, 0);
  }
  _Group_Entry_struct* Entry() {
    _Group_Entry_struct* e = nullptr;
    lib->groups->groups->Lookup(lib->groups->groups, "GROUP.BIG", &e, nullptr);
    return e;
  }
  // A drop of the group, as its bus listen applies one: revokes read what
  // it kept.
  void Drop() {
    _Group_Entry_struct* e = Entry();
    _Group_Entry_Drop(e);
    e->state = kGroupMissing;
    _Group_InvokeCallbacks(&e, 1, GROUP_ERR_DESTROYED);
  }
  Ea_Errorcode_enum Decide(const std::string& subject) {
    return Ea_IsEntitled(cache, "subscribe", "MOX", subject.c_str(), EA_PROPERTY_EOA);
  }
};

// state.range(0): the group's size; range(1): 1 for a member, 0 for a
// subject outside the group.
template <bool kRevoke, bool kKept>
void BM_GroupScope(benchmark::State& state) {
  Setup s(state.range(0), kRevoke);
  if (kKept) s.Drop();
  const bool member = state.range(1) != 0;
  const std::string subject = member ? Name(int(state.range(0) / 2)) : Name(int(state.range(0)) + 7);
  const Ea_Errorcode_enum want = member == kRevoke ? EA_ERR_PERMISSION_DENIED : EA_OK;
  if (s.Decide(subject) != want) state.SkipWithError("unexpected decision");
  for (auto _ : state) benchmark::DoNotOptimize(s.Decide(subject));
}
BENCHMARK_TEMPLATE(BM_GroupScope, false, false)
    ->ArgsProduct({{1000, 100000}, {1, 0}})
    ->ArgNames({"items", "member"})
    ->Name("BM_GrantCurrent");
BENCHMARK_TEMPLATE(BM_GroupScope, true, false)
    ->ArgsProduct({{1000, 100000}, {1, 0}})
    ->ArgNames({"items", "member"})
    ->Name("BM_RevokeCurrent");
BENCHMARK_TEMPLATE(BM_GroupScope, true, true)
    ->ArgsProduct({{1000, 100000}, {1, 0}})
    ->ArgNames({"items", "member"})
    ->Name("BM_RevokeKept");

// Heap bytes in use, mapped blocks included.
size_t Heap() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Twenty users revoking through one group of 100 000 items: the heap bytes
// the first user's first decision on a subject outside the group adds (the
// index of the group's names), and those the other nineteen users' first
// decisions add after it. range(0): 1 with the group's contents current, 0
// through a drop (the revokes read what it kept).
void BM_UsersHeap(benchmark::State& state) {
  double first = 0, rest = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      Setup s(100000, true, 20);
      if (state.range(0) == 0) s.Drop();
      const std::string subject = Name(100007);
      state.ResumeTiming();
      const size_t before = Heap();
      if (s.Decide(subject) != EA_OK) state.SkipWithError("unexpected decision");
      const size_t mid = Heap();
      for (Ea_Cache* c : s.others)
        benchmark::DoNotOptimize(
            Ea_IsEntitled(c, "subscribe", "MOX", subject.c_str(), EA_PROPERTY_EOA));
      const size_t after = Heap();
      state.PauseTiming();
      first = double(mid - before);
      rest = double(after - mid);
    }
    state.ResumeTiming();
  }
  state.counters["first_user_bytes"] = first;
  state.counters["other_19_users_bytes"] = rest;
}
BENCHMARK(BM_UsersHeap)->Arg(1)->Arg(0)->ArgName("current")->Iterations(1)->Unit(benchmark::kMillisecond);

// The peer: the same names in a set, one lookup of the subject.
void BM_SetLookup(benchmark::State& state) {
  std::unordered_set<std::string> set;
  for (int64_t i = 0; i < state.range(0); ++i) set.insert(Name(int(i)));
  const bool member = state.range(1) != 0;
  const std::string subject = member ? Name(int(state.range(0) / 2)) : Name(int(state.range(0)) + 7);
  for (auto _ : state) benchmark::DoNotOptimize(set.count(std::string(subject.c_str())));
}
BENCHMARK(BM_SetLookup)->ArgsProduct({{1000, 100000}, {1, 0}})->ArgNames({"items", "member"});

}  // namespace

BENCHMARK_MAIN();
