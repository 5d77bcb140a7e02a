// The transport API core: library state, the registry of transports, the
// recycled channel, server and buffer records, and the public calls that
// check their arguments and the record's state before the transport's slot.
#include <ctype.h>
#include <errno.h>
#ifndef _WIN32
#include <pwd.h>
#endif
#include <sched.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "Lanx/Impl/lanxsrvr.h"
#include "Trox/Impl/trox.h"
#include "Trox/Impl/troxFENLTransportImpl.h"
#include "Trox/Impl/troxImpl_int.h"
#include "transport_utils/kytVersion.h"
#include "transport_utils/kytAlloc.h"

namespace {

constexpr const char *kTroxSource = "Trox/Impl/troxImpl.cpp";
constexpr int kRecordsAtStart = 10;
constexpr int kBuffersPerChannel = 10;

const int32_t kChannelLink = static_cast<int32_t>(offsetof(TroxChannel, listLink));
const int32_t kServerLink = static_cast<int32_t>(offsetof(TroxServer, listLink));
const int32_t kBufferLink = static_cast<int32_t>(offsetof(TroxBuffer, listLink));
const int32_t kEntryLink = static_cast<int32_t>(offsetof(TroxReassemblyEntry, listLink));

struct Library {
  std::atomic<bool> initialised{false};
  int16_t useCount = 0;
  std::atomic<uint8_t> lockingMode{0};
  bool guarded = false;  // lists under the global lock in mode 0 too
  std::atomic<uint32_t> globalLock{0};
  void (*lock)() = nullptr;
  void (*unlock)() = nullptr;
  TroxChannelFuncs channelFuncs[3]{};
  TroxServerFuncs serverFuncs[3]{};
  kyt_dlist freeChannels{}, activeChannels{}, freeServers{}, activeServers{};
  bool listsReady = false;
  TroxDumpFunc outputDump = nullptr;
  TroxDumpFunc inputDump = nullptr;
};

Library lib;

void spinLock() {
  while (lib.globalLock.exchange(1, std::memory_order_acquire) == 1) sched_yield();
}
void spinUnlock() { lib.globalLock.exchange(0, std::memory_order_release); }
void noLock() {}

void globalLock() {
  if (lib.lock) lib.lock();
}
void globalUnlock() {
  if (lib.unlock) lib.unlock();
}

bool mode1() { return lib.lockingMode.load() == 1; }

void initLists() {
  kyt_dlist_init(&lib.freeChannels, kChannelLink);
  kyt_dlist_init(&lib.activeChannels, kChannelLink);
  kyt_dlist_init(&lib.freeServers, kServerLink);
  kyt_dlist_init(&lib.activeServers, kServerLink);
  lib.listsReady = true;
}

bool linked(const kyt_dlink &l) { return l.next != nullptr; }

TroxBuffer *newBufferRecord() {
  auto *b = static_cast<TroxBuffer *>(kytMalloc(sizeof(TroxBuffer)));
  if (!b) return nullptr;
  memset(b, 0, sizeof *b);
  b->priority = -1;
  return b;
}

// Every field but the lock and the lists to its fresh value.
void freshChannelFields(TroxChannel *c) {
  c->socketId = -1;
  c->oldSocketId = -1;
  __atomic_store_n(&c->state, TROX_CH_STATE_INACTIVE, __ATOMIC_RELEASE);  // a second close reads it
  c->connectionType = -1;
  c->clientIP = nullptr;
  c->clientHostname = nullptr;
  c->pingTimeout = 0;
  c->majorVersion = 0;
  c->minorVersion = 0;
  c->protocolType = 0;
  c->userSpecObject = nullptr;
  c->transportConnection = nullptr;
  c->dumpFlags = 0;
  c->pingFlags = 0;
  c->maxFragmentSize = 0;
  c->guaranteedOutputBuffers = 0;
  c->nextFragmentId = 1;
  c->packedReadOffset = 0;
  c->pendingPackedBuffer = nullptr;
  c->readBufferOwned = 0;
  memset(&c->readBuffer, 0, sizeof c->readBuffer);
  c->readBuffer.priority = -1;
  c->pendingPackedSlot = nullptr;
  memset(c->transportPrivate, 0, sizeof c->transportPrivate);
  c->channelFuncs = nullptr;
}

TroxChannel *makeChannel() {
  auto *c = static_cast<TroxChannel *>(kytMalloc(sizeof(TroxChannel)));
  if (!c) return nullptr;
  memset(c, 0, sizeof *c);
  freshChannelFields(c);
  kyt_lock_init(&c->lock);  // in every mode: the buffer lists
  if (mode1()) kyt_lock_init(&c->readLock);
  kyt_dlist_init(&c->activeBuffers, kBufferLink);
  kyt_dlist_init(&c->reassembly, kEntryLink);
  kyt_dlist_init(&c->freeBuffers, kBufferLink);
  for (int i = 0; i < kBuffersPerChannel; ++i) {
    TroxBuffer *b = newBufferRecord();
    if (!b) break;
    kyt_dlist_append(&c->freeBuffers, kBufferLink, b);
  }
  return c;
}

void freeChannel(TroxChannel *c) {
  while (void *b = kyt_dlist_remove_first(&c->freeBuffers, kBufferLink)) kytFree(b);
  kyt_lock_destroy(&c->lock);
  if (mode1()) kyt_lock_destroy(&c->readLock);
  kytFree(c);
}

void freshServerFields(TroxServer *s) {
  s->socketId = -1;
  s->state = 0;
  s->portNumber = 0;
  s->userSpecObject = nullptr;
  s->transportServer = nullptr;
  s->sharedPoolLockInUse = 0;
  s->shmemServer = nullptr;
  s->serverFuncs = nullptr;
  s->acceptedChannelFuncs = nullptr;
  s->blockingAccept = 0;
  s->connectionType = 0;
  __atomic_store_n(&s->woken, 0, __ATOMIC_RELEASE);
}

TroxServer *makeServer() {
  auto *s = static_cast<TroxServer *>(kytMalloc(sizeof(TroxServer)));
  if (!s) return nullptr;
  memset(s, 0, sizeof *s);
  freshServerFields(s);
  if (mode1()) kyt_lock_init(&s->lock);
  return s;
}

void freeServer(TroxServer *s) {
  if (mode1()) kyt_lock_destroy(&s->lock);
  if (s->sharedPoolLockInUse) kyt_lock_destroy(&s->sharedPoolLock);
  kytFree(s);
}

void freeAllRecords() {
  while (void *c = kyt_dlist_remove_last(&lib.activeChannels, kChannelLink)) {
    troxReleaseChannel(static_cast<TroxChannel *>(c));
  }
  while (void *s = kyt_dlist_remove_last(&lib.activeServers, kServerLink)) {
    troxReleaseServer(static_cast<TroxServer *>(s));
  }
  globalLock();
  while (void *c = kyt_dlist_remove_first(&lib.freeChannels, kChannelLink))
    freeChannel(static_cast<TroxChannel *>(c));
  while (void *s = kyt_dlist_remove_first(&lib.freeServers, kServerLink))
    freeServer(static_cast<TroxServer *>(s));
  globalUnlock();
}

bool notInitialised(const char *call, TroxError *error, void *channel) {
  if (lib.initialised.load()) return false;
  TROX_ERR(error, channel, TROX_RET_INIT_NOT_INITIALIZED, "%s() TROX not initialized.\n", call);
  return true;
}

bool isNull(const void *arg, const char *call, const char *name, TroxError *error) {
  if (arg) return false;
  TROX_ERR(error, nullptr, TROX_RET_FAILURE, "%s(): %s is NULL", call, name);
  return true;
}

// Calls in progress. Every public call that uses a channel or server counts
// itself on the record and on the library from before its checks until it
// returns. A close wakes the calls inside its record and waits for them to
// leave before it lets go of anything they use; the last uninitialise does
// the same for every record before it frees them.
int32_t callsInLibrary = 0;
std::atomic<int32_t> callWaiters{0};
std::mutex callsMutex;
std::condition_variable callsLeft;

// The records of an intrusive list, first to last (the caller holds the
// list still).
std::vector<void *> records(kyt_dlist *list) {
  std::vector<void *> out;
  auto *head = reinterpret_cast<kyt_dlink *>(list);
  for (kyt_dlink *l = list->next; l && l != head; l = l->next)
    out.push_back(reinterpret_cast<char *>(l) - list->linkOffset);
  return out;
}

void callLeave(int32_t *count) {
  if (__atomic_sub_fetch(count, 1, __ATOMIC_SEQ_CST) == 0 && callWaiters.load()) {
    std::lock_guard<std::mutex> hold(callsMutex);
    callsLeft.notify_all();
  }
}

// Waits until no call is counted on *count (the caller woke them first).
void awaitCalls(const int32_t *count) {
  ++callWaiters;
  {
    std::unique_lock<std::mutex> hold(callsMutex);
    callsLeft.wait(hold, [count] { return __atomic_load_n(count, __ATOMIC_SEQ_CST) == 0; });
  }
  --callWaiters;
}

class Call;
thread_local const Call *tInnermostCall = nullptr;  // this thread's calls, innermost first

class Call {
 public:
  // The record is touched only while the library lives: after the last
  // uninitialise its records are gone, and the call fails its checks.
  explicit Call(int32_t *record) : outer_(tInnermostCall) {
    tInnermostCall = this;
    __atomic_add_fetch(&callsInLibrary, 1, __ATOMIC_SEQ_CST);
    record_ = lib.initialised.load() ? record : nullptr;
    if (record_) __atomic_add_fetch(record_, 1, __ATOMIC_SEQ_CST);
  }
  explicit Call(TroxChannel *c) : Call(c ? &c->callsInside : nullptr) {
    ending_ = record_ && __atomic_load_n(&c->closing, __ATOMIC_SEQ_CST);
  }
  explicit Call(TroxServer *s) : Call(s ? &s->callsInside : nullptr) {
    ending_ = record_ && __atomic_load_n(&s->closing, __ATOMIC_SEQ_CST);
  }
  // The record's close had begun when the call came: the call is refused as
  // on a record that is gone, since the close may not have woken it.
  bool ending(const char *call, const char *name, TroxError *error) const {
    if (!ending_) return false;
    TROX_ERR(error, nullptr, TROX_RET_FAILURE, "%s(): %s is NULL", call, name);
    return true;
  }
  bool ending() const { return ending_; }
  ~Call() {
    // The record's count first: the library's keeps the record from being
    // freed until this call has let go of it.
    if (record_) callLeave(record_);
    callLeave(&callsInLibrary);
    tInnermostCall = outer_;
  }
  // A call of this thread is inside the record (any call, when null): the
  // thread is in a hook the call runs. A close or the last uninitialise
  // from there would wait for that call, which waits for the hook.
  static bool ownInside(const int32_t *record) {
    for (const Call *c = tInnermostCall; c; c = c->outer_)
      if (!record || c->record_ == record) return true;
    return false;
  }
  Call(const Call &) = delete;
  Call &operator=(const Call &) = delete;

