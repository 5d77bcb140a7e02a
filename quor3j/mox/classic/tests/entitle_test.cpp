// Classic access lists built from checked-in "Entitle.cf" fixtures on a
// temporary $cfile_path, through the exported names only.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "classic_test_util.h"
#include "mox/classic/mox_entitle.h"
#include "mox/classic/mox_entitle_int.h"

namespace {

using classic_test::Capture;
using classic_test::TempPath;

// Builds access lists from an Entitle.cf text and checks the answers they give for subjects, pages
// and domains. A TempPath puts the file where the library looks for it, Build makes an object and
// keeps the console text, and Subj or a direct library call then queries that object. An object
// from Build belongs to the test, which has to destroy it. The nesting and expansion limits, the
// configured file name and the shared object live outside any one object, so tests that change
// them put them back or run in a process of their own.
const std::string kLongPage = std::string(80, 'P') + "A";

// An object built from a fixture; the build's console text is kept.
struct Built {
  _EntitleObjHandle *obj = nullptr;
  // Starts at -1 because the builds here answer 0 or 1, so a result that was never stored matches
  // neither.
  int rc = -1;
  std::string out;
};

// The path argument is not read. It makes the caller hold a live TempPath, because the library
// finds Entitle.cf through the search path and not through an argument. The capture is open before
// the create call, so error text printed during the build ends up in out.
Built Build(const TempPath &tmp, const char *user, const char *group) {
  Built b;
  Capture cap;
  b.rc = entitleObj_HCreate(&b.obj, user, group);
  b.out = cap.Text();
  (void)tmp;
  return b;
}

// Folds the return code and the flag into one number: 1 allowed, 0 denied, and the negated return
// code when the call is refused. A refusal with 1 becomes -1 and so cannot pass for a denial.
int Subj(_EntitleObjHandle *o, const char *service, const char *subject, int type) {
  // 7 is neither of the two valid answers, so a call that returns 0 without writing the flag fails
  // the comparison.
  char allowed = 7;
  int rc = moxSubj_Entitle(&allowed, o, service, subject, type);
  if (rc != 0) return -rc;
  return allowed;
}

// Gives each test its own directory and its own object for alice in traders. The fixture has to be
// written before Build runs, or there is no file to find.
class EntitleBasic : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.Fixture("basic/Entitle.cf");
    alice_ = Build(tmp_, "alice", "traders");
    // A fatal failure here skips the test body, so the tests can use alice_.obj without checking
    // it. TearDown still runs then, and destroying a null object only returns 1.
    ASSERT_EQ(alice_.rc, 0) << alice_.out;
    ASSERT_NE(alice_.obj, nullptr);
    EXPECT_EQ(alice_.out, "");
  }
  void TearDown() override { entitleObj_HDestroy(&alice_.obj); }

  // Kept for the whole test and not just for SetUp, because some tests build further objects from
  // the same file.
  TempPath tmp_;
  Built alice_;
};

