#include "transport_utils/kytPool.h"

#include <algorithm>
#include <cstring>

#include "transport_utils/kytAlloc.h"
#include "transport_utils/kytList_int.h"

using namespace kyt_int;

namespace {

// A block is one allocation of its bookkeeping and its data, sized in 32 bits.
constexpr int64_t kMaxBlockSize = int64_t{UINT32_MAX} - int64_t{sizeof(KytPoolBlock)};
// Separate headers come in chunks of whole pages.
constexpr uint64_t kHeaderChunkUnit = 4096;

class PoolLock {
 public:
  explicit PoolLock(const KytBufferPool *pool) : lock_(pool->lock) {
    if (lock_) kyt_lock_enter(lock_);
  }
  ~PoolLock() {
    if (lock_) kyt_lock_leave(lock_);
  }
  PoolLock(const PoolLock &) = delete;
  PoolLock &operator=(const PoolLock &) = delete;

 private:
  kyt_lock *lock_;
};

inline KytDfltcPool *dflt(KytBufferPool *pool) { return reinterpret_cast<KytDfltcPool *>(pool); }

inline kyt_dlink *list(kyt_dlist &l) { return head_of(&l); }

template <class T>
inline T *take_first_of(kyt_dlist &l) {
  return static_cast<T *>(take_first(list(l), 0));
}

inline void clear_header(KytPoolBuffer *h, KytBufferPool *pool, uint16_t flags) {
  std::memset(h, 0, sizeof *h);
  h->pool = pool;
  h->flags = flags;
}

// Hands a header out on a stretch of a block.
inline void fill_header(KytPoolBuffer *h, KytPoolBlock *block, char *data, uint64_t capacity) {
  h->next = nullptr;
  h->data = data;
  h->length = 0;
  h->capacity = capacity;
  h->block = block;
  h->callerA = 0;
  h->callerB = 0;
  h->callerC = 0;
  h->shared = 0;
  block->bufferCount++;
}

// A duplicate or copy carries the source's length and caller fields.
inline void take_fields(KytPoolBuffer *h, const KytPoolBuffer *src) {
  h->length = src->length;
  h->callerA = src->callerA;
  h->callerB = src->callerB;
  h->callerC = src->callerC;
}

// A pool record with its operation table and the common fields set.
template <class Pool>
Pool *new_pool(const KytBufferPool &kind, kyt_lock *lock) {
  auto *p = static_cast<Pool *>(kytMalloc(sizeof(Pool)));
  if (!p) return nullptr;
  std::memset(p, 0, sizeof *p);
  KytBufferPool *b = reinterpret_cast<KytBufferPool *>(p);
  *b = kind;
  b->lock = lock;
  b->refCount = 1;
  b->self = b;
  return p;
}

inline void note_used(KytDfltcPool *p) {
  p->usedCount++;
  if (p->usedCount > p->peakUsed) p->peakUsed = p->usedCount;
}

// Own blocks whose size is not the pool's are left over from an earlier
// configuration; they are freed, not recycled, once nothing uses them.
inline bool is_stale(const KytDfltcPool *p, const KytPoolBlock *b) {
  return b->capacity != static_cast<uint64_t>(p->base.blockSize);
}

// ---- growth ---------------------------------------------------------------

int add_blocks(KytDfltcPool *p, int64_t n) {
  const uint32_t bytes = static_cast<uint32_t>(sizeof(KytPoolBlock) + p->base.blockSize);
  int32_t added = 0;
  for (int64_t i = 0; i < n; ++i) {
    auto *b = static_cast<KytPoolBlock *>(kytMalloc(bytes));
    if (!b) {
      for (; added > 0; --added) {
        kytFree(take_last(list(p->freeBlocks), 0));
        p->base.blockCount--;
      }
      return -1;
    }
    b->link.next = b->link.prev = nullptr;
    b->owner = &p->base;
    b->dataStart = reinterpret_cast<char *>(b + 1);
    b->capacity = static_cast<uint64_t>(p->base.blockSize);
    b->bufferCount = 0;
    b->borrowedBuffer = nullptr;
    clear_header(&b->embedded, &p->base, 0);
    append(list(p->freeBlocks), &b->link);
    p->base.blockCount++;
    added++;
  }
  return added;
}

int add_headers(KytDfltcPool *p, int32_t n) {
  if (n < 0) return -1;
  uint64_t want = sizeof(kyt_dlink) + uint64_t(n) * sizeof(KytPoolBuffer);
  uint64_t bytes = (want + kHeaderChunkUnit - 1) / kHeaderChunkUnit * kHeaderChunkUnit;
  if (bytes > UINT32_MAX) return -1;
  auto *chunk = static_cast<kyt_dlink *>(kytMalloc(static_cast<uint32_t>(bytes)));
  if (!chunk) return -1;
  append(list(p->headerChunks), chunk);
  auto *headers = reinterpret_cast<KytPoolBuffer *>(chunk + 1);
  int32_t count = static_cast<int32_t>((bytes - sizeof(kyt_dlink)) / sizeof(KytPoolBuffer));
  for (int32_t i = 0; i < count; ++i) {
    clear_header(&headers[i], &p->base, KYT_BUFFER_SEPARATE);
    append(list(p->freeHeaders), &headers[i].link);
  }
  return count;
}

int free_blocks(KytDfltcPool *p, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    void *b = take_last(list(p->freeBlocks), 0);
    if (!b) return -1;
    kytFree(b);
    p->base.blockCount--;
  }
  return 0;
}

