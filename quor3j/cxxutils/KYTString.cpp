/*
 * Implements a growable character string that owns one heap buffer and tracks its length
 * separately. The methods rely on buf being non-null, on capacity counting the allocated bytes
 * with the terminator, and on buf[length] being '\0', so length must stay below capacity.
 * Constructors go through replaceBuffer, which drops the content, while appends and prepends of
 * text make room through reserveFor and reallocate, which keep it. Numbers are first turned into
 * text and then stored, appended or prepended like other text. Positions in a KYTString count from
 * 1 and ranges include both ends.
 */
#include "cxxutils/KYTString.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

// Counts bytes with the terminator, so a default string takes 79 characters before it grows.
unsigned KYTString::defaultCapacity = 80;
// toBoolean compares this with a lower-cased copy, so a value with capitals would never match.
const char* KYTString::trueString = "true";

namespace {

// Integer appends make sure of length + 11 bytes before printing; short and
// floating-point appends, and number prepends, of length + 80.
const unsigned kIntegerRoom = 11;
const unsigned kStreamRoom = 80;

// Integers of every width print as their value narrowed to 32 bits.
std::string int32Text(int32_t v) {
  char tmp[16];
  std::snprintf(tmp, sizeof tmp, "%i", v);
  return tmp;
}

// Going through uint32_t keeps the low 32 bits: unsigned 4294967295 becomes -1, and a 64-bit
// 4294967301 becomes 5.
template <class T>
int32_t narrow32(T v) {
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}

// The default stream format keeps six significant digits, so 1234567.0 gives 1.23457e+06.
std::string doubleText(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

template <class T>
std::string streamed(T v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

}  // namespace

// Allocates before deleting, so a failed new leaves the old string intact. A size of 0 is raised
// to 1 because even an empty string needs its terminator.
void KYTString::replaceBuffer(unsigned size) {
  if (size == 0) size = 1;
  char* fresh = new char[size];
  fresh[0] = '\0';
  delete[] buf;
  buf = fresh;
  capacity = size;
  length = 0;
}

KYTString::KYTString() : buf(nullptr), capacity(0), length(0) { replaceBuffer(defaultCapacity); }

KYTString::KYTString(unsigned n) : buf(nullptr), capacity(0), length(0) { replaceBuffer(n + 1); }

KYTString::KYTString(char c, unsigned n) : buf(nullptr), capacity(0), length(0) {
  replaceBuffer(n + 1);
  std::memset(buf, c, n);
  length = n;
  buf[n] = '\0';
}

KYTString::KYTString(const char* text) : buf(nullptr), capacity(0), length(0) {
  if (!text) {
    replaceBuffer(1);
    return;
  }
  const unsigned n = static_cast<unsigned>(std::strlen(text));
  replaceBuffer(n + 1);
  std::memcpy(buf, text, n + 1);
  length = n;
}

// Copies n bytes without looking for a terminator, so text must have n readable bytes; zero bytes
// among them are kept and counted.
KYTString::KYTString(const char* text, unsigned n) : buf(nullptr), capacity(0), length(0) {
  if (!text) {
    replaceBuffer(1);
    return;
  }
  replaceBuffer(n + 1);
  std::memcpy(buf, text, n);
  length = n;
  buf[n] = '\0';
}

// A negative n is passed on as a null text, which gives an empty string instead of a huge unsigned
// count.
KYTString::KYTString(const char* text, int n)
    : KYTString(n < 0 ? nullptr : text, n < 0 ? 0u : static_cast<unsigned>(n)) {}

KYTString::KYTString(const KYTString& other) : buf(nullptr), capacity(0), length(0) {
  replaceBuffer(other.capacity);
  std::memcpy(buf, other.buf, other.length + 1);
  length = other.length;
}

KYTString::~KYTString() { delete[] buf; }

// An empty or null text also shrinks the buffer to one byte, unlike assigning null, which keeps
// the capacity.
KYTString& KYTString::set(const char* text, unsigned n) {
  if (!text || n == 0) {
    replaceBuffer(1);
    return *this;
  }
  // The terminator needs a byte too: with capacity 6, five characters fit and six do not.
  if (n >= capacity) {
    // The text may lie in the old buffer: copy before freeing it.
    char* fresh = new char[n + 1];
    std::memcpy(fresh, text, n);
    delete[] buf;
    buf = fresh;
    capacity = n + 1;
  } else {
    // The source may overlap the target, as when a string is set to a range of itself, so memcpy
    // would not do.
    std::memmove(buf, text, n);
  }
  length = n;
  buf[n] = '\0';
  return *this;
}

// Here from and to count from 0, and the text's end is not checked: 2 to 4 of "abcdef" gives
// "cde".
KYTString& KYTString::set(const char* text, unsigned from, unsigned to) {
  if (!text || to < from) return set(nullptr, 0u);
  return set(text + from, to - from + 1);
}

// Counts from 1 and clamps to the source, so 2 to 4 of "abcdef" gives "bcd" and 5 to 99 gives
// "ef".
KYTString& KYTString::set(const KYTString& source, unsigned from, unsigned to) {
  if (from < 1) from = 1;
  if (to > source.length) to = source.length;
  if (from > to) return set(nullptr, 0u);
  return set(source.buf + from - 1, to - from + 1);
}

KYTString& KYTString::operator=(const char* text) {
  if (text == buf) return *this;
  if (!text) {
    length = 0;
    buf[0] = '\0';
    return *this;
  }
  return set(text, static_cast<unsigned>(std::strlen(text)));
}

// An empty source is handled here because set would give up the buffer; this way the capacity
// stays for reuse.
KYTString& KYTString::operator=(const KYTString& other) {
  if (other.buf == buf) return *this;
  if (!other.buf || other.length == 0) {
    length = 0;
    buf[0] = '\0';
    return *this;
  }
  return set(other.buf, other.length);
}

void KYTString::reserveFor(unsigned k) { reserveTotal(length + k + 1); }

// Growth is exact, not doubling: reallocate adds one byte to n, so adding 3 characters to a full 5
// asks for 9 and gets 10. Call grow first when many small appends follow.
void KYTString::reserveTotal(unsigned n) {
  if (capacity < n) reallocate(n);
}

// The offset is taken before reserveFor, since that may free the buffer p points into; this is
// what lets a string be appended to itself.
void KYTString::appendBytes(const char* p, unsigned k) {
  if (k == 0) return;
  // Text from this string's own buffer survives the reallocation.
  if (p >= buf && p < buf + capacity) {
    const size_t off = static_cast<size_t>(p - buf);
    reserveFor(k);
    p = buf + off;
  } else {
    reserveFor(k);
  }
  std::memmove(buf + length, p, k);
  length += k;
  buf[length] = '\0';
}

// Text from the own buffer is copied out first, because the shift to the right would move or
// overwrite it. That shift covers length + 1 bytes and so carries the terminator along.
void KYTString::prependBytes(const char* p, unsigned k) {
  if (k == 0) return;
  std::string own;
  if (p >= buf && p < buf + capacity) {
    own.assign(p, k);
    p = own.data();
  }
  reserveFor(k);
  std::memmove(buf + k, buf, length + 1);
  std::memcpy(buf, p, k);
  length += k;
}

KYTString& KYTString::append(const char* text) {
  if (text && *text) appendBytes(text, static_cast<unsigned>(std::strlen(text)));
  return *this;
}

KYTString& KYTString::append(const char* bytes, int n) {
  if (bytes && n > 0) appendBytes(bytes, static_cast<unsigned>(n));
  return *this;
}

KYTString& KYTString::append(const KYTString& other) {
  appendBytes(other.buf, other.length);
  return *this;
}

KYTString& KYTString::append(const char c) {
  appendBytes(&c, 1);
  return *this;
}

KYTString& KYTString::append(const unsigned char c) { return append(static_cast<char>(c)); }

// The reserve is only a first step; appendBytes checks again with the real size, which covers the
// 11 characters of -2147483648 plus the terminator.
KYTString& KYTString::append(const int value) {
  reserveTotal(length + kIntegerRoom);
  const std::string t = int32Text(value);
  appendBytes(t.data(), static_cast<unsigned>(t.size()));
  return *this;
}

KYTString& KYTString::append(const unsigned value) { return append(static_cast<int>(narrow32(value))); }
KYTString& KYTString::append(const long value) { return append(static_cast<int>(narrow32(value))); }
KYTString& KYTString::append(const unsigned long value) {
  return append(static_cast<int>(narrow32(value)));
}

KYTString& KYTString::appendStreamed(const char* text) {
  reserveTotal(length + kStreamRoom);
  // A text that does not fit the reserved room ("-2147483648" in exactly
  // length + 11 bytes, a fixed-point form of a large value) grows the buffer
  // rather than overrunning it or being cut.
  return append(text);
}

KYTString& KYTString::append(const short value) { return appendStreamed(streamed(value).c_str()); }
KYTString& KYTString::append(const unsigned short value) {
  return appendStreamed(streamed(value).c_str());
}
KYTString& KYTString::append(const float value) { return appendStreamed(streamed(value).c_str()); }
KYTString& KYTString::append(const double value) { return appendStreamed(doubleText(value).c_str()); }

// Here digits counts places after the point: 2.5 with 2 gives "2.50". Fixed form writes large
// values out in full, so 1e300 has over 300 characters.
KYTString& KYTString::append(const double value, int digits) {
  std::ostringstream out;
  out.flags(std::ios::fixed);
  out.precision(digits);
  out << value;
  return appendStreamed(out.str().c_str());
}

KYTString& KYTString::prepend(const char* text) {
  if (text && *text) prependBytes(text, static_cast<unsigned>(std::strlen(text)));
  return *this;
}

KYTString& KYTString::prepend(char c) {
  prependBytes(&c, 1);
  return *this;
}

// Always builds a new buffer, so a larger capacity set earlier is lost: a string of length 3 ends
// with 83 bytes even after grow(500).
KYTString& KYTString::prependNumber(const char* text) {
  const unsigned k = static_cast<unsigned>(std::strlen(text));
  unsigned size = length + kStreamRoom;
  // Takes effect only for a text of 80 characters or more.
  if (size < length + k + 1) size = length + k + 1;
  char* fresh = new char[size];
  std::memcpy(fresh, text, k);
  std::memcpy(fresh + k, buf, length + 1);
  delete[] buf;
  buf = fresh;
  capacity = size;
  length += k;
  return *this;
}

KYTString& KYTString::prepend(long value) { return prependNumber(int32Text(narrow32(value)).c_str()); }
KYTString& KYTString::prepend(unsigned long value) {
  return prependNumber(int32Text(narrow32(value)).c_str());
}
KYTString& KYTString::prepend(double value) { return prependNumber(doubleText(value).c_str()); }

KYTString& KYTString::fromNumeric(int value) {
  // "-2147483648" needs 12 bytes with its terminator.
  if (capacity < kIntegerRoom + 1) replaceBuffer(kIntegerRoom + 1);
  const std::string t = int32Text(value);
  std::memcpy(buf, t.c_str(), t.size() + 1);
  length = static_cast<unsigned>(t.size());
  return *this;
}

KYTString& KYTString::fromNumeric(unsigned value) { return fromNumeric(static_cast<int>(narrow32(value))); }
KYTString& KYTString::fromNumeric(long value) { return fromNumeric(static_cast<int>(narrow32(value))); }
KYTString& KYTString::fromNumeric(unsigned long value) {
  return fromNumeric(static_cast<int>(narrow32(value)));
}

// The 80 bytes are secured first so that set finds room and keeps the buffer instead of cutting it
// to the text's size.
KYTString& KYTString::fromNumeric(double value) {
  if (capacity < kStreamRoom) replaceBuffer(kStreamRoom);
  const std::string t = doubleText(value);
  return set(t.c_str(), static_cast<unsigned>(t.size()));
}

// The cast to unsigned char matters because tolower is undefined for negative values other than
// EOF, which bytes above 127 become where char is signed.
KYTString& KYTString::toLower() {
  for (unsigned i = 0; i < length; ++i)
    buf[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(buf[i])));
  return *this;
}

KYTString& KYTString::toUpper() {
  for (unsigned i = 0; i < length; ++i)
    buf[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(buf[i])));
  return *this;
}

