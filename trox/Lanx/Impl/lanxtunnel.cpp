// Server side of the HTTP tunnels. The chunked tunnel: the tunnel messages
// that open a session's streaming channel, join its control channel and
// replace either, the output sockets a session writes its chunked stream to,
// and the switch to a replacement control channel. The HTTP/1.0 tunnel: the
// request header (POST, or GET with the tunnel block URL-encoded in its
// path), the tunnel block and the two answers.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <initializer_list>

#include "Lanx/Impl/lanxhttp.h"
#include "Lanx/Impl/lanxsrvr_int.h"
#include "Lanx/Impl/lanxwire_int.h"

namespace {

constexpr int kStepFailed = -1;
constexpr int kInProgress = 1;
constexpr int kNewHttpSession = 4;
constexpr int kJoinedHttpSession = 5;

bool blocking(const LanxConnection *c) { return c->flags & LANX_CONN_BLOCKING; }
bool shutDown(const LanxConnection *c) { return lanxShutDown(c); }

bool usedBy(const LanxConnection *c, int fd) {
  return fd == c->socket || fd == c->pendingSocket || fd == c->outputSocket ||
         fd == c->replacementSocket || fd == c->retiredSocket;
}

// Closes a socket no field of the connection holds any more.
void closeUnused(const LanxConnection *c, int fd) {
  if (fd >= 0 && !usedBy(c, fd)) close(fd);
}

// A whole record on a socket of the tunnel, waiting while it would block.
bool writeAll(LanxConnection *c, int fd, const void *bytes, int32_t length) {
  LanxError ignored;
  return c->tfuncs->write(static_cast<LanxTransportObj>(fd), static_cast<const char *>(bytes), length,
                          LANX_IO_WAIT | LANX_IO_ALL, &ignored) == length;
}

// The one-byte chunk that acknowledges a replacement channel.
bool writeByteChunk(LanxConnection *c, int fd, uint8_t value) {
  uint8_t chunk[LANX_HTTP_REPLACE_ACK_LENGTH];
  lanxHttpPutReplaceAck(chunk);
  chunk[3] = value;
  return writeAll(c, fd, chunk, sizeof chunk);
}

bool sameTunnel(const LanxConnection *t, const LanxTunnelMsg &m) {
  return !shutDown(t) && (t->tunnelKind == LANX_TUNNEL_FIRST || t->tunnelKind == LANX_TUNNEL_COMPLETE) &&
         static_cast<uint32_t>(t->sessionId) == m.connectionId && t->tunnelClientId16 == m.clientId16 &&
         t->tunnelClientId32 == m.clientId32;
}

// Under the global lock: the live tunnel the message names, or none.
LanxConnection *findTunnel(const LanxConnection *self, const LanxTunnelMsg &m) {
  const kyt_dlink *end = reinterpret_cast<const kyt_dlink *>(&lanxGlobals.activeConnections);
  for (kyt_dlink *k = lanxGlobals.activeConnections.next; k != end; k = k->next) {
    auto *t = reinterpret_cast<LanxConnection *>(reinterpret_cast<char *>(k) - offsetof(LanxConnection, link));
    if (t != self && sameTunnel(t, m)) return t;
  }
  return nullptr;
}

// The tunnel the message names, entered under its own lock (the global lock
// is never held while waiting for it), or none.
LanxConnection *enterTunnel(const LanxConnection *self, const LanxTunnelMsg &m) {
  lanxGlobalEnter();
  LanxConnection *t = findTunnel(self, m);
  kyt_lock *lock = t ? t->lock : nullptr;
  lanxGlobalLeave();
  if (!t) return nullptr;
  lanxEnter(lock);
  lanxGlobalEnter();
  bool still = findTunnel(self, m) == t && t->lock == lock;
  lanxGlobalLeave();
  if (still) return t;
  lanxLeave(lock);
  return nullptr;
}

bool inputFull(const LanxConnection *c) { return c->inputBuffer->length >= c->inputBuffer->capacity; }

int fail(LanxSession *s, LanxError *error, const char *format, int value) {
  lanxSetError(error, s, 1, 0, format, __FILE_NAME__, __LINE__, value);
  return kStepFailed;
}

// A connection whose socket now belongs to the tunnel T: it fails its step
// and only forgets its sockets when the caller drops it.
int handedOver(LanxSession *s, LanxConnection *c, LanxConnection *t, const LanxTunnelMsg &m,
               LanxError *error) {
  c->tunnelKind = LANX_TUNNEL_HANDED;
  lanxLeave(t->lock);
  return fail(s, error, "<%s:%d> Not a new connection request - keeping alive tunneling connection <%d>",
              static_cast<int>(m.connectionId));
}

// T's pending input socket becomes this connection's socket; one kept from
// an earlier replacement that never took over is closed.
void setPendingInput(LanxConnection *t, int fd) {
  int old = t->pendingSocket;
  t->pendingSocket = fd;
  closeUnused(t, old);
}

void setReplacementOutput(LanxConnection *t, int fd) {
  int old = t->replacementSocket;
  t->replacementSocket = fd;
  closeUnused(t, old);
}

// A new session: the first streaming channel (kind 1, waiting for its
// control channel), or with 0x80 a session complete on this one socket.
int openTunnel(LanxSession *s, LanxConnection *c, LanxInProgInfo *inProg, const LanxTunnelMsg &m,
               LanxError *error) {
  if (m.opcode != LANX_TUNNEL_BIT_COMPLETE && (m.opcode & LANX_TUNNEL_BIT_INPUT))
    return fail(s, error, "<%s:%d> Invalid connection request <%d>", m.opcode);
  c->tunnelClientId16 = m.clientId16;
  c->tunnelClientId32 = m.clientId32;
  if (m.opcode == LANX_TUNNEL_BIT_COMPLETE) {
    c->tunnelKind = LANX_TUNNEL_COMPLETE;
    c->outputSocket = c->socket;
  } else {
    c->tunnelKind = LANX_TUNNEL_FIRST;
    if (m.opcode & LANX_TUNNEL_BIT_OUTPUT) {
      if (!kyt_create_pipe(&c->pipe))
        return fail(s, error, "<%s:%d> Unable to create internal pipe on connection request <%d>",
                    static_cast<int>(m.connectionId));
      // The caller waits on the pipe until the control channel arrives, or
      // its own socket closes, within the handshake limit.
      if (c->hsDeadlineMs == 0) c->hsDeadlineMs = lanxNowMs() + lanxHandshakeLimitMs();
      lanxGlobalEnter();
      c->waitingControl = 1;
      c->waitingSocket = c->socket;
      c->waitingUntilMs = c->hsDeadlineMs;
      ++lanxGlobals.waitingControls;
      lanxGlobalLeave();
      inProg->flags |= LANX_INPROG_SOCKET_CHANGED;
      inProg->oldSocket = c->socket;
      inProg->session = s;
      c->outputSocket = c->socket;
      s->oldSocketId = s->socketId;
      s->socketId = kyt_pipe_read_fd(&c->pipe);
    }
  }
  const bool isChunked = c->flags & LANX_CONN_CHUNKED;
  uint8_t answer[LANX_HTTP_CHUNKED_HEADER_LENGTH + 12];
  int32_t n = 0;
  if (isChunked) {
    memcpy(answer, lanxHttpChunkedHeader, LANX_HTTP_CHUNKED_HEADER_LENGTH);
    n = LANX_HTTP_CHUNKED_HEADER_LENGTH;
  }
  n += lanxHttpPutConnMsg(answer + n, static_cast<uint32_t>(c->sessionId), isChunked);
  if (c->debugFlags & LANX_DEBUG_HANDSHAKE) lanxDump(c, 0, reinterpret_cast<char *>(answer), n);
  int fd = isChunked && c->outputSocket >= 0 ? c->outputSocket : c->socket;
  if (lanxHsWrite(s, c, static_cast<LanxTransportObj>(fd), reinterpret_cast<char *>(answer), n, 1, error) != n) {
    if (shutDown(c)) return lanxHsShutdownFailure(s, error);
    int e = lanxLastError();
    LANX_ERR(error, s, 2, e, "<%s:%d> lanxWrite() could not write connack (%d)", e);
    return kStepFailed;
  }
  return kInProgress;
}

// The control channel of a first streaming channel: this connection becomes
// the session, with T's output socket and T's session id; T is woken to fail
// and be dropped. The connection request behind the message is negotiated.
int joinTunnel(LanxSession *s, LanxConnection *c, LanxConnection *t, LanxInProgInfo *inProg, LanxError *error) {
  c->outputSocket = t->outputSocket;
  c->tunnelClientId16 = t->tunnelClientId16;
  c->tunnelClientId32 = t->tunnelClientId32;
  t->outputSocket = -1;
  lanxGlobalEnter();
  int32_t id = t->sessionId;
  t->sessionId = c->sessionId;
  c->sessionId = id;
  lanxTunnelStopWaitingLocked(t);
  lanxGlobalLeave();
  t->tunnelKind = LANX_TUNNEL_HANDED;
  kyt_pipe_write(&t->pipe, "1", 1);
  lanxLeave(t->lock);
  c->tunnelKind = LANX_TUNNEL_COMPLETE;
  if (static_cast<int32_t>(c->inputBuffer->length) == c->readOffset) return kInProgress;
  return lanxServerProcessInput(s, c, inProg, error, inputFull(c), 0);
}

int tunnelForSession(LanxSession *s, LanxConnection *c, LanxInProgInfo *inProg, const LanxTunnelMsg &m,
                     LanxError *error) {
  const int id = static_cast<int>(m.connectionId);
  const uint8_t op = m.opcode;
  LanxConnection *t = enterTunnel(c, m);
  if (op & LANX_TUNNEL_BIT_INPUT) {
    if (!t) return fail(s, error, "<%s:%d> Unable to complete tunneling connection successfully <%d>", id);
    if (t->tunnelKind == LANX_TUNNEL_FIRST) return joinTunnel(s, c, t, inProg, error);
    if (t->tunnelKind == LANX_TUNNEL_COMPLETE && (op & LANX_TUNNEL_BIT_REPLACE)) {
      // A replacement control channel: read from once the current one ends.
      setPendingInput(t, c->socket);
      if (t->replacementSocket >= 0) {
        writeByteChunk(t, t->replacementSocket, 0x03);
        t->flags |= LANX_CONN_END_CHUNKED;
      }
      return handedOver(s, c, t, m, error);
    }
    lanxLeave(t->lock);
    return fail(s, error, "<%s:%d> Invalid tunneling reconnection request on control channel <%d>", id);
  }
  if (op & LANX_TUNNEL_BIT_DIRECT_OUTPUT) {
    if (!t) return fail(s, error, "<%s:%d> Unable to complete tunneling connection successfully <%d>", id);
    if (t->tunnelKind != LANX_TUNNEL_COMPLETE) {
      lanxLeave(t->lock);
      LANX_ERR(error, s, 1, 0, "<%s:%d> Invalid mount request <%d>, version 0x%x", id, op);
      return kStepFailed;
    }
    setReplacementOutput(t, c->socket);
    setPendingInput(t, c->socket);
    writeByteChunk(t, c->socket, 0x03);
    t->flags |= LANX_CONN_END_CHUNKED;
    return handedOver(s, c, t, m, error);
  }
  if (!t) return fail(s, error, "<%s:%d> Unable to complete tunneling reconnection successfully <%d>", id);
  if (t->tunnelKind == LANX_TUNNEL_COMPLETE && (op & LANX_TUNNEL_BIT_REPLACE)) {
    if (!(op & (LANX_TUNNEL_BIT_PENDING_INPUT | LANX_TUNNEL_BIT_OUTPUT))) {
      lanxLeave(t->lock);
      return fail(s, error, "<%s:%d> Invalid tunneling reconnection request <%d>", id);
    }
    if (c->flags & LANX_CONN_CHUNKED) {
      // A replacement streaming channel: its response header and the 0x01
      // chunk go out before it carries anything else.
      writeAll(c, c->socket, lanxHttpChunkedHeader, LANX_HTTP_CHUNKED_HEADER_LENGTH);
      writeByteChunk(c, c->socket, 0x01);
    }
    if (op & LANX_TUNNEL_BIT_PENDING_INPUT) setPendingInput(t, c->socket);
    if (op & LANX_TUNNEL_BIT_OUTPUT) setReplacementOutput(t, c->socket);
    return handedOver(s, c, t, m, error);
  }
  lanxLeave(t->lock);
  return fail(s, error, "<%s:%d> Invalid tunneling reconnection request on streaming channel <%d>", id);
}

}  // namespace

