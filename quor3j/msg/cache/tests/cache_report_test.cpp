// The cache's reports: Info, GetMemoryUsage, the dictionary files of
// WriteDict and the record dictionary message with its round trips.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mox/MoxCfile.h"
#include "msg/MoxDataDict.h"
#include "msg/MoxMsg.h"
#include "msg/cache/tests/flist_fixture.h"

using namespace flisttest;

namespace {

// A path that cannot be opened gives an empty string, not an error, so a missing file shows up as
// a failed text comparison in the caller.
std::string ReadAll(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// --- Info

TEST(CacheInfo, SummaryOnlyAndInactive) {
  // Asking for any table before activation is refused with code 10. The call further down passes
  // four zeros and gets the summary alone.
  cachetest::Cache inactive(4, false);
  EXPECT_CACHE(10, inactive.cache.Info(1, 1, 1, 1));
  cachetest::Cache c(8);
  EXPECT_CACHE(0, c.cache.Info(0, 0, 0, 0));
  // The two name space figures are taken from the cache itself, as they depend on its internals.
  // All the other text is fixed, and the comparison covers the whole log, so one extra line would
  // fail it.
  const std::string want = "\nCache Information:\n\nUser data size : 8\nName space     : Size = " +
                           std::to_string(c.cache.NameSpaceSize()) +
                           ", Used = " + std::to_string(c.cache.NameSpaceUsed()) +
                           "\n\nNumber of items: 0\nMaximum items  : 0\nFiltered items : 0\n";
  EXPECT_EQ(want, c.file.Text());
}

// The numbers in the expected lines hang together. Entry 0 of each table is reserved, so two
// records give a count of 3. QUOTE takes field list entries 1 to 9, TRADE therefore starts at 10,
// and 1 + 9 + 2 makes 12. VOL is the second field of TRADE, after one of 8 bytes, hence offset 8
// and a record size of 12 with its own 4 bytes.
TEST(CacheInfo, TablesOfFieldsRecordsAndFieldLists) {
  FListCache c;
  ASSERT_CACHE(0, c.activated);
  EXPECT_CACHE(0, c.cache.Info(1, 1, 1, 0));
  const std::string log = c.Log();
  const std::string nodata = MoxMsg::TypeStr(MOXMSG_NODATA);
  char fid5[160];
  // The hint type name is padded to seven columns, so the line is built from TypeStr instead of
  // being written out with a fixed number of spaces.
  std::snprintf(fid5, sizeof fid5, "  [    5] = s=8    t=REAL    hs=0    ht=%-7s\n", nodata.c_str());
  for (const std::string& line :
       {std::string("\nFid array (count = ") + std::to_string(c.cache.FidCount()) + "/" +
            std::to_string(c.cache.FidCapacity()) + ")\n  [    0] = <reserved/empty>\n",
        std::string(fid5), std::string("            parent=0     next_fid="),
        std::string("Fid array end\n"),
        std::string("\nRid array (count = 3/3)\n  [    0] = <reserved/empty>\n"),
        std::string("  [    1] = size=42    num=9    first=1     rid=100   name=QUOTE\n"),
        std::string("  [    2] = size=12    num=2    first=10    rid=7     name=TRADE\nRid array "
                    "end\n"),
        std::string("\nFlist array (count = 12/12)\n  [     0] = <reserved/empty>\n"),
        std::string("  [     1] = fid=1     offset=0      name=MSG_TYPE\n"),
        std::string("  [    11] = fid=9     offset=8      name=VOL\nFlist array end\n"),
        std::string("\nFids hash (buckets = 31)\n"),
        std::string("Fids hash end (max bucket_size = ")})
    EXPECT_TRUE(Contains(log, line)) << line << "\nlog:\n" << log;
  // The fourth argument of Info was 0, so the item hash must be absent although the other three
  // tables were printed.
  EXPECT_FALSE(Contains(log, "Msgs hash"));
}

struct BucketCase {
  const char* name;
  uint32_t buckets;
  // Bucket numbers that receive exactly one subject each; those left out stay empty and form the
  // runs under test.
  std::vector<uint32_t> used;
  // The expected text from the "Msgs hash" heading to the end of the log, so anything printed
  // after the table fails the case too.
  const char* lines;
};
// GoogleTest finds this overload by argument lookup and prints the case name in a failure, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const BucketCase& c, std::ostream* os) { *os << c.name; }

class CacheInfoBuckets : public ::testing::TestWithParam<BucketCase> {};

// Runs of empty buckets: one or two lines, or the first, "...", the last.
TEST_P(CacheInfoBuckets, EmptyRunsAreShortened) {
  const BucketCase& b = GetParam();
  cachetest::FileLog file;
  MoxCache cache(4, file.log());
  // The expected lines name bucket numbers, and those hold only for this exact bucket count, so it
  // is set before activation and before any subject is hashed.
  cache.SetMsgsHashSize(int32_t(b.buckets));
  ASSERT_CACHE(0, cache.Activate(0, nullptr));
  // One subject per used bucket.
  for (uint32_t bucket : b.used) {
    // Subjects that hash to a chosen bucket are found by trial: i = 27 gives "B27", and so on
    // until MsgsBucket returns the wanted number. The break after the insert keeps the bucket at
    // one item. If no candidate fits, nothing is inserted and the text comparison at the end
    // fails.
    for (int i = 0; i < 100000; ++i) {
      const std::string subject = std::string(1, char('A' + i % 26)) + std::to_string(i);
      if (cache.MsgsBucket(subject.c_str()) != bucket) continue;
      MoxCacheMsg h;
      ASSERT_CACHE(0, cache.Insert(subject.c_str(), nullptr, &h));
      break;
    }
  }
  EXPECT_CACHE(0, cache.Info(0, 0, 0, 1));
  const std::string text = file.Text();
  // The summary comes first in the log and is of no interest here, so the comparison starts at the
  // table heading.
  const size_t at = text.find("\nMsgs hash");
  ASSERT_NE(std::string::npos, at);
  EXPECT_EQ(b.lines, text.substr(at));
}

// With 10 buckets and 0 and 5 in use, the empty runs are 1 to 4 and 6 to 9; each prints its first
// bucket, the dots and its last. With 5 buckets and 0 and 3 in use, the run 1 to 2 is printed in
// full, since dots would save nothing. A run may also touch either end of the table or cover all
// of it.
INSTANTIATE_TEST_SUITE_P(
    Cases, CacheInfoBuckets,
    ::testing::Values(
        BucketCase{"ZeroAndFiveOfTen", 10, {0, 5},
                   "\nMsgs hash (buckets = 10)\n  [    0] = 1 msgs\n  [    1] = <empty>\n    ...\n"
                   "  [    4] = <empty>\n  [    5] = 1 msgs\n  [    6] = <empty>\n    ...\n"
                   "  [    9] = <empty>\nMsgs hash end (max bucket size = 1)\n"},
        BucketCase{"OneEmptyEachSide", 3, {1},
                   "\nMsgs hash (buckets = 3)\n  [    0] = <empty>\n  [    1] = 1 msgs\n"
                   "  [    2] = <empty>\nMsgs hash end (max bucket size = 1)\n"},
        BucketCase{"TwoEmptyBetween", 5, {0, 3},
                   "\nMsgs hash (buckets = 5)\n  [    0] = 1 msgs\n  [    1] = <empty>\n"
                   "  [    2] = <empty>\n  [    3] = 1 msgs\n  [    4] = <empty>\n"
                   "Msgs hash end (max bucket size = 1)\n"},
        BucketCase{"AllEmpty", 7, {},
                   "\nMsgs hash (buckets = 7)\n  [    0] = <empty>\n    ...\n  [    6] = <empty>\n"
                   "Msgs hash end (max bucket size = 0)\n"},
        BucketCase{"AllUsed", 2, {0, 1},
                   "\nMsgs hash (buckets = 2)\n  [    0] = 1 msgs\n  [    1] = 1 msgs\n"
                   "Msgs hash end (max bucket size = 1)\n"}));

TEST(CacheInfoFList, SummaryAndEntries) {
  FListSetup s;
  // The ids 10 and -3 explain the map line: pos is the highest id, and cnt covers -3 to 10, which
  // is 10 + 3 + 1 = 14. The record type map runs from 0 to QUOTE's id 100, so it counts 101. L1
  // names no GROUP and is listed with the group name GROUP.
  s.flistFile = "L1 { FLIST 10; RECORD \"QUOTE\"; SECTOR \"EQ\"; }\n"
                "L2 { FLIST -3; RECORD \"TRADE\"; SECTOR \"FX\"; GROUP \"G2\"; }\n";
  FListCache c(s);
  ASSERT_CACHE(0, c.activated);
  c.flist().Info(&c.cache, 1, 1);
  const std::string log = c.Log();
  const std::string want =
      "\nMox FList Information:\n----------------------\n\n"
      "Name space  : size=2048, used=28\nFList array : size=2, used=2\n"
      "FList map   : pos=10, cnt=14\nRecType map : cnt=101\n"
      "\nFList array (count = 2)\n"
      " [   0] FLIST 10, RECORD QUOTE (100), SECTOR EQ, GROUP GROUP\n"
      " [   1] FLIST -3, RECORD TRADE (7), SECTOR FX, GROUP G2\nFList array end\n";
  EXPECT_TRUE(Contains(log, want)) << log;
}

// --- GetMemoryUsage

TEST(CacheMemoryUsage, TwelveFieldsSumToTheByteTotal) {
  FListCache c;
  ASSERT_CACHE(0, c.activated);
  MoxCacheMsg h;
  ASSERT_CACHE(0, c.cache.Insert("ONE", nullptr, &h));
  MoxMsg report;
  // A field put in beforehand shows that the report is added to the message and does not replace
  // what the caller had there.
  report.Append("BEFORE", uint32_t(1));
  ASSERT_CACHE(0, c.cache.GetMemoryUsage(&report));
  // The report is a message nested under CACHE. Stepping into it here means the test has to step
  // out again, with a null name, before it can read BEFORE.
  ASSERT_EQ(0, report.Activate("CACHE").code);
  const std::vector<std::string> names = {
      "Fid array", "Rid array", "Flist array", "HALV array", "Name space", "Fids hash",
      "Msgs hash", "QUOR dict", "Pelk dict", "Extend data", "Item Template", "Msg cache"};
  std::set<std::string> seen;
  unsigned long long total = 0;
  std::string order;
  MoxField f;
  // Each field carries a number of entries as its value and the bytes per entry as its hint. The
  // loop also ends on a read error, and the checks on names and total below would then catch the
  // short walk.
  for (MoxErr e = f.First(&report); e.code == 0; e = f.Next()) {
    ASSERT_EQ(MOXMSG_UINT, f.Type());
    ASSERT_EQ(4u, f.Size());
    ASSERT_EQ(MOXMSG_UINT, f.HintType());
    ASSERT_EQ(8u, f.HintSize());
    uint32_t count = 0;
    unsigned long long each = 0;
    ASSERT_EQ(0, f.Convert(count).code);
    ASSERT_EQ(0, f.HintConvert(each).code);
    // The hint is 64 bits wide, so the product is computed in 64 bits and a large table cannot
    // wrap it.
    total += count * each;
    seen.insert(f.Name());
    order += std::string(f.Name()) + ";";
    if (std::string(f.Name()) == "Fid array") {
      EXPECT_EQ(c.cache.FidCapacity(), count);
      // This pins the size of one field table entry; a change to that struct's layout has to be
      // matched here.
      EXPECT_EQ(60u, each);
    }
    if (std::string(f.Name()) == "HALV array") {
      EXPECT_EQ(c.flist().Usage(), count);
    }
    if (std::string(f.Name()) == "Msg cache") {
      EXPECT_EQ(1u, count);
    }
  }
  // The string checks the order and would also show a repeated name, which the set below swallows.
  EXPECT_EQ(
      "Fid array;Rid array;Flist array;Name space;Fids hash;Msgs hash;QUOR dict;Pelk dict;"
      "Extend data;HALV array;Item Template;Msg cache;",
      order);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), seen);
  EXPECT_EQ(c.cache.BytesAccounted(), total);
  // The report went after the caller's own field, and the message is back
  // at its top level.
  ASSERT_EQ(0, report.Activate(nullptr).code);
  uint32_t before = 0;
  EXPECT_EQ(0, report.Get("BEFORE", before).code);
  // A null message and an inactive cache both give code 1 here, unlike Info, which answers 10 when
  // inactive.
  EXPECT_CACHE(1, c.cache.GetMemoryUsage(nullptr));
  cachetest::Cache inactive(4, false);
  EXPECT_CACHE(1, inactive.cache.GetMemoryUsage(&report));
}

