// Keeping subscriptions fresh on a recording transport: review passes
// (refreshes as the expiry asks, resubscribes of images that never came),
// the first-data time-out, cached images for late subscribers, and the
// subscribers that take images only or every image.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/quor3/tests/fake_transport.h"
#include "mox/quor3/tests/recording_table.h"
#include "mox/session/MoxSession.h"
#include "msg/cache/MoxCache.h"

namespace {

using quor3test::FakeTransport;
using quor3test::SentRequest;

// Built from pointer and length, because packed bytes may hold zeros at which a plain C string
// would end.
std::string Packed(MoxMsg& m) { return std::string(m.Packed(), m.PackSize()); }

// Gives the payload of one item: a packed message with a single double field, ready to go into
// Pub() as an opaque value.
std::string Data(const char* name, double v) {
  MoxMsg m;
  m.Append(name, v);
  return Packed(m);
}

// A published message: "M", the UINT 1 header fields given, then "D" with
// one OPAQUE per (subject, data) when items are given.
std::string Pub(std::vector<std::pair<const char*, uint8_t>> header,
                std::vector<std::pair<std::string, std::string>> items, bool withData = true) {
  MoxMsg m;
  m.Append("M", uint16_t(0x5A89));
  // The header goes in before "D" with one-byte values, so {"E", 20} becomes a UINT 1 field named
  // E.
  for (auto& h : header) m.Append(h.first, h.second);
  if (withData) {
    MoxMsg d;
    // The subject becomes the field name and the payload goes in with its explicit size, since it
    // is itself a packed message. With `withData` false no "D" is added at all, which is how the
    // tests build a notice without data.
    for (auto& i : items)
      d.Append(i.first.c_str(), MOXMSG_OPAQUE, uint32_t(i.second.size()), i.second.data());
    m.Append("D", &d);
  }
  return Packed(m);
}

// A copy of one delivered update. Everything is held by value, so a test can look at it after the
// callback has returned, even when the table has been deleted meanwhile.
struct Seen {
  std::string subject;
  int type, status, indicator;
  std::string data;
  std::string text;
};

// Passed to Subscribe as the closure, so it has to stay alive as long as deliveries can still
// reach its subscriber. The optional hook lets a test act from inside the callback.
struct Recorder {
  std::vector<Seen> seen;
  std::function<void(MoxQuor3SubHandle*)> hook;
};

// The hook runs last on purpose: it may unsubscribe or delete the table, so the update has to be
// recorded before it, and neither `h` nor `u` is touched after it.
void Record(MoxQuor3SubHandle* h, MoxQuor3SubUpdate* u) {
  Recorder* r = static_cast<Recorder*>(h->ClosureData());
  // Without a data pointer the string is built on "" instead of null, which std::string does not
  // accept; this counts on DataSize() being 0 in that case.
  r->seen.push_back({u->Subject(), u->MsgType(), u->MsgStatus(), u->IndicatorFlag(),
                     std::string(static_cast<char*>(u->UpdateData()) ? static_cast<char*>(u->UpdateData()) : "",
                                 u->DataSize()),
                     u->DataStatusStr()});
  if (r->hook) r->hook(h);
}

// One request message: its kind and its subjects.
struct Sent {
  // The request's "T" field, or -1 when the bytes do not unpack or hold no "T", so a broken
  // request matches no expected kind.
  int kind;
  std::vector<std::string> subjects;
};

Sent Read(const SentRequest& s) {
  Sent out{-1, {}};
  // UnPack takes a writable buffer, so it works on a copy and the recorded request stays as it was
  // sent.
  std::string bytes = s.bytes;
  MoxMsg m;
  if (m.UnPack(&bytes[0], uint32_t(bytes.size())).code != 0) return out;
  uint16_t t = 0;
  if (m.Get("T", t).code == 0) out.kind = t;
  MoxField list;
  if (m.Get("S", list).code == 0 && list.Message()) {
    MoxField f;
    // The subjects are the names of the fields inside "S", not their values, and are kept in
    // message order.
    for (MoxErr e = f.First(list.Message()); e.code == 0; e = f.Next()) out.subjects.push_back(f.Name());
  }
  return out;
}

class ReviewTest : public quor3test::RecordingTableTest {
 protected:
  // Property and value pairs end with a 0, so the default property of 0 gives an empty list. A
  // failed Subscribe marks the test as failed, but the handle is still returned.
  MoxQuor3SubHandle* Sub(const char* subject, Recorder* r, int property = 0, int value = 0) {
    MoxQuor3SubHandle* h = nullptr;
    EXPECT_EQ(table_->Subscribe(&h, subject, Record, r, property, value, 0).code, 0);
    return h;
  }
  // Empties the transport's record, so each call shows just the requests sent since the last one.
  // Requests still waiting for the batch timer are not in it; call Flush() first.
  std::vector<Sent> Taken() {
    std::vector<Sent> out;
    for (const SentRequest& s : transport_.requests) out.push_back(Read(s));
    transport_.requests.clear();
    return out;
  }
  // One review pass as its timer runs it, and the requests it sends.
  std::vector<Sent> Pass() {
    // Called directly so that no test waits for the review interval. The pass only queues its
    // requests, hence the flush before they are read.
    _MoxServiceTable::ReviewSubjects(impl(), impl()->reviewTimer);
    Flush();
    return Taken();
  }
};

// --- review passes

TEST_F(ReviewTest, AQueryWhoseImageNeverComesIsResubscribedEveryFifthPass) {
  Recorder r;
  Sub("SVC.A", &r);
  Flush();
  // Also removes the first subscription's request, so that pass 1 starts with an empty record.
  ASSERT_EQ(Taken().size(), 1u);
  ASSERT_NE(impl()->reviewTimer, nullptr) << "the first Subscribe arms the review";
  std::vector<int> kinds;
  for (int pass = 1; pass <= 10; ++pass) {
    const std::vector<Sent> sent = Pass();
    ASSERT_EQ(sent.size(), 1u) << "pass " << pass;
    EXPECT_EQ(sent[0].subjects, std::vector<std::string>{"SVC.A"});
    kinds.push_back(sent[0].kind);
  }
  // Without an expiry the subject is refreshed on every other pass.
  EXPECT_EQ(kinds, (std::vector<int>{32, 32, 32, 32, 0x84, 32, 32, 32, 32, 0x84}));
  ASSERT_NE(impl()->reviewTimer, nullptr) << "the review stays armed";

  // Once the image has come, the fifth pass refreshes like the others.
  ASSERT_EQ(Reply(Pub({}, {{"SVC.A", Data("BID", 1)}})), 0);
  // Pass 15 is the one that matters: as a multiple of five it would send 0x84 again if the image
  // had not come.
  for (int pass = 11; pass <= 15; ++pass) {
    const std::vector<Sent> sent = Pass();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, 32) << "pass " << pass;
  }
}

