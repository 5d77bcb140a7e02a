// The socket transport's message path: buffers of any size (cut into
// fragments on write, reassembled on read) and packed buffers (several small
// messages behind 2-byte big-endian lengths in one session message, handed
// out one by one on read).
#include <errno.h>
#include <stddef.h>
#include <string.h>

#include <atomic>

#include "Lanx/Impl/lanxsrvr.h"
#include "Trox/Impl/trox.h"
#include "Trox/Impl/troxImpl_int.h"
#include "transport_utils/kytAlloc.h"

namespace {

constexpr const char *kTroxSource = "Trox/Impl/troxSocketMsgPath.cpp";
const int32_t kBufferLink = static_cast<int32_t>(offsetof(TroxBuffer, listLink));
const int32_t kEntryLink = static_cast<int32_t>(offsetof(TroxReassemblyEntry, listLink));

std::atomic<uint32_t> messageLimit{TROX_REASSEMBLY_MESSAGE_LIMIT};
std::atomic<uint32_t> channelLimit{TROX_REASSEMBLY_CHANNEL_LIMIT};
std::atomic<uint64_t> budget{TROX_REASSEMBLY_PROCESS_LIMIT};
std::atomic<uint64_t> held{0};

// Takes n bytes of the process-wide budget; false when they would pass it.
bool reserve(uint64_t n) {
  uint64_t now = held.load();
  do {
    if (now + n > budget.load()) return false;
  } while (!held.compare_exchange_weak(now, now + n));
  return true;
}

void unreserve(uint64_t n) { held.fetch_sub(n); }

// The smallest data block a first fragment starts with, and how much a block
// grows at a time (up to the message's total): a message of up to 64 KiB
// takes one block, a larger one a few more.
constexpr uint32_t kFirstCapacity = 64 * 1024;
constexpr uint64_t kGrowth = 4;

LanxSession *sessionOf(TroxChannel *c) { return static_cast<LanxSession *>(c->transportConnection); }

uint32_t get16(const char *p) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(p[0])) << 8) | static_cast<uint8_t>(p[1]);
}
void put16(char *p, uint32_t v) {
  p[0] = static_cast<char>((v >> 8) & 0xFF);
  p[1] = static_cast<char>(v & 0xFF);
}

void inputDump(TroxChannel *c) {
  TroxDumpFunc hook = troxSocketInputDump();
  if ((c->dumpFlags & 0x10) && hook && c->readBuffer.length != 0)
    hook(c->readBuffer.data, c->readBuffer.length, c->socketId);
}

void freeEntry(TroxReassemblyEntry *e) { troxFreeReassemblyEntry(e); }

// Keeps a message's data block for the next large message when it is no
// larger than the limit and larger than the one kept (which is freed);
// otherwise frees it. Memory a channel holds for this stays bounded.
void keepBlock(char **spare, uint32_t *spareCapacity, char *data, uint32_t capacity) {
  if (capacity == 0 || capacity > TROX_SPARE_BLOCK_LIMIT || (*spare && *spareCapacity >= capacity)) {
    kytFree(data);
    return;
  }
  if (*spare) kytFree(*spare);
  *spare = data;
  *spareCapacity = capacity;
}

// The kept block when it holds n bytes (taken from the channel), else null.
char *takeBlock(char **spare, uint32_t *spareCapacity, uint32_t n) {
  if (!*spare || *spareCapacity < n) return nullptr;
  char *data = *spare;
  *spare = nullptr;
  *spareCapacity = 0;
  return data;
}

// The entry of an unfinished message ends the channel: its bytes would pass
// the process-wide budget.
int overBudget(TroxChannel *c, uint32_t total, TroxError *error) {
  TROX_ERR(error, c, TROX_RET_NO_BUFFERS,
           "troxRead() Fragmented message of size %u is over the reassembly limit.\n", total);
  troxChannelFailed(c);
  return -1;
}