// --- WriteDict

struct DictFiles {
  // WriteDict takes the records path first and the fields path second. Both are plain strings, so
  // swapping them would still compile.
  TempFile records;
  TempFile fields;
};

// The three name lengths try the padding before the "#" remark. A name of 38 letters fills 40
// columns with its quotes, and the remark starts two spaces later, at 42. A name of 45 letters
// takes 47 columns and overruns that, so its remark moves on to column 52. Size is the sum of the
// field sizes: PRICE 9 and TEXT 10 give 19.
TEST(CacheWriteDict, RecordsFileLayoutWithPaddedNames) {
  const std::string long45(45, 'L');
  const std::string long38(38, 'M');
  FListSetup s;
  s.records = {{long45, "20", {"VOL"}}, {long38, "21", {"PRICE", "TEXT"}}, {"Q", "22", {"FLAG"}}};
  FListCache c(s);
  ASSERT_CACHE(0, c.activated);
  DictFiles files;
  ASSERT_CACHE(0, c.cache.WriteDict(files.records.path(), files.fields.path()));
  const std::string want =
      "#\n# MoxCache generated records\n#\n"
      "\n\"" + long45 + "\"     # Fields=  1, Size=4\n{\n"
      "  CLASS_ID      20;\n  IS_PRIMITIVE  false;\n  IS_FIXED      true;\n  FIELDS\n  {\n"
      "    \"VOL\"               { FIELD_CLASS_NAME  \"VOL\";              } # FID=9\n"
      "  }\n}\n"
      "\n\"" + long38 + "\"  # Fields=  2, Size=19\n{\n"
      "  CLASS_ID      21;\n  IS_PRIMITIVE  false;\n  IS_FIXED      true;\n  FIELDS\n  {\n"
      "    \"PRICE\"             { FIELD_CLASS_NAME  \"PRICE\";            } # FID=7\n"
      "    \"TEXT\"              { FIELD_CLASS_NAME  \"TEXT\";             } # FID=11\n"
      "  }\n}\n"
      "\n\"Q\"                                       # Fields=  1, Size=1\n{\n"
      "  CLASS_ID      22;\n  IS_PRIMITIVE  false;\n  IS_FIXED      true;\n  FIELDS\n  {\n"
      "    \"FLAG\"              { FIELD_CLASS_NAME  \"FLAG\";             } # FID=12\n"
      "  }\n}\n"
      "\n#\n# There were 3 records written\n#\n";
  EXPECT_EQ(want, ReadAll(files.records.path()));
}

