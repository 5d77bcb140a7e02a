// The Lanx session layer: servers that accept, clients that connect, the
// connection handshake, framed messages with priorities, compression and
// pings, settings, information and event callbacks. Plain C, driven by the
// caller's thread; every call fills the caller's LanxError on failure.
#ifndef TROX_LANX_LANXSRVR_H
#define TROX_LANX_LANXSRVR_H

#include <stdint.h>

#include "Lanx/Impl/lanxError.h"
#include "Lanx/Impl/lanxTransport_int.h"
#include "transport_utils/kytList.h"
#include "transport_utils/kytLock.h"
#include "transport_utils/kytPool.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LANX_OPTS_VERSION 0xCDC1

typedef struct LanxConnection LanxConnection;
typedef struct LanxListener LanxListener;

typedef struct LanxSession {
  void *userSpecPtr;      // caller's value, copied from the options
  kyt_lock *lock;         // caller-owned re-entrant lock, or none
  int32_t socketId;       // current socket, -1 when none
  int32_t oldSocketId;    // socket replaced by the last socket switch, -1 when none
  int32_t state;          // 0 inactive, 1 initializing, 2 active
  char *clientHostname;   // server side: the peer's host name from its request
  char *clientIP;         // server side: the peer's address text from its request
  int32_t connectionType; // -1 until the handshake sets it; 0 plain socket
  int32_t sessionFlags;   // bit 0 server-to-client pings, bit 1 client-to-server, bit 2 client option
  int32_t pingTimeout;    // seconds
  int32_t majorVersion;
  int32_t minorVersion;
  int32_t protocolType;
  LanxConnection *connection;
  uint32_t refuse : 1;    // the handshake answers with a refusal
  kyt_dlink link;         // on the connection's handle list or the free list
  char clientTexts[128];  // where clientHostname and clientIP point
} LanxSession;

typedef struct LanxServer {
  void *userSpecPtr;
  kyt_lock *lock;
  int32_t socketId;
  int32_t portNumber;  // host order
  int32_t state;       // 2 active, 0 inactive
  LanxListener *listener;
  kyt_dlink link;  // on the listener's handle list or the free list
} LanxServer;

// LanxSbindOpts.flags
#define LANX_SBIND_FORCE_COMPRESSION 0x01
#define LANX_SBIND_BLOCKING_LISTEN 0x02
#define LANX_SBIND_BLOCKING_SESSIONS 0x04
#define LANX_SBIND_TCP_NODELAY 0x08
#define LANX_SBIND_HTTP_TUNNEL 0x10
#define LANX_SBIND_ENCRYPTED_TUNNEL 0x20

typedef struct LanxSbindOpts {
  uint32_t version;
  const char *serviceName;    // port number or service name
  const char *interfaceName;  // or none for any
  int32_t maxMsgSize;
  int32_t guaranteedOutputBuffers;
  int32_t maxOutputBuffers;
  int32_t numInputBuffers;
  int32_t reserved;
  int32_t compressionType;  // 0 none, 1 zlib
  int32_t compressionLevel;
  uint32_t flags;
  int32_t serverToClientPings;
  int32_t clientToServerPings;
  int32_t pingTimeout;
  int32_t minPingTimeout;
  int32_t majorVersion;
  int32_t minorVersion;
  int32_t protocolType;
  KytBufferPool *sharedPool;
  void *userSpecPtr;
  kyt_lock *lock;
} LanxSbindOpts;

#define LANX_ACCEPT_REFUSE 0x01

typedef struct LanxAcceptOpts {
  uint32_t version;
  void *userSpecPtr;
  kyt_lock *lock;
  uint32_t flags;
} LanxAcceptOpts;

// LanxCbindOpts.flags
#define LANX_CBIND_BLOCKING 0x1
#define LANX_CBIND_TCP_NODELAY 0x2
#define LANX_CBIND_COMPRESSION 0x8

typedef struct LanxCbindOpts {
  uint32_t version;
  const char *hostName;
  const char *serviceName;
  const char *interfaceName;
  const char *extraConnectArg;
  const char *objectName;
  const char *proxyPort;
  const char *proxyHost;
  uint32_t flags;
  int32_t guaranteedOutputBuffers;
  int32_t maxOutputBuffers;
  int32_t numInputBuffers;
  uint8_t pingTimeout;
  int32_t clientFlag;
  int32_t connectionType;
  uint8_t majorVersion;
  uint8_t minorVersion;
  uint8_t protocolType;
  KytBufferPool *sharedPool;
  void *userSpecPtr;
  kyt_lock *lock;
} LanxCbindOpts;

