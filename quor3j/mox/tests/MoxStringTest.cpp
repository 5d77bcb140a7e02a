/*
 * Checks the string helpers: case conversion, blank stripping, searching from the end, expansion
 * of $NAME from the environment, and number parsers that stop at a given length. The parser tests
 * share one row type and one check function, which compares the value, the end pointer and errno.
 * The rows centre on the limits of each integer type and on input that ends early.
 */
#include "mox/MoxString.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

TEST(MoxString, CaseAndBlanks) {
  char out[32];
  mox_to_upper("abC-9z", out);
  EXPECT_STREQ("ABC-9Z", out);
  mox_to_lower("AbC-9Z", out);
  EXPECT_STREQ("abc-9z", out);
  // Tabs and newlines count as blanks and are removed at both ends, while a blank between letters
  // stays.
  EXPECT_EQ(0, mox_strip_blanks("  \tab \n ", out));
  EXPECT_STREQ("ab", out);
  mox_strip_blanks(" a b ", out);
  EXPECT_STREQ("a b", out);
  mox_strip_blanks("   ", out);
  EXPECT_STREQ("", out);
  mox_strip_blanks("", out);
  EXPECT_STREQ("", out);
}

TEST(MoxString, Strrpbrk) {
  char text[] = "a:b:c";
  // The colons are at indexes 1 and 3, and the later one wins; with ":c" the match moves to index
  // 4.
  EXPECT_EQ(text + 3, mox_strrpbrk(text, ":"));
  EXPECT_EQ(text + 4, mox_strrpbrk(text, ":c"));
  EXPECT_EQ(nullptr, mox_strrpbrk(text, "xyz"));
  EXPECT_EQ(nullptr, mox_strrpbrk(text, ""));
  char empty[] = "";
  EXPECT_EQ(nullptr, mox_strrpbrk(empty, ":"));
}

TEST(MoxString, StrenvExpandsReferences) {
  setenv("Q3_TEST_HOME", "/home/u", 1);
  unsetenv("Q3_TEST_UNSET");
  setenv("5", "five", 1);  // a digit run is a name too
  char out[64];
  // A doubled $ gives one plain $ and leaves the name after it unexpanded. An unset name expands
  // to nothing, and a $ with no name after it is dropped.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"$Q3_TEST_HOME/x", "/home/u/x"},
      {"$$Q3_TEST_HOME", "$Q3_TEST_HOME"},
      {"a$Q3_TEST_UNSET/b", "a/b"},
      {"cost $5", "cost five"},
      {"end$", "end"},
      {"$-x", "-x"},
      {"plain", "plain"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(out, mox_strenv(out, c.text, sizeof out));
    EXPECT_STREQ(c.want, out) << c.text;
  }
  unsetenv("5");
  // A null text gives an empty result, but a null output gives null.
  EXPECT_STREQ("", mox_strenv(out, nullptr, sizeof out));
  EXPECT_EQ(nullptr, mox_strenv(nullptr, "x", 10));
}

TEST(MoxString, StrenvStaysInsideOutputAndSkipsLongNames) {
  setenv("Q3_TEST_LONGVAL", std::string(500, 'v').c_str(), 1);
  char small[8];
  mox_strenv(small, "ab$Q3_TEST_LONGVAL", sizeof small);
  // Eight bytes hold "ab", five characters of the value and the NUL.
  EXPECT_STREQ("abvvvvv", small);
  std::string longname = "$" + std::string(1024, 'N') + "!";
  // The variable does exist, so "bad" in the output would show that the 1024-character name was
  // looked up.
  setenv(std::string(1024, 'N').c_str(), "bad", 1);
  char out[16];
  mox_strenv(out, longname.c_str(), sizeof out);
  EXPECT_STREQ("!", out);
}

struct NumCase {
  const char* text;
  unsigned length;
  long long want;
  int used;  // bytes up to end
  bool range;
};

