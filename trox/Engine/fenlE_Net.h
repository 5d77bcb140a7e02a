// The engine's door to the network managers: the inbound source filter and
// version check, the hand-over of queued packets to the wrapper's send
// callback, and the two lookups of network numbers and names.
#ifndef TROX_ENGINE_FENLE_NET_H
#define TROX_ENGINE_FENLE_NET_H

#include <stdint.h>

#include "Engine/fenlE_Engine.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fenlE_NetModule {
  fenlE_Engine *engine;
  fenlE_SendFunc send;
  void *sendArg;
  fenlCW_List outbound;  // never filled by the engine
  uint32_t highest;      // accepted source addresses, host order
  uint32_t lowest;
  uint32_t stats[64];  // updated atomically (index 47 also by the datagram checks)
  kyt_lock lock;
} fenlE_NetModule;

fenlE_NetModule *fenlE_Net_init(fenlE_Engine *engine);
void fenlE_Net_cleanup(fenlE_NetModule *module);
// Filters the source and checks the version: a packet object, or null with
// the buffer released.
fenlE_Pkt *fenlE_Net_doInbound(fenlE_Engine *engine, void *native, const fenlE_Addr *source);
void fenlE_Net_setSendCallback(fenlE_Engine *engine, fenlE_SendFunc func, void *arg);
// Empties the list (packets by queueLink) into the send callback; without a
// callback the list stays as it is.
void fenlE_Net_handOver(fenlE_Engine *engine, fenlCW_List *pkts);
void fenlE_Net_addStats(fenlE_NetModule *module, uint32_t *block);
void fenlE_Net_clearStats(fenlE_NetModule *module);

// A dotted network number ("10.1", "0x7f.1", "012"), host order; 0xFFFFFFFF
// when the text is not one.
uint32_t fenlE_Net_network(const char *text);

// An entry of a networks file.
enum { FENLE_NET_MAX_ALIASES = 16 };
typedef struct fenlE_NetEntry {
  char name[256];
  char aliases[FENLE_NET_MAX_ALIASES][256];
  uint32_t aliasCount;
  int32_t addrType;  // 2 (IPv4)
  uint32_t net;      // host order
} fenlE_NetEntry;

// The first entry of the networks file at path (the system's file when path
// is null) whose name or one of whose aliases equals name: 1 with the entry,
// 0 when there is none or the file cannot be read.
int fenlE_Net_getNetByName(const char *path, const char *name, fenlE_NetEntry *out);

#ifdef __cplusplus
}
#endif

#endif
