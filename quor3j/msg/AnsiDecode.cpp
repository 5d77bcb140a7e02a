// The ANSI page decoder: a table-driven state machine that applies text to a
// page image and lists the regions it changed.
#include <cstdio>
#include <cstring>

#include "msg/AnsiPage.h"
#include "msg/AnsiPage_int.h"

// Erasing, scrolling and reset all write this cell, so blanked cells take these values and not the
// page's current attributes or color.
const char_type null_char = {' ', 'B', 0, 0, 0xFF, 0xFF};

namespace ansi_int {

// Geometry shared by all pages. Columns and rows count from 1, and END_OF_ROW stays PAGECOLS + 1.
// SCROLL_BOT is the bottom of the scroll region that a reset gives a page.
int16_t PAGECOLS = 80;
int16_t PAGEROWS = 25;
int16_t END_OF_ROW = 81;
int16_t SCROLL_BOT = 24;

// Points to the state of the qa_decode call running on this thread and is null outside one. The
// actions read it without a test, so they may run only inside qa_decode.
thread_local parse_state* parse_ptr = nullptr;

}  // namespace ansi_int

using namespace ansi_int;

// --- geometry

int qa_page_rows() { return PAGEROWS; }
int qa_page_columns() { return PAGECOLS; }
int qa_end_of_row() { return END_OF_ROW; }
int qa_scroll_bot() { return SCROLL_BOT; }

// A value out of range changes nothing; the result is the row count in force. SCROLL_BOT is
// lowered with the page but not raised again: 25 rows to 20 and back leaves it at 20.
int qa_set_rows(int rows) {
  if (rows >= 1 && rows <= kMaxGeometry) {
    PAGEROWS = static_cast<int16_t>(rows);
    if (SCROLL_BOT > PAGEROWS) SCROLL_BOT = PAGEROWS;
  }
  return PAGEROWS;
}

// Sets END_OF_ROW along with the width, so 132 columns give 133. A value out of range is ignored.
int qa_set_columns(int columns) {
  if (columns >= 1 && columns <= kMaxGeometry) {
    PAGECOLS = static_cast<int16_t>(columns);
    END_OF_ROW = static_cast<int16_t>(columns + 1);
  }
  return PAGECOLS;
}

int qa_set_end_of_row(int endOfRow) {
  // Always the column after the last: scrolling and the encoder count on it.
  (void)endOfRow;
  return END_OF_ROW;
}

int qa_set_scroll_bot(int scrollBot) {
  if (scrollBot >= 1 && scrollBot <= PAGEROWS) SCROLL_BOT = static_cast<int16_t>(scrollBot);
  return SCROLL_BOT;
}

