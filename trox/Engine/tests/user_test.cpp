// Engine users in the simulation: slots, targeted statuses, the per-node
// status table, status suppression, the bounded inbound queue, the six
// filters, the send path with its destinations, and the user control
// commands 8 to 11 and 25.
#include <gtest/gtest.h>

#include "fenl_sim.h"

using namespace fenl_sim;

namespace {

struct UserSim : ::testing::Test {
  Sim sim;
  FenlConfig c;
  FenlConfig2 d;
  int r = -1;
  UserSim() {
    Sim::defaults(c, d);
    d.useClockPeriod = 0;  // in-order messages delivered inside the receive call
    c.acceptAllNetworks = 1;
  }
  void build() {
    sim.usersPerEngine = 0;
    r = sim.add(c, d);
    ASSERT_GE(r, 0);
  }
  fenlE_Engine *eng() { return sim.e(r); }
  fenlE_User *user() {
    fenlE_User *u = fenl_Engine_createUser(eng());
    EXPECT_NE(u, nullptr);
    fenlE_Engine_setDelivery(eng(), nullptr, nullptr);  // through the users
    return u;
  }
  // A status message offered to every user, as a node raises it.
  void status(uint32_t code, uint32_t nodeId, void *target = nullptr) {
    fenlE_NodeModule *m = eng()->node;
    kyt_lock_enter(&m->lock);
    Node_sendSTATUS(m->bcNode, code, nodeId, 0, target);
    fenlE_Engine_deliver(eng(), &m->bcNode->inboundQ);
    kyt_lock_leave(&m->lock);
  }
  // Takes everything queued for the user: (isStatus, code or message id).
  std::vector<std::pair<bool, uint32_t>> take(fenlE_User *u, bool brume = true) {
    std::vector<std::pair<bool, uint32_t>> out;
    void *native;
    int isStatus, more;
    bool inMsg = false;
    while (fenlE_User_nextPacket(u, &native, &isStatus, &more)) {
      auto *p = static_cast<fenlCW_NativePkt *>(native);
      if (isStatus) {
        uint32_t code, node, value;
        fenlE_Pkt_readStatus(p->body, &code, &node, &value);
        out.push_back({true, code});
      } else if (!inMsg) {
        const uint32_t off = brume ? FENL_BRUMEHDR_LEN : 0;
        out.push_back({false, p->bodyLength >= off + 4 ? fenl_get32(p->body + off) : 0});
      }
      inMsg = more != 0;
      fenlCW_NativePkt_release(p);
    }
    return out;
  }
  size_t dataCount(fenlE_User *u) {
    size_t n = 0;
    for (auto &e : take(u)) n += !e.first;
    return n;
  }
  static std::vector<uint8_t> withBrume(uint32_t seq, const Brumehdr &b, uint32_t id) {
    std::vector<uint8_t> body(FENL_BRUMEHDR_LEN + 5, 0);
    memcpy(&body[2], b.destBitmap, 16);
    fenl_put32(&body[18], b.fromNodeId);
    fenl_put16(&body[22], b.fromLogicalId);
    fenl_put32(&body[24], b.toNodeId);
    fenl_put16(&body[28], b.toLogicalId);
    fenl_put32(&body[34], id);
    body[38] = 1;
    return datagram(FENL_PKT_DATA, FENL_FLAG_BC, seq, 40000, 1, 1, 0, body);
  }
  static constexpr uint32_t kPeer = 0x0100000Bu;  // 11.0.0.1 in network order
};

TEST_F(UserSim, MaxUsersRefusesAThirdAndReusesAFreedSlot) {
  c.maxUsers = 2;
  build();
  fenlE_User *a = user();
  fenlE_User *b = user();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->slot, 0);
  EXPECT_EQ(b->slot, 1);
  EXPECT_EQ(fenl_Engine_createUser(eng()), nullptr);
  fenl_Engine_removeUser(eng(), a);
  fenlE_User *c2 = fenl_Engine_createUser(eng());
  ASSERT_NE(c2, nullptr);
  EXPECT_EQ(c2->slot, 0);
  // A message reaches both through their own slot links.
  sim.inject(r, kPeer, bcData(1));
  EXPECT_EQ(dataCount(b), 1u);
  EXPECT_EQ(dataCount(c2), 1u);
}

