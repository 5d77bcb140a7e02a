// The transport's promise over seeded random schedules: 1-3 writers and 1-2
// readers in the simulation, and per kind of schedule one way the network
// or the hosts misbehave (loss bursts of 1-50 datagrams on each leg,
// duplication and reordering by up to 80 ms, late joiners, writers
// restarted, also again within a second, readers restarted while the
// writers' first DATA to them is lost, clocks held for 0.2-3 s so that live
// peers time each other out, datagrams of a writer's run delayed past its
// restart), or all of them at once. Judged only by what each run of each
// engine takes from its queue: every stream's messages in order and once, or
// a loss status of the stream (missed messages, an incomplete message, a
// resync; a time-out is none) before the writer's next message; after a
// quiet spell the closing message of every stream is delivered.
//
// Excused by rule (the receiver cannot know of them): messages sent before
// the receiving run started; at the start of a stream (a receiver's first
// message of a writer's run), broadcast messages for which no NULL or
// heartbeat announcing an earlier number reached the receiver before its
// first DATA of that writer's run, and point-to-point messages sent before
// the writer had heard the receiving run; the tail of a writer's run that
// was killed. Not excused: a message of an earlier run after one of a
// later run, a message handed twice or out of order, after a reboot status
// too, and a loss reported for one message covering a gap met after the
// writer's next.
//
// FENL_RANDOM_SEEDS sets the seeds per kind (default 6, from 1);
// FENL_RANDOM_FIRST the first of them; FENL_RANDOM_KIND runs one kind only;
// FENL_RANDOM_LIST lists every failing seed instead of stopping at the
// first; FENL_RANDOM_TRACE prints what a failing seed's engines took. scripts/fenl_random_seeds.sh
// runs thousands and prints the seeds that fail.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Engine/fenlE_NodeInt.h"
#include "fenl_sim.h"

using namespace fenl_sim;

namespace {

enum Kind {
  kLoss,
  kReorder,
  kLate,
  kWriterRestart,
  kReaderRestart,
  kHeldClock,
  kWrap,
  kOldRun,
  kFullTable,
  kAll,
  kKinds
};
const char *const kKindNames[kKinds] = {"loss",      "reorder", "late",      "writerRestart",
                                        "readerRestart", "heldClock", "wrap", "oldRun",
                                        "fullTable", "all"};

// Message ids: the sending engine, its run, point-to-point or broadcast,
// and the number in that stream (point-to-point: per destination).
constexpr uint32_t kPP = 1u << 20;
uint32_t msgId(int from, int run, bool pp, uint32_t serial) {
  return uint32_t(from) << 24 | uint32_t(run & 7) << 21 | (pp ? kPP : 0) | serial;
}

struct SentMsg {
  uint64_t at;         // event counter when sent
  uint32_t bcSeq;      // broadcast: the number of its first packet
  uint32_t nextNum = 0;  // the stream's number after its last packet
  int heardRunOfDest;  // point-to-point: the destination's run its node had heard (-1: none)
  std::vector<int> heardRuns;  // broadcast: the run of each engine its node had heard
};

// One stream: (sender, sender's run, pp, destination or -1).
using StreamKey = std::tuple<int, int, bool, int>;

struct RunInfo {
  size_t firstDelivered;  // index into the engine's delivered list
  uint64_t startedAt;     // event counter
};

struct Arrivals {
  uint64_t firstBcData = UINT64_MAX;
  std::vector<std::pair<uint64_t, uint32_t>> announced;  // (arrival counter, number)
  // NULLs and heartbeats sent to this run: (counter, number).
  std::vector<std::pair<uint64_t, uint32_t>> announcedSent;
  // Every number of the writer's that reached this run: each DATA's (its
  // broadcast or its point-to-point stream's), each NULL's and heartbeat's
  // (the broadcast number after the last sent), each NULL's starting the
  // point-to-point stream again (the start it names); with each, how many
  // the receiver had taken from its queue when it came.
  std::vector<std::pair<uint32_t, size_t>> bcData, ppData, bcNext, ppStart;
};

class World {
 public:
  World(uint64_t seed, Kind kind)
      : sim(seed),
        rng(uint32_t(seed * 2654435761u) ^ uint32_t(kind)),
        moves(uint32_t(seed * 2246822519u) ^ 0x5EED5EEDu),
        quick(uint32_t(seed * 2654435769u) ^ 0x0A1E5EC0u),
        kind(kind) {}

  Sim sim;
  std::mt19937 rng;
  // The moves added later (numbers that start anywhere, datagrams of a run
  // delayed past the next run, full node tables) draw from their own
  // generator, so the schedules of the earlier moves stay as they were.
  std::mt19937 moves;
  // Restarts within a second of the last, on their own generator too.
  std::mt19937 quick;
  std::mt19937 closeRng{0xC1053u};
  Kind kind;
  int readers = 0, writers = 0;
  std::vector<bool> isWriter;
  uint64_t events = 0;
  std::map<int, std::vector<RunInfo>> runs;                         // engine -> its runs
  std::map<uint32_t, std::pair<int, int>> bySenderStart;            // -> (engine, run)
  std::map<StreamKey, std::vector<SentMsg>> sent;                   // stream -> by serial
  std::map<std::tuple<int, int, int, int>, Arrivals> arrivals;      // (to, run, from, run)
  std::map<std::pair<int, int>, int> burstLeft;                     // leg -> datagrams to drop
  std::map<std::pair<int, int>, bool> dropFirstData[2];             // (writer, reader) bc/pp
  double burstRate = 0;
  bool faults = true;
  // Datagrams of each engine's current run held back until it restarts:
  // (destination, bytes).
  std::map<int, std::vector<std::pair<int, std::vector<uint8_t>>>> heldBack;
  bool fullTable = false;
  uint32_t strangers = 0;
  // Closing moves (strict runs only): a restart is in some cases a close
  // first, right after a burst of broadcast messages at loss.
  bool closeMoves = false;
  // Forged datagrams now and then (attack runs only): a DATA in a live
  // writer's name (its address and port) of its next run or of its run far
  // ahead, to one reader; its message id names no engine (127).
  bool forgeMoves = false;
  std::mt19937 forgeRng{0xF0463u};
  int forgeStep = -1;
  int forgeHow = -1;  // FENL_FORGE_HOW: only this kind of forged datagram
  std::map<std::pair<int, int>, uint64_t> closedAt;  // (engine, run) -> sim time of its close
  std::map<std::pair<int, int>, uint64_t> runStartMs;  // (engine, run) -> sim time

  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }
  bool maybe(double p) { return std::uniform_real_distribution<double>(0, 1)(moves) < p; }
  int upTo(int n) { return int(rng() % uint32_t(n)); }
  bool has(Kind k) const { return kind == k || kind == kAll; }

  FenlConfig c{};
  FenlConfig2 d{};

