// Cache settings, the configuration file, the settings report and activation.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "mox/MoxCfile.h"
#include "msg/AnsiPage.h"
#include "msg/MoxDataDict.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/tests/cache_helpers.h"

using cachetest::Cache;

namespace {

// Checks how cache settings are bounded, where they may come from and when they are frozen. Values
// reach the cache through setters or a configuration file, and the tests read them back through
// the settings reference or the text the cache writes out. Activation is the dividing line: it
// sizes the tables from one group of settings, which then stay fixed, while a second group can
// still be read from a file. Most tests therefore start with an inactive cache and activate it
// partway. The hash helpers are checked first, since the table sizes go through the same rounding.
struct Rounding {
  int32_t in, out;
};
// GoogleTest finds this by argument-dependent lookup and prints a failing parameter as "1024 ->
// 1031" instead of raw bytes.
void PrintTo(const Rounding& r, std::ostream* os) { *os << r.in << " -> " << r.out; }

class HashRounding : public ::testing::TestWithParam<Rounding> {};

TEST_P(HashRounding, NextValueNoSmallPrimeDivides) {
  EXPECT_EQ(GetParam().out, moxcache::RoundHashSize(GetParam().in));
}

// The result need not be prime: 10403 is 101 * 103 and stays, while 5041 is 71 * 71 and moves on
// to 5051. A small prime such as 79 is not rejected for dividing itself. The last pair ends on the
// largest int32_t, so the search must reach it without overflowing.
INSTANTIATE_TEST_SUITE_P(Sizes, HashRounding,
                         ::testing::Values(Rounding{-7, 2}, Rounding{0, 2}, Rounding{1, 2},
                                           Rounding{2, 2}, Rounding{3, 3}, Rounding{3047, 3049},
                                           Rounding{100003, 100003}, Rounding{79, 79},
                                           Rounding{5041, 5051}, Rounding{1024, 1031},
                                           Rounding{10403, 10403},
                                           Rounding{2147483646, 2147483647}));

TEST(SubjectHash, KnownValuesAndBuckets) {
  EXPECT_EQ(0x00010D81u, moxcache::Hash("A.B"));
  EXPECT_EQ(0x0486211Bu, moxcache::Hash("SVC.IBM"));
  // 0x0486211B is 75899163, and 75899163 - 758 * 100003 leaves 96889.
  EXPECT_EQ(96889u, moxcache::Bucket(moxcache::Hash("SVC.IBM"), 100003));
  EXPECT_EQ(0u, moxcache::Hash(""));
  // A power-of-two bucket count is masked, any other taken modulo.
  EXPECT_EQ(0x0486211Bu & 1023u, moxcache::Bucket(0x0486211Bu, 1024));
  // The remainder is 163; masking with 999 would give 259, so the two ways cannot be confused
  // here.
  EXPECT_EQ(0x0486211Bu % 1000u, moxcache::Bucket(0x0486211Bu, 1000));
}

TEST(CacheSetters, BoundsAndLocks) {
  Cache c(4, false);
  MoxCache& m = c.cache;
  // This is a live view, not a copy: the checks below see each later setter call through it.
  const MoxCache::Settings& s = m.GetSettings();
  m.SetFidArrayInit(0);
  m.SetRidArrayIncr(1);
  // A negative size ends as 1 here, although RoundHashSize itself gives 2 for negative input.
  m.SetFidsHashSize(-3);
  m.SetTemplateHashSize(1024);
  m.SetMsgPaddingSize(-8);
  m.SetTemplatePaddingSize(-1);
  EXPECT_EQ(1, s.fidArrayInit);
  EXPECT_EQ(2, s.ridArrayIncr);
  EXPECT_EQ(1, s.fidsHashSize);
  EXPECT_EQ(1031, s.templateHashSize);
  EXPECT_EQ(0, s.msgPaddingSize);
  EXPECT_EQ(0, s.templatePaddingSize);

  // Zero and 2^32 are both refused with code 1, while 2^32 - 1 is accepted, so the limit must fit
  // 32 bits and be positive.
  EXPECT_CACHE(1, m.SetMaxCacheSize(0));
  EXPECT_CACHE(1, m.SetMaxCacheSize(4294967296ull));
  EXPECT_EQ(2147483647u, s.maxCacheSize);
  EXPECT_CACHE(0, m.SetMaxCacheSize(4294967295ull));
  EXPECT_CACHE(1, m.SetDefaultFlistNo(32768));
  EXPECT_CACHE(0, m.SetDefaultFlistNo(-32767));
  // Unlike the cache size, a message size of 0 is accepted and stored as 0.
  EXPECT_CACHE(0, m.SetMaxMessageSize(0));
  EXPECT_EQ(0u, s.maxMessageSize);
  EXPECT_CACHE(1, m.SetHalvGroupField(std::string(32, 'G').c_str()));
  // An empty name is no error but leaves the field at "GROUP"; a name of 32 characters is refused.
  EXPECT_CACHE(0, m.SetHalvGroupField(""));
  EXPECT_STREQ("GROUP", s.groupField);
  m.SetKeepDeltaFids(1);
  EXPECT_EQ(1, s.setDeltaFids);

  // Set to a value other than the default, so that the check after activation shows the refused 64
  // left it alone.
  m.SetFidArrayInit(16);
  ASSERT_CACHE(0, m.Activate(0, nullptr));
  // Code 11 answers a change that comes too late, and also a second Activate.
  EXPECT_CACHE(11, m.SetFidArrayInit(64));
  EXPECT_CACHE(11, m.SetHalvFlistFile("x"));
  EXPECT_CACHE(11, m.SetKeepDeltaFids(0));
  EXPECT_CACHE(11, m.SetRemoveControlFields(0));
  EXPECT_EQ(16, s.fidArrayInit);
  EXPECT_CACHE(0, m.SetMaxSubjectCount(5));  // limits stay settable
  EXPECT_CACHE(11, m.Activate(0, nullptr));
}

// A configuration file in a temporary file, read into a token tree.
class CfileText {
 public:
  // The stream takes over the descriptor from mkstemp, so the one fclose flushes the text and
  // closes both; it must come before ReadFile opens the path. A constructor cannot use the ASSERT
  // macros, hence EXPECT.
  explicit CfileText(const std::string& text) {
    char name[] = "/tmp/q3cfgXXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    FILE* f = fdopen(fd, "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    EXPECT_TRUE(file_.ReadFile(path_.c_str()));
  }
  ~CfileText() { std::remove(path_.c_str()); }
  // The pointer is into this object and is valid only while it lives.
  MoxCfile* root() { return &file_; }

