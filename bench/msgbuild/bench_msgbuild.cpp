// Lookup by dotted path in a nested message, update of a field in place, the
// fast reader walking a 50-field packet, and building a view of 30000 names.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "msg/IntMoxMsg.h"
#include "msg/MoxMsg.h"
#include "msg/MoxMsgView.h"

namespace {

std::string Name(const char* prefix, int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%05d", prefix, i);
  return buf;
}

// Three levels of 20 fields each; the looked-up field is the last of the
// innermost level and each level's nested message is its last field.
void BuildNested(MoxMsg& top) {
  MoxMsg l2, l1;
  for (int i = 0; i < 19; ++i) l2.Append(Name("C", i).c_str(), uint32_t(i));
  l2.Append("TARGET", 3.25);
  for (int i = 0; i < 19; ++i) l1.Append(Name("B", i).c_str(), "some text");
  l1.Append("L2", &l2);
  for (int i = 0; i < 19; ++i) top.Append(Name("A", i).c_str(), uint32_t(i));
  top.Append("L1", &l1);
}

void BM_FindDottedPath(benchmark::State& state) {
  MoxMsg msg;
  BuildNested(msg);
  double v = 0;
  for (auto _ : state) {
    msg.Get("L1.L2.TARGET", v);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_FindDottedPath);

void BM_FindDottedPathIntoCursor(benchmark::State& state) {
  MoxMsg msg;
  BuildNested(msg);
  MoxField f;
  for (auto _ : state) {
    msg.Get("L1.L2.TARGET", f);
    benchmark::DoNotOptimize(f.Value());
  }
}
BENCHMARK(BM_FindDottedPathIntoCursor);

// A 20-field quote; one price replaced by a value of the same size.
void BuildQuote(MoxMsg& msg) {
  for (int i = 0; i < 10; ++i) msg.Append(Name("S", i).c_str(), "text value");
  for (int i = 0; i < 9; ++i) msg.Append(Name("P", i).c_str(), 1.0 * i);
  msg.Append("BID", 71.52);
}

void BM_UpdateInPlace(benchmark::State& state) {
  MoxMsg msg;
  BuildQuote(msg);
  double bid = 71.0;
  for (auto _ : state) {
    bid += 0.01;
    msg.Update("BID", bid);
  }
  benchmark::DoNotOptimize(msg.Packed());
}
BENCHMARK(BM_UpdateInPlace);

void BM_UpdateFastInPlace(benchmark::State& state) {
  MoxMsg msg;
  BuildQuote(msg);
  double bid = 71.0;
  char wire[8];
  char* none = nullptr;
  for (auto _ : state) {
    bid += 0.01;
    MoxMsg::SetF64(wire, bid);
    char* value = wire;
    msg.UpdateFast("BID", 4, MOXMSG_REAL, 8, value, MOXMSG_NODATA, 0, none);
  }
  benchmark::DoNotOptimize(msg.Packed());
}
BENCHMARK(BM_UpdateFastInPlace);

void BM_FastReader50Fields(benchmark::State& state) {
  MoxMsg msg;
  for (int i = 0; i < 50; ++i) {
    std::string name = Name("F", i);
    switch (i % 3) {
      case 0: msg.Append(name.c_str(), uint32_t(i)); break;
      case 1: msg.Append(name.c_str(), 0.5 * i); break;
      case 2: msg.Append(name.c_str(), "some text value"); break;
    }
  }
  std::vector<unsigned char> packet(msg.Packed(), msg.Packed() + msg.PackSize());
  for (auto _ : state) {
    IntMoxMsg m;
    m.Init(packet.data(), packet.size());
    IntMoxField f;
    unsigned n = 0;
    while (f.getNextField(m)) {
      if (f.descriptor & 0x40) f.getHint(m);
      n += f.size;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_FastReader50Fields);

MoxMsg& ManyNames() {
  static MoxMsg* msg = [] {
    MoxMsg* m = new MoxMsg;
    // Names in an order that is not sorted, with every tenth one repeated.
    for (int i = 0; i < 30000; ++i) {
      int k = (i * 7919) % 30000;
      m->Append(Name("N", k).c_str(), uint8_t(1));
      if (i % 10 == 0) m->Append(Name("N", k).c_str(), uint8_t(1));
    }
    return m;
  }();
  return *msg;
}

void BM_ConstructView30000(benchmark::State& state) {
  MoxMsg& msg = ManyNames();
  MoxMsgView view;
  for (auto _ : state) {
    view.ConstructView(&msg);
    benchmark::DoNotOptimize(view.count);
  }
}
BENCHMARK(BM_ConstructView30000)->Unit(benchmark::kMillisecond);

void BM_AddView30000(benchmark::State& state) {
  std::vector<std::string> names;
  for (int i = 0; i < 30000; ++i) names.push_back(Name("N", (i * 7919) % 30000));
  for (auto _ : state) {
    MoxMsgView view;
    for (const std::string& n : names) view.AddView(n.c_str());
    benchmark::DoNotOptimize(view.count);
  }
}
BENCHMARK(BM_AddView30000)->Unit(benchmark::kMillisecond);

// For comparison: a view filled by AddItem in unsorted order, where every
// new name is compared with all names held so far (quadratic).
void BM_AddItemUnsorted30000(benchmark::State& state) {
  std::vector<std::string> names;
  for (int i = 0; i < 30000; ++i) names.push_back(Name("N", (i * 7919) % 30000));
  for (auto _ : state) {
    MoxMsgView view;
    for (const std::string& n : names) view.AddItem(n.c_str());
    view.SortItems();
    benchmark::DoNotOptimize(view.count);
  }
}
BENCHMARK(BM_AddItemUnsorted30000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