int lanxTunnelMessage(LanxSession *s, LanxConnection *c, LanxInProgInfo *inProg, LanxError *error) {
  KytPoolBuffer *in = c->inputBuffer;
  const char *data = in->data;
  const int32_t length = static_cast<int32_t>(in->length);
  int32_t start = c->readOffset;
  if (length - start >= 4 && memcmp(data + start, "POST", 4) == 0) {
    int32_t end = lanxHttpFindRequestEnd(data + start, length - start, 0);
    if (end == 0) {
      if (inputFull(c)) return fail(s, error, "<%s:%d> Invalid mount request <%d>", length - start);
      return kInProgress;
    }
    // The header is taken; the message may follow in a later read.
    start += end;
    c->readOffset = start;
    if (start == length) return kInProgress;
  }
  LanxTunnelMsg m;
  int32_t rc = lanxHttpParseTunnelMsg(reinterpret_cast<const uint8_t *>(data + start), length - start, &m);
  if (rc < 0) {
    if (start == 0)
      return fail(s, error, "<%s:%d> Unknown connection type <%d>", static_cast<int>(lanxGet32(data + 3)));
    return fail(s, error, "<%s:%d> Invalid mount request <%d>", static_cast<int>(lanxGet16(data + start)));
  }
  if (rc == 0) {
    if (inputFull(c)) return fail(s, error, "<%s:%d> Invalid mount request <%d>", length - start);
    return kInProgress;
  }
  if (c->debugFlags & LANX_DEBUG_HANDSHAKE) lanxDump(c, 1, data + start, LANX_TUNNEL_MSG_LENGTH);
  c->readOffset = start + LANX_TUNNEL_MSG_LENGTH;
  const bool output = m.opcode & (LANX_TUNNEL_BIT_OUTPUT | LANX_TUNNEL_BIT_COMPLETE);
  s->connectionType = output ? 2 : 1;
  c->connectionType = s->connectionType;
  if (output) c->flags |= LANX_CONN_CHUNKED;
  if (m.connectionId == 0) return openTunnel(s, c, inProg, m, error);
  return tunnelForSession(s, c, inProg, m, error);
}