TEST(CacheWriteDict, FieldsFileTypesAndSizes) {
  FListCache c;
  ASSERT_CACHE(0, c.activated);
  DictFiles files;
  ASSERT_CACHE(0, c.cache.WriteDict(files.records.path(), files.fields.path()));
  const std::string text = ReadAll(files.fields.path());
  // A find result of 0 means the file begins with this text, so it checks the heading and that
  // MSG_TYPE is the first field written.
  EXPECT_EQ(0u, text.find("\n#\n# MoxCache generated fields\n#\n\n\"MSG_TYPE\" {\n"
                          "  CLASS_ID      1;\n  IS_PRIMITIVE  true;\n  IS_FIXED      true;\n"
                          "  DATA_SIZE     2;\n  DATA_TYPE     9;\n}\n"))
      << text;
  for (const char* block :
       {"\"PRICE\" {\n  CLASS_ID      7;\n  IS_PRIMITIVE  true;\n  IS_FIXED      true;\n"
        "  DATA_SIZE     9;\n  DATA_TYPE     15;\n}\n",
        // A partial field is neither INT, UINT, REAL, OPAQUE nor BOOLEAN: type 2.
        "\"TEXT\" {\n  CLASS_ID      11;\n  IS_PRIMITIVE  true;\n  IS_FIXED      true;\n"
        "  DATA_SIZE     10;\n  DATA_TYPE     2;\n  IS_PARTIAL    true;\n}\n",
        "\"VOL\" {\n  CLASS_ID      9;\n  IS_PRIMITIVE  true;\n  IS_FIXED      true;\n"
        "  DATA_SIZE     4;\n  DATA_TYPE     20;\n}\n"})
    EXPECT_TRUE(Contains(text, block)) << block;
  // Pelkline fields have no KForm id and are not written.
  EXPECT_FALSE(Contains(text, "PROD_PERM"));
  // The two records have 9 + 2 = 11 field places between them, so a total of 13 shows that fields
  // no record uses are written as well.
  EXPECT_TRUE(Contains(text, "\n#\n# There were 13 fields written\n#\n")) << text;
}

