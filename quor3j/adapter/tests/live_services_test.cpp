// The live connection's service list, service status and data dictionaries
// against ryxd and two quor3d publishers (server ids 7 and 3).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "adapter/DictionaryRequestHandlers.h"
#include "adapter/tests/live_fixture.h"
#include "adapter/tests/param_name.h"
#include "msg/MoxMsg.h"
#include "support/tests/hex_text.h"

using namespace quor3jni;
using namespace playbacktest;
using namespace livetest;

namespace {

using testbytes::Hex;

// A service's "STATE" in a packed service list, "<none>" without one,
// "<bad>" when the list does not unpack.
std::string StateOf(const ulv::common::Buffer& table, const char* service) {
  std::vector<unsigned char> bytes = BytesOf(table);
  MoxMsg m;
  // Emptiness is tested first, because data() of an empty vector may be null and must not reach
  // UnPack.
  if (bytes.empty() || m.UnPack(bytes.data(), static_cast<uint32_t>(bytes.size())).code != 0) return "<bad>";
  MoxField f;
  // A service's entry must itself be a message. A field of that name without a nested message
  // counts as no entry, which also keeps the next lookup from going through a null pointer.
  if (m.Get(service, f).code != 0 || f.Message() == nullptr) return "<none>";
  MoxField state;
  if (f.Message()->Get("STATE", state).code != 0) return "<none>";
  // The text comes back with its case unchanged, and the tests rely on that: "UP" is a state the
  // connection has rewritten, "Up" and "Down" are states passed on as the publisher sent them.
  return std::string(static_cast<const char*>(state.Value()));
}

// Tests note `mark = got.size()` before an action and hand it to the helpers, which scan `got`
// from there. The helpers leave `seen` alone, so Next may still return a response they have looked
// at. Only publisher 7 runs at first; 3 needs StartSecond.
class LiveServices : public LiveConnection {
 protected:
  // The base SetUp calls this override, so the first quor3d already starts with id 7, the
  // publisherId that TableFrom(..., 7) looks for.
  std::vector<std::string> ServiceArgs() override { return {"-service", "SVC", "-zub", "7"}; }

  void SetUp() override {
    LiveConnection::SetUp();
    // One unit of a dictionary request's timeout becomes 40 ms, so a timeout of 2 is 80 ms and one
    // of 50 is 2 s. The setting belongs to no connection and would outlast the test, hence the
    // reset in TearDown.
    util::setDictionaryTimeoutUnit(40);
  }
  void TearDown() override {
    LiveConnection::TearDown();
    // Reset only after the base TearDown has destroyed the connections, so none of them sees the
    // unit change under a running request.
    util::setDictionaryTimeoutUnit(1000);
  }

  // The second publisher, id 3, on the same daemon.
  bool StartSecond() {
    quor3d_test::Daemon daemon;
    daemon.port = ryxd.port();
    return second.Start(daemon, {"-zub", "3"});
  }

  // Waits for a response at or after `from` that satisfies `pred`.
  const Got* WaitFor(size_t from, const std::function<bool(const Got&)>& pred, int ms = 5000) {
    // The scan comes before the time check, so a response already in `got` is found without
    // waiting, and whatever the last Take brought is still looked at. Null means the time ran out.
    // The result points into `got`, which Take extends: read it before taking more.
    const Clock::time_point limit = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      for (size_t i = from; i < got.size(); ++i)
        if (pred(got[i])) return &got[i];
      if (Clock::now() >= limit) return nullptr;
      Take(1, 50);
    }
  }
  // Both publishers' tables arrive mixed, in no fixed order, so the id has to be part of the
  // match.
  const Got* TableFrom(size_t from, int publisher) {
    return WaitFor(from, [publisher](const Got& g) {
      return g.type() == SourceTableMessage::messageType && g.as<SourceTableMessage>()->publisherId == publisher;
    });
  }
  // Service status responses at or after `from`, as "<status> <name>".
  std::vector<std::string> StatusesFrom(size_t from) {
    std::vector<std::string> out;
    for (size_t i = from; i < got.size(); ++i)
      if (got[i].type() == ServiceStatusMessage::messageType)
        out.push_back(std::to_string(got[i].as<ServiceStatusMessage>()->status) + " " +
                      std::string(got[i].as<ServiceStatusMessage>()->serviceName));
    return out;
  }
  // Lines of a quor3d's log of a kind ("list", "dict").
  static std::vector<std::string> LogOf(quor3d_test::Service& s, const std::string& kind) {
    std::vector<std::string> out;
    for (const std::string& l : s.Control("log")) {
      // The kind is the second word of a log line. Comparing it together with the blank after it
      // keeps "dict" from matching a longer word that begins the same way.
      const size_t blank = l.find(' ');
      if (blank != std::string::npos && l.compare(blank + 1, kind.size() + 1, kind + " ") == 0) out.push_back(l);
    }
    return out;
  }

