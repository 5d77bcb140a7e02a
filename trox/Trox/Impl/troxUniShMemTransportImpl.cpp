// The unidirectional shared-memory transport, entry 1 of the registry. A
// bound server is a ring writer under the service name; its one accepted
// channel writes into the ring's slots in place; connected channels are ring
// readers that hand out views into the slots. No call of the API selects
// this entry: a host program uses it through the registered tables.
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "Trox/Impl/kytShmTrans.h"
#include "Trox/Impl/trox.h"
#include "Trox/Impl/troxImpl_int.h"
#include "Trox/Impl/troxUniShMemTransportImpl.h"
#include "transport_utils/kytAlloc.h"

namespace {

constexpr const char *kTroxSource = "Trox/Impl/troxUniShMemTransportImpl.cpp";
constexpr uint32_t kGuaranteedBuffers = 10;
constexpr uint32_t kPingTimeout = 30;
constexpr uint32_t kMajorVersion = 14;
constexpr uint32_t kTextBlock = 32;
// Byte offset of the list link inside a buffer record. The list helper is given this offset
// together with the record and finds the link from the two.
const int32_t kBufferLink = static_cast<int32_t>(offsetof(TroxBuffer, listLink));

// One instance serves the whole process, so a dump hook set here applies to the channels of this
// transport together, not to a single one.
struct ShmemTransport {
  uint8_t lockingMode = 0;
  TroxDumpFunc inputDump = nullptr;
  TroxDumpFunc outputDump = nullptr;
};

ShmemTransport transport;

// Guards a writer's acceptedChannel and serverClosed: the server and its
// accepted channel may be closed from different threads.
std::mutex writerOwners;

// The channel's transport-private words.
enum PrivateWord { kReader = 0, kWriter = 1, kFlags = 2, kPendingLength = 3 };
constexpr uint64_t kOwnsTexts = 1;     // clientHostname and clientIP are ours to free
constexpr uint64_t kDisconnected = 2;  // the reader was cut off and is gone

// The private words are 64-bit integers, so pointers pass through uintptr_t in both directions. A
// connected channel has only the reader word set and an accepted one only the writer word; null in
// either means that the channel cannot act in that role.
kytShmTrans *readerOf(const TroxChannel *c) {
  return reinterpret_cast<kytShmTrans *>(static_cast<uintptr_t>(c->transportPrivate[kReader]));
}
kytShmTrans *writerOf(const TroxChannel *c) {
  return reinterpret_cast<kytShmTrans *>(static_cast<uintptr_t>(c->transportPrivate[kWriter]));
}
void setReader(TroxChannel *c, kytShmTrans *t) {
  c->transportPrivate[kReader] = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(t));
}
void setWriter(TroxChannel *c, kytShmTrans *t) {
  c->transportPrivate[kWriter] = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(t));
}
bool hasFlag(const TroxChannel *c, uint64_t flag) { return (c->transportPrivate[kFlags] & flag) != 0; }

// Offsets such as packOffset and packedReadOffset count from this address, not from the start of
// the slot header.
uint8_t *payloadOf(void *slot) { return static_cast<uint8_t *>(slot) + KYT_SHM_SLOT_HEADER; }

// Part lengths are stored high byte first whatever the host's byte order: 300 is written as 0x01
// 0x2C and read back as 1 * 256 + 44.
uint16_t getBE16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void putBE16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Returns a heap copy in a fixed block of 32 bytes; longer text is cut to 31 characters and is
// still terminated. The result is null when the allocation fails. The block must be released with
// kytFree.
char *textBlock(const char *text) {
  auto *block = static_cast<char *>(kytMalloc(kTextBlock));
  if (block) snprintf(block, kTextBlock, "%s", text);
  return block;
}

// Connect and accept both end up here, so a channel is active as soon as it exists and needs no
// handshake. The fragment size is the ring's message size, which is the limit troxShmemGetBuffer
// checks against.
void commonChannelValues(TroxChannel *c, uint32_t maxMessageSize) {
  c->state = TROX_CH_STATE_ACTIVE;
  c->maxFragmentSize = maxMessageSize;
  c->guaranteedOutputBuffers = kGuaranteedBuffers;
  c->pingTimeout = kPingTimeout;
  c->majorVersion = kMajorVersion;
  c->minorVersion = 0;
  c->protocolType = 0;
}

