// A Trox channel's read path fed arbitrary frames (plain and packed
// messages, first and further fragments, pings) by a raw peer after a real
// handshake; every message read is touched end to end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Trox/Impl/tests/trox_test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace trox_api_test;
  static Library lib;
  static std::string service;
  static TroxServer *srv = bindServer(&service, [](TroxBindOptions &o) {
    o.maxFragmentSize = 200;
    o.numInputBuffers = 2;
  });
  if (!srv || size > 16384) return 0;
  troxSetReassemblyLimits(1u << 20, 2u << 20);
  // All unfinished messages together: announced totals take nothing until
  // their bytes arrive, and never more than the budget.
  constexpr uint64_t kBudget = 200000;
  troxSetReassemblyBudget(kBudget);
  RawPeer raw(srv);
  if (raw.rc != 0) return 0;
  raw.send(Bytes(data, data + size));
  shutdown(raw.fd, SHUT_WR);
  TroxError err{};
  volatile uint8_t sink = 0;
  for (int i = 0; i < 20000 && raw.channel->state == TROX_CH_STATE_ACTIVE; ++i) {
    int32_t readRet = 0;
    TroxBuffer *b = troxRead(raw.channel, &readRet, &err);
    if (b)
      for (uint32_t k = 0; k < b->length; ++k) sink = sink + static_cast<uint8_t>(b->data[k]);
    if (troxReassemblyBytesHeld() > kBudget) abort();
    if (readRet == TROX_RET_FAILURE) break;
    if (!b && readRet <= 0 && readRet != TROX_RET_READ_PING &&
        !trox_test::waitFor(raw.channel->socketId, POLLIN, 5))
      break;
  }
  (void)sink;
  TroxError ignored;
  troxCloseChannel(raw.channel, &ignored);
  raw.channel = nullptr;
  if (troxReassemblyBytesHeld() != 0) abort();
  return 0;
}
