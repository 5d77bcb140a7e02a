// The shared-memory ring of one writer and any number of readers.
#include "Trox/Impl/kytShmTrans.h"

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "Trox/Impl/troxImpl_int.h"
#include "transport_utils/kytAlloc.h"

namespace {

constexpr const char *kTroxSource = "Trox/Impl/kytShmTrans.cpp";
constexpr char kWakeByte = '1';

// Offsets of the control words, and the sizes the writer lays them out with
// (the reader walks the same sizes).
constexpr uint64_t kSizesBlock = 8;  // M, N
constexpr uint64_t kCountBlock = 8;  // writeCount
constexpr uint64_t kSpinBlock = 4;   // spin word (the generation in its padding)
constexpr uint64_t kRingBlock = sizeof(KytShmRing);

struct SegmentText {
  char text[512];
};

uint64_t nowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

// The spin word is held for a handful of instructions. A holder that has
// not let go within the mutex wait limit has died there, and the word is
// taken over rather than waited on for ever.
void takeSpin(uint32_t *spin) {
  uint64_t deadline = 0;
  for (uint32_t tries = 0;; ++tries) {
    uint32_t expected = 0;
    if (__atomic_compare_exchange_n(spin, &expected, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
    sched_yield();
    if ((tries & 255u) == 255u) {
      if (deadline == 0) deadline = nowMs() + kytShmMutexWaitLimit();
      if (nowMs() >= deadline) {
        __atomic_store_n(spin, 1u, __ATOMIC_SEQ_CST);
        return;
      }
    }
  }
}

void freeSpin(uint32_t *spin) { __atomic_store_n(spin, 0u, __ATOMIC_RELEASE); }

// Releases what create or attach took so far; the record is freed.
void releasePartial(kytShmTrans *t, bool created, bool holdsMutex) {
  if (t->segment.view) {
    if (created)
      kytShmSegDestroy(&t->segment);
    else
      kytShmSegDetach(&t->segment);
  }
  if (t->controlMutex) {
    if (holdsMutex) kytShmMutexUnlock(t->controlMutex);
    if (created)
      kytShmSegCloseMutex(t->controlMutex);
    else
      kytShmSegCloseAttachedMutex(t->controlMutex);
  }
  kyt_destroy_pipe(&t->pipe);
  kytFree(t);
}

kytShmTrans *newRecord() {
  auto *t = static_cast<kytShmTrans *>(kytMalloc(sizeof(kytShmTrans)));
  if (!t) return nullptr;
  memset(t, 0, sizeof *t);
  kytShmSegInit(&t->segment);
  kyt_pipe_init(&t->pipe);
  return t;
}

// Where the control words lie, walked from the header's end with the sizes
// the writer allocated them with.
void findControlWords(kytShmTrans *t) {
  char *cursor = static_cast<char *>(t->segment.view) + KYT_SHM_HEADER_LENGTH;
  auto *sizes = static_cast<uint32_t *>(kytShmSegAdvance(&cursor, kSizesBlock));
  t->maxMessageSize = sizes;
  t->slotCount = sizes + 1;
  t->writeCount = static_cast<uint64_t *>(kytShmSegAdvance(&cursor, kCountBlock));
  t->spin = static_cast<uint32_t *>(kytShmSegAdvance(&cursor, kSpinBlock));
  t->generation = t->spin + 1;
  t->ring = static_cast<KytShmRing *>(kytShmSegAdvance(&cursor, kRingBlock));
}

// A writer's generation: random, never 0, so that a writer laying the ring
// out again under a key is told from the one before.
uint32_t drawGeneration() {
  uint32_t v = 0;
  for (int tries = 0; tries < 8 && v == 0; ++tries) {
    if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) v = 0;
  }
  if (v == 0) v = static_cast<uint32_t>(nowMs()) | 1u;
  return v;
}

// True when the writer that laid the ring out is no longer the one this
// record knows.
bool generationChanged(const kytShmTrans *t) {
  return __atomic_load_n(t->generation, __ATOMIC_ACQUIRE) != t->localGeneration;
}

// The ring a reader copied must agree with M and N and lie inside the
// mapping, with its read offset on a slot.
bool ringIsSound(const KytShmRing &r, uint32_t m, uint32_t n, uint64_t mapped) {
  uint64_t s = kytShmSlotSize(m);
  if (n == 0 || r.slotSize != s || r.slotCount != n) return false;
  if (r.start < KYT_SHM_FIRST_SLOT || r.start > mapped) return false;
  if (r.end < r.start || r.end - r.start != s * n || r.end > mapped) return false;
  if (r.readOffset < r.start || r.readOffset >= r.end || (r.readOffset - r.start) % s != 0) return false;
  return true;
}

constexpr uint32_t kWriterCheckMs = 100;
uint32_t writerCheckMs = kWriterCheckMs;

// True once the writer let go of the ring: it clears the header's magic as
// it does (see markRingGone). One load, asked at every read that finds
// nothing new.
bool ringLetGo(const kytShmTrans *reader) {
  return reader->segment.header &&
         __atomic_load_n(&reader->segment.header->magic, __ATOMIC_ACQUIRE) != KYT_SHM_MAGIC;
}

// A reader's writer is gone when it let go of the ring or when the segment's
// creator no longer holds it (it closed the segment, ended or was killed, or
// a new writer made the key's segment anew). The header's process id is not
// asked: it holds 16 bits of it, which another process may share.
bool writerIsGone(const kytShmTrans *reader) {
  if (ringLetGo(reader)) return true;
  return kytShmSegCreatorAlive(&reader->segment) == 0;
}

// A writer that lets go of its ring clears the header's magic, while the ring
// is still the one it laid out: its readers learn it is gone at their next
// read that finds nothing new, and new readers cannot attach (a Windows name
// lives on while any reader holds it). Only the creating process writes the
// word.
void markRingGone(kytShmTrans *writer) {
  if (writer->segment.header && writer->generation && !generationChanged(writer))
    __atomic_store_n(&writer->segment.header->magic, 0u, __ATOMIC_RELEASE);
}

// Cut off a reader: errorId -62 with the text, and the reader detached.
void disconnect(kytShmTrans *reader, TroxError *error) {
  TroxError ignored{};
  kytShmTransDetach(reader, &ignored);
  if (error) error->errorId = KYT_SHM_DISCONNECTED;
}

}  // namespace

extern "C" {

uint32_t kytShmSlotSize(uint32_t maxMessageSize) { return (maxMessageSize + 19u) & ~7u; }

uint16_t kytShmSlotPayloadLength(const uint8_t *slot) {
  uint16_t v;
  memcpy(&v, slot, sizeof v);
  return v;
}
void kytShmSlotSetPayloadLength(uint8_t *slot, uint16_t length) { memcpy(slot, &length, sizeof length); }
uint32_t kytShmSlotFlags(const uint8_t *slot) {
  uint32_t v;
  memcpy(&v, slot + 4, sizeof v);
  return v;
}
void kytShmSlotSetFlags(uint8_t *slot, uint32_t flags) { memcpy(slot + 4, &flags, sizeof flags); }

kytShmTrans *kytShmTransCreate(const KytShmTransCreateOpts *opts, TroxError *error) {
  const uint32_t m = opts->maxMessageSize;
  const uint32_t n = opts->slotCount;
  const uint32_t s = kytShmSlotSize(m);
  if (n == 0) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE, "kytShmTransCreate unable to create a ring of 0 slots.\n");
    return nullptr;
  }
  kytShmTrans *t = newRecord();
  if (!t) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE, "kytShmTransCreate unable to allocate shared memory transport.\n");
    return nullptr;
  }
  const uint64_t size = static_cast<uint64_t>(n) * s + KYT_SHM_CONTROL_SIZE;
  SegmentText st;
