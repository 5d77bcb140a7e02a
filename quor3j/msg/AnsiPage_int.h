// Page geometry and parse state shared by the ANSI page decoder, encoder and
// message files.
#ifndef QUOR3J_MSG_ANSIPAGE_INT_H
#define QUOR3J_MSG_ANSIPAGE_INT_H

#include <cstdint>

namespace ansi_int {

// Rows and columns never pass 80: positions are written with two digits.
constexpr int kMaxGeometry = 80;
constexpr int kMaxParams = 20;

// The geometry of the decoder and encoder (process-wide; the page messages
// set it before every use).
extern int16_t PAGECOLS;
extern int16_t PAGEROWS;
extern int16_t END_OF_ROW;
extern int16_t SCROLL_BOT;

// State of one qa_decode call; it lives on the call's stack.
struct parse_state {
  int rest;   // bytes still undecoded after the last completed action
  int avail;  // bytes from the current one to the end of the text
  int nparams;
  uint16_t params[kMaxParams];
  int state;  // 0 ground, 1 escape, 2 control sequence, 3 and 4 designate
  int line_flag;  // 20 after a carriage return, 21 after a line feed
  int wrap_pending;
  int scrolled;  // the whole scroll region is already listed
  char private_marker;
};

// The running call's state, per thread.
extern thread_local parse_state* parse_ptr;

}  // namespace ansi_int

#endif  // QUOR3J_MSG_ANSIPAGE_INT_H