 private:
  const Call *outer_;
  int32_t *record_ = nullptr;
  bool ending_ = false;
};

// The checks most calls share: the library initialised, the record given
// and, when a refusal text is given, the record active. 0 to go on, else the
// call's result. The record is read (active()) only once the library is
// known to live: after the last uninitialise its memory is gone.
template <class Active>
int32_t checkRecord(const char *call, void *record, const char *name, Active active, TroxError *error,
                    const char *inactiveText) {
  if (notInitialised(call, error, record)) return TROX_RET_INIT_NOT_INITIALIZED;
  if (isNull(record, call, name, error)) return TROX_RET_FAILURE;
  if (inactiveText && !active()) {
    TROX_ERR(error, record, TROX_RET_FAILURE, "%s() %s\n", call, inactiveText);
    return TROX_RET_FAILURE;
  }
  return 0;
}
// Active and not being closed: a close refuses the calls that come after it.
// The close's mark is read before the state: a call that finds it clear was
// counted before the close began (and is waited for), or finds the state of
// the released record.
bool channelActive(TroxChannel *chnl) {
  return !__atomic_load_n(&chnl->closing, __ATOMIC_SEQ_CST) &&
         __atomic_load_n(&chnl->state, __ATOMIC_ACQUIRE) == TROX_CH_STATE_ACTIVE;
}
int32_t checkChannel(const char *call, TroxChannel *chnl, TroxError *error, const char *inactiveText = nullptr) {
  return checkRecord(call, chnl, "chnl", [chnl] { return channelActive(chnl); }, error, inactiveText);
}
int32_t checkServer(const char *call, TroxServer *srvr, TroxError *error, const char *inactiveText = nullptr) {
  return checkRecord(
      call, srvr, "srvr",
      [srvr] { return !__atomic_load_n(&srvr->closing, __ATOMIC_SEQ_CST) && srvr->state == 2; }, error,
      inactiveText);
}

// A buffer record goes back once: the first of its release and its
// channel's close to clear the mark gives it back, the other finds the mark
// gone and leaves it.
bool claimBuffer(TroxBuffer *buffer) {
  uint32_t mark = TROX_BUFFER_INTEGRITY;
  return __atomic_compare_exchange_n(&buffer->integrityMark, &mark, 0u, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
}

// Gives a claimed buffer record back to its channel, its data to the
// transport.
void releaseClaimed(TroxChannel *owner, TroxBuffer *buffer) {
  troxChannelLock(owner);
  if (linked(buffer->listLink)) kyt_dlist_remove(kBufferLink, buffer);
  troxChannelUnlock(owner);
  if (buffer->ownsData) kytFree(buffer->data);
  if (owner->channelFuncs && owner->channelFuncs->releaseBuffer) {
    TroxError ignored;
    owner->channelFuncs->releaseBuffer(owner, buffer, &ignored);
  }
  troxFreeBufferRecord(owner, buffer);
}

// Takes a record off the active list it is on (if any), under the global
// lock the last uninitialise walks that list under.
void unlinkActive(TroxChannel *c) {
  globalLock();
  if (linked(c->listLink)) kyt_dlist_remove(kChannelLink, c);
  globalUnlock();
}
void unlinkActive(TroxServer *s) {
  globalLock();
  if (linked(s->listLink)) kyt_dlist_remove(kServerLink, s);
  globalUnlock();
}

void appendActive(kyt_dlist *list, int32_t link, void *record) {
  globalLock();
  kyt_dlist_append(list, link, record);
  globalUnlock();
}

void outputDump(TroxChannel *chnl, TroxBuffer *buffer) {
  if ((chnl->dumpFlags & 0x20) && lib.outputDump)
    lib.outputDump(buffer->data, buffer->length, chnl->socketId);
}

const char *kPackage = KYT_VERSION_PACKAGE;
const char *kVersion = KYT_VERSION_INTERNAL;
const char *kDate = KYT_VERSION_DATE;

#ifdef _WIN32
int defaultLoginName(char *buf, uint32_t size) {
  char name[257];
  DWORD length = sizeof name;
  if (!GetUserNameA(name, &length) || !name[0]) return -1;
  snprintf(buf, size, "%s", name);
  return 0;
}
#else
int defaultLoginName(char *buf, uint32_t size) {
  struct passwd pw;
  struct passwd *found = nullptr;
  char scratch[4096];
  if (getpwuid_r(geteuid(), &pw, scratch, sizeof scratch, &found) != 0 || !found || !pw.pw_name)
    return -1;
  snprintf(buf, size, "%s", pw.pw_name);
  return 0;
}
#endif

TroxLoginNameFunc loginName = defaultLoginName;

}  // namespace

// guarded: the record lists and the session layer's shared lists are kept
// under their global locks in locking mode 0 too.
static int32_t initialise(uint8_t lockingMode, bool guarded, TroxError *error) {
  if (lib.initialised.load() && lockingMode != lib.lockingMode.load()) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE,
             "troxInitialize() attempting to change mutex locking from %d to %d\n",
             lib.lockingMode.load(), lockingMode);
    return TROX_RET_FAILURE;
  }
  if (!lib.initialised.load()) {
    lib.lockingMode.store(lockingMode);
    lib.guarded = guarded;
  }
  if (lib.lockingMode.load() != 0 || lib.guarded) {
    lib.lock = spinLock;
    lib.unlock = spinUnlock;
  } else {
    lib.lock = noLock;
    lib.unlock = noLock;
  }
  globalLock();
  if (lib.initialised.load()) {
    ++lib.useCount;
    globalUnlock();
    return 0;
  }
  int32_t rc = troxSocketTransportInit(lockingMode, lib.guarded, error);
  if (rc >= 0) rc = troxShmemTransportInit(lockingMode, error);
  if (rc >= 0) rc = troxFENLTransportInit(lockingMode, error);
  if (rc < 0) {
    globalUnlock();
    return rc;
  }
  initLists();
  for (int i = 0; i < kRecordsAtStart; ++i) {
    if (TroxChannel *c = makeChannel()) kyt_dlist_append(&lib.freeChannels, kChannelLink, c);
    if (TroxServer *s = makeServer()) kyt_dlist_append(&lib.freeServers, kServerLink, s);
  }
  lib.initialised.store(true);
  ++lib.useCount;
  globalUnlock();
  return 0;
}


