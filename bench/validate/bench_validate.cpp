// Fail-safe validation at levels 1 and 2 next to unpacking and walking the
// same buffer: the 20-field quote of bench_msg as a native message (with its
// nested trade), and the same data, the trade's price as a field of its own,
// as a KForm record and as a Pelkline record read with their dictionaries.
// The ratio that matters is validation time over unpack-and-walk time; the
// allocation counter shows that validation allocates nothing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "msg/MoxDataDict.h"
#include "msg/MoxMsg.h"
#include "msg/MoxMsgValidate.h"
#include "msg/MoxPelkDict.h"

#include "../common/alloc_counter.h"
#include "../common/field_walk.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The quote, flat: 'S' strings, 'P' prices, 'U' sizes and counters. KForm
// size and Pelkline length per field.
struct QuoteField {
  // Also the field's name in the native message and in both dictionaries, so the three forms can
  // be compared field by field.
  const char* name;
  char kind;
  const char* text;
  // Bytes the value takes in the KForm record. KformQuote copies from a 24-byte buffer, so no
  // entry may be larger than 24.
  uint16_t kformSize;
};
// The order matters. Entry i is field number i + 1 in KForm and Pelkline, and NativeQuote takes
// just the first 17 entries from here, so VOLUME, TRDPRC and SEQ must stay last.
const QuoteField kQuote[20] = {
    {"SYMBOL", 'S', "ZRK.Q", 12},   {"EXCHANGE", 'S', "QXE", 4},
    {"CURRENCY", 'S', "GBP", 4},    {"NAME", 'S', "Zerkon Holdings AB", 24},
    {"STATUS", 'S', "OPEN", 8},     {"BID", 'P', "71.52", 8},
    {"ASK", 'P', "71.56", 8},       {"LAST", 'P', "71.54", 8},
    {"OPEN", 'P', "70.98", 8},      {"HIGH", 'P', "71.90", 8},
    {"LOW", 'P', "70.80", 8},       {"CLOSE", 'P', "71.02", 8},
    {"VWAP", 'P', "71.37", 8},      {"BIDSIZE", 'U', "12000", 4},
    {"ASKSIZE", 'U', "8500", 4},    {"LASTSIZE", 'U', "300", 4},
    {"TRADES", 'U', "15234", 4},    {"VOLUME", 'U', "98765432", 4},
    {"TRDPRC", 'P', "71.54", 8},    {"SEQ", 'U', "1234567", 4},
};

// Drops every report, so that the timed validation does no printing.
class Quiet : public ValidateReporter {
 public:
  void Info(const char*, const ValidateDetail*) override {}
  unsigned char Warning(const char*, const ValidateDetail*) override { return 0; }
  void Error(const char*, const ValidateDetail*) override {}
};

// The quote of bench_msg: nested trade, 64-bit volume and sequence number.
Bytes NativeQuote() {
  MoxMsg msg, trade;
  trade.Append("PRICE", 71.54);
  trade.Append("SIZE", uint32_t(300));
  trade.Append("TIME", "12:34:56.789");
  // Stops before the last three entries: VOLUME and SEQ are appended below as 64-bit values, and
  // TRDPRC becomes PRICE inside the nested TRADE. The top level still has 17 + 3 = 20 fields.
  for (int i = 0; i < 17; ++i) {
    const QuoteField& q = kQuote[i];
    if (q.kind == 'S')
      msg.Append(q.name, q.text);
    else if (q.kind == 'P')
      msg.Append(q.name, std::strtod(q.text, nullptr));
    else
      msg.Append(q.name, uint32_t(std::strtoul(q.text, nullptr, 10)));
  }
  msg.Append("VOLUME", 98765432ull);
  msg.Append("TRADE", &trade);
  msg.Append("SEQ", 1234567ull);
  // Copied out because msg is destroyed on return.
  return Bytes(msg.Packed(), msg.Packed() + msg.PackSize());
}

// Indexed by field number. Numbers start at 1, so slot 0 stays zero and 20 fields need 21 slots.
MoxMsg_dict g_kformTable[21];

MoxDataDict& KformDict() {
  // Built on the first call and kept until the process ends, so a message that has it attached
  // cannot outlive it.
  static MoxDataDict* d = [] {
    for (int i = 0; i < 20; ++i) {
      const QuoteField& q = kQuote[i];
      const uint8_t type = q.kind == 'S' ? 2 : q.kind == 'P' ? 10 : 20;
      g_kformTable[i + 1] = MoxMsg_dict{q.name, q.kformSize, type, 0,
                                        uint8_t(std::strlen(q.name) + 1)};
    }
    MoxDataDict* h = new MoxDataDict;
    // The count is the highest field number, 20, not the 21 slots of the table.
    h->SetDataDictionary(g_kformTable, 20);
    return h;
  }();
  return *d;
}