 private:
  std::string path_;
  MoxCfile file_;
};

TEST(CacheReadCfile, FirstGroupKeepsTheSettersBounds) {
  Cache c(4, false);
  CfileText f(
      "CACHE {\n FID_ARRAY_INIT 0;\n FID_ARRAY_INCR 0;\n RID_ARRAY_INCR -4;\n"
      " FLIST_ARRAY_INCR 1;\n NAME_SPACE_INIT 0;\n MSGS_HASH_SIZE 1024;\n FIDS_HASH_SIZE 0x10;\n"
      " PELK_FLIST_PADDING 40000;\n TEMPLATE_PADDING_SIZE -2;\n PKBUF_PADDING_SIZE -9;\n"
      " MSG_PADDING_SIZE -3;\n PELK_AS_STRING no;\n GROUP_FIELD \"\";\n}\n");
  ASSERT_CACHE(0, c.cache.ReadCfile(f.root(), "CACHE"));
  const MoxCache::Settings& s = c.cache.GetSettings();
  EXPECT_EQ(1, s.fidArrayInit);
  EXPECT_EQ(1, s.fidArrayIncr);
  EXPECT_EQ(2, s.ridArrayIncr);
  EXPECT_EQ(2, s.flistArrayIncr);
  EXPECT_EQ(1, s.nameSpaceInit);
  EXPECT_EQ(1031, s.msgsHashSize);
  // The hexadecimal 0x10 is read as 16 and then rounded up to 17.
  EXPECT_EQ(17, s.fidsHashSize);
  // Too large a padding is capped, whereas a DEFAULT_FLIST_NUMBER out of range falls back to 0.
  EXPECT_EQ(32767, s.pelkFlistPadding);
  EXPECT_EQ(0, s.templatePaddingSize);
  EXPECT_EQ(0, s.pkbufPaddingSize);
  EXPECT_EQ(0, s.msgPaddingSize);
  EXPECT_EQ(0, s.pelkAsString);
  EXPECT_STREQ("GROUP", s.groupField);
  // With those values the cache activates and stores items (an initial fid
  // array of 0 records used to mark entry 0 used in an empty array).
  ASSERT_CACHE(0, c.cache.Activate(0, nullptr));
  MoxMsg msg;
  msg.Append("A", uint32_t(7));
  msg.Append("B", uint32_t(8));
  MoxCacheMsg h;
  EXPECT_CACHE(0, c.cache.Insert("X", &msg, &h));
  // Entry 0 is reserved, so A and B bring the count to three.
  EXPECT_EQ(3u, c.cache.FidCount());
}

TEST(CacheReadCfile, SecondGroupAndLimits) {
  Cache c(4, false);
  // Set beforehand to show that a read replaces it even though the file does not name the key.
  c.cache.SetMaxCacheSize(5000);
  CfileText f(
      " MAX_MESSAGE_SIZE 0;\n MAX_SUBJECT_COUNT 12;\n DEFAULT_FLIST_NUMBER 40000;\n"
      " JFORM_EXTRACTION yes;\n REMOVE_CONTROL_FIELDS False;\n");
  ASSERT_CACHE(0, c.cache.ReadCfile(f.root(), nullptr));
  const MoxCache::Settings& s = c.cache.GetSettings();
  // A 0 in the file means the default limit, while SetMaxMessageSize(0) stores 0.
  EXPECT_EQ(2147483647u, s.maxMessageSize);
  EXPECT_EQ(12u, s.maxSubjectCount);
  EXPECT_EQ(2147483647u, s.maxCacheSize);  // absent: back to the default
  EXPECT_EQ(0, s.defaultFlistNo);
  EXPECT_EQ(1, s.jformExtraction);
  EXPECT_EQ(0, s.removeControlFields);
  EXPECT_NE(std::string::npos,
            c.file.Text().find("Invalid DEFAULT_FLIST_NUMBER, 40000 is not in the range of "
                               "[-32767,32767]"));

  struct {
    const char* value;
    uint64_t limit;
  } cases[] = {{"1e3", 1000},
               {"4294967295", 4294967295ull},
               {"4294967296", 2147483647},
               {"0.5", 2147483647},
               {"-4", 2147483647},
               {"big", 2147483647}};
  // The same cache serves all rows: every read sets the limit anew, to the value or to the
  // default, so no row depends on the one before.
  for (const auto& k : cases) {
    CfileText g(std::string("MAX_CACHE_SIZE ") + k.value + ";\n");
    c.cache.ReadCfile(g.root(), nullptr);
    EXPECT_EQ(k.limit, s.maxCacheSize) << k.value;
  }
}

// First-group keys are skipped without an error, where the setters would answer 11.
// REMOVE_CONTROL_FIELDS does change here, although its setter is refused on an active cache.
TEST(CacheReadCfile, ActiveCacheChangesOnlyTheSecondGroup) {
  Cache c;
  CfileText f(
      "FID_ARRAY_INIT 9;\n MSGS_HASH_SIZE 7;\n HALV_FLIST_FILE f.cf;\n MAX_MESSAGE_SIZE 100;\n"
      "DEFAULT_FLIST_NUMBER 12;\n REMOVE_CONTROL_FIELDS no;\n MSG_PADDING_SIZE 16;\n");
  ASSERT_CACHE(0, c.cache.ReadCfile(f.root(), nullptr));
  const MoxCache::Settings& s = c.cache.GetSettings();
  EXPECT_EQ(2048, s.fidArrayInit);
  EXPECT_EQ(101, s.msgsHashSize);
  EXPECT_STREQ("", s.halvFlistFile);
  EXPECT_EQ(100u, s.maxMessageSize);
  EXPECT_EQ(12, s.defaultFlistNo);
  EXPECT_EQ(0, s.removeControlFields);
  EXPECT_EQ(16, s.msgPaddingSize);
}

TEST(CacheReadCfile, RefusedInput) {
  Cache c(4, false);
  EXPECT_CACHE(1, c.cache.ReadCfile(nullptr, nullptr));
  CfileText f("OTHER { MAX_SUBJECT_COUNT 3; }\n");
  EXPECT_CACHE(1, c.cache.ReadCfile(f.root(), "CACHE"));

  // A text too long stops the read with code 19; what came before stays.
  CfileText g("MAX_SUBJECT_COUNT 3;\nHALV_FIELD_FILE " + std::string(512, 'a') + ";\nGROUP_FIELD " +
              std::string(40, 'g') + ";\n");
  // The read stops at the long file name, so the equally overlong GROUP_FIELD after it is never
  // reached and needs a text of its own below.
  EXPECT_CACHE(19, c.cache.ReadCfile(g.root(), nullptr));
  EXPECT_EQ(3u, c.cache.GetSettings().maxSubjectCount);
  EXPECT_STREQ("", c.cache.GetSettings().halvFieldFile);
  EXPECT_NE(std::string::npos, c.file.Text().find("HALV_FIELD_FILE parameter is overflow."));
  CfileText h("GROUP_FIELD " + std::string(32, 'g') + ";\n");
  EXPECT_CACHE(19, c.cache.ReadCfile(h.root(), nullptr));
  EXPECT_NE(std::string::npos, c.file.Text().find("\nGROUP parameter is overflow.\n"));
}

// After every read the grocery switch goes to the cache's data dictionary and
// the page size to the page codec; a cache that is active hands them too.
TEST(CacheReadCfile, HandsGroceriesAndPageSizeOn) {
  MoxMsg_dict table[3] = {};
  // The index in the table is the field code, so PRICE has code 2, the code packed below.
  table[2].name = "PRICE";
  table[2].size = 8;
  table[2].type = 15;
  table[2].nameLength = 6;
  MoxDataDict dict;
  ASSERT_EQ(0, dict.SetDataDictionary(table, 2));
  Cache c(4, false);
  ASSERT_CACHE(0, c.cache.SetDataDictionary(&dict));
  char out[16];
  // A grocery value packed with its price code: the code byte follows it.
  auto packed = [&] { return dict.JFormAddGrocery(out, 2, 1.5, 3); };

  CfileText off("JFORM_GROCERIES no;\n PAGE_ROWS 24;\n PAGE_COLUMNS 40;\n");
  ASSERT_CACHE(0, c.cache.ReadCfile(off.root(), nullptr));
  // Six bytes without the price code, seven with it once groceries are switched on.
  EXPECT_EQ(6, packed());
  EXPECT_EQ(24, getPageRows());
  EXPECT_EQ(40, getPageCols());
  EXPECT_EQ(24ul * 40ul * 8ul, getCharTypSize());

  ASSERT_CACHE(0, c.cache.Activate(0, nullptr));
  CfileText on("JFORM_GROCERIES yes;\n PAGE_ROWS 10;\n");
  ASSERT_CACHE(0, c.cache.ReadCfile(on.root(), nullptr));
  EXPECT_EQ(7, packed());
  EXPECT_EQ(24, getPageRows());  // the page size is not read once active

  // The page size belongs to the codec, not to a cache, so it would outlast this test. Reading a
  // file without page keys into an inactive cache restores 32 by 80.
  Cache d(4, false);  // back to the codec's defaults for the other tests
  CfileText none("MAX_SUBJECT_COUNT 3;\n");
  ASSERT_CACHE(0, d.cache.ReadCfile(none.root(), nullptr));
  EXPECT_EQ(32ul * 80ul * 8ul, getCharTypSize());
}

// The uneven spacing before some equals signs is part of the expected text. Three settings are
// changed first, so the report is seen to show current values as well as defaults.
TEST(CacheTraceConfig, WordForWord) {
  Cache c(4, false);
  c.cache.SetMaxMessageSize(1000);
  c.cache.SetMaxCacheSize(123456);
  c.cache.SetHalvFieldFile("fields.cf");
  EXPECT_CACHE(0, c.cache.TraceConfig());
  EXPECT_EQ(
      "\nMoxCache controls:\n"
      "  Fid array init          = 2048\n"
      "  Fid array increment     = 1024\n"
      "  Rid array increment     = 1024\n"
      "  Flist array increment   = 4096\n"
      "  Name space init         = 2048\n"
      "  Name space increment    = 1024\n"
      "  Fids hash size          = 31\n"
      "  Msgs hash size          = 101\n"
      "  Msg padding size        = 0\n"
      "  Pelk flist padding     = 200\n"
      "  Max message size        = 1000\n"
      "  Max subject count       = <no limit>\n"
      "  Max cache size          = 123456\n"
      "  JForm extraction        = False\n"
      "  JForm groceries         = True\n"
      "  Pelk as string         = True\n"
      "  Pelk with flist        = True\n"
      "  Allow update fid addition   = True\n"
      "  Use static pelk template   = False\n"
      "  Use rec type from data      = False\n"
      "  Default field list no       = 0\n"
      "  Remove ctrl fields          = True\n"
      "  Halvane FLIST file      = \n"
      "  Halvane FIELD file      = fields.cf\n"
      "  Group field             = GROUP\n"
      "  Per-Item template       = True\n"
      "  Template hash size      = 79\n"
      "  Template padding size   = 0\n",
      c.file.Text());
}

TEST(CacheActivate, ByteLimitBelowTheTablesLeavesItInactive) {
  Cache c(4, false);
  c.cache.SetMaxCacheSize(1000);
  EXPECT_CACHE(12, c.cache.Activate(0, nullptr));
  EXPECT_FALSE(c.cache.IsActive());
  MoxCacheMsg h;
  // Until activation succeeds, lookups and inserts answer 10.
  EXPECT_CACHE(10, c.cache.Find("A", &h));
  EXPECT_CACHE(10, c.cache.Insert("A", nullptr, &h));
  // The tables: fid records, name space, both hashes.
  const uint64_t tables = 2048 * sizeof(MoxCacheFid) + 2048 + 31 * 4 + 101 * sizeof(void*);
  // The failed activation still reports the bytes its tables need. Using exactly that number as
  // the limit then succeeds, so the limit is inclusive.
  EXPECT_EQ(tables, c.cache.BytesAccounted());
  c.cache.SetMaxCacheSize(tables);
  EXPECT_CACHE(0, c.cache.Activate(0, nullptr));
  EXPECT_TRUE(c.cache.IsActive());
  EXPECT_STREQ("<reserved/empty>", c.cache.Name(0));
}

// Neither cache has been given a dictionary. A field file then ends activation with 9, while a
// static template without a field list file ends it with 1 and a line in the log.
TEST(CacheActivate, FilesThatNeedDictionariesFail) {
  Cache a(4, false);
  a.cache.SetHalvFieldFile("fields.cf");
  EXPECT_CACHE(9, a.cache.Activate(0, nullptr));
  Cache b(4, false);
  b.cache.SetStaticPelkTemplate(1);
  EXPECT_CACHE(1, b.cache.Activate(0, nullptr));
  EXPECT_NE(std::string::npos, b.file.Text().find("HALV_FLIST_FILE parameter is not specified."));
  EXPECT_FALSE(b.cache.IsActive());
}

}  // namespace
