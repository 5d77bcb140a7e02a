// Fail-safe validation of Pelkline buffers: the record's framing and header
// by its type, every field's framing and, at the higher levels, field ids
// against the dictionary and the syntax of the values.  Once the final byte
// is known to be FS, every scan stops at a separator at the latest, so
// nothing outside the buffer is read.
#include <cstring>

#include "msg/MoxMsgValidate.h"
#include "msg/MoxMsgValidate_int.h"
#include "msg/MoxPelkDict.h"

using namespace moxmsg_validate;

namespace {

// Walks a Pelkline record from separator to separator: first a header whose layout depends on the
// type bytes, then fields that run from an RS over a US to the next RS or FS. Record drives the
// walk and hands the stretches between separators to the smaller checks; Data picks the value
// check from the dictionary entry. They share a Pelk object, which ties the findings to the start
// of the buffer. A check returns false for a refusal, which passes up unchanged. Run wraps a
// single check for callers that do not validate a whole record.
constexpr unsigned char FS = 0x1C, GS = 0x1D, RS = 0x1E, US = 0x1F, ESC = 0x1B, CSI = 0x9B;

// Stop texts, by the check that stops.
constexpr const char* kStopValue = "Pelk: Result of warning is not zero, stop validate.";
constexpr const char* kStopRecord = "Pelk: Result of warning is not zero, stop validation.";
constexpr const char* kStopFid = "Pelk: Result warning is not zero, stop validate.";

// One range test is enough because the four separators have the neighbouring values 0x1C to 0x1F.
inline bool IsSeparator(unsigned char c) { return c >= FS && c <= US; }

using U = const unsigned char;

// One validation: the findings and the buffer that offsets count from.
struct Pelk {
  // A reference, so warnings noted during a check are still there when the caller asks for the
  // verdict.
  Findings& f;
  U* b;
  // Record uses this to find the last byte; the other checks only pass it on into their findings.
  uint32_t size;

  uint32_t Off(U* p) const { return static_cast<uint32_t>(p - b); }
  // Has no bound of its own, so a separator must follow p. When p already stands on a separator, p
  // itself is returned, which is why callers step over one with Seq(s + 1).
  static U* Seq(U* p) {
    while (!IsSeparator(*p)) ++p;
    return p;
  }
  // Reports the stop text; always false (refused).
  bool Stop(const char* text) {
    f.Error("%s", text);
    return false;
  }

