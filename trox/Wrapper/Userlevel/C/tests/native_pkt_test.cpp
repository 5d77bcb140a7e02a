// Native packets: wire conversion with the checks of a received datagram,
// the hand-checked DATA packet, packing on the send side and packed-message
// iteration on the receive side.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Wrapper/Userlevel/C/fenlCW_NativePkt.h"
#include "Wrapper/Userlevel/C/tests/native_test_util.h"

namespace {

using fenl_native_test::datagram;
using fenl_native_test::NativePool;
using fenl_native_test::packed;

using WireConversion = NativePool;
using Packing = NativePool;

// The search resumes one character after each hit, so overlapping hits count too. Counting instead
// of a plain search lets a caller catch a warning printed twice as well as a missing one.
int countOf(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(WireConversion, ReceivedDatagramsTable) {
  const std::vector<uint8_t> eight = {1, 2, 3, 4, 5, 6, 7, 8};
  // Offsets count from the start of the packet buffer, where the datagram lies at 8. The 16-byte
  // header puts a DATA body at 24; the 4-byte msgNum that the other types here carry moves it to
  // 28. DATA has no msgNum on the wire, so it is derived as seqNum - nthPktInMsg + 1: 100 - 3 + 1
  // = 98, while 1 - 3 + 1 wraps to 0xFFFFFFFF.
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    uint32_t n;  // bytes received (0: all of them)
    uint32_t offset;  // 0: refused
    uint32_t bodyLength, seqNum, msgNum;
  } cases[] = {
      {"DATA 3 of 5", datagram(1, 1, 100, 32769, 3, 5, 0, std::vector<uint8_t>(40, 9)), 0, 24, 40,
       100, 98},
      {"DATA 1 of 1", datagram(1, 0, 7, 1, 1, 1, 0, eight), 0, 24, 8, 7, 7},
      {"DATA header only", datagram(1, 0, 0, 1, 1, 1, 0, {}), 0, 24, 0, 0, 0},
      {"DATA wraps msgNum", datagram(1, 0, 1, 1, 3, 3, 0, eight), 0, 24, 8, 1, 0xFFFFFFFFu},
      {"NULL of 20", datagram(4, 1, 50, 9, 0, 0, 12, {}), 0, 28, 0, 50, 12},
      {"ACK with two words", datagram(2, 0, 10, 9, 1, 1, 12, eight), 0, 28, 8, 10, 12},
      {"HEARTBEAT", datagram(7, 1, 0xFFFFFFFFu, 9, 0, 0, 0, {}), 0, 28, 0, 0xFFFFFFFFu, 0},
      {"15 bytes", datagram(1, 0, 1, 1, 1, 1, 0, {}), 15, 0, 0, 0, 0},
      {"empty", datagram(1, 0, 1, 1, 1, 1, 0, {}), 0xFFFFFFFFu, 0, 0, 0, 0},
      {"NULL of 19", datagram(4, 0, 1, 1, 0, 0, 0, {}), 19, 0, 0, 0, 0},
      {"hdrLen 20", datagram(1, 0, 1, 1, 1, 1, 0, eight, 20), 0, 0, 0, 0, 0},
      {"hdrLen 0", datagram(4, 0, 1, 1, 1, 1, 0, eight, 0), 0, 0, 0, 0, 0},
      {"DATA tot 0", datagram(1, 0, 1, 1, 0, 0, 0, eight), 0, 0, 0, 0, 0},
      {"DATA nth 0", datagram(1, 0, 1, 1, 0, 2, 0, eight), 0, 0, 0, 0, 0},
      {"DATA nth 4 of 3", datagram(1, 0, 1, 1, 4, 3, 0, eight), 0, 0, 0, 0, 0},
      {"longer than the buffer", datagram(1, 0, 1, 1, 1, 1, 0, eight), 3100 + 41, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fenlCW_NativePkt *pkt = fenlCW_NativePacketPool_get(pool_, &ei_, 3100, FENLCW_PKT_INBOUND);
    ASSERT_NE(pkt, nullptr);
    memcpy(pkt->buffer + 8, c.bytes.data(), c.bytes.size());
    // Zero in the table already stands for the full size, so an empty datagram is written as
    // 0xFFFFFFFF and becomes 0 here. Other counts pass unchanged, even when they exceed the bytes
    // copied, as 3141 does.
    const uint32_t n = c.n == 0xFFFFFFFFu ? 0 : c.n ? c.n : uint32_t(c.bytes.size());
    // Taken after the copy and over the whole buffer, so a refusal that had already swapped one
    // header field before a later check failed would show up.
    std::vector<uint8_t> before(pkt->buffer, pkt->buffer + pkt->bufferSize);
    uint32_t drops = 0;
    testing::internal::CaptureStdout();
    const uint32_t offset = fenlCW_NativePkt_toMemory(pkt, n, &drops);
    // The capture ends before the first expectation, since failure messages go to the same stdout
    // and would be swallowed.
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(offset, c.offset);
    if (c.offset == 0) {
      // Refused before any conversion: buffer untouched, counted, one warning line.
      EXPECT_EQ(std::vector<uint8_t>(pkt->buffer, pkt->buffer + pkt->bufferSize), before);
      EXPECT_EQ(drops, 1u);
      EXPECT_EQ(countOf(out, "FENL: WARNING: ["), 1) << out;
      EXPECT_EQ(countOf(out, "Discarding invalid inbound datagram of " + std::to_string(n) + " bytes"), 1)
          << out;
    } else {
      FENLhdr *h = fenlCW_NativePkt_hdr(pkt);
      EXPECT_EQ(drops, 0u);
      EXPECT_EQ(out, "");
      EXPECT_EQ(pkt->bodyLength, c.bodyLength);
      // On the receive side length equals bodyLength; on the send side it holds the room left or
      // the size of the message being packed.
      EXPECT_EQ(pkt->length, c.bodyLength);
      EXPECT_EQ(pkt->body, pkt->buffer + c.offset);
      EXPECT_EQ(h->seqNum, c.seqNum);
      EXPECT_EQ(h->msgNum, c.msgNum);
      // The expected port is read in network order from wire bytes 12 and 13, independent of the
      // header struct that was converted.
      EXPECT_EQ(h->port, fenl_get16(&c.bytes[12]));
      EXPECT_EQ(memcmp(&h->senderStart, &c.bytes[4], 4), 0);  // opaque, untouched
      // The wire length is worked out again from the converted packet and must give back the
      // received count: 16 + 40 = 56 for the first row, 16 + 4 + 8 = 28 for the ACK.
      EXPECT_EQ(fenlCW_NativePkt_wireLength(pkt), n);
    }
    fenlCW_NativePkt_release(pkt);
  }
  // Refused packets stay owned by the caller just like converted ones, so one release per row must
  // empty the pool.
  EXPECT_EQ(fenlCW_NativePacketPool_inUse(pool_), 0u);
}

TEST_F(WireConversion, CheckedBeforeConversionAtAnyLength) {
  // Every length from 0 to 40 of a DATA and a NULL datagram: refused or
  // converted with a body that ends inside what was received.
  for (uint8_t type : {uint8_t(1), uint8_t(4)}) {
    auto bytes = datagram(type, 0, 5, 1, 1, 1, 5, std::vector<uint8_t>(24, 0xEE));
    for (uint32_t n = 0; n <= bytes.size(); ++n) {
      fenlCW_NativePkt *pkt = fenlCW_NativePacketPool_get(pool_, &ei_, 16, FENLCW_PKT_INBOUND);
      ASSERT_NE(pkt, nullptr);
      // The full datagram is in the buffer whatever n says, so the decision has to rest on n and
      // not on the bytes that happen to follow.
      memcpy(pkt->buffer + 8, bytes.data(), bytes.size());
      testing::internal::CaptureStdout();
      uint32_t off = fenlCW_NativePkt_toMemory(pkt, n, nullptr);
      testing::internal::GetCapturedStdout();
      // NULL needs four bytes more than DATA for its msgNum, so lengths 16 to 19 are accepted for
      // DATA and refused for NULL.
      const uint32_t minimum = type == 1 ? 16 : 20;
      EXPECT_EQ(off != 0, n >= minimum) << int(type) << " " << n;
      // For n = 30 a DATA body has 30 - 16 = 14 bytes and a NULL body 30 - 20 = 10; both end at
      // buffer + 38.
      if (off) EXPECT_EQ(pkt->body + pkt->bodyLength, pkt->buffer + 8 + n);
      fenlCW_NativePkt_release(pkt);
    }
  }
}

// The DATA packet of one packed message "02 00 HELLO", hash 0, seqNum 42,
// broadcast with the destination given by the sender, point-to-point port
// 32769.
TEST_F(WireConversion, HandCheckedDataPacket) {
  const char msg[] = {0x02, 0x00, 'H', 'E', 'L', 'L', 'O'};
  fenlCW_NativePkt *pkt = fenlCW_NativePkt_getOutbound(pool_, &ei_, sizeof msg);
  ASSERT_NE(pkt, nullptr);
  memcpy(pkt->cursor, msg, sizeof msg);
  // The sender must replace the room that getOutbound left in length with the real message size
  // before closing. closeBody then returns the size of the datagram: 16 header + 6 prefix + 7
  // message = 29.
  pkt->length = sizeof msg;
  ASSERT_EQ(fenlCW_NativePkt_closeBody(pkt, 0, &ei_), 29);
  FENLhdr *h = fenlCW_NativePkt_hdr(pkt);
  h->version = FENL_VERSION;
  h->flags = FENL_FLAG_BC | FENL_FLAG_USERDEST;
  h->pktType = FENL_PKT_DATA;
  h->hdrLen = FENL_HDR_LEN;
  h->seqNum = 42;
  h->msgNum = 42;
  h->port = 32769;
  h->nthPktInMsg = 1;
  h->totPktInMsg = 1;
  // Copied as raw bytes because toWire leaves this field in the order given, unlike seqNum and
  // port.
  const uint8_t ss[4] = {0x11, 0x22, 0x33, 0x44};
  memcpy(&h->senderStart, ss, 4);
  fenlCW_NativePkt_toWire(pkt);
  // seqNum 42 is at byte 8, port 32769 (0x8001) at 12, and the packet's position and total at 14
  // and 15. The prefix follows at 16: a two-byte length of 7 and a four-byte hash of 0. The msgNum
  // set above does not appear.
  const uint8_t expected[29] = {0x53, 0x05, 0x01, 0x10, 0x11, 0x22, 0x33, 0x44, 0x00, 0x00,
                                0x00, 0x2A, 0x80, 0x01, 0x01, 0x01, 0x00, 0x07, 0x00, 0x00,
                                0x00, 0x00, 0x02, 0x00, 0x48, 0x45, 0x4C, 0x4C, 0x4F};
  ASSERT_EQ(fenlCW_NativePkt_wireLength(pkt), 29u);
  EXPECT_EQ(std::vector<uint8_t>(fenlCW_NativePkt_wire(pkt), fenlCW_NativePkt_wire(pkt) + 29),
            std::vector<uint8_t>(expected, expected + 29));

  // Read back at a receiver: one message, "02 00 HELLO".
  uint32_t off = 0;
  fenlCW_NativePkt *in =
      receive(std::vector<uint8_t>(expected, expected + 29), &off);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(off, 24u);
  // This value did not travel; the receiver rebuilds it as 42 - 1 + 1.
  EXPECT_EQ(fenlCW_NativePkt_hdr(in)->msgNum, 42u);
  EXPECT_EQ(fenlCW_NativePkt_hdr(in)->port, 32769);
  EXPECT_EQ(fenlCW_NativePkt_isBroadcast(in), 1);
  ASSERT_EQ(fenlCW_NativePkt_startFirst(nullptr, nullptr, in), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(in->curMsg), in->curMsgLen),
            std::string(msg, sizeof msg));
  EXPECT_EQ(fenlCW_NativePkt_nextMessage(nullptr, nullptr, in), 0);
  fenlCW_NativePkt_release(in);
  fenlCW_NativePkt_release(pkt);
}

TEST_F(WireConversion, RetransmittedDataKeepsItsWireHeader) {
  fenlCW_NativePkt *pkt = fenlCW_NativePkt_getOutbound(pool_, &ei_, 10);
  ASSERT_NE(pkt, nullptr);
  memcpy(pkt->cursor, "0123456789", 10);
  pkt->length = 10;
  ASSERT_GT(fenlCW_NativePkt_closeBody(pkt, 5, &ei_), 0);
  FENLhdr *h = fenlCW_NativePkt_hdr(pkt);
  *h = FENLhdr{};
  h->version = 83;
  h->flags = FENL_FLAG_BC;
  h->pktType = FENL_PKT_DATA;
  h->hdrLen = 16;
  h->seqNum = 0x01020304;
  h->port = 0x1234;
  h->nthPktInMsg = 1;
  h->totPktInMsg = 1;
  fenlCW_NativePkt_toWire(pkt);
  // The flags are a single byte, so they can be changed after conversion without regard to byte
  // order. The snapshot below is taken after this, so the mark itself must also survive the later
  // toWire calls.
  h->flags |= FENL_FLAG_RXMT;  // the engine marks the retransmission in the wire header
  const std::vector<uint8_t> wire(fenlCW_NativePkt_wire(pkt), fenlCW_NativePkt_wire(pkt) + 32);
  EXPECT_EQ(wire[8], 0x01);
  EXPECT_EQ(wire[12], 0x12);
  EXPECT_EQ(wire[13], 0x34);
  fenlCW_NativePkt_toWire(pkt);
  fenlCW_NativePkt_toWire(pkt);
  EXPECT_EQ(std::vector<uint8_t>(fenlCW_NativePkt_wire(pkt), fenlCW_NativePkt_wire(pkt) + 32), wire);
  EXPECT_EQ(fenlCW_NativePkt_wireLength(pkt), 32u);
  fenlCW_NativePkt_release(pkt);
}

TEST_F(WireConversion, EngineBuiltPacketsRoundTrip) {
  struct Case {
    uint8_t type;
    // For ACK-like types the first four body bytes are the msgNum slot, so 12 bytes give 16 + 12 =
    // 28 on the wire. A body of 0 still gives 20, because the msgNum is sent anyway.
    uint32_t bodyLength;  // data length the engine set (msgNum included)
    uint32_t wireLength;
  } cases[] = {{4, 0, 20}, {7, 0, 20}, {6, 0, 20}, {3, 12, 28}, {2, 8, 24}};
  for (const Case &c : cases) {
    // The requested size includes the 24 bytes in front of the body, which is why bodyLength comes
    // out as the remainder.
    fenlCW_NativePkt *pkt = fenlCW_NativePacketPool_engineGet(pool_, 24 + c.bodyLength);
    ASSERT_NE(pkt, nullptr);
    EXPECT_EQ(pkt->bodyLength, c.bodyLength);
    FENLhdr *h = fenlCW_NativePkt_hdr(pkt);
    *h = FENLhdr{};
    h->version = 83;
    h->pktType = c.type;
    h->hdrLen = 16;
    h->seqNum = 77;
    h->msgNum = 0xCAFEF00D;
    h->port = 32769;
    // Filling starts at 4 because toWire writes the msgNum over bytes 0 to 3.
    for (uint32_t i = 4; i < c.bodyLength; ++i) pkt->body[i] = uint8_t(i);
    fenlCW_NativePkt_toWire(pkt);
    ASSERT_EQ(fenlCW_NativePkt_wireLength(pkt), c.wireLength) << int(c.type);
    EXPECT_EQ(fenl_get32(pkt->buffer + 24), 0xCAFEF00Du);
    std::vector<uint8_t> wire(fenlCW_NativePkt_wire(pkt), fenlCW_NativePkt_wire(pkt) + c.wireLength);
    uint32_t off = 0;
    fenlCW_NativePkt *in = receive(wire, &off);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(off, 28u);
    EXPECT_EQ(fenlCW_NativePkt_hdr(in)->seqNum, 77u);
    EXPECT_EQ(fenlCW_NativePkt_hdr(in)->msgNum, 0xCAFEF00Du);
    EXPECT_EQ(fenlCW_NativePkt_hdr(in)->port, 32769);
    EXPECT_EQ(in->bodyLength, c.wireLength - 20);
    // The receiver's body begins behind the msgNum, so its byte 0 is the sender's byte 4.
    for (uint32_t i = 0; i < in->bodyLength; ++i) EXPECT_EQ(in->body[i], uint8_t(i + 4));
    fenlCW_NativePkt_release(in);
    fenlCW_NativePkt_release(pkt);
  }
}

// Writes one message at the cursor and packs it.
void put(fenlCW_NativePkt *pkt, const std::string &m, uint32_t hash, bool last, ErrorInfo *ei) {
  memcpy(pkt->cursor, m.data(), m.size());
  pkt->length = uint16_t(m.size());
  // A failed ASSERT leaves just this helper; the calling test records the failure and goes on.
  if (last) ASSERT_GT(fenlCW_NativePkt_closeBody(pkt, hash, ei), 0);
  else ASSERT_EQ(fenlCW_NativePkt_pack(pkt, hash, ei), 0);
}

std::string current(fenlCW_NativePkt *pkt) {
  return std::string(reinterpret_cast<char *>(pkt->curMsg), pkt->curMsgLen);
}

TEST_F(Packing, ThreeMessagesComeBackOneByOne) {
  fenlCW_NativePkt *pkt = fenlCW_NativePkt_getOutbound(pool_, &ei_, 200);
  ASSERT_NE(pkt, nullptr);
  EXPECT_EQ(pkt->length, 200);
  put(pkt, "first", 0, false, &ei_);
  // The 200 bytes of room exclude the first prefix, hence 206 in total. "first" uses 6 + 5 = 11
  // and the next prefix is set aside, leaving 189.
  EXPECT_EQ(pkt->length, 206 - 11 - 6);  // room left behind the next prefix
  put(pkt, "2nd", 0, false, &ei_);
  put(pkt, "third!", 0, true, &ei_);
  EXPECT_EQ(pkt->count, 3);
  EXPECT_EQ(pkt->bodyLength, 3u * 6 + 5 + 3 + 6);
  FENLhdr *h = fenlCW_NativePkt_hdr(pkt);
  *h = FENLhdr{};
  h->seqNum = 9;
  h->version = 83;
  h->pktType = 1;
  h->hdrLen = 16;
  // The header was zeroed above, and a DATA packet whose position or total is 0 is refused by the
  // receiver.
  h->nthPktInMsg = h->totPktInMsg = 1;
  fenlCW_NativePkt_toWire(pkt);
  fenlCW_NativePkt *in = receive(std::vector<uint8_t>(fenlCW_NativePkt_wire(pkt),
                                                      fenlCW_NativePkt_wire(pkt) +
                                                          fenlCW_NativePkt_wireLength(pkt)));
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(fenlCW_NativePkt_startFirst(nullptr, nullptr, in), 1);
  // While iterating, count is 1 although three messages are in the body; it drops to 0 at the end,
  // and asking again stays at 0.
  EXPECT_EQ(in->count, 1);
  EXPECT_EQ(current(in), "first");
  EXPECT_EQ(fenlCW_NativePkt_nextMessage(nullptr, nullptr, in), 1);
  EXPECT_EQ(current(in), "2nd");
  EXPECT_EQ(fenlCW_NativePkt_nextMessage(nullptr, nullptr, in), 1);
  EXPECT_EQ(current(in), "third!");
  EXPECT_EQ(fenlCW_NativePkt_nextMessage(nullptr, nullptr, in), 0);
  EXPECT_EQ(in->count, 0);
  EXPECT_EQ(fenlCW_NativePkt_nextMessage(nullptr, nullptr, in), 0);
  fenlCW_NativePkt_release(in);
  fenlCW_NativePkt_release(pkt);
}

TEST_F(Packing, SendRightAfterGetHasAnEmptyBody) {
  fenlCW_NativePkt *pkt = fenlCW_NativePkt_getOutbound(pool_, &ei_, 100);
  ASSERT_NE(pkt, nullptr);
  // Without this, length would still be the 100 bytes of room and closeBody would take them as a
  // message.
  pkt->length = 0;
  EXPECT_EQ(fenlCW_NativePkt_closeBody(pkt, 0, &ei_), 16);
  EXPECT_EQ(pkt->bodyLength, 0u);
  EXPECT_EQ(pkt->count, 0);
  // Sent already: a second close and a pack are refused.
  EXPECT_EQ(fenlCW_NativePkt_closeBody(pkt, 0, &ei_), -1);
  EXPECT_EQ(fenlCW_NativePkt_pack(pkt, 0, &ei_), -1);
  EXPECT_EQ(pkt->bodyLength, 0u);
  // Two messages then a zero length: the room kept for a third goes.
  fenlCW_NativePkt *two = fenlCW_NativePkt_getOutbound(pool_, &ei_, 100);
  ASSERT_NE(two, nullptr);
  put(two, "ab", 1, false, &ei_);
  put(two, "cd", 2, false, &ei_);
  // pack left the remaining room in length, so zero has to be set explicitly to say that no third
  // message follows. The result is the 16-byte header plus two entries of 6 + 2.
  two->length = 0;
  EXPECT_EQ(fenlCW_NativePkt_closeBody(two, 0, &ei_), 16 + 16);
  fenlCW_NativePkt_release(two);
  fenlCW_NativePkt_release(pkt);
}

TEST_F(Packing, MessagesThatDoNotFitAreRefused) {
  fenlCW_NativePkt *pkt = fenlCW_NativePkt_getOutbound(pool_, &ei_, 20);
  ASSERT_NE(pkt, nullptr);
  pkt->length = 21;  // more than the room
  EXPECT_EQ(fenlCW_NativePkt_pack(pkt, 0, &ei_), -1);
  EXPECT_EQ(ErrorInfo_getCode(&ei_), 1u);
  // The refused pack must leave the packet usable, so this message still goes in at the start.
  put(pkt, std::string(8, 'x'), 0, false, &ei_);
  EXPECT_EQ(pkt->length, 26 - 14 - 6);
  pkt->length = 7;
  EXPECT_EQ(fenlCW_NativePkt_closeBody(pkt, 0, &ei_), -1);
  // Exactly the room left: entries of 6 + 8 and 6 + 6 fill all 26 bytes, and one byte more was
  // refused just above.
  pkt->length = 6;
  EXPECT_EQ(fenlCW_NativePkt_closeBody(pkt, 0, &ei_), 16 + 26);
  fenlCW_NativePkt_release(pkt);

  // The huge lengths wrap when overhead is added in 32 bits: 0xFFFFFFFA + 6 and 0xFFFFFFE8 + 24
  // both give 0, which would pass a check made after the addition. 3094 is the largest accepted,
  // 3100 with its prefix.
  struct Case {
    uint32_t length;
    uint32_t code;
  } cases[] = {{0xFFFFFFFFu, 1}, {0xFFFFFFFAu, 1}, {0xFFFFFFE8u, 1}, {3095, 1}, {3094, 0}};
  for (const Case &c : cases) {
    // Reset for each row, or the last row would still see the code of the refusal before it.
    ErrorInfo_setCode(&ei_, 0);
    testing::internal::CaptureStdout();
    fenlCW_NativePkt *p = fenlCW_NativePkt_getOutbound(pool_, &ei_, c.length);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(p != nullptr, c.code == 0) << c.length;
    EXPECT_EQ(ErrorInfo_getCode(&ei_), c.code) << c.length;
    if (c.code) EXPECT_NE(strstr(ei_.text, "Invalid packet size requested"), nullptr) << ei_.text;
    if (p) fenlCW_NativePkt_release(p);
  }
  EXPECT_EQ(fenlCW_NativePacketPool_inUse(pool_), 0u);
}

// The user pointer is an arbitrary marker that is compared but not dereferenced; it shows that the
// walk hands the caller's pointer through unchanged. A nonzero result accepts the entry.
int acceptSeven(const void *user, uint32_t hash) {
  EXPECT_EQ(user, reinterpret_cast<const void *>(0x70));
  return hash == 7;
}

TEST_F(Packing, HashFilterSkipsEntriesAndLyingLengthsEndTheWalk) {
  const void *user = reinterpret_cast<const void *>(0x70);
  struct Case {
    const char *name;
    std::vector<uint8_t> body;
    bool filtered;
    std::vector<std::string> seen;
    uint32_t bad;
  } cases[6];
  {
    std::vector<uint8_t> b;
    packed(b, "zero", 0);
    packed(b, "seven-a", 7);
    packed(b, "three", 3);
    packed(b, "seven-b", 7);
    cases[0] = {"filter", b, true, {"seven-a", "seven-b"}, 0};
    cases[1] = {"no filter", b, false, {"zero", "seven-a", "three", "seven-b"}, 0};
  }
  {
    std::vector<uint8_t> b;
    packed(b, "ok", 0);
    // Claims 200 bytes while holding four. The walk must end here without delivering the entry,
    // and count it once as bad.
    packed(b, "liar", 0, 200);
    cases[2] = {"length past the body", b, false, {"ok"}, 1};
  }
  {
    std::vector<uint8_t> b;
    packed(b, "ok", 0);
    // Three stray bytes are fewer than the six of a prefix, so not even the length and hash can be
    // read in full.
    b.push_back(0);
    b.push_back(1);
    b.push_back(0);
    cases[3] = {"prefix cut short", b, false, {"ok"}, 1};
  }
  {
    std::vector<uint8_t> b;
    packed(b, "x", 0, 0xFFFF);
    cases[4] = {"first entry lies", b, false, {}, 1};
  }
  {
    std::vector<uint8_t> b;
    packed(b, "", 0);
    packed(b, "three", 3);
    // The two entries before this are skipped by the filter, the empty one included, so the length
    // check has to work while skipping too. The hash would be accepted; the claimed 9 bytes are
    // what stops it.
    packed(b, "liar", 7, 9);
    cases[5] = {"filtered walk meets a liar", b, true, {}, 1};
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fenlCW_NativePkt *in = receive(datagram(1, 1, 1, 1, 1, 1, 0, c.body));
    ASSERT_NE(in, nullptr);
    // The counter belongs to the pool and keeps growing over the rows, so each row compares the
    // difference.
    const uint32_t badBefore = pool_->badPackedEntries;
    fenlCW_HashTest test = c.filtered ? acceptSeven : nullptr;
    std::vector<std::string> seen;
    if (fenlCW_NativePkt_startFirst(user, test, in)) {
      // startFirst already stands on the first accepted message, so it is recorded before the
      // first advance.
      do {
        // Both bounds are asserted before current() reads the message, so a wrong pointer or
        // length stops the test instead of being read through.
        ASSERT_GE(in->curMsg, in->body);
        ASSERT_LE(in->curMsg + in->curMsgLen, in->body + in->bodyLength);
        seen.push_back(current(in));
      } while (fenlCW_NativePkt_nextMessage(user, test, in));
    }
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(pool_->badPackedEntries - badBefore, c.bad);
    EXPECT_EQ(in->count, 0);
    fenlCW_NativePkt_release(in);
  }
}

TEST_F(Packing, StartIterationKeepsTheGivenValue) {
  std::vector<uint8_t> b;
  packed(b, "one", 0x11);
  packed(b, "two", 0x22);
  fenlCW_NativePkt *in = receive(datagram(1, 1, 1, 1, 1, 1, 0, b));
  ASSERT_NE(in, nullptr);
  // Starts on a message the caller has already located: 6 skips the first prefix and 3 is the
  // length of "one". The next step continues at 6 + 3 = 9, where the second prefix lies.
  fenlCW_NativePkt_startIteration(nullptr, nullptr, in, in->body + 6, 3, 0x11);
  EXPECT_EQ(in->curValue, 0x11u);
  EXPECT_EQ(current(in), "one");
  ASSERT_EQ(fenlCW_NativePkt_nextMessage(nullptr, nullptr, in), 1);
  EXPECT_EQ(current(in), "two");
  EXPECT_EQ(in->curValue, 0x11u);  // the value stays
  EXPECT_EQ(fenlCW_NativePkt_nextMessage(nullptr, nullptr, in), 0);
  fenlCW_NativePkt_release(in);
}

}  // namespace
