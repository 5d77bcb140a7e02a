// Publishing and contribution on a recording transport: the bytes of batched
// and immediate publications, when batches are flushed, the refusals, and
// contribution replies handing each closure back once.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "mox/MoxBytes.h"
#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/quor3/tests/failsafe_lines.h"
#include "mox/quor3/tests/fake_transport.h"
#include "mox/quor3valid/Quor3Validator.h"
#include "mox/session/MoxSession.h"
#include "msg/IntMoxMsg.h"

namespace {

using quor3test::FakeTransport;
using quor3test::SentRequest;

std::string Hex(const std::string& b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : b) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string Packed(MoxMsg& m) { return std::string(m.Packed(), m.PackSize()); }

// The packed bytes of one field, as a message of that field alone holds them.
std::string FieldBytes(const std::function<void(MoxMsg&)>& append) {
  MoxMsg m;
  append(m);
  return Packed(m).substr(9);
}

// type is the numeric type of the field, and hint stays empty when the field has none.
struct Item {
  std::string name;
  uint8_t type;
  std::string data;
  std::string hint;
};

// The fields of the nested message `outer` of a packed message.
std::vector<Item> Items(std::string bytes, const char* outer) {
  std::vector<Item> out;
  IntMoxMsg m;
  if (!m.Init(reinterpret_cast<unsigned char*>(&bytes[0]), bytes.size())) return out;
  IntMoxField f;
  while (f.getNextField(m)) {
    // Bit 0x40 of the descriptor marks a field with a hint. Reading the hint moves m past it,
    // without which the next getNextField would start in the wrong place. A copy is used so that f
    // keeps describing the field itself.
    if (f.descriptor & 0x40) {
      IntMoxField h = f;
      h.getHint(m);
    }
    if (std::strcmp(reinterpret_cast<const char*>(f.name), outer) != 0) continue;
    IntMoxMsg d;
    // The nested fields begin right at the field's data, so the inner message is set up by hand
    // over the same bytes and not through Init.
    d.start = d.cur = f.data;
    d.end = f.data + f.size;
    d.length = f.size;
    IntMoxField i;
    while (i.getNextField(d)) {
      // An unnamed field has a null name and is listed as "", which the PublishImmediate cases
      // expect from a transport that needs no subject.
      Item item{i.name ? reinterpret_cast<const char*>(i.name) : "", i.type,
                std::string(reinterpret_cast<char*>(i.data), i.size), ""};
      if (i.descriptor & 0x40) {
        IntMoxField h = i;
        if (h.getHint(d) && h.data) item.hint.assign(reinterpret_cast<char*>(h.data), h.size);
      }
      out.push_back(item);
    }
  }
  return out;
}

struct Delivered {
  std::string subject;
  int type, status;
  std::string data, text;
  void* closure;
};
// OnReply gets the contribution's closure and nothing of the fixture, so it reaches the fixture's
// vector through this pointer.
std::vector<Delivered>* gDelivered = nullptr;

// The data is kept over its full DataSize, including a closing NUL: "ok" arrives as three bytes.
// Null data is taken to come with size 0.
void OnReply(MoxQuor3SubUpdate* u, void* closure) {
  gDelivered->push_back({u->Subject() ? u->Subject() : "(none)", u->MsgType(), u->MsgStatus(),
                         std::string(static_cast<char*>(u->UpdateData()) ? static_cast<char*>(u->UpdateData()) : "", u->DataSize()),
                         u->DataStatusStr(), closure});
}

// A callout that returns 0 turns the call down, which Publish and Contribute report as code 8.
char Refuse(MoxQuor3SubHandle*, MoxQuor3SubUpdate*, void*) { return 0; }

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table runs on the fixture's own session, so nothing moves until Flush cycles that
    // session. Both transports only record, and the fixed identity keeps the header bytes the same
    // from run to run.
    table_ = new MoxServiceTable(1, &session_);
    ASSERT_EQ(table_->SetProperty(MOX_PROPERTY_USERNAME, "u", MOX_PROPERTY_HOSTNAME, "h",
                                  MOX_PROPERTY_APPLICATION_NAME, "a", MOX_PROPERTY_PID, 7, 0)
                  .code,
              0);
    ASSERT_EQ(table_->ActivatePublisher(&pub_), 0);
    ASSERT_EQ(table_->ActivateContribution(&contrib_), 0);
    ASSERT_EQ(table_->SetProperty(MOX_PROPERTY_CONTRIB_CALLBACK, OnReply, 0).code, 0);
    gDelivered = &delivered_;
  }
  void TearDown() override {
    // The table goes first, while the session and the transports it uses, members of the fixture,
    // still exist.
    delete table_;
    gDelivered = nullptr;
  }
  // The loop runs the session until the flush timer is gone, at most three cycles, and does
  // nothing when no batch is waiting.
  void Flush() {
    for (int i = 0; i < 3 && table_->impl->batchFlushTimer; ++i) session_.MainLoopCycle();
  }
  // No request type is given, so the publication joins the open batch and leaves with Flush or
  // when a publication with another header pushes it out.
  MoxErr Batched(const char* subject, _ticker_msg_t type = MOX_MSG_UPDATE) {
    return table_->Publish(subject, type, STATUS_OK, const_cast<char*>("\x01\x02"), 2, nullptr, 0,
                           nullptr, 0);
  }
  // The sink wants writable bytes. The copy made for each call lets a test feed the same reply
  // twice.
  int Sink(std::string bytes) {
    return table_->Quor3_ContribSink(&bytes[0], uint32_t(bytes.size()));
  }

  MoxSession session_;
  FakeTransport pub_, contrib_;
  MoxServiceTable* table_ = nullptr;
  std::vector<Delivered> delivered_;
};

