// Messages from the Qrm: each input goes to message_from_QRM with the link
// down, just started, acknowledged by (3, 0x0A000002), and after that
// instance went silent; the input is also given twice in a row so that a
// switch of instance is followed by more messages.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "mox/MoxOutput.h"
#include "mox/legacy/legacy_notify_int.h"
#include "mox/legacy/legacy_qrm_int.h"

namespace {

char cvCopy[128];
int Publish(ChannelValue*, const unsigned char* bytes, unsigned length) {
  volatile unsigned sum = 0;
  for (unsigned i = 0; i < length; ++i) sum = sum + bytes[i];
  return 0;
}
int Subscribe(MoxChannels*, ChannelValue* cv, void*, ChannelValue** handle) {
  std::memcpy(cvCopy, cv, cv_Size(cv));
  *handle = reinterpret_cast<ChannelValue*>(cvCopy);
  return 0;
}
int Notified(const void*, unsigned, void*) { return 0; }
void Status(int, void*) {}

// The acknowledgement of instance (3, 0x0A000002) with index 1.
const unsigned char kAck[] = {0x2E, 0x03, 2,   0,   3, 0, 0, 14, 4, 3, 0,    0, 2, 'Q', 'R', 'M', 0,
                              0,    0,    'F', 'H', 0, 0, 0, 1,  0, 2, 0,    0, 1, 0,   0,   0,   2,
                              0,    4,    0,   0,   0, 3, 0, 3,  0, 4, 0x0A, 0, 0, 2,   0,   0};

void Feed(const uint8_t* data, size_t size) {
  message_from_QRM(const_cast<uint8_t*>(data), static_cast<unsigned>(size), nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* quiet = std::fopen("/dev/null", "w");
  MoxOutput.err = quiet;
  MoxOutput.out = quiet;
  qrm_SetPublish(Publish);
  qrm_SetSubscribe(Subscribe);
  for (int state = 0; state < 4; ++state) {
    qrm_ResetForTest();
    if (state > 0 && qrm_comm_init("EQ", Notified, Status, nullptr, nullptr) != 0) __builtin_trap();
    if (state > 1) Feed(kAck, sizeof kAck);
    if (state > 2)
      for (int i = 0; i < 8; ++i) QRM_ping_mon(nullptr, nullptr);
    Feed(data, size);
    Feed(data, size);
    heart_beat(nullptr, nullptr);
  }
  qrm_ResetForTest();
  return 0;
}