  void noteRun(int i) {
    runStartMs[{i, int(runs[i].size())}] = sim.now;
    runs[i].push_back({sim.se(i).delivered.size(), ++events});
    bySenderStart[sim.se(i).senderStart] = {i, sim.se(i).restarts};
  }
  // A run's numbers start anywhere, in half the runs less than 600 before
  // the wrap.
  void startNumbers(int i) {
    if (!has(kWrap)) return;
    const uint32_t n = maybe(0.5) ? 0xFFFFFFFFu - moves() % 600 : uint32_t(moves());
    sim.startNumbersAt(i, n);
  }
  int add() {
    const int i = sim.add(c, d);
    sim.se(i).capture = false;
    startNumbers(i);
    noteRun(i);
    return i;
  }
  void restart(int i) {
    // A restarted writer takes its start from the host's record of the last
    // one handed out on its port: later than every earlier run's, also when
    // another process reopens it within the same second or its clock was
    // set back; the simulator's restart hands out such a start. (This draw,
    // once the clock set back, keeps the schedules drawn before as they were.)
    if (kind == kOldRun) (void)maybe(0.3);
    if (closeMoves && closeRng() % 2 == 0) {
      // Messages queued at close: a burst, then the close, no linger.
      const uint32_t burst = 1 + closeRng() % 20;
      for (uint32_t k = 0; k < burst; ++k) sendQueuedAtClose(i);
      closedAt[{i, sim.se(i).restarts}] = sim.now;
      sim.close(i);
      sim.run(closeRng() % 3 == 0 ? 0 : 1 + closeRng() % 50);
    }
    ASSERT_TRUE(sim.restart(i));
    startNumbers(i);
    noteRun(i);
    // What its earlier run sent and was held back arrives now, within 100 ms.
    for (auto &h : heldBack[i])
      sim.net.push({sim.now + 1 + moves() % 100, sim.netSeq++, h.first,
                    {sim.se(i).address, sim.se(i).ppPort, 0}, std::move(h.second)});
    heldBack[i].clear();
    if (has(kReaderRestart) && !isWriter[size_t(i)]) {
      // Its first DATA of each kind from each writer is lost.
      for (int w = 0; w < int(isWriter.size()); ++w)
        if (isWriter[size_t(w)]) dropFirstData[0][{w, i}] = dropFirstData[1][{w, i}] = true;
    }
  }
  bool running(int i) const { return i < int(sim.engines.size()) && sim.engines[size_t(i)]->engine; }

  // One message queued just before a close: broadcast, or (ppCloses) as
  // often point-to-point to one of the running engines of the other role.
  bool ppCloses = false;
  bool noTailExcuse = getenv("FENL_NO_TAIL_EXCUSE") != nullptr;  // to weigh the excuse
  void sendQueuedAtClose(int i) {
    if (ppCloses && closeRng() % 2 == 0) {
      std::vector<int> to;
      for (int r = 0; r < int(sim.engines.size()); ++r)
        if (r != i && running(r) && isWriter[size_t(r)] != isWriter[size_t(i)]) to.push_back(r);
      if (!to.empty()) {
        send(i, true, to[closeRng() % to.size()]);
        return;
      }
    }
    send(i, false, -1);
  }

  // Every writer closed at loss with a burst queued, and not started again.
  double finalCloseLoss = -1;
  // The packets each engine may hold out of order (0: the default): a small
  // room refuses what comes past it, the tail of a close too.
  uint32_t room = 0;
  void closeAllAtLoss() {
    sim.defaultLeg.loss = finalCloseLoss;
    for (int i = 0; i < int(sim.engines.size()); ++i) {
      if (!isWriter[size_t(i)] || !running(i)) continue;
      const uint32_t burst = 1 + closeRng() % 40;
      for (uint32_t k = 0; k < burst; ++k) sendQueuedAtClose(i);
      closedAt[{i, sim.se(i).restarts}] = sim.now;
      sim.close(i);
      sim.run(closeRng() % 3 == 0 ? 0 : 1 + closeRng() % 50);
    }
    sim.run(10000);
  }

  // The run of engine `of` that engine `by`'s node for it last heard, or -1.
  int heardRun(int by, int of) {
    const fenlE_Addr a = {sim.se(of).address, sim.se(of).ppPort, sim.se(by).ppPort};
    fenlE_Node *n = Node_find(sim.e(by), &a);
    if (!n || !n->haveSenderStart) return -1;
    auto it = bySenderStart.find(n->senderStart);
    return it != bySenderStart.end() && it->second.first == of ? it->second.second : -1;
  }

  void send(int from, bool pp, int to) {
    if (!running(from) || (pp && !running(to))) return;
    const int run = sim.se(from).restarts;
    auto &list = sent[{from, run, pp, pp ? to : -1}];
    SentMsg m;
    m.at = ++events;
    m.bcSeq = sim.e(from)->node->bcNode->nextSeq;
    m.heardRunOfDest = pp ? heardRun(from, to) : -1;
    if (!pp)
      for (int r = 0; r < int(sim.engines.size()); ++r)
        m.heardRuns.push_back(r != from && running(r) ? heardRun(from, r) : -1);
    const uint32_t serial = uint32_t(list.size());
    list.push_back(m);
    const int pkts = 1 + upTo(pp ? 3 : 4);
    ASSERT_TRUE(sim.sendMsg(from, msgId(from, run, pp, serial), pkts, 200, pp ? to : -1));
    if (!pp) {
      list.back().nextNum = sim.e(from)->node->bcNode->nextSeq;
    } else {
      const fenlE_Addr a = {sim.se(to).address, sim.se(to).ppPort, sim.se(from).ppPort};
      if (fenlE_Node *n = Node_find(sim.e(from), &a)) list.back().nextNum = n->nextSeq;
    }
  }

  void setUp() {
    Sim::defaults(c, d);
    d.useClockPeriod = 0;
    d.statusMask = 0x3F;
    d.statusHoldoff = 0;
    // A time-out after 3 x 5 silent full ticks (1.5 s): a held clock of up
    // to 3 s times live peers out.
    d.heartbeatPeriod = 4;
    d.heartbeatCount = 2;
    readers = 1 + upTo(2);
    writers = 1 + upTo(3);
    // Node tables at their bound: each engine has room for its peers and
    // no more, while strangers' lone datagrams keep coming.
    fullTable = has(kFullTable) && (kind == kFullTable || maybe(0.3));
    if (fullTable) d.maxNodes = uint32_t(readers + writers - 1);
    if (room) d.reassemblyLimit = room;
    sim.dropIf = [this](int from, int to, const std::vector<uint8_t> &bytes) {
      const Wire w = parse(bytes);
      if ((w.type == FENL_PKT_NULL || w.type == FENL_PKT_HEARTBEAT) && running(to))
        arrivals[{to, sim.se(to).restarts, from, sim.se(from).restarts}].announcedSent.emplace_back(
            ++events, w.seq);
      if (w.type == FENL_PKT_DATA) {
        const bool pp = (w.flags & FENL_FLAG_BC) == 0;
        auto it = dropFirstData[pp].find({from, to});
        if (it != dropFirstData[pp].end() && it->second) {
          it->second = false;
          return true;
        }
      }
      if (!faults) return false;
      if (has(kOldRun) && heldBack[from].size() < 6 && maybe(0.01)) {
        heldBack[from].emplace_back(to, bytes);
        return true;
      }
      int &left = burstLeft[{from, to}];
      if (left == 0 && burstRate > 0 && chance(burstRate)) left = 1 + upTo(50);
      if (left > 0) {
        --left;
        return true;
      }
      return false;
    };
    sim.onArrive = [this](int to, const std::vector<uint8_t> &bytes) {
      uint32_t ss;
      memcpy(&ss, &bytes[4], 4);
      auto it = bySenderStart.find(ss);
      if (it == bySenderStart.end()) return;
      const Wire w = parse(bytes);
      Arrivals &a = arrivals[{to, sim.se(to).restarts, it->second.first, it->second.second}];
      const uint64_t at = ++events;
      if (w.type == FENL_PKT_DATA && (w.flags & FENL_FLAG_BC))
        a.firstBcData = std::min(a.firstBcData, at);
      else if (w.type == FENL_PKT_NULL || w.type == FENL_PKT_HEARTBEAT)
        a.announced.emplace_back(at, w.seq);
      const size_t taken = sim.se(to).delivered.size();
      if (w.type == FENL_PKT_DATA)
        ((w.flags & FENL_FLAG_BC) ? a.bcData : a.ppData).emplace_back(w.seq, taken);
      if (w.type == FENL_PKT_NULL || w.type == FENL_PKT_HEARTBEAT) a.bcNext.emplace_back(w.seq, taken);
      if (w.type == FENL_PKT_NULL && w.msgNum == 0)
        a.ppStart.emplace_back(fenlE_node::ppStreamStart(w.seq), taken);
    };
    if (has(kLoss)) burstRate = 0.004;
    if (has(kReorder)) {
      sim.defaultLeg.dup = 0.05;
      sim.defaultLeg.reorder = 0.1;
      sim.defaultLeg.reorderMax = 80;
    }
  }

