// The ANSI page encoder, and the helpers that parse one control sequence and
// build control sequences as text.
#include <cstdio>
#include <cstring>

#include "msg/AnsiPage.h"
#include "msg/AnsiPage_int.h"

using namespace ansi_int;

namespace {

// Rendition texts by the low five rendition bits: 0, then ;1 bold, ;2 faint,
// ;4 underline, ;5 blink and ;7 reverse for the bits that are set.
struct AttrMap {
  // The longest text, with the five bits set, is 0;1;2;4;5;7, which is 11 characters and with its
  // NUL fills the 12 bytes exactly.
  char text[32][12];
  AttrMap() {
    for (int a = 0; a < 32; ++a) {
      char* t = text[a];
      int n = 0;
      t[n++] = '0';
      const struct { unsigned char bit; char digit; } order[] = {
          {ANSI_BOLD, '1'}, {ANSI_FAINT, '2'}, {ANSI_UNDERLINE, '4'}, {ANSI_BLINK, '5'},
          {ANSI_REVERSE, '7'}};
      for (const auto& o : order) {
        if (a & o.bit) {
          t[n++] = ';';
          t[n++] = o.digit;
        }
      }
      t[n] = '\0';
    }
  }
};
const AttrMap kAttrMap;

const char* const kForeground[8] = {";30", ";31", ";32", ";33", ";34", ";35", ";36", ";37"};
const char* const kBackground[8] = {";40", ";41", ";42", ";43", ";44", ";45", ";46", ";47"};
// Display modes 0 to 6; 0 and 5 both clear the mode in the decoder.
const char* const kDoubleSeq[7] = {"\033[>5Z", "\033[>1Z", "\033[>2Z", "\033[>3Z",
                                   "\033[>4Z", "\033[>5Z", "\033[>6Z"};
const char kPrologue[] = "\033[?25l\033[?7h\033[m";
const char kLastRow[] = "\033[?7l";
const char kEraseLine[] = "\033[2K";
const char kModeOff[] = "\033[>5Z";
const char kTrailer[] = "\033[>0m";
// What must stay free for the end of any text: a display-mode reset, the
// trailer and the NUL.
constexpr unsigned kReserve = (sizeof kModeOff - 1) + (sizeof kTrailer - 1) + 1;

inline bool Printable(unsigned char c) { return c >= 0x20 && c < 0x7F; }

// Output state: what the text written so far has set up in a decoder.
struct OutState {
  unsigned char invoked = 0;  // none yet
  unsigned char g0 = 0, g1 = 0;
  unsigned char attr = 0, color = 0xFF;
  unsigned char altAttr = 0, altColor = 0xFF;
  bool modeOn = false;
};

// Appends without checking for room, so the caller must have tested the size first. Put leaves out
// the NUL; Finish adds it.
struct Writer {
  char* buf;
  unsigned pos = 0;
  void Put(const char* s) { pos += static_cast<unsigned>(_ansi_addstr(buf + pos, s)); }
  void Put(const char* s, unsigned n) {
    std::memcpy(buf + pos, s, n);
    pos += n;
  }
  void Byte(char c) { buf[pos++] = c; }
};

// Colour texts of a colour byte; a nibble that is not 0 to 7 is the default.
void PutColours(Writer& w, unsigned char color) {
  const unsigned fg = color & 0x0F, bg = color >> 4;
  if (fg < 8) w.Put(kForeground[fg]);
  if (bg < 8) w.Put(kBackground[bg]);
}

// Needs at most kReserve bytes, 5 + 5 + 1 = 11, which the encoder keeps free before it accepts a
// cell.
void Finish(Writer& w, bool modeOn) {
  if (modeOn) w.Put(kModeOff);
  w.Put(kTrailer);
  w.buf[w.pos] = '\0';
}

}  // namespace

// Writes a fixed 8 bytes and no NUL, so row 5, column 12 becomes ESC[05;12H. The clamp to 80 keeps
// both numbers within two digits.
int _ansi_wrpos(char* out, unsigned row, unsigned col) {
  if (row > 80) row = 80;
  if (col > 80) col = 80;
  out[0] = '\033';
  out[1] = '[';
  out[2] = static_cast<char>('0' + row / 10);
  out[3] = static_cast<char>('0' + row % 10);
  out[4] = ';';
  out[5] = static_cast<char>('0' + col / 10);
  out[6] = static_cast<char>('0' + col % 10);
  out[7] = 'H';
  return 8;
}

