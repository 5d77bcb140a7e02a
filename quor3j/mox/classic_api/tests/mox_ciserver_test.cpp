// End to end in a process of its own: entitlement version 4 over a ryxd of
// the test's, and the legacy protocol through ciserver, where the test
// plays the legacy server: Mox_Subscribe sends its request, the test
// publishes images and updates on the subject's data channel, and the data
// callback receives them as Mox_msg records; a revoke published on the bus
// while subscribed makes the next update take the refused road, which
// cancels the subscription on the server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "classic_test_util.h"
#include "ea/ea_lib.h"
#include "mox/classic_api/mox_api.h"
#include "mox/classic_api/mox_api_int.h"
#include "mox/classic_api/mox_dqa.h"
#include "mox/classic_api/mox_dqa_int.h"
#include "mox/classic_api/mox_props.h"
#include "mox/classic_api/mox_subscribe.h"
#include "mox/direct/MoxChannels.h"
#include "mox/legacy/legacy_engine_int.h"
#include "mox/legacy/legacy_kform_int.h"
#include "mox/legacy/legacy_notify_int.h"
#include "mox/legacy/legacy_subject_int.h"
#include "moxcom_kit.h"
#include "mox_v4_fixture.h"
#include "processes.h"
#include "ciserver_kit.h"
#include "mox_cycle.h"

