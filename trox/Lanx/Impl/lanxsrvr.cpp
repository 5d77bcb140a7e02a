// Records, initialisation and lifecycle of the session layer: the layer's
// tables and free lists, servers that bind and accept, clients that connect,
// handles that share a connection, shutdown and release.
#include "Lanx/Impl/lanxsrvr.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "Lanx/Impl/lanxZlib.h"
#include "Lanx/Impl/lanxsrvr_int.h"
#include "Lanx/Impl/lanxwininet.h"
#include "transport_utils/kytAlloc.h"
#include "transport_utils/kytSocketLib.h"

// The one set of tables, free lists and active lists of the process. Lists and counts are changed
// between lanxGlobalEnter and lanxGlobalLeave.
LanxGlobals lanxGlobals;
std::atomic<int32_t> lanxHighWaterMark{6000};
// How many free connection records may keep their spare buffers; releaseConnection compares the
// count with it each time a connection ends.
std::atomic<int32_t> lanxSpareRecordLimit{LANX_SPARE_RECORD_LIMIT};

namespace {

// lanxInitialize copies these into lanxGlobals.versions, and connections point at an entry there,
// not at this table.
const LanxVersionInfo kVersions[5] = {
    {19, 5, 3, 0}, {20, 6, 3, 0}, {20, 6, 9, 2}, {21, 7, 3, 0}, {21, 7, 9, 2}};

// Compression types the layer can offer: {bitmap byte, bit, type}.
struct OfferEntry {
  int byteIndex;
  uint8_t bit;
  int type;
};
// lanxInitialize ORs the bits together. Type 0 adds none and type 1 adds 0x01, so the offer bitmap
// becomes 0x01.
const OfferEntry kOffers[] = {{0, 0x00, 0}, {0, 0x01, 1}};

// The list links sit inside the records. Going from a link back to its record means subtracting
// this offset, so each list must be used with the offset of its own record type.
constexpr int32_t kSessionLink = offsetof(LanxSession, link);
constexpr int32_t kServerLink = offsetof(LanxServer, link);
constexpr int32_t kConnectionLink = offsetof(LanxConnection, link);
constexpr int32_t kListenerLink = offsetof(LanxListener, link);

// Starts at 30 seconds; it is atomic so that it can be changed while handshakes run.
std::atomic<int32_t> g_handshakeLimitMs{30000};
// Each text is cut to its array, 256 and 63 characters, and is used only while g_identitySet is
// true.
char g_identityHost[257];
char g_identityAddress[64];
bool g_identitySet = false;

// Shared by lanxSetError and lanxAppendError. When appending, the old text stays but owner, code
// and sysError become those of the newest call. The length is taken over at most size - 1 bytes,
// so at least one byte is left for the terminating zero: a full text stays as it is. A null error
// is allowed and drops the message.
void vformat(LanxError *error, void *owner, int32_t code, int32_t sysError, bool append,
             const char *format, va_list args) {
  if (!error) return;
  error->owner = owner;
  error->code = code;
  error->sysError = sysError;
  size_t used = append ? strnlen(error->text, sizeof(error->text) - 1) : 0;
  vsnprintf(error->text + used, sizeof(error->text) - used, format, args);
}

// Must run before the first append or removal. It also empties the two active lists, so it belongs
// only to the initialisation that really starts the layer.
void initLists() {
  kyt_dlist_init(&lanxGlobals.freeListeners, kListenerLink);
  kyt_dlist_init(&lanxGlobals.freeServers, kServerLink);
  kyt_dlist_init(&lanxGlobals.freeConnections, kConnectionLink);
  kyt_dlist_init(&lanxGlobals.freeSessions, kSessionLink);
  kyt_dlist_init(&lanxGlobals.activeConnections, kConnectionLink);
  kyt_dlist_init(&lanxGlobals.activeListeners, kListenerLink);
}

// The clear also zeroes the link, and a null link.next is how lanxFreeSession sees that a handle
// is on no list. It wipes the lock and connection pointers too, so a caller that still needs them
// saves them first. Descriptors get -1 because 0 is a valid one.
void resetSession(LanxSession *s) {
  memset(s, 0, sizeof(*s));
  s->socketId = -1;
  s->oldSocketId = -1;
  s->connectionType = -1;
}

void resetServer(LanxServer *s) {
  memset(s, 0, sizeof(*s));
  s->socketId = -1;
}

// The list of handles is empty when its head points to itself, which lanxFreeServer tests, so
// zeroed memory is not enough and the list has to be initialised.
void resetListener(LanxListener *l) {
  memset(l, 0, sizeof(*l));
  l->socket = -1;
  kyt_dlist_init(&l->handles, kServerLink);
}

// The clear stops at the field hs; what the record holds from there on survives. The layer depends
// on this for the two locks, made once per record, and for the spare buffers, which
// releaseConnection looks at after calling this. A new field that must start at zero for each
// session belongs before hs, or needs its own reset.
void resetConnection(LanxConnection *c) {
  memset(static_cast<void *>(c), 0, offsetof(LanxConnection, hs));
  c->socket = -1;
  c->pendingSocket = -1;
  c->outputSocket = -1;
  c->replacementSocket = -1;
  c->retiredSocket = -1;
  c->httpPayload = -1;
  kyt_pipe_init(&c->pipe);
  c->connectionType = -1;
  c->compressionLevel = 6;
  c->compressionThreshold = 30;
  c->transport = LANX_NO_TRANSPORT;
  // Starts with the plain socket transport, entry 0; lanxCBind switches to entry 2 for a tunnel
  // without a proxy.
  c->tfuncs = &lanxGlobals.transports[0];
  c->version = &lanxGlobals.versions[LANX_V21];
  kyt_dlist_init(&c->handles, kSessionLink);
  for (LanxQueue &q : c->queues) kyt_dlist_init(&q.buffers, offsetof(KytPoolBuffer, link));
  lanxSetDefaultStrategy(c);
}

// Walks all active connections, so the caller must hold the global lock; newSessionPair does.
bool sessionIdInUse(int32_t id) {
  for (kyt_dlink *k = lanxGlobals.activeConnections.next;
       k != reinterpret_cast<kyt_dlink *>(&lanxGlobals.activeConnections); k = k->next) {
    if (reinterpret_cast<LanxConnection *>(reinterpret_cast<char *>(k) - kConnectionLink)->sessionId == id) return true;
  }
  return false;
}

// A session id a peer cannot guess: random, positive, and not held by a live
// connection (tunnel channels name their session by it). 0 when the system
// gives no random bytes.
int32_t drawSessionId() {
  for (;;) {
    uint32_t v = 0;
    ssize_t n;
    do {
      n = getrandom(&v, sizeof v, 0);
    } while (n < 0 && errno == EINTR);
    // Any error except an interrupted call, and a short read too, gives 0, which newConnection
    // takes as a failure.
    if (n != static_cast<ssize_t>(sizeof v)) return 0;
    // Dropping the top bit keeps the id positive. A draw of 0x80000013 becomes 0x13, which is 19
    // and one of the refused numbers, so the loop draws again.
    int32_t id = static_cast<int32_t>(v & 0x7FFFFFFF);
    // A tunnel message naming 19, 20 or 21 would read as a connection request.
    if (id != 0 && (id < 19 || id > 21) && !sessionIdInUse(id)) return id;
  }
}

// A record just allocated: nothing kept from an earlier session.
void freshConnection(LanxConnection *c) {
  // The locks are made once in the life of a record. Records reused from the free list do not come
  // through here again, and lanxUninitialize destroys the locks before it frees the memory.
  kyt_lock_init(&c->outputLock);
  kyt_lock_init(&c->poolLock);
  c->spareInput = c->spareDecomp = nullptr;
  c->spareOutputPool = nullptr;
  c->keepsSpares = 0;
  c->textUsed = 0;
}

// Gives a used record from the free list or a new block, null when memory is out. The contents are
// undefined either way, so the caller resets the record before use. The caller holds the global
// lock, which guards the list.
template <class T>
T *takeRecord(kyt_dlist *freeList, int32_t linkOffset) {
  T *r = static_cast<T *>(kyt_dlist_remove_first(freeList, linkOffset));
  if (!r) r = static_cast<T *>(kytMalloc(sizeof(T)));
  return r;
}

LanxSession *newSessionHandle() {
  LanxSession *s = takeRecord<LanxSession>(&lanxGlobals.freeSessions, kSessionLink);
  if (s) resetSession(s);
  return s;
}

// Does not use takeRecord, because a new connection record needs its locks made and a reused one
// may count among the records with spares. The caller holds the global lock.
LanxConnection *newConnection() {
  LanxConnection *c =
      static_cast<LanxConnection *>(kyt_dlist_remove_first(&lanxGlobals.freeConnections, kConnectionLink));
  if (!c) {
    c = static_cast<LanxConnection *>(kytMalloc(sizeof(LanxConnection)));
    if (!c) return nullptr;
    freshConnection(c);
  } else if (c->keepsSpares) {
    // The record is leaving the free list. Its spare buffers stay with it for the coming session,
    // but it no longer counts against lanxSpareRecordLimit.
    c->keepsSpares = 0;
    --lanxGlobals.spareRecords;
  }
  resetConnection(c);
  c->sessionId = drawSessionId();
  if (c->sessionId == 0) {
    // keepsSpares has already been cleared, so the buffers must go before the record returns to
    // the free list; otherwise it would hold memory that spareRecords does not count.
    lanxFreeSpares(c);
    kyt_dlist_append(&lanxGlobals.freeConnections, kConnectionLink, c);
    return nullptr;
  }
  return c;
}

// A session handle and its connection, or none (nothing left taken).
bool newSessionPair(LanxSession **session, LanxConnection **conn) {
  // One hold of the lock covers both free lists, the spare count and the walk over the active
  // connections that tests the new id.
  lanxGlobalEnter();
  *session = newSessionHandle();
  *conn = *session ? newConnection() : nullptr;
  // The handle goes back when there is no connection for it, so the caller has nothing to release
  // after a false result.
  if (*session && !*conn) {
    kyt_dlist_append(&lanxGlobals.freeSessions, kSessionLink, *session);
    *session = nullptr;
  }
  lanxGlobalLeave();
  return *session != nullptr;
}

// A connection's text: in the record's own room when it fits.
char *connectionText(LanxConnection *c, const char *text) {
  size_t n = strlen(text) + 1;
  // The room is handed out from front to back and no single text gives its part back;
  // releaseConnection empties it as a whole. A text that no longer fits is allocated, and
  // freeConnectionText later tells the two kinds apart.
  if (c->textUsed + n <= sizeof(c->texts)) {
    char *t = c->texts + c->textUsed;
    memcpy(t, text, n);
    c->textUsed += static_cast<int32_t>(n);
    return t;
  }
  return lanxStrDup(text);
}

void freeText(char **text) {
  if (*text) kytFree(*text);
  *text = nullptr;
}

void freeConnectionText(LanxConnection *c, char **text) {
  // An address inside the record's own room was never allocated, so passing it to kytFree would
  // damage the heap. Only pointers outside that range are freed.
  if (*text && (*text < c->texts || *text >= c->texts + sizeof(c->texts))) kytFree(*text);
  *text = nullptr;
}

// Takes the connection off the active list, frees what the session used and puts the record on the
// free list. The caller has closed the sockets, or closes them itself, and no handle may point at
// the connection any more.
void releaseConnection(LanxConnection *c) {
  lanxGlobalEnter();
  // A connection that failed before it was made active is on no list, and its link is still zero
  // from the reset.
  if (c->link.next) kyt_dlist_remove(kConnectionLink, c);
  lanxTunnelStopWaitingLocked(c);
  lanxGlobalLeave();
  lanxDropQueues(c);
  lanxDropReadBuffers(c);
  // The compressor goes back through the function table that belongs to it. This has to come
  // before resetConnection, which clears both pointers.
  if (c->compressor && c->sendComp) c->sendComp->freeCompressor(c->compressor);
  if (c->decompressor && c->recvComp) c->recvComp->freeDecompressor(c->decompressor);
  if (c->callbacks) lanxFreeCallbackTable(c);
  kyt_destroy_pipe(&c->pipe);
  freeConnectionText(c, &c->hostName);
  freeConnectionText(c, &c->extraArg);
  freeConnectionText(c, &c->interfaceName);
  freeConnectionText(c, &c->serviceName);
  freeConnectionText(c, &c->objectName);
  freeConnectionText(c, &c->proxyPort);
  freeConnectionText(c, &c->proxyHost);
  // The reset does not reach this count, so it is cleared by hand. Without it the room for texts
  // would shrink with each reuse of the record.
  c->textUsed = 0;
  resetConnection(c);
  // Only a few free records keep their spares: after a burst of sessions
  // the rest of the memory goes back.
  const bool hasSpares = c->spareInput || c->spareDecomp || c->spareOutputPool;
  lanxGlobalEnter();
  // Testing the limit and counting the record happen under one hold of the lock, so two sessions
  // ending together cannot both take the last place. With a limit of 8 and 8 records counted, this
  // record's spares are freed.
  const bool keep = hasSpares && lanxGlobals.spareRecords < lanxSpareRecordLimit.load();
  if (keep) {
    c->keepsSpares = 1;
    ++lanxGlobals.spareRecords;
  }
  lanxGlobalLeave();
  // Freed without the global lock, while the record is on no list and no other thread can reach
  // it.
  if (!keep) lanxFreeSpares(c);
  lanxGlobalEnter();
  kyt_dlist_append(&lanxGlobals.freeConnections, kConnectionLink, c);
  lanxGlobalLeave();
}

// The reset comes before the append: afterwards the link belongs to the free list, and another
// thread may already have taken the record.
void releaseSessionHandle(LanxSession *s) {
  resetSession(s);
  lanxGlobalEnter();
  kyt_dlist_append(&lanxGlobals.freeSessions, kSessionLink, s);
  lanxGlobalLeave();
}

// Leaves the active list first, so that lanxSrvrGetRef no longer finds the listener while it is
// taken apart. The socket is not closed here; that is the caller's part.
void releaseListener(LanxListener *l) {
  lanxGlobalEnter();
  if (l->link.next) kyt_dlist_remove(kListenerLink, l);
  lanxGlobalLeave();
  // Gives back the reference lanxSBind took. The pool lives on while its creator or another
  // listener holds one.
  if (l->sharedPool) l->sharedPool->dropRef(l->sharedPool);
  freeText(&l->serviceName);
  resetListener(l);
  lanxGlobalEnter();
  kyt_dlist_append(&lanxGlobals.freeListeners, kListenerLink, l);
  lanxGlobalLeave();
}

void releaseServerHandle(LanxServer *s) {
  resetServer(s);
  lanxGlobalEnter();
  kyt_dlist_append(&lanxGlobals.freeServers, kServerLink, s);
  lanxGlobalLeave();
}

// Fits only records that own nothing. Connection records have locks and spare buffers, so
// lanxUninitialize frees those in its own loop.
void freeList(kyt_dlist *list, int32_t linkOffset) {
  while (void *r = kyt_dlist_remove_first(list, linkOffset)) kytFree(r);
}

int32_t sockOpt(int sock, int32_t code, int32_t value) {
  LanxSockOptReq req = {code, value};
  return lanxSockOpts(sock, &req);
}

// Binds by the layer's rule: exactly "127.0.0.1" stays on loopback, a name
// that resolves to loopback (none, "" and "localhost" included) takes every
// address, any other its own address. 1, or -1 with errno.
int32_t bindInterface(int sock, const char *interfaceName, uint32_t address, int32_t port) {
  uint32_t loopback = htonl(INADDR_LOOPBACK);
  uint32_t bindTo = address;
  if (interfaceName && strcmp(interfaceName, "127.0.0.1") == 0)
    bindTo = loopback;
  else if (address == loopback)
    bindTo = htonl(INADDR_ANY);
  return lanxBindSocket(bindTo, port, sock);
}

}  // namespace