template <typename Fn>
void check(Fn fn, const char* name, const NumCase& c) {
  char* end = nullptr;
  // Cleared first, so the comparison below also proves that a successful parse leaves errno at 0.
  errno = 0;
  long long got = static_cast<long long>(fn(c.text, c.length, &end));
  SCOPED_TRACE(std::string(name) + " on \"" + c.text + "\" length " + std::to_string(c.length));
  EXPECT_EQ(c.want, got);
  EXPECT_EQ(c.used, end - c.text);
  EXPECT_EQ(c.range ? ERANGE : 0, errno);
}

TEST(MoxString, Strntol) {
  // After an overflow the value stays at the limit but the remaining digits are still consumed,
  // hence 14 used in the row with 14 nines. Without digits the end pointer stays after the blanks
  // and sign, not back at the start. The literal with \0 is split because \034 would be read as
  // one octal escape.
  const NumCase cases[] = {
      {"12345", 3, 123, 3, false},
      {" -42x", 5, -42, 4, false},
      {"\t\r\n+7", 5, 7, 5, false},
      {"2147483647", 10, 2147483647LL, 10, false},
      {"2147483648", 10, 2147483647LL, 10, true},
      {"-2147483648", 11, -2147483648LL, 11, false},
      {"-2147483649", 11, -2147483648LL, 11, true},
      {"99999999999999 7", 16, 2147483647LL, 14, true},
      {"9999999999", 5, 99999, 5, false},
      {"", 0, 0, 0, false},
      {"123", 0, 0, 0, false},
      {"12\0" "34", 5, 12, 2, false},
      {"  x", 3, 0, 2, false},
      {"-", 1, 0, 1, false},
  };
  for (const NumCase& c : cases) check(mox_strntol, "strntol", c);
}

TEST(MoxString, StrntoulAndStrntoux) {
  // A minus sign negates modulo 2^32. In the last row the magnitude is first capped at 4294967295,
  // and its negation is 1, with ERANGE set.
  const NumCase dec[] = {
      {"4294967295", 10, 4294967295LL, 10, false},
      {"4294967296", 10, 4294967295LL, 10, true},
      {"-1", 2, 4294967295LL, 2, false},
      {"-4294967296", 11, 1, 11, true},
  };
  for (const NumCase& c : dec) check(mox_strntoul, "strntoul", c);
  // The 0x prefix counts toward the length, so "0x1F" with length 3 reads only "0x1".
  const NumCase hex[] = {
      {"0x1F", 4, 31, 4, false},
      {"ff", 2, 255, 2, false},
      {"0XfFz", 5, 255, 4, false},
      {"ffffffff", 8, 4294967295LL, 8, false},
      {"fffffffff1", 10, 4294967295LL, 10, true},
      {"0x", 2, 0, 2, false},
      {"0x1F", 3, 1, 3, false},
      {"-1", 2, 4294967295LL, 2, false},
  };
  for (const NumCase& c : hex) check(mox_strntoux, "strntoux", c);
}

TEST(MoxString, Strntoll64) {
  const NumCase cases[] = {
      {"9223372036854775807", 19, INT64_MAX, 19, false},
      {"9223372036854775808", 19, INT64_MAX, 19, true},
      {"-9223372036854775808", 20, INT64_MIN, 20, false},
      {"-9223372036854775809", 20, INT64_MIN, 20, true},
  };
  for (const NumCase& c : cases) check(mox_strntoll, "strntoll", c);

  // UINT64_MAX does not fit the signed want field of NumCase, so the unsigned 64-bit parser is
  // checked by hand.
  char* end;
  errno = 0;
  EXPECT_EQ(UINT64_MAX, mox_strntoull("18446744073709551615", 20, &end));
  EXPECT_EQ(0, errno);
  EXPECT_EQ(UINT64_MAX, mox_strntoull("18446744073709551616", 20, &end));
  EXPECT_EQ(ERANGE, errno);
  EXPECT_EQ(1u, mox_strntoull("-99999999999999999999", 21, &end));
  // The end pointer is optional.
  EXPECT_EQ(5u, mox_strntoull("5", 1, nullptr));
}

}  // namespace
