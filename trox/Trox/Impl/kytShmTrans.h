// The shared-memory ring: one writer process publishes messages into a ring
// of fixed-size slots in a named segment; readers on the same machine attach
// and read them in order, each at its own pace. The writer never waits for
// readers; a reader that falls more than maxLag messages behind is cut off.
//
// Segment of key K, with slot count N, largest message M and slot size
// S = M + 12 rounded up to 8 (offsets from the segment's start, little-endian):
//   0 header (24) | 24 M (4) | 28 N (4) | 32 writeCount (8) | 40 spin word (4)
//   | 44 writer's generation (4) | 48 ring descriptor (40) | 88 N slots of S bytes.
// The generation is a number the writer draws when it lays the ring out
// (never 0). A reader notes it at attach; once it changes, or the write
// count falls below what the reader has read, another writer has laid the
// ring out anew and the reader reports its writer gone.
// Slot: payload length (2), S (2), flags (4: 0 plain, 2 packed), payload.
// A packed payload is a run of parts, each a big-endian 16-bit length and
// the part's bytes.
//
// Readers trust nothing in the segment: the ring descriptor must agree with
// M and N and lie inside the mapping, and every slot's payload length must
// fit its slot; otherwise the reader is disconnected with a text.
#ifndef TROX_TROX_KYTSHMTRANS_H
#define TROX_TROX_KYTSHMTRANS_H

#include <stdint.h>

#include "Trox/Impl/trox.h"
#include "transport_utils/kytPipe.h"
#include "transport_utils/kytShmSeg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KYT_SHM_SLOT_HEADER 8
#define KYT_SHM_FLAG_PLAIN 0
#define KYT_SHM_FLAG_PACKED 2
// Bytes of control words between the header and the slots.
#define KYT_SHM_CONTROL_SIZE 64
#define KYT_SHM_FIRST_SLOT (KYT_SHM_HEADER_LENGTH + KYT_SHM_CONTROL_SIZE)
// errorId of a reader that was cut off.
#define KYT_SHM_DISCONNECTED -62

typedef struct KytShmTransCreateOpts {
  const char *key;
  uint16_t slotCount;       // N
  uint16_t maxMessageSize;  // M
} KytShmTransCreateOpts;

typedef struct KytShmTransAttachOpts {
  const char *key;
  uint8_t blocking;
  uint32_t maxLag;  // 0: three quarters of the slot count
} KytShmTransAttachOpts;

typedef struct kytShmTrans {
  KytShmSeg segment;
  KytShmSem *controlMutex;
  int32_t blocking;
  kyt_pipe pipe;
  uint32_t *maxMessageSize;
  uint32_t *slotCount;
  uint64_t *writeCount;
  uint32_t *spin;
  KytShmRing *ring;
  uint8_t *current;
  KytShmRing localRing;
  uint64_t readCount;
  int32_t maxLag;
  // Reader only: M and N as checked at attach, and the payload length of
  // current as checked when it was handed out.
  uint32_t localMaxMessageSize;
  uint32_t localSlotCount;
  uint32_t currentLength;
  // Writer only, kept by the channel layer: the channel accepted on the
  // writer's server while it is open, and 1 once that server was closed
  // with the channel still open (the channel's release then destroys it).
  TroxChannel *acceptedChannel;
  int32_t serverClosed;
  // Reader only: 1 once a read found the writer gone (the reader let go of
  // its mapping then).
  int32_t writerGone;
  // The generation word in the segment, and its value when this writer laid
  // the ring out or this reader attached.
  uint32_t *generation;
  uint32_t localGeneration;
  // Reader only: when a non-blocking read last checked that the writer is
  // still there (monotonic milliseconds).
  uint64_t writerCheckedMs;
} kytShmTrans;

uint32_t kytShmSlotSize(uint32_t maxMessageSize);

kytShmTrans *kytShmTransCreate(const KytShmTransCreateOpts *opts, TroxError *error);
kytShmTrans *kytShmTransAttach(const KytShmTransAttachOpts *opts, TroxError *error);
int32_t kytShmTransDestroy(kytShmTrans *writer, TroxError *error);
int32_t kytShmTransDetach(kytShmTrans *reader, TroxError *error);
int32_t kytShmTransAccept(kytShmTrans *writer, TroxError *error);
uint8_t *kytShmTransGetFreeBuffer(kytShmTrans *writer, uint32_t size, TroxError *error);
void kytShmTransPublish(kytShmTrans *writer, uint8_t *slot);
// The next slot, or none: nothing new (no text), or a failure; errorId -62
// means the reader was cut off and is already detached and freed.
uint8_t *kytShmTransClientRead(kytShmTrans *reader, TroxChannel *channel, TroxError *error);
int32_t kytShmTransRelBuffer(kytShmTrans *reader, uint8_t *slot, TroxError *error);
// Before a read takes more of the slot it holds (current): 1 when the slot
// is still its writer's and not lapped; 0 when it is not, with the outcome
// kytShmTransClientRead would have had (the writer gone, or errorId -62 and
// the reader detached and freed).
int32_t kytShmTransCheckHeld(kytShmTrans *reader, TroxError *error);

// How long a blocking reader waits without news before it checks that its
// writer is still there, and between checks (a non-blocking reader checks
// at most once per interval, when it finds nothing new), in milliseconds
// (0: the default of 100). For tests.
void kytShmSetWriterCheckInterval(uint32_t ms);

// Slot fields, read and written at any alignment.
uint16_t kytShmSlotPayloadLength(const uint8_t *slot);
void kytShmSlotSetPayloadLength(uint8_t *slot, uint16_t length);
uint32_t kytShmSlotFlags(const uint8_t *slot);
void kytShmSlotSetFlags(uint8_t *slot, uint32_t flags);

#ifdef __cplusplus
}
#endif

#endif
