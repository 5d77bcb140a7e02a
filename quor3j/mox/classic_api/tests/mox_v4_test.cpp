// Entitlement version 4 in a process of its own: initialisation makes the
// entitlement library over a bus session to a ryxd of the test's, whose
// permission records grant, revoke and condition the user's subscriptions;
// legacy records are fed to each subscription's record-level node (no
// channel server runs here) and pass the delivery filter or take its
// refused roads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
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
#include "mox/legacy/legacy_kform_int.h"
#include "mox/session/MoxSession.h"
#include "msg/MoxDataDict.h"
#include "msg/MoxMsg.h"
#include "mox_v4_fixture.h"
#include "processes.h"

namespace {

using classic_test::Capture;
using earec::Entry;
using earec::Perm;

typedef std::vector<unsigned char> Bytes;

using namespace v4fixture;

Process* g = nullptr;

// One environment serves the whole process: the daemon, the session and the user's permission
// records are shared by all tests, so a test that changes the permissions or a global setting has
// to put it back.
class Setup : public ::testing::Environment {
 public:
  void SetUp() override {
    // Start reports problems through gtest and leaves its result in g->init, which each test's
    // SetUp looks at.
    g = new Process();
    Start(g);
  }
  void TearDown() override {
    // The order matters: the interface is shut down while the session still exists, then
    // moxSession is cleared, because the session is a member of the Process deleted next and the
    // pointer would otherwise dangle.
    _mox_Shutdown();
    moxSession = nullptr;
    delete g;
    g = nullptr;
  }
};
// Registered during static initialisation, before the tests are run. gtest takes ownership of the
// object, so nothing here deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Setup);

// What one data callback saw, with the texts copied into strings so that the checks made later do
// not depend on the message still being there.
struct Got {
  Sub_mox_node* handle;
  int msgType, status, action, numChanged;
  std::string text, className;
};
// Filled by the callbacks below in the order of arrival. Both lists are process-wide, hence the
// clearing in the fixture's SetUp.
std::vector<Got> got;
std::vector<std::pair<Sub_mox_node*, int>> errors;

void OnData(Sub_mox_node* h, Mox_msg* m) {
  Got x{h, m->msgType, m->recStatus, m->action, m->numChanged, m->statusText ? m->statusText : "",
        ""};
  // The field holds a pointer to the class name only when the data is a form, so className stays
  // empty for other formats.
  if (m->dataFormat == MOX_DATA_FORMAT_FORM && m->classNameOrLength != 0)
    x.className = reinterpret_cast<const char*>(m->classNameOrLength);
  got.push_back(x);
}

void OnError(Sub_mox_node* h, int code) { errors.push_back({h, code}); }

class MoxVersion4 : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so no test subscribes on an interface
    // that was not initialised.
    ASSERT_EQ(MOX_OK, g->init);
    got.clear();
    errors.clear();
  }
  void TearDown() override {
    // Runs after failed tests too. The node goes before its record because it was created with the
    // record as its sink argument, and the pointer is cleared so that the deletion does not meet a
    // released node. Records no longer live are passed over.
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
    // A request refused outright leaves no live record, so there is nothing to hang a node on; the
    // caller reads the reason from rc.
    if (!mox_sub_live(r)) return nullptr;
    made_.push_back(r);
    Rti_node* n = nullptr;
    // The node stands in for the one a channel server would feed: it uses the library's own sink,
    // so records given to Send take the library's path up to OnData or OnError.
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
    // After a refusal has removed the node this fails the test, but it returns from Send only; the
    // test body goes on.
    ASSERT_NE(nullptr, n);
    // Kept in the fixture until the next Send, so the bytes outlive the temporary most callers
    // pass in.
    record_ = rec;
    nrti_MoxCallback(r->subject, reinterpret_cast<const char*>(record_.data()),
                     static_cast<uint16_t>(record_.size()), 2, n, static_cast<uint8_t>(indicator));
  }
  void Publish(const std::string& subject, const std::string& payload,
               const std::function<bool()>& applied) {
    v4fixture::Publish(g, subject, payload, applied);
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
  // The same status 67 is sent with Mapstatus 0 and then 1: the first arrives as 67 with action 2,
  // the second as status 0, "OK" and action 0.
  Mapstatus = 1;
  Send(r, Record(1, kQuote, 67, kLast, 8), 0);
  // The setting is global, so it is put back before the first assertion that could leave the test
  // early.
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
  // Both subscriptions are accepted, since the condition PRICE<100 can only be decided when a
  // record brings a price.
  Sub_mox_node* cheap = Subscribe("CB.A.N.P", "TRADE");
  Sub_mox_node* dear = Subscribe("CB.B.N.P", "TRADE");
  ASSERT_TRUE(cheap != nullptr && dear != nullptr);
  // The two prices sit on either side of the limit: 99 satisfies PRICE<100 and is delivered as
  // TRADE, while 100 does not and is replaced by a CONTROL message with status 20.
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
  // The empty second part of the subject makes this a wildcard subscription, which is refused in
  // another way than the two above.
  Sub_mox_node* wild = Subscribe("WD..N.P", "QUOTE", 2);
  ASSERT_TRUE(status != nullptr && error != nullptr && wild != nullptr);
  for (Sub_mox_node* r : {status, error}) Send(r, Record(0, kQuote, 0, kLast, 1));
  Send(wild, Record(0, kQuote, 0, kLast, 1), 0);
  ASSERT_EQ(3u, got.size());
  got.clear();

  // The new record keeps the former grants and appends entries that take RV.* and WD away, so the
  // grants for EQ.* and CB.* are carried over unchanged.
  std::vector<Entry> revoked = Grants();
  revoked.push_back({1, "subscribe", "MOX", "RV.*", ""});
  revoked.push_back({1, "subscribe", "MOX", "WD", ""});
  // RV.Q is none of the subscribed subjects; it only probes the RV.* rule. Both revocations travel
  // in one record, so the wait covers WD as well.
  Publish(PermSubject("ann"), earec::PermRecord(P(revoked)),
          [] { return Decision("RV.Q") == EA_ERR_PERMISSION_DENIED; });

  // A status record still passes unchecked.
  Send(status, Record(1, kQuote, 64, kLast, 2), 0);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(64, got[0].status);
  EXPECT_EQ("PERIODIC_SNAPSHOT", got[0].text);
  got.clear();

  // The next data update: mode 2 gives the status message and the cancel.
  Send(status, Record(1, kQuote, 0, kLast, 3), 0);
  // The refused update itself is not delivered: the single message is the CONTROL one, and the
  // subscription then has no node and is in the cancelled state.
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

  // A wildcard subscription drops refused data silently and stays.
  errors.clear();
  Send(wild, Record(1, kQuote, 0, kLast, 3), 0);
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(errors.empty());
  EXPECT_NE(nullptr, wild->underlying);

  // Refused at subscribe from now on.
  Sub_mox_node* later = nullptr;
  EXPECT_EQ(MOX_ERR_PERMISSION_DENIED,
            Mox_Subscribe(&later, "RV.Z.N.P", nullptr, OnData, nullptr, 0));
  // The daemon and the user belong to the whole process, so the grants are restored, and waited
  // for, before another test can run.
  Publish(PermSubject("ann"), earec::PermRecord(P(Grants())),
          [] { return Decision("RV.Q") == EA_OK; });
}

TEST_F(MoxVersion4, DistributionDomainThreeCreatesNothing) {
  Sub_mox_node* r = nullptr;
  EXPECT_EQ(MOX_ERR_BAD_DISTRIB_DOMAIN,
            Mox_Subscribe(&r, "EQ.IBM.N.P", nullptr, OnData, nullptr, 43, 3, 0));
  EXPECT_EQ(nullptr, r);
  // An empty list also relies on TearDown having deleted the records that earlier tests made.
  EXPECT_EQ(nullptr, mox_state.subscriptions.first);
}

}  // namespace