// Request type 1 is sent again as kind 1 on each pass until its image arrives. Request type 2 must
// not show up in any pass, which is why one message with one subject is expected.
TEST_F(ReviewTest, SnapshotWithoutImageIsAskedAgainAndSubscribeOnlyIsNot) {
  Recorder snap, only;
  Sub("SVC.S", &snap, MOX_PROPERTY_REQUEST_TYPE, 1);
  Sub("SVC.O", &only, MOX_PROPERTY_REQUEST_TYPE, 2);
  Flush();
  Taken();
  for (int pass = 1; pass <= 5; ++pass) {
    const std::vector<Sent> sent = Pass();
    ASSERT_EQ(sent.size(), 1u) << "pass " << pass;
    EXPECT_EQ(sent[0].kind, 1);
    EXPECT_EQ(sent[0].subjects, std::vector<std::string>{"SVC.S"});
  }
  ASSERT_EQ(Reply(Pub({}, {{"SVC.S", Data("BID", 1)}})), 0);
  EXPECT_TRUE(Pass().empty()) << "a snapshot that came is not asked again";
}

// An expiry of 20 gives a refresh every 10 passes. The two subjects must not fall on the same
// pass, so that refreshes with equal expiry are spread out.
TEST_F(ReviewTest, ExpiryTwentyRefreshesEveryTenPassesWithSpreadPhases) {
  Recorder a, b;
  Sub("SVC.A", &a);
  Sub("SVC.B", &b);
  Flush();
  Taken();
  ASSERT_EQ(Reply(Pub({{"E", 20}}, {{"SVC.A", Data("BID", 1)}})), 0);
  ASSERT_EQ(Reply(Pub({{"E", 20}}, {{"SVC.B", Data("BID", 2)}})), 0);
  MoxSubjectNode* na = Node("SVC.A");
  MoxSubjectNode* nb = Node("SVC.B");
  ASSERT_TRUE(na && nb);
  EXPECT_EQ(na->timeoutCount, 10);
  EXPECT_EQ(nb->timeoutCount, 10);
  EXPECT_NE(na->timeoutsLeft, nb->timeoutsLeft) << "one expiry after the other starts apart";
  // The second node starts one step after the first, modulo 10: phases 3 and 4, or 9 and 0.
  EXPECT_EQ((na->timeoutsLeft + 1) % 10, nb->timeoutsLeft % 10);

  std::map<std::string, std::vector<int>> refreshed;
  // A pass may send nothing, so the pass number is noted per subject rather than one message being
  // expected each time.
  for (int pass = 1; pass <= 30; ++pass)
    for (const Sent& s : Pass()) {
      EXPECT_EQ(s.kind, 32);
      for (const std::string& subject : s.subjects) refreshed[subject].push_back(pass);
    }
  // The first refresh depends on the starting phase, so only the distances are fixed. Passes 4, 14
  // and 24 would do: any 30 passes in a row hold three refreshes at a period of 10.
  for (const char* subject : {"SVC.A", "SVC.B"}) {
    const std::vector<int>& p = refreshed[subject];
    ASSERT_EQ(p.size(), 3u) << subject;
    EXPECT_EQ(p[1] - p[0], 10) << subject;
    EXPECT_EQ(p[2] - p[1], 10) << subject;
  }
  EXPECT_NE(refreshed["SVC.A"][0], refreshed["SVC.B"][0]);
}