  // Publisher 7 lists `seven` and publisher 3 `three` ("NAME:TYPE:STATE:INFRA
  // ..."); a connection that has received both lists.
  Quor3LiveConnection* ConnectedWithLists(const std::string& seven, const std::string& three) {
    // The lists are set before the connection is made, so the first tables it receives already
    // hold them. Any failed step gives null, which the tests assert against.
    if (!StartSecond() || !service.Ok("services set " + seven) || !second.Ok("services set " + three)) return nullptr;
    Quor3LiveConnection* c = Connected(Plain());
    // Both tables must be in before a test goes on, since what goes out for one publisher depends
    // on what the other lists. The search starts at 0 because Connected may already have taken
    // them.
    if (c == nullptr || TableFrom(0, 3) == nullptr || TableFrom(0, 7) == nullptr) return nullptr;
    return c;
  }

  static bool IsStatus(const Got& g) { return g.type() == ServiceStatusMessage::messageType; }

  // Idle until StartSecond; its commands act on publisher 3 only, those of `service` on publisher
  // 7.
  quor3d_test::Service second;
};

// Publisher 7 lists A and B down, 3 lists A up. The table from 7 must go out with A as "UP" and B
// still "Down", because only A has another publisher that lists it up.
TEST_F(LiveServices, ADownServiceAnotherPublisherListsUpGoesOutUp) {
  ASSERT_NE(ConnectedWithLists("A:QUOR3:Down:ZUB B:QUOR3:Down:ZUB", "A:QUOR3:Up:ZUB"), nullptr);
  // The first table from 7 may have gone out before the list of 3 was known, so only one sent
  // after this point is judged.
  size_t mark = got.size();
  ASSERT_TRUE(service.Ok("services update"));
  const Got* from7 = TableFrom(mark, 7);
  ASSERT_NE(from7, nullptr);
  auto* t = from7->as<SourceTableMessage>();
  EXPECT_EQ(t->connectionHandle, 41);
  EXPECT_EQ(t->requestHandle, 41);
  EXPECT_EQ(t->closureHandle, 42);
  EXPECT_EQ(StateOf(t->data, "A"), "UP");
  EXPECT_EQ(StateOf(t->data, "B"), "Down") << "nobody lists B up";
  {
    std::vector<unsigned char> bytes = BytesOf(t->data);
    MoxMsg m;
    ASSERT_EQ(m.UnPack(bytes.data(), static_cast<uint32_t>(bytes.size())).code, 0);
    MoxField a;
    ASSERT_EQ(m.Get("A", a).code, 0);
    MoxField type;
    ASSERT_EQ(a.Message()->Get("TYPE", type).code, 0);
    EXPECT_STREQ(static_cast<const char*>(type.Value()), "QUOR3") << "the other fields stay";
  }
  EXPECT_TRUE(Logged(0, "ServiceCallback, size = "));

  // Publisher 3 lists A down too: every table goes out as received.
  ASSERT_TRUE(second.Ok("services set A:QUOR3:Down:ZUB"));
  mark = got.size();
  ASSERT_TRUE(second.Ok("services update"));
  const Got* from3 = TableFrom(mark, 3);
  ASSERT_NE(from3, nullptr);
  EXPECT_EQ(StateOf(from3->as<SourceTableMessage>()->data, "A"), "Down");
  // The list of 7 has not changed, but it has to be sent again: a table is adjusted as it passes
  // through, so the new state of 3 shows only in a later table from 7.
  mark = got.size();
  ASSERT_TRUE(service.Ok("services update"));
  from7 = TableFrom(mark, 7);
  ASSERT_NE(from7, nullptr);
  EXPECT_EQ(StateOf(from7->as<SourceTableMessage>()->data, "A"), "Down");
}

