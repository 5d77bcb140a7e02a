// The connection base of the three modes: status operations, the answer to
// requests while not connected, closing items and destruction.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "adapter/Quor3Connection.h"
#include "adapter/tests/loop_fixture.h"
#include "jni_layer/RecyclablePool.h"

using namespace quor3jni;
using namespace playbacktest;
using util::Logger;

namespace {

// The base with the mode-specific operations left empty.
class BareConnection : public Quor3Connection {
 public:
  using Quor3Connection::Quor3Connection;
  // The request handle doubles as the connection handle, which is why the status checks below
  // expect 5 in both fields. The values are copied out, since the caller destroys the request
  // right after this call. Nothing is queued here, so the first message a test takes is one it
  // caused itself.
  void connect(ConnectionRequestMessage* request) override {
    _connectionHandle = static_cast<uint32_t>(request->requestHandle);
    _closureHandle = request->closureHandle;
  }
  // Files the item under its request handle, the key a later close request has to name. Use a
  // different handle for each item: assigning to a handle already in the map would replace the
  // stored pointer without deleting the old item.
  void processItemSubscriptionRequest(ItemSubscriptionRequestMessage* request) override {
    _items[static_cast<uint32_t>(request->requestHandle)] =
        new Quor3Item(static_cast<uint32_t>(request->requestHandle), request->closureHandle, request->subject,
                      nullptr, this);
  }
  void processItemPublicationRequest(ItemPublicationRequestMessage*) override {}
  void processItemContributionRequest(ItemContributionRequestMessage*) override {}
  void processDataDictionaryRequest(DataDictionaryRequestMessage*) override {}
  void processSourceTable(int, const unsigned char*, int) override {}
  void processItemCallback(MoxQuor3SubHandle*, MoxQuor3SubUpdate*) override {}
  size_t itemCount() const { return _items.size(); }
};

// Holds one connection that is created, used and deleted inside OnLoop. Tests reach it through Do
// or OnLoop rather than directly from the test thread.
class ConnectionBase : public ConnectionLoop {
 protected:
  // The 10 comes back as the send batch size while the connection is up. The first test expects
  // 10, then 1 after a down, then 10 again.
  ConnectionBase() : ConnectionLoop(10) {}

  void SetUp() override {
    ConnectionLoop::SetUp();
    MakeConnection();
  }
  // May be called again within a test to rebuild the connection after a configuration change. The
  // old one is deleted first, and on the first call that pointer is null, which delete accepts.
  void MakeConnection() {
    OnLoop([this] {
      delete connection;
      std::string name = "conn";
      connection = new BareConnection(name, *adapter);
      auto* request = create<ConnectionRequestMessage>();
      request->requestHandle = 5;
      request->closureHandle = 9;
      connection->connect(request);
      Message::destroy(request);
    });
  }
  // Resetting the pointer makes a second call harmless, so a test may destroy the connection
  // itself before the fixture does. The caller has to be on the loop already, because there is no
  // OnLoop in here.
  void DestroyConnections() override {
    delete connection;
    connection = nullptr;
  }

  // Runs fn on the loop, then hands over what it queued.
  void Do(const std::function<void(BareConnection&)>& fn) {
    // Flushing in the same loop task means the messages fn queued are handed over before Do
    // returns, in the order they were queued.
    OnLoop([&] {
      fn(*connection);
      adapter->responseQueue().writeNextBatchAndNotify();
    });
  }
  // Reads the size on the loop. The local is captured by reference and read right after, so this
  // relies on OnLoop returning only once the lambda has run.
  int SendBatchSize() {
    int size = 0;
    OnLoop([&] { size = adapter->responseQueue()._sendBatchSize; });
    return size;
  }

  // The type is asserted before the cast, so a wrong message is not read as a status. ASSERT_EQ
  // leaves only this helper, and the calling test carries on. The handles 5, 5 and 9 come from the
  // request in MakeConnection.
  void ExpectStatus(const Got& g, int status, const std::string& text) {
    ASSERT_EQ(ConnectionStatusMessage::messageType, g.type());
    auto* m = g.as<ConnectionStatusMessage>();
    EXPECT_EQ(5, m->connectionHandle);
    EXPECT_EQ(5, m->requestHandle);
    EXPECT_EQ(9, m->closureHandle);
    EXPECT_EQ(status, m->status);
    EXPECT_EQ(text, m->text);
  }

