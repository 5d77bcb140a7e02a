// Settings of live sessions and servers, their information and the buffer
// counts.
#include <string.h>

#include "Lanx/Impl/lanxsrvr_int.h"

namespace {

// A null connection counts as shut down, so a caller may use c as soon as this has returned false.
bool shutDown(const LanxConnection *c) { return !c || lanxShutDown(c); }

// The usage and borrowing counters are fields of the derived pool record, so the cast holds only
// for pools made as KytDfltcPool, such as those of kyt_dfltcAllocPool.
KytDfltcPool *dfltc(KytBufferPool *pool) { return reinterpret_cast<KytDfltcPool *>(pool); }

// Serves the blocking mode (code 7) as well as the two buffer sizes: the option code and its value
// go to the connection's socket unchanged. The caller holds the session lock.
int32_t setSocketBuffer(LanxSession *s, LanxConnection *c, int32_t code, int32_t value,
                        LanxError *error) {
  LanxSockOptReq req = {code, value};
  if (lanxSockOpts(c->socket, &req) < 0) {
    // The system error is saved before the message is built, because formatting could change
    // errno.
    int e = lanxLastError();
    LANX_ERR(error, s, 2, e, "<%s:%d> lanxSockOpts(%d,%d) failed (%d)", code, value, e);
    return -1;
  }
  return 0;
}

// Turns the letters into class numbers, H to 0, M to 1 and L to 2, so "HMHL" is stored as 0, 1, 0,
// 2 and the end mark. The text is tested before anything is written, so a refused text leaves the
// old strategy in force.
int32_t setStrategy(LanxSession *s, LanxConnection *c, const char *text, LanxError *error) {
  char head[LANX_STRATEGY_MAX + 1];
  // A null text gives length 0 and therefore an empty head, which fails the test for 'H' and 'M'
  // below. Text beyond LANX_STRATEGY_MAX characters is cut off and plays no part in that test.
  size_t n = text ? strnlen(text, LANX_STRATEGY_MAX) : 0;
  if (text) memcpy(head, text, n);
  head[n] = 0;
  if (!strchr(head, 'H') || !strchr(head, 'M')) {
    LANX_ERR(error, s, 5, 0,
             "<%s:%d> lanxIoctl() failed, flush strategy <%s> minimally needs to contain both 'H' "
             "and 'M'\n",
             head);
    return -1;
  }
  // k advances only for a known letter, so other characters are skipped without an error: "H-M" is
  // stored as 0, 1.
  int32_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    if (head[i] == 'H')
      c->strategy[k++] = 0;
    else if (head[i] == 'M')
      c->strategy[k++] = 1;
    else if (head[i] == 'L')
      c->strategy[k++] = 2;
  }
  // The end mark stops readers such as lanxSessInfo. The position goes back to 0 because the old
  // one could lie beyond the end of a shorter new sequence.
  c->strategy[k] = LANX_STRATEGY_END;
  c->strategyPos = 0;
  return 0;
}

}  // namespace