namespace {

using classic_test::Capture;
using earec::Entry;
using namespace v4fixture;

typedef std::vector<unsigned char> Bytes;

struct World : classic_test::CiServerKit {
  Process p;
  std::unique_ptr<MoxChannels> server;  // the test's side: publishes data
};
World* w = nullptr;

class Setup : public ::testing::Environment {
 public:
  void SetUp() override {
    w = new World();
    // zub: the legacy publish channel
    ASSERT_NO_FATAL_FAILURE(w->StartCiServer("/tmp/q3_classic_api_tokens_", "7 quor\n9 zub\n",
                                             {"ciserver", "-port", "0"}));
    chan_InitSession(&w->p.session);
    Start(&w->p);
    quorHostId = 0x0100007Fu;
    w->server = std::make_unique<MoxChannels>(&w->p.session);
    const std::string address = ":" + std::to_string(w->port);
    ASSERT_EQ(0, w->server->ConnectClient(const_cast<char*>(address.c_str())));
  }
  void TearDown() override {
    // The engine may have taken the test's connection as its default one.
    quor_ResetEngineForTest();
    QUOR_SetDefaultChannel(nullptr);
    w->server.reset();
    _mox_Shutdown();
    moxSession = nullptr;
    w->StopCiServer();
    delete w;
    w = nullptr;
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Setup);

struct Got {
  int msgType, status, action;
  std::string text, className, subject;
  int32_t last;
};
std::vector<Got> got;
std::vector<int> errors;

void OnData(Sub_mox_node*, Mox_msg* m) {
  Got x{m->msgType, m->recStatus,
        m->action,  m->statusText ? m->statusText : "",
        "",         m->subject ? m->subject : "",
        -1};
  if (m->classNameOrLength != 0) x.className = reinterpret_cast<const char*>(m->classNameOrLength);
  if (x.className == "QUOTE" && m->data != nullptr) {
    Form_field_id path;
    if (formclass_get_field_id(formclass_get_handle_by_name("QUOTE"), "LAST", &path) == 0)
      memcpy(&x.last, form_field_get_data(static_cast<Form*>(m->data), &path), 4);
  }
  got.push_back(x);
}

void OnError(Sub_mox_node*, int code) { errors.push_back(code); }

bool RunUntil(const std::function<bool()>& pred) {
  return classic_test::RunUntil(pred, [] {
    if (sub_side != nullptr) sub_side->Flush(false);
    w->server->Flush(false);
    classic_test::BoundedCycle(w->p.session);
  });
}

// A data packet of the legacy protocol for subject carrying record.
Bytes DataPacket(const char* subject, const Bytes& record, unsigned indicator) {
  unsigned char packed[256];
  uint16_t length = 0;
  pack_quor_subject(subject, packed, &length);
  const unsigned area = (length + 3u) & ~3u;
  Bytes p = {1,
             1,
             0,
             0,
             0x5A,
             0x87,
             static_cast<unsigned char>(area >> 8),
             static_cast<unsigned char>(area)};
  p.insert(p.end(), packed, packed + length);
  p.resize(8 + area, 0);
  const Bytes body = {1, 1, 0, 0, 0, 0, 10, 2, static_cast<unsigned char>(indicator), 0, 0, 0};
  p.insert(p.end(), body.begin(), body.end());
  p.insert(p.end(), record.begin(), record.end());
  return p;
}

void Broadcast(const char* subject, const Bytes& record, unsigned indicator) {
  Subj_node* node = quor_find_subject(subject);
  ASSERT_NE(nullptr, node);
  char buf[128];
  ChannelValue* data = reinterpret_cast<ChannelValue*>(buf);
  quor_chan_from_address(data, 0x14800000u | node->hash);
  Bytes packet = DataPacket(subject, record, indicator);
  ASSERT_EQ(0,
            w->server->Publish(data, packet.data(), static_cast<unsigned>(packet.size()), nullptr));
  w->server->Flush(true);
}

TEST(MoxCiServer, GrantedDeliveriesThenARevokeWhileSubscribed) {
  ASSERT_EQ(MOX_OK, w->p.init);
  FC_STRUCT* quote = formclass_get_handle_by_name("QUOTE");
  Sub_mox_node* r = nullptr;
  {
    Capture err(&MoxPrint::err);
    ASSERT_EQ(MOX_OK, Mox_Subscribe(&r, "RV.IBM.N.P", quote, OnData, nullptr, 6, OnError, 0));
  }
  ASSERT_TRUE(mox_sub_live(r));
  ASSERT_NE(nullptr, r->underlying);
  ASSERT_NE(nullptr, quor_find_subject("RV.IBM.N.P"));

  // The data channel is open on the server once the request went out; an
  // image and updates published there reach the callback.
  Broadcast("RV.IBM.N.P", Record(0, kQuote, 0, kLast, 41), 2);
  ASSERT_TRUE(RunUntil([] { return got.size() == 1; }));
  Broadcast("RV.IBM.N.P", Record(1, kQuote, 0, kLast, 42), 1);
  ASSERT_TRUE(RunUntil([] { return got.size() == 2; }));
  Broadcast("RV.IBM.N.P", Record(1, kQuote, 67, kLast, 43), 1);
  ASSERT_TRUE(RunUntil([] { return got.size() == 3; }));
  EXPECT_EQ("RV.IBM.N.P", got[0].subject);
  EXPECT_EQ("QUOTE", got[0].className);
  EXPECT_EQ(41, got[0].last);
  EXPECT_EQ(0, got[0].msgType);
  EXPECT_EQ(1, got[1].msgType);
  EXPECT_EQ(42, got[1].last);
  EXPECT_EQ("OK", got[1].text);
  EXPECT_EQ(67, got[2].status);
  EXPECT_EQ("DQA_SUSPECT", got[2].text);
  EXPECT_EQ(2, got[2].action);
  got.clear();

  // A revoke on the bus while subscribed.
  std::vector<Entry> revoked = Grants();
  revoked.push_back({1, "subscribe", "MOX", "RV.*", ""});
  Publish(&w->p, PermSubject("ann"), earec::PermRecord(P(revoked)),
          [] { return Decision("RV.Q") == EA_ERR_PERMISSION_DENIED; });
  // A periodic snapshot status still passes; the next data update does not.
  Broadcast("RV.IBM.N.P", Record(1, kQuote, 64, kLast, 44), 1);
  ASSERT_TRUE(RunUntil([] { return got.size() == 1; }));
  EXPECT_EQ(64, got[0].status);
  EXPECT_EQ(44, got[0].last);
  Broadcast("RV.IBM.N.P", Record(1, kQuote, 0, kLast, 45), 1);
  ASSERT_TRUE(RunUntil([] { return got.size() == 2; }));
  EXPECT_EQ("CONTROL", got[1].className);
  EXPECT_EQ(9, got[1].msgType);
  EXPECT_EQ(20, got[1].status);
  EXPECT_EQ("ENTITLEMENT_DENIED", got[1].text);
  EXPECT_EQ(1, got[1].action);
  EXPECT_EQ(nullptr, r->underlying);
  EXPECT_EQ(MOX_SUB_CANCELLED, r->state);
  EXPECT_TRUE(errors.empty());
  // Cancelled: the engine forgot the subject; the record stays until
  // Mox_UnSubscribe.
  EXPECT_EQ(nullptr, quor_find_subject("RV.IBM.N.P"));
  Capture out;
  EXPECT_EQ(MOX_OK, Mox_UnSubscribe(r));
  EXPECT_EQ("", out.Text());
  Publish(&w->p, PermSubject("ann"), earec::PermRecord(P(Grants())),
          [] { return Decision("RV.Q") == EA_OK; });
}

void OnNotify(Notify_node*, QuorNotifyResult*) {}

TEST(MoxCiServer, NotificationRequestAndItsProperties) {
  Notify_node* req = nullptr;
  ASSERT_EQ(0, Mox_NotifyCreate(&req, "EQ.IBM", 1, OnNotify, nullptr, 1, 1, 32, 3, 59,
                                w->server.get(), 0));
  ASSERT_NE(nullptr, req);
  // Handle properties of a notification request go to the legacy protocol.
  intptr_t v = -1;
  EXPECT_EQ(MOX_OK, Mox_GetProp(req, 10, &v));
  EXPECT_EQ(0, v);
  EXPECT_EQ(MOX_OK, Mox_SetProp(req, 13, 9));
  EXPECT_EQ(MOX_OK, Mox_GetProp(req, 13, &v));
  EXPECT_EQ(9, v);
  EXPECT_EQ(0, Mox_NotifyDestroy(req));
  EXPECT_EQ(MOX_ERR_BAD_HANDLE, Mox_GetProp(req, 10, &v));
}

std::vector<int> monitorStatuses;

// Data-quality alerts and the silent monitor reach a subscription of the
// legacy engine as status messages of the record-level layer.
TEST(MoxCiServer, DataQualityStatusesReachLegacySubscriptions) {
  ASSERT_EQ(MOX_OK, w->p.init);
  Sub_mox_node* r = nullptr;
  {
    Capture err(&MoxPrint::err);
    ASSERT_EQ(MOX_OK, Mox_Subscribe(&r, "RV.DQA.N.P", formclass_get_handle_by_name("QUOTE"),
                                    OnData, nullptr, 6, OnError, 0));
  }
  got.clear();
  // Alerts: 14 (and 69) are ignored, others reach the matching subjects.
  const struct {
    const char* subject;
    int status;
    size_t deliveries;
  } table[] = {{"RV.DQA.N.P", 14, 0}, {"RV.DQA.N.P", 69, 0}, {"RV.OTHER.N.P", 5, 0},
               {"RV.DQA.N.P", 5, 1},  {"RV...", 12, 1}};
  for (const auto& row : table) {
    got.clear();
    unsigned char payload[DQA_ALERT_HEADER + DQA_ALERT_SUBJECT_MAX + 1] = {0x03, 0xE1, 0, 2, 0,
                                                                           0};
    payload[5] = static_cast<unsigned char>(row.status);
    std::strcpy(reinterpret_cast<char*>(payload + DQA_ALERT_HEADER), row.subject);
    DQAMsg alert = {0, nullptr, nullptr, nullptr, payload};
    dqa_alert_callback(&alert);
    RunUntil([&] { return got.size() >= row.deliveries; });
    ASSERT_EQ(row.deliveries, got.size()) << row.subject << " " << row.status;
    if (row.deliveries == 0) continue;
    EXPECT_EQ("RV.DQA.N.P", got[0].subject);
    EXPECT_EQ(row.status, got[0].status);
  }
  // The monitor, with periods of milliseconds: silent for hbcount ×
  // interval, every legacy subscription gets 67 and so does the callback;
  // its next heartbeat gives 68.
  dqa_ms_per_second = 1;
  Tarn_hbcount = 2;
  DQA_RegisterMonitorStatusCb([](int status) { monitorStatuses.push_back(status); });
  unsigned char hb[DQA_HB_HEADER + DQA_HB_TEXT_MAX + 1] = {0x03, 0xE1, 0, 2, 0, 1, 'T', 'A', 'R',
                                                           'N'};
  DQAMsg beat = {1, nullptr, nullptr, nullptr, hb};
  got.clear();
  receive_tarn_hb(&beat);
  ASSERT_TRUE(RunUntil([] { return !monitorStatuses.empty(); }));
  EXPECT_EQ(std::vector<int>{67}, monitorStatuses);
  ASSERT_TRUE(RunUntil([] { return !got.empty(); }));
  EXPECT_EQ("RV.DQA.N.P", got[0].subject);
  EXPECT_EQ(67, got[0].status);
  EXPECT_EQ("DQA_SUSPECT", got[0].text);
  receive_tarn_hb(&beat);
  EXPECT_EQ((std::vector<int>{67, 68}), monitorStatuses);
  // The monitor timer lives on: slowed right down.
  Tarn_timeout = 1000;
  Tarn_hbcount = 1000;
  dqa_ms_per_second = 1000;
  DQA_RegisterMonitorStatusCb(nullptr);
  Capture err(&MoxPrint::err);
  EXPECT_EQ(MOX_OK, Mox_UnSubscribe(r));
}

}  // namespace
