// ANSI pages inside messages: the page size of message pages, applying a
// message's page text to a page image, writing a page image into a message,
// and page text split into fragments (as fields or as tables).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "msg/AnsiPage.h"
#include "msg/AnsiPage_int.h"
#include "msg/MoxMsg.h"

using namespace moxmsg;

namespace {

// Setting these does not touch the decoder's geometry until the next decode or encode calls
// SetGeometry.
int g_pageRows = 32;
int g_pageCols = 80;
unsigned long g_charTypSize = 32ul * 80ul * 8ul;

constexpr int kListEntries = 256;
constexpr uint32_t kFirstBuffer = 3072;
constexpr uint32_t kGrowBy = 1024;
constexpr int kMaxFragments = 150;
constexpr int kFragmentBytes = 80;

// The decoder's geometry from the message page size.
void SetGeometry() {
  ansi_int::PAGECOLS = static_cast<int16_t>(g_pageCols);
  ansi_int::PAGEROWS = static_cast<int16_t>(g_pageRows);
  // One past the last column, matching the exclusive to_col of the update entries: 81 for 80
  // columns.
  ansi_int::END_OF_ROW = static_cast<int16_t>(g_pageCols + 1);
  ansi_int::SCROLL_BOT = static_cast<int16_t>(g_pageRows > 1 ? g_pageRows - 1 : 1);
}

// A list of kListEntries entries on the caller's stack.
struct ScratchList {
  alignas(update_list) unsigned char bytes[sizeof(update_list) + kListEntries * sizeof(update_entry)];
  // Sets just the header fields; the entries hold no defined values until someone fills them.
  update_list* get() {
    update_list* l = reinterpret_cast<update_list*>(bytes);
    l->max = kListEntries;
    l->last = 0;
    return l;
  }
};

}  // namespace

void setPageRows(int rows) {
  // A value out of range is ignored and the old size stays.
  if (rows >= 1 && rows <= ansi_int::kMaxGeometry) g_pageRows = rows;
}
int getPageRows() { return g_pageRows; }
void setPageCols(int cols) {
  if (cols >= 1 && cols <= ansi_int::kMaxGeometry) g_pageCols = cols;
}
int getPageCols() { return g_pageCols; }
// The size does not follow the setters by itself; call this after changing rows or columns. 32 by
// 80 gives 20480.
void setCharTypSize() {
  g_charTypSize = static_cast<unsigned long>(g_pageRows) * static_cast<unsigned long>(g_pageCols) * 8ul;
}
unsigned long getCharTypSize() { return g_charTypSize; }

// Puts the page's state back to its defaults before decoding, but does not clear the cells itself.
// A message without a buffer gets just that reset.
MoxErr MoxMsgP::DecodeANSIPage(MoxMsg* msg, page_type* page) {
  if (!msg || !page || !page->cells) return Result(kBadArg);
  page->attr = 0;
  page->color = 0xFF;
  page->alt_color = 0xFF;
  page->alt_attr = 0;
  page->row = page->col = 1;
  page->shift = 0;
  page->g0 = page->g1 = 'B';
  page->wrap_mode = 0;
  page->scroll_top = 1;
  // Must come before scroll_bot is set, which reads the value computed here.
  SetGeometry();
  page->scroll_bot = static_cast<uint16_t>(ansi_int::SCROLL_BOT);
  ScratchList scratch;
  update_list* list = scratch.get();
  char* text = reinterpret_cast<char*>(msg->start_);
  int64_t left = msg->start_ ? msg->end_ - msg->start_ : 0;
  if (left > 0x7FFFFFFF) left = 0x7FFFFFFF;
  while (left > 0) {
    // Each call returns how many bytes it consumed, and decoding goes on from there with the page
    // state kept between calls.
    const int used = qa_decode(page, text, static_cast<int>(left), list);
    // A tail that no run consumes (a sequence cut off at the end) is dropped.
    if (used <= 0) break;
    text += used;
    left -= used;
  }
  return Result(kOk);
}

