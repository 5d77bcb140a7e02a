// The Fenl context: options with their defaults, opening and shutting down
// the objects it owns, its control call and its message calls.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <iterator>
#include <unordered_map>

#include "DLA/fenlDLA.h"
#include "DLA/fenlDLA_Wire.h"
#include "Engine/fenlE_User.h"
#include "Wrapper/Userlevel/C/fenlCW_Context.h"
#include "Wrapper/Userlevel/C/fenlCW_Timer.h"
#include "transport_utils/kytFileLock.h"

namespace {

// Contexts between fenl_newContext and fenl_shutdown, and those of them that
// use the process-wide log: the last to go frees it.
pthread_mutex_t g_ctxMutex = PTHREAD_MUTEX_INITIALIZER;
// Signalled (with g_ctxMutex) when a parent's shutdown is done with a clone
// and when a clone's close is done with its parent's engine.
pthread_cond_t g_cloneDetached = PTHREAD_COND_INITIALIZER;
uint32_t g_contexts = 0;
uint32_t g_logUsers = 0;

void setErr(fenl_Error *err, const char *text, uint32_t code) {
  if (!err) return;
  snprintf(err->text, sizeof err->text, "%s", text);
  err->code = code;
  err->sysError = 0;
}

void clearErr(fenl_Error *err) {
  if (err) {
    err->code = 0;
    err->sysError = 0;
    err->text[0] = '\0';
  }
}

const fenlCW_EngineOps *engineOps() {
  static const fenlCW_EngineOps ops = [] {
    fenlCW_EngineOps o = *fenlCW_NativePkt_engineOps();
    fenlCW_Timer_setOps(&o);
    return o;
  }();
  return &ops;
}

// The engine's send operation: the main manager for the group's address,
// else the point-to-point one.
void sendOp(void *arg, void *native, const fenlE_Addr *dest) {
  auto *ctx = static_cast<FenlContext *>(arg);
  pthread_rwlock_rdlock(&ctx->netLock);
  fenlCW_NetMgr *m = dest->address == ctx->cfg.sendAddress ? ctx->netMgr : ctx->ppNetMgr;
  if (!m) m = ctx->netMgr;
  if (m)
    NetMgr_sendPkt(m, static_cast<fenlCW_NativePkt *>(native), dest);
  else
    fenlCW_NativePkt_release(static_cast<fenlCW_NativePkt *>(native));
  pthread_rwlock_unlock(&ctx->netLock);
}

// The arbitration engine's send operation: the packet in wire form once,
// then on the first network to (sendAddress, sendPort) and on the second to
// (secondAddress, sendPort); a second network without an address is not
// sent to.
void dlaSendOp(void *arg, void *native) {
  auto *ctx = static_cast<FenlContext *>(arg);
  auto *pkt = static_cast<fenlCW_NativePkt *>(native);
  fenlDLA_toWire(pkt);
  const uint32_t start = ctx->openTime;
  memcpy(fenlCW_NativePkt_wire(pkt) + 4, &start, 4);
  pthread_rwlock_rdlock(&ctx->netLock);
  fenlCW_NetMgr_sendDLAPacket(ctx->netMgr, pkt, ctx->cfg.sendAddress, ctx->cfg.sendPort);
  if (ctx->cfg2.secondAddress != 0)
    fenlCW_NetMgr_sendDLAPacket(ctx->secondNetMgr, pkt, ctx->cfg2.secondAddress, ctx->cfg.sendPort);
  pthread_rwlock_unlock(&ctx->netLock);
  fenlCW_NativePkt_release(pkt);
}

// The arbitration tick. Ticks that the timer runs late to catch up after a
// stall are skipped: back to back they would count periods of silence in
// which the receive threads could not run, and resynchronise sources that
// never stopped.
void dlaTick(void *arg) {
  auto *ctx = static_cast<FenlContext *>(arg);
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t now = uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
  if (ctx->dlaLastTickUs != 0 && now - ctx->dlaLastTickUs < uint64_t(ctx->dlaTickMs) * 500u) return;
  ctx->dlaLastTickUs = now;
  fenl_DLA_tick(ctx->dlaEngine);
}

// Appends "first" when no step failed yet, else "later", with the text.
void shutdownStep(fenl_Error *err, bool &failed, const char *first, const char *later,
                  const fenl_Error &step) {
  char buf[1100];
  snprintf(buf, sizeof buf, failed ? later : first, step.text);
  if (err) {
    if (!failed) err->text[0] = '\0';
    const size_t have = strlen(err->text);
    if (have + strlen(buf) < sizeof err->text - 1) memcpy(err->text + have, buf, strlen(buf) + 1);
  }
  failed = true;
}

// Releases a packet that a refused send was given. Its pool may be gone (a
// clone's parent was shut down): the packet is then freed on its own.
void releaseRefused(fenlCW_NativePkt *pkt, bool poolMayBeGone) {
  if (poolMayBeGone) pkt->pool = nullptr;
  fenlCW_NativePkt_release(pkt);
}

}  // namespace

// The first look keeps new callers off the lock while the parent's shutdown
// waits for it.
int fenlCW_enterShared(FenlContext *ctx) {
  if (!ctx->isClone) return 1;
  if (__atomic_load_n(&ctx->orphan, __ATOMIC_ACQUIRE)) return 0;
  pthread_rwlock_rdlock(&ctx->netLock);
  if (!__atomic_load_n(&ctx->orphan, __ATOMIC_ACQUIRE)) return 1;
  pthread_rwlock_unlock(&ctx->netLock);
  return 0;
}

void fenlCW_leaveShared(FenlContext *ctx) {
  if (ctx->isClone) pthread_rwlock_unlock(&ctx->netLock);
}

namespace {
uint32_t g_testFailures = 0;
}  // namespace

void fenlCW_setTestFailures(uint32_t bits) {
  __atomic_store_n(&g_testFailures, bits, __ATOMIC_RELAXED);
}

int fenlCW_takeTestFailure(uint32_t bit) {
  return (__atomic_fetch_and(&g_testFailures, ~bit, __ATOMIC_RELAXED) & bit) ? 1 : 0;
}

