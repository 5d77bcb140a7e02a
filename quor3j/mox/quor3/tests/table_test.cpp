// The service table on a recording transport: subscriptions, listens,
// batches and request messages, properties.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/quor3/tests/expected_request.h"
#include "mox/quor3/tests/fake_transport.h"
#include "mox/session/MoxSession.h"
#include "msg/cache/MoxCache.h"

namespace {

using quor3test::FakeTransport;
using quor3test::SentRequest;

// Serves where a test looks at handles, sent requests or table state and has no use for delivered
// updates.
void NoCallback(MoxQuor3SubHandle*, MoxQuor3SubUpdate*) {}

// A request message as read back from its bytes.
struct Request {
  std::string subject;
  // The -1 stays when the field is absent or the bytes do not unpack, so a failed read cannot pass
  // for a real kind in a comparison.
  int magic = -1, kind = -1;
  std::string user, host, app;
  uint32_t pid = 0;
  std::vector<std::pair<std::string, int>> entries;  // subject, wildcard flag
  // Runs parallel to entries: Read pushes to both in the same pass, so hints[i] belongs to
  // entries[i].
  std::vector<int> hints;                            // -1: no hint
};

// Gives "?" for a missing or null text, which keeps an absent field apart from one that was sent
// empty.
std::string Text(MoxMsg* m, const char* name) {
  char* v = nullptr;
  return m->Get(name, v).code == 0 && v ? v : "?";
}

// Decodes a sent request with the message class itself, field by field. A field that is missing
// leaves its default, and bytes that do not unpack give back the subject alone, so a comparison in
// the test fails instead of the helper.
Request Read(const SentRequest& sent) {
  Request r;
  r.subject = sent.subject;
  // UnPack needs a writable buffer, hence the copy. It is declared before m and so outlives it,
  // whether or not the message keeps pointers into the buffer.
  std::string bytes = sent.bytes;
  MoxMsg m;
  if (m.UnPack(&bytes[0], static_cast<uint32_t>(bytes.size())).code != 0) return r;
  uint16_t v16 = 0;
  if (m.Get("M", v16).code == 0) r.magic = v16;
  // The variable is shared with "M", but it is taken over only on code 0, so a missing "T" cannot
  // inherit the magic number.
  if (m.Get("T", v16).code == 0) r.kind = v16;
  MoxField a;
  if (m.Get("A", a).code == 0 && a.Message()) {
    r.user = Text(a.Message(), "U");
    r.host = Text(a.Message(), "H");
    r.app = Text(a.Message(), "A");
    a.Message()->Get("P", r.pid);
  }
  MoxField s;
  if (m.Get("S", s).code == 0 && s.Message()) {
    MoxField f;
    // The walk ends at the first non-zero code, which also covers a message without fields.
    for (MoxErr e = f.First(s.Message()); e.code == 0; e = f.Next()) {
      unsigned char b = 0;
      // The result is not checked; b starts at 0, so a value that is left unset is recorded as
      // flag 0.
      f.Convert(b);
      r.entries.push_back({f.Name(), b});
      unsigned char h = 0;
      // The comma expression first fills h from the hint and then yields it. An entry without a
      // hint gives -1, which no unsigned char value can equal.
      r.hints.push_back(f.HintType() == MOXMSG_NODATA ? -1 : (f.HintConvert(h), h));
    }
  }
  return r;
}

// Gives each test a caching table with the identity u/h/a/7 on a transport that records. The table
// holds pointers to session_ and transport_, so TearDown deletes it while those members still
// exist.
class TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = new MoxServiceTable(1, &session_);
    // The arguments are property and value pairs ended by a 0. The call is variadic, so the
    // compiler checks neither the value types nor the terminator.
    ASSERT_EQ(table_->SetProperty(MOX_PROPERTY_USERNAME, "u", MOX_PROPERTY_HOSTNAME, "h",
                                  MOX_PROPERTY_APPLICATION_NAME, "a", MOX_PROPERTY_PID, 7, 0)
                  .code,
              0);
    ASSERT_EQ(table_->ActivateSubscriber(&transport_, nullptr), 0);
  }
  void TearDown() override { delete table_; }

  _MoxServiceTable* impl() { return table_->impl; }
  // Lets the 0 ms flush timer run.
  void Flush() {
    // The loop stops once the timer is gone and does nothing if no batch is pending. The bound of
    // three cycles keeps a timer that never clears from hanging the test.
    for (int i = 0; i < 3 && impl()->batchFlushTimer; ++i) session_.MainLoopCycle();
  }
  // Decodes from the first recorded request each time, so results accumulate over several flushes
  // unless the test clears transport_.requests in between.
  std::vector<Request> Sent() {
    std::vector<Request> out;
    for (const SentRequest& s : transport_.requests) out.push_back(Read(s));
    return out;
  }
  // Subscribes with one request type and checks the result code without stopping the test; the
  // subject in the failure text tells which call it was. In the tests below, type 0 leads to a
  // request of kind 6, type 1 to kind 1, and type 2 to no request.
  MoxQuor3SubHandle* Sub(const char* subject, int kind = 0, int code = 0) {
    MoxQuor3SubHandle* h = nullptr;
    EXPECT_EQ(table_->Subscribe(&h, subject, NoCallback, nullptr, MOX_PROPERTY_REQUEST_TYPE, kind, 0)
                  .code,
              code)
        << subject;
    return h;
  }

  MoxSession session_;
  FakeTransport transport_;
  MoxServiceTable* table_ = nullptr;
};