// ---------------------------------------------------------------- helpers

void lanxSetError(LanxError *error, void *owner, int32_t code, int32_t sysError, const char *format,
                  ...) {
  va_list args;
  va_start(args, format);
  vformat(error, owner, code, sysError, false, format, args);
  va_end(args);
}

void lanxAppendError(LanxError *error, void *owner, int32_t code, int32_t sysError,
                     const char *format, ...) {
  va_list args;
  va_start(args, format);
  vformat(error, owner, code, sysError, true, format, args);
  va_end(args);
}

// A null lock means that the owner of the session or server does without locking, so entering and
// leaving do nothing.
void lanxEnter(kyt_lock *lock) {
  if (lock) kyt_lock_enter(lock);
}
void lanxLeave(kyt_lock *lock) {
  if (lock) kyt_lock_leave(lock);
}
// Does nothing until lanxInitialize has made the lock. Entering and leaving test the same two
// fields, so these must not change while the lock is held. lanxCSessGetRef and lanxSrvrGetRef hold
// it while addHandle and addServerHandle enter it again, so the code relies on a lock that one
// thread may enter twice.
void lanxGlobalEnter(void) {
  if (lanxGlobals.locking && lanxGlobals.lockMade) kyt_lock_enter(&lanxGlobals.lock);
}
void lanxGlobalLeave(void) {
  if (lanxGlobals.locking && lanxGlobals.lockMade) kyt_lock_leave(&lanxGlobals.lock);
}

int32_t lanxLastError(void) { return errno; }

// Uses the monotonic clock, so setting the system time does not shorten or stretch a measured
// wait. The value fits only for differences: 2 s and 345678901 ns give 2345.
int64_t lanxNowMs(void) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

char *lanxStrDup(const char *text) {
  size_t n = strlen(text) + 1;
  // kytMalloc takes a 32-bit size; a longer text is refused here because the cast would cut its
  // length.
  if (n > UINT32_MAX) return nullptr;
  char *copy = static_cast<char *>(kytMalloc(static_cast<uint32_t>(n)));
  if (copy) memcpy(copy, text, n);
  return copy;
}

void lanxSetHandshakeLimitMs(int32_t limitMs) { g_handshakeLimitMs.store(limitMs); }
int32_t lanxHandshakeLimitMs(void) { return g_handshakeLimitMs.load(); }

void lanxSetClientIdentity(const char *hostName, const char *address) {
  // One of the two is enough to turn the fixed identity on, and the other is then sent as an empty
  // text. Two nulls switch back to the system's own values.
  g_identitySet = hostName || address;
  snprintf(g_identityHost, sizeof(g_identityHost), "%s", hostName ? hostName : "");
  snprintf(g_identityAddress, sizeof(g_identityAddress), "%s", address ? address : "");
}

