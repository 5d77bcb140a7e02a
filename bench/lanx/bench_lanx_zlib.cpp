// The session layer's compression: one zlib stream per direction, flushed
// after every message, next to what a user would do without it: compress
// each message on its own with compress2 and uncompress it on arrival. Both
// sides of a direction are timed per message; the bytes on the wire are
// reported as a counter.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Lanx/Impl/lanxZlib.h"

namespace {

// 1 MiB of quote-like messages of `size` bytes each (far more than the
// 32 KiB a zlib stream looks back on, so no message comes again in its view): the same field names in the
// same order in every message, numbers that differ from one message to the
// next.
std::vector<std::string> Quotes(size_t size) {
  static const char* const kNames[] = {"BID",     "ASK",      "BIDSIZE", "ASKSIZE", "LAST",
                                       "LASTSZ",  "HIGH",     "LOW",     "OPEN",    "CLOSE",
                                       "VOLUME",  "TURNOVER", "VWAP",    "TRDTIME", "QUOTIME",
                                       "NETCHNG", "PCTCHNG",  "EXCHID",  "SEQNUM",  "STATUS"};
  std::vector<std::string> out;
  unsigned seed = 12345;
  for (size_t m = 0; m < (1u << 20) / size; ++m) {
    std::string s = "SYMBOL=QX" + std::to_string(m % 16) + "|";
    for (int field = 0; s.size() < size; ++field) {
      seed = seed * 1103515245u + 12345u;
      char part[64];
      std::snprintf(part, sizeof part, "%s_%d=%u.%02u|", kNames[field % 20], field / 20,
                    (seed >> 12) % 100000, (seed >> 4) % 100);
      s += part;
    }
    s.resize(size);
    out.push_back(s);
  }
  return out;
}

void BM_StreamPerDirection(benchmark::State& state) {
  const std::vector<std::string> quotes = Quotes(static_cast<size_t>(state.range(0)));
  LanxError err;
  void* comp = lanxZlibNewCompressor(Z_DEFAULT_COMPRESSION, &err);
  void* decomp = lanxZlibNewDecompressor(&err);
  std::vector<char> wire(quotes[0].size() * 2 + 64), back(quotes[0].size() + 64);
  size_t i = 0, bytes = 0, messages = 0;
  for (auto _ : state) {
    const std::string& q = quotes[i++ % quotes.size()];
    LanxCompressBuffer b{const_cast<char*>(q.data()), static_cast<uint32_t>(q.size()), wire.data(),
                         static_cast<uint32_t>(wire.size()), 0, 0};
    if (zlibcompress(comp, &b, &err) != 1 || b.consumed != q.size()) state.SkipWithError("compress");
    const uint32_t onWire = b.produced;
    LanxCompressBuffer d{wire.data(), onWire, back.data(), static_cast<uint32_t>(back.size()), 0, 0};
    if (zlibdecompress(decomp, &d, &err) != 1 || d.produced != q.size()) state.SkipWithError("decompress");
    bytes += onWire;
    ++messages;
  }
  state.counters["wire_bytes"] = static_cast<double>(bytes) / static_cast<double>(messages);
  lanxZlibFreeCompressor(comp);
  lanxZlibFreeDecompressor(decomp);
}

void BM_Compress2PerMessage(benchmark::State& state) {
  const std::vector<std::string> quotes = Quotes(static_cast<size_t>(state.range(0)));
  std::vector<Bytef> wire(compressBound(quotes[0].size()));
  std::vector<Bytef> back(quotes[0].size() + 64);
  size_t i = 0, bytes = 0, messages = 0;
  for (auto _ : state) {
    const std::string& q = quotes[i++ % quotes.size()];
    uLongf onWire = wire.size();
    if (compress2(wire.data(), &onWire, reinterpret_cast<const Bytef*>(q.data()), q.size(),
                  Z_DEFAULT_COMPRESSION) != Z_OK)
      state.SkipWithError("compress2");
    uLongf backLen = back.size();
    if (uncompress(back.data(), &backLen, wire.data(), onWire) != Z_OK || backLen != q.size())
      state.SkipWithError("uncompress");
    bytes += onWire;
    ++messages;
  }
  state.counters["wire_bytes"] = static_cast<double>(bytes) / static_cast<double>(messages);
}

BENCHMARK(BM_StreamPerDirection)->Arg(200)->Arg(2048);
BENCHMARK(BM_Compress2PerMessage)->Arg(200)->Arg(2048);

}  // namespace

BENCHMARK_MAIN();
