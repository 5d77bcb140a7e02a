// An adapter in "normal" mode, created through the registry with its own bus
// thread, against ryxd and quor3d on free ports: connection requests open
// live connections, refusals are answered at once, and shutting the adapter
// down with open items ends everything (LeakSanitizer checks the rest when
// the binary ends). The test drains the response queue in the serializer's
// place.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "adapter/Quor3Adapter.h"
#include "adapter/Quor3AdapterRegistry.h"
#include "adapter/tests/playback_helpers.h"
#include "busclient/tests/ryxd_process.h"
#include "jni_layer/Message.h"
#include "jni_layer/RecyclablePool.h"
#include "processes.h"

namespace {

using namespace quor3jni;
using playbacktest::CaptureLog;
using playbacktest::TestConfig;
using Clock = std::chrono::steady_clock;

class NormalMode : public ::testing::Test {
 protected:
  void SetUp() override {
    config = &TestConfig::installed();
    config->clear();
    logs = &CaptureLog::installed();
    logs->clear();
    ASSERT_TRUE(ryxd.Start());
    quor3d_test::Daemon daemon;
    daemon.port = ryxd.port();
    ASSERT_TRUE(service.Start(daemon, {"-service", "SVC"}));
    baseline = ryxd.Connections().size();
  }

  void TearDown() override {
    if (HasFailure())
      for (const auto& l : logs->lines()) std::cerr << "log " << l.component << "|" << l.severity << "|" << l.text << "\n";
    if (HasFailure())
      for (Message* m : got)
        if (m->type == RequestNakMessage::messageType)
          std::cerr << "nak " << static_cast<RequestNakMessage*>(m)->text << "\n";
    if (handle != 0) Shutdown();
    for (Message* m : got) Message::destroy(m);
    got.clear();
  }

  void Create() {
    std::lock_guard<std::mutex> lifecycle(Quor3AdapterRegistry::lifecycleMutex());
    const auto r = Quor3AdapterRegistry::create(
        "adapterN", 5000,
        [this](Quor3Adapter& a) -> ulv::support::Thread* {
          adapter = &a;
          return nullptr;
        },
        handle);
    ASSERT_EQ(static_cast<int>(r), static_cast<int>(Quor3AdapterRegistry::CreateResult::created));
  }

  void Shutdown() {
    std::lock_guard<std::mutex> lifecycle(Quor3AdapterRegistry::lifecycleMutex());
    EXPECT_TRUE(Quor3AdapterRegistry::shutdown(handle));
    handle = 0;
    adapter = nullptr;
  }

  // A connection request with a subscribe channel on this test's daemon.
  ConnectionRequestMessage* Request(const std::string& daemonText) {
    auto* r = create<ConnectionRequestMessage>();
    r->closureHandle = 42;
    r->subscribeService = "svc";
    r->subscribeNetwork = "net";
    r->subscribeDaemon = daemonText;
    return r;
  }

  uint32_t Subscribe(uint32_t connection, const std::string& subject) {
    auto* r = create<ItemSubscriptionRequestMessage>();
    r->connectionHandle = static_cast<int32_t>(connection);
    r->subject = subject;
    return adapter->put(r);
  }

  // Waits up to `ms` for a response from the `from`th on that `match`
  // accepts; null when none.
  Message* Await(const std::function<bool(Message*)>& match, int ms = 5000, size_t from = 0) {
    const Clock::time_point limit = Clock::now() + std::chrono::milliseconds(ms);
    for (size_t seen = from;;) {
      for (; seen < got.size(); ++seen)
        if (match(got[seen])) return got[seen];
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
      if (left <= 0) return nullptr;
      while (Message* m = adapter->responseQueue().dequeue()) got.push_back(m);
      if (seen == got.size()) adapter->responseQueue().wait(left < 20 ? left : 20);
    }
  }
  Message* AwaitType(int type, int ms = 5000) {
    return Await([type](Message* m) { return m->type == type; }, ms);
  }