namespace {

// The streaming channel of a first streaming channel: gone once its peer
// closed or shut down its side (nothing more is sent on it before the
// control channel joins).
bool streamGone(const pollfd &p) { return p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL); }

constexpr int kNoPipeLookMs = 100;

int streamClosed(LanxSession *s, LanxError *error) {
  LANX_ERR(error, s, 2, ECONNRESET, "<%s:%d> Could not read IPC Mount Request (%d)", ECONNRESET);
  return kStepFailed;
}

}  // namespace

// A first streaming channel waits for its control channel within the
// handshake limit, in either mode; it fails at once when its own socket
// closes, so the caller drops it and its pipe. One opened without the output
// bit has no pipe: its caller still waits on its socket.
int lanxTunnelWaitControl(LanxSession *s, LanxConnection *c, LanxError *error) {
  const int fd = kyt_pipe_read_fd(&c->pipe);
  if (c->hsDeadlineMs == 0) c->hsDeadlineMs = lanxNowMs() + lanxHandshakeLimitMs();
  pollfd p[2] = {{c->socket, POLLRDHUP, 0}, {fd, POLLIN, 0}};
  const nfds_t n = fd >= 0 ? 2 : 1;
  for (;;) {
    if (c->tunnelKind == LANX_TUNNEL_HANDED) break;
    int64_t left = c->hsDeadlineMs - lanxNowMs();
    if (left <= 0) {
      LANX_ERR(error, s, 2, ETIMEDOUT, "<%s:%d> Could not read IPC Mount Request (%d)", ETIMEDOUT);
      return kStepFailed;
    }
    // Without a pipe nothing announces the control channel: look again now
    // and then.
    if (fd < 0 && left > kNoPipeLookMs) left = kNoPipeLookMs;
    const int wait = blocking(c) ? static_cast<int>(left) : 0;
    if (wait > 0) lanxLeave(s->lock);
    int rc = poll(p, n, wait);
    if (wait > 0) lanxEnter(s->lock);
    if (shutDown(c)) return lanxHsShutdownFailure(s, error);
    if (c->tunnelKind == LANX_TUNNEL_HANDED) break;
    if (rc > 0 && streamGone(p[0])) return streamClosed(s, error);
    if (rc > 0 && n == 2 && (p[1].revents & POLLIN)) {
      // A wake-up from a sweep that found nothing to end after all.
      char ignored[16];
      while (recv(fd, ignored, sizeof ignored, MSG_DONTWAIT) > 0) {
      }
    }
    if (!blocking(c)) return kInProgress;
  }
  LANX_ERR_APPEND(error, s, 1, 0,
                  " <%s:%d> Not a new connection request - keeping alive tunneling connection. ");
  return kStepFailed;
}