TEST_F(TableTest, SubscribeSendsTheRequestMessageByteForByte) {
  Sub("S.A");
  EXPECT_TRUE(transport_.requests.empty()) << "requests wait for the loop";
  Flush();
  ASSERT_EQ(transport_.requests.size(), 1u);
  EXPECT_EQ(transport_.requests[0].subject, "_QUOR.S.SUB");
  EXPECT_EQ(transport_.requests[0].kind, QUOR3_REQUEST_SUBSCRIPTION);
  EXPECT_EQ(transport_.requests[0].bytes,
            quor3test::SubscribeRequestSA());
  // A multiset also counts duplicates, so listening twice to one subject would fail here, just as
  // a missing or an extra listen would.
  EXPECT_EQ(transport_.Listening(),
            (std::multiset<std::string>{"S.A", "_QUOR.GROUP.S.*", "_INBOX", "DQA.HB.TARN.*",
                                        "DQA.ALERT.TARN.*", "_QUOR.DQA.ZUB.HB"}));
}

// Four subscriptions become three messages. S.A and S.B share the kind 6 message although a kind 1
// request came between them, so entries are grouped by service and kind and not by arrival.
TEST_F(TableTest, OnePassSendsOneMessagePerKindInFlushOrder) {
  Sub("S.A", 0);
  Sub("S.A", 1);
  Sub("S.B", 0);
  Sub("T.X", 1);
  Flush();
  const std::vector<Request> sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].kind, 6);
  EXPECT_EQ(sent[0].entries, (std::vector<std::pair<std::string, int>>{{"S.A", 0}, {"S.B", 0}}));
  EXPECT_EQ(sent[1].kind, 1);
  EXPECT_EQ(sent[1].entries, (std::vector<std::pair<std::string, int>>{{"S.A", 0}}));
  EXPECT_EQ(sent[2].subject, "_QUOR.T.SUB");
  EXPECT_EQ(sent[2].kind, 1);
  EXPECT_EQ(transport_.inboxes, 1) << "one shared reply inbox";
}

// Each padded subject has at least 123 characters, so about 130 of them are enough to pass 16000
// bytes; the cap of 1000 only ends the loop if no batch is ever sent. No loop cycle runs before
// the first check, so the message must have left from within Subscribe.
TEST_F(TableTest, ABatchOverTheLimitGoesOutAtOnce) {
  const std::string pad(120, 'x');
  int n = 0;
  while (transport_.requests.empty() && n < 1000) Sub(("S." + pad + std::to_string(n++)).c_str());
  ASSERT_EQ(transport_.requests.size(), 1u) << "sent inside Subscribe";
  const Request first = Read(transport_.requests[0]);
  EXPECT_GT(transport_.requests[0].bytes.size(), 16000u);
  Sub(("S." + pad + "last").c_str());
  Flush();
  const std::vector<Request> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  // n counts the subscriptions made, so equality means that the entry which tipped the batch over
  // the limit travelled in that batch and was not held back.
  EXPECT_EQ(first.entries.size(), size_t(n));
  ASSERT_EQ(sent[1].entries.size(), 1u) << "the rest starts a new batch";
  EXPECT_EQ(sent[1].entries[0].first, "S." + pad + "last");
}

