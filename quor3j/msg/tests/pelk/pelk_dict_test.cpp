// The Pelkline field dictionary: the two files, lookups, the dictionary
// messages in both layouts, the listing and the 64-bit integer switches.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "msg/MoxPelkDict_int.h"
#include "msg/tests/pelk/pelk_util.h"

using namespace pelk_test;

namespace {

// One row of expected values for a field. The members down to ripple come from the main table
// entry, the later ones from the separate extras record, so a row covers both structures that one
// file line fills.
struct EntryCase {
  int32_t fid;
  const char* acronym;
  MoxMsg_type type;
  uint16_t size;
  uint16_t format;
  int16_t ripple;
  const char* longName;
  uint16_t stringSize;
  uint16_t expandedSize;
  MoxMsg_pelk_field isInteger;
};
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the same namespace
// as the type. Without it a failing row would be shown as raw bytes.
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.fid << "/" << c.acronym; }

class PelkFileEntries : public ::testing::TestWithParam<EntryCase> {};

// Looks each field up by id, by name and from entry back to id, and expects all routes to meet at
// the same entry pointer.
TEST_P(PelkFileEntries, LoadAsTheFileSays) {
  const EntryCase& c = GetParam();
  MoxPelkDict d = FileDict();
  MoxMsg_pelk* e = d.Fid2Pelk(c.fid);
  // Must stop here on null, because the lines below read through the pointer.
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->acronym, c.acronym);
  EXPECT_EQ(e->type, c.type);
  EXPECT_EQ(e->size, c.size);
  EXPECT_EQ(e->format, c.format);
  EXPECT_EQ(e->ripple, c.ripple);
  // nameLength counts the closing null as well: "VOL" gives 4.
  EXPECT_EQ(e->nameLength, std::strlen(c.acronym) + 1);
  EXPECT_EQ(d.Pelk2Fid(e), c.fid);
  EXPECT_EQ(d.Fname2Pelk(c.acronym), e);
  MoxMsg_mextra* x = d.Fid2Mextra(c.fid);
  ASSERT_NE(x, nullptr);
  EXPECT_STREQ(x->longName, c.longName);
  EXPECT_EQ(x->stringSize, c.stringSize);
  EXPECT_EQ(x->expandedSize, c.expandedSize);
  EXPECT_EQ(x->isInteger, c.isInteger);
}

// The rows cover the less regular results. The ripple of TRDPRC_2 is stored as id 6, the field it
// names, not as text. VOL is an integer (isInteger 2) yet arrives as an 8-byte REAL, since its 15
// digits don't fit a 4-byte INT. NEGPRC and BLOB show that negative ids load like positive ones.
// ROW64_1 keeps size 10 beside an expanded size of 80.
INSTANTIATE_TEST_SUITE_P(
    CheckedInFiles, PelkFileEntries,
    ::testing::Values(
        EntryCase{1, "PROD_PERM", MOXMSG_INT, 4, 0, 0, "PERMISSION", 5, 5, 2},
        EntryCase{3, "DSPLY_NAME", MOXMSG_STRING, 16, 0, 0, "DISPLAY NAME", 16, 16, 1},
        EntryCase{4, "RDN_EXCHID", MOXMSG_STRING, 3, 261, 0, "IDN EXCHANGE ID", 3, 2, 1},
        EntryCase{5, "TIMACT", MOXMSG_STRING, 8, 260, 0, "ACTIVE TIME", 8, 8, 1},
        EntryCase{6, "TRDPRC_1", MOXMSG_REAL, 8, 0, 0, "LAST", 17, 17, 1},
        EntryCase{7, "TRDPRC_2", MOXMSG_REAL, 8, 0, 6, "LAST 1", 17, 17, 1},
        EntryCase{16, "TRADE_DATE", MOXMSG_STRING, 11, 258, 0, "TRADE DATE", 11, 11, 1},
        EntryCase{18, "TRDTIM_1", MOXMSG_STRING, 5, 259, 0, "TRADE TIME", 5, 5, 1},
        EntryCase{32, "VOL", MOXMSG_REAL, 8, 0, 0, "VOLUME", 15, 15, 2},
        EntryCase{215, "ROW64_1", MOXMSG_STRING, 10, 0, 0, "PAGE ROW 1", 10, 80, 1},
        EntryCase{-2, "NEGPRC", MOXMSG_REAL, 8, 0, 22, "NEG PRICE", 17, 17, 1},
        EntryCase{-3, "BLOB", MOXMSG_OPAQUE, 10, 0, 0, "BLOB", 10, 10, 1}));

// Positive ids sit at their own position; negative ones follow the highest positive id, pos. Id -3
// is therefore at 215 + 3 = 218, and num is one more than the last position in use.
TEST(PelkDict, PositionsOfNegativeIdsAndGaps) {
  MoxPelkDict d = FileDict();
  MoxMsg_pelk* table;
  uint16_t num, pos;
  ASSERT_EQ(d.GetPelkDictionary(table, num, pos), 0);
  EXPECT_EQ(pos, 215);
  EXPECT_EQ(num, 219);  // 215 + 3 + 1
  EXPECT_EQ(d.Fid2Pelk(-3), &table[218]);
  EXPECT_EQ(d.Fid2Pelk(-4), nullptr);
  EXPECT_EQ(d.Fid2Pelk(2), nullptr);
  EXPECT_EQ(d.Fid2Pelk(9), nullptr);  // type NONE
  // Position 216 exists in the table but belongs to id -1, so a positive id above pos must not be
  // used as an index.
  EXPECT_EQ(d.Fid2Pelk(216), nullptr);
  // The way back: position 218 is above pos, so the id is 215 - 218 = -3.
  EXPECT_EQ(d.Pelk2Fid(&table[218]), -3);
  // A pointer beyond the table gives 0, which can serve as "no field" because id 0 is refused when
  // a file is read.
  EXPECT_EQ(d.Pelk2Fid(table + 220), 0);
  EXPECT_EQ(d.Fname2Pelk("NOPE"), nullptr);
  EXPECT_EQ(d.Fname2Pelk(nullptr), nullptr);
  EXPECT_FALSE(d.IsEmpty());
  EXPECT_TRUE(MoxPelkDict().IsEmpty());
}