TEST_F(UserSim, StatusesTargetedPerNodeAndSuppressed) {
  d.statusHoldoff = 0;
  build();
  fenlE_User *a = user();
  fenlE_User *b = user();
  // A targeted status reaches only its user.
  status(FENL_HOSTUNREACH, 7, a);
  EXPECT_EQ(take(a), (std::vector<std::pair<bool, uint32_t>>{{true, FENL_HOSTUNREACH}}));
  EXPECT_TRUE(take(b).empty());
  // A second REBOOT of one node is refused while the first waits, taken
  // again once the first was read; another node's is independent.
  status(FENL_REBOOT, 9);
  status(FENL_REBOOT, 9);
  status(FENL_REBOOT, 10);
  EXPECT_EQ(take(a).size(), 2u);
  status(FENL_REBOOT, 9);
  EXPECT_EQ(take(a).size(), 1u);
  // Codes that are never held back per node.
  status(FENL_INCMPLT_MSG, 9);
  status(FENL_INCMPLT_MSG, 9);
  EXPECT_EQ(take(a).size(), 2u);
  // b never took its first REBOOT of node 9, so it holds one per node.
  EXPECT_EQ(b->inboundQ.count, 4u);
}

TEST_F(UserSim, StatusHoldoffSuppressesForSixUserTicks) {
  d.statusHoldoff = 1;
  build();
  fenlE_User *a = user();
  status(FENL_INCMPLT_MSG, 9);
  EXPECT_EQ(take(a).size(), 1u);
  for (int tick = 0; tick < 5; ++tick) {
    fenlE_Node_doClockTick(eng());
    status(FENL_INCMPLT_MSG, 9);
    EXPECT_TRUE(take(a).empty()) << "user tick " << tick + 1;
  }
  fenlE_Node_doClockTick(eng());  // the sixth ends the window
  status(FENL_INCMPLT_MSG, 9);
  EXPECT_EQ(take(a).size(), 1u);
  // Codes outside the suppressed set still pass inside the window.
  status(FENL_REBOOT, 9);
  EXPECT_EQ(take(a).size(), 1u);
}

TEST_F(UserSim, FullInboundQueueRefusesDataAndReportsTheOverflowOnce) {
  d.statusHoldoff = 0;
  build();
  fenlE_User *a = user();
  ASSERT_EQ(c.userInboundLimit, 4096);
  uint32_t seq = 1;
  // The node's REBOOT status comes first; DATA fills up to 4097 messages.
  while (a->inboundQ.count < 4097) sim.inject(r, kPeer, bcData(seq++));
  EXPECT_EQ(a->overflow, 0u);
  sim.inject(r, kPeer, bcData(seq++));
  EXPECT_EQ(a->inboundQ.count, 4097u);
  EXPECT_EQ(a->overflow, 1u);
  fenlE_Node_doClockTick(eng());
  EXPECT_EQ(a->overflow, 0u);
  auto got = take(a);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), std::make_pair(true, uint32_t(FENL_INBND_OVERFLOW)));
  EXPECT_EQ(sim.stat(r, 61), 1u);
  EXPECT_EQ(sim.stat(r, 52), 1u) << "the refused message reached no user";
  // Without statusMask 8 the overflow is counted but not reported.
  eng()->cfg2.statusMask = 0x36;
  a->overflow = 3;
  fenlE_Node_doClockTick(eng());
  EXPECT_TRUE(take(a).empty());
  EXPECT_EQ(sim.stat(r, 61), 4u);
}

// The overflow status comes at the tick after the loss, often when the
// reader has emptied its queue and waits to be told of more: the tick wakes
// it (once), as a delivery does.
TEST_F(UserSim, OverflowStatusAtTheTickWakesAnIdleReader) {
  d.statusHoldoff = 0;
  build();
  fenlE_User *a = user();
  static int calls;
  calls = 0;
  fenlE_User_setNotifier(
      a, [](void *) { return ++calls, 0; }, nullptr);
  take(a);  // empty: the reader now waits to be told
  a->overflow = 5;
  fenlE_Node_doClockTick(eng());
  EXPECT_EQ(calls, 1);
  // Nothing more to report: no further wake-ups until it reads again.
  a->overflow = 2;  // the first status is still queued: none is added
  fenlE_Node_doClockTick(eng());
  fenlE_Node_doClockTick(eng());
  EXPECT_EQ(calls, 1);
  auto got = take(a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::make_pair(true, uint32_t(FENL_INBND_OVERFLOW)));
  // A notifier that refuses (returns non-zero) is asked again at the next
  // status.
  fenlE_User_setNotifier(
      a, [](void *) { return ++calls, 1; }, nullptr);
  a->overflow = 1;
  fenlE_Node_doClockTick(eng());
  take(a);
  a->overflow = 1;
  fenlE_Node_doClockTick(eng());
  EXPECT_EQ(calls, 3);
}