// Returning 0 refuses the subscription. The text stored through the closure shows that the handle
// already answers with its subject and its user when the callout runs.
char Refuse(MoxQuor3SubHandle* h, MoxQuor3SubUpdate*, void* closure) {
  *static_cast<std::string*>(closure) = std::string(h->Subject()) + "/" + h->UserName();
  return 0;
}

// S.A is still waiting under user u when S.B is refused for user other. A message carries one
// identity, so the waiting batch has to leave first (kind 6, u), followed by the cancel (kind 10,
// other/far). Neither waits for a loop cycle.
TEST_F(TableTest, EntitlementCancelForAnotherUserGoesOutAtOnceUnderThatIdentity) {
  Sub("S.A");
  std::string seen;
  ASSERT_EQ(table_->SetProperty(MOX_PROPERTY_SUBSCRIBE_CALLOUT, Refuse,
                                MOX_PROPERTY_SUBSCRIBE_CALLOUT_DATA, &seen, 0)
                .code,
            0);
  // A made-up non-null value, never dereferenced here: the later check for null then proves that a
  // refused Subscribe writes to the handle.
  MoxQuor3SubHandle* h = reinterpret_cast<MoxQuor3SubHandle*>(1);
  EXPECT_EQ(table_->Subscribe(&h, "S.B", NoCallback, nullptr, MOX_PROPERTY_USERNAME, "other",
                              MOX_PROPERTY_HOSTNAME, "far", 0)
                .code,
            8);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(seen, "S.B/other");
  std::vector<Request> sent = Sent();
  ASSERT_EQ(sent.size(), 2u) << "pending first, then the cancel, both before the loop runs";
  EXPECT_EQ(sent[0].kind, 6);
  EXPECT_EQ(sent[0].user, "u");
  EXPECT_EQ(sent[1].kind, 10);
  EXPECT_EQ(sent[1].user, "other");
  EXPECT_EQ(sent[1].host, "far");
  EXPECT_EQ(sent[1].entries, (std::vector<std::pair<std::string, int>>{{"S.B", 0}}));
  // The template has the table's identity again.
  table_->SetProperty(MOX_PROPERTY_SUBSCRIBE_CALLOUT, nullptr, 0);
  // A further request must carry u/h again, which shows that the foreign identity was used for the
  // one cancel only.
  Sub("S.C");
  Flush();
  sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].user, "u");
  EXPECT_EQ(sent[2].host, "h");
}

// A resync entry is queued for a node that is unsubscribed before the flush. The entry stays in
// its batch with hint 1, and the cancel (kind 8) follows in its own message.
TEST_F(TableTest, ResyncGoesBeforeItsCancelAndCarriesTheCancelledMark) {
  MoxQuor3SubHandle* h = Sub("S.A");
  Flush();
  // The subscribe request is dropped from the record, so the indexes below count only the resync
  // and the cancel.
  transport_.requests.clear();
  MoxService* service = impl()->FindService("S.A");
  // S.A is the only node of its service, so newestNode is the node just subscribed.
  service->BatchSend(16, service->newestNode);
  ASSERT_EQ(table_->Unsubscribe(&h).code, 0);
  EXPECT_EQ(h, nullptr);
  // Still being set shows that Unsubscribe left both entries waiting and did not send them itself.
  ASSERT_NE(impl()->batchFlushTimer, nullptr);
  Flush();
  const std::vector<Request> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].kind, 16);
  EXPECT_EQ(sent[0].hints, std::vector<int>{1}) << "the resync entry is marked cancelled";
  EXPECT_EQ(sent[1].kind, 8);
  EXPECT_EQ(sent[1].entries, (std::vector<std::pair<std::string, int>>{{"S.A", 0}}));
}

