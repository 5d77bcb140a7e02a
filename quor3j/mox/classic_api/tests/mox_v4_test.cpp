// Entitlement version 4 in a process of its own: initialisation makes the
// entitlement library over a bus session to a ryxd of the test's, whose
// permission records grant, revoke and condition the user's subscriptions;
// legacy records are fed to each subscription's record-level node (no
// channel server runs here) and pass the delivery filter or take its
// refused roads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "busclient/ryx_client.h"
#include "classic_test_util.h"
#include "ea/ea_lib.h"
#include "ea/ea_lib_int.h"
#include "ea_records.h"
#include "mox/classic_api/mox_api.h"
#include "mox/classic_api/mox_api_int.h"
#include "mox/classic_api/mox_subscribe.h"
#include "mox/forms/mox_forms.h"
#include "mox/legacy/legacy_kform.h"
#include "mox/session/MoxSession.h"
#include "msg/MoxDataDict.h"
#include "msg/MoxMsg.h"
#include "processes.h"

namespace {

using classic_test::Capture;
using classic_test::ReadFile;
using classic_test::TempPath;
using earec::Entry;
using earec::Perm;

typedef std::vector<unsigned char> Bytes;

enum { kMsgType = 10, kRecType = 11, kSeqNo = 12, kRecStatus = 13, kLast = 32, kPrice = 49 };
enum { kControl = 101, kQuote = 110, kTrade = 120 };

std::string PermSubject(const std::string& name) { return "USER.PERM." + name + ".SYS"; }

Perm P(std::vector<Entry> entries) {
  Perm p;
  p.entries = std::move(entries);
  return p;
}

const std::vector<Entry> kGrants = {{0, "subscribe", "MOX", "EQ.*", ""},
                                    {0, "subscribe", "MOX", "CB.*", "PRICE<100"},
                                    {0, "subscribe", "MOX", "RV.*", ""}};

// Publishes records again and again from a thread of its own until stopped,
// so that the library's synchronous wait sees them.
class Repeater {
 public:
  Repeater(const std::string& daemon, std::vector<std::pair<std::string, std::string>> records)
      : thread_([this, daemon, records] {
          ryx_Session s = nullptr;
          if (ryx_InitSync(&s, "", "", daemon.c_str()) != 0) return;
          while (!stop_) {
            for (const auto& r : records)
              ryx_Send(s, r.first.c_str(), RYXMSG_TYPE_OPAQUE, uint32_t(r.second.size()),
                       r.second.data());
            ryx_NextMessage(s, 20);
          }
          ryx_Term(s);
        }) {}
  ~Repeater() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Process {
  TempPath tmp;
  quor3d_test::Daemon daemon;
  std::unique_ptr<quor3d_test::Client> pub;
  MoxSession session;
  std::string station;
  Mox_Errors init = MOX_ERR_UNKNOWN;
};
Process* g = nullptr;

class Setup : public ::testing::Environment {
 public:
  void SetUp() override {
    g = new Process();
    g->tmp.Write("mox_api.cf", "ENTITLEMENTS_VERSION 4;\nDISABLE_DQA 1;\n");
    std::string classes = ReadFile(std::string(Q3_CLASSIC_SOURCE_DIR) +
                                   "/quor3j/mox/legacy/tests/fixtures/legacy_classes.cf");
    classes += "PRICE { CLASS_ID 49; DATA_TYPE integer; }\n"
               "TRADE { CLASS_ID 120; FIELDS { PRICE { FIELD_CLASS_NAME PRICE; } } }\n";
    g->tmp.Write("classes.cf", classes);
    ASSERT_EQ(0, formclass_create_classes_from_file(g->tmp.Path("classes.cf").c_str()));
    // The names the decision reader gives the fields of a legacy record.
    static MoxMsg_dict dict[kPrice + 1] = {};
    dict[kMsgType] = {"MSG_TYPE", 2, MOXDICT_SHORT, 0, 9};
    dict[kRecType] = {"REC_TYPE", 2, MOXDICT_SHORT, 0, 9};
    dict[kSeqNo] = {"SEQ_NO", 2, MOXDICT_SHORT, 0, 7};
    dict[kRecStatus] = {"REC_STATUS", 2, MOXDICT_SHORT, 0, 11};
    dict[kLast] = {"LAST", 4, MOXDICT_INTEGER, 0, 5};
    dict[kPrice] = {"PRICE", 4, MOXDICT_INTEGER, 0, 6};
    ASSERT_EQ(0, static_cast<int>(MoxMsg::SetDataDictionary(dict, kPrice)));

    ASSERT_TRUE(g->daemon.Start());
    g->pub.reset(new quor3d_test::Client(g->daemon.text()));
    ASSERT_TRUE(g->pub->ok());
    moxSession = &g->session;
    char* station = Ea_Stationname();
    ASSERT_NE(station, nullptr);
    g->station = station;
    std::free(station);
    Ea_SetUsername("ann");
    _Ea_Entitlements_timeout = 2;
    _Ea_Entitlements_timeout_unit_ms = 100;
    const std::string daemon = g->daemon.text();
    mox_bus_daemon = daemon.c_str();
    {
      Repeater repeat(daemon, {{PermSubject("ann@" + g->station), earec::PermRecord(P({}))},
                               {PermSubject("ann"), earec::PermRecord(P(kGrants))},
                               {PermSubject("+"), earec::PermRecord(P({}))},
                               {"USER.CONFIG.ENTL.SYS", earec::ConfigRecord(earec::Config())}});
      Capture out;
      g->init = Mox_Initialize(0);
    }
    mox_bus_daemon = nullptr;
  }
  void TearDown() override {
    _mox_Shutdown();
    moxSession = nullptr;
    delete g;
    g = nullptr;
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Setup);

void Put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}

Bytes Record(unsigned msgType, unsigned recType, unsigned status, unsigned fieldId,
             uint32_t value) {
  Bytes k;
  const unsigned pairs[8] = {kMsgType, msgType, kRecType, recType, kSeqNo, 3, kRecStatus, status};
  for (unsigned v : pairs) Put16(k, v);
  Put16(k, fieldId);
  Put16(k, value >> 16);
  Put16(k, value & 0xFFFF);
  Bytes r;
  Put16(r, 0);
  Put16(r, 4);
  Put16(r, 0);
  Put16(r, static_cast<unsigned>(k.size()));
  r.insert(r.end(), k.begin(), k.end());
  return r;
}

struct Got {
  Sub_mox_node* handle;
  int msgType, status, action, numChanged;
  std::string text, className;
};
std::vector<Got> got;
std::vector<std::pair<Sub_mox_node*, int>> errors;

void OnData(Sub_mox_node* h, Mox_msg* m) {
  Got x{h, m->msgType, m->recStatus, m->action, m->numChanged, m->statusText ? m->statusText : "",
        ""};
  if (m->dataFormat == MOX_DATA_FORMAT_FORM && m->classNameOrLength != 0)
    x.className = reinterpret_cast<const char*>(m->classNameOrLength);
  got.push_back(x);
}

void OnError(Sub_mox_node* h, int code) { errors.push_back({h, code}); }

class MoxVersion4 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(MOX_OK, g->init);
    got.clear();
    errors.clear();
  }
  void TearDown() override {
    for (Sub_mox_node* r : made_)
      if (mox_sub_live(r)) {
        if (r->underlying != nullptr) rti_node_release(static_cast<Rti_node*>(r->underlying));
        r->underlying = nullptr;
        sub_mox_node_delete(r);
      }
  }
  // Subscribes (the legacy subscribe fails without a channel server and
  // leaves the record) and hangs a record-level node under the record.
  Sub_mox_node* Subscribe(const char* subject, const char* cls, int mode, Mox_Errors* rc) {
    Sub_mox_node* r = nullptr;
    Capture out;
    Capture err(&MoxPrint::err);
    *rc = Mox_Subscribe(&r, subject, formclass_get_handle_by_name(cls), OnData, nullptr, 38, mode,
                        6, OnError, 0);
    if (!mox_sub_live(r)) return nullptr;
    made_.push_back(r);
    Rti_node* n = nullptr;
    EXPECT_EQ(0, rti_node_create(&n, r->subject, MOX_DATA_FORMAT_FORM, r->formClass, mox_nrti_sink,
                                 r, r->requestKind, 1, 0));
    r->underlying = n;
    return r;
  }
  Sub_mox_node* Subscribe(const char* subject, const char* cls = "QUOTE", int mode = 2) {
    Mox_Errors rc = MOX_OK;
    Sub_mox_node* r = Subscribe(subject, cls, mode, &rc);
    EXPECT_GT(static_cast<int>(rc), 23) << subject;  // the legacy subscribe's own code
    EXPECT_NE(nullptr, r) << subject;
    return r;
  }
  void Send(Sub_mox_node* r, const Bytes& rec, int indicator = 2) {
    Rti_node* n = static_cast<Rti_node*>(r->underlying);
    ASSERT_NE(nullptr, n);
    record_ = rec;
    nrti_MoxCallback(r->subject, reinterpret_cast<const char*>(record_.data()),
                     static_cast<uint16_t>(record_.size()), 2, n, static_cast<uint8_t>(indicator));
  }
  // Publishes a record and runs the process session until the library has
  // applied it.
  void Publish(const std::string& subject, const std::string& payload) {
    _Ea_Lib_struct* lib = Ea_MyLibrary();
    ASSERT_NE(nullptr, lib);
    const uint32_t before = lib->change_counter;
    ASSERT_EQ(0, ryx_Send(g->pub->session(), subject.c_str(), RYXMSG_TYPE_OPAQUE,
                          uint32_t(payload.size()), payload.data()));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lib->change_counter == before && std::chrono::steady_clock::now() < end)
      g->session.MainLoopCycle();
    ASSERT_NE(before, lib->change_counter);
  }
  std::vector<Sub_mox_node*> made_;
  Bytes record_;
};