// Room for `need` bytes in the entry's data block: it grows step by step up
// to the message's total, within the budget. False on failure (error filled).
bool makeRoom(TroxChannel *c, TroxReassemblyEntry *e, uint32_t need, TroxError *error) {
  if (need <= e->capacity) return true;
  uint64_t grown = kGrowth * e->capacity;
  uint32_t to = static_cast<uint32_t>(grown > e->totalLength ? e->totalLength : grown);
  if (to < need) to = need;
  if (!reserve(to - e->capacity)) {
    to = need;
    if (!reserve(to - e->capacity)) {
      overBudget(c, e->totalLength, error);
      return false;
    }
  }
  // A new message's first block may be the one its predecessor left.
  char *data = e->capacity == 0 ? takeBlock(&c->spareReadBlock, &c->spareReadCapacity, to) : nullptr;
  if (!data) data = static_cast<char *>(kytMalloc(to));
  if (!data) {
    unreserve(to - e->capacity);
    TROX_ERR(error, c, TROX_RET_NO_BUFFERS, "troxRead() Cannot allocate memory of size %d for read buffer.\n",
             static_cast<int>(e->totalLength));
    return false;
  }
  if (e->bytesReceived) memcpy(data, e->data, e->bytesReceived);
  kytFree(e->data);
  e->data = data;
  e->capacity = to;
  return true;
}

// A complete message leaves the budget: its block becomes the read buffer,
// its entry is kept for the next one.
void takeMessage(TroxChannel *c, TroxReassemblyEntry *e) {
  unreserve(e->capacity);
  c->readBuffer.data = e->data;
  c->readBuffer.length = e->totalLength;
  c->readBuffer.capacity = e->capacity;
  c->readBufferOwned = 1;
  if (c->spareEntry) {
    kytFree(e);
  } else {
    c->spareEntry = e;
  }
}

TroxReassemblyEntry *findEntry(TroxChannel *c, uint32_t id) {
  kyt_dlink *head = reinterpret_cast<kyt_dlink *>(&c->reassembly);
  for (kyt_dlink *l = c->reassembly.next; l != head; l = l->next) {
    auto *e = reinterpret_cast<TroxReassemblyEntry *>(reinterpret_cast<char *>(l) - kEntryLink);
    if (e->fragmentId == id) return e;
  }
  return nullptr;
}

// Bytes announced by the unfinished messages of a channel, but the one with
// the given id (which a new first fragment replaces).
uint64_t unfinishedBytes(TroxChannel *c, uint32_t exceptId) {
  uint64_t sum = 0;
  kyt_dlink *head = reinterpret_cast<kyt_dlink *>(&c->reassembly);
  for (kyt_dlink *l = c->reassembly.next; l != head; l = l->next) {
    auto *e = reinterpret_cast<TroxReassemblyEntry *>(reinterpret_cast<char *>(l) - kEntryLink);
    if (e->fragmentId != exceptId) sum += e->totalLength;
  }
  return sum;
}

// The next entry of the packed message at the channel's read offset into
// readBuffer. False when its length slot or its bytes run past the end.
bool nextPacked(TroxChannel *c, TroxError *error) {
  auto *pb = static_cast<KytPoolBuffer *>(c->pendingPackedBuffer);
  uint64_t end = pb->length;
  uint64_t at = c->packedReadOffset;
  if (at + 2 > end || at + 2 + get16(pb->data + at) > end) {
    uint32_t n = at + 2 <= end ? get16(pb->data + at) : 0;
    TROX_ERR(error, c, TROX_RET_FAILURE,
             "troxRead() Invalid packed message: entry of length %u at offset %u runs past its end (%u).\n",
             n, static_cast<uint32_t>(at), static_cast<uint32_t>(end));
    c->pendingPackedBuffer = nullptr;
    c->packedReadOffset = 0;
    troxChannelFailed(c);
    return false;
  }
  uint32_t n = get16(pb->data + at);
  c->readBuffer.length = n;
  c->readBuffer.data = pb->data + at + 2;
  c->readBufferOwned = 0;
  if (at + 2 + n == end) {
    c->pendingPackedBuffer = nullptr;
    c->packedReadOffset = 0;
  } else {
    c->packedReadOffset = static_cast<uint32_t>(at + 2 + n);
  }
  return true;
}