int lanxSessionTunnelKind(LanxSession *s) {
  if (!s) return LANX_TUNNEL_NONE;
  lanxEnter(s->lock);
  const int kind = s->connection ? s->connection->tunnelKind : LANX_TUNNEL_NONE;
  lanxLeave(s->lock);
  return kind;
}

void lanxTunnelStopWaitingLocked(LanxConnection *c) {
  if (!c->waitingControl) return;
  c->waitingControl = 0;
  --lanxGlobals.waitingControls;
}

void lanxTunnelStopWaiting(LanxConnection *c) {
  lanxGlobalEnter();
  lanxTunnelStopWaitingLocked(c);
  lanxGlobalLeave();
}

void lanxTunnelSweep(void) {
  lanxGlobalEnter();
  if (lanxGlobals.waitingControls > 0) {
    const int64_t now = lanxNowMs();
    const kyt_dlink *end = reinterpret_cast<const kyt_dlink *>(&lanxGlobals.activeConnections);
    for (kyt_dlink *k = lanxGlobals.activeConnections.next; k != end; k = k->next) {
      auto *c = reinterpret_cast<LanxConnection *>(reinterpret_cast<char *>(k) - offsetof(LanxConnection, link));
      if (!c->waitingControl) continue;
      bool wake = now >= c->waitingUntilMs;
      if (!wake) {
        pollfd p = {c->waitingSocket, POLLRDHUP, 0};
        wake = poll(&p, 1, 0) > 0 && streamGone(p);
      }
      if (!wake) continue;
      kyt_pipe_write(&c->pipe, "1", 1);
      lanxTunnelStopWaitingLocked(c);
    }
  }
  lanxGlobalLeave();
}

