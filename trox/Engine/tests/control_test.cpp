// Engine control commands on a simulated engine with peers, and the
// engine's construction and destruction under a counting (and failing)
// allocation pair.
#include <stdio.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fenl_sim.h"
#include "transport_utils/kytAlloc.h"

using namespace fenl_sim;

namespace {

// The cast is unchecked, so T must be the type the list really holds. The loops below stop when
// the result is null.
template <typename T>
T *first(const fenlCW_List *l) {
  return static_cast<T *>(fenlCW_List_first(l));
}
template <typename T>
T *next(const fenlCW_List *l, const T *e) {
  return static_cast<T *>(fenlCW_List_next(l, e));
}

// off counts bytes, so word k of a reply is at 4 * k. The memcpy lets a field be read at any
// offset, and nothing checks that off lies inside the record.
uint32_t w32(const fenlCW_CtlMsg &c, uint32_t off) {
  uint32_t v;
  memcpy(&v, c.data + off, 4);
  return v;
}
void set32(fenlCW_CtlMsg &c, uint32_t off, uint32_t v) { memcpy(c.data + off, &v, 4); }
// Copies 8 bytes, the same stride at which the node table reply packs its addresses.
fenlE_Addr addrAt(const fenlCW_CtlMsg &c, uint32_t off) {
  fenlE_Addr a;
  memcpy(&a, c.data + off, 8);
  return a;
}

// A path that can't be opened gives an empty string, so a missing log shows up as a failed text
// search and not as an exception.
std::string readFile(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Fixture with one simulated engine and one user on it. Peers exist only as source addresses of
// injected datagrams, and each test logs to its own temporary file so that it can search the text
// its commands wrote.
struct ControlSim : ::testing::Test {
  std::string logPath;
  std::unique_ptr<Sim> sim;
  FenlConfig c;
  FenlConfig2 d;
  int r = -1;
  fenlE_User *user = nullptr;
  ControlSim() {
    // mkstemp overwrites the six X characters with the name it chose, so this must be a writable
    // array. Only the name is kept; the descriptor is closed at once.
    char tmpl[] = "/tmp/fenl_ctl_XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    logPath = tmpl;
    // Sim uses the path only when it constructs the global log itself, which it does when none
    // exists yet.
    sim = std::make_unique<Sim>(1, logPath.c_str(), FENL_LOG_ALL);
    Sim::defaults(c, d);
    // Must follow Sim::defaults, which sets this level to -1.
    d.logLevel = FENL_LOG_ALL;
    d.useClockPeriod = 0;
    c.acceptAllNetworks = 1;
    r = sim->add(c, d);
    user = fenl_Engine_createUser(sim->e(r));
  }
  ~ControlSim() override {
    // The Sim goes first because its destructor destroys the log it owns; the files are unlinked
    // after that. The result for the .bak file is ignored, as it need not exist.
    sim.reset();
    unlink(logPath.c_str());
    std::string bak = logPath + ".bak";
    unlink(bak.c_str());
  }
  fenlE_Engine *eng() { return sim->e(r); }
  static uint32_t peerAddr(int i) { return htonl(0x0B000001u + uint32_t(i)); }
  // Each datagram comes from a new address, which makes the engine create a node for it. inject
  // hands it over directly, so the nodes exist on return without running the clock. A second call
  // would start again at peer 0.
  void addNodes(int n) {
    for (int i = 0; i < n; ++i) sim->inject(r, peerAddr(i), bcData(1));
  }
  // The record starts zeroed except for status 99, a value no test expects back. A status that
  // matches was therefore written by the command.
  fenlCW_CtlMsg ctl(uint32_t command) {
    fenlCW_CtlMsg m{};
    m.command = command;
    m.status = 99;
    return m;
  }
  // Reads the whole file again on each call, so take the text after the command whose output is
  // wanted.
  std::string log() { return readFile(logPath); }
};

TEST_F(ControlSim, IdentityBlocksAndPseudoNode) {
  fenlCW_CtlMsg m = ctl(4);
  fenl_Engine_control(eng(), user, &m);
  EXPECT_EQ(m.status, 0u);
  EXPECT_EQ(w32(m, 0), eng()->cfg.nodeId);

  // Command 5: the first block's fields at their places, zeros between.
  m = ctl(5);
  // The fill tells written zeros from untouched bytes: a zero inside the block came from the
  // engine, and 0xAA at byte 660 shows where it stopped.
  memset(m.data, 0xAA, sizeof m.data);
  fenl_Engine_control(eng(), user, &m);
  EXPECT_EQ(w32(m, 0), eng()->cfg.nodeId);
  EXPECT_STREQ(reinterpret_cast<const char *>(m.data + 4), "FENL");
  uint16_t maxBcGap;
  memcpy(&maxBcGap, m.data + offsetof(FenlConfig, maxBcGap), 2);
  EXPECT_EQ(maxBcGap, 128);
  EXPECT_EQ(m.data[offsetof(FenlConfig, maxBcGap) + 2], 0) << "padding is zero";
  EXPECT_EQ(m.data[offsetof(FenlConfig, maxBcGap) + 3], 0);
  for (uint32_t i = 656; i < 660; ++i) EXPECT_EQ(m.data[i], 0) << i;
  EXPECT_EQ(m.data[660], 0xAA) << "nothing past the block";

  m = ctl(19);
  fenl_Engine_control(eng(), user, &m);
  uint32_t clockPeriod;
  memcpy(&clockPeriod, m.data + offsetof(FenlConfig2, clockPeriod), 4);
  EXPECT_EQ(clockPeriod, 10u);
  for (uint32_t i = 604; i < 648; ++i) EXPECT_EQ(m.data[i], 0) << i;

  m = ctl(26);
  fenl_Engine_control(eng(), user, &m);
  EXPECT_EQ(m.status, 0u);
  EXPECT_EQ(addrAt(m, 0).address, FENL_ADDR_GROUP);
}

TEST_F(ControlSim, UserDump) {
  // With a second user the dump has to number its entries, which is what the "(user 2 of 2)" texts
  // below rely on.
  fenlE_User *second = fenl_Engine_createUser(eng());
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(User_setFilterState(second, FENL_FILTER_HASHID, FENL_FILTER_ENABLED));
  ASSERT_TRUE(fenl_Engine_registerHash(second, 4242));
  fenlCW_CtlMsg m = ctl(17);
  fenl_Engine_control(eng(), user, &m);
  EXPECT_EQ(m.status, 0u);
  // The dump goes to the log, so beyond the status there is nothing to check in the record.
  const std::string text = log();
  EXPECT_NE(text.find("USER INFO: Total active users = 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n 2: User Info: (user 2 of 2)\n  "), std::string::npos);
  EXPECT_NE(text.find("Is a newMsgQueued for this user? : yes"), std::string::npos);
  EXPECT_NE(text.find("hashId Filter\t\t\t\t\t: enabled\n"), std::string::npos);
  EXPECT_NE(text.find("(user 2 of 2) registered 4242 for 1 times\n"), std::string::npos);
  EXPECT_NE(text.find(": hashidFilter for this user is now enabled\n"), std::string::npos);
}

TEST_F(ControlSim, InvalidAndNullRecords) {
  fenlCW_CtlMsg m = ctl(99);
  fenl_Engine_control(eng(), user, &m);
  EXPECT_EQ(m.status, 5u);
  // Without a record there is no status to return, so the log line is the only trace to check.
  fenl_Engine_control(eng(), user, nullptr);
  const std::string text = log();
  EXPECT_NE(
      text.find(std::string("invalid control command (99) received from user:\n  ") + user->name),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("null control msg received from user:\n  "), std::string::npos);
}

TEST_F(ControlSim, RemoveNode) {
  addNodes(3);
  ASSERT_EQ(eng()->node->nodeList.count, 3u);
  fenlCW_CtlMsg m = ctl(20);
  // The engine's own id and then the group address are both refused with status 5, and the count
  // must stay at 3.
  fenlE_Addr a = {eng()->cfg.nodeId, 0, 0};
  memcpy(m.data, &a, 8);
  fenl_Engine_control(eng(), user, &m);
  EXPECT_EQ(m.status, 5u);
  a.address = FENL_ADDR_GROUP;
  memcpy(m.data, &a, 8);
  fenl_Engine_control(eng(), user, &m);
  EXPECT_EQ(m.status, 5u);
  EXPECT_EQ(eng()->node->nodeList.count, 3u);
  // A real node, by the record command 12 lists.
  fenlE_Node *n = first<fenlE_Node>(&eng()->node->nodeList);
  // The address is copied out before the command, and n must not be used after it because its node
  // leaves the list. The record still holds status 5 from the refusal, so 0 can only be a new
  // answer.
  memcpy(m.data, &n->addr, 8);
  fenl_Engine_control(eng(), user, &m);
  EXPECT_EQ(m.status, 0u);
  EXPECT_EQ(eng()->node->nodeList.count, 2u);
}

// One table size and the replies expected for it. The entries add up to nodes + 1, because the
// pseudo-node is listed too.
struct PageCase {
  int nodes;
  std::vector<uint32_t> entries;  // per reply
  std::vector<uint32_t> more;     // continue flag per reply
};

TEST_F(ControlSim, NodeTablePages) {
  // A page holds 64 entries. 70 nodes make 71 entries, split 64 and 7; 64 nodes make 65, split 64
  // and 1; 63 nodes make exactly 64, which fit one page with no continue flag.
  const PageCase cases[] = {{70, {64, 7}, {1, 0}}, {64, {64, 1}, {1, 0}}, {63, {64}, {0}}};
  int have = 0;
  // The cases grow the table: 63, then 64, then 70.
  for (int k = 2; k >= 0; --k) {
    const PageCase &pc = cases[k];
    // Nodes stay between cases, so only the difference is injected: 63, then 1, then 6.
    for (; have < pc.nodes; ++have) sim->inject(r, peerAddr(have), bcData(1));
    // A zeroed record asks for the first page. The same record is passed back for later ones,
    // since the reply leaves in it the continue flag and the last node listed.
    fenlCW_CtlMsg m = ctl(12);
    std::vector<uint32_t> seen;
    uint32_t sofar = 0;
    for (size_t page = 0; page < pc.entries.size(); ++page) {
      fenl_Engine_control(eng(), user, &m);
      EXPECT_EQ(m.status, 0u);
      EXPECT_EQ(w32(m, 0), pc.entries[page]) << pc.nodes << " nodes, page " << page;
      sofar += pc.entries[page];
      EXPECT_EQ(w32(m, 4), sofar);
      // This total leaves the pseudo-node out, unlike the running count before it: with 70 nodes
      // the last page shows 71 and 70.
      EXPECT_EQ(w32(m, 8), uint32_t(pc.nodes));
      EXPECT_EQ(w32(m, 20), pc.more[page]) << pc.nodes << " nodes, page " << page;
      // Addresses start at byte 24, 8 bytes each. They are collected before the count in word 0 is
      // overwritten below.
      for (uint32_t i = 0; i < w32(m, 0); ++i) seen.push_back(addrAt(m, 24 + 8 * i).address);
      // A hostile cursor count changes nothing: the counts are recomputed.
      set32(m, 0, 0xFFFFFFFFu);
      set32(m, 4, 12345);
    }
    ASSERT_EQ(seen.size(), size_t(pc.nodes + 1));
    EXPECT_EQ(seen[0], FENL_ADDR_GROUP) << "the pseudo-node first";
    for (int i = 0; i < pc.nodes; ++i)
      EXPECT_EQ(seen[size_t(i + 1)], peerAddr(i)) << "creation order";
  }
  // A continue request naming no node, or an unknown one.
  fenlCW_CtlMsg m = ctl(12);
  // The flag is set but the last node's address at byte 12 is still zero. The command answers
  // status 1 and clears the flag, so a caller looping on it stops.
  set32(m, 20, 1);
  fenl_Engine_control(eng(), user, &m);
  EXPECT_EQ(m.status, 1u);
  EXPECT_EQ(w32(m, 20), 0u);
  m = ctl(12);
  set32(m, 20, 1);
  fenlE_Addr unknown = {htonl(0x0C000001u), 5, 6};
  memcpy(m.data + 12, &unknown, 8);
  fenl_Engine_control(eng(), user, &m);
  EXPECT_EQ(m.status, 1u);
  EXPECT_EQ(w32(m, 20), 0u);
  const std::string text = log();
  EXPECT_NE(text.find("No lastNodeId when accessing more than 64 nodes.\n"), std::string::npos);
  EXPECT_NE(text.find("not found in HashTbl.\n"), std::string::npos);
}

TEST_F(ControlSim, NodeStatisticsPageByThreshold) {
  addNodes(30);
  int i = 0;
  // The list keeps creation order, so index i here is peerAddr(i). Peers 4 and 20 get 50 and the
  // others 3, on either side of the threshold of 10.
  for (auto *n = first<fenlE_Node>(&eng()->node->nodeList); n;
       n = next(&eng()->node->nodeList, n), ++i)
    n->stats[FENLE_NS_SERVED] = (i == 4 || i == 20) ? 50 : 3;
  fenlCW_CtlMsg m = ctl(21);
  set32(m, 0, 10);
  fenl_Engine_control(eng(), user, &m);
  EXPECT_EQ(m.status, 0u);
  // The summary entry plus the two nodes above the threshold. Word 8 is the running total, word 12
  // the number of nodes, word 24 the continue flag.
  EXPECT_EQ(w32(m, 4), 3u);
  EXPECT_EQ(w32(m, 8), 3u);
  EXPECT_EQ(w32(m, 12), 30u);
  EXPECT_EQ(w32(m, 24), 0u);
  EXPECT_EQ(addrAt(m, 28).address, FENL_ADDR_GROUP);
  // Entries start at byte 28 and are 120 bytes apart, each an 8-byte address followed by counters.
  EXPECT_EQ(addrAt(m, 28 + 120).address, peerAddr(4));
  EXPECT_EQ(addrAt(m, 28 + 240).address, peerAddr(20));
  EXPECT_EQ(w32(m, 28 + 120 + 8), 50u);
  // The summary's place 2 is the engine's B DATA received (index 8).
  EXPECT_EQ(w32(m, 28 + 8 + 4 * 2), sim->stat(r, 8));
  // Threshold 0: summary and 4 nodes, then 5 a page.
  m = ctl(21);
  // 30 nodes and the summary make 31 entries; at 5 a page that is six full pages and one with a
  // single entry. The limit of 20 ends the loop if the flag never clears.
  uint32_t pages = 0, total = 0;
  do {
    fenl_Engine_control(eng(), user, &m);
    ASSERT_EQ(m.status, 0u);
    total += w32(m, 4);
    EXPECT_LE(w32(m, 4), 5u);
    EXPECT_EQ(w32(m, 8), total);
    ++pages;
  } while (w32(m, 24) == 1 && pages < 20);
  EXPECT_EQ(total, 31u);
  EXPECT_EQ(pages, 7u);
}

TEST_F(ControlSim, StatisticsCollectClearAndPools) {
  addNodes(2);
  fenlCW_CtlMsg m = ctl(6);
  fenl_Engine_control(eng(), user, &m);
  EXPECT_GT(w32(m, 4 * 3), 0u) << "packets accepted";
  // Each module's block, position by position.
  fenlE_Engine *e = eng();
  // The assignment yields m itself, so a fresh record can be built and passed in one expression.
  // Clearing first keeps the counts from addNodes out of the sums below.
  fenl_Engine_control(e, user, &(m = ctl(7)));
  for (int i = 0; i < 64; ++i) {
    // Place 47 gets no node value, so the net module's 9 must come back alone. Places 62 and 63
    // are reported from the pools' objects in use.
    if (i == 47 || i == 53 || i >= 62) continue;
    e->node->stats[i] = 1000u + uint32_t(i);
  }
  e->net->stats[0] = 7;
  e->net->stats[47] = 9;
  e->user->stats[41] = 11;
  e->pkt->stats[5] = 13;
  e->msg->stats[5] = 17;
  fenl_Engine_control(e, user, &(m = ctl(6)));
  EXPECT_EQ(w32(m, 0), 1000u + 7u);
  // Modules that share a place are added up: 1005 + 13 + 17 = 1035. The values differ per module,
  // so a block left out changes the sum.
  EXPECT_EQ(w32(m, 4 * 5), 1005u + 13u + 17u);
  EXPECT_EQ(w32(m, 4 * 41), 1041u + 11u);
  EXPECT_EQ(w32(m, 4 * 47), 9u);
  EXPECT_EQ(w32(m, 4 * 62), fenlE_Pool_numInUse(e->pkt->pool));
  EXPECT_EQ(w32(m, 4 * 63), fenlE_Pool_numInUse(e->msg->pool));
  // Command 7, then 6: all zero but the objects in use.
  fenl_Engine_control(e, user, &(m = ctl(7)));
  EXPECT_EQ(m.status, 0u);
  fenl_Engine_control(e, user, &(m = ctl(6)));
  for (int i = 0; i < 62; ++i) EXPECT_EQ(w32(m, 4 * uint32_t(i)), 0u) << i;
  EXPECT_GT(w32(m, 4 * 62), 0u);
  EXPECT_GT(w32(m, 4 * 63), 0u);
  for (auto *n = first<fenlE_Node>(&e->node->nodeList); n; n = next(&e->node->nodeList, n))
    for (uint32_t v : n->stats) EXPECT_EQ(v, 0u);
  // Command 15: the message pool, then the packet pool.
  fenl_Engine_control(e, user, &(m = ctl(15)));
  EXPECT_EQ(w32(m, 0), fenlE_Pool_numAllocated(e->msg->pool));
  EXPECT_EQ(w32(m, 4), fenlE_Pool_numInUse(e->msg->pool));
  EXPECT_EQ(w32(m, 8), fenlE_Pool_numFree(e->msg->pool));
  EXPECT_EQ(w32(m, 12), fenlE_Pool_capacity(e->msg->pool));
  EXPECT_EQ(w32(m, 16) % 8, 0u);
  EXPECT_EQ(w32(m, 20), fenlE_Pool_numAllocated(e->pkt->pool));
  EXPECT_EQ(w32(m, 24) + w32(m, 28), w32(m, 20));
  EXPECT_EQ(w32(m, 32), 10000u) << "engPktLimit / 1000 chunks of 1000";
  EXPECT_EQ(w32(m, 36), fenlE_Pool_objSize(e->pkt->pool));
}

TEST_F(ControlSim, NodeInformation) {
  addNodes(1);
  fenlE_Node *n = first<fenlE_Node>(&eng()->node->nodeList);
  fenlCW_CtlMsg m = ctl(16);
  fenlE_Addr a = n->addr;
  memcpy(m.data, &a, 8);
  set32(m, 8, 1);
  fenl_Engine_control(eng(), user, &m);
  EXPECT_EQ(m.status, 0u);
  EXPECT_EQ(w32(m, 12), 1u) << "a limit of 0 becomes 1";
  EXPECT_EQ(w32(m, 24), n->expectedBC);
  EXPECT_EQ(w32(m, 40), n->inboundQ.count);
  const std::string text = log();
  EXPECT_NE(text.find("Msg Queue Info for NodeId"), std::string::npos);
  EXPECT_NE(text.find("There were NO msgs queued for NodeId"), std::string::npos);
  // Unknown node, and no node id.
  m = ctl(16);
  fenlE_Addr unknown = {htonl(0x0C000001u), 5, 6};
  memcpy(m.data, &unknown, 8);
  fenl_Engine_control(eng(), user, &m);
  EXPECT_EQ(m.status, 1u);
  EXPECT_EQ(addrAt(m, 0).address, 0u);
  EXPECT_EQ(addrAt(m, 0).port, 0u);
  m = ctl(16);
  fenl_Engine_control(eng(), user, &m);
  EXPECT_EQ(m.status, 1u);
  EXPECT_NE(log().find("No NodeId provided when accessing node info\n"), std::string::npos);
  EXPECT_NE(log().find("NodeId 201326593 not found in HashTbl. No info available!\n"),
            std::string::npos);
}

// ---- construction under a counting and failing allocation pair ----

struct Counting {
  // Blocks handed out and not yet released; a null result or a null release leaves it unchanged.
  static inline long live = 0;
  static inline long calls = 0;
  static inline long failAt = -1;  // the call that fails (0-based), -1 none
  static void *alloc(uint32_t n) {
    // calls advances here only when a failure is set, otherwise on the next line, so each call
    // counts once. With failAt 2 the first two calls succeed, the third returns null and later
    // ones succeed again.
    if (failAt >= 0 && calls++ == failAt) return nullptr;
    if (failAt < 0) ++calls;
    // malloc(0) may return null, which would look like a failed allocation.
    void *p = malloc(n ? n : 1);
    if (p) ++live;
    return p;
  }
  static void release(void *p) {
    if (p) --live;
    free(p);
  }
};

TEST(EngineConstruction, NothingLeftAndEveryFailingAllocationCleansUp) {
  char tmpl[] = "/tmp/fenl_ctor_XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  // Its log and pools are made before the pair is installed.
  auto sim = std::make_unique<Sim>(1, tmpl, FENL_LOG_ALL);
  FenlConfig c;
  FenlConfig2 d;
  Sim::defaults(c, d);
  kytSetAllocFuncs(Counting::alloc, Counting::release);
  Counting::live = 0;
  Counting::calls = 0;
  Counting::failAt = -1;
  fenlE_Engine *e = fenl_Engine_construct(sim->pool, &c, &d, &sim->ops);
  ASSERT_NE(e, nullptr);
  fenlE_User *u = fenl_Engine_createUser(e);
  ASSERT_NE(u, nullptr);
  // Read after the user is made and before the engine is destroyed, so each number below it names
  // one allocation of construction or user creation.
  const long allocations = Counting::calls;
  fenl_Engine_destroy(e);
  EXPECT_EQ(Counting::live, 0);
  int failures = 0;
  // Repeats the same construction with exactly one allocation failing each time. When construct
  // returns null it must already have released what it took, as there is no engine left to
  // destroy.
  for (long k = 0; k < allocations; ++k) {
    Counting::live = 0;
    Counting::calls = 0;
    Counting::failAt = k;
    fenlE_Engine *f = fenl_Engine_construct(sim->pool, &c, &d, &sim->ops);
    if (f) {
      // The failed call was one the engine can do without (a packet of its
      // first NULL) or the user's.
      fenl_Engine_createUser(f);
      fenl_Engine_destroy(f);
    } else {
      ++failures;
    }
    EXPECT_EQ(Counting::live, 0) << "allocation " << k << " failing leaves memory behind";
  }
  // Restored before the Sim goes, so memory taken before the pair was installed isn't released
  // through it.
  kytResetAllocFuncs();
  EXPECT_GT(failures, 5);
  sim.reset();
  const std::string text = readFile(tmpl);
  EXPECT_NE(text.find("initialization failure!\n"), std::string::npos);
  EXPECT_NE(text.find("User module: initialization failed\n"), std::string::npos);
  unlink(tmpl);
}

}  // namespace
