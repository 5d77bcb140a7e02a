// A failed initialisation, in a process of its own: with entitlement
// version 4 and no bus session for the entitlement library, the first
// Mox_Initialize answers 17 and so does every later one, so nothing goes on
// without entitlement decisions.
#include <gtest/gtest.h>

#include <string>

#include "classic_test_util.h"
#include "ea/ea_lib.h"
#include "mox/classic_api/mox_api.h"
#include "mox/classic_api/mox_api_int.h"
#include "mox/legacy/legacy_engine.h"

namespace {

using classic_test::Capture;
using classic_test::TempPath;

TEST(MoxApiInitFailure, RememberedForEveryLaterCall) {
  TempPath tmp;  // no mox_api.cf: version 4 by default
  ASSERT_EQ(_Ea_Entitlements_version, 4);
  {
    Capture out;
    EXPECT_EQ(Mox_Initialize(0), MOX_ERR_INITIALIZATION_FAILED);
    EXPECT_EQ(out.Text(), "Mox_Initialize: >>> ENTITLEMENTS VERSION 4 <<<\n");
  }
  EXPECT_EQ(mox_init_state, 1);
  EXPECT_TRUE(mox_init_failed);
  EXPECT_EQ(User, nullptr);
  for (int i = 0; i < 2; ++i) {
    Capture out;
    EXPECT_EQ(Mox_Initialize(0), MOX_ERR_INITIALIZATION_FAILED);
    EXPECT_EQ(Mox_Initialize(38, 1, 0), MOX_ERR_INITIALIZATION_FAILED);
    // A call that initialises gets the same answer and does nothing.
    EXPECT_EQ(Mox_Batch(10, nullptr, nullptr), MOX_ERR_INITIALIZATION_FAILED);
    EXPECT_EQ(Batching, 0);
    EXPECT_EQ(out.Text(), "");  // no second attempt
  }
  EXPECT_EQ(mox_entl_failure_callback_mode, 2);
}

}  // namespace