  // Each check answers false when the validation is refused.
  bool Tag(U* from, U* to);
  bool Rtl(U* from, U* to);
  bool Rid(U* from, U* to);
  bool Fid(U* from, U* to, int32_t& fid);
  bool Data(U* from, U* to, MoxMsg_validate_level level, MoxMsg_pelk* pelk, MoxMsg_mextra* mextra,
            MoxPelkDict* dict);
  bool Enumerated(U* v, uint32_t length, MoxMsg_pelk* pelk, MoxPelkDict* dict);
  bool Time(U* v, uint32_t length);
  bool TimeSeconds(U* v, uint32_t length);
  bool Date(U* v, uint32_t length);
  bool Price(U* v, uint32_t length);
  bool Alphanumeric(U* v, U* end, MoxMsg_pelk* pelk);
  bool Record(MoxMsg_validate_level level, MoxPelkDict* dict);
  bool TypeError(uint32_t shown);
};

// Looks at the first two characters only. A third one draws the length warning, with the full
// length, and ends the loop, so a tag of five characters gives one length warning and not three.
bool Pelk::Tag(U* from, U* to) {
  for (U* p = from; p < to; ++p) {
    if (p - from == 2) {
      if (f.WarnAt(Off(p), 0, size, "Pelk: Pelk TAG length (%u) exceed limitation (2)",
                   static_cast<uint32_t>(to - from)))
        return Stop(kStopRecord);
      break;
    }
    if ((*p < 0x20 || *p > 0x7F) &&
        f.WarnAt(Off(p), 0, size, "Pelk: Pelk TAG value (%x) is not between 0x20 and 0x7F.", *p))
      return Stop(kStopRecord);
  }
  return true;
}

// The sign is accepted as part of the number, so -5 is reported by the range test as a number and
// not as a wrong character. 70000 is reported there too. An empty text counts as 0 and passes.
bool Pelk::Rtl(U* from, U* to) {
  U* p = from;
  bool negative = false;
  if (p < to && (*p == '+' || *p == '-')) negative = *p++ == '-';
  bool digitsOnly = true;
  uint32_t magnitude = 0;
  for (; p < to; ++p) {
    if (IsDigit(*p)) {
      magnitude = AddDigitSat(magnitude, *p);
    } else {
      digitsOnly = false;
      if (f.WarnAt(Off(p), 0, 0, "Pelk: Pelk RTL value (%c) is not digit.", *p))
        return Stop(kStopRecord);
    }
  }
  const int32_t v = SignedSat(magnitude, negative);
  // digitsOnly keeps the range test off a text that was already reported for a wrong character.
  if (digitsOnly && (v < 0 || v > 65535) &&
      f.WarnAt(Off(from), 0, 0, "Pelk: Pelk RTL (%d) is not between 0 and 65535.", v))
    return Stop(kStopRecord);
  return true;
}

// Checks the characters and does not build the number, so there is no limit on its size here. An
// empty text passes.
bool Pelk::Rid(U* from, U* to) {
  U* p = from;
  if (p < to && (*p == '+' || *p == '-')) ++p;
  for (; p < to; ++p)
    if (!IsDigit(*p) &&
        f.WarnAt(Off(p), 0, size, "Pelk: Pelk field list no. value (%c) is not digit.", *p))
      return Stop(kStopRecord);
  return true;
}

// from and to are the separators themselves, unlike in Tag, Rtl and Rid, where from is the first
// character of the text.
bool Pelk::Fid(U* from, U* to, int32_t& fid) {
  // Set before the checks, so the caller finds 0 when the framing is refused.
  fid = 0;
  if (*from != RS) {
    f.Error("Pelk: Pelk fid does not start with <RS>.");
    return false;
  }
  if (*to != US) {
    f.Error("Pelk: Pelk fid does not end with <US>.");
    return false;
  }
  U* p = from + 1;
  bool negative = false;
  if (p < to && (*p == '+' || *p == '-')) negative = *p++ == '-';
  uint32_t magnitude = 0;
  for (; p < to; ++p) {
    // A character that is not a digit, when the reporter lets it pass, is left out of the number:
    // 1x2 is read as 12, and Record then looks up 12.
    if (IsDigit(*p))
      magnitude = AddDigitSat(magnitude, *p);
    else if (f.WarnAt(Off(p), 0, size, "Pelk: Pelk fid value (%c) is not digit.", *p))
      return Stop(kStopFid);
  }
  fid = SignedSat(magnitude, negative);
  return true;
}

// Goes over the text twice: first to report each character that is not a digit, then to read the
// number as far as it goes. A leading minus is reported by the first pass and still honoured by
// the second. Data calls this with at least one character, since the second pass reads the first
// one without a test.
bool Pelk::Enumerated(U* v, uint32_t length, MoxMsg_pelk* pelk, MoxPelkDict* dict) {
  U* end = v + length;
  for (U* p = v; p < end; ++p)
    if (!IsDigit(*p) &&
        f.WarnAt(Off(p), 0, size, "Pelk: Pelk ENUMERATED index value (%c) is not digit.", *p))
      return Stop(kStopValue);
  // As a decimal number: an optional sign and digits, all of the text.
  U* p = v;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  U* digits = p;
  uint32_t magnitude = 0;
  for (; p < end && IsDigit(*p); ++p) magnitude = AddDigitSat(magnitude, *p);
  const int32_t index = SignedSat(magnitude, negative);
  // For 12a the reading stops before the end, and for a lone plus sign p is still at digits. In
  // both cases the text as a whole is not a number.
  if ((p != end || p == digits) &&
      f.WarnAt(Off(v), 0, size,
               "Pelk: Unable to convert enum index string (%.*s) to enum index value.",
               static_cast<int>(length), reinterpret_cast<const char*>(v)))
    return Stop(kStopValue);
  // Still runs after a conversion warning that was let pass, with the part that could be read: 12
  // for 12a. Without a dictionary there is no lookup.
  if (dict && !dict->EnumIndex2Value(pelk, index) &&
      f.WarnAt(Off(v), 0, size, "Pelk: Pelk ENUMERATED index (%d) not found in dictionary.", index))
    return Stop(kStopValue);
  return true;
}

// Gives at most one finding for a value, apart from the stop text: once a warning is let pass, the
// rest of the value is not checked.
bool Pelk::Time(U* v, uint32_t length) {
  // The length is tested first so that v[2] is known to lie within the value.
  if (length != 5 || v[2] != ':') {
    if (f.WarnAt(Off(v), 0, 0,
                 "Pelk: Incorrect Pelk TIME format. The correct format must be HH:MM."))
      return Stop(kStopValue);
    return true;
  }
  uint32_t part[2] = {0, 0};
  int at = 0;
  for (uint32_t i = 0; i < length; ++i) {
    // Lets a single colon through. The text 1::30 also has a colon at v[2], but its second colon
    // falls into the last branch and is reported as not a digit.
    if (v[i] == ':' && at == 0) {
      at = 1;
    } else if (IsDigit(v[i])) {
      part[at] = part[at] * 10 + (v[i] - '0');
    } else {
      if (f.WarnAt(Off(v + i), 0, size, "Pelk: Pelk TIME value (%c) is not digit.", v[i]))
        return Stop(kStopValue);
      return true;
    }
  }
  bool stop = false;
  // The minutes are judged only when the hours are in range: 24:75 reports the hours alone, and
  // 12:30 passes.
  if (part[0] > 23)
    stop = f.WarnAt(Off(v), 0, 0, "Pelk: Pelk TIME hours value (%u) is not between 00 and 23.",
                    part[0]);
  else if (part[1] > 59)
    stop = f.WarnAt(Off(v), 0, 0, "Pelk: Pelk TIME minutes value (%u) is not between 00 and 59.",
                    part[1]);
  return stop ? Stop(kStopValue) : true;
}

// Works like Time, with three parts and a second colon, and also ends at its first finding.
bool Pelk::TimeSeconds(U* v, uint32_t length) {
  if (length != 8 || v[2] != ':' || v[5] != ':') {
    if (f.WarnAt(Off(v), 0, size,
                 "Pelk: Incorrect Pelk TIME_SECONDS format. The correct format must be HH:MM:SS."))
      return Stop(kStopValue);
    return true;
  }
  uint32_t part[3] = {0, 0, 0};
  int at = 0;
  for (uint32_t i = 0; i < length; ++i) {
    // The limit on at also keeps the index inside part, which has three entries.
    if (v[i] == ':' && at < 2) {
      ++at;
    } else if (IsDigit(v[i])) {
      part[at] = part[at] * 10 + (v[i] - '0');
    } else {
      if (f.WarnAt(Off(v + i), 0, size, "Pelk: Pelk TIME_SECONDS value (%c) is not digit.", v[i]))
        return Stop(kStopValue);
      return true;
    }
  }
  bool stop = false;
  // The first part out of range ends the chain: 12:61:75 reports the minutes and leaves the
  // seconds unmentioned.
  if (part[0] > 23)
    stop = f.WarnAt(Off(v), 0, size,
                    "Pelk: Pelk TIME_SECONDS hours value (%u) is not between 00 and 23.", part[0]);
  else if (part[1] > 59)
    stop = f.WarnAt(Off(v), 0, size,
                    "Pelk: Pelk TIME_SECONDS minutes value (%u) is not between 00 and 59.",
                    part[1]);
  else if (part[2] > 59)
    stop = f.WarnAt(Off(v), 0, size,
                    "Pelk: Pelk TIME_SECONDS seconds value (%u) is not between 00 and 59.",
                    part[2]);
  return stop ? Stop(kStopValue) : true;
}

bool Pelk::Date(U* v, uint32_t length) {
  if (length != 11 || v[2] != ' ' || v[6] != ' ') {
    if (f.WarnAt(Off(v), 0, size,
                 "Pelk: Incorrect Pelk DATE format. The correct format must be DD MMM YYYY."))
      return Stop(kStopValue);
    return true;
  }
  // The day ends at the first blank, and the test above makes sure that there is one at v[2]. In
  // 07 FEB 2023 blank is 2, so the day is v[0] and v[1], the month starts at v[3] and the year at
  // v[7].
  uint32_t blank = 0;
  while (v[blank] != ' ') ++blank;  // at most 2
  uint32_t day = 0, year = 0;
  for (uint32_t i = 0; i < length; ++i) {
    const bool inDay = i < blank, inYear = i >= blank + 5;
    // Passes over the month and the blanks around it; the month is matched below.
    if (!inDay && !inYear) continue;
    if (!IsDigit(v[i])) {
      if (f.WarnAt(Off(v + i), 0, size, "Pelk: Pelk DATE value (%u) is not digit.", v[i]))
        return Stop(kStopValue);
      return true;
    }
    uint32_t& n = inDay ? day : year;
    n = AddDigitSat(n, v[i]);
  }
  static const char kMonths[] = "JANFEBMARAPRMAYJUNJULAUGSEPOCTNOVDEC";
  U* month = v + blank + 1;
  int m = -1;
  // Compares with three letters at a time, so FEB is found at index 1. The match is exact: Feb in
  // mixed case leaves m at -1 and is reported.
  for (int i = 0; i < 12 && m < 0; ++i)
    if (std::memcmp(month, kMonths + 3 * i, 3) == 0) m = i;
  if (m < 0) {
    if (f.WarnAt(Off(month), 0, 0, "Pelk: Pelk DATE month value (%.3s) is not between JAN and DEC",
                 reinterpret_cast<const char*>(month)))
      return Stop(kStopValue);
    return true;
  }
  bool stop = false;
  if (m == 1) {
    if (year % 4 == 0) {
      if (day < 1 || day > 29)
        stop = f.WarnAt(Off(v), 0, 0,
                        "Pelk: Pelk DATE value (%u) of FEB (29 days) is not between 1 and 29", day);
    } else if (day < 1 || day > 28) {
      stop = f.WarnAt(Off(v), 0, 0,
                      "Pelk: Pelk DATE value (%u) of FEB (28 days) is not between 1 and 28", day);
    }
  } else if (m == 3 || m == 5 || m == 8 || m == 10) {
    // Counting JAN as 0, the indexes 3, 5, 8 and 10 are APR, JUN, SEP and NOV.
    if (day < 1 || day > 30)
      stop = f.WarnAt(Off(v), 0, 0,
                      "Pelk: Pelk DATE value (%u) of month (30 days) is not between 1 and 30", day);
  } else if (day < 1 || day > 31) {
    stop = f.WarnAt(Off(v), 0, 0,
                    "Pelk: Pelk DATE value (%u) of month (31 days) is not between 1 and 31", day);
  }
  return stop ? Stop(kStopValue) : true;
}

bool Pelk::Price(U* v, uint32_t length) {
  // A small state machine reads the price. 101 3/8 enters kInteger at the first digit, kNumerator
  // at the blank and kDenominator at the slash. 101.25 enters kDecimals at the point and stays
  // there.
  enum { kStart, kInteger, kDecimals, kNumerator, kDenominator } state = kStart;
  // True from the blank until the first numerator digit, so that 101 /8 can be told from 101 3/8.
  bool afterBlank = false;
  for (uint32_t i = 0; i < length; ++i) {
    const unsigned char c = v[i];
    bool stop = false, found = false;
    switch (state) {
      case kStart:
        // A sign or a digit must come first, so .5 is reported at its point.
        if (c == '+' || c == '-' || IsDigit(c))
          state = kInteger;
        else
          found = true, stop = f.WarnAt(Off(v + i), 0, size,
                                        "Pelk: Pelk PRICE value (%c) is not digit.", c);
        break;
      case kInteger:
        // A slash is not accepted in this state, because a fraction must follow a blank: 3/8 on
        // its own is reported at the slash.
        if (c == '.')
          state = kDecimals;
        else if (c == ' ')
          state = kNumerator, afterBlank = true;
        else if (!IsDigit(c))
          found = true, stop = f.WarnAt(Off(v + i), 0, size,
                                        "Pelk: Pelk PRICE value (%c) is not digit.", c);
        break;
      case kDecimals:
        if (!IsDigit(c))
          found = true, stop = f.WarnAt(Off(v + i), 0, size,
                                        "Pelk: Pelk PRICE value (%c) is not digit.", c);
        break;
      case kNumerator:
        if (IsDigit(c)) {
          afterBlank = false;
        } else if (c == '/' && !afterBlank) {
          state = kDenominator;
        } else if (c == '/') {
          found = true;
          stop = f.WarnAt(Off(v + i), 0, size, "Pelk: Pelk PRICE does not contain numerator.");
        } else {
          found = true;
          stop = f.WarnAt(Off(v + i), 0, 0, "Pelk: Pelk PRICE numerator value (%c) is not digit.",
                          c);
        }
        break;
      case kDenominator:
        if (!IsDigit(c))
          found = true, stop = f.WarnAt(Off(v + i), 0, 0,
                                        "Pelk: Pelk PRICE denominator value (%c) is not digit.", c);
        break;
    }
    if (stop) return Stop(kStopValue);
    // The reporter let the finding pass, but the state no longer fits the text, so the rest of the
    // value is left unchecked.
    if (found) return true;
  }
  // The loop accepts a point or a slash as such; this catches a value that ends on one, such as
  // 101 3/. The length test keeps an empty value from reading before its start.
  if (length > 0 && (v[length - 1] == '.' || v[length - 1] == '/') &&
      f.WarnAt(Off(v + length - 1), 0, 0, "Pelk: Pelk PRICE does not contain numerator."))
    return Stop(kStopValue);
  return true;
}

// Follows the partial-update escapes of a string value, counting the
// expanded length X of the open partial (offset P).  A finding ends the
// check of the value.
bool Pelk::Alphanumeric(U* v, U* end, MoxMsg_pelk* pelk) {
  // Without a dictionary entry the room is 0, so an offset is then reported as too large.
  const uint32_t room = pelk ? pelk->size : 0;
  // open means that an offset was given and its text is being counted, utf8 that ESC % 0 was seen,
  // and haveRepeat that the last item was a plain character, which a repeat can copy.
  bool open = false, utf8 = false, haveRepeat = false;
  uint32_t P = 0, X = 0;
  // Stops at 0xFFFFFFFF, so a huge repeat count cannot wrap X round to a small length.
  auto add = [](uint32_t a, uint32_t b) { return b > 0xFFFFFFFFu - a ? 0xFFFFFFFFu : a + b; };
  // 1: go on; 0: the rest of the value is skipped; -1: refused.
  auto closePartial = [&](U* at) -> int {
    // Three characters sent at offset 10 of a field of size 12 have P = 10 and X = 3; 13 is more
    // than 12 and warns. The comparison adds in 64 bits, while the number shown stops at the
    // 32-bit maximum.
    open = false;
    bool stop;
    if (P >= room)
      stop = f.WarnAt(Off(at), 0, size, "Pelk: Partial offset (%u) exceeded dictionary size (%u).",
                      add(P, X), room);
    else if (uint64_t(P) + X > room)
      stop = f.WarnAt(Off(at), 0, size, "Pelk: Partial data (%u) exceeded dictionary size (%u).",
                      add(P, X), room);
    else
      return 1;
    return stop ? (Stop(kStopValue), -1) : 0;
  };
  U* p = v;
  while (p < end) {
    const unsigned char c = *p;
    const bool escBracket = c == ESC && p + 1 < end && p[1] == '[';
    // In UTF-8 text 0x9B can be a later byte of a character. Once utf8 is set it therefore counts
    // as text, and a sequence must begin with ESC [.
    if (escBracket || (c == CSI && !utf8)) {
      if (escBracket && open) {
        const int r = closePartial(p);
        // A result of 0 becomes true and -1 becomes false, so a warning that was let pass ends
        // this check without refusing the value.
        if (r <= 0) return r == 0;
      }
      U* q = p + (escBracket ? 2 : 1);
      uint32_t n = 0;
      for (; q < end && IsDigit(*q); ++q) n = AddDigitSat(n, *q);
      // At the end of the value the byte shown is the separator after it.
      const unsigned char t = *q;
      if (q < end && t == '`') {
        if (n >= room) {
          if (f.WarnAt(Off(q), 0, size, "Pelk: Partial offset (%u) exceeded dictionary size (%u).",
                       n, room))
            return Stop(kStopValue);
          return true;
        }
        // ESC [ opens a new partial; 0x9B moves the offset of an open one
        // and keeps its expanded length.
        if (escBracket || !open) X = 0;
        open = true;
        P = n;
      } else if (q < end && t == 'b') {
        // A repeat needs a plain character directly before it. This is an error and not a warning,
        // so the reporter cannot let it pass.
        if (!haveRepeat) {
          f.ErrorAt(Off(q), 0, size, "Pelk: Partial has no character to repeat.");
          return false;
        }
        X = add(X, n);
      } else {
        if (f.WarnAt(Off(q), 0, size,
                     "Pelk: Partial offset or repeat length value (%c) is not digit", t))
          return Stop(kStopValue);
        return true;
      }
      // The sequence is not a character to copy, so a repeat straight after it is refused.
      haveRepeat = false;
      p = q + 1;
      continue;
    }
    if (c == ESC) {
      // Other escapes take two bytes, or three when a percent sign follows the ESC, and add as
      // much to X.
      uint32_t count = 2;
      if (p + 1 < end && p[1] == '%') {
        count = 3;
        if (p + 2 < end && p[2] == '0') {
          // The switch to UTF-8 has to be the first thing after an offset, while X is still 0.
          if (!open || X != 0) {
            f.ErrorAt(Off(p), 0, size, "Pelk: UTF8 escape sequence found in wrong position.");
            return false;
          }
          utf8 = true;
        }
      }
      X = add(X, count);
      const uint32_t left = static_cast<uint32_t>(end - p);
      // An escape cut short by the end of the value must not carry p past end.
      p += count < left ? count : left;
      haveRepeat = false;
      continue;
    }
    X = add(X, 1);
    haveRepeat = true;
    ++p;
  }
  // The last partial has no ESC [ after it to close it, so it is measured here.
  if (open && closePartial(end) < 0) return false;
  return true;
}

// Works in three steps: the framing, the length against the dictionary, and at level 3 the syntax
// for the type. Without a dictionary entry it ends after the framing.
bool Pelk::Data(U* from, U* to, MoxMsg_validate_level level, MoxMsg_pelk* pelk,
                MoxMsg_mextra* mextra, MoxPelkDict* dict) {
  if (*from != US) {
    f.ErrorAt(Off(from), 0, size, "Pelk: Pelk data does not start with <US>.");
    return false;
  }
  if (*to != RS && *to != FS) {
    f.ErrorAt(Off(to), 0, size, "Pelk: Pelk data does not end with <RS>.");
    return false;
  }
  if (!pelk) return true;
  U* v = from + 1;
  const uint32_t length = static_cast<uint32_t>(to - v);
  // Stays at -1 when the type has no length rule or a number has no mextra, and the length test is
  // then skipped. A limit of 0 is a real one and lets only an empty value through.
  int32_t limit = -1;
  if (pelk->type == MOXMSG_STRING || pelk->type == MOXMSG_OPAQUE)
    limit = pelk->size;
  else if ((pelk->type == MOXMSG_INT || pelk->type == MOXMSG_REAL) && mextra)
    limit = mextra->stringSize;
  if (limit >= 0 && length > uint32_t(limit) &&
      f.WarnAt(Off(v), 0, size, "Pelk: Data length (%u) exceeded dictionary size (%u).", length,
               uint32_t(limit)))
    return Stop(kStopValue);
  if (level != 3) return true;
  switch (pelk->type) {
    case MOXMSG_STRING: {
      bool ok = true;
      if (pelk->format == MOXMSG_PELK_DATE)
        ok = Date(v, length);
      else if (pelk->format == MOXMSG_PELK_TIME)
        ok = Time(v, length);
      else if (pelk->format == MOXMSG_PELK_TIME_SECONDS)
        ok = TimeSeconds(v, length);
      else if (pelk->format == MOXMSG_PELK_ENUMERATED && length >= 1 && length <= 199)
        ok = Enumerated(v, length, pelk, dict);
      // A string that does not open with a control sequence needs no further check than its length
      // and its format.
      if (!ok) return false;
      // The byte after an ESC is at worst the separator that ends the value.
      if (MoxMsg_PelkControl(const_cast<unsigned char*>(v))) return Alphanumeric(v, to, pelk);
      return true;
    }
    case MOXMSG_OPAQUE:
      for (U* p = v; p < to; ++p)
        if ((*p < 0x40 || *p > 0x7F) &&
            f.WarnAt(Off(p), 0, size, "Pelk: Pelk OPAQUE value (%x) is not between 0x40 and 0x7F.",
                     *p))
          return Stop(kStopValue);
      return true;
    case MOXMSG_INT:
      for (U* p = v; p < to; ++p) {
        // A sign is allowed in the first place only: 1-2 is reported at its minus.
        if (p == v && (*p == '+' || *p == '-')) continue;
        if (!IsDigit(*p) &&
            f.WarnAt(Off(p), 0, size, "Pelk: Pelk INTEGER value (%c) is not digit.", *p))
          return Stop(kStopValue);
      }
      return true;
    case MOXMSG_REAL:
      return Price(v, length);
    default:
      if (f.WarnAt(Off(v), 0, size, "Pelk: Pelk type (%u) mismatched with dictionary",
                   uint32_t(pelk->type)))
        return Stop(kStopValue);
      return true;
  }
}

bool Pelk::TypeError(uint32_t shown) {
  // Only the type bytes that lie before the final FS are shown.
  char type[4] = {0, 0, 0, 0};
  // Record passes 2 at most, so the array keeps a zero byte to end the text for %s. With a size of
  // 4, the bytes 1 and 2 are shown, as byte 3 is the final FS.
  for (uint32_t i = 0; i < shown; ++i) type[i] = static_cast<char>(b[1 + i]);
  f.Error("Pelk: Unknown Pelk message type (%s). The correct type must be 4, 312, 316, 317, 318 "
          "or 340.",
          type);
  return false;
}

bool Pelk::Record(MoxMsg_validate_level level, MoxPelkDict* dict) {
  U* last = b + size - 1;
  // This test is what bounds Seq: with an FS as the last byte, the scans below find a separator
  // inside the buffer. The size must not be 0 here; ValidatePelkBuffer turns that away first.
  if (*last != FS) {
    f.ErrorAt(size - 1, 0, size, "Pelk: Pelk buffer does not end with <FS>.");
    return false;
  }
  // The type bytes 1 to 3 are read only when they lie before the final FS.
  if (size < 5) return TypeError(size > 2 ? size - 2 : 0);
  const unsigned char t1 = b[1], t2 = b[2], t3 = b[3];
  auto is = [&](char a, char c) { return t2 == a && t3 == c; };
  // Selects the header layout, or stays 0 for an unknown type. 312, 316 and 317 use A, 318 and 340
  // use B, and C is the layout with a sub type.
  char form = 0;
  if (t1 == '3') {
    if (is('1', '6') || is('1', '2') || is('1', '7'))
      form = 'A';
    else if (is('1', '8') || is('4', '0'))
      form = 'B';
  } else if (is('1', '2') || is('1', '7')) {
    form = 'A';
  } else if (is('1', '8')) {
    form = 'B';
  } else if (t1 == '4') {
    form = 'C';
  }
  if (!form) {
    f.Error("Pelk: Unknown Pelk message type (%c%c%c). The correct type must be 4, 312, 316, "
            "317, 318 or 340.",
            t1, t2, t3);
    return false;
  }
  // From here on Seq(x + 1) is called only where *x is known to be US, RS or GS. Such an x is not
  // the final FS, so x + 1 still lies in the buffer.
  U* s = Seq(b + 4);
  U* cur = nullptr;  // the separator after the header
  if (form == 'A' || form == 'B') {
    // The tag is optional in layouts A and B: without a US the record goes straight on to the
    // header name.
    if (*s == US) {
      U* t = Seq(s + 1);
      if (!Tag(s + 1, t)) return false;
      s = t;
    }
    if (form == 'B' && t1 == '3' && is('4', '0'))
      while (*s == RS) s = Seq(s + 1);
    if (*s != GS) {
      f.ErrorAt(Off(s), 0, size, "Pelk: Unable to locate <GS> for header name.");
      return false;
    }
    U* n = Seq(s + 1);
    if (form == 'A') {
      // In layout A the name may be followed by a US and the RTL. An FS in place of the first RS
      // means a record without fields.
      if (*n == US) {
        U* r = Seq(n + 1);
        if (!Rtl(n + 1, r)) return false;
        n = r;
      }
      if (*n != RS && *n != FS) {
        f.ErrorAt(Off(n), 0, size, "Pelk: Unable to locate <RS> for field.");
        return false;
      }
      cur = n;
    } else {
      // In layout B one RS part may follow the name; after it come a US with the field list number
      // and a US with the RTL, both required.
      if (*n == RS) n = Seq(n + 1);
      if (*n != US) {
        f.ErrorAt(Off(n), 0, size, "Pelk: Unable to locate <US> for field list no.");
        return false;
      }
      U* l = Seq(n + 1);
      if (*l != US) {
        f.ErrorAt(Off(l), 0, size, "Pelk: Unable to locate <US> for rtl.");
        return false;
      }
      if (!Rid(n + 1, l)) return false;
      U* r = Seq(l + 1);
      // A 318 record may end without fields, whereas a 340 record must go on with an RS.
      const bool fsAllowed = t1 == '3' && is('1', '8');
      if (*r != RS && !(fsAllowed && *r == FS)) {
        f.ErrorAt(Off(r), 0, size, "Pelk: Unable to locate <RS> for field.");
        return false;
      }
      if (!Rtl(l + 1, r)) return false;
      cur = r;
    }
  } else {
    while (*s == RS) s = Seq(s + 1);
    // In layout C the US with the sub type is followed by an RS with the field list number, and no
    // RTL is read.
    if (*s != US) {
      f.ErrorAt(Off(s), 0, size, "Pelk: Unable to locate <US> for sub type.");
      return false;
    }
    U* t = Seq(s + 1);
    if (*t != RS) {
      f.ErrorAt(Off(t), 0, size, "Pelk: Unable to locate <RS> for field list no.");
      return false;
    }
    U* l = Seq(t + 1);
    if (*l != RS && *l != FS) {
      f.ErrorAt(Off(l), 0, size, "Pelk: Unable to locate <RS> for field.");
      return false;
    }
    if (!Rid(t + 1, l)) return false;
    cur = l;
  }
  const bool data = level == 2 || level == 3;
  // cur stands on RS or FS at the start of a turn. The separator that ends one value starts the
  // next field, so cur moves forward each time and reaches an FS at the last byte at the latest.
  while (*cur == RS) {
    U* u = Seq(cur + 1);
    if (*u != US) {
      f.ErrorAt(Off(u), 0, size, "Pelk: Pelk fid does not end with <US>.");
      return false;
    }
    int32_t fid = 0;
    // At level 1 the id is not read, and fid stays 0 without being used.
    if (data && !Fid(cur, u, fid)) return false;
    U* v = Seq(u + 1);
    if (*v != RS && *v != FS) {
      f.ErrorAt(Off(v), 0, size, "Pelk: Pelk field does not start with <RS>.");
      return false;
    }
    if (data) {
      MoxMsg_pelk* pelk = dict ? dict->Fid2Pelk(fid) : nullptr;
      if (!pelk) {
        // Not fatal, unlike in a KForm buffer, because the separators still show where the next
        // field begins. The warning is uncounted, so on its own it leaves the result at 0.
        if (f.WarnUncounted("Pelk: Pelk fid (%d) does not exist in dictionary.", fid))
          return Stop(kStopRecord);
      } else if (!Data(u, v, level, pelk, dict->Fid2Mextra(fid), dict)) {
        return false;
      }
    }
    cur = v;
  }
  if (*cur != FS) {
    f.ErrorAt(Off(cur), 0, size, "Pelk: Pelk field does not start with <RS>.");
    return false;
  }
  return true;
}

// A public check on its own findings: 15, 16 or 0.
template <typename Check>
MoxErr Run(char* buffer, uint32_t size, ValidateReporter* reporter, ValidateDetail* detail,
           Check check) {
  // A new Findings for each call, so the verdict covers this one check and no earlier ones.
  Findings f(ReporterOr(reporter), detail);
  Pelk pelk{f, reinterpret_cast<U*>(buffer), size};
  if (!check(pelk)) return Result(kRefused);
  return Result(f.Verdict());
}

inline U* In(const char* p) { return reinterpret_cast<U*>(p); }

}  // namespace