// The host name and address text a client puts in its request.
void lanxClientIdentity(int sock, char *host, size_t hostSize, char *address, size_t addressSize) {
  if (g_identitySet) {
    snprintf(host, hostSize, "%s", g_identityHost);
    snprintf(address, addressSize, "%s", g_identityAddress);
    return;
  }
  host[0] = 0;
  address[0] = 0;
  // If the host name cannot be read, both texts stay empty and the address is not looked up.
  if (gethostname(host, hostSize) != 0) {
    host[0] = 0;
    return;
  }
  // A name that was cut to fit may come back without its terminating zero.
  host[hostSize - 1] = 0;
  sockaddr_in local;
  socklen_t len = sizeof(local);
  // The address is that of the local end of this socket. It stays empty when the system gives none
  // or the socket is not IPv4.
  if (getsockname(sock, reinterpret_cast<sockaddr *>(&local), &len) == 0 &&
      local.sin_family == AF_INET)
    inet_ntop(AF_INET, &local.sin_addr, address, static_cast<socklen_t>(addressSize));
}

// ------------------------------------------------------------------ tables

extern "C" {

// Returns 1, or -1 for an index outside 0 to 2 or a null table. Entry 0 is the plain socket and
// entry 2 the tunnel that lanxCBind picks.
int32_t lanxSetTransportFunctions(int32_t index, const LanxTransportFuncs *funcs) {
  if (index < 0 || index > 2 || !funcs) return -1;
  // The table is copied, so the caller's may be a local variable, as in
  // lanxRegisterSocketTransport. Connections keep a pointer to the entry, so a change also reaches
  // those already open.
  lanxGlobals.transports[index] = *funcs;
  return 1;
}

int32_t lanxSetCompFunctions(int32_t index, const LanxCompressFuncs *funcs) {
  if (index < 0 || index > 1 || !funcs) return -1;
  lanxGlobals.compressors[index] = *funcs;
  return 1;
}

int32_t lanxRegisterSocketTransport(void) {
  LanxTransportFuncs f = {lanxSockAcceptInit, lanxConnectSocket, lanxSockConnected,
                          lanxSockInitStep,   lanxSockClose,     lanxSockRead,
                          lanxSockWrite,      lanxSockGatherWrite, lanxSockReconnect};
  return lanxSetTransportFunctions(0, &f);
}

int32_t lanxRegisterZlibCompression(void) {
  LanxCompressFuncs f = {lanxZlibNewCompressor,  lanxZlibNewDecompressor, lanxZlibFreeCompressor,
                         lanxZlibFreeDecompressor, zlibcompress,          zlibdecompress};
  return lanxSetCompFunctions(1, &f);
}

// A slot that is in use cannot be replaced directly: a non-null argument for it gives -1 and
// changes nothing. Otherwise all three are stored, nulls included, so a call with three nulls
// clears them and a later call can set new ones.
int32_t lanxSetDebugFunctions(LanxDumpFunc inputDump, LanxDumpFunc outputDump, void *userPtr) {
  lanxGlobalEnter();
  int32_t rc = 0;
  if ((inputDump && lanxGlobals.inputDump) || (outputDump && lanxGlobals.outputDump) ||
      (userPtr && lanxGlobals.dumpUser)) {
    rc = -1;
  } else {
    lanxGlobals.inputDump = inputDump;
    lanxGlobals.outputDump = outputDump;
    lanxGlobals.dumpUser = userPtr;
  }
  lanxGlobalLeave();
  return rc;
}

// Calls are counted: the first one sets the layer up, later ones only raise the count and ignore
// the record numbers. Each successful call needs its own lanxUninitialize. Returns 1 or -1.
int32_t lanxInitialize(int32_t numServers, int32_t numSessions, int32_t lockMode, LanxError *error) {
  // A lockMode of 0 keeps what an earlier call chose. The lock must exist before lanxGlobalEnter
  // below, which does nothing without it.
  if (lockMode != 0) lanxGlobals.locking = lockMode;
  if (lanxGlobals.locking && !lanxGlobals.lockMade) {
    if (kyt_lock_init(&lanxGlobals.lock) != 0) return -1;
    lanxGlobals.lockMade = 1;
  }
  lanxGlobalEnter();
  if (lanxGlobals.initialised) {
    lanxGlobals.refCount++;
    lanxGlobalLeave();
    return 1;
  }
  initLists();
  for (int i = 0; i < 5; ++i) lanxGlobals.versions[i] = kVersions[i];
  // Entries not registered hold null functions from here on: transports 1 and 2 until the tunnel's
  // functions are set, and compressor 0, which means no compression.
  memset(lanxGlobals.transports, 0, sizeof(lanxGlobals.transports));
  memset(lanxGlobals.compressors, 0, sizeof(lanxGlobals.compressors));
  lanxRegisterSocketTransport();
  lanxGlobals.offerBitmap = 0;
  for (const OfferEntry &o : kOffers) lanxGlobals.offerBitmap |= o.bit;
  lanxRegisterZlibCompression();
  lanxGlobals.tcpProtocol = lanxGetProtocolNumber("tcp");
  // The simple pool works under the global lock too, or without a lock when locking is off.
  lanxGlobals.simplePool = kyt_smplcAllocatePool(lanxGlobals.locking ? &lanxGlobals.lock : nullptr);
  if (!lanxGlobals.simplePool) {
    LANX_ERR(error, nullptr, 1, 0, "<%s:%d> kyt_smplcAllocatePool() failed.\n");
    lanxGlobalLeave();
    return -1;
  }
  char text[256] = "";
  if (kytInitSocketLib(text) < 0) {
    LANX_ERR(error, nullptr, 1, 0, "<%s:%d> lanxInitialize() failed. %s\n", text);
    // Undoes the pool, so that a later call can start again from the beginning; initialised is
    // still 0.
    lanxGlobals.simplePool->dropRef(lanxGlobals.simplePool);
    lanxGlobals.simplePool = nullptr;
    lanxGlobalLeave();
    return -1;
  }
  // These records are only a reserve. A failed allocation is passed over, because takeRecord and
  // newConnection allocate when their free list is empty.
  for (int32_t i = 0; i < numServers; ++i) {
    if (void *l = kytMalloc(sizeof(LanxListener)))
      kyt_dlist_append(&lanxGlobals.freeListeners, kListenerLink, l);
    if (void *s = kytMalloc(sizeof(LanxServer)))
      kyt_dlist_append(&lanxGlobals.freeServers, kServerLink, s);
  }
  for (int32_t i = 0; i < numSessions; ++i) {
    if (auto *c = static_cast<LanxConnection *>(kytMalloc(sizeof(LanxConnection)))) {
      // Connections need their locks before they go on the free list, since newConnection does not
      // make them for a record it finds there.
      freshConnection(c);
      kyt_dlist_append(&lanxGlobals.freeConnections, kConnectionLink, c);
    }
    if (void *s = kytMalloc(sizeof(LanxSession)))
      kyt_dlist_append(&lanxGlobals.freeSessions, kSessionLink, s);
  }
  lanxGlobals.initialised = 1;
  lanxGlobals.refCount++;
  lanxGlobalLeave();
  return 1;
}

// Only the last of the counted calls tears the layer down, and it frees what is on the free lists.
// Sessions and servers have to be released before it, because release is what puts their records
// there. Returns -1 when nothing is initialised.
int32_t lanxUninitialize(void) {
  lanxGlobalEnter();
  if (lanxGlobals.refCount == 0) {
    lanxGlobalLeave();
    return -1;
  }
  if (--lanxGlobals.refCount == 0) {
    freeList(&lanxGlobals.freeListeners, kListenerLink);
    freeList(&lanxGlobals.freeServers, kServerLink);
    while (auto *c = static_cast<LanxConnection *>(
               kyt_dlist_remove_first(&lanxGlobals.freeConnections, kConnectionLink))) {
      lanxFreeSpares(c);
      kyt_lock_destroy(&c->outputLock);
      kyt_lock_destroy(&c->poolLock);
      kytFree(c);
    }
    // The free records that kept spares are gone, so the next initialisation must begin counting
    // at zero.
    lanxGlobals.spareRecords = 0;
    freeList(&lanxGlobals.freeSessions, kSessionLink);
    if (lanxGlobals.simplePool) lanxGlobals.simplePool->dropRef(lanxGlobals.simplePool);
    lanxGlobals.simplePool = nullptr;
    kytCleanupSocketLib();
    lanxGlobals.initialised = 0;
  }
  // The count is read while the lock is still held; the lock itself can only be destroyed after it
  // has been left.
  bool last = lanxGlobals.refCount == 0;
  lanxGlobalLeave();
  if (last && lanxGlobals.locking && lanxGlobals.lockMade) {
    kyt_lock_destroy(&lanxGlobals.lock);
    // Lets the next lanxInitialize make a new lock, and turns lanxGlobalEnter into a call that
    // does nothing until then.
    lanxGlobals.lockMade = 0;
  }
  return 1;
}

// Puts in the version that lanxSBind checks. The zeroed counts do not pass its minimums, so the
// caller still has to set numInputBuffers, guaranteedOutputBuffers, maxMsgSize and serviceName.
int32_t initLanxSbindOpts(LanxSbindOpts *opts) {
  if (!opts) return -1;
  memset(opts, 0, sizeof(*opts));
  opts->version = LANX_OPTS_VERSION;
  opts->compressionLevel = -1;
  return 1;
}

int32_t initLanxAcceptOpts(LanxAcceptOpts *opts) {
  if (!opts) return -1;
  memset(opts, 0, sizeof(*opts));
  opts->version = LANX_OPTS_VERSION;
  return 1;
}

// lanxCBind refuses options without this version. The caller must still give a serviceName, at
// least 1 guaranteed output buffer and at least 2 input buffers.
int32_t initLanxCbindOpts(LanxCbindOpts *opts) {
  if (!opts) return -1;
  memset(opts, 0, sizeof(*opts));
  opts->version = LANX_OPTS_VERSION;
  return 1;
}

// The first lanxSBind that is given this pool while it is not configured sets its buffer size.
// Each listener takes a reference of its own, so the creator's remains the creator's to drop.
KytBufferPool *lanxCreateSharedPool(int32_t poolSize, kyt_lock *lock) {
  KytBufferPool *pool = kyt_dfltcAllocPool(1, poolSize, 10, nullptr, 0, lock);
  return pool;
}

// Gives an IPv4 address in network byte order, the first one found. No name, an empty one and
// "localhost" become loopback without a lookup; any other name may wait for the system's resolver.
int32_t lanxHostByName(const char *name, uint32_t *address) {
  if (!name || !*name || strcmp(name, "localhost") == 0) {
    *address = htonl(INADDR_LOOPBACK);
    return 0;
  }
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  // Asking only for IPv4 is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  addrinfo *found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return -1;
  *address = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return 0;
}

// Sets the blocking mode and keepalive on each socket, then no-delay if asked. The two flags count
// as true for any non-zero value, since callers pass masked bits such as l->flags & 0x2. Stops at
// the first failure.
int32_t lanxSetSockModes(int sock, int32_t blocking, int32_t noDelay, LanxError *error) {
  const int32_t codes[3] = {LANX_SOCKOPT_BLOCKING, LANX_SOCKOPT_KEEPALIVE, LANX_SOCKOPT_NODELAY};
  const int32_t values[3] = {blocking, 1, 1};
  for (int i = 0; i < 3; ++i) {
    // Without noDelay the option is left alone instead of being set to 0, so the socket keeps the
    // system's default.
    if (i == 2 && !noDelay) break;
    if (sockOpt(sock, codes[i], values[i]) < 0) {
      int e = lanxLastError();
      LANX_ERR(error, nullptr, 2, e, "<%s:%d> lanxSockOpts(%d,%d) failed (%d)", codes[i], values[i],
               e);
      return -1;
    }
  }
  return 0;
}

namespace {
// Guards the list of waits and the fields of each wait on it. A wait belongs to the connecting
// thread, while lanxWakeConnects reaches it from any other one.
std::mutex connectWaitsMutex;
LanxConnectWait *connectWaits = nullptr;
// The innermost wait of this thread, null when its connect was not registered; the functions below
// then do nothing.
thread_local LanxConnectWait *tConnectWait = nullptr;

// The connect of this thread made its socket: a wake reaches it from now
// on (at once when the wake came first).
void noteConnectSocket(int sock) {
  LanxConnectWait *w = tConnectWait;
  if (!w) return;
  std::lock_guard<std::mutex> hold(connectWaitsMutex);
  w->socket = sock;
  if (w->woken) shutdown(sock, SHUT_RDWR);
}

// The connect of this thread is about to close its socket (or its tunnel):
// a wake no longer touches that number (another thread may be given it at
// once) or that record.
void forgetConnectSocket() {
  LanxConnectWait *w = tConnectWait;
  if (!w) return;
  std::lock_guard<std::mutex> hold(connectWaitsMutex);
  w->socket = -1;
  w->tunnel = nullptr;
}
}  // namespace

void lanxConnectWaitTunnel(void *tunnel) {
  LanxConnectWait *w = tConnectWait;
  if (!w) return;
  std::lock_guard<std::mutex> hold(connectWaitsMutex);
  w->tunnel = tunnel;
  // Runs with the mutex held, and std::mutex cannot be entered twice, so the tunnel's wake must
  // not call back into the lanxConnectWait functions.
  if (tunnel && w->woken) lanx11WinInetWake(tunnel);
}

// Registers one more thing to do on a wake. The function runs at once if the wake came first,
// otherwise on the waking thread. It is called with the mutex held in both cases and so must not
// use the lanxConnectWait functions itself. A null wake removes it.
void lanxConnectWaitOnWake(void (*wake)(void *arg), void *arg) {
  LanxConnectWait *w = tConnectWait;
  if (!w) return;
  std::lock_guard<std::mutex> hold(connectWaitsMutex);
  w->wake = wake;
  w->wakeArg = arg;
  if (wake && w->woken) wake(arg);
}

void lanxConnectWaitBegin(LanxConnectWait *wait) {
  // These fields need no lock, as no other thread can see the record before it is put on the list
  // below.
  wait->socket = -1;
  wait->woken = 0;
  wait->tunnel = nullptr;
  wait->wake = nullptr;
  wait->wakeArg = nullptr;
  std::lock_guard<std::mutex> hold(connectWaitsMutex);
  // The call around this connect was registered first: a wake that reached
  // it has reached this connect too.
  wait->outer = tConnectWait;
  if (wait->outer && wait->outer->woken) wait->woken = 1;
  wait->next = connectWaits;
  connectWaits = wait;
  tConnectWait = wait;
}

// Must run on the thread that called lanxConnectWaitBegin, because it restores that thread's outer
// wait. Once it returns, no wake touches the record and its memory may be given up.
void lanxConnectWaitEnd(LanxConnectWait *wait) {
  {
    std::lock_guard<std::mutex> hold(connectWaitsMutex);
    for (LanxConnectWait **at = &connectWaits; *at; at = &(*at)->next) {
      if (*at == wait) {
        *at = wait->next;
        break;
      }
    }
    if (tConnectWait == wait) tConnectWait = wait->outer;
    wait->socket = -1;
    wait->tunnel = nullptr;
    wait->wake = nullptr;
    wait->outer = nullptr;
  }
}

// Reaches each connect registered now, and through the woken mark also a socket or tunnel that
// such a connect makes later. Sockets are shut down but not closed: the connecting thread still
// owns the number and closes it itself.
void lanxWakeConnects(void) {
  std::lock_guard<std::mutex> hold(connectWaitsMutex);
  for (LanxConnectWait *w = connectWaits; w; w = w->next) {
    w->woken = 1;
    if (w->socket >= 0) shutdown(w->socket, SHUT_RDWR);
    if (w->tunnel) lanx11WinInetWake(w->tunnel);
    if (w->wake) w->wake(w->wakeArg);
  }
}

int lanxConnectSocket(int32_t *outPort, const char *host, const char *service,
                      const char *interfaceName, const char *, int32_t connectFlags, void **,
                      LanxError *error) {
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) {
    int e = lanxLastError();
    LANX_ERR(error, nullptr, 2, e, "<%s:%d> lanxConnectSocket() System Call: socket() failed (%d)", e);
    return -1;
  }
  // Registered before the name lookup and the connect, which can take long, so that a wake has a
  // socket to act on.
  noteConnectSocket(sock);
  bool blocking = connectFlags & LANX_CONNECT_BLOCKING;
  sockOpt(sock, LANX_SOCKOPT_LINGER, 0);
  // Declared before the first goto, because C++ does not allow a jump forward past an initialised
  // variable in the same scope.
  uint32_t address = 0;
  int32_t port = -1;
  if (lanxSetSockModes(sock, blocking, connectFlags & LANX_CONNECT_NODELAY, error) < 0) goto fail;
  if (lanxHostByName(host, &address) < 0) {
    LANX_ERR(error, nullptr, 2, lanxLastError(),
             "<%s:%d>lanxConnectSocket() lanxHostByName() failed (%d)", lanxLastError());
    goto fail;
  }
  // The port is in network byte order: it goes into sin_port as it is, and ntohs makes the number
  // reported through outPort.
  port = lanxGetServByName(service);
  if (port == -1) {
    LANX_ERR(error, nullptr, 2, lanxLastError(),
             "<%s:%d> lanxConnectSocket() lanxGetServByName() failed (%d)", lanxLastError());
    goto fail;
  }
  if (outPort) *outPort = ntohs(static_cast<uint16_t>(port));
  if (interfaceName && *interfaceName) {
    uint32_t local = 0;
    if (lanxHostByName(interfaceName, &local) < 0) {
      LANX_ERR(error, nullptr, 2, lanxLastError(),
               "<%s:%d> lanxConnectSocket() lanxGetHostByName(%s) failed (%d)", interfaceName,
               lanxLastError());
      goto fail;
    }
    // Port 0 lets the system choose the local port; only the local address is fixed.
    if (bindInterface(sock, interfaceName, local, 0) < 0) {
      LANX_ERR(error, nullptr, 2, lanxLastError(), "<%s:%d> lanxBindSocket(%d) failed (%d)",
               static_cast<int>(ntohl(local)), lanxLastError());
      goto fail;
    }
  }
  {
    sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    to.sin_port = static_cast<uint16_t>(port);
    if (connect(sock, reinterpret_cast<sockaddr *>(&to), sizeof(to)) == 0) return sock;
    int e = lanxLastError();
    // On a non-blocking socket these errors mean that the connect is still under way, so the
    // socket is returned as a success and its outcome shows in the later steps of the handshake.
    if (!blocking && (e == EINPROGRESS || e == EWOULDBLOCK || e == EAGAIN || e == EINTR)) return sock;
    if (blocking)
      LANX_ERR(error, nullptr, 2, e, "<%s:%d> lanxConnectSocket() blocking connect() : failed (%d)",
               e);
    else
      LANX_ERR(error, nullptr, 2, e, "<%s:%d> lanxConnectSocket() connect() : failed (%d)", e);
  }
fail:
  forgetConnectSocket();
  close(sock);
  return -1;
}