TEST(CacheWriteDict, NullAndUnwritablePaths) {
  FListCache c;
  ASSERT_CACHE(0, c.activated);
  TempFile ok;
  // A null path is a bad argument, code 1, while a path in a directory that does not exist is a
  // file error, code 8. Each is tried in both positions.
  EXPECT_CACHE(1, c.cache.WriteDict(nullptr, ok.path()));
  EXPECT_CACHE(1, c.cache.WriteDict(ok.path(), nullptr));
  EXPECT_CACHE(8, c.cache.WriteDict("/nonexistent/q3/records.cf", ok.path()));
  EXPECT_CACHE(8, c.cache.WriteDict(ok.path(), "/nonexistent/q3/fields.cf"));
}

// A failed write leaves both old files whole: nothing is replaced before
// both files are written, and a write error is a failure.
TEST(CacheWriteDict, FailuresLeaveTheOldFilesWhole) {
  FListCache c;
  ASSERT_CACHE(0, c.activated);
  // mkdtemp writes the final name over the X's, so this must be a writable array. A directory of
  // the test's own lets the listing below be compared exactly.
  char dir[] = "/tmp/q3dictXXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string records = std::string(dir) + "/zok_records.cf";
  const std::string fields = std::string(dir) + "/zok_fields.cf";
  // An ASSERT inside a lambda returns from the lambda alone, which is also why this one has to
  // return void.
  auto put = [](const std::string& path, const char* text) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fputs(text, f);
    std::fclose(f);
  };
  // Names beginning with a dot are skipped, which drops "." and "..". The rest are sorted because
  // readdir promises no order.
  auto entries = [&] {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir)) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') out.push_back(e->d_name);
      closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> both = {"zok_fields.cf", "zok_records.cf"};
  put(records, "old records");
  put(fields, "old fields");
  // In the first four cases one path is good and the other bad, each way round, so a good file
  // replaced before the other one failed would be noticed. /dev/full can be opened but refuses the
  // data with a "no space" error, which buffered output may report only at flush or close; a check
  // of the open alone would miss it.
  struct Case {
    const char* label;
    std::string records, fields;
  } cases[] = {
      {"fields path unopenable", records, std::string(dir) + "/missing/fields.cf"},
      {"records path unopenable", std::string(dir) + "/missing/records.cf", fields},
      {"fields on a full device", records, "/dev/full"},
      {"records on a full device", "/dev/full", fields},
      {"both on a full device", "/dev/full", "/dev/full"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    EXPECT_CACHE(8, c.cache.WriteDict(k.records.c_str(), k.fields.c_str()));
    EXPECT_EQ("old records", ReadAll(records.c_str()));
    EXPECT_EQ("old fields", ReadAll(fields.c_str()));
    EXPECT_EQ(both, entries());  // no temporary file left behind
  }
  // A write that succeeds replaces both, keeping their modes.
  ASSERT_EQ(0, chmod(records.c_str(), 0640));
  ASSERT_CACHE(0, c.cache.WriteDict(records.c_str(), fields.c_str()));
  EXPECT_EQ(0u, ReadAll(records.c_str()).find("#\n# MoxCache generated records\n#\n"));
  EXPECT_EQ(0u, ReadAll(fields.c_str()).find("\n#\n# MoxCache generated fields\n#\n"));
  struct stat st;
  ASSERT_EQ(0, stat(records.c_str(), &st));
  // The mask removes the file type bits from st_mode and leaves the permission bits to compare
  // with 0640.
  EXPECT_EQ(0640u, st.st_mode & 07777);
  EXPECT_EQ(both, entries());
  // rmdir removes only an empty directory, so both files have to go first.
  std::remove(records.c_str());
  std::remove(fields.c_str());
  rmdir(dir);
}

