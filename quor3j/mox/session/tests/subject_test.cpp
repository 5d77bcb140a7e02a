/*
 * Checks MoxSubject, a dotted name held as a list of parts in which an empty part stands for one
 * part of whatever text. The small helpers turn a subject into plain strings or bytes, and the
 * parameterised suites feed tables of cases through them, with PrintTo naming the failing case.
 * The cases follow a subject from text to parts, back to text, out to its wire bytes and in again.
 * Several tests start from a subject that already has parts, so that a failed or empty read has
 * something to clear.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "mox/session/MoxSubject.h"

namespace {

std::string Text(const MoxSubject& s) {
  // The longest text a subject keeps is 239 characters, so it fits here with its NUL and nothing
  // is cut off.
  char out[256];
  s.CopyToString(out, sizeof out);
  return out;
}

std::vector<std::string> Parts(const MoxSubject& s) {
  std::vector<std::string> parts;
  // The loop must stop at numParts, because GetPart gives null beyond it and a std::string cannot
  // be built from null.
  for (int i = 0; i < s.numParts; ++i) parts.push_back(s.GetPart(i));
  return parts;
}

std::vector<unsigned char> Wire(const MoxSubject& s) {
  // The 0xAA filler makes a byte that CopyToMessage leaves unwritten differ from the zero padding
  // expected in the layout tests.
  std::vector<unsigned char> out(static_cast<size_t>(s.GetMessageSize()), 0xAA);
  s.CopyToMessage(out.data());
  return out;
}

// "p0.p1. ... .pN-1"
std::string Dotted(int parts) {
  std::string text;
  for (int i = 0; i < parts; ++i) text += (i ? ".p" : "p") + std::to_string(i);
  return text;
}

// Both results follow the strcmp habit: 0 means the texts match and 1 means they do not.
struct MatchCase {
  const char* subject;
  const char* pattern;
  int match2;  // WildcardMatch2
  int match;   // WildcardMatch
};

void PrintTo(const MatchCase& c, std::ostream* os) {
  *os << '"' << c.subject << "\" against \"" << c.pattern << '"';
}

class WildcardMatchTest : public testing::TestWithParam<MatchCase> {};

TEST_P(WildcardMatchTest, MatchesEmptyPartsAsOnePart) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(c.match2, MoxSubject::WildcardMatch2(c.subject, c.pattern));
  EXPECT_EQ(c.match, MoxSubject::WildcardMatch(c.subject, c.pattern));
  // Parsed subjects agree with the text matchers, except that the empty
  // text is one empty part there.
  if (!*c.subject || !*c.pattern) return;
  MoxSubject subject(c.subject), pattern(c.pattern);
  EXPECT_EQ(c.match2 == 0, subject.Match(pattern));
  // Match lets an empty part on either side match, so swapping the two subjects must not change
  // the answer.
  EXPECT_EQ(c.match2 == 0, pattern.Match(subject));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WildcardMatchTest,
    testing::Values(MatchCase{"A.B.C", "A..C", 0, 0}, MatchCase{"A.XYZ.C", "A..C", 0, 0},
                    MatchCase{"A.C", "A..C", 1, 1}, MatchCase{"A.B.D.C", "A..C", 1, 1},
                    MatchCase{"A.B", ".B", 0, 0}, MatchCase{"A.C", ".B", 1, 1},
                    MatchCase{"A.B", "A.", 0, 0}, MatchCase{"A.B.C", "A.", 1, 1},
                    MatchCase{"A.B", ".", 0, 0}, MatchCase{"XY.Z", ".", 0, 0},
                    MatchCase{"A", ".", 1, 1}, MatchCase{"A.B.C", ".", 1, 1},
                    MatchCase{"A.B", "A.B.C", 1, 1}, MatchCase{"A.B.C", "A.B", 1, 1},
                    MatchCase{"", "", 0, 0}, MatchCase{"", ".", 1, 1}, MatchCase{".", "", 1, 1},
                    MatchCase{"A", "", 1, 1}, MatchCase{"", "A", 1, 1},
                    MatchCase{"A.B", "A.B", 0, 0}, MatchCase{"A.B", "A.C", 1, 1},
                    MatchCase{"AB.C", "A.C", 1, 1}, MatchCase{"A.B", "AB", 1, 1},
                    MatchCase{"A.B", "A.BC", 1, 1},
                    // Empty parts of the subject are wildcards only for WildcardMatch2.
                    MatchCase{"A..C", "A.B.C", 0, 1}, MatchCase{".B", "A.B", 0, 1},
                    MatchCase{"A.", "A.B", 0, 1}, MatchCase{"..", "A.B.C", 0, 1},
                    MatchCase{"A..C", "A..C", 0, 0}, MatchCase{"A..C", "A.B.", 0, 1},
                    MatchCase{"..", ".", 1, 1}));

// This plain test can share the suite's name because parameterised cases are registered under the
// "Cases/" prefix.
TEST(WildcardMatchTest, NullTextMatchesNothing) {
  EXPECT_EQ(1, MoxSubject::WildcardMatch2(nullptr, "A"));
  EXPECT_EQ(1, MoxSubject::WildcardMatch2("A", nullptr));
  // Two nulls do not match each other, whereas two empty texts do and give 0.
  EXPECT_EQ(1, MoxSubject::WildcardMatch(nullptr, nullptr));
}

TEST(WildcardSubjectTest, EmptyPartsMakeAWildcard) {
  for (const char* text : {".A", "A..B", "A.", ".", ".."}) EXPECT_TRUE(MoxSubject::IsWildcardSubject(text)) << text;
  // The empty text is no wildcard here, although parsing it yields one empty part and
  // ContainsWildCards then answers true.
  for (const char* text : {"A.B", "A", ""}) EXPECT_FALSE(MoxSubject::IsWildcardSubject(text)) << text;
}

// An empty parts list means that the text is refused and the subject ends up with no parts.
struct ParseCase {
  std::string text;
  std::vector<std::string> parts;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class SubjectParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(SubjectParseTest, SplitsAtEveryDot) {
  const ParseCase& c = GetParam();
  MoxSubject s(c.text.c_str());
  EXPECT_EQ(c.parts, Parts(s));
  EXPECT_EQ(c.parts.empty() ? 0 : static_cast<int>(c.parts.size()), s.numParts);
  EXPECT_EQ(nullptr, s.GetPart(-1));
  // numParts is the first index past the end: for "A.B.C" the parts are 0 to 2 and index 3 gives
  // null.
  EXPECT_EQ(nullptr, s.GetPart(s.numParts));
  bool wildcards = false;
  for (const std::string& part : c.parts) wildcards |= part.empty();
  EXPECT_EQ(wildcards, s.ContainsWildCards());
  // Capacity grows in steps of 16 bytes; a capacity of 0 would pass as well.
  EXPECT_EQ(0, s.capacity % 16);
}

std::vector<ParseCase> ParseCases() {
  std::vector<ParseCase> cases = {
      {"A.B.C", {"A", "B", "C"}}, {"A..C", {"A", "", "C"}}, {".B", {"", "B"}},
      {"A.", {"A", ""}},          {"", {""}},               {".", {"", ""}},
  };
  // 35 dots: 30 parts, the 30th ending at the 30th dot.
  ParseCase many{Dotted(36), {}};
  for (int i = 0; i < 30; ++i) many.parts.push_back("p" + std::to_string(i));
  cases.push_back(many);
  // 239 characters are kept; 240 give no parts, as does a long single part.
  std::string longest = std::string(119, 'x') + "." + std::string(119, 'y');
  // 119 + 1 + 119 = 239 characters, which with the NUL fill 240 bytes exactly.
  cases.push_back({longest, {std::string(119, 'x'), std::string(119, 'y')}});
  cases.push_back({longest + "z", {}});
  cases.push_back({std::string(300, 'x'), {}});
  // Only the kept text counts: what follows the 30th dot may be long.
  ParseCase tail{Dotted(30) + "." + std::string(300, 'z'), {}};
  // The kept text is 80 characters of parts plus 29 dots, 109 in all, so it is accepted although
  // the whole text has 410.
  for (int i = 0; i < 30; ++i) tail.parts.push_back("p" + std::to_string(i));
  cases.push_back(tail);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, SubjectParseTest, testing::ValuesIn(ParseCases()));

TEST(SubjectTest, NoTextGivesNoParts) {
  MoxSubject none;
  EXPECT_EQ(0, none.numParts);
  EXPECT_EQ(nullptr, none.GetPart(0));
  EXPECT_EQ("", Text(none));
  // Starting with two parts shows that a null text clears the subject instead of leaving the old
  // parts in place.
  MoxSubject refused("A.B");
  refused.CopyFromString(nullptr);
  EXPECT_EQ(0, refused.numParts);
}

TEST(SubjectTest, BufferGrowsOnlyWhenNeeded) {
  MoxSubject s("A.BC");
  // "A.BC" needs 5 bytes with its NUL, which rounds up to 16.
  EXPECT_EQ(16, s.capacity);
  std::string longest(239, 'q');
  s.CopyFromString(longest.c_str());
  EXPECT_EQ(240, s.capacity);
  s.CopyFromString("X");
  // A shorter text reuses the larger buffer, so capacity never shrinks in this sequence.
  EXPECT_EQ(240, s.capacity);
  EXPECT_EQ("X", Text(s));
}

// The size counts the NUL, and a part is written whole or not at all. "A.BC" needs 5 bytes, so
// with 4 the result falls back to "A" without its dot.
struct ToStringCase {
  const char* text;
  int size;
  const char* expected;  // null: nothing written
};

void PrintTo(const ToStringCase& c, std::ostream* os) { *os << '"' << c.text << "\" in " << c.size; }

class SubjectToStringTest : public testing::TestWithParam<ToStringCase> {};

TEST_P(SubjectToStringTest, WritesWholePartsInsideSize) {
  const ToStringCase& c = GetParam();
  MoxSubject s(c.text);
  char out[64];
  // The '#' filler reveals writes outside the given size as well as calls that should write
  // nothing.
  std::memset(out, '#', sizeof out);
  s.CopyToString(out, c.size);
  if (!c.expected) {
    EXPECT_EQ('#', out[0]);
    return;
  }
  EXPECT_STREQ(c.expected, out);
  // The cases with size 0 or -1 have returned above, so the cast to size_t gets a positive number.
  for (size_t i = static_cast<size_t>(c.size); i < sizeof out; ++i) ASSERT_EQ('#', out[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, SubjectToStringTest,
                         testing::Values(ToStringCase{"A.BC", 0, nullptr}, ToStringCase{"A.BC", -1, nullptr},
                                         ToStringCase{"A.BC", 1, ""}, ToStringCase{"A.BC", 2, "A"},
                                         ToStringCase{"A.BC", 4, "A"}, ToStringCase{"A.BC", 5, "A.BC"},
                                         ToStringCase{"A..C", 3, "A."}, ToStringCase{"A..C", 5, "A..C"},
                                         ToStringCase{"", 1, ""}, ToStringCase{"ABC", 3, ""}));

// The layout is a count byte, one length byte per part, then each part with its NUL, padded to a
// multiple of 4. "A.BC" takes 1 + 2 + 2 + 3 = 8 bytes; "A.B" takes 7 and one byte of padding.
TEST(SubjectWireTest, KnownLayouts) {
  EXPECT_EQ(8, MoxSubject("A.BC").GetMessageSize());
  EXPECT_EQ((std::vector<unsigned char>{0x02, 0x01, 0x02, 0x41, 0x00, 0x42, 0x43, 0x00}),
            Wire(MoxSubject("A.BC")));
  // Padding bytes are zero.
  EXPECT_EQ((std::vector<unsigned char>{0x02, 0x01, 0x01, 0x41, 0x00, 0x42, 0x00, 0x00}),
            Wire(MoxSubject("A.B")));
  EXPECT_EQ((std::vector<unsigned char>{0x00, 0x00, 0x00, 0x00}), Wire(MoxSubject()));
  // The count byte alone tells this subject with one empty part from the one without parts above.
  EXPECT_EQ((std::vector<unsigned char>{0x01, 0x00, 0x00, 0x00}), Wire(MoxSubject("")));
}

class SubjectRoundTripTest : public testing::TestWithParam<std::string> {};

TEST_P(SubjectRoundTripTest, MessageGivesTheSameSubject) {
  MoxSubject original(GetParam().c_str());
  std::vector<unsigned char> wire = Wire(original);
  // The three old parts must vanish completely, or the comparisons below would see them.
  MoxSubject copy("left.over.parts");
  // The size goes in as the number of bytes available and comes back as the number used, padding
  // included.
  int size = static_cast<int>(wire.size());
  ASSERT_TRUE(copy.CopyFromMessage(wire.data(), &size));
  EXPECT_EQ(original.GetMessageSize(), size);
  EXPECT_EQ(original.numParts, copy.numParts);
  EXPECT_TRUE(copy.ExactMatch(original));
  EXPECT_EQ(Text(original), Text(copy));
  EXPECT_EQ(wire, Wire(copy));
}

INSTANTIATE_TEST_SUITE_P(Texts, SubjectRoundTripTest,
                         testing::Values("A.BC", "", ".", "A..C", "SERVICE.ITEM.X", Dotted(30),
                                         std::string(119, 'x') + "." + std::string(119, 'y')));

TEST(SubjectWireTest, SubjectWithoutPartsRoundTrips) {
  unsigned char wire[4] = {0, 0, 0, 0};
  MoxSubject s("A");
  int size = 4;
  ASSERT_TRUE(s.CopyFromMessage(wire, &size));
  EXPECT_EQ(0, s.numParts);
  EXPECT_EQ(4, size);
}

TEST(SubjectWireTest, ReadsFollowingBytesAsNextData) {
  // Two subjects back to back, the first one unpadded at the end of a read.
  unsigned char wire[] = {0x02, 0x01, 0x01, 0x41, 0x00, 0x42, 0x00, 0x00, 0x01, 0x01, 0x43, 0x00};
  MoxSubject s;
  int size = sizeof wire;
  ASSERT_TRUE(s.CopyFromMessage(wire, &size));
  EXPECT_EQ(8, size);
  EXPECT_EQ("A.B", Text(s));
  // The first subject used 8 of the 12 bytes, so 4 remain, and the second one starts on a padded
  // boundary.
  int rest = static_cast<int>(sizeof wire) - size;
  ASSERT_TRUE(s.CopyFromMessage(wire + size, &rest));
  EXPECT_EQ(4, rest);
  EXPECT_EQ("C", Text(s));
  // Without its padding the subject is still whole.
  int unpadded = 7;
  ASSERT_TRUE(s.CopyFromMessage(wire, &unpadded));
  // The reported size is capped at the bytes given, so it is 7 here and not the padded 8.
  EXPECT_EQ(7, unpadded);
  EXPECT_EQ("A.B", Text(s));
}

// Kept well away from -4, which one case passes as a real size.
constexpr int kAll = -1000;

struct RefusalCase {
  // Also becomes the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::vector<unsigned char> bytes;
  int size;  // kAll: the number of bytes
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class SubjectRefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(SubjectRefusalTest, LeavesTheSubjectEmpty) {
  const RefusalCase& c = GetParam();
  MoxSubject s("A.B");
  // An exactly sized copy so that a read past the end is seen.
  std::vector<unsigned char> bytes(c.bytes);
  int size = c.size == kAll ? static_cast<int>(bytes.size()) : c.size;
  int before = size;
  EXPECT_FALSE(s.CopyFromMessage(bytes.empty() ? nullptr : bytes.data(), &size));
  EXPECT_EQ(0, s.numParts);
  // A refusal leaves the size as it was, so the caller cannot take it for a number of bytes used.
  EXPECT_EQ(before, size);
  EXPECT_EQ("", Text(s));
}

std::vector<RefusalCase> RefusalCases() {
  std::vector<RefusalCase> cases = {
      {"count_31", std::vector<unsigned char>(200, 0), kAll},
      {"lengths_past_end", {0x05, 0x01, 0x01}, kAll},
      {"part_past_end", {0x02, 0x01, 0x05, 0x41, 0x00, 0x42, 0x43}, kAll},
      {"nul_past_size", {0x02, 0x01, 0x02, 0x41, 0x00, 0x42, 0x43, 0x00}, 7},
      {"part_lacks_nul", {0x02, 0x01, 0x02, 0x41, 0x00, 0x42, 0x43, 0x44}, kAll},
      {"no_bytes", {}, 0},
      {"negative_size", {0x00, 0x00, 0x00, 0x00}, -4},
  };
  // With zero lengths, 31 parts would need 1 + 31 + 31 = 63 of the 200 bytes, so the count above
  // 30 is the only ground for refusal.
  cases[0].bytes[0] = 31;
  // 120 + 1 + 119 = 240 characters.
  std::vector<unsigned char> tooLong = {0x02, 120, 119};
  // Lengths and NULs agree with each other here, which leaves the total, one above the limit of
  // 239, as the only ground for refusal.
  tooLong.insert(tooLong.end(), 120, 'x');
  tooLong.push_back(0);
  tooLong.insert(tooLong.end(), 119, 'y');
  tooLong.push_back(0);
  cases.push_back({"240_characters", tooLong, kAll});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, SubjectRefusalTest, testing::ValuesIn(RefusalCases()),
                         [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

struct CompareCase {
  const char* left;
  const char* right;
  bool match;
  bool exact;
};

void PrintTo(const CompareCase& c, std::ostream* os) { *os << '"' << c.left << "\" with \"" << c.right << '"'; }

class SubjectCompareTest : public testing::TestWithParam<CompareCase> {};

// An empty part satisfies Match but not ExactMatch: "A..C" matches "A.B.C", yet is exactly equal
// only to another "A..C". Parsed "" is one empty part and so matches "A", unlike in the text
// matchers.
TEST_P(SubjectCompareTest, ComparesPartByPart) {
  const CompareCase& c = GetParam();
  MoxSubject left(c.left), right(c.right);
  EXPECT_EQ(c.match, left.Match(right));
  EXPECT_EQ(c.exact, left.ExactMatch(right));
  EXPECT_EQ(c.exact, right.ExactMatch(left));
}

INSTANTIATE_TEST_SUITE_P(Cases, SubjectCompareTest,
                         testing::Values(CompareCase{"A.B", "A.B", true, true}, CompareCase{"A..C", "A.B.C", true, false},
                                         CompareCase{"A..C", "A..C", true, true}, CompareCase{"A.B", "A.C", false, false},
                                         CompareCase{"A.B", "A.B.C", false, false}, CompareCase{"AB", "A", false, false},
                                         CompareCase{"", "", true, true}, CompareCase{"", "A", true, false}));

TEST(SubjectCompareTest, SubjectsWithoutPartsAreEqual) {
  MoxSubject a, b;
  EXPECT_TRUE(a.Match(b));
  EXPECT_TRUE(a.ExactMatch(b));
  // Zero parts against one empty part is a difference in count, which no wildcard bridges.
  EXPECT_FALSE(a.Match(MoxSubject("")));
}

}  // namespace