TEST_F(TableTest, SubscribeOnlyListensAndSendsNothing) {
  MoxQuor3SubHandle* h = Sub("S.A", 2);
  Flush();
  EXPECT_TRUE(transport_.requests.empty());
  EXPECT_EQ(transport_.Listening().count("S.A"), 1u);
  EXPECT_EQ(h->SubscriptionType(), 2);
  // The handle reports the request type it was subscribed with, here 0 and 1 after the 2 above.
  EXPECT_EQ(Sub("S.B", 0)->SubscriptionType(), 0);
  EXPECT_EQ(Sub("S.C", 1)->SubscriptionType(), 1);
}

TEST_F(TableTest, WildcardSubjectsListenWithAsterisksAndAskNoImage) {
  // The adapter's tables keep no images: a wildcard subscriber then asks for
  // none unless property 42 says so. (A caching table queries anyway.)
  FakeTransport transport;
  // Declared after the local transport, so it is destroyed first and can still stop its listens
  // there.
  MoxServiceTable plain(0, &session_);
  plain.ActivateSubscriber(&transport, nullptr);
  MoxQuor3SubHandle* h = nullptr;
  ASSERT_EQ(plain.Subscribe(&h, "A..C", NoCallback, nullptr, 0).code, 0);
  ASSERT_EQ(plain.Subscribe(&h, "B.", NoCallback, nullptr, 0).code, 0);
  // h was overwritten by the second call, so this asks about "B.": an empty last part makes a
  // wildcard just as an empty middle part does.
  EXPECT_EQ(h->IsWildcardSubject(), 1);
  EXPECT_EQ(transport.Listening().count("A.*.C"), 1u);
  EXPECT_EQ(transport.Listening().count("B.*"), 1u);
  MoxQuor3SubHandle* q = nullptr;
  ASSERT_EQ(plain.Subscribe(&q, "A..D", NoCallback, nullptr, MOX_PROPERTY_WANT_IMAGE, 1, 0).code, 0);
  // Flush() watches only the fixture's table, so this one needs its own loop on the shared
  // session.
  for (int i = 0; i < 3 && plain.impl->batchFlushTimer; ++i) session_.MainLoopCycle();
  std::vector<Request> sent;
  for (const SentRequest& r : transport.requests) sent.push_back(Read(r));
  ASSERT_EQ(sent.size(), 3u);
  // A..D was subscribed last but goes out first: within a service the order follows the kinds, not
  // the calls.
  EXPECT_EQ(sent[0].kind, 6) << "property 42 asks for the image";
  EXPECT_EQ(sent[0].entries, (std::vector<std::pair<std::string, int>>{{"A..D", 1}}));
  EXPECT_EQ(sent[1].kind, 2) << "no query without property 42";
  EXPECT_EQ(sent[1].entries, (std::vector<std::pair<std::string, int>>{{"A..C", 1}}));
  EXPECT_EQ(sent[2].subject, "_QUOR.B.SUB");
  EXPECT_EQ(sent[2].kind, 2);
}

TEST_F(TableTest, ListenSubjectIsSizedFromTheSubject) {
  // Far longer than any fixed buffer: every empty part gains an asterisk.
  const std::string subject = "W" + std::string(6000, '.') + "X";
  Sub(subject.c_str(), 2);
  std::string expected = "W.";
  // 6000 dots in a row enclose 5999 empty parts, so the loop adds 5999 asterisks between W and X.
  for (int i = 1; i < 6000; ++i) expected += "*.";
  expected += "X";
  EXPECT_EQ(transport_.Listening().count(expected), 1u);
  EXPECT_EQ(moxquor3::ListenSubject("A.."), "A.*.*");
  // An empty first part stays empty; only the part after the dot gains its asterisk.
  EXPECT_EQ(moxquor3::ListenSubject("."), ".*");
}

// The service is the text before the first dot, or the whole subject as with "T". Four
// subscriptions therefore give three services; _QUOR counts as one of them but gets no group
// listen.
TEST_F(TableTest, EachServiceListensToItsGroupOnce) {
  Sub("S.A");
  Sub("S.B");
  Sub("T");
  Sub("_QUOR.X");
  const std::multiset<std::string> l = transport_.Listening();
  EXPECT_EQ(l.count("_QUOR.GROUP.S.*"), 1u);
  EXPECT_EQ(l.count("_QUOR.GROUP.T.*"), 1u);
  EXPECT_EQ(l.count("_QUOR.GROUP._QUOR.*"), 0u);
  EXPECT_EQ(impl()->services.NumItems(), 3);
}

