// Shared steps of the buffer validators; not part of the API.
#ifndef QUOR3J_MSG_MOXMSGVALIDATE_INT_H
#define QUOR3J_MSG_MOXMSGVALIDATE_INT_H

#include <cstdarg>
#include <cstdint>

#include "msg/MoxMsgValidate.h"

namespace moxmsg_validate {

constexpr int32_t kValid = 0;
constexpr int32_t kRefused = 15;  // an error, or a warning answered non-zero
constexpr int32_t kWarned = 16;   // warnings only

// Hands findings to a reporter: formats the text into a buffer of its own
// (only when there is a finding), fills the detail and counts warnings.
class Findings {
 public:
  Findings(ValidateReporter* reporter, ValidateDetail* detail)
      : reporter_(reporter), detail_(detail ? detail : &own_) {}

  // An error without a location.
  void Error(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // An error at (offset, msgSize, bufferSize).
  void ErrorAt(uint32_t offset, uint32_t msgSize, uint32_t bufferSize, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  // A counted warning at a location; true when the reporter asks to stop.
  bool WarnAt(uint32_t offset, uint32_t msgSize, uint32_t bufferSize, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  // A warning without a location that does not count towards 16; true when
  // the reporter asks to stop.
  bool WarnUncounted(const char* format, ...) __attribute__((format(printf, 2, 3)));

  bool Warned() const { return warned_; }
  void NoteWarned() { warned_ = true; }
  // 16 when a counted warning was reported, else 0.
  int32_t Verdict() const { return warned_ ? kWarned : kValid; }
  ValidateDetail* Detail() const { return detail_; }

 private:
  // Formats the text and hands it on; true when a warning is answered
  // non-zero.
  bool Send(bool error, const ValidateDetail* detail, const char* format, va_list args)
      __attribute__((format(printf, 4, 0)));

  ValidateReporter* reporter_;
  ValidateDetail* detail_;
  ValidateDetail own_;
  bool warned_ = false;
  char text_[512];
};

// The reporter to use: the given one, or the default one.
ValidateReporter* ReporterOr(ValidateReporter* reporter);

// A number read from text, one decimal digit at a time, held at limit
// instead of overflowing.
inline uint32_t AddDigitSat(uint32_t v, unsigned char digit, uint32_t limit = 0xFFFFFFFFu) {
  const uint64_t n = uint64_t(v) * 10 + (digit - '0');
  return n > limit ? limit : static_cast<uint32_t>(n);
}
// A signed value of a magnitude held at 0x80000000 and a sign.
inline int32_t SignedSat(uint32_t magnitude, bool negative) {
  if (negative) return magnitude >= 0x80000000u ? INT32_MIN : -static_cast<int32_t>(magnitude);
  return magnitude > 0x7FFFFFFFu ? INT32_MAX : static_cast<int32_t>(magnitude);
}
inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

inline MoxErr Result(int32_t code) { return moxmsg::Result(code); }

}  // namespace moxmsg_validate

#endif  // QUOR3J_MSG_MOXMSGVALIDATE_INT_H