// ----------------------------------------------------------------- servers

LanxServer *lanxSBind(LanxSbindOpts *opts, LanxError *error) {
  if (!opts) {
    LANX_NULL_ARG(error, "lanxSBind", "opts");
    return nullptr;
  }
  if (opts->version != LANX_OPTS_VERSION) {
    LANX_ERR(error, nullptr, 5, 0,
             "<%s:%d> lanxSBind() invalid options version provided 0x%x, expected 0x%x. Must "
             "initialize opts with initLanxSbindOpts().",
             opts->version, LANX_OPTS_VERSION);
    return nullptr;
  }
  // newUser subtracts one buffer from the input capacity to get readSize, so a single buffer would
  // leave 0 bytes to read into.
  if (opts->numInputBuffers < 2) {
    LANX_ERR(error, nullptr, 5, 0,
             "<%s:%d> lanxSBind() invalid number of input buffers <%d>, must be at least <%d>.",
             opts->numInputBuffers, 2);
    return nullptr;
  }
  if (opts->guaranteedOutputBuffers < 1) {
    LANX_ERR(error, nullptr, 5, 0,
             "<%s:%d> lanxSBind() invalid number of guaranteed output buffers <%d>, must be at "
             "least <%d>.",
             opts->guaranteedOutputBuffers, 1);
    return nullptr;
  }
  if (opts->maxMsgSize < 20) {
    LANX_ERR(error, nullptr, 5, 0,
             "<%s:%d> lanxSBind() invalid max message size <%d>, must be at least <%d>.",
             opts->maxMsgSize, 20);
    return nullptr;
  }
  if (lanxIsPrintableString(opts->serviceName, 1024) != 1) {
    LANX_ERR(error, nullptr, 5, 0, "<%s:%d> Invalid serviceName or port number specified <%s>",
             opts->serviceName ? opts->serviceName : "(null)");
    return nullptr;
  }
  if (opts->compressionType > 1) {
    LANX_ERR(error, nullptr, 5, 0, "<%s:%d> Invalid compression type <%d>, maximum value <%d>",
             opts->compressionType, 1);
    return nullptr;
  }
  if (opts->flags & LANX_SBIND_ENCRYPTED_TUNNEL) {
    LANX_ERR(error, nullptr, 5, 0, "<%s:%d> SSL Tunneling not supported in this library.");
    return nullptr;
  }
  // A frame's 16-bit length must hold the largest message and its header.
  int32_t maxMsgSize = opts->maxMsgSize > LANX_MAX_FRAME_MSG ? LANX_MAX_FRAME_MSG : opts->maxMsgSize;

  // From here on each way out must leave this lock. The failure of socket() does so itself, as it
  // has no socket to close; the later ones go through the labels at the end.
  lanxEnter(opts->lock);
  LanxServer *server = nullptr;
  LanxListener *listener = nullptr;
  uint32_t address = 0;
  int32_t port = -1;
  int e = 0;
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) {
    e = lanxLastError();
    LANX_ERR(error, nullptr, 2, e, "<%s:%d> socket() failed (%d)", e);
    lanxLeave(opts->lock);
    return nullptr;
  }
  if (sockOpt(sock, LANX_SOCKOPT_EXCLUSIVE, 1) < 0 || sockOpt(sock, LANX_SOCKOPT_LINGER, 0) < 0) {
    e = lanxLastError();
    LANX_ERR(error, nullptr, 2, e, "<%s:%d> lanxSockOpts(%d,%d) failed (%d)", LANX_SOCKOPT_LINGER, 0,
             e);
    goto fail;
  }
