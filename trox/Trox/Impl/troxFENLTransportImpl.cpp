// The reliable multicast transport, entry 2 of the registry (connection
// type 4). Each channel owns one Fenl context on a multicast group and a
// unicast port; its peers are found through the engine's statuses and a join
// exchange in the channel's own header. Messages above the fragment size go
// out as fragments and are reassembled by the reader; every loss the engine
// cannot repair reaches the reader as -61, -62 or -63. Login and source
// directory messages of protocol type 0 go through the channel's login and
// directory caches and are sent to the nodes one by one, targeted.
//
// The cache headers declare the codec's return codes, which trox.h defines
// as macros of the same values: they come first.
#include "Trox/Impl/XaqDirectoryCache.h"
#include "Trox/Impl/XaqLoginCache.h"
#include "Trox/Impl/troxFENLTransportImpl.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <stdarg.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Common/Log/fenl_Status.h"
#include "Engine/fenlE_Node.h"
#include "Engine/fenlE_User.h"
#include "Lanx/Impl/lanxsrvr.h"
#include "Trox/Impl/troxImpl_int.h"
#include "Wrapper/Userlevel/C/fenlCW_Context.h"
#include "transport_utils/kytAlloc.h"
#include "transport_utils/kytHash.h"
#include "transport_utils/kytPipe.h"

extern "C" int troxFENLReadCallback(void *arg);
TroxBuffer *troxFENLReadEntry(TroxChannel *c, int32_t *readRet, TroxError *error);

namespace {

constexpr const char *kTroxSource = "Trox/Impl/troxFENLTransportImpl.cpp";
const int32_t kBufferLink = static_cast<int32_t>(offsetof(TroxBuffer, listLink));
const int32_t kEntryLink = static_cast<int32_t>(offsetof(TroxReassemblyEntry, listLink));
constexpr uint32_t kMaxFrag = TROX_FENL_MAX_FRAGMENT;
constexpr uint32_t kRoom = kMaxFrag + 9;  // packet room of one channel message
constexpr uint32_t kMinOutput = 200000;
constexpr uint32_t kPingTimeout = 30;
constexpr uint32_t kJoinSeen = 0x8000;

std::atomic<uint32_t> connectTimeoutMs{30000};
// Least time between two joins to one node that sends data but has not
// joined this channel (ms).
std::atomic<uint32_t> rejoinIntervalMs{1000};
std::atomic<uint32_t> hbPeriod{0};
std::atomic<uint32_t> hbCount{0};
std::atomic<uint32_t> inboundLimit{0};
std::atomic<uint32_t> rcvBufKB{0};
std::atomic<uint32_t> sndBufKB{0};
std::atomic<uint32_t> reassemblyLimit{0};
std::atomic<uint32_t> maxNodes{0};
// Least time between two comparisons of a channel's nodes with its engine's
// (ms), while the table is below the engine's most nodes.
std::atomic<uint32_t> reconcileIntervalMs{1000};
// How long an active channel drops the data of a node that has not joined
// it before telling the application that it is not hearing that node (ms).
std::atomic<uint32_t> unheardReportMs{2000};

struct Transport {
  std::mutex lock;
  TroxDumpFunc inputDump = nullptr;
  TroxDumpFunc outputDump = nullptr;
  // The engine log of contexts opened afterwards (tests): off by default.
  int32_t engineLogLevel = -1;
  char engineLogPath[256] = {};
};
Transport transport;

struct Node {
  kyt_dlink link;
  uint64_t id = 0;
  uint32_t address = 0;  // network order
  uint16_t port = 0;
  uint16_t replyPort = 0;  // of the engine's node (its address record's third field)
  uint16_t flags = 0;
  uint64_t lastJoinMs = 0;  // when this channel last sent it a join
  uint64_t lastAnswerMs = 0;  // when this channel last answered a join of it
  uint64_t lastJoinHeardMs = 0;  // when this channel last read a compatible join of it
  // When this channel sent it a join while it had not joined (0: none since
  // its answer): the node's next join is that answer.
  uint64_t answerDueMs = 0;
  // While it has not joined an active channel: since when its data has been
  // dropped (ms, 0: none since its last reset), whether the application was
  // told that it is not hearing it, and whether messages of it were lost
  // (dropped, or unfinished at its reboot): reported when it joins.
  uint64_t droppingSinceMs = 0;
  bool unheardReported = false;
  bool lostBeforeJoin = false;
  XaqLoginNode login;  // the node's login state, kept by the login cache
};

int nodeEqual(const void *key, const void *rec) {
  return static_cast<const Node *>(rec)->id == *static_cast<const uint64_t *>(key);
}
// The id holds the address in its low half and the ports above it: both
// halves are mixed, so the nodes of one address spread over the buckets.
uint32_t nodeHash(const void *key) {
  const uint64_t id = *static_cast<const uint64_t *>(key) * 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(id >> 32);
}
uint32_t nodeKey(const void *rec) { return nodeHash(&static_cast<const Node *>(rec)->id); }

// Everything a multicast channel owns besides the common channel record;
// the record's transportConnection points at it.
struct FenlChan {
  FenlContext *ctx = nullptr;
  kyt_pipe pipe;
  std::mutex pipeLock;
  std::atomic<uint8_t> pendingError{0};
  char pendingText[256] = {};
  int32_t pipeSignalled = 0;
  std::atomic<int32_t> callbackRefused{0};
  std::atomic<bool> closing{false};  // a close from another thread ends the reads
  // Reads under way; a write takes up waiting joins and statuses only while
  // there are none (takeUpLock held while it does, which a read waits for).
  std::atomic<int32_t> readers{0};
  std::mutex takeUpLock;
  // Engine messages a write took from the engine and left for the reads, in
  // their order (a ring of heldCap entries): the next reads take them before
  // asking the engine for more.
  fenlCW_NativePkt **held = nullptr;
  uint32_t heldCap = 0, heldHead = 0, heldCount = 0;
  uint32_t batchCap = 0;
  fenlCW_NativePkt **batch = nullptr;
  int32_t count = 0;
  int32_t pos = 0;
  // Entries of the batch below this one a write has taken up already (all
  // of a batch refilled from held, none of one fresh from the engine).
  int32_t takenUp = 0;
  fenlCW_NativePkt *curEngine = nullptr;
  int32_t curPacked = 0;
  uint32_t outputBuffers = kMinOutput;
  // Transport info.
  uint32_t flags = 0;
  uint32_t ownAddress = 0;  // network order
  uint16_t ownPort = 0;
  uint16_t recvPort = 0;
  bool disconnectOnGaps = false;
  uint64_t gapsDetected = 0;
  uint64_t invalidMessages = 0;  // channel messages dropped for their header
  // Gap statuses about nodes that have not joined this channel: traced and
  // counted, never reported as its losses.
  uint64_t strangerStatuses = 0;
  uint32_t joinsTried = 0;  // joins this channel set out to send
  std::mutex cacheLock;
  // Under cacheLock: the application's login stream and source directory.
  XaqLoginCache login;
  XaqDirectoryCache directory;
  KytHashTable nodes{};
  bool nodesReady = false;
  // The table holds only nodes its engine has: the engine's count of
  // removed nodes when the table was last compared with the engine's, and
  // when (ms). A usable node found last (null when none is known).
  uint64_t engineRemovedSeen = 0;
  uint64_t reconciledMs = 0;
  uint64_t walkedMs = 0;  // when the table was last walked for such nodes
  uint64_t rejoinWalkMs = 0;  // when the table was last walked for unanswered joins
  const struct Node *usableHint = nullptr;
  TroxFENLJoinInfo join{};
  // A channel accepted from a multicast server: it uses the server's
  // context (not its own) and has no transport info.
  struct FenlServer *server = nullptr;
  // Deadline of the read that connect and initChannel run (ms, monotonic);
  // 0 for none.
  uint64_t readDeadline = 0;
  bool blocking = false;