TEST_F(MoxVersion4, GrantedSubjectDeliversImagesAndUpdates) {
  ASSERT_NE(nullptr, User);
  EXPECT_STREQ("ann", User);
  Sub_mox_node* r = Subscribe("EQ.IBM.N.P");
  ASSERT_NE(nullptr, r);
  Send(r, Record(0, kQuote, 0, kLast, 5));
  Send(r, Record(1, kQuote, 0, kLast, 6), 0);
  Send(r, Record(1, kQuote, 67, kLast, 7), 0);
  Mapstatus = 1;
  Send(r, Record(1, kQuote, 67, kLast, 8), 0);
  Mapstatus = 0;
  ASSERT_EQ(4u, got.size());
  EXPECT_EQ("QUOTE", got[0].className);
  EXPECT_EQ(0, got[0].msgType);
  EXPECT_EQ(1, got[1].msgType);
  EXPECT_EQ("OK", got[1].text);
  EXPECT_EQ(67, got[2].status);
  EXPECT_EQ("DQA_SUSPECT", got[2].text);
  EXPECT_EQ(2, got[2].action);
  EXPECT_EQ(0, got[3].status);
  EXPECT_EQ("OK", got[3].text);
  EXPECT_EQ(0, got[3].action);
  // Not granted at all: refused at subscribe.
  Sub_mox_node* no = nullptr;
  EXPECT_EQ(MOX_ERR_PERMISSION_DENIED,
            Mox_Subscribe(&no, "FX.EUR.N.P", nullptr, OnData, nullptr, 0));
  EXPECT_EQ(nullptr, no);
}

