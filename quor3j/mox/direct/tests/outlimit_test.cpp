// The outbound queue of a channel-server link: the limit a new link gets
// (a finite default, or what LimitOutQueue set on its holder), a publisher
// whose server has stopped reading refused at it, and a message that cannot
// be queued whole leaving nothing of itself in the stream. Against a served
// moxcom_peer over TCP.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "mox/direct/MoxDirect.h"
#include "moxcom_kit.h"

using namespace moxcomtest;

namespace {

class Client : public MoxDirect {
 public:
  explicit Client(MoxSession* s) : MoxDirect(s) {}
  std::vector<std::string> got;
  std::vector<std::pair<int, std::string>> errors;
  void OnReceive(char* data, unsigned len, void*) override { got.emplace_back(data, len); }
  void OnError(MoxDirectError err, const char* text) override { errors.emplace_back(err, text); }
  int Count(int code) const {
    int n = 0;
    for (const auto& e : errors) n += e.first == code;
    return n;
  }
};

class OutLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLinkSettings();
    session = std::make_unique<MoxSession>();
    ASSERT_TRUE(server.child.Start({"moxcom_peer", "serve", "0", "-types", "tcp"}));
    ASSERT_EQ(2, std::sscanf(server.child.line().c_str(), "ready %d %d", &server.port, &server.pid));
  }
  void TearDown() override {
    server.child.Stop();
    session.reset();
    ResetLinkSettings();
  }
  bool Connect(Client* d) {
    MoxDirectType tcp = MOXDIRECT_TCP;
    return d->ConnectToServer(nullptr, server.port, 1, &tcp, nullptr, 0);
  }
  // The peer reads nothing for ms milliseconds from the time it answers
  // "slept" (d's record of received messages starts afresh).
  void PeerSleeps(Client* d, int ms) {
    d->got.clear();
    const std::string line = "!sleep " + std::to_string(ms);
    ASSERT_TRUE(d->Send(line.data(), static_cast<unsigned>(line.size())));
    ASSERT_TRUE(RunUntil(session.get(), [&] { return !d->got.empty(); }));
    ASSERT_EQ("slept", d->got[0]);
  }
  std::unique_ptr<MoxSession> session;
  PeerProcess server;
};

TEST_F(OutLimit, APublisherWhoseServerStopsReadingIsRefusedAtTheDefaultLimit) {
  Client d(session.get());
  ASSERT_TRUE(Connect(&d));
  const uint32_t limit = MoxCom::defaultOutLimit;
  ASSERT_NE(0u, limit);
  EXPECT_EQ(limit, d.priv->com->outLimit);
  // The peer stops reading.
  ASSERT_TRUE(d.Send("!sleep 600000", 13));
  ASSERT_TRUE(RunUntil(session.get(), [&] { return !d.got.empty(); }));
  ASSERT_EQ("slept", d.got[0]);
  const std::string msg(64, 'p');
  uint32_t accepted = 0;
  while (accepted < 4 * limit && d.Send(msg.data(), static_cast<unsigned>(msg.size()))) ++accepted;
  ASSERT_LT(accepted, 4 * limit);
  EXPECT_GE(accepted, limit);
  EXPECT_EQ(static_cast<int>(limit), d.GetNumOutQueued());
  // "Link queue full" once, when the queue filled; refusals after it.
  EXPECT_EQ(1, d.Count(MOXDIRECT_QUEUE_FULL));
  EXPECT_EQ("Link queue full", d.errors.at(0).second);
  EXPECT_FALSE(d.Send(msg.data(), static_cast<unsigned>(msg.size())));
  EXPECT_EQ(1, d.Count(MOXDIRECT_QUEUE_FULL));
}

// The byte bound: refused at it whatever the message count, one message
// larger than it still goes through an empty queue, and "Link queue full"
// comes once each time the queue fills: again after the peer has read.
TEST_F(OutLimit, TheByteBoundRefusesAtItAndReportsEachFilling) {
  Client d(session.get());
  ASSERT_TRUE(Connect(&d));
  MoxCom* link = d.priv->com;
  EXPECT_EQ(MoxCom::defaultOutByteLimit, link->outByteLimit);
  const uint32_t bound = 1u << 20;
  d.LimitOutBytes(bound);
  EXPECT_EQ(bound, link->outByteLimit);
  const std::string msg(64 * 1024, 'm');
  const uint64_t item = msg.size() + sizeof(_MoxComMsg);
  const std::string big(3 * bound, 'B');
  struct Case {
    const char* name;
    const std::string* first;  // sent first into the empty queue
  } cases[] = {{"64 KiB messages", &msg}, {"a message larger than the bound first", &big}};
  int fillings = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(PeerSleeps(&d, 500));
    ASSERT_TRUE(d.Send(c.first->data(), static_cast<unsigned>(c.first->size())));
    int accepted = 1;
    while (accepted < 200 && d.Send(msg.data(), static_cast<unsigned>(msg.size()))) ++accepted;
    ++fillings;
    EXPECT_EQ(fillings, d.Count(MOXDIRECT_QUEUE_FULL));
    EXPECT_TRUE(d.OutQueueFull());
    EXPECT_LT(d.GetNumOutQueued(), 100);
    if (c.first == &msg) {
      EXPECT_GE(link->GetOutQueuedBytes(), bound);
      EXPECT_LT(link->GetOutQueuedBytes(), bound + item);
    } else {
      // Only the big message's rest: nothing went behind it.
      EXPECT_EQ(1, accepted);
      EXPECT_EQ(1, d.GetNumOutQueued());
    }
    EXPECT_FALSE(d.Send("x", 1));
    EXPECT_EQ(fillings, d.Count(MOXDIRECT_QUEUE_FULL));
    // The peer reads again: everything arrives, the queue empties.
    const size_t want = 1 + static_cast<size_t>(accepted);
    ASSERT_TRUE(RunUntil(session.get(), [&] { return d.got.size() == want; }));
    EXPECT_TRUE(d.got[1] == *c.first);
    EXPECT_EQ(0, d.GetNumOutQueued());
    EXPECT_EQ(0u, link->GetOutQueuedBytes());
    EXPECT_FALSE(d.OutQueueFull());
  }
  // 0 is no byte bound, on this link and the next.
  d.LimitOutBytes(0);
  ASSERT_TRUE(d.Connect());
  EXPECT_EQ(0u, d.priv->com->outByteLimit);
}