// The service is the part of the subject before the dot: S.x and S.y both mean S. Status 65
// reports it up (1), 12 down (2). Both publishers list S, so one alert gives two responses.
TEST_F(LiveServices, FeedAlertsReportTheServiceOncePerPublisherThatChanges) {
  ASSERT_NE(ConnectedWithLists("S:QUOR3:Down:ZUB", "S:QUOR3:Down:ZUB"), nullptr);
  size_t mark = got.size();
  ASSERT_TRUE(service.Ok("alert MON status=65 subject=S.x"));
  ASSERT_NE(WaitFor(mark, IsStatus), nullptr);
  // The first status has come; taking on for 150 ms collects the second and would reveal a third.
  TakeFor(150);
  EXPECT_EQ(StatusesFrom(mark), (std::vector<std::string>{"1 S", "1 S"}));
  const Got* up = WaitFor(mark, IsStatus);
  EXPECT_EQ(up->message->connectionHandle, 41);
  EXPECT_EQ(up->message->closureHandle, 42);
  EXPECT_TRUE(Logged(0, "processServiceUp(): S"));
  // The same again changes nothing.
  mark = got.size();
  // S is up already, so this alert must add nothing. A stray response to it would appear as "1 S"
  // ahead of the two "2 S" expected from the next alert.
  ASSERT_TRUE(service.Ok("alert MON status=65 subject=S.y"));
  ASSERT_TRUE(service.Ok("alert MON status=12 subject=S.x"));
  ASSERT_NE(WaitFor(mark, IsStatus), nullptr);
  TakeFor(150);
  EXPECT_EQ(StatusesFrom(mark), (std::vector<std::string>{"2 S", "2 S"}));
  // Other services and other statuses: nothing.
  mark = got.size();
  ASSERT_TRUE(service.Ok("alert MON status=65 subject=T.x"));
  ASSERT_TRUE(service.Ok("alert MON status=74 subject=S.x"));
  ASSERT_TRUE(service.Ok("sync"));
  // That nothing comes can only be seen by giving it time to come.
  TakeFor(200);
  EXPECT_TRUE(StatusesFrom(mark).empty());
}

TEST_F(LiveServices, SilentPublisherTakesDownWhatOnlyItListsAndAsksForTheListOnceWhenBack) {
  // Set before the connection is made, so that it starts with these values.
  config->set("pingInterval", "100");
  config->set("missedPings", "5");
  ASSERT_NE(ConnectedWithLists("S1:QUOR3:Up:ZUB S2:QUOR3:Up:ZUB", "S2:QUOR3:Up:ZUB"), nullptr);
  // Publisher 7 must first be heard for a while; only then does stopping its heartbeats count as
  // falling silent.
  ASSERT_TRUE(service.Ok("hb 7 interval=50"));
  TakeFor(300);
  size_t mark = got.size();
  ASSERT_TRUE(service.Ok("hb 7 stop"));
  ASSERT_NE(WaitFor(mark, IsStatus), nullptr);
  TakeFor(300);
  // S1 is listed by 7 alone and goes down. S2 stays up through publisher 3 and must not be
  // reported.
  EXPECT_EQ(StatusesFrom(mark), std::vector<std::string>{"2 S1"}) << "publisher 3 still lists S2 up";

  // List requests made while connecting are in the log already, so the one caused by the return is
  // counted against this number.
  const size_t lists = LogOf(service, "list").size();
  ASSERT_TRUE(service.Ok("hb 7 resume"));
  // Waits up to 100 times 20 ms for the first new request. The 400 ms after it let further
  // heartbeats arrive, none of which may cause a second request.
  for (int i = 0; i < 100 && LogOf(service, "list").size() == lists; ++i) TakeFor(20);
  TakeFor(400);
  EXPECT_EQ(LogOf(service, "list").size(), lists + 1);
}

