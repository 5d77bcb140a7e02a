// Dictionaries, the service list and data quality end to end: MoxDummyEx on
// a bus session to ryxd, with quor3d serving dictionaries, service lists,
// heartbeats and alerts. A loaded dictionary stays loaded for the process,
// so this binary runs on its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/quor3/tests/live_table.h"
#include "msg/MoxDataDict.h"
#include "msg/MoxMsg.h"
#include "support/tests/hex_text.h"

namespace {

using testbytes::Hex;

// A KForm dictionary whose packed form is well above 250000 bytes.
std::string BigKFormDictionary() {
  // Static because the table entries keep c_str() pointers into names, and both must outlive this
  // call.
  static std::vector<std::string> names;
  static std::vector<MoxMsg_dict> table(MOXDICT_MAX_FID + 1);
  // Sized in full before a c_str() is taken; growing names inside the loop could move strings that
  // earlier entries already point to.
  names.resize(table.size());
  for (uint32_t fid = 1; fid < table.size(); ++fid) {
    names[fid] = "LIVE_FIELD_" + std::to_string(fid) + "_OF_THE_DICTIONARY_SERVED";
    // The last value is the name's length with its terminator, modulo 128. For fid 1 the name has
    // 37 characters, so 38 is stored.
    table[fid] = MoxMsg_dict{names[fid].c_str(), 4, 5, 0,
                             static_cast<uint8_t>((names[fid].size() + 1) % 128)};
  }
  MoxDataDict d;
  EXPECT_EQ(d.SetDataDictionary(table.data(), MOXDICT_MAX_FID), 0);
  MoxMsg m;
  EXPECT_EQ(d.PackDataDictionary(&m), 0);
  return std::string(m.Packed(), m.PackSize());
}

// One callback call, reduced to plain values. OnDict leaves subject empty, while OnDqa and
// OnUpdate leave kind at 0.
struct Seen {
  std::string subject;
  int type, status;
  uint32_t kind;  // dictionary type
  std::string text;
};

struct Log {
  std::vector<Seen> dicts, events, subscriber;
  std::vector<std::string> lists;
  int renew = 0;  // time-outs still to renew
};

// Returns 1, which has the request sent again, just for a time-out and while renew is above 0.
// With renew at 1 the first time-out is renewed and later ones get 0.
int OnDict(MoxQuor3SubUpdate* u, uint32_t type, void* closure) {
  Log* log = static_cast<Log*>(closure);
  log->dicts.push_back({"", u->MsgType(), u->MsgStatus(), type, u->DataStatusStr()});
  if (u->MsgStatus() == STATUS_NO_REPLY && log->renew > 0) {
    --log->renew;
    return 1;
  }
  return 0;
}

// The copy is bounded by DataSize() because a packed list may contain zero bytes.
void OnList(MoxQuor3ServiceList* list, void* closure) {
  static_cast<Log*>(closure)->lists.emplace_back(static_cast<char*>(list->Data()),
                                                 list->DataSize());
}

void OnDqa(MoxQuor3SubUpdate* u, void* closure) {
  static_cast<Log*>(closure)->events.push_back(
      {u->Subject() ? u->Subject() : "", u->MsgType(), u->MsgStatus(), 0, ""});
}

// OnUpdate has no closure parameter, so it finds the running fixture's log through this pointer,
// which SetUp sets for each test.
Log* gLog = nullptr;
void OnUpdate(MoxQuor3SubHandle* h, MoxQuor3SubUpdate* u) {
  gLog->subscriber.push_back({h->Subject(), u->MsgType(), u->MsgStatus(), 0, u->DataStatusStr()});
}

class InfraEndToEnd : public quor3test::LiveTableTest {
 protected:
  void SetUp() override {
    gLog = &log_;
    // A fatal failure inside StartPeers ends just that function; the wrapper makes SetUp stop as
    // well, before a table is created.
    ASSERT_NO_FATAL_FAILURE(StartPeers({"-service", "SVC"}));
    table_ = new MoxDummyEx(0);
  }