// Both subscribers hang on one node and one cache item. The first Unsubscribe must leave the
// listen alone; the second stops it and removes node and item, while the service object itself
// remains and is still found.
TEST_F(TableTest, LastUnsubscribeStopsListensAndDeletesNodeAndItem) {
  MoxQuor3SubHandle* a = Sub("S.A");
  MoxQuor3SubHandle* b = Sub("S.A");
  Flush();
  // The three data-quality listens, the subject and its group.
  EXPECT_EQ(transport_.started.size(), 5u) << "the second subscriber listens no more";
  EXPECT_EQ(impl()->cache->ItemCount(), 1u);
  // Unsubscribe clears the pointer it is given, so a second copy is needed to present a handle
  // that has already ended.
  MoxQuor3SubHandle* copy = a;
  ASSERT_EQ(table_->Unsubscribe(&a).code, 0);
  EXPECT_EQ(transport_.Listening().count("S.A"), 1u);
  EXPECT_EQ(table_->Unsubscribe(&copy).code, 1) << "a stale handle is refused unread";
  ASSERT_EQ(table_->Unsubscribe(&b).code, 0);
  EXPECT_EQ(transport_.Listening().count("S.A"), 0u);
  // Only the subject is stopped. The listen to the service's group stays, since the service
  // outlives its last node.
  EXPECT_EQ(transport_.stopped, std::vector<std::string>{"S.A"});
  EXPECT_EQ(impl()->cache->ItemCount(), 0u);
  EXPECT_TRUE(impl()->liveNodes.empty());
  EXPECT_TRUE(impl()->liveSubscribers.empty());
  EXPECT_EQ(impl()->FindService("S")->newestNode, nullptr);
  // A new subscription starts from scratch.
  Sub("S.A");
  EXPECT_EQ(transport_.Listening().count("S.A"), 1u);
}

// The cache item's user data holds the token by which Subscribe finds the existing node.
// Overwriting it with a value that belongs to no live node must end in code 4, also left in
// lastError, and not in the use of a wrong node.
TEST_F(TableTest, AStaleTokenInTheItemAnswersLikeABadSelf) {
  Sub("S.A");
  MoxCacheMsg item;
  ASSERT_NE(impl()->cache->Find("S.A", &item).code, moxcache::kNotFound);
  const uint32_t stale = 0xDEADBEEF;
  // UserData gives the item's own bytes, so this write is what the next Subscribe for S.A reads.
  std::memcpy(item.UserData(), &stale, sizeof stale);
  MoxQuor3SubHandle* h = nullptr;
  EXPECT_EQ(table_->Subscribe(&h, "S.A", NoCallback, nullptr, 0).code, 4);
  EXPECT_EQ(table_->lastError.code, 4);
}

TEST_F(TableTest, SubscribeRefusesBadPropertiesAndArguments) {
  MoxQuor3SubHandle* h = nullptr;
  // The batch size is a property of the table, set through SetProperty elsewhere in these tests,
  // and is not accepted as an argument of a single subscription.
  EXPECT_EQ(table_->Subscribe(&h, "S.A", NoCallback, nullptr, MOX_PROPERTY_MAX_BATCH_SIZE, 1, 0).code, 1);
  EXPECT_EQ(table_->Subscribe(&h, "S.A", NoCallback, nullptr, MOX_PROPERTY_REQUEST_TYPE, 5, 0).code, 1);
  EXPECT_EQ(table_->Subscribe(nullptr, "S.A", NoCallback, nullptr, 0).code, 1);
  EXPECT_EQ(table_->Subscribe(&h, nullptr, NoCallback, nullptr, 0).code, 1);
  EXPECT_EQ(table_->Unsubscribe(nullptr).code, 1);
  // Each of the calls was refused without leaving a node behind.
  EXPECT_TRUE(impl()->liveNodes.empty());
}

