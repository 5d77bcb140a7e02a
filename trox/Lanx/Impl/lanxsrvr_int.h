// Inside the session layer: the connection and listener records, the
// process-wide state, the error helpers and the steps the modules share.
#ifndef TROX_LANX_LANXSRVR_INT_H
#define TROX_LANX_LANXSRVR_INT_H

#include <atomic>
#include <stdint.h>

#include "Lanx/Impl/lanxcallback.h"
#include "Lanx/Impl/lanxsrvr.h"
#include "Lanx/Impl/lanxUtil.h"
#include "transport_utils/kytPipe.h"

typedef struct LanxVersionInfo {
  uint32_t connectionVersion;
  uint32_t sessionVersion;
  uint16_t headerLength;
  uint16_t footerLength;
} LanxVersionInfo;

// Connection status bits.
#define LANX_STATUS_BUSY 0x01
#define LANX_STATUS_CLOSED 0x02
#define LANX_STATUS_SHUTDOWN 0x04

// Connection flags.
#define LANX_CONN_BLOCKING 0x001
#define LANX_CONN_NODELAY 0x002
#define LANX_CONN_HTTP 0x008
#define LANX_CONN_CHUNKED 0x010
#define LANX_CONN_END_CHUNKED 0x020
#define LANX_CONN_FORCE_COMPRESSION 0x040
#define LANX_CONN_OFFER_COMPRESSION 0x080
#define LANX_CONN_CLIENT 0x100

// Handshake states.
enum {
  LANX_HS_READ_REQUEST = 1,
  LANX_HS_WRITE_ANSWER = 2,
  LANX_HS_ACTIVE = 3,
  LANX_HS_WRITE_REQUEST = 4,
  LANX_HS_ACCEPT_OWN = 5,
  LANX_HS_READ_ACK = 6,
  LANX_HS_HTTP_HEADER = 7,
  LANX_HS_HTTP_SESSION_ID = 8,
  LANX_HS_HTTP_CONNECT = 9,
  LANX_HS_HTTP_ACK = 10,
  LANX_HS_ACCEPT_TRANSPORT = 11,
  LANX_HS_CLIENT_TRANSPORT = 12,
  LANX_HS_PROXY_CONNECT = 13,
  LANX_HS_PROXY_REPLY = 14,
};

// Frame flags and extension flags.
#define LANX_FRAME_EXT 0x01
#define LANX_FRAME_DATA 0x02
#define LANX_FRAME_COMPRESSED 0x04
#define LANX_FRAME_CONTINUES 0x08
#define LANX_FRAME_PACKED 0x10
#define LANX_EXT_FIRST 0x08
#define LANX_EXT_FURTHER 0x04

// Tunnel kinds of a server connection of the chunked HTTP tunnel.
#define LANX_TUNNEL_NONE 0
#define LANX_TUNNEL_FIRST 1     // streaming channel accepted, control channel awaited
#define LANX_TUNNEL_COMPLETE 2  // the tunnel's session
#define LANX_TUNNEL_HANDED 7    // its sockets belong to another record

#define LANX_HANDSHAKE_BUFFER 1216
#define LANX_STRATEGY_MAX 32
#define LANX_STRATEGY_END 0xFF
#define LANX_MAX_FRAME_MSG 65532  // a frame's 16-bit length holds the message and a 3-byte header

typedef struct LanxQueue {
  kyt_dlist buffers;  // framed buffers, linked through their pool link
  int32_t bytes;      // bytes still to write
} LanxQueue;