// The slot the writer fills next: a buffer's slot is worth publishing only
// while it still is that one (two buffers taken before a write share it).
bool isWriteSlot(kytShmTrans *w, const void *slot) {
  // writeOffset is counted in bytes from the start of the mapped segment, so the comparison is
  // between plain addresses. A null slot never matches, which covers buffers that were already
  // released.
  return slot && slot == static_cast<uint8_t *>(w->segment.view) + w->ring->writeOffset;
}

}  // namespace

// Attaches to the ring that carries the service name. From setReader on the channel owns the
// reader, and close, release or a disconnect found by a read ends that ownership. On failure the
// channel's fields are left untouched.
int32_t troxShmemConnect(TroxChannel *c, TroxConnectOptions *opts, TroxError *error) {
  const char *key = opts->connectionInfo.unified.serviceName;
  if (!key) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE, "%s(): %s is NULL", "troxConnect",
             "opts->connectionInfo.unified.serviceName");
    return TROX_RET_FAILURE;
  }
  KytShmTransAttachOpts a{key, static_cast<uint8_t>(opts->blocking ? 1 : 0), 0};
  kytShmTrans *reader = kytShmTransAttach(&a, error);
  if (!reader) return TROX_RET_FAILURE;
  commonChannelValues(c, reader->localMaxMessageSize);
  c->connectionType = TROX_CONN_SHMEM;
  // The read end of the reader's pipe takes the place of a socket descriptor.
  c->socketId = kyt_pipe_read_fd(&reader->pipe);
  c->userSpecObject = opts->userSpecObject;
  setReader(c, reader);
  return 0;
}

// There is nothing to negotiate: the call succeeds while the channel is active and fails once it
// was closed or its writer went away.
int32_t troxShmemInitChannel(TroxChannel *c, TroxInProgInfo *, TroxError *) {
  return c->state == TROX_CH_STATE_ACTIVE ? 0 : TROX_RET_FAILURE;
}

// Gives up the reader only. The writer of an accepted channel stays in its word, because
// troxShmemReleaseChannel needs it to settle who destroys the ring.
int32_t troxShmemClose(TroxChannel *c, TroxError *error) {
  c->state = TROX_CH_STATE_INACTIVE;
  // A reader that was cut off is already gone; the accepted channel has
  // none, and the call only leaves its text.
  if (!hasFlag(c, kDisconnected)) kytShmTransDetach(readerOf(c), error);
  // With the word cleared, the later release of the channel does not detach the same reader again.
  setReader(c, nullptr);
  return 0;
}

// The next part of a packed payload of len bytes from offset off: false when
// no whole part is left there (that ends the slot).
static bool nextPart(TroxChannel *c, uint8_t *slot, uint32_t len, uint32_t off) {
  const uint8_t *payload = payloadOf(slot);
  // off > len has to be tested first, since the unsigned subtraction would wrap otherwise. A
  // single leftover byte cannot hold a length field and ends the slot too.
  if (off > len || len - off < 2) return false;
  uint32_t part = getBE16(payload + off);
  off += 2;
  if (part > len - off) return false;
  // The read buffer becomes a view into the slot; no bytes are copied.
  c->readBuffer.length = part;
  c->readBuffer.data = reinterpret_cast<char *>(payloadOf(slot) + off);
  // The last part clears the pending state, so the next read goes to the ring for a new slot.
  if (off + part == len) {
    c->packedReadOffset = 0;
    c->pendingPackedSlot = nullptr;
  } else {
    c->packedReadOffset = off + part;
    c->pendingPackedSlot = slot;
    // The length is kept in the channel, so later parts are measured against the value seen at the
    // first read and not against a header that may have been rewritten since.
    c->transportPrivate[kPendingLength] = len;
  }
  return true;
}

