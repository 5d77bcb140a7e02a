// ANSI pages: a page image kept up to date from ANSI text (the decoder), the
// page written back as compact ANSI text (the encoder), small helpers that
// parse and build control sequences, and the page size of message pages.
//
// The decoder and encoder are plain functions over caller-owned storage: the
// page's cells and the update list are fixed buffers, nothing is allocated.
#ifndef QUOR3J_MSG_ANSIPAGE_H
#define QUOR3J_MSG_ANSIPAGE_H

#include <cstdint>

class MoxMsg;

// One character cell.
struct char_type {
  unsigned char ch;         // the byte as received; 0: never written (empty)
  unsigned char set;        // designator of the character set, e.g. 'B'
  unsigned char attr;       // rendition bits, display mode in bits 5 to 7
  unsigned char alt_attr;   // second rendition
  unsigned char color;      // foreground low nibble, background high; 0xF default
  unsigned char alt_color;  // second colours
};

// Rendition bits of attr and alt_attr.
enum : unsigned char {
  ANSI_BLINK = 0x01,
  ANSI_REVERSE = 0x02,
  ANSI_FAINT = 0x04,
  ANSI_UNDERLINE = 0x08,
  ANSI_BOLD = 0x10,
  ANSI_MODE_MASK = 0xE0,
};

// The blank that every erase, insert and scroll writes.
extern const char_type null_char;

// What ESC 7 saves and ESC 8 restores: the page fields from row to mode_16.
struct page_saved {
  uint16_t row, col;
  unsigned char attr, color, alt_color, alt_attr;
  unsigned char shift, g0, g1, spare;
  uint16_t wrap_mode, mode_7, mode_16;
};

struct page_type {
  char_type* cells;  // rows x columns, row-major, row 1 column 1 first
  uint16_t row, col;  // cursor, 1-based
  unsigned char attr, color, alt_color, alt_attr;
  unsigned char shift;  // 0: G0 invoked (SI), 1: G1 invoked (SO)
  unsigned char g0, g1, spare;
  uint16_t wrap_mode;  // autowrap on (1) or off (0)
  uint16_t mode_7, mode_16;
  page_saved saved;
  uint16_t scroll_top, scroll_bot;  // scroll region, 1-based, inclusive
  int16_t encode_from;              // first entry the encoder works on; -1 means 0
};

// The update list: capacity, index of the last entry, then `max` entries.
// Entry {row, from_col, to_col}: the cells of row from from_col up to but not
// including to_col changed; to_col END_OF_ROW means to the end of the row.
struct update_entry {
  uint16_t row, from_col, to_col;
};
struct update_list {
  uint16_t max;
  uint16_t last;
};
// The entries that follow the list header in the caller's storage.
inline update_entry* qa_entries(update_list* list) {
  return reinterpret_cast<update_entry*>(list + 1);
}
// Bytes of storage for a list of n entries.
inline unsigned qa_list_bytes(unsigned n) {
  return static_cast<unsigned>(sizeof(update_list) + n * sizeof(update_entry));
}

// --- decoder
// Applies text to the page; returns the bytes consumed by completed actions
// (a sequence cut off by the end of the text is not consumed).
int qa_decode(page_type* page, char* text, int len, update_list* list);
int qa_reset(page_type* page, char* text, update_list* list);
// Page geometry of the decoder and encoder: rows and columns 1 to 80,
// END_OF_ROW always columns + 1, SCROLL_BOT within the rows. A setter given
// any other value leaves the geometry as it is; each returns the value in force.
int qa_page_rows();
int qa_page_columns();
int qa_end_of_row();
int qa_scroll_bot();
int qa_set_rows(int rows);
int qa_set_columns(int columns);
int qa_set_end_of_row(int endOfRow);
int qa_set_scroll_bot(int scrollBot);

// --- encoder
// Writes the regions named by the list (from page->encode_from) as ANSI text
// of at most maxstrlen bytes with its NUL; 0 all written, 1 the buffer filled
// up (encode_from names the entry to resume with), -1 maxstrlen below 74.
int qa_encode(page_type* page, char* buf, unsigned maxstrlen, int* len, int with_alt,
              update_list* list);
int _ansi_wrpos(char* out, unsigned row, unsigned col);
int _ansi_addstr(char* dst, const char* src);

// One parsed control sequence ESC [ p1 ; p2 ... final.
struct esc_seq {
  int32_t count;
  int32_t param[16];
  char final;
};
// Parses the control sequence at *p (stopping at the text's NUL); null when
// there is none, *p then unchanged. The record is per thread.
esc_seq* esc_parse(char** p);
// Text builders; each returns storage of its own (per thread) that the next
// call of the same function overwrites.
const char* ansi_esc_str(const esc_seq* seq);
const char* ansi_xesc_str(const esc_seq* seq);
const char* ansi_mvcur_str(int row, int col);
const char* ansi_attrib_str(int a);
const char* ansi_xattrib_str(int a);

// --- pages in messages
void setPageRows(int rows);
int getPageRows();
void setPageCols(int cols);
int getPageCols();
void setCharTypSize();
unsigned long getCharTypSize();
// Fragments of page text as tables (two entries per fragment: its text, then
// the attributes of its characters); count gives the tables' capacity in and
// the number of entries out. The caller owns the copies (free with delete[]).
int createPageTable(MoxMsg* msg, char* text, char** texts, short* rows, short* cols, short* lens,
                    int& count);
int parse_ansi_esc(char** p, int* row, int* col, int* attr);

#endif  // QUOR3J_MSG_ANSIPAGE_H