// Every new node raises a REBOOT status, so forged sources bring statuses
// without end: a user that does not read keeps at most the status limit of
// them (each holds a packet of the pool). Those dropped about nodes that
// have sent no DATA (any host's NULLs make such nodes) are counted, not
// reported; those about nodes that sent DATA, with their first packet or
// later, are reported by the user tick as an overflow whose value counts
// them. Taking a status makes room for the next.
TEST_F(UserSim, StatusesOfManyNodesAreBoundedAndTheirLossReported) {
  d.statusHoldoff = 0;
  d.statusLimit = 100;
  build();
  fenlE_User *a = user();
  const uint32_t before = fenlCW_NativePacketPool_inUse(sim.pool);
  auto from = [](uint32_t i) { return htonl(0x0B000000u + i); };
  for (uint32_t i = 1; i <= 1000; ++i)
    sim.inject(r, from(i), datagram(FENL_PKT_NULL, FENL_FLAG_BC, 1, 40000, 0, 0, 1));
  EXPECT_EQ(a->inboundQ.count, 100u);
  EXPECT_LE(fenlCW_NativePacketPool_inUse(sim.pool), before + 100);
  EXPECT_EQ(eng()->user->strangerStatusesDropped, 900u);
  fenlE_Node_doClockTick(eng());
  EXPECT_EQ(a->inboundQ.count, 100u) << "no overflow status for the strangers' statuses";
  // Ten nodes whose first packet is DATA, and two strangers whose REBOOT was
  // dropped sending DATA now (and one whose REBOOT was queued): 12 losses.
  for (uint32_t i = 1; i <= 10; ++i) sim.inject(r, htonl(0x0D000000u + i), bcData(1));
  for (uint32_t i : {1000u, 999u, 1u}) sim.inject(r, from(i), bcData(1));
  EXPECT_EQ(a->overflow, 12u);
  fenlE_Node_doClockTick(eng());
  void *native;
  int isStatus, more;
  uint32_t reboots = 0, overflowValue = 0, data = 0;
  while (fenlE_User_nextPacket(a, &native, &isStatus, &more)) {
    auto *p = static_cast<fenlCW_NativePkt *>(native);
    uint32_t code, node, value;
    fenlE_Pkt_readStatus(p->body, &code, &node, &value);
    if (!isStatus) ++data;
    if (isStatus && code == FENL_REBOOT) ++reboots;
    if (isStatus && code == FENL_INBND_OVERFLOW) overflowValue = value;
    fenlCW_NativePkt_release(p);
  }
  EXPECT_EQ(reboots, 100u);
  EXPECT_EQ(overflowValue, 12u);
  EXPECT_EQ(data, 13u);
  EXPECT_EQ(a->statusQueued, 0u);
  // Room again: the next node's status is queued.
  sim.inject(r, htonl(0x0C000001u), datagram(FENL_PKT_NULL, FENL_FLAG_BC, 1, 40000, 0, 0, 1));
  EXPECT_EQ(take(a), (std::vector<std::pair<bool, uint32_t>>{{true, FENL_REBOOT}}));
  // Losses while an overflow status still waits are kept for the next one.
  a->overflow = 4;
  fenlE_Node_doClockTick(eng());
  a->overflow += 3;
  fenlE_Node_doClockTick(eng());
  EXPECT_EQ(a->overflow, 3u);
  take(a);
  fenlE_Node_doClockTick(eng());
  EXPECT_EQ(a->overflow, 0u);
  EXPECT_EQ(a->inboundQ.count, 1u);
}

