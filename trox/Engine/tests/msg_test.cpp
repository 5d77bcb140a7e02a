// Engine messages: insertion by place, appending outbound packets, numbers,
// references, descriptions; status messages; node names.
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "fenl_sim.h"

using namespace fenl_sim;

namespace {

// Each test runs against one simulated engine. The message pool's count is recorded once the
// engine is up, so a test that keeps a message reference fails in TearDown instead of leaking
// unnoticed.
class Msgs : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = std::make_unique<Sim>();
    FenlConfig c;
    FenlConfig2 d;
    Sim::defaults(c, d);
    d.useClockPeriod = 0;
    ASSERT_GE(sim->add(c, d), 0);
    e = sim->e(0);
    baseline = fenlE_Pool_numInUse(e->msg->pool);  // the nodes' current messages
  }
  void TearDown() override {
    // Each node in nodeList holds one message of its own, so nodes created during a test raise the
    // expected count. NodeNamesTellThePseudoNodeApart injects from one source and must end at
    // baseline + 1.
    EXPECT_EQ(fenlE_Pool_numInUse(e->msg->pool), baseline + e->node->nodeList.count);
    sim.reset();
  }
  // A received DATA packet seq, nth of tot.
  fenlE_Pkt *received(uint32_t seq, uint8_t nth, uint8_t tot) {
    fenlCW_NativePkt *n = fenlCW_NativePacketPool_get(sim->pool, &sim->ei, 3100, FENLCW_PKT_INBOUND);
    std::vector<uint8_t> d = bcData(seq, nth, tot);
    memcpy(n->buffer + 8, d.data(), d.size());
    EXPECT_NE(fenlCW_NativePkt_toMemory(n, uint32_t(d.size()), nullptr), 0u);
    fenlE_Addr a = {1, 2, 3};
    // The packet comes back with one reference, which the caller must pass on to a message or
    // release.
    return fenlE_Pkt_construct(e->pkt, n, nullptr, &a);
  }
  std::unique_ptr<Sim> sim;
  fenlE_Engine *e = nullptr;
  uint32_t baseline = 0;
};

TEST_F(Msgs, ReceivedPacketsGoInByPlaceAndTheMessageCompletesOnce) {
  fenlE_Msg *m = fenlE_Msg_construct(e->msg, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->settleTime, 2);
  EXPECT_TRUE(std::regex_match(fenlE_Msg_describe(m),
                               std::regex("Msg-@0x[0-9a-f]{8}, 0x0000: with no Pkts")))
      << fenlE_Msg_describe(m);
  fenlE_Pkt *p3 = received(12, 3, 3);
  // The last packet arrives first, and the message number is worked out from its place: 12 - (3 -
  // 1) = 10. A return of 1 means the message has taken over the packet's reference.
  EXPECT_EQ(fenlE_Msg_insertPkt(m, p3), 1);
  EXPECT_EQ(m->msgNum, 10u);
  EXPECT_EQ(m->totPktInMsg, 3);
  fenlE_Pkt *again = received(12, 3, 3);
  // A return of 0 leaves the reference with the caller, so the refused packet is released here.
  // Without that, its buffer would stay in use.
  EXPECT_EQ(fenlE_Msg_insertPkt(m, again), 0);  // the same place twice
  fenlE_Pkt_release(again);
  EXPECT_EQ(fenlE_Msg_insertPkt(m, received(10, 1, 3)), 1);
  EXPECT_TRUE(std::regex_match(fenlE_Msg_describe(m),
                               std::regex("DATA\\(BC\\) Msg-@0x[0-9a-f]{8}, 0x000a: with 2 of 3 Pkts")))
      << fenlE_Msg_describe(m);
  // The missing middle packet completes the message; until now it held places 1 and 3 only.
  EXPECT_EQ(fenlE_Msg_insertPkt(m, received(11, 2, 3)), 1);
  EXPECT_TRUE(m->complete);
  fenlE_Pkt *late = received(11, 2, 3);
  EXPECT_EQ(fenlE_Msg_insertPkt(m, late), 0);  // complete
  fenlE_Pkt_release(late);
  EXPECT_EQ(fenlE_Msg_firstNum(m), 10u);
  EXPECT_EQ(fenlE_Msg_lastNum(m), 12u);
  EXPECT_EQ(fenlE_Msg_nextNum(m), 13u);
  uint8_t order[3];
  int i = 0;
  for (auto *p = fenlE_Msg_firstPkt(m); p; p = static_cast<fenlE_Pkt *>(fenlCW_List_next(&m->pkts, p)))
    order[i++] = p->hdr->nthPktInMsg;
  // The packets came in as 3, 1, 2 but the list must run 1, 2, 3. The array has room for exactly
  // three, so the loop also relies on both refused packets having stayed out of the list.
  EXPECT_EQ(order[0], 1);
  EXPECT_EQ(order[2], 3);
  // A second holder: every packet and buffer gains a reference.
  fenlE_Msg_addRef(m);
  EXPECT_EQ(fenlE_Msg_firstPkt(m)->refCount, 2u);
  // With two holders, a release takes one reference off the packets and leaves the message intact.
  // Only the second release gives everything back, which TearDown then checks.
  fenlE_Msg_release(m);
  EXPECT_EQ(fenlE_Msg_firstPkt(m)->refCount, 1u);
  fenlE_Msg_release(m);
}