#ifndef _WIN32
  // Writers of one key are serialised from before anything of the key is
  // made until the ring is laid out: two starting at once never remove
  // each other's names.
  const int32_t keyLock = kytShmKeyLock(opts->key, st.text, sizeof st.text);
  if (keyLock < 0) {
    if (errno == ETIMEDOUT)
      TROX_ERR(error, nullptr, TROX_RET_FAILURE,
               "kytShmTransCreate timed out after %u ms waiting for control mutex.\n", kytShmMutexWaitLimit());
    else
      TROX_ERR(error, nullptr, TROX_RET_FAILURE,
               "kytShmTransCreate unable to create shared memory segment with key %s and size %llu.\n", opts->key,
               static_cast<unsigned long long>(size));
    releasePartial(t, true, false);
    return nullptr;
  }
  struct KeyHold {
    int32_t lock;
    ~KeyHold() { kytShmKeyUnlock(lock); }
  } keyHold{keyLock};
#endif
  // A key whose writer is alive stays that writer's: nothing of it is made
  // anew (its control mutex included).
  if (kytShmSegInUse(opts->key)) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE,
             "kytShmTransCreate unable to create shared memory segment with key %s and size %llu.\n", opts->key,
             static_cast<unsigned long long>(size));
    releasePartial(t, true, false);
    return nullptr;
  }
  t->controlMutex = kytShmSegCreateMutex(&t->segment, opts->key, 0, st.text, sizeof st.text);
  if (!t->controlMutex) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE, "kytShmTransCreate unable to create control mutex.\n");
    releasePartial(t, true, false);
    return nullptr;
  }
  if (kytShmMutexLock(t->controlMutex) != 0) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE,
             "kytShmTransCreate timed out after %u ms waiting for control mutex.\n", kytShmMutexWaitLimit());
    releasePartial(t, true, false);
    return nullptr;
  }
  if (!kyt_create_pipe(&t->pipe)) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE, "kytShmTransCreate unable to create shared pipe.\n");
    releasePartial(t, true, true);
    return nullptr;
  }
