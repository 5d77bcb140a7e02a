// A queue segment written by a hostile peer. The input is the image: its
// first 36 bytes are the queue's words (magic, capacity, count, put, take,
// reader, writer, id, broken; host order), the rest the start of the data
// area (the remainder is zero). The queue functions and the shared-memory
// link's read path (frames into the base class and on to delivery) run over
// it; nothing may be read or written outside the image.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "mox/MoxOutput.h"
#include "mox/direct/MoxComShmem.h"
#include "mox/session/MoxSession.h"

namespace {

class Owner : public MoxComOwner {
 public:
  unsigned bytes = 0;
  MoxComOwner* NewClientFromCom(MoxCom*) override { return nullptr; }
  void ConnectFromCom() override {}
  void CloseFromCom() override {}
  void ErrorFromCom(MoxDirectError, const char*) override {}
  void OnReceive(char* data, unsigned len, void*) override {
    for (unsigned i = 0; i < len; ++i) bytes += static_cast<unsigned char>(data[i]);
  }
};

MoxSession* Session() {
  static MoxSession* session = new MoxSession;
  return session;
}

void Load(_Queue* q, const uint8_t* data, size_t size) {
  std::memset(q, 0, sizeof *q);
  std::memcpy(q, data, size < sizeof *q ? size : sizeof *q);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* quiet = std::fopen("/dev/null", "w");
  MoxOutput.err = quiet;
  std::unique_ptr<_Queue> q(new _Queue);
  static char buf[QUEUE_CAPACITY + 64];

  // The queue functions alone.
  Load(q.get(), data, size);
  queue_get_next_message_length(q.get(), 2);
  for (int i = 0; i < 64; ++i) {
    int n = queue_get_next_message_length(q.get(), 1);
    int t = queue_take(q.get(), buf, (i & 1) ? 16 : static_cast<int>(sizeof buf));
    if (n < 0 || t < 0) break;
  }
  Load(q.get(), data, size);
  queue_put(q.get(), "0123456789", 10);

  // The link's read path.
  Load(q.get(), data, size);
  Owner owner;
  MoxComShmem* link = new MoxComShmem(Session());
  link->owner = &owner;
  link->OnConnect(81920, 81920);
  link->inQueue = q.get();
  for (int i = 0; i < 8 && link->FlushInbound(); ++i) {
  }
  MoxComIOError err = MOXCOM_IO_OK;
  Load(q.get(), data, size);
  link->connLost = 0;
  link->DepRead(buf, 100, &err);
  // Not a segment: nothing to detach.
  link->inQueue = nullptr;
  link->owner = nullptr;
  delete link;
  return 0;
}
