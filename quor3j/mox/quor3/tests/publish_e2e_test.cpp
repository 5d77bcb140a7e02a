// Publishing, contributing and fresh subscriptions end to end: MoxDummyEx on
// bus sessions to ryxd, with the stand-in service quor3d receiving
// publications, answering contributions and withholding images; a second
// bus session on the same event manager watches the raw bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "busclient/ryx_client.h"
#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/quor3/tests/live_table.h"
#include "mox/session/MoxSession.h"

namespace {

// The loop variable is unsigned, so a byte such as 0xCE gives the indexes 12 and 14 and not a
// negative one. Bytes are parted by one blank, with none at either end, so the result can be
// compared whole.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string h;
  for (unsigned char c : bytes) {
    if (!h.empty()) h += ' ';
    h += digits[c >> 4];
    h += digits[c & 15];
  }
  return h;
}

// The size is passed along because packed messages hold zero bytes, at which a plain C string
// would end.
std::string Packed(MoxMsg& m) { return std::string(m.Packed(), m.PackSize()); }

// What a bus session of its own receives, by subject.
struct Spy {
  std::vector<std::pair<std::string, std::string>> got;  // subject, bytes
};

// The closure is the Spy given to Watch. The payload is copied with its size, so zero bytes in it
// survive for the byte comparison.
void OnSpy(ryx_Session, const void* subject, const void*, ryxmsg_Type, uint32_t size,
           const void* data, void* closure) {
  static_cast<Spy*>(closure)->got.emplace_back(static_cast<const char*>(subject),
                                               std::string(static_cast<const char*>(data), size));
}

struct Reply {
  std::string subject;
  int type, status;
  std::string data;  // up to its NUL
  std::string text;
  void* closure;
};
// A contribution's closure is the value under test, so it can't also lead OnReply to the fixture.
// The callback finds the fixture's vector through this pointer, which SetUp sets and TearDown
// clears.
std::vector<Reply>* gReplies = nullptr;

// strnlen stops at the first NUL but never reads past DataSize, so the four bytes of "ACK" with
// its NUL are kept as "ACK". A reply without data is kept as an empty string.
void OnReply(MoxQuor3SubUpdate* u, void* closure) {
  const char* d = static_cast<const char*>(u->UpdateData());
  gReplies->push_back({u->Subject() ? u->Subject() : "(none)", u->MsgType(), u->MsgStatus(),
                       d ? std::string(d, strnlen(d, u->DataSize())) : "", u->DataStatusStr(),
                       closure});
}

struct Got {
  std::string subject;
  int type, status, indicator;
  uint32_t size;
};
struct Receiver {
  std::vector<Got> got;
};
// ClosureData is the Receiver handed to Subscribe, so several subscriptions of one test are kept
// apart by giving each its own Receiver.
void Receive(MoxQuor3SubHandle* h, MoxQuor3SubUpdate* u) {
  static_cast<Receiver*>(h->ClosureData())
      ->got.push_back({u->Subject(), u->MsgType(), u->MsgStatus(), u->IndicatorFlag(), u->DataSize()});
}