  BareConnection* connection = nullptr;
};

// Follows one connection through up, down, up and information. Each step takes its own message
// before the next one starts, so a message left over from one step would show up in the following
// check.
TEST_F(ConnectionBase, UpDownAndInformationReachJavaWithTheConnectionsHandles) {
  EXPECT_EQ(10, SendBatchSize());
  Do([](BareConnection& c) { c.processConnectionUp("first"); });
  std::vector<Got> g = Take(1);
  ASSERT_EQ(1u, g.size());
  ExpectStatus(g[0], ConnectionStatusMessage::up, "first");
  EXPECT_TRUE(logs->has(Logger::information, "processConnectionUp(): first"));

  Do([](BareConnection& c) { c.processConnectionDown("gone"); });
  // While down, the batch size falls from 10 to 1, so a single message already fills a batch.
  EXPECT_EQ(1, SendBatchSize());
  g = Take(1);
  ASSERT_EQ(1u, g.size());
  ExpectStatus(g[0], ConnectionStatusMessage::down, "gone");
  // Starts with the opposite of the expected value, so the check can pass only if the lambda
  // really wrote the flag.
  bool connected = true;
  OnLoop([&] { connected = connection->isConnected(); });
  EXPECT_FALSE(connected);

  // A second up restores batching and asks for the service list again
  // (nothing to ask without a service table).
  Do([](BareConnection& c) { c.processConnectionUp("again"); });
  EXPECT_EQ(10, SendBatchSize());
  g = Take(1);
  ASSERT_EQ(1u, g.size());
  ExpectStatus(g[0], ConnectionStatusMessage::up, "again");

  Do([](BareConnection& c) { c.processConnectionInfo("note"); });
  g = Take(1);
  ASSERT_EQ(1u, g.size());
  ExpectStatus(g[0], ConnectionStatusMessage::information, "note");
  EXPECT_TRUE(logs->has(Logger::information, "processConnectionInfo(): note"));
  // The log is not cleared between steps, so the line from the earlier down can still be found
  // here.
  EXPECT_TRUE(logs->has(Logger::information, "processConnectionDown(): gone"));
}

// Two items are opened so that closing just the first would leave a count of 1 and fail. Java gets
// a down with the given text, followed by an up with an empty text, and no message for the items.
TEST_F(ConnectionBase, ForceDownClosesEveryItemThenReportsDownAndUp) {
  Do([](BareConnection& c) {
    for (int h : {11, 12}) {
      auto* s = create<ItemSubscriptionRequestMessage>();
      s->requestHandle = h;
      s->subject = "S.N.X";
      c.processItemSubscriptionRequest(s);
      Message::destroy(s);
    }
    c.processConnectionUp("up");
  });
  // Takes the "up" message out of the way, so the next two messages belong to the forced down
  // alone.
  Take(1);
  Do([](BareConnection& c) { c.processConnectionForceDown("lost"); });
  std::vector<Got> g = Take(2);
  ASSERT_EQ(2u, g.size());
  ExpectStatus(g[0], ConnectionStatusMessage::down, "lost");
  ExpectStatus(g[1], ConnectionStatusMessage::up, "");
  size_t items = 1;
  bool connected = false;
  OnLoop([&] {
    items = connection->itemCount();
    connected = connection->isConnected();
  });
  EXPECT_EQ(0u, items);
  EXPECT_TRUE(connected);  // the flag is left as it was
  EXPECT_TRUE(logs->has(Logger::information, "processConnectionForceDown(): lost"));
}

// Service messages carry the same handles as connection messages, and the service is told apart by
// its name. Both calls are made in one loop task, so the test also pins their order: up for SVC
// first, then down for SVC2.
TEST_F(ConnectionBase, ServiceStatus) {
  Do([](BareConnection& c) {
    c.processServiceUp("SVC");
    c.processServiceDown("SVC2");
  });
  std::vector<Got> g = Take(2);
  ASSERT_EQ(2u, g.size());
  const int statuses[] = {ServiceStatusMessage::up, ServiceStatusMessage::down};
  const char* names[] = {"SVC", "SVC2"};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(ServiceStatusMessage::messageType, g[i].type());
    auto* m = g[i].as<ServiceStatusMessage>();
    EXPECT_EQ(5, m->connectionHandle);
    EXPECT_EQ(5, m->requestHandle);
    EXPECT_EQ(9, m->closureHandle);
    EXPECT_EQ(statuses[i], m->status);
    EXPECT_EQ(names[i], m->serviceName());
  }
  EXPECT_TRUE(logs->has(Logger::information, "processServiceUp(): SVC"));
  EXPECT_TRUE(logs->has(Logger::information, "processServiceDown(): SVC2"));
}

struct NakCase {
  int type;
  const char* text;
};

// GoogleTest calls this to describe the parameter. Without it, a failing case would be shown as
// raw bytes.
void PrintTo(const NakCase& c, std::ostream* os) { *os << "type " << c.type; }

class NotConnected : public ::testing::TestWithParam<NakCase> {};

// The numbers have to match the message types' own numbers, because the test compares the nak's
// requestType with the same value. For example, 2 gives a subscription for "A.B", while 0 falls
// through to a connection request. The caller owns the result and must pass it to
// Message::destroy.
Message* RequestOfType(int type) {
  switch (type) {
    case 2: {
      auto* m = create<ItemSubscriptionRequestMessage>();
      m->subject = "A.B";
      return m;
    }
    case 3:
      return create<ItemCloseRequestMessage>();
    case 4: {
      auto* m = create<ItemPublicationRequestMessage>();
      m->subject = "P.Q";
      return m;
    }
    case 5: {
      auto* m = create<ItemContributionRequestMessage>();
      m->subject = "C.D";
      return m;
    }
    case 6:
      return create<DataDictionaryRequestMessage>();
    default:
      return create<ConnectionRequestMessage>();
  }
}

