// Notification packets: each input goes to the notification sink as relayed
// by the Qrm link (closure: the Qrm-mode request for EQ) and on the plain
// notification channels of EQ and FX. Requests: EQ..N (class mask 1), EQ.ABC
// (class mask 2, attribute mask 0x10), FX and EQ; the callback of EQ.ABC
// cancels FX the first time, which is made again after the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mox/MoxOutput.h"
#include "mox/legacy/legacy_notify_int.h"

namespace {

std::vector<void*> channels;
Notify_node* fx = nullptr;
Notify_node* abc = nullptr;
Notify_node* qrm = nullptr;

int Subscribe(MoxChannels*, ChannelValue* cv, void* closure, ChannelValue** handle) {
  channels.push_back(closure);
  *handle = cv;
  return 0;
}
int LinkStart(const char*, int (*)(const void*, unsigned, void*), void (*)(int, void*), void*,
              MoxChannels*) {
  return 0;
}

void Callback(Notify_node* n, QuorNotifyResult* r) {
  volatile unsigned sum = 0;
  for (int i = 0; i < r->count; ++i) {
    sum = sum + static_cast<unsigned>(std::strlen(r->subjects[i])) + r->eventBits[i] +
          static_cast<unsigned>(r->subscriberCounts[i]) + r->values[i] + r->combinedBits[i] +
          static_cast<unsigned>(std::strlen(r->firstTexts[i]) + std::strlen(r->secondTexts[i]) +
                                std::strlen(r->thirdTexts[i]));
  }
  if (n == abc && fx) {
    quor_notify_cancel(fx);
    fx = nullptr;
  }
}

MoxChannels* const kChannels = reinterpret_cast<MoxChannels*>(&channels);

void Make(Notify_node** out, const char* subject, uint8_t mask, int attrMask) {
  if (quor_notify(out, subject, mask, Callback, nullptr, 0, attrMask, kChannels) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* quiet = std::fopen("/dev/null", "w");
  static bool ready = false;
  MoxOutput.err = quiet;
  MoxOutput.out = quiet;
  if (!ready) {
    ready = true;
    quor_SetNotifySubscribe(Subscribe);
    quor_SetQrmLink(LinkStart, nullptr);
    Notify_node* n = nullptr;
    Make(&n, "EQ..N", 1, 0);
    Make(&abc, "EQ.ABC", 2, 0x10);
    Make(&fx, "FX", 1, 0);
    if (quor_notify(&qrm, "EQ", 1, Callback, nullptr, 1, 0, nullptr) != 0) std::abort();
    if (channels.size() != 2) std::abort();
  }
  notify_pkt_sink(data, static_cast<unsigned>(size), qrm);
  for (void* c : channels)
    quor_notify_channel_sink(const_cast<uint8_t*>(data), static_cast<unsigned>(size), c);
  if (!fx) Make(&fx, "FX", 1, 0);
  return 0;
}