KytPoolBuffer *take_header(KytDfltcPool *p) {
  KytPoolBuffer *h = take_first_of<KytPoolBuffer>(p->freeHeaders);
  if (!h && add_headers(p, p->growStep) > 0) h = take_first_of<KytPoolBuffer>(p->freeHeaders);
  return h;
}

// One growth step within maxBlocks; true when a block was added.
bool grow(KytDfltcPool *p) {
  int64_t n = std::min<int64_t>(p->growStep, int64_t{p->base.maxBlocks} - p->base.blockCount);
  return n > 0 && add_blocks(p, n) > 0;
}

// A whole block borrowed from the parent within maxParentBlocks, or none.
KytPoolBlock *borrow(KytDfltcPool *p) {
  if (!p->parent || p->parentBlocks >= p->maxParentBlocks) return nullptr;
  KytPoolBuffer *pb = p->parent->getBlock(p->parent);
  if (!pb) return nullptr;
  append(list(p->borrowed), &pb->link);
  pb->block->borrowedBuffer = pb;
  p->parentBlocks++;
  return pb->block;
}

// Gives a borrowed block back to its owner. The block may belong to another
// thread's pool as soon as the owner has it, so it is not touched afterwards.
void return_borrowed(KytDfltcPool *p, KytPoolBlock *b) {
  KytPoolBuffer *pb = b->borrowedBuffer;
  unlink(&pb->link);
  p->parentBlocks--;
  if (p->currentBlock == b) {
    p->currentBlock = nullptr;
    p->position = nullptr;
  }
  pb->pool->releaseBuffer(pb);
}

// ---- carving and releasing ------------------------------------------------

KytPoolBlock *next_block(KytDfltcPool *p, bool &grown) {
  KytPoolBlock *b = take_first_of<KytPoolBlock>(p->freeBlocks);
  if (!b && !grown) {
    grown = true;
    if (grow(p)) b = take_first_of<KytPoolBlock>(p->freeBlocks);
  }
  if (!b) b = borrow(p);
  return b;
}

KytPoolBuffer *carve(KytDfltcPool *p, uint64_t size) {
  bool grown = false;
  for (;;) {
    if (!p->currentBlock) {
      KytPoolBlock *b = next_block(p, grown);
      if (!b) return nullptr;
      p->currentBlock = b;
      p->position = b->dataStart;
    }
    KytPoolBlock *b = p->currentBlock;
    uint64_t room = b->capacity - static_cast<uint64_t>(p->position - b->dataStart);
    if (size <= room) break;
    bool own = b->owner == &p->base;
    if (b->bufferCount == (own ? 0u : 1u)) {
      // Nothing of ours lies in the block and it still cannot hold the
      // request: it never will. Put it back rather than strand it.
      if (own) {
        append(list(p->freeBlocks), &b->link);
        p->currentBlock = nullptr;
        p->position = nullptr;
      } else {
        return_borrowed(p, b);
      }
      return nullptr;
    }
    if (own) {
      append(list(p->usedBlocks), &b->link);
      note_used(p);
    }
    // A borrowed block is simply let go: it stays on loan until its buffers
    // are released.
    p->currentBlock = nullptr;
    p->position = nullptr;
  }

  KytPoolBlock *b = p->currentBlock;
  KytPoolBuffer *h = b->bufferCount == 0 ? &b->embedded : take_header(p);
  if (!h) return nullptr;
  fill_header(h, b, p->position, size);
  p->position += size;
  if (p->usedCount == 0) note_used(p);
  return h;
}

