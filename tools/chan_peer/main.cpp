// chan_peer: the other process of the channel-layer tests.
//
//   chan_peer ADDRESS SELECTOR
//
// Connects a MoxChannels to the channel server at ADDRESS (":PORT" for the
// local socket first, "127.0.0.1:PORT" for TCP only, "shm:PORT" for shared
// memory only), subscribes to the
// broadcast channel SELECTOR (hexadecimal), prints "ready" and then
// publishes every payload it receives on SELECTOR + 1, prefixed "echo:".
// It ends when the link is lost.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mox/direct/MoxChannels.h"
#include "mox/session/MoxSession.h"

namespace {

MoxChannels* channels = nullptr;
ChannelValue* reply = nullptr;
bool lost = false;

void OnData(void* data, unsigned len, void*) {
  std::string out = "echo:" + std::string(static_cast<char*>(data), len);
  channels->Publish(reply, const_cast<char*>(out.data()), unsigned(out.size()), nullptr);
}

void OnStatus(void*, int, _status_code status) {
  if (status == STATUS_CI_DISCONNECTED) lost = true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: chan_peer ADDRESS SELECTOR\n");
    return 2;
  }
  ChanSel sel = static_cast<ChanSel>(std::strtoul(argv[2], nullptr, 16));
  MoxSession session;
  MoxChannels c(&session);
  channels = &c;
  if (std::strncmp(argv[1], "shm:", 4) == 0) {
    MoxDirectType shm = MOXDIRECT_SHMEM;
    if (!c.ConnectToServer(nullptr, std::atoi(argv[1] + 4), 1, &shm, nullptr, 0)) return 1;
  } else if (c.ConnectClient(argv[1]) != 0) {
    return 1;
  }
  c.AddStatusHandler(OnStatus, nullptr);
  char in[64], back[64];
  uint32_t host = 0x0100007F;
  ChanSel replySel = sel + 1;
  cv_CreateInet(2, &sel, 3037, reinterpret_cast<char*>(&host), reinterpret_cast<ChannelValue*>(in));
  cv_CreateInet(2, &replySel, 3037, reinterpret_cast<char*>(&host),
                reinterpret_cast<ChannelValue*>(back));
  reply = reinterpret_cast<ChannelValue*>(back);
  ChannelValue* handle = nullptr;
  if (c.Subscribe(reinterpret_cast<ChannelValue*>(in), OnData, nullptr, &handle) != 0) return 1;
  c.Flush(true);
  std::printf("ready\n");
  std::fflush(stdout);
  while (!lost && c.IsConnected()) session.MainLoopCycle();
  c.Unsubscribe(handle);
  return 0;
}
