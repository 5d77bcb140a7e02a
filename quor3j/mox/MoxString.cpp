/*
 * Text helpers for case, blanks, environment variables and character search, followed by number
 * parsers for text that need not end in a NUL. The parsers share read_number, which collects an
 * unsigned magnitude and a sign; each wrapper then supplies its type's limits and converts the
 * result. None of the functions allocates memory, so output goes to buffers of the caller.
 */
#include "mox/MoxString.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// out needs strlen(text) + 1 bytes. It may be text itself, as each character is read before its
// place is written.
void mox_to_upper(const char* text, char* out) {
  while (*text) *out++ = static_cast<char>(std::toupper(static_cast<unsigned char>(*text++)));
  *out = '\0';
}

void mox_to_lower(const char* text, char* out) {
  while (*text) *out++ = static_cast<char>(std::tolower(static_cast<unsigned char>(*text++)));
  *out = '\0';
}

int mox_strip_blanks(const char* text, char* out) {
  while (*text && std::isspace(static_cast<unsigned char>(*text))) ++text;
  size_t n = std::strlen(text);
  while (n > 0 && std::isspace(static_cast<unsigned char>(text[n - 1]))) --n;
  // memmove allows out to be text itself, where the source and target overlap. Text of blanks
  // alone gives an empty string.
  std::memmove(out, text, n);
  out[n] = '\0';
  return 0;
}

// Copies text with $NAME replaced by the variable's value, which is not expanded again. An unset
// variable adds nothing. out must not overlap text, since a long value could overwrite characters
// not yet read.
char* mox_strenv(char* out, const char* text, size_t size) {
  if (!out || size == 0) return nullptr;
  size_t o = 0;
  auto put = [&](char c) {
    // Keeps one byte for the terminator and drops what no longer fits: size 4 turns "abcdef" into
    // "abc".
    if (o + 1 < size) out[o++] = c;
  };
  if (text) {
    const size_t kMaxName = 1023;
    const char* p = text;
    while (*p) {
      if (*p != '$') {
        put(*p++);
        continue;
      }
      if (p[1] == '$') {
        put('$');
        p += 2;
        continue;
      }
      const char* name = ++p;
      while (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_') ++p;
      size_t len = static_cast<size_t>(p - name);
      // A '$' without a name is dropped and the text after it is copied: "a$-b" gives "a-b".
      if (len == 0 || len > kMaxName) continue;
      char buf[kMaxName + 1];
      std::memcpy(buf, name, len);
      buf[len] = '\0';
      const char* value = std::getenv(buf);
      if (value)
        while (*value) put(*value++);
    }
  }
  out[o] = '\0';
  return out;
}

char* mox_strrpbrk(char* text, const char* set) {
  if (!text || !set || !*text || !*set) return nullptr;
  char* found = nullptr;
  // Stops before the terminator, which strchr would otherwise find in any set.
  for (char* p = text; *p; ++p)
    if (std::strchr(set, *p)) found = p;
  return found;
}

namespace {

int digit_value(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex) {
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  }
  return -1;
}

// Shared reader: walks blanks, a sign, an optional 0x prefix (hex only) and
// digits within the bytes [text, text + length) up to a NUL. The magnitude is
// accumulated while it stays within the limit for its sign (for hex: while no
// digit is added to a value above limit >> 4); past that, the remaining
// digits are skipped and overflow is reported.
struct Parsed {
  uint64_t value;
  bool negative;
  bool overflow;
};

Parsed read_number(const char* text, unsigned length, char** end, bool hex, uint64_t pos_limit,
                   uint64_t neg_limit) {
  Parsed r{0, false, false};
  const char* p = text;
  const char* stop = text + length;
  while (p < stop && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  if (p < stop && (*p == '-' || *p == '+')) {
    r.negative = (*p == '-');
    ++p;
  }
  const uint64_t limit = r.negative ? neg_limit : pos_limit;
  // Skipping a leading zero is harmless even without an x, since it adds nothing to the value.
  if (hex && p < stop && *p == '0') {
    ++p;
    if (p < stop && (*p == 'x' || *p == 'X')) ++p;
  }
  while (p < stop && *p) {
    int d = digit_value(*p, hex);
    if (d < 0) break;
    if (!r.overflow) {
      if (hex) {
        // For a 32-bit limit the bound is 0x0FFFFFFF, so one more digit still fits in 32 bits.
        if (r.value > (limit >> 4))
          r.overflow = true;
        else
          r.value = (r.value << 4) | static_cast<uint64_t>(d);
      } else if (r.value > (limit - static_cast<uint64_t>(d)) / 10) {
        r.overflow = true;
      } else {
        r.value = r.value * 10 + static_cast<uint64_t>(d);
      }
    }
    ++p;
  }
  // errno is not cleared otherwise, so a caller that tests it must set it to 0 first.
  if (r.overflow) errno = ERANGE;
  // After an overflow this still points past all the digits. Without digits it points past the
  // blanks and sign, not back at the start: for "  abc" at the a.
  if (end) *end = const_cast<char*>(p);
  return r;
}

}  // namespace

int32_t mox_strntol(const char* text, unsigned length, char** end) {
  Parsed r = read_number(text, length, end, false, INT32_MAX, uint64_t(INT32_MAX) + 1);
  if (r.overflow) return r.negative ? INT32_MIN : INT32_MAX;
  // Negates in 64 bits because the magnitude 2147483648 has no positive int32_t form.
  return r.negative ? static_cast<int32_t>(-static_cast<int64_t>(r.value))
                    : static_cast<int32_t>(r.value);
}

int64_t mox_strntoll(const char* text, unsigned length, char** end) {
  Parsed r = read_number(text, length, end, false, INT64_MAX, uint64_t(INT64_MAX) + 1);
  if (r.overflow) return r.negative ? INT64_MIN : INT64_MAX;
  // Negating in unsigned arithmetic keeps the minimum value exact.
  return r.negative ? static_cast<int64_t>(0 - r.value) : static_cast<int64_t>(r.value);
}

uint32_t mox_strntoul(const char* text, unsigned length, char** end) {
  Parsed r = read_number(text, length, end, false, UINT32_MAX, UINT32_MAX);
  uint32_t v = r.overflow ? UINT32_MAX : static_cast<uint32_t>(r.value);
  // A minus sign wraps around, so "-1" gives 4294967295.
  return r.negative ? 0u - v : v;
}

uint32_t mox_strntoux(const char* text, unsigned length, char** end) {
  Parsed r = read_number(text, length, end, true, UINT32_MAX, UINT32_MAX);
  uint32_t v = r.overflow ? UINT32_MAX : static_cast<uint32_t>(r.value);
  return r.negative ? 0u - v : v;
}

uint64_t mox_strntoull(const char* text, unsigned length, char** end) {
  Parsed r = read_number(text, length, end, false, UINT64_MAX, UINT64_MAX);
  uint64_t v = r.overflow ? UINT64_MAX : r.value;
  // v is 64 bits wide, so the subtraction wraps at that width and "-1" gives 18446744073709551615.
  return r.negative ? 0u - v : v;
}