  Log log_;
};

// The order of the steps matters, since a loaded dictionary cannot be unloaded: time-outs come
// first, then replies that fail, then the one that loads, and last a reply that finds a dictionary
// already there.
TEST_F(InfraEndToEnd, DictionariesTimeOutFailAndLoadOnce) {
  ASSERT_TRUE(service_.Ok("dict 1 withhold"));
  ASSERT_TRUE(service_.Ok("dict 2 withhold"));
  // Type 1 times out, is renewed once and times out again, while type 2 times out once. That gives
  // the kinds 1, 2, 1 in dicts and three requests in the log of quor3d.
  log_.renew = 1;
  // The types form a bit mask, so 3 asks for types 1 and 2. The final 0 ends the property list.
  ASSERT_EQ(table_->SetProperty(MOX_PROPERTY_DICTIONARY_TYPES, 3, MOX_PROPERTY_DICTIONARY_CALLBACK,
                                &OnDict, MOX_PROPERTY_DICTIONARY_CALLBACK_DATA, &log_,
                                MOX_PROPERTY_DICTIONARY_TIMEOUT, 200, 0)
                .code,
            0);
  ASSERT_EQ(table_->StartDummyExS(bus_, nullptr).code, 0);
  ASSERT_TRUE(RunUntil([&] { return log_.dicts.size() >= 3; }));
  EXPECT_EQ(log_.dicts[0].kind, 1u);
  EXPECT_EQ(log_.dicts[0].type, MOX_MSG_TRANSIENT);
  EXPECT_EQ(log_.dicts[0].status, STATUS_NO_REPLY);
  EXPECT_EQ(log_.dicts[0].text, "QUOR3: request for KFORM data dictionary timed out\n");
  EXPECT_EQ(log_.dicts[1].kind, 2u);
  EXPECT_EQ(log_.dicts[2].kind, 1u) << "the renewed request timed out again";
  std::vector<std::string> asked = Logged("dict");
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_NE(asked[0].find("_ZUB.REPLY.QUOR.DATA.DICTIONARY "), std::string::npos) << asked[0];
  EXPECT_NE(asked[1].find("_ZUB.REPLY.PELK.DATA.DICTIONARY "), std::string::npos) << asked[1];
  // Longer than the 200 ms time-out, so a request that was still armed would add a fourth entry.
  Pump(300);
  EXPECT_EQ(log_.dicts.size(), 3u) << "a time-out answered 0 ends the request";

  // Compressed: a corrupt block and an oversized claim fail with 74.
  const std::string packed = BigKFormDictionary();
  ASSERT_GT(packed.size(), 250000u);
  ASSERT_TRUE(service_.Ok("dict 8 data " + Hex(packed)));
  ASSERT_EQ(table_->SetProperty(MOX_PROPERTY_DICTIONARY_TYPES, 8, MOX_PROPERTY_DICTIONARY_TIMEOUT,
                                5000, 0)
                .code,
            0);
  // The claim of 1000 is below the real size, which the check above puts over 250000 bytes.
  for (const char* mode : {"corrupt", "lying-size 100000000", "lying-size 1000"}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(service_.Ok(std::string("dict 8 ") + mode));
    // Emptied before the new request goes out, so that dicts[0] is the outcome of this mode.
    log_.dicts.clear();
    table_->RequestDictionaries();
    ASSERT_TRUE(RunUntil([&] { return !log_.dicts.empty(); }));
    EXPECT_EQ(log_.dicts[0].status, STATUS_DATA_SUSPECT);
    // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
    // the text begins with this prefix. The rest of the text is left open.
    EXPECT_EQ(log_.dicts[0].text.rfind(
                  "QUOR3: Failed to uncompress compressed KFORM data dictionary: ", 0),
              0u)
        << log_.dicts[0].text;
  }
  MoxMsg_dict* loaded = nullptr;
  uint16_t count = 0;
  // The failed replies must have left no dictionary installed, or the load below would prove
  // nothing.
  MoxMsg::GetDataDictionary(loaded, count);
  EXPECT_EQ(loaded, nullptr);

  ASSERT_TRUE(service_.Ok("dict 8 normal"));
  log_.dicts.clear();
  table_->RequestDictionaries();
  ASSERT_TRUE(RunUntil([&] { return !log_.dicts.empty(); }));
  EXPECT_EQ(log_.dicts[0].status, STATUS_OK);
  EXPECT_EQ(log_.dicts[0].text.rfind("QUOR3: successfully unpacked compressed KFORM data dictionary (", 0), 0u)
      << log_.dicts[0].text;
  // Looks up a field from the far end of the table, which a load that stopped early would miss.
  EXPECT_NE(MoxMsg::Fname2Dict("LIVE_FIELD_16383_OF_THE_DICTIONARY_SERVED"), nullptr);

  // Loaded: another reply changes nothing.
  ASSERT_TRUE(service_.Ok("dict 1 data " + Hex(std::string(40, '\x7f'))));
  ASSERT_TRUE(service_.Ok("dict 1 normal"));
  ASSERT_EQ(table_->SetProperty(MOX_PROPERTY_DICTIONARY_TYPES, 1, 0).code, 0);
  log_.dicts.clear();
  table_->RequestDictionaries();
  ASSERT_TRUE(RunUntil([&] { return !log_.dicts.empty(); }));
  // The 40 bytes served are no dictionary, so an OK status with an empty text shows that they were
  // not unpacked.
  EXPECT_EQ(log_.dicts[0].status, STATUS_OK);
  EXPECT_EQ(log_.dicts[0].text, "");
}

TEST_F(InfraEndToEnd, ServiceListByRequestAndBroadcast) {
  ASSERT_TRUE(service_.Ok("services empty"));
  ASSERT_EQ(table_->SetProperty(MOX_PROPERTY_SERVICE_CALLBACK, &OnList,
                                MOX_PROPERTY_SERVICE_CALLBACK_DATA, &log_,
                                MOX_PROPERTY_SERVICE_TIMEOUT, 100, 0)
                .code,
            0);
  ASSERT_EQ(table_->StartDummyExS(bus_, nullptr).code, 0);
  ASSERT_TRUE(RunUntil([&] { return Logged("list").size() >= 3; }))
      << "an empty list does not end the retries";
  EXPECT_TRUE(log_.lists.empty());
  ASSERT_TRUE(service_.Ok("services normal"));
  ASSERT_TRUE(RunUntil([&] { return !log_.lists.empty(); }));
  const size_t asked = Logged("list").size();
  // Three times the 100 ms time-out, long enough for a retry that was still going on to raise the
  // count.
  Pump(300);
  EXPECT_EQ(Logged("list").size(), asked) << "a list with data ends the retries";
  MoxMsg list;
  std::string bytes = log_.lists[0];
  ASSERT_EQ(list.UnPack(&bytes[0], uint32_t(bytes.size())).code, 0);
  MoxField svc;
  ASSERT_EQ(list.Get("SVC", svc).code, 0);
  ASSERT_TRUE(service_.Ok("services update"));
  ASSERT_TRUE(RunUntil([&] { return log_.lists.size() >= 2; }));
}

TEST_F(InfraEndToEnd, DataQuality) {
  ASSERT_EQ(table_->SetProperty(MOX_PROPERTY_DQA_CALLBACK, &OnDqa, MOX_PROPERTY_DQA_CALLBACK_DATA,
                                &log_, MOX_PROPERTY_DQA_ACTIVE_SUPPORT, 1,
                                MOX_PROPERTY_DQA_HB_INTERVAL, 0.1, MOX_PROPERTY_DQA_EARLY_REQUEST,
                                1, 0)
                .code,
            0);
  ASSERT_EQ(table_->StartDummyExS(bus_, nullptr).code, 0);
  ASSERT_EQ(table_->StartDummyExP(bus_).code, 0);
  // The subjects differ in how the patterns below meet them: SVC.*.X matches SVC.A.X but not
  // SVC.B, and SVC... covers SVC.A.B.C but not SVC.A.X.
  for (const char* s : {"SVC.A.B.C", "SVC.A.X", "SVC.B"}) {
    MoxQuor3SubHandle* h = nullptr;
    ASSERT_EQ(table_->Subscribe(&h, s, OnUpdate, nullptr, 0).code, 0);
  }
  Pump(100);
  // Searches the whole log so far, so one earlier event is enough. An empty who accepts the status
  // on whatever subject it came.
  auto has = [&](const std::vector<Seen>& v, int status, const std::string& who = "") {
    for (const Seen& s : v)
      if (s.status == status && (who.empty() || s.subject == who)) return true;
    return false;
  };

  // Monitor heartbeats: 1 s, 1 missed beat.
  ASSERT_TRUE(service_.Ok("monitor M interval=1 missed=1"));
  // The timer is read from the table's internals because a first heartbeat raises no event.
  // Waiting for it ensures that the heartbeat has been taken in before its silence is awaited.
  ASSERT_TRUE(RunUntil([&] { return table_->impl->handles[0].dqaInfo->monitorTimer != nullptr; }));
  ASSERT_TRUE(RunUntil([&] { return has(log_.events, STATUS_DQA_SUSPECT); }));
  ASSERT_TRUE(service_.Ok("monitor M interval=1 missed=1"));
  ASSERT_TRUE(RunUntil([&] { return has(log_.events, STATUS_DQA_ACTIVE); }));

  // An alert on SVC.*.X without STATUS.
  ASSERT_TRUE(service_.Ok("alert M subject=SVC.*.X"));
  ASSERT_TRUE(RunUntil([&] { return has(log_.subscriber, STATUS_DATA_SUSPECT, "SVC.A.X"); }));
  EXPECT_FALSE(has(log_.subscriber, STATUS_DATA_SUSPECT, "SVC.B"));

  // A server with the pattern SVC... that falls silent.
  ASSERT_TRUE(service_.Ok("hb 5 interval=50 patterns=SVC..."));
  ASSERT_TRUE(RunUntil([&] { return table_->impl->handles[0].dqaInfo->zubSources != nullptr; }));
  ASSERT_TRUE(service_.Ok("hb 5 stop"));
  ASSERT_TRUE(RunUntil([&] { return has(log_.subscriber, STATUS_VGM_DOWN, "SVC.A.B.C"); }));
  EXPECT_FALSE(has(log_.subscriber, STATUS_VGM_DOWN, "SVC.A.X"));
  EXPECT_EQ(table_->impl->GetUpdateStatus("SVC.A.B.C"), STATUS_VGM_DOWN);
  // An image of a covered subject carries the down status meanwhile.
  ASSERT_TRUE(service_.Ok("item SVC.A.B.D BID:real=1.5"));
  // Subscribed while server 5 is silent, so the image itself has to report the failure.
  MoxQuor3SubHandle* image = nullptr;
  ASSERT_EQ(table_->Subscribe(&image, "SVC.A.B.D", OnUpdate, nullptr, 0).code, 0);
  ASSERT_TRUE(RunUntil([&] {
    for (const Seen& s : log_.subscriber)
      if (s.subject == "SVC.A.B.D") return true;
    return false;
  }));
  for (const Seen& s : log_.subscriber) {
    if (s.subject != "SVC.A.B.D") continue;
    EXPECT_EQ(s.status, STATUS_VGM_DOWN);
    EXPECT_EQ(s.type, MOX_MSG_TRANSIENT);
    EXPECT_EQ(s.text,
              "DQA detected a failure in the update data stream - initial image may contain stale "
              "values.");
    // The first entry for this subject is the image; later ones, such as the recovery, would carry
    // another status.
    break;
  }
  ASSERT_TRUE(service_.Ok("hb 5 resume"));
  ASSERT_TRUE(RunUntil([&] { return has(log_.subscriber, STATUS_VGM_UP, "SVC.A.B.C"); }));
  EXPECT_EQ(table_->impl->GetUpdateStatus("SVC.A.B.C"), STATUS_OK);
  ASSERT_TRUE(service_.Ok("hb 5 stop"));

  // Own heartbeats reach quor3d.
  ASSERT_EQ(table_->StartDQAHeartbeat(77, nullptr, STATUS_OK).code, 0);
  ASSERT_TRUE(RunUntil([&] {
    Pump(20);
    for (const std::string& l : Logged("hb"))
      if (l.find("U=77") != std::string::npos) return true;
    return false;
  }));
  table_->StopDQAHeartbeat();
}

TEST_F(InfraEndToEnd, DaemonGoingAndComingBack) {
  ASSERT_EQ(table_->SetProperty(MOX_PROPERTY_DQA_CALLBACK, &OnDqa, MOX_PROPERTY_DQA_CALLBACK_DATA,
                                &log_, MOX_PROPERTY_DQA_ACTIVE_SUPPORT, 1, 0)
                .code,
            0);
  ASSERT_EQ(table_->StartDummyExS(bus_, nullptr).code, 0);
  Pump(50);
  // Read before the stop, so that the new daemon can take the same port, where the session tries
  // to reconnect.
  const int port = ryxd_.port();
  ryxd_.Stop();
  auto has = [&](int status) {
    for (const Seen& s : log_.events)
      if (s.status == status) return true;
    return false;
  };
  ASSERT_TRUE(RunUntil([&] { return has(STATUS_TRANSPORT_DISCONNECTED); }));
  // Checked before the daemon is started again, so a connected event seen later comes from the
  // reconnection.
  EXPECT_FALSE(has(STATUS_TRANSPORT_CONNECTED));
  ASSERT_TRUE(ryxd_.Start({}, port));
  ASSERT_TRUE(RunUntil([&] { return has(STATUS_TRANSPORT_CONNECTED); }, 15000));
  EXPECT_EQ(log_.events.front().subject, "DQA.HB.TARN.*");
}

}  // namespace