// A drain watch follows what was queued before it, items of the queue
// included: it reports from the loop once the peer has taken them, and a
// peer that takes nothing within the link's limit counts as gone.
TEST_F(OutLimit, ADrainWatchEndsWhenThePeerHasTakenTheBytesOrTheLinkIsLost) {
  Client d(session.get());
  ASSERT_TRUE(Connect(&d));
  MoxCom* link = d.priv->com;
  MoxCom::syncWaitMs = 3000;
  static int drained;
  drained = 0;
  auto count = [](void*) { ++drained; };
  const std::string big(1 << 20, 'w');
  ASSERT_NO_FATAL_FAILURE(PeerSleeps(&d, 300));
  ASSERT_TRUE(d.Send(big.data(), static_cast<unsigned>(big.size())));
  for (const std::string m : {"one", "two", "three"})
    ASSERT_TRUE(d.Send(m.data(), static_cast<unsigned>(m.size())));
  ASSERT_EQ(4, d.GetNumOutQueued());
  EXPECT_FALSE(d.WatchDrain(count, nullptr));
  EXPECT_EQ(0, drained);  // never from inside the call
  ASSERT_TRUE(RunUntil(session.get(), [&] { return drained == 1; }));
  EXPECT_TRUE(d.IsConnected());
  EXPECT_EQ(0, d.Count(MOXDIRECT_CONNECTION_LOST));
  ASSERT_TRUE(RunUntil(session.get(), [&] { return d.got.size() == 5; }));
  EXPECT_EQ("three", d.got[4]);
  // Nothing waiting: taken already, and nothing is called.
  EXPECT_TRUE(d.WatchDrain(count, nullptr));
  RunFor(session.get(), 20);
  EXPECT_EQ(1, drained);

  // The peer sleeps past the limit: the link is closed and reported lost.
  MoxCom::syncWaitMs = 200;
  ASSERT_NO_FATAL_FAILURE(PeerSleeps(&d, 3000));
  ASSERT_TRUE(d.Send(big.data(), static_cast<unsigned>(big.size())));
  ASSERT_EQ(1, link->GetNumOutQueued());
  const int64_t from = NowMs();
  EXPECT_FALSE(d.WatchDrain(count, nullptr));
  ASSERT_TRUE(RunUntil(session.get(), [&] { return d.Count(MOXDIRECT_CONNECTION_LOST) == 1; }));
  EXPECT_GE(NowMs() - from, 190);
  EXPECT_EQ(1, drained);
  EXPECT_FALSE(d.IsConnected());
}

TEST_F(OutLimit, ALimitSetOnTheHolderIsKeptForEveryNewLink) {
  Client d(session.get());
  d.LimitOutQueue(3);  // before any link
  ASSERT_TRUE(Connect(&d));
  EXPECT_EQ(3u, d.priv->com->outLimit);
  ASSERT_TRUE(d.Connect());  // a new link
  EXPECT_EQ(3u, d.priv->com->outLimit);
  // 0 set on purpose means no limit, on this link and the next.
  d.LimitOutQueue(0);
  EXPECT_EQ(0u, d.priv->com->outLimit);
  ASSERT_TRUE(d.Connect());
  EXPECT_EQ(0u, d.priv->com->outLimit);
}

TEST_F(OutLimit, AMessageWhoseRestCannotBeKeptLeavesNothingInTheStream) {
  Client d(session.get());
  ASSERT_TRUE(Connect(&d));
  MoxCom* link = d.priv->com;
  ASSERT_EQ(0u, link->outUsed);
  // Longer than the out buffer: its rest would wait in the queue, but that
  // memory cannot be had.
  const std::string big(link->outSize + 100, 'b');
  MoxCom::failAllocation = 1;
  EXPECT_FALSE(d.Send(big.data(), static_cast<unsigned>(big.size())));
  MoxCom::failAllocation = 0;
  EXPECT_EQ(0u, link->outUsed);
  EXPECT_EQ(0, d.GetNumOutQueued());
  // The stream keeps its framing: the next message comes back whole.
  ASSERT_TRUE(d.Send("after", 5));
  ASSERT_TRUE(RunUntil(session.get(), [&] { return !d.got.empty(); }));
  EXPECT_EQ("after", d.got[0]);
}

}  // namespace
