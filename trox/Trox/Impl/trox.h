// The Trox transport API: channels and servers over the Lanx session layer,
// messages of any size, packed buffers. Records are kept on free lists and
// recycled; every call fills the caller's TroxError on failure (errorId one
// of the results below, sysError the system's error number or 0, text
// beginning "<file:line>"). README.md, "Using troxTroxJNI from C", has the
// same reference with a whole program.
#ifndef TROX_TROX_TROX_H
#define TROX_TROX_TROX_H

#include <stdint.h>

#include "transport_utils/kytList.h"
#include "transport_utils/kytLock.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The codec's header (codec/troxCodecBase.h) names SUCCESS, FAILURE, NO_ROOM
 * and BAD_ARGUMENT, with the same values, as members of its TroxRet: when it
 * came first they are used as they are, and it takes the place of these
 * macros when it comes after, so the two go together in either order. */
#ifndef TROX_CODEC_TROXCODECBASE_H
#define TROX_RET_SUCCESS 0
#define TROX_RET_FAILURE -1
#endif
#define TROX_RET_REFUSED -2
#define TROX_RET_INIT_NOT_INITIALIZED -3  // troxInitialize has not been called
#define TROX_RET_NO_BUFFERS -4  // troxGetBuffer: no output buffer free now; flush, ask again
#define TROX_RET_WRITE_CALL_AGAIN -9  // troxWrite: nothing taken now; flush, write the buffer again
#define TROX_RET_NO_FRAGMENT_BUFFER -10  // troxWrite: a long message waits; flush, write it again
#define TROX_RET_READ_WOULD_BLOCK -11  // troxRead: nothing yet; wait for socketId readable
#define TROX_RET_READ_PING -13  // troxRead: a ping arrived (the peer is alive)
#define TROX_RET_SOCKET_CHANGED -14  // troxRead: an HTTP tunnel's socketId changed
// troxRead on a multicast channel (connection type 4): messages may have been
// lost to a gap (-61), a reader too slow (-62) or congestion (-63). The
// channel goes on, unless multicastOpts.disconnectOnGaps shut it.
#ifndef TROX_CODEC_TROXCODECBASE_H
#define TROX_RET_NO_ROOM -21
#define TROX_RET_BAD_ARGUMENT -22
#endif

#define TROX_CH_STATE_CLOSED -1
#define TROX_CH_STATE_INACTIVE 0
#define TROX_CH_STATE_INITIALIZING 1
#define TROX_CH_STATE_ACTIVE 2

#define TROX_CONN_SOCKET 0
#define TROX_CONN_ENCRYPTED 1  // HTTPS tunnel (clients only)
#define TROX_CONN_HTTP 2       // HTTP tunnel
// The shared-memory transport: no call here selects it; troxConnect and
// troxBind refuse it at once with a text that says so.
#define TROX_CONN_SHMEM 3
#define TROX_CONN_RELIABLE_MCAST 4  // multicast group (clients only)

#define TROX_BUFFER_INTEGRITY 0x45
#define TROX_ERROR_TEXT_SIZE 1216

typedef struct TroxChannel TroxChannel;
typedef struct TroxServer TroxServer;
typedef struct TroxChannelFuncs TroxChannelFuncs;
typedef struct TroxServerFuncs TroxServerFuncs;

typedef struct TroxError {
  TroxChannel *channel;
  int32_t errorId;
  uint32_t sysError;
  char text[TROX_ERROR_TEXT_SIZE];
} TroxError;

typedef struct TroxBuffer {
  uint32_t length;
  char *data;
  kyt_dlink listLink;
  uint32_t integrityMark;
  uint32_t ownsData;
  uint32_t fragmentId;
  uint32_t bytesConsumed;
  uint32_t packOffset;
  uint32_t capacity;
  TroxChannel *owner;
  int32_t priority;
  void *transportBuffer;
  uint32_t fragmentNumber;  // next fragment of a message written in parts
} TroxBuffer;