TEST_F(PublishTest, BatchedPublicationIsItsExactBytes) {
  ASSERT_EQ(Batched("SVC.A").code, 0);
  EXPECT_TRUE(pub_.published.empty()) << "held until the batch flush";
  Flush();
  ASSERT_EQ(pub_.published.size(), 1u);
  EXPECT_EQ(pub_.published[0].subject, "_QUOR.SVC.PUB");
  EXPECT_EQ(Hex(pub_.published[0].bytes),
            "CE 13 AA 1F 01 00 00 00 40 02 4D 00 06 02 5A 89 02 41 00 81 00 00 00 1E 02 55 00 02 "
            "02 75 00 02 48 00 02 02 68 00 02 41 00 02 02 61 00 02 50 00 06 04 00 00 00 07 02 44 "
            "00 81 00 00 00 0B 06 53 56 43 2E 41 00 03 02 01 02");
}

TEST_F(PublishTest, OneHeaderOneMessageAnotherHeaderFlushesFirst) {
  // SVC.A and SVC.B share service and message type, hence one header and one message. SVC.C
  // differs in type and pushes them out, then OTHER.A differs in service and pushes SVC.C out.
  // OTHER.A is left for Flush, which makes three messages.
  Batched("SVC.A");
  Batched("SVC.B");
  EXPECT_TRUE(pub_.published.empty());
  Batched("SVC.C", MOX_MSG_CLOSING);
  ASSERT_EQ(pub_.published.size(), 1u) << "the open batch leaves before the new header";
  Batched("OTHER.A", MOX_MSG_CLOSING);
  ASSERT_EQ(pub_.published.size(), 2u) << "so does a batch of another service";
  Flush();
  ASSERT_EQ(pub_.published.size(), 3u);
  std::vector<std::string> names;
  for (const Item& i : Items(pub_.published[0].bytes, "D")) names.push_back(i.name);
  EXPECT_EQ(names, (std::vector<std::string>{"SVC.A", "SVC.B"}));
  EXPECT_EQ(Items(pub_.published[1].bytes, "D").size(), 1u);
  EXPECT_EQ(pub_.published[2].subject, "_QUOR.OTHER.PUB");
}

// sentOn is the subject the transport must see, and items what the message must hold under D. With
// data the item has type 3. Without data a named item remains with type 1, and an unnamed one is
// left out altogether.
struct Immediate {
  const char* subject;
  char requiresSubject;
  bool withData;
  const char* sentOn;
  std::vector<std::pair<std::string, int>> items;  // name, type
};
void PrintTo(const Immediate& c, std::ostream* os) {
  *os << c.subject << (c.requiresSubject ? " named" : " unnamed") << (c.withData ? "" : " empty");
}
class PublishImmediate : public PublishTest, public ::testing::WithParamInterface<Immediate> {};