void lanxCloseConnectionSockets(LanxConnection *c) {
  lanxTunnelStopWaiting(c);
  const int fds[] = {c->pendingSocket, c->outputSocket, c->replacementSocket, c->retiredSocket};
  const bool handed = c->tunnelKind == LANX_TUNNEL_HANDED;
  const int main = c->socket;
  c->pendingSocket = c->outputSocket = c->replacementSocket = c->retiredSocket = -1;
  if (!handed) {
    if (c->transport != LANX_NO_TRANSPORT && c->tfuncs && c->tfuncs->close)
      c->tfuncs->close(c->transport);
    else if (main >= 0)
      close(main);
    for (size_t i = 0; i < sizeof fds / sizeof fds[0]; ++i) {
      bool seen = fds[i] < 0 || fds[i] == main;
      for (size_t j = 0; j < i && !seen; ++j) seen = fds[j] == fds[i];
      if (!seen) close(fds[i]);
    }
  }
  c->transport = LANX_NO_TRANSPORT;
  c->socket = -1;
}

void lanxTakeReplacementOutput(LanxConnection *c) {
  const int retired = c->retiredSocket;
  c->retiredSocket = c->outputSocket;
  c->outputSocket = c->replacementSocket;
  c->replacementSocket = -1;
  c->flags &= ~static_cast<uint32_t>(LANX_CONN_END_CHUNKED);
  closeUnused(c, retired);
}

