#include "port/MoxPort.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

int _mox_set_socket_blocking_mode(int fd, int blocking) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags);
}

int mox_get_hostid() { return static_cast<int>(static_cast<unsigned int>(gethostid())); }

namespace mox_port {
namespace {

const char* const kDays[] = {"sun", "mon", "tues", "wed", "thu", "fri", "sat"};
const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                               "jul", "aug", "sep", "oct", "nov", "dec"};

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

const char* skip_space(const char* p) {
  while (*p && is_space(*p)) ++p;
  return p;
}

// Advances by up to n characters, never past the end of the text.
const char* advance(const char* p, int n) {
  while (n-- > 0 && *p) ++p;
  return p;
}

// A number at p as atoi reads it (leading blanks and a sign); the position
// moves past what was read. Absurd values are held to +-1e9 so that the
// adjustments below (minus 1, minus 1900, plus 12) cannot overflow.
int number(const char*& p) {
  const long kLimit = 1000000000L;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(p, &end, 10);
  if (v > kLimit) v = kLimit;
  if (v < -kLimit) v = -kLimit;
  p = end;
  return static_cast<int>(v);
}

// Compares the text with each name over the name's length, ignoring case;
// the index of the first match or -1. The text is not changed.
int name_index(const char* p, const char* const* names, int count) {
  for (int i = 0; i < count; ++i)
    if (strncasecmp(p, names[i], std::strlen(names[i])) == 0) return i;
  return -1;
}

// One separator character between the parts of %D, %R and %T.
const char* separator(const char* p) { return advance(p, 1); }

const char* meridian(const char* p, std::tm* tm) {
  if (strncasecmp(p, "pm", 2) == 0) {
    if (tm->tm_hour < 12) tm->tm_hour += 12;
    return p + 2;
  }
  if (strncasecmp(p, "am", 2) == 0) {
    if (tm->tm_hour == 12) tm->tm_hour = 0;
    return p + 2;
  }
  return p;
}

const char* date_mdy(const char* p, std::tm* tm) {
  tm->tm_mon = number(p) - 1;
  p = separator(p);
  tm->tm_mday = number(p);
  p = separator(p);
  tm->tm_year = number(p);
  return p;
}

const char* time_hms(const char* p, std::tm* tm) {
  tm->tm_hour = number(p);
  p = separator(p);
  tm->tm_min = number(p);
  p = separator(p);
  tm->tm_sec = number(p);
  return p;
}

const char* time_hms_meridian(const char* p, std::tm* tm) {
  p = time_hms(p, tm);
  p = skip_space(p);
  return meridian(p, tm);
}

}  // namespace

char* strptime(const char* text, const char* format, std::tm* tm) {
  if (!text || !format || !tm) return nullptr;
  const char* p = text;
  const char* f = format;
  while (*f) {
    if (*f != '%') {
      if (*p != *f) return nullptr;
      ++p;
      ++f;
      continue;
    }
    ++f;
    char c = *f;
    if (!c) break;
    ++f;
    switch (c) {
      case '%':
        if (*p == '%') ++p;
        break;
      case 'a':
      case 'A': {
        int i = name_index(p, kDays, 7);
        if (i >= 0) tm->tm_wday = i;
        p = advance(p, 3);
        break;
      }
      case 'b':
      case 'B':
      case 'h': {
        int i = name_index(p, kMonths, 12);
        if (i >= 0) tm->tm_mon = i;
        p = advance(p, 3);
        break;
      }
      case 'm':
        tm->tm_mon = number(p) - 1;
        break;
      case 'd':
      case 'e':
        tm->tm_mday = number(p);
        break;
      case 'j':
        tm->tm_yday = number(p);
        break;
      case 'y':
        tm->tm_year = number(p);
        break;
      case 'Y':
        tm->tm_year = number(p) - 1900;
        break;
      case 'H':
      case 'k':
      case 'I':
      case 'l':
        tm->tm_hour = number(p);
        break;
      case 'M':
        tm->tm_min = number(p);
        break;
      case 'S':
        tm->tm_sec = number(p);
        break;
      case 'p':
        p = meridian(p, tm);
        break;
      case 'D':
      case 'x':
        p = date_mdy(p, tm);
        break;
      case 'R':
        tm->tm_hour = number(p);
        p = separator(p);
        tm->tm_min = number(p);
        break;
      case 'T':
        p = time_hms(p, tm);
        break;
      case 'X':
      case 'r':
        p = time_hms_meridian(p, tm);
        break;
      case 'c':
      case 'C':
        p = date_mdy(p, tm);
        p = skip_space(p);
        p = time_hms_meridian(p, tm);
        break;
      default:
        return nullptr;
    }
    while (*f && is_space(*f)) ++f;
    p = skip_space(p);
  }
  return const_cast<char*>(p);
}

}  // namespace mox_port