#define TROX_CHANNEL_PRIVATE_WORDS 16

struct TroxChannel {
  int32_t socketId;
  int32_t oldSocketId;
  int32_t state;
  int32_t connectionType;
  char *clientIP;
  char *clientHostname;
  uint32_t pingTimeout;
  uint32_t majorVersion;
  uint32_t minorVersion;
  uint32_t protocolType;
  void *userSpecObject;
  kyt_dlink listLink;
  kyt_lock lock;
  void *transportConnection;
  kyt_dlist activeBuffers;
  uint32_t dumpFlags;
  uint32_t pingFlags;  // bit 0 client-to-server pings, bit 1 server-to-client pings
  uint32_t maxFragmentSize;
  uint32_t guaranteedOutputBuffers;
  uint32_t nextFragmentId;
  uint32_t packedReadOffset;
  void *pendingPackedBuffer;
  uint32_t readBufferOwned;
  TroxBuffer readBuffer;  // only length and data are used
  void *pendingPackedSlot;
  uint64_t transportPrivate[TROX_CHANNEL_PRIVATE_WORDS];
  kyt_dlist reassembly;
  kyt_dlist freeBuffers;
  const TroxChannelFuncs *channelFuncs;
  // The socket transport keeps the data blocks of its last large messages
  // (a fragmented write's block, a reassembled message's block and its
  // entry) for the next ones, up to TROX_SPARE_BLOCK_LIMIT bytes each; the
  // capacities are what the next message may use of them.
  char *spareWriteBlock;
  uint32_t spareWriteCapacity;
  char *spareReadBlock;
  uint32_t spareReadCapacity;
  void *spareEntry;
  // Reads of the channel queue on a lock of their own (locking mode 1), so
  // that a read waiting for its peer holds nothing a writer needs; it guards
  // the read state (readBuffer, the packed and reassembly state).
  kyt_lock readLock;
  // Calls inside the channel; a close wakes them and waits for them to leave.
  int32_t callsInside;
  uint8_t closing;
};

struct TroxServer {
  int32_t socketId;
  int32_t state;
  uint32_t portNumber;
  void *userSpecObject;
  kyt_dlink listLink;
  kyt_lock lock;
  kyt_lock sharedPoolLock;
  void *transportServer;
  uint32_t sharedPoolLockInUse;
  void *shmemServer;
  const TroxServerFuncs *serverFuncs;
  const TroxChannelFuncs *acceptedChannelFuncs;
  uint8_t blockingAccept;
  int32_t connectionType;
  uint8_t woken;  // troxWakeServer ran: accepts in progress end at once
  int32_t callsInside;  // calls inside the server, woken and awaited by its close
  uint8_t closing;
};

typedef struct TroxReassemblyEntry {
  uint32_t totalLength;
  char *data;
  uint32_t fragmentId;
  uint32_t bytesReceived;
  kyt_dlink listLink;
  uint32_t capacity;  // bytes of the data block so far: it grows as fragments arrive
} TroxReassemblyEntry;

typedef struct TroxInProgInfo {
  uint8_t flags;  // bit 0: the socket changed during this step
  int32_t oldSocket;
  int32_t currentSocket;
} TroxInProgInfo;

typedef struct TroxServerInfo {
  int32_t currentBufferUsage;
  int32_t peakBufferUsage;
} TroxServerInfo;

typedef struct TroxChannelInfo {
  uint32_t maxFragmentSize;
  uint32_t maxOutputBuffers;
  uint32_t guaranteedOutputBuffers;
  uint32_t numInputBuffers;
  uint32_t pingTimeout;
  uint8_t clientToServerPings;
  uint8_t serverToClientPings;
  uint32_t sysSendBufSize;
  uint32_t sysRecvBufSize;
  uint32_t tcpSendBufSize;
  uint32_t tcpRecvBufSize;
  uint32_t compressionType;
  uint32_t compressionThreshold;
  char priorityFlushStrategy[32];
  uint64_t mcastSent, mcastRcvd, unicastSent, unicastRcvd, gapsDetected;
  uint64_t retransReqSent, retransReqRcvd, retransPktsSent, retransPktsRcvd;
} TroxChannelInfo;