int _ansi_addstr(char* dst, const char* src) {
  const size_t n = std::strlen(src);
  std::memcpy(dst, src, n);
  return static_cast<int>(n);
}

// Encodes the listed column ranges into buf. Returns 0 when the list is done, 1 when the text
// filled up first, with encode_from set to the entry to resume at, and -1 when maxstrlen is below
// 74. The text is NUL-terminated, and len does not count the NUL.
int qa_encode(page_type* page, char* buf, unsigned maxstrlen, int* len, int with_alt,
              update_list* list) {
  if (maxstrlen < 74) {
    std::fprintf(stderr, "encode_ansi: maxstrlen %ld not long enough \n", static_cast<long>(maxstrlen));
    if (buf && maxstrlen > 0) buf[0] = '\0';
    if (len) *len = 0;
    return -1;
  }
  Writer w{buf};
  w.Put(kPrologue);
  // The invoked set starts as 0, so the first cell with a nonzero set brings out a shift even when
  // G0 already holds that set.
  OutState st;
  st.g0 = page->g0;
  st.g1 = page->g1;
  if (page->g0) {
    w.Put("\033(");
    w.Byte(static_cast<char>(page->g0));
  }
  if (page->g1) {
    w.Put("\033)");
    w.Byte(static_cast<char>(page->g1));
  }
  const int rows = PAGEROWS, cols = PAGECOLS, endOfRow = END_OF_ROW;
  update_entry* entries = qa_entries(list);
  int e = page->encode_from < 0 ? 0 : page->encode_from;
  // last is the index of the final entry, not a count, hence the inclusive test.
  for (; e <= list->last && e < list->max; ++e) {
    const update_entry entry = entries[e];
    if (entry.row < 1 || entry.row > rows) continue;
    const int from = entry.from_col < 1 ? 1 : entry.from_col;
    const int to = entry.to_col > endOfRow ? endOfRow : entry.to_col;
    if (entry.row == rows) {
      // Wraparound goes off before the last row, so that a character in its last column does not
      // scroll the screen.
      if (w.pos + (sizeof kLastRow - 1) + kReserve > maxstrlen) break;
      w.Put(kLastRow);
    }
    // to is one past the last column to write, so a full row of 80 columns runs from 1 to 81.
    const bool fullRow = from == 1 && to == endOfRow;
    bool positionDue = true;
    bool firstInRow = true;
    // An open run of plain blanks in a full row: its length and what to go
    // back to when it is dropped.
    int run = 0;
    unsigned runPos = 0;
    OutState runState;
    bool runAtFirst = false;
    bool full = false;
    // Rewinds the output and the decoder state together to just before the run. If they parted,
    // later cells would be compared with attributes or sets whose sequences had been cut away.
    auto dropRun = [&] {
      w.pos = runPos;
      st = runState;
      positionDue = true;
      if (runAtFirst) firstInRow = true;
      run = 0;
    };
    for (int col = from; col < to && col <= cols; ++col) {
      const char_type& cell = page->cells[static_cast<long>(entry.row - 1) * cols + (col - 1)];
      const bool plain = cell.ch == ' ' && cell.attr == 0 && (cell.color == 0xFF || (cell.color & 0xF0) == 0);
      if (fullRow && run > 0 && !plain) {
        // A long run costs more than the 8-byte position that replaces it. With 15 blanks in
        // columns 20 to 34 and an X in 35, the 15 bytes go and a position for column 35 is written
        // instead.
        if (run >= 11) dropRun();
        run = 0;
      }
      // An empty cell writes nothing, so the cursor stays behind and the next written cell needs a
      // position of its own.
      if (cell.ch == 0) {
        positionDue = true;
        continue;
      }
      if (fullRow && plain && run++ == 0) {
        // Taken before the first blank is written, because that blank may itself bring out a
        // position, a shift or an attribute change that must go with the run.
        runPos = w.pos;
        runState = st;
        runAtFirst = firstInRow;
      }
      // The cell's texts, built aside so that nothing is begun that would
      // not fit with the end of the text.
      char t[128];
      // The largest cell takes 71 bytes: 20 for positions and erase, 4 for the set, 25 for
      // rendition and mode, 21 for the alternate rendition and 1 for the character.
      Writer c{t};
      OutState next = st;
      if (fullRow && firstInRow) {
        c.pos += static_cast<unsigned>(_ansi_wrpos(t + c.pos, entry.row, 1));
        c.Put(kEraseLine);
        positionDue = true;
      }
      if (positionDue) c.pos += static_cast<unsigned>(_ansi_wrpos(t + c.pos, entry.row, col));
      // A set byte that is not printable counts as B, so no shift is due while B is invoked.
      if (cell.set != next.invoked && !(next.invoked == 'B' && !Printable(cell.set))) {
        const unsigned char set = Printable(cell.set) ? cell.set : 'B';
        // A set already in G0 or G1 costs one shift byte. Otherwise G1 is redesignated while G0 is
        // in use, which keeps G0 one byte away: with B in G0, a cell in set 0 gives ESC ) 0 SO,
        // and the return to B just SI.
        if (set == next.g0) {
          c.Byte('\017');
        } else if (set == next.g1) {
          c.Byte('\016');
        } else if (next.g0 != 0) {
          c.Put("\033)");
          c.Byte(static_cast<char>(set));
          c.Byte('\016');
          next.g1 = set;
        } else {
          c.Put("\033(");
          c.Byte(static_cast<char>(set));
          c.Byte('\017');
          next.g0 = set;
        }
        next.invoked = set;
      }
      if (cell.attr != next.attr || cell.color != next.color) {
        c.Put("\033[");
        // The text begins with 0, which clears the earlier rendition, so the colours must be
        // written again even if only the attribute changed. Bold with colour 0x41 gives
        // ESC[0;1;31;44m.
        c.Put(kAttrMap.text[cell.attr & 0x1F]);
        PutColours(c, cell.color);
        c.Byte('m');
        next.attr = cell.attr;
        next.color = cell.color;
        // The top three attribute bits hold the display mode, which the rendition sequence does
        // not carry.
        const unsigned mode = cell.attr >> 5;
        if (mode != 0) {
          if (mode <= 6) c.Put(kDoubleSeq[mode]);
          next.modeOn = true;
        } else if (next.modeOn) {
          c.Put(kModeOff);
          next.modeOn = false;
        }
      }
      if (with_alt && (cell.alt_attr != next.altAttr || cell.alt_color != next.altColor)) {
        c.Put("\033[>");
        // The table has 32 texts, so a larger value must not index it.
        if (cell.alt_attr > 31) {
          std::fprintf(stderr, "bad attr 0x%x at pos %ld\n", cell.alt_attr,
                       static_cast<long>(entry.row - 1) * cols + (col - 1));
          c.Byte('0');
        } else {
          c.Put(kAttrMap.text[cell.alt_attr]);
        }
        PutColours(c, cell.alt_color);
        c.Byte('m');
        next.altAttr = cell.alt_attr;
        next.altColor = cell.alt_color;
      }
      c.Byte(static_cast<char>(cell.ch));
      const unsigned need = fullRow && firstInRow ? 43 : 38;
      // The cell and its new state are taken over together or not at all. A refused cell leaves
      // the text and st as they were, with room for Finish.
      if (maxstrlen - w.pos <= need || w.pos + c.pos + kReserve > maxstrlen) {
        full = true;
        break;
      }
      w.Put(t, c.pos);
      st = next;
      firstInRow = false;
      positionDue = false;
    }
    if (full) {
      Finish(w, st.modeOn || (run > 0 && runState.modeOn));
      // Resuming works by whole entries: the next call writes this row again from its first
      // column, including the part already in this text.
      page->encode_from = static_cast<int16_t>(e);
      if (len) *len = static_cast<int>(w.pos);
      return 1;
    }
    // Trailing blanks need no position after them, as the next row sets its own. With text in
    // columns 1 to 20 of 80, the other 60 blanks are dropped, because the erase at the start of
    // the row has cleared them.
    if (fullRow && run >= 12) dropRun();
  }
  if (e <= list->last && e < list->max) {
    // Stopped before a last-row entry that would not fit.
    Finish(w, st.modeOn);
    page->encode_from = static_cast<int16_t>(e);
    if (len) *len = static_cast<int>(w.pos);
    return 1;
  }
  Finish(w, st.modeOn);
  if (len) *len = static_cast<int>(w.pos);
  return 0;
}

