// The host operation table the wrapper hands to the engine: the engine
// reaches native packets, threads and timers only through it. Slots 0 to 8
// work on native packets (null packets do nothing), 9 to 13 on timers.
#ifndef TROX_ENGINE_FENLE_HOSTOPS_H
#define TROX_ENGINE_FENLE_HOSTOPS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The control record of the wrapper, the engine and the control port (672
// bytes, host byte order: little-endian on this host). Status 0 success, 1
// no such thing or a bad cursor, 5 invalid.
typedef struct fenlCW_CtlMsg {
  uint32_t command;
  uint32_t status;
  uint8_t data[664];
} fenlCW_CtlMsg;

typedef void (*fenlCW_TimerFunc)(void *arg);
// Accepts a hash number for an engine user (the user's hashid filter).
typedef int (*fenlCW_HashTest)(const void *user, uint32_t hash);

typedef struct fenlCW_EngineOps {
  // 0: a packet of size bytes, the 24-byte in-memory header included.
  void *(*getPacket)(void *context, uint32_t size);
  void (*releasePacket)(void *pkt);                                       // 1
  void (*viewPacket)(void *pkt, uint8_t **buffer, uint8_t **body, uint32_t **bodyLength);  // 2
  void (*setBodyLength)(void *pkt, uint32_t length);                      // 3
  void (*addRef)(void *pkt);                                              // 4
  void (*setMode)(void *pkt, uint32_t value);                             // 5
  // 6: starts the packed-message iteration of a delivered packet.
  void (*startIteration)(const void *user, fenlCW_HashTest test, void *pkt, uint8_t *msg,
                         uint16_t length, uint32_t value);
  void (*setDestination)(void *pkt, uint32_t address, uint16_t port, uint16_t replyPort);  // 7
  int32_t (*refCount)(void *pkt);                                         // 8
  void *(*createTimer)(fenlCW_TimerFunc function, void *arg);             // 9
  void (*destroyTimer)(void *timer);                                      // 10
  void (*oneShot)(void *timer, uint32_t ms, fenlCW_TimerFunc function, void *arg);  // 11
  void (*startPeriodic)(void *timer, uint32_t periodMs);                  // 12
  void (*stopTimer)(void *timer);                                         // 13
} fenlCW_EngineOps;

#ifdef __cplusplus
}
#endif

#endif