enum Status { kMessage = 0, kPing = 1, kIncomplete = 2 };

TroxBuffer *failRead(TroxChannel *c, int32_t *readRet) {
  troxReadUnlock(c);
  *readRet = TROX_RET_FAILURE;
  return nullptr;
}

// A first fragment: the message's block, or the message itself when the
// fragment holds all of it. -1 on failure (error filled).
int firstFragment(TroxChannel *c, const KytPoolBuffer *rb, uint32_t total, uint32_t id, TroxError *error) {
  uint32_t length = static_cast<uint32_t>(rb->length);
  if (length > total) {
    TROX_ERR(error, c, TROX_RET_NO_BUFFERS,
             "troxRead() Fragment of %u bytes runs past the end of a message of size %u.\n", length, total);
    return -1;
  }
  if (total > messageLimit.load() || unfinishedBytes(c, id) + total > channelLimit.load()) {
    TROX_ERR(error, c, TROX_RET_NO_BUFFERS,
             "troxRead() Fragmented message of size %u is over the reassembly limit.\n", total);
    return -1;
  }
  if (length == total) {
    // The whole message in one fragment: nothing waits for more.
    char *data = total ? takeBlock(&c->spareReadBlock, &c->spareReadCapacity, total) : nullptr;
    if (!data) data = static_cast<char *>(kytMalloc(total ? total : 1));
    if (!data) {
      TROX_ERR(error, c, TROX_RET_NO_BUFFERS, "troxRead() Cannot allocate memory of size %d for read buffer.\n",
               static_cast<int>(total));
      return -1;
    }
    if (length) memcpy(data, rb->data, length);
    c->readBuffer.data = data;
    c->readBuffer.length = total;
    c->readBuffer.capacity = total;
    c->readBufferOwned = 1;
    return kMessage;
  }
  // Only the bytes that arrived take memory: the block grows with further
  // fragments, never from the announced total at once.
  if (TroxReassemblyEntry *old = findEntry(c, id)) {
    kyt_dlist_remove(kEntryLink, old);
    freeEntry(old);
  }
  auto *e = static_cast<TroxReassemblyEntry *>(c->spareEntry);
  c->spareEntry = nullptr;
  if (!e) e = static_cast<TroxReassemblyEntry *>(kytMalloc(sizeof(TroxReassemblyEntry)));
  if (!e) {
    TROX_ERR(error, c, TROX_RET_NO_BUFFERS, "troxRead() Cannot allocate memory of size %d for read buffer.\n",
             static_cast<int>(total));
    return -1;
  }
  memset(e, 0, sizeof *e);
  e->totalLength = total;
  e->fragmentId = id;
  const uint32_t first = length > kFirstCapacity ? length : (total < kFirstCapacity ? total : kFirstCapacity);
  if (!makeRoom(c, e, first, error)) {
    kytFree(e);
    return -1;
  }
  if (length) memcpy(e->data, rb->data, length);
  e->bytesReceived = length;
  kyt_dlist_append(&c->reassembly, kEntryLink, e);
  return kIncomplete;
}

int furtherFragment(TroxChannel *c, const KytPoolBuffer *rb, uint32_t id, TroxError *error) {
  TroxReassemblyEntry *e = findEntry(c, id);
  if (!e || !e->data) {
    TROX_ERR(error, c, TROX_RET_NO_BUFFERS,
             "troxRead() Attempting to reassemble a message of size %d without seeing first fragment.\n", 0);
    return -1;
  }
  uint32_t length = static_cast<uint32_t>(rb->length);
  if (length > e->totalLength - e->bytesReceived) {
    TROX_ERR(error, c, TROX_RET_NO_BUFFERS,
             "troxRead() Fragment of %u bytes runs past the end of a message of size %u.\n", length,
             e->totalLength);
    kyt_dlist_remove(kEntryLink, e);
    freeEntry(e);
    return -1;
  }
  if (!makeRoom(c, e, e->bytesReceived + length, error)) {
    kyt_dlist_remove(kEntryLink, e);
    freeEntry(e);
    return -1;
  }
  if (length) memcpy(e->data + e->bytesReceived, rb->data, length);
  e->bytesReceived += length;
  if (e->bytesReceived < e->totalLength) return kIncomplete;
  kyt_dlist_remove(kEntryLink, e);
  takeMessage(c, e);
  return kMessage;
}

