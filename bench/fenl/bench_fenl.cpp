// One outbound Fenl packet per iteration: get it, pack five 100-byte user
// messages into its DATA body, convert its header to the wire form and
// release it. BM_NativePacket takes the packet from the native packet pool
// (running on a counting allocation pair: "pair_calls" counts the calls to
// the pair inside the timed loop, which the steady state keeps at zero);
// BM_MallocPacket does the same work on a buffer of the same size taken
// from glibc malloc and given back with free.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "Common/Log/fenl_Log.h"
#include "Wrapper/Userlevel/C/fenlCW_NativePkt.h"
#include "transport_utils/kytAlloc.h"

namespace {

constexpr uint32_t kMaxPktSize = 3100;
constexpr int kMessages = 5;
constexpr uint16_t kMessageSize = 100;
constexpr uint32_t kBody = kMessages * (kMessageSize + FENL_PACKED_PREFIX);

int64_t g_pairCalls = 0;

void *countingMalloc(uint32_t size) {
  ++g_pairCalls;
  return std::malloc(size);
}

void countingFree(void *p) {
  ++g_pairCalls;
  std::free(p);
}

void fillHeader(FENLhdr *h, uint32_t seq) {
  h->seqNum = seq;
  h->msgNum = seq;
  h->version = FENL_VERSION;
  h->flags = FENL_FLAG_BC;
  h->pktType = FENL_PKT_DATA;
  h->hdrLen = FENL_HDR_LEN;
  h->senderStart = 0x5EED;
  h->port = 32769;
  h->nthPktInMsg = 1;
  h->totPktInMsg = 1;
}

void BM_NativePacket(benchmark::State &state) {
  fenl_Log *log = fenl_Log_construct(nullptr, "bench", nullptr, 0, -1, 0, 0);
  kytSetAllocFuncs(countingMalloc, countingFree);
  ErrorInfo ei;
  ErrorInfo_init(&ei);
  fenlCW_NativePacketPool *pool = fenlCW_NativePacketPool_create(nullptr, &ei, 9000, 8000, kMaxPktSize);
  char message[kMessageSize];
  std::memset(message, 'm', sizeof message);
  uint32_t seq = 0;
  g_pairCalls = 0;
  for (auto _ : state) {
    fenlCW_NativePkt *pkt = fenlCW_NativePkt_getOutbound(pool, &ei, kBody - FENL_PACKED_PREFIX);
    for (int m = 0; m < kMessages; ++m) {
      std::memcpy(pkt->cursor, message, kMessageSize);
      pkt->length = kMessageSize;
      if (m + 1 < kMessages) fenlCW_NativePkt_pack(pkt, 0, &ei);
    }
    int32_t wire = fenlCW_NativePkt_closeBody(pkt, 0, &ei);
    fillHeader(fenlCW_NativePkt_hdr(pkt), ++seq);
    fenlCW_NativePkt_toWire(pkt);
    benchmark::DoNotOptimize(wire);
    benchmark::DoNotOptimize(pkt->buffer);
    fenlCW_NativePkt_release(pkt);
  }
  state.counters["pair_calls"] = static_cast<double>(g_pairCalls);
  state.SetItemsProcessed(state.iterations());
  fenlCW_NativePacketPool_destroy(pool);
  ErrorInfo_destroy(&ei);
  kytResetAllocFuncs();
  fenl_Log_destroy(log);
}

void BM_MallocPacket(benchmark::State &state) {
  char message[kMessageSize];
  std::memset(message, 'm', sizeof message);
  uint32_t seq = 0;
  for (auto _ : state) {
    uint8_t *buffer = static_cast<uint8_t *>(std::malloc(kMaxPktSize + FENLCW_PKT_EXTRA));
    uint8_t *at = buffer + FENL_MEM_HDR_LEN;
    for (int m = 0; m < kMessages; ++m) {
      fenl_put16(at, kMessageSize);
      fenl_put32(at + 2, 0);
      std::memcpy(at + FENL_PACKED_PREFIX, message, kMessageSize);
      at += FENL_PACKED_PREFIX + kMessageSize;
    }
    FENLhdr *h = reinterpret_cast<FENLhdr *>(buffer);
    fillHeader(h, ++seq);
    fenl_put32(h->wireSeqNum, h->seqNum);
    uint8_t port[2];
    fenl_put16(port, h->port);
    std::memcpy(&h->port, port, 2);
    int32_t wire = int32_t(at - (buffer + 8));
    benchmark::DoNotOptimize(wire);
    benchmark::DoNotOptimize(buffer);
    std::free(buffer);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_NativePacket);
BENCHMARK(BM_MallocPacket);

}  // namespace
BENCHMARK_MAIN();