#ifndef _WIN32
  if (kytShmSegCreateLocked(&t->segment, opts->key, size, st.text, sizeof st.text) < 0) {
#else
  if (kytShmSegCreate(&t->segment, opts->key, size, st.text, sizeof st.text) < 0) {
#endif
    TROX_ERR(error, nullptr, TROX_RET_FAILURE,
             "kytShmTransCreate unable to create shared memory segment with key %s and size %llu.\n", opts->key,
             static_cast<unsigned long long>(size));
    releasePartial(t, true, true);
    return nullptr;
  }
  auto *sizes = static_cast<uint32_t *>(kytShmSegAlloc(&t->segment, kSizesBlock));
  t->maxMessageSize = sizes;
  t->slotCount = sizes + 1;
  t->writeCount = static_cast<uint64_t *>(kytShmSegAlloc(&t->segment, kCountBlock));
  t->spin = static_cast<uint32_t *>(kytShmSegAlloc(&t->segment, kSpinBlock));
  t->generation = t->spin + 1;
  t->ring = static_cast<KytShmRing *>(kytShmSegAlloc(&t->segment, kRingBlock));
  *t->maxMessageSize = m;
  *t->slotCount = n;
  __atomic_store_n(t->writeCount, 0u, __ATOMIC_RELEASE);
  __atomic_store_n(t->spin, 0u, __ATOMIC_RELEASE);
  kytShmRingInit(t->ring, n, s, &t->segment);
  // Every slot carries S in its bytes 2 and 3; the walk ends at the first.
  uint8_t *view = static_cast<uint8_t *>(t->segment.view);
  const uint16_t s16 = static_cast<uint16_t>(s);
  for (uint32_t i = 0; i < n; ++i) {
    memcpy(view + t->ring->writeOffset + 2, &s16, sizeof s16);
    t->ring->writeOffset = kytShmRingStep(t->ring, t->ring->writeOffset);
  }
  // The generation is the ring's last word, published once all of it is laid
  // out: a reader that maps the segment sooner (one let through by the control
  // mutex of the writer before, whose name this writer made anew) finds 0
  // and is refused rather than starting from a write offset still walking.
  t->localGeneration = drawGeneration();
  __atomic_store_n(t->generation, t->localGeneration, __ATOMIC_RELEASE);
  kytShmMutexUnlock(t->controlMutex);
  if (kyt_pipe_write(&t->pipe, &kWakeByte, 1) != 1) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE, "kytShmTransCreate unable to write byte to pipe.\n");
    TroxError ignored{};
    kytShmTransDestroy(t, &ignored);
    return nullptr;
  }
  return t;
}

