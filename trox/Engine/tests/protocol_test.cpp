// The receive path and the sending machinery of the Fenl engine, case by
// case: raw datagrams injected from a peer outside the simulation, what the
// engine delivers (a trace of DATA ids and statuses) and what it sends.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "fenl_sim.h"

using namespace fenl_sim;

namespace {

using Tweak = std::function<void(FenlConfig &, FenlConfig2 &)>;

uint32_t peer() { return htonl(0x0A000063u); }  // 10.0.0.99

class Engine : public ::testing::Test {
 protected:
  void make(const Tweak &tweak = {}, uint16_t ppPort = 0) {
    sim.reset();
    sim = std::make_unique<Sim>(7);
    FenlConfig c;
    FenlConfig2 d;
    Sim::defaults(c, d);
    d.useClockPeriod = 0;  // every tick a full tick unless a test says otherwise
    if (tweak) tweak(c, d);
    r = sim->add(c, d, ppPort);
    ASSERT_GE(r, 0);
  }
  void in(const std::vector<uint8_t> &d) { sim->inject(r, peer(), d); }
  // "D<id>" per DATA message, "S<code>:<value>" per status, blank separated.
  std::string trace() {
    std::string s;
    for (const Delivered &d : sim->se(r).delivered) {
      if (!s.empty()) s += ' ';
      s += d.status ? "S" + std::to_string(d.code) + ":" + std::to_string(d.value)
                    : "D" + std::to_string(d.id);
    }
    return s;
  }
  void clearTrace() { sim->se(r).delivered.clear(); }
  std::vector<Wire> sent(uint8_t type) {
    std::vector<Wire> out;
    for (const Sent &s : sim->se(r).sent)
      if (s.wire[2] == type) out.push_back(parse(s.wire));
    return out;
  }
  fenlE_Node *node(uint16_t port = 40000) {
    fenlE_Addr a = {peer(), port, sim->se(r).ppPort};
    return Node_find(sim->e(r), &a);
  }
  uint32_t stat(int index) { return sim->stat(r, index); }
  void tick(int n = 1) { sim->tick(r, n); }

  std::unique_ptr<Sim> sim;
  int r = -1;
};

// ---- receive path ----

TEST_F(Engine, FirstDataFromAnUnknownPeerRaisesRebootQueuesANullAndIsDeliveredWithoutGap) {
  make();
  in(bcData(100));
  EXPECT_EQ(trace(), "S2:0 D100");
  EXPECT_EQ(sim->se(r).delivered[0].node, peer());
  // The NULL to the new node leaves before anything else, to its address.
  ASSERT_FALSE(sim->se(r).sent.empty());
  const Sent &first = sim->se(r).sent.front();
  EXPECT_EQ(first.wire[2], FENL_PKT_NULL);
  EXPECT_EQ(first.wire[1], FENL_FLAG_BC);
  EXPECT_EQ(first.dest.address, peer());
  EXPECT_EQ(stat(FENLE_ST_BC_GAPS), 0u);
}

TEST_F(Engine, AChangedSenderStartResetsTheNodeAndRaisesRebootAgain) {
  make();
  in(bcData(100, 1, 1, 0, FENL_FLAG_BC, 0x1111));
  in(bcData(101, 1, 1, 0, FENL_FLAG_BC, 0x1111));
  in(bcData(500, 1, 1, 0, FENL_FLAG_BC, 0x2222));
  EXPECT_EQ(trace(), "S2:0 D100 D101") << "a later run's DATA taken on its word alone";
  in(bcData(501, 1, 1, 0, FENL_FLAG_BC, 0x2222));  // its run's next: a restart
  EXPECT_EQ(trace(), "S2:0 D100 D101 S2:0 D500 D501");
  // A later run's lone DATA while the run heard has gone quiet: silence
  // alone does not take it (the writer's process may only be stopped); its
  // run's next number does.
  tick(40);
  in(bcData(900, 1, 1, 0, FENL_FLAG_BC, 0x3333));
  EXPECT_EQ(trace(), "S2:0 D100 D101 S2:0 D500 D501");
  tick(2);
  EXPECT_EQ(trace(), "S2:0 D100 D101 S2:0 D500 D501");
  in(bcData(901, 1, 1, 0, FENL_FLAG_BC, 0x3333));
  EXPECT_EQ(trace(), "S2:0 D100 D101 S2:0 D500 D501 S2:0 D900 D901");
}

// A new node's first DATA forged in the peer's name (the start of the peer's
// run is easily guessed), its number far from the peer's own: the peer's
// stream, going on, is handed from its next DATA on, not dropped as old.
TEST_F(Engine, AForgedFirstDatagramDoesNotSetWhereThePeersStreamStands) {
  for (const uint32_t forged : {100000u, 100u + (1u << 30)}) {
    SCOPED_TRACE(forged);
    make();
    in(bcData(forged, 1, 1, 0, FENL_FLAG_BC, 0x1111));
    for (uint32_t s = 100; s < 104; ++s) in(bcData(s, 1, 1, 0, FENL_FLAG_BC, 0x1111));
    tick(2);
    const std::string t = trace();
    EXPECT_NE(t.find("D100 D101 D102 D103"), std::string::npos) << t;
  }
}

// A packet of the peer's earlier run delayed past its restart turns the
// node back to that run (its DATA not handed after the later run's), and
// the next packet of the later run forward again: that turn goes on where
// the later run was left, so a number it lost is reported, not passed over
// as the start of a new stream.
TEST_F(Engine, ANodeTurnedBackToARunItJustLeftGoesOnWhereItWas) {
  make();
  auto of = [](uint32_t seq, uint32_t run) { return bcData(seq, 1, 1, 0, FENL_FLAG_BC, run); };
  in(of(10, 0x1111));
  in(of(11, 0x1111));
  in(of(5, 0x2222));
  in(datagram(FENL_PKT_HEARTBEAT, FENL_FLAG_BC, 6, 40000, 0, 0, 0, {}, 0x2222));  // confirms it
  const uint32_t nextToPeer = node()->nextSeq;
  sim->se(r).sent.clear();
  in(of(13, 0x1111));  // 12 of the earlier run lost; 13 comes after the later run's 5
  // The peer did not restart again: the stream to it goes on, not told anew.
  for (const Wire &w : sent(FENL_PKT_NULL)) EXPECT_NE(w.msgNum, 0u) << "the stream started again";
  EXPECT_EQ(node()->nextSeq, nextToPeer);
  tick(12);
  in(of(7, 0x2222));  // 6 of the later run lost
  tick(12);
  EXPECT_EQ(trace(), "S2:0 D10 D11 S2:0 D5 S2:0 S2:0 S1024:7 D7");
  // Long after, the earlier run's DATA is still not handed while the later
  // run is heard.
  for (int i = 0; i < 10; ++i) {
    tick(20);
    in(datagram(FENL_PKT_HEARTBEAT, FENL_FLAG_BC, 8, 40000, 0, 0, 0, {}, 0x2222));
  }
  clearTrace();
  in(of(15, 0x1111));
  EXPECT_EQ(trace(), "S2:0");
}

// Datagrams of a peer's first run delayed past two restarts: the second
// run's messages were handed, then the third run was heard (no DATA yet).
// A datagram of the first run then is no turn back to a run just left that
// hands nothing out of order: the first run's DATA is dropped.
TEST_F(Engine, AnEarlierRunIsNotTakenUpAfterALaterRunsMessages) {
  make();
  auto of = [](uint32_t seq, uint32_t run) { return bcData(seq, 1, 1, 0, FENL_FLAG_BC, run); };
  in(of(10, 0x1111));
  in(of(5, 0x2222));
  in(of(6, 0x2222));
  in(of(11, 0x1111));  // delayed: dropped
  in(datagram(FENL_PKT_HEARTBEAT, FENL_FLAG_BC, 3, 40000, 0, 0, 0, {}, 0x3333));
  in(of(12, 0x1111));  // delayed too, after the third run was heard
  tick(12);
  const std::string t = trace();
  EXPECT_NE(t.find("D6"), std::string::npos) << t;
  EXPECT_EQ(t.find("D11"), std::string::npos) << t;
  EXPECT_EQ(t.find("D12"), std::string::npos) << t;
}

// A node timed out while its peer lived (a held clock) and made again goes
// on with the peer's broadcast stream: what it sent meanwhile is asked for
// and, never repaired, reported.
TEST_F(Engine, ANodeMadeAgainGoesOnWithTheBroadcastStream) {
  make([](FenlConfig &, FenlConfig2 &d) { d.reqDelayRange = 0; });
  in(bcData(10));
  in(bcData(11));
  tick(70);
  ASSERT_EQ(node(), nullptr) << "timed out";
  clearTrace();
  sim->se(r).sent.clear();
  in(bcData(14));
  std::vector<Wire> reqs = sent(FENL_PKT_RXMTREQ);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].seq, 12u);
  EXPECT_EQ(reqs[0].msgNum, 13u);
  tick(12);
  EXPECT_EQ(trace(), "S2:0 S1024:14 D14");
}

// A node timed out while it was turned to an earlier run of its peer (a
// delayed datagram) keeps where the live run stood, not the earlier run's:
// made again, it reports what the live run sent meanwhile.
TEST_F(Engine, ANodeTimedOutWhileTurnedToAnEarlierRunGoesOnWithTheLiveRun) {
  make([](FenlConfig &, FenlConfig2 &d) { d.reqDelayRange = 0; });
  auto of = [](uint32_t seq, uint32_t run) { return bcData(seq, 1, 1, 0, FENL_FLAG_BC, run); };
  in(of(10, 0x2222));
  in(of(11, 0x2222));
  in(of(3, 0x1111));  // the earlier run's, delayed: the node turns to it
  tick(70);
  ASSERT_EQ(node(), nullptr) << "timed out";
  clearTrace();
  in(of(14, 0x2222));
  tick(12);
  const std::string t = trace();
  const size_t report = t.find("S1024:14"), d14 = t.find("D14");
  EXPECT_NE(d14, std::string::npos) << t;
  EXPECT_LT(report, d14) << "12 and 13 passed over unreported: " << t;
}