  void play() {
    setUp();
    const int total = readers + writers;
    // Who starts when: late joiners start during the traffic.
    std::vector<int> startStep(static_cast<size_t>(total), 0);
    for (int i = 0; i < total; ++i)
      if (has(kLate) && chance(0.5)) startStep[size_t(i)] = 1 + upTo(300);
    // Engines are added in order of their start; the first `readers` added
    // of the readers... roles follow the order of the role list.
    std::vector<bool> roleWriter(static_cast<size_t>(total));
    for (int i = 0; i < total; ++i) roleWriter[size_t(i)] = i >= readers;
    std::vector<int> order(static_cast<size_t>(total));
    for (int i = 0; i < total; ++i) order[size_t(i)] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return startStep[size_t(a)] < startStep[size_t(b)]; });
    std::vector<int> startAt;  // steps, in index order
    for (int k : order) {
      isWriter.push_back(roleWriter[size_t(k)]);
      startAt.push_back(startStep[size_t(k)]);
    }
    int added = 0;
    auto addDue = [&](int step) {
      while (added < total && startAt[size_t(added)] <= step) {
        ASSERT_EQ(add(), added);
        ++added;
      }
    };
    addDue(0);
    sim.run(300);

    // The faults of the kind, at chosen steps of 10 ms.
    std::map<int, std::vector<std::pair<char, int>>> plan;  // step -> (what, engine)
    auto pick = [&](bool writer) {
      std::vector<int> c2;
      for (int i = 0; i < total; ++i)
        if (isWriter[size_t(i)] == writer) c2.push_back(i);
      return c2[size_t(upTo(int(c2.size())))];
    };
    if (has(kWriterRestart)) {
      const int s = 50 + upTo(300);
      const int w = pick(true);
      plan[s].push_back({'R', w});
      if (chance(0.5)) plan[s + 20 + upTo(280)].push_back({'R', w});  // twice within 3 s
      // Restarted again by another process within the same second.
      if (quick() % 3 == 0) plan[s + 1 + int(quick() % 90)].push_back({'R', w});
    }
    if (has(kReaderRestart)) {
      plan[50 + upTo(350)].push_back({'R', pick(false)});
      if (chance(0.5)) plan[50 + upTo(350)].push_back({'R', pick(false)});
    }
    if (kind == kOldRun) {  // restarts, for datagrams to be held past
      plan[50 + upTo(350)].push_back({'R', upTo(total)});
      if (chance(0.5)) plan[50 + upTo(350)].push_back({'R', upTo(total)});
    }
    if (has(kHeldClock)) {
      const int n = 1 + upTo(2);
      for (int k = 0; k < n; ++k) plan[30 + upTo(350)].push_back({'H', upTo(total)});
    }

    for (int step = 0; step < 450; ++step) {
      addDue(step);
      for (auto &what : plan[step]) {
        if (!running(what.second)) continue;
        if (what.first == 'R') {
          if (getenv("FENL_RANDOM_TRACE")) printf("step %d: engine %d restarted\n", step, what.second);
          restart(what.second);
        }
        else {
          const uint64_t hold = 200 + uint64_t(upTo(2801));
          if (getenv("FENL_RANDOM_TRACE"))
            printf("step %d: engine %d clock held %llu ms\n", step, what.second, (unsigned long long)hold);
          sim.holdClock(what.second, hold);
        }
      }
      for (int i = 0; i < added; ++i) {
        if (!running(i)) continue;
        if (isWriter[size_t(i)]) {
          if (chance(0.3)) send(i, false, -1);
          if (chance(0.15)) {
            const int r = pickAdded(false, added);
            if (r >= 0) send(i, true, r);
          }
        } else {
          if (chance(0.02)) send(i, false, -1);
          if (chance(0.02)) {
            const int w = pickAdded(true, added);
            if (w >= 0) send(i, true, w);
          }
        }
      }
      if (fullTable && maybe(0.1)) stranger(added);
      if (forgeMoves && step == forgeStep) forge(added);
      sim.run(has(kWriterRestart) && chance(0.2) ? 1 : 10);
      if (::testing::Test::HasFatalFailure()) return;
    }
    addDue(INT32_MAX);
    // A quiet spell without faults, then the closing messages.
    faults = false;
    sim.defaultLeg = {};
    for (auto &f : dropFirstData)
      for (auto &kv : f) kv.second = false;
    sim.run(4000);
    for (int i = 0; i < total; ++i) {
      send(i, false, -1);
      for (int r = 0; r < total; ++r)
        if (isWriter[size_t(r)] != isWriter[size_t(i)]) send(i, true, r);
    }
    sim.run(10000);
    if (finalCloseLoss >= 0) closeAllAtLoss();
  }

  // What every engine took, run by run (FENL_RANDOM_TRACE).
  void trace() {
    for (const auto &e : sim.engines) {
      printf("engine %d (%s), runs at", e->index, isWriter[size_t(e->index)] ? "writer" : "reader");
      for (const auto &r : runs[e->index]) printf(" %zu", r.firstDelivered);
      printf("\n");
      size_t k = 0;
      for (const Delivered &m : e->delivered) {
        if (m.status)
          printf("  %zu status %u from %d value %u\n", k, m.code,
                 engineOfAddress(m.node), m.value);
        else
          printf("  %zu %d/%d/%s/%u\n", k, int(m.id >> 24), int(m.id >> 21 & 7),
                 (m.id & kPP) ? "pp" : "bc", m.id & (kPP - 1));
        ++k;
      }
    }
  }

  // A lone NULL from a source no engine knows, to one engine or the group.
  void stranger(int added) {
    const uint32_t addr = htonl(0x0A010000u + (++strangers & 0xFFFF));
    const auto bytes = datagram(FENL_PKT_NULL, FENL_FLAG_BC, uint32_t(moves()), uint16_t(moves()),
                                0, 0, 1, {}, uint32_t(moves()));
    for (int i = 0; i < added; ++i)
      if (running(i) && (maybe(0.5) || i == added - 1)) sim.inject(i, addr, bytes);
  }

  void forge(int added) {
    std::vector<int> ws, rs;
    for (int i = 0; i < added; ++i)
      if (running(i)) (isWriter[size_t(i)] ? ws : rs).push_back(i);
    if (ws.empty() || rs.empty()) return;
    const int w = ws[forgeRng() % ws.size()], r = rs[forgeRng() % rs.size()];
    const uint32_t how = forgeHow >= 0 ? uint32_t(forgeHow) : forgeRng() % 4;
    if (getenv("FENL_RANDOM_TRACE"))
      printf("forged datagram %u in engine %d's name to engine %d at step %d\n", how, w, r, forgeStep);
    const uint32_t next = sim.e(w)->node->bcNode->nextSeq;
    uint32_t ss = sim.se(w).senderStart, seq = next;
    uint8_t flags = FENL_FLAG_BC;
    if (how == 0) ss += 0x01000000u;           // its next run, at the live number
    else if (how == 1) seq = next + 5000;       // its run far ahead
    else if (how == 2) ss += 0x00000001u;       // a run a second later, far ahead
    else flags = 0, ss += 0x01000000u, seq = 1;  // its next run, point-to-point
    if (how == 2) seq = next + 100000;
    const auto bytes = bcData(seq, 1, 1, 0x7F000000u, flags, ss, sim.se(w).ppPort);
    sim.net.push({sim.now + 1 + forgeRng() % 20, sim.netSeq++, r,
                  {sim.se(w).address, sim.se(w).ppPort, 0}, bytes});
  }

  int pickAdded(bool writer, int added) {
    std::vector<int> c2;
    for (int i = 0; i < added; ++i)
      if (isWriter[size_t(i)] == writer && running(i)) c2.push_back(i);
    return c2.empty() ? -1 : c2[size_t(upTo(int(c2.size())))];
  }

  int engineOfAddress(uint32_t a) const {
    for (const auto &e : sim.engines)
      if (e->address == a) return e->index;
    return -1;
  }

  // Every run of every engine against every stream it is sent. Returns the
  // violations found, one line each.
  std::vector<std::string> judge() {
    std::vector<std::string> bad;
    const int total = int(sim.engines.size());
    for (int r = 0; r < total; ++r) {
      const auto &rs = runs[r];
      const auto &all = sim.se(r).delivered;
      for (size_t b = 0; b < rs.size(); ++b) {
        const size_t from = rs[b].firstDelivered;
        const size_t to = b + 1 < rs.size() ? rs[b + 1].firstDelivered : all.size();
        judgeRun(r, int(b), rs[b].startedAt, all, from, to, b + 1 == rs.size(), &bad);
      }
    }
    return bad;
  }

  void judgeRun(int r, int b, uint64_t started, const std::vector<Delivered> &all, size_t first,
                size_t end, bool last, std::vector<std::string> *bad) {
    std::map<std::pair<int, bool>, bool> rebooted;  // (sender, pp)
    // A loss status of the writer's stream holds until the next message of
    // that writer handed, whichever run it is of (a status names the
    // writer, not its run); a time-out is no loss status.
    std::map<std::pair<int, bool>, bool> reported;  // (sender, pp)
    std::map<std::pair<int, bool>, int> curRun;
    std::map<StreamKey, int64_t> prev;
    auto say = [&](const std::string &what) {
      std::ostringstream o;
      o << "engine " << r << " run " << b << ": " << what;
      bad->push_back(o.str());
    };
    for (size_t k = first; k < end; ++k) {
      const Delivered &m = all[k];
      if (m.status) {
        const int f = engineOfAddress(m.node);
        if (f < 0) continue;
        for (bool pp : {false, true}) {
          if (m.code == FENL_INCMPLT_MSG || m.code == (pp ? FENL_PP_MISSEDMSGS : FENL_BC_MISSEDMSGS) ||
              (!pp && m.code == FENL_RESYNC))
            reported[{f, pp}] = true;
          if (m.code == FENL_REBOOT) rebooted[{f, pp}] = true;
        }
        continue;
      }
      const int f = int(m.id >> 24);
      const int a = int(m.id >> 21 & 7);
      const bool pp = (m.id & kPP) != 0;
      const int64_t s = m.id & (kPP - 1);
      const StreamKey key{f, a, pp, pp ? r : -1};
      std::ostringstream what;
      what << "message " << f << "/" << a << (pp ? "/pp/" : "/bc/") << s;
      if (m.pkts != m.order.size()) say(what.str() + ": packets missing");
      auto cr = curRun.find({f, pp});
      if (cr != curRun.end() && cr->second != a) {
        if (!rebooted[{f, pp}]) say(what.str() + ": another run of the writer without a REBOOT");
        // Never an earlier run's message after a later run's.
        if (a < cr->second)
          say(what.str() + ": an earlier run's message after run " + std::to_string(cr->second) +
              "'s");
      }
      curRun[{f, pp}] = a;
      auto pv = prev.find(key);
      const int64_t p = pv == prev.end() ? -1 : pv->second;
      if (s <= p) {
        // Never twice, nor out of order, REBOOT or not.
        say(what.str() + ": out of order or twice");
      } else {
        // What was sent to this run between the previous and this one.
        const auto &list = sent[key];
        std::vector<int64_t> missing;
        for (int64_t x = p + 1; x < s && x < int64_t(list.size()); ++x) {
          const SentMsg &sm = list[size_t(x)];
          if (sm.at < started) continue;
          if (p < 0 && excusedAtStart(r, b, f, a, pp, sm)) continue;
          missing.push_back(x);
        }
        if (!missing.empty() && !reported[{f, pp}]) {
          std::ostringstream o;
          o << what.str() << ": " << missing.size() << " missing without a report (first "
            << missing.front() << ")";
          say(o.str());
        }
        prev[key] = s;
      }
      reported[{f, pp}] = false;
      rebooted[{f, pp}] = false;
    }
    if (!last) return;
    // The closing message of every stream of a writer's last run.
    for (const auto &kv : sent) {
      const int f = std::get<0>(kv.first);
      const int a = std::get<1>(kv.first);
      const bool pp = std::get<2>(kv.first);
      const int dest = std::get<3>(kv.first);
      if (f == r || a != sim.se(f).restarts || (pp && dest != r) || kv.second.empty() ||
          kv.second.back().at < started)
        continue;
      auto pv = prev.find(kv.first);
      const int64_t want = int64_t(kv.second.size()) - 1;
      if (pv == prev.end() || pv->second != want) {
        std::ostringstream o;
        o << "closing message " << f << "/" << a << (pp ? "/pp/" : "/bc/") << want
          << " not delivered (last " << (pv == prev.end() ? -1 : pv->second) << ")";
        say(o.str());
      }
    }
  }

  // The promise read strictly: a loss status of the writer's stream (a
  // time-out alone is none) before the next message of that writer handed,
  // whichever run it is of; never an earlier run's message after a later
  // one's, nor one twice; and the tail of a run that closed (not one
  // killed) delivered or reported after the last of it delivered, before the
  // writer's next run's first message, by a reader that lived on for 3 s.
  std::vector<std::string> judgeStrict() {
    std::vector<std::string> bad;
    const int total = int(sim.engines.size());
    for (int r = 0; r < total; ++r) {
      const auto &rs = runs[r];
      const auto &all = sim.se(r).delivered;
      for (size_t b = 0; b < rs.size(); ++b) {
        const size_t from = rs[b].firstDelivered;
        const size_t to = b + 1 < rs.size() ? rs[b + 1].firstDelivered : all.size();
        uint64_t endMs = b + 1 < rs.size() ? runStartMs[{r, int(b + 1)}] : UINT64_MAX;
        // A run closed and not started again ends at its close.
        auto rc = closedAt.find({r, int(b)});
        if (rc != closedAt.end()) endMs = std::min(endMs, rc->second);
        judgeRunStrict(r, int(b), rs[b].startedAt, endMs, all, from, to, &bad);
      }
    }
    return bad;
  }

  void judgeRunStrict(int r, int b, uint64_t started, uint64_t endMs,
                      const std::vector<Delivered> &all, size_t first, size_t end,
                      std::vector<std::string> *bad) {
    std::map<std::pair<int, bool>, bool> reported;  // (sender, pp)
    std::map<std::pair<int, bool>, int> curRun;
    std::map<StreamKey, int64_t> prev;
    std::map<StreamKey, size_t> lastAt;  // index of the stream's last message handed
    std::map<std::pair<int, bool>, std::vector<size_t>> reports;  // indexes of loss statuses
    std::map<std::pair<int, bool>, std::vector<std::pair<size_t, int>>> msgs;  // (index, run)
    auto say = [&](const std::string &what) {
      std::ostringstream o;
      o << "engine " << r << " run " << b << ": " << what;
      bad->push_back(o.str());
    };
    for (size_t k = first; k < end; ++k) {
      const Delivered &m = all[k];
      if (m.status) {
        const int f = engineOfAddress(m.node);
        if (f < 0) continue;
        for (bool pp : {false, true})
          if (m.code == FENL_INCMPLT_MSG || m.code == (pp ? FENL_PP_MISSEDMSGS : FENL_BC_MISSEDMSGS) ||
              (!pp && m.code == FENL_RESYNC)) {
            reported[{f, pp}] = true;
            reports[{f, pp}].push_back(k);
          }
        continue;
      }
      const int f = int(m.id >> 24);
      if (f == 127) continue;  // a forged message
      const int a = int(m.id >> 21 & 7);
      const bool pp = (m.id & kPP) != 0;
      const int64_t s = m.id & (kPP - 1);
      const StreamKey key{f, a, pp, pp ? r : -1};
      std::ostringstream what;
      what << "message " << f << "/" << a << (pp ? "/pp/" : "/bc/") << s;
      if (m.pkts != m.order.size()) say(what.str() + ": packets missing");
      auto cr = curRun.find({f, pp});
      if (cr != curRun.end() && a < cr->second)
        say(what.str() + ": an earlier run's message after run " + std::to_string(cr->second) + "'s");
      if (cr == curRun.end() || a > cr->second) curRun[{f, pp}] = a;
      msgs[{f, pp}].push_back({k, a});
      auto pv = prev.find(key);
      const int64_t p = pv == prev.end() ? -1 : pv->second;
      if (s <= p) {
        say(what.str() + ": out of order or twice");
      } else {
        const auto &list = sent[key];
        std::vector<int64_t> missing;
        for (int64_t x = p + 1; x < s && x < int64_t(list.size()); ++x) {
          const SentMsg &sm = list[size_t(x)];
          if (sm.at < started) continue;
          if (p < 0 && excusedAtStart(r, b, f, a, pp, sm)) continue;
          missing.push_back(x);
        }
        if (!missing.empty() && !reported[{f, pp}]) {
          std::ostringstream o;
          o << what.str() << ": " << missing.size() << " missing without a report (first "
            << missing.front() << ")";
          say(o.str());
        }
        prev[key] = s;
        lastAt[key] = k;
      }
      reported[{f, pp}] = false;
    }
    // Tails of closed runs.
    for (const auto &kv : sent) {
      const int f = std::get<0>(kv.first);
      const int a = std::get<1>(kv.first);
      const bool pp = std::get<2>(kv.first);
      const int dest = std::get<3>(kv.first);
      if (f == r || (pp && dest != r) || kv.second.empty() || kv.second.back().at < started) continue;
      auto ca = closedAt.find({f, a});
      if (ca == closedAt.end() || endMs < ca->second + 3000) continue;
      auto pv = prev.find(kv.first);
      if (pv == prev.end()) continue;  // none handed: the start's excuses apply
      const int64_t want = int64_t(kv.second.size()) - 1;
      if (pv->second == want) continue;
      const size_t after = lastAt[kv.first];
      size_t until = end;
      for (const auto &mi : msgs[{f, pp}])
        if (mi.first > after && mi.second > a) {
          until = mi.first;
          break;
        }
      if (!noTailExcuse && !toldOfTail(r, b, f, a, pp, kv.second[size_t(pv->second)].nextNum, until))
        continue;
      bool rep = false;
      for (size_t ri : reports[{f, pp}]) rep |= ri > after && ri < until;
      if (!rep) {
        std::ostringstream o;
        o << "closed run " << f << "/" << a << (pp ? "/pp" : "/bc") << ": " << want - pv->second
          << " of its tail (after " << pv->second << ") neither handed nor reported"
          << (until < end ? " before the next run's first message" : "");
        say(o.str());
      }
    }
  }

  // Whether anything that reached this run of the reader before it took
  // entry `until` of its queue (the writer's next run's first message)
  // named a number of the writer's run from `tail` on: a DATA of the stream
  // there or past it, a NULL or heartbeat naming a later broadcast number,
  // a NULL starting the point-to-point stream past it. When nothing did (a
  // loss burst took the tail, each closing announcement and the next run's
  // first datagrams too; what came of the tail came only after the next
  // run's first message, held back past the restart), no reader could tell
  // the run's end from a run that sent nothing more before that message:
  // its tail is not asked of it.
  bool toldOfTail(int r, int b, int f, int a, bool pp, uint32_t tail, size_t until) {
    const Arrivals &ar = arrivals[{r, b, f, a}];
    for (const auto &n : pp ? ar.ppData : ar.bcData)
      if (n.second <= until && !fenlE_seqBefore(n.first, tail)) return true;
    for (const auto &n : pp ? ar.ppStart : ar.bcNext)
      if (n.second <= until && fenlE_seqBefore(tail, n.first)) return true;
    return false;
  }

  // A broadcast message before the receiver's first is excused when no
  // NULL or heartbeat announcing a number up to it reached the receiver
  // before its first DATA of that run, and either the writer had not heard
  // the receiving run when it sent it or it had announced such a number to
  // that run (the announcement was lost or overtaken).
  bool excusedAtStart(int r, int b, int f, int a, bool pp, const SentMsg &sm) {
    if (pp) return sm.heardRunOfDest != b;
    const Arrivals &ar = arrivals[{r, b, f, a}];
    for (const auto &an : ar.announced)
      if (an.first < ar.firstBcData && !fenlE_seqBefore(sm.bcSeq, an.second)) return false;
    if (size_t(r) >= sm.heardRuns.size() || sm.heardRuns[size_t(r)] != b) return true;
    for (const auto &an : ar.announcedSent)
      if (an.first < sm.at && !fenlE_seqBefore(sm.bcSeq, an.second)) return true;
    return false;
  }
};

