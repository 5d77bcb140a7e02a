// The native packet pool: limits and the low-water mark, engine requests,
// size refusals, the control-14 statistics, references and allocation.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Wrapper/Userlevel/C/fenlCW_NativePkt.h"
#include "Wrapper/Userlevel/C/tests/native_test_util.h"
#include "transport_utils/tests/counting_alloc.h"

namespace {

// Exercises the pool through a fixture that tracks every packet it hands out and captures what the
// pool prints. A test calls make() first, then takes packets through get(), which records the
// packet in held_ and the output in log_. Packets taken directly from the pool must be added to
// held_ by hand or released by the test. The statistics are read back as sixteen 32-bit words and
// compared by index. The last test works without the fixture, because it counts allocations from
// before the pool exists until after it is gone.
class Pool : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ErrorInfo_init(&ei_), 1); }
  void TearDown() override {
    // Each entry in held_ stands for one reference, and these go back before the pool that owns
    // the packets is destroyed.
    for (fenlCW_NativePkt *p : held_) fenlCW_NativePkt_release(p);
    held_.clear();
    if (pool_) {
      testing::internal::CaptureStdout();
      fenlCW_NativePacketPool_destroy(pool_);
      testing::internal::GetCapturedStdout();
    }
    ErrorInfo_destroy(&ei_);
  }
  void make(uint32_t high, uint32_t low, uint32_t size) {
    pool_ = fenlCW_NativePacketPool_create(nullptr, &ei_, high, low, size);
    ASSERT_NE(pool_, nullptr);
  }
  fenlCW_NativePkt *get(uint32_t size, uint32_t kind = FENLCW_PKT_INBOUND) {
    // The code is cleared first, so a 0 afterwards shows that this call set no error, and log_
    // holds the output of this call alone.
    ErrorInfo_setCode(&ei_, 0);
    testing::internal::CaptureStdout();
    fenlCW_NativePkt *p = fenlCW_NativePacketPool_get(pool_, &ei_, size, kind);
    log_ = testing::internal::GetCapturedStdout();
    if (p) held_.push_back(p);
    return p;
  }
  void releaseHeld(size_t n) {
    // Releases the newest packets first and stops early when fewer than n are held.
    for (size_t i = 0; i < n && !held_.empty(); ++i) {
      fenlCW_NativePkt_release(held_.back());
      held_.pop_back();
    }
  }
  std::vector<uint32_t> stats() {
    fenlCW_CtlMsg msg;
    // The message starts as all ones, so a word that getStats leaves unwritten shows up as
    // 0xFFFFFFFF and cannot pass for a zero count.
    memset(&msg, 0xFF, sizeof msg);
    msg.command = 14;
    fenlCW_NativePacketPool_getStats(pool_, &msg);
    std::vector<uint32_t> v(16);
    memcpy(v.data(), msg.data, 64);
    return v;
  }
  ErrorInfo ei_;
  fenlCW_NativePacketPool *pool_ = nullptr;
  std::vector<fenlCW_NativePkt *> held_;
  std::string log_;
};

