// Field maps between KForm and Pelkline fields, the field-list file, the
// control fields, Pelkline templates made from KForm records and the choice
// of a configured template for a Pelkline message.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "msg/cache/tests/flist_fixture.h"

using namespace flisttest;

namespace {

// "NAME=id ..." of the mapped Pelkline ids of KForm fields (kform true) or
// the mapped KForm ids of Pelkline fields.
std::string Maps(FListCache& c, const std::vector<const char*>& names, bool kform) {
  // A name that the cache does not know prints as "?", while a known field without a map prints as
  // 0. The expected strings therefore tell a missing field from an unmapped one, such as
  // REC_STATUS=0.
  std::string out;
  for (const char* n : names) {
    MoxCacheFid* f = kform ? c.K(n) : c.P(n);
    if (!out.empty()) out += ' ';
    out += std::string(n) + "=" +
           (f ? std::to_string(kform ? f->mappedPelkId : f->mappedKFormId) : "?");
  }
  return out;
}

// The order here fixes the order of the pairs in the expected KForm strings below, so adding or
// moving a name means editing those strings too.
const std::vector<const char*> kNames = {"MSG_TYPE", "REC_TYPE", "REC_STATUS", "BID",
                                         "NAME",     "VOL",      "ASK"};

TEST(FListControlFields, DefaultsWithoutDictionariesAndIdsFromThem) {
  cachetest::Cache plain;
  MoxFList* f = plain.cache.FieldLists();
  EXPECT_FALSE(f->ControlFieldsPending());
  // These ids apply while no dictionary is loaded, and no control has a Pelkline id then. This
  // array and the two below are indexed up to kControls, so raising that constant needs another
  // value in each of them, or the loops read past the end.
  const uint16_t defaults[] = {4001, 4002, 4003, 4005};
  for (int i = 0; i < MoxFList::kControls; ++i) {
    EXPECT_EQ(defaults[i], f->ControlKFormId(i)) << i;
    EXPECT_EQ(0, f->ControlPelkId(i)) << i;
  }
  FListCache c;
  ASSERT_CACHE(0, c.activated);
  const uint16_t kform[] = {1, 2, 3, 4};
  // A 0 means that the Pelkline dictionary gave no id for that control. The last one, REC_STATUS,
  // has id 4 here although the next test shows it unmapped: the ids of the controls do not depend
  // on the field maps.
  const int16_t pelk[] = {0, 8, 0, 4};
  for (int i = 0; i < MoxFList::kControls; ++i) {
    EXPECT_EQ(kform[i], c.flist().ControlKFormId(i)) << i;
    EXPECT_EQ(pelk[i], c.flist().ControlPelkId(i)) << i;
  }
  EXPECT_TRUE(c.flist().IsControlKFormId(4));
  // KForm id 5 is BID, the first id after the four controls, so this pins the upper edge of the
  // check.
  EXPECT_FALSE(c.flist().IsControlKFormId(5));
}

TEST(FListMaps, EqualNamesLinkBothWaysExceptRecStatusAndTheWiredPair) {
  FListCache c;
  ASSERT_CACHE(0, c.activated);
  // REC_STATUS exists in both dictionaries yet stays at 0, because linking by equal names leaves
  // it out. MSG_TYPE also has 0; its Pelkline control id was 0 in the test above.
  EXPECT_EQ("MSG_TYPE=0 REC_TYPE=8 REC_STATUS=0 BID=1 NAME=2 VOL=6 ASK=5", Maps(c, kNames, true));
  EXPECT_EQ("REC_TYPE=2 REC_STATUS=0 BID=5 NAME=6 VOL=9 ASK=10",
            Maps(c, {"REC_TYPE", "REC_STATUS", "BID", "NAME", "VOL", "ASK"}, false));
  EXPECT_EQ(3, c.K("PROD_CATG")->mappedPelkId);
  // A map is held twice: mappedPelkId is the dictionary id (3 for PROD_PERM), and mappedPelkField
  // is the cache's own index of the field. Code that changes one has to change the other, and the
  // same goes for the two KForm members on the Pelkline side.
  EXPECT_EQ(c.cache.FidIndex(c.P("PROD_PERM")), c.K("PROD_CATG")->mappedPelkField);
  EXPECT_EQ(8, c.P("PROD_PERM")->mappedKFormId);
  EXPECT_EQ(c.cache.FidIndex(c.K("BID")), c.P("BID")->mappedKFormField);
  const std::string log = c.Log();
  for (const char* line :
       {"Not link SYS_NAME REC_STATUS to any PK_NAME\n", "Not link any PK_NAME to SYS_NAME REC_STATUS\n",
        "Link SYS_NAME BID to PK_NAME BID\n", "Link PK_NAME BID to SYS_NAME BID\n",
        "Wire SYS_NAME PROD_CATG to PK_NAME PROD_PERM\n",
        "Wire PK_NAME PROD_PERM to SYS_NAME PROD_CATG\n"})
    EXPECT_TRUE(Contains(log, line)) << line << "\nlog:\n" << log;
}

// Each pair check traces the verdict of its table.
TEST(FListMaps, PairChecksTraceTheirVerdicts) {
  FListCache c;
  ASSERT_CACHE(0, c.activated);
  const std::string log = c.Log();
  // KForm NAME (STRING 8) into Pelkline NAME (STRING 10) is fine both ways
  // except back into the shorter KForm text.
  EXPECT_FALSE(Contains(log, "from KF field NAME"));
  EXPECT_TRUE(Contains(log,
                       "WARNING: possible data loss for mapping\nfrom PK field NAME (STRING/10)\n"
                       "to KF field NAME (STRING/8)\n"))
      << log;
  // REC_TYPE: INT 2 into INT 4 fine; INT 4 back into INT 2 loses.
  EXPECT_TRUE(Contains(log,
                       "WARNING: possible data loss for mapping\nfrom PK field REC_TYPE (INT/4)\n"
                       "to KF field REC_TYPE (INT/2)\n"));
  // VOL: UINT 4 into INT 8 fine; INT 8 into UINT 4 loses.
  EXPECT_FALSE(Contains(log, "from KF field VOL"));
  EXPECT_TRUE(Contains(log, "from PK field VOL (INT/8)\nto KF field VOL (UINT/4)\n"));
}

// One field-list-to-dictionary case: the text of the field file, the result that activation must
// give, the maps that must exist afterwards, and pieces of the log. The pieces are searched for
// one by one, so their order in the log is not checked.
struct MapCase {
  const char* name;
  const char* file;
  bool allowMultipleMaps;
  int activateCode;
  const char* kformMaps;  // of kNames
  const char* pelkMaps;   // of BID ASK REC_STATUS
  std::vector<const char*> lines;
};
// GoogleTest finds this by argument lookup, so it has to stay in the namespace of MapCase. With it
// a failing case shows its name instead of a dump of the struct's bytes.
void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

class FListMapFile : public ::testing::TestWithParam<MapCase> {};

TEST_P(FListMapFile, MapsUnmapsAndReports) {
  const MapCase& m = GetParam();
  FListSetup s;
  s.fieldFile = m.file;
  s.allowMultipleMaps = m.allowMultipleMaps;
  FListCache c(s);
  // Activation may fail on purpose here, so this must not end the test: the maps are compared
  // after a failure as well, to show how far the file was applied.
  EXPECT_CACHE(m.activateCode, c.activated);
  EXPECT_EQ(m.kformMaps, Maps(c, kNames, true));
  EXPECT_EQ(m.pelkMaps, Maps(c, {"BID", "ASK", "REC_STATUS"}, false));
  const std::string log = c.Log();
  for (const char* line : m.lines) EXPECT_TRUE(Contains(log, line)) << line << "\nlog:\n" << log;
}

// The result of linking by name alone. Cases that change only one direction use one of these two
// constants for the other direction, which proves that it was left as it was.
const char kAuto[] = "MSG_TYPE=0 REC_TYPE=8 REC_STATUS=0 BID=1 NAME=2 VOL=6 ASK=5";
const char kAutoPelk[] = "BID=5 ASK=10 REC_STATUS=0";

// The file is applied on top of the links by name. For M, KForm BID moves from 1 to 5, the id of
// Pelkline ASK. Without multiple maps KForm ASK then loses its 5, Pelkline ASK moves from 10 to 5,
// and Pelkline BID, which also pointed at 5, drops to 0. With multiple maps both KForm fields keep
// 5 and both Pelkline fields keep 5. In the last case token E still sets MSG_TYPE to 5, so a bad
// token does not stop the ones after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, FListMapFile,
    ::testing::Values(
        MapCase{"RecStatusMappedByTheFile",
                "S { FID 4; SYS_NAME \"REC_STATUS\"; LENGTH 2; TYPE INT; }\n",
                true,
                0,
                "MSG_TYPE=0 REC_TYPE=8 REC_STATUS=4 BID=1 NAME=2 VOL=6 ASK=5",
                "BID=5 ASK=10 REC_STATUS=4",
                {"Map SYS_NAME REC_STATUS to REC_STATUS\n", "Map PK_NAME REC_STATUS to REC_STATUS\n"}},
        MapCase{"SysNameOnlyUnmapsTheKFormFieldAlone",
                "U { SYS_NAME \"BID\"; }\n",
                true,
                0,
                "MSG_TYPE=0 REC_TYPE=8 REC_STATUS=0 BID=0 NAME=2 VOL=6 ASK=5",
                kAutoPelk,
                {"WARNING: Remove existing map for SYS_NAME BID\nfrom Pelkline ID 1 to none\n",
                 "Unmap SYS_NAME BID\n"}},
        MapCase{"FidOnlyUnmapsThePelklineFieldAlone",
                "F { FID 1; }\n",
                true,
                0,
                kAuto,
                "BID=0 ASK=10 REC_STATUS=0",
                {"WARNING: Remove existing map for PK_NAME BID\nfrom QUOR ID 5 to none\n",
                 "Unmap PK_NAME BID\n"}},
        MapCase{"SecondMapWithoutMultipleMapsUnmapsTheOther",
                "M { FID 5; SYS_NAME \"BID\"; }\n",
                false,
                0,
                "MSG_TYPE=0 REC_TYPE=8 REC_STATUS=0 BID=5 NAME=2 VOL=6 ASK=0",
                "BID=0 ASK=5 REC_STATUS=0",
                {"WARNING: Override existing map for SYS_NAME BID\nfrom Pelkline ID 1 to 5\n",
                 "WARNING: Auto unmap SYS_NAME ASK\n", "Map SYS_NAME BID to ASK\n",
                 "WARNING: Override existing map for PK_NAME ASK\nfrom QUOR ID 10 to 5\n",
                 "WARNING: Auto unmap PK_NAME BID\n", "Map PK_NAME ASK to BID\n"}},
        MapCase{"SecondMapWithMultipleMapsKeepsBoth",
                "M { FID 5; SYS_NAME \"BID\"; }\n",
                true,
                0,
                "MSG_TYPE=0 REC_TYPE=8 REC_STATUS=0 BID=5 NAME=2 VOL=6 ASK=5",
                "BID=5 ASK=5 REC_STATUS=0",
                {"WARNING: Existing map from SYS_NAME ASK to Pelkline ID 5\n",
                 "WARNING: Existing map from PK_NAME BID to QUOR ID 5\n"}},
        MapCase{"UnknownNamesAreTracedAndSkipped",
                "A { SYS_NAME \"NOPE\"; FID 1; }\n",
                true,
                0,
                kAuto,
                kAutoPelk,
                {"SYS_NAME NOPE can not be found.\n"}},
        MapCase{"BadTokensAreCountedAndTheFileFails",
                "A { FID 99; SYS_NAME \"BID\"; }\nB { FID 40000; SYS_NAME \"BID\"; }\n"
                "C { FID 0; }\nD { LENGTH 4; }\nE { FID 5; SYS_NAME \"MSG_TYPE\"; }\n",
                true,
                9,
                "MSG_TYPE=5 REC_TYPE=8 REC_STATUS=0 BID=1 NAME=2 VOL=6 ASK=5",
                "BID=0 ASK=0 REC_STATUS=0",  // the failure stops before this direction
                {"No data dictionary for Pelkline 99\n",
                 "Invalid FID keyword (40000 out of range) for token B\n",
                 "Invalid FID keyword (0 out of range) for token C\n",
                 "Missing both FID and SYS_NAME keywords for token D\n",
                 "Error in reading "}}));