// Filled by every handshake step for the caller.
#define LANX_INPROG_SOCKET_CHANGED 0x1
#define LANX_INPROG_CONNECT_PENDING 0x2

typedef struct LanxInProgInfo {
  int32_t flags;
  int32_t oldSocket;
  LanxSession *session;
} LanxInProgInfo;

typedef struct LanxSessionInfo {
  int32_t maxMsgSize;
  int32_t guaranteedOutputBuffers;
  int32_t maxOutputBuffers;
  int32_t numInputBuffers;
  int32_t compressionThreshold;
  char flushStrategy[32];
  int32_t sessionVersion;
  int32_t compression;
} LanxSessionInfo;

typedef struct LanxServerInfo {
  int32_t currentBufferUsage;
  int32_t peakBufferUsage;
} LanxServerInfo;

// Debug flags of a connection (lanxSessIoctl code 8).
#define LANX_DEBUG_INPUT 0x1
#define LANX_DEBUG_OUTPUT 0x2
#define LANX_DEBUG_COMPRESSED 0x4
#define LANX_DEBUG_HANDSHAKE 0x8

typedef void (*LanxDumpFunc)(const char *bytes, int32_t length, int32_t socket);

// Layer.
int32_t lanxSetTransportFunctions(int32_t index, const LanxTransportFuncs *funcs);
int32_t lanxSetCompFunctions(int32_t index, const LanxCompressFuncs *funcs);
int32_t lanxSetDebugFunctions(LanxDumpFunc inputDump, LanxDumpFunc outputDump, void *userPtr);
int32_t lanxInitialize(int32_t numServers, int32_t numSessions, int32_t lockMode, LanxError *error);
int32_t lanxUninitialize(void);
int32_t initLanxSbindOpts(LanxSbindOpts *opts);
int32_t initLanxAcceptOpts(LanxAcceptOpts *opts);
int32_t initLanxCbindOpts(LanxCbindOpts *opts);
KytBufferPool *lanxCreateSharedPool(int32_t poolSize, kyt_lock *lock);
int32_t lanxHostByName(const char *name, uint32_t *address);

// The socket and zlib entries of the tables; the socket entry's connect.
int32_t lanxRegisterSocketTransport(void);
int32_t lanxRegisterZlibCompression(void);
int lanxConnectSocket(int32_t *outPort, const char *host, const char *service,
                      const char *interfaceName, const char *extra, int32_t connectFlags,
                      void **userData, LanxError *error);
int32_t lanxSetSockModes(int sock, int32_t blocking, int32_t noDelay, LanxError *error);

// Servers and sessions.
LanxServer *lanxSBind(LanxSbindOpts *opts, LanxError *error);
LanxSession *lanxSrvrRcv(LanxServer *server, LanxAcceptOpts *opts, LanxError *error);
LanxSession *lanxCBind(LanxCbindOpts *opts, LanxError *error);
// A connect in progress on this thread (its socket's connect and, for a
// blocking session, its handshake), woken by lanxWakeConnects: its socket
// is shut down, so the connect or the wait for the peer's answer returns
// at once with its error. The socket leaves the wait before the connect
// closes it, so the number a wake shuts down is never another's. A
// tunnelled connect has no socket of its own: its tunnel record is woken
// instead (lanx11WinInetWake), and leaves the wait before it is freed.
// Waits of one thread nest: a caller may register one around the whole call
// (from before its gate lets it in), and a wait registered inside it starts
// woken when the wake reached the outer one first. A connect that waits on
// something else (a multicast channel's pipe) names a function the wake
// calls instead.
typedef struct LanxConnectWait {
  int socket;   // -1 before the connect made its socket and after it closed it
  int woken;
  void *tunnel;  // the tunnel record while the connect holds one, else null
  void (*wake)(void *arg);  // called by the wake while set, with wakeArg
  void *wakeArg;
  struct LanxConnectWait *outer;  // this thread's wait around this one, if any
  struct LanxConnectWait *next;
} LanxConnectWait;
void lanxConnectWaitBegin(LanxConnectWait *wait);
void lanxConnectWaitEnd(LanxConnectWait *wait);
// The tunnel record of this thread's connect (null: none from now on); woken
// at once when the wake came first.
void lanxConnectWaitTunnel(void *tunnel);
// The function a wake calls for this thread's connect (null: none from now
// on), called at once when the wake came first. It runs under the list's
// lock: it only signals.
void lanxConnectWaitOnWake(void (*wake)(void *arg), void *arg);
void lanxWakeConnects(void);
int32_t lanxShutdownSession(LanxSession *session, LanxError *error);
int32_t lanxFreeSession(LanxSession *session);
int32_t lanxShutdownServer(LanxServer *server, LanxError *error);
int32_t lanxFreeServer(LanxServer *server);
LanxSession *lanxSessNewRef(LanxSession *session, LanxError *error);
LanxSession *lanxCSessGetRef(const char *serviceName, const char *hostName, void *userSpecPtr,
                             LanxError *error);