#ifndef _WIN32
  // A server restarted in place binds its port again while the connections
  // it closed sit in TIME_WAIT; Linux still refuses a second live listener.
  if (sockOpt(sock, LANX_SOCKOPT_REUSEADDR, 1) < 0) {
    e = lanxLastError();
    LANX_ERR(error, nullptr, 2, e, "<%s:%d> lanxSockOpts(%d,%d) failed (%d)", LANX_SOCKOPT_REUSEADDR, 1, e);
    goto fail;
  }
#endif
  port = lanxGetServByName(opts->serviceName);
  if (port == -1) {
    e = lanxLastError();
    LANX_ERR(error, nullptr, 2, e, "<%s:%d> lanxGetServByName() failed (%d)", e);
    goto fail;
  }
  if (lanxHostByName(opts->interfaceName, &address) < 0) {
    e = lanxLastError();
    LANX_ERR(error, nullptr, 2, e, "<%s:%d> lanxHostByName() failed (%d)", e);
    goto fail;
  }
  if (bindInterface(sock, opts->interfaceName, address, port) < 0) {
    e = lanxLastError();
    LANX_ERR(error, nullptr, 2, e, "<%s:%d> lanxBindSocket() failed (%d)", e);
    goto fail;
  }
  if (lanxSetSockModes(sock, opts->flags & LANX_SBIND_BLOCKING_LISTEN,
                       opts->flags & LANX_SBIND_TCP_NODELAY, error) < 0)
    goto fail;
  if (listen(sock, 1024) < 0) {
    e = lanxLastError();
    LANX_ERR(error, nullptr, 2, e, "<%s:%d> listen() failed (%d)", e);
    goto fail;
  }
  lanxGlobalEnter();
  server = takeRecord<LanxServer>(&lanxGlobals.freeServers, kServerLink);
  // Both records are taken or neither, and only after listen() has worked, so the earlier failures
  // have just the socket to undo.
  listener = server ? takeRecord<LanxListener>(&lanxGlobals.freeListeners, kListenerLink) : nullptr;
  if (server && !listener) {
    kyt_dlist_append(&lanxGlobals.freeServers, kServerLink, server);
    server = nullptr;
  }
  lanxGlobalLeave();
  if (!server) {
    LANX_ERR(error, nullptr, 2, 0, "<%s:%d> Could not allocate server memory");
    goto fail;
  }
  resetServer(server);
  resetListener(listener);
  server->socketId = sock;
  server->portNumber = ntohs(static_cast<uint16_t>(port));
  // State 2 is what lanxSrvrRcv requires to go on accepting; shutting down sets it to 0.
  server->state = 2;
  server->userSpecPtr = opts->userSpecPtr;
  server->lock = opts->lock;
  server->listener = listener;
  listener->socket = sock;
  listener->lock = opts->lock;
  listener->portNumber = server->portNumber;
  listener->guaranteedOutputBuffers = opts->guaranteedOutputBuffers;
  listener->maxOutputBuffers = opts->maxOutputBuffers;
  listener->reserved = opts->reserved;
  // A maxMsgSize of 1000 gives buffers of 1011 bytes, and with 10 guaranteed output buffers
  // sharedPoolHint becomes 10110.
  listener->bufferSize = maxMsgSize + 11;
  listener->maxMsgSize = maxMsgSize;
  listener->sharedPoolHint = listener->bufferSize * opts->guaranteedOutputBuffers;
  listener->numInputBuffers = opts->numInputBuffers;
  listener->pingTimeout = opts->pingTimeout;
  listener->minPingTimeout = opts->minPingTimeout;
  // Only the exact value 1 turns a direction on. Both together give 3, and newUser copies this
  // into the session flags of each connection.
  listener->pingFlags = (opts->serverToClientPings == 1 ? 1 : 0) | (opts->clientToServerPings == 1 ? 2 : 0);
  listener->majorVersion = opts->majorVersion;
  listener->minorVersion = opts->minorVersion;
  listener->protocolType = opts->protocolType;
  listener->compressionType = opts->compressionType;
  listener->compressionLevel = opts->compressionLevel;
  listener->forceCompression = (opts->flags & LANX_SBIND_FORCE_COMPRESSION) ? 1 : 0;
  // The options are packed into the listener's own bits: lanxSrvrRcv reads 0x1, and newUser reads
  // 0x2, 0x4 and 0x8 for each accepted connection.
  listener->flags = ((opts->flags & LANX_SBIND_BLOCKING_LISTEN) ? 0x1 : 0) |
                    ((opts->flags & LANX_SBIND_BLOCKING_SESSIONS) ? 0x2 : 0) |
                    ((opts->flags & LANX_SBIND_TCP_NODELAY) ? 0x4 : 0) |
                    ((opts->flags & LANX_SBIND_HTTP_TUNNEL) ? 0x8 : 0);
  lanxGlobalEnter();
  // The listener can be found from here on, before it has its service name; lanxSrvrGetRef passes
  // over one whose name is still null.
  kyt_dlist_append(&lanxGlobals.activeListeners, kListenerLink, listener);
  lanxGlobalLeave();
  kyt_dlist_append(&listener->handles, kServerLink, server);
  listener->serviceName = lanxStrDup(opts->serviceName);
  if (!listener->serviceName) {
    LANX_ERR(error, nullptr, 3, 0, "<%s:%d> Failed to malloc (%d)", 0);
    goto failRecords;
  }
  if (opts->sharedPool) {
    // The pool is stored together with taking the reference, before configuring can fail, so that
    // releaseListener drops exactly what was added.
    listener->sharedPool = opts->sharedPool;
    opts->sharedPool->addRef(opts->sharedPool);
    // Several servers may share a pool. The first one to bind fixes its buffer size, and the
    // others use it as it is.
    if (!opts->sharedPool->configured &&
        opts->sharedPool->configure(opts->sharedPool, listener->bufferSize) < 0) {
      LANX_ERR(error, nullptr, 3, 0, "<%s:%d> Failed to initialize shared buffer pool");
      goto failRecords;
    }
  }
  lanxLeave(opts->lock);
  return server;