TEST_F(EntitleBasic, SubjectChecks) {
  struct Case {
    const char *service;
    std::string subject;
    // The access type. FindAndPrint shows the list found under 5 printed as ENT_READ_SUBJECT,
    // while W.1, allowed here for 6 only, is printed under ENT_WRITE_SUBJECT.
    int type;
    int allowed;
  };
  // Rows starting with LWN, LXN or HALVANE are answered from the halvane list even though MOX is
  // passed. Page 1500 is denied because all-digit pages compare as numbers against 100 to 200; by
  // bytes it would fall inside. Page CA is denied because it sorts after the upper bound C. The
  // row of 80 P and a B differs from the listed page in its last character only, so a comparison
  // that stopped early would allow it.
  const Case cases[] = {
      // "*" before and after other units allows every subject.
      {"STAR1", "ANY.THING.AT.ALL", 5, 1},
      {"STAR1", "X", 5, 1},
      {"STAR2", "ANY.THING", 5, 1},
      {"STAR2", "Q", 5, 1},
      // A..C: empty second and fourth tokens match anything.
      {"MOX", "A.X.C", 5, 1},
      {"MOX", "A.X.C.Y", 5, 1},
      {"MOX", "A.X.C.Y.Z", 5, 1},
      {"MOX", "A.X.D", 5, 0},
      {"MOX", "A.C", 5, 0},
      // A.B: third and fourth tokens empty; tokens after the fourth not compared.
      {"MOX", "A.B", 5, 1},
      {"MOX", "A.B.X.Y.Z", 5, 1},
      {"MOX", "A", 5, 0},
      {"MOX", "A.BB", 5, 0},
      // An escaped '-' is an ordinary character of a unit.
      {"MOX", "P-Q", 5, 1},
      {"MOX", "P\\-Q", 5, 0},
      // Units of a composite, with a nested composite resolved in place.
      {"MOX", "C.1", 5, 1},
      {"MOX", "C.3", 5, 1},
      {"MOX", "C.2", 5, 0},
      // Per-user units join the others.
      {"MOX", "ALICE.ONLY", 5, 1},
      {"MOX", "ALICE.ONLY", 6, 0},
      {"MOX", "W.1", 6, 1},
      {"MOX", "W.1", 5, 0},
      {"MOX", "A.B", 6, 0},
      {"NOSVC", "A.B", 5, 0},
      // Page subjects: the service from the first token, the page the third.
      {"MOX", "LWN.PAGE.150", 5, 1},
      {"MOX", "LXN.page.150", 5, 1},
      {"MOX", "HALVANE.Page.150", 5, 1},
      {"MOX", "LWN.PAGE.100", 5, 1},
      {"MOX", "LWN.PAGE.200", 5, 1},
      {"MOX", "LWN.PAGE.99", 5, 0},
      {"MOX", "LWN.PAGE.201", 5, 0},
      {"MOX", "LWN.PAGE.1500", 5, 0},
      {"MOX", "LWN.PAGE.7", 5, 1},
      {"MOX", "LWN.PAGE.150.MORE", 5, 1},
      {"MOX", "LWN.PAGE.150", 6, 0},
      {"MOX", "lwn.PAGE.150", 5, 0},  // "lwn" names the service "lwn"
      // Text pages: ranges by byte order, the escaped range "A\-B-C".
      {"MOX", "LWN.PAGE.B", 5, 1},
      {"MOX", "LWN.PAGE.C", 5, 1},
      {"MOX", "LWN.PAGE.CA", 5, 0},
      {"MOX", "LWN.PAGE.-5", 5, 1},
      {"MOX", "LWN.PAGE.G-.H", 5, 0},  // the third token is "G-"
      // Without a third token: an ordinary subject of the service given.
      {"MOX", "LWN.PAGE", 5, 0},
      {"MOX", "LWN.PAGE.", 5, 0},
      {"STAR1", "LWN.PAGE", 5, 1},
      // Long tokens are compared in full, never cut.
      {"MOX", "LWN.PAGE." + kLongPage, 5, 1},
      {"MOX", "LWN.PAGE." + std::string(80, 'P') + "B", 5, 0},
      {"MOX", "LWN.PAGE." + std::string(63, 'P'), 5, 0},
      {"MOX", std::string(70, 'S') + ".PAGE.150", 5, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + c.subject + " " + std::to_string(c.type));
    // An expected 0 also proves that the call itself succeeded, since a refused call would give a
    // negative number.
    EXPECT_EQ(Subj(alice_.obj, c.service, c.subject.c_str(), c.type), c.allowed);
  }
}

