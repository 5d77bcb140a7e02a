/*
 * Fills either option block with its defaults, or both in one call; a null pointer skips that
 * block. Each block is cleared first, so a field without a line of its own ends as zero. The
 * result is 20 whichever pointers were given.
 */
#include "Engine/fenlE_Config.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

static_assert(sizeof(FenlConfig) == 660, "first configuration block is 660 bytes");
static_assert(sizeof(FenlConfig2) == 648, "second configuration block is 648 bytes");

extern "C" int fenl_Config_setDefaults(FenlConfig *c, FenlConfig2 *d) {
  if (c) {
    memset(c, 0, sizeof *c);
    c->nodeId = 0;
    snprintf(c->name, sizeof c->name, "%s", "FENL");
    c->nodeAddress = 0xFFFFFFFFu;
    c->sendPort = 32768;
    c->sendBindPort = 32784;
    c->recvPort = 32768;
    c->ppPort = 32769;
    c->maxPktSize = 3100;
    c->userInboundLimit = 4096;
    c->ppRetransTicks = 4;
    c->ppRetransCount = 7;
    c->reqRetryCount = 3;
    c->reqRetryTicks = 4;
    c->bcResendHoldTicks = 2;
    c->maxBcGap = 128;
    c->tbchold = 8;
    c->ppAckTicks = 29;
    c->pktLimitHigh = 9000;
    c->pktLimitLow = 8000;
    c->engPktLimit = 10000;
    c->rcvBufKB = 256;
    c->sndBufKB = 256;
    c->logMaxSize = 3000000;
    c->logMaxBackups = 0;
    c->netAddress = 0;
    // All ones reads the same in either byte order, so this network-order field needs no
    // conversion.
    c->netMask = 0xFFFFFFFFu;
    c->arbWindow = 1024;
    c->maxUsers = 4;
    c->useUserToEngineThr = 1;
    c->reuseAddr = 1;
    c->acceptAllNetworks = 0;
    c->nodeKeyByAddress = 1;
    c->netFlags = 0;
    c->mcastTtl = 1;
  }
  if (d) {
    memset(d, 0, sizeof *d);
    d->logLevel = -1;
    // The process id in the name keeps processes that share a directory from writing to one log.
    snprintf(d->logFile, sizeof d->logFile, "fenl-%ld.log", long(getpid()));
    d->congestionDetect = 1;
    d->useClockPeriod = 1;
    d->reliableFlags = 3;
    d->congWeightPpResend = 1;
    d->congWeightPpRetransRcvd = 1;
    d->congWeightReqSent = 1;
    d->congWeightReqRcvd = 1;
    d->congBeginThreshold = 50;
    d->congEndThreshold = 15;
    d->congWindow = 5;
    d->clockPeriod = 10;
    d->reqDelayRange = 20;
    // 0x3E is 2 + 4 + 8 + 0x10 + 0x20: each FENL_SM_ bit except FENL_SM_DISCARD.
    d->statusMask = 0x3E;
    d->supportOutOfOrderPacket = 0;
    d->ctlPort = 32769;
    d->reqPerTick = 10;
    d->resendPerTick = 10;
    d->ackBatch = 10;
    d->reqBatch = 10;
    d->heartbeatFlags = 1;
    // With heartbeatCount 2 the time-out is (2 + 1) x (20 + 1) = 63 full ticks.
    d->heartbeatPeriod = 20;
    d->heartbeatCount = 2;
    d->statusHoldoff = 1;
    d->reqDelaySeed = 1;
  }
  return 20;
}