TEST_P(PublishImmediate, GoesOutAtOnceOnItsSubject) {
  const Immediate& c = GetParam();
  // This has to be set before the publication, as it decides whether the item carries its subject
  // as a name.
  pub_.requiresSubject = c.requiresSubject;
  // A batch is left open on purpose: the immediate publication must push it out first, so it is
  // itself the second message.
  Batched("SVC.A");
  ASSERT_EQ(table_->Publish(c.subject, MOX_MSG_UPDATE, STATUS_OK,
                            c.withData ? const_cast<char*>("xy") : nullptr, c.withData ? 2 : 0,
                            nullptr, 0, nullptr, MOX_PROPERTY_REQUEST_TYPE, 11,
                            MOX_PROPERTY_CONTROL_TYPE, 2, 0)
                .code,
            0);
  ASSERT_EQ(pub_.published.size(), 2u) << "the batch leaves first";
  EXPECT_EQ(pub_.published[1].subject, c.sentOn);
  std::vector<std::pair<std::string, int>> items;
  for (const Item& i : Items(pub_.published[1].bytes, "D")) items.push_back({i.name, i.type});
  EXPECT_EQ(items, c.items);
  // The expected bytes are built by MoxMsg from a two-byte value, so the check covers the width of
  // the field as well as its value.
  const std::string control =
      FieldBytes([](MoxMsg& m) { m.Append("C", static_cast<unsigned short>(2)); });
  EXPECT_NE(pub_.published[1].bytes.find(control), std::string::npos) << "C is UINT 2 at once";
}

INSTANTIATE_TEST_SUITE_P(
    Subjects, PublishImmediate,
    ::testing::Values(Immediate{"ABC", 1, true, "_QUOR.ABC.PUB", {{"ABC", 3}}},
                      Immediate{"ABC.X", 1, true, "ABC.X", {{"ABC.X", 3}}},
                      Immediate{"ABC.X", 0, true, "ABC.X", {{"", 3}}},
                      Immediate{"ABC.X", 1, false, "ABC.X", {{"ABC.X", 1}}},
                      Immediate{"ABC.X", 0, false, "ABC.X", {}}));

TEST_F(PublishTest, DataTypeTakesTheFewestBytes) {
  // The highest value of a width already takes the next one: 254 fits one byte but 255 takes two,
  // and 0xFFFE fits two but 0xFFFF takes four.
  const std::vector<std::pair<uint32_t, uint32_t>> cases = {
      {254, 1}, {255, 2}, {0xFFFE, 2}, {0xFFFF, 4}};
  for (const auto& c : cases) {
    // The record is emptied for each case, so index 0 is the message just sent.
    pub_.published.clear();
    ASSERT_EQ(table_->Publish("SVC.A", MOX_MSG_UPDATE, STATUS_OK, const_cast<char*>("x"), 1,
                              nullptr, 0, nullptr, MOX_PROPERTY_REQUEST_TYPE, 11,
                              MOX_PROPERTY_DATA_TYPE, c.first, 0)
                  .code,
              0);
    ASSERT_EQ(pub_.published.size(), 1u);
    // One of the three conditions holds for each case, so the message has a single field "t" of
    // the expected width. Searching for its bytes fails if the table picks a wider or a narrower
    // type.
    const std::string field = FieldBytes([&](MoxMsg& m) {
      if (c.second == 1) m.Append("t", static_cast<unsigned char>(c.first));
      if (c.second == 2) m.Append("t", static_cast<unsigned short>(c.first));
      if (c.second == 4) m.Append("t", c.first);
    });
    EXPECT_NE(pub_.published[0].bytes.find(field), std::string::npos) << c.first;
  }
}

// The failure must show both in the returned error and in lastError. It can be returned directly
// because an immediate publication is sent within the call.
TEST_F(PublishTest, ImmediateSendFailureIsReported) {
  pub_.failSend = true;
  const MoxErr r = table_->Publish("ABC.X", MOX_MSG_UPDATE, STATUS_OK, const_cast<char*>("x"), 1,
                                   nullptr, 0, nullptr, MOX_PROPERTY_REQUEST_TYPE, 11, 0);
  EXPECT_EQ(r.family, 9);
  EXPECT_EQ(r.code, 7);
  EXPECT_EQ(table_->lastError.code, 7);
}

// text is the exact stderr output, so an empty one demands that the refusal prints nothing.
struct Refusal {
  const char* name;
  int code;
  const char* text;
  std::function<MoxErr(MoxServiceTable*)> call;
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }
class PublishRefuses : public PublishTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(PublishRefuses, SendsAndQueuesNothing) {
  const Refusal& c = GetParam();
  testing::internal::CaptureStderr();
  const MoxErr r = c.call(table_);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.code, c.code);
  EXPECT_EQ(table_->lastError.code, c.code);
  EXPECT_EQ(err, c.text);
  // A refused call could still have left something in a batch. Flushing before the transports are
  // checked would bring it out.
  Flush();
  EXPECT_TRUE(pub_.published.empty());
  EXPECT_TRUE(contrib_.requests.empty());
}

