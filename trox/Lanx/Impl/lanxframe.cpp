// Framed messages: output buffers with room for the frame header, the
// internal write with compression, three priority queues flushed in the order
// of the session's strategy, pings, and the reader that cuts frames out of
// one input buffer in place.
#include <string.h>

#include <initializer_list>

#include "Lanx/Impl/lanxhttp.h"
#include "Lanx/Impl/lanxsrvr_int.h"
#include "Lanx/Impl/lanxwire_int.h"

namespace {

constexpr int32_t kMaxFramesPerRound = 16;
constexpr int32_t kFrameLengthMax = 0xFFFF;
// lanxWrtFragmentsDirect: nothing was done, the pool path is to be taken.
constexpr int32_t kNotTaken = -2;

bool shutDown(const LanxConnection *c) { return lanxShutDown(c); }
bool blocking(const LanxConnection *c) { return c->flags & LANX_CONN_BLOCKING; }

// The output side of a session, held by one call at a time for its whole
// length, taken before the session's lock (the connection of a session is
// set when the session is made and stays). Also where the session has no
// lock: two threads writing or flushing one session never meet on its
// queues.
class OutputTurn {
 public:
  explicit OutputTurn(LanxSession *s) : lock_(s->connection ? &s->connection->outputLock : nullptr) {
    if (lock_) kyt_lock_enter(lock_);
  }
  ~OutputTurn() {
    if (lock_) kyt_lock_leave(lock_);
  }
  OutputTurn(const OutputTurn &) = delete;
  OutputTurn &operator=(const OutputTurn &) = delete;