// Messages of many packets count by their packets too: a user that does
// not read holds about userInboundLimit packets, not that many messages of
// up to 255 packets each (which no pool holds), and the refused ones are
// reported as an overflow. Single-packet messages are held as before.
TEST_F(UserSim, MessagesOfManyPacketsCountByTheirPackets) {
  d.statusHoldoff = 0;
  c.userInboundLimit = 100;
  build();
  fenlE_User *a = user();
  uint32_t seq = 1;
  // Ten-packet messages from one peer: 10 fit (100 packets), then refusals.
  for (int m = 0; m < 30; ++m)
    for (uint8_t n = 1; n <= 10; ++n) sim.inject(r, kPeer, bcData(seq++, n, 10, 1000u + uint32_t(m)));
  EXPECT_EQ(a->dataPktsQueued, 100u);
  EXPECT_EQ(a->overflow, 20u);
  EXPECT_EQ(take(a).size(), 11u) << "the REBOOT status and ten messages";
  EXPECT_EQ(a->dataPktsQueued, 0u);
  // Taken and the loss reported: room again.
  fenlE_Node_doClockTick(eng());
  EXPECT_EQ(take(a), (std::vector<std::pair<bool, uint32_t>>{{true, FENL_INBND_OVERFLOW}}));
  for (uint8_t n = 1; n <= 10; ++n) sim.inject(r, kPeer, bcData(seq++, n, 10, 2000));
  EXPECT_EQ(a->dataPktsQueued, 10u);
  take(a);
  // One-packet messages: up to the limit + 1 as before.
  for (int m = 0; m < 120; ++m) sim.inject(r, kPeer, bcData(seq++));
  EXPECT_EQ(a->inboundQ.count, 101u);
  EXPECT_EQ(a->dataPktsQueued, 101u);
}

// DATA that comes after a refused one, while its loss has not been reported
// yet, is refused too: a reader that has made room meanwhile reads the
// overflow status before any later message, never a later message first.
TEST_F(UserSim, DataAfterARefusedOneWaitsForTheOverflowStatus) {
  d.statusHoldoff = 0;
  c.userInboundLimit = 2;
  build();
  fenlE_User *a = user();
  uint32_t seq = 1;
  for (int m = 0; m < 5; ++m) sim.inject(r, kPeer, bcData(seq++));
  ASSERT_GT(a->overflow, 0u);
  ASSERT_GT(dataCount(a), 0u);
  sim.inject(r, kPeer, bcData(seq++));  // room now, its loss not yet told
  fenlE_Node_doClockTick(eng());
  sim.inject(r, kPeer, bcData(seq++));
  EXPECT_EQ(take(a), (std::vector<std::pair<bool, uint32_t>>{{true, FENL_INBND_OVERFLOW},
                                                              {false, 7u}}));
}

// A heartbeat-received status waits once per node, like the per-node codes:
// a stranger's stream of heartbeats leaves one on the queue, and a reader
// that takes each one sees the next.
TEST_F(UserSim, HeartbeatStatusesWaitOncePerNode) {
  d.statusHoldoff = 0;
  d.heartbeatFlags = FENL_HB_ON | FENL_HB_STATUS;
  build();
  fenlE_User *a = user();
  const auto hb = datagram(FENL_PKT_HEARTBEAT, FENL_FLAG_BC, 0, 40000, 0, 0, 0);
  for (int i = 0; i < 1000; ++i) sim.inject(r, kPeer, hb);
  EXPECT_EQ(take(a), (std::vector<std::pair<bool, uint32_t>>{{true, FENL_REBOOT},
                                                              {true, FENL_HB_RCVD}}));
  for (int i = 0; i < 3; ++i) {
    sim.inject(r, kPeer, hb);
    EXPECT_EQ(take(a), (std::vector<std::pair<bool, uint32_t>>{{true, FENL_HB_RCVD}})) << i;
  }
}