int32_t lanxEndChunkedStream(LanxConnection *c) {
  char last[LANX_HTTP_LAST_CHUNK_LENGTH];
  int32_t n = lanxHttpPutLastChunk(last);
  LanxError ignored;
  int32_t written = c->tfuncs->write(static_cast<LanxTransportObj>(c->outputSocket), last, n,
                                     LANX_IO_WAIT | LANX_IO_ALL, &ignored);
  if (written > 0 && written < n) return -1;
  shutdown(c->outputSocket, SHUT_WR);
  lanxTakeReplacementOutput(c);
  return 0;
}

bool lanxSwitchToPendingInput(LanxSession *s, LanxConnection *c) {
  if (c->tunnelKind != LANX_TUNNEL_COMPLETE || c->pendingSocket < 0 || shutDown(c)) return false;
  const int old = c->socket;
  s->oldSocketId = s->socketId;
  s->socketId = c->pendingSocket;
  c->socket = c->pendingSocket;
  c->transport = static_cast<LanxTransportObj>(c->pendingSocket);
  c->pendingSocket = -1;
  if (c->retiredSocket == old) c->retiredSocket = -1;
  closeUnused(c, old);
  return true;
}

// ---------------------------------------------------------------- HTTP/1.0

namespace {

// One read behind the buffered input. The bytes read, 0 when nothing came or
// the buffer is full, -1 on a read error (error filled with format and the
// socket error, errorId 2), -2 after shutdown (error filled).
int32_t readMore(LanxSession *s, LanxConnection *c, const char *format, LanxError *error) {
  KytPoolBuffer *in = c->inputBuffer;
  int32_t room = static_cast<int32_t>(in->capacity - in->length);
  if (room <= 0) return 0;
  int32_t n = lanxHsRead(s, c, in->data + in->length, room, error);
  if (shutDown(c)) {
    lanxHsShutdownFailure(s, error);
    return -2;
  }
  if (n < 0) {
    int e = lanxLastError();
    lanxSetError(error, s, 2, e, format, __FILE_NAME__, __LINE__, e);
    return -1;
  }
  if (n > 0 && (c->debugFlags & LANX_DEBUG_HANDSHAKE)) lanxDump(c, 1, in->data + in->length, n);
  in->length += static_cast<uint64_t>(n);
  return n;
}

int32_t buffered(const LanxConnection *c) { return static_cast<int32_t>(c->inputBuffer->length) - c->readOffset; }

// An HTTP/1.0 answer, written whole. false with the write's failure text.
bool writeAnswer(LanxSession *s, LanxConnection *c, const char *answer, int32_t n, LanxError *error) {
  if (c->debugFlags & LANX_DEBUG_HANDSHAKE) lanxDump(c, 0, answer, n);
  if (lanxHsWrite(s, c, c->transport, answer, n, 1, error) == n) return true;
  if (shutDown(c)) {
    lanxHsShutdownFailure(s, error);
    return false;
  }
  int e = lanxLastError();
  LANX_ERR(error, s, 1, e, "<%s:%d> lanxWrite() could not write HTTP response header (%d)", e);
  return false;
}

// State 8's work: the tunnel block once, then for a known session the whole
// payload and the 46-byte answer.
int sessionIdStep(LanxSession *s, LanxConnection *c, bool read, LanxInProgInfo *inProg, LanxError *error) {
  if (read) {
    if (readMore(s, c, "<%s:%d> Could not read HTTP Session ID (%d)", error) < 0) return kStepFailed;
  } else {
    c->state = LANX_HS_HTTP_SESSION_ID;
  }
  KytPoolBuffer *in = c->inputBuffer;
  if (c->httpPayload < 0 && buffered(c) >= 2 && memcmp(in->data, "POS", 3) == 0 &&
      lanxGet16(in->data + c->readOffset) == LANX_TUNNEL_MSG_LENGTH) {
    // A channel of the chunked tunnel: its POST body is a tunnel message.
    // (A block's first bytes are an identifier this server handed out, and
    // those are zero.)
    c->state = LANX_HS_READ_REQUEST;
    c->readOffset = 0;
    return lanxServerProcessInput(s, c, inProg, error, inputFull(c), 1);
  }
  if (c->httpPayload < 0) {
    LanxHttpTunnelBlock block;
    if (lanxHttpParseTunnelBlock(reinterpret_cast<const uint8_t *>(in->data + c->readOffset), buffered(c),
                                 &block) == 0)
      return kInProgress;
    // A payload the input buffer cannot hold would be waited for forever.
    int64_t end = static_cast<int64_t>(c->readOffset) + LANX_HTTP_TUNNEL_BLOCK + block.payloadLength;
    if (block.payloadLength == 0 || end > static_cast<int64_t>(in->capacity)) {
      LANX_ERR(error, s, 2, 0, "<%s:%d> Invalid LANX message length: %d", block.payloadLength);
      return kStepFailed;
    }
    c->httpPayload = block.payloadLength;
    c->readOffset += LANX_HTTP_TUNNEL_BLOCK;
    if (block.id1 == 0) {
      c->state = LANX_HS_HTTP_CONNECT;
      return kNewHttpSession;
    }
    c->tunnelIds[0] = block.id1;
    c->tunnelIds[1] = block.id2;
  }
  if (buffered(c) < c->httpPayload) return kInProgress;
  char answer[LANX_HTTP_KNOWN_ANSWER];
  int32_t n = lanxHttpPutKnownAnswer(answer, c->tunnelIds[0], c->tunnelIds[1]);
  if (!writeAnswer(s, c, answer, n, error)) return kStepFailed;
  // The payload is what the session reads; nothing behind it.
  in->length = static_cast<uint64_t>(c->readOffset + c->httpPayload);
  if (!lanxMakeReadBuffers(c)) {
    LANX_ERR(error, s, 3, 0, "<%s:%d> Could not allocate buffer memory");
    return kStepFailed;
  }
  c->state = LANX_HS_ACTIVE;
  s->state = 2;
  return kJoinedHttpSession;
}

}  // namespace

