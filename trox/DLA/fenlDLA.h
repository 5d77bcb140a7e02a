// The arbitration engine of the Fenl transport (a context's mode 2): no
// retransmission, redundancy instead. A sender stamps every DATA packet with
// the next sequence number and sends it on two networks; a receiver keeps
// one arbitrator per arbitration key (the receiving socket's port), passes
// on the first copy of each number in order, holds early packets for one
// tick, drops duplicates, gives up on gaps with a status and resynchronises
// after a source restart or a silence.
//
// Packets are the wrapper's native packets, reached only through the host
// operation table. Header packet types of this engine: 0 DATA, 1 STATUS
// (made locally, never sent), 2 HEARTBEAT.
#ifndef TROX_DLA_FENLDLA_H
#define TROX_DLA_FENLDLA_H

#include <stdint.h>

#include "Engine/fenlE_Config.h"
#include "Engine/fenlE_HostOps.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  FENLDLA_PKT_DATA = 0,
  FENLDLA_PKT_STATUS = 1,
  FENLDLA_PKT_HEARTBEAT = 2,
  FENLDLA_FIRST_SEQ = 8,     // sequence numbers start here and continue here after 0xFFFFFFFF
  FENLDLA_STATUS_SEQ = 2,    // seqNum of a local STATUS packet
  FENLDLA_STATUS_BODY = 12,  // u32 code, u32 key, u32 0 (host order)
  FENLDLA_STATS = 64,
  FENLDLA_FREE_NODES = 4096,  // free queue nodes made at construction
  FENLDLA_NODE_GROWTH = 1000
};

// Statistics words of an arbitrator (summed into the engine's by command 6).
enum {
  FENLDLA_ST_SENT = 0,            // engine: packets sent
  FENLDLA_ST_RECEIVED = 4,        // packets received
  FENLDLA_ST_DATA_SENT = 6,       // engine: DATA packets sent
  FENLDLA_ST_DATA_RECEIVED = 8,   // DATA packets received
  FENLDLA_ST_TIMED_OUT = 21,      // queue entries that timed out while in sequence
  FENLDLA_ST_STALE_HB = 22,       // stale heartbeats
  FENLDLA_ST_HANDED = 42,         // packets handed to users
  FENLDLA_ST_STATUS_HANDED = 45,  // status packets handed to users
  FENLDLA_ST_DUPLICATES = 49,     // duplicates dropped (and early packets beyond the window)
  FENLDLA_ST_GIVEN_UP = 56,       // sequence numbers given up
  FENLDLA_ST_RESYNCS = 58,        // resynchronisations
  FENLDLA_ST_QUEUE = 62           // queue length (written when collected)
};

typedef struct fenlDLA_Engine fenlDLA_Engine;
typedef struct fenlDLA_User fenlDLA_User;

// Sends one stamped native packet (in memory form); owns the reference.
typedef void (*fenlDLA_SendOp)(void *arg, void *pkt);

typedef struct fenlDLA_Callback {
  int (*callback)(void *arg);  // returns 0 to stop calls until the queue was emptied
  void *arg;
} fenlDLA_Callback;

// Null on a null block or table, a heartbeat period (ppRetransTicks) of 0,
// or missing memory (logged). context is passed to the table's getPacket.
fenlDLA_Engine *fenl_DLA_construct(void *context, const FenlConfig *first,
                                   const FenlConfig2 *second, const fenlCW_EngineOps *ops);
void fenl_DLA_setSendOp(fenlDLA_Engine *e, fenlDLA_SendOp op, void *arg);
// Frees every user, every arbitrator with its queue and the free nodes.
void fenl_DLA_destroy(fenlDLA_Engine *e);

// For fuzz targets and tests that run many short cases on one engine: every
// arbitrator and user removed, counters and sequence numbers as new, the
// options of this block taken (the free nodes are kept) and no send
// operation. 1, or 0 on a null engine or block or a heartbeat period of 0.
int fenl_DLA_resetForTest(fenlDLA_Engine *e, const FenlConfig *first);

// Null at maxUsers users or without memory. cb may be null.
fenlDLA_User *fenl_DLA_constructUser(fenlDLA_Engine *e, const fenlDLA_Callback *cb);
void fenl_DLA_removeUser(fenlDLA_Engine *e, fenlDLA_User *u);
void fenl_DLA_setUserCallback(fenlDLA_User *u, int (*callback)(void *), void *arg);
// The first queued packet (the caller owns its reference), null when none;
// *more is 1 when packets remain.
void *fenl_DLA_takeOne(fenlDLA_User *u, int *more);
// Up to count packets into array; returns how many.
uint32_t fenl_DLA_read(fenlDLA_Engine *e, fenlDLA_User *u, void **array, uint32_t count);

// Stamps a DATA packet with the next sequence number and sends it (owns the
// reference; without a send operation the packet is released).
void fenl_DLA_send(fenlDLA_Engine *e, void *pkt);
void fenl_DLA_popPacketHdr(fenlDLA_Engine *e, void *pkt);
void fenl_DLA_popHBPacketHdr(fenlDLA_Engine *e, void *pkt);

// A received packet (memory form, owns the reference) under the key.
void fenl_DLA_arbitratePacket(fenlDLA_Engine *e, void *pkt, uint32_t key);
// Every 100 ms.
void fenl_DLA_tick(fenlDLA_Engine *e);
// A closing source's heartbeat, naming the number after its last DATA, so
// that a receiver that lost the last ones on every network reports them.
void fenl_DLA_announceClose(fenlDLA_Engine *e);
void fenl_DLA_statControl(fenlDLA_Engine *e, fenlDLA_User *u, fenlCW_CtlMsg *msg);
int fenlDLA_user_dumpInfo(fenlDLA_Engine *e);

// Inspection for tests and tools.
uint32_t fenl_DLA_arbitrators(fenlDLA_Engine *e);
// 1 with the arbitrator's next expected number and queue length, 0 when the
// key has none.
int fenl_DLA_arbitratorState(fenlDLA_Engine *e, uint32_t key, uint32_t *expected, uint32_t *queued);
uint32_t fenl_DLA_arbitratorStat(fenlDLA_Engine *e, uint32_t key, uint32_t word);
uint32_t fenl_DLA_nextSequence(fenlDLA_Engine *e);
void fenl_DLA_setNextSequence(fenlDLA_Engine *e, uint32_t seq);
// Free queue nodes held by the engine and queue nodes in use.
uint32_t fenl_DLA_freeNodes(fenlDLA_Engine *e);
uint32_t fenl_DLA_queuedNodes(fenlDLA_Engine *e);
// DATA received, status received and lost to overflow of a user; its queue.
void fenl_DLA_userCounters(fenlDLA_User *u, uint32_t out[4]);

#ifdef __cplusplus
}
#endif

#endif
