// Publications with the disabled "V5" entitlement client in a process of
// their own ("USE_NEW_ENTITLEMENTS"): without an access-list object every
// create is refused for its domain, and a publish past the bypass is
// refused by the disabled client with its line.
#include <gtest/gtest.h>

#include "classic_test_util.h"
#include "mox/classic_api/mox_api.h"
#include "mox/classic_api/mox_api_int.h"
#include "mox/classic_api/mox_props.h"
#include "mox/classic_api/mox_publish.h"

namespace {

using classic_test::Capture;
using classic_test::TempPath;

TEST(MoxPublishV5, EveryPublicationIsRefused) {
  TempPath tmp;
  tmp.Write("mox_api.cf", "USE_NEW_ENTITLEMENTS TRUE;\nDISABLE_DQA 1;\n");
  {
    Capture out;
    Capture err(&MoxPrint::err);
    ASSERT_EQ(MOX_OK, Mox_Initialize(0));
  }
  Pub_mox_node* r = nullptr;
  {
    Capture out;
    EXPECT_EQ(MOX_ERR_PERMISSION_DENIED,
              Mox_PublishCreate(&r, "EQ.IBM.N.P", MOX_DATA_FORMAT_BUFFER, nullptr, 0));
    EXPECT_EQ("Mox_PublishCreate: Read permission on domain GROUP_LAN denied\n", out.Text());
  }
  EXPECT_EQ(nullptr, r);
  ASSERT_EQ(MOX_OK, Mox_PublishCreate(&r, "EQ.IBM.N.P", MOX_DATA_FORMAT_BUFFER, nullptr, 48, 1, 0));
  {
    Capture out;
    ASSERT_EQ(MOX_OK, Mox_SetProp(r, 48, 0));
  }
  {
    Capture err(&MoxPrint::err);
    EXPECT_EQ(MOX_ERR_PERMISSION_DENIED, Mox_Publish(r, "EQ.IBM.N.P", "abc", 3, 0));
    EXPECT_EQ("\nENTL V5 client support has been disabled (2)\n\n", err.Text());
  }
  EXPECT_EQ(MOX_OK, Mox_PublishDestroy(r));
  Capture err(&MoxPrint::err);
  _mox_Shutdown();
}

}  // namespace