// Parts left over from a packed slot are served before the ring is asked for a new one. A plain
// message sets readRet to 0, and a part of a packed slot sets it to 1, even if it is the last
// part. The result is the channel's single read buffer, which the next read overwrites.
TroxBuffer *troxShmemRead(TroxChannel *c, int32_t *readRet, TroxError *error) {
  kytShmTrans *reader = readerOf(c);
  if (!reader) {
    if (hasFlag(c, kDisconnected)) {
      TROX_ERR(error, c, KYT_SHM_DISCONNECTED, "troxRead() Shared memory reader was disconnected.\n");
      *readRet = KYT_SHM_DISCONNECTED;
    }
    return nullptr;
  }
  // The lock covers the pending state, the reader word and the read buffer. The loop has two ways
  // out, the failure return and the break, and each must unlock once.
  troxReadLock(c);
  for (;;) {
    // A fresh error for each pass, since its errorId decides below whether the ring may be read at
    // all.
    TroxError ring{};
    if (c->pendingPackedSlot) {
      // The rest of a packed slot is read only while the slot is still its
      // writer's and not lapped: checked before the part and after it.
      uint8_t *held = static_cast<uint8_t *>(c->pendingPackedSlot);
      // The offset is saved before the pending state is cleared; nextPart sets that state again
      // only if more parts follow.
      const uint32_t offset = c->packedReadOffset;
      c->readBufferOwned = 0;
      c->pendingPackedSlot = nullptr;
      c->packedReadOffset = 0;
      if (kytShmTransCheckHeld(reader, &ring) &&
          nextPart(c, held, static_cast<uint32_t>(c->transportPrivate[kPendingLength]), offset)) {
        // The writer may have overtaken the slot while the part's length was being read, so the
        // part counts only if the slot is still held now.
        if (kytShmTransCheckHeld(reader, &ring)) {
          *readRet = 1;
          break;
        }
        // nextPart may have set these again for the part that is being thrown away.
        c->pendingPackedSlot = nullptr;
        c->packedReadOffset = 0;
      }
    }
    // If the check of the held slot reported an error, the ring is not read and that error goes to
    // the handling below. If the slot was merely lost, a new one is fetched.
    uint8_t *slot = ring.errorId == 0 ? kytShmTransClientRead(reader, c, &ring) : nullptr;
    if (!slot) {
      if (ring.errorId == KYT_SHM_DISCONNECTED) {
        printf("%s\n", ring.text);
        fflush(stdout);
        *readRet = KYT_SHM_DISCONNECTED;
        // The reader is dropped without a detach. The flag makes later reads report the disconnect
        // again and keeps close from detaching.
        setReader(c, nullptr);
        c->transportPrivate[kFlags] |= kDisconnected;
      } else if (reader->writerGone) {
        // Nothing more will come: the channel failed, as a socket whose
        // peer went away does.
        c->state = TROX_CH_STATE_CLOSED;
        *readRet = TROX_RET_FAILURE;
      } else {
        *readRet = TROX_RET_READ_WOULD_BLOCK;
      }
      // When there is simply nothing to read and the ring gave no error, the caller's error record
      // stays as it was.
      if (error && ring.errorId != 0) {
        *error = ring;
        error->channel = c;
      }
      troxReadUnlock(c);
      return nullptr;
    }
    // The data lies in the slot, so the channel must not treat it as memory of its own.
    c->readBufferOwned = 0;
    uint32_t len = reader->currentLength;
    if (kytShmSlotFlags(slot) == KYT_SHM_FLAG_PACKED) {
      // A payload without a whole first part ends at once: on to the next slot.
      if (!nextPart(c, slot, len, 0)) continue;
      *readRet = 1;
    } else {
      c->readBuffer.length = len;
      c->readBuffer.data = reinterpret_cast<char *>(payloadOf(slot));
      *readRet = 0;
    }
    break;
  }
  troxReadUnlock(c);
  // The hook runs after the unlock, so a slow callback does not hold up the read lock. Empty
  // messages are not dumped.
  if ((c->dumpFlags & 0x10) && c->readBuffer.length != 0 && transport.inputDump)
    transport.inputDump(c->readBuffer.data, c->readBuffer.length, c->socketId);
  return &c->readBuffer;
}

// The buffer record goes back to the end of the channel's free list.
static void recycle(TroxChannel *c, TroxBuffer *b) {
  troxChannelLock(c);
  if (b->listLink.next) kyt_dlist_remove(kBufferLink, b);
  troxChannelUnlock(c);
  troxFreeBufferRecord(c, b);
}