void troxSetError(TroxError *error, void *channel, int32_t errorId, const char *file, int line,
                  const char *fmt, ...) {
  if (!error) return;
  error->channel = static_cast<TroxChannel *>(channel);
  error->errorId = errorId;
  error->sysError = 0;
  int n = snprintf(error->text, sizeof error->text, "<%s:%d> ", file, line);
  if (n < 0 || static_cast<size_t>(n) >= sizeof error->text) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(error->text + n, sizeof error->text - static_cast<size_t>(n), fmt, ap);
  va_end(ap);
}

void troxConvertError(TroxError *error, void *channel, const LanxError *lanx) {
  if (!error) return;
  error->channel = static_cast<TroxChannel *>(channel);
  error->errorId = lanx->code == 4 ? TROX_RET_NO_BUFFERS : TROX_RET_FAILURE;
  error->sysError = static_cast<uint32_t>(lanx->sysError);
  snprintf(error->text, sizeof error->text, "%s", lanx->text);
}

uint8_t troxLockingMode(void) { return lib.lockingMode.load(); }

// Held in every locking mode, one short hold per call: any thread may take
// and give back buffers of a channel, write or read beside them. In mode 1
// it is the session's lock too.
void troxChannelLock(TroxChannel *chnl) { kyt_lock_enter(&chnl->lock); }
void troxChannelUnlock(TroxChannel *chnl) { kyt_lock_leave(&chnl->lock); }
void troxChannelFailed(TroxChannel *chnl) {
  __atomic_store_n(&chnl->state, TROX_CH_STATE_CLOSED, __ATOMIC_RELEASE);
}
void troxReadLock(TroxChannel *chnl) {
  if (mode1()) kyt_lock_enter(&chnl->readLock);
}
void troxReadUnlock(TroxChannel *chnl) {
  if (mode1()) kyt_lock_leave(&chnl->readLock);
}

