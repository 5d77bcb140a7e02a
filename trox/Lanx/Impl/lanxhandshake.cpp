// The connection handshake: the client's request, the server's negotiation
// and acknowledgement (or refusal), the client's reading of the answer with
// fallback to lower connection versions, and the proxy CONNECT in front.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Lanx/Impl/lanxhttp.h"
#include "Lanx/Impl/lanxsrvr_int.h"
#include "Lanx/Impl/lanxwininet.h"
#include "Lanx/Impl/lanxwire_int.h"
#include "transport_utils/kytAlloc.h"

void lanxClientIdentity(int sock, char *host, size_t hostSize, char *address, size_t addressSize);

namespace {

constexpr int kStepFailed = -1;
constexpr int kInProgress = 1;
constexpr int kActive = 3;
// Room for the POST header of the HTTP/1.0 tunnel in front of a request.
constexpr int32_t kPostRoom = 1400;

bool blocking(const LanxConnection *c) { return c->flags & LANX_CONN_BLOCKING; }

bool shutDown(const LanxConnection *c) { return lanxShutDown(c); }

int shutdownFailure(LanxSession *s, LanxError *error) {
  LANX_ERR(error, s, 1, 0, "<%s:%d> Session Shutdown (%d)", 0);
  return kStepFailed;
}

// Blocking sessions: waits for the socket to become readable until the
// current record's deadline. 1 readable, 0 the time ran out.
int waitReadable(LanxSession *s, LanxConnection *c) {
  if (!blocking(c)) return 1;
  int64_t now = lanxNowMs();
  if (c->hsDeadlineMs == 0) c->hsDeadlineMs = now + lanxHandshakeLimitMs();
  pollfd p = {c->socket, POLLIN, 0};
  for (;;) {
    int64_t left = c->hsDeadlineMs - lanxNowMs();
    if (left <= 0) return 0;
    lanxLeave(s->lock);
    int rc = poll(&p, 1, static_cast<int>(left));
    lanxEnter(s->lock);
    if (rc > 0) return 1;
    if (rc < 0 && errno != EINTR) return 1;  // let the read report it
  }
}

// One transport read with the session lock given up around it.
int32_t readSome(LanxSession *s, LanxConnection *c, char *into, int32_t size, LanxError *error) {
  lanxLeave(s->lock);
  int32_t n = c->tfuncs->read(c->transport, into, size, blocking(c) ? LANX_IO_WAIT : 0, error);
  lanxEnter(s->lock);
  return n;
}

// Whether a write that failed with e met a connection its peer closed: a
// reset or broken pipe, or the socket hung up or at its end (readable, and
// a peek finds nothing).
bool peerClosed(int sock, int e) {
  if (e == EPIPE || e == ECONNRESET) return true;
  if (sock < 0) return false;
  pollfd p = {sock, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR)) return true;
  char byte;
  return (p.revents & POLLIN) && recv(sock, &byte, 1, MSG_PEEK) == 0;
}

// A handshake write: up to ten attempts while nothing is written. Returns the
// bytes written in all.
int32_t writeRecord(LanxSession *s, LanxConnection *c, const char *bytes, int32_t length,
                    int attempts, LanxError *error) {
  return lanxHsWrite(s, c, c->transport, bytes, length, attempts, error);
}

// A handshake record written whole, or false with errno and the error text
// the transport left (a socket clears it and says why in errno alone; a
// tunnel gives its own reason) in *why, "" when it left none.
bool writeWhole(LanxSession *s, LanxConnection *c, const char *bytes, int32_t n, LanxError *error,
                char (&why)[LANX_ERROR_TEXT_SIZE]) {
  memcpy(why, error->text, sizeof(why));
  // A transport that gives its own reason need not set errno: none left by
  // an earlier call stands for this write's.
  errno = 0;
  if (writeRecord(s, c, bytes, n, 10, error) == n) return true;
  int e = lanxLastError();
  if (strncmp(why, error->text, sizeof(why)) == 0) why[0] = '\0';
  else memcpy(why, error->text, sizeof(why));
  why[sizeof(why) - 1] = '\0';
  errno = e;
  return false;
}

// Adds to a failed handshake write's error text what the write met: the
// transport's own reason when it gave one, else whether the peer closed the
// connection (a server that refuses a client closes it, and the write may
// meet that before the answer could be read).
void sayWhatTheWriteMet(LanxConnection *c, int e, const char *why, LanxError *error) {
  size_t used = strnlen(error->text, sizeof(error->text) - 1);
  if (why[0])
    snprintf(error->text + used, sizeof(error->text) - used, ": %s", why);
  else if (peerClosed(c->socket, e))
    snprintf(error->text + used, sizeof(error->text) - used, ": the peer closed the connection.");
}