failRecords:
  // The handle leaves the listener's list before its release wipes the link. The code then runs on
  // into fail, which closes the socket, since releaseListener does not.
  kyt_dlist_remove(kServerLink, server);
  releaseServerHandle(server);
  releaseListener(listener);
fail:
  close(sock);
  lanxLeave(opts->lock);
  return nullptr;
}

}  // extern "C"

namespace {

// Out of descriptors or memory: the waiting connection stays in the backlog
// and accept() would fail again at once.
bool acceptShortage(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

// Failures that belong to one connection that went away before it was
// accepted (or to a signal): the next accept() may succeed.
bool acceptTransient(int e) {
  return e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO || e == ENETDOWN ||
         e == ENOPROTOOPT || e == EHOSTDOWN || e == ENONET || e == EHOSTUNREACH || e == EOPNOTSUPP ||
         e == ENETUNREACH;
}

// While descriptors or memory are short the pause doubles up to the limit: 10, 20, 40, 80, 160 and
// then 250 ms each time.
constexpr int kAcceptPauseFirstMs = 10;
constexpr int kAcceptPauseMaxMs = 250;

// *acceptError: accept()'s error when it failed, else 0.
LanxSession *newUser(LanxServer *server, LanxAcceptOpts *opts, LanxError *error, int *acceptError) {
  *acceptError = 0;
  LanxListener *l = server->listener;
  // The number is copied and the lock left before accept(), which can wait without end; meanwhile
  // other threads can use the server or shut it down.
  int listenSock = l->socket;
  lanxLeave(server->lock);
  int sock = accept(listenSock, nullptr, nullptr);
  // Saved before the lock is entered again, because that could change errno.
  int e = lanxLastError();
  lanxEnter(server->lock);
  // The listener is read anew, as the server may have been shut down during accept(). A connection
  // that still came in is closed, and state 0 ends the loop in lanxSrvrRcv.
  l = server->listener;
  if (!l || l->socket < 0) {
    if (sock >= 0) close(sock);
    LANX_ERR(error, server, 1, e, "<%s:%d> accept() failed due to server shutdown (%d)", e);
    server->state = 0;
    return nullptr;
  }
  if (sock < 0) {
    *acceptError = e ? e : EIO;
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR)
      LANX_ERR(error, server, 1, e, "<%s:%d> accept() would block (%d)", e);
    else
      LANX_ERR(error, server, 2, e, "<%s:%d> accept() failed (%d)", e);
    return nullptr;
  }
  // On Linux an accepted socket does not inherit the listener's non-blocking mode, so the mode for
  // sessions is set on each one.
  if (lanxSetSockModes(sock, l->flags & 0x2, l->flags & 0x4, error) < 0) {
    close(sock);
    return nullptr;
  }
  LanxSession *s;
  LanxConnection *c;
  if (!newSessionPair(&s, &c)) {
    LANX_ERR(error, server, 1, 0, "<%s:%d> Could not allocate session memory");
    close(sock);
    return nullptr;
  }
  c->listener = l;
  // Translates the listener's bits into the connection's: 0x2 blocking, 0x4 no delay, 0x8 HTTP
  // tunnel. Compression is offered when the listener names a type other than 0.
  c->flags = ((l->flags & 0x2) ? LANX_CONN_BLOCKING : 0) | ((l->flags & 0x4) ? LANX_CONN_NODELAY : 0) |
             ((l->flags & 0x8) ? LANX_CONN_HTTP : 0) |
             (l->compressionType != 0 ? LANX_CONN_OFFER_COMPRESSION : 0) |
             (l->forceCompression ? LANX_CONN_FORCE_COMPRESSION : 0);
  c->bufferSize = l->bufferSize;
  c->maxMsgSize = l->maxMsgSize;
  c->sessionFlags = l->pingFlags;
  c->pingTimeout = l->pingTimeout;
  c->minPingTimeout = l->minPingTimeout;
  c->protocolType = l->protocolType;
  c->majorVersion = l->majorVersion;
  c->minorVersion = l->minorVersion;
  c->compressionLevel = l->compressionLevel;
  c->lock = opts->lock;
  // Four input buffers of 1011 bytes need 4044 bytes. The cast makes the multiplication 64 bits
  // wide, so large settings do not overflow.
  c->inputBuffer = lanxTakeSimple(&c->spareInput, static_cast<uint64_t>(l->numInputBuffers) * l->bufferSize);
  if (!c->inputBuffer) {
    LANX_ERR(error, server, 3, 0, "<%s:%d> Could not allocate memory for session's input buffer");
    close(sock);
    releaseConnection(c);
    releaseSessionHandle(s);
    return nullptr;
  }
  // One buffer less than the capacity: 4044 - 1011 = 3033.
  c->readSize = static_cast<int32_t>(c->inputBuffer->capacity) - c->bufferSize;
  s->userSpecPtr = opts->userSpecPtr;
  s->lock = opts->lock;
  s->socketId = sock;
  s->state = 1;
  s->refuse = (opts->flags & LANX_ACCEPT_REFUSE) ? 1 : 0;
  s->connection = c;
  c->socket = sock;
  int32_t ready = 0;
  c->transport = c->tfuncs->acceptInit(nullptr, sock, &ready, error);
  if (c->transport == LANX_NO_TRANSPORT) {
    // As with the failures above, the socket is closed by hand exactly once, because
    // releaseConnection does not close it.
    LANX_ERR(error, server, 3, 0, "<%s:%d> Could not initialize the transport for the new session");
    close(sock);
    releaseConnection(c);
    releaseSessionHandle(s);
    return nullptr;
  }
  // The first handshake step depends on the transport: if it is not ready, it is finished first.
  // Otherwise an HTTP tunnel listener reads an HTTP header, and a plain one goes straight to the
  // connection request.
  c->state = !ready ? LANX_HS_ACCEPT_TRANSPORT
                    : (c->flags & LANX_CONN_HTTP) ? LANX_HS_HTTP_HEADER : LANX_HS_READ_REQUEST;
  kyt_dlist_append(&c->handles, kSessionLink, s);
  lanxGlobalEnter();
  // Made active last, when nothing can fail any more, so the failure paths above release a
  // connection that is on no list.
  kyt_dlist_append(&lanxGlobals.activeConnections, kConnectionLink, c);
  lanxGlobalLeave();
  // Streaming channels abandoned meanwhile are woken to fail: a host that
  // waits only on what it was given would never step them again.
  lanxTunnelSweep();
  return s;
}

}  // namespace