// "NAME#id:field,field;" per record of a cache.
std::string CacheRecords(MoxCache& cache) {
  // The record size is printed too, after a slash, as in "TRADE#7/12:BID,VOL;". Two caches whose
  // records differ only in size therefore compare as different.
  std::string out;
  // Entry 0 of the record table is reserved, so the walk starts at 1.
  for (uint32_t i = 1; i < cache.RidCount(); ++i) {
    const MoxCacheRid* r = cache.RidAt(i);
    // The mask clears the top two bits of kindName, and what remains is the value Name looks up.
    // The cast prints an id held as -5 as 65531, the form used in the records file.
    out += std::string(cache.Name(r->kindName & 0x3FFFFFFF)) + "#" +
           std::to_string(uint16_t(r->recordId)) + "/" + std::to_string(r->size) + ":";
    // A field name is three steps away: first + n picks the field list entry, its fid picks the
    // field table entry, and that one holds the name to look up.
    for (uint32_t n = 0; n < r->count; ++n)
      out += std::string(n ? "," : "") +
             cache.Name(cache.FidAt(cache.FlistAt(r->first + n)->fid)->name);
    out += ";";
  }
  return out;
}

// "NAME#CLASS_ID:field,field;" per record token of a tree.
std::string TreeRecords(MoxCfileToken* root) {
  // Missing parts are printed as "?" instead of being followed through a null pointer, so a
  // malformed tree gives a readable difference. The field name is taken from the value of
  // FIELD_CLASS_NAME, which must be the first child, and not from the field token's own name.
  std::string out;
  for (MoxCfileToken* t = root->firstChild; t; t = t->next) {
    MoxCfileToken* id = t->Find("CLASS_ID");
    MoxCfileToken* fields = t->Find("FIELDS");
    out += std::string(t->name ? t->name : "?") + "#" + (id && id->value ? id->value : "?") + ":";
    for (MoxCfileToken* f = fields ? fields->firstChild : nullptr; f; f = f->next) {
      MoxCfileToken* n = f->firstChild;
      out += std::string(f == fields->firstChild ? "" : ",") +
             (n && n->name && std::strcmp(n->name, "FIELD_CLASS_NAME") == 0 && n->value
                  ? n->value
                  : "?");
    }
    out += ";";
  }
  return out;
}