// The count is half the expiry, rounded down but at least 1: 3 gives 1, 8 gives 4 and 255 gives
// 127.
TEST_F(ReviewTest, ExpiryCountdownValues) {
  struct Row {
    uint8_t expiry;
    uint8_t count;
  };
  Recorder r;
  Sub("SVC.A", &r);
  MoxSubjectNode* n = Node("SVC.A");
  for (Row row : {Row{1, 1}, Row{2, 1}, Row{3, 1}, Row{8, 4}, Row{20, 10}, Row{255, 127}}) {
    // The spread counter is shared by all nodes and moves on with earlier calls, so the expected
    // phase is worked out from its value just before SetExpireTime. The cast makes 255 + 1 wrap to
    // 0.
    const uint8_t spread = static_cast<uint8_t>(MoxSubjectNode::intervalSpreadCount + 1);
    n->SetExpireTime(row.expiry);
    EXPECT_EQ(n->timeoutCount, row.count) << int(row.expiry);
    // For a power of two the mask equals the remainder: count 4 and spread 6 give 2. Otherwise the
    // remainder is taken, so count 10 and spread 23 give 3. A count of 1 always gives phase 0.
    const int phase = (row.count & (row.count - 1)) == 0 ? spread & (row.count - 1) : spread % row.count;
    EXPECT_EQ(n->timeoutsLeft, phase) << int(row.expiry);
  }
}