TEST_F(EntitleBasic, PageChecks) {
  struct Case {
    const char *service;
    const char *page;
    // Selects how a range is compared: 11 by number, 12 by bytes. Page 1500 is outside 100 to 200
    // under 11 and inside under 12. Under 11 the page 0150 is inside as well, so leading zeros do
    // not matter there.
    int pageType;
    int allowed;
  };
  const Case cases[] = {
      {"halvane", "150", 11, 1},    {"halvane", "0150", 11, 1},  {"halvane", "150", 12, 1},
      {"halvane", "1500", 11, 0},   {"halvane", "1500", 12, 1},  // by byte order "100" <= "1500" <=
                                                                 // "200"
      {"halvane", "7", 11, 1},      {"halvane", "G-.H", 12, 1},  // '-' followed by '.' makes no
                                                                 // range
      {"TEXTPAGES", "B", 12, 1},    {"TEXTPAGES", "C", 12, 1},   {"TEXTPAGES", "D", 12, 1},
      {"TEXTPAGES", "E", 12, 0},    {"TEXTPAGES", "Z-1", 12, 1}, {"TEXTPAGES", "Z", 12, 0},
      {"STAR2", "anything", 12, 1}, {"NOSVC", "1", 11, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + c.page);
    char allowed = 7;
    // The 5 is the same access type that Subj passes, and the page type comes after it. Unlike a
    // subject check, this call takes the service name as it stands in the file.
    EXPECT_EQ(page_Entitle(&allowed, alice_.obj, c.service, c.page, 5, c.pageType), 0);
    EXPECT_EQ(allowed, c.allowed);
  }
}

TEST_F(EntitleBasic, DomainChecksAndArguments) {
  struct Case {
    const char *domain;
    int type;
    int allowed;
  };
  // Types 7 and 8 select separate lists: D1 is allowed under 7 and denied under 8, and D2 the
  // other way round.
  const Case cases[] = {
      {"D1", 7, 1}, {"D3", 7, 1}, {"D4", 7, 1}, {"D2", 7, 0},
      {"D2", 8, 1}, {"D1", 8, 0}, {"D9", 7, 0}, {"doms", 7, 0},
  };
  for (const Case &c : cases) {
    char allowed = 7;
    EXPECT_EQ(domain_Entitle(&allowed, alice_.obj, c.domain, c.type), 0);
    EXPECT_EQ(allowed, c.allowed) << c.domain << " " << c.type;
  }
  // A missing object or an empty argument: 1 with the flag 0.
  char allowed = 7;
  EXPECT_EQ(domain_Entitle(&allowed, nullptr, "D1", 7), 1);
  EXPECT_EQ(allowed, 0);
  // Set back to 7 so that the 0 expected next must have been written by this call and not left
  // over from the one before.
  allowed = 7;
  EXPECT_EQ(domain_Entitle(&allowed, alice_.obj, "", 7), 1);
  EXPECT_EQ(allowed, 0);
  // With no flag to write to, the return code is the only sign of the refusal.
  EXPECT_EQ(domain_Entitle(nullptr, alice_.obj, "D1", 7), 1);
  allowed = 7;
  EXPECT_EQ(page_Entitle(&allowed, alice_.obj, "halvane", nullptr, 5, 11), 1);
  EXPECT_EQ(allowed, 0);
  EXPECT_EQ(page_Entitle(&allowed, alice_.obj, "", "150", 5, 11), 1);
  // These go through Subj, so the library's return code 1 appears as -1.
  EXPECT_EQ(Subj(alice_.obj, "", "A.B", 5), -1);
  EXPECT_EQ(Subj(alice_.obj, "MOX", "", 5), -1);
  EXPECT_EQ(Subj(alice_.obj, "MOX", nullptr, 5), -1);
  EXPECT_EQ(Subj(nullptr, "MOX", "A.B", 5), -1);
}

