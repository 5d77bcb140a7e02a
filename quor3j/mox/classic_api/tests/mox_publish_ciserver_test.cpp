// Publications end to end in a process of their own: entitlement version 4
// over a ryxd of the test's, and legacy publishes through ciserver to the
// test's own connection, which listens on the publish channel. The checking
// modes of publications are counted through the entitlement configuration
// record changing on the bus between publishes.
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
#include "mox/classic_api/mox_publish.h"
#include "mox/classic_api/mox_subscribe.h"
#include "mox/direct/MoxChannels.h"
#include "mox/forms/mox_forms.h"
#include "mox/legacy/legacy_engine_int.h"
#include "mox/legacy/legacy_kform_int.h"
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
  std::unique_ptr<MoxChannels> server;  // the test's side: reads publishes
  alignas(8) char zub[128] = {};
  ChannelValue* zubHandle = nullptr;
  std::vector<Bytes> packets;
};
World* w = nullptr;

void OnPacket(void* data, unsigned len, void*) {
  const unsigned char* b = static_cast<const unsigned char*>(data);
  w->packets.emplace_back(b, b + len);
}

class Setup : public ::testing::Environment {
 public:
  void SetUp() override {
    w = new World();
    ASSERT_NO_FATAL_FAILURE(w->StartCiServer("/tmp/q3_classic_api_pub_tokens_", "7 quor\n8 zub\n",
                                             {"ciserver", "-port", "0"}));
    chan_InitSession(&w->p.session);
    Start(&w->p);
    quorHostId = 0x0100007Fu;
    w->server = std::make_unique<MoxChannels>(&w->p.session);
    const std::string address = ":" + std::to_string(w->port);
    ASSERT_EQ(0, w->server->ConnectClient(const_cast<char*>(address.c_str())));
    ChannelValue* zub = chan_MakeChannel(const_cast<char*>("zub"), nullptr);
    ASSERT_NE(nullptr, zub);
    ASSERT_LE(cv_Size(zub), sizeof w->zub);
    std::memcpy(w->zub, zub, cv_Size(zub));
    ASSERT_EQ(0, w->server->Subscribe(reinterpret_cast<ChannelValue*>(w->zub), OnPacket, nullptr,
                                      &w->zubHandle));
    w->server->Flush(true);
  }
  void TearDown() override {
    quor_ResetEngineForTest();
    QUOR_SetDefaultChannel(nullptr);
    if (w->server && w->zubHandle != nullptr) w->server->Unsubscribe(w->zubHandle);
    w->server.reset();
    _mox_Shutdown();
    moxSession = nullptr;
    w->StopCiServer();
    delete w;
    w = nullptr;
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Setup);

bool RunUntil(const std::function<bool()>& pred) {
  return classic_test::RunUntil(pred, [] {
    if (pub_side != nullptr) pub_side->Flush(false);
    w->server->Flush(false);
    classic_test::BoundedCycle(w->p.session);
  });
}

int PublishDecision(const char* subject) {
  return Ea_IsEntitled(nullptr, "publish", "MOX", subject, EA_PROPERTY_EOA);
}

// "ann" may publish on PB.* besides the usual grants.
void GrantPublish() {
  std::vector<Entry> grants = Grants();
  grants.push_back({0, "publish", "MOX", "PB.*", ""});
  Publish(&w->p, PermSubject("ann"), earec::PermRecord(P(grants)),
          [] { return PublishDecision("PB.Q") == EA_OK; });
}

// Publishes the configuration record again: the entitlement data changed.
void ChangeEntitlementData() {
  unsigned copy = 0;
  ASSERT_NE(EA_OK, Ea_CurrentState(nullptr, &copy, EA_PROPERTY_EOA));
  Publish(&w->p, "USER.CONFIG.ENTL.SYS", earec::ConfigRecord(earec::Config()), [copy] {
    unsigned seen = copy;
    return Ea_CurrentState(nullptr, &seen, EA_PROPERTY_EOA) != EA_OK;
  });
}

Form* Quote(int32_t last) {
  FC_STRUCT* cls = formclass_get_handle_by_name("QUOTE");
  Form* f = form_create(cls);
  Form_field_id path;
  EXPECT_EQ(0, formclass_get_field_id(cls, "LAST", &path));
  form_field_set_data(f, &path, &last, 4);
  return f;
}

bool Contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(MoxPublishCiServer, LegacyPublishesReachTheOtherSide) {
  ASSERT_EQ(MOX_OK, w->p.init);
  GrantPublish();
  w->packets.clear();

  // BUFFER: 256 bytes fit "BUFFER_DATA"; 257 do not and send nothing.
  Pub_mox_node* buf = nullptr;
  ASSERT_EQ(MOX_OK, Mox_PublishCreate(&buf, "PB.BUF.N.P", MOX_DATA_FORMAT_BUFFER, nullptr, 0));
  Bytes data(257);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 1);
  ASSERT_EQ(MOX_OK, Mox_Publish(buf, "PB.BUF.N.P", data.data(), 256, 0));
  ASSERT_TRUE(RunUntil([] { return w->packets.size() == 1; }));
  EXPECT_EQ(MOX_ERR_BAD_ARGUMENT, Mox_Publish(buf, "PB.BUF.N.P", data.data(), 257, 0));
  const Bytes& p = w->packets[0];
  ASSERT_GE(p.size(), 14u + 256u);
  EXPECT_EQ(0x8E, p[0]);
  EXPECT_EQ(0x01, p[1]);
  EXPECT_EQ(7, p[4] << 8 | p[5]);  // the "quor" token
  EXPECT_TRUE(Contains(p, Bytes(data.begin(), data.begin() + 256)));