TEST_F(ReviewTest, ReviewWithoutArmedTimerArmsOneAndFlushesAtOnce) {
  Recorder r;
  Sub("SVC.A", &r);
  Flush();
  Taken();
  // The first Subscribe has armed the review, so its timer is taken out to let the pass start
  // without one.
  impl()->RemoveTimer(impl()->reviewTimer);
  _MoxServiceTable::ReviewSubjects(impl(), nullptr);
  EXPECT_NE(impl()->reviewTimer, nullptr);
  EXPECT_NE(impl()->batchFlushTimer, nullptr) << "the pass's requests leave at once";
  EXPECT_EQ(impl()->reviewCount, 2u) << "one pass after the first count";
}

// Stands outside the fixture, which owns a session. The table gets none here, and the first
// assertion makes sure that no global one is present either.
TEST(ReviewWithoutSession, SaysSoAndArmsNothing) {
  ASSERT_EQ(moxSession, nullptr);
  MoxServiceTable table(1);
  testing::internal::CaptureStderr();
  _MoxServiceTable::ReviewSubjects(table.impl, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "QUOR3: The MoxServiceTable requires a MoxSession instance\n"
            "       to publish or subscribe.\n");
  EXPECT_EQ(table.impl->reviewTimer, nullptr);
}

// --- first-data time-out

struct TimeoutCase {
  // Also the suffix of the generated test name, so it may hold only letters, digits and
  // underscores.
  const char* name;
  std::string arrives;  // broadcast on SVC.A before the time-out; empty: nothing
  bool told;
};
// Found by GoogleTest when it prints a parameter; without it a failure would show the struct's raw
// bytes.
void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class FirstDataTimeout : public ReviewTest, public ::testing::WithParamInterface<TimeoutCase> {};

// Runs the time-out callback by hand instead of waiting 5 seconds, after first letting the case's
// packet arrive.
TEST_P(FirstDataTimeout, ToldOnlyWhenNoDataCame) {
  Recorder r;
  MoxQuor3SubHandle* h = Sub("SVC.A", &r, MOX_PROPERTY_FIRST_DATA_TIMEOUT, 5);
  MoxSubscNode* s = static_cast<MoxSubscNode*>(h);
  ASSERT_NE(s->timeoutTimer, nullptr);
  if (!GetParam().arrives.empty()) {
    ASSERT_EQ(Broadcast("SVC.A", GetParam().arrives), 0);
  }
  // The packet itself may already have been recorded, so the time-out's own notice is counted from
  // here.
  const size_t before = r.seen.size();
  MoxSubscNode::TimeoutCBack(s, s->timeoutTimer);
  EXPECT_EQ(s->timeoutTimer, nullptr) << "fires at most once";
  if (!GetParam().told) {
    EXPECT_EQ(r.seen.size(), before);
    return;
  }
  ASSERT_EQ(r.seen.size(), before + 1);
  const Seen& n = r.seen.back();
  // The notice carries no subject, data or text, so a callback has to know it by type and status
  // and find its subject through its closure.
  EXPECT_EQ(n.subject, "");
  EXPECT_EQ(n.type, MOX_MSG_TRANSIENT);
  EXPECT_EQ(n.status, STATUS_TIMEOUT);
  EXPECT_EQ(n.data, "");
  EXPECT_EQ(n.text, "");
}

// What counts is data, not mere traffic: the image stops the notice, while a status message
// without "D" leaves the subscriber still waiting for its first data.
INSTANTIATE_TEST_SUITE_P(
    Arrivals, FirstDataTimeout,
    ::testing::Values(TimeoutCase{"nothing", "", true},
                      TimeoutCase{"image_with_data",
                                  Pub({{"I", 2}}, {{"SVC.A", Data("BID", 1)}}), false},
                      TimeoutCase{"status_notice_without_data",
                                  Pub({{"T", MOX_MSG_TRANSIENT}, {"S", 3}}, {}, false), true}),
    [](const ::testing::TestParamInfo<TimeoutCase>& i) { return std::string(i.param.name); });

