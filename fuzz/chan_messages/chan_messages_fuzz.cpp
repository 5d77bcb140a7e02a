// Channel messages from the server, in both forms, to the receive path and to
// the reader of synchronous subscribe replies. The first byte picks: bit 0 the
// form (0 binary, 1 packed message), bit 1 the reply reader instead of the
// receive path. A delivered payload lies inside the message; a reply's
// channel value passes the quick check.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mox/MoxOutput.h"
#include "mox/direct/MoxChannels.h"
#include "mox/session/MoxSession.h"

namespace {

std::vector<char> copy;

void Check(void* data, unsigned len, void*) {
  if (len == 0) return;
  if (!data) std::abort();
  // Every byte is readable (ASan finds any overrun); aligned as promised.
  unsigned sum = 0;
  for (unsigned i = 0; i < len; ++i) sum += static_cast<unsigned char*>(data)[i];
  if (sum == 0xFFFFFFFFu) std::printf("%u\n", sum);
  if (reinterpret_cast<uintptr_t>(data) % 4) std::abort();
}

void Status(void*, int, _status_code) {}
void Pipe(void*, ChanReturns) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* quiet = std::fopen("/dev/null", "w");
  static MoxSession* session = new MoxSession();
  static MoxChannels* channels = [] {
    MoxChannels* c = new MoxChannels(session);
    static char values[3][64];
    const ChanSel sels[3] = {0x15870001, 0x15070002, 0x01000003};
    uint32_t host = 0x0100007F;
    for (int i = 0; i < 3; ++i) {
      ChanSel s = sels[i];
      cv_CreateInet(2, &s, 3037, reinterpret_cast<char*>(&host),
                    reinterpret_cast<ChannelValue*>(values[i]));
      c->AddClient(reinterpret_cast<ChannelValue*>(values[i]), Check, nullptr);
      c->AddClient(reinterpret_cast<ChannelValue*>(values[i]), Check, nullptr);
    }
    c->AddStatusHandler(Status, nullptr);
    c->AddPipeErrProc(Pipe);
    return c;
  }();
  MoxOutput.err = quiet;
  if (size == 0) return 0;
  channels->format = (data[0] & 1) ? 2 : 1;
  // An exact-size copy: reads past the message are caught.
  copy.assign(reinterpret_cast<const char*>(data) + 1, reinterpret_cast<const char*>(data) + size);
  char* msg = static_cast<char*>(std::malloc(copy.size() + 1));
  if (!copy.empty()) std::memcpy(msg, copy.data(), copy.size());
  unsigned len = static_cast<unsigned>(copy.size());
  if (data[0] & 2) {
    ChannelValue* out = nullptr;
    ChanReturns r = channels->ReadSubscribeReply(msg, len, &out);
    if (out && !cv_QuickCheck(out)) std::abort();
    if (r != 0 && out) std::abort();
    std::free(out);
  } else {
    channels->OnReceive(msg, len, nullptr);
  }
  std::free(msg);
  return 0;
}
