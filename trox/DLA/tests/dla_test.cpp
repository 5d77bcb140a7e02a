// Arbitration in the simulation: order, duplicates, gaps, restarts,
// heartbeats, silence, user queue overflow, sequence wrap, the bound on
// early packets and the control commands.
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "Common/Log/fenl_Log.h"
#include "dla_sim.h"

using namespace dla_sim;

namespace {

using Seq = std::vector<std::vector<uint8_t>>;

// The words of what was read that are the source's messages: statuses
// aside, and the word skip (a forged message's) when given.
std::string handedOnly(const std::string &got, const std::string &skip = "") {
  std::string handed;
  std::istringstream words(got);
  for (std::string w; words >> w;)
    if (w.compare(0, 2, "st") != 0 && (skip.empty() || w != skip)) handed += w + " ";
  return handed;
}

struct Case {
  const char *name;
  Seq arrivals;            // before the ticks
  int ticks;               // fired after the arrivals
  std::vector<Got> want;   // what the user reads
  uint32_t duplicates;     // word 49
  uint32_t givenUp;        // word 56
  uint32_t expectedAfter;  // next expected number
};

class ArbitrationTable : public Sim {};

TEST_F(ArbitrationTable, ArrivalsReachTheUserAsTheTableSays) {
  const std::vector<Case> cases = {
      {"copies on both networks in mixed order",
       {data(8), data(8), data(10), data(9), data(9), data(10)},
       0,
       {dat(8), dat(9), dat(10)},
       3,
       0,
       11},
      {"a gap given up after one tick",
       {data(8), data(9), data(11)},
       1,
       {dat(8), dat(9), st(1024), dat(11)},
       0,
       1,
       12},
      {"a late copy after the gap was given up is a duplicate",
       {data(8), data(10)},
       1,
       {dat(8), st(1024), dat(10)},
       0,
       1,
       11},
      {"an early packet filled in before the tick",
       {data(8), data(10), data(11), data(9)},
       1,
       {dat(8), dat(9), dat(10), dat(11)},
       0,
       0,
       12},
      {"a packet far below restarts the source",
       {data(100000), data(50)},
       0,
       {dat(100000), st(256)},
       0,
       0,
       50},
      {"the restarted stream after the tick",
       {data(100000), data(50), data(51)},
       1,
       {dat(100000), st(256), st(1024), dat(50), dat(51)},
       0,
       0,
       52},
      {"a restart heard on both networks is delivered once",
       {data(100000), data(100000), data(50), data(50), data(51), data(51)},
       1,
       {dat(100000), st(256), st(1024), dat(50), dat(51)},
       3,
       0,
       52},
      {"a heartbeat equal to the expected number does nothing",
       {data(8), heartbeat(9), data(9)},
       0,
       {dat(8), dat(9)},
       0,
       0,
       10},
      {"a heartbeat ahead within the window does nothing",
       {data(8), heartbeat(20), data(9)},
       0,
       {dat(8), dat(9)},
       0,
       0,
       10},
      {"a heartbeat far from the expected number resynchronises",
       {data(8), heartbeat(900000), data(900000)},
       0,
       {dat(8), st(256), dat(900000)},
       0,
       1,
       900001},
      {"the first packet of a source may be a heartbeat",
       {heartbeat(500), data(500), data(501)},
       0,
       {dat(500), dat(501)},
       0,
       0,
       502},
      {"numbers below 8 do not start a source", {data(3), data(8)}, 0, {dat(8)}, 0, 0, 9},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    build();
    for (const auto &d : c.arrivals) deliver(d);
    ticks(c.ticks);
    if (std::string(c.name) == "a late copy after the gap was given up is a duplicate") {
      deliver(data(9));
      EXPECT_EQ(stat(FENLDLA_ST_DUPLICATES), 1u);
    } else {
      EXPECT_EQ(stat(FENLDLA_ST_DUPLICATES), c.duplicates);
    }
    EXPECT_EQ(read(), c.want);
    EXPECT_EQ(stat(FENLDLA_ST_GIVEN_UP), c.givenUp);
    EXPECT_EQ(expected(), c.expectedAfter);
    destroyBoth();
    EXPECT_EQ(fenlCW_NativePacketPool_inUse(pool_), 0u);
  }
}

TEST_F(Sim, StaleHeartbeatIsCounted) {
  build();
  deliverData({8, 9, 10});
  deliver(heartbeat(9));
  EXPECT_EQ(stat(FENLDLA_ST_STALE_HB), 1u);
  EXPECT_EQ(stat(FENLDLA_ST_RECEIVED), 4u);
  EXPECT_EQ(stat(FENLDLA_ST_DATA_RECEIVED), 3u);
  EXPECT_EQ(stat(FENLDLA_ST_HANDED), 3u);
  EXPECT_EQ(read().size(), 3u);
}

TEST_F(Sim, EveryUserGetsEachPacketOnceAndRemovedUsersNothing) {
  build();
  fenlDLA_User *second = fenl_DLA_constructUser(rx_, nullptr);
  ASSERT_NE(second, nullptr);
  deliverData({8, 10, 9, 10, 8});
  const std::vector<Got> want = {dat(8), dat(9), dat(10)};
  EXPECT_EQ(read(user_), want);
  EXPECT_EQ(read(second), want);
  fenl_DLA_removeUser(rx_, second);
  deliverData({11});
  EXPECT_EQ(read(user_), std::vector<Got>{dat(11)});
}

TEST_F(Sim, MostUsersAreRefused) {
  cfg_.maxUsers = 2;
  build();
  fenlDLA_User *second = fenl_DLA_constructUser(rx_, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(fenl_DLA_constructUser(rx_, nullptr), nullptr);
  fenl_DLA_removeUser(rx_, second);
  EXPECT_NE(fenl_DLA_constructUser(rx_, nullptr), nullptr);
}

TEST_F(Sim, FullUserQueueLosesItsOldestForOneOverflowStatus) {
  cfg_.userInboundLimit = 2;
  build();
  deliverData({8, 9, 10});
  deliverData({11, 12});  // dropped: the overflow status is still queued
  uint32_t c[4];
  fenl_DLA_userCounters(user_, c);
  EXPECT_EQ(c[2], 3u);  // lost
  EXPECT_EQ(c[3], 2u);  // queued
  EXPECT_EQ(read(), (std::vector<Got>{dat(9), st(8)}));
  deliverData({13});
  EXPECT_EQ(read(), std::vector<Got>{dat(13)});
}

// An unread status lost off a full queue no longer holds back the next
// status of its code.
TEST_F(Sim, OverflowDroppingAStatusClearsItsMark) {
  cfg_.userInboundLimit = 2;
  build();
  deliverData({8});
  EXPECT_EQ(read(), std::vector<Got>{dat(8)});
  deliverData({10});
  ticks(1);           // [1024, 10]
  deliverData({11});  // full: the 1024 goes, [10, 8]
  int more = 0;
  void *p = fenl_DLA_takeOne(user_, &more);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(fenlCW_NativePkt_hdr(static_cast<fenlCW_NativePkt *>(p))->seqNum, 10u);
  fenlCW_NativePkt_release(static_cast<fenlCW_NativePkt *>(p));
  deliverData({13});
  ticks(1);  // a new gap: its 1024 is queued, 13 is lost to the full queue
  EXPECT_EQ(read(), (std::vector<Got>{st(8), st(1024)}));
}

TEST_F(Sim, StatusOfAMarkedCodeIsNotQueuedTwice) {
  build();
  deliverData({8, 10});
  ticks(1);  // status 1024, then 10
  deliverData({12});
  ticks(1);  // a second 1024 while the first is unread: dropped
  EXPECT_EQ(read(), (std::vector<Got>{dat(8), st(1024), dat(10), dat(12)}));
  deliverData({14});
  ticks(1);  // read emptied the queue: a new one is queued
  EXPECT_EQ(read(), (std::vector<Got>{st(1024), dat(14)}));
}

// The sender numbers from 8 and continues with 8 after 0xFFFFFFFF; the
// receiver follows it across the wrap without a gap.
TEST_F(Sim, SequenceNumbersWrapToEight) {
  build();
  EXPECT_EQ(fenl_DLA_nextSequence(tx_), 8u);
  fenl_DLA_setNextSequence(tx_, 0xFFFFFFFEu);
  send("a");
  send("b");
  send("c");
  EXPECT_EQ(fenl_DLA_nextSequence(tx_), 9u);
  ASSERT_EQ(sent_.size(), 3u);
  const uint32_t seqs[3] = {0xFFFFFFFEu, 0xFFFFFFFFu, 8u};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto &w = sent_[size_t(i)];
    ASSERT_EQ(w.size(), 16u + 6u + 1u);
    EXPECT_EQ(w[0], 83);
    EXPECT_EQ(w[1], 0);
    EXPECT_EQ(w[2], FENLDLA_PKT_DATA);
    EXPECT_EQ(w[3], 16);
    EXPECT_EQ(fenl_get32(&w[8]), seqs[i]);
    EXPECT_EQ(fenl_get16(&w[12]), 7001);  // ppPort
    EXPECT_EQ(w[14], 0);
    EXPECT_EQ(w[15], 0);
    // The packed message is on the wire untouched.
    EXPECT_EQ(fenl_get16(&w[16]), 1);
    EXPECT_EQ(fenl_get32(&w[18]), 5u);
    EXPECT_EQ(w[22], "abc"[i]);
  }
  // Both networks deliver both copies.
  for (const auto &w : sent_) {
    deliver(w);
    deliver(w);
  }
  const auto got = read();
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(got[size_t(i)].status);
    EXPECT_EQ(got[size_t(i)].seq, seqs[i]);
    EXPECT_EQ(got[size_t(i)].msg, std::string(1, "abc"[i]));
  }
  EXPECT_EQ(stat(FENLDLA_ST_DUPLICATES), 3u);
  EXPECT_EQ(expected(), 9u);
}