LanxServer *lanxSrvrNewRef(LanxServer *server, LanxError *error);
LanxServer *lanxSrvrGetRef(const char *serviceName, void *userSpecPtr, LanxError *error);
int32_t lanxSrvrSetMountNak(LanxSession *session, int32_t refuse, LanxError *error);
int32_t lanxReconnectClient(LanxSession *session, LanxError *error);
int32_t lanxCloseServerHandle(LanxServer *server);

// Handshake: 1 in progress, 2 refused by the peer, 3 active, -1 failure.
int32_t lanxSessionInit(LanxSession *session, LanxInProgInfo *inProg, LanxError *error);

// Messages.
KytPoolBuffer *lanxDataBuffer(LanxSession *session, int32_t size, int32_t reserve, LanxError *error);
int32_t lanxReleaseDataBuffer(LanxSession *session, KytPoolBuffer *buffer, LanxError *error);
int32_t lanxWrtSess(LanxSession *session, KytPoolBuffer **buffer, int32_t total, int32_t writeFlags,
                    int32_t fragmentId, int32_t *bytesWritten, int32_t *uncompressedBytes,
                    int32_t flushHint, LanxError *error);
// Writes up to 16 fragment frames of one message (payload sizes in sizes,
// the first a first fragment announcing total) from the caller's bytes at
// once, where the session would write them at once from its buffers; spare
// is an output buffer of the caller's that takes the unsent rest of a frame
// cut by a short write (then *spareTaken is 1 and the session owns it).
// Returns -2 when nothing was done (the caller writes the frames through
// session buffers), -1 on failure, else the bytes still queued; *consumed
// is the payload of the frames sent or queued, *bytesWritten their length.
int32_t lanxWrtFragmentsDirect(LanxSession *session, const char *data, const uint32_t *sizes, int32_t count,
                               uint32_t total, int32_t fragmentId, int32_t priority, int32_t flushHint,
                               KytPoolBuffer *spare, uint32_t *consumed, int32_t *spareTaken,
                               int32_t *bytesWritten, LanxError *error);
int32_t lanxWrtHeader(LanxSession *session, LanxError *error);
int32_t lanxFlushSess(LanxSession *session, LanxError *error);
KytPoolBuffer *lanxReadSess(LanxSession *session, int *readRet, int *moreData, uint32_t *fragmentTotal,
                            int *fragmentId, int *packed, LanxError *error);

// Settings and information.
int32_t lanxSessIoctl(LanxSession *session, int32_t code, int32_t value, const char *text,
                      LanxError *error);
int32_t lanxSrvrIoctl(LanxServer *server, int32_t code, int32_t value, LanxError *error);
int32_t lanxSessInfo(LanxSession *session, LanxSessionInfo *info, LanxError *error);
int32_t lanxGetServerInfo(LanxServer *server, LanxServerInfo *info, LanxError *error);
int32_t lanxTotalUsedOutputBuffers(LanxSession *session, LanxError *error);
int32_t lanxNumFreeOutputBuffers(LanxSession *session, LanxError *error);
int32_t lanxTotalUsedServerBuffers(LanxServer *server, LanxError *error);

#ifdef __cplusplus
}
#endif

#endif
