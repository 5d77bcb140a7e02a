// Engine users: the consumers and producers of messages on one engine. A
// user sends native buffers into the group or to a node, and receives the
// complete messages and status messages that pass its six filters through a
// bounded inbound queue that it drains packet by packet.
#ifndef TROX_ENGINE_FENLE_USER_H
#define TROX_ENGINE_FENLE_USER_H

#include <stdint.h>

#include "Engine/fenlE_Engine.h"
#include "transport_utils/kytHash.h"

#ifdef __cplusplus
extern "C" {
#endif

// Filter types and states.
enum {
  FENL_FILTER_BITMAP = 1,
  FENL_FILTER_TOID = 2,
  FENL_FILTER_FROMID = 3,
  FENL_FILTER_NODATA = 4,
  FENL_FILTER_NOSTATUS = 5,
  FENL_FILTER_HASHID = 6
};
enum {
  FENL_FILTER_ENABLED = 1,
  FENL_FILTER_DISABLED = 2,
  FENL_FILTER_UNCONFIGURED = 3,
  FENL_FILTER_ALLOW_ALL = 4
};

// Called with its argument after a delivery pass queued messages for the
// user; a return of 0 stops the calls until the user found its queue empty.
typedef int (*fenlE_NotifierFunc)(void *arg);

typedef struct fenlE_Filter {
  uint32_t type;
  uint32_t state;
  uint32_t autoRegistration;  // toid and fromid filters
  uint8_t *bitmap;            // toid and fromid filters: 65536 bits, once needed
} fenlE_Filter;

typedef struct fenlE_User {
  fenlCW_Link link;
  fenlE_Engine *engine;
  fenlE_Msg *outMsg;  // outbound message under construction
  FENLhdr outTmpl;
  fenlE_Msg *curMsg;  // inbound message being taken
  fenlE_Pkt *curPkt;  // its next packet
  uint32_t newMsgQueued;
  fenlCW_List inboundQ;  // by the user's slot link inside each message
  uint32_t overflow;     // DATA messages and statuses refused since the last user tick
  uint32_t dataRefused;  // DATA refused at the limit and not yet reported: later DATA waits too
  uint32_t statusQueued;  // statuses on the inboundQ (and the one being taken)
  uint32_t dataPktsQueued;  // packets of DATA messages on the inboundQ not yet taken
  uint32_t txLockHeld;
  uint32_t lockMode;
  fenlE_NotifierFunc notifierFunc;
  void *notifierArg;
  KytHashTable statusTable;  // node id -> status codes waiting on the inboundQ
  fenlE_Filter bitmapFilter;
  fenlE_Filter fromidFilter;
  fenlE_Filter toidFilter;
  fenlE_Filter noDataFilter;
  fenlE_Filter noStatusFilter;
  fenlE_Filter hashidFilter;
  KytHashTable hashTable;  // registered hash numbers with their counts
  uint32_t byteIndex;
  uint32_t bitMask;
  fenlE_Addr dest;
  int16_t slot;
  char name[128];
  uint16_t suppressCount;
  uint32_t suppressed;
  // Removed from inside a notifier the module was running: freed once the
  // notifiers of that walk have returned.
  uint32_t removePending;
} fenlE_User;

typedef struct fenlE_UserModule {
  fenlCW_List users;
  char scratch[128];
  uint32_t stats[64];
  kyt_lock lock;
  // The transaction lock of locked sequences: released by whichever call
  // ends the sequence (or removes the user that holds it).
  void *txLock;
  fenlE_Engine *engine;
  // Statuses about nodes that had sent no DATA, dropped at a user's status
  // limit: counted and traced, not reported as an overflow (a stranger's
  // NULLs and heartbeats make such nodes by the thousand).
  uint32_t strangerStatusesDropped;
  // Heartbeat-received statuses of peers dropped at a user's status limit:
  // counted, not reported (a heartbeat carries nothing to lose).
  uint32_t heartbeatStatusesDropped;
  // Notifier walks in progress (under the lock, so on the thread that holds
  // it): a user removed meanwhile stays on the list until the last ends.
  uint32_t notifying;
} fenlE_UserModule;

fenlE_UserModule *fenlE_User_init(fenlE_Engine *engine);
void fenlE_User_cleanup(fenlE_UserModule *module);

fenlE_User *fenlE_User_construct(fenlE_Engine *engine);
void fenlE_User_remove(fenlE_User *user);
void fenlE_User_setNotifier(fenlE_User *user, fenlE_NotifierFunc func, void *arg);

// One native buffer of the user's outbound message (the reference passes to
// the engine); dest may be null. The complete message is sent.
void fenlE_User_send(fenlE_User *user, void *native, int more, const fenlE_Addr *dest);
// The next packet of the user's delivered messages: 1 with the buffer (the
// caller owns one reference), whether it is a status and whether more
// packets of its message follow; 0 when nothing is queued.
int fenlE_User_nextPacket(fenlE_User *user, void **native, int *isStatus, int *more);
uint32_t fenlE_User_takePackets(fenlE_User *user, void **array, uint32_t n);

int fenlE_User_registerHashNumber(fenlE_User *user, uint32_t hash);
int fenlE_User_deregisterHashNumber(fenlE_User *user, uint32_t hash);
int fenlE_User_isHashAccepted(const void *user, uint32_t hash);

// 1 done, 0 failed.
int User_setFilterState(fenlE_User *user, uint32_t type, uint32_t state);
// 0, or the control status (1 or 5); *action may become 2 (no bitmap).
uint32_t fenlE_User_setFilterId(fenlE_User *user, uint32_t type, uint32_t *action, uint32_t id);

// The delivery pass: every message of the list offered to every user.
void fenlE_User_deliver(fenlE_Engine *engine, fenlCW_List *msgs);
// Statuses about a node dropped while it had sent no DATA, now that it has:
// count more losses for the next overflow report of each user whose slot
// bit is set in slots (bit 31 stands for slot 31 and above). Called under
// the node module lock.
void fenlE_User_addOverflow(fenlE_Engine *engine, uint32_t slots, uint32_t count);
// The user tick: status suppression windows and inbound-queue overflows.
void fenlE_Node_doClockTick(fenlE_Engine *engine);
void fenlE_User_dumpInfo(fenlE_Engine *engine);
// Control commands 8 to 11 and 25 on the record's data (status written).
void fenlE_User_control(fenlE_User *user, uint32_t command, uint32_t *status, uint8_t *data);

void fenlE_User_addStats(fenlE_UserModule *module, uint32_t *block);
void fenlE_User_clearStats(fenlE_UserModule *module);

#ifdef __cplusplus
}
#endif

#endif
