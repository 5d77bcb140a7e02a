// Initialisation with entitlement version 2, in a process of its own: the
// user from the system and the group from TRADER_GROUP ("+" when unset)
// make the access-list object from "Entitle.cf"; the entitlement library's
// failure to start is ignored; _mox_Shutdown releases the user name.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "classic_test_util.h"
#include "ea/ea_lib.h"
#include "mox/MoxSystem.h"
#include "mox/classic_api/mox_api.h"
#include "mox/classic_api/mox_api_int.h"

namespace {

using classic_test::Capture;
using classic_test::TempPath;

TEST(MoxApiVersion2, AccessListsForUserAndGroup) {
  TempPath tmp;
  tmp.Write("mox_api.cf", "ENTITLEMENTS_VERSION 2;\nDISABLE_DQA 1;\n");
  tmp.Fixture("basic/Entitle.cf");
  unsetenv("TRADER_GROUP");
  {
    Capture out;
    EXPECT_EQ(Mox_Initialize(0), MOX_OK);
    EXPECT_EQ(out.Text(), "Mox_Initialize: >>> ENTITLEMENTS VERSION 2 <<<\n");
  }
  EXPECT_EQ(mox_init_state, 2);
  EXPECT_NE(entitle_id, nullptr);
  char name[512] = "";
  const char* login = _moxGetUserName(name, sizeof name);
  const std::string expected = (login != nullptr && login[0] != '\0') ? login : "+";
  ASSERT_NE(User, nullptr);
  EXPECT_EQ(std::string(User), expected);
  ASSERT_NE(Group, nullptr);
  EXPECT_STREQ(Group, "+");
  _mox_Shutdown();
  EXPECT_EQ(User, nullptr);
  EXPECT_EQ(mox_init_state, 2);
}

}  // namespace
