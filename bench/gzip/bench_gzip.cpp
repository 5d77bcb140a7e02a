// Mox_Compress / Mox_UnCompress next to zlib's compress2 / uncompress (level
// 9) and libdeflate's gzip functions, on a packed dictionary-like message of
// about 100 KB and a 2 KB message; and a 20-field ryxmsg walked through
// MoxMsg next to ryxmsg_Apply.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "busclient/ryx.h"
#include "msg/MoxGzip.h"
#include "msg/MoxMsg.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A packed native message shaped like a data dictionary: one nested entry per
// field with its name, id, type and width.
Bytes Dictionary(size_t target) {
  static const char* kTypes[] = {"PRICE", "INTEGER", "ALPHANUMERIC", "DATE", "TIME", "ENUM"};
  MoxMsg dict;
  // The loop has no end condition of its own; the size test at the bottom is the only way out. Ids
  // start at 1, so the first entry is FIELD_1_INTEGER, and fid 6 wraps round to PRICE.
  for (int32_t fid = 1;; ++fid) {
    MoxMsg entry;
    char name[32];
    std::snprintf(name, sizeof name, "FIELD_%d_%s", fid, kTypes[fid % 6]);
    entry.Append("NAME", name);
    entry.Append("FID", fid);
    entry.Append("TYPE", kTypes[fid % 6]);
    // Widths run from 4 to 20: fid 16 gives 4 + 16 = 20, and fid 17 starts again at 4.
    entry.Append("WIDTH", int32_t(4 + fid % 17));
    char key[16];
    std::snprintf(key, sizeof key, "%d", fid);
    dict.Append(key, &entry);
    // Tested after the append, so the message always holds at least one entry and ends at or just
    // above the target.
    if (dict.PackSize() >= target) break;
  }
  const char* p = dict.Packed();
  // The bytes are copied out because dict is destroyed on return.
  return Bytes(p, p + dict.PackSize());
}

Bytes Message2K() {
  MoxMsg m;
  // The size is tested before each append, so the field that reaches 2048 bytes is the last. The
  // three kinds take turns: i = 3 appends the double 100.75, i = 4 the integer 4000, i = 5 the
  // text.
  for (int i = 0; m.PackSize() < 2048; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "FLD%d", i);
    if (i % 3 == 0)
      m.Append(name, 100.0 + i * 0.25);
    else if (i % 3 == 1)
      m.Append(name, int32_t(i * 1000));
    else
      m.Append(name, "QUOTE TEXT");
  }
  const char* p = m.Packed();
  return Bytes(p, p + m.PackSize());
}

const Bytes& Input(int64_t which) {
  // Both inputs are built together on the first call and then kept, so the references handed out
  // stay valid. The benchmarks call this before their timed loop, which keeps the building out of
  // the measurement.
  static const Bytes dict = Dictionary(100 * 1024), msg = Message2K();
  return which == 0 ? dict : msg;
}

// `in` is the plain size and `out` the compressed size, also for the decompression benchmarks, so
// the byte rates of both directions count the same thing. A ratio of 0.25 means 102400 bytes
// became 25600.
void Label(benchmark::State& state, size_t in, size_t out) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in));
  state.counters["ratio"] = double(out) / double(in);
  // Has to agree with Input, where 0 selects the dictionary.
  state.SetLabel(state.range(0) == 0 ? "dictionary 100KB" : "message 2KB");
}

void BM_MoxCompress(benchmark::State& state) {
  const Bytes& in = Input(state.range(0));
  // Room for input that does not shrink: one percent plus 64 bytes on top, so 2048 bytes get a
  // buffer of 2048 + 20 + 64 = 2132.
  Bytes out(in.size() + in.size() / 100 + 64);
  uint32_t n = 0;
  for (auto _ : state) {
    // n carries the capacity into the call and the compressed size out of it, so it is set again
    // each time; otherwise the next round would offer only the previous result's size.
    n = uint32_t(out.size());
    Mox_Compress(out.data(), &n, in.data(), uint32_t(in.size()));
    benchmark::DoNotOptimize(out.data());
  }
  Label(state, in.size(), n);
}

void BM_ZlibCompress2(benchmark::State& state) {
  const Bytes& in = Input(state.range(0));
  Bytes out(compressBound(uLong(in.size())));
  uLongf n = 0;
  for (auto _ : state) {
    // compress2 also overwrites its length argument with the compressed size, hence the reset to
    // full capacity.
    n = uLongf(out.size());
    compress2(out.data(), &n, in.data(), uLong(in.size()), 9);
    benchmark::DoNotOptimize(out.data());
  }
  Label(state, in.size(), n);
}