extern "C" {

// Returns a session whose handshake has yet to run, or null with the error set. The server lock is
// held except while accept() waits and during the pauses.
LanxSession *lanxSrvrRcv(LanxServer *server, LanxAcceptOpts *opts, LanxError *error) {
  if (!server) {
    LANX_NULL_ARG(error, "lanxSrvrRcv", "server");
    return nullptr;
  }
  if (!opts) {
    LANX_NULL_ARG(error, "lanxSrvrRcv", "opts");
    return nullptr;
  }
  if (opts->version != LANX_OPTS_VERSION) {
    LANX_ERR(error, server, 5, 0,
             "<%s:%d> lanxSrvrRcv() invalid options version provided 0x%x, expected 0x%x. Must "
             "initialize opts with initLanxSbindOpts().",
             opts->version, LANX_OPTS_VERSION);
    return nullptr;
  }
  lanxEnter(server->lock);
  LanxSession *s = nullptr;
  int pauseMs = 0;
  for (;;) {
    if (!server->listener) {
      LANX_ERR(error, server, 1, 0, "<%s:%d> lanxSrvrRcv() failed due to server shutdown.");
      server->state = 0;
      break;
    }
    int acceptError = 0;
    s = newUser(server, opts, error, &acceptError);
    if (server->state != 2) {
      s = nullptr;
      break;
    }
    // A non-blocking listener makes one attempt and returns its result, null included. A blocking
    // one stays in the loop until it has a session or an error that ends it.
    if (s || !server->listener || !(server->listener->flags & 0x1)) break;
    // A blocking listener goes on, but never in a tight loop: it rests,
    // longer and longer, while descriptors or memory are short, and gives
    // an error that would repeat at once back to the caller.
    if (acceptShortage(acceptError)) {
      pauseMs = pauseMs == 0 ? kAcceptPauseFirstMs : std::min(2 * pauseMs, kAcceptPauseMaxMs);
      // The lock is free during the pause so that a shutdown can come in between; the top of the
      // loop then sees that the listener is gone.
      lanxLeave(server->lock);
      usleep(static_cast<useconds_t>(pauseMs) * 1000);
      lanxEnter(server->lock);
    } else if (acceptError && !acceptTransient(acceptError)) {
      break;
    }
  }
  lanxLeave(server->lock);
  return s;
}

// ----------------------------------------------------------------- clients

LanxSession *lanxCBind(LanxCbindOpts *opts, LanxError *error) {
  if (!opts) {
    LANX_NULL_ARG(error, "lanxCBind", "opts");
    return nullptr;
  }
  if (opts->version != LANX_OPTS_VERSION) {
    LANX_ERR(error, nullptr, 5, 0,
             "<%s:%d> lanxCBind() invalid options version provided 0x%x, expected 0x%x. Must "
             "initialize opts with initLanxCbindOpts().",
             opts->version, LANX_OPTS_VERSION);
    return nullptr;
  }
  if (lanxIsPrintableString(opts->serviceName, 1024) != 1) {
    LANX_ERR(error, nullptr, 5, 0,
             "<%s:%d> lanxCBind() Invalid serviceName or port number specified <%s>",
             opts->serviceName ? opts->serviceName : "(null)");
    return nullptr;
  }
  if (opts->guaranteedOutputBuffers < 1) {
    LANX_ERR(error, nullptr, 5, 0,
             "<%s:%d> lanxCBind() invalid number of guaranteed output buffers <%d>, must be at "
             "least <%d>.",
             opts->guaranteedOutputBuffers, 1);
    return nullptr;
  }
  if (opts->numInputBuffers < 2) {
    LANX_ERR(error, nullptr, 5, 0,
             "<%s:%d> lanxCBind() invalid number of input buffers <%d>, must be at least <%d>.",
             opts->numInputBuffers, 2);
    return nullptr;
  }
  // A non-zero connection type runs through the HTTP client library's
  // tunnel (entry 2); behind a proxy host the CONNECT goes over a plain
  // socket, and the proxy's reply then asks for entry 1 (see readProxyReply).
  const bool tunnelled = opts->connectionType != 0;
  // lanxInitialize leaves transport entry 2 empty, so it has to be filled before it is chosen
  // below.
  if (tunnelled && lanxSetWinInetFunctions() != 1) {
    LANX_ERR(error, nullptr, 5, 0, "<%s:%d> Unable to set WinInet functions.");
    return nullptr;
  }
  int32_t connectFlags = ((opts->flags & LANX_CBIND_BLOCKING) ? LANX_CONNECT_BLOCKING : 0) |
                         ((opts->flags & LANX_CBIND_TCP_NODELAY) ? LANX_CONNECT_NODELAY : 0) |
                         (opts->connectionType == 2 ? LANX_CONNECT_TYPE2 : 0);
  LanxSession *s;
  LanxConnection *c;
  if (!newSessionPair(&s, &c)) {
    LANX_ERR(error, nullptr, 1, 0, "<%s:%d> lanxCBind() Could not allocate session memory");
    return nullptr;
  }
  s->connectionType = tunnelled ? opts->connectionType : 0;
  bool viaProxy = opts->proxyHost && *opts->proxyHost;
  // With a proxy the connection keeps entry 0 from the reset, so that the CONNECT goes out over a
  // plain socket.
  if (tunnelled && !viaProxy) c->tfuncs = &lanxGlobals.transports[2];
  // The tunnel's connect takes the object name (the path of its requests).
  const char *extra = tunnelled ? opts->objectName : opts->extraConnectArg;
  void *userData = nullptr;
  int32_t port = 0;
  // The two calls differ only in where they connect to: the proxy's host and port, or those of the
  // server itself.
  int sock = viaProxy ? c->tfuncs->connect(&port, opts->proxyHost, opts->proxyPort, opts->interfaceName,
                                           extra, connectFlags, &userData, error)
                      : c->tfuncs->connect(&port, opts->hostName, opts->serviceName, opts->interfaceName,
                                           extra, connectFlags, &userData, error);
  // Nothing is linked yet, neither the handle to the connection nor the connection to the active
  // list, so releasing the two records is enough.
  if (sock < 0) {
    releaseConnection(c);
    releaseSessionHandle(s);
    return nullptr;
  }
  s->userSpecPtr = opts->userSpecPtr;
  s->lock = opts->lock;
  s->socketId = sock;
  s->state = 1;
  s->connection = c;
  c->lock = opts->lock;
  c->connectionType = s->connectionType;
  c->socket = sock;
  c->state = LANX_HS_WRITE_REQUEST;
  c->version = &lanxGlobals.versions[LANX_V21];
  c->numInputBuffers = opts->numInputBuffers;
  c->connectFlags = connectFlags;
  c->connectUserData = userData;
  // maxOutputBuffers includes the guaranteed ones: 15 with 10 guaranteed allows 5 borrowed, and a
  // maximum below the guaranteed number allows none.
  int32_t borrow = opts->maxOutputBuffers - opts->guaranteedOutputBuffers;
  // A null result is tested only after the texts are copied, when handle and connection are on
  // their lists and the one fail path fits both cases.
  c->outputPool = lanxTakeOutputPool(c, opts->guaranteedOutputBuffers, -1, opts->sharedPool,
                                     borrow > 0 ? borrow : 0);
  c->flags = LANX_CONN_CLIENT | ((opts->flags & LANX_CBIND_BLOCKING) ? LANX_CONN_BLOCKING : 0) |
             ((opts->flags & LANX_CBIND_TCP_NODELAY) ? LANX_CONN_NODELAY : 0);
  c->pingTimeout = opts->pingTimeout;
  c->sessionFlags = opts->clientFlag ? 0x4 : 0;
  c->protocolType = opts->protocolType;
  c->minorVersion = opts->minorVersion;
  c->majorVersion = opts->majorVersion;
  c->recvCompType = (opts->flags & LANX_CBIND_COMPRESSION) ? 0xFFFF : 0;
  kyt_dlist_append(&c->handles, kSessionLink, s);
  lanxGlobalEnter();
  kyt_dlist_append(&lanxGlobals.activeConnections, kConnectionLink, c);
  lanxGlobalLeave();
  bool copied = true;
  // With always set, a missing text is stored as "", so the field is not null; otherwise a missing
  // or empty text leaves it null. A failed allocation is only noted, and one test after the last
  // copy covers them all.
  auto copy = [&copied, c](char **to, const char *from, bool always) {
    if (from && (*from || always)) {
      *to = connectionText(c, from);
      if (!*to) copied = false;
    } else if (always) {
      *to = connectionText(c, "");
      if (!*to) copied = false;
    }
  };
  copy(&c->hostName, opts->hostName, true);
  copy(&c->serviceName, opts->serviceName, true);
  copy(&c->extraArg, opts->extraConnectArg, false);
  copy(&c->interfaceName, opts->interfaceName, false);
  copy(&c->objectName, opts->objectName, false);
  copy(&c->proxyPort, opts->proxyPort, false);
  copy(&c->proxyHost, opts->proxyHost, false);
  if (!c->outputPool) {
    LANX_ERR(error, nullptr, 1, 0, "<%s:%d> kyt_dfltcAllocPool() Could not allocate part of output pool");
    goto fail;
  }
  if (!copied) {
    LANX_ERR(error, nullptr, 1, 0, "<%s:%d> lanxCBind() Could not allocate part of session memory");
    goto fail;
  }
  if (viaProxy) {
    // The transport is not set up yet: the proxy has to answer the CONNECT first, so the handshake
    // begins with that.
    c->state = LANX_HS_PROXY_CONNECT;
  } else {
    int32_t ready = 0;
    c->transport = c->tfuncs->connected(sock, &ready, userData, error);
    if (c->transport == LANX_NO_TRANSPORT) {
      if (tunnelled) sock = -1;  // the tunnel has freed itself and its pipe
      goto fail;
    }
    if (tunnelled && !ready) c->state = LANX_HS_CLIENT_TRANSPORT;
    // From now on a wake of this connect reaches the tunnel. The steps that clear it again come
    // before the tunnel is closed.
    if (tunnelled) lanxConnectWaitTunnel(reinterpret_cast<void *>(c->transport));
  }
  if (c->flags & LANX_CONN_BLOCKING) {
    int32_t rc;
    LanxInProgInfo info;
    // Result 1 means that there are more steps to do, and 3 that the session is up. Any other
    // result ends the attempt.
    while ((rc = lanxSessionInit(s, &info, error)) == 1) {
    }
    if (rc != 3) {
      // The shutdown gets an error record of its own, so the caller still sees why the handshake
      // failed.
      LanxError ignored;
      forgetConnectSocket();
      lanxShutdownSession(s, &ignored);
      lanxFreeSession(s);
      return nullptr;
    }
  }
  return s;

fail:
  forgetConnectSocket();
  // Three cases: a tunnel that was connected but has no transport yet is closed through its own
  // record, which owns the pipe; a plain or proxy socket is closed directly; and with sock at -1
  // the tunnel has already freed everything.
  if (sock >= 0 && tunnelled && !viaProxy && c->transport == LANX_NO_TRANSPORT)
    c->tfuncs->close(reinterpret_cast<LanxTransportObj>(userData));  // the record holds the pipe
  else if (sock >= 0)
    close(sock);
  c->socket = -1;
  kyt_dlist_remove(kSessionLink, s);
  releaseConnection(c);
  releaseSessionHandle(s);
  return nullptr;
}

// ----------------------------------------------------------------- handles

int32_t lanxShutdownSession(LanxSession *session, LanxError *error) {
  if (!session) {
    LANX_NULL_ARG(error, "lanxShutdownSession", "socket");
    return -1;
  }
  lanxEnter(session->lock);
  LanxConnection *c = session->connection;
  if (c) {
    // The sockets belong to the connection, so this ends it for all handles that share it. The
    // records stay until lanxFreeSession has been called for each handle.
    lanxCloseConnectionSockets(c);
    // Set with an atomic OR, so that bits other threads set in the same byte at that moment are
    // not lost.
    __atomic_fetch_or(&c->status, static_cast<uint8_t>(LANX_STATUS_CLOSED | LANX_STATUS_SHUTDOWN), __ATOMIC_ACQ_REL);
  }
  session->state = 0;
  lanxLeave(session->lock);
  return 1;
}

// Frees one handle, and the connection as well if this was its last. The session pointer must not
// be used afterwards, since its record may be given to a new session at once.
int32_t lanxFreeSession(LanxSession *session) {
  if (!session) return 1;
  // Kept in a local because the release below zeroes the handle, and the lock still has to be left
  // at the end.
  kyt_lock *lock = session->lock;
  lanxEnter(lock);
  LanxConnection *c = session->connection;
  if (session->link.next) kyt_dlist_remove(kSessionLink, session);
  releaseSessionHandle(session);
  // The list is empty when its head points to itself, which means that no other handle uses the
  // connection.
  if (c && c->handles.next == reinterpret_cast<kyt_dlink *>(&c->handles)) {
    // A session shut down before has had its sockets closed already and is marked so.
    if (!(c->status & LANX_STATUS_CLOSED)) lanxCloseConnectionSockets(c);
    releaseConnection(c);
  }
  lanxLeave(lock);
  return 1;
}

int32_t lanxShutdownServer(LanxServer *server, LanxError *error) {
  if (!server) {
    LANX_NULL_ARG(error, "lanxShutdownServer", "server");
    return -1;
  }
  lanxEnter(server->lock);
  int32_t rc = -1;
  LanxListener *l = server->listener;
  // The listener's socket is shared by its handles, so the first shutdown closes it and a later
  // one, through any handle, returns -1.
  if (l && l->socket >= 0) {
    close(l->socket);
    l->socket = -1;
    rc = 0;
  }
  server->socketId = -1;
  server->state = 0;
  lanxLeave(server->lock);
  return rc;
}

int32_t lanxFreeServer(LanxServer *server) {
  if (!server) return 1;
  kyt_lock *lock = server->lock;
  lanxEnter(lock);
  LanxListener *l = server->listener;
  if (l) {
    if (server->link.next) kyt_dlist_remove(kServerLink, server);
    // The last handle takes the listener with it. Its socket is closed only if no shutdown did
    // that before.
    if (l->handles.next == reinterpret_cast<kyt_dlink *>(&l->handles)) {
      if (l->socket >= 0) close(l->socket);
      releaseListener(l);
    }
  }
  releaseServerHandle(server);
  lanxLeave(lock);
  return 1;
}

}  // extern "C"

