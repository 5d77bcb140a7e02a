// Engine messages: an ordered set of up to 255 packets that carries one user
// message (or one STATUS packet), from the engine's "Msg" pool.
#ifndef TROX_ENGINE_FENLE_MSG_H
#define TROX_ENGINE_FENLE_MSG_H

#include <stdint.h>

#include "Engine/fenlE_Pkt.h"

#ifdef __cplusplus
extern "C" {
#endif

struct fenlE_Engine;

typedef struct fenlE_Msg {
  fenlCW_Link link;  // a node's inboundQ, a reassembly queue or the engine's inbound list
  struct fenlE_Engine *engine;
  fenlCW_List pkts;  // by msgLink, ascending nthPktInMsg
  uint8_t totPktInMsg;  // 0 until the first packet is inserted
  uint32_t msgNum;
  int32_t gapTime;         // full ticks
  int32_t incompleteTime;  // full ticks
  int32_t settleTime;      // clock ticks, 2 on creation
  uint32_t complete;
  void *targetUser;
  char *desc;
  int32_t refCount;
  uint16_t msgFlags;
  // A status about a node that has sent no DATA: that node, while the status
  // is offered to the users (null otherwise and afterwards).
  struct fenlE_Node *aboutStranger;
  fenlCW_Link userLinks[1];  // maxUsers links: the object is sized for them
} fenlE_Msg;

typedef struct fenlE_MsgModule {
  struct fenlE_Engine *engine;
  fenlE_Pool *pool;
  kyt_lock lock;  // reference counts and the description scratch
  uint32_t stats[64];
  uint32_t maxUsers;
  char scratch[1024];
} fenlE_MsgModule;

enum { FENLE_STAT_MSG_IN_USE = 63 };

// "Msg" pool: objects for maxUsers user links, 1000 a chunk, at most
// engPktLimit / 1000 + 100 chunks.
fenlE_MsgModule *fenlE_Msg_init(struct fenlE_Engine *engine, uint32_t maxUsers,
                                uint32_t engPktLimit);
void fenlE_Msg_cleanup(fenlE_MsgModule *module);

// A new message, optionally with a first packet (inserted by its place when
// it carries totPktInMsg, else appended). Null without memory.
fenlE_Msg *fenlE_Msg_construct(fenlE_MsgModule *module, fenlE_Pkt *first);
// Received packet: 1 when inserted, 0 when refused (complete, place outside
// the message or taken).
int fenlE_Msg_insertPkt(fenlE_Msg *msg, fenlE_Pkt *pkt);
// Outbound packet: appended; with more clear the message is complete and its
// packets are numbered 1..n of n. Returns 1 when complete.
int fenlE_Msg_appendPkt(fenlE_Msg *msg, fenlE_Pkt *pkt, int more);
// The first packet taken out; an emptied message is reset for reuse.
fenlE_Pkt *fenlE_Msg_removeFirst(fenlE_Msg *msg);
fenlE_Pkt *fenlE_Msg_firstPkt(const fenlE_Msg *msg);
uint32_t fenlE_Msg_firstNum(const fenlE_Msg *msg);
uint32_t fenlE_Msg_lastNum(const fenlE_Msg *msg);
uint32_t fenlE_Msg_nextNum(const fenlE_Msg *msg);
int fenlE_Msg_isStatus(const fenlE_Msg *msg);
void fenlE_Msg_addRef(fenlE_Msg *msg);
void fenlE_Msg_release(fenlE_Msg *msg);
const char *fenlE_Msg_describe(fenlE_Msg *msg);
void fenlE_Msg_addStats(fenlE_MsgModule *module, uint32_t *block);

#ifdef __cplusplus
}
#endif

#endif