// The acknowledgement or refusal of a chunked-output session: one chunk on
// the tunnel's output socket.
int32_t writeAnswerRecord(LanxSession *s, LanxConnection *c, const char *record, int32_t n,
                          LanxError *error) {
  if (!(c->flags & LANX_CONN_CHUNKED)) return writeRecord(s, c, record, n, 1, error);
  char chunk[LANX_REFUSAL_LENGTH + 16];
  int32_t line = lanxHttpPutChunkSize(chunk, static_cast<uint32_t>(n), 0);
  memcpy(chunk + line, record, static_cast<size_t>(n));
  memcpy(chunk + line + n, "\r\n", 2);
  int32_t total = line + n + 2;
  return lanxHsWrite(s, c, c->outputSocket, chunk, total, 1, error) == total ? n : 0;
}

bool entryComplete(const LanxCompressFuncs &f, bool send) {
  return send ? (f.newCompressor && f.freeCompressor && f.compress)
              : (f.newDecompressor && f.freeDecompressor && f.decompress);
}

// The first offered type whose bit the peer set, 0 when none.
int chooseType(uint8_t bitmap) {
  if (bitmap & lanxGlobals.offerBitmap & 0x01) return 1;
  return 0;
}

// Sets up one direction's compression. false with the adapter's text.
bool startCompression(LanxConnection *c, bool send, int type, int32_t level, LanxError *error,
                      void *owner) {
  if (type <= 0 || type > 1) return true;
  const LanxCompressFuncs &f = lanxGlobals.compressors[type];
  if (!entryComplete(f, send)) return true;
  if (send) {
    c->compressor = f.newCompressor(level, error);
    if (!c->compressor) {
      error->owner = owner;
      error->code = 1;
      return false;
    }
    c->sendComp = &f;
    c->sendCompType = static_cast<uint16_t>(type);
  } else {
    c->decompressor = f.newDecompressor(error);
    if (!c->decompressor) {
      error->owner = owner;
      error->code = 1;
      return false;
    }
    c->recvComp = &f;
    c->recvCompType = static_cast<uint16_t>(type);
  }
  return true;
}

}  // namespace

// The read buffer: a second header on the decompression buffer when the
// session receives compressed, else on the input buffer.
bool lanxMakeReadBuffers(LanxConnection *c) {
  if (c->recvCompType) {
    c->decompBuffer = lanxTakeSimple(&c->spareDecomp, static_cast<uint64_t>(c->bufferSize));
    if (!c->decompBuffer) return false;
  }
  KytPoolBuffer *base = c->decompBuffer ? c->decompBuffer : c->inputBuffer;
  KytPoolBuffer *rb = &c->readHeader;
  memset(rb, 0, sizeof(*rb));
  rb->pool = base->pool;
  rb->block = base->block;
  rb->data = base->data;
  rb->capacity = base->capacity;
  c->readBuffer = rb;
  return true;
}