TEST_F(Pool, InboundRefusedAtTheLimitUntilBelowTheLowWaterMark) {
  make(9000, 8000, 64);
  for (int i = 0; i < 9000; ++i) {
    fenlCW_NativePkt *p = fenlCW_NativePacketPool_get(pool_, &ei_, 64, FENLCW_PKT_INBOUND);
    ASSERT_NE(p, nullptr) << i;
    held_.push_back(p);
  }
  // All 9000 packets are out, which equals the high limit, so this request is refused and the flag
  // goes up.
  EXPECT_EQ(get(64), nullptr);
  EXPECT_EQ(ErrorInfo_getCode(&ei_), 6u);
  EXPECT_NE(strstr(ei_.text, "Unable to allocate any additional pkts; Usage exceeds limit!"), nullptr);
  EXPECT_NE(log_.find("Unable to allocate 1000 new pkts;  Inuse: 9000, pktLimitHigh 9000 \n"),
            std::string::npos)
      << log_;
  EXPECT_EQ(pool_->limitFlag, 1u);
  // Outbound requests are refused too while the flag is set, without a new log record.
  EXPECT_EQ(get(10, FENLCW_PKT_OUTBOUND), nullptr);
  EXPECT_EQ(ErrorInfo_getCode(&ei_), 6u);
  EXPECT_EQ(log_, "");
  releaseHeld(1000);  // 8000 in use: not below the mark yet
  // The flag, not the high limit, decides here: 8000 in use is under 9000, but the flag clears
  // only when usage falls below the low mark of 8000.
  EXPECT_EQ(get(64), nullptr);
  EXPECT_EQ(ErrorInfo_getCode(&ei_), 6u);
  releaseHeld(1);  // 7999
  EXPECT_EQ(pool_->limitFlag, 0u);
  EXPECT_EQ(pool_->timesBelowLow, 1u);
  EXPECT_NE(get(64), nullptr);
  EXPECT_EQ(ErrorInfo_getCode(&ei_), 0u);
  const std::vector<uint32_t> s = stats();
  EXPECT_EQ(s[1], 9000u);   // allocated: nine chunks
  // 7999 were left after the releases, and the get that succeeded makes 8000.
  EXPECT_EQ(s[2], 8000u);   // in use
  // Three requests were refused, but the limit was reached once: refusals while the flag is
  // already up do not count again.
  EXPECT_EQ(s[8], 1u);      // times at the limit
  EXPECT_EQ(s[9], 2u);      // failed inbound
  EXPECT_EQ(s[10], 1u);     // failed outbound
}

TEST_F(Pool, EngineRequestAtTheLimitIsServedAndSetsTheFlag) {
  make(10, 5, 100);
  for (int i = 0; i < 9; ++i) ASSERT_NE(get(100), nullptr);
  // An engine size includes 24 bytes in front of the body, so 74 gives a body of 50 that starts at
  // buffer + 24. This is the tenth packet of ten, so granting it raises the flag.
  fenlCW_NativePkt *e = fenlCW_NativePacketPool_engineGet(pool_, 24 + 50);
  ASSERT_NE(e, nullptr);
  held_.push_back(e);
  EXPECT_EQ(e->kind, uint32_t(FENLCW_PKT_ENGINE));
  EXPECT_EQ(e->bodyLength, 50u);
  EXPECT_EQ(e->body, e->buffer + 24);
  EXPECT_EQ(pool_->limitFlag, 1u);
  EXPECT_EQ(pool_->timesAtLimit, 1u);
  EXPECT_EQ(get(1), nullptr);
  EXPECT_EQ(ErrorInfo_getCode(&ei_), 6u);
  // The eleventh packet goes past the high limit of 10. The flag is already up, so timesAtLimit
  // stays at 1.
  fenlCW_NativePkt *e2 = fenlCW_NativePacketPool_engineGet(pool_, 24);  // still served
  ASSERT_NE(e2, nullptr);
  held_.push_back(e2);
  EXPECT_EQ(e2->bodyLength, 0u);
  EXPECT_EQ(pool_->timesAtLimit, 1u);
  testing::internal::CaptureStdout();
  EXPECT_EQ(fenlCW_NativePacketPool_engineGet(pool_, 24 + 101), nullptr);
  // 23 is less than the 24 bytes that must come before the body, so no body length can be worked
  // out from it.
  EXPECT_EQ(fenlCW_NativePacketPool_engineGet(pool_, 23), nullptr);
  EXPECT_EQ(fenlCW_NativePacketPool_engineGet(pool_, 0), nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Requested pkt size [125] exceeds max allowed [100]\n"), std::string::npos) << out;
}

TEST_F(Pool, OversizeRequestsAreRefusedBeforeTouchingABuffer) {
  make(100, 50, 200);
  const std::vector<uint32_t> before = stats();
  EXPECT_EQ(get(201), nullptr);
  EXPECT_EQ(ErrorInfo_getCode(&ei_), 1u);
  EXPECT_NE(strstr(ei_.text, "Invalid packet size requested"), nullptr) << ei_.text;
  EXPECT_NE(log_.find("FENL: ERROR: ["), std::string::npos) << log_;
  EXPECT_NE(log_.find("Requested pkt size [201] exceeds max allowed [200]\n"), std::string::npos);
  // The largest 32-bit size must be refused as it stands; adding header room to it before
  // comparing would wrap round to a small number.
  EXPECT_EQ(get(0xFFFFFFFFu), nullptr);
  EXPECT_EQ(get(10, 3), nullptr);  // engine kind goes through engineGet only
  EXPECT_EQ(ErrorInfo_getCode(&ei_), 1u);
  // None of the three refusals may change any of the sixteen words, the failure counts included.
  EXPECT_EQ(stats(), before);
  fenlCW_NativePkt *p = get(200);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->bodyLength, 200u);
  EXPECT_EQ(p->refCount, 1);
  EXPECT_GE(p->bufferSize, 248u);
  memset(p->buffer, 0x5A, p->bufferSize);  // the whole buffer is ours
  // Sizes over 16 bits are refused at creation.
  EXPECT_EQ(fenlCW_NativePacketPool_create(nullptr, &ei_, 10, 5, 0x10000), nullptr);
}