extern "C" {

// Checks code and value without the lock, then holds the session lock for the shutdown test and
// the change itself. Returns 0 or -1. The range test lets 0 to 11 through, but 0, 3 and 11 have no
// case here and end in the default branch; 11 is a server code, handled by lanxSrvrIoctl.
int32_t lanxSessIoctl(LanxSession *session, int32_t code, int32_t value, const char *text,
                      LanxError *error) {
  if (!session) {
    LANX_NULL_ARG(error, "lanxSessIoctl", "socket");
    return -1;
  }
  if (code > 11 || code < 0) {
    LANX_ERR(error, session, 5, 0, "<%s,%d> lanxIoctl() failed, invalid ioctl code <%d>", code);
    return -1;
  }
  // Code 9 takes its input from text, so its value is not looked at.
  if (value < 0 && code != 9) {
    LANX_ERR(error, session, 5, 0,
             "<%s,%d> lanxIoctl() failed, invalid value <%d>, value should be > 0", value);
    return -1;
  }
  lanxEnter(session->lock);
  LanxConnection *c = session->connection;
  int32_t rc = 0;
  if (shutDown(c)) {
    LANX_ERR(error, session, 1, 0, "<%s:%d> lanxSessIoctl() failed due to session shutdown.");
    lanxLeave(session->lock);
    return -1;
  }
  // The pool can be null. Cases 1 and 2 then fail, with 0 as the old count in their message.
  KytBufferPool *pool = c->outputPool;
  switch (code) {
    case 1: {
      int32_t old = pool ? dfltc(pool)->maxParentBlocks : 0;
      if (!pool || kytDfltcSetMaxParentBlocks(pool, value) < 0) {
        LANX_ERR(error, session, 3, 0,
                 "<%s,%d> lanxIoctl() failed, could not change the number of shared output buffers "
                 "from <%d> to <%d>",
                 old, value);
        rc = -1;
      }
      break;
    }
    case 2: {
      // Zero passes the general test above but is refused here: a session keeps at least one
      // guaranteed output buffer, as lanxCBind demands too.
      if (value < 1) {
        LANX_ERR(error, session, 5, 0,
                 "<%s,%d> lanxIoctl() failed, invalid value <%d>, value for guaranteed output "
                 "buffers should be atleast 1",
                 value);
        rc = -1;
        break;
      }
      int32_t old = pool ? pool->maxBlocks : 0;
      if (!pool || pool->setGuaranteed(pool, value) < 0) {
        LANX_ERR(error, session, 3, 0,
                 "<%s,%d> lanxIoctl() failed, could not change the number of output buffers from "
                 "<%d> to <%d>",
                 old, value);
        rc = -1;
      }
      break;
    }
    case 4:
      // The mark is one atomic for the whole process, so setting it through one session changes it
      // for all of them.
      lanxHighWaterMark.store(value);
      break;
    case 5:
      rc = setSocketBuffer(session, c, LANX_SOCKOPT_RCVBUF, value, error);
      break;
    case 6:
      rc = setSocketBuffer(session, c, LANX_SOCKOPT_SNDBUF, value, error);
      break;
    case 7:
      rc = setSocketBuffer(session, c, LANX_SOCKOPT_BLOCKING, value != 0, error);
      break;
    case 8: {
      // Each debug flag needs its dump function to be registered, and the handshake flag needs
      // both. If one is missing, all flags are cleared and the call still returns 0: asking for
      // input and output with only an input dump set leaves debugFlags at 0.
      bool in = lanxGlobals.inputDump != nullptr;
      bool out = lanxGlobals.outputDump != nullptr;
      if (((value & LANX_DEBUG_INPUT) && !in) || ((value & LANX_DEBUG_OUTPUT) && !out) ||
          ((value & LANX_DEBUG_HANDSHAKE) && !(in && out)))
        c->debugFlags = 0;
      else
        c->debugFlags = value;
      break;
    }
    case 9:
      rc = setStrategy(session, c, text, error);
      break;
    case 10:
      // 31 is the smallest threshold accepted; 30 is what resetConnection gives a new connection.
      if (value <= 30) {
        LANX_ERR(error, session, 5, 0,
                 "<%s,%d> lanxIoctl() failed, could not set the compression threshold mark to "
                 "<%d>, must be greater than 30 bytes",
                 value);
        rc = -1;
      } else {
        c->compressionThreshold = value;
      }
      break;
    default:
      LANX_ERR(error, session, 5, 0, "<%s,%d> lanxIoctl() failed, invalid ioctl code <%d>", code);
      rc = -1;
      break;
  }
  lanxLeave(session->lock);
  return rc;
}

// Works on the listener's shared pool, so a change reaches each server handle of that listener. rc
// starts at -1 and only the two successful branches set it to 0.
int32_t lanxSrvrIoctl(LanxServer *server, int32_t code, int32_t value, LanxError *error) {
  if (!server) {
    LANX_NULL_ARG(error, "lanxSrvrIoctl", "server");
    return -1;
  }
  lanxEnter(server->lock);
  int32_t rc = -1;
  LanxListener *l = server->listener;
  KytBufferPool *pool = l ? l->sharedPool : nullptr;
  if (!l) {
    LANX_ERR(error, server, 1, 0, "<%s,%d> lanxIoctl() failed, server gone.");
  } else if (code == 1) {
    if (value <= 0) {
      LANX_ERR(error, server, 5, 0,
               "<%s,%d> lanxIoctl() failed, invalid value <%d>, value should be > 0", value);
    } else if (!pool || pool->setGuaranteed(pool, value) < 0) {
      LANX_ERR(error, server, 3, 0, "<%s,%d> lanxIoctl() failed, could not change pool size from <%d> to <%d>.",
               pool ? pool->maxBlocks : 0, value);
    } else {
      rc = 0;
    }
  } else if (code == 11) {
    // A server bound without a shared pool has no peak to reset, so a null pool fails before the
    // call is made.
    if (!pool || kytDfltcResetPeak(pool) < 0)
      LANX_ERR(error, server, 3, 0, "<%s,%d> lanxIoctl() failed, could not reset peak number of buffers used.");
    else
      rc = 0;
  } else {
    LANX_ERR(error, server, 5, 0, "<%s,%d> lanxIoctl() failed, invalid ioctl code <%d> for a server",
             code);
  }
  lanxLeave(server->lock);
  return rc;
}

// Returns 1 on success, not 0 as the ioctl calls do. The session must be active: lanxCBind itself
// sets neither bufferSize nor inputBuffer, and both are used below.
int32_t lanxSessInfo(LanxSession *session, LanxSessionInfo *info, LanxError *error) {
  if (!session) {
    LANX_NULL_ARG(error, "lanxSessInfo", "socket");
    return -1;
  }
  if (!info) {
    LANX_NULL_ARG(error, "lanxSessInfo", "info");
    return -1;
  }
  lanxEnter(session->lock);
  LanxConnection *c = session->connection;
  int32_t rc = 1;
  if (shutDown(c)) {
    LANX_ERR(error, session, 1, 0, "<%s:%d> lanxSessInfo() failed due to session shutdown.");
    rc = -1;
  } else if (c->state != LANX_HS_ACTIVE) {
    LANX_ERR(error, session, 5, 0, "<%s:%d> lanxSessInfo() : session not active.");
    rc = -1;
  } else {
    // The clearing leaves 0 in the buffer counts when there is no output pool, and a zero behind a
    // strategy shorter than LANX_STRATEGY_MAX.
    memset(info, 0, sizeof(*info));
    info->maxMsgSize = c->maxMsgSize;
    if (c->outputPool) {  // a further HTTP/1.0 tunnel connection has none
      info->guaranteedOutputBuffers = c->outputPool->maxBlocks;
      // The most a session can hold is its own blocks plus those it may borrow: 10 guaranteed and
      // 5 from the parent give 15.
      info->maxOutputBuffers = c->outputPool->maxBlocks + dfltc(c->outputPool)->maxParentBlocks;
    }
    // A capacity of 4044 bytes with buffers of 1011 bytes gives 4; a remainder is dropped.
    info->numInputBuffers = static_cast<int32_t>(c->inputBuffer->capacity / static_cast<uint64_t>(c->bufferSize));
    info->compressionThreshold = c->compressionThreshold;
    for (int i = 0; i < LANX_STRATEGY_MAX && c->strategy[i] != LANX_STRATEGY_END; ++i)
      info->flushStrategy[i] = "HML"[c->strategy[i] % 3];
    info->sessionVersion = static_cast<int32_t>(c->version->sessionVersion);
    info->compression = (c->compressor || c->decompressor) ? 1 : 0;
  }
  lanxLeave(session->lock);
  return rc;
}

// Returns 0 on success. On failure info is left as the caller passed it.
int32_t lanxGetServerInfo(LanxServer *server, LanxServerInfo *info, LanxError *error) {
  if (!server) {
    LANX_NULL_ARG(error, "lanxGetServerInfo", "server");
    return -1;
  }
  if (!info) {
    LANX_NULL_ARG(error, "lanxGetServerInfo", "info");
    return -1;
  }
  lanxEnter(server->lock);
  int32_t rc = -1;
  LanxListener *l = server->listener;
  if (!l) {
    LANX_ERR(error, server, 1, 0, "<%s,%d> lanxGetServerInfo() failed, server gone.");
  } else if (!l->sharedPool) {
    LANX_ERR(error, server, 1, 0, "<%s,%d> lanx10GetServerInfo() failed, no shared buffer pool.");
  } else {
    info->currentBufferUsage = dfltc(l->sharedPool)->usedCount;
    info->peakBufferUsage = dfltc(l->sharedPool)->peakUsed;
    rc = 0;
  }
  lanxLeave(server->lock);
  return rc;
}

int32_t lanxTotalUsedOutputBuffers(LanxSession *session, LanxError *error) {
  if (!session) {
    LANX_NULL_ARG(error, "lanxTotalUsedOutputBuffers", "socket");
    return -1;
  }
  lanxEnter(session->lock);
  LanxConnection *c = session->connection;
  int32_t rc;
  if (shutDown(c) || !c->outputPool) {
    LANX_ERR(error, session, 1, 0, "<%s:%d> lanxTotalUsedOutputBuffers() failed due to session shutdown.");
    rc = -1;
  } else {
    kyt_lock_enter(&c->poolLock);  // beside takes and releases of other threads
    // Blocks borrowed from the parent pool are counted apart from the session's own, so the total
    // needs both.
    rc = dfltc(c->outputPool)->usedCount + dfltc(c->outputPool)->parentBlocks;
    kyt_lock_leave(&c->poolLock);
  }
  lanxLeave(session->lock);
  return rc;
}

// Counts only the room left in the session's own pool; what it could still borrow from a parent is
// not included.
int32_t lanxNumFreeOutputBuffers(LanxSession *session, LanxError *error) {
  if (!session) {
    LANX_NULL_ARG(error, "lanxNumFreeOutputBuffers", "socket");
    return -1;
  }
  lanxEnter(session->lock);
  LanxConnection *c = session->connection;
  int32_t rc;
  if (shutDown(c) || !c->outputPool) {
    LANX_ERR(error, session, 1, 0, "<%s:%d> lanxNumFreeOutputBuffers() failed due to session shutdown.");
    rc = -1;
  } else {
    kyt_lock_enter(&c->poolLock);
    rc = c->outputPool->maxBlocks - c->outputPool->blockCount;
    kyt_lock_leave(&c->poolLock);
    // With a maxBlocks of 10 and a blockCount of 12 the difference is -2, which would read as an
    // error, so it becomes 0.
    if (rc < 0) rc = 0;
  }
  lanxLeave(session->lock);
  return rc;
}

int32_t lanxTotalUsedServerBuffers(LanxServer *server, LanxError *error) {
  if (!server) {
    LANX_NULL_ARG(error, "lanxTotalUsedServerBuffers", "server");
    return -1;
  }
  lanxEnter(server->lock);
  // -1 stands for both failures, a missing listener and a missing pool, so 0 means that a pool
  // exists and none of its buffers is in use.
  int32_t rc = -1;
  LanxListener *l = server->listener;
  if (!l)
    LANX_ERR(error, server, 1, 0, "<%s,%d> lanxTotalUsedServerBuffers() failed, server gone.");
  else if (!l->sharedPool)
    LANX_ERR(error, server, 1, 0, "<%s,%d> lanxTotalUsedServerBuffers() failed, no shared buffer pool.");
  else
    rc = dfltc(l->sharedPool)->usedCount;
  lanxLeave(server->lock);
  return rc;
}

}  // extern "C"