namespace {

int writeAnswer(LanxSession *s, LanxConnection *c, LanxInProgInfo *inProg, LanxError *error);

// Server: agree on the session's values from a complete request.
int negotiate(LanxSession *s, LanxConnection *c, const LanxRequest &req, LanxInProgInfo *inProg,
              LanxError *error) {
  LanxListener *l = c->listener;
  if (c->debugFlags & LANX_DEBUG_HANDSHAKE)
    lanxDump(c, 1, c->inputBuffer->data + c->readOffset, req.length);
  uint32_t version = req.version;
  bool offers = c->flags & LANX_CONN_OFFER_COMPRESSION;
  bool forces = c->flags & LANX_CONN_FORCE_COMPRESSION;
  int32_t level = l ? l->compressionLevel : -1;
  if (version == 19) {
    if (req.offerSize && offers && !startCompression(c, true, chooseType(req.offer), level, error, s))
      return kStepFailed;
  } else if ((req.offerSize && offers) || forces) {
    int type = req.offerSize ? chooseType(req.offer) : 1;
    if (!startCompression(c, true, type, level, error, s) ||
        !startCompression(c, false, type, level, error, s))
      return kStepFailed;
  }
  if (!lanxMakeReadBuffers(c)) {
    if (version == 19)
      LANX_ERR(error, nullptr, 3, 0, "<%s:%d> Could not allocate memory for session's input buffer");
    else
      LANX_ERR(error, s, 3, 0, "<%s:%d> Could not allocate buffer memory");
    return kStepFailed;
  }
  int32_t ping = req.pingTimeout;
  if (ping < c->minPingTimeout)
    ping = c->minPingTimeout;
  else if (ping > c->pingTimeout)
    ping = c->pingTimeout;
  c->pingTimeout = ping;
  c->sessionFlags |= req.sessionFlags;
  if (version == 21 ? c->protocolType != req.protocolType : c->protocolType != 0) s->refuse = 1;
  if (req.majorVersion < c->majorVersion ||
      (req.majorVersion == c->majorVersion && req.minorVersion < c->minorVersion)) {
    c->majorVersion = req.majorVersion;
    c->minorVersion = req.minorVersion;
  }
  s->pingTimeout = c->pingTimeout;
  s->sessionFlags = c->sessionFlags;
  s->majorVersion = c->majorVersion;
  s->minorVersion = c->minorVersion;
  s->protocolType = c->protocolType;
  if (s->connectionType == -1) s->connectionType = 0;
  c->connectionType = s->connectionType;
  // Both fit: a request is at most 127 bytes.
  s->clientHostname = s->clientTexts;
  memcpy(s->clientHostname, req.host, req.hostLength);
  s->clientHostname[req.hostLength] = 0;
  s->clientIP = s->clientHostname + req.hostLength + 1;
  memcpy(s->clientIP, req.address, req.addressLength);
  s->clientIP[req.addressLength] = 0;
  if (c->flags & LANX_CONN_CHUNKED) {
    // The chunk line and its CR LF go around every frame.
    c->version = &lanxGlobals.versions[version == 21 ? LANX_V21_CHUNKED : LANX_V20_CHUNKED];
    c->maxMsgSize -= 8;
  } else {
    c->version = &lanxGlobals.versions[version == 19 ? LANX_V19 : version == 20 ? LANX_V20 : LANX_V21];
  }
  // Bytes behind the request are dropped.
  c->inputBuffer->length = 0;
  c->readOffset = 0;
  int32_t guaranteed = l ? l->guaranteedOutputBuffers : 1;
  int32_t borrow = l ? l->maxOutputBuffers - guaranteed : 0;
  c->outputPool = lanxTakeOutputPool(c, guaranteed, c->bufferSize, l ? l->sharedPool : nullptr,
                                     borrow > 0 ? borrow : 0);
  if (!c->outputPool) {
    LANX_ERR(error, s, 3, 0, "<%s:%d> Could not allocate memory for session's output buffer");
    return kStepFailed;
  }
  LanxSockOptReq linger = {LANX_SOCKOPT_LINGER, 0};
  if (lanxSockOpts(c->socket, &linger) < 0) {
    int e = lanxLastError();
    LANX_ERR(error, s, 1, e, "<%s:%d> lanxSockOpts(%d,%d) failed (%d)", LANX_SOCKOPT_LINGER, 0, e);
    return kStepFailed;
  }
  c->state = LANX_HS_WRITE_ANSWER;
  return writeAnswer(s, c, inProg, error);
}

// State 1: read the connection request into the input buffer.
int readRequest(LanxSession *s, LanxConnection *c, LanxInProgInfo *inProg, LanxError *error) {
  if (c->tunnelKind == LANX_TUNNEL_HANDED) {
    LANX_ERR_APPEND(error, s, 1, 0,
                    " <%s:%d> Not a new connection request - keeping alive tunneling connection. ");
    return kStepFailed;
  }
  if (c->tunnelKind == LANX_TUNNEL_FIRST) return lanxTunnelWaitControl(s, c, error);
  KytPoolBuffer *in = c->inputBuffer;
  int32_t room = static_cast<int32_t>(in->capacity - in->length);
  if (room > 0) {
    if (!waitReadable(s, c)) {
      LANX_ERR(error, s, 2, ETIMEDOUT, "<%s:%d> Could not read IPC Mount Request (%d)", ETIMEDOUT);
      return kStepFailed;
    }
    int32_t n = readSome(s, c, in->data + in->length, room, error);
    if (shutDown(c)) return shutdownFailure(s, error);
    if (n < 0) {
      int e = lanxLastError();
      LANX_ERR(error, s, 2, e, "<%s:%d> Could not read IPC Mount Request (%d)", e);
      return kStepFailed;
    }
    in->length += static_cast<uint64_t>(n);
    room -= n;
  }
  return lanxServerProcessInput(s, c, inProg, error, room == 0, c->tunnelKind == LANX_TUNNEL_NONE);
}

int connectCheck(LanxSession *s, LanxConnection *c, LanxInProgInfo *inProg, const char *format,
                 LanxError *error) {
  if (blocking(c)) return 1;
  int32_t rc = lanxCheckConnected(c->socket);
  if (rc == 0) {
    inProg->flags |= LANX_INPROG_CONNECT_PENDING;
    return 0;
  }
  if (rc < 0) {
    int e = 0;
    socklen_t len = sizeof(e);
    getsockopt(c->socket, SOL_SOCKET, SO_ERROR, &e, &len);
    lanxSetError(error, s, 1, e, format, __FILE_NAME__, __LINE__, e);
    return -1;
  }
  return 1;
}

// State 2: the acknowledgement, or the refusal.
int writeAnswer(LanxSession *s, LanxConnection *c, LanxInProgInfo *inProg, LanxError *error) {
  int rc = connectCheck(s, c, inProg, "<%s:%d> lanxConnected() connect() failed(%d)", error);
  if (rc <= 0) return rc == 0 ? kInProgress : kStepFailed;
  char out[LANX_REFUSAL_LENGTH];
  if (s->refuse) {
    snprintf(error->text, sizeof(error->text), "%s", LANX_REFUSAL_TEXT);
    int32_t n = lanxBuildRefusal(out);
    if (c->debugFlags & LANX_DEBUG_HANDSHAKE) lanxDump(c, 0, out, n);
    writeAnswerRecord(s, c, out, n, error);
    if (shutDown(c)) return shutdownFailure(s, error);
    LANX_ERR(error, s, 1, 0, "<%s:%d> lanxRejectSession()");
    shutdown(c->pendingSocket >= 0 ? c->pendingSocket : c->socket, SHUT_WR);
    __atomic_fetch_or(&c->status, static_cast<uint8_t>(LANX_STATUS_SHUTDOWN), __ATOMIC_ACQ_REL);
    s->state = 0;
    return kStepFailed;
  }
  int32_t maxMsg = c->maxMsgSize;
  int32_t n = lanxBuildAck(out, c->version->sessionVersion, static_cast<uint32_t>(maxMsg),
                           static_cast<uint8_t>(c->sessionFlags), static_cast<uint8_t>(c->pingTimeout),
                           static_cast<uint8_t>(c->majorVersion), static_cast<uint8_t>(c->minorVersion),
                           c->sendCompType,
                           static_cast<int8_t>(c->listener ? c->listener->compressionLevel : -1));
  if (c->debugFlags & LANX_DEBUG_HANDSHAKE) lanxDump(c, 0, out, n);
  if (writeAnswerRecord(s, c, out, n, error) != n) {
    if (shutDown(c)) return shutdownFailure(s, error);
    LANX_ERR_APPEND(error, s, 1, lanxLastError(), "<%s:%d> lanxWrite() could not write connack (%d)",
                    lanxLastError());
    return kStepFailed;
  }
  s->state = 2;
  c->state = LANX_HS_ACTIVE;
  return kActive;
}

// State 4: the client's request.
int writeRequest(LanxSession *s, LanxConnection *c, LanxInProgInfo *inProg, LanxError *error) {
  int rc = connectCheck(s, c, inProg, "<%s:%d> lanxConnected() client connect() failed(%d)", error);
  if (rc <= 0) return rc == 0 ? kInProgress : kStepFailed;
  uint32_t version = c->version->connectionVersion;
  if (version < 19 || version > 21) {
    LANX_ERR(error, s, 1, 0, "<%s:%d> Illegal connection version (%d)", static_cast<int>(version));
    return kStepFailed;
  }
  char host[257];
  char address[64];
  lanxClientIdentity(c->socket, host, sizeof(host), address, sizeof(address));
  // A tunnelled client's socket is its wake-up pipe: the tunnel knows the
  // address.
  if (c->tfuncs == &lanxGlobals.transports[2]) lanxWinInetAddressText(c->transport, address, sizeof(address));
  char request[LANX_REQUEST_MAX + 1];
  int32_t n = lanxBuildRequest(request, version, c->recvCompType != 0, lanxGlobals.offerBitmap,
                               static_cast<uint8_t>(c->pingTimeout), static_cast<uint8_t>(c->sessionFlags),
                               static_cast<uint8_t>(c->protocolType), static_cast<uint8_t>(c->majorVersion),
                               static_cast<uint8_t>(c->minorVersion), host, address);
  // With HTTP tunnelling on the socket the request is the body of a POST.
  char post[kPostRoom + LANX_REQUEST_MAX + 1];
  const char *out = request;
  if (c->flags & LANX_CONN_HTTP) {
    int32_t p = lanxHttpBuildPostHeader(post, kPostRoom, static_cast<uint32_t>(n), c->objectName,
                                        c->tunnelIds[0], c->tunnelIds[1]);
    if (p == 0) {
      // An object name longer than the room for the header.
      LANX_ERR(error, s, 2, EMSGSIZE, "<%s:%d> lanxWrite() failed to write version number (%d)", EMSGSIZE);
      return kStepFailed;
    }
    memcpy(post + p, request, static_cast<size_t>(n));
    out = post;
    n += p;
  }
  if (c->debugFlags & LANX_DEBUG_HANDSHAKE) lanxDump(c, 0, out, n);
  char why[LANX_ERROR_TEXT_SIZE];
  if (!writeWhole(s, c, out, n, error, why)) {
    int e = lanxLastError();
    if (shutDown(c)) return shutdownFailure(s, error);
    LANX_ERR(error, s, 2, e, "<%s:%d> lanxWrite() failed to write version number (%d)", e);
    sayWhatTheWriteMet(c, e, why, error);
    return kStepFailed;
  }
  c->state = (c->flags & LANX_CONN_HTTP) ? LANX_HS_HTTP_ACK : LANX_HS_READ_ACK;
  c->hsLength = 0;
  c->hsDeadlineMs = 0;
  return kInProgress;
}

// A read failure while waiting for the answer: connect again one version
// lower. 1, or -1 when not allowed or the new connect failed.
int fallBack(LanxSession *s, LanxConnection *c, LanxInProgInfo *inProg, LanxError *error) {
  uint32_t version = c->version->connectionVersion;
  bool allowed = (version == 21 && c->protocolType == 0) || (version == 20 && c->connectionType == 0);
  if (!allowed) return 0;
  c->version = &lanxGlobals.versions[version == 21 ? LANX_V20 : LANX_V19];
  bool viaProxy = c->proxyHost != nullptr;
  int32_t port = 0;
  void *userData = nullptr;
  lanxLeave(s->lock);
  const char *extra = c->connectionType != 0 ? c->objectName : c->extraArg;
  int sock = viaProxy ? c->tfuncs->connect(&port, c->proxyHost, c->proxyPort, c->interfaceName,
                                           extra, c->connectFlags, &userData, error)
                      : c->tfuncs->connect(&port, c->hostName, c->serviceName, c->interfaceName,
                                           extra, c->connectFlags, &userData, error);
  lanxEnter(s->lock);
  if (sock < 0) {
    error->code = 1;
    return -1;
  }
  if (shutDown(c)) {
    close(sock);
    return shutdownFailure(s, error);
  }
  if (c->transport != LANX_NO_TRANSPORT) {
    if (c->tfuncs == &lanxGlobals.transports[2]) lanxConnectWaitTunnel(nullptr);  // no wake reaches it now
    c->tfuncs->close(c->transport);
  }
  c->transport = LANX_NO_TRANSPORT;
  inProg->flags = LANX_INPROG_SOCKET_CHANGED | LANX_INPROG_CONNECT_PENDING;
  inProg->oldSocket = c->socket;
  inProg->session = s;
  s->oldSocketId = c->socket;
  c->socket = sock;
  s->socketId = sock;
  c->hsLength = 0;
  c->hsDeadlineMs = 0;
  if (viaProxy) {
    c->state = LANX_HS_PROXY_CONNECT;
    return 1;
  }
  c->state = LANX_HS_WRITE_REQUEST;
  int32_t ready = 0;
  c->transport = c->tfuncs->connected(sock, &ready, userData, error);
  if (c->transport == LANX_NO_TRANSPORT) {
    if (c->connectionType == 0) close(sock);  // a tunnel frees its own pipe
    c->socket = -1;
    return -1;
  }
  if (c->connectionType != 0 && !ready) c->state = LANX_HS_CLIENT_TRANSPORT;
  if (c->tfuncs == &lanxGlobals.transports[2]) lanxConnectWaitTunnel(reinterpret_cast<void *>(c->transport));
  return 1;
}

// Takes the values of a complete acknowledgement and sizes the buffers.
int takeAck(LanxSession *s, LanxConnection *c, const LanxAck &ack, LanxError *error) {
  int type = ack.compressionType;
  if (type > 1) {
    LANX_ERR(error, s, 1, 0, "<%s:%d> Server wants to do unknown compression type %d", type);
    return kStepFailed;
  }
  c->recvCompType = 0;
  if (ack.sessionVersion == 5) {
    if (type == 1 && !entryComplete(lanxGlobals.compressors[1], false)) {
      LANX_ERR(error, s, 1, 0, "<%s:%d> Server wants to do unconfigured compression type %d", type);
      return kStepFailed;
    }
    if (!startCompression(c, false, type, 0, error, s)) return kStepFailed;
    c->version = &lanxGlobals.versions[LANX_V19];
  } else {
    if ((ack.flags & 0x80) && type == 0) type = 1;
    if (type == 1 && (!entryComplete(lanxGlobals.compressors[1], false) ||
                      !entryComplete(lanxGlobals.compressors[1], true))) {
      LANX_ERR(error, s, 1, 0, "<%s:%d> Server wants to do unconfigured compression type %d", type);
      return kStepFailed;
    }
    c->compressionLevel = ack.compressionLevel;
    if (!startCompression(c, false, type, 0, error, s) ||
        !startCompression(c, true, type, ack.compressionLevel, error, s))
      return kStepFailed;
    c->version = &lanxGlobals.versions[LANX_V20];
  }
  c->maxMsgSize = ack.maxMsgSize;
  c->bufferSize = c->maxMsgSize + c->version->headerLength;
  c->pingTimeout = ack.pingTimeout;
  c->sessionFlags = ack.sessionFlags;
  c->majorVersion = ack.majorVersion;
  c->minorVersion = ack.minorVersion;
  s->pingTimeout = c->pingTimeout;
  s->sessionFlags = c->sessionFlags;
  s->protocolType = c->protocolType;
  s->majorVersion = c->majorVersion;
  s->minorVersion = c->minorVersion;
  c->inputBuffer = lanxTakeSimple(&c->spareInput, static_cast<uint64_t>(c->numInputBuffers) * c->bufferSize);
  if (!c->inputBuffer || !lanxMakeReadBuffers(c)) {
    LANX_ERR(error, s, 3, 0, "<%s:%d> Could not allocate buffer memory");
    return kStepFailed;
  }
  // A read takes all but one frame of the buffer, as on the accepting side
  // (never less than half of it): a message of as many frames as the buffer
  // holds less one comes in with one read.
  {
    const int32_t capacity = static_cast<int32_t>(c->inputBuffer->capacity);
    c->readSize = capacity - c->bufferSize > capacity / 2 ? capacity - c->bufferSize : capacity / 2;
  }
  auto *pool = reinterpret_cast<KytDfltcPool *>(c->outputPool);
  if (pool->parent && !pool->parent->configured &&
      pool->parent->configure(pool->parent, c->bufferSize) < 0) {
    LANX_ERR(error, s, 3, 0, "<%s:%d> Could not initialize shared buffer pool");
    return kStepFailed;
  }
  if (c->outputPool->configured && c->outputPool->blockSize != c->bufferSize) {
    // A pool kept from an earlier session with other blocks: a new one.
    KytBufferPool *old = c->outputPool;
    c->outputPool = kytDfltcAllocConfiguredPool(old->maxBlocks, old->maxBlocks, 10, c->bufferSize,
                                                pool->parent, pool->maxParentBlocks, &c->poolLock);
    old->dropRef(old);
    if (!c->outputPool) {
      LANX_ERR(error, s, 3, 0, "<%s:%d> Could not allocate buffer memory");
      return kStepFailed;
    }
  } else if (!c->outputPool->configured && kytDfltcConfigureUnchecked(c->outputPool, c->bufferSize) < 0) {
    LANX_ERR(error, s, 3, 0, "<%s:%d> Could not allocate buffer memory");
    return kStepFailed;
  }
  lanxSetDefaultStrategy(c);
  c->state = LANX_HS_ACTIVE;
  s->state = 2;
  s->connectionType = c->connectionType;
  return kActive;
}

// State 6: the acknowledgement, read no further than its own length so that
// data right behind it stays in the socket for the reader.
int readAck(LanxSession *s, LanxConnection *c, LanxInProgInfo *inProg, LanxError *error) {
  for (;;) {
    int32_t need = c->hsLength < 2 ? 2 : lanxAckLength(c->hs);
    if (c->hsLength >= 2 && (need < 10 || need > LANX_HANDSHAKE_BUFFER)) {
      LanxAck ack;
      lanxParseAck(c->hs, need < 10 ? need : 0, 0, &ack, error, s);
      return kStepFailed;
    }
    if (c->hsLength >= need) break;
    if (!waitReadable(s, c)) {
      LANX_ERR(error, s, 2, ETIMEDOUT, "<%s:%d> Could not read IPC Mount Ack (%d)", ETIMEDOUT);
      return kStepFailed;
    }
    error->text[0] = 0;  // a failed read says what it saw here
    int32_t n = readSome(s, c, c->hs + c->hsLength, need - c->hsLength, error);
    if (shutDown(c)) return shutdownFailure(s, error);
    if (n < 0) {
      int e = lanxLastError();
      int rc = fallBack(s, c, inProg, error);
      if (rc != 0) return rc;
      // What the read saw (the peer closed the connection, a tunnel's
      // streaming connection ended) follows the step's own text.
      char cause[LANX_ERROR_TEXT_SIZE];
      snprintf(cause, sizeof(cause), "%s", error->text);
      if (cause[0])
        LANX_ERR(error, s, 2, e, "<%s:%d> Could not read IPC Mount Ack (%d): %s", e, cause);
      else
        LANX_ERR(error, s, 2, e, "<%s:%d> Could not read IPC Mount Ack (%d)", e);
      return kStepFailed;
    }
    if (n == 0) return kInProgress;
    c->hsLength += n;
  }
  int32_t length = lanxAckLength(c->hs);
  if (c->debugFlags & LANX_DEBUG_HANDSHAKE) lanxDump(c, 1, c->hs, length);
  LanxAck ack;
  int rc = lanxParseAck(c->hs, length, 0, &ack, error, s);
  c->hsLength = 0;
  c->hsDeadlineMs = 0;
  if (rc == 2) return 2;
  if (rc < 0) return kStepFailed;
  return takeAck(s, c, ack, error);
}

// State 13: the CONNECT request to the proxy.
int writeProxyConnect(LanxSession *s, LanxConnection *c, LanxInProgInfo *inProg, LanxError *error) {
  int rc = connectCheck(s, c, inProg, "<%s:%d> lanxConnected() client connect() failed(%d)", error);
  if (rc <= 0) return rc == 0 ? kInProgress : kStepFailed;
  char out[1200];
  int n = snprintf(out, sizeof(out),
                   "CONNECT %s:%s HTTP/1.0\r\nUser-agent: Mozilla/4.0\r\nPragma: no-cache\r\n"
                   "Proxy-Connection: Keep-Alive\r\n\r\n",
                   c->hostName, c->serviceName);
  if (n < 0 || n >= static_cast<int>(sizeof(out))) n = static_cast<int>(sizeof(out)) - 1;
  if (c->debugFlags & LANX_DEBUG_HANDSHAKE) lanxDump(c, 0, out, n);
  if (c->transport == LANX_NO_TRANSPORT) c->transport = static_cast<LanxTransportObj>(c->socket);
  char why[LANX_ERROR_TEXT_SIZE];
  if (!writeWhole(s, c, out, n, error, why)) {
    int e = lanxLastError();
    if (shutDown(c)) return shutdownFailure(s, error);
    LANX_ERR(error, s, 2, e, "<%s:%d> lanxWrite() failed to write proxy connection request (%d)", e);
    sayWhatTheWriteMet(c, e, why, error);
    return kStepFailed;
  }
  c->state = LANX_HS_PROXY_REPLY;
  c->hsLength = 0;
  c->hsDeadlineMs = 0;
  return kInProgress;
}

// State 14: the proxy's answer, one complete header and nothing behind it.
int readProxyReply(LanxSession *s, LanxConnection *c, LanxInProgInfo *inProg, LanxError *error) {
  const int32_t limit = LANX_HANDSHAKE_BUFFER - 1;
  for (;;) {
    if (c->hsLength > 0 && lanxHttpFindHeaderEnd(c->hs, c->hsLength, 0) > 0) {
      // A CR read last may be the first half of a CR LF: take the LF too.
      char next;
      if (c->hs[c->hsLength - 1] != '\r' ||
          recv(c->socket, &next, 1, MSG_PEEK | MSG_DONTWAIT) != 1 || next != '\n')
        break;
    }
    if (c->hsLength >= limit) break;
    if (!waitReadable(s, c)) {
      LANX_ERR(error, s, 2, ETIMEDOUT, "<%s:%d> Could not read Proxy HTTP Ack (%d)", ETIMEDOUT);
      return kStepFailed;
    }
    // Byte by byte up to the empty line: the proxy relays the server's
    // stream right behind its answer.
    int32_t n = readSome(s, c, c->hs + c->hsLength, 1, error);
    if (shutDown(c)) return shutdownFailure(s, error);
    if (n < 0) {
      int e = lanxLastError();
      LANX_ERR(error, s, 2, e, "<%s:%d> Could not read Proxy HTTP Ack (%d)", e);
      return kStepFailed;
    }
    if (n == 0) return kInProgress;
    c->hsLength += n;
  }
  if (c->debugFlags & LANX_DEBUG_HANDSHAKE) lanxDump(c, 1, c->hs, c->hsLength);
  int32_t end = lanxHttpCheckOkResponse(c->hs, c->hsLength);
  if (end == 0 || end != c->hsLength) {
    LANX_ERR(error, s, 2, 0, "<%s:%d> Could not read Proxy HTTP Ack received (%d)", 0);
    return kStepFailed;
  }
  c->hsLength = 0;
  c->hsDeadlineMs = 0;
  int32_t ready = 0;
  // A tunnelled connection type goes on over entry 1, which this library
  // leaves empty: the session fails instead of calling it.
  if (c->connectionType != 0) {
    c->tfuncs = &lanxGlobals.transports[1];
    c->transport = LANX_NO_TRANSPORT;
  }
  if (c->tfuncs->connected) c->transport = c->tfuncs->connected(c->socket, &ready, c->connectUserData, error);
  if (c->transport == LANX_NO_TRANSPORT) {
    int e = lanxLastError();
    close(c->socket);
    c->socket = -1;
    LANX_ERR(error, s, 2, e, "<%s:%d> Could not create transport functions (%d)", e);
    return kStepFailed;
  }
  c->state = LANX_HS_WRITE_REQUEST;
  return writeRequest(s, c, inProg, error);
}

int transportStep(LanxSession *s, LanxConnection *c, LanxInProgInfo *inProg, LanxError *error) {
  int32_t rc = c->tfuncs->initStep(c->transport, error);
  if (rc < 0) {
    int e = lanxLastError();
    error->owner = s;
    error->code = 2;
    error->sysError = e;
    return kStepFailed;
  }
  if (c->state == LANX_HS_ACCEPT_TRANSPORT) {
    c->state = (c->flags & LANX_CONN_HTTP) ? LANX_HS_HTTP_HEADER : LANX_HS_READ_REQUEST;
    return kInProgress;
  }
  if (rc == 0) {
    // A blocking client waits for the tunnel's wake-up, within the limit of
    // one handshake record.
    if (blocking(c) && !waitReadable(s, c)) {
      LANX_ERR(error, s, 2, ETIMEDOUT, "<%s:%d> Could not read IPC Mount Ack (%d)", ETIMEDOUT);
      return kStepFailed;
    }
    return kInProgress;
  }
  c->hsDeadlineMs = 0;
  c->state = LANX_HS_WRITE_REQUEST;
  return writeRequest(s, c, inProg, error);
}

int runStep(LanxSession *s, LanxConnection *c, LanxInProgInfo *inProg, LanxError *error) {
  switch (c->state) {
    case LANX_HS_READ_REQUEST:
      return readRequest(s, c, inProg, error);
    case LANX_HS_WRITE_ANSWER:
      return writeAnswer(s, c, inProg, error);
    case LANX_HS_ACTIVE:
      return kActive;
    case LANX_HS_WRITE_REQUEST:
      return writeRequest(s, c, inProg, error);
    case LANX_HS_READ_ACK:
      return readAck(s, c, inProg, error);
    case LANX_HS_ACCEPT_TRANSPORT:
    case LANX_HS_CLIENT_TRANSPORT:
      return transportStep(s, c, inProg, error);
    case LANX_HS_PROXY_CONNECT:
      return writeProxyConnect(s, c, inProg, error);
    case LANX_HS_PROXY_REPLY:
      return readProxyReply(s, c, inProg, error);
    case LANX_HS_HTTP_HEADER:
      return lanxHttpReadHeader(s, c, inProg, error);
    case LANX_HS_HTTP_SESSION_ID:
      return lanxHttpReadSessionId(s, c, inProg, error);
    case LANX_HS_HTTP_CONNECT:
      return lanxFinishHttpConnect(s, c, inProg, error);
    case LANX_HS_HTTP_ACK:
      return lanxWaitHttpAck(s, c, inProg, error);
    default:
      LANX_ERR(error, s, 1, 0, "<%s:%d> Unknown connection type <%d>", c->state);
      return kStepFailed;
  }
}

}  // namespace