// --- control sequences as records and texts

namespace {

// One record per thread: the next successful or cut-off parse overwrites what an earlier esc_parse
// returned.
thread_local esc_seq g_seq;
constexpr size_t kTextSize = 256;

// Each text builder has its own buffer per thread, so results of different builders can be used
// together, but a second call of the same one overwrites the first result.
char* Storage(int which) {
  thread_local char texts[5][kTextSize];
  return texts[which];
}

const char* Build(int which, const esc_seq* seq, bool resetFirst) {
  char* out = Storage(which);
  if (!seq) {
    std::snprintf(out, kTextSize, "ansi_esc_str: NULL");
    return out;
  }
  size_t n = static_cast<size_t>(std::snprintf(out, kTextSize, "\033["));
  // Sixteen parameters of at most 11 characters with separators, plus the introducer, a leading 0
  // and the final byte, stay under 200 bytes and fit the buffer.
  const int count = seq->count < 0 ? 0 : (seq->count > 16 ? 16 : seq->count);
  bool first = true;
  // With the reset asked for, 1;31 becomes ESC[0;1;31m. A list that already starts with 0 is left
  // alone.
  if (resetFirst && seq->final == 'm' && count > 0 && seq->param[0] != 0) {
    n += static_cast<size_t>(std::snprintf(out + n, kTextSize - n, "0"));
    first = false;
  }
  for (int i = 0; i < count && n < kTextSize; ++i) {
    n += static_cast<size_t>(std::snprintf(out + n, kTextSize - n, first ? "%d" : ";%d", seq->param[i]));
    first = false;
  }
  if (n + 1 < kTextSize) {
    out[n++] = seq->final;
    out[n] = '\0';
  }
  return out;
}

}  // namespace