TEST_F(EntitleBasic, FindAndPrint) {
  // Static so that the lambda can reach it without a capture; only a lambda without captures
  // converts to a plain function pointer.
  static std::vector<std::string> units;
  // The vector outlives the test body, so a repeated run in the same process would otherwise start
  // with the old units.
  units.clear();
  auto collect = [](char *unit, void *) { units.push_back(unit); };
  // The result tells the kinds of list apart: 2 for a list of single units, which go to the
  // callback, 1 for STAR1, whose "*" allows everything, and 0 when there is no such list.
  EXPECT_EQ(entitleObj_Find(alice_.obj, "MOX", 5, collect, nullptr), 2);
  // Compared before the further Find calls, which share the same callback. The order matters too:
  // the composite's units C.1 and C.3 stand where the composite was named, and alice's own unit
  // comes after the common ones.
  EXPECT_EQ(units, (std::vector<std::string>{"A..C", "A.B", "P-Q", "C.1", "C.3", "ALICE.ONLY"}));
  EXPECT_EQ(entitleObj_Find(alice_.obj, "STAR1", 5, collect, nullptr), 1);
  EXPECT_EQ(entitleObj_Find(alice_.obj, "NOSVC", 5, collect, nullptr), 0);
  // A domain is looked up under its name with an '@' in front.
  EXPECT_EQ(entitleObj_Find(alice_.obj, "@D1", 7, collect, nullptr), 1);

  Capture cap;
  entitleList_HPrint(alice_.obj, "MOX");
  entitleList_HPrint(alice_.obj, "halvane");
  entitleList_HPrint(alice_.obj, "STAR2");
  // Single pages are printed first and ranges after them in parentheses, with the escapes already
  // removed: the unit A\-B-C appears as (A-B - C). A missing list gets a line of its own and does
  // not end the printing.
  EXPECT_EQ(cap.Text(),
            "\n Printing all the entitlement lists for alice (+traders)\n"
            "The Entitlement list for 'MOX' with access type ENT_READ_SUBJECT:\n"
            "{ A..C, A.B, P-Q, C.1, C.3, ALICE.ONLY,  }\n\n"
            "The Entitlement list for 'MOX' with access type ENT_WRITE_SUBJECT:\n"
            "{ W.1,  }\n\n"
            "\n Printing all the entitlement lists for alice (+traders)\n"
            "The Entitlement list for 'halvane' with access type ENT_READ_SUBJECT:\n"
            "{ 7, -5, G-.H, " +
                kLongPage +
                ", (100 - 200), (A-B - C),  }\n\n"
                "No Entitlement list found for 'halvane' with access type ENT_WRITE_SUBJECT\n\n"
                "\n Printing all the entitlement lists for alice (+traders)\n"
                "The Entitlement list for 'STAR2' with access type ENT_READ_SUBJECT:\n"
                "{  *  }\n\n"
                "No Entitlement list found for 'STAR2' with access type ENT_WRITE_SUBJECT\n\n");
}

TEST_F(EntitleBasic, UserOverGroupOverEverybody) {
  struct Case {
    const char *user;
    const char *group;
    // The group as the object stores it: a '+' is put in front unless the name already has one, so
    // "traders" and "+traders" give the same key and an empty name becomes "+".
    const char *groupKey;
    // The expected answers for a unit given to alice, one given to the group traders, one given to
    // everybody, and alice's own unit in a service that everybody has.
    int usr, grp, common, aliceOnly;
  };
  // User and group lists apply independently. Alice without a group keeps U.1 and loses G.1, bob
  // in traders has G.1 but not U.1, and bob in sales is left with the common lists.
  const Case cases[] = {
      {"alice", "traders", "+traders", 1, 1, 1, 1},
      {"alice", "+traders", "+traders", 1, 1, 1, 1},
      {"bob", "traders", "+traders", 0, 1, 1, 0},
      {"bob", "+", "+", 0, 0, 1, 0},
      {"alice", "", "+", 1, 0, 1, 1},
      {"bob", "sales", "+sales", 0, 0, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.group);
    Built b = Build(tmp_, c.user, c.group);
    ASSERT_EQ(b.rc, 0) << b.out;
    EXPECT_STREQ(b.obj->user, c.user);
    EXPECT_STREQ(b.obj->group, c.groupKey);
    EXPECT_EQ(Subj(b.obj, "USR", "U.1", 5), c.usr);
    EXPECT_EQ(Subj(b.obj, "GRP", "G.1", 5), c.grp);
    EXPECT_EQ(Subj(b.obj, "MOX", "A.B", 5), c.common);
    EXPECT_EQ(Subj(b.obj, "MOX", "ALICE.ONLY", 5), c.aliceOnly);
    entitleObj_HDestroy(&b.obj);
    // Destroy takes the address of the handle and clears it, so the caller is not left with a
    // pointer to a freed object.
    EXPECT_EQ(b.obj, nullptr);
  }
  // Names longer than the object's 39 characters are looked up in full.
  std::string longUser(50, 'u');
  Built b = Build(tmp_, longUser.c_str(), "+");
  ASSERT_EQ(b.rc, 0);
  EXPECT_EQ(std::string(b.obj->user), longUser.substr(0, 39));
  entitleObj_HDestroy(&b.obj);
}

