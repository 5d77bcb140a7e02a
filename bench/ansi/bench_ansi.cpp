// ANSI pages: a stream of page updates (positions, renditions, text runs)
// applied to a 25 x 80 page by the page decoder, next to libvterm applying
// the same bytes to a 25 x 80 screen; and a full page written as text.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <vterm.h>
}

#include "msg/AnsiPage.h"

namespace {

// Builds the input that both the page decoder and libvterm benchmarks consume; the fixed seed
// keeps it the same for both. Positions are 1-based, and a run holds 4 to 13 digits, so one
// starting at column 70 can extend past column 80. The size is tested before each update, so the
// result slightly exceeds 1 MiB.
std::string UpdateStream() {
  std::mt19937 rng(5);
  std::string s;
  while (s.size() < (1u << 20)) {
    s += "\033[" + std::to_string(1 + rng() % 25) + ";" + std::to_string(1 + rng() % 70) + "H";
    if (rng() % 3 == 0) s += "\033[0;" + std::to_string(1 + rng() % 7) + ";3" + std::to_string(rng() % 8) + "m";
    const int n = 4 + static_cast<int>(rng() % 10);
    for (int i = 0; i < n; ++i) s += static_cast<char>('0' + rng() % 10);
  }
  return s;
}

// Owns the buffers that page.cells and list point into. A copied Page would still point into the
// source's vectors, so use it in place.
struct Page {
  Page() : cells(25 * 80, null_char), listBytes(qa_list_bytes(4096)) {
    qa_set_columns(80);
    qa_set_rows(25);
    qa_set_scroll_bot(24);
    std::memset(&page, 0, sizeof page);
    page.cells = cells.data();
    page.row = page.col = 1;
    page.color = page.alt_color = 0xFF;
    page.g0 = page.g1 = 'B';
    page.scroll_top = 1;
    page.scroll_bot = 24;
    list = reinterpret_cast<update_list*>(listBytes.data());
    list->max = 4096;
  }
  std::vector<char_type> cells;
  std::vector<unsigned char> listBytes;
  page_type page;
  update_list* list;
};

// The stream in chunks of 4 KiB, as updates arrive.
void BM_PageDecoder(benchmark::State& state) {
  std::string s = UpdateStream();
  Page p;
  // The page is not reset between iterations; each pass starts from the state the last one left.
  for (auto _ : state) {
    char* at = s.data();
    int left = static_cast<int>(s.size());
    while (left > 0) {
      const int used = qa_decode(&p.page, at, left < 4096 ? left : 4096, p.list);
      // Stops when the decoder consumes nothing, since left would then never shrink.
      if (used <= 0) break;
      at += used;
      left -= used;
    }
    benchmark::DoNotOptimize(p.cells.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
}

void BM_Libvterm(benchmark::State& state) {
  std::string s = UpdateStream();
  VTerm* vt = vterm_new(25, 80);
  // Turns off UTF-8 decoding, so input is taken as single bytes.
  vterm_set_utf8(vt, 0);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_reset(screen, 1);
  for (auto _ : state) {
    for (size_t at = 0; at < s.size(); at += 4096)
      vterm_input_write(vt, s.data() + at, std::min<size_t>(4096, s.size() - at));
  }
  vterm_free(vt);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
}

void BM_EncodeFullPage(benchmark::State& state) {
  Page p;
  std::mt19937 rng(9);
  for (char_type& c : p.cells)
    c = {static_cast<unsigned char>('!' + rng() % 90), 'B', static_cast<unsigned char>(rng() % 4 == 0 ? ANSI_BOLD : 0), 0,
         static_cast<unsigned char>(rng() % 8 == 0 ? 0xF2 : 0xFF), 0xFF};
  update_entry* e = qa_entries(p.list);
  // One entry per row, numbered from 1; 81 is one past the 80th column.
  for (int r = 0; r < 25; ++r) e[r] = {static_cast<uint16_t>(r + 1), 1, 81};
  // Index of the final entry, not a count: 25 rows fill entries 0 to 24.
  p.list->last = 24;
  std::vector<char> buf(65536);
  int len = 0;
  for (auto _ : state) {
    // Set before each call so that every iteration encodes from the same starting value.
    p.page.encode_from = -1;
    qa_encode(&p.page, buf.data(), static_cast<unsigned>(buf.size()), &len, 0, p.list);
    benchmark::DoNotOptimize(buf.data());
  }
  // Throughput counts the encoded bytes, using the length reported by the last call.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}

}  // namespace

BENCHMARK(BM_PageDecoder);
BENCHMARK(BM_Libvterm);
BENCHMARK(BM_EncodeFullPage);

BENCHMARK_MAIN();