// While item responses are held back by a dropping, a service status
// goes after them, as it came: an item's image from before its service was
// told down does not reach Java after the down.
TEST_F(LiveServices, AServiceDownDuringADroppingFollowsTheItemResponsesBeforeIt) {
  ASSERT_TRUE(service.Ok("services set SVC:QUOR3:Up:ZUB"));
  // 4000 hex digits are 2000 bytes, so the image of F alone nearly fills the bound of 2048 set
  // below and the responses of A find no room behind it.
  ASSERT_TRUE(service.Ok("item SVC.F raw=" + std::string(4000, 'a')));
  ASSERT_TRUE(service.Ok("item SVC.A raw=0a0b"));
  Quor3LiveConnection* c = Connected(Plain());
  ASSERT_NE(c, nullptr);
  ASSERT_NE(TableFrom(0, 7), nullptr);
  // Lowered only now, so that connecting and the first table run without the small bound.
  quor3jni::Quor3Adapter::responseQueueBoundForTest = 2048;
  // The bound is static and would carry over into later tests. A destructor resets it even when a
  // failed ASSERT leaves the test early.
  struct Restore {
    ~Restore() { quor3jni::Quor3Adapter::responseQueueBoundForTest = 0; }
  } restore;
  // F gets request handle 7 and A gets 8, the number the log text and the search below look for.
  int handle = 7;
  for (const char* subject : {"SVC.F", "SVC.A"})
    Send<ItemSubscriptionRequestMessage>(c, &Quor3LiveConnection::processItemSubscriptionRequest,
                                         [&handle, subject](ItemSubscriptionRequestMessage* m) {
                                           m->requestHandle = handle++;
                                           m->closureHandle = 70;
                                           m->subject = subject;
                                           m->timeout = 0;
                                         });
  // Updates of A after its image, until one is lost: the image has come.
  const Clock::time_point limit = Clock::now() + std::chrono::seconds(10);
  // This loop sleeps and must not take responses: taking would empty the queue and end the very
  // dropping the test needs.
  while (!Logged(2, "Quor3Adapter: a response of SVC.A (request handle 8) was dropped") && Clock::now() < limit) {
    ASSERT_TRUE(service.Ok("update SVC.A raw=ff01"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(Logged(2, "Quor3Adapter: a response of SVC.A (request handle 8) was dropped"));
  const size_t mark = got.size();
  ASSERT_TRUE(service.Ok("alert MON status=12 subject=SVC.x"));
  // Reading starts only once the connection has handled the alert, so the status is made while A's
  // image is still held back.
  while (!Logged(0, "processServiceDown(): SVC") && Clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(Logged(0, "processServiceDown(): SVC"));
  TakeFor(300);
  // Index 0 can stand for "not found", since the acknowledgement, status and table taken earlier
  // put `mark` above 0.
  size_t image = 0, down = 0;
  for (size_t i = mark; i < got.size(); ++i) {
    if (got[i].type() == ItemSubscriptionResponseMessage::messageType && got[i].message->requestHandle == 8 &&
        got[i].as<ItemSubscriptionResponseMessage>()->msgType == 8)
      image = i;
    if (IsStatus(got[i])) down = i;
  }
  ASSERT_NE(image, 0u);
  ASSERT_NE(down, 0u);
  EXPECT_LT(image, down) << "the image held back reached Java after the service was told down";
}

// With Java not reading, a publisher that sends its service list again and
// again fills the queue to its bound, then has only its newest list held:
// native memory stays within the bound and one list, and Java gets the
// newest list once it reads again.
TEST_F(LiveServices, ListsSentOftenToAStalledConsumerStayWithinTheBound) {
  std::string list;
  // The names alone make 890 characters per list, so 120 lists carry over 100,000 against a bound
  // of 16384: they cannot all be queued.
  for (int i = 0; i < 100; ++i) list += " SERVICE" + std::to_string(i) + ":QUOR3:Up:ZUB";
  ASSERT_TRUE(service.Ok("services set" + list));
  Quor3LiveConnection* c = Connected(Plain());
  ASSERT_NE(c, nullptr);
  ASSERT_NE(TableFrom(0, 7), nullptr);
  // Takes what is left over from connecting, so the queue starts near empty when the bound is set.
  TakeFor(100);
  const size_t bound = 16384;
  quor3jni::Quor3Adapter::responseQueueBoundForTest = bound;
  struct Restore {
    ~Restore() { quor3jni::Quor3Adapter::responseQueueBoundForTest = 0; }
  } restore;
  // Counts the lists that reached the connection, whether or not they ever get to Java. The log
  // keeps the lines from connecting too, hence `before`.
  auto callbacks = [this] {
    size_t n = 0;
    for (const LogLine& l : logs->lines()) n += l.text.rfind("ServiceCallback, size = ", 0) == 0;
    return n;
  };
  const size_t before = callbacks();
  // The consumer stalls: nothing is taken while the lists come.
  constexpr int kLists = 120;
  size_t largest = 0;
  for (int i = 0; i < kLists; ++i) {
    // Each round adds a service of its own, LAST0 to LAST119, by which one list can be told from
    // the next.
    ASSERT_TRUE(service.Ok("services set" + list + " LAST" + std::to_string(i) + ":QUOR3:Up:ZUB"));
    ASSERT_TRUE(service.Ok("services update"));
    size_t queued = 0, held = 0;
    // The adapter works on the loop thread, so its figures are read there rather than from the
    // test thread.
    OnLoop([&] {
      queued = adapter->responseQueue().bytesHeld();
      held = adapter->heldResponseCount();
    });
    largest = std::max(largest, queued);
    // A newer list must take the place of the held one; if they piled up, this count would grow
    // with every round.
    ASSERT_LE(held, 1u) << "list " << i;
  }
  const Clock::time_point limit = Clock::now() + std::chrono::seconds(10);
  // The commands may return before their lists reach the connection. Without this wait the final
  // figures could be read too early and miss the last lists.
  while (callbacks() < before + kLists && Clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(callbacks(), before + kLists);
  size_t queued = 0, held = 0;
  OnLoop([&] {
    queued = adapter->responseQueue().bytesHeld();
    held = adapter->heldResponseCount();
  });
  EXPECT_LE(std::max(largest, queued), bound) << "the response queue grew past its bound";
  EXPECT_LE(held, 1u);
  // Java reads again: the newest list comes, last.
  const size_t mark = got.size();
  TakeFor(300);
  const Got* last = nullptr;
  size_t lists = 0;
  for (size_t i = mark; i < got.size(); ++i)
    if (got[i].type() == SourceTableMessage::messageType) {
      last = &got[i];
      ++lists;
    }
  ASSERT_NE(last, nullptr);
  EXPECT_LT(lists, static_cast<size_t>(kLists)) << "no list was replaced";
  EXPECT_EQ(StateOf(last->as<SourceTableMessage>()->data, ("LAST" + std::to_string(kLists - 1)).c_str()), "Up")
      << "Java did not get the newest list";
}

// Each row is one request, with the subject it must be asked on and the bytes that must come back.
// Either dictionary can be fetched both ways, and `what` also names the test.
struct DictCase {
  const char* what;
  bool table;             // through the service table, else by bus request-reply
  int type;
  const char* configKey;  // a subject setting, or null
  const char* configValue;
  const char* askedOn;    // the subject quor3d sees
  const char* answer;     // the bytes quor3d serves there (hex)
  const char* kform = "data 0a01";  // how quor3d serves type 1
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DictCase; otherwise failures would show the struct's raw bytes.
void PrintTo(const DictCase& d, std::ostream* os) { *os << d.what; }

class LiveDictionaries : public LiveServices, public ::testing::WithParamInterface<DictCase> {};

TEST_P(LiveDictionaries, AnswerWithTheServedBytes) {
  const DictCase& d = GetParam();
  if (d.configKey != nullptr) config->set(d.configKey, d.configValue);
  ASSERT_TRUE(service.Ok("dict 1 data 0a01"));
  // Repeats the line above for most rows; the row with "empty" replaces the data with an empty
  // answer.
  ASSERT_TRUE(service.Ok(std::string("dict 1 ") + d.kform));
  ASSERT_TRUE(service.Ok("dict 2 data 0b02"));
  // The three dictionaries hold different bytes, so the answer tells which was asked: type 2 gets
  // 0c0403 from 4 by default and 0b02 from 2 when the subject is configured.
  ASSERT_TRUE(service.Ok("dict 4 data 0c0403"));
  Quor3LiveConnection* c = Connected(Plain());
  ASSERT_NE(c, nullptr);
  Send<DataDictionaryRequestMessage>(c, &Quor3LiveConnection::processDataDictionaryRequest,
                                     [&d](DataDictionaryRequestMessage* m) {
                                       m->requestHandle = 21;
                                       m->closureHandle = 210;
                                       m->dictType = d.type;
                                       // 100 units of 40 ms are 4 s, within the 5 s that Next
                                       // waits.
                                       m->timeout = 100;
                                       m->useQuor3Protocol = d.table;
                                     });
  Got answer = Next(DataDictionaryResponseMessage::messageType);
  ASSERT_NE(answer.message, nullptr);
  auto* r = answer.as<DataDictionaryResponseMessage>();
  EXPECT_EQ(r->connectionHandle, 41);
  EXPECT_EQ(r->requestHandle, 21);
  EXPECT_EQ(r->closureHandle, 210);
  EXPECT_EQ(Hex(BytesOf(r->data)), d.answer);
  const std::vector<std::string> asked = LogOf(service, "dict");
  // Exactly one request: a repeat, or a try by the other way as well, would show here.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find(std::string(" dict ") + d.askedOn + " reply="), std::string::npos) << asked[0];
  if (!d.table) {
    EXPECT_NE(asked[0].find("data=dummy_arg"), std::string::npos) << asked[0];
  }
  EXPECT_TRUE(Logged(0, d.table ? "processDataDictionaryRequest() via QUOR3 protocol"
                                : "processDataDictionaryRequest() via RYX protocol"));
  EXPECT_TRUE(Logged(0, "processDictionary(), type = "));
  EXPECT_EQ(util::RpcDictionaryRequestHandler::instanceCount(), 0u);
  EXPECT_EQ(util::Quor3DictionaryRequestHandler::instanceCount(), 0u);
  EXPECT_TRUE(c->dictionaryRequests().busClients.empty());
  EXPECT_TRUE(c->dictionaryRequests().protocolClients.empty());
}

// By bus, a configured subject is asked as it stands. Through the service table it only selects
// the mask: with DICTIONARY_X configured, quor3d still sees the request on DICTIONARY, for mask 2
// instead of 4.
INSTANTIATE_TEST_SUITE_P(
    Requests, LiveDictionaries,
    ::testing::Values(
        DictCase{"rpc kform", false, 1, nullptr, nullptr, "_ZUB.REPLY.QUOR.DATA.DICTIONARY", "0a01"},
        DictCase{"rpc kform empty", false, 1, nullptr, nullptr, "_ZUB.REPLY.QUOR.DATA.DICTIONARY", "", "empty"},
        DictCase{"rpc pelk", false, 2, nullptr, nullptr, "_ZUB.REPLY.PELK.DATA.FULLDICTIONARY", "0c0403"},
        DictCase{"rpc pelk configured", false, 2, "pelkDictionaryRpcSubject", "_ZUB.REPLY.PELK.DATA.DICTIONARY",
                 "_ZUB.REPLY.PELK.DATA.DICTIONARY", "0b02"},
        DictCase{"rpc kform configured", false, 1, "kformDictionaryRpcSubject", "_ZUB.REPLY.PELK.DATA.DICTIONARY",
                 "_ZUB.REPLY.PELK.DATA.DICTIONARY", "0b02"},
        DictCase{"table kform", true, 1, nullptr, nullptr, "_ZUB.REPLY.QUOR.DATA.DICTIONARY", "0a01"},
        DictCase{"table pelk asks mask 4", true, 2, nullptr, nullptr, "_ZUB.REPLY.PELK.DATA.FULLDICTIONARY",
                 "0c0403"},
        DictCase{"table pelk on another subject asks mask 2", true, 2, "pelkDictionaryRpcSubject",
                 "_ZUB.REPLY.PELK.DATA.DICTIONARY_X", "_ZUB.REPLY.PELK.DATA.DICTIONARY", "0b02"}),
    adaptertest::WhatName());

// By bus a request is sent once; through the service table it is sent three times before the
// connection gives up.
struct Withheld {
  const char* what;
  bool table;
  size_t requests;  // asked of quor3d before the time-out
};

void PrintTo(const Withheld& w, std::ostream* os) { *os << w.what; }

class LiveDictionaryTimeouts : public LiveServices, public ::testing::WithParamInterface<Withheld> {};

TEST_P(LiveDictionaryTimeouts, TimeOutOnceAndIgnoreALateReply) {
  const Withheld& w = GetParam();
  // quor3d logs the request but keeps its answer until told "reply", which makes the late reply
  // below possible.
  ASSERT_TRUE(service.Ok("dict 1 withhold"));
  Quor3LiveConnection* c = Connected(Plain());
  ASSERT_NE(c, nullptr);
  const Clock::time_point sent = Clock::now();
  Send<DataDictionaryRequestMessage>(c, &Quor3LiveConnection::processDataDictionaryRequest,
                                     [&w](DataDictionaryRequestMessage* m) {
                                       m->requestHandle = 22;
                                       m->closureHandle = 220;
                                       m->dictType = 1;
                                       m->timeout = 2;  // 80 ms here
                                       m->useQuor3Protocol = w.table;
                                     });
  Got nak = Next(RequestNakMessage::messageType);
  ASSERT_NE(nak.message, nullptr);
  // The clock started before the request was sent. The limit is 10 ms under the 80 ms of the
  // timeout, which leaves room for rounding; there is no upper limit.
  EXPECT_GE(Ms(sent, nak.at), 70);
  auto* n = nak.as<RequestNakMessage>();
  EXPECT_EQ(n->text, "Dictionary request timeout");
  EXPECT_EQ(n->requestType, DataDictionaryRequestMessage::messageType);
  EXPECT_EQ(n->connectionHandle, 41);
  EXPECT_EQ(n->requestHandle, 22);
  EXPECT_EQ(n->closureHandle, 220);
  EXPECT_EQ(LogOf(service, "dict").size(), w.requests);
  EXPECT_TRUE(Logged(0, "processDictionaryTimeout()"));
  if (w.table) {
    bool counted = false;
    for (const auto& l : logs->lines())
      counted |= l.component == "Quor3DictionaryRequestHandler" &&
                 l.text == " Quor3DictionaryRequesthandler handler count: 3";
    EXPECT_TRUE(counted);
  }
  // The late reply reaches nobody.
  ASSERT_TRUE(service.Ok("reply 0a0b"));
  ASSERT_TRUE(service.Ok("sync"));
  // Neither the late data nor a second refusal may follow: the request was finished by its first
  // one.
  for (const Got& g : TakeFor(200)) {
    EXPECT_NE(g.type(), DataDictionaryResponseMessage::messageType);
    EXPECT_NE(g.type(), RequestNakMessage::messageType);
  }
}

INSTANTIATE_TEST_SUITE_P(Withhold, LiveDictionaryTimeouts,
                         ::testing::Values(Withheld{"rpc", false, 1}, Withheld{"table after three", true, 3}),
                         adaptertest::WhatName());

// PublishOnly leaves the subscribe channel empty, and the bus request fails for it.
TEST_F(LiveServices, ABusRequestOnAPublishOnlyConnectionFailsAtOnce) {
  Quor3LiveConnection* c = Connected(PublishOnly());
  ASSERT_NE(c, nullptr);
  Send<DataDictionaryRequestMessage>(c, &Quor3LiveConnection::processDataDictionaryRequest,
                                     [](DataDictionaryRequestMessage* m) {
                                       m->requestHandle = 23;
                                       m->closureHandle = 230;
                                       m->dictType = 1;
                                       m->useQuor3Protocol = false;
                                     });
  Got nak = Next(RequestNakMessage::messageType, 20000);
  ASSERT_NE(nak.message, nullptr);
  // This text, and not "Dictionary request timeout", shows that the failed call itself refused the
  // request. The 20 s given to Next are only an upper limit on waiting.
  EXPECT_EQ(nak.as<RequestNakMessage>()->text, "RPC failed.");
  EXPECT_EQ(nak.message->requestHandle, 23);
  EXPECT_TRUE(Logged(0, "processDictionaryError(): RPC failed."));
  EXPECT_EQ(util::RpcDictionaryRequestHandler::instanceCount(), 0u);
  EXPECT_TRUE(c->dictionaryRequests().busRequests.empty());
  EXPECT_TRUE(c->dictionaryRequests().busClients.empty());
}

TEST_F(LiveServices, ClosingWithRequestsInFlightAnswersNothingAndLeavesNothingToCall) {
  ASSERT_TRUE(service.Ok("dict 1 withhold"));
  ASSERT_TRUE(service.Ok("dict 4 withhold"));
  Quor3LiveConnection* c = Connected(Plain());
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 4; ++i) {
    Send<DataDictionaryRequestMessage>(c, &Quor3LiveConnection::processDataDictionaryRequest,
                                       [i](DataDictionaryRequestMessage* m) {
                                         m->requestHandle = 30 + i;
                                         // Requests 30 and 31 go by bus, 32 and 33 through the
                                         // service table, each pair with types 1 and 2. Type 2 is
                                         // served from dictionary 4, so withholding 1 and 4 keeps
                                         // all four open.
                                         m->dictType = i % 2 == 0 ? 1 : 2;
                                         m->timeout = 50;  // 2 s here: longer than the test
                                         m->useQuor3Protocol = i >= 2;
                                       });
  }
  // All four must have reached quor3d before the close, or the test would not be closing with
  // requests in flight.
  for (int i = 0; i < 100 && LogOf(service, "dict").size() < 4; ++i) TakeFor(20);
  ASSERT_EQ(LogOf(service, "dict").size(), 4u);
  EXPECT_EQ(util::RpcDictionaryRequestHandler::instanceCount(), 2u);
  EXPECT_EQ(util::Quor3DictionaryRequestHandler::instanceCount(), 2u);
  TakeFor(50);
  const size_t before = got.size();
  // Destroyed on the loop thread, where the connection was made and runs. `c` dangles from here
  // on.
  OnLoop([this] { connections.clear(); });
  EXPECT_EQ(util::RpcDictionaryRequestHandler::instanceCount(), 0u);
  EXPECT_EQ(util::Quor3DictionaryRequestHandler::instanceCount(), 0u);
  // Replies to the last request, and what would have been the time-outs.
  ASSERT_TRUE(service.Ok("reply 0a0b"));
  ASSERT_TRUE(service.Ok("sync"));
  TakeFor(300);
  // Compares the total, so a response of any type after the close fails the test.
  EXPECT_EQ(got.size(), before);
}

TEST_F(LiveServices, ADictionaryRequestWhileDownIsRefused) {
  Quor3LiveConnection* c = Connected(Plain());
  ASSERT_NE(c, nullptr);
  // Only the connection is told that it is down; ryxd and quor3d keep running. The refusal
  // therefore comes from the connection's own state.
  OnLoop([c] { c->processConnectionDown("gone"); });
  Send<DataDictionaryRequestMessage>(c, &Quor3LiveConnection::processDataDictionaryRequest,
                                     [](DataDictionaryRequestMessage* m) {
                                       m->requestHandle = 24;
                                       m->dictType = 1;
                                     });
  Got nak = Next(RequestNakMessage::messageType);
  ASSERT_NE(nak.message, nullptr);
  const std::string text = nak.as<RequestNakMessage>()->text;
  const std::string prefix = "Dictionary Request for <dictionary> failed: not connected";
  // Only the beginning is fixed; more text may follow it.
  EXPECT_EQ(text.substr(0, prefix.size()), prefix);
  // The refused request must not have reached quor3d.
  EXPECT_TRUE(LogOf(service, "dict").empty());
}

}  // namespace
