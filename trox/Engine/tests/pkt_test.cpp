// The packet header: layout, serial order, type names, STATUS body and the
// Brumehdr of a message's first packet.
#include <stddef.h>
#include <string.h>

#include <gtest/gtest.h>

#include "Engine/fenlE_Pkt.h"

namespace {

// Pins the packet header helpers to fixed numbers: where each field sits in memory, how sequence
// numbers compare, which name a type and its flags give, and how the STATUS body and Brumehdr are
// read. The tests share no state and need no engine. A moved field or a changed byte order shows
// up here as a wrong constant.
TEST(FenlHeader, InMemoryLayout) {
  EXPECT_EQ(sizeof(FENLhdr), 24u);
  EXPECT_EQ(offsetof(FENLhdr, seqNum), 0u);
  EXPECT_EQ(offsetof(FENLhdr, msgNum), 4u);
  EXPECT_EQ(offsetof(FENLhdr, version), 8u);
  EXPECT_EQ(offsetof(FENLhdr, flags), 9u);
  EXPECT_EQ(offsetof(FENLhdr, pktType), 10u);
  EXPECT_EQ(offsetof(FENLhdr, hdrLen), 11u);
  EXPECT_EQ(offsetof(FENLhdr, senderStart), 12u);
  EXPECT_EQ(offsetof(FENLhdr, wireSeqNum), 16u);
  EXPECT_EQ(offsetof(FENLhdr, port), 20u);
  EXPECT_EQ(offsetof(FENLhdr, nthPktInMsg), 22u);
  EXPECT_EQ(offsetof(FENLhdr, totPktInMsg), 23u);
  EXPECT_EQ(sizeof(fenlE_Addr), 8u);
}

TEST(FenlHeader, SerialOrder) {
  struct Case {
    uint32_t a, b;
    bool aFirst, bFirst;
  } cases[] = {
      {0xFFFFFFFFu, 0, true, false},
      {5, 6, true, false},
      {5, 5, false, false},
      {0, 0x7FFFFFFFu, false, false},
      {0x80000000u, 0, true, false},
      {0xFFFFFFF0u, 0x10, true, false},
      {1, 0x7FFFFFFFu, true, false},
  };
  // Both directions are asked, since "not before" does not mean "after": 0 and 0x7FFFFFFF are
  // unordered either way, while 1 and 0x7FFFFFFF, one step closer, are ordered.
  for (const Case &c : cases) {
    EXPECT_EQ(fenlE_seqBefore(c.a, c.b) != 0, c.aFirst) << std::hex << c.a << " " << c.b;
    EXPECT_EQ(fenlE_seqBefore(c.b, c.a) != 0, c.bFirst) << std::hex << c.b << " " << c.a;
  }
  EXPECT_EQ(uint32_t(0xFFFFFFFFu + 1u), 0u);
}

TEST(FenlHeader, TypeNames) {
  struct Case {
    uint8_t type, flags;
    const char *name;
  } cases[] = {
      {1, 1, "DATA(BC)"}, {1, 0, "DATA(PP)"}, {1, 3, "DATA(rBC)"}, {1, 2, "DATA(rPP)"},
      {1, 5, "DATA(BC)"}, {2, 0, "ACK"},      {3, 2, "RXMTREQ"},   {4, 1, "NULL"},
      {5, 0, "RXMTREQPP"}, {6, 0, "DISCARD"}, {7, 1, "HEARTBEAT"}, {8, 0, "STATUS"},
      {0, 0, "UNKNOWN"},  {9, 0, "UNKNOWN"},  {255, 3, "UNKNOWN"},
  };
  for (const Case &c : cases) {
    // Flag bit 1 picks BC over PP and bit 2 adds the r, for DATA only; bit 4 changes nothing, so
    // flags 5 still give DATA(BC).
    FENLhdr h{};
    h.pktType = c.type;
    h.flags = c.flags;
    EXPECT_STREQ(fenlE_Pkt_typeName(&h), c.name) << int(c.type) << "/" << int(c.flags);
  }
}

TEST(FenlHeader, StatusBodyAndBrumehdr) {
  uint8_t body[12];
  fenlE_Pkt_writeStatus(body, 0x4000, 0x0100007F, 9);
  uint32_t code, node, value;
  fenlE_Pkt_readStatus(body, &code, &node, &value);
  EXPECT_EQ(code, 0x4000u);
  EXPECT_EQ(node, 0x0100007Fu);
  EXPECT_EQ(value, 9u);

  uint8_t first[40] = {7, 2};
  for (int i = 0; i < 16; ++i) first[2 + i] = uint8_t(i);
  const uint8_t rest[] = {0x0A, 0, 0, 1, 0x12, 0x34, 0xFF, 0xFF, 0xFF, 0xFF, 0, 5, 0x77, 0x99};
  memcpy(first + 18, rest, sizeof rest);
  // Copied in host byte order, unlike the ids in rest, where 0x12, 0x34 must read as 0x1234.
  const uint16_t flags = 2;
  memcpy(first + 32, &flags, 2);
  Brumehdr b;
  ASSERT_EQ(fenlE_Pkt_readBrumehdr(first, sizeof first, &b), 1);
  EXPECT_EQ(b.protocolId, 7);
  EXPECT_EQ(b.version, 2);
  EXPECT_EQ(b.destBitmap[15], 15);
  EXPECT_EQ(b.fromNodeId, 0x0A000001u);
  EXPECT_EQ(b.fromLogicalId, 0x1234);
  EXPECT_EQ(b.toNodeId, 0xFFFFFFFFu);
  EXPECT_EQ(b.toLogicalId, 5);
  EXPECT_EQ(b.kept, 0x77);
  EXPECT_EQ(b.msgFlags, 2);
  // The flags fill bytes 32 and 33, so a length of 33 cuts them in half and is refused.
  EXPECT_EQ(fenlE_Pkt_readBrumehdr(first, 33, &b), 0);
}

}  // namespace
