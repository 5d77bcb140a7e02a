// One sender and one receiver arbitration engine joined by two in-memory
// networks: every datagram the sender hands to its send operation is
// converted to wire form and copied into one received buffer per network of
// the shared native packet pool, each dropped on its own by a seeded
// generator at the given loss; the survivors are converted back and given
// to the receiver's arbitrator, as the receive threads would. One iteration
// sends one DATA packet with one message of the given size and the reader
// takes what its user holds; every 64 messages both engines tick (100 ms of
// a context at 640 messages per tick). Counters: "delivered" (share of the
// messages sent that reached the reader), "p99_ns" and "p50_ns" (time from
// the send call to the reader taking the message; a packet behind a gap
// lost on both networks waits for the next tick).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "Common/Log/fenl_Log.h"
#include "DLA/fenlDLA.h"
#include "DLA/fenlDLA_Wire.h"
#include "Engine/fenlE_Pkt.h"
#include "Wrapper/Userlevel/C/fenlCW_NativePkt.h"

namespace {

struct Rig {
  fenlCW_NativePacketPool *pool = nullptr;
  ErrorInfo ei;
  fenlDLA_Engine *tx = nullptr;
  fenlDLA_Engine *rx = nullptr;
  fenlDLA_User *user = nullptr;
  uint32_t lossPerMillion = 0;
  uint64_t rng = 0x9E3779B97F4A7C15ull;
  bool drop() {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return uint32_t(rng % 1000000u) < lossPerMillion;
  }
};

void sendOp(void *arg, void *native) {
  auto *r = static_cast<Rig *>(arg);
  auto *pkt = static_cast<fenlCW_NativePkt *>(native);
  fenlDLA_toWire(pkt);
  const uint32_t n = fenlCW_NativePkt_wireLength(pkt);
  for (int net = 0; net < 2; ++net) {
    if (r->drop()) continue;
    fenlCW_NativePkt *in = fenlCW_NativePacketPool_get(r->pool, nullptr, 3100, FENLCW_PKT_INBOUND);
    if (!in) continue;
    memcpy(in->buffer + 8, fenlCW_NativePkt_wire(pkt), n);
    if (fenlDLA_toMemory(in, n))
      fenl_DLA_arbitratePacket(r->rx, in, 7000);
    else
      fenlCW_NativePkt_release(in);
  }
  fenlCW_NativePkt_release(pkt);
}

using Clock = std::chrono::steady_clock;

void BM_ArbitrationThroughput(benchmark::State &state) {
  static bool logSet = [] {
    fenl_Log_construct(nullptr, "bench", nullptr, 0, -1, 0, 0);
    return true;
  }();
  (void)logSet;
  const uint32_t bytes = uint32_t(state.range(0));
  Rig r;
  ErrorInfo_init(&r.ei);
  r.pool = fenlCW_NativePacketPool_create(nullptr, &r.ei, 100000, 90000, 3100);
  FenlConfig c;
  FenlConfig2 d;
  fenl_Config_setDefaults(&c, &d);
  r.tx = fenl_DLA_construct(r.pool, &c, &d, fenlCW_NativePkt_engineOps());
  r.rx = fenl_DLA_construct(r.pool, &c, &d, fenlCW_NativePkt_engineOps());
  fenl_DLA_setSendOp(r.tx, sendOp, &r);
  r.user = fenl_DLA_constructUser(r.rx, nullptr);
  r.lossPerMillion = uint32_t(state.range(1)) * 10000u;
  std::vector<uint8_t> payload(bytes, 0x5A);
  std::vector<Clock::time_point> sentAt;
  std::vector<int64_t> latency;
  sentAt.reserve(1 << 20);
  latency.reserve(1 << 20);
  uint64_t sent = 0, got = 0;
  void *batch[64];
  auto readAll = [&] {
    for (;;) {
      const uint32_t k = fenl_DLA_read(r.rx, r.user, batch, 64);
      if (k == 0) break;
      const auto now = Clock::now();
      for (uint32_t i = 0; i < k; ++i) {
        auto *p = static_cast<fenlCW_NativePkt *>(batch[i]);
        const FENLhdr *h = fenlCW_NativePkt_hdr(p);
        if (h->pktType == FENLDLA_PKT_DATA) {
          const uint64_t idx = h->seqNum - 8u;
          if (idx < sentAt.size())
            latency.push_back(
                std::chrono::duration_cast<std::chrono::nanoseconds>(now - sentAt[idx]).count());
          ++got;
        }
        fenlCW_NativePkt_release(p);
      }
    }
  };
  for (auto _ : state) {
    fenlCW_NativePkt *pkt = fenlCW_NativePkt_getOutbound(r.pool, nullptr, bytes);
    memcpy(pkt->cursor, payload.data(), bytes);
    pkt->length = uint16_t(bytes);
    fenlCW_NativePkt_closeBody(pkt, 1, nullptr);
    if (sentAt.size() < sentAt.capacity()) sentAt.push_back(Clock::now());
    fenl_DLA_send(r.tx, pkt);
    ++sent;
    readAll();
    if (sent % 64 == 0) {
      fenl_DLA_tick(r.rx);
      fenl_DLA_tick(r.tx);
      readAll();
    }
  }
  fenl_DLA_tick(r.rx);
  readAll();
  state.counters["delivered"] = sent ? double(got) / double(sent) : 0.0;
  state.counters["msgs_per_s"] = benchmark::Counter(double(sent), benchmark::Counter::kIsRate);
  if (!latency.empty()) {
    std::sort(latency.begin(), latency.end());
    state.counters["p50_ns"] = double(latency[latency.size() / 2]);
    state.counters["p99_ns"] = double(latency[latency.size() * 99 / 100]);
  }
  fenl_DLA_destroy(r.rx);
  fenl_DLA_destroy(r.tx);
  fenlCW_NativePacketPool_destroy(r.pool);
  ErrorInfo_destroy(&r.ei);
}

BENCHMARK(BM_ArbitrationThroughput)
    ->ArgNames({"bytes", "loss_pct"})
    ->Args({100, 0})
    ->Args({100, 5})
    ->Args({2985, 0})
    ->Args({2985, 5});

}  // namespace

BENCHMARK_MAIN();