// This is a plain test, so it runs as FListMapFile.AMissingFileFailsTheActivation, while the cases
// above run under Cases/FListMapFile. A filter of FListMapFile.* selects only this one.
TEST(FListMapFile, AMissingFileFailsTheActivation) {
  // Declared before the cache so that it is destroyed after it; the log is then still there while
  // the cache is torn down.
  cachetest::FileLog file;
  MoxCache cache(4, file.log());
  cache.SetHalvFieldFile("/nonexistent/q3/fields.cf");
  EXPECT_CACHE(9, cache.Activate(0, nullptr));
  EXPECT_TRUE(Contains(file.Text(), "Can't open /nonexistent/q3/fields.cf.\n")) << file.Text();
  EXPECT_FALSE(cache.IsActive());
}

// --- field lists

const char kLists[] =
    "L1 { FLIST 10; RECORD \"QUOTE\"; SECTOR \"EQ\"; }\n"
    "L2 { FLIST -3; RECORD \"TRADE\"; SECTOR \"FX\"; GROUP \"G2\"; }\n";

TEST(FListFile, EntriesAreFoundByNumberAndByRecord) {
  FListSetup s;
  s.flistFile = kLists;
  FListCache c(s);
  ASSERT_CACHE(0, c.activated);
  MoxFList& f = c.flist();
  ASSERT_EQ(2u, f.EntryCount());
  const MoxFListEntry* e = f.EntryByNumber(10);
  ASSERT_NE(nullptr, e);
  // The file gives only the record's name. The class id comes from the dictionary, where QUOTE is
  // 100 and TRADE is 7.
  EXPECT_EQ(100, e->classId);
  EXPECT_STREQ("QUOTE", f.Name(e->record));
  EXPECT_STREQ("EQ", f.Name(e->sector));
  EXPECT_STREQ("GROUP", f.Name(e->group));  // GROUP_FIELD by default
  e = f.EntryByNumber(-3);
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(7, e->classId);
  EXPECT_STREQ("G2", f.Name(e->group));
  // The pointers are compared, not the contents: both lookups must lead to the same stored entry.
  EXPECT_EQ(e, f.EntryByClassId(7));
  // The sign is part of the number. With 10 and -3 loaded, 3 must not find -3, nor may 0 or the
  // neighbour -4 find an entry.
  EXPECT_EQ(nullptr, f.EntryByNumber(0));
  EXPECT_EQ(nullptr, f.EntryByNumber(3));
  EXPECT_EQ(nullptr, f.EntryByNumber(-4));
  EXPECT_EQ(nullptr, f.EntryByClassId(8));
  // 2096 bytes in total: 24 for each of the two loaded entries over a base of 2048.
  EXPECT_EQ(2048u + 2 * 24, f.Usage());
  EXPECT_TRUE(Contains(c.Log(), "Add token L1 to CG FLIST\n"));
  // Without static templates no Pelkline record is made.
  EXPECT_EQ(0u, c.cache.PelkRecord(10));
}