// Both the file and the message round trips use these records. The id 65531 is above 32767, so it
// turns negative in a signed 16-bit id and shows whether it comes back unchanged.
std::vector<Record> RoundTripRecords() {
  return {{"QUOTE",
           "100",
           {"MSG_TYPE", "REC_TYPE", "SEQ_NO", "BID", "NAME", "PRICE", "TEXT", "FLAG", "SHORT"}},
          {"TRADE", "7", {"BID", "VOL"}},
          {"HIGH", "65531", {"ASK"}}};
}

TEST(CacheWriteDict, FilesReadBackIntoAFreshCacheAndDictionary) {
  FListSetup s;
  s.records = RoundTripRecords();
  FListCache c(s);
  ASSERT_CACHE(0, c.activated);
  DictFiles files;
  ASSERT_CACHE(0, c.cache.WriteDict(files.records.path(), files.fields.path()));

  MoxCfile records;
  ASSERT_TRUE(records.ReadFile(files.records.path()));
  cachetest::FileLog log;
  MoxCache fresh(4, log.log());
  // The records file gives its fields by name, so the new cache is handed the same dictionary
  // before it is activated with that file.
  fresh.SetDataDictionary(&KDict());
  ASSERT_CACHE(0, fresh.Activate(0, &records));
  EXPECT_EQ(CacheRecords(c.cache), CacheRecords(fresh));
  // The comparison above would also pass if both caches were wrong in the same way, so the
  // expected text is spelled out as well.
  EXPECT_EQ("QUOTE#100/46:MSG_TYPE,REC_TYPE,SEQ_NO,BID,NAME,PRICE,TEXT,FLAG,SHORT;"
            "TRADE#7/12:BID,VOL;HIGH#65531/8:ASK;",
            CacheRecords(fresh));

  // The fields file describes the KForm dictionary it came from.
  MoxDataDict dict;
  ASSERT_EQ(0, dict.ReadDataDictionary(files.fields.path()));
  for (const KEntry& e : KEntries()) {
    const MoxMsg_dict* d = dict.Fid2Dict(e.id);
    ASSERT_NE(nullptr, d) << e.name;
    EXPECT_STREQ(e.name, d->name);
    EXPECT_EQ(e.size, d->size) << e.name;
    // A partial field loses its own type in the file: it is written as type 2 with IS_PARTIAL, and
    // reads back as type 2 with the partial flag set.
    EXPECT_EQ(e.partial ? 2 : e.type, d->type) << e.name;
    EXPECT_EQ(e.partial ? 1 : 0, d->partial) << e.name;
  }
}