 private:
  kyt_lock *lock_;
};

int32_t intFlush(LanxSession *s, LanxConnection *c, LanxError *error);

KytPoolBuffer *bufferOf(kyt_dlink *link) { return reinterpret_cast<KytPoolBuffer *>(link); }
kyt_dlink *endOf(LanxQueue &q) { return reinterpret_cast<kyt_dlink *>(&q.buffers); }

// Gives a buffer back to its pool whatever was done to its data pointer.
void releaseOne(KytPoolBuffer *b) {
  b->next = nullptr;
  kytDfltcReleaseBuffer(b);
}

void releaseChain(KytPoolBuffer *b) {
  while (b) {
    KytPoolBuffer *next = b->next;
    releaseOne(b);
    b = next;
  }
}

// A buffer of size bytes from the output pool; one flush and a second try
// when the pool is empty.
KytPoolBuffer *takeOutput(LanxSession *s, LanxConnection *c, uint64_t size, LanxError *error) {
  KytPoolBuffer *b = c->outputPool->getBuffer(c->outputPool, size);
  if (!b && lanxQueuedBytes(c) > 0) {
    // The caller holds the output side and the session's lock (once, so a
    // blocking write in the flush lets it go).
    LanxError ignored;
    intFlush(s, c, &ignored);
    (void)error;
    b = c->outputPool->getBuffer(c->outputPool, size);
  }
  if (b && b->next) {  // the pool cut it into a chain: not one frame
    releaseChain(b);
    b = nullptr;
  }
  return b;
}

// Output dump of one frame.
void dumpOut(LanxConnection *c, const char *frame, int32_t length) {
  if ((c->debugFlags & LANX_DEBUG_OUTPUT) && lanxGlobals.outputDump) lanxDump(c, 0, frame, length);
}

// Puts a framed buffer (data = frame start, length = frame length) on the
// queue of its priority, merged into the last one when they touch.
void enqueue(LanxConnection *c, KytPoolBuffer *b, int32_t priority) {
  LanxQueue &q = c->queues[priority];
  q.bytes += static_cast<int32_t>(b->length);
  if (q.buffers.prev != endOf(q)) {
    KytPoolBuffer *last = bufferOf(q.buffers.prev);
    if (last->block == b->block && last->data + last->length == b->data) {
      last->length += b->length;
      releaseOne(b);
      return;
    }
  }
  b->callerC = static_cast<uint32_t>(priority);
  kyt_dlist_append(&q.buffers, 0, b);
}

// The longest frame a session sends: its largest message behind the plain
// header (and inside its chunk line and CR LF on chunked output). Both sides
// accept it (a client's buffer size is exactly this, a server's has room to
// spare), so no frame is refused for its size.
int32_t frameRoom(const LanxConnection *c) {
  return c->maxMsgSize + c->version->headerLength + c->version->footerLength;
}

bool chunked(const LanxConnection *c) { return c->flags & LANX_CONN_CHUNKED; }

// Where output goes: the tunnel's streaming channel on chunked output.
LanxTransportObj outputOf(const LanxConnection *c) {
  return chunked(c) ? static_cast<LanxTransportObj>(c->outputSocket) : c->transport;
}

// Bytes in front of the frame header on chunked output: the chunk size line.
constexpr int32_t kChunkLine = 6;
// A ping is a bare 3-byte header.
constexpr int32_t kPingLength = 3;

// Writes a frame at out whose header (with the chunk line when chunked)
// takes headerSize bytes and whose payload is already in place behind it;
// returns the bytes from out to the end of the frame (its CR LF included).
int32_t putFrame(const LanxConnection *c, char *out, int32_t headerSize, int32_t payload,
                 uint8_t flags, uint32_t total, uint8_t id) {
  int32_t line = chunked(c) ? kChunkLine : 0;
  int32_t frameLength = headerSize - line + payload;
  lanxPutFrameHeader(out + line, headerSize - line, frameLength, flags, total, id);
  if (!line) return frameLength;
  lanxHttpPutChunkSize(out, static_cast<uint32_t>(frameLength), 1);
  memcpy(out + line + frameLength, "\r\n", 2);
  return line + frameLength + 2;
}

bool queuesEmpty(const LanxConnection *c) { return lanxQueuedBytes(c) == 0; }

// No buffer on any queue (not even an empty one a flush would give back).
bool queueListsEmpty(LanxConnection *c) {
  for (LanxQueue &q : c->queues)
    if (q.buffers.next && q.buffers.next != endOf(q)) return false;
  return true;
}

// A further connection of a known HTTP/1.0 tunnel session is active without
// an output pool: nothing can be written on it.
void noOutputPool(LanxSession *s, const char *function, LanxError *error) {
  LANX_ERR(error, s, 1, 0, "<%s:%d> %s() session has no output buffers.", function);
}

// Runs a transport write. A blocking write on a plain socket of a session
// with a lock waits for room without that lock (the caller holds it once,
// and holds the output side, so no other call touches the queues meanwhile):
// a reader of the session goes on, and the peer, whose own writes need our
// reads, is never left waiting on us while we wait on it. The caller checks
// for a shutdown once the lock is back.
template <class Write>
int32_t writeLettingGo(LanxSession *s, LanxConnection *c, Write write) {
  const bool letGo =
      s->lock && blocking(c) && !chunked(c) && c->tfuncs == &lanxGlobals.transports[0];
  if (!letGo) return write();
  lanxLeave(s->lock);
  int32_t n = write();
  lanxEnter(s->lock);
  return n;
}

// Writes one frame at once (direct-write mode). Returns the bytes written,
// or -1.
int32_t writeDirect(LanxSession *s, LanxConnection *c, KytPoolBuffer *b, LanxError *error) {
  return writeLettingGo(s, c, [&] {
    return c->tfuncs->write(outputOf(c), b->data, static_cast<int32_t>(b->length), 0, error);
  });
}

// A gather write; a transport without one (the HTTP client library's tunnel)
// takes the frames one write at a time in the same order. Returns the bytes
// written, or -1 when the first write failed.
int32_t writeFrames(LanxConnection *c, LanxTransportObj out, LanxIoBuf *vec, int32_t n, int32_t total,
                    int32_t flags, LanxError *error) {
  if (c->tfuncs->gatherWrite) return c->tfuncs->gatherWrite(out, vec, n, total, flags, error);
  int32_t done = 0;
  for (int32_t i = 0; i < n; ++i) {
    int32_t w = c->tfuncs->write(out, vec[i].buf, static_cast<int32_t>(vec[i].len), flags, error);
    if (w < 0) return done > 0 ? done : -1;
    done += w;
    if (w < static_cast<int32_t>(vec[i].len)) break;
  }
  return done;
}

struct FrameKind {
  int32_t headerSize;
  uint8_t flags;
};

FrameKind kindOf(const LanxConnection *c, int32_t total, int32_t fragmentId, bool firstBuffer) {
  int32_t h = c->version->headerLength;
  if (fragmentId > 0 && total > 0 && firstBuffer) return {h + 6, LANX_FRAME_EXT};
  if (fragmentId > 0 && (total == 0 || (total > 0 && !firstBuffer))) return {h + 2, LANX_FRAME_EXT};
  if (total == -1) return {h, LANX_FRAME_PACKED};
  return {h, 0};
}

// Frames one buffer in place: data moves back to the frame's start and
// length becomes the frame's length.
void frameInPlace(const LanxConnection *c, KytPoolBuffer *b, const FrameKind &k, uint8_t flags,
                  uint32_t total, uint8_t id) {
  int32_t payload = static_cast<int32_t>(b->length);
  b->data -= k.headerSize;
  b->length = static_cast<uint64_t>(putFrame(c, b->data, k.headerSize, payload, flags, total, id));
}

// Compresses the payload of b into one frame, or two when the compressed
// form does not fit one buffer. On success *first (and *second) hold framed
// buffers and b is given back.
int compressFrames(LanxSession *s, LanxConnection *c, KytPoolBuffer *b, const FrameKind &k,
                   uint32_t total, uint8_t id, KytPoolBuffer **first, KytPoolBuffer **second,
                   LanxError *error) {
  *first = *second = nullptr;
  uint64_t size = static_cast<uint64_t>(frameRoom(c));
  KytPoolBuffer *cb = takeOutput(s, c, size, error);
  if (!cb) {
    LANX_ERR(error, s, 1, 0,
             "<%s:%d> lanxIntWrtSess() Compress Failed.   No buffers available to compress into.");
    return -1;
  }
  int32_t f = c->version->footerLength;
  LanxCompressBuffer z;
  z.inData = b->data;
  z.inLength = static_cast<uint32_t>(b->length);
  z.outData = cb->data + k.headerSize;
  z.outLength = static_cast<uint32_t>(cb->capacity) - static_cast<uint32_t>(k.headerSize + f);
  if (c->sendComp->compress(c->compressor, &z, error) < 0) {
    error->owner = s;
    error->code = 1;
    releaseOne(cb);
    return -1;
  }
  int32_t produced = static_cast<int32_t>(z.outData - (cb->data + k.headerSize));
  uint8_t flags = static_cast<uint8_t>(k.flags | LANX_FRAME_COMPRESSED);
  if (z.inLength == 0 && z.outLength > 0) {
    cb->length = static_cast<uint64_t>(putFrame(c, cb->data, k.headerSize, produced, flags, total, id));
    *first = cb;
    return 0;
  }
  // The rest goes into a second frame with the plain header and 0x04 alone.
  KytPoolBuffer *cb2 = takeOutput(s, c, size, error);
  if (!cb2) {
    LANX_ERR(error, s, 1, 0,
             "<%s:%d> lanxIntWrtSess() Compress Failed.  No buffers available to compress into.");
    releaseOne(cb);
    return -1;
  }
  int32_t h = c->version->headerLength;
  z.outData = cb2->data + h;
  z.outLength = static_cast<uint32_t>(cb2->capacity) - static_cast<uint32_t>(h + f);
  if (c->sendComp->compress(c->compressor, &z, error) < 0 || z.inLength != 0 || z.outLength == 0) {
    if (error->text[0] == 0 || z.inLength != 0 || z.outLength == 0)
      LANX_ERR(error, s, 1, 0,
               "<%s:%d> lanxIntWrtSess() Compress Failed.  No buffers available to compress into.");
    error->owner = s;
    error->code = 1;
    releaseOne(cb);
    releaseOne(cb2);
    return -1;
  }
  int32_t produced2 = static_cast<int32_t>(z.outData - (cb2->data + h));
  cb->length = static_cast<uint64_t>(putFrame(c, cb->data, k.headerSize, produced,
                                              static_cast<uint8_t>(flags | LANX_FRAME_CONTINUES), total, id));
  cb2->length = static_cast<uint64_t>(putFrame(c, cb2->data, h, produced2, LANX_FRAME_COMPRESSED, 0, 0));
  *first = cb;
  *second = cb2;
  return 0;
}

// Queues (or with flushHint 1 writes at once) one framed buffer. A complete
// direct write on a chunked stream that is to end ends it, as a flush does;
// false when its last chunk could not be written. A frame with more of the
// same call behind it (the fragments of a large message) is queued and the
// hint turns into a flush, so that all of them leave in gather writes
// instead of one write per frame.
bool queueFrame(LanxSession *s, LanxConnection *c, KytPoolBuffer *b, int32_t priority, bool more,
                int32_t *flushHint, LanxError *error, bool dump = true) {
  if (dump) dumpOut(c, b->data, static_cast<int32_t>(b->length));
  if (*flushHint == 1 && queuesEmpty(c) && !more) {
    int32_t n = writeDirect(s, c, b, error);
    if (shutDown(c)) {
      releaseOne(b);
      LANX_ERR(error, s, 1, 0, "<%s:%d> lanxIntWrtSess() failed due to session shutdown.");
      return false;
    }
    if (n == static_cast<int32_t>(b->length)) {
      releaseOne(b);
      if ((c->flags & LANX_CONN_END_CHUNKED) && lanxEndChunkedStream(c) < 0) {
        LANX_ERR(error, s, 1, lanxLastError(), "<%s:%d> lanxIntWrtSess() Error writing chunk footer(%d)",
                 lanxLastError());
        return false;
      }
      return true;
    }
    *flushHint = 2;
    if (n > 0) {
      b->data += n;
      b->length -= static_cast<uint64_t>(n);
      enqueue(c, b, priority);
      c->partialPriority = priority;
      return true;
    }
  } else if (*flushHint == 1) {
    *flushHint = 2;
  }
  enqueue(c, b, priority);
  return true;
}

int32_t intWrite(LanxSession *s, LanxConnection *c, KytPoolBuffer **buffer, int32_t total,
                 int32_t writeFlags, int32_t fragmentId, int32_t *bytesWritten,
                 int32_t *uncompressedBytes, int32_t *flushHint, LanxError *error) {
  int32_t framed = 0;
  int32_t plain = 0;
  KytPoolBuffer *b = *buffer;
  bool firstBuffer = true;
  while (b) {
    if (shutDown(c)) {
      LANX_ERR(error, s, 1, 0, "<%s:%d> lanxIntWrtSess() failed due to session shutdown.");
      goto fail;
    }
    uint32_t version = c->version->connectionVersion;
    if (version < 19 || version > 21) {
      LANX_ERR(error, s, 1, 0, "<%s:%d> lanxIntWrtSess() bad version 0x%x.", version);
      goto fail;
    }
    FrameKind k = kindOf(c, total, fragmentId, firstBuffer);
    int32_t priority = static_cast<int32_t>(b->callerC);
    int32_t front = b->callerA;
    int32_t payload = static_cast<int32_t>(b->length);
    if (k.headerSize > front || b->length > b->capacity ||
        payload + k.headerSize > kFrameLengthMax) {
      LANX_ERR(error, s, 5, 0, "<%s:%d> lanxIntWrtSess() buffer has no room for its frame (%d).",
               payload);
      goto fail;
    }
    KytPoolBuffer *next = b->next;
    b->next = nullptr;
    *buffer = next;
    firstBuffer = false;
    if (payload == 0) {
      releaseOne(b);
      b = next;
      continue;
    }
    // Give the unused tail back when this is the pool's newest carve (a
    // buffer its payload fills has none: the pool is not asked).
    if (b->length < b->capacity) {
      char *data = b->data;
      uint64_t capacity = b->capacity;
      int32_t f = c->version->footerLength;
      b->data -= front;
      b->capacity = capacity + static_cast<uint64_t>(front + f);
      b->length = static_cast<uint64_t>(front + payload + f);
      c->outputPool->trimBuffer(c->outputPool, b);
      b->data = data;
      b->capacity = static_cast<uint64_t>(payload);
      b->length = static_cast<uint64_t>(payload);
    }
    uint8_t id = static_cast<uint8_t>(fragmentId);
    uint32_t fragTotal = total > 0 ? static_cast<uint32_t>(total) : 0;
    bool compress = c->compressor && payload >= c->compressionThreshold && !(writeFlags & 1) &&
                    (c->compressedPriority == -1 || c->compressedPriority == priority);
    plain += payload + k.headerSize;
    if (!compress) {
      frameInPlace(c, b, k, static_cast<uint8_t>(k.flags | LANX_FRAME_DATA), fragTotal, id);
      framed += static_cast<int32_t>(b->length);
      if (!queueFrame(s, c, b, priority, next != nullptr, flushHint, error)) {
        *buffer = next;
        goto fail;
      }
    } else {
      if (c->compressedPriority == -1) c->compressedPriority = priority;
      if ((c->debugFlags & LANX_DEBUG_OUTPUT) && lanxGlobals.outputDump) {
        KytPoolBuffer view = *b;
        frameInPlace(c, &view, k, static_cast<uint8_t>(k.flags | LANX_FRAME_DATA), fragTotal, id);
        lanxDump(c, 0, view.data, static_cast<int32_t>(view.length));
      }
      KytPoolBuffer *first, *second;
      if (compressFrames(s, c, b, k, fragTotal, id, &first, &second, error) < 0) {
        b->next = next;
        *buffer = b;
        goto fail;
      }
      releaseOne(b);
      bool ended = true;  // both frames are handed on even when the first ended a stream badly
      auto more = [&](KytPoolBuffer *fb) { return next != nullptr || (fb == first && second != nullptr); };
      for (KytPoolBuffer *fb : {first, second}) {
        if (!fb) continue;
        framed += static_cast<int32_t>(fb->length);
        // The compressed frame is dumped only when asked for.
        const bool dump = c->debugFlags & LANX_DEBUG_COMPRESSED;
        ended = queueFrame(s, c, fb, priority, more(fb), flushHint, error, dump) && ended;
      }
      if (!ended) {
        *buffer = next;
        goto fail;
      }
    }
    b = next;
  }
  *buffer = nullptr;
  if (bytesWritten) *bytesWritten = framed;
  if (uncompressedBytes) *uncompressedBytes = plain;
  return 0;
fail:
  // Frames already queued stay; the caller keeps what was not taken.
  if (bytesWritten) *bytesWritten = framed;
  if (uncompressedBytes) *uncompressedBytes = plain;
  return -1;
}

int32_t intFlush(LanxSession *s, LanxConnection *c, LanxError *error) {
  // Nothing queued and no chunked stream to end: nothing to do (the common
  // case of a flush behind a message that went out at once).
  if (!(c->flags & LANX_CONN_END_CHUNKED) && queueListsEmpty(c)) return lanxQueuedBytes(c);
  for (;;) {
    LanxIoBuf vec[kMaxFramesPerRound];
    KytPoolBuffer *frames[kMaxFramesPerRound];
    int32_t priorities[kMaxFramesPerRound];
    int32_t n = 0;
    int32_t total = 0;
    kyt_dlink *cursor[3];
    for (int p = 0; p < 3; ++p) cursor[p] = c->queues[p].buffers.next;
    // Takes the next untaken frame of priority p; false when there is none.
    auto take = [&](int p) -> bool {
      while (cursor[p] != endOf(c->queues[p])) {
        KytPoolBuffer *b = bufferOf(cursor[p]);
        cursor[p] = cursor[p]->next;
        if (b->length == 0) {
          kyt_dlist_remove(0, b);
          releaseOne(b);
          continue;
        }
        vec[n].len = static_cast<uint32_t>(b->length);
        vec[n].buf = b->data;
        frames[n] = b;
        priorities[n] = p;
        total += static_cast<int32_t>(b->length);
        ++n;
        return true;
      }
      return false;
    };
    // While a chunked stream is to be ended, frames go one at a time.
    const int32_t limit = (c->flags & LANX_CONN_END_CHUNKED) ? 1 : kMaxFramesPerRound;
    if (c->partialPriority >= 0) take(c->partialPriority);
    int32_t strategyLength = 0;
    while (strategyLength < LANX_STRATEGY_MAX && c->strategy[strategyLength] != LANX_STRATEGY_END)
      ++strategyLength;
    int32_t misses = 0;
    while (n < limit && strategyLength > 0) {
      int p = c->strategy[c->strategyPos];
      if (++c->strategyPos >= LANX_STRATEGY_MAX || c->strategy[c->strategyPos] == LANX_STRATEGY_END)
        c->strategyPos = 0;
      if (take(p)) {
        misses = 0;
      } else if (++misses >= strategyLength) {
        if (!take(2)) break;
        misses = 0;
      }
    }
    if (n == 0) break;
    int32_t written = writeLettingGo(s, c, [&] {
      return writeFrames(c, outputOf(c), vec, n, total, blocking(c) ? LANX_IO_WAIT : 0, error);
    });
    if (shutDown(c)) {
      LANX_ERR(error, s, 1, 0, "<%s:%d> Session Shutdown (%d)", 0);
      return -1;
    }
    if (written < 0 && chunked(c) && c->replacementSocket >= 0) {
      // The streaming channel broke: its replacement takes over.
      lanxTakeReplacementOutput(c);
      written = c->tfuncs->gatherWrite(outputOf(c), vec, n, total, blocking(c) ? LANX_IO_WAIT : 0, error);
    }
    if (written < 0) {
      int e = lanxLastError();
      LANX_ERR_APPEND(error, s, 2, e, "<%s:%d> lanxWrite() failed: (%d)", e);
      return -1;
    }
    int32_t left = written;
    c->partialPriority = -1;
    for (int32_t i = 0; i < n; ++i) {
      KytPoolBuffer *b = frames[i];
      LanxQueue &q = c->queues[priorities[i]];
      int32_t len = static_cast<int32_t>(b->length);
      if (left >= len) {
        left -= len;
        q.bytes -= len;
        kyt_dlist_remove(0, b);
        releaseOne(b);
        continue;
      }
      if (left > 0) {
        b->data += left;
        b->length -= static_cast<uint64_t>(left);
        q.bytes -= left;
      }
      c->partialPriority = priorities[i];
      break;
    }
    // A blocking session goes on until everything is out.
    if (!blocking(c) || written == 0) break;
  }
  if ((c->flags & LANX_CONN_END_CHUNKED) && lanxQueuedBytes(c) == 0 && lanxEndChunkedStream(c) < 0) {
    LANX_ERR(error, s, 1, lanxLastError(), "<%s:%d> lanxIntFlushSess() Error writing chunk footer(%d)",
             lanxLastError());
    return -1;
  }
  return lanxQueuedBytes(c);
}

}  // namespace

