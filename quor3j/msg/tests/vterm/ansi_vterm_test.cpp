// The page decoder against libvterm: random texts applied to a 25 x 80 page
// and to a 25 x 80 terminal screen give the same characters. The generator
// leaves out what the page deliberately does differently from a terminal:
// counts of 0, scrolling from the cursor row (SU, SD), the default scroll
// region (the texts set the whole page), bytes 0x80 to 0x9F, and moves while
// a wrap is pending (a printable run is followed only by more text, CR or a
// position).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <vterm.h>
}

#include "msg/AnsiPage.h"

namespace {

std::string Generate(std::mt19937& rng, bool autowrap) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto num = [&](int hi) { return std::to_string(1 + pick(hi)); };
  std::string t = std::string("\033[?7") + (autowrap ? "h" : "l") + "\033[1;25r\0337";
  bool afterText = false;
  for (int i = 0; i < 120; ++i) {
    int op = pick(afterText ? 3 : 24);
    afterText = false;
    switch (op) {
      case 0: {
        const int n = 1 + pick(afterText ? 10 : 30);
        for (int k = 0; k < n; ++k) t += static_cast<char>(0x21 + pick(94));
        if (pick(4) == 0) t += "   ";
        afterText = true;
        break;
      }
      case 1: t += "\r"; break;
      case 2: t += "\033[" + num(25) + ";" + num(80) + "H"; break;
      case 3: t += "\n"; break;
      case 4: t += "\b"; break;
      case 5: t += "\t"; break;
      case 6: t += "\033[" + num(30) + "A"; break;
      case 7: t += "\033[" + num(30) + "B"; break;
      case 8: t += "\033[" + num(90) + "C"; break;
      case 9: t += "\033[" + num(90) + "D"; break;
      case 10: t += "\033[" + std::to_string(pick(3)) + "J"; break;
      case 11: t += "\033[" + std::to_string(pick(3)) + "K"; break;
      case 12: t += "\033[" + num(90) + "@"; break;
      case 13: t += "\033[" + num(90) + "P"; break;
      case 14: t += "\033[" + num(30) + "L\033[" + num(25) + ";1H"; break;
      case 15: t += "\033[" + num(30) + "M\033[" + num(25) + ";1H"; break;
      case 16: t += "\0337"; break;
      case 17: t += "\0338"; break;
      case 18: t += "\033D"; break;
      case 19: t += "\033E"; break;
      case 20: t += "\033M"; break;
      case 21: t += "\033[H"; break;
      default: {
        const int n = 1 + pick(8);
        for (int k = 0; k < n; ++k) t += static_cast<char>(0x21 + pick(94));
        afterText = true;
        break;
      }
    }
  }
  return t;
}

TEST(AnsiAgainstVterm, RandomTextsGiveTheSameCharacters) {
  std::mt19937 rng(424242);
  for (int round = 0; round < 400; ++round) {
    const bool autowrap = round % 2 == 0;
    std::string text = Generate(rng, autowrap);

    qa_set_columns(80);
    qa_set_rows(25);
    qa_set_scroll_bot(24);
    std::vector<char_type> cells(25 * 80, null_char);
    page_type page;
    std::memset(&page, 0, sizeof page);
    page.cells = cells.data();
    page.row = page.col = 1;
    page.color = page.alt_color = 0xFF;
    page.g0 = page.g1 = 'B';
    page.scroll_top = 1;
    page.scroll_bot = 24;
    std::vector<unsigned char> listBytes(qa_list_bytes(4096));
    update_list* list = reinterpret_cast<update_list*>(listBytes.data());
    list->max = 4096;
    std::string copy = text;
    ASSERT_EQ(qa_decode(&page, copy.data(), static_cast<int>(copy.size()), list),
              static_cast<int>(copy.size()));

    VTerm* vt = vterm_new(25, 80);
    vterm_set_utf8(vt, 0);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
    vterm_input_write(vt, text.data(), text.size());
    std::string ours, theirs;
    for (int r = 0; r < 25; ++r) {
      for (int c = 0; c < 80; ++c) {
        VTermScreenCell cell;
        vterm_screen_get_cell(screen, VTermPos{r, c}, &cell);
        const uint32_t ch = cell.chars[0];
        theirs += ch == 0 ? ' ' : static_cast<char>(ch);
        const unsigned char mine = cells[static_cast<size_t>(r) * 80 + c].ch;
        ours += mine == 0 ? ' ' : static_cast<char>(mine);
      }
      theirs += '\n';
      ours += '\n';
    }
    vterm_free(vt);
    ASSERT_EQ(ours, theirs) << "round " << round;
  }
}

}  // namespace
