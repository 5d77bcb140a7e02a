// Unicast sub-channels of a context: a unicast socket on the port after the
// point-to-point port with a hand-over of its own, and the point-to-point
// send to such a sub-channel.
#include <stdio.h>
#include <string.h>

#include "Wrapper/Userlevel/C/fenlCW_Context.h"

namespace {

pthread_mutex_t g_uniMutex = PTHREAD_MUTEX_INITIALIZER;
// Signalled (with g_uniMutex) when a shutdown is done with a sub-channel and
// when a destroy is done with its context's engine.
pthread_cond_t g_uniDetached = PTHREAD_COND_INITIALIZER;

void setErr(fenl_Error *err, const char *text, uint32_t code) {
  if (!err) return;
  snprintf(err->text, sizeof err->text, "%s", text);
  err->code = code;
  err->sysError = 0;
}

// Appends "first" when nothing failed yet, else "later", with the step's text.
void failStep(fenl_Error *err, bool &failed, const char *first, const char *later,
              const fenl_Error &step) {
  if (err) {
    char buf[1100];
    snprintf(buf, sizeof buf, failed ? later : first, step.text);
    if (!failed) err->text[0] = '\0';
    const size_t have = strlen(err->text);
    if (have + strlen(buf) < sizeof err->text - 1) memcpy(err->text + have, buf, strlen(buf) + 1);
  }
  failed = true;
}

// Destroys the manager and the hand-over of a sub-channel (each once).
bool destroyParts(fenlCW_UniChan *u, fenl_Error *err) {
  bool failed = false;
  fenl_Error step;
  memset(&step, 0, sizeof step);
  if (u->netMgr && !fenlCW_NetMgr_destroy(u->netMgr, &step))
    failStep(err, failed, "fenl_destroyUniChan: Main Net Mgr Thr [%s]",
             "fenl_destroyUniChan: Main Net Mgr Thr [%s]", step);
  u->netMgr = nullptr;
  if (u->userToEngine && !fenlCW_UserToEngineThr_destroy(u->userToEngine, &step))
    failStep(err, failed, "fenl_destroyUniChan: User To Eng Thr [%s] ", "\nUser To Eng Thr [%s] ",
             step);
  u->userToEngine = nullptr;
  return !failed;
}

// Opens a sub-channel on ctx, which holds its engine meanwhile.
fenlCW_UniChan *openOn(FenlContext *ctx, int (*callback)(void *), void *arg);

}  // namespace

fenlCW_UniChan *fenl_openUniChan(FenlContext *ctx, int (*callback)(void *), void *arg) {
  // On a clone the sub-channel is listed before the parent's shutdown can
  // detach the clone's sub-channels.
  if (!ctx || !fenlCW_enterShared(ctx)) return nullptr;
  const bool orphan = __atomic_load_n(&ctx->orphan, __ATOMIC_ACQUIRE) != 0;
  fenlCW_UniChan *u = ctx->engine && !orphan ? openOn(ctx, callback, arg) : nullptr;
  fenlCW_leaveShared(ctx);
  return u;
}

namespace {

fenlCW_UniChan *openOn(FenlContext *ctx, int (*callback)(void *), void *arg) {
  FenlConfig first = ctx->cfg;
  FenlConfig2 second = ctx->cfg2;
  first.recvPort = uint16_t(ctx->cfg.ppPort + 1);  // past 65535: a free port
  first.sendBindPort = 0;
  first.netFlags = 0;
  first.reuseAddr = 0;
  auto *u = static_cast<fenlCW_UniChan *>(fenlCW_alloc(ctx, sizeof(fenlCW_UniChan)));
  if (!u) {
    ErrorInfo_set(&ctx->ei, __FILE__, __LINE__, "Error allocating the unicast channel",
                  FENL_ERR_FAILURE);
    return nullptr;
  }
  memset(u, 0, sizeof *u);
  // The manager records its buffer sizes in the context: keep the main ones.
  const uint32_t rcv = ctx->rcvBufBytes, snd = ctx->sndBufBytes;
  u->netMgr = fenlCW_NetMgr_create(ctx, ctx->netHook, ctx->hookArg, &first, &second);
  ctx->rcvBufBytes = rcv;
  ctx->sndBufBytes = snd;
  if (u->netMgr) u->userToEngine = fenlCW_UserToEngineThr_create(ctx, ctx->userHook, ctx->hookArg);
  if (u->userToEngine) fenlCW_UserToEngineThr_createUser(u->userToEngine);
  if (!u->netMgr || !u->userToEngine || !u->userToEngine->user) {
    destroyParts(u, nullptr);
    fenlCW_free(u);
    return nullptr;
  }
  u->localAddress = 0;
  u->localPort = fenlCW_NetMgr_localPort(u->netMgr);
  u->kind = 6;
  u->destAddress = u->localAddress;
  u->destPort = u->localPort;
  u->context = ctx;
  if (ctx->userToEngine && ctx->userToEngine->user)
    fenl_Engine_setNotifier(ctx->engine, ctx->userToEngine->user, callback, arg);
  pthread_mutex_lock(&g_uniMutex);
  u->next = ctx->firstUniChan;
  ctx->firstUniChan = u;
  pthread_mutex_unlock(&g_uniMutex);
  return u;
}

}  // namespace