void lanxSetDefaultStrategy(LanxConnection *c) {
  static const uint8_t kDefault[] = {0, 1, 0, 2, 0, 1, LANX_STRATEGY_END};
  memcpy(c->strategy, kDefault, sizeof(kDefault));
  c->strategyPos = 0;
  c->partialPriority = -1;
  c->compressedPriority = -1;
}

int32_t lanxQueuedBytes(const LanxConnection *c) {
  return c->queues[0].bytes + c->queues[1].bytes + c->queues[2].bytes;
}

void lanxDropQueues(LanxConnection *c) {
  for (LanxQueue &q : c->queues) {
    if (!q.buffers.next) continue;
    while (auto *b = static_cast<KytPoolBuffer *>(kyt_dlist_remove_first(&q.buffers, 0))) releaseOne(b);
    q.bytes = 0;
  }
}

namespace {

void keepSpare(KytPoolBuffer **spare, KytPoolBuffer **buffer) {
  if (!*buffer) return;
  if (*spare) kytSmplcReleaseBuffer(*spare);
  *spare = *buffer;
  *buffer = nullptr;
}

// Every buffer the pool handed out has come back.
bool poolIsIdle(KytBufferPool *pool) {
  auto *p = reinterpret_cast<KytDfltcPool *>(pool);
  auto empty = [](kyt_dlist &l) { return l.next == reinterpret_cast<kyt_dlink *>(&l); };
  return pool->refCount == 1 && empty(p->usedBlocks) && empty(p->borrowed) &&
         (!p->currentBlock || p->currentBlock->bufferCount == 0);
}

}  // namespace