// Finishes the payload length in the slot header, publishes the slot and recycles the record.
// After success the caller must not touch the buffer again; after a failure nothing was published
// and the record is still the caller's.
int32_t troxShmemWrite(TroxChannel *c, TroxBuffer *b, int32_t, uint8_t, int32_t *bytesWritten,
                 int32_t *uncompressedBytesWritten, TroxError *error) {
  kytShmTrans *w = writerOf(c);
  if (!w) {
    TROX_ERR(error, c, TROX_RET_FAILURE, "troxWrite() TROX shared memory server not available.\n");
    return TROX_RET_FAILURE;
  }
  uint8_t *slot = static_cast<uint8_t *>(b->transportBuffer);
  // If two buffers share a slot, the first write publishes it and moves the ring on, so the second
  // one is refused here.
  if (!isWriteSlot(w, slot)) {
    TROX_ERR(error, c, TROX_RET_FAILURE, "troxWrite() Shared memory slot of this buffer was already published.\n");
    return TROX_RET_FAILURE;
  }
  uint8_t *payload = payloadOf(slot);
  // packOffset is 0 for a plain buffer. In a packed one it marks where the current part's data
  // begins, just behind that part's length field.
  if (b->packOffset != 0) {
    // What getBuffer gave out: capacity plus the first part's length field.
    const uint64_t limit = static_cast<uint64_t>(b->capacity) + 2;
    // The bounds are checked before packOffset - 2 is used as an index; an offset of 1 would point
    // in front of the payload.
    if (b->packOffset < 2 || b->packOffset > limit) {
      TROX_ERR(error, c, TROX_RET_FAILURE, "troxWrite() Invalid packed buffer.\n");
      return TROX_RET_FAILURE;
    }
    // This holds when the open part is empty. After packing three bytes packOffset is 7; writing
    // with length 0 drops the field at 5 and publishes 5 bytes, while writing two more bytes
    // publishes 9. If no part was filled at all, the payload length becomes 0 and the reader skips
    // the slot.
    if (reinterpret_cast<uint8_t *>(b->data) + b->length == payload + b->packOffset) {
      // Opening a part stores a zero length, so another value here means that the field was
      // overwritten.
      if (getBE16(payload + b->packOffset - 2) != 0) {
        TROX_ERR(error, c, TROX_RET_FAILURE, "troxWrite() Invalid packed buffer.\n");
        return TROX_RET_FAILURE;
      }
      b->packOffset -= 2;  // the empty part's length field is dropped
    } else {
      // The sum is formed in 64 bits, so a huge length cannot wrap around and pass the test.
      if (b->packOffset + static_cast<uint64_t>(b->length) > limit) {
        TROX_ERR(error, c, TROX_RET_FAILURE,
                 "troxWrite() Packed message of %u bytes does not fit the shared memory buffer.\n", b->length);
        return TROX_RET_FAILURE;
      }
      putBE16(payload + b->packOffset - 2, b->length);
      b->packOffset += b->length;
    }
    kytShmSlotSetPayloadLength(slot, static_cast<uint16_t>(b->packOffset));
  } else {
    kytShmSlotSetPayloadLength(slot, static_cast<uint16_t>(b->length));
  }
  // Read back before publishing, while the slot is still the writer's. For a packed buffer the
  // reported count includes the length fields.
  uint16_t written = kytShmSlotPayloadLength(slot);
  kytShmTransPublish(w, slot);
  recycle(c, b);
  if (bytesWritten) *bytesWritten = written;
  if (uncompressedBytesWritten) *uncompressedBytesWritten = written;
  return 0;
}

// Pairs the ring's next free slot with a buffer record. The ring moves on only when the slot is
// published by a write or a release. There is no fragmentation, so a size above the channel's
// fragment size is refused.
TroxBuffer *troxShmemGetBuffer(TroxChannel *c, uint32_t size, uint8_t packable, TroxError *error) {
  kytShmTrans *w = writerOf(c);
  if (!w) return nullptr;
  if (size > c->maxFragmentSize) {
    TROX_ERR(error, c, TROX_RET_FAILURE,
             "troxGetBuffer() Fragmented messages currently not supported for shared memory transport.\n");
    return nullptr;
  }
  uint8_t *slot = kytShmTransGetFreeBuffer(w, size, error);
  if (!slot) {
    // The text set by the ring is kept, but its code is replaced by the general failure code.
    if (error) {
      error->channel = c;
      error->errorId = TROX_RET_FAILURE;
      error->sysError = 0;
    }
    return nullptr;
  }
  TroxBuffer *b = troxTakeBufferRecord(c);
  if (!b) {
    TROX_ERR(error, c, TROX_RET_NO_BUFFERS, "troxGetBuffer() Cannot allocate memory of size %d for buffer.\n",
             static_cast<int>(size));
    // The slot goes out as an empty plain message.
    kytShmSlotSetPayloadLength(slot, 0);
    kytShmSlotSetFlags(slot, KYT_SHM_FLAG_PLAIN);
    kytShmTransPublish(w, slot);
    return nullptr;
  }
  b->length = size;
  b->transportBuffer = slot;
  b->data = reinterpret_cast<char *>(payloadOf(slot));
  kytShmSlotSetFlags(slot, KYT_SHM_FLAG_PLAIN);
  // The first part's length field takes two bytes out of the requested size: a size of 100 leaves
  // 98 bytes of data, starting at payload offset 2.
  if (packable) {
    b->data += 2;
    b->packOffset = 2;
    b->length = size - 2;
    putBE16(payloadOf(slot), 0);
    kytShmSlotSetFlags(slot, KYT_SHM_FLAG_PACKED);
  } else {
    b->packOffset = 0;
  }
  return b;
}

