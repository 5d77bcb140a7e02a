// The socket transport: entry 0 of the registry. It maps Trox options onto
// the session layer's option records with their defaults and clamps, runs
// the connection operations, maps ioctl codes and fills channel information.
// The message path is in troxSocketMsgPath.cpp.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <thread>

#include "Lanx/Impl/lanxUtil.h"
#include "Lanx/Impl/lanxsrvr.h"
#include "Lanx/Impl/lanxsrvr_int.h"
#include "Trox/Impl/trox.h"
#include "Trox/Impl/troxImpl_int.h"

namespace {

// Puts a channel and server interface on top of the session layer through two function tables that
// troxSocketTransportInit registers under index 0. A call arriving through them takes the session
// or server record from the channel's transportConnection or the server's transportServer, runs
// one or more session-layer calls, and turns a failed LanxError into the caller's TroxError.
// Connect and accept create a session and hang it on the channel, socketInitChannel carries the
// handshake to the active state, and socketClose frees the session again. The locking mode and
// dump hooks sit in one shared record; the mode must be set by initialisation before the first
// connect, bind or accept, which read it to choose their locks.
constexpr const char *kTroxSource = "Trox/Impl/troxSocketTransportImpl.cpp";
// Used by socketBind when the requested fragment size lies outside 21 to 65535.
constexpr int32_t kDefaultMaxMsgSize = 6144;
constexpr int32_t kDefaultSharedPoolSize = 1048576;

// Process-wide settings. The hooks are null until troxSocketSetDebugFunctions installs them, and
// the message path fetches the input hook through troxSocketInputDump for a read it may have to
// dump.
struct SocketTransport {
  uint8_t lockingMode = 0;
  TroxDumpFunc inputDump = nullptr;
  TroxDumpFunc outputDump = nullptr;
};

SocketTransport transport;

LanxSession *sessionOf(TroxChannel *c) { return static_cast<LanxSession *>(c->transportConnection); }
LanxServer *serverOf(TroxServer *s) { return static_cast<LanxServer *>(s->transportServer); }

// The session layer keeps bit 0 for server-to-client pings and bit 1 for
// client-to-server ones; a channel keeps them the other way round.
uint32_t channelPingFlags(int32_t sessionFlags) {
  // Swaps the two bits and drops the others: 1 gives 2, 2 gives 1, and 3 stays 3.
  return ((sessionFlags & 1) ? 2u : 0u) | ((sessionFlags & 2) ? 1u : 0u);
}

// Takes a snapshot, so it has to be repeated when the handshake may have changed the values:
// socketAccept calls it on the fresh session and socketInitChannel again once the channel is
// active.
void copySessionIdentity(TroxChannel *c, const LanxSession *s) {
  c->pingFlags = channelPingFlags(s->sessionFlags);
  c->pingTimeout = static_cast<uint32_t>(s->pingTimeout);
  c->majorVersion = static_cast<uint32_t>(s->majorVersion);
  c->minorVersion = static_cast<uint32_t>(s->minorVersion);
  c->protocolType = static_cast<uint32_t>(s->protocolType);
  c->connectionType = s->connectionType;
}

// For paths that already have an error to report: a failure of the shutdown goes into a local
// record and cannot replace it. The caller must clear the channel's transportConnection
// afterwards, or socketClose would shut down and free the same session again.
void closeSession(LanxSession *s) {
  LanxError ignored;
  lanxShutdownSession(s, &ignored);
  lanxFreeSession(s);
}

// The lock is a member of the channel record, so that record must outlive the session layer's use
// of the pointer. In locking modes other than 1 the session gets none.
kyt_lock *lockForSession(TroxChannel *c) { return transport.lockingMode == 1 ? &c->lock : nullptr; }

// Opens a client session and attaches it to the channel. A return of 0 means a finished connection
// only for a blocking connect; otherwise the caller goes on with socketInitChannel. Errors are
// reported without a channel, since the connect may fail before there is a session behind it.
int32_t socketConnect(TroxChannel *c, TroxConnectOptions *opts, TroxError *error) {
  LanxCbindOpts o;
  initLanxCbindOpts(&o);
  // Only a null hostName falls back to the unified address; an empty string counts as given. The
  // service name below follows the same rule.
  o.hostName = opts->hostName ? opts->hostName : opts->connectionInfo.unified.address;
  if (!o.hostName) {
    TROX_ERR(error, nullptr, TROX_RET_BAD_ARGUMENT, "troxConnect() No hostName or unified.address provided.\n");
    return TROX_RET_BAD_ARGUMENT;
  }
  o.serviceName = opts->serviceName ? opts->serviceName : opts->connectionInfo.unified.serviceName;
  if (!o.serviceName) {
    TROX_ERR(error, nullptr, TROX_RET_BAD_ARGUMENT,
             "troxConnect() No serviceName or unified.serviceName provided.\n");
    return TROX_RET_BAD_ARGUMENT;
  }
  if (opts->objectName && opts->objectName[0]) o.objectName = opts->objectName;
  o.flags = 0;
  if (opts->blocking & 1) o.flags |= LANX_CBIND_BLOCKING;
  if (opts->compressionType & 1) o.flags |= LANX_CBIND_COMPRESSION;
  // Either field can switch the option on: a zero in tcpOpts does not cancel a nonzero tcp_nodelay
  // beside it.
  if (opts->tcpOpts.tcp_nodelay ? opts->tcpOpts.tcp_nodelay : opts->tcp_nodelay) o.flags |= LANX_CBIND_TCP_NODELAY;
  // Clamped to 1 to 255 before the cast to one byte. Without the upper limit 300 would wrap to 44
  // and 256 to 0; here both become 255, and 0 becomes 1.
  uint32_t ping = opts->pingTimeout;
  if (ping == 0) ping = 1;
  if (ping > 255) ping = 255;
  o.pingTimeout = static_cast<uint8_t>(ping);
  // Five is the floor for the guaranteed count: 3 becomes 5, while 20 stays 20.
  uint32_t guaranteed = opts->guaranteedOutputBuffers > 5 ? opts->guaranteedOutputBuffers : 5;
  o.guaranteedOutputBuffers = static_cast<int32_t>(guaranteed);
  o.maxOutputBuffers = static_cast<int32_t>(opts->guaranteedOutputBuffers);
  o.numInputBuffers = static_cast<int32_t>(opts->numInputBuffers);
  // Types other than 1 and 2 fall back to 0 rather than being refused.
  o.connectionType = (opts->connectionType == 1 || opts->connectionType == 2) ? opts->connectionType : 0;
  o.majorVersion = opts->majorVersion;
  o.minorVersion = opts->minorVersion;
  o.protocolType = opts->protocolType;
  o.lock = lockForSession(c);
  LanxError lerr{};
  LanxConnectWait wait;
  lanxConnectWaitBegin(&wait);
  LanxSession *s = lanxCBind(&o, &lerr);
  // Ended before the result is tested, so that a failed connect closes its wait record too.
  lanxConnectWaitEnd(&wait);
  if (!s) {
    troxConvertError(error, nullptr, &lerr);
    return TROX_RET_FAILURE;
  }
  c->socketId = s->socketId;
  c->state = s->state;
  c->transportConnection = s;
  c->userSpecObject = opts->userSpecObject;
  // A non-blocking connect leaves these fields to socketInitChannel, which fills them when the
  // handshake ends.
  if (opts->blocking) {
    LanxSessionInfo info;
    if (lanxSessInfo(s, &info, &lerr) < 0) {
      troxConvertError(error, nullptr, &lerr);
      // The session was already attached to the channel, so it is closed here and the pointer
      // cleared; a later socketClose then finds nothing to free.
      closeSession(s);
      c->transportConnection = nullptr;
      return TROX_RET_FAILURE;
    }
    c->maxFragmentSize = static_cast<uint32_t>(info.maxMsgSize);
    c->guaranteedOutputBuffers = static_cast<uint32_t>(info.guaranteedOutputBuffers);
    copySessionIdentity(c, s);
  }
  return 0;
}

// Success leaves the channel's socketId as it was; socketInitChannel stores the new one when the
// session layer reports a changed socket. A failure marks the whole channel as failed.
int32_t socketReconnect(TroxChannel *c, TroxError *error) {
  LanxError lerr{};
  if (lanxReconnectClient(sessionOf(c), &lerr) < 0) {
    troxChannelFailed(c);
    troxConvertError(error, c, &lerr);
    return TROX_RET_FAILURE;
  }
  return 0;
}

// Runs one step of the handshake and translates the session layer's result: 1 (still going)
// becomes 2, 2 becomes TROX_RET_REFUSED and 3 becomes 0 with the channel active. A non-blocking
// caller repeats it until it returns something other than 2. inProg may be null, as it is when
// finishHandshake calls.
int32_t socketInitChannel(TroxChannel *c, TroxInProgInfo *inProg, TroxError *error) {
  LanxSession *s = sessionOf(c);
  LanxInProgInfo lin{};
  LanxError lerr{};
  int32_t rc = lanxSessionInit(s, &lin, &lerr);
  switch (rc) {
    case 1:
      if (lin.flags & LANX_INPROG_SOCKET_CHANGED) {
        if (inProg) *inProg = TroxInProgInfo{1, lin.oldSocket, s->socketId};
        // Stored whether or not the caller passed inProg: finishHandshake passes none, yet polls
        // c->socketId before its next step.
        c->socketId = s->socketId;
      } else if (inProg) {
        *inProg = TroxInProgInfo{0, 0, 0};
      }
      return 2;
    case 2:
      troxConvertError(error, c, &lerr);
      return TROX_RET_REFUSED;
    case 3: {
      // The state turns active before the session info is fetched, so a caller has to check the
      // return code first and the state second, as finishHandshake does.
      c->state = TROX_CH_STATE_ACTIVE;
      c->clientHostname = s->clientHostname;
      c->clientIP = s->clientIP;
      copySessionIdentity(c, s);
      if (troxSocketFetchSessionInfo(c, error) < 0) return TROX_RET_FAILURE;
      return 0;
    }
    case -1:
      troxConvertError(error, c, &lerr);
      if (error && lanxSessionTunnelKind(s) == LANX_TUNNEL_HANDED) {
        // Not a failure: the connection was the keep-alive connection of an
        // HTTP tunnel that is up, whose record took its socket. This record
        // is done and is closed as after any -1; errorId 0 tells the two apart.
        error->errorId = TROX_RET_SUCCESS;
        error->sysError = 0;
        snprintf(error->text, sizeof error->text,
                 "troxInitChannel() The connection was handed over to its HTTP tunnel (keep-alive "
                 "connection): not an error; close this channel, the tunnel goes on.\n");
      }
      return TROX_RET_FAILURE;
    default:
      return TROX_RET_FAILURE;
  }
}

// The session is freed even when its shutdown fails, so a failure return still leaves the channel
// closed and must not be answered with another attempt. A repeated call finds a null
// transportConnection and returns 0.
int32_t socketClose(TroxChannel *c, TroxError *error) {
  __atomic_store_n(&c->state, TROX_CH_STATE_INACTIVE, __ATOMIC_RELEASE);  // a second close reads it
  LanxSession *s = sessionOf(c);
  if (!s) return 0;
  LanxError lerr{};
  int32_t rc = 0;
  if (lanxShutdownSession(s, &lerr) < 0) {
    troxConvertError(error, c, &lerr);
    rc = TROX_RET_FAILURE;
  }
  lanxFreeSession(s);
  c->transportConnection = nullptr;
  return rc;
}

// Results of zero or more go to the caller unchanged. A negative one marks the channel as failed,
// which socketPing does not do.
int32_t socketFlush(TroxChannel *c, TroxError *error) {
  LanxError lerr;
  lanxErrorReset(&lerr);
  int32_t rc = lanxFlushSess(sessionOf(c), &lerr);
  if (rc < 0) {
    troxChannelFailed(c);
    troxConvertError(error, c, &lerr);
  }
  return rc;
}

int32_t socketPing(TroxChannel *c, TroxError *error) {
  LanxError lerr{};
  int32_t rc = lanxWrtHeader(sessionOf(c), &lerr);
  if (rc < 0) troxConvertError(error, c, &lerr);
  return rc;
}

// A null transportBuffer means the session layer has already taken or released the buffer, and
// counts as success. Only the session's buffer is given back here; the TroxBuffer record and a
// data block it owns are left alone.
int32_t socketReleaseBuffer(TroxChannel *c, TroxBuffer *b, TroxError *error) {
  LanxError lerr{};
  if (!b->transportBuffer) return 0;
  if (lanxReleaseDataBuffer(sessionOf(c), static_cast<KytPoolBuffer *>(b->transportBuffer), &lerr) < 0) {
    troxConvertError(error, c, &lerr);
    return TROX_RET_FAILURE;
  }
  b->transportBuffer = nullptr;
  return 0;
}

// The same count that troxSocketGetBuffer subtracts from maxOutputBuffers to see whether a
// fragmented message still fits.
int32_t socketBufferUsage(TroxChannel *c, TroxError *error) {
  LanxError lerr{};
  int32_t rc = lanxTotalUsedOutputBuffers(sessionOf(c), &lerr);
  if (rc < 0) {
    troxConvertError(error, c, &lerr);
    return TROX_RET_FAILURE;
  }
  return rc;
}

int32_t socketChannelInfo(TroxChannel *c, TroxChannelInfo *info, TroxError *error) {
  LanxSession *s = sessionOf(c);
  LanxSessionInfo si;
  LanxError lerr{};
  int32_t recv = 0, send = 0;
  // All three queries run before info is touched, so a failure leaves the caller's record as it
  // was. Option 5 yields the receive size and option 6 the send size.
  if (lanxSessInfo(s, &si, &lerr) < 0 || lanxGetSockOpts(s, 5, &recv, &lerr) < 0 ||
      lanxGetSockOpts(s, 6, &send, &lerr) < 0) {
    troxConvertError(error, c, &lerr);
    return TROX_RET_FAILURE;
  }
  memset(info, 0, sizeof *info);
  // Two bytes less than the channel's own maxFragmentSize, which keeps the full session value:
  // 6144 is reported as 6142.
  info->maxFragmentSize = static_cast<uint32_t>(si.maxMsgSize - 2);
  info->maxOutputBuffers = static_cast<uint32_t>(si.maxOutputBuffers);
  info->guaranteedOutputBuffers = static_cast<uint32_t>(si.guaranteedOutputBuffers);
  info->numInputBuffers = static_cast<uint32_t>(si.numInputBuffers);
  info->pingTimeout = c->pingTimeout;
  // Bit 0 stands for client-to-server pings and bit 1 for the other direction, the order
  // channelPingFlags produces; flags of 2 give 0 here and 1 in the next field.
  info->clientToServerPings = static_cast<uint8_t>(c->pingFlags & 1);
  info->serverToClientPings = static_cast<uint8_t>((c->pingFlags >> 1) & 1);
  info->tcpSendBufSize = static_cast<uint32_t>(send);
  info->tcpRecvBufSize = static_cast<uint32_t>(recv);
  info->sysSendBufSize = info->tcpSendBufSize;
  info->sysRecvBufSize = info->tcpRecvBufSize;
  info->compressionType = static_cast<uint32_t>(si.compression);
  info->compressionThreshold = static_cast<uint32_t>(si.compressionThreshold);
  // The destination sets the copy length, so the session layer's field must not be shorter. The
  // last byte is then forced to zero, which keeps the text terminated even if the source filled
  // every byte.
  memcpy(info->priorityFlushStrategy, si.flushStrategy, sizeof info->priorityFlushStrategy);
  info->priorityFlushStrategy[sizeof info->priorityFlushStrategy - 1] = '\0';
  return 0;
}

// Sets one option of a channel. What value points to depends on the code: characters for code 7,
// an int32_t for the other accepted codes.
int32_t socketIoctl(TroxChannel *c, int32_t code, void *value, TroxError *error) {
  // Indexed by the Trox code, giving the session layer's code: 3 becomes 4 and 7 becomes 9. A -1
  // marks an index with no counterpart, so code 8 is refused although it lies in the range; the
  // range test has to come first to keep the index inside the table.
  static const int32_t kLanxCode[10] = {-1, 1, 2, 4, 5, 6, 8, 9, -1, 10};
  if (code < 1 || code > 9 || kLanxCode[code] < 0) {
    TROX_ERR(error, c, TROX_RET_FAILURE, "troxIoctl() Invalid TROX IOCtl Code (%d).\n", code);
    return TROX_RET_FAILURE;
  }
  if (!value) {
    TROX_ERR(error, c, TROX_RET_FAILURE, "%s(): %s is NULL", "troxIoctl", "value");
    return TROX_RET_FAILURE;
  }
  LanxSession *s = sessionOf(c);
  LanxError lerr{};
  int32_t v = 0;
  const char *text = nullptr;
  if (code == 7) {
    text = static_cast<const char *>(value);
  } else {
    v = *static_cast<int32_t *>(value);
  }
  if (code == 1) {
    LanxSessionInfo si;
    if (lanxSessInfo(s, &si, &lerr) < 0) {
      troxConvertError(error, c, &lerr);
      return TROX_RET_FAILURE;
    }
    // The caller gives a total, while the session layer is passed only the part above the
    // guaranteed buffers. With 20 guaranteed, 50 becomes 30 and 10 becomes 0.
    v -= si.guaranteedOutputBuffers;
    if (v < 0) v = 0;
  } else if (code == 6) {
    // Splits the dump bits between the layers: a bit whose hook is installed here stays with the
    // channel, and the rest goes down to the session. With only the input hook set, 0x30 leaves
    // 0x10 in dumpFlags and passes 0x20 on. The hooks therefore have to be installed before this
    // call, as later ones do not change the split.
    c->dumpFlags = 0;
    if ((v & 0x10) && transport.inputDump) c->dumpFlags |= 0x10;
    if ((v & 0x20) && transport.outputDump) c->dumpFlags |= 0x20;
    v &= ~static_cast<int32_t>(c->dumpFlags);
  }
  int32_t rc = lanxSessIoctl(s, kLanxCode[code], v, text, &lerr);
  if (rc < 0) troxConvertError(error, c, &lerr);
  return rc;
}

// Maps the options, creates the shared buffer pool, and binds. The server record receives its
// socket, port and state only after the bind has succeeded.
int32_t socketBind(TroxServer *srv, TroxBindOptions *opts, TroxError *error) {
  LanxSbindOpts o;
  initLanxSbindOpts(&o);
  o.serviceName = opts->serviceName;
  o.interfaceName = opts->interfaceName;
  // Level and forcing count only together with a compression type; without one the defaults stay.
  if (opts->compressionType > 0) {
    o.compressionType = static_cast<int32_t>(opts->compressionType);
    o.compressionLevel = static_cast<int32_t>(opts->compressionLevel);
    if (opts->forceCompression) o.flags |= LANX_SBIND_FORCE_COMPRESSION;
  }
  if (opts->serverBlocking) o.flags |= LANX_SBIND_BLOCKING_LISTEN;
  if (opts->channelsBlocking) o.flags |= LANX_SBIND_BLOCKING_SESSIONS;
  if (opts->tcpOpts.tcp_nodelay ? opts->tcpOpts.tcp_nodelay : opts->tcp_nodelay) o.flags |= LANX_SBIND_TCP_NODELAY;
  // Cleared whatever the initial option record contained, so this transport's bind does not ask
  // for either tunnel kind.
  o.flags &= ~static_cast<uint32_t>(LANX_SBIND_HTTP_TUNNEL | LANX_SBIND_ENCRYPTED_TUNNEL);
  bool s2c = opts->serverToClientPings != 0, c2s = opts->clientToServerPings != 0;
  o.serverToClientPings = s2c ? 1 : 0;
  o.clientToServerPings = c2s ? 1 : 0;
  bool anyPing = s2c || c2s;
  uint32_t m = opts->minPingTimeout;
  uint32_t p = opts->pingTimeout;
  // The minimum is settled first because the timeout below is compared with it. With any ping
  // direction on, a minimum of 0 becomes 1; values from 1 to 255 are kept.
  if (m == 0 && anyPing)
    m = 1;
  else if (m == 0 || m > 255)
    m = p > 255 ? 255 : 0;
  // The empty branch keeps a timeout that is already in range and not below the minimum.
  // Otherwise, 300 becomes 255, and 10 with a minimum of 20 is raised to 20. With no pings and
  // both values 0, the timeout stays 0.
  if (p >= 1 && p <= 255 && p >= m) {
  } else if (p == 0 && anyPing) {
    p = 1;
  } else if (p > 255) {
    p = 255;
  } else if (p < m) {
    p = m;
  } else {
    p = 0;
  }
  o.minPingTimeout = static_cast<int32_t>(m);
  o.pingTimeout = static_cast<int32_t>(p);
  o.majorVersion = opts->majorVersion;
  o.minorVersion = opts->minorVersion;
  o.protocolType = opts->protocolType;
  uint32_t size = opts->maxFragmentSize;
  // A size out of range gets the default, not the nearest limit: 20 and 70000 both give 6144,
  // while 21 is kept.
  o.maxMsgSize = (size <= 20 || size > 65535) ? kDefaultMaxMsgSize : static_cast<int32_t>(size);
  o.guaranteedOutputBuffers = static_cast<int32_t>(opts->guaranteedOutputBuffers);
  // The maximum is never below the guaranteed count: 50 guaranteed with a maximum of 10 gives 50.
  o.maxOutputBuffers = static_cast<int32_t>(opts->maxOutputBuffers > opts->guaranteedOutputBuffers
                                                ? opts->maxOutputBuffers
                                                : opts->guaranteedOutputBuffers);
  o.numInputBuffers = static_cast<int32_t>(opts->numInputBuffers);
  // The lock must be initialised before the pool is created, because the pool is handed its
  // address. It lives in the server record and is used only when sharedPoolLockInUse says so.
  if (opts->sharedPoolLock) {
    kyt_lock_init(&srv->sharedPoolLock);
    srv->sharedPoolLockInUse = 1;
  } else {
    srv->sharedPoolLockInUse = 0;
  }
  int32_t poolSize = opts->sharedPoolSize ? static_cast<int32_t>(opts->sharedPoolSize) : kDefaultSharedPoolSize;
  KytBufferPool *pool = lanxCreateSharedPool(poolSize, srv->sharedPoolLockInUse ? &srv->sharedPoolLock : nullptr);
  if (!pool) {
    TROX_ERR(error, nullptr, TROX_RET_NO_BUFFERS, "troxBind() Unable to create buffer pool.\n");
    return TROX_RET_FAILURE;
  }
  if (transport.lockingMode == 1) o.lock = &srv->lock;
  o.sharedPool = pool;
  LanxError lerr{};
  LanxServer *ls = lanxSBind(&o, &lerr);
  // Dropped before the bind's result is tested, so a failed bind gives up this reference as well.
  pool->dropRef(pool);  // the session-layer server holds its own reference
  if (!ls) {
    troxConvertError(error, nullptr, &lerr);
    return TROX_RET_FAILURE;
  }
  srv->socketId = ls->socketId;
  // Keeps the low 16 bits, so a port above 32767 comes out right even from a signed 16-bit value:
  // -25536 gives 40000.
  srv->portNumber = static_cast<uint32_t>(ls->portNumber) & 0xFFFFu;
  srv->transportServer = ls;
  srv->userSpecObject = opts->userSpecObject;
  // Read by socketAccept to decide whether it completes the handshake itself.
  srv->blockingAccept = opts->serverBlocking;
  srv->state = 2;
  return 0;
}

// An accept of a server that was woken (closed, or the library
// uninitialised) ends with a text that says which.
void wokenAcceptError(TroxServer *srv, TroxError *error) {
  // Built as a session-layer error so that it passes through the same conversion as the others.
  // The caller's record is reset first, since a handshake step that was cut short may already have
  // written its own error there.
  LanxError shut{};
  if (troxLibraryInitialised())
    LANX_ERR(&shut, serverOf(srv), 1, 0, "<%s:%d> lanxSrvrRcv() failed due to server shutdown.");
  else
    LANX_ERR(&shut, serverOf(srv), 1, 0,
             "<%s:%d> lanxSrvrRcv() failed: troxUninitialize() ended the accept (the library is no "
             "longer initialised).");
  *error = TroxError{};
  troxConvertError(error, srv, &shut);
}

// The test hook's hold of a tunnel's refusal (troxSetTunnelRefusalWaitMs).
int32_t g_tunnelRefusalWaitMs = 0;
// An extra sleep after the hold above, used only when that hold is positive. Both are read and
// written atomically because an accept may be running while they are set.
int32_t g_tunnelRefusalAfterMs = 0;

// A blocking accept completes the handshake before it returns: between
// steps of a non-blocking channel it waits for the channel's socket, and the
// whole handshake ends at the handshake limit with the handshake's failure.
bool finishHandshake(TroxChannel *c, LanxSession *s, TroxAcceptWait *wait, TroxError *error) {
  // Fixed once for the whole handshake, so a peer that sends its data in small pieces cannot
  // extend the limit with each step.
  const int64_t deadline = lanxNowMs() + lanxHandshakeLimitMs();
  for (;;) {
    // Returns without filling error; socketAccept sees the same woken state and writes the
    // shutdown text.
    if (troxServerWoken(wait->srvr)) return false;
    if (socketInitChannel(c, nullptr, error) < 0) return false;
    // Looks at the state because a step that is still in progress also returns a value that is not
    // negative.
    if (c->state == TROX_CH_STATE_ACTIVE) return true;
    // A tunnel's first channel waits for its control channel, a connection
    // of its own that only another accept can take: with no other call
    // inside the server, this accept would wait out its limit for nothing.
    if (lanxSessionTunnelKind(s) == LANX_TUNNEL_FIRST &&
        __atomic_load_n(&wait->srvr->callsInside, __ATOMIC_SEQ_CST) <= 1) {
      const int32_t hold = __atomic_load_n(&g_tunnelRefusalWaitMs, __ATOMIC_RELAXED);
      if (hold > 0) {
        // Waits until a connection is pending on the listening socket or the hold runs out. The
        // connection is not accepted here, and the refusal follows in either case.
        pollfd listener = {wait->srvr->socketId, POLLIN, 0};
        poll(&listener, 1, hold);
        const int32_t after = __atomic_load_n(&g_tunnelRefusalAfterMs, __ATOMIC_RELAXED);
        if (after > 0) std::this_thread::sleep_for(std::chrono::milliseconds(after));
      }
      LanxError lerr{};
      LANX_ERR(&lerr, s, 1, 0,
               "<%s:%d> An HTTP tunnel client cannot connect to a blocking server (serverBlocking 1) "
               "that accepts on one thread: its tunnel needs a second connection accepted while "
               "this accept waits. Bind with serverBlocking 0, or accept on another thread too.");
      troxConvertError(error, c, &lerr);
      return false;
    }
    const int64_t left = deadline - lanxNowMs();
    if (left <= 0) {
      LanxError lerr{};
      LANX_ERR(&lerr, s, 2, ETIMEDOUT, "<%s:%d> Could not read IPC Mount Request (%d)", ETIMEDOUT);
      troxConvertError(error, c, &lerr);
      return false;
    }
    // The channel's socket (a tunnel's first channel waits on its pipe
    // instead), and the session's own socket, which a wake shuts down.
    pollfd p[2] = {{c->socketId, POLLIN, 0}, {wait->socket, 0, 0}};
    // The second entry asks for no events, but poll reports hang-up and error conditions
    // regardless, which is how a shutdown wakes it. If both sockets are the same, one entry is
    // enough. The result is not needed: input, wake and timeout all lead back to the top of the
    // loop, where each condition is tested again.
    poll(p, wait->socket != c->socketId ? 2 : 1, static_cast<int>(left));
  }
}

// Returns a channel with a session attached, or null after releasing everything it created. With a
// blocking server the channel is already active; otherwise the caller drives the handshake with
// socketInitChannel.
TroxChannel *socketAccept(TroxServer *srv, TroxAcceptOptions *opts, TroxError *error) {
  TroxChannel *c = troxNewChannel();
  if (!c) {
    TROX_ERR(error, srv, TROX_RET_FAILURE, "troxAccept() could not allocate memory for new channel\n");
    return nullptr;
  }
  LanxAcceptOpts a;
  initLanxAcceptOpts(&a);
  // A refused mount is still accepted at this level: the flag tells the session layer to turn the
  // client away.
  a.flags = opts->nakMount ? LANX_ACCEPT_REFUSE : 0;
  a.lock = lockForSession(c);
  LanxError lerr{};
  LanxSession *s = lanxSrvrRcv(serverOf(srv), &a, &lerr);
  if (!s) {
    if (troxServerWoken(srv))
      wokenAcceptError(srv, error);
    else
      troxConvertError(error, srv, &lerr);
    troxReleaseChannel(c);
    return nullptr;
  }
  c->socketId = s->socketId;
  c->state = s->state;
  copySessionIdentity(c, s);
  c->transportConnection = s;
  // An object given with the accept wins over the one given at bind.
  c->userSpecObject = opts->userSpecObject ? opts->userSpecObject : srv->userSpecObject;
  c->channelFuncs = srv->acceptedChannelFuncs;
  // Stays true for a non-blocking server, where it only means that no handshake was attempted here
  // and the channel may be returned.
  bool handshaken = true;
  if (srv->blockingAccept) {
    // A close of the server ends the handshake at once (its socket is shut
    // down), with the error of an accept ended by the server's shutdown.
    TroxAcceptWait wait;
    // If the wait cannot begin, the handshake is skipped and counts as failed. The wait is ended
    // on both outcomes, before the session is closed, because it refers to the session's socket.
    handshaken = troxAcceptWaitBegin(srv, &wait, s->socketId) && finishHandshake(c, s, &wait, error);
    troxAcceptWaitEnd(&wait);
    if (!handshaken && troxServerWoken(srv)) wokenAcceptError(srv, error);
  }
  if (!handshaken) {
    // The session goes before the channel: in locking mode 1 it was given a lock that lies inside
    // the channel record.
    closeSession(s);
    c->transportConnection = nullptr;
    troxReleaseChannel(c);
    return nullptr;
  }
  return c;
}

// Only two codes exist for a server: 8 becomes session-layer code 1 and 10 becomes 11. A null
// value is read as 0, which code 8 refuses and code 10 passes on.
int32_t socketServerIoctl(TroxServer *srv, int32_t code, void *value, TroxError *error) {
  if (code != 8 && code != 10) {
    TROX_ERR(error, srv, TROX_RET_FAILURE, "troxServerIoctl() Invalid TROX Server IOCtl code (%d).\n", code);
    return TROX_RET_FAILURE;
  }
  int32_t v = value ? *static_cast<int32_t *>(value) : 0;
  if (code == 8 && v <= 0) {
    TROX_ERR(error, srv, TROX_RET_FAILURE, "troxServerIoctl() Invalid value (%d).\n", v);
    return TROX_RET_FAILURE;
  }
  LanxError lerr{};
  int32_t rc = lanxSrvrIoctl(serverOf(srv), code == 8 ? 1 : 11, v, &lerr);
  if (rc < 0) troxConvertError(error, srv, &lerr);
  return rc;
}

int32_t socketServerInfo(TroxServer *srv, TroxServerInfo *info, TroxError *error) {
  LanxServerInfo li;
  LanxError lerr{};
  if (lanxGetServerInfo(serverOf(srv), &li, &lerr) < 0) {
    troxConvertError(error, srv, &lerr);
    return TROX_RET_FAILURE;
  }
  info->currentBufferUsage = li.currentBufferUsage;
  info->peakBufferUsage = li.peakBufferUsage;
  return 0;
}

int32_t socketServerBufferUsage(TroxServer *srv, TroxError *error) {
  LanxError lerr{};
  int32_t rc = lanxTotalUsedServerBuffers(serverOf(srv), &lerr);
  if (rc < 0) {
    troxConvertError(error, srv, &lerr);
    return TROX_RET_FAILURE;
  }
  return rc;
}

// Filled by position, so the order must match the members of TroxChannelFuncs. Reconnect, close,
// flush, buffer usage and ping share one signature; swapping two of them would compile without
// complaint.
const TroxChannelFuncs kChannelFuncs = {
    socketConnect,       socketReconnect,     socketInitChannel,    socketClose,
    troxSocketRead,      troxSocketWrite,     socketFlush,          troxSocketGetBuffer,
    socketReleaseBuffer, socketBufferUsage,   troxSocketPackBuffer, socketPing,
    socketChannelInfo,   socketIoctl,
};

const TroxServerFuncs kServerFuncs = {
    socketBind, socketAccept, socketServerIoctl, socketServerInfo, socketServerBufferUsage,
};

}  // namespace