  FenlChan() {
    xaqLoginCacheInit(&login);
    xaqDirectoryCacheInit(&directory);
    login.directory = &directory;
    login.transportFlags = &flags;
  }
  ~FenlChan() {
    xaqLoginCacheFree(&login);
    xaqDirectoryCacheDestroy(&directory);
  }
  FenlChan(const FenlChan &) = delete;
  FenlChan &operator=(const FenlChan &) = delete;
};

FenlChan *chanOf(TroxChannel *c) { return static_cast<FenlChan *>(c->transportConnection); }

// The multicast record of a server: its context and wake-up pipe, shared
// with the channels accepted from it (the last of them frees it).
struct FenlServer {
  FenlContext *ctx = nullptr;
  kyt_pipe pipe;
  std::atomic<int32_t> refs{1};
};

void dropServerRecord(FenlServer *r) {
  if (!r || --r->refs > 0) return;
  if (r->ctx) {
    fenl_Error e{};
    fenl_shutdown(r->ctx, &e);
  }
  kyt_destroy_pipe(&r->pipe);
  r->~FenlServer();
  kytFree(r);
}

uint64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

void put16(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
uint32_t get16(const uint8_t *p) { return (uint32_t(p[0]) << 8) | p[1]; }
uint32_t get32(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void trace(TroxChannel *c, uint32_t flag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void trace(TroxChannel *c, uint32_t flag, const char *fmt, ...) {
  if (!(c->dumpFlags & flag)) return;
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  fflush(stdout);
}

// A Fenl context's error as the caller's error.
void fenlErr(TroxError *error, TroxChannel *c, int line, const fenl_Error &e) {
  troxSetError(error, c, e.code != 0 ? TROX_RET_FAILURE : 0, kTroxSource, line,
               "Multicast Error %d (syserr %d): %s", int(e.code), int(e.sysError), e.text);
  if (error) error->sysError = uint32_t(e.sysError);
}
#define FENL_FAIL(error, c, e) fenlErr((error), (c), __LINE__, (e))

// ---- names ----

bool serviceToPort(const char *text, uint16_t *port) {
  *port = 0;
  if (!text) return false;
  for (size_t i = 0; i < 1025 && text[i]; ++i)
    if (!isprint(static_cast<unsigned char>(text[i]))) return false;
  if (strnlen(text, 1026) > 1025) return false;
  char *end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (end != text && *end == '\0' && errno == 0) {
    if (v >= 1 && v <= 65535) {
      *port = uint16_t(v);
      return true;
    }
    return false;
  }
  servent se;
  servent *r = nullptr;
  char buf[1024];
  if (getservbyname_r(text, "udp", &se, buf, sizeof buf, &r) == 0 && r) {
    *port = ntohs(uint16_t(r->s_port));
    return *port != 0;
  }
  if (strcmp(text, "kmvs_trox_sink") == 0) return *port = 14002, true;
  if (strcmp(text, "kmvs_trox_source") == 0) return *port = 14003, true;
  return false;
}

// Network-order address; false when the host has none.
bool hostToAddress(const char *name, uint32_t *address) {
  if (!name || !*name || strcmp(name, "localhost") == 0) {
    *address = htonl(INADDR_LOOPBACK);
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo *res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return false;
  *address = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(res);
  return true;
}

// ---- nodes ----

Node *findNode(FenlChan *f, uint64_t id) {
  return f->nodesReady ? static_cast<Node *>(kytHashTableFind(&f->nodes, &id)) : nullptr;
}

void freeNode(void *rec, uint32_t) {
  Node *n = static_cast<Node *>(rec);
  xaqLoginNodeFree(&n->login);
  n->~Node();
  kytFree(n);
}

// A node that left or rebooted: inactive, with no login state.
void resetNode(FenlChan *f, Node *n) {
  std::lock_guard<std::mutex> g(f->cacheLock);
  n->flags = FENL_NODE_INACTIVE;
  n->droppingSinceMs = 0;
  n->answerDueMs = 0;
  n->login.streamState = n->login.dataState = n->login.code = 0;
  n->login.posting = 0;
  xaqBufWipe(&n->login.text);
}

// Zeroes bytes that held a login request (and so possibly the password)
// before their memory goes back to a pool.
void wipe(void *p, size_t n) {
  if (p && n) explicit_bzero(p, n);
}

// A node other than `except` that has joined or may still join. The one
// found last is tried first: a table full of strangers' nodes is walked
// only when that one is gone.
bool usableNodeExists(FenlChan *f, const Node *except) {
  if (!f->nodesReady) return false;
  const Node *hint = f->usableHint;
  if (hint && hint != except && !(hint->flags & FENL_NODE_INACTIVE)) return true;
  KytHashIter it;
  kytHashIterInit(&it, &f->nodes);
  for (kytHashIterFirst(&it); it.current; kytHashIterNext(&it)) {
    const Node *n = static_cast<const Node *>(it.current);
    if (n != except && !(n->flags & FENL_NODE_INACTIVE)) {
      f->usableHint = n;
      return true;
    }
  }
  return false;
}

// Takes a node out of the table and frees it.
void removeNode(FenlChan *f, Node *n) {
  {
    std::lock_guard<std::mutex> g(f->cacheLock);
    kytHashTableRemove(&f->nodes, &n->id);
    xaqLoginCacheRemoveNode(&f->login, &n->login);
  }
  if (f->usableHint == n) f->usableHint = nullptr;
  freeNode(n, 0);
}

// The channel's engine (none for the read path without a context).
fenlE_Engine *engineOf(FenlChan *f) { return f->ctx ? f->ctx->engine : nullptr; }

// Whether the engine has the node of this address record: the channel
// takes in only such nodes (without an engine, every node).
bool engineHas(FenlChan *f, const fenlE_Addr &a) {
  fenlE_Engine *e = engineOf(f);
  return !e || fenlE_Node_exists(e, &a) != 0;
}

// The most nodes the channel's table holds: the engine's most.
uint32_t mostNodes(FenlChan *f) {
  fenlE_Engine *e = engineOf(f);
  return e ? e->node->maxNodes : 65536u;
}

// ---- sending ----

fenlCW_NativePkt *getPacket(TroxChannel *c, uint32_t room, TroxError *error) {
  FenlChan *f = chanOf(c);
  fenl_Error e{};
  if (!f->ctx) {
    TROX_ERR(error, c, TROX_RET_FAILURE, "Multicast Error %d (syserr %d): %s", 1, 0,
             "Multicast context is shut down");
    return nullptr;
  }
  fenlCW_NativePkt *p = fenl_getPacket(f->ctx, room, nullptr, &e);
  if (!p) FENL_FAIL(error, c, e);
  return p;
}

// Sends the packet's current message of len bytes; the size handed over, or
// -1 (error filled, packet released).
int32_t sendPacket(TroxChannel *c, fenlCW_NativePkt *p, uint32_t len, TroxError *error) {
  FenlChan *f = chanOf(c);
  fenl_Error e{};
  p->length = uint16_t(len);
  int32_t n = fenl_send(f->ctx, 0, p, &e);
  if (n < 0) {
    fenl_releasePacket(f->ctx, p, nullptr);
    FENL_FAIL(error, c, e);
  }
  return n;
}

// Room left in a packet behind its cursor.
uint32_t roomOf(const fenlCW_NativePkt *p) {
  const uint32_t used = uint32_t(p->cursor - p->body);
  return p->bodyLength > used ? p->bodyLength - used : 0;
}

uint16_t takeFragmentId(TroxChannel *c) {
  troxChannelLock(c);
  uint32_t id = c->nextFragmentId;
  if (id == 0 || id > 0xFFFF) id = 1;
  c->nextFragmentId = id >= 0xFFFF ? 1 : id + 1;
  troxChannelUnlock(c);
  return uint16_t(id);
}

// One targeted message (fragmented when long) to one node.
int32_t sendToNode(TroxChannel *c, const Node *n, const uint8_t *msg, uint32_t len,
                   TroxError *error) {
  if (len <= kMaxFrag) {
    fenlCW_NativePkt *p = getPacket(c, kRoom, error);
    if (!p) return -1;
    uint32_t h = troxFENLPutDataHeader(p->cursor, 1, n->address, n->port);
    memcpy(p->cursor + h, msg, len);
    return sendPacket(c, p, h + len, error) < 0 ? -1 : 0;
  }
  const uint16_t id = takeFragmentId(c);
  uint32_t sent = 0;
  for (uint32_t number = 0; sent < len; ++number) {
    fenlCW_NativePkt *p = getPacket(c, kRoom, error);
    if (!p) return -1;
    uint32_t h = number == 0
                     ? troxFENLPutFirstFragHeader(p->cursor, 1, n->address, n->port, len, id)
                     : troxFENLPutNextFragHeader(p->cursor, 1, n->address, n->port, id, number);
    uint32_t part = kRoom - h;
    if (part > len - sent) part = len - sent;
    memcpy(p->cursor + h, msg + sent, part);
    if (sendPacket(c, p, h + part, error) < 0) return -1;
    sent += part;
    trace(c, 0x40,
          number == 0 ? "sending first fragmented message (fragId %d, seqNum %d) to node %u:%u\n"
                      : "sending subsequent fragmented message (fragID %d, seqNum %d) to node "
                        "%u:%u\n",
          int(id), int(number), ntohl(n->address), unsigned(n->port));
  }
  return 0;
}

bool passes(const Node *n, int kind) {
  if (n->flags & FENL_NODE_INACTIVE) return false;
  if (kind == 1) return (n->flags & FENL_NODE_JOINED) != 0;
  if (kind == 4) return (n->flags & FENL_NODE_LOGGED_IN) != 0;
  return true;
}

// Login (kind 1) and directory (kind 4) messages go to each node, targeted.
// A fragmented message goes fragment by fragment across the nodes, under one
// fragment id: its first fragment to every node, then its next fragment to
// every node, and so on. The caller holds the channel lock and, for write,
// the cache lock, so the nodes that pass stay the same from walk to walk.
int32_t sendToAllNodes(TroxChannel *c, const uint8_t *msg, uint32_t len, int kind,
                       TroxError *error) {
  FenlChan *f = chanOf(c);
  if (!f->nodesReady) return 0;
  const bool fragmented = len > kMaxFrag;
  const uint16_t id = fragmented ? takeFragmentId(c) : 0;
  // Calls send(node) for each node that passes; false at the first failure.
  auto walk = [&](const std::function<bool(Node *)> &send) {
    KytHashIter it;
    kytHashIterInit(&it, &f->nodes);
    for (kytHashIterFirst(&it); it.current; kytHashIterNext(&it)) {
      Node *n = static_cast<Node *>(it.current);
      if (passes(n, kind) && !send(n)) return false;
    }
    return true;
  };
  uint32_t sent = 0;
  bool ok = walk([&](Node *n) {
    fenlCW_NativePkt *p = getPacket(c, kRoom, error);
    if (!p) return false;
    uint32_t h, part = len;
    if (!fragmented) {
      h = troxFENLPutDataHeader(p->cursor, 1, n->address, n->port);
      trace(c, 0x40, "sending targeted message (fragId %d, seqNum %d) to node %u:%u (length=%d)\n",
            0, 0, ntohl(n->address), unsigned(n->port), int(len));
    } else {
      h = troxFENLPutFirstFragHeader(p->cursor, 1, n->address, n->port, len, id);
      part = kRoom - h;
      trace(c, 0x40,
            "sending first fragmented targeted message (fragId %d, seqNum %d) to node %u:%u "
            "(length=%d)\n",
            int(id), 0, ntohl(n->address), unsigned(n->port), int(len));
    }
    memcpy(p->cursor + h, msg, part);
    if (sendPacket(c, p, h + part, error) < 0) return false;
    sent = part;
    if (!fragmented && kind == 4) n->flags |= FENL_NODE_DIRECTORY_SENT;
    return true;
  });
  if (!ok) return -1;
  if (!fragmented || sent == 0) return 0;  // no node passed
  for (uint32_t number = 1; sent < len; ++number) {
    uint32_t part = 0;
    ok = walk([&](Node *n) {
      fenlCW_NativePkt *p = getPacket(c, kRoom, error);
      if (!p) return false;
      const uint32_t h =
          troxFENLPutNextFragHeader(p->cursor, 1, n->address, n->port, id, number);
      part = kRoom - h;
      if (part > len - sent) part = len - sent;
      memcpy(p->cursor + h, msg + sent, part);
      trace(c, 0x40,
            "sending subsequent fragmented targeted message (fragID %d, seqNum %d) to node "
            "%u:%u\n",
            int(id), int(number), ntohl(n->address), unsigned(n->port));
      return sendPacket(c, p, h + part, error) >= 0;
    });
    if (!ok) return -1;
    sent += part;
  }
  if (kind == 4) walk([](Node *n) {
    n->flags |= FENL_NODE_DIRECTORY_SENT;
    return true;
  });
  return 0;
}

// A directory written in one packet goes to every logged-in node as a
// refresh of its own; the sizes handed over count as written. The caller
// holds the channel and cache locks. 0, or -1 with the error at the first
// packet that cannot be had or sent.
int32_t sendDirectoryRefresh(TroxChannel *c, const uint8_t *msg, uint32_t len,
                             int32_t *bytesWritten, TroxError *error) {
  FenlChan *f = chanOf(c);
  if (!f->nodesReady) return 0;
  KytHashIter it;
  kytHashIterInit(&it, &f->nodes);
  for (kytHashIterFirst(&it); it.current; kytHashIterNext(&it)) {
    Node *n = static_cast<Node *>(it.current);
    if (!passes(n, 4)) continue;
    fenlCW_NativePkt *p = getPacket(c, len + 9, error);
    if (!p) return -1;
    const uint32_t h = troxFENLPutDataHeader(p->cursor, 1, n->address, n->port);
    memcpy(p->cursor + h, msg, len);
    const int32_t sent = sendPacket(c, p, h + len, error);
    if (sent < 0) return -1;
    trace(c, 0x40, "sending directory refresh to node %u:%u (length=%d)\n", ntohl(n->address),
          unsigned(n->port), int(len));
    *bytesWritten += sent;
    n->flags |= FENL_NODE_DIRECTORY_SENT;
  }
  return 0;
}

// Join to a node; false with the error filled.
bool sendJoin(TroxChannel *c, Node *n, TroxError *error) {
  FenlChan *f = chanOf(c);
  ++f->joinsTried;
  fenlCW_NativePkt *p = getPacket(c, 510, error);
  if (!p) return false;
  uint32_t len = troxFENLPutJoin(p->cursor, n->address, n->port, &f->join);
  trace(c, 0x80, "sending join message to newly discovered node %u:%u\n", ntohl(n->address),
        unsigned(n->port));
  if (sendPacket(c, p, len, error) < 0) return false;
  n->flags |= FENL_NODE_JOIN_SENT;
  n->lastJoinMs = nowMs();
  if (!(n->flags & FENL_NODE_JOINED)) n->answerDueMs = n->lastJoinMs ? n->lastJoinMs : 1;
  return true;
}

// Data from a node that has not joined this channel: its join or the answer
// to ours was lost (joins travel as data and are lost as data is), and a
// node that is sending data sends no heartbeats to repeat them on. The join
// is sent again, at most once per interval; a node that answered with an
// incompatible join is left alone.
void rejoinIfDue(TroxChannel *c, Node *n) {
  if ((n->flags & FENL_NODE_JOINED) || n->flags == FENL_NODE_INACTIVE) return;
  if (nowMs() - n->lastJoinMs < rejoinIntervalMs.load()) return;
  trace(c, 0x80, "data from node %u:%u, which has not joined: joining it again\n",
        ntohl(n->address), unsigned(n->port));
  n->lastJoinMs = nowMs();  // also when no packet could be had for it
  TroxError ignored{};
  sendJoin(c, n, &ignored);
}

// A compatible join of a node is answered with this channel's, at most once
// an interval. A node that has not joined this channel is answered unless
// one of its joins was answered within the interval: this side's own join
// to its address may have gone to an earlier channel there (closed since,
// and a new one opened on the same port), and a channel that only writes
// answers nothing later. A joined node that joins again has not heard this
// side's join (lost while it was opening): answered unless this side sent
// it a join within the interval. Both sides may hold the other as joined and
// still see one more join (a repeat crossing the answer); answering every
// one would bounce joins between them for ever.
void answerJoin(TroxChannel *c, Node *n) {
  const uint64_t now = nowMs();
  const uint64_t last = (n->flags & FENL_NODE_JOINED) ? n->lastJoinMs : n->lastAnswerMs;
  if (last && now - last < rejoinIntervalMs.load()) return;
  n->lastAnswerMs = n->lastJoinMs = now;  // also when no packet could be had
  TroxError ignored{};
  sendJoin(c, n, &ignored);
}

// Gives the held engine messages back (the channel's context still open).
void releaseHeld(FenlChan *f) {
  fenl_Error e{};
  for (; f->heldCount; --f->heldCount) {
    fenl_releasePacket(f->ctx, f->held[f->heldHead], &e);
    f->heldHead = (f->heldHead + 1) % f->heldCap;
  }
  f->heldHead = 0;
}

void leaveAndShutdown(TroxChannel *c) {
  FenlChan *f = chanOf(c);
  if (f->ctx) {
    fenl_Error e{};
    releaseHeld(f);
    // The current engine message is the batch's entry at pos: each packet
    // is released once.
    int32_t from = f->pos;
    if (f->curEngine) {
      fenl_releasePacket(f->ctx, f->curEngine, &e);
      if (from < f->count && f->batch[from] == f->curEngine) ++from;
      f->curEngine = nullptr;
      f->curPacked = 0;
    }
    for (int32_t i = from; i < f->count; ++i) fenl_releasePacket(f->ctx, f->batch[i], &e);
    f->pos = f->count = 0;
    // The packets of buffers still with the caller go back while their pool
    // exists (the caller holds the channel lock in locking mode 1).
    kyt_dlink *head = reinterpret_cast<kyt_dlink *>(&c->activeBuffers);
    for (kyt_dlink *l = c->activeBuffers.next; l && l != head; l = l->next) {
      auto *b = reinterpret_cast<TroxBuffer *>(reinterpret_cast<char *>(l) - kBufferLink);
      if (b->transportBuffer)
        fenl_releasePacket(f->ctx, static_cast<fenlCW_NativePkt *>(b->transportBuffer), &e);
      b->transportBuffer = nullptr;
    }
    if (fenlCW_NativePkt *p = fenl_getPacket(f->ctx, 9, nullptr, &e)) {
      uint32_t len = troxFENLPutLeave(p->cursor);
      p->length = uint16_t(len);
      if (fenl_send(f->ctx, 0, p, &e) < 0) fenl_releasePacket(f->ctx, p, &e);
    }
    fenl_shutdown(f->ctx, &e);
    f->ctx = nullptr;
  }
  c->state = TROX_CH_STATE_CLOSED;
}

// ---- reassembly ----

struct Assembly {
  TroxReassemblyEntry e;
  uint64_t sender;
  int32_t lastNumber;
  // Its data was given back to make room for a sender within its share:
  // the next fragment reports the loss.
  int32_t evicted;
};

Assembly *asmOf(TroxReassemblyEntry *e) { return reinterpret_cast<Assembly *>(e); }

Assembly *findAssembly(TroxChannel *c, uint32_t id, uint64_t sender) {
  kyt_dlink *head = reinterpret_cast<kyt_dlink *>(&c->reassembly);
  for (kyt_dlink *l = c->reassembly.next; l && l != head; l = l->next) {
    auto *a =
        asmOf(reinterpret_cast<TroxReassemblyEntry *>(reinterpret_cast<char *>(l) - kEntryLink));
    if (a->e.fragmentId == id && a->sender == sender) return a;
  }
  return nullptr;
}

// Calls fn(a) for each unfinished message; fn may drop a.
template <class Fn>
void forEachAssembly(TroxChannel *c, Fn fn) {
  kyt_dlink *head = reinterpret_cast<kyt_dlink *>(&c->reassembly);
  for (kyt_dlink *l = c->reassembly.next; l && l != head;) {
    kyt_dlink *next = l->next;
    fn(asmOf(reinterpret_cast<TroxReassemblyEntry *>(reinterpret_cast<char *>(l) - kEntryLink)));
    l = next;
  }
}

// What an unfinished message takes of the channel's reassembly limit.
uint64_t costOf(const Assembly *a) { return a->evicted ? 0 : a->e.totalLength; }

void dropAssembly(Assembly *a) {
  kyt_dlist_remove(kEntryLink, &a->e);
  troxFreeReassemblyEntry(&a->e);
}

// A sender that left, rebooted or timed out never finishes its messages:
// how many were dropped.
uint32_t dropSenderAssemblies(TroxChannel *c, uint64_t sender) {
  uint32_t dropped = 0;
  forEachAssembly(c, [&](Assembly *a) {
    if (a->sender != sender) return;
    dropAssembly(a);
    ++dropped;
  });
  return dropped;
}

// Room within the channel's reassembly limit for a new message of total
// bytes from sender. Messages of senders that can no longer finish them go
// first. When the limit is still passed, every sender holding unfinished
// messages (the asking one counted) has an equal share of it: a sender
// within its share takes room from those beyond theirs (largest message
// first, its loss reported at its next fragment); one beyond it is refused.
bool makeRoom(TroxChannel *c, uint64_t sender, uint32_t total) {
  FenlChan *f = chanOf(c);
  const uint64_t limit = troxReassemblyChannelLimit();
  std::unordered_map<uint64_t, uint64_t> held;
  uint64_t all = 0;
  forEachAssembly(c, [&](Assembly *a) {
    const Node *n = findNode(f, a->sender);
    if (!n || (n->flags & FENL_NODE_INACTIVE)) {
      dropAssembly(a);
      return;
    }
    held[a->sender] += costOf(a);
    all += costOf(a);
  });
  if (all + total <= limit) return true;
  held.emplace(sender, 0);
  const uint64_t share = limit / held.size();
  if (held[sender] + total > share) return false;
  while (all + total > limit) {
    uint64_t worst = 0, worstHeld = share;
    for (const auto &kv : held)
      if (kv.second > worstHeld) worst = kv.first, worstHeld = kv.second;
    if (worstHeld <= share) return false;
    Assembly *largest = nullptr;
    forEachAssembly(c, [&](Assembly *a) {
      if (a->sender != worst || a->evicted) return;
      if (!largest || a->e.totalLength > largest->e.totalLength) largest = a;
    });
    if (!largest) return false;
    troxReassemblyUnreserve(largest->e.capacity);
    kytFree(largest->e.data);
    largest->e.data = nullptr;
    largest->e.capacity = 0;
    largest->evicted = 1;
    held[worst] -= largest->e.totalLength;
    all -= largest->e.totalLength;
  }
  return true;
}

// Room for need bytes; the block grows as fragments arrive, within the
// process-wide budget, never from the announced total alone.
bool growAssembly(TroxChannel *c, Assembly *a, uint32_t need, TroxError *error) {
  TroxReassemblyEntry *e = &a->e;
  if (need <= e->capacity) return true;
  uint64_t to = uint64_t(e->capacity) * 4;
  if (to < 64 * 1024) to = 64 * 1024;
  if (to > e->totalLength) to = e->totalLength;
  if (to < need) to = need;
  if (!troxReassemblyReserve(to - e->capacity)) {
    to = need;
    if (!troxReassemblyReserve(to - e->capacity)) {
      TROX_ERR(error, c, TROX_RET_NO_BUFFERS,
               "troxRead() Fragmented message of size %u is over the reassembly limit.\n",
               e->totalLength);
      return false;
    }
  }
  char *data = static_cast<char *>(kytMalloc(size_t(to)));
  if (!data) {
    troxReassemblyUnreserve(to - e->capacity);
    TROX_ERR(error, c, TROX_RET_NO_BUFFERS,
             "troxRead() Cannot allocate memory of size %d for read buffer (fragID=%d).\n",
             int(e->totalLength), int(e->fragmentId));
    return false;
  }
  if (e->bytesReceived) memcpy(data, e->data, e->bytesReceived);
  kytFree(e->data);
  e->data = data;
  e->capacity = uint32_t(to);
  return true;
}

void takeAssembled(TroxChannel *c, Assembly *a) {
  troxReassemblyUnreserve(a->e.capacity);
  c->readBuffer.data = a->e.data;
  c->readBuffer.length = a->e.totalLength;
  c->readBufferOwned = 1;
  kytFree(a);
}

// A gap inside a fragmented message: never delivered in part.
int32_t reassemblyGap(TroxChannel *c, Assembly *a, uint32_t expected, uint32_t got,
                      TroxError *error) {
  FenlChan *f = chanOf(c);
  const uint32_t id = a->e.fragmentId;
  dropAssembly(a);
  ++f->gapsDetected;
  TROX_ERR(error, c, -61,
           "troxRead() Attempting to reassemble a message and sequence gap occurred. (fragID=%d; "
           "expected "
           "SeqNum=%d; received SeqNum=%d).\n",
           int(id), int(expected), int(got));
  if (f->disconnectOnGaps) leaveAndShutdown(c);
  return TROX_RET_FAILURE;
}

// 1 with the message in the read buffer, -13 when more is to come, else the
// failure (error filled).
int32_t reassemble(TroxChannel *c, const TroxFENLHeader &h, uint64_t sender, const uint8_t *payload,
                   uint32_t plen, TroxError *error) {
  if (h.opcode == FENL_CHNL_FIRST_FRAG) {
    Assembly *old = findAssembly(c, h.fragmentId, sender);
    if (old) dropAssembly(old);
    if (h.totalLength > troxReassemblyMessageLimit() || !makeRoom(c, sender, h.totalLength)) {
      TROX_ERR(error, c, TROX_RET_NO_BUFFERS,
               "troxRead() Fragmented message of size %u is over the reassembly limit.\n",
               h.totalLength);
      return TROX_RET_FAILURE;
    }
    if (plen > h.totalLength) {
      // A first fragment already past its total: nothing to deliver.
      FenlChan *f = chanOf(c);
      ++f->gapsDetected;
      TROX_ERR(error, c, -61,
               "troxRead() Attempting to reassemble a message and sequence gap occurred. "
               "(fragID=%d; expected "
               "SeqNum=%d; received SeqNum=%d).\n",
               int(h.fragmentId), 0, 0);
      if (f->disconnectOnGaps) leaveAndShutdown(c);
      return TROX_RET_FAILURE;
    }
    auto *a = static_cast<Assembly *>(kytMalloc(sizeof(Assembly)));
    if (!a) {
      TROX_ERR(error, c, TROX_RET_NO_BUFFERS,
               "troxRead() Cannot allocate memory for read buffer (fragID=%d).\n",
               int(h.fragmentId));
      return TROX_RET_FAILURE;
    }
    memset(a, 0, sizeof *a);
    a->e.totalLength = h.totalLength;
    a->e.fragmentId = h.fragmentId;
    a->sender = sender;
    if (!growAssembly(c, a, plen ? plen : 1, error)) {
      kytFree(a);
      return TROX_RET_FAILURE;
    }
    if (plen) memcpy(a->e.data, payload, plen);
    a->e.bytesReceived = plen;
    if (plen == h.totalLength) {
      takeAssembled(c, a);
      return 1;
    }
    kyt_dlist_append(&c->reassembly, kEntryLink, &a->e);
    return TROX_RET_READ_PING;
  }
  Assembly *a = findAssembly(c, h.fragmentId, sender);
  if (!a) return TROX_RET_READ_PING;
  const uint32_t expected = uint32_t(a->lastNumber) + 1;
  if (a->evicted) {
    FenlChan *f = chanOf(c);
    const uint32_t id = a->e.fragmentId;
    dropAssembly(a);
    ++f->gapsDetected;
    TROX_ERR(error, c, -61,
             "troxRead() Fragmented message (fragID=%d) was dropped to make room for the "
             "messages of other senders.\n",
             int(id));
    if (f->disconnectOnGaps) leaveAndShutdown(c);
    return TROX_RET_FAILURE;
  }
  if (h.fragmentNumber != expected) return reassemblyGap(c, a, expected, h.fragmentNumber, error);
  if (plen > a->e.totalLength - a->e.bytesReceived)
    return reassemblyGap(c, a, expected, h.fragmentNumber, error);
  if (!growAssembly(c, a, a->e.bytesReceived + plen, error)) {
    dropAssembly(a);
    return TROX_RET_FAILURE;
  }
  if (plen) memcpy(a->e.data + a->e.bytesReceived, payload, plen);
  a->e.bytesReceived += plen;
  a->lastNumber = int32_t(h.fragmentNumber);
  if (a->e.bytesReceived == a->e.totalLength) {
    kyt_dlist_remove(kEntryLink, &a->e);
    takeAssembled(c, a);
    return 1;
  }
  return TROX_RET_READ_PING;
}

// ---- read ----

void inputDump(TroxChannel *c) {
  TroxDumpFunc hook;
  {
    std::lock_guard<std::mutex> g(transport.lock);
    hook = transport.inputDump;
  }
  if ((c->dumpFlags & 0x10) && hook && c->readBuffer.length != 0)
    hook(c->readBuffer.data, c->readBuffer.length, c->socketId);
}

int32_t allNodesGone(TroxChannel *c, TroxError *error, const char *suffix, uint32_t code) {
  trace(c, 0x80,
        "shutting down FENL and sending a multicast leave msg because this was the last node\n");
  leaveAndShutdown(c);
  if (suffix)
    TROX_ERR(error, c, TROX_RET_FAILURE,
             "troxRead All nodes on network are now unavailable.  Connection is down. %s%u ",
             suffix, code);
  else
    TROX_ERR(error, c, TROX_RET_FAILURE,
             "troxRead All nodes on network are now unavailable.  Connection is down. ");
  return TROX_RET_FAILURE;
}

Node *addNode(FenlChan *f, uint64_t id, uint32_t address, uint16_t port) {
  void *mem = kytMalloc(sizeof(Node));
  if (!mem) return nullptr;
  Node *n = new (mem) Node();
  n->id = id;
  n->address = address;
  n->port = port;
  n->flags = FENL_NODE_INACTIVE;
  n->login.flags = &n->flags;
  std::lock_guard<std::mutex> g(f->cacheLock);
  kytHashTableInsert(&f->nodes, &n->id, n);
  kytHashTableGrowIfFull(&f->nodes, nodeKey);
  xaqLoginCacheAddNode(&f->login, &n->login);
  return n;
}

// A message made by the login cache becomes what read hands out (1). The
// read buffer keeps it when it already holds it (a message passed on
// unchanged); anything else is copied, since the cache reuses its memory.
// Nothing to hand out leaves the read buffer empty (still 1: read again).
int32_t handOut(TroxChannel *c, const TroxBufferPair &m, TroxError *error) {
  char *old = c->readBuffer.data;
  if (old && m.data == old && m.length <= c->readBuffer.length) {
    c->readBuffer.length = m.length;
    return 1;
  }
  char *copy = nullptr;
  if (m.length) {
    copy = static_cast<char *>(kytMalloc(m.length));
    if (!copy) {
      TROX_ERR(error, c, TROX_RET_NO_BUFFERS,
               "troxRead() Cannot allocate memory of size %d for read buffer.\n", int(m.length));
      return TROX_RET_FAILURE;
    }
    memcpy(copy, m.data, m.length);
  }
  if (c->readBufferOwned) kytFree(old);
  c->readBuffer.data = copy;
  c->readBuffer.length = m.length;
  c->readBufferOwned = copy ? 1 : 0;
  return 1;
}

// After a node left: a new merged login refresh in the read buffer (1),
// nothing (-13), or a failure that ends the channel.
int32_t regenerateLogin(TroxChannel *c, TroxError *error) {
  FenlChan *f = chanOf(c);
  if (c->protocolType != 0) return TROX_RET_READ_PING;
  std::lock_guard<std::mutex> g(f->cacheLock);
  if (!f->login.loginResp.encoded.length || !xaqLoginCacheRecompute(&f->login))
    return TROX_RET_READ_PING;
  TroxBufferPair out{0, nullptr};
  const int32_t ret = xaqLoginCacheRegenerate(&f->login, &out, error);
  if (ret < 0) {
    leaveAndShutdown(c);
    TROX_ERR(error, c, ret, "troxRead Issue generating login message from cache (%u) ",
             unsigned(ret));
    return TROX_RET_FAILURE;
  }
  if (!out.length) return TROX_RET_READ_PING;
  trace(c, 0x40, "sending generated login refresh to client because a node left the network\n");
  return handOut(c, out, error);
}

// Takes the nodes the engine no longer has out of the table (their removal
// statuses may have been dropped, or never raised for a node evicted to
// make room); nodes that can still be used stay when keepUsable is set
// (the comparison then does not count as a whole one). Whether a usable
// node went. Each node is looked up on its own: the engine's lock is held
// for one look-up at a time, never under the cache lock.
bool dropNodesGone(TroxChannel *c, bool keepUsable) {
  FenlChan *f = chanOf(c);
  fenlE_Engine *e = engineOf(f);
  if (!e || !f->nodesReady) return false;
  f->walkedMs = nowMs();
  if (!keepUsable) {
    f->engineRemovedSeen = fenlE_Node_removedCount(e);
    f->reconciledMs = f->walkedMs;
  }
  std::vector<Node *> gone;
  try {
    KytHashIter it;
    kytHashIterInit(&it, &f->nodes);
    for (kytHashIterFirst(&it); it.current; kytHashIterNext(&it)) {
      Node *n = static_cast<Node *>(it.current);
      if (keepUsable && !(n->flags & FENL_NODE_INACTIVE)) continue;
      if (!engineHas(f, {n->address, n->port, n->replyPort})) gone.push_back(n);
    }
  } catch (const std::bad_alloc &) {
    f->engineRemovedSeen = 0;  // compared again at the next chance
    return false;
  }
  bool usableGone = false;
  for (Node *n : gone) {
    usableGone = usableGone || !(n->flags & FENL_NODE_INACTIVE);
    dropSenderAssemblies(c, n->id);
    trace(c, 0x80, "Removed node %llu: no longer known to the engine\n",
          static_cast<unsigned long long>(n->id));
    removeNode(f, n);
  }
  return usableGone;
}

// Joins again, at most once an interval, the nodes this channel joined that
// have not answered: a join that reached a context still opening reaches no
// one, and the node may send nothing that would bring another (a publisher
// that has not started to write). A node that answered with an incompatible
// join is left alone. The table is walked at most once an interval.
void rejoinUnanswered(TroxChannel *c) {
  FenlChan *f = chanOf(c);
  const uint64_t now = nowMs();
  if (!f->ctx || !f->nodesReady || now - f->rejoinWalkMs < rejoinIntervalMs.load()) return;
  f->rejoinWalkMs = now;
  KytHashIter it;
  kytHashIterInit(&it, &f->nodes);
  for (kytHashIterFirst(&it); it.current; kytHashIterNext(&it)) {
    Node *n = static_cast<Node *>(it.current);
    if (!(n->flags & FENL_NODE_JOIN_SENT) || (n->flags & FENL_NODE_JOINED) ||
        now - n->lastJoinMs < rejoinIntervalMs.load())
      continue;
    trace(c, 0x80, "node %u:%u has not answered: joining it again\n", ntohl(n->address),
          unsigned(n->port));
    n->lastJoinMs = now;  // also when no packet could be had
    TroxError ignored{};
    sendJoin(c, n, &ignored);
  }
}

// Compares the table with the engine's nodes when the engine removed nodes
// since the last comparison, at most once an interval: 0 when nothing is to
// be reported, else the read result (a usable node gone as on its time-out:
// the channel ends with the last one, or the merged login is regenerated).
int32_t reconcileNodes(TroxChannel *c, TroxError *error) {
  FenlChan *f = chanOf(c);
  fenlE_Engine *e = engineOf(f);
  if (!e || !f->nodesReady || fenlE_Node_removedCount(e) == f->engineRemovedSeen ||
      nowMs() - f->reconciledMs < reconcileIntervalMs.load())
    return 0;
  if (!dropNodesGone(c, false)) return 0;
  if (!usableNodeExists(f, nullptr)) {
    if (c->state == TROX_CH_STATE_INITIALIZING) return TROX_RET_READ_PING;
    return allNodesGone(c, error, "Multicast Status Msg ", FENL_HB_TIMEOUT);
  }
  return regenerateLogin(c, error);
}

// A node of the engine's taken into the table (as addNode); null when the
// engine no longer has it, when the table is full of nodes it still has
// (beyond the engine's most only while usable nodes wait for the next
// comparison), or, with *noMemory set, when it could not be made. A full
// table is walked for nodes gone at most once an interval: a flood of new
// nodes brings a status for each, and every walk takes the whole table.
Node *admitNode(TroxChannel *c, uint64_t id, const fenlE_Addr &src, bool *noMemory) {
  FenlChan *f = chanOf(c);
  *noMemory = false;
  if (!engineHas(f, src)) {
    trace(c, 0x80, "Not adding node %llu: no longer known to the engine\n",
          static_cast<unsigned long long>(id));
    return nullptr;
  }
  if (f->nodesReady && uint32_t(f->nodes.count) >= mostNodes(f)) {
    if (nowMs() - f->walkedMs >= reconcileIntervalMs.load()) dropNodesGone(c, true);
    if (uint32_t(f->nodes.count) >= mostNodes(f)) return nullptr;
  }
  Node *n = addNode(f, id, src.address, src.port);
  *noMemory = n == nullptr;
  if (n) n->replyPort = src.replyPort;
  return n;
}

// A complete login message from a node (read buffer): merged by the login
// cache; a node that is now logged in gets the directory once. 1 with what
// the application is to read (possibly nothing), or -1.
int32_t loginFromNode(TroxChannel *c, Node *node, TroxError *error) {
  FenlChan *f = chanOf(c);
  trace(c, 0x40, "Received a login message from node %u:%u\n", ntohl(node->address),
        unsigned(node->port));
  std::lock_guard<std::mutex> g(f->cacheLock);
  const TroxBufferPair in{c->readBuffer.length, c->readBuffer.data};
  TroxBufferPair toApp{0, nullptr};
  if (xaqLoginCacheProcessMsg(&f->login, &node->login, &in, &toApp, nullptr, error) < 0)
    return TROX_RET_FAILURE;
  if ((node->flags & FENL_NODE_LOGGED_IN) && !(node->flags & FENL_NODE_DIRECTORY_SENT) &&
      f->directory.encoded.length) {
    trace(c, 0x40, "sending directory refresh to newly discovered node %u:%u\n",
          ntohl(node->address), unsigned(node->port));
    if (sendToNode(c, node, reinterpret_cast<const uint8_t *>(f->directory.encoded.data),
                   f->directory.encoded.length, error) < 0)
      return TROX_RET_FAILURE;
    node->flags |= FENL_NODE_DIRECTORY_SENT;
  }
  return handOut(c, toApp, error);
}

// A loss as the read result; with disconnectOnGaps the channel ends, unless
// the loss is of a node that is not (yet) its peer.
int32_t lossStatus(TroxChannel *c, int32_t id, const char *what, uint32_t code, TroxError *error,
                   bool peersLoss = true) {
  FenlChan *f = chanOf(c);
  ++f->gapsDetected;
  TROX_ERR(error, c, id, "troxRead %s Message loss may have occurred. Multicast Status Msg %u ",
           what, code);
  if (f->disconnectOnGaps && peersLoss) leaveAndShutdown(c);
  return id;
}

constexpr const char *kGapText = "Unrecoverable multicast packet gap detected.";

// Data of a node that has not joined this channel: dropped, and the join
// repeated. On an active channel those messages are lost once the node
// joins, which its join reports; and a node whose data has been dropped for
// unheardReportMs (its joins unanswered: it may never hear this side, say
// when its node table is full) is reported once as a loss of its own, which
// never ends the channel (the node is no peer of it yet). The data of a
// -61 once for a node whose data has been dropped for unheardReportMs, else
// -13 (see dataBeforeJoin).
int32_t unheardLoss(TroxChannel *c, Node *n, TroxError *error) {
  const uint64_t now = nowMs();
  if (!n->droppingSinceMs || n->unheardReported ||
      now - n->droppingSinceMs < unheardReportMs.load())
    return TROX_RET_READ_PING;
  n->unheardReported = true;
  trace(c, 0x80, "data from node %u:%u dropped for %llu ms: its joins go unanswered\n",
        ntohl(n->address), unsigned(n->port),
        static_cast<unsigned long long>(now - n->droppingSinceMs));
  return lossStatus(c, -61, kGapText, FENL_BC_MISSEDMSGS, error, false);
}

// Data of a node that has not joined this channel: dropped, and the join
// repeated. On an active channel those messages are lost once the node
// joins, which its join reports; and a node whose data has been dropped for
// unheardReportMs (its joins unanswered: it may never hear this side, say
// when its node table is full) is reported once as a loss of its own, which
// never ends the channel (the node is no peer of it yet). The data of a
// node that answered with an incompatible join is not this channel's.
int32_t dataBeforeJoin(TroxChannel *c, Node *n, TroxError *error) {
  rejoinIfDue(c, n);
  if (n->flags == FENL_NODE_INACTIVE || c->state != TROX_CH_STATE_ACTIVE)
    return TROX_RET_READ_PING;
  const uint64_t now = nowMs();
  n->lostBeforeJoin = true;
  if (!n->droppingSinceMs) n->droppingSinceMs = now ? now : 1;
  return unheardLoss(c, n, error);
}

// One data message from a node: the read result (1 with the read buffer).
int32_t readData(TroxChannel *c, uint64_t sender, const fenlE_Addr &src, const uint8_t *msg,
                 uint32_t len, TroxError *error) {
  FenlChan *f = chanOf(c);
  const uint32_t srcAddr = src.address;
  const uint16_t srcPort = src.port;
  Node *node = findNode(f, sender);
  TroxFENLHeader h;
  if (!node) {
    // The engine's first status of a node heard while the context was
    // opening reaches no one; a join addressed to this channel then stands
    // for it, so that both sides still meet.
    const bool parsed = msg && troxFENLParseHeader(msg, len, &h) == 0;
    const bool forUs =
        parsed && (!h.targeted || (h.targetAddress == f->ownAddress && h.targetPort == f->ownPort));
    if (!forUs || h.opcode != FENL_CHNL_JOIN || !h.targeted) {
      trace(c, 0x80, "Ignoring Data received from an unknown node ID=%llu IP=%u:%u\n",
            static_cast<unsigned long long>(sender), ntohl(srcAddr), unsigned(srcPort));
      // Any other message of a sender it has not heard of: the channel
      // joins it, as it does on a heartbeat (its first status may have come
      // while the context was opening and reached no one). An active
      // channel has dropped a message of it for the application: lost,
      // which is told once the node joins (or once its joins have gone
      // unanswered for long).
      bool noMemory = false;
      node = admitNode(c, sender, src, &noMemory);
      if (node) {
        trace(c, 0x80, "Adding new node %llu to hash table\n",
              static_cast<unsigned long long>(sender));
        if (c->state == TROX_CH_STATE_ACTIVE && forUs &&
            (h.opcode == FENL_CHNL_DATA || h.opcode == FENL_CHNL_FIRST_FRAG ||
             h.opcode == FENL_CHNL_NEXT_FRAG)) {
          node->lostBeforeJoin = true;
          node->droppingSinceMs = nowMs() ? nowMs() : 1;
        }
        node->lastJoinMs = nowMs();  // also when no packet could be had
        TroxError ignored{};
        sendJoin(c, node, &ignored);
      }
      return TROX_RET_READ_PING;
    }
    bool noMemory = false;
    node = admitNode(c, sender, src, &noMemory);
    if (!node) {
      if (!noMemory) return TROX_RET_READ_PING;
      TROX_ERR(error, c, TROX_RET_NO_BUFFERS, "troxRead() Cannot allocate memory for a node.\n");
      return TROX_RET_FAILURE;
    }
    trace(c, 0x80, "Adding new node %llu to hash table\n", static_cast<unsigned long long>(sender));
    // The answer lets the peer become active; this side goes on with the
    // join it has whether or not the answer could be sent.
    answerJoin(c, node);
  }
  if (!msg || len < 2) return TROX_RET_READ_PING;
  if (troxFENLParseHeader(msg, len, &h) < 0 || h.opcode > FENL_CHNL_LEAVE) {
    // Any host that can reach the port can send one: it is dropped and
    // counted, and the channel goes on.
    const uint32_t word = h.opcodeWord;
    ++f->invalidMessages;
    trace(c, 0x80, "troxRead Invalid message header received (%d:%d). \n", int(word & 0xFF),
          int((word >> 8) * 256));
    return TROX_RET_READ_PING;
  }
  if (h.targeted && (h.targetAddress != f->ownAddress || h.targetPort != f->ownPort)) {
    trace(c, 0x80,
          "Targeted message received, not for this node, Discarding it (target address = %u:%d, "
          "expected "
          "address = %u:%d)\n",
          ntohl(h.targetAddress), int(h.targetPort), ntohl(f->ownAddress), int(f->ownPort));
    return TROX_RET_READ_PING;
  }
  const uint8_t *payload = msg + h.headerLength;
  const uint32_t plen = len - h.headerLength;
  switch (h.opcode) {
    case FENL_CHNL_DATA:
      if (node->flags & FENL_NODE_INACTIVE) return dataBeforeJoin(c, node, error);
      c->readBuffer.data = const_cast<char *>(reinterpret_cast<const char *>(payload));
      c->readBuffer.length = plen;
      c->readBufferOwned = 0;
      break;
    case FENL_CHNL_JOIN:
      if (h.joinVersion == 1 && h.join.protocolType == f->join.protocolType &&
          h.join.majorVersion == f->join.majorVersion) {
        trace(c, 0x80,
              "Decoded JoinMsg.  hdrLen: %d fullHdrLen: %d, protType: %d, majorVer: %d minorVer: "
              "%d\n",
              int(h.headerLength), int(h.headerLength), int(h.join.protocolType),
              int(h.join.majorVersion), int(h.join.minorVersion));
        // A joined node's join that answers this side's join (sent while the
        // node had not joined: both sides joined each other at once), or
        // that comes within an interval of its last one, starts nothing new:
        // its login state stays and the request is not sent again. A peer's
        // new channel joins long after its last, unasked.
        const uint64_t now = nowMs();
        const uint64_t window = uint64_t(rejoinIntervalMs.load());
        const bool crossing =
            (node->flags & FENL_NODE_JOINED) &&
            ((node->answerDueMs && now - node->answerDueMs < 10 * window) ||
             (node->lastJoinHeardMs && now - node->lastJoinHeardMs < window));
        if (crossing) node->answerDueMs = 0;
        node->lastJoinHeardMs = now;
        if (node->flags & FENL_NODE_JOINED)
          trace(c, 0x80, "received an additional join message from %u:%u\n", ntohl(node->address),
                unsigned(node->port));
        answerJoin(c, node);
        if (crossing) return TROX_RET_READ_PING;
        node->flags = uint16_t(
            (node->flags & ~(FENL_NODE_INACTIVE | FENL_NODE_LOGGED_IN | FENL_NODE_DIRECTORY_SENT)) |
            FENL_NODE_JOINED);
        f->flags |= kJoinSeen;
        const bool lost = node->lostBeforeJoin;
        node->lostBeforeJoin = node->unheardReported = false;
        node->droppingSinceMs = 0;
        // A node that joins after the application logged in gets the
        // cached request; its answer brings it the directory.
        if (c->protocolType == 0) {
          std::lock_guard<std::mutex> g(f->cacheLock);
          const XaqBuf &rq = f->login.loginReqCache.encoded;
          if (rq.length) {
            trace(c, 0x40, "sending login request to newly discovered node %u:%u\n",
                  ntohl(node->address), unsigned(node->port));
            if (sendToNode(c, node, reinterpret_cast<const uint8_t *>(rq.data), rq.length,
                           error) < 0)
              return TROX_RET_FAILURE;
          }
        }
        // Its messages dropped before it joined are lost: told before the
        // first one of it that the application reads.
        if (lost) return lossStatus(c, -61, kGapText, FENL_BC_MISSEDMSGS, error);
      } else {
        node->flags = FENL_NODE_INACTIVE;
      }
      return TROX_RET_READ_PING;
    case FENL_CHNL_FIRST_FRAG:
    case FENL_CHNL_NEXT_FRAG: {
      if (node->flags & FENL_NODE_INACTIVE) return dataBeforeJoin(c, node, error);
      int32_t r = reassemble(c, h, sender, payload, plen, error);
      if (r != 1) return r;
      break;
    }
    case FENL_CHNL_LEAVE: {
      const bool wasUsable = !(node->flags & FENL_NODE_INACTIVE);
      resetNode(f, node);
      dropSenderAssemblies(c, sender);
      trace(c, 0x80, "Received LeaveMsg from Node %llu.  Clearing it.\n",
            static_cast<unsigned long long>(sender));
      if (!usableNodeExists(f, node)) {
        // Only a node this channel could use can take the last use with it:
        // a leave from one that never joined (a sender the channel has just
        // heard of) changes nothing.
        if (c->state == TROX_CH_STATE_INITIALIZING || !wasUsable) return TROX_RET_READ_PING;
        return allNodesGone(c, error, nullptr, 0);
      }
      const int32_t r = regenerateLogin(c, error);
      if (r == TROX_RET_FAILURE) return r;
      if (!sendJoin(c, node, error)) return TROX_RET_FAILURE;
      return r;
    }
  }
  // A login message of a node goes through the login cache.
  if (c->protocolType == 0 && c->readBuffer.length >= 5 && uint8_t(c->readBuffer.data[3]) == 1)
    return loginFromNode(c, node, error);
  inputDump(c);
  return 1;
}


// Whether a status comes from the engine's node for the group (this side's
// own sends), not from a peer.
bool fromGroupNode(const FenlChan *f, uint32_t addr, uint16_t port) {
  return f->ctx && addr == f->ctx->cfg.sendAddress && port == f->ctx->cfg.sendPort;
}

int32_t readStatus(TroxChannel *c, fenlCW_NativePkt *p, TroxError *error) {
  FenlChan *f = chanOf(c);
  uint32_t code = 0, engineNode = 0;
  if (p->bodyLength >= 8) {
    memcpy(&code, p->body, 4);
    memcpy(&engineNode, p->body + 4, 4);
  }
  const uint32_t addr = p->address;
  const uint16_t port = p->port;
  const fenlE_Addr src = {addr, port, p->replyPort};
  const uint64_t id = troxFENLNodeId(addr, port, f->recvPort);
  Node *node = findNode(f, id);
  int32_t regenerated = TROX_RET_READ_PING;
  switch (code) {
    case FENL_REBOOT:
      trace(c, 0x80, "\nREBOOT received from SOURCE: %u:%d, DEST: %u:%d\n", ntohl(addr), int(port),
            ntohl(f->ownAddress), int(f->ownPort));
      if (node) {
        trace(c, 0x80, "Node %llu is already in table.  Clearing it.\n",
              static_cast<unsigned long long>(id));
        const bool wasJoined = (node->flags & FENL_NODE_JOINED) != 0;
        resetNode(f, node);
        // The unfinished messages of its old run are lost: reported when its
        // new run joins, before its first message.
        if (dropSenderAssemblies(c, id) && wasJoined) node->lostBeforeJoin = true;
        if (!usableNodeExists(f, node)) {
          if (c->state == TROX_CH_STATE_INITIALIZING) return TROX_RET_READ_PING;
          return allNodesGone(c, error, nullptr, 0);
        }
        regenerated = regenerateLogin(c, error);
        if (regenerated == TROX_RET_FAILURE) return regenerated;
      } else {
        // A node the engine has removed since (timed out, or evicted to
        // make room for others) is not taken in.
        bool noMemory = false;
        node = admitNode(c, id, src, &noMemory);
        if (!node) {
          if (!noMemory) return TROX_RET_READ_PING;
          TROX_ERR(error, c, TROX_RET_NO_BUFFERS,
                   "troxRead() Cannot allocate memory for a node.\n");
          return TROX_RET_FAILURE;
        }
        trace(c, 0x80, "Adding new node %llu to hash table\n", static_cast<unsigned long long>(id));
      }
      if (!sendJoin(c, node, error)) return TROX_RET_FAILURE;
      return regenerated;
    case FENL_BADPKT:
    case FENL_INCMPLT_MSG:
    case FENL_BC_MISSEDMSGS:
    case FENL_PP_MISSEDMSGS:
      // Only the gaps of a node that joined this channel (and those of this
      // side's own sends, which the engine raises on its group node) are the
      // channel's losses: any host that reaches the group can make a node
      // of the engine and leave a message of its own unfinished.
      if (!(node && (node->flags & FENL_NODE_JOINED)) && !fromGroupNode(f, addr, port)) {
        ++f->strangerStatuses;
        trace(c, 0x80,
              "Ignoring multicast status %u of a node that has not joined (SOURCE: %u:%d, %llu "
              "so far)\n",
              code, ntohl(addr), int(port), static_cast<unsigned long long>(f->strangerStatuses));
        return TROX_RET_READ_PING;
      }
      return lossStatus(c, -61, kGapText, code, error);
    case FENL_INBND_OVERFLOW:
      return lossStatus(c, -62, "Application is reading too slowly.", code, error);
    case FENL_CONG_BEGIN:
      return lossStatus(c, -63, "Network congestion detected.", code, error);
    case FENL_DISCARD_RCVD:
    case FENL_DISCARD_SENT:
    case FENL_CONG_END:
      return TROX_RET_READ_PING;
    case FENL_HB_RCVD:
      trace(c, 0x80, "FENL HeartBeat received from SOURCE: %u:%d, DEST: %u:%d\n", ntohl(addr),
            int(port), ntohl(f->ownAddress), int(f->ownPort));
      // A channel repeats its join to a peer that has not joined it: the
      // first status or join of that peer may have arrived while this
      // side's context was opening and reached no one, or this side's join
      // may have reached the peer's channel while it was still connecting.
      // An active channel does so too, for nodes it has not heard of yet:
      // two active channels whose first statuses both came while the
      // other's context was opening would otherwise never meet.
      {
        // A node that answered with an incompatible join is left alone.
        const bool fresh = !node;
        if (node && node->flags == FENL_NODE_INACTIVE) node = nullptr;
        if (fresh) {
          bool noMemory = false;
          node = admitNode(c, id, src, &noMemory);
          if (node)
            trace(c, 0x80, "Adding new node %llu to hash table\n",
                  static_cast<unsigned long long>(id));
        }
        // At most one join per node and interval: heartbeats come from
        // anyone who can reach the group, each would otherwise bring one.
        if (node && !(node->flags & FENL_NODE_JOINED) &&
            (fresh || nowMs() - node->lastJoinMs >= rejoinIntervalMs.load())) {
          node->lastJoinMs = nowMs();  // also when no packet could be had
          TroxError ignored{};
          sendJoin(c, node, &ignored);
        }
        // A node whose data was dropped and that now only heartbeats (it
        // sends nothing more) is not heard either: told as on its data.
        if (node && !(node->flags & FENL_NODE_JOINED) && c->state == TROX_CH_STATE_ACTIVE)
          return unheardLoss(c, node, error);
      }
      return TROX_RET_READ_PING;
    case FENL_PP_TIMEOUT:
    case FENL_RESYNC:
    case FENL_HOSTUNREACH:
    case FENL_HB_TIMEOUT:
      trace(c, 0x80, "Received FENL HB Timeout on SOURCE %u:%d, DEST: %u:%d, Node: %u\n",
            ntohl(addr), int(port), ntohl(f->ownAddress), int(f->ownPort), engineNode);
      dropSenderAssemblies(c, id);
      if (node) {
        removeNode(f, node);
        trace(c, 0x80, "Removed node %llu due to timeout \n", static_cast<unsigned long long>(id));
      }
      if (!usableNodeExists(f, nullptr)) {
        if (c->state == TROX_CH_STATE_INITIALIZING) return TROX_RET_READ_PING;
        return allNodesGone(c, error, "Multicast Status Msg ", code);
      }
      return regenerateLogin(c, error);
    default:
      trace(
          c, 0x80,
          "FENL Status of type %d with status code 0x%x received from SOURCE: %u:%d, DEST: %u:%d\n",
          1, code, ntohl(addr), int(port), ntohl(f->ownAddress), int(f->ownPort));
      leaveAndShutdown(c);
      TROX_ERR(error, c, TROX_RET_FAILURE,
               "troxRead Unknown multicast status message received (%u) ", code);
      return TROX_RET_FAILURE;
  }
}

// Reads the pipe's one byte when it is there (pipe lock held).
bool drainPipe(TroxChannel *c, TroxError *error) {
  FenlChan *f = chanOf(c);
  if (!f->pipeSignalled) return true;
  char b;
  if (kyt_pipe_read(&f->pipe, &b, 1) < 1) {
    TROX_ERR(error, c, TROX_RET_FAILURE, "troxRead error reading from pipe ");
    return false;
  }
  f->pipeSignalled = 0;
  return true;
}

// Fills the batch: the count; 0 with readRet -11 when nothing came; -1 with
// the error; -2 after a blocking channel waited on the pipe (pipe and
// channel locks released meanwhile): the read starts over.
int32_t fillBatch(TroxChannel *c, int32_t *readRet, TroxError *error) {
  FenlChan *f = chanOf(c);
  const bool blocking = f->blocking;
  for (;;) {
    if (f->closing.load()) {
      TROX_ERR(error, c, TROX_RET_FAILURE, "troxRead() Only Channels in TROX_CH_STATE_ACTIVE state can get read.\n");
      return *readRet = TROX_RET_FAILURE, -1;
    }
    std::unique_lock<std::mutex> g(f->pipeLock);
    // What a write took from the engine and left for the reads comes first.
    if (f->heldCount) {
      uint32_t n = 0;
      for (; n < f->batchCap && f->heldCount; ++n, --f->heldCount) {
        f->batch[n] = f->held[f->heldHead];
        f->heldHead = (f->heldHead + 1) % f->heldCap;
      }
      f->count = int32_t(n);
      f->pos = 0;
      f->takenUp = int32_t(n);
      return int32_t(n);
    }
    f->takenUp = 0;
    if (blocking && !drainPipe(c, error)) return *readRet = TROX_RET_FAILURE, -1;
    fenl_Error e{};
    uint32_t n = f->ctx ? fenl_read(f->ctx, f->batch, f->batchCap, &e) : 0;
    if (n) {
      f->count = int32_t(n);
      f->pos = 0;
      return int32_t(n);
    }
    if (!drainPipe(c, error)) return *readRet = TROX_RET_FAILURE, -1;
    // A callback refused while this reader held the lock is not repeated
    // until more arrives: the reader wakes the next wait itself.
    if (f->callbackRefused.exchange(0) && f->ctx) {
      n = fenl_read(f->ctx, f->batch, f->batchCap, &e);
      if (n) {
        f->count = int32_t(n);
        f->pos = 0;
        return int32_t(n);
      }
    }
    g.unlock();
    if (!blocking || !f->ctx) return *readRet = TROX_RET_READ_WOULD_BLOCK, 0;
    int wait = 1000;
    if (f->readDeadline) {
      const uint64_t now = nowMs();
      if (now >= f->readDeadline) return *readRet = TROX_RET_READ_WOULD_BLOCK, 0;
      if (f->readDeadline - now < uint64_t(wait)) wait = int(f->readDeadline - now);
    }
    // The channel lock is let go while waiting, so that the caller's other
    // threads can get buffers and write; another reader may have taken the
    // batch meanwhile, so the read starts over.
    pollfd pfd{kyt_pipe_read_fd(&f->pipe), POLLIN, 0};
    troxChannelUnlock(c);
    poll(&pfd, 1, wait);
    troxChannelLock(c);
    return -2;
  }
}

// Writes the wake-up byte unless one is in the pipe (pipe lock held); a
// failed write is the next read's failure.
void wakeReader(FenlChan *f) {
  if (f->pipeSignalled) return;
  const char one = '1';
  if (kyt_pipe_write(&f->pipe, &one, 1) != 1) {
    snprintf(f->pendingText, sizeof f->pendingText,
             "<%s:%d> FENL read callback error - unable to write byte to pipe ", kTroxSource,
             __LINE__);
    f->pendingError = 255;
  }
  f->pipeSignalled = 1;
}

// Room for one more held engine message: false at the engine's inbound
// limit, or when the ring cannot grow.
bool heldRoom(FenlChan *f) {
  if (f->heldCount < f->heldCap) return true;
  const uint32_t most = f->ctx->cfg.userInboundLimit ? f->ctx->cfg.userInboundLimit : 1;
  if (f->heldCap >= most) return false;
  uint32_t cap = f->heldCap ? f->heldCap * 2 : 16;
  if (cap > most) cap = most;
  auto *ring = static_cast<fenlCW_NativePkt **>(kytMalloc(sizeof(fenlCW_NativePkt *) * cap));
  if (!ring) return false;
  for (uint32_t i = 0; i < f->heldCount; ++i)
    ring[i] = f->held[(f->heldHead + i) % f->heldCap];
  kytFree(f->held);
  f->held = ring;
  f->heldCap = cap;
  f->heldHead = 0;
  return true;
}

// A waiting engine message that a write takes up: the status of a node this
// channel has not heard of and a heartbeat are handled as a read handles
// them (true: done with it). A join addressed to this channel is answered
// as a read answers it, and stays for the read (false), which handles the
// rest of it (and reports a loss it brings) in its order.
bool takeUpOne(TroxChannel *c, fenlCW_NativePkt *p) {
  FenlChan *f = chanOf(c);
  if (p->modeValue & 1) {
    uint32_t code = 0;
    if (p->bodyLength >= 8) memcpy(&code, p->body, 4);
    const Node *n = findNode(f, troxFENLNodeId(p->address, p->port, f->recvPort));
    // A heartbeat may tell that a node's dropped data went unheard: that is
    // the read's to report.
    const bool unheard = n && n->droppingSinceMs && !n->unheardReported;
    if (!(code == FENL_HB_RCVD && !unheard) && !(code == FENL_REBOOT && !n)) return false;
    TroxError ignored{};
    readStatus(c, p, &ignored);
    return true;
  }
  TroxFENLHeader h;
  if (!p->curMsg || troxFENLParseHeader(p->curMsg, p->curMsgLen, &h) < 0 ||
      h.opcode != FENL_CHNL_JOIN || !h.targeted || h.targetAddress != f->ownAddress ||
      h.targetPort != f->ownPort || h.joinVersion != 1 ||
      h.join.protocolType != f->join.protocolType || h.join.majorVersion != f->join.majorVersion)
    return false;
  const uint64_t id = troxFENLNodeId(p->source.address, p->source.port, f->recvPort);
  Node *n = findNode(f, id);
  if (!n) {
    bool noMemory = false;
    n = admitNode(c, id, p->source, &noMemory);
    if (!n) return false;
    trace(c, 0x80, "Adding new node %llu to hash table\n", static_cast<unsigned long long>(id));
  }
  answerJoin(c, n);
  return false;
}

// Before a write or flush sends, the channel takes up what waits for it that
// brings joins (see takeUpOne), so that a channel that only writes joins
// every node it hears and its joins go out ahead of its data; the nodes
// would otherwise drop that data. What waits is first the rest of the last
// read's batch (the activation reads one message at a time, and stops at
// the first join: the statuses and joins of nodes heard with it stay
// there), each entry once, then what the engine holds. Everything else
// waiting stays for the reads, in its order. Nothing is taken up while a
// read runs; with nothing waiting it costs no system call.
void takeUp(TroxChannel *c) {
  FenlChan *f = chanOf(c);
  if (!f || f->server || f->readers.load()) return;
  troxChannelLock(c);
  {
    std::lock_guard<std::mutex> gate(f->takeUpLock);
    bool left = false;
    // The entry a read is inside (curEngine) is the read's.
    int32_t i = std::max(f->pos + (f->curEngine ? 1 : 0), f->takenUp);
    while (i < f->count && !f->readers.load() && f->ctx) {
      fenlCW_NativePkt *p = f->batch[i];
      if (!takeUpOne(c, p)) {
        ++i;
        continue;
      }
      // A status that shut the channel released the batch, this one too.
      if (!f->ctx || i >= f->count || f->batch[i] != p) break;
      fenl_Error e{};
      fenl_releasePacket(f->ctx, p, &e);
      memmove(&f->batch[i], &f->batch[i + 1], sizeof *f->batch * size_t(f->count - i - 1));
      --f->count;
    }
    f->takenUp = std::max(f->takenUp, i);
    while (!f->readers.load() && f->ctx && heldRoom(f)) {
      fenlCW_NativePkt *p = nullptr;
      fenl_Error e{};
      {
        std::lock_guard<std::mutex> g(f->pipeLock);
        if (fenl_read(f->ctx, &p, 1, &e) != 1) break;
      }
      if (takeUpOne(c, p)) {
        fenl_releasePacket(f->ctx, p, &e);
        continue;
      }
      f->held[(f->heldHead + f->heldCount++) % f->heldCap] = p;
      left = true;
    }
    // A reader waiting on the pipe wakes for what was left, and for what
    // came while this held the pipe lock (the engine's wake-up was refused).
    if (f->ctx && (left || f->callbackRefused.load())) {
      std::lock_guard<std::mutex> g(f->pipeLock);
      f->callbackRefused.store(0);
      wakeReader(f);
    }
  }
  troxChannelUnlock(c);
}

TroxBuffer *readLocked(TroxChannel *c, int32_t *readRet, TroxError *error) {
  FenlChan *f = chanOf(c);
  if (c->readBufferOwned) kytFree(c->readBuffer.data);
  c->readBuffer.data = nullptr;
  c->readBuffer.length = 0;
  c->readBufferOwned = 0;
  fenl_Error e{};
  rejoinUnanswered(c);
  if (const int32_t r = reconcileNodes(c, error)) {
    *readRet = r;
    return r == 1 && c->readBuffer.data ? &c->readBuffer : nullptr;
  }
  for (;;) {
    if (!f->ctx) {
      TROX_ERR(error, c, TROX_RET_FAILURE,
               "troxRead Channel does not have necessary transport info ");
      *readRet = TROX_RET_FAILURE;
      return nullptr;
    }
    if (f->curEngine && f->curPacked) {
      if (fenl_nextMessage(f->ctx, f->curEngine, &e) != 1) f->curPacked = 0;
    }
    if (!f->curEngine || !f->curPacked) {
      if (f->curEngine) {
        fenl_releasePacket(f->ctx, f->curEngine, &e);
        f->curEngine = nullptr;
        ++f->pos;
      }
      if (f->pos >= f->count) {
        f->pos = f->count = 0;
        const int32_t n = fillBatch(c, readRet, error);
        if (n == -2) continue;
        if (n <= 0) return nullptr;
      }
      fenlCW_NativePkt *p = f->batch[f->pos];
      if (p->modeValue & 1) {
        int32_t r = readStatus(c, p, error);
        if (f->ctx) {  // else the shutdown released the batch
          fenl_releasePacket(f->ctx, p, &e);
          ++f->pos;
        }
        *readRet = r;
        // A node gone may have changed the merged login: its new refresh.
        return r == 1 && c->readBuffer.data ? &c->readBuffer : nullptr;
      }
      f->curEngine = p;
      f->curPacked = p->curMsg != nullptr;
      if (!f->curPacked) continue;
    } else if (!f->curPacked) {
      continue;
    }
    fenlCW_NativePkt *p = f->curEngine;
    const uint64_t id = troxFENLNodeId(p->source.address, p->source.port, f->recvPort);
    int32_t r = readData(c, id, p->source, p->curMsg, p->curMsgLen, error);
    *readRet = r;
    // A login message the cache absorbed leaves nothing to hand out.
    if (r == 1 && c->readBuffer.data) return &c->readBuffer;
    return nullptr;
  }
}

// ---- channel table ----

int32_t closeChannel(TroxChannel *c, TroxError *);
int32_t initChannel(TroxChannel *c, TroxInProgInfo *info, TroxError *error);

void freeChan(FenlChan *f) {
  if (f->server) {
    f->ctx = nullptr;  // the server's
    dropServerRecord(f->server);
    f->server = nullptr;
  }
  if (f->ctx) {
    fenl_Error e{};
    fenl_shutdown(f->ctx, &e);
    f->ctx = nullptr;
  }
  kyt_destroy_pipe(&f->pipe);
  kytFree(f->batch);
  kytFree(f->held);
  if (f->nodesReady) {
    kytHashTableRemoveAll(&f->nodes, freeNode, 0);
    kytHashTableCleanup(&f->nodes);
  }
  f->~FenlChan();
  kytFree(f);
}

// Context options that a channel's and a server's context share; limit is
// the output buffer limit.
void sharedOptions(FenlContext *x, uint32_t limit) {
  x->cfg.engPktLimit = limit;
  x->cfg.pktLimitHigh = limit - 10000;
  x->cfg.pktLimitLow = limit - 20000;
  x->cfg.maxPktSize = 3000;
  x->cfg.userInboundLimit = 65535;
  if (uint32_t v = inboundLimit.load()) x->cfg.userInboundLimit = v;
  x->cfg.ppRetransTicks = 1;
  // A packet held for 8 ticks gets its repair before the hold ends; with 3
  // a lost last packet would always be discarded.
  x->cfg.tbchold = 8;
  x->cfg.ppAckTicks = 3;
  x->cfg.rcvBufKB = 65535;
  x->cfg.sndBufKB = 65535;
  if (uint32_t v = rcvBufKB.load()) x->cfg.rcvBufKB = v;
  if (uint32_t v = sndBufKB.load()) x->cfg.sndBufKB = v;
  if (uint32_t v = reassemblyLimit.load()) x->cfg2.reassemblyLimit = v;
  if (uint32_t v = maxNodes.load()) x->cfg2.maxNodes = v;
  x->cfg.maxUsers = 2;
  x->cfg.reuseAddr = 1;
  x->cfg.mcastTtl = 5;
  x->cfg2.clockPeriod = 100;
  {
    std::lock_guard<std::mutex> g(transport.lock);
    x->cfg2.logLevel = transport.engineLogLevel;
    snprintf(x->cfg2.logFile, sizeof x->cfg2.logFile, "%s", transport.engineLogPath);
  }
  // The engine user starts with every hash number allowed: a join that
  // arrives before the filter call after the open would otherwise be
  // delivered without its packed message, and joins are not repeated.
  x->cfg.hashidFilterOn = FENL_FILTER_ALLOW_ALL;
}

int32_t failConnect(TroxChannel *c, FenlChan *f) {
  freeChan(f);
  c->transportConnection = nullptr;
  c->socketId = -1;
  return TROX_RET_FAILURE;
}

int32_t connectChannel(TroxChannel *c, TroxConnectOptions *opts, TroxError *error) {
  const bool segmented =
      opts->connectionInfo.segmented.sendAddress && opts->connectionInfo.segmented.sendServiceName;
  const TroxSegmentedConnectionInfo &seg = opts->connectionInfo.segmented;
  const char *address = seg.recvAddress;
  const char *service = seg.recvServiceName;
  const char *unicast = seg.unicastServiceName;
  const char *iface = seg.interfaceName && *seg.interfaceName ? seg.interfaceName : nullptr;
  if (!address) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE, "%s(): %s is NULL", "troxConnect",
             "opts->connectionInfo.unified.address/opts->connectionInfo.segmented.recvAddress");
    return TROX_RET_FAILURE;
  }
  if (!service) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE, "%s(): %s is NULL", "troxConnect",
             "opts->connectionInfo.unified.serviceName");
    return TROX_RET_FAILURE;
  }
  if (!unicast) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE, "%s(): %s is NULL", "troxConnect",
             "opts->connectionInfo.unified.unicastServiceName/"
             "opts->connectionInfo.segmented.unicastServiceName");
    return TROX_RET_FAILURE;
  }
  void *mem = kytMalloc(sizeof(FenlChan));
  if (!mem) {
    TROX_ERR(error, nullptr, TROX_RET_NO_BUFFERS, "troxConnect unable to create pipe.\n");
    return TROX_RET_FAILURE;
  }
  FenlChan *f = new (mem) FenlChan();
  kyt_pipe_init(&f->pipe);
  c->transportConnection = f;
  if (!kyt_create_pipe(&f->pipe)) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE, "troxConnect unable to create pipe.\n");
    return failConnect(c, f);
  }
  f->ctx = fenl_newContext();
  if (!f->ctx) {
    TROX_ERR(error, c, TROX_RET_FAILURE, "Multicast Error %d (syserr %d): %s", 1, 0,
             "Unable to create context");
    return failConnect(c, f);
  }
  FenlContext *x = f->ctx;
  x->mode = 1;
  x->cfg.netFlags = 3;
  uint16_t port = 0;
  uint32_t addr = 0;
  if (segmented) {
    if (!serviceToPort(service, &port)) {
      TROX_ERR(error, nullptr, TROX_RET_FAILURE, "troxConnect invalid recvServiceName.\n");
      return failConnect(c, f);
    }
    x->cfg.recvPort = x->cfg.sendBindPort = port;
    if (!serviceToPort(seg.sendServiceName, &port)) {
      TROX_ERR(error, nullptr, TROX_RET_FAILURE, "troxConnect invalid sendServiceName.\n");
      return failConnect(c, f);
    }
    x->cfg.sendPort = port;
    if (!hostToAddress(address, &addr)) {
      TROX_ERR(error, nullptr, TROX_RET_FAILURE, "troxConnect invalid recvAddress passed in.\n");
      return failConnect(c, f);
    }
    x->cfg.recvAddresses[0] = addr;
    if (!hostToAddress(seg.sendAddress, &addr)) {
      TROX_ERR(error, nullptr, TROX_RET_FAILURE, "troxConnect invalid sendAddress passed in.\n");
      return failConnect(c, f);
    }
    x->cfg.sendAddress = addr;
    if (x->cfg.sendAddress == x->cfg.recvAddresses[0] && x->cfg.sendPort == x->cfg.recvPort)
      x->cfg.netFlags |= 4;
  } else {
    if (!serviceToPort(service, &port)) {
      TROX_ERR(error, nullptr, TROX_RET_FAILURE, "troxConnect invalid serviceName.\n");
      return failConnect(c, f);
    }
    x->cfg.sendPort = x->cfg.sendBindPort = x->cfg.recvPort = port;
    if (!hostToAddress(address, &addr)) {
      TROX_ERR(error, nullptr, TROX_RET_FAILURE, "troxConnect invalid address passed in.\n");
      return failConnect(c, f);
    }
    x->cfg.sendAddress = x->cfg.recvAddresses[0] = addr;
    x->cfg.netFlags |= 4;
  }
  if (!serviceToPort(unicast, &port)) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE, "troxConnect invalid unicastServiceName.\n");
    return failConnect(c, f);
  }
  x->cfg.ppPort = port;
  if (iface) {
    char *why = nullptr;
    uint32_t a = fenlGetInterfaces(iface, &why);
    free(why);
    if (!a) {
      TROX_ERR(error, nullptr, TROX_RET_FAILURE, "troxConnect invalid interfaceName passed in.\n");
      return failConnect(c, f);
    }
    x->cfg.mcastInterface = a;
    x->cfg2.mcastSendInterface = a;
    f->ownAddress = a;
  }
  f->batchCap = opts->numInputBuffers ? opts->numInputBuffers : 1;
  if (f->batchCap > 65536) f->batchCap = 65536;
  f->batch = static_cast<fenlCW_NativePkt **>(kytMalloc(sizeof(fenlCW_NativePkt *) * f->batchCap));
  if (!f->batch) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE,
             "troxConnect Unable to create necessary memory for specified numInputBuffers.\n");
    return failConnect(c, f);
  }
  const uint32_t limit =
      opts->guaranteedOutputBuffers > kMinOutput ? opts->guaranteedOutputBuffers : kMinOutput;
  sharedOptions(x, limit);
  f->outputBuffers = limit;
  x->cfg2.useClockPeriod = 0;
  // Every loss status reaches the reader, without a hold-off after others.
  x->cfg2.statusMask = 0x3D;
  x->cfg2.statusHoldoff = 0;
  x->cfg2.ctlPort = x->cfg.ppPort;
  x->cfg2.heartbeatFlags = 3;
  if (uint32_t v = hbPeriod.load()) x->cfg2.heartbeatPeriod = uint16_t(v);
  if (uint32_t v = hbCount.load()) x->cfg2.heartbeatCount = uint16_t(v);
  fenl_Error e{};
  if (fenl_open(x, nullptr, nullptr, nullptr, &e) != 0) {
    FENL_FAIL(error, c, e);
    return failConnect(c, f);
  }
  uint32_t filter[2] = {FENL_FILTER_HASHID, FENL_FILTER_ALLOW_ALL};
  fenl_ctlSetFilter(x, filter);
  if (fenl_setCallback(x, troxFENLReadCallback, c, &e) != 0) {
    FENL_FAIL(error, c, e);
    return failConnect(c, f);
  }
  // What arrived before the callback was set wakes the first reader.
  troxFENLReadCallback(c);
  c->maxFragmentSize = kMaxFrag;
  c->pingTimeout = kPingTimeout;
  c->guaranteedOutputBuffers = limit;
  f->ownPort = x->cfg.ppPort;
  f->recvPort = x->cfg.recvPort;
  f->disconnectOnGaps = opts->multicastOpts.disconnectOnGaps != 0;
  if (!kytHashTableInit(&f->nodes, int32_t(offsetof(Node, link)), 100, nodeEqual, nodeHash)) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE, "troxConnect Unable to initialize node table.\n");
    return failConnect(c, f);
  }
  f->nodesReady = true;
  f->join.protocolType = opts->protocolType;
  f->join.majorVersion = opts->majorVersion;
  f->join.minorVersion = opts->minorVersion;
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  f->join.hostNameLength = uint8_t(strnlen(host, 255));
  memcpy(f->join.hostName, host, f->join.hostNameLength);
  c->majorVersion = opts->majorVersion;
  c->minorVersion = opts->minorVersion;
  c->protocolType = opts->protocolType;
  c->userSpecObject = opts->userSpecObject;
  c->connectionType = TROX_CONN_RELIABLE_MCAST;
  c->socketId = kyt_pipe_read_fd(&f->pipe);
  c->state = TROX_CH_STATE_INITIALIZING;
  if (!opts->blocking) return 0;
  f->blocking = true;
  f->readDeadline = nowMs() + connectTimeoutMs.load();
  // A wake of the connects (the last uninitialise) ends the wait for a node
  // as a close from another thread would.
  LanxConnectWait wait;
  lanxConnectWaitBegin(&wait);
  lanxConnectWaitOnWake([](void *arg) { troxFENLWakeChannel(static_cast<TroxChannel *>(arg)); }, c);
  bool failed = false, timedOut = false;
  while (c->state != TROX_CH_STATE_ACTIVE) {
    TroxInProgInfo info{};
    if (initChannel(c, &info, error) < 0) {
      failed = true;
      break;
    }
    if (c->state != TROX_CH_STATE_ACTIVE && nowMs() >= f->readDeadline) {
      failed = timedOut = true;
      break;
    }
  }
  lanxConnectWaitEnd(&wait);
  f->readDeadline = 0;
  if (!failed) return 0;
  closeChannel(c, error);
  if (timedOut)
    TROX_ERR(error, nullptr, TROX_RET_FAILURE, "troxConnect timed out waiting for a compatible node.\n");
  return TROX_RET_FAILURE;
}