// Handles the slot only; the record is not recycled here. If the slot is no longer the one to be
// written next, nothing is published.
int32_t troxShmemReleaseBuffer(TroxChannel *c, TroxBuffer *b, TroxError *) {
  kytShmTrans *w = writerOf(c);
  if (w && isWriteSlot(w, b->transportBuffer)) {
    // A slot given back without a message reads as an empty plain one.
    uint8_t *slot = static_cast<uint8_t *>(b->transportBuffer);
    kytShmSlotSetPayloadLength(slot, 0);
    kytShmSlotSetFlags(slot, KYT_SHM_FLAG_PLAIN);
    kytShmTransPublish(w, slot);
  }
  // A second release of the same buffer then finds no slot and publishes nothing.
  b->transportBuffer = nullptr;
  return 0;
}

int32_t troxShmemBufferUsage(TroxChannel *, TroxError *) { return 1; }

// Closes the current part and opens an empty one behind it. From packOffset 2 and length 3, the 3
// is stored at offset 0, a zero at 5, and data moves on to 7. On failure the buffer is unchanged,
// so it can still be written as it is.
TroxBuffer *troxShmemPackBuffer(TroxChannel *c, TroxBuffer *b, TroxError *error) {
  kytShmTrans *w = writerOf(c);
  if (!w) return nullptr;
  const uint64_t limit = static_cast<uint64_t>(b->capacity) + 2;
  // The extra 2 is the length field of the following part. A part that fits only without it has to
  // be the last one and go out through troxShmemWrite.
  const uint64_t next = static_cast<uint64_t>(b->packOffset) + b->length + 2;
  if (!b->transportBuffer || b->packOffset < 2 || next > limit) {
    TROX_ERR(error, c, TROX_RET_FAILURE,
             "troxPackBuffer() Packed message of %u bytes does not fit the shared memory buffer.\n", b->length);
    return nullptr;
  }
  uint8_t *payload = payloadOf(b->transportBuffer);
  putBE16(payload + b->packOffset - 2, b->length);
  b->packOffset += b->length;
  putBE16(payload + b->packOffset, 0);
  b->packOffset += 2;
  b->data = reinterpret_cast<char *>(payload + b->packOffset);
  // packOffset may exceed the capacity by up to two, because the limit above includes the first
  // length field; the test keeps the unsigned subtraction from wrapping.
  b->length = b->capacity >= b->packOffset ? b->capacity - b->packOffset : 0;
  return b;
}

// Answers from the channel's own fields without asking the ring. The buffer counts are therefore
// the fixed guaranteed number, not the slot count chosen at bind.
int32_t troxShmemChannelInfo(TroxChannel *c, TroxChannelInfo *info, TroxError *) {
  info->maxFragmentSize = c->maxFragmentSize;
  info->maxOutputBuffers = c->guaranteedOutputBuffers;
  info->guaranteedOutputBuffers = c->guaranteedOutputBuffers;
  info->numInputBuffers = c->guaranteedOutputBuffers;
  info->pingTimeout = c->pingTimeout;
  info->clientToServerPings = static_cast<uint8_t>(c->pingFlags & 1);
  info->serverToClientPings = static_cast<uint8_t>((c->pingFlags >> 1) & 1);
  // A nominal size, buffers times fragment size: 10 buffers of 6000 bytes give 60000.
  info->sysSendBufSize = c->guaranteedOutputBuffers * c->maxFragmentSize;
  info->sysRecvBufSize = info->sysSendBufSize;
  info->tcpSendBufSize = 0;
  info->tcpRecvBufSize = 0;
  info->compressionType = 0;
  info->compressionThreshold = 0;
  info->mcastSent = info->mcastRcvd = info->unicastSent = info->unicastRcvd = info->gapsDetected = 0;
  info->retransReqSent = info->retransReqRcvd = info->retransPktsSent = info->retransPktsRcvd = 0;
  return 0;
}