// Three lines are enough to check the arithmetic by hand: highest id 5 and lowest -3 give num = 5
// + 3 + 1 = 9, with -3 at position 5 + 3 = 8.
TEST(PelkDict, SmallFileGivesTheCounts) {
  TempFile f("A \"a\" 1 NULL INTEGER 9\nB \"b\" 5 NULL INTEGER 10\nC \"c\" -3 NULL PRICE 4\n");
  MoxPelkDict d;
  ASSERT_EQ(d.ReadPelkDictionary(f.Path(), nullptr), 0);
  MoxMsg_pelk* table;
  uint16_t num, pos;
  d.GetPelkDictionary(table, num, pos);
  EXPECT_EQ(pos, 5);
  EXPECT_EQ(num, 9);
  EXPECT_EQ(d.Fid2Pelk(-3), &table[8]);
  // The width decides the type. Nine digits fit a 4-byte INT; ten may not, as 9999999999 is above
  // 2147483647, so the second field becomes an 8-byte REAL.
  EXPECT_EQ(d.Fid2Pelk(1)->type, MOXMSG_INT);
  EXPECT_EQ(d.Fid2Pelk(1)->size, 4);
  EXPECT_EQ(d.Fid2Pelk(5)->type, MOXMSG_REAL);
  EXPECT_EQ(d.Fid2Pelk(5)->size, 8);
  MoxPelkDict wide;
  // Set before the read, because the read picks the field types. With the switch on, the ten-digit
  // field stays an integer, 8 bytes wide.
  wide.SetReadInt64PelkDictionary(1);
  // An empty enumeration file name works like the null one above: fields only, result 0.
  ASSERT_EQ(wide.ReadPelkDictionary(f.Path(), ""), 0);
  EXPECT_EQ(wide.Fid2Pelk(5)->type, MOXMSG_INT);
  EXPECT_EQ(wide.Fid2Pelk(5)->size, 8);
}

struct EnumCase {
  int32_t fid;
  int32_t index;
  const char* text;  // null: none
};
void PrintTo(const EnumCase& c, std::ostream* os) { *os << c.fid << "[" << c.index << "]"; }

class PelkEnums : public ::testing::TestWithParam<EnumCase> {};

// Looks up the text for an index. A null result covers indexes below, between and above the
// defined values as well as fields with no enumeration.
TEST_P(PelkEnums, IndexToText) {
  MoxPelkDict d = FileDict();
  const EnumCase& c = GetParam();
  const char* s = d.EnumIndex2Value(d.Fid2Pelk(c.fid), c.index);
  if (c.text) {
    EXPECT_STREQ(s, c.text);
  } else {
    EXPECT_EQ(s, nullptr);
  }
}

// Field 4 has values from 0 up with a gap at 3, so 3, 8 and -1 give null. Field 133 begins at 2,
// so index 1 lies before its first value, 3 falls in a gap and 6 is past the end. Field 3 is a
// plain string and has no values at all.
INSTANTIATE_TEST_SUITE_P(CheckedInFiles, PelkEnums,
                         ::testing::Values(EnumCase{4, 0, "   "}, EnumCase{4, 1, "NYS"},
                                           EnumCase{4, 3, nullptr}, EnumCase{4, 5, "AB"},
                                           EnumCase{4, 6, "#414#"}, EnumCase{4, 8, nullptr},
                                           EnumCase{4, -1, nullptr}, EnumCase{133, 2, "OPEN"},
                                           EnumCase{133, 3, nullptr}, EnumCase{133, 5, "CLOSED"},
                                           EnumCase{133, 6, nullptr}, EnumCase{133, 1, nullptr},
                                           EnumCase{3, 1, nullptr}));

// The reverse lookup reports failure as -1, since 0 is a valid index.
TEST(PelkDict, TextToIndex) {
  MoxPelkDict d = FileDict();
  MoxMsg_pelk* ex = d.Fid2Pelk(4);
  EXPECT_EQ(d.EnumValue2Index(ex, "NYS"), 1);  // 1 and 7 share it: the lower
  EXPECT_EQ(d.EnumValue2Index(ex, "AMX"), 2);
  EXPECT_EQ(d.EnumValue2Index(ex, "AB"), 5);
  // With a length only that many characters count: the first 3 of "AMXX" are "AMX", index 2.
  // Without one the whole text must match, so the prefix "AM" below finds nothing.
  EXPECT_EQ(d.EnumValue2Index(ex, "AMXX", 3), 2);
  EXPECT_EQ(d.EnumValue2Index(ex, "AM"), -1);
  EXPECT_EQ(d.EnumValue2Index(ex, "ZZZ"), -1);
  EXPECT_EQ(d.EnumValue2Index(d.Fid2Pelk(133), "CLOSED"), 5);
  EXPECT_EQ(d.EnumValue2Index(d.Fid2Pelk(3), "NYS"), -1);
  EXPECT_EQ(d.EnumValue2Index(ex, nullptr), -1);
}

// --- file faults

struct FileCase {
  const char* name;
  std::string fields;
  std::string enums;  // empty: no enumeration file
  // 0 when the faulty line is reported and skipped, 7 when it ends the read.
  int32_t result;
  const char* message;  // expected in the error text
};
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class PelkFileFaults : public ::testing::TestWithParam<FileCase> {};

