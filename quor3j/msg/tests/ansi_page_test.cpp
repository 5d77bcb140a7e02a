/*
 * Exercises the ANSI page decoder, the encoder and the message functions built on them, comparing
 * cells, cursor and exact output bytes. Page drives qa_decode and qa_encode directly: it owns the
 * cells and an update list, which decoding fills with changed column ranges and encoding reads as
 * its work order. MsgPage takes the same page type through MoxMsg, whose page size has settings of
 * its own. Both geometries are process-wide, so building a Page resets the decoder's for every
 * page alive, and a test that changes a size has to put it back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "msg/AnsiPage.h"
#include "msg/MoxMsg.h"

// The operators stand at global scope beside the type, so that argument-dependent lookup finds
// them from inside the gtest templates and a failed comparison prints the entry's numbers.
inline bool operator==(const update_entry& a, const update_entry& b) {
  return a.row == b.row && a.from_col == b.from_col && a.to_col == b.to_col;
}
inline std::ostream& operator<<(std::ostream& os, const update_entry& e) {
  return os << "{" << e.row << "," << e.from_col << "," << e.to_col << "}";
}

namespace {

// A page of the given size with its own cells and update list.
struct Page {
  // The qa_set calls take no page: they set the geometry for the whole process. A second Page of
  // another size therefore changes the rules for the first, so finish with one before building the
  // other.
  explicit Page(int rows = 25, int cols = 80, unsigned listEntries = 256)
      : rows(rows), cols(cols), cells(static_cast<size_t>(rows) * cols), listBytes(qa_list_bytes(listEntries)) {
    qa_set_columns(cols);
    qa_set_rows(rows);
    // Set after the columns, because a change of columns moves the end of row with it. The value
    // is exclusive: 81 for 80 columns.
    qa_set_end_of_row(cols + 1);
    qa_set_scroll_bot(rows - 1);
    std::memset(&page, 0, sizeof page);
    page.cells = cells.data();
    list = reinterpret_cast<update_list*>(listBytes.data());
    list->max = static_cast<uint16_t>(listEntries);
    // last is the index of the last entry, not a count, so 0 means one entry is present.
    list->last = 0;
    page.row = page.col = 1;
    // The low nibble is the foreground and the high nibble the background; F in either means the
    // default colour.
    page.color = page.alt_color = 0xFF;
    page.g0 = page.g1 = 'B';
    page.scroll_top = 1;
    // The bottom row stays outside the scroll region, so on 25 rows the region is 1 to 24.
    page.scroll_bot = static_cast<uint16_t>(rows - 1);
    for (char_type& c : cells) c = null_char;
  }
  // Makes one decoder call on a writable copy and returns the bytes consumed, which is less than
  // the length when the text ends inside a sequence.
  int Decode(const std::string& text) {
    std::string copy = text;
    return qa_decode(&page, copy.data(), static_cast<int>(copy.size()), list);
  }
  // Applies all of the text, emptying the list between runs.
  void DecodeAll(std::string text) {
    char* p = text.data();
    int left = static_cast<int>(text.size());
    while (left > 0) {
      const int used = qa_decode(&page, p, left, list);
      // An unfinished sequence at the end consumes 0 bytes; without this exit the loop would
      // submit it for ever.
      if (used <= 0) break;
      p += used;
      left -= used;
    }
  }
  // Rows and columns count from 1, as in the sequences: on 80 columns, At(3, 7) is cell 2 * 80 + 6
  // = 166.
  char_type& At(int r, int c) { return cells[static_cast<size_t>(r - 1) * cols + (c - 1)]; }
  // A cell whose character is 0 shows as a dot, so it can be told from a written blank.
  std::string Row(int r) {
    std::string s;
    for (int c = 1; c <= cols; ++c) s += At(r, c).ch ? static_cast<char>(At(r, c).ch) : '.';
    return s;
  }
  std::vector<update_entry> Entries() {
    return std::vector<update_entry>(qa_entries(list), qa_entries(list) + list->last + 1);
  }
  int rows, cols;
  std::vector<char_type> cells;
  std::vector<unsigned char> listBytes;
  page_type page;
  // Points into listBytes, as page.cells points into cells. A copied Page would still use the
  // vectors of the one it came from, so pass it by reference.
  update_list* list;
};


const std::string ESC = "\033";
const std::string CSI = "\033[";

TEST(AnsiDecode, EraseWholePageListsEveryRowAndKeepsTheCursor) {
  Page p;
  p.Decode(CSI + "3;7H" + "x");
  ASSERT_EQ(p.Decode(CSI + "2J"), 4);
  std::vector<update_entry> e = p.Entries();
  ASSERT_EQ(e.size(), 27u);  // the opening cursor entry, 25 rows, the cursor
  // Entry 0 is the opening cursor, so entry r belongs to row r. Column 81 is one past the last, as
  // to_col is exclusive.
  for (int r = 1; r <= 25; ++r) EXPECT_EQ(e[r], (update_entry{uint16_t(r), 1, 81}));
  EXPECT_EQ(e[26], (update_entry{3, 8, 8}));
  EXPECT_EQ(p.page.row, 3);
  EXPECT_EQ(p.page.col, 8);
  EXPECT_EQ(p.At(3, 7).ch, ' ');
}

TEST(AnsiDecode, LastColumnWithAndWithoutAutowrap) {
  Page off;
  // Without autowrap the 81st character overwrites column 80 and the cursor stays there; with it,
  // below, the character lands in row 2, column 1.
  off.Decode(std::string(80, 'a') + "Z");
  EXPECT_EQ(off.page.row, 1);
  EXPECT_EQ(off.page.col, 80);
  EXPECT_EQ(off.At(1, 80).ch, 'Z');
  EXPECT_EQ(off.At(2, 1).ch, ' ');

  Page on;
  on.Decode(CSI + "?7h" + std::string(80, 'a') + "Z");
  EXPECT_EQ(on.At(1, 80).ch, 'a');
  EXPECT_EQ(on.At(2, 1).ch, 'Z');
  EXPECT_EQ(on.page.row, 2);
  EXPECT_EQ(on.page.col, 2);
}

TEST(AnsiDecode, LineFeedScrollsTheRegionOnlyAtItsBottom) {
  Page p;
  // Marks row 1 with A through row 25 with Y, so a letter tells which row a line came from.
  for (int r = 1; r <= 25; ++r) p.Decode(CSI + std::to_string(r) + ";1H" + char('A' + r - 1));
  p.Decode(CSI + "24;1H\n");
  EXPECT_EQ(p.At(1, 1).ch, 'B');   // row 2 moved up
  EXPECT_EQ(p.At(23, 1).ch, 'X');  // row 24 moved up
  EXPECT_EQ(p.At(24, 1).ch, ' ');  // the new blank line
  EXPECT_EQ(p.At(25, 1).ch, 'Y');  // below the region: untouched
  // On the row below the region a line feed neither scrolls nor moves the cursor.
  p.Decode(CSI + "25;1H\n");
  EXPECT_EQ(p.page.row, 25);
  EXPECT_EQ(p.At(25, 1).ch, 'Y');
  EXPECT_EQ(p.At(1, 1).ch, 'B');
}

struct DecodeCase {
  const char* label;
  std::string setup;  // applied first
  std::string text;
  int consumed;  // -1: all of it
  int row, col;
};
// gtest calls this to print a parameter, giving the label instead of raw escape bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.label; }

class AnsiDecodeCases : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(AnsiDecodeCases, CursorAndConsumedBytes) {
  const DecodeCase& c = GetParam();
  Page p;
  p.Decode(c.setup);
  const int used = p.Decode(c.text);
  EXPECT_EQ(used, c.consumed < 0 ? static_cast<int>(c.text.size()) : c.consumed);
  EXPECT_EQ(p.page.row, c.row);
  EXPECT_EQ(p.page.col, c.col);
}

// Tab stops lie at 1, 9, 17 and so on: column 10 goes to 17, and 73 stops at 80 because 81 is off
// the page. Row 65537 would become 1 in 16 bits and move the cursor; it has to be ignored instead.
// The byte 0x9b acts as ESC and takes the first 5 with it, so the remaining three characters print
// and leave column 4. That literal is split because a hex escape would otherwise swallow the digit
// 5.
INSTANTIATE_TEST_SUITE_P(
    Sequences, AnsiDecodeCases,
    ::testing::Values(
        DecodeCase{"unfinished_sequence_not_consumed", "", "ab" + CSI + "5", 2, 1, 3},
        DecodeCase{"only_an_unfinished_sequence", "", CSI + "5", 0, 1, 1},
        DecodeCase{"cub_zero_moves_one", CSI + "1;10H", CSI + "0D", -1, 1, 9},
        DecodeCase{"cuf_zero_does_not_move", CSI + "1;10H", CSI + "0C", -1, 1, 10},
        DecodeCase{"row_past_page_ignored", CSI + "2;2H", CSI + "26;1H", -1, 2, 2},
        DecodeCase{"leading_semicolon", "", CSI + ";5H", -1, 5, 1},
        DecodeCase{"saturated_parameter_does_not_wrap", CSI + "2;2H", CSI + "65537;1H", -1, 2, 2},
        DecodeCase{"three_parameters_ignored", CSI + "2;2H", CSI + "3;3;3H", -1, 2, 2},
        DecodeCase{"tab_stops", CSI + "1;10H", "\t", -1, 1, 17},
        DecodeCase{"tab_at_73", CSI + "1;73H", "\t", -1, 1, 80},
        DecodeCase{"cuu_stops_at_region_top", CSI + "5;20r" + CSI + "10;1H", CSI + "99A", -1, 5, 1},
        DecodeCase{"cud_below_region_to_last_row", CSI + "25;1H", CSI + "9B", -1, 25, 1},
        DecodeCase{"save_and_restore", CSI + "4;9H" + ESC + "7" + CSI + "1;1H", ESC + "8", -1, 4, 9},
        DecodeCase{"high_escape_byte_is_no_csi", "", "\x9b" "5;5H", -1, 1, 4}));

TEST(AnsiDecode, HighEscapeByteStartsAnEscapeNotAControlSequence) {
  Page p;
  p.Decode("hello");
  // In the 8-bit control set 0x9b alone opens a control sequence; here it only replaces ESC, so
  // the bracket is still needed for the erase to work.
  p.Decode("\x9b[2J");
  EXPECT_EQ(p.At(1, 1).ch, ' ');
}

TEST(AnsiDecode, DeleteCharactersAndLinesStopAtTheEdges) {
  Page p;
  p.Decode(CSI + "1;76H" + "abcde");
  p.Decode(CSI + "1;78H" + CSI + "100P");
  // Index 74 is column 75. Deleting from column 78 removes c, d and e and fills with blanks, while
  // a and b in 76 and 77 stay.
  EXPECT_EQ(p.Row(1).substr(74), " ab   ");
  for (int r = 19; r <= 25; ++r) p.Decode(CSI + std::to_string(r) + ";1H" + "x");
  // The count of 100 is cut at the region's bottom: rows 20 to 24 go blank, and row 25 outside the
  // region keeps its x.
  p.Decode(CSI + "20;1H" + CSI + "100M");
  EXPECT_EQ(p.At(19, 1).ch, 'x');
  for (int r = 20; r <= 24; ++r) EXPECT_EQ(p.At(r, 1).ch, ' ') << r;
  EXPECT_EQ(p.At(25, 1).ch, 'x');
}

TEST(AnsiDecode, DisplayModeSurvivesRenditionReset) {
  Page p;
  p.Decode(CSI + ">3Z" + CSI + "1;31m" + "a" + CSI + "0m" + "b");
  // The display mode sits in the top three bits of attr: mode 3 gives 3 << 5 = 0x60. A rendition
  // reset clears bold and the colours but has to leave those bits.
  EXPECT_EQ(p.At(1, 1).attr, 0x60 | ANSI_BOLD);
  EXPECT_EQ(p.At(1, 1).color, 0xF1);
  EXPECT_EQ(p.At(1, 2).attr, 0x60);
  EXPECT_EQ(p.At(1, 2).color, 0xFF);
}

TEST(AnsiDecode, RestoredCursorIsClampedIntoTheGeometry) {
  Page p(25, 80);
  p.Decode(CSI + "25;80H" + ESC + "7");
  // Built only after p has saved its cursor, since this switches the shared geometry to 10 by 40,
  // the limits that the restore below must respect.
  Page q(10, 40);
  q.page.saved = p.page.saved;
  q.Decode(ESC + "8");
  EXPECT_EQ(q.page.row, 10);
  EXPECT_EQ(q.page.col, 40);
}

TEST(AnsiDecode, GeometrySettersKeepTheirLimits) {
  Page p;
  // A setter returns the value in force. Each refused call here gives back what the Page
  // constructor had set.
  EXPECT_EQ(qa_set_columns(0), 80);
  EXPECT_EQ(qa_set_columns(81), 80);
  EXPECT_EQ(qa_set_rows(100), 25);
  EXPECT_EQ(qa_set_scroll_bot(26), 24);
  EXPECT_EQ(qa_set_end_of_row(90), 81);
  EXPECT_EQ(qa_set_columns(40), 40);
  // Narrowing the page pulled the end of row from 81 to 41 without a separate call.
  EXPECT_EQ(qa_end_of_row(), 41);
  qa_set_columns(80);
}

// A list too small for a run of work is emptied and the rest submitted again:
// the same page as with a large list.
TEST(AnsiDecode, SmallListWithRetryGivesTheSamePage) {
  std::string text = CSI + "?7h";
  for (int i = 0; i < 40; ++i) text += CSI + std::to_string(1 + i % 25) + ";" + std::to_string(1 + i) + "H" + "word" + std::to_string(i) + "\r\n";
  text += std::string(300, 'z') + CSI + "5L" + CSI + "2;3r" + "q" + CSI + "J";
  // Erasing the whole page takes 27 entries, so 30 holds the largest single step but little more.
  // Both pages have the same size, so they can share the geometry.
  Page big(25, 80, 256), small(25, 80, 30);
  big.DecodeAll(text);
  small.DecodeAll(text);
  for (int r = 1; r <= 25; ++r) EXPECT_EQ(small.Row(r), big.Row(r)) << r;
  EXPECT_EQ(small.page.row, big.page.row);
  EXPECT_EQ(small.page.col, big.page.col);
}

// --- encoder

std::string Encode(Page& p, const std::vector<update_entry>& entries, unsigned size = 8192, int withAlt = 0,
                   int* result = nullptr) {
  // Replaces the list with the given entries and makes a single encoder call. There must be at
  // least one entry, since size() - 1 would wrap to 65535, and no more than the list was built
  // for.
  update_entry* e = qa_entries(p.list);
  for (size_t i = 0; i < entries.size(); ++i) e[i] = entries[i];
  p.list->last = static_cast<uint16_t>(entries.size() - 1);
  // -1 starts at the beginning of the list; the encoder moves this mark forward when it has to
  // stop and resume.
  p.page.encode_from = -1;
  std::vector<char> buf(size);
  int len = -1;
  const int r = qa_encode(&p.page, buf.data(), size, &len, withAlt, p.list);
  // A positive result means that work is left, and the returned text is then only the first part.
  // An empty string stands for failure.
  if (result) *result = r;
  return r < 0 ? std::string() : std::string(buf.data(), static_cast<size_t>(len));
}

// Hides the cursor, turns autowrap on, resets the rendition and designates the two character sets.
// The two B's come from page.g0 and page.g1, so a page with other sets gets another prologue.
const std::string kPrologue = "\033[?25l\033[?7h\033[m\033(B\033)B";
const std::string kTrailer = "\033[>0m";

TEST(AnsiEncode, RowWithTrailingBlanks) {
  Page p;
  p.At(1, 1).ch = 'A';
  p.At(1, 2).ch = 'B';
  // A full row is erased first, so its trailing blanks need not be sent. \017 (SI) selects G0.
  EXPECT_EQ(Encode(p, {{1, 1, 81}}), kPrologue + "\033[01;01H\033[2K\033[01;01H\017AB" + kTrailer);
  p.At(25, 1).ch = 'C';
  // The last row is written with autowrap off, since a wrap at its end would scroll the terminal.
  EXPECT_EQ(Encode(p, {{25, 1, 81}}), kPrologue + "\033[?7l\033[25;01H\033[2K\033[25;01H\017C" + kTrailer);
}

TEST(AnsiEncode, BlankRunsInFullRows) {
  Page p;
  EXPECT_EQ(Encode(p, {{1, 1, 81}}), kPrologue + kTrailer);  // 80 plain blanks: nothing
  p.At(2, 1).ch = 'a';
  p.At(2, 12).ch = 'b';  // ten blanks between
  EXPECT_EQ(Encode(p, {{2, 1, 81}}),
            kPrologue + "\033[02;01H\033[2K\033[02;01H\017a" + std::string(10, ' ') + "b" + kTrailer);
  p.At(2, 12).ch = ' ';
  p.At(2, 13).ch = 'b';  // eleven blanks between
  // A gap of ten blanks is sent as spaces; from eleven on a cursor move replaces it, here to
  // column 2 + 11 = 13.
  EXPECT_EQ(Encode(p, {{2, 1, 81}}), kPrologue + "\033[02;01H\033[2K\033[02;01H\017a\033[02;13Hb" + kTrailer);
}

TEST(AnsiEncode, RenditionColoursAndLimits) {
  Page p;
  p.At(1, 1) = {'x', 'B', ANSI_BOLD, 0, 0xF1, 0xFF};
  // The entry covers column 1 only, as 2 is exclusive, so there is no line erase as for a full
  // row.
  EXPECT_EQ(Encode(p, {{1, 1, 2}}), kPrologue + "\033[01;01H\017\033[0;1;31mx" + kTrailer);
  p.At(1, 1).color = 0x9A;  // colour nibbles past 7 (from a restored file) are the default
  EXPECT_EQ(Encode(p, {{1, 1, 2}}), kPrologue + "\033[01;01H\017\033[0;1mx" + kTrailer);
  int result = 0;
  // The whole text would be 41 bytes, yet 73 is refused: the encoder wants a minimum of room and
  // does not wait until the output overflows.
  EXPECT_EQ(Encode(p, {{1, 1, 2}}, 73, 0, &result), "");
  EXPECT_EQ(result, -1);
}

TEST(AnsiEncode, EscapeSequenceHelpers) {
  char text[] = "\033[12;5Hrest";
  char* p = text;
  // On success the pointer moves past the sequence. On null, as for the charset designation and
  // the cut sequence below, it stays where it was.
  esc_seq* s = esc_parse(&p);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->count, 2);
  EXPECT_EQ(s->param[0], 12);
  EXPECT_EQ(s->param[1], 5);
  EXPECT_EQ(s->final, 'H');
  EXPECT_STREQ(p, "rest");
  char designate[] = "\033(B";
  p = designate;
  EXPECT_EQ(esc_parse(&p), nullptr);
  EXPECT_EQ(p, designate);
  char cut[] = "\033[12;";
  p = cut;
  EXPECT_EQ(esc_parse(&p), nullptr);
  EXPECT_EQ(p, cut);
  char bare[] = "\033[H";
  p = bare;
  s = esc_parse(&p);
  ASSERT_NE(s, nullptr);
  // A sequence without digits still reports one parameter, with value 0.
  EXPECT_EQ(s->count, 1);
  EXPECT_EQ(s->param[0], 0);

  char bold[] = "\033[1;5m";
  p = bold;
  // The x variants put a reset in front, so old attributes do not linger; a sequence that already
  // begins with 0, as below, gets no second one.
  EXPECT_STREQ(ansi_xesc_str(esc_parse(&p)), "\033[0;1;5m");
  char reset[] = "\033[0;1m";
  p = reset;
  s = esc_parse(&p);
  EXPECT_STREQ(ansi_xesc_str(s), "\033[0;1m");
  EXPECT_STREQ(ansi_esc_str(s), "\033[0;1m");
  EXPECT_STREQ(ansi_esc_str(nullptr), "ansi_esc_str: NULL");
  EXPECT_STREQ(ansi_mvcur_str(3, 4), "\033[3;4H");
  EXPECT_STREQ(ansi_attrib_str(7), "\033[7m");
  EXPECT_STREQ(ansi_xattrib_str(7), "\033[0;7m");
  // Eight bytes for the two-digit position plus a terminating NUL.
  char pos[9] = {0};
  EXPECT_EQ(_ansi_wrpos(pos, 5, 1), 8);
  EXPECT_STREQ(pos, "\033[05;01H");
}

// Random pages written with a list of every row and decoded onto an empty
// page give the same cells (plain blanks may come back empty or as the erase
// blank), also when the encoding resumes in small buffers.
TEST(AnsiEncode, RandomPagesRoundTrip) {
  // The fixed seed gives the same pages on every run, so a failing round can be repeated.
  std::mt19937 rng(77);
  for (int round = 0; round < 60; ++round) {
    Page src;
    for (char_type& c : src.cells) {
      // Of ten values, three give a blank cell, one an all-zero cell and six a printable
      // character.
      const unsigned k = rng() % 10;
      if (k < 3) {
        c = null_char;
      } else if (k == 3) {
        c = {0, 0, 0, 0, 0, 0};
      } else {
        const unsigned char modes[] = {0, 1, 2, 3, 4, 6};
        c.ch = static_cast<unsigned char>(0x21 + rng() % 94);
        c.set = rng() % 4 == 0 ? '0' : 'B';
        c.attr = static_cast<unsigned char>((rng() % 32) | (modes[rng() % 6] << 5));
        // Each nibble is a colour from 0 to 7 or, one time in nine, F for the default.
        c.color = static_cast<unsigned char>((rng() % 9 == 8 ? 0xF : rng() % 8) | ((rng() % 9 == 8 ? 0xF : rng() % 8) << 4));
        c.alt_attr = 0;
        c.alt_color = 0xFF;
      }
    }
    src.page.g0 = 'B';
    // Cells of set 0 can then be reached through G1 while set B stays in G0.
    src.page.g1 = '0';
    std::vector<update_entry> all;
    for (int r = 1; r <= 25; ++r) all.push_back({uint16_t(r), 1, 81});
    // A small buffer still holds the longest row; every call makes progress.
    const unsigned size = round % 2 ? 4000 : 60000;
    // Collect the texts of every call until done.
    update_entry* e = qa_entries(src.list);
    for (size_t i = 0; i < all.size(); ++i) e[i] = all[i];
    src.list->last = static_cast<uint16_t>(all.size() - 1);
    src.page.encode_from = -1;
    Page dst;
    // Starting from zeros, a cell that the encoder left out shows up as a character mismatch.
    for (char_type& c : dst.cells) c = {0, 0, 0, 0, 0, 0};
    std::vector<char> buf(size);
    int previous = -1;
    for (int calls = 0; calls < 1000; ++calls) {
      int len = 0;
      const int r = qa_encode(&src.page, buf.data(), size, &len, 0, src.list);
      ASSERT_GE(r, 0);
      ASSERT_LT(static_cast<unsigned>(len), size);
      EXPECT_EQ(buf[len], '\0');
      // dst is kept across the calls, so cursor, rendition and sets carry over from one piece of
      // text to the next.
      dst.DecodeAll(std::string(buf.data(), static_cast<size_t>(len)));
      if (r == 0) break;
      // Guards against an encoder that keeps asking for more without advancing.
      ASSERT_GT(src.page.encode_from, previous);
      previous = src.page.encode_from;
    }
    for (int r = 1; r <= 25; ++r) {
      for (int c = 1; c <= 80; ++c) {
        const char_type& a = src.At(r, c);
        const char_type& b = dst.At(r, c);
        // A blank shows no foreground, so apart from the all-default colour only the background
        // nibble matters.
        const bool plainBlank = a.ch == ' ' && a.attr == 0 && (a.color == 0xFF || (a.color & 0xF0) == 0);
        if (a.ch == 0 || plainBlank) {
          EXPECT_TRUE(b.ch == 0 || b.ch == ' ') << r << "," << c;
          continue;
        }
        ASSERT_EQ(b.ch, a.ch) << r << "," << c << " round " << round;
        EXPECT_EQ(b.attr, a.attr) << r << "," << c;
        EXPECT_EQ(b.color, a.color) << r << "," << c;
        EXPECT_EQ(b.set, a.set) << r << "," << c;
      }
    }
  }
}

// --- pages in messages

TEST(AnsiMessages, PageSizeAndCharacterTableSize) {
  EXPECT_EQ(getPageRows(), 32);
  EXPECT_EQ(getPageCols(), 80);
  // 32 rows * 80 columns * 8 bytes. The size is stored, so changing the rows leaves it alone until
  // setCharTypSize recomputes it, to 25 * 80 * 8 = 16000.
  EXPECT_EQ(getCharTypSize(), 20480ul);
  setPageRows(25);
  EXPECT_EQ(getCharTypSize(), 20480ul);
  setCharTypSize();
  EXPECT_EQ(getCharTypSize(), 16000ul);
  setPageRows(0);
  setPageRows(81);
  EXPECT_EQ(getPageRows(), 25);
  // Back to 32 rows, which MsgPage relies on for its cell array.
  setPageRows(32);
  setCharTypSize();
}

struct MsgPage {
  // The cell count has to match the message page size of 32 by 80, because decoding writes through
  // page.cells.
  MsgPage() : cells(32 * 80) {
    std::memset(&page, 0, sizeof page);
    page.cells = cells.data();
  }
  // Attaches the text as ANSI page text and applies it. The attach takes the
  // caller-given length, which a native unpack with a length leaves set; the
  // text starts with NUL bytes, which the decoder ignores, so that it is
  // never shorter than a native header.
  void Apply(const std::string& body) {
    // Nine NULs match the native header: four magic bytes, the version and a four-byte length. The
    // dummy native message then has exactly the length of the text.
    std::string text = std::string(9, '\0') + body;
    std::vector<unsigned char> native(text.size(), 0);
    const uint32_t fields = static_cast<uint32_t>(text.size() - 9);
    const unsigned char head[9] = {0xCE, 0x13, 0xAA, 0x1F, 1, uint8_t(fields >> 24), uint8_t(fields >> 16),
                                   uint8_t(fields >> 8), uint8_t(fields)};
    std::memcpy(native.data(), head, 9);
    MoxMsg m;
    // Only the length left by this call matters; the next one attaches the text without giving
    // any. A failed ASSERT leaves Apply but not the calling test.
    ASSERT_EQ(m.UnPack(native.data(), static_cast<uint32_t>(native.size())).code, 0);
    ASSERT_EQ(m.UnPack(nullptr, nullptr, reinterpret_cast<unsigned char*>(text.data()), MOXMSG_ANSIPAGE).code, 0);
    ASSERT_EQ(m.Kind(), MOXMSG_KIND_ANSIPAGE);
    ASSERT_EQ(m.End() - m.Start(), static_cast<ptrdiff_t>(text.size()));
    ASSERT_EQ(MoxMsgP::DecodeANSIPage(&m, &page).code, 0);
  }
  char_type& At(int r, int c) { return cells[static_cast<size_t>(r - 1) * 80 + (c - 1)]; }
  std::vector<char_type> cells;
  page_type page;
};

TEST(AnsiMessages, DecodeUsesTheMessagePageSize) {
  MsgPage p;
  p.Apply(CSI + "2J");
  for (int r = 1; r <= 32; ++r) EXPECT_EQ(p.At(r, 80).ch, ' ') << r;
  for (int r = 1; r <= 32; ++r) p.Apply(CSI + std::to_string(r) + ";1H" + char('0' + r % 10));
  p.Apply(CSI + "31;1H\n");
  // Row r holds the digit r % 10, so the 2 has moved up from row 2. A second scroll would bring a
  // 3, which is what the check after the line feed on row 32 rules out.
  EXPECT_EQ(p.At(1, 1).ch, '2');
  EXPECT_EQ(p.At(32, 1).ch, '2');  // row 32 does not scroll
  p.Apply(CSI + "32;1H\n");
  EXPECT_EQ(p.At(1, 1).ch, '2');
  // An unfinished sequence at the end is dropped, not retried for ever.
  p.Apply("x" + CSI + "5");
}

TEST(AnsiMessages, EncodeGrowsTheBufferAndMatchesALargeOne) {
  MsgPage p;
  for (int r = 1; r <= 32; ++r)
    for (int c = 1; c <= 80; ++c)
      p.At(r, c) = {static_cast<unsigned char>('a' + (r + c) % 26), 'B', static_cast<unsigned char>((r + c) % 2 ? ANSI_BOLD : 0),
                    0, 0xFF, 0xFF};
  MoxMsg grown;
  ASSERT_EQ(MoxMsgP::EncodeANSIPage(&grown, &p.page).code, 0);
  const std::string text(grown.Start(), grown.End());
  EXPECT_GT(text.size(), 3072u);
  std::vector<char> big(65536);
  MoxMsg large(big.data(), static_cast<uint32_t>(big.size()), MOXMSG_FIXED);
  ASSERT_EQ(MoxMsgP::EncodeANSIPage(&large, &p.page).code, 0);
  // Growing the buffer must leave no trace in the text, such as a repeated prologue.
  EXPECT_EQ(std::string(large.Start(), large.End()), text);
  std::vector<char> small(100);
  MoxMsg fixed(small.data(), static_cast<uint32_t>(small.size()), MOXMSG_FIXED);
  EXPECT_EQ(MoxMsgP::EncodeANSIPage(&fixed, &p.page).code, 5);
}

TEST(AnsiMessages, PageTextToRowFields) {
  MoxMsg m;
  std::string text = CSI + "3;10H" + "Hello" + CSI + "4;1H" + "X" + CSI + "5;1H" + std::string(100, 'y');
  ASSERT_EQ(m.convertANSIToMoxMsg(text.data()).code, 0);
  MoxField f;
  std::vector<std::string> got;
  for (MoxErr r = f.First(&m); r.code == 0; r = f.Next())
    got.push_back(std::string(f.Name()) + "=" + static_cast<const char*>(f.Value()));
  // Row 4 gives no field, as its text is a single character. Row 5 is cut from 100 characters to
  // the 80 columns, and the values carry no leading blanks.
  EXPECT_EQ(got, (std::vector<std::string>{"ROW_3=Hello", "ROW_5=" + std::string(80, 'y')}));

  char* texts[8];
  short rows[8], cols[8], lens[8];
  // On entry count is the capacity, on return the number of entries used. A fragment takes two,
  // text and attributes, so the second fragment does not fit into three.
  int count = 3;  // room for one fragment only
  std::string t2 = CSI + "3;10H" + CSI + "7m" + "Hi" + CSI + "4;2H" + "Yo";
  ASSERT_EQ(createPageTable(&m, t2.data(), texts, rows, cols, lens, count), 0);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(texts[0], "Hi");
  EXPECT_EQ(rows[0], 3);
  EXPECT_EQ(cols[0], 9);
  EXPECT_EQ(lens[0], 2);
  // The attribute entry lies 32 rows below its text with two bytes per character: row 3 + 32,
  // column 9 * 2, length 2 * 2. Rows count from 1 here but columns from 0.
  EXPECT_EQ(rows[1], 35);
  EXPECT_EQ(cols[1], 18);
  EXPECT_EQ(lens[1], 4);
  uint16_t attr;
  // Copied out because a char buffer need not be aligned for a 16-bit read.
  std::memcpy(&attr, texts[1], 2);
  EXPECT_EQ(attr, 0x40);
  // The table's strings belong to the caller, and each needs its own delete[].
  delete[] texts[0];
  delete[] texts[1];

  int row, col, at;
  char seq[] = "\033[5;7H";
  char* p = seq;
  EXPECT_EQ(parse_ansi_esc(&p, &row, &col, &at), 1);
  // Unlike the table's rows, both positions count from 0 here; -1 means that the sequence set no
  // attribute.
  EXPECT_EQ(row, 4);
  EXPECT_EQ(col, 6);
  EXPECT_EQ(at, -1);
}

// Positions from the text are kept within the page: a negative row or
// column counts as the first, so the table's rows and columns (and the
// attribute entries' row + 32 and column * 2) stay within a short.
TEST(AnsiMessages, PageTablePositionsClampedFromBelow) {
  struct Case {
    const char* position;
    short row, col;
  } cases[] = {{"1;-2147483647H", 1, 0},
               {"-2147483647;5H", 1, 4},
               {"-1;-1H", 1, 0},
               {"2;2147483647H", 2, 16382}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    MoxMsg m;
    char* texts[4];
    short rows[4], cols[4], lens[4];
    int count = 4;
    std::string text = CSI + c.position + "AB";
    ASSERT_EQ(createPageTable(&m, text.data(), texts, rows, cols, lens, count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(texts[0], "AB");
    EXPECT_EQ(rows[0], c.row);
    EXPECT_EQ(cols[0], c.col);
    EXPECT_EQ(rows[1], c.row + 32);
    // The largest column, 16382, doubles to 32764, still below the short limit of 32767.
    EXPECT_EQ(cols[1], c.col * 2);
    delete[] texts[0];
    delete[] texts[1];
  }
}

}  // namespace