namespace {

// --- update list

inline update_entry& Open(update_list* l) { return qa_entries(l)[l->last]; }

// Whether n more entries fit (an entry is added only while last < max - 1).
inline bool Room(const update_list* l, int n) { return l->last + n <= l->max - 1; }

// Does not check for space: callers ask Room first. Ranges exclude to_col, so a whole row is 1 to
// END_OF_ROW.
inline void Add(update_list* l, int row, int from, int to) {
  ++l->last;
  qa_entries(l)[l->last] = {static_cast<uint16_t>(row), static_cast<uint16_t>(from),
                            static_cast<uint16_t>(to)};
}

// An empty range at the cursor. It becomes the open entry, which following text then widens.
inline void AddCursor(page_type* p, update_list* l) { Add(l, p->row, p->col, p->col); }

// Row and column count from 1: with 80 columns, row 2 column 1 is cell 80.
inline char_type* Cell(page_type* p, int row, int col) {
  return p->cells + static_cast<long>(row - 1) * PAGECOLS + (col - 1);
}

inline void BlankCells(char_type* c, int n) {
  for (int i = 0; i < n; ++i) c[i] = null_char;
}

inline void BlankRow(page_type* p, int row) { BlankCells(Cell(p, row, 1), PAGECOLS); }

inline parse_state& PS() { return *parse_ptr; }

// The count of a sequence: the first parameter when there is one.
inline int Count(int dflt) { return PS().nparams ? PS().params[0] : dflt; }

// nparams goes one past kMaxParams when a sequence has too many parameters, so it is capped before
// it serves as a loop bound.
inline int Params() { return PS().nparams > kMaxParams ? kMaxParams : PS().nparams; }

// State 0 tells qa_decode that the sequence is complete: it then counts the bytes as consumed and
// clears the parameters. The 1 is the final byte.
inline int Done() {
  PS().state = 0;
  return 1;
}

// Rows start to scroll_bot move by n (up: towards start); the rows left over
// are blanked. Every row of the moved range is listed, once per call for a
// scroll that starts at the top of the region.
int Scroll(page_type* p, update_list* l, int n, bool up, int start) {
  if (n <= 0) return 0;
  const int bot = p->scroll_bot;
  if (start < 1 || start > bot) return 0;
  const int span = bot - start + 1;
  // A count beyond the region simply blanks it all.
  if (n > span) n = span;
  // Room for the listed rows and for entries the caller adds afterwards. Callers ignore the result
  // because they test the same amount themselves before changing the page.
  if (!Room(l, span + 2)) return -1;
  const int cols = PAGECOLS;
  if (up) {
    // Copied in the direction of the move, so each row is read before it is overwritten. With rows
    // 1 to 24 and n = 1, row 1 takes row 2, row 23 takes row 24, and row 24 is blanked.
    for (int r = start; r + n <= bot; ++r)
      std::memcpy(Cell(p, r, 1), Cell(p, r + n, 1), sizeof(char_type) * cols);
    for (int r = bot - n + 1; r <= bot; ++r) BlankRow(p, r);
  } else {
    for (int r = bot; r - n >= start; --r)
      std::memcpy(Cell(p, r, 1), Cell(p, r - n, 1), sizeof(char_type) * cols);
    for (int r = start; r < start + n; ++r) BlankRow(p, r);
  }
  const bool whole = start == p->scroll_top;
  // Once a scroll from the top has listed the whole region, further ones add nothing. Otherwise
  // each line feed at the bottom of a 24-row region would cost 24 entries.
  if (!(whole && PS().scrolled))
    for (int r = start; r <= bot; ++r) Add(l, r, 1, END_OF_ROW);
  if (whole) PS().scrolled = 1;
  return 0;
}

// --- actions: (page, text at the current byte, list) -> bytes consumed,
// 0 (stop) or -1 (list full).
using Action = int (*)(page_type*, char*, update_list*);

int a_nop(page_type*, char*, update_list*) { return Done(); }

// Also entered for an ESC inside an unfinished sequence, whose marker is dropped here.
int a_esc(page_type*, char*, update_list*) {
  PS().state = 1;
  PS().private_marker = 0;
  return 1;
}

int a_csi(page_type*, char*, update_list*) {
  PS().state = 2;
  return 1;
}

int a_stG0(page_type*, char*, update_list*) {
  PS().state = 3;
  return 1;
}

int a_stG1(page_type*, char*, update_list*) {
  PS().state = 4;
  return 1;
}

// Builds the current parameter digit by digit: 123 passes through 1 and 12. Values stop at 65535,
// so 70000 becomes 65535 instead of wrapping. Digits of parameters beyond kMaxParams are dropped.
int a_param(page_type*, char* t, update_list*) {
  parse_state& s = PS();
  if (s.nparams == 0) s.nparams = 1;
  if (s.nparams <= kMaxParams) {
    uint32_t v = s.params[s.nparams - 1] * 10u + static_cast<uint32_t>(*t - '0');
    s.params[s.nparams - 1] = static_cast<uint16_t>(v > 0xFFFF ? 0xFFFF : v);
  }
  return 1;
}

// Opens the next parameter at 0: in 5;7 the separator raises nparams to 2 and the 7 goes to
// params[1]. nparams stops at kMaxParams + 1, which marks the overflow for a_param and Params.
int a_chparm(page_type*, char*, update_list*) {
  parse_state& s = PS();
  if (s.nparams <= kMaxParams) {
    ++s.nparams;
    if (s.nparams <= kMaxParams) s.params[s.nparams - 1] = 0;
  }
  return 1;
}

int a_spesc(page_type*, char* t, update_list*) {
  PS().private_marker = *t;
  return 1;
}

// Makes a_pch store g1 as the character set of new cells; a_si goes back to g0. Cells already
// written keep theirs.
int a_so(page_type* p, char*, update_list*) {
  p->shift = 1;
  return Done();
}

int a_si(page_type* p, char*, update_list*) {
  p->shift = 0;
  return Done();
}

int a_dG0(page_type* p, char* t, update_list*) {
  const unsigned char b = static_cast<unsigned char>(*t) & 0x7F;
  if (b >= 0x20 && b < 0x7F) p->g0 = b;
  return Done();
}

int a_dG1(page_type* p, char* t, update_list*) {
  const unsigned char b = static_cast<unsigned char>(*t) & 0x7F;
  if (b >= 0x20 && b < 0x7F) p->g1 = b;
  return Done();
}

// Writes a run of characters; NUL bytes are skipped.
int a_pch(page_type* p, char* t, update_list* l) {
  parse_state& s = PS();
  // Text ends a carriage return and line feed pair: the open entry now describes written cells and
  // must not be moved to another row.
  s.line_flag = 0;
  int used = 0;
  while (used < s.avail) {
    const unsigned char b = static_cast<unsigned char>(t[used]);
    if (b == 0) {
      ++used;
      continue;
    }
    // Tested on the low seven bits, while the cell stores the whole byte, so 0xE1 counts as text
    // and is kept as 0xE1.
    if ((b & 0x7F) < 0x20 || (b & 0x7F) == 0x7F) break;
    // A character in the last column leaves the cursor there, and only the next one wraps. With 80
    // columns the 80th character stays in its row and the 81st starts the next, so a row that is
    // just filled does not scroll the page.
    if (s.wrap_pending) {
      if (p->row == p->scroll_bot) {
        // Checked before anything moves. If the list is full, the run stops here and the
        // characters already written still count.
        if (!Room(l, p->scroll_bot - p->scroll_top + 1 + 2)) break;
        Scroll(p, l, 1, true, p->scroll_top);
        p->col = 1;
        Add(l, p->row, 1, 1);
      } else if (p->row != PAGEROWS) {
        if (!Room(l, 1)) break;
        ++p->row;
        p->col = 1;
        // The open entry belongs to the row just left, so the new row needs its own.
        Add(l, p->row, 1, 1);
      }
      s.wrap_pending = 0;
    }
    char_type* c = Cell(p, p->row, p->col);
    c->ch = b;
    c->set = p->shift == 1 ? p->g1 : p->g0;
    c->attr = p->attr;
    c->alt_attr = p->alt_attr;
    c->color = p->color;
    c->alt_color = p->alt_color;
    if (p->col < PAGECOLS) {
      ++p->col;
      // Relies on the open entry ending at the cursor: three characters from column 5 turn 5 to 5
      // into 5 to 8.
      ++Open(l).to_col;
    } else {
      Open(l).to_col = END_OF_ROW;
      if (p->wrap_mode) s.wrap_pending = 1;
    }
    ++used;
  }
  PS().state = 0;
  // Nothing written means that the list had no room for the wrap. After a partial run the next
  // dispatch starts at the refused character and returns -1 then.
  return used ? used : -1;
}

int a_cuu(page_type* p, char*, update_list* l) {
  if (!Room(l, 1)) return -1;
  const int n = Count(1);
  // From inside or below the scroll region the cursor stops at its top, from above it at row 1.
  // With a region of 5 to 20, ten up from row 8 ends at 5, from row 3 at 1.
  const int top = p->row >= p->scroll_top ? p->scroll_top : 1;
  int r = p->row - n;
  if (r < top) r = top;
  if (n > 0 && r < p->row) p->row = static_cast<uint16_t>(r);
  PS().wrap_pending = 0;
  AddCursor(p, l);
  return Done();
}

int a_cud(page_type* p, char*, update_list* l) {
  if (!Room(l, 1)) return -1;
  const int n = Count(1);
  // The mirror of a_cuu: a cursor already below the region may go on to the last row of the page.
  const int bot = p->row <= p->scroll_bot ? p->scroll_bot : PAGEROWS;
  int r = p->row + n;
  if (r > bot) r = bot;
  if (n > 0 && r > p->row) p->row = static_cast<uint16_t>(r);
  PS().wrap_pending = 0;
  AddCursor(p, l);
  return Done();
}

int a_cuf(page_type* p, char*, update_list* l) {
  if (PS().private_marker) return Done();
  if (!Room(l, 1)) return -1;
  const int n = Count(1);
  int c = p->col + n;
  // Stops at the last column: five right from column 78 of 80 ends at 80.
  if (c > PAGECOLS) c = PAGECOLS;
  if (n > 0 && c > p->col) p->col = static_cast<uint16_t>(c);
  AddCursor(p, l);
  return Done();
}

// Serves the backspace byte too, which has no parameters and so moves one column. A count of 0
// also moves one, whereas a_cuu and a_cud then stay put.
int a_cub(page_type* p, char*, update_list* l) {
  if (!Room(l, 1)) return -1;
  int n = Count(1);
  if (n < 1) n = 1;
  int c = p->col - n;
  if (c < 1) c = 1;
  p->col = static_cast<uint16_t>(c);
  PS().wrap_pending = 0;
  AddCursor(p, l);
  return Done();
}

int a_poscur(page_type* p, char*, update_list* l) {
  const parse_state& s = PS();
  if (s.nparams > 2) return Done();
  int r = s.nparams >= 1 ? s.params[0] : 1;
  int c = s.nparams >= 2 ? s.params[1] : 1;
  if (r == 0) r = 1;
  if (c == 0) c = 1;
  // A position outside the page is ignored, not clamped: row 30 on a page of 25 leaves the cursor
  // where it was. No entry is needed, so this comes before the Room test.
  if (r > PAGEROWS || c > PAGECOLS) return Done();
  if (!Room(l, 1)) return -1;
  p->row = static_cast<uint16_t>(r);
  p->col = static_cast<uint16_t>(c);
  PS().wrap_pending = 0;
  AddCursor(p, l);
  return Done();
}

int a_tab(page_type* p, char*, update_list* l) {
  if (!Room(l, 1)) return -1;
  if (p->col <= 80) {
    // Stops lie every eight columns: 1 to 8 go to 9, 72 goes to 73, and 73 to 80 go to 80. Past
    // column 80 of a wider page a tab does not move.
    int c = p->col >= 80 ? 80 : (p->col >= 73 ? 80 : ((p->col - 1) / 8 + 1) * 8 + 1);
    if (c > PAGECOLS) c = PAGECOLS;
    p->col = static_cast<uint16_t>(c);
  }
  AddCursor(p, l);
  return Done();
}

int a_cret(page_type* p, char*, update_list* l) {
  parse_state& s = PS();
  // line_flag is 20 after a carriage return and 21 after a line feed. The second of such a pair
  // rewrites the open entry instead of adding one, so it needs no room.
  if (s.line_flag != 21 && !Room(l, 1)) return -1;
  p->col = 1;
  s.wrap_pending = 0;
  if (s.line_flag == 21)
    Open(l) = {p->row, 1, 1};
  else
    Add(l, p->row, 1, 1);
  s.line_flag = 20;
  return Done();
}

// The line feed's move; nel asks for column 1 first.
int LineFeed(page_type* p, update_list* l, bool toColumnOne) {
  parse_state& s = PS();
  if (p->row == p->scroll_bot) {
    // Room is tested before the column or row changes: on -1 qa_decode reports these bytes as not
    // consumed, so the page must not have moved yet.
    if (!Room(l, p->scroll_bot - p->scroll_top + 1 + 2)) return -1;
    if (toColumnOne) p->col = 1;
    Scroll(p, l, 1, true, p->scroll_top);
    AddCursor(p, l);
  } else if (p->row == PAGEROWS) {
    if (toColumnOne) p->col = 1;
    return Done();
  } else {
    if (s.line_flag != 20 && !Room(l, 1)) return -1;
    if (toColumnOne) p->col = 1;
    ++p->row;
    // The entry left by the carriage return is empty and at column 1, so moving it to the new row
    // is enough.
    if (s.line_flag == 20)
      Open(l).row = p->row;
    else
      AddCursor(p, l);
  }
  s.wrap_pending = 0;
  s.line_flag = 21;
  return Done();
}

int a_lf(page_type* p, char*, update_list* l) { return LineFeed(p, l, false); }
int a_nel(page_type* p, char*, update_list* l) { return LineFeed(p, l, true); }

int a_ri(page_type* p, char*, update_list* l) {
  // Scrolls down only at the top of the region. Above the region the cursor climbs to row 1 and
  // stays there.
  if (p->row == p->scroll_top) {
    if (!Room(l, p->scroll_bot - p->scroll_top + 1 + 2)) return -1;
    Scroll(p, l, 1, false, p->scroll_top);
    AddCursor(p, l);
  } else if (p->row > 1) {
    if (!Room(l, 1)) return -1;
    --p->row;
    AddCursor(p, l);
  }
  PS().wrap_pending = 0;
  return Done();
}

// The scroll region is not among the saved fields, so a restore leaves the region in force.
void SaveFields(const page_type* p, page_saved* s) {
  s->row = p->row;
  s->col = p->col;
  s->attr = p->attr;
  s->color = p->color;
  s->alt_color = p->alt_color;
  s->alt_attr = p->alt_attr;
  s->shift = p->shift;
  s->g0 = p->g0;
  s->g1 = p->g1;
  s->spare = p->spare;
  s->wrap_mode = p->wrap_mode;
  s->mode_7 = p->mode_7;
  s->mode_16 = p->mode_16;
}

int a_decsc(page_type* p, char*, update_list*) {
  SaveFields(p, &p->saved);
  return Done();
}

int a_decrc(page_type* p, char*, update_list* l) {
  if (!Room(l, 1)) return -1;
  const page_saved s = p->saved;
  p->row = s.row;
  p->col = s.col;
  p->attr = s.attr;
  p->color = s.color;
  p->alt_color = s.alt_color;
  p->alt_attr = s.alt_attr;
  p->shift = s.shift;
  p->g0 = s.g0;
  p->g1 = s.g1;
  p->spare = s.spare;
  p->wrap_mode = s.wrap_mode;
  p->mode_7 = s.mode_7;
  p->mode_16 = s.mode_16;
  // Saved under another geometry, the cursor may lie outside this one.
  if (p->row < 1) p->row = 1;
  if (p->row > PAGEROWS) p->row = static_cast<uint16_t>(PAGEROWS);
  if (p->col < 1) p->col = 1;
  if (p->col > PAGECOLS) p->col = static_cast<uint16_t>(PAGECOLS);
  AddCursor(p, l);
  return Done();
}

int a_decstbm(page_type* p, char*, update_list* l) {
  parse_state& s = PS();
  s.wrap_pending = 0;
  // The rows listed so far belong to the old region, so the next scroll must list its rows again.
  s.scrolled = 0;
  if (s.nparams > 2) return Done();
  int top = s.nparams >= 1 ? s.params[0] : 1;
  int bot = s.nparams >= 2 ? s.params[1] : SCROLL_BOT;
  if (top < 1) top = 1;
  // A bottom beyond the page falls back to the default: 5;40 on 25 rows gives 5 to 24 while
  // SCROLL_BOT is 24.
  if (bot > PAGEROWS) bot = SCROLL_BOT;
  // A region needs at least two rows; otherwise the old one stays and the cursor does not go home.
  if (!(bot > top)) return Done();
  if (!Room(l, 1)) return -1;
  p->scroll_top = static_cast<uint16_t>(top);
  p->scroll_bot = static_cast<uint16_t>(bot);
  p->row = 1;
  p->col = 1;
  Add(l, 1, 1, 1);
  return Done();
}

int a_sgr(page_type* p, char*, update_list*) {
  const parse_state& s = PS();
  if (s.private_marker == '?') return Done();
  // With the '>' marker the same codes act on the alternate attribute and color.
  const bool alt = s.private_marker == '>';
  unsigned char& attr = alt ? p->alt_attr : p->attr;
  unsigned char& color = alt ? p->alt_color : p->color;
  const int n = s.nparams ? Params() : 1;
  for (int i = 0; i < n; ++i) {
    const int v = s.nparams ? s.params[i] : 0;
    switch (v) {
      // Keeps the mode bits, which a_db_p sets, and clears the rest of the attribute.
      case 0: attr &= ANSI_MODE_MASK; color = 0xFF; break;
      case 1: attr |= ANSI_BOLD; break;
      case 2: attr |= ANSI_FAINT; break;
      case 4: attr |= ANSI_UNDERLINE; break;
      case 5: attr |= ANSI_BLINK; break;
      case 7: attr |= ANSI_REVERSE; break;
      case 22: attr &= static_cast<unsigned char>(~(ANSI_BOLD | ANSI_FAINT)); break;
      case 24: attr &= static_cast<unsigned char>(~ANSI_UNDERLINE); break;
      case 25: attr &= static_cast<unsigned char>(~ANSI_BLINK); break;
      case 27: attr &= static_cast<unsigned char>(~ANSI_REVERSE); break;
      default:
        // The low half of color is the foreground, the high half the background: from 0xFF, 31
        // gives 0xF1 and then 44 gives 0x41.
        if (v >= 30 && v <= 37) color = static_cast<unsigned char>((color & 0xF0) | (v - 30));
        else if (v >= 40 && v <= 47) color = static_cast<unsigned char>((color & 0x0F) | ((v - 40) << 4));
        break;
    }
  }
  return Done();
}

int a_db_p(page_type* p, char*, update_list*) {
  const parse_state& s = PS();
  if (s.private_marker != '>') return Done();
  const int n = s.nparams ? Params() : 1;
  for (int i = 0; i < n; ++i) {
    const int v = s.nparams ? s.params[i] : 0;
    // Values other than 1 to 4 and 6 count as 0. Each parameter replaces the mode, so the last one
    // wins; mode 3 is stored as 0x60.
    const int mode = (v >= 1 && v <= 4) || v == 6 ? v : 0;
    p->attr = static_cast<unsigned char>((p->attr & ~ANSI_MODE_MASK) | (mode << 5));
  }
  return Done();
}

// Reads only the first parameter. Mode 7 means wrap_mode with the '?' marker and mode_7 without
// one; other markers and numbers change nothing.
int SetMode(page_type* p, uint16_t on) {
  const parse_state& s = PS();
  const int v = s.nparams ? s.params[0] : 0;
  if (s.private_marker == '?') {
    if (v == 7) p->wrap_mode = on;
  } else if (s.private_marker == 0) {
    if (v == 7) p->mode_7 = on;
    if (v == 16) p->mode_16 = on;
  }
  return Done();
}

int a_sm(page_type* p, char*, update_list*) { return SetMode(p, 1); }
int a_rm(page_type* p, char*, update_list*) { return SetMode(p, 0); }

int a_el(page_type* p, char*, update_list* l) {
  const int v = Count(0);
  if (v < 0 || v > 2) return Done();
  if (!Room(l, 1)) return -1;
  update_entry& open = Open(l);
  if (v == 0) {
    BlankCells(Cell(p, p->row, p->col), PAGECOLS - p->col + 1);
    // Widens the open entry so that text and erasure share it: two characters from column 1 make 1
    // to 3, and the erase makes that 1 to 81 on 80 columns.
    open.to_col = static_cast<uint16_t>(END_OF_ROW);
  } else if (v == 1) {
    BlankCells(Cell(p, p->row, 1), p->col);
    open.from_col = 1;
  } else {
    BlankRow(p, p->row);
    open = {p->row, 1, static_cast<uint16_t>(END_OF_ROW)};
  }
  AddCursor(p, l);
  return Done();
}

int a_ed(page_type* p, char*, update_list* l) {
  const int v = Count(0);
  if (v == 0) {
    // The rows below plus the cursor entry; the cursor's own row uses the open entry. From row 20
    // of 25 that is 5 + 1 = 6.
    if (!Room(l, PAGEROWS - p->row + 1)) return -1;
    BlankCells(Cell(p, p->row, p->col), PAGECOLS - p->col + 1);
    for (int r = p->row + 1; r <= PAGEROWS; ++r) BlankRow(p, r);
    Open(l).to_col = static_cast<uint16_t>(END_OF_ROW);
    for (int r = p->row + 1; r <= PAGEROWS; ++r) Add(l, r, 1, END_OF_ROW);
    AddCursor(p, l);
  } else if (v == 1) {
    if (!Room(l, (p->row > 2 ? p->row - 2 : 0) + 1)) return -1;
    for (int r = 1; r < p->row; ++r) BlankRow(p, r);
    BlankCells(Cell(p, p->row, 1), p->col);
    Open(l) = {1, 1, static_cast<uint16_t>(END_OF_ROW)};
    for (int r = 2; r < p->row; ++r) Add(l, r, 1, END_OF_ROW);
    Add(l, p->row, 1, p->col);
  } else if (v == 2) {
    // One entry for each row and one for the cursor, which stays where it is.
    if (!Room(l, PAGEROWS + 1)) return -1;
    for (int r = 1; r <= PAGEROWS; ++r) BlankRow(p, r);
    for (int r = 1; r <= PAGEROWS; ++r) Add(l, r, 1, END_OF_ROW);
    AddCursor(p, l);
  }
  return Done();
}

// Insert (right) or delete (left) characters at the cursor.
int ShiftChars(page_type* p, update_list* l, bool insert) {
  if (!Room(l, 2)) return -1;
  int n = Count(1);
  if (n < 1) n = 1;
  const int left = PAGECOLS - p->col + 1;
  if (n > left) n = left;
  char_type* at = Cell(p, p->row, p->col);
  if (insert) {
    // The ranges overlap, hence memmove. Inserting 2 at column 78 of 80 moves one cell from 78 to
    // 80 and blanks 78 and 79; what is pushed past the last column is lost.
    std::memmove(at + n, at, sizeof(char_type) * (left - n));
    BlankCells(at, n);
  } else {
    std::memmove(at, at + n, sizeof(char_type) * (left - n));
    BlankCells(at + left - n, n);
  }
  Add(l, p->row, p->col, PAGECOLS + 1);
  AddCursor(p, l);
  return Done();
}

int a_ich(page_type* p, char*, update_list* l) { return ShiftChars(p, l, true); }
int a_dch(page_type* p, char*, update_list* l) { return ShiftChars(p, l, false); }

// Insert (down) or delete (up) lines at the cursor row.
int ShiftLines(page_type* p, update_list* l, bool insert) {
  // Outside the scroll region the sequence is consumed without effect. Inside it, only the rows
  // from the cursor to scroll_bot move.
  if (p->row < p->scroll_top || p->row > p->scroll_bot) return Done();
  if (!Room(l, p->scroll_bot - p->row + 1 + 2)) return -1;
  int n = Count(1);
  if (n < 1) n = 1;
  if (n > p->scroll_bot - p->row + 1) n = p->scroll_bot - p->row + 1;
  // Inserting lines is a scroll down from the cursor row, deleting them a scroll up.
  Scroll(p, l, n, !insert, p->row);
  p->col = 1;
  PS().wrap_pending = 0;
  Add(l, p->row, 1, 1);
  return Done();
}

int a_il(page_type* p, char*, update_list* l) { return ShiftLines(p, l, true); }
int a_dl(page_type* p, char*, update_list* l) { return ShiftLines(p, l, false); }

// Scrolls from the cursor row, as ShiftLines does, but leaves the cursor's column alone. Scroll
// itself limits a count that is too large.
int ScrollLines(page_type* p, update_list* l, bool up) {
  if (p->row < p->scroll_top || p->row > p->scroll_bot) return Done();
  if (!Room(l, p->scroll_bot - p->row + 1 + 2)) return -1;
  int n = Count(1);
  if (n < 1) n = 1;
  Scroll(p, l, n, up, p->row);
  AddCursor(p, l);
  return Done();
}

int a_su(page_type* p, char*, update_list* l) { return ScrollLines(p, l, true); }
int a_sd(page_type* p, char*, update_list* l) { return ScrollLines(p, l, false); }

int a_reset(page_type* p, char* t, update_list* l) {
  const int r = qa_reset(p, t, l);
  PS().state = 0;
  // qa_reset starts the list over, so rows listed by earlier scrolls are gone and the next scroll
  // must list its own.
  PS().scrolled = 0;
  return r < 0 ? r : 1;
}

// Indexed by state and by the byte's low seven bits. State 0 is text, 1 follows ESC, 2 follows ESC
// [, and 3 and 4 await the set for g0 and g1.
struct Table {
  Action at[5][128];
  Table() {
    // Bytes not assigned below keep a_nop, which consumes them and returns to state 0, so an
    // unknown sequence ends at its first unassigned byte.
    for (auto& row : at)
      for (Action& a : row) a = a_nop;
    Action* g = at[0];
    g[0x08] = a_cub;
    g[0x09] = a_tab;
    g[0x0A] = a_lf;
    g[0x0D] = a_cret;
    g[0x0E] = a_so;
    g[0x0F] = a_si;
    g[0x1B] = a_esc;
    for (int b = 0x20; b <= 0x7E; ++b) g[b] = a_pch;
    Action* e = at[1];
    e[0x1B] = a_esc;
    e[int('(')] = a_stG0;
    e[int(')')] = a_stG1;
    e[int('7')] = a_decsc;
    e[int('8')] = a_decrc;
    e[int('D')] = a_lf;
    e[int('E')] = a_nel;
    e[int('M')] = a_ri;
    e[int('[')] = a_csi;
    e[int('c')] = a_reset;
    Action* c = at[2];
    c[0x1B] = a_esc;
    for (int b = '0'; b <= '9'; ++b) c[b] = a_param;
    c[int(';')] = a_chparm;
    c[int('=')] = c[int('>')] = c[int('?')] = a_spesc;
    c[int('@')] = a_ich;
    c[int('A')] = a_cuu;
    c[int('B')] = a_cud;
    c[int('C')] = a_cuf;
    c[int('D')] = a_cub;
    c[int('H')] = c[int('f')] = a_poscur;
    c[int('J')] = a_ed;
    c[int('K')] = a_el;
    c[int('L')] = a_il;
    c[int('M')] = a_dl;
    c[int('P')] = a_dch;
    c[int('S')] = a_su;
    c[int('T')] = a_sd;
    c[int('Z')] = a_db_p;
    c[int('h')] = a_sm;
    c[int('l')] = a_rm;
    c[int('m')] = a_sgr;
    c[int('p')] = a_reset;
    c[int('r')] = a_decstbm;
    at[3][0x1B] = at[4][0x1B] = a_esc;
    for (int b = 0x30; b <= 0x7E; ++b) {
      at[3][b] = a_dG0;
      at[4][b] = a_dG1;
    }
  }
};

// Built once on first use; C++ makes that initialization safe between threads, and the table is
// const afterwards.
const Table& Actions() {
  static const Table table;
  return table;
}

}  // namespace

