// Publications under the classic access lists (entitlement version 2) in a
// process of their own: the domain is checked at create, the subject at
// every publish. No channel server runs: a publish that passes the checks
// ends in the legacy publish's own code.
#include <gtest/gtest.h>

#include <string>

#include "classic_test_util.h"
#include "mox/classic_api/mox_api.h"
#include "mox/classic_api/mox_api_int.h"
#include "mox/classic_api/mox_publish.h"
#include "mox/forms/mox_forms.h"
#include "mox/legacy/legacy_subject_int.h"

namespace {

using classic_test::Capture;
using classic_test::ReadFile;
using classic_test::TempPath;

TempPath* g_tmp = nullptr;

class Setup : public ::testing::Environment {
 public:
  void SetUp() override {
    g_tmp = new TempPath();
    g_tmp->Write("mox_api.cf", "ENTITLEMENTS_VERSION 2;\nDISABLE_DQA 1;\n");
    g_tmp->Write("Entitle.cf", ReadFile(std::string(Q3_CLASSIC_API_SOURCE_DIR) +
                                        "/tests/fixtures/publish/Entitle.cf"));
    g_tmp->Write("classes.cf", ReadFile(std::string(Q3_CLASSIC_SOURCE_DIR) +
                                        "/quor3j/mox/legacy/tests/fixtures/legacy_classes.cf"));
    ASSERT_EQ(0, formclass_create_classes_from_file(g_tmp->Path("classes.cf").c_str()));
    Capture out;
    ASSERT_EQ(MOX_OK, Mox_Initialize(0));
  }
  void TearDown() override {
    _mox_Shutdown();
    delete g_tmp;
    g_tmp = nullptr;
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Setup);

// Past the checks the legacy publish answers: 0, or its own code when no
// channel server answers.
bool PassedTheChecks(Mox_Errors rc) {
  return rc == MOX_OK || static_cast<int>(rc) == QUOR_ERROR_CHAN_INIT_FAILED;
}

TEST(MoxPublishVersion2, DomainAtCreateSubjectAtPublish) {
  Pub_mox_node* r = nullptr;
  {
    Capture out;
    EXPECT_EQ(MOX_ERR_PERMISSION_DENIED,
              Mox_PublishCreate(&r, "PB.X.N.P", MOX_DATA_FORMAT_BUFFER, nullptr, 2, "DESK", 0));
    EXPECT_EQ("Mox_PublishCreate: Read permission on domain DESK denied\n", out.Text());
  }
  EXPECT_EQ(nullptr, r);
  EXPECT_EQ(nullptr, mox_state.publications.first);

  // The subject is not asked about at create.
  Pub_mox_node* refused = nullptr;
  ASSERT_EQ(MOX_OK, Mox_PublishCreate(&refused, "NO.X.N.P", MOX_DATA_FORMAT_BUFFER, nullptr, 0));
  Pub_mox_node* granted = nullptr;
  ASSERT_EQ(MOX_OK, Mox_PublishCreate(&granted, "PB.X.N.P", MOX_DATA_FORMAT_BUFFER, nullptr, 0));
  const char bytes[4] = {1, 2, 3, 4};
  {
    Capture out;
    Capture err(&MoxPrint::err);
    EXPECT_EQ(MOX_ERR_PERMISSION_DENIED, Mox_Publish(refused, "NO.X.N.P", bytes, 4, 0));
    EXPECT_PRED1(PassedTheChecks, Mox_Publish(granted, "PB.X.N.P", bytes, 4, 0));
  }
  // A refused publish keeps the publication; the bypass skips the lists.
  EXPECT_TRUE(mox_pub_live(refused));
  {
    Capture out;
    Capture err(&MoxPrint::err);
    Pub_mox_node* bypass = nullptr;
    ASSERT_EQ(MOX_OK, Mox_PublishCreate(&bypass, "NO.X.N.P", MOX_DATA_FORMAT_BUFFER, nullptr, 2,
                                        "DESK", 48, 1, 0));
    EXPECT_PRED1(PassedTheChecks, Mox_Publish(bypass, "NO.X.N.P", bytes, 4, 0));
    EXPECT_EQ(MOX_OK, Mox_PublishDestroy(bypass));
  }
  EXPECT_EQ(MOX_OK, Mox_PublishDestroy(refused));
  EXPECT_EQ(MOX_OK, Mox_PublishDestroy(granted));
}

}  // namespace
