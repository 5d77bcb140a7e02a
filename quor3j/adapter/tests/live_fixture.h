// The live connection against ryxd and quor3d on free ports: connected on a
// real bus event-loop thread (the custom session on the event notifier), its
// responses drained from the adapter's response queue by the test thread.
#ifndef QUOR3J_ADAPTER_TESTS_LIVE_FIXTURE_H
#define QUOR3J_ADAPTER_TESTS_LIVE_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adapter/Quor3LiveConnection.h"
#include "adapter/tests/loop_fixture.h"
#include "busclient/ryx_client.h"
#include "busclient/tests/ryxd_process.h"
#include "jni_layer/RecyclablePool.h"
#include "mox/transport/MoxRyxEvm.h"
#include "processes.h"

namespace livetest {

using namespace quor3jni;
using namespace playbacktest;

// A live connection whose service table a test may reach.
class Probe : public Quor3LiveConnection {
 public:
  using Quor3LiveConnection::Quor3LiveConnection;
  MoxDummyEx* table() const { return _serviceTable; }
};

class LiveConnection : public ConnectionLoop {
 protected:
  // Batches of 10: the connection must switch to single sends itself.
  LiveConnection() : ConnectionLoop(10) {}

  void SetUp() override {
    ConnectionLoop::SetUp();
    ASSERT_TRUE(ryxd.Start());
    quor3d_test::Daemon daemon;
    daemon.port = ryxd.port();
    ASSERT_TRUE(service.Start(daemon, ServiceArgs()));
    daemonText = ryxd.daemonText();
    OnLoop([this] {
      // The first session installs the bus client's event functions.
      ASSERT_EQ(ryx_Init(&bootstrap, "", "", daemonText.c_str()), 0);
      ASSERT_EQ(ryxevm_MakeCst(&context, nullptr), 0);
      adapter->setRyxevmContext(context);
    });
    baseline = ryxd.Connections().size();
  }

  // The arguments of the test's quor3d.
  virtual std::vector<std::string> ServiceArgs() { return {"-service", "SVC"}; }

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
      std::unique_ptr<Quor3LiveConnection> connection(NewConnection(name));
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

  // The connection Connect makes: a Probe unless a test says otherwise.
  virtual Quor3LiveConnection* NewConnection(std::string& name) { return new Probe(name, *adapter); }

  // Subscribe channel on this test's daemon.
  Request Plain() {
    Request r;
    r.daemon = daemonText;
    return r;
  }

  // A publish channel ("ps", "pn") alone.
  Request PublishOnly() {
    Request r;
    r.service = r.network = "";
    r.publish = true;
    r.publishService = "ps";
    r.publishNetwork = "pn";
    r.publishDaemon = daemonText;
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
    // A separate update session reports its own connection as information,
    // which may come before the main session's status.
    Got up = Next(ConnectionStatusMessage::messageType);
    for (int i = 0; i < 4 && up.message != nullptr &&
                    up.as<ConnectionStatusMessage>()->status == ConnectionStatusMessage::information;
         ++i)
      up = Next(ConnectionStatusMessage::messageType);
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

  // The next refusal, checked to carry the request's handles and type; its
  // text ("" when none came).
  std::string RefusalText(int requestHandle, int closure, int type) {
    Got nak = Next(quor3jni::RequestNakMessage::messageType);
    if (nak.message == nullptr) return "";
    auto* r = nak.as<quor3jni::RequestNakMessage>();
    EXPECT_EQ(r->requestHandle, requestHandle);
    EXPECT_EQ(r->closureHandle, closure);
    EXPECT_EQ(r->requestType, type);
    return r->text;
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

}  // namespace livetest

#endif