// A NULL with msgNum 0 tells that the peer's point-to-point stream to us
// starts again at the broadcast number it carries: an older DATA (sent to
// our previous run) is stale, the stream's first DATA that overtook the
// NULL is kept, and a repeat of the NULL changes nothing.
TEST_F(Engine, ANullStartingThePointToPointStreamNamesItsStart) {
  auto pp = [](uint32_t seq) { return bcData(seq, 1, 1, 0, 0); };
  auto nullZero = [](uint32_t seq) { return datagram(FENL_PKT_NULL, FENL_FLAG_BC, seq, 40000, 0, 0, 0); };
  make();
  in(nullZero(100));
  in(pp(3));
  in(pp(100));
  in(pp(4));
  tick(40);
  EXPECT_EQ(trace(), "S2:0 D100");
  EXPECT_EQ(stat(FENLE_ST_STALE_PP), 2u);

  make();
  in(pp(100));
  in(pp(101));
  in(nullZero(100));
  in(nullZero(100));
  in(pp(100));  // a resend of what was delivered
  tick(40);
  EXPECT_EQ(trace(), "S2:0 D100 D101");

  // The first DATA lost: asked for and, never repaired, reported.
  make([](FenlConfig &, FenlConfig2 &d) { d.reqDelayRange = 0; });
  in(nullZero(100));
  in(pp(101));
  in(bcData(50));  // the peer's broadcast DATA: it is no new node any more
  in(pp(102));
  ASSERT_FALSE(sent(FENL_PKT_RXMTREQPP).empty());
  EXPECT_EQ(sent(FENL_PKT_RXMTREQPP)[0].seq, 100u);
  tick(40);
  EXPECT_EQ(trace(), "S2:0 D50 S2048:101 D101 D102");
}

// What a receiver saw of a stream: deliveries (D<id>) and the reboot,
// resync and missed-messages statuses (S<code>:<value>), in order; the
// congestion and time-out statuses of the resends asked for are left out.
std::string streamTrace(const std::vector<Delivered> &delivered) {
  std::string t;
  for (const Delivered &d : delivered) {
    if (d.status && d.code != FENL_REBOOT && d.code != FENL_RESYNC && d.code != FENL_PP_MISSEDMSGS)
      continue;
    if (!t.empty()) t += ' ';
    t += d.status ? "S" + std::to_string(d.code) + ":" + std::to_string(d.value) : "D" + std::to_string(d.id);
  }
  return t;
}

// A NULL with msgNum 0 that another host forged with the peer's address
// and sender start, naming a start far ahead of a synchronized stream: the
// peer's stream goes on from where it stood, so its next DATA takes the
// stream back there, and nothing more is dropped as stale. A delayed DATA
// of the stream before a real new start does the same; the new stream is
// then asked for and its gap reported, never passed over.
TEST_F(Engine, APointToPointStreamGoingOnAfterANullStartingItAgainGoesBack) {
  auto pp = [](uint32_t seq) { return bcData(seq, 1, 1, 0, 0); };
  auto nullZero = [](uint32_t seq) { return datagram(FENL_PKT_NULL, FENL_FLAG_BC, seq, 40000, 0, 0, 0); };
  struct Case {
    const char *name;
    uint32_t start;
    std::vector<uint32_t> after;  // pp DATA numbers after the NULL
    const char *want;             // deliveries, missed-messages and resync statuses
  };
  const Case cases[] = {
      {"forged far ahead", 100 + 0x70000000u, {102, 103, 104},
       "S2:0 D100 D101 S256:0 S2048:1879048292 D102 D103 D104"},
      {"forged just ahead", 110, {102, 103, 104}, "S2:0 D100 D101 S2048:110 D102 D103 D104"},
      {"a real start, an old DATA delayed", 200, {102, 200, 201},
       "S2:0 D100 D101 S2048:200 D102 S2048:200 D200 D201"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    make([](FenlConfig &, FenlConfig2 &d) { d.reqDelayRange = 0; });
    in(nullZero(100));
    in(pp(100));
    in(pp(101));
    in(nullZero(c.start));
    for (uint32_t s : c.after) {
      in(pp(s));
      tick(2);
    }
    tick(40);
    EXPECT_EQ(streamTrace(sim->se(r).delivered), c.want);
  }
}

// A NULL with msgNum 0 naming an earlier start than the last one, while
// nothing of the stream that one named has come (a forged one came first,
// or a later real one overtook it): the stream starts at the earlier
// number, never before where a synchronized stream stood, so the peer's
// DATA is neither dropped as stale nor delivered twice.
TEST_F(Engine, ANullNamingAnEarlierStartBeforeTheStreamCameMovesItBack) {
  auto pp = [](uint32_t seq) { return bcData(seq, 1, 1, 0, 0); };
  auto nullZero = [](uint32_t seq) { return datagram(FENL_PKT_NULL, FENL_FLAG_BC, seq, 40000, 0, 0, 0); };
  struct Case {
    const char *name;
    std::vector<std::pair<bool, uint32_t>> in;  // (a NULL with msgNum 0, else a pp DATA; number)
    const char *want;                           // deliveries, missed-messages and resync statuses
  };
  const uint32_t far = 100 + 0x70000000u;
  const Case cases[] = {
      {"a forged start far ahead before the real one",
       {{true, far}, {true, 100}, {false, 100}, {false, 101}, {false, 102}},
       "S2:0 D100 D101 D102"},
      {"a later real start overtook an earlier one",
       {{true, 120}, {true, 100}, {false, 120}, {false, 121}},
       "S2:0 S2048:120 D120 D121"},
      {"no further back than where the stream stood",
       {{true, 100}, {false, 100}, {false, 101}, {true, far}, {true, 50}, {false, 100}, {false, 102}},
       "S2:0 D100 D101 S256:0 S2048:1879048292 D102"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    make([](FenlConfig &, FenlConfig2 &d) { d.reqDelayRange = 0; });
    for (const auto &[isNull, n] : c.in) {
      in(isNull ? nullZero(n) : pp(n));
      tick(2);
    }
    tick(40);
    EXPECT_EQ(streamTrace(sim->se(r).delivered), c.want);
  }
}

// A NULL with msgNum 0 reaching a synchronized stream that holds a message
// before the start behind a gap and the new stream's first messages after
// it (they overtook the NULL): all are delivered once, in order, and a
// resend of the new ones is stale, never delivered again.
TEST_F(Engine, MessagesThatOvertookTheirNullBehindAGapAreDeliveredOnce) {
  auto pp = [](uint32_t seq) { return bcData(seq, 1, 1, 0, 0); };
  auto nullZero = [](uint32_t seq) { return datagram(FENL_PKT_NULL, FENL_FLAG_BC, seq, 40000, 0, 0, 0); };
  make([](FenlConfig &, FenlConfig2 &d) { d.reqDelayRange = 0; });
  in(nullZero(100));
  for (uint32_t n : {100u, 101u, 103u, 104u, 105u}) in(pp(n));
  in(nullZero(104));
  for (uint32_t n : {104u, 105u, 106u}) {
    in(n == 106 ? pp(n) : bcData(n, 1, 1, 0, FENL_FLAG_RXMT));
    tick(2);
  }
  tick(40);
  EXPECT_EQ(streamTrace(sim->se(r).delivered), "S2:0 D100 D101 S2048:103 D103 D104 D105 D106");
}

// This side's stream to a node made new starts at the broadcast number of
// the NULL it sends it; to a peer that restarted, at the number of the NULL
// it is sent then, or after the numbers its previous run was sent.
TEST_F(Engine, APointToPointStreamStartsAtTheNumberItsNullNames) {
  make();
  for (uint32_t id = 1; id <= 3; ++id) ASSERT_TRUE(sim->sendMsg(r, id, 1));
  sim->se(r).sent.clear();
  in(bcData(10, 1, 1, 0, FENL_FLAG_BC, 0x1111));
  std::vector<Wire> nulls = sent(FENL_PKT_NULL);
  ASSERT_EQ(nulls.size(), 1u);
  EXPECT_EQ(nulls[0].msgNum, 0u);
  EXPECT_EQ(node()->nextSeq, nulls[0].seq);
  EXPECT_EQ(nulls[0].seq, sim->e(r)->node->bcNode->nextSeq);
  // As if 50 more were sent to the peer's run than to the group.
  node()->nextSeq = nulls[0].seq + 50;
  const uint32_t sentToThatRun = node()->nextSeq;
  sim->se(r).sent.clear();
  in(bcData(1, 1, 1, 0, FENL_FLAG_BC, 0x2222));
  in(bcData(2, 1, 1, 0, FENL_FLAG_BC, 0x2222));  // the restart confirmed
  nulls = sent(FENL_PKT_NULL);
  ASSERT_EQ(nulls.size(), 1u);
  EXPECT_EQ(nulls[0].msgNum, 0u);
  EXPECT_TRUE(fenlE_seqBefore(nulls[0].seq, sentToThatRun));
  EXPECT_EQ(node()->nextSeq, sentToThatRun) << "no number is used twice";
  node()->nextSeq = 1;  // fewer sent to the peer than to the group
  sim->se(r).sent.clear();
  in(bcData(1, 1, 1, 0, FENL_FLAG_BC, 0x3333));
  in(bcData(2, 1, 1, 0, FENL_FLAG_BC, 0x3333));
  nulls = sent(FENL_PKT_NULL);
  ASSERT_EQ(nulls.size(), 1u);
  EXPECT_EQ(nulls[0].msgNum, 0u);
  EXPECT_EQ(node()->nextSeq, nulls[0].seq);
  EXPECT_NE(node()->nextSeq, 1u);
}

// A point-to-point stream begun less than 2^24 numbers before the wrap
// begins at 0, where a receiver that lost the NULL naming the start expects
// it: the sender numbers it from 0, the receiver of the NULL takes 0.
TEST_F(Engine, AStreamBegunJustBeforeTheWrapBeginsAtZeroOnBothSides) {
  const struct {
    uint32_t named, start;
  } cases[] = {{0xFFFFFFFFu, 0},          {0xFF000000u, 0}, {0xFEFFFFFFu, 0xFEFFFFFFu},
               {0x80000010u, 0x80000010u}, {0, 0},          {5, 5}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.named);
    make();
    sim->e(r)->node->bcNode->nextSeq = c.named;
    sim->se(r).sent.clear();
    in(bcData(10, 1, 1, 0, FENL_FLAG_BC, 0x1111));
    const std::vector<Wire> nulls = sent(FENL_PKT_NULL);
    ASSERT_EQ(nulls.size(), 1u);
    EXPECT_EQ(nulls[0].seq, c.named);
    EXPECT_EQ(nulls[0].msgNum, 0u);
    EXPECT_EQ(node()->nextSeq, c.start);
    make([](FenlConfig &, FenlConfig2 &d) { d.reqDelayRange = 0; });
    in(datagram(FENL_PKT_NULL, FENL_FLAG_BC, c.named, 40000, 0, 0, 0));
    in(bcData(c.start, 1, 1, 7, 0));
    tick(40);
    EXPECT_EQ(trace(), "S2:0 D7");
  }
}

// A datagram of a peer's run that opened before the run heard lately (its
// sender start earlier, in either byte order) turns the node, but the
// stream this side sends goes on: nothing held is released, no NULL starts
// it again. A run that opened later is a restart. An earlier run that is all
// the node hears for longer than the resync time (38 full ticks) is taken
// up as a restart too: the peer's clock was set back.
TEST_F(Engine, AnEarlierRunsDatagramDoesNotStartTheStreamToThePeerAgain) {
  const uint32_t t = 0x6A2B3C4Du;  // seconds
  const struct {
    const char *name;
    uint32_t heard, then;
    bool restart;
  } cases[] = {
      {"earlier, sent little-endian", t, t - 100, false},
      {"earlier, sent big-endian", htonl(t), htonl(t - 100), false},
      {"earlier by more than a byte holds", htonl(t), htonl(t - 70000), false},
      {"later, sent little-endian", t, t + 3, true},
      {"later, sent big-endian", htonl(t), htonl(t + 300), true},
  };
  auto nullsZero = [&] {
    size_t n = 0;
    for (const Wire &w : sent(FENL_PKT_NULL)) n += w.msgNum == 0;
    return n;
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    make();
    in(bcData(10, 1, 1, 0, FENL_FLAG_BC, c.heard));
    const fenlE_Addr dest = {peer(), 40000, sim->se(r).ppPort};
    ASSERT_TRUE(sim->sendMsgTo(r, 1, 1, 64, dest));
    sim->se(r).sent.clear();
    in(bcData(20, 1, 1, 0, FENL_FLAG_BC, c.then));
    // The run's next datagram (a later run's DATA is taken once confirmed).
    in(datagram(FENL_PKT_HEARTBEAT, FENL_FLAG_BC, 21, 40000, 0, 0, 0, {}, c.then));
    EXPECT_EQ(nullsZero(), c.restart ? 1u : 0u);
    EXPECT_EQ(node()->dataSentQ.count, c.restart ? 0u : 1u);
    if (c.restart) continue;
    for (uint32_t k = 0; k < 4; ++k) {
      tick(10);
      in(datagram(FENL_PKT_HEARTBEAT, FENL_FLAG_BC, 21, 40000, 0, 0, 0, {}, c.then));
    }
    EXPECT_EQ(nullsZero(), 1u) << "the earlier run went on alone: a restart";
  }
}

// Datagrams of two earlier runs of the peer, delayed past its restarts,
// turn the node to one and then the other (their DATA not handed after the
// live run's): the turn back to the live run goes on where that run was
// left, so its number lost meanwhile is asked for, and the stream this side
// sends the peer does not start again.
TEST_F(Engine, DatagramsOfTwoEarlierRunsKeepWhereTheLiveRunWasLeft) {
  make([](FenlConfig &, FenlConfig2 &d) { d.reqDelayRange = 0; });
  const uint32_t t = 0x6A2B3C4Du;  // seconds
  auto of = [](uint32_t seq, uint32_t run, uint8_t flags = FENL_FLAG_BC) {
    return bcData(seq, 1, 1, 0, flags, run);
  };
  in(of(10, t));
  in(of(11, t));
  sim->se(r).sent.clear();
  in(of(5, t - 100));
  in(of(3, t - 200));
  in(of(13, t));  // 12 lost
  for (const Wire &w : sent(FENL_PKT_NULL)) EXPECT_NE(w.msgNum, 0u) << "the stream started again";
  ASSERT_FALSE(sent(FENL_PKT_RXMTREQ).empty());
  EXPECT_EQ(sent(FENL_PKT_RXMTREQ)[0].seq, 12u);
  in(of(12, t, FENL_FLAG_BC | FENL_FLAG_RXMT));
  in(of(14, t));
  tick(40);
  EXPECT_EQ(trace(), "S2:0 D10 D11 S2:0 S2:0 S2:0 D12 D13 D14");
}

// A NULL overtaken by a later one: until the queue delivers, the stream
// starts at the earlier number and what lies between is asked for.
TEST_F(Engine, AnOvertakenEarlierAnnouncementMovesTheStartBack) {
  make([](FenlConfig &, FenlConfig2 &d) { d.reqDelayRange = 0; });
  in(datagram(FENL_PKT_NULL, FENL_FLAG_BC, 5, 40000, 0, 0, 2));
  in(datagram(FENL_PKT_NULL, FENL_FLAG_BC, 3, 40000, 0, 0, 1));
  std::vector<Wire> reqs = sent(FENL_PKT_RXMTREQ);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].seq, 3u);
  EXPECT_EQ(reqs[0].msgNum, 4u);
  in(bcData(5));
  in(bcData(3, 1, 1, 0, FENL_FLAG_BC | FENL_FLAG_RXMT));
  in(bcData(4, 1, 1, 0, FENL_FLAG_BC | FENL_FLAG_RXMT));
  EXPECT_EQ(trace(), "S2:0 D3 D4 D5");
  // Once the queue has delivered, an older announcement changes nothing.
  in(datagram(FENL_PKT_NULL, FENL_FLAG_BC, 1, 40000, 0, 0, 3));
  in(bcData(6));
  EXPECT_EQ(trace(), "S2:0 D3 D4 D5 D6");
}