void release_chain(KytDfltcPool *p, KytPoolBuffer *buffer) {
  while (buffer) {
    KytPoolBuffer *next = buffer->next;
    KytPoolBlock *b = buffer->block;
    // An embedded header goes with its block when a stale block is freed.
    const bool separate = buffer->flags & KYT_BUFFER_SEPARATE;
    if (b) {
      b->bufferCount--;
      if (b->owner == &p->base) {
        if (b->bufferCount == 0) {
          bool stale = is_stale(p, b);
          if (b == p->currentBlock) {
            if (stale) {
              p->currentBlock = nullptr;
              p->position = nullptr;
            } else {
              p->position = b->dataStart;
            }
          } else {
            b->borrowedBuffer = nullptr;
            if (b->link.next) {
              unlink(&b->link);
              p->usedCount--;
            }
          }
          if (stale) {
            kytFree(b);
            p->base.blockCount--;
          } else if (b != p->currentBlock) {
            append(list(p->freeBlocks), &b->link);
          }
        }
      } else if (b->bufferCount == 1 && b->borrowedBuffer) {
        // Only the parent's whole-block buffer is left: give the block back.
        buffer->block = nullptr;
        return_borrowed(p, b);
      }
    }
    if (separate) append(list(p->freeHeaders), &buffer->link);
    buffer = next;
  }
}

// A buffer or chain of pieces of at most blockSize, together size bytes.
KytPoolBuffer *get_chain(KytDfltcPool *p, uint64_t size) {
  const uint64_t blockSize = static_cast<uint64_t>(p->base.blockSize);
  if (size <= blockSize) return carve(p, size);
  KytPoolBuffer *head = nullptr;
  KytPoolBuffer **tail = &head;
  for (uint64_t remaining = size; remaining > 0;) {
    uint64_t piece = std::min(remaining, blockSize);
    KytPoolBuffer *b = carve(p, piece);
    if (!b) {
      release_chain(p, head);
      return nullptr;
    }
    *tail = b;
    tail = &b->next;
    remaining -= piece;
  }
  return head;
}

bool on_loan_to(KytDfltcPool *p, const KytPoolBlock *b) {
  if (!b->borrowedBuffer) return false;
  kyt_dlink *head = list(p->borrowed);
  for (kyt_dlink *l = head->next; l != head; l = l->next)
    if (l == &b->borrowedBuffer->link) return true;
  return false;
}

void free_all(KytDfltcPool *p) {
  while (void *b = take_first(list(p->freeBlocks), 0)) kytFree(b);
  p->base.blockCount = 0;
  // A borrowed current block is on the borrowed list and goes back with it.
  if (p->currentBlock && p->currentBlock->owner == &p->base) kytFree(p->currentBlock);
  p->currentBlock = nullptr;
  p->position = nullptr;
  while (auto *pb = take_first_of<KytPoolBuffer>(p->borrowed)) {
    p->parentBlocks--;
    pb->pool->releaseBuffer(pb);
  }
  while (void *b = take_first(list(p->usedBlocks), 0)) kytFree(b);
  while (void *c = take_first(list(p->headerChunks), 0)) kytFree(c);
  init_head(list(p->freeHeaders));
}

// Gives back everything the pool holds, then its reference on the parent
// (which may end the parent, so nothing of the parent is used afterwards).
void destroy(KytDfltcPool *p) {
  free_all(p);
  if (p->parent) p->parent->dropRef(p->parent);
  kytFree(p);
}

int configure(KytDfltcPool *p, int64_t blockSize) {
  if (blockSize < 1 || blockSize > kMaxBlockSize) return -1;
  if (p->parent) {
    PoolLock parentGuard(p->parent);  // child first, then parent
    if (static_cast<uint64_t>(p->parent->blockSize) < static_cast<uint64_t>(blockSize)) return -1;
  }
  const int64_t oldSize = p->base.blockSize;
  const bool again = oldSize >= 0;
  const int32_t n = std::max(p->base.blockCount, 0);
  if (again) {
    // Blocks of the old size that nothing uses go now; those still in use
    // are freed when their last buffer comes back.
    free_blocks(p, INT64_MAX);
    KytPoolBlock *cur = p->currentBlock;
    if (cur && cur->owner == &p->base && cur->bufferCount == 0) {
      kytFree(cur);
      p->base.blockCount--;
      p->currentBlock = nullptr;
      p->position = nullptr;
    }
  } else {
    p->base.blockCount = 0;
  }
  const int32_t before = p->base.blockCount;
  p->base.blockSize = blockSize;
  if (add_blocks(p, n) < 0 || add_headers(p, n) < 0) {
    // Undo this call's blocks, so that the pool is as it was.
    free_blocks(p, int64_t{p->base.blockCount} - before);
    p->base.blockSize = oldSize;
    if (!again) p->base.blockCount = n;
    return -1;
  }
  p->base.configured = 1;
  return 0;
}

}  // namespace

