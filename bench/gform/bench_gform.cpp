// The quote of bench/msg as a GForm record: written field by field with
// GFormEncoder, read back in place through MoxMsg (and through the
// stand-alone decoder), next to msgpack-c carrying the same values in a map
// with integer keys. GForm records are flat, so the nested trade's three
// fields sit beside the others: 22 fields in both formats.
//
// The writing side is set up as a program sets it up: a KForm data
// dictionary file read into the process-wide dictionary and a
// "krand_fields.cf" found through cfile_path (both written to a temporary
// directory at start).
#include <benchmark/benchmark.h>
#include <msgpack.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "msg/MoxGForm.h"
#include "msg/MoxMsg.h"

#include "../common/alloc_counter.h"
#include "../common/flat_walk.h"
#include "../common/quote.h"
#include "../common/quote_msgpack.h"

namespace {

// Field ids: strings 1-5, prices 6-13, sizes 14-17, volume 18, trade
// price 19, trade size 20, trade time 21, sequence 22.
struct FieldDef {
  const char* name;
  int type;  // KForm data type
  int size;
};
const FieldDef kFields[] = {
    {"SYMBOL", 2, 12},   {"EXCHANGE", 2, 4}, {"CURRENCY", 2, 4},  {"NAME", 2, 32},
    {"STATUS", 2, 8},    {"BID", 10, 8},     {"ASK", 10, 8},      {"LAST", 10, 8},
    {"OPEN", 10, 8},     {"HIGH", 10, 8},    {"LOW", 10, 8},      {"CLOSE", 10, 8},
    {"VWAP", 10, 8},     {"BIDSIZE", 20, 4}, {"ASKSIZE", 20, 4},  {"LASTSIZE", 20, 4},
    {"TRADES", 20, 4},   {"VOLUME", 21, 8},  {"TRDPRC", 10, 8},   {"TRDSIZE", 20, 4},
    {"TRDTIME", 2, 16},  {"SEQ", 21, 8},
};
constexpr int kFieldCount = sizeof kFields / sizeof kFields[0];

// Writes the two dictionary files and loads them; false when the GForm
// dictionary cannot be built.
bool SetUpDictionaries() {
  char dir[] = "/tmp/bench_gformXXXXXX";
  if (!mkdtemp(dir)) return false;
  const std::string kform = std::string(dir) + "/quote_fields.cf";
  const std::string krand = std::string(dir) + "/krand_fields.cf";
  FILE* k = std::fopen(kform.c_str(), "w");
  FILE* g = std::fopen(krand.c_str(), "w");
  if (!k || !g) return false;
  std::fprintf(g, "FIELDS {\n");
  for (int i = 0; i < kFieldCount; ++i) {
    std::fprintf(k, "%s { CLASS_ID %d; DATA_TYPE %d; DATA_SIZE %d; }\n", kFields[i].name, i + 1,
                 kFields[i].type, kFields[i].size);
    std::fprintf(g, "  FIELD \"%s\";\n", kFields[i].name);
  }
  std::fprintf(g, "}\n");
  std::fclose(k);
  std::fclose(g);
  setenv("cfile_path", dir, 1);
  const bool ok = MoxMsg::ReadDataDictionary(kform.c_str()) == 0 &&
                  GFormDictionary::GetServerDictionary() != nullptr;
  std::remove(kform.c_str());
  std::remove(krand.c_str());
  rmdir(dir);
  return ok;
}

bool Ready(benchmark::State& state) {
  static const bool ok = SetUpDictionaries();
  if (!ok) state.SkipWithError("GForm dictionary not built");
  return ok;
}

const unsigned char* U(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

void EncodeGForm(GFormEncoder& e, const Quote& q) {
  e.ReUse();
  const char* strings[] = {q.symbol, q.exchange, q.currency, q.name, q.status};
  for (int i = 0; i < 5; ++i) e.Append(1 + i, U(strings[i]), uint32_t(std::strlen(strings[i])));
  const double prices[] = {q.bid, q.ask, q.last, q.open, q.high, q.low, q.close, q.vwap};
  for (int i = 0; i < 8; ++i) e.Append(6 + i, prices[i]);
  const uint32_t sizes[] = {q.bidSize, q.askSize, q.lastSize, q.trades};
  for (int i = 0; i < 4; ++i) e.Append(14 + i, static_cast<int32_t>(sizes[i]));
  e.Append(18, static_cast<long long>(q.volume));
  e.Append(19, q.tradePrice);
  e.Append(20, static_cast<int32_t>(q.tradeSize));
  e.Append(21, U(q.tradeTime), uint32_t(std::strlen(q.tradeTime)));
  e.Append(22, static_cast<long long>(q.seq));
}

void PackMsgpack(msgpack_packer& pk, const Quote& q) {
  msgpack_pack_map(&pk, kFieldCount);
  quotepack::PackQuoteFields(pk, q);
  msgpack_pack_uint16(&pk, 21);
  quotepack::PackString(pk, q.tradeTime);
  msgpack_pack_uint16(&pk, 22);
  msgpack_pack_uint64(&pk, q.seq);
}

// --- GForm

void BM_GForm_Encode(benchmark::State& state) {
  if (!Ready(state)) return;
  Quote q;
  GFormEncoder e;
  EncodeGForm(e, q);  // the buffer's first growth
  void* record = nullptr;
  int32_t length = 0;
  AllocCounter allocs(state);
  for (auto _ : state) {
    EncodeGForm(e, q);
    e.GetWireForm(7, record, length);
    benchmark::DoNotOptimize(record);
  }
  state.counters["bytes"] = length;
}

// The record behind the GForm kind code, as a MoxMsg is handed it.
std::vector<unsigned char> GFormWire() {
  Quote q;
  GFormEncoder e;
  EncodeGForm(e, q);
  void* record = nullptr;
  int32_t length = 0;
  e.GetWireForm(7, record, length);
  std::vector<unsigned char> wire(4 + size_t(length));
  const unsigned char kind[4] = {0x11, 0x11, 0x11, 0x17};
  std::memcpy(wire.data(), kind, 4);
  std::memcpy(wire.data() + 4, record, size_t(length));
  return wire;
}

void BM_GForm_DecodeWalk(benchmark::State& state) {
  if (!Ready(state)) return;
  std::vector<unsigned char> wire = GFormWire();
  MoxMsg msg;
  MoxField f;
  WalkFlat(f, &msg);  // the cursor's work buffer's first growth
  AllocCounter allocs(state);
  for (auto _ : state) {
    msg.UnPack(wire.data(), static_cast<uint32_t>(wire.size()));
    benchmark::DoNotOptimize(WalkFlat(f, &msg));
  }
  state.counters["bytes"] = double(wire.size() - 4);
}

// The stand-alone decoder, without MoxMsg: measures every field (no
// values), as a relay that only needs the record's size would.
void BM_GFormDecoder_Size(benchmark::State& state) {
  if (!Ready(state)) return;
  std::vector<unsigned char> wire = GFormWire();
  AllocCounter allocs(state);
  for (auto _ : state) {
    uint32_t size = 0;
    GetWireGFormSize(wire.data() + 4, uint32_t(wire.size() - 4), size);
    benchmark::DoNotOptimize(size);
  }
}

// --- msgpack-c

void BM_Msgpack_Encode(benchmark::State& state) {
  Quote q;
  msgpack_sbuffer sbuf;
  msgpack_sbuffer_init(&sbuf);
  msgpack_packer pk;
  msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
  PackMsgpack(pk, q);  // the buffer's first growth
  AllocCounter allocs(state);
  for (auto _ : state) {
    msgpack_sbuffer_clear(&sbuf);
    PackMsgpack(pk, q);
    benchmark::DoNotOptimize(sbuf.data);
  }
  state.counters["bytes"] = static_cast<double>(sbuf.size);
  msgpack_sbuffer_destroy(&sbuf);
}

std::vector<char> PackedMsgpack() {
  return MsgpackBytes([](msgpack_packer& pk) { PackMsgpack(pk, Quote()); });
}

void BM_Msgpack_DecodeWalk(benchmark::State& state) {
  std::vector<char> wire = PackedMsgpack();
  msgpack_unpacked result;
  msgpack_unpacked_init(&result);
  AllocCounter allocs(state);
  for (auto _ : state) {
    size_t off = 0;
    msgpack_unpack_next(&result, wire.data(), wire.size(), &off);
    benchmark::DoNotOptimize(WalkFlatMsgpack(result.data));
  }
  msgpack_unpacked_destroy(&result);
  state.counters["bytes"] = double(wire.size());
}

// The same with one zone reused for every message: no allocation per message.
void BM_MsgpackZone_DecodeWalk(benchmark::State& state) {
  std::vector<char> wire = PackedMsgpack();
  msgpack_zone zone;
  msgpack_zone_init(&zone, 4096);
  AllocCounter allocs(state);
  for (auto _ : state) {
    msgpack_zone_clear(&zone);
    msgpack_object obj;
    size_t off = 0;
    msgpack_unpack(wire.data(), wire.size(), &off, &zone, &obj);
    benchmark::DoNotOptimize(WalkFlatMsgpack(obj));
  }
  msgpack_zone_destroy(&zone);
}

}  // namespace

BENCHMARK(BM_GForm_Encode);
BENCHMARK(BM_Msgpack_Encode);
BENCHMARK(BM_GForm_DecodeWalk);
BENCHMARK(BM_Msgpack_DecodeWalk);
BENCHMARK(BM_MsgpackZone_DecodeWalk);
BENCHMARK(BM_GFormDecoder_Size);

BENCHMARK_MAIN();