int qa_reset(page_type* p, char*, update_list* l) {
  const int cells = PAGEROWS * PAGECOLS;
  for (int i = 0; i < cells; ++i) p->cells[i] = null_char;
  p->row = p->col = 1;
  p->attr = 0;
  p->color = 0xFF;
  p->alt_color = 0xFF;
  p->alt_attr = 0;
  p->shift = 0;
  p->wrap_mode = 0;
  p->saved.row = p->saved.col = 1;
  p->saved.attr = 0;
  p->saved.color = 0xFF;
  p->saved.alt_color = 0xFF;
  p->saved.alt_attr = 0;
  p->saved.shift = 0;
  p->saved.wrap_mode = 0;
  p->scroll_top = 1;
  p->scroll_bot = static_cast<uint16_t>(SCROLL_BOT);
  // parse_ptr is null when this is called directly and not from a running decode.
  if (parse_ptr) parse_ptr->wrap_pending = 0;
  l->last = 0;
  // With 25 rows this needs a list of at least 27 entries: entry 0, the rows and the cursor. The
  // page has been reset by the time -1 is returned.
  if (!Room(l, PAGEROWS + 1)) return -1;
  for (int r = 1; r <= PAGEROWS; ++r) Add(l, r, 1, PAGECOLS + 1);
  AddCursor(p, l);
  return 0;
}