struct GapCase {
  const char *name;
  uint8_t statusMask;
  uint8_t reqDelayRange;
  uint32_t second;
  std::vector<uint32_t> pending;  // request entries recorded
  int immediate;                  // RXMTREQ packets sent at once
  const char *trace;
};

TEST_F(Engine, BroadcastGapsAreRequestedOrResynchronised) {
  const GapCase cases[] = {
      {"small gap, delayed", 0x3E, 20, 103, {101, 102}, 0, "S2:0 D100"},
      {"gap of three, immediate", 0x3E, 0, 104, {}, 1, "S2:0 D100"},
      {"gap of maxBcGap or more", 0x3E, 20, 300, {}, 0, "S2:0 D100 S256:0"},
      {"resync status off", 0x3C, 20, 300, {}, 0, "S2:0 D100"},
  };
  for (const GapCase &gc : cases) {
    SCOPED_TRACE(gc.name);
    make([&](FenlConfig &, FenlConfig2 &d) {
      d.reqDelayRange = gc.reqDelayRange;
      d.statusMask = gc.statusMask;
    });
    in(bcData(100));
    in(bcData(gc.second));
    // A jump past any gap is taken once a datagram past it confirms it.
    if (gc.second - 100 >= 128) in(datagram(FENL_PKT_HEARTBEAT, FENL_FLAG_BC, gc.second + 1, 40000, 0, 0, 0));
    EXPECT_EQ(trace(), gc.trace);
    fenlE_Node *n = node();
    ASSERT_NE(n, nullptr);
    std::vector<uint32_t> pending;
    for (auto *p = static_cast<fenlE_Pkt *>(fenlCW_List_first(&n->pendingQ)); p;
         p = static_cast<fenlE_Pkt *>(fenlCW_List_next(&n->pendingQ, p)))
      pending.push_back(p->hdr->seqNum);
    EXPECT_EQ(pending, gc.pending);
    std::vector<Wire> reqs = sent(FENL_PKT_RXMTREQ);
    ASSERT_EQ(int(reqs.size()), gc.immediate);
    if (gc.immediate) {
      EXPECT_EQ(reqs[0].flags, FENL_FLAG_RXMT);
      EXPECT_EQ(reqs[0].seq, 101u);
      EXPECT_EQ(reqs[0].msgNum, 103u);
      EXPECT_TRUE(reqs[0].body.empty());
      EXPECT_EQ(n->rxmtReqSentQ.count, 3u);
      EXPECT_EQ(n->reqsThisTick, 3u);
    }
    EXPECT_EQ(sim->se(r).timer->oneShotPending, !gc.pending.empty());
    if (gc.second == 300) {
      EXPECT_EQ(n->discardUpTo, 299u);
      EXPECT_EQ(stat(FENLE_ST_BC_RESYNC), 1u);
    }
  }
}

TEST_F(Engine, AnOlderNumberAfterTheResyncCountdownRanOutResetsTheNode) {
  make();
  in(bcData(100));
  in(bcData(50));  // older, while the countdown runs: only stale
  EXPECT_EQ(trace(), "S2:0 D100");
  tick(38);  // tbchold 8: the countdown is 38 full ticks
  // One alone starts nothing (any host can send it in the peer's name): the
  // next number behind it too shows the peer started again, from it.
  in(bcData(60));
  EXPECT_EQ(trace(), "S2:0 D100");
  in(bcData(61));
  tick(40);
  // Begun at a DATA: what came before 60 may be lost; 60, asked for again,
  // never came.
  EXPECT_EQ(trace(), "S2:0 D100 S2:0 S1024:60 S1024:61 D61");
}

TEST_F(Engine, PacketsThreeOneTwoOfOneMessageAreDeliveredOnceInOrder) {
  make();
  in(bcData(7));
  in(bcData(10, 3, 3, 8));
  in(bcData(8, 1, 3, 8));
  EXPECT_EQ(trace(), "S2:0 D7");
  in(bcData(9, 2, 3, 8));
  EXPECT_EQ(trace(), "S2:0 D7 D8");
  const Delivered &d = sim->se(r).delivered.back();
  EXPECT_EQ(d.pkts, 3u);
  EXPECT_EQ(d.order, (std::vector<uint32_t>{1, 2, 3}));
}

TEST_F(Engine, DuplicatesAreRefusedBeforeCompletionAndStaleAfterDelivery) {
  make();
  in(bcData(1));
  in(bcData(2, 1, 2, 2));
  in(bcData(2, 1, 2, 2));  // refused by its message
  in(bcData(3, 2, 2, 2));
  in(bcData(3, 2, 2, 2));  // stale
  in(bcData(1));           // stale
  EXPECT_EQ(trace(), "S2:0 D1 D2");
  EXPECT_EQ(stat(FENLE_ST_STALE_BC), 2u);
}