namespace {

// The last start handed out under each key in this process.
pthread_mutex_t g_startMutex = PTHREAD_MUTEX_INITIALIZER;
std::unordered_map<uint32_t, uint32_t> *g_starts = nullptr;
uint32_t g_startWaits = 0;
// The folder of the host-wide start records; empty: the default.
char g_startDir[256] = "";

// Keeps the threads of this process to one record at a time: the record's
// lock among processes is the process's own, shared by its threads, and
// ends when any descriptor of the file in the process is closed.
pthread_mutex_t g_recordMutex = PTHREAD_MUTEX_INITIALIZER;
// The least time a take tries for the record's lock, whatever is left of its
// wait: two processes taking at once each get their turn.
constexpr uint32_t kRecordLockMinMs = 200;

// A child forked while another thread is inside a take: the start mutex is
// held only briefly, so a fork waits for it and both sides let it go. The
// record mutex may be held across a wait for another process's lock; it
// guards nothing in memory, and the record's lock (a process's own) is not
// the child's, so the child takes it afresh rather than waiting for a
// thread it does not have.
void startsBeforeFork() { pthread_mutex_lock(&g_startMutex); }
void startsAfterForkParent() { pthread_mutex_unlock(&g_startMutex); }
void startsAfterForkChild() {
  pthread_mutex_unlock(&g_startMutex);
  g_recordMutex = PTHREAD_MUTEX_INITIALIZER;
}

void startsForkSafe() {
  static const bool registered =
      pthread_atfork(startsBeforeFork, startsAfterForkParent, startsAfterForkChild) == 0;
  (void)registered;
}

// The record of the last start handed out under one key on this host, by
// any process of this user: a file of four bytes (the start in host order)
// in a folder of the user's own, held under an exclusive lock while it is
// read and written (never across a wait). Not usable (a folder or file of
// another user, one others may write, a lock another process keeps past
// lockWaitMs, a length other than four bytes but for a file this take has
// just made): the caller then cannot know what another process handed out.
class StartRecord {
 public:
  StartRecord(uint32_t key, uint32_t lockWaitMs) {
    startsForkSafe();
    pthread_mutex_lock(&g_recordMutex);
    char dir[256];
    folder(dir, sizeof dir);
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) return;
    const int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return;
    struct stat st;
    const bool privateDir = fstat(dfd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
                            (st.st_mode & 022) == 0;
    bool created = false;
    if (privateDir) {
      char name[32];
      snprintf(name, sizeof name, "%u-%u", unsigned(key >> 16), unsigned(key & 0xFFFF));
      const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
      // Made here, or there before: only a file made by this take may be
      // empty for want of a start (an empty one found is a write that failed).
      for (int tries = 0; fd_ < 0 && tries < 3; ++tries) {
        fd_ = openat(dfd, name, flags | O_CREAT | O_EXCL, 0600);
        if (fd_ >= 0) {
          created = true;
          break;
        }
        if (errno != EEXIST) break;
        fd_ = openat(dfd, name, flags);
        if (fd_ < 0 && errno != ENOENT) break;
      }
    }
    close(dfd);
    if (fd_ < 0) return;
    if (!kyt_fileLockTake(fd_, lockWaitMs < kRecordLockMinMs ? kRecordLockMinMs : lockWaitMs) ||
        fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 022) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    uint32_t v = 0;
    if (st.st_size == 0 && created) {
      usable_ = true;
    } else if (st.st_size == off_t(sizeof v) && pread(fd_, &v, sizeof v, 0) == ssize_t(sizeof v)) {
      usable_ = have_ = true;
      last_ = v;
    }
    // Any other length is damage: the record is written whole again, but
    // what it held is unknown.
  }
  ~StartRecord() {
    if (fd_ >= 0) close(fd_);  // releases the lock
    pthread_mutex_unlock(&g_recordMutex);
  }
  StartRecord(const StartRecord &) = delete;
  StartRecord &operator=(const StartRecord &) = delete;

  bool usable() const { return usable_; }
  bool have() const { return have_; }
  uint32_t last() const { return last_; }
  // Whole, or left at a length that reads as damage: a write that failed or
  // did not read back leaves one byte (or nothing, if even that cannot be
  // written: an empty file found is damage too).
  void write(uint32_t start) {
    if (fd_ < 0) return;
    uint32_t back = 0;
    if (pwrite(fd_, &start, sizeof start, 0) == ssize_t(sizeof start) &&
        ftruncate(fd_, off_t(sizeof start)) == 0 &&
        pread(fd_, &back, sizeof back, 0) == ssize_t(sizeof back) && back == start)
      return;
    if (ftruncate(fd_, 1) != 0 && ftruncate(fd_, 0) != 0) {
    }
  }

 private:
  static void folder(char *out, size_t size) {
    pthread_mutex_lock(&g_startMutex);
    if (g_startDir[0]) {
      snprintf(out, size, "%s", g_startDir);
    } else {
      // Not under /tmp, which a service may be given a private one of at
      // every start.
      struct stat st;
      const char *base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
      snprintf(out, size, "%s/fenl-starts-%u", base, unsigned(geteuid()));
    }
    pthread_mutex_unlock(&g_startMutex);
  }

  int fd_ = -1;
  bool usable_ = false;
  bool have_ = false;
  uint32_t last_ = 0;
};

}  // namespace

uint32_t fenlCW_startWaits(void) { return __atomic_load_n(&g_startWaits, __ATOMIC_RELAXED); }

void fenlCW_setStartRecordDir(const char *dir) {
  pthread_mutex_lock(&g_startMutex);
  snprintf(g_startDir, sizeof g_startDir, "%s", dir ? dir : "");
  pthread_mutex_unlock(&g_startMutex);
}

namespace {

// One look at the record and this process's starts: true with the start
// when it is handed out now, false when the clock is to be waited for (the
// record is let go before the wait).
bool takeOnce(uint32_t key, uint64_t until, bool &unsure, uint32_t &unsureFloor, uint32_t &start) {
  const uint32_t now = fenlCW_timeSeconds();
  const uint64_t mono = fenlCW_monotonicMs();
  StartRecord record(key, mono < until ? uint32_t(until - mono) : 0);
  if (!unsure && !record.usable()) {
    unsure = true;
    unsureFloor = now;
  }
  pthread_mutex_lock(&g_startMutex);
  if (!g_starts) g_starts = new std::unordered_map<uint32_t, uint32_t>();
  start = now;
  auto it = g_starts->find(key);
  if (it != g_starts->end() && int32_t(it->second - start) >= 0) start = it->second + 1;
  if (record.have() && int32_t(record.last() - start) >= 0) start = record.last() + 1;
  if (unsure && int32_t(unsureFloor - start) >= 0) start = unsureFloor + 1;
  const int32_t lead = int32_t(start - now);
  // Past the lead the clock catches up within a second: wait for it. A
  // start further ahead means a clock that stood still or was set back:
  // waiting would not help, and the start still orders after the last.
  // (A start ahead of a moving clock would be read as a later run than
  // that of another process opened on the port in the second after.)
  if (lead <= FENLCW_START_LEAD || lead > FENLCW_START_LEAD + 1 || fenlCW_monotonicMs() >= until) {
    // Keys whose last start is behind the clock constrain nothing.
    if (g_starts->size() >= 256)
      for (auto k = g_starts->begin(); k != g_starts->end();)
        k = int32_t(k->second - now) < 0 ? g_starts->erase(k) : std::next(k);
    (*g_starts)[key] = start;
    pthread_mutex_unlock(&g_startMutex);
    record.write(start);
    return true;
  }
  pthread_mutex_unlock(&g_startMutex);
  return false;
}

}  // namespace