  // FORM: the image's field travels in the record.
  Pub_mox_node* form = nullptr;
  ASSERT_EQ(MOX_OK, Mox_PublishCreate(&form, "PB.IBM.N.P", MOX_DATA_FORMAT_FORM,
                                      formclass_get_handle_by_name("QUOTE"), 0));
  Form* q = Quote(0x01020304);
  ASSERT_EQ(MOX_OK, Mox_Publish(form, "PB.IBM.N.P", q, 0, 0));
  ASSERT_TRUE(RunUntil([] { return w->packets.size() == 2; }));
  EXPECT_TRUE(Contains(w->packets[1], Bytes{0, kLast, 1, 2, 3, 4}));
  form_destroy(q);

  // A page update: the nine parameters make the record, no data is given.
  Pub_mox_node* page = nullptr;
  ASSERT_EQ(MOX_OK, Mox_PublishCreate(&page, "PB.PG.N.P", MOX_DATA_FORMAT_FORM,
                                      formclass_get_handle_by_name("QUOTE"), 9, 2, 0));
  const uint16_t ids[1] = {kLast};
  const int16_t offsets[1] = {0};
  const int16_t lengths[1] = {4};
  const int32_t last = 0x0A0B0C0D;
  const void* values[1] = {&last};
  ASSERT_EQ(MOX_OK, Mox_Publish(page, "PB.PG.N.P", nullptr, 0, 20, 7, 21, 0, 22, 1, 23, 2, 24, 1,
                                25, ids, 26, offsets, 27, lengths, 28, values, 0));
  ASSERT_TRUE(RunUntil([] { return w->packets.size() == 3; }));
  // Page value 7 under 4001, the class of the publication under 4002, then
  // the field in network order.
  EXPECT_TRUE(
      Contains(w->packets[2], Bytes{0x0F, 0xA1, 0, 7, 0x0F, 0xA2,  0,    kQuote, 0x0F, 0xA3, 0, 1,
                                    0x0F, 0xA5, 0, 2, 0,    kLast, 0x0A, 0x0B,   0x0C, 0x0D}));

  EXPECT_EQ(MOX_OK, Mox_PublishDestroy(buf));
  EXPECT_EQ(MOX_OK, Mox_PublishDestroy(form));
  EXPECT_EQ(MOX_OK, Mox_PublishDestroy(page));
}