TEST_F(Msgs, OutboundPacketsAreNumberedWhenTheLastIsAppended) {
  fenlE_Msg *m = fenlE_Msg_construct(e->msg, nullptr);
  for (int i = 0; i < 3; ++i) {
    fenlE_Pkt *p = fenlE_Pkt_construct(e->pkt, nullptr, fenlE_Pkt_template(), nullptr);
    ASSERT_NE(p, nullptr);
    // The third argument says that more packets follow: true for i = 0 and 1, false for i = 2.
    // Only the closing call returns 1.
    EXPECT_EQ(fenlE_Msg_appendPkt(m, p, i < 2), i == 2 ? 1 : 0);
  }
  EXPECT_TRUE(m->complete);
  EXPECT_EQ(m->totPktInMsg, 3);
  int n = 0;
  for (auto *p = fenlE_Msg_firstPkt(m); p; p = static_cast<fenlE_Pkt *>(fenlCW_List_next(&m->pkts, p))) {
    // The total is known only at the last append, so the headers of the earlier packets must be
    // filled in at that point too.
    EXPECT_EQ(p->hdr->nthPktInMsg, ++n);
    EXPECT_EQ(p->hdr->totPktInMsg, 3);
  }
  // Emptied one packet at a time, the message resets for reuse.
  while (fenlE_Pkt *p = fenlE_Msg_removeFirst(m)) fenlE_Pkt_release(p);
  // Emptying the message undoes its total, its complete flag and its settle time, but not the
  // test's own reference, which still has to be released.
  EXPECT_EQ(m->totPktInMsg, 0);
  EXPECT_EQ(m->complete, 0u);
  EXPECT_EQ(m->settleTime, 2);
  fenlE_Msg_release(m);
}

TEST_F(Msgs, StatusMessagesCarryTheirThreeWordsAndOnlyKnownCodes) {
  fenlE_Msg *m = fenlE_StatusMsg_construct(e, FENL_INCMPLT_MSG, 0x0100007F, 0x42, nullptr);
  ASSERT_NE(m, nullptr);
  fenlE_Pkt *p = fenlE_Msg_firstPkt(m);
  EXPECT_EQ(p->hdr->pktType, FENL_PKT_STATUS);
  // The value 0x42 appears twice: as the header's message number and as the third status word read
  // back below.
  EXPECT_EQ(p->hdr->msgNum, 0x42u);
  EXPECT_EQ(p->hdr->seqNum, 0u);
  EXPECT_EQ(p->hdr->nthPktInMsg, 0);
  uint32_t code, node, value;
  ASSERT_EQ(fenlE_Pkt_getStatus(p, &code, &node, &value), 1);
  EXPECT_EQ(code, uint32_t(FENL_INCMPLT_MSG));
  EXPECT_EQ(node, 0x0100007Fu);
  EXPECT_EQ(value, 0x42u);
  EXPECT_EQ(std::string(fenlE_Msg_describe(m)).rfind("STATUS Msg-@0x", 0), 0u);
  EXPECT_NE(std::string(fenlE_Msg_describe(m)).find("FENL_INCMPLT_MSG: incomplete msg (MN-0x00000042)"),
            std::string::npos)
      << fenlE_Msg_describe(m);
  fenlE_Msg_release(m);
  // Codes outside the known set give null, so there is nothing to release.
  EXPECT_EQ(fenlE_StatusMsg_construct(e, 3, 0, 0, nullptr), nullptr);
  EXPECT_EQ(fenlE_StatusMsg_construct(e, 0x10000, 0, 0, nullptr), nullptr);
}

TEST_F(Msgs, NodeNamesTellThePseudoNodeApart) {
  EXPECT_TRUE(std::regex_match(e->node->bcNode->name,
                               std::regex("BC pseudo-Node-@0x[0-9a-f]{8}, 4294967295")))
      << e->node->bcNode->name;
  sim->inject(0, htonl(0x0A000063u), bcData(1));
  auto *n = static_cast<fenlE_Node *>(fenlCW_List_first(&e->node->nodeList));
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(std::regex_match(n->name, std::regex("Node-@0x[0-9a-f]{8}, 1660944394"))) << n->name;
}

}  // namespace
