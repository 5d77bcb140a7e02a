// The Trox transport API: channels and servers over the Lanx session layer,
// messages of any size, packed buffers. Records are kept on free lists and
// recycled; every call fills the caller's TroxError on failure.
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
#define TROX_RET_INIT_NOT_INITIALIZED -3
#define TROX_RET_NO_BUFFERS -4
#define TROX_RET_WRITE_CALL_AGAIN -9
#define TROX_RET_NO_FRAGMENT_BUFFER -10
#define TROX_RET_READ_WOULD_BLOCK -11
#define TROX_RET_READ_PING -13
#define TROX_RET_SOCKET_CHANGED -14
#ifndef TROX_CODEC_TROXCODECBASE_H
#define TROX_RET_NO_ROOM -21
#define TROX_RET_BAD_ARGUMENT -22
#endif

#define TROX_CH_STATE_CLOSED -1
#define TROX_CH_STATE_INACTIVE 0
#define TROX_CH_STATE_INITIALIZING 1
#define TROX_CH_STATE_ACTIVE 2

#define TROX_CONN_SOCKET 0
#define TROX_CONN_ENCRYPTED 1
#define TROX_CONN_HTTP 2
#define TROX_CONN_SHMEM 3
#define TROX_CONN_RELIABLE_MCAST 4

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

typedef struct TroxConnectOptions {
  char *hostName;
  char *serviceName;
  char *objectName;
  int32_t connectionType;
  TroxConnectionInfo connectionInfo;
  uint32_t compressionType;
  uint8_t blocking;
  uint8_t tcp_nodelay;
  uint32_t pingTimeout;
  uint32_t guaranteedOutputBuffers;
  uint32_t numInputBuffers;
  uint8_t protocolType;
  uint8_t majorVersion;
  uint8_t minorVersion;
  void *userSpecObject;
  TroxTcpOpts tcpOpts;
  TroxMulticastOpts multicastOpts;
} TroxConnectOptions;

typedef struct TroxBindOptions {
  char *serviceName;
  char *interfaceName;
  uint32_t compressionType;
  uint32_t compressionLevel;
  uint8_t forceCompression;
  uint8_t serverBlocking;
  uint8_t channelsBlocking;
  uint8_t tcp_nodelay;
  uint8_t serverToClientPings;
  uint8_t clientToServerPings;
  int32_t connectionType;
  uint32_t pingTimeout;
  uint32_t minPingTimeout;
  uint32_t maxFragmentSize;
  uint32_t maxOutputBuffers;
  uint32_t guaranteedOutputBuffers;
  uint32_t numInputBuffers;
  uint32_t sharedPoolSize;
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

int32_t troxInitialize(uint8_t lockingMode, TroxError *error);
int32_t troxUninitialize(void);
TroxChannel *troxConnect(TroxConnectOptions *opts, TroxError *error);
TroxServer *troxBind(TroxBindOptions *opts, TroxError *error);
TroxChannel *troxAccept(TroxServer *srvr, TroxAcceptOptions *opts, TroxError *error);
int32_t troxInitChannel(TroxChannel *chnl, TroxInProgInfo *inProg, TroxError *error);
int32_t troxReconnectClient(TroxChannel *chnl, TroxError *error);
TroxBuffer *troxRead(TroxChannel *chnl, int32_t *readRet, TroxError *error);
int32_t troxWrite(TroxChannel *chnl, TroxBuffer *buffer, int32_t priority, uint8_t flags,
                  int32_t *bytesWritten, int32_t *uncompressedBytesWritten, TroxError *error);
TroxBuffer *troxGetBuffer(TroxChannel *chnl, uint32_t size, uint8_t packable, TroxError *error);
int32_t troxReleaseBuffer(TroxBuffer *buffer, TroxError *error);
TroxBuffer *troxPackBuffer(TroxChannel *chnl, TroxBuffer *buffer, TroxError *error);
int32_t troxFlush(TroxChannel *chnl, TroxError *error);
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