struct LanxConnection {
  kyt_dlink link;  // active list or free list
  kyt_lock *lock;
  int32_t socket;
  int32_t pendingSocket;
  LanxListener *listener;
  uint8_t state;   // handshake state, LANX_HS_ACTIVE once active
  uint8_t status;  // LANX_STATUS_*
  uint32_t flags;  // LANX_CONN_*
  int32_t connectionType;
  int32_t compressionLevel;
  int32_t compressionThreshold;
  int32_t sessionId;  // random, positive, unique among live connections
  int32_t pingTimeout;
  int32_t sessionFlags;
  int32_t minPingTimeout;
  int32_t majorVersion;
  int32_t minorVersion;
  int32_t protocolType;
  int32_t debugFlags;
  kyt_dlist handles;
  int32_t bufferSize;
  int32_t maxMsgSize;
  KytPoolBuffer *inputBuffer;  // length: bytes held; the reader works from readOffset
  KytPoolBuffer *readBuffer;   // second header handed to the reader's caller
  int32_t readOffset;
  int32_t readSize;
  // Payload bytes still to come of the last fragmented message announced (a
  // hint for the read size only: the frames are checked as they arrive).
  uint32_t fragmentDue;
  KytBufferPool *outputPool;
  LanxQueue queues[3];
  uint8_t strategy[LANX_STRATEGY_MAX + 1];
  int32_t strategyPos;
  int32_t partialPriority;     // priority whose head frame went out in part, -1 none
  int32_t compressedPriority;  // priority that may compress, -1 none
  const LanxVersionInfo *version;
  KytPoolBuffer *decompBuffer;  // length: decompressed bytes of the message in progress
  int32_t decompContinuing;     // a compressed message continues in the next frame
  int32_t decompPacked;         // header fields of the first frame of a continued message
  int32_t decompFragmentId;
  uint32_t decompFragmentTotal;
  char *hostName;
  char *extraArg;
  char *interfaceName;
  char *serviceName;
  char *objectName;
  char *proxyPort;
  char *proxyHost;
  LanxCallbackTable *callbacks;
  uint16_t recvCompType;
  void *decompressor;
  const LanxCompressFuncs *recvComp;
  uint16_t sendCompType;
  void *compressor;
  const LanxCompressFuncs *sendComp;
  LanxTransportObj transport;
  const LanxTransportFuncs *tfuncs;
  // Client side until the acknowledgement sizes the buffers.
  int32_t numInputBuffers;
  int32_t connectFlags;
  void *connectUserData;
  // Server side of the HTTP tunnels.
  uint32_t tunnelIds[2];      // the HTTP/1.0 tunnel's identifiers, bytes as on the wire
  int32_t httpPayload;        // HTTP/1.0 tunnel: payload length of the tunnel block, -1 before it
  uint32_t tunnelClientId32;  // chunked tunnel: the client's identifiers
  uint16_t tunnelClientId16;
  uint8_t tunnelKind;         // LANX_TUNNEL_*
  int32_t outputSocket;       // streaming channel written to, -1 none
  int32_t replacementSocket;  // streaming channel taking over at the end of the current one
  int32_t retiredSocket;      // the output socket retired last
  kyt_pipe pipe;              // wakes the caller of a first streaming channel
  // A first streaming channel waiting for its control channel, as the
  // server's accepts see it (under the global lock): its socket and the end
  // of its wait. waitingControl is 0 once it no longer waits.
  int32_t waitingControl;
  int32_t waitingSocket;
  int64_t waitingUntilMs;
  // Handshake records that arrive in pieces are gathered here (client side).
  int32_t hsLength;
  int64_t hsDeadlineMs;  // blocking handshake: when the current record must be in
  char hs[LANX_HANDSHAKE_BUFFER];
  // From here on the fields outlive a reset: what the last session of this
  // record leaves for the next, so that a warm connect allocates nothing.
  KytPoolBuffer readHeader;          // the read buffer's header
  KytPoolBuffer *spareInput;         // input and decompression buffers
  KytPoolBuffer *spareDecomp;
  KytBufferPool *spareOutputPool;    // an output pool with every buffer back
  int32_t keepsSpares;               // on the free list and counted in spareRecords
  int32_t textUsed;
  char texts[512];                   // room for the option texts
  // Taken before the session's lock by every call that writes or queues
  // output on a session that has a lock: one writer at a time, so a
  // blocking write can let the session's lock go while it waits for room
  // (a reader goes on meanwhile) and find its queues as it left them.
  kyt_lock outputLock;
  // The output pool's own lock, in every locking mode: buffers are taken
  // and given back, and its counters read, by any thread (one short hold
  // per call, never across I/O).
  kyt_lock poolLock;
};

struct LanxListener {
  kyt_dlink link;
  int32_t socket;
  kyt_lock *lock;
  KytBufferPool *sharedPool;
  char *serviceName;
  int32_t portNumber;
  int32_t guaranteedOutputBuffers;
  int32_t maxOutputBuffers;
  int32_t reserved;
  int32_t bufferSize;
  int32_t maxMsgSize;
  int32_t sharedPoolHint;
  int32_t numInputBuffers;
  int32_t pingTimeout;
  int32_t minPingTimeout;
  int32_t pingFlags;
  int32_t majorVersion;
  int32_t minorVersion;
  int32_t protocolType;
  int32_t compressionType;
  int32_t compressionLevel;
  uint32_t forceCompression : 1;
  kyt_dlist handles;
  uint32_t flags;  // bit 0 listening socket blocks, 1 sessions block, 2 no-delay, 3 HTTP, 4 encrypted
};