typedef struct TroxSegmentedConnectionInfo {
  char *recvAddress;
  char *recvServiceName;
  char *unicastServiceName;
  char *interfaceName;
  char *sendAddress;
  char *sendServiceName;
} TroxSegmentedConnectionInfo;

typedef struct TroxUnifiedConnectionInfo {
  char *address;
  char *serviceName;
  char *unicastServiceName;
  char *interfaceName;
} TroxUnifiedConnectionInfo;

typedef union TroxConnectionInfo {
  TroxSegmentedConnectionInfo segmented;
  TroxUnifiedConnectionInfo unified;
} TroxConnectionInfo;

typedef struct TroxTcpOpts {
  uint8_t tcp_nodelay;
} TroxTcpOpts;

typedef struct TroxMulticastOpts {
  uint8_t disconnectOnGaps;
} TroxMulticastOpts;

// Zeroed options are not valid: set at least the fields without a default.
typedef struct TroxConnectOptions {
  char *hostName;     // required here or in connectionInfo.unified.address
  char *serviceName;  // port (1-65535) or /etc/services name; here or in unified.serviceName
  char *objectName;   // path of an HTTP tunnel's requests
  int32_t connectionType;  // TROX_CONN_*; 4: group, ports and interface in connectionInfo.unified
  TroxConnectionInfo connectionInfo;
  uint32_t compressionType;  // 1 asks for compression
  uint8_t blocking;  // 1: returns an active channel; 0: step it with troxInitChannel
  uint8_t tcp_nodelay;
  uint32_t pingTimeout;  // seconds, 1-255 (0 gives 1); the server settles it
  uint32_t guaranteedOutputBuffers;  // below 5 gives 5
  uint32_t numInputBuffers;  // at least 2
  uint8_t protocolType;  // must equal the server's, else the connection is refused
  // The application's protocol version, not interpreted: both channels end
  // with the lower of the client's and the server's.
  uint8_t majorVersion;
  uint8_t minorVersion;
  void *userSpecObject;
  TroxTcpOpts tcpOpts;
  TroxMulticastOpts multicastOpts;  // disconnectOnGaps 1: a loss (-61..-63) shuts the channel
} TroxConnectOptions;

typedef struct TroxBindOptions {
  char *serviceName;    // port (1-65535, not 0) or /etc/services name; required
  char *interfaceName;  // address to listen on; none: every interface
  uint32_t compressionType;  // 0 none, 1 zlib
  uint32_t compressionLevel;
  uint8_t forceCompression;
  // 1: troxAccept waits for a connection and completes its handshake, so a
  // blocking connect to it from the accepting thread never returns; an HTTP
  // tunnel needs a second accept beside it (alone, it is refused at once).
  uint8_t serverBlocking;
  uint8_t channelsBlocking;  // 1: accepted channels block in read and flush
  uint8_t tcp_nodelay;
  uint8_t serverToClientPings;
  uint8_t clientToServerPings;
  int32_t connectionType;  // 0 or 2 (TCP and HTTP tunnel clients alike); 1, 3, 4 refused
  uint32_t pingTimeout;     // seconds, up to 255: the most a client gets
  uint32_t minPingTimeout;  // seconds: the least a client gets
  uint32_t maxFragmentSize;  // 21-65535, else 6144
  uint32_t maxOutputBuffers;  // per channel; at least guaranteedOutputBuffers
  uint32_t guaranteedOutputBuffers;  // per channel, at least 1 (2 for messages over a frame, 4 compressed)
  uint32_t numInputBuffers;  // at least 2
  uint32_t sharedPoolSize;  // bytes of the input pool the channels share; 0: 1048576
  uint8_t sharedPoolLock;
  uint8_t majorVersion;
  uint8_t minorVersion;
  uint8_t protocolType;
  void *userSpecObject;
  TroxTcpOpts tcpOpts;
} TroxBindOptions;

