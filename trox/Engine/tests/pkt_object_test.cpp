// Engine packet objects over native packets: construction with and without
// a buffer, references on both levels, leaving the engine with the buffer,
// descriptions, timers, STATUS bodies and the module's limits.
#include <string.h>

#include <regex>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "Engine/fenlE_Pkt.h"
#include "Wrapper/Userlevel/C/fenlCW_NativePkt.h"

namespace {

// The packet module is tested straight over a native packet pool, with no engine around it.
// TearDown demands that both pools are empty, so each test has to give back its packet objects as
// well as their buffers.
class PktObject : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ErrorInfo_init(&ei_), 1);
    pool_ = fenlCW_NativePacketPool_create(nullptr, &ei_, 9000, 8000, 1500);
    ASSERT_NE(pool_, nullptr);
    mod_ = fenlE_Pkt_init(nullptr, pool_, fenlCW_NativePkt_engineOps(), 2000);
    ASSERT_NE(mod_, nullptr);
  }
  void TearDown() override {
    // Both counts are read before the cleanup calls, because the pools they come from are gone
    // afterwards.
    EXPECT_EQ(fenlE_Pool_numInUse(mod_->pool), 0u);
    EXPECT_EQ(fenlCW_NativePacketPool_inUse(pool_), 0u);
    // The module goes first, since it was set up over pool_ and must not outlive it.
    fenlE_Pkt_cleanup(mod_);
    // Whatever the pool prints while it is destroyed is kept out of the test log.
    testing::internal::CaptureStdout();
    fenlCW_NativePacketPool_destroy(pool_);
    testing::internal::GetCapturedStdout();
    ErrorInfo_destroy(&ei_);
  }
  ErrorInfo ei_;
  fenlCW_NativePacketPool *pool_ = nullptr;
  fenlE_PktModule *mod_ = nullptr;
};

TEST_F(PktObject, ConstructAroundAReceivedBufferWithItsSource) {
  fenlCW_NativePkt *native = fenlCW_NativePacketPool_get(pool_, &ei_, 1500, FENLCW_PKT_INBOUND);
  ASSERT_NE(native, nullptr);
  const uint8_t wire[] = {83, 1, 1, 16, 0, 0, 0, 1, 0, 0, 0, 42, 0x80, 0x01, 1, 1, 'a', 'b'};
  // The wire bytes start 8 bytes into the buffer, so the 16-byte wire header ends at byte 24,
  // which is also the size of the header in memory.
  memcpy(native->buffer + 8, wire, sizeof wire);
  ASSERT_EQ(fenlCW_NativePkt_toMemory(native, sizeof wire, nullptr), 24u);
  const fenlE_Addr src = {0x0100007F, 32769, 32768};
  fenlE_Pkt *pkt = fenlE_Pkt_construct(mod_, native, nullptr, &src);
  ASSERT_NE(pkt, nullptr);
  // The object takes over the caller's reference to the buffer. The single fenlE_Pkt_release at
  // the end therefore frees both, and native is never released by itself.
  EXPECT_EQ(pkt->native, native);
  EXPECT_EQ(pkt->hdr, fenlCW_NativePkt_hdr(native));
  EXPECT_EQ(pkt->body, native->body);
  // 18 wire bytes less the 16-byte header leave the two body bytes.
  EXPECT_EQ(*pkt->bodyLength, 2u);
  EXPECT_EQ(pkt->hdr->seqNum, 42u);
  EXPECT_EQ(pkt->hdr->port, 32768);  // the address's third field
  EXPECT_EQ(pkt->addr.address, 0x0100007Fu);
  EXPECT_EQ(pkt->refCount, 1u);
  EXPECT_EQ(pkt->holdSlot, -1);
  EXPECT_EQ(pkt->msgLink.next, nullptr);
  const std::string d = fenlE_Pkt_describe(pkt);
  // The message number is the sequence number less the packets before it: 42 - (1 - 1) = 42, so
  // both print as 0x002a.
  EXPECT_TRUE(std::regex_match(
      d, std::regex("DATA\\(BC\\) Pkt-@0x[0-9a-f]{8}: flgs 0x01 pkt 1 of 1\n\tSN-0x002a MN-0x002a\n")))
      << d;
  Brumehdr b;
  EXPECT_EQ(fenlE_Pkt_brumehdr(pkt, &b), 0);  // two bytes are no Brumehdr
  fenlE_Pkt_release(pkt);
}