int lanxHttpReadHeader(LanxSession *s, LanxConnection *c, LanxInProgInfo *inProg, LanxError *error) {
  int32_t n = readMore(s, c, "<%s:%d> Could not read HTTP Header (%d)", error);
  if (n < 0) return kStepFailed;
  KytPoolBuffer *in = c->inputBuffer;
  const int32_t length = static_cast<int32_t>(in->length);
  if (n == 0 && !inputFull(c)) return kInProgress;
  if (length < 3) return kInProgress;
  LanxHttpRequest r;
  int32_t kind = lanxHttpParseRequest(in->data, length, 0, &r);
  if (kind == LANX_HTTP_REQ_INCOMPLETE && inputFull(c)) kind = LANX_HTTP_REQ_NOT_HTTP;
  switch (kind) {
    case LANX_HTTP_REQ_INCOMPLETE:
      return kInProgress;
    case LANX_HTTP_REQ_NOT_HTTP:
      lanxDump(c, 1, in->data, length);
      return fail(s, error, "<%s:%d> Invalid HTTP header received (%d)", length);
    case LANX_HTTP_REQ_NO_SLASH:
      LANX_ERR(error, s, 1, 0, "<%s:%d> Could not find / in GET");
      return kStepFailed;
    case LANX_HTTP_REQ_NO_SPACE:
      LANX_ERR(error, s, 1, 0, "<%s:%d> Could not find ' ' in GET");
      return kStepFailed;
    case LANX_HTTP_REQ_POST:
      c->readOffset = r.headerEnd;
      break;
    default: {
      // GET: the decoded path goes behind the buffered input when it fits.
      // Decoding never writes ahead of what it reads, so it runs in place.
      char *path = in->data + r.pathStart;
      int32_t decoded = lanxHttpUrlDecode(path, r.pathLength, path);
      if (decoded < 0 || decoded > static_cast<int32_t>(in->capacity) - length) {
        LANX_ERR(error, s, 1, 0, "<%s:%d> Invalid URL decode.");
        return kStepFailed;
      }
      memmove(in->data + length, path, static_cast<size_t>(decoded));
      in->length += static_cast<uint64_t>(decoded);
      c->readOffset = length;
      break;
    }
  }
  if (buffered(c) >= 8) return sessionIdStep(s, c, false, inProg, error);
  c->state = LANX_HS_HTTP_SESSION_ID;
  return kInProgress;
}

