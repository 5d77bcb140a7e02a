// The transport's promise under chosen losses: a writer and two readers in
// the simulation, a table of which datagrams are dropped at which engine
// (first DATA, broadcast and point-to-point, the readers' first DATA back,
// NULLs, heartbeats, retransmissions, the first packets after the writer
// restarted), some with a reader's clock held past the heartbeat time-out
// or a reader restarted, each run over several seeds of light random loss.
// For every reader and every stream it hears: each message delivered in
// order and once, or a loss reported before the next delivered one; never
// a message of the writer's old run delivered after its new run began; no
// live peer timed out (but the one whose clock was held).
//
// FENL_SCHEDULE_SEEDS sets the seeds per case (default 6).
#include <ctype.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fenl_sim.h"

using namespace fenl_sim;

namespace {

int seedsPerCase() {
  if (const char *v = getenv("FENL_SCHEDULE_SEEDS")) return atoi(v);
  return 6;
}

// Every tick a full tick, every status offered at once.
void options(FenlConfig &c, FenlConfig2 &d) {
  Sim::defaults(c, d);
  d.useClockPeriod = 0;
  d.statusMask = 0x3F;
  d.statusHoldoff = 0;
}

// A message id: the sending engine, the run (restarts so far), whether it
// went point-to-point, and its number in that stream.
constexpr uint32_t kPP = 1u << 20;
uint32_t msgId(int from, int run, bool pp, uint32_t serial) {
  return uint32_t(from) << 24 | uint32_t(run) << 21 | (pp ? kPP : 0) | serial;
}
int idFrom(uint32_t id) { return int(id >> 24); }
int idRun(uint32_t id) { return int(id >> 21 & 7); }
bool idPP(uint32_t id) { return (id & kPP) != 0; }
uint32_t idSerial(uint32_t id) { return id & (kPP - 1); }

// Drops copies first .. first + copies - 1 of the datagrams of one leg that
// match: type, broadcast or point-to-point DATA, sequence number (-1: any;
// kMarked: the packet the run marks) and the sender's run.
struct Drop {
  int from, to;
  uint8_t type;
  int64_t seq;
  int first, copies;
  bool pp = false;
  int run = 0;
  int toRun = 0;  // the receiver's run (restarts so far)
};

struct Case {
  const char *name;
  std::vector<Drop> drops;
  bool restart = false;
  // In the idle spell: R1's clock held for 7 s (past the writer's time-out
  // of it), or R1 restarted.
  bool holdReader = false;
  bool restartReader = false;
  // The writer restarted right after its first burst (while R1 waits).
  bool restartEarly = false;
  // The writer's numbers start so that its broadcast number is 0xFFFFFFFF
  // after its first burst: the streams it starts then begin at the wrap.
  bool nearWrap = false;
};

enum { R1 = 0, R2 = 1, W = 2 };
constexpr int kAll = 1000;
constexpr int64_t kMarked = -2;  // the last packet of the writer's first burst
constexpr int64_t kFirstMsg = -3;  // the packets of the first message that matches

const Case kCases[] = {
    {"writer's first DATA at one reader", {{W, R1, FENL_PKT_DATA, 0, 0, 1}}},
    {"writer's first two DATA at one reader",
     {{W, R1, FENL_PKT_DATA, 0, 0, 1}, {W, R1, FENL_PKT_DATA, 1, 0, 1}}},
    {"writer's first DATA and every resend of it",
     {{W, R1, FENL_PKT_DATA, 0, 0, kAll}}},
    {"the first DATA each way (a join and its answer)",
     {{W, R1, FENL_PKT_DATA, 0, 0, 1}, {R1, W, FENL_PKT_DATA, 0, 0, 1}}},
    {"writer's first point-to-point DATA at both readers",
     {{W, R1, FENL_PKT_DATA, 0, 0, 1, true}, {W, R2, FENL_PKT_DATA, 0, 0, 1, true}}},
    {"writer's first point-to-point DATA and its first resend",
     {{W, R1, FENL_PKT_DATA, 0, 0, 2, true}}},
    {"every NULL, and the last DATA of a burst",
     {{W, R1, FENL_PKT_NULL, -1, 0, kAll}, {W, R1, FENL_PKT_DATA, kMarked, 0, 1}}},
    {"a DATA and its first two resends", {{W, R2, FENL_PKT_DATA, 30, 0, 3}}},
    {"one heartbeat, and two in a row",
     {{W, R1, FENL_PKT_HEARTBEAT, -1, 0, 1}, {W, R2, FENL_PKT_HEARTBEAT, -1, 1, 2},
      {R1, W, FENL_PKT_HEARTBEAT, -1, 2, 2}}},
    {"writer restarted while a reader waits for a resend",
     {{W, R1, FENL_PKT_DATA, kMarked, 0, kAll}},
     true},
    {"writer restarted, its first packets after it dropped",
     {{W, R1, FENL_PKT_DATA, 0, 0, 1, false, 1}, {W, R2, FENL_PKT_DATA, 0, 0, 2, false, 1},
      {W, R1, FENL_PKT_DATA, 0, 0, 1, true, 1}},
     true},
    // The writer times R1 out while R1 lives and makes its node again; R1
    // still expects the next point-to-point numbers.
    {"reader's clock held past its time-out", {}, false, true},
    // R1's new run hears the writer first from DATA that are lost (no
    // heartbeat of it reaches R1 first).
    {"reader restarted, the first copy of each DATA to it lost",
     {{W, R1, FENL_PKT_DATA, -1, 0, 1, false, 0, 1}, {W, R1, FENL_PKT_DATA, -1, 0, 1, true, 0, 1},
      {W, R1, FENL_PKT_HEARTBEAT, -1, 0, 1, false, 0, 1}},
     false, false, true},
    // R1 never gets the first point-to-point message: it waits for it in
    // vain, or the writer restarts while it waits.
    {"writer's first point-to-point DATA and every resend of it",
     {{W, R1, FENL_PKT_DATA, 0, 0, kAll, true}}},
    {"writer restarted while a reader waits for its first point-to-point DATA",
     {{W, R1, FENL_PKT_DATA, 0, 0, kAll, true}}, false, false, false, true},
    // The writer starts its stream to R1's new run at its broadcast number,
    // 0xFFFFFFFF; the NULL that names it and the first message of it are
    // lost, and the next message may begin at 0.
    {"reader restarted at the wrap, the NULL and first point-to-point message to it lost",
     {{W, R1, FENL_PKT_NULL, -1, 0, kAll, false, 0, 1},
      {W, R1, FENL_PKT_DATA, kFirstMsg, 0, kAll, true, 0, 1}},
     false, false, true, false, true},
};

// One reader's view of one stream (a sender's broadcast or point-to-point
// messages) while walking its trace.
struct Stream {
  int run = 0;
  int64_t prev = -1;
  bool reported = false;  // a loss status since the previous delivered message
  bool rebooted = false;  // a REBOOT since the previous delivered message
  uint32_t delivered = 0;
};

class Schedule : public ::testing::TestWithParam<size_t> {};

TEST_P(Schedule, EveryMessageInOrderOrItsLossReported) {
  const Case &tc = kCases[GetParam()];
  for (int seed = 1; seed <= seedsPerCase(); ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Sim sim(0x5C4ED000u + uint64_t(seed) * 131 + GetParam());
    FenlConfig c;
    FenlConfig2 d;
    options(c, d);
    ASSERT_EQ(sim.add(c, d), R1);
    ASSERT_EQ(sim.add(c, d), R2);
    for (SimEngine *e : {&sim.se(R1), &sim.se(R2)}) e->capture = false;

    std::map<std::pair<size_t, std::string>, int> seen;  // copies met per rule and packet
    std::optional<uint32_t> marked;
    std::map<size_t, uint32_t> firstMsg;  // rule -> msgNum of the first message it met
    double background = 0;
    std::mt19937 bgRng{uint32_t(seed)};
    sim.dropIf = [&](int from, int to, const std::vector<uint8_t> &bytes) {
      const Wire w = parse(bytes);
      const bool data = w.type == FENL_PKT_DATA;
      for (size_t i = 0; i < tc.drops.size(); ++i) {
        const Drop &r = tc.drops[i];
        if (r.from != from || r.to != to || r.type != w.type) continue;
        if (r.seq == kMarked ? !marked || *marked != w.seq
                             : r.seq >= 0 && uint32_t(r.seq) != w.seq)
          continue;
        if (data && r.pp == ((w.flags & FENL_FLAG_BC) != 0)) continue;
        if (r.run != sim.se(from).restarts || r.toRun != sim.se(to).restarts) continue;
        if (r.seq == kFirstMsg && firstMsg.emplace(i, w.msgNum).first->second != w.msgNum)
          continue;
        const int n = seen[{i, std::to_string(w.seq) + "/" + std::to_string(w.type)}]++;
        if (n >= r.first && n < r.first + r.copies) return true;
      }
      // Light random loss of what is repaired or repeated; NULLs and
      // heartbeats only by the table, which chooses what the peers can
      // still tell.
      if (background > 0 && w.type != FENL_PKT_NULL && w.type != FENL_PKT_HEARTBEAT)
        return std::uniform_real_distribution<double>(0, 1)(bgRng) < background;
      return false;
    };

    // The writer starts after the readers; each reader answers with a
    // message of its own once it heard the writer.
    ASSERT_EQ(sim.add(c, d), W);
    sim.se(W).capture = false;
    std::mt19937 sizes{uint32_t(seed) * 7 + 1};
    if (tc.nearWrap) {
      std::mt19937 probe = sizes;  // the packets of the first burst's broadcast messages
      uint32_t burst = 0;
      for (int i = 0; i < 40; ++i) burst += 1 + probe() % 3;
      ASSERT_TRUE(sim.startNumbersAt(W, 0xFFFFFFFFu - burst));
    }
    sim.run(300);
    std::map<std::pair<int, bool>, uint32_t> next;  // (sender, pp) -> next serial
    // A broadcast message; mark: its last packet is the marked one.
    auto bc = [&](int from, bool mark = false) {
      const uint32_t s = next[{from, false}]++;
      const int pkts = 1 + int(sizes() % 3);
      if (mark) marked = sim.e(from)->node->bcNode->nextSeq + uint32_t(pkts) - 1;
      ASSERT_TRUE(sim.sendMsg(from, msgId(from, sim.se(from).restarts, false, s), pkts, 200));
    };
    auto pp = [&](int to) {
      // Each reader's point-to-point stream counts on its own.
      const uint32_t s = next[{W * 8 + to, true}]++;
      ASSERT_TRUE(sim.sendMsg(W, msgId(W, sim.se(W).restarts, true, s), 1 + int(sizes() % 2),
                              200, to));
    };
    for (int i = 0; i < 40; ++i) {
      bc(W, i == 39 && !tc.restart);
      if (i % 10 == 9) sim.run(20);
    }
    for (int i = 0; i < 5; ++i) pp(R1), pp(R2);
    sim.run(200);
    // Where each reader's streams of the writer start after it restarted.
    std::map<std::pair<int, bool>, int64_t> startsAt;
    if (tc.restartEarly) {
      ASSERT_TRUE(sim.restart(W));
      sim.se(W).delivered.clear();
      next[{W, false}] = 0;
      next[{W * 8 + R1, true}] = next[{W * 8 + R2, true}] = 0;
      sim.run(300);
    }
    bc(R1);
    bc(R2);
    sim.run(500);
    // An idle spell of 15 s: only heartbeats.
    if (tc.holdReader) sim.holdClock(R1, 7000);
    if (tc.restartReader) {
      sim.run(13000);
      ASSERT_TRUE(sim.restart(R1));
      sim.se(R1).delivered.clear();
      next[{R1, false}] = 0;
      startsAt[{W, false}] = int64_t(next[{W, false}]) - 1;
      startsAt[{R2, false}] = int64_t(next[{R2, false}]) - 1;
      startsAt[{W, true}] = int64_t(next[{W * 8 + R1, true}]) - 1;
      sim.run(2000);
    } else {
      sim.run(15000);
    }
    background = 0.02;
    sim.defaultLeg = {0, 0.01, 0.05};
    for (int i = 0; i < 40; ++i) {
      bc(W, i == 35 && tc.restart);
      if (i % 5 == 4) pp(R1), pp(R2);
      if (i % 10 == 9) sim.run(20);
    }
    if (tc.restart) {
      // Killed before any repair: what the readers hold of its old run
      // stays unfinished. The new run starts its streams again.
      sim.run(2);
      ASSERT_TRUE(sim.restart(W));
      sim.se(W).delivered.clear();  // it meets the readers' streams anew
      next[{W, false}] = 0;
      next[{W * 8 + R1, true}] = next[{W * 8 + R2, true}] = 0;
      sim.run(300);
      for (int i = 0; i < 40; ++i) {
        bc(W);
        if (i % 5 == 4) pp(R1), pp(R2);
        if (i % 10 == 9) sim.run(20);
      }
    }
    sim.run(3000);
    background = 0;
    sim.defaultLeg = {};
    // Closing messages on every stream, without loss.
    bc(W);
    pp(R1);
    pp(R2);
    bc(R1);
    bc(R2);
    sim.run(10000);

    // Every engine against every stream it hears.
    for (int r : {R1, R2, W}) {
      SCOPED_TRACE("engine " + std::to_string(r));
      const bool joinsMidStream = r == W && tc.restart;
      std::map<std::pair<int, bool>, Stream> streams;
      if (r == R1)
        for (const auto &s0 : startsAt) streams[s0.first].prev = s0.second;
      for (const Delivered &m : sim.se(r).delivered) {
        if (m.status) {
          int from = -1;
          for (int k : {R1, R2, W})
            if (sim.se(k).address == m.node) from = k;
          if (from < 0) continue;
          if (!(tc.holdReader && from == R1)) {
            EXPECT_NE(m.code, uint32_t(FENL_HB_TIMEOUT)) << "live engine " << from << " timed out";
          }
          for (bool isPP : {false, true}) {
            Stream &st = streams[{from, isPP}];
            if (m.code == FENL_INCMPLT_MSG ||
                m.code == (isPP ? FENL_PP_MISSEDMSGS : FENL_BC_MISSEDMSGS))
              st.reported = true;
            if (m.code == FENL_REBOOT) st.rebooted = true;
          }
          continue;
        }
        const int from = idFrom(m.id);
        Stream &st = streams[{from, idPP(m.id)}];
        const int64_t serial = idSerial(m.id);
        SCOPED_TRACE("message " + std::to_string(from) + "/" + std::to_string(idRun(m.id)) +
                     (idPP(m.id) ? "/pp/" : "/bc/") + std::to_string(serial));
        ASSERT_GE(idRun(m.id), st.run) << "a message of the old run after the new run began";
        if (idRun(m.id) > st.run) {
          EXPECT_TRUE(st.rebooted) << "a new run without a REBOOT before it";
          st.run = idRun(m.id);
          st.prev = -1;
        }
        EXPECT_GT(serial, st.prev) << "out of order or twice";
        if (serial > st.prev + 1 && !(joinsMidStream && st.delivered == 0)) {
          EXPECT_TRUE(st.reported) << "messages " << st.prev + 1 << ".." << serial - 1
                                   << " missing without a report";
        }
        EXPECT_EQ(m.pkts, m.order.size());
        st.prev = serial;
        st.reported = st.rebooted = false;
        st.delivered++;
      }
      // The closing message of every stream this engine is sent.
      for (const auto &kv : next) {
        const bool isPP = kv.first.second;
        const int from = isPP ? kv.first.first / 8 : kv.first.first;
        const int to = isPP ? kv.first.first % 8 : -1;
        if (from == r || (isPP && to != r)) continue;
        const Stream &st = streams[{from, isPP}];
        EXPECT_EQ(st.run, sim.se(from).restarts) << "stream of " << from;
        EXPECT_EQ(st.prev, int64_t(kv.second) - 1) << "closing message of " << from;
      }
    }
    if (HasFailure()) return;  // one seed's failure is enough to read
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Schedule, ::testing::Range<size_t>(0, std::size(kCases)),
                         [](const ::testing::TestParamInfo<size_t> &i) {
                           std::string n;
                           for (const char *p = kCases[i.param].name; *p; ++p)
                             if (isalnum(static_cast<unsigned char>(*p))) n += *p;
                           return n;
                         });

}  // namespace

namespace {

// A reader (engine 0) and a writer (1) with the options above.
void addReaderAndWriter(Sim &sim) {
  FenlConfig c;
  FenlConfig2 d;
  options(c, d);
  ASSERT_EQ(sim.add(c, d), 0);
  ASSERT_EQ(sim.add(c, d), 1);
  sim.se(0).capture = sim.se(1).capture = false;
}

// What reader R took of writer W's point-to-point messages numbered 1..last
// (ids 100 + k; 100 itself, message 0, went to the reader's first run):
// each once, in order, after a gap only behind a missed-messages or
// incomplete status about W, the last one delivered.
void expectPPInOrderOrReported(Sim &sim, int R, int W, int64_t last) {
  int64_t prev = 0;
  bool reported = false;
  for (const Delivered &m : sim.se(R).delivered) {
    if (m.status) {
      if (m.node == sim.se(W).address &&
          (m.code == FENL_PP_MISSEDMSGS || m.code == FENL_INCMPLT_MSG))
        reported = true;
      continue;
    }
    if (m.id < 100 || m.id > 100 + last) continue;  // the broadcast ones
    const int64_t k = m.id - 100;
    EXPECT_GT(k, prev) << "out of order or twice";
    if (k > prev + 1) {
      EXPECT_TRUE(reported) << "messages before " << k << " missing without a report";
    }
    prev = k;
    reported = false;
  }
  EXPECT_EQ(prev, last) << "the closing message";
}

// A datagram of a reader's earlier run reaches the writer after the reader's
// new run did. The writer never heard that earlier run (its node for the
// reader was made by a send, the earlier run's datagrams to it lost); it
// heard the new run, sent it message 1 (lost) and 2, then gets the earlier
// run's NULL, then sends message 3. Its broadcast number is past the numbers
// it sent the reader. The live run gets every message the
// writer sent it, or a report before the first one after a gap.
TEST(Schedule, AnEarlierRunsDatagramAfterTheNewRunCostsNoMessageUnreported) {
  enum { R = 0, W = 1 };
  for (int seed = 1; seed <= seedsPerCase(); ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Sim sim(0xE4A1u + uint64_t(seed));
    ASSERT_NO_FATAL_FAILURE(addReaderAndWriter(sim));
    std::vector<uint8_t> oldNull;
    std::optional<uint32_t> lose;  // the point-to-point message (msgNum) whose copies are lost
    bool lostOnce = false;
    sim.dropIf = [&](int from, int to, const std::vector<uint8_t> &bytes) {
      const Wire w = parse(bytes);
      if (from == R && sim.se(R).restarts == 0) {
        if (w.type == FENL_PKT_NULL && oldNull.empty()) oldNull = bytes;
        return true;  // the writer never hears the reader's first run
      }
      if (from != W || to != R || w.type != FENL_PKT_DATA || (w.flags & FENL_FLAG_BC)) return false;
      if (w.msgNum == 0 && sim.se(R).restarts == 1) return true;  // message 0 sent to the first run
      if (lose && w.msgNum == *lose && !lostOnce) return lostOnce = true;
      return false;
    };
    sim.run(300);
    auto pp = [&](uint32_t k) { ASSERT_TRUE(sim.sendMsg(W, 100 + k, 1, 200, R)); };
    pp(0);  // makes the writer's node for the reader
    sim.run(300);
    ASSERT_FALSE(oldNull.empty());
    ASSERT_TRUE(sim.restart(R));
    sim.se(R).delivered.clear();
    // The writer's broadcast number, where a stream it starts again begins,
    // passes its numbers to the reader.
    for (uint32_t k = 0; k < 20; ++k) ASSERT_TRUE(sim.sendMsg(W, 200 + k, 1, 200));
    sim.run(300);
    lose = sim.e(W)->node->nodeList.count ? static_cast<fenlE_Node *>(
                                                fenlCW_List_first(&sim.e(W)->node->nodeList))
                                                ->nextSeq
                                          : 0;
    pp(1);
    pp(2);
    sim.run(5);
    sim.net.push({sim.now + 1, sim.netSeq++, W, {sim.se(R).address, sim.se(R).ppPort, 0}, oldNull});
    sim.run(5);
    pp(3);
    sim.run(10000);
    expectPPInOrderOrReported(sim, R, W, 3);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace

namespace {

// A writer that closes right after its last messages (no linger), the last
// of them lost on the way to the reader; in some rows copies of its closing
// NULLs lost too, or the writer restarted at once; broadcast, or
// point-to-point to the reader, whose last unacknowledged DATA the close
// sends again (only those copies reach the reader). The reader gets every
// message in order, and the ones it misses are reported (a missed-messages
// status about the writer) before the next one it is handed, the new run's
// first message, or the writer's time-out.
TEST(Schedule, AWriterClosedWithItsLastMessagesLostLeavesThemReported) {
  enum { R = 0, W = 1 };
  struct Case {
    const char *name;
    uint32_t lost;       // the last messages whose DATA the reader loses
    uint32_t nullsLost;  // the first closing NULLs to the reader lost
    bool restart;        // the writer restarted at once
    bool pp;             // point-to-point to the reader
    uint32_t handed;     // the messages the reader is handed
    bool reqsLost;       // the reader's requests for them lost too
    uint32_t room = 0;   // the reader's reassembly room, its first message lost for good
  } cases[] = {
      {"none lost", 0, 0, false, false, 50, false},
      {"the last lost", 1, 0, false, false, 49, false},
      {"the last five lost", 5, 0, false, false, 45, false},
      {"the last five and two closing NULLs lost", 5, 2, false, false, 45, false},
      {"the last five lost, restarted at once", 5, 0, true, false, 45, false},
      {"point-to-point, none lost", 0, 0, false, true, 50, false},
      {"point-to-point, the last lost", 1, 0, false, true, 50, false},
      {"point-to-point, the last five lost", 5, 0, false, true, 50, false},
      {"point-to-point, the last five lost, restarted at once", 5, 0, true, true, 50, false},
      {"point-to-point, the last five and the requests lost", 5, 0, false, true, 50, true},
      {"point-to-point, the last five and the requests lost, restarted at once", 5, 0, true, true,
       50, true},
      // Ten messages held behind the lost first one fill the reader's room:
      // the rest, and the close's copies of the last, are refused.
      {"point-to-point, the reader's room full behind a lost message", 0, 0, false, true, 11, false,
       10},
      {"point-to-point, the reader's room full behind a lost message, restarted at once", 0, 0,
       true, true, 11, false, 10},
  };
  const uint32_t count = 50;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim(0xC105Eu);
    ASSERT_NO_FATAL_FAILURE(addReaderAndWriter(sim));
    sim.run(300);
    bool closed = false;
    uint32_t nullsDropped = 0;
    int64_t ppFirst = -1;  // the number of the first point-to-point DATA
    sim.dropIf = [&](int from, int to, const std::vector<uint8_t> &bytes) {
      const Wire w = parse(bytes);
      if (from == R && to == W) return c.reqsLost && w.type == FENL_PKT_RXMTREQPP;
      if (from != W || to != R || sim.se(W).restarts != 0) return false;
      if (w.type == FENL_PKT_DATA && (w.flags & FENL_FLAG_BC)) return w.seq >= count - c.lost;
      if (w.type == FENL_PKT_DATA) {
        if (ppFirst < 0) ppFirst = w.seq;
        if (c.room && w.seq == uint32_t(ppFirst)) return true;
        return !closed && w.seq - uint32_t(ppFirst) >= count - c.lost;
      }
      return closed && w.type == FENL_PKT_NULL && nullsDropped++ < c.nullsLost;
    };
    // No point-to-point DATA is sent again on the retransmission timer
    // before the writer is gone: only the close's copies reach the reader.
    sim.e(W)->cfg.ppRetransTicks = 1000;
    if (c.room) sim.e(R)->node->reassemblyLimit = c.room;
    for (uint32_t k = 0; k < count; ++k) ASSERT_TRUE(sim.sendMsg(W, k, 1, 200, c.pp ? R : -1));
    closed = true;
    sim.close(W);
    if (c.restart) {
      ASSERT_TRUE(sim.restart(W));
      sim.run(50);
      ASSERT_TRUE(sim.sendMsg(W, 1000, 1, 200));
    }
    sim.run(20000);
    uint32_t next = 0;
    // reported: a loss status since the last message handed.
    bool reported = false, everReported = false, timedOut = false, newRun = false;
    for (const Delivered &m : sim.se(R).delivered) {
      if (m.status) {
        if (m.node != sim.se(W).address) continue;
        if (m.code == (c.pp ? FENL_PP_MISSEDMSGS : FENL_BC_MISSEDMSGS) && !newRun)
          reported = everReported = true;
        if (m.code == FENL_HB_TIMEOUT) {
          EXPECT_TRUE(next == count || reported)
              << "timed out with " << count - next << " unreported";
          timedOut = true;
        }
        continue;
      }
      if (m.id == 1000) {
        EXPECT_TRUE(next == count || reported)
            << "new run before " << count - next << " were reported";
        newRun = true;
        continue;
      }
      EXPECT_GE(m.id, next) << "out of order or twice";
      if (m.id > next) {
        EXPECT_TRUE(reported) << m.id - next << " missing before " << m.id << " unreported";
      }
      next = m.id + 1;
      reported = false;
    }
    EXPECT_EQ(next, c.handed);
    EXPECT_EQ(everReported, (c.lost != 0 && (!c.pp || c.reqsLost)) || c.room != 0);
    EXPECT_TRUE(c.restart ? newRun : timedOut);
  }
}

// The same close, the point-to-point stream to the reader never started
// by the writer's NULL (each NULL starting it is lost): the reader holds
// what comes behind the lost first message without knowing where the
// stream starts, its room fills, and the rest, the close's copies of the
// last too, is refused. What it was never handed is reported after the
// last message it is handed, before the time-out or the new run's first
// message.
TEST(Schedule, AWriterClosedWhileItsUnstartedStreamFillsTheRoomLeavesItsTailReported) {
  enum { R = 0, W = 1 };
  const uint32_t count = 50, room = 10;
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restarted at once" : "timed out");
    Sim sim(0xC105Eu);
    int64_t ppFirst = -1;
    sim.dropIf = [&](int from, int to, const std::vector<uint8_t> &bytes) {
      const Wire w = parse(bytes);
      if (from != W || to != R || sim.se(W).restarts != 0) return false;
      if (w.type == FENL_PKT_NULL) return w.msgNum == 0;  // the stream's start never told
      if (w.type != FENL_PKT_DATA || (w.flags & FENL_FLAG_BC)) return false;
      if (ppFirst < 0) ppFirst = w.seq;
      return w.seq == uint32_t(ppFirst);  // its first message lost for good
    };
    ASSERT_NO_FATAL_FAILURE(addReaderAndWriter(sim));
    sim.run(300);
    sim.e(W)->cfg.ppRetransTicks = 1000;
    sim.e(R)->node->reassemblyLimit = room;
    for (uint32_t k = 0; k < count; ++k) ASSERT_TRUE(sim.sendMsg(W, k, 1, 200, R));
    sim.close(W);
    if (restart) {
      ASSERT_TRUE(sim.restart(W));
      sim.run(50);
      ASSERT_TRUE(sim.sendMsg(W, 1000, 1, 200));
    }
    sim.run(20000);
    int64_t last = -1;
    bool reported = false, ended = false;
    for (const Delivered &m : sim.se(R).delivered) {
      if (m.status) {
        if (m.node != sim.se(W).address || ended) continue;
        if (m.code == FENL_PP_MISSEDMSGS) reported = true;
        if (m.code == FENL_HB_TIMEOUT) {
          EXPECT_TRUE(last == int64_t(count) - 1 || reported)
              << count - 1 - last << " after message " << last << " unreported at the time-out";
          ended = true;
        }
        continue;
      }
      if (m.id == 1000) {
        EXPECT_TRUE(ended || last == int64_t(count) - 1 || reported)
            << count - 1 - last << " after message " << last << " unreported before the new run's";
        ended = true;
        continue;
      }
      EXPECT_GT(int64_t(m.id), last) << "out of order or twice";
      last = m.id;
      reported = false;
    }
    EXPECT_TRUE(ended);
    EXPECT_GE(last, 1) << "the messages held behind the lost first one were handed";
  }
}

// One DATA forged in a live writer's name (any host can send one), of its
// point-to-point stream to the reader far ahead, refused for want of room:
// the writer then closes with nothing lost. The reader hands every message
// and reports no loss: nothing was lost.
TEST(Schedule, AForgedPointToPointDataRefusedForRoomReportsNoLoss) {
  enum { R = 0, W = 1 };
  const uint32_t count = 20;
  for (const uint32_t ahead : {1000u, 0x7FFFFFF0u}) {
    SCOPED_TRACE(ahead);
    Sim sim(0xC105Eu);
    ASSERT_NO_FATAL_FAILURE(addReaderAndWriter(sim));
    sim.run(300);
    int64_t ppFirst = -1;
    bool lost = false, forged = false;
    sim.dropIf = [&](int from, int to, const std::vector<uint8_t> &bytes) {
      const Wire w = parse(bytes);
      if (from != W || to != R || w.type != FENL_PKT_DATA || (w.flags & FENL_FLAG_BC)) return false;
      if (ppFirst < 0) ppFirst = w.seq;
      if (w.seq == uint32_t(ppFirst) + 1 && !lost) return lost = true;  // message 1, once
      if (w.seq == uint32_t(ppFirst) + 2 && !forged) {
        // Message 2, held behind the gap, fills the room; the forged DATA
        // comes right behind it.
        forged = true;
        sim.net.push({sim.now + sim.latency + 1, sim.netSeq++, R,
                      {sim.se(W).address, sim.se(W).ppPort, 0},
                      bcData(w.seq + ahead, 1, 1, 0x7F000000u, 0, sim.se(W).senderStart,
                             sim.se(W).ppPort)});
      }
      return false;
    };
    // The room holds one packet out of order.
    sim.e(R)->node->reassemblyLimit = 1;
    for (uint32_t k = 0; k < count; ++k) ASSERT_TRUE(sim.sendMsg(W, k, 1, 200, R));
    sim.run(3000);
    sim.close(W);
    sim.run(20000);
    ASSERT_TRUE(forged);
    uint32_t handed = 0;
    for (const Delivered &m : sim.se(R).delivered) {
      if (!m.status) {
        EXPECT_LT(m.id, count) << "the forged message handed";
        handed += m.id < count;
        continue;
      }
      if (m.code == FENL_PP_MISSEDMSGS && m.node == sim.se(W).address)
        ADD_FAILURE() << "a loss reported (" << m.value - uint32_t(ppFirst)
                      << " past the stream's first number), nothing lost";
    }
    EXPECT_EQ(handed, count);
  }
}

// A reader restarted, then sent three point-to-point messages of three
// packets by a writer that closes: the start of the stream to the reader's
// new run never reaches it, the last message's later packets come first,
// the first message only when resent, the second and the last one's first
// packet never. The writer's next run ends the old one: the first message
// is handed, and the loss of the others reported after it, before the new
// run's first message.
TEST(Schedule, AClosedRunsPointToPointTailHeardBeforeItsStartIsReported) {
  enum { R = 0, W = 1 };
  Sim sim(0x6716u);
  ASSERT_NO_FATAL_FAILURE(addReaderAndWriter(sim));
  sim.run(300);
  ASSERT_TRUE(sim.sendMsg(W, 100, 1, 200, R));  // makes the writer's node for the reader
  sim.run(300);
  std::vector<uint32_t> first;  // each message's number
  sim.dropIf = [&](int from, int to, const std::vector<uint8_t> &bytes) {
    const Wire w = parse(bytes);
    if (from != W || to != R || sim.se(W).restarts != 0 || sim.se(R).restarts != 1) return false;
    if (w.type == FENL_PKT_NULL && w.msgNum == 0) return true;  // the stream's start
    if (w.type != FENL_PKT_DATA || (w.flags & FENL_FLAG_BC)) return false;
    if (first.size() < 3 || w.msgNum == first[1]) return true;
    if (w.msgNum == first[0]) return (w.flags & FENL_FLAG_RXMT) == 0;
    return w.msgNum == first[2] && w.nth == 1;
  };
  ASSERT_TRUE(sim.restart(R));
  sim.se(R).delivered.clear();
  sim.run(300);
  for (uint32_t k = 0; k < 3; ++k) {
    auto *node = static_cast<fenlE_Node *>(fenlCW_List_first(&sim.e(W)->node->nodeList));
    ASSERT_NE(node, nullptr);
    first.push_back(node->nextSeq);
    ASSERT_TRUE(sim.sendMsg(W, 101 + k, 3, 200, R));
  }
  sim.run(3000);  // the first message resent once
  sim.close(W);
  ASSERT_TRUE(sim.restart(W));
  sim.run(50);
  ASSERT_TRUE(sim.sendMsg(W, 1000, 1, 200));
  sim.run(20000);
  bool handed = false, reported = false, newRun = false;
  for (const Delivered &m : sim.se(R).delivered) {
    if (m.status) {
      if (m.node == sim.se(W).address && handed && !newRun &&
          (m.code == FENL_PP_MISSEDMSGS || m.code == FENL_INCMPLT_MSG))
        reported = true;
      continue;
    }
    if (m.id == 101) handed = true;
    if (m.id == 1000) newRun = true;
  }
  ASSERT_TRUE(handed) << "the first message never handed";
  ASSERT_TRUE(newRun) << "the new run's first message never handed";
  EXPECT_TRUE(reported) << "the tail after the first message neither handed nor reported";
}

// One forged datagram in the name of a live writer (its address and port),
// a NULL, heartbeat or DATA of its own run, or of a run opened just before
// or just after, its number the writer's next plus `ahead`, sent `delay`
// ticks before the writer's message forgeAt. The writer goes on sending;
// the reader gets each of its messages in order, or a loss status about it
// before the next one it is handed, loses none of them, and gets the
// writer's last message in the end (the channel goes on).
namespace {

struct ForgeCase {
  const char *name;
  uint8_t type;
  int32_t startDelta;  // from the writer's live start
  uint32_t ahead;      // the forged number: the writer's next number plus this
  uint8_t flags = FENL_FLAG_BC;
  // Messages the forged datagram may cost, each reported: a group DATA of
  // the run numbered ahead within reach is handed in its place when the
  // writer gets there, and the writer's own message of that number comes
  // behind it, as a copy would; which of the two was the writer's no reader
  // can tell from their numbers, so it is reported, not handed as well (a
  // copy handed again would be a message handed twice).
  uint32_t mayCost = 0;
};

void forgedOnce(const ForgeCase &c, uint32_t forgeAt, uint32_t delay) {
  enum { R = 0, W = 1 };
  const uint32_t count = 60;
  Sim sim(0xF0A6Eu);
  ASSERT_NO_FATAL_FAILURE(addReaderAndWriter(sim));
  sim.run(300);
  for (uint32_t k = 0; k < count; ++k) {
    if (k == forgeAt) {
      const uint32_t seq = sim.e(W)->node->bcNode->nextSeq + c.ahead;
      const uint32_t ss = sim.se(W).senderStart + uint32_t(c.startDelta);
      const auto bytes = c.type == FENL_PKT_DATA
                             ? bcData(seq, 1, 1, 0x7F000000u, c.flags, ss, sim.se(W).ppPort)
                             : datagram(c.type, c.flags, seq, sim.se(W).ppPort, 0, 0, 1, {}, ss);
      sim.net.push({sim.now + 1, sim.netSeq++, R, {sim.se(W).address, sim.se(W).ppPort, 0}, bytes});
      sim.run(delay);
    }
    ASSERT_TRUE(sim.sendMsg(W, k, 1, 200));
    sim.run(20);
  }
  // The writer goes on after a pause: the channel must carry it again.
  sim.run(20000);
  for (uint32_t k = count; k < count + 5; ++k) {
    ASSERT_TRUE(sim.sendMsg(W, k, 1, 200));
    sim.run(20);
  }
  sim.run(5000);
  int64_t next = 0;
  bool reported = false;
  uint32_t lost = 0;
  for (const Delivered &m : sim.se(R).delivered) {
    if (m.status) {
      if (m.node == sim.se(W).address &&
          (m.code == FENL_BC_MISSEDMSGS || m.code == FENL_RESYNC || m.code == FENL_INCMPLT_MSG))
        reported = true;
      continue;
    }
    if (m.id == 0x7F000000u) continue;  // the forged DATA itself
    EXPECT_GE(int64_t(m.id), next) << "message " << m.id << " out of order or twice";
    if (int64_t(m.id) > next) {
      EXPECT_TRUE(reported) << int64_t(m.id) - next << " skipped unreported before " << m.id;
      lost += uint32_t(int64_t(m.id) - next);
    }
    reported = false;
    next = int64_t(m.id) + 1;
  }
  EXPECT_EQ(next, int64_t(count + 5)) << "the writer's last message never handed (last "
                                      << next - 1 << ")";
  EXPECT_LE(lost, c.mayCost) << "messages of the live writer lost to one forged datagram";
}

}  // namespace

TEST(Schedule, OneForgedDatagramInAWritersNameSkipsNothingUnreported) {
  const ForgeCase cases[] = {
      {"a NULL of the run far ahead", FENL_PKT_NULL, 0, 1u << 30},
      {"a NULL of the run just ahead", FENL_PKT_NULL, 0, 40},
      {"a heartbeat of the run far ahead", FENL_PKT_HEARTBEAT, 0, 1u << 30},
      {"a DATA of the run far ahead", FENL_PKT_DATA, 0, 1u << 30},
      {"a DATA of the run just ahead", FENL_PKT_DATA, 0, 40, FENL_FLAG_BC, 1},
      {"a NULL of an earlier run", FENL_PKT_NULL, -1, 0},
      {"a DATA of an earlier run", FENL_PKT_DATA, -1, 0},
      {"a NULL of a later run", FENL_PKT_NULL, 1, 0},
      {"a DATA of a later run", FENL_PKT_DATA, 1, 0},
      {"a DATA of a later run far ahead", FENL_PKT_DATA, 1, 1u << 30},
  };
  for (const ForgeCase &c : cases) {
    SCOPED_TRACE(c.name);
    forgedOnce(c, 20, 5);
  }
}

// The same over seeded draws of the forged datagram: its type, stream,
// run, number and moment.
TEST(Schedule, OneForgedDatagramOfASeededDrawSkipsNothingUnreported) {
  const uint8_t types[] = {FENL_PKT_DATA, FENL_PKT_DATA, FENL_PKT_NULL, FENL_PKT_HEARTBEAT};
  const int32_t deltas[] = {-1, 0, 0, 1, 1, 0x100, -0x10000};
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    ForgeCase c{"", types[pick(4)], deltas[pick(7)], 0};
    switch (pick(4)) {
      case 0: c.ahead = pick(200); break;                 // within the window
      case 1: c.ahead = 100u + pick(1u << 20); break;     // past any gap
      case 2: c.ahead = uint32_t(rng()); break;           // anywhere
      default: c.ahead = uint32_t(0) - 1u - pick(100);    // behind
    }
    if (c.type == FENL_PKT_DATA && pick(4) == 0) c.flags = 0;  // point-to-point
    // A DATA of the live run on a number the writer is about to send takes
    // that number's place (first come, first taken): no datagram tells the
    // two apart, and this judge does not ask it.
    if (c.type == FENL_PKT_DATA && c.flags && c.startDelta == 0 && c.ahead < 200) c.ahead += 200;
    const uint32_t forgeAt = 1 + pick(58), delay = pick(20);
    SCOPED_TRACE(testing::Message() << "seed " << seed << ": type " << int(c.type) << " run "
                                    << c.startDelta << " ahead " << c.ahead << " flags "
                                    << int(c.flags) << " before " << forgeAt << " by " << delay);
    forgedOnce(c, forgeAt, delay);
    if (testing::Test::HasFailure()) break;
  }
}

// A writer closing with its last messages queued, at a loss burst that
// takes them and all its closing NULLs (sent together, one burst takes
// them all), then restarted at once: the reader reports the tail before the
// new run's first message.
TEST(Schedule, AClosesTailLostInOneBurstWithItsNullsIsReported) {
  enum { R = 0, W = 1 };
  const uint32_t count = 50, lost = 5;
  Sim sim(0xB0257u);
  ASSERT_NO_FATAL_FAILURE(addReaderAndWriter(sim));
  sim.run(300);
  sim.dropIf = [&](int from, int to, const std::vector<uint8_t> &bytes) {
    const Wire w = parse(bytes);
    if (from != W || to != R || sim.se(W).restarts != 0) return false;
    return (w.type == FENL_PKT_DATA && w.seq >= count - lost) || w.type == FENL_PKT_NULL;
  };
  for (uint32_t k = 0; k < count; ++k) ASSERT_TRUE(sim.sendMsg(W, k, 1, 200));
  sim.close(W);
  ASSERT_TRUE(sim.restart(W));
  sim.run(50);
  ASSERT_TRUE(sim.sendMsg(W, 1000, 1, 200));
  sim.run(20000);
  uint32_t next = 0;
  bool reported = false;
  for (const Delivered &m : sim.se(R).delivered) {
    if (m.status) {
      if (m.node == sim.se(W).address && m.code == FENL_BC_MISSEDMSGS) reported = true;
      continue;
    }
    if (m.id == 1000) {
      EXPECT_TRUE(next == count || reported)
          << "new run before " << count - next << " of the closed run were reported";
      break;
    }
    next = m.id + 1;
  }
}

// A writer restarted with its clock set back (its new run opens before the
// last), sending steadily from its first message on: the reader, taking the
// new run for a delayed earlier one, drops its DATA for a while; what it
// dropped is handed or reported by a loss status (a time-out is none) before
// the first of the new run's messages it is handed.
TEST(Schedule, AWriterRestartedWithItsClockSetBackLosesNothingUnreported) {
  enum { R = 0, W = 1 };
  Sim sim(0x5E7BAu);
  ASSERT_NO_FATAL_FAILURE(addReaderAndWriter(sim));
  sim.run(300);
  for (uint32_t k = 0; k < 20; ++k) {
    ASSERT_TRUE(sim.sendMsg(W, k, 1, 200));
    sim.run(20);
  }
  sim.se(W).senderStart -= 0x01010000u;
  ASSERT_TRUE(sim.restart(W));
  const uint32_t count = 400;
  for (uint32_t k = 0; k < count; ++k) {
    ASSERT_TRUE(sim.sendMsg(W, 1000 + k, 1, 200));
    sim.run(20);
  }
  sim.run(5000);
  int64_t next = 1000;
  bool reported = false, timedOut = false;
  for (const Delivered &m : sim.se(R).delivered) {
    if (m.status) {
      if (m.node != sim.se(W).address) continue;
      if (m.code == FENL_BC_MISSEDMSGS || m.code == FENL_RESYNC || m.code == FENL_INCMPLT_MSG)
        reported = true;
      if (m.code == FENL_HB_TIMEOUT) timedOut = true;
      continue;
    }
    if (m.id < 1000) continue;
    EXPECT_GE(int64_t(m.id), next) << "message " << m.id << " out of order or twice";
    if (int64_t(m.id) > next) {
      EXPECT_TRUE(reported) << int64_t(m.id) - next << " of the new run passed over before "
                            << m.id - 1000 << " without a loss status"
                            << (timedOut ? " (only the sending writer timed out)" : "");
    }
    reported = false;
    next = int64_t(m.id) + 1;
  }
  EXPECT_EQ(next, int64_t(1000 + count));
}

// At the node table's bound, one stranger's DATA datagram must not push out
// a live peer that only heartbeats to this engine (a reader): the writer
// keeps its node, sends to it and hears from it; the stranger is kept out.
TEST(Schedule, AStrangerAtTheNodeTablesBoundPushesOutNoLivePeer) {
  enum { R1 = 0, R2 = 1, W = 2 };
  Sim sim(0xB0D);
  FenlConfig c;
  FenlConfig2 d;
  options(c, d);
  ASSERT_EQ(sim.add(c, d), R1);
  ASSERT_EQ(sim.add(c, d), R2);
  FenlConfig2 dw = d;
  dw.maxNodes = 2;  // room for the two readers
  ASSERT_EQ(sim.add(c, dw), W);
  for (int i : {R1, R2, W}) sim.se(i).capture = false;
  sim.run(300);
  ASSERT_TRUE(sim.sendMsg(R2, 1, 1, 200));  // R2 has sent the writer DATA, R1 only heartbeats
  sim.run(6000);
  sim.inject(W, htonl(0x0A090909u), bcData(5, 1, 1, 9, FENL_FLAG_BC, 0x77770000u, 40000));
  for (uint32_t k = 1; k <= 3; ++k) ASSERT_TRUE(sim.sendMsg(W, 100 + k, 1, 200, R1));
  for (uint32_t k = 1; k <= 2; ++k) ASSERT_TRUE(sim.sendMsg(R1, 200 + k, 1, 200, W));
  sim.run(5000);
  auto ids = [&](int e, uint32_t from) {
    std::string s;
    for (const Delivered &m : sim.se(e).delivered) {
      if (m.status && m.code != FENL_HB_RCVD && m.code != FENL_REBOOT)
        s += "S" + std::to_string(m.code) + " ";
      else if (!m.status && m.id / 100 == from / 100)
        s += std::to_string(m.id) + " ";
    }
    return s;
  };
  EXPECT_EQ(ids(R1, 100), "101 102 103 ");
  EXPECT_EQ(ids(W, 200), "201 202 ");
  EXPECT_EQ(fenlE_Node_removedCount(sim.e(W)), 0u);
  EXPECT_GE(sim.e(W)->node->nodesRefusedAtMax, 1u);
}

}  // namespace

namespace {

// A reader restarts with a sender start before its previous one (its clock
// was set back) and the writer, after a while, sends it point-to-point
// messages, a quarter of whose copies are lost, across the resync time it
// waits before it takes the earlier run for a restart; its broadcast number
// is past its numbers to the reader. Every message sent after the writer
// heard the new run comes once, in order, or behind a report.
TEST(Schedule, AReaderWhoseClockWasSetBackLosesNoMessageUnreported) {
  enum { R = 0, W = 1 };
  for (int seed = 1; seed <= seedsPerCase(); ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Sim sim(0xC10Cu + uint64_t(seed));
    ASSERT_NO_FATAL_FAILURE(addReaderAndWriter(sim));
    std::mt19937 rng{uint32_t(seed)};
    bool lossy = false;
    sim.dropIf = [&](int from, int to, const std::vector<uint8_t> &bytes) {
      const Wire w = parse(bytes);
      if (!lossy || from != W || to != R || w.type != FENL_PKT_DATA) return false;
      return rng() % 4 == 0;
    };
    sim.run(300);
    ASSERT_TRUE(sim.sendMsg(W, 100, 1, 200, R));
    // The writer's broadcast number, where a stream it starts again
    // begins, passes its numbers to the reader.
    for (uint32_t k = 0; k < 200; ++k) ASSERT_TRUE(sim.sendMsg(W, 1000 + k, 1, 200));
    sim.run(300);
    sim.se(R).senderStart -= 0x02000000u;  // the restart adds one
    ASSERT_TRUE(sim.restart(R));
    sim.se(R).delivered.clear();
    sim.run(50 + rng() % 4500);
    lossy = true;
    const uint32_t n = 60;
    for (uint32_t k = 1; k <= n; ++k) {
      ASSERT_TRUE(sim.sendMsg(W, 100 + k, 1 + int(rng() % 3), 200, R));
      sim.run(20 + rng() % 100);
    }
    lossy = false;
    sim.run(10000);
    expectPPInOrderOrReported(sim, R, W, n);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace

// The writer's process stopped for a while (its clock held, nothing sent),
// shorter than the heartbeat time-out, and one forged datagram in its name
// meanwhile: when it goes on, the reader takes every message it sends from
// then on, in order, none lost (reported or not).
TEST(Schedule, OneForgedDatagramWhileTheWriterIsStoppedSkipsNothing) {
  struct Case {
    const char *name;
    int32_t startDelta;
    uint32_t ahead;
    uint8_t flags;
  };
  const Case cases[] = {
      {"none (the stop alone)", 0, 0, 0xFF},
      {"a DATA of a later run", 1, 0, FENL_FLAG_BC},
      {"a DATA of the run far ahead", 0, 1u << 20, FENL_FLAG_BC},
      {"a point-to-point DATA of a later run", 1, 0, 0},
  };
  const uint64_t holds[] = {2500, 4500};
  for (const Case &c : cases)
    for (uint64_t hold : holds) {
      SCOPED_TRACE(testing::Message() << c.name << ", stopped " << hold << " ms");
      enum { R = 0, W = 1 };
      Sim sim(0x57F0Du);
      ASSERT_NO_FATAL_FAILURE(addReaderAndWriter(sim));
      sim.run(300);
      uint32_t id = 0;
      for (; id < 20; ++id) {
        ASSERT_TRUE(sim.sendMsg(W, id, 1, 200, c.flags ? -1 : R));
        sim.run(20);
      }
      sim.holdClock(W, hold);
      const uint32_t seq = c.flags ? sim.e(W)->node->bcNode->nextSeq + c.ahead : 5;
      const auto bytes = bcData(seq, 1, 1, 0x7F000000u, c.flags,
                                sim.se(W).senderStart + uint32_t(c.startDelta), sim.se(W).ppPort);
      if (c.flags != 0xFF)
        sim.net.push({sim.now + sim.latency + 1, sim.netSeq++, R,
                      {sim.se(W).address, sim.se(W).ppPort, 0}, bytes});
      sim.run(hold);
      const uint32_t resumedAt = id;
      const uint32_t kAfter = 40;
      for (; id < resumedAt + kAfter; ++id) {
        ASSERT_TRUE(sim.sendMsg(W, id, 1, 200, c.flags ? -1 : R));
        sim.run(20);
      }
      sim.run(5000);
      std::vector<uint32_t> got;
      std::string statuses;
      for (const Delivered &m : sim.se(R).delivered) {
        if (m.status) {
          statuses += " S" + std::to_string(m.code) + "@" + std::to_string(got.size());
          continue;
        }
        if (m.id != 0x7F000000u) got.push_back(m.id);
      }
      std::vector<uint32_t> want(id);
      for (uint32_t k = 0; k < id; ++k) want[k] = k;
      std::string seen;
      for (size_t k = 0; k < got.size(); ++k)
        if (k == 0 || got[k] != got[k - 1] + 1 || k + 1 == got.size() || got[k + 1] != got[k] + 1)
          seen += (k && got[k] == got[k - 1] + 1 ? "-" : " ") + std::to_string(got[k]);
      EXPECT_EQ(got, want) << "handed:" << seen << "; statuses:" << statuses;
    }
}


// A live writer's group DATA refused by the reader for want of room (one
// message held behind a lost one fills it), then a turn of the reader's
// node away from the writer's run and straight back to it: a NULL of a later
// run in the writer's name (any host can send one), or a datagram of the
// writer's earlier run delayed past its restart. The run goes on: what the
// reader reports lost must stay lost (the group stream hands nothing after
// reporting it missed), and no loss is reported where none follows.
TEST(Schedule, AGroupDataRefusedForRoomThenATurnAndBackReportsNothingItHands) {
  enum { R = 0, W = 1 };
  struct Case {
    const char *name;
    bool earlierRun;  // the turn: a delayed datagram of the writer's earlier run
    bool pp;          // point-to-point to the reader instead of to the group
    // The writer's clock held past the reader's time-out of it right after
    // the turn: the reader's node for it goes while turned, and is made
    // again when the writer goes on.
    bool holdWriter = false;
  } cases[] = {
      {"a forged NULL of a later run", false, false},
      {"a delayed datagram of the writer's earlier run", true, false},
      {"point-to-point, a forged NULL of a later run", false, true},
      {"point-to-point, a delayed datagram of the writer's earlier run", true, true},
      {"a delayed datagram of the writer's earlier run, the writer then held up", true, false,
       true},
  };
  const uint32_t count = 12, lostAt = 3;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim(0x7E2Bu);
    ASSERT_NO_FATAL_FAILURE(addReaderAndWriter(sim));
    std::vector<uint8_t> oldNull;
    sim.onArrive = [&](int to, const std::vector<uint8_t> &bytes) {
      const Wire w = parse(bytes);
      if (to == R && w.type == FENL_PKT_NULL && sim.se(W).restarts == 0) oldNull = bytes;
    };
    sim.run(300);
    if (c.earlierRun) {
      ASSERT_FALSE(oldNull.empty());
      ASSERT_TRUE(sim.restart(W));
      sim.run(300);
    }
    sim.onArrive = nullptr;
    int64_t first = -1;
    bool turned = false;
    sim.dropIf = [&](int from, int to, const std::vector<uint8_t> &bytes) {
      const Wire w = parse(bytes);
      if (from != W || to != R || w.type != FENL_PKT_DATA) return false;
      if (bool(w.flags & FENL_FLAG_BC) == c.pp) return false;
      if (first < 0) first = w.seq;
      if (w.seq == uint32_t(first) + lostAt) return true;  // lost for good
      if (w.seq == uint32_t(first) + lostAt + 2 && !turned) {
        // Message lostAt + 1 is held behind the gap and fills the room;
        // this one is refused, and the turn comes right behind it.
        turned = true;
        const auto bytes2 =
            c.earlierRun ? oldNull
                         : datagram(FENL_PKT_NULL, FENL_FLAG_BC, sim.e(W)->node->bcNode->nextSeq,
                                    sim.se(W).ppPort, 0, 0, 1, {}, sim.se(W).senderStart + 1);
        sim.net.push({sim.now + sim.latency + 1, sim.netSeq++, R,
                      {sim.se(W).address, sim.se(W).ppPort, 0}, bytes2});
        if (c.holdWriter) sim.holdClock(W, 10000);
        return false;
      }
      if (c.holdWriter && turned && sim.now < 9000) return true;
      return false;
    };
    sim.e(R)->node->reassemblyLimit = 1;
    for (uint32_t k = 0; k < count; ++k) ASSERT_TRUE(sim.sendMsg(W, k, 1, 200, c.pp ? R : -1));
    sim.run(c.holdWriter ? 20000 : 10000);
    ASSERT_TRUE(turned);
    // Handed in order, once; a loss status only where a gap follows it.
    int64_t prev = -1;
    int reports = 0;
    std::string trace;
    bool timedOut = false;
    for (const Delivered &m : sim.se(R).delivered) {
      if (m.status) {
        if (m.node == sim.se(W).address && m.code == FENL_HB_TIMEOUT) {
          timedOut = true;
          trace += " [time-out]";
        }
        if (m.node == sim.se(W).address &&
            (m.code == FENL_BC_MISSEDMSGS || m.code == FENL_PP_MISSEDMSGS ||
             m.code == FENL_INCMPLT_MSG)) {
          ++reports;
          trace += " [loss " + std::to_string(m.code) + "]";
        }
        continue;
      }
      if (m.id >= count) continue;
      trace += " " + std::to_string(m.id);
      EXPECT_GT(int64_t(m.id), prev) << "out of order or twice";
      if (int64_t(m.id) == prev + 1) {
        EXPECT_EQ(reports, 0) << "message " << m.id << " handed after its loss was reported";
      } else {
        EXPECT_GE(reports, 1) << "messages before " << m.id << " missing unreported";
      }
      prev = m.id;
      reports = 0;
    }
    EXPECT_EQ(prev, int64_t(count) - 1) << "the last message";
    EXPECT_EQ(timedOut, c.holdWriter);
    if (testing::Test::HasFailure()) ADD_FAILURE() << "reader was handed:" << trace;
  }
}

// A writer that sends the reader only group messages (its point-to-point
// stream to the reader started by its NULL, no DATA on it yet), one of them
// lost once and the next held behind it filling the reader's room; one
// point-to-point DATA forged in the writer's name far ahead comes right
// behind and is refused. The writer then closes with nothing lost: the
// reader reports no loss of either stream.
TEST(Schedule, AForgedPointToPointDataRefusedBeforeTheStreamsFirstDataReportsNoLoss) {
  enum { R = 0, W = 1 };
  const uint32_t count = 20;
  for (const uint32_t ahead : {1000u, 0x7FFFFFF0u}) {
    SCOPED_TRACE(ahead);
    Sim sim(0xC105Eu);
    ASSERT_NO_FATAL_FAILURE(addReaderAndWriter(sim));
    sim.run(300);
    int64_t bcFirst = -1;
    bool lost = false, forged = false;
    sim.dropIf = [&](int from, int to, const std::vector<uint8_t> &bytes) {
      const Wire w = parse(bytes);
      if (from != W || to != R || w.type != FENL_PKT_DATA || !(w.flags & FENL_FLAG_BC)) return false;
      if (bcFirst < 0) bcFirst = w.seq;
      if (w.seq == uint32_t(bcFirst) + 1 && !lost) return lost = true;  // message 1, once
      if (w.seq == uint32_t(bcFirst) + 2 && !forged) {
        forged = true;
        sim.net.push({sim.now + sim.latency + 1, sim.netSeq++, R,
                      {sim.se(W).address, sim.se(W).ppPort, 0},
                      bcData(w.seq + ahead, 1, 1, 0x7F000000u, 0, sim.se(W).senderStart,
                             sim.se(W).ppPort)});
      }
      return false;
    };
    sim.e(R)->node->reassemblyLimit = 1;
    for (uint32_t k = 0; k < count; ++k) ASSERT_TRUE(sim.sendMsg(W, k, 1, 200));
    sim.run(3000);
    sim.close(W);
    sim.run(20000);
    ASSERT_TRUE(forged);
    uint32_t handed = 0;
    for (const Delivered &m : sim.se(R).delivered) {
      if (!m.status) {
        EXPECT_LT(m.id, count) << "the forged message handed";
        handed += m.id < count;
        continue;
      }
      if ((m.code == FENL_PP_MISSEDMSGS || m.code == FENL_BC_MISSEDMSGS) &&
          m.node == sim.se(W).address)
        ADD_FAILURE() << "a loss reported (status " << m.code << ", " << m.value
                      << "), nothing lost";
    }
    EXPECT_EQ(handed, count);
  }
}

// One DATA forged in a writer's name before the reader ever heard it: the
// first fragment of a two-packet message far ahead of the writer's
// numbers, never finished. The writer then comes, sends, pauses (idle, its
// heartbeats going on, or held up past the reader's time-out of it) and
// sends again: the reader hands every message of the writer, and reports
// none of them lost (one forged datagram costs a live writer nothing).
TEST(Schedule, OneFragmentForgedBeforeAWriterIsHeardCostsItNothing) {
  enum { R = 0, W = 1 };
  for (const uint32_t far : {1000u, 1000000u})
    for (const bool held : {false, true}) {
      SCOPED_TRACE(testing::Message() << (held ? "held up past its time-out" : "idle") << ", "
                                      << far << " ahead");
      Sim sim(0xF0A6Eu);
      FenlConfig c;
      FenlConfig2 d;
      options(c, d);
      ASSERT_EQ(sim.add(c, d), R);
      sim.se(R).capture = false;
      sim.run(300);
      // The writer's address, port and sender start, as it will have them.
      const fenlE_Addr w = {Sim::addrOf(W), uint16_t(32769 + W), 0};
      const uint32_t wStart = 0x11110000u + uint32_t(W);
      sim.net.push({sim.now + 1, sim.netSeq++, R, w,
                    bcData(far, 1, 2, 0x7F000000u, FENL_FLAG_BC, wStart, w.port)});
      sim.run(5);
      ASSERT_EQ(sim.add(c, d), W);
      ASSERT_EQ(sim.se(W).senderStart, wStart);
      sim.se(W).capture = false;
      sim.run(300);
      uint32_t id = 0;
      for (; id < 20; ++id) {
        ASSERT_TRUE(sim.sendMsg(W, id, 1, 200));
        sim.run(20);
      }
      if (held) sim.holdClock(W, 10000);
      sim.run(10000);
      for (; id < 40; ++id) {
        ASSERT_TRUE(sim.sendMsg(W, id, 1, 200));
        sim.run(20);
      }
      sim.run(1000);
      sim.close(W);
      sim.run(20000);
      std::vector<uint32_t> got;
      std::string trace;
      for (const Delivered &m : sim.se(R).delivered) {
        if (m.status) {
          if (m.node == Sim::addrOf(W)) trace += " S" + std::to_string(m.code);
          continue;
        }
        if (m.id == 0x7F000000u) continue;
        trace += " " + std::to_string(m.id);
        got.push_back(m.id);
      }
      std::vector<uint32_t> want(id);
      for (uint32_t k = 0; k < id; ++k) want[k] = k;
      EXPECT_EQ(got, want) << "handed:" << trace;
    }
}

namespace {

// The reader's view of one writer's stream of messages 0 .. count - 1:
// each handed once, in order, a gap only behind a loss reported about the
// writer since the message handed before it, the last one handed. Returns
// what was handed, for the failure message.
std::string expectEachOnceInOrderOrReported(Sim &sim, int R, int W, uint32_t count,
                                            uint32_t lastHanded) {
  int64_t prev = -1;
  int reports = 0;
  std::string trace;
  for (const Delivered &m : sim.se(R).delivered) {
    if (m.status) {
      if (m.node != sim.se(W).address) continue;
      if (m.code == FENL_BC_MISSEDMSGS || m.code == FENL_PP_MISSEDMSGS ||
          m.code == FENL_INCMPLT_MSG) {
        ++reports;
        trace += " [loss " + std::to_string(m.code) + "]";
      } else {
        trace += " [" + std::to_string(m.code) + "]";
      }
      continue;
    }
    if (m.id >= count) continue;
    trace += " " + std::to_string(m.id);
    EXPECT_GT(int64_t(m.id), prev) << "out of order or twice";
    if (int64_t(m.id) > prev + 1)
      EXPECT_GE(reports, 1) << "messages before " << m.id << " missing unreported";
    prev = m.id;
    reports = 0;
  }
  EXPECT_EQ(prev, int64_t(lastHanded)) << "the last message";
  return trace;
}

}  // namespace

// A writer quiet past the resync time (idle, its heartbeats going on, or
// held up short of the reader's time-out of it), then one group datagram in
// its name, of its run, numbered behind where its stream stands (any host
// can send it; a NULL or a DATA). The writer then goes on, its last message
// of the first burst awaited or not: the reader hands each message once, in
// order, a loss reported before any gap.
TEST(Schedule, OneDatagramNumberedBehindAQuietWritersStreamHandsNothingTwice) {
  enum { R = 0, W = 1 };
  const uint32_t count = 20, last = 9;
  for (const bool held : {false, true})
    for (const bool tailLost : {false, true})
      for (const bool nullForged : {true, false}) {
        SCOPED_TRACE(testing::Message() << (held ? "held up" : "idle") << ", "
                                        << (tailLost ? "its last packet lost, " : "")
                                        << "forged " << (nullForged ? "NULL" : "DATA"));
        Sim sim(0x5E5Cu);
        ASSERT_NO_FATAL_FAILURE(addReaderAndWriter(sim));
        sim.run(300);
        int64_t first = -1;
        sim.dropIf = [&](int from, int to, const std::vector<uint8_t> &bytes) {
          const Wire w = parse(bytes);
          if (from != W || to != R || w.type != FENL_PKT_DATA || !(w.flags & FENL_FLAG_BC))
            return false;
          if (first < 0) first = w.seq;
          // The last message's second packet, every copy.
          return tailLost && w.seq == uint32_t(first) + last + 1;
        };
        for (uint32_t k = 0; k <= last; ++k)
          ASSERT_TRUE(sim.sendMsg(W, k, k == last ? 2 : 1, 200));
        sim.run(20);
        // Past the resync time, short of the time-out.
        if (held) sim.holdClock(W, 4500);
        sim.run(4500);
        ASSERT_GE(first, 0);
        const uint32_t behind = uint32_t(first) + 2;
        const fenlE_Addr from = {sim.se(W).address, sim.se(W).ppPort, 0};
        sim.net.push({sim.now + 1, sim.netSeq++, R, from,
                      nullForged ? datagram(FENL_PKT_NULL, FENL_FLAG_BC, behind, sim.se(W).ppPort,
                                            0, 0, 1, {}, sim.se(W).senderStart)
                                 : bcData(behind, 1, 1, 0x7F000000u, FENL_FLAG_BC,
                                          sim.se(W).senderStart, sim.se(W).ppPort)});
        sim.run(50);
        for (uint32_t k = last + 1; k < count; ++k) {
          ASSERT_TRUE(sim.sendMsg(W, k, 1, 200));
          sim.run(20);
        }
        sim.run(3000);
        sim.close(W);
        sim.run(20000);
        const std::string trace = expectEachOnceInOrderOrReported(sim, R, W, count, count - 1);
        if (testing::Test::HasFailure()) ADD_FAILURE() << "reader was handed:" << trace;
      }
}

// Heartbeats not watched (nor sent), the reader's node table with room for
// one node. The writer's last message of a burst is lost (every copy), the
// writer closes (its NULLs name the number after it) and starts again at
// once; its new run is heard, sends no DATA for a while, and a stranger's
// datagram pushes the writer's node out of the table. The writer's new run
// then sends: the earlier run's last message, never got, is reported before
// the new run's first is handed (as it is without the stranger).
TEST(Schedule, AWritersNodePushedOutWhileItsLeftRunsTailIsPendingReportsTheTail) {
  enum { R = 0, W = 1 };
  const uint32_t count = 20, last = 9;
  for (const bool stranger : {false, true}) {
    SCOPED_TRACE(stranger ? "the writer's node pushed out" : "no stranger");
    Sim sim(0x7A11u);
    FenlConfig c;
    FenlConfig2 d;
    options(c, d);
    d.heartbeatFlags = 0;
    FenlConfig2 dr = d;
    dr.maxNodes = 1;
    ASSERT_EQ(sim.add(c, dr), R);
    ASSERT_EQ(sim.add(c, d), W);
    sim.se(R).capture = sim.se(W).capture = false;
    sim.run(300);
    int64_t first = -1;
    sim.dropIf = [&](int from, int to, const std::vector<uint8_t> &bytes) {
      const Wire w = parse(bytes);
      if (from != W || to != R || w.type != FENL_PKT_DATA || !(w.flags & FENL_FLAG_BC) ||
          sim.se(W).restarts != 0)
        return false;
      if (first < 0) first = w.seq;
      return w.seq == uint32_t(first) + last;  // the last message, every copy
    };
    for (uint32_t k = 0; k <= last; ++k) ASSERT_TRUE(sim.sendMsg(W, k, 1, 200));
    sim.run(3);
    sim.close(W);
    ASSERT_TRUE(sim.restart(W));
    sim.se(W).capture = false;
    sim.run(10000);
    if (stranger) {
      sim.inject(R, htonl(0x0A090909u),
                 datagram(FENL_PKT_NULL, FENL_FLAG_BC, 5, 40000, 0, 0, 1, {}, 0x77770000u));
      sim.run(100);
      ASSERT_EQ(fenlE_Node_removedCount(sim.e(R)), 1u) << "the writer's node pushed out";
    }
    for (uint32_t k = last + 1; k < count; ++k) {
      ASSERT_TRUE(sim.sendMsg(W, k, 1, 200));
      sim.run(20);
    }
    sim.run(3000);
    const std::string trace = expectEachOnceInOrderOrReported(sim, R, W, count, count - 1);
    if (testing::Test::HasFailure()) ADD_FAILURE() << "reader was handed:" << trace;
  }
}

// A writer's first point-to-point messages to a reader it just met: the
// second (two packets) overtakes the first, and both overtake the NULL that
// names where the stream starts; the second's last packet is lost (every
// copy, or only until the reader gave up waiting for it). The writer goes
// on: the reader hands the first message, reports the second's loss (or
// hands it), and hands the rest.
TEST(Schedule, AnUnfinishedMessageThatOvertookItsStreamsStartIsReportedNotDropped) {
  enum { R = 0, W = 1 };
  for (const bool forGood : {true, false}) {
    SCOPED_TRACE(forGood ? "lost for good" : "lost until late");
    Sim sim(0x0E27u);
    FenlConfig c;
    FenlConfig2 d;
    options(c, d);
    ASSERT_EQ(sim.add(c, d), R);
    sim.se(R).capture = false;
    sim.run(300);
    int64_t s = -1;
    bool nullHeld = false, firstHeld = false;
    std::vector<uint8_t> lastPkt;
    sim.dropIf = [&](int from, int to, const std::vector<uint8_t> &bytes) {
      const Wire w = parse(bytes);
      if (from != W || to != R) return false;
      const fenlE_Addr src = {sim.se(W).address, sim.se(W).ppPort, 0};
      if (w.type == FENL_PKT_NULL && w.msgNum == 0 && !nullHeld) {
        nullHeld = true;
        sim.net.push({sim.now + 6, sim.netSeq++, R, src, bytes});
        return true;
      }
      if (w.type != FENL_PKT_DATA || (w.flags & FENL_FLAG_BC)) return false;
      if (s < 0) s = w.seq;
      if (w.seq == uint32_t(s) && !firstHeld) {
        firstHeld = true;
        sim.net.push({sim.now + 3, sim.netSeq++, R, src, bytes});
        return true;
      }
      if (w.seq == uint32_t(s) + 2) {
        if (forGood) return true;
        if (lastPkt.empty()) lastPkt = bytes;
        return sim.now < 3000;
      }
      return false;
    };
    ASSERT_EQ(sim.add(c, d), W);
    sim.se(W).capture = false;
    ASSERT_TRUE(sim.sendMsg(W, 0, 1, 200, R));
    ASSERT_TRUE(sim.sendMsg(W, 1, 2, 200, R));
    sim.run(4000);
    for (uint32_t k = 2; k < 10; ++k) {
      ASSERT_TRUE(sim.sendMsg(W, k, 1, 200, R));
      sim.run(20);
    }
    sim.run(5000);
    ASSERT_TRUE(nullHeld && firstHeld);
    const std::string trace = expectEachOnceInOrderOrReported(sim, R, W, 10, 9);
    if (testing::Test::HasFailure()) ADD_FAILURE() << "reader was handed:" << trace;
  }
}

// A group DATA refused for room (one message lost for good, the next held
// behind the gap), and right behind it a NULL forged of the writer's next
// run, then one DATA forged of that run: the writer goes on. Each of its
// messages is handed once, in order; none after its loss was reported; a
// gap only behind a report. (Point-to-point, the writer learns of what it
// could not hand over at the room's limit: not judged here.)
TEST(Schedule, AForgedNullAndDataOfALaterRunHandNothingReportedLost) {
  enum { R = 0, W = 1 };
  const uint32_t count = 60, lostAt = 3;
  Sim sim(0x7E2Cu);
  ASSERT_NO_FATAL_FAILURE(addReaderAndWriter(sim));
  sim.run(300);
  int64_t first = -1;
  bool turned = false;
  sim.dropIf = [&](int from, int to, const std::vector<uint8_t> &bytes) {
    const Wire w = parse(bytes);
    if (from != W || to != R || w.type != FENL_PKT_DATA) return false;
    if (!(w.flags & FENL_FLAG_BC)) return false;
    if (first < 0) first = w.seq;
    if (w.seq == uint32_t(first) + lostAt) return true;  // lost for good
    if (w.seq == uint32_t(first) + lostAt + 2 && !turned) {
      turned = true;
      const uint32_t later = sim.se(W).senderStart + 1;
      const uint32_t bc = sim.e(W)->node->bcNode->nextSeq;
      const fenlE_Addr src = {sim.se(W).address, sim.se(W).ppPort, 0};
      sim.net.push({sim.now + sim.latency + 1, sim.netSeq++, R, src,
                    datagram(FENL_PKT_NULL, FENL_FLAG_BC, bc, sim.se(W).ppPort, 0, 0, 1, {},
                             later)});
      sim.net.push({sim.now + sim.latency + 2, sim.netSeq++, R, src,
                    bcData(bc, 1, 1, 0x7F000000u, FENL_FLAG_BC, later, sim.se(W).ppPort)});
      return false;
    }
    return false;
  };
  sim.e(R)->node->reassemblyLimit = 1;
  for (uint32_t k = 0; k < count; ++k) {
    ASSERT_TRUE(sim.sendMsg(W, k, 1, 200));
    sim.run(k < 12 ? 0 : 100);
  }
  sim.run(10000);
  ASSERT_TRUE(turned);
  int64_t prev = -1;
  int reports = 0;
  std::string trace;
  for (const Delivered &m : sim.se(R).delivered) {
    if (m.status) {
      if (m.node == sim.se(W).address &&
          (m.code == FENL_BC_MISSEDMSGS || m.code == FENL_PP_MISSEDMSGS ||
           m.code == FENL_INCMPLT_MSG)) {
        ++reports;
        trace += " [loss " + std::to_string(m.code) + "]";
      } else if (m.node == sim.se(W).address) {
        trace += " [" + std::to_string(m.code) + "]";
      }
      continue;
    }
    if (m.id >= count) continue;
    trace += " " + std::to_string(m.id);
    EXPECT_GT(int64_t(m.id), prev) << "out of order or twice";
    if (int64_t(m.id) == prev + 1)
      EXPECT_EQ(reports, 0) << "message " << m.id << " handed after its loss was reported";
    else
      EXPECT_GE(reports, 1) << "messages before " << m.id << " missing unreported";
    prev = m.id;
    reports = 0;
  }
  EXPECT_EQ(prev, int64_t(count) - 1) << "the last message";
  if (testing::Test::HasFailure()) ADD_FAILURE() << "reader was handed:" << trace;
}

// A writer's group messages, one lost once and the next held behind it
// filling the reader's room; one group DATA forged in the writer's name a
// little past the writer's last number comes then and is refused. The
// writer closes with nothing lost: the reader reports no loss. Or the
// writer is held up past the reader's time-out of it and then goes on: the
// reader hands every message it sent. (One named exactly the writer's next
// number follows on from its stream and is taken as the writer's, refused
// or not: its number, unlike its start, is not easily guessed.)
TEST(Schedule, AForgedGroupDataRefusedForRoomPastTheWritersLastCostsItNothing) {
  enum { R = 0, W = 1 };
  const uint32_t count = 20;
  for (const bool held : {false, true})
    for (const uint32_t past : {2u, 10u, 100u}) {
      SCOPED_TRACE(testing::Message() << (held ? "held up, " : "closed, ") << past << " past");
      Sim sim(0xC106Eu);
      ASSERT_NO_FATAL_FAILURE(addReaderAndWriter(sim));
      sim.run(300);
      int64_t first = -1;
      bool lost = false, forged = false;
      sim.dropIf = [&](int from, int to, const std::vector<uint8_t> &bytes) {
        const Wire w = parse(bytes);
        if (from != W || to != R || w.type != FENL_PKT_DATA || !(w.flags & FENL_FLAG_BC))
          return false;
        if (first < 0) first = w.seq;
        if (w.seq == uint32_t(first) + 1 && !lost) return lost = true;  // message 1, once
        if (w.seq == uint32_t(first) + 2 && !forged) {
          forged = true;
          sim.net.push({sim.now + sim.latency + 1, sim.netSeq++, R,
                        {sim.se(W).address, sim.se(W).ppPort, 0},
                        bcData(uint32_t(first) + count - 1 + past, 1, 1, 0x7F000000u, FENL_FLAG_BC,
                               sim.se(W).senderStart, sim.se(W).ppPort)});
        }
        return false;
      };
      sim.e(R)->node->reassemblyLimit = 1;
      uint32_t id = 0;
      for (; id < count; ++id) ASSERT_TRUE(sim.sendMsg(W, id, 1, 200));
      sim.run(3000);
      if (held) {
        sim.holdClock(W, 10000);
        sim.run(10000);
        for (; id < 2 * count; ++id) {
          ASSERT_TRUE(sim.sendMsg(W, id, 1, 200));
          sim.run(20);
        }
        sim.run(3000);
      }
      sim.close(W);
      sim.run(20000);
      ASSERT_TRUE(forged);
      std::vector<uint32_t> got;
      std::string trace;
      for (const Delivered &m : sim.se(R).delivered) {
        if (!m.status) {
          if (m.id == 0x7F000000u) ADD_FAILURE() << "the forged message handed";
          trace += " " + std::to_string(m.id);
          got.push_back(m.id);
          continue;
        }
        if (m.node != sim.se(W).address) continue;
        trace += " [" + std::to_string(m.code) + "]";
        if (!held && (m.code == FENL_PP_MISSEDMSGS || m.code == FENL_BC_MISSEDMSGS))
          ADD_FAILURE() << "a loss reported (status " << m.code << ", " << m.value
                        << "), nothing lost";
      }
      std::vector<uint32_t> want(id);
      for (uint32_t k = 0; k < id; ++k) want[k] = k;
      EXPECT_EQ(got, want) << "handed:" << trace;
    }
}

namespace {

// Reader R's view of writer W's group messages base .. base + count - 1:
// each handed at most once, in order, a gap only behind a loss reported
// about W since the message handed before it. Returns the last one handed
// (base - 1: none) and, in *trace, what was handed.
int64_t judgeRange(Sim &sim, int R, int W, uint32_t base, uint32_t count, std::string *trace,
                   int *lossReports = nullptr) {
  int64_t prev = int64_t(base) - 1;
  int reports = 0;
  for (const Delivered &m : sim.se(R).delivered) {
    if (m.status) {
      if (m.node != sim.se(W).address) continue;
      if (m.code == FENL_BC_MISSEDMSGS || m.code == FENL_PP_MISSEDMSGS ||
          m.code == FENL_INCMPLT_MSG) {
        ++reports;
        if (lossReports) ++*lossReports;
        *trace += " [loss " + std::to_string(m.code) + "]";
      } else {
        *trace += " [" + std::to_string(m.code) + "]";
      }
      continue;
    }
    *trace += " " + std::to_string(m.id);
    if (m.id < base || m.id >= base + count) continue;
    EXPECT_GT(int64_t(m.id), prev) << "out of order or twice";
    if (int64_t(m.id) > prev + 1)
      EXPECT_GE(reports, 1) << "messages before " << m.id << " missing unreported";
    prev = m.id;
    reports = 0;
  }
  return prev;
}

}  // namespace

// A writer quiet past the resync time starts again with the same start (a
// process started again within the same second): its numbers go back to
// where its first run began. Its start-up NULL reaches the reader, or is
// lost (every copy), the first DATA's first copy lost too, or the new run
// sends one message only and stays quiet. Every message of the new run is
// handed once, in order, or its loss reported; the last one handed while
// the writer lives on (no later message needed to free it). Not when the
// first DATA's first copy of a one-message run is lost and its start-up
// NULL heard: that message comes with the writer's next one, its NULLs
// alone confirming nothing (two NULLs in its name, one held up in the
// network, would otherwise start its stream again and hand it twice).
TEST(Schedule, AWriterStartedAgainWithTheSameStartIsHeardFromItsFirstMessage) {
  enum { R = 0, W = 1 };
  struct Row {
    const char *name;
    bool nullLost;
    bool firstDataLost;
    uint32_t count;
    bool later = false;  // one more message after a quiet spell
  };
  const Row rows[] = {
      {"nothing lost", false, false, 10},
      {"its start-up NULL lost", true, false, 10},
      {"its start-up NULL and its first DATA's first copy lost", true, true, 10},
      {"its start-up NULL lost, one message only", true, false, 1},
      {"its first DATA's first copy lost, one more message after a while", false, true, 1, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Sim sim(0x5A5Eu);
    ASSERT_NO_FATAL_FAILURE(addReaderAndWriter(sim));
    sim.run(300);
    bool run2Data = false, firstDropped = false;
    sim.dropIf = [&](int from, int to, const std::vector<uint8_t> &bytes) {
      const Wire w = parse(bytes);
      if (from != W || to != R || sim.se(W).restarts != 1) return false;
      if (w.type == FENL_PKT_NULL && !run2Data) return row.nullLost;
      if (w.type != FENL_PKT_DATA || !(w.flags & FENL_FLAG_BC)) return false;
      run2Data = true;
      if (row.firstDataLost && !firstDropped) return firstDropped = true;
      return false;
    };
    for (uint32_t k = 0; k < 30; ++k) ASSERT_TRUE(sim.sendMsg(W, k, 1, 200));
    sim.run(12000);  // quiet past the resync time
    const uint32_t start = sim.se(W).senderStart;
    ASSERT_TRUE(sim.restart(W));
    sim.se(W).senderStart = start;  // the same start
    sim.se(W).capture = false;
    sim.run(5);
    for (uint32_t k = 0; k < row.count; ++k) {
      ASSERT_TRUE(sim.sendMsg(W, 100 + k, 1, 200));
      sim.run(20);
    }
    sim.run(3000);
    const uint32_t sent = row.count + (row.later ? 1 : 0);
    if (row.later) {
      ASSERT_TRUE(sim.sendMsg(W, 100 + row.count, 1, 200));
      sim.run(3000);
    }
    const int parts = testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    std::string trace;
    const int64_t last = judgeRange(sim, R, W, 100, sent, &trace);
    EXPECT_EQ(last, int64_t(99 + sent)) << "the new run's last message, the writer living on";
    if (testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() != parts)
      ADD_FAILURE() << "reader was handed:" << trace;
  }
}

// A writer quiet past the resync time, then two group datagrams in its
// name, of its run, numbered behind its stream, the second following on
// from the first (any host can send them). The writer then goes on: none
// of its messages handed twice or out of order, a gap only behind a loss
// reported, its last message handed.
TEST(Schedule, TwoDatagramsNumberedBehindAQuietWritersStreamHandNothingTwice) {
  enum { R = 0, W = 1 };
  const uint32_t count = 20, burst = 10;
  struct Row {
    const char *name;
    uint8_t t1, t2;
    uint32_t d2;  // the second's number, past the first's
  };
  const Row rows[] = {
      {"DATA, then the next DATA", FENL_PKT_DATA, FENL_PKT_DATA, 1},
      {"NULL, then a DATA of its number", FENL_PKT_NULL, FENL_PKT_DATA, 0},
      {"DATA, then a NULL naming the next", FENL_PKT_DATA, FENL_PKT_NULL, 1},
  };
  for (const Row &row : rows)
    for (const uint32_t behindBy : {2u, 8u}) {
      SCOPED_TRACE(testing::Message() << row.name << ", " << behindBy << " behind");
      Sim sim(0x2F0Eu);
      ASSERT_NO_FATAL_FAILURE(addReaderAndWriter(sim));
      sim.run(300);
      int64_t first = -1;
      sim.dropIf = [&](int from, int to, const std::vector<uint8_t> &bytes) {
        const Wire w = parse(bytes);
        if (from == W && to == R && w.type == FENL_PKT_DATA && (w.flags & FENL_FLAG_BC) &&
            first < 0)
          first = w.seq;
        return false;
      };
      for (uint32_t k = 0; k < burst; ++k) ASSERT_TRUE(sim.sendMsg(W, k, 1, 200));
      sim.run(12000);  // quiet past the resync time
      ASSERT_GE(first, 0);
      const uint32_t b = uint32_t(first) + burst - behindBy;
      const fenlE_Addr from = {sim.se(W).address, sim.se(W).ppPort, 0};
      const uint32_t ss = sim.se(W).senderStart;
      const uint16_t port = sim.se(W).ppPort;
      auto forged = [&](uint8_t t, uint32_t seq) {
        return t == FENL_PKT_NULL
                   ? datagram(FENL_PKT_NULL, FENL_FLAG_BC, seq, port, 0, 0, 1, {}, ss)
                   : bcData(seq, 1, 1, 0x7F000000u + seq, FENL_FLAG_BC, ss, port);
      };
      sim.net.push({sim.now + 1, sim.netSeq++, R, from, forged(row.t1, b)});
      sim.net.push({sim.now + 2, sim.netSeq++, R, from, forged(row.t2, b + row.d2)});
      sim.run(50);
      for (uint32_t k = burst; k < count; ++k) {
        ASSERT_TRUE(sim.sendMsg(W, k, 1, 200));
        sim.run(20);
      }
      sim.run(3000);
      std::string trace;
      const int64_t last = judgeRange(sim, R, W, 0, count, &trace);
      EXPECT_EQ(last, int64_t(count) - 1) << "the writer's last message";
      if (testing::Test::HasFailure()) ADD_FAILURE() << "reader was handed:" << trace;
    }
}

// The writer's own NULLs of its start-up schedule, each naming its next
// number then, reach the reader late (held up in the network past the
// resync time, the DATA sent after them on time), one after the other; or
// only its last one does, behind one NULL forged in its name at the
// stream's start (easily guessed). The writer's clock may be held
// meanwhile (a stalled process: its packets kept longer), not past the
// reader's time-out of it. Nothing was lost: the reader hands each message
// once, in order, reports no loss, and hands the writer's later messages.
TEST(Schedule, TheWritersOwnNULLsHeldUpPastTheResyncTimeStartNothingAgain) {
  enum { R = 0, W = 1 };
  const uint32_t count = 20;
  struct Row {
    const char *name;
    bool forged;  // one forged NULL, only the writer's last NULL held up
    bool held;    // the writer's clock held
  };
  const Row rows[] = {
      {"its NULLs held up", false, false},
      {"its NULLs held up, its clock held", false, true},
      {"one forged NULL, its last NULL held up", true, false},
      {"one forged NULL, its last NULL held up, its clock held", true, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Sim sim(0x4E11u);
    int64_t first = -1;
    const uint64_t at = 6000;  // past the resync time of quiet
    sim.dropIf = [&](int from, int to, const std::vector<uint8_t> &bytes) {
      const Wire w = parse(bytes);
      if (from != W || to != R) return false;
      if (w.type == FENL_PKT_DATA && (w.flags & FENL_FLAG_BC) && first < 0) first = w.seq;
      if (w.type != FENL_PKT_NULL || first < 0 || w.seq == uint32_t(first)) return false;
      if (row.forged && w.seq - uint32_t(first) < 2) return false;
      const fenlE_Addr src = {sim.se(W).address, sim.se(W).ppPort, 0};
      sim.net.push({std::max<uint64_t>(sim.now + 1, at), sim.netSeq++, R, src, bytes});
      return true;
    };
    ASSERT_NO_FATAL_FAILURE(addReaderAndWriter(sim));
    sim.run(5);
    ASSERT_TRUE(sim.sendMsg(W, 0, 1, 200));  // before the NULLs naming 1
    sim.run(1000);
    for (uint32_t k = 1; k < 16; ++k) {  // before the NULL naming 16
      ASSERT_TRUE(sim.sendMsg(W, k, 1, 200));
      sim.run(25);
    }
    sim.run(1805 - sim.now);
    ASSERT_TRUE(sim.sendMsg(W, 16, 1, 200));  // after it
    sim.run(5);
    ASSERT_GE(first, 0);
    if (row.forged) {
      const fenlE_Addr src = {sim.se(W).address, sim.se(W).ppPort, 0};
      sim.net.push({at - 1, sim.netSeq++, R, src,
                    datagram(FENL_PKT_NULL, FENL_FLAG_BC, uint32_t(first), sim.se(W).ppPort, 0, 0,
                             1, {}, sim.se(W).senderStart)});
    }
    if (row.held) sim.holdClock(W, 5000);
    sim.run(9000);
    for (uint32_t k = 17; k < count; ++k) {
      ASSERT_TRUE(sim.sendMsg(W, k, 1, 200));
      sim.run(20);
    }
    sim.run(3000);
    std::string trace;
    int reports = 0;
    const int64_t last = judgeRange(sim, R, W, 0, count, &trace, &reports);
    EXPECT_EQ(last, int64_t(count) - 1) << "the writer's last message";
    EXPECT_EQ(reports, 0) << "nothing was lost";
    if (testing::Test::HasFailure()) ADD_FAILURE() << "reader was handed:" << trace;
  }
}
