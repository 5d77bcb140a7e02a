// The reliable multicast transport's entry in the Windows tree: its network
// layer (overlapped sends and receives, the interface list) has no Windows
// form yet, so entry 2 stays empty and a connection of type 4 fails with
// "troxConnect() Reliable Multicast transport is not available for
// connection type (4).".
#include "Trox/Impl/troxFENLTransportImpl.h"
#include "Trox/Impl/troxImpl_int.h"

int32_t troxFENLTransportInit(uint8_t, TroxError *) { return 0; }

void troxFENLUninitialize(void) {}

// No multicast server is ever bound here.
void troxFENLReleaseServer(TroxServer *) {}

int32_t troxFENLSetDebugFunctions(TroxLanxDumpFunc, TroxLanxDumpFunc, TroxDumpFunc, TroxDumpFunc,
                                  TroxError *) {
  return 0;
}

// No channel here is a multicast channel.
void troxFENLWakeChannel(TroxChannel *) {}

int32_t troxFENLGetInvalidMessages(TroxChannel *, uint64_t *) { return -1; }