void lanxDropReadBuffers(LanxConnection *c) {
  keepSpare(&c->spareDecomp, &c->decompBuffer);
  keepSpare(&c->spareInput, &c->inputBuffer);
  c->readBuffer = nullptr;
  if (c->outputPool) {
    if (poolIsIdle(c->outputPool)) {
      if (c->spareOutputPool) c->spareOutputPool->dropRef(c->spareOutputPool);
      c->spareOutputPool = c->outputPool;
    } else {
      c->outputPool->dropRef(c->outputPool);
    }
    c->outputPool = nullptr;
  }
}

KytPoolBuffer *lanxTakeSimple(KytPoolBuffer **spare, uint64_t size) {
  if (*spare && (*spare)->capacity == size) {
    KytPoolBuffer *b = *spare;
    *spare = nullptr;
    b->length = 0;
    return b;
  }
  if (*spare) kytSmplcReleaseBuffer(*spare);
  *spare = nullptr;
  return kytSmplcGetBuffer(lanxGlobals.simplePool, size);
}

KytBufferPool *lanxTakeOutputPool(LanxConnection *c, int32_t guaranteed, int64_t blockSize,
                                  KytBufferPool *parent, int32_t maxParentBlocks) {
  KytBufferPool *spare = c->spareOutputPool;
  c->spareOutputPool = nullptr;
  if (spare) {
    auto *p = reinterpret_cast<KytDfltcPool *>(spare);
    if (spare->maxBlocks == guaranteed && p->parent == parent && p->maxParentBlocks == maxParentBlocks &&
        (blockSize == -1 || spare->blockSize == blockSize))
      return spare;
    spare->dropRef(spare);
  }
  if (blockSize == -1)
    return kyt_dfltcAllocPool(guaranteed, guaranteed, 10, parent, maxParentBlocks, &c->poolLock);
  return kytDfltcAllocConfiguredPool(guaranteed, guaranteed, 10, blockSize, parent, maxParentBlocks,
                                     &c->poolLock);
}

