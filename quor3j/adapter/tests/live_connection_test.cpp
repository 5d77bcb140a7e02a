// The live connection against ryxd and quor3d on free ports: connected on a
// real bus event-loop thread (the custom session on the event notifier), its
// responses drained from the adapter's response queue by the test thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "adapter/tests/live_fixture.h"
#include "mox/quor3/MoxServiceTable_int.h"
#include "support/tests/hex_text.h"
#include "support/tests/scratch_dir.h"

using namespace quor3jni;
using namespace playbacktest;
using namespace livetest;

namespace {

using testbytes::Hex;

// Reads the answers in the order a client sees them: the acknowledgement, the status from the
// daemon's advisory, then the service list. The first two must carry the handles of the connect
// request.
TEST_F(LiveConnection, ConnectAcknowledgesThenReportsTheDaemonUp) {
  // Connect hands back the text thrown by a refused connect, so an empty string means that the
  // connection was made.
  ASSERT_EQ(Connect(Plain()), "");
  Got ack = Next(ConnectionAckMessage::messageType);
  ASSERT_NE(ack.message, nullptr);
  // The handle of the connect request becomes the handle of the connection, so 41 stands in both
  // fields. The closure handle 42 comes back in the status message too.
  EXPECT_EQ(ack.message->connectionHandle, 41);
  EXPECT_EQ(ack.message->requestHandle, 41);
  EXPECT_EQ(ack.message->closureHandle, 42);
  Got up = Next(ConnectionStatusMessage::messageType);
  ASSERT_NE(up.message, nullptr);
  EXPECT_EQ(up.as<ConnectionStatusMessage>()->status, ConnectionStatusMessage::up);
  EXPECT_EQ(up.as<ConnectionStatusMessage>()->text, "_RYX.INFO.SYSTEM.RYXD.CONNECTED");
  EXPECT_EQ(up.message->connectionHandle, 41);
  EXPECT_EQ(up.message->closureHandle, 42);
  // The log line has three slots parted by slashes: subscribe session, update session, publish
  // session. An unused slot stays empty, hence the two bare slashes at the end here.
  EXPECT_TRUE(Logged(0, "Quor3Connection connected: RYX session@(svc,net," + daemonText + ")//"));
  EXPECT_EQ(adapter->responseQueue()._sendBatchSize, 10);
  // The service list comes as received.
  Got list = Next(SourceTableMessage::messageType);
  ASSERT_NE(list.message, nullptr);
  EXPECT_GT(list.as<SourceTableMessage>()->data.size(), 0);
  // The baseline is the daemon's connection count without this connection, so one more means that
  // a single session was opened.
  EXPECT_EQ(ryxd.Connections().size(), baseline + 1);
}

// Makes two connections in turn. The first asks for updates on svc2 instead of svc and gets a
// second session; the second names the same service and network in capitals and has to share one.
TEST_F(LiveConnection, SeparateUpdateSessionOnlyForAnotherServiceOrNetwork) {
  Request other = Plain();
  other.separate = true;
  other.updateService = "svc2";
  other.updateNetwork = "net";
  other.updateDaemon = daemonText;
  Quor3LiveConnection* separate = nullptr;
  ASSERT_EQ(Connect(other, &separate), "");
  ASSERT_NE(Next(ConnectionAckMessage::messageType).message, nullptr);
  EXPECT_EQ(ryxd.Connections().size(), baseline + 2);
  EXPECT_TRUE(Logged(0, "Quor3Connection connected: RYX session@(svc,net," + daemonText + ")/RYX update session@(svc2,net," +
                            daemonText + ")/"));
  // Each session's connected advisory gives one status, in either order:
  // the subscribe session's is status 0, the update watcher only informs
  // (status 2).
  std::map<int, std::string> statuses;
  // Keying by status makes the order of arrival irrelevant. Two messages with the same status
  // would fall into one entry and fail the comparison below.
  for (int i = 0; i < 2; ++i) {
    Got status = Next(ConnectionStatusMessage::messageType);
    ASSERT_NE(status.message, nullptr);
    statuses[status.as<ConnectionStatusMessage>()->status] = status.as<ConnectionStatusMessage>()->text;
  }
  EXPECT_EQ(statuses, (std::map<int, std::string>{
                          {ConnectionStatusMessage::up, "_RYX.INFO.SYSTEM.RYXD.CONNECTED"},
                          {ConnectionStatusMessage::information,
                           "RYX update session@(svc2,net," + daemonText + "): _RYX.INFO.SYSTEM.RYXD.CONNECTED"}}));

  // The first connection goes before the log is cleared, so its sessions and log lines cannot be
  // taken for those of the second connection.
  OnLoop([this] { connections.clear(); });
  logs->clear();
  Request same = Plain();
  same.separate = true;
  same.updateService = "SVC";  // case does not count, nor the daemon
  same.updateNetwork = "NET";
  // This differs from the subscribe daemon on purpose. If the daemon took part in the comparison,
  // the update session would count as separate and the session count below would not be baseline +
  // 1.
  same.updateDaemon = "tcp:127.0.0.1:1";
  ASSERT_NE(Connected(same), nullptr);
  EXPECT_TRUE(Logged(2, "  service svc and network net are the same for separate update connections\n"
                        "  Only one update connection is used."));
  // One session in place of two shows that the request for a separate update connection was
  // dropped, not merely logged.
  EXPECT_EQ(ryxd.Connections().size(), baseline + 1);
  // The update watcher has no session: nothing more than the one status.
  for (const Got& g : TakeFor(200)) EXPECT_NE(g.type(), ConnectionStatusMessage::messageType);
}

// Deletes a connection that has two sessions and a live item. Both sessions must leave the daemon,
// and nothing may be queued for the client, neither a status nor an item response.
TEST_F(LiveConnection, DeletingTheConnectionEndsItsSessionsSilently) {
  ASSERT_TRUE(service.Ok("item SVC.A raw=01"));
  Request r = Plain();
  r.separate = true;
  r.updateService = "svc2";
  r.updateNetwork = "net";
  r.updateDaemon = daemonText;
  Quor3LiveConnection* c = Connected(r);
  ASSERT_NE(c, nullptr);
  Send<ItemSubscriptionRequestMessage>(c, &Quor3LiveConnection::processItemSubscriptionRequest,
                                       [](ItemSubscriptionRequestMessage* m) {
                                         m->requestHandle = 7;
                                         m->subject = "SVC.A";
                                       });
  ASSERT_NE(Next(ItemSubscriptionResponseMessage::messageType).message, nullptr);
  EXPECT_EQ(ryxd.Connections().size(), baseline + 2);
  // Messages still on their way from the set-up are drained first, so that they are not counted
  // below as answers to the close.
  TakeFor(100);
  const size_t before = got.size();
  OnLoop([this] { connections.clear(); });
  // The daemon notices the closed sessions a little later, so this polls for up to 100 rounds of
  // 20 ms, about two seconds. TakeFor goes on draining meanwhile, so a stray response would still
  // land in got.
  for (int i = 0; i < 100 && ryxd.Connections().size() != baseline; ++i) TakeFor(20);
  EXPECT_EQ(ryxd.Connections().size(), baseline);
  TakeFor(100);
  EXPECT_EQ(got.size(), before) << "no response for a closed connection";
}

// Without a subscribe channel the first two slots of the log line are empty and the one session
// opened is the publish session.
TEST_F(LiveConnection, PublishOnly) {
  Quor3LiveConnection* c = Connected(PublishOnly());
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(Logged(0, "Quor3Connection connected: //RYX publish session@(ps,pn," + daemonText + ")"));
  EXPECT_EQ(ryxd.Connections().size(), baseline + 1);
}

// One connect that must be refused. The two flags choose the channels asked for; a text ending in
// a space is a prefix, and any other text is the whole message.
struct Refusal {
  const char* what;
  std::vector<std::string> ryxdArgs;  // empty: no other daemon
  bool subscribe;
  bool publish;
  std::string text;                   // prefix of the thrown text
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Refusal. Without it a failing case would be shown as raw bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.what; }

class LiveRefusals : public LiveConnection, public ::testing::WithParamInterface<Refusal> {};

// Runs one refused connect per case, then checks that the batch size is back at its usual value
// and that the main daemon has no connection left over.
TEST_P(LiveRefusals, ThrowTheirTextAndLeaveTheBatchSizeAsItWas) {
  const Refusal& p = GetParam();
  q3test::RyxdProcess other;
  Request r = Plain();
  // Cases with arguments get a daemon of their own that refuses the handshake. The fixture's
  // daemon keeps running untouched for the final count.
  if (!p.ryxdArgs.empty()) {
    ASSERT_TRUE(other.Start(p.ryxdArgs));
    r.daemon = other.daemonText();
  }
  r.publish = p.publish;
  r.publishDaemon = r.daemon;
  // Blanking the subscribe channel has to come after the publish daemon was copied from r.daemon.
  // The other way round, the publish case would lose the address of the refusing daemon.
  if (!p.subscribe) r.service = r.network = r.daemon = "";
  const std::string thrown = Connect(r);
  // The last character chooses the comparison: "ryxErr = " ends in a space, so more text must
  // follow it, while "must be set." has to match exactly. The expected text must not be empty,
  // since back() needs a character.
  if (p.text.back() == ' ') {
    // The bus client's text follows.
    EXPECT_EQ(thrown.substr(0, p.text.size()), p.text);
    EXPECT_GT(thrown.size(), p.text.size());
  } else {
    EXPECT_EQ(thrown, p.text);
  }
  // The adapter answers, then deletes the connection: batching is back.
  EXPECT_EQ(adapter->responseQueue()._sendBatchSize, 10);
  // Holds for each case: without a channel no session is opened, and the refused handshakes go to
  // the other daemon.
  EXPECT_EQ(ryxd.Connections().size(), baseline);
}

INSTANTIATE_TEST_SUITE_P(
    Connect, LiveRefusals,
    ::testing::Values(Refusal{"no channel", {}, false, false, "Either subscribe channel or publish channel must be set."},
                      Refusal{"handshake refused", {"-handshake", "refuse"}, true, false,
                              "ryx_InitSession() failed; ryxErr = "},
                      Refusal{"publish handshake refused", {"-handshake", "refuse"}, false, true,
                              "ryx_InitSession() for publish session failed; ryxErr = "}),
    [](const ::testing::TestParamInfo<Refusal>& i) {
      // GoogleTest does not accept spaces in the names of parameterised tests, so "handshake
      // refused" becomes "handshake_refused".
      std::string n = i.param.what;
      std::replace(n.begin(), n.end(), ' ', '_');
      return n;
    });

// Responses for one item request handle, in order.
std::vector<Got> ForItem(const std::vector<Got>& all, int handle) {
  std::vector<Got> out;
  for (const Got& g : all)
    if (g.type() == ItemSubscriptionResponseMessage::messageType && g.message->requestHandle == handle) out.push_back(g);
  return out;
}

// Follows two items through their life: handle 7 is a lasting subscription, handle 8 a snapshot.
// Both get an image, but only the first may get the update that follows.
TEST_F(LiveConnection, ItemsGetImagesAndUpdatesUntilClosed) {
  ASSERT_TRUE(service.Ok("item SVC.A raw=0a0b0c"));
  ASSERT_TRUE(service.Ok("item SVC.B raw=0d0e"));
  Quor3LiveConnection* c = Connected(Plain());
  ASSERT_NE(c, nullptr);
  Send<ItemSubscriptionRequestMessage>(c, &Quor3LiveConnection::processItemSubscriptionRequest,
                                       [](ItemSubscriptionRequestMessage* m) {
                                         m->requestHandle = 7;
                                         m->closureHandle = 70;
                                         m->subject = "SVC.A";
                                         m->timeout = 0;
                                       });
  Send<ItemSubscriptionRequestMessage>(c, &Quor3LiveConnection::processItemSubscriptionRequest,
                                       [](ItemSubscriptionRequestMessage* m) {
                                         m->requestHandle = 8;
                                         m->closureHandle = 80;
                                         m->subject = "SVC.B";
                                         m->snapshot = true;
                                       });
  Got image = Next(ItemSubscriptionResponseMessage::messageType);
  ASSERT_NE(image.message, nullptr);
  // Two images are awaited, and nothing here depends on which comes first: ForItem sorts what has
  // arrived by request handle afterwards.
  Next(ItemSubscriptionResponseMessage::messageType);
  std::vector<Got> a = ForItem(got, 7);
  ASSERT_EQ(a.size(), 1u);
  auto* r = a[0].as<ItemSubscriptionResponseMessage>();
  EXPECT_EQ(r->connectionHandle, 41);
  EXPECT_EQ(r->closureHandle, 70);
  EXPECT_EQ(r->itemSubject, "SVC.A");
  EXPECT_EQ(r->subject, "SVC.A");
  EXPECT_EQ(Hex(BytesOf(r->updateData)), "0a0b0c");
  EXPECT_EQ(ForItem(got, 8).size(), 1u);

  ASSERT_TRUE(service.Ok("update SVC.A raw=ff01"));
  ASSERT_TRUE(service.Ok("update SVC.B raw=ff02"));
  // Waits for a first message, then reads on for 200 ms. Without the extra time, an update wrongly
  // sent for the snapshot could arrive after the check and go unseen.
  Take(1, 20000);
  TakeFor(200);
  a = ForItem(got, 7);
  // Two responses by now: the image at index 0 and the update at index 1. They must differ in
  // msgType, which is how a client can tell them apart.
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(Hex(BytesOf(a[1].as<ItemSubscriptionResponseMessage>()->updateData)), "ff01");
  EXPECT_EQ(a[1].as<ItemSubscriptionResponseMessage>()->itemSubject, "SVC.A");
  EXPECT_NE(a[1].as<ItemSubscriptionResponseMessage>()->msgType, r->msgType);
  EXPECT_EQ(ForItem(got, 8).size(), 1u) << "a snapshot gets no updates";

  // Close: no answer, and no more updates.
  Send<ItemCloseRequestMessage>(c, &Quor3LiveConnection::processItemCloseRequest,
                                [](ItemCloseRequestMessage* m) { m->itemRequestHandle = 7; });
  // The second close of the same handle finds no item, because the first one removed it. That is
  // logged and gets no answer to the client.
  Send<ItemCloseRequestMessage>(c, &Quor3LiveConnection::processItemCloseRequest,
                                [](ItemCloseRequestMessage* m) { m->itemRequestHandle = 7; });
  EXPECT_TRUE(Logged(0, "Quor3Connection::processItemCloseRequest(): invalid requestHandle: 7"));
  ASSERT_TRUE(service.Ok("sync"));
  ASSERT_TRUE(service.Ok("update SVC.A raw=ff03"));
  EXPECT_TRUE(TakeFor(300).empty());
}

// The client refuses a subscription when its record cache is full: the
// refusal carries the client's text, and nothing is kept of the item.
TEST_F(LiveConnection, RefusedSubscriptionSaysWhy) {
  ASSERT_TRUE(service.Ok("item SVC.A raw=01"));
  Quor3LiveConnection* c = Connected(Plain());
  ASSERT_NE(c, nullptr);
  Send<ItemSubscriptionRequestMessage>(c, &Quor3LiveConnection::processItemSubscriptionRequest,
                                       [](ItemSubscriptionRequestMessage* m) {
                                         m->requestHandle = 7;
                                         m->subject = "SVC.A";
                                       });
  // The image of SVC.A must be in before the limit is set, so that this item already fills the
  // cache's single place.
  ASSERT_NE(Next(ItemSubscriptionResponseMessage::messageType).message, nullptr);
  // With room for one subject and SVC.A in it, the request for SVC.B has to fail. The limit is
  // changed on the bus thread, where the table is in use.
  OnLoop([c] { static_cast<Probe*>(c)->table()->impl->cache->SetMaxSubjectCount(1); });
  Send<ItemSubscriptionRequestMessage>(c, &Quor3LiveConnection::processItemSubscriptionRequest,
                                       [](ItemSubscriptionRequestMessage* m) {
                                         m->requestHandle = 8;
                                         m->closureHandle = 80;
                                         m->subject = "SVC.B";
                                       });
  const std::string refusal = RefusalText(8, 80, ItemSubscriptionRequestMessage::messageType);
  std::string text;
  // Reads the table's last error before anything else is asked of it; a later failure could put
  // another text in its place.
  OnLoop([&] { text = static_cast<Probe*>(c)->table()->lastError.Print(nullptr, 0); });
  EXPECT_EQ(refusal, "Subscription failed: " + text);
  EXPECT_GT(text.size(), 0u);
  EXPECT_TRUE(Logged(3, "Subscription to SVC.B failed"));
  // Its handle names no item: a close of it is only logged.
  Send<ItemCloseRequestMessage>(c, &Quor3LiveConnection::processItemCloseRequest,
                                [](ItemCloseRequestMessage* m) { m->itemRequestHandle = 8; });
  EXPECT_TRUE(Logged(0, "Quor3Connection::processItemCloseRequest(): invalid requestHandle: 8"));
}

// Sends one publication and looks for its header fields and data in the service's own log, since a
// successful publication brings the client no answer to wait for.
TEST_F(LiveConnection, PublicationReachesTheServiceWithItsHeader) {
  Quor3LiveConnection* c = Connected(Plain());
  ASSERT_NE(c, nullptr);
  Send<ItemPublicationRequestMessage>(c, &Quor3LiveConnection::processItemPublicationRequest,
                                      [](ItemPublicationRequestMessage* m) {
                                        m->requestHandle = 9;
                                        m->subject = "SVC.P";
                                        m->msgType = 1;
                                        m->publishG = 70000;
                                        m->publishU = 12;
                                        m->publishF = "fine";
                                        const unsigned char bytes[] = {1, 2, 3};
                                        m->data.setFrom(bytes, 3, 3);
                                      });
  std::vector<std::string> pubs;
  // Polls the log for up to 100 rounds with pauses of 20 ms. The loop ends after the first round
  // that finds a publication, so a line read again in a later round cannot be counted twice.
  for (int i = 0; i < 100 && pubs.empty(); ++i) {
    for (const std::string& l : service.Control("log"))
      if (l.find(" pub ") != std::string::npos) pubs.push_back(l);
    if (pubs.empty()) TakeFor(20);
  }
  ASSERT_EQ(pubs.size(), 1u);
  // The header field holds 16 bits, so 70000 arrives as 70000 - 65536 = 4464.
  EXPECT_NE(pubs[0].find(" G=4464"), std::string::npos) << pubs[0];
  EXPECT_NE(pubs[0].find(" U=12"), std::string::npos) << pubs[0];
  EXPECT_NE(pubs[0].find(" F=fine"), std::string::npos) << pubs[0];
  EXPECT_NE(pubs[0].find("SVC.P=0x010203"), std::string::npos) << pubs[0];
  for (const Got& g : TakeFor(100)) EXPECT_NE(g.type(), RequestNakMessage::messageType);
}

// The mode tells the service how to answer a contribution, and status is the msgStatus the client
// must then see: 81 for ack, 82 for nack.
struct ContribCase {
  const char* mode;
  int status;
};
void PrintTo(const ContribCase& c, std::ostream* os) { *os << c.mode; }

class LiveContributions : public LiveConnection, public ::testing::WithParamInterface<ContribCase> {};

// Follows a contribution to its response. The response must carry the handles of the request, and
// the record that linked the two must be gone by then.
TEST_P(LiveContributions, AreAcknowledgedOnceWithTheServiceStatus) {
  ASSERT_TRUE(service.Ok(std::string("contrib ") + GetParam().mode));
  Quor3LiveConnection* c = Connected(Plain());
  ASSERT_NE(c, nullptr);
  Send<ItemContributionRequestMessage>(c, &Quor3LiveConnection::processItemContributionRequest,
                                       [](ItemContributionRequestMessage* m) {
                                         m->requestHandle = 11;
                                         m->closureHandle = 110;
                                         m->subject = "SVC.C";
                                         const unsigned char bytes[] = {5, 6};
                                         m->data.setFrom(bytes, 2, 2);
                                       });
  Got ack = Next(ItemContributionResponseMessage::messageType);
  ASSERT_NE(ack.message, nullptr);
  auto* r = ack.as<ItemContributionResponseMessage>();
  EXPECT_EQ(r->connectionHandle, 41);
  EXPECT_EQ(r->requestHandle, 11);
  EXPECT_EQ(r->closureHandle, 110);
  EXPECT_EQ(r->msgStatus, GetParam().status);
  {
    // The response map is shared with the bus thread, so it is read under its mutex. The check
    // must stay an EXPECT: a failing ASSERT would return at once and leave the mutex locked.
    ulv::support::Mutex& m = _contribMutex;
    m.lock();
    EXPECT_EQ(_contribResponseMap.count(11), 0u);
    m.unlock();
  }
}

INSTANTIATE_TEST_SUITE_P(Contribute, LiveContributions,
                         ::testing::Values(ContribCase{"ack", 81}, ContribCase{"nack", 82}));

// The service is told to ignore contributions, so no acknowledgement can remove the record.
// Whatever removes it must be the deletion of the connection.
TEST_F(LiveConnection, ContributionRecordsDoNotOutliveTheirConnection) {
  ASSERT_TRUE(service.Ok("contrib ignore"));
  Quor3LiveConnection* c = Connected(Plain());
  ASSERT_NE(c, nullptr);
  Send<ItemContributionRequestMessage>(c, &Quor3LiveConnection::processItemContributionRequest,
                                       [](ItemContributionRequestMessage* m) {
                                         m->requestHandle = 12;
                                         m->subject = "SVC.C";
                                         const unsigned char bytes[] = {5};
                                         m->data.setFrom(bytes, 1, 1);
                                       });
  // Copies the count while the lock is held and releases the lock before returning, so a caller
  // can check the result without holding the mutex.
  auto pending = [] {
    _contribMutex.lock();
    const size_t n = _contribResponseMap.count(12);
    _contribMutex.unlock();
    return n;
  };
  // Proves that the record was there to begin with; without this the zero after the deletion would
  // show nothing.
  EXPECT_EQ(pending(), 1u);
  OnLoop([this] { connections.clear(); });
  EXPECT_EQ(pending(), 0u);
}

// A contribution the service table refuses is answered at once and keeps
// no record that would wait for an acknowledgement for ever.
TEST_F(LiveConnection, RefusedContributionKeepsNoRecord) {
  Quor3LiveConnection* c = Connected(Plain());
  ASSERT_NE(c, nullptr);
  Send<ItemContributionRequestMessage>(c, &Quor3LiveConnection::processItemContributionRequest,
                                       [](ItemContributionRequestMessage* m) {
                                         m->requestHandle = 14;
                                         m->closureHandle = 140;
                                         m->subject = ".SVC.C";
                                       });
  const std::string text = RefusalText(14, 140, ItemContributionRequestMessage::messageType);
  // The fixed part of the message is 30 characters long, including the space after the colon. The
  // reason follows it, so the whole text must be longer.
  EXPECT_EQ(text.substr(0, 30), "Contribute for .SVC.C failed: ");
  EXPECT_GT(text.size(), 30u);
  _contribMutex.lock();
  EXPECT_EQ(_contribResponseMap.count(14), 0u);
  _contribMutex.unlock();
}

// A request handle that is already waiting for its acknowledgement is an
// internal failure, reported with the check as written. The second request
// is made by the test thread of the forked child, which has no bus thread:
// the check fails before anything is sent.
TEST_F(LiveConnection, ContributionHandleInUseIsAnInternalFailure) {
  q3test::ScratchDir reportDir;  // problem reports land there
  // In the fast style the child is a plain fork that goes on from this point, so it inherits the
  // response map with handle 15 already in it.
  GTEST_FLAG_SET(death_test_style, "fast");
  ASSERT_TRUE(service.Ok("contrib ignore"));
  Quor3LiveConnection* c = Connected(Plain());
  ASSERT_NE(c, nullptr);
  // Created by hand because the same message is passed in twice. It stays the test's own
  // throughout, which is why the test destroys it at the end.
  auto* m = create<ItemContributionRequestMessage>();
  m->connectionHandle = 41;
  m->requestHandle = 15;
  m->subject = "SVC.C";
  // The first request runs on the bus thread and enters handle 15 in the response map. As the
  // service ignores it, the record stays and the second request collides with it.
  OnLoop([&] { c->processItemContributionRequest(m); });
  // The pattern is a regular expression matched against the child's error output, so the brackets
  // and the dot are escaped. The failure ends the child, and the test itself goes on.
  EXPECT_DEATH(c->processItemContributionRequest(m), "QUOR3JNI_VERIFY\\( p\\.second \\) failed");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Message::destroy(m);
}

TEST_F(LiveConnection, RequestsWhileNotConnectedAreRefused) {
  Quor3LiveConnection* c = Connected(Plain());
  ASSERT_NE(c, nullptr);
  // The loss is reported to the connection by hand while the daemon keeps running, so the refusal
  // below comes from the connection's own state and not from a failed send.
  OnLoop([c] { c->processConnectionDown("gone"); });
  Send<ItemSubscriptionRequestMessage>(c, &Quor3LiveConnection::processItemSubscriptionRequest,
                                       [](ItemSubscriptionRequestMessage* m) {
                                         m->requestHandle = 13;
                                         m->subject = "A";
                                       });
  const std::string text = RefusalText(13, 0, ItemSubscriptionRequestMessage::messageType);
  // The text compared is 37 characters long; whatever follows it is left open.
  EXPECT_EQ(text.substr(0, 37), "Subscribe for A failed: not connected");
  for (const std::string& l : service.Control("log")) EXPECT_EQ(l.find("SVC.A"), std::string::npos);
}

// One adapter, two connections on two daemons, the production pauses: the
// first daemon is killed and its connection tries again as the bus client
// always does (four tries two seconds apart, then every fifteen seconds).
// The bus thread is shared: the second connection's updates and a timer of
// the session must keep coming while the first one reconnects.
struct Beats {
  // Filled by Tick on the bus thread, so the test thread must read it through OnLoop while the
  // timer runs.
  std::vector<Clock::time_point> at;
  _MoxEventId* id = nullptr;
  static void Tick(void* closure, _MoxEventId*) {
    Beats* b = static_cast<Beats*>(closure);
    b->at.push_back(Clock::now());
    // Each tick arms the next one and stores the new id, so id names the pending timer and can be
    // used to cancel it. The Beats object must stay in place until that is done.
    moxSession->AddTimer(&b->id, 50, Tick, b);
  }
};

// The largest gap in [from, to] between the times (and the window's ends).
long LargestGap(std::vector<Clock::time_point> at, Clock::time_point from, Clock::time_point to) {
  // Adding the end of the window makes a silence after the last time count too. In a window from 0
  // to 3000 ms with times 100 and 200, the gaps are 100, 100 and 2800, so the result is 2800; with
  // no times it is 3000. The times must be in ascending order.
  at.push_back(to);
  long largest = 0;
  Clock::time_point last = from;
  for (Clock::time_point t : at) {
    // Lets the caller pass times from before the window, such as updates received before the
    // daemon was killed, without measuring them.
    if (t < from || t > to) continue;
    largest = std::max(largest, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(t - last).count()));
    last = t;
  }
  return largest;
}