KYTString& KYTString::leftAdjust() {
  unsigned skip = 0;
  while (skip < length && std::isspace(static_cast<unsigned char>(buf[skip]))) ++skip;
  if (skip) {
    // The extra byte is the terminator: for "  ab", skip is 2 and three bytes move. An all-blank
    // string moves just the terminator.
    std::memmove(buf, buf + skip, length - skip + 1);
    length -= skip;
  }
  return *this;
}

KYTString& KYTString::rightAdjust() {
  while (length && std::isspace(static_cast<unsigned char>(buf[length - 1]))) --length;
  buf[length] = '\0';
  return *this;
}

KYTString& KYTString::head(unsigned n) {
  if (length > n) {
    length = n;
    buf[n] = '\0';
  }
  return *this;
}

// Keeps the last n characters, so tail(2) of "abcdef" leaves "ef"; an n of length or more changes
// nothing.
KYTString& KYTString::tail(unsigned n) {
  if (n < length) {
    std::memmove(buf, buf + length - n, n);
    length = n;
    buf[n] = '\0';
  }
  return *this;
}

KYTString& KYTString::grow(unsigned n) {
  if (capacity < n) reallocate(n);
  return *this;
}

// Always reallocates to n + 1 bytes, up or down: trim(3) of "abcdef" leaves "abc" in 4 bytes,
// while trim(100) keeps the text and makes room for 100 characters.
KYTString& KYTString::trim(unsigned n) {
  char* fresh = new char[n + 1];
  const unsigned keep = length < n ? length : n;
  std::memcpy(fresh, buf, keep);
  fresh[keep] = '\0';
  delete[] buf;
  buf = fresh;
  capacity = n + 1;
  length = keep;
  return *this;
}