void lanxFreeSpares(LanxConnection *c) {
  if (c->spareInput) kytSmplcReleaseBuffer(c->spareInput);
  if (c->spareDecomp) kytSmplcReleaseBuffer(c->spareDecomp);
  if (c->spareOutputPool) c->spareOutputPool->dropRef(c->spareOutputPool);
  c->spareInput = c->spareDecomp = nullptr;
  c->spareOutputPool = nullptr;
  c->textUsed = 0;
}

void lanxDump(LanxConnection *c, int input, const char *bytes, int32_t length) {
  LanxDumpFunc hook = input ? lanxGlobals.inputDump : lanxGlobals.outputDump;
  if (hook) hook(bytes, length, c->socket);
}

extern "C" {

KytPoolBuffer *lanxDataBuffer(LanxSession *session, int32_t size, int32_t reserve, LanxError *error) {
  if (!session) {
    LANX_NULL_ARG(error, "lanxDataBuffer", "socket");
    return nullptr;
  }
  OutputTurn turn(session);
  lanxEnter(session->lock);
  LanxConnection *c = session->connection;
  KytPoolBuffer *result = nullptr;
  if (!c || shutDown(c) || !c->outputPool || c->state != LANX_HS_ACTIVE || size < 0 || reserve < 0) {
    if (!c || shutDown(c))
      LANX_ERR(error, session, 1, 0, "<%s:%d> lanxDataBuffer() failed due to session shutdown.");
    else if (c->state == LANX_HS_ACTIVE && !c->outputPool)
      noOutputPool(session, "lanxDataBuffer", error);
    else
      LANX_ERR(error, session, 5, 0, "<%s:%d> lanxDataBuffer() invalid request (%d,%d).", size, reserve);
    lanxLeave(session->lock);
    return nullptr;
  }
  int32_t h = c->version->headerLength;
  int32_t f = c->version->footerLength;
  if (size + h + f <= frameRoom(c)) {
    result = takeOutput(session, c, static_cast<uint64_t>(size + h + f + reserve), error);
    if (result) {
      result->data += reserve + h;
      result->capacity -= static_cast<uint64_t>(h + f + reserve);
      result->callerB = static_cast<uint16_t>(reserve);
      result->callerA = static_cast<uint16_t>(reserve + h);
    }
  } else {
    // A chain of fragment frames: the first with room for the 6 extension
    // bytes of a first fragment, the others for the 2 of a further one.
    KytPoolBuffer *last = nullptr;
    int32_t remaining = size;
    bool first = true;
    while (remaining > 0) {
      int32_t ext = first ? 6 : 2;
      int32_t room = frameRoom(c) - h - f - ext;
      int32_t piece = remaining < room ? remaining : room;
      KytPoolBuffer *b = takeOutput(session, c, static_cast<uint64_t>(piece + h + f + ext), error);
      if (!b) {
        releaseChain(result);
        result = nullptr;
        break;
      }
      b->data += h + ext;
      b->capacity = static_cast<uint64_t>(piece);
      b->callerA = static_cast<uint16_t>(h + ext);
      if (last)
        last->next = b;
      else
        result = b;
      last = b;
      remaining -= piece;
      first = false;
    }
  }
  if (!result)
    LANX_ERR(error, session, 4, 0,
             "<%s:%d> lanxDataBuffer() failed, the output buffer may need to be flushed");
  lanxLeave(session->lock);
  return result;
}

int32_t lanxReleaseDataBuffer(LanxSession *session, KytPoolBuffer *buffer, LanxError *error) {
  if (!session) {
    LANX_NULL_ARG(error, "lanxReleaseDataBuffer", "socket");
    return -1;
  }
  OutputTurn turn(session);
  lanxEnter(session->lock);
  releaseChain(buffer);
  int32_t queued = session->connection ? lanxQueuedBytes(session->connection) : 0;
  lanxLeave(session->lock);
  return queued;
}

int32_t lanxWrtSess(LanxSession *session, KytPoolBuffer **buffer, int32_t total, int32_t writeFlags,
                    int32_t fragmentId, int32_t *bytesWritten, int32_t *uncompressedBytes,
                    int32_t flushHint, LanxError *error) {
  if (!session) {
    LANX_NULL_ARG(error, "lanxWrtSess", "socket");
    return -1;
  }
  if (!buffer || !*buffer) {
    LANX_NULL_ARG(error, "lanxWrtSess", "buffer");
    return -1;
  }
  // The priority indexes the queues: refuse it before anything is taken.
  for (KytPoolBuffer *b = *buffer; b; b = b->next) {
    if (b->callerC > 2) {
      LANX_ERR(error, session, 5, 0, "<%s:%d> lanxWrtSess() invalid priority <%d>, must be 0, 1 or 2.",
               static_cast<int>(b->callerC));
      return -1;
    }
  }
  OutputTurn turn(session);
  lanxEnter(session->lock);
  LanxConnection *c = session->connection;
  if (!c || shutDown(c) || c->state != LANX_HS_ACTIVE) {
    if (!c || shutDown(c))
      LANX_ERR(error, session, 1, 0, "<%s:%d> lanxIntWrtSess() failed due to session shutdown.");
    else
      LANX_ERR(error, session, 1, 0, "<%s:%d> lanxWrtSess() session not active.");
    lanxLeave(session->lock);
    return -1;
  }
  if (!c->outputPool) {
    noOutputPool(session, "lanxWrtSess", error);
    lanxLeave(session->lock);
    return -1;
  }
  int32_t rc = intWrite(session, c, buffer, total, writeFlags, fragmentId, bytesWritten,
                        uncompressedBytes, &flushHint, error);
  if (rc == 0) {
    rc = lanxQueuedBytes(c);
    if (flushHint == 2 || rc > lanxHighWaterMark.load()) rc = intFlush(session, c, error);
  }
  lanxLeave(session->lock);
  return rc;
}

// The frames of a fragmented message written from the caller's bytes: the
// headers sit in their own entries of the gather write, so the payload is not
// copied into session buffers first. Taken only where the pool path would
// write the frames at once and in the same order (nothing queued, plain
// frames to a socket, a flush asked for or more than the high-water mark).
// A frame cut by a short write has its unsent rest queued in spare, ahead of
// anything else; frames not started are left to the caller.
int32_t lanxWrtFragmentsDirect(LanxSession *session, const char *data, const uint32_t *sizes, int32_t count,
                               uint32_t total, int32_t fragmentId, int32_t priority, int32_t flushHint,
                               KytPoolBuffer *spare, uint32_t *consumed, int32_t *spareTaken,
                               int32_t *bytesWritten, LanxError *error) {
  if (!session || !data || !sizes || !spare || !consumed || !spareTaken || count <= 0 ||
      count > kMaxFramesPerRound || priority < 0 || priority > 2)
    return kNotTaken;
  *consumed = 0;
  *spareTaken = 0;
  OutputTurn turn(session);
  lanxEnter(session->lock);
  LanxConnection *c = session->connection;
  const uint32_t version = c ? c->version->connectionVersion : 0;
  if (!c || shutDown(c) || c->state != LANX_HS_ACTIVE || !c->outputPool || chunked(c) ||
      !c->tfuncs->gatherWrite || c->compressor || (c->debugFlags & LANX_DEBUG_OUTPUT) || !queuesEmpty(c) ||
      c->partialPriority >= 0 || version < 19 || version > 21 || c->version->headerLength != 3) {
    lanxLeave(session->lock);
    return kNotTaken;
  }
  constexpr int32_t kFirst = 9, kFurther = 5;
  char headers[kMaxFramesPerRound][kFirst];
  int32_t lengths[kMaxFramesPerRound];
  LanxIoBuf vec[2 * kMaxFramesPerRound];
  // The room of the spare buffer, front space included: a cut frame's rest
  // must fit it, or the path is not taken.
  const uint64_t room = spare->callerA + spare->capacity;
  int32_t framed = 0;
  const char *at = data;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t header = i == 0 ? kFirst : kFurther;
    const int64_t length = header + int64_t{sizes[i]};
    if (sizes[i] == 0 || length > kFrameLengthMax || length > frameRoom(c) || static_cast<uint64_t>(length) > room) {
      lanxLeave(session->lock);
      return kNotTaken;
    }
    lengths[i] = static_cast<int32_t>(length);
    lanxPutFrameHeader(headers[i], header, lengths[i], LANX_FRAME_EXT | LANX_FRAME_DATA, i == 0 ? total : 0,
                       static_cast<uint8_t>(fragmentId));
    vec[2 * i] = {static_cast<uint32_t>(header), headers[i]};
    vec[2 * i + 1] = {sizes[i], const_cast<char *>(at)};
    at += sizes[i];
    framed += lengths[i];
  }
  if (flushHint == 0 && framed <= lanxHighWaterMark.load()) {
    lanxLeave(session->lock);
    return kNotTaken;
  }
  int32_t written = writeLettingGo(session, c, [&] {
    return c->tfuncs->gatherWrite(outputOf(c), vec, 2 * count, framed, blocking(c) ? LANX_IO_WAIT : 0, error);
  });
  if (shutDown(c)) {
    LANX_ERR(error, session, 1, 0, "<%s:%d> Session Shutdown (%d)", 0);
    lanxLeave(session->lock);
    return -1;
  }
  if (written < 0) {
    int e = lanxLastError();
    LANX_ERR_APPEND(error, session, 2, e, "<%s:%d> lanxWrite() failed: (%d)", e);
    lanxLeave(session->lock);
    return -1;
  }
  if (written == 0) {  // nothing went: the pool path queues the frames
    lanxLeave(session->lock);
    return kNotTaken;
  }
  int32_t left = written;
  int32_t sent = 0;
  for (int32_t i = 0; i < count && left > 0; ++i) {
    *consumed += sizes[i];
    sent += lengths[i];
    if (left >= lengths[i]) {
      left -= lengths[i];
      continue;
    }
    // The rest of a cut frame: its header's unsent bytes, then its payload's.
    char *out = spare->data - spare->callerA;
    const int32_t header = i == 0 ? kFirst : kFurther;
    int32_t n = 0;
    if (left < header) {
      memcpy(out, headers[i] + left, static_cast<size_t>(header - left));
      n = header - left;
      memcpy(out + n, vec[2 * i + 1].buf, sizes[i]);
      n += static_cast<int32_t>(sizes[i]);
    } else {
      const int32_t from = left - header;
      memcpy(out, vec[2 * i + 1].buf + from, sizes[i] - static_cast<uint32_t>(from));
      n = static_cast<int32_t>(sizes[i]) - from;
    }
    spare->next = nullptr;
    spare->data = out;
    spare->length = static_cast<uint64_t>(n);
    enqueue(c, spare, priority);
    c->partialPriority = priority;
    *spareTaken = 1;
    break;
  }
  if (bytesWritten) *bytesWritten = sent;
  int32_t rc = lanxQueuedBytes(c);
  // A blocking session goes on until everything is out, as a flush does.
  if (rc > 0 && blocking(c)) rc = intFlush(session, c, error);
  lanxLeave(session->lock);
  return rc;
}