TEST_F(ReviewTest, TimeoutFiresFromTheLoopAndLeavesWithItsSubscriber) {
  Recorder fired, gone;
  Sub("SVC.A", &fired, MOX_PROPERTY_FIRST_DATA_TIMEOUT, 5);
  MoxQuor3SubHandle* h = Sub("SVC.A", &gone, MOX_PROPERTY_FIRST_DATA_TIMEOUT, 5);
  // Leaves `fired` as the one subscriber on the node, so the head of the node's list below is
  // certainly its entry.
  ASSERT_EQ(table_->Unsubscribe(&h).code, 0);
  // The session's clock is not settable: the remaining time-out is moved to
  // now, as if 5 seconds had passed.
  MoxSubscNode* s = static_cast<MoxSubscNode*>(Node("SVC.A")->subscribers);
  ASSERT_TRUE(session_.ResetTimer(s->timeoutTimer, 0));
  session_.MainLoopCycle();
  ASSERT_EQ(fired.seen.size(), 1u);
  EXPECT_EQ(fired.seen[0].status, STATUS_TIMEOUT);
  EXPECT_TRUE(gone.seen.empty());
}

// --- cached images

TEST_F(ReviewTest, UseCachedImageDeliversItFromAZeroTimerBeforeAnyReply) {
  Recorder first, late;
  Sub("SVC.A", &first);
  // The reply gives the node its cached image, which the later subscriber is to be served from.
  ASSERT_EQ(Reply(Pub({}, {{"SVC.A", Data("BID", 1.5)}})), 0);
  Flush();
  Taken();
  ASSERT_TRUE(Node("SVC.A")->Has(MoxSubjectNode::kIsCached));

  Sub("SVC.A", &late, MOX_PROPERTY_USE_CACHED_IMAGE, 1);
  EXPECT_TRUE(late.seen.empty()) << "not inside Subscribe";
  ASSERT_NE(impl()->cachedImageTimer, nullptr);
  session_.MainLoopCycle();
  ASSERT_EQ(late.seen.size(), 1u);
  EXPECT_EQ(impl()->cachedImageTimer, nullptr);
  const Seen& image = late.seen[0];
  EXPECT_EQ(image.subject, "SVC.A");
  // Compared with the node's current type, because the cached image is delivered under the type
  // the node holds rather than a fixed one.
  EXPECT_EQ(image.type, Node("SVC.A")->msgType);
  EXPECT_EQ(image.status, 0);
  EXPECT_EQ(image.indicator, 0);
  MoxMsg m;
  std::string bytes = image.data;
  ASSERT_EQ(m.UnPack(&bytes[0], uint32_t(bytes.size())).code, 0);
  double bid = 0;
  ASSERT_EQ(m.Get("BID", bid).code, 0);
  EXPECT_EQ(bid, 1.5);
  EXPECT_EQ(first.seen.size(), 1u) << "the first subscriber got only its own image";
  Flush();
  // Other requests may go out; kind 6 alone would mean that the cache had not been enough.
  for (const Sent& s : Taken()) EXPECT_NE(s.kind, 6) << "no image is requested";
}

// Covers two ways out of the queue: `b` leaves before the timer runs, and `a` leaves while the
// queue is being worked through, so the walk must not hold on to an entry across a callback.
TEST_F(ReviewTest, QueuedSubscribersThatLeaveGetNothing) {
  Recorder first, a, b, c;
  Sub("SVC.A", &first);
  ASSERT_EQ(Reply(Pub({}, {{"SVC.A", Data("BID", 1)}})), 0);
  MoxQuor3SubHandle* ha = Sub("SVC.A", &a, MOX_PROPERTY_USE_CACHED_IMAGE, 1);
  MoxQuor3SubHandle* hb = Sub("SVC.A", &b, MOX_PROPERTY_USE_CACHED_IMAGE, 1);
  Sub("SVC.A", &c, MOX_PROPERTY_USE_CACHED_IMAGE, 1);
  ASSERT_EQ(impl()->cachedImageQueue.NumItems(), 3);
  ASSERT_EQ(table_->Unsubscribe(&hb).code, 0);
  // Delivered from the last queued to the first: c's callback takes a out.
  c.hook = [&](MoxQuor3SubHandle*) { EXPECT_EQ(table_->Unsubscribe(&ha).code, 0); };
  session_.MainLoopCycle();
  EXPECT_EQ(c.seen.size(), 1u);
  EXPECT_TRUE(a.seen.empty());
  EXPECT_TRUE(b.seen.empty());
  EXPECT_EQ(impl()->cachedImageQueue.NumItems(), 0);
}