int32_t troxShmemIoctl(TroxChannel *, int32_t, void *, TroxError *) { return 0; }

// The ring has one slot count, so the larger of the two requested numbers is used: 10 guaranteed
// and 50 at most ask for 50. The server holds the writer from here until troxShmemReleaseServer.
int32_t troxShmemBind(TroxServer *s, TroxBindOptions *opts, TroxError *error) {
  uint32_t count = opts->maxOutputBuffers > opts->guaranteedOutputBuffers ? opts->maxOutputBuffers
                                                                           : opts->guaranteedOutputBuffers;
  KytShmTransCreateOpts o{opts->serviceName, static_cast<uint16_t>(count),
                          static_cast<uint16_t>(opts->maxFragmentSize)};
  kytShmTrans *w = kytShmTransCreate(&o, error);
  if (!w) return TROX_RET_FAILURE;
  s->connectionType = TROX_CONN_SHMEM;
  s->shmemServer = w;
  s->socketId = kyt_pipe_read_fd(&w->pipe);
  s->userSpecObject = opts->userSpecObject;
  s->state = 2;
  return 0;
}

// The channel is allocated before the ring accepts, so running out of memory leaves the ring
// untouched. The accepted channel shares the server's writer and has no copy of it.
TroxChannel *troxShmemAccept(TroxServer *s, TroxAcceptOptions *opts, TroxError *error) {
  TroxChannel *c = troxNewChannel();
  if (!c) {
    TROX_ERR(error, s, TROX_RET_FAILURE, "troxAccept() could not allocate memory for new channel\n");
    return nullptr;
  }
  auto *w = static_cast<kytShmTrans *>(s->shmemServer);
  TroxError ring{};
  if (kytShmTransAccept(w, &ring) < 0) {
    TROX_ERR(error, s, TROX_RET_FAILURE, "troxAccept() could not accept new shared memory channel\n");
    troxReleaseChannel(c);
    return nullptr;
  }
  commonChannelValues(c, *w->maxMessageSize);
  c->connectionType = s->connectionType;
  c->socketId = s->socketId + 1;
  c->clientHostname = textBlock("localhost");
  c->clientIP = textBlock("127.0.0.1");
  c->transportPrivate[kFlags] |= kOwnsTexts;
  // An object given at accept takes precedence over the one from bind.
  c->userSpecObject = opts->userSpecObject ? opts->userSpecObject : s->userSpecObject;
  setWriter(c, w);
  {
    // troxShmemReleaseServer reads this field under the same lock to decide whether the writer may
    // be destroyed.
    std::lock_guard<std::mutex> hold(writerOwners);
    w->acceptedChannel = c;
  }
  c->channelFuncs = s->acceptedChannelFuncs;
  return c;
}

int32_t troxShmemServerIoctl(TroxServer *, int32_t, void *, TroxError *) { return 0; }

int32_t troxShmemServerInfo(TroxServer *, TroxServerInfo *info, TroxError *) {
  info->currentBufferUsage = 1;
  info->peakBufferUsage = 1;
  return 0;
}

int32_t troxShmemServerBufferUsage(TroxServer *, TroxError *) { return 1; }

// These have nothing to do: a write publishes its slot at once, so no output is queued for a
// flush.
int32_t troxShmemReconnect(TroxChannel *, TroxError *) { return 0; }
int32_t troxShmemFlush(TroxChannel *, TroxError *) { return 0; }
int32_t troxShmemPing(TroxChannel *, TroxError *) { return 0; }