int32_t initChannel(TroxChannel *c, TroxInProgInfo *info, TroxError *error) {
  FenlChan *f = chanOf(c);
  if (!f || f->server) {
    TROX_ERR(error, c, TROX_RET_FAILURE,
             "troxInitChannel Channel does not have necessary transport info ");
    return TROX_RET_FAILURE;
  }
  if (c->state == TROX_CH_STATE_ACTIVE) return 0;
  if (c->state != TROX_CH_STATE_INITIALIZING) {
    TROX_ERR(error, c, TROX_RET_FAILURE,
             "troxInitChannel Channel is not in correct state to initialize (%d) ", int(c->state));
    return TROX_RET_FAILURE;
  }
  int32_t ret = 0;
  TroxError readError{};
  troxFENLReadEntry(c, &ret, &readError);
  if (f->flags & kJoinSeen) {
    c->state = TROX_CH_STATE_ACTIVE;
    return 0;
  }
  if (ret != TROX_RET_FAILURE) {
    if (info) {
      info->flags = 0;
      info->oldSocket = 0;
      info->currentSocket = 0;
    }
    return 2;
  }
  if (error) {
    // The read's text, cut to what fits behind the prefix.
    snprintf(error->text, sizeof error->text, "troxInitChannel failed: %.*s",
             int(sizeof error->text - 25), readError.text);
    error->sysError = readError.sysError;
    error->errorId = TROX_RET_FAILURE;
    error->channel = c;
  }
  return TROX_RET_FAILURE;
}