// The first Subscribe creates the cache, log and entitlement table; the second must find the same
// pointers. Until a reply arrives, a handle reports TRANSIENT and NO_REPLY.
TEST_F(TableTest, SetUpHappensOnceAndTheHandleAnswersFromItsNode) {
  MoxQuor3SubHandle* h = Sub("S.A");
  MoxCache* cache = impl()->cache;
  MoxLog* log = impl()->log;
  EntitleHashTable* entitlements = impl()->entitlements;
  ASSERT_NE(cache, nullptr);
  ASSERT_NE(impl()->reviewTimer, nullptr);
  Sub("S.B");
  EXPECT_EQ(impl()->cache, cache);
  EXPECT_EQ(impl()->log, log);
  EXPECT_EQ(impl()->entitlements, entitlements);
  EXPECT_STREQ(h->Subject(), "S.A");
  EXPECT_STREQ(h->UserName(), "u");
  EXPECT_STREQ(h->HostName(), "h");
  EXPECT_EQ(h->MsgType(), MOX_MSG_TRANSIENT);
  EXPECT_STREQ(h->MsgStatusStr(), "NO_REPLY");
  h->SetClosureData(&h);
  EXPECT_EQ(h->ClosureData(), &h);
}

MoxServiceTable* g_doomed = nullptr;
// Deletes the table from inside its own Subscribe and then returns 1, the answer that allows the
// subscription. The code 4 that comes back therefore stems from the lost table; a refusal gives 8.
char DeleteTable(MoxQuor3SubHandle*, MoxQuor3SubUpdate*, void*) {
  delete g_doomed;
  g_doomed = nullptr;
  return 1;
}

TEST(TableLife, ACalloutThatDestroysItsTableEndsTheSubscriptionCleanly) {
  MoxSession session;
  FakeTransport transport;
  g_doomed = new MoxServiceTable(0, &session);
  g_doomed->ActivateSubscriber(&transport, nullptr);
  g_doomed->SetProperty(MOX_PROPERTY_SUBSCRIBE_CALLOUT, DeleteTable, 0);
  MoxQuor3SubHandle* h = nullptr;
  EXPECT_EQ(g_doomed->Subscribe(&h, "S.A", NoCallback, nullptr, 0).code, 4);
  EXPECT_EQ(g_doomed, nullptr);
  EXPECT_EQ(h, nullptr);
}

// Neither subscription is ended by hand, so the destructor has to stop the listens itself. One
// inbox and one alert registration serve both services, hence the counts of 1.
TEST(TableLife, DestroyingTheTableStopsEveryListenAndTheInbox) {
  MoxSession session;
  FakeTransport transport;
  {
    MoxServiceTable table(1, &session);
    table.ActivateSubscriber(&transport, nullptr);
    MoxQuor3SubHandle* h = nullptr;
    table.Subscribe(&h, "S.A", NoCallback, nullptr, 0);
    table.Subscribe(&h, "T.B", NoCallback, nullptr, 0);
    EXPECT_EQ(transport.addIo, 1);
    EXPECT_EQ(transport.alertRegistrations, 1);
  }
  EXPECT_TRUE(transport.Listening().empty());
  EXPECT_EQ(transport.removeIo, 1);
  // The last flush went out before the inbox was stopped.
  ASSERT_FALSE(transport.requests.empty());
}

// --- properties