TEST_F(PktObject, WithoutABufferGetsAnEmptyOneAndTheTemplate) {
  fenlE_Pkt *pkt = fenlE_Pkt_construct(mod_, nullptr, fenlE_Pkt_template(), nullptr);
  ASSERT_NE(pkt, nullptr);
  fenlCW_NativePkt *native = static_cast<fenlCW_NativePkt *>(pkt->native);
  ASSERT_NE(native, nullptr);
  EXPECT_EQ(native->kind, uint32_t(FENLCW_PKT_ENGINE));
  EXPECT_EQ(*pkt->bodyLength, 0u);
  // The body starts 24 bytes in, after the header as it lies in memory, although hdrLen below
  // gives the wire size of 16.
  EXPECT_EQ(pkt->body, reinterpret_cast<uint8_t *>(pkt->hdr) + 24);
  EXPECT_EQ(pkt->hdr->version, 83);
  EXPECT_EQ(pkt->hdr->pktType, FENL_PKT_DATA);
  EXPECT_EQ(pkt->hdr->hdrLen, 16);
  EXPECT_EQ(pkt->hdr->flags, 0);
  EXPECT_EQ(pkt->addr.address, 0u);
  // A DATA packet with an empty body yields no status, and the outputs may be null here.
  EXPECT_EQ(fenlE_Pkt_getStatus(pkt, nullptr, nullptr, nullptr), 0);
  fenlE_Pkt_setStatus(pkt, 1, 2, 3);  // no room: nothing written
  fenlE_Pkt_release(pkt);

  // A STATUS packet sized for its body.
  void *status = fenlCW_NativePkt_engineOps()->getPacket(pool_, 24 + 12);
  ASSERT_NE(status, nullptr);
  // The buffer was asked for with 24 bytes of header and 12 of body, just enough for the three
  // 32-bit status words.
  pkt = fenlE_Pkt_construct(mod_, status, nullptr, nullptr);
  ASSERT_NE(pkt, nullptr);
  fenlE_Pkt_setStatus(pkt, 0x4000, 0x0100007F, 7);
  uint32_t code = 0, node = 0, value = 0;
  ASSERT_EQ(fenlE_Pkt_getStatus(pkt, &code, &node, &value), 1);
  EXPECT_EQ(code, 0x4000u);
  EXPECT_EQ(node, 0x0100007Fu);
  EXPECT_EQ(value, 7u);
  fenlE_Pkt_release(pkt);
}

TEST_F(PktObject, EveryObjectReferenceStandsForOneNativeReference) {
  fenlE_Pkt *pkt = fenlE_Pkt_construct(mod_, nullptr, fenlE_Pkt_template(), nullptr);
  ASSERT_NE(pkt, nullptr);
  fenlCW_NativePkt *native = static_cast<fenlCW_NativePkt *>(pkt->native);
  // A second holder adds both references.
  fenlE_Pkt_addRef(pkt);
  fenlCW_NativePkt_addRef(native);
  // One release drops one reference on each level, so both counts go from 2 to 1. A holder that
  // added only the object's reference would leave the buffer one short.
  fenlE_Pkt_release(pkt);
  EXPECT_EQ(pkt->refCount, 1u);
  EXPECT_EQ(fenlCW_NativePkt_refCount(native), 1);
  // Leaving the engine with two holders: only the object's count drops.
  fenlE_Pkt_addRef(pkt);
  fenlCW_NativePkt_addRef(native);
  EXPECT_EQ(fenlE_Pkt_releaseKeepBuffer(pkt), native);
  EXPECT_EQ(pkt->refCount, 1u);
  // The two references are the remaining holder's and the one that came back with the returned
  // buffer. The caller owes a release for the latter.
  EXPECT_EQ(fenlCW_NativePkt_refCount(native), 2);
  fenlCW_NativePkt_release(native);  // the caller's reference
  // The last holder: the buffer is detached and the object goes back.
  EXPECT_EQ(fenlE_Pool_numInUse(mod_->pool), 1u);
  // Here the object returns to its pool, so pkt must not be touched again; only native remains
  // valid, with one reference for the caller.
  EXPECT_EQ(fenlE_Pkt_releaseKeepBuffer(pkt), native);
  EXPECT_EQ(fenlE_Pool_numInUse(mod_->pool), 0u);
  EXPECT_EQ(fenlCW_NativePkt_refCount(native), 1);
  fenlCW_NativePkt_release(native);
}