// For callers that filled the buffer themselves. n must be below capacity, and the bytes before it
// must already be written.
void KYTString::setCount(unsigned n) {
  length = n;
  buf[n] = '\0';
}

// Discards the content, and n includes the terminator, whereas grow(n) keeps the content and
// leaves room for n characters.
void KYTString::allocate(unsigned n) { replaceBuffer(n); }

void KYTString::reallocate(unsigned n) {
  // Never goes below the current length, or the copy of length + 1 bytes would overrun the new
  // buffer.
  if (n < length) n = length;
  char* fresh = new char[n + 1];
  std::memcpy(fresh, buf, length + 1);
  delete[] buf;
  buf = fresh;
  capacity = n + 1;
}

// With from raised to at least 1, the test on to also keeps negative values away from the unsigned
// casts. subString(-3, 2) of "abcdef" gives "ab".
KYTString KYTString::subString(int from, int to) const {
  KYTString r(0u);
  if (from < 1) from = 1;
  if (to >= from) r.set(*this, static_cast<unsigned>(from), static_cast<unsigned>(to));
  return r;
}

// strstr stops at the first zero byte, unlike the character overload, which searches the full
// length. An empty text is found in every string.
unsigned KYTString::contains(const char* text) const {
  return text && std::strstr(buf, text) != nullptr;
}