void troxResetBuffer(TroxBuffer *b) {
  b->data = nullptr;
  b->length = 0;
  // A release that lost the race for the record may still read these two.
  __atomic_store_n(&b->integrityMark, 0u, __ATOMIC_RELEASE);
  __atomic_store_n(&b->owner, nullptr, __ATOMIC_RELEASE);
  b->ownsData = 0;
  b->fragmentId = 0;
  b->bytesConsumed = 0;
  b->packOffset = 0;
  b->capacity = 0;
  b->transportBuffer = nullptr;
  b->priority = -1;
  b->fragmentNumber = 0;
}

TroxBuffer *troxTakeBufferRecord(TroxChannel *chnl) {
  troxChannelLock(chnl);
  void *b = kyt_dlist_remove_first(&chnl->freeBuffers, kBufferLink);
  troxChannelUnlock(chnl);
  if (b) return static_cast<TroxBuffer *>(b);
  return newBufferRecord();
}

void troxFreeBufferRecord(TroxChannel *chnl, TroxBuffer *buffer) {
  troxResetBuffer(buffer);
  troxChannelLock(chnl);
  kyt_dlist_append(&chnl->freeBuffers, kBufferLink, buffer);
  troxChannelUnlock(chnl);
}

void troxWakeChannel(TroxChannel *chnl) {
  if (!chnl) return;
  // Only the socket transport's socketId is a socket of the channel's own.
  if (chnl->channelFuncs == &lib.channelFuncs[0]) {
    const int32_t socket = __atomic_load_n(&chnl->socketId, __ATOMIC_RELAXED);
    if (socket >= 0) shutdown(socket, SHUT_RDWR);
  } else if (chnl->channelFuncs == &lib.channelFuncs[1]) {
    __atomic_store_n(&chnl->state, TROX_CH_STATE_CLOSED, __ATOMIC_RELEASE);
  } else if (chnl->channelFuncs == &lib.channelFuncs[2]) {
    troxFENLWakeChannel(chnl);
  }
}

namespace {
// Accepts inside a handshake, of every server: few at a time, each on the
// accepting thread's stack.
std::mutex acceptWaitsMutex;
TroxAcceptWait *acceptWaits = nullptr;
}  // namespace

bool troxAcceptWaitBegin(TroxServer *srvr, TroxAcceptWait *wait, int32_t socket) {
  wait->srvr = srvr;
  wait->socket = socket;
  wait->next = nullptr;
  std::lock_guard<std::mutex> hold(acceptWaitsMutex);
  if (__atomic_load_n(&srvr->woken, __ATOMIC_ACQUIRE)) {
    wait->srvr = nullptr;
    return false;
  }
  wait->next = acceptWaits;
  acceptWaits = wait;
  return true;
}

void troxAcceptWaitEnd(TroxAcceptWait *wait) {
  if (!wait->srvr) return;
  std::lock_guard<std::mutex> hold(acceptWaitsMutex);
  for (TroxAcceptWait **at = &acceptWaits; *at; at = &(*at)->next) {
    if (*at == wait) {
      *at = wait->next;
      break;
    }
  }
  wait->srvr = nullptr;
}

void troxWakeConnects(void) { lanxWakeConnects(); }

namespace {
thread_local LanxConnectWait tConnectCall;
}
void troxConnectCallBegin(void) { lanxConnectWaitBegin(&tConnectCall); }
void troxConnectCallEnd(void) { lanxConnectWaitEnd(&tConnectCall); }

bool troxServerWoken(TroxServer *srvr) { return srvr && __atomic_load_n(&srvr->woken, __ATOMIC_ACQUIRE); }

bool troxLibraryInitialised(void) { return lib.initialised.load(); }

void troxWakeServer(TroxServer *srvr) {
  if (!srvr || srvr->serverFuncs != &lib.serverFuncs[0]) return;
  {
    // The sessions that accepts are still shaking hands with are shut down
    // as well: their accepts return at once. Their descriptors stay open
    // (the accepting thread closes them), so none is reused meanwhile.
    std::lock_guard<std::mutex> hold(acceptWaitsMutex);
    __atomic_store_n(&srvr->woken, 1, __ATOMIC_RELEASE);
    for (TroxAcceptWait *w = acceptWaits; w; w = w->next)
      if (w->srvr == srvr && w->socket >= 0) shutdown(w->socket, SHUT_RDWR);
  }
  if (srvr->socketId >= 0) shutdown(srvr->socketId, SHUT_RDWR);
}

int32_t troxInitializeGuarded(uint8_t lockingMode, TroxError *error) {
  return initialise(lockingMode, true, error);
}

void troxSetLoginNameFunc(TroxLoginNameFunc func) { loginName = func ? func : defaultLoginName; }

const TroxChannelFuncs *troxChannelFuncsAt(int32_t index) {
  return index < 0 || index > 2 ? nullptr : &lib.channelFuncs[index];
}

const TroxServerFuncs *troxServerFuncsAt(int32_t index) {
  return index < 0 || index > 2 ? nullptr : &lib.serverFuncs[index];
}