// Each row writes its texts to temporary files and checks both the return code and the report. An
// empty enums text passes "" as the path, so the reader sees no enumeration file at all, not an
// empty one.
TEST_P(PelkFileFaults, ResultAndReport) {
  const FileCase& c = GetParam();
  TempFile fields(c.fields);
  TempFile enums(c.enums);
  MoxPelkDict d;
  // The capture has to exist before the read, or the report would go to the normal error output
  // and Text() would miss it.
  Capture err(&MoxPrint::err);
  EXPECT_EQ(d.ReadPelkDictionary(fields.Path(), c.enums.empty() ? "" : enums.Path()), c.result);
  EXPECT_NE(err.Text().find(c.message), std::string::npos) << err.Text();
  if (c.result == 7 && !c.enums.empty()) {
    // The fields stay; no enumeration counts without tables.
    EXPECT_NE(d.Fid2Pelk(1), nullptr);
    // Counts and pointer must agree: a count left above zero with a null enums_ would send later
    // lookups or packing through the null pointer.
    EXPECT_EQ(d.Body()->numEnums_, 0u);
    EXPECT_EQ(d.Body()->numEnumVals_, 0u);
    EXPECT_EQ(d.Body()->enums_, nullptr);
    MoxMsg m;
    // Packing still works with the fields alone, and the message then has no NUM_ENUMS field.
    EXPECT_EQ(d.PackPelkDictionary(&m), 0);
    MoxField f;
    EXPECT_NE(m.Get("NUM_ENUMS", f).code, 0);
  }
}

// A single enumerated field with id 1 and name A, the base for the rows that spoil the enumeration
// file.
const std::string kOneField = "A \"long a\" 1 NULL ENUMERATED 4\n";

// Rows with result 0 mostly add a good line for id 1, so the load still has something to keep.
// Enumeration faults give 7. Names are compared without regard to case: "a 1" is accepted for
// field A and the row reaches its real fault in the value line, while "B 1" is refused. The index
// 99999999999 doesn't fit 32 bits; 1048576 does, but with index 0 present it would need 1048577
// slots, one more than 2^20.
INSTANTIATE_TEST_SUITE_P(
    Lines, PelkFileFaults,
    ::testing::Values(
        FileCase{"IdTooLarge", "A a 32768 NULL INTEGER 5\nB b 1 NULL INTEGER 5\n", "", 0,
                 "Invalid FID, 32768 not in the range of [-32767,32767]. Ignored:\n  Filename="},
        FileCase{"IdWithLetters", "A a 12x NULL INTEGER 5\nB b 1 NULL INTEGER 5\n", "", 0,
                 "Invalid FID, 12x not in the range"},
        FileCase{"IdZero", "A a 0 NULL INTEGER 5\nB b 1 NULL INTEGER 5\n", "", 0,
                 "Invalid FID, FID 0 is never used. Ignored:\n  Filename="},
        FileCase{"UnknownType", "A a 2 NULL MONEY 5\nB b 1 NULL INTEGER 5\n", "", 0,
                 "Unkown FID type=MONEY. Ignored:\n  Filename="},
        FileCase{"RippleNotFound", "A a 1 NOWHERE INTEGER 5\n", "", 0,
                 "Ripple NOWHERE not found. Ignored:\n  Filename="},
        FileCase{"FiveTokens", "A a 1 NULL INTEGER\n", "", 7,
                 "Errors parsing appendix_a file:\n  Filename="},
        FileCase{"EnumUnknownId", kOneField, "B 2\n 1 x\n", 7, "No FID=2/B defined for enums\n"},
        FileCase{"EnumOtherName", kOneField, "B 1\n 1 x\n", 7, "FID=1/B does not match name A\n"},
        FileCase{"EnumValueFirst", kOneField, " 1 x\n", 7, "No FID(s) specified for enum data\n"},
        FileCase{"EnumNegative", kOneField, "a 1\n -1 x\n", 7, "Enum index(-1) not positive integer:\n"},
        FileCase{"EnumOneToken", kOneField, "a 1\n 1\n", 7, "Errors parsing enumtype_def file:\n"},
        FileCase{"EnumHugeIndex", kOneField, "a 1\n 0 x\n 99999999999 y\n", 7, "Enum index(99999999999)"},
        FileCase{"EnumTooManySlots", kOneField, "a 1\n 0 x\n 1048576 y\n", 7, "Enum index(1048576)"},
        FileCase{"EnumTooManyFields", kOneField, [] {
                   std::string s;
                   // One id line over the limit of 2000. They form one group because no value line
                   // stands between them; the value comes only after the loop.
                   for (int i = 0; i < 2001; ++i) s += "A 1\n";
                   return s + " 1 x\n";
                 }(), 7, "More than 2000 FIDs share one enum type"}));

// Collects the return codes: 13 for a dictionary that is already loaded, 1 for a null or empty
// file name, 7 for a file that can't be opened.
TEST(PelkDict, ReadResults) {
  MoxPelkDict d = FileDict();
  EXPECT_EQ(d.ReadPelkDictionary(DataFile("appendix_a").c_str(), nullptr), 13);
  MoxPelkDict fresh;
  EXPECT_EQ(fresh.ReadPelkDictionary(nullptr, nullptr), 1);
  EXPECT_EQ(fresh.ReadPelkDictionary("", nullptr), 1);
  {
    // The inner block ends the capture before the next read.
    Capture err(&MoxPrint::err);
    EXPECT_EQ(fresh.ReadPelkDictionary("/nonexistent/appendix_a", nullptr), 7);
    EXPECT_EQ(err.Text(), "Unable to open file \"/nonexistent/appendix_a\" for read\n");
  }
  // The failed attempts above leave the dictionary empty, so it can still be loaded; otherwise
  // this would return 13.
  EXPECT_EQ(fresh.ReadPelkDictionary(DataFile("appendix_a").c_str(), ""), 0);
  EXPECT_EQ(fresh.Body()->numEnums_, 0u);
  // Field 4 is enumerated, but with no enumeration file read there is no text to return.
  EXPECT_EQ(fresh.EnumIndex2Value(fresh.Fid2Pelk(4), 1), nullptr);
}