// One property and its value are passed on, followed by the 0 that ends the list. Cases about the
// subject or a callout pass MOX_PROPERTY_GROUP_ID merely to fill that place.
MoxErr Pub(MoxServiceTable* t, const char* subject, int p1, long v1) {
  return t->Publish(subject, MOX_MSG_UPDATE, STATUS_OK, const_cast<char*>("x"), 1, nullptr, 0,
                    nullptr, p1, v1, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PublishRefuses,
    ::testing::Values(
        Refusal{"RequestType", 1, "QUOR3: Unsupported request type 12 passed to Publish\n",
                [](MoxServiceTable* t) { return Pub(t, "S.A", MOX_PROPERTY_REQUEST_TYPE, 12); }},
        Refusal{"Control", 1, "QUOR3: Unsupported control type 3 passed to Publish\n",
                [](MoxServiceTable* t) { return Pub(t, "S.A", MOX_PROPERTY_CONTROL_TYPE, 3); }},
        Refusal{"Property", 1, "QUOR3: Unsupported property 42 passed to Publish\n",
                [](MoxServiceTable* t) { return Pub(t, "S.A", MOX_PROPERTY_WANT_IMAGE, 1); }},
        Refusal{"RouteWithoutList", 1, "QUOR3: Incorrect messge route list passed to Publish\n",
                [](MoxServiceTable* t) { return Pub(t, "S.A", MOX_PROPERTY_ROUTE_LENGTH, 3); }},
        Refusal{"NullSubject", 1, "",
                [](MoxServiceTable* t) { return Pub(t, nullptr, MOX_PROPERTY_GROUP_ID, 1); }},
        Refusal{"DotSubject", 1, "",
                [](MoxServiceTable* t) { return Pub(t, ".A", MOX_PROPERTY_GROUP_ID, 1); }},
        Refusal{"ContribDotSubject", 1, "",
                [](MoxServiceTable* t) { return t->Contribute(".A", nullptr, 0, nullptr); }},
        Refusal{"ContribNullSubject", 1, "",
                [](MoxServiceTable* t) { return t->Contribute(nullptr, nullptr, 0, nullptr); }},
        Refusal{"PublishCallout", 8, "",
                [](MoxServiceTable* t) {
                  // The callout is installed within the call under test because each case starts
                  // with a fresh fixture, whose table has none.
                  t->SetProperty(MOX_PROPERTY_PUBLISH_CALLOUT, Refuse, 0);
                  return Pub(t, "S.A", MOX_PROPERTY_GROUP_ID, 1);
                }},
        Refusal{"ContributeCallout", 8, "",
                [](MoxServiceTable* t) {
                  t->SetProperty(MOX_PROPERTY_CONTRIBUTE_CALLOUT, Refuse, 0);
                  // A closure is passed here, so the refusal is tested for a contribution that
                  // would have needed a place in the closure list.
                  return t->Contribute("S.A", nullptr, 0, t);
                }}),
    [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

// The table has no publisher or contribution transport activated. Code 6 must come before anything
// is stored: no pending contribution, no closure list and no flush timer.
TEST(PublishWithoutTransport, AnswersSixAndQueuesNothing) {
  MoxSession session;
  MoxServiceTable table(1, &session);
  EXPECT_EQ(Pub(&table, "S.A", MOX_PROPERTY_GROUP_ID, 1).code, 6);
  int closure = 0;
  EXPECT_EQ(table.Contribute("S.A", const_cast<char*>("x"), 1, &closure).code, 6);
  EXPECT_EQ(table.impl->contribPending, 0);
  EXPECT_EQ(table.impl->contribClosures, nullptr);
  EXPECT_EQ(table.impl->batchFlushTimer, nullptr);
}

// --- contribution

struct Reply {
  MoxMsg m;
  MoxMsg d;
  // A reply is built in two messages: m holds the header fields, and d collects the items until
  // Bytes nests it as D. The text in F is what the callback later gets from DataStatusStr.
  explicit Reply(uint8_t status) {
    m.Append("M", static_cast<unsigned short>(0x5A89));
    m.Append("S", status);
    m.Append("F", "done");
  }
  // The size counts the NUL, so "ok" is sent as three bytes. An empty hint gives a plain string
  // item, which stands for a contribution without a closure.
  Reply& Text(const char* name, const char* text, const std::string& hint) {
    if (hint.empty())
      d.Append(name, text);
    else
      d.Append(name, MOXMSG_STRING, uint32_t(std::strlen(text) + 1), text, MOXMSG_OPAQUE,
               uint32_t(hint.size()), hint.data());
    return *this;
  }
  // The status goes out as a one-byte UINT, with the closure's handle as its hint.
  Reply& Status(const char* name, uint8_t status, const std::string& hint) {
    d.Append(name, MOXMSG_UINT, 1, &status, MOXMSG_OPAQUE, uint32_t(hint.size()), hint.data());
    return *this;
  }
  // Call this last and once for each Reply, since a second call would append another D to m.
  std::string Bytes() {
    m.Append("D", &d);
    return Packed(m);
  }
};

TEST_F(PublishTest, ContributionsGoPerServiceAndTheirClosuresComeBackOnce) {
  int a = 0, b = 0, c = 0;
  ASSERT_EQ(table_->Contribute("SVC.A", const_cast<char*>("1"), 1, &a).code, 0);
  ASSERT_EQ(table_->Contribute("SVC.B", const_cast<char*>("2"), 1, &b).code, 0);
  EXPECT_TRUE(contrib_.requests.empty());
  // OTHER.B belongs to another service, so adding it sends the two SVC contributions at once. It
  // waits for Flush itself.
  ASSERT_EQ(table_->Contribute("OTHER.B", nullptr, 0, &c).code, 0);
  ASSERT_EQ(contrib_.requests.size(), 1u) << "the first batch leaves before the second opens";
  EXPECT_EQ(contrib_.requests[0].subject, "_QUOR.CONTRIB.SVC.SVC");
  EXPECT_EQ(contrib_.requests[0].kind, QUOR3_REQUEST_CONTRIBUTION);
  Flush();
  ASSERT_EQ(contrib_.requests.size(), 2u);
  EXPECT_EQ(contrib_.requests[1].subject, "_QUOR.CONTRIB.OTHER.OTHER");

  // Contributions are nested under C, where publications use D. The hint is the four-byte handle
  // under which the table keeps the closure, and the replies below send it back.
  const std::vector<Item> items = Items(contrib_.requests[0].bytes, "C");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].name, "SVC.A");
  EXPECT_EQ(items[0].data, "1");
  ASSERT_EQ(items[0].hint.size(), 4u);
  ASSERT_EQ(items[1].hint.size(), 4u);

  // S 81 (ACK) and a STRING item, then a UINT item of 82 (NACK) that holds for what follows.
  const std::string reply = Reply(STATUS_CONTRIB_ACK)
                                .Text("SVC.A", "ok", items[0].hint)
                                .Status("SVC.B", STATUS_CONTRIB_NACK, items[1].hint)
                                .Text("SVC.C", "late", "")
                                .Bytes();
  // The STRING item takes its status from S, and the UINT item sets NACK for itself and for SVC.C
  // after it. SVC.C has no hint, so its null closure is no error.
  ASSERT_EQ(Sink(reply), 0);
  ASSERT_EQ(delivered_.size(), 3u);
  EXPECT_EQ(delivered_[0].subject, "SVC.A");
  EXPECT_EQ(delivered_[0].type, MOX_MSG_CONTRIB_REPLY);
  EXPECT_EQ(delivered_[0].status, STATUS_CONTRIB_ACK);
  EXPECT_EQ(delivered_[0].data, std::string("ok\0", 3));
  EXPECT_EQ(delivered_[0].text, "done");
  EXPECT_EQ(delivered_[0].closure, &a);
  EXPECT_EQ(delivered_[1].status, STATUS_CONTRIB_NACK);
  EXPECT_EQ(delivered_[1].closure, &b);
  EXPECT_EQ(delivered_[2].status, STATUS_CONTRIB_NACK);
  EXPECT_EQ(delivered_[2].closure, nullptr);

  // The same handles again name nothing any more.
  delivered_.clear();
  testing::internal::CaptureStderr();
  // Handing out a closure removes it from the list, so the two handles now fail and print one
  // message each. The three items are still delivered, two of them with null in place of the
  // closure they had before.
  ASSERT_EQ(Sink(reply), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "QUOR3: Error on contribute closure.\nQUOR3: Error on contribute closure.\n");
  ASSERT_EQ(delivered_.size(), 3u);
  EXPECT_EQ(delivered_[0].closure, nullptr);
  EXPECT_EQ(delivered_[1].closure, nullptr);
}

// A handle must stand for one contribution and not just for a slot. Otherwise a late copy of an
// old reply would take the closure of whichever contribution holds the slot now.
TEST_F(PublishTest, AReplayedReplyFindsNoClosureAfterItsSlotCameBack) {
  int first = 0;
  ASSERT_EQ(table_->Contribute("SVC.A", const_cast<char*>("1"), 1, &first).code, 0);
  Flush();
  ASSERT_EQ(contrib_.requests.size(), 1u);
  // at(0) throws when the request holds no item, where plain indexing would read past the end.
  const std::string firstHint = Items(contrib_.requests[0].bytes, "C").at(0).hint;
  const std::string firstReply =
      Reply(STATUS_CONTRIB_ACK).Status("SVC.A", STATUS_CONTRIB_ACK, firstHint).Bytes();
  ASSERT_EQ(Sink(firstReply), 0);
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0].closure, &first);

  // 16000 pending contributions: the last takes the first one's slot again.
  std::vector<int> pending(16000);
  for (int& p : pending)
    ASSERT_EQ(table_->Contribute("SVC.B", const_cast<char*>("2"), 1, &p).code, 0);
  Flush();
  std::vector<Item> items;
  // Request 0 carried the first contribution, so reading starts at 1. The count is checked next
  // because items.back() is the last contribution only if none is missing.
  for (size_t i = 1; i < contrib_.requests.size(); ++i)
    for (const Item& item : Items(contrib_.requests[i].bytes, "C")) items.push_back(item);
  ASSERT_EQ(items.size(), pending.size());
  const std::string lastHint = items.back().hint;

  // The first reply, replayed, names nothing; the last contribution's own
  // reply still finds its closure.
  delivered_.clear();
  testing::internal::CaptureStderr();
  // The replay comes before the last contribution's reply. If the old handle matched the reused
  // slot, it would take the closure and the second reply would find none.
  ASSERT_EQ(Sink(firstReply), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "QUOR3: Error on contribute closure.\n");
  ASSERT_EQ(Sink(Reply(STATUS_CONTRIB_ACK).Status("SVC.B", STATUS_CONTRIB_ACK, lastHint).Bytes()),
            0);
  ASSERT_EQ(delivered_.size(), 2u);
  EXPECT_EQ(delivered_[0].closure, nullptr);
  EXPECT_EQ(delivered_[1].closure, &pending.back());
}

