/*
 * Checks KYTString through its public members, covering both the text a call leaves and the exact
 * size of the buffer behind it. A table of small build functions drives one parameterized test
 * that looks at text, capacity and terminator. A second table drives the six relational operators
 * against plain text and against another KYTString. Single tests cover search, hashing,
 * conversions and streams. Because growth is exact, a change in how much room a call asks for
 * fails a capacity check even when the text stays right.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <sstream>
#include <string>

#include "cxxutils/KYTString.h"

namespace {

// Takes exactly length characters instead of stopping at the first NUL, so a length that disagrees
// with the terminator shows up as a different text.
std::string text(const KYTString& s) { return std::string(s.buf, s.length); }

// One way of building a string, with the text and capacity it must have.
struct BuildCase {
  const char* name;
  // The function allocates with new and hands the object out through the pointer reference; the
  // test body deletes it.
  std::function<void(KYTString*& s)> build;  // creates *s (and may edit it)
  std::string text;
  unsigned capacity;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }

class KYTStringBuild : public ::testing::TestWithParam<BuildCase> {};

TEST_P(KYTStringBuild, TextAndCapacity) {
  KYTString* s = nullptr;
  GetParam().build(s);
  // An assertion that ends the test is needed here because the lines below dereference s. The
  // later checks are EXPECT, so a mismatch still reaches the delete.
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(GetParam().text, text(*s));
  EXPECT_EQ(GetParam().capacity, s->capacity);
  // Strictly less, since the terminator needs one byte of the buffer beyond the characters.
  EXPECT_LT(s->length, s->capacity);
  EXPECT_EQ('\0', s->buf[s->length]);
  delete s;
}

using P = KYTString*&;
// Capacities follow from length + k + 2 when an append does not fit: "ab" has capacity 3, so
// adding one character gives 2 + 1 + 2 = 5. INT_MIN prints as 11 characters, which with the
// terminator exceed 11 bytes, giving 0 + 11 + 2 = 13. Floating-point and short appends ask for 79
// characters up front: after "x" that is 1 + 79 + 2 = 82, after "1e+20 " it is 87. Narrowing turns
// 3000000000 into 3000000000 - 2^32 = -1294967296. The Own cases pass a pointer into the string's
// own buffer, which must survive the edit.
const BuildCase kBuildCases[] = {
    {"Default", [](P s) { s = new KYTString; }, "", 80},
    {"DefaultPlus100Chars", [](P s) { s = new KYTString; s->append(std::string(100, 'x').c_str()); },
     std::string(100, 'x'), 102},
    {"Ab", [](P s) { s = new KYTString("ab"); }, "ab", 3},
    {"AbPlusC", [](P s) { s = new KYTString("ab"); s->append('c'); }, "abc", 5},
    {"Room5", [](P s) { s = new KYTString(5u); }, "", 6},
    {"ThreeX", [](P s) { s = new KYTString('x', 3); }, "xxx", 4},
    {"NullText", [](P s) { s = new KYTString(static_cast<const char*>(nullptr)); }, "", 1},
    {"FirstThreeBytes", [](P s) { s = new KYTString("abcdef", 3u); }, "abc", 4},
    {"NegativeCount", [](P s) { s = new KYTString("abc", -1); }, "", 1},
    {"Copy", [](P s) { KYTString a(10u); a = "hi"; s = new KYTString(a); }, "hi", 11},
    {"SetCTextRange", [](P s) { s = new KYTString; s->set("abcdef", 1u, 3u); }, "bcd", 80},
    {"SetStringRange", [](P s) { KYTString a("abcdef"); s = new KYTString; s->set(a, 1u, 3u); }, "abc", 80},
    {"SetStringFromPastTo", [](P s) { KYTString a("abcdef"); s = new KYTString; s->set(a, 5u, 2u); }, "", 1},
    {"SetStringToCut", [](P s) { KYTString a("abc"); s = new KYTString; s->set(a, 2u, 9u); }, "bc", 80},
    {"SetLongerThanCapacity", [](P s) { s = new KYTString("ab"); s->set("abcdef", 6u); }, "abcdef", 7},
    {"SetZeroBytes", [](P s) { s = new KYTString; s->set("abc", 0u); }, "", 1},
    {"AssignNull", [](P s) { s = new KYTString("abc"); *s = static_cast<const char*>(nullptr); }, "", 4},
    {"AssignEmptyString", [](P s) { s = new KYTString("abc"); *s = KYTString(); }, "", 4},
    {"AssignOwnTail", [](P s) { s = new KYTString("abcdef"); *s = s->buf + 2; }, "cdef", 7},
    {"AppendOwnText", [](P s) { s = new KYTString("abc"); s->append(*s); }, "abcabc", 8},
    {"AppendBytes", [](P s) { s = new KYTString("ab"); s->append("xyz", 2); }, "abxy", 6},
    {"AppendNullAndEmpty", [](P s) { s = new KYTString("ab"); s->append(static_cast<const char*>(nullptr)).append(""); },
     "ab", 3},
    {"AppendFixedTwoDigits", [](P s) { s = new KYTString("x"); s->append(3.5, 2); }, "x3.50", 82},
    {"AppendDouble", [](P s) { s = new KYTString("x"); s->append(3.5); }, "x3.5", 82},
    {"AppendDoubleGeneralForm", [](P s) { s = new KYTString; s->append(1e20).append(' ').append(1.0 / 3); },
     "1e+20 0.333333", 87},
    {"AppendFloatAndShorts",
     [](P s) { s = new KYTString; s->append(0.1f).append(static_cast<short>(-5)).append(static_cast<unsigned short>(7)); },
     "0.1-57", 86},
    {"AppendInts", [](P s) { s = new KYTString; s->append(-12).append(' ').append(34u); }, "-12 34", 80},
    {"AppendIntMinInExactRoom", [](P s) { s = new KYTString(10u); s->append(INT_MIN); }, "-2147483648", 13},
    {"AppendUnsignedAbove2Pow31", [](P s) { s = new KYTString; s->append(3000000000u); }, "-1294967296", 80},
    {"AppendLongsNarrowedTo32Bits",
     [](P s) { s = new KYTString; s->append(3000000000ul).append(' ').append(5000000000l); },
     "-1294967296 705032704", 80},
    {"AppendUnsignedChar", [](P s) { s = new KYTString; s->append(static_cast<unsigned char>('q')); }, "q", 80},
    {"FromNumericUnsigned", [](P s) { s = new KYTString; s->fromNumeric(3000000000u); }, "-1294967296", 80},
    {"FromNumericIntMinIn11Bytes", [](P s) { s = new KYTString(10u); s->fromNumeric(INT_MIN); }, "-2147483648", 12},
    {"FromNumericIntMinIn10Bytes", [](P s) { s = new KYTString(9u); s->fromInteger(INT_MIN); }, "-2147483648", 12},
    {"FromNumericLong", [](P s) { s = new KYTString(20u); s->fromNumeric(-7l); }, "-7", 21},
    {"FromNumericDouble", [](P s) { s = new KYTString("ab"); s->fromNumeric(2.5); }, "2.5", 80},
    {"PrependText", [](P s) { s = new KYTString("ab"); s->prepend("xy"); }, "xyab", 6},
    {"PrependChar", [](P s) { s = new KYTString("ab"); s->prepend('z'); }, "zab", 5},
    {"PrependOwnText", [](P s) { s = new KYTString("abc"); s->prepend(s->buf + 1); }, "bcabc", 7},
    {"PrependLong", [](P s) { s = new KYTString("ab"); s->prepend(42l); }, "42ab", 82},
    {"PrependUnsignedLong", [](P s) { s = new KYTString("ab"); s->prepend(3000000000ul); }, "-1294967296ab", 82},
    {"PrependDouble", [](P s) { s = new KYTString("ab"); s->prepend(2.5); }, "2.5ab", 82},
    {"TailTwo", [](P s) { s = new KYTString("abcdef"); s->tail(2); }, "ef", 7},
    {"TailBeyondLength", [](P s) { s = new KYTString("abc"); s->tail(10); }, "abc", 4},
    {"HeadBeyondLength", [](P s) { s = new KYTString("abc"); s->head(10); }, "abc", 4},
    {"HeadTwo", [](P s) { s = new KYTString("abc"); s->head(2); }, "ab", 4},
    {"LeftAdjust", [](P s) { s = new KYTString(" \t a b "); s->leftAdjust(); }, "a b ", 8},
    {"RightAdjust", [](P s) { s = new KYTString(" a b \n"); s->rightAdjust(); }, " a b", 7},
    {"Upper", [](P s) { s = new KYTString("aB1"); s->toUpper(); }, "AB1", 4},
    {"Lower", [](P s) { s = new KYTString("aB1"); s->toLower(); }, "ab1", 4},
    {"Trim", [](P s) { s = new KYTString("abcdef"); s->trim(2); }, "ab", 3},
    {"GrowKeepsText", [](P s) { s = new KYTString("ab"); s->grow(100); }, "ab", 101},
    {"GrowNotBelow", [](P s) { s = new KYTString("abcdef"); s->grow(3); }, "abcdef", 7},
    {"Reallocate", [](P s) { s = new KYTString("ab"); s->reallocate(9); }, "ab", 10},
    {"SetCount", [](P s) { s = new KYTString("abcdef"); s->setCount(3); }, "abc", 7},
    {"Allocate", [](P s) { s = new KYTString("abc"); s->allocate(16); }, "", 16},
};

// The case name becomes part of the test name, so each row needs a unique name made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, KYTStringBuild, ::testing::ValuesIn(kBuildCases),
                         [](const ::testing::TestParamInfo<BuildCase>& i) { return std::string(i.param.name); });

// 1e300 has 301 digits before the point, so with the point, two decimals and "v=" the text is 306
// characters, far more than the room other numbers get. The expected text comes from a stream
// because the stored double is not exactly a one followed by zeros.
TEST(KYTString, FixedFormOfALargeValueIsNotCut) {
  KYTString s("v=");
  s.append(1e300, 2);
  std::ostringstream want;
  want.setf(std::ios::fixed);
  want.precision(2);
  want << "v=" << 1e300;
  EXPECT_EQ(want.str(), text(s));
}

TEST(KYTString, PositionsAndSearch) {
  const KYTString s("abcdef");
  EXPECT_EQ("bcd", text(s.subString(2, 4)));
  // An end past the length is cut to it, so positions 5 to 40 give the last two of six characters.
  EXPECT_EQ("ef", text(s.subString(5, 40)));
  // A start one above the end is the empty range, not an error.
  EXPECT_EQ("", text(s.subString(4, 3)));
  EXPECT_EQ(4, s.indexOf('d', 1));
  EXPECT_EQ(4, s.index('d', 4));
  EXPECT_EQ(-1, s.indexOf('d', 5));
  EXPECT_EQ(-1, s.indexOf('a', 7)) << "start beyond the length";
  EXPECT_EQ(-1, s.indexOf('z', 1));
  EXPECT_EQ('a', s[1]);
  EXPECT_EQ('f', s[6]);
  KYTString m("abc");
  m[2] = 'X';
  // The KYTString converts itself to const char* here, so this also covers that operator.
  EXPECT_STREQ("aXc", m);
  EXPECT_TRUE(s.contains("cde"));
  EXPECT_FALSE(s.contains("ce"));
  EXPECT_FALSE(s.contains(static_cast<const char*>(nullptr)));
  EXPECT_TRUE(s.contains('f'));
  // The terminator is in the buffer but does not count as part of the text.
  EXPECT_FALSE(s.contains('\0'));
}

// Each step multiplies the sum by 256 and adds the next byte, so up to four plain ASCII characters
// read as one big-endian number: "abcd" is 0x61626364 = 1633837924.
TEST(KYTString, Hash) {
  EXPECT_EQ(0ul, KYTString("").hash());
  EXPECT_EQ(97ul, KYTString("a").hash());
  EXPECT_EQ(97ul * 256 + 98, KYTString("ab").hash());
  EXPECT_EQ(1633837924ul, KYTString("abcd").hash());
  // The fifth step reduces first: 1633837924 % 8388593 = 6450882.
  EXPECT_EQ(6450882ul * 256 + 101, KYTString("abcde").hash());
  // The byte is -1 as a signed char, and the expected value has only the low 32 bits set even
  // where unsigned long is 64 bits wide.
  EXPECT_EQ(0xfffffffful, KYTString("\xff").hash()) << "bytes are signed";
}

// The flags are the expected results of ==, !=, <, <=, > and >=, in that order, with left on the
// left side.
struct RelationCase {
  const char* left;
  const char* right;  // may be null
  bool eq, ne, lt, le, gt, ge;
};

// A null right side is printed as a word because streaming a null char pointer is undefined.
void PrintTo(const RelationCase& c, std::ostream* os) {
  *os << '"' << c.left << "\" vs " << (c.right ? c.right : "null");
}

class KYTStringRelations : public ::testing::TestWithParam<RelationCase> {};

TEST_P(KYTStringRelations, WithTextAndWithString) {
  const RelationCase& c = GetParam();
  const KYTString s(c.left);
  EXPECT_EQ(c.eq, static_cast<bool>(s == c.right));
  EXPECT_EQ(c.ne, static_cast<bool>(s != c.right));
  EXPECT_EQ(c.lt, static_cast<bool>(s < c.right));
  EXPECT_EQ(c.le, static_cast<bool>(s <= c.right));
  EXPECT_EQ(c.gt, static_cast<bool>(s > c.right));
  EXPECT_EQ(c.ge, static_cast<bool>(s >= c.right));
  // A null row stops at the text operators. A KYTString built from null would be empty, and ""
  // compared with "" is equal, while the null row expects every relation to be false.
  if (c.right) {
    const KYTString r(c.right);
    EXPECT_EQ(c.eq, static_cast<bool>(s == r));
    EXPECT_EQ(c.ne, static_cast<bool>(s != r));
    EXPECT_EQ(c.lt, static_cast<bool>(s < r));
    EXPECT_EQ(c.le, static_cast<bool>(s <= r));
    EXPECT_EQ(c.gt, static_cast<bool>(s > r));
    EXPECT_EQ(c.ge, static_cast<bool>(s >= r));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, KYTStringRelations,
                         ::testing::Values(RelationCase{"abc", "abc", 1, 0, 0, 1, 0, 1},
                                           RelationCase{"abc", "abd", 0, 1, 1, 1, 0, 0},
                                           RelationCase{"abd", "abc", 0, 1, 0, 0, 1, 1},
                                           RelationCase{"ab", "abc", 0, 1, 1, 1, 0, 0},
                                           RelationCase{"", "", 1, 0, 0, 1, 0, 1},
                                           RelationCase{"abc", nullptr, 0, 0, 0, 0, 0, 0},
                                           RelationCase{"", nullptr, 0, 0, 0, 0, 0, 0}));

// Unlike the operators, these two treat null as the empty text, so a null argument can be equal.
TEST(KYTString, CompareAndIsEqualTakeNullAsEmpty) {
  EXPECT_TRUE(KYTString("").isEqual(nullptr));
  EXPECT_FALSE(KYTString("a").isEqual(nullptr));
  EXPECT_GT(KYTString("a").compare(nullptr), 0);
  EXPECT_EQ(0, KYTString("").compare(nullptr));
}

TEST(KYTString, Conversions) {
  struct {
    const char* text;
    // The whole text must match after lower-casing: leading space or a trailing letter makes it
    // false.
    unsigned boolean;
  } bools[] = {{"true", 1}, {"TRUE", 1}, {"True", 1}, {"yes", 0}, {" true", 0}, {"", 0}, {"truer", 0}};
  for (const auto& b : bools) EXPECT_EQ(b.boolean, KYTString(b.text).toBoolean()) << b.text;
  EXPECT_EQ(42, KYTString("42abc").toInteger());
  EXPECT_EQ(-7, KYTString(" -7").toInteger());
  // Values outside the int range are held at the nearest limit instead of wrapping.
  EXPECT_EQ(INT_MAX, KYTString("99999999999").toInteger());
  EXPECT_EQ(INT_MIN, KYTString("-99999999999").toInteger());
  EXPECT_EQ(0, KYTString("x").toInteger());
  EXPECT_FLOAT_EQ(2.5f, KYTString("2.5").toFloat());
  EXPECT_DOUBLE_EQ(-1.25e3, KYTString("-1.25e3").toDouble());
}

TEST(KYTString, ReadLineKeepsTheBuffer) {
  std::istringstream in("hello world\nsecond\n");
  // Capacity is 6, which leaves five characters beside the terminator, so "hello world" is cut
  // after "hello".
  KYTString small(5u);
  small.readLine(in, 0);
  EXPECT_EQ("hello", text(small)) << "a longer line is cut";
  EXPECT_EQ(6u, small.capacity);

  // A fresh stream keeps the next checks independent of where the cut line left the first one.
  std::istringstream in2("first line\nsecond\n");
  KYTString s;
  s.readLine(in2, 1);
  EXPECT_EQ("first line", text(s));
  s.readLine(in2, 1);
  EXPECT_EQ("second", text(s));
  // A read at end of input must clear the "second" left by the previous call.
  s.readLine(in2, 1);
  EXPECT_EQ("", text(s)) << "end of input";
  EXPECT_EQ(80u, s.capacity);
}

TEST(KYTString, StreamOutput) {
  std::ostringstream out;
  out << KYTString("abc") << '|' << KYTString();
  EXPECT_EQ("abc|", out.str());
}

}  // namespace
