// Daemon link: naming and reaching the daemon (starting a local one when none
// answers), the binary records of the link negotiation, the identification
// handshake, reconnection, and the send path into the link's queue.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "busclient/ryx_client_int.h"
#ifdef _WIN32
#include "win32/WinPosixSockets.h"
#else
#include "peer/TcpPeer.h"
#endif

extern "C" {
const int32_t libryx_version_major = 5;
const int32_t libryx_version_minor = 4;
const int32_t libryx_version_update = 3;
}

namespace {

constexpr uint32_t kQueueLimit = 0x4000000;  // 64 MiB
constexpr int kRecordSize = 64;
constexpr int kVersionRecordSize = 12;
constexpr int kMaxNegotiationRecords = 64;

// On Windows a daemon that cannot be started ends the connection tries at
// once; elsewhere the remaining tries still run (a daemon may be starting).
#ifdef _WIN32
constexpr bool kSpawnFailureEndsTries = true;
#else
constexpr bool kSpawnFailureEndsTries = false;
#endif

enum : uint32_t { kExtRefuse = 0, kExtAccept = 1, kExtProposal = 2, kExtCounter = 3 };

// Waits for the condition on the socket until the deadline; 1 when it holds.
int waitSocket(int fd, short events, int64_t deadline) {
  for (;;) {
    int64_t left = deadline - _ryx_monotonicMs();
    if (left < 0) left = 0;
    struct pollfd p = {fd, events, 0};
    int rc = poll(&p, 1, static_cast<int>(left));
    if (rc > 0) return 1;
    if (rc == 0) return 0;
    if (errno != EINTR) return 0;
  }
}

// ---------------------------------------------------------------------------
// Local daemon start

// Pause between connection tries; children that ended meanwhile are reaped.
void pauseBetweenTries(int ms) {
  int64_t end = _ryx_monotonicMs() + ms;
  for (;;) {
    _ryx_reapDaemons();
    int64_t left = end - _ryx_monotonicMs();
    if (left <= 0) return;
    struct timespec ts = {0, static_cast<long>((left > 100 ? 100 : left) * 1000000)};
    nanosleep(&ts, nullptr);
  }
}

// ---------------------------------------------------------------------------
// Records

int writeVersionRec(int fd, uint32_t version, uint32_t local) {
  unsigned char rec[kVersionRecordSize];
  ryx_set_u32(rec, 0);
  ryx_set_u32(rec + 4, version);
  ryx_set_u32(rec + 8, local);
  return _ryxl_writeFull(fd, rec, sizeof rec);
}

int readVersionRec(int fd, unsigned char *rec) {
  return _ryxl_readFull(fd, rec, kVersionRecordSize, _ryx_GetLimits()->recordMs) && ryx_get_u32(rec) == 0;
}

void setSocketOptions(int fd) {
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A daemon on this host is open to every local user's clients, and its
// port to every local user's daemon: one run by another user than this
// process's or root would read and write this user's messages. It is
// refused before a byte is read from it. Daemons on other hosts carry no
// user. The Windows form cannot name the owner of a port (its tests reach a
// Linux daemon under wine) and trusts it as before.
bool daemonOfThisUser(int fd, ryx_Session s) {
#ifdef _WIN32
  (void)fd;
  (void)s;
  return true;
#else
  long uid = -1;
  if (q3peer::TcpPeerOfThisUser(fd, q3peer::PeerSide::kConnected, true, &uid)) return true;
  const char *name = s->daemon != nullptr ? s->daemon : "the default port";
  if (uid < 0) {
    fprintf(stderr, "Bus daemon at %s refused: it is on this host and its user cannot be found.\n", name);
  } else {
    fprintf(stderr, "Bus daemon at %s refused: it runs as user %ld, not as this user or root.\n", name,
            uid);
  }
  return false;
#endif
}

// Connects and reads the daemon's version record. 0 with the socket, 1 when
// no daemon answered, 2 when no socket could be made, 11 when the daemon
// on this host runs as another user (no daemon of ours is started then).
int connectToDaemon(ryx_Session s, int *sock, unsigned char *versionRec) {
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = s->daemonHost != 0 ? s->daemonHost : htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(s->daemonPort));
  bool local = s->daemonHost == 0;
  _ryx_reapDaemons();
  for (int attempt = 0; attempt < RYX_CONNECT_TRIES; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return RYXL_NO_SOCKET;
    setSocketOptions(fd);
    _ryx_set_socket_blocking_mode(fd, 0);
    bool connected = false;
    int rc = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
    if (rc == 0) {
      connected = true;
    } else if (errno == EINPROGRESS || errno == EINTR) {
      if (waitSocket(fd, POLLIN | POLLOUT, _ryx_monotonicMs() + _ryx_GetLimits()->connectMs)) {
        int err = 0;
        socklen_t len = sizeof err;
        connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    if (connected && !daemonOfThisUser(fd, s)) {
      close(fd);
      return RYXL_FOREIGN_DAEMON;
    }
    if (connected) {
      _ryx_set_socket_blocking_mode(fd, 1);
      if (readVersionRec(fd, versionRec)) {
        *sock = fd;
        return RYXL_OK;
      }
    }
    close(fd);
    if (attempt == 0 && local && !_ryx_spawnDaemon(RYX_DAEMON_PROGRAM, s->daemon) &&
        kSpawnFailureEndsTries)
      return RYXL_NO_DAEMON;
    if (attempt + 1 < RYX_CONNECT_TRIES) pauseBetweenTries(_ryx_GetLimits()->retryPauseMs);
  }
  return RYXL_NO_DAEMON;
}

uint32_t minLimit(uint32_t a) { return a < kQueueLimit ? a : kQueueLimit; }

// One extended record of the version-4 negotiation: RYXL_OK with the link
// set up, kNextRecord when another record is to come, or a link-open result.
constexpr int kNextRecord = -1;
int negotiateRecord(_ryx_Link **link, ryx_Session s, int fd, const unsigned char *rec) {
  uint32_t kind = ryx_get_u32(rec);
  if (kind == kExtRefuse) return RYXL_NEGOTIATION;
  if (kind == kExtAccept) {
    if (_ryx_ipqExtendedInit(link, s, rec, fd) != 0 || *link == nullptr) return RYXL_QUEUE_SETUP;
    return RYXL_OK;
  }
  if (kind != kExtProposal && kind != kExtCounter) return kNextRecord;
  unsigned char answer[kRecordSize];
  memset(answer, 0, sizeof answer);
  if (ryx_get_i32(rec + 4) != 2 || ryx_get_i16(rec + 14) != 1) {
    ryx_set_u32(answer, kExtRefuse);
    _ryxl_writeFull(fd, answer, sizeof answer);
    return RYXL_NEGOTIATION;
  }
  uint32_t theirFirst = ryx_get_u32(rec + 20), theirSecond = ryx_get_u32(rec + 24);
  uint32_t first = minLimit(theirSecond), second = minLimit(theirFirst);
  bool lowered = first != theirSecond || second != theirFirst;
  ryx_set_u32(answer, (kind == kExtProposal || lowered) ? kExtCounter : kExtAccept);
  ryx_set_i32(answer + 4, 2);
  ryx_set_i16(answer + 14, 1);
  ryx_set_u32(answer + 20, first);
  ryx_set_u32(answer + 24, second);
  if (!_ryxl_writeFull(fd, answer, sizeof answer)) return RYXL_NEGOTIATION;
  return kNextRecord;
}

// Version-4 negotiation over extended records. 0 with the link set up, or a
// link-open result.
int negotiateV4(_ryx_Link **link, ryx_Session s, int fd) {
  unsigned char rec[kRecordSize];
  // A daemon that never settles the negotiation does not hold the session's
  // thread for ever: the records it may send are counted.
  for (int records = 0; records < kMaxNegotiationRecords; ++records) {
    if (!_ryxl_readFull(fd, rec, kRecordSize, _ryx_GetLimits()->recordMs)) return RYXL_NEGOTIATION;
    int rc = negotiateRecord(link, s, fd, rec);
    if (rc != kNextRecord) return rc;
  }
  return RYXL_NEGOTIATION;
}

int negotiatePV3(_ryx_Link **link, ryx_Session s, int fd) {
  unsigned char mine[kRecordSize], theirs[kRecordSize];
  _ryx_ipqDescribeTransport(mine);
  if (!_ryxl_writeFull(fd, mine, kRecordSize)) return RYXL_NEGOTIATION;
  if (!_ryxl_readFull(fd, theirs, kRecordSize, _ryx_GetLimits()->recordMs)) return RYXL_NEGOTIATION;
  if (ryx_get_i32(theirs) != ryx_get_i32(mine)) return RYXL_TYPE_MISMATCH;
  if (_ryx_ipqInit(link, s, theirs, fd) != 0 || *link == nullptr) return RYXL_QUEUE_SETUP;
  return RYXL_OK;
}

// ---------------------------------------------------------------------------
// Identification

int SendInitMessage(ryx_Session s) {
  unsigned char msg[2048];
  const uint32_t cap = sizeof msg;
  int rc = ryxmsg_Init(s, msg, cap);
  if (rc == 0) rc = ryxmsg_Append(s, msg, cap, "mtype", RYXMSG_TYPE_STRING, 0, "I");
  if (rc == 0) rc = ryxmsg_Append(s, msg, cap, "userid", RYXMSG_TYPE_STRING, 0, s->userName);
  if (rc == 0 && s->sessionName[0] != '\0')
    rc = ryxmsg_Append(s, msg, cap, "session", RYXMSG_TYPE_STRING, 0, s->sessionName);
  if (rc == 0) rc = ryxmsg_Append(s, msg, cap, "service", RYXMSG_TYPE_STRING, 0, s->service);
  if (rc == 0) rc = ryxmsg_Append(s, msg, cap, "network", RYXMSG_TYPE_STRING, 0, s->network);
  if (rc == 0 && s->controlInbox != nullptr && s->controlInbox->self == s->controlInbox) {
    char text[RYX_SUBJ_BUFFER];
    if (_ryx_subListSubjectString(&s->controlInbox->itemRef, text, sizeof text, '.') > 0)
      rc = ryxmsg_Append(s, msg, cap, "control", RYXMSG_TYPE_STRING, 0, text);
  }
  if (rc == 0) rc = ryxmsg_Append(s, msg, cap, "vmaj", RYXMSG_TYPE_INT, 4, &libryx_version_major);
  if (rc == 0) rc = ryxmsg_Append(s, msg, cap, "vmin", RYXMSG_TYPE_INT, 4, &libryx_version_minor);
  if (rc == 0)
    rc = ryxmsg_Append(s, msg, cap, "vupd", RYXMSG_TYPE_INT, 4, &libryx_version_update);
  if (rc != 0) return RYX_NO_MEMORY;
  uint32_t len = ryx_get_u32(msg);
  ryxmb *buf = _ryxmb_Alloc(s, len);
  if (buf == nullptr) return RYX_NO_MEMORY;
  memcpy(buf->data, msg, len);
  buf->length = len;
  rc = _ryx_SendToDaemon(s, nullptr, buf);
  _ryxmb_Release(buf);
  return rc;
}

void ControlRpcCallback(ryx_Session, const void *, const void *, ryxmsg_Type, uint32_t,
                        const void *, void *) {}

// Waits, within the time limit, for the first complete message of the link.
ryxmb *waitFirstMessage(_ryx_Link *link) {
  int64_t deadline = _ryx_monotonicMs() + _ryx_GetLimits()->replyMs;
  for (;;) {
    if (!waitSocket(link->socket, POLLIN, deadline)) return nullptr;
    ryxmb *m = _ryx_ipqDequeue(link);
    if (m != nullptr) return m;
    if (link->status != RYX_IPQ_EMPTY) return nullptr;
  }
}

// Announces every listen again but the inbox listens. The listens are
// collected first and the walk visits the collection: a hook or advisory
// raised by an announcement may close any listen (which blanks it there) or
// end the link or the session. 0, or 20 when the collection cannot be made.
int announceListens(ryx_Session s) {
  _ryx_DS all;
  if (!_ryx_CollectListens(s, &all)) return RYX_NO_MEMORY;
  _ryx_ListenWatch walk{all.items, all.count, s->listenWatches};
  s->listenWatches = &walk;
  for (int i = 0; i < walk.count && s->link != nullptr && !s->terminated; ++i) {
    ryx_ListenId l = static_cast<ryx_ListenId>(walk.items[i]);
    if (l == nullptr) continue;  // closed before its turn
    unsigned char wire[RYX_SUBJ_MAX_LENGTH];
    if (_ryx_subListSubject(&l->itemRef, wire, sizeof wire) <= 0) continue;
    const char *first = _ryx_subjFindToken(wire, 1);
    if (first != nullptr && strcmp(first, "_INBOX") == 0) continue;
    _ryx_SendListenMessage(s, l, wire, "L");
  }
  s->listenWatches = walk.prev;
  _ryx_DSDestroy(&all);
  return RYX_OK;
}

void DaemonReceiveCallback(_ryx_Link * /*link*/, ryxmb *buffer, void *closure) {
  ryx_Session s = static_cast<ryx_Session>(closure);
  if (buffer == nullptr || !_ryx_MessageValid(buffer->data, buffer->length)) return;
  _ryx_HandleMessageFromDaemon(s, buffer);
}

void noPeerCallback(_ryx_Link *link, void *closure) { _ryx_DaemonEofCallback(link, closure); }

// The handshake after the daemon's answer "R" to the first "I": the session
// name, the control inbox, the second "I", the listens, the link's
// callbacks. 0 or a ryx_Error.
int AnsweredByDaemon(ryx_Session s, const ryxmb *answer) {
  int rc = RYX_INIT_FAILURE;
  if (_ryx_MessageValid(answer->data, answer->length))
    rc = _ryx_HandleInitResponse(s, answer->data, answer->length);
  if (rc != RYX_OK) return rc;
  if (s->controlInbox == nullptr) {
    rc = ryx_ListenInbox(s, &s->controlInbox, nullptr, 0, ControlRpcCallback, nullptr);
    if (rc != RYX_OK) return rc;
  }
  rc = SendInitMessage(s);
  if (rc != RYX_OK) return rc;
  rc = announceListens(s);
  if (rc != RYX_OK) return rc;
  char text[RYX_SUBJ_BUFFER];
  snprintf(text, sizeof text, "%s.%s.>", "_INBOX", s->sessionName);
  unsigned char wire[RYX_SUBJ_BUFFER];
  if (_ryx_subjFromString(wire, sizeof wire, text) <= 0) return RYX_INVALID_SUBJECT;
  if (s->link == nullptr) return RYX_DAEMON_NOT_CONNECTED;
  rc = _ryx_SendListenMessage(s, nullptr, wire, "L");
  if (rc != RYX_OK) return rc;
  if (s->link == nullptr) return RYX_DAEMON_NOT_CONNECTED;
  _ryx_ipqSetNoPeerCB(s->link, noPeerCallback, s);
  _ryx_ipqSetErrorCB(s->link, _ryx_DaemonErrorCallback, s);
  _ryx_ipqSetDataAvailCB(s->link, DaemonReceiveCallback, s);
  return RYX_OK;
}

int ConnectedToDaemon(ryx_Session s) {
  _ryx_Link *link = s->link;
  int previous = _ryx_ipqSetBlockingMode(link, 1);
  s->sessionName[0] = '\0';
  if (SendInitMessage(s) != RYX_OK) return RYX_DAEMON_NOT_CONNECTED;
  ryxmb *answer = waitFirstMessage(link);
  _ryx_ipqSetBlockingMode(link, previous);
  if (answer == nullptr) return RYX_DAEMON_NOT_CONNECTED;
  int rc = AnsweredByDaemon(s, answer);
  _ryxmb_Release(answer);
  return rc;
}

void TryToReconnect(ryx_Session s, void *closure, int kind, void *id);
void reconnectLoop(ryx_Session s);

// ---------------------------------------------------------------------------
// Reconnection without blocking
//
// A session on an event manager that lost its daemon tries again the same
// way as at creation (up to four tries, a pause between them, a local daemon
// started after the first failed try, the version-4 negotiation with its
// fallback to version 3, the identification "I" and the answer "R"), but
// every wait is a step on the session's timers and descriptor callbacks: a
// non-blocking connect that completes when the socket is writable, each
// record read as the socket becomes readable, a timer for each pause and
// each time limit. Timers, listens and other sessions of the same loop go
// on meanwhile. Until the handshake completes the session has no link, as
// while the daemon is away.

}  // namespace

struct _ryx_Reconnect {
  enum Step { kConnect, kVersion, kExtRecord, kV3Record, kAnswer, kPause };
  int step;
  int attempt;        // tries of this connection, 0 to RYX_CONNECT_TRIES - 1
  int secondV3;       // the second connection to a daemon of version 3
  uint32_t version;   // the daemon's version (first connection)
  int records;        // extended records read
  int fd;
  void *ioId;
  int ioPolled;       // ioId is a polling timer (no descriptor callbacks)
  int ioCondition;
  void *timerId;
  unsigned char record[kRecordSize];
  int need, have;
  _ryx_Link *link;    // set up, waiting for "R"
};

namespace {

void clearWaits(ryx_Session s, _ryx_Reconnect *r) {
  if (r->ioId != nullptr) {
    if (r->ioPolled)
      ryxevm_RemoveTimer(s, r->ioId);
    else
      ryxevm_RemoveIo(s, r->ioId);
    r->ioId = nullptr;
  }
  if (r->timerId != nullptr) {
    ryxevm_RemoveTimer(s, r->timerId);
    r->timerId = nullptr;
  }
}

// Drops what the round holds; the session has no round under way after it.
void endRound(ryx_Session s) {
  _ryx_Reconnect *r = s->reconnecting;
  if (r == nullptr) return;
  s->reconnecting = nullptr;
  clearWaits(s, r);
  if (r->fd >= 0) close(r->fd);
  if (r->link != nullptr) _ryx_link_close(r->link);
  free(r);
}

// The round failed: as after a failed blocking round, the next comes after
// the reconnect pause.
void roundFailed(ryx_Session s) {
  endRound(s);
  if (s->reconnectTimer != nullptr || s->terminated || s->link != nullptr) return;
  void *id = nullptr;
  if (ryxevm_AddTimer(s, &id, _ryx_GetLimits()->reconnectMs, TryToReconnect, nullptr) == 0) {
    s->reconnectTimer = id;
    return;
  }
  _ryx_GenerateOutOfMemoryAdvisory(s);
  _ryx_sleep(5000);
  reconnectLoop(s);
}

void stepIo(ryx_Session s, void *closure, int kind, void *id);
void stepTimeout(ryx_Session s, void *closure, int kind, void *id);

// Waits for the condition on the round's socket, at most ms. A host loop
// that cannot watch descriptors is polled every 10 ms. False when the loop
// refuses.
bool waitFor(ryx_Session s, _ryx_Reconnect *r, int condition, int32_t ms) {
  r->ioCondition = condition;
  r->ioPolled = 0;
  int rc = ryxevm_AddIo(s, &r->ioId, r->fd, condition, stepIo, nullptr);
  if (rc == RYXEVM_NOT_SUPPORTED) {
    r->ioPolled = 1;
    rc = ryxevm_AddRepeatingTimer(s, &r->ioId, 10, stepIo, nullptr);
  }
  if (rc != 0) {
    r->ioId = nullptr;
    return false;
  }
  if (ryxevm_AddTimer(s, &r->timerId, ms > 0 ? uint32_t(ms) : 0u, stepTimeout, nullptr) != 0) {
    r->timerId = nullptr;
    clearWaits(s, r);
    return false;
  }
  return true;
}

void startTry(ryx_Session s);

// One try failed: the socket goes; after the first, a local daemon is
// started; after a pause the next try, or after the last the round fails.
void tryFailed(ryx_Session s) {
  _ryx_Reconnect *r = s->reconnecting;
  clearWaits(s, r);
  if (r->fd >= 0) close(r->fd);
  r->fd = -1;
  if (r->attempt == 0 && s->daemonHost == 0 &&
      !_ryx_spawnDaemon(RYX_DAEMON_PROGRAM, s->daemon) && kSpawnFailureEndsTries) {
    roundFailed(s);
    return;
  }
  if (++r->attempt >= RYX_CONNECT_TRIES) {
    roundFailed(s);
    return;
  }
  r->step = _ryx_Reconnect::kPause;
  if (ryxevm_AddTimer(s, &r->timerId, uint32_t(_ryx_GetLimits()->retryPauseMs), stepTimeout,
                      nullptr) != 0) {
    r->timerId = nullptr;
    roundFailed(s);
  }
}

void readRecord(ryx_Session s, _ryx_Reconnect *r, int step, int size) {
  r->step = step;
  r->need = size;
  r->have = 0;
  if (!waitFor(s, r, RYXEVM_READ, _ryx_GetLimits()->recordMs)) roundFailed(s);
}

// The round's socket is connected: a daemon on this host run by another
// user is refused unread, as by the blocking round (the round ends; no
// daemon of ours is started on its port), else its version record is read.
void versionOfConnected(ryx_Session s, _ryx_Reconnect *r) {
  if (!daemonOfThisUser(r->fd, s)) {
    roundFailed(s);
    return;
  }
  readRecord(s, r, _ryx_Reconnect::kVersion, kVersionRecordSize);
}

void startTry(ryx_Session s) {
  _ryx_Reconnect *r = s->reconnecting;
  _ryx_reapDaemons();
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = s->daemonHost != 0 ? s->daemonHost : htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(s->daemonPort));
  r->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (r->fd < 0) {
    roundFailed(s);
    return;
  }
  setSocketOptions(r->fd);
  _ryx_set_socket_blocking_mode(r->fd, 0);
  if (connect(r->fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0) {
    versionOfConnected(s, r);
  } else if (errno == EINPROGRESS || errno == EINTR) {
    r->step = _ryx_Reconnect::kConnect;
    if (!waitFor(s, r, RYXEVM_READ | RYXEVM_WRITE, _ryx_GetLimits()->connectMs)) roundFailed(s);
  } else {
    tryFailed(s);
  }
}

// The negotiation of the first connection failed: a daemon of version 3 is
// reached again through a second connection, otherwise the round failed.
void negotiationFailed(ryx_Session s) {
  _ryx_Reconnect *r = s->reconnecting;
  clearWaits(s, r);
  if (r->fd >= 0) close(r->fd);
  r->fd = -1;
  if (r->secondV3 || r->version != 3) {
    roundFailed(s);
    return;
  }
  r->secondV3 = 1;
  r->attempt = 0;
  startTry(s);
}

void answerReceived(_ryx_Link *link, ryxmb *buffer, void *closure);
void answerLost(_ryx_Link *link, void *closure);

// The link is set up: the first "I" goes out and the answer is awaited.
void startAnswer(ryx_Session s, _ryx_Link *link) {
  _ryx_Reconnect *r = s->reconnecting;
  r->fd = -1;  // the link's now
  r->link = link;
  r->step = _ryx_Reconnect::kAnswer;
  s->link = link;
  s->sessionName[0] = '\0';
  const int rc = SendInitMessage(s);
  s->link = nullptr;
  if (rc != RYX_OK) {
    roundFailed(s);
    return;
  }
  _ryx_ipqSetDataAvailCB(link, answerReceived, s);
  _ryx_ipqSetNoPeerCB(link, answerLost, s);
  if (ryxevm_AddTimer(s, &r->timerId, uint32_t(_ryx_GetLimits()->replyMs), stepTimeout,
                      nullptr) != 0) {
    r->timerId = nullptr;
    roundFailed(s);
  }
}

// A whole record has arrived.
void recordComplete(ryx_Session s) {
  _ryx_Reconnect *r = s->reconnecting;
  clearWaits(s, r);
  const uint32_t local = s->daemonHost == 0 ? 1 : 0;
  switch (r->step) {
    case _ryx_Reconnect::kVersion: {
      if (ryx_get_u32(r->record) != 0) {
        tryFailed(s);
        return;
      }
      const uint32_t version = ryx_get_u32(r->record + 4);
      if (!r->secondV3) {
        r->version = version;
        if ((version != 3 && version != 4) || !writeVersionRec(r->fd, 4, local)) {
          roundFailed(s);
          return;
        }
        r->records = 0;
        readRecord(s, r, _ryx_Reconnect::kExtRecord, kRecordSize);
        return;
      }
      unsigned char mine[kRecordSize];
      _ryx_ipqDescribeTransport(mine);
      if (version != 3 || !writeVersionRec(r->fd, 3, local) ||
          !_ryxl_writeFull(r->fd, mine, kRecordSize)) {
        roundFailed(s);
        return;
      }
      readRecord(s, r, _ryx_Reconnect::kV3Record, kRecordSize);
      return;
    }
    case _ryx_Reconnect::kExtRecord: {
      _ryx_Link *link = nullptr;
      const int rc = negotiateRecord(&link, s, r->fd, r->record);
      if (rc == RYXL_OK) {
        startAnswer(s, link);
      } else if (rc == kNextRecord && ++r->records < kMaxNegotiationRecords) {
        readRecord(s, r, _ryx_Reconnect::kExtRecord, kRecordSize);
      } else if (rc == kNextRecord || rc == RYXL_NEGOTIATION) {
        negotiationFailed(s);
      } else {
        roundFailed(s);
      }
      return;
    }
    case _ryx_Reconnect::kV3Record: {
      unsigned char mine[kRecordSize];
      _ryx_ipqDescribeTransport(mine);
      _ryx_Link *link = nullptr;
      if (ryx_get_i32(r->record) != ryx_get_i32(mine) ||
          _ryx_ipqInit(&link, s, r->record, r->fd) != 0 || link == nullptr) {
        roundFailed(s);
        return;
      }
      startAnswer(s, link);
      return;
    }
    default:
      return;
  }
}

void stepIo(ryx_Session s, void * /*closure*/, int /*kind*/, void * /*id*/) {
  _ryx_Reconnect *r = s->reconnecting;
  if (r == nullptr || r->fd < 0) return;
  if (r->ioPolled) {
    short events = 0;
    if (r->ioCondition & RYXEVM_READ) events |= POLLIN;
    if (r->ioCondition & RYXEVM_WRITE) events |= POLLOUT;
    struct pollfd p = {r->fd, events, 0};
    if (poll(&p, 1, 0) <= 0) return;
  }
  if (r->step == _ryx_Reconnect::kConnect) {
    clearWaits(s, r);
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(r->fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
      versionOfConnected(s, r);
    else
      tryFailed(s);
    return;
  }
  if (r->step != _ryx_Reconnect::kVersion && r->step != _ryx_Reconnect::kExtRecord &&
      r->step != _ryx_Reconnect::kV3Record)
    return;
  ssize_t n = recv(r->fd, r->record + r->have, size_t(r->need - r->have), MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    // The daemon went or refused in the middle of a record.
    if (r->step == _ryx_Reconnect::kVersion)
      tryFailed(s);
    else if (r->step == _ryx_Reconnect::kExtRecord)
      negotiationFailed(s);
    else
      roundFailed(s);
    return;
  }
  r->have += int(n);
  if (r->have == r->need) recordComplete(s);
}

void stepTimeout(ryx_Session s, void * /*closure*/, int /*kind*/, void *id) {
  _ryx_Reconnect *r = s->reconnecting;
  if (r == nullptr || id != r->timerId) return;
  r->timerId = nullptr;
  switch (r->step) {
    case _ryx_Reconnect::kPause:
      startTry(s);
      return;
    case _ryx_Reconnect::kConnect:
    case _ryx_Reconnect::kVersion:
      tryFailed(s);
      return;
    case _ryx_Reconnect::kExtRecord:
      negotiationFailed(s);
      return;
    default:  // no record or no answer in time
      roundFailed(s);
      return;
  }
}

void answerLost(_ryx_Link *link, void *closure) {
  ryx_Session s = static_cast<ryx_Session>(closure);
  _ryx_Reconnect *r = s->reconnecting;
  if (r == nullptr || r->link != link) return;
  roundFailed(s);  // closes the link
}

// The daemon's answer "R": the handshake completes at once, as it does
// when waited for.
void answerReceived(_ryx_Link *link, ryxmb *buffer, void *closure) {
  ryx_Session s = static_cast<ryx_Session>(closure);
  _ryx_Reconnect *r = s->reconnecting;
  if (r == nullptr || r->link != link) return;
  _ryx_ipqSetDataAvailCB(link, nullptr, nullptr);
  _ryx_ipqSetNoPeerCB(link, nullptr, nullptr);
  r->link = nullptr;
  s->link = link;
  const int rc = AnsweredByDaemon(s, buffer);
  if (rc != RYX_OK) {
    if (s->link != nullptr) {
      _ryx_Link *l = s->link;
      s->link = nullptr;
      _ryx_link_close(l);
    }
    roundFailed(s);
    return;
  }
  endRound(s);
  _ryx_RunHooks(s, RYX_HOOK_DAEMON_RECONNECT, nullptr);
}

void reconnectLoop(ryx_Session s) {
  for (;;) {
    s->reconnectTimer = nullptr;
    if (_ryx_TryToConnect(s) == RYX_OK) {
      _ryx_RunHooks(s, RYX_HOOK_DAEMON_RECONNECT, nullptr);
      return;
    }
    if (s->reconnectTimer != nullptr || s->terminated) return;
    void *id = nullptr;
    if (ryxevm_AddTimer(s, &id, _ryx_GetLimits()->reconnectMs, TryToReconnect, nullptr) == 0) {
      s->reconnectTimer = id;
      return;
    }
    _ryx_GenerateOutOfMemoryAdvisory(s);
    _ryx_sleep(5000);
  }
}

void TryToReconnect(ryx_Session s, void * /*closure*/, int /*kind*/, void * /*id*/) {
  s->reconnectTimer = nullptr;
  if (s->terminated || s->link != nullptr || s->reconnecting != nullptr) return;
  _ryx_Reconnect *r = static_cast<_ryx_Reconnect *>(calloc(1, sizeof(_ryx_Reconnect)));
  if (r == nullptr) {
    reconnectLoop(s);
    return;
  }
  r->fd = -1;
  s->reconnecting = r;
  startTry(s);
}

void GenerateFastProducerAdvisory(ryx_Session s, const char *advClass) {
  ++s->fastProducerCount;
  if (s->fastProducerCount % 100 != 1) return;
  unsigned char msg[256];
  int rc = ryxadv_InitPrivate(s, msg, sizeof msg, advClass, "SYSTEM", "CLIENT.FASTPRODUCER",
                              nullptr);
  if (rc != 0) {
    fprintf(stderr, "Failed to build fast producer advisory (%s).\n", ryxadv_ErrorText(s, rc));
    return;
  }
  char subject[128];
  snprintf(subject, sizeof subject, "%s.%s.%s.%s", "_RYX", advClass, "SYSTEM",
           "CLIENT.FASTPRODUCER");
  rc = _ryx_GenerateAdvisoryMessage(s, nullptr, subject, RYXMSG_TYPE_MSG, 0, msg);
  if (rc != 0)
    fprintf(stderr, "Failed to deliver fast producer adivsory (%s)\n", ryx_ErrorText(s, rc));
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Daemon text

int _ryxl_local_daemon_text(const char *text) {
  if (text == nullptr || strncmp(text, "tcp:", 4) != 0) return 0;
  const char *p = text + 4;
  if (*p == '\0' || strlen(p) > 5) return 0;
  long port = 0;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    port = port * 10 + (*p - '0');
  }
  return port >= 1 && port <= 65535;
}

int _ryxl_map_port(const char *text, uint32_t *host, int *port) {
  if (text == nullptr || strncmp(text, "tcp:", 4) != 0) return 0;
  const char *rest = text + 4;
  const char *colon = strchr(rest, ':');
  if (colon == nullptr) {
    *host = 0;
    *port = atoi(rest);
    return 1;
  }
  char name[128];
  size_t n = static_cast<size_t>(colon - rest);
  if (n > sizeof name - 1) n = sizeof name - 1;
  memcpy(name, rest, n);
  name[n] = '\0';
  uint32_t addr = 0;
  if (inet_pton(AF_INET, name, &addr) != 1 && !_ryx_getHostByName(name, &addr)) return 0;
  *host = addr;
  *port = atoi(colon + 1);
  return 1;
}

char *_ryx_IpAddrToStr(uint32_t address, char *buffer) {
  char tmp[32];
  snprintf(tmp, sizeof tmp, "%08lX", static_cast<unsigned long>(address));
  size_t n = strlen(tmp);
  memcpy(buffer, tmp + (n - 8), 9);
  return buffer;
}

// ---------------------------------------------------------------------------
// Socket I/O of the negotiation

int _ryxl_readFull(int socket, unsigned char *buffer, int size, int timeoutMs) {
  int64_t deadline = _ryx_monotonicMs() + timeoutMs;
  int got = 0;
  while (got < size) {
    if (!waitSocket(socket, POLLIN, deadline)) return 0;
    ssize_t n = recv(socket, buffer + got, static_cast<size_t>(size - got), MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<int>(n);
    } else if (n == 0) {
      return 0;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return 0;
    }
  }
  return 1;
}

int _ryxl_writeFull(int socket, const unsigned char *buffer, int size) {
  int64_t deadline = _ryx_monotonicMs() + _ryx_GetLimits()->recordMs;
  int done = 0;
  while (done < size) {
    ssize_t n = send(socket, buffer + done, static_cast<size_t>(size - done),
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<int>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitSocket(socket, POLLOUT, deadline)) return 0;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return 0;
    }
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Link

int _ryx_link_open(_ryx_Link **link, ryx_Session s) {
  *link = nullptr;
  int fd = -1;
  unsigned char vrec[kVersionRecordSize];
  int rc = connectToDaemon(s, &fd, vrec);
  if (rc != RYXL_OK) return rc;
  uint32_t local = s->daemonHost == 0 ? 1 : 0;
  uint32_t version = ryx_get_u32(vrec + 4);
  if (version != 3 && version != 4) {
    close(fd);
    return RYXL_BAD_VERSION;
  }
  if (!writeVersionRec(fd, 4, local)) {
    close(fd);
    return RYXL_NEGOTIATION;
  }
  rc = negotiateV4(link, s, fd);
  if (rc == RYXL_OK) return RYXL_OK;
  close(fd);
  if (rc != RYXL_NEGOTIATION || version != 3) return rc;

  // An older daemon: a second connection speaking version 3.
  rc = connectToDaemon(s, &fd, vrec);
  if (rc != RYXL_OK) return rc;
  if (ryx_get_u32(vrec + 4) != 3) {
    close(fd);
    return RYXL_BAD_VERSION;
  }
  if (!writeVersionRec(fd, 3, local)) {
    close(fd);
    return RYXL_NEGOTIATION;
  }
  rc = negotiatePV3(link, s, fd);
  if (rc != RYXL_OK) close(fd);
  return rc;
}

void _ryx_link_close(_ryx_Link *link) {
  if (link != nullptr) _ryx_ipqTerminate(link, 0);
}

void _ryx_link_terminate(_ryx_Link *link) {
  if (link != nullptr) _ryx_ipqTerminate(link, 1);
}

// ---------------------------------------------------------------------------
// Connection and handshake

int _ryx_TryToConnect(ryx_Session s) {
  _ryx_Link *link = nullptr;
  int rc = _ryx_link_open(&link, s);
  switch (rc) {
    case RYXL_OK:
      break;
    case RYXL_NO_DAEMON:
    case RYXL_FOREIGN_DAEMON:
      return RYX_DAEMON_NOT_CONNECTED;
    case RYXL_BAD_VERSION:
      return RYX_VERSION_MISMATCH;
    default:
      return RYX_INIT_FAILURE;
  }
  if (s->synchronous) _ryx_ipqSetBlockingMode(link, 1);
  s->link = link;
  rc = ConnectedToDaemon(s);
  if (rc != RYX_OK && s->link != nullptr) {
    _ryx_Link *l = s->link;
    s->link = nullptr;
    _ryx_link_close(l);
  }
  return rc;
}

int _ryx_HandleInitResponse(ryx_Session s, const void *message, uint32_t length) {
  const unsigned char *msg = static_cast<const unsigned char *>(message);
  if (!_ryx_MessageValid(msg, length)) return RYX_INIT_FAILURE;
  _ryxmsg_convArea area;
  area.size = sizeof area.u.bytes;
  ryxmsg_Type type = 0;
  uint32_t size = 0;
  const void *data = nullptr;
  if (ryxmsg_GetField(&area, msg, "mtype", &type, &size, &data) != 0 ||
      type != RYXMSG_TYPE_STRING || size < 2 || memcmp(data, "R", 2) != 0)
    return RYX_INIT_FAILURE;
  const void *nested = nullptr;
  if (ryxmsg_GetField(&area, msg, "data", &type, &size, &nested) != 0 ||
      type != RYXMSG_TYPE_MSG || !_ryx_MessageValid(static_cast<const unsigned char *>(nested), size))
    return RYX_INIT_FAILURE;
  if (ryxmsg_GetField(&area, nested, "error", &type, &size, &data) == 0 &&
      type == RYXMSG_TYPE_INT && size == 4)
    return ryx_get_i32(data);
  const void *addr = nullptr, *port = nullptr;
  if (ryxmsg_GetField(&area, nested, "ipaddr", &type, &size, &addr) != 0 ||
      type != RYXMSG_TYPE_IPDATA || size != 4)
    return RYX_NETWORK_NOT_FOUND;
  if (ryxmsg_GetField(&area, nested, "ipport", &type, &size, &port) != 0 ||
      type != RYXMSG_TYPE_IPDATA || size != 2)
    return RYX_SERVICE_NOT_FOUND;
  s->localAddr = ryx_get_ipaddr(addr);
  s->localPort = ryx_get_ipport(port);
  char hex[16];
  _ryx_IpAddrToStr(ntohl(s->localAddr), hex);
  snprintf(s->sessionName, 128, "%s.%lX%lX%lX", hex, static_cast<unsigned long>(getpid()),
           static_cast<unsigned long>(s->created),
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(s)));
  return RYX_OK;
}

void _ryx_DaemonEofCallback(_ryx_Link *link, void *session) {
  ryx_Session s = static_cast<ryx_Session>(session);
  if (s->link == link) s->link = nullptr;
  _ryx_link_close(link);
  // A hook or listener below may end the session, or free it.
  int destroyed = 0;
  int *outer = s->destroyed;
  s->destroyed = &destroyed;
  _ryx_RunHooks(s, RYX_HOOK_DAEMON_DISCONNECT, nullptr);
  if (!destroyed && !s->terminated) {
    unsigned char adv[256];
    int rc = ryxadv_InitPrivate(s, adv, sizeof adv, "WARN", "SYSTEM", "RYXD.DISCONNECTED", nullptr);
    if (rc == 0)
      _ryx_GenerateAdvisoryMessage(s, nullptr, "_RYX.WARN.SYSTEM.RYXD.DISCONNECTED",
                                   RYXMSG_TYPE_MSG, 0, adv);
    else
      fprintf(stderr, "Nimbrel unable to build disconnected message (err = %d).\n", rc);
  }
  if (destroyed) {
    if (outer != nullptr) *outer = 1;
    return;
  }
  s->destroyed = outer;
  if (s->synchronous || s->reconnectTimer != nullptr || s->reconnecting != nullptr ||
      s->terminated)
    return;
  void *id = nullptr;
  if (ryxevm_AddTimer(s, &id, 0, TryToReconnect, nullptr) == 0) {
    s->reconnectTimer = id;
    return;
  }
  _ryx_GenerateOutOfMemoryAdvisory(s);
  reconnectLoop(s);
}

void _ryx_CancelReconnect(ryx_Session s) {
  if (s != nullptr) endRound(s);
}

void _ryx_DaemonErrorCallback(_ryx_Link * /*link*/, int /*status*/, void *session) {
  _ryx_GenerateOutOfMemoryAdvisory(static_cast<ryx_Session>(session));
}

int _ryx_SendToDaemon(ryx_Session s, const unsigned char * /*subject*/, ryxmb *buffer) {
  if (buffer == nullptr) return RYX_NO_MEMORY;
  _ryx_Link *link = s->link;
  if (link == nullptr) return RYX_DAEMON_NOT_CONNECTED;
  int ok = _ryx_ipqEnqueue(link, buffer, 0);
  if (!ok || link->status == RYX_IPQ_NO_PEER) {
    switch (link->status) {
      case RYX_IPQ_NO_MEMORY:
        return RYX_NO_MEMORY;
      case RYX_IPQ_LIMIT:
        GenerateFastProducerAdvisory(s, "ERROR");
        return RYX_OK;
      case RYX_IPQ_NO_PEER:
        // During the handshake the caller drops the link itself; afterwards
        // this is a link loss.
        if (link->noPeer != nullptr) _ryx_DaemonEofCallback(link, s);
        return RYX_DAEMON_NOT_CONNECTED;
      default:
        break;
    }
  }
  if (s->link == link && link->pendingCount >= RYX_FAST_PRODUCER_PENDING)
    GenerateFastProducerAdvisory(s, "WARN");
  return RYX_OK;
}

int _ryx_SendListenMessage(ryx_Session s, ryx_ListenId listen, const unsigned char *subject,
                           const char *mtype) {
  unsigned char msg[1000];
  const uint32_t cap = sizeof msg;
  int rc = ryxmsg_Init(s, msg, cap);
  if (rc == 0) rc = ryxmsg_Append(s, msg, cap, "mtype", RYXMSG_TYPE_STRING, 0, mtype);
  if (rc == 0) rc = ryxmsg_Append(s, msg, cap, "sub", RYXMSG_TYPE_SUBJECT, 0, subject);
  if (rc == 0 && strcmp(mtype, "L") == 0 && listen != nullptr &&
      listen->privateInbox != nullptr) {
    char text[RYX_SUBJ_BUFFER];
    if (_ryx_subListSubjectString(&listen->privateInbox->itemRef, text, sizeof text, '.') > 0)
      rc = ryxmsg_Append(s, msg, cap, "return", RYXMSG_TYPE_STRING, 0, text);
  }
  if (rc != 0) return RYX_NO_MEMORY;
  uint32_t len = ryx_get_u32(msg);
  ryxmb *buf = _ryxmb_Alloc(s, len);
  if (buf == nullptr) return RYX_NO_MEMORY;
  memcpy(buf->data, msg, len);
  buf->length = len;
  if (strcmp(mtype, "L") == 0) {
    // A hook may close the listen: it is not announced then.
    void *watched = listen;
    _ryx_ListenWatch watch{&watched, listen != nullptr ? 1 : 0, s->listenWatches};
    s->listenWatches = &watch;
    rc = _ryx_RunHooks(s, RYX_HOOK_BEFORE_LISTEN_START, buf);
    s->listenWatches = watch.prev;
    if (rc != 0 || (listen != nullptr && watched == nullptr)) {
      _ryxmb_Release(buf);
      return rc;
    }
  }
  rc = _ryx_SendToDaemon(s, subject, buf);
  _ryxmb_Release(buf);
  return rc;
}

}  // extern "C"