TEST(MoxPublishCiServer, CheckingModesAskTheLibraryWhenTheDataChanged) {
  ASSERT_EQ(MOX_OK, w->p.init);
  GrantPublish();
  struct Case {
    int mode;
    unsigned long atCreate, perPublishUnchanged, afterChange, nextUnchanged;
  } cases[] = {
      {0, 0, 1, 1, 1},  // never at create, at every publish
      {1, 1, 0, 1, 0},  // at create and after a change
      {2, 1, 0, 1, 0},
  };
  FC_STRUCT* quote = formclass_get_handle_by_name("QUOTE");
  Form* q = Quote(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    unsigned long asks = mox_pub_entl_asks;
    Pub_mox_node* r = nullptr;
    ASSERT_EQ(MOX_OK,
              Mox_PublishCreate(&r, "PB.MODE.N.P", MOX_DATA_FORMAT_FORM, quote, 37, c.mode, 0));
    EXPECT_EQ(c.atCreate, mox_pub_entl_asks - asks);
    for (int i = 0; i < 2; ++i) {
      asks = mox_pub_entl_asks;
      EXPECT_EQ(MOX_OK, Mox_Publish(r, "PB.MODE.N.P", q, 0, 0));
      EXPECT_EQ(c.perPublishUnchanged, mox_pub_entl_asks - asks);
    }
    ChangeEntitlementData();
    asks = mox_pub_entl_asks;
    EXPECT_EQ(MOX_OK, Mox_Publish(r, "PB.MODE.N.P", q, 0, 0));
    EXPECT_EQ(c.afterChange, mox_pub_entl_asks - asks);
    asks = mox_pub_entl_asks;
    EXPECT_EQ(MOX_OK, Mox_Publish(r, "PB.MODE.N.P", q, 0, 0));
    EXPECT_EQ(c.nextUnchanged, mox_pub_entl_asks - asks);
    EXPECT_EQ(MOX_OK, Mox_PublishDestroy(r));
  }

  // Mode 1, wildcard publications (point-to-point, which publishes through
  // an empty part): no record decides for the wildcard subject, so create
  // lets it through and every publish asks; the answer for the subject
  // published on stands.
  struct Wild {
    const char* subject;
    const char* item;
    unsigned long atCreate, perPublish;
    Mox_Errors publish;
  } wild[] = {
      {"PB..W.P", "PB.X.W.P", 1, 1, MOX_OK},
      {"NP..W.P", "NP.X.W.P", 1, 1, MOX_ERR_PERMISSION_DENIED},
  };
  for (const Wild& c : wild) {
    SCOPED_TRACE(c.subject);
    ChangeEntitlementData();
    unsigned long asks = mox_pub_entl_asks;
    Pub_mox_node* r = nullptr;
    ASSERT_EQ(MOX_OK,
              Mox_PublishCreate(&r, c.subject, MOX_DATA_FORMAT_FORM, quote, 1, 0, 37, 1, 0));
    EXPECT_EQ(c.atCreate, mox_pub_entl_asks - asks);
    for (int i = 0; i < 2; ++i) {
      asks = mox_pub_entl_asks;
      EXPECT_EQ(c.publish, Mox_Publish(r, c.item, q, 0, 0));
      EXPECT_EQ(c.perPublish, mox_pub_entl_asks - asks);
    }
    EXPECT_EQ(MOX_OK, Mox_PublishDestroy(r));
  }

  // A subject "ann" may not publish on: mode 0 creates without asking and
  // the first publish is refused; mode 1 refuses at create and keeps
  // nothing.
  Pub_mox_node* r = nullptr;
  ASSERT_EQ(MOX_OK, Mox_PublishCreate(&r, "NP.X.N.P", MOX_DATA_FORMAT_FORM, quote, 37, 0, 0));
  EXPECT_EQ(MOX_ERR_PERMISSION_DENIED, Mox_Publish(r, "NP.X.N.P", q, 0, 0));
  EXPECT_EQ(MOX_OK, Mox_PublishDestroy(r));
  r = nullptr;
  ChangeEntitlementData();
  EXPECT_EQ(MOX_ERR_PERMISSION_DENIED,
            Mox_PublishCreate(&r, "NP.X.N.P", MOX_DATA_FORMAT_FORM, quote, 37, 1, 0));
  EXPECT_EQ(nullptr, r);
  EXPECT_EQ(nullptr, mox_state.publications.first);
  // The bypass skips every check.
  const unsigned long asks = mox_pub_entl_asks;
  ASSERT_EQ(MOX_OK, Mox_PublishCreate(&r, "NP.X.N.P", MOX_DATA_FORMAT_FORM, quote, 48, 1, 0));
  EXPECT_EQ(MOX_OK, Mox_Publish(r, "NP.X.N.P", q, 0, 0));
  EXPECT_EQ(asks, mox_pub_entl_asks);
  EXPECT_EQ(MOX_OK, Mox_PublishDestroy(r));
  form_destroy(q);
}