namespace {

// Makes a further handle with the connection's lock and settings. The caller makes sure that the
// connection cannot be released meanwhile, by holding its lock or the global one.
LanxSession *addHandle(LanxConnection *c, void *userSpecPtr, LanxError *error) {
  lanxGlobalEnter();
  LanxSession *s = newSessionHandle();
  lanxGlobalLeave();
  if (!s) {
    LANX_ERR(error, nullptr, 1, 0, "<%s:%d> Could not allocate session memory");
    return nullptr;
  }
  s->socketId = c->socket;
  s->lock = c->lock;
  // A handle added after the handshake starts as usable, state 2; before that it gets 1, like the
  // first handle of a connection.
  s->state = c->state == LANX_HS_ACTIVE ? 2 : 1;
  s->userSpecPtr = userSpecPtr;
  s->connection = c;
  s->connectionType = c->connectionType;
  s->sessionFlags = c->sessionFlags;
  s->pingTimeout = c->pingTimeout;
  s->majorVersion = c->majorVersion;
  s->minorVersion = c->minorVersion;
  s->protocolType = c->protocolType;
  kyt_dlist_append(&c->handles, kSessionLink, s);
  return s;
}

LanxServer *addServerHandle(LanxListener *l, void *userSpecPtr, LanxError *error) {
  lanxGlobalEnter();
  LanxServer *s = takeRecord<LanxServer>(&lanxGlobals.freeServers, kServerLink);
  lanxGlobalLeave();
  if (!s) {
    LANX_ERR(error, nullptr, 1, 0, "<%s:%d> Could not allocate session memory");
    return nullptr;
  }
  resetServer(s);
  s->socketId = l->socket;
  s->portNumber = l->portNumber;
  s->lock = l->lock;
  s->state = 2;
  s->userSpecPtr = userSpecPtr;
  s->listener = l;
  kyt_dlist_append(&l->handles, kServerLink, s);
  return s;
}

}  // namespace

extern "C" {

// The new handle keeps the connection alive on its own: freeing the original one leaves the
// connection open until this one is freed as well. Its userSpecPtr is null.
LanxSession *lanxSessNewRef(LanxSession *session, LanxError *error) {
  if (!session) {
    LANX_NULL_ARG(error, "lanxSessNewRef", "socket");
    return nullptr;
  }
  lanxEnter(session->lock);
  LanxSession *s = nullptr;
  LanxConnection *c = session->connection;
  if (!c || (c->status & LANX_STATUS_SHUTDOWN))
    LANX_ERR(error, session, 1, 0, "<%s:%d> lanxSessNewRef() failed due to session shutdown.");
  else
    s = addHandle(c, nullptr, error);
  lanxLeave(session->lock);
  return s;
}

// Finds the first live client connection to the service and gives a new handle to it. Accepted
// connections are passed over, as newUser gives them no service name. Null without an error text
// when none matches.
LanxSession *lanxCSessGetRef(const char *serviceName, const char *hostName, void *userSpecPtr,
                             LanxError *error) {
  if (!serviceName) {
    LANX_NULL_ARG(error, "lanxCSessGetRef", "serverName");
    return nullptr;
  }
  lanxGlobalEnter();
  LanxSession *s = nullptr;
  for (kyt_dlink *k = lanxGlobals.activeConnections.next;
       k != reinterpret_cast<kyt_dlink *>(&lanxGlobals.activeConnections); k = k->next) {
    auto *c = reinterpret_cast<LanxConnection *>(reinterpret_cast<char *>(k) - kConnectionLink);
    if (c->socket < 0 || (c->status & LANX_STATUS_SHUTDOWN) || !c->serviceName ||
        strcmp(c->serviceName, serviceName) != 0)
      continue;
    // A null hostName matches a connection to any host.
    if (hostName && (!c->hostName || strcmp(c->hostName, hostName) != 0)) continue;
    // Called inside the global lock, so the connection cannot leave the active list between
    // finding it and adding the handle.
    s = addHandle(c, userSpecPtr, error);
    break;
  }
  lanxGlobalLeave();
  return s;
}

LanxServer *lanxSrvrNewRef(LanxServer *server, LanxError *error) {
  if (!server) {
    LANX_NULL_ARG(error, "lanxSrvrNewRef", "server");
    return nullptr;
  }
  lanxEnter(server->lock);
  LanxServer *s = server->listener ? addServerHandle(server->listener, nullptr, error) : nullptr;
  lanxLeave(server->lock);
  return s;
}

// Compares the name as it was given to lanxSBind, as text: a server bound by port number is not
// found by the name of its service. Listeners that were shut down have socket -1 and are skipped.
LanxServer *lanxSrvrGetRef(const char *serviceName, void *userSpecPtr, LanxError *error) {
  if (!serviceName) {
    LANX_NULL_ARG(error, "lanxSrvrGetRef", "serverName");
    return nullptr;
  }
  lanxGlobalEnter();
  LanxServer *s = nullptr;
  for (kyt_dlink *k = lanxGlobals.activeListeners.next;
       k != reinterpret_cast<kyt_dlink *>(&lanxGlobals.activeListeners); k = k->next) {
    auto *l = reinterpret_cast<LanxListener *>(reinterpret_cast<char *>(k) - kListenerLink);
    if (l->socket >= 0 && l->serviceName && strcmp(l->serviceName, serviceName) == 0) {
      s = addServerHandle(l, userSpecPtr, error);
      break;
    }
  }
  lanxGlobalLeave();
  return s;
}

int32_t lanxSrvrSetMountNak(LanxSession *session, int32_t refuse, LanxError *error) {
  if (!session) {
    LANX_NULL_ARG(error, "lanxSrvrSetMountNak", "socket");
    return -1;
  }
  // Only the lowest bit counts, so 1 and 3 refuse and 0 and 2 accept.
  session->refuse = refuse & 1;
  return 1;
}

int32_t lanxReconnectClient(LanxSession *session, LanxError *error) {
  if (!session) {
    LANX_NULL_ARG(error, "lanxReconnectClient", "socket");
    return -1;
  }
  lanxEnter(session->lock);
  LanxConnection *c = session->connection;
  if (!c || (c->status & LANX_STATUS_SHUTDOWN)) {
    LANX_ERR(error, session, 1, 0, "<%s:%d> lanxReconnectClient() failed due to session shutdown.");
    lanxLeave(session->lock);
    return -1;
  }
  // The connection's own transport does the reconnecting, and its result is returned unchanged.
  int32_t rc = c->tfuncs->reconnect(c->transport, error);
  lanxLeave(session->lock);
  return rc;
}

// Only forgets the listening socket, without closing the descriptor. A later lanxShutdownServer or
// lanxFreeServer finds -1 and leaves the descriptor alone too.
int32_t lanxCloseServerHandle(LanxServer *server) {
  if (!server) return -1;
  if (server->listener) server->listener->socket = -1;
  server->state = 0;
  return 1;
}

}  // extern "C"
