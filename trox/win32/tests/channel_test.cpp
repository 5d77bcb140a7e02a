// Under wine: client channels of the Windows transport module against the
// Linux Trox echo server (its port in Q3_TROX_SERVICE, set by
// cmake/q3_wine_with_peer.sh): messages of one and of many fragments, many
// in a row, pings both ways, and the connection types that have no Windows
// form (the HTTP tunnel's, the multicast transport's).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Trox/Impl/trox.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string service() {
  const char *port = std::getenv("Q3_TROX_SERVICE");
  return port ? port : "";
}

Bytes pattern(size_t n, unsigned seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed);
  return b;
}

class WinTroxChannel : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(troxInitialize(0, &err_), 0) << err_.text; }
  void TearDown() override {
    if (channel_) troxCloseChannel(channel_, &err_);
    while (troxUninitialize() == 0) {
    }
  }
  // A blocking client channel, active when it returns.
  TroxChannel *Connect(uint8_t connectionType = 0) {
    std::string port = service();
    TroxConnectOptions o{};
    o.hostName = const_cast<char *>("127.0.0.1");
    o.serviceName = const_cast<char *>(port.c_str());
    o.guaranteedOutputBuffers = 8;
    o.numInputBuffers = 8;
    o.pingTimeout = 60;
    o.majorVersion = 14;
    o.minorVersion = 1;
    o.blocking = 1;
    o.connectionType = connectionType;
    channel_ = troxConnect(&o, &err_);
    return channel_;
  }
  int32_t Write(const Bytes &payload) {
    TroxBuffer *b = troxGetBuffer(channel_, static_cast<uint32_t>(payload.size()), 0, &err_);
    if (!b) return -100;
    std::memcpy(b->data, payload.data(), payload.size());
    b->length = static_cast<uint32_t>(payload.size());
    int32_t written = 0, uncompressed = 0;
    int32_t rc = troxWrite(channel_, b, 0, 2, &written, &uncompressed, &err_);
    for (int i = 0; rc > 0 && i < 1000; ++i) rc = troxFlush(channel_, &err_);
    return rc;
  }
  // The next message (readRet 0 and *got), or the readRet that came in its
  // place (a ping, a failure). The channel blocks: the program's own time
  // limit bounds a server that never answers.
  int32_t Read(Bytes *got) {
    for (;;) {
      int32_t readRet = 0;
      TroxBuffer *b = troxRead(channel_, &readRet, &err_);
      if (b) {
        got->assign(b->data, b->data + b->length);
        return 0;
      }
      if (readRet == TROX_RET_READ_PING || readRet == TROX_RET_FAILURE ||
          readRet < TROX_RET_READ_WOULD_BLOCK)
        return readRet;
    }
  }
  TroxError err_{};
  TroxChannel *channel_ = nullptr;
};

TEST_F(WinTroxChannel, MessagesComeBackWhole) {
  ASSERT_FALSE(service().empty()) << "Q3_TROX_SERVICE names no server";
  ASSERT_NE(Connect(), nullptr) << err_.text;
  EXPECT_EQ(channel_->state, TROX_CH_STATE_ACTIVE);
  EXPECT_EQ(channel_->majorVersion, 14u);
  struct Case {
    size_t size;
    unsigned seed;
  } cases[] = {{2, 1}, {6144, 2}, {6145, 3}, {100000, 4}, {1, 5}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    Bytes sent = pattern(c.size, c.seed), got;
    ASSERT_EQ(Write(sent), 0) << err_.text;
    ASSERT_EQ(Read(&got), 0) << err_.text;
    EXPECT_TRUE(got == sent);
  }
  // Many in a row keep their order.
  for (unsigned i = 0; i < 100; ++i) ASSERT_EQ(Write(pattern(50 + i, i)), 0) << err_.text;
  for (unsigned i = 0; i < 100; ++i) {
    Bytes got;
    ASSERT_EQ(Read(&got), 0) << err_.text;
    ASSERT_TRUE(got == pattern(50 + i, i)) << i;
  }
}

TEST_F(WinTroxChannel, APingIsAnsweredWithAPing) {
  ASSERT_NE(Connect(), nullptr) << err_.text;
  for (int i = 0; i < 3; ++i) {
    ASSERT_GE(troxPing(channel_, &err_), 0) << err_.text;
    Bytes got;
    EXPECT_EQ(Read(&got), TROX_RET_READ_PING);
  }
  // Messages still flow after the pings.
  Bytes sent = pattern(10, 9), got;
  ASSERT_EQ(Write(sent), 0) << err_.text;
  ASSERT_EQ(Read(&got), 0) << err_.text;
  EXPECT_TRUE(got == sent);
}

TEST_F(WinTroxChannel, TunnelAndMulticastConnectionTypesFailWithTheirTexts) {
  for (uint8_t type : {uint8_t{1}, uint8_t{2}}) {
    SCOPED_TRACE(int(type));
    err_ = TroxError{};
    EXPECT_EQ(Connect(type), nullptr);
    EXPECT_NE(std::strstr(err_.text, "Unable to set WinInet functions."), nullptr) << err_.text;
  }
  // The multicast transport has no Windows form.
  err_ = TroxError{};
  EXPECT_EQ(Connect(4), nullptr);
  EXPECT_NE(
      std::strstr(err_.text,
                  "troxConnect() Reliable Multicast transport is not available for connection "
                  "type (4).\n"),
      nullptr)
      << err_.text;
}

}  // namespace