TEST_F(Engine, AMessageAfterAGapWaitsTwelveFullTicksThenComesWithMissedMessages) {
  make();
  in(bcData(1));
  in(bcData(3));
  clearTrace();
  tick(11);
  EXPECT_EQ(trace(), "");
  tick();
  EXPECT_EQ(trace(), "S1024:3 D3");
}

TEST_F(Engine, AnIncompleteMessageIsDroppedAfterTwentyEightFullTicks) {
  make();
  in(bcData(1));
  in(bcData(2, 1, 2, 2));
  in(bcData(4));  // waits behind the incomplete message
  clearTrace();
  tick(27);
  EXPECT_EQ(trace(), "");
  tick();
  EXPECT_EQ(trace(), "S16:2 D4");
  EXPECT_EQ(stat(FENLE_ST_INCOMPLETE), 1u);
}

TEST_F(Engine, MissedMessagesAreReportedOnlyWhenTheirMaskBitIsOn) {
  make([](FenlConfig &, FenlConfig2 &d) { d.statusMask = 0x20; });
  in(bcData(1));
  in(bcData(3));
  tick(12);
  EXPECT_EQ(trace(), "S2:0 D1 D3");
  EXPECT_EQ(stat(FENLE_ST_BC_GAPS), 1u);
}

TEST_F(Engine, ANullAfterDataRequestsTheGapAndSetsTheExpectedNumber) {
  make([](FenlConfig &, FenlConfig2 &d) { d.reqDelayRange = 0; });
  in(bcData(47));
  in(datagram(FENL_PKT_NULL, FENL_FLAG_BC, 50, 40000, 0, 0, 1));
  std::vector<Wire> reqs = sent(FENL_PKT_RXMTREQ);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].seq, 48u);
  EXPECT_EQ(reqs[0].msgNum, 49u);
  EXPECT_EQ(node()->expectedBC, 50u);
  in(bcData(50));
  EXPECT_EQ(sent(FENL_PKT_RXMTREQ).size(), 1u);  // 50 is what was expected
}

// A NULL names the peer's next number: a queue that has not met the peer's
// stream starts there, so a lost first DATA is asked for and, never
// repaired, reported before the next message. DATA sent before the NULL
// but arriving after it (it came by the other socket) still starts the
// stream, until the queue delivers.
TEST_F(Engine, AQueueStartsAtTheNumberANullAnnounced) {
  make([](FenlConfig &, FenlConfig2 &d) { d.reqDelayRange = 0; });
  in(datagram(FENL_PKT_NULL, FENL_FLAG_BC, 20, 40000, 0, 0, 1));
  in(bcData(21));
  std::vector<Wire> reqs = sent(FENL_PKT_RXMTREQ);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].seq, 20u);
  EXPECT_EQ(reqs[0].msgNum, 20u);
  EXPECT_EQ(trace(), "S2:0");
  tick(12);
  EXPECT_EQ(trace(), "S2:0 S1024:21 D21");

  make();
  in(datagram(FENL_PKT_NULL, FENL_FLAG_BC, 10, 40000, 0, 0, 1));
  for (uint32_t s = 7; s <= 11; ++s) in(bcData(s));
  EXPECT_EQ(trace(), "S2:0 D7 D8 D9 D10 D11");
  in(bcData(5));  // once delivered, older is stale again
  EXPECT_EQ(trace(), "S2:0 D7 D8 D9 D10 D11");
  EXPECT_EQ(stat(FENLE_ST_BC_GAPS), 0u);
}

TEST_F(Engine, SequenceNumbersWrap) {
  make([](FenlConfig &, FenlConfig2 &d) { d.reqDelayRange = 0; });
  in(bcData(0xFFFFFFFEu));
  in(bcData(0));
  std::vector<Wire> reqs = sent(FENL_PKT_RXMTREQ);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].seq, 0xFFFFFFFFu);
  EXPECT_EQ(reqs[0].msgNum, 0xFFFFFFFFu);
  in(bcData(0xFFFFFFFFu, 1, 1, 0, FENL_FLAG_BC | FENL_FLAG_RXMT));
  EXPECT_EQ(trace(), "S2:0 D4294967294 D4294967295 D0");
  EXPECT_EQ(node()->rxmtReqSentQ.count, 0u);
  // A DISCARD whose edge is 0xFFFFFFFF abandons requests up to 0.
  in(bcData(5));
  fenlE_Node *n = node();
  EXPECT_EQ(n->rxmtReqSentQ.count, 4u);  // 1, 2, 3, 4
  in(datagram(FENL_PKT_DISCARD, 0, 7, 40000, 0, 0, 0xFFFFFFFFu));
  EXPECT_EQ(n->discardUpTo, 0xFFFFFFFFu);
  tick();
  EXPECT_EQ(n->rxmtReqSentQ.count, 4u);  // 1 and later come after 0
  in(datagram(FENL_PKT_DISCARD, 0, 8, 40000, 0, 0, 2));
  tick();
  EXPECT_EQ(n->rxmtReqSentQ.count, 1u);  // 1, 2 and 3 are up to 2 + 1
}

TEST_F(Engine, HandCheckedRxmtreqOfFourPendingRequests) {
  make({}, 32770);
  in(bcData(41));
  in(bcData(45));
  in(bcData(46));
  in(bcData(48));
  ASSERT_TRUE(sim->fireOneShot(r));
  tick();
  std::vector<std::vector<uint8_t>> reqs;
  for (const Sent &s : sim->se(r).sent)
    if (s.wire[2] == FENL_PKT_RXMTREQ) reqs.push_back(s.wire);
  ASSERT_EQ(reqs.size(), 1u);
  uint8_t ss[4];
  memcpy(ss, &sim->se(r).senderStart, 4);
  const std::vector<uint8_t> expected = {0x53, 0x00, 0x03, 0x10, ss[0], ss[1], ss[2], ss[3],
                                         0x00, 0x00, 0x00, 0x2A, 0x80, 0x02, 0x00, 0x00,
                                         0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x2F};
  EXPECT_EQ(reqs[0], expected);
}

// ---- sending side ----

TEST_F(Engine, TbcholdZeroAnswersEveryRequestWithDiscardCarryingTheNextNumber) {
  make([](FenlConfig &c, FenlConfig2 &d) {
    c.tbchold = 0;
    d.statusMask |= FENL_SM_DISCARD;
  });
  ASSERT_TRUE(sim->sendMsg(r, 1, 1));
  ASSERT_TRUE(sim->sendMsg(r, 2, 1));
  tick();
  in(datagram(FENL_PKT_NULL, FENL_FLAG_BC, 0, 40000, 0, 0, 1));  // the peer is known
  in(datagram(FENL_PKT_RXMTREQ, 0, 1, 40000, 0, 0, 1));
  std::vector<Wire> d = sent(FENL_PKT_DISCARD);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].seq, 1u);
  EXPECT_EQ(d[0].msgNum, 2u);
  EXPECT_NE(trace().find("S64:0"), std::string::npos);
  EXPECT_EQ(sent(FENL_PKT_DATA).size(), 2u);
}

TEST_F(Engine, AResentBroadcastPacketIsHeldFromFurtherResendsForTwoTicks) {
  make();
  ASSERT_TRUE(sim->sendMsg(r, 1, 1));
  tick();
  auto req = datagram(FENL_PKT_RXMTREQ, 0, 0, 40000, 0, 0, 0);
  auto resends = [&] {
    size_t n = 0;
    for (const Wire &w : sent(FENL_PKT_DATA)) n += (w.flags & FENL_FLAG_RXMT) ? 1 : 0;
    return n;
  };
  in(req);
  EXPECT_EQ(resends(), 1u);
  in(req);
  tick();
  in(req);
  EXPECT_EQ(resends(), 1u);
  tick();
  in(req);
  EXPECT_EQ(resends(), 2u);
  // The resend left the very same wire bytes, with the retransmission flag.
  std::vector<Wire> all = sent(FENL_PKT_DATA);
  EXPECT_EQ(all[0].seq, all[2].seq);
  EXPECT_EQ(all[2].flags, FENL_FLAG_BC | FENL_FLAG_RXMT);
  EXPECT_EQ(stat(FENLE_ST_BC_RESENT), 2u);
}

TEST_F(Engine, RequestsForNumbersNeverSentAreIgnored) {
  make();
  ASSERT_TRUE(sim->sendMsg(r, 1, 1));  // number 0
  in(datagram(FENL_PKT_RXMTREQ, 0, 1, 40000, 0, 0, 5));
  EXPECT_TRUE(sent(FENL_PKT_DISCARD).empty());
  EXPECT_EQ(stat(FENLE_ST_BC_REQUESTED), 5u);
}

// The peer's stream starts at 0, as a peer's stream to a node it has just
// made does (a first message numbered later waits for resends of earlier
// ones).
TEST_F(Engine, AckFoldsOnlyConsecutiveNumbersIntoItsRange) {
  make();
  for (uint32_t s : {0u, 1u, 2u, 5u, 3u})
    in(datagram(FENL_PKT_DATA, 0, s, 40000, 1, 1, 0, std::vector<uint8_t>(5, 0)));
  tick();
  std::vector<Wire> acks = sent(FENL_PKT_ACK);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].seq, 0u);
  EXPECT_EQ(acks[0].msgNum, 2u);
  ASSERT_EQ(acks[0].body.size(), 3u);
  EXPECT_EQ(acks[0].body[0], 3u);  // last delivered in order
  EXPECT_EQ(acks[0].body[1], 5u);
  EXPECT_EQ(acks[0].body[2], 3u);
  EXPECT_EQ(stat(FENLE_ST_ACK_NUMS), 5u);
  EXPECT_EQ(sent(FENL_PKT_RXMTREQPP).size(), 1u);  // 3..4 after 5
}

TEST_F(Engine, BatchLimitsOfAcksAndRequests) {
  make([](FenlConfig &, FenlConfig2 &d) {
    d.ackBatch = 10;
    d.reqBatch = 10;
    d.reqPerTick = 100;
  });
  for (uint32_t s = 0; s < 11; ++s)
    in(datagram(FENL_PKT_DATA, 0, s * 2, 40000, 1, 1, 0, std::vector<uint8_t>(5, 0)));
  EXPECT_TRUE(sent(FENL_PKT_ACK).empty());
  in(datagram(FENL_PKT_DATA, 0, 22, 40000, 1, 1, 0, std::vector<uint8_t>(5, 0)));
  std::vector<Wire> acks = sent(FENL_PKT_ACK);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].body.size(), 12u);  // last delivered and 11 more

  in(bcData(100));
  in(bcData(116));  // 15 numbers pending
  ASSERT_TRUE(sim->fireOneShot(r));
  tick();
  std::vector<Wire> reqs = sent(FENL_PKT_RXMTREQ);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].seq, 101u);
  EXPECT_EQ(reqs[0].msgNum, 111u);  // 11 numbers
  EXPECT_EQ(reqs[1].seq, 112u);
  EXPECT_EQ(reqs[1].msgNum, 115u);
}