namespace {

// The entries are matched by position. Several of them, such as close, flush and ping, have the
// same signature, so a swapped pair would still compile.
const TroxChannelFuncs kChannelFuncs = {
    troxShmemConnect,       troxShmemReconnect,   troxShmemInitChannel, troxShmemClose,      troxShmemRead,
    troxShmemWrite,         troxShmemFlush,       troxShmemGetBuffer,   troxShmemReleaseBuffer,
    troxShmemBufferUsage,   troxShmemPackBuffer,  troxShmemPing,        troxShmemChannelInfo, troxShmemIoctl,
};

const TroxServerFuncs kServerFuncs = {
    troxShmemBind, troxShmemAccept, troxShmemServerIoctl, troxShmemServerInfo, troxShmemServerBufferUsage,
};

}  // namespace

int32_t troxShmemSetChannelFuncs(void) { return troxSetChannelFuncs(1, &kChannelFuncs); }

int32_t troxShmemSetServerFuncs(void) { return troxSetServerFuncs(1, &kServerFuncs); }

// Stores the locking mode and enters both tables under index 1. The tables are static, so the
// registered pointers stay valid while the program runs.
int32_t troxShmemTransportInit(uint8_t lockingMode, TroxError *) {
  transport.lockingMode = lockingMode;
  troxSetServerFuncs(1, &kServerFuncs);
  troxShmemSetChannelFuncs();
  return 0;
}

// Clearing the hooks lets troxShmemSetDebugFunctions install new ones, as it refuses to replace
// one that is set. The registered tables are not touched.
void troxShmemUninitialize(void) {
  transport.inputDump = nullptr;
  transport.outputDump = nullptr;
}

// Both hooks are checked before either is stored, so a refusal changes nothing. A null argument is
// never refused and clears the hook it stands for.
int32_t troxShmemSetDebugFunctions(TroxLanxDumpFunc, TroxLanxDumpFunc, TroxDumpFunc troxInputDump,
                                   TroxDumpFunc troxOutputDump, TroxError *error) {
  if ((troxInputDump && transport.inputDump) || (troxOutputDump && transport.outputDump)) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE,
             "troxSetDebugFunctions() Cannot set shared memory Trox dump functions.\n");
    return TROX_RET_FAILURE;
  }
  transport.inputDump = troxInputDump;
  transport.outputDump = troxOutputDump;
  return 0;
}

// Final teardown, with or without a close before it. The private words are cleared at the end, so
// a second call finds nothing to free.
void troxShmemReleaseChannel(TroxChannel *c) {
  if (hasFlag(c, kOwnsTexts)) {
    kytFree(c->clientHostname);
    kytFree(c->clientIP);
    c->clientHostname = nullptr;
    c->clientIP = nullptr;
  }
  // A reader released without a close (the library's last uninitialise)
  // still lets go of its mapping, semaphore and pipe.
  if (kytShmTrans *reader = readerOf(c)) {
    TroxError ignored{};
    kytShmTransDetach(reader, &ignored);
  }
  // The writer outlives its server while the accepted channel is open; the
  // last of the two to go destroys it.
  if (kytShmTrans *writer = writerOf(c)) {
    bool destroy = false;
    {
      // The decision is made under the lock and the writer is destroyed after it. If the server
      // went first, serverClosed is 1 and this channel destroys the writer; if the channel goes
      // first, it only removes itself and the server destroys the writer later.
      std::lock_guard<std::mutex> hold(writerOwners);
      if (writer->acceptedChannel == c) {
        writer->acceptedChannel = nullptr;
        destroy = writer->serverClosed != 0;
      }
    }
    if (destroy) {
      TroxError ignored{};
      kytShmTransDestroy(writer, &ignored);
    }
  }
  c->transportPrivate[kFlags] = 0;
  setReader(c, nullptr);
  setWriter(c, nullptr);
}

// The pointer is cleared first, so a repeated call returns at once.
void troxShmemReleaseServer(TroxServer *s) {
  if (!s->shmemServer) return;
  auto *writer = static_cast<kytShmTrans *>(s->shmemServer);
  s->shmemServer = nullptr;
  {
    // An accepted channel still open keeps writing into the ring: it
    // destroys the writer when it is released.
    std::lock_guard<std::mutex> hold(writerOwners);
    // After this return the writer belongs to the accepted channel, and the server must not use it
    // again.
    if (writer->acceptedChannel) {
      writer->serverClosed = 1;
      return;
    }
  }
  TroxError ignored{};
  kytShmTransDestroy(writer, &ignored);
}
