// The two option blocks of a Fenl context, copied whole into the engine when
// it is built: the engine reads its options only from its own copies.
#ifndef TROX_ENGINE_FENLE_CONFIG_H
#define TROX_ENGINE_FENLE_CONFIG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// First configuration block (660 bytes).
typedef struct FenlConfig {
  uint32_t nodeId;
  char name[256];
  uint32_t nodeAddress;
  uint16_t sendPort;
  uint16_t sendBindPort;
  uint16_t recvPort;
  uint16_t ppPort;
  uint16_t maxPktSize;
  uint16_t userInboundLimit;
  uint32_t ppRetransTicks;
  uint32_t ppRetransCount;
  uint32_t reqRetryCount;
  uint32_t reqRetryTicks;
  uint32_t bcResendHoldTicks;
  uint16_t maxBcGap;
  uint32_t tbchold;
  uint32_t ppAckTicks;
  uint32_t bitmapFilterOn;
  uint32_t toidFilterOn;
  uint32_t fromidFilterOn;
  uint32_t hashidFilterOn;
  uint32_t pktLimitHigh;
  uint32_t pktLimitLow;
  uint32_t engPktLimit;
  uint32_t rcvBufKB;
  uint32_t sndBufKB;
  uint32_t logMaxSize;
  uint32_t logMaxBackups;
  uint32_t netAddress;  // network order
  uint32_t netMask;     // network order
  uint32_t arbWindow;
  uint16_t maxUsers;
  uint32_t useUserToEngineThr;
  uint32_t reuseAddr;
  uint32_t acceptAllNetworks;
  uint32_t nodeKeyByAddress;
  uint32_t netFlags;
  uint16_t mcastTtl;
  uint32_t mcastInterface;
  uint32_t sendAddress;
  uint32_t recvAddresses[64];
  uint32_t reserved;  // spare room up to the block's 660 bytes
} FenlConfig;

// Second configuration block (648 bytes).
typedef struct FenlConfig2 {
  int32_t logLevel;
  char ipMultInterface[256];
  char logFile[256];
  uint32_t congestionDetect;
  uint32_t useClockPeriod;
  uint32_t reliableFlags;
  uint32_t congWeightPpResend;
  uint32_t congWeightPpRetransRcvd;
  uint32_t congWeightReqSent;
  uint32_t congWeightReqRcvd;
  uint32_t congBeginThreshold;
  uint32_t congEndThreshold;
  uint32_t congWindow;
  uint32_t clockPeriod;
  uint8_t reqDelayRange;
  uint8_t statusMask;
  uint32_t supportOutOfOrderPacket;
  uint16_t ctlPort;
  uint32_t reqPerTick;
  uint32_t resendPerTick;
  uint32_t ackBatch;
  uint32_t reqBatch;
  uint32_t mcastSendInterface;
  uint32_t secondAddress;
  uint16_t heartbeatFlags;
  uint16_t heartbeatPeriod;
  uint16_t heartbeatCount;
  uint16_t statusHoldoff;
  // Seed of the engine's own generator of request delays (0 takes 1).
  uint32_t reqDelaySeed;
  // Most node statuses that may wait on one user's inbound queue; past it
  // they are dropped and reported as an inbound overflow (0 takes 1024).
  uint32_t statusLimit;
  // Most nodes one source address may have (0 takes 8192); a datagram that
  // would make one more is dropped and counted.
  uint32_t maxNodesPerAddress;
  // Most DATA packets the reassembly queues of all nodes may hold (0 takes
  // a quarter of pktLimitHigh, at most 4096); each node holding some has an
  // equal share of it when it is full.
  uint32_t reassemblyLimit;
  // Most nodes the engine keeps, over all source addresses (0 takes
  // 65536). When it is reached, the oldest node that never sent DATA makes
  // room for a new one, else the node silent longest, but only once it has
  // been silent for the heartbeat time-out, (heartbeatCount + 1) x
  // (heartbeatPeriod + 1) full ticks: a peer that heartbeats is never
  // pushed out, and the new node is refused.
  uint32_t maxNodes;
  uint8_t reserved[24];  // spare room up to the block's 648 bytes
} FenlConfig2;

// reliableFlags bits.
enum { FENL_RELIABLE_HOLD = 1, FENL_RELIABLE_IMMEDIATE_REQ = 2 };
// statusMask bits.
enum {
  FENL_SM_DISCARD = 1,
  FENL_SM_RESYNC = 2,
  FENL_SM_INCMPLT = 4,
  FENL_SM_OVERFLOW = 8,
  FENL_SM_BC_MISSED = 0x10,
  FENL_SM_PP_MISSED = 0x20
};
// heartbeatFlags bits.
enum { FENL_HB_ON = 1, FENL_HB_STATUS = 2 };

// Writes every default into both blocks; returns 20.
int fenl_Config_setDefaults(FenlConfig *first, FenlConfig2 *second);

#ifdef __cplusplus
}
#endif

#endif
