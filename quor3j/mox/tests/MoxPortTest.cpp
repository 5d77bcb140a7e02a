/*
 * Checks the portability helpers: a strptime replacement, the switch between blocking and
 * non-blocking descriptors, and the 32-bit host id. The date test runs a table of texts and
 * formats, starting each from a tm filled with a marker value so that fields the format does not
 * set can be checked as untouched.
 */
#include "port/MoxPort.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::tm blank_tm() {
  std::tm tm;
  std::memset(&tm, 0, sizeof tm);
  // No row expects -7 as a parsed value, so finding it afterwards means the field was not written.
  tm.tm_sec = tm.tm_min = tm.tm_hour = tm.tm_mday = tm.tm_mon = tm.tm_year = -7;
  tm.tm_wday = tm.tm_yday = -7;
  return tm;
}

// One parse: how many characters it takes and what each field holds afterwards.
struct DateCase {
  const char* text;
  const char* format;
  int consumed;  // -1: parse fails
  int mon, mday, year, hour, min, sec, wday, yday;
};

const int U = -7;  // field left as it was

// Years are stored less 1900, so 2024 becomes 124, and months count from 0. With %p, 7 pm becomes
// 19, 12 AM becomes 0 and 12 pm stays 12. The 20-digit year is read to its end, but its value
// stops at 1000000000 before 1900 is taken off.
const DateCase kDates[] = {
    {"12/31/99 23:59:58", "%D %T", 17, 11, 31, 99, 23, 59, 58, U, U},
    {"MAR 5", "%b %d", 5, 2, 5, U, U, U, U, U, U},
    {"Mar  17 2024", "%B %e %Y", 12, 2, 17, 124, U, U, U, U, U},
    {"march 5", "%B", 3, 2, U, U, U, U, U, U, U},  // a name always takes 3 characters
    {"Thu", "%a", 3, U, U, U, U, U, U, 4, U},
    {"Tue", "%a", 3, U, U, U, U, U, U, U, U},  // the name is "tues"
    {"tuesday", "%A", 3, U, U, U, U, U, U, 2, U},
    {"xyz", "%b", 3, U, U, U, U, U, U, U, U},
    {"ma", "%b", 2, U, U, U, U, U, U, U, U},  // short text: stop at its end
    {"", "%a", 0, U, U, U, U, U, U, U, U},
    {"07 pm", "%I %p", 5, U, U, U, 19, U, U, U, U},
    {"12 AM", "%H %p", 5, U, U, U, 0, U, U, U, U},
    {"12 pm", "%H %p", 5, U, U, U, 12, U, U, U, U},
    {"11:05:09 PM", "%r", 11, U, U, U, 23, 5, 9, U, U},
    {"11:05:09", "%X", 8, U, U, U, 11, 5, 9, U, U},
    {"08:30", "%R", 5, U, U, U, 8, 30, U, U, U},
    {"1/2/3 4:5:6 pm", "%c", 14, 0, 2, 3, 16, 5, 6, U, U},
    {"123", "%j", 3, U, U, U, U, U, U, U, 123},
    {"2024-01-15", "%Y-%m-%d", 10, 0, 15, 124, U, U, U, U, U},
    {"100%", "%S%%", 4, U, U, U, U, U, 100, U, U},
    {"2024/01", "%Y-%m", -1, U, U, 124, U, U, U, U, U},
    {"1/2", "%D", 3, 0, 2, 0, U, U, U, U, U},  // missing year reads as 0
    {"99999999999999999999", "%Y", 20, U, U, 1000000000 - 1900, U, U, U, U, U},
    {"5", "%Q", -1, U, U, U, U, U, U, U, U},
    {"12:3", "%T", 4, U, U, U, 12, 3, 0, U, U},
};

TEST(MoxPortStrptime, Conversions) {
  for (const DateCase& c : kDates) {
    SCOPED_TRACE(std::string(c.format) + " on \"" + c.text + "\"");
    // Exactly sized copy: any read past the end shows under the sanitizer.
    std::string text = c.text;
    char* buf = new char[text.size() + 1];
    std::memcpy(buf, text.c_str(), text.size() + 1);
    std::tm tm = blank_tm();
    char* end = mox_port::strptime(buf, c.format, &tm);
    if (c.consumed < 0) {
      // A failed parse is checked for its null result only, so the fields of rows marked -1, such
      // as year 124 for "2024/01", are not compared.
      EXPECT_EQ(nullptr, end);
    } else {
      ASSERT_NE(nullptr, end);
      EXPECT_EQ(c.consumed, end - buf);
      EXPECT_EQ(c.mon, tm.tm_mon);
      EXPECT_EQ(c.mday, tm.tm_mday);
      EXPECT_EQ(c.year, tm.tm_year);
      EXPECT_EQ(c.hour, tm.tm_hour);
      EXPECT_EQ(c.min, tm.tm_min);
      EXPECT_EQ(c.sec, tm.tm_sec);
      EXPECT_EQ(c.wday, tm.tm_wday);
      EXPECT_EQ(c.yday, tm.tm_yday);
    }
    EXPECT_EQ(text, buf);  // the text is never written
    delete[] buf;
  }
}

TEST(MoxPortSocket, BlockingModeKeepsOtherFlags) {
  char tmpl[] = "/tmp/q3portXXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  // The open descriptor keeps the file usable, and nothing is left behind if a check ends the test
  // early.
  unlink(tmpl);
  // O_APPEND is the flag that must survive; overwriting the flags instead of changing one bit
  // would lose it.
  ASSERT_EQ(0, fcntl(fd, F_SETFL, O_APPEND));
  EXPECT_NE(-1, _mox_set_socket_blocking_mode(fd, 0));
  int flags = fcntl(fd, F_GETFL);
  EXPECT_TRUE(flags & O_NONBLOCK);
  EXPECT_TRUE(flags & O_APPEND);
  EXPECT_NE(-1, _mox_set_socket_blocking_mode(fd, 1));
  flags = fcntl(fd, F_GETFL);
  EXPECT_FALSE(flags & O_NONBLOCK);
  EXPECT_TRUE(flags & O_APPEND);
  close(fd);
  // The descriptor is closed by now, so the call has to report -1.
  EXPECT_EQ(-1, _mox_set_socket_blocking_mode(fd, 1));
}

TEST(MoxPortHost, HostIdIsTheSystemsIn32Bits) {
  // gethostid returns a long; going through unsigned keeps the low 32 bits, so a sign-extended
  // value compares equal.
  EXPECT_EQ(static_cast<int>(static_cast<unsigned>(gethostid())), mox_get_hostid());
}

}  // namespace