TEST_F(Engine, RequestsPerTickAreBudgeted) {
  make();  // reqPerTick 10: at most 11 numbers leave a node's pending list per tick
  in(bcData(100));
  in(bcData(130));
  tick();
  std::vector<Wire> reqs = sent(FENL_PKT_RXMTREQ);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].msgNum - reqs[0].seq + 1, 11u);
  EXPECT_EQ(node()->pendingQ.count, 18u);
}

class PointToPoint : public Engine {
 protected:
  fenlE_Addr dest() { return {peer(), 40000, sim->se(r).ppPort}; }
  size_t dataSent() { return sent(FENL_PKT_DATA).size(); }
  bool timedOut() { return trace().find("S128:") != std::string::npos; }
};

TEST_F(PointToPoint, APacketAcknowledgedAfterTwoResendsIsReleasedNotTimedOut) {
  make();
  ASSERT_TRUE(sim->sendMsgTo(r, 1, 1, 64, dest()));
  tick(8);
  EXPECT_EQ(dataSent(), 3u);  // sent, resent at 4 and 8
  in(datagram(FENL_PKT_ACK, 0, 0, 40000, 1, 1, 0, words({0})));
  fenlE_Node *n = node();
  EXPECT_EQ(n->dataSentQ.count, 0u);
  tick(40);
  EXPECT_EQ(dataSent(), 3u);
  EXPECT_FALSE(timedOut());
  EXPECT_EQ(stat(FENLE_ST_PP_TIMEOUT), 0u);
  EXPECT_EQ(stat(FENLE_ST_PP_RESENT), 2u);
}

TEST_F(PointToPoint, APacketBeforeThePeersLastDeliveredNumberCountsAsAcknowledged) {
  make();
  ASSERT_TRUE(sim->sendMsgTo(r, 1, 1, 64, dest()));
  tick(5);
  in(datagram(FENL_PKT_ACK, 0, 77, 40000, 1, 1, 77, words({1})));
  tick();
  EXPECT_EQ(node()->dataSentQ.count, 0u);
  EXPECT_EQ(stat(FENLE_ST_PP_RELEASED), 1u);
  EXPECT_FALSE(timedOut());
}

// Once the broadcast number (where a new point-to-point stream starts) has
// passed 2^31, a peer's last-delivered 0 (not yet synchronized: its first
// DATA was lost) lies after every number sent: the first packet is not
// taken as acknowledged but resent until the peer has it.
TEST_F(PointToPoint, ALastDeliveredNumberPastTheNextSentAcknowledgesNothing) {
  make();
  const uint32_t start = 0x80000010u;
  sim->e(r)->node->bcNode->nextSeq = start;
  ASSERT_TRUE(sim->sendMsgTo(r, 1, 1, 64, dest()));
  ASSERT_TRUE(sim->sendMsgTo(r, 2, 1, 64, dest()));
  ASSERT_EQ(node()->nextSeq, start + 2);
  in(datagram(FENL_PKT_ACK, 0, start + 1, 40000, 1, 1, start + 1, words({0})));
  tick();
  EXPECT_EQ(node()->dataSentQ.count, 1u);
  EXPECT_EQ(stat(FENLE_ST_PP_RELEASED), 0u);
  tick(4);
  const std::vector<Wire> data = sent(FENL_PKT_DATA);
  ASSERT_GE(data.size(), 3u);
  EXPECT_EQ(data.back().seq, start);  // resent
  // The peer's own numbers still count.
  in(datagram(FENL_PKT_ACK, 0, start + 1, 40000, 1, 1, start + 1, words({start + 1})));
  tick();
  EXPECT_EQ(node()->dataSentQ.count, 0u);
  EXPECT_FALSE(timedOut());
}

TEST_F(PointToPoint, AnUnacknowledgedPacketIsResentSevenTimesAndTimesOutAtTwentyNine) {
  make();
  ASSERT_TRUE(sim->sendMsgTo(r, 1, 1, 64, dest()));
  tick(28);
  EXPECT_EQ(dataSent(), 8u);
  EXPECT_FALSE(timedOut());
  tick();
  EXPECT_TRUE(timedOut());
  EXPECT_EQ(stat(FENLE_ST_PP_TIMEOUT), 1u);
}

TEST_F(PointToPoint, ARequestForAPointToPointRangeResendsWhatIsHeld) {
  make();
  for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(sim->sendMsgTo(r, i, 1, 64, dest()));
  in(datagram(FENL_PKT_RXMTREQPP, 0, 1, 40000, 0, 0, 2));
  std::vector<Wire> d = sent(FENL_PKT_DATA);
  ASSERT_EQ(d.size(), 5u);
  EXPECT_EQ(d[3].seq, 1u);
  EXPECT_EQ(d[4].seq, 2u);
  EXPECT_EQ(d[4].flags, FENL_FLAG_USERDEST | FENL_FLAG_RXMT);
}

TEST_F(Engine, ASilentPeerTimesOutAfterSixtyThreeFullTicksOnce) {
  make();  // heartbeatFlags 1, heartbeatPeriod 20, heartbeatCount 2
  in(bcData(1));
  clearTrace();
  tick(62);
  EXPECT_EQ(trace(), "");
  ASSERT_NE(node(), nullptr);
  tick();
  EXPECT_EQ(trace(), "S32768:0");
  EXPECT_EQ(node(), nullptr);
  tick(200);
  EXPECT_EQ(trace(), "S32768:0");
}

TEST_F(Engine, HeartbeatsGoToTheGroupAfterFortyTicksWithoutData) {
  make();
  ASSERT_TRUE(sim->sendMsg(r, 1, 1));
  tick(39);
  EXPECT_TRUE(sent(FENL_PKT_HEARTBEAT).empty());
  tick();
  std::vector<Wire> hb = sent(FENL_PKT_HEARTBEAT);
  ASSERT_EQ(hb.size(), 1u);
  EXPECT_EQ(hb[0].seq, 1u);
  EXPECT_EQ(hb[0].flags, FENL_FLAG_BC);
  // NULLs after 4, 12 and 24 full ticks, then none.
  std::vector<Wire> nulls = sent(FENL_PKT_NULL);
  EXPECT_EQ(nulls.size(), 4u);  // the one at start-up and three
  // Then one every 20 full ticks while idle, so that a peer's time-out of
  // 63 silent full ticks survives two lost heartbeats; data starts the
  // count again.
  tick(19);
  EXPECT_EQ(sent(FENL_PKT_HEARTBEAT).size(), 1u);
  tick();
  EXPECT_EQ(sent(FENL_PKT_HEARTBEAT).size(), 2u);
  tick(20);
  EXPECT_EQ(sent(FENL_PKT_HEARTBEAT).size(), 3u);
  ASSERT_TRUE(sim->sendMsg(r, 2, 1));
  tick(39);
  EXPECT_EQ(sent(FENL_PKT_HEARTBEAT).size(), 3u);
  tick();
  EXPECT_EQ(sent(FENL_PKT_HEARTBEAT).size(), 4u);
}

TEST_F(Engine, CongestionBeginsAtFiftyEventsAndEndsAfterAQuietWindow) {
  make();
  in(bcData(1));  // the requester is a peer: it has sent DATA
  auto events = [&](int n) {
    for (int i = 0; i < n; ++i) in(datagram(FENL_PKT_RXMTREQ, 0, 1000, 40000, 0, 0, 1000));
  };
  events(49);
  tick();
  EXPECT_EQ(trace().find("S4096"), std::string::npos);
  events(50);
  tick();
  EXPECT_NE(trace().find("S4096:0"), std::string::npos);
  // A window of six full ticks with 16 events keeps it; the next with 15 ends it.
  for (int i = 0; i < 6; ++i) {
    events(i == 0 ? 16 : 0);
    tick();
  }
  EXPECT_EQ(trace().find("S8192"), std::string::npos);
  events(15);
  tick(5);
  EXPECT_EQ(trace().find("S8192"), std::string::npos);
  tick();
  EXPECT_NE(trace().find("S8192:0"), std::string::npos);
}

// ---- mended faults and hostile input ----