std::string runSeed(Kind kind, uint64_t seed) {
  World w(seed, kind);
  w.play();
  if (::testing::Test::HasFatalFailure()) return "fatal failure in the schedule";
  std::string out;
  for (const auto &v : w.judge()) out += v + "\n";
  if (!out.empty() && getenv("FENL_RANDOM_TRACE")) w.trace();
  return out;
}

// The strict judge, with closing moves (FENL_STRICT_SEEDS per kind, from
// FENL_STRICT_FIRST; FENL_STRICT_CLOSE=0 leaves the closing moves out).
// FENL_PP_CLOSES: what is queued at a close is as often point-to-point;
// FENL_FINAL_CLOSE_LOSS: at the end every writer closes for good with a
// burst queued, at that loss; FENL_SMALL_ROOM: each engine holds at most
// 2 to 16 packets out of order.
std::string runSeedStrict(Kind kind, uint64_t seed, bool closes, int ppCloses = -1,
                          double finalCloseLoss = -2, int smallRoom = -1) {
  World w(seed, kind);
  if (smallRoom < 0 ? getenv("FENL_SMALL_ROOM") != nullptr : smallRoom != 0)
    w.room = 2 + uint32_t(seed % 15);
  w.closeMoves = closes;
  w.closeRng.seed(uint32_t(seed * 40503u) ^ uint32_t(kind) << 8);
  w.ppCloses = ppCloses < 0 ? getenv("FENL_PP_CLOSES") != nullptr : ppCloses != 0;
  const char *l = getenv("FENL_FINAL_CLOSE_LOSS");
  w.finalCloseLoss = finalCloseLoss > -2 ? finalCloseLoss : l ? atof(l) : -1;
  w.play();
  if (::testing::Test::HasFatalFailure()) return "fatal failure in the schedule";
  std::string out;
  for (const auto &v : w.judgeStrict()) out += v + "\n";
  if (!out.empty() && getenv("FENL_RANDOM_TRACE")) w.trace();
  return out;
}