// Once a context has sent DATA, a heartbeat goes out every tick with the
// next number, not consuming it; a context that never sent is no source and
// sends none.
TEST_F(Sim, HeartbeatsCarryTheNextNumber) {
  build();
  fenl_DLA_tick(tx_);
  EXPECT_TRUE(sent_.empty());
  send("x");
  fenl_DLA_tick(tx_);
  fenl_DLA_tick(tx_);
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(fenl_get32(&sent_[0][8]), 8u);
  EXPECT_EQ(sent_[1].size(), 20u);
  EXPECT_EQ(sent_[1][2], FENLDLA_PKT_HEARTBEAT);
  EXPECT_EQ(fenl_get32(&sent_[1][8]), 9u);
  EXPECT_EQ(fenl_get32(&sent_[1][16]), 0u);
  EXPECT_EQ(fenl_get32(&sent_[2][8]), 9u);
  fenlCW_CtlMsg m;
  memset(&m, 0, sizeof m);
  m.command = 6;
  fenl_DLA_statControl(tx_, nullptr, &m);
  uint32_t words[64];
  memcpy(words, m.data, sizeof words);
  EXPECT_EQ(words[0], 3u);  // packets sent
  EXPECT_EQ(words[6], 1u);  // DATA packets sent
}

std::string slurp(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

size_t count(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// One heartbeat period of silence: one warning and one resynchronisation;
// the next packet sets the expected number again. After the silence limit
// the arbitrator is gone.
TEST_F(Sim, SilenceResynchronisesOnceThenForgetsTheSource) {
  cfg_.ppRetransTicks = 3;
  cfg_.maxBcGap = 4;
  char dir[] = "/tmp/dla_log_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/dla.log";
  ASSERT_NE(fenl_Log_construct(nullptr, "dla", path.c_str(), 1, FENL_LOG_ALL, 100000000u, 0),
            nullptr);
  build();
  deliverData({8, 9});
  ticks(2);
  EXPECT_EQ(read(), (std::vector<Got>{dat(8), dat(9)}));
  ticks(1);  // one period without a packet
  EXPECT_EQ(read(), std::vector<Got>{st(256)});
  deliverData({40});  // the run heard goes on: 10 to 39 were lost during the silence
  ticks(3 * 3);
  EXPECT_EQ(read(), (std::vector<Got>{st(1024), dat(40), st(256)}));
  EXPECT_EQ(fenl_DLA_arbitrators(rx_), 1u);
  ticks(2);
  EXPECT_EQ(fenl_DLA_arbitrators(rx_), 1u);
  ticks(1);  // the fourth silent period
  EXPECT_EQ(fenl_DLA_arbitrators(rx_), 0u);
  EXPECT_EQ(read(), std::vector<Got>{});
  fenl_Log_destroy(fenl_Log_global());
  const std::string log = slurp(path);
  EXPECT_EQ(count(log, "FA Resynchronizing due to lost heartbeats."), 2u);
  EXPECT_EQ(count(log, "Destroying FA due to loss of receiving packets after 12 ticks."), 1u);
  unlink(path.c_str());
  rmdir(dir);
  // A new packet makes a new arbitrator.
  deliverData({77});
  EXPECT_EQ(read(), std::vector<Got>{dat(77)});
}

namespace {
// A packet as a run of the sender that started at `start` sends it (the
// start in its header).
std::vector<uint8_t> from(std::vector<uint8_t> d, uint32_t start) {
  memcpy(&d[4], &start, 4);
  return d;
}
}  // namespace

// After a heartbeat period of silence the next packet gives the expected
// number again, unless it comes from the run of the source heard before
// (the same start in its header): ahead, within the window, the numbers
// between were sent during the silence and lost (reported); behind it is a copy from the slower
// network, or a heartbeat stamped before the last number delivered, held
// back while the faster network's copy was taken (a receive thread or the
// sender stalled between its two sends). Such a packet must not bring a
// number back that was delivered already.
TEST_F(Sim, AfterASilenceALateCopyIsNotDeliveredAgain) {
  struct Case {
    const char *name;
    std::vector<std::vector<uint8_t>> after;  // after the silence
    std::vector<Got> want;                    // read after the silence's 256
    uint32_t expectedAfter;
    std::vector<std::vector<uint8_t>> stray = {};  // before the silence
  };
  const std::vector<Case> cases = {
      {"the slower network's copy of the last number",
       {from(data(11), 5), from(data(12), 5)},
       {dat(12)},
       13},
      {"a heartbeat stamped before the last number, then its copy",
       {from(heartbeat(11), 5), from(data(11), 5), from(data(12), 5)},
       {dat(12)},
       13},
      {"an older copy", {from(data(9), 5), from(data(12), 5)}, {dat(12)}, 13},
      {"the source went on after a gap, lost during the silence",
       {from(data(40), 5)},
       {st(1024), dat(40)},
       41},
      {"a restarted source (another start) begins again below",
       {from(data(8), 6), from(data(9), 6)},
       {dat(8), dat(9)},
       10},
      {"a datagram of an earlier run (another start) before the silence",
       {from(data(11), 5), from(data(12), 5)},
       {dat(12)},
       13,
       {from(data(9), 4)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    build();
    for (uint32_t s : {8u, 9u, 10u, 11u}) deliver(from(data(s), 5));
    for (const auto &d : c.stray) deliver(d);
    ticks(int(cfg_.ppRetransTicks));  // one heartbeat period without a packet
    EXPECT_EQ(read(), (std::vector<Got>{dat(8), dat(9), dat(10), dat(11), st(256)}));
    for (const auto &d : c.after) deliver(d);
    ticks(1);
    EXPECT_EQ(read(), c.want);
    EXPECT_EQ(expected(), c.expectedAfter);
    destroyBoth();
  }
}

// A source restarted before a heartbeat period of silence begins again at
// the first number, behind the expected number of its earlier run: told by
// a later start in its header, it is resynchronised (status 256) and heard
// from its first number, as a restart far below is. A delayed datagram of
// an earlier run (an earlier start) is dropped, behind or ahead.
TEST_F(Sim, ARestartWithoutSilenceIsHeardFromItsFirstNumber) {
  build();
  for (uint32_t s : {8u, 9u, 10u, 11u}) deliver(from(data(s), 5));
  deliver(from(data(9), 4));   // an earlier run, behind
  deliver(from(data(13), 4));  // and ahead
  ticks(1);
  EXPECT_EQ(read(), (std::vector<Got>{dat(8), dat(9), dat(10), dat(11)}));
  deliver(from(heartbeat(8), 6));
  for (uint32_t s : {8u, 8u, 9u}) deliver(from(data(s), 6));
  ticks(1);
  EXPECT_EQ(read(), (std::vector<Got>{st(256), st(1024), dat(8), dat(9)}));
  EXPECT_EQ(expected(), 10u);
}

namespace {

// DATA of number seq from the run that opened at start, its message
// "r<start>s<seq>"; what a user read as text.
std::vector<uint8_t> runMsg(uint32_t seq, uint32_t start) {
  const std::string m = "r" + std::to_string(start) + "s" + std::to_string(seq);
  std::vector<uint8_t> body(6);
  fenl_put16(&body[0], uint16_t(m.size()));
  body.insert(body.end(), m.begin(), m.end());
  return from(datagram(FENLDLA_PKT_DATA, seq, &body), start);
}
std::string text(const std::vector<Got> &got) {
  std::string t;
  for (const Got &g : got) t += (g.status ? "st" + std::to_string(g.code) : g.msg) + " ";
  return t;
}

}  // namespace

// A source restarted before a period of silence whose first numbers are
// lost on both networks: the first datagram of the later run heard may be
// at or past the expected number of the run heard. It is a restart all the
// same (status 256): the numbers of the later run are not taken for the
// earlier run's, and what is queued of the earlier run is not delivered
// among them.
TEST_F(Sim, ARestartFirstHeardAtOrPastTheExpectedNumberIsARestart) {
  struct Case {
    const char *name;
    std::vector<uint32_t> later;  // numbers of the later run heard
    const char *want;
  };
  const std::vector<Case> cases = {
      {"at the expected number", {10, 11, 12}, "st256 st1024 r6s10 r6s11 r6s12 "},
      {"past it, at a number queued of the earlier run", {11, 12}, "st256 st1024 r6s11 r6s12 "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    build();
    for (uint32_t s : {8u, 9u, 12u}) deliver(runMsg(s, 5));  // 10 and 11 on their way
    EXPECT_EQ(text(read()), "r5s8 r5s9 ");
    for (uint32_t s : c.later) deliver(runMsg(s, 6));
    ticks(1);
    EXPECT_EQ(text(read()), c.want);
    destroyBoth();
  }
}

// One forged datagram in the source's name (its key) while the source is
// live, a DATA or a heartbeat of its run far ahead, or of a run opened just
// after (a restart on its word alone): the source goes on, and each of its
// messages reaches the user in order, none lost, the forged DATA at most
// itself.
TEST_F(Sim, OneForgedDatagramInTheSourcesNameLosesNothing) {
  const struct {
    const char *name;
    bool hb;
    uint32_t start, seq;
  } cases[] = {
      {"a DATA of a later run at the next number", false, 6, 12},
      {"a DATA of a later run at the first number", false, 6, 8},
      {"a DATA of a later run far ahead", false, 6, 1u << 30},
      {"a DATA of the run far ahead", false, 5, 1u << 30},
      {"a heartbeat of the run far ahead", true, 5, 1u << 30},
      {"a heartbeat of a later run", true, 6, 8},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    build();
    std::string want;
    for (uint32_t s = 8; s < 12; ++s) deliver(runMsg(s, 5));
    ticks(1);
    std::string got = text(read());
    if (c.hb)
      deliver(from(heartbeat(c.seq), c.start));
    else
      deliver(runMsg(c.seq, c.start));
    for (uint32_t s = 12; s < 30; ++s) {
      deliver(runMsg(s, 5));
      ticks(1);
      got += text(read());
    }
    for (uint32_t s = 8; s < 30; ++s) want += "r5s" + std::to_string(s) + " ";
    const std::string forged = "r" + std::to_string(c.start) + "s" + std::to_string(c.seq);
    // The source's messages: statuses say nothing lost.
    const std::string handed = handedOnly(got, c.hb ? "" : forged);
    EXPECT_EQ(handed, want);
    destroyBoth();
  }
}

// A datagram of the run a restart ended, sent before the restart and
// delayed past it and past a silence after it, is not taken for a clock
// stepped back: it would deliver its number again, or old data after new.
// So too one delayed past a heartbeat far off that began the later run.
TEST_F(Sim, ADatagramOfTheRunARestartEndedIsNotTakenAfterASilence) {
  struct Case {
    const char *name;
    uint32_t late;  // number of the earlier run's datagram after the silence
    bool hbFirst;   // the later run first heard by a heartbeat far off
    const char *want;
  };
  const std::vector<Case> cases = {
      {"a number delivered already", 100002, false, "r6s9 "},
      {"a number not heard before the restart", 100004, false, "r6s9 "},
      {"a number delivered already, the later run begun by a heartbeat", 100002, true, "r6s9 "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    build();
    for (uint32_t s : {100000u, 100001u, 100002u, 100003u}) deliver(runMsg(s, 5));
    if (c.hbFirst) {
      auto hb = heartbeat(8);
      const uint32_t six = 6;
      memcpy(&hb[4], &six, 4);
      deliver(hb);
    }
    deliver(runMsg(8, 6));
    auto next = heartbeat(9);  // the restarted source's heartbeat confirms its run
    const uint32_t six = 6;
    memcpy(&next[4], &six, 4);
    deliver(next);
    ticks(1);
    read();
    ticks(int(cfg_.ppRetransTicks));  // one heartbeat period without a packet
    EXPECT_EQ(text(read()), "st256 ");
    deliver(runMsg(c.late, 5));
    deliver(runMsg(9, 6));
    ticks(1);
    EXPECT_EQ(text(read()), c.want);
    destroyBoth();
  }
}

// A heartbeat of another sender on the port (a later start) far below the
// source's numbers resynchronises the numbers only: the source stays the
// run heard, its next packet is queued and delivered after the tick with a
// gap status, not dropped as a datagram of an earlier run.
TEST_F(Sim, AHeartbeatOfAnotherSenderDoesNotSilenceTheSource) {
  build();
  deliver(from(data(100000), 5));
  deliver(from(heartbeat(8), 6));
  deliver(from(data(100001), 5));
  ticks(1);
  EXPECT_EQ(read(), (std::vector<Got>{dat(100000), st(256), st(1024), dat(100001)}));
}

// A seeded schedule of one source on two networks: copies lost, delayed,
// doubled; heartbeats; pauses longer than a heartbeat period; restarts
// (a later start, after a pause or without one) also near the wrap; in some
// schedules a stray sender on the port (a start well after the source's)
// now and then sends a datagram at a number near the source's or anywhere.
// Each message (run, number) of the source reaches the user at most once, a
// run's numbers in order, no run after a later one, and any gap (also a
// restart's first numbers missing) after a status in the same read or
// before. DLA_RANDOM_SEEDS sets the number of seeds.
TEST_F(Sim, RandomSchedulesDeliverOnceInOrderOrReport) {
  cfg_.arbWindow = 3;  // 30 numbers
  cfg_.ppRetransTicks = 4;
  const auto runData = [](uint32_t seq, uint32_t start, int run) {
    const std::string m = "r" + std::to_string(run) + "s" + std::to_string(seq);
    std::vector<uint8_t> body(6);
    fenl_put16(&body[0], uint16_t(m.size()));
    body.insert(body.end(), m.begin(), m.end());
    return from(datagram(FENLDLA_PKT_DATA, seq, &body), start);
  };
  const char *seedsEnv = getenv("DLA_RANDOM_SEEDS");
  const int seeds = seedsEnv ? atoi(seedsEnv) : 300;
  for (int seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    build();
    std::vector<std::pair<int, std::vector<uint8_t>>> inFlight;  // arrival tick, datagram
    int run = 0, quiet = 0, lastRun = -1;
    uint32_t start = 100, next = rng() % 4 == 0 ? 0xFFFFFFF0u : 8, lastSeq = 0;
    bool reported = true;
    const bool stray = seed % 4 == 0;
    std::vector<std::string> seen;
    // At tick 300 the source closes: its heartbeats naming the number after
    // its last DATA, three ticks apart (as a close sends them), and nothing
    // more. A reader handed a message of the last run gets the rest of it,
    // or a missed-messages status after the last one it was handed.
    bool missedAfterLast = false;
    const auto send = [&](const std::vector<uint8_t> &d, int now) {
      for (int net = 0; net < 2; ++net) {
        const int x = int(rng() % 100);
        if (x < 15) continue;
        const int at = now + (x < 70 ? 0 : x < 90 ? int(rng() % 3) : int(rng() % 8));
        inFlight.push_back({at, d});
        if (x % 17 == 0) inFlight.push_back({at + 1, d});
      }
    };
    for (int now = 0; now < 320 && !HasFailure(); ++now) {
      const int r = int(rng() % 100);
      if (now >= 300) {
        if (now < 307 && (now - 300) % 3 == 0) {
          auto d = heartbeat(next);
          memcpy(&d[4], &start, 4);
          send(d, now);
        }
      } else if (quiet > 0) {
        --quiet;
      } else if (r < 4) {
        quiet = 4 + int(rng() % 6);
      } else if (r < 6) {
        ++run;
        start += 1 + rng() % 3;
        next = 8;
        quiet = rng() % 3 == 0 ? 0 : 5 + int(rng() % 4);
      } else if (stray && r < 8) {
        const uint32_t n = rng() % 2 ? next - 20 + rng() % 40 : uint32_t(rng());
        auto d = runData(n < 8 ? 8 : n, start + 50, 0);
        d[16 + 6] = 'f';
        inFlight.push_back({now + int(rng() % 3), d});
      } else {
        for (int k = int(rng() % 3); k >= 0; --k) {
          const bool hb = rng() % 4 == 0;
          auto d = hb ? heartbeat(next) : runData(next, start, run);
          if (hb) memcpy(&d[4], &start, 4);
          if (!hb) next = next == 0xFFFFFFFFu ? 8 : next + 1;
          send(d, now);
        }
      }
      std::stable_sort(inFlight.begin(), inFlight.end(),
                       [](const auto &a, const auto &b) { return a.first < b.first; });
      while (!inFlight.empty() && inFlight.front().first <= now) {
        deliver(inFlight.front().second);
        inFlight.erase(inFlight.begin());
      }
      ticks(1);
      // One status stands for every gap of the read it comes in; one after
      // the read's last message stands for the next gap too.
      bool delivered = false, statusAfterLast = false;
      for (const Got &g : read()) {
        if (g.status) {
          reported = statusAfterLast = true;
          missedAfterLast = missedAfterLast || g.code == 1024;
          continue;
        }
        if (g.msg[0] == 'f') continue;  // the stray sender's
        int gr = -1;
        unsigned long gs = 0;
        ASSERT_EQ(sscanf(g.msg.c_str(), "r%ds%lu", &gr, &gs), 2);
        const uint32_t s = uint32_t(gs);
        ASSERT_EQ(std::count(seen.begin(), seen.end(), g.msg), 0) << "twice: " << g.msg;
        seen.push_back(g.msg);
        ASSERT_GE(gr, lastRun) << "an earlier run after a later: " << g.msg;
        if (gr == lastRun) ASSERT_LT(s - lastSeq - 1, 0x80000000u) << "out of order: " << g.msg;
        const bool follows =
            gr == lastRun ? s == (lastSeq == 0xFFFFFFFFu ? 8u : lastSeq + 1) : s == 8;
        ASSERT_TRUE(follows || reported || lastRun < 0)
            << "a gap without a status before " << g.msg;
        lastRun = gr;
        lastSeq = s;
        delivered = true;
        statusAfterLast = missedAfterLast = false;
      }
      if (delivered) reported = statusAfterLast;
    }
    const uint32_t lastSent = next == 8 ? 0xFFFFFFFFu : next - 1;
    if (!HasFailure() && lastRun == run && lastSeq != lastSent)
      EXPECT_TRUE(missedAfterLast) << "the close's tail after r" << run << "s" << lastSeq
                                   << " (sent up to " << lastSent << ") unreported";
    destroyBoth();
    if (HasFailure()) break;
  }
}

TEST_F(Sim, ZeroHeartbeatPeriodIsRefused) {
  cfg_.ppRetransTicks = 0;
  EXPECT_EQ(fenl_DLA_construct(pool_, &cfg_, &cfg2_, fenlCW_NativePkt_engineOps()), nullptr);
  cfg_.ppRetransTicks = 1;
  fenlDLA_Engine *e = fenl_DLA_construct(pool_, &cfg_, &cfg2_, fenlCW_NativePkt_engineOps());
  EXPECT_NE(e, nullptr);
  fenl_DLA_destroy(e);
  EXPECT_EQ(fenl_DLA_construct(nullptr, &cfg_, &cfg2_, fenlCW_NativePkt_engineOps()), nullptr);
  EXPECT_EQ(fenl_DLA_construct(pool_, nullptr, &cfg2_, fenlCW_NativePkt_engineOps()), nullptr);
}

// At most one window of early packets per arbitrator; those beyond it are
// counted as duplicates and never queued.
TEST_F(Sim, EarlyPacketsAreHeldToOneWindow) {
  cfg_.arbWindow = 2;  // 20 numbers
  build();
  deliverData({8});
  for (uint32_t s = 10; s < 10 + 30; ++s) deliver(data(s));
  uint32_t e = 0, q = 0;
  ASSERT_EQ(fenl_DLA_arbitratorState(rx_, kKey, &e, &q), 1);
  EXPECT_EQ(q, 20u);
  EXPECT_EQ(stat(FENLDLA_ST_DUPLICATES), 10u);
  EXPECT_EQ(fenl_DLA_queuedNodes(rx_), 20u);
  ticks(1);
  const auto got = read();
  ASSERT_EQ(got.size(), 1u + 1u + 20u);
  EXPECT_EQ(got[1], st(1024));
  EXPECT_EQ(got.back(), dat(29));
  EXPECT_EQ(fenl_DLA_queuedNodes(rx_), 0u);
}

// A flood of random numbers and types: memory stays bounded (no queue node
// beyond those made at construction plus one window) and the real stream
// resumes after its resynchronisation status.
TEST_F(Sim, RandomFloodStaysBoundedAndTheStreamResumes) {
  cfg_.arbWindow = 100;  // 1000 numbers
  cfg_.userInboundLimit = 64;
  build();
  std::mt19937 rng(81);
  deliverData({8, 9});
  EXPECT_EQ(read().size(), 2u);
  for (int i = 0; i < 50000; ++i) {
    const uint32_t seq = rng();
    deliver(datagram(uint8_t(rng() % 4 == 0 ? FENLDLA_PKT_HEARTBEAT : FENLDLA_PKT_DATA), seq));
    EXPECT_LE(fenl_DLA_queuedNodes(rx_), 1000u);
    if (i % 1000 == 0) ticks(1);
  }
  EXPECT_EQ(fenl_DLA_freeNodes(rx_) + fenl_DLA_queuedNodes(rx_), uint32_t(FENLDLA_FREE_NODES));
  uint32_t c[4];
  fenl_DLA_userCounters(user_, c);
  EXPECT_LE(c[3], 64u);
  ticks(1);
  read();
  // The real source: its heartbeat then its data.
  deliver(heartbeat(10));
  deliverData({10, 11, 12});
  const auto got = read();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[got.size() - 3], dat(10));
  EXPECT_EQ(got.back(), dat(12));
  EXPECT_EQ(fenlCW_NativePacketPool_inUse(pool_), 0u);
}

// Sources are told apart by key only.
TEST_F(Sim, KeysHaveTheirOwnArbitrators) {
  build();
  deliver(data(8), 1);
  deliver(data(500), 2);
  deliver(data(9), 1);
  deliver(data(501), 2);
  EXPECT_EQ(fenl_DLA_arbitrators(rx_), 2u);
  EXPECT_EQ(read(), (std::vector<Got>{dat(8), dat(500), dat(9), dat(501)}));
}

TEST_F(Sim, BadTypesAndShortDatagramsAreDropped) {
  build();
  deliverData({8});
  deliver(datagram(7, 9));  // unknown type
  auto bad = data(9);
  deliver(std::vector<uint8_t>(bad.begin(), bad.begin() + 15));  // short
  bad[3] = 20;                                                   // header length
  deliver(bad);
  deliverData({9});
  EXPECT_EQ(read(), (std::vector<Got>{dat(8), dat(9)}));
}

// Bodies are walked within their bounds: a first entry longer than the body
// leaves no message; later entries are read with nextMessage.
TEST_F(Sim, PackedEntriesAreWalkedWithinTheBody) {
  build();
  std::vector<uint8_t> body;
  auto add = [&](const std::string &m, int lie = -1) {
    uint8_t p[6];
    fenl_put16(p, uint16_t(lie >= 0 ? lie : int(m.size())));
    fenl_put32(p + 2, 1);
    body.insert(body.end(), p, p + 6);
    body.insert(body.end(), m.begin(), m.end());
  };
  add("one");
  add("two");
  add("three", 200);
  deliver(datagram(FENLDLA_PKT_DATA, 8, &body));
  std::vector<uint8_t> lying;
  std::swap(body, lying);
  add("x", 60000);
  deliver(datagram(FENLDLA_PKT_DATA, 9, &body));
  void *p[2];
  ASSERT_EQ(fenl_DLA_read(rx_, user_, p, 2), 2u);
  auto *a = static_cast<fenlCW_NativePkt *>(p[0]);
  ASSERT_EQ(a->count, 1);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(a->curMsg), a->curMsgLen), "one");
  ASSERT_EQ(fenlCW_NativePkt_nextMessage(nullptr, nullptr, a), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(a->curMsg), a->curMsgLen), "two");
  EXPECT_EQ(fenlCW_NativePkt_nextMessage(nullptr, nullptr, a), 0);
  auto *b = static_cast<fenlCW_NativePkt *>(p[1]);
  EXPECT_EQ(b->count, 0);
  fenlCW_NativePkt_release(a);
  fenlCW_NativePkt_release(b);
}

int g_calls = 0;
int stopCalls(void *arg) {
  ++g_calls;
  return *static_cast<int *>(arg);
}

// The callback is called once until the reader empties the queue when it
// returns 0, and on every put when it returns 1.
TEST_F(Sim, CallbackFollowsTheNotifyFlag) {
  build();
  int answer = 0;
  fenl_DLA_setUserCallback(user_, stopCalls, &answer);
  g_calls = 0;
  deliverData({8, 9, 10});
  EXPECT_EQ(g_calls, 1);
  read();
  deliverData({11});
  EXPECT_EQ(g_calls, 2);
  read();
  answer = 1;
  deliverData({12, 13});
  EXPECT_EQ(g_calls, 4);
  read();
}

TEST_F(Sim, ControlCommands) {
  build();
  deliverData({8, 8, 10});
  fenlCW_CtlMsg m;
  memset(&m, 0, sizeof m);
  m.command = 6;
  m.status = 9;
  fenl_DLA_statControl(rx_, user_, &m);
  EXPECT_EQ(m.status, 0u);
  uint32_t words[64];
  memcpy(words, m.data, sizeof words);
  EXPECT_EQ(words[FENLDLA_ST_RECEIVED], 3u);
  EXPECT_EQ(words[FENLDLA_ST_DATA_RECEIVED], 3u);
  EXPECT_EQ(words[FENLDLA_ST_DUPLICATES], 1u);
  EXPECT_EQ(words[FENLDLA_ST_HANDED], 1u);
  EXPECT_EQ(words[FENLDLA_ST_QUEUE], 1u);
  EXPECT_EQ(words[0], 0u);
  // 7 clears the arbitrators' words too.
  memset(&m, 0, sizeof m);
  m.command = 7;
  fenl_DLA_statControl(rx_, user_, &m);
  EXPECT_EQ(m.status, 0u);
  EXPECT_EQ(stat(FENLDLA_ST_RECEIVED), 0u);
  memset(&m, 0, sizeof m);
  m.command = 6;
  fenl_DLA_statControl(rx_, user_, &m);
  memcpy(words, m.data, sizeof words);
  EXPECT_EQ(words[FENLDLA_ST_RECEIVED], 0u);
  EXPECT_EQ(words[FENLDLA_ST_QUEUE], 1u);
  // These change nothing.
  for (uint32_t cmd : {5u, 12u, 16u, 19u, 21u, 17u}) {
    SCOPED_TRACE(cmd);
    memset(&m, 0xA5, sizeof m);
    m.command = cmd;
    fenlCW_CtlMsg before = m;
    before.status = 0;
    fenl_DLA_statControl(rx_, user_, &m);
    EXPECT_EQ(memcmp(&m, &before, sizeof m), 0);
  }
  for (uint32_t cmd : {0u, 4u, 8u, 13u, 99u}) {
    memset(&m, 0, sizeof m);
    m.command = cmd;
    fenl_DLA_statControl(rx_, user_, &m);
    EXPECT_EQ(m.status, 1u) << cmd;
  }
  fenl_DLA_statControl(rx_, user_, nullptr);
  ticks(1);
  read();
}

}  // namespace

namespace {

// Command 17 writes every user to the log at debug level.
TEST_F(Sim, DumpOfUsers) {
  char dir[] = "/tmp/dla_dump_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/dla.log";
  ASSERT_NE(fenl_Log_construct(nullptr, "dla", path.c_str(), 1, FENL_LOG_ALL, 100000000u, 0),
            nullptr);
  build();
  fenlDLA_User *second = fenl_DLA_constructUser(rx_, nullptr);
  deliverData({8, 9});
  fenlCW_CtlMsg m;
  memset(&m, 0, sizeof m);
  m.command = 17;
  fenl_DLA_statControl(rx_, user_, &m);
  EXPECT_EQ(m.status, 0u);
  read(user_);
  read(second);
  fenl_DLA_removeUser(rx_, second);
  fenl_DLA_removeUser(rx_, user_);
  user_ = nullptr;
  EXPECT_EQ(fenlDLA_user_dumpInfo(rx_), 0);
  fenl_Log_destroy(fenl_Log_global());
  const std::string log = slurp(path);
  EXPECT_EQ(count(log, "Total users for this engine: 2.\n"), 1u) << log;
  EXPECT_EQ(count(log,
                  "User Info: user 1 of 2.\n\t\t\t\tIs newMsgQueued for this user?\t\t\t: "
                  "yes\n\t\t\t\tNum messages on inboundQ\t\t\t\t: 2\n\t\t\t\tNum received DATA "
                  "msgs\t\t\t\t\t: 2\n\t\t\t\tNum received STATUS msgs\t\t\t\t: 0\n\t\t\t\tNum "
                  "lost msgs due to inboundQ overflow\t: 0\n"),
            1u)
      << log;
  EXPECT_EQ(count(log, "User Info: user 2 of 2.\n"), 1u);
  EXPECT_EQ(count(log, "No active users for this engine.\n"), 1u);
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace

// The source's process stopped for a heartbeat period or two (less than the
// silence that forgets it), one forged DATA of a later run in its name
// meanwhile: once the source goes on, every message it sends from then on
// reaches the user, in order.
TEST_F(Sim, OneForgedDatagramWhileTheSourceIsStoppedLosesNothingAfter) {
  const struct {
    const char *name;
    uint32_t start, seq;
    int periods;
  } cases[] = {
      {"a later run at its first number, one period", 6, 8, 1},
      {"a later run at its first number, two periods", 6, 8, 2},
      {"a later run at the next number, one period", 6, 12, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    build();
    for (uint32_t s = 8; s < 12; ++s) deliver(runMsg(s, 5));
    ticks(1);
    std::string got = text(read());
    ticks(int(cfg_.ppRetransTicks) * c.periods + 1);
    got += text(read());
    deliver(runMsg(c.seq, c.start));
    ticks(1);
    got += text(read());
    for (uint32_t s = 12; s < 30; ++s) {
      deliver(runMsg(s, 5));
      ticks(1);
      got += text(read());
    }
    std::string want, handed;
    for (uint32_t s = 8; s < 30; ++s) want += "r5s" + std::to_string(s) + " ";
    const std::string forged = "r" + std::to_string(c.start) + "s" + std::to_string(c.seq);
    handed = handedOnly(got, forged);
    EXPECT_EQ(handed, want) << "all: " << got;
    destroyBoth();
  }
}

// A DATA forged of the source's next run (its start is easily guessed)
// while the source is live, then the source's real restart on that start:
// every message of the restarted run reaches the user in order, none lost;
// the forged number is not taken for where the run stands.
TEST_F(Sim, AForgedDatagramOfTheSourcesNextRunLosesNothingOfItsRealRestart) {
  const struct {
    const char *name;
    uint32_t seq;
  } cases[] = {
      {"far ahead", 1u << 30},
      {"within the window", 20},
      {"just ahead of the first", 10},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    build();
    for (uint32_t s = 8; s < 12; ++s) deliver(runMsg(s, 5));
    ticks(1);
    std::string got = text(read());
    deliver(runMsg(c.seq, 6));
    ticks(1);
    got += text(read());
    for (uint32_t s = 8; s < 30; ++s) {
      deliver(runMsg(s, 6));
      ticks(1);
      got += text(read());
    }
    ticks(int(cfg_.ppRetransTicks) * 2);
    got += text(read());
    std::string want, handed;
    for (uint32_t s = 8; s < 12; ++s) want += "r5s" + std::to_string(s) + " ";
    for (uint32_t s = 8; s < 30; ++s) want += "r6s" + std::to_string(s) + " ";
    handed = handedOnly(got);
    EXPECT_EQ(handed, want) << "all: " << got;
    destroyBoth();
  }
}

// One heartbeat forged in a live source's name, of its run (its start is
// easily guessed), naming a number a little ahead of where it stands,
// while the source is idle: the source's next messages are not given up.
// Also the forged heartbeat arriving while a packet is queued past a gap
// (the gap filled by the other network's copy a tick later), and near the
// wrap of the numbers; sent once, or twice (as a source's heartbeat goes
// out on both networks).
TEST_F(Sim, OneHeartbeatForgedAheadOfAnIdleSourceLosesNothing) {
  const struct {
    const char *name;
    uint32_t first;   // the source's first number
    uint32_t ahead;   // the forged heartbeat's number past the next one
    bool queuedPast;  // a packet queued past a gap when the heartbeat comes
  } cases[] = {
      {"a little ahead", 8, 8, false},
      {"one ahead", 8, 1, false},
      {"a little ahead, a packet queued past a gap", 8, 8, true},
      {"a little ahead, across the wrap", 0xFFFFFFFCu, 8, false},
  };
  for (const auto &c : cases)
    for (const int copies : {1, 2}) {
      SCOPED_TRACE(testing::Message() << c.name << ", sent " << copies << " times");
      build();
      // Numbers below 8 are not the stream's: past the wrap they go on at 8.
      const auto num = [&](uint32_t k) {
        const uint32_t n = c.first + k;
        return n < c.first ? n + 8 : n;
      };
      std::string want, got;
      uint32_t k = 0;
      for (; k < 4; ++k) deliver(runMsg(num(k), 5));
      if (c.queuedPast) {
        deliver(runMsg(num(k + 1), 5));  // num(k) lost on this network so far
      }
      for (int i = 0; i < copies; ++i) deliver(from(heartbeat(num(k) + c.ahead), 5));
      if (c.queuedPast) {
        deliver(runMsg(num(k), 5));  // the other network's copy
        k += 2;
      }
      // The source idle a while, its own heartbeat each tick naming its next
      // number.
      for (int t = 0; t < 20; ++t) {
        ticks(1);
        got += text(read());
        deliver(from(heartbeat(num(k)), 5));
      }
      for (uint32_t end = k + 16; k < end; ++k) {
        deliver(runMsg(num(k), 5));
        ticks(1);
        got += text(read());
      }
      ticks(4);
      got += text(read());
      for (uint32_t j = 0; j < k; ++j) want += "r5s" + std::to_string(num(j)) + " ";
      const std::string handed = handedOnly(got);  // the source's messages
      EXPECT_EQ(handed, want) << "all: " << got;
      destroyBoth();
    }
}

// A source's last messages lost on both networks, or queued out of order,
// around its close (its heartbeats naming the number after its last DATA,
// three ticks apart, both networks' copies) or while it goes on sending; a
// heartbeat it sent before its last DATA (naming the number the reader
// expects) may come late, behind newer ones. Steps: "dN" DATA N, "hN" a
// heartbeat naming N, "T" a tick. Every message is handed once, in order, a
// gap only behind a missed-messages status (a resynchronisation is none),
// and a reader not handed the source's last message gets a missed-messages
// status after the last one it was handed.
TEST_F(Sim, TheLastMessagesOfAClosingOrBusySourceAreHandedOrReported) {
  const struct {
    const char *name;
    const char *steps;
    uint32_t last;  // the source's last number
  } cases[] = {
      {"the close's heartbeats, then one sent before its last DATA",
       "d8 d9 T h10 h10 T [10 11 lost] h12 h12 h10 T T T h12 h12 h10 T T T h12 h12 h10", 11},
      {"the close's first heartbeats lost, then one sent before its last DATA",
       "d8 d9 T h10 h10 T [10 11 lost] h12 h12 h10", 11},
      {"the close's heartbeats, the other network lagging",
       "d8 d9 T h10 h10 T [10 11 lost] h12 h10 T h10 T h10 T h12 h10 T h10 T h10 T h12 h10 T h10 "
       "T h12 T T T h12 T T T h12",
       11},
      {"the close's heartbeats, the other network lagging, its last two of them lost",
       "d8 d9 T h10 h10 T [10 11 lost] h12 h10 T h10 T h10 T h12 h10 T h10 T h10 T h12 h10 T h10 "
       "T h12",
       11},
      {"its last DATA queued out of order as the close's heartbeats come",
       "d8 d9 T h10 h10 T [10 lost] d11 h12 h12 T T T h12 h12 T T T h12 h12", 11},
      {"a double loss while it goes on sending",
       "d8 d9 T h10 h10 T [10 11 lost] d12 h13 d12 h13 h10 T d13 h14 d13 h14 T h14 h14", 13},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    build();
    std::string got;
    std::istringstream steps(c.steps);
    bool comment = false;
    for (std::string s; steps >> s;) {
      if (s[0] == '[') comment = true;
      if (comment) {
        comment = s.back() != ']';
        continue;
      }
      if (s == "T") {
        ticks(1);
        got += text(read());
      } else {
        const uint32_t n = uint32_t(std::stoul(s.substr(1)));
        deliver(from(s[0] == 'd' ? data(n) : heartbeat(n), 5));
      }
    }
    for (int t = 0; t < 30; ++t) {
      ticks(1);
      got += text(read());
    }
    // The judge: m<N> messages in order, a gap only behind a 1024.
    int64_t prev = 7;
    bool reported = false;
    std::istringstream words(got);
    for (std::string w; words >> w;) {
      if (w == "st1024") reported = true;
      if (w[0] != 'm') continue;
      const int64_t n = std::stoll(w.substr(1));
      EXPECT_GT(n, prev) << "twice or out of order; all: " << got;
      if (n > prev + 1) EXPECT_TRUE(reported) << "a gap before " << n << " unreported; all: " << got;
      prev = n;
      reported = false;
    }
    if (prev != int64_t(c.last))
      EXPECT_TRUE(reported) << "the last ones after " << prev << " unreported; all: " << got;
    destroyBoth();
  }
}