extern "C" {

int32_t troxSetChannelFuncs(int32_t index, const TroxChannelFuncs *funcs) {
  if (index < 0 || index > 2 || !funcs) return -1;
  lib.channelFuncs[index] = *funcs;
  return 0;
}

int32_t troxSetServerFuncs(int32_t index, const TroxServerFuncs *funcs) {
  if (index < 0 || index > 2 || !funcs) return -1;
  lib.serverFuncs[index] = *funcs;
  return 0;
}

TroxChannel *troxNewChannel(void) {
  globalLock();
  void *c = lib.listsReady ? kyt_dlist_remove_first(&lib.freeChannels, kChannelLink) : nullptr;
  globalUnlock();
  if (!c) return makeChannel();
  // A closed record keeps refusing calls until it is given out again: a
  // call that came while its close ran may check it only now.
  __atomic_store_n(&static_cast<TroxChannel *>(c)->closing, 0, __ATOMIC_SEQ_CST);
  return static_cast<TroxChannel *>(c);
}

void troxReleaseChannel(TroxChannel *c) {
  if (!c) return;
  // Off the active list first: the last uninitialise wakes what it finds
  // there (reading its socket) while this record is being reset.
  unlinkActive(c);
  while (void *e = kyt_dlist_remove_first(&c->reassembly, kEntryLink))
    troxFreeReassemblyEntry(static_cast<TroxReassemblyEntry *>(e));
  if (c->readBufferOwned) kytFree(c->readBuffer.data);
  troxDropSpareBlocks(c);
  if (c->connectionType == TROX_CONN_SHMEM) troxShmemReleaseChannel(c);
  // Buffers still out with a caller come back to the channel's free list.
  while (void *b = kyt_dlist_remove_first(&c->activeBuffers, kBufferLink)) {
    auto *buffer = static_cast<TroxBuffer *>(b);
    if (buffer->ownsData) kytFree(buffer->data);
    troxResetBuffer(buffer);
    kyt_dlist_append(&c->freeBuffers, kBufferLink, buffer);
  }
  freshChannelFields(c);
  globalLock();
  kyt_dlist_append(&lib.freeChannels, kChannelLink, c);
  globalUnlock();
}

TroxServer *troxTakeServer(void) {
  globalLock();
  void *s = lib.listsReady ? kyt_dlist_remove_first(&lib.freeServers, kServerLink) : nullptr;
  globalUnlock();
  if (!s) return makeServer();
  __atomic_store_n(&static_cast<TroxServer *>(s)->closing, 0, __ATOMIC_SEQ_CST);  // as a channel's
  return static_cast<TroxServer *>(s);
}

void troxReleaseServer(TroxServer *s) {
  if (!s) return;
  unlinkActive(s);  // as a channel's
  troxFENLReleaseServer(s);
  if (s->transportServer) {
    LanxError ignored;
    auto *ls = static_cast<LanxServer *>(s->transportServer);
    lanxShutdownServer(ls, &ignored);
    lanxFreeServer(ls);
  }
  troxShmemReleaseServer(s);
  if (s->sharedPoolLockInUse) kyt_lock_destroy(&s->sharedPoolLock);
  freshServerFields(s);
  globalLock();
  kyt_dlist_append(&lib.freeServers, kServerLink, s);
  globalUnlock();
}

int32_t troxInitialize(uint8_t lockingMode, TroxError *error) { return initialise(lockingMode, false, error); }

int32_t troxUninitialize(void) {
  spinLock();
  --lib.useCount;
  if (lib.useCount < 0) {
    lib.useCount = 0;
    spinUnlock();
    return TROX_RET_INIT_NOT_INITIALIZED;
  }
  // The last one from inside a call's hook is refused and changes nothing:
  // the records go once no call is inside, and that call is this thread's.
  if (lib.useCount == 0 && lib.initialised.load() && Call::ownInside(nullptr)) {
    ++lib.useCount;
    spinUnlock();
    return TROX_RET_FAILURE;
  }
  spinUnlock();
  if (lib.useCount > 0 || !lib.initialised.load()) return 0;
  lib.initialised.store(false);
  // Later calls find the library not initialised; the calls inside are woken
  // as a close wakes them, and the records go only once they have left.
  globalLock();
  for (void *c : records(&lib.activeChannels)) troxWakeChannel(static_cast<TroxChannel *>(c));
  for (void *s : records(&lib.activeServers)) troxWakeServer(static_cast<TroxServer *>(s));
  globalUnlock();
  troxWakeConnects();
  awaitCalls(&callsInLibrary);
  freeAllRecords();
  lib.listsReady = false;
  lib.lockingMode.store(0);
  lib.guarded = false;
  lib.outputDump = nullptr;
  lib.inputDump = nullptr;
  troxSocketResetDebugFunctions();
  troxSocketUninitialize();
  troxShmemUninitialize();
  troxFENLUninitialize();
  return 0;
}

// A connect's wait, registered from before the library's check until the
// connect returns: the last uninitialise marks the library ended and only
// then wakes the connects, so it reaches every connect the check let in,
// however early in its steps (a connect registered later finds the library
// ended). The transport's own wait nests inside it and starts woken.
namespace {
class ConnectCall {
 public:
  ConnectCall() { lanxConnectWaitBegin(&wait_); }
  ~ConnectCall() { lanxConnectWaitEnd(&wait_); }
  ConnectCall(const ConnectCall &) = delete;
  ConnectCall &operator=(const ConnectCall &) = delete;

 private:
  LanxConnectWait wait_;
};
}  // namespace

TroxChannel *troxConnect(TroxConnectOptions *opts, TroxError *error) {
  Call call(static_cast<int32_t *>(nullptr));
  ConnectCall connectCall;
  if (notInitialised("troxConnect", error, nullptr)) return nullptr;
  if (isNull(opts, "troxConnect", "opts", error)) return nullptr;
  TroxChannel *c = troxNewChannel();
  if (!c) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE, "troxConnect() could not allocate memory for new channel\n");
    return nullptr;
  }
  if (opts->connectionType == TROX_CONN_SHMEM) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE,
             "troxConnect() Shared memory connection type (%d) is not reachable through the C interface: "
             "no call of it makes a shared-memory channel.\n",
             opts->connectionType);
    troxReleaseChannel(c);
    return nullptr;
  }
  int index = opts->connectionType == TROX_CONN_RELIABLE_MCAST ? 2 : 0;
  const TroxChannelFuncs *table = &lib.channelFuncs[index];
  if (!table->connect) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE,
             "troxConnect() Reliable Multicast transport is not available for connection type (%d).\n",
             opts->connectionType);
    troxReleaseChannel(c);
    return nullptr;
  }
  c->channelFuncs = table;
  if (table->connect(c, opts, error) < 0) {
    troxReleaseChannel(c);
    return nullptr;
  }
  appendActive(&lib.activeChannels, kChannelLink, c);
  return c;
}

TroxServer *troxBind(TroxBindOptions *opts, TroxError *error) {
  Call call(static_cast<int32_t *>(nullptr));
  if (notInitialised("troxBind", error, nullptr)) return nullptr;
  if (isNull(opts, "troxBind", "opts", error)) return nullptr;
  TroxServer *s = troxTakeServer();
  if (!s) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE, "troxBind() could not allocate memory for new server\n");
    return nullptr;
  }
  if (opts->connectionType == TROX_CONN_ENCRYPTED) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE,
             "troxBind() Encrypted connection type (%d) is currently not supported for a server\n",
             opts->connectionType);
    troxReleaseServer(s);
    return nullptr;
  }
  if (opts->connectionType == TROX_CONN_SHMEM) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE,
             "troxBind() Shared memory connection type (%d) is not reachable through the C interface: "
             "no call of it makes a shared-memory server.\n",
             opts->connectionType);
    troxReleaseServer(s);
    return nullptr;
  }
  if (opts->connectionType == TROX_CONN_RELIABLE_MCAST) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE,
             "troxBind() Reliable Multicast connection type (%d) is currently not supported for a server\n",
             opts->connectionType);
    troxReleaseServer(s);
    return nullptr;
  }
  // A refused type says so whatever else is missing.
  if (isNull(opts->serviceName, "troxBind", "opts->serviceName", error)) {
    troxReleaseServer(s);
    return nullptr;
  }
  s->serverFuncs = &lib.serverFuncs[0];
  s->acceptedChannelFuncs = &lib.channelFuncs[0];
  if (s->serverFuncs->bind(s, opts, error) < 0) {
    troxReleaseServer(s);
    return nullptr;
  }
  appendActive(&lib.activeServers, kServerLink, s);
  return s;
}