int32_t closeChannel(TroxChannel *c, TroxError *) {
  c->state = TROX_CH_STATE_INACTIVE;
  if (FenlChan *f = chanOf(c)) {
    if (f->ctx) {
      fenl_Error e{};
      releaseHeld(f);
      if (f->curEngine) fenl_releasePacket(f->ctx, f->curEngine, &e);
      for (int32_t i = f->pos + (f->curEngine ? 1 : 0); i < f->count; ++i)
        fenl_releasePacket(f->ctx, f->batch[i], &e);
    }
    f->curEngine = nullptr;
    f->count = f->pos = 0;
    freeChan(f);
    c->transportConnection = nullptr;
  }
  if (c->readBufferOwned) kytFree(c->readBuffer.data);
  c->readBuffer.data = nullptr;
  c->readBuffer.length = 0;
  c->readBufferOwned = 0;
  return 0;
}

int32_t reconnectClient(TroxChannel *, TroxError *) { return 0; }
int32_t flushChannel(TroxChannel *c, TroxError *) {
  takeUp(c);
  return 0;
}
int32_t pingChannel(TroxChannel *, TroxError *) { return 0; }

bool isLoginOrDirectory(TroxChannel *c, const char *data, uint32_t len, int *kind) {
  if (chanOf(c)->server || c->protocolType != 0 || len < 5) return false;
  const uint8_t d = uint8_t(data[3]);
  if (d != 1 && d != 4) return false;
  *kind = d;
  return true;
}