// One bad entry, given as text to append after the two good ones of kLists, and the log line that
// it must cause.
struct ListCase {
  const char* name;
  const char* file;
  const char* line;
};
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class FListFileErrors : public ::testing::TestWithParam<ListCase> {};

// A bad entry is reported, the others still load, and the file fails the
// activation.
TEST_P(FListFileErrors, ReportTheTokenAndKeepTheOthers) {
  FListSetup s;
  const std::string text = std::string(kLists) + GetParam().file;
  // The text is kept in a named local, so the pointer from c_str() stays valid while the cache
  // reads it and until the cache is gone.
  s.flistFile = text.c_str();
  FListCache c(s);
  EXPECT_CACHE(9, c.activated);
  EXPECT_FALSE(c.cache.IsActive());
  // The two good entries come first in the file, so a count of 2 means that they were kept and
  // that the bad L3 added nothing.
  EXPECT_EQ(2u, c.flist().EntryCount());
  const std::string log = c.Log();
  EXPECT_TRUE(Contains(log, GetParam().line)) << log;
  EXPECT_TRUE(Contains(log, std::string("Error in reading ") + c.flists.path() +
                                ". See log for detail.\n"))
      << log;
}

// Each case spoils one keyword and leaves the rest valid, so the expected line can only come from
// that keyword. The range is tested at its edges: 0 is refused, and 32768 is one above the largest
// signed 16-bit value.
INSTANTIATE_TEST_SUITE_P(
    Cases, FListFileErrors,
    ::testing::Values(
        ListCase{"UnknownRecord", "L3 { FLIST 11; RECORD \"NOPE\"; SECTOR \"X\"; }\n",
                 "Unknown RECORD (NOPE) for token L3\n"},
        ListCase{"MissingFlist", "L3 { RECORD \"QUOTE\"; SECTOR \"X\"; }\n",
                 "Missing FLIST keyword for token L3\n"},
        ListCase{"ZeroFlist", "L3 { FLIST 0; RECORD \"QUOTE\"; SECTOR \"X\"; }\n",
                 "Invalid FLIST keyword (0 out of range) for token L3\n"},
        ListCase{"FlistOutOfRange", "L3 { FLIST 32768; RECORD \"QUOTE\"; SECTOR \"X\"; }\n",
                 "Invalid FLIST keyword (32768 out of range) for token L3\n"},
        ListCase{"MissingRecord", "L3 { FLIST 11; SECTOR \"X\"; }\n",
                 "Missing RECORD keyword for token L3\n"},
        ListCase{"MissingSector", "L3 { FLIST 11; RECORD \"QUOTE\"; }\n",
                 "Missing SECTOR keyword for token L3\n"}));