void BM_LibdeflateGzip(benchmark::State& state) {
  const Bytes& in = Input(state.range(0));
  // Allocated once and reused, so its setup is not timed, whereas compress2 sets up and tears down
  // its deflate state within each call.
  libdeflate_compressor* c = libdeflate_alloc_compressor(9);
  // With the worst-case bound as capacity the call cannot run out of room, which it would report
  // by returning 0.
  Bytes out(libdeflate_gzip_compress_bound(c, in.size()));
  size_t n = 0;
  for (auto _ : state) {
    n = libdeflate_gzip_compress(c, in.data(), in.size(), out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  libdeflate_free_compressor(c);
  Label(state, in.size(), n);
}

void BM_MoxUnCompress(benchmark::State& state) {
  const Bytes& in = Input(state.range(0));
  Bytes block(in.size() + in.size() / 100 + 64), out(in.size());
  uint32_t n = uint32_t(block.size());
  // The block is compressed once, before the timing starts; n then stays fixed as its length.
  Mox_Compress(block.data(), &n, in.data(), uint32_t(in.size()));
  for (auto _ : state) {
    uint32_t size = 0, length;
    // The size lookup is inside the loop, so its cost counts as part of decompressing. Its answer
    // becomes the length passed to Mox_UnCompress.
    Mox_UnCompressSize(block.data(), n, &size);
    length = size;
    if (Mox_UnCompress(out.data(), &length, block.data(), n) != 0) state.SkipWithError("inflate");
    benchmark::DoNotOptimize(out.data());
  }
  Label(state, in.size(), n);
}

void BM_ZlibUncompress(benchmark::State& state) {
  const Bytes& in = Input(state.range(0));
  Bytes packed(compressBound(uLong(in.size()))), out(in.size());
  uLongf n = uLongf(packed.size());
  // uncompress expects the zlib wrapper and not gzip, so this benchmark makes its own input with
  // compress2.
  compress2(packed.data(), &n, in.data(), uLong(in.size()), 9);
  for (auto _ : state) {
    // Reset each round because uncompress replaces the capacity with the number of bytes it wrote.
    uLongf length = uLongf(out.size());
    if (uncompress(out.data(), &length, packed.data(), n) != Z_OK) state.SkipWithError("inflate");
    benchmark::DoNotOptimize(out.data());
  }
  Label(state, in.size(), n);
}

void BM_LibdeflateGunzip(benchmark::State& state) {
  const Bytes& in = Input(state.range(0));
  Bytes block(in.size() + in.size() / 100 + 64), out(in.size());
  uint32_t n = uint32_t(block.size());
  // Uses the block format of BM_MoxUnCompress, so both decoders work on the same kind of input; it
  // must be gzip for the libdeflate call below to succeed.
  Mox_Compress(block.data(), &n, in.data(), uint32_t(in.size()));
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  for (auto _ : state) {
    size_t got = 0;
    // With &got supplied, output shorter than the buffer is accepted; with a null pointer
    // libdeflate would demand that the buffer be filled exactly.
    if (libdeflate_gzip_decompress(d, block.data(), n, out.data(), out.size(), &got) !=
        LIBDEFLATE_SUCCESS)
      state.SkipWithError("inflate");
    benchmark::DoNotOptimize(out.data());
  }
  libdeflate_free_decompressor(d);
  Label(state, in.size(), n);
}

// The argument goes to both Input and Label: 0 is the dictionary, 1 the small message.
BENCHMARK(BM_MoxCompress)->Arg(0)->Arg(1);
BENCHMARK(BM_ZlibCompress2)->Arg(0)->Arg(1);
BENCHMARK(BM_LibdeflateGzip)->Arg(0)->Arg(1);
BENCHMARK(BM_MoxUnCompress)->Arg(0)->Arg(1);
BENCHMARK(BM_ZlibUncompress)->Arg(0)->Arg(1);
BENCHMARK(BM_LibdeflateGunzip)->Arg(0)->Arg(1);

// --- a 20-field ryxmsg walked field by field

Bytes Ryx20() {
  Bytes b(4096);
  ryxmsg_Init(nullptr, b.data(), uint32_t(b.size()));
  // Types rotate as in Message2K: F0 is the integer 0, F1 the real 1.5, F2 a string, F3 the
  // integer 21.
  for (int i = 0; i < 20; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%d", i);
    const int32_t v = i * 7;
    const double d = i * 1.5;
    if (i % 3 == 0)
      ryxmsg_Append(nullptr, b.data(), uint32_t(b.size()), name, RYXMSG_TYPE_INT, 4, &v);
    else if (i % 3 == 1)
      ryxmsg_Append(nullptr, b.data(), uint32_t(b.size()), name, RYXMSG_TYPE_REAL, 8, &d);
    else
      ryxmsg_Append(nullptr, b.data(), uint32_t(b.size()), name, RYXMSG_TYPE_STRING, 0, "VALUE");
  }
  uint32_t length = 0;
  ryxmsg_Length(nullptr, b.data(), &length);
  // Cuts the 4096-byte work buffer down to the length the message reports, since the walkers pass
  // or read b as exactly one message.
  b.resize(length);
  return b;
}

void BM_RyxWalkMoxMsg(benchmark::State& state) {
  Bytes b = Ryx20();
  MoxMsg msg;
  MoxField f;
  for (auto _ : state) {
    // Unpacking is part of each iteration, while msg and f are reused, so their construction is
    // not timed.
    msg.UnPack(b.data(), uint32_t(b.size()));
    int count = 0;
    // Any nonzero code ends the walk, whether at the end of the fields or on an error; the count
    // below tells the two apart.
    for (MoxErr r = f.First(&msg); r.code == 0; r = f.Next()) {
      benchmark::DoNotOptimize(f.Value());
      ++count;
    }
    if (count != 20) state.SkipWithError("walk");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 20);
}

void BM_RyxWalkRyxmsgApply(benchmark::State& state) {
  Bytes b = Ryx20();
  for (auto _ : state) {
    int count = 0;
    // The lambda captures nothing, so that it converts to a plain function pointer; the counter
    // reaches it through the closure argument instead. Returning 0 lets the walk go on to the next
    // field.
    ryxmsg_Apply(
        nullptr, b.data(), nullptr,
        [](ryx_Session, const char*, ryxmsg_Type, uint32_t, const void* data, void* c) {
          benchmark::DoNotOptimize(data);
          ++*static_cast<int*>(c);
          return 0;
        },
        &count, nullptr);
    // A walk that stopped early would look fast, so any count but 20 is reported as an error.
    if (count != 20) state.SkipWithError("walk");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 20);
}

BENCHMARK(BM_RyxWalkMoxMsg);
BENCHMARK(BM_RyxWalkRyxmsgApply);

}  // namespace

BENCHMARK_MAIN();