kytShmTrans *kytShmTransAttach(const KytShmTransAttachOpts *opts, TroxError *error) {
  kytShmTrans *t = newRecord();
  if (!t) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE, "kytShmTransAttach unable to allocate shared memory transport.\n");
    return nullptr;
  }
  SegmentText st;
  t->controlMutex = kytShmSegAttachMutex(&t->segment, opts->key, 0, st.text, sizeof st.text);
  if (!t->controlMutex) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE, "kytShmTransAttach unable to attach to control mutex.\n");
    releasePartial(t, false, false);
    return nullptr;
  }
  if (kytShmMutexLock(t->controlMutex) != 0) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE,
             "kytShmTransAttach timed out after %u ms waiting for control mutex.\n", kytShmMutexWaitLimit());
    releasePartial(t, false, false);
    return nullptr;
  }
  if (!kyt_create_pipe(&t->pipe)) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE, "kytShmTransAttach unable to create pipe.\n");
    releasePartial(t, false, true);
    return nullptr;
  }
  if (kytShmSegAttach(&t->segment, opts->key, st.text, sizeof st.text) < 0) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE,
             "kytShmTransAttach unable to attach to shared memory segment with key %s.\n", opts->key);
    releasePartial(t, false, true);
    return nullptr;
  }
  bool sound = t->segment.mappedSize >= KYT_SHM_FIRST_SLOT &&
               t->segment.header->headerLength == KYT_SHM_HEADER_LENGTH;
  if (sound) {
    findControlWords(t);
    // Nothing of the ring is read before its writer published it whole.
    sound = __atomic_load_n(t->generation, __ATOMIC_ACQUIRE) != 0;
  }
  if (sound) {
    t->localMaxMessageSize = *t->maxMessageSize;
    t->localSlotCount = *t->slotCount;
    t->blocking = opts->blocking ? 1 : 0;
    uint32_t lag = opts->maxLag ? opts->maxLag : t->localSlotCount * 3u / 4u;
    t->maxLag = static_cast<int32_t>(lag > INT32_MAX ? INT32_MAX : lag);
    takeSpin(t->spin);
    t->localGeneration = __atomic_load_n(t->generation, __ATOMIC_ACQUIRE);
    t->readCount = __atomic_load_n(t->writeCount, __ATOMIC_ACQUIRE);
    kytShmRingCopy(&t->localRing, t->ring);
    freeSpin(t->spin);
    t->writerCheckedMs = nowMs();
    sound = ringIsSound(t->localRing, t->localMaxMessageSize, t->localSlotCount, t->segment.mappedSize);
  }
  if (!sound) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE,
             "kytShmTransAttach found no valid ring in shared memory segment with key %s.\n", opts->key);
    releasePartial(t, false, true);
    return nullptr;
  }
  // A ring whose writer is gone (killed before any new writer took the key)
  // serves no one: the attach is refused, as it is on every platform.
  if (writerIsGone(t)) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE,
             "kytShmTransAttach unable to attach to shared memory segment with key %s.\n", opts->key);
    releasePartial(t, false, true);
    return nullptr;
  }
  kytShmMutexUnlock(t->controlMutex);
  if (kyt_pipe_write(&t->pipe, &kWakeByte, 1) != 1) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE, "kytShmTransAttach unable to write byte to pipe.\n");
    TroxError ignored{};
    kytShmTransDetach(t, &ignored);
    return nullptr;
  }
  return t;
}