// Gives callers the same scan that the record walk uses, so both agree on where a value ends.
const char* Pelk_Sequence(const char* p) {
  return reinterpret_cast<const char*>(Pelk::Seq(reinterpret_cast<U*>(p)));
}

bool MoxMsg_PelkControl(unsigned char* p) { return p[0] == CSI || (p[0] == ESC && p[1] == '['); }

MoxErr ValidatePelkBuffer(char* buffer, uint32_t size, MoxMsg_validate_level level,
                          ValidateReporter* reporter, ValidateDetail* detail, MoxPelkDict* dict) {
  Findings f(ReporterOr(reporter), detail);
  if (!buffer) {
    f.Error("A given buffer is invalid.");
    return Result(kRefused);
  }
  if (size == 0) {
    f.Error("Pelk: Invalid buffer size (%u).", 0u);
    return Result(kRefused);
  }
  const uintptr_t a = reinterpret_cast<uintptr_t>(buffer);
  // Tested on the address as a number, before Record forms a pointer to the last byte. A sum
  // smaller than a means that the buffer would run past the top of the address space.
  if (a + size < a) {
    f.Error("Pelk: Unable to locate Pelk tail. Pelk size (%u) too large.", size);
    return Result(kRefused);
  }
  Pelk pelk{f, reinterpret_cast<U*>(buffer), size};
  // dict may be null: at levels 2 and 3 each field then draws the warning for an unknown fid, and
  // its value is not checked.
  if (!pelk.Record(level, dict)) return Result(kRefused);
  return Result(f.Verdict());
}

