// The live connection against ryxd and quor3d on free ports: connected on a
// real bus event-loop thread (the custom session on the event notifier), its
// responses drained from the adapter's response queue by the test thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "adapter/Quor3LiveConnection.h"
#include "adapter/tests/loop_fixture.h"
#include "busclient/ryx_client.h"
#include "busclient/tests/ryxd_process.h"
#include "jni_layer/RecyclablePool.h"
#include "mox/transport/MoxRyxEvm.h"
#include "processes.h"

using namespace quor3jni;
using namespace playbacktest;

namespace {

std::string Hex(const std::vector<unsigned char>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : bytes) {
    h += digits[c >> 4];
    h += digits[c & 15];
  }
  return h;
}

std::vector<unsigned char> BytesOf(const ulv::common::Buffer& b) {
  return std::vector<unsigned char>(b.c_buf(), b.c_buf() + b.size());
}

class LiveConnection : public ConnectionLoop {
 protected:
  // Batches of 10: the connection must switch to single sends itself.
  LiveConnection() : ConnectionLoop(10) {}

  void SetUp() override {
    ConnectionLoop::SetUp();
    ASSERT_TRUE(ryxd.Start());
    quor3d_test::Daemon daemon;
    daemon.port = ryxd.port();
    ASSERT_TRUE(service.Start(daemon, {"-service", "SVC"}));
    daemonText = ryxd.daemonText();
    OnLoop([this] {
      // The first session installs the bus client's event functions.
      ASSERT_EQ(ryx_Init(&bootstrap, "", "", daemonText.c_str()), 0);
      ASSERT_EQ(ryxevm_MakeCst(&context, nullptr), 0);
      adapter->setRyxevmContext(context);
    });
    baseline = ryxd.Connections().size();
  }

  void TearDown() override {
    OnLoop([this] {
      connections.clear();
      if (bootstrap != nullptr) ryx_Term(bootstrap);
      if (context != nullptr) ryxevm_Destroy(context);
    });
    ConnectionLoop::TearDown();
  }

  struct Request {
    std::string service = "svc", network = "net", daemon;
    bool separate = false;
    std::string updateService, updateNetwork, updateDaemon;
    bool publish = false;
    std::string publishService, publishNetwork, publishDaemon;
  };

  // Connects a new connection; the thrown text, or "" when it connected.
  std::string Connect(const Request& r, Quor3LiveConnection** out = nullptr) {
    std::string thrown;
    OnLoop([&] {
      auto* request = create<ConnectionRequestMessage>();
      request->requestHandle = 41;
      request->closureHandle = 42;
      request->subscribeService = r.service;
      request->subscribeNetwork = r.network;
      request->subscribeDaemon = r.daemon;
      request->separateUpdateSession = r.separate;
      request->updateService = r.updateService;
      request->updateNetwork = r.updateNetwork;
      request->updateDaemon = r.updateDaemon;
      request->usePublishSession = r.publish;
      request->publishService = r.publishService;
      request->publishNetwork = r.publishNetwork;
      request->publishDaemon = r.publishDaemon;
      std::string name = "live";
      auto connection = std::make_unique<Quor3LiveConnection>(name, *adapter);
      try {
        connection->connect(request);
        if (out != nullptr) *out = connection.get();
        connections.push_back(std::move(connection));
      } catch (const quor3jni_error& e) {
        thrown = e.what();
      }
      Message::destroy(request);
    });
    return thrown;
  }

  // Subscribe channel on this test's daemon.
  Request Plain() {
    Request r;
    r.daemon = daemonText;
    return r;
  }

  // Waits for the next response of a type, skipping the others.
  Got Next(int type, int ms = 5000) {
    const Clock::time_point limit = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < limit) {
      for (size_t i = seen; i < got.size(); ++i) {
        if (got[i].type() == type) {
          seen = i + 1;
          return got[i];
        }
      }
      Take(1, 50);
    }
    ADD_FAILURE() << "no response of type " << type;
    return Got{nullptr, Clock::now()};
  }

  // A connected connection whose status 0 has arrived.
  Quor3LiveConnection* Connected(const Request& r) {
    Quor3LiveConnection* c = nullptr;
    EXPECT_EQ(Connect(r, &c), "");
    Got ack = Next(ConnectionAckMessage::messageType);
    if (ack.message == nullptr) return nullptr;
    Got up = Next(ConnectionStatusMessage::messageType);
    if (up.message == nullptr) return nullptr;
    EXPECT_EQ(up.as<ConnectionStatusMessage>()->status, ConnectionStatusMessage::up);
    return c;
  }

  template <class T>
  void Send(Quor3LiveConnection* c, void (Quor3LiveConnection::*op)(T*), const std::function<void(T*)>& fill) {
    OnLoop([&] {
      T* m = create<T>();
      m->connectionHandle = 41;
      fill(m);
      (c->*op)(m);
      Message::destroy(m);
    });
  }

  bool Logged(int severity, const std::string& prefix) { return logs->has(severity, prefix); }

  q3test::RyxdProcess ryxd;
  quor3d_test::Service service;
  std::string daemonText;
  ryx_Session bootstrap = nullptr;
  void* context = nullptr;
  size_t baseline = 0;
  size_t seen = 0;
  std::vector<std::unique_ptr<Quor3LiveConnection>> connections;
};