// An id line with no value lines under it makes a type without slots. Packing has to cope with
// that without printing anything, and the receiver must accept the result.
TEST(PelkDict, EnumerationFileWithoutValuesPacks) {
  TempFile f(kOneField);
  TempFile e("A 1\n");
  MoxPelkDict d;
  ASSERT_EQ(d.ReadPelkDictionary(f.Path(), e.Path()), 0);
  MoxMsg m;
  Capture out;
  EXPECT_EQ(d.PackPelkDictionary(&m), 0);
  EXPECT_EQ(out.Text(), "");
  MoxPelkDict r;
  EXPECT_EQ(r.UnPackPelkDictionary(&m), 0);
  EXPECT_STREQ(r.Fid2Pelk(1)->acronym, "A");
}

TEST(PelkDict, RestOfAnOverlongLineIsDropped) {
  // A comment line of 2100 characters whose tail looks like a field line.
  std::string comment = "!" + std::string(1998, 'x') + "B b 2 NULL INTEGER 5\n";
  // The "!" and 1998 x's make 1999 characters before "B b 2". A reader that took the line in
  // pieces of that length would see the tail as a new line and define id 2.
  TempFile f(comment + "A a 1 NULL INTEGER 5\n");
  MoxPelkDict d;
  ASSERT_EQ(d.ReadPelkDictionary(f.Path(), nullptr), 0);
  // Field 1 shows that only the rest of the long line is dropped and reading goes on with the next
  // line.
  EXPECT_NE(d.Fid2Pelk(1), nullptr);
  EXPECT_EQ(d.Fid2Pelk(2), nullptr);
}

// The name index must follow the replacement too: looking up "B" has to give the entry now stored
// under id 1.
TEST(PelkDict, LaterLineWithTheSameIdReplaces) {
  TempFile f("A a 1 NULL INTEGER 5\nB b 1 NULL PRICE 5\n");
  MoxPelkDict d;
  ASSERT_EQ(d.ReadPelkDictionary(f.Path(), nullptr), 0);
  EXPECT_STREQ(d.Fid2Pelk(1)->acronym, "B");
  EXPECT_EQ(d.Fname2Pelk("B"), d.Fid2Pelk(1));
}

// --- listing

TEST(PelkDict, Listing) {
  // B names its ripple as "a" in lower case and still gets field A, shown as r=   1 in the
  // listing. Id -1 adds an entry after the highest positive id.
  TempFile f("A \"long a\" 1 NULL ENUMERATED 4\nB b 5 a PRICE 17\nC c -1 NULL INTEGER 3\n");
  // Values 2 and 4 need three slots with a gap at 3. The listing shows this as zero=2, num=3,
  // since 4 - 2 + 1 = 3.
  TempFile e("A 1\n 2 \"two\"\n 4 \"four\"\n");
  MoxPelkDict d;
  ASSERT_EQ(d.ReadPelkDictionary(f.Path(), e.Path()), 0);
  FILE* out = std::tmpfile();
  ASSERT_EQ(d.PrintPelkDictionary(out), 0);
  // C requires a reposition or flush between writing to a stream and reading from it; this also
  // goes back to the first byte.
  std::rewind(out);
  std::string s;
  // c is an int so that EOF stays distinct from every byte value.
  for (int c; (c = std::fgetc(out)) != EOF;) s.push_back(static_cast<char>(c));
  std::fclose(out);
  // Compared byte for byte, so any change of width or spacing shows up. A run of unused positions
  // prints its first and last with "..." between them, as for 2 to 4. Entries after the highest id
  // are labelled with their negative id, not their position.
  EXPECT_EQ(s,
            "  [     1] = s=   4, t= 2, h=261, r=   0, e=   1, n=A\n"
            "             str=   4, exp=   4, isInt=   1, long=long a\n"
            "  [     2] = <empty>\n"
            "    ...\n"
            "  [     4] = <empty>\n"
            "  [     5] = s=   8, t= 7, h=  0, r=   1, e=   0, n=B\n"
            "             str=  17, exp=  17, isInt=   1, long=b\n"
            "  [    -1] = s=   4, t= 5, h=  0, r=   0, e=   0, n=C\n"
            "             str=   3, exp=   3, isInt=   2, long=c\n"
            "\n\nEnumeration mappings = 1\n"
            "  [     1] [vals=0,zero=2,num=3]\n"
            "      1 A\n"
            "          2 \"two\"\n"
            "          4 \"four\"\n");
  // A null stream gives 1; a dictionary with nothing loaded gives 6.
  EXPECT_EQ(d.PrintPelkDictionary(nullptr), 1);
  EXPECT_EQ(MoxPelkDict().PrintPelkDictionary(stdout), 6);
}

// --- dictionary messages