uint32_t fenlCW_takeStartTime(uint32_t key, uint32_t waitMs) {
  const uint64_t until = fenlCW_monotonicMs() + waitMs;
  // Without the host's record another process may have handed out the
  // clock's second already: the start is then the second after the first
  // look, waited for like any other.
  uint32_t unsureFloor = 0;
  bool unsure = false;
  for (bool waited = false;; waited = true) {
    uint32_t start = 0;
    if (takeOnce(key, until, unsure, unsureFloor, start)) return start;
    if (!waited) __atomic_fetch_add(&g_startWaits, 1u, __ATOMIC_RELAXED);
    fenlCW_sleepMs(10);
  }
}

uint32_t fenl_openContexts(void) {
  pthread_mutex_lock(&g_ctxMutex);
  const uint32_t n = g_contexts;
  pthread_mutex_unlock(&g_ctxMutex);
  return n;
}

int fenl_setDefaults(FenlContext *ctx) {
  fenl_Config_setDefaults(&ctx->cfg, &ctx->cfg2);
  ctx->ctlStartPauseMs = 1000;
  ctx->ctlRecordLimitMs = 5000;
  ctx->handOverMax = 200000;
  ctx->handOverResume = 160000;
  ctx->handOverDrainMs = 2000;
  ctx->startWaitMs = 2000;
  ctx->dlaTickMs = 100;
  return 20;
}

FenlContext *fenl_newContext(void) {
  auto *ctx = static_cast<FenlContext *>(fenlCW_alloc(nullptr, sizeof(FenlContext)));
  if (!ctx) return nullptr;
  memset(ctx, 0, sizeof *ctx);
  if (pthread_rwlock_init(&ctx->netLock, nullptr) != 0) {
    fenlCW_free(ctx);
    return nullptr;
  }
  ctx->mode = 1;
  fenlCW_setLogHook(quilletLoggerFunc);
  fenlCW_PktRefLock_init();
  fenl_setDefaults(ctx);
  pthread_mutex_lock(&g_ctxMutex);
  g_contexts++;
  pthread_mutex_unlock(&g_ctxMutex);
  return ctx;
}

namespace {

// Mode 2, after the log, the error record and the pool: the arbitration
// engine, the managers of both networks with their receive threads, the
// control port, the tick timer and the context's arbitration user. Every
// step builds only what is still missing.
int openArbitration(FenlContext *ctx, fenlCW_Hook netHook, void *hookArg, fenl_Error *err) {
  if (!ctx->dlaEngine) {
    if (!fenlCW_takeTestFailure(FENLCW_FAIL_ENGINE))
      ctx->dlaEngine = fenl_DLA_construct(ctx->pool, &ctx->cfg, &ctx->cfg2, engineOps());
    if (!ctx->dlaEngine) {
      setErr(err, "Unable to create fenl dlaEngine", FENL_ERR_INVALID);
      FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_ERROR, "fenl_open",
                   "Unable to create fenl DLA engine\n");
      return -1;
    }
    fenl_DLA_setSendOp(ctx->dlaEngine, dlaSendOp, ctx);
  }
  if (!ctx->netMgr) {
    // mcastSendInterface names the second network's interface: the first
    // network's copies go out of its own (the joins' interface), or they
    // would travel on the second network where nobody joined their group.
    const uint32_t sendIf = ctx->cfg2.mcastSendInterface;
    if (ctx->cfg.mcastInterface != 0) ctx->cfg2.mcastSendInterface = ctx->cfg.mcastInterface;
    ctx->netMgr = fenlCW_NetMgr_create(ctx, netHook, hookArg, nullptr, nullptr);
    ctx->cfg2.mcastSendInterface = sendIf;
    if (!ctx->netMgr) {
      if (err) {
        ErrorInfo_copyOut(&ctx->ei, err);
        if (err->code == 0) setErr(err, "Unable to create fenl the netMgr", FENL_ERR_INVALID);
      }
      FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_ERROR, "fenl_open",
                   "Unable to create fenl the netMgr for DLA \n");
      return -1;
    }
  }
  if (!ctx->secondNetMgr) {
    FenlConfig &c = ctx->cfg;
    const uint32_t iface = c.mcastInterface, send = c.sendAddress, recv0 = c.recvAddresses[0];
    c.mcastInterface = ctx->cfg2.mcastSendInterface;
    c.sendAddress = ctx->cfg2.secondAddress;
    c.recvAddresses[0] = ctx->cfg2.secondAddress;
    ctx->secondNetMgr = fenlCW_NetMgr_create(ctx, netHook, hookArg, nullptr, nullptr);
    c.mcastInterface = iface;
    c.sendAddress = send;
    c.recvAddresses[0] = recv0;
    if (!ctx->secondNetMgr) {
      if (err) {
        ErrorInfo_copyOut(&ctx->ei, err);
        if (err->code == 0)
          setErr(err, "Unable to create fenl the netMgr for the second network", FENL_ERR_INVALID);
      }
      FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_ERROR, "fenl_open",
                   "Unable to create fenl the netMgr for DLA \n");
      return -1;
    }
  }
  if (!ctx->netMgr->started && !fenlCW_NetMgr_construct(ctx->netMgr)) {
    FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_ERROR, "fenl_open",
                 "Unable to start NetMgr thread for MCRecvPort\n");
    setErr(err, "Unable to start NetMgr thread for MCRecvPort\n", FENL_ERR_INVALID);
    return -1;
  }
  if (!ctx->secondNetMgr->started && !fenlCW_NetMgr_construct(ctx->secondNetMgr)) {
    FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_ERROR, "fenl_open",
                 "Unable to start NetMgr thread for PPPort\n");
    setErr(err, "Unable to start NetMgr thread for PPPort\n", FENL_ERR_INVALID);
    return -1;
  }
  if (!ctx->dlaTimer) {
    ctx->dlaLastTickUs = 0;
    ctx->dlaTimer = fenlCW_Timer_create(dlaTick, ctx);
    if (!ctx->dlaTimer || fenlCW_Timer_startPeriodic(ctx->dlaTimer, ctx->dlaTickMs) != 1) {
      if (ctx->dlaTimer) fenlCW_Timer_destroy(ctx->dlaTimer);
      ctx->dlaTimer = nullptr;
      setErr(err, "Unable to start the arbitration timer", FENL_ERR_FAILURE);
      return -1;
    }
  }
  if (!ctx->dlaUser) {
    ctx->dlaUser = fenl_DLA_constructUser(ctx->dlaEngine, nullptr);
    if (!ctx->dlaUser) {
      setErr(err, "Maximum number of users reached!", FENL_ERR_FAILURE);
      return -1;
    }
  }
  if (ctx->cfg2.ctlPort != 0 && !ctx->userCtrl) {
    ctx->userCtrl = fenlCW_UserCtrlThr_construct(ctx);
    if (!ctx->userCtrl) {
      if (err) ErrorInfo_copyOut(&ctx->ei, err);
      return -1;
    }
  }
  return 0;
}

}  // namespace