// A login or directory message written by the application goes through its
// cache and then, targeted, to the nodes: for a login the message the cache
// names (the normalised request, or the message itself) to the joined nodes,
// for a directory the message itself to the logged-in ones. `before` runs
// between the two (it sends what was packed ahead of the message). With
// refreshBytes a directory goes out as per-node refreshes whose sizes are
// added there (a directory written in one packet). 0, or -1 with the error
// (a cache failure keeps the codec's code as errorId).
int32_t cacheAndSend(TroxChannel *c, int kind, const char *data, uint32_t len,
                     const char *traceText, const std::function<bool()> &before,
                     TroxError *error, bool traceLength = false,
                     int32_t *refreshBytes = nullptr) {
  FenlChan *f = chanOf(c);
  troxChannelLock(c);
  int32_t r;
  {
    std::lock_guard<std::mutex> g(f->cacheLock);
    const TroxBufferPair in{len, const_cast<char *>(data)};
    TroxBufferPair out = in;
    if (kind == 1)
      r = xaqLoginCacheProcessMsg(&f->login, nullptr, &in, nullptr, &out, error);
    else
      r = xaqDirectoryCacheProcessMsg(&f->directory, &in, error);
    if (r >= 0 && before && !before()) r = TROX_RET_FAILURE;
    if (r >= 0 && kind == 4 && refreshBytes) {
      r = sendDirectoryRefresh(c, reinterpret_cast<const uint8_t *>(data), len, refreshBytes,
                               error);
    } else if (r >= 0) {
      if (traceLength)
        trace(c, 0x40, "%s(length=%d)\n", traceText, int(out.length));
      else
        trace(c, 0x40, "%s", traceText);
      r = out.length ? sendToAllNodes(c, reinterpret_cast<const uint8_t *>(out.data), out.length,
                                      kind, error)
                     : 0;
    }
  }
  troxChannelUnlock(c);
  return r < 0 ? TROX_RET_FAILURE : 0;
}