int32_t lanxHsRead(LanxSession *s, LanxConnection *c, char *into, int32_t size, LanxError *error) {
  if (!waitReadable(s, c)) {
    errno = ETIMEDOUT;
    return -1;
  }
  return readSome(s, c, into, size, error);
}

int32_t lanxHsWrite(LanxSession *s, LanxConnection *c, LanxTransportObj to, const char *bytes,
                    int32_t length, int attempts, LanxError *error) {
  int32_t done = 0;
  for (int i = 0; i < attempts && done < length; ++i) {
    lanxLeave(s->lock);
    int32_t n = c->tfuncs->write(to, bytes + done, length - done,
                                 (blocking(c) ? LANX_IO_WAIT : 0) | LANX_IO_ALL, error);
    lanxEnter(s->lock);
    if (n < 0) break;
    done += n;
  }
  return done;
}

int lanxHsShutdownFailure(LanxSession *s, LanxError *error) { return shutdownFailure(s, error); }

int lanxReadAckStep(LanxSession *s, LanxConnection *c, LanxInProgInfo *inProg, LanxError *error) {
  return readAck(s, c, inProg, error);
}

int lanxServerProcessInput(LanxSession *s, LanxConnection *c, LanxInProgInfo *inProg,
                           LanxError *error, int full, int tunnel) {
  KytPoolBuffer *in = c->inputBuffer;
  int32_t n = static_cast<int32_t>(in->length) - c->readOffset;
  LanxRequest req;
  int rc = lanxParseRequest(in->data + c->readOffset, n, full, &req, error, s);
  if (rc == 0) return kInProgress;
  if (rc < 0) return kStepFailed;
  if (rc == 2) {
    if (tunnel) return lanxTunnelMessage(s, c, inProg, error);
    LANX_ERR(error, s, 1, 0, "<%s:%d> Unknown connection type <%d>",
             static_cast<int>(lanxGet32(in->data + c->readOffset + 3)));
    return kStepFailed;
  }
  c->hsDeadlineMs = 0;
  return negotiate(s, c, req, inProg, error);
}