struct LanxGlobals {
  int32_t locking;
  int32_t lockMade;
  kyt_lock lock;
  int32_t refCount;
  int32_t initialised;
  KytBufferPool *simplePool;
  int32_t tcpProtocol;
  LanxDumpFunc inputDump;
  LanxDumpFunc outputDump;
  void *dumpUser;
  kyt_dlist freeListeners;
  kyt_dlist freeServers;
  kyt_dlist freeConnections;
  kyt_dlist freeSessions;
  kyt_dlist activeConnections;
  kyt_dlist activeListeners;
  LanxTransportFuncs transports[3];
  LanxCompressFuncs compressors[2];
  LanxVersionInfo versions[5];
  uint8_t offerBitmap;
  int32_t spareRecords;  // free connections that keep their spares
  int32_t waitingControls;  // first streaming channels waiting for their control channel
};

extern LanxGlobals lanxGlobals;
// Bytes queued before a write flushes by itself; one value for every session.
extern std::atomic<int32_t> lanxHighWaterMark;
// How many free connection records keep the buffers and output pool of their
// last session for the next one (the others give them back when freed).
extern std::atomic<int32_t> lanxSpareRecordLimit;
constexpr int32_t LANX_SPARE_RECORD_LIMIT = 16;

// Version records: {19,5,3,0} {20,6,3,0} {20,6,9,2} {21,7,3,0} {21,7,9,2}.
enum { LANX_V19 = 0, LANX_V20 = 1, LANX_V20_CHUNKED = 2, LANX_V21 = 3, LANX_V21_CHUNKED = 4 };

// Error texts: the format carries its own "<%s:%d>" prefix, filled with the
// reporting file and line.
void lanxSetError(LanxError *error, void *owner, int32_t code, int32_t sysError, const char *format,
                  ...) __attribute__((format(printf, 5, 6)));
void lanxAppendError(LanxError *error, void *owner, int32_t code, int32_t sysError,
                     const char *format, ...) __attribute__((format(printf, 5, 6)));
