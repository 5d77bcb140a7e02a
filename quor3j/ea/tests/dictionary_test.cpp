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

TEST(EaDictionary, ConditionOnAFieldNamedOnlyByTheDictionaryAlongCfilePath) {
  char config[] = "/tmp/q3eadictXXXXXX";
  char work[] = "/tmp/q3eaworkXXXXXX";
  ASSERT_NE(mkdtemp(config), nullptr);
  ASSERT_NE(mkdtemp(work), nullptr);
  const std::string file = std::string(config) + "/zok_fields.cf";
  std::ofstream(file) << "PRICE { CLASS_ID 13; DATA_TYPE 18; DATA_SIZE 4; }\n";
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(work), 0);
  setenv("cfile_path", (std::string("/nonexistent:") + config).c_str(), 1);

  _Ea_Lib_struct* lib = nullptr;
  ASSERT_EQ(_Ea_LibNew(&lib, nullptr, 1), EA_OK);
  lib->level = 0;
  Ea_Cache* cache = nullptr;
  ASSERT_EQ(Ea_CacheEntitlements(lib, &cache, "ann", EA_PROPERTY_ASYNC_CALLBACK, OnCache,
                                 EA_PROPERTY_EOA),
            EA_OK);
  const auto apply = [&](const char* name, std::vector<earec::Entry> entries) {
    earec::Perm p;
    p.entries = std::move(entries);
    const std::string payload = earec::PermRecord(p);
    for (_Ea_Record_struct* r = lib->records; r != nullptr; r = r->lib_next)
      if (std::string(name) == r->name)
        _Ea_Record_Apply(r, payload.data(), static_cast<uint32_t>(payload.size()));
  };
  apply("ann", {{0, "subscribe", "MOX", "CB.*", "PRICE>100"}});
  apply("+", {});
  const struct {
    uint32_t price;
    Ea_Errorcode_enum want;
  } cases[] = {{150, EA_OK}, {100, EA_ERR_PERMISSION_DENIED}, {50, EA_ERR_PERMISSION_DENIED}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.price);
    const std::string record = KFormRecord(13, k.price);
    EXPECT_EQ(Ea_IsEntitled(cache, "subscribe", "MOX", "CB.X", EA_PROPERTY_MSG_TYPE, intptr_t(5),
                            EA_PROPERTY_MSG_PTR, record.data(), EA_PROPERTY_EOA),
              k.want);
  }

  Ea_CacheEntitlementsDestroy(&cache, 0);
  _Ea_LibFree(&lib);
  unsetenv("cfile_path");
  EXPECT_EQ(chdir(here), 0);
  unlink(file.c_str());
  rmdir(config);
  rmdir(work);
}

// While none is loaded, the dictionary is tried again for each record that
// needs it, so a "zok_fields.cf" that appears along cfile_path after a miss
// is read; the reader's missing-file line comes at the 1st, 2nd, 4th and 8th
// of nine misses only.
TEST(EaDictionary, TriedAgainWhileNoneIsLoaded) {
  char config[] = "/tmp/q3eadictXXXXXX";
  char work[] = "/tmp/q3eaworkXXXXXX";
  ASSERT_NE(mkdtemp(config), nullptr);
  ASSERT_NE(mkdtemp(work), nullptr);
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(work), 0);
  setenv("cfile_path", config, 1);
  ASSERT_EQ(static_cast<int>(MoxMsg::SetDataDictionary(nullptr, 0)), 0);  // none loaded (whatever ran before)

  _Ea_Lib_struct* lib = nullptr;
  ASSERT_EQ(_Ea_LibNew(&lib, nullptr, 1), EA_OK);
  lib->level = 0;
  Ea_Cache* cache = nullptr;
  ASSERT_EQ(Ea_CacheEntitlements(lib, &cache, "ann", EA_PROPERTY_ASYNC_CALLBACK, OnCache,
                                 EA_PROPERTY_EOA),
            EA_OK);
  for (_Ea_Record_struct* r = lib->records; r != nullptr; r = r->lib_next) {
    earec::Perm p;
    if (std::string(r->name) == "ann") p.entries = {{0, "subscribe", "MOX", "CB.*", "PRICE>100"}};
    const std::string payload = earec::PermRecord(p);
    _Ea_Record_Apply(r, payload.data(), static_cast<uint32_t>(payload.size()));
  }
  const std::string record = KFormRecord(13, 150);
  const auto decide = [&] {
    return Ea_IsEntitled(cache, "subscribe", "MOX", "CB.X", EA_PROPERTY_MSG_TYPE, intptr_t(5),
                         EA_PROPERTY_MSG_PTR, record.data(), EA_PROPERTY_EOA);
  };
  RyxMoxMsgInitForget();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 9; ++i) EXPECT_EQ(decide(), EA_ERR_PERMISSION_DENIED);  // PRICE unknown
  const std::string printed = testing::internal::GetCapturedStderr();
  int lines = 0;
  for (size_t at = printed.find("Can't find readable zok_fields.cf"); at != std::string::npos;
       at = printed.find("Can't find readable zok_fields.cf", at + 1))
    ++lines;
  EXPECT_EQ(lines, 4) << printed;

  // The file appears: the next record reads it.
  const std::string file = std::string(config) + "/zok_fields.cf";
  std::ofstream(file) << "PRICE { CLASS_ID 13; DATA_TYPE 18; DATA_SIZE 4; }\n";
  EXPECT_EQ(decide(), EA_OK);

  Ea_CacheEntitlementsDestroy(&cache, 0);
  _Ea_LibFree(&lib);
  unsetenv("cfile_path");
  EXPECT_EQ(chdir(here), 0);
  unlink(file.c_str());
  rmdir(config);
  rmdir(work);
}

}  // namespace