TEST(FListFile, StaticTemplatesNeedTheFile) {
  FListSetup s;
  s.staticTemplates = true;
  FListCache c(s);
  // A required parameter that was never set gives code 1, unlike the 9 for a file with bad
  // entries.
  EXPECT_CACHE(1, c.activated);
  EXPECT_TRUE(Contains(c.Log(),
                       "\nHALV_FLIST_FILE parameter is not specified.\nBlank is not allowed when "
                       "associated feature is enabled\n"));
}

// --- templates from KForm records

// "NAME@offset" of a record's fields.
std::string Layout(MoxCache& cache, const MoxCacheRid* r) {
  std::string out;
  // A record owns no fields of its own: it holds a start and a count into a table of list entries,
  // and each entry points on to the field and carries its offset. A null record gives an empty
  // string instead of a crash, so a comparison with the expected layout simply fails.
  for (uint32_t i = 0; r && i < r->count; ++i) {
    const MoxCacheFlist* e = cache.FlistAt(r->first + i);
    if (!out.empty()) out += ' ';
    out += std::string(cache.Name(cache.FidAt(e->fid)->name)) + "@" + std::to_string(e->offset);
  }
  return out;
}

TEST(FListTemplates, StaticTemplatesOnePerFieldListAndTheFirstOfANumberKept) {
  FListSetup s;
  s.staticTemplates = true;
  // L4 claims number 10 again but for another record, so the template made for L1 has to win.
  const std::string text = std::string(kLists) + "L4 { FLIST 10; RECORD \"TRADE\"; SECTOR \"X\"; }\n";
  s.flistFile = text.c_str();
  FListCache c(s);
  ASSERT_CACHE(0, c.activated);
  const uint32_t ten = c.cache.PelkRecord(10);
  const uint32_t minus3 = c.cache.PelkRecord(-3);
  ASSERT_NE(0u, ten);
  ASSERT_NE(0u, minus3);
  const MoxCacheRid* r = c.cache.RidAt(ten);
  EXPECT_EQ(0x8000, r->flags);
  EXPECT_EQ(10, r->recordId);
  EXPECT_EQ(0, r->flistPadding);
  // Binary slots: INT 4 + hint, REAL 8 + hint, STRING 10, INT 8 + hint.
  EXPECT_EQ("REC_TYPE@0 BID@5 NAME@14 PROD_PERM@24 VOL@29 ASK@38", Layout(c.cache, r));
  // The slots are 5 + 9 + 10 + 5 + 9 + 9 = 47 bytes, so the size is the offset of ASK, 38, plus
  // its 9. The fields keep the order of the KForm record, not of their Pelkline ids, and MSG_TYPE,
  // which has no map, takes no room.
  EXPECT_EQ(47, r->size);
  EXPECT_EQ("BID@0 VOL@9", Layout(c.cache, c.cache.RidAt(minus3)));
  MoxFList& f = c.flist();
  EXPECT_EQ(ten, f.EntryAt(1)->pelkRid);
  EXPECT_EQ(minus3, f.EntryAt(2)->pelkRid);
  // EntryAt counts from 1. The third entry stays loaded, but its template index remains 0 because
  // number 10 was already taken.
  EXPECT_EQ(0u, f.EntryAt(3)->pelkRid);
  const std::string log = c.Log();
  EXPECT_TRUE(Contains(log, "Existing Pelkline template for FLIST 10.  Ignore RECORD TRADE (7)\n"))
      << log;
  EXPECT_TRUE(Contains(log, "Generate RID " + std::to_string(ten) +
                                " of PK template 10 for RECORD QUOTE (100)\n"))
      << log;
}