MoxErr ValidatePelkTAG(char* buffer, char* start, char* end, uint32_t size,
                       ValidateReporter* reporter, ValidateDetail* detail) {
  return Run(buffer, size, reporter, detail, [&](Pelk& p) { return p.Tag(In(start), In(end)); });
}
MoxErr ValidatePelkRTL(char* buffer, char* start, char* end, uint32_t size,
                       ValidateReporter* reporter, ValidateDetail* detail) {
  return Run(buffer, size, reporter, detail, [&](Pelk& p) { return p.Rtl(In(start), In(end)); });
}
MoxErr ValidatePelkRID(char* buffer, char* start, char* end, uint32_t size,
                       ValidateReporter* reporter, ValidateDetail* detail) {
  return Run(buffer, size, reporter, detail, [&](Pelk& p) { return p.Rid(In(start), In(end)); });
}
MoxErr ValidatePelkFid(char* buffer, char* start, char* end, uint32_t size,
                       ValidateReporter* reporter, ValidateDetail* detail, int32_t& fid) {
  return Run(buffer, size, reporter, detail,
             [&](Pelk& p) { return p.Fid(In(start), In(end), fid); });
}
MoxErr ValidatePelkData(char* buffer, char* start, char* end, uint32_t size,
                        MoxMsg_validate_level level, ValidateReporter* reporter,
                        ValidateDetail* detail, MoxMsg_pelk* pelk, MoxMsg_mextra* mextra,
                        MoxPelkDict* dict) {
  return Run(buffer, size, reporter, detail, [&](Pelk& p) {
    return p.Data(In(start), In(end), level, pelk, mextra, dict);
  });
}
// The length is taken as given, here and in the seconds, date and price checks below; they do not
// look for the separator after the value.
MoxErr ValidatePelkTime(char* buffer, char* value, uint32_t length, uint32_t size,
                        ValidateReporter* reporter, ValidateDetail* detail) {
  return Run(buffer, size, reporter, detail, [&](Pelk& p) { return p.Time(In(value), length); });
}
MoxErr ValidatePelkTimeSeconds(char* buffer, char* value, uint32_t length, uint32_t size,
                               ValidateReporter* reporter, ValidateDetail* detail) {
  return Run(buffer, size, reporter, detail,
             [&](Pelk& p) { return p.TimeSeconds(In(value), length); });
}
MoxErr ValidatePelkDate(char* buffer, char* value, uint32_t length, uint32_t size,
                        ValidateReporter* reporter, ValidateDetail* detail) {
  return Run(buffer, size, reporter, detail, [&](Pelk& p) { return p.Date(In(value), length); });
}
MoxErr ValidatePelkPrice(char* buffer, char* value, uint32_t length, uint32_t size,
                         ValidateReporter* reporter, ValidateDetail* detail) {
  return Run(buffer, size, reporter, detail, [&](Pelk& p) { return p.Price(In(value), length); });
}
MoxErr ValidatePelkAlphanumeric(char* buffer, char* value, uint32_t size,
                                ValidateReporter* reporter, ValidateDetail* detail,
                                MoxMsg_pelk* pelk) {
  // No length is passed, so the value is taken to reach as far as the next separator, which must
  // exist.
  return Run(buffer, size, reporter, detail, [&](Pelk& p) {
    return p.Alphanumeric(In(value), In(Pelk_Sequence(value)), pelk);
  });
}