typedef struct TroxAcceptOptions {
  uint8_t nakMount;
  void *userSpecObject;
} TroxAcceptOptions;

typedef struct TroxLibraryVersionInfo {
  const char *productVersion;
  const char *internalVersion;
  const char *productDate;
} TroxLibraryVersionInfo;

// troxHostByName and troxGetUserName take a buffer record's head: length
// and data.
typedef TroxBuffer TroxNameBuffer;

typedef void (*TroxDumpFunc)(const char *data, uint32_t length, int32_t socketId);
typedef void (*TroxLanxDumpFunc)(const char *data, int32_t length, int32_t socketId);

// Operation tables of the transports, in slot order.
struct TroxChannelFuncs {
  int32_t (*connect)(TroxChannel *, TroxConnectOptions *, TroxError *);
  int32_t (*reconnect)(TroxChannel *, TroxError *);
  int32_t (*initChannel)(TroxChannel *, TroxInProgInfo *, TroxError *);
  int32_t (*close)(TroxChannel *, TroxError *);
  TroxBuffer *(*read)(TroxChannel *, int32_t *readRet, TroxError *);
  int32_t (*write)(TroxChannel *, TroxBuffer *, int32_t priority, uint8_t flags, int32_t *bytesWritten,
                   int32_t *uncompressedBytesWritten, TroxError *);
  int32_t (*flush)(TroxChannel *, TroxError *);
  TroxBuffer *(*getBuffer)(TroxChannel *, uint32_t size, uint8_t packable, TroxError *);
  int32_t (*releaseBuffer)(TroxChannel *, TroxBuffer *, TroxError *);
  int32_t (*bufferUsage)(TroxChannel *, TroxError *);
  TroxBuffer *(*packBuffer)(TroxChannel *, TroxBuffer *, TroxError *);
  int32_t (*ping)(TroxChannel *, TroxError *);
  int32_t (*channelInfo)(TroxChannel *, TroxChannelInfo *, TroxError *);
  int32_t (*ioctl)(TroxChannel *, int32_t code, void *value, TroxError *);
};

struct TroxServerFuncs {
  int32_t (*bind)(TroxServer *, TroxBindOptions *, TroxError *);
  TroxChannel *(*accept)(TroxServer *, TroxAcceptOptions *, TroxError *);
  int32_t (*ioctl)(TroxServer *, int32_t code, void *value, TroxError *);
  int32_t (*serverInfo)(TroxServer *, TroxServerInfo *, TroxError *);
  int32_t (*bufferUsage)(TroxServer *, TroxError *);
};

// Counted: each call needs its troxUninitialize; later calls pass the first
// one's mode. lockingMode 0: one thread makes every call. 1: any thread may
// call on any channel or server at once (a reader and a writer thread on one
// channel). Any other value: channels may be opened and closed from several
// threads and different channels used at once, each by one thread at a time.
// In every mode a close, or the last uninitialise, may come from another
// thread: the calls inside return with their error; and any thread may take
// and give back buffers of a channel (troxGetBuffer, troxReleaseBuffer) and
// ask for its usage or information beside the thread that uses it.
int32_t troxInitialize(uint8_t lockingMode, TroxError *error);
int32_t troxUninitialize(void);
TroxChannel *troxConnect(TroxConnectOptions *opts, TroxError *error);
TroxServer *troxBind(TroxBindOptions *opts, TroxError *error);
TroxChannel *troxAccept(TroxServer *srvr, TroxAcceptOptions *opts, TroxError *error);
// 0 active, 2 in progress (wait on socketId; inProg's flags bit 0: it
// changed), -1 failed: close the channel. -1 with errorId 0: the connection
// was handed over to its HTTP tunnel (keep-alive), not a failure.
int32_t troxInitChannel(TroxChannel *chnl, TroxInProgInfo *inProg, TroxError *error);
int32_t troxReconnectClient(TroxChannel *chnl, TroxError *error);
// A message, in a buffer of the channel's valid until its next read or close
// (never released by the caller); *readRet 0, or above 0 when more is already
// there. NULL: *readRet above 0, read again (part of a message); -11, -13,
// -14, -61..-63 as above; -1 the channel failed or was closed (the peer's
// orderly close reads "the peer closed the connection."): close it.
TroxBuffer *troxRead(TroxChannel *chnl, int32_t *readRet, TroxError *error);
// priority 0 (first) to 2. 0: written; above 0: that many bytes wait, flush
// until 0. Either way the channel took the buffer. -9, -10: the buffer is
// still the caller's; flush, then write it again. -21 and -1: still the
// caller's; release it (-1: the channel failed; closing it frees its buffers).
int32_t troxWrite(TroxChannel *chnl, TroxBuffer *buffer, int32_t priority, uint8_t flags,
                  int32_t *bytesWritten, int32_t *uncompressedBytesWritten, TroxError *error);
