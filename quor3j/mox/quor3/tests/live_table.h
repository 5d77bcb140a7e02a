// Test helper: the peers of a live service table. ryxd and quor3d run on
// free ports, a bus session to ryxd lives on the test's own event session,
// whose loop runs in short cycles, and every wait has a limit.
#ifndef QUOR3J_MOX_QUOR3_TESTS_LIVE_TABLE_H
#define QUOR3J_MOX_QUOR3_TESTS_LIVE_TABLE_H

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "busclient/ryx_client.h"
#include "busclient/tests/ryxd_process.h"
#include "mox/quor3/MoxQuor3.h"
#include "mox/session/MoxSession.h"
#include "mox/transport/MoxRyxEvm.h"
#include "processes.h"

namespace quor3test {

class LiveTableTest : public ::testing::Test {
 protected:
  // ryxd, quor3d with these arguments and the bus session; call it from
  // SetUp under ASSERT_NO_FATAL_FAILURE.
  void StartPeers(const std::vector<std::string>& quor3dArgs) {
    ASSERT_TRUE(ryxd_.Start());
    quor3d_test::Daemon daemon;
    daemon.port = ryxd_.port();
    ASSERT_TRUE(service_.Start(daemon, quor3dArgs));
    ASSERT_EQ(ryx_InitCst(&bus_, &session_, "", "", ryxd_.daemonText().c_str()), 0);
    session_.AddTimer(&tick_, 5, Tick, this);
  }
  void TearDown() override {
    delete table_;
    table_ = nullptr;
    if (bus_) ryx_Term(bus_);
    if (tick_) session_.RemoveTimer(tick_);
  }
  // Keeps every loop cycle short.
  static void Tick(void* self, _MoxEventId*) {
    LiveTableTest* t = static_cast<LiveTableTest*>(self);
    t->session_.AddTimer(&t->tick_, 5, Tick, t);
  }
  bool RunUntil(const std::function<bool()>& done, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      session_.MainLoopCycle();
    }
    return true;
  }
  void Pump(int ms) { RunUntil([] { return false; }, ms); }
  // quor3d's log lines of one kind ("sub", "contrib", "list", ...).
  std::vector<std::string> Logged(const std::string& kind) {
    std::vector<std::string> out;
    for (const std::string& l : service_.Control("log"))
      if (l.find(" " + kind + " ") != std::string::npos) out.push_back(l);
    return out;
  }

  q3test::RyxdProcess ryxd_;
  quor3d_test::Service service_;
  MoxSession session_;
  _MoxEventId* tick_ = nullptr;
  ryx_Session bus_ = nullptr;
  MoxDummyEx* table_ = nullptr;
};

}  // namespace quor3test

#endif  // QUOR3J_MOX_QUOR3_TESTS_LIVE_TABLE_H