// Writes the whole page from the start of the message's buffer, replacing what was there, and
// retries with a larger buffer until qa_encode reports that the list is done.
MoxErr MoxMsgP::EncodeANSIPage(MoxMsg* msg, page_type* page) {
  if (!msg || !page || !page->cells) return Result(kBadArg);
  SetGeometry();
  if (!msg->start_) {
    unsigned char* b = static_cast<unsigned char*>(std::malloc(kFirstBuffer));
    if (!b) return msg->Done(kNoMemory);
    msg->start_ = msg->end_ = b;
    msg->capacity_ = kFirstBuffer;
    msg->callerBuf_ = nullptr;
  }
  // The buffer holds page text from here on, not fields.
  msg->header_ = 0;
  ScratchList scratch;
  update_list* list = scratch.get();
  const int rows = g_pageRows < kListEntries ? g_pageRows : kListEntries;
  // One entry per row covering all its columns, which makes qa_encode treat each as a full row
  // with erase and blank runs. last is an index, so 32 rows give 31.
  for (int r = 1; r <= rows; ++r)
    qa_entries(list)[r - 1] = {static_cast<uint16_t>(r), 1, static_cast<uint16_t>(g_pageCols + 1)};
  list->last = static_cast<uint16_t>(rows - 1);
  for (;;) {
    // A stopped encode leaves encode_from at the entry it reached. Without this reset the retry
    // would write just the rest of the page at the start of the buffer.
    page->encode_from = -1;
    int len = 0;
    const int r = qa_encode(page, reinterpret_cast<char*>(msg->start_), msg->capacity_, &len, 0, list);
    if (r == 0) {
      msg->end_ = msg->start_ + len;
      return msg->Done(kOk);
    }
    // Grow by the message's memory mode and start again.
    if (msg->mode_ == MOXMSG_STATIC) return msg->Done(kStatic);
    if (msg->mode_ == MOXMSG_FIXED) return msg->Done(kFixed);
    // Added in 64 bits so that the sum cannot wrap. The sizes go 3072, 4096, 5120 and so on.
    const uint64_t cap = uint64_t(msg->capacity_) + kGrowBy;
    if (cap > 0x7FFFFFFFu) return msg->Done(kNoMemory);
    unsigned char* b;
    // The caller's buffer must not go to realloc, so the first growth takes a new block and leaves
    // the old one to the caller. Nothing is copied, as the encode starts over.
    if (msg->start_ == msg->callerBuf_) {
      b = static_cast<unsigned char*>(std::malloc(cap));
      if (!b) return msg->Done(kNoMemory);
    } else {
      // On failure the old block is still valid and still held by start_.
      b = static_cast<unsigned char*>(std::realloc(msg->start_, cap));
      if (!b) return msg->Done(kNoMemory);
    }
    msg->start_ = msg->end_ = b;
    msg->capacity_ = static_cast<uint32_t>(cap);
  }
}

// --- page text as fragments

namespace {

// One stretch of text from a single starting position, with one attribute value per byte. text has
// no NUL, so len must be used.
struct Fragment {
  int row;  // 0-based; -1 after a fragment ended by its length
  int col;  // 0-based
  char text[kFragmentBytes];
  int len;
  unsigned short attrs[kFragmentBytes];
};

inline bool Collected(unsigned char b) { return (b >= 0x20 && b <= 0x7E) || (b >= 0x81 && b <= 0x91); }

// Codes without a bit of their own, such as 1 for bold, give 0.
unsigned short AttrBits(int a) {
  switch (a) {
    case 2: return 0x08;
    case 4: return 0x10;
    case 5: return 0x20;
    case 7: return 0x40;
    case 9: return 0x80;
    default: return 0;
  }
}

// Walks page text and hands every retained fragment to sink (which returns
// false to stop); at most kMaxFragments are handed out.
template <typename Sink>
void Fragments(char* text, Sink sink) {
  if (!text) return;
  // Skips what comes before the first position: finds the first H, then walks back to the escape
  // that leads to it. Text without either yields no fragments.
  char* h = std::strchr(text, 'H');
  if (!h) return;
  char* p = h;
  while (p > text && *p != '\033') --p;
  if (*p != '\033') return;
  int row = 0, col = 0, attr = 0, taken = 0;
  bool open = false;
  Fragment f{};
  // Closes the open fragment. One below row 32 is dropped without counting towards the limit;
  // false means that the walk must stop.
  auto end = [&]() -> bool {
    open = false;
    if (f.len > 0 && f.row + 1 <= 32) {
      ++taken;
      if (!sink(f)) return false;
      if (taken >= kMaxFragments) return false;
    }
    return true;
  };
  while (*p) {
    if (*p == '\033') {
      char* q = p;
      if (esc_seq* s = esc_parse(&q)) {
        const bool position = s->final == 'H' && s->count >= 2 && s->param[0] != 0 && s->param[1] != 0;
        // Just the first parameter counts, and a sequence other than M or m sets it back to 0.
        // ESC[4m marks the following bytes with 0x10, ESC[0;4m leaves them unmarked.
        attr = (s->final == 'M' || s->final == 'm') ? s->param[0] : 0;
        if (position) {
          // Positions come from the text: kept within what the tables hold
          // (a row plus 33 and a column times 2 fit a short); a negative
          // one counts as the first.
          const int r = std::max(1, std::min(s->param[0], 32734)) - 1;
          const int c = std::max(1, std::min(s->param[1], 16383)) - 1;
          // A position that repeats the open fragment's own start, with more text after it, does
          // not split the fragment.
          if (open && !(r == f.row && c == f.col && *q != '\0')) {
            if (!end()) return;
          }
          if (!open) {
            row = r;
            col = c;
          }
        }
        p = q;
        continue;
      }
    }
    const unsigned char b = static_cast<unsigned char>(*p++);
    if (!Collected(b)) continue;
    if (!open) {
      open = true;
      f.row = row;
      f.col = col;
      f.len = 0;
    }
    f.attrs[f.len] = AttrBits(attr);
    f.text[f.len++] = static_cast<char>(b);
    if (f.len == kFragmentBytes) {
      if (!end()) return;
      // Text that runs on without a new position has no known row. It forms a fragment with row
      // -1, which convertANSIToMoxMsg skips and createPageTable stores as row 0.
      row = -1;
    }
  }
  if (open) end();
}

}  // namespace