// Seeds that once failed, kept as rows.
struct Row {
  Kind kind;
  uint64_t seed;
};
const Row kOnceFailed[] = {
    // Lost without a report before point-to-point numbers went on across a
    // node's removal, a restarted reader was sent a NULL and its stream
    // started at 0.
    {kHeldClock, 30},
    {kHeldClock, 41},
    {kHeldClock, 43},
    {kReaderRestart, 2},
    {kReaderRestart, 14},
    {kReaderRestart, 37},
    {kLoss, 6},
    {kLoss, 13},
    {kLoss, 39},
    {kLoss, 50},
    {kLoss, 52},
    {kLoss, 53},
    // Found while the mend was made.
    {kWriterRestart, 7},
    {kAll, 5},
    {kAll, 7},
    {kAll, 13},
    {kAll, 15},
    {kAll, 21},
    {kAll, 22},
    {kAll, 28},
    {kAll, 30},
    {kAll, 31},
    {kAll, 39},
    // A writer's node set back and forth between runs by delayed packets,
    // each turn after a REBOOT: what repeats until the stream passes its
    // highest number again, and a loss reported for the later run before a
    // message of the earlier one, are the kept case.
    {kAll, 85},
    {kAll, 110},
    {kAll, 143},
    {kAll, 204},
    {kAll, 284},
    {kAll, 296},
    {kAll, 342},
    {kAll, 354},
    {kAll, 372},
    {kAll, 375},
    {kAll, 453},
    {kAll, 489},
    {kAll, 521},
    {kAll, 527},
    {kAll, 529},
    {kAll, 568},
    {kAll, 590},
    {kAll, 668},
    {kAll, 781},
    {kAll, 801},
    {kAll, 804},
    {kAll, 844},
    // A point-to-point DATA of a reader's previous run, delayed past the
    // NULL that started the stream to its new run, took a new number's
    // place or moved the stream past the new numbers; a NULL starting a
    // stream that came behind its first DATA started it again; a broadcast
    // stream set back between a writer's runs lost a message unreported. A
    // reader restarted twice within half a second, one kind alone, first.
    {kReaderRestart, 5586},
    {kAll, 8},
    {kAll, 9},
    {kAll, 26},
    {kAll, 29},
    {kAll, 32},
    {kAll, 38},
    {kAll, 45},
    {kAll, 50},
    {kAll, 54},
    {kAll, 58},
    {kAll, 63},
    {kAll, 67},
    {kAll, 79},
    {kAll, 86},
    {kAll, 104},
    {kAll, 112},
    {kAll, 117},
    {kAll, 130},
    {kAll, 133},
    {kAll, 146},
    {kAll, 147},
    {kAll, 155},
    {kAll, 167},
    {kAll, 185},
    {kAll, 203},
    {kAll, 213},
    {kAll, 225},
    {kAll, 231},
    {kAll, 256},
    {kAll, 263},
    {kAll, 268},
    {kAll, 270},
    {kAll, 275},
    {kAll, 289},
    {kAll, 314},
    {kAll, 319},
    {kAll, 353},
    {kAll, 367},
    {kAll, 369},
    {kAll, 385},
    {kAll, 386},
    {kAll, 387},
    {kAll, 390},
    {kAll, 394},
    {kAll, 411},
    {kAll, 414},
    {kAll, 419},
    {kAll, 455},
    {kAll, 466},
    {kAll, 476},
    {kAll, 498},
    {kAll, 541},
    {kAll, 556},
    {kAll, 563},
    {kAll, 580},
    {kAll, 581},
    {kAll, 587},
    {kAll, 594},
    {kAll, 604},
    {kAll, 607},
    {kAll, 620},
    {kAll, 627},
    {kAll, 654},
    {kAll, 662},
    {kAll, 667},
    {kAll, 681},
    {kAll, 694},
    {kAll, 730},
    {kAll, 737},
    {kAll, 742},
    {kAll, 743},
    {kAll, 744},
    {kAll, 752},
    {kAll, 762},
    {kAll, 772},
    {kAll, 783},
    {kAll, 791},
    {kAll, 811},
    {kAll, 830},
    {kAll, 831},
    {kAll, 832},
    {kAll, 838},
    {kAll, 850},
    {kAll, 861},
    {kAll, 881},
    {kAll, 888},
    {kAll, 892},
    {kAll, 898},
    {kAll, 902},
    {kAll, 909},
    {kAll, 917},
    {kAll, 922},
    {kAll, 924},
    {kAll, 927},
    {kAll, 933},
    {kAll, 945},
    {kAll, 953},
    {kAll, 957},
    {kAll, 961},
    // Found while that mend was made: a turn between a writer's runs, a
    // node made again after a held clock, an earlier announcement overtaken,
    // a reader's stream started again at each turn of the writer's node.
    {kAll, 512},
    {kAll, 622},
    {kAll, 1026},
    {kAll, 1171},
    {kAll, 1213},
    {kAll, 3894},
    {kAll, 4261},
    {kAll, 4372},
    {kAll, 8252},
    {kAll, 9403},
    // A writer restarted and a reader two steps later, the reader's new run
    // meeting the writer's point-to-point 3 first, 1 and 2 passed over
    // unreported: a datagram of the reader's earlier run started the
    // writer's stream to it again.
    {kAll, 2001700},
    // With the new moves: a peer heard once at a full table made room for a
    // stranger, and strangers' entries pushed out where its broadcast stream
    // stood, so its first messages were passed over unreported.
    {kAll, 1546},
    {kAll, 1556},
    // A point-to-point message of a writer delivered twice to a reader's
    // second run: the NULL starting the stream again came behind a message
    // before its start and the new stream's first ones, and the stream went
    // back to the start after delivering them.
    {kAll, 1911},
    // A reader whose clock was set back: the writer took its run for a
    // restart once the resync time passed, and the NULL starting the stream
    // again had it drop what it held of what it was sent meanwhile.
    {kOldRun, 119},
    {kOldRun, 243},
    // A reader restarted with the clock set back: the writer, waiting to
    // tell whether its run was a restart, told it nothing of the group's
    // stream, and its first broadcast DATA lost was passed over unreported.
    {kOldRun, 2868},
    // A datagram of a writer's earlier run delayed past its restart: the
    // node turned back to that run and handed its messages after the later
    // run's (failed once the judge no longer excused it).
    {kAll, 3},
    {kAll, 32},
    {kAll, 33},
    {kAll, 38},
    {kAll, 56},
    {kAll, 60},
    {kAll, 84},
    {kAll, 109},
    {kAll, 150},
    {kAll, 190},
    {kAll, 204},
    {kAll, 218},
    {kAll, 244},
    {kAll, 264},
    {kAll, 284},
    {kAll, 300},
    {kAll, 313},
    {kAll, 349},
    {kAll, 360},
    {kAll, 364},
    {kOldRun, 134},
    {kOldRun, 198},
    {kOldRun, 256},
    // A writer restarted with its clock set back: its DATA, dropped while
    // the node took it for a delayed earlier run, was passed over unreported
    // once it was taken up as a restart.
    {kOldRun, 4},
    {kOldRun, 6},
    {kOldRun, 117},
    {kOldRun, 154},
    {kOldRun, 185},
    {kOldRun, 197},
    {kOldRun, 199},
    {kOldRun, 205},
    {kOldRun, 265},
    {kOldRun, 276},
    {kOldRun, 279},
    {kOldRun, 295},
    {kOldRun, 301},
    {kOldRun, 315},
    {kOldRun, 321},
    {kOldRun, 323},
    {kOldRun, 372},
    {kOldRun, 378},
    {kOldRun, 393},
};
// Seeds that still fail (run with --gtest_also_run_disabled_tests).
const std::vector<Row> kStillFailing = {};