Bytes KformQuote() {
  // The last four bytes hold the place of the length, which is known only once the fields have
  // been added.
  Bytes b = {0x11, 0x11, 0x11, 0x12, 0, 0, 0, 0};
  for (int i = 0; i < 20; ++i) {
    const QuoteField& q = kQuote[i];
    b.push_back(0);
    b.push_back(uint8_t(i + 1));
    // Zeroed for each field, so a short string is padded with NULs: "QXE" fills its 4 bytes as
    // three letters and one NUL.
    char v[24] = {};
    if (q.kind == 'S')
      std::strncpy(v, q.text, sizeof v - 1);
    else if (q.kind == 'P')
      MoxMsg::SetF64(v, std::strtod(q.text, nullptr));
    else
      MoxMsg::SetU32(v, uint32_t(std::strtoul(q.text, nullptr, 10)));
    // Rounds an odd size up to the next even one, 5 to 6 for example. The sizes in kQuote are all
    // even and stay as they are.
    b.insert(b.end(), v, v + ((q.kformSize + 1) & ~1));
  }
  // A zero field number ends the record, which is why real fields are numbered from 1.
  b.push_back(0);
  b.push_back(0);
  // The length leaves out the 8-byte header: 20 numbers of 2 bytes, 148 bytes of values and the
  // 2-byte end make 190, in a buffer of 198.
  MoxMsg::SetU32(reinterpret_cast<char*>(&b[4]), uint32_t(b.size() - 8));
  return b;
}

MoxPelkDict& PelkDict() {
  static MoxPelkDict* d = [] {
    std::string fields;
    for (int i = 0; i < 20; ++i) {
      const QuoteField& q = kQuote[i];
      // One line per field; BID, at index 5, gives "BID BID 6 NULL PRICE 17".
      fields += std::string(q.name) + " " + q.name + " " + std::to_string(i + 1) + " NULL " +
                (q.kind == 'S' ? "ALPHANUMERIC 24" : q.kind == 'P' ? "PRICE 17" : "INTEGER 9") +
                "\n";
    }
    // An array and not a pointer to a literal, since mkstemp writes the chosen name over the X's.
    char name[] = "/tmp/bench_validate_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0 || ::write(fd, fields.data(), fields.size()) < 0) std::perror("dictionary");
    if (fd >= 0) close(fd);
    MoxPelkDict* h = new MoxPelkDict;
    if (h->ReadPelkDictionary(name, nullptr) != 0) std::fprintf(stderr, "dictionary\n");
    // The file is needed only while the dictionary is read.
    unlink(name);
    return h;
  }();
  return *d;
}

Bytes PelkQuote() {
  // The literal is split because a hex escape takes in every hex digit after it, so 316 would
  // become part of \x1C.
  std::string r = "\x1C" "316\x1DQUOTE";
  for (int i = 0; i < 20; ++i) r += "\x1E" + std::to_string(i + 1) + "\x1F" + kQuote[i].text;
  r += "\x1C";
  return Bytes(r.begin(), r.end());
}

enum Kind { kNative, kKform, kPelk };

Bytes Quote(Kind kind) {
  return kind == kNative ? NativeQuote() : kind == kKform ? KformQuote() : PelkQuote();
}

// Called ahead of the timed loops, so the first call's work of building a dictionary is not
// measured. The native quote gets none.
void Attach(MoxMsg& msg, Kind kind) {
  if (kind == kKform) msg.AttachDataDictionary(&KformDict());
  if (kind == kPelk) msg.AttachPelkDictionary(&PelkDict());
}

void BM_UnpackWalk(benchmark::State& state, Kind kind) {
  Bytes wire = Quote(kind);
  MoxMsg msg;
  MoxField f;
  Attach(msg, kind);
  AllocCounter allocs(state);
  for (auto _ : state) {
    // The same msg and f serve every iteration, so the loop does not include constructing them.
    msg.UnPack(wire.data(), static_cast<uint32_t>(wire.size()));
    benchmark::DoNotOptimize(SumFields(f, &msg));
  }
  state.counters["bytes"] = double(wire.size());
}

void BM_Validate(benchmark::State& state, Kind kind, MoxMsg_validate_level level) {
  Bytes wire = Quote(kind);
  MoxMsg msg;
  Attach(msg, kind);
  Quiet quiet;
  // Checked once at level 3, whichever level is timed. After a failure here the loop runs no
  // iterations, so no time is given for a rejected quote.
  if (msg.ValidateBuffer(reinterpret_cast<char*>(wire.data()), uint32_t(wire.size()), 3, &quiet)
          .code != 0)
    state.SkipWithError("the quote does not validate");
  AllocCounter allocs(state);
  for (auto _ : state) {
    MoxErr e = msg.ValidateBuffer(reinterpret_cast<char*>(wire.data()),
                                  static_cast<uint32_t>(wire.size()), level, &quiet);
    benchmark::DoNotOptimize(e);
  }
}

}  // namespace

// For each form, the unpack-and-walk run comes first as the base for the two validation levels
// after it.
BENCHMARK_CAPTURE(BM_UnpackWalk, native, kNative);
BENCHMARK_CAPTURE(BM_Validate, native_level1, kNative, 1);
BENCHMARK_CAPTURE(BM_Validate, native_level2, kNative, 2);
BENCHMARK_CAPTURE(BM_UnpackWalk, kform, kKform);
BENCHMARK_CAPTURE(BM_Validate, kform_level1, kKform, 1);
BENCHMARK_CAPTURE(BM_Validate, kform_level2, kKform, 2);
BENCHMARK_CAPTURE(BM_UnpackWalk, pelk, kPelk);
BENCHMARK_CAPTURE(BM_Validate, pelk_level1, kPelk, 1);
BENCHMARK_CAPTURE(BM_Validate, pelk_level2, kPelk, 2);

BENCHMARK_MAIN();
