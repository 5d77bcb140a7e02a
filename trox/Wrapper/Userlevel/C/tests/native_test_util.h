// Helpers of the native packet tests: datagram bytes and a pool fixture.
#ifndef TROX_WRAPPER_USERLEVEL_C_TESTS_NATIVE_TEST_UTIL_H
#define TROX_WRAPPER_USERLEVEL_C_TESTS_NATIVE_TEST_UTIL_H

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Wrapper/Userlevel/C/fenlCW_NativePkt.h"

namespace fenl_native_test {

// Wire bytes of a datagram: 16-byte header, then msgNum for non-DATA types,
// then the body.
inline std::vector<uint8_t> datagram(uint8_t type, uint8_t flags, uint32_t seq, uint16_t port,
                                     uint8_t nth, uint8_t tot, uint32_t msgNum,
                                     const std::vector<uint8_t> &body, uint8_t hdrLen = 16) {
  std::vector<uint8_t> d(16);
  d[0] = 83;
  d[1] = flags;
  d[2] = type;
  d[3] = hdrLen;
  d[4] = 0xA1;
  d[5] = 0xB2;
  d[6] = 0xC3;
  d[7] = 0xD4;
  fenl_put32(&d[8], seq);
  fenl_put16(&d[12], port);
  d[14] = nth;
  d[15] = tot;
  if (type != FENL_PKT_DATA) {
    d.resize(20);
    fenl_put32(&d[16], msgNum);
  }
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

// One packed entry: u16 length, u32 hash, bytes.
inline void packed(std::vector<uint8_t> &out, const std::string &bytes, uint32_t hash = 0,
                   int lyingLength = -1) {
  uint8_t prefix[6];
  fenl_put16(prefix, uint16_t(lyingLength >= 0 ? lyingLength : int(bytes.size())));
  fenl_put32(prefix + 2, hash);
  out.insert(out.end(), prefix, prefix + 6);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

class NativePool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ErrorInfo_init(&ei_), 1);
    pool_ = fenlCW_NativePacketPool_create(nullptr, &ei_, 9000, 8000, 3100);
    ASSERT_NE(pool_, nullptr);
  }
  void TearDown() override {
    testing::internal::CaptureStdout();
    fenlCW_NativePacketPool_destroy(pool_);
    testing::internal::GetCapturedStdout();
    ErrorInfo_destroy(&ei_);
  }
  // An inbound packet holding the given datagram at buffer + 8, converted.
  fenlCW_NativePkt *receive(const std::vector<uint8_t> &d, uint32_t *offset = nullptr) {
    fenlCW_NativePkt *pkt = fenlCW_NativePacketPool_get(pool_, &ei_, 3100, FENLCW_PKT_INBOUND);
    EXPECT_NE(pkt, nullptr);
    if (!pkt) return nullptr;
    memcpy(pkt->buffer + 8, d.data(), d.size());
    uint32_t off = fenlCW_NativePkt_toMemory(pkt, uint32_t(d.size()), nullptr);
    if (offset) *offset = off;
    return pkt;
  }
  ErrorInfo ei_;
  fenlCW_NativePacketPool *pool_ = nullptr;
};

}  // namespace fenl_native_test

#endif