// A user whose status limit strangers' statuses have filled drops a peer's
// heartbeat-received status too, but that loses nothing of the peer's
// stream: it is counted, not reported as an overflow (which would end a
// channel that disconnects on loss). A peer's other statuses dropped there
// still are (StatusesOfManyNodesAreBoundedAndTheirLossReported).
TEST_F(UserSim, APeersHeartbeatStatusDroppedAtTheLimitIsNoOverflow) {
  d.statusHoldoff = 0;
  d.statusLimit = 10;
  d.heartbeatFlags = FENL_HB_ON | FENL_HB_STATUS;
  build();
  fenlE_User *a = user();
  sim.inject(r, kPeer, bcData(1));
  take(a);
  for (uint32_t i = 1; i <= 20; ++i)
    sim.inject(r, htonl(0x0B000000u + i), datagram(FENL_PKT_NULL, FENL_FLAG_BC, 1, 40000, 0, 0, 1));
  ASSERT_EQ(a->statusQueued, 10u);
  sim.inject(r, kPeer, datagram(FENL_PKT_HEARTBEAT, FENL_FLAG_BC, 0, 40000, 0, 0, 0));
  EXPECT_EQ(a->overflow, 0u);
  EXPECT_EQ(eng()->user->heartbeatStatusesDropped, 1u);
  fenlE_Node_doClockTick(eng());
  for (const auto &m : take(a)) EXPECT_NE(m, std::make_pair(true, uint32_t(FENL_INBND_OVERFLOW)));
}

// The same for a node's heartbeat-received status dropped while it has sent
// no DATA: once its first DATA makes it a peer, that heartbeat is still no
// loss of its stream, and no overflow is reported for it.
TEST_F(UserSim, AHeartbeatStatusDroppedBeforeTheNodesFirstDataIsNoOverflow) {
  d.statusHoldoff = 0;
  d.statusLimit = 10;
  d.heartbeatFlags = FENL_HB_ON | FENL_HB_STATUS;
  build();
  fenlE_User *a = user();
  const uint32_t newcomer = htonl(0x0E000001u);
  sim.inject(r, newcomer, datagram(FENL_PKT_NULL, FENL_FLAG_BC, 1, 40000, 0, 0, 1));
  take(a);
  for (uint32_t i = 1; i <= 20; ++i)
    sim.inject(r, htonl(0x0B000000u + i), datagram(FENL_PKT_NULL, FENL_FLAG_BC, 1, 40000, 0, 0, 1));
  ASSERT_EQ(a->statusQueued, 10u);
  sim.inject(r, newcomer, datagram(FENL_PKT_HEARTBEAT, FENL_FLAG_BC, 0, 40000, 0, 0, 0));
  take(a);
  sim.inject(r, newcomer, bcData(1));
  EXPECT_EQ(a->overflow, 0u);
  fenlE_Node_doClockTick(eng());
  for (const auto &m : take(a)) EXPECT_NE(m, std::make_pair(true, uint32_t(FENL_INBND_OVERFLOW)));
}

TEST_F(UserSim, HashidFilter) {
  build();
  fenlE_User *a = user();
  fenlE_User *b = user();
  fenlCW_CtlMsg ctl{};
  auto setState = [&](fenlE_User *u, uint32_t type, uint32_t state) {
    ctl = fenlCW_CtlMsg{};
    ctl.command = 8;
    uint32_t w[2] = {type, state};
    memcpy(ctl.data, w, 8);
    fenl_Engine_control(eng(), u, &ctl);
    EXPECT_EQ(ctl.status, 0u);
  };
  setState(a, FENL_FILTER_HASHID, FENL_FILTER_ALLOW_ALL);
  setState(b, FENL_FILTER_HASHID, FENL_FILTER_ENABLED);
  // Packed entries: u16 length, u32 hash number, data.
  auto packed = [](uint32_t seq, std::initializer_list<uint32_t> hashes) {
    std::vector<uint8_t> body;
    for (uint32_t h : hashes) {
      uint8_t p[9];
      fenl_put16(p, 3);
      fenl_put32(p + 2, h);
      p[6] = 'a';
      p[7] = 'b';
      p[8] = 'c';
      body.insert(body.end(), p, p + 9);
    }
    return datagram(FENL_PKT_DATA, FENL_FLAG_BC, seq, 40000, 1, 1, 0, body);
  };
  sim.inject(r, kPeer, packed(1, {5, 6}));
  EXPECT_EQ(a->inboundQ.count, 2u) << "REBOOT and the message";
  EXPECT_EQ(b->inboundQ.count, 1u) << "REBOOT only: nothing registered";
  ASSERT_TRUE(fenl_Engine_registerHash(b, 6));
  ASSERT_TRUE(fenl_Engine_registerHash(b, 6));
  EXPECT_EQ(fenl_Engine_hashAccepted(b, 6), 1);
  EXPECT_EQ(fenl_Engine_hashAccepted(b, 5), 0);
  sim.inject(r, kPeer, packed(2, {5, 6}));
  sim.inject(r, kPeer, packed(3, {7}));
  EXPECT_EQ(b->inboundQ.count, 2u);
  // Registrations are counted: one deregistration keeps the number.
  fenl_Engine_deregisterHash(b, 6);
  EXPECT_EQ(fenl_Engine_hashAccepted(b, 6), 1);
  fenl_Engine_deregisterHash(b, 6);
  EXPECT_EQ(fenl_Engine_hashAccepted(b, 6), 0);
  // An entry that runs past the body ends the walk.
  ASSERT_TRUE(fenl_Engine_registerHash(b, 9));
  std::vector<uint8_t> bad = packed(4, {9});
  bad[16 + 1] = 200;  // length beyond the body
  sim.inject(r, kPeer, bad);
  EXPECT_EQ(b->inboundQ.count, 2u);
}