extern "C" {

// ---- default pool ---------------------------------------------------------

static const KytBufferPool kDefaultKind = {kytDfltcGetBuffer,
                                           kytDfltcGetBlock,
                                           kytDfltcTrimBuffer,
                                           kytDfltcDuplicateBuffer,
                                           kytDfltcCopyBuffer,
                                           kytDfltcReleaseBuffer,
                                           kytDfltcAddRef,
                                           kytDfltcDropRef,
                                           kytDfltcSetGuaranteed,
                                           kytDfltcConfigure,
                                           nullptr,  // lock
                                           -1,       // blockSize: not configured
                                           0,
                                           0,
                                           0,
                                           0,
                                           nullptr};

KytBufferPool *kyt_dfltcAllocPool(int32_t initialBlocks, int32_t maxBlocks, int32_t growStep,
                                  KytBufferPool *parent, int32_t maxParentBlocks, kyt_lock *lock) {
  KytDfltcPool *p = new_pool<KytDfltcPool>(kDefaultKind, lock);
  if (!p) return nullptr;
  p->base.maxBlocks = maxBlocks;
  p->base.blockCount = initialBlocks;
  kyt_dlist_init(&p->freeBlocks, 0);
  kyt_dlist_init(&p->freeHeaders, 0);
  kyt_dlist_init(&p->usedBlocks, 0);
  kyt_dlist_init(&p->headerChunks, 0);
  kyt_dlist_init(&p->borrowed, 0);
  p->growStep = growStep;
  p->parent = parent;
  p->maxParentBlocks = maxParentBlocks;
  if (parent) parent->addRef(parent);
  return &p->base;
}

KytBufferPool *kytDfltcAllocConfiguredPool(int32_t initialBlocks, int32_t maxBlocks,
                                           int32_t growStep, int64_t blockSize,
                                           KytBufferPool *parent, int32_t maxParentBlocks,
                                           kyt_lock *lock) {
  KytBufferPool *pool =
      kyt_dfltcAllocPool(initialBlocks, maxBlocks, growStep, parent, maxParentBlocks, lock);
  if (pool && kytDfltcConfigureUnchecked(pool, blockSize) != 0) {
    kytDfltcDestroyPool(pool);
    return nullptr;
  }
  return pool;
}

KytPoolBuffer *kytDfltcGetBuffer(KytBufferPool *pool, uint64_t size) {
  PoolLock guard(pool);
  if (pool->blockSize < 0) return nullptr;  // not configured
  return get_chain(dflt(pool), size);
}

KytPoolBuffer *kytDfltcGetBlock(KytBufferPool *pool) {
  PoolLock guard(pool);
  KytDfltcPool *p = dflt(pool);
  if (pool->blockSize < 0) return nullptr;
  // The header comes first, so that a block is only taken when it can be
  // handed out: a failure leaves every list and counter as it was.
  KytPoolBuffer *h = take_header(p);
  if (!h) return nullptr;
  KytPoolBlock *b = take_first_of<KytPoolBlock>(p->freeBlocks);
  if (!b && grow(p)) b = take_first_of<KytPoolBlock>(p->freeBlocks);
  if (b) {
    append(list(p->usedBlocks), &b->link);
    note_used(p);
  } else {
    b = borrow(p);
  }
  if (!b) {
    append(list(p->freeHeaders), &h->link);
    return nullptr;
  }
  fill_header(h, b, b->dataStart, b->capacity);
  return h;
}

int kytDfltcTrimBuffer(KytBufferPool *pool, KytPoolBuffer *buffer) {
  PoolLock guard(pool);
  KytDfltcPool *p = dflt(pool);
  if (!p->currentBlock) return 1;
  for (KytPoolBuffer *b = buffer; b; b = b->next) {
    // Only the newest carve of the current block can give its tail back, and
    // only while no duplicate header claims the same room.
    if (b->block == p->currentBlock && !b->shared && b->length < b->capacity &&
        b->data + b->capacity == p->position) {
      p->position = p->position - b->capacity + b->length;
      b->capacity = b->length;
    }
  }
  return 1;
}

KytPoolBuffer *kytDfltcDuplicateBuffer(KytBufferPool *pool, KytPoolBuffer *buffer) {
  PoolLock guard(pool);
  KytDfltcPool *p = dflt(pool);
  KytPoolBuffer *head = nullptr;
  KytPoolBuffer **tail = &head;
  for (KytPoolBuffer *src = buffer; src; src = src->next) {
    // Only data in this pool's own blocks or in blocks on loan to it can be
    // shared: the release has to find the block's way home.
    KytPoolBlock *b = src->block;
    KytPoolBuffer *h = nullptr;
    if (b && (b->owner == pool || on_loan_to(p, b))) h = take_header(p);
    if (!h) {
      release_chain(p, head);
      return nullptr;
    }
    fill_header(h, b, src->data, src->capacity);
    take_fields(h, src);
    // Neither header may give the room back while the other claims it.
    h->shared = 1;
    src->shared = 1;
    *tail = h;
    tail = &h->next;
  }
  return head;
}

KytPoolBuffer *kytDfltcCopyBuffer(KytBufferPool *pool, KytPoolBuffer *buffer) {
  PoolLock guard(pool);
  KytDfltcPool *p = dflt(pool);
  if (pool->blockSize < 0) return nullptr;
  KytPoolBuffer *head = nullptr;
  KytPoolBuffer **tail = &head;
  for (KytPoolBuffer *src = buffer; src; src = src->next) {
    // A source longer than a block is copied into a chain of pieces.
    KytPoolBuffer *copy = src->length <= src->capacity ? get_chain(p, src->length) : nullptr;
    if (!copy) {
      release_chain(p, head);
      return nullptr;
    }
    *tail = copy;
    const char *from = src->data;
    for (KytPoolBuffer *piece = copy; piece; piece = piece->next) {
      if (piece->capacity) std::memcpy(piece->data, from, piece->capacity);
      piece->length = piece->capacity;
      from += piece->capacity;
      tail = &piece->next;
    }
  }
  return head;
}

int kytDfltcReleaseBuffer(KytPoolBuffer *buffer) {
  if (!buffer || !buffer->pool) return -1;
  PoolLock guard(buffer->pool);
  release_chain(dflt(buffer->pool), buffer);
  return 1;
}

int kytDfltcAddRef(KytBufferPool *pool) {
  PoolLock guard(pool);
  return ++pool->refCount;
}

int kytDfltcDropRef(KytBufferPool *pool) {
  // The lock belongs to the creator and outlives the record.
  PoolLock guard(pool);
  int count = --pool->refCount;
  if (count == 0) destroy(dflt(pool));
  return count;
}

int kytDfltcSetGuaranteed(KytBufferPool *pool, int32_t count) {
  PoolLock guard(pool);
  KytDfltcPool *p = dflt(pool);
  int32_t previous = pool->maxBlocks;
  if (previous < count) {
    // An unconfigured pool has no block size yet: only the limit changes.
    if (pool->blockSize >= 0 && add_blocks(p, int64_t{count} - previous) < 0) return -1;
  } else if (pool->blockCount > previous) {
    free_blocks(p, int64_t{pool->blockCount} - previous);
  }
  pool->maxBlocks = count;
  return 1;
}

int kytDfltcConfigure(KytBufferPool *pool, int64_t blockSize) {
  PoolLock guard(pool);
  if (pool->configured == 1) return -1;
  return configure(dflt(pool), blockSize);
}

int kytDfltcConfigureUnchecked(KytBufferPool *pool, int64_t blockSize) {
  PoolLock guard(pool);
  return configure(dflt(pool), blockSize);
}

int kytDfltcSetMaxParentBlocks(KytBufferPool *pool, int32_t count) {
  PoolLock guard(pool);
  if (count >= 0) dflt(pool)->maxParentBlocks = count;
  return 1;
}

int kytDfltcResetPeak(KytBufferPool *pool) {
  PoolLock guard(pool);
  dflt(pool)->peakUsed = dflt(pool)->usedCount;
  return 1;
}

int kytDfltcCountFreeBlocks(KytBufferPool *pool) {
  PoolLock guard(pool);
  kyt_dlink *head = list(dflt(pool)->freeBlocks);
  int n = 0;
  for (kyt_dlink *l = head->next; l != head; l = l->next) n++;
  return n;
}

int kytDfltcDestroyPool(KytBufferPool *pool) {
  PoolLock guard(pool);
  destroy(dflt(pool));
  return 0;
}

// ---- simple pool ----------------------------------------------------------

static bool valid(const KytBufferPool *pool) { return pool && pool->self; }

static KytPoolBuffer *simple_block(KytBufferPool *pool, uint64_t size) {
  if (size > static_cast<uint64_t>(kMaxBlockSize)) return nullptr;
  auto *b =
      static_cast<KytPoolBlock *>(kytMalloc(static_cast<uint32_t>(sizeof(KytPoolBlock) + size)));
  if (!b) return nullptr;
  b->link.next = b->link.prev = nullptr;
  b->owner = pool;
  b->dataStart = reinterpret_cast<char *>(b + 1);
  b->capacity = size;
  b->bufferCount = 0;
  b->borrowedBuffer = nullptr;
  clear_header(&b->embedded, pool, 0);
  fill_header(&b->embedded, b, b->dataStart, size);
  return &b->embedded;
}

static const KytBufferPool kSimpleKind = {kytSmplcGetBuffer,
                                          kytSmplcGetBlock,
                                          kytSmplcTrimBuffer,
                                          kytSmplcDuplicateBuffer,
                                          kytSmplcCopyBuffer,
                                          kytSmplcReleaseBuffer,
                                          kytSmplcAddRef,
                                          kytSmplcDropRef,
                                          kytSmplcSetGuaranteed,
                                          kytSmplcConfigure,
                                          nullptr,  // lock
                                          -1,       // blockSize
                                          -1,       // maxBlocks
                                          0,
                                          0,
                                          1,  // configured from the start
                                          nullptr};

KytBufferPool *kyt_smplcAllocatePool(kyt_lock *lock) {
  return new_pool<KytBufferPool>(kSimpleKind, lock);
}

KytPoolBuffer *kytSmplcGetBuffer(KytBufferPool *pool, uint64_t size) {
  return valid(pool) ? simple_block(pool, size) : nullptr;
}

KytPoolBuffer *kytSmplcGetBlock(KytBufferPool *) { return nullptr; }

int kytSmplcTrimBuffer(KytBufferPool *pool, KytPoolBuffer *) { return valid(pool) ? 1 : 0; }

KytPoolBuffer *kytSmplcDuplicateBuffer(KytBufferPool *pool, KytPoolBuffer *buffer) {
  if (!valid(pool) || !buffer || !buffer->block) return nullptr;
  auto *h = static_cast<KytPoolBuffer *>(kytMalloc(sizeof(KytPoolBuffer)));
  if (!h) return nullptr;
  clear_header(h, pool, KYT_BUFFER_SEPARATE);
  fill_header(h, buffer->block, buffer->data, buffer->capacity);
  take_fields(h, buffer);
  return h;
}

KytPoolBuffer *kytSmplcCopyBuffer(KytBufferPool *pool, KytPoolBuffer *buffer) {
  if (!valid(pool) || !buffer || buffer->length > buffer->capacity) return nullptr;
  KytPoolBuffer *h = simple_block(pool, buffer->capacity);
  if (!h) return nullptr;
  if (buffer->length) std::memcpy(h->data, buffer->data, buffer->length);
  take_fields(h, buffer);
  return h;
}

int kytSmplcReleaseBuffer(KytPoolBuffer *buffer) {
  if (!buffer || !buffer->pool || !buffer->block) return -1;
  KytPoolBlock *b = buffer->block;
  bool separate = buffer->flags & KYT_BUFFER_SEPARATE;
  if (--b->bufferCount == 0) kytFree(b);
  if (separate) kytFree(buffer);
  return 1;
}

int kytSmplcAddRef(KytBufferPool *pool) { return valid(pool) ? ++pool->refCount : 0; }

int kytSmplcDropRef(KytBufferPool *pool) {
  if (!valid(pool)) return 0;
  int count = --pool->refCount;
  if (count == 0) kytFree(pool);
  return count;
}

int kytSmplcSetGuaranteed(KytBufferPool *, int32_t) { return 1; }

int kytSmplcConfigure(KytBufferPool *, int64_t) { return -1; }

int kytSmplcFreePool(KytBufferPool *pool) {
  if (!valid(pool)) return -1;
  kytFree(pool);
  return 1;
}

}  // extern "C"