#define LANX_ERR(error, owner, code, sysError, format, ...) \
  lanxSetError(error, owner, code, sysError, format, __FILE_NAME__, __LINE__, ##__VA_ARGS__)
#define LANX_ERR_APPEND(error, owner, code, sysError, format, ...) \
  lanxAppendError(error, owner, code, sysError, format, __FILE_NAME__, __LINE__, ##__VA_ARGS__)
#define LANX_NULL_ARG(error, function, what) \
  LANX_ERR(error, nullptr, 5, 0, "<%s:%d> %s(): %s is NULL", function, what)

// Locks: the caller's lock of a handle, and the layer's global lock.
void lanxEnter(kyt_lock *lock);
void lanxLeave(kyt_lock *lock);
// The connection was shut down. The status bits are read and changed
// atomically: in the locking modes without a session lock a reader's busy
// bit, a writer's or an information call's check and a shutdown meet.
inline bool lanxShutDown(const LanxConnection *c) {
  return __atomic_load_n(&c->status, __ATOMIC_ACQUIRE) & LANX_STATUS_SHUTDOWN;
}
void lanxGlobalEnter(void);
void lanxGlobalLeave(void);

int32_t lanxLastError(void);
int64_t lanxNowMs(void);
char *lanxStrDup(const char *text);

void lanxSetDefaultStrategy(LanxConnection *conn);
int32_t lanxQueuedBytes(const LanxConnection *conn);
// Gives every frame on the queues back to its pool.
void lanxDropQueues(LanxConnection *conn);
// Keeps the input and decompression buffers as the record's spares.
void lanxDropReadBuffers(LanxConnection *conn);
// A buffer of the simple pool of exactly size bytes: the spare when it has
// that size, else a new one (the spare is given back).
KytPoolBuffer *lanxTakeSimple(KytPoolBuffer **spare, uint64_t size);
// An output pool: the record's spare when it was made the same way, else a
// new one (configured when blockSize is not -1).
KytBufferPool *lanxTakeOutputPool(LanxConnection *conn, int32_t guaranteed, int64_t blockSize,
                                  KytBufferPool *parent, int32_t maxParentBlocks);
// Gives back what a record keeps across reuse.
void lanxFreeSpares(LanxConnection *conn);
void lanxDump(LanxConnection *conn, int input, const char *bytes, int32_t length);

// Reader without the session checks: the dispatcher of the callbacks calls it.
KytPoolBuffer *lanxIntReadSess(LanxSession *session, int *readRet, int *moreData,
                               uint32_t *fragmentTotal, int *fragmentId, int *packed,
                               LanxError *error);

// Handshake pieces the tunnel steps share (lanxhandshake.cpp): one read
// with the session lock given up (a blocking session waits for the socket
// within the handshake limit), a write of up to `attempts` tries to the given
// transport object, the shut-down failure, and the server's processing of
// the buffered input from the read offset: a connection request is
// negotiated, anything else is a tunnel message when tunnel is set. full: no
// more bytes fit the input buffer.
int32_t lanxHsRead(LanxSession *s, LanxConnection *c, char *into, int32_t size, LanxError *error);
int32_t lanxHsWrite(LanxSession *s, LanxConnection *c, LanxTransportObj to, const char *bytes,
                    int32_t length, int attempts, LanxError *error);
int lanxHsShutdownFailure(LanxSession *s, LanxError *error);
// The read buffer handed to the reader's caller (a decompression buffer
// first when the session receives compressed). false when none can be had.
bool lanxMakeReadBuffers(LanxConnection *c);
int lanxServerProcessInput(LanxSession *s, LanxConnection *c, LanxInProgInfo *inProg,
                           LanxError *error, int full, int tunnel);

// Server steps of the HTTP tunnels (lanxtunnel.cpp). The chunked tunnel: a
// tunnel message at the read offset (or behind a POST header), and the wait
// of a first streaming channel for its control channel. The HTTP/1.0 tunnel:
// states 7, 8 and 9 (a POST whose body is a tunnel message goes on as a
// channel of the chunked tunnel).
int lanxTunnelMessage(LanxSession *s, LanxConnection *c, LanxInProgInfo *inProg, LanxError *error);
int lanxTunnelWaitControl(LanxSession *s, LanxConnection *c, LanxError *error);
// A first streaming channel no longer waits: the global lock is taken, or
// held by the caller (Locked).
void lanxTunnelStopWaiting(LanxConnection *c);
void lanxTunnelStopWaitingLocked(LanxConnection *c);
// Called after each accept: wakes the caller of every first streaming
// channel whose socket has closed or whose wait has ended, through its pipe,
// so that its next step fails and it is dropped.
void lanxTunnelSweep(void);
// The session's tunnel kind (LANX_TUNNEL_*), read under its lock.
int lanxSessionTunnelKind(LanxSession *s);
int lanxHttpReadHeader(LanxSession *s, LanxConnection *c, LanxInProgInfo *inProg, LanxError *error);
int lanxHttpReadSessionId(LanxSession *s, LanxConnection *c, LanxInProgInfo *inProg, LanxError *error);
int lanxFinishHttpConnect(LanxSession *s, LanxConnection *c, LanxInProgInfo *inProg, LanxError *error);
// Client state 10: the HTTP/1.0 answer in front of the acknowledgement.
int lanxWaitHttpAck(LanxSession *s, LanxConnection *c, LanxInProgInfo *inProg, LanxError *error);
// Client state 6: reads the acknowledgement, taking what c->hs holds first.
int lanxReadAckStep(LanxSession *s, LanxConnection *c, LanxInProgInfo *inProg, LanxError *error);
// Closes what a connection owns: the pending input socket, the main socket's
// transport and the tunnel's output sockets; a record whose sockets were
// handed to another only forgets them.
void lanxCloseConnectionSockets(LanxConnection *c);
// The chunked tunnel's end of a stream: the last chunk on the output socket,
// its sending side shut, the replacement taking over. 0, or -1 when the last
// chunk went out in part.
int32_t lanxEndChunkedStream(LanxConnection *c);
// The replacement output socket becomes the output socket; the old one is
// retired (the one retired before it closed).
void lanxTakeReplacementOutput(LanxConnection *c);
// Switches a complete tunnel to its pending input socket after a read
// failure: true when switched (the handle's socketId and oldSocketId tell).
bool lanxSwitchToPendingInput(LanxSession *s, LanxConnection *c);

// Test hooks: the longest wait of a blocking handshake for one record (30 s
// by default), and the host name and address a client puts in its request
// (none: from the system and the socket).
void lanxSetHandshakeLimitMs(int32_t limitMs);
int32_t lanxHandshakeLimitMs(void);
void lanxSetClientIdentity(const char *hostName, const char *address);

#endif
