// The 20-field quote of bench_msg, flattened (the trade's price stands as its
// own field), as KForm and JForm records read through MoxMsg with a data
// dictionary: unpack and walk every field, and find the last field by name.
// Next to them the same quote as a native MoxMsg and as a msgpack-c map with
// integer keys (the field ids). Building: the JForm record with the
// dictionary's builders against msgpack packing.
#include <benchmark/benchmark.h>
#include <msgpack.h>

#include <cstring>
#include <vector>

#include "msg/MoxDataDict.h"
#include "msg/MoxMsg.h"
#include "../common/alloc_counter.h"
#include "../common/flat_walk.h"

namespace {

// The dictionary: ids 1 to 5 strings, 6 to 13 prices, 14 to 18 sizes and the
// volume, 19 the trade price, 20 the sequence number.
MoxMsg_dict g_table[21] = {
    {nullptr, 0, 0, 0, 0},
    {"SYMBOL", 12, 2, 0, 7},   {"EXCHANGE", 4, 2, 0, 9},  {"CURRENCY", 4, 2, 0, 9},
    {"NAME", 24, 2, 0, 5},     {"STATUS", 8, 2, 0, 7},    {"BID", 8, 10, 0, 4},
    {"ASK", 8, 10, 0, 4},      {"LAST", 8, 10, 0, 5},     {"OPEN", 8, 10, 0, 5},
    {"HIGH", 8, 10, 0, 5},     {"LOW", 8, 10, 0, 4},      {"CLOSE", 8, 10, 0, 6},
    {"VWAP", 8, 10, 0, 5},     {"BIDSIZE", 4, 20, 0, 8},  {"ASKSIZE", 4, 20, 0, 8},
    {"LASTSIZE", 4, 20, 0, 9}, {"TRADES", 4, 20, 0, 7},   {"VOLUME", 4, 20, 0, 7},
    {"TRDPRC", 8, 10, 0, 7},   {"SEQ", 4, 20, 0, 4},
};

// Values for ids 1 to 5, so index i belongs to id i + 1. Each text must fit the size its g_table
// entry gives, because KFormRecord writes exactly that many bytes.
const char* const kStrings[] = {"ZRK.Q", "QXE", "GBP", "Zerkon Holdings AB", "OPEN"};
// Index i belongs to id i + 6 here, and to id i + 14 in kSizes below.
const double kPrices[] = {71.52, 71.56, 71.54, 70.98, 71.90, 70.80, 71.02, 71.37};
const uint32_t kSizes[] = {12000, 8500, 300, 15234, 98765432u};
const double kTradePrice = 71.54;
const uint32_t kSeq = 1234567u;

// Builds the dictionary on the first call and also installs it in MoxMsg for the whole process. It
// is never deleted, so the installed pointer stays valid; later calls just return it.
MoxDataDict& Dict() {
  static MoxDataDict* d = [] {
    MoxDataDict* h = new MoxDataDict;
    // 20 is the highest id, not the number of rows: the table has 21, with row 0 as a filler so
    // that an id is its own index.
    h->SetDataDictionary(g_table, 20);
    MoxMsg::SetDataDictionary(h);
    return h;
  }();
  return *d;
}

// Each builder returns the number of bytes it wrote, so n is both the next write position and the
// final length. No capacity is passed, so the caller must supply a large enough buffer; both
// callers use 512 bytes.
int32_t BuildJForm(char* out) {
  MoxDataDict& d = Dict();
  int32_t n = d.JFormAddMagic(out);
  for (int i = 0; i < 5; ++i)
    n += d.JFormAddString(out + n, i + 1, static_cast<int32_t>(std::strlen(kStrings[i])), kStrings[i]);
  for (int i = 0; i < 8; ++i) n += d.JFormAddF64(out + n, i + 6, kPrices[i]);
  for (int i = 0; i < 5; ++i) n += d.JFormAddU32(out + n, i + 14, kSizes[i]);
  n += d.JFormAddF64(out + n, 19, kTradePrice);
  n += d.JFormAddU32(out + n, 20, kSeq);
  return n;
}

// Writes the record by hand: four fixed bytes, a four-byte length, then for each field a two-byte
// id and its value, and a zero id at the end.
std::vector<unsigned char> KFormRecord() {
  std::vector<unsigned char> b = {0x11, 0x11, 0x11, 0x12, 0, 0, 0, 0};
  // High byte first: id 14 becomes 00 0E.
  auto word = [&b](uint32_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
  };
  // Pads odd lengths with a zero byte so that the next id starts at an even offset. The sizes in
  // g_table are all even, so the pad is not used at present.
  auto bytes = [&b](const void* p, size_t n) {
    const unsigned char* c = static_cast<const unsigned char*>(p);
    b.insert(b.end(), c, c + n);
    if (n & 1) b.push_back(0);
  };
  for (int i = 0; i < 5; ++i) {
    word(i + 1);
    // Zero-filled, so short texts are padded to their field's width: "QXE" goes out as three
    // letters and a zero. 24 is the widest string field; a wider one would need a larger array
    // here.
    char text[24] = {};
    std::strncpy(text, kStrings[i], sizeof text);
    bytes(text, g_table[i + 1].size);
  }
  auto price = [&](uint32_t id, double v) {
    word(id);
    char be[8];
    MoxMsg::SetF64(be, v);
    bytes(be, 8);
  };
  auto size = [&](uint32_t id, uint32_t v) {
    word(id);
    char be[4];
    MoxMsg::SetU32(be, v);
    bytes(be, 4);
  };
  for (int i = 0; i < 8; ++i) price(i + 6, kPrices[i]);
  for (int i = 0; i < 5; ++i) size(i + 14, kSizes[i]);
  price(19, kTradePrice);
  size(20, kSeq);
  // Real ids start at 1, which leaves 0 free to end the list.
  word(0);
  // Filled in last, when the size is known. It leaves out the 8 header bytes but includes the
  // closing id: 62 bytes of strings, 80 of prices, 30 of sizes, 10 and 6 for the last two fields
  // and 2 for the end make 190.
  MoxMsg::SetU32(reinterpret_cast<char*>(&b[4]), static_cast<uint32_t>(b.size() - 8));
  return b;
}

// Takes the field names from g_table, so that the lookup of SEQ works on this record as it does on
// the other two.
std::vector<unsigned char> NativeRecord() {
  MoxMsg msg;
  for (int i = 0; i < 5; ++i) msg.Append(g_table[i + 1].name, kStrings[i]);
  for (int i = 0; i < 8; ++i) msg.Append(g_table[i + 6].name, kPrices[i]);
  for (int i = 0; i < 5; ++i) msg.Append(g_table[i + 14].name, kSizes[i]);
  msg.Append("TRDPRC", kTradePrice);
  msg.Append("SEQ", kSeq);
  return std::vector<unsigned char>(msg.Packed(), msg.Packed() + msg.PackSize());
}

// Unpack, walk every field, then find the last one by name and read it.
void UnpackWalkFind(benchmark::State& state, std::vector<unsigned char> wire) {
  // Needed before the first UnPack: KFormRecord reads g_table directly and does not install the
  // dictionary itself.
  Dict();
  MoxMsg msg;
  MoxField f;
  AllocCounter allocs(state);
  for (auto _ : state) {
    msg.UnPack(wire.data(), static_cast<uint32_t>(wire.size()));
    benchmark::DoNotOptimize(WalkFlat(f, &msg));
    uint32_t seq = 0;
    // SEQ was written last in all three records, so a front-to-back search has to pass the other
    // 19 fields.
    msg.Get("SEQ", seq);
    benchmark::DoNotOptimize(seq);
  }
}

void BM_KForm_UnpackWalkFind(benchmark::State& state) { UnpackWalkFind(state, KFormRecord()); }
void BM_JForm_UnpackWalkFind(benchmark::State& state) {
  char rec[512];
  // Built once outside the timing; only the n bytes used go into the wire copy.
  const int32_t n = BuildJForm(rec);
  UnpackWalkFind(state, std::vector<unsigned char>(rec, rec + n));
}
void BM_Native_UnpackWalkFind(benchmark::State& state) { UnpackWalkFind(state, NativeRecord()); }

void BM_JForm_Build(benchmark::State& state) {
  char rec[512];
  int32_t n = 0;
  AllocCounter allocs(state);
  for (auto _ : state) {
    n = BuildJForm(rec);
    benchmark::DoNotOptimize(rec);
  }
  state.counters["bytes"] = n;
}

// --- msgpack-c, integer keys

void PackMsgpack(msgpack_packer& pk) {
  // The header promises 20 pairs, and 5 + 8 + 5 + 2 follow. Adding a field means raising this
  // count, or a reader would misplace the end of the map.
  msgpack_pack_map(&pk, 20);
  for (int i = 0; i < 5; ++i) {
    // Ids below 128 take a single byte as msgpack keys.
    msgpack_pack_uint32(&pk, i + 1);
    const size_t n = std::strlen(kStrings[i]);
    msgpack_pack_str(&pk, n);
    msgpack_pack_str_body(&pk, kStrings[i], n);
  }
  for (int i = 0; i < 8; ++i) {
    msgpack_pack_uint32(&pk, i + 6);
    msgpack_pack_double(&pk, kPrices[i]);
  }
  for (int i = 0; i < 5; ++i) {
    msgpack_pack_uint32(&pk, i + 14);
    // Integers are packed in the shortest form: 300 takes 3 bytes, 98765432 takes 5.
    msgpack_pack_uint32(&pk, kSizes[i]);
  }
  msgpack_pack_uint32(&pk, 19);
  msgpack_pack_double(&pk, kTradePrice);
  msgpack_pack_uint32(&pk, 20);
  msgpack_pack_uint32(&pk, kSeq);
}

void BM_Msgpack_Build(benchmark::State& state) {
  msgpack_sbuffer sbuf;
  msgpack_sbuffer_init(&sbuf);
  msgpack_packer pk;
  msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
  AllocCounter allocs(state);
  for (auto _ : state) {
    // Sets the size back to zero but keeps the memory, so later rounds do not have to grow the
    // buffer again. The packer still points at sbuf and needs no new setup.
    msgpack_sbuffer_clear(&sbuf);
    PackMsgpack(pk);
    benchmark::DoNotOptimize(sbuf.data);
  }
  // Holds the size of the last record packed, and has to be read before the buffer is destroyed.
  state.counters["bytes"] = static_cast<double>(sbuf.size);
  msgpack_sbuffer_destroy(&sbuf);
}

void BM_Msgpack_UnpackWalkFind(benchmark::State& state) {
  std::vector<char> wire = MsgpackBytes(PackMsgpack);
  msgpack_zone zone;
  msgpack_zone_init(&zone, 4096);
  AllocCounter allocs(state);
  for (auto _ : state) {
    // The map's entries live in the zone, so o is valid only until the next clear; clearing first
    // also stops memory piling up over the iterations.
    msgpack_zone_clear(&zone);
    msgpack_object o;
    // msgpack_unpack advances the offset, so it starts from 0 for each pass over the same bytes.
    size_t off = 0;
    msgpack_unpack(wire.data(), wire.size(), &off, &zone, &o);
    benchmark::DoNotOptimize(WalkFlatMsgpack(o));
    uint64_t seq = 0;
    // msgpack-c offers no lookup by key, so the map is scanned; id 20 was packed last, which makes
    // this the longest search.
    for (uint32_t i = 0; i < o.via.map.size; ++i) {
      const msgpack_object_kv& kv = o.via.map.ptr[i];
      // The type is checked before the union is read as an integer.
      if (kv.key.type == MSGPACK_OBJECT_POSITIVE_INTEGER && kv.key.via.u64 == 20) {
        seq = kv.val.via.u64;
        break;
      }
    }
    benchmark::DoNotOptimize(seq);
  }
  msgpack_zone_destroy(&zone);
}

}  // namespace

BENCHMARK(BM_JForm_Build);
BENCHMARK(BM_Msgpack_Build);
BENCHMARK(BM_KForm_UnpackWalkFind);
BENCHMARK(BM_JForm_UnpackWalkFind);
BENCHMARK(BM_Native_UnpackWalkFind);
BENCHMARK(BM_Msgpack_UnpackWalkFind);

BENCHMARK_MAIN();