void finishWrite(TroxChannel *c, TroxBuffer *b) {
  troxChannelLock(c);
  if (b->listLink.next) kyt_dlist_remove(kBufferLink, b);
  troxChannelUnlock(c);
  if (b->ownsData) kytFree(b->data);
  troxFreeBufferRecord(c, b);
}

TroxBuffer *getBufferEntry(TroxChannel *c, uint32_t size, uint8_t packing, TroxError *error) {
  if (size > kMaxFrag && packing) {
    TROX_ERR(error, c, TROX_RET_FAILURE,
             "troxGetBuffer() Cannot get fragmented buffer and do message packing.\n");
    return nullptr;
  }
  fenlCW_NativePkt *p = getPacket(c, size > kMaxFrag ? kRoom : size + 9, error);
  if (!p) return nullptr;
  TroxBuffer *b = troxTakeBufferRecord(c);
  char *data = nullptr;
  if (b && size > kMaxFrag) data = static_cast<char *>(kytMalloc(size));
  if (!b || (size > kMaxFrag && !data)) {
    if (b) troxFreeBufferRecord(c, b);
    fenl_releasePacket(chanOf(c)->ctx, p, nullptr);
    TROX_ERR(error, c, TROX_RET_NO_BUFFERS,
             "troxGetBuffer() Cannot allocate memory of size %d for buffer.\n", int(size));
    return nullptr;
  }
  b->transportBuffer = p;
  b->length = size;
  if (size > kMaxFrag) {
    b->data = data;
    b->ownsData = 1;
    b->fragmentId = 0;
    b->bytesConsumed = 0;
    b->fragmentNumber = 0;
  } else {
    uint32_t h = troxFENLPutDataHeader(p->cursor, 0, 0, 0);
    b->data = reinterpret_cast<char *>(p->cursor + h);
    b->packOffset = packing ? 1 : 0;
  }
  return b;
}

int32_t writeFragmented(TroxChannel *c, TroxBuffer *b, int32_t *bytesWritten, TroxError *error) {
  FenlChan *f = chanOf(c);
  auto *p = static_cast<fenlCW_NativePkt *>(b->transportBuffer);
  int kind = 0;
  if (b->bytesConsumed == 0 && isLoginOrDirectory(c, b->data, b->length, &kind)) {
    if (cacheAndSend(c, kind, b->data, b->length,
                     kind == 1 ? "troxFENLWrite() sending targeted login message to all nodes\n"
                               : "troxFENLWrite() sending targeted directory message to all nodes\n",
                     nullptr, error) < 0)
      return TROX_RET_FAILURE;
    if (kind == 1) wipe(b->data, b->length);
    if (p) fenl_releasePacket(f->ctx, p, nullptr);
    b->transportBuffer = nullptr;
    finishWrite(c, b);
    return 0;
  }
  if (b->bytesConsumed == 0) {
    if (!p) p = getPacket(c, kRoom, error);
    if (!p) return TROX_RET_FAILURE;
    b->transportBuffer = p;
    uint32_t h, part;
    if (b->length > kMaxFrag) {
      if (b->fragmentId == 0) b->fragmentId = takeFragmentId(c);
      h = troxFENLPutFirstFragHeader(p->cursor, 0, 0, 0, b->length, uint16_t(b->fragmentId));
      part = kRoom - h;
      if (part > b->length) part = b->length;
    } else {
      h = troxFENLPutDataHeader(p->cursor, 0, 0, 0);
      part = b->length;
    }
    memcpy(p->cursor + h, b->data, part);
    p->length = uint16_t(h + part);
    fenl_Error e{};
    int32_t n = fenl_send(f->ctx, 0, p, &e);
    if (n < 0) {
      FENL_FAIL(error, c, e);
      return TROX_RET_FAILURE;
    }
    b->transportBuffer = nullptr;
    *bytesWritten += n;
    b->bytesConsumed = part;
    b->fragmentNumber = 1;
  }
  while (b->bytesConsumed < b->length) {
    fenl_Error e{};
    fenlCW_NativePkt *q = f->ctx ? fenl_getPacket(f->ctx, kRoom, nullptr, &e) : nullptr;
    if (!q) return TROX_RET_NO_FRAGMENT_BUFFER;
    uint32_t h =
        troxFENLPutNextFragHeader(q->cursor, 0, 0, 0, uint16_t(b->fragmentId), b->fragmentNumber);
    uint32_t part = kRoom - h;
    if (part > b->length - b->bytesConsumed) part = b->length - b->bytesConsumed;
    memcpy(q->cursor + h, b->data + b->bytesConsumed, part);
    q->length = uint16_t(h + part);
    int32_t n = fenl_send(f->ctx, 0, q, &e);
    if (n < 0) {
      fenl_releasePacket(f->ctx, q, nullptr);
      FENL_FAIL(error, c, e);
      return TROX_RET_FAILURE;
    }
    *bytesWritten += n;
    b->bytesConsumed += part;
    ++b->fragmentNumber;
  }
  finishWrite(c, b);
  return 0;
}

int32_t writeEntry(TroxChannel *c, TroxBuffer *b, int32_t, uint8_t, int32_t *bytesWritten,
                   int32_t *uncompressed, TroxError *error) {
  FenlChan *f = chanOf(c);
  int32_t ignoredA = 0, ignoredB = 0;
  if (!bytesWritten) bytesWritten = &ignoredA;
  if (!uncompressed) uncompressed = &ignoredB;
  *bytesWritten = 0;
  *uncompressed = 0;
  if (!f || f->server) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE,
             "troxWrite Channel does not have necessary transport info ");
    return TROX_RET_FAILURE;
  }
  if (!f->ctx) {
    TROX_ERR(error, c, TROX_RET_FAILURE,
             "troxWrite Channel does not have necessary transport info ");
    return TROX_RET_FAILURE;
  }
  takeUp(c);
  int32_t rc;
  if (b->ownsData) {
    rc = writeFragmented(c, b, bytesWritten, error);
    *uncompressed = *bytesWritten;
    return rc;
  }
  auto *p = static_cast<fenlCW_NativePkt *>(b->transportBuffer);
  if (!p) {
    TROX_ERR(error, c, TROX_RET_FAILURE,
             "troxWrite Channel does not have necessary transport info ");
    return TROX_RET_FAILURE;
  }
  // The message must end inside the packet's body.
  const uint32_t header = uint32_t(reinterpret_cast<uint8_t *>(b->data) - p->cursor);
  if (uint64_t(header) + b->length > roomOf(p) || (b->length && header != 2)) {
    TROX_ERR(error, c, TROX_RET_NO_ROOM,
             "troxWrite() data portion of buffer is longer than buffer or TROX is not owner.\n");
    return TROX_RET_NO_ROOM;
  }
  p->length = uint16_t(b->length ? header + b->length : 0);
  int kind = 0;
  fenl_Error e{};
  if (b->length && isLoginOrDirectory(c, b->data, b->length, &kind)) {
    // What was packed before the message is multicast first; the message
    // itself goes to the nodes from a copy, since the packet is sent.
    std::string copy;
    const char *msg = b->data;
    bool oldSent = false, oldFailed = false;
    if (p->count) {
      trace(c, 0x40, "found a packed %s message in troxWrite() Length = %d\n",
            kind == 1 ? "login" : "directory", int(b->length));
      copy.assign(b->data, b->length);
      msg = copy.data();
    }
    auto sendPacked = [&]() -> bool {
      if (!p->count) return true;
      if (kind == 1) wipe(b->data, b->length);
      p->length = 0;
      const int32_t n = fenl_send(f->ctx, 0, p, &e);
      b->transportBuffer = nullptr;
      if (n < 0) {
        fenl_releasePacket(f->ctx, p, nullptr);
        FENL_FAIL(error, c, e);
        oldFailed = true;
        return false;
      }
      *bytesWritten += n;
      oldSent = true;
      return true;
    };
    const int32_t r = cacheAndSend(c, kind, msg, b->length,
                                   "sending targeted login request/response to all nodes\n",
                                   sendPacked, error, false, bytesWritten);
    if (kind == 1) wipe(&copy[0], copy.size());
    if (r < 0 && !oldSent && !oldFailed) return TROX_RET_FAILURE;  // the caller keeps it
    if (!oldSent && !oldFailed) {
      if (kind == 1) wipe(b->data, b->length);
      fenl_releasePacket(f->ctx, p, nullptr);
      b->transportBuffer = nullptr;
    }
    *uncompressed = *bytesWritten;
    finishWrite(c, b);
    return r < 0 ? TROX_RET_FAILURE : 0;
  }
  int32_t n = fenl_send(f->ctx, 0, p, &e);
  if (n < 0) {
    FENL_FAIL(error, c, e);
    return TROX_RET_FAILURE;
  }
  b->transportBuffer = nullptr;
  *bytesWritten = *uncompressed = n;
  finishWrite(c, b);
  return 0;
}

