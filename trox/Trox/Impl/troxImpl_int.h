// Shared internals of the transport API and its socket transport: the
// locking mode, error texts, the transports' entry points and the settings
// tests may change.
#ifndef TROX_TROX_TROXIMPL_INT_H
#define TROX_TROX_TROXIMPL_INT_H

#include <stdint.h>

#include "Lanx/Impl/lanxError.h"
#include "Trox/Impl/trox.h"

// The mode given to troxInitialize (0 no locks, 1 per-record locks too).
uint8_t troxLockingMode(void);

// Per-record locks, taken only in locking mode 1.
void troxChannelLock(TroxChannel *chnl);
void troxChannelUnlock(TroxChannel *chnl);
// The lock reads of one channel queue on (locking mode 1): it guards the
// read state, and writers never take it. A read holds no other lock while it
// waits for its peer.
// Marks the channel failed (state -1); another thread's close may be reading
// the state meanwhile.
void troxChannelFailed(TroxChannel *chnl);
void troxReadLock(TroxChannel *chnl);
void troxReadUnlock(TroxChannel *chnl);

// Fills an error: errorId, channel, sysError 0 and "<file:line> " + text.
void troxSetError(TroxError *error, void *channel, int32_t errorId, const char *file, int line,
                  const char *fmt, ...) __attribute__((format(printf, 6, 7)));
#define TROX_ERR(error, channel, id, ...) \
  troxSetError((error), (channel), (id), kTroxSource, __LINE__, __VA_ARGS__)

// A session-layer failure as a TroxError: its text and sysError, errorId -4
// for its code 4 (no buffers), else -1.
void troxConvertError(TroxError *error, void *channel, const LanxError *lanx);

// Socket transport (registry entry 0).
// guarded: the session layer's shared lists under its global lock in
// locking mode 0 too.
int32_t troxSocketTransportInit(uint8_t lockingMode, bool guarded, TroxError *error);
void troxSocketUninitialize(void);
int32_t troxSocketSetDebugFunctions(TroxLanxDumpFunc lanxInputDump, TroxLanxDumpFunc lanxOutputDump,
                                    TroxDumpFunc troxInputDump, TroxDumpFunc troxOutputDump,
                                    TroxError *error);
TroxDumpFunc troxSocketInputDump(void);
TroxDumpFunc troxSocketOutputDump(void);
void troxSocketResetDebugFunctions(void);

// Message path of the socket transport.
TroxBuffer *troxSocketRead(TroxChannel *chnl, int32_t *readRet, TroxError *error);
int32_t troxSocketWrite(TroxChannel *chnl, TroxBuffer *buffer, int32_t priority, uint8_t flags,
                        int32_t *bytesWritten, int32_t *uncompressedBytesWritten, TroxError *error);
TroxBuffer *troxSocketGetBuffer(TroxChannel *chnl, uint32_t size, uint8_t packable, TroxError *error);
TroxBuffer *troxSocketPackBuffer(TroxChannel *chnl, TroxBuffer *buffer, TroxError *error);
// Fetches maxFragmentSize and guaranteedOutputBuffers from the session; 0 or -1.
int32_t troxSocketFetchSessionInfo(TroxChannel *chnl, TroxError *error);

// Buffer records of a channel: the first free one (or a new one), and a
// record put back in its fresh state.
TroxBuffer *troxTakeBufferRecord(TroxChannel *chnl);
void troxResetBuffer(TroxBuffer *buffer);
void troxFreeBufferRecord(TroxChannel *chnl, TroxBuffer *buffer);

// The shared-memory (entry 1) and reliable multicast (entry 2) transports
// plug in here; until the latter exists its steps do nothing.
int32_t troxShmemTransportInit(uint8_t lockingMode, TroxError *error);
void troxShmemUninitialize(void);
int32_t troxShmemSetDebugFunctions(TroxLanxDumpFunc lanxInputDump, TroxLanxDumpFunc lanxOutputDump,
                                   TroxDumpFunc troxInputDump, TroxDumpFunc troxOutputDump, TroxError *error);