  bool ConnectionsBecome(size_t n) {
    for (int i = 0; i < 250; ++i) {
      if (ryxd.Connections().size() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  TestConfig* config = nullptr;
  CaptureLog* logs = nullptr;
  q3test::RyxdProcess ryxd;
  quor3d_test::Service service;
  size_t baseline = 0;
  int32_t handle = 0;
  Quor3Adapter* adapter = nullptr;
  std::vector<Message*> got;
};

TEST_F(NormalMode, ConnectionRequestOpensALiveConnectionAndCloseEndsIt) {
  ASSERT_TRUE(service.Ok("item SVC.A raw=0a0b"));
  Create();
  const uint32_t connection = adapter->put(Request(ryxd.daemonText()));
  Message* ack = AwaitType(ConnectionAckMessage::messageType);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(static_cast<uint32_t>(ack->connectionHandle), connection);
  EXPECT_EQ(static_cast<uint32_t>(ack->requestHandle), connection);
  EXPECT_EQ(ack->closureHandle, 42);
  auto* up = static_cast<ConnectionStatusMessage*>(AwaitType(ConnectionStatusMessage::messageType));
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->status, ConnectionStatusMessage::up);
  EXPECT_EQ(up->text, "_RYX.INFO.SYSTEM.RYXD.CONNECTED");
  // The connection is named like the adapter when the request names none.
  bool named = false;
  for (const auto& l : logs->lines())
    if (l.component == "adapterN" && l.text == "Quor3Connection connected: RYX session@(svc,net," +
                                                   ryxd.daemonText() + ")//")
      named = true;
  EXPECT_TRUE(named);
  EXPECT_EQ(ryxd.Connections().size(), baseline + 1);

  const uint32_t item = Subscribe(connection, "SVC.A");
  auto* image = static_cast<ItemSubscriptionResponseMessage*>(Await([item](Message* m) {
    return m->type == ItemSubscriptionResponseMessage::messageType && static_cast<uint32_t>(m->requestHandle) == item;
  }));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->itemSubject, "SVC.A");
  EXPECT_EQ(image->updateData.size(), 2);

  auto* close = create<ConnectionTerminationRequestMessage>();
  close->connectionHandle = static_cast<int32_t>(connection);
  adapter->put(close);
  EXPECT_TRUE(ConnectionsBecome(baseline));
  const size_t before = got.size();
  EXPECT_EQ(Await([](Message*) { return true; }, 200, before), nullptr) << "a close request has no answer";
  // Requests for it now find no connection.
  Subscribe(connection, "SVC.A");
  auto* nak = static_cast<RequestNakMessage*>(
      Await([](Message* m) { return m->type == RequestNakMessage::messageType; }, 5000, before));
  ASSERT_NE(nak, nullptr);
  EXPECT_EQ(nak->text, "Invalid connection specified on request");
}

struct Refused {
  const char* what;
  std::vector<std::string> ryxdArgs;  // empty: no subscribe channel at all
  std::string text;                   // the text, or its prefix when it ends in a space
};
void PrintTo(const Refused& r, std::ostream* os) { *os << r.what; }

class NormalModeRefusals : public NormalMode, public ::testing::WithParamInterface<Refused> {};

// Responses are batched by ten and flushed only after a minute: a refusal
// that arrives at once was queued while the connection still held the queue
// at single sends, and a later answer that waits shows batching is back.
TEST_P(NormalModeRefusals, AreAnsweredAtOnceAndBatchingComesBack) {
  config->set("flushTimerInterval", "60000");
  q3test::RyxdProcess other;
  ConnectionRequestMessage* r = Request("");
  if (GetParam().ryxdArgs.empty()) {
    r->subscribeService = r->subscribeNetwork = "";
  } else {
    ASSERT_TRUE(other.Start(GetParam().ryxdArgs));
    r->subscribeDaemon = other.daemonText();
  }
  Create();
  const uint32_t request = adapter->put(r);
  auto* nak = static_cast<RequestNakMessage*>(AwaitType(RequestNakMessage::messageType, 20000));
  ASSERT_NE(nak, nullptr);
  EXPECT_EQ(static_cast<uint32_t>(nak->requestHandle), request);
  EXPECT_EQ(nak->closureHandle, 42);
  EXPECT_EQ(nak->requestType, ConnectionRequestMessage::messageType);
  const std::string& expect = GetParam().text;
  if (expect.back() == ' ') {
    EXPECT_EQ(nak->text.substr(0, expect.size()), expect);
    EXPECT_GT(nak->text.size(), expect.size());
  } else {
    EXPECT_EQ(nak->text, expect);
  }
  // The refused connection joined no list.
  Subscribe(request, "SVC.A");
  EXPECT_EQ(Await([](Message*) { return true; }, 300, got.size()), nullptr) << "the next answer waits for its batch";
  EXPECT_EQ(ryxd.Connections().size(), baseline);
}

INSTANTIATE_TEST_SUITE_P(
    Connect, NormalModeRefusals,
    ::testing::Values(Refused{"no_channel", {}, "Either subscribe channel or publish channel must be set."},
                      Refused{"handshake_refused", {"-handshake", "refuse"}, "ryx_InitSession() failed; ryxErr = "}),
    [](const ::testing::TestParamInfo<Refused>& i) { return std::string(i.param.what); });

class RecordMode : public NormalMode, public ::testing::WithParamInterface<const char*> {};

// "record" and "recorder", in any case, open recording connections: what
// Java receives also lands in the recording directory.
TEST_P(RecordMode, ConnectionRequestOpensARecordingConnection) {
  playbacktest::ScratchDir dir;
  config->set("connectionMode", GetParam());
  config->set("dataDirectory", dir.file("rec"));
  ASSERT_TRUE(service.Ok("item SVC.NET.A raw=0a0b"));
  Create();
  const uint32_t connection = adapter->put(Request(ryxd.daemonText()));
  ASSERT_NE(AwaitType(ConnectionAckMessage::messageType), nullptr);
  const uint32_t item = Subscribe(connection, "SVC.NET.A");
  auto* image = static_cast<ItemSubscriptionResponseMessage*>(Await([item](Message* m) {
    return m->type == ItemSubscriptionResponseMessage::messageType && static_cast<uint32_t>(m->requestHandle) == item;
  }));
  ASSERT_NE(image, nullptr);
  // Recorded before it was queued: delay, length, then the response.
  const playbacktest::Bytes file = playbacktest::ReadFile(dir.file("rec/A"));
  ASSERT_GT(file.size(), 8u);
  EXPECT_EQ(file.size() - 8, (size_t(file[4]) << 24 | size_t(file[5]) << 16 | size_t(file[6]) << 8 | file[7]));
}

INSTANTIATE_TEST_SUITE_P(Modes, RecordMode, ::testing::Values("record", "RECORDER"));

TEST_F(NormalMode, ShutdownWithOpenItemsEndsTheSessionsAndFreesEverything) {
  ASSERT_TRUE(service.Ok("item SVC.A raw=01"));
  ASSERT_TRUE(service.Ok("item SVC.B raw=02"));
  ASSERT_TRUE(service.Ok("contrib ignore"));
  Create();
  ConnectionRequestMessage* r = Request(ryxd.daemonText());
  r->separateUpdateSession = true;
  r->updateService = "svc2";
  r->updateNetwork = "net";
  r->updateDaemon = ryxd.daemonText();
  const uint32_t connection = adapter->put(r);
  ASSERT_NE(AwaitType(ConnectionAckMessage::messageType), nullptr);
  const uint32_t a = Subscribe(connection, "SVC.A");
  const uint32_t b = Subscribe(connection, "SVC.B");
  for (uint32_t item : {a, b})
    ASSERT_NE(Await([item](Message* m) { return static_cast<uint32_t>(m->requestHandle) == item; }), nullptr);
  // A contribution that is never acknowledged keeps its record until the end.
  auto* contribution = create<ItemContributionRequestMessage>();
  contribution->connectionHandle = static_cast<int32_t>(connection);
  contribution->subject = "SVC.C";
  adapter->put(contribution);
  bool heard = false;
  for (int i = 0; i < 250 && !heard; ++i) {
    for (const std::string& l : service.Control("log"))
      if (l.find(" contrib ") != std::string::npos) heard = true;
    if (!heard) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(heard);
  EXPECT_EQ(ryxd.Connections().size(), baseline + 2);
  Shutdown();
  EXPECT_TRUE(ConnectionsBecome(baseline));
}

// Java stops reading while a publisher sends a service list larger than the
// response queue's bound, again and again: each later list replaces the held
// one, so the bus thread has no reason to stop reading the bus. Whether it
// waits or not, a shutdown returns, and once Java reads again it gets the
// newest list last and the bus thread answers requests again.
TEST_F(NormalMode, ListsLargerThanTheBoundToAStalledJavaLeaveTheBusReadAndShutdownReturns) {
  for (const bool shutdownWhileStalled : {false, true}) {
    SCOPED_TRACE(shutdownWhileStalled ? "shut down while Java stalls" : "Java reads again");
    logs->clear();
    quor3d_test::Service seven;
    quor3d_test::Daemon daemon;
    daemon.port = ryxd.port();
    ASSERT_TRUE(seven.Start(daemon, {"-zub", "7"}));
    std::string list;
    for (int i = 0; i < 100; ++i) list += " SERVICE" + std::to_string(i) + ":QUOR3:Up:ZUB";
    ASSERT_TRUE(seven.Ok("services set" + list + " LAST0:QUOR3:Up:ZUB"));
    Create();
    const uint32_t connection = adapter->put(Request(ryxd.daemonText()));
    ASSERT_NE(Await([](Message* m) {
                return m->type == SourceTableMessage::messageType &&
                       static_cast<SourceTableMessage*>(m)->publisherId == 7;
              }),
              nullptr);
    const size_t bound = 1024;
    Quor3Adapter::responseQueueBoundForTest = bound;
    struct Restore {
      ~Restore() { Quor3Adapter::responseQueueBoundForTest = 0; }
    } restore;
    auto lines = [this](const std::string& prefix) {
      size_t n = 0;
      for (const auto& l : logs->lines()) n += l.text.rfind(prefix, 0) == 0;
      return n;
    };
    const size_t callbacksBefore = lines("ServiceCallback, size = ");
    // Java stalls: nothing is taken while the lists come (each as large).
    constexpr int kLists = 6;
    for (int i = 1; i <= kLists; ++i) {
      ASSERT_TRUE(seven.Ok("services set" + list + " LAST" + std::to_string(i) + ":QUOR3:Up:ZUB"));
      ASSERT_TRUE(seven.Ok("services update"));
    }
    // Every list reached the bus thread (it logs each before it queues it),
    // or the bus thread stopped reading.
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(10);
    while (lines("ServiceCallback, size = ") < callbacksBefore + kLists && Clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const size_t stops = lines("Quor3Adapter: the held connection and service states reach");
    EXPECT_EQ(stops, 0u) << "the bus thread stopped reading for a list that replaces the held one";
    EXPECT_EQ(lines("ServiceCallback, size = "), callbacksBefore + kLists);
    if (shutdownWhileStalled) {
      // The shutdown returns (a hang here is the fault) while Java still
      // takes nothing.
      auto done = std::async(std::launch::async, [this] { Shutdown(); });
      ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "shutdown hangs";
      done.get();
      seven.child.Stop();
      continue;
    }
    // Java reads again: the newest list comes last, and a request is answered.
    const size_t mark = got.size();
    const uint32_t refused = adapter->put([&] {
      auto* r = create<ItemSubscriptionRequestMessage>();
      r->connectionHandle = static_cast<int32_t>(connection + 1000);
      r->subject = "SVC.X";
      return r;
    }());
    ASSERT_NE(Await([refused](Message* m) {
                return m->type == RequestNakMessage::messageType && static_cast<uint32_t>(m->requestHandle) == refused;
              }, 10000, mark),
              nullptr);
    Await([](Message*) { return false; }, 300, got.size());
    const SourceTableMessage* last = nullptr;
    for (size_t i = mark; i < got.size(); ++i)
      if (got[i]->type == SourceTableMessage::messageType) last = static_cast<SourceTableMessage*>(got[i]);
    ASSERT_NE(last, nullptr);
    std::vector<unsigned char> bytes(last->data.c_buf(), last->data.c_buf() + last->data.size());
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find("LAST" + std::to_string(kLists)), std::string::npos) << "Java did not get the newest list last";
    Shutdown();
    seven.child.Stop();
    for (Message* m : got) Message::destroy(m);
    got.clear();
  }
}

}  // namespace