TroxChannel *troxAccept(TroxServer *srvr, TroxAcceptOptions *opts, TroxError *error) {
  Call call(srvr);
  if (call.ending("troxAccept", "srvr", error)) return nullptr;
  if (notInitialised("troxAccept", error, srvr)) return nullptr;
  if (isNull(srvr, "troxAccept", "srvr", error)) return nullptr;
  if (isNull(opts, "troxAccept", "opts", error)) return nullptr;
  TroxChannel *c = srvr->serverFuncs->accept(srvr, opts, error);
  if (c) appendActive(&lib.activeChannels, kChannelLink, c);
  return c;
}

int32_t troxInitChannel(TroxChannel *chnl, TroxInProgInfo *inProg, TroxError *error) {
  Call call(chnl);
  if (call.ending("troxInitChannel", "chnl", error)) return TROX_RET_FAILURE;
  if (int32_t rc = checkChannel("troxInitChannel", chnl, error)) return rc;
  return chnl->channelFuncs->initChannel(chnl, inProg, error);
}

int32_t troxReconnectClient(TroxChannel *chnl, TroxError *error) {
  Call call(chnl);
  if (int32_t rc = checkChannel("troxReconnectClient", chnl, error,
                                "Only Channels in TROX_CH_STATE_ACTIVE state can perform tunneling reconnections."))
    return rc;
  return chnl->channelFuncs->reconnect(chnl, error);
}

TroxBuffer *troxRead(TroxChannel *chnl, int32_t *readRet, TroxError *error) {
  Call call(chnl);
  if (notInitialised("troxRead", error, chnl)) {
    if (readRet) *readRet = TROX_RET_INIT_NOT_INITIALIZED;
    return nullptr;
  }
  if (isNull(chnl, "troxRead", "chnl", error)) {
    if (readRet) *readRet = TROX_RET_FAILURE;
    return nullptr;
  }
  if (isNull(readRet, "troxRead", "readRet", error)) return nullptr;
  // Another thread may mark the channel closed to end a blocking read.
  if (!channelActive(chnl)) {
    TROX_ERR(error, chnl, TROX_RET_FAILURE,
             "troxRead() Only Channels in TROX_CH_STATE_ACTIVE state can get read.\n");
    return nullptr;
  }
  return chnl->channelFuncs->read(chnl, readRet, error);
}

int32_t troxWrite(TroxChannel *chnl, TroxBuffer *buffer, int32_t priority, uint8_t flags,
                  int32_t *bytesWritten, int32_t *uncompressedBytesWritten, TroxError *error) {
  Call call(chnl);
  if (notInitialised("troxWrite", error, chnl)) return TROX_RET_INIT_NOT_INITIALIZED;
  if (isNull(chnl, "troxWrite", "chnl", error)) return TROX_RET_FAILURE;
  if (isNull(buffer, "troxWrite", "buffer", error)) return TROX_RET_FAILURE;
  if (!channelActive(chnl)) {
    TROX_ERR(error, chnl, TROX_RET_FAILURE,
             "troxWrite() Only Channels in TROX_CH_STATE_ACTIVE state can write.\n");
    return TROX_RET_FAILURE;
  }
  if (buffer->length == 0 && buffer->packOffset == 0) {
    TROX_ERR(error, chnl, TROX_RET_FAILURE, "troxWrite() attempting to write buffer of length %d\n",
             static_cast<int>(buffer->length));
    return TROX_RET_FAILURE;
  }
  // A plain buffer filled past what troxGetBuffer gave out would be read
  // (and framed) beyond its block, and another channel's buffer would be
  // queued on this one from that channel's pool: both are refused like a
  // buffer that is not ours, and stay with their caller.
  if (buffer->integrityMark != TROX_BUFFER_INTEGRITY || buffer->owner != chnl ||
      (buffer->packOffset == 0 && buffer->length > buffer->capacity)) {
    TROX_ERR(error, chnl, TROX_RET_NO_ROOM,
             "troxWrite() data portion of buffer is longer than buffer or TROX is not owner.\n");
    return TROX_RET_NO_ROOM;
  }
  if (buffer->length > 0) outputDump(chnl, buffer);
  return chnl->channelFuncs->write(chnl, buffer, priority, flags, bytesWritten, uncompressedBytesWritten,
                                   error);
}

TroxBuffer *troxGetBuffer(TroxChannel *chnl, uint32_t size, uint8_t packable, TroxError *error) {
  Call call(chnl);
  if (checkChannel("troxGetBuffer", chnl, error, "Only Channels in TROX_CH_STATE_ACTIVE state can get buffers."))
    return nullptr;
  if (size == 0) {
    TROX_ERR(error, chnl, TROX_RET_FAILURE, "troxGetBuffer() Cannot request buffer of size %d.\n", 0);
    return nullptr;
  }
  if (packable && size > UINT32_MAX - 2) {
    // The 2-byte length slot of a packable buffer would wrap the size.
    TROX_ERR(error, chnl, TROX_RET_FAILURE, "troxGetBuffer() Cannot request buffer of size %u.\n", size);
    return nullptr;
  }
  TroxBuffer *b = chnl->channelFuncs->getBuffer(chnl, packable ? size + 2 : size, packable, error);
  if (!b) return nullptr;
  b->owner = chnl;
  b->integrityMark = TROX_BUFFER_INTEGRITY;
  b->capacity = b->length;
  troxChannelLock(chnl);
  kyt_dlist_append(&chnl->activeBuffers, kBufferLink, b);
  troxChannelUnlock(chnl);
  return b;
}