void ExpectSameDicts(MoxPelkDict& a, MoxPelkDict& b, bool extra) {
  MoxMsg_pelk *ta, *tb;
  uint16_t na, pa, nb, pb;
  // An ASSERT in a helper leaves only the helper, so the calling test goes on after a mismatch
  // here.
  ASSERT_EQ(a.GetPelkDictionary(ta, na, pa), 0);
  ASSERT_EQ(b.GetPelkDictionary(tb, nb, pb), 0);
  ASSERT_EQ(na, nb);
  ASSERT_EQ(pa, pb);
  // Runs up to and including position num, so the closing entry after the counted ones is compared
  // too.
  for (uint32_t p = 0; p <= na; ++p) {
    SCOPED_TRACE(p);
    // Unused positions have a null acronym. Both tables must have their gaps in the same places
    // before any names are compared.
    ASSERT_EQ(ta[p].acronym == nullptr, tb[p].acronym == nullptr);
    if (!ta[p].acronym) continue;
    EXPECT_STREQ(ta[p].acronym, tb[p].acronym);
    EXPECT_EQ(ta[p].ripple, tb[p].ripple);
    EXPECT_EQ(ta[p].enumType, tb[p].enumType);
    EXPECT_EQ(ta[p].size, tb[p].size);
    EXPECT_EQ(ta[p].format, tb[p].format);
    EXPECT_EQ(ta[p].type, tb[p].type);
    EXPECT_EQ(ta[p].nameLength, tb[p].nameLength);
    // The extras are looked up by id, so the position is turned back into one first; negative
    // fields come out right this way.
    const int32_t fid = a.Pelk2Fid(&ta[p]);
    // Starts below the lowest index and runs past the values in the data, so gaps and both ends
    // are compared along with the texts. Fields without an enumeration give null on both sides.
    for (int32_t i = -1; i < 9; ++i) {
      const char* x = a.EnumIndex2Value(&ta[p], i);
      const char* y = b.EnumIndex2Value(&tb[p], i);
      ASSERT_EQ(x == nullptr, y == nullptr);
      if (x) {
        EXPECT_STREQ(x, y);
      }
    }
    MoxMsg_mextra* xa = a.Fid2Mextra(fid);
    MoxMsg_mextra* xb = b.Fid2Mextra(fid);
    // The first layout doesn't carry the extras, so the receiver must report none for any field.
    if (!extra) {
      EXPECT_EQ(xb, nullptr);
      continue;
    }
    ASSERT_NE(xb, nullptr);
    EXPECT_STREQ(xa->longName, xb->longName);
    EXPECT_EQ(xa->stringSize, xb->stringSize);
    EXPECT_EQ(xa->expandedSize, xb->expandedSize);
    EXPECT_EQ(xa->isInteger, xb->isInteger);
  }
  // Checks the receiver's text-to-index lookup as well, with the text two indexes share: the lower
  // one must win here too.
  EXPECT_EQ(b.EnumValue2Index(b.Fid2Pelk(4), "NYS"), 1);
}

// Sends the dictionary through real bytes: pack, copy, unpack, load into an empty dictionary and
// compare.
TEST(PelkDictMessage, BothLayoutsThroughPackedBytes) {
  for (int layout = 1; layout <= 2; ++layout) {
    SCOPED_TRACE(layout);
    MoxPelkDict d = FileDict();
    MoxMsg m;
    ASSERT_EQ(layout == 1 ? d.PackPelkDictionary(&m) : d.PackPelkDictionary2(&m), 0);
    const char* packed = m.Packed();
    ASSERT_NE(packed, nullptr);
    // The message size doesn't include the header, so both are added. Copying the bytes keeps the
    // receiver from depending on the sender's message.
    std::vector<char> bytes(packed, packed + MOXMSG_HEADER_SIZE + MoxMsg::MessageSize(packed));
    MoxMsg r;
    ASSERT_EQ(r.UnPack(bytes.data(), static_cast<uint32_t>(bytes.size())).code, 0);
    MoxPelkDict fresh;
    ASSERT_EQ(layout == 1 ? fresh.UnPackPelkDictionary(&r) : fresh.UnPackPelkDictionary2(&r), 0);
    ExpectSameDicts(d, fresh, layout == 2);
    // A second load into the same dictionary is refused with 13, whichever layout is used.
    EXPECT_EQ(layout == 1 ? fresh.UnPackPelkDictionary(&r) : fresh.UnPackPelkDictionary2(&r), 13);
  }
}

// The fields of both layouts in their order; the type records of ENUMS are
// unnamed fields (a name length byte of 0 on the wire).
TEST(PelkDictMessage, FieldOrderAndUnnamedTypeRecords) {
  MoxPelkDict d = FileDict();
  MoxMsg m;
  ASSERT_EQ(d.PackPelkDictionary2(&m), 0);
  std::vector<std::string> names;
  MoxField f;
  for (MoxErr r = f.First(&m); r.code == 0; r = f.Next()) names.push_back(f.Name() ? f.Name() : "");
  // The last two names, LONG_BYTES and EFIDS, carry the extras and belong to the second layout.
  const std::vector<std::string> expected = {
      "FNAME_BYTES", "NUM_FIDS", "POS_FIDS",   "FIDS",       "NUM_ENUMS", "NUM_ENUM_VALS",
      "NUM_ENUM_TEXT", "ENUMS_TEXT", "ENUMS", "ENUMS_VALS", "LONG_BYTES", "EFIDS"};
  EXPECT_EQ(names, expected);
  MoxField types;
  ASSERT_EQ(m.Get("ENUMS", types).code, 0);
  ASSERT_NE(types.Message(), nullptr);
  int records = 0;
  // ENUMS is a nested message with one record for each type. Its records are found by their order
  // alone, since they have no names.
  for (MoxErr r = f.First(types.Message()); r.code == 0; r = f.Next(), ++records) {
    EXPECT_EQ(f.Name(), nullptr);
    EXPECT_EQ(f.NameLength(), 0u);
    ASSERT_NE(f.Position(), nullptr);
    EXPECT_EQ(f.Position()[0], 0) << "name length byte";
    EXPECT_EQ(f.Position()[1], MOXMSG_ARRAY | 0x40) << "descriptor";
    // Three unsigned 4-byte numbers: first slot, lowest index and number of slots.
    EXPECT_EQ(f.Size(), 12u);
    EXPECT_EQ(f.HintType(), MOXMSG_UINT);
    EXPECT_EQ(f.HintSize(), 4u);
  }
  // Without this an empty ENUMS would pass, as the loop would check nothing.
  EXPECT_GT(records, 0);
}

