// The operations of the unidirectional shared-memory transport (registry
// entry 1), in the slot order of the channel and server tables. A host
// program reaches them through troxChannelFuncsAt(1) and
// troxServerFuncsAt(1); registration and dump hooks are declared with the
// other transports' in troxImpl_int.h.
#ifndef TROX_TROX_TROXUNISHMEMTRANSPORTIMPL_H
#define TROX_TROX_TROXUNISHMEMTRANSPORTIMPL_H

#include <stdint.h>

#include "Trox/Impl/trox.h"

int32_t troxShmemConnect(TroxChannel *chnl, TroxConnectOptions *opts, TroxError *error);
int32_t troxShmemReconnect(TroxChannel *chnl, TroxError *error);
int32_t troxShmemInitChannel(TroxChannel *chnl, TroxInProgInfo *inProg, TroxError *error);
int32_t troxShmemClose(TroxChannel *chnl, TroxError *error);
TroxBuffer *troxShmemRead(TroxChannel *chnl, int32_t *readRet, TroxError *error);
int32_t troxShmemWrite(TroxChannel *chnl, TroxBuffer *buffer, int32_t priority, uint8_t flags,
                       int32_t *bytesWritten, int32_t *uncompressedBytesWritten, TroxError *error);
int32_t troxShmemFlush(TroxChannel *chnl, TroxError *error);
TroxBuffer *troxShmemGetBuffer(TroxChannel *chnl, uint32_t size, uint8_t packable, TroxError *error);
int32_t troxShmemReleaseBuffer(TroxChannel *chnl, TroxBuffer *buffer, TroxError *error);
int32_t troxShmemBufferUsage(TroxChannel *chnl, TroxError *error);
TroxBuffer *troxShmemPackBuffer(TroxChannel *chnl, TroxBuffer *buffer, TroxError *error);
int32_t troxShmemPing(TroxChannel *chnl, TroxError *error);
int32_t troxShmemChannelInfo(TroxChannel *chnl, TroxChannelInfo *info, TroxError *error);
int32_t troxShmemIoctl(TroxChannel *chnl, int32_t code, void *value, TroxError *error);

int32_t troxShmemBind(TroxServer *srvr, TroxBindOptions *opts, TroxError *error);
TroxChannel *troxShmemAccept(TroxServer *srvr, TroxAcceptOptions *opts, TroxError *error);
int32_t troxShmemServerIoctl(TroxServer *srvr, int32_t code, void *value, TroxError *error);
int32_t troxShmemServerInfo(TroxServer *srvr, TroxServerInfo *info, TroxError *error);
int32_t troxShmemServerBufferUsage(TroxServer *srvr, TroxError *error);

// Register the channel table, or the server table alone, under index 1.
int32_t troxShmemSetChannelFuncs(void);
int32_t troxShmemSetServerFuncs(void);

#endif
