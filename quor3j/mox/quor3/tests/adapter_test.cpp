// The service table as the JNI adapter's connection drives it: on the
// notifier thread with the custom session, bus sessions opened with
// ryx_InitSession, every setting in one SetProperty call, the three start
// operations, then the service list, data-quality events, two dictionaries
// and a subscription; at the end everything is deleted. Loads dictionaries
// and owns the process session: a process of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "busclient/ryx_client.h"
#include "busclient/tests/ryxd_process.h"
#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/transport/MoxRyxEvm.h"
#include "mox/transport/tests/loop_thread.h"
#include "msg/MoxDataDict.h"
#include "msg/MoxMsg.h"
#include "msg/MoxPelkDict.h"
#include "processes.h"
#include "support/tests/hex_text.h"

namespace {

using testbytes::Hex;

// Passes the length explicitly, since packed data may contain zero bytes that would end a C string
// early.
std::string Packed(MoxMsg& m) { return std::string(m.Packed(), m.PackSize()); }

std::string KFormDictionary() {
  // Entry 0 is an empty placeholder; the 2 passed to SetDataDictionary counts only the named
  // fields after it.
  static MoxMsg_dict table[3] = {{nullptr, 0, 0, 0, 0}, {"BID", 8, 10, 0, 4}, {"ASK", 8, 10, 0, 4}};
  MoxDataDict d;
  EXPECT_EQ(d.SetDataDictionary(table, 2), 0);
  MoxMsg m;
  EXPECT_EQ(d.PackDataDictionary(&m), 0);
  return Packed(m);
}

// Reads both source files from the PELK_TEST_DATA directory, so the test depends on that data
// being present.
std::string PelkDictionary() {
  const std::string dir = PELK_TEST_DATA;
  MoxPelkDict d;
  EXPECT_EQ(d.ReadPelkDictionary((dir + "/appendix_a").c_str(), (dir + "/enumtype_def").c_str()), 0);
  MoxMsg m;
  EXPECT_EQ(d.PackPelkDictionary(&m), 0);
  return Packed(m);
}

// What the callbacks saw; touched only on the loop thread.
struct Seen {
  std::vector<int> lists;
  std::vector<int> dqa;
  // Pairs of dictionary type and message status, in order of arrival.
  std::vector<std::pair<uint32_t, int>> dicts;
  std::vector<int> updates;
};

void OnContribAck(MoxQuor3SubHandle*, MoxQuor3SubUpdate*) {}
void OnList(MoxQuor3ServiceList* list, void* closure) {
  static_cast<Seen*>(closure)->lists.push_back(static_cast<int>(list->DataSize()));
}
void OnDqa(MoxQuor3SubUpdate* u, void* closure) {
  static_cast<Seen*>(closure)->dqa.push_back(u->MsgStatus());
}
int OnDict(MoxQuor3SubUpdate* u, uint32_t type, void* closure) {
  static_cast<Seen*>(closure)->dicts.push_back({type, u->MsgStatus()});
  return 0;
}
// The update callback has no closure parameter, so it reaches the test's record through this
// global.
Seen* gSeen = nullptr;
void OnUpdate(MoxQuor3SubHandle*, MoxQuor3SubUpdate* u) { gSeen->updates.push_back(u->MsgStatus()); }

// Table calls run on the loop thread through loop.Run, while the test thread drives the service
// and waits for each result before the next step.
TEST(Adapter, TheConnectionSequenceOnTheNotifierThread) {
  q3test::RyxdProcess ryxd;
  ASSERT_TRUE(ryxd.Start());
  quor3d_test::Daemon daemon;
  // The port is read only after the daemon has started, and the service then connects through it.
  daemon.port = ryxd.port();
  quor3d_test::Service service;
  ASSERT_TRUE(service.Start(daemon, {"-service", "SVC"}));
  // Both dictionaries are loaded into the service before the table exists, so they are ready when
  // it requests them.
  ASSERT_TRUE(service.Ok("dict 1 data " + Hex(KFormDictionary())));
  ASSERT_TRUE(service.Ok("dict 2 data " + Hex(PelkDictionary())));

  transporttest::LoopThread loop(transporttest::LoopKind::kCustom);
  ASSERT_TRUE(loop.Start());
  const std::string address = ryxd.daemonText();
  // The callbacks hold this local's address, so the table has to be deleted before the function
  // returns.
  Seen seen;
  gSeen = &seen;
  ryx_Session bootstrap = nullptr, sub = nullptr, pub = nullptr;
  void* context = nullptr;
  MoxDummyEx* table = nullptr;
  loop.Run([&] {
    // The first session installs the bus client's event functions.
    ASSERT_EQ(ryx_Init(&bootstrap, "", "", address.c_str()), 0);
    ASSERT_EQ(ryxevm_MakeCst(&context, nullptr), 0);
    ASSERT_EQ(ryx_InitSession(&sub, context, "", "", address.c_str()), 0);
    ASSERT_EQ(ryx_InitSession(&pub, context, "", "", address.c_str()), 0);
    table = new MoxDummyEx(0);
    // Tag and value pairs closed by a 0. The heartbeat interval is 10000 / 1000.0f, which is 10.0,
    // passed as a double.
    table->SetProperty(MOX_PROPERTY_SERVICE_CHANNEL, 1, MOX_PROPERTY_DQA_CHANNEL, 1,
                       MOX_PROPERTY_DICT_CHANNEL, 1, MOX_PROPERTY_DQA_EARLY_REQUEST, 1,
                       MOX_PROPERTY_CONTRIB_CALLBACK, &OnContribAck, MOX_PROPERTY_SERVICE_CALLBACK,
                       &OnList, MOX_PROPERTY_SERVICE_CALLBACK_DATA, &seen,
                       MOX_PROPERTY_SERVICE_TIMEOUT, 5000, MOX_PROPERTY_DQA_CALLBACK, &OnDqa,
                       MOX_PROPERTY_DQA_CALLBACK_DATA, &seen, MOX_PROPERTY_DQA_HB_INTERVAL,
                       double(10000 / 1000.0f), MOX_PROPERTY_DQA_MISSED_BEATS, 3,
                       MOX_PROPERTY_DQA_ACTIVE_SUPPORT, 1, 0);
    ASSERT_EQ(table->StartDummyExS(sub, nullptr).code, 0);
    // The publishing session serves both this start and the next; only the first start uses the
    // subscribing one.
    table->StartDummyExP(pub);
    table->StartDummyExC(pub);
  });
  ASSERT_TRUE(loop.WaitFor([&] { return !seen.lists.empty(); })) << "the service list";

  ASSERT_TRUE(service.Ok("alert M subject=SVC.*.X"));
  ASSERT_TRUE(loop.WaitFor([&] { return !seen.dqa.empty(); })) << "a data-quality event";
  loop.Run([&] {
    EXPECT_EQ(seen.dqa[0], STATUS_DATA_SUSPECT);
    // The mask 3 is 1 | 2, matching the two dictionary types expected below. The callback is set
    // before the request, so no reply can arrive without it.
    table->SetProperty(MOX_PROPERTY_DICTIONARY_TYPES, 3, MOX_PROPERTY_DICTIONARY_CALLBACK, &OnDict,
                       MOX_PROPERTY_DICTIONARY_CALLBACK_DATA, &seen, 0);
    table->RequestDictionaries();
  });
  ASSERT_TRUE(loop.WaitFor([&] { return seen.dicts.size() >= 2; })) << "two dictionaries";
  loop.Run([&] {
    // Type 1 is expected before type 2, both with status 0.
    EXPECT_EQ(seen.dicts[0], (std::pair<uint32_t, int>{1, 0}));
    EXPECT_EQ(seen.dicts[1], (std::pair<uint32_t, int>{2, 0}));
    // The lookup is static and takes no table, so it shows that the received dictionary is in
    // effect for the whole process.
    EXPECT_NE(MoxMsg::Fname2Dict("BID"), nullptr);
    MoxQuor3SubHandle* h = nullptr;
    EXPECT_EQ(table->Subscribe(&h, "SVC.A.X", OnUpdate, nullptr, 0).code, 0);
  });
  // The wildcard SVC.*.X covers the subscribed SVC.A.X, so the alert has to reach that subscriber.
  ASSERT_TRUE(service.Ok("alert M subject=SVC.*.X status=7"));
  ASSERT_TRUE(loop.WaitFor([&] {
    // Searches all updates, because others may arrive before the one with the expected status.
    for (int status : seen.updates)
      if (status == STATUS_TEMP_UNAVAIL) return true;
    return false;
  })) << "the subscriber hears it";
  loop.Run([&] {
    // Teardown reverses the setup: the table goes before the sessions it uses, those before the
    // context they were opened on, and the bootstrap session last.
    delete table;
    ryx_Term(pub);
    ryx_Term(sub);
    ryxevm_Destroy(context);
    ryx_Term(bootstrap);
  });
  loop.Stop();
}

}  // namespace