// Turning the hash-number filter off (state 2) lets every packed message
// through: the delivered packet has its first one current and the next ones
// follow (the wrapper reads a packet only through them). Enabled (1) with
// no number registered passes none; allow all (4) passes all again.
TEST_F(UserSim, HashidFilterOffDeliversEveryPackedMessage) {
  build();
  fenlE_User *a = user();
  auto setState = [&](uint32_t state) {
    fenlCW_CtlMsg ctl{};
    ctl.command = 8;
    const uint32_t w[2] = {FENL_FILTER_HASHID, state};
    memcpy(ctl.data, w, 8);
    fenl_Engine_control(eng(), a, &ctl);
    EXPECT_EQ(ctl.status, 0u);
  };
  auto packed = [](uint32_t seq) {
    std::vector<uint8_t> body;
    for (uint32_t h : {0u, 0u, 7u}) {
      uint8_t p[7];
      fenl_put16(p, 1);
      fenl_put32(p + 2, h);
      p[6] = uint8_t('a' + seq);
      body.insert(body.end(), p, p + 7);
    }
    return datagram(FENL_PKT_DATA, FENL_FLAG_BC, seq, 40000, 1, 1, 0, body);
  };
  // The entries the reader gets from each delivered packet.
  auto read = [&] {
    std::string got;
    void *native;
    int isStatus, more;
    while (fenlE_User_nextPacket(a, &native, &isStatus, &more)) {
      auto *p = static_cast<fenlCW_NativePkt *>(native);
      if (!isStatus && p->curMsg) {
        do got += char(p->curMsg[0]);
        while (fenlCW_NativePkt_nextMessage(a, fenl_Engine_hashAccepted, p) == 1);
      }
      fenlCW_NativePkt_release(p);
    }
    return got;
  };
  uint32_t seq = 1;
  setState(FENL_FILTER_DISABLED);
  sim.inject(r, kPeer, packed(seq++));
  EXPECT_EQ(read(), "bbb");
  setState(FENL_FILTER_ENABLED);
  sim.inject(r, kPeer, packed(seq++));
  EXPECT_EQ(read(), "");
  setState(FENL_FILTER_ALLOW_ALL);
  sim.inject(r, kPeer, packed(seq++));
  EXPECT_EQ(read(), "ddd");
  setState(FENL_FILTER_DISABLED);
  sim.inject(r, kPeer, packed(seq++));
  EXPECT_EQ(read(), "eee");
}