TEST_F(PktObject, DescriptionsTimersAndStatistics) {
  char dest[256];
  const std::string longText(300, 'd');
  fenlE_Pkt_copyDescription(dest, longText.c_str());
  // The destination holds 256 bytes including the NUL. 300 characters are cut to 254 and a '>'
  // that marks the cut; a text of exactly 254, as tried next, is copied whole.
  EXPECT_EQ(strlen(dest), 255u);
  EXPECT_EQ(dest[254], '>');
  EXPECT_EQ(std::string(dest, 254), std::string(254, 'd'));
  fenlE_Pkt_copyDescription(dest, std::string(254, 'e').c_str());
  EXPECT_EQ(std::string(dest), std::string(254, 'e'));

  fenlE_Pkt *pkt = fenlE_Pkt_construct(mod_, nullptr, fenlE_Pkt_template(), nullptr);
  ASSERT_NE(pkt, nullptr);
  pkt->timerA = 2;
  pkt->timerB = 0;
  pkt->timerC = 1;
  fenlE_Pkt_countDown(pkt);
  EXPECT_EQ(pkt->timerA, 1);
  EXPECT_EQ(pkt->timerB, 0);
  EXPECT_EQ(pkt->timerC, 0);
  fenlE_Pkt_countDown(pkt);
  // Timers stop at 0 instead of wrapping. Over the three calls timerA goes 2, 1, 0, 0 and timerC
  // 1, 0, 0, 0.
  fenlE_Pkt_countDown(pkt);
  EXPECT_EQ(pkt->timerA, 0);
  EXPECT_EQ(pkt->timerC, 0);
  pkt->hdr->pktType = 3;
  pkt->hdr->flags = 2;
  // Five hex digits show that the number is padded to four but not cut: 0x12345 prints in full and
  // message number 7 as 0x0007.
  pkt->hdr->seqNum = 0x12345;
  pkt->hdr->msgNum = 7;
  const std::string d = fenlE_Pkt_describe(pkt);
  EXPECT_NE(d.find("RXMTREQ Pkt-@0x"), std::string::npos) << d;
  EXPECT_NE(d.find(": flgs 0x02 pkt 0 of 0\n\tSN-0x12345 MN-0x0007\n"), std::string::npos) << d;
  uint32_t block[64] = {};
  block[62] = 5;
  // The module adds to what the block already holds, here 5 + 1, so blocks can gather counts from
  // several sources. It does not clear them first.
  fenlE_Pkt_addStats(mod_, block);
  EXPECT_EQ(block[62], 6u);
  fenlE_Pkt_release(pkt);
}

TEST_F(PktObject, RefusedAtTheObjectLimitOrWithoutABuffer) {
  std::vector<fenlE_Pkt *> held;
  testing::internal::CaptureStdout();
  // The bound is one more than the limit, so the loop ends by the refusal at object 2001, and
  // would still end if the limit failed to hold.
  for (int i = 0; i < 2001; ++i) {
    fenlE_Pkt *pkt = fenlE_Pkt_construct(mod_, nullptr, nullptr, nullptr);
    if (!pkt) break;
    held.push_back(pkt);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(held.size(), 2000u);  // engPktLimit 2000: two chunks
  EXPECT_NE(out.find("Pkt Pool-@0x"), std::string::npos) << out;
  for (fenlE_Pkt *pkt : held) fenlE_Pkt_release(pkt);

  fenlCW_EngineOps noBuffers = *fenlCW_NativePkt_engineOps();
  // A lambda without captures converts to the plain function pointer the table wants. The change
  // is made on a local copy, so mod_ and the shared table keep the real getPacket.
  noBuffers.getPacket = [](void *, uint32_t) -> void * { return nullptr; };
  fenlE_PktModule *dry = fenlE_Pkt_init(nullptr, pool_, &noBuffers, 1000);
  ASSERT_NE(dry, nullptr);
  testing::internal::CaptureStdout();
  EXPECT_EQ(fenlE_Pkt_construct(dry, nullptr, nullptr, nullptr), nullptr);
  const std::string none = testing::internal::GetCapturedStdout();
  EXPECT_NE(none.find("INTERNAL ERROR: ["), std::string::npos) << none;
  EXPECT_NE(none.find(",fenlE_Pkt_construct(),"), std::string::npos) << none;
  EXPECT_NE(none.find("No memory!\n"), std::string::npos) << none;
  // A construct that fails for want of a buffer must not keep a packet object either.
  EXPECT_EQ(fenlE_Pool_numInUse(dry->pool), 0u);
  fenlE_Pkt_cleanup(dry);
  testing::internal::CaptureStdout();
  // Without an operations table init refuses and returns null, so there is no module to clean up.
  EXPECT_EQ(fenlE_Pkt_init(nullptr, pool_, nullptr, 1000), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Pkt module: initialization failed\n"),
            std::string::npos);
}

}  // namespace