class PublishEndToEnd : public quor3test::LiveTableTest {
 protected:
  void SetUp() override {
    // A fatal failure inside StartPeers only returns from StartPeers. The wrapper makes SetUp stop
    // as well.
    ASSERT_NO_FATAL_FAILURE(StartPeers({"-service", "SVC"}));
    // NewTable passes no session to MoxDummyEx, while Watch puts the spy on session_. The global
    // session must be the same object for one event loop to drive both.
    ASSERT_EQ(moxSession, &session_);
    gReplies = &replies_;
  }
  void TearDown() override {
    // Tables and spy go before the base class tears down what they run on. gReplies is cleared
    // last, so a reply delivered during teardown still finds its vector.
    for (MoxDummyEx*& t : tables_) delete t;
    tables_.clear();
    if (spy_) ryx_Term(spy_);
    spy_ = nullptr;
    LiveTableTest::TearDown();
    gReplies = nullptr;
  }
  MoxDummyEx* NewTable(char caching) {
    MoxDummyEx* t = new MoxDummyEx(caching);
    tables_.push_back(t);
    // The property list is pairs of property and value, ended by 0. The fixed identity makes the
    // header of a publication predictable down to the byte, as in A={U=u,H=h,A=a,P=7}. EXPECT is
    // used because a fatal assertion can't stand in a function that returns a value.
    EXPECT_EQ(t->SetProperty(MOX_PROPERTY_USERNAME, "u", MOX_PROPERTY_HOSTNAME, "h",
                             MOX_PROPERTY_APPLICATION_NAME, "a", MOX_PROPERTY_PID, 7, 0)
                  .code,
              0);
    return t;
  }
  // A second bus session listening to the subjects, once the daemon has
  // its listens.
  void Watch(Spy* spy, std::vector<std::string> subjects) {
    ASSERT_EQ(ryx_InitCst(&spy_, &session_, "", "", ryxd_.daemonText().c_str()), 0);
    // The fence subject is listened to last and on the same session. Once a message sent there
    // comes back, the listens made before it are in place too, and no publication of the test can
    // slip by unseen.
    subjects.push_back("spy.fence");
    for (const std::string& s : subjects) {
      ryx_ListenId id = nullptr;
      ASSERT_EQ(ryx_ListenSubject(spy_, &id, s.c_str(), OnSpy, spy), 0);
    }
    ASSERT_EQ(ryx_Send(spy_, "spy.fence", RYXMSG_TYPE_OPAQUE, 1, "x"), 0);
    ASSERT_TRUE(RunUntil([&] { return !spy->got.empty(); }));
    // The fence message itself is dropped, so the tests count from zero.
    spy->got.clear();
  }
  // quor3d's log lines of one kind ("pub", "contrib", "sub"), from the
  // subject on.
  std::vector<std::string> After(const std::string& kind) {
    std::vector<std::string> out;
    for (const std::string& l : Logged(kind))
      out.push_back(l.substr(l.find(" " + kind + " ") + kind.size() + 2));
    return out;
  }
  // The log is read again after each Pump. If the wait runs out, the last reading is returned,
  // which can be shorter than n, and it can also be longer, so callers check what they got.
  std::vector<std::string> AwaitLogged(const std::string& kind, size_t n) {
    std::vector<std::string> r;
    RunUntil([&] {
      Pump(20);
      r = After(kind);
      return r.size() >= n;
    });
    return r;
  }
  void Control(const std::string& line) { ASSERT_TRUE(service_.Ok(line)) << line; }

  ryx_Session spy_ = nullptr;
  std::vector<MoxDummyEx*> tables_;
  std::vector<Reply> replies_;
};