// Bitmap, toid, fromid and noData filters on the first packet's Brumehdr;
// a message too short for its header is refused by the three header filters.
TEST_F(UserSim, HeaderFiltersTable) {
  c.nodeId = 0;  // overwritten by the simulation: engine 0 gets node id 1
  build();
  fenlE_User *u = user();
  const uint32_t nodeId = eng()->cfg.nodeId;
  struct Row {
    const char *what;
    uint32_t bitmapState, toidState, fromidState, noDataState;
    bool ownBit;
    uint16_t toLogical, fromLogical;
    bool shortBody;
    bool accepted;
  };
  const Row rows[] = {
      {"all off", 2, 2, 2, 2, false, 0, 0, false, true},
      {"all off, short body", 2, 2, 2, 2, false, 0, 0, true, true},
      {"noData", 2, 2, 2, 1, true, 0, 0, false, false},
      {"bitmap with own bit", 1, 2, 2, 2, true, 0, 0, false, true},
      {"bitmap without own bit", 1, 2, 2, 2, false, 0, 0, false, false},
      {"bitmap, short body", 1, 2, 2, 2, true, 0, 0, true, false},
      {"toid auto-registered 65535", 2, 1, 2, 2, false, 65535, 0, false, true},
      {"toid unregistered 12", 2, 1, 2, 2, false, 12, 0, false, false},
      {"toid, short body", 2, 1, 2, 2, false, 65535, 0, true, false},
      {"fromid unregistered", 2, 2, 1, 2, false, 0, 33, false, false},
      {"fromid, short body", 2, 2, 1, 2, false, 0, 33, true, false},
  };
  uint32_t seq = 1;
  sim.inject(r, kPeer, bcData(seq++));  // the node's REBOOT and a first message
  take(u);
  for (const Row &row : rows) {
    ASSERT_TRUE(User_setFilterState(u, FENL_FILTER_BITMAP, row.bitmapState));
    ASSERT_TRUE(User_setFilterState(u, FENL_FILTER_TOID, row.toidState));
    ASSERT_TRUE(User_setFilterState(u, FENL_FILTER_FROMID, row.fromidState));
    ASSERT_TRUE(User_setFilterState(u, FENL_FILTER_NODATA, row.noDataState));
    Brumehdr b{};
    if (row.ownBit) b.destBitmap[(nodeId & 0x7F) / 8] = uint8_t(1 << (nodeId & 7));
    b.toLogicalId = row.toLogical;
    b.fromLogicalId = row.fromLogical;
    b.toNodeId = 0xFFFFFFFFu;
    std::vector<uint8_t> dg = withBrume(seq, b, 1000 + seq);
    ++seq;
    if (row.shortBody) dg.resize(16 + 20);
    sim.inject(r, kPeer, dg);
    EXPECT_EQ(u->inboundQ.count, row.accepted ? 1u : 0u) << row.what;
    take(u);
  }
  // fromid with the id set through control 10 passes.
  uint32_t action = 1;
  EXPECT_EQ(fenlE_User_setFilterId(u, FENL_FILTER_FROMID, &action, 33), 0u);
  Brumehdr b{};
  b.fromLogicalId = 33;
  sim.inject(r, kPeer, withBrume(seq++, b, 77));
  EXPECT_EQ(u->inboundQ.count, 1u);
}

// Sending: the Brumehdr's toId.nodeId is the destination unless one is
// given; a first packet too short for the header needs a destination.
TEST_F(UserSim, SendDestinationsAndShortHeaders) {
  build();
  const int peer = sim.add(c, d);
  ASSERT_GE(peer, 0);
  fenlE_User *u = user();
  auto native = [&](uint32_t len, uint32_t toNode) {
    fenlCW_NativePkt *p = fenlCW_NativePacketPool_get(sim.pool, &sim.ei, len, FENLCW_PKT_OUTBOUND);
    EXPECT_NE(p, nullptr);
    memset(p->body, 0, len);
    p->bodyLength = len;
    if (len >= FENL_BRUMEHDR_LEN) {
      fenl_put32(p->body + 18, eng()->cfg.nodeId);
      memcpy(p->body + 24, &toNode, 4);
    }
    return p;
  };
  sim.se(r).sent.clear();
  fenl_Engine_send(eng(), u, native(64, 0xFFFFFFFFu), 0, nullptr);
  ASSERT_FALSE(sim.se(r).sent.empty());
  const Sent &s = sim.se(r).sent.back();
  EXPECT_EQ(s.dest.address, FENL_ADDR_GROUP);
  EXPECT_EQ(s.dest.port, c.sendPort);
  EXPECT_TRUE(parse(s.wire).flags & FENL_FLAG_BC);
  EXPECT_EQ(sim.stat(r, 38), 1u);
  EXPECT_EQ(sim.stat(r, 39), 1u);

  // A short message without a destination is refused: BADPKT for the sender.
  sim.se(r).sent.clear();
  fenl_Engine_send(eng(), u, native(20, 0), 0, nullptr);
  EXPECT_TRUE(sim.se(r).sent.empty());
  EXPECT_EQ(sim.stat(r, 46), 1u);
  EXPECT_EQ(take(u), (std::vector<std::pair<bool, uint32_t>>{{true, FENL_BADPKT}}));

  // With a destination it goes, with message flags 0.
  fenlE_Addr to = {sim.se(peer).address, sim.se(peer).ppPort, eng()->cfg.ppPort};
  fenl_Engine_send(eng(), u, native(20, 0), 0, &to);
  ASSERT_FALSE(sim.se(r).sent.empty());
  EXPECT_EQ(sim.se(r).sent.back().dest.address, to.address);
  EXPECT_EQ(sim.stat(r, 40), 1u);
}