uint8_t *kytShmTransGetFreeBuffer(kytShmTrans *writer, uint32_t size, TroxError *error) {
  if (!writer) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE,
             "kytShmTransGetFreeBuffer failed due to no shared memory transport.\n");
    return nullptr;
  }
  if (generationChanged(writer)) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE,
             "kytShmTransGetFreeBuffer failed because another writer laid the ring out anew.\n");
    return nullptr;
  }
  uint32_t asked = size & 0xFFFFu;
  uint32_t m = *writer->maxMessageSize;
  if (asked > m) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE,
             "kytShmTransGetFreeBuffer asked for size (%d) exceeds maximum allowed buffer size (%d).\n",
             static_cast<int>(asked), static_cast<int>(m));
    return nullptr;
  }
  return static_cast<uint8_t *>(writer->segment.view) + writer->ring->writeOffset;
}

void kytShmTransPublish(kytShmTrans *writer, uint8_t *) {
  if (generationChanged(writer)) return;  // the ring is another writer's now
  takeSpin(writer->spin);
  __atomic_fetch_add(writer->writeCount, 1u, __ATOMIC_RELEASE);
  writer->ring->writeOffset = kytShmRingStep(writer->ring, writer->ring->writeOffset);
  freeSpin(writer->spin);
}

// Whether the writer, at write count w, is more than maxLag messages ahead of
// the reader's slot number readCount (the text set when it is): a slot that
// far behind may be the one the writer is about to overwrite.
static bool lapped(const kytShmTrans *reader, uint64_t w, TroxError *error) {
  uint32_t lag = static_cast<uint32_t>(w) - static_cast<uint32_t>(reader->readCount);
  if (lag <= static_cast<uint32_t>(reader->maxLag)) return false;
  if (reader->blocking)
    TROX_ERR(error, nullptr, KYT_SHM_DISCONNECTED,
             "kytShmTransClientRead failed because reader lags writer by %d messages.\n", static_cast<int>(lag));
  else
    TROX_ERR(error, nullptr, KYT_SHM_DISCONNECTED,
             "kytShmTransClientRead disconnected from shared memory because reader lags writer by %d messages.\n",
             static_cast<int>(lag));
  return true;
}

// The slot at the local read offset when the reader is not too far behind:
// 1 handed out, 0 nothing new, -1 cut off (the reader is gone), -2 another
// writer laid the ring out anew (this reader's writer is gone).
static int32_t nextSlot(kytShmTrans *reader, uint8_t **slot, TroxError *error) {
  uint64_t w = __atomic_load_n(reader->writeCount, __ATOMIC_ACQUIRE);
  if (w < reader->readCount || generationChanged(reader)) return -2;
  if (reader->readCount == w) return 0;
  if (lapped(reader, w, error)) return -1;
  uint8_t *s = static_cast<uint8_t *>(reader->segment.view) + reader->localRing.readOffset;
  uint32_t length = kytShmSlotPayloadLength(s);
  // A writer that started laying the ring out meanwhile may have written the slot.
  if (generationChanged(reader)) return -2;
  uint32_t room = reader->localRing.slotSize - KYT_SHM_SLOT_HEADER;
  if (length > room) {
    TROX_ERR(error, nullptr, KYT_SHM_DISCONNECTED,
             "kytShmTransClientRead disconnected from shared memory because a slot holds %u payload bytes in room "
             "for %u.\n",
             length, room);
    return -1;
  }
  reader->current = s;
  reader->currentLength = length;
  *slot = s;
  return 1;
}

