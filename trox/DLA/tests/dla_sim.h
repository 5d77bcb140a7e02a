// A deterministic simulation of arbitration: a sending engine whose
// datagrams are captured in wire form, two in-memory networks that deliver
// copies of them (or hand-made datagrams) to a receiving engine in the
// order a test chooses, and ticks fired by hand.
#ifndef TROX_DLA_TESTS_DLA_SIM_H
#define TROX_DLA_TESTS_DLA_SIM_H

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DLA/fenlDLA.h"
#include "DLA/fenlDLA_Wire.h"
#include "Engine/fenlE_Pkt.h"
#include "Wrapper/Userlevel/C/fenlCW_NativePkt.h"

namespace dla_sim {

constexpr uint32_t kKey = 7000;  // the receiving port

// Wire bytes of an arbitration datagram; DATA carries one packed message
// "m<seq>" unless a body is given.
inline std::vector<uint8_t> datagram(uint8_t type, uint32_t seq,
                                     const std::vector<uint8_t> *body = nullptr) {
  std::vector<uint8_t> d(16, 0);
  d[0] = 83;
  d[2] = type;
  d[3] = 16;
  fenl_put32(&d[8], seq);
  fenl_put16(&d[12], 7001);
  if (type == FENLDLA_PKT_DATA) {
    if (body) {
      d.insert(d.end(), body->begin(), body->end());
    } else {
      const std::string m = "m" + std::to_string(seq);
      uint8_t prefix[6];
      fenl_put16(prefix, uint16_t(m.size()));
      fenl_put32(prefix + 2, 0);
      d.insert(d.end(), prefix, prefix + 6);
      d.insert(d.end(), m.begin(), m.end());
    }
  } else {
    d.resize(20, 0);
  }
  return d;
}

inline std::vector<uint8_t> data(uint32_t seq) { return datagram(FENLDLA_PKT_DATA, seq); }
inline std::vector<uint8_t> heartbeat(uint32_t seq) { return datagram(FENLDLA_PKT_HEARTBEAT, seq); }

// What a user read: a status (its code and key) or DATA (its number and
// the first packed message).
struct Got {
  bool status = false;
  uint32_t code = 0;
  uint32_t key = 0;
  uint32_t seq = 0;
  std::string msg;
  bool operator==(const Got &o) const {
    return status == o.status && code == o.code && seq == o.seq && msg == o.msg;
  }
};
inline Got st(uint32_t code) {
  Got g;
  g.status = true;
  g.code = code;
  return g;
}
inline Got dat(uint32_t seq) {
  Got g;
  g.seq = seq;
  g.msg = "m" + std::to_string(seq);
  return g;
}
inline std::ostream &operator<<(std::ostream &os, const Got &g) {
  if (g.status) return os << "status " << g.code;
  return os << "data " << g.seq << " '" << g.msg << "'";
}

class Sim : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ErrorInfo_init(&ei_), 1);
    pool_ = fenlCW_NativePacketPool_create(nullptr, &ei_, 200000, 190000, 3100);
    ASSERT_NE(pool_, nullptr);
    fenl_Config_setDefaults(&cfg_, &cfg2_);
    cfg_.ppPort = 7001;
  }
  void TearDown() override {
    if (rx_) fenl_DLA_destroy(rx_);
    if (tx_) fenl_DLA_destroy(tx_);
    // Every packet came back: nothing leaked, nothing released twice.
    EXPECT_EQ(fenlCW_NativePacketPool_inUse(pool_), 0u);
    testing::internal::CaptureStdout();
    fenlCW_NativePacketPool_destroy(pool_);
    testing::internal::GetCapturedStdout();
    ErrorInfo_destroy(&ei_);
  }
  // Ends a case's sender and receiver: the next case builds its own.
  void destroyBoth() {
    fenl_DLA_destroy(rx_);
    fenl_DLA_destroy(tx_);
    rx_ = tx_ = nullptr;
  }
  // Builds the sender and the receiver (with one user) from the options.
  void build() {
    tx_ = fenl_DLA_construct(pool_, &cfg_, &cfg2_, fenlCW_NativePkt_engineOps());
    rx_ = fenl_DLA_construct(pool_, &cfg_, &cfg2_, fenlCW_NativePkt_engineOps());
    ASSERT_NE(tx_, nullptr);
    ASSERT_NE(rx_, nullptr);
    fenl_DLA_setSendOp(tx_, capture, this);
    user_ = fenl_DLA_constructUser(rx_, nullptr);
    ASSERT_NE(user_, nullptr);
  }
  static void capture(void *arg, void *p) {
    auto *self = static_cast<Sim *>(arg);
    auto *pkt = static_cast<fenlCW_NativePkt *>(p);
    fenlDLA_toWire(pkt);
    const uint8_t *w = fenlCW_NativePkt_wire(pkt);
    self->sent_.emplace_back(w, w + fenlCW_NativePkt_wireLength(pkt));
    fenlCW_NativePkt_release(pkt);
  }
  // The sender sends one DATA packet with the text as its one message.
  void send(const std::string &text) {
    fenlCW_NativePkt *pkt = fenlCW_NativePkt_getOutbound(pool_, &ei_, uint32_t(text.size()));
    ASSERT_NE(pkt, nullptr);
    memcpy(pkt->cursor, text.data(), text.size());
    pkt->length = uint16_t(text.size());
    ASSERT_GE(fenlCW_NativePkt_closeBody(pkt, 5, &ei_), 0);
    fenl_DLA_send(tx_, pkt);
  }
  // One datagram reaches the receiver.
  void deliver(const std::vector<uint8_t> &d, uint32_t key = kKey) {
    fenlCW_NativePkt *pkt = fenlCW_NativePacketPool_get(pool_, &ei_, 3100, FENLCW_PKT_INBOUND);
    ASSERT_NE(pkt, nullptr);
    ASSERT_LE(d.size(), pkt->bufferSize - 8);
    memcpy(pkt->buffer + 8, d.data(), d.size());
    if (!fenlDLA_toMemory(pkt, uint32_t(d.size()))) {
      fenlCW_NativePkt_release(pkt);
      return;
    }
    fenl_DLA_arbitratePacket(rx_, pkt, key);
  }
  void deliverData(std::initializer_list<uint32_t> seqs) {
    for (uint32_t s : seqs) deliver(data(s));
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) fenl_DLA_tick(rx_);
  }
  // Everything the user can read now.
  std::vector<Got> read(fenlDLA_User *u = nullptr) {
    if (!u) u = user_;
    std::vector<Got> out;
    void *batch[7];
    for (;;) {
      const uint32_t n = fenl_DLA_read(rx_, u, batch, 7);
      if (n == 0) break;
      for (uint32_t i = 0; i < n; ++i) {
        auto *pkt = static_cast<fenlCW_NativePkt *>(batch[i]);
        FENLhdr *h = fenlCW_NativePkt_hdr(pkt);
        Got g;
        if (h->pktType == FENLDLA_PKT_STATUS) {
          g.status = true;
          uint32_t value = 0;
          fenlE_Pkt_readStatus(pkt->body, &g.code, &g.key, &value);
          EXPECT_EQ(pkt->bodyLength, 12u);
          EXPECT_EQ(h->seqNum, 2u);
        } else {
          g.seq = h->seqNum;
          if (pkt->count && pkt->curMsg)
            g.msg.assign(reinterpret_cast<char *>(pkt->curMsg), pkt->curMsgLen);
        }
        out.push_back(g);
        fenlCW_NativePkt_release(pkt);
      }
    }
    return out;
  }
  uint32_t stat(uint32_t word, uint32_t key = kKey) {
    return fenl_DLA_arbitratorStat(rx_, key, word);
  }
  uint32_t expected(uint32_t key = kKey) {
    uint32_t e = 0, q = 0;
    EXPECT_EQ(fenl_DLA_arbitratorState(rx_, key, &e, &q), 1);
    return e;
  }

  ErrorInfo ei_;
  fenlCW_NativePacketPool *pool_ = nullptr;
  FenlConfig cfg_;
  FenlConfig2 cfg2_;
  fenlDLA_Engine *tx_ = nullptr;
  fenlDLA_Engine *rx_ = nullptr;
  fenlDLA_User *user_ = nullptr;
  std::vector<std::vector<uint8_t>> sent_;
};

}  // namespace dla_sim

#endif