// Control commands 8 to 11 and 25: requests and replies, odd results included.
TEST_F(UserSim, UserControlCommandsTable) {
  build();
  fenlE_User *u = user();
  struct Row {
    uint32_t cmd, in0, in1, in2;
    uint32_t status, out0, out1, out2;
  };
  const Row rows[] =
      {
          {9, 1, 0, 0, 0, 1, 2, 0},  // bitmap filter disabled
          {9, 6, 0, 0, 5, 6, 0, 0},  // hashid state cannot be read
          {9, 0, 0, 0, 5, 0, 0, 0},
          {8, 1, 1, 0, 0, 1, 1, 0},  // enable bitmap filter
          {9, 1, 0, 0, 0, 1, 1, 0},
          {8, 6, 4, 0, 0, 6, 4, 0},           // hashid enabled allow all
          {8, 2, 3, 0, 5, 2, 3, 0},           // state 3 cannot be set
          {8, 7, 1, 0, 5, 7, 1, 0},           // no such filter
          {11, 2, 0, 65535, 0, 2, 3, 65535},  // toid has no bitmap yet
          {10, 2, 1, 12, 1, 2, 2, 12},        // set on a filter without bitmap: status 1, action 2
          {8, 2, 1, 0, 0, 2, 1, 0},           // enable toid: bitmap made
          {11, 2, 0, 65535, 0, 2, 2, 65535},  // auto-registration was turned off by command 10
          {10, 2, 1, 12, 0, 2, 1, 12},
          {11, 2, 0, 12, 0, 2, 1, 12},
          {10, 2, 2, 12, 0, 2, 2, 12},
          {11, 2, 0, 12, 0, 2, 2, 12},
          {10, 2, 9, 12, 0, 2, 9, 12},  // other action: nothing, status 0
          {10, 1, 1, 12, 1, 1, 1, 12},  // not an id filter
          {10, 4, 9, 12, 5, 4, 9, 12},
          {11, 1, 0, 12, 0, 1, 3, 12},  // the bitmap filter has no id bitmap
          {11, 4, 0, 12, 5, 4, 0, 12},
          {25, 1, 0, 0, 0, 1, 0, 0},
      };
  for (const Row &row : rows) {
    fenlCW_CtlMsg ctl{};
    ctl.command = row.cmd;
    ctl.status = 77;
    uint32_t w[3] = {row.in0, row.in1, row.in2};
    memcpy(ctl.data, w, sizeof w);
    fenl_Engine_control(eng(), u, &ctl);
    memcpy(w, ctl.data, sizeof w);
    EXPECT_EQ(ctl.status, row.status) << "command " << row.cmd << " " << row.in0 << " " << row.in1;
    EXPECT_EQ(w[0], row.out0) << "command " << row.cmd;
    EXPECT_EQ(w[1], row.out1) << "command " << row.cmd << " " << row.in0 << " " << row.in1;
    EXPECT_EQ(w[2], row.out2) << "command " << row.cmd;
  }
  EXPECT_EQ(u->lockMode, 1u);
  // Without a user the user commands are invalid.
  fenlCW_CtlMsg ctl{};
  ctl.command = 9;
  ctl.data[0] = 1;
  fenl_Engine_control(eng(), nullptr, &ctl);
  EXPECT_EQ(ctl.status, 5u);
}

}  // namespace