TEST_F(PublishEndToEnd, PublicationsReachTheServiceAndItsSubscribers) {
  Spy spy;
  // The spy must be listening before the first publication, since the test counts the messages it
  // receives.
  Watch(&spy, {"_QUOR.SVC.PUB", "SVC.X"});
  Control("item SVC.B BID:real=1");
  MoxDummyEx* sub = NewTable(0);
  ASSERT_EQ(sub->StartDummyExS(bus_, nullptr).code, 0);
  Receiver r;
  MoxQuor3SubHandle* h = nullptr;
  ASSERT_EQ(sub->Subscribe(&h, "SVC.B", Receive, &r, 0).code, 0);
  // The image has to be in before anything is published. The publication of SVC.B at the end is
  // then the second entry of r.
  ASSERT_TRUE(RunUntil([&] { return r.got.size() == 1; }));

  MoxDummyEx* pub = NewTable(0);
  ASSERT_EQ(pub->StartDummyExP(bus_).code, 0);
  ASSERT_EQ(pub->Publish("SVC.A", MOX_MSG_UPDATE, STATUS_OK, const_cast<char*>("\x01\x02"), 2,
                         nullptr, 0, nullptr, 0)
                .code,
            0);
  ASSERT_TRUE(RunUntil([&] { return spy.got.size() == 1; }));
  EXPECT_EQ(spy.got[0].first, "_QUOR.SVC.PUB");
  EXPECT_EQ(Hex(spy.got[0].second),
            "CE 13 AA 1F 01 00 00 00 40 02 4D 00 06 02 5A 89 02 41 00 81 00 00 00 1E 02 55 00 02 "
            "02 75 00 02 48 00 02 02 68 00 02 41 00 02 02 61 00 02 50 00 06 04 00 00 00 07 02 44 "
            "00 81 00 00 00 0B 06 53 56 43 2E 41 00 03 02 01 02");
  // M=23177 is 0x5A89 in decimal, the same value that the contribution test puts into its
  // hand-made reply.
  EXPECT_EQ(AwaitLogged("pub", 1),
            std::vector<std::string>{"_QUOR.SVC.PUB M=23177 A={U=u,H=h,A=a,P=7} D={SVC.A=0x0102}"});

  // Immediate: on a subject with a dot itself, on a service's publish
  // subject otherwise.
  ASSERT_EQ(pub->Publish("SVC.X", MOX_MSG_UPDATE, STATUS_OK, const_cast<char*>("x"), 1, nullptr, 0,
                         nullptr, MOX_PROPERTY_REQUEST_TYPE, 11, 0)
                .code,
            0);
  ASSERT_EQ(pub->Publish("SVC", MOX_MSG_UPDATE, STATUS_OK, const_cast<char*>("y"), 1, nullptr, 0,
                         nullptr, MOX_PROPERTY_REQUEST_TYPE, 11, MOX_PROPERTY_SEND_IDENTITY, 0, 0)
                .code,
            0);
  ASSERT_TRUE(RunUntil([&] { return spy.got.size() == 3; }));
  EXPECT_EQ(spy.got[1].first, "SVC.X");
  EXPECT_EQ(spy.got[2].first, "_QUOR.SVC.PUB");
  // The service shows 'y' as 0x79. With MOX_PROPERTY_SEND_IDENTITY at 0 the A={...} part of the
  // first line is gone.
  EXPECT_EQ(AwaitLogged("pub", 2).back(), "_QUOR.SVC.PUB M=23177 D={SVC=0x79}");

  // A publication of a served item goes on to its subscribers.
  MoxMsg data;
  data.Append("BID", 2.5);
  ASSERT_EQ(pub->Publish("SVC.B", MOX_MSG_UPDATE, STATUS_OK, data.Packed(), data.PackSize(),
                         nullptr, 0, nullptr, 0)
                .code,
            0);
  ASSERT_TRUE(RunUntil([&] { return r.got.size() == 2; }));
  EXPECT_EQ(r.got[1].subject, "SVC.B");
  EXPECT_EQ(r.got[1].type, MOX_MSG_UPDATE);
  EXPECT_GT(r.got[1].size, 0u);
}

