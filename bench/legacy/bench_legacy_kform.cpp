// KForm records of a 20-field quote (5 texts, 8 prices, 5 sizes, the trade
// price and the sequence number, behind the four header pairs) decoded into
// the flat form of an nrti subscription, plain and ordered, and built back
// from the form; next to them MoxMsg's own KForm reader on the same bytes
// (unpack, walk every field, find the last one), with a data dictionary of
// the same ids and sizes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "../common/alloc_counter.h"
#include "../common/flat_walk.h"
#include "mox/MoxOutput.h"
#include "mox/forms/mox_forms.h"
#include "mox/legacy/legacy_kform_int.h"
#include "msg/MoxDataDict.h"
#include "msg/MoxMsg.h"

namespace {

constexpr int kBase = 100;  // ids kBase + 1 .. kBase + 24 (the built-in classes hold 1 to 6)

struct FieldDef {
  const char* name;
  int size;
  int type;
};
// 1-20: the quote; 21-24: MSG_TYPE, REC_TYPE, SEQ_NO, REC_STATUS.
const FieldDef kFields[24] = {
    {"SYMBOL", 12, FDT_STRING},   {"EXCHANGE", 4, FDT_STRING}, {"CURRENCY", 4, FDT_STRING},
    {"NAME", 24, FDT_STRING},     {"STATUS", 8, FDT_STRING},   {"BID", 8, FDT_DOUBLE},
    {"ASK", 8, FDT_DOUBLE},       {"LAST", 8, FDT_DOUBLE},     {"OPEN", 8, FDT_DOUBLE},
    {"HIGH", 8, FDT_DOUBLE},      {"LOW", 8, FDT_DOUBLE},      {"CLOSE", 8, FDT_DOUBLE},
    {"VWAP", 8, FDT_DOUBLE},      {"BIDSIZE", 4, FDT_U_INT},   {"ASKSIZE", 4, FDT_U_INT},
    {"LASTSIZE", 4, FDT_U_INT},   {"TRADES", 4, FDT_U_INT},    {"VOLUME", 4, FDT_U_INT},
    {"TRDPRC", 8, FDT_DOUBLE},    {"SEQ", 4, FDT_U_INT},       {"MSG_TYPE", 2, FDT_U_SHORT},
    {"REC_TYPE", 2, FDT_U_SHORT}, {"SEQ_NO", 2, FDT_U_SHORT},  {"REC_STATUS", 2, FDT_U_SHORT},
};
constexpr int kQuoteClass = kBase + 30;

// Indexed by field id: entries 101 to 124 are filled in by Setup, and 0 to 100 stay zero. The
// highest id, 124, is what SetDataDictionary gets as its second argument, so both sizes move
// together with kBase.
MoxMsg_dict g_dict[kBase + 25];

// Each benchmark calls this, but the initializer of the static runs once per process, so the
// classes and the dictionary are registered a single time however often the functions are entered.
// Later calls just return the same quote class.
FC_STRUCT* Setup() {
  static FC_STRUCT* quote = [] {
    static FILE* quiet = std::fopen("/dev/null", "w");
    MoxOutput.err = quiet;
    for (int i = 0; i < 24; ++i) {
      const FieldDef& f = kFields[i];
      formclass_create(FC_ATTR_NAME, f.name, FC_ATTR_ID, kBase + 1 + i, FC_ATTR_DTYPE, f.type,
                       FC_ATTR_DSIZE, f.size, 0);
      // The last member is the name's length with its terminating null: "BID" gives 4.
      g_dict[kBase + 1 + i] = {f.name, static_cast<uint16_t>(f.size), static_cast<uint8_t>(f.type),
                               0, static_cast<uint8_t>(std::strlen(f.name) + 1)};
    }
    FC_STRUCT* q = formclass_create(FC_ATTR_NAME, "BQUOTE", FC_ATTR_ID, kQuoteClass,
                                    FC_ATTR_IS_PRIMITIVE, 0, 0);
    // The class takes the first 20 fields alone. The four header pairs have dictionary entries and
    // classes of their own but are no members of the quote, which is why Decode expects a count of
    // 20 and not 24.
    for (int i = 0; i < 20; ++i) formclass_add_field(q, kFields[i].name, kBase + 1 + i, nullptr);
    MoxDataDict* d = new MoxDataDict;
    d->SetDataDictionary(g_dict, kBase + 24);
    MoxMsg::SetDataDictionary(d);
    return q;
  }();
  return quote;
}

// The record: format, K, the header pairs, the 20 fields, 0.
std::vector<unsigned char> Record(uint32_t format) {
  // Everything is written big-endian. With these fields the record has 214 bytes: 8 in front, 16
  // of header pairs, 20 ids of 2 bytes, 148 bytes of values and the closing zero id.
  std::vector<unsigned char> b;
  auto u16 = [&b](unsigned v) {
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
  };
  auto u32 = [&](uint32_t v) {
    u16(v >> 16);
    u16(v & 0xFFFF);
  };
  u32(format);
  // Holds the place of K, which is known when the rest has been written.
  u32(0);
  // REC_TYPE carries the quote class's id, 130; it has to match the class that Setup creates.
  const unsigned header[4] = {0, kQuoteClass, 1, 0};
  for (int i = 0; i < 4; ++i) {
    u16(kBase + 21 + i);
    u16(header[i]);
  }
  const char* texts[5] = {"ZRK.Q", "QXE", "GBP", "Zerkon Holdings AB", "OPEN"};
  for (int i = 0; i < 20; ++i) {
    u16(kBase + 1 + i);
    // Zeroed anew for every field, so a short text is padded to its fixed width: "ZRK.Q" fills 5
    // of 12 bytes and the other 7 are zero. 24 is the widest field, NAME.
    unsigned char value[24] = {};
    if (i < 5) {
      std::memcpy(value, texts[i], std::strlen(texts[i]));  // all shorter than 24
    } else if (kFields[i].type == FDT_DOUBLE) {
      double d = 70.0 + i * 0.25;
      uint64_t v;
      std::memcpy(&v, &d, 8);
      for (int k = 0; k < 8; ++k) value[k] = static_cast<unsigned char>(v >> (56 - 8 * k));
    } else {
      const uint32_t v = 1000u * i;
      for (int k = 0; k < 4; ++k) value[k] = static_cast<unsigned char>(v >> (24 - 8 * k));
    }
    b.insert(b.end(), value, value + kFields[i].size);
  }
  u16(0);
  // K counts what follows the first 8 bytes: 214 - 8 = 206 here.
  const uint32_t k = static_cast<uint32_t>(b.size() - 8);
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<unsigned char>(k >> (24 - 8 * i));
  return b;
}

// The field count of the latest callback, through which Decode sees that the record was really
// decoded.
int g_fields = 0;
void Count(void*, Form*, Form**, const uint8_t*, const int16_t*, const int16_t*, int count, int,
           int) {
  g_fields = count;
}

void Decode(benchmark::State& state, uint32_t format) {
  FC_STRUCT* quote = Setup();
  Rti_node* node = nullptr;
  rti_node_create(&node, "EQ.ZRK.Q.X", NRTI_FORMAT_FORMS, quote, Count, nullptr, 2, 0, 0);
  const uint16_t* view = nullptr;
  int viewLength = 0;
  viewcache_add(&view, &viewLength, node->form, 0);
  const std::vector<unsigned char> wire = Record(format);
  // The callback takes a writable record, so the loop works on a copy whose first four bytes can
  // be put back.
  std::vector<char> copy(wire.begin(), wire.end());
  // Created after the node, the view and the record, so that their allocations lie before it.
  AllocCounter allocs(state);
  for (auto _ : state) {
    // Without this a second pass would start from whatever the previous call left in the format
    // word. The format fits its low byte, so 4 becomes 00 00 00 04.
    copy[0] = copy[1] = copy[2] = 0;  // the dispatcher marks the record
    copy[3] = static_cast<char>(format);
    nrti_MoxCallback("EQ.ZRK.Q.X", copy.data(), static_cast<uint16_t>(copy.size()), 2, node, 2);
    benchmark::DoNotOptimize(g_fields);
  }
  if (g_fields != 20) state.SkipWithError("not every field decoded");
  state.SetItemsProcessed(state.iterations());
  // The nodes are global to the engine; a later run of a benchmark creates its own and must not
  // meet this one.
  nrti_ResetForTest();
}

void BM_LegacyKForm_DecodePlain(benchmark::State& state) { Decode(state, 4); }
void BM_LegacyKForm_DecodeOrdered(benchmark::State& state) { Decode(state, 5); }

void BM_LegacyKForm_BuildFromForm(benchmark::State& state) {
  FC_STRUCT* quote = Setup();
  Rti_node* node = nullptr;
  rti_node_create(&node, "EQ.ZRK.Q.X", NRTI_FORMAT_FORMS, quote, Count, nullptr, 2, 0, 0);
  std::vector<unsigned char> wire = Record(4);
  // One decode outside the timed loop fills the node's form, which is then the source of every
  // build.
  nrti_MoxCallback("EQ.ZRK.Q.X", reinterpret_cast<char*>(wire.data()),
                   static_cast<uint16_t>(wire.size()), 2, node, 2);
  unsigned char* out = nullptr;
  int length = 0;
  AllocCounter allocs(state);
  for (auto _ : state) {
    form_to_kform(&out, &length, nullptr, node->form, 0, 0, 0, 1, 0);
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = length;
  state.SetItemsProcessed(state.iterations());
  nrti_ResetForTest();
}

// MoxMsg's reader: the same KForm bytes behind the 0x11111112 mark.
void BM_LegacyKForm_MoxMsgUnpackWalkFind(benchmark::State& state) {
  Setup();
  std::vector<unsigned char> wire = Record(4);
  // Just the format word changes; K and the pairs behind it stay as Record wrote them, so both
  // readers work on the same field bytes.
  wire[0] = wire[1] = wire[2] = 0x11;
  wire[3] = 0x12;
  MoxMsg msg;
  MoxField f;
  AllocCounter allocs(state);
  for (auto _ : state) {
    msg.UnPack(wire.data(), static_cast<uint32_t>(wire.size()));
    benchmark::DoNotOptimize(WalkFlat(f, &msg));
    uint32_t seq = 0;
    // SEQ is the last of the 20 fields in the record, with the value 19000, so a search in record
    // order passes all the others first.
    msg.Get("SEQ", seq);
    benchmark::DoNotOptimize(seq);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_LegacyKForm_DecodePlain);
BENCHMARK(BM_LegacyKForm_DecodeOrdered);
BENCHMARK(BM_LegacyKForm_BuildFromForm);
BENCHMARK(BM_LegacyKForm_MoxMsgUnpackWalkFind);
BENCHMARK_MAIN();