// The closures a reply hands back, in order.
std::vector<void*>* gClosures = nullptr;
// Only the closure is kept, as these tests compare nothing else of a reply.
void OnClosure(MoxQuor3SubUpdate*, void* closure) { gClosures->push_back(closure); }

// A service that stays silent while contributions with closures pile up to
// the limit of pending closures and past it, then answers every one.
TEST_F(PublishTest, ABurstPastTheClosureLimitIsRefusedAndLeavesNothingBehind) {
  std::vector<void*> closures;
  gClosures = &closures;
  ASSERT_EQ(table_->SetProperty(MOX_PROPERTY_CONTRIB_CALLBACK, OnClosure, 0).code, 0);
  // This is the number of closures that may be pending at once: 63 blocks of the list.
  const size_t limit = 63 * MOXMEMLIST_BLOCK_SLOTS;
  // One char for each contribution is enough, as only its address matters as a closure.
  std::vector<char> pending(limit);
  std::vector<std::string> hints;
  hints.reserve(limit);
  // Sent and read back a few thousand contributions at a time, so that no
  // batch grows large.
  const size_t chunk = 2000;
  // Hints are added in the order of sending, so hints[i] is the handle of pending[i]. The reply
  // loop below depends on that. Clearing the requests keeps an item from being read twice.
  auto collect = [&] {
    Flush();
    for (const SentRequest& r : contrib_.requests)
      for (const Item& item : Items(r.bytes, "C")) hints.push_back(item.hint);
    contrib_.requests.clear();
  };
  for (size_t i = 0; i < limit; ++i) {
    ASSERT_EQ(table_->Contribute("SVC.A", nullptr, 0, &pending[i]).code, 0) << i;
    // The limit must be a multiple of chunk, or the last contributions would not be collected and
    // the reply loop would index past hints. As 63 and 2000 have no common factor, the block size
    // itself has to be a multiple of 2000.
    if ((i + 1) % chunk == 0) collect();
  }
  ASSERT_EQ(hints.size(), limit);

  // At the limit: refused, and nothing changes, not even the open batch of
  // another service.
  int extra = 0;
  // This opens a batch for OTHER. An accepted SVC.B would send it off, so finding it still open
  // shows that the limit is checked before the batch is touched.
  ASSERT_EQ(table_->Contribute("OTHER.A", const_cast<char*>("1"), 1, nullptr).code, 0);
  EXPECT_EQ(table_->Contribute("SVC.B", const_cast<char*>("2"), 1, &extra).code, 4);
  // The second try shows that a refusal uses up nothing and is given again.
  EXPECT_EQ(table_->Contribute("SVC.B", const_cast<char*>("2"), 1, &extra).code, 4);
  EXPECT_EQ(table_->impl->contribService, "OTHER");
  EXPECT_TRUE(contrib_.requests.empty());
  EXPECT_EQ(size_t(table_->impl->contribClosures->NumItems()), limit);
  // A contribution without a closure still goes.
  ASSERT_EQ(table_->Contribute("OTHER.B", const_cast<char*>("3"), 1, nullptr).code, 0);
  Flush();
  ASSERT_EQ(contrib_.requests.size(), 1u);
  // The two items are OTHER.A and OTHER.B, and the refused SVC.B is not among them.
  EXPECT_EQ(Items(contrib_.requests[0].bytes, "C").size(), 2u);
  contrib_.requests.clear();

  // The replies come, a few thousand at a time: each gives its own
  // contribution's closure.
  for (size_t from = 0; from < limit; from += chunk) {
    Reply reply(STATUS_CONTRIB_ACK);
    for (size_t i = from; i < from + chunk; ++i)
      reply.Status("SVC.A", STATUS_CONTRIB_ACK, hints[i]);
    ASSERT_EQ(Sink(reply.Bytes()), 0);
  }
  ASSERT_EQ(closures.size(), limit);
  // The order is compared too: reply item i must give back the closure of contribution i.
  for (size_t i = 0; i < limit; ++i) ASSERT_EQ(closures[i], &pending[i]) << i;

  // Accepted again, and the reply gives this contribution's closure.
  closures.clear();
  // The same contribution was refused before. It is accepted now because the replies have freed
  // the places.
  ASSERT_EQ(table_->Contribute("SVC.B", const_cast<char*>("2"), 1, &extra).code, 0);
  Flush();
  ASSERT_EQ(contrib_.requests.size(), 1u);
  const std::vector<Item> items = Items(contrib_.requests[0].bytes, "C");
  ASSERT_EQ(items.size(), 1u);
  ASSERT_EQ(Sink(Reply(STATUS_CONTRIB_ACK).Status("SVC.B", STATUS_CONTRIB_ACK, items[0].hint).Bytes()),
            0);
  EXPECT_EQ(closures, std::vector<void*>{&extra});
  // closures is a local vector, so the pointer to it is reset before it goes out of scope.
  gClosures = nullptr;
}