int32_t troxReleaseBuffer(TroxBuffer *buffer, TroxError *error) {
  // Counted in the library before its check, as every call: the last
  // uninitialise frees the records only once the release has left.
  Call call(static_cast<int32_t *>(nullptr));
  if (notInitialised("troxReleaseBuffer", error, nullptr)) return TROX_RET_INIT_NOT_INITIALIZED;
  if (isNull(buffer, "troxReleaseBuffer", "buffer", error)) return TROX_RET_FAILURE;
  TroxChannel *owner = __atomic_load_n(&buffer->owner, __ATOMIC_ACQUIRE);
  auto refuse = [&] {
    TROX_ERR(error, owner, TROX_RET_FAILURE,
             "troxReleaseBuffer() TROX Buffer can not be released due to integrity issues.\n");
    return TROX_RET_FAILURE;
  };
  if (__atomic_load_n(&buffer->integrityMark, __ATOMIC_ACQUIRE) != TROX_BUFFER_INTEGRITY || !owner)
    return refuse();
  // Counted on the channel too: its close waits for the release before the
  // transport's pool goes. Once the close has begun, the buffer is the
  // close's to give back; of two releases of one buffer, one gives it back.
  Call inside(owner);
  if (inside.ending() || !claimBuffer(buffer)) return refuse();
  releaseClaimed(owner, buffer);
  return 0;
}

TroxBuffer *troxPackBuffer(TroxChannel *chnl, TroxBuffer *buffer, TroxError *error) {
  Call call(chnl);
  if (notInitialised("troxPackBuffer", error, chnl)) return nullptr;
  if (isNull(chnl, "troxPackBuffer", "chnl", error)) return nullptr;
  if (isNull(buffer, "troxPackBuffer", "buffer", error)) return nullptr;
  if (!channelActive(chnl)) {
    TROX_ERR(error, chnl, TROX_RET_FAILURE,
             "troxPackBuffer() Only Channels in TROX_CH_STATE_ACTIVE state can pack buffers.\n");
    return nullptr;
  }
  if (buffer->owner != chnl) {
    TROX_ERR(error, chnl, TROX_RET_FAILURE, "troxPackBuffer() Channel is not owner of buffer.\n");
    return nullptr;
  }
  if (buffer->packOffset == 0) {
    TROX_ERR(error, chnl, TROX_RET_FAILURE, "troxPackBuffer() Not a packable buffer.\n");
    return nullptr;
  }
  outputDump(chnl, buffer);
  return chnl->channelFuncs->packBuffer(chnl, buffer, error);
}

int32_t troxFlush(TroxChannel *chnl, TroxError *error) {
  Call call(chnl);
  if (int32_t rc = checkChannel("troxFlush", chnl, error, "Only Channels in TROX_CH_STATE_ACTIVE state can flush."))
    return rc;
  return chnl->channelFuncs->flush(chnl, error);
}

int32_t troxPing(TroxChannel *chnl, TroxError *error) {
  Call call(chnl);
  if (int32_t rc = checkChannel("troxPing", chnl, error, "Only Channels in TROX_CH_STATE_ACTIVE can use troxPing."))
    return rc;
  return chnl->channelFuncs->ping(chnl, error);
}

int32_t troxIoctl(TroxChannel *chnl, int32_t code, void *value, TroxError *error) {
  Call call(chnl);
  if (call.ending("troxIoctl", "chnl", error)) return TROX_RET_FAILURE;
  if (int32_t rc = checkRecord("troxIoctl", chnl, "chnl",
                               [chnl] {
                                 return chnl->state == TROX_CH_STATE_ACTIVE ||
                                        chnl->state == TROX_CH_STATE_INITIALIZING;
                               },
                               error,
                               "Only Channels in TROX_CH_STATE_ACTIVE or TROX_CH_STATE_INITIALIZING states can "
                               "change parameters."))
    return rc;
  return chnl->channelFuncs->ioctl(chnl, code, value, error);
}

int32_t troxServerIoctl(TroxServer *srvr, int32_t code, void *value, TroxError *error) {
  Call call(srvr);
  if (call.ending("troxServerIoctl", "srvr", error)) return TROX_RET_FAILURE;
  if (int32_t rc = checkServer("troxServerIoctl", srvr, error)) return rc;
  return srvr->serverFuncs->ioctl(srvr, code, value, error);
}

// Callers fill their own TroxChannelInfo: its layout is the published one on
// every target (152 bytes, the last counter at 144).
static_assert(sizeof(TroxChannelInfo) == 152, "TroxChannelInfo keeps its published size");
static_assert(offsetof(TroxChannelInfo, retransPktsRcvd) == 144,
              "TroxChannelInfo keeps its published layout");

int32_t troxGetChannelInfo(TroxChannel *chnl, TroxChannelInfo *info, TroxError *error) {
  Call call(chnl);
  if (notInitialised("troxGetChannelInfo", error, chnl)) return TROX_RET_INIT_NOT_INITIALIZED;
  if (isNull(chnl, "troxGetChannelInfo", "chnl", error)) return TROX_RET_FAILURE;
  if (isNull(info, "troxGetChannelInfo", "info", error)) return TROX_RET_FAILURE;
  if (!channelActive(chnl)) {
    TROX_ERR(error, chnl, TROX_RET_FAILURE,
             "troxGetChannelInfo() Only active channels can get channel information.\n");
    return TROX_RET_FAILURE;
  }
  return chnl->channelFuncs->channelInfo(chnl, info, error);
}

int32_t troxGetServerInfo(TroxServer *srvr, TroxServerInfo *info, TroxError *error) {
  Call call(srvr);
  if (call.ending("troxGetServerInfo", "srvr", error)) return TROX_RET_FAILURE;
  if (notInitialised("troxGetServerInfo", error, srvr)) return TROX_RET_INIT_NOT_INITIALIZED;
  if (isNull(srvr, "troxGetServerInfo", "srvr", error)) return TROX_RET_FAILURE;
  if (isNull(info, "troxGetServerInfo", "info", error)) return TROX_RET_FAILURE;
  if (srvr->state != 2) {
    TROX_ERR(error, srvr, TROX_RET_FAILURE,
             "troxGetServerInfo() Only active servers can get server information.\n");
    return TROX_RET_FAILURE;
  }
  return srvr->serverFuncs->serverInfo(srvr, info, error);
}

int32_t troxBufferUsage(TroxChannel *chnl, TroxError *error) {
  Call call(chnl);
  if (int32_t rc = checkChannel("troxBufferUsage", chnl, error,
                                "Only active channels can get buffer usage information."))
    return rc;
  return chnl->channelFuncs->bufferUsage(chnl, error);
}

