// fenl_Engine_control fed arbitrary 672-byte control records on a running
// engine that knows a few nodes and has one user. Input: one configuration
// byte (nodes to create: byte % 80, all via received DATA), then records of
// 672 bytes each; a reply whose continue flag is set is fed back as the next
// request, as a tool pages through a table. Nothing may crash, leak or write
// past the record; pages hold at most 64 (command 12) or 5 (command 21)
// entries and every status is 0, 1 or 5. One engine serves the whole run,
// set back to a new engine's state for each input.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Engine/fenlE_Engine.h"
#include "Engine/fenlE_Node.h"
#include "Engine/fenlE_User.h"
#include "fenl_fuzz_util.h"

using namespace fenl_fuzz;

namespace {

int g_timer;
void *createTimer(fenlCW_TimerFunc, void *) { return &g_timer; }
void destroyTimer(void *) {}
void oneShot(void *, uint32_t, fenlCW_TimerFunc, void *) {}
void startPeriodic(void *, uint32_t) {}
void stopTimer(void *) {}

void send(void *, void *native, const fenlE_Addr *) {
  fenlCW_NativePkt_release(static_cast<fenlCW_NativePkt *>(native));
}

uint32_t word(const fenlCW_CtlMsg *m, uint32_t off) {
  uint32_t v;
  memcpy(&v, m->data + off, 4);
  return v;
}

void addNode(fenlE_Engine *e, uint32_t i) {
  fenlCW_NativePkt *pkt =
      fenlCW_NativePacketPool_get(pool(), errors(), kMaxPktSize, FENLCW_PKT_INBOUND);
  check(pkt != nullptr);
  uint8_t d[16 + 40] = {83, FENL_FLAG_BC, FENL_PKT_DATA, 16, 1, 2, 3, 4, 0, 0, 0,
                        1,  0x9C,         0x40,          1,  1};
  memcpy(pkt->buffer + 8, d, sizeof d);
  if (!fenlCW_NativePkt_toMemory(pkt, sizeof d, fenl_Engine_inboundDropCounter(e))) {
    fenlCW_NativePkt_release(pkt);
    return;
  }
  const fenlE_Addr from = {htonl(0x0B000001u + i), 40000, 32769};
  fenl_Engine_receive(e, pkt, &from);
}

void config(FenlConfig *c, FenlConfig2 *d) {
  fenl_Config_setDefaults(c, d);
  d->useClockPeriod = 0;
  c->acceptAllNetworks = 1;
  c->nodeId = 1;
}

// One engine for the whole run, set back to a new engine's state for each
// input (and after it, when the pool's packets in use must be as at first).
fenlE_Engine *engine(uint32_t *baseline) {
  return runEngine({createTimer, destroyTimer, oneShot, startPeriodic, stopTimer}, config,
                   baseline);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  fenlCW_NativePacketPool *p = pool();
  uint32_t baseline = 0;
  fenlE_Engine *e = engine(&baseline);
  FenlConfig c;
  FenlConfig2 d;
  config(&c, &d);
  check(fenlE_Engine_resetForTest(e, &c, &d) == 1);
  fenl_Engine_setSendCallback(e, send, nullptr);
  fenlE_User *user = fenl_Engine_createUser(e);
  check(user != nullptr);
  const uint32_t nodes = data[0] % 80;
  for (uint32_t i = 0; i < nodes; ++i) addNode(e, i);
  // The record in an allocation of its own size, so a write past it shows.
  auto *ctl = static_cast<fenlCW_CtlMsg *>(malloc(sizeof(fenlCW_CtlMsg)));
  check(ctl != nullptr);
  size_t pos = 1;
  int records = 0;
  while (pos + sizeof(fenlCW_CtlMsg) <= size && records++ < 16) {
    memcpy(ctl, data + pos, sizeof *ctl);
    pos += sizeof *ctl;
    for (int page = 0; page < 100; ++page) {
      const uint32_t command = ctl->command;
      fenl_Engine_control(e, user, ctl);
      check(ctl->status == 0 || ctl->status == 1 || ctl->status == 5);
      if (command == 12 && ctl->status == 0) {
        check(word(ctl, 0) <= 64);
        if (word(ctl, 20) == 1) continue;
      } else if (command == 21 && ctl->status == 0) {
        check(word(ctl, 4) <= 5);
        if (word(ctl, 24) == 1) continue;
      }
      break;
    }
  }
  free(ctl);
  // The user's queue is drained as a reader would.
  void *native;
  int isStatus, more;
  while (fenlE_User_nextPacket(user, &native, &isStatus, &more))
    fenlCW_NativePkt_release(static_cast<fenlCW_NativePkt *>(native));
  check(fenlE_Engine_resetForTest(e, &c, &d) == 1);
  check(fenlCW_NativePacketPool_inUse(p) == baseline);
  return 0;
}