// The reader learns that its writer is gone: a failure, the reader kept.
// Nothing of the ring is read after this, so the reader lets go of its
// mapping at once: a slot it handed out is void from its next read on, and
// a new writer waits for no old reader that has read since.
static void reportWriterGone(kytShmTrans *reader, TroxError *error) {
  if (!reader->writerGone) {
    reader->writerGone = 1;
    reader->maxMessageSize = nullptr;
    reader->slotCount = nullptr;
    reader->writeCount = nullptr;
    reader->spin = nullptr;
    reader->generation = nullptr;
    reader->ring = nullptr;
    reader->current = nullptr;
    reader->currentLength = 0;
    kytShmSegDetach(&reader->segment);
  }
  TROX_ERR(error, nullptr, TROX_RET_FAILURE, "kytShmTransClientRead failed because the writer is gone.\n");
}

// Whether the writer let go of the ring, and at most once per interval
// whether it is gone otherwise.
static bool writerCheckSaysGone(kytShmTrans *reader) {
  if (ringLetGo(reader)) return true;
  uint64_t now = nowMs();
  if (now - reader->writerCheckedMs < writerCheckMs) return false;
  reader->writerCheckedMs = now;
  return writerIsGone(reader);
}

// What a read may still take from the slot the reader holds (the rest of a
// packed payload) passes the checks a slot read makes: 1 when it may, else
// the reader was told its writer is gone or was cut off (errorId -62, the
// reader detached and freed), as a read would have been. A writer that let
// go leaves its published slots as they were: as with a slot read, the
// reader learns it is gone once it has read them all.
int32_t kytShmTransCheckHeld(kytShmTrans *reader, TroxError *error) {
  if (reader->writerGone) {
    reportWriterGone(reader, error);
    return 0;
  }
  uint64_t w = __atomic_load_n(reader->writeCount, __ATOMIC_ACQUIRE);
  // The held slot was published: the count is past it unless the ring was
  // laid out anew.
  if (w <= reader->readCount || generationChanged(reader)) {
    reportWriterGone(reader, error);
    return 0;
  }
  if (lapped(reader, w, error)) {
    disconnect(reader, error);
    return 0;
  }
  return 1;
}

uint8_t *kytShmTransClientRead(kytShmTrans *reader, TroxChannel *channel, TroxError *error) {
  if (!reader) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE,
             "kytShmTransClientRead failed due to no shared memory transport.\n");
    return nullptr;
  }
  if (reader->current) kytShmTransRelBuffer(reader, reader->current, error);
  if (reader->writerGone) {
    reportWriterGone(reader, error);
    return nullptr;
  }
  uint8_t *slot = nullptr;
  if (!reader->blocking) {
    int32_t rc = nextSlot(reader, &slot, error);
    // Nothing new: at most once per interval, make sure there is still a
    // writer to poll.
    if (rc == 0 && writerCheckSaysGone(reader)) rc = -2;
    if (rc == -2)
      reportWriterGone(reader, error);
    else if (rc < 0)
      disconnect(reader, error);
    return rc > 0 ? slot : nullptr;
  }
  bool quiet = false;
  uint64_t quietSince = 0;
  while (__atomic_load_n(&channel->state, __ATOMIC_ACQUIRE) == TROX_CH_STATE_ACTIVE) {
    if (kytShmMutexLock(reader->controlMutex) != 0) {
      TROX_ERR(error, nullptr, TROX_RET_FAILURE,
               "kytShmTransClientRead timed out after %u ms waiting for control mutex.\n", kytShmMutexWaitLimit());
      return nullptr;
    }
    if (__atomic_load_n(&channel->state, __ATOMIC_ACQUIRE) != TROX_CH_STATE_ACTIVE) {
      kytShmMutexUnlock(reader->controlMutex);
      break;
    }
    int32_t rc = nextSlot(reader, &slot, error);
    kytShmMutexUnlock(reader->controlMutex);
    if (rc == -2) {
      reportWriterGone(reader, error);
      return nullptr;
    }
    if (rc < 0) {
      disconnect(reader, error);
      return nullptr;
    }
    if (rc > 0) return slot;
    // Nothing new: now and then make sure there is still a writer to wait for.
    if (ringLetGo(reader)) {
      reportWriterGone(reader, error);
      return nullptr;
    }
    uint64_t now = nowMs();
    if (!quiet) {
      quiet = true;
      quietSince = now;
    } else if (now - quietSince >= writerCheckMs) {
      if (writerIsGone(reader)) {
        reportWriterGone(reader, error);
        return nullptr;
      }
      quietSince = now;
    }
    sched_yield();
  }
  TROX_ERR(error, nullptr, TROX_RET_FAILURE, "kytShmTransClientRead failed due to channel is no longer active.\n");
  return nullptr;
}