int fenl_open(FenlContext *ctx, fenlCW_Hook netHook, fenlCW_Hook userHook, void *hookArg,
              fenl_Error *err) {
  clearErr(err);
  if (!ctx || (ctx->mode != 1 && ctx->mode != 2)) {
    setErr(err, "Only the protocol engine and arbitration modes are supported", FENL_ERR_INVALID);
    return -1;
  }
  // The start time goes into every packet the engine sends: an open that
  // finishes what a failed one left keeps the running engine's. Peers know
  // a sender by its point-to-point port (the arbitration engine by the port
  // it sends to); a context opened on the same one within the same second as
  // an earlier one gets a later start, or they would take its packets for
  // the earlier run's and drop them as old.
  if (!ctx->engine && !ctx->dlaEngine) {
    const uint16_t port = ctx->mode == 2 ? ctx->cfg.sendPort : ctx->cfg.ppPort;
    ctx->openTime = fenlCW_takeStartTime((uint32_t(ctx->mode) << 16) | port, ctx->startWaitMs);
  }
  ctx->netHook = netHook;
  ctx->userHook = userHook;
  ctx->hookArg = hookArg;
  // 1. The process-wide log.
  if (!ctx->holdsLog) {
    pthread_mutex_lock(&g_ctxMutex);
    if (!fenl_Log_global()) {
      fenl_Log_construct(ctx, ctx->cfg.name, ctx->cfg2.logLevel == -1 ? nullptr : ctx->cfg2.logFile,
                         1, ctx->cfg2.logLevel, ctx->cfg.logMaxSize,
                         uint8_t(ctx->cfg.logMaxBackups));
    }
    const bool have = fenl_Log_global() != nullptr;
    if (have) {
      ctx->holdsLog = 1;
      g_logUsers++;
    }
    pthread_mutex_unlock(&g_ctxMutex);
    if (!have && ctx->cfg2.logLevel != 0) {
      if (err) {
        snprintf(err->text, sizeof err->text, "ERROR: Failed to open log file \"%s\"",
                 ctx->cfg2.logFile);
        err->code = FENL_ERR_FAILURE;
      }
      return -1;
    }
  }
  // 2. The context's error record.
  if (!ctx->eiReady) {
    if (!ErrorInfo_init(&ctx->ei)) {
      setErr(err, "ERROR: in fenl_open init ErrorInfo", FENL_ERR_FAILURE);
      FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_ERROR, "fenl_open",
                   "Error in fenl_open init ErrorInfo\n");
      return -1;
    }
    ctx->eiReady = 1;
  }
  // 3. The packet pool.
  if (!ctx->pool) {
    ctx->pool = fenlCW_NativePacketPool_create(ctx, &ctx->ei, ctx->cfg.pktLimitHigh,
                                               ctx->cfg.pktLimitLow, ctx->cfg.maxPktSize);
    if (!ctx->pool) {
      ErrorInfo_copyOut(&ctx->ei, err ? err : nullptr);
      if (err) err->code = FENL_ERR_FAILURE;
      return -1;
    }
  }
  if (ctx->mode == 2) return openArbitration(ctx, netHook, hookArg, err);
  // 4. Destinations and the engine.
  ctx->ppDest.address = 0;
  ctx->ppDest.port = 0;
  ctx->ppDest.replyPort = ctx->cfg.ppPort;
  ctx->bcDest.address = FENL_ADDR_GROUP;
  ctx->bcDest.port = ctx->cfg.sendPort;
  ctx->bcDest.replyPort = ctx->cfg.ppPort;
  if (!ctx->engine) {
    if (!fenlCW_takeTestFailure(FENLCW_FAIL_ENGINE))
      ctx->engine = fenl_Engine_construct(ctx->pool, &ctx->cfg, &ctx->cfg2, engineOps());
    if (!ctx->engine) {
      FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_ERROR, "fenl_open", "Unable to create fenl Engine\n");
      setErr(err, "Unable to create fenl Engine", FENL_ERR_INVALID);
      return -1;
    }
  }
  // 5. The main network manager (one socket for both roles when the ports
  // are equal: then without SO_REUSEADDR).
  const bool onePort = ctx->cfg.ppPort == ctx->cfg.recvPort;
  if (!ctx->netMgr) {
    const uint32_t reuse = ctx->cfg.reuseAddr;
    if (onePort) ctx->cfg.reuseAddr = 0;
    ctx->netMgr = fenlCW_NetMgr_create(ctx, netHook, hookArg, nullptr, nullptr);
    ctx->cfg.reuseAddr = reuse;
    if (!ctx->netMgr) {
      if (err) {
        ErrorInfo_copyOut(&ctx->ei, err);
        if (err->code == 0) setErr(err, "Unable to create fenl the netMgr", FENL_ERR_INVALID);
      }
      FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_ERROR, "fenl_open",
                   "Unable to create fenl the netMgr \n");
      return -1;
    }
  }
  // 6. The point-to-point manager.
  if (onePort) {
    ctx->ppNetMgr = ctx->netMgr;
  } else if (!ctx->ppNetMgr) {
    FenlConfig &c = ctx->cfg;
    const uint16_t sendBind = c.sendBindPort, recv = c.recvPort;
    const uint32_t flags = c.netFlags, reuse = c.reuseAddr;
    c.sendBindPort = 0;
    c.netFlags = 0;
    c.reuseAddr = 0;
    c.recvPort = c.ppPort;
    ctx->ppNetMgr = fenlCW_NetMgr_create(ctx, netHook, hookArg, nullptr, nullptr);
    c.sendBindPort = sendBind;
    c.netFlags = flags;
    c.reuseAddr = reuse;
    c.recvPort = recv;
    if (!ctx->ppNetMgr) {
      FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_ERROR, "fenl_open",
                   "Unable to create NetMgr for PPPort\n");
      setErr(err, "Unable to create NetMgr for PPPort\n", FENL_ERR_INVALID);
      return -1;
    }
  }
  // 7. The user-to-engine hand-over with its engine user; the send path.
  // Before the receive threads: what arrives from the first datagram on
  // (joins, statuses) has a user to go to rather than being dropped.
  if (!ctx->userToEngine) {
    ctx->userToEngine = fenlCW_UserToEngineThr_create(ctx, userHook, hookArg);
    if (!ctx->userToEngine) {
      if (err) {
        ErrorInfo_copyOut(&ctx->ei, err);
        err->code = FENL_ERR_FAILURE;
      }
      return -1;
    }
  }
  fenlCW_UserToEngineThr_createUser(ctx->userToEngine);
  fenl_Engine_setSendCallback(ctx->engine, sendOp, ctx);
  // 8. The receive threads.
  if (!ctx->netMgr->started && !fenlCW_NetMgr_construct(ctx->netMgr)) {
    FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_ERROR, "fenl_open",
                 "Unable to start NetMgr thread for MCRecvPort\n");
    setErr(err, "Unable to start NetMgr thread for MCRecvPort\n", FENL_ERR_INVALID);
    return -1;
  }
  if (ctx->ppNetMgr != ctx->netMgr && !ctx->ppNetMgr->started &&
      !fenlCW_NetMgr_construct(ctx->ppNetMgr)) {
    FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_ERROR, "fenl_open",
                 "Unable to start NetMgr thread for PPPort\n");
    setErr(err, "Unable to start NetMgr thread for PPPort\n", FENL_ERR_INVALID);
    return -1;
  }
  // 9. The control port, last: everything it serves exists by now.
  if (ctx->cfg2.ctlPort != 0 && !ctx->userCtrl) {
    ctx->userCtrl = fenlCW_UserCtrlThr_construct(ctx);
    if (!ctx->userCtrl) {
      if (err) ErrorInfo_copyOut(&ctx->ei, err);
      return -1;
    }
  }
  return 0;
}