void OnData(Sub_mox_node*, Mox_msg*) {}

struct Walk {
  std::vector<std::pair<int, void*>> seen;
  Pub_mox_node* destroyAtSubscription = nullptr;
  int stopAtKind = -1;
};

int Visit(void* user, void** handle, int kind, int) {
  Walk* walk = static_cast<Walk*>(user);
  walk->seen.push_back({kind, handle != nullptr ? *handle : nullptr});
  if (kind == 1 && walk->destroyAtSubscription != nullptr) {
    EXPECT_EQ(MOX_OK, Mox_PublishDestroy(walk->destroyAtSubscription));
    EXPECT_TRUE(mox_pub_live(walk->destroyAtSubscription));
  }
  return kind == walk->stopAtKind ? 5 : 0;
}

TEST(MoxPublishCiServer, TraversalWalksSubscriptionsThenPublications) {
  ASSERT_EQ(MOX_OK, w->p.init);
  Sub_mox_node* sub = nullptr;
  {
    Capture err(&MoxPrint::err);
    ASSERT_EQ(MOX_OK, Mox_Subscribe(&sub, "EQ.IBM.N.P", formclass_get_handle_by_name("QUOTE"),
                                    OnData, nullptr, 0));
  }
  Pub_mox_node* a = nullptr;
  Pub_mox_node* b = nullptr;
  ASSERT_EQ(MOX_OK, Mox_PublishCreate(&a, "PB.A.N.P", MOX_DATA_FORMAT_FORM, nullptr, 48, 1, 0));
  ASSERT_EQ(MOX_OK, Mox_PublishCreate(&b, "PB.B.N.P", MOX_DATA_FORMAT_FORM, nullptr, 48, 1, 0));

  Walk all;
  EXPECT_EQ(0, _mox_Traverse(Visit, &all, 3u));
  const std::vector<std::pair<int, void*>> order = {{1, sub}, {2, a}, {2, b}, {0, nullptr}};
  EXPECT_EQ(order, all.seen);

  // A subscription visit that stops the walk: no publication, no closing
  // call; the publication it destroyed goes when the walk ends.
  Walk stop;
  stop.stopAtKind = 1;
  stop.destroyAtSubscription = a;
  EXPECT_EQ(5, _mox_Traverse(Visit, &stop, 3u));
  EXPECT_EQ((std::vector<std::pair<int, void*>>{{1, sub}}), stop.seen);
  EXPECT_FALSE(mox_pub_live(a));
  EXPECT_EQ(static_cast<void*>(b), mox_state.publications.first);

  // A publication destroyed while the subscriptions are walked is skipped.
  Walk skip;
  skip.destroyAtSubscription = b;
  EXPECT_EQ(0, _mox_Traverse(Visit, &skip, 3u));
  EXPECT_EQ((std::vector<std::pair<int, void*>>{{1, sub}, {0, nullptr}}), skip.seen);
  EXPECT_FALSE(mox_pub_live(b));
  EXPECT_EQ(nullptr, mox_state.publications.first);
  EXPECT_EQ(MOX_OK, Mox_UnSubscribe(sub));
}

}  // namespace