// The test owns its table, since the fixture would delete it a second time in TearDown. `later` is
// queued last and served first, so its hook destroys the table while `late` is still waiting;
// delivery must then stop without touching the table again.
TEST(CachedImage, ACallbackMayDestroyTheTable) {
  MoxSession session;
  FakeTransport transport;
  MoxServiceTable* table = new MoxServiceTable(1, &session);
  ASSERT_EQ(table->ActivateSubscriber(&transport, nullptr), 0);
  Recorder first, late, later;
  MoxQuor3SubHandle* h = nullptr;
  // One handle variable serves all three subscriptions, as none is ended by hand; deleting the
  // table ends them.
  ASSERT_EQ(table->Subscribe(&h, "SVC.A", Record, &first, 0).code, 0);
  std::string image = Pub({}, {{"SVC.A", Data("BID", 1)}});
  ASSERT_EQ(table->Quor3_PacketSink(&image[0], uint32_t(image.size()), 0, nullptr, nullptr), 0);
  ASSERT_EQ(table->Subscribe(&h, "SVC.A", Record, &late, MOX_PROPERTY_USE_CACHED_IMAGE, 1, 0).code, 0);
  ASSERT_EQ(table->Subscribe(&h, "SVC.A", Record, &later, MOX_PROPERTY_USE_CACHED_IMAGE, 1, 0).code, 0);
  later.hook = [&](MoxQuor3SubHandle*) {
    delete table;
    table = nullptr;
  };
  session.MainLoopCycle();
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(later.seen.size(), 1u);
  EXPECT_TRUE(late.seen.empty());
}

// --- subscribers that take images only, or every image

TEST_F(ReviewTest, IgnoreUpdatesAndEveryImage) {
  Recorder plain, imagesOnly, every;
  Sub("SVC.A", &plain);
  Sub("SVC.A", &imagesOnly, MOX_PROPERTY_IGNORE_UPDATES, 1);
  MoxQuor3SubHandle* h = nullptr;
  // Two property pairs before the closing 0. Request type 2 asks for no image of its own, so this
  // subscriber gets images only through what others' replies bring.
  ASSERT_EQ(table_->Subscribe(&h, "SVC.A", Record, &every, MOX_PROPERTY_REQUEST_TYPE, 2,
                              MOX_PROPERTY_EVERY_IMAGE, 1, 0)
                .code,
            0);
  ASSERT_EQ(Reply(Pub({}, {{"SVC.A", Data("BID", 1)}})), 0);
  ASSERT_EQ(Broadcast("SVC.A", Pub({}, {{"SVC.A", Data("BID", 2)}})), 0);
  ASSERT_EQ(Broadcast("SVC.A", Pub({{"T", MOX_MSG_TRANSIENT}, {"S", 3}}, {}, false)), 0);
  // A second image on the reply inbox. `plain` and `imagesOnly` have had theirs, so only `every`
  // may record it.
  ASSERT_EQ(Reply(Pub({}, {{"SVC.A", Data("BID", 3)}})), 0);
  auto indicators = [](const Recorder& r) {
    std::vector<int> out;
    for (const Seen& s : r.seen) out.push_back(s.indicator & 0x02 ? 'I' : s.data.empty() ? 'N' : 'U');
    return out;
  };
  // I image, U update, N notice without data.
  EXPECT_EQ(indicators(plain), (std::vector<int>{'I', 'U', 'N'}));
  EXPECT_EQ(indicators(imagesOnly), (std::vector<int>{'I'}))
      << "updates and notices without the group mark are left out";
  EXPECT_EQ(indicators(every), (std::vector<int>{'I', 'U', 'N', 'I'}))
      << "a later image reaches the inactive subscriber that asked for every image";
}

}  // namespace