namespace {

// A clone of ctx (the owner of the shared objects) asked for on from (ctx
// or one of its clones), which keeps them from going meanwhile. The clone
// joins ctx's list once it is whole, unless ctx's shutdown has begun.
FenlContext *newClone(FenlContext *ctx, FenlContext *from, fenl_Error *err) {
  auto *c = static_cast<FenlContext *>(fenlCW_alloc(ctx, sizeof(FenlContext)));
  if (!c) {
    setErr(err, "ERROR: in fenl_open init ErrorInfo", FENL_ERR_FAILURE);
    return nullptr;
  }
  memset(c, 0, sizeof *c);
  if (pthread_rwlock_init(&c->netLock, nullptr) != 0) {
    fenlCW_free(c);
    setErr(err, "ERROR: in fenl_open init ErrorInfo", FENL_ERR_FAILURE);
    return nullptr;
  }
  if (!ErrorInfo_init(&c->ei)) {
    pthread_rwlock_destroy(&c->netLock);
    fenlCW_free(c);
    setErr(err, "ERROR: in fenl_open init ErrorInfo", FENL_ERR_FAILURE);
    FENL_LOG_ERR(FENL_LOG_ERROR, FENL_LT_ERROR, "fenl_openClone",
                 "Error in fenl_openClone init ErrorInfo\n");
    return nullptr;
  }
  c->eiReady = 1;
  c->mode = ctx->mode;
  c->cfg = ctx->cfg;
  c->cfg2 = ctx->cfg2;
  c->pool = ctx->pool;
  c->engine = ctx->engine;
  c->netMgr = ctx->netMgr;
  c->ppNetMgr = ctx->ppNetMgr;
  c->userCtrl = ctx->userCtrl;
  c->isClone = 1;
  c->openTime = ctx->openTime;
  c->ppDest = ctx->ppDest;
  c->bcDest = ctx->bcDest;
  c->rcvBufBytes = ctx->rcvBufBytes;
  c->sndBufBytes = ctx->sndBufBytes;
  c->netHook = ctx->netHook;
  c->userHook = ctx->userHook;
  c->hookArg = ctx->hookArg;
  c->handOverMax = ctx->handOverMax;
  c->handOverResume = ctx->handOverResume;
  c->handOverDrainMs = ctx->handOverDrainMs;
  c->dlaEngine = ctx->dlaEngine;
  c->secondNetMgr = ctx->secondNetMgr;
  c->dlaTimer = ctx->dlaTimer;
  c->dlaTickMs = ctx->dlaTickMs;
  // Until it is listed the clone is closed as an orphan would be.
  c->orphan = 1;
  if (c->engine) {
    c->userToEngine = fenlCW_UserToEngineThr_create(c, c->userHook, c->hookArg);
    if (c->userToEngine) fenlCW_UserToEngineThr_createUser(c->userToEngine);
    if (!c->userToEngine || !c->userToEngine->user) {
      if (err) {
        ErrorInfo_copyOut(&c->ei, err);
        err->code = FENL_ERR_FAILURE;
      }
      fenl_Error ignored;
      fenl_closeClone(c, &ignored);
      return nullptr;
    }
  } else if (c->dlaEngine) {
    c->dlaUser = fenl_DLA_constructUser(c->dlaEngine, nullptr);
    if (!c->dlaUser) {
      setErr(err, "Maximum number of users reached!", FENL_ERR_FAILURE);
      fenl_Error ignored;
      fenl_closeClone(c, &ignored);
      return nullptr;
    }
  }
  pthread_mutex_lock(&g_ctxMutex);
  // The shutdown has taken ctx's list when from is a clone made an orphan.
  const bool listed = !from->orphan;
  if (listed) {
    c->parent = ctx;
    c->orphan = 0;
    ctx->clones++;
    c->nextClone = ctx->firstClone;
    ctx->firstClone = c;
  }
  pthread_mutex_unlock(&g_ctxMutex);
  if (!listed) {
    fenl_Error ignored;
    fenl_closeClone(c, &ignored);
    setErr(err, "Context is not open", FENL_ERR_INVALID);
    return nullptr;
  }
  return c;
}

}  // namespace