// A buffer of size bytes (any size); NULL with errorId -4: none free now
// (flush, ask again). A message longer than one frame needs 2 free output
// buffers at once, 4 compressed; on a channel allowed fewer it fails with -1
// (it can never be sent there), not -4.
TroxBuffer *troxGetBuffer(TroxChannel *chnl, uint32_t size, uint8_t packable, TroxError *error);
int32_t troxReleaseBuffer(TroxBuffer *buffer, TroxError *error);
TroxBuffer *troxPackBuffer(TroxChannel *chnl, TroxBuffer *buffer, TroxError *error);
// 0: all out; above 0: bytes still wait; -1: the channel failed.
int32_t troxFlush(TroxChannel *chnl, TroxError *error);
// Sends a ping now. The pingTimeout is not enforced by the library: ping
// when nothing was written for about a third of it, and count the peer gone
// when nothing (no message, no ping) came for the whole of it.
int32_t troxPing(TroxChannel *chnl, TroxError *error);
int32_t troxIoctl(TroxChannel *chnl, int32_t code, void *value, TroxError *error);
int32_t troxServerIoctl(TroxServer *srvr, int32_t code, void *value, TroxError *error);
int32_t troxGetChannelInfo(TroxChannel *chnl, TroxChannelInfo *info, TroxError *error);
int32_t troxGetServerInfo(TroxServer *srvr, TroxServerInfo *info, TroxError *error);
// Multicast channels (connection type 4): the channel messages dropped so
// far because their header could not be read or named an unknown opcode
// (kept out of TroxChannelInfo, whose layout callers compile against). 0, or
// -1 when the channel is not a multicast channel.
int32_t troxFENLGetInvalidMessages(TroxChannel *chnl, uint64_t *count);
int32_t troxBufferUsage(TroxChannel *chnl, TroxError *error);
int32_t troxServerBufferUsage(TroxServer *srvr, TroxError *error);
int32_t troxCloseChannel(TroxChannel *chnl, TroxError *error);
int32_t troxCloseServer(TroxServer *srvr, TroxError *error);
int32_t troxSetDebugFunctions(TroxLanxDumpFunc lanxInputDump, TroxLanxDumpFunc lanxOutputDump,
                              TroxDumpFunc troxInputDump, TroxDumpFunc troxOutputDump, TroxError *error);
void troxQueryTransportLibraryVersion(TroxLibraryVersionInfo *info);
int32_t troxHostByName(TroxNameBuffer *name, uint32_t *address);
int32_t troxGetUserName(TroxNameBuffer *name);

// Registry and records, for the transports.
int32_t troxSetChannelFuncs(int32_t index, const TroxChannelFuncs *funcs);
int32_t troxSetServerFuncs(int32_t index, const TroxServerFuncs *funcs);
TroxChannel *troxNewChannel(void);
void troxReleaseChannel(TroxChannel *channel);
TroxServer *troxTakeServer(void);
void troxReleaseServer(TroxServer *server);

#ifdef __cplusplus
}
#endif

#endif