extern "C" int32_t lanxSessionInit(LanxSession *session, LanxInProgInfo *inProg, LanxError *error) {
  if (!session) {
    LANX_NULL_ARG(error, "lanxSessionInit", "socket");
    return -1;
  }
  LanxInProgInfo local;
  if (!inProg) inProg = &local;
  inProg->flags = 0;
  inProg->oldSocket = -1;
  inProg->session = session;
  lanxEnter(session->lock);
  LanxConnection *c = session->connection;
  if (!c || shutDown(c)) {
    LANX_ERR(error, session, 1, 0, "<%s:%d> lanxSessionInit failed session shutdown.");
    lanxLeave(session->lock);
    return -1;
  }
  if (c->state == LANX_HS_ACTIVE) {
    lanxLeave(session->lock);
    return 3;
  }
  if (__atomic_load_n(&c->status, __ATOMIC_ACQUIRE) & LANX_STATUS_BUSY) {
    lanxLeave(session->lock);
    return 1;
  }
  __atomic_fetch_or(&c->status, static_cast<uint8_t>(LANX_STATUS_BUSY), __ATOMIC_ACQ_REL);
  int rc;
  do {
    const bool wasFirst = c->tunnelKind == LANX_TUNNEL_FIRST;
    rc = runStep(session, c, inProg, error);
    // A tunnel's first channel hands back before it waits for its control
    // channel, even when blocking: its caller may know that nothing can
    // bring that channel (a server with no other accept) and refuse at once.
    if (rc == kInProgress && !wasFirst && c->tunnelKind == LANX_TUNNEL_FIRST) break;
  } while (rc == kInProgress && blocking(c));
  if (rc >= 0) __atomic_fetch_and(&c->status, static_cast<uint8_t>(~LANX_STATUS_BUSY), __ATOMIC_ACQ_REL);
  if (rc == kActive && c->callbacks) lanxDispatchEvent(c, LANX_EVENT_ACTIVE, error);
  lanxLeave(session->lock);
  return rc;
}
