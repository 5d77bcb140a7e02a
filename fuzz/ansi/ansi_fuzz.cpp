// ANSI pages from arbitrary bytes: the first byte picks the path.
//   0: qa_decode with a small update list and the caller's retry
//   1: a message page (ANSI page text attached to a message) applied to a page
//   2: page text split into fragments (fields and tables), control sequences
//   3: arbitrary cells encoded into small buffers, the text decoded again
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "msg/AnsiPage.h"
#include "msg/MoxMsg.h"

namespace {

// Holds a page, its cells and its update list as one unit. page.cells and list point into this
// object's own vectors, so it is used in place: a copy would still point at the cells and list of
// its source.
struct Page {
  Page(int rows, int cols, unsigned entries) : cells(static_cast<size_t>(rows) * cols, null_char), listBytes(qa_list_bytes(entries)) {
    std::memset(&page, 0, sizeof page);
    page.cells = cells.data();
    page.row = page.col = 1;
    page.color = page.alt_color = 0xFF;
    page.g0 = page.g1 = 'B';
    page.scroll_top = 1;
    // The last row stays outside the scroll region, so 24 rows give 23; a one-row page keeps 1, so
    // that the bottom never falls above scroll_top.
    page.scroll_bot = static_cast<uint16_t>(rows > 1 ? rows - 1 : 1);
    list = reinterpret_cast<update_list*>(listBytes.data());
    list->max = static_cast<uint16_t>(entries);
    list->last = 0;
  }
  void DecodeAll(char* p, int left) {
    while (left > 0) {
      const int used = qa_decode(&page, p, left, list);
      // qa_decode returns the bytes it used, and the rest is offered again; a result of 0 must end
      // the loop, since it would repeat forever.
      if (used <= 0) break;
      p += used;
      left -= used;
    }
  }
  std::vector<char_type> cells;
  std::vector<unsigned char> listBytes;
  page_type page;
  update_list* list;
};

// These settings are kept outside any page, so they are set to the same rows and columns before
// each Page that qa_decode or qa_encode works on.
void Geometry(int rows, int cols) {
  qa_set_columns(cols);
  qa_set_rows(rows);
  qa_set_scroll_bot(rows > 1 ? rows - 1 : 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0] % 4;
  const uint8_t knob = data[1];
  std::vector<char> text(data + 2, data + size);
  const int len = static_cast<int>(text.size());
  switch (mode) {
    case 0: {
      // A knob of 40 gives 11 rows, 41 columns and a list of only 2 entries, fewer than the rows.
      const int rows = 1 + knob % 30, cols = 1 + (knob * 7) % 80;
      Geometry(rows, cols);
      Page p(rows, cols, 2 + knob % 40);
      p.DecodeAll(text.data(), len);
      break;
    }
    case 1: {
      // The text is attached with the caller-given length a native unpack
      // leaves set.
      std::vector<unsigned char> body(9 + text.size(), 0);
      if (!text.empty()) std::memcpy(body.data() + 9, text.data(), text.size());
      std::vector<unsigned char> native(body.size(), 0);
      const uint32_t n = static_cast<uint32_t>(text.size());
      // The last four bytes are the text length, high byte first: 300 bytes of text give 0, 0, 1,
      // 44.
      const unsigned char head[9] = {0xCE, 0x13, 0xAA, 0x1F, 1, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
      std::memcpy(native.data(), head, 9);
      MoxMsg m;
      if (m.UnPack(native.data(), static_cast<uint32_t>(native.size())).code != 0) break;
      // No length is passed for the body, so the native unpack above has to come first.
      if (m.UnPack(nullptr, nullptr, body.data(), MOXMSG_ANSIPAGE).code != 0) break;
      // The cells are sized from the library's own page size, not from knob, because
      // DecodeANSIPage is given no other bound.
      std::vector<char_type> cells(static_cast<size_t>(getPageRows()) * getPageCols());
      page_type page;
      std::memset(&page, 0, sizeof page);
      page.cells = cells.data();
      MoxMsgP::DecodeANSIPage(&m, &page);
      MoxMsg out;
      MoxMsgP::EncodeANSIPage(&out, &page);
      break;
    }
    case 2: {
      // The parsers below take a bare pointer and stop at the terminator.
      text.push_back('\0');
      MoxMsg m;
      m.convertANSIToMoxMsg(text.data());
      char* texts[8];
      short rows[8], cols[8], lens[8];
      // At most 8, the length of the four arrays; the texts handed back belong to the caller and
      // are freed with delete[].
      int count = knob % 9;
      createPageTable(&m, text.data(), texts, rows, cols, lens, count);
      for (int i = 0; i < count; ++i) delete[] texts[i];
      char* p = text.data();
      for (int guard = 0; *p && guard < 10000; ++guard) {
        char* before = p;
        if (esc_seq* s = esc_parse(&p)) {
          ansi_esc_str(s);
          ansi_xesc_str(s);
        }
        int r, c, a;
        parse_ansi_esc(&p, &r, &c, &a);
        // Where neither parser moved, one character is skipped so that the walk goes on.
        if (p == before) ++p;
      }
      break;
    }
    default: {
      const int rows = 1 + knob % 25, cols = 1 + (knob * 13) % 80;
      Geometry(rows, cols);
      Page src(rows, cols, 256);
      const size_t cellBytes = std::min(text.size(), src.cells.size() * sizeof(char_type));
      if (cellBytes) std::memcpy(src.cells.data(), text.data(), cellBytes);
      update_entry* e = qa_entries(src.list);
      for (int r = 0; r < rows; ++r) e[r] = {static_cast<uint16_t>(r + 1), 1, static_cast<uint16_t>(cols + 1)};
      // last is the index of the final entry, not a count.
      src.list->last = static_cast<uint16_t>(rows - 1);
      src.page.encode_from = -1;
      src.page.g0 = 'B';
      src.page.g1 = static_cast<unsigned char>(knob);
      const unsigned bufSize = 74 + knob * 8;
      std::vector<char> buf(bufSize);
      Page dst(rows, cols, 256);
      // Starts below the initial encode_from of -1, so a first call that leaves it there does not
      // end the loop as lack of progress.
      int previous = -2;
      for (int calls = 0; calls < 100; ++calls) {
        int outLen = 0;
        const int r = qa_encode(&src.page, buf.data(), bufSize, &outLen, knob & 1, src.list);
        if (r < 0 || outLen < 0 || static_cast<unsigned>(outLen) >= bufSize) __builtin_trap();
        // Each piece is decoded at once, because the next qa_encode call overwrites buf.
        dst.DecodeAll(buf.data(), outLen);
        if (r == 0 || src.page.encode_from <= previous) break;
        previous = src.page.encode_from;
      }
      break;
    }
  }
  return 0;
}