// --- the record dictionary message

TEST(CacheRecordDictionary, PackedRecordsAndTheLargestSignedId) {
  FListSetup s;
  s.records = RoundTripRecords();
  FListCache c(s);
  ASSERT_CACHE(0, c.activated);
  MoxMsg msg;
  // This field must be gone after packing. Unlike GetMemoryUsage, PackRecordDictionary clears the
  // message it is given.
  msg.Append("OLD", uint32_t(1));
  ASSERT_CACHE(0, c.cache.PackRecordDictionary(&msg));
  uint32_t old = 0;
  EXPECT_NE(0, msg.Get("OLD", old).code);  // emptied first
  unsigned short maxRid = 0;
  ASSERT_EQ(0, msg.Get("MAX_RID", maxRid).code);
  EXPECT_EQ(100, maxRid);  // 65531 is -5 as a signed id
  ASSERT_EQ(0, msg.Activate("RIDS").code);
  MoxField f;
  ASSERT_EQ(0, msg.Get("QUOTE", f).code);
  ASSERT_EQ(MOXMSG_ARRAY, f.Type());
  EXPECT_EQ(MOXMSG_UINT, f.EntryType());
  EXPECT_EQ(2u, f.EntrySize());
  ASSERT_EQ(10u, f.NumEntries());
  // Each record is one array with its record id in front and its field ids behind in record order.
  // QUOTE has nine fields, so there are 10 elements of 2 bytes, the 20 bytes copied here.
  std::vector<uint16_t> ids(10);
  std::memcpy(ids.data(), f.Value(), 20);
  EXPECT_EQ((std::vector<uint16_t>{100, 1, 2, 3, 5, 6, 7, 11, 12, 13}), ids);

  MoxMsg empty;
  EXPECT_CACHE(1, c.cache.PackRecordDictionary(nullptr));
  cachetest::Cache none;
  EXPECT_CACHE(1, none.cache.PackRecordDictionary(&empty));
}

TEST(CacheRecordDictionary, TwoSignedIdsGiveTheLarger) {
  FListSetup s;
  // As signed 16-bit numbers the ids are -5 and -6. With no positive id present, a maximum that
  // started from 0 would be reported as 0.
  s.records = {{"A", "65531", {"VOL"}}, {"B", "65530", {"VOL"}}};
  FListCache c(s);
  ASSERT_CACHE(0, c.activated);
  MoxMsg msg;
  ASSERT_CACHE(0, c.cache.PackRecordDictionary(&msg));
  unsigned short maxRid = 0;
  ASSERT_EQ(0, msg.Get("MAX_RID", maxRid).code);
  EXPECT_EQ(65531, maxRid);  // -5 beats -6
}

// The message travels: the receiver reads its packed bytes.
TEST(CacheRecordDictionary, UnpackedTreeMatchesTheRecordsFile) {
  FListSetup s;
  s.records = RoundTripRecords();
  FListCache c(s);
  ASSERT_CACHE(0, c.activated);
  MoxMsg msg;
  ASSERT_CACHE(0, c.cache.PackRecordDictionary(&msg));
  // Packing and reading back comes between the two calls, so the unpacking works on a message read
  // from bytes and not on the one just built.
  cachetest::Received received(msg);
  MoxCfile tree;
  ASSERT_CACHE(0, c.cache.UnPackRecordDictionary(&received.msg, &tree));

  DictFiles files;
  ASSERT_CACHE(0, c.cache.WriteDict(files.records.path(), files.fields.path()));
  MoxCfile file;
  ASSERT_TRUE(file.ReadFile(files.records.path()));
  // The tree from the message and the tree parsed from the records file must describe the same
  // records, so a cache can be activated from either.
  EXPECT_EQ(TreeRecords(&file), TreeRecords(&tree));
  EXPECT_EQ("QUOTE#100:MSG_TYPE,REC_TYPE,SEQ_NO,BID,NAME,PRICE,TEXT,FLAG,SHORT;TRADE#7:BID,VOL;"
            "HIGH#65531:ASK;",
            TreeRecords(&tree));
  // And the tree is a records file a cache takes.
  cachetest::FileLog log;
  MoxCache fresh(4, log.log());
  fresh.SetDataDictionary(&KDict());
  ASSERT_CACHE(0, fresh.Activate(0, &tree));
  EXPECT_EQ(CacheRecords(c.cache), CacheRecords(fresh));
}