TEST_P(NotConnected, TheNakNamesTheOperationAndSubject) {
  // The configuration is one shared instance, so settings from an earlier test would otherwise
  // carry over.
  TestConfig::installed().clear();
  std::string name = "c";
  // Built without queueing: no loop is needed.
  auto* queue = new Quor3Adapter::MessageQueue(1, 10, 50, new util::CondVarQueueClientNotifier, new util::DummyTimer);
  Quor3Adapter adapter("a", queue);
  // Declared after the adapter it refers to, and therefore destroyed before it.
  BareConnection connection(name, adapter);
  Message* request = RequestOfType(GetParam().type);
  // Three different values, so a nak that swapped two handles would fail.
  request->connectionHandle = 3;
  request->requestHandle = 4;
  request->closureHandle = 5;
  RequestNakMessage* nak = connection.buildRequestNakConnectionDown(request);
  EXPECT_EQ(3, nak->connectionHandle);
  EXPECT_EQ(4, nak->requestHandle);
  EXPECT_EQ(5, nak->closureHandle);
  EXPECT_EQ(GetParam().type, nak->requestType);
  EXPECT_EQ(GetParam().text, nak->text);
  // The nak is a message of its own, separate from the request, and the caller destroys both.
  Message::destroy(nak);
  Message::destroy(request);
}

// Types 2, 4 and 5 put their own subject in the text, and 6 uses the placeholder "<dictionary>".
// Types 3 and 0 have no operation name, so both operation and subject become placeholders.
INSTANTIATE_TEST_SUITE_P(Types, NotConnected,
                         ::testing::Values(NakCase{2, "Subscribe for A.B failed: not connected"},
                                           NakCase{4, "Publish for P.Q failed: not connected"},
                                           NakCase{5, "Contribute for C.D failed: not connected"},
                                           NakCase{6, "Dictionary Request for <dictionary> failed: not connected"},
                                           NakCase{3, "<Unknown operation> for <subject> failed: not connected"},
                                           NakCase{0, "<Unknown operation> for <subject> failed: not connected"}));

TEST_F(ConnectionBase, CloseRequestsForKnownAndUnknownItems) {
  // Set before the connection is rebuilt, because the one from SetUp was constructed without it.
  // The detail line about unsubscribing is checked further down.
  config->set("traceItemMessages", "true");
  MakeConnection();
  Do([](BareConnection& c) {
    auto* s = create<ItemSubscriptionRequestMessage>();
    s->requestHandle = 11;
    s->subject = "S.N.X";
    c.processItemSubscriptionRequest(s);
    Message::destroy(s);
  });
  size_t items = 0;
  // The item is named by itemRequestHandle, not by the close request's own requestHandle. The
  // count is taken in the same loop task as the close, so it shows the state right after it.
  auto closeHandle = [&](int handle) {
    Do([&](BareConnection& c) {
      auto* close = create<ItemCloseRequestMessage>();
      close->itemRequestHandle = handle;
      c.processItemCloseRequest(close);
      Message::destroy(close);
      items = c.itemCount();
    });
  };
  // An unknown handle is logged and leaves the existing item alone, so the count stays at 1.
  closeHandle(42);
  EXPECT_EQ(1u, items);
  EXPECT_TRUE(logs->has(Logger::information, "Quor3Connection::processItemCloseRequest(): invalid requestHandle: 42"));
  closeHandle(11);
  EXPECT_EQ(0u, items);
  EXPECT_TRUE(logs->has(Logger::detail, "Unsubscribing from S.N.X, subHandle = 0"));
  closeHandle(11);  // closed already
  // Handle 11 is closed twice but must be reported as invalid exactly once: the first close finds
  // the item and removes it, the second finds nothing.
  int invalid = 0;
  for (const LogLine& l : logs->lines())
    invalid += l.text == "Quor3Connection::processItemCloseRequest(): invalid requestHandle: 11";
  EXPECT_EQ(1, invalid);
  EXPECT_TRUE(TakeFor(120).empty());  // Java hears nothing of closes
}

TEST_F(ConnectionBase, DestructionLogsUnderTheConnectionsName) {
  // Destroyed early so the log can be read while the fixture is still alive. The pointer is null
  // afterwards, so a later DestroyConnections deletes nothing.
  OnLoop([this] { DestroyConnections(); });
  bool found = false;
  // The lines are searched by hand because logs->has takes a severity and a text, while this check
  // is about the component, which must be the name given to the constructor.
  for (const LogLine& l : logs->lines()) found |= l.component == "conn" && l.text == "Quor3Connection destroyed";
  EXPECT_TRUE(found);
}

}  // namespace