// One message to build: the record's class id, the field-list number to write into the header, and
// whether to leave the control fields out.
struct QuorCase {
  const char* name;
  uint16_t classId;
  int16_t number;
  unsigned char skipControls;
  const char* bytes;  // with $ ~ ^ |
};
void PrintTo(const QuorCase& c, std::ostream* os) { *os << c.name; }

class FListBuildPelk : public ::testing::TestWithParam<QuorCase> {};

TEST_P(FListBuildPelk, WritesTheHeaderAndOneEmptyFieldPerMappedField) {
  FListCache c;
  ASSERT_CACHE(0, c.activated);
  char buffer[200];
  std::memset(buffer, '#', sizeof buffer);
  // In and out: the call takes the capacity of the buffer here and leaves the number of bytes
  // written, which is why the comparison below uses it as the length.
  uint32_t length = sizeof buffer;
  const QuorCase& q = GetParam();
  EXPECT_CACHE(0, c.flist().BuildPelkFromQUOR(&c.cache, q.classId, q.number, buffer, length,
                                               q.skipControls));
  EXPECT_EQ(Pelk(q.bytes), std::string(buffer, length));
  // The warning must appear in exactly one case. QUOTE holds MSG_TYPE, which has no Pelkline map,
  // but with the controls skipped it is passed over before any warning, and TRADE logs none.
  EXPECT_EQ(q.classId == 100 && !q.skipControls,
            Contains(c.Log(),
                     "Warning: QUOR FIELD MSG_TYPE (1) does not map into PK data dictionary\n"));
}

// The ids follow the record's order: 8, 1, 2, 3, 6, 5 are REC_TYPE, BID, NAME, PROD_PERM, VOL and
// ASK. Skipping the controls removes only ^8. TRADE has just BID and VOL, and the number, -3
// included, goes into the header as passed.
INSTANTIATE_TEST_SUITE_P(
    Cases, FListBuildPelk,
    ::testing::Values(QuorCase{"Quote", 100, 10, 0, "$340|0~RCG|10|0^8|^1|^2|^3|^6|^5|$"},
                      QuorCase{"QuoteWithoutControls", 100, 10, 1,
                               "$340|0~RCG|10|0^1|^2|^3|^6|^5|$"},
                      QuorCase{"NegativeNumber", 7, -3, 0, "$340|0~RCG|-3|0^1|^6|$"}));

TEST(FListBuildPelkLimits, UnknownRecordAndTooSmallABuffer) {
  FListCache c;
  ASSERT_CACHE(0, c.activated);
  char buffer[64];
  uint32_t length = sizeof buffer;
  EXPECT_CACHE(1, c.flist().BuildPelkFromQUOR(&c.cache, 999, 10, buffer, length, 0));
  // An unknown record resets the length to 0, so a caller that uses it without looking at the code
  // finds no bytes to send.
  EXPECT_EQ(0u, length);
  EXPECT_TRUE(Contains(c.Log(), "REC_TYPE 999 is not in QUOR data dictionary\n"));
  EXPECT_EQ(0u, c.flist().GetPackSizePelk(&c.cache, 999, 0, 0));
  // 20 bytes: the header (15) fits, the fields do not; nothing is written
  // past the buffer.
  std::memset(buffer, '#', sizeof buffer);
  length = 20;
  EXPECT_CACHE(1, c.flist().BuildPelkFromQUOR(&c.cache, 100, 10, buffer, length, 0));
  EXPECT_EQ(std::string(44, '#'), std::string(buffer + 20, 44));
}

TEST(FListBuildPelkLimits, APelklineFieldMappedTwiceIsWrittenOnce) {
  FListSetup s;
  // BID now maps to Pelkline 5, and KForm ASK already does. BID comes first in QUOTE and takes the
  // field; ASK, the last one, finds it used and is dropped with the warning, so ^5 stands first in
  // the message and not at its end.
  s.fieldFile = "M { FID 5; SYS_NAME \"BID\"; }\n";
  FListCache c(s);
  ASSERT_CACHE(0, c.activated);
  char buffer[200];
  uint32_t length = sizeof buffer;
  EXPECT_CACHE(0, c.flist().BuildPelkFromQUOR(&c.cache, 100, 10, buffer, length, 1));
  EXPECT_EQ(Pelk("$340|0~RCG|10|0^5|^2|^3|^6|$"), std::string(buffer, length));
  EXPECT_TRUE(Contains(c.Log(),
                       "WARNING: Multiple mapping conflict on PK FIELD ASK (5)\nin record QUOTE "
                       "(with template)\n"))
      << c.Log();
  // ASK 12, NAME 14, PROD_PERM 8, VOL 12: the second ASK is not counted.
  EXPECT_EQ(46u, c.flist().GetPackSizePelk(&c.cache, 100, 1, 1));
  EXPECT_TRUE(Contains(c.Log(), "in record QUOTE (with non-template)\n"));
}