// The read switch keeps the 12-digit field as an 8-byte INT; the pack and unpack switches then
// decide what type the receiver gets.
TEST(PelkDictMessage, Int64Switches) {
  TempFile f("WIDE w 1 NULL INTEGER 12\n");
  MoxPelkDict d;
  d.SetReadInt64PelkDictionary(1);
  ASSERT_EQ(d.ReadPelkDictionary(f.Path(), nullptr), 0);
  ASSERT_EQ(d.Fid2Pelk(1)->type, MOXMSG_INT);
  // With the pack switch off, the first layout sends REAL and the receiver's switch can't change
  // that. In the second layout the receiver's switch alone is enough to get INT back.
  struct Case {
    int layout;
    unsigned char pack, unpack;
    MoxMsg_type arrives;
  } cases[] = {{1, 0, 0, MOXMSG_REAL}, {1, 1, 0, MOXMSG_INT}, {2, 0, 0, MOXMSG_REAL},
               {2, 0, 1, MOXMSG_INT}, {1, 0, 1, MOXMSG_REAL}};
  for (const Case& c : cases) {
    // Puts the case into one number: layout 2, pack 0, unpack 1 reads as 201.
    SCOPED_TRACE(c.layout * 100 + c.pack * 10 + c.unpack);
    // d is packed again for each case. The second case sends INT after the first sent REAL, so
    // packing must not alter d's own entry.
    d.SetPackInt64PelkDictionary(c.pack);
    EXPECT_EQ(d.GetPackInt64PelkDictionary(), c.pack);
    MoxMsg m;
    ASSERT_EQ(c.layout == 1 ? d.PackPelkDictionary(&m) : d.PackPelkDictionary2(&m), 0);
    MoxPelkDict r;
    r.SetUnPackInt64PelkDictionary(c.unpack);
    ASSERT_EQ(c.layout == 1 ? r.UnPackPelkDictionary(&m) : r.UnPackPelkDictionary2(&m), 0);
    EXPECT_EQ(r.Fid2Pelk(1)->type, c.arrives);
    EXPECT_EQ(r.Fid2Pelk(1)->size, 8);
  }
}

TEST(PelkDictMessage, CallerTableAndFailingAppends) {
  // Static because the dictionary uses this array itself, as the pointer check below shows, so it
  // must outlive it. Slot 0 stands for the unused id 0, and an empty entry closes the table after
  // the 3 counted ones. Name lengths include the null: "ONE" has 4.
  static MoxMsg_pelk table[4] = {{nullptr, 0, 0, 0, 0, 0, 0},
                                 {"ONE", 0, 0, 4, 0, MOXMSG_INT, 4},
                                 {"TWO", 1, 0, 8, 0, MOXMSG_REAL, 4},
                                 {nullptr, 0, 0, 0, 0, 0, 0}};
  MoxPelkDict d;
  ASSERT_EQ(d.SetPelkDictionary(table, 3, 2), 0);
  EXPECT_EQ(d.Fid2Pelk(2), &table[2]);
  EXPECT_EQ(d.Fid2Mextra(2), nullptr);
  MoxMsg_mextra* x;
  uint16_t n, p;
  // A caller's table brings no extras, which is reported as 9.
  EXPECT_EQ(d.GetPelkExtra(x, n, p), 9);
  // A caller's table has no name block: the message still carries room for
  // its acronyms, so a receiver can load it.
  MoxMsg m;
  ASSERT_EQ(d.PackPelkDictionary(&m), 0);
  MoxPelkDict r;
  ASSERT_EQ(r.UnPackPelkDictionary(&m), 0);
  EXPECT_STREQ(r.Fid2Pelk(2)->acronym, "TWO");
  // The first failing append's code comes back (here from a recorder that
  // runs out of memory).
  MoxMsg recorded;
  recorded.SetCaptureSwitch(1);
  // The capture function is shared by the whole process, so the old one is saved here and put back
  // below before any other packing.
  MoxMsgCaptureFn saved = MoxMsgP::SetCapture(
      [](MoxMsg*, const char*, MoxField*) { return moxmsg::Result(moxmsg::kNoMemory); });
  EXPECT_EQ(d.PackPelkDictionary(&recorded), 6);
  EXPECT_EQ(d.PackPelkDictionary2(&recorded), 6);
  MoxMsgP::SetCapture(saved);
  EXPECT_EQ(d.PackPelkDictionary(nullptr), 1);
  EXPECT_EQ(MoxPelkDict().PackPelkDictionary(&m), 1);
}

// A first-layout message made field by field, to be spoiled one way at a
// time.
struct DictMsg {
  // Position 3 is the one negative id, so numFids is 2 + 1 + 1 = 4. The two names need 4 bytes
  // each with their nulls, 8 of the 16 given.
  uint32_t numFids = 4, posFids = 2, fnameBytes = 16;
  // Each array holds position, ripple id, enumeration type, size, format, field type and name
  // length, in that order. NEG is at position 3, one past posFids, which makes its id -1.
  std::vector<std::pair<std::string, std::vector<uint16_t>>> fids = {
      {"ONE", {1, 0, 1, 3, 261, 2, 4}}, {"NEG", {3, 0, 0, 8, 0, 7, 4}}};
  bool enums = true;
  // numEnums is one more than the number of type records, because type 0 means "no enumeration"
  // and has no record.
  uint32_t numEnums = 2, numEnumVals = 2, numEnumText = 6;
  // The length is given because the text contains nulls; without it the string would end after
  // "ab".
  std::string text = std::string("ab\0cd\0", 6);
  // First slot 0, lowest index 1, two slots: index 2 is slot 0 + (2 - 1) = 1.
  std::vector<std::vector<uint32_t>> types = {{0, 1, 2}};
  // Offsets into the text, one for each slot: 0 starts "ab" and 3 starts "cd".
  std::vector<int32_t> vals = {0, 3};
  uint16_t entrySize = 2;

