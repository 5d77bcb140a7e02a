// The publishing side of point-to-point items as the classic interface sees
// it, until the point-to-point layer provides it: a channel opens empty and
// no publish gets through.
#include "mox/classic_api/mox_publish.h"

extern "C" {

int mox_msa_pub_open(void** channel, void (*)(void*, int), void*) {
  if (channel != nullptr) *channel = nullptr;
  return 0;
}

void mox_msa_pub_close(void*) {}

int mox_msa_pub_send(void*, const char*, int, const void*, int, int) { return 1; }

}  // extern "C"
