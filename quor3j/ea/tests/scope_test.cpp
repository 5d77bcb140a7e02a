// Scope values: parsing for a service, matching against a query
// subject, the pattern matcher and the subject helpers.
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include <vector>
#include "ea/ea_group_index.h"
#include "ea/ea_scope.h"

namespace {

// Owns one parsed scope for the length of a block. The pointer starts null, which makes the parser
// allocate the spec, and it stays null when parsing fails. The destructor frees what it finds, so
// a holder must not be copied: two holders would free the same spec.
struct ScopeHolder {
  _Ea_SpecValues_struct* spec = nullptr;
  int rc = -1;
  ScopeHolder(const char* service, const char* text) {
    rc = _Ea_SpecValues_Parse(service, text, &spec, nullptr);
  }
  ~ScopeHolder() {
    if (spec != nullptr) {
      // The strings inside go first, since they are reached through the struct that is freed next.
      _Ea_SpecValues_Free_Contents(spec);
      std::free(spec);
    }
  }
};

TEST(EaScope, PatternMatch) {
  // A pattern that runs out first matches whole elements only: "A.B" takes "A.B.C" but not "A.BC".
  // A closing "*" also accepts a subject that stops before it, so "A.*" takes "A", yet not "A."
  // with its empty element. The ">" wants more than one further element: "A.>" takes "A.B.C" and
  // refuses "A.B". A "*" attached to other characters is no wildcard for them, so "A*" refuses
  // "AB".
  const struct {
    const char* pattern;
    const char* subject;
    int match;
  } cases[] = {
      {"A.B", "A.B", 1},     {"A.B", "A.B.C", 1},     {"A.B", "A.B.C.D", 1}, {"A.B", "A.BC", 0},
      {"A.*", "A", 1},       {"A.*", "A.B", 1},       {"A.*", "A.B.C", 1},   {"A.*", "A.", 0},
      {"A.*.C", "A.B.C", 1}, {"A.*.C", "A.B.C.D", 1}, {"A.*.C", "A.B.D", 0}, {"A.*.C", "A.B", 0},
      {"A.>", "A.B.C", 1},   {"A.>", "A.B", 0},       {"A.>", "A", 0},       {"*", "X", 1},
      {"*", "X.Y", 1},       {">", "X.Y", 1},         {">", "X", 0},         {"A>", "AB.C", 1},
      {"A>", "AB", 0},       {"A*", "A", 1},          {"A*", "A*", 1},       {"A*", "AB", 0},
      {"A.B", "A", 0},       {"A.B", "B.B", 0},       {"*.B", ".B", 0},      {"", "A", 0},
      {"A", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ea_PatternSubject_Match(c.pattern, c.subject, '.', '*', '>'), c.match)
        << c.pattern << " against " << c.subject;
  }
}

// Parses an entitlement's and a query's text for one service and matches.
TEST(EaScope, ParseAndMatch) {
  // Numeric ranges include both ends: 100 and 200 match "100-200", 99 and 201 do not. Single pages
  // compare as numbers when both are numeric, so "042" matches "42", while names are case
  // sensitive. The backslash makes the hyphen part of the name, so "10\-20" is one page and 15 is
  // not inside it. A group scope does not match its own name here.
  const struct {
    const char* service;
    const char* spec;
    const char* query;
    int match;
  } cases[] = {
      {"MOX", "A.B", "A.B.C", 1},
      {"MOX", "A.*.C", "A.B.D", 0},
      {"MOX", "A.>", "A.B", 0},
      {"NEWS", "100-200", "100", 1},
      {"NEWS", "100-200", "150", 1},
      {"NEWS", "100-200", "200", 1},
      {"NEWS", "100-200", "99", 0},
      {"NEWS", "100-200", "201", 0},
      {"NEWS", "100-200", "abc", 0},
      {"NEWS", "a-m", "c", 1},
      {"NEWS", "a-m", "n", 0},
      {"NEWS", "a-m", "a", 1},
      {"NEWS", "10\\-20", "10\\-20", 1},
      {"NEWS", "10\\-20", "15", 0},
      {"NEWS", "-5", "-5", 1},
      {"NEWS", "5-", "5-", 1},
      {"NEWS", "42", "42", 1},
      {"NEWS", "42", "042", 1},
      {"NEWS", "42", "43", 0},
      {"NEWS", "IBM", "IBM", 1},
      {"NEWS", "IBM", "ibm", 0},
      {"NEWS", "*", "anything", 1},
      {"NEWS", "@G", "G", 0},
      {"NEWS", "1.5-2", "1.5-2", 1},
  };
  for (const auto& c : cases) {
    // Both texts are read for the same service, because the service decides whether a text becomes
    // a subject or a page.
    ScopeHolder e(c.service, c.spec), q(c.service, c.query);
    ASSERT_EQ(e.rc, EA_OK) << c.spec;
    ASSERT_EQ(q.rc, EA_OK) << c.query;
    EXPECT_EQ(_Ea_SpecValues_Match(e.spec, q.spec), c.match) << c.spec << " / " << c.query;
  }
}

TEST(EaScope, ParsedForm) {
  // For MOX a subject is padded with dots to at least four elements: "A" becomes "A..." and "A.B"
  // becomes "A.B..", while five elements stay as they are. For another service the text is a page
  // or a range, numeric or alphanumeric. A hyphen at either end, as in "-5" or "5-", does not make
  // a range.
  const struct {
    const char* service;
    const char* text;
    int type, page_type;
    const char* stored;  // _text
    // Null means the low text is not checked for that row, not that it must be null.
    const char* low;     // alphanumeric low value / padded subject, or null
    int32_t lowNumber, highNumber;
  } cases[] = {
      {"MOX", "A.B", ENTL_FULL_SUBJECT, 0, "A.B", "A.B..", 0, 0},
      {"MOX", "A", ENTL_FULL_SUBJECT, 0, "A", "A...", 0, 0},
      {"MOX", "A.B.C.D.E", ENTL_FULL_SUBJECT, 0, "A.B.C.D.E", "A.B.C.D.E", 0, 0},
      {"MOX", "*", ENTL_FULL_SUBJECT, 0, "*", "*...", 0, 0},
      {"X", "*", ENTL_PAGE_WILDCARD, 0, "*", nullptr, 0, 0},
      {"X", "@TRADERS", ENTL_GROUP, 0, "@TRADERS", nullptr, 0, 0},
      {"MOX", "@TRADERS", ENTL_GROUP, 0, "@TRADERS", nullptr, 0, 0},
      {"X", "100-200", ENTL_PAGE_RANGE, ENT2_NUMERIC, "100-200", nullptr, 100, 200},
      {"X", "a-m", ENTL_PAGE_RANGE, ENT2_ALPHANUMERIC, "a-m", "a", 0, 0},
      {"X", "a\\-b-m", ENTL_PAGE_RANGE, ENT2_ALPHANUMERIC, "a\\-b-m", "a-b", 0, 0},
      {"X", "10\\-20", ENTL_PAGE, ENT2_ALPHANUMERIC, "10-20", "10-20", 0, 0},
      {"X", "-5", ENTL_PAGE, ENT2_ALPHANUMERIC, "-5", "-5", 0, 0},
      {"X", "5-", ENTL_PAGE, ENT2_ALPHANUMERIC, "5-", "5-", 0, 0},
      {"X", "1-.2", ENTL_PAGE, ENT2_ALPHANUMERIC, "1-.2", "1-.2", 0, 0},
      {"X", "a.b-c", ENTL_PAGE, ENT2_ALPHANUMERIC, "a.b-c", "a.b-c", 0, 0},
      {"X", "123", ENTL_PAGE, ENT2_NUMERIC, "123", nullptr, 123, 0},
      {"X", "99999999999", ENTL_PAGE, ENT2_NUMERIC, "99999999999", nullptr, 2147483647, 0},
  };
  for (const auto& c : cases) {
    ScopeHolder h(c.service, c.text);
    ASSERT_EQ(h.rc, EA_OK) << c.text;
    EXPECT_EQ(_Ea_SpecValues_NodeType(h.spec), c.type) << c.text;
    EXPECT_EQ(_Ea_SpecValues_PageType(h.spec), c.page_type) << c.text;
    // The stored text of an escaped page loses its backslash, "10\-20" becoming "10-20", but a
    // range keeps the text as given and only its bounds are unescaped: "a\-b-m" has the low value
    // "a-b".
    EXPECT_STREQ(h.spec->_text.str, c.stored) << c.text;
    EXPECT_EQ(h.spec->_text.len, int32_t(std::string(c.stored).size())) << c.text;
    EXPECT_EQ(h.spec->_magic, 103);
    if (c.low != nullptr) EXPECT_STREQ(h.spec->_low_value.text, c.low) << c.text;
    if (c.page_type == ENT2_NUMERIC) {
      // For a single page only the low number is set and the high one is 0. A number too large for
      // 32 bits is held at the limit, so 99999999999 reads as 2147483647.
      EXPECT_EQ(h.spec->_low_value.number, c.lowNumber) << c.text;
      EXPECT_EQ(h.spec->_high_value.number, c.highNumber) << c.text;
      EXPECT_EQ(h.spec->_print, &_Ea_SpecValues_PrintNumeric) << c.text;
    } else {
      // Everything that is not numeric shares the alphanumeric printer, including subjects, groups
      // and the wildcard, whose page type is 0.
      EXPECT_EQ(h.spec->_print, &_Ea_SpecValues_PrintAlpha) << c.text;
    }
  }
}

TEST(EaScope, BadRangesAndArguments) {
  // Bounds must be in order and of the same kind. Equal bounds are allowed and make a range of one
  // value.
  const struct {
    const char* text;
    int rc;
  } cases[] = {{"200-100", EA_ERR_BAD_PARAM}, {"m-a", EA_ERR_BAD_PARAM}, {"1-a", EA_ERR_BAD_PARAM},
               {"a-1", EA_ERR_BAD_PARAM},     {"100-100", EA_OK},        {"a-a", EA_OK}};
  for (const auto& c : cases) {
    ScopeHolder h("X", c.text);
    EXPECT_EQ(h.rc, c.rc) << c.text;
    // A refused text must leave the caller's pointer null, which is what lets the holder skip its
    // cleanup.
    if (c.rc != EA_OK) EXPECT_EQ(h.spec, nullptr);
  }
  // While the flag is set the bounds are kept as given; 200-100 covers nothing.
  MOX_within_publish_subscribe = 1;
  {
    ScopeHolder e("X", "200-100"), q("X", "150"), q2("X", "200");
    ASSERT_EQ(e.rc, EA_OK);
    EXPECT_EQ(e.spec->_low_value.number, 200);
    EXPECT_EQ(e.spec->_high_value.number, 100);
    EXPECT_EQ(_Ea_SpecValues_Match(e.spec, q.spec), 0);
    EXPECT_EQ(_Ea_SpecValues_Match(e.spec, q2.spec), 0);
    ScopeHolder a("X", "m-a");
    EXPECT_EQ(a.rc, EA_OK);
  }
  // The flag is global to the process, so it is set back before the checks below and the tests
  // that follow.
  MOX_within_publish_subscribe = 0;

  _Ea_SpecValues_struct* spec = nullptr;
  EXPECT_EQ(_Ea_SpecValues_Parse("", "1", &spec, nullptr), EA_ERR_BAD_PARAM);
  EXPECT_EQ(_Ea_SpecValues_Parse(nullptr, "1", &spec, nullptr), EA_ERR_BAD_PARAM);
  EXPECT_EQ(_Ea_SpecValues_Parse("X", "", &spec, nullptr), EA_ERR_BAD_PARAM);
  EXPECT_EQ(_Ea_SpecValues_Parse("X", nullptr, &spec, nullptr), EA_ERR_BAD_PARAM);
  EXPECT_EQ(_Ea_SpecValues_Parse("X", "1", nullptr, nullptr), EA_ERR_BAD_PARAM);
  _Ea_SpecValues_struct bad{};
  // A spec handed in by the caller must carry the magic 103. Any other value is refused, so a
  // struct of one's own has to be marked before the first parse.
  bad._magic = 104;
  _Ea_SpecValues_struct* badp = &bad;
  EXPECT_EQ(_Ea_SpecValues_Parse("X", "1", &badp, nullptr), EA_ERR_BAD_PARAM);

  // A given spec is emptied and refilled.
  _Ea_SpecValues_struct own{};
  own._magic = 103;
  _Ea_SpecValues_struct* ownp = &own;
  ASSERT_EQ(_Ea_SpecValues_Parse("X", "a-m", &ownp, nullptr), EA_OK);
  ASSERT_EQ(_Ea_SpecValues_Parse("MOX", "A.B", &ownp, nullptr), EA_OK);
  EXPECT_EQ(ownp, &own);
  EXPECT_EQ(own._type, ENTL_FULL_SUBJECT);
  // The range "a-m" had an upper bound. Null here shows that the second parse cleared it and did
  // not leave it beside the new subject.
  EXPECT_EQ(own._high_value.text, nullptr);
  // The struct is on the stack, so only its contents are released. The magic survives, which
  // leaves the struct ready for another parse.
  _Ea_SpecValues_Free_Contents(&own);
  EXPECT_EQ(own._magic, 103);
  EXPECT_EQ(own._text.str, nullptr);
}

TEST(EaScope, PageSubject) {
  // The word PAGE is found in any case and the service comes back in lower case, with LWN and LXNQ
  // both reported as "halvane". Only the element after PAGE is returned, so "AB.C" gives "AB". An
  // empty page at the end counts as numeric 0, but an empty element elsewhere, as in "x..PAGE.1"
  // or "PAGE.1..2", makes the subject no page subject.
  const struct {
    const char* subject;
    int result;
    const char* service;
    int type;
    const char* text;
    int number;
  } cases[] = {
      {"xyz.page.12", 1, "xyz", ENT2_NUMERIC, "12", 12},
      {"xyz.PAGE.", 1, "xyz", ENT2_NUMERIC, "", 0},
      {"XyZ.Page.AB.C", 1, "xyz", ENT2_ALPHANUMERIC, "AB", 0},
      {"LWN.PAGE.150", 1, "halvane", ENT2_NUMERIC, "150", 150},
      {"LXNQ.PAGE.7", 1, "halvane", ENT2_NUMERIC, "7", 7},
      {"x..PAGE.1", 0, nullptr, 0, nullptr, 0},
      {"xyz.PAGES.1", 0, nullptr, 0, nullptr, 0},
      {"xyz.PAGE.1..2", 0, nullptr, 0, nullptr, 0},
      {"xyzPAGE.1", 0, nullptr, 0, nullptr, 0},
      {"xyz", 0, nullptr, 0, nullptr, 0},
      {"", 0, nullptr, 0, nullptr, 0},
  };
  for (const auto& c : cases) {
    // The outputs start as a value that is not null, so the checks in the failing branch prove
    // that the function itself resets them.
    char* service = reinterpret_cast<char*>(1);
    char* text = reinterpret_cast<char*>(1);
    int type = -1, number = -1;
    EXPECT_EQ(Ea_PageSubject(c.subject, &service, &type, &text, &number), c.result) << c.subject;
    if (c.result == 1) {
      EXPECT_STREQ(service, c.service) << c.subject;
      EXPECT_STREQ(text, c.text) << c.subject;
      EXPECT_EQ(type, c.type) << c.subject;
      if (c.type == ENT2_NUMERIC) EXPECT_EQ(number, c.number) << c.subject;
    } else {
      EXPECT_EQ(service, nullptr);
      EXPECT_EQ(text, nullptr);
    }
    // The returned strings belong to the caller. Freeing null after a failed case does nothing.
    std::free(service);
    std::free(text);
  }
  // Outputs are optional, and a subject of any length is handled.
  EXPECT_EQ(Ea_PageSubject("a.PAGE.1", nullptr, nullptr, nullptr, nullptr), 1);
  // The text must come back whole, all 3000 digits, although the number is held at 2147483647.
  std::string longSubject = std::string(5000, 'q') + ".page." + std::string(3000, '9');
  char* text = nullptr;
  int number = 0;
  EXPECT_EQ(Ea_PageSubject(longSubject.c_str(), nullptr, nullptr, &text, &number), 1);
  EXPECT_EQ(std::string(text), std::string(3000, '9'));
  EXPECT_EQ(number, 2147483647);
  std::free(text);
}

TEST(EaScope, WildcardSubject) {
  // The result is 0 when the first four elements are filled and a fifth, if there is one, is
  // filled too. So "a.b.c.d" gives 0 and "a.b.c.d." gives 1 for its empty fifth element, while
  // gaps further on, as in "a.b.c.d.e.f.g..h", do not count. Null and the empty string give 1.
  const struct {
    const char* subject;
    int result;
  } cases[] = {
      {"a.b.c.d", 0}, {"a.b.c.d.e", 0}, {"a.b.c.d.e.f.", 0}, {"a.b.c.d.e.f.g..h", 0}, {"a.b.c", 1},
      {".a.b.c", 1},  {"a..b.c", 1},    {"a.b.c.d.", 1},     {"a.b.c.", 1},           {"", 1},
      {nullptr, 1},   {"abcd", 1},      {"a.b.c.d..", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ea_WildcardSubject(c.subject, '.'), c.result) << (c.subject ? c.subject : "null");
  }
  EXPECT_EQ(Ea_WildcardSubject("a/b/c/d", '/'), 0);
}

TEST(EaScope, PageTypeAndIsAll) {
  EXPECT_EQ(Ea_GetPageType("123", '.'), ENT2_NUMERIC);
  // Only the part before the first separator decides: "12.a" is numeric because of "12", and ".x"
  // because its first part is empty.
  EXPECT_EQ(Ea_GetPageType("12.a", '.'), ENT2_NUMERIC);
  EXPECT_EQ(Ea_GetPageType("", '.'), ENT2_NUMERIC);
  EXPECT_EQ(Ea_GetPageType(".x", '.'), ENT2_NUMERIC);
  EXPECT_EQ(Ea_GetPageType("1a", '.'), ENT2_ALPHANUMERIC);
  // The first text consists of separators and wildcards alone. One letter is enough to make the
  // answer 0, and an empty text counts as all.
  char all[] = ".*>.", some[] = "*.A", empty[] = "";
  EXPECT_EQ(Ea_IsAll(all), 1);
  EXPECT_EQ(Ea_IsAll(some), 0);
  EXPECT_EQ(Ea_IsAll(empty), 1);
}

// The index of a group's names answers as reading each name as a scope of
// the service: pairs that match, and every name against every query.
TEST(EaScope, GroupIndexAnswersAsEachNameRead) {
  const struct {
    const char* service;
    const char* item;
    const char* query;
    bool match;
  } pairs[] = {
      {"IDN", "7", "007", true},          {"IDN", "007", "7", true},
      {"IDN", "A\\-B", "A-B", true},    {"IDN", "A-B", "A\\-B", true},
      {"IDN", "100-200", "150", true},    {"IDN", "100-200", "250", false},
      {"MOX", "EQ.*", "EQ.BBB", true},    {"MOX", "EQ.*", "FX.BBB", false},
      {"MOX", "EQ", "EQ.BBB", true},      {"MOX", "EQ.BBB", "EQ.BBB.X", true},
      {"MOX", "EQ.BBB", "EQ.BB", false},  {"MOX", "EQ.BBB.", "EQ.BBB", true},
      {"IDN", "*", "X", true},            {"IDN", "@GROUP.X", "@GROUP.X", false},
      {"IDN", "ABC", "ABC", true},        {"IDN", "12.5", "12", true},
  };
  for (const auto& k : pairs) {
    SCOPED_TRACE(std::string(k.service) + " " + k.item + " / " + k.query);
    ScopeHolder q(k.service, k.query);
    ASSERT_EQ(q.rc, EA_OK);
    _Ea_GroupIndex index(k.service);
    ASSERT_TRUE(index.Add(k.item));
    // The index and the direct reading are each compared with the expected answer. The larger loop
    // below compares them only with each other, so it could not notice both being wrong in the
    // same way.
    EXPECT_EQ(index.Match(q.spec), k.match);
    EXPECT_EQ(_Ea_GroupItemMatches(k.service, k.item, q.spec), k.match);
  }
  // Each name serves as an item and as a query. The list mixes escaped, reversed and half-open
  // ranges, empty elements, wildcards inside names and numbers beyond 32 bits.
  const std::vector<const char*> names = {
      "7",    "007",      "0",        "-3",     "A\\-B", "A-B",    "A-",      "-B",
      "100-200", "200-100", "C-D",   "D-C",    "12.5",    "12.AB",  "AB.12",   "*",
      "@GROUP.X", "@",     "EQ",       "EQ.BBB", "EQ.BBB.", "EQ.*",  "EQ.B*B",  "*.BBB",
      "EQ.>",  "EQ..BBB",  "EQ.BBB*",  ">",      "2147483648", "99999999999", "a\\b", "A.B-C"};
  MOX_within_publish_subscribe = 0;
  // Reversed ranges such as "200-100" are accepted as queries only while the flag is set, so both
  // settings are needed to cover them.
  for (int within = 0; within < 2; ++within) {
    MOX_within_publish_subscribe = within;
    for (const char* service : {"MOX", "IDN"}) {
      // Holds every name at once, while the inner loop builds an index for each single name. The
      // full index must match exactly when at least one name does, which shows that entries
      // neither hide each other nor add matches.
      _Ea_GroupIndex all(service);
      for (const char* n : names) ASSERT_TRUE(all.Add(n));
      for (const char* query : names) {
        ScopeHolder q(service, query);
        // A query that cannot be parsed has no spec to match. The same text is still added as an
        // item, which must succeed.
        if (q.rc != EA_OK) continue;
        bool any = false;
        for (const char* n : names) {
          SCOPED_TRACE(std::string(service) + " " + n + " / " + query);
          _Ea_GroupIndex one(service);
          ASSERT_TRUE(one.Add(n));
          const bool read = _Ea_GroupItemMatches(service, n, q.spec);
          EXPECT_EQ(one.Match(q.spec), read);
          any = any || read;
        }
        EXPECT_EQ(all.Match(q.spec), any) << service << " / " << query;
      }
    }
  }
  MOX_within_publish_subscribe = 0;
}

}  // namespace