TEST_F(PublishTest, RepliesWithoutItemsOrWithBadHandlesOrMagic) {
  delivered_.clear();
  MoxMsg bare;
  bare.Append("M", static_cast<unsigned short>(0x5A89));
  // A reply holding M alone is valid. With no items it is delivered a single time, and its missing
  // S reads as status 0.
  EXPECT_EQ(Sink(Packed(bare)), 0);
  ASSERT_EQ(delivered_.size(), 1u) << "once, without data or closure";
  EXPECT_EQ(delivered_[0].closure, nullptr);
  EXPECT_EQ(delivered_[0].status, 0);

  delivered_.clear();
  testing::internal::CaptureStderr();
  // The first hint has the right size but names no pending closure, and the second has two bytes
  // in place of four. Both print the message, and both items are still delivered. The explicit
  // lengths keep the zero bytes in the strings.
  EXPECT_EQ(Sink(Reply(STATUS_CONTRIB_ACK).Status("X.A", 0, std::string("\0\0\0\x09", 4))
                     .Status("X.B", 0, std::string("\1\2", 2))
                     .Bytes()),
            0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "QUOR3: Error on contribute closure.\nQUOR3: Error on contribute closure.\n");
  EXPECT_EQ(delivered_.size(), 2u);

  MoxMsg other;
  // M is one below the 0x5A89 that the other replies carry, so the packet is turned down with -1
  // and not delivered as a reply.
  other.Append("M", static_cast<unsigned short>(0x5A88));
  table_->traceListens = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(Sink(Packed(other)), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "QUOR3: received non-QUOR3 packet\n");
  testing::internal::CaptureStderr();
  // The length is given because the bytes contain zeros. Nine bytes are a message's start with no
  // field after it, and the sink reports an error with -1.
  EXPECT_EQ(Sink(std::string("\xCE\x13\xAA\x1F\x01\x00\x00\x00\x40", 9)), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("QUOR3: Error on incoming packet: "),
            std::string::npos);
}