FenlContext *fenl_openClone(FenlContext *ctx, fenl_Error *err) {
  clearErr(err);
  // A clone of a clone belongs to the context that owns the shared objects,
  // so that shutting that one down detaches it too. The owner stays while
  // the clone the call came from holds the shared objects.
  if (!ctx || !fenlCW_enterShared(ctx)) {
    setErr(err, "Context is not open", FENL_ERR_INVALID);
    return nullptr;
  }
  pthread_mutex_lock(&g_ctxMutex);
  FenlContext *const owner = ctx->isClone ? ctx->parent : ctx;
  pthread_mutex_unlock(&g_ctxMutex);
  FenlContext *c = nullptr;
  if (owner)
    c = newClone(owner, ctx, err);
  else
    setErr(err, "Context is not open", FENL_ERR_INVALID);
  fenlCW_leaveShared(ctx);
  return c;
}

int fenl_closeClone(FenlContext *ctx, fenl_Error *err) {
  clearErr(err);
  if (!ctx) return 0;
  if (!ctx->isClone) {
    if (ctx->userToEngine) fenlCW_UserToEngineThr_removeUser(ctx->userToEngine);
    if (ctx->dlaUser) fenl_DLA_removeUser(ctx->dlaEngine, ctx->dlaUser);
    ctx->dlaUser = nullptr;
    return 0;
  }
  pthread_mutex_lock(&g_ctxMutex);
  // A parent's shutdown that has taken the clone from its list frees what
  // the clone shares first.
  while (ctx->detaching) pthread_cond_wait(&g_cloneDetached, &g_ctxMutex);
  // Off the list the parent's shutdown no longer sees the clone: it waits
  // instead until the clone is done with the engine.
  FenlContext *const parent = ctx->parent;
  if (parent) {
    parent->clones--;
    parent->closing++;
    for (FenlContext **p = &parent->firstClone; *p; p = &(*p)->nextClone)
      if (*p == ctx) {
        *p = ctx->nextClone;
        break;
      }
  }
  pthread_mutex_unlock(&g_ctxMutex);
  if (ctx->dlaUser) fenl_DLA_removeUser(ctx->dlaEngine, ctx->dlaUser);
  ctx->dlaUser = nullptr;
  if (ctx->userToEngine) fenlCW_UserToEngineThr_destroy(ctx->userToEngine, err);
  if (parent) {
    pthread_mutex_lock(&g_ctxMutex);
    parent->closing--;
    pthread_cond_broadcast(&g_cloneDetached);
    pthread_mutex_unlock(&g_ctxMutex);
  }
  // What other threads did inside calls on the clone (the one that set the
  // callback now closing it, say) is ordered before the lock and the clone
  // go. Not waited for: the callback may run under a lock such a call takes.
  if (pthread_rwlock_trywrlock(&ctx->netLock) == 0) pthread_rwlock_unlock(&ctx->netLock);
  ErrorInfo_destroy(&ctx->ei);
  pthread_rwlock_destroy(&ctx->netLock);
  fenlCW_free(ctx);
  return 0;
}