TEST_F(LiveConnection, ConnectAcknowledgesThenReportsTheDaemonUp) {
  ASSERT_EQ(Connect(Plain()), "");
  Got ack = Next(ConnectionAckMessage::messageType);
  ASSERT_NE(ack.message, nullptr);
  EXPECT_EQ(ack.message->connectionHandle, 41);
  EXPECT_EQ(ack.message->requestHandle, 41);
  EXPECT_EQ(ack.message->closureHandle, 42);
  Got up = Next(ConnectionStatusMessage::messageType);
  ASSERT_NE(up.message, nullptr);
  EXPECT_EQ(up.as<ConnectionStatusMessage>()->status, ConnectionStatusMessage::up);
  EXPECT_EQ(up.as<ConnectionStatusMessage>()->text, "_RYX.INFO.SYSTEM.RYXD.CONNECTED");
  EXPECT_EQ(up.message->connectionHandle, 41);
  EXPECT_EQ(up.message->closureHandle, 42);
  EXPECT_TRUE(Logged(0, "Quor3Connection connected: RYX session@(svc,net," + daemonText + ")//"));
  EXPECT_EQ(adapter->responseQueue()._sendBatchSize, 10);
  // The service list comes as received.
  Got list = Next(SourceTableMessage::messageType);
  ASSERT_NE(list.message, nullptr);
  EXPECT_GT(list.as<SourceTableMessage>()->data.size(), 0);
  EXPECT_EQ(ryxd.Connections().size(), baseline + 1);
}

TEST_F(LiveConnection, SeparateUpdateSessionOnlyForAnotherServiceOrNetwork) {
  Request other = Plain();
  other.separate = true;
  other.updateService = "svc2";
  other.updateNetwork = "net";
  other.updateDaemon = daemonText;
  ASSERT_NE(Connected(other), nullptr);
  EXPECT_EQ(ryxd.Connections().size(), baseline + 2);
  EXPECT_TRUE(Logged(0, "Quor3Connection connected: RYX session@(svc,net," + daemonText + ")/RYX update session@(svc2,net," +
                            daemonText + ")/"));
  // The update watcher only informs: its connected advisory is status 2.
  Got info = Next(ConnectionStatusMessage::messageType);
  ASSERT_NE(info.message, nullptr);
  EXPECT_EQ(info.as<ConnectionStatusMessage>()->status, ConnectionStatusMessage::information);
  EXPECT_EQ(info.as<ConnectionStatusMessage>()->text,
            "RYX update session@(svc2,net," + daemonText + "): _RYX.INFO.SYSTEM.RYXD.CONNECTED");

  OnLoop([this] { connections.clear(); });
  logs->clear();
  Request same = Plain();
  same.separate = true;
  same.updateService = "SVC";  // case does not count, nor the daemon
  same.updateNetwork = "NET";
  same.updateDaemon = "tcp:127.0.0.1:1";
  ASSERT_NE(Connected(same), nullptr);
  EXPECT_TRUE(Logged(2, "  service svc and network net are the same for separate update connections\n"
                        "  Only one update connection is used."));
  EXPECT_EQ(ryxd.Connections().size(), baseline + 1);
  // The update watcher has no session: nothing more than the one status.
  for (const Got& g : TakeFor(200)) EXPECT_NE(g.type(), ConnectionStatusMessage::messageType);
}

TEST_F(LiveConnection, PublishOnly) {
  Request r;
  r.service = r.network = "";
  r.publish = true;
  r.publishService = "ps";
  r.publishNetwork = "pn";
  r.publishDaemon = daemonText;
  Quor3LiveConnection* c = Connected(r);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(Logged(0, "Quor3Connection connected: //RYX publish session@(ps,pn," + daemonText + ")"));
  EXPECT_EQ(ryxd.Connections().size(), baseline + 1);
}

struct Refusal {
  const char* what;
  std::vector<std::string> ryxdArgs;  // empty: no other daemon
  bool subscribe;
  bool publish;
  std::string text;                   // prefix of the thrown text
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.what; }

class LiveRefusals : public LiveConnection, public ::testing::WithParamInterface<Refusal> {};

TEST_P(LiveRefusals, ThrowTheirTextAndLeaveTheBatchSizeAsItWas) {
  const Refusal& p = GetParam();
  q3test::RyxdProcess other;
  Request r = Plain();
  if (!p.ryxdArgs.empty()) {
    ASSERT_TRUE(other.Start(p.ryxdArgs));
    r.daemon = other.daemonText();
  }
  r.publish = p.publish;
  r.publishDaemon = r.daemon;
  if (!p.subscribe) r.service = r.network = r.daemon = "";
  const std::string thrown = Connect(r);
  if (p.text.back() == ' ') {
    // The bus client's text follows.
    EXPECT_EQ(thrown.substr(0, p.text.size()), p.text);
    EXPECT_GT(thrown.size(), p.text.size());
  } else {
    EXPECT_EQ(thrown, p.text);
  }
  // The adapter answers, then deletes the connection: batching is back.
  EXPECT_EQ(adapter->responseQueue()._sendBatchSize, 10);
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
      std::string n = i.param.what;
      std::replace(n.begin(), n.end(), ' ', '_');
      return n;
    });

}  // namespace