// A record of more fields than the old fixed element array held.
TEST(CacheRecordDictionary, ARecordOfManyFieldsTravelsWhole) {
  FListSetup s;
  // The same field is named 16500 times, and each mention counts as a field of its own. With the
  // record id in front the array has 16501 elements, or 33002 bytes.
  s.records = {{"WIDE", "9", std::vector<std::string>(16500, "FLAG")}};
  FListCache c(s);
  ASSERT_CACHE(0, c.activated);
  ASSERT_EQ(16500, c.cache.RidAt(1)->count);
  MoxMsg msg;
  ASSERT_CACHE(0, c.cache.PackRecordDictionary(&msg));
  cachetest::Received received(msg);
  MoxCfile tree;
  ASSERT_CACHE(0, c.cache.UnPackRecordDictionary(&received.msg, &tree));
  // The next line follows this pointer, so an empty tree has to end the test here.
  ASSERT_NE(nullptr, tree.firstChild);
  EXPECT_EQ(16500, tree.firstChild->Find("FIELDS")->numChildren);
}

// Peer input: only arrays of 2-byte UINT elements with at least the record
// id are taken; unknown field ids are skipped.
TEST(CacheRecordDictionary, UnpackSkipsWhatItCannotUse) {
  FListCache c;
  ASSERT_CACHE(0, c.activated);
  MoxMsg rids;
  // The first element is the record id, 7. Of the rest, 5 is BID and 9 is VOL, while 999, 0 and 14
  // are dropped without ending the record, which gives "GOOD#7:BID,VOL;".
  const uint16_t good[] = {7, 5, 999, 0, 14, 9};
  const uint32_t wide[] = {8, 5};
  const int16_t signedIds[] = {9, 5};
  rids.Append("GOOD", good, 6, MOXMSG_UINT, 2);
  // No elements means no record id, so this one is dropped. ONLY_ID below has just the id and is
  // kept as a record without fields.
  rids.Append("EMPTY", good, 0, MOXMSG_UINT, 2);
  rids.Append("WIDE", wide, 2, MOXMSG_UINT, 4);
  // The elements have the right width but the wrong type; WIDE above is the opposite case. Both
  // must be left out.
  rids.Append("SIGNED", signedIds, 2, MOXMSG_INT, 2);
  rids.Append("TEXT", "not an array");
  rids.Append("ONLY_ID", good, 1, MOXMSG_UINT, 2);
  MoxMsg msg;
  // RIDS is the message's only field. Unpacking succeeds although there is no MAX_RID, so it does
  // not depend on that value.
  msg.Append("RIDS", &rids);
  cachetest::Received received(msg);
  MoxCfile tree;
  ASSERT_CACHE(0, c.cache.UnPackRecordDictionary(&received.msg, &tree));
  EXPECT_EQ("GOOD#7:BID,VOL;ONLY_ID#7:;", TreeRecords(&tree));

  // Without RIDS the call fails with code 1, the same code as for a null message or a null tree.
  MoxMsg noRids;
  noRids.Append("OTHER", uint32_t(1));
  EXPECT_CACHE(1, c.cache.UnPackRecordDictionary(&noRids, &tree));
  EXPECT_CACHE(1, c.cache.UnPackRecordDictionary(nullptr, &tree));
  EXPECT_CACHE(1, c.cache.UnPackRecordDictionary(&received.msg, nullptr));
  // Without a KForm dictionary nothing can be named.
  cachetest::Cache bare;
  EXPECT_CACHE(1, bare.cache.UnPackRecordDictionary(&received.msg, &tree));
}

}  // namespace