int fenl_shutdown(FenlContext *ctx, fenl_Error *err) {
  clearErr(err);
  if (!ctx) return 0;
  // A clone owns none of the shared objects: shutting it down closes it
  // (an orphan is only freed).
  if (ctx->isClone) return fenl_closeClone(ctx, err);
  // From a callback on one of the context's own threads (a receive thread,
  // the engine's clock, the arbitration tick) the shutdown would wait for
  // that thread, which waits for the callback: refused, nothing changed.
  const void *owner = fenlCW_threadOwner();
  if (owner && (owner == ctx || (ctx->engine && owner == ctx->engine))) {
    setErr(err,
           "fenl_shutdown: called from a callback on one of the context's own threads; "
           "shut the context down from another thread",
           1);
    return -1;
  }
  bool failed = false;
  fenl_Error step;
  memset(&step, 0, sizeof step);
  // Clones and sub-channels still open lose what they shared: their
  // hand-overs stop (with their engine users) while the engine and the
  // managers still exist; their records stay for a later close.
  pthread_mutex_lock(&g_ctxMutex);
  while (ctx->closing) pthread_cond_wait(&g_cloneDetached, &g_ctxMutex);
  FenlContext *clone = ctx->firstClone;
  ctx->firstClone = nullptr;
  ctx->clones = 0;
  for (FenlContext *c = clone; c; c = c->nextClone) {
    c->parent = nullptr;
    c->detaching = 1;  // a close on another thread waits for the steps below
    __atomic_store_n(&c->orphan, 1u, __ATOMIC_RELEASE);
  }
  pthread_mutex_unlock(&g_ctxMutex);
  // Other threads may be sending on the clones: a send waiting for room in
  // a full hand-over gives up, and those already inside a call leave before
  // anything shared goes.
  for (FenlContext *c = clone; c; c = c->nextClone)
    if (c->userToEngine) fenlCW_UserToEngineThr_refuse(c->userToEngine);
  for (FenlContext *c = clone; c; c = c->nextClone) {
    pthread_rwlock_wrlock(&c->netLock);
    pthread_rwlock_unlock(&c->netLock);
  }
  for (FenlContext *c = clone, *next; c; c = next) {
    fenl_Error ignored;
    fenlCW_UniChan_detachAll(c);
    if (c->userToEngine) fenlCW_UserToEngineThr_destroy(c->userToEngine, &ignored);
    c->userToEngine = nullptr;
    if (c->dlaUser) fenl_DLA_removeUser(c->dlaEngine, c->dlaUser);
    c->dlaUser = nullptr;
    c->dlaEngine = nullptr;
    c->secondNetMgr = nullptr;
    c->dlaTimer = nullptr;
    c->pool = nullptr;
    c->engine = nullptr;
    c->netMgr = c->ppNetMgr = nullptr;
    c->userCtrl = nullptr;
    pthread_mutex_lock(&g_ctxMutex);
    next = c->nextClone;
    c->detaching = 0;  // c may be freed from here on
    pthread_cond_broadcast(&g_cloneDetached);
    pthread_mutex_unlock(&g_ctxMutex);
  }
  fenlCW_UniChan_detachAll(ctx);
  if (ctx->userCtrl && !fenlCW_UserCtrlThr_destroy(ctx->userCtrl, &step))
    shutdownStep(err, failed, "fenl_shutdown: userCtrl Thr [%s] ", "\nuserCtrl Thr [%s] ", step);
  ctx->userCtrl = nullptr;
  // What the hand-over holds was written successfully: it goes to the
  // engine, and out, while the managers are still there.
  if (ctx->userToEngine && !fenlCW_UserToEngineThr_stop(ctx->userToEngine, &step))
    shutdownStep(err, failed, "fenl_shutdown: User To Eng Thr [%s] ", "\nUser To Eng Thr [%s] ",
                 step);
  // Readers that lost the last of it learn where the stream ends, and
  // report what they will not get. The copies are spaced, so that one
  // burst of loss does not take them all, within the drain's limit. The
  // arbitrated form sends heartbeats naming the number after its last DATA.
  if (ctx->engine || ctx->dlaEngine) {
    uint32_t gapMs = FENL_CLOSE_GAP_TICKS * (ctx->cfg2.clockPeriod ? ctx->cfg2.clockPeriod : 1u);
    const uint32_t most = ctx->handOverDrainMs / (2 * (FENL_CLOSE_COPIES - 1));
    if (gapMs > most) gapMs = most;
    for (uint32_t copy = 0; copy < FENL_CLOSE_COPIES; ++copy) {
      if (copy && gapMs) fenlCW_sleepMs(gapMs);
      if (ctx->engine)
        fenl_Engine_announceClose(ctx->engine, copy);
      else
        fenl_DLA_announceClose(ctx->dlaEngine);
    }
  }
  // The engine's senders see no manager from here on.
  pthread_rwlock_wrlock(&ctx->netLock);
  fenlCW_NetMgr *const mainMgr = ctx->netMgr, *const pp = ctx->ppNetMgr;
  fenlCW_NetMgr *const second = ctx->secondNetMgr;
  ctx->netMgr = ctx->ppNetMgr = ctx->secondNetMgr = nullptr;
  pthread_rwlock_unlock(&ctx->netLock);
  if (second && !fenlCW_NetMgr_destroy(second, &step))
    shutdownStep(err, failed, "fenl_shutdown: Secondary Net Mgr Thr [%s] ",
                 "\nSecondary Net Mgr Thr [%s] ", step);
  if (pp && pp != mainMgr && !fenlCW_NetMgr_destroy(pp, &step))
    shutdownStep(err, failed, "fenl_shutdown: Secondary Net Mgr Thr [%s] ",
                 "\nSecondary Net Mgr Thr [%s] ", step);
  if (mainMgr && !fenlCW_NetMgr_destroy(mainMgr, &step))
    shutdownStep(err, failed, "fenl_shutdown: Main Net Thr [%s] ", "\nMain Net Mgr Thr [%s] ",
                 step);
  if (ctx->userToEngine && !fenlCW_UserToEngineThr_destroy(ctx->userToEngine, &step))
    shutdownStep(err, failed, "fenl_shutdown: User To Eng Thr [%s] ", "\nUser To Eng Thr [%s] ",
                 step);
  ctx->userToEngine = nullptr;
  if (ctx->dlaUser) fenl_DLA_removeUser(ctx->dlaEngine, ctx->dlaUser);
  ctx->dlaUser = nullptr;
  if (ctx->dlaTimer) fenlCW_Timer_destroy(ctx->dlaTimer);
  ctx->dlaTimer = nullptr;
  if (ctx->dlaEngine) fenl_DLA_destroy(ctx->dlaEngine);
  ctx->dlaEngine = nullptr;
  if (ctx->engine) fenl_Engine_destroy(ctx->engine);
  ctx->engine = nullptr;
  if (ctx->pool) fenlCW_NativePacketPool_destroy(ctx->pool);
  ctx->pool = nullptr;
  pthread_mutex_lock(&g_ctxMutex);
  if (ctx->holdsLog && --g_logUsers == 0 && fenl_Log_global()) fenl_Log_destroy(fenl_Log_global());
  g_contexts--;
  pthread_mutex_unlock(&g_ctxMutex);
  fenlCW_PktRefLock_destroy();
  if (ctx->eiReady) ErrorInfo_destroy(&ctx->ei);
  pthread_rwlock_destroy(&ctx->netLock);
  fenlCW_free(ctx);
  if (failed && err) err->code = FENL_ERR_INVALID;
  return failed ? -1 : 0;
}

int fenl_setCallback(FenlContext *ctx, int (*callback)(void *), void *arg, fenl_Error *err) {
  clearErr(err);
  if (!fenlCW_enterShared(ctx)) {
    setErr(err, "Context is not open", FENL_ERR_INVALID);
    return -1;
  }
  if (ctx->engine && ctx->userToEngine)
    fenl_Engine_setNotifier(ctx->engine, ctx->userToEngine->user, callback, arg);
  else if (ctx->dlaUser)
    fenl_DLA_setUserCallback(ctx->dlaUser, callback, arg);
  fenlCW_leaveShared(ctx);
  return 0;
}

namespace {

// fenl_registerHashNumber (registering) and fenl_deregisterHashNumber.
int changeHash(FenlContext *ctx, uint32_t hash, bool registering, fenl_Error *err) {
  clearErr(err);
  const int in = fenlCW_enterShared(ctx);
  if (!in || !ctx->engine || !ctx->userToEngine) {
    if (in) fenlCW_leaveShared(ctx);
    setErr(err,
           registering ? "Engine does not exsits. Cannot register hash number."
                       : "Engine does not exsits. Cannot de-register hash number.",
           FENL_ERR_INVALID);
    return -1;
  }
  if (registering)
    fenl_Engine_registerHash(ctx->userToEngine->user, hash);
  else
    fenl_Engine_deregisterHash(ctx->userToEngine->user, hash);
  fenlCW_leaveShared(ctx);
  return 0;
}

}  // namespace

int fenl_registerHashNumber(FenlContext *ctx, uint32_t hash, fenl_Error *err) {
  return changeHash(ctx, hash, true, err);
}

int fenl_deregisterHashNumber(FenlContext *ctx, uint32_t hash, fenl_Error *err) {
  return changeHash(ctx, hash, false, err);
}