unsigned KYTString::contains(const char c) const { return std::memchr(buf, c, length) != nullptr; }

// Both start and the result count from 1: indexOf('a', 2) in "abcabc" searches five bytes from the
// 'b' and returns 4.
int KYTString::indexOf(char c, int start) const {
  if (start < 1) start = 1;
  if (static_cast<unsigned>(start) > length) return -1;
  const void* hit = std::memchr(buf + start - 1, c, length - static_cast<unsigned>(start) + 1);
  return hit ? static_cast<int>(static_cast<const char*>(hit) - buf) + 1 : -1;
}

// The remainder keeps the product below 2^31, so the multiplication cannot wrap. Bytes count as
// signed on every platform, which keeps hashes equal where plain char is unsigned. "ab" gives 97 *
// 256 + 98 = 24930.
unsigned long KYTString::hash() const {
  uint32_t h = 0;
  for (unsigned i = 0; i < length; ++i)
    h = (h % 8388593u) * 256u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(buf[i])));
  return h;
}

int KYTString::compare(const char* text) const { return std::strcmp(buf, text ? text : ""); }

// Parsing stops at the first non-digit, so "12ab" gives 12 and "abc" gives 0.
int KYTString::toInteger() const {
  // atoi with its overflow pinned to the int range.
  errno = 0;
  long v = std::strtol(buf, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

float KYTString::toFloat() const { return static_cast<float>(std::atof(buf)); }

double KYTString::toDouble() const { return std::strtod(buf, nullptr); }

unsigned KYTString::toBoolean() const {
  if (!trueString) return 0;
  // Works on a copy so that the string itself keeps its case; "TRUE" matches, but " true" with a
  // blank does not.
  KYTString lower(*this);
  lower.toLower();
  return std::strcmp(lower.buf, trueString) == 0;
}

// The buffer does not grow here: with capacity 80 at most 79 characters are read, and a longer
// line sets failbit and leaves its rest in the stream. Use grow beforehand for long lines.
KYTString& KYTString::readLine(std::istream& in, unsigned skipWhite) {
  if (skipWhite) in.setf(std::ios::skipws);
  buf[0] = '\0';
  in.getline(buf, static_cast<std::streamsize>(capacity));
  length = static_cast<unsigned>(std::strlen(buf));
  return *this;
}

std::ostream& operator<<(std::ostream& out, const KYTString& s) { return out << s.buf; }