TEST_F(PublishTest, FailSafeChecksEachReplyAndDropsWhatItRefuses) {
  ASSERT_EQ(table_->EnableFailSafe(2).code, 0);
  testing::internal::CaptureStdout();
  // The first reply has a handle as its hint and passes the check. The second is the same without
  // the hint and is dropped with -1, so one delivery remains. That the handle names no closure
  // doesn't matter to the check.
  EXPECT_EQ(Sink(Reply(STATUS_CONTRIB_ACK).Text("SVC.A", "ok", std::string("\0\0\0\1", 4)).Bytes()), 0);
  EXPECT_EQ(Sink(Reply(STATUS_CONTRIB_ACK).Text("SVC.A", "ok", "").Bytes()), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(quor3test::FailSafeStatuses(out),
            (std::vector<std::string>{"None", "Validation error for QUOR3 message protocol"}))
      << out;
  EXPECT_EQ(delivered_.size(), 1u);
}

}  // namespace

// A contribute callout that contributes with a closure itself while the
// call that asked it holds the last place below the limit: the nested
// contribution takes that place and the outer one is refused, without the
// list making a block its handles could not name; once the replies come,
// contributions with closures are accepted again.
namespace nested {
MoxServiceTable* gTable = nullptr;
// Armed, the callout contributes once. It disarms itself before doing so, because the nested
// Contribute runs the callout again and would otherwise nest without end.
bool gArmed = false;
// The start value of -1 can't be taken for success, so the test notices if the callout never
// contributed.
int gCode = -1;
char gClosure;
char Callout(MoxQuor3SubHandle*, MoxQuor3SubUpdate*, void*) {
  if (gArmed) {
    gArmed = false;
    gCode = gTable->Contribute("SVC.N", nullptr, 0, &gClosure).code;
  }
  // A result other than 0 lets the contribution go on, so the outer call gets as far as the limit.
  return 1;
}
}  // namespace nested