TroxBuffer *packEntry(TroxChannel *c, TroxBuffer *b, TroxError *error) {
  FenlChan *f = chanOf(c);
  auto *p = static_cast<fenlCW_NativePkt *>(b->transportBuffer);
  if (!f || !f->ctx || !p || b->ownsData) {
    TROX_ERR(error, c, TROX_RET_FAILURE, "troxPackBuffer() Not a packable buffer.\n");
    return nullptr;
  }
  const uint32_t header = uint32_t(reinterpret_cast<uint8_t *>(b->data) - p->cursor);
  if (uint64_t(header) + b->length > roomOf(p) || (b->length && header != 2)) {
    TROX_ERR(error, c, TROX_RET_NO_ROOM,
             "troxPackBuffer() data portion of buffer is longer than buffer.\n");
    return nullptr;
  }
  p->length = uint16_t(b->length ? header + b->length : 0);
  int kind = 0;
  fenl_Error e{};
  if (b->length && isLoginOrDirectory(c, b->data, b->length, &kind)) {
    trace(c, 0x40,
          kind == 1 ? "troxFENLPackBuffer() found a login message\n"
                    : "troxFENLPackBuffer() found a directory message\n");
    fenlCW_NativePkt *q = getPacket(c, kMaxFrag, error);
    if (!q) return nullptr;
    // The old packet (what was packed before the message) goes first, as
    // multicast; the message goes to the nodes from a copy.
    std::string copy(b->data, b->length);
    bool oldGone = false;
    auto sendPacked = [&]() -> bool {
      if (kind == 1) wipe(b->data, b->length);
      p->length = 0;
      oldGone = true;
      b->transportBuffer = nullptr;
      if (!p->count) {
        fenl_releasePacket(f->ctx, p, nullptr);
        return true;
      }
      trace(c, 0x40,
            "troxFENLPackBuffer() sending packed buffer without %s message as multicast "
            "message(length=%d)\n",
            kind == 1 ? "login" : "directory", int(copy.size()));
      if (fenl_send(f->ctx, 0, p, &e) < 0) {
        fenl_releasePacket(f->ctx, p, nullptr);
        FENL_FAIL(error, c, e);
        return false;
      }
      return true;
    };
    const int32_t r = cacheAndSend(
        c, kind, copy.data(), uint32_t(copy.size()),
        kind == 1 ? "troxFENLPackBuffer() sending targeted multicast login message to all nodes"
                  : "troxFENLPackBuffer() sending targeted multicast directory message to all "
                    "nodes",
        sendPacked, error, true);
    if (kind == 1) wipe(&copy[0], copy.size());
    if (r < 0 && !oldGone) {
      fenl_releasePacket(f->ctx, q, nullptr);  // the buffer stays as it was
      return nullptr;
    }
    uint32_t h = troxFENLPutDataHeader(q->cursor, 0, 0, 0);
    b->transportBuffer = q;
    b->data = reinterpret_cast<char *>(q->cursor + h);
    b->length = kMaxFrag - 2;
    return r < 0 ? nullptr : b;
  }
  if (p->length == 0) {
    // Nothing to close: the room stays where it is.
    b->length = roomOf(p) > 2 ? roomOf(p) - 2 : 0;
    return b;
  }
  if (fenl_packBuffer(f->ctx, 0, p, &e) != 0) {
    FENL_FAIL(error, c, e);
    return nullptr;
  }
  const uint32_t room = p->length;
  if (room < 3) {
    b->length = 0;
    b->data = reinterpret_cast<char *>(p->cursor);
    p->length = 0;
  } else {
    uint32_t h = troxFENLPutDataHeader(p->cursor, 0, 0, 0);
    b->data = reinterpret_cast<char *>(p->cursor + h);
    b->length = room - 2;
  }
  return b;
}

int32_t releaseBufferEntry(TroxChannel *c, TroxBuffer *b, TroxError *) {
  if (b->transportBuffer) {
    fenl_releasePacket(nullptr, static_cast<fenlCW_NativePkt *>(b->transportBuffer), nullptr);
    b->transportBuffer = nullptr;
  }
  (void)c;
  return 0;
}

int32_t bufferUsageEntry(TroxChannel *c, TroxError *error) {
  FenlChan *f = chanOf(c);
  if (!f || !f->ctx || !f->ctx->pool) {
    TROX_ERR(error, c, TROX_RET_FAILURE, "Multicast Error %d (syserr %d): %s", 1, 0,
             "No packet pool");
    return TROX_RET_FAILURE;
  }
  return int32_t(fenlCW_NativePacketPool_inUse(f->ctx->pool));
}

int32_t channelInfoEntry(TroxChannel *c, TroxChannelInfo *info, TroxError *error) {
  FenlChan *f = chanOf(c);
  if (!f || !f->ctx) {
    TROX_ERR(error, c, TROX_RET_FAILURE,
             "troxGetChannelInfo Channel does not have necessary transport info ");
    return TROX_RET_FAILURE;
  }
  info->maxFragmentSize = kMaxFrag;
  info->maxOutputBuffers = info->guaranteedOutputBuffers = f->outputBuffers;
  info->pingTimeout = kPingTimeout;
  info->clientToServerPings = info->serverToClientPings = 1;
  info->tcpSendBufSize = info->tcpRecvBufSize = 0;
  info->compressionType = info->compressionThreshold = 0;
  uint32_t sizes[2] = {0, 0};
  fenl_ctlSocketBuffers(f->ctx, sizes);
  // Control 22 reports receive, then send.
  info->sysSendBufSize = sizes[1];
  info->sysRecvBufSize = sizes[0];
  info->numInputBuffers = 0;
  if (f->ctx->pool) {
    fenlCW_CtlMsg pool{};
    fenlCW_NativePacketPool_getStats(f->ctx->pool, &pool);
    memcpy(&info->numInputBuffers, pool.data + 16, 4);  // in use by Inbound
  }
  uint8_t raw[256] = {};
  fenl_ctlEngineStats(f->ctx, raw);
  auto stat = [&](int i) {
    uint32_t v;
    memcpy(&v, raw + 4 * i, 4);
    return uint64_t(v);
  };
  info->mcastSent = stat(1);
  info->unicastSent = stat(2);
  info->mcastRcvd = stat(4);
  info->unicastRcvd = stat(5);
  info->retransPktsSent = stat(17) + stat(19);
  info->retransReqSent = stat(18) + stat(20);
  info->retransPktsRcvd = stat(23) + stat(25);
  info->retransReqRcvd = stat(24) + stat(26);
  info->gapsDetected = f->gapsDetected;
  return 0;
}

int32_t ioctlEntry(TroxChannel *c, int32_t code, void *value, TroxError *error) {
  if (code == 6) {
    c->dumpFlags = value ? *static_cast<uint32_t *>(value) : 0;
    return 0;
  }
  if (code >= 1 && code <= 10) return 0;
  TROX_ERR(error, c, TROX_RET_FAILURE, "troxIoctl() Invalid TROX IOCtl Code (%d).\n", int(code));
  return TROX_RET_FAILURE;
}

// Servers of this entry are never bound through the API (it refuses them):
// a host program reaches them through the registered server table.
int32_t bindEntry(TroxServer *s, TroxBindOptions *opts, TroxError *error) {
  void *mem = kytMalloc(sizeof(FenlServer));
  if (!mem) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE, "troxFENLBind unable to allocate FENL transport.\n");
    return TROX_RET_FAILURE;
  }
  FenlServer *r = new (mem) FenlServer();
  kyt_pipe_init(&r->pipe);
  r->ctx = fenl_newContext();
  if (!r->ctx) {
    dropServerRecord(r);
    TROX_ERR(error, nullptr, TROX_RET_FAILURE, "troxFENLBind unable to allocate FENL transport.\n");
    return TROX_RET_FAILURE;
  }
  if (!kyt_create_pipe(&r->pipe)) {
    dropServerRecord(r);
    TROX_ERR(error, nullptr, TROX_RET_FAILURE, "troxFENLBind unable to create shared pipe.\n");
    return TROX_RET_FAILURE;
  }
  FenlContext *x = r->ctx;
  x->mode = 1;
  const char *service = opts ? opts->serviceName : nullptr;
  char *end = nullptr;
  errno = 0;
  const long port = service && *service ? strtol(service, &end, 10) : 0;
  if (!service || !*service || *end != '\0' || errno != 0 || port < 1 || port > 65535) {
    dropServerRecord(r);
    TROX_ERR(error, nullptr, TROX_RET_FAILURE,
             "troxFENLBind invalid serviceName/port number.\n");
    return TROX_RET_FAILURE;
  }
  x->cfg.sendPort = x->cfg.sendBindPort = x->cfg.recvPort = uint16_t(port);
  x->cfg.sendAddress = x->cfg.recvAddresses[0] = inet_addr("235.1.1.2");
  x->cfg.netFlags = 7;
  if (opts->interfaceName && *opts->interfaceName)
    x->cfg.mcastInterface = inet_addr(opts->interfaceName);
  uint32_t limit = kMinOutput;
  if (opts->maxOutputBuffers > limit) limit = opts->maxOutputBuffers;
  if (opts->guaranteedOutputBuffers > limit) limit = opts->guaranteedOutputBuffers;
  sharedOptions(x, limit);  // tbchold 8, as a channel's
  fenl_Error e{};
  if (fenl_open(x, nullptr, nullptr, nullptr, &e) != 0) {
    FENL_FAIL(error, nullptr, e);
    dropServerRecord(r);
    return TROX_RET_FAILURE;
  }
  uint32_t filter[2] = {FENL_FILTER_HASHID, FENL_FILTER_ALLOW_ALL};
  fenl_ctlSetFilter(x, filter);
  const char one = '1';
  if (kyt_pipe_write(&r->pipe, &one, 1) != 1) {
    dropServerRecord(r);
    TROX_ERR(error, nullptr, TROX_RET_FAILURE, "troxFENLBind unable to write byte to pipe.\n");
    return TROX_RET_FAILURE;
  }
  s->transportServer = r;
  s->connectionType = TROX_CONN_RELIABLE_MCAST;
  s->socketId = kyt_pipe_read_fd(&r->pipe);
  s->userSpecObject = opts->userSpecObject;
  s->state = 2;
  return 0;
}

FenlServer *serverOf(TroxServer *s) {
  return s && s->connectionType == TROX_CONN_RELIABLE_MCAST
             ? static_cast<FenlServer *>(s->transportServer)
             : nullptr;
}

// The accepted channel carries no messages: every read fails with its
// pending text and every write for lack of transport info. It only lends
// the server's context: its buffers, packing and buffer usage take that
// context's packets.
TroxChannel *acceptEntry(TroxServer *s, TroxAcceptOptions *opts, TroxError *error) {
  FenlServer *r = serverOf(s);
  if (!r) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE, "troxFENLAccept failed due to no FENL transport.\n");
    return nullptr;
  }
  TroxChannel *c = troxNewChannel();
  void *mem = c ? kytMalloc(sizeof(FenlChan)) : nullptr;
  if (!mem) {
    if (c) troxReleaseChannel(c);
    TROX_ERR(error, nullptr, TROX_RET_FAILURE,
             "troxFENLAccept() could not allocate memory for new channel\n");
    return nullptr;
  }
  char b;
  if (kyt_pipe_read(&r->pipe, &b, 1) < 1) {
    kytFree(mem);
    troxReleaseChannel(c);
    TROX_ERR(error, nullptr, TROX_RET_FAILURE, "troxFENLAccept unable to read byte from pipe.\n");
    return nullptr;
  }
  FenlChan *f = new (mem) FenlChan();
  kyt_pipe_init(&f->pipe);
  ++r->refs;
  f->server = r;
  f->ctx = r->ctx;
  f->outputBuffers = 10;
  snprintf(f->pendingText, sizeof f->pendingText,
           "<%s:%d> Attempting to read from unidirectional FENL server.\n", kTroxSource, __LINE__);
  f->pendingError = 255;
  c->transportConnection = f;
  c->channelFuncs = s->acceptedChannelFuncs ? s->acceptedChannelFuncs : troxChannelFuncsAt(2);
  c->connectionType = TROX_CONN_RELIABLE_MCAST;
  c->socketId = s->socketId + 1;
  c->maxFragmentSize = kMaxFrag;
  c->guaranteedOutputBuffers = 10;
  c->pingTimeout = kPingTimeout;
  c->majorVersion = 14;
  c->minorVersion = 0;
  c->protocolType = 0;
  c->userSpecObject = opts && opts->userSpecObject ? opts->userSpecObject : s->userSpecObject;
  c->state = TROX_CH_STATE_ACTIVE;
  return c;
}

int32_t serverIoctlEntry(TroxServer *, int32_t, void *, TroxError *) { return 0; }
int32_t serverInfoEntry(TroxServer *, TroxServerInfo *info, TroxError *) {
  if (info) info->currentBufferUsage = info->peakBufferUsage = 1;
  return 0;
}
int32_t serverUsageEntry(TroxServer *s, TroxError *error) {
  FenlServer *r = serverOf(s);
  if (!r || !r->ctx || !r->ctx->pool) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE,
             "troxServerBufferUsage() No internal handle available to query server "
             "information.\n");
    return TROX_RET_FAILURE;
  }
  return int32_t(fenlCW_NativePacketPool_inUse(r->ctx->pool));
}

}  // namespace

// ---- read entry and callback ----

TroxBuffer *troxFENLReadEntry(TroxChannel *c, int32_t *readRet, TroxError *error) {
  FenlChan *f = chanOf(c);
  if (f && f->pendingError.load() == 255) {
    if (error) {
      error->channel = c;
      error->errorId = TROX_RET_FAILURE;
      error->sysError = 0;
      std::lock_guard<std::mutex> g(f->pipeLock);
      snprintf(error->text, sizeof error->text, "%s", f->pendingText);
    }
    *readRet = TROX_RET_FAILURE;
    return nullptr;
  }
  // A write's take-up under way ends before the read starts; none starts
  // until the read is over.
  struct Reading {
    FenlChan *f;
    explicit Reading(FenlChan *x) : f(x) {
      if (!f) return;
      f->readers.fetch_add(1);
      std::lock_guard<std::mutex> g(f->takeUpLock);
    }
    ~Reading() {
      if (f) f->readers.fetch_sub(1);
    }
  } reading(f);
  troxChannelLock(c);
  TroxBuffer *b = nullptr;
  if (!f) {
    TROX_ERR(error, c, TROX_RET_FAILURE,
             "troxRead Channel does not have necessary transport info ");
    *readRet = TROX_RET_FAILURE;
  } else {
    b = readLocked(c, readRet, error);
  }
  troxChannelUnlock(c);
  return b;
}

void troxFENLWakeChannel(TroxChannel *c) {
  FenlChan *f = c ? chanOf(c) : nullptr;
  if (!f) return;
  f->closing.store(true);
  // A byte in the pipe ends the reader's wait; the read that starts over
  // finds the channel closing.
  std::lock_guard<std::mutex> g(f->pipeLock);
  if (f->pipeSignalled) return;
  const char one = '1';
  if (kyt_pipe_write(&f->pipe, &one, 1) == 1) f->pipeSignalled = 1;
}

extern "C" int troxFENLReadCallback(void *arg) {
  auto *c = static_cast<TroxChannel *>(arg);
  FenlChan *f = chanOf(c);
  if (!f->pipeLock.try_lock()) {
    f->callbackRefused.store(1);
    return 1;
  }
  wakeReader(f);
  f->pipeLock.unlock();
  return 0;
}

