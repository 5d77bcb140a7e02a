// Updates delivered per second: a legacy record (the four header pairs and
// two 4-byte fields) handed to the record-level layer as the engine hands
// it, once to a bare record-level subscription (the floor) and once to the
// record-level node of a classic subscription, whose sink fills a Mox_msg,
// runs the delivery filter and calls the data callback. The classic runs:
// no checks (bypass), and entitlement version 4 over a library whose
// records were applied in this process, for a plain grant and for a grant
// with the condition "PRICE<100" read from the record.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../common/alloc_counter.h"
#include "ea/ea_lib.h"
#include "ea/ea_lib_int.h"
#include "ea_records.h"
#include "mox/MoxOutput.h"
#include "mox/classic_api/mox_api.h"
#include "mox/classic_api/mox_subscribe.h"
#include "mox/forms/mox_forms.h"
#include "mox/legacy/legacy_kform_int.h"
#include "msg/MoxDataDict.h"
#include "msg/MoxMsg.h"

namespace {

enum { kMsgType = 10, kRecType = 11, kSeqNo = 12, kRecStatus = 13, kLast = 32, kPrice = 49 };
enum { kTrade = 120 };

void Quiet(Ea_Cache*, void*, int, ...) {}

struct World {
  FC_STRUCT* trade = nullptr;
  _Ea_Lib_struct* lib = nullptr;
  Ea_Cache* cache = nullptr;
};

World& Setup() {
  static World w = [] {
    World x;
    static FILE* quiet = std::fopen("/dev/null", "w");
    MoxOutput.err = quiet;
    MoxOutput.out = quiet;
    setenv("cfile_path", "/nonexistent", 1);
    mox_entl_bypass_flag = 1;  // initialise without entitlement set-up
    Mox_Initialize(0);
    mox_entl_bypass_flag = 0;
    const struct {
      const char* name;
      int id;
    } fields[] = {{"MSG_TYPE", kMsgType},     {"REC_TYPE", kRecType}, {"SEQ_NO", kSeqNo},
                  {"REC_STATUS", kRecStatus}, {"LAST", kLast},        {"PRICE", kPrice}};
    static MoxMsg_dict dict[kPrice + 1] = {};
    for (const auto& f : fields) {
      const bool small = f.id < kLast;
      formclass_create(FC_ATTR_NAME, f.name, FC_ATTR_ID, f.id, FC_ATTR_DTYPE,
                       small ? FDT_SHORT : FDT_INTEGER, FC_ATTR_DSIZE, small ? 2 : 4, 0);
      dict[f.id] = {f.name, static_cast<uint16_t>(small ? 2 : 4),
                    static_cast<uint8_t>(small ? MOXDICT_SHORT : MOXDICT_INTEGER), 0,
                    static_cast<uint8_t>(std::strlen(f.name) + 1)};
    }
    x.trade =
        formclass_create(FC_ATTR_NAME, "TRADE", FC_ATTR_ID, kTrade, FC_ATTR_IS_PRIMITIVE, 0, 0);
    formclass_add_field(x.trade, "LAST", kLast, nullptr);
    formclass_add_field(x.trade, "PRICE", kPrice, nullptr);
    MoxMsg::SetDataDictionary(dict, kPrice);

    _Ea_LibNew(&x.lib, nullptr, 1);
    x.lib->level = 0;
    Ea_CacheEntitlements(x.lib, &x.cache, "ann", EA_PROPERTY_ASYNC_CALLBACK, Quiet,
                         EA_PROPERTY_EOA);
    x.lib->own_cache = x.cache;
    _Ea_my_library = x.lib;
    earec::Perm ann;
    ann.entries = {{0, "subscribe", "MOX", "EQ.*", ""},
                   {0, "subscribe", "MOX", "CB.*", "PRICE<100"}};
    const std::string a = earec::PermRecord(ann);
    _Ea_Record_Apply(_Ea_Record_Find(x.lib, "ann"), a.data(), static_cast<uint32_t>(a.size()));
    const std::string plus = earec::PermRecord(earec::Perm());
    _Ea_Record_Apply(_Ea_Record_Find(x.lib, "+"), plus.data(), static_cast<uint32_t>(plus.size()));
    return x;
  }();
  return w;
}

std::vector<char> Record(uint32_t last, uint32_t price) {
  std::vector<char> b;
  auto u16 = [&b](unsigned v) {
    b.push_back(static_cast<char>(v >> 8));
    b.push_back(static_cast<char>(v));
  };
  u16(0);
  u16(4);
  u16(0);
  u16(0);
  const unsigned header[8] = {kMsgType, 1, kRecType, kTrade, kSeqNo, 1, kRecStatus, 0};
  for (unsigned v : header) u16(v);
  u16(kLast);
  u16(last >> 16);
  u16(last & 0xFFFF);
  u16(kPrice);
  u16(price >> 16);
  u16(price & 0xFFFF);
  b[7] = static_cast<char>(b.size() - 8);
  return b;
}

// Delivers the record as an update, putting back the format word that the
// layer overwrites with its mark.
void Run(benchmark::State& state, Rti_node* node, const char* subject, std::vector<char> rec,
         const int* delivered) {
  const char format[4] = {rec[0], rec[1], rec[2], rec[3]};
  nrti_MoxCallback(subject, rec.data(), static_cast<uint16_t>(rec.size()), 2, node, 2);  // image
  const int before = *delivered;
  AllocCounter allocs(state);
  for (auto _ : state) {
    std::memcpy(rec.data(), format, 4);
    nrti_MoxCallback(subject, rec.data(), static_cast<uint16_t>(rec.size()), 2, node, 0);
  }
  if (*delivered - before != static_cast<int>(state.iterations()))
    state.SkipWithError("an update was not delivered");
  state.counters["updates/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

int g_bare = 0;
void Bare(void*, Form*, Form**, const uint8_t*, const int16_t*, const int16_t*, int, int, int) {
  ++g_bare;
}

void BM_BareRecordLevel(benchmark::State& state) {
  World& w = Setup();
  Rti_node* node = nullptr;
  rti_node_create(&node, "EQ.ZRK.N.P", NRTI_FORMAT_FORMS, w.trade, Bare, nullptr, 6, 1, 0);
  Run(state, node, "EQ.ZRK.N.P", Record(1, 50), &g_bare);
  rti_node_release(node);
}
BENCHMARK(BM_BareRecordLevel);

int g_classic = 0;
void OnData(Sub_mox_node*, Mox_msg* m) {
  if (m->recStatus == 0 && m->data != nullptr) ++g_classic;
}

void Classic(benchmark::State& state, const char* subject, int version, int bypass) {
  World& w = Setup();
  _Ea_Entitlements_version = version;
  Sub_mox_node* r = nullptr;
  Mox_Subscribe(&r, subject, w.trade, OnData, nullptr, 48, bypass, 0);
  if (!mox_sub_live(r)) {
    state.SkipWithError("not subscribed");
    return;
  }
  Rti_node* node = nullptr;
  rti_node_create(&node, subject, NRTI_FORMAT_FORMS, w.trade, mox_nrti_sink, r, 6, 1, 0);
  r->underlying = node;
  Run(state, node, subject, Record(1, 50), &g_classic);
  rti_node_release(node);
  r->underlying = nullptr;
  sub_mox_node_delete(r);
}

void BM_ClassicNoChecks(benchmark::State& state) { Classic(state, "EQ.ZRK.N.P", 4, 1); }
BENCHMARK(BM_ClassicNoChecks);
void BM_ClassicVersion4(benchmark::State& state) { Classic(state, "EQ.ZRK.N.P", 4, 0); }
BENCHMARK(BM_ClassicVersion4);
void BM_ClassicVersion4Condition(benchmark::State& state) { Classic(state, "CB.ZRK.N.P", 4, 0); }
BENCHMARK(BM_ClassicVersion4Condition);

}  // namespace

BENCHMARK_MAIN();