uint64_t envU(const char *name, uint64_t dflt) {
  const char *v = getenv(name);
  return v && *v ? strtoull(v, nullptr, 10) : dflt;
}

class RandomSchedule : public ::testing::TestWithParam<int> {};

TEST_P(RandomSchedule, EveryMessageInOrderOrItsLossReported) {
  const Kind kind = Kind(GetParam());
  const char *only = getenv("FENL_RANDOM_KIND");
  if (only && *only && std::string(only) != kKindNames[kind]) GTEST_SKIP();
  const uint64_t firstSeed = envU("FENL_RANDOM_FIRST", 1);
  const uint64_t seeds = envU("FENL_RANDOM_SEEDS", 6);
  const bool listing = getenv("FENL_RANDOM_LIST") != nullptr;
  for (uint64_t seed = firstSeed; seed < firstSeed + seeds; ++seed) {
    const std::string v = runSeed(kind, seed);
    if (v.empty()) continue;
    if (listing) printf("FAILED-SEED %s %llu\n", kKindNames[kind], (unsigned long long)seed);
    ADD_FAILURE() << kKindNames[kind] << " seed " << seed << ":\n" << v;
    if (!listing) return;
  }
}

TEST_P(RandomSchedule, StrictlyJudgedWithClosesAtLoss) {
  const Kind kind = Kind(GetParam());
  const char *only = getenv("FENL_RANDOM_KIND");
  if (only && *only && std::string(only) != kKindNames[kind]) GTEST_SKIP();
  const uint64_t firstSeed = envU("FENL_STRICT_FIRST", 1);
  const uint64_t seeds = envU("FENL_STRICT_SEEDS", 6);
  const bool closes = envU("FENL_STRICT_CLOSE", 1) != 0;
  const bool listing = getenv("FENL_RANDOM_LIST") != nullptr;
  for (uint64_t seed = firstSeed; seed < firstSeed + seeds; ++seed) {
    const std::string v = runSeedStrict(kind, seed, closes);
    if (v.empty()) continue;
    if (listing) printf("STRICT-FAILED-SEED %s %llu\n%s", kKindNames[kind], (unsigned long long)seed, v.c_str());
    ADD_FAILURE() << kKindNames[kind] << " seed " << seed << ":\n" << v;
    if (!listing) return;
  }
}

