// Packets from the legacy servers: each input goes to QUOR_PacketSink on a
// data channel (closure: the subject node of A.B.C.D), on the reply channel
// (no closure) and, from byte 24 on, to QUOR_BasketUpdateSink. Subscribers of
// several types exist; a callback cancels another subscriber, and basket
// handles 1 to 8 are tried besides those of the live subscribers. One more
// subscriber was cancelled while pending and awaits its item (handle 5). The
// subscribers carry a batch closure, so baskets call the start procedure,
// which cancels the type-6 subscriber, and the end procedure.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "mox/MoxOutput.h"
#include "mox/legacy/legacy_engine_int.h"

namespace {

Subsc_node* victim = nullptr;

void Sink(const char* subject, const char* data, uint16_t length, signed char, void* closure,
          uint8_t) {
  volatile char sum = 0;
  for (uint16_t i = 0; i < length; ++i) sum = static_cast<char>(sum + data[i]);
  (void)std::strlen(subject);
  if (closure && victim) {
    subsc_node_destroy(victim);
    victim = nullptr;
  }
}

int Quiet(ChannelValue*, const unsigned char*, unsigned) { return 0; }

// Around basket updates: the start procedure cancels a subscriber too.
Subsc_node* startVictim = nullptr;
void BatchStart(void*) {
  if (startVictim) {
    subsc_node_destroy(startVictim);
    startVictim = nullptr;
  }
}
void BatchEnd(void*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* quiet = std::fopen("/dev/null", "w");
  MoxOutput.err = quiet;
  quor_SetRequestTransmit(Quiet);
  quorHostId = 0x0100007Fu;
  quor_ResetEngineForTest();
  Subsc_node* subs[4];
  const uint8_t types[4] = {1, 2, 4, 6};
  for (int i = 0; i < 4; ++i)
    subsc_node_create(&subs[i], i == 3 ? "EQ.IBM" : "A.B.C.D", Sink, i == 0 ? subs : nullptr,
                      types[i]);
  // A subscriber cancelled while its request is out awaits its basket item.
  Subsc_node* pending = nullptr;
  if (subsc_node_create(&pending, "EQ.IBM", Sink, nullptr, 6) == 0) {
    pending->pending = 1;
    subsc_node_destroy(pending);
  }
  victim = subs[1];
  // Subscribers queued by a batch carry its closure; the basket's start
  // procedure gets it (and cancels the type-6 subscriber).
  batchStartProc = BatchStart;
  batchEndProc = BatchEnd;
  for (Subsc_node* s : subs)
    if (s) s->batchClosure = subs;
  Subj_node* node = subs[0]->subject;
  std::vector<uint8_t> copy(data, data + size);
  QUOR_PacketSink(copy.data(), static_cast<unsigned>(copy.size()), node);
  victim = nullptr;
  QUOR_PacketSink(copy.data(), static_cast<unsigned>(copy.size()), nullptr);
  startVictim = subs[3]->self == subs[3] ? subs[3] : nullptr;
  if (size >= 24) QUOR_BasketUpdateSink(copy.data() + 24, static_cast<unsigned>(size - 24));
  startVictim = nullptr;
  quor_ResetEngineForTest();
  return 0;
}