// The result of a write that failed in the session layer.
int32_t writeFailed(TroxChannel *c, TroxBuffer *b, KytPoolBuffer *handedBack, bool ownPiece,
                    const LanxError &lerr, TroxError *error) {
  if (handedBack) {
    troxChannelFailed(c);
    if (ownPiece) {
      LanxError ignored;
      lanxReleaseDataBuffer(sessionOf(c), handedBack, &ignored);
    } else {
      b->transportBuffer = handedBack;
    }
    troxConvertError(error, c, &lerr);
    return TROX_RET_FAILURE;
  }
  if (!ownPiece) b->transportBuffer = nullptr;
  int e = lerr.sysError ? lerr.sysError : errno;
  if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK) return TROX_RET_WRITE_CALL_AGAIN;
  troxChannelFailed(c);
  troxConvertError(error, c, &lerr);
  return TROX_RET_WRITE_CALL_AGAIN;
}

void copyInto(KytPoolBuffer *sb, const char *from, uint32_t n, int32_t priority) {
  if (n) memcpy(sb->data, from, n);
  sb->length = n;
  sb->callerC = static_cast<uint32_t>(priority);
}

}  // namespace

void troxSetReassemblyLimits(uint32_t perMessage, uint32_t perChannel) {
  messageLimit.store(perMessage);
  channelLimit.store(perChannel);
}

void troxSetReassemblyBudget(uint64_t bytes) { budget.store(bytes); }

uint64_t troxReassemblyBytesHeld(void) { return held.load(); }

void troxDropSpareBlocks(TroxChannel *c) {
  if (c->spareWriteBlock) kytFree(c->spareWriteBlock);
  if (c->spareReadBlock) kytFree(c->spareReadBlock);
  if (c->spareEntry) kytFree(c->spareEntry);
  c->spareWriteBlock = nullptr;
  c->spareWriteCapacity = 0;
  c->spareReadBlock = nullptr;
  c->spareReadCapacity = 0;
  c->spareEntry = nullptr;
}

bool troxReassemblyReserve(uint64_t bytes) { return reserve(bytes); }
void troxReassemblyUnreserve(uint64_t bytes) { unreserve(bytes); }
uint32_t troxReassemblyMessageLimit(void) { return messageLimit.load(); }
uint32_t troxReassemblyChannelLimit(void) { return channelLimit.load(); }

void troxFreeReassemblyEntry(TroxReassemblyEntry *e) {
  if (!e) return;
  unreserve(e->capacity);
  kytFree(e->data);
  kytFree(e);
}

