// The Pelkline text walker of the cache's template updates: it reads the
// fields of a Pelkline text in place (RS, field id, US, value) and never
// looks at a byte at or past the end it was given.
#ifndef QUOR3J_MSG_CACHE_MOXPELKPARSER_INT_H
#define QUOR3J_MSG_CACHE_MOXPELKPARSER_INT_H

#include <cstdint>

namespace moxpelk {

constexpr unsigned char kFS = 0x1C;
constexpr unsigned char kGS = 0x1D;
constexpr unsigned char kRS = 0x1E;
constexpr unsigned char kUS = 0x1F;
constexpr unsigned char kESC = 0x1B;
constexpr unsigned char kCSI = 0x9B;
constexpr unsigned char kDLE = 0x10;

// Any of FS, GS, RS and US ends a value.
inline bool IsSeparator(unsigned char c) { return c >= kFS && c <= kUS; }

// Bytes of a value starting at text: up to the first separator or end.
inline uint32_t ValueLength(const char* text, const char* end) {
  const char* p = text;
  while (p < end && !IsSeparator(static_cast<unsigned char>(*p))) ++p;
  return static_cast<uint32_t>(p - text);
}

// Bytes of a slot's old text handed to a ripple: up to and with its NUL,
// at most width.
inline uint32_t RippleSourceWidth(const char* text, uint32_t width) {
  uint32_t n = 0;
  while (n < width && text[n]) ++n;
  return n < width ? n + 1 : width;
}

}  // namespace moxpelk

// Lives in the cache's work area behind the 1000-byte work buffer; set up
// afresh for every update.
class MoxPelkParser {
 public:
  static constexpr uint32_t kWorkSize = 1000;
  static constexpr int32_t kMalformed = 7;

  // The cache's work area of at least kWorkSize + sizeof(MoxPelkParser)
  // bytes; the parser is placed behind the work buffer.
  static MoxPelkParser* In(char* workArea);

  // Positions the walk on [first, end).
  void Start(char* work, const char* first, const char* end);
  // 1 with *fid != 0 and *value on the value when a field was read; 1 with
  // *fid == 0 when no field follows; 0 (error 7) on a malformed field: an id
  // that is not an optional '-' and digits within -32768..32767, no
  // US after it, or a value without a separator before the end.
  int parseNextField(int* fid, const char** value);
  // Stays on RS or FS, else moves to the next of them (or to the end).
  void moveToNextRS();
  // Moves past n value bytes, never past the end.
  void Advance(uint32_t n);

  const char* Cursor() const { return cursor_; }
  const char* End() const { return end_; }
  int32_t Error() const { return error_; }
  char* Work() const { return work_; }

 private:
  char* work_;
  const char* cursor_;
  const char* end_;
  int32_t error_;
};

// Places the parser in a work area for one walk and empties it again when
// the walk ends, so that no pointer into a gone update is left behind.
class MoxPelkWalk {
 public:
  MoxPelkWalk(char* workArea, const char* first, const char* end);
  ~MoxPelkWalk();
  MoxPelkWalk(const MoxPelkWalk&) = delete;
  MoxPelkWalk& operator=(const MoxPelkWalk&) = delete;
  MoxPelkParser* operator->() const { return parser_; }
  MoxPelkParser* Parser() const { return parser_; }

 private:
  char* work_;
  MoxPelkParser* parser_;
};

#endif  // QUOR3J_MSG_CACHE_MOXPELKPARSER_INT_H
