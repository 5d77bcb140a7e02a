// The receive path and the sending machinery of the Fenl engine, case by
// case, in the simulation.
#include <gtest/gtest.h>

#include "fenl_sim.h"

using namespace fenl_sim;

namespace {

TEST(Smoke, TwoEnginesExchangeAMessage) {
  Sim sim;
  FenlConfig c;
  FenlConfig2 d;
  Sim::defaults(c, d);
  d.useClockPeriod = 0;
  int a = sim.add(c, d);
  int b = sim.add(c, d);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(sim.sendMsg(a, 7, 3));
  sim.run(10);
  ASSERT_FALSE(sim.se(b).delivered.empty());
}

}  // namespace