TroxBuffer *troxSocketRead(TroxChannel *c, int32_t *readRet, TroxError *error) {
  if (c->maxFragmentSize == 0 && troxSocketFetchSessionInfo(c, error) < 0) {
    *readRet = TROX_RET_FAILURE;
    return nullptr;
  }
  // Reads queue on the channel's read lock; the session's lock is taken
  // only by the session layer, and let go while the read waits for input.
  troxReadLock(c);
  if (c->readBuffer.length != 0 || c->readBufferOwned) {
    if (c->readBufferOwned)
      keepBlock(&c->spareReadBlock, &c->spareReadCapacity, c->readBuffer.data, c->readBuffer.capacity);
    c->readBuffer.length = 0;
    c->readBuffer.data = nullptr;
    c->readBuffer.capacity = 0;
    c->readBufferOwned = 0;
  }
  if (c->pendingPackedBuffer) {
    if (!nextPacked(c, error)) return failRead(c, readRet);
    troxReadUnlock(c);
    *readRet = 1;
    inputDump(c);
    return &c->readBuffer;
  }
  LanxSession *s = sessionOf(c);
  int lret = 0, more = 0, fragmentId = 0, packed = 0;
  uint32_t total = 0;
  LanxError lerr;
  lanxErrorReset(&lerr);
  KytPoolBuffer *rb = lanxReadSess(s, &lret, &more, &total, &fragmentId, &packed, &lerr);
  if (lret != 1 || !rb) {
    if (lret == -1) {
      troxChannelFailed(c);
      troxConvertError(error, c, &lerr);
      *readRet = TROX_RET_FAILURE;
    } else if (lret == -2) {
      c->oldSocketId = s->oldSocketId;
      c->socketId = s->socketId;
      *readRet = TROX_RET_SOCKET_CHANGED;
    } else {
      *readRet = TROX_RET_READ_WOULD_BLOCK;
    }
    troxReadUnlock(c);
    return nullptr;
  }
  int status;
  if (total > 0) {
    status = firstFragment(c, rb, total, static_cast<uint32_t>(fragmentId), error);
    if (status < 0) return failRead(c, readRet);
  } else if (fragmentId != 0) {
    status = furtherFragment(c, rb, static_cast<uint32_t>(fragmentId), error);
    if (status < 0) return failRead(c, readRet);
  } else if (rb->length == 0) {
    status = kPing;
  } else if (packed) {
    c->pendingPackedBuffer = rb;
    c->packedReadOffset = 0;
    if (!nextPacked(c, error)) return failRead(c, readRet);
    troxReadUnlock(c);
    *readRet = 1;
    inputDump(c);
    return &c->readBuffer;
  } else {
    c->readBuffer.data = rb->data;
    c->readBuffer.length = static_cast<uint32_t>(rb->length);
    c->readBufferOwned = 0;
    status = kMessage;
  }
  troxReadUnlock(c);
  if (more) {
    *readRet = more;
    if (status != kMessage) return nullptr;
    inputDump(c);
    return &c->readBuffer;
  }
  if (status == kIncomplete) {
    *readRet = 1;
    return nullptr;
  }
  inputDump(c);
  if (status == kPing) {
    *readRet = TROX_RET_READ_PING;
    return nullptr;
  }
  *readRet = 0;
  return &c->readBuffer;
}