int32_t lanxWrtHeader(LanxSession *session, LanxError *error) {
  if (!session) {
    LANX_NULL_ARG(error, "lanxWrtHeader", "socket");
    return -1;
  }
  OutputTurn turn(session);
  lanxEnter(session->lock);
  LanxConnection *c = session->connection;
  int32_t rc = -1;
  if (!c || shutDown(c)) {
    LANX_ERR(error, session, 1, 0, "<%s:%d> lanxIntWrtHeader() failed due to session shutdown.");
  } else if (c->state != LANX_HS_ACTIVE) {
    LANX_ERR(error, session, 1, 0, "<%s:%d> lanxWrtHeader() session not active.");
  } else if (!c->outputPool) {
    noOutputPool(session, "lanxWrtHeader", error);
  } else if (lanxQueuedBytes(c) > 0) {
    rc = intFlush(session, c, error);
  } else {
    int32_t h = c->version->headerLength;
    KytPoolBuffer *b = takeOutput(session, c, static_cast<uint64_t>(h), error);
    uint32_t version = c->version->connectionVersion;
    if (!b) {
      LANX_ERR(error, session, 4, 0,
               "<%s:%d> lanxIntWrtHeader() failed, the output buffer may need to be flushed");
    } else if (version < 19 || version > 21) {
      releaseOne(b);
      LANX_ERR(error, session, 1, 0, "<%s:%d> lanxIntWrtHeader() bad version 0x%x.", version);
    } else {
      if (chunked(c)) {
        // "3\r\n", the header, CR LF.
        int32_t line = lanxHttpPutChunkSize(b->data, kPingLength, 0);
        lanxPutFrameHeader(b->data + line, kPingLength, kPingLength, LANX_FRAME_DATA, 0, 0);
        memcpy(b->data + line + kPingLength, "\r\n", 2);
        b->length = static_cast<uint64_t>(line + kPingLength + 2);
      } else {
        lanxPutFrameHeader(b->data, h, h, LANX_FRAME_DATA, 0, 0);
        b->length = static_cast<uint64_t>(h);
      }
      dumpOut(c, b->data, static_cast<int32_t>(b->length));
      enqueue(c, b, 0);
      rc = intFlush(session, c, error);
    }
  }
  lanxLeave(session->lock);
  return rc;
}