int qa_decode(page_type* page, char* text, int len, update_list* list) {
  if (!page || !text || !list || len <= 0 || list->max < 1) return 0;
  parse_state state{};
  // Kept and put back at the end, so the pointer never outlives the local state it names.
  parse_state* const outer = parse_ptr;
  parse_ptr = &state;
  // Counts the bytes not yet covered by a finished action. It moves only when the state is back to
  // 0, so len - rest never ends inside a sequence.
  state.rest = len;
  list->last = 0;
  // The open entry for text written before the cursor moves; it takes one place, which is why max
  // must be at least 1.
  qa_entries(list)[0] = {page->row, page->col, page->col};
  const Table& table = Actions();
  int at = 0;
  // -2 means that the loop did not end on a full list.
  int result = -2;
  while (at < len) {
    state.avail = len - at;
    // Only the low seven bits choose the action: 0x8D acts as a carriage return.
    const unsigned char b = static_cast<unsigned char>(text[at]) & 0x7F;
    const int n = table.at[state.state][b](page, text + at, list);
    if (n == -1) {
      result = len - state.rest;
      if (result == 0) {
        std::fputs("qa_decode: Update list too small!\n", stderr);
        std::fputs("           Please recompile with a larger size list\n", stderr);
        // If even the first action finds no room, all the text is reported as consumed; a result
        // of 0 could keep a caller repeating the same call.
        result = len;
      }
      break;
    }
    if (n == 0) break;
    at += n;
    if (state.state == 0) {
      state.rest = len - at;
      state.nparams = 0;
      state.params[0] = 0;
      state.private_marker = 0;
    }
  }
  // An unfinished sequence at the end is not counted: for A, B, ESC, [ and 3 the result is 2,
  // which leaves three bytes to pass again with what follows.
  if (result == -2) result = len - state.rest;
  parse_ptr = outer;
  return result;
}