TEST_F(Pool, StatisticsOfControl14InOrder) {
  make(3000, 2, 128);
  ASSERT_NE(get(10), nullptr);                        // inbound
  ASSERT_NE(get(10), nullptr);
  ASSERT_NE(get(20, FENLCW_PKT_OUTBOUND), nullptr);
  fenlCW_NativePkt *e = fenlCW_NativePacketPool_engineGet(pool_, 30);
  ASSERT_NE(e, nullptr);
  held_.push_back(e);
  ASSERT_NE(get(10), nullptr);   // in use 4 > 2: above the mark
  EXPECT_EQ(get(129), nullptr);  // refused for its size: counted nowhere
  // The first four words are the packet size, allocated, in use and free: 1000 - 5 = 995. Word 4
  // counts the three inbound gets, and words 12 and 13 repeat the low and high limits given to
  // make().
  const std::vector<uint32_t> expected = {128, 1000, 5, 995, 3, 1, 1, 1, 0, 0, 0, 0, 2, 3000, 0, 0};
  EXPECT_EQ(stats(), expected);
  fenlCW_NativePacketPool_resetCounters(pool_);
  EXPECT_EQ(stats()[7], 0u);
  releaseHeld(5);
  EXPECT_EQ(stats()[2], 0u);
  EXPECT_EQ(stats()[3], 1000u);
}