int32_t lanxFlushSess(LanxSession *session, LanxError *error) {
  if (!session) {
    LANX_NULL_ARG(error, "lanxFlushSess", "socket");
    return -1;
  }
  OutputTurn turn(session);
  lanxEnter(session->lock);
  LanxConnection *c = session->connection;
  int32_t rc;
  if (!c || shutDown(c)) {
    LANX_ERR(error, session, 1, 0, "<%s:%d> lanx10IntFlushSess() failed due to session shutdown.");
    rc = -1;
  } else if (c->state != LANX_HS_ACTIVE) {
    rc = 0;  // nothing can be queued before the session is active
  } else if (!c->outputPool) {
    noOutputPool(session, "lanxFlushSess", error);
    rc = -1;
  } else {
    rc = intFlush(session, c, error);
  }
  lanxLeave(session->lock);
  return rc;
}

}  // extern "C"

namespace {

// fillInput's result when the session moved to its pending input socket.
constexpr int32_t kSwitched = -2;

// Reads more input: at most once on a non-blocking session. A partial frame
// near the end of the buffer moves to its start first, so that every frame
// up to the buffer size fits. Returns bytes read (0 none), or -1.
int32_t fillInput(LanxSession *s, LanxConnection *c, int32_t missing, bool first, LanxError *error) {
  KytPoolBuffer *in = c->inputBuffer;
  int32_t avail = static_cast<int32_t>(in->length) - c->readOffset;
  if (avail == 0) {
    in->length = 0;
    c->readOffset = 0;
  } else if (c->readOffset > 0 &&
             c->readOffset + c->bufferSize > static_cast<int32_t>(in->capacity)) {
    memmove(in->data, in->data + c->readOffset, static_cast<size_t>(avail));
    in->length = static_cast<uint64_t>(avail);
    c->readOffset = 0;
  }
  int32_t room = static_cast<int32_t>(in->capacity - in->length);
  int32_t want;
  int32_t flags;
  if (blocking(c) && !first) {
    want = missing;
    flags = LANX_IO_WAIT | LANX_IO_ALL;
  } else {
    want = c->readSize > missing ? c->readSize : missing;
    // The rest of an announced fragmented message is on its way: ask for all
    // the room there is, so that it comes in one read rather than two.
    if (c->fragmentDue > static_cast<uint32_t>(want)) want = room;
    flags = blocking(c) ? LANX_IO_WAIT : 0;
  }
  if (want > room) want = room;
  if (want <= 0) return 0;
  // The session's lock is free while the read waits (the caller holds it
  // once): writers go on meanwhile, and a shutdown is seen once it is back.
  lanxLeave(s->lock);
  int32_t n = c->tfuncs->read(c->transport, in->data + in->length, want, flags, error);
  lanxEnter(s->lock);
  if (shutDown(c)) {
    LANX_ERR(error, s, 1, 0, "<%s:%d> lanxReadSess() failed due to session shutdown.");
    return -1;
  }
  if (n < 0 && lanxSwitchToPendingInput(s, c)) return kSwitched;
  if (n == -2) {
    LANX_ERR_APPEND(error, s, 2, 0, "<%s:%d> lanxRead() failed: the peer closed the connection.");
    return -1;
  }
  if (n < 0) {
    int e = lanxLastError();
    LANX_ERR_APPEND(error, s, 2, e, "<%s:%d> lanxRead() failed: (%d)", e);
    return -1;
  }
  in->length += static_cast<uint64_t>(n);
  return n;
}

}  // namespace