void fenl_control(FenlContext *ctx, fenlCW_CtlMsg *msg) {
  msg->status = 0;
  // An orphan clone answers only what is its own, as a clone whose parent
  // has gone.
  const int in = fenlCW_enterShared(ctx);
  fenlCW_NativePacketPool *const pool = in ? ctx->pool : nullptr;
  fenlE_Engine *const engine = in ? ctx->engine : nullptr;
  struct fenlDLA_Engine *const dlaEngine = in ? ctx->dlaEngine : nullptr;
  switch (msg->command) {
    case 13:
      memset(msg->data, 0, sizeof msg->data);
      memcpy(msg->data, "fenl6.5.F17", sizeof "fenl6.5.F17");
      memcpy(msg->data + 50, "Fri Mar 23 14:11:11 CST 2012", sizeof "Fri Mar 23 14:11:11 CST 2012");
      break;
    case 14:
      if (pool) fenlCW_NativePacketPool_getStats(pool, msg);
      break;
    case 22: {
      const uint32_t v[2] = {ctx->rcvBufBytes, ctx->sndBufBytes};
      memcpy(msg->data, v, sizeof v);
      break;
    }
    case 12: {
      uint32_t more;
      memcpy(&more, msg->data + 20, 4);
      // The node table's cursor belongs to the protocol engine; without it
      // (arbitration) the record is left as it came.
      if (more == 0 && engine) memset(msg->data, 0, 20);
      break;
    }
    default:
      break;
  }
  // The version, the pool's and the buffers' figures are answered above.
  const bool answered = msg->command == 13 || msg->command == 14 || msg->command == 22;
  if (!answered && engine)
    fenl_Engine_control(engine, ctx->userToEngine ? ctx->userToEngine->user : nullptr, msg);
  else if (!answered && dlaEngine)
    fenl_DLA_statControl(dlaEngine, ctx->dlaUser, msg);
  if (in) fenlCW_leaveShared(ctx);
}

int fenl_getStats(FenlContext *ctx, uint8_t out[64], fenl_Error *err) {
  clearErr(err);
  fenlCW_CtlMsg msg;
  memset(&msg, 0, sizeof msg);
  msg.command = 14;
  fenl_control(ctx, &msg);
  memcpy(out, msg.data, 64);
  return 0;
}

// ---- message calls ----

namespace {

// fenlCW_handOverFrom; in arbitration mode, with arbitration set, to the
// arbitration engine instead.
int handOverFrom(FenlContext *ctx, fenlCW_NativePkt *pkt, const fenlE_Addr *dest,
                 bool arbitration) {
  if (!fenlCW_enterShared(ctx)) {
    releaseRefused(pkt, true);
    return 0;
  }
  int taken = 1;
  if (arbitration && !ctx->userToEngine && ctx->dlaEngine)
    fenl_DLA_send(ctx->dlaEngine, pkt);
  else
    taken = ctx->userToEngine && fenlCW_UserToEngineThr_handOver(ctx->userToEngine, pkt, dest);
  if (!taken) releaseRefused(pkt, false);
  fenlCW_leaveShared(ctx);
  return taken;
}

}  // namespace

fenlCW_NativePkt *fenl_getPacket(FenlContext *ctx, uint32_t length, void *, fenl_Error *err) {
  clearErr(err);
  fenlCW_NativePkt *pkt = nullptr;
  if (fenlCW_enterShared(ctx)) {
    if (ctx->pool) pkt = fenlCW_NativePkt_getOutbound(ctx->pool, &ctx->ei, length);
    fenlCW_leaveShared(ctx);
  }
  if (!pkt && err) {
    ErrorInfo_copyOut(&ctx->ei, err);
    err->code = FENL_ERR_FAILURE;
  }
  return pkt;
}

int fenl_packBuffer(FenlContext *ctx, uint32_t hash, fenlCW_NativePkt *pkt, fenl_Error *err) {
  clearErr(err);
  if (fenlCW_NativePkt_pack(pkt, hash, &ctx->ei) != 0) {
    if (err) ErrorInfo_copyOut(&ctx->ei, err);
    return -1;
  }
  return 0;
}

int32_t fenl_send(FenlContext *ctx, uint32_t hash, fenlCW_NativePkt *pkt, fenl_Error *err) {
  clearErr(err);
  const int32_t n = fenlCW_NativePkt_closeBody(pkt, hash, &ctx->ei);
  if (n < 0) {
    if (err) ErrorInfo_copyOut(&ctx->ei, err);
    return -1;
  }
  if (!handOverFrom(ctx, pkt, &ctx->bcDest, true)) {
    setErr(err, "Context is not open", FENL_ERR_INVALID);
    return -1;
  }
  return n;
}

int fenlCW_handOverFrom(FenlContext *ctx, fenlCW_NativePkt *pkt, const fenlE_Addr *dest) {
  return handOverFrom(ctx, pkt, dest, false);
}

int fenl_releasePacket(FenlContext *, fenlCW_NativePkt *pkt, fenl_Error *err) {
  clearErr(err);
  if (pkt) fenlCW_NativePkt_release(pkt);
  return 0;
}

uint32_t fenl_read(FenlContext *ctx, fenlCW_NativePkt **array, uint32_t count, fenl_Error *err) {
  clearErr(err);
  if (!fenlCW_enterShared(ctx)) return 0;
  uint32_t got = 0;
  if (!ctx->userToEngine && ctx->dlaUser) {
    got = fenl_DLA_read(ctx->dlaEngine, ctx->dlaUser, reinterpret_cast<void **>(array), count);
  } else if (ctx->userToEngine && ctx->userToEngine->user) {
    uint32_t n = count;
    got = fenl_Engine_getPackets(ctx->engine, ctx->userToEngine->user,
                                 reinterpret_cast<void **>(array), &n);
  }
  fenlCW_leaveShared(ctx);
  return got;
}

int fenl_nextMessage(FenlContext *ctx, fenlCW_NativePkt *pkt, fenl_Error *err) {
  clearErr(err);
  // An orphan clone steps on without its engine user's filter.
  const int in = fenlCW_enterShared(ctx);
  int more;
  if (!in || (!ctx->userToEngine && ctx->dlaEngine)) {
    more = fenlCW_NativePkt_nextMessage(nullptr, nullptr, pkt);
  } else {
    fenlE_User *u = ctx->userToEngine ? ctx->userToEngine->user : nullptr;
    fenlCW_HashTest test =
        u && u->hashidFilter.state == FENL_FILTER_ALLOW_ALL ? nullptr : fenl_Engine_hashAccepted;
    more = fenlCW_NativePkt_nextMessage(u, test, pkt);
  }
  if (in) fenlCW_leaveShared(ctx);
  return more;
}