// One expected size: the kind of dictionary the cache is built with, the two flags passed to
// GetPackSizePelk, and the sum.
struct SizeCase {
  const char* name;
  bool binary;
  unsigned char text;
  unsigned char skipControls;
  uint32_t size;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class FListPackSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FListPackSize, SumsTheSlotsOfTheMappedFields) {
  FListSetup s;
  s.binary = GetParam().binary;
  FListCache c(s);
  ASSERT_CACHE(0, c.activated);
  // A slot is a 4-byte field word, the value and, for binary numbers, a hint byte. The binary
  // values take 4 + 8 + 10 + 4 + 8 + 8 = 42 bytes and six words 24, which gives 66 as text; five
  // hints make it 71. Without REC_TYPE 9 bytes go, leaving 62. In text form the values are 3 * 15
  // + 2 * 17 + 10 = 89, and with the words 113, with no hints whatever the flag says.
  EXPECT_EQ(GetParam().size, c.flist().GetPackSizePelk(&c.cache, 100, GetParam().text,
                                                       GetParam().skipControls));
}

// QUOTE maps REC_TYPE (INT 4), BID (REAL 8), NAME (STRING 10), PROD_PERM
// (INT 4), VOL (INT 8) and ASK (REAL 8); as text INT is 15 and REAL 17.
INSTANTIATE_TEST_SUITE_P(Cases, FListPackSize,
                         ::testing::Values(SizeCase{"BinaryWithHints", true, 0, 0, 71},
                                           SizeCase{"BinaryAsText", true, 1, 0, 66},
                                           SizeCase{"BinaryWithoutControls", true, 0, 1, 62},
                                           SizeCase{"TextFields", false, 1, 0, 113},
                                           SizeCase{"TextFieldsNoHints", false, 0, 0, 113}));

// A handle on a binary Pelkline slot image of the given fields, rewound.
struct BlankItem {
  // The header carries field-list number 0. A constructor cannot use the ASSERT macros, so the
  // first failure is kept in result, and a test must check it before it touches the handle. The
  // insert is skipped if unpacking failed.
  BlankItem(MoxCache& cache, const char* fields) : bytes(Pelk(std::string("$340|XX~IBM|0|0") + fields + "$")) {
    msg.AttachPelkDictionary(&PDict());
    result = msg.UnPack(const_cast<char*>(bytes.data()), uint32_t(bytes.size()));
    if (result.code == 0) result = cache.Insert("BLANK", &msg, &h);
    MoxCacheMsgProbe::Rewind(h);
  }
  std::string bytes;
  MoxMsg msg;
  MoxCacheMsg h;
  MoxErr result;
};

