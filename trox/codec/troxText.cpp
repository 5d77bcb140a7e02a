// Text forms of values and encoded data, the name tables, and the parsers
// of reals, dates, times, date-times and dotted IPv4 addresses.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "codec/troxDataTypes_int.h"
#include "codec/troxMessage.h"
#include "codec/troxText.h"
#include "transport_utils/kytVersion.h"

namespace trox_codec {
namespace {

// Message classes start at 1, so class n stands at index n - 1.
const char* const kClassNames[] = {"TROX_MC_REQUEST", "TROX_MC_REFRESH", "TROX_MC_STATUS", "TROX_MC_UPDATE",
                                   "TROX_MC_CLOSE",   "TROX_MC_ACK",     "TROX_MC_GENERIC", "TROX_MC_POST"};

struct Named {
  uint8_t value;
  const char* name;
};
// The values have gaps, so lookups in both directions search this table instead of indexing it.
const Named kDomains[] = {{1, "TROX_DMT_LOGIN"},
                          {4, "TROX_DMT_SOURCE"},
                          {5, "TROX_DMT_DICTIONARY"},
                          {6, "TROX_DMT_MARKET_PRICE"},
                          {7, "TROX_DMT_MARKET_BY_ORDER"},
                          {8, "TROX_DMT_MARKET_BY_PRICE"},
                          {9, "TROX_DMT_MARKET_MAKER"},
                          {10, "TROX_DMT_SYMBOL_LIST"},
                          {12, "TROX_DMT_HISTORY"},
                          {13, "TROX_DMT_HEADLINE"},
                          {14, "TROX_DMT_STORY"},
                          {15, "TROX_DMT_REPLAYHEADLINE"},
                          {16, "TROX_DMT_REPLAYSTORY"},
                          {17, "TROX_DMT_TRANSACTION"},
                          {22, "TROX_DMT_YIELD_CURVE"}};

// Names and display texts are parallel tables indexed by the state value. Their lengths, 6 for
// streams and 3 for data, are repeated as literals in the lookup functions and must change
// together with them.
const char* const kStreamNames[] = {"TROX_STREAM_UNSPECIFIED",   "TROX_STREAM_OPEN",   "TROX_STREAM_NON_STREAMING",
                                    "TROX_STREAM_CLOSED_RECOVER", "TROX_STREAM_CLOSED", "TROX_STREAM_REDIRECTED"};
const char* const kStreamTexts[] = {"Unspecified", "Open", "Non-streaming", "Closed, Recoverable", "Closed",
                                    "Redirected"};
const char* const kDataNames[] = {"TROX_DATA_NO_CHANGE", "TROX_DATA_OK", "TROX_DATA_SUSPECT"};
const char* const kDataTexts[] = {"No Change", "Ok", "Suspect"};

struct Code {
  const char* name;
  const char* text;
};
// The position is the code's value. The two null pairs hold places 17 and 18, so that the entry
// after them stays at 19.
const Code kCodes[] = {{"TROX_SC_NONE", "None"},
                       {"TROX_SC_NOT_FOUND", "Not found"},
                       {"TROX_SC_TIMEOUT", "Timeout"},
                       {"TROX_SC_NOT_ENTITLED", "Not entitled"},
                       {"TROX_SC_INVALID_ARGUMENT", "Invalid argument"},
                       {"TROX_SC_USAGE_ERROR", "Usage error"},
                       {"TROX_SC_PREEMPTED", "Preempted"},
                       {"TROX_SC_JIT_CONFLATION_STARTED", "JIT conflation started"},
                       {"TROX_SC_REALTIME_RESUMED", "Realtime resumed"},
                       {"TROX_SC_FAILOVER_STARTED", "Failover started"},
                       {"TROX_SC_FAILOVER_COMPLETED", "Failover completed"},
                       {"TROX_SC_GAP_DETECTED", "Gap detected"},
                       {"TROX_SC_NO_RESOURCES", "No resources"},
                       {"TROX_SC_TOO_MANY_ITEMS", "Too many items"},
                       {"TROX_SC_ALREADY_OPEN", "Already open"},
                       {"TROX_SC_SOURCE_UNKNOWN", "Source unknown"},
                       {"TROX_SC_NOT_OPEN", "Not open"},
                       {nullptr, nullptr},
                       {nullptr, nullptr},
                       {"TROX_SC_NON_UPDATING_ITEM", "Non-updating item"},
                       {"TROX_SC_UNSUPPORTED_VIEW_TYPE", "Unsupported view type"},
                       {"TROX_SC_INVALID_VIEW", "Invalid view"},
                       {"TROX_SC_FULL_VIEW_PROVIDED", "Full view provided"},
                       {"TROX_SC_UNABLE_TO_REQUEST_AS_BATCH", "Unable to request as batch"}};
constexpr unsigned kCodeCount = sizeof kCodes / sizeof kCodes[0];

const char* const kTimeliness[] = {"Unspecified", "Realtime", "DelayedByUnknown", "DelayedByTimeInfo"};
const char* const kRates[] = {"Unspecified", "TickByTick", "JustInTimeConflated", "ConflatedByRateInfo"};
const char* const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// ---- writing ---------------------------------------------------------------------------

// Places a finished text of n characters: -1 when it and its terminator do
// not fit the capacity.
int put(TroxBufferPair* text, const char* s, size_t n) {
  // On entry length is the capacity, and on success it becomes the text's length, so a buffer used
  // again needs its capacity restored first. A capacity of 5 takes 4 characters and the
  // terminator. A refused text leaves the buffer unchanged.
  if (!text || !text->data || n >= text->length) return TROX_RET_FAILURE;
  std::memcpy(text->data, s, n);
  text->data[n] = 0;
  text->length = uint32_t(n);
  return TROX_RET_SUCCESS;
}
int put(TroxBufferPair* text, const std::string& s) { return put(text, s.data(), s.size()); }

// Texts of up to 127 characters are done in one pass. For a longer one the first call has returned
// the full length, and a second pass writes into a string of that size plus the terminator, which
// is then cut off.
template <typename... Args>
std::string format(const char* fmt, Args... args) {
  char small[128];
  const int n = std::snprintf(small, sizeof small, fmt, args...);
  if (n < 0) return std::string();
  if (size_t(n) < sizeof small) return std::string(small, size_t(n));
  std::string big(size_t(n) + 1, '\0');
  std::snprintf(&big[0], big.size(), fmt, args...);
  big.resize(size_t(n));
  return big;
}

bool dateIsZero(const TroxDate& d) { return d.day == 0 && d.month == 0 && d.year == 0; }
bool timeIsBlank(const TroxTime& t) {
  return t.hour == 255 && t.minute == 255 && t.second == 255 && t.millisecond == 0xFFFF;
}

// The digits of a real's magnitude with its hint applied.
std::string realText(const TroxReal& r) {
  if (r.isBlank) return std::string();
  const bool negative = r.value < 0;
  // Negating in unsigned arithmetic also works for the lowest 64-bit value, whose magnitude does
  // not fit a signed integer.
  const uint64_t mag = negative ? uint64_t(0) - uint64_t(r.value) : uint64_t(r.value);
  std::string s;
  // Hints from 22 up are fractions over a power of two. Value 13 with hint 24 has shift 2, so the
  // whole part is 13 >> 2 = 3 and the remainder is 1, giving "3 1/4". The caller has refused hints
  // above 30, which keeps the shift at 8 or less.
  if (r.hint >= 22) {
    const unsigned shift = r.hint - 22u;
    const uint64_t whole = mag >> shift;
    const uint64_t num = mag & ((uint64_t(1) << shift) - 1);
    const std::string frac = std::to_string(num) + "/" + std::to_string(uint64_t(1) << shift);
    if (num == 0)
      s = std::to_string(whole);
    else if (whole == 0)
      s = frac;
    else
      s = std::to_string(whole) + " " + frac;
  } else if (r.hint >= 14) {
    // Hints 14 to 21 stand for 0 to 7 added zeros: value 5 with hint 16 gives "500".
    s = std::to_string(mag) + std::string(r.hint - 14u, '0');
  } else {
    const size_t places = 14u - r.hint;
    std::string digits = std::to_string(mag);
    // Padding leaves at least one digit before the point. Value 5 with hint 12 has 2 places, so
    // "5" grows to "005" and is split into "0.05".
    if (digits.size() <= places) digits.insert(0, places + 1 - digits.size(), '0');
    s = digits.substr(0, digits.size() - places) + "." + digits.substr(digits.size() - places);
  }
  return negative ? "-" + s : s;
}

// Builds the date part, the separator and the time part as the type asks. A zero date or a blank
// time is left out, and a date-time with both gives the empty text.
std::string dateTimeText(uint8_t type, const TroxDateTime& dt) {
  std::string s;
  const bool dateZero = dateIsZero(dt.date);
  if (type == TROX_DT_DATETIME && dateZero && timeIsBlank(dt.time)) return s;
  if (type != TROX_DT_TIME && !dateZero) {
    const TroxDate& d = dt.date;
    if (!troxDateIsValid(&d)) {
      s = "Invalid date";
    } else {
      // A missing day, month or year is replaced by spaces of the same width, so the other parts
      // keep their columns: March 2020 without a day becomes "   MAR 2020".
      s += d.day ? format("%02d ", d.day) : std::string("   ");
      // This index has no bound of its own and depends on troxDateIsValid having refused a month
      // above 12.
      s += d.month ? std::string(kMonths[d.month - 1]) + " " : std::string("    ");
      s += d.year ? format("%4d", d.year) : std::string("    ");
    }
  }
  if (type == TROX_DT_DATE) return s;
  // The separator is written even when one part is absent, so a date-time without a date begins
  // with a space and one without a time ends with one.
  if (type == TROX_DT_DATETIME) s += " ";
  const TroxTime& t = dt.time;
  if (!timeIsBlank(t)) s += format("%02d:%02d:%02d:%03d", t.hour, t.minute, t.second, t.millisecond);
  return s;
}

std::string qosText(const TroxQos& q) {
  return format("Qos: %s/%s/%s - timeInfo: %d - rateInfo: %d", troxQosTimelinessText(q.timeliness),
                troxQosRateText(q.rate), (q.dynamic & 1) ? "Dynamic" : "Static", q.timeInfo, q.rateInfo);
}

std::string stateText(const TroxState& s) {
  // The precision bounds the copy by the stored length, as the state's text need not be
  // zero-terminated. An empty text may have a null pointer, so a literal takes its place.
  return format("State: %s/%s/%s - text: \"%.*s\"", troxStreamStateText(s.streamState),
                troxDataStateText(s.dataState), troxStateCodeText(s.code), int(s.text.length),
                s.text.length ? s.text.data : "");
}

int dateTimeToText(TroxBufferPair* text, uint8_t type, const TroxDateTime& dt) {
  if (type != TROX_DT_DATE && type != TROX_DT_TIME && type != TROX_DT_DATETIME) return TROX_RET_UNSUPPORTED_TYPE;
  return put(text, dateTimeText(type, dt));
}

// A date or a time placed in an otherwise blank date-time.
TroxDateTime blankDateTime() {
  // The zeroed date already reads as absent, but a zeroed time would be midnight, so the time
  // fields need their blank values.
  TroxDateTime dt{};
  dt.time = TroxTime{255, 255, 255, 0xFFFF};
  return dt;
}

int floatingText(TroxBufferPair* text, double v) {
  if (!text) return TROX_RET_FAILURE;
  // The number of significant digits follows from the capacity: a buffer of 20 asks for 17. Below
  // 3 the precision is negative, which printf treats as not given. A sign or an exponent can still
  // make the text too long, and put then refuses it.
  const int precision = int(text->length) - 3;
  return put(text, format("%.*g", precision, v));
}

// ---- parsing ---------------------------------------------------------------------------

std::string textOf(const TroxBufferPair* text) {
  // A null text becomes the empty string, which troxTextToReal turns into a blank and the date and
  // time parsers refuse. The copy is also what gives the sscanf calls their terminator.
  if (!text || !text->data) return std::string();
  // Up to the first zero byte, as zero-terminated text would end there.
  const void* zero = std::memchr(text->data, 0, text->length);
  const size_t n = zero ? size_t(static_cast<const char*>(zero) - text->data) : text->length;
  return std::string(text->data, n);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Digits at p as an unsigned number (stops when it would overflow 32 bits).
unsigned readNumber(const char*& p) {
  uint64_t v = 0;
  while (isDigit(*p)) {
    // Once the value reaches the limit, further digits are passed over without being added, so p
    // still ends behind the whole number and the result is capped: 9999999999 gives 4294967295.
    // Without any digit the result is 0 and p does not move.
    if (v < 0xFFFFFFFFull) v = v * 10 + unsigned(*p - '0');
    ++p;
  }
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : unsigned(v);
}

// Maps the denominators 1, 2, 4 and so on up to 256 to hints 22 to 30, so 4 gives 24. Anything
// else, zero included, gives -1.
int denominatorHint(uint64_t denominator) {
  for (int h = 22; h <= 30; ++h)
    if (denominator == (uint64_t(1) << (h - 22))) return h;
  return -1;
}

// Accumulates digits while the value stays within 63 bits; false when one
// more digit would overflow.
bool addDigit(uint64_t& v, char c) {
  const uint64_t d = uint64_t(c - '0');
  // Testing before multiplying avoids the overflow itself. At 922337203685477580 a 7 still fits
  // and reaches the largest signed value, while an 8 is refused.
  if (v > (uint64_t(INT64_MAX) - d) / 10) return false;
  v = v * 10 + d;
  return true;
}

// Reads a whole number, a decimal, a fraction or a whole number with a fraction, after leading
// spaces and an optional sign. The result is cleared at the start and filled in at the end, so bad
// text leaves it cleared.
int parseReal(TroxReal* real, const std::string& s) {
  const char* p = s.c_str();
  while (*p == ' ') ++p;
  *real = TroxReal{};
  // An empty text and exactly "+0" mean blank, while "0" is an ordinary zero.
  if (std::strcmp(p, "+0") == 0 || *p == 0) {
    real->isBlank = 1;
    return TROX_RET_SUCCESS;
  }
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  uint64_t value = 0;
  unsigned zeros = 0, digits = 0;
  while (isDigit(*p)) {
    if (!addDigit(value, *p)) return TROX_RET_BAD_DATA;
    // Counts the current run of zeros and starts over at any other digit, so after the loop it
    // holds the trailing zeros: 2 for "1500", 0 for "1005".
    zeros = *p == '0' ? zeros + 1 : 0;
    ++digits;
    ++p;
  }
  int hint = 14;
  // After the digits: a space followed by nothing more keeps them whole.
  const char* after = p;
  while (*after == ' ') ++after;
  // A number followed by a slash is a numerator, and one followed by a space and more text is the
  // whole part of a mixed number. Trailing spaces alone make neither.
  const bool fraction = *p == '/' || (*p == ' ' && *after != 0);
  if (*p == '.') {
    ++p;
    unsigned k = 0;
    while (isDigit(*p)) {
      // Decimals are appended to the same value and counted: "1.25" becomes 125 with k = 2 and
      // hint 12. Digits after the fourteenth are dropped without rounding, which keeps the hint at
      // 0 or above.
      if (k < 14) {
        if (!addDigit(value, *p)) return TROX_RET_BAD_DATA;
        ++k;
      }
      ++p;
    }
    hint = 14 - int(k);
  } else if (fraction) {
    // For "3 1/4" the number read so far is the whole part, and the numerator is read anew. The
    // result is 3 * 4 + 1 = 13 with hint 24. For "1/4" the number read is already the numerator.
    uint64_t whole = 0, numerator = value;
    if (*p == ' ') {
      p = after;
      whole = value;
      if (!isDigit(*p)) return TROX_RET_BAD_DATA;
      numerator = 0;
      while (isDigit(*p))
        if (!addDigit(numerator, *p++)) return TROX_RET_BAD_DATA;
      if (*p != '/') return TROX_RET_BAD_DATA;
    }
    ++p;  // the slash
    if (!isDigit(*p)) return TROX_RET_BAD_DATA;
    uint64_t denominator = 0;
    while (isDigit(*p))
      if (!addDigit(denominator, *p++)) return TROX_RET_BAD_DATA;
    hint = denominatorHint(denominator);
    // This also stops a zero denominator before the division below.
    if (hint < 0) return TROX_RET_BAD_DATA;
    if (whole > (uint64_t(INT64_MAX) - numerator) / denominator) return TROX_RET_BAD_DATA;
    value = whole * denominator + numerator;
  } else {
    if (digits == 0) return TROX_RET_BAD_DATA;
    // Trailing zeros become the exponent, up to hint 21; digits followed by
    // spaces keep them (hint 14).
    if (zeros && zeros < digits && *p != ' ') {
      unsigned take = zeros;
      for (unsigned i = 0; i < take; ++i) value /= 10;
      // The exponent goes no higher than 7, so surplus zeros are multiplied back in: a 1 with ten
      // zeros becomes value 1000 with hint 21.
      for (; take > 7; --take) {
        if (value > uint64_t(INT64_MAX) / 10) return TROX_RET_BAD_DATA;
        value *= 10;
      }
      hint = 14 + int(take);
    }
  }
  while (*p == ' ') ++p;
  if (*p != 0) return TROX_RET_BAD_DATA;
  real->hint = uint8_t(hint);
  // The digits were held within 63 bits, so the conversion and the negation cannot overflow.
  real->value = negative ? -int64_t(value) : int64_t(value);
  return TROX_RET_SUCCESS;
}

// A month name read from the text with a bound: at most the three letters
// that can match, plus one.
uint8_t monthOf(const char* word) { return troxMonthFromName(word); }

// The same characters that sscanf skips as white space in the C locale, so that withShortWord
// finds the same word as the formats do.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The text with the word after its first number cut to four characters, so
// that "%d %4s ..." reads what "%d %s ..." reads: a longer word matches no
// month name either way, and the numbers after it are still read.
std::string withShortWord(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  const size_t digits = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  if (i == digits) return s;
  while (i < s.size() && isSpace(s[i])) ++i;
  size_t end = i;
  while (end < s.size() && !isSpace(s[end])) ++end;
  if (end - i <= 4) return s;
  // Four characters are kept and not three, because "MARCH" cut to "MAR" would wrongly match a
  // month. As "MARC" it matches none, and the rest of the text follows unchanged.
  return s.substr(0, i + 4) + s.substr(end);
}

// Two-digit years belong to the 1900s: 99 gives 1999 and 20 gives 1920. Other values pass through.
uint16_t fullYear(int y) { return uint16_t(y >= 0 && y <= 99 ? y + 1900 : y); }

// Three numbers as a date: year first when the first is 256 or more, else
// month, day, year.
void numericDate(TroxDate* d, int x, int y, int z) {
  if (x >= 256) {
    d->year = uint16_t(x);
    d->month = uint8_t(y);
    d->day = uint8_t(z);
  } else {
    d->month = uint8_t(x);
    d->day = uint8_t(y);
    d->year = fullYear(z);
  }
}

// Three numbers are tried first, then day, month name and year, and last a hand-written reader for
// partly blank dates. The fourth character, a digit or a letter, decides which of the guarded
// forms are tried.
int parseDate(TroxDate* date, const std::string& s) {
  const char* c = s.c_str();
  int x = 0, y = 0, z = 0;
  *date = TroxDate{};
  const bool fourthDigit = s.size() > 3 && isDigit(s[3]);
  const bool fourthLetter = s.size() > 3 && isLetter(s[3]);
  if (std::sscanf(c, "%d/%d/%d", &x, &y, &z) == 3 || std::sscanf(c, "%d%d%d", &x, &y, &z) == 3 ||
      (fourthDigit && std::sscanf(c, "%d %d %d", &x, &y, &z) == 3)) {
    numericDate(date, x, y, z);
    return TROX_RET_SUCCESS;
  }
  char word[5] = {0};
  const std::string named = withShortWord(s);
  if (fourthLetter && std::sscanf(named.c_str(), "%d %4s %d", &x, word, &z) == 3) {
    date->day = uint8_t(x);
    date->month = monthOf(word);
    date->year = fullYear(z);
    return TROX_RET_SUCCESS;
  }
  // Dates with a part missing end up here. In "   MAR 2020" no digit stands at the start, so the
  // day is 0, and "12 MAR" leaves the year 0.
  const char* p = c;
  date->day = uint8_t(readNumber(p));
  while (*p == ' ') ++p;
  // Spaces alone or a single number count as a blank date, so the day just read is discarded.
  if (*p == 0) {
    *date = TroxDate{};
    return TROX_RET_SUCCESS;
  }
  char name[4] = {0};
  for (int i = 0; i < 3 && p[i]; ++i) name[i] = p[i];
  const uint8_t month = monthOf(name);
  if (month == 0) return TROX_RET_BAD_DATA;
  date->month = month;
  // Steps over the three letters and the separator after them, stopping early if the text ends.
  for (int i = 0; i < 4 && *p; ++i) ++p;
  date->year = uint16_t(readNumber(p));
  return TROX_RET_SUCCESS;
}

void setTime(TroxTime* t, int h, int m, int sec, int ms) {
  t->hour = uint8_t(h);
  t->minute = uint8_t(m);
  t->second = uint8_t(sec);
  t->millisecond = uint16_t(ms);
}

// An hour and a minute are enough in all the forms, and seconds and milliseconds that are not
// given stay 0.
int parseTime(TroxTime* time, const std::string& s) {
  const char* c = s.c_str();
  int h = 0, m = 0, sec = 0, ms = 0;
  *time = TroxTime{};
  if (std::sscanf(c, "%d:%d:%d:%d", &h, &m, &sec, &ms) >= 2) {
    setTime(time, h, m, sec, ms);
    return TROX_RET_SUCCESS;
  }
  // The failed attempt may already have stored an hour, so the values are reset before the next
  // format.
  h = m = sec = ms = 0;
  if (std::sscanf(c, "%d%d%d%d", &h, &m, &sec, &ms) >= 2) {
    setTime(time, h, m, sec, ms);
    return TROX_RET_SUCCESS;
  }
  const char* p = c;
  while (*p == ' ') ++p;
  // readNumber gives 0 where no digit stands, so "12:", which the formats above refuse, is read as
  // 12:00:00.
  h = int(readNumber(p));
  if (*p++ != ':') return TROX_RET_BAD_DATA;
  m = int(readNumber(p));
  sec = ms = 0;
  if (*p == ':') {
    ++p;
    sec = int(readNumber(p));
    if (*p == ':') {
      ++p;
      ms = int(readNumber(p));
    }
  }
  setTime(time, h, m, sec, ms);
  return TROX_RET_SUCCESS;
}

// Tries six formats in order and takes the first that yields five values, which means a full date
// with hour and minute. The fixed form is the last resort. The result stays cleared until a form
// has matched, so a failure returns it cleared.
int parseDateTime(TroxDateTime* dt, const std::string& s) {
  const char* c = s.c_str();
  const bool fourthDigit = s.size() > 3 && isDigit(s[3]);
  const bool fourthLetter = s.size() > 3 && isLetter(s[3]);
  *dt = TroxDateTime{};
  const std::string shortWord = withShortWord(s);
  const char* w = shortWord.c_str();
  int v[7];
  char word[5];
  auto numeric = [dt, &v]() {
    numericDate(&dt->date, v[0], v[1], v[2]);
    setTime(&dt->time, v[3], v[4], v[5], v[6]);
    return TROX_RET_SUCCESS;
  };
  // In the named formats the month goes into word and v[1] is not filled, so the year and the time
  // keep the same positions as in the numeric ones.
  auto named = [dt, &v, &word]() {
    dt->date.day = uint8_t(v[0]);
    dt->date.month = monthOf(word);
    dt->date.year = fullYear(v[2]);
    setTime(&dt->time, v[3], v[4], v[5], v[6]);
    return TROX_RET_SUCCESS;
  };
  // An attempt that falls short can leave values behind, which would show up as seconds or
  // milliseconds of a later, shorter match. It therefore runs before each attempt.
  auto clear = [&v, &word]() {
    for (int& x : v) x = 0;
    std::memset(word, 0, sizeof word);
  };
  clear();
  if (std::sscanf(c, "%d/%d/%d %d:%d:%d:%d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]) >= 5)
    return numeric();
  clear();
  if (fourthDigit && std::sscanf(c, "%d %d %d %d %d %d %d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]) >= 5)
    return numeric();
  clear();
  if (fourthLetter && std::sscanf(w, "%d %4s %d %d %d %d %d", &v[0], word, &v[2], &v[3], &v[4], &v[5], &v[6]) >= 5)
    return named();
  clear();
  if (std::sscanf(c, "%d/%d/%d %d %d %d %d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]) >= 5)
    return numeric();
  clear();
  if (fourthDigit && std::sscanf(c, "%d %d %d %d:%d:%d:%d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]) >= 5)
    return numeric();
  clear();
  if (fourthLetter && std::sscanf(w, "%d %4s %d %d:%d:%d:%d", &v[0], word, &v[2], &v[3], &v[4], &v[5], &v[6]) >= 5)
    return named();
  // The fixed form month/day/year hour:minute:second[:millisecond].
  clear();
  const char* p = c;
  while (*p == ' ') ++p;
  const char seps[] = {'/', '/', ' ', ':', ':'};
  // Six numbers and the five separators between them must be present in this order, but a number
  // without digits counts as 0: "3//2020 10:30:15" gives month 3 and day 0.
  for (int i = 0; i < 6; ++i) {
    v[i] = int(readNumber(p));
    if (i < 5 && *p++ != seps[i]) return TROX_RET_BAD_DATA;
  }
  if (*p == ':') {
    ++p;
    v[6] = int(readNumber(p));
  }
  dt->date.month = uint8_t(v[0]);
  dt->date.day = uint8_t(v[1]);
  dt->date.year = uint16_t(v[2]);
  setTime(&dt->time, v[3], v[4], v[5], v[6]);
  return TROX_RET_SUCCESS;
}

}  // namespace

// Text of a value through its type (the data type table's text operation).
int primitiveValueToText(const void* value, uint8_t type, TroxBufferPair* text) {
  // The value must point to the C type that belongs to the type code, as the casts below cannot
  // check it. The text's length must hold its capacity on entry.
  if (!value || !text) return TROX_RET_FAILURE;
  switch (type) {
    case TROX_DT_INT:
      return put(text, format("%" PRId64, *static_cast<const int64_t*>(value)));
    case TROX_DT_UINT:
      return put(text, format("%" PRIu64, *static_cast<const uint64_t*>(value)));
    case TROX_DT_FLOAT:
      return floatingText(text, double(*static_cast<const float*>(value)));
    case TROX_DT_DOUBLE:
      return floatingText(text, *static_cast<const double*>(value));
    case TROX_DT_REAL:
      return troxRealToText(text, static_cast<const TroxReal*>(value));
    case TROX_DT_ENUM:
      return put(text, format("%u", unsigned(*static_cast<const uint16_t*>(value))));
    case TROX_DT_DATE: {
      TroxDateTime dt = blankDateTime();
      dt.date = *static_cast<const TroxDate*>(value);
      return dateTimeToText(text, TROX_DT_DATE, dt);
    }
    case TROX_DT_TIME: {
      TroxDateTime dt = blankDateTime();
      dt.time = *static_cast<const TroxTime*>(value);
      return dateTimeToText(text, TROX_DT_TIME, dt);
    }
    case TROX_DT_DATETIME:
      return dateTimeToText(text, TROX_DT_DATETIME, *static_cast<const TroxDateTime*>(value));
    case TROX_DT_QOS:
      return troxQosToText(text, static_cast<const TroxQos*>(value));
    case TROX_DT_STATE:
      return troxStateToText(text, static_cast<const TroxState*>(value));
    case TROX_DT_BUFFER:
    case TROX_DT_ASCII_STRING:
    case TROX_DT_UTF8_STRING:
    case TROX_DT_VARNEX_STRING: {
      const TroxBufferPair& b = *static_cast<const TroxBufferPair*>(value);
      // The bytes are copied by length, zero bytes included. An empty value may have a null
      // pointer, so a literal stands in for the copy.
      return put(text, b.length ? b.data : "", b.length);
    }
    default:
      return TROX_RET_FAILURE;
  }
}

// Text of the encoded value at the cursor: decoded with the named decoder;
// a blank gives the empty text and 15, a decoder's failure is returned.
int encodedPrimitiveToText(TroxDecodeIterator* iter, uint8_t type, TroxBufferPair* text) {
  // One storage serves all the decoders. Members of a union share its address, so &v can be handed
  // to primitiveValueToText for whichever type was decoded.
  union {
    int64_t i;
    uint64_t u;
    float f;
    double d;
    TroxReal real;
    TroxDate date;
    TroxTime time;
    TroxDateTime dateTime;
    TroxQos qos;
    TroxState state;
    uint16_t e;
    TroxBufferPair buffer;
  } v;
  std::memset(&v, 0, sizeof v);
  int ret;
  // Each type here needs its counterpart in primitiveValueToText, which casts the same storage
  // back by the same type code.
  switch (type) {
    case TROX_DT_INT: ret = troxDecodeInt(iter, &v.i); break;
    case TROX_DT_UINT: ret = troxDecodeUInt(iter, &v.u); break;
    case TROX_DT_FLOAT: ret = troxDecodeFloat(iter, &v.f); break;
    case TROX_DT_DOUBLE: ret = troxDecodeDouble(iter, &v.d); break;
    case TROX_DT_REAL: ret = troxDecodeReal(iter, &v.real); break;
    case TROX_DT_DATE: ret = troxDecodeDate(iter, &v.date); break;
    case TROX_DT_TIME: ret = troxDecodeTime(iter, &v.time); break;
    case TROX_DT_DATETIME: ret = troxDecodeDateTime(iter, &v.dateTime); break;
    case TROX_DT_QOS: ret = troxDecodeQos(iter, &v.qos); break;
    case TROX_DT_STATE: ret = troxDecodeState(iter, &v.state); break;
    case TROX_DT_ENUM: ret = troxDecodeEnum(iter, &v.e); break;
    case TROX_DT_BUFFER:
    case TROX_DT_ASCII_STRING:
    case TROX_DT_UTF8_STRING:
    case TROX_DT_VARNEX_STRING: ret = troxDecodeBuffer(iter, &v.buffer); break;
    default: return TROX_RET_FAILURE;
  }
  if (ret < 0) return ret;
  if (ret == TROX_RET_BLANK) {
    // A failure to place even the empty text, such as a capacity of 0, takes precedence over the
    // blank code.
    const int placed = put(text, "", 0);
    return placed < 0 ? placed : TROX_RET_BLANK;
  }
  return primitiveValueToText(&v, type, text);
}

}  // namespace trox_codec

using namespace trox_codec;

extern "C" {

const char* troxMsgClassName(uint8_t msgClass) {
  // An unknown class gives null, unlike the lookups below that return an "Unknown" text, so
  // callers must check before printing.
  return msgClass >= 1 && msgClass <= 8 ? kClassNames[msgClass - 1] : nullptr;
}

const char* troxDomainTypeName(uint8_t domainType) {
  for (const Named& d : kDomains)
    if (d.value == domainType) return d.name;
  return "Unknown Domain Type";
}

// The comparison is exact and case-sensitive. The result 0 for an unknown name is unambiguous
// because no domain in the table has that value.
uint8_t troxDomainTypeFromName(const char* name) {
  if (!name) return 0;
  for (const Named& d : kDomains)
    if (std::strcmp(d.name, name) == 0) return d.value;
  return 0;
}

const char* troxStreamStateName(uint8_t s) { return s < 6 ? kStreamNames[s] : "Unknown Stream State"; }
const char* troxStreamStateText(uint8_t s) { return s < 6 ? kStreamTexts[s] : "Unknown Stream State"; }
const char* troxDataStateName(uint8_t s) { return s < 3 ? kDataNames[s] : "Unknown Data State"; }
const char* troxDataStateText(uint8_t s) { return s < 3 ? kDataTexts[s] : "Unknown Data State"; }
const char* troxStateCodeName(uint8_t c) {
  // The null test catches the two unassigned places inside the table, so codes 17 and 18 are
  // unknown just like those from 24 up.
  return c < kCodeCount && kCodes[c].name ? kCodes[c].name : "Unknown State Code";
}
// Unlike the name lookup, an unknown code gives an empty text here, which leaves its place in
// stateText empty.
const char* troxStateCodeText(uint8_t c) { return c < kCodeCount && kCodes[c].text ? kCodes[c].text : ""; }
const char* troxQosTimelinessText(uint8_t t) { return t < 4 ? kTimeliness[t] : "Unknown QosTimeliness"; }
const char* troxQosRateText(uint8_t r) { return r < 4 ? kRates[r] : "Unknown QosRate"; }

int troxQosToText(TroxBufferPair* text, const TroxQos* qos) {
  return qos ? put(text, qosText(*qos)) : TROX_RET_FAILURE;
}

int troxStateToText(TroxBufferPair* text, const TroxState* state) {
  return state ? put(text, stateText(*state)) : TROX_RET_FAILURE;
}

int troxDateTimeToText(TroxBufferPair* text, uint8_t type, const TroxDateTime* dateTime) {
  return dateTime ? dateTimeToText(text, type, *dateTime) : TROX_RET_FAILURE;
}

int troxRealToText(TroxBufferPair* text, const TroxReal* real) {
  // A hint above 30 has no denominator and is refused before realText shifts by it. A blank passes
  // with any hint, as realText returns before reading it.
  if (!real || (!real->isBlank && real->hint > 30)) return TROX_RET_FAILURE;
  return put(text, realText(*real));
}

int troxTextToReal(TroxReal* real, const TroxBufferPair* text) {
  if (!real) return TROX_RET_BAD_DATA;
  // A null or empty text is no error here: it succeeds and gives a blank real.
  return parseReal(real, textOf(text));
}

int troxTextToDouble(double* value, const TroxBufferPair* text) {
  TroxReal real;
  if (!value) return TROX_RET_BAD_DATA;
  const int ret = parseReal(&real, textOf(text));
  if (ret < 0) return ret;
  return troxRealToDouble(value, &real) < 0 ? TROX_RET_BAD_DATA : TROX_RET_SUCCESS;
}

int troxTextToDate(TroxDate* date, const TroxBufferPair* text) {
  const std::string s = textOf(text);
  // The empty text is refused here because parseDate would accept it as a blank date, as it does a
  // text of spaces.
  if (!date || s.empty()) return TROX_RET_BAD_DATA;
  return parseDate(date, s);
}

int troxTextToTime(TroxTime* time, const TroxBufferPair* text) {
  const std::string s = textOf(text);
  if (!time || s.empty()) return TROX_RET_BAD_DATA;
  return parseTime(time, s);
}

int troxTextToDateTime(TroxDateTime* dateTime, const TroxBufferPair* text) {
  const std::string s = textOf(text);
  if (!dateTime || s.empty()) return TROX_RET_BAD_DATA;
  return parseDateTime(dateTime, s);
}

// Matches the three capital letters exactly and gives 1 to 12, or 0 when nothing matches.
uint8_t troxMonthFromName(const char* name) {
  if (!name) return 0;
  for (int i = 0; i < 12; ++i)
    if (std::strcmp(kMonths[i], name) == 0) return uint8_t(i + 1);
  return 0;
}

int troxIPv4FromText(const char* text, uint32_t* address) {
  if (!text || !address) return TROX_RET_FAILURE;
  const char* p = text;
  uint32_t result = 0;
  for (int part = 0; part < 4; ++part) {
    if (!isDigit(*p)) return TROX_RET_FAILURE;
    unsigned v = 0;
    int digits = 0;
    while (isDigit(*p)) {
      v = v * 10 + unsigned(*p++ - '0');
      // Checking after every digit keeps v small and refuses both "256" and "0001". Leading zeros
      // within three digits are read as decimal, so "010" is 10.
      if (++digits > 3 || v > 255) return TROX_RET_FAILURE;
    }
    result = (result << 8) | v;
    if (part < 3 && *p++ != '.') return TROX_RET_FAILURE;
  }
  if (*p != 0) return TROX_RET_FAILURE;
  *address = result;
  return TROX_RET_SUCCESS;
}

int troxIPv4ToText(uint32_t address, char* text) {
  if (!text) return TROX_RET_FAILURE;
  return std::snprintf(text, 16, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                       address & 0xFF);
}

void troxQueryCodecLibraryVersion(TroxCodecVersionInfo* info) {
  if (!info) return;
  info->productVersion = KYT_VERSION_PACKAGE;
  info->internalVersion = KYT_VERSION_INTERNAL;
  info->productDate = KYT_VERSION_DATE;
}

}  // extern "C"