int fenl_destroyUniChan(void *, fenlCW_UniChan *u, fenl_Error *err) {
  if (err) {
    err->code = 0;
    err->sysError = 0;
    err->text[0] = '\0';
  }
  if (!u) return 0;
  pthread_mutex_lock(&g_uniMutex);
  // A shutdown that has taken the sub-channel from its list destroys the
  // parts first; off the list, the shutdown waits for this destroy instead.
  while (u->detaching) pthread_cond_wait(&g_uniDetached, &g_uniMutex);
  FenlContext *const ctx = u->context;
  if (ctx) {
    ctx->uniClosing++;
    for (fenlCW_UniChan **p = &ctx->firstUniChan; *p; p = &(*p)->next)
      if (*p == u) {
        *p = u->next;
        break;
      }
  }
  pthread_mutex_unlock(&g_uniMutex);
  const bool ok = destroyParts(u, err);
  if (ctx) {
    pthread_mutex_lock(&g_uniMutex);
    ctx->uniClosing--;
    pthread_cond_broadcast(&g_uniDetached);
    pthread_mutex_unlock(&g_uniMutex);
  }
  fenlCW_free(u);
  if (!ok && err) err->code = FENL_ERR_INVALID;
  return ok ? 0 : -1;
}

// Called by fenl_shutdown before the engine goes: the sub-channels still
// open lose their manager and hand-over; their records stay for
// fenl_destroyUniChan.
void fenlCW_UniChan_detachAll(FenlContext *ctx) {
  pthread_mutex_lock(&g_uniMutex);
  while (ctx->uniClosing) pthread_cond_wait(&g_uniDetached, &g_uniMutex);
  fenlCW_UniChan *u = ctx->firstUniChan;
  ctx->firstUniChan = nullptr;
  for (fenlCW_UniChan *v = u; v; v = v->next) {
    v->context = nullptr;
    v->detaching = 1;
  }
  pthread_mutex_unlock(&g_uniMutex);
  for (fenlCW_UniChan *next; u; u = next) {
    destroyParts(u, nullptr);
    pthread_mutex_lock(&g_uniMutex);
    next = u->next;
    u->detaching = 0;  // u may be freed from here on
    pthread_cond_broadcast(&g_uniDetached);
    pthread_mutex_unlock(&g_uniMutex);
  }
}

int32_t fenl_sendTo(FenlContext *ctx, uint32_t hash, fenlCW_UniChan *uni, fenlCW_NativePkt *pkt,
                    fenl_Error *err) {
  if (err) {
    err->code = 0;
    err->sysError = 0;
    err->text[0] = '\0';
  }
  if (!pkt) {
    setErr(err, "No packet to send", FENL_ERR_INVALID);
    return -1;
  }
  if (!uni) {
    setErr(err, "No unicast channel to send to", FENL_ERR_INVALID);
    fenlCW_NativePkt_release(pkt);
    return -1;
  }
  const int32_t n = fenlCW_NativePkt_closeBody(pkt, hash, &ctx->ei);
  if (n < 0) {
    if (err) ErrorInfo_copyOut(&ctx->ei, err);
    return -1;
  }
  fenlE_Addr dest;
  dest.address = uni->destAddress;
  dest.port = uni->destPort;
  dest.replyPort = ctx->cfg.ppPort;
  ctx->ppDest = dest;
  if (!fenlCW_handOverFrom(ctx, pkt, &dest)) {
    setErr(err, "Context is not open", FENL_ERR_INVALID);
    return -1;
  }
  return n;
}
