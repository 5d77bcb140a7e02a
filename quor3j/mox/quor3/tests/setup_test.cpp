// The one-time set-up of a caching table when the cache cannot be
// activated: the subscription is refused and the next one sets up anew.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "mox/MoxCfile.h"
#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/quor3/tests/fake_transport.h"
#include "mox/session/MoxSession.h"
#include "msg/MoxDataDict.h"
#include "msg/cache/MoxCache.h"

namespace {

void NoCallback(MoxQuor3SubHandle*, MoxQuor3SubUpdate*) {}

// A records file with one record per CLASS_ID given.
void WriteRecords(const std::string& path, std::initializer_list<const char*> classIds) {
  MoxCfile file;
  int n = 0;
  for (const char* id : classIds) {
    MoxCfileToken* t = file.AddChild(("R" + std::to_string(n++)).c_str(), nullptr);
    t->AddChild("CLASS_ID", id);
    t->AddChild("FIELDS", nullptr)->AddChild(nullptr, nullptr)->AddChild("FIELD_CLASS_NAME", "BID");
  }
  ASSERT_TRUE(file.WriteFile(path.c_str()));
}

TEST(SetUp, AFailedCacheActivationRefusesAndTheNextSubscribeRetries) {
  static MoxMsg_dict dict[6] = {};
  dict[5] = {"BID", 8, 10, 0, 4};
  ASSERT_EQ(MoxMsg::SetDataDictionary(dict, 5), 0);
  char dir[] = "/tmp/q3_quor3_setupXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string records = std::string(dir) + "/zok_records.cf";
  setenv("cfile_path", dir, 1);
  WriteRecords(records, {"5", "5"});  // a CLASS_ID defined twice

  MoxSession session;
  quor3test::FakeTransport transport;
  {
    // A table that keeps no images never reads the records file.
    MoxServiceTable plain(0, &session);
    plain.SetProperty(MOX_PROPERTY_DQA_CHANNEL, 0, 0);  // no transport to listen on
    MoxQuor3SubHandle* h = nullptr;
    EXPECT_EQ(plain.Subscribe(&h, "S.A", NoCallback, nullptr, 0).code, 0);
  }
  {
    MoxServiceTable table(1, &session);
    table.ActivateSubscriber(&transport, nullptr);
    MoxQuor3SubHandle* h = nullptr;
    EXPECT_EQ(table.Subscribe(&h, "S.A", NoCallback, nullptr, 0).code, 5);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(table.impl->cache, nullptr) << "taken down again";
    EXPECT_EQ(table.impl->log, nullptr);
    EXPECT_EQ(table.impl->entitlements, nullptr);
    EXPECT_TRUE(transport.Listening().empty());

    WriteRecords(records, {"5"});
    EXPECT_EQ(table.Subscribe(&h, "S.A", NoCallback, nullptr, 0).code, 0);
    ASSERT_NE(table.impl->cache, nullptr);
    EXPECT_NE(table.impl->entitlements, nullptr);
    EXPECT_NE(h, nullptr);
  }
  unsetenv("cfile_path");
  std::remove(records.c_str());
  rmdir(dir);
}

}  // namespace