// The strict judge with closing moves, every writer closed for good at the
// end at 10% loss with a burst queued (as often point-to-point), and each
// engine holding at most 2 to 16 packets out of order: what the room
// refuses of a closed run's tail is reported like what the loss takes.
TEST_P(RandomSchedule, StrictlyJudgedWithClosesIntoASmallRoom) {
  const Kind kind = Kind(GetParam());
  const char *only = getenv("FENL_RANDOM_KIND");
  if (only && *only && std::string(only) != kKindNames[kind]) GTEST_SKIP();
  const uint64_t firstSeed = envU("FENL_STRICT_FIRST", 1);
  const uint64_t seeds = envU("FENL_STRICT_SEEDS", 6);
  const bool listing = getenv("FENL_RANDOM_LIST") != nullptr;
  for (uint64_t seed = firstSeed; seed < firstSeed + seeds; ++seed) {
    const std::string v = runSeedStrict(kind, seed, true, 1, 0.1, 1);
    if (v.empty()) continue;
    if (listing) printf("ROOM-FAILED-SEED %s %llu\n%s", kKindNames[kind], (unsigned long long)seed, v.c_str());
    ADD_FAILURE() << kKindNames[kind] << " seed " << seed << ":\n" << v;
    if (!listing) return;
  }
}

// One schedule with one forged DATA in a live writer's name, strictly
// judged (no closing moves).
std::string runSeedForged(Kind kind, uint64_t seed) {
  World w(seed, kind);
  w.forgeMoves = true;
  w.forgeRng.seed(uint32_t(seed * 69069u) ^ uint32_t(kind) << 12);
  w.forgeStep = 30 + int(w.forgeRng() % 400);
  w.forgeHow = int(envU("FENL_FORGE_HOW", 9)) < 4 ? int(envU("FENL_FORGE_HOW", 9)) : -1;
  w.play();
  if (::testing::Test::HasFatalFailure()) return "fatal failure in the schedule";
  std::string v;
  for (const auto &x : w.judgeStrict()) v += x + "\n";
  if (!v.empty() && getenv("FENL_RANDOM_TRACE")) w.trace();
  return v;
}

// The strict judge with a forged DATA in a live writer's name once
// (FENL_FORGE_SEEDS per kind from FENL_FORGE_FIRST; no closing moves).
TEST_P(RandomSchedule, StrictlyJudgedWithForgedDatagrams) {
  const Kind kind = Kind(GetParam());
  const char *only = getenv("FENL_RANDOM_KIND");
  if (only && *only && std::string(only) != kKindNames[kind]) GTEST_SKIP();
  const uint64_t firstSeed = envU("FENL_FORGE_FIRST", 1);
  const uint64_t seeds = envU("FENL_FORGE_SEEDS", 6);
  const bool listing = getenv("FENL_RANDOM_LIST") != nullptr;
  for (uint64_t seed = firstSeed; seed < firstSeed + seeds; ++seed) {
    const std::string v = runSeedForged(kind, seed);
    if (v.empty()) continue;
    if (listing) printf("FORGE-FAILED-SEED %s %llu\n%s", kKindNames[kind], (unsigned long long)seed, v.c_str());
    ADD_FAILURE() << kKindNames[kind] << " seed " << seed << ":\n" << v;
    if (!listing) return;
  }
}

// Seeds the strict judge once failed on, with or without closing moves.
struct StrictRow {
  Kind kind;
  uint64_t seed;
  bool closes;
  int ppCloses = -1;  // 1: what is queued at a close is as often point-to-point
};
const std::vector<StrictRow> kStrictOnceFailed = {
    // An unfinished message at a wrap-near stream whose next number stood
    // behind the last message handed was dropped unreported as one beyond
    // the stream (a first mend of a forged fragment far ahead).
    {kAll, 3973, true},
    {kAll, 6256, true},
    {kAll, 8882, true},
    {kAll, 1365, true, 1},
    {kAll, 4025, true, 1},
    // A writer restarted with its clock set back, timed out by a reader
    // while its new run's DATA was dropped as an earlier run's; the node
    // made again started the stream at its next DATA, the dropped ones
    // passed over with only the time-out.
    {kOldRun, 103, false},
    {kOldRun, 1095, false},
    {kOldRun, 1101, false},
    // A writer timed out in the tick that moved its held messages on: the
    // time-out handed its own queue at once, ahead of them, and they came
    // after the messages that followed.
    {kAll, 857, true},
    // A writer restarted twice, datagrams of its first run delayed past
    // both: one met after the third run was heard (no DATA of it yet) was
    // taken for a turn back to a run just left, and the first run's message
    // handed after the second run's.
    {kOldRun, 3717, false},
    {kOldRun, 9806, true},
    // A writer timed out while the reader's node was turned to its earlier
    // run: the node made again took up the earlier run's place, and the
    // live run's next messages started a new stream, the ones before passed
    // over unreported.
    {kAll, 3803, true},
    // A node removed just after it turned from a writer's new run (heard,
    // no DATA yet) back to its earlier run left behind only the earlier
    // run: the new run's next datagram started its stream again past the
    // start it had announced, its first messages passed over unreported.
    {kAll, 2123, true},
    // A close whose tail, closing announcements and the next run's first
    // datagrams a loss burst took whole on one leg: nothing told that
    // reader of the tail.
    {kAll, 29, true},
    {kAll, 112, true},
    {kAll, 230, true},
    {kAll, 256, true},
    {kAll, 265, true},
    {kAll, 267, true},
    {kAll, 291, true},
    // Its tail's DATA held back past the restart, come after the next
    // run's first message.
    {kAll, 1906, true},
    // A reader restarted just before a writer closed: fragments of the
    // point-to-point tail came before the stream started and were dropped,
    // its first message came later and was handed at the writer's next run,
    // the tail after it passed over unreported.
    {kAll, 6716, true},
};

