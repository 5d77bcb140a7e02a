// A failed initialisation in a process of its own: with entitlement version
// 4 the user's own permission record arrives damaged while the entitlement
// library is being made, so the library is not made; Mox_Initialize answers
// 17, and so does every later call that initialises, subscriptions
// included, instead of going on with every decision allowed.
#include <gtest/gtest.h>

#include "classic_test_util.h"
#include "ea/ea_lib.h"
#include "mox/classic_api/mox_api.h"
#include "mox/classic_api/mox_api_int.h"
#include "mox/classic_api/mox_props.h"
#include "mox/classic_api/mox_subscribe.h"
#include "mox_v4_fixture.h"

namespace {

using classic_test::Capture;

void OnData(Sub_mox_node*, Mox_msg*) {}

TEST(MoxApiInitFailure, DamagedOwnRecordDuringCreation) {
  v4fixture::Process p;
  p.damagedOwnRecord = true;
  v4fixture::Start(&p);
  EXPECT_EQ(MOX_ERR_INITIALIZATION_FAILED, p.init);
  EXPECT_TRUE(mox_init_failed);
  EXPECT_EQ(nullptr, Ea_MyLibrary());
  for (int i = 0; i < 2; ++i) {
    Capture out;
    EXPECT_EQ(MOX_ERR_INITIALIZATION_FAILED, Mox_Initialize(0));
    Sub_mox_node* r = reinterpret_cast<Sub_mox_node*>(&r);
    EXPECT_EQ(MOX_ERR_INITIALIZATION_FAILED,
              Mox_Subscribe(&r, "EQ.IBM.N.P", nullptr, OnData, nullptr, 0));
    EXPECT_EQ(MOX_ERR_INITIALIZATION_FAILED, Mox_BatchWithProp(44, 10, 0));
    EXPECT_EQ(MOX_ERR_INITIALIZATION_FAILED, Mox_Batch(10, nullptr, nullptr));
    EXPECT_EQ("", out.Text());  // no second attempt
  }
  EXPECT_EQ(nullptr, mox_state.subscriptions.first);
  moxSession = nullptr;
}

}  // namespace