// Called when the handshake ends, and by the message path whenever maxFragmentSize is still 0. It
// stores the full session message size, on which the fragment arithmetic of the message path is
// based.
int32_t troxSocketFetchSessionInfo(TroxChannel *c, TroxError *error) {
  LanxSessionInfo info;
  LanxError lerr{};
  if (lanxSessInfo(sessionOf(c), &info, &lerr) < 0) {
    troxConvertError(error, c, &lerr);
    return TROX_RET_FAILURE;
  }
  c->maxFragmentSize = static_cast<uint32_t>(info.maxMsgSize);
  c->guaranteedOutputBuffers = static_cast<uint32_t>(info.guaranteedOutputBuffers);
  return 0;
}

int32_t troxSocketTransportInit(uint8_t lockingMode, bool guarded, TroxError *error) {
  LanxError lerr{};
  // The session layer's global lock guards the lists its connections share;
  // the session locks stay with locking mode 1.
  if (lanxInitialize(10, 10, guarded && lockingMode == 0 ? 1 : lockingMode, &lerr) < 0) {
    troxConvertError(error, nullptr, &lerr);
    return TROX_RET_FAILURE;
  }
  // Stores the caller's mode, not the raised one passed to lanxInitialize: with mode 0 and guarded
  // set, the session layer gets 1 while lockForSession still hands out no locks. Nothing is
  // registered unless the session layer started.
  transport.lockingMode = lockingMode;
  troxSetServerFuncs(0, &kServerFuncs);
  troxSetChannelFuncs(0, &kChannelFuncs);
  return 0;
}