int lanxHttpReadSessionId(LanxSession *s, LanxConnection *c, LanxInProgInfo *inProg, LanxError *error) {
  return sessionIdStep(s, c, true, inProg, error);
}

int lanxFinishHttpConnect(LanxSession *s, LanxConnection *c, LanxInProgInfo *inProg, LanxError *error) {
  if (buffered(c) < c->httpPayload) {
    if (readMore(s, c, "<%s:%d> Could not read IPC Mount Request (%d)", error) < 0) return kStepFailed;
    if (buffered(c) < c->httpPayload) return kInProgress;
  }
  char answer[LANX_HTTP_NEW_ANSWER];
  int32_t n = lanxHttpPutNewAnswer(answer, c->tunnelIds[0], c->tunnelIds[1]);
  if (!writeAnswer(s, c, answer, n, error)) return kStepFailed;
  c->inputBuffer->length = static_cast<uint64_t>(c->readOffset + c->httpPayload);
  return lanxServerProcessInput(s, c, inProg, error, 1, 0);
}

int lanxWaitHttpAck(LanxSession *s, LanxConnection *c, LanxInProgInfo *inProg, LanxError *error) {
  const int32_t limit = LANX_HANDSHAKE_BUFFER - 1;
  if (c->hsLength < limit) {
    int32_t n = lanxHsRead(s, c, c->hs + c->hsLength, limit - c->hsLength, error);
    if (shutDown(c)) return lanxHsShutdownFailure(s, error);
    if (n < 0) {
      int e = lanxLastError();
      LANX_ERR(error, s, 2, e, "<%s:%d> Could not read HTTP Ack (%d)", e);
      return kStepFailed;
    }
    if (n == 0) return kInProgress;
    if (c->debugFlags & LANX_DEBUG_HANDSHAKE) lanxDump(c, 1, c->hs + c->hsLength, n);
    c->hsLength += n;
  }
  // The status line, the header and the two identifiers; a server's answer
  // split across reads is gathered here.
  int32_t end = lanxHttpCheckOkResponse(c->hs, c->hsLength);
  bool complete = end > 0 && c->hsLength - end >= 8;
  if (!complete && c->hsLength < limit) {
    bool canGrow = true;
    for (const char *line : {"HTTP/1.0 200 OK\r\n", "HTTP/1.0 200 Connection established\r\n"}) {
      size_t k = strlen(line) < static_cast<size_t>(c->hsLength) ? strlen(line) : static_cast<size_t>(c->hsLength);
      canGrow = memcmp(c->hs, line, k) == 0;
      if (canGrow) break;
    }
    if (canGrow) return kInProgress;
  }
  if (!complete) {
    LANX_ERR(error, s, 2, 0, "<%s:%d> Could not read HTTP Ack received (%d)", 0);
    return kStepFailed;
  }
  memcpy(&c->tunnelIds[0], c->hs + end, 4);
  memcpy(&c->tunnelIds[1], c->hs + end + 4, 4);
  int32_t rest = c->hsLength - end - 8;
  memmove(c->hs, c->hs + end + 8, static_cast<size_t>(rest));
  c->hsLength = rest;
  c->state = LANX_HS_READ_ACK;
  if (rest == 0) return kInProgress;
  // Bytes behind the acknowledgement start the data stream.
  char tail[LANX_HANDSHAKE_BUFFER];
  int32_t tailLength = 0;
  if (rest >= 2) {
    int32_t ackLength = lanxGet16(c->hs);
    if (ackLength >= 2 && rest > ackLength) {
      tailLength = rest - ackLength;
      memcpy(tail, c->hs + ackLength, static_cast<size_t>(tailLength));
      c->hsLength = ackLength;
    }
  }
  int rc = lanxReadAckStep(s, c, inProg, error);
  if (rc == 3 && tailLength > 0 && c->inputBuffer &&
      c->inputBuffer->length + static_cast<uint64_t>(tailLength) <= c->inputBuffer->capacity) {
    memcpy(c->inputBuffer->data + c->inputBuffer->length, tail, static_cast<size_t>(tailLength));
    c->inputBuffer->length += static_cast<uint64_t>(tailLength);
  }
  return rc;
}
