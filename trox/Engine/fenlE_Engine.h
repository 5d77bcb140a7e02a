// The Fenl protocol engine: its modules (packets, messages, net, nodes and,
// later, users), the copies of the two option blocks, the clock reached
// through the host timer operations, the statistics, and the calls through
// which the wrapper and the network managers enter it.
#ifndef TROX_ENGINE_FENLE_ENGINE_H
#define TROX_ENGINE_FENLE_ENGINE_H

#include <stdint.h>

#include "Common/Log/fenl_Log.h"
#include "Engine/fenlE_Config.h"
#include "Engine/fenlE_HostOps.h"
#include "Engine/fenlE_Msg.h"
#include "Engine/fenlE_Pkt.h"

#ifdef __cplusplus
extern "C" {
#endif

struct fenlE_NodeModule;
struct fenlE_NetModule;
struct fenlE_UserModule;
struct fenlE_User;
struct fenlE_Engine;

// Delivery of a list of complete messages and status messages (the node
// layer's inbound list, linked by fenlE_Msg.link). The function takes every
// message off the list and owns one reference of each. By default the
// engine's users receive them; tests may put a function of their own in
// their place.
typedef void (*fenlE_DeliverFunc)(void *arg, struct fenlE_Engine *engine, fenlCW_List *msgs);
// Send callback of the wrapper: owns the native buffer reference it is given.
typedef void (*fenlE_SendFunc)(void *arg, void *native, const fenlE_Addr *addr);
// Runs every tenth clock tick, from the first on, after the users' tick.
typedef void (*fenlE_UserTickFunc)(void *arg, struct fenlE_Engine *engine);

typedef struct fenlE_Engine {
  void *context;  // passed back to every host operation
  fenl_Log *log;
  FenlConfig cfg;
  FenlConfig2 cfg2;
  struct fenlE_UserModule *user;
  uint32_t clockTicks;
  struct fenlE_NodeModule *node;
  struct fenlE_NetModule *net;
  fenlE_PktModule *pkt;
  fenlE_MsgModule *msg;
  uint32_t stats[64];  // collection area
  volatile uint32_t busy;
  kyt_lock *lock;
  void *clockTimer;
  kyt_lock *tickLock;
  fenlCW_EngineOps ops;
  // Delivery and user tick until the user module takes them over.
  fenlE_DeliverFunc deliver;
  void *deliverArg;
  fenlE_UserTickFunc userTick;
  void *userTickArg;
  // Generator of request delays (xorshift), seeded from reqDelaySeed.
  uint32_t rngState;
} fenlE_Engine;

// Builds the engine: packet, message, net and node modules, then starts the
// clock (host timer operations 9 and 12). Null on any failure.
fenlE_Engine *fenl_Engine_construct(void *context, const FenlConfig *first,
                                    const FenlConfig2 *second, const fenlCW_EngineOps *ops);
void fenl_Engine_destroy(fenlE_Engine *engine);
// Tells the group, before the engine goes, where its broadcast stream ends,
// so that a reader that lost its last messages reports them. Called while
// the send callback still sends, once for each copy from 0 to
// FENL_CLOSE_COPIES - 1, spaced (FENL_CLOSE_GAP_TICKS clock periods apart)
// so that one burst of loss does not take them all.
enum { FENL_CLOSE_COPIES = 3, FENL_CLOSE_GAP_TICKS = 2 };
void fenl_Engine_announceClose(fenlE_Engine *engine, uint32_t copy);
// For fuzz targets and tests that run many short cases on one engine: back
// to the state of a new engine built with these blocks (maxUsers and
// engPktLimit as before), keeping its object pools and its clock; its users
// are removed, and the send callback, delivery and user tick are to be set
// again. 1, or 0 when a module could not be made again.
int fenlE_Engine_resetForTest(fenlE_Engine *engine, const FenlConfig *first,
                              const FenlConfig2 *second);

// A received, converted native buffer from the given source address record.
void fenl_Engine_receive(fenlE_Engine *engine, void *native, const fenlE_Addr *source);
void fenl_Engine_setSendCallback(fenlE_Engine *engine, fenlE_SendFunc func, void *arg);
// Counts one own packet that came back (index 53).
void fenl_Engine_ownPacket(fenlE_Engine *engine);
// The counter of inbound packets refused before the engine saw them
// (statistics index 47): the network managers pass it to the datagram checks.
uint32_t *fenl_Engine_inboundDropCounter(fenlE_Engine *engine);

// Serves one control command for an engine user (commands 8 to 11 and 25
// need one). A null record is logged and ignored.
void fenl_Engine_control(fenlE_Engine *engine, struct fenlE_User *user, fenlCW_CtlMsg *ctl);

// Engine users (see fenlE_User.h).
struct fenlE_User *fenl_Engine_createUser(fenlE_Engine *engine);
void fenl_Engine_removeUser(fenlE_Engine *engine, struct fenlE_User *user);
void fenl_Engine_setNotifier(fenlE_Engine *engine, struct fenlE_User *user, int (*func)(void *),
                             void *arg);
// Takes up to *count native buffers of the user's delivered messages; the
// number taken is stored in *count and returned.
uint32_t fenl_Engine_getPackets(fenlE_Engine *engine, struct fenlE_User *user, void **array,
                                uint32_t *count);
int fenl_Engine_hashAccepted(const void *user, uint32_t hash);
int fenl_Engine_registerHash(struct fenlE_User *user, uint32_t hash);
int fenl_Engine_deregisterHash(struct fenlE_User *user, uint32_t hash);
// One native buffer of the user's outbound message; the complete message is
// sent (a locked sequence waits for the transaction lock).
void fenl_Engine_send(fenlE_Engine *engine, struct fenlE_User *user, void *native, int more,
                      const fenlE_Addr *dest);

// Replaces the delivery of complete messages (none: the engine's users
// receive them through their filters).
void fenlE_Engine_setDelivery(fenlE_Engine *engine, fenlE_DeliverFunc func, void *arg);
void fenlE_Engine_setUserTick(fenlE_Engine *engine, fenlE_UserTickFunc func, void *arg);
// Hands a list of messages to the delivery (the list is left empty).
void fenlE_Engine_deliver(fenlE_Engine *engine, fenlCW_List *msgs);

// Statistics: every module's block added position by position (command 6),
// and all cleared (command 7, node statistics records included).
void fenlE_Engine_collectStats(fenlE_Engine *engine, uint32_t out[64]);
void fenlE_Engine_clearStats(fenlE_Engine *engine);

// Clock.
int Engine_startClock(fenlE_Engine *engine);
void Engine_stopClock(fenlE_Engine *engine);
void Engine_doClockTick(void *engine);
void Engine_armRequestTimer(fenlE_Engine *engine, uint32_t delayMs);
void Engine_requestTimerFunc(void *engine);

// Next request delay: 1 .. range ms (a range of 0 counts as 20).
uint32_t fenlE_Engine_requestDelay(fenlE_Engine *engine);

#ifdef __cplusplus
}
#endif

#endif