// A shared-memory channel record going back to the free list frees what the
// transport gave it; a server record destroys its ring writer.
void troxShmemReleaseChannel(TroxChannel *chnl);
void troxShmemReleaseServer(TroxServer *srvr);
// The tables registered under index (0..2), for host programs that use an
// entry no call selects; none for another index.
const TroxChannelFuncs *troxChannelFuncsAt(int32_t index);
const TroxServerFuncs *troxServerFuncsAt(int32_t index);
// troxInitialize for callers whose channels are used by several threads,
// each channel by one at a time in locking mode 0: in that mode the record
// lists and the lists the session layer's connections share are guarded by
// their global locks as in mode 1 (channel locks stay off).
int32_t troxInitializeGuarded(uint8_t lockingMode, TroxError *error);
// Makes a call that another thread has in progress on the channel (or an
// accept on the server) return soon, for a close that is to follow once it
// has: a socket channel's or server's socket is shut down both ways (a
// blocked receive, send or accept returns), a shared-memory channel is
// marked closed (its blocking reader stops waiting), a multicast channel's
// blocked read is woken and returns an error. The record stays
// whole; only troxCloseChannel / troxCloseServer end it.
void troxWakeChannel(TroxChannel *chnl);
void troxWakeServer(TroxServer *srvr);

// An accept inside the handshake of the session it took: the session's
// socket, which troxWakeServer shuts down too, so that a silent or slow
// client never holds the accepting thread past the server's close.
typedef struct TroxAcceptWait {
  TroxServer *srvr;
  int32_t socket;
  struct TroxAcceptWait *next;
} TroxAcceptWait;
// Registers the wait: false (nothing registered) when the server was
// already woken.
bool troxAcceptWaitBegin(TroxServer *srvr, TroxAcceptWait *wait, int32_t socket);
void troxAcceptWaitEnd(TroxAcceptWait *wait);
// True once troxWakeServer woke the server (until its record is reused).
bool troxServerWoken(TroxServer *srvr);
// The library is initialised (false from the start of the last uninitialise).
bool troxLibraryInitialised(void);
// Makes every socket connect in progress return soon with its error (its
// socket is shut down), as a close wakes a channel's calls; for the last
// uninitialise, when connects have no record yet.
void troxWakeConnects(void);
// A wait around a whole connect call of this thread, for a caller whose gate
// lets calls in before the connect registers its own: begun before the call
// is let in, ended after it returned, a wake of the connects that comes in
// between reaches the connect. Not nested.
void troxConnectCallBegin(void);
void troxConnectCallEnd(void);
// Test hook: a blocking accept that refuses an HTTP tunnel first waits, up to
// limitMs, for another connection to wait on the server's socket (the
// tunnel client's control connection), and then afterMs more, so that the
// refusal comes after the client has opened it and perhaps written on it.
// 0 and 0 (the default) refuse at once.
void troxSetTunnelRefusalWaitMs(int32_t limitMs, int32_t afterMs);
int32_t troxFENLTransportInit(uint8_t lockingMode, TroxError *error);
int32_t troxFENLSetDebugFunctions(TroxLanxDumpFunc lanxInputDump, TroxLanxDumpFunc lanxOutputDump,
                                  TroxDumpFunc troxInputDump, TroxDumpFunc troxOutputDump,
                                  TroxError *error);

// Limits on messages being reassembled from fragments: the largest total one
// first fragment may announce, and the most bytes all unfinished messages of
// one channel may hold together. Both default to 64 MiB.
#define TROX_REASSEMBLY_MESSAGE_LIMIT (64u * 1024u * 1024u)
#define TROX_REASSEMBLY_CHANNEL_LIMIT (64u * 1024u * 1024u)
void troxSetReassemblyLimits(uint32_t perMessage, uint32_t perChannel);
// The process-wide budget of bytes that all unfinished messages of all
// channels may hold together (256 MiB by default); a fragment that would pass
// it ends its channel. The bytes held now, for tests.
#define TROX_REASSEMBLY_PROCESS_LIMIT (256ull * 1024u * 1024u)
void troxSetReassemblyBudget(uint64_t bytes);
uint64_t troxReassemblyBytesHeld(void);
// Bytes taken from and given back to that budget (false: it would be
// passed), and the two limits now.
bool troxReassemblyReserve(uint64_t bytes);
void troxReassemblyUnreserve(uint64_t bytes);
uint32_t troxReassemblyMessageLimit(void);
uint32_t troxReassemblyChannelLimit(void);
// Frees an unfinished message's entry and data block and gives its bytes
// back to the budget.
void troxFreeReassemblyEntry(TroxReassemblyEntry *e);
// The largest data block a socket channel keeps for its next large message,
// one each way (the rest is given back at once); the blocks kept are freed
// with the channel. They are outside the reassembly budget.
#define TROX_SPARE_BLOCK_LIMIT (64u * 1024u)
void troxDropSpareBlocks(TroxChannel *c);

// Where troxGetUserName asks for the login name; tests replace it. The
// function fills buf (size bytes) and returns 0, or -1.
typedef int (*TroxLoginNameFunc)(char *buf, uint32_t size);
void troxSetLoginNameFunc(TroxLoginNameFunc func);

#endif