TEST_F(TableTest, PropertiesStoreCheckAndReport) {
  EXPECT_EQ(table_->SetProperty(MOX_PROPERTY_DQA_HB_INTERVAL, 0.05, 0).code, 0);
  // The value is given in seconds and kept in milliseconds: 2.5 becomes 2500. 0.05 would be 50,
  // but 10000 is stored in its place.
  EXPECT_EQ(impl()->dqaHbInterval, 10000u);
  EXPECT_EQ(table_->SetProperty(MOX_PROPERTY_DQA_HB_INTERVAL, 2.5, 0).code, 0);
  EXPECT_EQ(impl()->dqaHbInterval, 2500u);
  EXPECT_EQ(table_->SetProperty(MOX_PROPERTY_DQA_MISSED_BEATS, 0, MOX_PROPERTY_ENTL_DATA_HASH_SIZE, 0, 0).code, 0);
  // Zero is accepted for both properties but replaced on storing, by 3 missed beats and by a hash
  // size of 1.
  EXPECT_EQ(impl()->dqaMissedBeats, 3);
  EXPECT_EQ(impl()->entitlementHashSize, 1);
  EXPECT_EQ(table_->SetProperty(MOX_PROPERTY_MAX_BATCH_SIZE, 8000, MOX_PROPERTY_FIRST_DATA_TIMEOUT, 1, 0).code, 1);
  EXPECT_EQ(table_->lastError.code, 1);
  // The list is worked through in order and not rolled back: the batch size before the refused
  // property has already been stored.
  EXPECT_EQ(impl()->maxBatchSize, 8000u);
  EXPECT_EQ(table_->SetProperty(MOX_PROPERTY_USERNAME, nullptr, 0).code, 1);

  // SetUp's own identity has already touched the flag, so it is cleared to see the effect of the
  // next call alone.
  impl()->identityChanged = 0;
  EXPECT_EQ(table_->SetProperty(MOX_PROPERTY_USERNAME, "u", 0).code, 0);
  EXPECT_EQ(impl()->identityChanged, 0) << "an equal text changes nothing";

  char* user = nullptr;
  uint32_t pid = 0;
  // Starts non-null so that the null read back below must have been written by GetProperty.
  void* closure = &pid;
  unsigned char channel = 0;
  int timeout = -1;
  // Each destination must have exactly the property's type, such as unsigned char for the channel
  // and int for the timeout, because a variadic call cannot convert or check it.
  EXPECT_EQ(table_->GetProperty(MOX_PROPERTY_USERNAME, &user, MOX_PROPERTY_PID, &pid,
                                MOX_PROPERTY_DQA_CALLBACK_DATA, &closure,
                                MOX_PROPERTY_SERVICE_CHANNEL, &channel,
                                MOX_PROPERTY_SERVICE_TIMEOUT, &timeout, 0)
                .code,
            0);
  EXPECT_EQ(user, impl()->userName) << "the table's own buffer";
  EXPECT_EQ(pid, 7u);
  EXPECT_EQ(closure, nullptr);
  EXPECT_EQ(channel, 1);
  EXPECT_EQ(timeout, 0);
  EXPECT_EQ(table_->GetProperty(MOX_PROPERTY_HOSTNAME, nullptr, 0).code, 1);
  // This property can be set but not read back.
  EXPECT_EQ(table_->GetProperty(MOX_PROPERTY_MAX_BATCH_SIZE, &timeout, 0).code, 1);
}

// The change is made after S has sent and is seen in a request of T, so it belongs to the table
// and not to one service. Application name and pid, which were not changed, must still be there,
// and the flag is cleared once the new identity is in use.
TEST_F(TableTest, ANewIdentityReachesTheNextRequestOfAnyService) {
  Sub("S.A");
  Flush();
  table_->SetProperty(MOX_PROPERTY_USERNAME, "u2", MOX_PROPERTY_HOSTNAME, "h2", 0);
  Sub("T.A");
  Flush();
  const std::vector<Request> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].user, "u2");
  EXPECT_EQ(sent[1].host, "h2");
  EXPECT_EQ(sent[1].app, "a");
  EXPECT_EQ(sent[1].pid, 7u);
  EXPECT_EQ(impl()->identityChanged, 0);
}

// The longest length is 33 of 40 bytes, so dst[len] is still inside the buffer and its '#' shows
// that nothing was written past the end.
TEST(MemCopy, CopiesExactlyTheLength) {
  for (int len : {0, 1, 9, 10, 33}) {
    char src[40], dst[40];
    for (int i = 0; i < 40; ++i) src[i] = static_cast<char>('a' + i % 26), dst[i] = '#';
    Mox_MemCopy(dst, src, len);
    EXPECT_EQ(std::string(dst, len), std::string(src, len));
    EXPECT_EQ(dst[len], '#') << len;
  }
}

}  // namespace