MoxErr MoxMsg::convertANSIToMoxMsg(char* text) {
  MoxErr first = Result(kOk);
  Fragments(text, [&](const Fragment& f) {
    const int row = f.row + 1;
    // Fragments of one byte and those on row 32 become no field. Two fragments on row 4 are both
    // appended under ROW_4.
    if (f.len >= 2 && row >= 1 && row <= 31) {
      char name[16];
      std::snprintf(name, sizeof name, "ROW_%d", row);
      char value[kFragmentBytes + 1];
      std::memcpy(value, f.text, static_cast<size_t>(f.len));
      value[f.len] = '\0';
      MoxErr r = Append(name, value);
      // A failed Append does not end the walk; the first error is kept and returned.
      if (r.code != 0 && first.code == 0) first = r;
    }
    return true;
  });
  return Done(first);
}

// count is the table capacity on entry and the number of used entries on return. Each fragment
// takes two entries, its text and then its attributes as raw shorts. The caller owns both arrays
// and must release them with delete[].
int createPageTable(MoxMsg*, char* text, char** texts, short* rows, short* cols, short* lens,
                    int& count) {
  const int capacity = count;
  count = 0;
  if (!texts || !rows || !cols || !lens || capacity < 2) return 0;
  Fragments(text, [&](const Fragment& f) {
    if (count + 2 > capacity) return false;
    char* copy = new (std::nothrow) char[f.len + 1];
    char* attrs = new (std::nothrow) char[f.len * 2];
    // Either allocation may have failed; both are released, so the table holds complete pairs and
    // count stays right.
    if (!copy || !attrs) {
      delete[] copy;
      delete[] attrs;
      return false;
    }
    std::memcpy(copy, f.text, static_cast<size_t>(f.len));
    copy[f.len] = '\0';
    std::memcpy(attrs, f.attrs, static_cast<size_t>(f.len) * 2);
    texts[count] = copy;
    rows[count] = static_cast<short>(f.row + 1);
    cols[count] = static_cast<short>(f.col);
    lens[count] = static_cast<short>(f.len);
    texts[count + 1] = attrs;
    // The attribute entry lies 32 rows below its text, with column and length doubled for two
    // bytes per character. Text at row 5, column 10, length 6 is paired with row 37, column 20,
    // length 12.
    rows[count + 1] = static_cast<short>(f.row + 33);
    cols[count + 1] = static_cast<short>(f.col * 2);
    lens[count + 1] = static_cast<short>(f.len * 2);
    count += 2;
    return true;
  });
  return 0;
}

// Returns 1 for any sequence esc_parse accepts and moves *p past it; values it does not carry stay
// -1. ESC[5;10H gives row 4 and column 9, ESC[5H gives row 4 and column -1.
int parse_ansi_esc(char** p, int* row, int* col, int* attr) {
  if (row) *row = -1;
  if (col) *col = -1;
  if (attr) *attr = -1;
  esc_seq* s = esc_parse(p);
  if (!s) return 0;
  if (s->final == 'H') {
    if (row) *row = s->param[0] - 1;
    if (col) *col = s->count >= 2 ? s->param[1] - 1 : -1;
  } else if (s->final == 'M' || s->final == 'm') {
    if (attr) *attr = s->param[0];
  }
  return 1;
}