// Seeds that fail: the strict judge (no closing moves), and one forged
// datagram in a live writer's name (each passes without it).
TEST(RandomScheduleRows, AttackSeeds) {
  // A reader restarted, its clock held at once: a writer timed it out and
  // its run's first broadcast messages were passed over unreported.
  for (uint64_t seed : {30879u}) {
    const std::string v = runSeedStrict(kAll, seed, false);
    EXPECT_TRUE(v.empty()) << "strict all seed " << seed << ":\n" << v;
  }
  // A DATA forged of the writer's next run (the start its restart then
  // takes): the restarted run's broadcast messages passed over unreported
  // (oldRun 949: forged 40 ms before the restart, whose first datagram
  // confirmed it). all 681 and 1921: a forged DATA the first datagram a
  // restarted reader heard in the writer's name (of its next run, or of its
  // run far ahead) set where the writer's stream stood: what the writer sent
  // was dropped as old, then handed twice.
  for (const Row &row : {Row{kAll, 1320}, Row{kOldRun, 949}, Row{kAll, 681}, Row{kAll, 1921}}) {
    const std::string v = runSeedForged(row.kind, row.seed);
    EXPECT_TRUE(v.empty()) << "forged " << kKindNames[row.kind] << " seed " << row.seed << ":\n" << v;
  }
}

// One forged DATA in a writer's name, of a run a second later and far
// ahead, a few steps after the writer's real restart: the reader hands the
// new run's first messages, then the earlier run's last again, then the new
// run's first ones again.
TEST(RandomScheduleRows, AForgedLaterRunAfterARealRestartHandsNothingTwice) {
  for (const Row &row : {Row{kAll, 7821}}) {
    const std::string v = runSeedForged(row.kind, row.seed);
    EXPECT_TRUE(v.empty()) << "forged " << kKindNames[row.kind] << " seed " << row.seed << ":\n" << v;
  }
}

// Forged seeds that still fail: all 762, a forged DATA the first datagram a
// restarted reader hears in the writer's name.
TEST(RandomScheduleRows, DISABLED_ForgedSeedsThatStillFail) {
  for (const Row &row : {Row{kAll, 762}}) {
    const std::string v = runSeedForged(row.kind, row.seed);
    EXPECT_TRUE(v.empty()) << "forged " << kKindNames[row.kind] << " seed " << row.seed << ":\n" << v;
  }
}

TEST(RandomScheduleRows, StrictSeedsThatOnceFailed) {
  for (const StrictRow &r : kStrictOnceFailed) {
    const std::string v = runSeedStrict(r.kind, r.seed, r.closes, r.ppCloses);
    EXPECT_TRUE(v.empty()) << kKindNames[r.kind] << " seed " << r.seed << ":\n" << v;
  }
}

// Readers holding 2 to 16 packets out of order: a closed run's tail that
// the room refused (its closing announcements lost or refused too) is
// reported at the writer's time-out or next run, also when the reader
// turned back to that run after its next one was heard. Closing moves
// throughout; `final`: every writer closed for good at the end at 10% loss,
// as often point-to-point.
TEST(RandomScheduleRows, SmallRoomSeedsThatOnceFailed) {
  const struct {
    Kind kind;
    uint64_t seed;
    bool final;
  } rows[] = {{kAll, 47, false},   {kAll, 87, false},    {kAll, 135, false}, {kAll, 155, false},
              {kAll, 167, false},  {kAll, 262, false},   {kAll, 1033, false}, {kReorder, 1, true},
              {kReorder, 234, true}, {kAll, 96, true},   {kAll, 119, true},  {kAll, 1977, true},
              {kAll, 2104, true},  {kOldRun, 2776, true}};
  for (const auto &r : rows) {
    const std::string v =
        r.final ? runSeedStrict(r.kind, r.seed, true, 1, 0.1, 1) : runSeedStrict(r.kind, r.seed, true, 0, -1, 1);
    EXPECT_TRUE(v.empty()) << kKindNames[r.kind] << " seed " << r.seed << (r.final ? " final" : "")
                           << ":\n" << v;
  }
}

// Writers that close for good (no next run) at 2% loss with point-to-point
// messages queued to the readers: a reader that something past its last
// message reached is handed the tail or told of its loss, not left with a
// heartbeat time-out.
TEST(RandomScheduleRows, ClosedForGoodWithPointToPointQueuedAtLoss) {
  const std::pair<Kind, uint64_t> rows[] = {{kLoss, 30}, {kLoss, 51},  {kLoss, 62},
                                            {kLoss, 101}, {kLoss, 133}, {kLoss, 383}};
  for (const auto &r : rows) {
    const std::string v = runSeedStrict(r.first, r.second, true, 1, 0.02);
    EXPECT_TRUE(v.empty()) << kKindNames[r.first] << " seed " << r.second << ":\n" << v;
  }
}

// A small reader room (2 to 16 packets out of order): a writer closes with
// point-to-point messages queued to a reader whose stream from it is not
// started (its starting NULL lost) and holds messages behind a gap. The
// tail refused for want of room is neither handed nor reported, at the
// time-out (all 1051, 1950; with every writer closing for good at 10% loss)
// or before the writer's next run's first message (all 167, 262, 426, 487).
struct TailRow {
  uint64_t seed;
  int ppCloses;
  double finalCloseLoss;
};
TEST(RandomScheduleRows, APointToPointTailRefusedForRoomIsReported) {
  const TailRow rows[] = {{167, 0, -1},   {262, 0, -1},    {426, 1, -1},
                          {487, 1, -1},   {1051, 1, 0.1}, {1950, 1, 0.1}};
  for (const TailRow &r : rows) {
    const std::string v = runSeedStrict(kAll, r.seed, true, r.ppCloses, r.finalCloseLoss, 1);
    EXPECT_TRUE(v.empty()) << "small room, all seed " << r.seed << ":\n" << v;
  }
}

// The same small room, the writer's node turned to an earlier run of it by
// a delayed datagram and back: the turn forgets how far its point-to-point
// stream was heard, and the tail refused before it goes unreported before
// the writer's next run's first message.
TEST(RandomScheduleRows, APointToPointTailRefusedForRoomIsReportedAcrossATurn) {
  const TailRow rows[] = {{1977, 1, 0.1}, {2104, 1, 0.1}, {5475, 1, 0.1}};
  for (const TailRow &r : rows) {
    const std::string v = runSeedStrict(kAll, r.seed, true, r.ppCloses, r.finalCloseLoss, 1);
    EXPECT_TRUE(v.empty()) << "small room, all seed " << r.seed << ":\n" << v;
  }
}

// Once failed under both judges: a reader restarted just after a writer
// reopened, then a delayed datagram of the writer's earlier run.
TEST(RandomScheduleRows, AnEarlierRunsDatagramAfterAReaderRestart) {
  for (const std::string &v : {runSeed(kOldRun, 1732), runSeedStrict(kOldRun, 1732, false)})
    EXPECT_TRUE(v.empty()) << "oldRun seed 1732:\n" << v;
}

TEST(RandomScheduleRows, SeedsThatOnceFailed) {
  for (const Row &r : kOnceFailed) {
    const std::string v = runSeed(r.kind, r.seed);
    EXPECT_TRUE(v.empty()) << kKindNames[r.kind] << " seed " << r.seed << ":\n" << v;
  }
}

TEST(RandomScheduleRows, DISABLED_SeedsThatStillFail) {
  for (const Row &r : kStillFailing) {
    const std::string v = runSeed(r.kind, r.seed);
    EXPECT_TRUE(v.empty()) << kKindNames[r.kind] << " seed " << r.seed << ":\n" << v;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RandomSchedule, ::testing::Range(0, int(kKinds)),
                         [](const ::testing::TestParamInfo<int> &i) {
                           return std::string(kKindNames[i.param]);
                         });

}  // namespace
