// The bus session of the evm_ layer on the default daemon address: the bus
// client starts a local ryxd when none answers there.
#include <gtest/gtest.h>

#include "busclient/ryx_client.h"
#include "busclient/ryx_limits_int.h"
#include "busclient/tests/ryxd_process.h"
#include "mox/transport/MoxRyxEvm.h"

namespace {

TEST(EvmBusSession, TheGetterCreatesOneSessionOnTheDefaultDaemon) {
  _ryx_Limits l = *_ryx_GetLimits();
  l.retryPauseMs = 500;  // time for a started daemon to come up
  _ryx_SetLimits(&l);
  q3test::RyxdFirstOnPath();
  ASSERT_EQ(nullptr, moxSession);
  ryx_Session s = evm_GetRYXSession();
  ASSERT_NE(nullptr, s);
  EXPECT_NE(nullptr, moxSession);  // the empty handle bound to a new process session
  EXPECT_EQ(s, evm_GetRYXSession());
  EXPECT_LE(q3test::ChildDaemons().size(), 1u);
  EXPECT_EQ(0, ryx_Term(s));
  evm_SetRYXSession(nullptr);
  q3test::KillChildDaemons();
  delete moxSession;
  _ryx_SetLimits(nullptr);
}

}  // namespace