namespace {

TEST(Interfaces, BaseAnswersAndTheClientsUpdate) {
  // The base classes can be created and give fixed answers: type 10, "DROP", "BAD_ACCESS" and
  // error codes, with an output argument such as size left as it was.
  MoxQuor3SubHandle handle;
  EXPECT_EQ(handle.Subject(), nullptr);
  EXPECT_EQ(handle.SubscriptionType(), 10);
  EXPECT_STREQ(handle.MsgTypeStr(), "DROP");
  EXPECT_STREQ(handle.MsgStatusStr(), "BAD_ACCESS");
  EXPECT_EQ(handle.CacheData(nullptr).code, 1);
  EXPECT_EQ(handle.SetCachedImage(nullptr).code, 5);
  MoxQuor3SubUpdate base;
  EXPECT_STREQ(base.Subject(), "<unknown>");
  EXPECT_STREQ(base.GroupMsgTypeStr(), "UNKNOWN");
  EXPECT_EQ(base.IsCacheable(), 1);
  uint32_t size = 7;
  EXPECT_EQ(base.ViewData(nullptr, nullptr, size, 0).code, 1);
  EXPECT_EQ(size, 7u);

  _MoxQuor3SubUpdate u;
  u.msgType = MOX_MSG_UPDATE;
  u.indicator = 0x1234;
  EXPECT_EQ(u.IsCacheable(), 1);
  // The flag is the low byte of the indicator, so 0x1234 gives 0x34.
  EXPECT_EQ(u.IndicatorFlag(), 0x34);
  EXPECT_STREQ(u.DataStatusStr(), "");
  EXPECT_STREQ(u.MsgTypeStr(), "UPDATE");
  u.cacheFlags = 1;
  EXPECT_EQ(u.IsCacheable(), 0);
  // Reset so that the message type alone decides the two pass-through checks that follow.
  u.cacheFlags = 0;
  for (_ticker_msg_t t : {MOX_MSG_INITIAL_PASS_THRU, MOX_MSG_UPDATE_PASS_THRU}) {
    u.msgType = t;
    EXPECT_EQ(u.IsCacheable(), 0);
  }
  EXPECT_EQ(GetUpStatus(STATUS_ZUB_DOWN), STATUS_ZUB_UP);
  EXPECT_EQ(GetUpStatus(STATUS_HL_ROUTER_DOWN), STATUS_HL_ROUTER_UP);
  EXPECT_EQ(GetUpStatus(STATUS_FEED_DOWN), STATUS_FEED_UP);
}

// Entitlement data is shared by user and host and counts its users. S.A and S.B have the same
// pair, while S.C differs in its user and takes only the host from the table.
TEST_F(TableTest, SubscribersOfOneIdentityShareTheirEntitlementData) {
  MoxQuor3SubHandle* a = Sub("S.A");
  MoxQuor3SubHandle* b = Sub("S.B");
  MoxQuor3SubHandle* c = nullptr;
  ASSERT_EQ(table_->Subscribe(&c, "S.C", NoCallback, nullptr, MOX_PROPERTY_USERNAME, "v", 0).code, 0);
  EntitleData* shared = static_cast<MoxSubscNode*>(a)->entitleData;
  EXPECT_EQ(static_cast<MoxSubscNode*>(b)->entitleData, shared);
  EXPECT_EQ(shared->users, 2);
  EXPECT_STREQ(c->UserName(), "v");
  EXPECT_STREQ(c->HostName(), "h");
  table_->Unsubscribe(&a);
  EXPECT_EQ(shared->users, 1);
  table_->Unsubscribe(&b);
  // After the last Unsubscribe the shared pointer must no longer be read, so the entry is looked
  // up by a fresh key with the same user and host.
  EntitleData key{const_cast<char*>("u"), const_cast<char*>("h"), 0};
  EXPECT_EQ(impl()->entitlements->RetrieveDelItem(&key, 0), nullptr)
      << "the last user took the entry out";
  // The hash: each text's characters shifted by 0, 5, 10, ... (wrapping past 23).
  EXPECT_EQ(EntitleHashTable::HashOf("ab", nullptr, 1 << 30), 'a' ^ ('b' << 5));
  EXPECT_EQ(EntitleHashTable::HashOf("abcdef", "x", 1 << 30),
            'a' ^ ('b' << 5) ^ ('c' << 10) ^ ('d' << 15) ^ ('e' << 20) ^ ('f' << 2) ^ 'x');
}

}  // namespace