KytPoolBuffer *lanxIntReadSess(LanxSession *s, int *readRet, int *moreData, uint32_t *fragmentTotal,
                               int *fragmentId, int *packed, LanxError *error) {
  LanxConnection *c = s->connection;
  *readRet = 0;
  *moreData = 0;
  KytPoolBuffer *in = c->inputBuffer;
  // Incoming data is never chunked: the chunk line is not part of its header.
  const int32_t minHeader = c->version->headerLength - (chunked(c) ? kChunkLine : 0);
  bool canRead = true;
  bool firstRead = true;
  for (;;) {
    int32_t avail = static_cast<int32_t>(in->length) - c->readOffset;
    const char *p = in->data + c->readOffset;
    int32_t frameLength = avail >= minHeader ? lanxGet16(p) : 0;
    uint8_t flags = avail >= minHeader ? static_cast<uint8_t>(p[2]) : 0;
    if (avail >= minHeader) {
      uint32_t version = c->version->connectionVersion;
      if (version < 19 || version > 21) {
        LANX_ERR(error, s, 1, 0, "<%s:%d> Connection Version: 0x%x", version);
        *readRet = -1;
        return nullptr;
      }
      if (frameLength < minHeader || frameLength > c->bufferSize ||
          frameLength > static_cast<int32_t>(in->capacity) ||
          ((flags & LANX_FRAME_EXT) && frameLength < minHeader + 1)) {
        LANX_ERR(error, s, 1, 0, "<%s:%d> Invalid Message Size: (%d,%d)", frameLength,
                 static_cast<int>(in->capacity));
        *readRet = -1;
        return nullptr;
      }
      if (!(flags & LANX_FRAME_COMPRESSED) && !(flags & LANX_FRAME_DATA)) {
        LANX_ERR(error, s, 1, 0, "<%s:%d> Invalid Message Opcode: (%d)", flags);
        *readRet = -1;
        return nullptr;
      }
      if ((flags & LANX_FRAME_COMPRESSED) && !c->decompressor) {
        LANX_ERR(error, s, 2, 0,
                 "<%s:%d> lanxRead() Attempting to decompress when compression not enabled.");
        *readRet = -1;
        return nullptr;
      }
    }
    int32_t need = avail >= minHeader ? frameLength : minHeader;
    if (avail < need) {
      if (!canRead) return nullptr;
      int32_t n = fillInput(s, c, need - avail, firstRead, error);
      firstRead = false;
      if (n == kSwitched) {
        *readRet = -2;
        return nullptr;
      }
      if (n < 0) {
        *readRet = -1;
        return nullptr;
      }
      if (!blocking(c)) canRead = false;
      if (n == 0 && !blocking(c)) return nullptr;
      continue;
    }
    // A whole frame is in: its extension must lie inside it.
    int32_t header = minHeader;
    uint8_t ext = 0;
    uint32_t total = 0;
    int32_t id = 0;
    if (flags & LANX_FRAME_EXT) {
      ext = static_cast<uint8_t>(p[minHeader]);
      header = (ext & LANX_EXT_FIRST) ? minHeader + 6 : (ext & LANX_EXT_FURTHER) ? minHeader + 2 : minHeader + 1;
      if (frameLength < header) {
        LANX_ERR(error, s, 1, 0, "<%s:%d> Invalid Message Size: (%d,%d)", frameLength,
                 static_cast<int>(in->capacity));
        *readRet = -1;
        return nullptr;
      }
      const uint32_t payload = static_cast<uint32_t>(frameLength - header);
      if (ext & LANX_EXT_FIRST) {
        total = lanxGet32(p + minHeader + 1);
        id = static_cast<uint8_t>(p[minHeader + 5]);
        c->fragmentDue = total > payload ? total - payload : 0;
      } else if (ext & LANX_EXT_FURTHER) {
        id = static_cast<uint8_t>(p[minHeader + 1]);
        c->fragmentDue = c->fragmentDue > payload ? c->fragmentDue - payload : 0;
      }
    }
    c->readOffset += frameLength;
    int32_t left = static_cast<int32_t>(in->length) - c->readOffset;
    if (left == 0) {
      in->length = 0;
      c->readOffset = 0;
    }
    KytPoolBuffer *rb = c->readBuffer;
    if (!(flags & LANX_FRAME_COMPRESSED)) {
      if ((c->debugFlags & LANX_DEBUG_INPUT) && lanxGlobals.inputDump) lanxDump(c, 1, p, frameLength);
      rb->data = const_cast<char *>(p) + header;
      rb->length = rb->capacity = static_cast<uint64_t>(frameLength - header);
      if (packed) *packed = (flags & LANX_FRAME_PACKED) ? 1 : 0;
      if (fragmentTotal) *fragmentTotal = total;
      if (fragmentId) *fragmentId = id;
    } else {
      KytPoolBuffer *d = c->decompBuffer;
      if (!c->decompContinuing) {
        d->length = 0;
        c->decompPacked = (flags & LANX_FRAME_PACKED) ? 1 : 0;
        c->decompFragmentTotal = total;
        c->decompFragmentId = id;
      }
      int32_t payload = frameLength - header;
      if (payload > 0) {
        LanxCompressBuffer z;
        z.inData = const_cast<char *>(p) + header;
        z.inLength = static_cast<uint32_t>(payload);
        z.outData = d->data + d->length;
        z.outLength = static_cast<uint32_t>(d->capacity - d->length);
        if (c->recvComp->decompress(c->decompressor, &z, error) < 0) {
          error->owner = s;
          error->code = 2;
          *readRet = -1;
          return nullptr;
        }
        if (z.inLength != 0) {
          LANX_ERR(error, s, 2, 0, "<%s:%d> lanxRead() decompress failed.");
          *readRet = -1;
          return nullptr;
        }
        d->length = static_cast<uint64_t>(z.outData - d->data);
      }
      if (flags & LANX_FRAME_CONTINUES) {
        c->decompContinuing = 1;
        *moreData = left;
        continue;
      }
      c->decompContinuing = 0;
      if ((c->debugFlags & LANX_DEBUG_INPUT) && lanxGlobals.inputDump)
        lanxDump(c, 1, d->data, static_cast<int32_t>(d->length));
      rb->data = d->data;
      rb->length = rb->capacity = d->length;
      if (packed) *packed = c->decompPacked;
      if (fragmentTotal) *fragmentTotal = c->decompFragmentTotal;
      if (fragmentId) *fragmentId = c->decompFragmentId;
    }
    rb->callerA = static_cast<uint16_t>(c->protocolType & 0xFF);
    *moreData = left;
    *readRet = 1;
    return rb;
  }
}

extern "C" KytPoolBuffer *lanxReadSess(LanxSession *session, int *readRet, int *moreData,
                                       uint32_t *fragmentTotal, int *fragmentId, int *packed,
                                       LanxError *error) {
  int ignoredRet, ignoredMore;
  if (!readRet) readRet = &ignoredRet;
  if (!moreData) moreData = &ignoredMore;
  *moreData = 0;
  if (!session) {
    LANX_NULL_ARG(error, "lanxReadSess", "socket");
    *readRet = -1;
    return nullptr;
  }
  lanxEnter(session->lock);
  LanxConnection *c = session->connection;
  KytPoolBuffer *result = nullptr;
  if (!c || shutDown(c)) {
    LANX_ERR(error, session, 1, 0, "<%s:%d> lanxReadSess() failed due to session shutdown.");
    *readRet = -1;
  } else if ((__atomic_load_n(&c->status, __ATOMIC_ACQUIRE) & LANX_STATUS_BUSY) || c->state != LANX_HS_ACTIVE) {
    *readRet = 0;
  } else {
    __atomic_fetch_or(&c->status, static_cast<uint8_t>(LANX_STATUS_BUSY), __ATOMIC_ACQ_REL);
    result = lanxIntReadSess(session, readRet, moreData, fragmentTotal, fragmentId, packed, error);
    __atomic_fetch_and(&c->status, static_cast<uint8_t>(~LANX_STATUS_BUSY), __ATOMIC_ACQ_REL);
  }
  lanxLeave(session->lock);
  return result;
}