// The value's four bytes in the byte order of the machine, to match field words that are compared
// as raw memory.
std::vector<uint8_t> Word(uint32_t v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

TEST(FListBlankImage, SlotsHoldBlankValuesWithHint127) {
  struct Case {
    const char* name;
    unsigned char text;
    bool marks;
  } cases[] = {{"Binary", 0, false}, {"AsText", 1, false}, {"WithChangeMarks", 0, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FListSetup s;
    s.keepDeltaFids = k.marks;
    FListCache c(s);
    ASSERT_CACHE(0, c.activated);
    const uint32_t size = c.flist().GetPackSizePelk(&c.cache, 7, k.text, 0);
    // Slots of BID and VOL (26 bytes), or NAME and OTHER (24 bytes).
    BlankItem item(c.cache, k.text ? "^2|AB^7|CD" : "^1|1.5^6|7");
    ASSERT_CACHE(0, item.result);
    // The blank slots are written over an existing image, so the item must have exactly the size
    // that the record needs. As text there are no hint bytes, and BID and VOL need 12 + 12 = 24;
    // NAME and OTHER supply 14 + 10.
    ASSERT_EQ(size, item.h.ImageLength());
    EXPECT_CACHE(0, c.flist().BuildPelkCacheMsg(&c.cache, &item.h, 7, k.text, 0));
    EXPECT_EQ(item.h.Image() + size, MoxCacheMsgProbe::WritePosition(item.h));
    // TRADE: BID (REAL 8) and VOL (INT 8).
    const uint32_t mark = k.marks ? moxcache::kDeltaBit : 0;
    // The word holds the cache's index of the field, not its Pelkline id, and with change marks
    // kept the delta bit is set in it as well. Eight zero bytes follow, then 127 as the hint when
    // the slot is not text.
    std::vector<uint8_t> want = Word(c.cache.FidIndex(c.P("BID")) | mark);
    want.insert(want.end(), 8, 0);
    if (!k.text) want.push_back(127);
    std::vector<uint8_t> vol = Word(c.cache.FidIndex(c.P("VOL")) | mark);
    want.insert(want.end(), vol.begin(), vol.end());
    want.insert(want.end(), 8, 0);
    if (!k.text) want.push_back(127);
    EXPECT_EQ(cachetest::Hex(want), cachetest::Hex(cachetest::Image(item.h)));
  }
}

TEST(FListBlankImage, NothingIsWrittenPastTheImage) {
  FListCache c;
  ASSERT_CACHE(0, c.activated);
  BlankItem item(c.cache, "^8|1^1|1.5");  // 22 bytes: room for BID's slot (13) only
  ASSERT_CACHE(0, item.result);
  // The image is 9 bytes for REC_TYPE plus 13 for BID. BID's blank slot takes 13, the 9 left are
  // too few for VOL's 13, and the call fails with the write position left after the first slot,
  // not moved back to the start.
  EXPECT_CACHE(1, c.flist().BuildPelkCacheMsg(&c.cache, &item.h, 7, 0, 0));
  EXPECT_EQ(item.h.Image() + 13, MoxCacheMsgProbe::WritePosition(item.h));
  EXPECT_CACHE(1, c.flist().BuildPelkCacheMsg(&c.cache, &item.h, 999, 0, 0));
}

// --- configured templates chosen for a Pelkline message

struct PickCase {
  const char* name;
  // When set, the REC_TYPE value inside the message selects the template. It is matched against
  // the field-list number, so 10 finds the list of QUOTE, whose class id is 100.
  bool useRecType;
  int32_t defaultFlist;
  // Set on the message itself, apart from its bytes; 0 stands for no id, as it does for the
  // default above.
  int32_t templateId;
  const char* message;  // the Pelkline image
  int32_t picked;       // field-list number of the record, 0 none
  // Tells the two kinds of "none" apart: picked 0 with code 0 means that no template applies,
  // picked 0 with code 1 that one was asked for and does not exist.
  int code;
  const char* line;
};
void PrintTo(const PickCase& c, std::ostream* os) { *os << c.name; }

class FListStaticPick : public ::testing::TestWithParam<PickCase> {};

// The cases together fix the order of choice: the number in the message's own header, then
// REC_TYPE if it is switched on and present, then the template id, then the default.
TEST_P(FListStaticPick, ChoosesByRecTypeTemplateIdOrDefault) {
  const PickCase& p = GetParam();
  FListSetup s;
  s.staticTemplates = true;
  s.flistFile = kLists;
  FListCache c(s);
  ASSERT_CACHE(0, c.activated);
  c.cache.SetUseRecType(p.useRecType ? 1 : 0);
  // Setting a number without a template, such as 11, succeeds here. The failure comes only when a
  // message needs the default.
  ASSERT_CACHE(0, c.cache.SetDefaultFlistNo(p.defaultFlist));
  const std::string bytes = Pelk(p.message);
  MoxMsg msg;
  msg.AttachPelkDictionary(&PDict());
  ASSERT_EQ(0, msg.UnPack(const_cast<char*>(bytes.data()), uint32_t(bytes.size())).code);
  msg.SetPelkTemplateId(p.templateId);
  char subject[] = "SVC.IBM";
  MoxCacheRid* rid = c.cache.GetPelkRid(subject, &msg, nullptr);
  // GetPelkRid returns null both for no template and for an error, so the code has to be read from
  // the cache.
  EXPECT_CACHE(p.code, c.cache.LastResult());
  if (p.picked == 0) {
    EXPECT_EQ(nullptr, rid);
  } else {
    ASSERT_NE(nullptr, rid);
    EXPECT_EQ(p.picked, rid->recordId);
    EXPECT_EQ(0x8000, rid->flags);
    // The choice is also written into the message: a header that came with 0 now carries the
    // number of the picked list.
    EXPECT_EQ(p.picked, msg.PelkFieldList());
  }
  if (p.line) {
    EXPECT_TRUE(Contains(c.Log(), p.line)) << c.Log();
  }
}

// An unknown REC_TYPE is treated more mildly than an unknown template id or default. With 44 the
// code stays 0, the default 10 is not tried, and the log says that static templates are not used
// for the item, whereas the other two give code 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, FListStaticPick,
    ::testing::Values(
        PickCase{"Default", false, 10, 0, "$340|XX~IBM|0|0^1|1.5$", 10, 0, nullptr},
        PickCase{"NoDefault", false, 0, 0, "$340|XX~IBM|0|0^1|1.5$", 0, 0, nullptr},
        PickCase{"UnknownDefault", false, 11, 0, "$340|XX~IBM|0|0^1|1.5$", 0, 1,
                 "No Pelkline record template exists for DEFAULT_FLIST_NUMBER 11 \n"},
        PickCase{"TemplateIdBeforeDefault", false, 10, -3, "$340|XX~IBM|0|0^1|1.5$", -3, 0,
                 nullptr},
        PickCase{"UnknownTemplateId", false, 10, 12, "$340|XX~IBM|0|0^1|1.5$", 0, 1,
                 "No Pelkline record template exists for Template ID of 12 \n"},
        PickCase{"RecTypeFirst", true, -3, -3, "$340|XX~IBM|0|0^8|10^1|1.5$", 10, 0, nullptr},
        PickCase{"UnknownRecTypeStoresSlots", true, 10, 0, "$340|XX~IBM|0|0^8|44$", 0, 0,
                 "Pelk message for subject SVC.IBM\n  contains REC_TYPE value of 44 which is "
                 "invalid.\nStatic templates for this item will not be used.\n"},
        PickCase{"RecTypeIgnoredWhenOff", false, 10, 0, "$340|XX~IBM|0|0^8|-3$", 10, 0,
                 nullptr},
        PickCase{"NoRecTypeFallsBack", true, -3, 0, "$340|XX~IBM|0|0^1|1.5$", -3, 0, nullptr},
        PickCase{"OwnNumberWins", true, 10, 0, "$340|XX~IBM|-3|0^8|10$", -3, 0, nullptr}));

TEST(FListStaticPickSize, AnImageWithoutNumberTakesTheSizeOfTheDefaultTemplate) {
  FListSetup s;
  s.staticTemplates = true;
  s.flistFile = kLists;
  FListCache c(s);
  ASSERT_CACHE(0, c.activated);
  ASSERT_CACHE(0, c.cache.SetDefaultFlistNo(-3));
  const std::string bytes = Pelk("$340|XX~IBM|0|0^1|1.5^6|7^2|LONGER$");
  MoxMsg msg;
  msg.AttachPelkDictionary(&PDict());
  ASSERT_EQ(0, msg.UnPack(const_cast<char*>(bytes.data()), uint32_t(bytes.size())).code);
  MoxCacheRid* rid = nullptr;
  // The size is that of template -3, BID 9 + VOL 9 = 18, whatever the message holds: NAME is not
  // in TRADE and adds nothing. The call also sets rid, which went in as null, to the chosen
  // record.
  EXPECT_EQ(18u, c.cache.PackSize("SVC.IBM", &msg, rid));
  ASSERT_NE(nullptr, rid);
  EXPECT_EQ(-3, rid->recordId);
  EXPECT_EQ(32767, rid->headerWord);
  EXPECT_NE(nullptr, rid->updateMap);
}

}  // namespace