TEST_F(PublishTest, AContributionFromTheCalloutAtTheClosureLimitLeavesRoomAfterTheReplies) {
  std::vector<void*> closures;
  gClosures = &closures;
  ASSERT_EQ(table_->SetProperty(MOX_PROPERTY_CONTRIB_CALLBACK, OnClosure, 0).code, 0);
  ASSERT_EQ(table_->SetProperty(MOX_PROPERTY_CONTRIBUTE_CALLOUT, nested::Callout, 0).code, 0);
  nested::gTable = table_;
  // All but one place taken, straight in the list (as many contributions
  // would take them, only quicker).
  const size_t limit = 63 * MOXMEMLIST_BLOCK_SLOTS;
  std::vector<char> pending(limit);
  std::vector<uint32_t> taken;
  taken.reserve(limit);
  // This is a reference to the table's own pointer, so the assignment below gives the table a new
  // list and later uses see that list.
  auto& list = table_->impl->contribClosures;
  list = std::make_unique<MoxMemList>();
  // The loop inserts limit - 1 closures, leaving one place free, and keeps their handles for
  // removal later.
  for (size_t i = 0; i + 1 < limit; ++i) taken.push_back(list->InsertItem(&pending[i]));

  nested::gArmed = true;
  int outer = 0;
  // When the outer call starts, a place is still free. The callout's contribution takes it, so the
  // outer one has to look at the limit again after the callout and ends with code 4.
  EXPECT_EQ(table_->Contribute("SVC.A", nullptr, 0, &outer).code, 4);
  EXPECT_EQ(nested::gCode, 0);
  EXPECT_EQ(size_t(list->NumItems()), limit);
  Flush();
  ASSERT_EQ(contrib_.requests.size(), 1u);
  const std::vector<Item> sent = Items(contrib_.requests[0].bytes, "C");
  // The one item sent is the nested SVC.N. The refused SVC.A must not reach the batch.
  ASSERT_EQ(sent.size(), 1u);
  contrib_.requests.clear();

  // Every place comes back: the nested contribution's by its reply.
  for (uint32_t handle : taken) list->RemoveItem(handle);
  ASSERT_EQ(Sink(Reply(STATUS_CONTRIB_ACK).Status("SVC.N", STATUS_CONTRIB_ACK, sent[0].hint).Bytes()), 0);
  EXPECT_EQ(closures, std::vector<void*>{&nested::gClosure});
  EXPECT_EQ(list->NumItems(), 0);

  // Accepted again, and the reply gives this contribution's closure.
  closures.clear();
  int extra = 0;
  // The callout runs here too, but it is no longer armed and just returns 1.
  ASSERT_EQ(table_->Contribute("SVC.B", nullptr, 0, &extra).code, 0);
  Flush();
  ASSERT_EQ(contrib_.requests.size(), 1u);
  const std::vector<Item> items = Items(contrib_.requests[0].bytes, "C");
  ASSERT_EQ(items.size(), 1u);
  ASSERT_EQ(Sink(Reply(STATUS_CONTRIB_ACK).Status("SVC.B", STATUS_CONTRIB_ACK, items[0].hint).Bytes()), 0);
  EXPECT_EQ(closures, std::vector<void*>{&extra});
  gClosures = nullptr;
}