  // Writes the members just as they are, without checking them, so a spoiled count or array
  // reaches the reader unchanged.
  void Build(MoxMsg& m) const {
    // Clears the message first, so one MoxMsg can take the good version and then the spoiled one.
    m.ReUse();
    m.Append("FNAME_BYTES", fnameBytes);
    m.Append("NUM_FIDS", static_cast<unsigned short>(numFids));
    m.Append("POS_FIDS", static_cast<unsigned short>(posFids));
    MoxMsg empty;
    m.Append("FIDS", &empty);
    // From here appends go into the nested FIDS message, until the null Activate returns to the
    // outer one. That call casts its null to choose the overload that takes a name.
    m.Activate("FIDS");
    for (const auto& f : fids) {
      std::vector<uint32_t> wide(f.second.begin(), f.second.end());
      if (entrySize == 4)
        m.Append(f.first.c_str(), wide.data(), static_cast<uint32_t>(wide.size()), MOXMSG_UINT, 4);
      else
        m.Append(f.first.c_str(), f.second.data(), static_cast<uint32_t>(f.second.size()),
                 MOXMSG_UINT, 2);
    }
    m.Activate(static_cast<const char*>(nullptr));
    if (!enums) return;
    m.Append("NUM_ENUMS", numEnums);
    m.Append("NUM_ENUM_VALS", numEnumVals);
    m.Append("NUM_ENUM_TEXT", numEnumText);
    m.Append("ENUMS_TEXT", MOXMSG_OPAQUE, static_cast<uint32_t>(text.size()), text.data());
    m.Append("ENUMS", &empty);
    m.Activate("ENUMS");
    for (const auto& t : types)
      m.Append("", t.data(), static_cast<uint32_t>(t.size()), MOXMSG_UINT, 4);
    m.Activate(static_cast<const char*>(nullptr));
    m.Append("ENUMS_VALS", vals.data(), static_cast<uint32_t>(vals.size()), MOXMSG_INT, 4);
  }
};

struct SpoilCase {
  const char* name;
  // A plain function pointer is enough, as the lambdas in the rows capture nothing.
  void (*spoil)(DictMsg&);
};
void PrintTo(const SpoilCase& c, std::ostream* os) { *os << c.name; }

class PelkDictMessageFaults : public ::testing::TestWithParam<SpoilCase> {};

// The unspoiled message is loaded first, so a later refusal can only come from the one change
// made. A refused message must leave nothing behind, not even the fields read before the fault.
TEST_P(PelkDictMessageFaults, RefusedWithOneAndLeftEmpty) {
  DictMsg good;
  MoxMsg m;
  good.Build(m);
  MoxPelkDict check;
  ASSERT_EQ(check.UnPackPelkDictionary(&m), 0);
  ASSERT_STREQ(check.EnumIndex2Value(check.Fid2Pelk(1), 2), "cd");
  ASSERT_STREQ(check.Fid2Pelk(-1)->acronym, "NEG");

  DictMsg bad;
  GetParam().spoil(bad);
  bad.Build(m);
  MoxPelkDict d;
  EXPECT_EQ(d.UnPackPelkDictionary(&m), 1);
  EXPECT_TRUE(d.IsEmpty());
  EXPECT_EQ(d.Fid2Pelk(1), nullptr);
}

// Each row breaks one rule. Examples: the two names need 8 bytes, so a block of 5 overflows; field
// position 4 is outside 0 to 3; type index 2 isn't below numEnums 2; offset 7 is past the 6 bytes
// of text; numEnums 3 calls for two records where there is one. The counts of 0x7FFFFFFF claim far
// more than the message holds.
INSTANTIATE_TEST_SUITE_P(
    Spoiled, PelkDictMessageFaults,
    ::testing::Values(
        SpoilCase{"PosNotBelowNum", [](DictMsg& d) { d.posFids = 4; }},
        SpoilCase{"NoFids", [](DictMsg& d) { d.numFids = 0; }},
        SpoilCase{"NameBytesBeyondMessage", [](DictMsg& d) { d.fnameBytes = 0x7FFFFFFF; }},
        SpoilCase{"NamesOverflowBlock", [](DictMsg& d) { d.fnameBytes = 5; }},
        SpoilCase{"PositionZero", [](DictMsg& d) { d.fids[0].second[0] = 0; }},
        SpoilCase{"PositionAtNum", [](DictMsg& d) { d.fids[0].second[0] = 4; }},
        SpoilCase{"NameLengthLies", [](DictMsg& d) { d.fids[0].second[6] = 40; }},
        SpoilCase{"TypeIndexBeyond", [](DictMsg& d) { d.fids[0].second[2] = 2; }},
        SpoilCase{"ShortArray", [](DictMsg& d) { d.fids[0].second.pop_back(); }},
        SpoilCase{"WideElements", [](DictMsg& d) { d.entrySize = 4; }},
        SpoilCase{"MoreTypesThanCounted",
                  [](DictMsg& d) {
                    d.types.push_back({0, 0, 1});
                  }},
        SpoilCase{"FewerTypesThanCounted", [](DictMsg& d) { d.numEnums = 3; }},
        SpoilCase{"SlotRangeBeyond",
                  [](DictMsg& d) {
                    // Two slots from slot 1 would be slots 1 and 2, but only 0 and 1 exist.
                    d.types[0] = {1, 1, 2};
                  }},
        SpoilCase{"TypesShareSlots",
                  [](DictMsg& d) {
                    // The count is raised along with the records, so only the sharing is wrong:
                    // slot 1 belongs to both.
                    d.numEnums = 3;
                    d.types = {{1, 0, 1}, {0, 0, 2}};
                  }},
        SpoilCase{"TextLongerThanCounted", [](DictMsg& d) { d.numEnumText = 3; }},
        SpoilCase{"TextCountBeyondMessage", [](DictMsg& d) { d.numEnumText = 0x7FFFFFFF; }},
        SpoilCase{"ValsShorterThanCounted", [](DictMsg& d) { d.numEnumVals = 3; }},
        SpoilCase{"HugeValsCount", [](DictMsg& d) { d.numEnumVals = 0x7FFFFFFF; }},
        SpoilCase{"OffsetOutsideText", [](DictMsg& d) { d.vals[1] = 7; }},
        SpoilCase{"NegativeOffset", [](DictMsg& d) { d.vals[1] = -2; }}));