int32_t troxServerBufferUsage(TroxServer *srvr, TroxError *error) {
  Call call(srvr);
  if (int32_t rc = checkServer("troxServerBufferUsage", srvr, error,
                               "Only active servers can get buffer usage information."))
    return rc;
  return srvr->serverFuncs->bufferUsage(srvr, error);
}

int32_t troxCloseChannel(TroxChannel *chnl, TroxError *error) {
  // Counted in the library (not on the channel, whose calls it waits for):
  // the last uninitialise frees the records only once the close has left,
  // and a close that comes after it finds the library ended.
  Call call(static_cast<int32_t *>(nullptr));
  if (int32_t rc = checkChannel("troxCloseChannel", chnl, error)) return rc;
  if (__atomic_load_n(&chnl->state, __ATOMIC_ACQUIRE) == TROX_CH_STATE_INACTIVE) return 0;
  // From inside a call on the channel (its dump hook): refused, nothing
  // changed; the channel is closed once that call has returned.
  if (Call::ownInside(&chnl->callsInside)) {
    TROX_ERR(error, chnl, TROX_RET_FAILURE, "troxCloseChannel() Cannot close a channel from inside a call on it.\n");
    return TROX_RET_FAILURE;
  }
  // Later calls are refused; the calls inside (a read waiting for its peer,
  // a write waiting for room) are woken and have left before anything they
  // use goes. A second close meanwhile has nothing left to do.
  // Only calls inside are woken: a channel whose socket went over to
  // another session (a tunnel's replacement) leaves that socket alone.
  if (__atomic_exchange_n(&chnl->closing, 1, __ATOMIC_SEQ_CST)) return 0;
  if (__atomic_load_n(&chnl->callsInside, __ATOMIC_SEQ_CST) > 0) {
    troxWakeChannel(chnl);
    awaitCalls(&chnl->callsInside);
  }
  for (;;) {
    troxChannelLock(chnl);
    void *b = kyt_dlist_remove_last(&chnl->activeBuffers, kBufferLink);
    troxChannelUnlock(chnl);
    if (!b) break;
    auto *buffer = static_cast<TroxBuffer *>(b);
    if (claimBuffer(buffer)) releaseClaimed(chnl, buffer);
  }
  int32_t rc = 0;
  // Off the active list before the transport closes its socket: the last
  // uninitialise wakes the sockets it finds there, and a closed descriptor
  // may already belong to something else.
  unlinkActive(chnl);
  if (chnl->channelFuncs && chnl->channelFuncs->close) rc = chnl->channelFuncs->close(chnl, error);
  troxReleaseChannel(chnl);
  return rc;
}

int32_t troxCloseServer(TroxServer *srvr, TroxError *error) {
  Call call(static_cast<int32_t *>(nullptr));  // as a channel's close
  if (int32_t rc = checkServer("troxCloseServer", srvr, error)) return rc;
  if (Call::ownInside(&srvr->callsInside)) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE, "troxCloseServer() Cannot close a server from inside a call on it.\n");
    return TROX_RET_FAILURE;
  }
  // As a channel's close: a blocking accept is woken and has left first.
  if (__atomic_exchange_n(&srvr->closing, 1, __ATOMIC_SEQ_CST)) return 0;
  if (__atomic_load_n(&srvr->callsInside, __ATOMIC_SEQ_CST) > 0) {
    troxWakeServer(srvr);
    awaitCalls(&srvr->callsInside);
  }
  srvr->state = 0;
  troxReleaseServer(srvr);
  return 0;
}

int32_t troxSetDebugFunctions(TroxLanxDumpFunc lanxInputDump, TroxLanxDumpFunc lanxOutputDump,
                              TroxDumpFunc troxInputDump, TroxDumpFunc troxOutputDump, TroxError *error) {
  globalLock();
  if ((troxInputDump && lib.inputDump) || (troxOutputDump && lib.outputDump)) {
    globalUnlock();
    TROX_ERR(error, nullptr, TROX_RET_FAILURE, "troxSetDebugFunctions() Cannot change Trox dump functions.\n");
    return TROX_RET_FAILURE;
  }
  lib.inputDump = troxInputDump;
  lib.outputDump = troxOutputDump;
  int32_t rc = 0;
  if (troxSocketSetDebugFunctions(lanxInputDump, lanxOutputDump, troxInputDump, troxOutputDump, error) < 0)
    rc = TROX_RET_FAILURE;
  if (troxFENLSetDebugFunctions(lanxInputDump, lanxOutputDump, troxInputDump, troxOutputDump, error) < 0) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE,
             "troxSetDebugFunctions() Cannot set Trox reliable multicast dump functions.\n");
    rc = TROX_RET_FAILURE;
  }
  if (troxShmemSetDebugFunctions(lanxInputDump, lanxOutputDump, troxInputDump, troxOutputDump, error) < 0) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE,
             "troxSetDebugFunctions() Cannot set Trox shared memory dump functions.\n");
    rc = TROX_RET_FAILURE;
  }
  globalUnlock();
  return rc;
}

void troxQueryTransportLibraryVersion(TroxLibraryVersionInfo *info) {
  if (!info) return;
  info->productVersion = kPackage;
  info->internalVersion = kVersion;
  info->productDate = kDate;
}

int32_t troxHostByName(TroxNameBuffer *name, uint32_t *address) {
  if (!address) return -1;
  const char *text = name ? name->data : nullptr;
  uint32_t addr = 0;
  if (lanxHostByName(text, &addr) < 0) return -1;
  *address = ntohl(addr);
  return 0;
}

int32_t troxGetUserName(TroxNameBuffer *name) {
  if (!name || !name->data) return -1;
  char login[1024];
  login[0] = '\0';
  if (loginName(login, sizeof login) != 0) return -1;
  login[sizeof login - 1] = '\0';
  if (name->length == 0) return 0;  // no room even for the terminating NUL
  uint32_t room = name->length - 1;
  uint32_t i = 0;
  while (i < room && login[i] && !isspace(static_cast<unsigned char>(login[i]))) {
    name->data[i] = login[i];
    ++i;
  }
  name->data[i] = '\0';
  bool full = i == room && login[i] && !isspace(static_cast<unsigned char>(login[i]));
  name->length = full ? 0 : i;
  return 0;
}

}  // extern "C"
