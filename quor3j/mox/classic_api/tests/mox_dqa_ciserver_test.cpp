// The monitor watch end to end through ciserver, in a process of its own:
// initialisation with data quality on subscribes to the monitor ("TARN") on
// every host, that is on the heartbeat subject with the host part left out.
// This process publishes the monitor's heartbeats from its own (named)
// host, so they reach the watch only because the server hands the subject
// channel of a named host to the subscriber of the channel with the host
// field all ones. Periods run at 10 ms a second.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "classic_test_util.h"
#include "mox/classic_api/mox_api.h"
#include "mox/classic_api/mox_dqa.h"
#include "mox/classic_api/mox_dqa_int.h"
#include "mox/classic_api/mox_props.h"
#include "mox/classic_api/mox_subscribe.h"
#include "mox/direct/MoxChannels.h"
#include "mox/forms/mox_forms.h"
#include "mox/session/MoxSession.h"
#include "moxcom_kit.h"
#include "ciserver_kit.h"
#include "mox_cycle.h"
#include "processes.h"

namespace {

using classic_test::Capture;

struct World : classic_test::CiServerKit {
  MoxSession session;
  std::unique_ptr<classic_test::TempPath> path;
};
World* w = nullptr;

class Setup : public ::testing::Environment {
 public:
  void SetUp() override {
    w = new World();
    ASSERT_NO_FATAL_FAILURE(w->StartCiServer("/tmp/q3_classic_api_dqa_tokens_", "7 quor\n9 msa\n",
                                             {"ciserver", "-port", "0"}));
    chan_InitSession(&w->session);
    dqa_ms_per_second = 10;
    w->path = std::make_unique<classic_test::TempPath>();
    w->path->Write("mox_api.cf", "ENTITLEMENTS_VERSION 3;\n");
    ASSERT_EQ(0, formclass_create_classes_from_file(
                     (std::string(Q3_CLASSIC_SOURCE_DIR) +
                      "/quor3j/mox/legacy/tests/fixtures/legacy_classes.cf")
                         .c_str()));
    Capture out;
    ASSERT_EQ(MOX_OK, Mox_Initialize(MOX_PROP_ENTL_BYPASS, 1, 0));
  }
  void TearDown() override {
    w->path.reset();
    w->StopCiServer();
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Setup);

bool RunUntil(const std::function<bool()>& pred) {
  return classic_test::RunUntil(pred, [] {
    chan_FlushOutQueue(false);
    classic_test::BoundedCycle(w->session, 5);
  });
}

std::vector<int> statuses;
void OnStatus(int status) { statuses.push_back(status); }
std::vector<int> recStatuses;
void OnData(Sub_mox_node*, Mox_msg* m) { recStatuses.push_back(m->recStatus); }

TEST(DqaCiServer, SilentMonitorOnANamedHostMarksDataSuspectAndItsReturnActive) {
  // A legacy subscription to be marked.
  Sub_mox_node* sub = nullptr;
  {
    Capture out;
    Capture err(&MoxPrint::err);
    ASSERT_EQ(MOX_OK, Mox_Subscribe(&sub, "EQ.ABC.N.P", formclass_get_handle_by_name("QUOTE"), OnData, nullptr, 0));
  }
  ASSERT_EQ(0, DQA_RegisterMonitorStatusCb(OnStatus));
  DQA_Session* monitor = nullptr;
  ASSERT_EQ(0, DQA_SessionCreate(&monitor, "TARN", "", 1));
  const std::string host(reinterpret_cast<const char*>(monitor->payload) + 46);
  ASSERT_FALSE(host.empty());
  ASSERT_EQ("DQA.HB.TARN." + host.substr(0, 7), std::string(monitor->subject));

  ASSERT_EQ(0, DQA_SendHeartbeat(monitor));
  ASSERT_TRUE(RunUntil([] { return tarn_alive == 1; }));
  EXPECT_EQ(1, Tarn_timeout);
  EXPECT_TRUE(statuses.empty());  // the first heartbeat only arms the timer
  // Silence for hbcount × interval: suspect.
  ASSERT_TRUE(RunUntil([] { return !statuses.empty(); }));
  EXPECT_EQ(std::vector<int>{67}, statuses);
  EXPECT_EQ(0, tarn_alive);
  EXPECT_EQ(std::vector<int>{67}, recStatuses);
  // The next heartbeat: active again.
  ASSERT_EQ(0, DQA_SendHeartbeat(monitor));
  ASSERT_TRUE(RunUntil([] { return statuses.size() >= 2; }));
  EXPECT_EQ((std::vector<int>{67, 68}), statuses);
  EXPECT_EQ(1, tarn_alive);

  // The monitor timer runs for the life of the process: slowed right down.
  Tarn_timeout = 1000;
  Tarn_hbcount = 1000;
  EXPECT_EQ(0, DQA_SessionDestroy(&monitor));
  EXPECT_EQ(MOX_OK, Mox_UnSubscribe(sub));
}

}  // namespace