// ---- channel header codec ----

extern "C" {

uint32_t troxFENLFragNumberSize(uint32_t n) {
  if (n <= 63) return 1;
  if (n <= 0x3FFF) return 2;
  if (n <= 0x3FFFFF) return 3;
  return 4;
}

uint32_t troxFENLPutFragNumber(uint8_t *out, uint32_t n) {
  switch (troxFENLFragNumberSize(n)) {
    case 1:
      out[0] = uint8_t(n);
      return 1;
    case 2:
      out[0] = uint8_t(0x80 | ((n >> 8) & 0x3F));
      out[1] = uint8_t(n);
      return 2;
    case 3:
      out[0] = uint8_t(0x40 | ((n >> 16) & 0x3F));
      out[1] = uint8_t(n >> 8);
      out[2] = uint8_t(n);
      return 3;
    default:
      out[0] = uint8_t(0xC0 | ((n >> 24) & 0x3F));
      out[1] = uint8_t(n >> 16);
      out[2] = uint8_t(n >> 8);
      out[3] = uint8_t(n);
      return 4;
  }
}

// Length byte, opcode word and target: the bytes written.
static uint32_t putStart(uint8_t *out, uint32_t h, uint32_t opcode, int targeted, uint32_t address,
                         uint16_t port) {
  out[0] = uint8_t(h);
  if (!targeted) {
    out[1] = uint8_t(opcode);
    return 2;
  }
  put16(out + 1, 0x8000u | FENL_CHNL_TARGETED | opcode);
  memcpy(out + 3, &address, 4);
  put16(out + 7, port);
  return 9;
}

uint32_t troxFENLPutDataHeader(uint8_t *out, int targeted, uint32_t address, uint16_t port) {
  return putStart(out, targeted ? 9 : 2, FENL_CHNL_DATA, targeted, address, port);
}

uint32_t troxFENLPutFirstFragHeader(uint8_t *out, int targeted, uint32_t address, uint16_t port,
                                    uint32_t total, uint16_t fragmentId) {
  uint32_t n = putStart(out, targeted ? 15 : 8, FENL_CHNL_FIRST_FRAG, targeted, address, port);
  put32(out + n, total);
  put16(out + n + 4, fragmentId);
  return n + 6;
}

uint32_t troxFENLPutNextFragHeader(uint8_t *out, int targeted, uint32_t address, uint16_t port,
                                   uint16_t fragmentId, uint32_t number) {
  const uint32_t size = troxFENLFragNumberSize(number);
  uint32_t n =
      putStart(out, (targeted ? 11 : 4) + size, FENL_CHNL_NEXT_FRAG, targeted, address, port);
  put16(out + n, fragmentId);
  return n + 2 + troxFENLPutFragNumber(out + n + 2, number);
}

uint32_t troxFENLPutJoin(uint8_t *out, uint32_t address, uint16_t port, const TroxFENLJoinInfo *j) {
  uint32_t h = 15u + j->hostNameLength + j->secondLength;
  uint32_t n;
  if (h >= 128) {
    ++h;  // the length takes two bytes
    out[0] = uint8_t(0x80 | (h >> 8));
    out[1] = uint8_t(h);
    put16(out + 2, 0x8000u | FENL_CHNL_TARGETED | FENL_CHNL_JOIN);
    memcpy(out + 4, &address, 4);
    put16(out + 8, port);
    n = 10;
  } else {
    n = putStart(out, h, FENL_CHNL_JOIN, 1, address, port);
  }
  out[n++] = 1;
  out[n++] = j->protocolType;
  out[n++] = j->majorVersion;
  out[n++] = j->minorVersion;
  out[n++] = j->hostNameLength;
  memcpy(out + n, j->hostName, j->hostNameLength);
  n += j->hostNameLength;
  out[n++] = j->secondLength;
  memcpy(out + n, j->second, j->secondLength);
  n += j->secondLength;
  return n;
}

uint32_t troxFENLPutLeave(uint8_t *out) {
  out[0] = 2;
  out[1] = FENL_CHNL_LEAVE;
  return 2;
}

int32_t troxFENLParseHeader(const uint8_t *m, uint32_t len, TroxFENLHeader *h) {
  memset(h, 0, sizeof *h);
  uint32_t pos = 0;
  if (len < 1) return -1;
  uint32_t H;
  if (m[0] & 0x80) {
    if (len < 2) return -1;
    H = get16(m) & 0x7FFF;
    pos = 2;
  } else {
    H = m[0];
    pos = 1;
  }
  if (pos >= len) return -1;
  uint32_t word;
  if (m[pos] & 0x80) {
    if (pos + 2 > len) return -1;
    word = get16(m + pos) & 0x7FFF;
    pos += 2;
  } else {
    word = m[pos];
    pos += 1;
  }
  h->opcodeWord = word;
  h->opcode = word & 0xFF;
  h->headerLength = H;
  if (H > len || H < pos) return -1;
  if (word & FENL_CHNL_TARGETED) {
    if (pos + 6 > H) return -1;
    h->targeted = 1;
    memcpy(&h->targetAddress, m + pos, 4);
    h->targetPort = uint16_t(get16(m + pos + 4));
    pos += 6;
  }
  switch (h->opcode) {
    case FENL_CHNL_DATA:
    case FENL_CHNL_LEAVE:
      break;
    case FENL_CHNL_FIRST_FRAG:
      if (pos + 6 > H) return -1;
      h->totalLength = get32(m + pos);
      h->fragmentId = get16(m + pos + 4);
      pos += 6;
      break;
    case FENL_CHNL_NEXT_FRAG: {
      if (pos + 3 > H) return -1;
      h->fragmentId = get16(m + pos);
      pos += 2;
      static const uint32_t sizes[4] = {1, 3, 2, 4};  // top bits 00, 01, 10, 11
      const uint32_t size = sizes[m[pos] >> 6];
      if (pos + size > H) return -1;
      uint32_t v = m[pos] & 0x3F;
      for (uint32_t i = 1; i < size; ++i) v = (v << 8) | m[pos + i];
      h->fragmentNumber = v;
      pos += size;
      break;
    }
    case FENL_CHNL_JOIN: {
      if (pos + 1 > H) return -1;
      h->joinVersion = m[pos++];
      if (h->joinVersion != 1) break;  // no readable fields: incompatible
      if (pos + 4 > H) return -1;
      h->join.protocolType = m[pos];
      h->join.majorVersion = m[pos + 1];
      h->join.minorVersion = m[pos + 2];
      h->join.hostNameLength = m[pos + 3];
      pos += 4;
      if (pos + h->join.hostNameLength + 1 > H) return -1;
      memcpy(h->join.hostName, m + pos, h->join.hostNameLength);
      pos += h->join.hostNameLength;
      h->join.secondLength = m[pos++];
      if (pos + h->join.secondLength > H) return -1;
      memcpy(h->join.second, m + pos, h->join.secondLength);
      pos += h->join.secondLength;
      break;
    }
    default:
      return 0;  // the caller refuses the opcode
  }
  return 0;
}

uint64_t troxFENLNodeId(uint32_t address, uint16_t port, uint16_t recvPort) {
  const uint64_t a = ntohl(address);
  const uint64_t p = uint16_t((port >> 8) | (port << 8));
  const uint64_t r = uint16_t((recvPort >> 8) | (recvPort << 8));
  return a | (p << 32) | (r << 48);
}

void troxFENLSetConnectTimeout(uint32_t ms) { connectTimeoutMs.store(ms ? ms : 30000); }
void troxFENLSetRejoinInterval(uint32_t ms) { rejoinIntervalMs.store(ms ? ms : 1000); }

void troxFENLSetHeartbeat(uint16_t period, uint16_t count) {
  hbPeriod.store(period);
  hbCount.store(count);
}

void troxFENLSetInboundLimit(uint32_t messages) { inboundLimit.store(messages); }

void troxFENLSetSocketBuffers(uint32_t receiveKB, uint32_t sendKB) {
  rcvBufKB.store(receiveKB);
  sndBufKB.store(sendKB);
}

void troxFENLSetReassemblyLimit(uint32_t packets) { reassemblyLimit.store(packets); }
void troxFENLSetMaxNodes(uint32_t nodes) { maxNodes.store(nodes); }
void troxFENLSetNodeCheckInterval(uint32_t ms) { reconcileIntervalMs.store(ms ? ms : 1000); }
void troxFENLSetUnheardReport(uint32_t ms) { unheardReportMs.store(ms ? ms : 2000); }

int32_t troxFENLNodeCounts(TroxChannel *c, uint32_t *channelNodes, uint32_t *engineNodes) {
  if (!c || c->connectionType != TROX_CONN_RELIABLE_MCAST || !c->transportConnection) return -1;
  troxChannelLock(c);
  FenlChan *f = chanOf(c);
  if (channelNodes) *channelNodes = f->nodesReady ? uint32_t(f->nodes.count) : 0;
  fenlE_Engine *e = engineOf(f);
  if (engineNodes) *engineNodes = e ? fenlE_Node_count(e) : 0;
  troxChannelUnlock(c);
  return 0;
}

void troxFENLSetEngineLog(int32_t level, const char *path) {
  std::lock_guard<std::mutex> g(transport.lock);
  transport.engineLogLevel = level;
  snprintf(transport.engineLogPath, sizeof transport.engineLogPath, "%s", path ? path : "");
}

uint32_t troxFENLFeedForTest(const uint8_t *data, uint32_t size) {
  return troxFENLFeedForTestEx(data, size, 0, nullptr, 0);
}

uint32_t troxFENLFeedForTestEx(const uint8_t *data, uint32_t size, uint8_t disconnectOnGaps,
                               TroxFENLFeedResult *results, uint32_t maxResults) {
  TroxChannel *c = troxNewChannel();
  if (!c) return 0;
  void *mem = kytMalloc(sizeof(FenlChan));
  if (!mem) {
    troxReleaseChannel(c);
    return 0;
  }
  FenlChan *f = new (mem) FenlChan();
  kyt_pipe_init(&f->pipe);
  c->transportConnection = f;
  c->connectionType = TROX_CONN_RELIABLE_MCAST;
  c->maxFragmentSize = kMaxFrag;
  c->state = TROX_CH_STATE_ACTIVE;
  f->ownAddress = htonl(0x0A000001);
  f->ownPort = 14003;
  f->recvPort = 14002;
  f->join.majorVersion = 14;
  f->disconnectOnGaps = disconnectOnGaps != 0;
  f->nodesReady =
      kytHashTableInit(&f->nodes, int32_t(offsetof(Node, link)), 100, nodeEqual, nodeHash) != 0;
  const uint32_t senders[4] = {htonl(0x0A000002), htonl(0x0A000003), htonl(0x0A000004),
                               htonl(0x0A000005)};
  for (int i = 0; i < 2 && f->nodesReady; ++i)
    if (Node *n = addNode(f, troxFENLNodeId(senders[i], uint16_t(14003 + i), f->recvPort),
                          senders[i], uint16_t(14003 + i)))
      n->flags = FENL_NODE_JOINED;
  uint32_t records = 0;
  uint32_t pos = 0;
  while (pos + 3 <= size) {
    const uint8_t kind = data[pos];
    const uint32_t len = get16(data + pos + 1);
    pos += 3;
    if (len > size - pos) break;
    const int who = (kind >> 1) & 3;
    const uint32_t address = senders[who];
    const uint16_t port = uint16_t(14003 + who);
    int32_t ret;
    TroxError error{};
    if (c->readBufferOwned) kytFree(c->readBuffer.data);
    c->readBuffer.data = nullptr;
    c->readBufferOwned = 0;
    if (kind & 8) {
      // A record that sets the flags of this channel's node for the sender
      // (first byte), adding the node when it is unknown.
      const uint64_t id = troxFENLNodeId(address, port, f->recvPort);
      Node *n = f->nodesReady ? findNode(f, id) : nullptr;
      if (!n && f->nodesReady) n = addNode(f, id, address, port);
      if (n && (kind & 16)) {
        const uint64_t ms = len >= 2 ? get16(data + pos) : 0;
        if (n->droppingSinceMs > ms) n->droppingSinceMs -= ms;
        else if (n->droppingSinceMs) n->droppingSinceMs = 1;
      } else if (n && len) {
        n->flags = data[pos];
      }
      ret = TROX_RET_READ_PING;
    } else if (kind & 1) {
      fenlCW_NativePkt p{};
      uint8_t body[12] = {};
      memcpy(body, data + pos, len < sizeof body ? len : sizeof body);
      p.body = body;
      p.bodyLength = len < sizeof body ? len : uint32_t(sizeof body);
      p.address = address;
      p.port = port;
      p.modeValue = 1;
      ret = readStatus(c, &p, &error);
    } else {
      const fenlE_Addr src = {address, port, 0};
      ret = readData(c, troxFENLNodeId(address, port, f->recvPort), src, data + pos, len, &error);
    }
    if (ret == 1 && c->readBuffer.length && c->readBuffer.data) {
      // Every byte handed out must be readable.
      volatile uint8_t sum = 0;
      for (uint32_t i = 0; i < c->readBuffer.length; ++i)
        sum = uint8_t(sum + uint8_t(c->readBuffer.data[i]));
      (void)sum;
    }
    if (results && records < maxResults) {
      TroxFENLFeedResult &r = results[records];
      r.readRet = ret;
      r.errorId = error.errorId;
      const size_t n = strnlen(error.text, sizeof r.text - 1);
      memcpy(r.text, error.text, n);
      r.text[n] = '\0';
      r.length = ret == 1 ? c->readBuffer.length : 0;
      r.data = ret == 1 ? c->readBuffer.data : nullptr;
      r.state = c->state;
      r.gapsDetected = f->gapsDetected;
      r.joinsTried = f->joinsTried;
      r.invalidMessages = f->invalidMessages;
      r.strangerStatuses = f->strangerStatuses;
      r.nodeFlags = -1;
      const uint64_t id = troxFENLNodeId(address, port, f->recvPort);
      if (Node *n = findNode(f, id)) r.nodeFlags = n->flags;
      // A reassembled message stays with the caller's record.
      if (ret == 1 && c->readBufferOwned) {
        r.data = static_cast<char *>(malloc(c->readBuffer.length ? c->readBuffer.length : 1));
        if (r.data && c->readBuffer.length)
          memcpy(r.data, c->readBuffer.data, c->readBuffer.length);
        r.owned = 1;
      }
    }
    c->state = TROX_CH_STATE_ACTIVE;  // carry on after a shutdown
    pos += len;
    ++records;
  }
  closeChannel(c, nullptr);
  troxReleaseChannel(c);
  return records;
}

int32_t troxFENLGetInvalidMessages(TroxChannel *c, uint64_t *count) {
  if (!c || !count || c->connectionType != TROX_CONN_RELIABLE_MCAST) return -1;
  FenlChan *f = chanOf(c);
  if (!f) return -1;
  *count = f->invalidMessages;
  return 0;
}

void troxFENLReleaseServer(TroxServer *s) {
  if (FenlServer *r = serverOf(s)) dropServerRecord(r);
  if (s && s->connectionType == TROX_CONN_RELIABLE_MCAST) s->transportServer = nullptr;
}

void troxFENLUninitialize(void) {
  std::lock_guard<std::mutex> g(transport.lock);
  transport.inputDump = nullptr;
  transport.outputDump = nullptr;
}

}  // extern "C"

int32_t troxFENLTransportInit(uint8_t, TroxError *) {
  static const TroxServerFuncs server = {bindEntry, acceptEntry, serverIoctlEntry, serverInfoEntry,
                                         serverUsageEntry};
  troxSetServerFuncs(2, &server);
  static const TroxChannelFuncs channel = {
      connectChannel, reconnectClient, initChannel,      closeChannel,       troxFENLReadEntry,
      writeEntry,     flushChannel,    getBufferEntry,   releaseBufferEntry, bufferUsageEntry,
      packEntry,      pingChannel,     channelInfoEntry, ioctlEntry};
  troxSetChannelFuncs(2, &channel);
  return 0;
}

int32_t troxFENLSetDebugFunctions(TroxLanxDumpFunc, TroxLanxDumpFunc, TroxDumpFunc troxInputDump,
                                  TroxDumpFunc troxOutputDump, TroxError *error) {
  std::lock_guard<std::mutex> g(transport.lock);
  if ((troxInputDump && transport.inputDump) || (troxOutputDump && transport.outputDump)) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE,
             "troxSetDebugFunctions() Cannot set reliable multicast Trox dump functions.\n");
    return TROX_RET_FAILURE;
  }
  transport.inputDump = troxInputDump;
  transport.outputDump = troxOutputDump;
  return 0;
}