TEST(EntitleFormats, ReportedAndSkipped) {
  TempPath tmp;
  tmp.Fixture("formats/Entitle.cf");
  Built b = Build(tmp, "nobody", "+");
  // Errors in the format do not fail the build. Eight messages are printed, yet the result is 0
  // and an object exists.
  ASSERT_EQ(b.rc, 0);
  // Compared as one text, so the number of messages and their order count as well as the wording.
  EXPECT_EQ(b.out,
            "Error in format of Entitle.cf file near named\n"
            "Error in format of Entitle.cf file in page units\n"
            "Unable to resolve nosuch group in Entitle.cf file\n"
            "Error in format of Entitle.cf file near has a value\n"
            "Error in format of Entitle.cf file near value\n"
            "Error in format of Entitle.cf file near oops\n"
            "Error in format of Entitle.cf file in domain definitions\n"
            "Unable to resolve nosuch group in Entitle.cf file\n");
  // Sound entries of the same file are still loaded, while the service with the broken entry
  // grants nothing.
  EXPECT_EQ(Subj(b.obj, "MOX", "OK.1", 5), 1);
  EXPECT_EQ(Subj(b.obj, "SVC2", "S.2", 5), 1);
  EXPECT_EQ(Subj(b.obj, "BADSVC", "value", 5), 0);
  char allowed = 0;
  // The flag starts at 0 here, so only a call that really writes 1 passes the next check.
  domain_Entitle(&allowed, b.obj, "D1", 7);
  EXPECT_EQ(allowed, 1);
  entitleObj_HDestroy(&b.obj);
}

TEST(EntitleFormats, MissingFileAndArguments) {
  TempPath tmp;
  // No Entitle.cf has been written yet, so the lookup on the search path fails and the build
  // returns 1 with a null object.
  Built b = Build(tmp, "alice", "+");
  EXPECT_EQ(b.rc, 1);
  EXPECT_EQ(b.obj, nullptr);
  EXPECT_EQ(b.out, "Cannot find Entitle.cf\nPlease check $cfile_path directories\n");
  // With a sound file in place, the refusals that follow can only come from the arguments.
  tmp.Fixture("basic/Entitle.cf");
  // Any non-null value will do. It shows that a refused create overwrites the caller's handle with
  // null instead of leaving it as it was.
  _EntitleObjHandle *o = reinterpret_cast<_EntitleObjHandle *>(&tmp);
  EXPECT_EQ(entitleObj_HCreate(&o, nullptr, "+"), 1);
  EXPECT_EQ(o, nullptr);
  EXPECT_EQ(entitleObj_HCreate(&o, "alice", nullptr), 1);
  EXPECT_EQ(entitleObj_HCreate(nullptr, "alice", "+"), 1);
  EXPECT_EQ(entitleObj_HDestroy(nullptr), 1);
  // The handle is null by now, so this is the case of a valid address holding no object, next to
  // the null address above.
  EXPECT_EQ(entitleObj_HDestroy(&o), 1);
}