// Gives each connection its own daemon, kills the first one and measures two streams that depend
// on the shared bus thread: the item updates of the second connection and the ticks of a timer.
TEST_F(LiveConnection, ADaemonLostByOneConnectionDoesNotStallTheOther) {
  q3test::RyxdProcess otherDaemon;
  ASSERT_TRUE(otherDaemon.Start());
  quor3d_test::Daemon d;
  d.port = otherDaemon.port();
  quor3d_test::Service otherService;
  ASSERT_TRUE(otherService.Start(d, {"-service", "SVC"}));
  ASSERT_TRUE(otherService.Ok("item SVC.B BID:real=1"));

  ASSERT_NE(Connected(Plain()), nullptr);
  Request second;
  second.daemon = otherDaemon.daemonText();
  Quor3LiveConnection* c2 = Connected(second);
  ASSERT_NE(c2, nullptr);
  Send<ItemSubscriptionRequestMessage>(c2, &Quor3LiveConnection::processItemSubscriptionRequest,
                                       [](ItemSubscriptionRequestMessage* m) {
                                         m->requestHandle = 8;
                                         m->subject = "SVC.B";
                                       });
  ASSERT_NE(Next(ItemSubscriptionResponseMessage::messageType).message, nullptr);
  ASSERT_TRUE(otherService.Ok("rate 40"));
  Beats beats;
  OnLoop([&] { moxSession->AddTimer(&beats.id, 50, Beats::Tick, &beats); });
  // Lets updates and ticks run for a while before the kill, so that both streams are known to be
  // under way when the window opens.
  TakeFor(300);

  // Kill the first daemon and watch for three seconds: the first round of
  // tries alone takes six.
  const Clock::time_point killed = Clock::now();
  ryxd.Stop(true);
  TakeFor(3000);
  // The window ends before the ticks are fetched, so the time OnLoop takes is not counted as a
  // gap.
  const Clock::time_point watched = Clock::now();
  std::vector<Clock::time_point> updates;
  for (const Got& g : got)
    if (g.type() == ItemSubscriptionResponseMessage::messageType && g.message->requestHandle == 8)
      updates.push_back(g.at);
  std::vector<Clock::time_point> ticks;
  // Copying the ticks and removing the timer in one call on the bus thread leaves no room for a
  // tick in between. Afterwards no timer points to beats, which is a local of this test.
  OnLoop([&] {
    ticks = beats.at;
    moxSession->RemoveTimer(beats.id);
  });
  EXPECT_GT(updates.size(), 40u);
  // A stall on the tries would last the whole watch: judged against half
  // of it.
  EXPECT_LT(LargestGap(updates, killed, watched), 1500) << "the second connection's updates";
  EXPECT_LT(LargestGap(ticks, killed, watched), 1500) << "the session's timer of 50 ms";
  // The first connection did learn of its loss meanwhile.
  bool down = false;
  // Searches what has already been received instead of waiting, so the loss must have been
  // reported within the watch and not after it.
  for (const Got& g : got)
    down |= g.type() == ConnectionStatusMessage::messageType &&
            g.as<ConnectionStatusMessage>()->status == ConnectionStatusMessage::down;
  EXPECT_TRUE(down);
}

}  // namespace
