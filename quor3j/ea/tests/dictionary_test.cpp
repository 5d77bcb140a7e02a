// A content condition on a field that only the process data dictionary
// names: "zok_fields.cf" is found along cfile_path (not in the working
// directory) and loaded before the first record is read, and tried again
// while none is loaded. Its own program, since the dictionary is the
// process's.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ea/ea_lib.h"
#include "ea/ea_lib_int.h"
#include "ea/ea_ryx_int.h"
#include "ea_records.h"
#include "msg/MoxMsg.h"

namespace {

void OnCache(Ea_Cache*, void*, int, ...) {}

// A KForm record holding one 4-byte field by its id (no field names).
std::string KFormRecord(uint16_t fid, uint32_t value) {
  std::string b = {0x11, 0x11, 0x11, 0x12, 0, 0, 0, 6};
  b += char(fid >> 8);
  b += char(fid & 0xFF);
  for (int shift = 24; shift >= 0; shift -= 8) b += char((value >> shift) & 0xFF);
  return b;
}

// A library without a bus whose user "ann" may have CB.* only when the
// field PRICE (named by the dictionary alone, id 13) is above 100, read from
// a working directory without the dictionary and a configuration folder
// along cfile_path.
class EaDictionary : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(mkdtemp(config_), nullptr);
    ASSERT_NE(mkdtemp(work_), nullptr);
    file_ = std::string(config_) + "/zok_fields.cf";
    ASSERT_NE(getcwd(here_, sizeof here_), nullptr);
    ASSERT_EQ(chdir(work_), 0);
  }
  void TearDown() override {
    if (cache_ != nullptr) Ea_CacheEntitlementsDestroy(&cache_, 0);
    if (lib_ != nullptr) _Ea_LibFree(&lib_);
    unsetenv("cfile_path");
    EXPECT_EQ(chdir(here_), 0);
    unlink(file_.c_str());
    rmdir(config_);
    rmdir(work_);
  }
  void WriteDictionary() {
    std::ofstream(file_) << "PRICE { CLASS_ID 13; DATA_TYPE 18; DATA_SIZE 4; }\n";
  }
  // Sets cfile_path, then makes the library and applies its records.
  void Start(const std::string& cfile_path) {
    setenv("cfile_path", cfile_path.c_str(), 1);
    ASSERT_EQ(_Ea_LibNew(&lib_, nullptr, 1), EA_OK);
    lib_->level = 0;
    ASSERT_EQ(Ea_CacheEntitlements(lib_, &cache_, "ann", EA_PROPERTY_ASYNC_CALLBACK, OnCache,
                                   EA_PROPERTY_EOA),
              EA_OK);
    for (_Ea_Record_struct* r = lib_->records; r != nullptr; r = r->lib_next) {
      earec::Perm p;
      if (std::string(r->name) == "ann") p.entries = {{0, "subscribe", "MOX", "CB.*", "PRICE>100"}};
      const std::string payload = earec::PermRecord(p);
      _Ea_Record_Apply(r, payload.data(), static_cast<uint32_t>(payload.size()));
    }
  }
  Ea_Errorcode_enum Decide(uint32_t price) {
    const std::string record = KFormRecord(13, price);
    return Ea_IsEntitled(cache_, "subscribe", "MOX", "CB.X", EA_PROPERTY_MSG_TYPE, intptr_t(5),
                         EA_PROPERTY_MSG_PTR, record.data(), EA_PROPERTY_EOA);
  }

  char config_[20] = "/tmp/q3eadictXXXXXX";
  char work_[20] = "/tmp/q3eaworkXXXXXX";
  char here_[4096];
  std::string file_;
  _Ea_Lib_struct* lib_ = nullptr;
  Ea_Cache* cache_ = nullptr;
};

TEST_F(EaDictionary, ConditionOnAFieldNamedOnlyByTheDictionaryAlongCfilePath) {
  WriteDictionary();
  Start(std::string("/nonexistent:") + config_);
  const struct {
    uint32_t price;
    Ea_Errorcode_enum want;
  } cases[] = {{150, EA_OK}, {100, EA_ERR_PERMISSION_DENIED}, {50, EA_ERR_PERMISSION_DENIED}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.price);
    EXPECT_EQ(Decide(k.price), k.want);
  }
}

// While none is loaded, the dictionary is tried again for each record that
// needs it, so a "zok_fields.cf" that appears along cfile_path after a miss
// is read; the reader's missing-file line comes at the 1st, 2nd, 4th and 8th
// of nine misses only.
TEST_F(EaDictionary, TriedAgainWhileNoneIsLoaded) {
  // None loaded, whatever ran before.
  ASSERT_EQ(static_cast<int>(MoxMsg::SetDataDictionary(nullptr, 0)), 0);
  Start(config_);
  RyxMoxMsgInitForget();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 9; ++i) EXPECT_EQ(Decide(150), EA_ERR_PERMISSION_DENIED);  // PRICE unknown
  const std::string printed = testing::internal::GetCapturedStderr();
  const std::string line = "Can't find readable zok_fields.cf";
  int lines = 0;
  for (size_t at = printed.find(line); at != std::string::npos; at = printed.find(line, at + 1))
    ++lines;
  EXPECT_EQ(lines, 4) << printed;
  // The file appears: the next record reads it.
  WriteDictionary();
  EXPECT_EQ(Decide(150), EA_OK);
  EXPECT_EQ(Decide(100), EA_ERR_PERMISSION_DENIED);
}

}  // namespace