TEST_F(MoxVersion4, ConditionReadFromTheLegacyRecord) {
  Sub_mox_node* cheap = Subscribe("CB.A.N.P", "TRADE");
  Sub_mox_node* dear = Subscribe("CB.B.N.P", "TRADE");
  ASSERT_TRUE(cheap != nullptr && dear != nullptr);
  Send(cheap, Record(0, kTrade, 0, kPrice, 99));
  Send(dear, Record(0, kTrade, 0, kPrice, 100));
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(cheap, got[0].handle);
  EXPECT_EQ("TRADE", got[0].className);
  EXPECT_EQ(0, got[0].status);
  EXPECT_EQ(dear, got[1].handle);
  EXPECT_EQ("CONTROL", got[1].className);
  EXPECT_EQ(20, got[1].status);
  EXPECT_EQ("ENTITLEMENT_DENIED", got[1].text);
  EXPECT_EQ(nullptr, dear->underlying);
}

TEST_F(MoxVersion4, RevokeWhileSubscribedTakesTheRefusedRoads) {
  Sub_mox_node* status = Subscribe("RV.X.N.P", "QUOTE", 2);
  Sub_mox_node* error = Subscribe("RV.Y.N.P", "QUOTE", 1);
  ASSERT_TRUE(status != nullptr && error != nullptr);
  for (Sub_mox_node* r : {status, error}) Send(r, Record(0, kQuote, 0, kLast, 1));
  ASSERT_EQ(2u, got.size());
  got.clear();

  std::vector<Entry> revoked = kGrants;
  revoked.push_back({1, "subscribe", "MOX", "RV.*", ""});
  Publish(PermSubject("ann"), earec::PermRecord(P(revoked)));

  // A status record still passes unchecked.
  Send(status, Record(1, kQuote, 64, kLast, 2), 0);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(64, got[0].status);
  EXPECT_EQ("PERIODIC_SNAPSHOT", got[0].text);
  got.clear();

  // The next data update: mode 2 gives the status message and the cancel.
  Send(status, Record(1, kQuote, 0, kLast, 3), 0);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("CONTROL", got[0].className);
  EXPECT_EQ(4, got[0].numChanged);
  EXPECT_EQ(9, got[0].msgType);
  EXPECT_EQ(20, got[0].status);
  EXPECT_EQ("ENTITLEMENT_DENIED", got[0].text);
  EXPECT_EQ(1, got[0].action);
  EXPECT_EQ(nullptr, status->underlying);
  EXPECT_EQ(MOX_SUB_CANCELLED, status->state);
  got.clear();

  // Mode 1: the error callback gets the library's code.
  Send(error, Record(1, kQuote, 0, kLast, 3), 0);
  EXPECT_TRUE(got.empty());
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(error, errors[0].first);
  EXPECT_EQ(static_cast<int>(EA_ERR_PERMISSION_DENIED), errors[0].second);

  // Refused at subscribe from now on.
  Sub_mox_node* later = nullptr;
  EXPECT_EQ(MOX_ERR_PERMISSION_DENIED,
            Mox_Subscribe(&later, "RV.Z.N.P", nullptr, OnData, nullptr, 0));
  Publish(PermSubject("ann"), earec::PermRecord(P(kGrants)));
}

TEST_F(MoxVersion4, DistributionDomainThreeCreatesNothing) {
  Sub_mox_node* r = nullptr;
  EXPECT_EQ(MOX_ERR_BAD_DISTRIB_DOMAIN, Mox_Subscribe(&r, "EQ.IBM.N.P", nullptr, OnData, nullptr,
                                                      43, 3, 0));
  EXPECT_EQ(nullptr, r);
  EXPECT_EQ(nullptr, mox_state.subscriptions.first);
}

}  // namespace