void troxSocketUninitialize(void) { lanxUninitialize(); }

TroxDumpFunc troxSocketInputDump(void) { return transport.inputDump; }
TroxDumpFunc troxSocketOutputDump(void) { return transport.outputDump; }

// Needed before an installed hook can be replaced, as troxSocketSetDebugFunctions refuses to
// overwrite one.
void troxSocketResetDebugFunctions(void) {
  transport.inputDump = nullptr;
  transport.outputDump = nullptr;
}

int32_t troxSocketSetDebugFunctions(TroxLanxDumpFunc lanxInputDump, TroxLanxDumpFunc lanxOutputDump,
                                    TroxDumpFunc troxInputDump, TroxDumpFunc troxOutputDump,
                                    TroxError *error) {
  bool failed = false;
  // If either given hook is already taken, neither is changed. Otherwise both are stored as
  // passed, so a null argument leaves that direction without a hook.
  if ((troxInputDump && transport.inputDump) || (troxOutputDump && transport.outputDump)) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE, "troxSetDebugFunctions() Cannot set socket Trox dump functions.\n");
    failed = true;
  } else {
    transport.inputDump = troxInputDump;
    transport.outputDump = troxOutputDump;
  }
  // Tried even after a refusal above, so that the error text can name one layer or both.
  if (lanxSetDebugFunctions(lanxInputDump, lanxOutputDump, nullptr) < 0) {
    if (failed)
      TROX_ERR(error, nullptr, TROX_RET_FAILURE,
               "troxSetDebugFunctions() Cannot set socket Trox and IPC dump functions.\n");
    else
      TROX_ERR(error, nullptr, TROX_RET_FAILURE, "troxSetDebugFunctions() Cannot set socket IPC dump functions.\n");
    return TROX_RET_FAILURE;
  }
  return failed ? TROX_RET_FAILURE : 0;
}

// Negative times count as 0, and a limitMs of 0 switches off both the hold and the sleep after it.
void troxSetTunnelRefusalWaitMs(int32_t limitMs, int32_t afterMs) {
  __atomic_store_n(&g_tunnelRefusalWaitMs, limitMs < 0 ? 0 : limitMs, __ATOMIC_RELAXED);
  __atomic_store_n(&g_tunnelRefusalAfterMs, afterMs < 0 ? 0 : afterMs, __ATOMIC_RELAXED);
}
