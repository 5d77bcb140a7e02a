// A 20-field Pelkline record (prices with binary fractions, an enumeration,
// a time) read through MoxMsg with the Pelkline field dictionary: unpack,
// walk every field (values decoded, the enumeration shown as its text) and
// find the last field by acronym. Next to it the same values as a native
// MoxMsg and as a FIX message parsed by QuickFIX without validation.
#include <benchmark/benchmark.h>
#include <quickfix/Message.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "msg/MoxMsg.h"
#include "msg/MoxPelkDict.h"
#include "../common/alloc_counter.h"
#include "../common/field_walk.h"

namespace {

// id, acronym, file type, length; ids 1 to 20 in record order.
struct Def {
  const char* acronym;
  const char* type;
  int length;
};
const Def kDefs[20] = {
    {"SYMBOL", "ALPHANUMERIC", 12}, {"EXCH", "ENUMERATED", 3},   {"CURRENCY", "ALPHANUMERIC", 4},
    {"NAME", "ALPHANUMERIC", 24},   {"TRDTIM", "TIME_SECONDS", 8}, {"BID", "PRICE", 17},
    {"ASK", "PRICE", 17},           {"LAST", "PRICE", 17},       {"OPEN", "PRICE", 17},
    {"HIGH", "PRICE", 17},          {"LOW", "PRICE", 17},        {"CLOSE", "PRICE", 17},
    {"VWAP", "PRICE", 17},          {"BIDSIZE", "INTEGER", 9},   {"ASKSIZE", "INTEGER", 9},
    {"LASTSIZE", "INTEGER", 9},     {"TRADES", "INTEGER", 9},    {"VOLUME", "INTEGER", 9},
    {"TRDPRC", "PRICE", 17},        {"SEQ", "INTEGER", 9},
};
// The values as Pelkline text and as they read.
const char* const kText[20] = {"ZRK.Q",  "3",       "GBP",     "Zerkon Holdings AB", "12:30:01",
                               "71 1/2", "71 9/16", "71 17/32", "70 31/32", "71 7/8",
                               "70 3/4", "71 1/32", "71.37",   "12000",   "8500",
                               "300",    "15234",   "98765432", "71 17/32", "1234567"};
const char* const kEnumText = "QXE";

MoxPelkDict& Dict() {
  static MoxPelkDict* d = [] {
    std::string fields, enums = "EXCH 2\n 3 QXE\n 4 NYS\n";
    for (int i = 0; i < 20; ++i)
      fields += std::string(kDefs[i].acronym) + " \"" + kDefs[i].acronym + "\" " +
                std::to_string(i + 1) + " NULL " + kDefs[i].type + " " +
                std::to_string(kDefs[i].length) + "\n";
    auto save = [](const std::string& text) {
      char name[] = "/tmp/bench_pelk_XXXXXX";
      int fd = mkstemp(name);
      if (fd >= 0) {
        if (::write(fd, text.data(), text.size()) < 0) std::perror("write");
        close(fd);
      }
      return std::string(name);
    };
    const std::string f = save(fields), e = save(enums);
    MoxPelkDict* h = new MoxPelkDict;
    if (h->ReadPelkDictionary(f.c_str(), e.c_str()) != 0) std::fprintf(stderr, "dictionary\n");
    unlink(f.c_str());
    unlink(e.c_str());
    MoxMsg::SetPelkDictionary(h);
    MoxMsg::SetEnumExpansion(1);
    return h;
  }();
  return *d;
}

std::vector<unsigned char> PelkRecord() {
  std::string r = "\x1C" "340\x1DQUOTE\x1F" "0\x1F" "0";
  for (int i = 0; i < 20; ++i) r += "\x1E" + std::to_string(i + 1) + "\x1F" + kText[i];
  r += "\x1C";
  return std::vector<unsigned char>(r.begin(), r.end());
}

std::vector<unsigned char> NativeRecord() {
  MoxField f;
  MoxMsg msg;
  MoxMsg pelk;
  std::vector<unsigned char> p = PelkRecord();
  pelk.UnPack(p.data(), static_cast<uint32_t>(p.size()));
  // The same values, as the Pelkline reader presents them.
  for (MoxErr r = f.First(&pelk); r.code == 0; r = f.Next()) {
    if (f.Type() == MOXMSG_STRING) {
      std::string s(static_cast<const char*>(f.Value()), f.Size());
      msg.Append(f.Name(), s.c_str());
    } else if (f.Type() == MOXMSG_REAL) {
      double d;
      f.Convert(d);
      msg.Append(f.Name(), d);
    } else {
      int32_t v;
      f.Convert(v);
      msg.Append(f.Name(), static_cast<uint32_t>(v));
    }
  }
  return std::vector<unsigned char>(msg.Packed(), msg.Packed() + msg.PackSize());
}

double Walk(MoxField& f, MoxMsg* msg) { return SumFields(f, msg); }

void UnpackWalkFind(benchmark::State& state, std::vector<unsigned char> wire) {
  Dict();
  MoxMsg msg;
  MoxField f;
  AllocCounter allocs(state);
  for (auto _ : state) {
    msg.UnPack(wire.data(), static_cast<uint32_t>(wire.size()));
    benchmark::DoNotOptimize(Walk(f, &msg));
    int32_t seq = 0;
    msg.Get("SEQ", seq);
    benchmark::DoNotOptimize(seq);
  }
}

void BM_Pelk_UnpackWalkFind(benchmark::State& state) { UnpackWalkFind(state, PelkRecord()); }
void BM_Native_UnpackWalkFind(benchmark::State& state) {
  Dict();
  UnpackWalkFind(state, NativeRecord());
}

// --- QuickFIX: tags 6001 to 6020 carry the same texts; the prices in
// decimal form (FIX has no fractions), the enumeration as its display text.
std::string FixMessage() {
  std::string body = "35=W\x01";
  for (int i = 0; i < 20; ++i) {
    std::string v = kText[i];
    if (i == 1) v = kEnumText;
    const char* space = std::strchr(kText[i], ' ');
    const char* slash = std::strchr(kText[i], '/');
    if (space && slash) {
      char text[32];
      std::snprintf(text, sizeof text, "%.8g",
                    std::atof(kText[i]) + std::atof(space + 1) / std::atof(slash + 1));
      v = text;
    }
    body += std::to_string(6001 + i) + "=" + v + "\x01";
  }
  std::string m = "8=FIX.4.4\x01" "9=" + std::to_string(body.size()) + "\x01" + body;
  unsigned sum = 0;
  for (unsigned char c : m) sum += c;
  char trailer[16];
  std::snprintf(trailer, sizeof trailer, "10=%03u\x01", sum % 256);
  return m + trailer;
}

void BM_QuickFix_ParseWalkFind(benchmark::State& state) {
  const std::string wire = FixMessage();
  FIX::Message msg;
  AllocCounter allocs(state);
  for (auto _ : state) {
    msg.setString(wire, false);
    double sum = 0;
    for (FIX::FieldMap::const_iterator it = msg.begin(); it != msg.end(); ++it) {
      const std::string& v = it->getString();
      const int tag = it->getTag();
      if (tag == 6001 || (tag >= 6002 && tag <= 6005))
        sum += v[0];
      else
        sum += std::atof(v.c_str());
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(std::atoi(msg.getField(6020).c_str()));
  }
}

}  // namespace

BENCHMARK(BM_Pelk_UnpackWalkFind);
BENCHMARK(BM_Native_UnpackWalkFind);
BENCHMARK(BM_QuickFix_ParseWalkFind);
BENCHMARK_MAIN();