TroxBuffer *troxSocketGetBuffer(TroxChannel *c, uint32_t size, uint8_t packable, TroxError *error) {
  if (c->maxFragmentSize == 0 && troxSocketFetchSessionInfo(c, error) < 0) return nullptr;
  LanxSession *s = sessionOf(c);
  LanxError lerr;
  lanxErrorReset(&lerr);
  uint64_t request = size;
  if (size > c->maxFragmentSize) {
    if (packable) {
      TROX_ERR(error, c, TROX_RET_FAILURE,
               "troxGetBuffer() Cannot get fragmented buffer and do message packing.\n");
      return nullptr;
    }
    LanxSessionInfo info;
    int32_t used = -1;
    if (lanxSessInfo(s, &info, &lerr) < 0 || (used = lanxTotalUsedOutputBuffers(s, &lerr)) < 0) {
      troxConvertError(error, c, &lerr);
      return nullptr;
    }
    // A fragmented message takes two output buffers at once (four when
    // compressed). A channel allowed fewer than that can never send it: no
    // flush frees more than the channel has, so that is a failure, not -4.
    const int32_t need = info.compression != 0 ? 4 : 2;
    if (info.maxOutputBuffers < need) {
      TROX_ERR(error, c, TROX_RET_FAILURE,
               "troxGetBuffer() A message of %u bytes is longer than one frame (%u bytes) and needs %d "
               "output buffers%s, but the channel has only %d: it cannot be sent on this channel.\n",
               size, c->maxFragmentSize, need, info.compression != 0 ? " when compressed" : "",
               info.maxOutputBuffers);
      return nullptr;
    }
    int32_t free = info.maxOutputBuffers - used;
    if (free < need) {
      TROX_ERR(error, c, TROX_RET_NO_BUFFERS,
               "troxGetBuffer() Cannot obtain enough buffers for fragmentation to occur.\n");
      return nullptr;
    }
    request = 2ull * c->maxFragmentSize - 9;
  }
  if (request > INT32_MAX) {
    TROX_ERR(error, c, TROX_RET_FAILURE, "troxGetBuffer() Cannot request buffer of size %u.\n", size);
    return nullptr;
  }
  KytPoolBuffer *sb = lanxDataBuffer(s, static_cast<int32_t>(request), 0, &lerr);
  if (!sb) {
    troxConvertError(error, c, &lerr);
    return nullptr;
  }
  TroxBuffer *b = troxTakeBufferRecord(c);
  if (!b) {
    TROX_ERR(error, c, TROX_RET_NO_BUFFERS, "troxGetBuffer() Cannot allocate memory of size %d for buffer.\n",
             static_cast<int>(size));
    lanxReleaseDataBuffer(s, sb, &lerr);
    return nullptr;
  }
  b->transportBuffer = sb;
  if (sb->next) {
    troxChannelLock(c);
    b->data = takeBlock(&c->spareWriteBlock, &c->spareWriteCapacity, size);
    troxChannelUnlock(c);
    if (!b->data) b->data = static_cast<char *>(kytMalloc(size));
    if (!b->data) {
      TROX_ERR(error, c, TROX_RET_NO_BUFFERS, "troxGetBuffer() Cannot allocate memory of size %d for buffer.\n",
               static_cast<int>(size));
      lanxReleaseDataBuffer(s, sb, &lerr);
      troxFreeBufferRecord(c, b);
      return nullptr;
    }
    b->ownsData = 1;
  } else {
    b->data = sb->data;
  }
  b->integrityMark = TROX_BUFFER_INTEGRITY;
  if (packable) {
    put16(sb->data, 0);
    b->data += 2;
    b->packOffset = 2;
    b->length = size - 2;
  } else {
    b->packOffset = 0;
    b->length = size;
  }
  return b;
}

TroxBuffer *troxSocketPackBuffer(TroxChannel *c, TroxBuffer *b, TroxError *error) {
  auto *sb = static_cast<KytPoolBuffer *>(b->transportBuffer);
  // The message, its length slot and the next slot must lie inside the
  // session buffer, and the length must fit its 2 bytes.
  if (!sb || sb->next || b->length > 0xFFFF || uint64_t{b->packOffset} + b->length + 2 > sb->capacity) {
    TROX_ERR(error, c, TROX_RET_FAILURE,
             "troxPackBuffer() Packed message of length %u does not fit the buffer.\n", b->length);
    return nullptr;
  }
  put16(sb->data + b->packOffset - 2, b->length);
  b->packOffset += b->length;
  put16(sb->data + b->packOffset, 0);
  b->packOffset += 2;
  b->data = sb->data + b->packOffset;
  b->length = b->capacity > b->packOffset ? b->capacity - b->packOffset : 0;
  return b;
}