TEST_F(PublishEndToEnd, ContributionsAreAnsweredAndEachClosureComesBackOnce) {
  MoxDummyEx* t = NewTable(0);
  ASSERT_EQ(t->StartDummyExC(bus_).code, 0);
  ASSERT_EQ(t->SetProperty(MOX_PROPERTY_CONTRIB_CALLBACK, OnReply, 0).code, 0);
  // The closures are told apart by address, and the numbers in them are never read.
  int one = 1, two = 2, three = 3, four = 4, five = 5;

  ASSERT_EQ(t->Contribute("SVC.A", const_cast<char*>("a"), 1, &one).code, 0);
  ASSERT_EQ(t->Contribute("SVC.B", const_cast<char*>("b"), 1, &two).code, 0);
  ASSERT_EQ(t->Contribute("SVC.C", const_cast<char*>("c"), 1, nullptr).code, 0);
  ASSERT_TRUE(RunUntil([&] { return replies_.size() == 3; }));
  // After is enough here without a wait: the replies have arrived, so the service has already seen
  // the request.
  const std::vector<std::string> logged = After("contrib");
  ASSERT_EQ(logged.size(), 1u) << "one request for the three";
  // rfind with position 0 tests for a prefix. The rest of the inbox name is left open.
  EXPECT_EQ(logged[0].rfind("_QUOR.CONTRIB.SVC.SVC reply=_INBOX.", 0), 0u) << logged[0];
  struct Want {
    const char* subject;
    void* closure;
  };
  const Want want[] = {{"SVC.A", &one}, {"SVC.B", &two}, {"SVC.C", nullptr}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(replies_[i].subject, want[i].subject);
    EXPECT_EQ(replies_[i].type, MOX_MSG_CONTRIB_REPLY);
    EXPECT_EQ(replies_[i].status, STATUS_CONTRIB_ACK);
    EXPECT_EQ(replies_[i].data, "ACK");
    EXPECT_EQ(replies_[i].text, "Contribution accepted");
    EXPECT_EQ(replies_[i].closure, want[i].closure) << i;
  }

  Control("contrib nack");
  ASSERT_EQ(t->Contribute("SVC.A", const_cast<char*>("a"), 1, &three).code, 0);
  ASSERT_TRUE(RunUntil([&] { return replies_.size() == 4; }));
  EXPECT_EQ(replies_[3].status, STATUS_CONTRIB_NACK);
  EXPECT_EQ(replies_[3].data, "NACK");
  EXPECT_EQ(replies_[3].closure, &three);

  Control("contrib status 82");
  ASSERT_EQ(t->Contribute("SVC.A", const_cast<char*>("a"), 1, &four).code, 0);
  ASSERT_TRUE(RunUntil([&] { return replies_.size() == 5; }));
  // The item carries a number and no text, so the status comes from the item and the data stays
  // empty.
  EXPECT_EQ(replies_[4].status, 82) << "the item's UINT value";
  EXPECT_EQ(replies_[4].data, "");
  EXPECT_EQ(replies_[4].closure, &four);

  // A reply that names a handle the table never gave out.
  Control("contrib ignore");
  ASSERT_EQ(t->Contribute("SVC.A", const_cast<char*>("a"), 1, &five).code, 0);
  // The fourth request is this one: one for the first three contributions, then one each for nack,
  // status and ignore. Waiting for it makes sure that five's closure is pending before the reply
  // is forged.
  AwaitLogged("contrib", 4);
  MoxMsg items, reply;
  const unsigned char unknown[4] = {0x7F, 0xFF, 0xFF, 0xFF};
  // The handle travels as the OPAQUE hint of the item. Size 4 for "ACK" counts its NUL.
  items.Append("SVC.A", MOXMSG_STRING, 4, "ACK", MOXMSG_OPAQUE, 4, unknown);
  reply.Append("M", uint16_t(0x5A89));
  reply.Append("S", uint8_t(STATUS_CONTRIB_ACK));
  reply.Append("D", &items);
  testing::internal::CaptureStderr();
  std::string hex = Hex(Packed(reply));
  hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
  Control("reply " + hex);
  // The outcome is kept and asserted after the capture has ended, so a failed wait doesn't leave
  // stderr captured.
  const bool arrived = RunUntil([&] { return replies_.size() == 6; });
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(arrived);
  EXPECT_NE(err.find("QUOR3: Error on contribute closure.\n"), std::string::npos) << err;
  EXPECT_EQ(replies_[5].closure, nullptr);
  // The closures of one to four left the list with their replies, and SVC.C had none to store. The
  // unknown handle must not have removed five's.
  EXPECT_EQ(t->impl->contribClosures->NumItems(), 1) << "five's closure is still pending";
}