namespace {

// The tables as a database file saves them come back whole.
TEST(FListRestore, TakesBackTheNameSpaceAndEntries) {
  FListSetup s;
  s.flistFile = kLists;
  FListCache c(s);
  ASSERT_CACHE(0, c.activated);
  MoxFList& f = c.flist();
  const uint32_t nameBytes = f.NameSpaceSize();
  // The restored list gets copies in blocks of their own, so that it does not share the tables
  // that f still holds. The test leaves the blocks to Restore and does not free them.
  char* names = static_cast<char*>(std::malloc(nameBytes));
  std::memcpy(names, f.NameSpace(), nameBytes);
  MoxFListEntry* entries = static_cast<MoxFListEntry*>(std::malloc(2 * sizeof(MoxFListEntry)));
  std::memcpy(entries, f.Entries(), 2 * sizeof(MoxFListEntry));
  const uint64_t usage = f.Usage();

  MoxFList restored;
  ASSERT_CACHE(0, restored.Restore(&c.cache, names, nameBytes, entries, 2));
  EXPECT_EQ(usage, restored.Usage());
  ASSERT_NE(nullptr, restored.EntryByNumber(-3));
  EXPECT_STREQ("TRADE", restored.Name(restored.EntryByNumber(-3)->record));
  // The lookup by class id has to work on restored entries too, not only on those read from a
  // file.
  EXPECT_EQ(100, restored.EntryByClassId(100)->classId);
  // A name space without its last NUL is ended; nothing at all is empty.
  char* bad = static_cast<char*>(std::malloc(4));
  // The bytes are NUL, A, B, C. The last one is overwritten with the ending NUL, so the name at
  // offset 1 reads "AB" and C is lost.
  std::memcpy(bad, "\0ABC", 4);
  ASSERT_CACHE(0, restored.Restore(&c.cache, bad, 4, nullptr, 0));
  EXPECT_STREQ("AB", restored.Name(1));
  // A further Restore replaces the earlier tables instead of adding to them, so the entry found
  // above is gone.
  EXPECT_EQ(nullptr, restored.EntryByNumber(-3));
  ASSERT_CACHE(0, restored.Restore(&c.cache, nullptr, 0, nullptr, 0));
  EXPECT_EQ(0u, restored.Usage());
}

}  // namespace

namespace {

TEST(FListStaticPickInsert, AnImageWithoutNumberIsStoredAsTheDefaultTemplate) {
  FListSetup s;
  s.staticTemplates = true;
  s.flistFile = kLists;
  FListCache c(s);
  ASSERT_CACHE(0, c.activated);
  ASSERT_CACHE(0, c.cache.SetDefaultFlistNo(-3));
  const std::string bytes = Pelk("$340|XX~IBM|0|0^1|1.5^6|7$");
  MoxMsg msg;
  msg.AttachPelkDictionary(&PDict());
  ASSERT_EQ(0, msg.UnPack(const_cast<char*>(bytes.data()), uint32_t(bytes.size())).code);
  MoxCacheMsg h;
  ASSERT_CACHE(0, c.cache.Insert("SVC.IBM", &msg, &h));
  ASSERT_NE(nullptr, h.Rid());
  EXPECT_EQ(-3, h.Rid()->recordId);
  EXPECT_EQ(2, h.Format());  // a configured Pelkline template
  // The same BID and VOL take 26 bytes when stored as slots. A template's record already gives the
  // layout, so the two 4-byte field words fall away and 18 remain, the size that PackSize gives
  // for this template.
  EXPECT_EQ(18u, h.ImageLength());
}

}  // namespace