// Two enumeration types over four slots: each type's slots are its own, a
// message whose types share slots is refused (a lookup would otherwise read
// another type's sorted offsets past its own slots).
TEST(PelkDictMessage, EnumerationTypesKeepTheirOwnSlots) {
  DictMsg d;
  // Uses position 2, which the base message leaves empty, and the second enumeration type.
  d.fids.push_back({"TWO", {2, 0, 2, 3, 261, 2, 4}});
  d.numEnums = 3;
  d.numEnumVals = 4;
  d.numEnumText = 12;
  d.text = std::string("ab\0cd\0ef\0gh\0", 12);
  d.vals = {0, 3, 6, 9};
  struct Case {
    const char* label;
    std::vector<std::vector<uint32_t>> types;
    int result;
  } cases[] = {{"apart", {{0, 0, 2}, {2, 0, 2}}, 0},
               {"second inside the first", {{0, 0, 4}, {2, 0, 2}}, 1},
               {"first inside the second", {{2, 0, 2}, {0, 0, 4}}, 1},
               {"one slot shared", {{0, 0, 3}, {2, 0, 2}}, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    d.types = c.types;
    MoxMsg m;
    d.Build(m);
    MoxPelkDict r;
    ASSERT_EQ(r.UnPackPelkDictionary(&m), c.result);
    MoxMsg_pelk* one = r.Fid2Pelk(1);
    MoxMsg_pelk* two = r.Fid2Pelk(2);
    if (c.result != 0) {
      EXPECT_TRUE(r.IsEmpty());
      // one is null after a refusal, and the lookup must answer -1 for a null entry.
      EXPECT_EQ(r.EnumValue2Index(one, "gh"), -1);
      continue;
    }
    EXPECT_EQ(r.EnumValue2Index(one, "ab"), 0);
    EXPECT_EQ(r.EnumValue2Index(one, "cd"), 1);
    // "gh" is in the shared text but in the other type's slots, so field 1 must not find it.
    EXPECT_EQ(r.EnumValue2Index(one, "gh"), -1);
    EXPECT_EQ(r.EnumValue2Index(two, "ef"), 0);
    // Slot 3 is the second slot of a type that starts at slot 2 with lowest index 0, so the index
    // is 0 + (3 - 2) = 1.
    EXPECT_EQ(r.EnumValue2Index(two, "gh"), 1);
    EXPECT_STREQ(r.EnumIndex2Value(two, 1), "gh");
  }
}

TEST(PelkDictMessage, SecondLayoutFaults) {
  MoxPelkDict d = FileDict();
  MoxMsg m;
  ASSERT_EQ(d.PackPelkDictionary2(&m), 0);
  MoxMsg_mextra* x;
  uint16_t n, p;
  // Makes sure the sender really has extras, so the refusals below are about the spoiled count.
  ASSERT_EQ(d.GetPelkExtra(x, n, p), 0);
  struct Case {
    const char* name;
    uint32_t longBytes;
  } cases[] = {{"NamesOverflowBlock", 4}, {"BeyondMessage", 0x7FFFFFFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MoxMsg copy;
    // Each case changes its own copy, so the faults don't add up.
    copy.Copy(&m);
    ASSERT_EQ(copy.Update("LONG_BYTES", c.longBytes).code, 0);
    MoxPelkDict r;
    EXPECT_EQ(r.UnPackPelkDictionary2(&copy), 1);
    EXPECT_TRUE(r.IsEmpty());
  }
  MoxMsg firstOnly;
  ASSERT_EQ(d.PackPelkDictionary(&firstOnly), 0);
  MoxPelkDict r;
  EXPECT_EQ(r.UnPackPelkDictionary2(&firstOnly), 1);  // no LONG_BYTES
  EXPECT_EQ(r.UnPackPelkDictionary(nullptr), 1);
}

// Copying and assigning share one counted body, so entry pointers from one handle are the same as
// those from another.
TEST(PelkDict, HandlesShareOneBody) {
  MoxPelkDict a = FileDict();
  MoxPelkDict b(a);
  MoxPelkDict c;
  c = b;
  EXPECT_EQ(a.Body(), c.Body());
  EXPECT_EQ(c.Fid2Pelk(6), a.Fid2Pelk(6));
  MoxPelkDict& same = c;
  // Assigning a handle to itself must neither drop the body nor count it twice: a, b and c still
  // make 3.
  c = same;
  EXPECT_EQ(a.Body()->RefCount(), 3);
}

}  // namespace