// Congestion counts the events of nodes that sent DATA only (a channel peer
// sends its join): a node made by a NULL, which any host can send, asking
// for a number 200 times in a tick or never acknowledging 60 point-to-point
// packets sent to it (a channel sends its join to every new node) raised
// FENL_CONG_BEGIN before; so did requests whose range is refused, from any
// node. The same events of a node that sent DATA, and a gap in its numbers,
// still raise it; the NULLs of a node that sent no DATA never open a gap.
TEST_F(Engine, CongestionCountsOnlyNodesThatSentData) {
  enum Kind { kRequests, kRefusedRanges, kNullGap, kUnacknowledged };
  struct Case {
    const char *name;
    Kind kind;
    bool data;  // the node sent DATA first
    bool congested;
  } cases[] = {
      {"requests from a node that only sent a NULL", kRequests, false, false},
      {"requests from a node that sent DATA", kRequests, true, true},
      {"requests with refused ranges from a node that sent DATA", kRefusedRanges, true, false},
      {"a gap between the NULLs of a node that sent no DATA", kNullGap, false, false},
      {"a gap after DATA", kNullGap, true, true},
      {"packets a node that sent no DATA never acknowledges", kUnacknowledged, false, false},
      {"packets a node that sent DATA never acknowledges", kUnacknowledged, true, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    make([](FenlConfig &, FenlConfig2 &d) { d.reqDelayRange = 0; });
    in(k.data ? bcData(1000) : datagram(FENL_PKT_NULL, FENL_FLAG_BC, 1000, 40000, 0, 0, 1));
    switch (k.kind) {
      case kRequests:
        for (int i = 0; i < 200; ++i) in(datagram(FENL_PKT_RXMTREQ, 0, 5000, 40000, 0, 0, 5000));
        tick();
        break;
      case kRefusedRanges:
        for (int i = 0; i < 200; ++i) in(datagram(FENL_PKT_RXMTREQ, 0, 1, 40000, 0, 0, 0));
        tick();
        break;
      case kNullGap:  // 1001..1100 (1000..1100 after the NULL) requested at once
        in(datagram(FENL_PKT_NULL, FENL_FLAG_BC, 1101, 40000, 0, 0, 2));
        tick();
        break;
      case kUnacknowledged:  // each resent once at the fourth tick
        for (uint32_t i = 0; i < 60; ++i)
          ASSERT_TRUE(sim->sendMsgTo(r, i, 1, 64, {peer(), 40000, sim->se(r).ppPort}));
        tick(4);
        break;
    }
    EXPECT_EQ(trace().find("S4096") != std::string::npos, k.congested) << trace();
  }
}

TEST_F(Engine, OverlongHeaderRangesAreRefusedWholeAndCounted) {
  make();
  ASSERT_TRUE(sim->sendMsg(r, 1, 1));
  struct Case {
    uint8_t type;
    uint32_t first, last;
    bool refused;
  } cases[] = {
      {FENL_PKT_RXMTREQ, 1, 0, true},       {FENL_PKT_ACK, 5, 4, true},
      {FENL_PKT_RXMTREQPP, 0, 0xFFFFFFFFu, true}, {FENL_PKT_RXMTREQ, 1, 4096, false},
      {FENL_PKT_RXMTREQ, 1, 4097, true},
  };
  uint32_t refused = 0;
  for (const Case &c : cases) {
    in(datagram(c.type, 0, c.first, 40000, 0, 0, c.last));
    refused += c.refused;
    EXPECT_EQ(stat(FENLE_ST_IN_UNKNOWN), refused) << int(c.type) << " " << c.first;
  }
  // Nothing was ever sent beyond number 0: no DISCARD for any of it.
  EXPECT_TRUE(sent(FENL_PKT_DISCARD).empty());
}

// A request names the address the DISCARDs go to: a node never heard from
// gets none, and a known one at most the tick's budget that retransmissions
// share (resendPerTick + 1), however many numbers it asks for. A real
// requester repeats on later ticks and gets the rest.
TEST_F(Engine, DiscardsAnswerOnlyKnownNodesWithinTheTicksBudget) {
  make([](FenlConfig &c, FenlConfig2 &) { c.tbchold = 0; });
  for (uint32_t i = 0; i < 40; ++i) ASSERT_TRUE(sim->sendMsg(r, i + 1, 1));
  tick();  // every number has gone from the hold: requests get DISCARDs
  const uint32_t budget = sim->e(r)->cfg2.resendPerTick + 1;
  auto req = [&](uint16_t port, uint32_t first, uint32_t last) {
    in(datagram(FENL_PKT_RXMTREQ, 0, first, port, 0, 0, last));
  };
  // A stranger (the request makes its node): nothing, whatever it asks.
  req(40001, 0, 39);
  req(40001, 0, 39);
  EXPECT_TRUE(sent(FENL_PKT_DISCARD).empty());
  EXPECT_EQ(sim->e(r)->node->discardsDropped, 80u);
  // A known node asking for all 40 numbers twice in one tick: one budget.
  in(datagram(FENL_PKT_NULL, FENL_FLAG_BC, 40, 40000, 0, 0, 1));
  req(40000, 0, 39);
  req(40000, 0, 39);
  std::vector<Wire> d = sent(FENL_PKT_DISCARD);
  ASSERT_EQ(d.size(), budget);
  for (uint32_t i = 0; i < budget; ++i) EXPECT_EQ(d[i].seq, i);
  for (const Sent &s : sim->se(r).sent) {
    if (s.wire[2] == FENL_PKT_DISCARD) {
      EXPECT_EQ(s.dest.port, 40000);
    }
  }
  // The next tick gives it the next budget.
  tick();
  req(40000, budget, 39);
  EXPECT_EQ(sent(FENL_PKT_DISCARD).size(), 2 * budget);
}

// Nodes of one address told apart by the header's port, which anyone can
// write: 50,000 of them leave the look-up of a real peer's node a few
// compared entries (the table hashes the ports too and grows), and a
// per-address limit bounds how many there can be.
TEST_F(Engine, FiftyThousandForgedNodesOfOneAddress) {
  const uint32_t forged = 50000;
  auto real = [](uint32_t seq) { return bcData(seq, 1, 1, 0, FENL_FLAG_BC, 0x5EED0001u, 65000); };
  auto flood = [&] {
    for (uint32_t i = 0; i < forged; ++i)
      in(datagram(FENL_PKT_NULL, FENL_FLAG_BC, 1, uint16_t(1 + i), 0, 0, 1));
  };
  make([](FenlConfig &, FenlConfig2 &d) { d.maxNodesPerAddress = 100000; });
  sim->se(r).capture = false;
  flood();
  in(real(1));  // the real peer, port 65000, last in its bucket
  fenlE_NodeModule *m = sim->e(r)->node;
  EXPECT_EQ(m->nodeList.count, forged + 1);
  EXPECT_GE(m->nodeTable.bucketCount, (forged + 1) / 2);
  uint64_t most = 0;
  for (uint32_t seq = 2; seq < 1002; ++seq) {
    const uint64_t before = m->lookupVisits;
    in(real(seq));
    most = std::max(most, m->lookupVisits - before);
  }
  EXPECT_LE(most, 8u) << "entries compared to find the real peer's node";
  // Each forged node's look-up too.
  uint64_t total = 0;
  for (uint32_t i = 0; i < forged; i += 97) {
    const uint64_t before = m->lookupVisits;
    ASSERT_NE(node(uint16_t(1 + i)), nullptr);
    total += m->lookupVisits - before;
  }
  EXPECT_LE(total, uint64_t(forged / 97 + 1) * 3) << "on average";
  // The default limit: an address has at most 8192 nodes, each refusal
  // counted; the real peer, known before, is still served.
  make();
  sim->se(r).capture = false;
  in(real(1));
  flood();
  m = sim->e(r)->node;
  EXPECT_EQ(m->nodeList.count, 8192u);
  EXPECT_EQ(m->nodesRefused, forged + 1 - 8192);
  clearTrace();
  in(real(2));
  EXPECT_EQ(trace(), "D2");
  // A node that goes makes room for one more.
  Node_remove(node(1));
  in(datagram(FENL_PKT_NULL, FENL_FLAG_BC, 1, 60001, 0, 0, 1));
  EXPECT_NE(node(60001), nullptr);
  EXPECT_EQ(m->nodeList.count, 8192u);
}

// Nodes over all source addresses are bounded (maxNodes): at the most, the
// oldest node that never sent DATA makes room for a new one, then the one
// silent longest; a DATA node heard within a heartbeat time-out never goes:
// the new node is refused. Evictions and refusals are counted, and users
// see each removal in the removed count.
TEST_F(Engine, NodesAcrossAddressesAreBoundedEvictingQuietNodesFirst) {
  const uint32_t most = 64;
  make([&](FenlConfig &, FenlConfig2 &d) { d.maxNodes = most; });
  sim->se(r).capture = false;
  fenlE_Engine *e = sim->e(r);
  fenlE_NodeModule *m = e->node;
  auto from = [](uint32_t i) { return htonl(0x0B000000u + i); };  // 11.0.0.i
  auto has = [&](uint32_t i, uint16_t port) {
    const fenlE_Addr a = {from(i), port, sim->se(r).ppPort};
    return fenlE_Node_exists(e, &a) != 0;
  };
  auto null = [&](uint32_t i, uint16_t port) {
    sim->inject(r, from(i), datagram(FENL_PKT_NULL, FENL_FLAG_BC, 1, port, 0, 0, 1));
  };
  auto data = [&](uint32_t i, uint16_t port, uint32_t seq) {
    sim->inject(r, from(i), bcData(seq, 1, 1, 0, FENL_FLAG_BC, 0x5EED0001u, port));
  };
  // A real peer that sent DATA, then 200 addresses x 50 quiet nodes.
  data(0, 65000, 1);
  for (uint32_t a = 1; a <= 200; ++a)
    for (uint16_t p = 1; p <= 50; ++p) null(a, p);
  EXPECT_EQ(fenlE_Node_count(e), most);
  EXPECT_EQ(m->nodesEvicted, 200u * 50u + 1 - most);
  EXPECT_EQ(m->nodesRefusedAtMax, 0u);
  EXPECT_EQ(fenlE_Node_removedCount(e), uint64_t(m->nodesEvicted));
  // The DATA sender stayed; of the quiet ones the newest are left, in order.
  EXPECT_TRUE(has(0, 65000));
  EXPECT_FALSE(has(1, 1));
  EXPECT_TRUE(has(200, 50));
  EXPECT_TRUE(has(199, 38));  // 50 + 13 = most - 1 quiet nodes
  EXPECT_FALSE(has(199, 37));
  // The real peer is still served.
  clearTrace();
  data(0, 65000, 2);
  EXPECT_EQ(trace(), "D2");
  // Every node a DATA sender heard lately: a new node is refused. Heartbeats
  // are not watched here, so no node is timed out: only eviction removes one.
  make([&](FenlConfig &, FenlConfig2 &d) {
    d.maxNodes = most;
    d.heartbeatFlags = 0;
  });
  sim->se(r).capture = false;
  e = sim->e(r);
  m = e->node;
  for (uint32_t i = 0; i < most; ++i) data(i, 40000, 1);
  null(most, 40000);
  null(most + 1, 40000);
  EXPECT_EQ(fenlE_Node_count(e), most);
  EXPECT_EQ(m->nodesRefusedAtMax, 2u);
  EXPECT_EQ(m->nodesEvicted, 0u);
  EXPECT_FALSE(has(most, 40000));
  // Only node 5 is heard from now on. Silent for one full tick less than
  // the heartbeat time-out ((2 + 1) x (20 + 1) = 63 full ticks), node 0 is
  // still a live peer: the new node is refused.
  for (int t = 0; t < 62; ++t) {
    tick();
    data(5, 40000, uint32_t(2 + t));
  }
  null(most, 40000);
  EXPECT_TRUE(has(0, 40000));
  EXPECT_FALSE(has(most, 40000));
  EXPECT_EQ(m->nodesRefusedAtMax, 3u);
  EXPECT_EQ(m->nodesEvicted, 0u);
  // One more: the one silent longest (node 0) makes room; the next new node
  // takes the place of that quiet one, not of another DATA sender.
  tick();
  data(5, 40000, 64);
  null(most, 40000);
  EXPECT_FALSE(has(0, 40000));
  EXPECT_TRUE(has(most, 40000));
  null(most + 1, 40000);
  EXPECT_FALSE(has(most, 40000));
  EXPECT_TRUE(has(most + 1, 40000));
  EXPECT_TRUE(has(1, 40000));
  EXPECT_TRUE(has(5, 40000));
  EXPECT_EQ(m->nodesEvicted, 2u);
  EXPECT_EQ(fenlE_Node_count(e), most);
  // The default bound.
  make();
  EXPECT_EQ(sim->e(r)->node->maxNodes, 65536u);
}

// A reader that sends nothing but ACKs is a quiet node at the writer, and
// the first to make room for a stranger's nodes; the numbering the writer
// used with it is kept when it goes. Nodes made by NULLs from forged
// addresses (more of them than the most nodes kept) must not push that
// numbering out: else the reader's node comes back at the writer's
// broadcast number, which had not moved, its new DATA are stale at the
// reader yet acknowledged, and messages 6-10 are lost without a status.
TEST(RemovedNodes, StrangersNodesDoNotPushOutAPeersPointToPointNumbering) {
  Sim sim(3);
  FenlConfig c;
  FenlConfig2 d;
  Sim::defaults(c, d);
  d.maxNodes = 4;
  const int w = sim.add(c, d);
  const int r = sim.add(c, d);
  ASSERT_GE(r, 0);
  sim.run(200);
  for (uint32_t id = 1; id <= 5; ++id) ASSERT_TRUE(sim.sendMsg(w, id, 1, 64, r));
  sim.run(500);
  const uint64_t removedBefore = fenlE_Node_removedCount(sim.e(w));
  for (uint32_t k = 0; k < 12; ++k)
    sim.inject(w, htonl(0x0A000100u + k),
               datagram(FENL_PKT_NULL, FENL_FLAG_BC, 1, 40000, 0, 0, 1, {}, 0x77770000u + k));
  sim.run(100);
  EXPECT_GE(fenlE_Node_removedCount(sim.e(w)), removedBefore + 9);  // the reader's node among them
  for (uint32_t id = 6; id <= 10; ++id) ASSERT_TRUE(sim.sendMsg(w, id, 1, 64, r));
  sim.run(3000);
  std::string s;
  for (const Delivered &x : sim.se(r).delivered)
    s += (x.status ? "S" + std::to_string(x.code) + ":" + std::to_string(x.value)
                   : "D" + std::to_string(x.id)) + " ";
  EXPECT_EQ(s, "S2:0 D1 D2 D3 D4 D5 D6 D7 D8 D9 D10 ");
}

// At the most nodes, a peer that sent DATA and is idle, heard only by its
// heartbeats (every 40 full ticks), is never evicted for a stranger's new
// nodes, while the stranger keeps its own DATA nodes fresh (every 10): the
// new nodes are refused. Once the peer has been silent for its heartbeat
// time-out (63 full ticks) a new node takes its place: by the time-out when
// heartbeats are watched, else by eviction. Before, it was evicted whenever
// it had been silent for 20 full ticks, and came back with a REBOOT.
TEST_F(Engine, AnIdlePeerThatHeartbeatsIsNeverEvictedToMakeRoom) {
  struct Case {
    const char *name;
    uint16_t heartbeatFlags;
    uint32_t evicted;  // the peer's place taken by eviction, not a time-out
  };
  const Case cases[] = {{"heartbeats watched", FENL_HB_ON, 0}, {"not watched", 0, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    make([&](FenlConfig &, FenlConfig2 &d) {
      d.maxNodes = 4;
      d.heartbeatFlags = c.heartbeatFlags;
    });
    sim->se(r).capture = false;
    fenlE_Engine *e = sim->e(r);
    fenlE_NodeModule *m = e->node;
    const uint32_t peerAddr = htonl(0x0B000001u), stranger = htonl(0x0B000009u);
    auto has = [&](uint32_t from, uint16_t port) {
      const fenlE_Addr a = {from, port, sim->se(r).ppPort};
      return fenlE_Node_exists(e, &a) != 0;
    };
    auto heartbeat = [&](uint32_t from, uint16_t port) {
      sim->inject(r, from, datagram(FENL_PKT_HEARTBEAT, FENL_FLAG_BC, 2, port, 0, 0, 0));
    };
    uint16_t newcomer = 51000;
    auto tryNewNode = [&] {
      sim->inject(r, stranger, datagram(FENL_PKT_NULL, FENL_FLAG_BC, 1, newcomer++, 0, 0, 1));
    };
    sim->inject(r, peerAddr, bcData(1, 1, 1, 0, FENL_FLAG_BC, 0x5EED0001u, 40000));
    for (uint16_t p = 50001; p <= 50003; ++p)
      sim->inject(r, stranger, bcData(1, 1, 1, 0, FENL_FLAG_BC, 0x5EED0001u, p));
    ASSERT_EQ(fenlE_Node_count(e), 4u);
    // Ten heartbeat intervals, a new node tried every full tick.
    for (int t = 1; t <= 400; ++t) {
      tick();
      if (t % 10 == 0)
        for (uint16_t p = 50001; p <= 50003; ++p) heartbeat(stranger, p);
      if (t % 40 == 0) heartbeat(peerAddr, 40000);
      tryNewNode();
      ASSERT_TRUE(has(peerAddr, 40000)) << "evicted after " << t << " full ticks";
    }
    EXPECT_EQ(m->nodesEvicted, 0u);
    EXPECT_EQ(m->nodesRefusedAtMax, 400u);
    EXPECT_FALSE(has(stranger, uint16_t(newcomer - 1)));
    uint32_t reboots = 0;
    for (const Delivered &d : sim->se(r).delivered)
      reboots += d.status && d.code == FENL_REBOOT && d.node == peerAddr;
    EXPECT_EQ(reboots, 1u);
    // The peer falls silent (last heard at full tick 400).
    for (int t = 1; t <= 63; ++t) {
      tick();
      if (t % 10 == 0)
        for (uint16_t p = 50001; p <= 50003; ++p) heartbeat(stranger, p);
      tryNewNode();
      if (t == 62) {
        EXPECT_TRUE(has(peerAddr, 40000));
        EXPECT_FALSE(has(stranger, uint16_t(newcomer - 1)));
      }
    }
    EXPECT_FALSE(has(peerAddr, 40000));
    EXPECT_TRUE(has(stranger, uint16_t(newcomer - 1)));
    EXPECT_EQ(m->nodesEvicted, c.evicted);
    EXPECT_EQ(m->nodesRefusedAtMax, 462u);
    EXPECT_EQ(fenlE_Node_count(e), 4u);
  }
}

// Five idle peers, each heard only by its heartbeats, at the most of four
// nodes: the four first known stay, none evicted and none raising a second
// REBOOT; the fifth is refused each time it is heard. Before, the fifth's
// heartbeats evicted whichever peer had been silent for 20 full ticks, and
// that one's came back with a REBOOT.
TEST_F(Engine, AFifthIdlePeerIsRefusedAndTheFourKnownStay) {
  make([](FenlConfig &, FenlConfig2 &d) { d.maxNodes = 4; });
  sim->se(r).capture = false;
  fenlE_Engine *e = sim->e(r);
  fenlE_NodeModule *m = e->node;
  auto from = [](uint32_t i) { return htonl(0x0B000000u + i); };  // 11.0.0.i
  auto has = [&](uint32_t i) {
    const fenlE_Addr a = {from(i), 40000, sim->se(r).ppPort};
    return fenlE_Node_exists(e, &a) != 0;
  };
  for (uint32_t i = 1; i <= 5; ++i) sim->inject(r, from(i), bcData(1));
  EXPECT_EQ(m->nodesRefusedAtMax, 1u);
  // A minute of 100 ms ticks; peer i heartbeats every 40 full ticks, at
  // phases 10, 20, 30, 0 and 5.
  uint32_t fifthHeard = 1;
  for (int t = 1; t <= 600; ++t) {
    tick();
    for (uint32_t i = 1; i <= 5; ++i)
      if (t % 40 == int(i == 5 ? 5 : i * 10 % 40)) {
        sim->inject(r, from(i), datagram(FENL_PKT_HEARTBEAT, FENL_FLAG_BC, 2, 40000, 0, 0, 0));
        fifthHeard += i == 5;
      }
  }
  for (uint32_t i = 1; i <= 4; ++i) EXPECT_TRUE(has(i)) << "peer " << i;
  EXPECT_FALSE(has(5));
  EXPECT_EQ(m->nodesEvicted, 0u);
  EXPECT_EQ(m->nodesRefusedAtMax, fifthHeard);
  uint32_t reboots[6] = {};
  for (const Delivered &d : sim->se(r).delivered)
    if (d.status && d.code == FENL_REBOOT)
      for (uint32_t i = 1; i <= 5; ++i) reboots[i] += d.node == from(i);
  for (uint32_t i = 1; i <= 4; ++i) EXPECT_EQ(reboots[i], 1u) << "peer " << i;
  EXPECT_EQ(reboots[5], 0u);
}

// A node whose DATA the reassembly did not keep (a retransmission before its
// numbers are known) has still sent DATA: its statuses are a peer's, and it
// is not among the nodes that never did, which go first at the most nodes.
TEST_F(Engine, ANodeWhoseDataWasNotKeptHasStillSentData) {
  make([](FenlConfig &, FenlConfig2 &d) { d.maxNodes = 3; });
  sim->se(r).capture = false;
  fenlE_Engine *e = sim->e(r);
  auto from = [](uint32_t i) { return htonl(0x0B000000u + i); };  // 11.0.0.i
  auto has = [&](uint32_t i) {
    const fenlE_Addr a = {from(i), 40000, sim->se(r).ppPort};
    return fenlE_Node_exists(e, &a) != 0;
  };
  auto null = [&](uint32_t i) {
    sim->inject(r, from(i), datagram(FENL_PKT_NULL, FENL_FLAG_BC, 1, 40000, 0, 0, 1));
  };
  null(1);
  sim->inject(r, from(1), bcData(5, 1, 1, 0, FENL_FLAG_BC | FENL_FLAG_RXMT));
  null(2);
  null(3);
  null(4);  // one more than the most: the oldest node that never sent DATA goes
  EXPECT_TRUE(has(1));
  EXPECT_FALSE(has(2));
  EXPECT_TRUE(has(3));
  EXPECT_TRUE(has(4));
  EXPECT_EQ(e->node->nodesEvicted, 1u);
}

// First packets announcing 255-packet messages that never come hold pool
// packets until their incomplete time runs out; each node may hold an equal
// share of the reassembly limit when it is full, so a forged sender (or many)
// cannot take it from a real peer waiting for a repair.
TEST_F(Engine, ReassemblyHeldPacketsAreSharedAmongNodes) {
  const uint16_t forger = 41000;
  auto firstOf255 = [](uint32_t seq, uint16_t port) {
    return bcData(seq, 1, 255, 0, FENL_FLAG_BC, 0x5EED0001u, port);
  };
  auto held = [&](uint16_t port) {
    fenlE_Node *n = node(port);
    return n ? n->bcQ.msgs.count + n->ppQ.msgs.count : 0u;
  };
  // The real peer's messages and losses only (no reboots, no forged ones).
  auto realTrace = [&] {
    std::string s;
    for (const Delivered &d : sim->se(r).delivered) {
      if (d.status && (d.code == FENL_REBOOT || d.code == FENL_INCMPLT_MSG)) continue;
      if (!s.empty()) s += ' ';
      s += d.status ? "S" + std::to_string(d.code) + ":" + std::to_string(d.value)
                    : "D" + std::to_string(d.id);
    }
    return s;
  };
  make([](FenlConfig &, FenlConfig2 &d) { d.reassemblyLimit = 100; });
  fenlE_NodeModule *m = sim->e(r)->node;
  for (uint32_t seq = 1; seq <= 300; ++seq) in(firstOf255(seq * 2, forger));
  EXPECT_EQ(held(forger), 100u) << "alone, the forger may fill the limit";
  EXPECT_EQ(m->reassemblyHeld, 100u);
  EXPECT_EQ(m->reassemblyRefused, 200u);
  // The real peer loses 2; the 40 messages behind the gap wait for its
  // repair, taking room from the forger, and all arrive in order.
  in(bcData(1));
  for (uint32_t seq = 3; seq <= 42; ++seq) in(bcData(seq));
  EXPECT_EQ(held(40000), 40u);
  EXPECT_EQ(held(forger), 60u);
  EXPECT_EQ(m->reassemblyEvicted, 40u);
  for (uint32_t seq = 1; seq <= 100; ++seq) in(firstOf255(1000 + seq * 2, forger));
  EXPECT_EQ(held(forger), 60u) << "beyond its share of 50: refused";
  EXPECT_EQ(m->reassemblyRefused, 300u);
  in(bcData(2, 1, 1, 0, FENL_FLAG_BC | FENL_FLAG_RXMT));
  tick();  // five messages go with a packet, the others with the tick
  std::string want = "D1";
  for (uint32_t id = 2; id <= 42; ++id) want += " D" + std::to_string(id);
  EXPECT_EQ(realTrace(), want);
  EXPECT_EQ(m->reassemblyHeld, 60u);
  // A message of three packets arriving 3, 1, 2 while the forger holds the rest.
  for (uint32_t seq = 1; seq <= 100; ++seq) in(firstOf255(3000 + seq * 2, forger));
  clearTrace();
  in(bcData(45, 3, 3, 43));
  in(bcData(43, 1, 3, 43));
  in(bcData(44, 2, 3, 43));
  EXPECT_EQ(realTrace(), "D43");
  EXPECT_EQ(held(40000), 0u);
  // Many forged nodes of one packet each: the total stays bounded and the
  // real peer's traffic in order goes on; when the forged messages time out
  // the room comes back.
  for (uint16_t i = 0; i < 1000; ++i) in(firstOf255(1, uint16_t(50000 + i)));
  EXPECT_LE(m->reassemblyHeld, 100u);
  EXPECT_LE(m->reassemblyHolders.count, 100u);
  clearTrace();
  for (uint32_t seq = 46; seq <= 60; ++seq) in(bcData(seq));
  want.clear();
  for (uint32_t id = 46; id <= 60; ++id) want += (want.empty() ? "D" : " D") + std::to_string(id);
  EXPECT_EQ(realTrace(), want);
  tick(28);
  EXPECT_EQ(m->reassemblyHeld, 0u);
  EXPECT_EQ(m->reassemblyHolders.count, 0u);
  // The default limit: a quarter of pktLimitHigh, at most 4096.
  make([](FenlConfig &c, FenlConfig2 &) { c.pktLimitHigh = 2000; });
  EXPECT_EQ(sim->e(r)->node->reassemblyLimit, 500u);
  make();
  EXPECT_EQ(sim->e(r)->node->reassemblyLimit, 2250u);
  make([](FenlConfig &c, FenlConfig2 &) { c.pktLimitHigh = 190000; });
  EXPECT_EQ(sim->e(r)->node->reassemblyLimit, 4096u);
}

TEST_F(Engine, BodyWordsAreReadOnlyWhenWhole) {
  make();
  ASSERT_TRUE(sim->sendMsg(r, 1, 1));
  ASSERT_TRUE(sim->sendMsg(r, 2, 1));
  tick(9);  // both have left the hold wheel: requests are answered with DISCARD
  in(datagram(FENL_PKT_NULL, FENL_FLAG_BC, 0, 40000, 0, 0, 1));  // the peer is known
  std::vector<uint8_t> body = words({1});
  body.push_back(0xAB);
  body.push_back(0xCD);
  body.push_back(0xEF);  // three bytes of a second word
  in(datagram(FENL_PKT_RXMTREQ, 0, 0, 40000, 0, 0, 0, body));
  EXPECT_EQ(sent(FENL_PKT_DISCARD).size(), 2u);  // 0 from the header, 1 from the body
  const uint32_t lastDelivered = node()->peerLastDelivered;  // where the stream to it starts
  in(datagram(FENL_PKT_ACK, 0, 9, 40000, 0, 0, 9, {1, 2, 3}));
  EXPECT_EQ(node()->peerLastDelivered, lastDelivered);
}

TEST_F(Engine, UnknownPacketTypesAreCountedAndDropped) {
  make();
  in(datagram(FENL_PKT_STATUS, 0, 1, 40000, 0, 0, 1, words({2, 3, 4})));
  in(datagram(9, 0, 1, 40000, 0, 0, 1));
  EXPECT_EQ(stat(FENLE_ST_IN_UNKNOWN), 2u);
  EXPECT_EQ(trace(), "S2:0");  // the node exists, nothing else reached the user
}

TEST_F(Engine, DatagramsRefusedByTheChecksCountOnTheEngine) {
  make();
  in({83, 1, 1, 16});                              // short
  in(datagram(FENL_PKT_DATA, 1, 5, 1, 0, 1, 0));  // nth 0
  std::vector<uint8_t> v82 = bcData(6);
  v82[0] = 82;  // wrong version: dropped by the net module, no node
  in(v82);
  EXPECT_EQ(stat(FENLE_ST_IN_FILTERED), 3u);
  EXPECT_EQ(trace(), "");
}

// ---- clock ----

TEST_F(Engine, SubTicksDeliverAfterTheSettleTimeAndCountGapsOnlyOnFullTicks) {
  make([](FenlConfig &, FenlConfig2 &d) {
    d.useClockPeriod = 1;
    d.clockPeriod = 10;
  });
  in(bcData(1));
  EXPECT_EQ(trace(), "S2:0");  // settle time: two clock ticks
  tick();
  EXPECT_EQ(trace(), "S2:0");
  tick();
  EXPECT_EQ(trace(), "S2:0 D1");
  in(bcData(3));  // after a gap: 12 full ticks = 120 firings
  tick(100);
  EXPECT_EQ(trace(), "S2:0 D1");
  tick(20);
  EXPECT_EQ(trace(), "S2:0 D1 S1024:3 D3");
}

TEST_F(Engine, TheClockRunsThroughTheHostTimerAtTheConfiguredPeriod) {
  make([](FenlConfig &, FenlConfig2 &d) {
    d.useClockPeriod = 1;
    d.clockPeriod = 10;
  });
  EXPECT_EQ(sim->se(r).timer->period, 10u);
  uint32_t ticks = 0;
  fenlE_Engine_setUserTick(sim->e(r), [](void *a, fenlE_Engine *) { ++*static_cast<uint32_t *>(a); },
                           &ticks);
  sim->run(210);  // 21 firings: user ticks at 1, 11 and 21
  EXPECT_EQ(ticks, 3u);
  EXPECT_EQ(sim->e(r)->clockTicks, 21u);
}

TEST(EngineClock, OutOfRangeClockPeriodsAreClampedAndLowTbcholdWarned) {
  char dir[] = "/tmp/fenl_engine_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/log";
  {
    Sim sim(1, path.c_str(), 6);
    for (uint32_t period : {0u, 500u}) {
      FenlConfig c;
      FenlConfig2 d;
      Sim::defaults(c, d);
      d.clockPeriod = period;
      c.tbchold = 3;
      const int i = sim.add(c, d);
      ASSERT_GE(i, 0);
      EXPECT_EQ(sim.se(i).timer->period, period ? 100u : 1u);
      EXPECT_EQ(sim.e(i)->node->subTickReload, period ? 1 : 100);
    }
  }
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string log = ss.str();
  EXPECT_NE(log.find("configured tbchold time (3) too low compared to FENL_TNULL (4)"),
            std::string::npos);
  EXPECT_NE(log.find("clockPeriod (0) outside 1..100, using 1"), std::string::npos);
  EXPECT_NE(log.find("clockPeriod (500) outside 1..100, using 100"), std::string::npos);
  unlink(path.c_str());
  unlink((path + ".old").c_str());
  rmdir(dir);
}

TEST_F(Engine, UnreliableModeHoldsNothingAndFlagsItsPackets) {
  make([](FenlConfig &, FenlConfig2 &d) { d.reliableFlags = 2; });
  ASSERT_TRUE(sim->sendMsg(r, 1, 1));
  std::vector<Wire> d = sent(FENL_PKT_DATA);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].flags, FENL_FLAG_BC | FENL_FLAG_NORXMT);
  EXPECT_EQ(sim->e(r)->node->sentBC.count, 0);
  EXPECT_EQ(sim->e(r)->node->tbchold, 0u);
}

}  // namespace