void kytShmSetWriterCheckInterval(uint32_t ms) { writerCheckMs = ms ? ms : kWriterCheckMs; }

int32_t kytShmTransRelBuffer(kytShmTrans *reader, uint8_t *slot, TroxError *error) {
  if (!reader) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE, "kytShmTransRelBuffer no shared memory transport available.\n");
    return TROX_RET_FAILURE;
  }
  if (!slot) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE, "kytShmTransRelBuffer no buffer provided to release.\n");
    return TROX_RET_FAILURE;
  }
  reader->readCount += 1;
  reader->localRing.readOffset = kytShmRingStep(&reader->localRing, reader->localRing.readOffset);
  reader->current = nullptr;
  reader->currentLength = 0;
  return 0;
}

int32_t kytShmTransAccept(kytShmTrans *writer, TroxError *error) {
  if (!writer) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE, "kytShmTransAccept failed due to no shared memory transport.\n");
    return TROX_RET_FAILURE;
  }
  char byte = 0;
  if (kyt_pipe_read(&writer->pipe, &byte, 1) != 1) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE, "kytShmTransAccept unable to read byte from pipe.\n");
    return TROX_RET_FAILURE;
  }
  return 0;
}

int32_t kytShmTransDestroy(kytShmTrans *writer, TroxError *error) {
  if (!writer || !writer->controlMutex) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE, "kytShmTransDestroy failed because control mutex is not set.\n");
    return TROX_RET_FAILURE;
  }
  int32_t rc = 0;
#ifndef _WIN32
  // A forked child's copy of a writer lets go of its handles only: the
  // ring, its mutex and their names stay the parent's.
  if (writer->segment.creatorPid != static_cast<int32_t>(getpid())) {
    writer->spin = nullptr;
    releasePartial(writer, true, false);
    return 0;
  }
#endif
  bool held = kytShmMutexLock(writer->controlMutex) == 0;
  if (!held) {
    // The record goes all the same: a holder that died must not keep it.
    TROX_ERR(error, nullptr, TROX_RET_FAILURE,
             "kytShmTransDestroy timed out after %u ms waiting for control mutex.\n", kytShmMutexWaitLimit());
    rc = TROX_RET_FAILURE;
  }
  markRingGone(writer);
  writer->spin = nullptr;
  releasePartial(writer, true, held);
  return rc;
}

int32_t kytShmTransDetach(kytShmTrans *reader, TroxError *error) {
  if (!reader) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE, "kytShmTransDetach failed due to no shared memory transport.\n");
    return TROX_RET_FAILURE;
  }
  if (!reader->controlMutex) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE, "kytShmTransDetach failed because control mutex is not set.\n");
    return TROX_RET_FAILURE;
  }
  int32_t rc = 0;
  bool held = kytShmMutexLock(reader->controlMutex) == 0;
  if (!held) {
    TROX_ERR(error, nullptr, TROX_RET_FAILURE,
             "kytShmTransDetach timed out after %u ms waiting for control mutex.\n", kytShmMutexWaitLimit());
    rc = TROX_RET_FAILURE;
  }
  reader->spin = nullptr;
  reader->ring = nullptr;
  reader->current = nullptr;
  releasePartial(reader, false, held);
  return rc;
}

}  // extern "C"