// A file must not be able to end the process: a cycle, a composite named
// twice and composites nested too deep each fail the build with 1.
TEST(EntitleComposites, CycleDuplicateAndDepthFailTheBuild) {
  struct Case {
    const char *fixture;
    const char *message;
  } cases[] = {
      {"cycle/Entitle.cf",
       "Error:  A Cycle of definitions or a duplicate name, loop, in Entitle.cf\n"},
      {"duplicate/Entitle.cf",
       "Error:  A Cycle of definitions or a duplicate name, once, in Entitle.cf\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fixture);
    TempPath tmp;
    tmp.Fixture(c.fixture);
    Built b = Build(tmp, "alice", "+");
    EXPECT_EQ(b.rc, 1);
    EXPECT_EQ(b.obj, nullptr);
    EXPECT_EQ(b.out, c.message);
  }
  // 1000 nested names are fine; 1001 are refused. A lower limit set for
  // tests and fuzzing (0: the default again) is kept the same way.
  struct Nesting {
    int limit;  // 0: the default
    int depth;
  };
  // Each limit is tried exactly at its edge and one past it, once for the default of 1000 and once
  // for a limit of 12.
  for (Nesting n : {Nesting{0, 1000}, Nesting{0, 1001}, Nesting{12, 12}, Nesting{12, 13}}) {
    const int depth = n.depth;
    const int limit = n.limit ? n.limit : 1000;
    SCOPED_TRACE(depth);
    entitleObj_SetNestingLimit(n.limit);
    // Writes a chain in which each composite names the next. For a depth of 12, c0 to c10 each
    // point one further and c11 holds DEEP.1, so twelve names are open when the unit is reached.
    std::string text = "+ { read_subject { MOX { @c0; } } }\ncomposite {\n";
    for (int i = 0; i + 1 < depth; ++i)
      text += "  c" + std::to_string(i) + " { @c" + std::to_string(i + 1) + "; }\n";
    text += "  c" + std::to_string(depth - 1) + " { DEEP.1; }\n}\n";
    TempPath tmp;
    tmp.Write("Entitle.cf", text);
    Built b = Build(tmp, "alice", "+");
    // Put back before the checks, because a failing ASSERT leaves the test at once and would keep
    // the small limit for later tests.
    entitleObj_SetNestingLimit(0);
    if (depth == limit) {
      ASSERT_EQ(b.rc, 0) << b.out;
      EXPECT_EQ(b.out, "");
      EXPECT_EQ(Subj(b.obj, "MOX", "DEEP.1", 5), 1);
      entitleObj_HDestroy(&b.obj);
    } else {
      EXPECT_EQ(b.rc, 1);
      // The message gives the limit and not the depth found: a chain of 1001 is reported as deeper
      // than 1000.
      EXPECT_EQ(b.out, "Error:  Composite nesting deeper than " + std::to_string(limit) +
                           " in Entitle.cf\n");
    }
  }
  // The process goes on, and a sound file still builds.
  TempPath tmp;
  tmp.Fixture("basic/Entitle.cf");
  Built b = Build(tmp, "alice", "+");
  EXPECT_EQ(b.rc, 0);
  entitleObj_HDestroy(&b.obj);
}

TEST(EntitleComposites, SameCompositeInSeparateResolutions) {
  // Named once per top-level resolution, a composite may be used anywhere.
  TempPath tmp;
  // Composite g is used by A and again by B, and d is named twice in one list. Each '@' entry of a
  // list is resolved on its own, so neither counts as the duplicate that fails a build. G.2
  // reaches B through two levels, h and then g2.
  tmp.Write("Entitle.cf",
            "+ { read_subject { A { @g; } B { @g; @h; } } read_domain { @d; @d; } }\n"
            "composite { g { G.1; } h { @g2; } g2 { G.2; } d { D.1; } }\n");
  Built b = Build(tmp, "x", "+");
  ASSERT_EQ(b.rc, 0) << b.out;
  EXPECT_EQ(b.out, "");
  EXPECT_EQ(Subj(b.obj, "A", "G.1", 5), 1);
  EXPECT_EQ(Subj(b.obj, "B", "G.1", 5), 1);
  EXPECT_EQ(Subj(b.obj, "B", "G.2", 5), 1);
  char allowed = 0;
  domain_Entitle(&allowed, b.obj, "D.1", 7);
  EXPECT_EQ(allowed, 1);
  entitleObj_HDestroy(&b.obj);
}

// Composites that name composites twice can double their expansion with
// every line; the build stops at the expansion limit instead of running out
// of memory.
TEST(EntitleComposites, ExpansionIsBounded) {
  std::string units, defs = "composite {\n  X0 { x; }\n  Y0 { @X0; }\n";
  // Each X names the X below it and the Y below it, and that Y is the same X again, so the size
  // doubles per level: X1 has 2 units, X10 has 1024 and X40 would have 2 to the power 40.
  for (int i = 1; i <= 40; ++i) {
    defs += "  X" + std::to_string(i) + " { @X" + std::to_string(i - 1) + "; @Y" +
            std::to_string(i - 1) + "; }\n";
    defs += "  Y" + std::to_string(i) + " { @X" + std::to_string(i) + "; }\n";
  }
  for (int i = 0; i <= 40; ++i)
    units += "@X" + std::to_string(i) + "; @Y" + std::to_string(i) + "; ";
  TempPath tmp;
  tmp.Write("Entitle.cf", "+ { read_subject { MOX { " + units + "} } }\n" + defs + "}\n");
  // Set far below the full expansion, so the build has to stop early and the message shows this
  // number.
  entitleObj_SetExpansionLimit(20000);
  Built b = Build(tmp, "alice", "+");
  EXPECT_EQ(b.rc, 1);
  EXPECT_EQ(b.obj, nullptr);
  EXPECT_EQ(b.out,
            "Error:  Composite definitions expand to more than 20000 entries in Entitle.cf\n");

  // Ten doublings stay within the limit and build.
  units.clear();
  defs = "composite {\n  X0 { x; }\n  Y0 { @X0; }\n";
  // The same pattern with ten levels. The MOX list names each X and each Y once, which comes to 2
  // * (1 + 2 + ... + 1024) = 4094 units, under the 20000 still in force.
  for (int i = 1; i <= 10; ++i) {
    defs += "  X" + std::to_string(i) + " { @X" + std::to_string(i - 1) + "; @Y" +
            std::to_string(i - 1) + "; }\n";
    defs += "  Y" + std::to_string(i) + " { @X" + std::to_string(i) + "; }\n";
  }
  for (int i = 0; i <= 10; ++i)
    units += "@X" + std::to_string(i) + "; @Y" + std::to_string(i) + "; ";
  tmp.Write("Entitle.cf", "+ { read_subject { MOX { " + units + "} } }\n" + defs + "}\n");
  // The failed build left a null object, so nothing is lost by overwriting b.
  b = Build(tmp, "alice", "+");
  EXPECT_EQ(b.rc, 0) << b.out;
  EXPECT_EQ(Subj(b.obj, "MOX", "x", 5), 1);
  entitleObj_HDestroy(&b.obj);
  // The limit outlives the objects built under it and would apply to later tests. Only EXPECT
  // checks stand before this line, so it is reached even when one of them fails.
  entitleObj_SetExpansionLimit(0);
}

TEST(EntitleShared, CreateSharesOneObject) {
  TempPath tmp;
  tmp.Fixture("basic/Entitle.cf");
  _EntitleObjHandle *none = nullptr;
  // 15 means that no shared object exists. The test therefore needs every earlier user of the
  // shared object to have released it.
  EXPECT_EQ(entitleObj_GetHandle(&none), 15);
  _EntitleObjHandle *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(entitleObj_Create(&a, "alice", "traders"), 0);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(entitleObj_Create(&b, "bob", "+"), 0);  // the first build's object
  EXPECT_EQ(a, b);
  EXPECT_STREQ(b->user, "alice");
  // GetHandle takes a reference as the two Create calls did, which makes three in all.
  ASSERT_EQ(entitleObj_GetHandle(&c), 0);
  EXPECT_EQ(c, a);

  Built other = Build(tmp, "alice", "+");
  // An object from entitleObj_HCreate is not the shared one, so this call refuses it with 1 and it
  // still has to go through entitleObj_HDestroy.
  EXPECT_EQ(entitleObj_Destroy(other.obj), 1);
  EXPECT_EQ(entitleObj_Destroy(nullptr), 1);
  entitleObj_HDestroy(&other.obj);

  Capture cap;
  // Takes no object and prints from the shared one, which belongs to alice in traders.
  entitleList_Print("GRP");
  EXPECT_EQ(cap.Text(),
            "\n Printing all the entitlement lists for alice (+traders)\n"
            "The Entitlement list for 'GRP' with access type ENT_READ_SUBJECT:\n{ G.1,  }\n\n"
            "No Entitlement list found for 'GRP' with access type ENT_WRITE_SUBJECT\n\n");

  // Two of the three references go here. The GetHandle that follows raises the count from one to
  // two, which is why two more Destroy calls are needed.
  EXPECT_EQ(entitleObj_Destroy(a), 0);
  EXPECT_EQ(entitleObj_Destroy(a), 0);
  EXPECT_EQ(entitleObj_GetHandle(&none), 0);  // one reference left
  EXPECT_EQ(entitleObj_Destroy(a), 0);
  EXPECT_EQ(entitleObj_Destroy(a), 0);  // the last: freed and forgotten
  EXPECT_EQ(entitleObj_GetHandle(&none), 15);
}

// In a fresh process: the file name is set by the first build only.
int FreshProcessFileName() {
  // Results are collected as a number because they leave the process as its exit code: 0 for
  // success, otherwise the step that failed.
  int failure = 0;
  {
    TempPath tmp;
    tmp.Fixture("basic/Entitle.cf");
    tmp.Write("Other.cf", "+ { read_subject { OTHER { O.1; } } }\n");
    entitleObj_HSetCF("Other.cf");  // before any build: no effect
    _EntitleObjHandle *o = nullptr;
    if (entitleObj_HCreate(&o, "alice", "+") != 0)
      failure = 1;
    else if (Subj(o, "MOX", "A.B", 5) != 1 || Subj(o, "OTHER", "O.1", 5) != 0)
      failure = 2;
    entitleObj_HDestroy(&o);
    entitleObj_HSetCF("Other.cf");  // after a build: the next one reads it
    if (entitleObj_HCreate(&o, "alice", "+") != 0)
      failure = 3;
    else if (Subj(o, "MOX", "A.B", 5) != 0 || Subj(o, "OTHER", "O.1", 5) != 1)
      failure = 4;
    entitleObj_HDestroy(&o);

    // A failed shared build still counts its reference and leaves no object.
    entitleObj_HSetCF("Missing.cf");
    _EntitleObjHandle *s = o;
    {
      Capture quiet;
      if (entitleObj_Create(&s, "alice", "+") != 1 || s != nullptr) failure = 5;
    }
    // 15 again shows that the failed build left no shared object behind to be handed out.
    if (entitleObj_GetHandle(&s) != 15) failure = 6;
  }
  return failure;
}

TEST(EntitleFresh, SetFileBeforeAndAfterTheFirstBuild) {
  // This style starts the test program anew for the child. A plain fork would inherit the state of
  // builds done by earlier tests, and the first build here would no longer be the first.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // std::exit does not unwind the stack, but the function has returned by then, so its TempPath is
  // already destroyed.
  EXPECT_EXIT(std::exit(FreshProcessFileName()), ::testing::ExitedWithCode(0), "");
}

TEST(EntitleTexts, RemoveBackslash) {
  // A backslash is removed only in front of a '-', and a '-' freed that way is not the separator.
  // In A\-B-C the first dash is kept as text and the second is returned, at index 3 of the
  // shortened string. With several plain dashes the last one is returned, as 1-2-3 shows.
  struct Case {
    const char *in;
    const char *out;
    int dash;  // index of the returned '-', -1 for none
  } cases[] = {
      {"A\\-B-C", "A-B-C", 3}, {"\\-5", "-5", -1},    {"a-b", "a-b", 1}, {"abc", "abc", -1},
      {"a\\b-c", "a\\b-c", 3}, {"1-2-3", "1-2-3", 3}, {"", "", -1},      {"x\\-", "x-", -1},
  };
  for (const Case &c : cases) {
    // A writable copy, because the function edits the text in place.
    std::string buf = c.in;
    char *dash = remove_backslash(&buf[0]);
    EXPECT_STREQ(buf.c_str(), c.out) << c.in;
    EXPECT_EQ(dash ? (int)(dash - &buf[0]) : -1, c.dash) << c.in;
  }
  EXPECT_EQ(remove_backslash(nullptr), nullptr);
  KeyType key = {"N", ENT_READ_SUBJECT};
  PermRecord rec = {};
  rec.name = const_cast<char *>("N");
  rec.type = ENT_READ_SUBJECT;
  EXPECT_EQ(EqKeys(&rec, &key), 1);
  // The name stays the same and only the type changes, so a record matches on both parts and one
  // service can have separate read and write records.
  key.type = ENT_WRITE_SUBJECT;
  EXPECT_EQ(EqKeys(&rec, &key), 0);
}

}  // namespace