TEST_F(PublishEndToEnd, SubscriptionsStayFresh) {
  Control("item SVC.Q BID:real=1");
  Control("item SVC.R BID:real=2");
  Control("item SVC.E expire=20 BID:real=3");
  Control("withhold subject=SVC.Q");
  MoxDummyEx* t = NewTable(1);
  ASSERT_EQ(t->StartDummyExS(bus_, nullptr).code, 0);
  Receiver q, late, r, cached, e;
  MoxQuor3SubHandle* h = nullptr;
  ASSERT_EQ(t->Subscribe(&h, "SVC.Q", Receive, &q, 0).code, 0);
  ASSERT_EQ(t->Subscribe(&h, "SVC.Q", Receive, &late, MOX_PROPERTY_FIRST_DATA_TIMEOUT, 5, 0).code, 0);
  // Each Subscribe overwrites h, so the node is taken at once. The test needs it to reach
  // timeoutTimer.
  MoxSubscNode* waiting = static_cast<MoxSubscNode*>(h);
  ASSERT_EQ(t->Subscribe(&h, "SVC.R", Receive, &r, MOX_PROPERTY_FIRST_DATA_TIMEOUT, 5, 0).code, 0);
  MoxSubscNode* served = static_cast<MoxSubscNode*>(h);
  ASSERT_EQ(t->Subscribe(&h, "SVC.E", Receive, &e, 0).code, 0);
  ASSERT_TRUE(RunUntil([&] { return r.got.size() == 1 && e.got.size() == 1; }));
  ASSERT_EQ(AwaitLogged("sub", 1).size(), 1u) << "the four subjects in one request";

  // The first-data time-outs, as if 5 seconds had passed.
  MoxSubscNode::TimeoutCBack(waiting, waiting->timeoutTimer);
  MoxSubscNode::TimeoutCBack(served, served->timeoutTimer);
  ASSERT_EQ(late.got.size(), 1u);
  EXPECT_EQ(late.got[0].status, STATUS_TIMEOUT);
  EXPECT_EQ(r.got.size(), 1u) << "its image came in time";

  // The expiry of SVC.E.
  IntMoxCacheMsg ref;
  ASSERT_TRUE(t->impl->cache->Find("SVC.E", &ref));
  EXPECT_EQ(t->impl->NodeOf(ref.item->UserData())->timeoutCount, 10);

  // Review passes: without an image SVC.Q is refreshed, and resubscribed
  // on the fifth pass.
  _MoxServiceTable* impl = t->impl;
  // Counting the lines logged so far lets each pass look only at the requests it caused itself.
  size_t before = After("sub").size();
  std::vector<std::string> asked;
  for (int pass = 1; pass <= 5; ++pass) {
    _MoxServiceTable::ReviewSubjects(impl, impl->reviewTimer);
    const std::vector<std::string> now = AwaitLogged("sub", before + 1);
    ASSERT_GT(now.size(), before) << "pass " << pass;
    for (size_t i = before; i < now.size(); ++i)
      if (now[i].find("SVC.Q=0") != std::string::npos)
        asked.push_back(now[i].substr(now[i].find(" T="), now[i].find(" A=") - now[i].find(" T=")));
    before = now.size();
  }
  EXPECT_EQ(asked, (std::vector<std::string>{" T=32", " T=32", " T=32", " T=32", " T=132"}));
  EXPECT_TRUE(q.got.empty());
  Control("clear-rules");
  _MoxServiceTable::ReviewSubjects(impl, impl->reviewTimer);
  ASSERT_TRUE(RunUntil([&] { return q.got.size() == 1; }));
  EXPECT_EQ(q.got[0].indicator & 0x02, 0x02) << "the image, at last";

  // A late subscriber asking for the cached image gets it without a request.
  Pump(100);
  // The pump before the count lets requests still under way be logged. The one after the delivery
  // gives an unwanted request time to show up before the counts are compared.
  before = After("sub").size();
  ASSERT_EQ(t->Subscribe(&h, "SVC.R", Receive, &cached, MOX_PROPERTY_USE_CACHED_IMAGE, 1, 0).code, 0);
  ASSERT_TRUE(RunUntil([&] { return cached.got.size() == 1; }));
  EXPECT_EQ(cached.got[0].subject, "SVC.R");
  EXPECT_GT(cached.got[0].size, 0u);
  Pump(100);
  EXPECT_EQ(After("sub").size(), before);
}

}  // namespace