// Moves *p past the sequence on success and leaves it in place when null is returned. An omitted
// parameter is stored as 0, so ESC[H has count 1 and ESC[5;H has 5 and 0.
esc_seq* esc_parse(char** p) {
  if (!p || !*p || (*p)[0] != '\033' || (*p)[1] != '[') return nullptr;
  esc_seq& s = g_seq;
  std::memset(&s, 0, sizeof s);
  char* q = *p + 2;
  for (;;) {
    bool negative = false;
    if (*q == '+' || *q == '-') {
      negative = *q == '-';
      ++q;
    }
    long long v = 0;
    while (*q >= '0' && *q <= '9') {
      // Digits stop adding once the limit is reached, so a long number cannot overflow v; it is
      // still read to its end and then capped.
      if (v < 0x7FFFFFFF) v = v * 10 + (*q - '0');
      ++q;
    }
    if (v > 0x7FFFFFFF) v = 0x7FFFFFFF;
    // Parameters after the sixteenth are read past but not stored.
    if (s.count < 16) s.param[s.count++] = static_cast<int32_t>(negative ? -v : v);
    if (*q != ';') break;
    ++q;
  }
  // A sequence cut off by the end of the text is no sequence.
  if (*q == '\0') return nullptr;
  s.final = *q++;
  *p = q;
  return &s;
}

const char* ansi_esc_str(const esc_seq* seq) { return Build(0, seq, false); }
const char* ansi_xesc_str(const esc_seq* seq) { return Build(1, seq, true); }

const char* ansi_mvcur_str(int row, int col) {
  char* out = Storage(2);
  std::snprintf(out, kTextSize, "\033[%d;%dH", row, col);
  return out;
}

const char* ansi_attrib_str(int a) {
  char* out = Storage(3);
  std::snprintf(out, kTextSize, "\033[%dm", a);
  return out;
}

const char* ansi_xattrib_str(int a) {
  char* out = Storage(4);
  std::snprintf(out, kTextSize, "\033[0;%dm", a);
  return out;
}