int32_t troxSocketWrite(TroxChannel *c, TroxBuffer *b, int32_t priority, uint8_t flags, int32_t *bytesWritten,
                        int32_t *uncompressedBytesWritten, TroxError *error) {
  if (priority < 0 || priority > 2) {
    TROX_ERR(error, c, TROX_RET_FAILURE, "troxWrite() Invalid priority (%d), must be 0, 1 or 2.\n", priority);
    return TROX_RET_FAILURE;
  }
  if (c->maxFragmentSize == 0 && troxSocketFetchSessionInfo(c, error) < 0) return TROX_RET_FAILURE;
  LanxSession *s = sessionOf(c);
  LanxError lerr;
  lanxErrorReset(&lerr);
  auto *sb = static_cast<KytPoolBuffer *>(b->transportBuffer);
  const int32_t flushHint = flags & 2;
  int32_t framed = 0, plain = 0, rc = 0;
  if (b->priority < 0) b->priority = priority;
  if (!sb || sb->next || b->bytesConsumed != 0) {
    const uint32_t mfs = c->maxFragmentSize;
    if (b->fragmentId == 0) {
      troxChannelLock(c);
      b->fragmentId = c->nextFragmentId;
      c->nextFragmentId = c->nextFragmentId >= 255 ? 1 : c->nextFragmentId + 1;
      troxChannelUnlock(c);
    }
    uint32_t remaining = b->length - b->bytesConsumed;
    // Further fragments from byte at on, one session buffer each, appended
    // at *tail until the message ends or the pool has no buffer left;
    // returns the bytes they carry. A full further fragment carries
    // maxFragmentSize - 11 bytes behind its 5 header bytes; with the 2
    // reserved bytes in front, a request of maxFragmentSize - 2 is what fits
    // one block of the session's pool.
    LanxError pieceError;
    lanxErrorReset(&pieceError);
    auto appendPieces = [&](KytPoolBuffer **tail, uint32_t at) -> uint32_t {
      uint32_t carried = 0;
      while (at + carried < b->length) {
        const uint32_t left = b->length - at - carried;
        const bool full = left > mfs - 11;
        const int32_t size = full ? static_cast<int32_t>(mfs - 2) : static_cast<int32_t>(left + 2);
        const uint32_t n = full ? mfs - 11 : left;
        KytPoolBuffer *piece = lanxDataBuffer(s, size, 2, &pieceError);
        if (!piece) break;
        copyInto(piece, b->data + at + carried, n, b->priority);
        *tail = piece;
        tail = &piece->next;
        carried += n;
      }
      return carried;
    };
    // Bytes of the pieces a write handed back.
    auto untaken = [](const KytPoolBuffer *p) {
      uint32_t n = 0;
      for (; p; p = p->next) n += static_cast<uint32_t>(p->length);
      return n;
    };
    // Where the session would write the first frames at once, they go
    // straight from the caller's block (cut as below); what a short write
    // left goes on through session buffers.
    if (sb && b->bytesConsumed == 0 && b->packOffset == 0) {
      uint32_t sizes[16];
      int32_t count = 0;
      uint32_t done = remaining < mfs - 15 ? remaining : mfs - 15;
      sizes[count++] = done;
      for (KytPoolBuffer *p = sb->next; p && done < b->length && count < 16; p = p->next) {
        uint32_t left = b->length - done;
        uint32_t take = left < mfs - 10 ? left : static_cast<uint32_t>(p->capacity) - 10;
        if (take > left) take = left;
        if (take == 0) break;
        sizes[count++] = take;
        done += take;
      }
      while (done < b->length && count < 16) {
        const uint32_t left = b->length - done;
        const uint32_t n = left > mfs - 11 ? mfs - 11 : left;
        sizes[count++] = n;
        done += n;
      }
      uint32_t consumed = 0;
      int32_t spareTaken = 0, w = 0;
      KytPoolBuffer *rest = sb->next;
      int32_t drc = lanxWrtFragmentsDirect(s, b->data, sizes, count, b->length, static_cast<int32_t>(b->fragmentId),
                                           b->priority, done < b->length ? 0 : flushHint, sb, &consumed,
                                           &spareTaken, &w, &lerr);
      if (drc == -1) return writeFailed(c, b, sb, false, lerr, error);
      if (drc >= 0) {
        LanxError ignored;
        lanxReleaseDataBuffer(s, spareTaken ? rest : sb, &ignored);
        b->transportBuffer = nullptr;
        sb = nullptr;
        b->bytesConsumed = consumed;
        remaining = b->length - consumed;
        framed += w;
        plain += w;
        rc = drc;
      }
    }
    // All fragments the pool has buffers for go to the session in one call,
    // the flush asked for with the last of them, so that they leave in
    // gather writes rather than a write each.
    if (sb && b->bytesConsumed == 0) {
      uint32_t n = remaining < mfs - 15 ? remaining : mfs - 15;
      copyInto(sb, b->data, n, b->priority);
      uint32_t done = n;
      KytPoolBuffer *last = sb;
      for (KytPoolBuffer *p = sb->next; p; p = p->next) {
        uint32_t left = b->length - done;
        uint32_t room = static_cast<uint32_t>(p->capacity) - 10;
        uint32_t take = left < mfs - 10 ? left : room;
        if (take > left) take = left;
        copyInto(p, b->data + done, take, b->priority);
        done += take;
        last = p;
      }
      done += appendPieces(&last->next, done);
      KytPoolBuffer *chain = sb;
      int32_t w = 0, u = 0;
      rc = lanxWrtSess(s, &chain, static_cast<int32_t>(b->length), flags, static_cast<int32_t>(b->fragmentId),
                       &w, &u, done < b->length ? 0 : flushHint, &lerr);
      if (!chain) b->bytesConsumed = done;  // taken: a later call goes on behind it
      if (rc < 0) return writeFailed(c, b, chain, false, lerr, error);
      b->transportBuffer = nullptr;
      framed += w;
      plain += u;
      remaining = b->length - done;
    }
    while (remaining > 0) {
      KytPoolBuffer *chain = nullptr;
      uint32_t n = appendPieces(&chain, b->bytesConsumed);
      if (!chain) {
        TroxError ignored;
        troxFlush(c, &ignored);
        lanxErrorReset(&pieceError);
        n = appendPieces(&chain, b->bytesConsumed);
      }
      if (!chain) {
        troxConvertError(error, c, &pieceError);
        return TROX_RET_NO_FRAGMENT_BUFFER;
      }
      int32_t w = 0, u = 0;
      rc = lanxWrtSess(s, &chain, 0, flags, static_cast<int32_t>(b->fragmentId), &w, &u,
                       n < remaining ? 0 : flushHint, &lerr);
      b->bytesConsumed += n - untaken(chain);
      if (rc < 0) return writeFailed(c, b, chain, true, lerr, error);
      remaining = b->length - b->bytesConsumed;
      framed += w;
      plain += u;
    }
  } else {
    if (b->packOffset == 0) {
      sb->length = b->length;
    } else {
      char *slot = sb->data + b->packOffset - 2;
      if (b->length == 0) {
        if (get16(slot) != 0) {
          TROX_ERR(error, c, TROX_RET_FAILURE, "troxWrite() Invalid packed buffer.\n");
          return TROX_RET_FAILURE;
        }
        sb->length = b->packOffset - 2;
      } else {
        if (b->length > 0xFFFF || uint64_t{b->packOffset} + b->length > sb->capacity) {
          TROX_ERR(error, c, TROX_RET_FAILURE, "troxWrite() Invalid packed buffer.\n");
          return TROX_RET_FAILURE;
        }
        put16(slot, b->length);
        sb->length = b->packOffset + b->length;
      }
    }
    sb->callerC = static_cast<uint32_t>(b->priority);
    KytPoolBuffer *one = sb;
    rc = lanxWrtSess(s, &one, b->packOffset ? -1 : 0, flags, 0, &framed, &plain, flushHint, &lerr);
    if (rc < 0) return writeFailed(c, b, one, false, lerr, error);
    b->transportBuffer = nullptr;
  }
  troxChannelLock(c);
  kyt_dlist_remove(kBufferLink, b);
  // The block of a message that went out whole serves the next one.
  if (b->ownsData) keepBlock(&c->spareWriteBlock, &c->spareWriteCapacity, b->data, b->capacity);
  troxChannelUnlock(c);
  troxFreeBufferRecord(c, b);
  if (bytesWritten) *bytesWritten = framed;
  if (uncompressedBytesWritten) *uncompressedBytesWritten = plain;
  return rc;
}