TEST_F(Pool, ReferencesReturnThePacketOnTheLastRelease) {
  make(100, 50, 64);
  fenlCW_NativePkt *p = fenlCW_NativePacketPool_get(pool_, &ei_, 64, FENLCW_PKT_INBOUND);
  ASSERT_NE(p, nullptr);
  fenlCW_NativePkt_addRef(p);
  EXPECT_EQ(fenlCW_NativePkt_refCount(p), 2);
  p->count = 1;  // an iteration in progress
  // The count goes from 2 to 1, so the packet stays out of the pool and its iteration state is
  // kept.
  fenlCW_NativePkt_release(p);
  EXPECT_EQ(fenlCW_NativePacketPool_inUse(pool_), 1u);
  EXPECT_EQ(p->count, 1);
  // The last release puts the packet back and also clears count, so the next user does not start
  // in the middle of an old iteration.
  fenlCW_NativePkt_release(p);
  EXPECT_EQ(fenlCW_NativePacketPool_inUse(pool_), 0u);
  EXPECT_EQ(p->count, 0);
  // A release too many is refused: the packet is not put back twice.
  const uint32_t available = pool_->available;
  testing::internal::CaptureStdout();
  fenlCW_NativePkt_release(p);
  fenlCW_NativePacketPool_put(pool_, nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(pool_->available, available);
  EXPECT_NE(out.find("Trying to insert a null packet in pool\n"), std::string::npos) << out;
  EXPECT_NE(out.find(",fenlCW_NativePacketPool::put(),"), std::string::npos) << out;
  // Last freed, first served.
  fenlCW_NativePkt *again = get(8);
  EXPECT_EQ(again, p);
  // Tests can make a release too many end the process.
  fenlCW_NativePkt_release(again);
  // The statement runs in a child process, so the fatal setting does not carry over into this one.
  EXPECT_DEATH(
      {
        fenlCW_NativePkt_setReleaseCheckFatal(1);
        fenlCW_NativePkt_release(again);
      },
      "Releasing a packet that holds no reference");
}

TEST(PoolAllocation, SteadyStateTakesNothingFromTheAllocationPair) {
  // Must exist before the pool, so that the pool's own allocations are counted and live() can come
  // back to 0 at the end.
  kyt_test::CountingAlloc counting;
  ErrorInfo ei;
  ASSERT_EQ(ErrorInfo_init(&ei), 1);
  fenlCW_NativePacketPool *pool = fenlCW_NativePacketPool_create(nullptr, &ei, 9000, 8000, 3100);
  ASSERT_NE(pool, nullptr);
  const int64_t first = counting.allocs();
  EXPECT_GE(first, 1000);
  for (int round = 0; round < 50; ++round) {
    fenlCW_NativePkt *pkts[20];
    for (auto &p : pkts) {
      p = fenlCW_NativePkt_getOutbound(pool, &ei, 500);
      ASSERT_NE(p, nullptr);
      for (int m = 0; m < 3; ++m) {
        memset(p->cursor, 'm', 100);
        p->length = 100;
        ASSERT_EQ(fenlCW_NativePkt_pack(p, 0, &ei), 0);
      }
      p->length = 0;
      // Each pack adds a 6-byte prefix and 100 bytes, so three make 318. With length back at 0,
      // closing adds no fourth entry, and the 16-byte header brings the total to 334.
      ASSERT_EQ(fenlCW_NativePkt_closeBody(p, 0, &ei), 16 + 318);
      fenlCW_NativePkt_toWire(p);
    }
    for (auto *p : pkts) fenlCW_NativePkt_release(p);
  }
  // The 50 rounds made 1000 gets, all of them served from packets allocated at creation.
  EXPECT_EQ(counting.allocs(), first);

  // Growth that runs out of memory gives up the whole chunk.
  fenlCW_NativePkt *held[1000];
  // Takes all 1000 packets of the first chunk, so the next request has to grow the pool.
  for (auto &p : held) ASSERT_NE(p = fenlCW_NativePacketPool_get(pool, &ei, 10, 1), nullptr);
  // Allocation fails partway through the second chunk, which leaves blocks that the pool has to
  // give back.
  counting.failAfter(500);
  testing::internal::CaptureStdout();
  EXPECT_EQ(fenlCW_NativePacketPool_get(pool, &ei, 10, 1), nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ErrorInfo_getCode(&ei), 1u);
  EXPECT_NE(strstr(ei.text, "Unable to grow pool; Max chunks allocated!"), nullptr) << ei.text;
  EXPECT_NE(out.find("Packet pool expansion failed: no memory to allocate 1000 packets\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(counting.live(), first);  // the pool record, the first chunk and nothing else
  counting.neverFail();
  for (auto *p : held) fenlCW_NativePkt_release(p);
  testing::internal::CaptureStdout();
  fenlCW_NativePacketPool_destroy(pool);
  const std::string gone = testing::internal::GetCapturedStdout();
  EXPECT_NE(gone.find("Removed packet pool, released 1000 packets, allocated 0\n"), std::string::npos)
      << gone;
  EXPECT_NE(gone.find(",~rfenlCW_NativePacketPool(),"), std::string::npos) << gone;
  EXPECT_EQ(counting.live(), 0);
  ErrorInfo_destroy(&ei);
}

}  // namespace
